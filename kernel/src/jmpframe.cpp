// Frame pointers, jumps and the consistency-check failure routine.
#include "jmpframe.h"
#include "kvassert.h"

#include <cstdio>
#include <cstdlib>

jmp_frame* cur_jmp = nullptr;
jmp_frame* top_jmp = nullptr;
jmp_frame* restart_jmp = nullptr;
jmp_frame* run_jmp = nullptr;
jmp_frame* idle_jmp = nullptr;

void jump_to(jmp_frame* f, int v)
{
    KV_ASSERT(f != nullptr);
    throw frame_jump{f, v ? v : 1};
}

void kv_assert_fail(const char* expr, const char* file, int line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "internal error: assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}
