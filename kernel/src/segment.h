// Program segments at run time: line look-up, inserting and deleting lines,
// growing symbol tables, SUB/FN/method look-up, the cache of separately
// loaded segments and their automatic loading.
//
// Code positions. The run state keeps positions in token code as plain
// pointers (next line, current line, token pointer, DATA pointer, blocks,
// call environments, report lines, breakpoints). Inserting or deleting a
// line moves the words behind it and may reallocate the whole code area, so
// ins_codeln and del_codeln report every change through code_moved(), which
// runs the relocation functions that the owners of saved positions
// registered with seg_on_code_moved(); each moves the positions it keeps
// with reloc_ptr(). The cached code and symbol bases of cur_segment
// (cur_code, cur_symtab) are kept in step here.
//
// The rule for one position: rebased from the old code to the new; then a
// position strictly behind the changed word offset moves by the change, and
// a position at the offset stays, so after an insertion it names the new
// line and after a deletion the line that followed the deleted one. A
// position inside deleted words goes to the offset as well. That is right
// for the next line to run (a line inserted there runs next); a saved
// position that names a line (where a FOR, a loop or a GOSUB was entered,
// a return position, the DATA line) moves with its line instead, so it is
// moved by reloc_line.
#pragma once

#include <cstdint>

#include "progseg.h"
#include "globals.h"

extern SEGMENT* cur_segment;  // the segment being executed
extern uint16_t* cur_code;    // cur_segment->code
extern uint16_t* cur_symtab;  // cur_segment->symtab

// Makes seg current and loads the cached bases.
void seg_make_current(SEGMENT* seg);
// The operand memo's base for the running segment (nutil).
void u_memo_segment(const SEGMENT* seg);
// seg_make_current for a call's callee or caller, in line: a segment made
// current before has its bind_gen (one without, and none, go the whole
// way).
inline __attribute__((always_inline)) void seg_make_current_call(SEGMENT* seg)
{
    if (!seg) [[unlikely]] {
        seg_make_current(seg);
        return;
    }
    seg_check(seg);
    if (!seg->bind_gen) [[unlikely]] {
        seg_make_current(seg);
        return;
    }
    cur_bind_gen = seg->bind_gen;
    cur_segment = seg;
    u_memo_segment(seg);
    cur_code = seg->code;
    cur_symtab = seg->symtab;
}
// A new bind_gen for seg: one of its symbols was given a variable or lost
// it. sym_rebound does the same for the segment whose table holds e when
// that is the current one, and advances sym_bind_gen otherwise.
void seg_symbols_rebound(SEGMENT* seg);
void sym_rebound(const SYMTAB_ENTRY* e);

constexpr int32_t SEG_CACHE_LIMIT = 1048576;  // bytes of code and symbols

// ---- moving code ----------------------------------------------------------

struct CODE_MOVE {
    SEGMENT* seg;
    uintptr_t old_code;   // former code base (the area may be freed)
    int32_t old_size;     // former codesz
    int32_t ofs;          // word offset of the change
    int32_t delta;        // words inserted (> 0) or removed (< 0)
};

typedef void (*code_moved_fn)(const CODE_MOVE& mv);

// Registers a relocation function (at start-up; at most 16).
void seg_on_code_moved(code_moved_fn fn);
// Reports that delta words were inserted (or -delta removed) at word offset
// ofs of seg, whose code was at old_code before; seg->codesz is the new size.
// Nothing happens when the code neither moved nor changed length.
void code_moved(SEGMENT* seg, const uint16_t* old_code, int32_t ofs, int32_t delta);
// Moves one saved position of the moved segment by the rule above; a
// position outside the former code (end included) is left alone, and one
// becomes null when the segment has no code left.
void reloc_ptr(const CODE_MOVE& mv, uint16_t** cell);
void reloc_ptr(SEGMENT* seg, const uint16_t* old_code, int32_t ofs, int32_t delta, uint16_t** cell);
// The same as a function of the position.
uint16_t* seg_moved_pos(const CODE_MOVE& mv, uint16_t* p);
// Moves a saved position that names a line: as reloc_ptr, except that a
// line inserted at the position goes in before it.
void reloc_line(const CODE_MOVE& mv, uint16_t** cell);

// ---- lines ----------------------------------------------------------------

// A segment that is never searched by line number.
int seg_is_nln(const SEGMENT* seg);

// First line numbered at least ln in the line-numbered main-file segments;
// 1 on an exact match. Mode 0 (placing a new line) keeps a new line in the
// segment that precedes the next segment's first line.
int prog_find_line(int ln, SEGMENT** seg, uint16_t** line, int mode);
// The same within one segment (the code end when no line qualifies).
int seg_find_line(SEGMENT* seg, int ln, uint16_t** line);

// Inserts a line (length from its header) at word offset ofs; raises 2
// beyond MAX_CODE_WORDS or when memory is exhausted.
void ins_codeln(SEGMENT* seg, int32_t ofs, const uint16_t* line);
// Removes the line at ofs. With clean the code area is trimmed and an
// emptied segment other than the main one is destroyed.
void del_codeln(SEGMENT* seg, int32_t ofs, int clean);

// Symbol tables: append words (raises 2 beyond MAX_SYM_WORDS or when an
// entry would start at SYM_ID_OFS_LIMIT or beyond); remove the
// entries that are not variables from ofs on, compacting the table.
void seg_add_syms(SEGMENT* seg, const uint16_t* words, int32_t count);
void seg_del_syms(SEGMENT* seg, int32_t ofs);

// ---- finding subprograms --------------------------------------------------

SEGMENT* seg_find_sub(const SYMTAB_ENTRY* sym);
SEGMENT* seg_find_method(const char* class_name, const SYMTAB_ENTRY* method);

// Loads the segment of an undefined SUB or FN (symbol id of seg) on its
// first call: 0 (search again) or an error number.
int seg_auto_load(uint16_t symid, SEGMENT* seg);

// Hooks of automatic loading, set by their owners:
// the AUTOLOAD option is opt_autoload (globals.h);
// an armed ON UNDEFINED handler: called with the name, returns its result,
// or -1 when no handler is armed (null: none can be armed);
extern int (*seg_undefined_hook)(const char* name);
// the loader: loads a subprogram by name along the program path and returns
// 0 or an error number (null: no loader, the name is undefined).
extern int (*seg_load_hook)(const char* name);

// ---- the cache of separately loaded segments ------------------------------

void seg_lru_touch(SEGMENT* seg);
void seg_lru_trim(SEGMENT* keep);
void seg_del_loaded(void);
SEGMENT* seg_last(void);

// Writes the segment list on the standard error stream.
void dump_segments(const char* title);

// The operand words of the line that line reference `id` of the current
// segment names, when that line's statement is `code` (a label and the
// extended-code escape before it are passed over). Raises 3 when id names
// no line of the segment and err when the line holds another statement.
// PACK USING, XPACK and USE lists read the variable lists of such lines.
uint16_t* seg_stmt_operands(int id, unsigned code, int err);
