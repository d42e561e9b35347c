// String operands and string assignment.
#pragma once

#include <string>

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
