// Decimal numbers: the value of REAL and SHORT.
//
// A DEC is a floating decimal number in base 100. It is also stored as three
// 32-bit heap cells, so its layout is fixed at 12 bytes.
//
// The library keeps no state apart from the digit buffer of the ecvt/fcvt
// forms. It never raises errors: every routine returns one of the DEC_*
// codes below and the numeric layer (decmath.h) turns them into language
// error numbers with saturated values. A result record may be the same
// record as an operand.
#pragma once

#include <cstddef>
#include <cstdint>

struct DEC {
    int16_t dec_exp;      // exponent, a power of 100
    uint8_t dec_sign;     // 1 positive, 0 negative, 255 null
    uint8_t dec_ndgts;    // significant base-100 digits, 0 to 8
    uint8_t dec_dgts[8];  // base-100 digits 0..99, most significant first
};
static_assert(sizeof(DEC) == 12, "DEC lives in three heap cells");

#define DEC_NULL_SIGN 255
#define DEC_POS 1
#define DEC_NEG 0
#define DEC_NDIGITS 8     // base-100 digits of a DEC
#define DEC_MAX_EXP 63
#define DEC_MIN_EXP (-64)

// The working record of add, multiply, divide and text conversion: a DEC
// with a ninth digit, the rounding digit. Its first 12 bytes have the
// layout of a DEC.
struct DEC_WORK {
    int16_t dec_exp;
    uint8_t dec_sign;
    uint8_t dec_ndgts;    // 0 to 9
    uint8_t dec_dgts[9];
};

// The order-preserving packed form (REAL constants of symbol tables): byte
// 0 is the exponent byte, then one base-100 digit per byte. Packed values
// of the same length compare byte by byte in the order of the numbers.
// The routines take any length n >= 2; the program uses 8.
#define PACKED_DEC_LEN 8
struct PACKED_DEC {
    uint8_t pd_bytes[PACKED_DEC_LEN];
};
static_assert(sizeof(PACKED_DEC) == PACKED_DEC_LEN, "packed form is 8 bytes");

// Return codes.
enum {
    DEC_OK = 0,
    DEC_EPLACES = -1,       // negative number of decimal places
    DEC_ENULL = -2,         // comparison met a null value
    DEC_EOVERFLOW = -1200,  // exponent above 63 (left at 63)
    DEC_EUNDERFLOW = -1201, // exponent below -64 (left at -64)
    DEC_EDIVZERO = -1202,   // division by zero (result zero)
    DEC_EBADCHAR = -1213,   // bad character in a number text
    DEC_EBIGEXP = -1216     // exponent of a number text of 1000 or more
};

// Constants: zero, one, the largest value (9.9999999999999E+125), and the
// bounds of integer conversion.
extern const DEC dec_zero_val;
extern const DEC dec_one_val;
extern const DEC dec_max_val;
extern const DEC dec_int_max_val;   // +2147483647
extern const DEC dec_int_min_val;   // -2147483648

inline bool dec_is_null(const DEC* d) { return d->dec_sign == DEC_NULL_SIGN; }
inline bool dec_is_zero(const DEC* d) { return d->dec_ndgts == 0 && d->dec_sign != DEC_NULL_SIGN; }
void dec_set_null(DEC* d);
void dec_set_zero(DEC* d);  // the canonical zero: exponent 0, sign 1, no digits

// Arithmetic.
int decadd(const DEC* a, const DEC* b, DEC* r);
int decsub(const DEC* a, const DEC* b, DEC* r);
int decmul(const DEC* a, const DEC* b, DEC* r);
int decdiv(const DEC* a, const DEC* b, DEC* r);
// decdiv's usual quotient into q and, in qr, the same rounded to the 14
// significant digits of a REAL as m_round_digits rounds it; false, with
// nothing written, for any other quotient (see dec.cpp).
bool decdiv_real(const DEC* a, const DEC* b, DEC* q, DEC* qr);
// decdiv_real's qr alone, into qr (which may be a or b); false, with
// nothing written, where decdiv_real is false.
bool decdiv_to_real(const DEC* a, const DEC* b, DEC* qr);
// decdiv's usual quotient alone, into q (which may be a or b), as decdiv
// gives it with no error; false, with nothing written, for any other
// quotient and for one that leaves the range.
bool decdiv_near(const DEC* a, const DEC* b, DEC* q);
// decmul's product of two values neither null nor zero of ten digits
// together at most, as decmul gives it with no error, into r (which may be
// a or b); false, with nothing written, for any other pair and for a
// product that leaves the range.
bool decmul_near(const DEC* a, const DEC* b, DEC* r);
// decadd's sum of a and b, or decsub's difference when neg is 1, neither
// null nor zero, as it gives it with no error, into r (which may be a or
// b); false, with nothing written, for any other pair and for a result
// that leaves the range.
bool decadd_near(const DEC* a, const DEC* b, int neg, DEC* r);
int deccmp(const DEC* a, const DEC* b);     // -1, 0, 1; -2 when either is null
int dec_normalize(DEC_WORK* w, int carry);  // in place; the result is w's first 12 bytes
void dec_negate(DEC* d);                    // zero keeps its sign, null stays null

// Rounding (half away from zero) and truncation (toward zero) to n decimal
// places, in place.
int dec_round(DEC* d, int n);
int dec_trunc(DEC* d, int n);

// Digit strings: n significant digits (ecvt) or n digits after the point
// (fcvt). The string lives in one static buffer that the next call
// overwrites; decpt is the position of the point, neg is 1 for a negative
// value. A null value or a failed rounding gives the empty string.
char* dececvt(const DEC* d, int n, int* decpt, int* neg);
char* decfcvt(const DEC* d, int n, int* decpt, int* neg);
char* dec_efcvt(const DEC* d, int n, int mode, int* decpt, int* neg);  // mode 0 ecvt, 1 fcvt

// The fixed form with `decimals` places (0 to 14) in a blank-filled field of
// `width` characters (no terminator is written). Never fails.
void dectoasc(const DEC* d, char* field, int width, int decimals);

// Text to value. Leading blanks are skipped; an empty or all-blank text
// gives a null result and 0. No locale is involved.
int deccvasc(const char* text, int len, DEC* r);

// Integers. dec_from_int maps -2147483648 to null and dec_to_int maps null
// to -2147483648 (that integer is the null marker of integer items).
int dec_from_int(int32_t v, DEC* r);
int dec_from_long(int32_t v, DEC* r);
int dec_to_int(const DEC* d, int32_t* v);
int dec_to_long(const DEC* d, int32_t* v);

// Whole numbers. dec_whole tells whether d is a whole number below 10^10
// in magnitude in the form the library gives it (the canonical zero, or
// normalised digits without a fraction) and yields its value; such a
// value is what dec_from_whole builds again. dec_from_whole takes any
// integer below 10^16 in magnitude and gives the normalised value, the
// same digits that exact arithmetic on whole numbers gives.
//
// The integer of the first e digits of the digit word k (1 <= e <= 8,
// digit i in bits 8i to 8i+7): reversed, shifted so that the last of them
// is the low byte, and then joined in pairs, quads and halves.
inline uint64_t dec_leading_value(uint64_t k, int e)
{
    uint64_t y = __builtin_bswap64(k) >> (64 - 8 * e);  // the units digit in the low byte
    y = (y & 0x00ff00ff00ff00ffull) + ((y >> 8) & 0x00ff00ff00ff00ffull) * 100;
    y = (y & 0x0000ffff0000ffffull) + ((y >> 16) & 0x0000ffff0000ffffull) * 10000;
    return (y & 0xffffffffull) + (y >> 32) * 100000000ull;
}
// Whether d, of n digits (at least one), exponent e and digit word k, is
// such a whole number that is not zero: no fraction, at most five digits,
// nothing beyond the digit count, neither a leading nor a trailing zero
// digit. (The digit bytes up to the last one that is not zero number n,
// and the first is not zero.)
inline bool dec_whole_form(const DEC* d, int n, int e, uint64_t k)
{
    return d->dec_sign <= DEC_POS && e >= n && e <= 5 && (k & 0xff) != 0 && (71 - __builtin_clzll(k)) >> 3 == n;
}
// In line, since the operators call it on every whole operand.
inline bool dec_whole_digits(const DEC* d, int64_t* v)
{
    int n = d->dec_ndgts, e = d->dec_exp;
    uint64_t k;
    __builtin_memcpy(&k, d->dec_dgts, 8);
    if (n == 0) {
        *v = 0;
        return d->dec_sign == DEC_POS && e == 0 && k == 0;
    }
    if (!dec_whole_form(d, n, e, k))
        return false;
    uint64_t m = e == 1 ? (k & 0xff) : e == 2 ? (k & 0xff) * 100 + (k >> 8 & 0xff) : dec_leading_value(k, e);
    *v = d->dec_sign == DEC_NEG ? -(int64_t)m : (int64_t)m;
    return true;
}
// False for a value that is plainly no such whole number (a fraction, or
// six base-100 digits before the point); true does not yet say it is one.
inline bool dec_maybe_whole(const DEC* d)
{
    return (unsigned)d->dec_exp <= 5 && d->dec_ndgts <= d->dec_exp;
}
inline bool dec_whole(const DEC* d, int64_t* v)
{
    if (!dec_maybe_whole(d)) return false;
    return dec_whole_digits(d, v);
}
void dec_from_whole(int64_t v, DEC* r);
// The units digit byte of a whole number that dec_whole takes and is
// not zero, without the rest of its value: a whole number is its units
// digit and a number of hundreds. False for every value dec_whole does not
// take, and for zero.
inline bool dec_whole_units(const DEC* d, unsigned* u)
{
    int n = d->dec_ndgts, e = d->dec_exp;
    uint64_t k;
    __builtin_memcpy(&k, d->dec_dgts, 8);
    if (n == 0 || !dec_whole_form(d, n, e, k))
        return false;
    // Digit e-1 is the units digit; beyond the count (e > n) it is 0.
    *u = e == n ? (unsigned)(k >> (8 * (e - 1)) & 0xff) : 0;
    return true;
}
// dec_from_whole of a value below 100 in magnitude, in line: the canonical
// zero, or one digit at exponent 1.
inline void dec_from_small_whole(int64_t v, DEC* r)
{
    static_assert(offsetof(DEC, dec_sign) == 2 && offsetof(DEC, dec_ndgts) == 3 && offsetof(DEC, dec_dgts) == 4 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    uint64_t m = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    uint32_t some = v != 0;
    // The exponent, sign and count as one word (little-endian), then the
    // digit word.
    uint32_t head = some | (uint32_t)(v >= 0 ? DEC_POS : DEC_NEG) << 16 | some << 24;
    __builtin_memcpy(r, &head, 4);
    __builtin_memcpy(r->dec_dgts, &m, 8);
}

// The two base-100 digits of every value below 10^4, the first in the low
// byte: a digit word takes four of them.
struct DecQuadDigits {
    uint16_t t[10000];
    constexpr DecQuadDigits() : t()
    {
        for (int i = 0; i < 10000; i++) t[i] = (uint16_t)(i / 100 | (i % 100) << 8);
    }
};
inline constexpr DecQuadDigits dec_quad_digits;

// The eight digits of r (below 10^16) as a digit word: digit i, most
// significant first, in bits 8i to 8i+7: four quarters of four decimal
// digits, each looked up, where dividing them by 100 would make every
// result wait for two more products. Built in a register and stored in
// one piece, so that reading it back waits for no byte store.
inline uint64_t dec_digit_word_of(uint64_t r)
{
    uint32_t hi = (uint32_t)(r / 100000000u), lo = (uint32_t)(r % 100000000u);
    uint32_t h1 = hi / 10000, h2 = hi % 10000, l1 = lo / 10000, l2 = lo % 10000;
    uint64_t w0 = dec_quad_digits.t[h1] | (uint64_t)dec_quad_digits.t[h2] << 16;
    uint64_t w1 = dec_quad_digits.t[l1] | (uint64_t)dec_quad_digits.t[l2] << 16;
    return w0 | w1 << 32;
}

// The digit word of a magnitude 10^4 <= m < 10^16 with its leading zero
// digits shifted out, and in *e the number of base-100 digits before the
// point: below 10^8 from two looked-up quarters, else from all four.
inline __attribute__((always_inline)) uint64_t dec_wide_digit_word(uint64_t m, int* e)
{
    uint64_t k;
    int w;
    if (m < 100000000ull) {
        uint32_t x = (uint32_t)m;
        k = dec_quad_digits.t[x / 10000] | (uint64_t)dec_quad_digits.t[x % 10000] << 16;
        w = 4;
    } else {
        k = dec_digit_word_of(m);
        w = 8;
    }
    int z = __builtin_ctzll(k) >> 3;  // leading zero digits
    *e = w - z;
    return k >> (8 * z);
}

// The normalised digits of a magnitude 0 < m < 10^16 into r's digits and
// count: its sixteen decimal digits as eight base-100 digits, looked up
// four at a time; the leading zero digits are dropped by a shift, which
// leaves the exponent (returned as well as stored).
inline int dec_whole_digits_into(uint64_t m, DEC* r)
{
    uint64_t k;
    int e;
    if (m < 10000) {  // the small counts and indexes of most programs
        e = m < 100 ? 1 : 2;
        k = e == 1 ? m : dec_quad_digits.t[m];
        __builtin_memcpy(r->dec_dgts, &k, 8);
        r->dec_ndgts = (uint8_t)(k >> 8 ? 2 : 1);
        r->dec_exp = (int16_t)e;
        return e;
    }
    k = dec_wide_digit_word(m, &e);
    __builtin_memcpy(r->dec_dgts, &k, 8);
    r->dec_ndgts = (uint8_t)((64 - __builtin_clzll(k) + 7) / 8);
    r->dec_exp = (int16_t)e;
    return e;
}

// dec_from_whole in line, for the operators' whole results: the canonical
// zero, or the normalised digits of the magnitude (below 10^16) with the
// sign.
inline void dec_from_whole_in_line(int64_t v, DEC* r)
{
    if (v == 0) {
        __builtin_memset(r, 0, sizeof *r);
        r->dec_sign = DEC_POS;
        return;
    }
    dec_whole_digits_into(v < 0 ? 0 - (uint64_t)v : (uint64_t)v, r);
    r->dec_sign = v < 0 ? DEC_NEG : DEC_POS;
}

// dec_from_whole of an integer of 1 to 99999999 in magnitude, in line (the
// INTEGER operands of the operators); false, with nothing written, for
// zero and larger magnitudes.
inline bool dec_from_short_whole(int32_t v, DEC* r)
{
    uint32_t m = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    if (m - 1u >= 99999999u) return false;
    dec_whole_digits_into(m, r);
    r->dec_sign = v < 0 ? DEC_NEG : DEC_POS;
    return true;
}

// The integer of the first n digits (1 <= n <= 8) of the digit word k:
// one or two digits straight from their bytes, three or four from the
// word's low half alone (the short operands of most products).
inline __attribute__((always_inline)) uint64_t dec_short_value(uint64_t k, int n)
{
    if (n <= 2) return n == 1 ? (k & 0xff) : (k & 0xff) * 100 + (k >> 8 & 0xff);
    if (n <= 4) {  // reversed, then joined in pairs and the pairs
        uint32_t y = __builtin_bswap32((uint32_t)k) >> (32 - 8 * n);
        y = (y & 0x00ff00ffu) + ((y >> 8) & 0x00ff00ffu) * 100;
        return (y & 0xffffu) + (y >> 16) * 10000;
    }
    return dec_leading_value(k, n);
}

// The digits and count of the product of a and b, of one to eight digits
// together (each at least one): exact, the two digit strings as integers
// multiplied, below 100^8. The exponent of the digits comes back, to be
// added to a's and b's exponents less their digit counts; the exponent
// field r is given is that alone, and the sign is not written. Both
// operands are read before r is written, so r may be either.
inline __attribute__((always_inline)) int dec_mul_short_digits(const DEC* a, const DEC* b, DEC* r)
{
    uint64_t ka, kb;  // the digits beyond the counts are shifted out
    __builtin_memcpy(&ka, a->dec_dgts, 8);
    __builtin_memcpy(&kb, b->dec_dgts, 8);
    return dec_whole_digits_into(dec_short_value(ka, a->dec_ndgts) * dec_short_value(kb, b->dec_ndgts), r);
}

// The usual product in line: a and b neither null nor zero, of eight
// digits together at most, and far enough from the range's ends that the
// product's exponent stays within it, which decmul gives without an
// error. True with decmul's result in r; false, with nothing written, for
// every other pair. r may be a or b.
inline __attribute__((always_inline)) bool dec_mul_near(const DEC* a, const DEC* b, DEC* r)
{
    int na = a->dec_ndgts, nb = b->dec_ndgts;
    if (a->dec_sign > DEC_POS || b->dec_sign > DEC_POS || na == 0 || nb == 0 || na + nb > 8) return false;
    int e = a->dec_exp + b->dec_exp - na - nb;  // the digits add 1 to 8
    if (e < DEC_MIN_EXP - 1 || e > DEC_MAX_EXP - 8) return false;
    int sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    e += dec_mul_short_digits(a, b, r);
    r->dec_exp = (int16_t)e;
    r->dec_sign = (uint8_t)sign;
    return true;
}

// The digits as one big-endian key, digit 0 in the top byte and zero
// beyond the digit count (all eight bytes for eight or more), so that
// magnitudes of equal exponent compare as integers. The mask of every
// count byte is looked up, so that no count needs a bound first.
struct DecKeyMasks {
    uint64_t m[256];
    constexpr DecKeyMasks() : m()
    {
        for (int n = 0; n < 256; n++) m[n] = n == 0 ? 0 : n >= 8 ? ~0ull : ~0ull << (64 - 8 * n);
    }
};
inline constexpr DecKeyMasks dec_key_masks;
inline uint64_t dec_digit_key(const DEC* d)
{
    uint64_t k;
    __builtin_memcpy(&k, d->dec_dgts, 8);
    return __builtin_bswap64(k) & dec_key_masks.m[d->dec_ndgts];
}
// deccmp in line, for the relations: -1, 0 or 1 as a is below, equal to
// or above b, DEC_ENULL when either is null. Two zeros are equal whatever
// their signs; different signs order by sign (a zero counts as positive);
// equal signs compare the exponents (a zero below any other magnitude),
// then the digits over eight positions (missing digits count as 0); the
// outcome is turned for negative values.
inline int dec_order(const DEC* a, const DEC* b)
{
    int sa = a->dec_sign, sb = b->dec_sign;
    if (sa == DEC_NULL_SIGN || sb == DEC_NULL_SIGN) return DEC_ENULL;
    int na = a->dec_ndgts, nb = b->dec_ndgts;
    if (na == 0) sa = DEC_POS;
    if (nb == 0) sb = DEC_POS;
    if (sa != sb) return sa > sb ? 1 : -1;
    int c;
    if (na == 0 || nb == 0) {
        c = (na != 0) - (nb != 0);
    } else if (a->dec_exp != b->dec_exp) {
        c = a->dec_exp > b->dec_exp ? 1 : -1;
    } else {
        uint64_t ka = dec_digit_key(a), kb = dec_digit_key(b);
        c = (ka > kb) - (ka < kb);
    }
    return sa == DEC_POS ? c : -c;
}
// Whether a word of digit bytes holds a byte of 100 or more (its high bit
// set already, or set by adding 28), which the library never writes.
inline bool dec_bad_digit_bytes(uint64_t k)
{
    return (((k & 0x7f7f7f7f7f7f7f7full) + 0x1c1c1c1c1c1c1c1cull) | k) & 0x8080808080808080ull;
}
// Rounding half away from zero of a digit key (digits 0..99) to its
// first k digits (0 <= k <= 7); with odd the units of digit k are rounded
// to tens and that digit stays. The rounded key comes back, zero beyond
// the digits kept; *up is 1 when the carry went out of the first digit,
// and the key is then the single digit 1 (one exponent higher). A carry
// into the kept digits is one base-100 addition: 156 more in every byte
// makes a byte that reaches 100 carry into the byte above, and the bytes
// that did not carry give the 156 back.
inline uint64_t dec_round_key(uint64_t key, int k, int odd, int* up)
{
    int sh = 56 - 8 * k;  // the rounding digit's bits
    uint32_t g = (uint32_t)(key >> sh) & 0xff;
    uint64_t kept = key & ~(~0ull >> (8 * k));
    bool carry;
    if (!odd) {
        carry = g >= 50;
    } else if (g < 95) {
        carry = false;
        kept |= (uint64_t)((g + 5) / 10 * 10) << sh;
    } else {
        carry = true;
    }
    *up = 0;
    if (!carry) return kept;
    if (k == 0) {  // no digit kept: the carry is the new first digit
        *up = 1;
        return 1ull << 56;
    }
    uint64_t unit = 1ull << (sh + 8);  // one in the last kept digit
    uint64_t b = kept + 0x9c9c9c9c9c9c9c9cull;
    uint64_t t = b + unit;
    if (t < b) {  // every kept digit was 99
        *up = 1;
        return 1ull << 56;
    }
    uint64_t cout = ((t ^ b ^ unit) >> 8) & 0x0101010101010101ull;  // the carry out of each byte
    return t - ((~cout & 0x0101010101010101ull) * 156);
}

// The usual sum of a and b, two values that are neither null nor zero,
// with bsign taken as b's sign (DEC_POS or DEC_NEG: flipped for a
// difference): every digit of the smaller operand falls within the eight
// positions of the larger, so the sum or difference is exact in eight
// positions and, unless it carries out of position 0, needs no rounding.
// True with decadd's result in r (decadd gives 0 for it); false, with
// nothing written, for any other pair. In line, since the operators take
// it for their usual sums; decadd takes every other pair its own way.
//
// The digits are worked on as big-endian keys (digit 0 in the top byte),
// where the binary carries and borrows between bytes run the same way as
// those between base-100 digits: 156 more in every byte makes a byte
// that reaches 100 carry into the byte above, and the bytes that did not
// carry give the 156 back; a byte that borrowed from the byte above holds
// 156 too many. The larger's exponent is far enough from the limits that
// the result's stays within them (a carry adds at most two, leading zero
// digits take at most seven), so that once the case is known the
// operands are not needed again: every field of a and b is read before r
// is written, and r may be either of them.
inline __attribute__((always_inline)) bool dec_add_near(const DEC* a, const DEC* b, int bsign, DEC* r)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    uint64_t ka = dec_digit_key(a), kb = dec_digit_key(b);
    int ea = a->dec_exp, eb = b->dec_exp;
    bool a_larger = ea != eb ? ea > eb : ka >= kb;
    int d = a_larger ? ea - eb : eb - ea;
    int ns = a_larger ? b->dec_ndgts : a->dec_ndgts;
    int el = a_larger ? ea : eb;
    if (d + ns > 8 || el < DEC_MIN_EXP + 7 || el > DEC_MAX_EXP - 2) return false;
    uint64_t kl = a_larger ? ka : kb, ks = (a_larger ? kb : ka) >> (8 * d);
    int lsign = a_larger ? a->dec_sign : bsign;
    uint64_t t;
    if (a->dec_sign == bsign) {
        // The top byte's carry is looked at apart: where it carried the
        // 156 taken from it is given back.
        uint64_t x = kl + 0x9c9c9c9c9c9c9c9cull;  // no byte passes 255
        uint64_t sum = x + ks;
        t = sum - ((~((sum ^ x ^ ks) >> 8) & ones) * 156);
        if (sum < x) [[unlikely]] {
            // A carry out of position 0 goes in front; the last position
            // becomes the rounding digit, which rounds half up.
            t += 0x9cull << 56;
            uint32_t round = (uint32_t)(t & 0xff);
            t = (t >> 8) | 1ull << 56;
            el++;
            if (round >= 50) {
                uint64_t y = t + 0x9c9c9c9c9c9c9c9cull;
                uint64_t u = y + 1;
                if (u < y) {  // 99...99 became 100...00
                    t = 1ull << 56;
                    el++;
                } else {
                    uint64_t cout = (((u ^ y ^ 1) & ones) >> 8);
                    t = u - ((~cout & ones) * 156);
                }
            }
        } else if (t >> 56 == 0) [[unlikely]] {
            goto shift;  // only for a first digit 0
        }
        // The first digit is not 0: nothing to shift.
        r->dec_exp = (int16_t)el;
        r->dec_sign = (uint8_t)lsign;
        r->dec_ndgts = (uint8_t)(8 - (__builtin_ctzll(t) >> 3));
        uint64_t k = __builtin_bswap64(t);
        __builtin_memcpy(r->dec_dgts, &k, 8);
        return true;
    } else {
        // The larger magnitude leaves no borrow out of the top byte.
        t = kl - ks;
        uint64_t bin = (t ^ kl ^ ks) & ones;  // the borrow out of the byte below
        t -= (bin >> 8) * 156;
    }
shift:
    // Leading zero digits go; no digits is the canonical zero.
    if (t == 0) {
        __builtin_memset(r, 0, sizeof *r);
        r->dec_sign = DEC_POS;
        return true;
    }
    {
        int z = __builtin_clzll(t) >> 3;
        t <<= 8 * z;
        r->dec_exp = (int16_t)(el - z);
        r->dec_sign = (uint8_t)lsign;
        r->dec_ndgts = (uint8_t)(8 - (__builtin_ctzll(t) >> 3));
        uint64_t k = __builtin_bswap64(t);
        __builtin_memcpy(r->dec_dgts, &k, 8);
    }
    return true;
}

// Whether d is a power of 100 (1, 100, 0.01 ...): the single digit 1 at
// any exponent, of either sign.
inline bool dec_is_unit_power(const DEC* d)
{
    // The count and the first digit in one compare (the count's byte is
    // followed by the first digit's); the sign is looked at after.
    static_assert(offsetof(DEC, dec_dgts) == offsetof(DEC, dec_ndgts) + 1);
    uint16_t w;
    __builtin_memcpy(&w, &d->dec_ndgts, 2);
    if (w != 0x0101) [[likely]]
        return false;
    return d->dec_sign <= DEC_POS;
}
// The digit word's bytes of each count n (0 to 8) of a record, digit 0 in
// the low byte, and the least word whose digit n-1 is not 0.
struct DecCountWords {
    uint64_t mask[9];
    uint64_t last[9];
    constexpr DecCountWords() : mask(), last()
    {
        for (int n = 1; n <= 8; n++) {
            mask[n] = ~0ull >> (64 - 8 * n);
            last[n] = 1ull << (8 * (n - 1));
        }
    }
};
inline constexpr DecCountWords dec_count_words;
// The product of a and a power of 100, or the quotient of a by one: a's
// own digits at exponent e with the given sign, which is what decmul and
// decdiv give for them (the digits come through their exact integer
// arithmetic unchanged). True with that result in r; false, with nothing
// written, unless a is a non-zero value in the library's form (one to
// eight digits, the first and the last not 0, none above 99) and e lies
// within the range. r may be a. The sign and count are told by one
// compare of their word, as dec_usual_operand tells them, and the count's
// bytes and its last digit by its words looked up.
inline bool dec_unit_scaled(const DEC* a, int e, int sign, DEC* r)
{
    static_assert(offsetof(DEC, dec_ndgts) == offsetof(DEC, dec_sign) + 1 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && DEC_POS == 1 && DEC_NEG == 0);
    uint16_t w;
    __builtin_memcpy(&w, &a->dec_sign, 2);
    // A sign of 0 or 1 in the low byte, a count of 1 to 8 in the high one.
    if ((((uint32_t)w - 0x100u) & 0xf8feu) != 0 || e < DEC_MIN_EXP || e > DEC_MAX_EXP) return false;
    const unsigned n = w >> 8;
    uint64_t k;
    __builtin_memcpy(&k, a->dec_dgts, 8);
    k &= dec_count_words.mask[n];  // the digits of the count, digit 0 in the low byte
    if ((k & 0xff) == 0 || k < dec_count_words.last[n] || dec_bad_digit_bytes(k)) return false;
    __builtin_memcpy(r->dec_dgts, &k, 8);
    r->dec_ndgts = (uint8_t)n;
    r->dec_sign = (uint8_t)sign;
    r->dec_exp = (int16_t)e;
    return true;
}

// The digits of a quotient's operands as integers of eight positions,
// digit 0 the most significant (100^7 <= x < 100^8 for a first digit not
// 0), which the quotient below takes without a record in between: of a
// whole magnitude, and of a record's digit bytes.
inline constexpr uint64_t dec_pow100[10] = {1ull,         100ull,         10000ull,         1000000ull,
                                            100000000ull, 10000000000ull, 1000000000000ull, 100000000000000ull,
                                            10000000000000000ull, 1000000000000000000ull};
// The count of base-100 digits of the least value of each bit length: a
// value of that length has that count, or one more once it reaches the
// next power of 100.
struct DecBitCounts {
    uint8_t n[65];
    constexpr DecBitCounts() : n()
    {
        for (int b = 1; b <= 64; b++) {
            const unsigned __int128 least = (unsigned __int128)1 << (b - 1);
            unsigned __int128 p = 100;
            int c = 1;
            while (p <= least) p *= 100, c++;
            n[b] = (uint8_t)c;
        }
    }
};
inline constexpr DecBitCounts dec_bit_counts;
// The magnitude v (1 <= v < 100^8) as eight positions, its base-100 digits
// (its trailing zero digits among them) into *n.
inline uint64_t dec_whole_positions(uint64_t v, int* n)
{
    int c = dec_bit_counts.n[64 - __builtin_clzll(v)];
    c += v >= dec_pow100[c];
    *n = c;
    return v * dec_pow100[8 - c];
}
// The digits of a record of one to eight digits as eight positions: one
// or two (a count, /12, a rate) straight from their bytes, more through
// their word with the bytes beyond the count masked off.
inline uint64_t dec_record_positions(const DEC* d)
{
    const unsigned n = d->dec_ndgts;
    uint64_t k;
    __builtin_memcpy(&k, d->dec_dgts, 8);
    if (n <= 2) return n == 1 ? (k & 0xff) * dec_pow100[7] : ((k & 0xff) * 100 + (k >> 8 & 0xff)) * dec_pow100[6];
    return dec_leading_value(k, (int)n) * dec_pow100[8 - n];
}
// Whether d is of the usual shape for a quotient's operand: sign 0 or 1,
// one to eight digits, the first not 0 (its sign and count read as one
// 16-bit word, the sign in the low byte, one taken at the count).
inline bool dec_usual_operand(const DEC* d)
{
    static_assert(offsetof(DEC, dec_ndgts) == offsetof(DEC, dec_sign) + 1 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && DEC_POS == 1 && DEC_NEG == 0);
    uint16_t w;
    __builtin_memcpy(&w, &d->dec_sign, 2);
    return (((uint32_t)w - 0x100u) & 0xf8feu) == 0 && d->dec_dgts[0] != 0;
}
// decdiv_to_real's quotient of two values given as their digits of eight
// positions (100^7 <= x, y < 100^8), ex and ey the exponents of records of
// those digits, sign the quotient's (DEC_POS or DEC_NEG): the same record,
// byte for byte, into qr; false, with nothing written, where the quotient
// leaves the range.
bool decdiv_positions_to_real(uint64_t x, int ex, uint64_t y, int ey, int sign, DEC* qr);
// The same record as its head (the first four bytes as one little-endian
// word: exponent, sign, count) and its digit word, for a caller that
// stores them where they go.
bool decdiv_positions_head(uint64_t x, int ex, uint64_t y, int ey, int sign, uint32_t* head, uint64_t* word);

// Doubles, with 15 (or n, 1 to 16) significant digits.
int dec_from_double(double x, DEC* r);
int dec_from_double_n(double x, int n, DEC* r);
// The same through the correctly rounded digit string of x, the way every
// value can take (dec_from_double_n takes a shorter one for most values).
int dec_from_double_digits(double x, int n, DEC* r);

// Runs of one operation over records laid out at fixed steps of as, bs and
// rs bytes (a step of 0 repeats one operand): r(i) = a(i) op b(i) in order
// as long as the routine gives 0 and a result of 1 to maxd digits or a
// zero, which is stored as the canonical zero (the record a REAL or SHORT
// target makes of every zero). The count stored comes back; the record after
// them is not written, but when last and code are given the routine's
// result for it and its code are left there. Each element's operands are
// read before its result is written, so r may be a or b.
enum { DEC_RUN_SUB, DEC_RUN_ADD, DEC_RUN_MUL, DEC_RUN_DIV };
int dec_run(int op, const void* a, long as, const void* b, long bs, void* r, long rs, int n, int maxd,
            DEC* last = nullptr, int* code = nullptr);
// *sum plus each record of a run in order, as long as decadd gives 0 and
// not null; the count added comes back.
int dec_run_sum(DEC* sum, const void* a, long as, int n);

// Packed form of n bytes.
int dec_to_packed(const DEC* d, uint8_t* out, int n);
int dec_from_packed(const uint8_t* in, int n, DEC* r);
