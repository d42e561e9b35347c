// Debug log: flag parsing, line styles, bounding and the hex dump.
#include "gdebug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// A log stream in memory for one test.
struct Capture {
    FILE* fp;
    explicit Capture(int plain = 1)
    {
        fp = tmpfile();
        gdebug_set_stream(fp, plain);
    }
    // The log is detached first, so that it never holds a closed stream.
    ~Capture()
    {
        gdebug_set_stream(nullptr, 1);
        fclose(fp);
    }
    // Returns what has been logged so far. It reads from the start each time, so it can be called
    // again.
    std::string text()
    {
        fflush(fp);
        std::string s;
        rewind(fp);
        // An int, so that a byte 0xff in the log is not taken for EOF.
        int c;
        while ((c = fgetc(fp)) != EOF)
            s += (char)c;
        return s;
    }
};

}  // namespace

TEST(Gdebug, FlagTexts)
{
    // A letter without a number gets level 1, * sets the 26 letters at once, and a later entry
    // overrides it: "*2K5" gives 2 everywhere but 5 for K. Lower-case letters and the dash set
    // nothing.
    struct {
        const char* flags;
        const char* letters;  // 26 levels as digits
    } cases[] = {
        {"K2P", "00000000002000010000000000"},
        {"*3", "33333333333333333333333333"},
        {"k2p", "00000000000000000000000000"},
        {"A-B9", "19000000000000000000000000"},
        {"*2K5", "22222222225222222222222222"},
        {"", "00000000000000000000000000"},
    };
    for (auto& c : cases) {
        // Each call starts from zero levels; otherwise the 3s of "*3" would show in the row after
        // it.
        gdebug_set_flags(c.flags, 0);
        std::string got;
        for (int l = 'A'; l <= 'Z'; l++)
            got += (char)('0' + gdebug_level(l));
        EXPECT_EQ(got, c.letters) << c.flags;
    }
    gdebug_set_flags("Z300", 0);
    EXPECT_EQ(gdebug_level('Z'), 255);  // a level is one byte
    // The levels are global and outlive the test, so they are cleared at the end.
    gdebug_set_flags("", 0);
}

TEST(Gdebug, Enabled)
{
    gdebug_set_flags("K2", 0);
    EXPECT_TRUE(gdebug_enabled('K', 1));
    EXPECT_TRUE(gdebug_enabled('K', 2));
    EXPECT_FALSE(gdebug_enabled('K', 3));
    EXPECT_FALSE(gdebug_enabled('P', 1));
    EXPECT_TRUE(gdebug_enabled('P', 9));   // level 9 counts as 0: always
    EXPECT_FALSE(gdebug_enabled('k', 0));  // only 'A'..'Z'
    EXPECT_FALSE(gdebug_enabled('@', 0));
    gdebug_set_flags("", 0);
}

TEST(Gdebug, PlainLines)
{
    Capture cap(1);
    gdebug_set_flags("K2", 0);
    gdebug_printf('K', 2, "code page: %u", 850u);
    gdebug_printf('K', 3, "not shown");
    gdebug_printf('Q', 9, "always %d", 1);
    // gdebug_write does not look at the levels: D is 0 here and the line still appears. A leading
    // newline goes in front of the prefix, which gives the empty line.
    gdebug_write(1, "\nafter an empty line", 'D');
    EXPECT_EQ(cap.text(), "K2: code page: 850\nQ0: always 1\n\nD1: after an empty line\n");
    gdebug_set_flags("", 0);
}

TEST(Gdebug, TimestampedLines)
{
    Capture cap(0);
    gdebug_set_flags("N", 0);
    gdebug_printf('N', 1, "connect %s", "host");
    // The prefix is date, time and a number in parentheses that may be padded with blanks. The
    // flag "N" alone means level 1, which lets the message through.
    std::regex re("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\( *[0-9]+\\) N1: connect host\n");
    EXPECT_TRUE(std::regex_match(cap.text(), re)) << cap.text();
    gdebug_set_flags("", 0);
}

// Without a stream the log is off: nothing reaches the standard error
// stream (where a program's own error output goes), whatever the levels.
TEST(Gdebug, NoStreamWritesNothing)
{
    fflush(stderr);
    FILE* err = tmpfile();
    ASSERT_NE(err, nullptr);
    // Descriptor 2 itself is redirected, which also catches output that bypasses the stderr
    // stream. The copy is needed to restore it.
    int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fileno(err), 2), 0);
    gdebug_set_stream(nullptr, 1);
    gdebug_set_flags("*9", 0);
    gdebug_printf('K', 1, "nowhere");
    gdebug_write(1, "nowhere either", 'D');
    unsigned char b[4] = {1, 2, 3, 4};
    gdebug_hexdump("t", b, sizeof b);
    gdebug_set_flags("", 0);
    // Must come before descriptor 2 is restored, or buffered text would miss the temporary file
    // and the size check.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fseek(err, 0, SEEK_END);
    EXPECT_EQ(ftell(err), 0L);
    fclose(err);
}

TEST(Gdebug, LongMessageIsCut)
{
    Capture cap(1);
    gdebug_set_flags("K", 0);
    std::string big(5000, 'x');
    gdebug_printf('K', 1, "%s", big.c_str());
    std::string t = cap.text();
    // "K1: " + at most 1023 characters + newline
    EXPECT_EQ(t.size(), 4u + (GDEBUG_MSGSZ - 1) + 1u);
    EXPECT_EQ(t.substr(0, 8), "K1: xxxx");
    gdebug_set_flags("", 0);
}

TEST(Gdebug, HeaderOnlyForOtherStreams)
{
    FILE* fp = tmpfile();
    // This call hands the file over to the log, so the test does not close fp itself.
    gdebug_set_file(fp);  // not stdout/stderr: timestamped, gets the header
    EXPECT_EQ(gdebug_plain(), 0);
    gdebug_init_flags("K2P");
    fflush(fp);
    rewind(fp);
    char buf[256] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    std::string t(buf, n);
    // Searching backwards from position 0 can only match at the very start.
    EXPECT_EQ(t.rfind("\n** ", 0), 0u) << t;
    EXPECT_NE(t.find("   Flags = [K2P]\n\n"), std::string::npos) << t;
    // Only after the header has been read, since this call ends the life of fp.
    gdebug_set_file(stderr);  // closes fp
    gdebug_set_flags("", 0);
}

TEST(Gdebug, HexdumpShortLastLine)
{
    Capture cap(1);
    unsigned char b[20];
    // Bytes 16 to 19 become 0, 127, 128 and 129. In the text column the first two show as dots,
    // while those from 0x80 up appear unchanged.
    for (int i = 0; i < 20; i++)
        b[i] = (unsigned char)(i < 16 ? 'A' + i : (i == 16 ? 0 : 127 + (i - 17)));
    gdebug_hexdump("buf", b, sizeof b);
    std::string want =
        "buf: buffer contains 20 bytes of data\n"
        "000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |ABCDEFGHIJKLMNOP|\n"
        "010: 00 7f 80 81" + std::string(36, ' ') + " |..\x80\x81            |\n";
    EXPECT_EQ(cap.text(), want);
}

TEST(Gdebug, HexdumpTimestampedHeading)
{
    Capture cap(0);
    unsigned char b[1] = {'z'};
    gdebug_hexdump("title", b, 1);
    std::string t = cap.text();
    // With timestamps the title stands alone on the stamped line and the byte count follows on a
    // line of its own. One byte leaves 15 * 3 = 45 blanks of padding.
    std::regex re("[0-9-]+ [0-9:]+ \\( *[0-9]+\\) title\nbuffer contains 1 bytes of data\n"
                  "000: 7a {45} \\|z {15}\\|\n");
    EXPECT_TRUE(std::regex_match(t, re)) << t;
}

TEST(Gdebug, HexdumpLargeBufferSkipsMiddle)
{
    Capture cap(1);
    std::vector<unsigned char> b(2000);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (unsigned char)i;
    gdebug_hexdump("big", b.data(), b.size());
    std::string t = cap.text();
    std::vector<std::string> lines;
    size_t at = 0, nl;
    while ((nl = t.find('\n', at)) != std::string::npos) {
        lines.push_back(t.substr(at, nl - at));
        at = nl + 1;
    }
    // heading, 16 lines of bytes 0..255, the skip line, bytes 1744..1999
    ASSERT_EQ(lines.size(), 1u + 16u + 1u + 16u);
    EXPECT_EQ(lines[1].substr(0, 4), "000:");
    EXPECT_EQ(lines[16].substr(0, 4), "0f0:");
    EXPECT_EQ(lines[17], "... skipped ...");
    EXPECT_EQ(lines[18].substr(0, 7), "6d0: d0");  // 1744 = 0x6d0
    EXPECT_EQ(lines[33].substr(0, 4), "7c0:");     // last line: 1984..1999
    // After the 4 characters of the offset each byte takes 3, so the sixteenth starts at 4 + 15 *
    // 3 = 49. Byte 1999 has the value 1999 - 7 * 256 = 207, or cf.
    EXPECT_EQ(lines[33].substr(4 + 15 * 3, 3), " cf");
}

TEST(Gdebug, HexdumpAtTheLimit)
{
    Capture cap(1);
    // 1023 bytes are still dumped whole; the last line starts at 1008 = 0x3f0.
    std::vector<unsigned char> b(1023, 'a');
    gdebug_hexdump("x", b.data(), b.size());
    std::string t = cap.text();
    EXPECT_EQ(t.find("skipped"), std::string::npos);
    EXPECT_NE(t.find("3f0: "), std::string::npos);
}
