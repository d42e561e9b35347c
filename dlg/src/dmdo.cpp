// The dialog run loop (DLG DO): focus order, key reading, the focus chain,
// rules, hot keys and callbacks.
#include "dmdo.h"

#include <cctype>

#include "crtcurses.h"
#include "dmwin.h"
#include "map.h"
#include "scrinit.h"
#include "termio.h"
#include "update.h"

// Hook through which dm_callback_of reports events to the program; null means that there is none.
// dm_do takes an answer other than RULE_NONE to a rule or help event in place of the object's
// rule.
int (*dm_callback)(const char* fn, const char* path, int ev) = nullptr;
// Toggled by the insert key in read_key and cleared by offer_focus_entry, so each object entered
// starts with it off.
int dm_insert_mode = 0;


// ---- focus ----------------------------------------------------------------

int dm_focusable(const dlg_object* o)
{
    if (!o || !o->cls->input)
        return 0;
    // An insensitive or hidden container shuts out everything inside it. The loop stops before the
    // top object, so the state of the dialog itself is not tested.
    for (const dlg_object* a = o; a->parent; a = a->parent)
        if (!a->sensitive || !a->visible)
            return 0;
    return 1;
}

// Searches p, its following siblings and their children, an object before its children. It does
// not climb; callers that need more go up the parents themselves.
static dlg_object* next_focusable(dlg_object* p)
{
    for (dlg_object* c = p; c; c = c->next) {
        if (dm_focusable(c))
            return c;
        if (c->first)
            if (dlg_object* r = next_focusable(c->first))
                return r;
    }
    return nullptr;
}

static dlg_object* prev_focusable(dlg_object* p)
{
    for (dlg_object* c = p; c; c = c->prev) {
        if (dm_focusable(c))
            return c;
        if (c->last)
            if (dlg_object* r = prev_focusable(c->last))
                return r;
    }
    return nullptr;
}

int dm_callback_of(dlg_object* o, int ev)
{
    if (!o || o->function.empty() || !(o->evmask & ev) || !dm_callback)
        return RULE_NONE;
    // Copies, because the callback may delete the object while the strings are still in use.
    std::string fn = o->function, path = dm_path(o);
    return dm_callback(fn.c_str(), path.c_str(), ev);
}

void dm_set_focus(dlg_object* o)
{
    if (!o)
        return;
    dlg_slot* s = o->slot;
    if (s->focus == o)
        return;
    // The serial finds the object again after the callback, where the pointer might be stale.
    uint64_t serial = o->serial;
    if (dlg_object* old = s->focus) {
        old->redraw |= RF_FOCUS;
        dm_callback_of(old, EV_FOCUS_OUT);
        // The callback may have deleted the object that is to take the focus.
        o = dm_by_serial(serial);
        if (!o)
            return;
        s = o->slot;
    }
    o->redraw |= RF_FOCUS;
    // Set before the EV_FOCUS_IN callback, so that the callback already finds the new focus.
    // Nothing touches o after it, as it may be deleted there.
    s->focus = o;
    s->cmode = 2;
    dm_callback_of(o, EV_FOCUS_IN);
}

dlg_object* dm_focus_move(dlg_object* o, int dir)
{
    dlg_object* d = o->slot->top;
    dlg_object* hit = nullptr;
    // Climbs until a level offers a target. A direction of 0 starts at the object itself, the
    // others beside it.
    for (dlg_object* a = o; a && a != d && !hit; a = a->parent) {
        if (dir > 0)
            hit = next_focusable(a->next);
        else if (dir < 0)
            hit = prev_focusable(a->prev);
        else
            hit = next_focusable(a);
    }
    // Nothing further in this direction: wrap round to the other end of the dialog.
    if (!hit)
        hit = dir < 0 ? prev_focusable(d->last) : next_focusable(d->first);
    if (!hit)
        return nullptr;
    // Taken before the callbacks run, since they may delete hit or move the focus on. The result
    // is the focus as it then stands, which need not be hit.
    dlg_slot* s = hit->slot;
    dm_set_focus(hit);
    return s->focus;
}

// ---- tree dump ------------------------------------------------------------

struct dump_ctx {
    FILE* fp;
    int indent;
    dlg_object* o;
};

static void dump_attr(void* c, const char* name, const dlg_value& v)
{
    dump_ctx* d = (dump_ctx*)c;
    // A password's text stays on the screen, as stars.
    if (d->o->cls->text && !str_casecmp(name, "content")) {
        dlg_value pw;
        if (d->o->cls->get(d->o, 123, 0, &pw) == 0 && pw.type == DV_INT && pw.i)
            return;
    }
    // Empty strings and zero numbers are left out of the dump.
    if (v.type == DV_STRING && !v.s.empty())
        std::fprintf(d->fp, "%*s %s = \"%s\"\n", d->indent, "", name, v.s.c_str());
    else if (v.type == DV_INT && v.i)
        std::fprintf(d->fp, "%*s %s = %d\n", d->indent, "", name, v.i);
}

static void dump_tree(dlg_object* o, FILE* fp, int indent)
{
    std::fprintf(fp, "%*s%s %s {\n", indent, "", o->cls->name, o->name.c_str());
    dump_ctx c{fp, indent, o};
    dm_attr_walk(o, AA_READ | AA_WRITE, dump_attr, &c);
    std::fprintf(fp, "\n");
    for (dlg_object* k = o->first; k; k = k->next)
        dump_tree(k, fp, indent + 1);
    std::fprintf(fp, "%*s}\n", indent, "");
}

void dm_dump(dlg_object* o, FILE* fp) { dump_tree(o, fp, 0); }

// ---- keys -----------------------------------------------------------------

static int alt_mode = 0;

// One key for the loop; *res: 0 a key, 1 an alt combination, -1 no more keys.
static int read_key(dlg_slot* s, int* res)
{
    // Escape is a prefix: it is remembered here, and the next key gives the meaning. Escape twice
    // yields a plain 27; an unknown pair beeps and both keys are dropped.
    bool esc = false;
    for (;;) {
        int k = tt_getkey();
        if (k < 0) {
            *res = -1;
            return -1;
        }
        if (k < 256)
            k = map_base_in[k];
        *res = 0;
        if (esc) {
            esc = false;
            // Escape then Tab becomes KEY_A1, which dm_do takes as a move to the previous object.
            if (k == 9)
                return KEY_A1;
            if (k == KEY_LEFT)
                return 1;
            if (k == KEY_RIGHT)
                return 5;
            if (k == 24) {
                if (s->top)
                    dm_dump(s->top, stderr);
                continue;
            }
            if (k == 27)
                return 27;
            tt_beep();
            continue;
        }
        // Toggling means that a second press of the alt key cancels the first.
        if (s->alt && k == s->alt) {
            alt_mode = !alt_mode;
            continue;
        }
        // The key after the alt key is returned as it is, before the special keys below are looked
        // at.
        if (alt_mode) {
            alt_mode = 0;
            *res = 1;
            return k;
        }
        switch (k) {
        case KEY_BREAK:
        case 0:
        case KEY_F(13):
            tt_beep();
            continue;
        case 12:
        case 127:
        case KEY_REFRESH:
            scr_redraw();
            dm_screen_ctl(1);
            s->cmode = 2;
            continue;
        case 27:
            esc = true;
            continue;
        case 14:
            return KEY_F(9);
        case KEY_BACKSPACE:
            return 8;
        case KEY_IC:
            // The key returned tells the control which mode now holds, not which key was pressed.
            dm_insert_mode = !dm_insert_mode;
            return dm_insert_mode ? KEY_IC : KEY_EIC;
        case KEY_EIC:
            dm_insert_mode = 0;
            return KEY_EIC;
        }
        return k;
    }
}

// The focus chain's handling of key k at f: the key result, the rule in
// *rule and the object whose input took it in *who.
static int chain_key(dlg_object* f, int k, int* rule, dlg_object** who)
{
    // Key bindings of the whole chain come before any control's input, so a binding on the dialog
    // overrides even the focused control. When nothing takes the key, *rule and *who stay unset.
    for (dlg_object* a = f; a; a = a->parent)
        for (auto& b : a->kbind)
            if (b.first == k) {
                *rule = b.second;
                *who = f;
                return KR_ACTIVATE;
            }
    for (dlg_object* a = f; a; a = a->parent)
        if (a->cls->input) {
            int r = a->cls->input(a, k);
            if (r != KR_NOT_TAKEN) {
                *rule = a->rule;
                *who = a;
                return r;
            }
        }
    dlg_slot* s = f->slot;
    if (k == 13 && s->keys[0]) {
        *rule = s->keys[0];
        *who = f;
        return KR_ACTIVATE;
    }
    // The index is the number of the function key, so F1 uses keys[1]. A rule of -1 there makes
    // dm_do show help.
    if (k >= KEY_F(1) && k <= KEY_F(9) && s->keys[k - KEY_F(0)]) {
        *rule = s->keys[k - KEY_F(0)];
        *who = f;
        return KR_ACTIVATE;
    }
    return KR_NOT_TAKEN;
}

// Hot key search from p in the order of the focus search.
static dlg_object* hot_search(dlg_object* p, int key)
{
    for (dlg_object* c = p; c; c = c->next) {
        if (c->cls->hotkey) {
            // A hidden object or one in a hidden container does not answer to its hot key.
            bool vis = true;
            for (dlg_object* a = c; a->parent; a = a->parent)
                if (!a->visible)
                    vis = false;
            if (vis && c->cls->hotkey(c, key)) {
                if (c->sensitive)
                    return c;
                // A label hands its hot key to what follows it.
                dlg_object* n = next_focusable(c);
                // Nothing follows among the siblings, so the search goes on after each parent in
                // turn. It may still end with null, and no later label is tried.
                if (!n) {
                    for (dlg_object* a = c; a->parent && !n; a = a->parent)
                        n = next_focusable(a->next);
                }
                return n;
            }
        }
        if (c->first)
            if (dlg_object* r = hot_search(c->first, key))
                return r;
    }
    return nullptr;
}

static bool is_activator(const dlg_object* o)
{
    return o && (o->cls == &cls_pushbutton || o->cls == &cls_checkbox || o->cls == &cls_radiobutton);
}

// ---- the loop -------------------------------------------------------------

namespace {
// The dialog being run, checked after everything that may run program code.
struct run_ref {
    dlg_slot* slot;
    dlg_object* dialog;
    uint64_t serial;
    // The comparison with top comes first, so that a deleted dialog is not read. The serial tells
    // a new dialog at the same address from the old one.
    bool alive() const { return slot->top == dialog && dialog->serial == serial; }
};
}

// Offers KEY_EIC to the chain so that controls learn that insert mode is off. Rule and result are
// dropped.
static void offer_focus_entry(dlg_object* f)
{
    dm_insert_mode = 0;
    int rule;
    dlg_object* who;
    if (f)
        chain_key(f, KEY_EIC, &rule, &who);
}

static void draw_cycle(run_ref& r)
{
    scr_dialog_resize();   // a resize that came while no key was awaited
    dm_draw_object(r.dialog);
    dlg_slot* s = r.slot;
    if (s->win) {
        dm_win_refresh(s);
        // The cursor mode is 0 while the window is updated. The real mode is read afterwards from
        // the slot, where the draw functions left it.
        dm_cursor_mode(0);
        dm_win_update();
        dm_cursor_mode(s->cmode);
    }
}

dlg_status dm_do(const char* path, int* rule, std::string* opath)
{
    dlg_object* o = dm_find(path);
    if (!o)
        return DS_BADPATH;
    run_ref r{o->slot, o->slot->top, o->slot->top->serial};
    if (!r.dialog->visible) {
        r.dialog->visible = 1;
        r.dialog->redraw |= RF_ALL;
    }
    dlg_object* d = r.dialog;
    dlg_object* f = nullptr;
    if (o == d) {
        // Running the dialog itself keeps its earlier focus if that is still visible. Running an
        // inner object searches from it outwards, then from the start of the dialog.
        f = r.slot->focus;
        if (f) {
            for (dlg_object* a = f; a->parent; a = a->parent)
                if (!a->visible)
                    f = nullptr;
        }
        if (!f)
            f = next_focusable(d->first);
    } else {
        for (dlg_object* a = o; a && a != d && !f; a = a->parent)
            f = next_focusable(a);
        if (!f)
            f = next_focusable(d->first);
    }
    if (!f)
        return DS_NOFOCUS;
    dm_set_focus(f);
    // An alt key left pending by an earlier run must not affect the first key of this one.
    alt_mode = 0;
    for (bool entry = true;;) {
        if (!r.alive())
            return DS_BADPATH;
        f = r.slot->focus;
        if (!f || !dm_focusable(f)) {
            // The focus object went away or lost its focusability in a
            // callback: the next one that can take it, or the end.
            f = next_focusable(d->first);
            if (!f)
                return DS_NOFOCUS;
            dm_set_focus(f);
            if (!r.alive())
                return DS_BADPATH;
            f = r.slot->focus;
            if (!f)
                return DS_NOFOCUS;
            entry = true;
        }
        if (entry) {
            offer_focus_entry(f);
            entry = false;
        }
        draw_cycle(r);
        int res;
        int k;
        dlg_object* hot = nullptr;
        for (;;) {
            k = read_key(r.slot, &res);
            // The end of the keys is a normal return, with RULE_NONE and the path of the focus.
            if (res == -1) {
                *rule = RULE_NONE;
                *opath = dm_path(f);
                return 0;
            }
            if (res == 1) {
                hot = hot_search(d->first, k);
                if (!hot) {
                    tt_beep();
                    continue;
                }
            }
            break;
        }
        if (!hot) {
            int rl = 0;
            dlg_object* who = nullptr;
            int kr = chain_key(f, k, &rl, &who);
            if (kr == KR_ACTIVATE || kr == KR_ACTIVATE_NZ) {
                // Serial and path are saved before any callback, which may delete the focus
                // object. Afterwards the path is read afresh if the object still lives, else the
                // saved one is returned.
                uint64_t fserial = f->serial;
                std::string fpath = dm_path(f);
                if (rl == -1) {
                    int cb = dm_callback_of(f, EV_HELP);
                    if (!r.alive())
                        return DS_BADPATH;
                    if (cb == RULE_NONE) {
                        // No answer from the program: the nearest help text is used, from the
                        // focus object up through its parents.
                        dlg_object* h = dm_by_serial(fserial);
                        while (h && h->help.empty())
                            h = h->parent;
                        if (!h || dm_help(h->help.c_str()) != 0)
                            tt_beep();
                        if (!r.alive())
                            return DS_BADPATH;
                        // Help may have drawn over the dialog, so everything is painted again.
                        r.dialog->redraw |= RF_ALL;
                        dm_mark_tree(r.dialog, RF_ALL);
                        continue;
                    }
                    rl = cb;
                    *rule = rl;
                    *opath = dm_by_serial(fserial) ? dm_path(dm_by_serial(fserial)) : fpath;
                    return 0;
                }
                int cb = dm_callback_of(f, EV_RULE);
                if (!r.alive())
                    return DS_BADPATH;
                bool replaced = cb != RULE_NONE;
                if (replaced)
                    rl = cb;
                // With rule 0, a PushButton ends the dialog but a CheckBox does not. A callback
                // that replaces the rule with 0 keeps the dialog open in both cases.
                if (rl != 0 || (kr == KR_ACTIVATE && !replaced)) {
                    dlg_object* now = dm_by_serial(fserial);
                    *rule = rl;
                    *opath = now ? dm_path(now) : fpath;
                    return 0;
                }
                continue;
            }
            if (kr == KR_TAKEN)
                continue;
            int dir = 0;
            // Reached only when the chain left the key alone, so Enter moves the focus if neither
            // the control nor the cr rule took it.
            if (k == 9 || k == 13 || k == KEY_DOWN)
                dir = 1;
            else if (k == KEY_UP || k == KEY_BTAB || k == KEY_A1)
                dir = -1;
            if (dir) {
                dlg_object* prev = f;
                // Read before the move, because the focus callbacks may delete prev; after that
                // prev serves only for comparison.
                std::string ppath = dm_path(prev);
                int prule = prev->rule, pact = prev->cls->activate;
                dlg_object* now = dm_focus_move(f, dir);
                if (!r.alive())
                    return DS_BADPATH;
                if (now && now != prev) {
                    // Leaving an object that has a rule ends the dialog with that rule, unless its
                    // class is one that activates.
                    if (prule && pact == 0) {
                        *rule = prule;
                        *opath = ppath;
                        return 0;
                    }
                    entry = true;
                }
                continue;
            }
            // With an alt key defined, a button or box has no use for letters, so they work as hot
            // keys without it.
            if (!r.slot->alt || !is_activator(f)) {
                tt_beep();
                continue;
            }
            hot = hot_search(d->first, k);
            // Without the alt key, a button reaches other buttons only, and a box anything but
            // buttons.
            bool ok = hot && (f->cls == &cls_pushbutton ? hot->cls == &cls_pushbutton
                                                        : hot->cls != &cls_pushbutton);
            if (!ok) {
                tt_beep();
                continue;
            }
        }
        // A hot key hit.
        dlg_object* prev = f;
        std::string ppath = dm_path(prev);
        int prule = prev->rule, pact = prev->cls->activate;
        uint64_t hserial = hot->serial;
        dm_set_focus(hot);
        if (!r.alive())
            return DS_BADPATH;
        hot = dm_by_serial(hserial);
        // hot is null here if a callback deleted it; that counts as leaving prev as well.
        if (hot != prev && prule && pact == 0) {
            *rule = prule;
            *opath = ppath;
            return 0;
        }
        entry = true;
        if (hot && is_activator(hot)) {
            // The hit acts as if space had been pressed on the object, so a button fires and a box
            // toggles at once. The rule is then handled as for a key typed there.
            int kr = hot->cls->input(hot, ' ');
            if (kr == KR_ACTIVATE || kr == KR_ACTIVATE_NZ) {
                int rl = hot->rule;
                std::string hpath = dm_path(hot);
                int cb = dm_callback_of(hot, EV_RULE);
                if (!r.alive())
                    return DS_BADPATH;
                bool replaced = cb != RULE_NONE;
                if (replaced)
                    rl = cb;
                if (rl != 0 || (kr == KR_ACTIVATE && !replaced)) {
                    *rule = rl;
                    *opath = hpath;
                    return 0;
                }
            }
        }
    }
}
