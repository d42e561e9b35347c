// Screen buffer and line primitives.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>

#include "screen.h"

namespace {

// Gives each test an empty buffer on an 80 by 24 screen. The ln_ calls take no buffer argument:
// they work on the global curbp at its cursor, line b_dotp and cell b_doto, which the tests also
// set by hand to choose where the next call acts.
struct ScreenBuf : ::testing::Test {
    void SetUp() override
    {
        scr_cols = 80;
        scr_lines = 24;
        curbp = buf_create();
        ASSERT_NE(curbp, nullptr);
    }
    // The order matters: the lines are cleared while their header still exists, and the header is
    // reached through curbp, so the buffer itself goes last.
    void TearDown() override
    {
        buf_clear(curbp);
        std::free(curbp->b_linep);
        std::free(curbp);
        curbp = nullptr;
    }
    // The lines form a ring closed by the header b_linep, which holds no text and is not counted.
    // An empty buffer gives 0.
    static int count_lines()
    {
        int n = 0;
        for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp)
            n++;
        return n;
    }
    // Keeps the low byte of each cell, which is the character, and drops the attribute, set and
    // field bits above it. Tests of those bits read l_text directly.
    static std::string text(scr_line* lp)
    {
        std::string s;
        for (int i = 0; i < lp->l_used; i++)
            s += (char)(lp->l_text[i] & 0xFF);
        return s;
    }
    // In an empty buffer this is the header itself.
    static scr_line* first() { return curbp->b_linep->l_fp; }
};

TEST_F(ScreenBuf, TextWithNewlineMakesTwoLines)
{
    ASSERT_EQ(ln_put_text("AB\nC"), 1);
    EXPECT_EQ(count_lines(), 2);
    EXPECT_EQ(text(first()), "AB");
    EXPECT_EQ(text(first()->l_fp), "C");
    EXPECT_EQ(curbp->b_dotp, first()->l_fp);
    EXPECT_EQ(curbp->b_doto, 1);
}

TEST_F(ScreenBuf, NewlineOnHeaderAppendsEmptyLine)
{
    // The cursor of an empty buffer is on the header. The new line goes in before it and the
    // cursor stays there.
    ASSERT_EQ(ln_put_text("\n"), 1);
    EXPECT_EQ(count_lines(), 1);
    EXPECT_EQ(first()->l_used, 0);
    EXPECT_EQ(curbp->b_dotp, curbp->b_linep);
}

TEST_F(ScreenBuf, OverwriteAppendsAtEndInsertShifts)
{
    ln_put_text("ABC");
    curbp->b_doto = 1;
    ln_put_char('x');   // overwrite
    EXPECT_EQ(text(curbp->b_dotp), "AxC");
    // Offset 3 equals l_used, so there is no cell to replace and the line grows by one.
    curbp->b_doto = 3;
    ln_put_char('D');   // overwrite at the end appends
    EXPECT_EQ(text(curbp->b_dotp), "AxCD");
    curbp->b_mode = BM_INSERT;
    curbp->b_doto = 1;
    ln_put_char('y');
    EXPECT_EQ(text(curbp->b_dotp), "AyxCD");
    EXPECT_EQ(curbp->b_doto, 2);
}

TEST_F(ScreenBuf, PutCharPastEndPadsWithPlainBlanks)
{
    // The literal is split because a, b and c are hex digits and would otherwise join the \x81
    // escape. That byte turns inverse on and takes no cell.
    ln_put_text("\x81" "abc");
    curbp->b_doto = 5;
    ASSERT_EQ(ln_put_char('Z'), 1);
    scr_line* lp = curbp->b_dotp;
    ASSERT_EQ(lp->l_used, 6);
    EXPECT_EQ(text(lp), "abc  Z");
    EXPECT_EQ(lp->l_text[3], ' ');
    // Cells 3 and 4 fill the gap up to offset 5. They stay plain although the text before them is
    // inverse.
    EXPECT_EQ(lp->l_text[4], ' ');
    EXPECT_EQ(lp->l_text[0], 'a' | CA_INVERSE);
}

TEST_F(ScreenBuf, CursorPastTheLastLine)
{
    ln_put_text("top\n");
    curbp->b_doto = 3;   // on the end marker, three cells in
    ASSERT_EQ(ln_put_char('x'), 1);
    EXPECT_EQ(count_lines(), 2);
    EXPECT_EQ(text(curbp->b_dotp), "   x");
    EXPECT_EQ(curbp->b_doto, 4);
    ln_put_text("\n");
    curbp->b_doto = 2;
    // Setting attributes on the end marker also makes a line: cells 0 and 1 become padding and 2
    // and 3 are underlined, so l_used is 4.
    ASSERT_EQ(ln_set_attr(1, CA_UNDERL, 2), 1);
    EXPECT_EQ(count_lines(), 3);
    EXPECT_EQ(curbp->b_doto, 2);
    EXPECT_EQ(curbp->b_dotp->l_used, 4);
    EXPECT_EQ(curbp->b_dotp->l_text[3], ' ' | CA_UNDERL);
}

TEST_F(ScreenBuf, SetBytesApplyOnlyToHighCharacters)
{
    ln_put_text("\x93q\x93\xC4");
    scr_line* lp = curbp->b_dotp;
    ASSERT_EQ(lp->l_used, 2);
    EXPECT_EQ(lp->l_text[0], 'q');
    // The set chosen by \x93 marks 0xC4 but not the plain 'q', and the set bytes themselves take
    // no cells.
    EXPECT_EQ(lp->l_text[1], 0xC4 | CS_LDRAW);
}

TEST_F(ScreenBuf, ControlBytesBecomeBlanks)
{
    ln_put_text("a\tb");
    EXPECT_EQ(text(curbp->b_dotp), "a b");
}

TEST_F(ScreenBuf, GetTextWithAttributes)
{
    ln_put_text("\x81" "ab\x80" "c");
    char buf[32];
    // With the last argument 1 the attribute changes are written as bytes among the text: three
    // characters and two changes make 5.
    int n = ln_get_text(buf, sizeof buf, 0, 1);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), std::string("\x81" "ab\x80" "c"));
    n = ln_get_text(buf, sizeof buf, 0, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "abc");
    // A result that does not fit gives -1, not a shortened text.
    EXPECT_EQ(ln_get_text(buf, 4, 0, 1), -1);   // needs 5 bytes
}

TEST_F(ScreenBuf, GetTextClosesSetsAndEnhancements)
{
    ln_put_text("\x81\x93\xC4");
    char buf[16];
    int n = ln_get_text(buf, sizeof buf, 0, 1);
    // The bytes are rebuilt from the cell's bits, so the set now comes before the enhancement,
    // whatever order was put in. Both are closed at the end, which makes five bytes for one cell.
    EXPECT_EQ(std::string(buf, (size_t)n), std::string("\x93\x81\xC4\x94\x80"));
}

TEST_F(ScreenBuf, ProtectedFieldDelete)
{
    ln_put_text("xxabcdeyy");
    scr_line* lp = curbp->b_dotp;
    // Cells 2 to 6, "abcde", form the input field between two fixed pairs.
    for (int i = 2; i < 7; i++)
        lp->l_text[i] |= CF_INPUT;
    lp->l_text[6] |= CA_UNDERL;
    lp->l_flags = LF_PROTECTED;
    curbp->b_doto = 3;
    ASSERT_EQ(ln_delete(2), 1);
    // Deleting 'b' and 'c' pulls 'd' and 'e' left within the field and blanks its last two cells.
    // The "yy" after it does not move.
    EXPECT_EQ(text(lp), "xxade  yy");
    EXPECT_EQ(lp->l_used, 9);
    EXPECT_EQ(text(lp).size(), 9u);
    EXPECT_EQ(lp->l_text[6], ' ' | CF_INPUT | CA_UNDERL);   // keeps its own bits
    EXPECT_EQ(lp->l_text[7], 'y');
    curbp->b_doto = 0;   // not a field cell
    EXPECT_EQ(ln_delete(1), 0);
}

TEST_F(ScreenBuf, RowsOfALine)
{
    EXPECT_EQ(scr_rows_for(0), 1);
    EXPECT_EQ(scr_rows_for(80), 1);
    EXPECT_EQ(scr_rows_for(81), 2);
    // Cells count from 0, so cell 80 is the first one of the second row.
    EXPECT_EQ(scr_row_of(80), 1);
    EXPECT_EQ(scr_col_of(81), 1);
}

TEST_F(ScreenBuf, LineIdKeptWhenLineGrows)
{
    ln_put_text("a");
    scr_line* lp = curbp->b_dotp;
    int id = lp->l_id;
    for (int i = 0; i < 40; i++)
        ln_put_char('b');
    // The line is looked up again through b_dotp, so the checks hold even if growing moved it. Its
    // 41 cells need a size of at least 48, the next multiple of 16.
    EXPECT_EQ(curbp->b_dotp->l_id, id);
    EXPECT_GE(curbp->b_dotp->l_size, 41);
    EXPECT_EQ(curbp->b_dotp->l_size % 16, 0);
}

TEST_F(ScreenBuf, LineCannotPassItsLimit)
{
    ASSERT_EQ(ln_insert(LINE_MAX_CELLS, ' '), 1);
    // A refused insert returns 0 and leaves the line as it was.
    EXPECT_EQ(ln_insert(1, ' '), 0);
    EXPECT_EQ(curbp->b_dotp->l_used, LINE_MAX_CELLS);
    EXPECT_EQ(ln_alloc(LINE_MAX_CELLS + 1), nullptr);
}

TEST_F(ScreenBuf, NewLineAndDeleteLine)
{
    ln_put_text("one\ntwo");
    curbp->b_dotp = first();
    ASSERT_EQ(ln_new_line(), 1);
    EXPECT_EQ(count_lines(), 3);
    // The new line goes in before "one" and takes the cursor. Deleting it puts the cursor back on
    // "one".
    EXPECT_EQ(curbp->b_dotp, first());
    EXPECT_TRUE(curbp->w_flag & WF_HARD);
    ln_del_line();
    EXPECT_EQ(count_lines(), 2);
    EXPECT_EQ(text(curbp->b_dotp), "one");
}

TEST_F(ScreenBuf, SetAttrPadsAndKeepsCursor)
{
    ln_put_text("ab");
    curbp->b_doto = 1;
    ASSERT_EQ(ln_set_attr(1, CA_INVERSE, 3), 1);
    scr_line* lp = curbp->b_dotp;
    // Three cells from offset 1 reach cell 3, so the two-cell line is padded to 4. Cell 0 lies
    // before the range and keeps its plain 'a'.
    EXPECT_EQ(lp->l_used, 4);
    EXPECT_EQ(curbp->b_doto, 1);
    EXPECT_EQ(lp->l_text[0], 'a');
    EXPECT_EQ(lp->l_text[3], ' ' | CA_INVERSE);
    EXPECT_EQ(ln_set_attr(1, CA_INVERSE, 0), 0);
}

TEST_F(ScreenBuf, ChangedRangeWidens)
{
    ln_put_text("abcdef");
    scr_line* lp = curbp->b_dotp;
    // A low end of -1 means nothing has changed yet, so the first mark sets both ends. Later marks
    // only widen: 1 to 2 joined with 3 to 4 gives 1 to 4.
    lp->l_chg_lo = -1;
    ln_mark_changed(lp, 3, 4);
    EXPECT_EQ(lp->l_chg_lo, 3);
    EXPECT_EQ(lp->l_chg_hi, 4);
    ln_mark_changed(lp, 1, 2);
    EXPECT_EQ(lp->l_chg_lo, 1);
    EXPECT_EQ(lp->l_chg_hi, 4);
}

}  // namespace
