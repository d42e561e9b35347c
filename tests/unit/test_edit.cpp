// The line editor: key map, tab stops, message line, row moves and the
// input line read from keys in the type-ahead ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "edit.h"
#include "keycode.h"
#include "line.h"
#include "map.h"
#include "screen.h"
#include "termio.h"

namespace {

// Fixture for the editor tests. The editor works on globals (curbp, screen size, tab stops, key
// ring, mode flags), so SetUp puts them in a known state and TearDown empties the ring and frees
// the buffer.
struct Edit : ::testing::Test {
    void SetUp() override
    {
        scr_cols = 80;
        scr_lines = 24;
        curbp = buf_create();
        ASSERT_NE(curbp, nullptr);
        // The window height repeats scr_lines, set to 24 above.
        curbp->w_nrows = 24;
        tab_clear_all();
        scr_tables_init();
        tt_typeahead_clear();
        edit_fncs_mode = edit_ldraw_mode = edit_tab_return = edit_video = 0;
    }
    void TearDown() override
    {
        // Keys that a test left unread would otherwise be the first ones read by the next test.
        tt_typeahead_clear();
        // The lines hang off b_linep, so they are cleared before that head is freed, and the
        // buffer itself goes last.
        buf_clear(curbp);
        std::free(curbp->b_linep);
        std::free(curbp);
        curbp = nullptr;
    }
    static std::string text(const scr_line* lp)
    {
        std::string s;
        // A cell holds more than its character: the low byte is the character, and attribute and
        // character set bits sit above it. The mask lets tests compare plain text.
        for (int i = 0; i < lp->l_used; i++)
            s += (char)(lp->l_text[i] & 0xFF);
        return s;
    }
    // The lines form a ring closed by the head b_linep: its l_fp is the first line, and the last
    // line's l_fp is the head again. Tests use the second fact to see that no line follows.
    static scr_line* first() { return curbp->b_linep->l_fp; }
    // Takes ints because curses codes such as KEY_LEFT do not fit in a char. Keys are queued
    // before the editor is called, which then reads them in this order.
    static void keys(const std::vector<int>& ks)
    {
        for (int k : ks)
            tt_typeahead_put(k);
    }
    static void type(const char* s)
    {
        // The cast keeps characters above 0x7F from turning into negative key codes where char is
        // signed.
        for (; *s; s++)
            tt_typeahead_put((unsigned char)*s);
    }
    static void put_line(const char* s)
    {
        ln_put_text(s);
    }
};

TEST_F(Edit, KeyMapAndLabels)
{
    struct {
        // Several keys may share one code: 8 and KEY_BACKSPACE both give 40, and KEY_BTAB and
        // KEY_A1 both give 43.
        int key, code;
        const char* label;
    } rows[] = {
        {24, 33, "EXECUTE"},       {13, 34, "Return"},     {KEY_STAB, 36, "Set_Tab"},
        {KEY_CLEAR, 37, "Clr_Disp"}, {KEY_LL, 38, "EndDisp"}, {KEY_CTAB, 39, "Clr_Tab"},
        {8, 40, "Bckspace"},       {KEY_BACKSPACE, 40, "Bckspace"}, {9, 41, "Tab -->"},
        {10, 42, "LF"},            {KEY_BTAB, 43, "Tab <--"}, {KEY_A1, 43, "Tab <--"},
        {1, 44, "CR"},             {KEY_BEG, 44, "CR"},     {23, 46, "HomePage"},
        {KEY_HOME, 47, "HomeDisp"}, {KEY_UP, 48, "Up"},     {KEY_DOWN, 49, "Down"},
        {KEY_PPAGE, 50, "PrevPage"}, {KEY_NPAGE, 51, "NextPage"}, {KEY_LEFT, 52, "<---"},
        {KEY_RIGHT, 53, "--->"},   {KEY_SEOL, 56, "Clr_Line"}, {KEY_A3, 56, "Clr_Line"},
        {KEY_EOS, 57, "Clr_Di->"}, {KEY_EOL, 58, "Clr_Li->"}, {5, 59, "->EndLin"},
        {KEY_END, 59, "->EndLin"}, {KEY_DC, 60, "Del_Char"}, {KEY_DL, 61, "Del_Line"},
        {KEY_IC, 62, "Ins_Char"},  {KEY_EIC, 62, "Ins_Char"}, {KEY_IL, 63, "Ins_Line"},
    };
    for (const auto& r : rows) {
        // No code is -1, so a mapping that left out unwritten would show.
        int out = -1;
        EXPECT_EQ(key_to_dspctrl(r.key, &out), 1) << r.key;
        EXPECT_EQ(out, r.code) << r.key;
        EXPECT_STREQ(dspctrl_name(r.code), r.label) << r.code;
    }
    int out = 0;
    // A key without a function returns 0 and passes through unchanged in out.
    EXPECT_EQ(key_to_dspctrl('A', &out), 0);
    EXPECT_EQ(out, 'A');
    // 35 lies inside the code range but has no label, and 64 is one past the last code in the
    // table. 54 and 45 have labels though no key in the table gives them.
    EXPECT_STREQ(dspctrl_name(35), "E_ ?????");
    EXPECT_STREQ(dspctrl_name(64), "E_ ?????");
    EXPECT_STREQ(dspctrl_name(54), "<<--");
    EXPECT_STREQ(dspctrl_name(45), "CR+");
}

TEST_F(Edit, TabStopsUpToColumn159)
{
    put_line("X");
    curbp->b_dotp = first();
    // The line holds one character, so a stop can be set far beyond the text. Offsets count from
    // 0, which makes 159 the last of 160 columns.
    curbp->b_doto = 159;
    EXPECT_EQ(tab_set(), 1);
    EXPECT_TRUE(tab_is_set(159));
    curbp->b_doto = 160;
    EXPECT_EQ(tab_set(), 0);
    EXPECT_EQ(tab_clear(), 0);
    // Code 36 is Set_Tab and 39 is Clr_Tab in the key table; dspctrl hands back what the tab
    // function returned, 0 at column 160 and 1 at column 159.
    EXPECT_EQ(dspctrl(36), 0);
    curbp->b_doto = 159;
    EXPECT_EQ(dspctrl(39), 1);
    EXPECT_FALSE(tab_is_set(159));
}

TEST_F(Edit, TabForwardAndBackward)
{
    put_line("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    curbp->b_dotp = first();
    curbp->b_doto = 10;
    tab_set();
    curbp->b_doto = 20;
    tab_set();
    curbp->b_doto = 0;
    EXPECT_EQ(tab_forward(), 1);
    EXPECT_EQ(curbp->b_doto, 10);
    EXPECT_EQ(tab_forward(), 1);
    EXPECT_EQ(curbp->b_doto, 20);
    EXPECT_EQ(tab_backward(), 1);
    EXPECT_EQ(curbp->b_doto, 10);
    EXPECT_EQ(tab_backward(), 1);
    EXPECT_EQ(curbp->b_doto, 0);   // column 0 counts as a stop
    // Past the last stop: column 0 of the next line.
    curbp->b_doto = 21;
    // Column 21 lies past the stop at 20, and the text has no newline, yet the move succeeds and
    // ends on another line.
    EXPECT_EQ(tab_forward(), 1);
    EXPECT_NE(curbp->b_dotp, first());
    EXPECT_EQ(curbp->b_doto, 0);
    // From column 0 backwards: the previous line's last stop.
    EXPECT_EQ(tab_backward(), 1);
    EXPECT_EQ(curbp->b_dotp, first());
    EXPECT_EQ(curbp->b_doto, 20);
}

TEST_F(Edit, TabForwardWithoutStopsGoesToTheNextLine)
{
    put_line("ONE\nTWO");
    curbp->b_dotp = first();
    curbp->b_doto = 2;
    EXPECT_EQ(tab_forward(), 1);
    // SetUp cleared the tab stops, so there is nothing to find to the right of column 2.
    EXPECT_EQ(curbp->b_dotp, first()->l_fp);
    EXPECT_EQ(curbp->b_doto, 0);
}

// A protected line with input fields at 5-8 and 14-15.
TEST_F(Edit, TabMovesBetweenInputFields)
{
    put_line("NAME ____ AGE __\nPLAIN");
    scr_line* f = first();
    f->l_flags |= LF_PROTECTED;
    // Protection is a flag of the line, while input fields are marked cell by cell; a run of
    // marked cells makes one field.
    for (int i : {5, 6, 7, 8, 14, 15})
        f->l_text[i] |= CF_INPUT;
    curbp->b_dotp = f;
    curbp->b_doto = 0;
    EXPECT_EQ(tab_forward(), 1);
    EXPECT_EQ(curbp->b_doto, 5);
    curbp->b_doto = 6;   // inside the first field: its rest is skipped
    EXPECT_EQ(tab_forward(), 1);
    EXPECT_EQ(curbp->b_doto, 14);
    EXPECT_EQ(tab_forward(), 1);   // no field left: the next line, column 0
    EXPECT_EQ(curbp->b_dotp, f->l_fp);
    EXPECT_EQ(curbp->b_doto, 0);
    curbp->b_dotp = f;
    curbp->b_doto = 15;
    EXPECT_EQ(tab_backward(), 1);   // back over its own field to the start of the one before
    EXPECT_EQ(curbp->b_doto, 5);
    // Typing on a protected cell outside a field is refused.
    curbp->b_doto = 1;
    tt_typeahead_clear();
    type("X");
    // Key 7 ends the call with -2. The refused X therefore shows in the cell itself, which still
    // holds the A of NAME.
    keys({7});
    char* res = nullptr;
    EXPECT_EQ(edit_input_line(&res, EDIT_LINE_MAX), -2);
    EXPECT_EQ(f->l_text[1] & 0xFF, 'A');
}

TEST_F(Edit, MessageLineComesAndGoes)
{
    put_line("FIRST\nSECOND");
    curbp->b_dotp = first();
    curbp->b_doto = 3;
    // The message becomes a line of its own below the dot line and pushes SECOND down. The dot
    // stays on its line and moves to the column given as second argument, from 3 to 2.
    EXPECT_EQ(edit_message("HELLO", 2), 1);
    EXPECT_EQ(curbp->b_dotp, first());
    EXPECT_EQ(curbp->b_doto, 2);
    scr_line* m = first()->l_fp;
    EXPECT_EQ(text(m), "HELLO");
    EXPECT_TRUE(m->l_flags & LF_MESSAGE);
    EXPECT_EQ(text(m->l_fp), "SECOND");
    // Only a line flagged LF_MESSAGE is removed. The result is 1 with or without a message, so it
    // does not tell whether a line went away.
    EXPECT_EQ(edit_drop_message(), 1);
    EXPECT_EQ(text(first()->l_fp), "SECOND");
    EXPECT_EQ(curbp->b_doto, 2);
    // No message below: nothing is deleted.
    EXPECT_EQ(edit_drop_message(), 1);
    EXPECT_EQ(text(first()->l_fp), "SECOND");
}

TEST_F(Edit, ReturnFunctionRemovesTheMessageBelowTheNewLine)
{
    put_line("ONE\nTWO");
    // The message is placed below TWO, then the dot goes back to ONE. Return (code 34) moves to
    // TWO first and drops what stands below that line, not below ONE.
    curbp->b_dotp = first()->l_fp;
    edit_message("NOTE", 0);
    curbp->b_dotp = first();
    EXPECT_EQ(dspctrl(34), 1);
    EXPECT_EQ(curbp->b_dotp, first()->l_fp);
    EXPECT_EQ(curbp->b_dotp->l_fp, curbp->b_linep);   // the message is gone
}

TEST_F(Edit, GotoLineAppendsLines)
{
    put_line("ONE");
    // Line numbers count from 1, so 0 is refused.
    EXPECT_EQ(mv_goto_line(0), 0);
    EXPECT_EQ(mv_goto_line(1), 1);
    EXPECT_EQ(curbp->b_dotp, first());
    EXPECT_EQ(edit_dot_line_no(), 1);
    EXPECT_EQ(mv_goto_line(4), 1);
    EXPECT_EQ(edit_dot_line_no(), 4);
    EXPECT_EQ(curbp->b_dotp->l_fp, curbp->b_linep);   // lines 2 to 4 were made
    EXPECT_EQ(curbp->b_doto, 0);
    EXPECT_EQ(mv_goto_line(2), 1);
    EXPECT_EQ(edit_dot_line_no(), 2);
    // edit_dot_col counts from 1, unlike b_doto: offset 0 is column 1.
    EXPECT_EQ(edit_dot_col(), 1);
}

TEST_F(Edit, RowMovesOnAWrappedLine)
{
    // With 80 columns, 100 characters fill two rows, offsets 0 to 79 and 80 to 99. Moving down one
    // row adds 80 to the offset, so 5 becomes 85.
    std::string longtext(100, 'L');
    put_line((longtext + "\nSHORT").c_str());
    curbp->b_dotp = first();
    curbp->b_doto = 5;
    EXPECT_EQ(mv_down(), 1);
    EXPECT_EQ(curbp->b_dotp, first());
    EXPECT_EQ(curbp->b_doto, 85);
    EXPECT_EQ(mv_down(), 1);   // no third row: the next line, same column
    EXPECT_EQ(curbp->b_dotp, first()->l_fp);
    // A third row would start at 160, past the text, so the move goes on to the next line and
    // keeps the screen column: 85 - 80 = 5.
    EXPECT_EQ(curbp->b_doto, 5);
    EXPECT_EQ(mv_up(), 1);     // the last row of the previous line
    EXPECT_EQ(curbp->b_dotp, first());
    EXPECT_EQ(curbp->b_doto, 85);
    EXPECT_EQ(mv_up(), 1);
    EXPECT_EQ(curbp->b_doto, 5);
    // The dot is on the top row of the first line, so there is nowhere to go and the result is 0.
    EXPECT_EQ(mv_up(), 0);     // first line
}

TEST_F(Edit, EndDispAndBackspace)
{
    put_line("AB\nCD  \n   ");
    // Trailing blanks and blank lines do not count: the third line is all blanks and CD ends after
    // two characters, so the dot lands at offset 2 of the second line.
    EXPECT_EQ(mv_end_disp(), 1);
    EXPECT_EQ(curbp->b_dotp, first()->l_fp);
    EXPECT_EQ(curbp->b_doto, 2);
    curbp->b_doto = 0;
    // At column 0 the function returns 0 and does not join the line to the one above.
    EXPECT_EQ(edit_backspace(), 0);
    curbp->b_doto = 1;
    EXPECT_EQ(edit_backspace(), 1);
    // The character left of the dot is removed and the rest moves up: CD with two blanks becomes D
    // with two blanks.
    EXPECT_EQ(text(first()->l_fp), "D  ");
    EXPECT_EQ(curbp->b_doto, 0);
}

TEST_F(Edit, InputLineTakesTheWholeLine)
{
    put_line("NAME? ");
    curbp->b_dotp = first();
    curbp->b_doto = 6;
    type("JOE");
    keys({13});
    char* res = nullptr;
    int n = edit_input_line(&res, EDIT_LINE_MAX);
    // The prompt is part of the result: six characters of prompt and three typed ones make 9.
    ASSERT_EQ(n, 9);
    EXPECT_STREQ(res, "NAME? JOE");
    EXPECT_EQ(curbp->b_doto, 0);
    EXPECT_NE(curbp->b_dotp, first());
}

TEST_F(Edit, PromptWithEnhancementComesBackWithItsEscapes)
{
    put_line("\x81NAME?\x80 ");
    curbp->b_dotp = first();
    // The two escape bytes take no cell, so the prompt fills cells 0 to 5 and typing starts at 6.
    curbp->b_doto = 6;
    type("JO");
    keys({13});
    char* res = nullptr;
    // Eight visible characters plus the two escapes give 10.
    ASSERT_EQ(edit_input_line(&res, EDIT_LINE_MAX), 10);
    EXPECT_STREQ(res, "\x81NAME?\x80 JO");
}

TEST_F(Edit, EscapeTabGoesBack)
{
    curbp->b_doto = 4;
    tab_set();
    curbp->b_doto = 0;
    type("ABCDEFGH");
    // After eight letters the cursor is at column 8. Escape turns the Tab that follows into a
    // backward tab, to the stop at 4, where x overwrites E.
    keys({27, 9});
    type("x");
    keys({13});
    char* res = nullptr;
    ASSERT_EQ(edit_input_line(&res, EDIT_LINE_MAX), 8);
    EXPECT_STREQ(res, "ABCDxFGH");
}

TEST_F(Edit, OverwriteInsertAndTheirEnd)
{
    type("PRINT 12");
    // Two steps left from column 8 reach the 1, which 9 overwrites. Return takes the whole line
    // although the cursor stands before its end.
    keys({KEY_LEFT, KEY_LEFT, '9', 13});
    char* res = nullptr;
    ASSERT_EQ(edit_input_line(&res, EDIT_LINE_MAX), 8);
    EXPECT_STREQ(res, "PRINT 92");
    type("PRINT 12");
    // KEY_IC turns on insert mode, so 9 now goes in front of the 1 and the line grows to nine
    // characters.
    keys({KEY_IC, KEY_LEFT, KEY_LEFT, '9', 13});
    ASSERT_EQ(edit_input_line(&res, EDIT_LINE_MAX), 9);
    EXPECT_STREQ(res, "PRINT 912");
    // Insert mode ends when the cursor goes to another line.
    keys({KEY_IC});
    type("A");
    // Up and down leave the line and come back, and KEY_BEG goes to column 0. B then overwrites A;
    // were insert mode still on, the result would be BA with length 2.
    keys({KEY_UP, KEY_DOWN, KEY_BEG});
    type("B");
    keys({13});
    ASSERT_EQ(edit_input_line(&res, EDIT_LINE_MAX), 1);
    EXPECT_STREQ(res, "B");
}

TEST_F(Edit, EscapePrefixMapsKeys)
{
    type("ABCD");
    // Escape before an arrow makes it go to an end of the line: left reaches the A, which X
    // replaces, and right goes behind D, where Y is added.
    keys({27, KEY_LEFT});
    type("X");
    keys({27, KEY_RIGHT});
    type("Y");
    keys({13});
    char* res = nullptr;
    ASSERT_EQ(edit_input_line(&res, EDIT_LINE_MAX), 5);
    EXPECT_STREQ(res, "XBCDY");
}

TEST_F(Edit, CancelAndCtrlX)
{
    type("ABC");
    // Cancelling leaves ABC on the line, so the calls below find it there without typing it again.
    keys({7});
    char* res = nullptr;
    EXPECT_EQ(edit_input_line(&res, EDIT_LINE_MAX), -2);
    keys({24});
    EXPECT_EQ(edit_input_line(&res, EDIT_LINE_MAX), -3);
    // Ctrl-X takes the line: the text stands in the buffer it returns.
    char* again = nullptr;
    keys({13});
    EXPECT_EQ(edit_input_line(&again, EDIT_LINE_MAX), 3);
    EXPECT_STREQ(again, "ABC");
}

TEST_F(Edit, LineTooLong)
{
    // Queues the 20 letters A to T, twice the maximum of 10 passed below.
    for (int i = 0; i < 20; i++)
        tt_typeahead_put('A' + i % 26);
    keys({13, 7});
    char* res = nullptr;
    // Longer than the caller's maximum: the message, then editing goes on
    // until Ctrl-G cancels.
    EXPECT_EQ(edit_input_line(&res, 10), -2);
    scr_line* m = first()->l_fp;
    ASSERT_NE(m, curbp->b_linep);
    EXPECT_EQ(text(m), "LINE TOO LONG");
    EXPECT_TRUE(m->l_flags & LF_MESSAGE);
    // Exactly the maximum fits.
    keys({KEY_SEOL});
    // The cleared line starts empty again, so these ten characters meet the limit of 10 exactly.
    type("0123456789");
    keys({13});
    EXPECT_EQ(edit_input_line(&res, 10), 10);
    EXPECT_STREQ(res, "0123456789");
}

TEST_F(Edit, DisplayFunctionsModeEntersReturnAsACharacter)
{
    edit_fncs_mode = 1;
    type("A");
    // Return is stored in the line in this mode, but key 7 still cancels; it is what ends the
    // call.
    keys({13, 7});
    char* res = nullptr;
    EXPECT_EQ(edit_input_line(&res, EDIT_LINE_MAX), -2);
    edit_fncs_mode = 0;
    scr_line* lp = first();
    // Two cells are A and the Return. Its code 34 is 0x22, and with 0x80 added it appears as 0xA2
    // in the display-functions set.
    ASSERT_EQ(lp->l_used, 2);
    EXPECT_EQ(lp->l_text[0] & 0xFF, 'A');
    // The Return code 34 as a visible display-functions character.
    EXPECT_EQ(lp->l_text[1] & (CS_MASK | CELL_CHAR), CS_FNCS | 0xA2);
}

}  // namespace
