// The room of the interpreter thread's stack: the main thread's lowest
// address found from the resource limit is the C library's figure, under
// small, odd-sized and large limits, and the limit set from it leaves the
// reserve above that address.
#include "stackroom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child started by the test below: 0 when both figures agree.
int compare_figures()
{
    const char* derived = stack_low_from_limit();
    const char* reported = stack_low_reported();
    if (!derived || !reported) {
        fprintf(stderr, "derived %p reported %p\n", (const void*)derived, (const void*)reported);
        return 3;
    }
    if (derived != reported) {
        fprintf(stderr, "derived %p reported %p\n", (const void*)derived, (const void*)reported);
        return 4;
    }
    stack_limit_init();
    if (stack_limit <= derived || stack_limit > derived + 1024 * 1024)
        return 5;
    return 0;
}

// Runs this test program again under a stack limit of the given bytes, in
// the comparing mode; returns its exit status.
int run_under_limit(rlim_t bytes)
{
    pid_t pid = fork();
    if (pid == 0) {
        rlimit rl;
        getrlimit(RLIMIT_STACK, &rl);
        rl.rlim_cur = bytes;
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < bytes)
            _exit(7);
        setrlimit(RLIMIT_STACK, &rl);
        setenv("CORV_STACKROOM_CHILD", "1", 1);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            _exit(8);
        self[n] = 0;
        // Arguments of different lengths move where the kernel puts them.
        std::string pad(bytes % 3000, 'x');
        execl(self, self, "--gtest_filter=StackRoom.ChildCompares", pad.c_str(), (char*)nullptr);
        _exit(9);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(StackRoom, ChildCompares)
{
    if (!getenv("CORV_STACKROOM_CHILD"))
        GTEST_SKIP() << "runs in the child of FoundFromTheLimitAsTheLibraryReportsIt";
    int rc = compare_figures();
    fflush(stderr);
    _exit(rc);
}

TEST(StackRoom, FoundFromTheLimitAsTheLibraryReportsIt)
{
    if (getenv("CORV_STACKROOM_CHILD"))
        GTEST_SKIP();
    // This process's own figures first.
    EXPECT_EQ(stack_low_from_limit(), stack_low_reported());
    const rlim_t limits[] = {512 * 1024, 1000 * 1024, 1001 * 1024, 3 * 1024 * 1024 + 1024,
                             8 * 1024 * 1024, 64 * 1024 * 1024 + 4096 * 3};
    for (rlim_t l : limits)
        EXPECT_EQ(run_under_limit(l), 0) << "stack limit " << l;
}

TEST(StackRoom, UnlimitedStackIsLeftToTheLibrary)
{
    if (getenv("CORV_STACKROOM_CHILD"))
        GTEST_SKIP();
    rlimit rl;
    getrlimit(RLIMIT_STACK, &rl);
    if (rl.rlim_max != RLIM_INFINITY)
        GTEST_SKIP() << "the hard limit allows no unlimited stack";
    pid_t pid = fork();
    if (pid == 0) {
        rl.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_STACK, &rl);
        // Without a limit the room ends at the next mapping, which only the
        // memory map tells.
        _exit(stack_low_from_limit() == nullptr && stack_low_reported() != nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
