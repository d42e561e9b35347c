// Parser: the expression and statement grammar over the scanner's tokens.
//
// A hand-written recursive-descent parser (precedence climbing for the
// operators). Every rule drives the code generator as it is recognised, so
// the token code lists the operations in evaluation order.
#pragma once

// Parses the rest of the line after scan_line_start has pushed its start
// tokens. Returns 0 when the line was accepted and its code is complete.
// A syntax error leaves through syntax_error and does not return; a parse
// that gives up without its own message (nesting too deep) reports the
// preset text "PARSER STACK OVERFLOW" the same way.
int yyparse();

// Set by the entry point before parsing: the line belongs to a subprogram
// or function segment (declarations take expressions as bounds there).
extern int parse_in_sub;

// Looks up a label for the commands that resolve a line at once (RUN,
// CONT, HOP, FETCH): returns the line number, or 0 when no line carries it.
// Installed by the entry points; none means "LABEL NOT FOUND".
extern int (*parse_label_line)(const char* name);
