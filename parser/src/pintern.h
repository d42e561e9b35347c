// The parser's own interface between its two halves: the token state, the
// errors and delimiters, and the expressions and operands (pexpr.cpp) that
// the statements (parser.cpp) are built from. Nothing outside the parser
// includes it.
#pragma once

#include <cstdint>

#include "scanner.h"

namespace pgrammar {

// The current token and its value (one token of lookahead).
extern int tok;
extern scan_value tv;

// Expression types: numeric, string, user type.
enum { TN = 1, TS = 2, TU = 3 };

struct xr {
    int type;
    bool lv;     // exactly one variable, element, member or substring
    bool paren;  // exactly "( variable )"
    bool arr;    // a whole array NAME(*)
};

// Clears the nesting count and the assignment-chain state for a new line.
void pexpr_reset();

// Tokens
void adv();
void unread(int t, const scan_value& v);
bool at_end();
bool at_star_paren();

// Errors: through syntax_error at the current token's column
[[noreturn]] void perr(const char* msg);
[[noreturn]] void improper(const char* what);
[[noreturn]] void want_delim(const char* what);
// Passes over the ')' that must stand at the current token.
void close_paren();
// Takes the name at the current token and a '$' that follows it; true
// when the '$' is there (a string name).
bool take_name(char (&name)[27]);

// Delimiters and words
void emit_delim();
void end_eol();
void emit_word();

// Expressions and operands
xr p_expr();
bool expr_start(int t);
void expr_n();
void expr_s();
int expr_sorn();
void fix_expr();
void fix_sexpr();
void fix_ref(const xr& x);
void fix_pexpr(const xr& x);
int p_var(char kinds);
void p_args_counted(uint32_t, int* nargs, bool dll);

// Line references and assignments
bool p_lref_opt();
void p_lref();
int p_line_now();
void p_assignment();

// Statements (parser.cpp): a whole-array name of MAT and REDIM.
bool p_array_name(bool* str);

}  // namespace pgrammar
