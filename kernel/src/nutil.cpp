// Numeric operands, coercion and rounding, numeric assignment, number
// formats and the statements that choose them.
#include "nutil.h"
#include "errcodes.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kwcodes.h"
#include "kvassert.h"
#include "decmath.h"
#include "decpair.h"
#include "progseg.h"
#include "segment.h"
#include "xpxa_loop.h"

int num_format = NF_STANDARD;
int default_on = 0;

static inline void load_dec(int32_t cell, DEC* d) { std::memcpy(d, memory + cell, sizeof *d); }
static inline void store_dec(int32_t cell, const DEC* d) { std::memcpy(memory + cell, d, sizeof *d); }

static inline bool is_int_type(int t) { return t == VT_INTEGER || t == VT_DINTEGER; }
static inline bool is_dec_type(int t) { return t == VT_REAL || t == VT_SHORT; }

int num_error(int n)
{
    if (n && !default_on)
        raise_error(n);
    return n;
}

// A whole number of at most four base-100 digits before the point (the
// rule is u_whole_int's, in nutil.h).
static inline __attribute__((always_inline)) bool whole_int(const DEC* d, int32_t* v)
{
    return u_whole_int(d, v);
}

// The whole REALs last seen in a few value cells, with their integers:
// NEXT of a loop counted in whole steps puts each new value here, and a
// subscript or an INTEGER operand read from such a cell takes its integer
// at one compare instead of decoding the digits again. An entry is taken
// only when the cell's bytes are the ones kept, so whatever was stored
// there since (or in another cell of the same slot) just misses. The zero
// bytes every entry starts with are the DEC whose integer is 0.
// (The entry and its keeping are in nutil.h, for the NEXT of a loop.)
WHOLE_SEEN u_whole_seen[WHOLE_SEEN_SLOTS];

static inline WHOLE_SEEN* whole_seen_of(int32_t cell) { return u_whole_seen_of(cell); }
static inline void whole_seen_keep(int32_t cell, const DEC* d, int32_t v) { u_whole_seen_keep(cell, d, v); }

// The REAL in cell as a small whole number, as whole_int gives it.
static inline __attribute__((always_inline)) bool whole_cell(int32_t cell, int32_t* v)
{
    const WHOLE_SEEN* s = whole_seen_of(cell);
    if (std::memcmp(memory + cell, &s->d, sizeof(DEC)) == 0) [[likely]] {
        *v = s->i;
        return true;
    }
    DEC d;
    load_dec(cell, &d);
    if (!whole_int(&d, v))
        return false;
    whole_seen_keep(cell, &d, *v);
    return true;
}

// The rounding of a REAL that is no small whole number.
static __attribute__((noinline)) int32_t real2int_round(const DEC* d)
{
    DEC t;
    m_round(d, 0, &t);
    int32_t i = 0;
    num_error(m_to_int(&t, &i));
    return i;
}

int32_t real2int(const DEC* d)
{
    int32_t v;
    if (whole_int(d, &v))
        return v;
    return real2int_round(d);
}

static inline bool keeps_digits(const DEC* d, int n)
{
    return num_keeps_digits(d, n);
}

// Whether a REAL target stores d as it stands, told from its exponent,
// sign and count read as one word: a sign of either value, one to seven
// digits and an exponent in the range, which keeps_digits finds kept for
// a REAL; false for every other (a null and a zero among them, which the
// rounding store takes as keeps_digits tells).
static inline __attribute__((always_inline)) bool real_kept_as_is(const DEC* d)
{
    static_assert(offsetof(DEC, dec_exp) == 0 && offsetof(DEC, dec_sign) == 2 && offsetof(DEC, dec_ndgts) == 3);
    static_assert(DEC_NEG == 0 && DEC_POS == 1 && M_REAL_PRECISION / 2 == 7 && (M_REAL_PRECISION + 1) / 2 == 7);
    uint32_t head;
    std::memcpy(&head, d, 4);
    const uint32_t sn = head >> 16;  // sign | count << 8
    return (sn & ~0x701u) == 0 && sn >= 0x100 && (int16_t)head <= DEC_MAX_EXP;
}

void round_real(const DEC* src, DEC* dst)
{
    *dst = *src;
    if (m_round_digits(dst, M_REAL_PRECISION))
        num_error(ERR_REAL_OVERFLOW);
}

void round_short(const DEC* src, DEC* dst)
{
    *dst = *src;
    if (m_round_digits(dst, 6))
        num_error(ERR_SHORT_OVERFLOW);
}

// The number of type t in cell as r, its type kept.
static inline void load_typed(int t, int32_t cell, RES* r)
{
    r->type = t;
    if (is_int_type(t))
        r->v.i = (int32_t)memory[cell];
    else
        load_dec(cell, &r->v.d);
}

// Reads a numeric reference into its value (the type keeps its own kind).
static void deref(RES* r)
{
    if (!(r->type & POINTER))
        return;
    load_typed(RES_BASETYPE(r->type), r->v.cell, r);
}

int is_not_zero(RES* r)
{
    deref(r);
    if (is_int_type(r->type))
        return r->v.i != 0;
    KV_ASSERT(is_dec_type(r->type));
    return m_sign(&r->v.d) != 0;
}

void adjust(int type, RES* r)
{
    if (r->type & RES_OBJECT)
        raise_error(ERR_INCOMPATIBLE_TYPES);
    deref(r);
    int t = r->type;
    KV_ASSERT(is_int_type(t) || is_dec_type(t));
    if (is_int_type(type) && is_dec_type(t)) {
        DEC d = r->v.d;
        r->v.i = real2int(&d);
    } else if (is_dec_type(type) && is_int_type(t)) {
        int32_t i = r->v.i;
        m_from_int(i, &r->v.d);
    }
    r->type = type;
}

int32_t mkint(RES* r)
{
    adjust(VT_INTEGER, r);
    return r->v.i;
}

void mkreal(RES* r)
{
    adjust(VT_REAL, r);
}

// The TRACE VARIABLES hook, set by the trace module.
void (*trace_vars_hook)(const RES* ref) = nullptr;

// Stores d into a cell of type t, rounded or converted as the type asks.
static __attribute__((noinline)) void store_rval(int t, int32_t cell, const DEC* d)
{
    DEC r;
    switch (t) {
    case VT_INTEGER:
    case VT_DINTEGER:
        memory[cell] = (MEMTYPE)real2int(d);
        break;
    case VT_REAL:
        if (keeps_digits(d, M_REAL_PRECISION)) {
            store_dec(cell, d);
            break;
        }
        round_real(d, &r);
        store_dec(cell, &r);
        break;
    case VT_SHORT:
        if (keeps_digits(d, 6)) {
            store_dec(cell, d);
            break;
        }
        round_short(d, &r);
        store_dec(cell, &r);
        break;
    default:
        KV_ASSERT(!"ass_rval: not a numeric reference");
    }
}

// Out of line: the element loops that inline their arithmetic call it.
__attribute__((noinline)) void u_store_dec(int t, int32_t cell, const DEC* d)
{
    store_rval(t, cell, d);
}

void ass_rval(RES* ref, const DEC* d)
{
    KV_ASSERT(ref->type & POINTER);
    int t = RES_BASETYPE(ref->type);
    int32_t cell = ref->v.cell;
    // A REAL that needs no rounding, the common case, is stored in line.
    if (t == VT_REAL && real_kept_as_is(d))
        store_dec(cell, d);
    else
        store_rval(t, cell, d);
    if (trace_vars_hook)
        trace_vars_hook(ref);
}

void u_step_real(int type, int32_t cell, int id, const DEC* step, DEC* now)
{
    DEC v;
    load_dec(cell, &v);
    int e = m_add(&v, step, now);
    if (e)
        num_error(e);
    if (type == VT_REAL && !trace_vars_hook && real_kept_as_is(now)) {
        store_dec(cell, now);
        return;
    }
    RES ref;
    ref.type = type | POINTER;
    ref.id = id;
    ref.v.cell = cell;
    ass_rval(&ref, now);
    load_dec(cell, now);
}

__attribute__((noinline)) int u_step_whole_other(int type, unsigned char* c, int32_t cell, int32_t step, int32_t limit,
                                                 WHOLE_STEP* w)
{
    const int64_t x = w->now;
    const int64_t n = x + step;
    const int64_t top = type == VT_REAL ? INT32_MAX : 999999, bottom = type == VT_REAL ? INT32_MIN : -999999;
    if (n > top || n < bottom)
        return -1;
    const bool on = whole_step_goes_on(step, n, limit);
    unsigned at;
    if (dec_units_raise(&w->last, x, n, &at)) {
        // The steps after this one that keep the digit from 1 to 99, the
        // count in range and the loop going on move that digit alone.
        const int32_t d = w->last.dec_dgts[at] + step;
        const int64_t up = step > 0 ? step : -(int64_t)step;
        int64_t room = step > 0 ? (99 - d) / up : (d - 1) / up;
        const int64_t in_range = (step > 0 ? top - n : n - bottom) / up;
        const int64_t passes = on ? (step > 0 ? limit - n : n - limit) / up : 0;
        room = room < in_range ? room : in_range;
        w->room = (int32_t)(room < passes ? room : passes);
        const unsigned byte = (unsigned)offsetof(DEC, dec_dgts) + at;
        w->bump0 = byte < 8 ? (uint64_t)(int64_t)step << (8 * byte) : 0;
        w->bump1 = byte < 8 ? 0 : (uint32_t)step << (8 * (byte - 8));
        w->last.dec_dgts[at] = (uint8_t)d;
        w->seen = whole_seen_of(cell);
    } else {
        dec_from_whole(n, &w->last);
        w->room = 0;
    }
    std::memcpy(c, &w->last, sizeof w->last);
    w->now = (int32_t)n;
    whole_seen_keep(cell, &w->last, (int32_t)n);
    return on;
}

bool u_step_whole(int type, int32_t cell, int32_t step, DEC* last, int32_t* now)
{
    if (trace_vars_hook)
        return false;
    DEC v;
    load_dec(cell, &v);
    int64_t x;
    if (std::memcmp(&v, last, sizeof v) == 0)
        x = *now;   // what the previous step stored, untouched since
    else if (!dec_whole(&v, &x))
        return false;
    // Both below 10^10: the sum is exact, and a REAL keeps it unrounded;
    // a SHORT only below 10^6. The loop counts in 32 bits.
    int64_t n = x + step;
    if (n != (int32_t)n || (type != VT_REAL && (n >= 1000000 || n <= -1000000)))
        return false;
    dec_whole_after(&v, x, n, &v);
    store_dec(cell, &v);
    *last = v;
    *now = (int32_t)n;
    whole_seen_keep(cell, &v, (int32_t)n);
    return true;
}

void ass_ival(RES* ref, int32_t i)
{
    KV_ASSERT(ref->type & POINTER);
    int t = RES_BASETYPE(ref->type);
    if (is_int_type(t)) {
        memory[ref->v.cell] = (MEMTYPE)i;
        if (trace_vars_hook)
            trace_vars_hook(ref);
        return;
    }
    DEC d;
    m_from_int(i, &d);
    ass_rval(ref, &d);
}

void do_nass(RES* ref, RES* val)
{
    if (val->type & RES_OBJECT)
        raise_error(ERR_INCOMPATIBLE_TYPES);
    deref(val);
    if (is_int_type(val->type))
        ass_ival(ref, val->v.i);
    else
        ass_rval(ref, &val->v.d);
}

// The value of a numeric cell of type type as an operand takes it: INTEGER
// for the integer types, REAL for the decimal ones (the caller knows the
// type is numeric).
static inline __attribute__((always_inline)) void load_number(int type, int32_t cell, RES* r)
{
    if (is_int_type(type)) {
        r->type = VT_INTEGER;
        r->v.i = (int32_t)memory[cell];
    } else {
        r->type = VT_REAL;
        load_dec(cell, &r->v.d);
    }
}

static inline void load_value(int type, int32_t cell, RES* r)
{
    if (!is_int_type(type))
        KV_ASSERT(is_dec_type(type));
    load_number(type, cell, r);
}

void u_load(int type, int32_t cell, RES* r)
{
    load_value(type, cell, r);
}

// Numeric classes (VT_DINTEGER .. VT_INTEGER without VT_STRING) as a bit set.
constexpr unsigned NUM_CLASSES = 1u << VT_DINTEGER | 1u << VT_REAL | 1u << VT_SHORT | 1u << VT_INTEGER;
static_assert(VT_DINTEGER < VT_STRING && VT_STRING < VT_INTEGER && VT_INTEGER < 16);
static inline bool is_num_class(int c) { return (NUM_CLASSES >> c) & 1; }

// What a symbol of the running segment was last found to be: a constant, a
// number of its own (dims 0, the value cell) or a numeric array with
// storage of its own (dims > 0, the header cell). Direct-mapped on the id;
// an entry holds while sym_bind_gen and the current segment's bind_gen are
// unchanged: every change of a symbol's variable, of the slots, of the
// tables, of the code and of the trace level advances one of them, and no
// two segments ever have the same bind_gen. The entry keeps the two as
// their bind_stamp, told by one compare. A constant's entry (its cell
// holds the handle of its segment) is taken up again while sym_bind_gen is
// unchanged and its segment runs: binding symbols again (a SUB's on every
// call) leaves the constants as they are.
namespace {
struct alignas(64) OPERAND_MEMO {
    uint64_t gen;    // sym_bind_gen when kept
    uint64_t stamp;  // bind_stamp_keep when kept (for the segment's bind_gen)
    uint32_t key;  // id | dims << 16; 0: empty
    int32_t cell;
    int32_t i;       // a constant: its value as an INTEGER with SEG_CONST_INT
    uint16_t flags;  // a constant: SEG_CONST_INT or 0
    uint8_t cls;
    uint8_t view;    // what the operators see of a scalar (MEMO_VIEW_*)
    DEC d;           // a constant's value
    const void* at;  // what view reads: the value cell in memory, or d
};
// An entry takes a cache line of its own, and is found by a single shift.
static_assert(sizeof(OPERAND_MEMO) == 64);
// The operand an entry of no dimensions gives the arithmetic operators,
// told from its class when it is kept, as the kind of its NUM_VIEW: an
// INTEGER or DINTEGER (NV_INT, its cell read), a REAL or SHORT and a
// constant of a fraction (NV_REAL, the digits where they lie), a whole
// constant (NV_WHOLE, made so once its value is kept), or nothing they
// take (every entry with dimensions as well).
enum { MEMO_VIEW_INT = NV_INT, MEMO_VIEW_WHOLE = NV_WHOLE, MEMO_VIEW_DEC = NV_REAL, MEMO_VIEW_NONE };
struct MemoViews {
    uint8_t v[256];
    constexpr MemoViews() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = c == VT_INTEGER || c == VT_DINTEGER           ? MEMO_VIEW_INT
                   : c == VT_REAL || c == VT_SHORT || c == SYM_CONST ? MEMO_VIEW_DEC
                                                                 : MEMO_VIEW_NONE;
    }
};
constexpr MemoViews memo_views;
}  // namespace
// Every segment numbers its symbols from the start of its own table, so
// the ids of a SUB and those of its caller are mostly the same few values.
// Each segment therefore finds its entries from a base of its own within
// a table of twice the size: a SUB's symbols take other entries than the
// ones they share their ids with in the caller, and the caller finds its
// own still kept on return. Which entry a symbol takes decides nothing
// but that: every entry holds its key and generations.
constexpr unsigned OPERAND_MEMOS = 256;
static OPERAND_MEMO operand_memo[2 * OPERAND_MEMOS];
static OPERAND_MEMO* memo_base = operand_memo;

// The base of a segment's entries: one of OPERAND_MEMOS positions, spread
// by its handle (segments made one after the other lie far apart).
static inline OPERAND_MEMO* memo_base_of(const SEGMENT* seg)
{
    if (!seg)
        return operand_memo;
    return operand_memo + ((seg->handle * 0x9e3779b1u) >> 24);
}

void u_memo_segment(const SEGMENT* seg) { memo_base = memo_base_of(seg); }

static inline OPERAND_MEMO* memo_in(OPERAND_MEMO* base, int w) { return &base[(unsigned)w & (OPERAND_MEMOS - 1)]; }
static inline OPERAND_MEMO* memo_of(int w) { return memo_in(memo_base, w); }
static inline uint32_t memo_key(int w, int dims) { return (uint16_t)w | (uint32_t)dims << 16; }
// A constant's entry kept under an earlier binding of the running segment
// (its cell is the segment's handle): true, and taken up for the binding
// in force, so that the next use finds it at the first compare. Every
// other entry of an earlier binding is false.
static inline bool memo_const_again(const OPERAND_MEMO* m)
{
    if (m->cls != SYM_CONST || m->cell != (int32_t)cur_segment->handle)
        return false;
    const_cast<OPERAND_MEMO*>(m)->stamp = bind_stamp_keep;
    return true;
}
// An entry kept under other bindings, whose key is w's.
static inline bool memo_holds_other(const OPERAND_MEMO* m)
{
    return m->gen == sym_bind_gen && memo_const_again(m);
}
static inline bool memo_holds(const OPERAND_MEMO* m, int w, int dims)
{
    if (m->key != memo_key(w, dims))
        return false;
    if (m->stamp == bind_stamp) [[likely]]
        return true;
    return memo_holds_other(m);
}
// stamp: bind_stamp_keep, or bind_stamp_keep_of a segment's bind_gen for
// an entry of that segment.
static inline void memo_keep(OPERAND_MEMO* m, int w, int cls, int dims, int32_t cell, uint64_t stamp = bind_stamp_keep)
{
    m->key = memo_key(w, dims);
    m->gen = sym_bind_gen;
    m->stamp = stamp;
    m->cell = cell;
    m->cls = (uint8_t)cls;
    m->view = dims ? (uint8_t)MEMO_VIEW_NONE : memo_views.v[(uint8_t)cls];
    // The pool stays where it is while an entry holds (a new one changes
    // sym_bind_gen).
    m->at = cls == SYM_CONST ? (const void*)&m->d : (const void*)(memory + cell);
}

// The value cell of the scalar number in a slot: a number of its own, or
// one a parameter reaches by reference (the cell after the header names
// the caller's value cell). -1 for an array, a string or any other.
static inline int32_t scalar_cell(unsigned slot)
{
    heap_check_slot_fast(slot);
    int32_t hofs = var_slots[slot];
    MEMTYPE h = memory[hofs];
    if ((h & 0xe00) || !is_num_class(var_type(h)))
        return -1;
    if (!(h & VAR_INDIRECT))
        return hofs + 1;
    int32_t at = (int32_t)memory[hofs + 1];
    KV_ASSERT(at > 0 && at < heapwords);
    return at;
}

// The symbol operands of numbers by their entry: as plain_number, and the
// answer kept in the memo.
static __attribute__((noinline)) int plain_number_found(int w, const OPERAND_MEMO** ep, int32_t* cell)
{
    const SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)w);
    unsigned info = e->info;
    int c = sym_ptype((uint16_t)info);
    if (trace_level >= 4)
        return -1;  // sym_access traces every access
    if (c == SYM_CONST) {
        const SEG_CONST* k = seg_const_entry(e->data);
        OPERAND_MEMO* m = memo_of(w);
        memo_keep(m, w, c, 0, (int32_t)cur_segment->handle);
        m->d = k->d;
        m->i = k->i;
        m->flags = (k->flags & SEG_CONST_INT) ? SEG_CONST_INT : 0;
        int64_t x;
        if ((k->flags & SEG_CONST_INT) && dec_whole(&k->d, &x) && x == k->i)
            m->view = MEMO_VIEW_WHOLE;
        *ep = m;
        return c;
    }
    unsigned slot = e->value;
    if (!is_num_class(c) || slot == 0 || (info & 0xe00))
        return -1;
    int32_t at = scalar_cell(slot);
    if (at < 0)
        return -1;
    *cell = at;
    memo_keep(memo_of(w), w, c, 0, at);
    return c;
}

// The memo key's dimension field of a whole string variable (numbers use
// 0 to 6).
constexpr int MEMO_STRING = 0x80;
// The same of a scalar local of the running segment whose activation has
// just reset it, before its first use (u_memo_first_in): kept with the
// stamp of that activation's bind_gen and the entry's info word as i, it
// holds no variable. Nothing looks an operand up with this field, so only
// a first assignment's own test (nassign_first) finds it.
constexpr int MEMO_FIRST = 0x81;

// The cell of the maximum length of the whole string of its own in a
// permanent slot (its current length and characters follow); 0 for a
// temporary slot and for every other variable (one reached indirectly, an
// array).
static inline int32_t string_cell(int slot)
{
    if (slot >= heap.v_used)
        return 0;  // a temporary slot: checked on the general path
    int32_t hofs = var_slots[slot];
    KV_ASSERT((uint32_t)hofs - 1 < (uint32_t)heapwords - 3);  // 0 < hofs, hofs + 2 < heapwords
    if (memory[hofs] != var_header(VT_STRING, 0))
        return 0;
    return hofs + 1;
}

int32_t u_memo_bound(int w, int cls, int dims, unsigned slot, const SEGMENT* seg)
{
    if (trace_level >= 4 || slot == 0)
        return 0;
    // The parameters of one call go to one segment, mostly the one that
    // was called last.
    static uint32_t bound_handle = 0;
    static OPERAND_MEMO* bound_base = operand_memo;
    if (seg->handle != bound_handle) [[unlikely]] {
        bound_handle = seg->handle;
        bound_base = memo_base_of(seg);
    }
    OPERAND_MEMO* base = bound_base;
    uint64_t stamp = bind_stamp_keep_of(seg->bind_gen);
    if (cls == VT_STRING) {
        // A whole string of the caller's, as plain_string_found keeps it.
        int32_t at = dims == 0 ? string_cell((int)slot) : 0;
        if (at)
            memo_keep(memo_in(base, w), w, VT_STRING, MEMO_STRING, at, stamp);
        return at;
    }
    if (!is_num_class(cls))
        return 0;
    if (dims) {
        // An array with its bounds and data behind the header, as
        // num_element_found keeps it.
        heap_check_slot_fast(slot);
        int32_t hofs = var_slots[slot];
        MEMTYPE h = memory[hofs];
        if (!(h & VAR_INDIRECT) && var_dims(h) == dims && var_type(h) == cls) {
            memo_keep(memo_in(base, w), w, cls, dims, hofs, stamp);
            return hofs;
        }
        return 0;
    }
    int32_t at = scalar_cell(slot);
    if (at < 0)
        return 0;
    memo_keep(memo_in(base, w), w, cls, 0, at, stamp);
    return at;
}

void u_memo_again(int w, int cls, int dims, int32_t cell, const SEGMENT* seg)
{
    if (trace_level >= 4)
        return;
    memo_keep(memo_in(memo_base_of(seg), w), w, cls, cls == VT_STRING ? MEMO_STRING : dims, cell,
              bind_stamp_keep_of(seg->bind_gen));
}

// The call entries in prerun.cpp take this in line (at link time).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) U_MEMO_BASE u_memo_base(const SEGMENT* seg)
{
    KV_ASSERT(trace_level < 4);
    return {memo_base_of(seg), bind_stamp_keep_of(seg->bind_gen)};
}
#pragma GCC diagnostic pop

void u_memo_again_in(const U_MEMO_BASE& b, int w, int cls, int dims, int32_t cell)
{
    memo_keep(memo_in((OPERAND_MEMO*)b.base, w), w, cls, cls == VT_STRING ? MEMO_STRING : dims, cell, b.stamp);
}

void u_memo_forget_in(const U_MEMO_BASE& b, int w)
{
    OPERAND_MEMO* m = memo_in((OPERAND_MEMO*)b.base, w);
    if ((uint16_t)m->key == (uint16_t)w)
        m->key = 0;
}

// The call entries in prerun.cpp take this in line (at link time).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) void u_memo_first_in(const U_MEMO_BASE& b, int w)
{
    OPERAND_MEMO* m = memo_in((OPERAND_MEMO*)b.base, w);
    m->key = memo_key(w, MEMO_FIRST);
    m->stamp = b.stamp;
}
#pragma GCC diagnostic pop

// The symbol operands of numbers, in line: a constant's value (d, and i
// with SEG_CONST_INT in flags, in *ep), or the value cell of a scalar
// numeric variable with storage, its own or a caller's reached by
// reference (no array, no string). Returns the class (SYM_CONST or the
// variable's), or -1 for every other symbol, which takes the whole way
// through sym_access. A memo hit costs a few compares; a miss looks the
// entry up and keeps the answer.
static inline __attribute__((always_inline)) int plain_number(int w, const OPERAND_MEMO** ep, int32_t* cell)
{
    const OPERAND_MEMO* m = memo_of(w);
    if (memo_holds(m, w, 0)) [[likely]] {
        *ep = m;
        *cell = m->cell;
        return m->cls;
    }
    return plain_number_found(w, ep, cell);
}

// A temporary of another kind than INTEGER or REAL as a number.
static __attribute__((noinline)) void tmp_number_other(const RES* t, RES* r)
{
    *r = *t;
    if (r->type & RES_OBJECT)
        raise_error(ERR_INCOMPATIBLE_TYPES);
    deref(r);
    if (r->type == VT_DINTEGER)
        r->type = VT_INTEGER;
    else if (r->type == VT_SHORT)
        r->type = VT_REAL;
    KV_ASSERT(r->type == VT_INTEGER || r->type == VT_REAL);
}

// A temporary as a number: its value, INTEGER versus REAL kept.
static inline void tmp_number(int w, RES* r)
{
    const RES* t = xpxa_tmp_ptr(w);
    switch (t->type) {
    case VT_INTEGER:
    case VT_DINTEGER:
        r->type = VT_INTEGER;
        r->id = t->id;
        r->v.i = t->v.i;
        return;
    case VT_REAL:
    case VT_SHORT:
        r->type = VT_REAL;
        r->id = t->id;
        r->v.d = t->v.d;
        return;
    }
    tmp_number_other(t, r);
}

// A number's first use (a SUB's local on its first use in every call),
// entry e without storage: its variable as sym_access makes it, a
// REAL with its value cell behind the header, kept at once. False for
// every other entry.
static inline bool first_number_ref(int w, SYMTAB_ENTRY* e, RES* r)
{
    if (e->value != 0 || !is_num_class(sym_ptype(e->info)) || (e->info & 0xe00))
        return false;
    int slot = alloc_sym_var(e, 0);
    int cls = sym_ptype(e->info);
    heap_check_slot_fast(slot);
    int32_t cell = var_slots[slot] + 1;
    r->type = cls | POINTER;
    r->id = w;
    r->v.cell = cell;
    memo_keep(memo_of(w), w, cls, 0, cell);
    return true;
}

// A symbol operand as a number by the whole way of sym_access; a number's
// first use is given its storage as sym_access gives it, and kept.
static __attribute__((noinline)) void sym_number(int w, RES* r)
{
    if (trace_level < 4) {
        RES ref;
        if (first_number_ref(w, sym_entry_fast(cur_segment, (uint16_t)w), &ref)) {
            load_value(RES_BASETYPE(ref.type), ref.v.cell, r);
            r->id = w;
            return;
        }
    }
    SYM_ACCESS sa;
    int cls = sym_access(w, 0, &sa);
    if (cls == SYM_CONST) {
        r->v.d = seg_const_entry(sa.entry->data)->d;
        r->type = VT_REAL;
    } else {
        KV_ASSERT(cls != VT_STRING && cls != SYM_LREF && sa.dim == 0);
        load_value(cls, sa.val, r);
    }
    r->id = w;
}

// The next operand word as a number: a variable, a constant of the symbol
// table or a temporary. Keeps INTEGER versus REAL.
// A symbol operand the memo does not hold yet: looked up (and kept).
static __attribute__((noinline)) void number_found(int w, RES* r)
{
    const OPERAND_MEMO* e;
    int32_t cell;
    int c = plain_number_found(w, &e, &cell);
    if (c == SYM_CONST) {
        r->v.d = e->d;
        r->type = VT_REAL;
        r->id = w;
        return;
    }
    if (c > 0) {
        load_value(c, cell, r);
        r->id = w;
        return;
    }
    sym_number(w, r);
}

static inline void get_number(RES* r)
{
    int w = *line++;
    if (w & 0x8000) {
        const OPERAND_MEMO* m = memo_of(w);
        if (!memo_holds(m, w, 0)) [[unlikely]]
            return number_found(w, r);
        // An INTEGER's cell, or the digits of a REAL or a constant, where
        // the entry points.
        if (m->view == MEMO_VIEW_INT) {
            r->type = VT_INTEGER;
            r->v.i = *(const int32_t*)m->at;
        } else {
            KV_ASSERT(m->view <= MEMO_VIEW_DEC);
            r->type = VT_REAL;
            std::memcpy(&r->v.d, m->at, sizeof r->v.d);
        }
        r->id = w;
        return;
    }
    tmp_number(w, r);
}

// A REAL operand value r as an INTEGER, rounded as real2int rounds.
static inline int32_t real_to_int_res(RES* r, const DEC* d)
{
    int32_t v;
    if (!whole_int(d, &v))
        v = real2int_round(d);
    r->type = VT_INTEGER;
    r->v.i = v;
    return v;
}

int32_t u_getint(RES* r)
{
    int w = *line++;
    if (w & 0x8000) {
        const OPERAND_MEMO* e;
        int32_t cell;
        int c = plain_number(w, &e, &cell);
        r->id = w;
        if (c == SYM_CONST) {
            const OPERAND_MEMO* k = e;
            if (k->flags & SEG_CONST_INT) {
                r->type = VT_INTEGER;
                r->v.i = k->i;
                return k->i;
            }
            return real_to_int_res(r, &k->d);
        }
        if (c > 0) {
            // The variable's cell, read once: an INTEGER as it is, a REAL
            // rounded from its digits.
            if (is_int_type(c)) {
                r->type = VT_INTEGER;
                r->v.i = (int32_t)memory[cell];
                return r->v.i;
            }
            int32_t v;
            if (whole_cell(cell, &v)) {
                r->type = VT_INTEGER;
                r->v.i = v;
                return v;
            }
            DEC d;
            load_dec(cell, &d);
            return real_to_int_res(r, &d);
        }
        sym_number(w, r);
    } else {
        tmp_number(w, r);
    }
    if (r->type == VT_INTEGER)
        return r->v.i;
    // sym_number and tmp_number give INTEGER or REAL only.
    DEC d = r->v.d;
    return real_to_int_res(r, &d);
}

// A subscript of another kind, by u_getint.
static __attribute__((noinline)) int32_t subscript_other()
{
    RES t;
    return u_getint(&t);
}

// The next operand word as a subscript: u_getint without a RES for the
// common operands (a whole constant, a plain variable, a temporary INTEGER
// or whole REAL), rounded by the same rules.
static inline __attribute__((always_inline)) int32_t subscript_value()
{
    int w = *line;
    int32_t v;
    if (w & 0x8000) {
        const OPERAND_MEMO* e;
        int32_t cell;
        int c = plain_number(w, &e, &cell);
        if (c > 0) {
            if (is_int_type(c)) {
                line++;
                return (int32_t)memory[cell];
            }
            if (whole_cell(cell, &v)) {
                line++;
                return v;
            }
        } else if (c == SYM_CONST) {
            const OPERAND_MEMO* k = e;
            if (k->flags & SEG_CONST_INT) {
                line++;
                return k->i;
            }
        }
    } else if (IS_TMP_WORD(w) && u_tmp_int(xpxa_tmp_ptr(w), &v)) {
        line++;
        return v;
    }
    return subscript_other();
}

int32_t u_intarg(void)
{
    return subscript_value();
}

int u_subscripts(int pairs, int count, int esize)
{
    int idx = 0;
    for (int i = 0; i < count; i++) {
        int v = subscript_value();
        int64_t lo = (int32_t)memory[pairs + 2 * i];
        int64_t n = (int32_t)memory[pairs + 2 * i + 1];
        int64_t k = (int64_t)v - lo;
        if (k < 0 || k >= n)
            raise_error(ERR_SUBSCRIPT);
        idx = (int)(idx * n + k);
    }
    return idx * esize;
}

// An INTEGER from get_number as a REAL (kept out of line: the callers
// mostly get a REAL).
static __attribute__((noinline)) void int_to_real(RES* r)
{
    int32_t i = r->v.i;
    m_from_int(i, &r->v.d);
    r->type = VT_REAL;
}

void u_getreal(RES* r)
{
    get_number(r);
    if (r->type != VT_REAL)
        int_to_real(r);
}

void u_getnum(RES* r)
{
    get_number(r);
}

// One operand as a view when the memo or a temporary gives it at once:
// true for the word w; false with nothing read for every other.
static inline __attribute__((always_inline)) bool num_view_word(int w, NUM_VIEW* v)
{
    if (w & 0x8000) {
        const OPERAND_MEMO* m = memo_of(w);
        if (!memo_holds(m, w, 0)) [[unlikely]]
            return false;
        // The entry's view, told when it was kept, reads where the entry
        // points: an INTEGER's cell, the digits of a REAL or a constant.
        const unsigned k = m->view;
        if (k == MEMO_VIEW_INT) {
            v->i = *(const int32_t*)m->at;
            v->kind = NV_INT;
        } else if (k == MEMO_VIEW_DEC) {
            v->d = (const DEC*)m->at;
            v->kind = NV_REAL;
        } else {
            KV_ASSERT(k == MEMO_VIEW_WHOLE);
            v->d = (const DEC*)m->at;
            v->i = m->i;
            v->kind = NV_WHOLE;
        }
        return true;
    }
    // A temporary: REAL or SHORT (the usual result of an operation) with
    // one compare, INTEGER or DINTEGER with a second; any other type,
    // flags included, is neither.
    const RES* t = xpxa_tmp_ptr(w);
    static_assert(VT_SHORT == VT_REAL + 1 && (VT_DINTEGER | 4) == VT_INTEGER && VT_INTEGER == 7);
    const uint32_t ty = (uint32_t)t->type;
    if (ty - (uint32_t)VT_REAL <= 1u) [[likely]] {
        v->d = &t->v.d;
        v->kind = NV_REAL;
        return true;
    }
    if ((ty | 4u) == (uint32_t)VT_INTEGER) {
        v->i = t->v.i;
        v->kind = NV_INT;
        return true;
    }
    return false;
}

// The same for the word at line, which it passes.
static inline __attribute__((always_inline)) bool num_view(NUM_VIEW* v)
{
    if (!num_view_word(*line, v))
        return false;
    line++;
    return true;
}

// The general way, for both operands when either one needs it: fetched
// into sa and sb as u_getnum fetches them. (The first one's view needs
// nothing but the memo and the code, so it is simply fetched again.)
static __attribute__((noinline)) void num_views_fetch(RES* sa, RES* sb)
{
    get_number(sa);
    get_number(sb);
}

static __attribute__((noinline)) void num_view_fetch(RES* s)
{
    get_number(s);
}

static inline void num_view_of(NUM_VIEW* v, RES* s)
{
    if (s->type == VT_INTEGER) {
        v->i = s->v.i;
        v->kind = NV_INT;
    } else {
        v->d = &s->v.d;
        v->kind = NV_REAL;
    }
}

// The operators in numeric.cpp take this in line (at link time).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) void u_getnum_views(NUM_VIEW* a, NUM_VIEW* b, RES* sa, RES* sb)
{
    uint16_t* at = line;
    if (!num_view(a) || !num_view(b)) [[unlikely]] {
        line = at;
        num_views_fetch(sa, sb);
        num_view_of(a, sa);
        num_view_of(b, sb);
    }
}

__attribute__((always_inline)) bool u_numviews_peek(const uint16_t* p, NUM_VIEW* a, NUM_VIEW* b)
{
    return num_view_word(p[0], a) && num_view_word(p[1], b);
}

__attribute__((always_inline)) bool u_numview_symbol(int w, NUM_VIEW* v)
{
    return (w & 0x8000) && num_view_word(w, v);
}

__attribute__((always_inline)) bool u_numviews_at(NUM_VIEW* a, NUM_VIEW* b)
{
    uint16_t* at = line;
    if (!num_view(a) || !num_view(b)) [[unlikely]] {
        line = at;
        return false;
    }
    return true;
}

void u_numviews_fetched(NUM_VIEW* a, NUM_VIEW* b, RES* sa, RES* sb)
{
    num_views_fetch(sa, sb);
    num_view_of(a, sa);
    num_view_of(b, sb);
}

__attribute__((always_inline)) void u_getnum_view(NUM_VIEW* a, RES* s)
{
    if (!num_view(a)) [[unlikely]] {
        num_view_fetch(s);
        num_view_of(a, s);
    }
}
#pragma GCC diagnostic pop

void u_set_int(RES* r, int32_t i)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = i;
}

// A symbol operand as a reference by the whole way of sym_access.
static __attribute__((noinline)) void sym_ref(int w, RES* r)
{
    if (trace_level < 4 && first_number_ref(w, sym_entry_fast(cur_segment, (uint16_t)w), r))
        return;
    SYM_ACCESS sa;
    int cls = sym_access(w, 0, &sa);
    KV_ASSERT(cls >= VT_DINTEGER && cls <= VT_INTEGER && cls != VT_STRING && sa.dim == 0);
    r->type = cls | POINTER;
    r->id = w;
    r->v.cell = sa.val;
    // A variable just given its storage (a SUB's local on its first
    // assignment) is kept, so that its next uses find the cell at once:
    // the value cell of a number of its own or of one reached by
    // reference, as plain_number_found keeps it.
    if (trace_level < 4)
        memo_keep(memo_of(w), w, cls, 0, sa.val);
}

// A string symbol of the running segment the memo does not hold yet: the
// cell of its maximum length when it is a whole string of its own with
// storage in a permanent slot, kept; 0 for every other (first use,
// parameters and COM bindings reached indirectly, temporary slots, arrays)
// and while every access is traced.
static __attribute__((noinline)) int32_t plain_string_found(int w)
{
    if (trace_level >= 4)
        return 0;
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
    if ((e->info >> 9) != (VT_STRING << 3) || e->value == 0)
        return 0;  // not a string scalar, or no storage yet
    int32_t at = string_cell(e->value);
    if (at)
        memo_keep(memo_of(w), w, VT_STRING, MEMO_STRING, at);
    return at;
}

// In line in its callers (LEN of a string variable), at link time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) int32_t u_plain_string(int w)
{
    const OPERAND_MEMO* m = memo_of(w);
    if (memo_holds(m, w, MEMO_STRING)) [[likely]]
        return m->cell;
    return plain_string_found(w);
}

__attribute__((always_inline)) int32_t u_plain_string_kept(int w)
{
    const OPERAND_MEMO* m = memo_of(w);
    if (m->key == memo_key(w, MEMO_STRING) && m->stamp == bind_stamp) [[likely]]
        return m->cell;
    return 0;
}
#pragma GCC diagnostic pop

// A string array of the running segment the memo does not hold yet: its
// header cell when it is an array of count dimensions with storage of its
// own (maximum length, bounds and elements behind the header) in a
// permanent slot, kept under MEMO_STRING | count; 0 for every other (no
// storage yet, another count, parameters and COM bindings reached
// indirectly, temporary slots) and while every access is traced.
static __attribute__((noinline)) int32_t string_array_found(int w, int count)
{
    if (trace_level >= 4 || count < 1 || count > 6)
        return 0;
    const SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)w);
    if ((e->info >> 9) != (unsigned)(VT_STRING << 3 | count))
        return 0;
    unsigned slot = e->value;
    if (slot == 0 || slot >= (unsigned)heap.v_used)
        return 0;
    int32_t hofs = var_slots[slot];
    KV_ASSERT((uint32_t)hofs - 1 < (uint32_t)heapwords - 3 - 2 * count);
    if (memory[hofs] != var_header(VT_STRING, count))
        return 0;
    memo_keep(memo_of(w), w, VT_STRING, MEMO_STRING | count, hofs);
    return hofs;
}

int32_t u_string_array(int w, int count)
{
    const OPERAND_MEMO* m = memo_of(w);
    if (memo_holds(m, w, MEMO_STRING | count)) [[likely]]
        return m->cell;
    return string_array_found(w, count);
}

int32_t u_plain_cell(int w, int* cls)
{
    const OPERAND_MEMO* e;
    int32_t cell;
    int c = plain_number(w, &e, &cell);
    if (c <= 0 || c == SYM_CONST)
        return -1;
    *cls = c;
    return cell;
}

void u_getref(RES* r)
{
    int w = *line++;
    if (w & 0x8000) {
        const OPERAND_MEMO* e;
        int32_t cell;
        int c = plain_number(w, &e, &cell);
        if (c > 0) {
            r->type = c | POINTER;
            r->id = w;
            r->v.cell = cell;
            return;
        }
        sym_ref(w, r);
        return;
    }
    xpxa_tmp(w, r);
    KV_ASSERT(r->type & POINTER);
}

// ---- operand handlers ------------------------------------------------------

// Element of a numeric array: its type and cell. An array symbol with
// storage of its own (bounds and data behind the header) is read here;
// every other operand takes u_array_operand.
static __attribute__((noinline)) int num_element_found(int w, int count, RES* r)
{
    if ((w & 0x8000) && trace_level < 4) {
        const SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)w);
        int c = sym_ptype(e->info);
        unsigned slot = e->value;
        if (is_num_class(c) && slot != 0 && sym_dims(e->info) == count && count > 0) {
            heap_check_slot_fast(slot);
            int32_t hofs = var_slots[slot];
            MEMTYPE h = memory[hofs];
            if (!(h & VAR_INDIRECT) && var_dims(h) == count && is_num_class(var_type(h))) {
                // header, total cells, bounds, data
                int32_t pairs = hofs + 2;
                int32_t data = pairs + 2 * count;
                KV_ASSERT(data < heapwords);
                memo_keep(memo_of(w), w, c, count, hofs);
                r->id = w;
                r->v.cell = data + u_subscripts(pairs, count, is_int_type(c) ? 1 : 3);
                return c;
            }
        }
    }
    RES_ARR a;
    int t = u_array_operand(w, count, &a);
    KV_ASSERT(is_int_type(t) || is_dec_type(t));
    r->id = (w & 0x8000) ? w : 0;
    r->v.cell = a.data + u_subscripts(a.pairs, count, a.esize);
    return t;
}

// The same, in line for an array kept in the operand memo.
static inline __attribute__((always_inline)) int num_element(RES* r)
{
    int w = line[0];
    int count = line[1];
    line += 2;
    if (w & 0x8000) {
        const OPERAND_MEMO* m = memo_of(w);
        if (memo_holds(m, w, count) && count > 0) [[likely]] {
            // Read before the subscripts are worked out: a subscript found
            // on the way may take this entry of the memo for itself.
            const int cls = m->cls;
            int32_t pairs = m->cell + 2;
            r->id = w;
            r->v.cell = pairs + 2 * count + u_subscripts(pairs, count, is_int_type(cls) ? 1 : 3);
            return cls;
        }
    }
    return num_element_found(w, count, r);
}

// The REAL in cell as whole_cell gives it: the entry of the cell seen
// last (a loop's variable), or a whole number below 10^4 (at most two
// digits, none after the point: a local just given K MOD 10, a count)
// read from its head and first two digit bytes as whole_int reads them,
// the usual 1 to 99 at one compare, without decoding the record and
// keeping it; every other by whole_cell.
static inline __attribute__((always_inline)) bool whole_subscript_cell(int32_t cell, int32_t* v)
{
    const WHOLE_SEEN* s = whole_seen_of(cell);
    const MEMTYPE* c = memory + cell;
    if (std::memcmp(c, &s->d, sizeof(DEC)) == 0) [[likely]] {
        *v = s->i;
        return true;
    }
    uint32_t head, dg;
    static_assert(offsetof(DEC, dec_exp) == 0 && offsetof(DEC, dec_sign) == 2 && offsetof(DEC, dec_ndgts) == 3 &&
                  offsetof(DEC, dec_dgts) == 4);
    static_assert(std::endian::native == std::endian::little && DEC_POS == 1);
    std::memcpy(&head, c, 4);
    std::memcpy(&dg, c + 1, 4);
    // Exponent 1, sign +, one digit.
    if (head == (1u | (uint32_t)DEC_POS << 16 | 1u << 24)) [[likely]] {
        *v = (int32_t)(dg & 0xff);
        return true;
    }
    // The canonical zero: exponent 0, sign +, no digit.
    if (head == (uint32_t)DEC_POS << 16) {
        *v = 0;
        return true;
    }
    const uint32_t ex = head & 0xffff, n = head >> 24, sign = head >> 16 & 0xff;
    // An exponent of at most 2 (0: the zero, without digits), at most as
    // many digits as places before the point, and a sign that is no null's.
    if (ex <= 2 && n <= ex && sign <= DEC_POS) {
        const int32_t d0 = (int32_t)(dg & 0xff), d1 = (int32_t)(dg >> 8 & 0xff);
        const int32_t x = n == 0 ? 0 : ex == 1 ? d0 : d0 * 100 + (n == 2 ? d1 : 0);
        *v = sign == DEC_NEG ? -x : x;
        return true;
    }
    return whole_cell(cell, v);
}

// A subscript word's value when the memo or a temporary gives it at once
// (a whole number that fits); false for every other, which takes the
// general way. Reads nothing but the word and calls nothing.
// The value of a subscript whose entry m holds: a constant's, an
// INTEGER's or a whole REAL's, as subscript_peek gives it.
static inline __attribute__((always_inline)) bool subscript_held(const OPERAND_MEMO* m, int32_t* v)
{
    const int cls = m->cls;
    if (cls == SYM_CONST) {
        *v = m->i;
        return (m->flags & SEG_CONST_INT) != 0;
    }
    if (is_int_type(cls)) {
        *v = (int32_t)memory[m->cell];
        return true;
    }
    return whole_subscript_cell(m->cell, v);
}

static inline __attribute__((always_inline)) bool subscript_peek(int w, int32_t* v)
{
    if (w & 0x8000) {
        const OPERAND_MEMO* m = memo_of(w);
        if (!memo_holds(m, w, 0))
            return false;
        return subscript_held(m, v);
    }
    if (!IS_TMP_WORD(w) || (unsigned)(w - TMP_BASE) / 4 >= (unsigned)nxtmp)
        return false;
    return u_tmp_int(&xpxa_tstack[xpxa_tbase + (w - TMP_BASE) / 4], v);
}

int u_element_offset(int pairs, int count, int esize)
{
    const MEMTYPE* b = memory + pairs;
    int64_t idx = 0;
    for (int i = 0; i < count; i++) {
        int32_t v;
        if (!subscript_peek(line[i], &v))
            return u_subscripts(pairs, count, esize);
        int64_t k = (int64_t)v - (int32_t)b[2 * i];
        int64_t n = (int32_t)b[2 * i + 1];
        if ((uint64_t)k >= (uint64_t)n)
            return u_subscripts(pairs, count, esize);  // raises 17
        idx = idx * n + k;
    }
    line += count;
    return (int)idx * esize;
}

// An element of two subscripts inside the bounds of an array kept in the
// memo, as element_peek below takes one: its class, the cell in r and the
// word pointer after it; -1 with nothing read for every other.
static inline __attribute__((always_inline)) int element_peek2(RES* r, int32_t* sv)
{
    uint16_t* p = line;
    int w = p[0];
    const OPERAND_MEMO* m = memo_of(w);
    int32_t v1, v2;
    if (!memo_holds(m, w, 2) || !subscript_peek(p[2], &v1) || !subscript_peek(p[3], &v2))
        return -1;
    sv[0] = v1;
    sv[1] = v2;
    const int cls = m->cls;
    const int32_t pairs = m->cell + 2;
    const MEMTYPE* b = memory + pairs;
    int64_t k1 = (int64_t)v1 - (int32_t)b[0];
    int64_t k2 = (int64_t)v2 - (int32_t)b[2];
    int64_t n2 = (int32_t)b[3];
    if ((uint64_t)k1 >= (uint64_t)(int64_t)(int32_t)b[1] || (uint64_t)k2 >= (uint64_t)n2)
        return -1;
    line = p + 4;
    r->id = w;
    r->v.cell = pairs + 4 + (int32_t)(k1 * n2 + k2) * (is_int_type(cls) ? 1 : 3);
    return cls;
}

// An element of one subscript inside the bounds of an array kept in the
// memo: its class, the cell in r and the word pointer after it. -1 with
// nothing read for every other element, which the ways below take.
static inline __attribute__((always_inline)) int element_peek(RES* r, int32_t* sv)
{
    uint16_t* p = line;
    int w = p[0];
    if (!(w & 0x8000) || p[1] != 1)
        return -1;
    const OPERAND_MEMO* m = memo_of(w);
    int32_t v;
    if (!memo_holds(m, w, 1) || !subscript_peek(p[2], &v))
        return -1;
    *sv = v;
    // Read once: the stores below could otherwise be taken to change them.
    const int cls = m->cls;
    const int32_t pairs = m->cell + 2;
    const MEMTYPE* b = memory + pairs;
    int64_t k = (int64_t)v - (int32_t)b[0];
    if ((uint64_t)k >= (uint64_t)(int64_t)(int32_t)b[1])
        return -1;
    line = p + 3;
    r->id = w;
    r->v.cell = pairs + 2 + (int32_t)k * (is_int_type(cls) ? 1 : 3);
    return cls;
}

// The element operations that follow an element taken the quick way at
// once, run here as the evaluator would run them (the result before each
// kept as the next temporary): nothing runs between two such operations,
// so a subscript word that is the one at the same place in the element
// before has the value it had there, and an array word that is the one
// before is the array the memo held there. An element with as many
// subscripts, each one the same word as before or one that
// subscript_peek gives, of an array the memo holds, inside its bounds,
// is taken so; at anything else the evaluator goes on with nothing read.
// prev: the operand words (array, count, subscripts) of the element just
// taken, whose subscripts had the values sv.
// Whether the operation at tok is an element value or reference, in one
// compare: no token has a code between the two (element_chain checks it).
static_assert(KW_AELEM_VAL - KW_AELEM_REF == 3);
static inline bool element_op_next(int tok) { return (unsigned)(tok - (int)KW_AELEM_REF) <= 3; }
// The element at p with its cell and class, as the evaluator would keep it
// after the result before it.
static inline __attribute__((always_inline)) void element_in_row(RES* r, const uint16_t* p, int n, int cls,
                                                                 int32_t cell)
{
    KV_ASSERT(nxtmp < STMPS);
    xpxa_tstack[xpxa_tbase + nxtmp++] = *r;
    const int tok = p[0];
    xpxa_cur_tok = tok;
    line = const_cast<uint16_t*>(p) + 3 + n;
    r->id = p[1];
    if (tok == (int)KW_AELEM_VAL) {
        load_number(cls, cell, r);
    } else {
        KV_ASSERT(tok == (int)KW_AELEM_REF);
        r->type = cls | POINTER;
        r->v.cell = cell;
    }
}

// Whether the token tok after an element is a difference, sum or product,
// in one compare and a test of two bits: their codes are four apart.
static_assert(KW_PLUS - KW_MINUS == 4 && KW_TIMES - KW_PLUS == 4);
static inline bool element_op_after(int tok)
{
    const unsigned k = (unsigned)(tok - (int)KW_MINUS);
    return k <= 8u && (k & 3u) == 0;
}

// The operation at q (token tok) done by the operator at once: its two
// temporaries counted as made, the evaluator's place after it, and the
// assignment after it run.
static inline __attribute__((always_inline)) bool element_op_done(RES* r, const uint16_t* q, int tok)
{
    nxtmp += 2;
    xpxa_cur_tok = tok;
    line = const_cast<uint16_t*>(q) + 3;
    if (*line == KW_NASSIGN)
        u_nassign_after(r);
    return true;
}

// num_reals_at_once out of line, for the rows of elements that take any
// shape, whose code keeps to fewer registers so.
static __attribute__((noinline)) bool reals_at_once_apart(int tok, const DEC* a, const DEC* b, RES* r)
{
    return num_reals_at_once(tok, a, b, r);
}

// Two decimal element values in a row that a product, sum or difference
// (element_op_after) takes next, and nothing else (A(I)*B(I), X(K)-Y(K)): the element before
// is r's value, at pcell, and the element at p (n subscripts, class cls)
// is at cell. The operator is given the two cells where they lie, nothing
// running between the elements and it, so they hold what the temporaries
// would; its result goes into r as the evaluator would leave it after the
// operation, the two temporaries counted as made (the operation is the
// only reader of each), and the assignment after it is run. False with r
// as it was for every other row and operation, and for operands that the
// operator takes its general way.
static inline __attribute__((always_inline)) bool element_pair_taken(RES* r, const uint16_t* p, int n, int cls,
                                                                     int32_t pcell, int32_t cell)
{
    const uint16_t* q = p + 3 + n;
    const int tok = q[0];
    if (p[0] != (uint16_t)KW_AELEM_VAL || is_int_type(cls) ||
        (tok != (int)KW_TIMES && tok != (int)KW_PLUS && tok != (int)KW_MINUS) || q[1] != TMP_WORD(nxtmp) ||
        q[2] != TMP_WORD(nxtmp + 1))
        return false;
    KV_ASSERT(nxtmp + 1 < STMPS);
    if (!reals_at_once_apart(tok, (const DEC*)(memory + pcell), (const DEC*)(memory + cell), r)) [[unlikely]]
        return false;
    return element_op_done(r, q, tok);
}

// A decimal element value that a product, sum or difference takes next
// with a REAL variable or a constant of a fraction beside it, on either
// side, the element being the one just taken once more (the update
// X(K)=X(K)+AMT, X(K)=RATE*X(K)): the element at p (n subscripts, class
// cls) at cell is given to the operator where it lies, the result before
// it kept first as the evaluator keeps it; the rest as element_pair_taken.
// (A whole constant is left to the operator's own steps for it.) False
// with nothing counted for every other. (Tried after every element of a
// row, it costs a row of elements that goes on more than it saves.)
static inline __attribute__((always_inline)) bool element_symbol_taken(RES* r, const uint16_t* p, int n, int cls,
                                                                       int32_t cell)
{
    const uint16_t* q = p + 3 + n;
    const int tok = q[0];
    if (p[0] != (uint16_t)KW_AELEM_VAL || is_int_type(cls) ||
        (tok != (int)KW_TIMES && tok != (int)KW_PLUS && tok != (int)KW_MINUS))
        return false;
    const int own = TMP_WORD(nxtmp + 1);
    const bool first = q[1] == own;
    const int w = first ? q[2] : q[1];
    NUM_VIEW v;
    if ((!first && q[2] != own) || !(w & 0x8000) || !num_view_word(w, &v) || v.kind != NV_REAL)
        return false;
    KV_ASSERT(nxtmp + 1 < STMPS);
    xpxa_tstack[xpxa_tbase + nxtmp] = *r;
    const DEC* e = (const DEC*)(memory + cell);
    if (!reals_at_once_apart(tok, first ? e : v.d, first ? v.d : e, r)) [[unlikely]]
        return false;
    return element_op_done(r, q, tok);
}

template <int N>
static inline __attribute__((always_inline)) void element_chain_in(RES* r, const uint16_t* prev, int32_t sv0,
                                                                   int32_t sv1, int32_t pcell)
{
    uint16_t* p = line;
    if (N == 1 && p[1] == prev[0] && p[2] == N && p[3] == prev[2]) {
        // The element before once more (A(I) = A(I) + X): its cell again.
        // (Two subscripts are looked at as any other element: elements of
        // one array in a row mostly differ in one of them.)
        const int cls = memo_of(p[1])->cls;
        if (element_symbol_taken(r, p, N, cls, pcell))
            return;
        element_in_row(r, p, N, cls, pcell);
        if (!element_op_next(*line))
            return;
        prev = p + 1;
    }
    for (;;) {
        p = line;
        const int w = p[1];
        if (p[2] != N)
            return;
        const OPERAND_MEMO* m = memo_of(w);
        if (w != prev[0] && (!(w & 0x8000) || !memo_holds(m, w, N)))
            return;
        int32_t v0 = sv0, v1 = sv1;
        if (p[3] != prev[2] && !subscript_peek(p[3], &v0))
            return;
        if (N == 2 && p[4] != prev[3] && !subscript_peek(p[4], &v1))
            return;
        const int cls = m->cls;
        const int32_t pairs = m->cell + 2;
        const MEMTYPE* b = memory + pairs;
        int64_t k = (int64_t)v0 - (int32_t)b[0];
        if ((uint64_t)k >= (uint64_t)(int64_t)(int32_t)b[1])
            return;
        if (N == 2) {
            int64_t k2 = (int64_t)v1 - (int32_t)b[2];
            int64_t n2 = (int32_t)b[3];
            if ((uint64_t)k2 >= (uint64_t)n2)
                return;
            k = k * n2 + k2;
        }
        const int32_t cell = pairs + 2 * N + (int32_t)k * (is_int_type(cls) ? 1 : 3);
        if (r->type == VT_REAL && element_pair_taken(r, p, N, cls, pcell, cell))
            return;
        element_in_row(r, p, N, cls, cell);
        if (!element_op_next(*line))
            return;
        prev = p + 1;
        sv0 = v0;
        sv1 = v1;
        pcell = cell;
    }
}

// Every element the one-subscript way does not take: two subscripts by
// element_peek2, any other (and every error) by num_element, apart, so
// that the two-subscript way keeps to a few registers.
static __attribute__((noinline)) int element_general(RES* r)
{
    return num_element(r);
}

static inline __attribute__((always_inline)) int element_other(RES* r)
{
    if ((line[0] & 0x8000) && line[1] == 2) {
        int32_t sv[2];
        int t = element_peek2(r, sv);
        if (t >= 0) [[likely]]
            return t;
    }
    return element_general(r);
}

static __attribute__((noinline)) void aelem_ref_general(RES* r)
{
    int t = element_general(r);
    r->type = t | POINTER;
}

static __attribute__((noinline)) void aelem_val_general(RES* r)
{
    int t = element_general(r);
    int32_t cell = r->v.cell;
    u_load(t, cell, r);
}

template <bool REF>
static void element_row2(RES* r);

// An element of two subscripts goes to element_row2, which takes it at
// once when element_peek2 does; every other goes on to the general way.
static __attribute__((noinline)) void aelem_ref_other(RES* r)
{
    if ((line[0] & 0x8000) && line[1] == 2) [[likely]]
        return element_row2<true>(r);
    aelem_ref_general(r);
}

static __attribute__((noinline)) void aelem_val_other(RES* r)
{
    if ((line[0] & 0x8000) && line[1] == 2) [[likely]]
        return element_row2<false>(r);
    aelem_val_general(r);
}

static __attribute__((noinline)) void aelem_num_other(RES* r)
{
    int t = element_other(r);
    load_typed(t, r->v.cell, r);
}

// The numeric assignment of the value word at line to ref (made), into r.
static void nassign_ref(RES& ref, RES* r);
static inline __attribute__((always_inline)) void nassign_ref_in(RES& ref, RES* r);
static inline __attribute__((always_inline)) void store_dec_result(int t, int id, int32_t cell, const DEC* v, RES* r);
static inline __attribute__((always_inline)) void store_int_result(int id, int32_t cell, int32_t i, RES* r);

// The element target in r (kept as the temporary the assignment names)
// given the value of the assignment by nassign_ref's way.
static __attribute__((noinline)) void element_target_general(RES* r)
{
    RES ref;
    ref.type = r->type;
    ref.id = r->id;
    ref.v.cell = r->v.cell;
    nassign_ref_in(ref, r);
}

// The value a single symbol v gives an element of type t as nassign_ref
// gives it while nothing traces it: an INTEGER element a whole number
// that fits (a constant's INTEGER, an INTEGER variable, a REAL one holding
// a whole number) into *i, a REAL element a REAL variable's or a
// constant's value into *d (rounded when stored). 1 for an INTEGER, 2 for
// a REAL, 0 with nothing read for every other target and value, which
// nassign_ref takes.
static inline __attribute__((always_inline)) int element_symbol_value(int t, int v, int32_t* i, DEC* d)
{
    if (!(v & 0x8000) || trace_vars_hook)
        return 0;
    const OPERAND_MEMO* m = memo_of(v);
    if (!memo_holds(m, v, 0))
        return 0;
    const int c = m->cls;
    if (is_int_type(t)) {
        if (c == SYM_CONST) {
            *i = m->i;
            return (m->flags & SEG_CONST_INT) ? 1 : 0;
        }
        if (is_int_type(c)) {
            *i = (int32_t)memory[m->cell];
            return 1;
        }
        return whole_cell(m->cell, i) ? 1 : 0;
    }
    if (t != VT_REAL)
        return 0;
    if (c == VT_REAL) {
        load_dec(m->cell, d);
        return 2;
    }
    if (c != SYM_CONST)
        return 0;
    *d = m->d;
    return 2;
}

// The element target of type t at cell (the element's words at p, N
// subscripts, the assignment's after them) as element_target1 takes it
// when its target is not an INTEGER one given a whole number, and as
// element_row2 takes every target of two subscripts: the reference made,
// then kept as the assignment's temporary and given the value.
template <int N>
static __attribute__((noinline)) void element_target_other(RES* r, const uint16_t* p, int t, int32_t cell)
{
    const int type = t | POINTER;
    const int id = p[0];
    r->type = type;
    r->id = id;
    r->v.cell = cell;
    const uint16_t* a = p + 2 + N;  // the assignment
    line = const_cast<uint16_t*>(a);
    if (a[1] != TMP_WORD(nxtmp)) [[unlikely]]
        return;  // the assignment's target is another
    int32_t i;
    DEC d;
    const int k = element_symbol_value(t, a[2], &i, &d);
    KV_ASSERT(nxtmp < STMPS);
    RES* ref = &xpxa_tstack[xpxa_tbase + nxtmp++];
    xpxa_cur_tok = KW_NASSIGN;
    if (k == 1) {
        ref->type = type;
        ref->id = id;
        ref->v.cell = cell;
        line = const_cast<uint16_t*>(a) + 3;
        store_int_result(id, cell, i, r);
        return;
    }
    if (k == 2) {
        ref->type = type;
        ref->id = id;
        ref->v.cell = cell;
        line = const_cast<uint16_t*>(a) + 3;
        store_dec_result(VT_REAL, id, cell, &d, r);
        return;
    }
    *ref = *r;
    line = const_cast<uint16_t*>(a) + 2;
    element_target_general(r);
}

// An element of one subscript followed by the assignment whose target it
// is (its value a single operand): the element as u_aelem_ref takes it,
// then the assignment run here as the evaluator would run it, the
// reference kept as the temporary the assignment names; a value that
// element_symbol_value gives is stored here, every other is given as
// u_nassign gives it. Apart from u_aelem_ref, so that each keeps to the
// registers of its own; an INTEGER element given a whole number is
// stored here at once, every other target by element_target_other.
static __attribute__((noinline)) void element_target1(RES* r)
{
    // The element as element_peek takes it, nothing written until the
    // value is known.
    const uint16_t* p = line;
    const int w = p[0];
    const OPERAND_MEMO* m = memo_of(w);
    int32_t v;
    if (!(w & 0x8000) || !memo_holds(m, w, 1) || !subscript_peek(p[2], &v)) [[unlikely]]
        return aelem_ref_other(r);
    // Read once: the stores below could otherwise be taken to change them.
    const int t = m->cls;
    const int32_t pairs = m->cell + 2;
    const MEMTYPE* b = memory + pairs;
    const int64_t k = (int64_t)v - (int32_t)b[0];
    if ((uint64_t)k >= (uint64_t)(int64_t)(int32_t)b[1]) [[unlikely]]
        return aelem_ref_other(r);
    if (!is_int_type(t) || p[4] != TMP_WORD(nxtmp))
        return element_target_other<1>(r, p, t, pairs + 2 + (int32_t)k * (is_int_type(t) ? 1 : 3));
    const int32_t cell = pairs + 2 + (int32_t)k;
    int32_t i;
    DEC unused;
    if (element_symbol_value(t, p[5], &i, &unused) != 1) [[unlikely]]
        return element_target_other<1>(r, p, t, cell);
    KV_ASSERT(nxtmp < STMPS);
    RES* ref = &xpxa_tstack[xpxa_tbase + nxtmp++];
    xpxa_cur_tok = KW_NASSIGN;
    ref->type = t | POINTER;
    ref->id = w;
    ref->v.cell = cell;
    line = const_cast<uint16_t*>(p) + 6;
    store_int_result(w, cell, i, r);
}

// ---- elements of two subscripts ------------------------------------------

// An element of two subscripts, a reference (REF) or a value, taken at
// once by element_peek2, and what follows it run here as the evaluator
// would run it while it is one of these:
// - after a reference, the assignment whose target it is, given a single
//   value by element_target_other;
// - an element of two subscripts (value or reference) of an array the
//   memo holds, inside its bounds, each subscript word the one at the
//   same place in the element before or one subscript_peek gives: nothing
//   that runs here changes a variable, so such a word has the value it
//   had there; the element before once more (T(I,J)=T(I,J)+X) takes its
//   cell again;
// - a product, sum or difference of the two decimal element values just
//   taken (A(I,J)*B(I,J)), given to the operator's in-line steps where
//   they lie, as element_pair_taken gives them (the operation is the only
//   reader of either), and the assignment after it run;
// - after an element value, the assignment given it, run by
//   u_nassign_after.
// Each result before an element is kept as the next temporary, as the
// evaluator keeps it; at anything else (and operands the in-line steps
// refuse) the evaluator goes on with nothing of it read. An element that
// element_peek2 does not take goes the general way. (Sums and products
// of other operands are the operators' own: worked here they cost more
// than the operator's call saves.)
template <bool REF>
static __attribute__((noinline)) void element_row2(RES* r)
{
    // prev: the operand words (array, count, subscripts) of the element
    // taken last, whose subscripts had the values sv0, sv1, at pcell of
    // class pcls; held: r is that element's value, a decimal.
    const uint16_t* prev = line;
    int32_t sv[2];
    int pcls = element_peek2(r, sv);
    if (pcls < 0) [[unlikely]]
        return REF ? aelem_ref_general(r) : aelem_val_general(r);
    int32_t sv0 = sv[0], sv1 = sv[1];
    int32_t pcell = r->v.cell;
    bool held = !REF && !is_int_type(pcls);
    if (REF) {
        r->type = pcls | POINTER;
        if (*line == KW_NASSIGN)
            return element_target_other<2>(r, prev, pcls, pcell);
    } else {
        load_number(pcls, pcell, r);
    }
    for (;;) {
        const uint16_t* q = line;
        const int tok = q[0];
        if (element_op_next(tok)) {
            const int w = q[1];
            if (q[2] != 2)
                return;
            const OPERAND_MEMO* m = memo_of(w);
            int32_t cell;
            int cls;
            if (w == prev[0] && q[3] == prev[2] && q[4] == prev[3]) {
                cell = pcell;  // the element before once more
                cls = pcls;
            } else {
                if (w != prev[0] && (!(w & 0x8000) || !memo_holds(m, w, 2)))
                    return;
                int32_t v0 = sv0, v1 = sv1;
                if (q[3] != prev[2] && !subscript_peek(q[3], &v0))
                    return;
                if (q[4] != prev[3] && !subscript_peek(q[4], &v1))
                    return;
                cls = m->cls;
                const int32_t pairs = m->cell + 2;
                const MEMTYPE* b = memory + pairs;
                const int64_t k1 = (int64_t)v0 - (int32_t)b[0];
                const int64_t k2 = (int64_t)v1 - (int32_t)b[2];
                const int64_t n2 = (int32_t)b[3];
                if ((uint64_t)k1 >= (uint64_t)(int64_t)(int32_t)b[1] || (uint64_t)k2 >= (uint64_t)n2)
                    return;
                cell = pairs + 4 + (int32_t)(k1 * n2 + k2) * (is_int_type(cls) ? 1 : 3);
                sv0 = v0;
                sv1 = v1;
            }
            prev = q + 1;
            const uint16_t* o = q + 5;  // what follows the element
            if (held && tok == (int)KW_AELEM_VAL && !is_int_type(cls) && element_op_after(o[0]) &&
                o[1] == TMP_WORD(nxtmp) && o[2] == TMP_WORD(nxtmp + 1)) {
                // The two values where they lie: the operation is the only
                // reader of either.
                KV_ASSERT(nxtmp + 1 < STMPS);
                const DEC* a = (const DEC*)(memory + pcell);
                const DEC* b = (const DEC*)(memory + cell);
                if (!element_op_next(o[3])) {
                    // No element after it: nothing is kept across the
                    // call, and the assignment after it is run. The
                    // evaluator takes operands the operator refuses from
                    // this element on.
                    if (!reals_at_once_apart(o[0], a, b, r)) [[unlikely]]
                        return;
                    nxtmp += 2;
                    xpxa_cur_tok = o[0];
                    line = const_cast<uint16_t*>(o) + 3;
                    if (*line == KW_NASSIGN)
                        u_nassign_after(r);
                    return;
                }
                if (reals_at_once_apart(o[0], a, b, r)) [[likely]] {
                    nxtmp += 2;
                    xpxa_cur_tok = o[0];
                    line = const_cast<uint16_t*>(o) + 3;
                    held = false;
                    pcell = cell;
                    pcls = cls;
                    continue;
                }
            }
            element_in_row(r, q, 2, cls, cell);
            held = tok == (int)KW_AELEM_VAL && !is_int_type(cls);
            pcell = cell;
            pcls = cls;
            continue;
        }
        if (tok == (int)KW_NASSIGN && held)
            u_nassign_after(r);
        return;
    }
}

// An element reference of one subscript followed by other element
// operations: the element as u_aelem_ref takes it, the row after it by
// element_chain, in one routine.
static __attribute__((noinline)) void element_row1(RES* r)
{
    const uint16_t* p = line;
    int32_t sv;
    int t = element_peek(r, &sv);
    if (t < 0) [[unlikely]]
        return aelem_ref_other(r);
    r->type = t | POINTER;
    element_chain_in<1>(r, p, sv, 0, r->v.cell);
}

// The offset in elements of the element of subscript v in the array of
// one dimension whose bounds pair is at pairs, when it lies inside; -1
// for every other.
static inline __attribute__((always_inline)) int64_t element_offset1(int32_t pairs, int32_t v)
{
    const MEMTYPE* b = memory + pairs;
    const int64_t k = (int64_t)v - (int32_t)b[0];
    return (uint64_t)k < (uint64_t)(int64_t)(int32_t)b[1] ? k : -1;
}

// The element target of a row (its type, word and cell) kept as the
// temporary ref, n temporaries taken, the evaluator moved past the
// operation tok to next and the assignment after it run.
static inline __attribute__((always_inline)) void element_target_kept(RES* r, RES* ref, int type, int id,
                                                                      int32_t cell, int n, int tok,
                                                                      const uint16_t* next)
{
    ref->type = type;
    ref->id = id;
    ref->v.cell = cell;
    nxtmp = n;
    xpxa_cur_tok = tok;
    line = const_cast<uint16_t*>(next);
    if (*line == KW_NASSIGN)
        u_nassign_after(r);
}

// The sum (tok a plus) or difference of two decimal views, neither an
// INTEGER nor both whole constants, by the very steps its operator takes
// at once for them (num_add, num_sub), into d; false, with nothing
// written, where those steps refuse (the operator then takes another way).
static inline __attribute__((always_inline)) bool row_sum(int tok, const NUM_VIEW& va, const NUM_VIEW& vb, DEC* d)
{
    unsigned at;
    if (tok == (int)KW_PLUS) {
        if (va.kind == NV_REAL && vb.kind != NV_REAL && dec_units_raise_by(va.d, vb.i, &at)) {
            *d = *va.d;
            d->dec_dgts[at] = (uint8_t)(d->dec_dgts[at] + vb.i);
            return true;
        }
        if (vb.kind == NV_REAL && va.kind != NV_REAL && dec_units_raise_by(vb.d, va.i, &at)) {
            *d = *vb.d;
            d->dec_dgts[at] = (uint8_t)(d->dec_dgts[at] + va.i);
            return true;
        }
        return sum_in_line(va.d, vb.d, 0, d);
    }
    KV_ASSERT(tok == (int)KW_MINUS);
    if (va.kind == NV_REAL && vb.kind != NV_REAL && dec_units_lower_by(va.d, vb.i, &at)) {
        *d = *va.d;
        d->dec_dgts[at] = (uint8_t)(d->dec_dgts[at] - vb.i);
        return true;
    }
    return sum_in_line(va.d, vb.d, 1, d);
}

// The view of a symbol word that the row's operations take: a decimal the
// memo gives at once; false for every other (an INTEGER among them).
static inline __attribute__((always_inline)) bool row_symbol(int w, NUM_VIEW* v)
{
    return (w & 0x8000) && num_view_word(w, v) && v->kind != NV_INT;
}

// An operand of a row's quotient as the digits of eight positions the
// quotient takes, the exponent of its record and its sign: a decimal of
// the usual shape, or an INTEGER of 1 to 99999999 in magnitude, which the
// quotient makes a decimal of; false for every other.
static inline __attribute__((always_inline)) bool row_positions(const NUM_VIEW& v, uint64_t* x, int* e, int* sign)
{
    if (v.kind == NV_INT) {
        const uint32_t m = v.i < 0 ? 0u - (uint32_t)v.i : (uint32_t)v.i;
        if (m - 1u >= 99999999u) [[unlikely]]
            return false;
        *x = dec_whole_positions(m, e);
        *sign = v.i < 0 ? DEC_NEG : DEC_POS;
        return true;
    }
    if (!dec_usual_operand(v.d)) [[unlikely]]
        return false;
    *x = dec_record_positions(v.d);
    *e = v.d->dec_exp;
    *sign = v.d->dec_sign;
    return true;
}

// The integer of an operand of a sum of whole numbers: an INTEGER of at
// most eight decimal digits, a whole constant, or a REAL that dec_whole
// takes; false for every other.
static inline __attribute__((always_inline)) bool row_whole(const NUM_VIEW& v, int64_t* i)
{
    if (v.kind != NV_REAL) {
        *i = v.i;
        return v.kind == NV_WHOLE || (uint32_t)v.i + 99999999u <= 199999998u;
    }
    // A REAL of no fraction below 10^10: the value of its digits.
    const DEC* d = v.d;
    const unsigned nd = d->dec_ndgts, e = (unsigned)(int)d->dec_exp;
    if (d->dec_sign > DEC_POS || e > 5 || nd - 1 >= e) [[unlikely]]
        return dec_whole(d, i);
    uint64_t k;
    std::memcpy(&k, d->dec_dgts, 8);
    const int64_t m = (int64_t)(dec_short_value(k, (int)nd) * dec_pow100[e - nd]);
    *i = d->dec_sign == DEC_NEG ? -m : m;
    return true;
}

// The divisor last worked from a REAL and a whole number beside it (the
// sum or difference of a count and a constant, K+1), kept with what it is
// a function of alone: the bytes of the REAL's record, the other's kind
// and integer, the operation and the REAL's side. The same operands give
// the same divisor, whatever ran in between; the key of no operation
// (tok 0) is never met.
struct ROW_SUM_KEPT {
    uint64_t lo;   // the REAL's first eight bytes
    uint32_t hi;   // and its last four
    int32_t i;     // the other's integer
    uint32_t how;  // the token, the other's kind and the REAL's side
    int e, sign;
    uint64_t x;
};
static ROW_SUM_KEPT row_sum_kept;

// The sum (tok a plus) or difference of two symbols, one at least a REAL,
// as the quotient after it takes it: of whole numbers (a count and a
// constant, K+1) their exact integer, which is what the operators give,
// kept for the next time (row_sum_kept); of other decimals the value by
// the steps their operator takes first for them (row_sum). False for a
// zero and every other operand and value. Apart from the row, which takes
// the divisor kept at once.
static __attribute__((noinline)) bool row_sum_worked(int tok, NUM_VIEW va, NUM_VIEW vb, uint64_t* x, int* e, int* sign)
{
    const bool real_first = va.kind == NV_REAL;
    int64_t a, b;
    if (row_whole(va, &a) && row_whole(vb, &b)) {
        const int64_t z = tok == (int)KW_PLUS ? a + b : a - b;
        if (z == 0) [[unlikely]]
            return false;
        *x = dec_whole_positions(z < 0 ? 0 - (uint64_t)z : (uint64_t)z, e);
        *sign = z < 0 ? DEC_NEG : DEC_POS;
        if (real_first != (vb.kind == NV_REAL)) {
            const NUM_VIEW& vr = real_first ? va : vb;
            const NUM_VIEW& vw = real_first ? vb : va;
            ROW_SUM_KEPT& k = row_sum_kept;
            std::memcpy(&k.lo, vr.d, 8);
            std::memcpy(&k.hi, (const char*)vr.d + 8, 4);
            k.i = vw.i;
            k.how = (uint32_t)tok | (uint32_t)vw.kind << 16 | (uint32_t)real_first << 20;
            k.x = *x;
            k.e = *e;
            k.sign = *sign;
        }
        return true;
    }
    NUM_VIEW vs;
    DEC t;
    if (va.kind == NV_INT || vb.kind == NV_INT || !row_sum(tok, va, vb, &t)) [[unlikely]]
        return false;
    vs.d = &t;
    vs.kind = NV_REAL;
    return row_positions(vs, x, e, sign);
}

// The same, the divisor kept for a REAL and a whole number taken at once.
static inline __attribute__((always_inline)) bool row_sum_positions(int tok, const NUM_VIEW& va, const NUM_VIEW& vb,
                                                                     uint64_t* x, int* e, int* sign)
{
    const bool real_first = va.kind == NV_REAL;
    if (real_first != (vb.kind == NV_REAL)) {
        // The REAL's record and the other's kind and integer, chosen as
        // values (the views stay in registers).
        const DEC* rd = real_first ? va.d : vb.d;
        const int32_t wi = real_first ? vb.i : va.i;
        const uint32_t wk = (uint32_t)(real_first ? vb.kind : va.kind);
        uint64_t lo;
        uint32_t hi;
        std::memcpy(&lo, rd, 8);
        std::memcpy(&hi, (const char*)rd + 8, 4);
        const uint32_t how = (uint32_t)tok | wk << 16 | (uint32_t)real_first << 20;
        const ROW_SUM_KEPT& k = row_sum_kept;
        if (((lo ^ k.lo) | (hi ^ k.hi) | (uint32_t)(wi ^ k.i) | (how ^ k.how)) == 0) [[likely]] {
            *x = k.x;
            *e = k.e;
            *sign = k.sign;
            return true;
        }
    }
    return row_sum_worked(tok, va, vb, x, e, sign);
}

// After a row of elements at p (C(I)=A(I)*B(I)..., the target a REAL
// element at cell, its word p[0], kept as the temporary n, the two element
// values a and b that the product, sum or difference p[11] takes, its
// result to be the temporary n+3), the quotient of that result and the assignment of the
// quotient, as the words show: by a symbol or of one (C(I)=A(I)*B(I)/N,
// C(I)=R/(A(I)+B(I))), or by the sum or difference of two symbols just
// before it (C(I)=A(I)*B(I)/(K+1)). Each operand goes to the quotient as
// its digits of eight positions: a product of the usual shape as the
// integer of its digit strings multiplied (exact, as num_mul gives it);
// a sum or difference by num_add's and num_sub's first steps for
// decimals; an INTEGER symbol as the decimal num_div makes of it; a sum
// of whole numbers as its integer. The quotient is rounded for the REAL
// target as decdiv_to_real rounds it, as num_div gives it to the
// assignment, and stored into the element as the assignment stores it;
// the evaluator is left where it would be after the assignment, the
// results counted as its temporaries. False, with nothing written, for
// every other row, operand and value, which then go the way they went.
static __attribute__((noinline, hot)) bool element_row_quotient(RES* r, const uint16_t* p, int n, int32_t cell,
                                                                const DEC* a, const DEC* b)
{
    const int wc = p[0], tok = p[11];
    // The row's result.
    uint64_t xr;
    int er, sr;
    if (tok == (int)KW_TIMES) {
        uint16_t wa, wb;
        std::memcpy(&wa, &a->dec_sign, 2);
        std::memcpy(&wb, &b->dec_sign, 2);
        const int na = a->dec_ndgts, nb = b->dec_ndgts;
        const int u = a->dec_exp + b->dec_exp - na - nb;  // the exponent of the product's units digit
        if (((((uint32_t)wa - 0x100u) | ((uint32_t)wb - 0x100u)) & 0xf8feu) != 0 || na + nb > 8 ||
            u < DEC_MIN_EXP - 1 || u > DEC_MAX_EXP - 8) [[unlikely]]
            return false;
        uint64_t ka, kb;
        std::memcpy(&ka, a->dec_dgts, 8);
        std::memcpy(&kb, b->dec_dgts, 8);
        const uint64_t v = dec_short_value(ka, na) * dec_short_value(kb, nb);
        if (v == 0) [[unlikely]]
            return false;
        int np;
        xr = dec_whole_positions(v, &np);
        er = u + np;
        sr = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    } else {
        DEC t;
        if (!sum_in_line(a, b, tok == (int)KW_MINUS, &t) || !dec_usual_operand(&t)) [[unlikely]]
            return false;
        xr = dec_record_positions(&t);
        er = t.dec_exp;
        sr = t.dec_sign;
    }
    const uint16_t* q = p + 14;
    const uint32_t own = TMP_WORD(n + 3);
    NUM_VIEW va, vb;
    uint64_t xs;
    int es, ss, last;
    bool first = true;
    // The words after the operands as words of two and four: the
    // quotient's token and temporaries and the token after them, then
    // the assignment's temporaries, read only once that token is its.
    static_assert(std::endian::native == std::endian::little);
    uint32_t assigned;
    if (q[0] == (int)KW_DIVIDE) {
        // The row's result and a symbol.
        first = q[1] == own;
        const int w = first ? q[2] : q[1];
        if ((!first && q[2] != own) || q[3] != KW_NASSIGN) [[unlikely]]
            return false;
        std::memcpy(&assigned, q + 4, 4);
        if (assigned != ((uint32_t)TMP_WORD(n) | (uint32_t)TMP_WORD(n + 4) << 16) || !(w & 0x8000) ||
            !num_view_word(w, &va) || !row_positions(va, &xs, &es, &ss)) [[unlikely]]
            return false;
        last = n + 4;
        q += 6;
    } else {
        // The sum or difference of two symbols (the caller saw both are
        // symbols and the quotient after them), then the row's result by
        // it.
        uint64_t tail;
        std::memcpy(&tail, q + 3, 8);
        const uint64_t want = (uint64_t)KW_DIVIDE | (uint64_t)own << 16 | (uint64_t)TMP_WORD(n + 4) << 32 |
                              (uint64_t)KW_NASSIGN << 48;
        if (tail != want) [[unlikely]]
            return false;
        std::memcpy(&assigned, q + 7, 4);
        if (assigned != ((uint32_t)TMP_WORD(n) | (uint32_t)TMP_WORD(n + 5) << 16) || !num_view_word(q[1], &va) ||
            !num_view_word(q[2], &vb) || ((va.kind | vb.kind) & NV_REAL) == 0 ||
            !row_sum_positions(q[0], va, vb, &xs, &es, &ss)) [[unlikely]]
            return false;
        last = n + 5;
        q += 9;
    }
    const int sign = sr == ss ? DEC_POS : DEC_NEG;
    uint32_t head;
    uint64_t word;
    if (!(first ? decdiv_positions_head(xr, er, xs, es, sign, &head, &word)
                : decdiv_positions_head(xs, es, xr, er, sign, &head, &word))) [[unlikely]]
        return false;
    KV_ASSERT(last < STMPS);
    RES* ref = &xpxa_tstack[xpxa_tbase + n];
    ref->type = VT_REAL | POINTER;
    ref->id = wc;
    ref->v.cell = cell;
    nxtmp = last + 1;
    xpxa_cur_tok = KW_NASSIGN;
    line = const_cast<uint16_t*>(q);
    // The record's head and digit word go to the element and to r as they
    // are, each in one piece.
    MEMTYPE* c = memory + cell;
    std::memcpy(c, &head, 4);
    std::memcpy(c + 1, &word, 8);
    r->type = VT_REAL;
    r->id = wc;
    std::memcpy(&r->v.d, &head, 4);
    std::memcpy(r->v.d.dec_dgts, &word, 8);
    return true;
}

// The pair row a statement ran last (element_row1_pair): its words, at
// at, were those of such a row while seg_code_gen was gen, nxtmp n and
// the memo's base that of the segment then. Words at the same place under
// the same generation are the same words (any edit, move, load or unload
// of code takes a new one), so that the same temporaries make the same
// row again without its words read: the memo entries of its three arrays
// and of its subscript (a symbol: the rows of a temporary, which would
// be one of three, go the general way) are the same ones, and whether
// a quotient follows is told by what follows as it was.
static void store_dec_rounded(int t, int id, int32_t cell, const DEC* v, RES* r);

struct PAIR_SITE {
    const uint16_t* at;
    uint32_t gen;
    int n;
    const OPERAND_MEMO* base;
    const OPERAND_MEMO *mc, *ma, *mb, *ms;
    bool quotient;
    bool assigned;  // the assignment of the result to the target next
};
static PAIR_SITE pair_site;

// The cells of the element of subscript v in three arrays of one
// dimension whose bounds pairs are at pc, pa and pb (the first of
// elements of esize words, the other two REAL), each inside its bounds:
// true with them in cc, ca, cb; false for every other. Arrays dimensioned
// alike (C(I)=A(I)*B(I) over the same rows) are told by one bound check.
static inline __attribute__((always_inline)) bool element_cells3(int32_t pc, int32_t pa, int32_t pb, int32_t v,
                                                                 int esize, int32_t* cc, int32_t* ca, int32_t* cb)
{
    uint64_t bc, ba, bb;  // lower bound in the low half, count in the high
    static_assert(sizeof(MEMTYPE) == 4);
    std::memcpy(&bc, memory + pc, 8);
    std::memcpy(&ba, memory + pa, 8);
    std::memcpy(&bb, memory + pb, 8);
    if (((bc ^ ba) | (bc ^ bb)) == 0) [[likely]] {
        const int64_t k = (int64_t)v - (int32_t)(uint32_t)bc;
        if ((uint64_t)k >= (uint64_t)(int64_t)(int32_t)(uint32_t)(bc >> 32))
            return false;
        const int32_t k3 = 3 * (int32_t)k;
        *cc = pc + 2 + (esize == 3 ? k3 : (int32_t)k);
        *ca = pa + 2 + k3;
        *cb = pb + 2 + k3;
        return true;
    }
    const int64_t xc = element_offset1(pc, v), xa = element_offset1(pa, v), xb = element_offset1(pb, v);
    if ((xc | xa | xb) < 0)
        return false;
    *cc = pc + 2 + (int32_t)xc * esize;
    *ca = pa + 2 + 3 * (int32_t)xa;
    *cb = pb + 2 + 3 * (int32_t)xb;
    return true;
}

// An element reference of one subscript followed by two decimal element
// values of the same subscript word that a product, sum or difference
// takes next, as the words show (C(I)=A(I)*B(I)..., every array one the
// memo holds): the three elements are found together, the target kept as
// its temporary, and the two values given to the operator where they
// lie, as element_pair_taken gives them, its result in r and the
// assignment after it run. The row of pair_site is known by its place.
// Any other row, an element past its bounds and operands the operator
// refuses go to element_row1 with nothing written.
// Whether the words at p (nxtmp n) are a row element_row1_pair takes,
// pair_site then made to keep it.
static __attribute__((noinline)) bool pair_site_fill(const uint16_t* p, int n)
{
    // The caller saw the tokens and the target's count. Each value's
    // count and subscript, and the operation's temporaries, as pairs of
    // words.
    if (p[3] != (uint16_t)KW_AELEM_VAL || !element_op_after(p[11]))
        return false;
    uint32_t a_words, b_words, op_words;
    std::memcpy(&a_words, p + 5, 4);
    std::memcpy(&b_words, p + 9, 4);
    std::memcpy(&op_words, p + 12, 4);
    static_assert(std::endian::native == std::endian::little);
    const uint32_t same = 1u | (uint32_t)p[2] << 16;
    const uint32_t ops = (uint32_t)TMP_WORD(n + 1) | (uint32_t)TMP_WORD(n + 2) << 16;
    if (((a_words ^ same) | (b_words ^ same) | (op_words ^ ops)) != 0 || !(p[0] & p[2] & p[4] & p[8] & 0x8000))
        return false;
    // A quotient next, or a sum or difference of two symbols and a
    // quotient after it (the words of the other rows, kept to the
    // evaluator, are told apart here at once).
    const bool quotient =
        p[14] == (uint16_t)KW_DIVIDE || ((p[14] == (uint16_t)KW_PLUS || p[14] == (uint16_t)KW_MINUS) &&
                                         p[17] == (uint16_t)KW_DIVIDE && (p[15] & p[16] & 0x8000));
    const bool assigned = p[14] == (uint16_t)KW_NASSIGN && p[15] == TMP_WORD(n) && p[16] == TMP_WORD(n + 3);
    OPERAND_MEMO* base = memo_base;
    pair_site = PAIR_SITE{p,
                          seg_code_gen,
                          n,
                          base,
                          memo_in(base, p[0]),
                          memo_in(base, p[4]),
                          memo_in(base, p[8]),
                          memo_in(base, p[2]),
                          quotient,
                          assigned};
    return true;
}

static __attribute__((noinline)) void element_row1_pair(RES* r)
{
    const uint16_t* p = line;
    const int n = nxtmp;
    const PAIR_SITE& s = pair_site;
    if ((p != s.at || s.gen != seg_code_gen || s.n != n || s.base != memo_base) && !pair_site_fill(p, n))
        [[unlikely]]
        return element_row1(r);
    const int wc = p[0], sw = p[2], wa = p[4], wb = p[8], tok = p[11];
    // The entries looked at together: an entry holds with its key and the
    // stamp in force (one of other bindings is no constant's, which alone
    // is taken up again).
    const OPERAND_MEMO *mc = s.mc, *ma = s.ma, *mb = s.mb, *ms = s.ms;
    const uint64_t st = bind_stamp;
    if (((mc->key ^ memo_key(wc, 1)) | (ma->key ^ memo_key(wa, 1)) | (mb->key ^ memo_key(wb, 1)) |
         (ms->key ^ memo_key(sw, 0)) | (mc->stamp ^ st) | (ma->stamp ^ st) | (mb->stamp ^ st) | (ms->stamp ^ st)) != 0)
        [[unlikely]]
        return element_row1(r);
    const int tc = mc->cls, ta = ma->cls, tb = mb->cls;
    int32_t v;
    if (is_int_type(ta) || is_int_type(tb) || !subscript_held(ms, &v)) [[unlikely]]
        return element_row1(r);
    int32_t cc, ca, cb;
    if (!element_cells3(mc->cell + 2, ma->cell + 2, mb->cell + 2, v, is_int_type(tc) ? 1 : 3, &cc, &ca, &cb))
        [[unlikely]]
        return element_row1(r);
    KV_ASSERT(n + 2 < STMPS);
    RES* ref = &xpxa_tstack[xpxa_tbase + n];
    const DEC* da = (const DEC*)(memory + ca);
    const DEC* db = (const DEC*)(memory + cb);
    if (!s.quotient) {
        if (!num_reals_at_once(tok, da, db, r)) [[unlikely]]
            return element_row1(r);
    } else if (tc == VT_REAL && !trace_vars_hook && element_row_quotient(r, p, n, cc, da, db)) {
        // A quotient next takes the two values itself.
        return;
    } else if (!num_reals_at_once(tok, da, db, r)) [[unlikely]]
        return element_row1(r);
    if (s.assigned && is_dec_type(tc) && !trace_vars_hook) [[likely]] {
        // The assignment run as u_nassign_after runs it for the target
        // kept as its temporary (which nothing else reads).
        nxtmp = n + 4;
        line = const_cast<uint16_t*>(p) + 17;
        xpxa_cur_tok = KW_NASSIGN;
        if (tc != VT_REAL || !real_kept_as_is(&r->v.d)) [[unlikely]]
            return store_dec_rounded(tc, wc, cc, &r->v.d, r);
        store_dec(cc, &r->v.d);
        r->id = wc;
        return;
    }
    element_target_kept(r, ref, tc | POINTER, wc, cc, n + 3, tok, p + 14);
}

// The assignment at a (its target the REAL element at cell of array id,
// whose reference is the temporary n - 3, its value r, the temporary
// after the operation's) run as u_nassign_after runs it, n temporaries
// then taken: stored here while nothing traces it, every other by
// u_nassign_after, the reference then kept as that temporary for it
// (nothing else reads it).
static void store_dec_rounded(int t, int id, int32_t cell, const DEC* v, RES* r);

static inline __attribute__((always_inline)) void element_update_stored(RES* r, uint16_t* a, int n, int32_t cell, int id)
{
    if (trace_vars_hook) [[unlikely]] {
        // The reference the assignment names, kept as its temporary.
        RES* ref = &xpxa_tstack[xpxa_tbase + n - 3];
        ref->type = VT_REAL | POINTER;
        ref->id = id;
        ref->v.cell = cell;
        nxtmp = n - 1;
        line = a;
        u_nassign_after(r);  // (which names the assignment's token itself)
        return;
    }
    nxtmp = n;
    line = a + 3;
    xpxa_cur_tok = KW_NASSIGN;
    if (!real_kept_as_is(&r->v.d)) [[unlikely]]
        return store_dec_rounded(VT_REAL, id, cell, &r->v.d, r);
    std::memcpy(memory + cell, &r->v.d, sizeof(DEC));
    r->id = id;
}

// An element reference of one subscript followed by the same element's
// value that a product, sum or difference takes next with a REAL variable
// or a constant of a fraction beside it, on either side, as the words
// show (X(K)=X(K)+AMT, X(K)=RATE*X(K), an array the memo holds): the
// element found once, the reference kept as its temporary and the value
// given to the operator in its cell, as element_symbol_taken gives it,
// the operation worked here, its result in r and the assignment after it
// run. Any other row, an element past its bounds and operands the
// operator refuses go to element_row1 with nothing written.
static __attribute__((noinline)) void element_row1_update(RES* r)
{
    const uint16_t* p = line;
    const int wx = p[0], sw = p[2], tok = p[7];
    const int n = nxtmp;
    const int own = TMP_WORD(n + 1);
    const bool first = p[8] == own;
    const int w = first ? p[9] : p[8];
    // The caller saw the tokens, the target's count and the array word
    // again; the value's count and subscript as a pair of words.
    uint32_t x_words;
    std::memcpy(&x_words, p + 5, 4);
    if (x_words != (1u | (uint32_t)sw << 16) || (!first && p[9] != own) || !(wx & w & 0x8000)) [[unlikely]]
        return element_row1(r);
    const OPERAND_MEMO* m = memo_of(wx);
    int32_t v;
    if (!memo_holds(m, wx, 1) || is_int_type(m->cls) || !subscript_peek(sw, &v)) [[unlikely]]
        return element_row1(r);
    const int cls = m->cls;
    const int32_t pairs = m->cell + 2;
    const int64_t k = element_offset1(pairs, v);
    NUM_VIEW vw;
    if (k < 0 || !num_view_word(w, &vw) || vw.kind != NV_REAL) [[unlikely]]
        return element_row1(r);
    const int32_t cell = pairs + 2 + 3 * (int32_t)k;
    const DEC* e = (const DEC*)(memory + cell);
    KV_ASSERT(n + 1 < STMPS);
    if (!num_reals_at_once(tok, first ? e : vw.d, first ? vw.d : e, r)) [[unlikely]]
        return element_row1(r);
    if (cls == VT_REAL && p[10] == KW_NASSIGN && p[11] == TMP_WORD(n) && p[12] == TMP_WORD(n + 2)) [[likely]]
        return element_update_stored(r, const_cast<uint16_t*>(p) + 10, n + 3, cell, wx);
    element_target_kept(r, &xpxa_tstack[xpxa_tbase + n], cls | POINTER, wx, cell, n + 2, tok, p + 10);
}

static __attribute__((noinline)) void element_ref1(RES* r)
{
    int32_t sv;
    int t = element_peek(r, &sv);
    if (t < 0) [[unlikely]]
        return aelem_ref_other(r);
    r->type = t | POINTER;
}

// The element handlers: the common element in line, every other (and every
// error) by num_element; the element operations right after one taken in
// line by element_chain, an element target of one subscript given a
// single operand by element_target1.
void u_aelem_ref(RES* r)
{
    const uint16_t* p = line;
    if (p[1] != 1)
        return aelem_ref_other(r);
    if (p[3] == (uint16_t)KW_NASSIGN)
        return element_target1(r);
    if (element_op_next(p[3])) {
        if (p[7] == (uint16_t)KW_AELEM_VAL &&
            (p == pair_site.at || (p[3] == (uint16_t)KW_AELEM_VAL && element_op_after(p[11]))))
            return element_row1_pair(r);
        if (p[4] == p[0] && p[3] == (uint16_t)KW_AELEM_VAL && element_op_after(p[7]))
            return element_row1_update(r);
        return element_row1(r);
    }
    element_ref1(r);
}

// The value row an element value of one subscript ran last
// (element_val_row), as pair_site keeps the rows of a target: at, gen
// and n as there, base the memo's then and mb the second value's entry.
struct VAL_PAIR_SITE {
    const uint16_t* at;
    uint32_t gen;
    int n;
    const OPERAND_MEMO* base;
    const OPERAND_MEMO *ma, *mb, *ms;
};
static VAL_PAIR_SITE val_pair_site;

// The row after an element value of one subscript (its words at p, its
// subscript's value sv, its cell and class t, r to be its value): a
// second decimal element value of the same subscript word that a
// product, sum or difference takes next (A(I)*B(I), X(K)-Y(K)) is given
// to the operator with the first where they lie, as element_pair_taken
// gives them, with fewer words and tests than element_chain looks at (the
// row of val_pair_site known by its place); every other row, and
// operands the operator refuses, go on by element_chain with the value
// in r.
static __attribute__((noinline)) void element_val_row(RES* r, const uint16_t* p, int32_t sv, int32_t cell, int t)
{
    const int n = nxtmp;
    VAL_PAIR_SITE& s = val_pair_site;
    if (p != s.at || s.gen != seg_code_gen || s.n != n || s.base != memo_base) [[unlikely]] {
        // The second value's count and subscript, and the operation's
        // temporaries, as pairs of words.
        uint32_t b_words, op_words;
        std::memcpy(&b_words, p + 5, 4);
        std::memcpy(&op_words, p + 8, 4);
        const uint32_t same = 1u | (uint32_t)p[2] << 16;
        const uint32_t ops = (uint32_t)TMP_WORD(n) | (uint32_t)TMP_WORD(n + 1) << 16;
        if (p[3] != (uint16_t)KW_AELEM_VAL || !element_op_after(p[7]) || !(p[2] & p[4] & 0x8000) ||
            ((b_words ^ same) | (op_words ^ ops)) != 0)
            goto chain;
        s = VAL_PAIR_SITE{p, seg_code_gen, n, memo_base, memo_of(p[0]), memo_of(p[4]), memo_of(p[2])};
    }
    {
        const int wb = p[4], tok = p[7];
        const OPERAND_MEMO* mb = s.mb;
        if (!is_int_type(t) && ((mb->key ^ memo_key(wb, 1)) | (mb->stamp ^ bind_stamp)) == 0 &&
            !is_int_type(mb->cls)) {
            const int32_t pb = mb->cell + 2;
            const int64_t kb = element_offset1(pb, sv);
            KV_ASSERT(n + 1 < STMPS);
            if (kb >= 0 && num_reals_at_once(tok, (const DEC*)(memory + cell),
                                             (const DEC*)(memory + pb + 2 + 3 * (int32_t)kb), r)) [[likely]] {
                nxtmp = n + 2;
                xpxa_cur_tok = tok;
                line = const_cast<uint16_t*>(p) + 10;
                if (*line == KW_NASSIGN)
                    u_nassign_after(r);
                return;
            }
        }
    }
chain:
    load_number(t, cell, r);
    element_chain_in<1>(r, p, sv, 0, cell);
}

static void element_val(RES* r)
{
    const uint16_t* p = line;
    int32_t sv;
    int t = element_peek(r, &sv);
    if (t < 0) [[unlikely]]
        return aelem_val_other(r);
    const int32_t cell = r->v.cell;
    if (element_op_next(*line))
        return element_val_row(r, p, sv, cell, t);
    load_number(t, cell, r);
}

// The row of val_pair_site once more (its place the element's): the two
// elements found together from the entries it keeps, told held by one
// test, and given to the operator where they lie as element_val_row gives
// them; every other element and row, and operands the operator refuses,
// the way element_val takes them, with nothing written.
static __attribute__((noinline)) void element_val_pair(RES* r)
{
    const uint16_t* p = line;
    const int n = nxtmp;
    const VAL_PAIR_SITE& s = val_pair_site;
    if (s.gen != seg_code_gen || s.n != n || s.base != memo_base) [[unlikely]]
        return element_val(r);
    const int wa = p[0], sw = p[2], wb = p[4], tok = p[7];
    const OPERAND_MEMO *ma = s.ma, *mb = s.mb, *ms = s.ms;
    const uint64_t st = bind_stamp;
    if (((ma->key ^ memo_key(wa, 1)) | (mb->key ^ memo_key(wb, 1)) | (ms->key ^ memo_key(sw, 0)) | (ma->stamp ^ st) |
         (mb->stamp ^ st) | (ms->stamp ^ st)) != 0) [[unlikely]]
        return element_val(r);
    int32_t v;
    if (is_int_type(ma->cls) || is_int_type(mb->cls) || !subscript_held(ms, &v)) [[unlikely]]
        return element_val(r);
    const int32_t pa = ma->cell + 2, pb = mb->cell + 2;
    uint64_t ba, bb;  // lower bound in the low half, count in the high
    std::memcpy(&ba, memory + pa, 8);
    std::memcpy(&bb, memory + pb, 8);
    int64_t ka, kb;
    if (ba == bb) [[likely]] {
        ka = kb = (int64_t)v - (int32_t)(uint32_t)ba;
        if ((uint64_t)ka >= (uint64_t)(int64_t)(int32_t)(uint32_t)(ba >> 32)) [[unlikely]]
            return element_val(r);
    } else {
        ka = element_offset1(pa, v);
        kb = element_offset1(pb, v);
        if ((ka | kb) < 0)
            return element_val(r);
    }
    KV_ASSERT(n + 1 < STMPS);
    if (!num_reals_at_once(tok, (const DEC*)(memory + pa + 2 + 3 * (int32_t)ka),
                           (const DEC*)(memory + pb + 2 + 3 * (int32_t)kb), r)) [[unlikely]]
        return element_val(r);
    nxtmp = n + 2;
    xpxa_cur_tok = tok;
    line = const_cast<uint16_t*>(p) + 10;
    if (*line == KW_NASSIGN)
        u_nassign_after(r);
}

void u_aelem_val(RES* r)
{
    if (line == val_pair_site.at) [[unlikely]]
        return element_val_pair(r);
    element_val(r);
}

void u_aelem_num(RES* r)
{
    int32_t sv;
    int t = element_peek(r, &sv);
    if (t < 0) [[unlikely]]
        return aelem_num_other(r);
    load_typed(t, r->v.cell, r);
}

void u_var_ref(RES* r)
{
    u_getref(r);
}

void u_var_val(RES* r)
{
    get_number(r);
}

void u_num_val(RES* r)
{
    get_number(r);
}

// The target symbol of an assignment that the memo does not hold: its
// class with its value cell in *cell, as plain_number finds it; or -1 with
// ref made as sym_ref makes it. A first use is given its storage after a
// single look at its entry.
static __attribute__((noinline)) int target_found(int w, RES* ref, int32_t* cell)
{
    if (trace_level < 4 && first_number_ref(w, sym_entry_fast(cur_segment, (uint16_t)w), ref))
        return -1;
    const OPERAND_MEMO* e;
    int c = plain_number_found(w, &e, cell);
    if (c <= 0) {
        sym_ref(w, ref);
        return -1;
    }
    return c;
}

// A REAL or SHORT value stored into the cell of a target of type t (REAL
// or SHORT) while nothing traces it, as ass_rval stores it (rounded to the
// type's digits, 22 or 21 through num_error before the store), and the
// value stored in r as the assignment's result. Apart: the ones that need
// rounding, and SHORT targets.
static __attribute__((noinline)) void store_dec_rounded(int t, int id, int32_t cell, const DEC* v, RES* r)
{
    const int prec = t == VT_REAL ? M_REAL_PRECISION : 6;
    DEC d = *v;
    if (!keeps_digits(&d, prec) && m_round_digits_in_line(&d, prec))
        num_error(t == VT_REAL ? ERR_REAL_OVERFLOW : ERR_SHORT_OVERFLOW);
    store_dec(cell, &d);
    r->type = VT_REAL;
    r->id = id;
    r->v.d = d;
}

static inline __attribute__((always_inline)) void store_dec_result(int t, int id, int32_t cell, const DEC* v, RES* r)
{
    if (t != VT_REAL || !real_kept_as_is(v)) [[unlikely]]
        return store_dec_rounded(t, id, cell, v, r);
    store_dec(cell, v);
    r->type = VT_REAL;
    r->id = id;
    r->v.d = *v;
}

// An INTEGER's cell given i, and the result as the cell reads back.
static inline __attribute__((always_inline)) void store_int_result(int id, int32_t cell, int32_t i, RES* r)
{
    memory[cell] = (MEMTYPE)i;
    r->type = VT_INTEGER;
    r->id = id;
    r->v.i = i;
}

// A REAL value d given to the variable w of class c at cell, its word
// passed: a REAL takes it rounded, an INTEGER a whole number that fits
// (false: any other class or value, and nothing was done).
static inline __attribute__((always_inline)) bool store_number(int c, int w, int32_t cell, const DEC* d, RES* r)
{
    int32_t i;
    if (c == VT_REAL) {
        line++;
        store_dec_result(c, w, cell, d, r);
        return true;
    }
    if (c == VT_INTEGER && whole_int(d, &i)) {
        line++;
        store_int_result(w, cell, i, r);
        return true;
    }
    return false;
}

static inline __attribute__((always_inline)) void nassign_ref_in(RES& ref, RES* r);

// Whether the REAL of a first use takes d as it stands: d needs no
// rounding to a REAL's digits (as keeps_digits tells), or is the canonical
// zero.
static inline __attribute__((always_inline)) bool first_value_kept(const DEC* d)
{
    if (real_kept_as_is(d)) [[likely]]
        return true;
    return d->dec_sign == DEC_NULL_SIGN || std::memcmp(d, &dec_zero_val, sizeof(DEC)) == 0;
}

// The first use of a local of the running segment reset by this
// activation, as u_memo_first_in marked its entry m (the stamp is that of
// its segment's bind_gen, so the entry lies in the table of then), given
// the value d: while it is still without a variable and a scalar number,
// with room, the segment's record of first uses with room and a value
// that needs no rounding (or the canonical zero), its REAL is made holding
// d as alloc_sym_real_quick makes it, its first use noted and the memo
// given its cell; false, with nothing changed, for every other.
static inline __attribute__((always_inline)) bool first_use_marked(OPERAND_MEMO* m, int w, const DEC* d)
{
    if (m->key != memo_key(w, MEMO_FIRST) || m->stamp != bind_stamp || trace_level >= 4) [[unlikely]]
        return false;
    SEGMENT* s = cur_segment;
    const unsigned ofs = (unsigned)w & 0x7fff;
    KV_ASSERT(ofs + 2 <= (unsigned)s->symsz);
    SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(s->symtab + ofs);
    FIRST_USES& f = first_uses_of(s);
    const uint16_t info = e->info;
    if (e->value != 0 || (info & 0xe00) || !is_num_class(sym_ptype(info)) || heap.v_avail < 1 || heap.avail < 4 ||
        f.seg != s || (unsigned)f.n >= (unsigned)FIRST_USE_ENTRIES || !first_value_kept(d)) [[unlikely]]
        return false;
    const int32_t at = heap.used;
    heap.used += 4;
    heap.avail -= 4;
    const int slot = add_var_quick(at);
    memory[at] = var_header(VT_REAL, 0);
    std::memcpy(memory + at + 1, d, sizeof(DEC));
    e->value = (uint16_t)slot;
    e->info = (uint16_t)(VT_REAL << 12 | (info & 0xf));
    f.ofs[f.n++] = (uint16_t)ofs;
    memo_keep(m, w, VT_REAL, 0, at + 1);
    return true;
}

// A number's first use (a SUB's local set at the start of every call)
// given a constant or a REAL variable the memo holds, or an INTEGER or
// REAL temporary, untraced: its REAL is made holding the value as the
// assignment stores it (a zero made the canonical zero), and r is the
// result. False, with nothing read or changed, for every other target or
// value.
static __attribute__((noinline)) bool first_given_value(int w, RES* r)
{
    const int v = *line;
    if (trace_level >= 4 || trace_vars_hook)
        return false;
    DEC d;
    if (v & 0x8000) {
        const OPERAND_MEMO* k = memo_of(v);
        if (!memo_holds(k, v, 0))
            return false;
        if (k->cls == SYM_CONST)
            d = k->d;
        else if (k->cls == VT_REAL)
            load_dec(k->cell, &d);
        else
            return false;
    } else {
        if (tmp_word_index(v) >= (unsigned)nxtmp)
            return false;
        const RES* t = xpxa_tmp_ptr(v);
        if (t->type == VT_REAL)
            d = t->v.d;
        else if (t->type == VT_INTEGER)
            m_from_int(t->v.i, &d);
        else
            return false;
    }
    OPERAND_MEMO* m = memo_of(w);
    if (first_use_marked(m, w, &d)) [[likely]] {
        line++;
        r->type = VT_REAL;
        r->id = w;
        r->v.d = d;
        return true;
    }
    SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)w);
    if ((e->info & 0xe00) || !is_num_class(sym_ptype(e->info)) || !sym_real_quick(e))
        return false;
    if (!keeps_digits(&d, M_REAL_PRECISION)) {
        if (!dec_is_zero(&d))
            return false;
        DEC z = d;
        round_real(&z, &d);
    }
    line++;
    int32_t cell = alloc_sym_real_quick(e, &d) + 1;
    memo_keep(memo_of(w), w, VT_REAL, 0, cell);
    r->type = VT_REAL;
    r->id = w;
    r->v.d = d;
    return true;
}

void u_nassign(RES* r)
{
    RES ref;
    int w = *line++;
    if (w & 0x8000) {
        const OPERAND_MEMO* m = memo_of(w);
        int32_t cell;
        int c;
        if (memo_holds(m, w, 0)) [[likely]] {
            c = m->cls;
            cell = m->cell;
        } else {
            if (first_given_value(w, r))
                return;
            c = target_found(w, &ref, &cell);
        }
        if (c == SYM_CONST) {
            sym_ref(w, &ref);  // a constant as a target: sym_access tells
        } else if (c < 0) {
            // ref is made
        } else {
            // A plain REAL or INTEGER variable given a temporary that needs
            // no rounding, untraced: stored and answered in line.
            int v = *line;
            if (IS_TMP_WORD(v) && !trace_vars_hook) {
                const RES* t = xpxa_tmp_ptr(v);
                if (t->type == VT_REAL) {
                    if (store_number(c, w, cell, &t->v.d, r))
                        return;
                } else if (c == VT_INTEGER && t->type == VT_INTEGER) {
                    line++;
                    store_int_result(w, cell, t->v.i, r);
                    return;
                }
            }
            ref.type = c | POINTER;
            ref.id = w;
            ref.v.cell = cell;
        }
    } else {
        // An element reference: its type, id and cell are all it holds.
        const RES* p = xpxa_tmp_ptr(w);
        KV_ASSERT(p->type & POINTER);
        ref.type = p->type;
        ref.id = p->id;
        ref.v.cell = p->v.cell;
    }
    nassign_ref_in(ref, r);
}

// The numeric assignment to ref (made) of the value word at line, into r.
static inline __attribute__((always_inline)) void nassign_ref_in(RES& ref, RES* r)
{
    int w = *line;
    const RES* t = IS_TMP_WORD(w) ? xpxa_tmp_ptr(w) : nullptr;
    if (t && (t->type == VT_REAL || t->type == VT_SHORT)) {
        line++;
        // A REAL or SHORT element (or variable) untraced: stored and
        // answered in line.
        int tt = RES_BASETYPE(ref.type);
        if (is_dec_type(tt) && !trace_vars_hook) {
            store_dec_result(tt, ref.id, ref.v.cell, &t->v.d, r);
            return;
        }
        ass_rval(&ref, &t->v.d);
    } else if (t && (t->type == VT_INTEGER || t->type == VT_DINTEGER)) {
        line++;
        ass_ival(&ref, t->v.i);
    } else if (is_int_type(RES_BASETYPE(ref.type))) {
        // An INTEGER target takes the value rounded as u_getint rounds it;
        // a whole constant or an INTEGER variable the memo holds gives its
        // INTEGER at once.
        int32_t i;
        if (subscript_peek(w, &i)) {
            line++;
        } else {
            RES val;
            i = u_getint(&val);
        }
        if (!trace_vars_hook) {
            // Stored as ass_ival stores it; the result is what it reads back.
            store_int_result(ref.id, ref.v.cell, i, r);
            return;
        }
        ass_ival(&ref, i);
    } else {
        RES val;
        u_getnum(&val);
        do_nass(&ref, &val);
    }
    int id = ref.id;
    load_value(RES_BASETYPE(ref.type), ref.v.cell, r);
    r->id = id;
}

// The assignment that is the next operation, given r, the REAL result of
// the operation just run, as its value: run at once, as the evaluator
// would run it after keeping r as the next temporary. A REAL variable the
// memo holds (or an INTEGER one given a whole number that fits) and a
// REAL or SHORT element (or variable) reference take the value here
// while nothing traces them; every other target is given it by
// u_nassign, as the evaluator would call it. The temporary r becomes is
// counted as the evaluator counts it, and the word pointer, the count of
// temporaries and r are then as u_nassign leaves them; where the value is
// stored here the temporary is not given r's record, as nothing reads it
// but the assignment (its value word is the one word that names it). real, when given, is r's value as
// a REAL target stores it (rounded to its digits, without an error),
// stored as it is; whole, when given, is the integer whose digits r
// holds, which an INTEGER target takes when it fits (as real2int gives it
// for those digits). False, with nothing read or changed, when the
// assignment's value is not r, which the evaluator then runs in its turn.
static __attribute__((noinline)) void nassign_general(RES* r, uint16_t* p)
{
    xpxa_tstack[xpxa_tbase + nxtmp++] = *r;
    line = p + 1;
    xpxa_cur_tok = KW_NASSIGN;
    u_nassign(r);
}

static __attribute__((noinline)) void nassign_ref(RES& ref, RES* r)
{
    nassign_ref_in(ref, r);
}

// The target symbol of nassign_missed found the general way (w is the
// target's word, v the temporary r was kept as): found as u_nassign finds
// it (target_found, which keeps it in the memo) and given the value as
// u_nassign gives it. A zero at a number's first use is made the canonical
// zero here.
static __attribute__((noinline)) void nassign_missed_other(RES* r, RES* v, int w)
{
    if (trace_level < 4) {
        SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)w);
        if (!(e->info & 0xe00) && is_num_class(sym_ptype(e->info)) && sym_real_quick(e) && dec_is_zero(&v->v.d)) {
            // A zero is stored as the canonical zero.
            DEC d;
            round_real(&v->v.d, &d);
            int32_t cell = alloc_sym_real_quick(e, &d) + 1;
            memo_keep(memo_of(w), w, VT_REAL, 0, cell);
            line++;
            r->type = VT_REAL;
            r->id = w;
            r->v.d = d;
            return;
        }
    }
    RES ref;
    int32_t cell;
    int c = target_found(w, &ref, &cell);
    if (c == SYM_CONST) {
        sym_ref(w, &ref);  // a constant as a target: sym_access tells
    } else if (c > 0) {
        if (store_number(c, w, cell, &v->v.d, r))
            return;
        ref.type = c | POINTER;
        ref.id = w;
        ref.v.cell = cell;
    } else {
        // A reference made (a first use given its storage, say): a REAL
        // or SHORT one takes the REAL value as nassign_ref gives it.
        int tt = RES_BASETYPE(ref.type);
        if ((ref.type & POINTER) && is_dec_type(tt)) {
            line++;
            store_dec_result(tt, ref.id, ref.v.cell, &v->v.d, r);
            return;
        }
    }
    nassign_ref(ref, r);
}


// A target symbol the memo does not hold (a SUB's own variable at its
// first assignment of a call, say), after r is kept as the next temporary.
// A number's first use given a value that needs no rounding, the common
// case, is served here: its REAL is made holding the value, as
// first_number_ref makes it and the assignment then stores it. Every other
// target and value is nassign_missed_other's.
static __attribute__((noinline)) void nassign_missed_found(RES* r, uint16_t* p)
{
    RES* v = &xpxa_tstack[xpxa_tbase + nxtmp++];
    line = p + 2;
    xpxa_cur_tok = KW_NASSIGN;
    int w = p[1];
    if (trace_level < 4) {
        SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)w);
        if (!(e->info & 0xe00) && is_num_class(sym_ptype(e->info)) && sym_real_quick(e) &&
            keeps_digits(&r->v.d, M_REAL_PRECISION)) [[likely]] {
            int32_t cell = alloc_sym_real_quick(e, &r->v.d) + 1;
            memo_keep(memo_of(w), w, VT_REAL, 0, cell);
            line++;
            r->type = VT_REAL;
            r->id = w;
            return;
        }
    }
    *v = *r;
    nassign_missed_other(r, v, w);
}

// The same, given m, the memo entry of the target word p[1] that the
// caller has just found holding no variable: a first use marked there is
// served at once.
static __attribute__((noinline)) void nassign_missed(RES* r, uint16_t* p, OPERAND_MEMO* m)
{
    const int w0 = p[1];
    if (first_use_marked(m, w0, &r->v.d)) [[likely]] {
        nxtmp++;
        line = p + 3;
        xpxa_cur_tok = KW_NASSIGN;
        r->type = VT_REAL;
        r->id = w0;
        return;
    }
    nassign_missed_found(r, p);
}

// A whole number z as an INTEGER target takes it: the same integer when it
// fits, as real2int gives it for z's digits (false for any other).
static inline bool int_of_whole(int64_t z, int32_t* i)
{
    if (z != (int32_t)z)
        return false;
    *i = (int32_t)z;
    return true;
}

// nassign_after's target w (p[1]) of class cls other than REAL, which the
// memo holds at cell (whole as nassign_after has it): an INTEGER given a
// whole number that fits is stored here, every other goes the general
// way. Apart, so that the usual REAL target takes fewer registers.
static __attribute__((noinline)) void nassign_after_other_var(RES* r, uint16_t* p, int cls, int32_t cell,
                                                             const int64_t* whole)
{
    int32_t i;
    if (cls != VT_INTEGER || !(whole ? int_of_whole(*whole, &i) : whole_int(&r->v.d, &i)))
        return nassign_general(r, p);
    // An INTEGER variable given a whole number that fits.
    nxtmp++;
    line = p + 3;
    xpxa_cur_tok = KW_NASSIGN;
    store_int_result(p[1], cell, i, r);
}

static inline __attribute__((always_inline)) bool nassign_after(RES* r, const DEC* real, const int64_t* whole)
{
    uint16_t* p = line;
    KV_ASSERT(p[0] == KW_NASSIGN);
    // The value is the temporary r becomes.
    if (p[2] != TMP_WORD(nxtmp))
        return false;
    int w = p[1];
    int t, id;
    int32_t cell;
    if (trace_vars_hook) [[unlikely]] {
        nassign_general(r, p);
        return true;
    }
    if (w & 0x8000) {
        const OPERAND_MEMO* m = memo_of(w);
        if (!memo_holds(m, w, 0)) [[unlikely]] {
            nassign_missed(r, p, const_cast<OPERAND_MEMO*>(m));
            return true;
        }
        cell = m->cell;
        if (m->cls != VT_REAL) {
            nassign_after_other_var(r, p, m->cls, cell, whole);
            return true;
        }
        t = VT_REAL;
        id = w;
    } else {
        const RES* ref = tmp_word_index(w) < (unsigned)nxtmp ? xpxa_tmp_ptr(w) : nullptr;
        t = ref ? RES_BASETYPE(ref->type) : 0;
        if (!ref || !(ref->type & POINTER) || !is_dec_type(t)) {
            nassign_general(r, p);
            return true;
        }
        id = ref->id;
        cell = ref->v.cell;
    }
    nxtmp++;
    line = p + 3;
    xpxa_cur_tok = KW_NASSIGN;
    if (real && t == VT_REAL) {
        store_dec(cell, real);
        r->id = id;
        r->v.d = *real;
        return true;
    }
    // r holds the value: stored from there.
    if (t != VT_REAL || !real_kept_as_is(&r->v.d)) [[unlikely]] {
        store_dec_rounded(t, id, cell, &r->v.d, r);
        return true;
    }
    store_dec(cell, &r->v.d);
    r->type = VT_REAL;
    r->id = id;
    return true;
}

bool u_nassign_after(RES* r)
{
    return nassign_after(r, nullptr, nullptr);
}

bool u_nassign_after_real(RES* r, const DEC* real)
{
    return nassign_after(r, real, nullptr);
}

bool u_nassign_after_whole(RES* r, int64_t z)
{
    return nassign_after(r, nullptr, &z);
}

// An INTEGER element target (a reference the assignment names by its
// temporary) of such an integer z, untraced: when z fits, stored and
// answered as the general way stores it and reads it back (the element's
// value, named by its array), the temporary counted as u_nassign_after_int
// counts it; false, with nothing read or changed, for every other.
static inline __attribute__((always_inline)) bool element_after_int(RES* r, int64_t z)
{
    uint16_t* p = line;
    const int w = p[1];
    int32_t i;
    if ((w & 0x8000) || p[2] != TMP_WORD(nxtmp) || trace_vars_hook || !int_of_whole(z, &i))
        return false;
    const unsigned k = tmp_word_index(w);
    if (k >= (unsigned)nxtmp)
        return false;
    const RES* ref = &xpxa_tstack[xpxa_tbase + k];
    if (ref->type != (VT_INTEGER | POINTER))
        return false;
    const int id = ref->id;
    const int32_t cell = ref->v.cell;
    KV_ASSERT(nxtmp < STMPS);
    nxtmp++;
    line = p + 3;
    xpxa_cur_tok = KW_NASSIGN;
    store_int_result(id, cell, i, r);
    return true;
}

// Any other target of such an integer, apart: the usual one takes no
// call of its own.
static __attribute__((noinline)) void nassign_after_int_other(RES* r, int64_t z)
{
    if (element_after_int(r, z))
        return;
    dec_from_whole(z, &r->v.d);
    nassign_after(r, nullptr, &z);
}

// The operators in numeric.cpp take these in line (at link time).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) bool u_real_target_at(const uint16_t* p, int* id, int32_t* cell)
{
    KV_ASSERT(p[0] == KW_NASSIGN);
    if (p[2] != TMP_WORD(nxtmp) || trace_vars_hook)
        return false;
    const int w = p[1];
    if (w & 0x8000) {
        const OPERAND_MEMO* m = memo_of(w);
        if (!memo_holds(m, w, 0) || m->cls != VT_REAL)
            return false;
        *id = w;
        *cell = m->cell;
        return true;
    }
    if (tmp_word_index(w) >= (unsigned)nxtmp)
        return false;
    const RES* ref = xpxa_tmp_ptr(w);
    if (ref->type != (VT_REAL | POINTER))
        return false;
    *id = ref->id;
    *cell = ref->v.cell;
    return true;
}

__attribute__((always_inline)) void u_real_stored_at(RES* r, const uint16_t* p, int id, int32_t cell,
                                                     const DEC* real)
{
    KV_ASSERT(nxtmp < STMPS);
    nxtmp++;
    line = const_cast<uint16_t*>(p) + 3;
    xpxa_cur_tok = KW_NASSIGN;
    store_dec(cell, real);
    r->type = VT_REAL;
    r->id = id;
    r->v.d = *real;
}

__attribute__((always_inline)) void u_nassign_after_int(RES* r, int64_t z)
{
    uint16_t* p = line;
    KV_ASSERT(p[0] == KW_NASSIGN);
    int w = p[1];
    int32_t i;
    if ((w & 0x8000) && p[2] == TMP_WORD(nxtmp) && !trace_vars_hook && int_of_whole(z, &i)) [[likely]] {
        const OPERAND_MEMO* m = memo_of(w);
        if (memo_holds(m, w, 0) && m->cls == VT_INTEGER) [[likely]] {
            nxtmp++;
            line = p + 3;
            xpxa_cur_tok = KW_NASSIGN;
            store_int_result(w, m->cell, i, r);
            return;
        }
    }
    nassign_after_int_other(r, z);
}
#pragma GCC diagnostic pop

// ---- number formats --------------------------------------------------------

// Scientific form: sign, first digit, further digits, exponent.
static void sci_form(char* buf, char sign, const char* dg, int nd, int ex)
{
    char es = ex < 0 ? '-' : '+';
    int ea = ex < 0 ? -ex : ex;
    if (nd > 1)
        std::sprintf(buf, "%c%c.%.*sE%c%02d", sign, dg[0], nd - 1, dg + 1, es, ea);
    else
        std::sprintf(buf, "%c%cE%c%02d", sign, dg[0], es, ea);
}

void copy_text(char* dst, size_t size, const char* src)
{
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// The sign character, then the text: the number's final form.
static inline void signed_text(char* buf, char sign, const char* txt, size_t len)
{
    buf[0] = sign;
    std::memcpy(buf + 1, txt, len);
    buf[len + 1] = 0;
}

// The decimal digits of the base-100 digits 0 to 99, two a digit.
static constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
    "81828384858687888990919293949596979899";

// STANDARD's plain notation of a number of at most 14 significant digits
// whose point lies at most 14 places from its first digit: its digits as
// they stand, trailing zeros gone, which is what the general route writes
// (its 14 digits need no rounding then). Any other number goes the
// general route.
static __attribute__((noinline)) int nformat_plain(char* buf, const DEC* d)
{
    int nd = d->dec_ndgts;
    if (nd < 1 || nd > 7 || dec_is_null(d) || d->dec_dgts[0] == 0)
        return nformat_general(buf, d);
    int lead = d->dec_dgts[0] < 10;
    int k = 2 * d->dec_exp - lead;  // digits before the point
    if (2 * nd - lead > M_REAL_PRECISION || k < -14 || k > 14)
        return nformat_general(buf, d);
    // The digit pairs side by side; the digits start after the first
    // pair's leading zero.
    char pr[16];
    for (int i = 0; i < nd; i++) {
        unsigned v = d->dec_dgts[i];
        if (v > 99)
            return nformat_general(buf, d);
        std::memcpy(pr + 2 * i, digit_pairs + 2 * v, 2);
    }
    const char* dg = pr + lead;
    int n = 2 * nd - lead;
    while (n > 1 && dg[n - 1] == '0')
        n--;
    char* q = buf;
    *q++ = d->dec_sign == DEC_NEG ? '-' : ' ';
    if (k >= n) {
        std::memcpy(q, dg, (size_t)n);
        std::memset(q + n, '0', (size_t)(k - n));
        q += k;
    } else if (k > 0) {
        std::memcpy(q, dg, (size_t)k);
        q[k] = '.';
        std::memcpy(q + k + 1, dg + k, (size_t)(n - k));
        q += n + 1;
    } else {
        *q++ = '.';
        std::memset(q, '0', (size_t)-k);
        std::memcpy(q - k, dg, (size_t)n);
        q += n - k;
    }
    *q = 0;
    return (int)(q - buf);
}

int nformat(char* buf, const DEC* d)
{
    int64_t whole;
    if ((num_format & 0x300) == NF_STANDARD && dec_whole(d, &whole)) {
        // A whole number below 10^10 in STANDARD: the sign, then its digits
        // as they stand, which is what the general route writes.
        // The decimal digits come two a base-100 digit (the first without
        // its leading zero), then two zeros for every place after the
        // last significant one.
        const char* pairs = digit_pairs;
        char* q = buf;
        *q++ = whole < 0 ? '-' : ' ';
        int nd = d->dec_ndgts, e = d->dec_exp;
        if (nd == 0) {
            *q++ = '0';
        } else {
            const char* g = pairs + 2 * d->dec_dgts[0];
            if (g[0] != '0')
                *q++ = g[0];
            *q++ = g[1];
            for (int i = 1; i < e; i++) {
                g = pairs + 2 * (i < nd ? d->dec_dgts[i] : 0);
                *q++ = g[0];
                *q++ = g[1];
            }
        }
        *q = 0;
        return (int)(q - buf);
    }
    if ((num_format & 0x300) == NF_STANDARD)
        return nformat_plain(buf, d);
    return nformat_general(buf, d);
}

// Every number and format, by its digits.
__attribute__((noinline)) int nformat_general(char* buf, const DEC* d)
{
    char dg[40];
    int pos = 0, neg = 0;
    int s = m_sign(d);
    char sign = s < 0 ? '-' : ' ';
    int kind = num_format & 0x300;
    int n = num_format & 0xff;

    if (kind == NF_FLOAT) {
        copy_text(dg, sizeof dg, m_digits(d, n + 1, &pos, &neg));
        int ex = s == 0 ? pos : pos - 1;
        sci_form(buf, sign, dg, n + 1, ex);
        return (int)std::strlen(buf);
    }
    copy_text(dg, sizeof dg, m_digits(d, M_REAL_PRECISION, &pos, &neg));
    int nd = M_REAL_PRECISION;
    while (nd > 1 && dg[nd - 1] == '0')
        nd--;
    int k = s == 0 ? 0 : pos;
    bool sci = k < -14 || k > 14;
    if (kind == NF_FIXED && n > 0 && k >= 0 && k + n + 2 > 29)
        sci = true;
    if (s != 0 && sci) {
        sci_form(buf, sign, dg, nd, k - 1);
        return (int)std::strlen(buf);
    }
    char txt[64];
    if (kind == NF_FIXED) {
        m_to_field(d, txt, 29, n);
        const char* p = txt;
        while (*p == ' ' || *p == '-')
            p++;
        if (s != 0 && p[0] == '0' && p[1] == '.')
            p++;
        size_t len = std::strlen(p);
        signed_text(buf, sign, p, len);
        return (int)len + 1;
    }
    // STANDARD, plain notation: 14 significant digits, trailing zeros gone.
    char* q = txt;
    if (s == 0) {
        *q++ = '0';
    } else if (k > 0) {
        for (int i = 0; i < k; i++)
            *q++ = i < nd ? dg[i] : '0';
        if (nd > k) {
            *q++ = '.';
            for (int i = k; i < nd; i++)
                *q++ = dg[i];
        }
    } else {
        *q++ = '.';
        for (int i = 0; i < -k; i++)
            *q++ = '0';
        for (int i = 0; i < nd; i++)
            *q++ = dg[i];
    }
    signed_text(buf, sign, txt, (size_t)(q - txt));
    return (int)(q - txt) + 1;
}

int bcd_to_real(const uint16_t* w, DEC* d)
{
    // Twelve BCD digits: a nibble above 9 is no decimal digit and would be
    // read as hex text, so it is refused.
    for (int i = 1; i < 4; i++)
        for (int sh = 0; sh < 16; sh += 4)
            if (((w[i] >> sh) & 0xf) > 9) {
                m_zero(d);
                return ERR_BAD_NUMBER;
            }
    char buf[40];
    int ex = (int16_t)w[0] >> 6;  // the exponent of 0.d1d2..., signed
    int n = std::snprintf(buf, sizeof buf, "%c0.%04x%04x%04xE%d", (w[0] & 1) ? '-' : '+', w[1], w[2], w[3], ex);
    return m_from_text(buf, n, d);
}

// ---- statements --------------------------------------------------------------

int xstandard(int)
{
    num_format = NF_STANDARD;
    return 0;
}

static int format_digits(int max, int kind)
{
    RES r;
    xpxa_eval(&r);
    int32_t n = mkint(&r);
    if (n < 0 || n > max)
        return ERR_VALUE;
    num_format = kind | n;
    return 0;
}

int xfixed(int) { return format_digits(14, NF_FIXED); }
int xfloat(int) { return format_digits(13, NF_FLOAT); }

int xdefault_on(int)
{
    default_on = 1;
    return 0;
}

int xdefault_off(int)
{
    default_on = 0;
    return 0;
}
