// End-of-line service and the HALT key.
#include "eol.h"

#include <cstdio>

#include "basic.h"
#include "console.h"
#include "edit.h"
#include "exec.h"
#include "idle.h"
#include "termio.h"

int halt_pending = 0;

void halt_int()
{
    halt_pending = 1;
    if (trace_level >= 4)
        std::fputs("< HALT >\n", stderr);
    edit_interrupt();
}

// Keys typed while a program runs are read here, between two lines; the
// HALT key among them marks HALT pending.
static void read_waiting_keys()
{
    if (!stdin_is_tty)
        return;
    while (con_keys_waiting() > 0)
        tt_readkey();
}

int intr_pending()
{
    read_waiting_keys();
    return 0;
}

void eol()
{
    read_waiting_keys();
    if (halt_pending) {
        if (idle_mode) {
            sys_call(TC_HALT);
        } else {
            tt_beep();
            halt_pending = 0;
        }
    }
}
