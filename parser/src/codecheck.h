// Checking token code read from outside, line by line, without listing and
// compiling every line again.
//
// A line read from a file is sound when it is a line this code generator
// writes (cg_verify_line: listed, compiled again against its segment's
// symbols, the same words). Most lines of a program differ from a line
// already proven sound only in the names, small whole numbers and line
// numbers they refer to: they list to a text of the same length whose
// characters differ only in the lower-case letters, digits and "_" of names
// and in the digits of numbers. Such texts scan to the same tokens and
// compile to the same words, but for the symbols those words name.
//
// The check keeps, while a cg_verify_memo lives, the shape of every line
// proven sound: its words, with each symbol word replaced by what the
// listing shows of it (its class, the length of its text, the first
// character of a name and the class of its second, the length of a number;
// a constant that is no small whole number by its value). A later line of
// the same shape is sound when every word that was no symbol is the same,
// and every symbol it names is the entry the compiler would find for its
// text (the first entry of the table that matches it, or one with the same
// contents). Any other line, and every line that fails this, is checked in
// full; the answers are those of cg_verify_line in every case.
#pragma once

#include <cstdint>

struct SEGMENT;

// Called by cg_verify_code before it checks the lines of a segment, with
// the segment's symbol table indexed for the compiler's search.
void ck_segment_begin(const SEGMENT* seg);
// The verdict of cg_verify_line for one line of the segment begun last:
// 1 when sound, else 0.
int ck_verify_line(const SEGMENT* seg, const uint16_t* line);
// The shape check alone: 1 when the line is proven sound by a shape met
// before, 0 when that does not decide (the line is then checked in full).
// Lines proven sound in full are remembered by ck_verify_line.
int ck_shape_sound(const SEGMENT* seg, const uint16_t* line);

// The memo of shapes lives with cg_verify_memo (codegen.h).
void ck_memo_open();
void ck_memo_close();
// Shapes remembered now, and lines decided by a shape since the memo opened.
long ck_memo_shapes();
long ck_memo_hits();
