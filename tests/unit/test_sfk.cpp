// Softkey labels: splitting a text into the two rows of a label, the
// system labels and their marks, and how the label area takes rows from
// the window (no terminal here, so nothing is drawn).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "edit.h"
#include "keycode.h"
#include "screen.h"
#include "sfk.h"
#include "termio.h"

namespace {

// The two rows of a label as text; cells with attribute or set bits show
// their character with a marker after it: '~' enhancement, '#' set.
std::string rows(const scr_cell* l)
{
    std::string s;
    for (int i = 0; i < SFK_LABEL_CELLS; i++) {
        if (i == 9)
            s += '/';
        s += (char)(l[i] & 0xFF);
        if (l[i] & CA_MASK)
            s += '~';
        if (l[i] & CS_MASK)
            s += '#';
    }
    return s;
}

std::string fmt(const std::string& text)
{
    scr_cell l[SFK_LABEL_CELLS];
    sfk_format_label(l, (int)text.size(), text.data());
    return rows(l);
}

TEST(SfkFormat, Splits)
{
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"", "         /         "},
        {"HELP", "  HELP   /         "},
        {"EXPAND", " EXPAND  /         "},
        {"123456789", "123456789/         "},
        // Four letters, a blank, seven letters: split at the blank.
        {"ABCD EFGHIJK", "  ABCD   / EFGHIJK "},
        // Eighteen without a blank: nine and nine.
        {"ABCDEFGHIJKLMNOPQR", "ABCDEFGHI/JKLMNOPQR"},
        // Ten without a blank near the middle stays at n/2 - 1.
        {"ABCDEFGHIJ", "  ABCDE  /  FGHIJ  "},
        // The blank found forward first.
        {"HALT/ SGLE STEP", " HALT/   /SGLE STEP"},
        {"TAB = RETURN*", " TAB =   / RETURN* "},
        {"LINEDRAW CHAR SET*", "LINEDRAW /CHAR SET*"},
        // A blank found at 9 gives a split at 8.
        {"ABCDEFGHI J", "ABCDEFGHI/    J    "},
    };
    for (auto& c : cases)
        EXPECT_EQ(fmt(c.text), c.want) << c.text;
}

TEST(SfkFormat, LongTextIsCutAt18)
{
    EXPECT_EQ(fmt("A LABEL LONGER THAN EIGHTEEN"), fmt("A LABEL LONGER THA"));
}

TEST(SfkFormat, EscapeBytes)
{
    // An inverse escape marks the cells after it; the escape counts in the
    // row's width but takes no cell, so the row gets a blank at its end.
    EXPECT_EQ(fmt("\x81OK"), "   O~K~    /         ");
    // Line-draw set: bytes of 0x80 and above carry the set bits.
    EXPECT_EQ(fmt("\x93\xac\xad"), "   \xac#\xad#    /         ");
    // The blank at the split stays while an enhancement is on.
    EXPECT_EQ(fmt("\x81" "ABC DEFGH"), "  A~B~C~ ~   /  D~E~F~G~H~  ");
}

struct Sfk : ::testing::Test {
    void SetUp() override
    {
        scr_cols = 80;
        scr_lines = 24;
        curbp = buf_create();
        ASSERT_NE(curbp, nullptr);
        curbp->w_toprow = 0;
        curbp->w_nrows = 24;
        edit_fncs_mode = edit_ldraw_mode = edit_tab_return = edit_video = 0;
        tt_typeahead_clear();
        sfk_init_labels();
    }
    void TearDown() override
    {
        tt_typeahead_clear();
        edit_fncs_mode = edit_ldraw_mode = edit_tab_return = edit_video = 0;
        buf_clear(curbp);
        std::free(curbp->b_linep);
        std::free(curbp);
        curbp = nullptr;
    }
    static std::string sys(int n) { return rows(sfk_label(1, n)); }
};

TEST_F(Sfk, SystemLabelsAndMarks)
{
    EXPECT_EQ(sys(0), "LINEDRAW /CHAR SET ");
    EXPECT_EQ(sys(10), "         /         ");
    EXPECT_EQ(sys(23), "TERMINATE/         ");
    sfk_toggle_system();
    sfk_press(KEY_F(1));
    EXPECT_EQ(edit_ldraw_mode, 1);
    EXPECT_EQ(sys(0), "LINEDRAW /CHAR SET*");
    sfk_press(KEY_F(5));
    sfk_press(KEY_F(8));
    EXPECT_EQ(edit_video, CA_INVERSE | CA_HALF);
    EXPECT_EQ(sys(4), "INVERSE  / VIDEO*  ");
    sfk_press(KEY_F(5));
    EXPECT_EQ(edit_video, CA_HALF);
    sfk_press(KEY_F(4));
    EXPECT_EQ(edit_fncs_mode, 1);
    // The marks follow the modes when the labels are built again.
    sfk_init_labels();
    EXPECT_EQ(sys(0), "LINEDRAW /CHAR SET*");
    EXPECT_EQ(sys(7), "HALFBRGT / VIDEO*  ");
    EXPECT_EQ(sfk_system_shown(), 0);
}

TEST_F(Sfk, SystemSetTwoKeys)
{
    sfk_select_set(-3);
    EXPECT_EQ(sfk_system_shown(), 1);
    EXPECT_EQ(sfk_system_set(), 2);
    sfk_press(KEY_F(2));
    EXPECT_EQ(edit_tab_return, 1);
    EXPECT_EQ(sys(17), " TAB =   / RETURN* ");
    sfk_press(KEY_F(5));
    sfk_press(KEY_F(6));
    ASSERT_EQ(tt_typeahead_count(), 2);
    EXPECT_EQ(tt_getkey(), 7);
    EXPECT_EQ(tt_getkey(), 24);
}

TEST_F(Sfk, ExpandShowsTheCharacterUnderTheCursor)
{
    ln_put_text("A");
    curbp->b_dotp = curbp->b_linep->l_fp;
    curbp->b_doto = 0;
    ASSERT_NE(curbp->b_dotp, curbp->b_linep);
    sfk_select_set(-1);
    sfk_press(KEY_F(3));
    EXPECT_EQ(sys(2), " EXPAND  /  0x41   ");
    sfk_expand_reset();
    EXPECT_EQ(sys(2), " EXPAND  /         ");
    // A display-function cell shows that function's name.
    curbp->b_dotp->l_text[0] = (scr_cell)(34 | 0x1080);
    sfk_press(KEY_F(3));
    EXPECT_EQ(sys(2), " EXPAND  / Return  ");
    sfk_expand_reset();
}

TEST_F(Sfk, SetsStepAndSelect)
{
    for (int want : {1, 2, 0}) {
        sfk_next_set();
        EXPECT_EQ(sfk_user_set(), want);
    }
    sfk_select_set(2);
    EXPECT_EQ(sfk_user_set(), 1);
    EXPECT_EQ(sfk_system_shown(), 0);
    sfk_select_set(-2);
    EXPECT_EQ(sfk_system_shown(), 1);
    EXPECT_EQ(sfk_system_set(), 1);
    sfk_next_set();
    EXPECT_EQ(sfk_system_set(), 2);
    EXPECT_EQ(sfk_user_set(), 1);
    sfk_select_set(3);
    EXPECT_EQ(sfk_system_shown(), 0);
    EXPECT_EQ(sfk_user_set(), 2);
}

TEST_F(Sfk, AreaTakesThreeRowsOfTheWindow)
{
    // The system labels take the rows while no user label is defined.
    sfk_toggle_system();
    EXPECT_EQ(curbp->w_nrows, 21);
    EXPECT_TRUE(curbp->w_flag & WF_HARD);
    sfk_toggle_system();
    EXPECT_EQ(curbp->w_nrows, 24);
    // User labels: the area stays while either kind is shown.
    sfk_enable(1);
    EXPECT_EQ(curbp->w_nrows, 21);
    sfk_toggle_system();
    EXPECT_EQ(curbp->w_nrows, 21);
    sfk_enable(0);
    EXPECT_EQ(curbp->w_nrows, 21);
    sfk_toggle_system();
    EXPECT_EQ(curbp->w_nrows, 24);
    // A window that starts lower keeps its top row.
    curbp->w_toprow = 4;
    curbp->w_nrows = 20;
    sfk_enable(1);
    EXPECT_EQ(curbp->w_nrows, 17);
    sfk_enable(1);
    EXPECT_EQ(curbp->w_nrows, 17);
    sfk_init_labels();
    EXPECT_EQ(sfk_user_enabled(), 0);
}

TEST_F(Sfk, UserLabels)
{
    sfk_set_label(23, 4, "LAST");
    EXPECT_EQ(rows(sfk_label(0, 23)), "  LAST   /         ");
    sfk_show_labels(1);
    EXPECT_EQ(sfk_indicator_on(), 1);
    sfk_show_labels(0);
    EXPECT_EQ(sfk_indicator_on(), 0);
}

TEST(SfkDeath, BadArgumentsAreFatal)
{
    EXPECT_DEATH(sfk_select_set(0), "set >= -3");
    EXPECT_DEATH(sfk_select_set(4), "set >= -3");
    EXPECT_DEATH(sfk_set_label(24, 1, "X"), "keyno >= 0 && keyno < 24");
    EXPECT_DEATH(sfk_draw_key(8), "keyno >= 0 && keyno <= 7");
}

}  // namespace
