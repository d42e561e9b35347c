// The numeric layer: the one door through which the interpreter does
// decimal arithmetic.
//
// Every operation takes and gives DEC values, never passes a null value on,
// and returns 0 or a language error number; with an error number the result
// still holds a usable value (the largest REAL with the right sign on
// overflow, zero on underflow), so a caller running with DEFAULT ON carries
// on with it. A null operand or a library code that valid operands cannot
// produce ends the process through the fatal math stop.
#pragma once

#include <cstdint>

#include "dec.h"

constexpr int m_real_precision = 14;    // significant digits of REAL
constexpr int m_short_precision = 6;    // significant digits of SHORT
constexpr int m_literal_precision = 12; // numeric literals of the scanner

// Language error numbers produced here.
enum {
    M_EINT_OVERFLOW = 20,    // "Integer-precision overflow"
    M_ESHORT_OVERFLOW = 21,  // "Short-precision overflow" (reported by callers)
    M_EREAL_OVERFLOW = 22,   // "Real-precision overflow" (reported by callers)
    M_EOVERFLOW = 23,        // "Intermediate-precision overflow"
    M_EDIVZERO = 31,         // "Division by 0, or modulo 0"
    M_EBADNUM = 32,          // "String does not represent a valid number, or bad input"
    M_ECONVERT = 204         // "Conversion error"
};

int m_cmp(const DEC* a, const DEC* b);  // -1, 0, 1
int m_sign(const DEC* a);               // -1, 0, 1
int m_neg(const DEC* a, DEC* r);
int m_zero(DEC* r);
int m_one(DEC* r);
int m_max(DEC* r);

int m_add(const DEC* a, const DEC* b, DEC* r);
int m_sub(const DEC* a, const DEC* b, DEC* r);
int m_mul(const DEC* a, const DEC* b, DEC* r);
int m_div(const DEC* a, const DEC* b, DEC* r);

int m_round(const DEC* a, int n, DEC* r);   // half away from zero, n decimal places
int m_trunc(const DEC* a, int n, DEC* r);   // toward zero, n decimal places
int m_round_digits(DEC* a, int n);          // n significant digits, in place
// The same, for the callers that round on every store: the usual cases in
// line (a value within the precision, and one of more digits whose
// rounding stays in the range, as the digit key rounded in place), every
// other by m_round_digits_general.
int m_round_digits_general(DEC* a, int n);
inline __attribute__((always_inline)) int m_round_digits_in_line(DEC* a, int n)
{
    int nd = a->dec_ndgts, e = a->dec_exp;
    if (dec_is_null(a) || nd == 0 || nd > DEC_NDIGITS || (unsigned)n > 100 || e > DEC_MAX_EXP)
        return m_round_digits_general(a, n);
    int p = n + (a->dec_dgts[0] < 10);
    int k = p / 2;
    if (k >= nd) return 0;
    uint64_t key = dec_digit_key(a);
    if (dec_bad_digit_bytes(key)) return m_round_digits_general(a, n);
    int up;
    uint64_t kept = dec_round_key(key, k, p & 1, &up);
    if (kept == 0) {
        dec_set_zero(a);
        return 0;
    }
    if (e + up > DEC_MAX_EXP) return m_round_digits_general(a, n);
    uint64_t w = __builtin_bswap64(kept);
    __builtin_memcpy(a->dec_dgts, &w, 8);
    a->dec_ndgts = (uint8_t)(8 - (__builtin_ctzll(kept) >> 3));
    a->dec_exp = (int16_t)(e + up);
    return 0;
}

// The largest whole number not above a (INT): 0, or the error number of
// the step below a negative value with a fraction. The usual values in
// line (a positive one, a whole one, zero); every other, and anything the
// library does not write (a null, more than eight digits), by
// m_floor_general: truncation, and one less when that went up. r may be a.
int m_floor_general(const DEC* a, DEC* r);
inline int m_floor(const DEC* a, DEC* r)
{
    unsigned nd = a->dec_ndgts, sign = a->dec_sign;
    int e = a->dec_exp;
    if (sign > DEC_POS || nd > DEC_NDIGITS)
        return m_floor_general(a, r);
    uint64_t key = dec_digit_key(a);
    // Truncation keeps the digits before the point and drops trailing zero
    // digits; a negative value is its own floor only without a fraction.
    uint64_t kept = e <= 0 ? 0 : e >= DEC_NDIGITS ? key : key & ~(~0ull >> (8 * e));
    if (sign == DEC_NEG && kept != key)
        return m_floor_general(a, r);
    if (kept == 0) {
        dec_set_zero(r);
        return 0;
    }
    uint64_t w = __builtin_bswap64(kept);
    __builtin_memcpy(r->dec_dgts, &w, 8);
    r->dec_ndgts = (uint8_t)(8 - (__builtin_ctzll(kept) >> 3));
    r->dec_sign = (uint8_t)sign;
    r->dec_exp = (int16_t)e;
    return 0;
}

// The ecvt string of n digits (static buffer, see dececvt); zero gives
// position and flag 0.
char* m_digits(const DEC* a, int n, int* decpt, int* neg);

// Text with n significant digits, fixed or "E%+03d" exponent form. buf
// needs n + 8 bytes.
int m_to_text(const DEC* a, int n, char* buf);
// The fixed form with `decimals` places (0 to 14) in at most `width`
// characters, trailing blanks removed; buf needs width + 1 bytes.
int m_to_field(const DEC* a, char* buf, int width, int decimals);
int m_from_text(const char* text, int len, DEC* r);

int m_to_double(const DEC* a, double* x);
// The same through the text of 14 digits, the way every value can take
// (m_to_double takes a shorter one for most values).
int m_to_double_text(const DEC* a, double* x);
int m_from_double(double x, DEC* r);
int m_to_int(const DEC* a, int32_t* v);
int m_from_int(int32_t v, DEC* r);
int m_to_packed(const DEC* a, uint8_t* out, int n);
int m_from_packed(const uint8_t* in, int n, DEC* r);

// Runs of one operation over numbers laid out at fixed steps (the elements
// of arrays; a step of 0 repeats one operand). Element i is
// a(i) op b(i) -> r(i), in order, as long as its result is plain: code 0 of
// m_sub, m_add, m_mul or m_div and 1 to maxd significant base-100 digits,
// so that a target keeping maxd digits stores it as it is, or a zero,
// stored as the canonical zero as such a target stores it. The count k of
// elements stored comes back; when k < n, element k is not stored: its
// result and code, those of the layer's operation, are in *last and *code
// for the caller to store by its own rules. Each element's operands are
// read before its result is written, so r may be a or b.
enum { M_VEC_SUB, M_VEC_ADD, M_VEC_MUL, M_VEC_DIV };
int m_vec_op(int op, const void* a, long astep, const void* b, long bstep, void* r, long rstep, int n, int maxd,
             DEC* last, int* code);
// The sum of a run: *sum gets each element added in order (m_add) until one
// gives an error number, which is the last one added; the count added comes
// back, with the error number in *code (0 when none).
int m_vec_sum(DEC* sum, const void* a, long astep, int n, int* code);

// The fatal math stop: reports the library code and where it was met on
// the standard error stream and aborts.
[[noreturn]] void m_fatal(int code, const char* file, int line);
