// Screen update against curses' own screen image: after any sequence of
// edits the window must show exactly the buffer's lines from the top line,
// and the cursor must stand where the dot is.
#include "crtcurses.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "map.h"
#include "screen.h"
#include "termio.h"
#include "update.h"

namespace {

// Edits a buffer through the ln_ functions or by changing its fields, lets scr_update redraw, and
// compares curses' in-memory screen with a picture computed independently from the buffer. check
// does this after each edit: it saves the rows below the window, updates, then compares text,
// cursor, the saved rows and reverse video. The tests share the global curbp, which SetUp creates
// anew and TearDown frees, while the terminal is set up once for the suite. Code that moves the
// dot directly must also set WF_MOVE, as go_line does.
struct Update : ::testing::Test {
    static void SetUpTestSuite()
    {
        // Set before the terminal starts, because curses takes its screen size from these when it
        // initialises; the tests count on 24 rows of 80 columns.
        setenv("LINES", "24", 1);
        setenv("COLUMNS", "80", 1);
        FILE* out = std::fopen("/dev/null", "w");
        FILE* in = std::fopen("/dev/null", "r");
        ASSERT_EQ(tt_init_stream(out, in, "xterm"), 1);
        scr_tables_init();
        scr_ldraw_default(1);
        scr_tables_default(1);
    }
    void SetUp() override
    {
        curbp = buf_create();
        ASSERT_NE(curbp, nullptr);
        curbp->w_toprow = 0;
        curbp->w_nrows = scr_lines;
        tt_cursor_mode(1);
        scr_set_update(1);
        scr_update();
    }
    void TearDown() override
    {
        // The emptied buffer is drawn while curbp is still valid, so the next test does not start
        // on this one's text. The list head b_linep outlives buf_clear and is freed on its own,
        // before the buffer that points to it.
        buf_clear(curbp);
        scr_update();
        std::free(curbp->b_linep);
        std::free(curbp);
        curbp = nullptr;
    }

    // Reads one row back without its attributes and trims trailing blanks, so an empty row
    // compares as "". mvwinch moves the curses cursor, so its position must be fetched before this
    // is called.
    static std::string screen_row(int r)
    {
        std::string s;
        for (int c = 0; c < COLS; c++)
            s += (char)(mvwinch(stdscr, r, c) & A_CHARTEXT);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }

    static bool screen_inverse(int r, int c)
    {
        return mvwinch(stdscr, r, c) & A_REVERSE;
    }

    // What the window must show, row by row, computed from the buffer.
    static std::vector<std::string> expected(int* cur_row, int* cur_col)
    {
        std::vector<std::string> rows;
        scr_buffer* bp = curbp;
        int w = scr_cols;
        *cur_row = -1;
        // The lines form a ring closed by the head b_linep, which holds no text and ends the walk.
        for (scr_line* lp = bp->w_linep; lp != bp->b_linep && (int)rows.size() < bp->w_nrows; lp = lp->l_fp) {
            // Only the top line can start part way in, at w_offset; the lines below it start at
            // cell 0.
            int first = lp == bp->w_linep ? bp->w_offset : 0;
            int n = scr_rows_for(upd_line_rows(lp));
            std::string text;
            for (int i = first; i < lp->l_used; i++)
                text += (char)(lp->l_text[i] & 0xFF);
            // With 80 columns, a dot at 170 and w_offset 160, the cursor is on the line's first
            // visible row, at column 10. The column ignores first, which is right only while
            // w_offset is a multiple of the width.
            if (lp == bp->b_dotp) {
                *cur_row = (int)rows.size() + (bp->b_doto - first) / w;
                *cur_col = bp->b_doto % w;
            }
            // A line may own more rows than its text fills, and those are expected blank; a line
            // that runs past the window's end is cut there.
            for (int k = 0; k < n && (int)rows.size() < bp->w_nrows; k++) {
                std::string part = (size_t)(k * w) < text.size() ? text.substr((size_t)(k * w), (size_t)w) : "";
                while (!part.empty() && part.back() == ' ')
                    part.pop_back();
                rows.push_back(part);
            }
        }
        // A dot on the list head means the position after the last line, so the cursor belongs on
        // the row following it.
        if (bp->b_dotp == bp->b_linep) {
            *cur_row = (int)rows.size();
            *cur_col = 0;
        }
        while ((int)rows.size() < bp->w_nrows)
            rows.push_back("");
        return rows;
    }

    static void check(const std::string& what)
    {
        std::vector<std::string> below;
        for (int r = curbp->w_toprow + curbp->w_nrows; r < LINES; r++)
            below.push_back(screen_row(r));
        scr_update();
        int y, x;
        getyx(stdscr, y, x);   // before reading the screen moves it
        int cr, cc;
        // Computed after the update, since scr_update may choose a new top line and offset, and
        // expected starts from those.
        auto want = expected(&cr, &cc);
        for (int r = 0; r < curbp->w_nrows; r++)
            ASSERT_EQ(screen_row(curbp->w_toprow + r), want[(size_t)r]) << "row " << r << " after " << what;
        // If the dot's line is not in the window, cr is -1 and this fails; cc is then unset, but
        // the assertion returns before it is used.
        ASSERT_EQ(y, curbp->w_toprow + cr) << what;
        ASSERT_EQ(x, cc) << what;
        for (int r = curbp->w_toprow + curbp->w_nrows, k = 0; r < LINES; r++, k++)
            ASSERT_EQ(screen_row(r), below[(size_t)k]) << "row " << r << " below the window after " << what;
        check_attrs(what);
    }

    // Reverse video exactly where the cells are inverse.
    static void check_attrs(const std::string& what)
    {
        scr_buffer* bp = curbp;
        int w = scr_cols, row = bp->w_toprow;
        for (scr_line* lp = bp->w_linep; lp != bp->b_linep && row < bp->w_toprow + bp->w_nrows; lp = lp->l_fp) {
            int first = lp == bp->w_linep ? bp->w_offset : 0;
            int n = scr_rows_for(upd_line_rows(lp));
            for (int i = first; i < lp->l_used; i++) {
                int r = row + (i - first) / w;
                if (r >= row + n || r >= bp->w_toprow + bp->w_nrows)
                    break;
                bool inv = lp->l_text[i] & CA_INVERSE;
                ASSERT_EQ(screen_inverse(r, (i - first) % w), inv) << "row " << r << " after " << what;
            }
            row += n;
        }
    }

    // Puts the dot at the start of line n, counted from 0. An n past the end stops at the list
    // head, which is the position after the last line.
    static void go_line(int n)
    {
        scr_line* lp = curbp->b_linep->l_fp;
        while (n-- > 0 && lp != curbp->b_linep)
            lp = lp->l_fp;
        curbp->b_dotp = lp;
        curbp->b_doto = 0;
        curbp->w_flag |= WF_MOVE;
    }

    static int line_count()
    {
        int n = 0;
        for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp)
            n++;
        return n;
    }
};

TEST_F(Update, PrintedLinesScroll)
{
    char buf[32];
    for (int i = 1; i <= 30; i++) {
        std::snprintf(buf, sizeof buf, "line %d\n", i);
        ln_put_text(buf);
        check(buf);
    }
    EXPECT_EQ(screen_row(22), "line 30");
}

TEST_F(Update, InverseCellsShowReversed)
{
    // The bytes 0x81 and 0x80 switch inverse on and off and take no cell, so C and D land in
    // columns 2 and 3. The literal is split because C, D and e are hex digits and would otherwise
    // be read as part of the escapes.
    ln_put_text("ab\x81" "CD\x80" "e");
    check("inverse");
    EXPECT_FALSE(screen_inverse(0, 1));
    EXPECT_TRUE(screen_inverse(0, 2));
    EXPECT_TRUE(screen_inverse(0, 3));
    EXPECT_FALSE(screen_inverse(0, 4));
}

TEST_F(Update, DeleteInFullWindowKeepsRowsBelow)
{
    // A window of 20 rows over a 24-row screen; rows 20-23 hold a label
    // area that the update must not move.
    curbp->w_nrows = 20;
    // Written straight to the screen, not to the buffer, so check treats it as a row below the
    // window that must survive.
    mvwaddstr(stdscr, 21, 0, "LABELS");
    char buf[32];
    for (int i = 1; i <= 25; i++) {
        std::snprintf(buf, sizeof buf, "line %d\n", i);
        ln_put_text(buf);
    }
    check("fill");
    // Ten lines from the end lies inside the 20 visible rows, so the deletion has to shift rows
    // within the window.
    go_line(line_count() - 10);
    ln_del_line();
    check("delete");
    EXPECT_EQ(screen_row(21), "LABELS");
    ln_new_line();
    ln_put_text("new");
    check("insert");
    EXPECT_EQ(screen_row(21), "LABELS");
}

TEST_F(Update, LongLinesAndFramingHint)
{
    ln_put_text(std::string(200, 'x').c_str());
    for (int i = 0; i < 30; i++)
        ln_put_text("\nshort");
    check("long line scrolled off");
    go_line(0);
    // The 200 characters take three rows, 80 + 80 + 40. Cell 170 is on the third, whose first cell
    // is 160, and that becomes the offset.
    curbp->b_doto = 170;
    curbp->w_force = -1;   // reframing puts the dot line on top, from the cursor's row
    check("framing hint");
    EXPECT_EQ(curbp->w_linep, curbp->b_dotp);
    EXPECT_EQ(curbp->w_offset, 160);
    // The hint works once: the update that uses it sets it back to 0.
    EXPECT_EQ(curbp->w_force, 0);
    curbp->b_doto = 10;    // left of the first column shown: reframed again
    curbp->w_flag |= WF_MOVE;
    check("left of first column");
    EXPECT_EQ(curbp->w_offset, 0);
}

TEST_F(Update, RandomEdits)
{
  // Fixed seeds make a failure repeatable. mt19937 gives the same sequence everywhere, and rnd
  // takes a plain remainder because the library's distributions may differ between
  // implementations.
  for (unsigned seed : {12345u, 777u, 4242u}) {
    std::mt19937 rng(seed);
    auto rnd = [&](int n) { return (int)(rng() % (unsigned)n); };
    for (int step = 0; step < 1500; step++) {
        int n = line_count();
        std::string what;
        switch (rnd(11)) {
        case 9:
            tt_cursor_mode(rnd(2));
            curbp->w_flag |= WF_MOVE;
            what = "cursor mode";
            break;
        case 10: {
            // The window shrinks or grows (a label area below it comes
            // and goes).
            int nrows = 10 + rnd(15);
            // The window gets 10 to 24 rows. WF_HARD is set because rows regained from the label
            // area still hold labels that must be redrawn.
            curbp->w_nrows = nrows;
            curbp->w_flag |= WF_HARD;
            for (int r = nrows; r < LINES; r++)
                mvwaddstr(stdscr, r, 0, ("LABEL " + std::to_string(r)).c_str());
            what = "window of " + std::to_string(nrows);
            break;
        }
        case 0: {
            std::string t(rnd(3) == 0 ? (size_t)rnd(200) : (size_t)rnd(30), 'a' + (char)rnd(26));
            if (rnd(4) == 0)
                t = "\x81" + t + "\x80";
            t += "\n";
            ln_put_text(t.c_str());
            what = "text";
            break;
        }
        case 1:
            // rnd(n + 1) can return n, which puts the dot after the last line, so edits at that
            // place are tried too.
            go_line(n ? rnd(n + 1) : 0);
            what = "goto";
            break;
        case 2:
            ln_del_line();
            what = "delete line";
            break;
        case 3:
            ln_new_line();
            what = "new line";
            break;
        case 4:
            // The dot may go up to 89 cells past the text, more than one 80-column row, so the
            // cursor can need rows the text does not fill. The list head has no cells and is left
            // out.
            if (curbp->b_dotp != curbp->b_linep)
                curbp->b_doto = rnd(curbp->b_dotp->l_used + 90);
            curbp->w_flag |= WF_MOVE;
            what = "cursor";
            break;
        case 5:
            ln_put_char((scr_cell)('A' + rnd(26)));
            what = "put char";
            break;
        case 6:
            ln_delete(rnd(5));
            what = "delete cells";
            break;
        case 7:
            curbp->w_force = rnd(2) ? -1 : 0;
            curbp->w_flag |= WF_MOVE;
            what = "hint";
            break;
        case 8:
            // The mode is toggled and stays so, which makes later put char steps run in both
            // modes.
            curbp->b_mode ^= BM_INSERT;
            ln_put_char('#');
            what = "insert mode";
            break;
        }
        // Keeps the buffer from growing without bound: once it had more than 60 lines before the
        // step, the first 20 go.
        if (n > 60) {
            go_line(0);
            for (int k = 0; k < 20; k++)
                ln_del_line();
        }
        check(what + " at step " + std::to_string(step) + " seed " + std::to_string(seed));
        // A failed ASSERT in check returns only from check, so the loop must stop here itself or
        // each later step would report again.
        if (HasFatalFailure())
            return;
    }
    // The next seed starts from an empty buffer in a full-height window, whatever size the last
    // step left.
    buf_clear(curbp);
    curbp->w_toprow = 0;
    curbp->w_nrows = scr_lines;
  }
}

}  // namespace
