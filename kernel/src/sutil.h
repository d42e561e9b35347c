// String operands and string assignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "bytemove.h"
#include "exec.h"
#include "kvassert.h"
#include "xpxa.h"

// Assigns the string src to the string reference tgt (STRING: the whole
// string or an open substring A$[i]; RSTRING: a fixed range A$[i,j]).
void do_sass(RES* tgt, const RES* src);
// The same from bytes.
void ass_sval(RES* tgt, const char* bytes, int len);
// Characters of a string descriptor.
char* res_chars(const RES* r);
// Evaluates a string operand into out and returns the delimiter that ended
// it; a numeric operand raises 32.
int str_text(std::string& out);
// The string assignment operator: target, value.
void u_sassign(RES* r);

// A concatenation that has appended in place to the variable its result is
// assigned to (A$=A$&x) leaves here the operand words of that assignment
// (the very next operation) and the variable's descriptor after the
// append; the assignment then only completes. Taken once, by that
// assignment.
struct STR_APPENDED {
    const uint16_t* at;  // operand words of the assignment; null: none
    RES tgt;
};
extern STR_APPENDED str_appended;

// u_strop in line: a temporary (any word without the symbol bit) is read
// here; a symbol takes u_strop.
inline __attribute__((always_inline)) const RES* u_strop_in_line(RES* scratch)
{
    int w = *line;
    if (w & 0x8000)
        return u_strop(scratch);
    line++;
    const RES* t = xpxa_tmp_ptr(w);
    KV_ASSERT((t->type & ~RANGE) == VT_STRING);  // STRING or RSTRING
    return t;
}

// Moves n bytes as memmove does (the ranges may overlap); the short moves
// of most string operations are done without a call. Every byte is read
// before any is written, and nothing outside the two ranges is touched.
inline __attribute__((always_inline)) void str_move(char* dst, const char* src, size_t n)
{
    bytes_move(dst, src, n);
}
