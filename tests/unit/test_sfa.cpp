// Profile files of the statement-frequency analysis: line tables, the
// merge into version 2, 3 and 4 files, and the files it must leave alone.
#include "sfa.h"
#include "kwcodes.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "progseg.h"
#include "tmpdir.h"

namespace {

// The code of a segment with the given line numbers (each line: number,
// header, a statement word and EOL).
std::vector<uint16_t> code_of(const std::vector<int>& lines)
{
    std::vector<uint16_t> c;
    for (int n : lines) {
        c.push_back((uint16_t)n);
        c.push_back(ln_header(4, 0));
        c.push_back(KW_DATA);
        c.push_back(EOL);
    }
    return c;
}

void put32(std::string& s, uint32_t v) { s.append((const char*)&v, 4); }

uint32_t get32(const std::string& s, size_t ofs)
{
    uint32_t v;
    std::memcpy(&v, s.data() + ofs, 4);
    return v;
}

// A profile file with one segment record per entry count; entries start
// with their index in the kept word, count 0, time 0.
std::string make_file(int version, const std::vector<uint32_t>& counts, uint16_t bom = 1234)
{
    std::string s = "SFA v" + std::to_string(version);
    s.resize(8, '\0');
    s.append((const char*)&bom, 2);
    size_t rsize = version == 4 ? 72 : 32, esize = version == 4 ? 16 : 12;
    for (uint32_t n : counts) {
        put32(s, n);
        put32(s, 0);
        s.append(rsize - 8, 'k');
        for (uint32_t i = 0; i < n; i++) {
            put32(s, 100 + i);
            put32(s, 0);
            put32(s, 0);
            if (esize == 16)
                put32(s, 0xabcd);
        }
    }
    return s;
}

class SfaTest : public ::testing::Test {
protected:
    std::unique_ptr<scratch_dir> scratch;
    std::string dir, prog, prof;
    std::vector<uint16_t> code;
    SEGMENT seg{};

    void SetUp() override
    {
        scratch = std::make_unique<scratch_dir>("sfatest");
        dir = scratch->path();
        prog = dir + "/APP.PROG";
        prof = dir + "/APP.SFA";
        sfa_mode = 1;
        ASSERT_EQ(sfa_init(), 0);
        sfa_frequency = 1000000000u;  // nanosecond ticks
    }
    void TearDown() override
    {
        sfa_free_segment(&seg);
        scratch.reset();
        sfa_mode = 0;
    }
    void make_segment(const std::vector<int>& lines, int segno)
    {
        code = code_of(lines);
        seg.code = code.data();
        seg.codesz = (int32_t)code.size();
        seg.fname = (char*)prog.c_str();
        seg.segno = segno;
        ASSERT_EQ(sfa_init_segment(&seg), 0);
    }
    void write(const std::string& s)
    {
        FILE* f = std::fopen(prof.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
    }
    std::string read()
    {
        std::string s;
        FILE* f = std::fopen(prof.c_str(), "rb");
        if (!f)
            return s;
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0)
            s.append(b, n);
        std::fclose(f);
        return s;
    }
};

TEST_F(SfaTest, FileNameAndCheck)
{
    char buf[256];
    sfa_file_name("/x/APP.PROG", buf, sizeof buf);
    EXPECT_STREQ(buf, "/x/APP.SFA");
    sfa_file_name("/x/APP", buf, sizeof buf);
    EXPECT_STREQ(buf, "/x/APP.SFA");
    EXPECT_EQ(sfa_check_file(prog.c_str()), -1);
    write(make_file(4, {1}));
    EXPECT_EQ(sfa_check_file(prog.c_str()), 1);
    sfa_mode = 0;
    EXPECT_EQ(sfa_check_file(prog.c_str()), 0);
}

TEST_F(SfaTest, LineTableFindsEveryLine)
{
    make_segment({10, 20, 25, 30, 1000, 32767}, 0);
    EXPECT_EQ(seg.sfa_nlines, 6);
    for (int n : {10, 20, 25, 30, 1000, 32767}) {
        SFA_LINE* r = sfa_find_line(&seg, n);
        ASSERT_NE(r, nullptr) << n;
        EXPECT_EQ(r->line, n);
    }
    EXPECT_EQ(sfa_find_line(&seg, 15), nullptr);
    EXPECT_EQ(sfa_find_line(&seg, 0), nullptr);
    EXPECT_EQ(&seg.sfa_linep[2], sfa_find_line(&seg, 25));  // line order
}

// 3 runs of 2.5 ms: count 3, time 2 ms in version 4 (and 3), 0 hundredths
// in version 2; lines that did not run are left alone.
TEST_F(SfaTest, MergeUnitsByVersion)
{
    struct { int version; uint32_t time; } cases[] = {{4, 2}, {3, 2}, {2, 0}};
    for (auto& c : cases) {
        make_segment({10, 20}, 0);
        write(make_file(c.version, {2}));
        SFA_LINE* r = sfa_find_line(&seg, 20);
        r->count = 3;
        r->ticks = 2500000;
        ASSERT_EQ(sfa_write_segment(&seg), 0) << c.version;
        std::string s = read();
        size_t rsize = c.version == 4 ? 72 : 32, esize = c.version == 4 ? 16 : 12;
        size_t e0 = 10 + rsize, e1 = e0 + esize;
        EXPECT_EQ(get32(s, 14), 1u);              // merge counter
        EXPECT_EQ(get32(s, e0 + 4), 0u);
        EXPECT_EQ(get32(s, e1), 101u);            // kept word
        EXPECT_EQ(get32(s, e1 + 4), 3u) << c.version;
        EXPECT_EQ(get32(s, e1 + 8), c.time) << c.version;
        if (c.version == 4)
            EXPECT_EQ(get32(s, e1 + 12), 0xabcdu);
        EXPECT_EQ(s.substr(18, rsize - 8), std::string(rsize - 8, 'k'));
        EXPECT_EQ(r->count, 0u);                  // cleared after the merge
        EXPECT_EQ(r->ticks, 0u);
    }
}

TEST_F(SfaTest, TwoMergesAddUp)
{
    make_segment({10}, 0);
    write(make_file(4, {1}));
    for (int i = 0; i < 2; i++) {
        seg.sfa_linep[0].count = 2;
        seg.sfa_linep[0].ticks = 1000000;
        ASSERT_EQ(sfa_write_segment(&seg), 0);
    }
    std::string s = read();
    EXPECT_EQ(get32(s, 14), 2u);
    EXPECT_EQ(get32(s, 10 + 72 + 4), 4u);
    EXPECT_EQ(get32(s, 10 + 72 + 8), 2u);
}

// The segment's number selects its record: the records before it are
// skipped by their own entry counts.
TEST_F(SfaTest, LaterSegmentRecord)
{
    make_segment({100, 200, 300}, 2);
    write(make_file(3, {5, 1, 3}));
    seg.sfa_linep[1].count = 7;
    ASSERT_EQ(sfa_write_segment(&seg), 0);
    std::string s = read();
    size_t pos = 10 + (32 + 5 * 12) + (32 + 12);
    EXPECT_EQ(get32(s, pos), 3u);
    EXPECT_EQ(get32(s, pos + 4), 1u);
    EXPECT_EQ(get32(s, pos + 32 + 12 + 4), 7u);
    EXPECT_EQ(get32(s, 10 + 4), 0u);              // other records untouched
}

// Files that do not fit are left byte for byte as they were, and the
// counters of the segment are kept.
TEST_F(SfaTest, UnfitFilesUnchanged)
{
    struct { const char* what; std::string file; } cases[] = {
        {"entry count", make_file(4, {3})},
        {"byte order", make_file(4, {2}, 0xd204)},
        {"version", [] { std::string s = make_file(4, {2}); s[5] = '9'; return s; }()},
        {"short file", make_file(4, {2}).substr(0, 10 + 72 + 20)},
        {"missing record", make_file(4, {}).substr(0, 10)},
    };
    for (auto& c : cases) {
        make_segment({10, 20}, 0);
        write(c.file);
        seg.sfa_linep[0].count = 4;
        EXPECT_EQ(sfa_write_segment(&seg), -1) << c.what;
        EXPECT_EQ(read(), c.file) << c.what;
        EXPECT_EQ(seg.sfa_linep[0].count, 4u) << c.what;
    }
    std::remove(prof.c_str());
    EXPECT_EQ(sfa_write_segment(&seg), -1);
    EXPECT_TRUE(read().empty());                  // never created
}

TEST_F(SfaTest, WithoutCounterTimesAreZero)
{
    sfa_frequency = 0;
    EXPECT_EQ(sfa_ticks_to_usec(123456789), 0u);
    sfa_frequency = 1000000000u;
    EXPECT_EQ(sfa_ticks_to_usec(2500000), 2500u);
    // Many hours of nanosecond ticks do not overflow.
    EXPECT_EQ(sfa_ticks_to_usec(100000ull * 1000000000ull), 100000ull * 1000000ull);
}

// A pause keeps its time out of the line; the line counts once.
TEST_F(SfaTest, PausedTimeNotCounted)
{
    make_segment({10}, 0);
    ASSERT_TRUE(sfa_line_start(&seg, 10));
    {
        sfa_pause waiting;
        usleep(200000);
    }
    sfa_line_end();
    EXPECT_EQ(seg.sfa_linep[0].count, 1u);
    EXPECT_LT(seg.sfa_linep[0].ticks, 100000000u);
    EXPECT_FALSE(sfa_line_start(&seg, 11));
}

}  // namespace
