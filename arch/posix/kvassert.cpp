// The consistency-check failure routine.
#include "kvassert.h"

#include <cstdio>
#include <cstdlib>

// Flushes standard output first, so buffered output comes out before the message, then reports and
// aborts.
void kv_assert_fail(const char* expr, const char* file, int line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "internal error: assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}
