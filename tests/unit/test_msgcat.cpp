// Message catalogue files, sound and damaged, and the small helpers of the
// tools module.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "msgcat.h"
#include "tools.h"
#include "tmpdir.h"

namespace {

// Builds message catalogues in memory, writes them to temporary files and reads them back through
// msgcat_open and msgcat_get, usually in both load modes. Set and Msg describe the contents, build
// lays them out as bytes, and the damage tests overwrite single words of a good image with set32
// at offsets that follow from that layout. A change to the layout in build therefore has to be
// carried into those offsets. The last tests cover the NLSPATH search, which changes the process
// environment, and the bit, byte and error text helpers.
struct Msg {
    int32_t id;
    std::string text;
    // Goes unchanged into the third word of the message header; nonzero marks the message as
    // invalid.
    int32_t bad;
};
// The sets of a catalogue are listed by ascending id, as the reader refuses a file whose sets are
// out of order.
struct Set {
    int32_t id;
    std::vector<Msg> msgs;
    int32_t bad;
};

// Appends the four bytes in the byte order of the machine running the test.
void put32(std::string& s, int32_t v) { s.append((const char*)&v, 4); }
// Overwrites in place, so four bytes must already exist from position at onwards.
void set32(std::string& s, size_t at, int32_t v) { std::memcpy(&s[at], &v, 4); }

// A catalogue as gencat writes it: header, then per set its header, its
// message headers and its text block. With valid_count the header counts
// only the sets not marked invalid.
std::string build(const std::vector<Set>& sets, bool valid_count = false)
{
    // The header is 28 bytes: eight of magic and five words. The version lies at offset 8, the set
    // count at 20 and the offset of the first set at 24.
    std::string s = "*nazgul*";
    put32(s, 1);
    put32(s, 1);
    put32(s, 0);
    int32_t count = 0;
    for (const Set& st : sets)
        count += !valid_count || !st.bad;
    put32(s, count);
    put32(s, 28);
    for (size_t k = 0; k < sets.size(); k++) {
        const Set& st = sets[k];
        size_t here = s.size();
        std::string text, mh;
        for (const Msg& m : st.msgs) {
            put32(mh, m.id);
            // Offsets are relative to the set's own text block, so the size is taken before the
            // text is appended. For "one", "two", "five" they are 0, 4 and 8.
            put32(mh, (int32_t)text.size());
            put32(mh, m.bad);
            text += m.text;
            text += '\0';
        }
        // A set header is seven words, 28 bytes, and its message headers follow directly. The
        // first sample set starts at 28, its message headers at 56 and, after three of 12 bytes,
        // its text at 92.
        int32_t msg_off = (int32_t)here + 28, text_off = msg_off + (int32_t)mh.size();
        put32(s, st.id);
        // The offset of the next set, or 0 for the last one. With 13 bytes of text at 92, the
        // second sample set starts at 105.
        put32(s, k + 1 < sets.size() ? text_off + (int32_t)text.size() : 0);
        put32(s, msg_off);
        put32(s, text_off);
        put32(s, (int32_t)text.size());
        put32(s, (int32_t)st.msgs.size());
        put32(s, st.bad);
        s += mh + text;
    }
    return s;
}

// The ids leave gaps on purpose, messages 3 and 4 and sets 2 and 3, so that lookups can miss
// between entries as well as past the end.
const std::vector<Set> sample = {
    {1, {{1, "one", 0}, {2, "two", 0}, {5, "five", 0}}, 0},
    {4, {{1, "four one", 0}, {7, "four seven", 0}}, 0},
};

// The caller has to unlink the returned path.
std::string write_file(const std::string& body)
{
    // An array and not a pointer to a literal, because mkstemp writes the generated name over the
    // X characters.
    char path[] = "/tmp/msgcatXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
    close(fd);
    return path;
}

std::string get(int h, int set, int msg) { return msgcat_get(h, set, msg, "<none>"); }

TEST(MsgCat, LooksUpSetsAndMessagesInBothModes)
{
    std::string path = write_file(build(sample));
    for (int mode : {MC_LOAD_ALL, MC_LOAD_LAZY}) {
        int h = msgcat_open(path.c_str(), mode);
        ASSERT_GE(h, 0);
        EXPECT_EQ(get(h, 1, 1), "one");
        EXPECT_EQ(get(h, 1, 5), "five");
        // Id 3 falls into the gap between 2 and 5, and 6 lies past the last message; a search must
        // not settle for a neighbour.
        EXPECT_EQ(get(h, 1, 3), "<none>");
        EXPECT_EQ(get(h, 1, 6), "<none>");
        EXPECT_EQ(get(h, 4, 7), "four seven");
        EXPECT_EQ(get(h, 4, 1), "four one");
        EXPECT_EQ(get(h, 2, 1), "<none>");
        EXPECT_EQ(get(h, 9, 1), "<none>");
        // The extreme ids would overflow a lookup that compared by subtracting.
        EXPECT_EQ(get(h, INT32_MIN, INT32_MIN), "<none>");
        EXPECT_EQ(get(h, INT32_MAX, 1), "<none>");
        EXPECT_EQ(get(h, 1, INT32_MAX), "<none>");
        msgcat_close(h);
        // A closed handle is answered with the default as well.
        EXPECT_EQ(get(h, 1, 1), "<none>");
    }
    unlink(path.c_str());
}

TEST(MsgCat, InvalidSetsAndMessagesAreSkipped)
{
    std::vector<Set> sets = {
        {1, {{1, "a", 0}, {2, "gone", 1}, {3, "c", 0}}, 0},
        {2, {{1, "hidden set", 0}}, 1},
        {3, {{1, "three", 0}}, 0},
    };
    // An invalid set does not count: a header that counts only the valid
    // sets still reaches the last one.
    for (bool valid_count : {false, true})
        for (int mode : {MC_LOAD_ALL, MC_LOAD_LAZY}) {
            SCOPED_TRACE(std::string(valid_count ? "valid sets counted" : "all sets counted") +
                         (mode == MC_LOAD_ALL ? ", load all" : ", lazy"));
            std::string path = write_file(build(sets, valid_count));
            int h = msgcat_open(path.c_str(), mode);
            ASSERT_GE(h, 0);
            // Message 2 is present in the file but marked invalid; its neighbour 3 must still be
            // found.
            EXPECT_EQ(get(h, 1, 2), "<none>");
            EXPECT_EQ(get(h, 1, 3), "c");
            EXPECT_EQ(get(h, 2, 1), "<none>");
            EXPECT_EQ(get(h, 3, 1), "three");
            msgcat_close(h);
            unlink(path.c_str());
        }
}

TEST(MsgCat, LoadAllNeedsNoFileAfterOpen)
{
    std::string path = write_file(build(sample));
    int h = msgcat_open(path.c_str(), MC_LOAD_ALL);
    ASSERT_GE(h, 0);
    unlink(path.c_str());
    EXPECT_EQ(get(h, 4, 7), "four seven");
    msgcat_close(h);
}

// Damaged files: every one fails to open with its message, never a crash.
TEST(MsgCat, DamagedFilesFailToOpen)
{
    const std::string good = build(sample);
    // The patches below use offsets inside a set header: 4 for the next set, 12 for the text
    // offset, 16 for the text length and 20 for the message count.
    const size_t set1 = 28, set2 = 28 + 28 + 3 * 12 + 13;  // "one", "two", "five" with NULs
    // Each make returns its own damaged copy of the good image, and message is a part of the
    // expected error text. In the overflow row, offset and length are both 0x7ffffff0; added in 32
    // bits they wrap to -32, which a plain comparison with the file size would accept.
    struct Case {
        const char* what;
        std::function<std::string()> make;
        const char* message;
    } cases[] = {
        {"empty file", [] { return std::string(); }, "corrupt file"},
        {"short header", [&] { return good.substr(0, 20); }, "corrupt file"},
        {"wrong magic", [&] { std::string s = good; s[0] = '#'; return s; }, "corrupt file"},
        {"version 2", [&] { std::string s = good; set32(s, 8, 2); return s; }, "is version 2, we need 1"},
        {"no sets", [&] { std::string s = good; set32(s, 20, 0); return s; }, "has 0 sets!"},
        {"negative sets", [&] { std::string s = good; set32(s, 20, -4); return s; }, "has -4 sets!"},
        {"first set beyond the end", [&] { std::string s = good; set32(s, 24, 1 << 30); return s; }, "corrupt file"},
        {"negative first set", [&] { std::string s = good; set32(s, 24, -28); return s; }, "corrupt file"},
        {"set chain truncated", [&] { return good.substr(0, set2 + 10); }, "corrupt file"},
        {"text block beyond the end", [&] { std::string s = good; set32(s, set1 + 16, 1 << 20); return s; }, "corrupt file"},
        {"text offset negative", [&] { std::string s = good; set32(s, set1 + 12, -1); return s; }, "corrupt file"},
        {"text length overflowing", [&] { std::string s = good; set32(s, set1 + 12, 0x7ffffff0); set32(s, set1 + 16, 0x7ffffff0); return s; }, "corrupt file"},
        {"huge message count", [&] { std::string s = good; set32(s, set1 + 20, 0x7fffffff); return s; }, "corrupt file"},
        {"negative message count", [&] { std::string s = good; set32(s, set1 + 20, -1); return s; }, "corrupt file"},
        {"sets out of order", [&] { std::string s = good; set32(s, set2, 1); return s; }, "corrupt file"},
        {"chain loops", [&] {
             std::string s = good;
             // With a count of 1000 and the second set pointing back to the first, a reader
             // trusting only the count would circle through the same two sets.
             set32(s, 20, 1000);
             set32(s, set2 + 4, (int32_t)set1);
             return s;
         }, "corrupt file"},
    };
    for (const Case& c : cases) {
        std::string path = write_file(c.make());
        for (int mode : {MC_LOAD_ALL, MC_LOAD_LAZY}) {
            testing::internal::CaptureStderr();
            int h = msgcat_open(path.c_str(), mode);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(h, -1) << c.what;
            // Should a damaged file open after all, its handle is closed so that it does not
            // disturb the following cases.
            if (h >= 0)
                msgcat_close(h);
            EXPECT_NE(err.find("Message Catalog System: "), std::string::npos) << c.what << ": " << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        }
        unlink(path.c_str());
    }
}

// A message offset outside its set's text block: load-all refuses the file,
// lazy loading reports it at the first use and gives the default.
TEST(MsgCat, MessageOffsetOutsideTheTextBlock)
{
    std::string s = build(sample);
    // Offset 60 passes the file header, the first set header and the id of its first message. The
    // value 1000 lies far outside the 13-byte text block.
    set32(s, 28 + 28 + 4, 1000);  // first message's text offset
    std::string path = write_file(s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(msgcat_open(path.c_str(), MC_LOAD_ALL), -1);
    int h = msgcat_open(path.c_str(), MC_LOAD_LAZY);
    ASSERT_GE(h, 0);
    // The lazy open succeeded, so the damage shows only when set 1 is needed. Set 4 is intact and
    // must still answer.
    EXPECT_EQ(get(h, 1, 1), "<none>");
    EXPECT_EQ(get(h, 4, 1), "four one");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corrupt file"), std::string::npos);
    msgcat_close(h);
    unlink(path.c_str());
}

// A text block without a final NUL ends at the block's end.
TEST(MsgCat, UnterminatedTextStopsAtTheBlock)
{
    std::string s = build({{1, {{1, "abc", 0}}, 0}});
    s.back() = 'd';  // the NUL of the last text
    // The extra bytes follow the block directly, so a reader looking for a NUL instead of using
    // the block length would return more than "abcd".
    std::string path = write_file(s + "trailing");
    int h = msgcat_open(path.c_str(), MC_LOAD_LAZY);
    ASSERT_GE(h, 0);
    EXPECT_EQ(get(h, 1, 1), "abcd");
    msgcat_close(h);
    unlink(path.c_str());
}

TEST(MsgCat, NamesWithoutSlashFollowNlspath)
{
    scratch_dir scratch("nls");
    std::string d = scratch.path();
    std::string sub = d + "/fr";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string file = sub + "/app.cat";
    FILE* fp = std::fopen(file.c_str(), "wb");
    std::string body = build(sample);
    std::fwrite(body.data(), 1, body.size(), fp);
    std::fclose(fp);
    // Entries are separated by colons, %N stands for the name and %L for LANG. The first entry
    // leads nowhere, so the search has to go on to the second, which becomes fr/app.cat.
    setenv("NLSPATH", (d + "/none/%N:" + d + "/%L/%N.cat").c_str(), 1);
    setenv("LANG", "fr", 1);
    int h = msgcat_open("app", MC_LOAD_LAZY);
    ASSERT_GE(h, 0);
    EXPECT_EQ(get(h, 1, 2), "two");
    msgcat_close(h);
    // The same path now points to a directory de that does not exist.
    setenv("LANG", "de", 1);
    EXPECT_EQ(msgcat_open("app", MC_LOAD_LAZY), -1);
    unsetenv("LANG");
    // This template has no %L, so the file is found with LANG unset.
    setenv("NLSPATH", (d + "/fr/%N.cat").c_str(), 1);
    h = msgcat_open("app", MC_LOAD_LAZY);
    EXPECT_GE(h, 0);
    msgcat_close(h);
    EXPECT_EQ(msgcat_open("", MC_LOAD_LAZY), -1);
    EXPECT_EQ(msgcat_open((d + "/missing.cat").c_str(), MC_LOAD_LAZY), -1);
    // a pipe is refused without being opened (opening it would wait)
    std::string fifo = d + "/pipe.cat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(msgcat_open(fifo.c_str(), MC_LOAD_LAZY), -1);
    EXPECT_EQ(msgcat_open(d.c_str(), MC_LOAD_LAZY), -1);
    unlink(fifo.c_str());
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow.
    unsetenv("NLSPATH");
}

TEST(Tools, RotateAndShift)
{
    // Positive counts go right and negative ones left, taken modulo 32: -33 acts as left by 1, and
    // 32 and INT32_MIN leave the value unchanged. Right shifts fill with zeros, so -1 shifted by
    // 28 gives 15 and not -1.
    struct {
        int32_t a, n, rot, shift;
    } cases[] = {
        {1, 1, INT32_MIN, 0},
        {1, -33, 2, 2},
        {-1, 28, -1, 15},
        {6, 32, 6, 6},
        {INT32_MIN, -1, 1, 0},
        {0x12345678, 8, 0x78123456, 0x00123456},
        {0x12345678, -8, 0x34567812, 0x34567800},
        {5, 0, 5, 5},
        {1, INT32_MIN, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bit_rotate(c.a, c.n), c.rot) << c.a << "," << c.n;
        EXPECT_EQ(bit_shift(c.a, c.n), c.shift) << c.a << "," << c.n;
    }
}

TEST(Tools, SwapBytes16)
{
    unsigned char b[] = {1, 2, 3, 4, 5, 6, 7};
    // The count is in pairs, not bytes: three pairs are swapped and the seventh byte stays.
    swap_bytes16(b, 3);
    const unsigned char want[] = {2, 1, 4, 3, 6, 5, 7};
    EXPECT_EQ(std::memcmp(b, want, sizeof b), 0);
}

TEST(Tools, ErrmsgTexts)
{
    char buf[256];
    errmsg_text(0, buf);
    EXPECT_STREQ(buf, "");
    errmsg_text(-3, buf);
    EXPECT_STREQ(buf, "");
    errmsg_text(9101, buf);
    // The text comes back as a format, with its %d places not filled in.
    EXPECT_STREQ(buf, "ERROR %d IN LINE %d");
    // A number without a text yields a fallback that names the number.
    errmsg_text(2147483647, buf);
    EXPECT_STREQ(buf, "(ERR2147483647): Message catalog not found");
}

}  // namespace
