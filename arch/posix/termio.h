// Terminal layer: key input from the console queue, a playback file or
// redirected standard input; the type-ahead ring, the special-key table
// and the dispatch of keys typed while a program runs; terminal set-up and
// restore, the signals and the orderly stop of the process.
#pragma once

#include <clocale>
#include <cstdio>
#include <locale.h>

#include "globals.h"
#include "keycode.h"


#define TYPEAHEAD_SIZE 512
#define SPECIAL_KEYS 512

// Keys.
key_code ttgetch();
key_code tt_getkey();
int tt_readkey();
void tt_process_typeahead();
int tt_key_dispatch(key_code key);
void tt_set_input_mode(int mode);
int tt_input_mode();
int tt_typeahead_count();
// Keys typed on the terminal are waiting or on their way (type-ahead, a
// paste in progress): a refused line is then left for the user, and the
// waiting keys go on a fresh line.
int tt_input_waiting();
// The same, or keys arrive within ms: a fast typist's next line, typed
// blind, starts within a moment of the Return that sent the refused one,
// sooner than anyone who has seen the error could react to it.
int tt_input_follows(int ms);
// How long a refused line waits for keys typed ahead before the cursor goes
// back onto it.
#define TT_TYPED_AHEAD_MS 250
void tt_typeahead_clear();
void tt_typeahead_put(key_code key);
int tt_typeahead_put_quiet(key_code key);
void tt_special_clear();
int tt_special_set(int code, int slot);
int tt_special_get(int code);
// The KEYBD slot a key raises where keys are dispatched as events: 0 while
// the command loop reads a line (tt_special_hold), where every key does its
// editing work; the table itself stays for the program's next run.
int tt_special_key(int code);
void tt_special_hold(int on);
void tt_beep();
void tt_cursor_mode(int mode);
int tt_cursor_get();
void tt_cursor_off();
int tt_hook_unsupported(int cols, int lines);
// The ESC prefix is pending (the next dispatched key is consumed by it).
int tt_esc_pending();

// Redirected standard input: the stream it is read from (standard input
// unless the terminal set-up opened a duplicate).
void tt_set_redirect_stream(FILE* fp);
// Keys come from redirected input and the next of them starts a line of
// text (not a key escape); reads that line ahead when none is pending.
int tt_redirected_text_next();

// Terminal set-up and restore.
void tt_init();
void tt_reset();
// Starts curses on a stream of a named terminal type without a console;
// tests of the screen update use it to paint into curses' own screen
// image. 1 on success.
int tt_init_stream(FILE* out, FILE* in, const char* term);
int tt_is_setup();
int signal_setup();
void tt_set_async(int on);
int tt_async_mode(int mode);
void tt_async_input(int fd);
void con_set_title(const char* text);

// Orderly stop of the process: restores the terminal, releases files,
// dynamic libraries and the database client, writes the message, exits
// with the absolute value of code (a negative code may dump core).
[[noreturn]] void terminate(int code, const char* msg);
void signal_handler(int sig);

// A handler that takes over the interrupt and break signals (the keyboard
// command loop's break handler); null gives them back to the orderly stop.
// The handler runs on the signal thread, not in signal context, and must
// only set flags and wake the interpreter (con_wake_input).
void tt_set_break_handler(void (*fn)(int sig));

// ---- painting, for the screen library --------------------------------------

// 1 while the curses screen exists.
int tt_curses_on();
// Painting is serialised between the interpreter and the console thread.
void tt_paint_lock();
void tt_paint_unlock();
// The character-type locale the screen paints under (null: the process's
// own); tt_paint_enter switches this thread to it and returns what to give
// tt_paint_leave.
locale_t tt_paint_locale();
locale_t tt_paint_enter();
void tt_paint_leave(locale_t old);
// A size change of the terminal window not yet taken: 1 and the new size.
int tt_take_resize(int* lines, int* cols);
