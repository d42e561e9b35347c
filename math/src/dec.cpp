// Decimal arithmetic in base 100.
//
// Every routine works on fixed records on the stack and allocates nothing.
// The digit rules of addition and multiplication are those of the stored
// data: addition drops the digits of the smaller operand beyond the ninth
// working position and multiplication forms no partial products beyond it,
// so both round the ninth digit of that truncated result. Division and text
// conversion round the exact value half up to eight base-100 digits.
#include "dec.h"

#include <charconv>
#include <cmath>
#include <cstring>

const DEC dec_zero_val = {0, DEC_POS, 0, {0}};
const DEC dec_one_val = {1, DEC_POS, 1, {1}};
const DEC dec_max_val = {63, DEC_POS, 7, {99, 99, 99, 99, 99, 99, 99, 0}};
const DEC dec_int_max_val = {5, DEC_POS, 5, {21, 47, 48, 36, 47}};
const DEC dec_int_min_val = {5, DEC_NEG, 5, {21, 47, 48, 36, 48}};

void dec_set_null(DEC* d)
{
    memset(d, 0, sizeof *d);
    d->dec_sign = DEC_NULL_SIGN;
}

void dec_set_zero(DEC* d)
{
    memset(d, 0, sizeof *d);
    d->dec_sign = DEC_POS;
}

static inline uint64_t dig_key(const DEC* d)
{
    return dec_digit_key(d);
}

/* Magnitude order of two non-zero values: by exponent, then by digits. */
static inline int mag_cmp(const DEC* a, const DEC* b)
{
    if (a->dec_exp != b->dec_exp) return a->dec_exp > b->dec_exp ? 1 : -1;
    uint64_t ka = dig_key(a), kb = dig_key(b);
    return ka == kb ? 0 : (ka > kb ? 1 : -1);
}

static inline void store(const DEC_WORK* w, DEC* r)
{
    memcpy(r, w, sizeof *r);
}

/*
** Normalisation and rounding of a working record. A positive carry is a
** digit that came out of position 0 and goes in front; otherwise leading
** zero digits go. With nine digits present the ninth rounds half up into
** the first eight. The exponent is clamped to the range of a DEC.
*/
int dec_normalize(DEC_WORK* w, int carry)
{
    int n = w->dec_ndgts;
    uint8_t* g = w->dec_dgts;
    if (carry <= 0) {
        int z = 0;
        while (z < n && g[z] == 0) z++;
        if (z == n) {
            memset(w, 0, sizeof *w);
            w->dec_sign = DEC_POS;
            return DEC_OK;
        }
        if (z) {
            memmove(g, g + z, n - z);
            n -= z;
            w->dec_exp -= z;
        }
    } else {
        memmove(g + 1, g, 8);
        g[0] = (uint8_t)carry;
        w->dec_exp++;
        if (n < 9) n++;
    }
    if (n == 9 && g[8] >= 50) {
        int i = 7;
        while (i >= 0 && g[i] == 99) g[i--] = 0;
        if (i >= 0) {
            g[i]++;
        } else {
            g[0] = 1;  // 99...99 became 100...00
            w->dec_exp++;
        }
    }
    if (n > 8) n = 8;
    while (n > 0 && g[n - 1] == 0) n--;
    for (int i = n; i < 9; i++) g[i] = 0;
    w->dec_ndgts = (uint8_t)n;
    if (w->dec_exp > DEC_MAX_EXP) {
        w->dec_exp = DEC_MAX_EXP;
        return DEC_EOVERFLOW;
    }
    if (w->dec_exp < DEC_MIN_EXP) {
        w->dec_exp = DEC_MIN_EXP;
        return DEC_EUNDERFLOW;
    }
    return DEC_OK;
}

/* ---------------------------------------------------------------- arithmetic */

/*
** The kernels below work on the digits as integers: eight base-100
** positions are a value below 10^16, the nine working positions (the
** rounding digit included) a value below 10^18, so every step is 64-bit
** arithmetic instead of a loop over digits. They give exactly the digits
** of the digit-by-digit rules: what those truncate is truncated here too.
*/

static const uint64_t pow100[10] = {1ull,
                                    100ull,
                                    10000ull,
                                    1000000ull,
                                    100000000ull,
                                    10000000000ull,
                                    1000000000000ull,
                                    100000000000000ull,
                                    10000000000000000ull,
                                    1000000000000000000ull};

/* The inverses of 25^d modulo 2^64. */
static constexpr uint64_t inverse_of(uint64_t x)
{
    uint64_t y = x;  // Newton's iteration: each step doubles the bits that are right
    for (int i = 0; i < 6; i++) y *= 2 - x * y;
    return y;
}
static constexpr uint64_t pow25(int d)
{
    uint64_t p = 1;
    for (int i = 0; i < d; i++) p *= 25;
    return p;
}
static constexpr uint64_t inv25[9] = {inverse_of(pow25(0)), inverse_of(pow25(1)), inverse_of(pow25(2)),
                                      inverse_of(pow25(3)), inverse_of(pow25(4)), inverse_of(pow25(5)),
                                      inverse_of(pow25(6)), inverse_of(pow25(7)), inverse_of(pow25(8))};
static_assert(inv25[8] * pow25(8) == 1 && inv25[3] * pow25(3) == 1, "inverses modulo 2^64");

/* The two base-100 digits of every value below 10^4 (dec.h). */
static constexpr const DecQuadDigits& quad_digits = dec_quad_digits;

/* The eight digits of r (below 10^16) as a digit word (dec.h). */
static inline uint64_t digit_word_of(uint64_t r)
{
    return dec_digit_word_of(r);
}

/* Stores exp as r's exponent, clamped to the range of a DEC; the status
** says whether it was clamped. */
static inline int put_exp(DEC* r, int exp)
{
    if (exp > DEC_MAX_EXP) {
        r->dec_exp = DEC_MAX_EXP;
        return DEC_EOVERFLOW;
    }
    if (exp < DEC_MIN_EXP) {
        r->dec_exp = DEC_MIN_EXP;
        return DEC_EUNDERFLOW;
    }
    r->dec_exp = (int16_t)exp;
    return DEC_OK;
}

/*
** The result of a kernel: v holds nine working positions, carry a digit
** that came out of position 0 (0 when none), exp the exponent of position
** 0. As in dec_normalize: a carry goes in front (the last working digit is
** then lost and the one before it rounds), otherwise leading zero digits
** go; the ninth digit rounds half up into the first eight.
*/
static inline int finish(uint64_t v, uint32_t carry, int exp, int sign, DEC* r)
{
    uint64_t m;      // the eight digits kept
    uint32_t round;  // the digit after them
    if (carry) {
        m = carry * pow100[7] + v / pow100[2];
        round = (uint32_t)(v / 100 % 100);
        exp++;
    } else {
        if (v == 0) {
            dec_set_zero(r);
            return DEC_OK;
        }
        while (v < pow100[8]) {
            v *= 100;
            exp--;
        }
        m = v / 100;
        round = (uint32_t)(v % 100);
    }
    if (round >= 50 && ++m == pow100[8]) {
        m = pow100[7];  // 99...99 became 100...00
        exp++;
    }
    uint64_t k = digit_word_of(m);
    memcpy(r->dec_dgts, &k, 8);
    // The count of digits up to the last one that is not zero (the first
    // digit never is).
    r->dec_ndgts = (uint8_t)((64 - __builtin_clzll(k) + 7) / 8);
    r->dec_sign = (uint8_t)sign;
    return put_exp(r, exp);
}

/* The digit bytes of d as one little-endian word, the bytes beyond its
** digit count zero (digit i in bits 8i to 8i+7). */
static inline uint64_t digit_word(const DEC* d)
{
    uint64_t k;
    memcpy(&k, d->dec_dgts, 8);
    return k & __builtin_bswap64(dec_key_masks.m[d->dec_ndgts]);
}

/* The digits of d as an integer of eight positions: pairs, then quads,
** then the two halves are joined in parallel within the word. */
static inline uint64_t word_value(uint64_t k)
{
    k = (k & 0x00ff00ff00ff00ffull) * 100 + ((k >> 8) & 0x00ff00ff00ff00ffull);
    k = (k & 0x0000ffff0000ffffull) * 10000 + ((k >> 16) & 0x0000ffff0000ffffull);
    return (k & 0xffffffffull) * 100000000ull + (k >> 32);
}

static inline uint64_t digits_of(const DEC* d)
{
    return word_value(digit_word(d));
}

/* A divisor's digits as digits_of gives them; one of one or two digits (a
** count, an index, /12, a rate) straight from its bytes. */
static inline uint64_t divisor_digits_of(const DEC* b)
{
    if (b->dec_ndgts > 2)
        return digits_of(b);
    uint64_t kb;
    memcpy(&kb, b->dec_dgts, 8);
    return b->dec_ndgts == 1 ? (kb & 0xff) * pow100[7] : ((kb & 0xff) * 100 + (kb >> 8 & 0xff)) * pow100[6];
}

/*
** Base-100 digits in the bytes of a big-endian key. The sum of two keys:
** 156 more in every byte makes a byte that reaches 100 carry into the byte
** above, and the bytes that did not carry give the 156 back. *over tells
** a carry out of the top byte.
*/
static constexpr uint64_t bytes_01 = 0x0101010101010101ull;

static inline uint64_t bcd_add(uint64_t x, uint64_t y, bool* over)
{
    uint64_t b = x + 0x9c9c9c9c9c9c9c9cull;  // no byte passes 255
    uint64_t t = b + y;
    *over = t < b;
    uint64_t cin = (t ^ b ^ y) & bytes_01;  // the carry into each byte
    uint64_t cout = (cin >> 8) | (uint64_t)*over << 56;
    return t - ((~cout & bytes_01) * 156);
}

/* x - y for x >= y: a byte that borrowed from the byte above holds 156 too
** many. */
static inline uint64_t bcd_sub(uint64_t x, uint64_t y)
{
    uint64_t t = x - y;
    uint64_t bin = (t ^ x ^ y) & bytes_01;  // the borrow out of the byte below
    return t - ((bin >> 8) * 156);
}

/* The integer of the first e digits of the digit word k (1 <= e <= 8,
** digit i in bits 8i to 8i+7): reversed, shifted so that the last of them
** is the low byte, and then joined in pairs, quads and halves. */
static inline uint64_t leading_value(uint64_t k, int e)
{
    return dec_leading_value(k, e);
}

/* The normalised digits of a magnitude 0 < m < 10^16, the exponent
** returned as well as stored (dec.h). */
static inline int whole_digits(uint64_t m, DEC* r)
{
    return dec_whole_digits_into(m, r);
}

/* The integer of the first n digits (1 <= n <= 8) of the digit word k
** (dec.h). */
static inline uint64_t short_value(uint64_t k, int n)
{
    return dec_short_value(k, n);
}

static int add_other(const DEC* a, const DEC* b, int bsign, DEC* r);

/* The sum of a and b, b's sign flipped when neg is 1 (subtraction): the
** common case here, the rest in add_other. */
static inline __attribute__((always_inline)) int add_signed(const DEC* a, const DEC* b, int neg, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) {
        dec_set_null(r);
        return DEC_OK;
    }
    int bsign = b->dec_sign ^ neg;  // DEC_POS 1, DEC_NEG 0
    if (a->dec_ndgts == 0) {
        *r = *b;
        if (b->dec_ndgts != 0) r->dec_sign = (uint8_t)bsign;
        return DEC_OK;
    }
    if (b->dec_ndgts == 0) {
        *r = *a;
        return DEC_OK;
    }
    // The common case, in line in the operators as well (dec.h).
    if (dec_add_near(a, b, bsign, r)) return DEC_OK;
    return add_other(a, b, bsign, r);
}

static int add_general(const DEC* l, const DEC* s, int lsign, int ssign, int d, DEC* r);
static int add_leading_zeros(const DEC* a, const DEC* b, int bsign, DEC* r);

/* Non-zero operands of any other exponents: ordered again by magnitude
** (the first one on a tie). */
static __attribute__((noinline)) int add_other(const DEC* a, const DEC* b, int bsign, DEC* r)
{
    if (a->dec_dgts[0] == 0 || b->dec_dgts[0] == 0) return add_leading_zeros(a, b, bsign, r);
    bool a_larger = a->dec_exp != b->dec_exp ? a->dec_exp > b->dec_exp : dig_key(a) >= dig_key(b);
    const DEC* l = a_larger ? a : b;
    const DEC* s = a_larger ? b : a;
    int lsign = a_larger ? a->dec_sign : bsign;
    int d = l->dec_exp - s->dec_exp;
    if (d >= 9) {  // the larger alone
        *r = *l;
        r->dec_sign = (uint8_t)lsign;
        return DEC_OK;
    }
    return add_general(l, s, lsign, a_larger ? bsign : a->dec_sign, d, r);
}

/* l the operand of the larger magnitude (the first one on a tie), d < 9
** positions above s. */
static int add_general(const DEC* l, const DEC* s, int lsign, int ssign, int d, DEC* r)
{
    // Nine working positions; the smaller's digits that would land beyond
    // them are dropped, not rounded.
    // Of the smaller, the digits that stay within them, shifted d places:
    // an exact division by 100^d, which is a shift by 2d and a product
    // with the inverse of 25^d modulo 2^64.
    uint64_t w = digits_of(l) * 100;
    uint64_t ks = digit_word(s);
    if (d >= 2) ks &= ~0ull >> (8 * (d - 1));
    uint64_t t = ((word_value(ks) * 100) >> (2 * d)) * inv25[d];
    if (lsign == ssign) {
        w += t;
        uint32_t carry = w >= pow100[9];
        return finish(carry ? w - pow100[9] : w, carry, l->dec_exp, lsign, r);
    }
    return finish(w - t, 0, l->dec_exp, lsign, r);  // the larger magnitude leaves no borrow
}

/* The library writes no record whose first digit is 0, but one put
** together outside it may reach a sum: ordering by exponent would take it
** for the larger and the difference would wrap. It is taken at its value,
** its leading zero digits dropped and its exponent lowered by as many. */
static void drop_leading_zeros(DEC* x)
{
    int n = x->dec_ndgts < 8 ? x->dec_ndgts : 8, k = 0;
    while (k < n && x->dec_dgts[k] == 0) k++;
    if (k == n) {
        *x = dec_zero_val;
        return;
    }
    memmove(x->dec_dgts, x->dec_dgts + k, (size_t)(n - k));
    memset(x->dec_dgts + n - k, 0, (size_t)k);
    x->dec_ndgts = (uint8_t)(n - k);
    x->dec_exp = (int16_t)(x->dec_exp - k);
}

static __attribute__((noinline, cold)) int add_leading_zeros(const DEC* a, const DEC* b, int bsign, DEC* r)
{
    DEC x = *a, y = *b;
    y.dec_sign = (uint8_t)bsign;
    drop_leading_zeros(&x);
    drop_leading_zeros(&y);
    return add_signed(&x, &y, 0, r);
}

int decadd(const DEC* a, const DEC* b, DEC* r)
{
    return add_signed(a, b, 0, r);
}

int decsub(const DEC* a, const DEC* b, DEC* r)
{
    if (!dec_is_null(b) && b->dec_ndgts == 0) {
        *r = *a;
        return DEC_OK;
    }
    return add_signed(a, b, 1, r);
}

/*
** Schoolbook product in nine working positions. Partial products that
** would land at position 9 or beyond are not formed (their carries are
** lost); everything formed is kept exactly. Digit i of a meets the digits
** of b that stay within the nine positions, which is b's working value
** with its last i positions cut off: floor(y / 100^i). So the product is
** one sum of eight multiplications, position 0 kept apart so that the
** rest stays below 2 * 10^18. This is the path of more than ten digits
** together; decmul takes the shorter ones.
*/
static __attribute__((noinline)) int mul_long(const DEC* a, const DEC* b, int sign, DEC* r)
{
    // The product is symmetric, so the operand with fewer digits gives the
    // multipliers: its digits beyond its count are zero and their terms
    // are left out.
    if (a->dec_ndgts > b->dec_ndgts) {
        const DEC* t = a;
        a = b;
        b = t;
    }
    uint64_t xw = digit_word(a);
#define X(i) ((xw >> (8 * (i))) & 0xff)
    uint64_t y = digits_of(b) * 100;  // nine positions
    uint64_t low = X(0) * (y % pow100[8]);
    switch (a->dec_ndgts < 8 ? a->dec_ndgts : 8) {
    case 8: low += X(7) * (y / pow100[7]); [[fallthrough]];
    case 7: low += X(6) * (y / pow100[6]); [[fallthrough]];
    case 6: low += X(5) * (y / pow100[5]); [[fallthrough]];
    case 5: low += X(4) * (y / pow100[4]); [[fallthrough]];
    case 4: low += X(3) * (y / pow100[3]); [[fallthrough]];
    case 3: low += X(2) * (y / pow100[2]); [[fallthrough]];
    case 2: low += X(1) * (y / pow100[1]); [[fallthrough]];
    default: break;
    }
    uint32_t head = (uint32_t)(X(0) * (y / pow100[8]) + low / pow100[8]);
#undef X
    low %= pow100[8];
    int exp = a->dec_exp + b->dec_exp - 1;
    if (head == 0)  // only for a first digit 0, which no DEC has
        return finish(low, 0, exp, sign, r);
    // The digits of a product of two DECs lie below 100^2 in position 0
    // (head), so the eight digits kept and the one after them come straight
    // out of head and low, as two halves of four digits: none of these
    // waits for another division.
    uint32_t hi, lo, round;
    if (head < 100) {
        uint64_t q = low / 100;
        hi = (uint32_t)(head * 1000000u + low / 10000000000ull);
        lo = (uint32_t)(q % 100000000u);
        round = (uint32_t)(low - q * 100);
    } else {  // position 0 carries a digit to the front
        uint64_t q = low / 10000;
        hi = (uint32_t)(head / 100 * 1000000u + head % 100 * 10000u + low / 1000000000000ull);
        lo = (uint32_t)(q % 100000000u);
        round = (uint32_t)(low / 100 % 100);
        exp++;
    }
    if (round >= 50 && ++lo == 100000000u) {
        lo = 0;
        if (++hi == 100000000u) {
            hi = 1000000u;  // 99...99 became 100...00
            exp++;
        }
    }
    uint64_t k = (quad_digits.t[hi / 10000] | (uint64_t)quad_digits.t[hi % 10000] << 16) |
                 (quad_digits.t[lo / 10000] | (uint64_t)quad_digits.t[lo % 10000] << 16) << 32;
    memcpy(r->dec_dgts, &k, 8);
    r->dec_ndgts = (uint8_t)((64 - __builtin_clzll(k) + 7) / 8);
    r->dec_sign = (uint8_t)sign;
    return put_exp(r, exp);
}


/*
** Of ten digits together or fewer every partial product is formed, so the
** product is exact: the two digit strings as integers, multiplied, below
** 100^10. Below 100^8 it is the result as it is; of nine digits the ninth
** rounds, as (p + 50) / 100; of ten the ninth rounds and the tenth goes,
** as (p + 5000) / 10^4 (a shift by 4 first, so that the rest is 64 bits).
*/
/* The product of a and b of na and nb digits (each at least one, ten
** together at most): its digits and count into r and the exponent it
** takes returned, neither the sign nor the exponent field of r written
** for it (the range is the caller's). Every field of a and b is read
** before r is written, so r may be either. */
static inline __attribute__((always_inline)) int mul_short(const DEC* a, const DEC* b, int na, int nb, DEC* r)
{
    int exp = a->dec_exp + b->dec_exp - na - nb;  // read before r is written
    if (na + nb <= 8) return exp + dec_mul_short_digits(a, b, r);
    uint64_t ka, kb;  // the digits beyond the counts are shifted out
    memcpy(&ka, a->dec_dgts, 8);
    memcpy(&kb, b->dec_dgts, 8);
    uint64_t p;
    {
        unsigned __int128 pp = (unsigned __int128)short_value(ka, na) * short_value(kb, nb);
        p = (uint64_t)pp;
        if (pp >= pow100[8]) {
            if (pp >= pow100[9]) {
                p = (uint64_t)((pp + 5000) >> 4) / 625;
                exp += 2;
            } else {
                p = (p + 50) / 100;
                exp++;
            }
            if (p == pow100[8]) {  // 99...99 became 100...00
                p = pow100[7];
                exp++;
            }
        }
    }
    return exp + whole_digits(p, r);
}

int decmul(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) {
        dec_set_null(r);
        return DEC_OK;
    }
    int na = a->dec_ndgts, nb = b->dec_ndgts;
    if (na == 0 || nb == 0) {
        dec_set_zero(r);
        return DEC_OK;
    }
    int sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    if (na + nb > 10 || na > 8 || nb > 8) return mul_long(a, b, sign, r);
    int exp = mul_short(a, b, na, nb, r);
    r->dec_sign = (uint8_t)sign;
    return put_exp(r, exp);
}

/* floor(hi:lo / d) for a quotient that fits in 64 bits. */
static inline uint64_t div128(uint64_t hi, uint64_t lo, uint64_t d)
{
#if defined(__x86_64__)
    uint64_t q, rem;
    __asm__("divq %4" : "=a"(q), "=d"(rem) : "a"(lo), "d"(hi), "rm"(d));
    (void)rem;
    return q;
#else
    return (uint64_t)((((unsigned __int128)hi << 64) | lo) / d);
#endif
}

/*
** Long division in base 100 yielding nine significant quotient digits, each
** the floor digit; the ninth rounds. The floor digits of a long division
** are the digits of one integer quotient, floor(x * 100^8 / y) (or with
** 100^9 when x < y, whose first digit would be 0), so one 128-by-64-bit
** division gives all nine.
*/
/* The quotient of digits the library never writes (a first digit 0): a
** digit string of zeros is a zero divisor, and a quotient of more than
** nine positions keeps its first nine, as the floor digits of the long
** division, where the 64-bit quotient would not hold it. */
static __attribute__((noinline)) int div_odd(uint64_t x, uint64_t y, uint64_t scale, int e, int sign, DEC* r)
{
    if (y == 0) {
        dec_set_zero(r);
        return DEC_EDIVZERO;
    }
    unsigned __int128 q = (unsigned __int128)x * scale / y;
    while (q >= pow100[9]) {
        q /= 100;
        e++;
    }
    return finish((uint64_t)q, 0, e, sign, r);
}

int decdiv(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) {
        dec_set_null(r);
        return DEC_OK;
    }
    if (b->dec_ndgts == 0) {
        dec_set_zero(r);
        return DEC_EDIVZERO;
    }
    if (a->dec_ndgts == 0) {
        dec_set_zero(r);
        return DEC_OK;
    }
    uint64_t x = digits_of(a), y = divisor_digits_of(b);
    int e = a->dec_exp - b->dec_exp + 1;  // the range check of put_exp takes any int
    int sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    uint64_t scale = pow100[8];
    if (x < y) {
        scale = pow100[9];
        e--;
    }
    unsigned __int128 num = (unsigned __int128)x * scale;
    if ((uint64_t)(num >> 64) >= y) return div_odd(x, y, scale, e, sign, r);
    uint64_t q = div128((uint64_t)(num >> 64), (uint64_t)num, y);
    // Of first digits that are not 0 the quotient has exactly nine
    // positions (100^8 <= q < 100^9): the ninth rounds the eight kept. A
    // first digit 0 of the dividend leaves fewer, of the divisor more.
    if (q - pow100[8] >= pow100[9] - pow100[8]) {
        if (q < pow100[8]) return finish(q, 0, e, sign, r);
        return div_odd(x, y, scale, e, sign, r);
    }
    uint64_t m = (q + 50) / 100;
    if (m == pow100[8]) {
        m = pow100[7];  // 99...99 became 100...00
        e++;
    }
    uint64_t k = digit_word_of(m);
    memcpy(r->dec_dgts, &k, 8);
    r->dec_ndgts = (uint8_t)((64 - __builtin_clzll(k) + 7) / 8);
    r->dec_sign = (uint8_t)sign;
    return put_exp(r, e);
}

/* Whether a record is of the usual shape for a product or quotient: sign
** 0 or 1, one to eight digits. Its sign and count are read as one 16-bit
** word (sign in the low byte), from which one is taken at the count: the
** sign's byte must then have no bit but the lowest and the count's none
** of the top five (a count of 0 became 255). (A first digit 0, which the
** library never writes, takes the very steps decmul takes, and leaves a
** quotient fewer or more than nine positions, which div_usual refuses, or
** the very steps decdiv takes.) */
static inline uint32_t usual_shape_bits(const DEC* d)
{
    static_assert(offsetof(DEC, dec_ndgts) == offsetof(DEC, dec_sign) + 1 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && DEC_POS == 1 && DEC_NEG == 0);
    uint16_t w;
    memcpy(&w, &d->dec_sign, 2);
    return ((uint32_t)w - 0x100u) & 0xf8feu;
}

/*
** decdiv's usual quotient: no operand null or zero, nine quotient
** positions from a one- to eight-digit dividend and divisor. Its eight
** digits rounded at the ninth come back in m (100^7 <= m < 100^8) with
** the exponent in e, before the range is looked at; false for every other
** pair, which decdiv takes its own way. Both dividers below take it in
** line.
**
** The ways out are marked rare: the compiler, counting every test as even
** odds, takes the usual quotient's steps in its caller for code that
** seldom runs and divides there by the constants themselves, each a long
** wait, in place of the products it uses for them elsewhere.
*/
static inline __attribute__((always_inline)) bool div_usual(const DEC* a, const DEC* b, uint64_t* m, int* e)
{
    if ((usual_shape_bits(a) | usual_shape_bits(b)) != 0) [[unlikely]]
        return false;
    uint64_t x = digits_of(a), y = divisor_digits_of(b);
    int ex = a->dec_exp - b->dec_exp + 1;
    uint64_t scale = pow100[8];
    if (x < y) {
        scale = pow100[9];
        ex--;
    }
    unsigned __int128 num = (unsigned __int128)x * scale;
    if ((uint64_t)(num >> 64) >= y) [[unlikely]]
        return false;
    uint64_t n = div128((uint64_t)(num >> 64), (uint64_t)num, y);
    if (n - pow100[8] >= pow100[9] - pow100[8]) [[unlikely]]
        return false;
    uint64_t k = (n + 50) / 100;
    if (k == pow100[8]) {
        k = pow100[7];  // 99...99 became 100...00
        ex++;
    }
    *m = k;
    *e = ex;
    return true;
}

/*
** decdiv's usual quotient into q, which decdiv gives with no error: false,
** with nothing written, for every other quotient and for one that leaves
** the range. q may be a or b.
*/
bool decdiv_near(const DEC* a, const DEC* b, DEC* q)
{
    uint64_t m;
    int e;
    if (!div_usual(a, b, &m, &e) || e < DEC_MIN_EXP || e > DEC_MAX_EXP) [[unlikely]]
        return false;
    const int sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    uint64_t k = digit_word_of(m);
    memcpy(q->dec_dgts, &k, 8);
    q->dec_ndgts = (uint8_t)((64 - __builtin_clzll(k) + 7) / 8);
    q->dec_sign = (uint8_t)sign;
    q->dec_exp = (int16_t)e;
    return true;
}

/*
** decmul's product of a and b of ten digits together at most, neither
** null nor zero, which it gives with no error (every partial product
** formed, the ninth and tenth digits rounded): false, with nothing
** written, for every other pair and for a product that leaves the range.
** r may be a or b.
*/
bool decmul_near(const DEC* a, const DEC* b, DEC* r)
{
    if ((usual_shape_bits(a) | usual_shape_bits(b)) != 0) [[unlikely]]
        return false;
    const int na = a->dec_ndgts, nb = b->dec_ndgts;
    if (na + nb > 10) [[unlikely]]
        return false;
    const int sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    DEC t;
    const int exp = mul_short(a, b, na, nb, &t);
    if (exp < DEC_MIN_EXP || exp > DEC_MAX_EXP) [[unlikely]]
        return false;
    t.dec_sign = (uint8_t)sign;
    t.dec_exp = (int16_t)exp;
    *r = t;
    return true;
}

/*
** decadd's sum, or decsub's difference when neg is 1, of two values
** neither null nor zero, which it gives with no error: false, with
** nothing written, for every other pair and for a result that leaves the
** range. r may be a or b.
*/
bool decadd_near(const DEC* a, const DEC* b, int neg, DEC* r)
{
    if ((usual_shape_bits(a) | usual_shape_bits(b)) != 0) [[unlikely]]
        return false;
    DEC t;
    if (add_signed(a, b, neg, &t) != DEC_OK) [[unlikely]]
        return false;
    *r = t;
    return true;
}

/*
** decdiv's usual quotient into q and, in qr, the same quotient rounded to
** the fourteen significant digits of a REAL as the numeric layer rounds
** it (half away from zero at the fourteenth digit, counted from the first
** base-100 digit's own one or two): the first rounding is worked on the
** integer of the nine digits, the second on the eight digits it leaves,
** so that qr is the twice-rounded value itself. A first digit of two
** decimal digits keeps seven base-100 digits, rounded at the eighth; one
** of a single decimal digit keeps the eighth to tens. False, with nothing
** written, for every other quotient and for a rounding that would leave
** the range.
*/
bool decdiv_real(const DEC* a, const DEC* b, DEC* q, DEC* qr)
{
    uint64_t m;
    int e;
    if (!div_usual(a, b, &m, &e) || e < DEC_MIN_EXP) [[unlikely]]
        return false;
    // The REAL's rounding on the digits themselves (the key, digit 0 in
    // the top byte): a first digit of two decimal digits keeps seven
    // base-100 digits, rounded at the eighth; one of a single decimal
    // digit keeps the eighth, rounded to tens.
    uint64_t k = digit_word_of(m);
    uint64_t key = __builtin_bswap64(k);
    int up;
    uint64_t kr = dec_round_key(key, 7, (key >> 56) < 10, &up);
    int er = e + up;
    if (er > DEC_MAX_EXP) [[unlikely]]
        return false;
    int sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    memcpy(q->dec_dgts, &k, 8);
    q->dec_ndgts = (uint8_t)(8 - (__builtin_ctzll(key) >> 3));
    q->dec_sign = (uint8_t)sign;
    q->dec_exp = (int16_t)e;
    uint64_t kw = __builtin_bswap64(kr);
    memcpy(qr->dec_dgts, &kw, 8);
    qr->dec_ndgts = (uint8_t)(8 - (__builtin_ctzll(kr) >> 3));
    qr->dec_sign = (uint8_t)sign;
    qr->dec_exp = (int16_t)er;
    return true;
}

/* The digit word of a REAL rounded from the nine positions m of a
** quotient: a first digit of two decimal digits keeps seven base-100
** digits, rounded at the eighth, a carry out of them leaving the single
** digit 1 one exponent higher (e is raised); one of a single decimal digit
** keeps the eighth, rounded to tens. */
static inline __attribute__((always_inline)) uint64_t real_word_of(uint64_t m, int* e)
{
    if (m >= 1000000000000000ull) {
        const uint64_t mr = (m + 50) / 100;  // seven digits
        if (mr == pow100[7]) [[unlikely]] {
            ++*e;
            return 1;
        }
        return digit_word_of(mr) >> 8;  // its first digit, 0, goes
    }
    return digit_word_of((m + 5) / 10 * 10);
}

/*
** decdiv_real's rounded quotient alone, into qr: the REAL's rounding is
** worked on the integer of the eight digits, so that one digit word is
** built. A first digit of two decimal digits (m at or above 10^15) keeps
** seven base-100 digits, rounded at the eighth, a carry out of them
** leaving the single digit 1 one exponent higher; one of a single decimal
** digit keeps the eighth, rounded to tens, a carry reaching at most a
** first digit of 10. False, with nothing written, where decdiv_real is
** false. qr may be a or b. Its callers, the quotient and the rows of
** elements that end in one, take it in line (at link time).
*/
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) bool decdiv_to_real(const DEC* a, const DEC* b, DEC* qr)
{
    uint64_t m;
    int e;
    if (!div_usual(a, b, &m, &e) || e < DEC_MIN_EXP) [[unlikely]]
        return false;
    const uint64_t k = real_word_of(m, &e);
    if (e > DEC_MAX_EXP) [[unlikely]]
        return false;
    memcpy(qr->dec_dgts, &k, 8);
    qr->dec_ndgts = (uint8_t)((64 - __builtin_clzll(k) + 7) / 8);
    qr->dec_sign = (uint8_t)(a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG);
    qr->dec_exp = (int16_t)e;
    return true;
}

/*
** decdiv_to_real's quotient of two values as their digits of eight
** positions (100^7 <= x, y < 100^8), the exponents of their records ex and
** ey, sign the quotient's: of such digits the nine-position quotient of
** the long division always has nine positions, and its eight digits
** rounded at the ninth, floor((q + 50) / 100) for q = floor(x * scale / y),
** are floor((x * scale + 50 y) / (100 y)), one division. The REAL's
** rounding of them is decdiv_to_real's. The record comes back as its head
** (the exponent in the low 16 bits, then the sign and the digit count) and
** its digit word, built in registers and stored in two pieces by the
** caller. Its callers, the rows of elements that end in a quotient, take
** it in line (at link time).
*/
__attribute__((always_inline)) bool decdiv_positions_head(uint64_t x, int ex, uint64_t y, int ey, int sign,
                                                           uint32_t* head, uint64_t* word)
{
    int e = ex - ey + 1;
    uint64_t scale = pow100[8];
    if (x < y) {
        scale = pow100[9];
        e--;
    }
    const unsigned __int128 num = (unsigned __int128)x * scale + 50 * y;
    uint64_t m = div128((uint64_t)(num >> 64), (uint64_t)num, 100 * y);
    if (m == pow100[8]) [[unlikely]] {
        m = pow100[7];  // 99...99 became 100...00
        e++;
    }
    if (e < DEC_MIN_EXP) [[unlikely]]
        return false;
    const uint64_t k = real_word_of(m, &e);
    if (e > DEC_MAX_EXP) [[unlikely]]
        return false;
    const uint32_t n = (uint32_t)(64 - __builtin_clzll(k) + 7) / 8;
    static_assert(offsetof(DEC, dec_sign) == 2 && offsetof(DEC, dec_ndgts) == 3 && offsetof(DEC, dec_dgts) == 4 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    *head = (uint32_t)(uint16_t)e | (uint32_t)sign << 16 | n << 24;
    *word = k;
    return true;
}

/* The same into the record qr. */
bool decdiv_positions_to_real(uint64_t x, int ex, uint64_t y, int ey, int sign, DEC* qr)
{
    uint32_t head;
    uint64_t word;
    if (!decdiv_positions_head(x, ex, y, ey, sign, &head, &word))
        return false;
    memcpy(qr, &head, 4);
    memcpy(qr->dec_dgts, &word, 8);
    return true;
}
#pragma GCC diagnostic pop

/* ------------------------------------------------------------- runs */

/*
** Runs of one operation over records laid out at fixed steps. The record
** is read as two words, its head (exponent in the low 16 bits, then sign
** and digit count) and its digit bytes, and the usual operands are worked
** in registers by the rules of decmul and decadd above, with the same
** digits, count, exponent and unused bytes; the rest go to those routines.
*/
struct RunRec {
    uint32_t head;
    uint64_t dg;
};
static inline RunRec run_load(const unsigned char* p)
{
    RunRec x;
    memcpy(&x.head, p, 4);
    memcpy(&x.dg, p + 4, 8);
    return x;
}
static inline void run_store(unsigned char* p, uint32_t head, uint64_t dg)
{
    memcpy(p, &head, 4);
    memcpy(p + 4, &dg, 8);
}
static inline int run_exp(uint32_t h) { return (int16_t)(h & 0xffff); }
static inline uint32_t run_sign(uint32_t h) { return h >> 16 & 0xff; }
static inline uint32_t run_count(uint32_t h) { return h >> 24; }
static inline uint32_t run_head(int exp, uint32_t sign, uint32_t n)
{
    return (uint32_t)(uint16_t)exp | sign << 16 | n << 24;
}

/* The integer of the first n digits of a digit word (short_value), one or
** two digits chosen without a branch. */
static inline uint64_t run_value(uint64_t k, uint32_t n)
{
    if (n > 2) [[unlikely]]
        return dec_leading_value(k, (int)n);
    uint64_t b0 = k & 0xff, b1 = k >> 8 & 0xff;
    return n == 1 ? b0 : b0 * 100 + b1;
}

/* The integer of the first n digits (1 to 8) of a digit word: one or two
** chosen without a branch, three or four joined from their bytes. */
static inline uint64_t run_short_value(uint64_t k, uint32_t n)
{
    uint64_t b0 = k & 0xff, b1 = k >> 8 & 0xff;
    if (n <= 2) [[likely]]
        return n == 1 ? b0 : b0 * 100 + b1;
    if (n > 4) [[unlikely]]
        return leading_value(k, (int)n);
    uint64_t v = (b0 * 100 + b1) * 100 + (k >> 16 & 0xff);  // an amount's digits
    return n == 3 ? v : v * 100 + (k >> 24 & 0xff);
}

/* Both records of one to eight digits with a sign of 0 or 1, in one test:
** the count less one (a count of 0 borrows to 255) and the sign's high
** bits of both heads. */
static inline bool run_usual_heads(uint32_t hx, uint32_t hy)
{
    constexpr uint32_t count_one = 1u << 24;
    return (((hx - count_one) | (hy - count_one)) & 0xf8fe0000u) == 0;
}

/* The first eight bytes of a record (its head and first four digits) as
** one word, and the test of run_usual_heads and of a first digit that is
** not 0 on such words: the count less one and the first digit less one
** (a count of 0 borrows from the digit, a digit of 0 from the bytes above
** it) show no high bits, nor does the sign. A first byte of 129 or more
** is refused too. */
static inline uint64_t run_lead(const unsigned char* p)
{
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}
static constexpr uint64_t run_lead_ones = 0x0000000101000000ull, run_lead_high = 0x00000080f8fe0000ull;
static inline bool run_usual_lead(uint64_t w)
{
    return ((w - run_lead_ones) & run_lead_high) == 0;
}
static inline bool run_usual_leads(uint64_t wx, uint64_t wy)
{
    return (((wx - run_lead_ones) | (wy - run_lead_ones)) & run_lead_high) == 0;
}

/* The record of a product p of two digit strings at the exponent exp of
** its units digit (that of a's and b's digits less their counts), as
** decmul gives it when it needs no rounding: p's digit word with its
** leading zero digits shifted out; false for a p of no digits, for a
** result outside the exponent range and for one of more than maxd digits.
** One digit, two and three come straight from p, without looking for
** leading zeros. sign is DEC_POS or DEC_NEG. */
template <bool FITS = false>
static inline bool run_product(uint64_t p, int exp, uint32_t sign, uint32_t maxd, uint32_t* head, uint64_t* dg)
{
    uint64_t k;
    uint32_t n;
    if (p < pow100[1]) {
        // A first digit 0 may give no digits at all: decmul's own way.
        if (p == 0) [[unlikely]]
            return false;
        k = p;
        n = 1;
        exp += 1;
    } else if (p < pow100[2]) {
        k = quad_digits.t[p];  // the first digit is not 0
        n = k >> 8 ? 2 : 1;
        exp += 2;
    } else if (p < pow100[3]) {
        // Three digits, the first below 100 and not 0, then two looked up.
        const uint32_t x = (uint32_t)p, hi = x / 10000;
        k = hi | (uint64_t)quad_digits.t[x - hi * 10000] << 8;
        exp += 3;
        n = (uint32_t)((64 - __builtin_clzll(k) + 7) / 8);
    } else {
        int e;
        k = dec_wide_digit_word(p, &e);
        exp += e;
        n = (uint32_t)((64 - __builtin_clzll(k) + 7) / 8);
    }
    if ((unsigned)(exp - DEC_MIN_EXP) > (unsigned)(DEC_MAX_EXP - DEC_MIN_EXP) || (!FITS && n > maxd)) return false;
    *head = run_head(exp, sign, n);
    *dg = k;
    return true;
}

/* The product of decmul when both have digits and at most eight together
** (every partial product formed, no rounding): false for any other pair,
** for a result outside the exponent range and for one of more than maxd
** digits. */
template <bool WIDE>
static inline bool run_mul(RunRec x, RunRec y, uint32_t maxd, uint32_t* head, uint64_t* dg)
{
    uint32_t na = run_count(x.head), nb = run_count(y.head);
    // Signs 0 and 1 only: a null (and any other byte) goes to decmul.
    if (!run_usual_heads(x.head, y.head)) return false;
    uint64_t p;
    const int exp = run_exp(x.head) + run_exp(y.head) - (int)(na + nb);
    const uint32_t sign = ~(x.head ^ y.head) >> 16 & 1;  // DEC_POS for equal signs
    if (na <= 2 && nb <= 2) [[likely]] {
        // At most four digits together, which a maxd of four or more keeps.
        p = run_value(x.dg, na) * run_value(y.dg, nb);
        return run_product<WIDE>(p, exp, sign, maxd, head, dg);
    }
    if (na + nb > 8) return false;
    p = run_value(x.dg, na) * run_value(y.dg, nb);
    return run_product(p, exp, sign, maxd, head, dg);
}

/* The one operand of a run of products, read once: its head, the largest
** count of the other operand that leaves the two within the eight digits
** of a product, the integer of its digits and its exponent less its
** count; a largest count of 0 when it is no operand run_mul takes. */
struct RunFactor {
    uint32_t other, most;  // other: the head with the other sign
    uint64_t v;
    int e;
};
static inline RunFactor run_factor(RunRec y)
{
    RunFactor f{~y.head, 0, 0, 0};
    if (run_usual_heads(y.head, y.head)) {
        const uint32_t n = run_count(y.head);
        f.most = 8 - n;
        f.v = run_value(y.dg, n);
        f.e = run_exp(y.head) - (int)n;
    }
    return f;
}
/* run_mul of x and that operand (in either order: the product is the
** same). */
template <bool WIDE>
static inline bool run_mul_by(RunRec x, const RunFactor& y, uint32_t maxd, uint32_t* head, uint64_t* dg)
{
    uint32_t na = run_count(x.head);
    if (!run_usual_heads(x.head, x.head) || na > y.most) return false;
    uint64_t p = run_value(x.dg, na) * y.v;
    int exp = run_exp(x.head) - (int)na + y.e;
    const uint32_t sign = (x.head ^ y.other) >> 16 & 1;
    // WIDE: the one operand has at most two digits too.
    if (na <= 2) [[likely]]
        return run_product<WIDE>(p, exp, sign, maxd, head, dg);
    return run_product(p, exp, sign, maxd, head, dg);
}

/* The sum (neg 0) or difference (neg 1) of add_signed's common case, all
** digits of the smaller within the eight positions of the larger
** (dec_add_near), for records of one to eight digits whose first digit is
** not 0 and whose sign is 0 or 1; false for any other pair and for a
** result without digits or of more digits than the run keeps, which are
** those whose trailing zero bits (t below: its last digit in the low byte)
** number less than tzmin. wx and wy are the records' first eight bytes
** (run_lead). With a first digit that is not 0 the operand of
** the higher exponent has the larger key once the other is shifted down
** to it, so the larger one is the larger key, and a sum has no leading
** zero digit. c9c and c01 are the byte constants of the steps, held in
** registers by the run. */
static inline bool run_add(RunRec x, RunRec y, uint64_t wx, uint64_t wy, uint32_t neg, uint32_t tzmin,
                           uint64_t c9c, uint64_t c01, uint32_t* head, uint64_t* dg)
{
    if (!run_usual_leads(wx, wy)) return false;
    uint32_t na = run_count(x.head), nb = run_count(y.head);
    uint64_t ka = __builtin_bswap64(x.dg) & dec_key_masks.m[na], kb = __builtin_bswap64(y.dg) & dec_key_masks.m[nb];
    int ea = run_exp(x.head), eb = run_exp(y.head);
    const uint32_t hb = y.head ^ neg << 16;  // b's head with the sign it is added with
    // The larger (with a first digit that is not 0: the one of the higher
    // exponent, else of the larger key) and the smaller moved down to its
    // positions; the larger key is worked on as dec_add_near works on it
    // (its steps give one result either way round only for bytes that are
    // digits).
    uint64_t kl, ks;
    uint32_t hl;
    int el;
    if (ea > eb) {
        uint32_t d = (uint32_t)(ea - eb);
        if (d + nb > 8) return false;
        kl = ka, ks = kb >> 8 * d, hl = x.head, el = ea;
    } else if (ea < eb) {
        uint32_t d = (uint32_t)(eb - ea);
        if (d + na > 8) return false;
        kl = kb, ks = ka >> 8 * d, hl = hb, el = eb;
    } else {
        bool a_larger = ka >= kb;
        kl = a_larger ? ka : kb, ks = a_larger ? kb : ka, hl = a_larger ? x.head : hb, el = ea;
    }
    if ((unsigned)(el - (DEC_MIN_EXP + 7)) > (unsigned)(DEC_MAX_EXP - 2 - (DEC_MIN_EXP + 7))) return false;
    // The result's exponent and sign, the larger's while no carry and no
    // leading zero moves the exponent.
    uint32_t hr = hl & 0x1ffffu;
    uint64_t t;
    if (((x.head ^ hb) & 1u << 16) == 0) {  // one sign
        uint64_t xx = kl + c9c;
        uint64_t sum;
        if (!__builtin_add_overflow(xx, ks, &sum)) [[likely]] {
            t = sum - ((~((sum ^ xx ^ ks) >> 8) & c01) * 156);
        } else {
            t = sum - ((~((sum ^ xx ^ ks) >> 8) & c01) * 156);
            t += 0x9cull << 56;
            uint32_t round = (uint32_t)(t & 0xff);
            t = (t >> 8) | 1ull << 56;
            el++;
            if (round >= 50) {
                bool over;
                t = bcd_add(t, 1, &over);
                if (over) {
                    t = 1ull << 56;
                    el++;
                }
            }
            hr = run_head(el, hl >> 16 & 1, 0);
        }
    } else {
        // bcd_sub with the run's constant
        t = kl - ks;
        t -= (((t ^ kl ^ ks) & c01) >> 8) * 156;
    }
    if (t >> 56 == 0) [[unlikely]] {  // a sum's first digit is 0 only for bytes that are no digits
        if (t == 0) {  // stored as the canonical zero
            *head = run_head(0, DEC_POS, 0);
            *dg = 0;
            return true;
        }
        int z = __builtin_clzll(t) >> 3;  // leading zero digits go
        t <<= 8 * z;
        el -= z;
        hr = run_head(el, hl >> 16 & 1, 0);
    }
    // t is not 0: its count is 8 less its trailing zero bytes.
    const uint32_t tz = (uint32_t)__builtin_ctzll(t);
    if (tz < tzmin) return false;
    *head = (hr + (8u << 24)) - ((tz & 0x38u) << 21);
    *dg = __builtin_bswap64(t);
    return true;
}

/* One element the routine's own way: false, with its result and code
** left in last and code, when that is not plain. */
template <int OP>
static __attribute__((noinline)) bool run_other(const unsigned char* a, const unsigned char* b, unsigned char* r,
                                                int maxd, DEC* last, int* code)
{
    DEC p, q, z;
    memcpy(&p, a, sizeof p);
    memcpy(&q, b, sizeof q);
    int rc = OP == DEC_RUN_SUB   ? decsub(&p, &q, &z)
             : OP == DEC_RUN_ADD ? decadd(&p, &q, &z)
             : OP == DEC_RUN_MUL ? decmul(&p, &q, &z)
                                 : decdiv(&p, &q, &z);
    if (rc != DEC_OK || (unsigned)z.dec_ndgts - 1 >= (unsigned)maxd) [[unlikely]] {
        if (rc == DEC_OK && z.dec_ndgts == 0 && !dec_is_null(&z)) {
            memcpy(r, &dec_zero_val, sizeof z);
            return true;
        }
        *last = z;
        *code = rc;
        return false;
    }
    memcpy(r, &z, sizeof z);
    return true;
}

/* One element of a run of - + * worked at once into r: the operands at pa
** and pb, or the one record read before the run on SIDE 1 or 2 (a
** product by it through its factor); false for a pair the in-line steps
** refuse, with nothing stored. */
template <int OP, int SIDE, bool WIDE>
static inline __attribute__((always_inline)) bool run_one(const RunRec& one, uint64_t lead,
                                                          const RunFactor& factor, uint32_t md, uint32_t tzmin, uint64_t c9c, uint64_t c01,
                                                          const unsigned char* pa, const unsigned char* pb,
                                                          unsigned char* r)
{
    RunRec x = SIDE == 1 ? one : run_load(pa), y = SIDE == 2 ? one : run_load(pb);
    uint32_t head;
    uint64_t dg;
    bool ok = OP != DEC_RUN_MUL ? run_add(x, y, SIDE == 1 ? lead : run_lead(pa), SIDE == 2 ? lead : run_lead(pb),
                                          OP == DEC_RUN_SUB, tzmin, c9c, c01, &head, &dg)
              : SIDE == 0       ? run_mul<WIDE>(x, y, md, &head, &dg)
                                : run_mul_by<WIDE>(SIDE == 1 ? y : x, factor, md, &head, &dg);
    if (!ok) return false;
    run_store(r, head, dg);
    return true;
}

/* SIDE 1: a is one record for every element, SIDE 2: b is, 0: neither;
** the one record is read once. STEP, when not 0, is every step (records
** side by side), so that one offset walks all of them. WIDE: a maxd of
** four or more, which every product of two digits by two keeps, and a one
** record of at most two digits. */
template <int OP, int SIDE, long STEP = 0, bool WIDE = false>
static __attribute__((flatten)) int run_op(const unsigned char* a, long as, const unsigned char* b, long bs,
                                           unsigned char* r, long rs, int n, int maxd, DEC* last, int* code)
{
    const RunRec one = run_load(SIDE == 1 ? a : b);
    const uint64_t lead = run_lead(SIDE == 1 ? a : b);
    const RunFactor factor = run_factor(one);
    const uint32_t md = (uint32_t)maxd;
    // A sum or difference of more than maxd digits has fewer than
    // 8 (8 - maxd) trailing zero bits; the byte constants of its steps are
    // held in registers for the whole run (the empty asm keeps the
    // compiler from making them again in every step).
    const uint32_t tzmin = md >= 8 ? 0 : 8 * (8 - md);
    uint64_t c9c = 0x9c9c9c9c9c9c9c9cull, c01 = bytes_01;
    if constexpr (OP != DEC_RUN_MUL) asm("" : "+r"(c9c), "+r"(c01));
    if constexpr (STEP != 0) {
        const long end = n * STEP;
        for (long off = 0; off != end; off += STEP) {
            const unsigned char* pa = SIDE == 1 ? a : a + off;
            const unsigned char* pb = SIDE == 2 ? b : b + off;
            if constexpr (OP != DEC_RUN_DIV)
                if (run_one<OP, SIDE, WIDE>(one, lead, factor, md, tzmin, c9c, c01, pa, pb, r + off)) [[likely]]
                    continue;
            if (!run_other<OP>(pa, pb, r + off, maxd, last, code)) return (int)(off / STEP);
        }
        return n;
    } else {
        for (int i = 0; i < n; i++, r += rs) {
            if constexpr (OP != DEC_RUN_DIV)
                if (run_one<OP, SIDE, WIDE>(one, lead, factor, md, tzmin, c9c, c01, a, b, r)) [[likely]] {
                    if constexpr (SIDE != 1) a += as;
                    if constexpr (SIDE != 2) b += bs;
                    continue;
                }
            if (!run_other<OP>(a, b, r, maxd, last, code)) return i;
            if constexpr (SIDE != 1) a += as;
            if constexpr (SIDE != 2) b += bs;
        }
        return n;
    }
}

template <int OP, bool WIDE = false>
static int run_sides(const unsigned char* a, long as, const unsigned char* b, long bs, unsigned char* r, long rs,
                     int n, int maxd, DEC* last, int* code)
{
    if (n <= 0) return 0;
    // Products into a target of four digits or more (a REAL or SHORT
    // array), by a one record of at most two digits if there is one, by
    // their own loops.
    if constexpr (OP == DEC_RUN_MUL && !WIDE)
        if (maxd >= 4 && ((as != 0 && bs != 0) || (as == 0 ? a : b)[3] <= 2))
            return run_sides<OP, true>(a, as, b, bs, r, rs, n, maxd, last, code);
    constexpr long rec = (long)sizeof(DEC);  // the elements of a REAL array
    if (as == 0) {
        if (bs == rec && rs == rec) return run_op<OP, 1, rec, WIDE>(a, as, b, bs, r, rs, n, maxd, last, code);
        return run_op<OP, 1>(a, as, b, bs, r, rs, n, maxd, last, code);
    }
    if (bs == 0) {
        if (as == rec && rs == rec) return run_op<OP, 2, rec, WIDE>(a, as, b, bs, r, rs, n, maxd, last, code);
        return run_op<OP, 2>(a, as, b, bs, r, rs, n, maxd, last, code);
    }
    if (as == rec && bs == rec && rs == rec) return run_op<OP, 0, rec, WIDE>(a, as, b, bs, r, rs, n, maxd, last, code);
    return run_op<OP, 0>(a, as, b, bs, r, rs, n, maxd, last, code);
}

int dec_run(int op, const void* a, long as, const void* b, long bs, void* r, long rs, int n, int maxd, DEC* last,
            int* code)
{
    DEC scratch;
    int scratch_code;
    if (!last) last = &scratch;
    if (!code) code = &scratch_code;
    auto pa = static_cast<const unsigned char*>(a), pb = static_cast<const unsigned char*>(b);
    auto pr = static_cast<unsigned char*>(r);
    switch (op) {
    case DEC_RUN_SUB: return run_sides<DEC_RUN_SUB>(pa, as, pb, bs, pr, rs, n, maxd, last, code);
    case DEC_RUN_ADD: return run_sides<DEC_RUN_ADD>(pa, as, pb, bs, pr, rs, n, maxd, last, code);
    case DEC_RUN_MUL: return run_sides<DEC_RUN_MUL>(pa, as, pb, bs, pr, rs, n, maxd, last, code);
    case DEC_RUN_DIV: return run_sides<DEC_RUN_DIV>(pa, as, pb, bs, pr, rs, n, maxd, last, code);
    default: return 0;
    }
}

/*
** The sum of a run. While every operand and every partial sum is a whole
** multiple of one power 100^f below 10^16 times it (sixteen digits from
** there up), each addition of decadd is exact: the smaller's digits lie
** within the larger's eight positions, and a carry out of the first
** leaves a ninth digit of 0 to round. The sum is then kept as that
** multiple, a 64-bit integer m at the power f, and written as the
** normalised record the additions would have left, which is the one
** record of its value. f stays within -65 to 55, so that no partial sum
** leaves the exponent range; records in any other form (see the steps
** below) are added by decadd, as is every other record, and the integer
** form is taken up again from its result.
*/
static constexpr int64_t run_limit = 10000000000000000ll;  // 10^16
static const int64_t pow100s[9] = {1ll,           100ll,           10000ll,           1000000ll,
                                   100000000ll,   10000000000ll,   1000000000000ll,   100000000000000ll,
                                   10000000000000000ll};

/* The multiple and power of a normalised record with digits; false for any
** other record. */
static inline bool run_whole(RunRec x, int64_t* m, int* f)
{
    uint32_t n = run_count(x.head), sign = run_sign(x.head);
    int e = run_exp(x.head);
    if (n == 0 || n > 8 || sign > DEC_POS || (x.dg & 0xff) == 0 || (uint32_t)(71 - __builtin_clzll(x.dg)) >> 3 != n ||
        dec_bad_digit_bytes(x.dg) || e > DEC_MAX_EXP)
        return false;
    *f = e - (int)n;
    if (*f < DEC_MIN_EXP - 1 || *f > DEC_MAX_EXP - 8) return false;
    int64_t v = (int64_t)short_value(x.dg, (int)n);
    *m = sign == DEC_POS ? v : -v;
    return true;
}

static inline void run_record(int64_t m, int f, DEC* r)
{
    if (m == 0) {
        dec_set_zero(r);
        return;
    }
    int e = whole_digits(m < 0 ? 0 - (uint64_t)m : (uint64_t)m, r);
    r->dec_exp = (int16_t)(e + f);
    r->dec_sign = m < 0 ? DEC_NEG : DEC_POS;
}

/* dec_bad_digit_bytes by one sum: a byte of 100 to 127 passes 127 with 28
** more (what it carries into the byte above is at most 1, which leaves a
** byte that is a digit below 128), one of 128 or more has its high bit
** set already. */
static inline bool run_bad_bytes(uint64_t k, uint64_t c1c = 0x1c1c1c1c1c1c1c1cull, uint64_t c80 = 0x8080808080808080ull)
{
    return ((k + c1c) | k) & c80;
}

/* m 10^16 or more in magnitude; the sum's bound less one may be given in
** a register. */
static inline bool run_beyond(int64_t m, int64_t below = run_limit - 1)
{
    return (uint64_t)(m + below) > (uint64_t)(2 * (run_limit - 1));
}

/* The limits of |m| that 100^k times leaves below 10^16. */
static const int64_t run_scale_limits[9] = {run_limit,           run_limit / 100,           run_limit / 10000,
                                            run_limit / 1000000, run_limit / 100000000,     run_limit / 10000000000,
                                            run_limit / 1000000000000, run_limit / 100000000000000, 1};

/*
** The integer form's steps. A record with digits whose sign is 0 or 1,
** whose first digit is not 0 and whose bytes are all digits is added to a
** sum that is not zero by its value alone: the sum's record is the
** normalised one of m at f, both have their digits from position f up,
** within eight positions of the larger's exponent, so decadd's result is
** the exact sum, normalised (a zero digit at the end of the record or a
** byte beyond its count changes nothing). Into a zero sum decadd copies
** the record, so that one must be the normalised record itself. The
** record's digits start at g = e - n; one at g >= f is below 10^16 times
** 100^f while e - f <= 8; below f the sum moves down to g while it stays
** below 10^16 there and g is at least -65. f rises only where a zero sum
** takes a record's own power, at most 55, so that the sum's exponent
** stays at f + 8 <= 63 at most.
*/
int dec_run_sum(DEC* sum, const void* a, long as, int n)
{
    auto p = static_cast<const unsigned char*>(a);
    DEC s = *sum;
    int64_t m = 0;
    int f = DEC_MAX_EXP - 8;
    unsigned char buf[12];
    memcpy(buf, &s, 12);
    bool exact = memcmp(&s, &dec_zero_val, sizeof s) == 0 || run_whole(run_load(buf), &m, &f);
    // The step's constants, held in registers for the whole run (the empty
    // asm keeps the compiler from making them again in every step).
    uint64_t c1c = 0x1c1c1c1c1c1c1c1cull, c80 = 0x8080808080808080ull;
    int64_t below = run_limit - 1;
    asm("" : "+r"(c1c), "+r"(c80), "+r"(below));
    int i = 0;
    while (i < n) {
        if (exact) {
            // The highest exponent a record may have to be added at f.
            int emax = f + 8;
            int left = n - i;  // counted down: i is made from it at the end
            for (; left; left--, p += as) {
                RunRec x = run_load(p);
                uint32_t h = x.head;
                if (!run_usual_lead(run_lead(p)) || run_bad_bytes(x.dg, c1c, c80)) [[unlikely]] {
                    if (x.head == run_head(0, DEC_POS, 0) && x.dg == 0)
                        continue;  // the canonical zero adds nothing
                    break;
                }
                uint32_t c = run_count(h);
                int e = run_exp(h), g = e - (int)c;
                int64_t v = (int64_t)run_short_value(x.dg, c);
                if (!(h & (DEC_POS << 16))) v = -v;
                if (m == 0) [[unlikely]] {
                    // Into a zero sum: the record is the sum, at its own
                    // power.
                    if ((uint32_t)(71 - __builtin_clzll(x.dg)) >> 3 != c || g < DEC_MIN_EXP - 1 || g > DEC_MAX_EXP - 8)
                        break;
                    m = v;
                    f = g;
                    emax = f + 8;
                    continue;
                }
                if (g >= f) [[likely]] {
                    if (e > emax) break;
                    int64_t t = m + v * pow100s[g - f];
                    if (run_beyond(t, below)) break;
                    m = t;
                } else {
                    if (f - g > 8 || g < DEC_MIN_EXP - 1) break;
                    int64_t l = run_scale_limits[f - g];
                    if (m >= l || m <= -l) break;
                    int64_t t = m * pow100s[f - g] + v;
                    if (run_beyond(t)) break;
                    m = t;
                    f = g;
                    emax = f + 8;
                }
            }
            i = n - left;
            if (i == n) break;
            // Not within the integer form: the record as it stands.
            run_record(m, f, &s);
        }
        DEC v, z;
        memcpy(&v, p, sizeof v);
        if (decadd(&s, &v, &z) != DEC_OK || dec_is_null(&z)) break;
        s = z;
        i++;
        p += as;
        memcpy(buf, &s, 12);
        m = 0;
        f = DEC_MAX_EXP - 8;
        exact = memcmp(&s, &dec_zero_val, sizeof s) == 0 || run_whole(run_load(buf), &m, &f);
    }
    if (exact) run_record(m, f, &s);
    *sum = s;
    return i;
}

/* Zeros count as positive; values of one sign compare by magnitude. */
int deccmp(const DEC* a, const DEC* b)
{
    return dec_order(a, b);
}

void dec_negate(DEC* d)
{
    if (dec_is_null(d) || d->dec_ndgts == 0) return;
    d->dec_sign = d->dec_sign == DEC_POS ? DEC_NEG : DEC_POS;
}

/* ------------------------------------------------------ rounding, truncation */

/* Drops trailing zero digits; no digits left means the canonical zero. */
static void trim(DEC* d, int n)
{
    while (n > 0 && d->dec_dgts[n - 1] == 0) n--;
    for (int i = n; i < 8; i++) d->dec_dgts[i] = 0;
    d->dec_ndgts = (uint8_t)n;
    if (n == 0) dec_set_zero(d);
}

/* Rounding digit by digit, for digit counts above eight or digit bytes
** above 99, which the library never writes: k, the count of digits kept,
** lies in 0 <= k < the digit count. */
static __attribute__((noinline)) int round_digitwise(DEC* d, int n, int k)
{
    int carry, keep;
    if ((n & 1) == 0) {
        carry = d->dec_dgts[k] >= 50;
        keep = k;
    } else {
        int g = d->dec_dgts[k];
        if (g < 95) {
            g = (g + 5) / 10 * 10;
            d->dec_dgts[k] = (uint8_t)g;
            keep = g ? k + 1 : k;
            carry = 0;
        } else {
            keep = k;
            carry = 1;
        }
    }
    for (int i = keep; i < 8; i++) d->dec_dgts[i] = 0;
    int i = k - 1;
    while (carry && i >= 0) {
        if (d->dec_dgts[i] == 99) {
            d->dec_dgts[i--] = 0;
        } else {
            d->dec_dgts[i]++;
            carry = 0;
        }
    }
    if (carry) {  // every kept digit was 99 (or none was kept)
        d->dec_dgts[0] = 1;
        keep = 1;
        if (d->dec_exp >= DEC_MAX_EXP) {
            d->dec_exp = DEC_MAX_EXP;
            trim(d, keep);
            return DEC_EOVERFLOW;
        }
        d->dec_exp++;
    }
    trim(d, keep);
    return DEC_OK;
}

/*
** Rounding half away from zero at digit k: the digits as a big-endian key,
** the kept ones masked, the rounding digit looked at, and a carry added to
** the last kept digit as one base-100 addition on the key. A carry out of
** the first digit leaves the single digit 1 one exponent higher.
*/
int dec_round(DEC* d, int n)
{
    if (n < 0) return DEC_EPLACES;
    if (dec_is_null(d)) return DEC_OK;
    int nd = d->dec_ndgts;
    int k = d->dec_exp + n / 2;
    if (k >= nd) return DEC_OK;
    if (k < 0) {
        dec_set_zero(d);
        return DEC_OK;
    }
    uint64_t key = dig_key(d);
    if (nd > 8 || dec_bad_digit_bytes(key)) return round_digitwise(d, n, k);
    int up;
    uint64_t kept = dec_round_key(key, k, n & 1, &up);
    int exp = d->dec_exp;
    if (up) {
        if (exp >= DEC_MAX_EXP) {
            d->dec_exp = DEC_MAX_EXP;
            uint64_t one = 1;
            memcpy(d->dec_dgts, &one, 8);
            d->dec_ndgts = 1;
            return DEC_EOVERFLOW;
        }
        exp++;
    }
    if (kept == 0) {
        dec_set_zero(d);
        return DEC_OK;
    }
    uint64_t w = __builtin_bswap64(kept);
    memcpy(d->dec_dgts, &w, 8);
    d->dec_ndgts = (uint8_t)(8 - (__builtin_ctzll(kept) >> 3));
    d->dec_exp = (int16_t)exp;
    return DEC_OK;
}

/*
** Truncation toward zero. For an odd number of places the digit that holds
** the last place is kept with its units cut, the same digit that rounding
** rounds to tens.
*/
int dec_trunc(DEC* d, int n)
{
    if (n < 0) return DEC_EPLACES;
    if (dec_is_null(d)) return DEC_OK;
    int nd = d->dec_ndgts;
    int k = d->dec_exp + n / 2;
    if (k < 0) {
        dec_set_zero(d);
        return DEC_OK;
    }
    int keep = k;
    if ((n & 1) && k < nd) {
        d->dec_dgts[k] = (uint8_t)(d->dec_dgts[k] - d->dec_dgts[k] % 10);
        keep = k + 1;
    }
    trim(d, keep < nd ? keep : nd);
    return DEC_OK;
}

/* ------------------------------------------------------------ digit strings */

static char dec_buf[152];

/* Position of the decimal point in the digit string of a value. */
static inline int point_pos(const DEC* d)
{
    int first = d->dec_ndgts ? d->dec_dgts[0] : 0;  // a zero counts as a first digit 0
    return 2 * d->dec_exp - (first < 10);
}

/* The digit string; returns false when the rounding addition failed. */
static bool efcvt(const DEC* v, int n, int mode, int* decpt, int* neg)
{
    dec_buf[0] = 0;
    *decpt = 0;
    *neg = 0;
    if (dec_is_null(v)) return true;
    *neg = v->dec_sign == DEC_NEG;
    // beyond these bounds the string is empty or 151 digits anyway
    if (n > 1000) n = 1000;
    if (n < -1000) n = -1000;
    DEC x = *v;
    int dp = point_pos(&x);
    int want = mode ? n + dp : n;
    if (want < 0) {
        *decpt = dp;
        return true;
    }
    int have = x.dec_ndgts ? 2 * x.dec_ndgts - (x.dec_dgts[0] < 10) : 0;
    if (have > want) {
        // add half a unit of the last wanted place, then cut
        int e10 = dp - want - 1;  // the half unit is 5 * 10^e10
        int m = e10 >= 0 ? e10 / 2 : -((-e10 + 1) / 2);
        DEC h;
        memset(&h, 0, sizeof h);
        h.dec_sign = x.dec_sign;
        h.dec_ndgts = 1;
        h.dec_dgts[0] = (e10 - 2 * m) ? 50 : 5;
        h.dec_exp = (int16_t)(m + 1);
        if (decadd(&x, &h, &x) != DEC_OK) {
            *decpt = dp;
            return false;
        }
        dp = point_pos(&x);
        if (mode) want = n + dp;
        if (want < 0) want = 0;
    }
    if (want > 151) want = 151;
    int off = x.dec_ndgts && x.dec_dgts[0] < 10;
    int total = 2 * x.dec_ndgts;
    for (int j = 0; j < want; j++) {
        int c = j + off;
        if (c < total) {
            int g = x.dec_dgts[c >> 1];
            dec_buf[j] = (char)('0' + ((c & 1) ? g % 10 : g / 10));
        } else {
            dec_buf[j] = '0';
        }
    }
    dec_buf[want] = 0;
    *decpt = dp;
    return true;
}

char* dec_efcvt(const DEC* d, int n, int mode, int* decpt, int* neg)
{
    if (!efcvt(d, n, mode, decpt, neg)) dec_buf[0] = 0;
    return dec_buf;
}

char* dececvt(const DEC* d, int n, int* decpt, int* neg)
{
    return dec_efcvt(d, n, 0, decpt, neg);
}

char* decfcvt(const DEC* d, int n, int* decpt, int* neg)
{
    return dec_efcvt(d, n, 1, decpt, neg);
}

void dectoasc(const DEC* d, char* field, int width, int decimals)
{
    if (width <= 0) return;
    memset(field, ' ', width);
    if (dec_is_null(d)) return;
    if (decimals < 0) decimals = 0;
    if (decimals > 14) decimals = 14;
    int dp, neg;
    if (!efcvt(d, decimals, 1, &dp, &neg)) return;
    const char* s = dec_buf;
    int slen = (int)strlen(s);
    char tmp[200];
    int o = 0;
    if (neg) tmp[o++] = '-';
    int used = 0;
    if (dp > 0) {
        for (; used < dp && used < slen; used++) tmp[o++] = s[used];
    } else {
        tmp[o++] = '0';
    }
    if (decimals > 0) {
        tmp[o++] = '.';
        int lz = 0;
        if (dp < 0) {
            lz = -dp < decimals ? -dp : decimals;
            for (int i = 0; i < lz; i++) tmp[o++] = '0';
        }
        for (int i = used; i < slen && o < (int)sizeof tmp; i++) tmp[o++] = s[i];
    }
    memcpy(field, tmp, o < width ? o : width);
}

/* ---------------------------------------------------------- text conversion */

int deccvasc(const char* t, int len, DEC* r)
{
    dec_set_null(r);
    int i = 0;
    while (i < len && t[i] == ' ') i++;
    if (i >= len) return DEC_OK;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') {
        neg = t[i] == '-';
        i++;
    }
    uint8_t dg[18];
    int nsig = 0;
    bool any = false, point = false;
    long dexp = 0;  // the value is 0.dg * 10^dexp
    for (; i < len; i++) {
        char c = t[i];
        if (c == '.') {
            if (point) return DEC_EBADCHAR;
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        any = true;
        if (nsig == 0 && c == '0') {
            if (point) dexp--;
            continue;
        }
        if (nsig < 18) dg[nsig++] = (uint8_t)(c - '0');
        if (!point) dexp++;
    }
    long ev = 0;
    if (i < len && (t[i] == 'E' || t[i] == 'e')) {
        i++;
        bool eneg = false;
        if (i < len && (t[i] == '+' || t[i] == '-')) {
            eneg = t[i] == '-';
            i++;
        }
        bool big = false;
        while (i < len && t[i] >= '0' && t[i] <= '9') {
            if (!big) ev = ev * 10 + (t[i] - '0');
            if (ev >= 1000) big = true;
            i++;
        }
        if (big) return DEC_EBIGEXP;
        if (eneg) ev = -ev;
    }
    // The character that ended the number is not examined, the one after it
    // must be a blank.
    if (i + 1 < len && t[i + 1] != ' ') return DEC_EBADCHAR;
    if (!any) return DEC_OK;
    DEC_WORK w;
    memset(&w, 0, sizeof w);
    if (nsig > 0) {
        long e10 = dexp + ev;
        // still beyond the range, fits int16, and keeps the digit alignment
        if (e10 > 400) e10 = 400 + (e10 & 1);
        if (e10 < -400) e10 = -400 - (e10 & 1);
        int j = 0, p = 0;
        if (e10 & 1) {
            w.dec_dgts[p++] = dg[j++];
            w.dec_exp = (int16_t)((e10 + 1) / 2);
        } else {
            w.dec_exp = (int16_t)(e10 / 2);
        }
        for (; j < nsig && p < 9; j += 2) {
            int hi = dg[j], lo = j + 1 < nsig ? dg[j + 1] : 0;
            w.dec_dgts[p++] = (uint8_t)(hi * 10 + lo);
        }
        w.dec_ndgts = (uint8_t)p;
    }
    w.dec_sign = DEC_POS;
    int rc = dec_normalize(&w, 0);
    store(&w, r);
    r->dec_sign = neg ? DEC_NEG : DEC_POS;
    return rc;
}

/* ----------------------------------------------------------------- integers */

int dec_from_long(int32_t v, DEC* r)
{
    dec_from_whole(v, r);
    return DEC_OK;
}

void dec_from_whole(int64_t v, DEC* r)
{
    dec_from_whole_in_line(v, r);
}

int dec_from_int(int32_t v, DEC* r)
{
    if (v == INT32_MIN) {
        dec_set_null(r);
        return DEC_OK;
    }
    return dec_from_long(v, r);
}

int dec_to_long(const DEC* d, int32_t* v)
{
    if (dec_is_null(d) || d->dec_ndgts == 0 || d->dec_exp <= 0) {
        *v = 0;
        return DEC_OK;
    }
    if (d->dec_exp > 5) return DEC_EOVERFLOW;
    // The integer part: the first exponent digits, those beyond the digit
    // count as 0.
    int64_t acc;
    if (d->dec_exp <= 2)
        acc = d->dec_exp == 1 ? d->dec_dgts[0] : d->dec_dgts[0] * 100 + (d->dec_ndgts > 1 ? d->dec_dgts[1] : 0);
    else
        acc = (int64_t)leading_value(digit_word(d), d->dec_exp);
    if (d->dec_sign == DEC_NEG) acc = -acc;
    if (acc > INT32_MAX || acc < INT32_MIN) return DEC_EOVERFLOW;
    *v = (int32_t)acc;
    return DEC_OK;
}

int dec_to_int(const DEC* d, int32_t* v)
{
    if (dec_is_null(d)) {
        *v = INT32_MIN;
        return DEC_OK;
    }
    return dec_to_long(d, v);
}

/* ------------------------------------------------------------------ doubles */

/* Correctly rounded significant digits of |x| (no locale involved): fills
** dg with n digits and returns the decimal-point position. */
static int double_digits(double x, int n, uint8_t* dg)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, n - 1);
    *res.ptr = 0;
    int j = 0;
    const char* p = buf;
    for (; *p && *p != 'e'; p++)
        if (*p >= '0' && *p <= '9') dg[j++] = (uint8_t)(*p - '0');
    int e = 0;
    if (*p == 'e') std::from_chars(p[1] == '+' ? p + 2 : p + 1, res.ptr, e);
    return e + 1;
}

/* Powers of ten as long doubles: exact up to 10^27 (5^27 < 2^64). */
static constexpr long double ld_pow10[28] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
                                             1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
                                             1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

/*
** The n significant digits (1 <= n <= 15) of a double x of magnitude 1e-12
** to 1e20 without a digit string: x scaled by a power of ten into
** [10^(n-1), 10^n) in extended precision, where the one rounding of the
** product is below 10^-4 of a unit, so the nearest integer is the correctly
** rounded significand unless the fraction lies that close to a half; such
** values (the exact ties among them) are left to the digit string, which
** rounds them as the platform does. The result is the value of the digits,
** which has one normalised form. False when the value is not taken here.
*/
static bool from_double_scaled(double x, int n, DEC* r)
{
    double ax = std::fabs(x);
    if (!(ax >= 1e-12 && ax < 1e20) || n < 1 || n > 15) return false;
    uint64_t bits;
    memcpy(&bits, &ax, sizeof bits);
    int e2 = (int)(bits >> 52) - 1023;
    int e10 = (e2 * 1233) >> 12;  // floor(e2 * log10(2)), or one below
    int k = n - 1 - e10;           // x * 10^k has n digits before the point
    long double y = 0;
    for (int tries = 0; tries < 3; tries++) {
        if (k < -27 || k > 27) return false;
        y = k >= 0 ? (long double)ax * ld_pow10[k] : (long double)ax / ld_pow10[-k];
        if (y < ld_pow10[n - 1])
            k++;
        else if (y >= ld_pow10[n])
            k--;
        else
            break;
    }
    if (!(y >= ld_pow10[n - 1] && y < ld_pow10[n])) return false;
    // An integer next to y (y is below 2^63), in whichever rounding mode,
    // and y's distance from it, which is exact.
    int64_t iq;
#if defined(__x86_64__) || defined(__i386__)
    __asm__("fistpll %0" : "=m"(iq) : "t"(y) : "st");  // a cast would switch the rounding mode twice
#else
    iq = (int64_t)y;
#endif
    long double frac = y - (long double)iq;
    if (frac < 0) {
        iq--;
        frac += 1;
    }
    if (frac > 0.4999L && frac < 0.5001L) return false;
    uint64_t q = (uint64_t)iq + (frac > 0.5L);
    if (q == (uint64_t)ld_pow10[n]) {  // 99...9.5 became 10^n
        q /= 10;
        k--;
    }
    // The value q * 10^-k as base-100 digits: an odd power of ten first
    // moves one decimal digit into q (q * 10 stays below 10^16).
    int e = -k;
    if (e & 1) {
        q *= 10;
        e--;
    }
    dec_from_whole((int64_t)q, r);
    r->dec_sign = x < 0 ? DEC_NEG : DEC_POS;
    return put_exp(r, r->dec_exp + e / 2) == DEC_OK;  // always in range here
}

int dec_from_double_n(double x, int n, DEC* r)
{
    if (std::isfinite(x) && x != 0 && from_double_scaled(x, n, r)) return DEC_OK;
    return dec_from_double_digits(x, n, r);
}

int dec_from_double_digits(double x, int n, DEC* r)
{
    if (std::isnan(x)) {
        dec_set_null(r);
        return DEC_EBADCHAR;
    }
    if (std::isinf(x)) {
        *r = dec_max_val;
        r->dec_sign = x < 0 ? DEC_NEG : DEC_POS;
        return DEC_EOVERFLOW;
    }
    if (x == 0) {
        dec_set_zero(r);
        return DEC_OK;
    }
    if (n < 1) n = 1;
    if (n > 16) n = 16;
    bool neg = x < 0;
    x = std::fabs(x);
    uint8_t dg[20];
    int dp = double_digits(x, n, dg);
    if ((dp & 1) && n > 15) {
        n = 15;
        dp = double_digits(x, n, dg);
    }
    DEC_WORK w;
    memset(&w, 0, sizeof w);
    int j = 0, p = 0;
    if (dp & 1) {
        w.dec_dgts[p++] = dg[j++];
        w.dec_exp = (int16_t)((dp + 1) / 2);
    } else {
        w.dec_exp = (int16_t)(dp / 2);
    }
    for (; j < n && p < 8; j += 2) w.dec_dgts[p++] = (uint8_t)(dg[j] * 10 + (j + 1 < n ? dg[j + 1] : 0));
    w.dec_ndgts = (uint8_t)p;
    w.dec_sign = neg ? DEC_NEG : DEC_POS;
    int rc = dec_normalize(&w, 0);
    store(&w, r);
    return rc;
}

int dec_from_double(double x, DEC* r)
{
    return dec_from_double_n(x, 15, r);
}

/* -------------------------------------------------------------- packed form */

/* Replaces the m-digit number g by 100^m - g (nothing for zero). */
static void complement(uint8_t* g, int m)
{
    int l = m - 1;
    while (l >= 0 && g[l] == 0) l--;
    if (l < 0) return;
    g[l] = (uint8_t)(100 - g[l]);
    for (int i = 0; i < l; i++) g[i] = (uint8_t)(99 - g[i]);
}

/*
** A negative value of exponent 63 has the exponent byte 0, which alone is
** the null marker; its digit bytes are never all zero, so it stays apart
** from null and keeps its place below every other negative value. A value
** whose rounding to the packed digits passes exponent 63 gives the largest
** packed value of its sign and the overflow code.
*/
int dec_to_packed(const DEC* d, uint8_t* out, int n)
{
    if (n <= 0) return DEC_OK;
    memset(out, 0, n);
    if (dec_is_null(d) || n < 2) return DEC_OK;
    if (d->dec_ndgts == 0) {
        out[0] = 0xC0;
        return DEC_OK;
    }
    int m = n - 1;
    uint8_t* g = out + 1;
    int nd = d->dec_ndgts;
    int k = nd < m ? nd : m;
    memcpy(g, d->dec_dgts, k);
    int e = d->dec_exp;
    int rc = DEC_OK;
    if (nd > m && d->dec_dgts[m] > 49) {
        int i = k - 1;
        while (i >= 0 && g[i] == 99) g[i--] = 0;
        if (i >= 0) {
            g[i]++;
        } else {
            g[0] = 1;
            e++;
        }
    }
    if (e > DEC_MAX_EXP) {
        e = DEC_MAX_EXP;
        memset(g, 99, m);
        rc = DEC_EOVERFLOW;
    }
    if (d->dec_sign == DEC_NEG) {
        complement(g, m);
        out[0] = (uint8_t)(63 - e);
    } else {
        out[0] = (uint8_t)(0xC0 + e);
    }
    return rc;
}

/*
** The program's 8-byte form (seven digit bytes) is read as one word: digit
** i in bits 8i to 8i+7. The ten's complement of a negative value's digits
** is then the difference from a word of 99s below its last digit that is
** not zero, plus 100 minus that digit: the same digits as complement().
*/
static int from_packed8(const uint8_t* in, DEC* r)
{
    uint64_t k;
    memcpy(&k, in, 8);
    k >>= 8;  // the seven digit bytes
    const uint64_t low7 = 0x007f7f7f7f7f7f7full, high = 0x0080808080808080ull;
    // A byte of 100 or more has its high bit set already or gets it by 28.
    if ((((k & low7) + 0x001c1c1c1c1c1c1cull) | k) & high) {
        dec_set_null(r);
        return DEC_EBADCHAR;
    }
    if (k == 0) {
        if (in[0] == 0)
            dec_set_null(r);
        else
            dec_set_zero(r);
        return DEC_OK;
    }
    int exp, sign;
    if (in[0] & 0x80) {
        sign = DEC_POS;
        exp = in[0] - 192;
    } else {
        int l = (63 - __builtin_clzll(k)) / 8;  // last digit that is not zero
        uint64_t below = (1ull << (8 * l)) - 1;
        k = ((0x6363636363636363ull & below) - (k & below)) + ((100 - ((k >> (8 * l)) & 0xff)) << (8 * l));
        sign = DEC_NEG;
        exp = 63 - in[0];
    }
    if ((k & 0xff) == 0) {  // no writer leaves a leading zero digit
        dec_set_null(r);
        return DEC_EBADCHAR;
    }
    r->dec_exp = (int16_t)exp;
    r->dec_sign = (uint8_t)sign;
    r->dec_ndgts = (uint8_t)((64 - __builtin_clzll(k) + 7) / 8);
    memcpy(r->dec_dgts, &k, 8);
    return DEC_OK;
}

int dec_from_packed(const uint8_t* in, int n, DEC* r)
{
    if (n == 8) return from_packed8(in, r);
    dec_set_null(r);
    if (n < 1) return DEC_OK;
    int m = n - 1;
    if (m > 8) m = 8;
    uint8_t g[8] = {0};
    bool any = false;
    for (int i = 0; i < m; i++) {
        g[i] = in[1 + i];
        if (g[i] > 99) return DEC_EBADCHAR;
        any |= g[i] != 0;
    }
    if (in[0] == 0 && !any) return DEC_OK;
    DEC v;
    memset(&v, 0, sizeof v);
    if (in[0] & 0x80) {
        v.dec_sign = DEC_POS;
        v.dec_exp = (int16_t)(in[0] - 192);
    } else {
        complement(g, m);
        v.dec_sign = DEC_NEG;
        v.dec_exp = (int16_t)(63 - in[0]);
    }
    if (g[0] == 0 && any) return DEC_EBADCHAR;  // no writer leaves a leading zero digit
    memcpy(v.dec_dgts, g, 8);
    trim(&v, m);
    *r = v;
    return DEC_OK;
}
