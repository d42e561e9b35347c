// A REAL counted up or down by a small whole number (S+1, N-3) moves its
// units digit alone: wherever the operators' tests say so, the digit moved
// in place is, byte for byte, the record the library's sum or difference
// gives; the tests refuse every record of another form (fractions, more
// than five digits before the point, negative values, zero, digits beyond
// the count, a leading or trailing zero digit, a carry or borrow out of
// the digit) and every step outside 1 to 98.
#include "nutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Lcg {
    uint32_t s;
    uint32_t operator()()
    {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
};

DEC of_bytes(int exp, int sign, int n, uint64_t digits)
{
    DEC d;
    d.dec_exp = (int16_t)exp;
    d.dec_sign = (uint8_t)sign;
    d.dec_ndgts = (uint8_t)n;
    std::memcpy(d.dec_dgts, &digits, 8);
    return d;
}

bool same_bytes(const DEC& a, const DEC& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Records of every shape near the ones the tests take: the library's own
// whole numbers and fractions, and hand-made records around them.
std::vector<DEC> records()
{
    std::vector<DEC> v;
    for (int64_t x : {1ll, 2ll, 9ll, 10ll, 50ll, 98ll, 99ll, 100ll, 101ll, 150ll, 199ll, 1234ll, 9999ll, 10001ll,
                      99999ll, 123456ll, 9999999999ll, 10000000000ll, 12345678901ll, -1ll, -5ll, -101ll, 0ll}) {
        DEC d;
        dec_from_whole(x, &d);
        v.push_back(d);
    }
    for (const char* t : {"0.5", "1.5", "12.25", "100.01", "-7.5", "1E-3", "2.5E10", "99.99"}) {
        DEC d;
        deccvasc(t, (int)std::strlen(t), &d);
        v.push_back(d);
    }
    // Hand-made: a digit beyond the count, a leading zero digit, a
    // trailing zero digit within the count, a null, a negative zero, a
    // digit byte of 100 or more.
    v.push_back(of_bytes(1, DEC_POS, 1, 0x0507));
    v.push_back(of_bytes(2, DEC_POS, 2, 0x0007));
    v.push_back(of_bytes(2, DEC_POS, 2, 0x0700));
    v.push_back(of_bytes(0, DEC_NULL_SIGN, 0, 0));
    v.push_back(of_bytes(0, DEC_NEG, 0, 0));
    v.push_back(of_bytes(1, DEC_POS, 1, 0x64));
    v.push_back(of_bytes(2, DEC_POS, 2, 0xc801));
    Lcg next{2026};
    for (int i = 0; i < 20000; i++) {
        int n = 1 + (int)(next() % 8);
        uint64_t k = 0;
        for (int j = 0; j < n; j++) k |= (uint64_t)(next() % 100) << (8 * j);
        if (next() % 4 == 0) k |= (uint64_t)(next() % 100) << (8 * (next() % 8));  // maybe beyond the count
        int exp = (int)(next() % 9) - 1;
        int sign = next() % 8 == 0 ? DEC_NEG : DEC_POS;
        v.push_back(of_bytes(exp, sign, n, k));
    }
    return v;
}

}  // namespace

TEST(UnitsDigit, RaisedOrLoweredDigitIsTheLibrarysSumOrDifference)
{
    int raised = 0, lowered = 0;
    for (const DEC& a : records()) {
        for (int32_t by = -3; by <= 102; by++) {
            DEC w;
            dec_from_whole(by, &w);
            unsigned at;
            if (dec_units_raise_by(&a, by, &at)) {
                DEC got = a, want;
                got.dec_dgts[at] = (uint8_t)(got.dec_dgts[at] + by);
                std::memset(&want, 0x5a, sizeof want);
                ASSERT_EQ(decadd(&a, &w, &want), DEC_OK);
                ASSERT_TRUE(same_bytes(got, want)) << a.dec_exp << " " << (int)a.dec_ndgts << " +" << by;
                raised++;
            }
            if (dec_units_lower_by(&a, by, &at)) {
                DEC got = a, want;
                got.dec_dgts[at] = (uint8_t)(got.dec_dgts[at] - by);
                std::memset(&want, 0x5a, sizeof want);
                ASSERT_EQ(decsub(&a, &w, &want), DEC_OK);
                ASSERT_TRUE(same_bytes(got, want)) << a.dec_exp << " " << (int)a.dec_ndgts << " -" << by;
                lowered++;
            }
        }
    }
    // The usual counts are taken at all.
    EXPECT_GT(raised, 1000);
    EXPECT_GT(lowered, 1000);
}

TEST(UnitsDigit, OtherFormsAndStepsAreRefused)
{
    unsigned at;
    DEC d;
    dec_from_whole(150, &d);  // digits 1, 50
    EXPECT_TRUE(dec_units_raise_by(&d, 49, &at));
    EXPECT_FALSE(dec_units_raise_by(&d, 50, &at));  // carries out of the digit
    EXPECT_FALSE(dec_units_raise_by(&d, 0, &at));
    EXPECT_FALSE(dec_units_raise_by(&d, 99, &at));
    EXPECT_TRUE(dec_units_lower_by(&d, 49, &at));
    EXPECT_FALSE(dec_units_lower_by(&d, 50, &at));  // leaves the digit 0
    dec_from_whole(100, &d);                        // one digit at exponent 2: the units digit lies beyond it
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    dec_from_whole(12345678901ll, &d);  // six digits before the point
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    dec_from_whole(-5, &d);
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    EXPECT_FALSE(dec_units_lower_by(&d, 1, &at));
    dec_from_whole(0, &d);
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    deccvasc("1.5", 3, &d);
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    EXPECT_FALSE(dec_units_lower_by(&d, 1, &at));
    d = of_bytes(1, DEC_POS, 1, 0x0507);  // a digit beyond the count
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    d = of_bytes(2, DEC_POS, 2, 0x0007);  // a trailing zero digit
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    EXPECT_FALSE(dec_units_lower_by(&d, 1, &at));
    d = of_bytes(2, DEC_POS, 2, 0x0700);  // a leading zero digit
    EXPECT_FALSE(dec_units_raise_by(&d, 1, &at));
    EXPECT_FALSE(dec_units_lower_by(&d, 1, &at));
}
