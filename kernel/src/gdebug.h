// Debug log: one line per call, gated by a level per class letter 'A'..'Z'.
//
// The levels come from the "-debug" option. Lines go to the log stream:
// the standard error stream (plain lines on a terminal, timestamped ones
// otherwise) or, with "-log", the log file that replaced it.
#pragma once

#include <cstddef>
#include <cstdio>

#define GDEBUG_MSGSZ 1024  // one formatted message, terminator included

void gdebug_set_file(FILE* fp);
void gdebug_set_stream(FILE* fp, int plain);
void gdebug_set_flags(const char* flags, int header);
void gdebug_init_flags(const char* flags);
int gdebug_enabled(int letter, int level);
void gdebug_printf(int letter, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void gdebug_write(int level, const char* text, int letter);
void gdebug_hexdump(const char* title, const void* data, size_t size);
void gdebug_hexdump_body(const unsigned char* data, size_t size, size_t offset);

// For tests and for code that wants to know where the log goes.
FILE* gdebug_stream();
int gdebug_plain();
int gdebug_level(int letter);
