// Helper threads: one started on the caller's CPU runs there only, the end
// of the process gathers every registered thread on the ending thread's
// CPU, and a forgotten thread is left alone.
#include "helperthread.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

namespace {

int wake_fd[2];

void* sleeper(void*)
{
    char b;
    ssize_t r = read(wake_fd[0], &b, 1);
    (void)r;
    return nullptr;
}

int cpus_of(pthread_t t, cpu_set_t* set)
{
    CPU_ZERO(set);
    if (pthread_getaffinity_np(t, sizeof *set, set) != 0)
        return -1;
    return CPU_COUNT(set);
}

}  // namespace

TEST(HelperThread, StartsOnThisCpuAndIsGatheredAtTheEnd)
{
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2)
        GTEST_SKIP() << "one CPU only";
    ASSERT_EQ(pipe(wake_fd), 0);
    pthread_t pinned, free_one;
    ASSERT_EQ(helper_thread_start(&pinned, sleeper, nullptr, true), 0);
    ASSERT_EQ(helper_thread_start(&free_one, sleeper, nullptr, false), 0);
    cpu_set_t set;
    EXPECT_EQ(cpus_of(pinned, &set), 1);
    EXPECT_EQ(cpus_of(free_one, &set), CPU_COUNT(&mine));

    // Gathering moves both to this thread's CPU; a forgotten one stays.
    helper_thread_remove(free_one);
    cpu_set_t here;
    CPU_ZERO(&here);
    int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    // Stay on that CPU while gathering, so "this CPU" does not change.
    CPU_SET(cpu, &here);
    ASSERT_EQ(sched_setaffinity(0, sizeof here, &here), 0);
    helper_threads_gather();
    EXPECT_EQ(cpus_of(pinned, &set), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &set));
    EXPECT_EQ(cpus_of(free_one, &set), CPU_COUNT(&mine));
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);

    helper_thread_remove(pinned);
    ASSERT_EQ(write(wake_fd[1], "xx", 2), 2);
    pthread_join(pinned, nullptr);
    pthread_join(free_one, nullptr);
    close(wake_fd[0]);
    close(wake_fd[1]);
}
