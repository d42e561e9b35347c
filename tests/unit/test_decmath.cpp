// Numeric layer: error numbers and saturated values.
#include "decmath.h"
#include "decrandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

static DEC num(const char* s)
{
    DEC d;
    EXPECT_EQ(m_from_text(s, (int)strlen(s), &d), 0) << s;
    return d;
}

static std::string text(const DEC& d, int n = m_real_precision)
{
    char b[64];
    m_to_text(&d, n, b);
    return b;
}

static DEC neg_max()
{
    DEC d = dec_max_val;
    d.dec_sign = DEC_NEG;
    return d;
}

static bool same(const DEC& a, const DEC& b)
{
    return deccmp(&a, &b) == 0 && a.dec_sign == b.dec_sign;
}

TEST(DecMath, Saturation)
{
    DEC r, mx = dec_max_val, nmx = neg_max();
    EXPECT_EQ(text(mx), "9.9999999999999E+125");
    EXPECT_EQ(m_add(&mx, &mx, &r), 23);
    EXPECT_TRUE(same(r, mx));
    EXPECT_EQ(m_add(&nmx, &nmx, &r), 23);
    EXPECT_TRUE(same(r, nmx));
    EXPECT_EQ(m_sub(&nmx, &mx, &r), 23);
    EXPECT_TRUE(same(r, nmx));
    EXPECT_EQ(m_sub(&mx, &nmx, &r), 23);
    EXPECT_TRUE(same(r, mx));

    DEC five = num("5"), mfive = num("-5"), zero = num("0");
    EXPECT_EQ(m_div(&five, &zero, &r), 31);
    EXPECT_TRUE(same(r, mx));
    EXPECT_EQ(m_div(&mfive, &zero, &r), 31);
    EXPECT_TRUE(same(r, nmx));
    EXPECT_EQ(m_div(&zero, &zero, &r), 31);
    EXPECT_TRUE(same(r, mx));

    DEC big = num("1E+100"), mbig = num("-1E+100"), small = num("1E-100");
    EXPECT_EQ(m_mul(&big, &mbig, &r), 23);
    EXPECT_TRUE(same(r, nmx));
    EXPECT_EQ(m_mul(&small, &small, &r), 23);
    EXPECT_EQ(m_sign(&r), 0);
    EXPECT_EQ(m_div(&small, &big, &r), 23);
    EXPECT_EQ(m_sign(&r), 0);
    EXPECT_EQ(m_div(&mbig, &small, &r), 23);
    EXPECT_TRUE(same(r, nmx));
}

// The saturated value of an overflow when the result is also an operand.
TEST(DecMath, SaturationInPlace)
{
    DEC nmx = neg_max();
    DEC x = nmx;
    EXPECT_EQ(m_add(&x, &x, &x), 23);
    EXPECT_TRUE(same(x, nmx));
    x = nmx;
    DEC y = dec_max_val;
    EXPECT_EQ(m_sub(&x, &y, &x), 23);
    EXPECT_TRUE(same(x, nmx));
    x = dec_max_val;
    y = nmx;
    EXPECT_EQ(m_sub(&y, &x, &y), 23);
    EXPECT_TRUE(same(y, nmx));
    x = num("-1E+100");
    y = num("1E+100");
    EXPECT_EQ(m_mul(&x, &y, &y), 23);
    EXPECT_TRUE(same(y, nmx));
    x = num("-1E+100");
    EXPECT_EQ(m_mul(&x, &x, &x), 23);
    EXPECT_TRUE(same(x, dec_max_val));
    x = num("1E-100");
    EXPECT_EQ(m_mul(&x, &x, &x), 23);
    EXPECT_EQ(m_sign(&x), 0);
}

TEST(DecMath, Integers)
{
    int32_t v;
    DEC d = num("2147483648");
    EXPECT_EQ(m_to_int(&d, &v), 20);
    EXPECT_EQ(v, INT32_MAX);
    d = num("-2147483649");
    EXPECT_EQ(m_to_int(&d, &v), 20);
    EXPECT_EQ(v, INT32_MIN);
    d = num("-2.7");
    EXPECT_EQ(m_to_int(&d, &v), 0);
    EXPECT_EQ(v, -2);
    EXPECT_EQ(m_from_int(INT32_MIN, &d), 0);
    EXPECT_EQ(text(d), "-2147483648");
    EXPECT_EQ(m_from_int(42, &d), 0);
    EXPECT_EQ(text(d), "42");
}

TEST(DecMath, ToText)
{
    DEC one = num("1"), three = num("3"), r;
    m_div(&one, &three, &r);
    struct {
        DEC v;
        int n;
        const char* t;
    } cases[] = {
        {r, 14, "0.33333333333333"},
        {num("1E+20"), 14, "1E+20"},
        {num("0.000012345"), 14, "0.000012345"},
        {num("1E-20"), 14, "1E-20"},
        {num("100"), 14, "100"},
        {num("-2.5"), 14, "-2.5"},
        {num("123456"), 5, "1.2346E+05"},
        {num("0"), 14, "0"},
        {num("-0"), 14, "0"},
        {num("1.5E-100"), 14, "1.5E-100"},
        {num("12345678901234"), 14, "12345678901234"},
        {num("123456789012345"), 14, "1.2345678901235E+14"},
        {num("0.1"), 14, "0.1"},
        {num("-0.0001"), 3, "-1E-04"}, {num("-0.001"), 3, "-0.001"},
        {num("0.00001"), 3, "1E-05"},
        {num("9.99999999999999E+125"), 14, "1E+126"},
        {num("5"), 0, ""},
    };
    for (auto& c : cases) EXPECT_EQ(text(c.v, c.n), c.t) << c.t;
}

TEST(DecMath, RoundDigits)
{
    struct {
        const char* v;
        int n, rc;
        const char* t;
    } cases[] = {
        {"9.99999999999999E+125", 14, 23, "9.9999999999999E+125"},
        {"-9.99999999999999E+125", 6, 23, "-9.99999E+125"},
        {"123.456", 4, 0, "123.5"},
        {"0.0123456", 3, 0, "0.0123"},
        {"0.0999999", 3, 0, "0.1"},
        {"99.96", 3, 0, "100"},
        {"-1.23456789012345", 14, 0, "-1.2345678901235"},
        {"7", 6, 0, "7"},
    };
    for (auto& c : cases) {
        DEC d = num(c.v);
        EXPECT_EQ(m_round_digits(&d, c.n), c.rc) << c.v;
        EXPECT_EQ(text(d, 16), c.t) << c.v;
    }
}

TEST(DecMath, FromText)
{
    struct {
        const char* t;
        int rc;
        const char* v;
    } cases[] = {
        {"", 32, "0"},        {"1E1000", 32, "0"},   {"1E-200", 23, "0"},
        {"-1E+200", 23, "-9.9999999999999E+125"}, {"1E+200", 23, "9.9999999999999E+125"},
        {"abc", 32, "0"},     {"x", 32, "0"},        {" 12.5", 0, "12.5"},
        {"1,5", 32, "0"}, {"1,", 0, "1"},      {"1.2.3", 32, "0"},
    };
    for (auto& c : cases) {
        DEC d;
        EXPECT_EQ(m_from_text(c.t, (int)strlen(c.t), &d), c.rc) << c.t;
        EXPECT_EQ(text(d), c.v) << c.t;
    }
}

TEST(DecMath, Doubles)
{
    DEC d;
    EXPECT_EQ(m_from_double(std::nan(""), &d), 23);
    EXPECT_EQ(m_sign(&d), 0);
    EXPECT_EQ(m_from_double(-1e300, &d), 23);
    EXPECT_EQ(text(d), "-9.9999999999999E+125");
    EXPECT_EQ(m_from_double(1e-300, &d), 23);
    EXPECT_EQ(m_sign(&d), 0);
    EXPECT_EQ(m_from_double(2.5, &d), 0);
    EXPECT_EQ(text(d), "2.5");
    double x;
    d = num("-1234.5678");
    EXPECT_EQ(m_to_double(&d, &x), 0);
    EXPECT_EQ(x, -1234.5678);
    d = num("1E-100");
    m_to_double(&d, &x);
    EXPECT_EQ(x, 1e-100);
}

TEST(DecMath, RoundTruncField)
{
    DEC r, d = num("2.5");
    EXPECT_EQ(m_round(&d, 0, &r), 0);
    EXPECT_EQ(text(r), "3");
    d = num("-2.5");
    EXPECT_EQ(m_round(&d, 0, &r), 0);
    EXPECT_EQ(text(r), "-3");
    EXPECT_EQ(m_trunc(&d, 0, &r), 0);
    EXPECT_EQ(text(r), "-2");
    d = num("9.9999999999999E+125");
    EXPECT_EQ(m_round(&d, 0, &r), 0);
    EXPECT_EQ(text(r), "9.9999999999999E+125");
    char f[32];
    d = num("-3.14159");
    m_to_field(&d, f, 20, 3);
    EXPECT_STREQ(f, "-3.142");
    d = num("0");
    m_to_field(&d, f, 20, 2);
    EXPECT_STREQ(f, "0.00");
}

TEST(DecMath, Packed)
{
    uint8_t out[8], z[8] = {0};
    DEC d = num("-1"), r;
    EXPECT_EQ(m_to_packed(&d, out, 8), 0);
    EXPECT_EQ(m_from_packed(out, 8, &r), 0);
    EXPECT_EQ(text(r), "-1");
    EXPECT_EQ(m_from_packed(z, 8, &r), 204);
    EXPECT_EQ(m_sign(&r), 0);
    d = num("9.999999999999999E+125");
    EXPECT_EQ(m_to_packed(&d, out, 8), 23);
    EXPECT_EQ(m_from_packed(out, 8, &r), 0);
    EXPECT_EQ(text(r), "9.9999999999999E+125");
}

TEST(DecMath, Digits)
{
    int p = 7, neg = 7;
    DEC z = num("-0");
    EXPECT_STREQ(m_digits(&z, 3, &p, &neg), "000");
    EXPECT_EQ(p, 0);
    EXPECT_EQ(neg, 0);
    DEC d = num("-0.000125");
    EXPECT_STREQ(m_digits(&d, 2, &p, &neg), "13");
    EXPECT_EQ(p, -3);
    EXPECT_EQ(neg, 1);
}

TEST(DecMathDeath, NullStops)
{
    DEC n;
    dec_set_null(&n);
    EXPECT_DEATH(m_sign(&n), "fatal math error cc #-2");
    EXPECT_DEATH(m_cmp(&n, &dec_one_val), "fatal math error cc #-2");
    DEC r, x = dec_one_val;
    EXPECT_DEATH(m_add(&n, &dec_one_val, &r), "fatal math error cc #-2");
    EXPECT_DEATH(m_sub(&x, &n, &x), "fatal math error cc #-2");
    EXPECT_DEATH(m_mul(&x, &n, &r), "fatal math error cc #-2");
}

TEST(DecMath, DecimalCommaLocaleChangesNothing)
{
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
    const char* got = nullptr;
    for (const char* n : names)
        if ((got = setlocale(LC_ALL, n))) break;
    if (!got) GTEST_SKIP() << "no locale with a decimal comma installed";
    DEC d;
    double x;
    EXPECT_EQ(m_from_text("1.5", 3, &d), 0);
    EXPECT_EQ(m_to_double(&d, &x), 0);
    EXPECT_EQ(m_from_double(2.25, &d), 0);
    char b[32];
    m_to_text(&d, 14, b);
    setlocale(LC_ALL, "C");
    EXPECT_EQ(x, 1.5);
    EXPECT_STREQ(b, "2.25");
}

// Rounding to significant digits as the value moved to exponent 0, rounded
// to places there and moved back, a carry past exponent 63 giving the
// largest value of those digits: the rule the in-place rounding follows.
static int reference_round_digits(DEC* a, int n)
{
    if (dec_is_null(a)) return 0;
    if (a->dec_ndgts == 0) {
        dec_set_zero(a);
        return 0;
    }
    n = std::clamp(n, 0, 100);
    int e = a->dec_exp, s = a->dec_sign;
    if (a->dec_dgts[0] < 10) n++;
    if (n / 2 >= a->dec_ndgts && e <= DEC_MAX_EXP) return 0;
    a->dec_exp = 0;
    a->dec_sign = DEC_POS;
    EXPECT_EQ(dec_round(a, n), 0);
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

// Every digit count and precision, first digits below and above 10, runs
// of 99 that carry into a new first digit, carries past exponent 63 and
// exponents beyond it, null, zeros of both signs, and records the short
// path hands over: digit bytes above 99, more than eight digits.
TEST(DecMath, RoundDigitsMatchesTheRule)
{
    std::vector<DEC> v;
    const std::vector<std::vector<int>> shapes = {
        {1}, {9}, {10}, {99}, {5, 50}, {12, 34, 56}, {9, 99, 99, 99, 99, 99, 99, 95},
        {99, 99, 99, 99, 99, 99, 99, 50}, {99, 99, 99, 99, 99, 99, 99, 49}, {10, 0, 0, 0, 0, 0, 0, 5},
        {1, 23, 45, 67, 89, 1, 23, 45}, {31, 41, 59, 26, 53, 58, 97, 93}, {99, 99, 99, 99, 99, 99, 99, 99},
        {9, 99, 99, 99}, {4, 99, 99, 99, 99, 99, 99, 99}, {12, 150, 7}, {99, 99, 200}, {12, 150, 60}, {99, 200, 60, 1}, {12, 255, 60}};
    for (auto& s : shapes)
        for (int e : {-64, -70, -1, 0, 1, 7, 62, 63, 64})
            for (int sign : {DEC_POS, DEC_NEG}) {
                DEC d;
                memset(&d, 0, sizeof d);
                d.dec_exp = (int16_t)e;
                d.dec_sign = (uint8_t)sign;
                for (int g : s) d.dec_dgts[d.dec_ndgts++] = (uint8_t)g;
                v.push_back(d);
            }
    DEC nine = {-2, DEC_POS, 9, {12, 34, 56, 78, 90, 12, 34, 56}};  // more digits than a record holds
    v.push_back(nine);
    DEC null, negzero = dec_zero_val;
    dec_set_null(&null);
    negzero.dec_sign = DEC_NEG;
    v.push_back(null);
    v.push_back(negzero);
    for (const DEC& d : v)
        for (int n : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 100, 101}) {
            if (d.dec_ndgts > 8 && n >= 14) continue;  // the rule would read past the record
            DEC got = d, want = d;
            int rc_want = reference_round_digits(&want, n);
            ASSERT_EQ(m_round_digits(&got, n), rc_want) << text(d, 16) << " " << n;
            ASSERT_EQ(memcmp(&got, &want, sizeof got), 0)
                << text(d, 16) << " to " << n << ": " << text(got, 16) << " instead of " << text(want, 16);
        }
}

// The two routes of a double to a DEC (scaled in extended precision, or
// through the correctly rounded digit string) and of a DEC to a double
// (one exact product, or through the text of 14 digits) give the same
// bytes: powers of ten and their neighbours, carries into a new digit,
// ties, the edges of the scaled range, and many values of every size.
static bool same_dec(const DEC& a, const DEC& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

static void expect_from_double_routes_agree(double x, int n)
{
    DEC fast, slow;
    memset(&fast, 0x5a, sizeof fast);
    memset(&slow, 0x5a, sizeof slow);
    int rf = dec_from_double_n(x, n, &fast);
    int rs = dec_from_double_digits(x, n, &slow);
    EXPECT_EQ(rf, rs) << x << " n=" << n;
    EXPECT_TRUE(same_dec(fast, slow)) << std::hexfloat << x << std::defaultfloat << " (" << x << ") n=" << n
                                      << ": " << text(fast, 16) << " vs " << text(slow, 16);
}

static void expect_to_double_routes_agree(const DEC& d)
{
    double fast = -1, slow = -2;
    EXPECT_EQ(m_to_double(&d, &fast), m_to_double_text(&d, &slow));
    EXPECT_EQ(memcmp(&fast, &slow, sizeof fast), 0) << text(d, 16) << ": " << fast << " vs " << slow;
}

TEST(DecMath, DoubleRoutesAgree)
{
    std::vector<double> xs = {1, 2, 3, 7, 10, 99, 100, 0.1, 0.2, 0.3, 0.5, 1.5, 2.5, 0.125, 0.375, 1.0 / 3, 2.0 / 3,
                              std::sqrt(2.0), M_PI, 1e-12, 1e20, 123456789012345.0, 123456789012345.5,
                              999999999999999.0, 999999999999999.5, 99999999999999.95, 9.999999999999995,
                              0.9999999999999995, 1e15, 1e15 + 1, 4503599627370497.0, 9007199254740991.0,
                              12345.678901234567, 2147483647.0, 2147483648.5, 5e-5, 0.00015};
    for (int p = -14; p <= 21; p++) {
        double t = std::pow(10.0, p);
        xs.push_back(t);
        xs.push_back(std::nextafter(t, 0.0));
        xs.push_back(std::nextafter(t, 1e300));
        xs.push_back(5 * t);
        xs.push_back(std::nextafter(5 * t, 0.0));
    }
    for (int i = 1; i <= 3000; i++) {
        xs.push_back(std::sqrt((double)i));
        xs.push_back((double)i * i);
        xs.push_back(i / 7.0);
        xs.push_back(i * 1.37);
        xs.push_back(i / 1000.0);
        xs.push_back(std::exp(i / 150.0));
    }
    uint64_t s = 0x243f6a8885a308d3ull;
    for (int i = 0; i < 20000; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t bits = (s >> 12) | (uint64_t)(1023 - 45 + (int)((s >> 2) % 120)) << 52;
        double x;
        memcpy(&x, &bits, sizeof x);
        xs.push_back(x);
    }
    for (double x : xs) {
        for (int n : {15, 14, 6, 1, 12, 16}) {
            expect_from_double_routes_agree(x, n);
            expect_from_double_routes_agree(-x, n);
        }
        DEC d;
        if (m_from_double(x, &d) == 0) {
            expect_to_double_routes_agree(d);
            m_round_digits(&d, m_real_precision);
            expect_to_double_routes_agree(d);
        }
    }
}

TEST(DecMath, DoubleOfEveryDigitCountAgrees)
{
    std::vector<std::string> texts = {"99999999999999.5", "9999999999999.95", "0.99999999999999995",
                                      "99999999999999995", "9.9999999999999E+125", "1E-128", "-0", "1E22",
                                      "1E23", "1E-22", "1E-23", "123456789012345.6", "-123456789012345.6",
                                      "4503599627370497", "9007199254740993", "0.000000000000012345678901234"};
    uint64_t s = 0x13198a2e03707344ull;
    for (int i = 0; i < 20000; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        int digits = 1 + (int)((s >> 8) % 16);
        std::string t = (s >> 40) & 1 ? "-" : "";
        uint64_t r = s;
        for (int j = 0; j < digits; j++) {
            r = r * 6364136223846793005ull + 1442695040888963407ull;
            t += (char)('0' + (j == 0 ? 1 + (r >> 33) % 9 : (r >> 33) % 10));
        }
        t += "E" + std::to_string((int)((s >> 20) % 70) - 35);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        DEC d;
        if (m_from_text(t.c_str(), (int)t.size(), &d) != 0)
            continue;
        expect_to_double_routes_agree(d);
        DEC r = d;
        m_round_digits(&r, m_real_precision);
        expect_to_double_routes_agree(r);
    }
}

// The layer's runs: every plain element stored as the operation gives it,
// and the element that ends a run handed back with the operation's result
// and error number (overflow, underflow, zero divisor), unstored.
TEST(DecMath, RunsHandBackTheOperationOfTheElementThatEndsThem)
{
    const char* texts[] = {"1.5", "0", "9.9E+125", "-9.9E+125", "1E-127", "7", "0.3333333333333333",
                           "-42", "1E+100", "12345678.5", "2", "-0.25", "99.99"};
    std::vector<DEC> v;
    for (const char* t : texts) v.push_back(num(t));
    int (*ops[4])(const DEC*, const DEC*, DEC*) = {m_sub, m_add, m_mul, m_div};
    for (int op = 0; op < 4; op++)
        for (const DEC& b : v) {
            std::vector<DEC> r(v.size());
            size_t i = 0;
            while (i < v.size()) {
                DEC last;
                int code = -1;
                int k = m_vec_op(op, &v[i], sizeof(DEC), &b, 0, &r[i], sizeof(DEC), (int)(v.size() - i), 7, &last,
                                 &code);
                for (int j = 0; j < k; j++) {
                    DEC want;
                    EXPECT_EQ(ops[op](&v[i + j], &b, &want), 0);
                    if (want.dec_ndgts == 0) want = dec_zero_val;  // a zero is stored as the canonical zero
                    EXPECT_EQ(memcmp(&r[i + j], &want, sizeof want), 0) << text(v[i + j]) << " " << text(b);
                }
                i += k;
                if (i == v.size()) break;
                DEC want;
                EXPECT_EQ(code, ops[op](&v[i], &b, &want)) << op << " " << text(v[i]) << " " << text(b);
                EXPECT_EQ(memcmp(&last, &want, sizeof want), 0) << text(v[i]) << " " << text(b);
                i++;
            }
        }
}

TEST(DecMath, RunSumsStopAtTheFirstError)
{
    std::vector<DEC> v = {num("1"), num("9.9999999999999E+125"), num("9.9999999999999E+125"), num("-5"),
                          num("2.5")};
    DEC sum;
    m_zero(&sum);
    int code = -1;
    EXPECT_EQ(m_vec_sum(&sum, v.data(), sizeof(DEC), (int)v.size(), &code), 3);
    EXPECT_EQ(code, M_EOVERFLOW);
    EXPECT_TRUE(same(sum, dec_max_val));
    // The rest goes on from the saturated sum, as DEFAULT ON would.
    EXPECT_EQ(m_vec_sum(&sum, v.data() + 3, sizeof(DEC), 2, &code), 2);
    EXPECT_EQ(code, 0);
    DEC want = dec_max_val;
    DEC m5 = num("-5"), p25 = num("2.5");
    m_add(&want, &m5, &want);
    m_add(&want, &p25, &want);
    EXPECT_TRUE(same(sum, want));
}

// INT's floor in line gives the bytes of the general way (truncation, then
// one less when that went up) for every shape: fractions and whole numbers
// of each sign, values below one, trailing zero digits, digits beyond the
// count, exponents at and past the limits, zeros of either sign, and
// records the library never writes (nine digits, digit bytes above 99).
TEST(DecMath, FloorMatchesTheGeneralWay)
{
    const std::vector<std::vector<int>> shapes = {
        {}, {1}, {9}, {99}, {5, 50}, {12, 34, 56}, {12, 0, 0, 7}, {10, 0}, {1, 0, 0, 0, 0, 0, 0, 1},
        {99, 99, 99, 99, 99, 99, 99, 99}, {31, 41, 59, 26, 53, 58, 97, 93}, {0, 5}, {12, 150, 7}, {7, 0, 0}};
    std::vector<DEC> v;
    for (auto& s : shapes)
        for (int e : {-64, -3, -1, 0, 1, 2, 3, 4, 7, 8, 9, 62, 63})
            for (int sign : {DEC_POS, DEC_NEG})
                for (int junk : {0, 1}) {
                    DEC d;
                    memset(&d, 0, sizeof d);
                    d.dec_exp = (int16_t)e;
                    d.dec_sign = (uint8_t)sign;
                    for (int g : s) d.dec_dgts[d.dec_ndgts++] = (uint8_t)g;
                    if (junk && d.dec_ndgts < 8) d.dec_dgts[7] = 42;  // a byte beyond the count
                    v.push_back(d);
                }
    DEC nine = {2, DEC_POS, 9, {12, 34, 56, 78, 90, 12, 34, 56}};
    v.push_back(nine);
    for (const char* t : {"0.5", "-0.5", "1.5", "-1.5", "2", "-2", "99.99", "-99.99", "123456.789", "-123456.789",
                          "1E15", "-1E15", "9.9999999999999E+125", "-9.9999999999999E+125", "1E-20", "-1E-20",
                          "100", "-100", "0"})
        v.push_back(num(t));
    for (const DEC& d : v)
        for (int same_record : {0, 1}) {
            DEC got, want;
            memset(&got, 0x5a, sizeof got);
            memset(&want, 0xa5, sizeof want);
            int rc_want = m_floor_general(&d, &want);
            int rc_got;
            if (same_record) {
                got = d;
                rc_got = m_floor(&got, &got);
            } else {
                rc_got = m_floor(&d, &got);
            }
            ASSERT_EQ(rc_got, rc_want) << text(d, 16);
            ASSERT_EQ(memcmp(&got, &want, sizeof got), 0)
                << text(d, 16) << ": " << text(got, 16) << " instead of " << text(want, 16);
        }
    DEC r, x = num("-7.25");
    EXPECT_EQ(m_floor(&x, &r), 0);
    EXPECT_EQ(text(r), "-8");
    x = num("7.75");
    EXPECT_EQ(m_floor(&x, &r), 0);
    EXPECT_EQ(text(r), "7");
}

// The usual quotient alone (decdiv_near) is decdiv's, byte for byte, with
// code 0, into a record apart and into either operand's own record; a
// quotient it refuses leaves the record as it was and is one that decdiv
// gives an error for or that is not of the usual shape (a null or zero
// operand, a first digit 0, more than eight digits).
static void check_quotient_alone(const DEC& a, const DEC& b)
{
    DEC want;
    memset(&want, 0, sizeof want);
    const int rc = decdiv(&a, &b, &want);
    DEC q, q0;
    memset(&q, 0x3c, sizeof q);
    q0 = q;
    if (!decdiv_near(&a, &b, &q)) {
        ASSERT_EQ(memcmp(&q, &q0, sizeof q), 0);
        const bool usual = a.dec_sign <= DEC_POS && b.dec_sign <= DEC_POS && a.dec_ndgts - 1u < 8u &&
                           b.dec_ndgts - 1u < 8u && a.dec_dgts[0] != 0 && b.dec_dgts[0] != 0;
        ASSERT_TRUE(rc != 0 || !usual) << text(a, 16) << " / " << text(b, 16);
        return;
    }
    ASSERT_EQ(rc, 0) << text(a, 16) << " / " << text(b, 16);
    ASSERT_EQ(memcmp(&q, &want, sizeof q), 0)
        << text(a, 16) << " / " << text(b, 16) << ": " << text(q, 16) << " instead of " << text(want, 16);
    DEC ia = a, ib = b;
    ASSERT_TRUE(decdiv_near(&ia, &b, &ia));
    ASSERT_EQ(memcmp(&ia, &want, sizeof ia), 0) << text(a, 16) << " / " << text(b, 16);
    ASSERT_TRUE(decdiv_near(&a, &ib, &ib));
    ASSERT_EQ(memcmp(&ib, &want, sizeof ib), 0) << text(a, 16) << " / " << text(b, 16);
}

// The quotient of two values given as their digits of eight positions
// (decdiv_positions_to_real, which the rows of elements take) is
// decdiv_to_real's, byte for byte, for every pair of the usual shape, want
// its result (null where it refuses); other pairs are never given to it.
static void check_positions_alone(const DEC& a, const DEC& b, const DEC* want)
{
    if (!dec_usual_operand(&a) || !dec_usual_operand(&b))
        return;
    DEC r, r0;
    memset(&r, 0x3c, sizeof r);
    r0 = r;
    const int sign = a.dec_sign == b.dec_sign ? DEC_POS : DEC_NEG;
    const bool took = decdiv_positions_to_real(dec_record_positions(&a), a.dec_exp, dec_record_positions(&b),
                                               b.dec_exp, sign, &r);
    ASSERT_EQ(took, want != nullptr) << text(a, 16) << " / " << text(b, 16);
    if (!took) {
        ASSERT_EQ(memcmp(&r, &r0, sizeof r), 0) << text(a, 16) << " / " << text(b, 16);
        return;
    }
    ASSERT_EQ(memcmp(&r, want, sizeof r), 0)
        << text(a, 16) << " / " << text(b, 16) << ": " << text(r, 16) << " instead of " << text(*want, 16);
}

// The REAL rounding of a quotient alone (decdiv_to_real) is decdiv_real's
// qr, byte for byte, into a record apart and into either operand's own
// record, and is refused, with the record left as it was, exactly where
// decdiv_real refuses.
static void check_real_alone(const DEC& a, const DEC& b)
{
    DEC q, qr, r, r0;
    memset(&q, 0x5a, sizeof q);
    memset(&qr, 0xa5, sizeof qr);
    memset(&r, 0x3c, sizeof r);
    r0 = r;
    const bool want = decdiv_real(&a, &b, &q, &qr);
    const bool took = decdiv_to_real(&a, &b, &r);
    ASSERT_EQ(took, want) << text(a, 16) << " / " << text(b, 16);
    if (!took) {
        ASSERT_EQ(memcmp(&r, &r0, sizeof r), 0) << text(a, 16) << " / " << text(b, 16);
        check_positions_alone(a, b, nullptr);
        return;
    }
    ASSERT_EQ(memcmp(&r, &qr, sizeof r), 0)
        << text(a, 16) << " / " << text(b, 16) << ": " << text(r, 16) << " instead of " << text(qr, 16);
    check_positions_alone(a, b, &r);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    DEC ia = a, ib = b;
    ASSERT_TRUE(decdiv_to_real(&ia, &b, &ia));
    ASSERT_EQ(memcmp(&ia, &qr, sizeof ia), 0) << text(a, 16) << " / " << text(b, 16);
    ASSERT_TRUE(decdiv_to_real(&a, &ib, &ib));
    ASSERT_EQ(memcmp(&ib, &qr, sizeof ib), 0) << text(a, 16) << " / " << text(b, 16);
}

// The product of ten digits together at most (decmul_near) is decmul's,
// byte for byte, with code 0, into a record apart and into either
// operand's own record, over operands of every digit count (nine and ten
// together round their ninth and tenth digits, which carry), runs of 99,
// bytes beyond the count, both signs and exponents at the ends of the
// range; a pair it refuses leaves the record as it was and is one that
// decmul gives an error for or that is not of that shape (a null or zero,
// more than ten digits together).
TEST(DecMath, ShortProductMatchesTheLibrary)
{
    Lcg next{4242};
    const uint8_t favour[] = {0, 1, 5, 9, 10, 49, 50, 51, 95, 99, 99, 99};
    auto operand = [&](DEC& d) {
        random_digits(d, next, favour);
        int e = (int)(next() % 16) - 8;
        if (next() % 8 == 0) e = next() & 1 ? 63 - (int)(next() % 6) : -64 + (int)(next() % 6);
        d.dec_exp = (int16_t)e;
        if (d.dec_ndgts < 8 && next() % 8 == 0) d.dec_dgts[7] = 77;  // a byte beyond the count
    };
    DEC null, null_digits = {1, DEC_NULL_SIGN, 2, {12, 5}};
    dec_set_null(&null);
    std::vector<DEC> fixed = {dec_zero_val, null, null_digits, {1, DEC_POS, 2, {0, 5}},
                              {4, DEC_POS, 8, {99, 99, 99, 99, 99, 99, 99, 99}}, {1, DEC_NEG, 2, {99, 99}}};
    for (const char* t : {"1", "2", "3", "7", "-7", "0.5", "12", "1.05", "100", "0.01", "99999999999999",
                          "0.66666666666667", "176.36571428571", "9.9999999999999E+125", "1E-125", "-1E+100"})
        fixed.push_back(num(t));
    long taken = 0;
    auto check = [&](const DEC& a, const DEC& b) {
        DEC want;
        memset(&want, 0, sizeof want);
        const int rc = decmul(&a, &b, &want);
        DEC r, r0;
        memset(&r, 0x3c, sizeof r);
        r0 = r;
        if (!decmul_near(&a, &b, &r)) {
            ASSERT_EQ(memcmp(&r, &r0, sizeof r), 0);
            const bool usual = a.dec_sign <= DEC_POS && b.dec_sign <= DEC_POS && a.dec_ndgts - 1u < 8u &&
                               b.dec_ndgts - 1u < 8u && a.dec_ndgts + b.dec_ndgts <= 10;
            ASSERT_TRUE(rc != 0 || !usual) << text(a, 16) << " * " << text(b, 16);
            return;
        }
        taken++;
        ASSERT_EQ(rc, 0) << text(a, 16) << " * " << text(b, 16);
        ASSERT_EQ(memcmp(&r, &want, sizeof r), 0)
            << text(a, 16) << " * " << text(b, 16) << ": " << text(r, 16) << " instead of " << text(want, 16);
        DEC ia = a, ib = b;
        ASSERT_TRUE(decmul_near(&ia, &b, &ia));
        ASSERT_EQ(memcmp(&ia, &want, sizeof ia), 0) << text(a, 16) << " * " << text(b, 16);
        ASSERT_TRUE(decmul_near(&a, &ib, &ib));
        ASSERT_EQ(memcmp(&ib, &want, sizeof ib), 0) << text(a, 16) << " * " << text(b, 16);
    };
    for (const DEC& a : fixed)
        for (const DEC& b : fixed) {
            check(a, b);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
    for (int it = 0; it < 300000; it++) {
        DEC a, b;
        operand(a);
        operand(b);
        check(a, b);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    EXPECT_GT(taken, 100000L);
    // A quotient's sixteen digits (2/3) times a count and times a rate:
    // nine and ten digits together, rounded at the ninth.
    DEC r, a = num("0.6666666666666667"), b = num("3");
    ASSERT_TRUE(decmul_near(&a, &b, &r));
    EXPECT_EQ(text(r, 16), "2");
    b = num("1.07");
    ASSERT_TRUE(decmul_near(&a, &b, &r));
    EXPECT_EQ(text(r, 16), "0.7133333333333334");
}

// The sum and difference of values neither null nor zero (decadd_near)
// are decadd's and decsub's, byte for byte, with code 0, into a record
// apart and into either operand's own record, over operands of every
// digit count and exponent, near and far apart, both signs, runs of 99
// that carry and bytes beyond the count; a pair it refuses leaves the
// record as it was and is one that the library gives an error for or that
// holds a null or a zero.
TEST(DecMath, SumOfDecimalsMatchesTheLibrary)
{
    Lcg next{9090};
    const uint8_t favour[] = {0, 1, 5, 9, 10, 49, 50, 51, 95, 99, 99, 99};
    auto operand = [&](DEC& d) {
        random_digits(d, next, favour);
        int e = (int)(next() % 24) - 12;
        if (next() % 8 == 0) e = next() & 1 ? 63 - (int)(next() % 3) : -64 + (int)(next() % 3);
        d.dec_exp = (int16_t)e;
        if (d.dec_ndgts < 8 && next() % 8 == 0) d.dec_dgts[7] = 77;  // a byte beyond the count
    };
    DEC null, null_digits = {1, DEC_NULL_SIGN, 2, {12, 5}}, neg_zero = {0, DEC_NEG, 0, {0}};
    dec_set_null(&null);
    std::vector<DEC> fixed = {dec_zero_val, neg_zero, null, null_digits, {4, DEC_POS, 8, {99, 99, 99, 99, 99, 99, 99, 99}}};
    for (const char* t : {"1", "-1", "0.5", "12", "99", "100", "17636571.416951", "176.36571428571", "-0.6666666666666667",
                          "9.9999999999999E+125", "-9.9999999999999E+125", "1E-125", "1E+20"})
        fixed.push_back(num(t));
    long taken = 0;
    auto check = [&](const DEC& a, const DEC& b, int neg) {
        DEC want;
        memset(&want, 0, sizeof want);
        const int rc = neg ? decsub(&a, &b, &want) : decadd(&a, &b, &want);
        DEC r, r0;
        memset(&r, 0x3c, sizeof r);
        r0 = r;
        if (!decadd_near(&a, &b, neg, &r)) {
            ASSERT_EQ(memcmp(&r, &r0, sizeof r), 0);
            const bool usual = a.dec_sign <= DEC_POS && b.dec_sign <= DEC_POS && a.dec_ndgts - 1u < 8u &&
                               b.dec_ndgts - 1u < 8u;
            ASSERT_TRUE(rc != 0 || !usual) << text(a, 16) << (neg ? " - " : " + ") << text(b, 16);
            return;
        }
        taken++;
        ASSERT_EQ(rc, 0) << text(a, 16) << (neg ? " - " : " + ") << text(b, 16);
        ASSERT_EQ(memcmp(&r, &want, sizeof r), 0) << text(a, 16) << (neg ? " - " : " + ") << text(b, 16) << ": "
                                                  << text(r, 16) << " instead of " << text(want, 16);
        DEC ia = a, ib = b;
        ASSERT_TRUE(decadd_near(&ia, &b, neg, &ia));
        ASSERT_EQ(memcmp(&ia, &want, sizeof ia), 0);
        ASSERT_TRUE(decadd_near(&a, &ib, neg, &ib));
        ASSERT_EQ(memcmp(&ib, &want, sizeof ib), 0);
    };
    for (const DEC& a : fixed)
        for (const DEC& b : fixed)
            for (int neg = 0; neg < 2; neg++) {
                check(a, b, neg);
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
            }
    for (int it = 0; it < 300000; it++) {
        DEC a, b;
        operand(a);
        operand(b);
        check(a, b, it & 1);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    EXPECT_GT(taken, 200000L);
}

// A quotient and its rounding to the digits of a REAL worked out together
// give the bytes of the two steps (decdiv, then m_round_digits with 14
// digits), whenever the routine takes the operands; it takes the usual
// ones and leaves its records alone for every other. Operands of every
// digit count, digits that round and carry (runs of 99, halves), bytes
// beyond the count, both signs and exponents at the ends of the range.
TEST(DecMath, QuotientRoundedForARealMatchesTheTwoSteps)
{
    Lcg next{2024};
    const uint8_t favour[] = {0, 1, 5, 9, 10, 49, 50, 51, 95, 99, 99, 99};
    auto operand = [&](DEC& d) {
        random_digits(d, next, favour);
        const int n = d.dec_ndgts;
        int e = (int)(next() % 16) - 8;
        if (next() % 8 == 0) e = next() & 1 ? 63 - (int)(next() % 4) : -64 + (int)(next() % 4);
        d.dec_exp = (int16_t)e;
        if (n < 8 && next() % 8 == 0) d.dec_dgts[7] = 77;  // a byte beyond the count
    };
    std::vector<DEC> fixed;
    for (const char* t : {"1", "2", "3", "7", "-7", "0.5", "99999999999999", "0.99999999999999", "1.5",
                          "9.9999999999999E+125", "1E-125", "123456789.12345", "0.0123456789", "-1E+100",
                          "3.3333333333333", "6", "9", "11", "13", "0.3", "1000"})
        fixed.push_back(num(t));
    DEC nines = {4, DEC_POS, 8, {99, 99, 99, 99, 99, 99, 99, 99}};
    DEC odd = {-2, DEC_NEG, 8, {9, 99, 99, 99, 99, 99, 99, 95}};
    DEC zero = dec_zero_val, null;
    dec_set_null(&null);
    DEC first0 = {1, DEC_POS, 2, {0, 5}};
    // A null with digits, a record no routine writes, is null all the same.
    DEC null_digits = {1, DEC_NULL_SIGN, 2, {12, 5}};
    fixed.insert(fixed.end(), {nines, odd, zero, null, first0, null_digits});
    auto check = [](const DEC& a, const DEC& b) {
        check_quotient_alone(a, b);
        check_real_alone(a, b);
        DEC q, qr;
        memset(&q, 0x5a, sizeof q);
        memset(&qr, 0xa5, sizeof qr);
        bool took = decdiv_real(&a, &b, &q, &qr);
        if (!took) {
            DEC q0, qr0;
            memset(&q0, 0x5a, sizeof q0);
            memset(&qr0, 0xa5, sizeof qr0);
            ASSERT_EQ(memcmp(&q, &q0, sizeof q), 0);
            ASSERT_EQ(memcmp(&qr, &qr0, sizeof qr), 0);
            return;
        }
        DEC want;
        memset(&want, 0, sizeof want);
        ASSERT_EQ(decdiv(&a, &b, &want), 0) << text(a, 16) << " / " << text(b, 16);
        ASSERT_EQ(memcmp(&q, &want, sizeof q), 0) << text(a, 16) << " / " << text(b, 16);
        ASSERT_EQ(m_round_digits(&want, m_real_precision), 0) << text(a, 16) << " / " << text(b, 16);
        ASSERT_EQ(memcmp(&qr, &want, sizeof qr), 0)
            << text(a, 16) << " / " << text(b, 16) << ": " << text(qr, 16) << " instead of " << text(want, 16);
    };
    for (const DEC& a : fixed)
        for (const DEC& b : fixed) check(a, b);
    for (int it = 0; it < 300000; it++) {
        DEC a, b;
        operand(a);
        operand(b);
        check(a, b);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The usual quotients are taken: 2/3 with the last of its sixteen
    // digits rounded away, and 1/22, whose fifteen digits end in 5, which
    // the second rounding carries (the quotient rounded once would end in
    // 5 at the fourteenth).
    DEC q, qr, a = num("2"), b = num("3");
    ASSERT_TRUE(decdiv_real(&a, &b, &q, &qr));
    EXPECT_EQ(text(q, 16), "0.6666666666666667");
    EXPECT_EQ(text(qr, 16), "0.66666666666667");
    a = num("1");
    b = num("22");
    ASSERT_TRUE(decdiv_real(&a, &b, &q, &qr));
    EXPECT_EQ(text(q, 16), "0.0454545454545455");
    EXPECT_EQ(text(qr, 16), "0.045454545454546");
}

// A whole magnitude as digits of eight positions (dec_whole_positions, the
// products and counts the rows of elements divide) is the record
// dec_from_whole builds of it, read back by dec_record_positions, with its
// exponent as the count of its digits: every value below 10^6, each power
// of ten and of two and its neighbours, and random values of every length
// below 10^16.
TEST(DecMath, WholePositionsAreThoseOfTheRecord)
{
    auto check = [](uint64_t v) {
        DEC d;
        dec_from_whole((int64_t)v, &d);
        int n = -1;
        const uint64_t x = dec_whole_positions(v, &n);
        ASSERT_EQ(n, d.dec_exp) << v;
        ASSERT_EQ(x, dec_record_positions(&d)) << v;
        ASSERT_GE(x, dec_pow100[7]) << v;
        ASSERT_LT(x, dec_pow100[8]) << v;
    };
    for (uint64_t v = 1; v < 1000000; v++) {
        check(v);
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::vector<uint64_t> edges;
    for (uint64_t p = 1; p < dec_pow100[8] / 10; p *= 10) edges.push_back(p * 10);
    for (int b = 1; b < 54; b++) edges.push_back(1ull << b);
    for (uint64_t e : edges)
        for (uint64_t v : {e - 1, e, e + 1})
            if (v >= 1 && v < dec_pow100[8]) check(v);
    Lcg next{9090};
    for (int it = 0; it < 200000; it++) {
        uint64_t v = 0;
        for (int k = 0; k < 4; k++) v = v << 15 | next();
        v %= dec_pow100[1 + next() % 8];
        if (v == 0) continue;
        check(v);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Divisors of one or two base-100 digits are read from their bytes: every
// whole divisor 1 to 9999 of both signs, and the same digits as fractions
// and at the ends of the range, against random dividends of every digit
// count and exponent; each quotient taken must be decdiv's, and its REAL
// rounding m_round_digits' of it, byte for byte; one not taken leaves both
// records as they were and is one that leaves the range.
TEST(DecMath, QuotientByAShortDivisorMatchesTheTwoSteps)
{
    Lcg next{77};
    const uint8_t favour[] = {0, 1, 3, 5, 9, 33, 49, 50, 51, 66, 67, 95, 99, 99};
    long taken = 0;
    for (int d = 1; d <= 9999; d++) {
        for (int neg = 0; neg < 2; neg++) {
            char t[32];
            snprintf(t, sizeof t, "%s%d", neg ? "-" : "", d);
            DEC b = num(t);
            ASSERT_LE(b.dec_ndgts, 2);
            for (int it = 0; it < 12; it++) {
                DEC a, bb = b;
                random_digits(a, next, favour);
                int e = (int)(next() % 20) - 10;
                switch (it) {
                case 0: e = 63; break;
                case 1: e = -64; break;
                case 2: e = -62; bb.dec_exp = (int16_t)(b.dec_exp + 1); break;  // underflows at -65
                case 3: e = 62; bb.dec_exp = (int16_t)(b.dec_exp - 1); break;   // overflows
                case 4: bb.dec_exp = (int16_t)(b.dec_exp - 3); break;           // d / 10^6
                case 5: a = num("1"); break;
                case 6: a = num("99999999999999"); break;
                }
                if (it != 5 && it != 6) a.dec_exp = (int16_t)e;
                DEC q, qr, q0, qr0;
                memset(&q, 0x5a, sizeof q);
                memset(&qr, 0xa5, sizeof qr);
                q0 = q;
                qr0 = qr;
                DEC want;
                memset(&want, 0, sizeof want);
                int rc = decdiv(&a, &bb, &want);
                check_quotient_alone(a, bb);
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
                check_real_alone(a, bb);
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
                bool took = decdiv_real(&a, &bb, &q, &qr);
                if (!took) {
                    ASSERT_EQ(memcmp(&q, &q0, sizeof q), 0);
                    ASSERT_EQ(memcmp(&qr, &qr0, sizeof qr), 0);
                    DEC r = want;
                    ASSERT_TRUE(rc != 0 || m_round_digits(&r, m_real_precision) != 0)
                        << text(a, 16) << " / " << text(bb, 16);
                    continue;
                }
                taken++;
                ASSERT_EQ(rc, 0) << text(a, 16) << " / " << text(bb, 16);
                ASSERT_EQ(memcmp(&q, &want, sizeof q), 0) << text(a, 16) << " / " << text(bb, 16);
                ASSERT_EQ(m_round_digits(&want, m_real_precision), 0);
                ASSERT_EQ(memcmp(&qr, &want, sizeof qr), 0)
                    << text(a, 16) << " / " << text(bb, 16) << ": " << text(qr, 16) << " instead of " << text(want, 16);
            }
        }
    }
    EXPECT_GT(taken, 9999L * 2 * 8);
    // Quotients whose REAL rounding carries through every digit: nines
    // that round up to a power of ten.
    DEC q, qr, a = num("99999999999999.5"), b = num("1");
    ASSERT_TRUE(decdiv_real(&a, &b, &q, &qr));
    EXPECT_EQ(text(qr, 16), "100000000000000");
    a = num("-1.99999999999999");
    b = num("2");
    ASSERT_TRUE(decdiv_real(&a, &b, &q, &qr));
    EXPECT_EQ(text(q, 16), "-0.999999999999995");
    EXPECT_EQ(text(qr, 16), "-1");
    check_real_alone(a, b);
    // A first digit of one decimal digit whose rounding reaches 10: the
    // exponent stays.
    a = num("19.9999999999999");
    ASSERT_TRUE(decdiv_real(&a, &b, &q, &qr));
    EXPECT_EQ(text(q, 16), "9.99999999999995");
    EXPECT_EQ(text(qr, 16), "10");
    check_real_alone(a, b);
}
