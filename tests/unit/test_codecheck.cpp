// Lines checked by the shape of a line proven sound before must get the
// verdict of the full check (listed and compiled again) in every case: the
// same names, numbers and line numbers in other segments, and tables and
// lines altered word by word, where the shape must never accept a line the
// full check refuses.
#include "codecheck.h"
#include "codegen.h"
#include "heap.h"
#include "jmpframe.h"
#include "list.h"
#include "pkeywd.h"
#include "progread.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct CodeCheck : ::testing::Test {
    static void SetUpTestSuite()
    {
        init_engine();
    }
    void SetUp() override { clear_program(); }
    void TearDown() override { clear_program(); }

    void program(const std::vector<std::string>& lines)
    {
        for (const std::string& l : lines) {
            int r = -1;
            ASSERT_EQ(catch_error([&] { r = enter_line(l.c_str(), (int)l.size(), 0); }), 0) << l;
            ASSERT_EQ(r, 1) << l << ": " << cg_errmsg;
        }
    }
    static bytes store()
    {
        PROG_STORE_OPTS o;
        prog_store_defaults(&o);
        o.fmt = PROG_FMT_TAG;
        PROG_HDR h;
        EXPECT_EQ(prog_store_init(&h, &o), 0) << h.err.msg;
        char* buf = nullptr;
        size_t n = 0;
        FILE* fp = open_memstream(&buf, &n);
        EXPECT_EQ(kv__prog_build_image(&h, fp), 0);
        fclose(fp);
        bytes out(buf, buf + n);
        free(buf);
        return out;
    }
    static int read_mem(const bytes& img, std::string* msg = nullptr)
    {
        clear_program();
        PROG_HDR h;
        int rc = prog_read_open_mem(img.data(), img.size(), &h, nullptr);
        while (!rc && h.remain > 0)
            rc = kv__prog_read_segment(&h, 0);
        if (msg)
            *msg = h.err.msg;
        return rc ? h.err.no : 0;
    }
};

// Subprograms that differ in their names, numbers and line numbers, and
// lines that share a shape with lines of other segments only in part.
std::vector<std::string> many_subs(int n)
{
    std::vector<std::string> p = {"10 S=0", "20 A$=\"x\"", "30 DIM B(5),C$[10]", "40 CALL S1(S)", "50 PRINT S",
                                  "60 END"};
    int ln = 100;
    auto add = [&](const std::string& t) {
        p.push_back(std::to_string(ln) + " " + t);
        ln += 10;
    };
    static const char* names[] = {"Alpha", "Beta_2", "Gx", "Q", "Z9", "Count", "Md5", "Tq"};
    for (int k = 1; k <= n; k++) {
        std::string v = names[k % 8], w = names[(k + 3) % 8];
        add("SUB S" + std::to_string(k) + "(T," + v + "," + w + "$)");
        add(v + "=" + std::to_string(k * 37 % 40000));
        add("T=T+" + v + "*" + std::to_string(k % 13) + "-" + std::to_string(k) + ".5");
        add(w + "$=" + w + "$&\"" + std::string(1, (char)('a' + k % 26)) + "\"");
        add("IF T<0 THEN " + std::to_string(ln + 20));
        add("FOR I=1 TO " + std::to_string(k % 5 + 1));
        add("T=T+I MOD 7");
        add("NEXT I");
        add("GOTO " + std::to_string(ln + 10));
        add("L" + std::to_string(k % 3) + ": PRINT " + v + ";" + w + "$  ! note " + std::to_string(k % 2));
        add("PRINT \"Item " + std::to_string(k % 10) + " of " + v + "\";T;\"!" + std::string(1, (char)('A' + k % 26)) +
            "\"  ! total " + std::string(1, (char)('a' + k % 26)) + "\"q\"");
        add("REM Step " + std::to_string(k % 10) + " of " + w);
        add("! note " + std::string(1, (char)('a' + k % 26)));
        add("RETURN");
        add("SUBEND");
        add("DEF FN" + v + std::to_string(k) + "(X)=X*" + std::to_string(k % 4));
    }
    return p;
}

// For every line of every segment: a line the shapes accept is one the
// full check accepts, and the checker's verdict is the full check's.
void expect_agreement(const std::string& what, SEGMENT* only = nullptr)
{
    for (SEGMENT* s = root_segment; s; s = s->link) {
        if ((only && s != only) || seg_verify(s) != 0)
            continue;
        ck_segment_begin(s);
        for (int o = 0; s->code && o < s->codesz; o += ln_length(s->code + o)) {
            const uint16_t* l = s->code + o;
            int full = cg_verify_line(s, l);
            if (ck_shape_sound(s, l)) {
                EXPECT_EQ(full, 1) << what << ": " << list_line(s, l, LIST_SECURED);
            }
            ck_segment_begin(s);
            EXPECT_EQ(ck_verify_line(s, l), full) << what << ": " << list_line(s, l, LIST_SECURED);
        }
    }
}

TEST_F(CodeCheck, ShapesDecideTheLinesOfALoadAsTheFullCheck)
{
    program(many_subs(24));
    std::string want = program_listing();
    bytes img = store();
    std::string msg;
    ASSERT_EQ(read_mem(img, &msg), 0) << msg;
    cg_verify_memo memo;
    ASSERT_EQ(read_mem(img, &msg), 0) << msg;
    EXPECT_EQ(program_listing(), want);
    // The subprograms share their shapes: most of their lines are decided
    // by one proven in an earlier segment.
    EXPECT_GT(ck_memo_hits(), 100);
    expect_agreement("as stored");
}

// A table whose first entry of a name is another than the one a line
// names: the compiler finds the first, so the full check refuses the line,
// and so must the shape of a sound line with the same words.
TEST_F(CodeCheck, TheEntryTheCompilerFindsFirstDecides)
{
    program({"10 X=1", "20 END", "100 SUB A(T)", "110 T=T+1", "120 SUBEND"});
    cg_verify_memo memo;
    ASSERT_EQ(cg_verify_code(root_segment->link), 1);
    SEGMENT* s = root_segment->link;
    // Find T's entry and put an INTEGER T of the same name before the table.
    int t = -1;
    for (int o = 0; o < s->symsz; o += sym_len(s->symtab[o + 1]))
        if (sym_ptype(s->symtab[o + 1]) == VT_REAL) {
            t = o;
        }
    ASSERT_GE(t, 0);
    int len = sym_len(s->symtab[t + 1]);
    std::vector<uint16_t> tab(s->symtab + t, s->symtab + t + len);
    tab[1] = (uint16_t)((tab[1] & 0x0fff) | VT_INTEGER << 12);
    tab.insert(tab.end(), s->symtab, s->symtab + s->symsz);
    free(s->symtab);
    s->symtab = (uint16_t*)malloc(tab.size() * 2);
    memcpy(s->symtab, tab.data(), tab.size() * 2);
    s->symsz = (int32_t)tab.size();
    s->symmax = (uint32_t)tab.size();
    for (int w = 0; w < s->codesz; w++)
        if (is_symtab_id(s->code[w]) && !is_text_block(s->code[w]))
            s->code[w] = make_symid(symid_offset(s->code[w]) + len);
    ASSERT_EQ(seg_verify(s), 0);
    ck_segment_begin(s);
    const uint16_t* line2 = s->code + ln_length(s->code);
    EXPECT_EQ(cg_verify_line(s, line2), 0);
    EXPECT_EQ(ck_shape_sound(s, line2), 0);
    EXPECT_EQ(cg_verify_code(s), 0);
    // Pointing the line at the INTEGER T, now first, makes it sound again.
    for (int w = 2; w < ln_length(line2); w++)
        if (line2[w] == make_symid(t + len))
            s->code[ln_length(s->code) + w] = make_symid(0);
    ck_segment_begin(s);
    EXPECT_EQ(cg_verify_line(s, line2), 1);
    EXPECT_EQ(ck_verify_line(s, line2), 1);
}

// Names, numbers and line numbers that list otherwise than a plain name or
// number, and tables and lines altered word by word: wherever the shapes
// are asked, they agree with the full check.
TEST_F(CodeCheck, AlteredTablesAndLinesGetTheFullVerdict)
{
    program(many_subs(6));
    bytes img = store();
    ASSERT_EQ(read_mem(img), 0);
    std::vector<std::vector<uint16_t>> syms, code;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        syms.emplace_back(s->symtab, s->symtab + s->symsz);
        code.emplace_back(s->code, s->code + s->codesz);
    }
    cg_verify_memo memo;
    ASSERT_EQ(read_mem(img), 0);  // every shape proven once
    long tried = 0;
    auto restore = [&] {
        int i = 0;
        for (SEGMENT* s = root_segment; s; s = s->link, i++) {
            memcpy(s->symtab, syms[(size_t)i].data(), syms[(size_t)i].size() * 2);
            memcpy(s->code, code[(size_t)i].data(), code[(size_t)i].size() * 2);
        }
    };
    int segno = 0;
    for (SEGMENT* s = root_segment; s; s = s->link, segno++) {
        for (int w = 0; w < s->symsz; w++) {
            uint16_t v = s->symtab[w];
            for (uint16_t nv : {(uint16_t)(v ^ 0x0020), (uint16_t)(v ^ 0x2000), (uint16_t)(v ^ 0x1000),
                                (uint16_t)(v ^ 0x0200), (uint16_t)(v + 1), (uint16_t)((v & 0xff00) | '5'),
                                (uint16_t)(('D' << 8) | (v & 0xff)), (uint16_t)(v & 0xff00), (uint16_t)0x8000,
                                (uint16_t)(v ^ 0x8000), (uint16_t)(v ^ 0x0080), (uint16_t)0x4e20}) {
                s->symtab[w] = nv;
                expect_agreement("table word " + std::to_string(w) + " of segment " + std::to_string(segno), s);
                tried++;
                restore();
            }
        }
        for (int w = 0; w < s->codesz; w++) {
            uint16_t v = s->code[w];
            // Bytes of text blocks (and any other word) changed to the
            // characters that list otherwise or end a text.
            for (int c : {0, 32, 34, 33, 97, 0x7f, 0xa0}) {
                for (uint16_t nv : {(uint16_t)((v & 0xff00) | c), (uint16_t)((v & 0x00ff) | c << 8)}) {
                    if (nv == v)
                        continue;
                    s->code[w] = nv;
                    expect_agreement("code word " + std::to_string(w) + " of segment " + std::to_string(segno), s);
                    tried++;
                    restore();
                }
            }
            if (!is_symtab_id(v) || is_text_block(v))
                continue;
            // Every other entry in the word's place.
            for (int o = 0; o < s->symsz; o += sym_len(s->symtab[o + 1])) {
                s->code[w] = make_symid(o);
                expect_agreement("code word " + std::to_string(w) + " of segment " + std::to_string(segno), s);
                tried++;
                restore();
            }
        }
    }
    EXPECT_GT(tried, 0);
}

// Numbers at the edges of the forms they list in: 32767 and 0 are whole
// number tokens, 32768 and above real ones, reals of one form differ only
// in their digits; each line is decided as the full check decides it, and
// the altered tables of the test above cover the constants that list with
// a sign or otherwise.
TEST_F(CodeCheck, NumbersAtTheEdgesOfSmallWholeNumbers)
{
    std::vector<std::string> p = {"10 X=1", "20 END"};
    int ln = 100;
    for (const char* v : {"1", "32767", "0", "32768", "99999", "1.5", "1E6", "100000", "12345", "7", "2.5", "9.75", "0.05",
                          "0.07", "2E6", "1E-6", "3E-6", "123456789012", "923456789012", ".5", "40000"}) {
        p.push_back(std::to_string(ln) + " SUB S" + std::to_string(ln) + "(T)");
        p.push_back(std::to_string(ln + 1) + " T=" + std::string(v));
        p.push_back(std::to_string(ln + 2) + " GOTO " + std::to_string(ln + 1));
        p.push_back(std::to_string(ln + 3) + " SUBEND");
        ln += 10;
    }
    program(p);
    std::string want = program_listing();
    bytes img = store();
    cg_verify_memo memo;
    ASSERT_EQ(read_mem(img), 0);
    ASSERT_EQ(read_mem(img), 0);
    EXPECT_EQ(program_listing(), want);
    EXPECT_GT(ck_memo_hits(), 40);
    expect_agreement("numbers");
}

// The text of a REM line follows its keyword, and keywords that start
// with REM (REMOTE LISTS) compare without blanks: where the text's bytes
// before its first lower-case letter differ from those of the line the
// shape was proven on, the line is left to the full check.
TEST_F(CodeCheck, TheTextOfARemLineMayMakeAnotherKeyword)
{
    program({"10 X=1", "20 END", "100 SUB A", "110 REM Ote lists x", "120 SUBEND", "200 SUB B", "210 REM Ote lists y",
             "220 SUBEND"});
    bytes img = store();
    cg_verify_memo memo;
    ASSERT_EQ(read_mem(img), 0);
    SEGMENT* b = root_segment->link->link;
    ASSERT_NE(b, nullptr);
    uint16_t* l = b->code + ln_length(b->code);
    ASSERT_EQ(l[2], KW_REM);
    ck_segment_begin(b);
    EXPECT_EQ(ck_shape_sound(b, l), 1);
    // "OTE LISTS Y": the same length, REM OTE LISTS Y when listed.
    const char* t = "OTE LISTS Y";
    ASSERT_EQ(text_len(l[3]), (int)strlen(t));
    for (int k = 0; k < (int)strlen(t); k += 2)
        l[4 + k / 2] = (uint16_t)(t[k] << 8 | (t[k + 1] ? t[k + 1] : 0));
    ck_segment_begin(b);
    int full = cg_verify_line(b, l);
    EXPECT_EQ(ck_shape_sound(b, l), 0);
    EXPECT_EQ(ck_verify_line(b, l), full);
}

}  // namespace
