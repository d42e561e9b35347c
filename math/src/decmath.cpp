// The numeric layer over the decimal library: error numbers and saturated
// values in place of the library's codes.
#include "decmath.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The operators of the interpreter take the library's routine in line
** (its rare paths stay calls). */
#define M_WHOLE __attribute__((flatten))

#define M_FATAL(code) m_fatal((code), __FILE__, __LINE__)

void m_fatal(int code, const char* file, int line)
{
    const char* base = strrchr(file, '/');
    fprintf(stderr, "fatal math error cc #%d\n", code);
    fprintf(stderr, "file = %s, line = %d\n", base ? base + 1 : file, line);
    fflush(stderr);
    abort();
}

static inline void no_null(const DEC* a)
{
    if (dec_is_null(a)) M_FATAL(DEC_ENULL);
}

/* The largest value, negated when neg. */
static inline void sat(DEC* r, bool neg)
{
    *r = dec_max_val;
    if (neg) r->dec_sign = DEC_NEG;
}

M_WHOLE int m_cmp(const DEC* a, const DEC* b)
{
    int c = deccmp(a, b);
    if (c == DEC_ENULL) M_FATAL(DEC_ENULL);
    return c;
}

int m_sign(const DEC* a)
{
    no_null(a);
    if (a->dec_ndgts == 0) return 0;
    return a->dec_sign == DEC_NEG ? -1 : 1;
}

int m_neg(const DEC* a, DEC* r)
{
    no_null(a);
    if (a->dec_ndgts == 0) {
        dec_set_zero(r);
        return 0;
    }
    *r = *a;
    dec_negate(r);
    return 0;
}

int m_zero(DEC* r)
{
    dec_set_zero(r);
    return 0;
}

int m_one(DEC* r)
{
    *r = dec_one_val;
    return 0;
}

int m_max(DEC* r)
{
    *r = dec_max_val;
    return 0;
}

/*
** The common mapping of the four operations: ovneg is the sign of the
** saturated value for an overflow (and for a zero divisor).
*/
static int arith_result(int rc, DEC* r, bool ovneg, const char* file, int line)
{
    switch (rc) {
    case DEC_OK:
        if (dec_is_null(r)) m_fatal(DEC_ENULL, file, line);
        return 0;
    case DEC_EUNDERFLOW:
        dec_set_zero(r);
        return M_EOVERFLOW;
    case DEC_EOVERFLOW:
        sat(r, ovneg);
        return M_EOVERFLOW;
    case DEC_EDIVZERO:
        sat(r, ovneg);
        return M_EDIVZERO;
    default:
        m_fatal(rc, file, line);
    }
}

/* m_sign in line; a null goes to m_sign, which stops there. */
static inline int sign_of(const DEC* a)
{
    if (dec_is_null(a)) return m_sign(a);
    if (a->dec_ndgts == 0) return 0;
    return a->dec_sign == DEC_NEG ? -1 : 1;
}

/* Whether a is negative (not zero); the null test is left to the caller. */
static inline bool is_neg(const DEC* a)
{
    return a->dec_sign == DEC_NEG && a->dec_ndgts != 0;
}

/* A null operand: the library's null result goes to m_sign, which stops
** there. Apart, so that the operators need not look at their result. */
static __attribute__((noinline)) int null_operand(int (*op)(const DEC*, const DEC*, DEC*), const DEC* a,
                                                  const DEC* b, DEC* r)
{
    op(a, b, r);
    return m_sign(r);
}

/*
** The four operations. Operands that are not null give a result that is
** not null, and a null operand a null result, which goes to m_sign to stop
** there. An overflow of a sum, difference or product leaves the result
** with its sign (that of the sum of two values of one sign, or of the
** product), which is the sign of the saturated value; an underflow gives
** zero. So the operands need not be looked at again, and the result may
** be an operand.
*/
M_WHOLE int m_add(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) return null_operand(decadd, a, b, r);
    int rc = decadd(a, b, r);
    return rc == DEC_OK ? 0 : arith_result(rc, r, r->dec_sign == DEC_NEG, __FILE__, __LINE__);
}

M_WHOLE int m_sub(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) return null_operand(decsub, a, b, r);
    int rc = decsub(a, b, r);
    return rc == DEC_OK ? 0 : arith_result(rc, r, r->dec_sign == DEC_NEG, __FILE__, __LINE__);
}

M_WHOLE int m_mul(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) return null_operand(decmul, a, b, r);
    int rc = decmul(a, b, r);
    return rc == DEC_OK ? 0 : arith_result(rc, r, r->dec_sign == DEC_NEG, __FILE__, __LINE__);
}

M_WHOLE int m_div(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) {
        int sa = sign_of(a), sb = sign_of(b);
        bool neg = sb == 0 ? sa < 0 : (sa < 0) != (sb < 0);
        return arith_result(decdiv(a, b, r), r, neg, __FILE__, __LINE__);
    }
    bool ovneg = b->dec_ndgts == 0 ? is_neg(a) : is_neg(a) != is_neg(b);
    int rc = decdiv(a, b, r);
    return rc == DEC_OK ? 0 : arith_result(rc, r, ovneg, __FILE__, __LINE__);
}

/* The runs of one operation: the library's runs, then the element that
** ended one (its code was not 0, or its result not plain) worked again by
** the layer's operation, which maps the code or stops on a null. */
static_assert((int)M_VEC_SUB == (int)DEC_RUN_SUB && (int)M_VEC_ADD == (int)DEC_RUN_ADD &&
                  (int)M_VEC_MUL == (int)DEC_RUN_MUL && (int)M_VEC_DIV == (int)DEC_RUN_DIV,
              "the layer's operation codes are the library's");

int m_vec_op(int op, const void* a, long astep, const void* b, long bstep, void* r, long rstep, int n, int maxd,
             DEC* last, int* code)
{
    int rc;
    int k = dec_run(op, a, astep, b, bstep, r, rstep, n, maxd, last, &rc);
    if (k == n) return n;
    // A result the library gave with 0 is the layer's own with 0 (a null
    // one only comes from a null operand, which the layer stops on).
    if (rc == DEC_OK && !dec_is_null(last)) {
        *code = 0;
        return k;
    }
    DEC x, y;
    memcpy(&x, static_cast<const unsigned char*>(a) + k * astep, sizeof x);
    memcpy(&y, static_cast<const unsigned char*>(b) + k * bstep, sizeof y);
    switch (op) {
    case M_VEC_SUB: *code = m_sub(&x, &y, last); break;
    case M_VEC_ADD: *code = m_add(&x, &y, last); break;
    case M_VEC_MUL: *code = m_mul(&x, &y, last); break;
    case M_VEC_DIV: *code = m_div(&x, &y, last); break;
    default: M_FATAL(op);
    }
    return k;
}

int m_vec_sum(DEC* sum, const void* a, long astep, int n, int* code)
{
    *code = 0;
    int k = 0;
    while (k < n) {
        k += dec_run_sum(sum, static_cast<const unsigned char*>(a) + k * astep, astep, n - k);
        if (k == n) break;
        DEC x;
        memcpy(&x, static_cast<const unsigned char*>(a) + k * astep, sizeof x);
        *code = m_add(sum, &x, sum);
        k++;
        if (*code) break;
    }
    return k;
}

int m_round(const DEC* a, int n, DEC* r)
{
    bool neg = a->dec_sign == DEC_NEG;
    *r = *a;
    // Digits that all lie within n places (a whole number for 0) stay.
    if (n >= 0 && a->dec_exp + n / 2 >= a->dec_ndgts && !dec_is_null(a))
        return 0;
    int rc = dec_round(r, n);
    if (rc == DEC_EOVERFLOW) {
        sat(r, neg);
        return 0;
    }
    if (rc != DEC_OK) M_FATAL(rc);
    return 0;
}

int m_trunc(const DEC* a, int n, DEC* r)
{
    *r = *a;
    int rc = dec_trunc(r, n);
    if (rc != DEC_OK) M_FATAL(rc);
    return 0;
}

int m_floor_general(const DEC* a, DEC* r)
{
    DEC x;
    m_trunc(a, 0, &x);
    int rc = 0;
    if (m_cmp(&x, a) > 0) {
        DEC one;
        m_one(&one);
        rc = m_sub(&x, &one, &x);
    }
    *r = x;
    return rc;
}

/*
** Rounding to n significant digits: the value is moved to exponent 0, where
** significant digits are decimal places (one more when the first base-100
** digit holds a single decimal digit), rounded there and moved back. A carry
** past exponent 63 gives the largest n-digit value.
*/
__attribute__((noinline)) int m_round_digits_general(DEC* a, int n)
{
    if (dec_is_null(a)) return 0;
    if (a->dec_ndgts == 0) {
        dec_set_zero(a);
        return 0;
    }
    if (n < 0) n = 0;
    if (n > 100) n = 100;  // more digits than a DEC holds change nothing
    int e = a->dec_exp;
    int s = a->dec_sign;
    if (a->dec_dgts[0] < 10) n++;
    // Digits that all lie within n places are kept as they are.
    if (n / 2 >= a->dec_ndgts && e <= DEC_MAX_EXP) return 0;
    a->dec_exp = 0;
    a->dec_sign = DEC_POS;
    int rc = dec_round(a, n);
    if (rc != DEC_OK) M_FATAL(rc);
    if (a->dec_ndgts == 0) {
        dec_set_zero(a);
        return 0;
    }
    int ne = a->dec_exp + e;
    if (ne > DEC_MAX_EXP) {
        DEC t = dec_max_val;
        t.dec_exp = 0;
        dec_trunc(&t, n);
        t.dec_exp = (int16_t)(t.dec_exp + e);
        t.dec_sign = (uint8_t)s;
        *a = t;
        return M_EOVERFLOW;
    }
    a->dec_exp = (int16_t)ne;
    a->dec_sign = (uint8_t)s;
    return 0;
}

int m_round_digits(DEC* a, int n)
{
    return m_round_digits_in_line(a, n);
}

char* m_digits(const DEC* a, int n, int* decpt, int* neg)
{
    no_null(a);
    char* s = dececvt(a, n, decpt, neg);
    if (a->dec_ndgts == 0) {
        *decpt = 0;
        *neg = 0;
    }
    return s;
}

int m_to_text(const DEC* a, int n, char* buf)
{
    buf[0] = 0;
    if (n < 1 || dec_is_null(a)) return 0;
    int p, neg;
    char dg[160];
    const char* s = dececvt(a, n, &p, &neg);
    if (s[0] == 0) {
        // the rounding carried out of the range: the value rounds to 10^126
        strcpy(dg, "1");
        p = 2 * DEC_MAX_EXP + 1;
        neg = a->dec_sign == DEC_NEG;
    } else {
        strcpy(dg, s);
    }
    if (dg[0] == '0') {
        strcpy(buf, "0");
        return 0;
    }
    int len = (int)strlen(dg);
    while (len > 1 && dg[len - 1] == '0') len--;
    dg[len] = 0;
    int need = p > 0 ? p : len - p;
    char* o = buf;
    if (neg) *o++ = '-';
    if (need > n) {
        *o++ = dg[0];
        if (len > 1) {
            *o++ = '.';
            memcpy(o, dg + 1, len - 1);
            o += len - 1;
        }
        int x = p - 1;
        *o++ = 'E';
        *o++ = x < 0 ? '-' : '+';
        if (x < 0) x = -x;
        if (x >= 100) *o++ = (char)('0' + x / 100);
        *o++ = (char)('0' + x / 10 % 10);
        *o++ = (char)('0' + x % 10);
    } else if (p > 0) {
        for (int i = 0; i < p; i++) *o++ = i < len ? dg[i] : '0';
        if (len > p) {
            *o++ = '.';
            memcpy(o, dg + p, len - p);
            o += len - p;
        }
    } else {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -p; i++) *o++ = '0';
        memcpy(o, dg, len);
        o += len;
    }
    *o = 0;
    return 0;
}

int m_to_field(const DEC* a, char* buf, int width, int decimals)
{
    no_null(a);
    if (width < 0) width = 0;
    dectoasc(a, buf, width, decimals);
    int n = width;
    while (n > 0 && buf[n - 1] == ' ') n--;
    buf[n] = 0;
    return 0;
}

int m_from_text(const char* text, int len, DEC* r)
{
    int rc = deccvasc(text, len, r);
    switch (rc) {
    case DEC_OK:
        if (dec_is_null(r)) {
            dec_set_zero(r);
            return M_EBADNUM;
        }
        return 0;
    case DEC_EBADCHAR:
    case DEC_EBIGEXP:
        dec_set_zero(r);
        return M_EBADNUM;
    case DEC_EUNDERFLOW:
        dec_set_zero(r);
        return M_EOVERFLOW;
    case DEC_EOVERFLOW:
        sat(r, r->dec_sign == DEC_NEG);
        return M_EOVERFLOW;
    default:
        M_FATAL(rc);
    }
}

int m_to_double_text(const DEC* a, double* x)
{
    no_null(a);
    char buf[40];
    m_to_text(a, m_real_precision, buf);
    double v = 0;
    std::from_chars(buf, buf + strlen(buf), v);
    *x = v;
    return 0;
}

/* Powers of ten that a double holds exactly. */
static constexpr double dbl_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/*
** The text of 14 significant digits, read back, is the double nearest to
** d * 10^e, d the digits as an integer rounded half up to 14 digits (the
** rounding of the digit string). Where d (below 2^53) and 10^|e| are both
** exact doubles, one product or quotient is that nearest double, so the
** text is not needed; other values take it.
*/
int m_to_double(const DEC* a, double* x)
{
    no_null(a);
    int n = a->dec_ndgts, ex = a->dec_exp;
    if (n == 0) {
        *x = 0.0;
        return 0;
    }
    if (n <= DEC_NDIGITS && ex >= -8 && ex <= 16 && !dec_bad_digit_bytes(dec_digit_key(a))) {
        uint64_t k;
        memcpy(&k, a->dec_dgts, 8);
        uint64_t d = dec_leading_value(k, n);  // the value is d * 10^e
        int e = 2 * (ex - n);
        int digits = 2 * n - (a->dec_dgts[0] < 10);
        if (digits > m_real_precision) {
            uint64_t p = digits - m_real_precision == 1 ? 10 : 100;
            d = (d + p / 2) / p;
            e += digits - m_real_precision;
        }
        if (e >= -22 && e <= 22) {
            double v = e >= 0 ? (double)d * dbl_pow10[e] : (double)d / dbl_pow10[-e];
            *x = a->dec_sign == DEC_NEG ? -v : v;
            return 0;
        }
    }
    return m_to_double_text(a, x);
}

int m_from_double(double x, DEC* r)
{
    if (std::isnan(x)) {
        dec_set_zero(r);
        return M_EOVERFLOW;
    }
    return arith_result(dec_from_double(x, r), r, x < 0, __FILE__, __LINE__);
}

int m_to_int(const DEC* a, int32_t* v)
{
    int rc = dec_to_int(a, v);
    if (rc == DEC_EOVERFLOW) {
        *v = a->dec_sign == DEC_NEG ? INT32_MIN : INT32_MAX;
        return M_EINT_OVERFLOW;
    }
    if (rc != DEC_OK) M_FATAL(rc);
    return 0;
}

int m_from_int(int32_t v, DEC* r)
{
    if (v == INT32_MIN) {
        *r = dec_int_min_val;
        return 0;
    }
    dec_from_int(v, r);
    return 0;
}

int m_to_packed(const DEC* a, uint8_t* out, int n)
{
    no_null(a);
    int rc = dec_to_packed(a, out, n);
    if (rc == DEC_EOVERFLOW) return M_EOVERFLOW;  // the packed largest value of a's sign
    if (rc != DEC_OK) M_FATAL(rc);
    return 0;
}

int m_from_packed(const uint8_t* in, int n, DEC* r)
{
    int rc = dec_from_packed(in, n, r);
    if (rc != DEC_OK || dec_is_null(r)) {
        dec_set_zero(r);
        return M_ECONVERT;
    }
    return 0;
}
