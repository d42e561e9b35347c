// Dialog windows: the window stack over the program's screen, the drawing
// walk with clipping, the drawing primitives and the screen control hook.
#include "dmwin.h"

#include <algorithm>
#include <clocale>
#include <cstdio>

#include "crtcurses.h"
#include "kvassert.h"
#include "screen.h"
#include "termio.h"
#include "update.h"
#include "updglyph.h"


// Keeps a doubly linked stack of curses windows, from stack_bottom to stack_top, and draws dialog
// object trees into them. dm_draw_object creates, rebuilds or raises a dialog's window, then
// draw_tree runs the class draw functions with ever smaller clip rectangles. Drawing changes only
// the window: dm_win_refresh or touch_and_copy_all copies it to the virtual screen, and doupdate
// sends that to the terminal. A slot is on the stack exactly while it has a window, so code
// walking the stack uses win without a check.
static dlg_slot* stack_top = nullptr;
static dlg_slot* stack_bottom = nullptr;
static int cursor_mode_saved = 1;

// Holds the paint lock and the screen's locale for curses calls.
struct paint_guard {
    locale_t old;
    paint_guard()
    {
        // Guards nest: dm_screen_ctl(2) holds one while dm_draw_object takes another, so the same
        // thread must be able to take the lock again. The destructor undoes the steps in reverse,
        // restoring the locale while the lock is still held.
        tt_paint_lock();
        old = tt_paint_enter();
    }
    ~paint_guard()
    {
        tt_paint_leave(old);
        tt_paint_unlock();
    }
};

int dm_curses() { return stdout_is_tty && tt_curses_on() && stdscr; }

int dm_screen_cols() { return dm_curses() ? COLS : 80; }
int dm_screen_lines() { return dm_curses() ? LINES : 24; }

dlg_slot* dm_top_slot() { return stack_top; }

// ---- primitives -----------------------------------------------------------

unsigned dm_attr(int32_t value, unsigned dflt)
{
    // Only the low byte decides: 0x100 gives dflt, 5 gives reverse plus underline, and 0x10 gives
    // plain A_NORMAL, not dflt.
    if (!(value & 0xFF))
        return dflt;
    unsigned a = A_NORMAL;
    if (value & 1)
        a |= A_REVERSE;
    if (value & 2)
        a |= A_BLINK;
    if (value & 4)
        a |= A_UNDERLINE;
    if (value & 8)
        a |= A_DIM;
    return a;
}

static inline bool inside(const dm_rect& r, int y, int x)
{
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

void dm_put(WINDOW* w, const dm_rect& clip, int y, int x, int ch, unsigned attr, int font)
{
    KV_ASSERT(w != nullptr);
    // Tested before wmove, so a clipped cell leaves the window's cursor alone too.
    if (!inside(clip, y, x))
        return;
    wmove(w, y, x);
    scr_cell c = font == 1 ? (scr_cell)(CS_LDRAW | (ch & 0x7F)) : (scr_cell)(ch & 0xFF);
    upd_put_glyph(w, c, (attr_t)attr);
}

void dm_fill(WINDOW* w, const dm_rect& r, unsigned attr, int ch)
{
    // r is both the area and the clip, so it limits nothing by itself: the caller must have cut it
    // to the window.
    for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++)
            dm_put(w, r, y, x, ch, attr, 0);
}

// Line-drawing codes of the frame cells per style: top-left, top,
// top-right, left, right, bottom-left, bottom, bottom-right.
static const int frame_codes[4][8] = {
    {50, 12, 52, 14, 14, 38, 12, 39},
    {49, 27, 55, 26, 26, 33, 27, 51},
    {50, 12, 52, 14, 26, 38, 27, 51},
    {49, 27, 52, 26, 14, 38, 12, 39},
};

void dm_frame(WINDOW* w, const dm_rect& clip, int y, int x, int wd, int ht, unsigned attr, int style)
{
    if (style < 1 || style > 4 || wd < 1 || ht < 1)
        return;
    const int* f = frame_codes[style - 1];
    // The line-draw set holds the frame pieces from code 32 on.
    auto g = [&](int yy, int xx, int code) { dm_put(w, clip, yy, xx, code + 32, attr, 1); };
    int r = x + wd - 1, b = y + ht - 1;
    // The edges leave out the corners, which come last. In a frame one cell wide, r equals x and
    // the right-hand pieces overwrite the left-hand ones.
    for (int i = x + 1; i < r; i++) {
        g(y, i, f[1]);
        g(b, i, f[6]);
    }
    for (int j = y + 1; j < b; j++) {
        g(j, x, f[3]);
        g(j, r, f[4]);
    }
    g(y, x, f[0]);
    g(y, r, f[2]);
    g(b, x, f[5]);
    g(b, r, f[7]);
}

int dm_text(WINDOW* w, const dm_rect& clip, int y, int x, int count, unsigned attr, int font,
            const char* text, size_t len, int markup)
{
    // With clip.x 2, clip.w 10 and x 5 the limit is 7, so a count of 0 or 20 becomes 7. An x at or
    // past the right edge gives a count of 0 or less: both loops are skipped and 0 is returned.
    int limit = clip.x + clip.w - x;
    if (count <= 0 || count > limit)
        count = limit;
    int c = 0;
    for (size_t i = 0; i < len && text[i] && c < count; i++) {
        unsigned char ch = (unsigned char)text[i];
        unsigned a = attr;
        // A marker with nothing after it, or just before a newline, is drawn as itself. "&File"
        // takes four cells with the F underlined. dm_label_len has to follow the same rule or
        // label widths and drawn text disagree.
        if (markup && (ch == '\\' || ch == '&') && i + 1 < len && text[i + 1] && text[i + 1] != '\n') {
            if (ch == '&')
                a |= A_UNDERLINE;
            ch = (unsigned char)text[++i];
        }
        dm_put(w, clip, y, x + c, ch, a, font);
        c++;
    }
    // The blanks use attr, not a, so an underlined last character does not extend into them.
    for (; c < count; c++)
        dm_put(w, clip, y, x + c, ' ', attr, 0);
    return c;
}

int dm_label_len(const std::string& t, int markup)
{
    int n = 0;
    // "&OK" counts 2 with markup and 3 without.
    for (size_t i = 0; i < t.size() && t[i] != '\n'; i++, n++)
        if (markup && (t[i] == '\\' || t[i] == '&') && i + 1 < t.size() && t[i + 1] != '\n')
            i++;
    return n;
}

int dm_label_hotkey(const std::string& t)
{
    for (size_t i = 0; i < t.size() && t[i] != '\n'; i++) {
        // An escaped character is stepped over so that it cannot start a hot key: "\&A&B" yields
        // B. The character is returned in the case it was written in.
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] != '\n') {
            i++;
        } else if (t[i] == '&' && i + 1 < t.size() && t[i + 1] != '\n') {
            return (unsigned char)t[i + 1];
        }
    }
    return 0;
}

// ---- window stack ---------------------------------------------------------

static void stack_unlink(dlg_slot* s)
{
    // The ends move only when they point at s, so a slot that is not linked leaves the stack
    // unchanged.
    if (s->above)
        s->above->below = s->below;
    else if (stack_top == s)
        stack_top = s->below;
    if (s->below)
        s->below->above = s->above;
    else if (stack_bottom == s)
        stack_bottom = s->above;
    s->above = s->below = nullptr;
}

static void stack_push(dlg_slot* s)
{
    // s must not be on the stack already, as its old links are overwritten; dm_draw_object unlinks
    // first when it raises a window.
    s->below = stack_top;
    s->above = nullptr;
    if (stack_top)
        stack_top->above = s;
    stack_top = s;
    if (!stack_bottom)
        stack_bottom = s;
}

// The dialog's rectangle clipped to the screen.
static dm_rect screen_rect(const dlg_object* d)
{
    // A dialog at x -3 with width 10 gives columns 0 to 6, width 7. One wholly off the screen
    // gives size 0, not a negative size.
    int x0 = std::max(d->x, 0), y0 = std::max(d->y, 0);
    int x1 = std::min(d->x + d->w, dm_screen_cols()), y1 = std::min(d->y + d->h, dm_screen_lines());
    return dm_rect{x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

static dlg_status win_create(dlg_slot* s)
{
    dm_rect r = screen_rect(s->top);
    // Success without a window, so callers must still test s->win. newwin must not see a zero
    // size, which it takes as "up to the screen's edge".
    if (r.w <= 0 || r.h <= 0)
        return 0;
    WINDOW* w = newwin(r.h, r.w, r.y, r.x);
    if (!w)
        return DS_NOMEM;
    keypad(w, FALSE);
    s->win = w;
    s->wx = r.x;
    s->wy = r.y;
    s->ww = r.w;
    s->wh = r.h;
    stack_push(s);
    // The new window is blank, so the whole tree has to be drawn again, not just what had changed.
    dm_mark_tree(s->top, RF_ALL);
    return 0;
}

static void touch_and_copy_all()
{
    // wnoutrefresh copies only changed lines, hence the touch. Going from the program's screen
    // upwards lets higher windows overwrite lower ones. The caller holds the paint lock and calls
    // doupdate.
    touchwin(stdscr);
    wnoutrefresh(stdscr);
    for (dlg_slot* s = stack_bottom; s; s = s->above) {
        touchwin(s->win);
        wnoutrefresh(s->win);
    }
}

void dm_win_remove(dlg_slot* s)
{
    if (!s->win)
        return;
    paint_guard g;
    delwin(s->win);
    s->win = nullptr;
    stack_unlink(s);
    // delwin does not restore what the window covered, so everything left is copied again.
    if (dm_curses())
        touch_and_copy_all();
}

void dm_win_refresh(dlg_slot* s)
{
    KV_ASSERT(s->win != nullptr);
    paint_guard g;
    if (scr_flush_pending())
        touchwin(s->win);
    // The terminal's cursor follows the window copied last. A cursor outside the window is pulled
    // to its edge: row 12 of 10 becomes 9.
    wmove(s->win, std::clamp(s->cy, 0, std::max(s->wh - 1, 0)), std::clamp(s->cx, 0, std::max(s->ww - 1, 0)));
    wnoutrefresh(s->win);
}

void dm_cursor_mode(int mode)
{
    // Kept even without curses, for dm_screen_ctl to apply after a repaint.
    cursor_mode_saved = mode;
    if (dm_curses())
        curs_set(mode);
}

void dm_win_update()
{
    if (!dm_curses())
        return;
    paint_guard g;
    doupdate();
}

// ---- drawing walk ---------------------------------------------------------

static bool clip_to(const dm_rect& a, dm_rect* b)
{
    // Narrows b in place; false means nothing is left of it. Columns 0 to 9 against b at 8 with
    // width 5 leave 8 and 9.
    int x0 = std::max(a.x, b->x), y0 = std::max(a.y, b->y);
    int x1 = std::min(a.x + a.w, b->x + b->w), y1 = std::min(a.y + a.h, b->y + b->h);
    b->x = x0;
    b->y = y0;
    b->w = std::max(x1 - x0, 0);
    b->h = std::max(y1 - y0, 0);
    return b->w > 0 && b->h > 0;
}

// Draws o (origin: its position in the window) and its children.
static int draw_tree(dlg_object* o, int ox, int oy, const dm_rect& clip, int depth)
{
    int drawn = 0;
    // A parent is drawn before its children, so they end up on top of it. Drawing it does not mark
    // them: a child is drawn only if its own flag is set.
    if (o->redraw) {
        if (o->cls->draw)
            o->cls->draw(o, clip);
        o->redraw = 0;
        drawn = 1;
    }
    if (depth >= DM_MAX_LEVELS + 1)
        return drawn;
    for (dlg_object* c = o->first; c; c = c->next) {
        if (!c->visible)
            continue;
        dm_rect r{ox + c->x, oy + c->y, c->w, c->h};
        // A child skipped here or for being hidden keeps its redraw flag and is drawn once it can
        // be seen.
        if (!clip_to(clip, &r))
            continue;
        drawn |= draw_tree(c, ox + c->x, oy + c->y, r, depth + 1);
    }
    return drawn;
}

int dm_draw_object(dlg_object* o)
{
    for (dlg_object* a = o; a; a = a->parent)
        if (!a->visible)
            return 0;
    if (!dm_curses())
        return 0;
    dlg_slot* s = o->slot;
    dlg_object* d = s->top;
    paint_guard g;
    int raised = 0;
    dm_rect want = screen_rect(d);
    if (s->win) {
        if (want.x == s->wx && want.y == s->wy && want.w == s->ww && want.h == s->wh) {
            // Drawing into a dialog brings it to the front. The touch is needed because its
            // covered cells have not changed in the window itself.
            if (stack_top != s) {
                stack_unlink(s);
                stack_push(s);
                touchwin(s->win);
                raised = 1;
            }
        } else {
            delwin(s->win);
            s->win = nullptr;
            stack_unlink(s);
            // Shows what the window covered at its old place before the new one is made.
            touch_and_copy_all();
            if (win_create(s))
                return 0;
        }
    } else if (win_create(s)) {
        return 0;
    }
    if (!s->win)
        return 0;
    // Window coordinates: the dialog's corner may lie off the screen.
    int dx = d->x - s->wx, dy = d->y - s->wy;
    // For a dialog at x -3 the window starts at column 0 and dx is -3, so a child at x 5 lands in
    // column 2.
    dm_rect clip{0, 0, s->ww, s->wh};
    int ox = dx, oy = dy;
    std::vector<dlg_object*> chain;
    for (dlg_object* a = o; a != d; a = a->parent)
        chain.push_back(a);
    dm_rect r{dx, dy, d->w, d->h};
    if (!clip_to(clip, &r))
        return 0;
    // Runs from the dialog's child down to o, cutting the clip at each level, so o cannot draw
    // outside any ancestor.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        ox += (*it)->x;
        oy += (*it)->y;
        dm_rect cr{ox, oy, (*it)->w, (*it)->h};
        if (!clip_to(r, &cr))
            return 0;
        r = cr;
    }
    // A window raised to the top counts as drawn: it must be shown again.
    return draw_tree(o, ox, oy, r, (int)chain.size() + 1) | raised;
}

// ---- screen control -------------------------------------------------------

int dm_screen_ctl(int mode)
{
    switch (mode) {
    case -1:
        return stack_top ? 1 : 0;
    case 0: {
        if (!dm_curses() || !stack_top)
            return 0;
        paint_guard g;
        // Makes curses repaint the terminal from scratch instead of sending only the differences.
        clearok(stack_top->win, TRUE);
        touchwin(stack_top->win);
        wnoutrefresh(stack_top->win);
        doupdate();
        curs_set(cursor_mode_saved);
        return 1;
    }
    case 1: {
        if (!dm_curses())
            return stack_top ? 1 : 0;
        paint_guard g;
        touch_and_copy_all();
        doupdate();
        curs_set(cursor_mode_saved);
        return stack_top ? 1 : 0;
    }
    case 2: {
        if (!dm_curses())
            return stack_top ? 1 : 0;
        paint_guard g;
        std::vector<dlg_slot*> order;
        // The order is saved first because stack_unlink clears the links this loop follows.
        for (dlg_slot* s = stack_bottom; s; s = s->above)
            order.push_back(s);
        for (dlg_slot* s : order) {
            delwin(s->win);
            s->win = nullptr;
            stack_unlink(s);
        }
        // The windows are built again from the bottom up and drawn whole
        // (a wait for a key may be what the resize interrupted, so nobody
        // else would draw them now); a dialog now wholly off the screen
        // stays without one until it is drawn again.
        for (dlg_slot* s : order) {
            if (win_create(s))
                return DS_NOMEM;
            if (s->win)
                dm_draw_object(s->top);
        }
        // Drawing left the cursor at the last cell put, so it goes back to the dialog's cursor
        // before the copy.
        if (stack_top)
            wmove(stack_top->win, std::clamp(stack_top->cy, 0, std::max(stack_top->wh - 1, 0)),
                  std::clamp(stack_top->cx, 0, std::max(stack_top->ww - 1, 0)));
        touch_and_copy_all();
        doupdate();
        curs_set(cursor_mode_saved);
        return stack_top ? 1 : 0;
    }
    }
    return 0;
}
