// Decimal library: the documented edge cases of each routine. The bulk of
// the arithmetic is checked against generated tables in test_dec_table.cpp.
#include "dec.h"
#include "decrandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#include <string>

static DEC num(const char* s)
{
    DEC d;
    int rc = deccvasc(s, (int)strlen(s), &d);
    EXPECT_EQ(rc, 0) << s;
    return d;
}

// The value in a plain form that shows every digit: sign, digits, exponent.
static std::string raw(const DEC& d)
{
    if (d.dec_sign == DEC_NULL_SIGN) return "null";
    std::string s = d.dec_sign == DEC_NEG ? "-" : "+";
    for (int i = 0; i < d.dec_ndgts; i++) {
        char b[4];
        snprintf(b, sizeof b, "%02d", d.dec_dgts[i]);
        s += b;
    }
    return s + "e" + std::to_string(d.dec_exp);
}

static std::string raw_of(const char* s)
{
    return raw(num(s));
}

TEST(Dec, LayoutOfSmallValues)
{
    EXPECT_EQ(raw_of("1"), "+01e1");
    EXPECT_EQ(raw_of("0.5"), "+50e0");
    EXPECT_EQ(raw_of("123"), "+0123e2");
    EXPECT_EQ(raw_of("0"), "+e0");
    EXPECT_EQ(raw(dec_max_val), raw_of("9.9999999999999E+125"));
    EXPECT_EQ(raw(dec_int_max_val), raw_of("2147483647"));
    EXPECT_EQ(raw(dec_int_min_val), raw_of("-2147483648"));
}

TEST(Dec, AddEdgeCases)
{
    DEC r;
    DEC one = num("1"), tiny = num("1E-30");
    EXPECT_EQ(decadd(&one, &tiny, &r), 0);
    EXPECT_EQ(raw(r), "+01e1");
    EXPECT_EQ(decadd(&dec_max_val, &dec_max_val, &r), DEC_EOVERFLOW);
    EXPECT_EQ(r.dec_exp, 63);
    DEC a = num("0.1"), b = num("-0.1");
    EXPECT_EQ(decadd(&a, &b, &r), 0);
    EXPECT_EQ(raw(r), "+e0");
    DEC n;
    dec_set_null(&n);
    EXPECT_EQ(decadd(&a, &n, &r), 0);
    EXPECT_TRUE(dec_is_null(&r));
    EXPECT_EQ(decsub(&n, &dec_zero_val, &r), 0);
    EXPECT_TRUE(dec_is_null(&r));
    EXPECT_EQ(decsub(&a, &n, &r), 0);
    EXPECT_TRUE(dec_is_null(&r));
    // the result may be an operand
    DEC x = num("2.5");
    EXPECT_EQ(decadd(&x, &x, &x), 0);
    EXPECT_EQ(raw(x), "+05e1");
}

TEST(Dec, DivideEdgeCases)
{
    DEC r, one = num("1"), two = num("2"), three = num("3"), five = num("5");
    EXPECT_EQ(decdiv(&one, &three, &r), 0);
    EXPECT_EQ(raw(r), "+3333333333333333e0");
    EXPECT_EQ(decdiv(&two, &three, &r), 0);
    EXPECT_EQ(raw(r), "+6666666666666667e0");
    EXPECT_EQ(decdiv(&dec_zero_val, &dec_zero_val, &r), DEC_EDIVZERO);
    EXPECT_EQ(raw(r), "+e0");
    EXPECT_EQ(decdiv(&five, &dec_zero_val, &r), DEC_EDIVZERO);
    EXPECT_EQ(raw(r), "+e0");
    EXPECT_EQ(decdiv(&dec_zero_val, &five, &r), 0);
    EXPECT_EQ(raw(r), "+e0");
}

TEST(Dec, TextToValue)
{
    struct {
        const char* text;
        int rc;
        const char* value;
    } cases[] = {
        {"  -12.5E+3", 0, "-0125e3"},
        {"1.2.3", DEC_EBADCHAR, "null"},
        {"1E1000", DEC_EBIGEXP, "null"},
        {"12x", 0, "+12e1"},
        {"12x5", DEC_EBADCHAR, "null"},
        {"12 ", 0, "+12e1"},
        {"12 5", DEC_EBADCHAR, "null"},
        {"", 0, "null"},
        {"   ", 0, "null"},
        {"-", 0, "null"},
        {"-0", 0, "-e0"},
        {"1234567890123456789012", 0, "+1234567890123457e11"},
        {".5", 0, "+50e0"},
        {"5.", 0, "+05e1"},
        {"0.000123", 0, "+0123e-1"},
        {"1e-200", DEC_EUNDERFLOW, "+01e-64"},
        {"-1E+200", DEC_EOVERFLOW, "-01e63"},
        {"1E999", DEC_EOVERFLOW, "+10e63"},
        {"12345678901234565", 0, "+0123456789012346e9"},
        {"1234567890123456.4999", 0, "+1234567890123456e8"},
    };
    for (auto& c : cases) {
        DEC d;
        EXPECT_EQ(deccvasc(c.text, (int)strlen(c.text), &d), c.rc) << c.text;
        EXPECT_EQ(raw(d), c.value) << c.text;
    }
    // "-0" compares equal to zero
    DEC z = num("-0");
    EXPECT_EQ(deccmp(&z, &dec_zero_val), 0);
}

TEST(Dec, Compare)
{
    DEC n;
    dec_set_null(&n);
    EXPECT_EQ(deccmp(&n, &dec_zero_val), DEC_ENULL);
    struct {
        const char *a, *b;
        int c;
    } cases[] = {
        {"1", "2", -1},     {"2", "1", 1},       {"-1", "-2", 1},   {"-2", "1", -1},
        {"0", "-5", 1},     {"0", "5", -1},      {"-0", "0", 0},    {"1.5", "1.50", 0},
        {"1E100", "1E99", 1}, {"-1E100", "-1E99", -1}, {"0.01", "0.0100000000001", -1},
    };
    for (auto& c : cases) {
        DEC a = num(c.a), b = num(c.b);
        EXPECT_EQ(deccmp(&a, &b), c.c) << c.a << " vs " << c.b;
    }
}

TEST(Dec, RoundAndTruncate)
{
    struct {
        const char* v;
        int n;
        const char* round;
        const char* trunc;
    } cases[] = {
        {"0.96", 1, "1", "0.9"},
        {"0.125", 2, "0.13", "0.12"},
        {"-0.125", 2, "-0.13", "-0.12"},
        {"12.34", 1, "12.3", "12.3"},
        {"12.35", 1, "12.4", "12.3"},
        {"99.995", 2, "100", "99.99"},
        {"0.0005", 3, "0.001", "0"},
        {"0.0000096", 5, "0.00001", "0"},
        {"0.00000096", 5, "0", "0"},
        {"0.000096", 5, "0.0001", "0.00009"},
        {"123.456", 0, "123", "123"},
        {"-2.5", 0, "-3", "-2"},
        {"0.4", 0, "0", "0"},
        {"1234", 3, "1234", "1234"},
    };
    for (auto& c : cases) {
        DEC r = num(c.v), t = num(c.v);
        EXPECT_EQ(dec_round(&r, c.n), 0);
        EXPECT_EQ(dec_trunc(&t, c.n), 0);
        EXPECT_EQ(raw(r), raw_of(c.round)) << c.v << " round " << c.n;
        EXPECT_EQ(raw(t), raw_of(c.trunc)) << c.v << " trunc " << c.n;
    }
    DEC x = num("1.5");
    EXPECT_EQ(dec_round(&x, -1), DEC_EPLACES);
    EXPECT_EQ(dec_trunc(&x, -1), DEC_EPLACES);
}

TEST(Dec, DigitStrings)
{
    int p, neg;
    DEC v = num("0.125");
    EXPECT_STREQ(dececvt(&v, 2, &p, &neg), "13");
    EXPECT_EQ(p, 0);
    v = num("5");
    EXPECT_STREQ(dececvt(&v, 3, &p, &neg), "500");
    EXPECT_EQ(p, 1);
    v = num("-9.96");
    EXPECT_STREQ(dececvt(&v, 2, &p, &neg), "10");
    EXPECT_EQ(p, 2);
    EXPECT_EQ(neg, 1);
    EXPECT_STREQ(decfcvt(&v, 1, &p, &neg), "100");
    EXPECT_EQ(p, 2);
    v = num("0.004");
    EXPECT_STREQ(decfcvt(&v, 2, &p, &neg), "");
    DEC n;
    dec_set_null(&n);
    EXPECT_STREQ(dececvt(&n, 5, &p, &neg), "");
}

TEST(Dec, FixedField)
{
    struct {
        const char* v;
        int w, d;
        const char* field;
    } cases[] = {
        {"3.14159", 10, 2, "3.14      "},
        {"-3.14159", 10, 3, "-3.142    "},
        {"0.004", 6, 2, "0.00  "},
        {"0.006", 6, 2, "0.01  "},
        {"1234.5", 4, 2, "1234"},
        {"0", 5, 0, "0    "},
        {"0.5", 5, 0, "1    "},
        {"0.00001234", 12, 8, "0.00001234  "},
        {"120", 8, 1, "120.0   "},
    };
    for (auto& c : cases) {
        DEC v = num(c.v);
        char f[64];
        memset(f, '#', sizeof f);
        dectoasc(&v, f, c.w, c.d);
        EXPECT_EQ(std::string(f, c.w), c.field) << c.v;
        EXPECT_EQ(f[c.w], '#');
    }
}

TEST(Dec, Integers)
{
    DEC d;
    int32_t v;
    dec_from_int(INT32_MIN, &d);
    EXPECT_TRUE(dec_is_null(&d));
    dec_from_long(INT32_MIN, &d);
    EXPECT_EQ(raw(d), "-2147483648e5");
    dec_from_long(1000000, &d);
    EXPECT_EQ(raw(d), "+01e4");
    dec_from_long(-7, &d);
    EXPECT_EQ(raw(d), "-07e1");
    dec_from_long(0, &d);
    EXPECT_EQ(raw(d), "+e0");
    struct {
        const char* t;
        int rc;
        int32_t v;
    } cases[] = {
        {"2147483647.9", 0, 2147483647}, {"2147483648", DEC_EOVERFLOW, 0}, {"-0.9", 0, 0},
        {"-2147483648.7", 0, INT32_MIN}, {"-2147483649", DEC_EOVERFLOW, 0}, {"1E20", DEC_EOVERFLOW, 0},
        {"100", 0, 100},                 {"-123.99", 0, -123},
    };
    for (auto& c : cases) {
        DEC x = num(c.t);
        v = 0;
        EXPECT_EQ(dec_to_long(&x, &v), c.rc) << c.t;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.v) << c.t;
        }
    }
    DEC n;
    dec_set_null(&n);
    EXPECT_EQ(dec_to_int(&n, &v), 0);
    EXPECT_EQ(v, INT32_MIN);
}

TEST(Dec, Doubles)
{
    DEC d;
    EXPECT_EQ(dec_from_double(0.1, &d), 0);
    EXPECT_EQ(raw(d), raw_of("0.1"));
    EXPECT_EQ(dec_from_double(-1234.5678, &d), 0);
    EXPECT_EQ(raw(d), raw_of("-1234.5678"));
    EXPECT_EQ(dec_from_double(1.0 / 3, &d), 0);
    EXPECT_EQ(raw(d), raw_of("0.333333333333333"));
    EXPECT_EQ(dec_from_double(10.0 / 3, &d), 0);
    EXPECT_EQ(raw(d), raw_of("3.33333333333333"));
    EXPECT_EQ(dec_from_double_n(1.0 / 3, 16, &d), 0);
    EXPECT_EQ(raw(d), raw_of("0.3333333333333333"));
    EXPECT_EQ(dec_from_double_n(10.0 / 3, 16, &d), 0);  // odd point position: 15 digits
    EXPECT_EQ(raw(d), raw_of("3.33333333333333"));
    EXPECT_EQ(dec_from_double(1e300, &d), DEC_EOVERFLOW);
    EXPECT_EQ(dec_from_double(1e-300, &d), DEC_EUNDERFLOW);
    EXPECT_EQ(dec_from_double(0.0, &d), 0);
    EXPECT_EQ(raw(d), "+e0");
}

TEST(Dec, Packed)
{
    struct {
        const char* v;
        uint8_t b[8];
    } cases[] = {
        {"-1", {62, 99, 0, 0, 0, 0, 0, 0}},
        {"1", {193, 1, 0, 0, 0, 0, 0, 0}},
        {"-2", {62, 98, 0, 0, 0, 0, 0, 0}},
        {"0", {192, 0, 0, 0, 0, 0, 0, 0}},
        {"-0", {192, 0, 0, 0, 0, 0, 0, 0}},
        {"-0.0101", {63, 98, 99, 0, 0, 0, 0, 0}},
        {"1.2345678901234567", {193, 1, 23, 45, 67, 89, 1, 23}},
        {"99.99999999999999", {194, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        DEC v = num(c.v);
        uint8_t out[8];
        EXPECT_EQ(dec_to_packed(&v, out, 8), 0) << c.v;
        EXPECT_EQ(memcmp(out, c.b, 8), 0) << c.v;
    }
    uint8_t z[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    DEC d;
    EXPECT_EQ(dec_from_packed(z, 8, &d), 0);
    EXPECT_TRUE(dec_is_null(&d));
    DEC n;
    dec_set_null(&n);
    uint8_t out[8];
    dec_to_packed(&n, out, 8);
    EXPECT_EQ(memcmp(out, z, 8), 0);
}

TEST(Dec, PackedRoundTripAndOrder)
{
    const char* vals[] = {"-9.9999999999999E+125", "-1E+124", "-5E+123", "-123.456", "-1", "-0.5",
                          "-1E-128", "1E-128", "0.5", "1", "1.000000000001", "123.456",
                          "1E+124", "9.9999999999999E+125"};
    uint8_t prev[8];
    for (size_t i = 0; i < sizeof vals / sizeof *vals; i++) {
        DEC v = num(vals[i]), back;
        uint8_t out[8];
        ASSERT_EQ(dec_to_packed(&v, out, 8), 0) << vals[i];
        ASSERT_EQ(dec_from_packed(out, 8, &back), 0) << vals[i];
        EXPECT_EQ(deccmp(&v, &back), 0) << vals[i];
        EXPECT_FALSE(dec_is_null(&back)) << vals[i];
        if (i) {
            EXPECT_LT(memcmp(prev, out, 8), 0) << vals[i];
        }
        memcpy(prev, out, 8);
    }
}

// The 8-byte form is decoded by whole words; a longer form with one more
// zero digit byte holds the same value and is decoded digit by digit, so
// both must give the same record and code for every byte pattern: digits
// above 99, a leading zero digit, the null and zero forms, both signs.
TEST(Dec, PackedWordDecodeMatchesDigitRule)
{
    std::vector<std::array<uint8_t, 8>> forms = {
        {0, 0, 0, 0, 0, 0, 0, 0},         {0, 1, 0, 0, 0, 0, 0, 0},
        {0, 99, 99, 99, 99, 99, 99, 99},  {0x7f, 0, 0, 0, 0, 0, 0, 0},
        {0x80, 1, 0, 0, 0, 0, 0, 0},      {0xff, 99, 99, 99, 99, 99, 99, 99},
        {192, 0, 0, 0, 0, 0, 0, 0},       {193, 0, 5, 0, 0, 0, 0, 0},
        {62, 99, 0, 0, 0, 0, 0, 0},       {63, 98, 99, 0, 0, 0, 0, 0},
        {62, 99, 99, 99, 99, 99, 99, 1},  {62, 0, 0, 0, 0, 0, 0, 1},
        {193, 100, 0, 0, 0, 0, 0, 0},     {193, 1, 0, 0, 0, 0, 0, 100},
        {193, 1, 2, 3, 4, 5, 6, 255},     {62, 1, 128, 0, 0, 0, 0, 0},
        {62, 50, 0, 0, 0, 0, 0, 0},       {1, 0, 0, 0, 0, 0, 0, 50},
    };
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        std::array<uint8_t, 8> f;
        for (auto& b : f) {
            x = x * 1103515245u + 12345u;
            b = (uint8_t)(x >> 16);
        }
        for (int j = 1; j < 8; j++)  // mostly valid digits, some zero tails
            if ((x >> j) & 1) f[j] %= 100;
        if ((x & 0x300) == 0) f[5] = f[6] = f[7] = 0;
        forms.push_back(f);
    }
    for (auto& f : forms) {
        uint8_t nine[9];
        memcpy(nine, f.data(), 8);
        nine[8] = 0;
        DEC a, b;
        memset(&a, 0x5a, sizeof a);
        memset(&b, 0xa5, sizeof b);
        int ra = dec_from_packed(f.data(), 8, &a);
        int rb = dec_from_packed(nine, 9, &b);
        std::string form;
        for (uint8_t c : f) form += std::to_string(c) + " ";
        ASSERT_EQ(ra, rb) << form;
        ASSERT_EQ(raw(a), raw(b)) << form;
        ASSERT_EQ(memcmp(&a, &b, sizeof a), 0) << form;
    }
}

// Integers become the same records as their decimal texts.
TEST(Dec, IntegersMatchTheirTexts)
{
    std::vector<int32_t> vals = {1, -1, 9, 10, 99, 100, 101, 1000, 9999, 10000, 10100,
                                 999999, 1000000, 12345678, 99999999, 100000000,
                                 100000001, 2000000000, 2147483647, -2147483647,
                                 -2147483647 - 1, 120000, -50, 7000000};
    uint32_t x = 99;
    for (int i = 0; i < 5000; i++) {
        x = x * 1103515245u + 12345u;
        vals.push_back((int32_t)x >> (x % 31));
    }
    for (int32_t v : vals) {
        DEC d, t;
        memset(&d, 0x5a, sizeof d);
        ASSERT_EQ(dec_from_long(v, &d), 0) << v;
        std::string s = std::to_string((long long)v);
        ASSERT_EQ(deccvasc(s.c_str(), (int)s.size(), &t), 0) << v;
        ASSERT_EQ(memcmp(&d, &t, sizeof d), 0) << v << " " << raw(d) << " " << raw(t);
    }
}

// Subtraction is the addition of the negated operand, and the truncated
// product is the same either way round, to the last byte of the record:
// zeros, nulls, equal magnitudes, far exponents and full-length digits.
TEST(Dec, SubtractAndMultiplyIdentities)
{
    std::vector<DEC> v;
    const char* texts[] = {"0", "1", "-1", "0.5", "-0.5", "99999999.99999999", "-99999999.99999999",
                           "1E-120", "1E+120", "-7.125E-12", "12345678.87654321", "0.3333333333333333",
                           "100", "-100.0000000000001", "42", "1E+16", "9.9999999999999E+125"};
    for (const char* t : texts) v.push_back(num(t));
    DEC nul;
    dec_set_null(&nul);
    v.push_back(nul);
    DEC odd_zero = num("0");
    odd_zero.dec_exp = 3;  // a zero as a record may hold it
    v.push_back(odd_zero);
    uint32_t x = 7;
    for (int i = 0; i < 300; i++) {
        DEC d;
        memset(&d, 0, sizeof d);
        x = x * 1103515245u + 12345u;
        d.dec_ndgts = (uint8_t)(1 + (x >> 8) % 8);
        d.dec_sign = (x >> 12) & 1 ? DEC_POS : DEC_NEG;
        d.dec_exp = (int16_t)((int)((x >> 16) % 21) - 10);
        for (int k = 0; k < d.dec_ndgts; k++) {
            x = x * 1103515245u + 12345u;
            d.dec_dgts[k] = (uint8_t)((x >> 16) % 100);
        }
        if (d.dec_dgts[0] == 0) d.dec_dgts[0] = 1;
        if (d.dec_dgts[d.dec_ndgts - 1] == 0) d.dec_dgts[d.dec_ndgts - 1] = 7;
        v.push_back(d);
    }
    for (const DEC& a : v)
        for (const DEC& b : v) {
            DEC s1, s2, nb = b, m1, m2;
            memset(&s1, 1, sizeof s1);
            memset(&s2, 2, sizeof s2);
            int r1 = decsub(&a, &b, &s1);
            int r2;
            if (!dec_is_null(&b) && b.dec_ndgts == 0) {
                s2 = a;
                r2 = 0;
            } else {
                dec_negate(&nb);
                r2 = decadd(&a, &nb, &s2);
            }
            ASSERT_EQ(r1, r2) << raw(a) << " - " << raw(b);
            ASSERT_EQ(memcmp(&s1, &s2, sizeof s1), 0) << raw(a) << " - " << raw(b);
            int q1 = decmul(&a, &b, &m1), q2 = decmul(&b, &a, &m2);
            ASSERT_EQ(q1, q2) << raw(a) << " * " << raw(b);
            ASSERT_EQ(memcmp(&m1, &m2, sizeof m1), 0) << raw(a) << " * " << raw(b);
        }
}

TEST(Dec, PackedRoundingPastTheRange)
{
    // eight digits that round up beyond exponent 63 would give the null byte
    DEC v = num("9.999999999999999E+125"), back;
    uint8_t out[8];
    EXPECT_EQ(dec_to_packed(&v, out, 8), DEC_EOVERFLOW);
    EXPECT_NE(out[0], 0);
    ASSERT_EQ(dec_from_packed(out, 8, &back), 0);
    EXPECT_EQ(deccmp(&back, &dec_max_val), 0);
    dec_negate(&v);
    EXPECT_EQ(dec_to_packed(&v, out, 8), DEC_EOVERFLOW);
    ASSERT_EQ(dec_from_packed(out, 8, &back), 0);
    EXPECT_FALSE(dec_is_null(&back));
    dec_negate(&back);
    EXPECT_EQ(deccmp(&back, &dec_max_val), 0);
    // a packed value with digit bytes above 99 is rejected
    uint8_t bad[8] = {193, 150, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dec_from_packed(bad, 8, &back), DEC_EBADCHAR);
    EXPECT_TRUE(dec_is_null(&back));
}

TEST(Dec, ExtremeDigitCounts)
{
    int p, neg;
    DEC v = num("123.5");
    EXPECT_STREQ(decfcvt(&v, INT32_MAX, &p, &neg), std::string(151, '0').replace(0, 4, "1235").c_str());
    EXPECT_STREQ(decfcvt(&v, INT32_MIN, &p, &neg), "");
    EXPECT_STREQ(dececvt(&v, -5, &p, &neg), "");
    EXPECT_EQ(dec_round(&v, INT32_MAX), 0);
    EXPECT_EQ(dec_trunc(&v, INT32_MAX), 0);
    EXPECT_EQ(raw(v), raw_of("123.5"));
}

// The addition rule digit by digit, as the library describes it: the
// working record of nine positions, the smaller operand aligned and cut at
// the ninth, carries and borrows position by position, then normalisation.
static int reference_add(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) {
        dec_set_null(r);
        return 0;
    }
    if (a->dec_ndgts == 0) {
        *r = *b;
        return 0;
    }
    if (b->dec_ndgts == 0) {
        *r = *a;
        return 0;
    }
    const DEC *l = a, *s = b;
    bool b_larger = b->dec_exp > a->dec_exp;
    if (b->dec_exp == a->dec_exp)
        for (int i = 0; i < 8; i++) {
            int x = i < a->dec_ndgts ? a->dec_dgts[i] : 0, y = i < b->dec_ndgts ? b->dec_dgts[i] : 0;
            if (x != y) {
                b_larger = y > x;
                break;
            }
        }
    if (b_larger) {
        l = b;
        s = a;
    }
    int d = l->dec_exp - s->dec_exp;
    if (d >= 9) {
        *r = *l;
        return 0;
    }
    DEC_WORK w;
    memset(&w, 0, sizeof w);
    memcpy(&w, l, sizeof *l);
    int m = std::min(d + (int)s->dec_ndgts, 9);
    if (w.dec_ndgts < m) w.dec_ndgts = (uint8_t)m;
    int carry = 0;
    bool same = l->dec_sign == s->dec_sign;
    for (int p = m - 1; p >= 0; p--) {
        int g = p - d >= 0 ? s->dec_dgts[p - d] : 0;
        int v = w.dec_dgts[p] + (same ? g : -g) + carry;
        carry = v >= 100 ? 1 : v < 0 ? -1 : 0;
        w.dec_dgts[p] = (uint8_t)(v - 100 * carry);
    }
    int rc = dec_normalize(&w, carry);
    memcpy(r, &w, sizeof *r);
    return rc;
}


// random_digits with an exponent near 0, now and then one near the range's
// ends, where products and quotients leave it.
static void random_operand(DEC& v, Lcg& next, const uint8_t (&favour)[9])
{
    random_digits(v, next, favour);
    v.dec_exp = (int16_t)((int)(next() % 20) - 10);
    if (next() % 16 == 0) v.dec_exp = (int16_t)(next() & 1 ? 32 + next() % 4 : -32 - (int)(next() % 4));
}

// random_digits with an exponent from -3 to 8; with ends, now and then one
// at either end of the range instead.
static void random_near_operand(DEC& v, Lcg& next, const uint8_t (&favour)[9], bool ends)
{
    random_digits(v, next, favour);
    int e = (int)(next() % 12) - 3;
    if (ends && next() % 16 == 0) e = next() & 1 ? 63 - (int)(next() % 3) : -64 + (int)(next() % 3);
    v.dec_exp = (int16_t)e;
}

// Short operands of near exponents with every sign, carries through runs
// of 99, borrows down to a single digit, results that round on a carry out
// of position 0, and exponents at both ends of the range.
TEST(Dec, AddMatchesTheDigitRule)
{
    Lcg next{12345};
    const uint8_t favour[] = {0, 1, 49, 50, 51, 98, 99, 99, 99};
    for (int it = 0; it < 200000; it++) {
        DEC x[2];
        for (DEC& v : x)
            random_near_operand(v, next, favour, true);
        DEC got, want;
        int rc_got = decadd(&x[0], &x[1], &got), rc_want = reference_add(&x[0], &x[1], &want);
        ASSERT_EQ(rc_got, rc_want) << raw(x[0]) << " + " << raw(x[1]);
        ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << raw(x[0]) << " + " << raw(x[1]) << ": " << raw(got)
                                                      << " instead of " << raw(want);
        DEC nb = x[1];
        dec_negate(&nb);
        rc_want = reference_add(&x[0], &nb, &want);
        ASSERT_EQ(decsub(&x[0], &x[1], &got), rc_want) << raw(x[0]) << " - " << raw(x[1]);
        ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << raw(x[0]) << " - " << raw(x[1]);
    }
}

// Whole numbers: dec_whole takes exactly the library's own form of whole
// numbers below 10^10, and exact 64-bit arithmetic on them, built with
// dec_from_whole, gives the bytes of the library's arithmetic.
TEST(Dec, WholeNumbersMatchTheArithmetic)
{
    std::vector<int64_t> vals = {0, 1, -1, 2, 3, 7, 10, 99, 100, -100, 101, 9999, 10000, 10001, 65535,
                                 999999, 1000000, 8190, 16383, 123456789, 2147483647, -2147483647,
                                 -2147483648ll, 4294967296ll, 9999999999ll, -9999999999ll, 1000000000ll,
                                 100000000ll, -99999999, 46341, -46340, 3037000499ll, 99999999ll};
    for (int64_t v : vals) {
        DEC d, w;
        if (v >= INT32_MIN && v <= INT32_MAX) {
            dec_from_long((int32_t)v, &d);
        } else {
            std::string t = std::to_string(v);
            d = num(t.c_str());
        }
        int64_t got = -1;
        ASSERT_TRUE(dec_whole(&d, &got)) << v;
        EXPECT_EQ(got, v);
        dec_from_whole(v, &w);
        EXPECT_EQ(memcmp(&w, &d, sizeof w), 0) << v << ": " << raw(w) << " " << raw(d);
    }
    for (int64_t x : vals)
        for (int64_t y : vals) {
            DEC a, b, r, w;
            dec_from_whole(x, &a);
            dec_from_whole(y, &b);
            struct {
                int (*op)(const DEC*, const DEC*, DEC*);
                bool ok;
                __int128 z;
            } ops[] = {{decadd, true, (__int128)x + y},
                       {decsub, true, (__int128)x - y},
                       {decmul, true, (__int128)x * y},
                       {decdiv, y != 0 && x % y == 0, y ? (__int128)(x / (y ? y : 1)) : 0}};
            for (auto& o : ops) {
                if (!o.ok || o.z >= 10000000000000000ll || o.z <= -10000000000000000ll) continue;
                ASSERT_EQ(o.op(&a, &b, &r), 0);
                dec_from_whole((int64_t)o.z, &w);
                ASSERT_EQ(memcmp(&w, &r, sizeof w), 0) << x << " " << y << ": " << raw(w) << " " << raw(r);
            }
        }
    // Not whole in that form: fractions, too large, a negative zero, null,
    // digits beyond the count, a leading or trailing zero digit.
    int64_t v;
    for (const char* t : {"1.5", "-0.5", "10000000000", "1E10", "-12345678901", "0.01"})
    {
        DEC q = num(t);
        EXPECT_FALSE(dec_whole(&q, &v)) << t;
    }
    DEC z = num("-0");
    EXPECT_FALSE(dec_whole(&z, &v)) << raw(z);
    dec_set_null(&z);
    EXPECT_FALSE(dec_whole(&z, &v));
    DEC odd = {2, DEC_POS, 1, {5, 7}};
    EXPECT_FALSE(dec_whole(&odd, &v));
    DEC lead = {2, DEC_POS, 2, {0, 7}};
    EXPECT_FALSE(dec_whole(&lead, &v));
    DEC trail = {2, DEC_POS, 2, {7, 0}};
    EXPECT_FALSE(dec_whole(&trail, &v));
}

// The integer part of every digit count and exponent, digits beyond the
// count counting as 0.
TEST(Dec, ToLongOfEveryShape)
{
    for (int e = -2; e <= 6; e++)
        for (int n = 1; n <= 8; n++) {
            DEC d;
            memset(&d, 0, sizeof d);
            d.dec_exp = (int16_t)e;
            d.dec_ndgts = (uint8_t)n;
            d.dec_sign = (e + n) & 1 ? DEC_NEG : DEC_POS;
            for (int i = 0; i < 8; i++) d.dec_dgts[i] = (uint8_t)(i < n ? 11 * (i + 1) + 1 : 77);  // junk beyond
            int64_t want = 0;
            for (int i = 0; i < e; i++) want = want * 100 + (i < n ? d.dec_dgts[i] : 0);
            if (d.dec_sign == DEC_NEG) want = -want;
            int32_t got = 12345;
            int rc = dec_to_long(&d, &got);
            if (e > 5 || want > INT32_MAX || want < INT32_MIN) {
                EXPECT_EQ(rc, DEC_EOVERFLOW) << e << " " << n;
            } else {
                EXPECT_EQ(rc, 0) << e << " " << n;
                EXPECT_EQ(got, want) << e << " " << n;
            }
        }
}

// The multiplication rule digit by digit: schoolbook in nine working
// positions, partial products beyond them not formed.
static int reference_mul(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) {
        dec_set_null(r);
        return 0;
    }
    if (a->dec_ndgts == 0 || b->dec_ndgts == 0) {
        dec_set_zero(r);
        return 0;
    }
    DEC_WORK w;
    memset(&w, 0, sizeof w);
    int carry = 0;
    for (int i = a->dec_ndgts - 1; i >= 0; i--) {
        carry = 0;
        for (int j = b->dec_ndgts - 1; j >= 0; j--) {
            int p = i + j;
            if (p > 8) continue;
            int v = a->dec_dgts[i] * b->dec_dgts[j] + carry + w.dec_dgts[p];
            w.dec_dgts[p] = (uint8_t)(v % 100);
            carry = v / 100;
        }
        if (i > 0) w.dec_dgts[i - 1] = (uint8_t)carry;
    }
    w.dec_exp = (int16_t)(a->dec_exp + b->dec_exp - 1);
    w.dec_sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    w.dec_ndgts = (uint8_t)std::min(a->dec_ndgts + b->dec_ndgts - (carry == 0), 9);
    int rc = dec_normalize(&w, carry);
    memcpy(r, &w, sizeof *r);
    return rc;
}

// Products of every pair of digit counts (short ones exact, long ones
// truncated), digits near 0 and 99 that carry and round, exponents that
// leave the range.
TEST(Dec, MultiplyMatchesTheDigitRule)
{
    Lcg next{777};
    const uint8_t favour[] = {0, 1, 9, 10, 50, 98, 99, 99, 99};
    for (int it = 0; it < 200000; it++) {
        DEC x[2];
        for (DEC& v : x) {
            random_operand(v, next, favour);
        }
        DEC got, want;
        int rc_want = reference_mul(&x[0], &x[1], &want);
        ASSERT_EQ(decmul(&x[0], &x[1], &got), rc_want) << raw(x[0]) << " * " << raw(x[1]);
        ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << raw(x[0]) << " * " << raw(x[1]) << ": " << raw(got)
                                                      << " instead of " << raw(want);
    }
}

// Every byte of a record, for the messages of the byte-exact comparisons.
static std::string bytes(const DEC& d)
{
    std::string s;
    const uint8_t* p = (const uint8_t*)&d;
    for (size_t i = 0; i < sizeof d; i++) {
        char b[4];
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

static DEC make(int sign, int exp, const std::vector<int>& digits)
{
    DEC d;
    memset(&d, 0, sizeof d);
    d.dec_sign = (uint8_t)sign;
    d.dec_exp = (int16_t)exp;
    int n = 0;
    for (int g : digits) d.dec_dgts[n++] = (uint8_t)g;
    d.dec_ndgts = (uint8_t)n;
    return d;
}

// Operands of the shapes where the short paths hand over to the long ones
// and where their carries and roundings meet: one and two digits (read
// straight from their bytes), digit counts whose sum is 8, 9, 10 or 11,
// runs of 99 that carry into a new first digit, halves that round, and
// exponents at both limits and where the short sum stops taking them.
static std::vector<DEC> edge_operands()
{
    const std::vector<std::vector<int>> shapes = {
        {1}, {99}, {50}, {9}, {10}, {1, 1}, {12, 34}, {99, 99}, {1, 50}, {49, 99},
        {99, 99, 99}, {5, 0, 50}, {99, 99, 99, 99}, {1, 0, 0, 1}, {99, 99, 99, 99, 99},
        {70, 71, 6, 78, 11}, {99, 99, 99, 99, 99, 99}, {33, 33, 33, 33, 33, 33, 33},
        {99, 99, 99, 99, 99, 99, 99}, {1, 0, 0, 0, 0, 0, 0, 1}, {99, 99, 99, 99, 99, 99, 99, 99},
        {31, 62, 27, 76, 60, 16, 83, 79}, {49, 99, 99, 99, 99, 99, 99, 99}, {50, 0, 0, 0, 0, 0, 0, 50}};
    const int exps[] = {-64, -63, -58, -57, -56, -1, 0, 1, 3, 5, 6, 31, 32, 60, 61, 62, 63};
    std::vector<DEC> v;
    for (auto& s : shapes)
        for (int e : exps)
            for (int sign : {DEC_POS, DEC_NEG}) v.push_back(make(sign, e, s));
    return v;
}

// The special values every operation takes before its digits: null, the
// canonical zero, a zero with the negative sign.
static std::vector<DEC> special_operands()
{
    DEC null;
    dec_set_null(&null);
    return {null, dec_zero_val, make(DEC_NEG, 0, {}), make(DEC_POS, 3, {}), dec_one_val, make(DEC_NEG, 63, {99})};
}

// The units digit of a whole number is taken exactly from the values
// dec_whole takes, zero apart: its magnitude's remainder by 100 (bytes
// of 100 and more, which the library never writes, count as dec_whole
// counts them, so that the remainder still holds). Every record of up to eight digit bytes (zero and non-zero
// beyond the count, leading and trailing zero digits, bytes of 100 and
// more) at every exponent near the whole range, of all three signs, and
// random ones, are judged as dec_whole judges them.
static void whole_units_case(const DEC& d)
{
    int64_t v = 0;
    unsigned u = 1000;
    bool whole = dec_whole(&d, &v) && v != 0;
    ASSERT_EQ(dec_whole_units(&d, &u), whole) << bytes(d);
    if (whole) {
        EXPECT_EQ(u % 100, (unsigned)((v < 0 ? -v : v) % 100)) << bytes(d);
    }
}

TEST(Dec, WholeUnitsAreThoseOfTheWholeValue)
{
    const std::vector<std::vector<int>> shapes = {{}, {1}, {7}, {99}, {0}, {100}, {1, 0}, {0, 5}, {12, 34}, {12, 0, 5},
                                                  {99, 99, 99}, {1, 0, 0, 1}, {5, 0, 0, 0, 3}, {5, 0, 0, 0, 0},
                                                  {21, 47, 48, 36, 47}, {1, 2, 3, 4, 5, 6}, {3, 200}, {255, 1}};
    for (auto& sh : shapes)
        for (int e = -2; e <= 7; e++)
            for (int sign : {DEC_POS, DEC_NEG, DEC_NULL_SIGN}) {
                DEC d = make(sign, e, sh);
                whole_units_case(d);
                // The same digits with a byte beyond the count.
                if (sh.size() < 8) {
                    d.dec_dgts[sh.size()] = 3;
                    whole_units_case(d);
                }
                // A count that leaves the last digits out.
                if (sh.size() > 1) {
                    d = make(sign, e, sh);
                    d.dec_ndgts = (uint8_t)(sh.size() - 1);
                    whole_units_case(d);
                }
            }
    Lcg next{4242};
    const uint8_t favour[] = {0, 1, 10, 50, 99};
    for (int i = 0; i < 200000; i++) {
        DEC d;
        random_digits(d, next, favour);
        d.dec_exp = (int16_t)(next() % 8);
        whole_units_case(d);
    }
    for (int64_t v = -20000; v <= 20000; v += 1 + (v > -200 && v < 200 ? 0 : 37)) {
        DEC d;
        dec_from_whole(v, &d);
        whole_units_case(d);
    }
}

// dec_from_small_whole builds dec_from_whole's bytes for every value below
// 100 in magnitude, into a record that held other bytes.
TEST(Dec, SmallWholeNumbersAreBuiltAsTheLibraryBuildsThem)
{
    for (int64_t v = -99; v <= 99; v++) {
        DEC want, got;
        memset(&want, 0xa5, sizeof want);
        memset(&got, 0x5a, sizeof got);
        dec_from_whole(v, &want);
        dec_from_small_whole(v, &got);
        ASSERT_EQ(bytes(got), bytes(want)) << v;
    }
}

// dec_from_short_whole builds dec_from_whole's bytes (which m_from_int
// gives an INTEGER) for every integer of one to eight decimal digits, into
// a record that held other bytes, and writes nothing for zero and for
// larger magnitudes.
TEST(Dec, ShortWholeNumbersAreBuiltAsTheLibraryBuildsThem)
{
    std::vector<int32_t> vals = {1, 9, 10, 99, 100, 101, 9999, 10000, 10001, 999999, 1000000, 1010101, 12345678, 50000000, 99999999};
    Lcg next{77};
    for (int i = 0; i < 100000; i++) vals.push_back((int32_t)(((uint32_t)next() << 15 | next()) % 100000000u));
    size_t n = vals.size();
    for (size_t i = 0; i < n; i++) vals.push_back(-vals[i]);
    for (int32_t v : vals) {
        DEC want, got;
        memset(&want, 0xa5, sizeof want);
        memset(&got, 0x5a, sizeof got);
        dec_from_whole(v, &want);
        ASSERT_EQ(dec_from_short_whole(v, &got), v != 0) << v;
        if (v != 0) {
            ASSERT_EQ(bytes(got), bytes(want)) << v;
        }
    }
    for (int32_t v : {0, 100000000, -100000000, 2147483647, -2147483647, INT32_MIN}) {
        DEC got, was;
        memset(&got, 0x5a, sizeof got);
        was = got;
        EXPECT_FALSE(dec_from_short_whole(v, &got)) << v;
        EXPECT_EQ(bytes(got), bytes(was)) << v;
    }
}

// Long division in base 100, one floor digit at a time: nine significant
// quotient digits, then the library's normalisation rounds the ninth.
static int reference_div(const DEC* a, const DEC* b, DEC* r)
{
    if (dec_is_null(a) || dec_is_null(b)) {
        dec_set_null(r);
        return 0;
    }
    if (b->dec_ndgts == 0) {
        dec_set_zero(r);
        return DEC_EDIVZERO;
    }
    if (a->dec_ndgts == 0) {
        dec_set_zero(r);
        return 0;
    }
    uint64_t x = 0, y = 0;
    for (int i = 0; i < 8; i++) {
        x = x * 100 + (i < a->dec_ndgts ? a->dec_dgts[i] : 0);
        y = y * 100 + (i < b->dec_ndgts ? b->dec_dgts[i] : 0);
    }
    DEC_WORK w;
    memset(&w, 0, sizeof w);
    int exp = a->dec_exp - b->dec_exp + 1;  // of the integer digit x / y (below 100)
    uint64_t rem = x;
    int got = 0;
    for (int step = 0; got < 9; step++) {
        uint64_t q = rem / y;
        rem = (rem - q * y) * 100;
        if (got == 0 && q == 0) {
            exp--;
            continue;
        }
        w.dec_dgts[got++] = (uint8_t)q;
    }
    w.dec_ndgts = 9;
    w.dec_exp = (int16_t)exp;
    w.dec_sign = a->dec_sign == b->dec_sign ? DEC_POS : DEC_NEG;
    int rc = dec_normalize(&w, 0);
    memcpy(r, &w, sizeof *r);
    return rc;
}

// The four operations over every pair of edge operands, byte for byte
// against the digit rules; the result record is also the first operand.
TEST(Dec, ShortPathsMatchTheDigitRulesAtTheirEdges)
{
    std::vector<DEC> v = edge_operands();
    for (const DEC& s : special_operands()) v.push_back(s);
    struct {
        const char* name;
        int (*op)(const DEC*, const DEC*, DEC*);
        int (*ref)(const DEC*, const DEC*, DEC*);
    } ops[] = {{"+", decadd, reference_add}, {"*", decmul, reference_mul}, {"/", decdiv, reference_div}};
    for (auto& o : ops)
        for (const DEC& a : v)
            for (const DEC& b : v) {
                DEC got, want;
                memset(&got, 0x77, sizeof got);
                int rc_want = o.ref(&a, &b, &want), rc_got = o.op(&a, &b, &got);
                DEC in_place = a;
                int rc_in_place = o.op(&in_place, &b, &in_place);
                if (rc_got == rc_want && rc_in_place == rc_want && memcmp(&got, &want, sizeof got) == 0 &&
                    memcmp(&in_place, &want, sizeof got) == 0)
                    continue;
                ASSERT_EQ(rc_got, rc_want) << raw(a) << " " << o.name << " " << raw(b);
                ASSERT_EQ(bytes(got), bytes(want)) << raw(a) << " " << o.name << " " << raw(b) << ": " << raw(got)
                                                   << " instead of " << raw(want);
                ASSERT_EQ(rc_in_place, rc_want) << raw(a) << " " << o.name << " " << raw(b);
                ASSERT_EQ(bytes(in_place), bytes(want)) << raw(a) << " " << o.name << " " << raw(b);
            }
    // The order is the sign of the difference by the digit rule (whose
    // truncation never makes two different values equal).
    for (const DEC& a : v)
        for (const DEC& b : v) {
            int want = DEC_ENULL;
            if (!dec_is_null(&a) && !dec_is_null(&b)) {
                DEC nb = b, d;
                dec_negate(&nb);
                reference_add(&a, &nb, &d);
                want = d.dec_ndgts == 0 ? 0 : d.dec_sign == DEC_POS ? 1 : -1;
            }
            ASSERT_EQ(deccmp(&a, &b), want) << raw(a) << " <> " << raw(b);
        }
}

// The in-line sum the operators take, for every pair of edge operands
// (neither null nor zero) and for random pairs, with b's sign taken
// either way: what it gives is the digit rule's sum with code 0, into a
// record apart and into either operand itself; it leaves exactly the
// pairs outside its conditions (digits of the smaller beyond the larger's
// eight positions, a larger exponent near the ends of the range), and
// writes nothing for them.
static void near_sum_case(const DEC& a, const DEC& b, int bsign)
{
    DEC sb = b;
    sb.dec_sign = (uint8_t)bsign;
    DEC want;
    int rc_want = reference_add(&a, &sb, &want);
    bool a_larger = a.dec_exp != b.dec_exp ? a.dec_exp > b.dec_exp : dec_digit_key(&a) >= dec_digit_key(&b);
    int el = a_larger ? a.dec_exp : b.dec_exp;
    int d = std::abs(a.dec_exp - b.dec_exp);
    int ns = a_larger ? b.dec_ndgts : a.dec_ndgts;
    bool near = d + ns <= 8 && el >= DEC_MIN_EXP + 7 && el <= DEC_MAX_EXP - 2;
    DEC got, untouched, ia = a, ib = b;
    memset(&got, 0x77, sizeof got);
    untouched = got;
    bool ok = dec_add_near(&a, &b, bsign, &got);
    if (ok == near && !ok && memcmp(&got, &untouched, sizeof got) == 0) return;
    if (ok == near && ok && rc_want == 0 && memcmp(&got, &want, sizeof got) == 0 &&
        dec_add_near(&ia, &b, bsign, &ia) && memcmp(&ia, &want, sizeof ia) == 0 &&
        dec_add_near(&a, &ib, bsign, &ib) && memcmp(&ib, &want, sizeof ib) == 0)
        return;
    ASSERT_EQ(ok, near) << raw(a) << " + " << raw(sb);
    ASSERT_EQ(bytes(got), bytes(ok ? want : untouched)) << raw(a) << " + " << raw(sb) << ": " << raw(got);
    ASSERT_EQ(rc_want, 0) << raw(a) << " + " << raw(sb);
    ASSERT_EQ(bytes(ia), bytes(want)) << raw(a) << " + " << raw(sb) << " into a";
    ASSERT_EQ(bytes(ib), bytes(want)) << raw(a) << " + " << raw(sb) << " into b";
}

TEST(Dec, NearSumMatchesTheDigitRule)
{
    std::vector<DEC> v = edge_operands();
    for (const DEC& a : v)
        for (const DEC& b : v) {  // b with either sign: the operands come with both
            near_sum_case(a, b, b.dec_sign);
            if (HasFatalFailure()) return;
        }
    Lcg next{4242};
    const uint8_t favour[] = {0, 1, 49, 50, 51, 98, 99, 99, 99};
    for (int it = 0; it < 100000; it++) {
        DEC x[2];
        for (DEC& w : x)
            random_near_operand(w, next, favour, false);
        near_sum_case(x[0], x[1], next() & 1 ? DEC_POS : DEC_NEG);
        if (HasFatalFailure()) return;
    }
}

// A product with a power of 100 and a quotient by one: the shifted digits
// the operators take are, for every edge and random operand and every
// power of either sign from the bottom of the range to its top, the
// bytes decmul and decdiv give (with code 0), into a record apart and in
// place; a result past either end, a zero, a null and digits outside the
// library's form (a first or last digit 0, a byte above 99) are left to
// the library, with nothing written.
static void unit_scaled_case(const DEC& a, const DEC& u)
{
    ASSERT_TRUE(dec_is_unit_power(&u));
    int sign = a.dec_sign == u.dec_sign ? DEC_POS : DEC_NEG;
    struct {
        const char* name;
        int (*op)(const DEC*, const DEC*, DEC*);
        const DEC *x, *y;
        int e;
    } ways[] = {{"*", decmul, &a, &u, a.dec_exp + u.dec_exp - 1},
                {"*", decmul, &u, &a, a.dec_exp + u.dec_exp - 1},
                {"/", decdiv, &a, &u, a.dec_exp - u.dec_exp + 1}};
    for (auto& w : ways) {
        DEC want, got, untouched;
        int rc = w.op(w.x, w.y, &want);
        memset(&got, 0x77, sizeof got);
        untouched = got;
        bool ok = dec_unit_scaled(&a, w.e, sign, &got);
        bool plain = rc == 0 && !dec_is_null(&a) && a.dec_ndgts != 0;
        if (ok && rc == 0 && memcmp(&got, &want, sizeof got) == 0) {
            DEC in_place = a;
            ASSERT_TRUE(dec_unit_scaled(&in_place, w.e, sign, &in_place));
            ASSERT_EQ(bytes(in_place), bytes(want)) << raw(*w.x) << " " << w.name << " " << raw(*w.y) << " in place";
            continue;
        }
        // Left to the library: then nothing is written, and the library's
        // result is not the plain shift.
        ASSERT_FALSE(ok) << raw(*w.x) << " " << w.name << " " << raw(*w.y) << ": " << raw(got) << " instead of "
                         << raw(want) << " (" << rc << ")";
        ASSERT_EQ(bytes(got), bytes(untouched)) << raw(*w.x) << " " << w.name << " " << raw(*w.y);
        if (plain && a.dec_dgts[0] != 0 && a.dec_dgts[a.dec_ndgts - 1] != 0) {
            ASSERT_NE(want.dec_exp, w.e) << raw(*w.x) << " " << w.name << " " << raw(*w.y) << " was a plain shift";
        }
    }
}

TEST(Dec, UnitProductsAndQuotientsMatchTheLibrary)
{
    std::vector<DEC> v = edge_operands();
    for (const DEC& s : special_operands()) v.push_back(s);
    v.push_back(make(DEC_POS, 2, {0, 5}));   // a first digit 0
    v.push_back(make(DEC_NEG, 3, {7, 0}));   // a last digit 0
    v.push_back(make(DEC_POS, 1, {120}));    // a byte above 99
    Lcg next{777};
    const uint8_t favour[] = {0, 1, 49, 50, 51, 98, 99, 99, 99};
    for (int it = 0; it < 500; it++) {
        DEC x;
        random_digits(x, next, favour);
        x.dec_exp = (int16_t)((int)(next() % 40) - 20);
        v.push_back(x);
    }
    std::vector<DEC> units;
    for (int e = DEC_MIN_EXP; e <= DEC_MAX_EXP; e += (e > -60 && e < 60) ? 7 : 1)
        for (int sign : {DEC_POS, DEC_NEG}) units.push_back(make(sign, e, {1}));
    DEC odd = make(DEC_POS, 1, {1});
    odd.dec_dgts[1] = 42;  // a byte beyond the count counts for nothing
    units.push_back(odd);
    for (const DEC& u : units)
        for (const DEC& a : v) {
            unit_scaled_case(a, u);
            if (HasFatalFailure()) return;
        }
    // Powers of 100 are the single digit 1; nothing else is one.
    for (const DEC& a : v)
        ASSERT_EQ(dec_is_unit_power(&a), a.dec_sign <= DEC_POS && a.dec_ndgts == 1 && a.dec_dgts[0] == 1) << raw(a);
}

// The usual product in line: for every pair it takes (neither null nor
// zero, eight digits together at most, an exponent that stays within the
// range), the digit rule's product with code 0, byte for byte, into a
// record apart and into either operand itself; every other pair (more
// digits, a result at or near either end of the range, a zero, a null)
// is left to decmul with nothing written.
static void near_product_case(const DEC& a, const DEC& b)
{
    DEC want;
    int rc_want = reference_mul(&a, &b, &want);
    int e = a.dec_exp + b.dec_exp - a.dec_ndgts - b.dec_ndgts;
    bool near = a.dec_sign <= DEC_POS && b.dec_sign <= DEC_POS && a.dec_ndgts != 0 && b.dec_ndgts != 0 &&
                a.dec_ndgts + b.dec_ndgts <= 8 && e >= DEC_MIN_EXP - 1 && e <= DEC_MAX_EXP - 8;
    DEC got, untouched, ia = a, ib = b;
    memset(&got, 0x77, sizeof got);
    untouched = got;
    bool ok = dec_mul_near(&a, &b, &got);
    ASSERT_EQ(ok, near) << raw(a) << " * " << raw(b);
    if (!ok) {
        ASSERT_EQ(bytes(got), bytes(untouched)) << raw(a) << " * " << raw(b);
        return;
    }
    ASSERT_EQ(rc_want, 0) << raw(a) << " * " << raw(b);
    ASSERT_EQ(bytes(got), bytes(want)) << raw(a) << " * " << raw(b) << ": " << raw(got) << " instead of " << raw(want);
    DEC lib;
    ASSERT_EQ(decmul(&a, &b, &lib), 0);
    ASSERT_EQ(bytes(lib), bytes(want)) << raw(a) << " * " << raw(b);
    ASSERT_TRUE(dec_mul_near(&ia, &b, &ia));
    ASSERT_EQ(bytes(ia), bytes(want)) << raw(a) << " * " << raw(b) << " into a";
    ASSERT_TRUE(dec_mul_near(&a, &ib, &ib));
    ASSERT_EQ(bytes(ib), bytes(want)) << raw(a) << " * " << raw(b) << " into b";
}

TEST(Dec, NearProductMatchesTheDigitRule)
{
    std::vector<DEC> v = edge_operands();
    for (const DEC& s : special_operands()) v.push_back(s);
    for (const char* t : {"1", "2", "12.5", "0.5", "99", "9999", "99999999", "1234.5678", "0.01", "100", "-3"})
        v.push_back(num(t));
    for (const DEC& a : v)
        for (const DEC& b : v) {
            near_product_case(a, b);
            if (HasFatalFailure()) return;
        }
    Lcg next{9090};
    const uint8_t favour[] = {0, 1, 49, 50, 51, 98, 99, 99, 99};
    for (int it = 0; it < 60000; it++) {
        DEC x[2];
        for (DEC& w : x) {
            random_digits(w, next, favour);
            if (next() % 2) w.dec_ndgts = (uint8_t)(1 + next() % 4);  // mostly short
            while (w.dec_ndgts > 1 && w.dec_dgts[w.dec_ndgts - 1] == 0) w.dec_ndgts--;
            for (int i = w.dec_ndgts; i < 8; i++) w.dec_dgts[i] = next() % 8 ? 0 : (uint8_t)(next() % 100);
            int e = (int)(next() % 20) - 10;
            if (next() % 8 == 0) e = next() & 1 ? 63 - (int)(next() % 12) : -64 + (int)(next() % 12);
            w.dec_exp = (int16_t)e;
        }
        near_product_case(x[0], x[1]);
        if (HasFatalFailure()) return;
    }
}

// Random quotients of every digit count against the long division, with
// digits that round and carry.
TEST(Dec, DivideMatchesTheLongDivision)
{
    Lcg next{4242};
    const uint8_t favour[] = {0, 1, 9, 33, 50, 66, 98, 99, 99};
    for (int it = 0; it < 200000; it++) {
        DEC x[2];
        for (DEC& v : x) {
            random_operand(v, next, favour);
        }
        DEC got, want;
        int rc_want = reference_div(&x[0], &x[1], &want);
        ASSERT_EQ(decdiv(&x[0], &x[1], &got), rc_want) << raw(x[0]) << " / " << raw(x[1]);
        if (memcmp(&got, &want, sizeof got) == 0) continue;
        ASSERT_EQ(bytes(got), bytes(want)) << raw(x[0]) << " / " << raw(x[1]) << ": " << raw(got) << " instead of "
                                           << raw(want);
    }
}

// Digit bytes beyond the count take no part in any operation (a result
// that is an operand as it stands keeps them).
TEST(Dec, DigitsBeyondTheCountAreIgnored)
{
    std::vector<DEC> v = edge_operands();
    int (*ops[])(const DEC*, const DEC*, DEC*) = {decadd, decsub, decmul, decdiv};
    for (size_t i = 0; i < v.size(); i += 3)
        for (size_t j = 0; j < v.size(); j += 5) {
            DEC a = v[i], b = v[j], ja = a, jb = b;
            for (int k = ja.dec_ndgts; k < 8; k++) ja.dec_dgts[k] = (uint8_t)(77 + k);
            for (int k = jb.dec_ndgts; k < 8; k++) jb.dec_dgts[k] = (uint8_t)(55 + k);
            for (auto op : ops) {
                DEC want, got;
                int rc = op(&a, &b, &want);
                ASSERT_EQ(op(&ja, &jb, &got), rc) << raw(a) << " " << raw(b);
                bool same = memcmp(&got, &want, 4) == 0 && memcmp(got.dec_dgts, want.dec_dgts, std::min<int>(got.dec_ndgts, 8)) == 0;
                ASSERT_TRUE(same) << raw(a) << " " << raw(b) << ": " << raw(got) << " instead of " << raw(want);
            }
            ASSERT_EQ(deccmp(&ja, &jb), deccmp(&a, &b)) << raw(a) << " " << raw(b);
        }
}

// Records no routine of the library writes, as damaged data may hold:
// digits that are all 0 and a first digit 0. The sums and quotients give
// values, never a trap.
TEST(Dec, RecordsOfZeroDigitsGiveValues)
{
    DEC zeros = make(DEC_POS, 2, {0, 0}), lead = make(DEC_POS, 2, {0, 7}), x = make(DEC_POS, 5, {12, 34});
    DEC r;
    EXPECT_EQ(decdiv(&x, &zeros, &r), DEC_EDIVZERO);
    EXPECT_TRUE(dec_is_zero(&r));
    // 12.34E8 / 0.07E2: the quotient of more than nine positions keeps its
    // first nine floor digits.
    EXPECT_EQ(decdiv(&x, &lead, &r), 0);
    DEC want = num("176285714.285714");
    EXPECT_EQ(deccmp(&r, &want), 0) << raw(r);
    // A divisor of three leading zero digits: one, whose quotient would
    // not fit the 64-bit division.
    DEC one = make(DEC_POS, 4, {0, 0, 0, 1});
    EXPECT_EQ(decdiv(&x, &one, &r), 0);
    EXPECT_EQ(bytes(r), bytes(x));
    EXPECT_EQ(decadd(&zeros, &zeros, &r), 0);
    EXPECT_TRUE(dec_is_zero(&r)) << raw(r);
    EXPECT_EQ(decadd(&lead, &lead, &r), 0);
    EXPECT_EQ(raw(r), "+14e1");
    EXPECT_EQ(decsub(&x, &x, &r), 0);
    EXPECT_EQ(bytes(r), bytes(dec_zero_val));
}

// Rounding digit by digit, as the library describes it: the digit that
// holds the last place rounds, a carry runs through the 99s before it, a
// carry out of the first digit gives 1 one exponent higher.
static void reference_trim(DEC* d, int n)
{
    while (n > 0 && d->dec_dgts[n - 1] == 0) n--;
    for (int i = n; i < 8; i++) d->dec_dgts[i] = 0;
    d->dec_ndgts = (uint8_t)n;
    if (n == 0) dec_set_zero(d);
}

static int reference_round(DEC* d, int n)
{
    if (n < 0) return DEC_EPLACES;
    if (dec_is_null(d)) return 0;
    int nd = d->dec_ndgts;
    int k = d->dec_exp + n / 2;
    if (k >= nd) return 0;
    if (k < 0) {
        dec_set_zero(d);
        return 0;
    }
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
    for (int i = k - 1; carry && i >= 0; i--) {
        if (d->dec_dgts[i] == 99) {
            d->dec_dgts[i] = 0;
        } else {
            d->dec_dgts[i]++;
            carry = 0;
        }
    }
    if (carry) {
        d->dec_dgts[0] = 1;
        keep = 1;
        if (d->dec_exp >= DEC_MAX_EXP) {
            d->dec_exp = DEC_MAX_EXP;
            reference_trim(d, keep);
            return DEC_EOVERFLOW;
        }
        d->dec_exp++;
    }
    reference_trim(d, keep);
    return 0;
}

// Every place count against the digit rule, over the edge operands, the
// halves and the 94/95 of the odd places, and records that take the digit
// loop: digit bytes above 99 and more than eight digits.
TEST(Dec, RoundMatchesTheDigitRule)
{
    std::vector<DEC> v = edge_operands();
    for (const DEC& s : special_operands()) v.push_back(s);
    for (int g : {4, 5, 44, 45, 49, 50, 94, 95, 96}) {
        v.push_back(make(DEC_POS, 1, {12, g}));
        v.push_back(make(DEC_NEG, 0, {99, 99, g, 1}));
        v.push_back(make(DEC_POS, 63, {99, 99, 99, g}));
        v.push_back(make(DEC_POS, 0, {g}));
    }
    v.push_back(make(DEC_POS, 2, {12, 150, 99}));  // a digit byte above 99
    v.push_back(make(DEC_NEG, 1, {99, 200, 60, 7}));
    v.push_back(make(DEC_POS, 1, {12, 255, 60}));
    DEC nine = make(DEC_POS, -3, {12, 34, 56, 78, 90, 12, 34, 56});
    nine.dec_ndgts = 9;  // more digits than a record holds
    v.push_back(nine);
    for (const DEC& d : v)
        for (int n = -1; n <= 20; n++) {
            if (d.dec_ndgts > 8 && d.dec_exp + n / 2 >= 8) continue;  // would read past the record
            DEC got = d, want = d;
            int rc_want = reference_round(&want, n);
            ASSERT_EQ(dec_round(&got, n), rc_want) << raw(d) << " " << n;
            if (memcmp(&got, &want, sizeof got) == 0) continue;
            ASSERT_EQ(bytes(got), bytes(want)) << raw(d) << " " << n << ": " << raw(got) << " instead of "
                                               << raw(want);
        }
}

// Operands for the runs: every shape the fast cases of add and multiply
// tell apart (digit counts that fit eight positions together or not,
// carries out of the first digit, borrows to a zero, exponents at and
// beside the limits, zeros of either sign, null, bytes beyond the count).
static std::vector<DEC> run_operands()
{
    const char* texts[] = {"1",        "-1",       "0.5",           "-0.5",           "99",
                           "-99",      "100",      "0.01",          "9999",           "123.45",
                           "-98.76",   "50",       "0.99",          "70",             "42.5",
                           "1386",     "-7",       "12345678",      "1234567.8",      "0.3333333333333333",
                           "-2.5E+40", "1E+125",   "9.9999999999999E+125", "-9.99E+124", "1E-120",
                           "1.5E-127", "1E-128",   "99999999999999", "0.0001",        "-123456.78901234",
                           "2147483647", "65.25",  "1E+14",         "5E-1",           "0"};
    std::vector<DEC> v;
    for (const char* t : texts) v.push_back(num(t));
    DEC negzero = num("0");
    negzero.dec_sign = DEC_NEG;
    v.push_back(negzero);
    DEC null;
    dec_set_null(&null);
    v.push_back(null);
    DEC junk = num("12.5");  // bytes beyond the count
    junk.dec_dgts[5] = 77;
    junk.dec_dgts[7] = 3;
    v.push_back(junk);
    v.push_back(dec_max_val);
    DEC m = dec_max_val;
    m.dec_sign = DEC_NEG;
    v.push_back(m);
    DEC low = num("0.25");  // exponents at the lower limit
    low.dec_exp = DEC_MIN_EXP;
    v.push_back(low);
    low.dec_exp = DEC_MIN_EXP + 7;
    v.push_back(low);
    DEC eight = num("12345678.123456");  // eight digits
    v.push_back(eight);
    eight.dec_exp = DEC_MAX_EXP - 2;
    v.push_back(eight);
    return v;
}

static bool same_bytes(const DEC& a, const DEC& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// What a run stores of a routine's result: a zero as the canonical zero.
static DEC as_stored(const DEC& w)
{
    return w.dec_ndgts == 0 && !dec_is_null(&w) ? dec_zero_val : w;
}
// Whether a run stores the routine's result: code 0 and 1 to maxd digits,
// or a zero that is not null.
// The sum of the run's records from the one at from by decadd, as far as
// each sum is plain, into want: the index of the record it stopped at.
static int routine_sum(DEC* want, const DEC* c, int from, int n)
{
    int i = from;
    for (; i < n; i++) {
        DEC z;
        if (decadd(want, &c[i], &z) != 0 || dec_is_null(&z)) break;
        *want = z;
    }
    return i;
}

static bool run_plain(int rc, const DEC& w, int maxd)
{
    return rc == 0 && (w.dec_ndgts == 0 ? !dec_is_null(&w) : w.dec_ndgts <= maxd);
}

// A run of one element stores exactly the routine's record when the code
// is 0 and the count within 1 to maxd, the canonical zero for a zero, and
// stores nothing otherwise.
TEST(Dec, RunsMatchTheRoutinesOnEveryPair)
{
    std::vector<DEC> v = run_operands();
    int (*ops[4])(const DEC*, const DEC*, DEC*) = {decsub, decadd, decmul, decdiv};
    const int codes[4] = {DEC_RUN_SUB, DEC_RUN_ADD, DEC_RUN_MUL, DEC_RUN_DIV};
    int plain = 0, other = 0;
    for (int op = 0; op < 4; op++)
        for (int maxd : {3, 7, 8})
            for (const DEC& a : v)
                for (const DEC& b : v) {
                    DEC want, got;
                    int rc = ops[op](&a, &b, &want);
                    memset(&got, 0xEE, sizeof got);
                    DEC untouched = got;
                    DEC last;
                    int code = 99;
                    int k = dec_run(codes[op], &a, 0, &b, 0, &got, 0, 1, maxd, &last, &code);
                    bool is_plain = run_plain(rc, want, maxd);
                    ASSERT_EQ(k, is_plain ? 1 : 0) << op << " " << raw(a) << " " << raw(b) << " " << maxd;
                    if (!is_plain) {
                        // The record that ended the run, as the routine gave it.
                        EXPECT_EQ(code, rc) << op << " " << raw(a) << " " << raw(b);
                        EXPECT_TRUE(same_bytes(last, want)) << op << " " << raw(a) << " " << raw(b) << " -> "
                                                            << raw(last) << " want " << raw(want);
                    }
                    if (is_plain) {
                        EXPECT_TRUE(same_bytes(got, as_stored(want))) << op << " " << raw(a) << " " << raw(b) << " -> "
                                                           << raw(got) << " want " << raw(want);
                        plain++;
                    } else {
                        EXPECT_TRUE(same_bytes(got, untouched)) << op << " " << raw(a) << " " << raw(b);
                        other++;
                    }
                }
    EXPECT_GT(plain, 0);
    EXPECT_GT(other, 0);
}

// Runs over records at steps: a repeated operand (step 0), the result in
// place of an operand, and a stop at the first record that is not plain
// with the ones after it left alone.
TEST(Dec, RunsWalkTheirStepsAndStopAtTheFirstOther)
{
    std::vector<DEC> v = run_operands();
    const int n = (int)v.size();
    DEC half = num("0.5");
    for (int op : {DEC_RUN_SUB, DEC_RUN_ADD, DEC_RUN_MUL, DEC_RUN_DIV}) {
        std::vector<DEC> a = v;
        int done = 0;
        while (done < n) {
            std::vector<DEC> before = a;
            int k = dec_run(op, &a[done], sizeof(DEC), &half, 0, &a[done], sizeof(DEC), n - done, 7);
            ASSERT_LE(k, n - done);
            for (int i = done; i < n; i++) {
                DEC want;
                int rc = op == DEC_RUN_SUB   ? decsub(&before[i], &half, &want)
                         : op == DEC_RUN_ADD ? decadd(&before[i], &half, &want)
                         : op == DEC_RUN_MUL ? decmul(&before[i], &half, &want)
                                             : decdiv(&before[i], &half, &want);
                bool is_plain = run_plain(rc, want, 7);
                if (i < done + k) {
                    ASSERT_TRUE(is_plain) << raw(before[i]);
                    EXPECT_TRUE(same_bytes(a[i], as_stored(want))) << raw(before[i]);
                } else {
                    if (i == done + k) {
                        EXPECT_FALSE(is_plain) << raw(before[i]);
                    }
                    EXPECT_TRUE(same_bytes(a[i], before[i]));
                }
            }
            done += k + 1;
        }
        // The scalar first: 0.5 op each record.
        std::vector<DEC> r(n);
        int k = dec_run(op, &half, 0, v.data(), sizeof(DEC), r.data(), sizeof(DEC), n, 8);
        for (int i = 0; i < k; i++) {
            DEC want;
            if (op == DEC_RUN_SUB) decsub(&half, &v[i], &want);
            if (op == DEC_RUN_ADD) decadd(&half, &v[i], &want);
            if (op == DEC_RUN_MUL) decmul(&half, &v[i], &want);
            if (op == DEC_RUN_DIV) decdiv(&half, &v[i], &want);
            EXPECT_TRUE(same_bytes(r[i], as_stored(want))) << raw(v[i]);
        }
    }
}

// The sum of a run is the sum decadd gives element by element, up to the
// first element whose addition fails or meets a null.
TEST(Dec, RunSumsMatchAddingOneByOne)
{
    std::vector<DEC> v = run_operands();
    // Every start, so that the sum meets each operand with many others.
    for (size_t start = 0; start < v.size(); start++) {
        std::vector<DEC> a(v.begin() + (long)start, v.end());
        a.insert(a.end(), v.begin(), v.begin() + (long)start);
        DEC sum = dec_zero_val, want = dec_zero_val;
        int k = dec_run_sum(&sum, a.data(), sizeof(DEC), (int)a.size());
        int i = routine_sum(&want, a.data(), 0, (int)a.size());
        EXPECT_EQ(k, i) << start;
        EXPECT_TRUE(same_bytes(sum, want)) << start << ": " << raw(sum) << " want " << raw(want);
    }
    // Sums of small values that carry and cancel many times.
    std::vector<DEC> c;
    const char* t[] = {"0.5", "99.5", "-100", "1386", "-1385.5", "0.01", "-0.01", "7", "49.99", "50.01"};
    for (int i = 0; i < 1000; i++) c.push_back(num(t[(i * 7) % 10]));
    DEC sum = dec_zero_val, want = dec_zero_val;
    EXPECT_EQ(dec_run_sum(&sum, c.data(), sizeof(DEC), (int)c.size()), (int)c.size());
    for (const DEC& x : c) decadd(&want, &x, &want);
    EXPECT_TRUE(same_bytes(sum, want)) << raw(sum) << " want " << raw(want);
}

// Random records of few and many digits over a band of exponents, so that
// sums stay within sixteen digits for a while and then leave them, meet
// zeros and cancel: runs and sums agree with the routines one by one.
static DEC random_record(uint64_t& seed)
{
    auto next = [&seed]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 33);
    };
    DEC d;
    dec_set_zero(&d);
    int n = (int)(next() % 9);  // 0 gives a zero
    if (next() % 4 == 0) n = 1 + (int)(next() % 2);
    for (int i = 0; i < n; i++) d.dec_dgts[i] = (uint8_t)(next() % 100);
    if (n) {
        if (d.dec_dgts[0] == 0) d.dec_dgts[0] = 1;
        while (n > 0 && d.dec_dgts[n - 1] == 0) n--;
        d.dec_ndgts = (uint8_t)n;
        d.dec_exp = (int16_t)((int)(next() % 7) - 3);
        if (next() % 50 == 0) d.dec_exp = (int16_t)(next() % 2 ? DEC_MAX_EXP - (int)(next() % 3) : DEC_MIN_EXP + (int)(next() % 9));
        d.dec_sign = next() % 2 ? DEC_POS : DEC_NEG;
    }
    return d;
}

TEST(Dec, RunsAgreeWithTheRoutinesOnRandomRecords)
{
    uint64_t seed = 12345;
    for (int round = 0; round < 200; round++) {
        std::vector<DEC> a(64), b(64);
        for (int i = 0; i < 64; i++) {
            a[i] = random_record(seed);
            b[i] = random_record(seed);
        }
        DEC sum = dec_zero_val, want = dec_zero_val;
        int k = dec_run_sum(&sum, a.data(), sizeof(DEC), 64);
        int i = routine_sum(&want, a.data(), 0, 64);
        ASSERT_EQ(k, i) << round;
        ASSERT_TRUE(same_bytes(sum, want)) << round << ": " << raw(sum) << " want " << raw(want);
        for (int op : {DEC_RUN_SUB, DEC_RUN_ADD, DEC_RUN_MUL, DEC_RUN_DIV}) {
            std::vector<DEC> r(64);
            int done = 0;
            while (done < 64) {
                int k2 = dec_run(op, &a[done], sizeof(DEC), &b[done], sizeof(DEC), &r[done], sizeof(DEC), 64 - done, 7);
                for (int j = done; j < done + k2; j++) {
                    DEC w;
                    int rc = op == DEC_RUN_SUB   ? decsub(&a[j], &b[j], &w)
                             : op == DEC_RUN_ADD ? decadd(&a[j], &b[j], &w)
                             : op == DEC_RUN_MUL ? decmul(&a[j], &b[j], &w)
                                                 : decdiv(&a[j], &b[j], &w);
                    ASSERT_EQ(rc, 0);
                    ASSERT_TRUE(same_bytes(r[j], as_stored(w))) << op << " " << raw(a[j]) << " " << raw(b[j]);
                }
                done += k2 + 1;
            }
        }
    }
}

// Records of every form a cell may hold, most of them as the library
// writes them over a narrow band of exponents, the rest bent one way: a
// last digit 0, a byte beyond the count (above 99 too), an odd sign byte, a
// zero that is not the canonical one, an exponent at or beyond the limits.
// (A first digit 0, bytes above 99 within the count and a count above
// eight are left out: the routines' long steps take them wrongly.)
static DEC odd_record(uint64_t& seed)
{
    auto next = [&seed]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 33);
    };
    DEC d = random_record(seed);
    if (next() % 3 == 0 && d.dec_ndgts) {  // the many-digit values of a total
        int n = 5 + (int)(next() % 4);
        for (int i = d.dec_ndgts; i < n; i++) d.dec_dgts[i] = (uint8_t)(1 + next() % 99);
        d.dec_ndgts = (uint8_t)n;
    }
    switch (next() % 16) {
    case 1:
        if (d.dec_ndgts && d.dec_ndgts < 8) d.dec_dgts[d.dec_ndgts++] = 0;
        break;
    case 2:
        if (d.dec_ndgts < 8) d.dec_dgts[7] = (uint8_t)(1 + next() % 99);
        break;
    case 3:
        // A byte above 99 beyond the count, which a count above eight
        // would take in: the routines take digits alone.
        if (d.dec_ndgts < 8) d.dec_dgts[d.dec_ndgts + next() % (8 - d.dec_ndgts)] = (uint8_t)(100 + next() % 156);
        break;
    case 4: d.dec_sign = (uint8_t)(2 + next() % 254); break;
    case 6:
        dec_set_zero(&d);
        if (next() % 2) d.dec_sign = DEC_NEG;
        else d.dec_exp = (int16_t)(next() % 5);
        break;
    case 7: d.dec_exp = (int16_t)(next() % 2 ? DEC_MAX_EXP + 1 - (int)(next() % 10) : DEC_MIN_EXP - 1 + (int)(next() % 10)); break;
    default: break;
    }
    return d;
}

// Runs and sums over odd records stop where the routines do and store
// their bytes: operands side by side, either one repeated, the result over
// the first operand; sums from zero, from a value and from an odd record,
// over values that cancel, carry and reach sixteen digits.
TEST(Dec, RunsAndSumsOfOddRecordsMatchTheRoutines)
{
    uint64_t seed = 777;
    int (*ops[4])(const DEC*, const DEC*, DEC*) = {decsub, decadd, decmul, decdiv};
    const int n = 96;
    long stored = 0, summed = 0;
    for (int round = 0; round < 600; round++) {
        std::vector<DEC> a(n), b(n);
        for (int i = 0; i < n; i++) {
            a[i] = odd_record(seed);
            b[i] = odd_record(seed);
        }
        if (round % 4 == 1)  // one operand near the other: sums and differences of one exponent
            for (int i = 0; i < n; i++) b[i].dec_exp = a[i].dec_exp;
        for (int op = 0; op < 4; op++)
            for (int side = 0; side < 4; side++) {
                // side 0: a op b; 1: a(0) op b; 2: a op b(0); 3: a op b into a
                std::vector<DEC> r(n), x = a;
                for (int i = 0; i < n; i++) memset(&r[i], 0xEE, sizeof r[i]);
                std::vector<DEC>& out = side == 3 ? x : r;
                long as = side == 1 ? 0 : (long)sizeof(DEC), bs = side == 2 ? 0 : (long)sizeof(DEC);
                int maxd = round % 3 == 0 ? 8 : 7;
                int done = 0;
                while (done < n) {
                    std::vector<DEC> before = out;
                    DEC last;
                    int code = 99;
                    const DEC* pa = side == 1 ? &x[0] : &x[done];
                    const DEC* pb = side == 2 ? &b[0] : &b[done];
                    int k = dec_run(op, pa, as, pb, bs, &out[done], sizeof(DEC), n - done, maxd, &last, &code);
                    ASSERT_LE(k, n - done);
                    for (int j = done; j <= done + k && j < n; j++) {
                        DEC w;
                        DEC xa = side == 1 ? x[0] : side == 3 ? before[j] : x[j], yb = side == 2 ? b[0] : b[j];
                        int rc = ops[op](&xa, &yb, &w);
                        bool plain = run_plain(rc, w, maxd);
                        if (j < done + k) {
                            ASSERT_TRUE(plain) << op << side << " " << raw(xa) << " " << raw(yb);
                            ASSERT_TRUE(same_bytes(out[j], as_stored(w))) << op << side << " " << raw(xa) << " " << raw(yb)
                                                               << " -> " << raw(out[j]) << " want " << raw(w) << " " << bytes(xa) << " " << bytes(yb);
                            stored++;
                        } else {
                            ASSERT_FALSE(plain) << op << side << " " << raw(xa) << " " << raw(yb);
                            ASSERT_EQ(code, rc);
                            ASSERT_TRUE(same_bytes(last, w)) << op << side << " " << raw(xa) << " " << raw(yb);
                            ASSERT_TRUE(same_bytes(out[j], before[j]));
                        }
                    }
                    done += k + 1;
                }
            }
        // Sums: the records as they come, then only the plain ones of
        // many digits, whose totals pass sixteen digits now and then.
        std::vector<DEC> c = a;
        if (round % 2)
            for (DEC& v : c)
                if (v.dec_ndgts == 0 || v.dec_ndgts > 8 || v.dec_sign > DEC_POS) v = num("12345678.91");
        DEC starts[3] = {dec_zero_val, b[0], num("-9999999999999.99")};
        for (const DEC& start : starts) {
            int done = 0;
            DEC sum = start, want = start;
            while (done < n) {
                int k = dec_run_sum(&sum, &c[done], sizeof(DEC), n - done);
                int i = routine_sum(&want, c.data(), done, n);
                ASSERT_EQ(done + k, i) << round;
                ASSERT_TRUE(same_bytes(sum, want)) << round << ": " << raw(sum) << " want " << raw(want);
                summed += k;
                // Past the element that stopped it, from the routine's sum.
                done = i + 1;
                sum = want;
                if (done < n && i < n) {
                    DEC z;
                    decadd(&want, &c[i], &z);
                    if (!dec_is_null(&z)) sum = want = z;
                }
            }
        }
    }
    // Short sums, where a record added to a zero sum (at the start, or
    // after a value and its negation) is the whole result.
    for (int round = 0; round < 20000; round++) {
        std::vector<DEC> c;
        DEC v = odd_record(seed);
        if (round % 3 == 1) {
            c.push_back(v);
            v.dec_sign = v.dec_sign == DEC_POS ? DEC_NEG : DEC_POS;
            c.push_back(v);
        }
        c.push_back(odd_record(seed));
        if (round % 5 == 0) c.push_back(dec_zero_val);
        DEC sum = dec_zero_val, want = dec_zero_val;
        int k = dec_run_sum(&sum, c.data(), sizeof(DEC), (int)c.size());
        int i = routine_sum(&want, c.data(), 0, (int)c.size());
        ASSERT_EQ(k, i) << round;
        ASSERT_TRUE(same_bytes(sum, want)) << round << ": " << bytes(sum) << " want " << bytes(want);
        summed += k;
    }
    EXPECT_GT(stored, 0);
    EXPECT_GT(summed, 0);
}

// Runs side by side into targets of every count of digits (a SHORT's few
// as well as a REAL's), either operand one record or neither: each stops
// where the routine's result has more digits than the target keeps, short
// operands of one and two digits among them, and stores every other.
TEST(Dec, RunsKeepToTheTargetsDigits)
{
    uint64_t seed = 9090;
    int (*ops[4])(const DEC*, const DEC*, DEC*) = {decsub, decadd, decmul, decdiv};
    const int n = 48;
    for (int round = 0; round < 300; round++) {
        std::vector<DEC> a(n), b(n);
        for (int i = 0; i < n; i++) {
            a[i] = random_record(seed);
            b[i] = random_record(seed);
            // Mostly short values, as amounts and counts are.
            if (round % 2 == 0 && a[i].dec_ndgts > 2) a[i].dec_ndgts = (uint8_t)(1 + i % 2);
            if (round % 3 == 0 && b[i].dec_ndgts > 2) b[i].dec_ndgts = (uint8_t)(1 + i % 3);
            for (DEC* d : {&a[i], &b[i]})
                for (int j = d->dec_ndgts; j < 8; j++) d->dec_dgts[j] = 0;
            for (DEC* d : {&a[i], &b[i]})
                while (d->dec_ndgts > 0 && d->dec_dgts[d->dec_ndgts - 1] == 0) d->dec_ndgts--;
            for (DEC* d : {&a[i], &b[i]})
                if (d->dec_ndgts == 0) *d = dec_zero_val;
        }
        for (int maxd = 1; maxd <= 8; maxd++)
            for (int op = 0; op < 4; op++)
                for (int side = 0; side < 3; side++) {
                    // side 0: a op b; 1: a(0) op b; 2: a op b(0)
                    std::vector<DEC> r(n);
                    long as = side == 1 ? 0 : (long)sizeof(DEC), bs = side == 2 ? 0 : (long)sizeof(DEC);
                    int done = 0;
                    while (done < n) {
                        const DEC* pa = side == 1 ? &a[0] : &a[done];
                        const DEC* pb = side == 2 ? &b[0] : &b[done];
                        DEC last;
                        int code = 99;
                        int k = dec_run(op, pa, as, pb, bs, &r[done], sizeof(DEC), n - done, maxd, &last, &code);
                        for (int j = done; j <= done + k && j < n; j++) {
                            const DEC& x = side == 1 ? a[0] : a[j];
                            const DEC& y = side == 2 ? b[0] : b[j];
                            DEC w;
                            int rc = ops[op](&x, &y, &w);
                            bool plain = run_plain(rc, w, maxd);
                            if (j < done + k) {
                                ASSERT_TRUE(plain) << op << side << " " << maxd << " " << raw(x) << " " << raw(y);
                                ASSERT_TRUE(same_bytes(r[j], as_stored(w)))
                                    << op << side << " " << maxd << " " << raw(x) << " " << raw(y);
                            } else {
                                ASSERT_FALSE(plain) << op << side << " " << maxd << " " << raw(x) << " " << raw(y);
                            }
                        }
                        done += k + 1;
                    }
                }
    }
}

// A record whose first digit is 0 (which the library never writes: a
// value moved one place down, or its first digit cleared) is left to the
// routines by runs of sums and differences, on either side and repeated,
// and by the sum of a run, whatever the other record: what they store is
// what decadd and decsub give.
TEST(Dec, RunsLeaveAFirstDigitZeroToTheRoutines)
{
    uint64_t seed = 4242;
    int (*ops[2])(const DEC*, const DEC*, DEC*) = {decsub, decadd};
    const int codes[2] = {DEC_RUN_SUB, DEC_RUN_ADD};
    for (int round = 0; round < 4000; round++) {
        DEC z = random_record(seed), other = random_record(seed);
        if (z.dec_ndgts == 0) z = num("12.5");
        if (round % 2 && z.dec_ndgts < 8) {
            memmove(z.dec_dgts + 1, z.dec_dgts, z.dec_ndgts);
            z.dec_dgts[0] = 0;
            z.dec_ndgts++;
            z.dec_exp++;
        } else {
            z.dec_dgts[0] = 0;
        }
        if (round % 3 == 0) other.dec_exp = z.dec_exp;
        for (int op = 0; op < 2; op++)
            for (int order = 0; order < 2; order++) {
                const DEC& a = order ? other : z;
                const DEC& b = order ? z : other;
                DEC want, got, last;
                int rc = ops[op](&a, &b, &want);
                memset(&got, 0xEE, sizeof got);
                int code = 99;
                int k = dec_run(codes[op], &a, 0, &b, 0, &got, 0, 1, 8, &last, &code);
                bool plain = run_plain(rc, want, 8);
                ASSERT_EQ(k, plain ? 1 : 0) << op << " " << bytes(a) << " " << bytes(b);
                if (plain)
                    ASSERT_TRUE(same_bytes(got, as_stored(want)))
                        << op << " " << bytes(a) << " " << bytes(b) << " -> " << bytes(got) << " want " << bytes(want);
                else
                    ASSERT_TRUE(same_bytes(last, want)) << op << " " << bytes(a) << " " << bytes(b);
                // The record side by side with itself and the other.
                DEC xs[3] = {a, a, a}, ys[3] = {b, b, b}, rs[3];
                int k3 = dec_run(codes[op], xs, sizeof(DEC), ys, sizeof(DEC), rs, sizeof(DEC), 3, 8, &last, &code);
                ASSERT_EQ(k3, plain ? 3 : 0) << op << " " << bytes(a) << " " << bytes(b);
                if (plain) {
                    ASSERT_TRUE(same_bytes(rs[2], as_stored(want))) << op << " " << bytes(a) << " " << bytes(b);
                }
            }
        // Sums: the record first, after the other, and after a sum that
        // cancels to zero.
        std::vector<std::vector<DEC>> runs = {{z, other}, {other, z}, {other, other, z}};
        DEC neg = other;
        neg.dec_sign = other.dec_sign == DEC_POS ? DEC_NEG : DEC_POS;
        if (other.dec_ndgts) runs.push_back({other, neg, z});
        for (const std::vector<DEC>& c : runs) {
            DEC sum = dec_zero_val, want = dec_zero_val;
            int k = dec_run_sum(&sum, c.data(), sizeof(DEC), (int)c.size());
            int i = routine_sum(&want, c.data(), 0, (int)c.size());
            ASSERT_EQ(k, i) << bytes(z) << " " << bytes(other);
            ASSERT_TRUE(same_bytes(sum, want)) << bytes(z) << " " << bytes(other) << ": " << bytes(sum) << " want "
                                               << bytes(want);
        }
    }
}

// Sums at the edges of the integer form: a total near sixteen digits at
// its own power f, and records whose digits reach eight and nine
// positions above it or start below it, of both signs, near the ends of
// the exponent range too.
TEST(Dec, RunSumsAtTheEdgesOfSixteenDigits)
{
    const int64_t totals[] = {1, 37, 9999999999999999ll, 5000000000000001ll, -9000000000000001ll, 123456789012345ll,
                              -99};
    const int powers[] = {-65, -64, -60, -3, 0, 1, 47, 54, 55};
    const std::vector<std::vector<int>> digit_sets = {{1}, {99}, {50}, {10, 1}, {99, 99, 99, 99, 99, 99, 99, 99}, {9, 0, 1}};
    long cases = 0;
    for (int64_t m : totals)
        for (int f : powers) {
            DEC start;
            dec_from_whole(m, &start);
            int e0 = start.dec_exp + f;
            if (e0 > DEC_MAX_EXP || e0 < DEC_MIN_EXP) continue;
            start.dec_exp = (int16_t)e0;
            for (const std::vector<int>& dg : digit_sets)
                for (int up = -10; up <= 10; up++)
                    for (int sign : {DEC_POS, DEC_NEG}) {
                        int e = f + up;
                        if (e > DEC_MAX_EXP || e < DEC_MIN_EXP) continue;
                        DEC x = make(sign, e, dg);
                        DEC y = make(sign == DEC_POS ? DEC_NEG : DEC_POS, e0, {1});
                        // x less its last digit, negated: the sum's digits
                        // that are left start at the last one.
                        std::vector<int> head(dg.begin(), dg.end() - 1);
                        if (head.empty()) head = {1};
                        DEC w = make(sign == DEC_POS ? DEC_NEG : DEC_POS, e, head);
                        std::vector<DEC> c = {x, y, x, w, x, w};
                        for (int len = 1; len <= 6; len++) {
                            if (len == 4) c.erase(c.begin() + 1, c.begin() + 3);  // x, w, x, w
                            if (len > (int)c.size()) break;
                            DEC sum = start, want = start;
                            int k = dec_run_sum(&sum, c.data(), sizeof(DEC), len);
                            int i = routine_sum(&want, c.data(), 0, len);
                            ASSERT_EQ(k, i) << m << " " << f << " " << raw(x);
                            ASSERT_TRUE(same_bytes(sum, want))
                                << m << " " << f << " " << raw(x) << " len " << len << ": " << raw(sum) << " want "
                                << raw(want);
                            cases++;
                        }
                    }
        }
    EXPECT_GT(cases, 0);
}
