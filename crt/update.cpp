// Screen update.
//
// Each update builds a map of which buffer line occupies which rows of the
// window and compares it by line id with the map of the previous update:
// lines that vanished become delete-line operations, new lines insert-line
// operations, and lines that stayed are repainted only in their changed
// cell range.
#include "crtcurses.h"

#include "update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <locale.h>

#include "console.h"
#include "kvassert.h"
#include "map.h"
#include "screen.h"
#include "sfk.h"
#include "termio.h"
#include "jmpframe.h"
#include "updglyph.h"


int (*scr_dialog_hook)(int) = nullptr;
int dlg_active = 0;
int dlg_damaged = 0;
int sfk_label_changed = 0;

static int updating = 0;

struct upd_entry {
    scr_line* line;   // null ends the map
    int id;
    int rows;
    int repaint;
    int ins;
};

static upd_entry* upd_opt1;
static upd_entry* upd_opt2;
static upd_entry* upd_old;     // map of the previous update
static int upd_size;           // entries the maps were made for
static int upd_prev_nrows;

static int width() { return scr_cols > 0 ? scr_cols : 80; }

static int cursor_visible() { return tt_cursor_get() != 0; }

// Rows of a line counted from a given first cell.
static int rows_from(scr_line* lp, int first)
{
    scr_buffer* bp = curbp;
    int n = lp->l_used;
    if (lp == bp->b_dotp && bp->b_doto >= n)
        n = cursor_visible() ? bp->b_doto + 1 : bp->b_doto;
    n -= first;
    return scr_rows_for(n < 0 ? 0 : n);
}

// Cells of lp that the window shows: its used cells, one more when the
// cursor stands after them, less the cells scrolled away on the top line.
int upd_line_rows(scr_line* lp)
{
    scr_buffer* bp = curbp;
    int n = lp->l_used;
    if (lp == bp->b_dotp && bp->b_doto >= n)
        n = cursor_visible() ? bp->b_doto + 1 : bp->b_doto;
    if (lp == bp->w_linep)
        n -= bp->w_offset;
    return n < 0 ? 0 : n;
}

// Screen rows those cells take.
static int line_rows(scr_line* lp)
{
    return scr_rows_for(upd_line_rows(lp));
}

// Moves the curses cursor; a position off the screen is the program's own
// mistake, reported on the standard error stream and replaced by the
// corner so that painting goes on.
void mymove(int col, int row)
{
    if (row < 0 || row >= LINES || col < 0 || col >= COLS) {
        std::fprintf(stderr, "mymove: row=%d (LINES=%d), col=%d (COLS=%d)\n", row, LINES, col, COLS);
        row = col = 0;
    } else if (cursor_visible() && row >= curbp->w_toprow + curbp->w_nrows) {
        std::fprintf(stderr, "mymove: row=%d (toprow=%d, nrows=%d)\n", row, curbp->w_toprow, curbp->w_nrows);
    }
    wmove(stdscr, row, col);
}

// Keeps the dot inside the window: when it would fall outside, the window
// is moved (a negative w_force puts the dot line at the top, else the
// cursor row goes to the bottom) and a full repaint is asked for. 1 when
// the window moved.
int upd_frame()
{
    scr_buffer* bp = curbp;
    int w = width();
    scr_line* dot = bp->b_dotp;
    bool keep = true;
    if (dot == bp->w_linep && bp->b_doto < bp->w_offset) {
        keep = false;
    } else {
        int left = bp->w_nrows;
        scr_line* lp = bp->w_linep;
        for (;;) {
            if (lp == dot) {
                int first = lp == bp->w_linep ? bp->w_offset : 0;
                int need = scr_rows_for(bp->b_doto + 1 - first);
                keep = need <= left;
                break;
            }
            if (lp == bp->b_linep) {
                keep = false;
                break;
            }
            left -= line_rows(lp);
            if (left <= 0) {
                keep = false;
                break;
            }
            lp = lp->l_fp;
        }
    }
    if (keep)
        return 0;
    bp->w_flag |= WF_HARD;
    if (bp->w_force < 0) {
        bp->w_linep = dot;
        bp->w_offset = bp->b_doto - bp->b_doto % w;
        return 1;
    }
    int r = bp->w_nrows - 1 - bp->b_doto / w;
    scr_line* lp = dot;
    while (r > 0 && lp->l_bp != bp->b_linep) {
        lp = lp->l_bp;
        r -= rows_from(lp, 0);
    }
    bp->w_linep = lp;
    bp->w_offset = r < 0 ? -r * w : 0;
    return 1;
}

// The two maps of window rows (the one painted last and the one being
// built), large enough for the screen.
static void alloc_maps()
{
    if (upd_opt1 && LINES + 1 <= upd_size)
        return;
    std::free(upd_opt1);
    std::free(upd_opt2);
    upd_size = (LINES > scr_lines ? LINES : scr_lines) + 1;
    upd_opt1 = (upd_entry*)std::calloc((size_t)upd_size, sizeof(upd_entry));
    upd_opt2 = (upd_entry*)std::calloc((size_t)upd_size, sizeof(upd_entry));
    KV_ASSERT(upd_opt1 != NULL && upd_opt2 != NULL);
    upd_old = upd_opt2;
    upd_prev_nrows = 0;
}

// Scrolls the rows below row up by n (curses line deletion), so that the
// terminal moves text instead of the program repainting it.
static void delete_rows(int row, int n)
{
    if (n <= 0)
        return;
    wmove(stdscr, row, 0);
    for (int i = 0; i < n; i++)
        wdeleteln(stdscr);
}

// Scrolls the rows from row down by n.
static void insert_rows(int row, int n)
{
    if (n <= 0)
        return;
    wmove(stdscr, row, 0);
    for (int i = 0; i < n; i++)
        winsertln(stdscr);
}

// Brings the window's rows up to date: builds the map of the lines now in
// the window, matches it against the map painted last, moves the rows of
// lines that only moved (delete and insert rows) and repaints what
// changed or everything after WF_HARD.
int upd_lines()
{
    scr_buffer* bp = curbp;
    alloc_maps();
    upd_entry* old = upd_old;
    upd_entry* nw = old == upd_opt1 ? upd_opt2 : upd_opt1;
    int wrows = bp->w_nrows;
    if (wrows > upd_size - 1)
        wrows = upd_size - 1;

    // The window shrank: the previous map ends where its rows run out.
    if (wrows < upd_prev_nrows) {
        int left = wrows;
        int i = 0;
        for (; old[i].line && left > 0; i++) {
            if (old[i].rows > left)
                old[i].rows = left;
            left -= old[i].rows;
        }
        old[i].line = nullptr;
    }

    // The new map.
    int n = 0, left = wrows;
    for (scr_line* lp = bp->w_linep; lp != bp->b_linep && left > 0; lp = lp->l_fp) {
        int r = line_rows(lp);
        if (r > left)
            r = left;
        nw[n] = {lp, lp->l_id, r, 0, 0};
        left -= r;
        n++;
    }
    nw[n].line = nullptr;

    // Match the maps.
    int i = 0, j = 0;
    int row = bp->w_toprow;
    int nrows = wrows;
    int inserted = 0, deleted = 0;
    for (;;) {
        if (!old[j].line) {
            for (; nw[i].line; i++)
                nw[i].repaint = 1;
            break;
        }
        if (!nw[i].line)
            break;
        if (nw[i].id == old[j].id) {
            int adv = nw[i].rows;
            if (nw[i].rows < old[j].rows) {
                int d = old[j].rows - nw[i].rows;
                delete_rows(row, d);
                deleted += d;
                nw[i].repaint = 1;
            } else if (nw[i].rows > old[j].rows) {
                int d = nw[i].rows - old[j].rows;
                nw[i].ins = d;
                inserted += d;
                adv -= d;   // the rows come in at paint time
                nw[i].repaint = 1;
            }
            row += adv;
            nrows -= nw[i].rows;
            i++;
            j++;
            continue;
        }
        int k = i, jj = -1;
        for (; nw[k].line; k++) {
            for (int m = j; old[m].line; m++)
                if (old[m].id == nw[k].id) {
                    jj = m;
                    break;
                }
            if (jj >= 0)
                break;
        }
        if (jj < 0) {
            for (; nw[i].line; i++)
                nw[i].repaint = 1;
            break;
        }
        int gone = 0;
        for (int m = j; m < jj; m++)
            gone += old[m].rows;
        delete_rows(row, gone);
        deleted += gone;
        for (int m = i; m < k; m++) {
            nw[m].repaint = 1;
            nw[m].ins = nw[m].rows;
            inserted += nw[m].rows;
            nrows -= nw[m].rows;
        }
        i = k;
        j = jj;
    }
    KV_ASSERT(nrows >= 0);

    // Keep the rows below the window in place: deletions pulled them up,
    // insertions will push them down.
    if (deleted > inserted)
        insert_rows(bp->w_toprow + wrows - deleted, deleted - inserted);
    else if (inserted > deleted)
        delete_rows(row, inserted - deleted);

    // Paint.
    int prow = bp->w_toprow;
    int rleft = wrows;
    for (i = 0; nw[i].line; i++) {
        if (nw[i].ins)
            insert_rows(prow, nw[i].ins);
        upd_paint_line(prow, nw[i].line, rleft, nw[i].repaint);
        prow += nw[i].rows;
        rleft -= nw[i].rows;
    }
    // Rows of the window below the last line are blank.
    for (int r = prow; r < bp->w_toprow + wrows; r++) {
        wmove(stdscr, r, 0);
        wclrtoeol(stdscr);
    }
    upd_old = nw;
    upd_prev_nrows = wrows;
    return inserted || deleted;
}

// The curses attributes of a cell's enhancement bits.
static attr_t cell_attrs(int enh)
{
    attr_t a = A_NORMAL;
    if (enh & CA_INVERSE)
        a |= A_REVERSE;
    if (enh & CA_BLINK)
        a |= A_BLINK;
    if (enh & CA_UNDERL)
        a |= A_UNDERLINE;
    if (enh & CA_HALF)
        a |= A_DIM;
    return a;
}

// Writes the character of cell c through the character set's output map:
// the line-drawing and display-function sets map to the terminal's
// alternate characters, bytes above 127 to Unicode through the console
// code page.
int upd_put_glyph(WINDOW* win, scr_cell c, attr_t a)
{
    int g;
    if (c & CS_FNCS)
        g = map_fncs_out[c & 0x7F];
    else if (c & CS_LDRAW)
        g = map_ldraw_out[c & 0x7F];
    else
        g = map_base_out[c & 0xFF];
    int ch = g & 0xFF;
    if (g & MAP_ALT) {
        return waddch(win, (chtype)ch | A_ALTCHARSET | a);
    }
    if (ch < 128) {
        return waddch(win, (chtype)(ch < 32 ? ' ' : ch) | a);
    }
    // Without a code page (KV_CODEPAGE=DEFAULT) the table is the identity,
    // so the bytes show as the first 256 characters of Unicode.
    uint32_t uc = con_cp_unicode[ch];
    if (!uc) {
        return waddch(win, (chtype)ch | a);
    }
    wchar_t wc[2] = {(wchar_t)uc, 0};
    cchar_t cc;
    setcchar(&cc, wc, a, 0, nullptr);
    return wadd_wch(win, &cc);
}

static void put_glyph(scr_cell c, attr_t a)
{
    upd_put_glyph(stdscr, c, a);
}

// Writes cell c at the cursor of the screen, with its own attributes.
void upd_put_cell(scr_cell c)
{
    put_glyph(c, cell_attrs(c & CA_MASK));
}

// Paints lp from screen row row, at most rows_left rows: all its cells
// when full, else only the cells changed since the last paint.
void upd_paint_line(int row, scr_line* lp, int rows_left, int full)
{
    scr_buffer* bp = curbp;
    int w = width();
    int start = lp == bp->w_linep ? bp->w_offset : 0;
    int lrows = line_rows(lp);
    int limit = rows_left < lrows ? rows_left : lrows;
    int from, to;
    if (full) {
        from = start;
        to = lp->l_used;
    } else {
        if (lp->l_chg_lo < 0)
            return;
        from = lp->l_chg_lo < start ? start : lp->l_chg_lo;
        if ((from - start) / w >= limit) {
            lp->l_chg_lo = -1;
            return;
        }
        to = lp->l_chg_hi + 1 < lp->l_used ? lp->l_chg_hi + 1 : lp->l_used;
    }
    int r = (from - start) / w;
    int c = (from - start) % w;
    wmove(stdscr, row + r, c);
    wattrset(stdscr, A_NORMAL);
    int enh = 0;
    attr_t a = A_NORMAL;
    bool stopped = false;
    for (int o = from; o < to; o++) {
        if (c == w) {
            if (r + 1 >= limit) {
                stopped = true;
                break;
            }
            r++;
            c = 0;
            wmove(stdscr, row + r, 0);
        }
        scr_cell cell = lp->l_text[o];
        if ((cell & CA_MASK) != enh) {
            enh = cell & CA_MASK;
            a = cell_attrs(enh);
            wattrset(stdscr, a);
        }
        put_glyph(cell, a);
        c++;
    }
    wattrset(stdscr, A_NORMAL);
    if (!stopped && r < limit) {
        bool at_edge = c == w;
        bool dot_past = lp == bp->b_dotp && bp->b_doto >= lp->l_used;
        if (full) {
            if (!at_edge) {
                wmove(stdscr, row + r, c);
                wclrtoeol(stdscr);
            } else if (dot_past && (cursor_visible() || bp->b_doto > lp->l_used) && r + 1 < limit) {
                wmove(stdscr, row + r + 1, 0);
                wclrtoeol(stdscr);
            }
            int text_rows = scr_rows_for(lp->l_used - start);
            if (dot_past && bp->b_doto - start >= text_rows * w && text_rows < limit) {
                wmove(stdscr, row + text_rows, 0);
                wclrtoeol(stdscr);
            }
        } else if (lp->l_chg_hi + 1 > lp->l_used && !at_edge) {
            wmove(stdscr, row + r, c);
            wclrtoeol(stdscr);
        }
    }
    lp->l_chg_lo = -1;
}

// The screen row and column of the dot.
void upd_cursor_pos(int* prow, int* pcol)
{
    scr_buffer* bp = curbp;
    int w = width();
    int currow = bp->w_toprow;
    scr_line* lp = bp->w_linep;
    while (lp != bp->b_dotp && lp != bp->b_linep) {
        currow += line_rows(lp);
        lp = lp->l_fp;
    }
    int o = bp->b_doto - (bp->b_dotp == bp->w_linep ? bp->w_offset : 0);
    currow += o / w;
    int col = bp->b_doto % w;
    KV_ASSERT(currow >= 0 && currow < LINES);
    *prow = currow;
    *pcol = col;
}

// The terminal window was resized: curses takes the new size, the window
// of the buffer grows or shrinks with it (rows below it, such as a label
// area, keep their distance from the bottom), and everything is painted
// anew.
static void upd_resize(int lines, int cols)
{
    if (lines < 2 || cols < 2)
        return;
    resizeterm(lines, cols);
    // Programs started from here see the new size too.
    char v[16];
    std::snprintf(v, sizeof v, "%d", cols);
    setenv("COLUMNS", v, 1);
    setenv("COLS", v, 1);
    std::snprintf(v, sizeof v, "%d", lines);
    setenv("LINES", v, 1);
    int delta = lines - scr_lines;
    scr_lines = LINES;
    scr_cols = COLS;
    scr_buffer* bufs[2] = {main_bp, curbp != main_bp ? curbp : nullptr};
    for (scr_buffer* bp : bufs) {
        if (!bp)
            continue;
        int n = bp->w_nrows + delta;
        if (bp->w_toprow >= scr_lines)
            bp->w_toprow = 0;
        if (n > scr_lines - bp->w_toprow)
            n = scr_lines - bp->w_toprow;
        bp->w_nrows = n < 1 ? 1 : n;
        bp->w_offset -= bp->w_offset % scr_cols;
        bp->w_flag |= WF_HARD;
    }
    if (upd_old)
        upd_old[0].line = nullptr;   // nothing of the old screen is kept
    upd_prev_nrows = 0;
    alloc_maps();
    clearok(stdscr, TRUE);
    werase(stdscr);
    // The label area keeps its place at the bottom of the new size.
    sfk_redraw_area();
}

// Brings the terminal up to date with the current buffer: takes a size
// change of the terminal, moves the window and repaints what changed, then
// places the cursor. Nothing while updates are off, without a terminal, or
// before the screen exists. Runs under the paint lock and the screen's
// locale.
void scr_update()
{
    if (!stdout_is_tty || !updating || !tt_curses_on() || !curbp)
        return;
    tt_paint_lock();
    // Characters beyond ASCII reach a UTF-8 terminal only through a UTF-8
    // character type, whatever the process locale is; this thread paints
    // under one of its own.
    locale_t loc = tt_paint_locale();
    locale_t old = loc ? uselocale(loc) : (locale_t)0;
    int nl, nc;
    if (tt_take_resize(&nl, &nc))
        upd_resize(nl, nc);
    sfk_label_changed = 0;
    if (dlg_active && !dlg_damaged) {
        dlg_damaged = 1;
        wtouchln(stdscr, 0, LINES, 1);
    }
    if (curbp->w_flag) {
        upd_frame();
        upd_lines();
        curbp->w_flag = 0;
        curbp->w_force = 0;
    }
    int row, col;
    upd_cursor_pos(&row, &col);
    mymove(col, row);
    wrefresh(stdscr);
    if (tt_cursor_get() == 2 && !(curbp->b_mode & BM_INSERT))
        tt_cursor_mode(1);
    if (loc)
        uselocale(old);
    tt_paint_unlock();
}

// A size change of the terminal while dialogs are shown. Screen updating
// is off for the time of a dialog, so scr_update would leave the change
// until the dialog ends and the dialogs would be drawn for the old size
// meanwhile: here the program's screen is painted at once for the new size
// and the dialog layer builds its windows anew over it (hook mode 2).
// Without dialogs the change is left to the next update. 1 when a change
// was taken.
int scr_dialog_resize()
{
    if (!stdout_is_tty || !tt_curses_on() || !curbp || !dlg_active || !scr_dialog_hook)
        return 0;
    tt_paint_lock();
    locale_t loc = tt_paint_locale();
    locale_t old = loc ? uselocale(loc) : (locale_t)0;
    int nl, nc, taken = tt_take_resize(&nl, &nc);
    if (taken) {
        upd_resize(nl, nc);
        upd_frame();
        upd_lines();
        curbp->w_flag = 0;
        curbp->w_force = 0;
        wnoutrefresh(stdscr);
    }
    if (loc)
        uselocale(old);
    tt_paint_unlock();
    if (taken)
        scr_dialog_hook(2);
    return taken;
}

// scr_update and the standard output flushed.
void scr_update_flush()
{
    scr_update();
    std::fflush(stdout);
}

// Turns updating on or off (an update runs when it comes back on).
void scr_set_update(int on)
{
    on = on ? 1 : 0;
    if (on == updating)
        return;
    updating = on;
    scr_update();
}

int scr_get_update() { return updating; }

// While updates are off, shows changed softkey labels at least; 1 when
// something was shown.
int scr_flush_pending()
{
    if (updating || !sfk_label_changed)
        return 0;
    if (stdout_is_tty && tt_curses_on())
        wnoutrefresh(stdscr);
    sfk_label_changed = 0;
    return 1;
}

void update_init() { before_error_hook = scr_update; }
