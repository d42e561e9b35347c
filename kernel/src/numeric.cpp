// Numeric operators and functions.
#include "numeric.h"
#include "decpair.h"
#include "errcodes.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "basic.h"
#include "decmath.h"
#include "exec.h"
#include "jmpframe.h"
#include "kwcodes.h"
#include "kvassert.h"
#include "nutil.h"
#include "progseg.h"
#include "xpxa_loop.h"

// ---- results ---------------------------------------------------------------

static inline void set_real(RES* r, const DEC* d)
{
    r->type = VT_REAL;
    r->id = 0;
    r->v.d = *d;
}

static inline void set_int(RES* r, int32_t i)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = i;
}

// The result of an operation that an assignment takes next (X = A op B,
// X = INT(A), the usual lines; the handlers below give a REAL) is stored by it at once.
static inline __attribute__((always_inline)) void assigned_next(RES* r)
{
    if (*line == KW_NASSIGN)
        u_nassign_after(r);
}

// The next operand as a DEC.
static inline void get_dec(DEC* d)
{
    RES t;
    u_getreal(&t);
    *d = t.v.d;
}

// The largest REAL, negated when neg.
static inline void largest(DEC* d, bool neg)
{
    m_max(d);
    if (neg)
        m_neg(d, d);
}

// ---- arithmetic ------------------------------------------------------------

static void num_neg_of(RES* r)
{
    DEC a, x;
    get_dec(&a);
    m_neg(&a, &x);
    set_real(r, &x);
}

void num_neg(RES* r)
{
    num_neg_of(r);
    assigned_next(r);
}

// Both operands as whole numbers: an INTEGER, or a REAL that dec_whole
// takes (below 10^10, in the library's form). Such operands meet in exact
// 64-bit arithmetic: the library gives a sum, difference or product of
// them that fits in its digits exactly, and in the form that
// dec_from_whole builds. An INTEGER or a whole constant gives its value at
// once; both are first looked at for a plain fraction, before either
// one's digits are read.
static inline __attribute__((always_inline)) bool whole_views(const NUM_VIEW* a, const NUM_VIEW* b, int64_t* x, int64_t* y)
{
    if ((a->kind == NV_REAL && !dec_maybe_whole(a->d)) || (b->kind == NV_REAL && !dec_maybe_whole(b->d)))
        return false;
    if (a->kind != NV_REAL)
        *x = a->i;
    else if (!dec_whole_digits(a->d, x))
        return false;
    if (b->kind != NV_REAL)
        *y = b->i;
    else if (!dec_whole_digits(b->d, y))
        return false;
    return true;
}

// A view's value as a DEC: a REAL where it lies, an INTEGER converted
// into t as u_getreal converts it.
static inline const DEC* view_dec(const NUM_VIEW* v, DEC* t)
{
    if (v->kind != NV_INT)
        return v->d;
    m_from_int(v->i, t);
    return t;
}

// The operands of the in-line ways as decimals when at most one of them is
// an INTEGER: REALs and constants where they lie, an INTEGER as m_from_int
// makes it, built into t in line. False, for the general way, when the
// INTEGER is zero or of more than eight decimal digits.
static inline __attribute__((always_inline)) bool decimal_pair(const NUM_VIEW& va, const NUM_VIEW& vb, DEC* t,
                                                              const DEC** pa, const DEC** pb)
{
    if (va.kind == NV_INT) [[unlikely]] {
        *pb = vb.d;
        *pa = t;
        return dec_from_short_whole(va.i, t);
    }
    *pa = va.d;
    if (vb.kind == NV_INT) [[unlikely]] {
        *pb = t;
        return dec_from_short_whole(vb.i, t);
    }
    *pb = vb.d;
    return true;
}

enum { OP_SUB, OP_ADD, OP_MUL, OP_DIV };

static inline bool unit_quotient(const DEC* a, const DEC* b, DEC* r)
{
    if (!dec_is_unit_power(b))
        return false;
    return dec_unit_scaled(a, a->dec_exp - b->dec_exp + 1, a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG, r);
}

// The exact result of whole operands when the library's digits hold it
// (below 10^16), else false.
static inline bool whole_result(int op, int64_t x, int64_t y, int64_t* z)
{
    switch (op) {
    case OP_SUB: *z = x - y; break;
    case OP_ADD: *z = x + y; break;
    default:
        if (__builtin_mul_overflow(x, y, z))
            return false;
        break;
    }
    return *z < 10000000000000000ll && *z > -10000000000000000ll;
}

// A binary operation of the numeric layer (whole operands of + - * in
// 64-bit integers); its error (overflow 23, zero divisor 31) goes through
// num_error, so DEFAULT ON keeps the saturated value the layer left.
// True when the assignment after the operation ran already (see below).
template <int OP>
static inline __attribute__((always_inline)) bool binary_of(RES* r, const NUM_VIEW& va, const NUM_VIEW& vb)
{
    int64_t x, y, z;
    // The result goes straight into r, which neither operand is.
    r->type = VT_REAL;
    r->id = 0;
    DEC* d = &r->v.d;
    // Two REALs multiply by the library at once: of whole operands in its
    // form its product is the exact one (short operands take its short
    // way), the very record the integers would give.
    const bool reals = OP == OP_MUL && va.kind != NV_INT && vb.kind != NV_INT;
    // A whole REAL counted up by a little (S+1) keeps its digits but the
    // units digit, which is raised: seen on its bytes, before its integer
    // is worked out.
    unsigned at;
    if (OP == OP_ADD && va.kind == NV_REAL && vb.kind != NV_REAL && dec_units_raise_by(va.d, vb.i, &at)) {
        *d = *va.d;
        d->dec_dgts[at] = (uint8_t)(d->dec_dgts[at] + vb.i);
        return false;
    }
    if (OP != OP_DIV && !reals && whole_views(&va, &vb, &x, &y) && whole_result(OP, x, y, &z)) {
        // A REAL counted up or down by a little (S+1, N-1) keeps its
        // digits but the units digit, which is moved.
        if ((OP == OP_ADD || OP == OP_SUB) && va.kind == NV_REAL) {
            dec_whole_after(va.d, x, z, d);
            return false;
        }
        // Of INTEGERs and whole constants (the counts and indexes kept in
        // INTEGER variables) the integer goes with it to the assignment
        // after the operation, which an INTEGER target takes as it is.
        static_assert(NV_INT == 0 && NV_WHOLE == 1 && NV_REAL == 2);
        if (((va.kind | vb.kind) & NV_REAL) == 0 && *line == KW_NASSIGN) {
            dec_from_whole(z, d);
            u_nassign_after_whole(r, z);
            return true;
        }
        dec_from_whole(z, d);
        return false;
    }
    // REAL operands are read where they are; INTEGER ones converted.
    DEC a, b;
    const DEC* pa = view_dec(&va, &a);
    const DEC* pb = view_dec(&vb, &b);
    switch (OP) {
    case OP_SUB:
        if (!sum_in_line(pa, pb, 1, d))
            num_error(m_sub(pa, pb, d));
        break;
    case OP_ADD:
        if (!sum_in_line(pa, pb, 0, d))
            num_error(m_add(pa, pb, d));
        break;
    case OP_MUL:
        // The usual product of short operands (a price times a quantity)
        // in line, as the layer's m_mul gives it with no error.
        if (!unit_product(pa, pb, d) && !dec_mul_near(pa, pb, d))
            num_error(m_mul(pa, pb, d));
        break;
    default:
        if (!unit_quotient(pa, pb, d))
            num_error(m_div(pa, pb, d));
        break;
    }
    return false;
}

// The operands fetched the general way (any the memo or a temporary does
// not give at once), apart: the spare records it needs, and what it keeps
// across its calls, are then no cost of the usual operation.
template <int OP>
static __attribute__((noinline)) void binary_fetched(RES* r)
{
    NUM_VIEW va, vb;
    RES sa, sb;
    u_numviews_fetched(&va, &vb, &sa, &sb);
    if (!binary_of<OP>(r, va, vb))
        assigned_next(r);
}

template <int OP>
static inline void binary(RES* r)
{
    NUM_VIEW va, vb;
    // A sum keeps the general fetch in line: apart, the usual sum of a
    // whole REAL and a small whole number takes a few instructions more,
    // while each of the other operators takes fewer.
    if (OP == OP_ADD) {
        RES sa, sb;
        u_getnum_views(&va, &vb, &sa, &sb);
        if (!binary_of<OP>(r, va, vb))
            assigned_next(r);
        return;
    }
    if (!u_numviews_at(&va, &vb)) [[unlikely]]
        return binary_fetched<OP>(r);
    if (!binary_of<OP>(r, va, vb))
        assigned_next(r);
}

// An operand of the quotient as a decimal: a REAL or a constant where it
// lies, an INTEGER as m_from_int makes it, built into t; false for an
// INTEGER zero or one of more than eight decimal digits.
static inline __attribute__((always_inline)) bool quotient_operand(const NUM_VIEW& v, DEC* t, const DEC** p)
{
    if (v.kind != NV_INT) [[likely]] {
        *p = v.d;
        return true;
    }
    *p = t;
    return dec_from_short_whole(v.i, t);
}

// A quotient the general way, kept apart from the usual ones below.
static __attribute__((noinline)) void quotient_general(RES* r) { binary<OP_DIV>(r); }

// A quotient of two decimals, the divisor no power of 100, that no
// assignment takes next: apart, so that the usual quotient a REAL target
// takes keeps to fewer registers.
static __attribute__((noinline)) void quotient_alone(RES* r, const DEC* pa, const DEC* pb, uint16_t* p)
{
    if (!decdiv_near(pa, pb, &r->v.d)) [[unlikely]]
        return quotient_general(r);
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
}

// A quotient of two decimals, the divisor no power of 100, that an
// assignment other than to a REAL takes next: the quotient and its
// rounding to a REAL's digits worked out together, the assignment given
// both.
static __attribute__((noinline)) void quotient_assigned(RES* r, const DEC* pa, const DEC* pb, uint16_t* p)
{
    DEC real;
    if (!decdiv_real(pa, pb, &r->v.d, &real)) [[unlikely]]
        return quotient_general(r);
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
    u_nassign_after_real(r, &real);
}

// The usual quotients, which neither call nor keep anything across a
// call: two decimals (REALs, constants, or INTEGERs made decimals), the
// divisor a power of 100 (the other's digits shifted) or the two divided
// in line as the library's decdiv divides them with no error. A REAL
// target taking the quotient next is given it with its rounding to the
// target's digits, worked out with the quotient. Both operands are looked
// at before line moves; anything else (a null, a zero divisor, a result
// out of the range) goes the general way from the start, which takes the
// same steps in the same order.
void num_div(RES* r)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    if (!u_numviews_peek(p, &va, &vb)) [[unlikely]]
        return quotient_general(r);
    DEC ta, tb;
    const DEC *pa, *pb;
    if (!quotient_operand(va, &ta, &pa) || !quotient_operand(vb, &tb, &pb)) [[unlikely]]
        return quotient_general(r);
    if (dec_is_unit_power(pb)) [[unlikely]] {
        if (!unit_quotient(pa, pb, &r->v.d))
            return quotient_general(r);
        // A REAL target taking the shifted digits as they are (cents to an
        // amount) is given them at once.
        int id;
        int32_t cell;
        if (p[2] == KW_NASSIGN && u_real_target_at(p + 2, &id, &cell) &&
            num_keeps_digits(&r->v.d, M_REAL_PRECISION)) [[likely]]
            return u_real_stored_at(r, p + 2, id, cell, &r->v.d);
        r->type = VT_REAL;
        r->id = 0;
        line = p + 2;
        assigned_next(r);
        return;
    }
    if (p[2] != KW_NASSIGN)
        return quotient_alone(r, pa, pb, p);
    // A REAL target takes the quotient rounded to its digits alone, worked
    // out into r, which the target's store leaves holding it; any other
    // (r then written again) takes the quotient as well.
    int id;
    int32_t cell;
    if (decdiv_to_real(pa, pb, &r->v.d) && u_real_target_at(p + 2, &id, &cell)) [[likely]]
        return u_real_stored_at(r, p + 2, id, cell, &r->v.d);
    quotient_assigned(r, pa, pb, p);
}

// The whole result z of INTEGERs and whole constants, as binary_of gives
// it: its digits, and its integer with it to an assignment after it.
static inline __attribute__((always_inline)) void whole_at_once(RES* r, uint16_t* p, int64_t z)
{
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
    if (*line == KW_NASSIGN)
        return u_nassign_after_int(r, z);
    dec_from_whole(z, &r->v.d);
}

// A sum or difference (neg 1) of two decimals, REALs or constants, one at
// least a REAL, that the in-line steps below refuse: their digits far
// apart or more than the eight positions hold (a total and a quotient's
// sixteen digits). The library's own steps for them, which it gives with
// no error, without the numeric layer's call around them; true with the
// result in r and line past the operands, false with nothing changed for
// every other (a zero, a null, an INTEGER among them).
static inline __attribute__((always_inline)) bool sum_of_decimals(RES* r, int neg)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    static_assert(NV_INT == 0 && NV_WHOLE == 1 && NV_REAL == 2);
    if (!u_numviews_peek(p, &va, &vb) || va.kind == NV_INT || vb.kind == NV_INT || ((va.kind | vb.kind) & NV_REAL) == 0 ||
        !decadd_near(va.d, vb.d, neg, &r->v.d))
        return false;
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
    assigned_next(r);
    return true;
}

// A whole REAL and an INTEGER or a whole constant whose sum or difference
// the units digit cannot take (a count that carries or borrows, Cnt+4 at
// 97 or N-1 at 100, or a REAL whose last digit is not its units digit):
// the integers whole_views takes, as binary_of takes them, and the
// digits of their exact result built anew, which is the record binary_of
// gives. True with the result in r, line past the operands and the
// assignment after it run; false, with nothing changed, for every other
// pair (two REALs, no REAL, a fraction, more than ten digits).
template <int OP>
static inline __attribute__((always_inline)) bool whole_beside_real(RES* r)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    int64_t x, y, z;
    if (!u_numviews_peek(p, &va, &vb) || (va.kind == NV_REAL) == (vb.kind == NV_REAL) ||
        !whole_views(&va, &vb, &x, &y) || !whole_result(OP, x, y, &z))
        return false;
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
    dec_from_whole_in_line(z, &r->v.d);
    assigned_next(r);
    return true;
}

// A sum or difference (OP) the general way, kept apart from the usual
// ones below; one of a REAL and an INTEGER that they refuse, for which the
// whole way above is looked for first; and one of two decimals that they
// refuse, for which that way and the sum of decimals above are.
template <int OP>
static __attribute__((noinline)) void sum_general(RES* r)
{
    binary<OP>(r);
}
template <int OP>
static __attribute__((noinline)) void sum_missed(RES* r)
{
    if (!whole_beside_real<OP>(r))
        binary<OP>(r);
}
template <int OP>
static __attribute__((noinline)) void sum_refused(RES* r)
{
    if (!whole_beside_real<OP>(r) && !sum_of_decimals(r, OP == OP_SUB))
        binary<OP>(r);
}

// Whether the token at p is a sum or a difference.
static inline bool plus_or_minus(const uint16_t* p)
{
    static_assert(KW_PLUS == KW_MINUS + 4);
    const uint32_t k = (uint32_t)*p - (uint32_t)KW_MINUS;
    return (k >> 2 | k << 30) <= 1u;
}

// The sum or difference at line that takes r next, a whole REAL that a
// sum or difference at once has just given by moving its units digit
// (its last, the count's own, whose form stays as that move left it), with an INTEGER or a whole constant beside it, the one word after
// r's temporary (Cnt+LEN(A$)-3, N+1-K): when that moves the same digit by
// 1 to 98 and keeps it from 1 to 99, which is all num_add's and num_sub's
// units steps would look at for such a REAL (dec_units_raise_by,
// dec_units_lower_by), it is worked here on r as they work it and counted
// as the evaluator counts it, its token noted, line moved past it and the
// assignment after it run; its temporary, which only it reads, is not
// written. Any other is left with nothing changed, for the evaluator to
// run.
static __attribute__((noinline)) void units_chained(RES* r)
{
    uint16_t* p = line;
    const unsigned at = r->v.d.dec_ndgts - 1u;
    NUM_VIEW v;
    if (p[1] != TMP_WORD(nxtmp) || !u_numview_symbol(p[2], &v) || v.kind == NV_REAL || (uint32_t)(v.i - 1) >= 98u)
        return;
    uint8_t* u = &r->v.d.dec_dgts[at];
    const int moved = p[0] == KW_PLUS ? *u + v.i : *u - v.i;
    if ((unsigned)(moved - 1) >= 99u)
        return;
    *u = (uint8_t)moved;
    KV_ASSERT(nxtmp < STMPS);
    nxtmp++;
    xpxa_cur_tok = p[0];
    line = p + 3;
    assigned_next(r);
}

// What follows a whole REAL counted up or down by a little at once into
// r: the assignment, or another sum or difference
// that may take it at once (a count's moves in a row, Cnt+LEN(A$)-3).
static inline __attribute__((always_inline)) void counted_next(RES* r)
{
    if (*line == KW_NASSIGN)
        u_nassign_after(r);
    else if (plus_or_minus(line)) [[unlikely]]
        units_chained(r);
}

// The usual sums, which neither call nor keep anything across a call: two
// decimals (REALs or constants, one at least not a whole constant) of
// near exponents, and a whole REAL counted up by a little (S+1, 65+J).
// (A REAL and an INTEGER go the general way: taken here, they cost the
// count up of every whole REAL a step.) They take the
// same steps as binary_of, whose result for them is the same record (a
// sum of whole numbers in the library's form is the exact one, which is
// what its whole way builds). Both operands are looked at before line
// moves; anything else goes the general way from the start. 1 when done;
// 2 for a whole REAL first counted up, with line moved on and what
// follows taken (counted_next); 0 with nothing written for every other.
static inline __attribute__((always_inline)) int sum_at_once(RES* r, uint16_t* p, const NUM_VIEW& va,
                                                             const NUM_VIEW& vb)
{
    DEC* d = &r->v.d;
    unsigned at;
    static_assert(NV_INT == 0 && NV_WHOLE == 1 && NV_REAL == 2);
    if (va.kind == NV_REAL && vb.kind != NV_REAL && dec_units_raise_by(va.d, vb.i, &at)) {
        *d = *va.d;
        d->dec_dgts[at] = (uint8_t)(d->dec_dgts[at] + vb.i);
        r->type = VT_REAL;
        r->id = 0;
        line = p + 2;
        counted_next(r);
        return 2;
    } else if (vb.kind == NV_REAL && va.kind != NV_REAL && dec_units_raise_by(vb.d, va.i, &at)) {
        // The same with the whole REAL second (65+J).
        *d = *vb.d;
        d->dec_dgts[at] = (uint8_t)(d->dec_dgts[at] + va.i);
    } else if (va.kind == NV_INT || vb.kind == NV_INT || ((va.kind | vb.kind) & NV_REAL) == 0 ||
               !sum_in_line(va.d, vb.d, 0, d)) {
        return 0;
    }
    r->type = VT_REAL;
    r->id = 0;
    return 1;
}

// A difference the same way: two decimals (one at least not a whole
// constant), and a whole REAL counted down by a little (2).

static inline __attribute__((always_inline)) int difference_at_once(RES* r, uint16_t* p, const NUM_VIEW& va,
                                                                    const NUM_VIEW& vb)
{
    DEC* d = &r->v.d;
    unsigned at;
    if (va.kind == NV_REAL && vb.kind != NV_REAL && dec_units_lower_by(va.d, vb.i, &at)) {
        *d = *va.d;
        d->dec_dgts[at] = (uint8_t)(d->dec_dgts[at] - vb.i);
        r->type = VT_REAL;
        r->id = 0;
        line = p + 2;
        counted_next(r);
        return 2;
    } else if (va.kind == NV_INT || vb.kind == NV_INT || ((va.kind | vb.kind) & NV_REAL) == 0 ||
               !sum_in_line(va.d, vb.d, 1, d)) {
        return 0;
    }
    r->type = VT_REAL;
    r->id = 0;
    return 1;
}

void num_sub(RES* r)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    if (!u_numviews_peek(p, &va, &vb)) [[unlikely]]
        return sum_general<OP_SUB>(r);
    if (va.kind != NV_REAL && vb.kind != NV_REAL)
        return whole_at_once(r, p, (int64_t)va.i - vb.i);
    const int how = difference_at_once(r, p, va, vb);
    if (how == 0) [[unlikely]]
        return va.kind == NV_INT || vb.kind == NV_INT ? sum_missed<OP_SUB>(r) : sum_refused<OP_SUB>(r);
    if (how == 2)
        return;
    line = p + 2;
    assigned_next(r);
}

// A product the same way: two decimals (REALs or constants, or a REAL and
// an INTEGER made a decimal), a power of 100 and the other's digits
// shifted, or short operands multiplied in line; binary_of takes those
// steps for them, in that order (a whole REAL and an INTEGER multiply
// there as integers, whose product the library gives as well).
static __attribute__((noinline)) void product_general(RES* r) { binary<OP_MUL>(r); }

// A product of two decimals of nine or ten digits together (a quotient's
// digits times a count, a rate or a price), apart: decmul's own steps for
// them, which it gives with no error, without fetching the operands again
// (line is still at them) or the numeric layer's call around them.
static __attribute__((noinline)) void product_longer(RES* r, const DEC* pa, const DEC* pb, uint16_t* p)
{
    if (!decmul_near(pa, pb, &r->v.d)) [[unlikely]]
        return product_general(r);
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
    assigned_next(r);
}

void num_mul(RES* r)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    if (!u_numviews_peek(p, &va, &vb)) [[unlikely]]
        return product_general(r);
    // INTEGERs and whole constants (an INTEGER among them), whose product
    // the digits hold.
    if (va.kind != NV_REAL && vb.kind != NV_REAL && (va.kind == NV_INT || vb.kind == NV_INT)) {
        int64_t z = (int64_t)va.i * vb.i;
        if (z < 10000000000000000ll && z > -10000000000000000ll)
            return whole_at_once(r, p, z);
        return product_general(r);
    }
    // An INTEGER here has a REAL or a fraction beside it (a quantity times
    // a price).
    DEC t;
    const DEC *pa, *pb;
    if (!decimal_pair(va, vb, &t, &pa, &pb)) [[unlikely]]
        return product_general(r);
    if (!(unit_product(pa, pb, &r->v.d) || dec_mul_near(pa, pb, &r->v.d))) [[unlikely]]
        return product_longer(r, pa, pb, p);
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
    assigned_next(r);
}

void num_add(RES* r)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    if (!u_numviews_peek(p, &va, &vb)) [[unlikely]]
        return sum_general<OP_ADD>(r);
    if (va.kind != NV_REAL && vb.kind != NV_REAL)
        return whole_at_once(r, p, (int64_t)va.i + vb.i);
    const int how = sum_at_once(r, p, va, vb);
    if (how == 0) [[unlikely]]
        return va.kind == NV_INT || vb.kind == NV_INT ? sum_missed<OP_ADD>(r) : sum_refused<OP_ADD>(r);
    if (how == 2)
        return;
    line = p + 2;
    assigned_next(r);
}

// Truncated quotient. Whole operands divide in 64-bit integers: their
// quotient needs at most eleven digits, well inside the library's sixteen,
// so its digits truncate to the same whole number.
static void num_idiv_of(RES* r)
{
    NUM_VIEW va, vb;
    RES sa, sb;
    u_getnum_views(&va, &vb, &sa, &sb);
    int64_t wx, wy;
    if (whole_views(&va, &vb, &wx, &wy) && wy != 0) {
        r->type = VT_REAL;
        r->id = 0;
        dec_from_whole(wx / wy, &r->v.d);
        return;
    }
    DEC a, b, q, x;
    num_error(m_div(view_dec(&va, &a), view_dec(&vb, &b), &q));
    m_trunc(&q, 0, &x);
    set_real(r, &x);
}

void num_idiv(RES* r)
{
    num_idiv_of(r);
    assigned_next(r);
}

// Is d an integer?
static bool is_integral(const DEC* d)
{
    DEC t;
    m_trunc(d, 0, &t);
    return m_cmp(&t, d) == 0;
}

// x ^ y through doubles. A negative base needs an integral exponent (27
// whatever DEFAULT says); zero to a negative power is 26, or the largest
// REAL under DEFAULT ON.
static void num_pow_of(RES* r)
{
    DEC a, b, x;
    get_dec(&a);
    get_dec(&b);
    int sa = m_sign(&a);
    if (sa < 0 && !is_integral(&b))
        raise_error(ERR_NEG_FRACT_POWER);
    if (sa == 0 && m_sign(&b) < 0) {
        if (!default_on)
            raise_error(ERR_ZERO_NEG_POWER);
        largest(&x, false);
        set_real(r, &x);
        return;
    }
    double da, db;
    m_to_double(&a, &da);
    m_to_double(&b, &db);
    num_error(m_from_double(std::pow(da, db), &x));
    set_real(r, &x);
}

void num_pow(RES* r)
{
    num_pow_of(r);
    assigned_next(r);
}

// Digits and exponent of a non-zero DEC: d = *v * 10^*e, *v below 10^16.
static void dec_parts(const DEC* d, uint64_t* v, int* e)
{
    int pos, neg;
    const char* dg = m_digits(d, 16, &pos, &neg);
    int n = (int)std::strlen(dg);
    while (n > 1 && dg[n - 1] == '0')
        n--;
    uint64_t x = 0;
    for (int i = 0; i < n; i++)
        x = x * 10 + (uint64_t)(dg[i] - '0');
    *v = x;
    *e = pos - n;
}

// a mod b for positive a >= b, exactly: with a = A * 10^ea and
// b = B * 10^eb the remainder is (A * 10^(ea-eb) mod B) * 10^eb, or
// A mod (B * 10^(eb-ea)) * 10^ea when b has the smaller digits.
static void exact_mod(const DEC* a, const DEC* b, DEC* r)
{
    uint64_t A, B;
    int ea, eb;
    dec_parts(a, &A, &ea);
    dec_parts(b, &B, &eb);
    unsigned __int128 rem;
    int e;
    if (ea >= eb) {
        unsigned __int128 acc = A % B, ten = 10 % B;
        for (int k = ea - eb; k > 0; k >>= 1) {  // acc * 10^(ea-eb) mod B
            if (k & 1)
                acc = acc * ten % B;
            ten = ten * ten % B;
        }
        rem = acc;
        e = eb;
    } else {
        // a >= b, so B * 10^(eb-ea) <= A < 10^16
        unsigned __int128 bb = B;
        for (int k = eb - ea; k > 0 && bb <= A; k--)
            bb *= 10;
        rem = bb > A ? A : A % bb;
        e = ea;
    }
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%lluE%d", (unsigned long long)rem, e);
    num_error(m_from_text(buf, n, r));
}

// x MOD y has the sign of the divisor: with a = |x| and b = |y|,
// r = a - b * trunc(a / b); r becomes b - r when exactly one operand is
// negative, and the result is negated for a negative divisor in that case
// or when both are negative. (Whole operands take mod_of's way below.)
static __attribute__((noinline)) void mod_general(RES* r, const NUM_VIEW& va, const NUM_VIEW& vb)
{
    DEC x, y, a, b, q, t, p, m;
    x = *view_dec(&va, &x);
    y = *view_dec(&vb, &y);
    int sx = m_sign(&x), sy = m_sign(&y);
    if (sy == 0) {
        if (!default_on)
            raise_error(ERR_DIVIDE_ZERO);
        m_zero(&m);
        set_real(r, &m);
        return;
    }
    if (sx < 0)
        m_neg(&x, &a);
    else
        a = x;
    if (sy < 0)
        m_neg(&y, &b);
    else
        b = y;
    num_error(m_div(&a, &b, &q));
    m_trunc(&q, 0, &t);
    num_error(m_mul(&b, &t, &p));
    num_error(m_sub(&a, &p, &m));
    // A quotient of more digits than a DEC holds exactly makes that step
    // meaningless (a remainder of 0 or one above the divisor); the
    // remainder is then computed exactly from the digits.
    DEC big, mill;
    m_from_int(1000000000, &big);
    m_from_int(1000000, &mill);
    m_mul(&big, &mill, &big);  // 10^15
    if (m_cmp(&q, &big) >= 0 || m_sign(&m) < 0 || m_cmp(&m, &b) >= 0)
        exact_mod(&a, &b, &m);
    bool flip = false;
    if (m_sign(&m) != 0 && (sx < 0) != (sy < 0)) {
        num_error(m_sub(&b, &m, &m));
        flip = true;
    }
    if ((sy < 0 && flip) || (sx < 0 && sy < 0))
        m_neg(&m, &m);
    set_real(r, &m);
}

static inline __attribute__((always_inline)) void mod_of(RES* r, const NUM_VIEW& va, const NUM_VIEW& vb)
{
    int64_t wx, wy;
    // Whole operands: the same rules in 64-bit integers (the remainder of
    // C++ has the sign of the dividend, moved by one divisor when the signs
    // differ); the library's digits of the result are those dec_from_whole
    // builds, as in binary above.
    if (whole_views(&va, &vb, &wx, &wy) && wy != 0) {
        int64_t wm = wx % wy;
        if (wm != 0 && ((wm < 0) != (wy < 0)))
            wm += wy;
        r->type = VT_REAL;
        r->id = 0;
        dec_from_whole(wm, &r->v.d);
        return;
    }
    mod_general(r, va, vb);
}

static __attribute__((noinline)) void mod_fetched(RES* r)
{
    NUM_VIEW va, vb;
    RES sa, sb;
    u_numviews_fetched(&va, &vb, &sa, &sb);
    mod_of(r, va, vb);
}

// Every remainder but the usual one below.
static __attribute__((noinline)) void mod_other(RES* r)
{
    NUM_VIEW va, vb;
    if (!u_numviews_at(&va, &vb)) [[unlikely]]
        mod_fetched(r);
    else
        mod_of(r, va, vb);
    assigned_next(r);
}

// The remainder of whole x by whole y != 0 by mod_of's integer rule.
static constexpr int64_t whole_mod(int64_t x, int64_t y)
{
    int64_t m = x % y;
    if (m != 0 && ((m < 0) != (y < 0)))
        m += y;
    return m;
}

// Whether the whole number y divides 100 (a remainder by 2, 10, 25, 100,
// of either sign): a whole number's remainder by it is then that of its
// units digit, which is looked up: the block of each such divisor (its
// place looked up for -100 to 100; 0 for every other) holds, for each
// sign byte s of the dividend (DEC_NEG, DEC_POS) and units digit u at
// s * 100 + u, the remainder by whole_mod's rule of -u or u as the index
// v + 99 of its record, the one dec_from_small_whole builds for v (-99 to
// 99), kept at small[v + 99].
constexpr int HUNDRED_DIVISORS = 18;
struct HundredDivisors {
    uint16_t block[201];
    uint8_t rem[(HUNDRED_DIVISORS + 1) * 200];
    DEC small[199];
    constexpr HundredDivisors() : block(), rem(), small()
    {
        static_assert(DEC_NEG == 0 && DEC_POS == 1);
        for (int v = -99; v <= 99; v++) {
            DEC& d = small[v + 99];
            for (int j = 0; j < DEC_NDIGITS; j++) d.dec_dgts[j] = 0;
            d.dec_exp = (int16_t)(v != 0);
            d.dec_sign = (uint8_t)(v >= 0 ? DEC_POS : DEC_NEG);
            d.dec_ndgts = (uint8_t)(v != 0);
            d.dec_dgts[0] = (uint8_t)(v < 0 ? -v : v);
        }
        int n = 0;
        for (int y = -100; y <= 100; y++) {
            if (y == 0 || 100 % y != 0)
                continue;
            const int at = ++n * 200;
            block[y + 100] = (uint16_t)at;
            for (int u = 0; u < 100; u++) {
                rem[at + DEC_NEG * 100 + u] = (uint8_t)(whole_mod(-u, y) + 99);
                rem[at + DEC_POS * 100 + u] = (uint8_t)(whole_mod(u, y) + 99);
            }
        }
    }
};
static constexpr HundredDivisors hundred_divisors;
static_assert(hundred_divisors.block[200] == HUNDRED_DIVISORS * 200);
// y's block, 0 when it does not divide 100.
static inline unsigned hundred_block(int32_t y)
{
    uint32_t at = (uint32_t)y + 100u;
    return at <= 200u ? hundred_divisors.block[at] : 0;
}

// dec_whole_digits for a remainder's REAL dividend: the same test of its
// form and the same integer, the integer of up to four digits (a count
// below 10^8) made from the digit word's low half alone.
static inline __attribute__((always_inline)) bool whole_dividend(const DEC* d, int64_t* v)
{
    int n = d->dec_ndgts, e = d->dec_exp;
    uint64_t k;
    std::memcpy(&k, d->dec_dgts, 8);
    if (n == 0) {
        *v = 0;
        return d->dec_sign == DEC_POS && e == 0 && k == 0;
    }
    if (!dec_whole_form(d, n, e, k))
        return false;
    uint64_t m = dec_short_value(k, e);
    *v = d->dec_sign == DEC_NEG ? -(int64_t)m : (int64_t)m;
    return true;
}

// The usual remainder at once (K MOD 10 of a count): whole operands as
// whole_views takes them, both operand words looked at before the word
// pointer moves, by mod_of's integer rule; anything else goes the other
// way from the start. A whole REAL by an INTEGER or whole constant that
// divides 100 takes its units digit alone, with its sign, as its value:
// that has the same remainder by the rule, a number below 100 that is
// built in line.
void num_mod(RES* r)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    int64_t wx, wy;
    if (!u_numviews_peek(p, &va, &vb)) [[unlikely]]
        return mod_other(r);
    if (va.kind == NV_REAL && vb.kind != NV_REAL) {
        // A whole REAL by an INTEGER or a whole constant, as whole_views
        // takes them: both ways below look at the REAL's form in full.
        unsigned u;
        if (const unsigned at = hundred_block(vb.i)) {
            if (!dec_whole_units(va.d, &u)) [[unlikely]]
                return mod_other(r);
            // The sign byte is DEC_NEG or DEC_POS (dec_whole_units).
            const unsigned k = hundred_divisors.rem[at + va.d->dec_sign * 100u + u];
            r->type = VT_REAL;
            r->id = 0;
            line = p + 2;
            r->v.d = hundred_divisors.small[k];
            assigned_next(r);
            return;
        }
        if (!whole_dividend(va.d, &wx) || vb.i == 0) [[unlikely]]
            return mod_other(r);
        wy = vb.i;
    } else if (va.kind != NV_REAL && vb.kind != NV_REAL) {
        // INTEGERs and whole constants (I MOD 7 of INTEGER counts): the
        // remainder goes with its integer to the assignment after it, as
        // the integer of their sum does.
        if (vb.i == 0) [[unlikely]]
            return mod_other(r);
        return whole_at_once(r, p, whole_mod(va.i, vb.i));
    } else if (!whole_views(&va, &vb, &wx, &wy) || wy == 0) [[unlikely]] {
        return mod_other(r);
    }
    r->type = VT_REAL;
    r->id = 0;
    line = p + 2;
    dec_from_whole(whole_mod(wx, wy), &r->v.d);
    assigned_next(r);
}

// ---- relations and logic ---------------------------------------------------

static __attribute__((noinline)) int compare_general(void)
{
    NUM_VIEW va, vb;
    RES sa, sb;
    u_getnum_views(&va, &vb, &sa, &sb);
    // INTEGERs and whole constants by their integers.
    if (va.kind != NV_REAL && vb.kind != NV_REAL)
        return (va.i > vb.i) - (va.i < vb.i);
    // Two decimals (a REAL, or a whole constant's digits) by their digits
    // where they lie, whole or not: the order m_cmp gives (a null goes to
    // it, which stops there).
    if (va.kind != NV_INT && vb.kind != NV_INT) {
        int c = dec_order(va.d, vb.d);
        if (c != DEC_ENULL) [[likely]]
            return c;
    }
    int64_t x, y;
    if (whole_views(&va, &vb, &x, &y))
        return (x > y) - (x < y);
    DEC a, b;
    return m_cmp(view_dec(&va, &a), view_dec(&vb, &b));
}

// The usual orders at once, both operand words looked at before the word
// pointer moves: INTEGERs and whole constants by their integers, two
// decimals by their digits, as compare_general orders them; anything else
// (a mixed pair, a null, an operand the general fetch takes) goes that
// way from the start.
static inline __attribute__((always_inline)) int compare(void)
{
    NUM_VIEW va, vb;
    uint16_t* p = line;
    if (u_numviews_peek(p, &va, &vb)) [[likely]] {
        if (va.kind != NV_REAL && vb.kind != NV_REAL) {
            line = p + 2;
            return (va.i > vb.i) - (va.i < vb.i);
        }
        if (va.kind != NV_INT && vb.kind != NV_INT) {
            int c = dec_order(va.d, vb.d);
            if (c != DEC_ENULL) [[likely]] {
                line = p + 2;
                return c;
            }
        }
    }
    return compare_general();
}

int num_order(void) { return compare(); }

void num_lt(RES* r) { set_int(r, compare() < 0); }
void num_le(RES* r) { set_int(r, compare() <= 0); }
void num_gt(RES* r) { set_int(r, compare() > 0); }
void num_ge(RES* r) { set_int(r, compare() >= 0); }
void num_eq(RES* r) { set_int(r, compare() == 0); }
void num_ne(RES* r) { set_int(r, compare() != 0); }

static int truth(void)
{
    RES t;
    u_getnum(&t);
    return is_not_zero(&t);
}

void num_not(RES* r) { set_int(r, !truth()); }

// Both operands are always fetched: they are operand words of the same
// operation, already evaluated.
void num_and(RES* r)
{
    int a = truth();
    int b = truth();
    set_int(r, a && b);
}

void num_or(RES* r)
{
    int a = truth();
    int b = truth();
    set_int(r, a || b);
}

void num_exor(RES* r)
{
    int a = truth();
    int b = truth();
    set_int(r, a != b);
}

// ---- functions of one value ------------------------------------------------

static void abs_fn_of(RES* r)
{
    DEC a;
    get_dec(&a);
    if (m_sign(&a) < 0)
        m_neg(&a, &a);
    set_real(r, &a);
}

void abs_fn(RES* r)
{
    abs_fn_of(r);
    assigned_next(r);
}

void sgn_fn(RES* r)
{
    DEC a;
    get_dec(&a);
    set_int(r, m_sign(&a));
}

// The square root: the double root, refined by one Newton step in decimal
// so the result carries the layer's full precision.
static void sqr_fn_of(RES* r)
{
    DEC a, x;
    get_dec(&a);
    int s = m_sign(&a);
    if (s < 0)
        raise_error(ERR_SQR_NEGATIVE);
    if (s == 0) {
        m_zero(&x);
        set_real(r, &x);
        return;
    }
    double da;
    m_to_double(&a, &da);
    num_error(m_from_double(std::sqrt(da), &x));
    DEC q, sum, two, half;
    if (m_div(&a, &x, &q) == 0 && m_add(&x, &q, &sum) == 0) {
        m_from_int(2, &two);
        if (m_div(&sum, &two, &half) == 0)
            x = half;
    }
    set_real(r, &x);
}

void sqr_fn(RES* r)
{
    sqr_fn_of(r);
    assigned_next(r);
}

void exp_fn(RES* r)
{
    DEC a, x;
    get_dec(&a);
    double da;
    m_to_double(&a, &da);
    num_error(m_from_double(std::exp(da), &x));
    set_real(r, &x);
}

// The largest integer not above a.
static inline void floor_dec(const DEC* a, DEC* x)
{
    num_error(m_floor(a, x));
}

static void int_fn_of(RES* r)
{
    NUM_VIEW v;
    RES s;
    DEC a;
    u_getnum_view(&v, &s);
    const DEC* pa = view_dec(&v, &a);
    // The result goes straight into r, which the operand is not.
    r->type = VT_REAL;
    r->id = 0;
    floor_dec(pa, &r->v.d);
}

void int_fn(RES* r)
{
    int_fn_of(r);
    assigned_next(r);
}

static void fract_fn_of(RES* r)
{
    DEC a, f, x;
    get_dec(&a);
    floor_dec(&a, &f);
    num_error(m_sub(&a, &f, &x));
    set_real(r, &x);
}

void fract_fn(RES* r)
{
    fract_fn_of(r);
    assigned_next(r);
}

// Logarithms: negative 28 always; zero 29, or the negated largest REAL
// under DEFAULT ON.
static void logarithm(RES* r, double (*f)(double))
{
    DEC a, x;
    get_dec(&a);
    int s = m_sign(&a);
    if (s < 0)
        raise_error(ERR_LOG_NEGATIVE);
    if (s == 0) {
        if (!default_on)
            raise_error(ERR_LOG_ZERO);
        largest(&x, true);
        set_real(r, &x);
        return;
    }
    double da;
    m_to_double(&a, &da);
    num_error(m_from_double(f(da), &x));
    set_real(r, &x);
}

void lgt_fn(RES* r) { logarithm(r, [](double v) { return std::log10(v); }); }
void log_fn(RES* r) { logarithm(r, [](double v) { return std::log(v); }); }

// ---- functions of a counted list -------------------------------------------

// PROUND(x, n): x rounded to the power of ten n.
static void pround_fn_of(RES* r)
{
    int count = *line++;
    if (count != 2)
        raise_error(ERR_PARAM_COUNT);
    DEC a, x;
    get_dec(&a);
    RES t;
    int32_t n = u_getint(&t);
    if (n > 0) {
        DEC p, q, k;
        num_error(m_from_double(std::pow(10.0, (double)n), &p));
        num_error(m_div(&a, &p, &q));
        m_round(&q, 0, &k);
        num_error(m_mul(&k, &p, &x));
    } else {
        // More places than a DEC can hold change nothing.
        m_round(&a, n < -300 ? 300 : -n, &x);
    }
    set_real(r, &x);
}

void pround_fn(RES* r)
{
    pround_fn_of(r);
    assigned_next(r);
}

// DROUND(x, n): x rounded to n significant digits; a negative n gives 0.
static void dround_fn_of(RES* r)
{
    int count = *line++;
    if (count != 2)
        raise_error(ERR_PARAM_COUNT);
    DEC a, x;
    get_dec(&a);
    RES t;
    int32_t n = u_getint(&t);
    if (n < 0) {
        m_zero(&x);
        set_real(r, &x);
        return;
    }
    x = a;
    if (m_round_digits(&x, n)) {
        largest(&x, m_sign(&a) < 0);
        num_error(ERR_INTERMEDIATE_OVERFLOW);
    }
    set_real(r, &x);
}

void dround_fn(RES* r)
{
    dround_fn_of(r);
    assigned_next(r);
}

// MAX and MIN: on ties the earlier value stands.
static void extreme(RES* r, int want)
{
    int count = *line++;
    KV_ASSERT(count >= 1);
    DEC best;
    get_dec(&best);
    for (int i = 1; i < count; i++) {
        DEC v;
        get_dec(&v);
        if (m_cmp(&v, &best) == want)
            best = v;
    }
    set_real(r, &best);
}

void max_fn(RES* r)
{
    extreme(r, 1);
    assigned_next(r);
}

void min_fn(RES* r)
{
    extreme(r, -1);
    assigned_next(r);
}

// ---- functions without arguments -------------------------------------------

static uint32_t rnd_state = 1;

void rnd_seed(uint32_t seed) { rnd_state = seed; }

int rnd_next()
{
    rnd_state = rnd_state * 214013u + 2531011u;
    return (int)((rnd_state >> 16) & 0x7fff);
}

// The next value divided by 32767, so 0 and 1 both occur.
void rnd_fn(RES* r)
{
    DEC a, b, x;
    m_from_int(rnd_next(), &a);
    m_from_int(32767, &b);
    m_div(&a, &b, &x);
    set_real(r, &x);
}

int xrandomize(int)
{
    uint32_t seed;
    if (*line == KW_EOL) {
        seed = (uint32_t)time(nullptr);
    } else {
        RES t;
        xpxa_eval(&t);
        seed = (uint32_t)mkint(&t);
    }
    rnd_seed(seed);
    return 0;
}

void pi_fn(RES* r)
{
    DEC x;
    m_from_double(M_PI, &x);
    set_real(r, &x);
}

// RES: the value of the last numeric LET typed at the keyboard.
void res_fn(RES* r)
{
    int t = last_kbd_res.type;
    if (t == VT_REAL || t == VT_SHORT || t == VT_INTEGER || t == VT_DINTEGER) {
        *r = last_kbd_res;
        r->id = 0;
        return;
    }
    set_int(r, 0);
}

void avail_fn(RES* r) { set_int(r, 32767); }

void revision_fn(RES* r)
{
    DEC x;
    m_zero(&x);
    set_real(r, &x);
}

void taskid_fn(RES* r) { set_int(r, task_id ? task_id : (int32_t)getpid()); }
