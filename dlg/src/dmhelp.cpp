// Help files, the HelpText class and the help dialog.
//
// A help file holds topics: a line "<name>" starts one, optionally followed
// by "[<<]<prev>" and "[>>]<next>" lines; its text runs to the next line
// that begins with "<". Links in the text are "[->label]<target>". Lines
// beginning with ";" are comments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crtcurses.h"
#include "dmdo.h"
#include "dmobj.h"
#include "dmtext.h"
#include "dmwin.h"
#include "termio.h"


namespace {
// One entry of the topic index built by help_open. ofs is the file position where the text begins,
// behind the name line and any "[<<]" and "[>>]" lines, so help_show can seek straight to it. prev
// and next are empty when the file names none.
struct help_topic {
    std::string name, prev, next;
    long ofs;
};
// One link of the topic on display. line, col and width are in cursor coordinates, which do not
// count the mark bytes, while start and end do count them. For "ab[->x]<t1>[->y]<t2>" the first
// link has col 2 and start 2, the second col 3 but start 5, because two marks lie before it.
struct help_link {
    std::string target;
    int line, col, width;
    int start, end;   // byte offsets of the marks in the line
};
struct help_state {
    std::string file;
    std::vector<help_topic> topics;
    std::string shown;
    // Index into topics, or -1 while no topic is shown.
    int shown_index = -1;
    std::vector<help_link> links;
    // Index into links of the highlighted link, or -1 for none.
    int cur = -1;
    dlg_object* owner = nullptr;   // the text the links were shown in
};
}

// One state for the whole program, not one per object: help_open fills the topic index, help_show
// sets the shown topic and its links, and the key and attribute handlers read them. owner tells
// which object the links belong to, so that another HelpText does not act on them.
static help_state hs;

// Buffer size including the terminating zero, so one read yields at most 159 characters. The rest
// of a longer line comes with the next read and is treated as a line of its own.
#define HELP_LINE 160

// The line without its carriage return or newline.
static std::string cut(const char* buf)
{
    // Cutting at the carriage return as well makes files with either kind of line ending give the
    // same names and text.
    size_t n = std::strcspn(buf, "\r\n");
    return std::string(buf, n);
}

// A "<name>" at the start of s (after skip bytes): the name, or "" when the
// form is not there.
static std::string bracket_name(const std::string& s, size_t skip)
{
    if (s.size() <= skip || s[skip] != '<')
        return "";
    size_t e = s.find('>', skip + 1);
    if (e == std::string::npos || e == skip + 1)
        return "";
    return s.substr(skip + 1, e - skip - 1);
}

// Assigning a fresh state empties the lists and puts the indexes back to -1 and owner to null
// together, so no index can outlive the list it points into.
static void drop_state()
{
    hs = help_state();
}

// Reads the next line that is not a comment; false at the end.
static bool next_text_line(FILE* fp, std::string* out, long* at)
{
    char buf[HELP_LINE];
    for (;;) {
        *at = std::ftell(fp);
        if (!std::fgets(buf, sizeof buf, fp))
            return false;
        if (buf[0] == ';')
            continue;
        *out = cut(buf);
        return true;
    }
}

// Scans the file once and notes the names, neighbours and text offsets of its topics; the text
// itself is read only when a topic is shown. The old state is dropped first, so after a failure no
// help file is open. The topics are gathered in a local list and stored only at the end.
static dlg_status help_open(const std::string& name)
{
    drop_state();
    if (name.empty())
        return DS_BADVALUE;
    FILE* fp = std::fopen(name.c_str(), "r");
    if (!fp)
        return DS_NOFILE;
    std::vector<help_topic> topics;
    std::string line;
    long at;
    bool have = next_text_line(fp, &line, &at);
    while (have) {
        std::string nm = bracket_name(line, 0);
        if (nm.empty()) {
            have = next_text_line(fp, &line, &at);
            continue;
        }
        // A topic named "end" closes the index; whatever follows in the file is not scanned.
        if (nm == "end")
            break;
        // After reading the name line, ftell gives the start of the line below it. Each header
        // line found next moves the offset on past itself.
        help_topic t{nm, "", "", std::ftell(fp)};
        have = next_text_line(fp, &line, &at);
        if (have && line.compare(0, 4, "[<<]") == 0) {
            t.prev = bracket_name(line, 4);
            t.ofs = std::ftell(fp);
            have = next_text_line(fp, &line, &at);
        }
        // The order is fixed: "[<<]" first, then "[>>]". A "[<<]" line below "[>>]" is taken as
        // text.
        if (have && line.compare(0, 4, "[>>]") == 0) {
            t.next = bracket_name(line, 4);
            t.ofs = std::ftell(fp);
            have = next_text_line(fp, &line, &at);
        }
        topics.push_back(t);
        // The line after the header belongs to the text unless it starts
        // the next topic, which is looked at as such (a topic without text
        // must not hide the one after it).
        while (have && !(line.size() && line[0] == '<'))
            have = next_text_line(fp, &line, &at);
    }
    std::fclose(fp);
    // A file without a single topic is refused, and the state stays empty.
    if (topics.empty())
        return DS_BADVALUE;
    hs.file = name;
    hs.topics = std::move(topics);
    return 0;
}

// Compares without regard to case. A "?" on either side matches any one character, so "a?c"
// matches "ABC", but both names must have the same length.
static bool topic_match(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == '?' || b[i] == '?')
            continue;
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
            return false;
    }
    return true;
}

// Replaces the opening mark of a link in the buffer: 0x84 for an ordinary link, 0x81 for the
// current one. One byte takes the place of another, so line offsets and columns stay valid. An
// index of -1 is ignored, which lets callers pass hs.cur without testing it.
static void mark_current(dlg_object* o, int idx, unsigned char mark)
{
    dlg_text* t = (dlg_text*)o->data;
    if (idx < 0 || idx >= (int)hs.links.size())
        return;
    const help_link& l = hs.links[(size_t)idx];
    if (l.line > t->lcnt)
        return;
    size_t pos = (size_t)t->lines[(size_t)l.line].ofs + (size_t)l.start;
    if (pos < t->text.size())
        t->text[pos] = (char)mark;
    t->chg |= TC_VIEW;
    o->redraw |= RF_CONTENTS;
}

// Finds the topic, then reads its text from the file, turning links into marked labels on the way.
// The topic is looked up and the file opened before the buffer is cleared, so with an unknown name
// or an unreadable file the old topic stays on display.
static dlg_status help_show(dlg_object* o, const std::string& name)
{
    if (hs.topics.empty())
        return DS_NOHELPFILE;
    int idx = -1;
    for (size_t i = 0; i < hs.topics.size(); i++)
        if (topic_match(hs.topics[i].name, name)) {
            // The first match in file order wins, which matters for names with "?".
            idx = (int)i;
            break;
        }
    if (idx < 0)
        return DS_NOTOPIC;
    FILE* fp = std::fopen(hs.file.c_str(), "r");
    if (!fp)
        return DS_NOFILE;
    dlg_text* t = (dlg_text*)o->data;
    dt_clear(t);
    hs.links.clear();
    hs.cur = -1;
    hs.owner = o;
    std::fseek(fp, hs.topics[(size_t)idx].ofs, SEEK_SET);
    char buf[HELP_LINE];
    int ln = 0;
    dlg_status st = 0;
    while (!st && std::fgets(buf, sizeof buf, fp)) {
        // The next topic, or any other line that starts with "<", ends the text.
        if (buf[0] == '<')
            break;
        if (buf[0] == ';')
            continue;
        std::string src = cut(buf), out;
        int col = 0;
        for (size_t i = 0; i < src.size();) {
            if (src.compare(i, 3, "[->") == 0) {
                size_t lb = i + 3, rb = src.find(']', lb);
                // A link needs a label, a "<" right behind the "]" and a target that is not empty.
                // If one of these is missing, the characters are copied as plain text.
                if (rb != std::string::npos && rb > lb && rb + 1 < src.size() && src[rb + 1] == '<') {
                    size_t gt = src.find('>', rb + 2);
                    if (gt != std::string::npos && gt > rb + 2) {
                        help_link l;
                        l.target = src.substr(rb + 2, gt - rb - 2);
                        l.line = ln;
                        l.col = col;
                        l.start = (int)out.size();
                        // The label is kept between two mark bytes, and the target moves to the
                        // link list. "See [->Index]<idx>" shows as "See Index", with col 4, width
                        // 5, start 4 and end 10.
                        out += (char)0x84;
                        std::string label = src.substr(lb, rb - lb);
                        out += label;
                        l.width = (int)label.size();
                        l.end = (int)out.size();
                        out += (char)0x80;
                        col += l.width;
                        hs.links.push_back(l);
                        i = gt + 1;
                        continue;
                    }
                }
            }
            out += src[i++];
            col++;
        }
        out += '\n';
        st = dt_append(t, out.data(), out.size());
        // Counts only lines put into the buffer. Comments are skipped above, so ln stays equal to
        // the line number the cursor will have there.
        ln++;
    }
    std::fclose(fp);
    // Keeps the name as the file spells it, not as the caller asked for it.
    hs.shown = hs.topics[(size_t)idx].name;
    hs.shown_index = idx;
    o->redraw |= RF_CONTENTS;
    return st;
}

// The link under the cursor becomes current.
static void select_under_cursor(dlg_object* o)
{
    dlg_text* t = (dlg_text*)o->data;
    if (hs.owner != o)
        return;
    for (size_t i = 0; i < hs.links.size(); i++) {
        const help_link& l = hs.links[i];
        // A link at column 4 with width 5 covers columns 4 to 8. When the cursor is on no link,
        // the loop ends without a change and the last current link stays current.
        if (l.line == t->cy && t->cx >= l.col && t->cx < l.col + l.width) {
            if ((int)i != hs.cur) {
                // The old link must lose its mark before hs.cur changes, since that index is how
                // it is found.
                mark_current(o, hs.cur, 0x84);
                hs.cur = (int)i;
                mark_current(o, hs.cur, 0x81);
            }
            return;
        }
    }
}

// ---- HelpText ---------------------------------------------------------------

enum {
    // Ids from 102 to 117 have the same values as the matching ids of the text controls; those
    // from 200 up exist only for HelpText.
    HA_FILE = 102, HA_BORDER = 108, HA_TITLE = 109, HA_HSB = 110, HA_VSB = 111, HA_CX = 116, HA_CY = 117,
    HA_TOPIC = 200, HA_FORW = 201, HA_BACKW = 202, HA_LINK = 203,
};

static const dlg_attr helptext_attrs[] = {
    {AT_STRING, "file", HA_FILE, AA_READ | AA_WRITE},
    {AT_INT, "border", HA_BORDER, AA_READ | AA_WRITE},
    {AT_STRING, "title", HA_TITLE, AA_READ | AA_WRITE},
    {AT_BOOL, "hsb", HA_HSB, AA_READ | AA_WRITE},
    {AT_BOOL, "vsb", HA_VSB, AA_READ | AA_WRITE},
    {AT_STRING, "topic", HA_TOPIC, AA_READ | AA_WRITE},
    {AT_STRING, "forw", HA_FORW, AA_READ},
    {AT_STRING, "backw", HA_BACKW, AA_READ},
    {AT_STRING, "link", HA_LINK, AA_READ},
    {AT_INT, "cx", HA_CX, AA_READ | AA_WRITE},
    {AT_INT, "cy", HA_CY, AA_READ | AA_WRITE},
    {-1, nullptr, 0, 0},
};

static dlg_status help_create(dlg_object* o, dlg_object* t) { return text_create_for(o, t); }

static void help_destroy(dlg_object* o)
{
    // The links and owner in the shared state may refer to this object, so the state goes before
    // the text buffer does. This also closes the help file.
    drop_state();
    text_destroy_for(o);
}

// An absent name becomes a value without a string, which show() tells apart by its type.
static dlg_value opt_str(const std::string& s) { return s.empty() ? dlg_value() : dlg_value::str(s); }

static dlg_status help_get(dlg_object* o, int id, int, dlg_value* out)
{
    dlg_text* t = (dlg_text*)o->data;
    // Null until a topic has been shown, in which case the neighbour attributes have no value.
    const help_topic* cur = hs.shown_index >= 0 ? &hs.topics[(size_t)hs.shown_index] : nullptr;
    switch (id) {
    case HA_FILE: *out = dlg_value::str(hs.file); break;
    case HA_BORDER: *out = dlg_value::num(t->border); break;
    case HA_TITLE: *out = dlg_value::str(t->title); break;
    case HA_HSB: *out = dlg_value::num(t->want_hsb); break;
    case HA_VSB: *out = dlg_value::num(t->want_vsb); break;
    case HA_TOPIC: *out = dlg_value::str(hs.shown); break;
    case HA_FORW: *out = cur ? opt_str(cur->next) : dlg_value(); break;
    case HA_BACKW: *out = cur ? opt_str(cur->prev) : dlg_value(); break;
    case HA_LINK:
        *out = hs.cur >= 0 ? dlg_value::str(hs.links[(size_t)hs.cur].target) : dlg_value();
        break;
    case HA_CX: *out = dlg_value::num(t->cx); break;
    case HA_CY: *out = dlg_value::num(t->cy); break;
    }
    return 0;
}

static dlg_status help_set(dlg_object* o, int id, int, const dlg_value& v)
{
    dlg_text* t = (dlg_text*)o->data;
    dlg_status st = 0;
    switch (id) {
    case HA_FILE: return help_open(v.s);
    case HA_BORDER:
        if (v.i < 0 || v.i > 4)
            return DS_BADVALUE;
        if (v.i != t->border) {
            t->border = v.i;
            dm_mark_tree(o->parent ? o->parent : o, RF_ALL);
        }
        return 0;
    case HA_TITLE: t->title = v.s; o->redraw |= RF_FRAME; return 0;
    case HA_HSB: t->want_hsb = v.i != 0; t->chg |= TC_VIEW; o->redraw |= RF_FRAME; return 0;
    case HA_VSB: t->want_vsb = v.i != 0; t->chg |= TC_VIEW; o->redraw |= RF_FRAME; return 0;
    case HA_TOPIC: return help_show(o, v.s);
    case HA_CX: st = dt_set_cursor(t, t->cy, v.i); break;
    // Limits the column to the new line, as the text controls do.
    case HA_CY: st = dt_set_cursor(t, v.i, std::min(t->cx, dt_last_col(t, v.i))); break;
    default: return 0;
    }
    if (!st) {
        // Placing the cursor from the program selects a link just as moving it by key does.
        select_under_cursor(o);
        o->redraw |= RF_CONTENTS;
    }
    return st;
}

static int help_input(dlg_object* o, int key)
{
    dlg_text* t = (dlg_text*)o->data;
    // Remembers the position so that the end of the function can tell whether the key moved
    // anything.
    int cy = t->cy, cx = t->cx, top = t->top, left = t->left;
    switch (key) {
    case 1:
    case KEY_BEG: dt_bol(t); break;
    case 5:
    case KEY_END: dt_eol(t); break;
    case KEY_HOME: dt_home(t); break;
    case KEY_LL: dt_end(t); break;
    case KEY_LEFT: dt_left(t); break;
    case KEY_RIGHT: dt_right(t); break;
    case KEY_UP: dt_up(t); break;
    case KEY_DOWN: dt_down(t); break;
    case KEY_NPAGE: dt_npage(t); break;
    case KEY_PPAGE: dt_ppage(t); break;
    case ' ':
    case 8: {
        const help_link* hit = nullptr;
        if (hs.owner == o) {
            for (const help_link& l : hs.links) {
                // The comparison is strict, so a link that starts exactly at the cursor is neither
                // before nor after it, and repeated presses move on.
                bool after = l.line > t->cy || (l.line == t->cy && l.col > t->cx);
                bool before = l.line < t->cy || (l.line == t->cy && l.col < t->cx);
                // Links are stored in reading order: the first one behind the cursor is the next,
                // and the last one before it is the previous. With links at (2,4), (2,20) and
                // (5,0), space goes from (2,4) to (2,20), and backspace goes from (5,0) back to
                // (2,20).
                if (key == ' ' && after) {
                    hit = &l;
                    break;
                }
                if (key == 8 && before)
                    hit = &l;
            }
        }
        if (!hit) {
            tt_beep();
            return KR_TAKEN;
        }
        dt_set_cursor(t, hit->line, hit->col);
        break;
    }
    case 13:
        // Enter activates the current link, which dm_help then reads through the "link" attribute.
        if (hs.owner == o && hs.cur >= 0)
            return KR_ACTIVATE;
        tt_beep();
        return KR_TAKEN;
    case KEY_DL:
    case KEY_IL:
    case KEY_DC:
    case KEY_EOS:
    case KEY_EOL:
        tt_beep();
        return KR_TAKEN;
    default:
        // Starts at 33 because space has its own case. Printable keys beep, as the text cannot be
        // edited; the remaining keys go on to the dialog.
        if (key >= 33 && key <= 254) {
            tt_beep();
            return KR_TAKEN;
        }
        return KR_NOT_TAKEN;
    }
    if (t->cy != cy || t->cx != cx || t->top != top || t->left != left || (t->chg & TC_VIEW))
        select_under_cursor(o);
    o->redraw |= RF_CONTENTS;
    return KR_TAKEN;
}

const dlg_class cls_helptext = {"HelpText", help_create, help_destroy, nullptr, text_draw, help_get, help_set,
                                help_input, nullptr, helptext_attrs, 0, 1};

// ---- the help dialog --------------------------------------------------------

namespace {
// A place to return to: the topic and the cursor position in it.
struct history_entry {
    std::string topic;
    int cy, cx;
};
}

// The Next and Prev buttons may be absent from the help dialog; this status is how that is
// recognised.
static bool opt_missing(dlg_status st) { return st == DS_BADPATH; }

static dlg_status set_int(const char* path, int v) { return dm_set(path, dlg_value::num(v)); }

// A failed read and a value that is not a string both give "", which dm_help treats as no target.
static std::string get_str(const char* path)
{
    dlg_value v;
    if (dm_get(path, &v) || v.type != DV_STRING)
        return "";
    return v.s;
}

static int get_int(const char* path)
{
    dlg_value v;
    if (dm_get(path, &v) || v.type != DV_INT)
        return 0;
    return v.i;
}

// Shows a topic in the help dialog, optionally at a saved cursor.
static dlg_status show(const std::string& topic, const history_entry* at, bool history)
{
    // The topic has to be set first, because the neighbours read below belong to the topic on
    // display.
    if (dlg_status st = dm_set("Help.Text.topic", dlg_value::str(topic)))
        return st;
    if (at) {
        // Line before column: setting "cy" limits the column to that line, and "cx" is applied to
        // whichever line the cursor is on.
        dm_set("Help.Text.cy", dlg_value::num(at->cy));
        dm_set("Help.Text.cx", dlg_value::num(at->cx));
    }
    // Unlike Next and Prev, the Return button is required, so any failure here is passed back.
    if (dlg_status st = set_int("Help.Return.visible", history ? 1 : 0))
        return st;
    dlg_value v;
    dm_get("Help.Text.forw", &v);
    dlg_status st = set_int("Help.Next.visible", v.type == DV_STRING && !v.s.empty());
    if (st && !opt_missing(st))
        return st;
    dm_get("Help.Text.backw", &v);
    st = set_int("Help.Prev.visible", v.type == DV_STRING && !v.s.empty());
    if (st && !opt_missing(st))
        return st;
    return 0;
}

static int help_running = 0;

// Runs the help dialog until it is closed. It sets the rule numbers, shows the first topic, then
// waits in dm_do for a rule and turns it into the next topic to show. Topics left behind go on a
// stack that the Return button takes them from.
dlg_status dm_help(const char* topic)
{
    // Help asked for inside the help dialog is not nested.
    if (help_running)
        return DS_GENERAL;
    // The destructor clears the flag on every way out, including the early returns, so help can be
    // opened again.
    struct running {
        running() { help_running = 1; }
        ~running() { help_running = 0; }
    } guard;
    // These numbers come back from dm_do and select the cases of the switch below, so both have to
    // be changed together.
    static const struct {
        const char* path;
        int rule;
        bool optional;
    } rules[] = {
        {"Help.Text.rule", 0, false}, {"Help.Close.rule", 1, false}, {"Help.Return.rule", 2, false},
        {"Help.Next.rule", 3, true},  {"Help.Prev.rule", 4, true},
    };
    for (auto& r : rules) {
        dlg_status st = set_int(r.path, r.rule);
        if (st && !(r.optional && opt_missing(st)))
            return st;
    }
    std::vector<history_entry> hist;
    dlg_status st = show(topic, nullptr, false);
    // Every exit after the first show() goes through here, so the dialog is hidden whether the
    // result is success or failure.
    auto finish = [&](dlg_status s) {
        set_int("Help.visible", 0);
        return s;
    };
    if (st)
        return finish(st);
    for (;;) {
        int rule;
        std::string opath;
        st = dm_do("Help.Text", &rule, &opath);
        if (st)
            return finish(st);
        std::string target;
        switch (rule) {
        case 0: target = get_str("Help.Text.link"); break;
        case 1: return finish(0);
        case 2:
            if (!hist.empty()) {
                history_entry h = hist.back();
                hist.pop_back();
                // After going from A to B to C the stack holds A and B. Return shows B and keeps
                // the button, since A is left; the next Return shows A and hides it.
                st = show(h.topic, &h, !hist.empty());
                if (st)
                    return finish(st);
            }
            continue;
        case 3: target = get_str("Help.Text.forw"); break;
        case 4: target = get_str("Help.Text.backw"); break;
        case 5: target = get_str("Help.help"); break;
        case RULE_NONE: return finish(0);
        default: continue;
        }
        std::string current = get_str("Help.Text.topic");
        // A missing target or the topic already on display only beeps, so neither adds an entry to
        // the history.
        if (target.empty() || !str_casecmp(target.c_str(), current.c_str())) {
            tt_beep();
            continue;
        }
        // Saved before show() runs, because that replaces the topic and the cursor.
        hist.push_back({current, get_int("Help.Text.cy"), get_int("Help.Text.cx")});
        st = show(target, nullptr, true);
        if (st == DS_NOTOPIC) {
            // A link to a topic the file lacks: back to where it was.
            tt_beep();
            // Takes back the entry just pushed and shows it again, so the history is as it was
            // before the failed jump.
            history_entry h = hist.back();
            hist.pop_back();
            st = show(h.topic, &h, !hist.empty());
        }
        if (st)
            return finish(st);
    }
}
