// Small statements and functions that reach the terminal layer: the
// softkey label sets and the texts of the labels.
#include "tools.h"

#include <cstring>

#include "eol.h"
#include "kvstring.h"
#include "jmpframe.h"
#include "nutil.h"
#include "sfk.h"
#include "xpxa.h"

// SOFTKEYSET n: user set n (1..3) or system set -n (-1..-3).
int xsoftkeyset(int)
{
    RES r;
    xpxa_eval(&r);
    int32_t n = mkint(&r);
    if (n == 0 || n < -3 || n > 3)
        return 19;
    sfk_select_set((int)n);
    return 0;
}

// SOFTKEYSET ON and OFF: the set indicator of the label area.
int xsoftkeyset_on(int)
{
    sfk_show_labels(1);
    return 0;
}

int xsoftkeyset_off(int)
{
    sfk_show_labels(0);
    return 0;
}

// KEYLABEL$(n): the label of softkey n (1..24) as ON KEY stored it.
void keylabel_fn(RES* r)
{
    RES t;
    int32_t n = u_getint(&t);
    if (n < 1 || n > MAX_SFK)
        raise_error(19);
    const SFK_LABEL& l = intr.labels[n - 1];
    int len = l.len < 0 ? 0 : l.len > SFK_LABEL_LEN ? SFK_LABEL_LEN : l.len;
    char* p = str_new(r, len);
    std::memcpy(p, l.text, (size_t)len);
}
