// Prerun: entering a segment, its symbol table and parameters, and the
// declaration scans (OPTION BASE, COM, labels, DEF FN, declarations, TYPE).
#pragma once

#include <cstdint>

struct SEGMENT;

// option_base (heap.h) is -1 while the scans run, then 0 or 1.

// Makes seg current for a new activation: saves the values of a running
// activation, resets the symbols, binds the count actual arguments at `line`
// to the formal list (null: none), and runs the declaration scans.
void enter_segment(SEGMENT* seg, const uint16_t* formals, int count);
// enter_segment for a call of count arguments (count >= 1) that binds as it
// bound last into a segment that is not active and whose scans find
// nothing to do but declarations of numeric scalars, when nothing there
// can raise an error (the room for the formals given numbers of their own
// and for the declared ones is there): true, entered as
// enter_segment enters it; false, nothing done (enter_segment then).
// The entry of a code position in a table of 2^bits records kept per call
// site: the positions of lines in a row (CALLs of the same length, a word
// count apart) spread over the table.
inline unsigned code_pos_slot(const void* at, int bits)
{
    return ((uint32_t)((uintptr_t)at >> 1) * 0x9E3779B1u) >> (32 - bits);
}
bool enter_segment_ready(SEGMENT* seg, const uint16_t* formals, int count);
// A CALL from the code of the running segment (its argument words at
// `line` lie there) of count >= 1 arguments into seg, which is another
// segment: true when the call binds as it bound last, its site entered seg
// the time before and nothing changed since, so that nothing in its entry
// can raise an error and no argument lacks storage (save_params is not
// needed); nothing is done. The caller then pushes the call's environment
// and enters seg with call_enter (as enter_segment enters it), running
// nothing in between that binds or allocates. False: the call goes the
// usual way.
// h is what the call's site keeps of it (call_site_hint).
struct CALL_HINT {
    void* sb;     // the record of call site bindings the argument words take
    bool plain;   // the callee is another segment than the caller and has
                  // nothing to scan but declarations of numeric scalars
                  // (found under the site's code)
};
// The hint of a site whose argument words lie at args, calling seg, made
// when the site is kept: it holds while no code changes.
void call_site_hint(CALL_HINT& h, const SEGMENT* seg, const uint16_t* args);
bool call_ready(SEGMENT* seg, const uint16_t* formals, int count, const CALL_HINT& h);
void call_enter(SEGMENT* seg, int count);
// The same for a multi-line FN.
bool fn_call_ready(SEGMENT* seg, const uint16_t* formals, int count, const CALL_HINT& h);
void fn_call_enter(SEGMENT* seg, int count);
// A call without arguments from the kept site h of the running segment's
// code (its argument words would lie at `line`), its environment pushed:
// true when seg, another segment, is not active and has nothing to scan
// but declarations of numeric scalars, with room for them, so that nothing
// in its entry can raise an error, and it was entered as
// enter_segment enters it (at once when that site or another without
// arguments entered it the time before and nothing changed since); false,
// nothing done.
bool enter_segment_bare(SEGMENT* seg, const uint16_t* formals, const CALL_HINT& h);

void save_symtab(SEGMENT* seg);
void restore_symtab(SEGMENT* seg);
void init_symtab(SEGMENT* seg);
void resolve_lrefs(SEGMENT* seg);

// Gives the variables among the next count operand words their storage in
// the caller's frame (before the callee's environment is pushed) and, when
// the callee's table is the caller's (callee null or cur_segment: a
// recursive call, a single-line FN), records them before it is reset; a
// callee of its own leaves the caller's entries as they are, and binding
// reads them there.
void save_params(int count, const SEGMENT* callee = nullptr);
// Binds the actual arguments at `line` to the formal parameters; a null
// segment means the current one with temporary storage (single-line FN).
void pass_param(SEGMENT* seg, const uint16_t* formals, int count);
// Single-line FN parameters: save, bind with temporary storage, restore.
// slfn_bound, called once pass_param has bound them, notes whether binding
// did nothing but bind the formals. restore_slfn_local with done (the FN's
// value was found, no error) then gives the segment back the bind_gen it
// had before the formals were saved when nothing in the expression bound
// any of its symbols again; otherwise, and without done, a new one.
int save_slfn_local(const uint16_t* formals, int count);
void slfn_bound(void);
void restore_slfn_local(int count, bool done = false);
// How many single-line FN calls have their caller's formals saved; a
// reset of the run (LOAD, RUN, a stop that ends the run) drops them all.
int slfn_level(void);
void slfn_reset(void);
void slfn_params(const uint16_t* formals, int count);

// Evaluates the array bounds at `line` up to their RPAREN, each "lo:hi" or
// "hi" (lower bound from OPTION BASE), into lower bound and count pairs
// (six at most); returns their number. An empty or too large range raises
// err.
int eval_bounds(int32_t* pairs, int err);

void prerun_scan(SEGMENT* seg);
// Walks the main segment of a class file: comments, one OPTION BASE and the
// TYPE definitions (their classes record fname); anything else raises 902.
int class_file_types(SEGMENT* seg, const char* fname);
void prerun_decls(SEGMENT* seg);

// Hooks of the file table and the class module (null: not present).
// Binds file number n (1..10) of the running segment: com 0 to slot s (a
// file-number parameter); com 1 to the first slot from s on that can be
// reserved for the main program's COM (reserving it); com 2 to the first
// COM-reserved slot from s on (a subprogram's COM). Returns the slot bound,
// or minus the error number.
extern int (*bind_filenum_hook)(int n, int slot, int com);
// After the main program's COM scan: slots from s on lose their COM
// reservation and are closed.
extern void (*release_com_files_hook)(int s);
// Unbinds the ten file numbers of a new activation.
extern void (*unbind_filenums_hook)(void);
// The bit of env_parts_busy that is set while a file number is bound (0
// while no hook is set): a new activation with the bit clear finds every
// number unbound already.
extern uint32_t filenums_bound_bit;
// Defines the user type named by symbol id `name` (base 0: none) of seg;
// returns 0 or an error number.
extern int (*define_type_hook)(SEGMENT* seg, int name, int base, int exported);
