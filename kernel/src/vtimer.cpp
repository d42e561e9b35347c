// Background timers.
//
// Ten nodes with ids 0..9 form a free list and an active list sorted by due
// time. The thread waits on its own event until the wake-up time of the
// first node; when that time is reached it sets vt_expired and wakes the
// interpreter, which expires one node per service (vt_expire). A list
// change on the interpreter thread holds the busy flag: an expiry that
// comes in meanwhile asks for a wake-up 1 ms later instead.
#include "vtimer.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "console.h"
#include "exec.h"
#include "helperthread.h"
#include "kvassert.h"

std::atomic<int> vt_expired{0};

static VTIMER nodes[VT_MAX];
static VTIMER* free_list;
static VTIMER* active;
static int started;          // lists linked, thread running
static int busy;             // the interpreter is changing the lists
static int enabled;          // rescheduling allowed

// The thread's event (manual reset) and its next wake-up (0 = none). They
// live on the heap and are never freed: the thread outlives static
// destruction at exit.
struct vt_thread_state {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    int64_t wakeup = 0;
};
static vt_thread_state* ts;

int64_t vt_ticks()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static void thread_main()
{
    vt_thread_state& s = *ts;
    std::unique_lock<std::mutex> lk(s.m);
    for (;;) {
        if (!s.signalled) {
            if (s.wakeup == 0) {
                s.cv.wait(lk, [&] { return s.signalled; });
            } else {
                int64_t left = s.wakeup - vt_ticks();
                if (left < 1)
                    left = 1;
                s.cv.wait_for(lk, std::chrono::milliseconds(left), [&] { return s.signalled; });
            }
        }
        s.signalled = false;
        if (s.wakeup != 0 && vt_ticks() >= s.wakeup) {
            s.wakeup = 0;
            vt_expired = 1;
            line_attention();
            con_wake_input();
        }
    }
}

void vt_wake(int ms)
{
    if (!ts)
        return;
    {
        std::lock_guard<std::mutex> g(ts->m);
        ts->wakeup = ms > 0 ? vt_ticks() + ms : 0;
        ts->signalled = true;
    }
    ts->cv.notify_one();
}

// Wakes the thread for the new first node.
static void reschedule()
{
    if (!enabled)
        return;
    if (!active) {
        vt_wake(0);
        return;
    }
    int64_t left = active->due - vt_ticks();
    vt_wake(left < 1 ? 1 : (int)left);
}

static int vt_init()
{
    for (int i = 0; i < VT_MAX; i++)
        nodes[i].next = i + 1 < VT_MAX ? &nodes[i + 1] : nullptr;
    free_list = &nodes[0];
    active = nullptr;
    ts = new vt_thread_state;
    try {
        std::thread t(thread_main);
        // The thread never ends; the end of the process gathers it.
        helper_thread_add(t.native_handle());
        t.detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed to create background timer thread: %s\n", e.what());
        delete ts;
        ts = nullptr;
        return -1;
    }
    started = 1;
    enabled = 1;
    return 0;
}

// Inserts n before the first active node whose due time is not earlier, so
// a new timer precedes older ones due at the same time.
static void insert(VTIMER* n)
{
    VTIMER** p = &active;
    while (*p && (*p)->due < n->due)
        p = &(*p)->next;
    n->next = *p;
    *p = n;
}

int vt_start(int ms, int repeat, int* done, void (*callback)(void*), void* arg)
{
    if (!started && vt_init() < 0)
        return -1;
    if (!free_list)
        return -1;
    busy = 1;
    VTIMER* n = free_list;
    free_list = n->next;
    n->due = vt_ticks() + ms;
    n->period = repeat ? ms : 0;
    n->callback = callback;
    n->arg = arg;
    n->done = done;
    if (done)
        *done = 0;
    insert(n);
    busy = 0;
    if (active == n)
        reschedule();
    return (int)(n - nodes);
}

int vt_cancel(int id)
{
    if (!started || id < 0 || id >= VT_MAX)
        return -1;
    VTIMER* n = &nodes[id];
    VTIMER** p = &active;
    while (*p && *p != n)
        p = &(*p)->next;
    if (!*p)
        return -1;
    busy = 1;
    int64_t left = n->due - vt_ticks();
    bool first = active == n;
    *p = n->next;
    n->next = free_list;
    free_list = n;
    busy = 0;
    if (first)
        reschedule();
    return left < 0 ? 0 : (int)left;
}

void vt_expire()
{
    if (busy) {
        vt_wake(1);
        return;
    }
    VTIMER* n = active;
    if (!n) {
        reschedule();
        return;
    }
    if (n->due > vt_ticks()) {
        // Woken early (a cancelled first node): wait for the real one.
        reschedule();
        return;
    }
    active = n->next;
    int* done = n->done;
    void (*cb)(void*) = n->callback;
    void* arg = n->arg;
    if (n->period) {
        n->due += n->period;
        insert(n);
    } else {
        n->next = free_list;
        free_list = n;
    }
    reschedule();
    if (done)
        *done = 1;
    if (cb)
        cb(arg);
}

void vt_service()
{
    if (vt_expired.exchange(0))
        vt_expire();
}

int vt_active_count()
{
    int c = 0;
    for (VTIMER* n = active; n; n = n->next)
        c++;
    return c;
}
