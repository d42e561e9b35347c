// Character-set names and the HP-ROMAN8 / ISO 8859-1 conversions.
#include "charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

// Checks name lookup and the byte conversions, where set 0 is HP-ROMAN8 and 1 is ISO 8859-1.
// conv() maps a copy of one byte in place, raising case on request, and reports a non-zero return
// as a test failure. The table and round-trip tests go through it; the last test calls the
// multi-byte forms directly.
static unsigned char conv(int from, int to, unsigned char c, bool upc = false)
{
    unsigned char b = c;
    int rc = upc ? kv__charset_map_upc(from, to, &b, 1) : kv__charset_map(from, to, &b, 1);
    EXPECT_EQ(rc, 0);
    return b;
}

// Case and punctuation don't matter and the HP prefix may be left out, but the rest must match
// whole: ROMAN and ROMAN88 are both unknown.
TEST(Charset, Lookup)
{
    EXPECT_EQ(charset_lookup("iso8859/1"), 1);
    EXPECT_EQ(charset_lookup("Hp-Roman8"), 0);
    EXPECT_EQ(charset_lookup("ROMAN8"), 0);
    EXPECT_EQ(charset_lookup("ISO-8859-1"), 1);
    EXPECT_EQ(charset_lookup("LATIN1"), -1);
    EXPECT_EQ(charset_lookup("ROMAN"), -1);
    EXPECT_EQ(charset_lookup("ROMAN88"), -1);
    EXPECT_EQ(charset_lookup(""), -1);
}

// A byte without a counterpart becomes a blank, as 0xFC does. Raising case is not a plain
// subtraction of 0x20: in ISO 8859-1 0xE9 becomes 0xC9, but 0xF7 and 0xFF stay.
TEST(Charset, Conversions)
{
    struct {
        int from, to;
        unsigned char in, out;
        bool upc;
    } cases[] = {
        {0, 1, 0xA0, 0x20, false}, {0, 1, 0xFC, 0x20, false}, {1, 0, 0xA0, 0x20, false},
        {0, 1, 0xAF, 0xA3, false}, {0, 1, 0xBB, 0xA3, false}, {1, 0, 0xA3, 0xBB, false},
        {1, 0, 0xE9, 0xC5, false}, {0, 1, 0xC5, 0xC9, true},  {0, 1, 0xC5, 0xE9, false},
        {0, 1, 'a', 'a', false},   {0, 1, 'a', 'A', true},    {1, 0, 0x9F, 0xEE, false}, {1, 0, 0x9E, 0x9E, false},
        {1, 0, 0xFF, 0xEF, false}, {1, 0, 0xF7, 0x20, false}, {1, 0, 0xE9, 0xDC, true},
        {1, 1, 0xE9, 0xC9, true},  {1, 1, 0xF7, 0xF7, true},  {1, 1, 0xFF, 0xFF, true},
        {0, 0, 0xC5, 0xDC, true},  {0, 0, 0xF1, 0xF0, true},  {0, 0, 'z', 'Z', true},
        {0, 0, 0xC5, 0xC5, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(conv(c.from, c.to, c.in, c.upc), c.out)
            << c.from << "->" << c.to << " " << std::hex << (int)c.in << (c.upc ? " upc" : "");
}

TEST(Charset, RoundTripOfEveryMappedByte)
{
    // every HP-ROMAN8 byte whose ISO byte is 0x80 or more comes back, except
    // 0xAF, which shares its ISO byte with 0xBB
    for (int c = 0; c < 256; c++) {
        unsigned char i = conv(0, 1, (unsigned char)c);
        // These bytes are not sent back, because the other direction does change some of them:
        // 0x9F becomes 0xEE.
        if (c < 0xA0) {
            EXPECT_EQ(i, c);
            continue;
        }
        if (i < 0x80 || c == 0xAF) continue;
        EXPECT_EQ(conv(1, 0, i), c) << std::hex << c;
    }
}

TEST(Charset, CopyFormsAndBadPairs)
{
    const unsigned char src[] = {'a', 0xC5, 0xBB, 'Z'};
    unsigned char dst[4] = {0};
    ASSERT_EQ(kv__charset_copy(0, 1, src, dst, 4), 0);
    const unsigned char want[] = {'a', 0xE9, 0xA3, 'Z'};
    EXPECT_EQ(memcmp(dst, want, 4), 0);
    ASSERT_EQ(kv__charset_copy_upc(0, 1, src, dst, 4), 0);
    const unsigned char want_upc[] = {'A', 0xC9, 0xA3, 'Z'};
    EXPECT_EQ(memcmp(dst, want_upc, 4), 0);
    // Equal set numbers copy unchanged even when the set is unknown; the upc form refuses such a
    // pair, as 2, 2 below.
    ASSERT_EQ(kv__charset_copy(7, 7, src, dst, 4), 0);
    EXPECT_EQ(memcmp(dst, src, 4), 0);

    unsigned char buf[4];
    memcpy(buf, src, 4);
    // Cleared before each refused call, so an EINVAL left from earlier can't satisfy the check.
    errno = 0;
    EXPECT_EQ(kv__charset_map(1, 2, buf, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    // A refused pair leaves the buffer untouched.
    EXPECT_EQ(memcmp(buf, src, 4), 0);
    errno = 0;
    EXPECT_EQ(kv__charset_map_upc(2, 2, buf, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(memcmp(buf, src, 4), 0);
    errno = 0;
    EXPECT_EQ(kv__charset_copy_upc(0, 3, src, dst, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kv__charset_map(2, 2, buf, 4), 0);
}
