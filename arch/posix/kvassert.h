// Internal consistency checks. They stay in release builds: a failed check
// prints the expression, the source file and the line on the standard error
// stream and ends the process.
#pragma once

[[noreturn]] void kv_assert_fail(const char* expr, const char* file, int line);

#define KV_ASSERT(e) ((e) ? (void)0 : kv_assert_fail(#e, __FILE__, __LINE__))
