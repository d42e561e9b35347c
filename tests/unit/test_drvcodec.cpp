// The DMDRV message codec and the wait step of the driver client.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drv.h"

namespace {

// Reads four bytes starting at offset at, highest byte first. The casts come before the shifts
// because a byte of 0x80 or more shifted left by 24 does not fit in an int. The caller keeps at +
// 3 inside the buffer.
uint32_t word(const unsigned char* b, int at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

TEST(DrvCodec, RequestLayoutIsBigEndianWithStringReferences)
{
    drv_out m;
    m.code = DMDRV_SET;
    std::string path = "d.e.text", value = "ab";
    m.str(0, path);
    m.num(1, DRV_STRING);
    m.str(2, value);
    m.num(3, -2);
    std::vector<unsigned char> b(8192 + DRV_BUF_EXTRA);
    long n = drv_encode(m, b.data(), b.size(), 8192);
    // 92 bytes of header, then "d.e.text" and "ab" with their zero bytes, 9 and 3, make 104. The
    // second word holds 100, the total less 4.
    ASSERT_EQ(n, 92 + 9 + 3);
    EXPECT_EQ(word(b.data(), 0), (uint32_t)n);
    EXPECT_EQ(word(b.data(), 4), (uint32_t)(88 + 12));
    EXPECT_EQ(word(b.data(), 8), 0u);
    EXPECT_EQ(word(b.data(), 12), (uint32_t)DMDRV_SET);
    EXPECT_EQ(word(b.data(), 16), 1u);            // offset 0 + 1
    EXPECT_EQ(word(b.data(), 20), (uint32_t)DRV_STRING);
    EXPECT_EQ(word(b.data(), 24), 10u);           // after "d.e.text\0"
    EXPECT_EQ(word(b.data(), 28), 0xFFFFFFFEu);
    EXPECT_EQ(std::memcmp(b.data() + 92, "d.e.text\0ab\0", 12), 0);
}

TEST(DrvCodec, RawBytesHaveNoZeroAndANullStringIsReferenceZero)
{
    drv_out m;
    m.code = DMDRV_SET;
    // The length is passed because the text starts with a zero byte; built from the literal alone,
    // the string would be empty.
    std::string bytes("\0x\0", 3);
    m.raw(2, bytes);
    m.str(0, (const char*)nullptr);
    std::vector<unsigned char> b(200);
    long n = drv_encode(m, b.data(), b.size(), 100);
    // 92 + 3: the raw bytes get no zero byte and the null string adds no data.
    ASSERT_EQ(n, 95);
    EXPECT_EQ(word(b.data(), 16), 0u);
    EXPECT_EQ(word(b.data(), 24), 1u);
}

TEST(DrvCodec, DataBeyondTheProtocolMemoryIsRefused)
{
    std::vector<unsigned char> b(8192 + DRV_BUF_EXTRA);
    // The zero byte counts: 8191 characters fill the 8192 bytes exactly, 8192 characters need one
    // byte more.
    struct { size_t len; bool fits; } cases[] = {{8191, true}, {8192, false}, {9000, false}};
    for (auto& c : cases) {
        std::string s(c.len, 'x');
        drv_out m;
        m.code = DMDRV_SET;
        m.str(2, s);
        EXPECT_EQ(drv_encode(m, b.data(), b.size(), 8192) >= 0, c.fits) << c.len;
    }
}

TEST(DrvCodec, ReferencesAreCheckedAgainstTheDataArea)
{
    drv_out m;
    m.code = DMDRV_GET;
    std::string v = "value";
    m.num(1, DRV_STRING);
    m.str(2, v);
    std::vector<unsigned char> b(300);
    long n = drv_encode(m, b.data(), b.size(), 200);
    drv_in in;
    ASSERT_TRUE(drv_decode(b.data(), (size_t)n, &in));
    std::string s;
    EXPECT_TRUE(in.text(2, &s));
    EXPECT_EQ(s, "value");
    EXPECT_TRUE(in.text(0, &s));   // reference 0: the empty string
    EXPECT_EQ(s, "");
    // The data area is the 6 bytes of "value" and its zero byte, and a reference is offset + 1. So
    // 6 names the zero byte itself and 7 lies one past the end.
    struct { uint32_t ref; bool ok; } refs[] = {{1, true}, {5, true}, {6, true}, {7, false}, {0xFFFFFFFF, false}};
    for (auto& r : refs) {
        in.p[2] = r.ref;
        EXPECT_EQ(in.text(2, &s), r.ok) << r.ref;
    }
    // Without its zero byte the text is not read.
    drv_in cut;
    ASSERT_TRUE(drv_decode(b.data(), (size_t)n - 1, &cut));
    EXPECT_FALSE(cut.text(2, &s));
    EXPECT_FALSE(drv_decode(b.data(), 91, &cut));
}

TEST(DrvCodec, RandomRepliesNeverReadOutside)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        size_t n = 92 + rng() % 64;
        std::vector<unsigned char> b(n);
        for (auto& c : b)
            c = (unsigned char)rng();
        drv_in in;
        ASSERT_TRUE(drv_decode(b.data(), n, &in));
        for (int p = 0; p < DRV_NPARAM; p++) {
            // At most 63 data bytes follow the header, so references below 80 fall both inside and
            // behind them.
            in.p[p] %= 80;
            std::string s;
            if (in.text(p, &s))
                ASSERT_LE(s.size(), n - 92);
        }
    }
}

TEST(DrvWaitStep, IdleAndKeepaliveTimeouts)
{
    // An idle time of 30 splits into steps of 10; 15 does not, so its step drops to 1.
    struct { int idle, keepalive, step; } cases[] = {
        {0, 0, 0},     // no limit
        {30, 0, 10},   // three empty steps
        {15, 0, 1},
        {0, 2, 10},    // keepalive timeout 10 s
        {0, 1, 1},     // 5 s
        {0, 3, 1},     // 15 s
        {30, 2, 1},    // idle step 10 and k <= 10
        {30, 20, 10},
        {15, 20, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(drv_wait_step(c.idle, c.keepalive), c.step) << c.idle << " " << c.keepalive;
}

}  // namespace
