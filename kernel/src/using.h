// PRINT USING and DISP USING: a list of items formatted through an image,
// the text of an IMAGE line or a string expression.
#pragma once

#include <cstdint>

// Runs the rest of a USING statement at the token pointer (the image, then
// the items) and writes it to select code selcd. Errors raise; the report
// writer calls it too.
void out_using(int selcd);

// Formats the text of one image against items given by the caller: used by
// the unit tests and by callers that hold their values already. next() gives
// the next item (0 when none is left; with peek 1 it only tells whether one
// is left). out() receives each field's text and
// line controls (mode as in out_mode; text null for the controls).
struct using_item {
    int is_str;          // 1 string, 0 number
    const char* s;       // string bytes
    int slen;
    const void* num;     // const DEC* for a number
};
typedef int (*using_next_fn)(void* arg, using_item* it, int peek);
typedef void (*using_out_fn)(void* arg, const char* text, int len, int mode);
// Returns 0 or an error number.
int using_format(const char* image, int len, using_next_fn next, using_out_fn out, void* arg);

int print_using_stmt(int code);
int disp_using_stmt(int code);
