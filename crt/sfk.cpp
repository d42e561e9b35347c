// Softkeys and key labels.
//
// The label area is drawn straight into the curses screen, below the
// buffer's window: the screen update keeps rows below the window in place,
// so the labels stay until the area is drawn again or given back to the
// window.
#include "crtcurses.h"

#include "sfk.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <locale.h>

#include "edit.h"
#include "kvassert.h"
#include "line.h"
#include "screen.h"
#include "termio.h"
#include "update.h"

// Services of the event layer.

static scr_cell user_lbl[SFK_LABELS][SFK_LABEL_CELLS];
// Label n belongs to key n % 8 of set n / 8, for user and system labels alike. A label is two rows
// of 9 cells, stored one after the other.
static scr_cell sys_lbl[SFK_LABELS][SFK_LABEL_CELLS];

static int ind_on;        // SOFTKEYSET ON
// The label area is on the screen while this or sys_shown is set, and the window is three rows
// shorter for that time.
static int user_on;       // a user label is defined
static int user_set;      // 0..2
static int sys_shown;     // system labels shown instead of the user ones
static int sys_set;       // 0..2
static int expand_shown;  // the EXPAND label shows a character

// What a system label toggles: its mark follows that mode.
enum { T_NONE, T_LDRAW, T_FNCS, T_INVERSE, T_BLINK, T_UNDERL, T_HALF, T_TABRET };

struct sys_def {
    const char* text;
    int toggle;
};

// The position is the key number that press_system switches on, so the two must change together.
// Entries with empty text are the keys that only beep there.
static const sys_def sys_defs[SFK_LABELS] = {
    {"LINEDRAW CHAR SET", T_LDRAW}, {"HARDCOPY", T_NONE}, {"EXPAND", T_NONE},
    {"DISPLAY FNCTNS", T_FNCS}, {"INVERSE VIDEO", T_INVERSE}, {"BLINKING VIDEO", T_BLINK},
    {"UNDERLINE VIDEO", T_UNDERL}, {"HALFBRGT VIDEO", T_HALF},

    {"TAB +", T_NONE}, {"TAB -", T_NONE}, {"", T_NONE}, {"", T_NONE},
    {"HALT/ SGLE STEP", T_NONE}, {"HALT ALL", T_NONE}, {"", T_NONE}, {"", T_NONE},

    {"", T_NONE}, {"TAB = RETURN", T_TABRET}, {"", T_NONE}, {"", T_NONE},
    {"ADVANCED STEP", T_NONE}, {"EXECUTE", T_NONE}, {"", T_NONE}, {"TERMINATE", T_NONE},
};

#define EXPAND_LABEL 2   // system set 0, key k2

// Nonzero means on; the video cases return the bit itself, not 1.
static int toggle_on(int t)
{
    switch (t) {
    case T_LDRAW: return edit_ldraw_mode;
    case T_FNCS: return edit_fncs_mode;
    case T_INVERSE: return edit_video & CA_INVERSE;
    case T_BLINK: return edit_video & CA_BLINK;
    case T_UNDERL: return edit_video & CA_UNDERL;
    case T_HALF: return edit_video & CA_HALF;
    case T_TABRET: return edit_tab_return;
    }
    return 0;
}

static void build_sys_label(int n)
{
    const sys_def* d = &sys_defs[n];
    if (d->toggle == T_NONE) {
        sfk_format_label(sys_lbl[n], (int)std::strlen(d->text), d->text);
        return;
    }
    char buf[40];
    // A blank stands in for the missing mark, so the length and with it the layout stay the same
    // when the mode changes.
    int len = std::snprintf(buf, sizeof buf, "%s%c", d->text, toggle_on(d->toggle) ? '*' : ' ');
    sfk_format_label(sys_lbl[n], len, buf);
}

// ---- formatting ---------------------------------------------------------

static bool is_blank(unsigned char b) { return b == 32 || b == 128; }

// Lays out up to 18 bytes of text as two centred rows of 9 cells. Up to 9 bytes stay in the first
// row. A null text or a negative length gives a blank label.
void sfk_format_label(scr_cell* label, int n, const char* text)
{
    const unsigned char* t = (const unsigned char*)text;
    if (n > SFK_LABEL_CELLS)
        n = SFK_LABEL_CELLS;
    if (n < 0 || !t)
        n = 0;

    // Where the first row ends: at a blank near the middle when there is
    // one, so that words stay whole.
    int a = 8;
    if (n >= 10) {
        // Bytes 0..a form the first row. The search starts at the middle and steps outward on both
        // sides, the right side first. "INVERSE VIDEO*" has 14 bytes, so a starts at 6, and the
        // blank at 7 is found at once. With no blank in reach the text is cut in half.
        a = n / 2 - 1;
        if (n < 18 && !is_blank(t[a])) {
            for (int i = 0; i < 9 - a; i++) {
                int fwd = n / 2 + i, back = n / 2 - 2 - i;
                if (fwd < n && is_blank(t[fwd])) {
                    a = fwd;
                    break;
                }
                if (back >= 0 && is_blank(t[back])) {
                    a = back;
                    break;
                }
            }
        }
    }
    // A row has only 9 cells, so its last byte can be at most number 8.
    if (a == 9)
        a = 8;

    scr_cell rows[2][9];
    // count is the width used for centring and includes escapes and a dropped break blank; stored
    // counts the cells that are really there. Enhancement and set run on from the first row into
    // the second.
    int stored[2] = {0, 0}, count[2] = {0, 0};
    int enh = 0, set = 0;
    for (int p = 0; p < n; p++) {
        int r = p <= a ? 0 : 1;
        unsigned b = t[p];
        if (count[r] < 9)
            count[r]++;
        if (b >= 0x80 && b <= 0x8F) {
            enh = (int)(b & 0x0F) << 8;   // the CA_ bits
            continue;
        }
        if (b >= 0x90 && b <= 0x9F) {
            set = b == ESC_FNCS ? CS_FNCS : b == ESC_LDRAW ? CS_LDRAW : 0;
            continue;
        }
        // The blank at the break is dropped, as the row change separates the words already. An
        // enhanced one is kept because it can be seen, for example in inverse.
        if (p == a && is_blank((unsigned char)b) && !enh)
            continue;
        if (stored[r] < 9)
            rows[r][stored[r]++] = (scr_cell)(b | enh | (b >= 0x80 ? set : 0));
    }
    for (int i = 0; i < SFK_LABEL_CELLS; i++)
        label[i] = ' ';
    for (int r = 0; r < 2; r++) {
        // For "INVERSE VIDEO*" the first row counts 8 with the dropped blank and starts at 0; the
        // second counts 6 and starts at 1. Cells counted but not stored become blanks.
        int start = (9 - count[r]) / 2;
        for (int i = 0; i < count[r]; i++)
            label[9 * r + start + i] = i < stored[r] ? rows[r][i] : (scr_cell)' ';
    }
}

// Only stores the label. sfk_draw_user with bit keyno set brings it to the screen if its set is
// shown.
void sfk_set_label(int keyno, int len, const char* text)
{
    KV_ASSERT(keyno >= 0 && keyno < 24);
    sfk_format_label(user_lbl[keyno], len, text);
}

// Resets the state without drawing or resizing the window; scr_reset does that itself afterwards.
void sfk_init_labels()
{
    ind_on = user_on = user_set = 0;
    sys_shown = sys_set = expand_shown = 0;
    for (auto& l : user_lbl)
        sfk_format_label(l, 0, "");
    for (int n = 0; n < SFK_LABELS; n++)
        build_sys_label(n);
}

// ---- drawing --------------------------------------------------------------

int sfk_area_shown() { return sys_shown || user_on; }

// The area is drawn only on a terminal, and only while the window leaves
// the three rows free (a window sized by someone else is not drawn over).
static bool can_draw()
{
    // On 24 lines the window may end no lower than row 20, leaving 21 to 23 free. The window must
    // therefore be made smaller before the area is drawn, or the drawing is silently skipped.
    return stdout_is_tty && tt_curses_on() && curbp && LINES >= 3 &&
           curbp->w_toprow + curbp->w_nrows <= LINES - 3;
}

// Left edge of the area: centred on a screen wider than 80 columns.
static int left_edge()
{
    int l = (COLS - 80) / 2;
    return l < 0 ? 0 : l;
}

// The frame has two dividers in the middle, hence the extra column: keys 0 to 3 start at 0, 10, 20
// and 30, keys 4 to 7 at 41, 51, 61 and 71.
static int key_col(int k) { return left_edge() + 10 * k + (k >= 4 ? 1 : 0); }

// Paint state of one drawing operation: the paint lock and the screen's
// locale, held while it writes into the curses screen.
struct paint_scope {
    locale_t old;
    paint_scope()
    {
        tt_paint_lock();
        old = tt_paint_enter();
    }
    ~paint_scope()
    {
        // Undone in reverse order: the locale first, the lock last, so that the attribute and the
        // change flag are still set under the lock.
        tt_paint_leave(old);
        wattrset(stdscr, A_NORMAL);
        sfk_label_changed = 1;
        tt_paint_unlock();
    }
};

// Writes cells from (row, col), dropping those past the right edge.
static void put_cells(int row, int col, const scr_cell* c, int n)
{
    // Checked before sfk_goto, which asserts that the column is on the screen.
    if (col >= COLS)
        return;
    sfk_goto(row, col);
    for (int i = 0; i < n && col + i < COLS; i++)
        upd_put_cell(c[i]);
}

// Draws n equal cells and moves col on by n even where they were cut off, so the following pieces
// keep their places. n must not exceed the 16 cells of buf.
static void put_repeat(int row, int* col, scr_cell c, int n)
{
    scr_cell buf[16];
    for (int i = 0; i < n; i++)
        buf[i] = c;
    put_cells(row, *col, buf, n);
    *col += n;
}

void sfk_goto(int row, int col)
{
    // Rows inside the window belong to the screen update, so only rows below it may be written.
    KV_ASSERT(row >= 0 && row < LINES && row >= curbp->w_toprow+curbp->w_nrows);
    KV_ASSERT(col >= 0 && col < COLS);
    wmove(stdscr, row, col);
}

static const scr_cell* shown_label(int k)
{
    return sys_shown ? sys_lbl[8 * sys_set + k] : user_lbl[8 * user_set + k];
}

// Draws one key of the set shown now, its two rows on the last two screen lines. keyno counts
// within the set, 0 to 7, and not across all 24 labels.
void sfk_draw_key(int keyno)
{
    KV_ASSERT(keyno >= 0 && keyno <= 7);
    if (!can_draw() || !sfk_area_shown())
        return;
    paint_scope ps;
    const scr_cell* l = shown_label(keyno);
    put_cells(LINES - 2, key_col(keyno), l, 9);
    put_cells(LINES - 1, key_col(keyno), l + 9, 9);
}

// Writes S or U and the set number at the right end of the frame's top row, such as U2 for user
// set 1. Switching off puts back the two line cells that were covered.
void sfk_draw_indicator(int on)
{
    if (!can_draw() || !sfk_area_shown())
        return;
    paint_scope ps;
    int col = left_edge() + 78;
    if (on) {
        scr_cell c[2] = {(scr_cell)(sys_shown ? 'S' : 'U'),
                         (scr_cell)('1' + (sys_shown ? sys_set : user_set))};
        put_cells(LINES - 3, col, c, 2);
    } else {
        put_repeat(LINES - 3, &col, CS_LDRAW | 44, 2);
    }
}

// Clears the area and draws its lines, which wipes the labels too; draw_keys has to follow. A full
// row is four cells-and-divider pairs, then four divider-and-cells pairs, 80 columns in all.
void sfk_draw_frame()
{
    if (!can_draw() || !sfk_area_shown())
        return;
    {
        paint_scope ps;
        int top = LINES - 3;
        // Clearing starts at column 0, not at the left edge, so the margins of a wide screen are
        // cleared as well.
        sfk_goto(top, 0);
        wclrtobot(stdscr);
        const scr_cell h = CS_LDRAW | 44, cross = CS_LDRAW | 55, v = CS_LDRAW | 46;
        int col = left_edge();
        for (int i = 0; i < 4; i++) {
            put_repeat(top, &col, h, 9);
            put_repeat(top, &col, cross, 1);
        }
        for (int i = 0; i < 4; i++) {
            put_repeat(top, &col, cross, 1);
            put_repeat(top, &col, h, 9);
        }
        for (int row = top + 1; row < LINES; row++) {
            col = left_edge();
            for (int i = 0; i < 4; i++) {
                put_repeat(row, &col, ' ', 9);
                put_repeat(row, &col, v, 1);
            }
            for (int i = 0; i < 3; i++) {
                put_repeat(row, &col, v, 1);
                put_repeat(row, &col, ' ', 9);
            }
            // The nine cells right of this divider were already blanked by the clearing above.
            put_repeat(row, &col, v, 1);
        }
    }
    // Called after the inner block, so that its paint scope has ended before sfk_draw_indicator
    // opens its own.
    if (ind_on)
        sfk_draw_indicator(1);
}

static void draw_keys()
{
    for (int k = 0; k < 8; k++)
        sfk_draw_key(k);
}

// Draws the whole area anew but leaves the screen update to the caller, unlike the functions below
// that end in scr_update.
void sfk_redraw_area()
{
    if (!sfk_area_shown())
        return;
    sfk_draw_frame();
    draw_keys();
}

// Bit n of mask stands for user label n. Only bits of the current set lead to drawing: with set 1
// shown, bits 8 to 15. The update runs in any case.
void sfk_draw_user(uint32_t mask)
{
    if (!sys_shown && user_on)
        for (int k = 0; k < 8; k++)
            if (mask & (1u << (k + 8 * user_set)))
                sfk_draw_key(k);
    scr_update();
}

// n is 0 for all keys of the set shown, or 1 to 8 for one of them.
void sfk_draw_system(int n)
{
    if (sys_shown) {
        if (n == 0)
            draw_keys();
        else if (n >= 1 && n <= 8)
            sfk_draw_key(n - 1);
    }
    scr_update();
}

// ---- the area and the sets ---------------------------------------------

// The window takes the screen's rows, less the three of the label area
// while it is shown.
static void size_window(int area)
{
    if (!curbp)
        return;
    int n = scr_lines - curbp->w_toprow - (area ? 3 : 0);
    // At least one row remains. On a 3-line screen the window keeps 1 row, and can_draw then
    // refuses the area.
    curbp->w_nrows = n < 1 ? 1 : n;
    curbp->w_flag |= WF_HARD;
}

void sfk_toggle_system()
{
    sys_shown = !sys_shown;
    // With user labels on, the area is there already and only its contents change. Otherwise it
    // appears or goes now, and the window is sized before the frame is drawn because can_draw
    // tests the window's rows.
    if (!user_on) {
        size_window(sys_shown);
        if (sys_shown)
            sfk_draw_frame();
    }
    if (sfk_area_shown()) {
        // Needed when the frame was not redrawn: the mark must change between U and S.
        if (ind_on)
            sfk_draw_indicator(1);
        draw_keys();
    }
    scr_update();
}

void sfk_enable(int on)
{
    on = on ? 1 : 0;
    if (on == user_on)
        return;
    user_on = on;
    // The system labels already hold the area, so only the flag is kept. It decides whether the
    // area stays when they are switched off.
    if (sys_shown)
        return;
    size_window(on);
    if (on) {
        sfk_draw_frame();
        draw_keys();
    }
    scr_update();
}

// Used when only the set changes, so the frame can stay. Without an area nothing is drawn, and the
// new set number counts from the next drawing on.
static void redraw_shown()
{
    if (!sfk_area_shown())
        return;
    if (ind_on)
        sfk_draw_indicator(1);
    draw_keys();
    scr_update();
}

// Steps only the kind of label shown now, 0 to 1 to 2 and back to 0; the other kind keeps its set.
void sfk_next_set()
{
    if (sys_shown)
        sys_set = (sys_set + 1) % 3;
    else
        user_set = (user_set + 1) % 3;
    redraw_shown();
}

// Positive numbers choose user sets and negative ones system sets, counted from 1: 2 sets user_set
// to 1, and -3 sets sys_set to 2. The number is stored before sfk_toggle_system runs, so the
// toggle draws the right set at once.
void sfk_select_set(int set)
{
    KV_ASSERT((set >= -3 && set < 0) || (set > 0 && set <= 3));
    if (set > 0) {
        if (!sys_shown && user_set == set - 1)
            return;
        user_set = set - 1;
        if (sys_shown)
            sfk_toggle_system();
        else
            redraw_shown();
    } else {
        if (sys_shown && sys_set == -set - 1)
            return;
        sys_set = -set - 1;
        if (!sys_shown)
            sfk_toggle_system();
        else
            redraw_shown();
    }
}

void sfk_show_labels(int on)
{
    on = on ? 1 : 0;
    if (on == ind_on)
        return;
    ind_on = on;
    sfk_draw_indicator(on);
    scr_update();
}

// ---- keys ---------------------------------------------------------------

// Reformats system label n and draws it when its set is shown.
static void refresh_sys_label(int n)
{
    // Rebuilt even when hidden, so that the mark is right when the set is shown later. Label 17,
    // for example, is key 1 of set 2.
    build_sys_label(n);
    if (sys_shown && sys_set == n / 8)
        sfk_draw_key(n % 8);
    scr_update();
}

static void toggle_video(int bit, int n)
{
    edit_video ^= bit;
    refresh_sys_label(n);
}

// Shows the code of the character under the cursor in the EXPAND label. Without a cell there, on
// the header or past the text, it beeps. For A the text is "EXPAND 0x41", which breaks at its
// blank into EXPAND and 0x41.
static void show_expand()
{
    scr_buffer* bp = curbp;
    if (!bp || bp->b_dotp == bp->b_linep || bp->b_doto >= bp->b_dotp->l_used) {
        tt_beep();
        return;
    }
    scr_cell c = bp->b_dotp->l_text[bp->b_doto];
    char buf[40];
    int len;
    if (c & CS_FNCS)
        len = std::snprintf(buf, sizeof buf, "%s %s", "EXPAND", dspctrl_name(c & 0x7F));
    else
        len = std::snprintf(buf, sizeof buf, "%s 0x%02x", "EXPAND", c & 0xFF);
    // snprintf returns the length the full text would have had, which can exceed what buf holds.
    if (len > (int)sizeof buf - 1)
        len = (int)sizeof buf - 1;
    sfk_format_label(sys_lbl[EXPAND_LABEL], len, buf);
    expand_shown = 1;
    if (sys_shown && sys_set == 0)
        sfk_draw_key(EXPAND_LABEL);
    scr_update();
}

// Puts the plain EXPAND text back. The flag makes repeated calls cheap, with no drawing or update
// unless a character is shown.
void sfk_expand_reset()
{
    if (!expand_shown)
        return;
    expand_shown = 0;
    refresh_sys_label(EXPAND_LABEL);
}

// Acts on key k of the current system set; set 2 with k 1 gives case 17. It is reached only while
// the system labels are shown.
static void press_system(int k)
{
    switch (sys_set * 8 + k) {
    case 0:
        edit_ldraw_mode = !edit_ldraw_mode;
        refresh_sys_label(0);
        return;
    case 1:
        // A screen hardcopy shows the program's own labels.
        sfk_toggle_system();
        // The toggle before this call hides the system labels and the one after it brings them
        // back, so the two must stay paired.
        if (tt_hook_unsupported(COLS, LINES) < 0)
            tt_beep();
        sfk_toggle_system();
        return;
    case 2:
        show_expand();
        return;
    case 3:
        edit_fncs_mode = !edit_fncs_mode;
        refresh_sys_label(3);
        return;
    case 4: toggle_video(CA_INVERSE, 4); return;
    case 5: toggle_video(CA_BLINK, 5); return;
    case 6: toggle_video(CA_UNDERL, 6); return;
    case 7: toggle_video(CA_HALF, 7); return;
    case 8:
        if (!tab_set())
            tt_beep();
        return;
    case 9:
        if (!tab_clear())
            tt_beep();
        return;
    case 12:
        if (scr_kernel.halt)
            scr_kernel.halt();
        return;
    case 13:
        // The break key: breaks a program of the keyboard command loop,
        // else stops the process.
        std::raise(SIGINT);
        return;
    case 17:
        edit_tab_return = !edit_tab_return;
        refresh_sys_label(17);
        return;
    case 20: tt_typeahead_put(7); return;
    case 21: tt_typeahead_put(24); return;
    case 23:
        std::raise(SIGTERM);
        return;
    default:
        tt_beep();
        return;
    }
}

// Takes F1 to F8 only; other keys fail the assertion. While the system labels are shown they get
// the key. Otherwise the program gets it as 8 * set + k, so F3 in set 1 is event 10, whether or
// not user labels are on the screen.
void sfk_press(int key)
{
    int k = key - KEY_F(1);
    KV_ASSERT(k >= 0 && k <= 7);
    if (sys_shown) {
        press_system(k);
        return;
    }
    // A key without handler and label is no event: it beeps.
    if (!(scr_kernel.softkey_event && scr_kernel.softkey_event(8 * user_set + k)))
        tt_beep();
}

// ---- state --------------------------------------------------------------

int sfk_user_set() { return user_set; }
int sfk_system_set() { return sys_set; }
int sfk_system_shown() { return sys_shown; }
int sfk_user_enabled() { return user_on; }
int sfk_indicator_on() { return ind_on; }

// A nonzero kind selects the system labels. The result points into the live table, so a later
// change of the label shows through it.
const scr_cell* sfk_label(int kind, int n)
{
    KV_ASSERT(n >= 0 && n < SFK_LABELS);
    return kind ? sys_lbl[n] : user_lbl[n];
}
