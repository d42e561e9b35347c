// Program files: the classic and tagged formats, keys, REAL constants in
// BCD, and the reader's checks of files from outside.
#include "codegen.h"
#include "cryptolib.h"
#include "kwcodes.h"
#include "heap.h"
#include "jmpframe.h"
#include "list.h"
#include "md5c.h"
#include "pkeywd.h"
#include "progread.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"
#include "support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct ProgFile : ::testing::Test {
    static void SetUpTestSuite()
    {
        init_engine();
    }
    void SetUp() override { clear_program(); }
    void TearDown() override { clear_program(); }

    void program(std::initializer_list<const char*> lines)
    {
        for (const char* l : lines) {
            int r = -1;
            ASSERT_EQ(catch_error([&] { r = enter_line(l, (int)strlen(l), 0); }), 0) << l;
            ASSERT_EQ(r, 1) << l << ": " << cg_errmsg;
        }
    }
    // Stores the program in memory with options; 0 or the error number.
    static int store(const PROG_STORE_OPTS& o, bytes& out, PROG_HDR* hp = nullptr)
    {
        PROG_HDR h;
        if (prog_store_init(&h, &o))
            return h.err.no;
        char* buf = nullptr;
        size_t n = 0;
        FILE* fp = open_memstream(&buf, &n);
        int rc = kv__prog_build_image(&h, fp);
        fclose(fp);
        out.assign(buf, buf + n);
        free(buf);
        if (hp)
            *hp = h;
        return rc ? h.err.no : 0;
    }
    // Reads a whole image into the (cleared) program: 0 or the error
    // number, message in msg.
    static int read(const bytes& img, std::string* msg = nullptr, const uint8_t* digest = nullptr,
                    const char* name = nullptr)
    {
        clear_program();
        FILE* fp = fmemopen((void*)img.data(), img.size(), "rb");
        PROG_HDR h;
        int rc = prog_read_open(fp, &h, name);
        if (!rc && digest && !prog_key_check(&h, digest))
            rc = -2;
        while (!rc && h.remain > 0)
            rc = kv__prog_read_segment(&h, 0);
        fclose(fp);
        if (msg)
            *msg = h.err.msg;
        return rc == -2 ? 62 : rc ? h.err.no : 0;
    }
    // The same from the image in memory; with `skip` the segments are
    // passed over instead of read.
    static int read_mem(const bytes& img, std::string* msg = nullptr, const uint8_t* digest = nullptr,
                        const char* name = nullptr, bool skip = false)
    {
        clear_program();
        PROG_HDR h;
        int rc = prog_read_open_mem(img.data(), img.size(), &h, name);
        if (!rc && digest && !prog_key_check(&h, digest))
            rc = -2;
        while (!rc && h.remain > 0)
            rc = kv__prog_read_segment(&h, skip ? 1 : 0);
        if (msg)
            *msg = h.err.msg;
        return rc == -2 ? 62 : rc ? h.err.no : 0;
    }
    static PROG_STORE_OPTS opts(int fmt)
    {
        PROG_STORE_OPTS o;
        prog_store_defaults(&o);
        o.fmt = fmt;
        return o;
    }
};

std::string hex(const bytes& b, size_t from = 0, size_t n = std::string::npos)
{
    std::string s;
    char t[4];
    for (size_t i = from; i < b.size() && i - from < n; i++) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        s += t;
    }
    return s;
}

TEST(Md5, KnownDigests)
{
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) {
        uint8_t d[16];
        md5_digest(c.text, strlen(c.text), d);
        char h[33];
        for (int i = 0; i < 16; i++)
            std::snprintf(h + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(h, c.digest) << c.text;
    }
    // Pieces of any size give the digest of the whole.
    std::string big(1000, 'x');
    uint8_t whole[16], parts[16];
    md5_digest(big.data(), big.size(), whole);
    MD5_CTX c;
    md5_init(&c);
    for (size_t i = 0; i < big.size(); i += 7)
        md5_update(&c, big.data() + i, std::min<size_t>(7, big.size() - i));
    md5_final(parts, &c);
    EXPECT_EQ(0, memcmp(whole, parts, 16));
}

TEST_F(ProgFile, ClassicImageOfOneLine)
{
    program({"10 PRINT 1"});
    bytes img;
    ASSERT_EQ(store(opts(0), img), 0);
    EXPECT_EQ(hex(img), "000F000F00060006000A0406051D08E9800008C0000000260000100000000000");
    ASSERT_EQ(img.size(), 32u);
}

TEST_F(ProgFile, TaggedImageStartsWithMagic)
{
    program({"10 PRINT 1"});
    bytes img;
    PROG_STORE_OPTS o = opts(2);
    prog_set_label(&o, prog_release);
    ASSERT_EQ(store(o, img), 0);
    EXPECT_EQ(hex(img, 0, 10), "4B562E50524F47000D0A");
    // record 1 (flags: a checksum record follows): byte order, charset, file size
    EXPECT_EQ(hex(img, 10, 14), "010200000008" "10E10000" + hex({(uint8_t)(img.size() >> 24), (uint8_t)(img.size() >> 16), (uint8_t)(img.size() >> 8), (uint8_t)img.size()}));
    // header 30 + revision 14 + checksum 38, then segment: 16 + 6 + 12 + 6 + 12
    EXPECT_EQ(img.size(), 44u + 38u + 52u);
}

// Every format gives back the same listing and the same code.
TEST_F(ProgFile, RoundTripEveryFormat)
{
    program({"10 A=1.5E+20", "20 PRINT A;-0.001;123.5", "30 GOSUB 100", "40 END", "100 SUB X(Y$)", "110 PRINT Y$",
             "120 SUBEND", "200 DEF FNA(Q)", "210 RETURN Q*2", "220 FNEND"});
    std::string want = program_listing();
    std::vector<std::vector<uint16_t>> code;
    for (SEGMENT* g = root_segment; g; g = g->link)
        code.emplace_back(g->code, g->code + g->codesz);
    struct {
        int fmt, border, cs;
    } cases[] = {{0, 4321, 0}, {1, 4321, 0}, {2, 4321, 0}, {2, 1234, 0}, {2, 4321, 1}};
    bytes img;
    for (auto& c : cases) {
        PROG_STORE_OPTS o = opts(c.fmt);
        o.border = c.border;
        o.charset = c.cs;
        ASSERT_EQ(store(o, img), 0) << c.fmt;
        ASSERT_EQ(read(img), 0) << c.fmt;
        EXPECT_EQ(program_listing(), want) << c.fmt << " " << c.border;
        size_t i = 0;
        for (SEGMENT* g = root_segment; g; g = g->link, i++) {
            ASSERT_LT(i, code.size());
            EXPECT_EQ(std::vector<uint16_t>(g->code, g->code + g->codesz), code[i]);
            EXPECT_EQ(g->flags, 0u);
        }
        EXPECT_EQ(i, code.size());
        // the next round stores what was read
    }
}

// The BCD words and the rewritten info word of constants.
TEST_F(ProgFile, ConstantsInBcd)
{
    struct {
        const char* line;
        const char* words;  // info + four BCD words of the first constant
    } cases[] = {
        {"10 A=1E+20", "0036" "0500" "1000" "0000" "0000"},
        {"10 A=123.5", "0086" "0080" "1235" "0000" "0000"},
        {"10 A=0.001", "0026" "FF40" "1000" "0000" "0000"},
        {"10 A=12345678901234", "0196" "0340" "1234" "5678" "9012"},
        {"10 A=0", "0026" "0000" "0000" "0000" "0000"},
    };
    for (auto& c : cases) {
        clear_program();
        program({c.line});
        bytes img;
        ASSERT_EQ(store(opts(0), img), 0);
        // constants follow the variable entry A (3 words) in the table
        const SEGMENT* g = root_segment;
        int ofs = -1;
        for (int o = 0; o < g->symsz; o += sym_len(g->symtab[o + 1]))
            if (sym_ptype(g->symtab[o + 1]) == SYM_CONST)
                ofs = o;
        ASSERT_GE(ofs, 0) << c.line;
        size_t at = 2 + 6 + 2 * (size_t)g->codesz + 2 * (size_t)ofs + 2;
        EXPECT_EQ(hex(img, at, 10), c.words) << c.line;
    }
    clear_program();
    program({"10 A=-0.001+1E-130*0", "20 B=123456789012"});
    std::string want = program_listing();
    bytes img;
    ASSERT_EQ(store(opts(2), img), 0);
    ASSERT_EQ(read(img), 0);
    EXPECT_EQ(program_listing(), want);
}

TEST_F(ProgFile, ClassicSwitchesToExtendedAbove32767Words)
{
    // Lines of PRINT with a long literal until the total passes 32767.
    std::string lit(200, 'X');
    for (int ln = 1; ln <= 400; ln++) {
        std::string l = std::to_string(ln) + " PRINT \"" + lit + "\"";
        int r = 0;
        ASSERT_EQ(catch_error([&] { r = enter_line(l.c_str(), (int)l.size(), 0); }), 0);
        int t = root_segment->codesz + root_segment->symsz + 3;
        if (t > 32767)
            break;
        PROG_HDR h;
        PROG_STORE_OPTS o = opts(0);
        ASSERT_EQ(prog_store_init(&h, &o), 0);
        if (t == 32767 || t > 32767 - 110) {
            EXPECT_EQ(h.opts.fmt, 0);
        }
    }
    PROG_HDR h;
    PROG_STORE_OPTS o = opts(0);
    ASSERT_EQ(prog_store_init(&h, &o), 0);
    EXPECT_EQ(h.opts.fmt, 1);
    EXPECT_EQ(h.hdr_words, 3u);
    bytes img;
    ASSERT_EQ(store(o, img), 0);
    EXPECT_EQ(hex(img, 0, 2), "0000");
    std::string want = program_listing();
    ASSERT_EQ(read(img), 0);
    EXPECT_EQ(program_listing(), want);
}

TEST_F(ProgFile, KeyedFiles)
{
    program({"10 PRINT \"SECRET\"", "20 END"});
    std::vector<uint16_t> code(root_segment->code, root_segment->code + root_segment->codesz);
    PROG_STORE_OPTS o = opts(2);
    prog_key_init(&o, prog_key_digest("abc", 3));
    bytes img;
    ASSERT_EQ(store(o, img), 0);
    // record 3 after header record 1: salt, then the digest of "abc"
    ASSERT_EQ(img[24], 3);
    EXPECT_EQ(hex(img, 24 + 6 + 2, 16), "900150983CD24FB0D6963F7D28E17F72");
    // the code block differs from the code
    std::string plain;
    for (uint16_t w : code) {
        char t[8];
        std::snprintf(t, sizeof t, "%04X", w);
        plain += t;
    }
    std::string all = hex(img);
    EXPECT_EQ(all.find(plain), std::string::npos);

    // right key: flags 1 and 2, same code, lists
    ASSERT_EQ(read(img, nullptr, prog_key_digest("abc", 3)), 0);
    EXPECT_EQ(root_segment->flags, SEG_SECURED | SEG_KEY_OK);
    EXPECT_EQ(std::vector<uint16_t>(root_segment->code, root_segment->code + root_segment->codesz), code);
    EXPECT_EQ(program_listing(), "10 PRINT \"SECRET\"\n20 END\n");
    // wrong key
    EXPECT_EQ(read(img, nullptr, prog_key_digest("bad", 3)), 62);
    // no key: secured, protected listing, cannot be stored in any format
    ASSERT_EQ(read(img), 0);
    EXPECT_EQ(root_segment->flags, SEG_SECURED);
    EXPECT_EQ(program_listing(), "10* PROTECTED\n20* PROTECTED\n");
    for (int f = 0; f <= 2; f++) {
        bytes again;
        EXPECT_EQ(store(opts(f), again), 66) << f;
    }
}

TEST_F(ProgFile, WriterRefusals)
{
    bytes img;
    program({});
    EXPECT_EQ(store(opts(0), img), 46);
    EXPECT_EQ(store(opts(2), img), 46);
    EXPECT_EQ(store(opts(7), img), 999);
    program({"10 PRINT 1"});
    PROG_STORE_OPTS o = opts(0);
    o.border = 1234;
    EXPECT_EQ(store(o, img), 999);
    o = opts(1);
    o.charset = 1;
    EXPECT_EQ(store(o, img), 999);
    o = opts(0);
    o.req = 1;
    EXPECT_EQ(store(o, img), 999);
    root_segment->flags |= SEG_NEWER;
    EXPECT_EQ(store(opts(1), img), 999);
    o = opts(2);
    o.req = 1;
    ASSERT_EQ(store(o, img), 0);
    ASSERT_EQ(read(img), 0);
    EXPECT_EQ(root_segment->flags, SEG_NEWER);
}

// Tagged images built by hand: record heads and the checks of the reader.
struct tag_image {
    bytes b;
    void u8(int v) { b.push_back((uint8_t)v); }
    void u16(unsigned v) { u8(v >> 8); u8(v & 0xff); }
    void u32(uint32_t v) { u16(v >> 16); u16(v & 0xffff); }
    void rec(int tag, int flags, uint32_t size) { u8(tag); u8(flags); u32(size); }
    void magic() { for (char c : std::string("KV.PROG\0\r\n", 10)) u8(c); }
    void set_total() { for (int i = 0; i < 4; i++) b[20 + i] = (uint8_t)(b.size() >> (24 - 8 * i)); }
};

// One segment "10 END" without symbols.
tag_image one_segment(int extra_tag, int extra_flags)
{
    tag_image t;
    t.magic();
    t.rec(1, 0, 8);
    t.u16(4321);
    t.u16(0);
    t.u32(0);
    if (extra_tag) {
        t.rec(extra_tag, extra_flags, 4);
        t.u32(0x12345678);
    }
    t.rec(2, 0, 0);
    t.rec(5, 0, 4);
    t.u32(16 + 6 + 6);
    t.rec(8, 0, 6);
    t.u16(10);
    t.u16(0x0403);
    t.u16(KW_END);
    t.rec(6, 0, 0);
    t.set_total();
    return t;
}

TEST_F(ProgFile, ReaderChecksTaggedRecords)
{
    std::string msg;
    EXPECT_EQ(read(one_segment(0, 0).b, &msg), 0) << msg;
    EXPECT_EQ(program_listing(), "10 END\n");
    EXPECT_EQ(read(one_segment(40, 1).b, &msg), 0) << msg;
    EXPECT_EQ(read(one_segment(40, 0).b, &msg), 999);
    EXPECT_EQ(msg, "Incompatible file revision [HDR-1]");

    struct {
        size_t at;     // byte to change
        uint8_t value;
        const char* msg;
    } cases[] = {
        {10, 4, "Inconsistent file format"},              // first record not 1
        {15, 9, "Inconsistent file format"},              // odd record size
        {23, 0x41, "Inconsistent file format"},           // odd total
        {30, 7, "Inconsistent program file"},             // segment not starting with 5
        {39, 0x1d, "Invalid segment size"},               // odd segment bytes
        {39, 0x40, "Inconsistent program size"},          // segment larger than the file
        {40, 12, "Incompatible file revision [SEG-3]"},   // unknown segment record
        {45, 4, "Invalid segment size"},                  // code record past the segment
        {49, 0x05, "Inconsistent program file"},          // line length past the code
        {47, 0x00, "Inconsistent program file"},          // line number 0
    };
    for (auto& c : cases) {
        tag_image t = one_segment(0, 0);
        ASSERT_LT(c.at, t.b.size());
        t.b[c.at] = c.value;
        EXPECT_EQ(read(t.b, &msg), 999) << c.at;
        EXPECT_EQ(msg, c.msg) << c.at;
        EXPECT_EQ(root_segment, nullptr) << c.at;
    }
    // A file cut short anywhere is refused.
    bytes full = one_segment(0, 0).b;
    for (size_t n = 0; n < full.size(); n++) {
        bytes cut(full.begin(), full.begin() + (long)n);
        EXPECT_NE(read(cut, &msg), 0) << n;
        EXPECT_EQ(root_segment, nullptr) << n;
    }
    // A second code record.
    tag_image t;
    t.magic();
    t.rec(1, 0, 8);
    t.u16(4321);
    t.u16(0);
    t.u32(0);
    t.rec(2, 0, 0);
    t.rec(5, 0, 4);
    t.u32(16 + 12 + 12);
    for (int k = 0; k < 2; k++) {
        t.rec(8, 0, 6);
        t.u16(10);
        t.u16(0x0403);
        t.u16(KW_END);
    }
    t.rec(6, 0, 0);
    t.set_total();
    EXPECT_EQ(read(t.b, &msg), 999);
    EXPECT_EQ(msg, "Incompatible program file [SEG-1]");
}

// The last header record of a tagged file is the optional checksum: the
// SHA-256 of the file with the checksum's own bytes as zeros.
TEST_F(ProgFile, TaggedFilesCarryAChecksum)
{
    program({"10 PRINT \"A\"", "20 END"});
    bytes img;
    ASSERT_EQ(store(opts(2), img), 0);
    const size_t at = 24;  // after the magic and record 1
    EXPECT_EQ(hex(img, 10, 6), "010200000008");  // record 1 announces the checksum
    EXPECT_EQ(hex(img, at, 6), "0C0100000020");
    EXPECT_EQ(hex(img, at + 38, 6), "020000000000");
    bytes zeroed = img;
    std::fill(zeroed.begin() + (long)at + 6, zeroed.begin() + (long)at + 38, 0);
    uint8_t sum[32];
    unsigned n = 0;
    ASSERT_EQ(EVP_Digest(zeroed.data(), zeroed.size(), sum, &n, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(hex(img, at + 6, 32), hex(bytes(sum, sum + 32)));
    std::string msg;
    ASSERT_EQ(read(img, &msg), 0) << msg;
    EXPECT_EQ(program_listing(), "10 PRINT \"A\"\n20 END\n");

    // A changed byte anywhere, also in the checksum, and a byte more or
    // less are refused with a message that names the file.
    struct {
        const char* what;
        bytes b;
    } damaged[] = {
        {"code", img}, {"total", img}, {"checksum", img}, {"appended", img}, {"cut", img},
    };
    damaged[0].b[img.size() - 12] ^= 0x04;
    damaged[1].b[23] ^= 0x02;
    damaged[2].b[at + 20] ^= 0x80;
    damaged[3].b.push_back(0);
    damaged[4].b.pop_back();
    for (auto& d : damaged) {
        EXPECT_EQ(read(d.b, &msg, nullptr, "/x/T.PROG"), 999) << d.what;
        EXPECT_EQ(msg, "Program file /x/T.PROG is damaged (its checksum does not match)") << d.what;
        EXPECT_EQ(root_segment, nullptr) << d.what;
    }
    EXPECT_EQ(read(damaged[0].b, &msg), 999);
    EXPECT_EQ(msg, "Program file is damaged (its checksum does not match)");

    // The record is optional, so a damaged tag would make it an unknown
    // record to skip: record 1 announces it, and a file that announces it
    // but has none is refused, whatever optional tag took its place.
    for (int tag : {13, 8, 28, 140, 40}) {
        bytes unknown = img;
        unknown[at] = (uint8_t)tag;
        EXPECT_EQ(read(unknown, &msg, nullptr, "/x/T.PROG"), 999) << tag;
        EXPECT_EQ(msg, "Program file /x/T.PROG is damaged (its checksum is missing)") << tag;
        EXPECT_EQ(root_segment, nullptr) << tag;
    }
    // Files written before the checksum do not announce it and load as
    // before; the same file announcing it is refused.
    tag_image old_file = one_segment(0, 0);
    ASSERT_EQ(read(old_file.b, &msg), 0) << msg;
    EXPECT_EQ(program_listing(), "10 END\n");
    old_file.b[11] = 0x02;
    EXPECT_EQ(read(old_file.b, &msg), 999);
    EXPECT_EQ(msg, "Program file is damaged (its checksum is missing)");
    // Other flags of record 1 are left to later revisions.
    old_file.b[11] = 0x04;
    ASSERT_EQ(read(old_file.b, &msg), 0) << msg;
    // A checksum of another size is a format error.
    tag_image t = one_segment(12, 1);
    EXPECT_EQ(read(t.b, &msg), 999);
    EXPECT_EQ(msg, "Inconsistent file format");
}

// Without the cryptography library a tagged file can be neither written nor
// checked: the store fails as when the digest fails, a load refuses the
// file without calling it damaged, and both messages name the library.
// Classic files carry no checksum and need no library.
TEST_F(ProgFile, ChecksumsWithoutTheCryptographyLibrary)
{
    program({"10 PRINT \"A\"", "20 END"});
    bytes tagged, classic;
    ASSERT_EQ(store(opts(2), tagged), 0);
    crypto_lib_use_file_for_test("libcorv-no-such-crypto.so.3");
    const std::string why = "cannot load the cryptography library libcorv-no-such-crypto.so.3: ";
    bytes img;
    PROG_HDR h;
    EXPECT_EQ(store(opts(2), img, &h), 2);
    EXPECT_EQ(std::string(h.err.msg).rfind("Unable to compute the program file checksum: " + why, 0), 0u)
        << h.err.msg;
    ASSERT_EQ(store(opts(0), classic), 0);
    std::string msg;
    for (bool mem : {false, true}) {
        int rc = mem ? read_mem(tagged, &msg, nullptr, "/x/T.PROG") : read(tagged, &msg, nullptr, "/x/T.PROG");
        EXPECT_EQ(rc, 999) << mem;
        EXPECT_EQ(msg.rfind("Unable to check program file /x/T.PROG for damage: " + why, 0), 0u) << msg;
        EXPECT_EQ(root_segment, nullptr);
    }
    EXPECT_EQ(read(classic, &msg), 0) << msg;
    EXPECT_EQ(program_listing(), "10 PRINT \"A\"\n20 END\n");
    crypto_lib_use_file_for_test("libcrypto.so.3");
    EXPECT_EQ(read(tagged, &msg), 0) << msg;
}

TEST_F(ProgFile, ReaderChecksClassicFiles)
{
    program({"10 A=1", "20 PRINT A"});
    bytes img;
    ASSERT_EQ(store(opts(0), img), 0);
    std::string msg;
    struct {
        size_t at;
        uint8_t value;
        const char* msg;
    } cases[] = {
        {0, 0x80, "Program contains HP260 binary"},
        {3, 0x10, "Inconsistent segment header"},
        {1, 0x05, "Inconsistent program size"},
        {11, 0x00, "Inconsistent program file"},      // first line's length 0
        {0, 0x7f, "Inconsistent file format"},         // total beyond the file
    };
    for (auto& c : cases) {
        bytes b = img;
        b[c.at] = c.value;
        EXPECT_EQ(read(b, &msg), 999) << c.at;
        EXPECT_EQ(msg, c.msg) << c.at;
    }
    // symbol entry of length 0, and a BCD digit that is not decimal
    size_t syms = 2 + 6 + 2 * (size_t)root_segment->codesz;
    bytes b = img;
    b[syms + 3] = 0x30;  // info of entry 1: length 0
    EXPECT_EQ(read(b, &msg), 999);
    EXPECT_EQ(msg, "Inconsistent symbol table");

    // A segment after the main program without symbols names no
    // subprogram: main "10 END", then "20 END" alone.
    bytes two = {0x00, 12, 0, 6, 0, 3, 0, 0, 0, 10, 0x04, 0x03, 0x03, 0x5f,
                 0, 6, 0, 3, 0, 0, 0, 20, 0x04, 0x03, 0x03, 0x5f};
    EXPECT_EQ(read(two, &msg), 999);
    EXPECT_EQ(msg, "Inconsistent program file");
    EXPECT_EQ(root_segment->link, nullptr);
    two.resize(14);
    two[1] = 6;
    EXPECT_EQ(read(two, &msg), 0) << msg;
}

// Lines whose structure is sound but whose words the code generator never
// writes are refused with the format error, in the main program and in a
// subprogram. Words are given by position in the segment's code.
TEST_F(ProgFile, LinesTheCompilerNeverWritesAreRefused)
{
    program({"10 DIM A(5)", "20 A(1)=2", "30 PRINT A(1);\"X\"", "40 END", "50 SUB S(X)", "60 Y=X+1",
             "70 SUBEND"});
    bytes img;
    ASSERT_EQ(store(opts(0), img), 0);
    // Byte offset of each segment's code in the classic image.
    std::vector<size_t> code_at;
    size_t at0 = 2;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        code_at.push_back(at0 + 6);
        at0 += 6 + 2 * (size_t)(s->codesz + s->symsz);
    }
    auto word_at = [&](int seg, int w) { return code_at[(size_t)seg] + 2 * (size_t)w; };
    // Main: 10 = words 0-7 (DIM 0x30c, id of A, ...); 20 starts at word 8.
    const SEGMENT* mainseg = root_segment;
    ASSERT_EQ(mainseg->code[2], KW_DIM);
    ASSERT_EQ(mainseg->code[10], KW_IMPLIED_LET);
    struct {
        int seg, word;
        uint16_t value;
        const char* what;
    } cases[] = {
        {0, 3, 0x0000, "symbol id without its top bit"},
        {0, 3, 0x8040, "symbol id past the table"},
        {0, 3, 0x8001, "symbol id inside an entry"},
        {0, 2, 0x030d, "statement code no table knows"},
        {0, 11, 0x07da, "operator code no table knows"},
        {0, 11, KW_AELEM_VAL, "element read where an assignment needs a reference"},
        {0, 13, 0x0007, "subscript count beyond the operands"},
        {0, 2, KW_EOL, "end of statement as the statement"},
        {1, 3, 0x8003, "subprogram name replaced by a variable"},
    };
    for (const auto& c : cases) {
        bytes b = img;
        size_t at = word_at(c.seg, c.word);
        b[at] = (uint8_t)(c.value >> 8);
        b[at + 1] = (uint8_t)c.value;
        std::string msg;
        EXPECT_EQ(read(b, &msg), 999) << c.what;
        EXPECT_EQ(msg, "Inconsistent program file") << c.what;
        // The damaged segment is not added.
        EXPECT_EQ(c.seg == 0 ? root_segment : root_segment->link, nullptr) << c.what;
    }
    EXPECT_EQ(read(img), 0);
}

// A file with more segments than may live at once is refused with error 2
// and its own message; what was read of it is dropped.
TEST_F(ProgFile, TooManySegmentsIsError2)
{
    program({"10 CALL S", "20 END", "30 SUB S", "40 SUBEND"});
    bytes img;
    ASSERT_EQ(store(opts(2), img), 0);
    clear_program();
    while (segment_count < MAX_SEGMENTS - 1)
        ASSERT_NE(seg_new(nullptr), nullptr);
    SEGMENT* last = seg_tail();
    FILE* fp = fmemopen(img.data(), img.size(), "rb");
    PROG_HDR h;
    ASSERT_EQ(prog_read_open(fp, &h), 0);
    EXPECT_EQ(kv__prog_read_segment(&h, 0), 0);  // the main program fits
    EXPECT_EQ(kv__prog_read_segment(&h, 0), -1);
    fclose(fp);
    EXPECT_EQ(h.err.no, 2);
    EXPECT_STREQ(h.err.msg, "Too many program segments");
    EXPECT_EQ(segment_count, MAX_SEGMENTS);
    EXPECT_NE(seg_tail(), last);
    clear_program();
}

// A line that starts a segment of its own (SUB, multi-line DEF FN) is one
// the code generator writes in a subprogram, never in the main program;
// checked on the words of a segment built by hand.
TEST_F(ProgFile, SegmentHeadersBelongToSubprogramsOnly)
{
    for (const char* text : {"30 SUB S(X)", "30 DEF FNA(X)"}) {
        ASSERT_EQ(cg_compile(3, text, (int)strlen(text), 0), 2) << text;
        std::vector<uint16_t> code(cg_line, cg_line + cg_nline), syms(cg_newsyms, cg_newsyms + cg_nnewsyms);
        clear_program();
        SEGMENT* m = seg_new(nullptr);
        SEGMENT* s = seg_new(nullptr);
        for (SEGMENT* g : {m, s}) {
            g->code = (uint16_t*)malloc(code.size() * 2);
            g->symtab = (uint16_t*)malloc(syms.size() * 2);
            memcpy(g->code, code.data(), code.size() * 2);
            memcpy(g->symtab, syms.data(), syms.size() * 2);
            g->codesz = g->codemax = (int32_t)code.size();
            g->symsz = (int32_t)syms.size();
            g->symmax = (uint32_t)syms.size();
        }
        EXPECT_EQ(seg_verify(m), 0) << text;
        EXPECT_EQ(cg_verify_code(s), 1) << text;
        EXPECT_EQ(cg_verify_code(m), 0) << text;
        // Seven dimensions: no variable has them.
        int x = 0;
        while (x < s->symsz && sym_ptype(s->symtab[x + 1]) != VT_REAL)
            x += sym_len(s->symtab[x + 1]);
        ASSERT_LT(x, s->symsz) << text;
        s->symtab[x + 1] = (uint16_t)((s->symtab[x + 1] & ~0x0e00) | 7 << 9);
        EXPECT_EQ(seg_verify(s), SEG_BAD_SYMTAB) << text;
        clear_program();
    }
}


// Programs typed until a table is full: the line that does not fit is
// refused with error 2, and what was taken stores in the classic and the
// tagged format and reads back with the same listing. Symbol ids stay below
// the text-block words 0xff00 and up, which the reader would take for text.
TEST_F(ProgFile, FullProgramsStoreAndLoadAgain)
{
    std::string lit(200, 'Q');
    struct {
        const char* what;
        std::string (*line)(int n, const std::string& lit);
        int lines;  // lines offered
    } cases[] = {
        {"a variable and a constant a line",
         [](int n, const std::string&) { return std::to_string(n) + " X" + std::to_string(n) + "=" + std::to_string(n); },
         4000},
        {"a line reference last on the line",
         [](int n, const std::string&) {
             return std::to_string(n) + " IF Y" + std::to_string(n) + " THEN " + std::to_string(n);
         },
         4500},
        {"a full code area",
         [](int n, const std::string& l) { return std::to_string(n) + " PRINT \"" + l + "\""; }, 700},
        {"many subprograms",
         [](int n, const std::string&) {
             int k = (n + 2) / 3;
             switch (n % 3) {
             case 1: return std::to_string(n) + " SUB S" + std::to_string(k) + "(A$)";
             case 2: return std::to_string(n) + " PRINT A$;" + std::to_string(k) + " ! in S" + std::to_string(k);
             default: return std::to_string(n) + " SUBEND";
             }
         },
         3000},
    };
    for (auto& c : cases) {
        clear_program();
        int taken = 0, refused = 0;
        for (int n = 1; n <= c.lines; n++) {
            std::string l = c.line(n, lit);
            int r = 0;
            int e = catch_error([&] { r = enter_line(l.c_str(), (int)l.size(), 0); });
            if (e) {
                ASSERT_EQ(e, 2) << c.what << ": " << l;
                refused++;
            } else {
                ASSERT_EQ(r, 1) << c.what << ": " << l << ": " << cg_errmsg;
                ASSERT_EQ(refused, 0) << c.what << ": " << l << " taken after a refusal";
                taken++;
            }
        }
        if (c.lines == 3000)
            EXPECT_EQ(refused, 0) << c.what;
        else
            EXPECT_GT(refused, 0) << c.what;
        int seen = 0;
        for (SEGMENT* g = root_segment; g; g = g->link) {
            for (int o = 0; o < g->symsz; o += sym_len(g->symtab[o + 1]))
                ASSERT_LT(o, SYM_ID_OFS_LIMIT) << c.what;
            for (int o = 0; g->code && o < g->codesz; o += ln_length(g->code + o))
                seen++;
        }
        EXPECT_EQ(seen, taken) << c.what;
        std::string want = program_listing();
        for (int fmt : {0, 2}) {
            bytes img;
            std::string msg;
            ASSERT_EQ(store(opts(fmt), img), 0) << c.what << " fmt " << fmt;
            ASSERT_EQ(read(img, &msg), 0) << c.what << " fmt " << fmt << ": " << msg;
            EXPECT_EQ(program_listing(), want) << c.what << " fmt " << fmt;
        }
    }
}

// A segment whose code names an entry at 0x7f00 or beyond (its id reads as a
// text block) is refused before anything is written, in every format.
TEST_F(ProgFile, StoreRefusesWhatTheReaderRefuses)
{
    program({"10 X=1"});
    SEGMENT* m = root_segment;
    const int pad = SYM_ID_OFS_LIMIT;  // filler entries "Fill", four words each
    std::vector<uint16_t> t((size_t)pad);
    for (int o = 0; o < pad; o += 4) {
        t[(size_t)o] = 0;
        t[(size_t)o + 1] = (uint16_t)(VT_REAL << 12 | 4);
        t[(size_t)o + 2] = ('F' << 8) | 'i';
        t[(size_t)o + 3] = ('l' << 8) | 'l';
    }
    t.insert(t.end(), m->symtab, m->symtab + m->symsz);
    for (int o = 0; o < m->codesz; o++)
        if (is_symtab_id(m->code[o]) && o >= 2)
            m->code[o] = (uint16_t)(0x8000 | (symid_offset(m->code[o]) + pad));
    free(m->symtab);
    m->symtab = (uint16_t*)malloc(t.size() * 2);
    memcpy(m->symtab, t.data(), t.size() * 2);
    m->symsz = (int32_t)t.size();
    m->symmax = (uint32_t)t.size();
    for (int fmt : {0, 1, 2}) {
        bytes img;
        PROG_HDR h;
        PROG_STORE_OPTS o = opts(fmt);
        EXPECT_EQ(prog_store_init(&h, &o), -1) << fmt;
        EXPECT_EQ(h.err.no, 999) << fmt;
        EXPECT_NE(std::string(h.err.msg).find("cannot be stored"), std::string::npos) << h.err.msg;
    }
    clear_program();
}

}  // namespace

// Reading a file from memory (as the loaders do) and from a stream give the
// same outcome, message and program for every file: sound ones in each
// format, keyed ones, and every cut and every damaged byte of them.
TEST_F(ProgFile, MemoryAndStreamReadersAgree)
{
    auto enter = [&] {
        clear_program();
        program({"10 X=1.5", "20 PRINT X;\"A\"", "30 CALL S(X)", "40 END", "50 SUB S(T)", "60 T=T+2",
                 "70 SUBEND", "80 SUB R", "90 PRINT 1E+20", "100 SUBEND"});
    };
    uint8_t digest[16];
    std::memcpy(digest, prog_key_digest("pw", 2), 16);
    struct {
        const char* what;
        PROG_STORE_OPTS o;
    } formats[] = {{"hp260", opts(0)}, {"ext", opts(1)}, {"tag", opts(2)}, {"tag le", opts(2)}, {"keyed", opts(2)}};
    formats[3].o.border = PROG_BORDER_LE;
    prog_key_init(&formats[4].o, digest);
    for (auto& f : formats) {
        enter();
        bytes img;
        ASSERT_EQ(store(f.o, img), 0) << f.what;
        std::string want = program_listing();
        auto both = [&](const bytes& b, const std::string& label) {
            std::string ms, mm;
            const uint8_t* key = f.o.keyed ? digest : nullptr;
            int rs = b.empty() ? -1 : read(b, &ms, key);
            std::string ls = program_listing();
            int rm = read_mem(b, &mm, key);
            std::string lm = program_listing();
            if (rs != -1) {
                EXPECT_EQ(rm, rs) << f.what << ": " << label;
                EXPECT_EQ(mm, ms) << f.what << ": " << label;
                EXPECT_EQ(lm, ls) << f.what << ": " << label;
            } else {
                EXPECT_NE(rm, 0) << f.what << ": " << label;
            }
            return rm;
        };
        EXPECT_EQ(both(img, "sound"), 0) << f.what;
        EXPECT_EQ(program_listing(), want) << f.what;
        for (size_t n = 0; n < img.size(); n++)
            EXPECT_NE(both(bytes(img.begin(), img.begin() + (long)n), "cut at " + std::to_string(n)), 0)
                << f.what << " cut at " << n;
        for (size_t at = 0; at < img.size(); at++)
            for (uint8_t x : {0x01, 0x80, 0xff}) {
                bytes b = img;
                b[at] ^= x;
                both(b, "byte " + std::to_string(at) + " ^ " + std::to_string(x));
            }
        // Bytes past the end.
        bytes longer = img;
        longer.push_back(0);
        longer.push_back(0);
        both(longer, "two bytes more");
    }
}

// Passing over the segments of a file in memory reaches the same verdict as
// reading them when the file is cut short: a cut file is refused before a
// loader deletes the program it replaces.
TEST_F(ProgFile, PassingOverSegmentsFindsACutFile)
{
    for (int fmt : {0, 1, 2}) {
        clear_program();
        program({"10 PRINT 1", "20 END", "30 SUB S", "40 PRINT 2", "50 SUBEND"});
        bytes img;
        ASSERT_EQ(store(opts(fmt), img), 0);
        EXPECT_EQ(read_mem(img, nullptr, nullptr, nullptr, true), 0) << fmt;
        for (size_t cut : {(size_t)2, (size_t)10, img.size() / 2, img.size() - 2, img.size() - 1}) {
            bytes b(img.begin(), img.begin() + (long)cut);
            std::string msg;
            EXPECT_EQ(read_mem(b, &msg, nullptr, nullptr, true), 999) << fmt << " cut at " << cut;
            EXPECT_EQ(read_mem(b, nullptr, nullptr, nullptr, false), 999) << fmt << " cut at " << cut;
        }
    }
}

// While a loader's memo lives, a line whose listed text was met before is
// not compiled again. The verdict on every line must stay what it is
// without the memo: the same texts in the main program and in
// subprograms, in segments whose tables differ, and damaged copies of
// lines met before.
TEST_F(ProgFile, RememberedLinesAreCheckedAsWhenAlone)
{
    program({"10 X=1", "20 PRINT X", "30 CALL A(X)", "40 GOTO 20", "50 END", "100 SUB A(X)", "110 PRINT X",
             "120 X=1", "130 GOTO 110", "140 SUBEND", "200 SUB B(X$)", "210 PRINT X", "220 X=1", "230 PRINT X$",
             "240 SUBEND", "300 SUB C(X)", "310 PRINT X", "320 X=1", "330 SUBEND"});
    bytes img;
    ASSERT_EQ(store(opts(0), img), 0);
    std::string want = program_listing();
    {
        cg_verify_memo memo;
        std::string msg;
        ASSERT_EQ(read_mem(img, &msg), 0) << msg;
        EXPECT_EQ(program_listing(), want);
        ASSERT_EQ(read_mem(img, &msg), 0) << msg;  // every text met again
        EXPECT_EQ(program_listing(), want);
    }
    // Every code word of every segment changed to a handful of values, read
    // with a memo that has seen the sound file twice, and without one.
    std::vector<size_t> code_words;
    size_t at = 2;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        for (int w = 0; w < s->codesz; w++)
            code_words.push_back(at + 6 + 2 * (size_t)w);
        at += 6 + 2 * (size_t)(s->codesz + s->symsz);
    }
    ASSERT_FALSE(code_words.empty());
    int refused = 0;
    for (size_t w : code_words)
        for (uint16_t v : {(uint16_t)0x0000, (uint16_t)0x8000, (uint16_t)0x8002, (uint16_t)0x8005, (uint16_t)KW_EOL,
                           (uint16_t)KW_PRINT, (uint16_t)KW_IMPLIED_LET, (uint16_t)0x0014, (uint16_t)0x006e}) {
            bytes b = img;
            b[w] = (uint8_t)(v >> 8);
            b[w + 1] = (uint8_t)v;
            std::string m1, m2;
            int r1 = read_mem(b, &m1);
            std::string l1 = r1 ? std::string() : program_listing();
            int r2;
            std::string l2;
            {
                cg_verify_memo memo;
                EXPECT_EQ(read_mem(img), 0);
                EXPECT_EQ(read_mem(img), 0);
                r2 = read_mem(b, &m2);
                l2 = r2 ? std::string() : program_listing();
            }
            EXPECT_EQ(r2, r1) << "word at " << w << " = " << v;
            EXPECT_EQ(m2, m1) << "word at " << w << " = " << v;
            EXPECT_EQ(l2, l1) << "word at " << w << " = " << v;
            refused += r1 != 0;
        }
    EXPECT_GT(refused, 0);
}
