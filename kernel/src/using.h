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

// As using_format, with end() taking the text of the last field together
// with the new line that ends the statement (out() gets a new line without
// text otherwise): for output whose device can take both in one request.
typedef void (*using_end_fn)(void* arg, const char* text, int len);
int using_format_end(const char* image, int len, using_next_fn next, using_out_fn out,
                     using_end_fn end, void* arg);

// The digit string of x rounded to places fraction digits, with the point
// position and sign, exactly as decfcvt gives it for a number of at most 14
// significant digits (x is a const DEC*); dig takes 200 bytes. Returns the
// count of digits.
struct DEC;
int using_digits(const DEC* x, int places, char* dig, int* decpt, int* neg);

// What is worked out from an image text is kept for the next run of the
// same text while this is 1 (the default); 0 works every image out afresh.
extern int using_cache_on;
// A numeric field of digit positions and a radix alone is written by a
// shorter way while this is 1 (the default); 0 takes the general way.
extern int using_plain_fields;

int print_using_stmt(int code);
int disp_using_stmt(int code);
