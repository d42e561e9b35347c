// CRT output handler: what requests leave in the screen buffer.
#include "crthnd.h"
#include "formutil.h"
#include "device.h"
#include "output.h"
#include "screen.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Makes the line lp (line 1 of the buffer) a one-line form of the forms
// engine whose output fields start at the offsets in cols, 4 cells each.
static void make_form(scr_line* lp, const std::vector<int>& cols)
{
    int n = (int)cols.size();
    form = form_state{};
    form.fields = (form_field*)std::calloc((size_t)n + 1, sizeof(form_field));
    form.if_list = (int32_t*)std::calloc(1, sizeof(int32_t));
    form.cf_list = (int32_t*)std::calloc(1, sizeof(int32_t));
    form.of_list = (int32_t*)std::calloc((size_t)n + 1, sizeof(int32_t));
    for (int i = 0; i < n; i++) {
        form.fields[i] = form_field{FLD_OUTPUT, 1, (uint16_t)(cols[i] + 1), 4};
        form.of_list[i] = i + 1;
    }
    form.nfields = form.out_count = n;
    form.first_line = form.line_count = 1;
    form.first_id = lp->l_id;
    form.active = 1;
}

class Crt : public ::testing::Test {
protected:
    void SetUp() override
    {
        curbp = buf_create();
        ASSERT_NE(curbp, nullptr);
        curbp->w_nrows = 24;
        reset_printers();
    }
    void TearDown() override { reset_printers(); }

    // Lines of the buffer as text (character bytes only).
    static std::vector<std::string> lines()
    {
        std::vector<std::string> v;
        for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp) {
            std::string s;
            for (int i = 0; i < lp->l_used; i++)
                s += (char)(lp->l_text[i] & CELL_CHAR);
            v.push_back(s);
        }
        return v;
    }
    static scr_line* line_no(int n)
    {
        scr_line* lp = curbp->b_linep->l_fp;
        while (n-- > 0)
            lp = lp->l_fp;
        return lp;
    }
    static int stmt(const std::string& s, int mode, int wrap = 0)
    {
        return output(s.data(), (int)s.size(), CRT, mode, wrap, 1);
    }
    static int plain(const std::string& s, int mode)
    {
        return output(s.data(), (int)s.size(), CRT, mode, 0, 0);
    }
    static int ctl(int mode, int n = 0, int flag = 1)
    {
        return output(nullptr, n, CRT, mode, 0, flag);
    }
    // Makes a protected form line with an output field of n cells at
    // offset at, and leaves the cursor at its start.
    static scr_line* form_line(int at, int n)
    {
        for (int i = 0; i < at + n + 3; i++)
            ln_put_char(' ');
        scr_line* lp = curbp->b_dotp;
        for (int i = at; i < at + n; i++)
            lp->l_text[i] |= CF_OUTPUT;
        lp->l_flags = LF_PROTECTED;
        curbp->b_doto = 0;
        return lp;
    }
};

TEST_F(Crt, ZonesAndLineEnds)
{
    EXPECT_EQ(stmt("X", OM_ZONE), 0);
    EXPECT_EQ(curbp->b_doto, 20);  // column 21
    EXPECT_EQ(stmt("Y", OM_NEWLINE), 0);
    EXPECT_EQ(stmt("A", OM_TEXT), 0);
    EXPECT_EQ(stmt("B", OM_NEWLINE), 0);
    EXPECT_EQ(ctl(OM_NEWLINE), 0);  // an empty line gets no blanks
    EXPECT_EQ(stmt(std::string(20, 'Q'), OM_NEWLINE), 0);  // ends on a zone start: no padding
    auto v = lines();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], "X" + std::string(19, ' ') + "Y" + std::string(19, ' '));
    EXPECT_EQ(v[1], "AB" + std::string(18, ' '));
    EXPECT_EQ(v[2], "");
    EXPECT_EQ(v[3], std::string(20, 'Q'));
}

TEST_F(Crt, WidthRules)
{
    EXPECT_EQ(stmt(std::string(100, 'A'), OM_NEWLINE), 0);  // string: wraps by the cell rule
    EXPECT_EQ(stmt(std::string(70, 'b'), OM_TEXT), 0);
    EXPECT_EQ(stmt(" 123456789", OM_NEWLINE, 1), 0);  // number: 70 + 10 reaches 80, new line first
    EXPECT_EQ(ctl(OM_TAB, 85), 0);                    // folds to column 5
    EXPECT_EQ(stmt("Z", OM_NEWLINE), 0);
    EXPECT_EQ(stmt(std::string(9, 'c'), OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_TAB, 3), 0);  // column 10 is past 3: new line first
    EXPECT_EQ(stmt("T", OM_NEWLINE), 0);
    auto v = lines();
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0], std::string(80, 'A'));
    EXPECT_EQ(v[1], std::string(20, 'A'));
    EXPECT_EQ(v[2], std::string(70, 'b'));
    EXPECT_EQ(v[3], " 123456789" + std::string(10, ' '));
    EXPECT_EQ(v[4], "    Z" + std::string(15, ' '));
    EXPECT_EQ(v[5], std::string(9, 'c'));
    EXPECT_EQ(v[6], "  T" + std::string(17, ' '));
}

TEST_F(Crt, NoLimitAndNarrowWidth)
{
    crthnd_width = -1;
    EXPECT_EQ(stmt(std::string(100, 'A'), OM_NEWLINE), 0);
    crthnd_width = 20;
    EXPECT_EQ(stmt(" 1.2345678901234E+99 ", OM_NEWLINE, 1), 0);  // too wide: no empty line first
    crthnd_width = 40;
    EXPECT_EQ(stmt(std::string(30, 'b'), OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_SPA, 20), 0);  // only the 10 cells up to the width
    EXPECT_EQ(ctl(OM_SPA, 5), 0);   // none left: a new line instead
    EXPECT_EQ(stmt("c", OM_ZONE), 0);
    EXPECT_EQ(ctl(OM_ZONE), 0);     // next zone start 40 is beyond the width
    EXPECT_EQ(stmt("d", OM_NEWLINE), 0);
    auto v = lines();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], std::string(100, 'A'));
    EXPECT_EQ(v[1], " 1.2345678901234E+99");
    EXPECT_EQ(v[2], std::string(20, ' '));  // the trailing blank wrapped, then zone padding
    EXPECT_EQ(v[3], std::string(30, 'b') + std::string(10, ' '));
    EXPECT_EQ(v[4], "c" + std::string(19, ' '));
    EXPECT_EQ(v[5], "d" + std::string(19, ' '));
}

TEST_F(Crt, PrintFunctionsOnTheScreen)
{
    EXPECT_EQ(stmt("abc", OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_CR), 0);
    EXPECT_EQ(stmt("X", OM_TEXT), 0);  // overwrites at column 1
    EXPECT_EQ(ctl(OM_LF), 0);          // next line, same column
    EXPECT_EQ(stmt("Y", OM_NEWLINE), 0);
    auto v = lines();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], "Xbc");
    EXPECT_EQ(v[1], " Y" + std::string(18, ' '));
}

TEST_F(Crt, EnhancementsLastUntilTheLineEnds)
{
    EXPECT_EQ(stmt("\x81" "A", OM_TEXT), 0);
    EXPECT_EQ(stmt("B", OM_NEWLINE), 0);  // continues: still inverse
    EXPECT_EQ(stmt("C", OM_NEWLINE), 0);  // a new line: plain again
    scr_line* l0 = line_no(0);
    EXPECT_EQ(l0->l_text[0], 'A' | CA_INVERSE);
    EXPECT_EQ(l0->l_text[1], 'B' | CA_INVERSE);
    EXPECT_EQ(line_no(1)->l_text[0], 'C');
}

TEST_F(Crt, DisplayFunctionsRunOnlyInStatementOutput)
{
    EXPECT_EQ(stmt("AB\x92\xACZ", OM_TEXT), 0);  // 0x92 then CR: Z lands on A
    EXPECT_EQ(ctl(OM_LF), 0);
    EXPECT_EQ(ctl(OM_CR), 0);
    EXPECT_EQ(plain("AB\x92\xACZ", OM_NEWLINE), 0);  // plain text shows the function as a cell
    scr_line* l0 = line_no(0);
    EXPECT_EQ(l0->l_text[0], 'Z');
    EXPECT_EQ(l0->l_text[1], 'B');
    scr_line* l1 = line_no(1);
    ASSERT_EQ(l1->l_used, 4);
    EXPECT_EQ(l1->l_text[2], 0xAC | CS_FNCS);
    EXPECT_EQ(l1->l_text[3], 'Z');  // set bits apply to bytes of 0xA0 and above only
}

TEST_F(Crt, EmptyTextRequestChangesNothing)
{
    EXPECT_EQ(stmt("A", OM_ZONE), 0);
    int o = curbp->b_doto;
    EXPECT_EQ(ctl(OM_TEXT, 0), 0);
    EXPECT_EQ(curbp->b_doto, o);
    EXPECT_EQ(lines()[0], "A" + std::string(19, ' '));
}

TEST_F(Crt, MessageBelowAForm)
{
    form_line(2, 5);
    EXPECT_EQ(out_message("HELLO", 5), 0);
    auto v = lines();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1], "HELLO");
    EXPECT_EQ(line_no(0)->l_flags, (uint32_t)LF_PROTECTED);
}

TEST_F(Crt, OutputFieldsOnProtectedLines)
{
    scr_line* lp = form_line(2, 5);
    EXPECT_EQ(stmt("ab", OM_NEWLINE), 0);  // into the field, the rest blanked
    EXPECT_EQ(lp->l_text[2] & CELL_CHAR, 'a');
    EXPECT_EQ(lp->l_text[3] & CELL_CHAR, 'b');
    EXPECT_TRUE(lp->l_text[2] & CF_OUTPUT);

    curbp->b_doto = 0;
    EXPECT_EQ(stmt(" 1234567 ", OM_NEWLINE, 1), 120);  // a number that does not fit
    for (int i = 2; i < 7; i++)
        EXPECT_EQ(lp->l_text[i] & CELL_CHAR, '*') << i;

    curbp->b_doto = 0;
    EXPECT_EQ(stmt(" 123 ", OM_NEWLINE, 1), 0);  // trailing blank dropped: fits 4 of 5
    EXPECT_EQ(lp->l_text[2] & CELL_CHAR, ' ');
    EXPECT_EQ(lp->l_text[5] & CELL_CHAR, '3');

    curbp->b_doto = 0;
    EXPECT_EQ(stmt("toolong", OM_NEWLINE), 120);  // a string runs out of field cells
}

TEST_F(Crt, StatementOutputGoesFromFieldToField)
{
    scr_line* lp = form_line(2, 12);  // output fields at 2..5 and 10..13
    for (int i = 6; i < 10; i++)
        lp->l_text[i] &= (scr_cell)~CF_OUTPUT;
    make_form(lp, {2, 10});
    EXPECT_EQ(stmt("ab", OM_NEWLINE), 0);
    EXPECT_EQ(stmt("cd", OM_NEWLINE), 0);
    EXPECT_EQ(stmt("ef", OM_NEWLINE), 293);  // no field left
    EXPECT_EQ(ctl(OM_FF), 0);                // back to the first field
    EXPECT_EQ(stmt("gh", OM_NEWLINE), 0);
    form_release();
    EXPECT_FALSE(lp->l_flags & LF_PROTECTED);  // released: the text stays, plain
    std::string t;
    for (int i = 0; i < lp->l_used; i++)
        t += (char)(lp->l_text[i] & CELL_CHAR);
    EXPECT_EQ(t, "  gh      cd     ");
}

// While a form with output fields is loaded, statement output takes the
// next output field also when the cursor has left the form's lines (a
// CURSOR to another line, an LDISP below the form); plain text still goes
// to the cursor.
TEST_F(Crt, StatementOutputFollowsTheFormFromOffItsLines)
{
    scr_line* lp = form_line(2, 12);  // output fields at 2..5 and 10..13
    for (int i = 6; i < 10; i++)
        lp->l_text[i] &= (scr_cell)~CF_OUTPUT;
    make_form(lp, {2, 10});
    EXPECT_EQ(plain("plain", OM_NEWLINE), 0);  // LDISP: below the form
    curbp->b_dotp = line_no(1);                 // CURSOR onto the ordinary line
    curbp->b_doto = 0;
    EXPECT_EQ(stmt("ab", OM_NEWLINE), 0);
    EXPECT_EQ(plain("more", OM_NEWLINE), 0);
    EXPECT_EQ(stmt("cd", OM_TEXT), 0);
    EXPECT_EQ(stmt("e", OM_NEWLINE), 0);        // continues in the same field
    EXPECT_EQ(stmt("fg", OM_NEWLINE), 293);     // no field left, nothing written
    auto v = lines();
    form_release();
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[0], "  ab      cde    ");
    EXPECT_EQ(v[1], "more");  // plain text again below the form
    for (size_t i = 1; i < v.size(); i++)
        EXPECT_EQ(v[i].find_first_of("abfg"), std::string::npos) << v[i];
}

TEST_F(Crt, PrintAllCopiesAndSurvivesABrokenDevice)
{
    scratch_dir scratch("crthnd"), scratch2("crthnd");
    fs::path dir = scratch.path();
    std::string cmd = "|cat > " + (dir / "copy").string();
    prt_target t{1, 0, cmd.data(), (int)cmd.size(), PRT_NOOPT, PRT_NOOPT, 0};
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &t), 0);
    EXPECT_EQ(stmt("shown", OM_NEWLINE), 0);
    EXPECT_EQ(out_message("note", -4), 0);  // a message is copied as a whole line
    prt_target crt{0, CRT, nullptr, 0, PRT_NOOPT, PRT_NOOPT, 0};
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &crt), 0);
    std::ifstream in(dir / "copy", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "shown\r\nnote\r\n");
    EXPECT_EQ(ctl(OM_NEWLINE, 0, 0), 0);  // ends the message line

    std::string brk = "|true";
    prt_target b{1, 0, brk.data(), (int)brk.size(), PRT_NOOPT, PRT_NOOPT, 0};
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &b), 0);
    size_t base = lines().size();
    int e = 0, i = 0;
    for (; i < 3000 && !e; i++)
        e = stmt(std::string(60, 'x'), OM_NEWLINE);
    EXPECT_EQ(e, 133);
    size_t n = lines().size();
    EXPECT_EQ(base + i - 1, n);  // the failed request was not shown
    EXPECT_EQ(stmt("next", OM_NEWLINE), 0);  // shown, not copied
    EXPECT_EQ(lines().size(), n + 1);
    EXPECT_EQ(stmt("again", OM_NEWLINE), 133);  // copied again, and fails again
    EXPECT_EQ(lines().size(), n + 1);

    // A device selected after the failure copies from its first request on.
    dir = scratch2.path();
    cmd = "|cat > " + (dir / "copy").string();
    prt_target t2{1, 0, cmd.data(), (int)cmd.size(), PRT_NOOPT, PRT_NOOPT, 0};
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &t2), 0);
    EXPECT_EQ(stmt("fresh", OM_NEWLINE), 0);
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &crt), 0);
    std::ifstream in2(dir / "copy", std::ios::binary);
    std::stringstream ss2;
    ss2 << in2.rdbuf();
    EXPECT_EQ(ss2.str(), "fresh\r\n");
}
