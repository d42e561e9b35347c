// Development commands that show, edit and store the program in memory:
// LIST, LIST SUB / FN, FETCH, INDENT, DEL, DEL SUB / FN, REN, SAVE,
// RE-SAVE, STORE, RE-STORE and the LASTLINE function, with the shared line
// deletion, busy-line check and renumbering.
//
// Lines are addressed in the main program (the root segment and the typed-in
// segments that follow it, one rising sequence of line numbers) or, when the
// current segment is separately loaded or has no line numbers, in that
// segment alone (the edited loaded segment).
#pragma once

#include <cstdint>

struct SEGMENT;
struct RES;

// Statements.
int xlist(int code);
int xlistsub(int code);
int xfetch(int code);
int xindent(int code);
int xdel(int code);
int del_sub(int code);
int xren(int code);
int xsave(int code);
int xresave(int code);
int xstore(int code);
int xrestore_prog(int code);
void lastline_fn(RES* res);

// Deletes the lines numbered from..to starting at line `at` of seg (one_seg:
// stay within seg); 0 or an error number (41, 40, 42). Nothing is deleted
// when the range fails its checks.
int del_lines(SEGMENT* seg, uint16_t* at, int from, int to, int one_seg);
// 0, or 42 when the line may not be replaced or deleted now.
int check_line_del(SEGMENT* seg, const uint16_t* line, int allow_first);
// Renumbers from start in steps of step: only seg when loaded is set,
// otherwise seg and the line-numbered segments after it. 0 or 40 (nothing
// changed).
int renumber(SEGMENT* seg, int start, int step, int loaded);
// Number of the last line of the program (of the edited loaded segment).
int last_line_no(void);

// Writes the program as a program file at host path `path` (".PROG"
// included); replace: an existing file is replaced, else it is error 54.
// opts: the option text of STORE, or null. 0 or an error number.
int store_prog_file(const char* path, const char* key, int keylen, const char* opts, int replace);

// Busy lines that other modules keep (the report writer): set by their
// owners; returns 0 or 42. The block stack and the saved call
// environments are checked here.
extern int (*dvp_busy_hook)(SEGMENT* seg, const uint16_t* line);
