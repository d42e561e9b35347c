// The remote debugger's message buffer: the encoding of every field, and
// decoding that never reads past a message.
#include "rdbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logcapture.h"

// Copies the whole frame, the four length bytes in front included, so a test can compare a message
// byte by byte.
static std::vector<uint8_t> frame_of(const rd_msgbuf& b)
{
    return std::vector<uint8_t>(b.frame(), b.frame() + b.frame_size());
}

TEST(RdBuffer, EncodesFieldsBigEndianBehindTheLength)
{
    rd_msgbuf b;
    b.reset_send();
    b.put_u16(0x0102);
    b.put_u32(0x03040506);
    b.put_byte(0x07);
    b.put_str("ab", 2);
    b.put_str("", 0);
    // put_blob hands back room for the caller to fill. The count in front is 4 for three bytes
    // because it includes the NUL stored after them.
    uint8_t* p = b.put_blob(3);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "xyz", 3);
    b.finish();
    ASSERT_TRUE(b.ok());
    // The length counts what follows it: 2 + 4 + 1 for the numbers, 2 + 3 for "ab", 2 + 1 for the
    // empty text and 4 + 4 for the blob make 23.
    std::vector<uint8_t> want = {0, 0, 0, 23,  1, 2,  3, 4, 5, 6,  7,  0, 3, 'a', 'b', 0,  0, 1, 0,
                                 0, 0, 0, 4, 'x', 'y', 'z', 0};
    EXPECT_EQ(frame_of(b), want);
    EXPECT_EQ(b.payload_size(), 23u);
    // A reset starts the next message from scratch.
    b.reset_send();
    b.put_u16(9);
    b.finish();
    EXPECT_EQ(frame_of(b), (std::vector<uint8_t>{0, 0, 0, 2, 0, 9}));
}

TEST(RdBuffer, GrowsForLargeMessagesAndCutsOverlongTexts)
{
    rd_msgbuf b;
    b.reset_send();
    std::string big(200000, 'q');
    b.put_str(big);
    b.finish();
    ASSERT_TRUE(b.ok());
    // The count says 65535 (the longest text plus its NUL).
    EXPECT_EQ(b.payload_size(), 2u + rd_msgbuf::MAX_STR + 1);
    // The text's count follows the four length bytes, so it sits at frame offsets 4 and 5. Cutting
    // the text is no error: ok() stays true.
    EXPECT_EQ(b.frame()[4], 0xff);
    EXPECT_EQ(b.frame()[5], 0xff);
    EXPECT_EQ(b.frame()[b.frame_size() - 1], 0);
}

// Puts bare payload bytes, with no length in front, into the receive area. The function returns
// void because ASSERT_NE needs that, and a failure leaves only this helper, not the calling test.
static void load(rd_msgbuf& b, const std::vector<uint8_t>& bytes)
{
    b.reset_recv();
    uint8_t* p = b.alloc_recv((uint32_t)bytes.size());
    ASSERT_NE(p, nullptr);
    if (!bytes.empty())
        std::memcpy(p, bytes.data(), bytes.size());
}

TEST(RdBuffer, DecodesWhatItEncodes)
{
    rd_msgbuf b;
    load(b, {0xbe, 0xef, 0, 1, 2, 3, 0, 4, 'a', 'b', 'c', 0});
    uint16_t v16;
    uint32_t v32;
    std::string s;
    ASSERT_TRUE(b.get_u16(&v16));
    EXPECT_EQ(v16, 0xbeef);
    ASSERT_TRUE(b.get_u32(&v32));
    EXPECT_EQ(v32, 0x00010203u);
    ASSERT_TRUE(b.get_str(&s));
    EXPECT_EQ(s, "abc");
    // 2 + 4 + 2 + 4 = 12 bytes: the text's NUL is consumed although it is not part of the string.
    EXPECT_EQ(b.read_offset(), b.recv_size());
    // The area is held until it is reset.
    EXPECT_EQ(b.alloc_recv(4), nullptr);
}

TEST(RdBuffer, StrEndsAtItsFirstNulOrItsCount)
{
    // The offset moves by the count, not by the text found: in the first case 2 + 5 = 7, though
    // only "a" comes back. The byte 9 in the second case lies beyond the count and stays unread.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
        uint32_t next;   // read offset afterwards
    } cases[] = {
        {{0, 5, 'a', 0, 'b', 'c', 0}, "a", 7},      // a NUL inside the count
        {{0, 2, 'x', 'y', 9}, "xy", 4},             // no NUL: the counted bytes
        {{0, 0}, "", 2},                            // an empty count
    };
    for (const Case& c : cases) {
        rd_msgbuf b;
        load(b, c.bytes);
        std::string s;
        ASSERT_TRUE(b.get_str(&s));
        EXPECT_EQ(s, c.text);
        EXPECT_EQ(b.read_offset(), c.next);
    }
}

TEST(RdBuffer, RefusesToReadPastTheMessage)
{
    LogCapture log("D1");
    struct Case {
        std::vector<uint8_t> bytes;
        int field;          // 0 u16, 1 u32, 2 str
        const char* what;
    } cases[] = {
        {{}, 0, "16bit Integer"},
        {{1}, 0, "16bit Integer"},
        {{1, 2, 3}, 1, "32bit Integer"},
        {{0}, 2, "String"},
        {{0, 9, 'a', 'b', 'c'}, 2, "String"},        // count beyond the message
        {{0xff, 0xff}, 2, "String"},
    };
    for (const Case& c : cases) {
        rd_msgbuf b;
        load(b, c.bytes);
        uint16_t v16;
        uint32_t v32;
        std::string s = "unchanged";
        // Each case makes one read on a fresh buffer, so a failure is reported at offset 0.
        bool ok = c.field == 0 ? b.get_u16(&v16) : c.field == 1 ? b.get_u32(&v32) : b.get_str(&s);
        EXPECT_FALSE(ok) << c.what;
        // A failed read consumes nothing. With {0, 9, 'a', 'b', 'c'} the count itself is readable,
        // but only three of its nine bytes follow, so the offset stays before the count.
        EXPECT_EQ(b.read_offset(), 0u);
        EXPECT_EQ(s, "unchanged");
        EXPECT_TRUE(log.has(std::string("Expected ") + c.what + " at offset 0")) << c.what;
    }
}
