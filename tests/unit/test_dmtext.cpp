// The dialog text buffer: line table, attribute bytes, limits, cursor
// ranges, paging and the single-line view with its scroll markers.
#include <gtest/gtest.h>

#include <cstring>

#include "dmtext.h"

namespace {

dlg_text make(const char* s, bool editable, bool multiline, bool list = false)
{
    dlg_text t;
    t.editable = editable;
    t.multiline = multiline;
    t.list = list;
    dt_clear(&t);
    EXPECT_EQ(dt_append(&t, s, std::strlen(s)), 0);
    return t;
}

TEST(DmText, LinesOfAnEmptyAndANewlineEndedText)
{
    dlg_text t = make("", true, true);
    EXPECT_EQ(t.lcnt, 0);
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(dt_append(&t, "ab\n", 3), 0);
    EXPECT_EQ(t.lcnt, 1);
    std::string l;
    EXPECT_TRUE(dt_line_text(&t, 1, &l));
    EXPECT_EQ(l, "");
    EXPECT_FALSE(dt_line_text(&t, 2, &l));
}

TEST(DmText, AttributeBytesTakeNoCell)
{
    dlg_text t = make("x\x84word\x80y", true, false);
    EXPECT_EQ(t.lines[0].width, 6);
    // Column 2 is the "o": the attribute byte before the word is skipped.
    EXPECT_EQ(dt_set_cursor(&t, 0, 2), 0);
    EXPECT_EQ(t.text[(size_t)dt_cursor_ofs(&t)], 'o');
}

TEST(DmText, LimitsRefuseTheWholeChange)
{
    struct {
        int maxchars, maxlines;
        const char* text;
        const char* add;
        int want;
    } cases[] = {
        {10, 0, "12345678", "abc", DS_NOSPACE},
        {10, 0, "12345678", "ab", 0},
        {0, 2, "a\n", "b\n", 0},
        {0, 2, "a\n", "b\nc", DS_NOSPACE},
        {0, 2, "a\nb\n", "c\n", DS_NOSPACE},
    };
    for (auto& c : cases) {
        dlg_text t = make(c.text, true, true);
        t.maxchars = c.maxchars;
        t.maxlines = c.maxlines;
        dt_end(&t);
        EXPECT_EQ(dt_insert(&t, c.add, std::strlen(c.add)), c.want) << c.text << " + " << c.add;
        if (c.want)
            EXPECT_EQ(t.text, c.text);
    }
}

TEST(DmText, CursorRangeOfEditableAndReadOnlyText)
{
    dlg_text e = make("abc\nde", true, true);
    EXPECT_EQ(dt_set_cursor(&e, 0, 3), 0);       // after the last character
    EXPECT_EQ(dt_set_cursor(&e, 0, 4), DS_BADVALUE);
    EXPECT_EQ(dt_set_cursor(&e, 2, 0), DS_BADVALUE);
    dlg_text r = make("abc\nde", false, true);
    EXPECT_EQ(dt_set_cursor(&r, 0, 3), DS_BADVALUE);
    EXPECT_EQ(dt_set_cursor(&r, 0, 2), 0);
    dt_down(&r);
    EXPECT_EQ(r.cy, 1);
    EXPECT_EQ(r.cx, 1);                          // limited to the shorter line
}

TEST(DmText, DeleteToLineEndAtItsEndJoinsTheNextLine)
{
    dlg_text t = make("one\ntwo", true, true);
    dt_eol(&t);
    EXPECT_EQ(dt_del_eol(&t), 0);
    EXPECT_EQ(t.text, "onetwo");
    EXPECT_EQ(t.lcnt, 0);
}

TEST(DmText, PageDownStopsAtTheLastLine)
{
    std::string s;
    for (int i = 0; i < 10; i++)
        s += "line\n";
    dlg_text t = make(s.c_str(), false, true);
    t.vh = 4;
    t.vw = 10;
    dt_set_cursor(&t, 7, 0);
    dt_npage(&t);
    EXPECT_EQ(t.cy, 10);
    EXPECT_LE(t.top, t.cy);
    EXPECT_GT(t.top + t.vh, t.cy);
    dt_ppage(&t);
    EXPECT_EQ(t.cy, 6);
}

TEST(DmText, ListLinesAreItems)
{
    dlg_text t = make("a\nb\nc\n", false, true, true);
    EXPECT_EQ(dt_last_line(&t), 2);
    dt_end(&t);
    EXPECT_EQ(t.cy, 2);
    EXPECT_EQ(t.cx, 0);
}

TEST(DmText, SingleLineViewMarksHiddenText)
{
    dlg_object o;
    o.w = 6;
    o.h = 1;
    dlg_text t = make("abcdefghij", true, false);
    // Cursor at the end: one cell for the "<" marker, the rest shows the
    // text before the cursor and the cursor cell.
    dt_eol(&t);
    dt_layout(&o, &t);
    EXPECT_GT(t.left, 0);
    EXPECT_EQ(t.vw, 5);
    EXPECT_GE(t.cx - t.left, 0);
    EXPECT_LT(t.cx - t.left, t.vw);
    // Cursor at the start: the text runs on behind a ">" marker.
    dt_bol(&t);
    dt_layout(&o, &t);
    EXPECT_EQ(t.left, 0);
    EXPECT_EQ(t.vw, 5);
}

}  // namespace
