// Numeric operands, coercion, numeric assignment and number formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dec.h"
#include "exec.h"
#include "heap.h"
#include "kvassert.h"
#include "xpxa.h"

// Number format: STANDARD 0, FIXED n 0x100 | n, FLOAT n 0x200 | n.
#define NF_STANDARD 0
#define NF_FIXED 0x100
#define NF_FLOAT 0x200
extern int num_format;
extern int default_on;          // DEFAULT ON in force
#define M_REAL_PRECISION 14

// Raises n unless it is 0 or DEFAULT ON is in force; returns n.
int num_error(int n);

// The text of src in dst of size bytes, cut to fit (as "%s" would).
void copy_text(char* dst, size_t size, const char* src);

// A whole number of at most four base-100 digits before the point rounds
// to itself and fits: its digits give the value (false for every other).
inline __attribute__((always_inline)) bool u_whole_int(const DEC* d, int32_t* v)
{
    unsigned ex = (unsigned)d->dec_exp;
    if (d->dec_sign == DEC_NULL_SIGN || d->dec_ndgts > ex || ex > 4)
        return false;
    // The significant digits, then a power of 100 for the places after them.
    static constexpr int32_t pow100[5] = {1, 100, 10000, 1000000, 100000000};
    unsigned n = d->dec_ndgts;
    const uint8_t* g = d->dec_dgts;
    int32_t x = 0;
    if (n >= 1)
        x = g[0];
    if (n >= 2)
        x = x * 100 + g[1];
    if (n >= 3)
        x = x * 100 + g[2];
    if (n >= 4)
        x = x * 100 + g[3];
    x *= pow100[ex - n];
    *v = d->dec_sign == DEC_NEG ? -x : x;
    return true;
}

// Rounds half up to an integer (32-bit); overflow raises 20 unless DEFAULT ON.
int32_t real2int(const DEC* d);
// Rounds to 14 (REAL) or 6 (SHORT) significant digits; 22 or 21 on overflow.
void round_real(const DEC* src, DEC* dst);
void round_short(const DEC* src, DEC* dst);
// Whether rounding d to n significant digits would leave it as it is:
// every digit lies within n places (a null stays null; a zero is made the
// canonical zero, so it is left to the rounding).
// In line, as its callers give n as a constant: for an even n (14, 6) a
// first digit below 10 gains no base-100 digit, and it is not looked at.
inline __attribute__((always_inline)) bool num_keeps_digits(const DEC* d, int n)
{
    if (dec_is_null(d))
        return true;
    if (d->dec_ndgts == 0)
        return false;
    const int half = n % 2 == 0 ? n / 2 : (d->dec_dgts[0] < 10 ? n + 1 : n) / 2;
    return half >= d->dec_ndgts && d->dec_exp <= DEC_MAX_EXP;
}
// Whether the whole number z's DEC is from, x's DEC as dec_whole takes it,
// with its units digit moved (see dec_whole_after); the digit's index
// into *at.
inline bool dec_units_raise(const DEC* from, int64_t x, int64_t z, unsigned* at)
{
    int64_t by = z - x;
    unsigned n = from->dec_ndgts;
    // The last digit is the units digit (as many digits as places before
    // the point; it is not 0, as no last digit is), and the move keeps it
    // from 1 to 99: the same count of digits, the last one still not 0.
    if (x >= 1 && by != 0 && (uint64_t)(by + 98) < 197 && n == (unsigned)from->dec_exp &&
        (unsigned)(from->dec_dgts[(n - 1) & 7] + by - 1) < 99) {
        KV_ASSERT(n - 1 < DEC_NDIGITS && from->dec_sign == DEC_POS);
        *at = n - 1;
        return true;
    }
    return false;
}
// Whether a + up, for a REAL a and a whole up, is a with its units digit
// raised by up, as dec_whole_after raises it: a is a positive whole number
// of at most five digits before the point in dec_whole's form, and up
// from 1 to 98 keeps that digit below 100. The digit's index into *at.
// Reads a's bytes alone: no integer of a is needed.
inline bool dec_units_raise_by(const DEC* a, int32_t up, unsigned* at)
{
    unsigned n = a->dec_ndgts;
    uint64_t k;
    __builtin_memcpy(&k, a->dec_dgts, 8);
    if (a->dec_sign != DEC_POS || n - 1 >= 5 || (int)n != a->dec_exp || (uint32_t)(up - 1) >= 98 ||
        (k & 0xff) == 0 || (unsigned)(71 - __builtin_clzll(k)) >> 3 != n || a->dec_dgts[n - 1] + up >= 100)
        return false;
    *at = n - 1;
    return true;
}
// Whether a - down, for a REAL a and a whole down, is a with its units
// digit lowered by down, as dec_whole_after lowers it: a is a positive
// whole number of at most five digits before the point in dec_whole's
// form, and down from 1 to 98 leaves that digit at 1 or more. The digit's
// index into *at. Reads a's bytes alone.
inline bool dec_units_lower_by(const DEC* a, int32_t down, unsigned* at)
{
    unsigned n = a->dec_ndgts;
    uint64_t k;
    __builtin_memcpy(&k, a->dec_dgts, 8);
    if (a->dec_sign != DEC_POS || n - 1 >= 5 || (int)n != a->dec_exp || (uint32_t)(down - 1) >= 98 ||
        (k & 0xff) == 0 || (unsigned)(71 - __builtin_clzll(k)) >> 3 != n || a->dec_dgts[n - 1] <= down)
        return false;
    *at = n - 1;
    return true;
}
// The whole number z as a DEC in the form dec_from_whole builds. from is
// the DEC of x in that form (as dec_whole takes it: no digit beyond its
// count, none of them a trailing zero); when x is positive and z lies
// above or below it by less than what carries out of or borrows from x's
// units digit (which stays from 1 to 99), the digits of from with that
// digit moved are that form already. Every other z is built anew.
// from and out may be the same.
inline void dec_whole_after(const DEC* from, int64_t x, int64_t z, DEC* out)
{
    unsigned at;
    if (dec_units_raise(from, x, z, &at)) {
        *out = *from;
        out->dec_dgts[at] = (uint8_t)(out->dec_dgts[at] + (z - x));
        return;
    }
    dec_from_whole(z, out);
}
// The whole REALs last seen in a few value cells, with their integers
// (see nutil.cpp): an entry is taken only while the cell's bytes are the
// ones kept.
struct WHOLE_SEEN {
    DEC d;
    int32_t i;
};
static_assert(sizeof(WHOLE_SEEN) == 16);
constexpr unsigned WHOLE_SEEN_SLOTS = 16;
extern WHOLE_SEEN u_whole_seen[WHOLE_SEEN_SLOTS];
inline WHOLE_SEEN* u_whole_seen_of(int32_t cell) { return &u_whole_seen[(unsigned)cell % WHOLE_SEEN_SLOTS]; }
inline void u_whole_seen_keep(int32_t cell, const DEC* d, int32_t v)
{
    WHOLE_SEEN* s = u_whole_seen_of(cell);
    s->d = *d;
    s->i = v;
}
// What a whole-counted REAL or SHORT loop keeps between its NEXTs: the
// value the last step stored with its integer, and for the steps that
// move the units digit alone (the digit staying from 1 to 99, the count
// in the loop's range and within its limit), how many are left and what
// each adds to the value's two words.
struct WHOLE_STEP {
    DEC last;
    int32_t now;
    int32_t room;     // steps left that only add the bumps (0: none known)
    uint32_t bump1;   // added to bytes 8 to 11 of the value
    uint64_t bump0;   // added to bytes 0 to 7
    WHOLE_SEEN* seen; // the whole-seen entry of the cell the room was found for
};
// Whether a loop counted by step goes on at n: n at most limit for a step
// up, at least limit for a step down (a zero step never goes on).
inline bool whole_step_goes_on(int32_t step, int64_t n, int32_t limit)
{
    return (step > 0 && n <= limit) || (step < 0 && n >= limit);
}
// The step of u_step_whole_kept once its room is used up: the units digit
// moved as dec_units_raise allows and the room found again, or the digits
// of the sum built anew; what u_step_whole_kept returns.
int u_step_whole_other(int type, unsigned char* c, int32_t cell, int32_t step, int32_t limit, WHOLE_STEP* w);
// What u_step_whole_quick gives when the room is used up (nothing changed).
constexpr int U_STEP_ROOM_OUT = -2;
// The step of u_step_whole_kept within the room, without the loop's type
// and limit: 1 when the step is taken, -1 (nothing changed) when the cell
// holds anything but w->last, U_STEP_ROOM_OUT when no room is left.
inline __attribute__((always_inline)) int u_step_whole_quick(int32_t cell, int32_t step, WHOLE_STEP* w)
{
    unsigned char* c = (unsigned char*)(memory + cell);
    // The twelve bytes compared as two words, without a call.
    static_assert(sizeof(DEC) == sizeof(uint64_t) + sizeof(uint32_t));
    uint64_t a0, b0;
    uint32_t a1, b1;
    std::memcpy(&a0, c, 8);
    std::memcpy(&b0, &w->last, 8);
    std::memcpy(&a1, c + 8, 4);
    std::memcpy(&b1, (const char*)&w->last + 8, 4);
    if ((a0 ^ b0) | (a1 ^ b1))
        return -1;
    const int32_t room = w->room;
    if (room <= 0) [[unlikely]]
        return U_STEP_ROOM_OUT;
    // The units digit moves and stays from 1 to 99: the other bytes of its
    // word stay as they are. The cell, the kept value with its integer and
    // the value seen in the cell with its integer take the same words (the
    // kept value and its integer lie as a seen entry does).
    w->room = room - 1;
    a0 += w->bump0;
    a1 += w->bump1;
    const int32_t n = w->now + step;
    std::memcpy(c, &a0, 8);
    std::memcpy(c + 8, &a1, 4);
    static_assert(offsetof(WHOLE_SEEN, i) == sizeof(DEC));
    static_assert(offsetof(WHOLE_STEP, now) == sizeof(DEC));
    const uint64_t hi = a1 | (uint64_t)(uint32_t)n << 32;
    std::memcpy(&w->last, &a0, 8);
    std::memcpy((char*)&w->last + 8, &hi, 8);
    // The entry of the cell the room was found for: an entry of another
    // cell given this value and its integer only misses for that cell.
    WHOLE_SEEN* s = w->seen;
    std::memcpy(s, &a0, 8);
    std::memcpy((char*)s + 8, &hi, 8);
    return 1;
}
// The usual NEXT of a whole-counted REAL or SHORT loop, in line: u_step_whole
// for a value cell that still holds what the previous step stored (w->last,
// whose integer is w->now) while nothing traces it. Stores the sum as
// u_step_whole does and returns 1 when the loop goes on (whole_step_goes_on)
// and 0 when the sum has passed limit; -1, with nothing changed, when the
// cell holds anything else or the sum leaves the loop's range (then
// u_step_whole takes it). A step within the room goes on.
inline __attribute__((always_inline)) int u_step_whole_kept(int type, int32_t cell, int32_t step, int32_t limit,
                                                            WHOLE_STEP* w)
{
    const int s = u_step_whole_quick(cell, step, w);
    if (s == U_STEP_ROOM_OUT) [[unlikely]]
        return u_step_whole_other(type, (unsigned char*)(memory + cell), cell, step, limit, w);
    return s;
}
// Stores d into the cell of a number of type t (INTEGER, DINTEGER, REAL or
// SHORT) as an assignment does: rounded to the type's precision, errors
// 20, 21 or 22 through num_error. No trace report.
void u_store_dec(int t, int32_t cell, const DEC* d);
int is_not_zero(RES* r);
void adjust(int type, RES* r);
int32_t mkint(RES* r);
void mkreal(RES* r);

// Numeric assignment to a variable reference (type | POINTER).
void ass_rval(RES* ref, const DEC* d);
void ass_ival(RES* ref, int32_t i);
void do_nass(RES* ref, RES* val);

// NEXT of a REAL or SHORT loop variable at cell: the value plus step,
// stored as an assignment stores it, and the value stored in *now.
void u_step_real(int type, int32_t cell, int id, const DEC* step, DEC* now);
// The same for a whole step (a 32-bit integer) when the variable holds a
// whole number below 10^10 in the library's form and nothing traces it:
// the sum, when it is a 32-bit integer, is stored as the general way
// stores it and returned in now. False, with nothing changed, in every
// other case. last is the value the previous call stored (now its
// integer), so that a variable still holding it needs no reading of its
// digits; a last with a digit count above 8 is none.
bool u_step_whole(int type, int32_t cell, int32_t step, DEC* last, int32_t* now);

// Loads a variable's value: INTEGER and DINTEGER as INTEGER, REAL and
// SHORT as REAL.
void u_load(int type, int32_t cell, RES* r);
// The next operand word as INTEGER, as REAL, or keeping INTEGER versus REAL.
int32_t u_getint(RES* r);
void u_getreal(RES* r);
// u_getint's value alone, for an argument whose RES nobody reads: the
// usual operands (a whole constant, a plain variable, an INTEGER or whole
// REAL temporary) without filling one; every other takes u_getint.
int32_t u_intarg(void);
// The value of an INTEGER temporary, or of a REAL one that is a whole
// number that fits, in *v; false for every other.
inline __attribute__((always_inline)) bool u_tmp_int(const RES* t, int32_t* v)
{
    if (t->type == VT_INTEGER) {
        *v = t->v.i;
        return true;
    }
    return t->type == VT_REAL && u_whole_int(&t->v.d, v);
}
// u_intarg in line for an INTEGER or whole REAL temporary, the usual
// argument that is an expression; every other operand takes u_intarg.
inline __attribute__((always_inline)) int32_t u_intarg_in_line(void)
{
    int w = *line;
    if (!(w & 0x8000)) {
        const RES* t = xpxa_tmp_ptr(w);
        // An INTEGER is returned at once: the callers' code is smallest so.
        if (t->type == VT_INTEGER) {
            line++;
            return t->v.i;
        }
        int32_t v;
        if (u_tmp_int(t, &v)) {
            line++;
            return v;
        }
    }
    return u_intarg();
}
void u_getnum(RES* r);
// An operand of an arithmetic operator where it lies, without a copy: an
// INTEGER (variable or temporary) as its value, every other as the REAL
// digits u_getnum would give (a variable's cell, a constant of the symbol
// table, a temporary, or the spare RES an operand of another kind was
// fetched into). NV_WHOLE is a REAL known to be a whole number in the
// form dec_whole takes (a constant, looked at once), with that value in i.
enum { NV_INT, NV_WHOLE, NV_REAL };
struct NUM_VIEW {
    const DEC* d;  // NV_WHOLE, NV_REAL
    int32_t i;     // NV_INT, NV_WHOLE
    int kind;
};
// The two operands of an arithmetic operator as views; sa and sb hold
// what is fetched the general way. The views stay valid while the
// operation reads them: nothing is stored before the result.
void u_getnum_views(NUM_VIEW* a, NUM_VIEW* b, RES* sa, RES* sb);
// The same in two steps, for an operator that keeps the general way apart:
// true with both views when the memo or temporaries give them at once;
// false with nothing read, and then u_numviews_fetched fetches both the
// general way into sa and sb.
bool u_numviews_at(NUM_VIEW* a, NUM_VIEW* b);
// Both views of the operand words p[0] and p[1] without passing them:
// false, with line as it was, when either needs the general fetch.
bool u_numviews_peek(const uint16_t* p, NUM_VIEW* a, NUM_VIEW* b);
void u_numviews_fetched(NUM_VIEW* a, NUM_VIEW* b, RES* sa, RES* sb);
// The view of the symbol operand word w that the memo gives at once;
// false for a temporary and for every symbol it does not.
bool u_numview_symbol(int w, NUM_VIEW* v);
// The one operand of a function as a view in the same way; s holds what
// is fetched the general way.
void u_getnum_view(NUM_VIEW* a, RES* s);
// r as INTEGER i of no symbol.
void u_set_int(RES* r, int32_t i);
// The next operand word as a numeric variable reference.
void u_getref(RES* r);
// Keeps in the operand memo that symbol w of seg (a parameter just bound)
// is the number of class cls with dims
// dimensions in slot (a scalar, or an array with its bounds and data behind
// its header) or the whole string in slot (cls VT_STRING, dims 0), as the
// operand handlers would find it once that segment runs; nothing for any
// other variable. Returns the cell kept, or 0 when nothing was kept.
int32_t u_memo_bound(int w, int cls, int dims, unsigned slot, const SEGMENT* seg);
// Keeps again what u_memo_bound kept for w (its cell, the value it
// returned), for seg as its bind_gen is now: the same symbol bound to the
// same variable, whose cell has not changed.
void u_memo_again(int w, int cls, int dims, int32_t cell, const SEGMENT* seg);
// u_memo_again for the formals of one call into seg, bound while nothing
// traces: seg's entries and its bind_gen looked up once (after the
// formals were declared rebound), then u_memo_again_in for each formal.
struct U_MEMO_BASE {
    void* base;
    uint64_t stamp;  // what the entries are kept with (bind_stamp_keep_of)
};
U_MEMO_BASE u_memo_base(const SEGMENT* seg);
void u_memo_again_in(const U_MEMO_BASE& b, int w, int cls, int dims, int32_t cell);
// Forgets what the operand memo keeps for symbol w of the segment of b
// (whose entry lost its variable).
void u_memo_forget_in(const U_MEMO_BASE& b, int w);
// The same for a local w that a new activation has just reset (no
// variable): its entry is kept marked as waiting for its first use, so
// that a first assignment finds the symbol entry without a lookup.
void u_memo_first_in(const U_MEMO_BASE& b, int w);
// The operand memo takes the entries of seg (the running segment, or none)
// from now on.
void u_memo_segment(const SEGMENT* seg);
// The value cell of symbol w of the running segment when it is a number of
// its own with storage, untraced (its class in *cls), as the operand
// handlers find it; otherwise -1.
int32_t u_plain_cell(int w, int* cls);
// The cell of the maximum length of string symbol w of the running segment
// when it is a whole string of its own with storage, untraced (its current
// length and characters follow); otherwise 0.
int32_t u_plain_string(int w);
// The same when the operand memo holds it under the bindings in force,
// without a call; 0 for every other.
int32_t u_plain_string_kept(int w);
// The header cell of string array w of the running segment when it has
// count dimensions and storage of its own, untraced (the cell after it
// holds the total, then the maximum length, the bounds and the elements);
// otherwise 0.
int32_t u_string_array(int w, int count);
// The offset in cells from the first element of the element whose count
// subscripts follow at the token pointer, in an array with the bounds at
// pairs and elements of esize cells, as u_subscripts gives it: subscripts
// that the memo or a temporary gives at once and that lie in the bounds
// are taken here; any other goes the way of u_subscripts, which raises
// the errors.
int u_element_offset(int pairs, int count, int esize);

// Operand handlers.
void u_aelem_ref(RES* r);
void u_aelem_val(RES* r);
void u_aelem_num(RES* r);
void u_var_ref(RES* r);
void u_var_val(RES* r);
void u_num_val(RES* r);
// The numeric assignment operator: target, value.
void u_nassign(RES* r);
// The assignment that is the next operation (the word at line is its
// token), given r, the REAL result of the operation just run, as its
// value: run at once when it is a plain store (see nutil.cpp) and true;
// false with nothing changed, and the evaluator runs it in its turn.
bool u_nassign_after(RES* r);
// The same, with real: r's value rounded for a REAL target, which then
// stores it as it is.
bool u_nassign_after_real(RES* r, const DEC* real);
// The REAL target of the assignment at p (its token, target word and
// value word) that u_nassign_after stores a REAL into at once, the value
// being the next temporary and nothing tracing a variable: a REAL
// variable the memo holds, or a reference to a REAL kept as a temporary
// (an element's); its symbol word or the reference's id into *id and its
// cell into *cell. False, with nothing read past the words, for every
// other target, which the assignment takes its own way.
bool u_real_target_at(const uint16_t* p, int* id, int32_t* cell);
// The REAL value real (rounded for the target already) stored into such a
// target as u_nassign_after stores it: the value counted as the next
// temporary, line past the assignment and r holding what it leaves.
void u_real_stored_at(RES* r, const uint16_t* p, int id, int32_t cell, const DEC* real);
// The same for r, a whole REAL that the operation gave as the integer z
// (r holds z's digits as dec_from_whole builds them): an INTEGER target
// takes z at once.
bool u_nassign_after_whole(RES* r, int64_t z);
// The same for the integer z of INTEGERs and whole constants whose digits
// r does not hold yet: an INTEGER variable the memo holds takes z at once
// when it fits (the operation's digits are never built, and its
// temporary, which nothing but the assignment names, is only counted); any other target has r given z's
// digits first and goes u_nassign_after_whole's way.
void u_nassign_after_int(RES* r, int64_t z);

// The longest text nformat writes, sign included. Plain STANDARD notation
// runs longest for a value just above 1E-15 (sign, point, 14 zeros, 14
// digits); a FIXED field is the sign and at most 29 characters; scientific
// forms take sign, 14 digits with their point, "E", exponent sign and at
// most three exponent digits.
constexpr int NFORMAT_PLAIN_MAX = 1 + 1 + 14 + M_REAL_PRECISION;
constexpr int NFORMAT_FIXED_MAX = 1 + 29;
constexpr int NFORMAT_SCI_MAX = 1 + M_REAL_PRECISION + 1 + 1 + 1 + 3;
constexpr int NFORMAT_MAX = NFORMAT_PLAIN_MAX > NFORMAT_FIXED_MAX
                                ? (NFORMAT_PLAIN_MAX > NFORMAT_SCI_MAX ? NFORMAT_PLAIN_MAX : NFORMAT_SCI_MAX)
                                : (NFORMAT_FIXED_MAX > NFORMAT_SCI_MAX ? NFORMAT_FIXED_MAX : NFORMAT_SCI_MAX);
// A buffer that holds any formatted number, one appended blank and the
// terminating NUL.
constexpr int NFORMAT_BUF = NFORMAT_MAX + 2;

// The value as text in the current number format (buf of at least
// NFORMAT_BUF bytes); returns the length of the text.
int nformat(char* buf, const DEC* d);
// The route of nformat for every number and format, the usual numbers'
// shortcuts not taken: the text it writes is the one nformat must write.
int nformat_general(char* buf, const DEC* d);
// A classic BCD REAL (four 16-bit words) as a DEC; 0, or 32 for digits that
// are not decimal.
int bcd_to_real(const uint16_t* w, DEC* d);

// Statements.
int xstandard(int code);
int xfixed(int code);
int xfloat(int code);
int xdefault_on(int code);
int xdefault_off(int code);
