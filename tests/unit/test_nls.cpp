// Collating sequences: the file format and its checks, and comparisons
// through weight strings.
#include "nls.h"

#include "registry.h"
#include "xpxa.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes collating sequence files into a scratch directory, loads them and compares strings
// through the weights they define. identity gives the plain byte order, tests override single
// weights, file_bytes turns the table into a file image and cmp reduces the comparison to its
// sign. The loaded sequence is global state that the fixture drops after each test. The last test
// finds files by name below a library directory set through the registry.
std::string tmp_dir()
{
    return process_scratch_dir("nlstest");
}

// The weight strings of a sequence: identity unless overridden.
std::vector<std::string> identity()
{
    // One string per byte value, including a one-byte string for NUL, so every weight has length
    // 1.
    std::vector<std::string> w(256);
    for (int i = 0; i < 256; i++)
        w[i] = std::string(1, (char)i);
    return w;
}

// The image is an 88-byte header, namely KV, the byte order letter, the digit 1, an 80-byte name
// and a 4-byte map size, followed by 256 weights, each behind its length byte. size_adjust
// falsifies only the stored size, not the map.
std::string file_bytes(const std::vector<std::string>& w, char order = 'B', int size_adjust = 0)
{
    std::string map;
    for (auto& s : w)
        map += (char)s.size() + s;
    uint32_t size = (uint32_t)((int)map.size() + size_adjust);
    std::string h = "KV";
    h += order;
    h += '1';
    std::string name(80, '\0');
    name.replace(0, 6, "german");
    h += name;
    unsigned char sz[4] = {(unsigned char)(size >> 24), (unsigned char)(size >> 16),
                           (unsigned char)(size >> 8), (unsigned char)size};
    // The size was laid out with the high byte first, so L only needs the four bytes reversed.
    if (order == 'L')
        std::swap(sz[0], sz[3]), std::swap(sz[1], sz[2]);
    h.append((const char*)sz, 4);
    return h + map;
}

// The name may contain directories, but they must exist already.
std::string write(const std::string& name, const std::string& bytes)
{
    std::string p = tmp_dir() + "/" + name;
    FILE* fp = fopen(p.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
    return p;
}

int cmp(const std::string& a, const std::string& b, int up = 0)
{
    int r = nls_collate(a.data(), (int)a.size(), b.data(), (int)b.size(), up);
    // Only the sign of nls_collate counts, so the tests can compare with -1, 0 and 1.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

struct Nls : ::testing::Test {
    // Unloading here lets WithoutSequence expect a null kv__coll_seq in whatever order the tests
    // run.
    void TearDown() override { nls_unload_collate(); }
};

}  // namespace

TEST_F(Nls, WithoutSequence)
{
    EXPECT_EQ(kv__coll_seq, nullptr);
    EXPECT_EQ(cmp("abc", "abd"), -1);
    EXPECT_EQ(cmp("abc", "ab"), 1);
    EXPECT_EQ(cmp("ab", "ab"), 0);
    // The explicit length keeps the NUL inside the string; the comparison must go on past it to b
    // and c.
    EXPECT_EQ(cmp(std::string("a\0b", 3), std::string("a\0c", 3)), -1);
    EXPECT_EQ(cmp(std::string("a\0c", 3), std::string("a\0b", 3)), 1);
    EXPECT_EQ(cmp("abc", "ABD", 1), -1);
    EXPECT_EQ(cmp("abc", "ABC", 1), 0);
}

TEST_F(Nls, WeightsDecide)
{
    auto w = identity();
    w['A'] = "a";       // A sorts with a
    w[0xDE] = "ss";     // one byte with two weights
    w['z'] = std::string(1, '\x01');  // z before everything printable
    ASSERT_EQ(nls_load_collate_file(write("g.roman8", file_bytes(w)).c_str()), 0);
    ASSERT_NE(kv__coll_seq, nullptr);
    EXPECT_STREQ(kv__coll_seq->name, "german");
    EXPECT_EQ(cmp("Apple", "apple"), 0);
    // 0xDE weighs ss, so both sides become asse. The literal is split because the e would
    // otherwise be read as part of the hex escape.
    EXPECT_EQ(cmp("a\xDE" "e", "asse"), 0);
    EXPECT_EQ(cmp("a\xDE" "f", "asse"), 1);
    EXPECT_EQ(cmp("za", "aa"), -1);
    EXPECT_EQ(cmp("ab", "abc"), -1);  // equal bytes over the shorter length
    // The left side weighs ass and is used up before the x.
    EXPECT_EQ(cmp("a\xDE", "ass" "x"), -1);  // weights ran out first
    // Only the small z has the weight 1, so the two can be equal only if case is folded before the
    // weights are looked up.
    EXPECT_EQ(cmp("zap", "ZAP", 1), 0);
    // LEX now orders through the sequence.
    EXPECT_NE(nls_collate_hook, nullptr);
    EXPECT_LT(nls_collate_hook("za", 2, "aa", 2), 0);
}

TEST_F(Nls, LittleEndianSize)
{
    ASSERT_EQ(nls_load_collate_file(write("l.roman8", file_bytes(identity(), 'L')).c_str()), 0);
    // 256 entries of a length byte and one weight make 512. Read in the wrong byte order the size
    // would be 131072.
    EXPECT_EQ(kv__coll_seq->size, 512u);
}

TEST_F(Nls, BadFiles)
{
    auto good = file_bytes(identity());
    // A good file has 600 bytes. Cut to 50 it ends inside the header; shortened by 10 it lacks map
    // data. A size one too small cuts off the last weight, and one too large, with an x to fill
    // it, leaves a byte over after the 256th.
    struct {
        std::string bytes;
        const char* msg;
    } cases[] = {
        {good.substr(0, 50), "incomplete file header"},
        {"XV" + good.substr(2), "invalid file header"},
        {good.substr(0, 2) + "X" + good.substr(3), "invalid file header"},
        {good.substr(0, 3) + "2" + good.substr(4), "invalid file header"},
        {file_bytes(identity(), 'B', 9000), "invalid map size"},
        {good.substr(0, good.size() - 10), "incomplete map data"},
        {file_bytes(identity(), 'B', -1), "inconsistent map data"},
        {file_bytes(identity(), 'B', 1) + "x", "inconsistent map data"},
    };
    for (auto& c : cases) {
        std::string p = write("bad.roman8", c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(nls_load_collate_file(p.c_str()), -1) << c.msg;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Failed to read collating sequence '" + p + "': " + c.msg + "\n");
        // A refused file must leave no sequence loaded, not even a partial one.
        EXPECT_EQ(kv__coll_seq, nullptr);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(nls_load_collate_file((tmp_dir() + "/none").c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Unable to open collating sequence '" + tmp_dir() +
                       "/none': No such file or directory (errno 2)\n");
}

TEST_F(Nls, FileNamesBelowTheLibDirectory)
{
    std::string lib = tmp_dir() + "/lib";
    // Each directory is created before the one below it.
    mkdir(lib.c_str(), 0700);
    mkdir((lib + "/nls").c_str(), 0700);
    mkdir((lib + "/nls/collate").c_str(), 0700);
    mkdir((tmp_dir() + "/xdg").c_str(), 0700);
    mkdir((tmp_dir() + "/xdg/corvanta").c_str(), 0700);
    write("xdg/corvanta/settings", "[Directories]\nlib = " + lib + "\n");
    setenv("XDG_CONFIG_HOME", (tmp_dir() + "/xdg").c_str(), 1);
    // Must follow the settings file and the environment change, so that the registry is read
    // afresh and yields the new lib directory.
    reg_reset();
    write("lib/nls/collate/german.roman8", file_bytes(identity()));
    // The part after @ is placed behind the .roman8 suffix: german@phone becomes
    // german.roman8@phone.
    write("lib/nls/collate/german.roman8@phone", file_bytes(identity()));
    EXPECT_EQ(nls_load_collate("german"), 0);
    EXPECT_EQ(nls_load_collate("german@phone"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nls_load_collate("french"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("/nls/collate/french.roman8'"),
              std::string::npos);
}
