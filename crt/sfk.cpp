// Softkeys: the key side.
#include "sfk.h"

#include "keycode.h"
#include "kvassert.h"
#include "termio.h"

// Services of the event layer.
int sfk_int(int key);

static int user_set;   // 0..2

void sfk_press(int key)
{
    int k = key - KEY_F(1);
    KV_ASSERT(k >= 0 && k <= 7);
    // A key without handler and label is no event: it beeps.
    if (!sfk_int(8 * user_set + k))
        tt_beep();
}

void sfk_next_set()
{
    user_set = (user_set + 1) % 3;
}

void sfk_select_set(int set)
{
    KV_ASSERT((set >= -3 && set < 0) || (set > 0 && set <= 3));
    if (set > 0)
        user_set = set - 1;
}

int sfk_user_set() { return user_set; }
