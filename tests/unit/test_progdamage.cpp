// Damaged program files: small programs are stored in every format, then
// every byte of the stored segments is changed in several ways and each
// damaged image is read, prepared as LOAD prepares a program and run. The
// reader may refuse an image (with the format error 999) or load it, and a
// loaded program may raise any run-time error, but no damaged image may
// reach an internal check: a failed check ends this test's process.
#include "codegen.h"
#include "kwcodes.h"
#include "loadrun.h"
#include "progread.h"
#include "progseg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

const std::vector<std::vector<const char*>> programs = {
    {"10 DIM A(5)", "20 A(1)=2", "30 PRINT A(1)", "40 END"},
    {"10 DIM S$[20],T$(2)[5]", "20 S$=\"HELLO\"", "30 S$[2,3]=\"XY\"", "40 T$(1)=S$[1;2]&\"Z\"",
     "50 PRINT S$;LEN(S$);T$(1);POS(S$,\"L\")", "60 X$=UPC$(S$)"},
    {"10 FOR I=1 TO 3 STEP 1", "20 GOSUB Sq", "30 NEXT I", "40 WHILE I>0", "50 I=I-1", "60 END WHILE",
     "70 ON I+1 GOTO 80,90", "80 IF I=0 THEN 90", "90 GOTO 110", "100 STOP", "110 END",
     "120 Sq: X=I*I", "130 RETURN"},
    {"10 DEF FNA(X)=X*2+1", "20 PRINT FNA(3);FNB$(\"Q\")", "30 CALL Two(4,B$)", "40 PRINT B$", "50 END",
     "60 DEF FNB$(Y$)", "70 RETURN Y$&Y$", "80 FNEND", "90 SUB Two(N,R$)", "100 R$=VAL$(N)", "110 SUBEND"},
    {"10 READ A,B$", "20 DATA 1.5,\"TEXT\",3", "30 RESTORE 20", "40 READ C", "50 PRINT USING 60;A,C",
     "60 IMAGE DD.DD,X,3D", "70 PRINT USING \"K\";B$"},
    {"10 OPTION BASE 1", "20 INTEGER I,J(3)", "30 SHORT S", "40 DINTEGER D", "50 COM C1,C$[8]",
     "60 I=7 ! seven", "70 J(2)=I DIV 2", "80 S=1/3", "90 D=I*100000", "100 PRINT I;J(2);S;D;I MOD 3"},
    {"10 ON ERROR GOTO 60", "20 X=1/0", "30 REPEAT", "40 X=X+1", "50 UNTIL X>2", "60 PRINT ERRN;ERRL",
     "70 LOOP", "80 X=X-1", "90 EXIT IF X<0", "100 END LOOP", "110 SELECT X", "120 CASE 1,2",
     "130 PRINT 1", "140 CASE ELSE", "150 PRINT 2", "160 END SELECT"},
    {"10 TYPE Rec", "20 INTEGER K", "30 DIM N$[10]", "40 END TYPE", "50 DIM R AS Rec", "60 R.K=3",
     "70 R.N$=\"AB\"", "80 PRINT R.K;R.N$"},
};

struct ProgDamage : ::testing::Test {
    static void SetUpTestSuite() { loadrun::init(); }
    void TearDown() override { loadrun::clear_program(); }

    static void store_lines(const std::vector<const char*>& lines)
    {
        loadrun::clear_program();
        for (const char* l : lines) {
            int r = -1;
            int e = loadrun::guarded([&] { r = enter_line(l, (int)strlen(l), 0); });
            ASSERT_EQ(e, 0) << l;
            ASSERT_EQ(r, 1) << l << ": " << cg_errmsg;
        }
    }
    static bytes store(const PROG_STORE_OPTS& o)
    {
        // Programs with newer features have no classic image.
        PROG_HDR h;
        if (prog_store_init(&h, &o)) {
            EXPECT_NE(o.fmt, 2) << h.err.msg;
            return {};
        }
        char* buf = nullptr;
        size_t n = 0;
        FILE* fp = open_memstream(&buf, &n);
        EXPECT_EQ(kv__prog_build_image(&h, fp), 0) << h.err.msg;
        fclose(fp);
        bytes out(buf, buf + n);
        free(buf);
        return out;
    }
};

// Reads, prepares and runs one image; the reader's error (0 when it loaded).
int load_and_run(const bytes& img, const uint8_t* digest = nullptr)
{
    int rc = loadrun::read_image(img.data(), img.size(), digest);
    if (rc == 0)
        loadrun::prepare_and_run();
    loadrun::clear_program();
    return rc;
}

TEST_F(ProgDamage, UndamagedProgramsLoadAndRun)
{
    for (const auto& p : programs) {
        for (int fmt = 0; fmt <= 2; fmt++) {
            store_lines(p);
            PROG_STORE_OPTS o;
            prog_store_defaults(&o);
            o.fmt = fmt;
            bytes img = store(o);
            if (img.empty())
                continue;
            EXPECT_EQ(load_and_run(img), 0) << p[0] << " format " << fmt;
            // Stored again after a run (symbol values set, lines resolved).
            store_lines(p);
            loadrun::lines_run = 0;
            EXPECT_EQ(loadrun::prepare_and_run(), 0);
            EXPECT_GT(loadrun::lines_run, 1) << p[0];
            img = store(o);
            EXPECT_EQ(load_and_run(img), 0) << p[0] << " format " << fmt << " after a run";
        }
    }
}

// Every line of the listing corpus, stored as one program in every format
// that takes it, loads back with the same code: the check of a file's lines
// refuses nothing the code generator wrote.
TEST_F(ProgDamage, SoundFilesOfTheWholeCorpusLoad)
{
    std::ifstream in(CORV_TEST_DATA "/list/roundtrip.bas");
    ASSERT_TRUE(in) << "corpus missing";
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    std::vector<const char*> text;
    for (const auto& l : lines)
        text.push_back(l.c_str());
    int stored = 0;
    for (int fmt = 0; fmt <= 2; fmt++) {
        store_lines(text);
        std::vector<std::vector<uint16_t>> code;
        for (SEGMENT* s = root_segment; s; s = s->link)
            code.emplace_back(s->code, s->code + s->codesz);
        PROG_STORE_OPTS o;
        prog_store_defaults(&o);
        o.fmt = fmt;
        bytes img = store(o);
        if (img.empty())
            continue;
        stored++;
        ASSERT_EQ(loadrun::read_image(img.data(), img.size()), 0) << "format " << fmt;
        size_t i = 0;
        for (SEGMENT* s = root_segment; s; s = s->link, i++) {
            ASSERT_LT(i, code.size());
            EXPECT_EQ(std::vector<uint16_t>(s->code, s->code + s->codesz), code[i]) << "segment " << i;
        }
        EXPECT_EQ(i, code.size());
    }
    EXPECT_GT(stored, 0);
}

TEST_F(ProgDamage, EveryChangedByteIsRefusedOrRunsCleanly)
{
    static const uint8_t key[] = "key";
    struct variant {
        int fmt;
        bool keyed;
    } variants[] = {{0, false}, {2, false}, {2, true}};
    long loads = 0, refused = 0;
    for (const auto& p : programs) {
        for (const variant& v : variants) {
            store_lines(p);
            PROG_STORE_OPTS o;
            prog_store_defaults(&o);
            o.fmt = v.fmt;
            uint8_t digest[16];
            if (v.keyed) {
                std::memcpy(digest, prog_key_digest((const char*)key, 3), 16);
                prog_key_init(&o, digest);
            }
            bytes img = store(o);
            for (size_t i = 0; i < img.size(); i++) {
                const uint8_t b = img[i];
                const uint8_t changes[] = {0x00, 0xff, (uint8_t)(b ^ 0x01), (uint8_t)(b ^ 0x80),
                                           (uint8_t)(b ^ 0x08), (uint8_t)(b + 1), (uint8_t)(b ^ 0x40)};
                for (uint8_t c : changes) {
                    if (c == b)
                        continue;
                    bytes bad = img;
                    bad[i] = c;
                    loads++;
                    if (load_and_run(bad, v.keyed ? digest : nullptr))
                        refused++;
                }
            }
        }
    }
    // Most damage must be noticed; reaching this line means none ran into
    // an internal check.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, loads);
}

// The program as read: code, symbols, flags and charset of every segment.
using snapshot = std::vector<std::vector<uint16_t>>;
snapshot take_snapshot()
{
    snapshot s;
    for (SEGMENT* g = root_segment; g; g = g->link) {
        s.emplace_back(g->code, g->code + g->codesz);
        s.emplace_back(g->symtab, g->symtab + g->symsz);
        s.push_back({(uint16_t)g->flags, (uint16_t)g->charset});
    }
    return s;
}

// Tagged files carry a checksum: a stored tagged file, plain or secured,
// with any one bit of it flipped (the tag of the checksum record and the
// flags of record 1 included) is refused with the format error; a cut or
// an inserted byte is refused or gives back exactly the stored program.
TEST_F(ProgDamage, DamagedTaggedFilesNeverLoadAsAnotherProgram)
{
    struct variant {
        bool keyed;
        int border;
    } variants[] = {{false, PROG_BORDER_BE}, {true, PROG_BORDER_BE}, {false, PROG_BORDER_LE}};
    for (const auto& p : programs) {
        for (const variant& v : variants) {
            store_lines(p);
            PROG_STORE_OPTS o;
            prog_store_defaults(&o);
            o.fmt = 2;
            o.border = v.border;
            uint8_t digest[16];
            if (v.keyed) {
                std::memcpy(digest, prog_key_digest("key", 3), 16);
                prog_key_init(&o, digest);
            }
            const bytes img = store(o);
            ASSERT_FALSE(img.empty());
            const uint8_t* key = v.keyed ? digest : nullptr;
            ASSERT_EQ(loadrun::read_image(img.data(), img.size(), key), 0) << p[0];
            const snapshot want = take_snapshot();
            auto check = [&](const bytes& bad, const char* how, size_t at, bool refused = false) {
                int rc = loadrun::read_image(bad.data(), bad.size(), key);
                if (refused)
                    EXPECT_EQ(rc, 999) << p[0] << (v.keyed ? " keyed" : "") << ": " << how << " at " << at;
                else if (rc == 0)
                    EXPECT_EQ(take_snapshot(), want) << p[0] << (v.keyed ? " keyed" : "") << ": " << how << " at " << at;
                else
                    EXPECT_EQ(rc, 999) << p[0] << ": " << how << " at " << at;
                loadrun::clear_program();
            };
            for (size_t i = 0; i < img.size(); i++) {
                for (int bit = 0; bit < 8; bit++) {
                    bytes bad = img;
                    bad[i] ^= (uint8_t)(1u << bit);
                    check(bad, "flipped bit", i, true);
                }
                bytes cut = img;
                cut.erase(cut.begin() + (long)i);
                check(cut, "byte cut out", i);
                check(bytes(img.begin(), img.begin() + (long)i), "file cut", i);
                for (uint8_t c : {(uint8_t)0x00, (uint8_t)0xa5, img[i]}) {
                    bytes ins = img;
                    ins.insert(ins.begin() + (long)i, c);
                    check(ins, "byte inserted", i);
                }
            }
            bytes longer = img;
            longer.push_back(0);
            check(longer, "byte appended", img.size());
        }
    }
}

// Words changed in pairs: a symbol id or a code replaced by another valid
// looking word, which single bytes rarely give.
TEST_F(ProgDamage, ChangedWordsAreRefusedOrRunCleanly)
{
    static const uint16_t words[] = {0x8000, 0x8002, 0x8004, 0x8006, 0x8008, 0x800c, 0x8010, 0x8018,
                                     0x79ed, 0x79f1, 0x79f5, 0x0000, 0xffff, 0xff01, 0xff10, KW_EOL,
                                     KW_NASSIGN, KW_SASSIGN, KW_VAR_REF, KW_VAR_VAL, KW_SVAR, KW_AELEM_VAL, KW_AELEM_REF, KW_SAELEM,
                                     KW_PDROM, KW_SDROM, 0x0007, 0x0001, 0x0002, 0x0003, 0x8fff, 0x7fff};
    for (const auto& p : programs) {
        store_lines(p);
        PROG_STORE_OPTS o;
        prog_store_defaults(&o);
        o.fmt = 0;
        bytes img = store(o);
        for (size_t i = 2; i + 1 < img.size(); i += 2)
            for (uint16_t w : words) {
                bytes bad = img;
                bad[i] = (uint8_t)(w >> 8);
                bad[i + 1] = (uint8_t)w;
                load_and_run(bad);
            }
    }
}

}  // namespace
