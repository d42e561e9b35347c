// Error frames.
//
// Errors travel one way: raise_error() throws a frame_jump aimed at a frame
// (normally *cur_jmp). Every frame is a jmp_frame object on the C++ stack and
// a try/catch around the code it protects; the catch takes only a jump aimed
// at its own frame and rethrows every other one, so destructors of the frames
// in between run and nothing is skipped the way longjmp would skip it.
//
//   jmp_frame f("loader");
//   jmp_save keep(cur_jmp, &f);          // restored on every way out
//   int n = frame_run(f, [&] { ...work that may raise... });
//   if (n) { ...clean up...; raise_error(n); }
//
// The frame pointers of the interpreter:
//   cur_jmp      the frame raise_error jumps to
//   top_jmp      outermost frame of the active statement loop (ends the run)
//   restart_jmp  restarts the innermost statement loop at nextline
//   run_jmp      the command loop's frame that enters the statement loop
//   idle_jmp     re-enters the command loop
#pragma once

#include <new>
#include <utility>

#include "errcodes.h"

struct jmp_frame {
    const char* name;  // for diagnostics only
    explicit jmp_frame(const char* n = "frame") : name(n) {}
    jmp_frame(const jmp_frame&) = delete;
    jmp_frame& operator=(const jmp_frame&) = delete;
};

// The exception that carries a jump. value is never 0 (a jump with value 0
// arrives as 1, as with longjmp).
struct frame_jump {
    jmp_frame* target;
    int value;
};

extern jmp_frame* cur_jmp;
extern jmp_frame* top_jmp;
extern jmp_frame* restart_jmp;
extern jmp_frame* run_jmp;
extern jmp_frame* idle_jmp;

// Jumps to frame f with the value v. f must be live on the stack.
[[noreturn]] void jump_to(jmp_frame* f, int v);

// Runs body under frame f. Returns 0 when body returned normally, else the
// value of the jump that landed on f. Jumps aimed at other frames pass on.
template <class Body>
int frame_run(jmp_frame& f, Body&& body)
{
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (const frame_jump& j) {
        if (j.target != &f)
            throw;
        return j.value;
    }
}

// Saves a frame pointer, optionally sets it, and restores it when the scope
// ends by any way.
struct jmp_save {
    jmp_frame*& slot;
    jmp_frame* saved;
    explicit jmp_save(jmp_frame*& s) : slot(s), saved(s) {}
    jmp_save(jmp_frame*& s, jmp_frame* now) : slot(s), saved(s) { slot = now; }
    ~jmp_save() { slot = saved; }
    jmp_save(const jmp_save&) = delete;
    jmp_save& operator=(const jmp_save&) = delete;
};

// Records error n and jumps to *cur_jmp. Never returns.
[[noreturn]] void raise_error(int n);

// Runs in raise_error before the jump: the screen sets it so that the user
// sees everything output before the error (null: nothing to do).
extern void (*before_error_hook)(void);

// Runs body; memory that runs out inside it (std::bad_alloc from a
// container or a string) is raised as error 2 at frame f, so that the
// failing statement ends with an error and the program or the command loop
// goes on. Statement frames run their work through it.
template <class Body>
void catch_no_memory(jmp_frame& f, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        cur_jmp = &f;
        raise_error(ERR_MEMORY);
    }
}
