// The item value codec: integers, decimal values and text against item
// bytes, both ways, from tables of cases.
#include "typeutils.h"

#include "decmath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Runs tables of cases through the codec that turns item bytes into int32_t, DEC or text and back,
// and through the item comparisons. The letter in a row picks the function, and SCOPED_TRACE names
// the row when a check fails. Item bytes are written in the tables as hex in memory order, so
// binary integers show their low byte first; hex and tohex translate between that form and real
// bytes, and num builds the DEC operands.
static std::vector<uint8_t> hex(const char* h)
{
    std::vector<uint8_t> b;
    for (; h[0] && h[1]; h += 2)
        b.push_back((uint8_t)std::stoi(std::string(h, 2), nullptr, 16));
    return b;
}

static std::string tohex(const uint8_t* p, int n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

static DEC num(const char* t)
{
    DEC d;
    // A text that does not parse is recorded as a failure naming it, but the test continues with
    // whatever d then holds.
    EXPECT_EQ(m_from_text(t, (int)std::strlen(t), &d), 0) << t;
    return d;
}

static std::string dtext(const DEC* d)
{
    char buf[40];
    m_to_text(d, 16, buf);
    return buf;
}

// Integer values: letter, size, value, item bytes (null: not convertible).
struct int_case {
    char letter;
    int n;
    int32_t v;
    const char* bytes;
};

// Rows sit on both sides of a limit: one signed byte takes 127 and refuses 128. A packed item of n
// bytes holds 2n-1 digits and a sign nibble, so 12345 fills three bytes as 12345f and does not fit
// in two. A zoned item holds one digit a byte with a minus sign folded into the last: -121 ends in
// 4a and -120 in 7d, while positive values keep plain digits.
static const int_case int_cases[] = {
    {'I', 1, 127, "7f"},        {'I', 1, -128, "80"},          {'I', 1, 128, nullptr},
    {'I', 2, -2, "feff"},       {'I', 2, 32767, "ff7f"},       {'I', 2, -32769, nullptr},
    {'I', 3, -8388608, "000080"}, {'I', 3, 8388608, nullptr}, {'I', 4, -2, "feffffff"},
    {'I', 4, INT32_MIN, "00000080"},
    {'K', 1, 255, "ff"},        {'K', 1, 256, nullptr},        {'K', 2, -1, nullptr},
    {'K', 3, 16777215, "ffffff"},
    {'P', 3, 12345, "12345f"},  {'P', 2, 12345, nullptr},      {'P', 3, -2, "00002d"},
    {'P', 1, 0, "0f"},          {'P', 5, -999999999, "999999999d"},
    {'Z', 3, -121, "31324a"},   {'Z', 3, 120, "313230"},       {'Z', 3, -120, "31327d"},
    {'Z', 2, 123, nullptr},     {'Z', 4, 7, "30303037"},
};

TEST(ItemCodec, IntegersBothWays)
{
    for (const int_case& c : int_cases) {
        SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.n) + " " + std::to_string(c.v));
        uint8_t b[16];
        // The filler is a value the refused conversions would be unlikely to leave behind, so a
        // write before the range check shows up in the first byte.
        std::memset(b, 0xAA, sizeof b);
        int r;
        switch (c.letter) {
        case 'I': r = cv_ival_to_signed_int(c.v, b, c.n); break;
        case 'K': r = cv_ival_to_unsigned_int(c.v, b, c.n); break;
        case 'P': r = cv_ival_to_packed(c.v, b, c.n); break;
        default: r = cv_ival_to_zoned(c.v, b, c.n); break;
        }
        if (!c.bytes) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(b[0], 0xAA);  // left unchanged
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(tohex(b, c.n), c.bytes);
        int32_t back = 0;
        switch (c.letter) {
        case 'I': r = cv_signed_int_to_ival(b, c.n, &back); break;
        case 'K': r = cv_unsigned_int_to_ival(b, c.n, &back); break;
        case 'P': r = cv_packed_to_ival(b, c.n, &back); break;
        default: r = cv_zoned_to_ival(b, c.n, &back); break;
        }
        // The value must survive the round trip, which also ties the reader to the sign form that
        // the writer chose.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(back, c.v);
    }
}

// Items read as integers, including bad digits and sign bytes.
struct read_case {
    char letter;
    const char* bytes;
    int result;
    int32_t v;
};

// Readers accept more sign forms than the writers above produce: 7b is a zoned +0 digit, giving
// 120, and a packed c is plus as well as f. Packed 0000 has no valid sign nibble yet reads as 0
// because the whole item is zero; 0100 has a digit set and is refused. In refused rows the value
// column is not compared.
static const read_case read_cases[] = {
    {'Z', "31324a", 0, -121}, {'Z', "31327b", 0, 120},  {'Z', "313253", -1, 0},
    {'Z', "3a3231", -1, 0},   {'Z', "7d", 0, 0},        {'Z', "41", 0, 1},
    {'P', "0000", 0, 0},      {'P', "0100", -1, 0},     {'P', "010c", 0, 10},
    {'P', "012d", 0, -12},    {'P', "1a2f", -1, 0},     {'P', "012e", -1, 0},
    {'P', "a12f", -1, 0},     {'I', "80", 0, -128},     {'I', "ffff7f", 0, 8388607},
    {'K', "ffff", 0, 65535},
};

TEST(ItemCodec, ReadIntegers)
{
    for (const read_case& c : read_cases) {
        SCOPED_TRACE(std::string(1, c.letter) + c.bytes);
        std::vector<uint8_t> b = hex(c.bytes);
        int32_t v = 0;
        int n = (int)b.size(), r;
        switch (c.letter) {
        case 'I': r = cv_signed_int_to_ival(b.data(), n, &v); break;
        case 'K': r = cv_unsigned_int_to_ival(b.data(), n, &v); break;
        case 'P': r = cv_packed_to_ival(b.data(), n, &v); break;
        default: r = cv_zoned_to_ival(b.data(), n, &v); break;
        }
        EXPECT_EQ(r, c.result);
        if (r == 0)
            EXPECT_EQ(v, c.v);
    }
}

// Decimal values: letter, size, value text, item bytes (null: -1), the
// value read back (null: the same).
struct dec_case {
    char letter;
    int n;
    const char* value;
    const char* bytes;
    const char* back;
};

static const dec_case dec_cases[] = {
    {'I', 2, "-0.7", "0000", "0"},
    {'K', 2, "-0.7", nullptr, nullptr},
    {'P', 2, "-0.7", "000f", "0"},
    {'I', 1, "200", nullptr, nullptr},
    {'I', 2, "200", "c800", nullptr},
    {'I', 2, "-200", "38ff", nullptr},
    {'I', 1, "-200", nullptr, nullptr},
    {'I', 2, "1234.9", "d204", "1234"},
    {'I', 8, "-1", "ffffffffffffffff", nullptr},
    {'I', 10, "-2", "feffffffffffffffffff", nullptr},
    {'I', 8, "1E19", nullptr, nullptr},
    {'K', 4, "4294967295", "ffffffff", nullptr},
    {'K', 4, "4294967296", nullptr, nullptr},
    {'K', 8, "1E19", "0000e8890423c78a", nullptr},
    {'K', 12, "65536", "000001000000000000000000", nullptr},
    {'P', 2, "0.4", "000f", "0"},
    {'P', 3, "-12345", "12345d", nullptr},
    {'P', 3, "123456", nullptr, nullptr},
    {'P', 10, "1234567890123456", "00001234567890123456f", nullptr},
    {'Z', 4, "-12", "3030314b", nullptr},
    {'Z', 4, "-0.5", "30303030", "0"},
    {'Z', 2, "123", nullptr, nullptr},
};

TEST(ItemCodec, DecimalsBothWays)
{
    for (const dec_case& c : dec_cases) {
        SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.n) + " " + c.value);
        DEC d = num(c.value);
        std::vector<uint8_t> b((size_t)c.n, 0x95);
        int r;
        switch (c.letter) {
        case 'I': r = cv_real_to_signed_int(&d, b.data(), c.n); break;
        case 'K': r = cv_real_to_unsigned_int(&d, b.data(), c.n); break;
        case 'P': r = cv_real_to_packed(&d, b.data(), c.n); break;
        default: r = cv_real_to_zoned(&d, b.data(), c.n); break;
        }
        if (!c.bytes) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        // Ten bytes print as 20 hex digits, but the P 10 row is written with 21, so its first zero
        // is dropped before comparing.
        std::string want = c.bytes;
        if (c.letter == 'P' && c.n == 10)
            want = want.substr(1);  // odd digit count written with a leading nibble
        EXPECT_EQ(tohex(b.data(), c.n), want);
        DEC back;
        switch (c.letter) {
        case 'I': r = cv_signed_int_to_real(b.data(), c.n, &back); break;
        case 'K': r = cv_unsigned_int_to_real(b.data(), c.n, &back); break;
        case 'P': r = cv_packed_to_real(b.data(), c.n, &back); break;
        default: r = cv_zoned_to_real(b.data(), c.n, &back); break;
        }
        EXPECT_EQ(r, 0);
        // Rows whose fraction was cut name the shorter value in back; the others must return the
        // value they started from.
        DEC want_back = num(c.back ? c.back : c.value);
        EXPECT_EQ(m_cmp(&back, &want_back), 0) << dtext(&back);
    }
}

TEST(ItemCodec, DecimalReadersRefuseBadItems)
{
    DEC d;
    std::vector<uint8_t> zero2 = hex("0000");
    EXPECT_EQ(cv_packed_to_real(zero2.data(), 2, &d), -1);  // sign nibble 0
    int32_t v = 5;
    // The integer reader accepts the same all-zero item that the decimal reader has just refused.
    // v starts at 5 so that the 0 must have been written.
    EXPECT_EQ(cv_packed_to_ival(zero2.data(), 2, &v), 0);
    EXPECT_EQ(v, 0);
    std::vector<uint8_t> bad = hex("1b2c");
    EXPECT_EQ(cv_packed_to_real(bad.data(), 2, &d), -1);
    // A refused packed item still sets the result, here to zero.
    EXPECT_TRUE(dec_is_zero(&d));
    std::vector<uint8_t> z = hex("31 32 53");
    z = hex("313253");
    EXPECT_EQ(cv_zoned_to_real(z.data(), 3, &d), -1);
    // A long binary item keeps 16 significant digits.
    std::vector<uint8_t> big(20, 0xFF);
    // Twenty bytes of ff are -1 when signed and 2^160 - 1 when unsigned, so the same buffer tests
    // both the sign extension and the long build-up.
    EXPECT_EQ(cv_signed_int_to_real(big.data(), 20, &d), 0);
    DEC m1 = num("-1");
    EXPECT_EQ(m_cmp(&d, &m1), 0);
    EXPECT_EQ(cv_unsigned_int_to_real(big.data(), 20, &d), 0);
    // 2^160 - 1, built by steps that each keep 16 digits.
    char t14[40];
    // Twelve digits are compared, since rounding in the steps could disturb the last of the 16.
    m_to_text(&d, 12, t14);
    EXPECT_STREQ(t14, "1.46150163733E+48");
    // Beyond the decimal range: the largest value and -1.
    std::vector<uint8_t> huge(60, 0xFF);
    // 2^480 - 1 is about 3E144. The reader reports the overflow and also leaves a usable limit
    // value in d.
    EXPECT_EQ(cv_unsigned_int_to_real(huge.data(), 60, &d), -1);
    EXPECT_EQ(m_cmp(&d, &dec_max_val), 0);
}

// Text conversions: letter, size, text, result, bytes.
struct text_case {
    char letter;
    int n;
    const char* text;
    // 0 means converted in full and -1 means not convertible; 1 means that a result was stored or
    // written but did not fit as given.
    int result;
    // Expected output in from_text and input in to_text. A null here leaves the output unchecked.
    const char* bytes;
};

// Decimal texts out of range are stored as the nearest limit with result 1: 300 becomes 7f and
// -40000 becomes 0080, which is -32768. Hex texts are cut to their low bytes instead, so x1ff in
// one byte gives ff. An explicit plus is kept as packed sign c or zoned 42 for a final 2, no sign
// gives f or a plain digit, and -0 comes out as plus. Reals clip to the largest finite value, or
// to 0 on underflow.
static const text_case from_text[] = {
    {'I', 1, "300", 1, "7f"},     {'I', 1, "", -1, nullptr},   {'I', 1, "007", 0, "07"},
    {'I', 2, "-32768", 0, "0080"}, {'I', 2, "-40000", 1, "0080"}, {'I', 3, "5", -1, "000000"},
    {'I', 2, "x1ff", 0, "ff01"},  {'I', 1, "x1ff", 1, "ff"},   {'I', 2, "x", -1, nullptr},
    {'K', 1, "300", 1, "ff"},     {'K', 2, "65535", 0, "ffff"},
    {'P', 3, "+12", 0, "00012c"}, {'P', 3, "-0", 0, "00000c"}, {'P', 3, "12", 0, "00012f"},
    {'P', 3, "-12", 0, "00012d"}, {'P', 2, "12345", 1, nullptr}, {'P', 2, "abc", -1, nullptr},
    {'Z', 3, "+12", 0, "303142"}, {'Z', 3, "-10", 0, "30317d"}, {'Z', 3, "7", 0, "303037"},
    {'L', 8, "1.5", 0, "000000000000f83f"}, {'L', 4, "-2", 0, "000000c0"},
    {'L', 8, "1e999", 1, "ffffffffffffef7f"}, {'L', 8, "1e-999", 1, "0000000000000000"},
    {'L', 4, "1e300", 1, "ffff7f7f"},  {'L', 8, "inf", -1, nullptr}, {'L', 8, "abc", -1, nullptr},
};

TEST(ItemCodec, FromText)
{
    for (const text_case& c : from_text) {
        SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.n) + " '" + c.text + "'");
        std::vector<uint8_t> b((size_t)c.n, 0x55);
        int len = (int)std::strlen(c.text), r;
        switch (c.letter) {
        case 'I': r = tu_str_to_int(c.text, len, b.data(), c.n, nullptr); break;
        case 'K': r = tu_str_to_uint(c.text, len, b.data(), c.n, nullptr); break;
        case 'P': r = tu_str_to_packed(c.text, len, b.data(), c.n, nullptr); break;
        case 'Z': r = tu_str_to_zoned(c.text, len, b.data(), c.n, nullptr); break;
        default: r = tu_str_to_real(c.text, len, b.data(), c.n, nullptr); break;
        }
        EXPECT_EQ(r, c.result);
        if (c.bytes)
            EXPECT_EQ(tohex(b.data(), c.n), c.bytes);
    }
}

// Integers of one and three bytes print as hex, high byte first and without leading zero bytes:
// 010000 gives x01, while a lone 00 still gives x00. Packed sign c prints a plus and f prints
// none, which mirrors what the text readers store. A null text marks items with a bad digit or
// sign, where just the result is checked.
static const text_case to_text[] = {
    {'I', 3, "x01", 0, "010000"},   {'I', 2, "-2", 0, "feff"},   {'I', 8, "-1", 0, "ffffffffffffffff"},
    {'I', 1, "x00", 0, "00"},       {'K', 4, "4294967295", 0, "ffffffff"},
    {'P', 3, "1020", 0, "01020f"},   {'P', 2, "+0", 0, "000c"},   {'P', 2, "-12", 0, "012d"},
    {'P', 2, nullptr, -1, "0a2f"},  {'P', 2, nullptr, -1, "012a"},
    {'Z', 3, "-121", 0, "31324a"},  {'Z', 3, "+120", 0, "31327b"}, {'Z', 3, "7", 0, "303037"},
    {'Z', 2, nullptr, -1, "3153"},
    {'L', 8, "1.5", 0, "000000000000f83f"}, {'L', 4, "0.1", 0, "cdcccc3d"},
    {'L', 3, "x010203", 0, "030201"}, {'I', 3, "x01", 0, "010000"},
};

TEST(ItemCodec, ToText)
{
    for (const text_case& c : to_text) {
        SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.n) + " " + c.bytes);
        std::vector<uint8_t> b = hex(c.bytes);
        char buf[64];
        int r;
        switch (c.letter) {
        case 'I': r = tu_int_to_str(b.data(), c.n, buf, sizeof buf); break;
        case 'K': r = tu_uint_to_str(b.data(), c.n, buf, sizeof buf); break;
        case 'P': r = tu_packed_to_str(b.data(), c.n, buf, sizeof buf); break;
        case 'Z': r = tu_zoned_to_str(b.data(), c.n, buf, sizeof buf); break;
        default: r = tu_real_to_str(b.data(), c.n, buf, sizeof buf); break;
        }
        EXPECT_EQ(r, c.result);
        if (c.text)
            EXPECT_STREQ(buf, c.text);
    }
    // A text cut to the buffer.
    uint8_t v[4] = {0xff, 0xff, 0xff, 0x7f};
    char small[4];
    // The value is 2147483647; four bytes leave room for three characters and the terminating NUL,
    // and 1 reports the cut.
    EXPECT_EQ(tu_int_to_str(v, 4, small, sizeof small), 1);
    EXPECT_STREQ(small, "214");
}

TEST(ItemCodec, LanguageTypeOfItems)
{
    // Packed 5 and zoned 9 both hold nine digits and map to 3; one byte more gives eleven or ten
    // digits and maps to 5.
    struct { char l; int n; int t; } cases[] = {
        {'X', 9, 4}, {'I', 2, 7}, {'D', 4, 3}, {'I', 6, 5}, {'E', 4, 6}, {'L', 8, 5},
        {'K', 2, 3}, {'K', 4, 5}, {'P', 5, 3}, {'P', 6, 5}, {'Z', 9, 3}, {'Z', 10, 5},
    };
    for (auto& c : cases)
        EXPECT_EQ(map_item_type(c.l, c.n), c.t) << c.l << c.n;
}

// Compares: letter, the two items, the sign of the result.
struct cmp_case {
    char letter;
    const char* a;
    const char* b;
    int sign;
};

// Several rows would come out wrong in a plain byte comparison: I 0001 is 256 and must exceed
// ff00, which is 255. Decimal items compare by value and not by sign form, so packed 000d equals
// 000f, and zoned 3142 equals 3132 because both are 12. Among negatives the larger digits are the
// smaller value: -12 comes before -2.
static const cmp_case cmp_cases[] = {
    {'I', "feff", "0100", -1},     {'I', "0001", "ff00", 1},     {'I', "ffffff", "000000", -1},
    {'I', "feffff", "ffffff", -1}, {'I', "010000", "000001", -1}, {'K', "ffff", "0100", 1},
    {'K', "000001", "ffffff", -1}, {'L', "000000c0", "0000803f", -1}, {'L', "0000000000000040", "0000000000000040", 0},
    {'P', "012d", "001f", -1},     {'P', "012d", "002d", -1},    {'P', "000d", "000f", 0},
    {'P', "012c", "011f", 1},      {'Z', "3132", "3131", 1},     {'Z', "314a", "3132", -1},
    {'Z', "314b", "314a", -1},     {'Z', "307d", "3030", 0},     {'Z', "3142", "3132", 0},
};

TEST(ItemCodec, Compares)
{
    for (const cmp_case& c : cmp_cases) {
        SCOPED_TRACE(std::string(1, c.letter) + " " + c.a + " " + c.b);
        std::vector<uint8_t> a = hex(c.a), b = hex(c.b);
        int n = (int)a.size(), r;
        switch (c.letter) {
        case 'I': r = tu_cmp_int(a.data(), b.data(), n); break;
        case 'K': r = tu_cmp_uint(a.data(), b.data(), n); break;
        case 'L': r = tu_cmp_real(a.data(), b.data(), n); break;
        case 'P': r = tu_cmp_packed(a.data(), b.data(), n); break;
        default: r = tu_cmp_zoned(a.data(), b.data(), n); break;
        }
        // The functions promise a sign and no particular size, so the result is reduced to -1, 0
        // or 1 before it is compared.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // The other way round the order turns.
        switch (c.letter) {
        case 'I': r = tu_cmp_int(b.data(), a.data(), n); break;
        case 'K': r = tu_cmp_uint(b.data(), a.data(), n); break;
        case 'L': r = tu_cmp_real(b.data(), a.data(), n); break;
        case 'P': r = tu_cmp_packed(b.data(), a.data(), n); break;
        default: r = tu_cmp_zoned(b.data(), a.data(), n); break;
        }
        EXPECT_EQ((r > 0) - (r < 0), -c.sign);
    }
}
