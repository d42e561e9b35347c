// Small statements and functions that reach the terminal layer, the
// process environment and the message texts.
#pragma once
#include <cstddef>
#include <cstdint>

struct RES;

// Swaps the two bytes of each of count 16-bit words in place.
void swap_bytes16(void* buf, size_t count);

// Bit operations on 32-bit integers (also used by the unit tests).
int32_t bit_rotate(int32_t a, int32_t n);  // right by n, left by -n
int32_t bit_shift(int32_t a, int32_t n);   // logical, right by n, left by -n

// The text of ERRMSG$(n), at most 255 bytes, into buf (256 bytes).
void errmsg_text(int32_t n, char* buf);

// Statements.
int xsoftkeyset(int code);
int xsoftkeyset_on(int code);
int xsoftkeyset_off(int code);
void keylabel_fn(RES* r);
int xaccept(int code);
int xsetenv(int code);
int xrefresh(int code);
int xrefresh_on(int code);
int xrefresh_off(int code);
int xcrtcols_eq(int code);
int xcrtlines_eq(int code);
int xtypeahead(int code);
int xtypeahead_clear(int code);
int xxtrace(int code);
int xpopup_box(int code);
