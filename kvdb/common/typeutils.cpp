// Item types and the item value codec.
#include "typeutils.h"

#include "kvassert.h"
#include "hexdigit.h"

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

// The limits for P and Z match the integer readers below: cv_packed_to_ival takes up to 5 bytes
// and cv_zoned_to_ival up to 9, and longer items map to 5 instead of 3. An unlisted letter trips
// the assertion.
int map_item_type(int letter, int size)
{
    switch (letter) {
    case 'B': case 'U': case 'X':
        return 4;
    case 'D': case 'I':
        return size == 2 ? 7 : size == 4 ? 3 : 5;
    case 'E': case 'L': case 'S':
        return size == 4 ? 6 : 5;
    case 'K':
        return size == 2 ? 3 : 5;
    case 'P':
        return size < 6 ? 3 : 5;
    case 'Z':
        return size < 10 ? 3 : 5;
    }
    KV_ASSERT(!"map_item_type: unexpected item type");
    return 0;
}

// ---- integer side -----------------------------------------------------------------

int cv_signed_int_to_ival(const uint8_t* p, int n, int32_t* v)
{
    KV_ASSERT(n >= 1 && n <= 4 && "cv_signed_int_to_ival: unexpected item size");
    // Items are little-endian, so the loop starts at the last byte, the most significant one.
    uint32_t u = 0;
    for (int i = n - 1; i >= 0; i--)
        u = u << 8 | p[i];
    // Copies the sign bit into the missing high bytes: FE FF gives 0xFFFE, then 0xFFFFFFFE, which
    // is -2. Four bytes fill the word already, and a shift by 32 would be undefined.
    if (n < 4 && (p[n - 1] & 0x80))
        u |= ~0u << (8 * n);
    *v = (int32_t)u;
    return 0;
}

int cv_ival_to_signed_int(int32_t v, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1 && n <= 4 && "cv_ival_to_signed_int: unexpected item size");
    if (n < 4) {
        // One byte gives a limit of 128 and accepts -128 to 127. A value outside returns -1 before
        // the item is touched; with n = 4 every int32_t fits.
        int32_t lim = 1 << (8 * n - 1);
        if (v < -lim || v >= lim)
            return -1;
    }
    for (int i = 0; i < n; i++)
        p[i] = (uint8_t)((uint32_t)v >> (8 * i));
    return 0;
}

int cv_unsigned_int_to_ival(const uint8_t* p, int n, int32_t* v)
{
    // Three bytes reach 16777215 at most, so the result cannot turn negative. Four unsigned bytes
    // could exceed int32_t and are excluded.
    KV_ASSERT(n >= 1 && n <= 3 && "cv_unsigned_int_to_ival: unexpected item size");
    int32_t u = 0;
    for (int i = n - 1; i >= 0; i--)
        u = u << 8 | p[i];
    *v = u;
    return 0;
}

int cv_ival_to_unsigned_int(int32_t v, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1 && n <= 3 && "cv_ival_to_unsigned_int: unexpected item size");
    // For n = 2 the accepted range is 0 to 65535; the item stays unchanged otherwise.
    if (v < 0 || v >= (1 << (8 * n)))
        return -1;
    for (int i = 0; i < n; i++)
        p[i] = (uint8_t)(v >> (8 * i));
    return 0;
}

// Digits of a packed item in order (2n - 1 of them) into dg; the sign
// nibble goes to *sign. -1 when a digit nibble is above 9.
static int packed_digits(const uint8_t* p, int n, char* dg, int* sign)
{
    int k = 0;
    for (int i = 0; i < n; i++) {
        int hi = p[i] >> 4, lo = p[i] & 15;
        if (hi > 9)
            return -1;
        dg[k++] = (char)('0' + hi);
        // The low half of the last byte is the sign, not a digit: 12 3D gives the digits "123" and
        // the sign 0xD.
        if (i < n - 1) {
            if (lo > 9)
                return -1;
            dg[k++] = (char)('0' + lo);
        } else {
            *sign = lo;
        }
    }
    return k;
}

// Digits of a zoned item; *neg tells the sign, *plus an explicit plus
// overpunch. -1 for a byte that is neither a digit nor a sign byte.
static int zoned_digits(const uint8_t* p, int n, char* dg, int* neg, int* plus)
{
    for (int i = 0; i < n - 1; i++) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        dg[i] = (char)p[i];
    }
    // The last byte carries a digit and possibly the sign. In "12L" the L stands for 3 with a
    // minus, as J is 1 and K is 2, so the item is -123.
    int c = p[n - 1];
    *neg = *plus = 0;
    if (c >= '0' && c <= '9') {
        dg[n - 1] = (char)c;
    } else if (c == '{') {
        dg[n - 1] = '0';
        *plus = 1;
    } else if (c >= 'A' && c <= 'I') {
        dg[n - 1] = (char)('1' + c - 'A');
        *plus = 1;
    } else if (c == '}') {
        dg[n - 1] = '0';
        *neg = 1;
    } else if (c >= 'J' && c <= 'R') {
        dg[n - 1] = (char)('1' + c - 'J');
        *neg = 1;
    } else {
        return -1;
    }
    return n;
}

int cv_packed_to_ival(const uint8_t* p, int n, int32_t* v)
{
    // Five bytes hold nine digits, and 999999999 fits int32_t, so the sum below needs no overflow
    // check.
    KV_ASSERT(n >= 1 && n <= 5);
    int sign = p[n - 1] & 15;
    if (sign == 0) {
        for (int i = 0; i < n - 1; i++)
            if (p[i])
                return -1;
        *v = 0;
        return 0;
    }
    // 0xC and 0xF both read as positive, 0xD as negative; the other codes are refused.
    if (sign != 0xC && sign != 0xD && sign != 0xF)
        return -1;
    char dg[10];
    int k = packed_digits(p, n, dg, &sign);
    if (k < 0)
        return -1;
    int32_t acc = 0;
    for (int i = 0; i < k; i++)
        acc = acc * 10 + (dg[i] - '0');
    *v = sign == 0xD ? -acc : acc;
    return 0;
}

// Writes nd digits (most significant first) right-aligned into a packed
// item of n bytes with the sign nibble sign; -1 when they do not fit.
static int put_packed(const char* dg, int nd, int sign, uint8_t* p, int n)
{
    // n bytes have 2n nibbles and one of them is the sign. The test precedes the memset, so a
    // number that is too long leaves the item alone.
    if (nd > 2 * n - 1)
        return -1;
    std::memset(p, 0, (size_t)n);
    p[n - 1] = (uint8_t)sign;
    for (int j = 0; j < nd; j++) {
        // The nibbles fill from the right, odd ones in the high half of a byte. "123" with sign
        // 0xD in two bytes puts 3 above the sign, then 2 and 1 into the first byte: 12 3D.
        int nib = j + 1;  // nibble index from the right; 0 is the sign
        int d = dg[nd - 1 - j] - '0';
        uint8_t& b = p[n - 1 - nib / 2];
        if (nib & 1)
            b = (uint8_t)(b | d << 4);
        else
            b = (uint8_t)(b | d);
    }
    return 0;
}

// Indexed by the last digit: the sign byte for 0 is "}", for 3 it is "L". zoned_digits reverses
// the mapping.
static const char zoned_neg[] = "}JKLMNOPQR";
static const char zoned_pos[] = "{ABCDEFGHI";

// Right-aligns the digits after zeros and puts the sign into the last byte: negative punch for
// minus, positive for an explicit plus, 0 for a bare digit. "123" in five bytes with punch -1
// becomes "0012L". No digits at all give a zero.
static int put_zoned(const char* dg, int nd, int punch, uint8_t* p, int n)
{
    if (nd > n)
        return -1;
    std::memset(p, '0', (size_t)n);
    std::memcpy(p + n - nd, dg, (size_t)nd);
    int last = p[n - 1] - '0';
    if (punch < 0)
        p[n - 1] = (uint8_t)zoned_neg[last];
    else if (punch > 0)
        p[n - 1] = (uint8_t)zoned_pos[last];
    return 0;
}

// Decimal digits of |v| into dg; returns their count (0 for zero).
static int ival_digits(int32_t v, char* dg)
{
    // Negating as unsigned also works for INT32_MIN, whose magnitude 2147483648 does not fit
    // int32_t.
    uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    char t[12];
    int k = 0;
    while (u) {
        t[k++] = (char)('0' + u % 10);
        u /= 10;
    }
    for (int i = 0; i < k; i++)
        dg[i] = t[k - 1 - i];
    return k;
}

// Non-negative values get the sign 0xF, negative ones 0xD: -45 in two bytes is 04 5D. Zero has no
// digits and becomes zeros with 0xF.
int cv_ival_to_packed(int32_t v, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1);
    char dg[12];
    int nd = ival_digits(v, dg);
    uint8_t tmp[8];
    if (n < (int)sizeof tmp) {
        // Leaves the item unchanged when the value does not fit.
        if (put_packed(dg, nd, v < 0 ? 0xD : 0xF, tmp, n))
            return -1;
        std::memcpy(p, tmp, (size_t)n);
        return 0;
    }
    return put_packed(dg, nd, v < 0 ? 0xD : 0xF, p, n);
}

int cv_zoned_to_ival(const uint8_t* p, int n, int32_t* v)
{
    // Nine digits are the most that int32_t holds for every combination, so the sum cannot
    // overflow.
    KV_ASSERT(n >= 1 && n <= 9);
    char dg[10];
    int neg, plus;
    if (zoned_digits(p, n, dg, &neg, &plus) < 0)
        return -1;
    int32_t acc = 0;
    for (int i = 0; i < n; i++)
        acc = acc * 10 + (dg[i] - '0');
    *v = neg ? -acc : acc;
    return 0;
}

int cv_ival_to_zoned(int32_t v, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1);
    char dg[12];
    int nd = ival_digits(v, dg);
    // Each byte holds one digit, so n bytes take n digits and the sign costs no extra byte. A
    // value that does not fit leaves the item unchanged.
    if (nd > n)
        return -1;
    return put_zoned(dg, nd, v < 0 ? -1 : 0, p, n);
}

// ---- decimal side -----------------------------------------------------------------

// Decimal digits of the integer part of |d| without leading zeros; returns
// their count, 0 when the magnitude is below 1. dg needs 2 * 63 bytes.
static int dec_int_digits(const DEC* d, char* dg)
{
    // A null decimal gives no digits either and so reads as zero in the conversions that build on
    // this.
    if (dec_is_null(d) || d->dec_ndgts == 0 || d->dec_exp <= 0)
        return 0;
    int k = 0;
    // Each entry of dec_dgts holds two decimal digits and dec_exp counts the pairs before the
    // decimal point. Pairs 1, 23, 45 with exponent 3 give "12345", with exponent 4 "1234500".
    // Pairs beyond the exponent are the fraction and are dropped without rounding.
    for (int i = 0; i < d->dec_exp; i++) {
        int v = i < d->dec_ndgts ? d->dec_dgts[i] : 0;
        if (k || v / 10)
            dg[k++] = (char)('0' + v / 10);
        if (k || v % 10)
            dg[k++] = (char)('0' + v % 10);
    }
    return k;
}

// A zero has no digits and is not negative, whatever its sign field says.
static bool dec_negative(const DEC* d) { return !dec_is_null(d) && d->dec_ndgts && d->dec_sign == DEC_NEG; }

// The value of nd digits (leading zeros allowed): the first 18 significant
// ones take part, the others only give the magnitude.
static int digits_to_dec(const char* dg, int nd, bool neg, DEC* d)
{
    while (nd > 0 && *dg == '0') {
        dg++;
        nd--;
    }
    if (nd == 0) {
        dec_set_zero(d);
        return DEC_OK;
    }
    char text[40];
    int k = 0;
    if (neg)
        text[k++] = '-';
    // Digits past the 18th turn into an exponent: 20 significant digits become the first 18
    // followed by "E2". This also bounds the text to well under its 40 bytes.
    int take = nd < 18 ? nd : 18;
    std::memcpy(text + k, dg, (size_t)take);
    k += take;
    if (nd > take)
        k += std::snprintf(text + k, sizeof text - (size_t)k, "E%d", nd - take);
    return deccvasc(text, k, d);
}

// Gives the largest magnitude with the wanted sign, so a caller of bin_to_real still gets an
// ordered value along with the -1.
static void dec_saturate(bool neg, DEC* d)
{
    *d = dec_max_val;
    if (neg)
        dec_negate(d);
}

// Binary item to decimal: two's complement when sgn, else plain.
static int bin_to_real(const uint8_t* p, int n, bool sgn, DEC* d)
{
    KV_ASSERT(n >= 1);
    bool neg = sgn && (p[n - 1] & 0x80);
    // Up to eight bytes fit a 64-bit integer and go through its decimal text.
    if (n <= 8) {
        uint64_t u = 0;
        for (int i = n - 1; i >= 0; i--)
            u = u << 8 | p[i];
        if (neg) {
            // The sign has to be extended before the negation: a single FE becomes
            // 0xFFFFFFFFFFFFFFFE, whose negation is 2, so the text is "-2". Eight bytes need no
            // extension, and a shift by 64 would be undefined.
            if (n < 8)
                u |= ~0ull << (8 * n);
            u = 0 - u;  // the magnitude
        }
        char text[24];
        int k = std::snprintf(text, sizeof text, "%s%llu", neg ? "-" : "", (unsigned long long)u);
        return deccvasc(text, k, d) == DEC_OK ? 0 : -1;
    }
    // Longer items: value * 256 + byte from the most significant end. A
    // negative value's magnitude is its complement plus one.
    DEC acc, b256, t, one;
    dec_set_zero(&acc);
    dec_from_long(256, &b256);
    for (int i = n - 1; i >= 0; i--) {
        // Nine bytes of FF complement to zeros, and the one added after the loop makes the
        // magnitude 1, hence -1.
        uint8_t byte = neg ? (uint8_t)~p[i] : p[i];
        dec_from_long(byte, &one);
        if (decmul(&acc, &b256, &t) != DEC_OK || decadd(&t, &one, &acc) != DEC_OK) {
            dec_saturate(neg, d);
            return -1;
        }
    }
    if (neg) {
        dec_from_long(1, &one);
        if (decadd(&acc, &one, &acc) != DEC_OK) {
            dec_saturate(neg, d);
            return -1;
        }
        dec_negate(&acc);
    }
    *d = acc;
    return 0;
}

int cv_signed_int_to_real(const uint8_t* p, int n, DEC* d) { return bin_to_real(p, n, true, d); }
int cv_unsigned_int_to_real(const uint8_t* p, int n, DEC* d) { return bin_to_real(p, n, false, d); }

// The integer part of |d| as a 64-bit magnitude; false when it has more
// than 20 digits or overflows.
static bool dec_int_u64(const DEC* d, uint64_t* u)
{
    char dg[130];
    int nd = dec_int_digits(d, dg);
    // UINT64_MAX has 20 digits, so a longer number cannot fit. 20 digits may still be too large,
    // which the loop checks.
    if (nd > 20)
        return false;
    uint64_t acc = 0;
    for (int i = 0; i < nd; i++) {
        int c = dg[i] - '0';
        // Tests acc * 10 + c against UINT64_MAX before computing it, as the sum itself would wrap.
        if (acc > (UINT64_MAX - (uint64_t)c) / 10)
            return false;
        acc = acc * 10 + (uint64_t)c;
    }
    *u = acc;
    return true;
}

// Little-endian output. Bytes from the ninth on take fill, which lets a signed item wider than 8
// bytes extend its sign with 0xFF.
static void put_le(uint64_t u, uint8_t fill, uint8_t* p, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = i < 8 ? (uint8_t)(u >> (8 * i)) : fill;
}

int cv_real_to_signed_int(const DEC* d, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1);
    uint64_t m;
    if (!dec_int_u64(d, &m))
        return -1;
    // A value such as -0.5 truncates to 0 and must count as non-negative, or the bytes past the
    // eighth would be filled with 0xFF.
    bool neg = dec_negative(d) && m;
    if (m > (neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX))
        return -1;
    // Two's complement reaches one further down than up: one byte takes magnitudes up to 128 for a
    // negative value and 127 otherwise.
    if (n < 8 && m > (neg ? 1ull << (8 * n - 1) : (1ull << (8 * n - 1)) - 1))
        return -1;
    uint64_t u = neg ? 0 - m : m;
    put_le(u, neg ? 0xFF : 0, p, n);
    return 0;
}

int cv_real_to_unsigned_int(const DEC* d, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1);
    // The sign is tested before the fraction is cut off, so -0.5 is refused here although its
    // integer part is 0.
    if (dec_negative(d))
        return -1;
    uint64_t m;
    if (!dec_int_u64(d, &m))
        return -1;
    // One byte accepts up to 255. From eight bytes on, each magnitude that dec_int_u64 delivers
    // fits.
    if (n < 8 && m >= 1ull << (8 * n))
        return -1;
    put_le(m, 0, p, n);
    return 0;
}

int cv_packed_to_real(const uint8_t* p, int n, DEC* d)
{
    KV_ASSERT(n >= 1);
    int sign = p[n - 1] & 15;
    char dg[20];
    // Leading zero bytes are skipped; of the digits after them only the
    // first 18 significant ones are kept.
    int i0 = 0;
    while (i0 < n - 1 && p[i0] == 0)
        i0++;
    int m = n - i0;
    // Each failure in this function also sets the result to zero, so the caller finds a defined
    // value beside the -1.
    if (sign != 0xC && sign != 0xD && sign != 0xF) {
        dec_set_zero(d);
        return -1;
    }
    for (int i = i0; i < n; i++)
        if ((p[i] >> 4) > 9 || (i < n - 1 && (p[i] & 15) > 9)) {
            dec_set_zero(d);
            return -1;
        }
    // 2m - 1 digits; only the first 18 significant ones are needed.
    int nd = 2 * m - 1;
    int k = 0, total = 0;
    for (int j = 0; j < nd; j++) {
        int byte = i0 + j / 2;
        // Even digit positions are the high halves. nd is odd, so the last digit is the high half
        // of the last byte and the sign is not read as a digit.
        int dig = (j % 2 == 0) ? p[byte] >> 4 : p[byte] & 15;
        if (total == 0 && dig == 0)
            continue;
        // total counts every significant digit while k stops at 18; the difference is the power of
        // ten to restore.
        total++;
        if (k < 18)
            dg[k++] = (char)('0' + dig);
    }
    // total significant digits, k of them kept.
    if (total > k) {
        // Magnitude only: the rest count as zeros.
        char text[40];
        int t = 0;
        if (sign == 0xD)
            text[t++] = '-';
        std::memcpy(text + t, dg, (size_t)k);
        t += k;
        t += std::snprintf(text + t, sizeof text - (size_t)t, "E%d", total - k);
        if (deccvasc(text, t, d) != DEC_OK) {
            dec_set_zero(d);
            return -1;
        }
        return 0;
    }
    if (digits_to_dec(dg, k, sign == 0xD, d) != DEC_OK) {
        dec_set_zero(d);
        return -1;
    }
    return 0;
}

int cv_real_to_packed(const DEC* d, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1);
    char dg[130];
    int nd = dec_int_digits(d, dg);
    if (nd > 2 * n - 1)
        return -1;
    // The fraction is dropped, and a value whose integer part is 0 gets the sign 0xF even when it
    // was negative: -0.5 in one byte is 0F.
    return put_packed(dg, nd, dec_negative(d) && nd ? 0xD : 0xF, p, n);
}

int cv_zoned_to_real(const uint8_t* p, int n, DEC* d)
{
    KV_ASSERT(n >= 1);
    int c = p[n - 1];
    int neg = 0, last;
    // The sign byte is decoded before the other bytes because the minus has to stand in front of
    // the digits in the text built below.
    if (c >= '0' && c <= '9')
        last = c - '0';
    else if (c == '{')
        last = 0;
    else if (c >= 'A' && c <= 'I')
        last = c - 'A' + 1;
    else if (c == '}')
        last = 0, neg = 1;
    else if (c >= 'J' && c <= 'R')
        last = c - 'J' + 1, neg = 1;
    else {
        dec_set_zero(d);
        return -1;
    }
    char dg[20];
    int k = 0, total = 0;
    for (int i = 0; i < n; i++) {
        int dig;
        if (i == n - 1) {
            dig = last;
        } else {
            if (p[i] < '0' || p[i] > '9') {
                dec_set_zero(d);
                return -1;
            }
            dig = p[i] - '0';
        }
        if (total == 0 && dig == 0)
            continue;
        total++;
        if (k < 18)
            dg[k++] = (char)('0' + dig);
    }
    char text[40];
    int t = 0;
    if (neg)
        text[t++] = '-';
    std::memcpy(text + t, dg, (size_t)k);
    t += k;
    // An item of zeros only leaves no digits, and the converter needs at least one.
    if (k == 0)
        text[t++] = '0';
    if (total > k)
        t += std::snprintf(text + t, sizeof text - (size_t)t, "E%d", total - k);
    if (deccvasc(text, t, d) != DEC_OK) {
        dec_set_zero(d);
        return -1;
    }
    // With "}" as the last byte the text was "-0"; this makes it the same plain zero as any other.
    if (k == 0)
        dec_set_zero(d);
    return 0;
}

int cv_real_to_zoned(const DEC* d, uint8_t* p, int n)
{
    KV_ASSERT(n >= 1);
    char dg[130];
    int nd = dec_int_digits(d, dg);
    if (nd > n)
        return -1;
    return put_zoned(dg, nd, dec_negative(d) && nd ? -1 : 0, p, n);
}

// ---- text side --------------------------------------------------------------------

// Copies text into buf of size bytes (terminated); 1 when cut.
static int put_text(const char* text, int len, char* buf, int size)
{
    KV_ASSERT(size >= 1);
    // One byte of size is kept for the terminator: a text of 5 characters in a buffer of 4 is cut
    // to 3.
    int k = len < size - 1 ? len : size - 1;
    std::memcpy(buf, text, (size_t)k);
    buf[k] = 0;
    return k < len ? 1 : 0;
}

int tu_bin_to_hex(const uint8_t* p, int n, char* buf, int size)
{
    static const char hex[] = "0123456789abcdef";
    KV_ASSERT(size >= 1);
    int k = 0;
    auto put = [&](char c) {
        if (k >= size - 1)
            return false;
        buf[k++] = c;
        return true;
    };
    int i = n - 1;
    // High-order zero bytes are dropped but one byte is kept: 34 12 00 00 prints as "x1234", a
    // zero item as "x00".
    while (i > 0 && p[i] == 0)
        i--;
    int r = 0;
    if (!put('x'))
        r = 1;
    // Goes from the most significant byte down. When the buffer fills up, the text is cut there,
    // still terminated, and 1 is returned.
    for (; i >= 0 && !r; i--)
        if (!put(hex[p[i] >> 4]) || !put(hex[p[i] & 15]))
            r = 1;
    buf[k] = 0;
    return r;
}

int tu_hex_to_bin(const char* s, int len, uint8_t* p, int n, int* end)
{
    KV_ASSERT(n >= 1);
    int i = 0;
    if (i < len && (s[i] == 'x' || s[i] == 'X'))
        i++;
    else {
        if (end)
            *end = 0;
        return -1;
    }
    bool zero = false;
    // Leading zeros are skipped so that they do not count towards the size of the item. They are
    // remembered because "x0" is a valid zero while "x" alone is not.
    while (i < len && s[i] == '0') {
        i++;
        zero = true;
    }
    int first = i;
    while (i < len && hex_digit((unsigned char)s[i]) >= 0)
        i++;
    // *end is set before the result is known, so it marks the first character not read also when
    // the text fails for want of digits.
    if (end)
        *end = i;
    int nd = i - first;
    if (nd == 0 && !zero)
        return -1;
    std::memset(p, 0, (size_t)n);
    // From the least significant digit (the last) up.
    for (int j = 0; j < nd && j < 2 * n; j++) {
        int v = hex_digit((unsigned char)s[i - 1 - j]);
        if (j & 1)
            p[j / 2] = (uint8_t)(p[j / 2] | v << 4);
        else
            p[j / 2] = (uint8_t)v;
    }
    // The low-order digits that fit have been stored; 1 reports that higher ones were lost. "x123"
    // fits two bytes as 23 01, but one byte keeps 23 and returns 1.
    return nd > 2 * n ? 1 : 0;
}

static uint64_t get_le(const uint8_t* p, int n)
{
    // Callers pass at most 8 bytes; of more, the low ones, read last, would push the high ones
    // out.
    uint64_t u = 0;
    for (int i = n - 1; i >= 0; i--)
        u = u << 8 | p[i];
    return u;
}

int tu_int_to_str(const uint8_t* p, int n, char* buf, int size)
{
    if (n != 2 && n != 4 && n != 8)
        return tu_bin_to_hex(p, n, buf, size);
    uint64_t u = get_le(p, n);
    int64_t v;
    // The casts extend the sign from the item's own width: FF FF is 65535 as read and -1 after the
    // cast to int16_t.
    if (n == 2)
        v = (int16_t)u;
    else if (n == 4)
        v = (int32_t)u;
    else
        v = (int64_t)u;
    char t[24];
    int k = std::snprintf(t, sizeof t, "%lld", (long long)v);
    return put_text(t, k, buf, size);
}

int tu_uint_to_str(const uint8_t* p, int n, char* buf, int size)
{
    if (n != 2 && n != 4 && n != 8)
        return tu_bin_to_hex(p, n, buf, size);
    char t[24];
    int k = std::snprintf(t, sizeof t, "%llu", (unsigned long long)get_le(p, n));
    return put_text(t, k, buf, size);
}

int tu_real_to_str(const uint8_t* p, int n, char* buf, int size)
{
    if (n != 4 && n != 8)
        return tu_bin_to_hex(p, n, buf, size);
    char t[40];
    std::to_chars_result r;
    if (n == 4) {
        float f;
        // Copied rather than cast, since p need not be aligned for a float.
        std::memcpy(&f, p, 4);
        // to_chars ignores the locale, so the decimal point is a dot everywhere; the precision is
        // 7 significant digits here and 15 for a double.
        r = std::to_chars(t, t + sizeof t, f, std::chars_format::general, 7);
    } else {
        double x;
        std::memcpy(&x, p, 8);
        r = std::to_chars(t, t + sizeof t, x, std::chars_format::general, 15);
    }
    return put_text(t, (int)(r.ptr - t), buf, size);
}

int tu_packed_to_str(const uint8_t* p, int n, char* buf, int size)
{
    KV_ASSERT(n >= 1 && size >= 1);
    int sign = p[n - 1] & 15;
    const char* sg;
    if (sign == 0xC)
        sg = "+";
    else if (sign == 0xD)
        sg = "-";
    else if (sign == 0xF)
        sg = "";
    else
        return -1;
    // The whole item is checked before anything is written, so -1 leaves buf unchanged.
    for (int i = 0; i < n; i++)
        if ((p[i] >> 4) > 9 || (i < n - 1 && (p[i] & 15) > 9))
            return -1;
    int k = 0, r = 0;
    auto put = [&](char c) {
        if (k < size - 1)
            buf[k++] = c;
        else
            r = 1;
    };
    if (*sg)
        put(*sg);
    bool any = false;
    int nd = 2 * n - 1;
    for (int j = 0; j < nd; j++) {
        int dig = j % 2 == 0 ? p[j / 2] >> 4 : p[j / 2] & 15;
        // Leading zeros are left out except in the last position, so 00 0C prints as "+0".
        if (!any && dig == 0 && j < nd - 1)
            continue;
        any = true;
        put((char)('0' + dig));
    }
    buf[k] = 0;
    return r;
}

int tu_zoned_to_str(const uint8_t* p, int n, char* buf, int size)
{
    KV_ASSERT(n >= 1 && size >= 1);
    int neg, plus;
    for (int i = 0; i < n - 1; i++)
        if (p[i] < '0' || p[i] > '9')
            return -1;
    uint8_t last = p[n - 1];
    char lastdg[1];
    // Decodes the sign byte alone as an item of length 1, since the loop above has covered the
    // other bytes.
    if (zoned_digits(&last, 1, lastdg, &neg, &plus) < 0)
        return -1;
    int k = 0, r = 0;
    auto put = [&](char c) {
        if (k < size - 1)
            buf[k++] = c;
        else
            r = 1;
    };
    if (neg)
        put('-');
    else if (plus)
        put('+');
    bool any = false;
    for (int i = 0; i < n - 1; i++) {
        if (!any && p[i] == '0')
            continue;
        any = true;
        put((char)p[i]);
    }
    // The last digit is written even when it is zero, so an item of zeros prints as "0".
    put(lastdg[0]);
    buf[k] = 0;
    return r;
}

// Sign, leading zeros and digits of a number text: *neg and *sign (1 when
// a sign character stood there), the digits at *dg with their count.
// Returns false when the text holds neither a digit nor a leading zero.
static bool scan_digits(const char* s, int len, bool sign_ok, int* pos, int* neg, int* sign, int* dg0, int* nd)
{
    // "-007x" sets neg and sign to 1, skips two zeros, and finds the digit 7 at offset 3 with a
    // count of 1; *pos is 4. For "000" the count is 0 but the result is true, so callers have to
    // treat no digits as zero.
    int i = 0;
    *neg = *sign = 0;
    if (sign_ok && i < len && (s[i] == '+' || s[i] == '-')) {
        *neg = s[i] == '-';
        *sign = 1;
        i++;
    }
    bool zero = false;
    while (i < len && s[i] == '0') {
        i++;
        zero = true;
    }
    *dg0 = i;
    while (i < len && s[i] >= '0' && s[i] <= '9')
        i++;
    *nd = i - *dg0;
    *pos = i;
    return *nd > 0 || zero;
}

// A size the reader cannot fill: p zeroed, nothing read.
static int bad_size(uint8_t* p, int n, int* end)
{
    std::memset(p, 0, (size_t)n);
    if (end)
        *end = 0;
    return -1;
}

// The start both integer readers share: a text starting with "x" is read
// as hexadecimal, a size that is no integer width fails, else the digits
// are scanned. True to go on with the nd digits at dg0 (*neg: a minus sign
// stood before them); false with the result in *res.
static bool int_start(const char* s, int len, uint8_t* p, int n, int* end, bool sign_ok, int* neg,
                      int* dg0, int* nd, int* res)
{
    if (len > 0 && s[0] == 'x') {
        *res = tu_hex_to_bin(s, len, p, n, end);
        return false;
    }
    if (n != 1 && n != 2 && n != 4 && n != 8) {
        *res = bad_size(p, n, end);
        return false;
    }
    int pos, sign;
    bool ok = scan_digits(s, len, sign_ok, &pos, neg, &sign, dg0, nd);
    if (end)
        *end = pos;
    *res = -1;
    return ok;
}

int tu_str_to_int(const char* s, int len, uint8_t* p, int n, int* end)
{
    int neg, dg0, nd, r;
    if (!int_start(s, len, p, n, end, true, &neg, &dg0, &nd, &r))
        return r;
    r = 0;
    uint64_t m = 0;
    for (int i = 0; i < nd; i++) {
        int c = s[dg0 + i] - '0';
        // Stops before m * 10 could go far beyond 2^63. At the bound itself the next value is at
        // most 2^63 + 1, which still fits uint64_t and is clamped below.
        if (m > ((uint64_t)1 << 63) / 10) {
            m = (uint64_t)1 << 63;
            // Set here because m is now exactly 2^63, which the check below accepts for a negative
            // 8-byte value.
            r = 1;
            break;
        }
        m = m * 10 + (uint64_t)c;
    }
    uint64_t lim = n == 8 ? ((uint64_t)1 << 63) : ((uint64_t)1 << (8 * n - 1));
    // The magnitude may reach lim for a negative value, lim - 1 otherwise.
    if (neg ? m > lim : m > lim - 1) {
        // Out-of-range numbers are clamped and reported with 1: for one byte, "300" stores 127 and
        // "-300" stores -128.
        m = neg ? lim : lim - 1;
        r = 1;
    }
    uint64_t u = neg ? 0 - m : m;
    put_le(u, 0, p, n);
    return r;
}

int tu_str_to_uint(const char* s, int len, uint8_t* p, int n, int* end)
{
    int neg, dg0, nd, r;
    // Signs are not accepted, so "-5" has no digits at its start and returns -1 with *end at 0.
    if (!int_start(s, len, p, n, end, false, &neg, &dg0, &nd, &r))
        return r;
    r = 0;
    uint64_t m = 0;
    for (int i = 0; i < nd; i++) {
        uint64_t c = (uint64_t)(s[dg0 + i] - '0');
        if (m > (UINT64_MAX - c) / 10) {
            m = UINT64_MAX;
            r = 1;
            break;
        }
        m = m * 10 + c;
    }
    // Clamps to the largest value of the width: "300" in one byte stores 255 and returns 1.
    if (n < 8 && m >= (1ull << (8 * n))) {
        m = (1ull << (8 * n)) - 1;
        r = 1;
    }
    put_le(m, 0, p, n);
    return r;
}

int tu_str_to_real(const char* s, int len, uint8_t* p, int n, int* end)
{
    if (len > 0 && s[0] == 'x')
        return tu_hex_to_bin(s, len, p, n, end);
    int r = 0;
    // The limit keeps any number text within the 64 bytes of t below, terminator included. A
    // longer input returns 1 even if the number itself ended earlier.
    if (len > 63) {
        len = 63;
        r = 1;
    }
    if (n != 4 && n != 8)
        return bad_size(p, n, end);
    int i = 0;
    bool neg = false;
    // from_chars does not take a leading plus, so the sign is read here and applied at the end.
    if (i < len && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        i++;
    }
    // Only plain decimal numbers: no infinities, NaN or hexadecimal forms.
    if (i >= len || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
        if (end)
            *end = 0;
        return -1;
    }
    double x = 0;
    auto res = std::from_chars(s + i, s + len, x, std::chars_format::general);
    if (res.ec == std::errc::invalid_argument) {
        if (end)
            *end = 0;
        return -1;
    }
    if (end)
        *end = (int)(res.ptr - s);
    // from_chars leaves x alone in this case and does not say whether the number was too large or
    // too small.
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: the C-locale reader tells which.
        char t[64];
        int k = (int)(res.ptr - (s + i));
        std::memcpy(t, s + i, (size_t)k);
        t[k] = 0;
        // A locale object of its own keeps the decimal point a dot without changing the locale of
        // the process.
        locale_t c = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
        double y = c ? strtod_l(t, nullptr, c) : 0.0;
        if (c)
            freelocale(c);
        // An overflow reads as infinity and is clamped to the largest finite value; an underflow
        // is close to 0 and becomes 0. Both return 1.
        x = std::fabs(y) > 1.0 ? (n == 4 ? (double)FLT_MAX : DBL_MAX) : 0.0;
        r = 1;
    }
    if (neg)
        x = -x;
    if (n == 4) {
        // A number can fit a double and still exceed a float, 1e39 for example. It is clamped
        // before the cast, which is undefined outside the float's range.
        if (std::fabs(x) > (double)FLT_MAX) {
            x = x < 0 ? -(double)FLT_MAX : (double)FLT_MAX;
            r = 1;
        }
        float f = (float)x;
        std::memcpy(p, &f, 4);
    } else {
        std::memcpy(p, &x, 8);
    }
    return r;
}

int tu_str_to_packed(const char* s, int len, uint8_t* p, int n, int* end)
{
    KV_ASSERT(n >= 1);
    int pos, neg, sign, dg0, nd;
    bool ok = scan_digits(s, len, true, &pos, &neg, &sign, &dg0, &nd);
    if (end)
        *end = pos;
    if (!ok)
        return -1;
    // The sign nibble keeps how the number was written: 0xF without a sign, 0xC for a plus and 0xD
    // for a minus. "-0" gets 0xC, so no negative zero is stored.
    int sg = 0xF;
    if (sign)
        sg = neg && nd ? 0xD : 0xC;
    int r = 0;
    if (nd > 2 * n - 1) {
        // Keeps the low-order digits that fit.
        dg0 += nd - (2 * n - 1);
        // Two bytes hold three digits: "12345" moves on by 2, stores 345 and returns 1.
        nd = 2 * n - 1;
        r = 1;
    }
    put_packed(s + dg0, nd, sg, p, n);
    return r;
}

int tu_str_to_zoned(const char* s, int len, uint8_t* p, int n, int* end)
{
    KV_ASSERT(n >= 1);
    int pos, neg, sign, dg0, nd;
    bool ok = scan_digits(s, len, true, &pos, &neg, &sign, &dg0, &nd);
    if (end)
        *end = pos;
    if (!ok)
        return -1;
    int r = 0;
    // The same cut as for packed items, with one digit per byte: "12345" in three bytes keeps
    // "345".
    if (nd > n) {
        dg0 += nd - n;
        nd = n;
        r = 1;
    }
    // An explicit plus is stored as an overpunch: "+12" in three bytes becomes "01B", while "12"
    // becomes "012".
    put_zoned(s + dg0, nd, sign ? (neg ? -1 : 1) : 0, p, n);
    return r;
}

// ---- compares ---------------------------------------------------------------------

template <class T>
static int cmp3(T x, T y)
{
    // Two values of which neither is smaller compare as 0; for floating point that includes a NaN
    // on either side.
    return x < y ? -1 : x > y ? 1 : 0;
}

// Unsigned order from the most significant byte (the last) down.
static int cmp_le_bytes(const uint8_t* a, const uint8_t* b, int n)
{
    for (int i = n - 1; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

int tu_cmp_int(const uint8_t* a, const uint8_t* b, int n)
{
    KV_ASSERT(n >= 1);
    if (n == 2 || n == 4 || n == 8) {
        uint64_t x = get_le(a, n), y = get_le(b, n);
        if (n == 2)
            return cmp3<int64_t>((int16_t)x, (int16_t)y);
        if (n == 4)
            return cmp3<int64_t>((int32_t)x, (int32_t)y);
        return cmp3<int64_t>((int64_t)x, (int64_t)y);
    }
    // Other widths compare by bytes. The signs have to be settled first, because the set top bit
    // of a negative number would make it look larger.
    bool na = a[n - 1] & 0x80, nb = b[n - 1] & 0x80;
    if (na != nb)
        return na ? -1 : 1;
    return cmp_le_bytes(a, b, n);  // two's complement orders like unsigned within a sign
}

int tu_cmp_uint(const uint8_t* a, const uint8_t* b, int n)
{
    KV_ASSERT(n >= 1);
    return cmp_le_bytes(a, b, n);
}

int tu_cmp_real(const uint8_t* a, const uint8_t* b, int n)
{
    KV_ASSERT(n >= 1);
    if (n == 4) {
        float x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return cmp3(x, y);
    }
    if (n == 8) {
        double x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        return cmp3(x, y);
    }
    // Sizes that are no float or double are ordered by their raw bytes from the first one on,
    // reduced to -1, 0 or 1.
    int r = std::memcmp(a, b, (size_t)n);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Digit value of byte i of a packed item (the last byte by its digit
// nibble) and whether the item is negative (a negative zero is not).
static int packed_key(const uint8_t* p, int n, int i) { return i < n - 1 ? p[i] : p[i] >> 4; }

static bool packed_neg(const uint8_t* p, int n)
{
    // Only 0xD marks a minus. The digits are then searched for a non-zero one, so that a negative
    // zero equals a positive one.
    if ((p[n - 1] & 15) != 0xD)
        return false;
    for (int i = 0; i < n; i++)
        if (packed_key(p, n, i))
            return true;
    return false;
}

int tu_cmp_packed(const uint8_t* a, const uint8_t* b, int n)
{
    KV_ASSERT(n >= 1);
    bool na = packed_neg(a, n), nb = packed_neg(b, n);
    if (na != nb)
        return na ? -1 : 1;
    // Two decimal digits in a byte order like the byte itself, so the first difference from the
    // left decides, reversed for two negative items. 12 3C and 12 3F are equal, as the sign codes
    // are not compared. Callers may rely on the sign of the result, not on its size.
    for (int i = 0; i < n; i++) {
        int d = packed_key(a, n, i) - packed_key(b, n, i);
        if (d)
            return na ? -d : d;
    }
    return 0;
}

// The decoded last digit of a zoned item ('0' to '9'); *neg for "}" and
// "J" to "R".
static int zoned_last(uint8_t c, bool* neg)
{
    *neg = false;
    if (c == '{')
        return '0';
    if (c >= 'A' && c <= 'I')
        return '1' + c - 'A';
    if (c == '}') {
        *neg = true;
        return '0';
    }
    if (c >= 'J' && c <= 'R') {
        *neg = true;
        return '1' + c - 'J';
    }
    // Plain digits come back as they are, and so does any other byte; the compares do not validate
    // their items.
    return c;
}

static bool zoned_is_neg(const uint8_t* p, int n)
{
    bool neg;
    int last = zoned_last(p[n - 1], &neg);
    if (!neg)
        return false;
    // A non-zero last digit settles it; otherwise the rest is searched, so "00}" does not count as
    // negative.
    if (last != '0')
        return true;
    for (int i = 0; i < n - 1; i++)
        if (p[i] != '0')
            return true;
    return false;
}

int tu_cmp_zoned(const uint8_t* a, const uint8_t* b, int n)
{
    KV_ASSERT(n >= 1);
    bool na = zoned_is_neg(a, n), nb = zoned_is_neg(b, n);
    if (na != nb)
        return na ? -1 : 1;
    for (int i = 0; i < n; i++) {
        bool dummy;
        // The last bytes are compared by their decoded digits, so "12C" and "123" are equal
        // although the bytes differ.
        int x = i < n - 1 ? a[i] : zoned_last(a[i], &dummy);
        int y = i < n - 1 ? b[i] : zoned_last(b[i], &dummy);
        if (x != y)
            return na ? y - x : x - y;
    }
    return 0;
}
