// The room left on the interpreter thread's stack.
//
// Nesting that recurses in C (calls of multi-line functions from
// expressions, evaluations started by statements that run statements) is
// bounded by the stack the thread actually has, so that any stack size
// ends a runaway recursion with an error instead of a signal. The bound is
// measured once at start-up; until then (tools, unit tests) there is none.
#pragma once

#include <cstddef>

// The lowest frame address nesting may reach: the end of the thread's
// stack plus a reserve for reporting the error. Null: no bound.
extern const char* stack_limit;

// Measures the calling thread's stack and sets stack_limit.
void stack_limit_init();

// The lowest address the main thread's stack may grow to, found from the
// resource limit and where the kernel put the program's arguments: the
// figure the C library reads from the process's memory map, without
// reading it. Null when that layout is not seen or the limit is unlimited.
// Only for the main thread.
const char* stack_low_from_limit();
// The lowest address of the calling thread's stack as the C library
// reports it (for the main thread it reads the memory map), or null.
const char* stack_low_reported();

// True when the calling code's frame lies below the limit (stacks grow
// down on every platform this builds for). One compare.
#define STACK_EXHAUSTED() ((const char*)__builtin_frame_address(0) < stack_limit)
