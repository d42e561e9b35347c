// Control classes: Dialog, GroupBox, StaticText, CheckBox, RadioButton,
// PushButton and ScrollBar.
#include <algorithm>
#include <cctype>

#include "crtcurses.h"
#include "dmobj.h"
#include "dmwin.h"

// ---- shared ---------------------------------------------------------------

struct box_data {
    // Drawn over the top frame row from the second column on and cut to the box width less two, so
    // the corners stay.
    std::string title;
    // 0 to 4, checked by grp_set. A box made without a source object starts with 3 as a Dialog and
    // 1 as a GroupBox.
    int border = 0;
};

// StaticText, CheckBox, RadioButton and PushButton.
struct label_data {
    // Kept as given, markup characters included, so that the same text can be drawn marked or
    // plain as the dialog's alt key comes and goes.
    std::string text;
    int len = 0;        // display cells with markup
    // 0 when the text marks no key. Derived again by set_text with each new text, so it must not
    // be set apart from the text.
    int hot = 0;
    // Used by CheckBox and RadioButton, as 0 or 1.
    int active = 0;
    int border = 0;
    // Where a PushButton puts its text in the spare room: 0 left, 1 right, 2 centred.
    int adjust = 0;
};

// The setter keeps max from going below 0 but stores cur as given, even past max, so sb_draw
// clamps its own copy before it places the thumb. A page of 0 means that the length of the bar
// decides.
struct sb_data {
    int dir = 0;        // 0 vertical, 1 horizontal
    int32_t cur = 0, max = 100, line = 1, page = 0;
};

// Markup counts only while the slot has an alt key; an object without a slot is measured as plain
// text.
static int markup_of(const dlg_object* o) { return o->slot && o->slot->alt ? 1 : 0; }
static int is_focus(const dlg_object* o) { return o->slot && o->slot->focus == o; }

// The data pointer carries no type, so the class decides which struct is deleted. A new class that
// shares this function lands in the label_data branch unless it is added to the test.
static void destroy_shared(dlg_object* o)
{
    if (o->cls == &cls_dialog || o->cls == &cls_groupbox)
        delete (box_data*)o->data;
    else
        delete (label_data*)o->data;
    o->data = nullptr;
}

// A hot key of 0 matches nothing. Keys below 256 are compared without regard to case, so 's' finds
// a label marked with 'S'; function and cursor key codes must be equal.
static int hot_test(int hot, int key)
{
    if (!hot)
        return 0;
    if (key < 256)
        return std::tolower(key) == std::tolower(hot);
    return key == hot;
}

static int label_hotkey(dlg_object* o, int key) { return hot_test(((label_data*)o->data)->hot, key); }

// The attributes of a focused label: half-bright becomes inverse, else
// inverse goes, else inverse comes.
static unsigned focus_attrs(unsigned a)
{
    if (a & A_DIM)
        return (a & ~A_DIM) | A_REVERSE;
    if (a & A_REVERSE)
        return a & ~A_REVERSE;
    return a | A_REVERSE;
}

// A new label text. The width it gives an object without one counts the
// text as it is drawn: without an alt key the markup characters are drawn
// too, and a width counting only the marked text would cut the label.
static void set_text(dlg_object* o, label_data* d, const std::string& t, int extra)
{
    d->text = t;
    d->len = dm_label_len(t, 1);
    d->hot = dm_label_hotkey(t);
    o->redraw |= RF_TEXT;
    // Only a width of 0 is replaced: a width once given or derived here stays, even when a later
    // text is longer.
    if (o->w == 0)
        o->w = dm_label_len(t, markup_of(o)) + extra;
}

// ---- Dialog and GroupBox --------------------------------------------------

enum { BA_TITLE = 100, BA_BORDER = 101, BA_CR = 102, BA_F1 = 103, BA_F9 = 111, BA_ALT = 112 };

// The third column is the id that grp_get and grp_set receive. The ids from cr to f9 must run
// without a gap, because the index into the slot's keys is the id less BA_CR: f3 has 105 and so
// lives in keys[3].
static const dlg_attr dialog_attrs[] = {
    {AT_STRING, "title", BA_TITLE, AA_READ | AA_WRITE},
    {AT_INT, "border", BA_BORDER, AA_READ | AA_WRITE},
    {AT_INT, "cr", BA_CR, AA_READ | AA_WRITE},
    {AT_INT, "f1", 103, AA_READ | AA_WRITE}, {AT_INT, "f2", 104, AA_READ | AA_WRITE},
    {AT_INT, "f3", 105, AA_READ | AA_WRITE}, {AT_INT, "f4", 106, AA_READ | AA_WRITE},
    {AT_INT, "f5", 107, AA_READ | AA_WRITE}, {AT_INT, "f6", 108, AA_READ | AA_WRITE},
    {AT_INT, "f7", 109, AA_READ | AA_WRITE}, {AT_INT, "f8", 110, AA_READ | AA_WRITE},
    {AT_INT, "f9", 111, AA_READ | AA_WRITE},
    {AT_INT, "alt", BA_ALT, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};
static const dlg_attr groupbox_attrs[] = {
    {AT_STRING, "title", BA_TITLE, AA_READ | AA_WRITE},
    {AT_INT, "border", BA_BORDER, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};

// Takes the data from t when there is one, else the defaults of the class. The cast of t's data is
// unchecked, so t must be a Dialog or a GroupBox too.
static dlg_status grp_create(dlg_object* o, dlg_object* t)
{
    box_data* d = new box_data;
    o->data = d;
    if (t) {
        *d = *(box_data*)t->data;
        // The keys and the alt key live in the slot, not in box_data, so the struct copy above
        // misses them. They are copied only between two top objects that both have a slot.
        if (!o->parent && !t->parent && o->slot && t->slot) {
            std::copy(t->slot->keys, t->slot->keys + 10, o->slot->keys);
            o->slot->alt = t->slot->alt;
        }
        return 0;
    }
    o->sensitive = 1;
    // An object without a parent is a Dialog here. Its slot must already be set, because the F1
    // entry is written through it.
    if (!o->parent) {
        d->border = 3;
        o->slot->keys[1] = -1;   // F1 asks for help
    } else {
        d->border = 1;
    }
    return 0;
}

// This pair fixes the nesting: a Dialog is refused under a parent, a GroupBox is refused without
// one.
static dlg_status dialog_accept(dlg_object* p, dlg_object*) { return p->parent ? DS_REFUSED : 0; }
static dlg_status groupbox_accept(dlg_object* p, dlg_object*) { return p->parent ? 0 : DS_REFUSED; }

static void grp_draw(dlg_object* o, const dm_rect& clip)
{
    box_data* d = (box_data*)o->data;
    WINDOW* w = o->slot->win;
    unsigned bg = dm_attr(o->bgc, A_NORMAL);
    // The fill wipes the frame and the title as well, so a full repaint has to ask for the frame
    // again.
    if (o->redraw & RF_ALL) {
        dm_fill(w, clip, bg, ' ');
        o->redraw |= RF_FRAME;
    }
    if (o->redraw & RF_FRAME) {
        dm_frame(w, clip, clip.y, clip.x, o->w, o->h, bg, d->border);
        // The title may use the cells between the corners: in a box 20 wide, a title of 25
        // characters is cut to 18. At a width of 2 or less nothing is drawn.
        int room = std::min((int)d->title.size(), o->w - 2);
        if (room > 0)
            dm_text(w, clip, clip.y, clip.x + 1, room, dm_attr(o->fgc, A_NORMAL), 0, d->title.data(),
                    d->title.size(), 0);
    }
}

// An id that matches nothing leaves *out as the caller set it and still returns 0.
static dlg_status grp_get(dlg_object* o, int id, int, dlg_value* out)
{
    box_data* d = (box_data*)o->data;
    switch (id) {
    case BA_TITLE: *out = dlg_value::str(d->title); return 0;
    case BA_BORDER: *out = dlg_value::num(d->border); return 0;
    case BA_ALT: *out = dlg_value::num(o->slot->alt); return 0;
    }
    if (id >= BA_CR && id <= BA_F9) {
        *out = dlg_value::num(o->slot->keys[id - BA_CR]);
        return 0;
    }
    return 0;
}

static dlg_status grp_set(dlg_object* o, int id, int, const dlg_value& v)
{
    box_data* d = (box_data*)o->data;
    switch (id) {
    case BA_TITLE:
        d->title = v.s;
        o->redraw |= RF_FRAME;
        // With border 0 the whole box is repainted, since it is the fill under RF_ALL that clears
        // the cells of the old title.
        if (d->border == 0)
            dm_mark_tree(o, RF_ALL);
        return 0;
    case BA_BORDER:
        if (v.i < 0 || v.i > 4)
            return DS_BADVALUE;
        if (v.i != d->border) {
            d->border = v.i;
            o->redraw |= RF_FRAME;
            // Going to no border needs the fill to clear the old frame. The children must be
            // marked too, because the fill covers them.
            if (v.i == 0)
                dm_mark_tree(o, RF_ALL);
        }
        return 0;
    case BA_ALT:
        // Labels depend only on whether there is an alt key, not on which one: it decides if
        // markup is interpreted. Changing from one alt key to another therefore needs no repaint,
        // while setting or removing it repaints from the top.
        if ((o->slot->alt != 0) != (v.i != 0))
            dm_mark_tree(o->slot->top, RF_ALL);
        o->slot->alt = v.i;
        return 0;
    }
    // A GroupBox shares the slot of its Dialog, so the class test keeps it from changing the
    // dialog's key rules.
    if (id >= BA_CR && id <= BA_F9 && o->cls == &cls_dialog)
        o->slot->keys[id - BA_CR] = v.i;
    return 0;
}

// Both box classes leave the input and hot key entries null, so the searches for focus and hot
// keys pass over the box itself and go on into its children.
const dlg_class cls_dialog = {"Dialog", grp_create, destroy_shared, dialog_accept, grp_draw, grp_get, grp_set,
                              nullptr, nullptr, dialog_attrs, 0, 0};
const dlg_class cls_groupbox = {"GroupBox", grp_create, destroy_shared, groupbox_accept, grp_draw, grp_get,
                                grp_set, nullptr, nullptr, groupbox_attrs, 0, 0};

// ---- StaticText, CheckBox, RadioButton, PushButton ------------------------

enum { LA_TEXT = 100 };
// The ids overlap between the classes: 101 is the active state, the active button or the border.
// This is why label_get and label_set test the class together with the id.
enum { CB_ACTIVE = 101 };
enum { RB_ACTIVEBTN = 101, RB_ACTIVE = 102 };
enum { PB_BORDER = 101, PB_ADJUST = 102 };

static const dlg_attr statictext_attrs[] = {
    {AT_STRING, "text", LA_TEXT, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};
static const dlg_attr checkbox_attrs[] = {
    {AT_STRING, "text", LA_TEXT, AA_READ | AA_WRITE},
    {AT_BOOL, "active", CB_ACTIVE, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};
// The activebtn entry can only be read, because it is worked out from the group at each request
// and stored nowhere.
static const dlg_attr radiobutton_attrs[] = {
    {AT_STRING, "text", LA_TEXT, AA_READ | AA_WRITE},
    {AT_STRING, "activebtn", RB_ACTIVEBTN, AA_READ},
    {AT_BOOL, "active", RB_ACTIVE, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};
static const dlg_attr pushbutton_attrs[] = {
    {AT_STRING, "text", LA_TEXT, AA_READ | AA_WRITE},
    {AT_INT, "border", PB_BORDER, AA_READ | AA_WRITE},
    {AT_INT, "adjust", PB_ADJUST, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};

static dlg_status label_create(dlg_object* o, dlg_object* t)
{
    label_data* d = new label_data;
    o->data = d;
    if (t) {
        *d = *(label_data*)t->data;
        return 0;
    }
    // Only the height is set; a width still at 0 is filled in by set_text with the first text.
    o->h = 1;
    if (o->cls == &cls_pushbutton) {
        o->sensitive = 1;
        d->border = 1;
        d->adjust = 2;
    } else if (o->cls != &cls_statictext) {
        // StaticText is left out here. hot_search relies on a label that is not sensitive to hand
        // its hot key to the object that follows.
        o->sensitive = 1;
    }
    return 0;
}

static void statictext_draw(dlg_object* o, const dm_rect& clip)
{
    label_data* d = (label_data*)o->data;
    WINDOW* w = o->slot->win;
    // A full repaint includes the text. It goes to the middle row, the upper of the two when the
    // height is even: heights 3 and 4 both give row 1, counted from 0.
    if (o->redraw & RF_ALL) {
        if (o->h > 1)
            dm_fill(w, clip, dm_attr(o->bgc, A_NORMAL), ' ');
        o->redraw |= RF_TEXT;
    }
    if (o->redraw & RF_TEXT)
        dm_text(w, clip, clip.y + (o->h - 1) / 2, clip.x, 0, dm_attr(o->fgc, A_NORMAL), o->font, d->text.data(),
                d->text.size(), markup_of(o));
}

// CheckBox and RadioButton: the mark, then the text from column 4.
static void mark_draw(dlg_object* o, const dm_rect& clip)
{
    label_data* d = (label_data*)o->data;
    WINDOW* w = o->slot->win;
    bool radio = o->cls == &cls_radiobutton;
    if (o->redraw & RF_ALL) {
        if (o->h > 1)
            dm_fill(w, clip, dm_attr(o->bgc, A_NORMAL), ' ');
        o->redraw |= RF_TEXT | RF_CONTENTS;
    }
    int row = clip.y + (o->h - 1) / 2;
    unsigned fg = dm_attr(o->fgc, A_NORMAL);
    // The mark is repainted for a new state or a focus change, the text only for RF_TEXT, so
    // toggling a box writes just the four cells of the mark.
    if (o->redraw & (RF_CONTENTS | RF_FOCUS)) {
        const char* m = radio ? (d->active ? "(*) " : "( ) ") : (d->active ? "[X] " : "[ ] ");
        dm_text(w, clip, row, clip.x, 4, fg, 0, m, 4, 0);
    }
    if (o->redraw & RF_TEXT)
        dm_text(w, clip, row, clip.x + 4, 0, fg, o->font, d->text.data(), d->text.size(), markup_of(o));
    // The cursor goes to the character between the brackets. The values wait in the slot until
    // draw_cycle, which reads cmode after the drawing.
    if (is_focus(o)) {
        o->slot->cy = row;
        o->slot->cx = clip.x + 1;
        o->slot->cmode = 2;
    }
}

static void pushbutton_draw(dlg_object* o, const dm_rect& clip)
{
    label_data* d = (label_data*)o->data;
    WINDOW* w = o->slot->win;
    unsigned bg = dm_attr(o->bgc, A_NORMAL);
    if (o->redraw & RF_ALL) {
        if (o->h > 1)
            dm_fill(w, clip, bg, ' ');
        o->redraw |= RF_FRAME | RF_TEXT;
    }
    if ((o->redraw & RF_FRAME) && o->h > 2)
        dm_frame(w, clip, clip.y, clip.x, o->w, o->h, bg, d->border);
    int row = clip.y + (o->h - 1) / 2;
    // A focus change repaints the text, since the focus shows in its attributes.
    if (o->redraw & (RF_TEXT | RF_FOCUS)) {
        unsigned a = dm_attr(o->fgc, A_NORMAL);
        if (is_focus(o))
            a = focus_attrs(a);
        // Below three rows there is no room for a frame, so brackets at the ends of the text row
        // take its place. A button one cell wide gets the left one alone.
        if (o->h < 3) {
            dm_put(w, clip, row, clip.x, '[', bg, 0);
            if (o->w > 1)
                dm_put(w, clip, row, clip.x + o->w - 1, ']', bg, 0);
        }
        // The text area leaves out the edge cells. With a width of 12 and the text "Save", inner
        // is 10, tl 4 and free_ 6, so the text starts 3 cells in when centred, 6 when right and 0
        // when left.
        int inner = std::max(o->w - 2, 0);
        int mk = markup_of(o);
        int tl = std::min(dm_label_len(d->text, mk), inner);
        int free_ = inner - tl;
        int lead = d->adjust == 1 ? free_ : d->adjust == 2 ? free_ / 2 : 0;
        int x = clip.x + 1;
        // The cells before the text get the text's attributes, so that the focus highlight covers
        // them too.
        for (int i = 0; i < lead; i++)
            dm_put(w, clip, row, x + i, ' ', a, 0);
        // Just the first line of a text with line breaks is shown on the button.
        size_t end = d->text.find('\n');
        if (end == std::string::npos)
            end = d->text.size();
        // The test matters because 0 is the width that the other label painters pass for a text
        // without a set width.
        if (inner - lead > 0)
            dm_text(w, clip, row, x + lead, inner - lead, a, o->font, d->text.data(), end, mk);
    }
    if (is_focus(o)) {
        o->slot->cy = row;
        o->slot->cx = clip.x + 1;
        o->slot->cmode = 2;
    }
}

// The group of a radio button is its parent's direct children, in child order. Without a parent
// the button is a group of its own.
static dlg_object* radio_first_active(dlg_object* o)
{
    if (!o->parent)
        return ((label_data*)o->data)->active ? o : nullptr;
    for (dlg_object* c = o->parent->first; c; c = c->next)
        if (c->cls == &cls_radiobutton && ((label_data*)c->data)->active)
            return c;
    return nullptr;
}

// Keeps at most one button active per parent: it first clears the active siblings, then sets this
// one. Only buttons whose state changes are marked for repainting.
static void radio_activate(dlg_object* o)
{
    label_data* d = (label_data*)o->data;
    if (o->parent)
        for (dlg_object* c = o->parent->first; c; c = c->next)
            if (c != o && c->cls == &cls_radiobutton && ((label_data*)c->data)->active) {
                ((label_data*)c->data)->active = 0;
                c->redraw |= RF_CONTENTS;
            }
    if (!d->active) {
        d->active = 1;
        o->redraw |= RF_CONTENTS;
    }
}

static dlg_status label_get(dlg_object* o, int id, int, dlg_value* out)
{
    label_data* d = (label_data*)o->data;
    if (id == LA_TEXT) {
        *out = dlg_value::str(d->text);
        return 0;
    }
    if (o->cls == &cls_checkbox && id == CB_ACTIVE) {
        *out = dlg_value::num(d->active);
    } else if (o->cls == &cls_radiobutton && id == RB_ACTIVE) {
        *out = dlg_value::num(d->active);
    } else if (o->cls == &cls_radiobutton && id == RB_ACTIVEBTN) {
        dlg_object* a = radio_first_active(o);
        *out = a ? dlg_value::str(dm_path(a)) : dlg_value();
    } else if (o->cls == &cls_pushbutton && id == PB_BORDER) {
        *out = dlg_value::num(d->border);
    } else if (o->cls == &cls_pushbutton && id == PB_ADJUST) {
        *out = dlg_value::num(d->adjust);
    }
    return 0;
}

static dlg_status label_set(dlg_object* o, int id, int, const dlg_value& v)
{
    label_data* d = (label_data*)o->data;
    if (id == LA_TEXT) {
        // Cells the derived width needs besides the text: two for the edges of a button, four for
        // a mark. "Save" gives a button 6 wide and a CheckBox 8 wide.
        int extra = o->cls == &cls_statictext ? 0 : o->cls == &cls_pushbutton ? 2 : 4;
        set_text(o, d, v.s, extra);
        return 0;
    }
    if (o->cls == &cls_checkbox && id == CB_ACTIVE) {
        // Compared as truth values and stored as 0 or 1, so setting 5 on an active box changes
        // nothing and causes no repaint.
        if ((v.i != 0) != (d->active != 0)) {
            d->active = v.i != 0;
            o->redraw |= RF_CONTENTS;
        }
    } else if (o->cls == &cls_radiobutton && id == RB_ACTIVE) {
        // Turning on goes through radio_activate, which clears the siblings. Turning off touches
        // this button alone and can leave the group without an active one.
        if (v.i) {
            radio_activate(o);
        } else if (d->active) {
            d->active = 0;
            o->redraw |= RF_CONTENTS;
        }
    } else if (o->cls == &cls_pushbutton && id == PB_BORDER) {
        if (v.i < 0 || v.i > 4)
            return DS_BADVALUE;
        if (v.i != d->border) {
            d->border = v.i;
            // The new border is stored at any height, but pushbutton_draw shows a frame only above
            // two rows, so a lower button needs no repaint.
            if (o->h > 2)
                o->redraw |= RF_FRAME;
        }
    } else if (o->cls == &cls_pushbutton && id == PB_ADJUST) {
        if (v.i < 0 || v.i > 2)
            return DS_BADVALUE;
        if (v.i != d->adjust) {
            d->adjust = v.i;
            o->redraw |= RF_TEXT;
        }
    }
    return 0;
}

// KR_ACTIVATE_NZ lets dm_do end the dialog only for a rule other than 0; a box without a rule just
// toggles and the dialog goes on.
static int checkbox_input(dlg_object* o, int key)
{
    if (key != ' ')
        return KR_NOT_TAKEN;
    label_data* d = (label_data*)o->data;
    d->active = !d->active;
    o->redraw |= RF_CONTENTS;
    return KR_ACTIVATE_NZ;
}

// A second space on the active button does not turn it off, but it still reports an activation.
static int radio_input(dlg_object* o, int key)
{
    if (key != ' ')
        return KR_NOT_TAKEN;
    if (!((label_data*)o->data)->active)
        radio_activate(o);
    return KR_ACTIVATE_NZ;
}

// KR_ACTIVATE ends the dialog even with rule 0, unless a callback replaces the rule. Enter is
// taken here before chain_key looks at the dialog's own cr rule.
static int pushbutton_input(dlg_object*, int key)
{
    return key == ' ' || key == 13 ? KR_ACTIVATE : KR_NOT_TAKEN;
}

// The null input entry keeps a StaticText from taking the focus, while label_hotkey still lets its
// marked key be found.
const dlg_class cls_statictext = {"StaticText", label_create, destroy_shared, nullptr, statictext_draw, label_get,
                                  label_set, nullptr, label_hotkey, statictext_attrs, 0, 0};
const dlg_class cls_checkbox = {"CheckBox", label_create, destroy_shared, nullptr, mark_draw, label_get, label_set,
                                checkbox_input, label_hotkey, checkbox_attrs, 1, 0};
const dlg_class cls_radiobutton = {"RadioButton", label_create, destroy_shared, nullptr, mark_draw, label_get,
                                   label_set, radio_input, label_hotkey, radiobutton_attrs, 1, 0};
const dlg_class cls_pushbutton = {"PushButton", label_create, destroy_shared, nullptr, pushbutton_draw, label_get,
                                  label_set, pushbutton_input, label_hotkey, pushbutton_attrs, 1, 0};

// ---- ScrollBar --------------------------------------------------------------

enum { SB_DIRECTION = 100, SB_CUR = 101, SB_MAX = 102, SB_LINE = 103, SB_PAGE = 104 };

static const dlg_attr scrollbar_attrs[] = {
    {AT_BOOL, "direction", SB_DIRECTION, AA_READ | AA_WRITE},
    {AT_INT, "curvalue", SB_CUR, AA_READ | AA_WRITE},
    {AT_INT, "maxvalue", SB_MAX, AA_READ | AA_WRITE},
    {AT_INT, "linemotion", SB_LINE, AA_READ | AA_WRITE},
    {AT_INT, "pagemotion", SB_PAGE, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};

static dlg_status sb_create(dlg_object* o, dlg_object* t)
{
    sb_data* d = new sb_data;
    o->data = d;
    if (t) {
        *d = *(sb_data*)t->data;
        return 0;
    }
    o->sensitive = 1;
    return 0;
}

static void sb_destroy(dlg_object* o)
{
    delete (sb_data*)o->data;
    o->data = nullptr;
}

static void sb_draw(dlg_object* o, const dm_rect& clip)
{
    sb_data* d = (sb_data*)o->data;
    if (!(o->redraw & (RF_ALL | RF_CONTENTS | RF_FOCUS)))
        return;
    WINDOW* w = o->slot->win;
    unsigned a = dm_attr(o->bgc, A_NORMAL);
    bool hor = d->dir != 0;
    int L = hor ? o->w : o->h;
    // The track is what the two arrows leave: a bar of 10 cells has 8. The returns below for a bar
    // without cells or track come first because std::clamp needs an upper bound T of at least 1.
    int T = L - 2;
    auto cell = [&](int i, int ch, unsigned at) {
        if (hor)
            dm_put(w, clip, clip.y, clip.x + i, ch, at, 0);
        else
            dm_put(w, clip, clip.y + i, clip.x, ch, at, 0);
    };
    if (L <= 0)
        return;
    cell(0, hor ? '<' : '^', a);
    if (L > 1)
        cell(L - 1, hor ? '>' : 'v', a);
    if (T <= 0)
        return;
    for (int i = 1; i <= T; i++)
        cell(i, hor ? '-' : '|', a);
    // The thumb always lies on the track, whatever the values are; a bar
    // without a range shows a thumb over the whole track.
    int S, P;
    if (d->max <= 0) {
        S = T;
        P = 0;
    } else {
        // With T 8, max 100 and no page, the thumb is 10 * 8 / 100 = 0, raised to 1 cell. A page
        // of 50 gives 4 cells.
        long long span = d->page ? d->page : L;
        S = (int)std::clamp(span * T / d->max, 1LL, (long long)T);
        long long cur = std::clamp<long long>(d->cur, 0, d->max);
        // Rounded to the nearest cell: cur 50 of 100 on a track of 8 gives (400 + 50) / 100 = 4.
        // At cur 100 it gives 8, which the next step pulls back to 7 for a thumb of one cell.
        P = (int)((T * cur + d->max / 2) / d->max);
        if (P + S > T)
            P = T - S;
        P = std::max(P, 0);
    }
    for (int i = 0; i < S; i++)
        cell(P + 1 + i, ' ', a | A_REVERSE);
    // The cursor sits on the first cell of the thumb; the 1 skips the arrow.
    if (is_focus(o)) {
        o->slot->cy = hor ? clip.y : clip.y + P + 1;
        o->slot->cx = hor ? clip.x + P + 1 : clip.x;
        o->slot->cmode = 2;
    }
}

static dlg_status sb_get(dlg_object* o, int id, int, dlg_value* out)
{
    sb_data* d = (sb_data*)o->data;
    switch (id) {
    case SB_DIRECTION: *out = dlg_value::num(d->dir); break;
    case SB_CUR: *out = dlg_value::num(d->cur); break;
    case SB_MAX: *out = dlg_value::num(d->max); break;
    case SB_LINE: *out = dlg_value::num(d->line); break;
    case SB_PAGE: *out = dlg_value::num(d->page); break;
    }
    return 0;
}

static dlg_status sb_set(dlg_object* o, int id, int, const dlg_value& v)
{
    sb_data* d = (sb_data*)o->data;
    switch (id) {
    case SB_DIRECTION:
        if ((v.i != 0) != (d->dir != 0)) {
            d->dir = v.i != 0;
            o->redraw |= RF_ALL;
        }
        break;
    case SB_CUR:
        if (v.i != d->cur) {
            d->cur = v.i;
            o->redraw |= RF_CONTENTS;
        }
        break;
    case SB_MAX: {
        // A negative maximum becomes 0, which sb_draw shows as a bar without a range. It also
        // keeps the bounds of the std::clamp calls in sb_input in order.
        int32_t m = v.i < 0 ? 0 : v.i;
        if (m != d->max) {
            d->max = m;
            o->redraw |= RF_CONTENTS;
        }
        break;
    }
    case SB_LINE: d->line = v.i; break;
    case SB_PAGE: d->page = v.i; break;
    }
    return 0;
}

static int sb_input(dlg_object* o, int key)
{
    sb_data* d = (sb_data*)o->data;
    bool hor = d->dir != 0;
    // Computed in 64 bits, so that adding a step near the 32-bit limit cannot wrap before the
    // result is limited.
    long long v = d->cur;
    // Without a page size a page key moves by the length of the track, 8 for a bar of 10 cells.
    int page = d->page ? d->page : (hor ? o->w - 2 : o->h - 2);
    if (key == (hor ? KEY_RIGHT : KEY_DOWN))
        v = std::min<long long>(v + d->line, d->max);
    else if (key == (hor ? KEY_LEFT : KEY_UP))
        v = std::max<long long>(v - d->line, 0);
    else if (key == KEY_HOME)
        v = 0;
    else if (key == KEY_LL)
        v = d->max;
    else if (key == KEY_NPAGE)
        v = std::clamp<long long>(v + page, 0, d->max);
    else if (key == KEY_PPAGE)
        v = std::clamp<long long>(v - page, 0, d->max);
    else
        return KR_NOT_TAKEN;
    d->cur = (int32_t)v;
    o->redraw |= RF_CONTENTS;
    return KR_ACTIVATE_NZ;
}

const dlg_class cls_scrollbar = {"ScrollBar", sb_create, sb_destroy, nullptr, sb_draw, sb_get, sb_set, sb_input,
                                 nullptr, scrollbar_attrs, 1, 0};
