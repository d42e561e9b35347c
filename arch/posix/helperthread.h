// Threads that serve the interpreter thread (signals, timers, keys) and the
// CPU they run on.
//
// Waking a thread that sleeps on a CPU of its own costs the wake-up of that
// CPU, which on a virtual machine can take longer than the whole start of
// the interpreter; and a process has ended only when every one of its
// threads has. So a helper thread that mostly sleeps may start on the CPU
// of the thread that starts it (and stay there), and when the process ends
// every helper thread still there is first moved to the CPU of the thread
// that ends it, where the kernel then stops it without waking another CPU.
// Nothing else changes: a thread that cannot be placed runs where the
// kernel puts it.
#pragma once

#include <pthread.h>

// pthread_create; with on_this_cpu the thread runs on the caller's current
// CPU only (an ordinary start when that is refused). The thread is
// registered for helper_threads_gather. 0 or the error of pthread_create.
int helper_thread_start(pthread_t* t, void* (*fn)(void*), void* arg, bool on_this_cpu);

// Registers a thread started otherwise (the native handle of a std::thread),
// and forgets one before it is joined or ends.
void helper_thread_add(pthread_t t);
void helper_thread_remove(pthread_t t);

// Moves every registered thread to the calling thread's current CPU. Runs
// by itself when the process exits through exit(); call it before _exit.
void helper_threads_gather();
