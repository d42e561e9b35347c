// Frame pointers and jumps.
#include "jmpframe.h"
#include "kvassert.h"


// Holds the interpreter's shared frame pointers and throws the frame_jump that frame_run catches
// at the targeted frame.
jmp_frame* cur_jmp = nullptr;
jmp_frame* top_jmp = nullptr;
jmp_frame* restart_jmp = nullptr;
jmp_frame* run_jmp = nullptr;
jmp_frame* idle_jmp = nullptr;

void (*before_error_hook)(void) = nullptr;

void jump_to(jmp_frame* f, int v)
{
    KV_ASSERT(f != nullptr);
    throw frame_jump{f, v ? v : 1};
}
