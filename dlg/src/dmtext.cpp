// Text buffer: editing, cursor and view, layout and drawing.
#include "dmtext.h"

#include <algorithm>
#include <cstring>

#include "crtcurses.h"
#include "dmwin.h"

// Keeps a dialog text as one byte string plus a table of lines, with a cursor (cy, cx) and a view
// (top, left, vh, vw) over it. Edits change the string, then rebuild the table, because cursor
// offsets, limits and drawing read line positions from it. Columns count screen cells, not bytes:
// newlines and bytes 0x80 to 0x9F take none. Changes collect as TC_ flags in chg; dt_layout sizes
// the view, pulls it to the cursor and updates the scroll bars, and dt_draw then paints and clears
// the flags, so layout has to come first.
static inline bool no_cell(unsigned char c) { return c == '\n' || (c >= 0x80 && c <= 0x9F); }

// The line table from scratch (the text is never larger than a field or a
// file shown in a dialog, so one scan costs nothing worth keeping tables for).
static void rebuild(dlg_text* t)
{
    t->lines.clear();
    dt_line cur{0, 0, 0};
    const unsigned char* p = (const unsigned char*)t->text.data();
    int32_t n = (int32_t)t->text.size();
    for (int32_t i = 0; i < n; i++) {
        cur.len++;
        if (!no_cell(p[i]))
            cur.width++;
        if (p[i] == '\n') {
            t->lines.push_back(cur);
            cur = dt_line{i + 1, 0, 0};
        }
    }
    // The piece after the last newline gets an entry even when empty, so the table has at least
    // one line and lcnt is the number of newlines. "ab\ncd" gives two entries and lcnt 1; an empty
    // text gives one entry and lcnt 0.
    t->lines.push_back(cur);
    t->lcnt = (int)t->lines.size() - 1;
}

void dt_clear(dlg_text* t)
{
    // Overwrites the password's bytes while the string still holds them, before its storage is
    // given up.
    if (t->ispassword)
        std::fill(t->text.begin(), t->text.end(), (char)0xFF);
    t->text.clear();
    t->text.shrink_to_fit();
    rebuild(t);
    t->left = t->top = t->cx = t->cy = t->active = 0;
    t->chg = TC_TEXT | TC_CURSOR | TC_VIEW;
}

static int count_nl(const char* s, size_t n)
{
    return (int)std::count(s, s + n, '\n');
}

// The limits of an editable text (lists have none).
static dlg_status check_limits(const dlg_text* t, const char* s, size_t n, bool ends_nl)
{
    if (t->list)
        return 0;
    if (t->maxchars && t->text.size() + n > (size_t)t->maxchars)
        return DS_NOSPACE;
    // Adding no newline can start a new line only when the cursor stands on the empty line behind
    // the last allowed one, hence the test of cy. Text not ending in a newline has one more line
    // than newlines. With maxlines 3, "a\nb\nc" may still take a final newline (count 3, ends_nl),
    // but a letter typed after it on line index 3 is refused, as 3 >= 3.
    if (t->maxlines) {
        int added = count_nl(s, n);
        if (added || t->cy == t->maxlines) {
            int count = t->lcnt + added;
            if (ends_nl ? count > t->maxlines : count >= t->maxlines)
                return DS_NOSPACE;
        }
    }
    return 0;
}

dlg_status dt_append(dlg_text* t, const char* s, size_t n)
{
    if (!n)
        return 0;
    if (dlg_status st = check_limits(t, s, n, s[n - 1] == '\n'))
        return st;
    t->text.append(s, n);
    rebuild(t);
    t->chg |= TC_TEXT;
    return 0;
}

dlg_status dt_ensure_nl(dlg_text* t)
{
    // The newline counts against the limits, so this can fail with DS_NOSPACE. An empty text stays
    // empty.
    if (!t->text.empty() && t->text.back() != '\n')
        return dt_append(t, "\n", 1);
    return 0;
}

// Turns the cursor column into a byte offset by counting cells. It stops at the byte that owns
// cell cx, so zero-cell bytes before it are passed: in 'a', 0x81, 'b' column 1 is offset 2, and
// text inserted there follows the 0x81. A column past the end gives the newline or the end of the
// line; in a list it is the start of the line.
int dt_cursor_ofs(const dlg_text* t)
{
    const dt_line& l = t->lines[(size_t)t->cy];
    if (t->list)
        return l.ofs;
    const unsigned char* p = (const unsigned char*)t->text.data();
    int o = l.ofs, end = l.ofs + l.len, cells = 0;
    while (o < end && p[o] != '\n') {
        if (!no_cell(p[o])) {
            if (cells == t->cx)
                break;
            cells++;
        }
        o++;
    }
    return o;
}

dlg_status dt_insert(dlg_text* t, const char* s, size_t n)
{
    if (!n)
        return 0;
    int at = dt_cursor_ofs(t);
    // An insertion before the end leaves the last byte of the text as it is; only at the very end
    // does the new text decide whether the result ends in a newline.
    bool ends_nl = (size_t)at < t->text.size() ? t->text.back() == '\n' : s[n - 1] == '\n';
    if (dlg_status st = check_limits(t, s, n, ends_nl))
        return st;
    t->text.insert((size_t)at, s, n);
    rebuild(t);
    t->chg |= TC_TEXT;
    return 0;
}

// Deletes forward from the cursor, across newlines if n reaches that far, and cuts n to what is
// left. Newlines before the cursor are untouched, so cy still names an existing line after the
// rebuild.
dlg_status dt_delete(dlg_text* t, int n)
{
    int at = dt_cursor_ofs(t);
    int rest = (int)t->text.size() - at;
    if (n > rest)
        n = rest;
    if (n <= 0)
        return 0;
    t->text.erase((size_t)at, (size_t)n);
    if (t->text.empty())
        t->text.shrink_to_fit();
    rebuild(t);
    t->chg |= TC_TEXT;
    return 0;
}

// Bytes from the cursor to the end of its line, the newline not counted.
static int rest_of_line(const dlg_text* t)
{
    const dt_line& l = t->lines[(size_t)t->cy];
    int end = l.ofs + l.len;
    if (end > l.ofs && t->text[(size_t)end - 1] == '\n')
        end--;
    return end - dt_cursor_ofs(t);
}

dlg_status dt_del_inline(dlg_text* t, int n)
{
    int r = rest_of_line(t);
    // The limit r leaves out the newline, so this never joins two lines.
    return dt_delete(t, n < r ? n : r);
}

dlg_status dt_del_eol(dlg_text* t)
{
    int r = rest_of_line(t);
    // With the cursor already at the end of the line, the one byte deleted is the newline, which
    // joins the next line on. At the end of the text dt_delete cuts the 1 to 0.
    return dt_delete(t, r > 0 ? r : 1);
}

dlg_status dt_del_line(dlg_text* t)
{
    t->cx = t->left = 0;
    t->chg |= TC_CURSOR | TC_VIEW;
    const dt_line& l = t->lines[(size_t)t->cy];
    // Offset and length are copied because rebuild clears the table that l refers to.
    int at = l.ofs, n = l.len;
    if (n <= 0)
        return 0;
    t->text.erase((size_t)at, (size_t)n);
    rebuild(t);
    // Removing the last row of a list leaves cy one too far: for "a\nb\nc\n" with cy 2, lcnt drops
    // to 2 and cy becomes 1.
    if (t->cy > dt_last_line(t))
        t->cy = dt_last_line(t);
    t->chg |= TC_TEXT;
    return 0;
}

dlg_status dt_del_eot(dlg_text* t)
{
    return dt_delete(t, (int)t->text.size());
}

dlg_status dt_insert_empty_line(dlg_text* t)
{
    // Column 0 makes dt_insert break the line at its start, so the old content moves down and the
    // cursor stays on the new empty line.
    t->cx = t->left = 0;
    t->chg |= TC_CURSOR | TC_VIEW;
    return dt_insert(t, "\n", 1);
}

dlg_status dt_replace_line(dlg_text* t, int n, const char* s, size_t len)
{
    if (n < 0 || n > t->lcnt)
        return DS_BADVALUE;
    int cy = t->cy, cx = t->cx, left = t->left;
    std::string old = t->text;
    int ofs = t->lines[(size_t)n].ofs, l = t->lines[(size_t)n].len;
    // The line's own newline is put back after the new text; without it the next line would be
    // joined on.
    bool had_nl = l > 0 && t->text[(size_t)(ofs + l - 1)] == '\n';
    std::string repl(s, len);
    if (had_nl)
        repl += '\n';
    t->text.replace((size_t)ofs, (size_t)l, repl);
    // The size is checked after the replacement, since the old line's bytes no longer count. The
    // table has not been rebuilt yet, so restoring the string is enough to make both agree again.
    if (!t->list && t->maxchars && t->text.size() > (size_t)t->maxchars) {
        t->text = old;
        return DS_NOSPACE;
    }
    rebuild(t);
    t->cy = std::min(cy, dt_last_line(t));
    t->cx = std::min(cx, dt_last_col(t, t->cy));
    t->left = left;
    t->chg |= TC_TEXT;
    return 0;
}

bool dt_line_text(const dlg_text* t, int n, std::string* out)
{
    if (n < 0 || n > t->lcnt)
        return false;
    const dt_line& l = t->lines[(size_t)n];
    int len = l.len;
    if (len > 0 && t->text[(size_t)(l.ofs + len - 1)] == '\n')
        len--;
    out->assign(t->text, (size_t)l.ofs, (size_t)len);
    return true;
}

int dt_widest(const dlg_text* t)
{
    int w = 0;
    for (const dt_line& l : t->lines)
        w = std::max(w, (int)l.width);
    return w;
}

// ---- cursor and view ------------------------------------------------------

int dt_last_line(const dlg_text* t)
{
    // List rows end in a newline, so the table's final entry is not a row: "a\nb\nc\n" has lcnt 3
    // and last row 2.
    if (t->list)
        return t->lcnt > 0 ? t->lcnt - 1 : 0;
    return t->multiline ? t->lcnt : 0;
}

int dt_last_col(const dlg_text* t, int y)
{
    // In a list cx is the horizontal scroll position, so its limit is the width that does not fit
    // the view.
    if (t->list)
        return std::max(t->cw - t->vw, 0);
    int w = y >= 0 && y <= t->lcnt ? t->lines[(size_t)y].width : 0;
    // An editable text lets the cursor stand behind the last character, a read-only one only on
    // it: for "abc" the last column is 3 or 2.
    return t->editable ? w : std::max(w - 1, 0);
}

// Moves the view no further than needed to show the cursor: with vh 5, top 0 and cy 7, top becomes
// 3. A view size of 0, as before the first layout, counts as 1.
void dt_follow(dlg_text* t)
{
    int vh = t->vh > 0 ? t->vh : 1, vw = t->vw > 0 ? t->vw : 1;
    int top = t->top, left = t->left;
    if (t->cy < top)
        top = t->cy;
    else if (t->cy >= top + vh)
        top = t->cy - vh + 1;
    // Keeps a list from showing blank rows below its end while rows are hidden above: 10 rows with
    // vh 4 limit top to 6. The cursor stays in view, since the last row is then the bottom one.
    if (t->list && top + vh > t->lcnt)
        top = std::max(t->lcnt - vh, 0);
    if (t->list) {
        left = t->cx;
    } else if (t->cx < left) {
        left = t->cx;
    } else if (t->cx >= left + vw) {
        left = t->cx - vw + 1;
    }
    if (top != t->top || left != t->left) {
        t->top = top;
        t->left = left;
        t->chg |= TC_VIEW;
    }
}

dlg_status dt_set_cursor(dlg_text* t, int y, int x)
{
    if (y < 0 || y > dt_last_line(t) || x < 0 || x > dt_last_col(t, y))
        return DS_BADVALUE;
    t->cy = y;
    t->cx = x;
    t->chg |= TC_CURSOR;
    dt_follow(t);
    return 0;
}

// Scrolls without moving the cursor or calling dt_follow. The next dt_follow, in a cursor move or
// a layout, pulls top back if the cursor is outside the view.
dlg_status dt_set_top(dlg_text* t, int n)
{
    int max = t->list ? (t->lcnt > 0 ? t->lcnt - 1 : 0) : (t->multiline ? t->lcnt : 0);
    if (n < 0 || n > max)
        return DS_BADVALUE;
    t->top = n;
    t->chg |= TC_VIEW;
    return 0;
}

static void moved(dlg_text* t)
{
    t->chg |= TC_CURSOR;
    dt_follow(t);
}

void dt_home(dlg_text* t)
{
    t->top = t->left = t->cx = t->cy = 0;
    t->chg |= TC_VIEW;
    moved(t);
}

void dt_end(dlg_text* t)
{
    t->cy = dt_last_line(t);
    t->cx = t->list ? 0 : dt_last_col(t, t->cy);
    moved(t);
}

void dt_bol(dlg_text* t)
{
    t->cx = 0;
    if (t->left) {
        t->left = 0;
        t->chg |= TC_VIEW;
    }
    moved(t);
}

void dt_eol(dlg_text* t)
{
    t->cx = dt_last_col(t, t->cy);
    moved(t);
}

void dt_left(dlg_text* t)
{
    if (t->cx > 0) {
        t->cx--;
    } else if (!t->list && t->cy > 0) {
        // Outside lists, moving left from column 0 goes on at the end of the previous line;
        // dt_right does the reverse.
        t->cy--;
        t->cx = dt_last_col(t, t->cy);
    }
    moved(t);
}

void dt_right(dlg_text* t)
{
    if (t->cx < dt_last_col(t, t->cy)) {
        t->cx++;
    } else if (!t->list && t->cy < dt_last_line(t)) {
        t->cy++;
        t->cx = 0;
        if (t->left) {
            t->left = 0;
            t->chg |= TC_VIEW;
        }
    }
    moved(t);
}

static void vmove(dlg_text* t, int d, bool page)
{
    int ny = std::clamp(t->cy + d, 0, dt_last_line(t));
    int moved_by = ny - t->cy;
    t->cy = ny;
    if (page) {
        // Paging moves top by as many lines as the cursor really moved, so the cursor keeps its
        // screen row: with vh 10, top 0 and cy 3, a page down gives top 10 and cy 13. Near the
        // start top stops at 0.
        t->top = std::max(t->top + moved_by, 0);
        t->chg |= TC_VIEW;
    }
    // The column is cut to the new line's length and the former one is not remembered, so passing
    // a short line loses it.
    t->cx = std::min(t->cx, dt_last_col(t, ny));
    moved(t);
}

void dt_up(dlg_text* t) { vmove(t, -1, false); }
void dt_down(dlg_text* t) { vmove(t, 1, false); }
void dt_npage(dlg_text* t) { vmove(t, t->vh > 0 ? t->vh : 1, true); }
void dt_ppage(dlg_text* t) { vmove(t, -(t->vh > 0 ? t->vh : 1), true); }

// ---- layout ---------------------------------------------------------------

static void set_bar(dlg_object* o, dlg_object** bar, const char* name, bool needed, int x, int y,
                    int w, int h, int maxv, int cur)
{
    if (!needed) {
        // An unneeded bar is only hidden; the object is kept and used again when the text outgrows
        // the view.
        if (*bar && (*bar)->visible) {
            dm_set((dm_path(*bar) + ".visible").c_str(), dlg_value::num(0));
        }
        return;
    }
    if (!*bar) {
        *bar = dm_new_internal(o, &cls_scrollbar, name);
        // Without a bar object the layout simply goes on without one, and the next call tries
        // again.
        if (!*bar)
            return;
        (*bar)->fgc = o->fgc;
        (*bar)->bgc = o->bgc;
        dlg_value d = dlg_value::num(name[0] == 'h' ? 1 : 0);
        cls_scrollbar.set(*bar, 100, 0, d);
        (*bar)->sensitive = 0;
    }
    dlg_object* b = *bar;
    std::string p = dm_path(b) + ".";
    dm_set((p + "visible").c_str(), dlg_value::num(1));
    dm_set((p + "x").c_str(), dlg_value::num(x));
    dm_set((p + "y").c_str(), dlg_value::num(y));
    dm_set((p + "w").c_str(), dlg_value::num(w));
    dm_set((p + "h").c_str(), dlg_value::num(h));
    dm_set((p + "maxvalue").c_str(), dlg_value::num(maxv));
    dm_set((p + "curvalue").c_str(), dlg_value::num(cur));
    b->redraw |= RF_ALL;
}

static void layout_multi(dlg_object* o, dlg_text* t)
{
    bool edit = t->editable && !t->list;
    // An editable text needs one more column for the cursor behind the longest line, and one more
    // row for the line after the last newline.
    int cw = dt_widest(t) + (edit ? 1 : 0);
    int ch = t->lcnt + (edit ? 1 : 0);
    int vw = o->w, vh = o->h;
    if (t->border) {
        vw -= 2;
        vh -= 2;
    }
    // With a border the bars lie on the frame and cost no space; without one each takes a row or
    // column from the view. The vertical bar can thus make the horizontal one necessary: at 20 by
    // 5 with cw 20 and ch 9, vw drops to 19, so a horizontal bar follows and vh becomes 4.
    bool hsb = cw > vw && t->want_hsb;
    if (hsb && !t->border)
        vh--;
    bool vsb = ch > vh && t->want_vsb;
    if (vsb && !t->border) {
        vw--;
        if (!hsb && cw > vw && t->want_hsb) {
            hsb = true;
            if (!t->border)
                vh--;
        }
    }
    vw = std::max(vw, 0);
    vh = std::max(vh, 0);
    if (vw != t->vw || vh != t->vh || cw != t->cw || ch != t->ch)
        t->chg |= TC_VIEW;
    t->vw = vw;
    t->vh = vh;
    t->cw = cw;
    t->ch = ch;
    dt_follow(t);
    // dt_follow may have set TC_VIEW just now, so the bars are updated after it, with the final
    // top and left.
    if (t->chg & TC_VIEW) {
        int b = t->border ? 1 : 0;
        set_bar(o, &t->hsb, "hsb", hsb, b, o->h - 1, vw, 1, cw - 1, t->left);
        set_bar(o, &t->vsb, "vsb", vsb, o->w - 1, b, 1, vh, ch - 1, t->top);
    }
}

// Shares W cells between the text and the marks '<' and '>' that dt_draw shows where text is
// hidden. V ends up as the cells left for text.
static void layout_single(dlg_object* o, dlg_text* t)
{
    int W = o->w - (t->border && o->h > 2 ? 2 : 0);
    int K = t->lines[(size_t)t->cy].width;
    int R = 0;
    if (t->editable && !t->list && t->cx == K &&
        (t->maxchars == 0 || (int)t->text.size() < t->maxchars)) {
        // The cursor at the end needs a cell of its own as long as another character may be typed.
        R = 1;
        K++;
    }
    t->cw = K;
    int oldV = t->vw;
    int V = W;
    t->vw = V;
    t->vh = 1;
    // Scrolls as if the full width W were free; the code below then corrects left and V for the
    // marks.
    dt_follow(t);
    if (W > 2 && W < K) {
        // At the end only '<' is needed. With W 10, 15 characters and cx 15, K is 16 and dt_follow
        // sets left to 6; 9 cells cannot hold the remaining 10, so left becomes 7.
        if (t->cx == K - R) {
            V = W - 1;
            if (W - 1 < K - t->left)
                t->left++;
        } else if (t->cx > 0) {
            if (t->left > 0)
                V = W - 1;
            if (V < K - t->left) {
                bool at_edge = t->cx - t->left >= V - 1;
                V--;
                if (at_edge) {
                    bool was0 = t->left == 0;
                    t->left++;
                    if (was0)
                        V--;
                }
            }
        } else {
            V = W - 1;
        }
        // A '<' hiding a single character would take the cell that character needs, so the
        // character is shown instead. With W 10, K 20, left 1 and cx 5, V is 8 after room for both
        // marks; it becomes 9 with left 0.
        if (t->left == 1) {
            t->left = 0;
            V++;
        }
    } else if (!t->list) {
        // A full field has no cell for the cursor behind its last character, and dt_follow scrolls
        // by one for it. With maxchars and W both 10 and cx 10, left goes from 1 back to 0 and the
        // whole text stays visible.
        if (t->maxchars && t->cx == t->maxchars && t->left > 0)
            t->left--;
    }
    t->vw = std::max(V, 0);
    if (t->vw != oldV)
        t->chg |= TC_VIEW;
}

void dt_layout(dlg_object* o, dlg_text* t)
{
    if (t->multiline)
        layout_multi(o, t);
    else
        layout_single(o, t);
}

// ---- drawing --------------------------------------------------------------

static unsigned enh_attrs(unsigned base, unsigned char b)
{
    // Starts from base, so a new enhancement byte replaces the previous one instead of adding to
    // it: 0x85 gives reverse and underline, 0x80 returns to the line's plain look.
    unsigned a = base;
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

void dt_draw(dlg_object* o, dlg_text* t, const dm_rect& clip)
{
    WINDOW* win = o->slot->win;
    unsigned fg = dm_attr(o->fgc, A_NORMAL);
    int b = (t->border && (t->multiline || o->h > 2)) ? 1 : 0;
    if (t->multiline) {
        int rows = std::min(t->vh, clip.h - b);
        for (int i = 0; i < rows; i++) {
            int y = clip.y + b + i;
            int ln = t->top + i;
            int x = clip.x + b;
            int cells = std::min(t->vw, clip.w - b);
            unsigned a = fg;
            // active holds a line number counted from 1, so 0 highlights nothing.
            if (t->list && t->active == ln + 1)
                a |= A_REVERSE;
            unsigned base = a;
            int c = 0;
            if (ln <= t->lcnt) {
                const dt_line& l = t->lines[(size_t)ln];
                const unsigned char* p = (const unsigned char*)t->text.data() + l.ofs;
                int col = 0;
                for (int k = 0; k < l.len && c < cells; k++) {
                    unsigned char ch = p[k];
                    if (ch == '\n')
                        break;
                    // Handled before the columns left of the view are skipped, so an enhancement
                    // that starts in the hidden part still applies to the visible one.
                    if (ch >= 0x80 && ch <= 0x8F) {
                        a = enh_attrs(base, ch & 0x0F);
                        continue;
                    }
                    if (ch >= 0x90 && ch <= 0x9F)
                        continue;
                    if (col++ < t->left)
                        continue;
                    dm_put(win, clip, y, x + c, t->ispassword ? '*' : ch, a, o->font);
                    c++;
                }
            }
            // Blanks erase what was there before, also on rows below the text, and carry the
            // reverse bar of the active line to the full width.
            for (; c < cells; c++)
                dm_put(win, clip, y, x + c, ' ', base, 0);
        }
    } else {
        int W = o->w - (t->border && o->h > 2 ? 2 : 0);
        int y = clip.y + (o->h - 1) / 2;
        int x = clip.x + b;
        unsigned bg = dm_attr(o->bgc, A_NORMAL);
        unsigned ta = dm_attr(o->fgc, A_UNDERLINE);
        int c = 0;
        if (t->left > 0 && o->w >= 3) {
            dm_put(win, clip, y, x + c++, '<', bg, 0);
        }
        const dt_line& l = t->lines[(size_t)t->cy];
        const unsigned char* p = (const unsigned char*)t->text.data() + l.ofs;
        int col = 0, shown = 0;
        for (int k = 0; k < l.len && shown < t->vw; k++) {
            unsigned char ch = p[k];
            if (no_cell(ch)) {
                if (ch == '\n')
                    break;
                continue;
            }
            if (col++ < t->left)
                continue;
            dm_put(win, clip, y, x + c++, t->ispassword ? '*' : ch, ta, o->font);
            shown++;
        }
        for (; shown < t->vw; shown++)
            dm_put(win, clip, y, x + c++, ' ', ta, 0);
        // layout_single leaves a cell over when text continues to the right; the mark goes there.
        if (c < W)
            dm_put(win, clip, y, x + c, '>', bg, 0);
    }
    t->chg = 0;
}

// Gives the cursor cell relative to the object's own corner. The border and '<' tests have to
// match those in dt_draw, or the cursor would stand beside its character.
void dt_cursor_cell(dlg_object* o, const dlg_text* t, int* row, int* col)
{
    int b = (t->border && (t->multiline || o->h > 2)) ? 1 : 0;
    if (t->multiline) {
        *row = b + t->cy - t->top;
        *col = b + t->cx - t->left;
    } else {
        *row = (o->h - 1) / 2;
        *col = b + t->cx - t->left + (t->left > 0 && o->w >= 3 ? 1 : 0);
    }
}

// The text holds plain pointers to its bars. Clearing the one that goes away keeps set_bar from
// using a deleted object and lets it create a new bar later.
void dt_forget_child(dlg_object* parent, dlg_object* child)
{
    dlg_text* t = (dlg_text*)parent->data;
    if (!t)
        return;
    if (t->vsb == child)
        t->vsb = nullptr;
    if (t->hsb == child)
        t->hsb = nullptr;
}
