// Message buffer: wire elements in both byte orders, alignment, growth of
// the send side and the sticky decode failure of the receive side.
#include "buffer.h"
#include "charset.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Takes the message buffer through its send and receive halves. A test writes elements with the
// Put calls, payload() sets the length and copies out what follows the length word, and reply()
// loads bytes as a received message for the Get calls. Several tests feed the output of payload()
// back through reply(), so the two halves are checked against a literal byte list and against each
// other. BufPtr owns each Buffer and ends it with Buffer_Free, while blocks lent to a buffer
// belong to the test.
struct BufDel {
    void operator()(Buffer* b) const { Buffer_Free(b); }
};
using BufPtr = std::unique_ptr<Buffer, BufDel>;

// The local order is that of the host, so remote_order alone decides whether numbers are reversed
// on the wire.
BufPtr make(int remote_order)
{
    BufPtr b(Buffer_New());
    Buffer_SetLocalByteOrder(b.get(), Buffer_HostByteOrder());
    Buffer_SetRemoteByteOrder(b.get(), remote_order);
    return b;
}

// The length is set before the bytes are read, and the four bytes of the length word are skipped.
// Buffer_SendSize counts that word too, so the range ends with the last payload byte. The result
// is a copy and outlives later changes to the buffer.
std::vector<unsigned char> payload(Buffer* b)
{
    Buffer_SetLength(b);
    const unsigned char* d = Buffer_SendData(b);
    return std::vector<unsigned char>(d + 4, d + Buffer_SendSize(b));
}

// Loads bytes as a reply.
void reply(Buffer* b, const std::vector<unsigned char>& bytes)
{
    Buffer_ResetRecv(b);
    unsigned char* p = Buffer_RecvAlloc(b, (uint32_t)bytes.size());
    // A failed ASSERT leaves only reply(), so the calling test would go on.
    ASSERT_NE(p, nullptr);
    // data() of an empty vector may be null, which memcpy must not be given even for a size of 0.
    if (!bytes.empty())
        std::memcpy(p, bytes.data(), bytes.size());
}

using Bytes = std::vector<unsigned char>;

}  // namespace

// Both orders start out equal, so nothing is reversed until they are set. StrAndNzstr leaves the
// character sets at -1 and expects its texts unconverted.
TEST(Buffer, NewHasDefaults)
{
    BufPtr b(Buffer_New());
    EXPECT_EQ(b->local_byteorder, 1234);
    EXPECT_EQ(b->remote_byteorder, 1234);
    EXPECT_EQ(b->local_charset, -1);
    EXPECT_EQ(b->remote_charset, -1);
}

// Elements follow each other without padding: 1 + 2 + 4 + 4 = 11 bytes. 0x1234 goes out as 12 34
// or 34 12, and -2 as FF FF FF FE or its reverse.
TEST(Buffer, IntegersInBothOrders)
{
    struct {
        int order;
        Bytes want;
    } cases[] = {
        {BUFFER_BIG_ENDIAN, {0x7F, 0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}},
        {BUFFER_LITTLE_ENDIAN, {0x7F, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}},
    };
    for (auto& c : cases) {
        BufPtr b = make(c.order);
        Buffer_Put_int8(b.get(), 0x7F);
        Buffer_Put_int16(b.get(), 0x1234);
        Buffer_Put_int32(b.get(), 1);
        Buffer_Put_int32(b.get(), -2);
        Bytes got = payload(b.get());
        EXPECT_EQ(got, c.want) << c.order;
        // and back
        reply(b.get(), got);
        int8_t i8;
        int16_t i16;
        int32_t a, m;
        EXPECT_EQ(Buffer_Get_int8(b.get(), &i8), 0);
        EXPECT_EQ(Buffer_Get_int16(b.get(), &i16), 0);
        EXPECT_EQ(Buffer_Get_int32(b.get(), &a), 0);
        EXPECT_EQ(Buffer_Get_int32(b.get(), &m), 0);
        EXPECT_EQ(i8, 0x7F);
        EXPECT_EQ(i16, 0x1234);
        EXPECT_EQ(a, 1);
        EXPECT_EQ(m, -2);
        EXPECT_EQ(Buffer_DecodeFailed(b.get()), 0);
    }
}

// The length word ignores the remote order, which is little-endian here. The payload of 0x0102
// bytes gives 0 0 1 2, and the send size adds the word's own four bytes: 0x0106.
TEST(Buffer, LengthWordIsBigEndian)
{
    BufPtr b = make(BUFFER_LITTLE_ENDIAN);
    Buffer_Put_bytes(b.get(), 0x0102);
    Buffer_SetLength(b.get());
    const unsigned char* d = Buffer_SendData(b.get());
    EXPECT_EQ(Bytes(d, d + 4), (Bytes{0, 0, 1, 2}));
    EXPECT_EQ(Buffer_SendSize(b.get()), 0x0106u);
}

TEST(Buffer, NumbersReverseAsAWhole)
{
    const unsigned char v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BufPtr same = make(Buffer_HostByteOrder());
    Buffer_Put_number(same.get(), v, 8);
    EXPECT_EQ(payload(same.get()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // Picks whichever order the host does not have, so the reversal is exercised on either kind of
    // host.
    int other = Buffer_HostByteOrder() == 1234 ? 4321 : 1234;
    BufPtr diff = make(other);
    Buffer_Put_number(diff.get(), v, 8);
    Bytes wire = payload(diff.get());
    EXPECT_EQ(wire, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    reply(diff.get(), wire);
    unsigned char back[8];
    EXPECT_EQ(Buffer_Get_number(diff.get(), back, 8), 0);
    EXPECT_EQ(std::memcmp(back, v, 8), 0);
}

// A str carries a 16-bit length that counts its terminating zero, so the empty string is 0 1 0 and
// "ab" has length 3. An nzstr is the bare characters, with neither length nor terminator, and the
// upc form raises 'q' and leaves '!' alone.
TEST(Buffer, StrAndNzstr)
{
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    Buffer_Put_str(b.get(), "");
    Buffer_Put_str(b.get(), "ab");
    Buffer_Put_nzstr(b.get(), "xyz", 3);
    Buffer_Put_nzstr_upc(b.get(), "q!", 2);
    EXPECT_EQ(payload(b.get()),
              (Bytes{0, 1, 0, 0, 3, 'a', 'b', 0, 'x', 'y', 'z', 'Q', '!'}));
}

TEST(Buffer, TextsConvertBetweenCharsets)
{
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    Buffer_SetLocalCharset(b.get(), CHARSET_ROMAN8);
    Buffer_SetRemoteCharset(b.get(), CHARSET_ISO88591);
    unsigned char r8 = 0;
    unsigned char iso = 0xE9;  // e acute
    // The local byte is taken from the conversion itself, so the test doesn't hold a second copy
    // of the table.
    kv__charset_copy(CHARSET_ISO88591, CHARSET_ROMAN8, &iso, &r8, 1);
    char text[3] = {'e', (char)r8, 0};
    Buffer_Put_str(b.get(), text);
    Bytes wire = payload(b.get());
    EXPECT_EQ(wire, (Bytes{0, 3, 'e', 0xE9, 0}));
    reply(b.get(), wire);
    char* got = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(Buffer_Get_lstr(b.get(), &got, &len), 0);
    // The wire length of 3 includes the terminator, the length handed back does not.
    EXPECT_EQ(len, 2u);
    EXPECT_EQ((unsigned char)got[1], r8);
}

// At an offset that is already a multiple of 4, align adds a full 4 bytes and pad adds none: 8
// becomes 12 or stays 8. Elsewhere both go to the next multiple, as 9 to 12.
TEST(Buffer, AlignAndPad)
{
    struct {
        uint32_t before;
        bool align;
        uint32_t added;
    } cases[] = {
        {8, true, 4}, {9, true, 3}, {8, false, 0}, {9, false, 3}, {0, true, 4}, {11, false, 1},
    };
    for (auto& c : cases) {
        BufPtr b = make(BUFFER_BIG_ENDIAN);
        Buffer_Put_bytes(b.get(), c.before);
        if (c.align)
            Buffer_Put_align(b.get(), 4);
        else
            Buffer_Put_pad(b.get(), 4);
        EXPECT_EQ(b->send_len - c.before, c.added) << c.before << " align " << c.align;
    }
}

// The receiver mirrors align, so offset 12 moves on to 16. Landing exactly on the end (size 16) is
// allowed, but from 13 in a reply of 15 the target 16 lies outside, and the offset stays where it
// was.
TEST(Buffer, ReceiverAlign)
{
    struct {
        uint32_t offset, size;
        int rc;
        uint32_t after;
    } cases[] = {
        {12, 20, 0, 16}, {13, 20, 0, 16}, {13, 15, -1, 13}, {12, 16, 0, 16},
    };
    for (auto& c : cases) {
        LogCapture log("P9");
        BufPtr b = make(BUFFER_BIG_ENDIAN);
        reply(b.get(), Bytes(c.size, 0));
        const unsigned char* p;
        // Used only to move the receive offset; the pointer is not looked at.
        Buffer_Get_bytes(b.get(), c.offset, &p);
        EXPECT_EQ(Buffer_Get_align(b.get(), 4), c.rc) << c.offset;
        EXPECT_EQ(b->recv_off, c.after) << c.offset;
        EXPECT_EQ(log.text(), "") << "an align past the end fails without a log line";
    }
}

// An object is a 32-bit size and its bytes, without padding. Size 0 is valid here, whereas a str
// of length 0 is a decode failure.
TEST(Buffer, ObjectsIncludingEmpty)
{
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    unsigned char* p = Buffer_Put_object(b.get(), 3);
    ASSERT_NE(p, nullptr);
    // The space is filled before the next Put, since a growing buffer can move its data.
    std::memcpy(p, "abc", 3);
    Buffer_Put_object(b.get(), 0);
    Bytes wire = payload(b.get());
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0}));
    reply(b.get(), wire);
    uint32_t size = 99;
    const unsigned char* data = nullptr;
    EXPECT_EQ(Buffer_Get_object(b.get(), &size, &data), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    EXPECT_EQ(Buffer_Get_object(b.get(), &size, &data), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Buffer_DecodeFailed(b.get()), 0);
}

// The offset in the log is where the missing part should begin: 2 after a str length, 4 after an
// object size. In the reply 0 5 'a' the length asks for five bytes and one is left.
TEST(Buffer, DecodeFailureIsStickyAndLoggedOnce)
{
    struct {
        Bytes reply;
        bool object;
        const char* log;
    } cases[] = {
        {{0, 0}, false, "Expected String value at offset 2"},       // str of length 0
        {{0, 5, 'a'}, false, "Expected String value at offset 2"},  // str past the end
        {{0}, false, "Expected String length at offset 0"},
        {{0, 0, 0, 9, 1}, true, "Expected Object value at offset 4"},
        {{0, 0, 0}, true, "Expected Object size at offset 0"},
    };
    for (auto& c : cases) {
        LogCapture log("P1");
        BufPtr b = make(BUFFER_BIG_ENDIAN);
        Buffer_SetOperation(b.get(), "idb_get()");
        reply(b.get(), c.reply);
        if (c.object) {
            // Starts from values other than 0 and null, so the checks show that the failing call
            // clears them.
            uint32_t size = 7;
            const unsigned char* data = reinterpret_cast<const unsigned char*>("x");
            EXPECT_EQ(Buffer_Get_object(b.get(), &size, &data), -1);
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(data, nullptr);
        } else {
            char* s = nullptr;
            EXPECT_EQ(Buffer_Get_lstr(b.get(), &s, nullptr), -1);
            // A failed string get yields an empty string, not null as for an object.
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, "");
        }
        // later gets fail silently with cleared outputs
        int32_t v = 5;
        EXPECT_EQ(Buffer_Get_int32(b.get(), &v), -1);
        EXPECT_EQ(v, 0);
        std::string t = log.text();
        EXPECT_NE(t.find(std::string("Unable to decode message. ") + c.log), std::string::npos)
            << t;
        EXPECT_NE(t.find("Occurred during idb_get()"), std::string::npos);
        // The second search starts one character past the first match, so it finds only a repeated
        // message.
        EXPECT_EQ(t.find("Unable to decode", t.find("Unable to decode") + 1), std::string::npos)
            << "logged once: " << t;
        EXPECT_EQ(Buffer_DecodeFailed(b.get()), -1);
    }
}

// The last counted byte gives way to the terminator, so 'c' is lost and "ab" remains. The byte
// after the element, 'Z', must still be intact for the next get.
TEST(Buffer, StrWithoutTerminatorEndsInsideTheElement)
{
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    reply(b.get(), Bytes{0, 3, 'a', 'b', 'c', 'Z'});
    char* s = nullptr;
    EXPECT_EQ(Buffer_Get_lstr(b.get(), &s, nullptr), 0);
    EXPECT_STREQ(s, "ab");
    int8_t next;
    EXPECT_EQ(Buffer_Get_int8(b.get(), &next), 0);
    EXPECT_EQ(next, 'Z');
}

// A request for 0 bytes fails even though two are left, and the pointer is cleared.
TEST(Buffer, GetBytesOfZeroFails)
{
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    reply(b.get(), Bytes{1, 2});
    const unsigned char* p = reinterpret_cast<const unsigned char*>("x");
    EXPECT_EQ(Buffer_Get_bytes(b.get(), 0, &p), -1);
    EXPECT_EQ(p, nullptr);
}

TEST(Buffer, SendGrowsFromStaticBlockKeepingPayload)
{
    static unsigned char block[32768];
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    Buffer_SetSendBlock(b.get(), block, sizeof block, 0);
    Buffer_ResetSend(b.get());
    for (int i = 0; i < 8000; i++)
        Buffer_Put_int32(b.get(), i);
    EXPECT_EQ(Buffer_SendData(b.get()), block);
    int i = 8000;
    // Only a move off the block ends this loop. The length word and 8,191 integers fill the 32,768
    // bytes exactly, so the put of 8191 moves the data and leaves i at 8192.
    while (Buffer_SendData(b.get()) == block)
        Buffer_Put_int32(b.get(), i++);
    // moved when the 8,192nd payload word no longer fitted: W + 256 words
    EXPECT_EQ(i, 8192);
    EXPECT_EQ(b->send_cap, 8193u + 256);
    for (; i < 9000; i++)
        Buffer_Put_int32(b.get(), i);
    EXPECT_EQ(Buffer_SendFailed(b.get()), 0);
    Bytes wire = payload(b.get());
    // Must hold before the loop indexes the bytes: 9,000 words of 4.
    ASSERT_EQ(wire.size(), 36000u);
    for (i = 0; i < 9000; i++) {
        uint32_t v = (uint32_t)wire[(size_t)i * 4] << 24 | (uint32_t)wire[(size_t)i * 4 + 1] << 16 |
                     (uint32_t)wire[(size_t)i * 4 + 2] << 8 | wire[(size_t)i * 4 + 3];
        ASSERT_EQ(v, (uint32_t)i) << i;
    }
    // A reset goes back to the lent block, even after growth.
    Buffer_ResetSend(b.get());
    Buffer_Put_int8(b.get(), 1);
    EXPECT_EQ(Buffer_SendData(b.get()), block);
}

// The length word and three integers fill the 16 bytes. Puts that fail still count in send_len: 16
// for four integers, 2 for the str length and 4 for "abc" with its zero.
TEST(Buffer, NoGrowthFailsButKeepsLength)
{
    unsigned char block[16];
    LogCapture log("P1");
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    Buffer_SetSendBlock(b.get(), block, sizeof block, 1);
    Buffer_SetOperation(b.get(), "idb_put()");
    EXPECT_EQ(Buffer_Put_int32(b.get(), 1), 0);
    EXPECT_EQ(Buffer_Put_int32(b.get(), 2), 0);
    EXPECT_EQ(Buffer_Put_int32(b.get(), 3), 0);
    EXPECT_EQ(Buffer_Put_int32(b.get(), 4), -1);
    EXPECT_EQ(Buffer_Put_str(b.get(), "abc"), -1);
    EXPECT_EQ(b->send_len, 16u + 2 + 4);
    EXPECT_EQ(Buffer_SendFailed(b.get()), -1);
    EXPECT_TRUE(log.has("Buffer allocation failed (4 bytes, offset 12)"));
    EXPECT_TRUE(log.has("Occurred during idb_put()"));
    // The failure lasts until the reset, which also makes the block's room available again.
    Buffer_ResetSend(b.get());
    EXPECT_EQ(Buffer_SendFailed(b.get()), 0);
    EXPECT_EQ(Buffer_Put_int32(b.get(), 4), 0);
}

// A reply of 64 bytes still fits the block and one of 65 doesn't. The last argument of
// Buffer_SetRecvBlock decides what follows: 0 allows other memory, 1 gives null.
TEST(Buffer, ReplyLargerThanStaticBlockUsesHeap)
{
    static unsigned char block[64];
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    Buffer_SetRecvBlock(b.get(), block, sizeof block, 0);
    EXPECT_EQ(Buffer_RecvAlloc(b.get(), 64), block);
    Buffer_ResetRecv(b.get());
    unsigned char* p = Buffer_RecvAlloc(b.get(), 65);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, block);
    Buffer_ResetRecv(b.get());
    Buffer_SetRecvBlock(b.get(), block, sizeof block, 1);
    EXPECT_EQ(Buffer_RecvAlloc(b.get(), 65), nullptr);
}

// 70,000 characters exceed 65,535, the most a 16-bit length can hold.
TEST(Buffer, OverlongStrIsRefused)
{
    LogCapture log("P1");
    BufPtr b = make(BUFFER_BIG_ENDIAN);
    std::string big(70000, 'x');
    EXPECT_EQ(Buffer_Put_str(b.get(), big.c_str()), -1);
    EXPECT_EQ(Buffer_SendFailed(b.get()), -1);
}
