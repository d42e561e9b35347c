// Small statements and functions that reach the terminal layer: the
// softkey label sets, the texts of the labels and the message box.
#include "tools.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "eol.h"
#include "exec.h"
#include "heap.h"
#include "kvassert.h"
#include "kvstring.h"
#include "kwcodes.h"
#include "msgbox.h"
#include "jmpframe.h"
#include "nutil.h"
#include "progseg.h"
#include "sfk.h"
#include "uconfig.h"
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

// POPUP BOX [x, y,] spec$ [, ret]: a message box; ret holds the preset
// button and gets the choice (-1 when the box was left without one).
int xpopup_box(int)
{
    RES a;
    int x = 0, y = 0;
    int d = xpxa_eval(&a);
    int t = RES_BASETYPE(a.type);
    if (t != STRING && t != RSTRING) {
        x = mkint(&a);
        xpxa_eval(&a);
        y = mkint(&a);
        d = xpxa_eval(&a);
        t = RES_BASETYPE(a.type);
        KV_ASSERT(t == STRING || t == RSTRING);   // the grammar gives a string
    }
    // The text is copied: evaluating the return variable may reuse the
    // temporaries.
    std::string spec(str_chars(a.v.s.cell) + a.v.s.bofs, (size_t)a.v.s.len);
    RES ref;
    bool have_ref = false;
    int button = 0;
    if (d == (int)KW_COMMA) {
        xpxa_eval(&ref);
        int rt = RES_BASETYPE(ref.type);
        if (!(ref.type & POINTER) || (ref.type & ARRAY) ||
            (rt != INTEGER && rt != DINTEGER && rt != REAL && rt != SYM_SHORT))
            kv_assert_fail("xpopup_box: illegal return variable", __FILE__, __LINE__);
        RES v;
        u_load(rt, ref.v.cell, &v);
        button = mkint(&v);
        have_ref = true;
    }
    if (spec.empty())
        return 870;
    int flags = std::atoi(cfg_get_option("POPUPBOX", "0"));
    int rc = scr_msgbox(x, y, spec.data(), (int)spec.size(), &button, flags);
    if (rc)
        return 869 + rc;
    if (have_ref)
        ass_ival(&ref, button);
    return 0;
}
