// Background timers: at most ten, served on the interpreter thread.
//
// A thread sleeps until the earliest due time, then only sets the
// timer-expired flag and wakes the interpreter; the lists are changed on
// the interpreter thread alone (vt_start, vt_cancel, vt_expire).
#pragma once

#include <atomic>
#include <cstdint>

#define VT_MAX 10

struct VTIMER {
    int64_t due;             // tick count in milliseconds
    int period;              // 0: one-shot
    void (*callback)(void* arg);
    void* arg;
    VTIMER* next;
    int* done;               // set to 1 when the timer expires
};

extern std::atomic<int> vt_expired;   // set by the thread

// Milliseconds of a monotonic clock.
int64_t vt_ticks();
// Starts a timer of ms milliseconds (repeating when repeat); id 0..9 or -1.
int vt_start(int ms, int repeat, int* done, void (*callback)(void*), void* arg);
// Cancels timer id: the milliseconds that were left, or -1 when not active.
int vt_cancel(int id);
// Expires the first due timer when the thread flagged one.
void vt_service();
void vt_expire();
// Sets the thread's next wake-up (ms from now; 0: none) and signals it.
void vt_wake(int ms);
// Active timers (for tests).
int vt_active_count();
