// Dialog objects: creation (also as clones of templates), deletion, path
// lookup and the attribute machinery with the common attributes.
#include "dmobj.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "dmdo.h"
#include "dmtext.h"
#include "dmwin.h"

// Keeps each dialog as a tree of dlg_object nodes whose top sits in an entry of dm_slots, and
// finds objects by dotted paths, ignoring case. dm_new builds an object from a class or as a copy
// of an existing one; dm_delete frees a subtree, children first. dm_get and dm_set split a path
// into object, attribute and index, then go to the class's own table or to the common attributes.
// Changes to the look of an object collect as redraw flags, and removed or hidden dialogs are
// reported to the window functions.
dlg_slot dm_slots[DM_SLOTS];

// Serials start at 1 and are not reused, so a number kept after its object is gone finds nothing
// in live rather than a newer object.
static uint64_t next_serial = 1;
static std::unordered_map<uint64_t, dlg_object*> live;

// ---- names ------------------------------------------------------------------

int str_casecmp(const char* s, const char* t)
{
    for (;; s++, t++) {
        int a = std::tolower((unsigned char)*s), b = std::tolower((unsigned char)*t);
        if (a != b || !a)
            return a - b;
    }
}

// Tests whether the whole of s equals the first n characters of t; 0 means yes. It is no prefix
// test and gives no order: with n = 2, ok matches ok.x, but okay and o do not. Callers can so
// compare a name with a piece of a path without copying it.
int str_ncasecmp(const char* s, const char* t, int n)
{
    for (int i = 0; i < n; i++) {
        if (!s[i] || std::tolower((unsigned char)s[i]) != std::tolower((unsigned char)t[i]))
            return 1;
    }
    return s[n] ? 1 : 0;
}

// The rule keeps out the dot that separates names in a path and the bracket that starts an
// attribute index.
int dm_valid_name(const char* s, size_t n)
{
    if (n == 0)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!std::isalnum((unsigned char)s[i]) && s[i] != '_')
            return 0;
    return 1;
}

// Runs parallel to class_list_names: the position of a name selects the class, so a new class must
// go in at the same place in both.
static const dlg_class* const class_list[] = {
    &cls_dialog,   &cls_groupbox,  &cls_statictext, &cls_checkbox, &cls_radiobutton,
    &cls_pushbutton, &cls_scrollbar, &cls_edittext, &cls_listbox,  &cls_helptext,
};
static const char* const class_list_names[] = {
    "dialog", "groupbox", "statictext", "checkbox", "radiobutton",
    "pushbutton", "scrollbar", "edittext", "listbox", "helptext",
};

const dlg_class* dm_class_by_name(const char* name)
{
    for (size_t i = 0; i < sizeof class_list / sizeof class_list[0]; i++)
        if (!str_casecmp(class_list_names[i], name))
            return class_list[i];
    return nullptr;
}


// ---- lookup -----------------------------------------------------------------

static dlg_object* find_child(dlg_object* p, const char* name, int n)
{
    for (dlg_object* c = p->first; c; c = c->next)
        if (!str_ncasecmp(c->name.c_str(), name, n))
            return c;
    return nullptr;
}

// Descends one name at a time: main.grp.ok looks for main among the dialogs, then grp among its
// children, then ok. A negative n means the whole string; otherwise only the first n characters
// count, so dm_new and resolve can pass a full path with the length of its object part. Null comes
// back as soon as one step fails.
dlg_object* dm_find(const char* path, int n)
{
    if (!path)
        return nullptr;
    if (n < 0)
        n = (int)std::strlen(path);
    dlg_object* o = nullptr;
    int i = 0;
    for (;;) {
        int j = i;
        while (j < n && path[j] != '.')
            j++;
        if (!o) {
            for (auto& s : dm_slots)
                if (s.top && !str_ncasecmp(s.top->name.c_str(), path + i, j - i)) {
                    o = s.top;
                    break;
                }
        } else {
            o = find_child(o, path + i, j - i);
        }
        if (!o)
            return nullptr;
        if (j >= n)
            return o;
        i = j + 1;
    }
}

std::string dm_path(const dlg_object* o)
{
    std::string p;
    for (; o; o = o->parent)
        p = p.empty() ? o->name : o->name + "." + p;
    return p;
}

int dm_depth(const dlg_object* o)
{
    int d = 0;
    for (; o; o = o->parent)
        d++;
    return d;
}

dlg_object* dm_by_serial(uint64_t serial)
{
    auto it = live.find(serial);
    return it == live.end() ? nullptr : it->second;
}

void dm_mark_tree(dlg_object* o, uint32_t flags)
{
    o->redraw |= flags;
    for (dlg_object* c = o->first; c; c = c->next)
        dm_mark_tree(c, flags);
}

// ---- creation ---------------------------------------------------------------

static dlg_object* alloc_object(const dlg_class* cls, const char* name, size_t n)
{
    dlg_object* o = new dlg_object;
    o->cls = cls;
    o->name.assign(name, n);
    o->serial = next_serial++;
    live[o->serial] = o;
    return o;
}

// Neither unlinks the object nor calls destroy; where these apply, the caller must do them first.
static void free_object(dlg_object* o)
{
    live.erase(o->serial);
    delete o;
}

static void link_last(dlg_object* p, dlg_object* o)
{
    o->parent = p;
    o->prev = p->last;
    o->next = nullptr;
    if (p->last)
        p->last->next = o;
    else
        p->first = o;
    p->last = o;
}

// Takes the object out of the sibling list but leaves its parent pointer set, which delete_object
// still relies on.
static void unlink(dlg_object* o)
{
    dlg_object* p = o->parent;
    if (!p)
        return;
    if (o->prev)
        o->prev->next = o->next;
    else
        p->first = o->next;
    if (o->next)
        o->next->prev = o->prev;
    else
        p->last = o->prev;
    o->next = o->prev = nullptr;
}

// A child starts as part of its parent's dialog: visible, with the parent's
// colour bits.
static void init_child(dlg_object* p, dlg_object* o)
{
    // Slot and parent are set before create runs and before link_last, so create can already look
    // upwards although the parent does not list the child yet.
    o->slot = p->slot;
    o->parent = p;
    o->visible = 1;
    // Only bits 16 to 23 are inherited: a parent colour of 0x123456 gives the child 0x120000.
    o->fgc = p->fgc & 0xFF0000;
    o->bgc = p->bgc & 0xFF0000;
    o->redraw = RF_ALL;
}

// Name, class, links, slot, serial and redraw flags stay the object's own. Data of the class is
// not copied here; create receives the template for that.
static void copy_common(dlg_object* o, const dlg_object* t)
{
    o->x = t->x;
    o->y = t->y;
    o->w = t->w;
    o->h = t->h;
    o->visible = t->visible;
    o->sensitive = t->sensitive;
    o->rule = t->rule;
    o->help = t->help;
    o->udata = t->udata;
    o->fgc = t->fgc;
    o->bgc = t->bgc;
    o->font = t->font;
    o->function = t->function;
    o->evmask = t->evmask;
    o->kbind = t->kbind;
}

// Makes a child without the name, duplicate and accept_child checks of dm_new. The internal mark
// keeps it out of snapshot. If create fails, the result is null and nothing has been linked.
dlg_object* dm_new_internal(dlg_object* parent, const dlg_class* cls, const char* name)
{
    dlg_object* o = alloc_object(cls, name, std::strlen(name));
    init_child(parent, o);
    o->internal = 1;
    if (cls->create && cls->create(o, nullptr)) {
        free_object(o);
        return nullptr;
    }
    link_last(parent, o);
    return o;
}

// The template's subtree as it stands before the clone is linked, so that
// cloning a template into one of its own descendants copies the tree once.
struct tmpl_node {
    dlg_object* o;
    std::vector<tmpl_node> kids;
};

static void snapshot(dlg_object* t, tmpl_node* n)
{
    n->o = t;
    for (dlg_object* c = t->first; c; c = c->next) {
        if (c->internal)
            continue;   // scroll bars belong to their text object, which makes its own
        n->kids.emplace_back();
        // The address of the last element holds during the call because the recursion grows only
        // that element's own kids; n->kids grows again after it returns.
        snapshot(c, &n->kids.back());
    }
}

// Rebuilds the snapshot below o, parents before children. copy_common runs after create and
// overwrites the starting values from init_child, so a hidden template child gives a hidden copy.
static dlg_status clone_children(dlg_object* o, const tmpl_node& t)
{
    for (const tmpl_node& k : t.kids) {
        dlg_object* c = alloc_object(k.o->cls, k.o->name.data(), k.o->name.size());
        init_child(o, c);
        if (c->cls->create) {
            if (dlg_status st = c->cls->create(c, k.o)) {
                free_object(c);
                return st;
            }
        }
        copy_common(c, k.o);
        c->redraw = RF_ALL;
        link_last(o, c);
        if (dlg_status st = clone_children(c, k))
            return st;
    }
    return 0;
}

// clsname is tried as a class name first and then as the path of an object to copy, so a dialog
// named like a class cannot be used as a template. The checks of name, parent, depth and free slot
// come before anything is allocated, so their failure leaves the trees as they were.
dlg_status dm_new(const char* path, const char* clsname)
{
    if (!path || !clsname)
        return DS_GENERAL;
    const dlg_class* cls = dm_class_by_name(clsname);
    dlg_object* tmpl = nullptr;
    if (!cls) {
        tmpl = dm_find(clsname);
        if (!tmpl)
            return DS_BADVALUE;
        cls = tmpl->cls;
    }
    const char* dot = std::strrchr(path, '.');
    const char* name = dot ? dot + 1 : path;
    size_t nlen = std::strlen(name);
    if (!dm_valid_name(name, nlen))
        return DS_BADPATH;
    dlg_object* parent = nullptr;
    dlg_slot* slot = nullptr;
    if (dot) {
        parent = dm_find(path, (int)(dot - path));
        if (!parent)
            return DS_BADPATH;
        if (find_child(parent, name, (int)nlen))
            return DS_DUPNAME;
        if (!parent->cls->accept_child)
            return DS_REFUSED;
        // Path texts and the drawing walk reach this many names.
        if (dm_depth(parent) >= DM_MAX_LEVELS)
            return DS_NOSPACE;
    } else {
        for (auto& s : dm_slots)
            if (s.top && !str_ncasecmp(s.top->name.c_str(), name, (int)nlen))
                return DS_DUPNAME;
        for (auto& s : dm_slots)
            if (!s.top) {
                slot = &s;
                break;
            }
        if (!slot)
            return DS_NOSPACE;
    }
    tmpl_node snap{};
    if (tmpl)
        snapshot(tmpl, &snap);
    dlg_object* o = alloc_object(cls, name, nlen);
    if (parent) {
        init_child(parent, o);
    } else {
        *slot = dlg_slot();
        slot->top = o;
        o->slot = slot;
        o->redraw = RF_ALL;
    }
    // Serves failures before linking, so there is no sibling list to repair. It does not call
    // destroy, which is due only once create has succeeded.
    auto undo = [&] {
        if (slot)
            *slot = dlg_slot();
        free_object(o);
    };
    if (cls->create) {
        if (dlg_status st = cls->create(o, tmpl)) {
            undo();
            return st;
        }
    }
    if (parent) {
        // The parent sees the child created but not yet linked and may refuse it. create has
        // succeeded by now, so destroy must run before the object is freed.
        if (dlg_status st = parent->cls->accept_child(parent, o)) {
            if (cls->destroy)
                cls->destroy(o);
            undo();
            return st;
        }
    }
    if (tmpl) {
        copy_common(o, tmpl);
        if (!parent)
            o->visible = tmpl->visible;
    }
    // Linked after the last step that can call undo, so a refused object was never reachable from
    // its parent.
    if (parent)
        link_last(parent, o);
    if (tmpl)
        return clone_children(o, snap);
    return 0;
}

// ---- deletion ---------------------------------------------------------------

static int contains(const dlg_object* root, const dlg_object* o)
{
    for (; o; o = o->parent)
        if (o == root)
            return 1;
    return 0;
}

// Unlinking each child moves o->first on, which ends the loop. destroy runs when the children are
// gone but the object itself is still allocated.
static void free_tree(dlg_object* o)
{
    while (dlg_object* c = o->first) {
        unlink(c);
        free_tree(c);
    }
    if (o->cls->destroy)
        o->cls->destroy(o);
    free_object(o);
}

// The order matters: window, parent text and focus let go of the object while it still exists,
// then the tree is freed, and a dialog's slot is emptied last.
static void delete_object(dlg_object* o)
{
    dlg_slot* s = o->slot;
    if (!o->parent) {
        dm_win_remove(s);
    } else {
        // A visible child uncovers what lay under it, so the parent's whole tree is drawn again.
        if (o->visible)
            dm_mark_tree(o->parent, RF_ALL);
        if (o->parent->cls->text)
            dt_forget_child(o->parent, o);
        unlink(o);
    }
    // The focus may sit anywhere below o. The test climbs parent pointers from it, so it must come
    // before free_tree.
    if (s->focus && contains(o, s->focus))
        s->focus = nullptr;
    // Works after the unlink because unlink keeps o->parent; if it were cleared, deleting a child
    // would empty the whole dialog's slot.
    bool dialog = !o->parent;
    free_tree(o);
    if (dialog)
        *s = dlg_slot();
}

dlg_status dm_delete(const char* path)
{
    dlg_object* o = dm_find(path);
    if (!o)
        return DS_BADPATH;
    bool dialog = !o->parent;
    delete_object(o);
    if (dialog)
        dm_win_update();
    return 0;
}

void dm_delete_all()
{
    bool any = false;
    for (auto& s : dm_slots)
        if (s.top) {
            delete_object(s.top);
            any = true;
        }
    if (any)
        dm_win_update();
}

// ---- attributes -------------------------------------------------------------

enum {
    CA_CLASS, CA_ID, CA_X, CA_Y, CA_W, CA_H, CA_VISIBLE, CA_SENSITIVE, CA_RULE, CA_FOCUS,
    CA_HELP, CA_UDATA, CA_FGC, CA_BGC, CA_FONT, CA_FUNCTION, CA_EVMASK, CA_FIRST, CA_NEXT,
    CA_KBCODE, CA_FOCUSOBJ, CA_KBIND,
};

// resolve checks access and dm_set checks type: kbcode can only be written, class, first, next and
// focusobj only read, and kbind alone takes a nonzero index. The entry of type -1 ends the table
// for find_attr and dm_attr_walk.
static const dlg_attr common_attrs[] = {
    {AT_STRING, "class", CA_CLASS, AA_READ},
    {AT_STRING, "id", CA_ID, AA_READ | AA_WRITE},
    {AT_INT, "x", CA_X, AA_READ | AA_WRITE},
    {AT_INT, "y", CA_Y, AA_READ | AA_WRITE},
    {AT_INT, "w", CA_W, AA_READ | AA_WRITE},
    {AT_INT, "h", CA_H, AA_READ | AA_WRITE},
    {AT_BOOL, "visible", CA_VISIBLE, AA_READ | AA_WRITE},
    {AT_BOOL, "sensitive", CA_SENSITIVE, AA_READ | AA_WRITE},
    {AT_INT, "rule", CA_RULE, AA_READ | AA_WRITE},
    {AT_BOOL, "focus", CA_FOCUS, AA_READ | AA_WRITE},
    {AT_STRING, "help", CA_HELP, AA_READ | AA_WRITE},
    {AT_ANY, "udata", CA_UDATA, AA_READ | AA_WRITE},
    {AT_INT, "fgc", CA_FGC, AA_READ | AA_WRITE},
    {AT_INT, "bgc", CA_BGC, AA_READ | AA_WRITE},
    {AT_INT, "font", CA_FONT, AA_READ | AA_WRITE},
    {AT_STRING, "function", CA_FUNCTION, AA_READ | AA_WRITE},
    {AT_INT, "evmask", CA_EVMASK, AA_READ | AA_WRITE},
    {AT_STRING, "first", CA_FIRST, AA_READ},
    {AT_STRING, "next", CA_NEXT, AA_READ},
    {AT_INT, "kbcode", CA_KBCODE, AA_WRITE},
    {AT_STRING, "focusobj", CA_FOCUSOBJ, AA_READ},
    {AT_INT, "kbind", CA_KBIND, AA_READ | AA_WRITE | AA_INDEX},
    {-1, nullptr, 0, 0},
};

static const dlg_attr* find_attr(const dlg_attr* t, const char* name, int n)
{
    for (; t && t->type != -1; t++)
        if (!str_ncasecmp(t->name, name, n))
            return t;
    return nullptr;
}

// Position of the dialog walk of "first" and "next" without an object.
static int walk_pos = -1;

static dlg_status common_get(dlg_object* o, int id, int index, dlg_value* out)
{
    if (!o) {
        if (id == CA_FIRST || id == CA_NEXT) {
            // With dialogs in slots 0 and 2, first gives slot 0, next gives slot 2, and another
            // next gives a default dlg_value with status 0. The position is shared by all callers,
            // and a next without an earlier first begins at slot 0.
            int from = id == CA_FIRST ? 0 : walk_pos + 1;
            *out = dlg_value();
            for (int i = from < 0 ? 0 : from; i < DM_SLOTS; i++)
                if (dm_slots[i].top) {
                    walk_pos = i;
                    *out = dlg_value::str(dm_slots[i].top->name);
                    return 0;
                }
            walk_pos = DM_SLOTS;
            return 0;
        }
        return DS_BADATTR;
    }
    switch (id) {
    case CA_CLASS: *out = dlg_value::str(o->cls->name); return 0;
    case CA_ID: *out = dlg_value::str(o->name); return 0;
    case CA_X: *out = dlg_value::num(o->x); return 0;
    case CA_Y: *out = dlg_value::num(o->y); return 0;
    case CA_W: *out = dlg_value::num(o->w); return 0;
    case CA_H: *out = dlg_value::num(o->h); return 0;
    case CA_VISIBLE: *out = dlg_value::num(o->visible); return 0;
    case CA_SENSITIVE: *out = dlg_value::num(o->sensitive); return 0;
    case CA_RULE: *out = dlg_value::num(o->rule); return 0;
    case CA_FOCUS: *out = dlg_value::num(o->slot->focus == o); return 0;
    case CA_HELP: *out = dlg_value::str(o->help); return 0;
    case CA_UDATA: *out = o->udata; return 0;
    case CA_FGC: *out = dlg_value::num(o->fgc); return 0;
    case CA_BGC: *out = dlg_value::num(o->bgc); return 0;
    case CA_FONT: *out = dlg_value::num(o->font); return 0;
    case CA_FUNCTION: *out = dlg_value::str(o->function); return 0;
    case CA_EVMASK: *out = dlg_value::num(o->evmask); return 0;
    case CA_FIRST: *out = o->first ? dlg_value::str(dm_path(o->first)) : dlg_value(); return 0;
    case CA_NEXT: *out = o->next ? dlg_value::str(dm_path(o->next)) : dlg_value(); return 0;
    case CA_FOCUSOBJ:
        *out = o->slot->focus ? dlg_value::str(dm_path(o->slot->focus)) : dlg_value();
        return 0;
    // Reading goes by position: index 0 gives the number of pairs, and 1 up to that number give
    // the index each pair was stored under. After storing under 65 and then 13, kbind[0] is 2 and
    // kbind[2] is 13.
    case CA_KBIND:
        if (!index) {
            *out = dlg_value::num((int32_t)o->kbind.size());
            return 0;
        }
        if (index < 1 || index > (int)o->kbind.size())
            return DS_BADVALUE;
        *out = dlg_value::num(o->kbind[(size_t)index - 1].first);
        return 0;
    }
    return DS_GENERAL;
}

// Empty is allowed and leaves the object without a function. Otherwise at most 15 characters, a
// capital first and then only lower-case letters, digits or underscores: On_ok passes, OnOk does
// not.
static int valid_function_name(const std::string& f)
{
    if (f.empty())
        return 1;
    if (f.size() > 15 || f[0] < 'A' || f[0] > 'Z')
        return 0;
    for (size_t i = 1; i < f.size(); i++) {
        char c = f[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return 0;
    }
    return 1;
}

// A new position or size: negative positions centre the object.
static void set_pos(dlg_object* o, int32_t* field, int32_t v, bool horizontal)
{
    if (v < 0) {
        // Centring uses the sizes of this moment, so set the size before a negative position. A
        // width of 20 in a parent 80 wide gives x = 30; an object wider than its surroundings can
        // end up with a negative x.
        int outer = o->parent ? (horizontal ? o->parent->w : o->parent->h)
                              : (horizontal ? dm_screen_cols() : dm_screen_lines());
        v = (outer - (horizontal ? o->w : o->h)) / 2;
    }
    if (v == *field)
        return;
    *field = v;
    // Moving uncovers the old place, which the parent and its other children have to fill again.
    if (o->parent)
        dm_mark_tree(o->parent, RF_ALL);
    else
        o->redraw |= RF_ALL;
}

static void set_size(dlg_object* o, int32_t* field, int32_t v)
{
    if (v == *field)
        return;
    // Only shrinking uncovers part of the parent; a growing object covers its new area itself, so
    // marking it alone is enough.
    bool shrink = v < *field;
    *field = v;
    if (o->parent && shrink)
        dm_mark_tree(o->parent, RF_ALL);
    else
        o->redraw |= RF_ALL;
}

static dlg_status common_set(dlg_object* o, int id, int index, const dlg_value& v)
{
    switch (id) {
    case CA_ID: {
        // Names are compiled into callback texts: the rule of creation holds.
        if (!dm_valid_name(v.s.data(), v.s.size()))
            return DS_BADPATH;
        if (o->parent) {
            for (dlg_object* c = o->parent->first; c; c = c->next)
                if (!str_casecmp(c->name.c_str(), v.s.c_str()))
                    return DS_DUPNAME;
        } else {
            for (auto& s : dm_slots)
                if (s.top && !str_casecmp(s.top->name.c_str(), v.s.c_str()))
                    return DS_DUPNAME;
        }
        o->name = v.s;
        return 0;
    }
    case CA_X: set_pos(o, &o->x, v.i, true); return 0;
    case CA_Y: set_pos(o, &o->y, v.i, false); return 0;
    case CA_W: set_size(o, &o->w, v.i); return 0;
    case CA_H: set_size(o, &o->h, v.i); return 0;
    case CA_VISIBLE: {
        int nv = v.i != 0;
        if (nv == o->visible)
            return 0;
        o->visible = nv;
        o->redraw |= RF_ALL;
        // Hiding a child has its surroundings redrawn, and hiding a dialog removes its window at
        // once. Showing only leaves the redraw mark set above.
        if (!nv) {
            if (o->parent) {
                dm_mark_tree(o->parent, RF_ALL);
            } else {
                dm_win_remove(o->slot);
                dm_win_update();
            }
        }
        return 0;
    }
    case CA_SENSITIVE: o->sensitive = v.i != 0; return 0;
    case CA_RULE: o->rule = v.i; return 0;
    case CA_EVMASK: o->evmask = v.i; return 0;
    case CA_FOCUS:
        return dm_focus_move(o, 0) ? 0 : DS_NOFOCUS;
    case CA_HELP: o->help = v.s; return 0;
    case CA_UDATA: o->udata = v; return 0;
    case CA_FGC:
    case CA_BGC: {
        int32_t* f = id == CA_FGC ? &o->fgc : &o->bgc;
        if (*f != v.i) {
            *f = v.i;
            dm_mark_tree(o, RF_ALL);
        }
        return 0;
    }
    case CA_FONT:
        if (o->font != v.i) {
            o->font = v.i;
            o->redraw |= RF_TEXT;
        }
        return 0;
    case CA_FUNCTION:
        if (!valid_function_name(v.s))
            return DS_BADVALUE;
        o->function = v.s;
        return 0;
    case CA_KBCODE:
        // Writing kbcode hands the value to the class as input. Without an input handler the write
        // succeeds with no effect; input that is not taken gives DS_BADVALUE.
        if (!o->cls->input)
            return 0;
        return o->cls->input(o, v.i) == KR_NOT_TAKEN ? DS_BADVALUE : 0;
    case CA_KBIND: {
        // Unlike reading, writing uses the index stored in the pair: on an empty list kbind[13] =
        // 1 adds (13, 1), and kbind[13] = 0 removes it again. Index 0 clears the whole list
        // whatever the value.
        if (!index) {
            o->kbind.clear();
            return 0;
        }
        auto it = o->kbind.begin();
        for (; it != o->kbind.end(); ++it)
            if (it->first == index)
                break;
        if (v.i == 0) {
            if (it != o->kbind.end())
                o->kbind.erase(it);
            if (o->kbind.empty())
                o->kbind.shrink_to_fit();
        } else if (it == o->kbind.end()) {
            o->kbind.emplace_back(index, v.i);
        }
        return 0;
    }
    }
    return DS_GENERAL;
}

// Splits an attribute path: the object (null when the path starts with the
// dot), the attribute entry (class first, then common) and the index.
struct attr_ref {
    dlg_object* o;
    const dlg_attr* a;
    bool common;
    int index;
};

// Splits at the last dot: main.ok.kbind[13] gives the object main.ok, the attribute kbind and
// index 13, while .first has no object. Base 0 lets [0x0D] mean 13 too. need is the AA_ flag the
// caller requires. A path without a dot gives DS_BADPATH, an unknown or unsuitable attribute
// DS_BADATTR.
static dlg_status resolve(const char* path, int need, attr_ref* r)
{
    if (!path)
        return DS_GENERAL;
    const char* dot = std::strrchr(path, '.');
    const char* an = dot ? dot + 1 : path;
    r->o = nullptr;
    if (dot && dot != path) {
        r->o = dm_find(path, (int)(dot - path));
        if (!r->o)
            return DS_BADPATH;
    } else if (!dot) {
        return DS_BADPATH;
    }
    const char* br = std::strchr(an, '[');
    int n = br ? (int)(br - an) : (int)std::strlen(an);
    r->index = 0;
    if (br) {
        char* end;
        long v = std::strtol(br + 1, &end, 0);
        if (*end != ']')
            return DS_BADATTR;
        r->index = (int)v;
    }
    // A class entry hides a common one of the same name, and common tells dm_get and dm_set whose
    // id it is.
    r->a = r->o ? find_attr(r->o->cls->attrs, an, n) : nullptr;
    r->common = !r->a;
    if (!r->a)
        r->a = find_attr(common_attrs, an, n);
    if (!r->a)
        return DS_BADATTR;
    if (!(r->a->access & need) || (r->index && !(r->a->access & AA_INDEX)))
        return DS_BADATTR;
    // first and next alone work without an object. They are read-only, so dm_set never gets a null
    // r->o from here.
    if (!r->o && !(r->common && (r->a->id == CA_FIRST || r->a->id == CA_NEXT)))
        return DS_BADATTR;
    return 0;
}

dlg_status dm_get(const char* path, dlg_value* out)
{
    attr_ref r;
    if (dlg_status st = resolve(path, AA_READ, &r))
        return st;
    *out = dlg_value();
    if (!r.common)
        return r.o->cls->get ? r.o->cls->get(r.o, r.a->id, r.index, out) : DS_GENERAL;
    return common_get(r.o, r.a->id, r.index, out);
}

dlg_status dm_set(const char* path, const dlg_value& v)
{
    attr_ref r;
    if (dlg_status st = resolve(path, AA_WRITE, &r))
        return st;
    // Booleans are passed as integers. AT_ANY has no case here, so udata takes a value of either
    // type.
    switch (r.a->type) {
    case AT_STRING:
        if (v.type != DV_STRING)
            return DS_BADTYPE;
        break;
    case AT_BOOL:
    case AT_INT:
        if (v.type != DV_INT)
            return DS_BADTYPE;
        break;
    }
    if (!r.common)
        return r.o->cls->set ? r.o->cls->set(r.o, r.a->id, r.index, v) : DS_GENERAL;
    if (dlg_status st = common_set(r.o, r.a->id, r.index, v))
        return st;
    // Once a common attribute is stored, the class is given the same id and value and can react.
    // Its status is ignored, as the change has already been made.
    if (r.a->id != CA_KBIND && r.o->cls->set)
        r.o->cls->set(r.o, r.a->id, r.index, v);
    return 0;
}

// Calls fn for attributes whose access equals pattern exactly; containing it is not enough.
// AA_READ | AA_WRITE thus leaves out kbind, which also has AA_INDEX. Common attributes come first,
// then the class's own, and those whose getter fails are skipped. o must not be null.
void dm_attr_walk(dlg_object* o, int pattern,
                  void (*fn)(void* ctx, const char* name, const dlg_value& v), void* ctx)
{
    for (const dlg_attr* a = common_attrs; a->type != -1; a++) {
        if (a->access != pattern)
            continue;
        dlg_value v;
        if (common_get(o, a->id, 0, &v) == 0)
            fn(ctx, a->name, v);
    }
    for (const dlg_attr* a = o->cls->attrs; a && a->type != -1; a++) {
        if (a->access != pattern)
            continue;
        dlg_value v;
        if (o->cls->get && o->cls->get(o, a->id, 0, &v) == 0)
            fn(ctx, a->name, v);
    }
}
