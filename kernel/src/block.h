// Structured blocks: the block stack and the statements that use it.
//
// FOR, WHILE, REPEAT, LOOP, WITH, GOSUB, the report writer and method calls
// record on the block stack where they were entered. Block ends are found
// by scanning the token code forward and counting nested constructs of the
// same kind; nothing is precomputed, so edited programs need no fix-ups
// beyond the relocation of the saved lines.
//
// The stack is a singly linked list, newest first. Each call environment
// keeps the caller's stack (control.h); the callee starts with an empty one.
#pragma once

#include <cstdint>

#include "dec.h"
#include "exec.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "spares.h"

struct CLS;
struct RES;

enum {
    BLK_GOSUB = 0,
    BLK_FOR = 1,
    BLK_WHILE = 2,
    BLK_REPEAT = 3,
    BLK_LOOP = 4,
    BLK_REPORT = 5,   // EXEC_REPORT of the report writer
    BLK_WITH = 6,
    BLK_METHOD = 7,
};

struct BLOCK {
    int kind;
    BLOCK* next;
    uint16_t* saveline;   // the opening line; GOSUB: the return line
    uint16_t* endline;    // WHILE, REPEAT, LOOP, WITH: the closing line
    // GOSUB of an event handler
    int event;            // 1 when an event dispatched it
    int level;            // priority level before the handler
    int restart;          // restart_flag of the interrupted statement
    uint16_t* intr_line;  // token pointer of the interrupted statement
    // FOR
    int id;               // loop variable (WITH: object; METHOD: object << 16 | method)
    int stype;            // INTEGER, DINTEGER, SYM_SHORT or REAL
    int32_t ilimit, istep; // a REAL loop keeps the sign of dstep in istep
    DEC dlimit, dstep;
    // A REAL or SHORT loop whose limit and step are whole INTEGER values
    // keeps them in ilimit and istep (the step has its own sign), and the
    // value NEXT stored last with its integer (u_step_whole, u_step_whole_kept).
    int whole;
    WHOLE_STEP w;
    // The loop variable's value cell as found when the entry was made, and
    // the binding stamp then (bind_stamp_keep): the cell is the variable's
    // while bind_stamp is that word (FOR_NO_CELL: no cell kept).
    int32_t cell;
    uint64_t cell_stamp;
    // FOR: the first line of the loop's body (the line after the opening
    // one), found by the first NEXT that goes on; WHILE: the WHILE line,
    // which its END WHILE runs on into. Each pass begins it from here while
    // it holds.
    KEPT_LINE again;
    // FOR and WHILE: the entry's own number (loop_entry_serial), never
    // that of another entry.
    uint64_t serial;
    // WHILE: the first line of the loop's body (the line after the WHILE
    // line), kept at the first pass its END WHILE sends on; the passes
    // after begin it from here while it holds.
    KEPT_LINE body;
    // report writer
    int stmt, rlevel, rline_no;
    // WITH and METHOD
    CLS* cls;
    int32_t pairs;        // cell of the object's bound pairs
    int32_t data;         // cell of its members
};

extern BLOCK* block_stack;   // top entry of the current segment's stack
// The serial of the last FOR or WHILE entry pushed.
extern uint64_t loop_entry_serial;

// The cell_stamp of a FOR entry that keeps no cell: odd with bit 63 clear,
// a word bind_stamp never is (it has bit 63 set, or is even once stopped).
constexpr uint64_t FOR_NO_CELL = 1;

// Statement codes the scans look for.

// The entries of all block stacks together (every call environment's
// included) are bounded, so that a runaway GOSUB or loop recursion ends
// with error 2 as the other run-time stores do, long before the process
// runs out of memory.
#define BLOCK_LIMIT 100000

// A new zero-filled entry, on no stack yet; null when memory is out or
// BLOCK_LIMIT entries are live. Every entry is released by block_delete.
BLOCK* block_new(void);
// block_new without the zero fill: a reused record keeps what it held, so
// the caller sets every field its kind reads (and kind, next, saveline,
// endline, event and id, which walks of any entry may read).
BLOCK* block_take(void);
void block_delete(BLOCK* b);

// The live entries of all stacks, and freed entries kept for the next ones
// (a GOSUB or a FOR in a loop takes and gives back one entry each pass),
// up to a small number; they do not count as live.
extern int block_count;
using block_spares = spare_list<BLOCK, &BLOCK::next, 64>;
extern block_spares spare_blocks;
// block_take's way when no entry is kept or the limit is reached.
BLOCK* block_take_new(void);

// block_take and block_delete in line.
inline __attribute__((always_inline)) BLOCK* block_take_fast(void)
{
    BLOCK* b = spare_blocks.head;
    if (b && block_count < BLOCK_LIMIT) [[likely]] {
        spare_blocks.head = b->next;
        spare_blocks.count--;
        block_count++;
        return b;
    }
    return block_take_new();
}
inline __attribute__((always_inline)) void block_give_fast(BLOCK* b)
{
    KV_ASSERT(block_count > 0);
    block_count--;
    spare_blocks.give(b);
}

// Sets up b, a taken entry, as a plain GOSUB's (no event's) returning to
// ret, and pushes it.
inline __attribute__((always_inline)) void block_push_gosub_entry(BLOCK* b, uint16_t* ret)
{
    b->kind = BLK_GOSUB;
    b->next = block_stack;
    b->saveline = ret;
    b->endline = nullptr;
    b->event = 0;
    b->level = 0;
    b->restart = 0;
    b->intr_line = nullptr;
    b->id = 0;
    block_stack = b;
}
// A plain GOSUB's entry returning to ret, pushed; null when memory is out
// or the limit is reached.
inline BLOCK* block_push_gosub(uint16_t* ret)
{
    BLOCK* b = block_take_fast();
    if (!b) [[unlikely]]
        return nullptr;
    block_push_gosub_entry(b, ret);
    return b;
}
// Removes and frees b, the top entry.
inline void block_pop_top(BLOCK* b)
{
    KV_ASSERT(block_stack == b);
    block_stack = b->next;
    block_give_fast(b);
}
// A new zero-filled entry of the kind, pushed; raises 2 when memory is out.
BLOCK* block_push(int kind);
// Mode 1 frees the entries above b (b stays on top); mode 0 unlinks and
// frees b wherever it is on the stack (it must be there).
void block_pop(BLOCK* b, int mode);
// Frees a whole stack.
void block_free_all(BLOCK* top);
// The matching line of a construct, scanning from nextline to the end of
// the current segment's code (null when none): opening codes raise the
// depth, closing codes lower it; at depth 0 the closing code or one of the
// alternatives (0 = none) ends the scan.
uint16_t* find_block_end(int alt1, int alt2, int open, int close);
// One line per entry on the standard error stream.
void dump_block_stack(const BLOCK* top);
// Pushes a METHOD entry for a method call (saveline thisline).
BLOCK* push_method_block(int ids, CLS* cls, int32_t pairs, int32_t data);

// Statement handlers.
int xfor(int code);
int next(int code);
int xwhile(int code);
int xendwhile(int code);
int xrepeat(int code);
int xuntil(int code);
int xloop(int code);
int xexitif(int code);
int xendloop(int code);
int xifblock(int code);
int xelse(int code);
int xselect(int code);
int xcase(int code);
int xwith(int code);
int xendwith(int code);
