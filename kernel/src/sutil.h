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
