// Program loading: LOAD, LOAD SUB, the program named on the command line
// and the automatic load of undefined subprograms.
#pragma once

#include <cstddef>

// Replaces the program with the one in file NAME.PROG found along the
// program search path; key: the key text of a secured program or null.
// 0, or an error number (56 no file, 62 wrong key, 999 unreadable file).
int ld_prog(const char* name, size_t len, const char* key);
// Loads the subprograms of NAME.PROG as separately loaded segments: 0 (also
// when the file holds only a main program) or an error number.
int ld_sub_auto(const char* name);

// Statements.
int xload(int code);     // LOAD "file" [, "key"] [, line]
int ld_sub(int code);    // LOAD SUB "file" [, start [, step]] [; first [, last]]
