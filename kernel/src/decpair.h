// The arithmetic operators' own in-line steps for two decimals, which the
// element code takes as well for elements handed over where they lie.
#pragma once

#include <bit>
#include <cstddef>

#include "dec.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "xpxa.h"

// The usual sum or difference of two REALs, in line: both neither null
// nor zero, the smaller's digits within the larger's eight positions
// (dec_add_near); the layer's m_add or m_sub gives that same result with
// no error. neg is 1 for a difference, whose b counts with its sign
// turned. False, with nothing written, for every other pair.
inline __attribute__((always_inline)) bool sum_in_line(const DEC* a, const DEC* b, int neg, DEC* r)
{
    if (a->dec_sign > DEC_POS || b->dec_sign > DEC_POS || a->dec_ndgts == 0 || b->dec_ndgts == 0)
        return false;
    return dec_add_near(a, b, b->dec_sign ^ neg, r);
}

// sum_in_line's test of both operands (neither null nor zero) by one
// test of the two words of sign and count (the sign their low byte): a
// sign above DEC_POS sets a bit of 0xfe, a count of 0 leaves a word below
// 0x100. For the elements handed over where they lie.
inline __attribute__((always_inline)) bool sum_operands_taken(const DEC* a, const DEC* b)
{
    static_assert(offsetof(DEC, dec_ndgts) == offsetof(DEC, dec_sign) + 1 && DEC_NEG == 0 && DEC_POS == 1);
    static_assert(std::endian::native == std::endian::little);
    uint16_t sa, sb;
    __builtin_memcpy(&sa, &a->dec_sign, 2);
    __builtin_memcpy(&sb, &b->dec_sign, 2);
    return ((((sa | sb) & 0xfe) | (uint32_t)(sa < 0x100) | (uint32_t)(sb < 0x100))) == 0;
}

// A product with a power of 100 (a rate of 0.01, a count of 100) and a
// quotient by one (cents of an amount, a percentage) shift the other
// operand's digits by whole places: its digits at the new exponent, as
// m_mul and m_div give them without an error (dec_unit_scaled). False,
// with nothing written, for every other pair and for a result that would
// leave the range.
inline bool unit_product(const DEC* a, const DEC* b, DEC* r)
{
    const DEC* v;  // the operand whose digits are shifted
    if (dec_is_unit_power(b)) [[unlikely]]
        v = a;
    else if (dec_is_unit_power(a)) [[unlikely]]
        v = b;
    else
        return false;
    return dec_unit_scaled(v, a->dec_exp + b->dec_exp - 1, a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG, r);
}

// Two decimal operands read where they lie (the cells of two elements
// taken in a row, A(I)*B(I)), for the product, sum or difference token tok:
// the result into r as num_mul, num_add and num_sub give it for two REAL
// operands at once, with the same steps; false, with nothing written
// (each step writes only when it holds), for any other, which the
// operator then takes from its temporaries.
inline __attribute__((always_inline)) bool num_reals_at_once(int tok, const DEC* a, const DEC* b, RES* r)
{
    DEC* d = &r->v.d;
    if (tok == (int)KW_TIMES) {
        if (!unit_product(a, b, d) && !dec_mul_near(a, b, d))
            return false;
    } else {
        KV_ASSERT(tok == (int)KW_PLUS || tok == (int)KW_MINUS);
        if (!sum_operands_taken(a, b) || !dec_add_near(a, b, b->dec_sign ^ (tok == (int)KW_MINUS), d))
            return false;
    }
    r->type = VT_REAL;
    r->id = 0;
    return true;
}
