// The operators' in-line steps for two decimals handed over where they lie
// (decpair.h): a sum or difference of two values is taken at once only
// when neither is null nor zero, and then gives the bytes the library's
// own sum or difference gives; every other pair is refused with nothing
// written, and left to the operator.
#include "decpair.h"
#include "kwcodes.h"
#include "xpxa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

DEC num(const char* s)
{
    DEC d;
    EXPECT_EQ(deccvasc(s, (int)strlen(s), &d), 0) << s;
    return d;
}

DEC null_value()
{
    DEC d;
    dec_set_null(&d);
    return d;
}

std::string raw(const DEC& d)
{
    if (d.dec_sign == DEC_NULL_SIGN) return "null";
    std::string s = d.dec_sign == DEC_NEG ? "-" : "+";
    for (int i = 0; i < d.dec_ndgts; i++) s += std::to_string(d.dec_dgts[i]) + ".";
    return s + "e" + std::to_string(d.dec_exp);
}

TEST(DecPair, SumsAndDifferencesTakenAtOnceOrRefused)
{
    // The signed zero the library can hold beside the canonical one, and
    // a null that still has digits (as a library called from a program
    // may hand one back).
    DEC neg_zero = num("0");
    neg_zero.dec_sign = DEC_NEG;
    DEC null_digits = num("1.25");
    null_digits.dec_sign = DEC_NULL_SIGN;
    const struct {
        DEC a, b;
        bool taken;  // both signs and counts allow the sum in line
    } cases[] = {
        {num("2.5"), num("1.25"), true},
        {num("-2.5"), num("1.25"), true},
        {num("2.5"), num("-1.25"), true},
        {num("-7"), num("-0.01"), true},
        {num("123456.78"), num("4999.99"), true},
        {num("99.99"), num("0.01"), true},
        {num("0"), num("1.25"), false},
        {num("1.25"), num("0"), false},
        {neg_zero, num("3"), false},
        {num("3"), neg_zero, false},
        {num("0"), num("0"), false},
        {null_value(), num("1.25"), false},
        {num("1.25"), null_value(), false},
        {null_value(), null_value(), false},
        {null_value(), num("0"), false},
        {null_digits, num("1.25"), false},
        {num("1.25"), null_digits, false},
    };
    for (const auto& c : cases) {
        for (int tok : {(int)KW_PLUS, (int)KW_MINUS}) {
            SCOPED_TRACE(raw(c.a) + (tok == (int)KW_PLUS ? " + " : " - ") + raw(c.b));
            RES r;
            std::memset(&r, 0x5a, sizeof r);
            RES untouched = r;
            const bool ok = num_reals_at_once(tok, &c.a, &c.b, &r);
            ASSERT_EQ(ok, c.taken);
            if (!ok) {
                ASSERT_EQ(std::memcmp(&r.v.d, &untouched.v.d, sizeof(DEC)), 0);
                continue;
            }
            DEC want;
            ASSERT_EQ(tok == (int)KW_PLUS ? decadd(&c.a, &c.b, &want) : decsub(&c.a, &c.b, &want), 0);
            EXPECT_EQ(raw(r.v.d), raw(want));
            EXPECT_EQ(std::memcmp(&r.v.d, &want, sizeof(DEC)), 0);
            EXPECT_EQ(r.type, VT_REAL);
        }
    }
}

}  // namespace
