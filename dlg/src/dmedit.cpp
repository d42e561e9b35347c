// EditText and ListBox: the controls over the text buffer.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "crtcurses.h"
#include "dmdo.h"
#include "dmobj.h"
#include "dmtext.h"
#include "dmwin.h"
#include "termio.h"

// Implements two controls, EditText and ListBox, over one text buffer type, dlg_text. The program
// reaches a control through text_get and text_set, which switch on these ids, and the keyboard
// reaches it through edit_input or list_input, which try move_key before their own keys. The dt_
// functions work on the buffer and its cursor and record what changed in chg; changed() turns
// those bits into redraw flags on the object, and text_draw later lays out and paints. Creation,
// destruction and drawing are shared with HelpText, which uses the same buffer type.
enum {
    TA_LENGTH = 100, TA_CONTENT, TA_FILE, TA_WRITEFILE, TA_INSERTFILE, TA_105, TA_EDITABLE, TA_MULTILINE,
    TA_BORDER, TA_TITLE, TA_HSB, TA_VSB, TA_MAXCHARS, TA_MAXLINES, TA_VHEIGHT, TA_VWIDTH, TA_CX, TA_CY,
    TA_TOPITEM, TA_ACTIVELINE, TA_CLEAR, TA_ADD, TA_LINE, TA_ISPASSWORD, TA_HOME, TA_END, TA_BOL, TA_EOL,
    TA_UP, TA_DOWN, TA_LEFT, TA_RIGHT, TA_NPAGE, TA_PPAGE, TA_INS, TA_DELCH, TA_DELEOL, TA_DELLN, TA_DELEOT,
};

#define RW (AA_READ | AA_WRITE)
// Each entry ties an attribute name to its value type, its id for text_get and text_set, and its
// access. Names such as "home", "up" or "delln" hold no value: writing them carries out the
// action, so they are write-only. The entry with type -1 ends the table.
static const dlg_attr edittext_attrs[] = {
    {AT_INT, "length", TA_LENGTH, AA_READ},
    {AT_STRING, "content", TA_CONTENT, RW},
    {AT_STRING, "file", TA_FILE, AA_WRITE},
    {AT_STRING, "writefile", TA_WRITEFILE, AA_WRITE},
    {AT_STRING, "insertfile", TA_INSERTFILE, AA_WRITE},
    {AT_BOOL, "editable", TA_EDITABLE, RW},
    {AT_BOOL, "multiline", TA_MULTILINE, RW},
    {AT_INT, "border", TA_BORDER, RW},
    {AT_STRING, "title", TA_TITLE, RW},
    {AT_BOOL, "hsb", TA_HSB, RW},
    {AT_BOOL, "vsb", TA_VSB, RW},
    {AT_INT, "maxchars", TA_MAXCHARS, RW},
    {AT_INT, "maxlines", TA_MAXLINES, RW},
    {AT_INT, "vheight", TA_VHEIGHT, AA_READ},
    {AT_INT, "vwidth", TA_VWIDTH, AA_READ},
    {AT_INT, "cx", TA_CX, RW},
    {AT_INT, "cy", TA_CY, RW},
    {AT_INT, "topitem", TA_TOPITEM, RW},
    {AT_ANY, "clear", TA_CLEAR, AA_WRITE},
    {AT_STRING, "add", TA_ADD, AA_WRITE},
    {AT_STRING, "line", TA_LINE, RW | AA_INDEX},
    {AT_INT, "ispassword", TA_ISPASSWORD, RW},
    {AT_ANY, "home", TA_HOME, AA_WRITE},
    {AT_ANY, "end", TA_END, AA_WRITE},
    {AT_ANY, "bol", TA_BOL, AA_WRITE},
    {AT_ANY, "eol", TA_EOL, AA_WRITE},
    {AT_INT, "up", TA_UP, AA_WRITE},
    {AT_INT, "down", TA_DOWN, AA_WRITE},
    {AT_INT, "left", TA_LEFT, AA_WRITE},
    {AT_INT, "right", TA_RIGHT, AA_WRITE},
    {AT_INT, "npage", TA_NPAGE, AA_WRITE},
    {AT_INT, "ppage", TA_PPAGE, AA_WRITE},
    {AT_STRING, "ins", TA_INS, AA_WRITE},
    {AT_INT, "delch", TA_DELCH, AA_WRITE},
    {AT_ANY, "deleol", TA_DELEOL, AA_WRITE},
    {AT_INT, "delln", TA_DELLN, AA_WRITE},
    {AT_ANY, "deleot", TA_DELEOT, AA_WRITE},
    {-1, nullptr, 0, 0},
};
// Uses the same ids as the EditText table, so both classes can share text_get and text_set. Adds
// "activeline" and leaves out "insertfile", "editable", "maxchars", "maxlines", "ispassword",
// "delch" and "deleol".
static const dlg_attr listbox_attrs[] = {
    {AT_INT, "length", TA_LENGTH, AA_READ},
    {AT_STRING, "content", TA_CONTENT, RW},
    {AT_STRING, "file", TA_FILE, AA_WRITE},
    {AT_STRING, "writefile", TA_WRITEFILE, AA_WRITE},
    {AT_BOOL, "multiline", TA_MULTILINE, RW},
    {AT_INT, "border", TA_BORDER, RW},
    {AT_STRING, "title", TA_TITLE, RW},
    {AT_BOOL, "hsb", TA_HSB, RW},
    {AT_BOOL, "vsb", TA_VSB, RW},
    {AT_INT, "vheight", TA_VHEIGHT, AA_READ},
    {AT_INT, "vwidth", TA_VWIDTH, AA_READ},
    {AT_INT, "cx", TA_CX, RW},
    {AT_INT, "cy", TA_CY, RW},
    {AT_INT, "topitem", TA_TOPITEM, RW},
    {AT_INT, "activeline", TA_ACTIVELINE, RW},
    {AT_ANY, "clear", TA_CLEAR, AA_WRITE},
    {AT_STRING, "add", TA_ADD, AA_WRITE},
    {AT_STRING, "line", TA_LINE, RW | AA_INDEX},
    {AT_ANY, "home", TA_HOME, AA_WRITE},
    {AT_ANY, "end", TA_END, AA_WRITE},
    {AT_ANY, "bol", TA_BOL, AA_WRITE},
    {AT_ANY, "eol", TA_EOL, AA_WRITE},
    {AT_INT, "up", TA_UP, AA_WRITE},
    {AT_INT, "down", TA_DOWN, AA_WRITE},
    {AT_INT, "left", TA_LEFT, AA_WRITE},
    {AT_INT, "right", TA_RIGHT, AA_WRITE},
    {AT_INT, "npage", TA_NPAGE, AA_WRITE},
    {AT_INT, "ppage", TA_PPAGE, AA_WRITE},
    {AT_STRING, "ins", TA_INS, AA_WRITE},
    {AT_INT, "delln", TA_DELLN, AA_WRITE},
    {AT_ANY, "deleot", TA_DELEOT, AA_WRITE},
    {-1, nullptr, 0, 0},
};

// Valid between text_create, which stores the dlg_text in data, and text_destroy, which deletes it
// and clears the pointer.
static dlg_text* T(dlg_object* o) { return (dlg_text*)o->data; }
static bool is_list(dlg_object* o) { return o->cls == &cls_listbox; }

// A new object either copies the settings of a template or gets defaults by class. Only settings
// are copied from a template: its text, cursor position, active line and overwrite mode stay
// behind, so the new control starts with a buffer of its own.
static dlg_status text_create(dlg_object* o, dlg_object* tmpl)
{
    dlg_text* t = new dlg_text;
    o->data = t;
    if (tmpl) {
        const dlg_text* s = T(tmpl);
        t->list = s->list;
        t->editable = s->editable;
        t->multiline = s->multiline;
        t->border = s->border;
        t->title = s->title;
        t->want_vsb = s->want_vsb;
        t->want_hsb = s->want_hsb;
        t->maxchars = s->maxchars;
        t->maxlines = s->maxlines;
        t->ispassword = s->ispassword;
        return 0;
    }
    // Class defaults, reached only without a template, since the branch above has already
    // returned.
    o->sensitive = 1;
    t->border = 1;
    t->want_vsb = t->want_hsb = 1;
    if (o->cls == &cls_edittext) {
        o->h = 1;
        t->editable = 1;
    } else if (o->cls == &cls_listbox) {
        t->list = t->multiline = 1;
    } else {
        // Any class other than the two of this file, such as HelpText coming in through
        // text_create_for, starts as a 40 by 10 multiline text that is not marked editable.
        o->w = 40;
        o->h = 10;
        t->multiline = 1;
    }
    return 0;
}

static void text_destroy(dlg_object* o)
{
    dlg_text* t = T(o);
    // Password text is overwritten in place before the buffer is freed. The null test on t covers
    // an object whose data was never set.
    if (t && t->ispassword)
        std::fill(t->text.begin(), t->text.end(), (char)0xFF);
    delete t;
    o->data = nullptr;
}

// Lays out first, then paints the frame, the text and the cursor, in that order, because the later
// steps use the layout made by dt_layout. The row and column from dt_cursor_cell are relative to
// the control, so the corner of the clip rectangle is added before they are stored in the slot.
void text_draw(dlg_object* o, const dm_rect& clip)
{
    dlg_text* t = T(o);
    WINDOW* w = o->slot->win;
    // A full redraw cannot rely on what was painted before, so the buffer is told that text,
    // cursor and view are all out of date.
    if (o->redraw & RF_ALL)
        t->chg |= TC_TEXT | TC_CURSOR | TC_VIEW;
    dt_layout(o, t);
    // A single-line control gets a frame only when it is more than two rows high; at one or two
    // rows a frame would leave no row for the text. text_set repeats this test to decide whether a
    // new border or title needs painting.
    bool framed = t->border && (t->multiline || o->h > 2);
    unsigned bg = dm_attr(o->bgc, A_NORMAL);
    if (o->redraw & RF_ALL)
        dm_fill(w, clip, bg, ' ');
    if (framed && (o->redraw & (RF_ALL | RF_FRAME))) {
        dm_frame(w, clip, clip.y, clip.x, o->w, o->h, bg, t->border);
        // The title starts one cell in and must leave both corners alone: with a width of 20 at
        // most 18 characters are shown, and with a width of 2 or less none.
        int room = std::min((int)t->title.size(), o->w - 2);
        if (room > 0)
            dm_text(w, clip, clip.y, clip.x + 1, room, dm_attr(o->fgc, A_NORMAL), 0, t->title.data(),
                    t->title.size(), 0);
    }
    dt_draw(o, t, clip);
    // Only the focused object of the slot may place the cursor; otherwise the control drawn last
    // would take it.
    if (o->slot->focus == o) {
        int r, c;
        dt_cursor_cell(o, t, &r, &c);
        o->slot->cy = clip.y + r;
        o->slot->cx = clip.x + c;
        o->slot->cmode = o->cls == &cls_helptext ? 1
                         : (o->cls == &cls_edittext && t->editable && t->overwrite) ? 1 : 2;
    }
    // The scroll bars follow the text they belong to.
    if (t->vsb)
        t->vsb->redraw |= RF_CONTENTS;
    if (t->hsb)
        t->hsb->redraw |= RF_CONTENTS;
}

// Marks what a text change needs: everything for a view change, else the
// contents.
static void changed(dlg_object* o)
{
    // Reads the chg bits that the dt_ calls left behind, so it has to run after the buffer was
    // altered. They are not cleared here.
    dlg_text* t = T(o);
    if (t->chg & (TC_TEXT | TC_VIEW))
        o->redraw |= RF_CONTENTS;
    if (t->chg & TC_CURSOR)
        o->redraw |= RF_CURSOR;
}

// Moves the cursor over text just inserted at it.
static void step_over(dlg_text* t, const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\n') {
            t->cy++;
            t->cx = 0;
        } else if (!(c >= 0x80 && c <= 0x9F)) {
            // Bytes 0x80 to 0x9F are marks inside the text that take up no column, so they do not
            // move the cursor.
            t->cx++;
        }
    }
    t->chg |= TC_CURSOR;
    dt_follow(t);
}

// Reads the file in pieces of up to 255 bytes and either appends them or inserts them at the
// cursor. A piece the buffer refuses ends the loop and its status is returned; the pieces before
// it stay in the text. The file is opened in binary mode, so its bytes arrive unconverted.
static dlg_status load_file(dlg_object* o, const std::string& name, bool insert)
{
    FILE* fp = std::fopen(name.c_str(), "rb");
    if (!fp)
        return DS_NOFILE;
    dlg_text* t = T(o);
    char buf[255];
    size_t n;
    dlg_status st = 0;
    while (!st && (n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        st = insert ? dt_insert(t, buf, n) : dt_append(t, buf, n);
        // Pieces go in one after the other.
        if (insert && !st)
            step_over(t, buf, n);
    }
    std::fclose(fp);
    return st;
}

static dlg_status write_file(dlg_object* o, const std::string& name)
{
    FILE* fp = std::fopen(name.c_str(), "wb");
    if (!fp)
        return DS_NOFILE;
    const std::string& s = T(o)->text;
    bool ok = std::fwrite(s.data(), 1, s.size(), fp) == s.size();
    // The close comes first in the expression so that it runs even after a short write. Its result
    // counts too, because buffered data may fail to reach the file only at that point.
    ok = std::fclose(fp) == 0 && ok;
    return ok ? 0 : DS_NOFILE;
}

// Reads one attribute without changing the buffer. An id with no case returns 0 and leaves *out as
// it was.
static dlg_status text_get(dlg_object* o, int id, int index, dlg_value* out)
{
    dlg_text* t = T(o);
    switch (id) {
    case TA_LENGTH: *out = dlg_value::num((int32_t)t->text.size()); return 0;
    case TA_CONTENT: *out = dlg_value::str(t->text); return 0;
    case TA_EDITABLE: *out = dlg_value::num(t->editable); return 0;
    case TA_MULTILINE: *out = dlg_value::num(t->multiline); return 0;
    case TA_BORDER: *out = dlg_value::num(t->border); return 0;
    case TA_TITLE: *out = dlg_value::str(t->title); return 0;
    case TA_HSB: *out = dlg_value::num(t->want_hsb); return 0;
    case TA_VSB: *out = dlg_value::num(t->want_vsb); return 0;
    case TA_MAXCHARS: *out = dlg_value::num(t->maxchars); return 0;
    case TA_MAXLINES: *out = dlg_value::num(t->maxlines); return 0;
    case TA_VHEIGHT: *out = dlg_value::num(t->lcnt); return 0;
    case TA_VWIDTH: *out = dlg_value::num(dt_widest(t)); return 0;
    case TA_CX: *out = dlg_value::num(t->cx); return 0;
    case TA_CY: *out = dlg_value::num(t->cy); return 0;
    case TA_TOPITEM: *out = dlg_value::num(t->top); return 0;
    case TA_ISPASSWORD: *out = dlg_value::num(t->ispassword); return 0;
    case TA_ACTIVELINE:
        if (t->lcnt == 0 && t->text.empty())
            *out = dlg_value::num(0);
        else
            *out = dlg_value::num(t->multiline ? t->active : t->cy + 1);
        return 0;
    case TA_LINE: {
        std::string s;
        int n = index ? index - 1 : t->cy;
        // List items end in a newline, so the line numbered lcnt is the empty one behind the last
        // item and is not offered as an item. In an edit field that last line counts.
        int last = is_list(o) ? t->lcnt - 1 : t->lcnt;
        if (n < 0 || n > last || !dt_line_text(t, n, &s))
            return DS_BADVALUE;
        *out = dlg_value::str(s);
        return 0;
    }
    }
    return 0;
}

// Repeat count for the moving and deleting attributes. Anything but a positive integer counts as
// 1, so writing an empty value to "down" moves one line and writing 3 moves three.
static int count_arg(const dlg_value& v) { return v.type == DV_INT && v.i > 0 ? v.i : 1; }

// Writes one attribute or carries out an action. Cases that break end in changed(), also when st
// reports a failure, so that a partly applied change is still painted. Cases that return set the
// redraw flags they need themselves.
static dlg_status text_set(dlg_object* o, int id, int index, const dlg_value& v)
{
    dlg_text* t = T(o);
    dlg_status st = 0;
    bool list = is_list(o);
    switch (id) {
    case TA_CONTENT:
        dt_clear(t);
        st = dt_append(t, v.s.data(), v.s.size());
        // Keeps the rule that the last list item is closed by a newline, which the item count and
        // later insertions build on.
        if (!st && list)
            st = dt_ensure_nl(t);
        break;
    case TA_FILE:
        dt_clear(t);
        st = load_file(o, v.s, false);
        if (!st && list)
            st = dt_ensure_nl(t);
        break;
    case TA_INSERTFILE: st = load_file(o, v.s, true); break;
    case TA_WRITEFILE: return write_file(o, v.s);
    case TA_EDITABLE: t->editable = v.i != 0; o->redraw |= RF_ALL; return 0;
    case TA_MULTILINE:
        if ((v.i != 0) != (t->multiline != 0)) {
            t->multiline = v.i != 0;
            if (!t->multiline) {
                // Scroll bars are objects of their own, so leaving multiline mode has to hide them
                // through their "visible" attribute. The list may hold null pointers, as a control
                // need not have either bar.
                for (dlg_object* b : {t->vsb, t->hsb})
                    if (b && b->visible)
                        dm_set((dm_path(b) + ".visible").c_str(), dlg_value::num(0));
            }
            dm_mark_tree(o->parent ? o->parent : o, RF_ALL);
        }
        return 0;
    case TA_BORDER:
        if (v.i < 0 || v.i > 4)
            return DS_BADVALUE;
        if (v.i != t->border) {
            t->border = v.i;
            // A one-line control of up to two rows draws no frame, so a new border value is stored
            // but nothing has to be repainted.
            if (t->multiline || o->h > 2)
                dm_mark_tree(o->parent ? o->parent : o, RF_ALL);
        }
        return 0;
    case TA_TITLE:
        t->title = v.s;
        if (t->multiline || o->h > 2)
            o->redraw |= RF_FRAME;
        return 0;
    case TA_HSB:
    case TA_VSB:
        (id == TA_HSB ? t->want_hsb : t->want_vsb) = v.i != 0;
        if (t->multiline) {
            o->redraw |= RF_FRAME;
            t->chg |= TC_VIEW;
        }
        return 0;
    // Negative limits are stored as 0.
    case TA_MAXCHARS: t->maxchars = std::max(v.i, 0); return 0;
    case TA_MAXLINES: t->maxlines = std::max(v.i, 0); return 0;
    case TA_ISPASSWORD: t->ispassword = v.i != 0; o->redraw |= RF_CONTENTS; return 0;
    case TA_CX: st = dt_set_cursor(t, t->cy, v.i); break;
    // The column is limited to the last one of the new line: from column 10, going to a line whose
    // last column is 4 lands in column 4.
    case TA_CY: st = dt_set_cursor(t, v.i, std::min(t->cx, dt_last_col(t, v.i))); break;
    case TA_TOPITEM: st = dt_set_top(t, v.i); break;
    case TA_ACTIVELINE:
        // In a multiline control only the active line changes and the cursor stays; 0 clears it.
        // In a single-line one the cursor goes along, and the active line is updated only if the
        // cursor move succeeded.
        if (t->multiline) {
            if (v.i < 0 || v.i > t->lcnt)
                return DS_BADVALUE;
            t->active = v.i;
            o->redraw |= RF_CONTENTS;
            t->chg |= TC_VIEW;
        } else {
            st = dt_set_cursor(t, v.i - 1, 0);
            if (!st)
                t->active = v.i;
        }
        break;
    case TA_CLEAR: dt_clear(t); break;
    case TA_ADD:
        st = dt_append(t, v.s.data(), v.s.size());
        // An added text becomes a line of its own in lists and multiline fields. A single-line
        // field just grows at its end.
        if (!st && (list || t->multiline))
            st = dt_append(t, "\n", 1);
        break;
    case TA_LINE: {
        int n = index ? index - 1 : t->cy;
        if (n < 0 || n > t->lcnt)
            return DS_BADVALUE;
        st = dt_replace_line(t, n, v.s.data(), v.s.size());
        break;
    }
    case TA_HOME: dt_home(t); break;
    case TA_END: dt_end(t); break;
    case TA_BOL: dt_bol(t); break;
    case TA_EOL: dt_eol(t); break;
    case TA_LEFT:
        for (int i = count_arg(v); i > 0; i--)
            dt_left(t);
        break;
    case TA_RIGHT:
        for (int i = count_arg(v); i > 0; i--)
            dt_right(t);
        break;
    case TA_UP:
    case TA_DOWN:
    case TA_NPAGE:
    case TA_PPAGE:
        // A single-line edit field has no other line to go to. The request is accepted and
        // ignored, and nothing is redrawn.
        if (!t->list && !t->multiline)
            return 0;
        for (int i = count_arg(v); i > 0; i--) {
            if (id == TA_UP) dt_up(t);
            else if (id == TA_DOWN) dt_down(t);
            else if (id == TA_NPAGE) dt_npage(t);
            else dt_ppage(t);
        }
        break;
    case TA_INS:
        if (list) {
            // A new item after the cursor item (the first item of an empty
            // list); the cursor moves to it.
            std::string s = v.s + "\n";
            bool empty = t->text.empty();
            // With the items "a" and "b" and the cursor on "a", at is 1, and inserting "x" gives
            // a, x, b with the cursor on x.
            int at = empty ? 0 : t->cy + 1;
            // Happens when the cursor is on the last line of the buffer. Once the text ends in a
            // newline, lcnt is the empty line behind the last item, which is where the new item
            // belongs.
            if (!empty && at > t->lcnt) {
                dt_ensure_nl(t);
                at = t->lcnt;
            }
            int cy = t->cy;
            // dt_insert works at the cursor, so the cursor is put at the start of the target line
            // first and its line is restored if the insertion is refused.
            t->cy = at;
            t->cx = 0;
            st = dt_insert(t, s.data(), s.size());
            if (st)
                t->cy = cy;
            else
                dt_set_cursor(t, std::min(at, dt_last_line(t)), 0);
        } else {
            // The program may insert into a field that is not editable; only "delch" and "deleol"
            // test that flag here.
            st = dt_insert(t, v.s.data(), v.s.size());
            if (!st)
                step_over(t, v.s.data(), v.s.size());
        }
        break;
    case TA_DELCH:
        if (t->editable && !t->list)
            st = dt_delete(t, count_arg(v));
        break;
    case TA_DELEOL:
        if (t->editable && !t->list)
            st = dt_del_eol(t);
        break;
    case TA_DELLN:
        // Stops at the first line that cannot be deleted, and that status is returned.
        for (int i = count_arg(v); i > 0 && !st; i--)
            st = dt_del_line(t);
        break;
    case TA_DELEOT: st = dt_del_eot(t); break;
    default: return 0;
    }
    changed(o);
    return st;
}

// ---- keys -----------------------------------------------------------------

static int beep_taken()
{
    tt_beep();
    return KR_TAKEN;
}

static int insert_char(dlg_text* t, int key)
{
    char c = (char)key;
    // Overwriting is a deletion at the cursor followed by an ordinary insertion. dt_insert does
    // not move the cursor, hence the dt_right afterwards.
    if (t->overwrite)
        dt_del_inline(t, 1);
    if (dt_insert(t, &c, 1))
        return beep_taken();
    dt_right(t);
    return KR_TAKEN;
}

// Keys both text controls move with; -1 when the key is no move.
static int move_key(dlg_object* o, dlg_text* t, int key)
{
    switch (key) {
    case 1:
    case KEY_BEG: dt_bol(t); return KR_TAKEN;
    case 5:
    case KEY_END: dt_eol(t); return KR_TAKEN;
    case KEY_HOME: dt_home(t); return KR_TAKEN;
    case KEY_LL: dt_end(t); return KR_TAKEN;
    case KEY_LEFT: dt_left(t); return KR_TAKEN;
    case KEY_RIGHT: dt_right(t); return KR_TAKEN;
    case KEY_UP:
    case KEY_DOWN:
        if (!t->multiline && !t->list)
            return KR_NOT_TAKEN;
        if (key == KEY_UP)
            dt_up(t);
        else
            dt_down(t);
        return KR_TAKEN;
    case KEY_NPAGE:
    case KEY_PPAGE:
        // Paging by key needs a multiline control, so a single-selection list passes these keys
        // on, although writing "npage" or "ppage" does work there.
        if (!t->multiline)
            return KR_NOT_TAKEN;
        if (key == KEY_NPAGE)
            dt_npage(t);
        else
            dt_ppage(t);
        return KR_TAKEN;
    }
    (void)o;
    return -1;
}

static int edit_input(dlg_object* o, int key)
{
    dlg_text* t = T(o);
    int r = move_key(o, t, key);
    if (r < 0) {
        // Decides whether keys may alter the text. Most editing keys beep when it is false, while
        // Enter and the insert mode keys are passed on instead.
        bool can = t->editable && !t->list;
        switch (key) {
        case 8:
            if (!can)
                return beep_taken();
            // At the very start of the text there is nothing to the left. Everywhere else
            // backspace is a move to the left followed by a deletion at the new position.
            if (t->cx == 0 && t->cy == 0)
                return beep_taken();
            dt_left(t);
            dt_delete(t, 1);
            r = KR_TAKEN;
            break;
        case 13:
            // Enter is left to the dialog unless it can start a new line here.
            if (!(t->multiline && can))
                return KR_NOT_TAKEN;
            if (dt_insert(t, "\n", 1))
                return beep_taken();
            dt_set_cursor(t, t->cy + 1, 0);
            r = KR_TAKEN;
            break;
        case KEY_DC:
            if (!can)
                return beep_taken();
            dt_delete(t, 1);
            r = KR_TAKEN;
            break;
        case KEY_EOL:
            if (!can)
                return beep_taken();
            dt_del_eol(t);
            r = KR_TAKEN;
            break;
        case KEY_EOS:
            if (!can)
                return beep_taken();
            dt_del_eot(t);
            r = KR_TAKEN;
            break;
        case KEY_DL:
            if (!can || !t->multiline)
                return beep_taken();
            dt_del_line(t);
            r = KR_TAKEN;
            break;
        case KEY_IL:
            if (!can || !t->multiline)
                return beep_taken();
            if (dt_insert_empty_line(t))
                return beep_taken();
            r = KR_TAKEN;
            break;
        case KEY_SEOL:
        case KEY_A3:
            if (!can)
                return beep_taken();
            dt_bol(t);
            // Empties the cursor line from its beginning. The size of the whole text serves as the
            // count because no line can be longer than that.
            dt_del_inline(t, t->text.size() > 0 ? (int)t->text.size() : 0);
            r = KR_TAKEN;
            break;
        case KEY_IC:
        case KEY_EIC:
            if (!can)
                return KR_NOT_TAKEN;
            t->overwrite = key == KEY_EIC;
            // The cursor mode chosen in text_draw depends on overwrite, so the cursor has to be
            // refreshed although the text is unchanged.
            o->redraw |= RF_CURSOR;
            r = KR_TAKEN;
            break;
        default:
            if (key >= 32 && key <= 254) {
                if (!can)
                    return beep_taken();
                r = insert_char(t, key);
            } else {
                return KR_NOT_TAKEN;
            }
        }
    }
    changed(o);
    return r;
}

// Handles choosing by space bar and searching by first letter, after the moves shared with edit
// fields. In a single-selection list the active line follows the cursor; in a multiline one only
// the space bar changes it.
static int list_input(dlg_object* o, int key)
{
    dlg_text* t = T(o);
    int r = move_key(o, t, key);
    if (r < 0) {
        if (key == ' ' && t->multiline) {
            // The line behind the last item holds no item to choose.
            if (t->cy >= t->lcnt)
                return beep_taken();
            t->active = t->active == t->cy + 1 ? 0 : t->cy + 1;
            t->chg |= TC_VIEW;
            changed(o);
            return KR_ACTIVATE_NZ;
        }
        // Function keys have codes from 256 up, which isalnum does not accept, so they are sorted
        // out first.
        if (key < 256 && std::isalnum(key)) {
            int n = t->lcnt;
            for (int k = 1; k <= n; k++) {
                int ln = (t->cy + k) % (n > 0 ? n : 1);
                std::string s;
                dt_line_text(t, ln, &s);
                for (unsigned char c : s) {
                    // Only the first letter or digit of an item is compared, without regard to
                    // case, so "- Beta" is found with b but not with e.
                    if (std::isalnum(c)) {
                        if (std::tolower(c) == std::tolower(key)) {
                            dt_set_cursor(t, ln, 0);
                            if (!t->multiline)
                                t->active = t->cy + 1;
                            changed(o);
                            return KR_TAKEN;
                        }
                        break;
                    }
                }
            }
            return KR_NOT_TAKEN;
        }
        return KR_NOT_TAKEN;
    }
    // Reached only for keys that move_key dealt with. The view is marked only when the active line
    // really changed.
    if (!t->multiline && t->active != t->cy + 1) {
        t->active = t->cy + 1;
        t->chg |= TC_VIEW;
    }
    changed(o);
    return r;
}

// Both classes share every handler except the one for keys, and differ in their attribute tables.
const dlg_class cls_edittext = {"EditText", text_create, text_destroy, nullptr, text_draw, text_get, text_set,
                                edit_input, nullptr, edittext_attrs, 0, 1};
const dlg_class cls_listbox = {"ListBox", text_create, text_destroy, nullptr, text_draw, text_get, text_set,
                               list_input, nullptr, listbox_attrs, 1, 1};

// Shared with HelpText.
dlg_status text_create_for(dlg_object* o, dlg_object* tmpl) { return text_create(o, tmpl); }
void text_destroy_for(dlg_object* o) { text_destroy(o); }
