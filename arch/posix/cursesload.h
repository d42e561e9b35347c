// The screen library (ncurses and its terminfo library) is loaded when the
// interpreter first calls it, not when the process starts: a run whose
// output is no terminal never paints a screen and so never maps the two
// libraries nor has the loader resolve their symbols. The library stays
// the system's shared one, so that a security update of it reaches the
// interpreter without a rebuild.
//
// Every function of the library the code calls has a stand-in of the same
// name and type (cursesload.cpp) that loads the library once and calls the
// library's own function. The library's variables the code reads (stdscr,
// curscr, COLS, LINES, cur_term) are reached through the macros below,
// which load it as well; include this header after <curses.h> and, where
// it is used, <term.h>. A library that cannot be loaded, or lacks one of
// the functions, stops the process with a message at that first call.
#pragma once

#include <curses.h>

enum curses_var_id { CURSES_STDSCR, CURSES_CURSCR, CURSES_COLS, CURSES_LINES, CURSES_CUR_TERM, CURSES_VARS };

// The addresses of the library's variables once it is loaded.
extern void* curses_var_at[CURSES_VARS];

// Loads the library and returns the address of variable id.
void* curses_var_load(int id);

inline void* curses_var(int id)
{
    void* p = curses_var_at[id];
    return p ? p : curses_var_load(id);
}

// tiparm with one parameter (tiparm itself takes a variable list, which a
// stand-in cannot hand on).
char* curses_tiparm1(const char* cap, long p1);

// The soname loaded, and one to load instead (tests of a missing library).
const char* curses_lib_soname();
void curses_lib_use_file_for_test(const char* soname);

#ifndef CURSES_LOAD_OWN_NAMES
#undef stdscr
#undef curscr
#undef COLS
#undef LINES
#undef cur_term
#define stdscr (*(WINDOW**)curses_var(CURSES_STDSCR))
#define curscr (*(WINDOW**)curses_var(CURSES_CURSCR))
#define COLS (*(int*)curses_var(CURSES_COLS))
#define LINES (*(int*)curses_var(CURSES_LINES))
#define cur_term (*(struct term**)curses_var(CURSES_CUR_TERM))
#endif
