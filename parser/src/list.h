// The lister: one line of token code back to its source text.
//
// list_line rebuilds the canonical text of a line: number, label, the
// statement keyword at its column, the operands through the statement's
// list function, expressions with only the parentheses the precedences
// need, and a trailing comment at its column. It never fails its caller: a
// line that cannot be listed comes back as "10* ERROR 1004" or
// "10* MISSING DROM".
//
// The list functions named in keywords.def live here. Statement list
// functions take no argument and read from the lister's code pointer;
// secondary list functions get the row's name and return 0 when they pushed
// an operand, 1 when they ended the expression at a delimiter, 2 when they
// ended the statement.
#pragma once

#include <cstdint>
#include <string>

struct SEGMENT;

enum {
    LIST_NO_NUMBER = 1,   // leave out the line number
    LIST_SECURED = 2,     // list even a secured segment without its key
    LIST_NO_CHARSET = 4,  // no character-set conversion
};

constexpr int LBUF_SIZE = 4096;
constexpr int MAX_LSTACK = 160;  // one entry per operation an expression may hold

// Lists the line at `line` (its header word) of seg into the line buffer and
// returns the buffer (terminated).
const char* list_line(SEGMENT* seg, const uint16_t* line, int flags);

// Lists a line of the current segment on the standard error stream, for
// traces and diagnostics. A secured segment shows "* PROTECTED".
void list_line_stderr(const uint16_t* line);

// Where listed lines go: by default the output entry with select code -4
// (SYSTEM PRINTER IS, the screen unless changed), as plain text with a new
// line. Another sink can be plugged in; list_capture_sink collects the lines
// in a buffer (one "\n" after each) that list_captured reads.
typedef int (*list_sink_fn)(const char* text, int len);  // 0 or an error number
void list_set_sink(list_sink_fn fn);  // null: back to the output entry
int list_output(const char* text);    // one listed line; 0 or an error number
int list_capture_sink(const char* text, int len);
const std::string& list_captured();
void list_capture_clear();

// ---- for the list functions ----

// Appends text to the line buffer (a line that outgrows the buffer is a
// listing error).
void list_append(const char* text);
// Lists the statement keyword at the code pointer and its operands.
void list_stmt_keyword();
// Lists one expression; 1 when a delimiter ended it (its text is pending),
// 2 when EOL ended it.
int list_expr();
// The pending delimiter's text ("" when none).
const char* list_pending();
