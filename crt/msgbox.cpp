// Text-mode message box.
#include "crtcurses.h"

#include "msgbox.h"

#include <cctype>
#include <cstring>
#include <locale.h>
#include <string>
#include <vector>

#include "map.h"
#include "scrinit.h"
#include "screen.h"
#include "sfk.h"
#include "termio.h"
#include "update.h"
#include "updglyph.h"


// Shows a modal text box over the screen and returns the button the user picks. The description
// has three bracketed groups, title, lines and buttons; scr_msgbox parses it, assigns hot keys,
// computes the layout, opens a curses window and leaves the key loop to run_box. Afterwards it
// removes the window and repaints what lay beneath. The box's own drawing and refreshing stand
// between tt_paint_lock with tt_paint_enter and their counterparts, and the lock is not held while
// waiting for a key. The open window is published in scr_msgbox_win.
#define MB_MAX_LINES   20
#define MB_MAX_BUTTONS 5

static bool is_escape(unsigned char b) { return b >= 0x80 && b <= 0x9F; }

// Counts screen columns, one for each byte outside 0x80 to 0x9F. It must skip the same range as
// scr_draw_text, or centred text and buttons would be misplaced: the bytes 0x81 'O' 'K' 0x80 have
// length 4 but width 2.
int scr_text_width(const char* text, int len)
{
    int n = 0;
    for (int i = 0; i < len; i++)
        if (!is_escape((unsigned char)text[i]))
            n++;
    return n;
}

// The low bits add up: 0x83 gives reverse and blink, and 0x80 gives none, which ends an
// enhancement.
static attr_t enh_attrs(unsigned b)
{
    attr_t a = A_NORMAL;
    if (b & 1)
        a |= A_REVERSE;
    if (b & 2)
        a |= A_BLINK;
    if (b & 4)
        a |= A_UNDERLINE;
    if (b & 8)
        a |= A_DIM;
    return a;
}

int scr_draw_text(const char* text, WINDOW* win, int len, unsigned base_attr, int plain, int hot,
                  unsigned hot_attr)
{
    attr_t attr = base_attr;
    int set = 0;
    bool hot_done = hot <= 0;
    int rc = 0;
    wattrset(win, attr);
    for (int i = 0; i < len; i++) {
        unsigned b = (unsigned char)text[i];
        if (b >= 0x90 && b <= 0x9F) {
            set = b == ESC_FNCS ? CS_FNCS : b == ESC_LDRAW ? CS_LDRAW : 0;
            continue;
        }
        if (b >= 0x80 && b <= 0x8F) {
            // An enhancement replaces the one before it, because it is always combined with
            // base_attr afresh. With plain set the byte is still skipped but has no effect.
            if (!plain)
                attr = base_attr | enh_attrs(b);
            continue;
        }
        // Within another character set only bytes from 0xA0 up select its characters, by their low
        // 7 bits: after ESC_LDRAW, 0xD2 becomes CS_LDRAW with 'R'. Bytes below 0x80 stay in the
        // base set.
        scr_cell c = (scr_cell)(set && b >= 0x80 ? (set | (b & 0x7F)) : b);
        attr_t a = attr;
        // Only the first byte equal to the hot key is marked; later copies in the same text are
        // drawn normally.
        if (!hot_done && (int)b == hot) {
            a |= hot_attr;
            hot_done = true;
        }
        if (upd_put_glyph(win, c, a) == ERR) {
            rc = -1;
            break;
        }
    }
    wattrset(win, A_NORMAL);
    return rc;
}

// ---- the description ----------------------------------------------------

struct box_text {
    // Points into the caller's description and is not terminated, so len must be used with it and
    // the description must outlive the box.
    const char* p;
    int len;
    int width;
};

struct mb_box {
    box_text title;
    std::vector<box_text> lines, buttons;
    std::vector<int> hot;   // hot key of each button, 0 none
};

// One bracketed group: the texts between '|' up to the next ']'.
static bool group(const char* s, int len, int* pos, std::vector<box_text>* out, bool split)
{
    // On success pos moves past the ']', so calls can be chained: "[Hi][a|b][OK]" takes it from 0
    // to 4, 9 and 13. An empty group still yields one text, of length 0. Without split, as for the
    // title, a '|' is ordinary text.
    if (*pos >= len || s[*pos] != '[')
        return false;
    int i = *pos + 1, start = i;
    for (; i < len && s[i] != ']'; i++)
        if (split && s[i] == '|') {
            out->push_back({s + start, i - start, scr_text_width(s + start, i - start)});
            start = i + 1;
        }
    if (i >= len)
        return false;
    out->push_back({s + start, i - start, scr_text_width(s + start, i - start)});
    *pos = i + 1;
    return true;
}

static int parse(const char* s, int len, mb_box* b)
{
    std::vector<box_text> title;
    int pos = 0;
    if (!group(s, len, &pos, &title, false) || !group(s, len, &pos, &b->lines, true) ||
        !group(s, len, &pos, &b->buttons, true) || pos != len)
        return MB_BAD_SPEC;
    b->title = title[0];
    // An empty lines group arrives as one empty text and means no lines at all, while an empty
    // line among several is kept as a blank row.
    if (b->lines.size() == 1 && b->lines[0].len == 0)
        b->lines.clear();
    if (b->lines.size() > MB_MAX_LINES)
        return MB_TOO_MANY_LINES;
    if (b->buttons.size() > MB_MAX_BUTTONS)
        return MB_TOO_MANY_BUTTONS;
    // Since an empty button group also yields one empty text, this check ensures at least one
    // button, which the selection and the row width rely on.
    for (auto& t : b->buttons)
        if (t.len == 0)
            return MB_BAD_SPEC;
    return MB_OK;
}

// The hot key of each button: its first character above the blank that is
// no escape and not of another character set, and that no earlier button
// has as its hot key (without case). A button may have none.
static void hot_keys(mb_box* b)
{
    for (size_t n = 0; n < b->buttons.size(); n++) {
        const box_text& t = b->buttons[n];
        int hot = 0, set = 0;
        for (int i = 0; i < t.len && !hot; i++) {
            unsigned c = (unsigned char)t.p[i];
            if (c >= 0x90 && c <= 0x9F) {
                set = c != ESC_BASE && (c == ESC_FNCS || c == ESC_LDRAW);
                continue;
            }
            if (c <= 32 || is_escape((unsigned char)c) || set)
                continue;
            // Only earlier buttons are compared, so order decides who gets a letter: "Save" and
            // "Skip" get 'S' and 'k'.
            bool taken = false;
            for (size_t m = 0; m < n; m++)
                if (b->hot[m] && std::tolower(b->hot[m]) == std::tolower((int)c))
                    taken = true;
            if (!taken)
                hot = (int)c;
        }
        // A 0 is stored as well, so that hot stays parallel to buttons; draw_buttons reads both
        // with the same index.
        b->hot.push_back(hot);
    }
}

// ---- drawing ----------------------------------------------------------------

struct mb_layout {
    // e is the width of the widest content and h the number of rows above the button row, inner
    // blank rows included. rows and cols add the frame; top and left count from 0.
    int e, h, rows, cols, top, left;
};

static void frame(WINDOW* w, const mb_layout& L)
{
    auto g = [&](int y, int x, int ch) {
        wmove(w, y, x);
        upd_put_glyph(w, (scr_cell)(CS_LDRAW | ch), A_NORMAL);
    };
    for (int x = 1; x < L.cols - 1; x++) {
        g(0, x, ',');
        g(L.rows - 1, x, ';');
    }
    for (int y = 1; y < L.rows - 1; y++) {
        g(y, 0, '.');
        g(y, L.cols - 1, ':');
    }
    g(0, 0, 'R');
    g(0, L.cols - 1, 'T');
    g(L.rows - 1, 0, 'F');
    g(L.rows - 1, L.cols - 1, 'S');
}

static int button_row_width(const mb_box& b)
{
    int w = 0;
    for (auto& t : b.buttons)
        w += t.width + 2;
    // Each button takes its width plus two brackets, with one blank between neighbours: widths 2
    // and 6 give 4 + 8 + 1 = 13. The step of width + 3 in draw_buttons must agree with this.
    return w + (int)b.buttons.size() - 1;
}

static void draw_buttons(WINDOW* w, const mb_box& b, const mb_layout& L, int sel)
{
    int row = L.h + 1;
    int col = 2 + (L.e - button_row_width(b)) / 2;
    for (size_t n = 0; n < b.buttons.size(); n++) {
        const box_text& t = b.buttons[n];
        attr_t a = (int)n + 1 == sel ? A_REVERSE : A_NORMAL;
        wmove(w, row, col);
        wattrset(w, a);
        waddch(w, '[' | a);
        // Drawn plain so that enhancements inside a label cannot disturb the reverse video that
        // marks the selected button.
        scr_draw_text(t.p, w, t.len, a, 1, b.hot[n], A_UNDERLINE);
        waddch(w, ']' | a);
        wattrset(w, A_NORMAL);
        col += t.width + 3;
    }
}

static void draw_box(WINDOW* w, const mb_box& b, const mb_layout& L, int sel)
{
    werase(w);
    frame(w, L);
    int row = 1;
    if (b.title.len) {
        wmove(w, 1, 2 + (L.e - b.title.width) / 2);
        scr_draw_text(b.title.p, w, b.title.len, A_REVERSE, 0, 0, 0);
        // The title is on row 1 and row 2 stays blank. With a title and 3 lines, h is 6: the lines
        // fill rows 3 to 5, row 6 is blank, the buttons are on row 7 and the frame closes on row
        // 8.
        row = 3;
    }
    for (auto& t : b.lines) {
        wmove(w, row++, 2);
        scr_draw_text(t.p, w, t.len, A_NORMAL, 0, 0, 0);
    }
    draw_buttons(w, b, L, sel);
}

// ---- the box ------------------------------------------------------------

static int choose_by_key(const mb_box& b, int key)
{
    // The limits protect the index into map_base_in, which has 256 entries, and keep out curses
    // key codes. The key is mapped first so that it is compared as a stored character, like the
    // description's text.
    if (key < 0 || key > 255)
        return 0;
    int c = map_base_in[key];
    for (size_t n = 0; n < b.hot.size(); n++)
        if (b.hot[n] && std::tolower(b.hot[n]) == std::tolower(c & 0xFF))
            return (int)n + 1;
    return 0;
}

// Reads keys until a button is chosen (1..n) or the box is left (-1).
static int run_box(WINDOW* w, const mb_box& b, const mb_layout& L, int sel, int flags)
{
    int nb = (int)b.buttons.size();
    for (;;) {
        tt_paint_lock();
        locale_t old = tt_paint_enter();
        draw_buttons(w, b, L, sel);
        wrefresh(w);
        tt_paint_leave(old);
        tt_paint_unlock();
        int key = tt_getkey();
        if (key < 0)
            continue;
        switch (key) {
        case 8: case KEY_BACKSPACE: case KEY_LEFT:
            // Selection counts from 1 and wraps round: with 3 buttons, going left from 1 gives 3.
            // The continue returns to the top of the loop, where the buttons are redrawn with the
            // new selection.
            sel = sel == 1 ? nb : sel - 1;
            continue;
        case 9: case KEY_RIGHT:
            sel = sel == nb ? 1 : sel + 1;
            continue;
        case KEY_HOME: case KEY_BEG:
            sel = 1;
            continue;
        case KEY_LL: case KEY_END:
            sel = nb;
            continue;
        case 13: case ' ':
            return sel;
        case 12: case KEY_REFRESH:
            scr_redraw();
            continue;
        case 0: case KEY_BREAK: case KEY_F(13):
            if (flags & MB_BREAK) {
                if (scr_kernel.halt)
                    scr_kernel.halt();
                return -1;
            }
            tt_beep();
            continue;
        case 27:
            if (flags & MB_ESC)
                return -1;
            tt_beep();
            continue;
        case 14: case KEY_F(9): case KEY_SELECT:
            if (flags & MB_SOFTKEYS)
                sfk_next_set();
            else
                tt_beep();
            continue;
        default:
            break;
        }
        if (key >= KEY_F(1) && key <= KEY_F(8)) {
            if (!(flags & MB_SOFTKEYS)) {
                tt_beep();
                continue;
            }
            // A user softkey that is an event ends the box; the keys of the
            // system labels act and the box stays.
            if (!sfk_system_shown()) {
                // Softkeys are numbered from 0 across sets of eight: with user set 1, the third
                // key gives 8 + 2 = 10.
                if (scr_kernel.softkey_event && scr_kernel.softkey_event(8 * sfk_user_set() + key - KEY_F(1)))
                    return -1;
                tt_beep();
            } else {
                sfk_press(key);
            }
            continue;
        }
        int n = choose_by_key(b, key);
        if (n)
            return n;
        tt_beep();
    }
}

int scr_msgbox(int col, int row, const char* desc, int len, int* button, int flags)
{
    if (!desc)
        return MB_BAD_SPEC;
    // With a positive len the description need not be terminated; otherwise its length is
    // measured.
    if (len <= 0)
        len = (int)std::strlen(desc);
    mb_box b;
    int rc = parse(desc, len, &b);
    if (rc)
        return rc;
    int nb = (int)b.buttons.size();
    int preset = button ? *button : 0;
    if (preset < 0 || preset > nb)
        return MB_BAD_PRESET;
    // Without a usable screen the box is answered at once: a preset button stands, and 0 becomes
    // 1. The description and preset have been checked by now, so bad arguments are reported here
    // as well.
    if (!stdout_is_tty || !tt_curses_on() || !curbp) {
        if (button && *button == 0)
            *button = 1;
        return MB_OK;
    }
    hot_keys(&b);

    mb_layout L;
    L.e = b.title.width;
    for (auto& t : b.lines)
        if (t.width > L.e)
            L.e = t.width;
    if (button_row_width(b) > L.e)
        L.e = button_row_width(b);
    L.h = (b.title.len ? 2 : 0) + (b.lines.empty() ? 0 : (int)b.lines.size() + 1);
    L.rows = L.h + 3;
    L.cols = L.e + 4;
    if (LINES < L.rows || COLS < L.cols)
        return MB_NO_FIT;
    if (row > 0) {
        // The box covers h + 3 rows from row - 1, so its end, h + row + 2, must not exceed LINES.
        // With 24 lines and h = 6, the largest row accepted is 16.
        if (LINES < L.h + row + 2)
            return MB_NO_FIT_AT;
        L.top = row - 1;
    } else {
        L.top = (LINES - L.h - 3) / 2;
    }
    if (col > 0) {
        if (COLS < L.e + col + 3)
            return MB_NO_FIT_AT;
        L.left = col - 1;
    } else {
        L.left = (COLS - L.e - 4) / 2;
    }

    if (!scr_get_update() && !dlg_active)
        scr_set_update(1);
    // Brings the screen up to date before the box is laid over it.
    scr_update();

    tt_paint_lock();
    locale_t old = tt_paint_enter();
    WINDOW* w = newwin(L.rows, L.cols, L.top, L.left);
    if (w)
        draw_box(w, b, L, preset ? preset : 1);
    tt_paint_leave(old);
    tt_paint_unlock();
    // Tested only after the paint lock is released, so this early return does not leave it held;
    // the caller's button is unchanged.
    if (!w)
        return MB_NO_FIT;
    scr_msgbox_win = w;

    // The value returned is handed back after the key loop, so async mode is off only while keys
    // are read for the box.
    int async = tt_async_mode(0);
    int choice = run_box(w, b, L, preset ? preset : 1, flags);
    tt_async_mode(async);

    tt_paint_lock();
    old = tt_paint_enter();
    // The window is deleted only while the shared pointer still names it, since it may have
    // changed during the key loop.
    if (scr_msgbox_win == w) {
        delwin(w);
        scr_msgbox_win = nullptr;
    }
    if (!dlg_active || !scr_dialog_hook) {
        // curses does not know that the box covered stdscr, so every line is marked changed to
        // make wrefresh send it again. With a dialog active its hook is called instead, and a
        // result of 0 ends the dialog state.
        wtouchln(stdscr, 0, LINES, 1);
        wrefresh(stdscr);
    } else if (!scr_dialog_hook(1)) {
        dlg_active = 0;
    }
    tt_paint_leave(old);
    tt_paint_unlock();
    if (button)
        *button = choice;
    return MB_OK;
}
