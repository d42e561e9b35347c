// Character tables and code-page map files.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "map.h"

namespace {

struct Loaded {
    int rc;
    int line;
    std::string err;
    std::string text;
};

Loaded load_text(const std::string& body)
{
    char path[] = "/tmp/cpmapXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* fp = fdopen(fd, "w");
    std::fputs(body.c_str(), fp);
    std::fclose(fp);
    Loaded r{};
    const char* err = nullptr;
    char line[260] = "";
    r.rc = cpmap_load(path, &r.line, &err, line, sizeof line);
    r.err = err ? err : "";
    r.text = line;
    std::remove(path);
    return r;
}

TEST(CpMap, DefaultTables)
{
    scr_tables_init();
    scr_ldraw_default(1);
    scr_tables_default(1);
    EXPECT_EQ(map_ldraw_out[113], '-');   // copy of ']' (93)
    EXPECT_EQ(map_ldraw_out[93], '-');
    EXPECT_EQ(map_ldraw_out[120], ' ');
    EXPECT_EQ(map_ldraw_out[120 - 4], ' ');
    EXPECT_EQ(map_ldraw_out[33], '|');
    EXPECT_EQ(map_ldraw_out[43], '+');
    EXPECT_EQ(map_base_out[127], 252);
    EXPECT_EQ(map_base_out[255], 252);
    EXPECT_EQ(map_base_out[10], ' ');
    EXPECT_EQ(map_base_out[150], ' ');
    EXPECT_EQ(map_base_out['A'], 'A');
    EXPECT_EQ(map_fncs_out[40], '~');
    EXPECT_EQ(map_fncs_out[70], ' ');
}

TEST(CpMap, DataFile)
{
    scr_tables_init();
    int line = 0;
    const char* err = nullptr;
    char text[260];
    ASSERT_EQ(cpmap_load(CORV_TEST_DATA "/cpmap/cp850.map", &line, &err, text, sizeof text), 1) << err;
    scr_ldraw_default(2);
    EXPECT_EQ(map_ldraw_out[93], MAP_ALT | 'q');
    EXPECT_EQ(map_ldraw_out[113], MAP_ALT | 'q');   // the copy overwrote the file's entry
    EXPECT_EQ(map_ldraw_out[58], MAP_ALT | 'x');
    EXPECT_EQ(map_ldraw_out[96], MAP_ALT | 'x');    // copy of 58
    EXPECT_EQ(map_ldraw_out[42], MAP_ALT | 'l');
    EXPECT_EQ(map_base_in['a'], 'b');
    EXPECT_EQ(map_base_in[0x80], 'u');
    EXPECT_EQ(map_base_in[0x81], 'u');
    EXPECT_EQ(map_base_out[127], 127);   // no built-in replacement with a map file
}

TEST(CpMap, MissingFileIsNoError)
{
    EXPECT_EQ(cpmap_load("/nonexistent/cp850.map", nullptr, nullptr, nullptr, 0), 0);
}

TEST(CpMap, Errors)
{
    struct { const char* body; const char* err; int line; } cases[] = {
        {"# only comments\n\n   # more\n", "unexpected eof", 3},
        {"", "unexpected eof", 0},
        {"LATIN1 INPUT {\n}\n", "characterset name expected", 1},
        {"ROMAN8\n\nSIDEWAYS {\n}\n", "'input' or 'output' expected", 3},
        {"ROMAN8", "'input' or 'output' expected", 1},
        {"ROMAN8 INPUT\n", "'{' expected", 1},
        {"ROMAN8 INPUT x {\n}\n", "'{' expected", 1},
        {"ROMAN8 INPUT {\n 'a' = 'b'\n}\n", "syntax error", 2},
        {"ROMAN8 INPUT {\n 'a' = ALT 'b';\n}\n", "syntax error", 2},
        {"LDRAW INPUT {\n 200 = 1;\n}\n", "syntax error", 2},
        {"ROMAN8 INPUT {\n 1 = 2;\n", "syntax error", 2},
    // The rest of the '{' line is ignored, so this block never ends.
    {"SYSCTRL OUTPUT { }\n", "syntax error", 1},
        {"ROMAN8 INPUT {\n 1 =\n 2;\n}\n", "syntax error", 2},
        {"ROMAN8 OUTPUT {\n x = 2;\n}\n", "syntax error", 2},
    };
    for (auto& c : cases) {
        Loaded r = load_text(c.body);
        EXPECT_EQ(r.rc, -1) << c.body;
        EXPECT_EQ(r.err, c.err) << c.body;
        EXPECT_EQ(r.line, c.line) << c.body;
    }
    Loaded r = load_text("ROMAN8 INPUT {\n  'a' = 'b'\n}\n");
    EXPECT_EQ(r.text, "  'a' = 'b'");
}

TEST(CpMap, SourceCountAndLowBits)
{
    std::string eighty, eightyone;
    for (int i = 0; i < 80; i++)
        eighty += std::to_string(i) + (i < 79 ? "," : "");
    eightyone = eighty + ",80";
    scr_tables_init();
    EXPECT_EQ(load_text("ROMAN8 INPUT {\n" + eighty + " = 7;\n}\n").rc, 1);
    EXPECT_EQ(map_base_in[79], 7);
    EXPECT_EQ(load_text("ROMAN8 INPUT {\n" + eightyone + " = 7;\n}\n").err, "syntax error");
    scr_tables_init();
    ASSERT_EQ(load_text("ROMAN8 OUTPUT {\n300 = 0x141;\n}\n").rc, 1);
    EXPECT_EQ(map_base_out[44], 0x41);   // 300 counts as 44, 0x141 as 0x41
    ASSERT_EQ(load_text("LDRAW OUTPUT {\n}\nROMAN8 INPUT {\n 1 = 2; 3 = 4; # two\n 5,\n 6 = 9;\n}\n").rc, 1);
    EXPECT_EQ(map_base_in[3], 4);
    EXPECT_EQ(map_base_in[6], 9);
    scr_tables_init();
}

#ifdef CORV_STAGE_ETC
// The byte of a UTF-8 character in a character set (iconv), or -1.
int byte_in(const char* charset, const char* utf8)
{
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == (iconv_t)-1)
        return -1;
    char out[8];
    char* ip = (char*)utf8;
    char* op = out;
    size_t il = std::strlen(utf8), ol = sizeof out;
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return rc == (size_t)-1 || ol != sizeof out - 1 ? -1 : (unsigned char)out[0];
}

// The map files of the install tree: the letters of each code page are
// stored as the same letters of the stored set (HP-ROMAN8, the euro at
// 0xBA) and shown again as the code page's bytes; no two characters of a
// code page are stored alike; frames are drawn with the terminal's
// line-drawing set.
TEST(CpMap, ShippedMapFilesKeepTheLetters)
{
    struct {
        int cp;
        const char* iconv_name;
        std::vector<const char*> letters;
    } pages[] = {
        {437, "CP437", {"é", "ü", "ä", "à", "ç", "ñ", "ß", "Ä", "É"}},
        {850, "CP850", {"é", "ü", "ä", "à", "ç", "ñ", "ß", "Ä", "É", "ø", "Ø"}},
        {858, "CP858", {"é", "ü", "ä", "à", "ç", "ñ", "ß", "€"}},
        {1252, "CP1252", {"é", "ü", "ä", "à", "ç", "ñ", "ß", "€"}},
        {28591, "ISO-8859-1", {"é", "ü", "ä", "à", "ç", "ñ", "ß"}},
        {28592, "ISO-8859-2", {"é", "ü", "ä", "ç", "ß"}},
    };
    for (auto& pg : pages) {
        std::string path = std::string(CORV_STAGE_ETC) + "/cp" + std::to_string(pg.cp) + ".map";
        scr_tables_init();
        int line = 0;
        const char* err = nullptr;
        char text[260];
        ASSERT_EQ(cpmap_load(path.c_str(), &line, &err, text, sizeof text), 1) << path << ": " << (err ? err : "");
        for (const char* l : pg.letters) {
            int b = byte_in(pg.iconv_name, l);
            ASSERT_GE(b, 128) << pg.cp << " " << l;
            int stored = map_base_in[b];
            int want = std::strcmp(l, "€") == 0 ? 0xBA : byte_in("HP-ROMAN8", l);
            EXPECT_EQ(stored, want) << pg.cp << " " << l;
            EXPECT_EQ(map_base_out[stored], b) << pg.cp << " " << l;
        }
        std::set<int> seen;
        for (int b = 128; b < 256; b++) {
            int stored = map_base_in[b];
            if (stored == 0x80 || stored == ' ')
                continue;   // refused, or a no-break space
            EXPECT_GT(stored, 160) << pg.cp << " byte " << b;
            EXPECT_TRUE(seen.insert(stored).second) << pg.cp << " byte " << b;
            EXPECT_EQ(map_base_out[stored], b) << pg.cp << " byte " << b;
        }
        EXPECT_EQ(map_ldraw_out[44], MAP_ALT | 'q') << pg.cp;
        EXPECT_EQ(map_ldraw_out[46], MAP_ALT | 'x') << pg.cp;
        EXPECT_EQ(map_ldraw_out[82], MAP_ALT | 'l') << pg.cp;
        EXPECT_EQ(map_ldraw_out[71], MAP_ALT | 'j') << pg.cp;
        // Typed box-drawing characters: the frame pieces that show them.
        struct {
            uint32_t uc;
            int code;
        } boxes[] = {{0x2500, 44}, {0x2502, 46}, {0x250C, 82}, {0x2510, 84}, {0x2514, 70},
                     {0x2518, 71}, {0x253C, 42}, {0x251C, -1}, {0x2550, -1}, {'q', -1}};
        for (auto& b : boxes)
            EXPECT_EQ(map_ldraw_for_unicode(b.uc), b.code) << pg.cp << " " << b.uc;
    }
    // Without a map file the frames are ASCII: no box-drawing character
    // has a line-draw character.
    scr_tables_init();
    scr_ldraw_default(1);
    EXPECT_EQ(map_ldraw_for_unicode(0x2500), -1);
    scr_tables_init();
}
#endif

}  // namespace

// Numbers in a map file mean what strtoul with base 0 makes of them, in
// every form: hex, decimal, octal, a lone 0, too long to fit, and a "0x"
// without digits (which leaves the "x" for a syntax error).
TEST(CpMap, NumbersAsTheLibraryReadsThem)
{
    const char* forms[] = {"0x41", "0X4a", "0xfF", "65", "7", "300", "0101", "0", "00",
                           "0x1ff", "0x0000000000000041", "0xFFFFFFFFFFFFFFFFF",
                           "123456789012345678", "1234567890123456789",
                           "18446744073709551615", "18446744073709551616", "99999999999999999999",
                           "99999999999999999999999", "0x", "0xg", "09"};
    for (const char* f : forms) {
        char* end = nullptr;
        unsigned long want = std::strtoul(f, &end, 0);
        bool whole = *end == 0;
        Loaded r = load_text(std::string("ROMAN8 OUTPUT {\n  0x41 = ") + f + ";\n}\n");
        EXPECT_EQ(r.rc, whole ? 1 : -1) << f;
        if (whole && r.rc == 1)
            EXPECT_EQ(map_base_out[0x41], (int)(want & 0xFF)) << f;
        // As a source too: the low byte of the value.
        r = load_text(std::string("ROMAN8 INPUT {\n  ") + f + " = 0x42;\n}\n");
        EXPECT_EQ(r.rc, whole ? 1 : -1) << f;
        if (whole && r.rc == 1)
            EXPECT_EQ(map_base_in[want & 0xFF], 0x42) << f;
    }
}
