// Threads that serve the interpreter thread and the CPU they run on.
#include "helperthread.h"

#include <sched.h>
#include <cstdlib>
#include <mutex>

enum { MAX_HELPERS = 8 };

static std::mutex helpers_mx;
static pthread_t helpers[MAX_HELPERS];
static int helper_count;

static void gather_at_exit() { helper_threads_gather(); }

void helper_thread_add(pthread_t t)
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(gather_at_exit); });
    std::lock_guard<std::mutex> g(helpers_mx);
    if (helper_count < MAX_HELPERS)
        helpers[helper_count++] = t;
}

void helper_thread_remove(pthread_t t)
{
    std::lock_guard<std::mutex> g(helpers_mx);
    for (int i = 0; i < helper_count; i++)
        if (pthread_equal(helpers[i], t)) {
            helpers[i] = helpers[--helper_count];
            return;
        }
}

// The set of the calling thread's current CPU; false when it is unknown.
static bool this_cpu(cpu_set_t* set)
{
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return false;
    CPU_ZERO(set);
    CPU_SET(cpu, set);
    return true;
}

int helper_thread_start(pthread_t* t, void* (*fn)(void*), void* arg, bool on_this_cpu)
{
    int rc = -1;
    cpu_set_t set;
    pthread_attr_t a;
    if (on_this_cpu && this_cpu(&set) && pthread_attr_init(&a) == 0) {
        if (pthread_attr_setaffinity_np(&a, sizeof set, &set) == 0)
            rc = pthread_create(t, &a, fn, arg);
        pthread_attr_destroy(&a);
    }
    if (rc != 0)
        rc = pthread_create(t, nullptr, fn, arg);
    if (rc == 0)
        helper_thread_add(*t);
    return rc;
}

void helper_threads_gather()
{
    cpu_set_t set;
    if (!this_cpu(&set))
        return;
    // At exit a thread may hold the lock for good (it was stopped by a
    // signal's orderly stop): then the threads stay where they are.
    std::unique_lock<std::mutex> g(helpers_mx, std::try_to_lock);
    if (!g.owns_lock())
        return;
    for (int i = 0; i < helper_count; i++)
        if (!pthread_equal(helpers[i], pthread_self()))
            pthread_setaffinity_np(helpers[i], sizeof set, &set);
}
