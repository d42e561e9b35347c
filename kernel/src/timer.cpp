// ON DELAY, WAIT, SLEEP and CLOCK.
#include "timer.h"
#include "errcodes.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "basic.h"
#include "console.h"
#include "control.h"
#include "decmath.h"
#include "eol.h"
#include "exec.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "segment.h"
#include "sfa.h"
#include "termio.h"
#include "update.h"
#include "vtimer.h"
#include "xpxa.h"
#include "modinit.h"

int delay_timer = 0;
bool waits_end_at_once = false;

#define MIN_DELAY 100   // milliseconds

// ---- ON DELAY ----------------------------------------------------------------

void delay_int(void*)
{
    if (trace_level >= 4)
        std::fputs("< DELAY >\n", stderr);
    if (intr_armed(INTR_DELAY))
        intr_set_pending(INTR_DELAY);
}

void timer_callback(int flag)
{
    if (!delay_timer)
        return;
    if (flag == 0 && intr_armed(INTR_DELAY))
        return;
    if (trace_level >= 4)
        std::fputs("timer_callback() - terminating delay timer\n", stderr);
    vt_cancel(delay_timer - 1);
    delay_timer = 0;
}

int delay_on(int)
{
    RES r;
    int d = xpxa_eval(&r);
    int ms = mkint(&r);
    if (ms <= 0)
        raise_error(ERR_ON_DELAY);
    int priority = 1;
    if (d == (int)KW_COMMA) {
        d = xpxa_eval(&r);
        priority = mkint(&r);
        if (priority < 1 || priority > INTR_MAX_PRIORITY)
            return ERR_VALUE;
    }
    if (d != KW_HND_GOSUB && d != KW_HND_GOTO && d != KW_HND_CALL)
        return ERR_VALUE;   // operands the statement does not take
    int target = *line++;
    KV_ASSERT(target & 0x8000);
    if (delay_timer) {
        vt_cancel(delay_timer - 1);
        delay_timer = 0;
    }
    if (ms < MIN_DELAY)
        raise_error(ERR_ON_DELAY);
    int id = vt_start(ms, 1, nullptr, delay_int, nullptr);
    if (id < 0)
        return ERR_ON_DELAY;
    delay_timer = id + 1;
    INTR_SLOT& p = intr.slots[INTR_DELAY];
    intr_slots_used = true;
    env_part_busy(intr_env_bit, true);
    p.pending = 0;
    p.priority = (int16_t)priority;
    p.token = (int16_t)d;
    p.target = (uint16_t)target;
    p.seg = cur_segment;
    return 0;
}

int delay_off(int)
{
    INTR_SLOT& p = intr.slots[INTR_DELAY];
    p.token = 0;
    p.pending = 0;
    if (delay_timer) {
        vt_cancel(delay_timer - 1);
        delay_timer = 0;
    }
    return 0;
}

// ---- WAIT and SLEEP --------------------------------------------------------------

// Keys that came in while waiting. A wait without time dispatches every key
// (as type-ahead mode 0 does) without emptying the type-ahead ring.
static void wait_keys(bool all)
{
    if (!stdin_is_tty)
        return;
    while (con_keys_waiting() > 0) {
        if (all) {
            key_code k = ttgetch();
            if (k >= 0)
                tt_key_dispatch(k);
        } else {
            tt_readkey();
        }
    }
}

void intr_wait(int ms, int mode)
{
    if (waits_end_at_once)
        return;
    if (mode == 1 && !stdin_is_tty && ms > 0)
        return;
    sfa_pause waiting;
    int done = 0;
    int id = -1;
    int64_t until = 0;
    if (ms > 0) {
        id = vt_start(ms, 0, &done, nullptr, nullptr);
        // Without a free timer the wait polls its own deadline.
        if (id < 0)
            until = vt_ticks() + ms;
    }
    bool timed = ms > 0;
    bool can_block = con_notify_fd() >= 0;
    int pending = 0;
    for (;;) {
        if (user_break || done)
            break;
        if (until && vt_ticks() >= until)
            break;
        pending = intr_pending();
        if (pending)
            break;
        if (timed || stdin_is_tty) {
            if (can_block && !until) {
                // Woken by a key, a timer, HALT or a break.
                if (con_wait_notify(-1) == 0) {
                    con_print_syserr(errno, "WaitForSingleObject() failed");
                    break;
                }
            } else if (can_block) {
                // No timer was free: wake at least every 50 ms to look at
                // the deadline.
                int left = (int)(until - vt_ticks());
                con_wait_notify(left < 1 ? 1 : (left > 50 ? 50 : left));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            con_notify_reset();
            wait_keys(!timed);
            vt_service();
        } else {
            // Redirected input: the next keys of the script.
            tt_process_typeahead();
        }
    }
    if (id >= 0 && !done)
        vt_cancel(id);
    if (!timed && line_no != 0 && (user_break || intr.halt || pending == 2)) {
        restart_flag = mode ? RF_WAIT : RF_SLEEP;
        nextline = thisline;
    }
}

static int wait_stmt(int mode)
{
    if (*line == KW_EOL) {
        line++;
        scr_set_update(1);
        scr_update();
        intr_wait(0, mode);
        return 0;
    }
    RES r;
    xpxa_eval(&r);
    int ms = mkint(&r);
    if (ms < 1)
        return 0;
    intr_wait(ms, mode);
    return 0;
}

int xwait(int) { return wait_stmt(1); }
int xsleep(int) { return wait_stmt(0); }

// After the handler of an event that interrupted WAIT or SLEEP without time
// returns, the statement waits again.
static void (*other_restart)(int flag);

static void wait_restart(int flag)
{
    if (flag == RF_WAIT || flag == RF_SLEEP)
        intr_wait(0, flag == RF_WAIT ? 1 : 0);
    else if (other_restart)
        other_restart(flag);
}

void timer_init()
{
    other_restart = restart_intr_hook;
    restart_intr_hook = wait_restart;
}

// ---- CLOCK ----------------------------------------------------------------------

// Milliseconds since the epoch, a REAL.
void clock_fn(RES* r)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    long long ms = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%lld", ms);
    r->type = VT_REAL;
    r->id = 0;
    m_from_text(buf, n, &r->v.d);
}
