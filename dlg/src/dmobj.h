// Dialog objects, classes and attributes of the local dialog manager.
//
// Every dialog is a tree of objects. A top-level object owns one of the
// DM_SLOTS dialog slots (window, focus, dialog keys); every other object is
// the child of another one and shares its dialog's slot. Objects are named
// by dotted paths (dialog.group.button) and their attributes by a path with
// the attribute as last component (dialog.list.line[3]).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct _win_st;

// Status codes of every dialog operation; the statements map a nonzero one
// to the language error status + 649.
enum {
    DS_GENERAL = 1,    // missing argument, unhandled id
    DS_NOFILE = 2,     // a file cannot be opened or written
    DS_SYNTAX = 3,     // description file syntax
    DS_NOSPACE = 4,    // no free slot, nesting too deep, a text limit
    DS_NOMEM = 5,      // allocation, window creation
    DS_DUPNAME = 6,
    DS_BADPATH = 7,    // bad name or path
    DS_BADATTR = 8,    // bad attribute or access
    DS_REFUSED = 9,    // the parent refuses the child
    DS_BADTYPE = 10,   // wrong value type
    DS_BADVALUE = 11,
    DS_NOFOCUS = 12,
    DS_NOHELPFILE = 13,
    DS_NOTOPIC = 14,
};
typedef int dlg_status;

// An attribute value: void, string, integer or raw bytes (kept in s).
enum { DV_VOID = 0, DV_STRING = 1, DV_INT = 2, DV_RAW = 3 };
struct dlg_value {
    int type = DV_VOID;
    std::string s;
    int32_t i = 0;
    static dlg_value str(std::string t) { dlg_value v; v.type = DV_STRING; v.s = std::move(t); return v; }
    static dlg_value num(int32_t n) { dlg_value v; v.type = DV_INT; v.i = n; return v; }
};

// Redraw flags of an object.
enum {
    RF_ALL = 0x80,       // everything
    RF_FRAME = 0x40,     // frame and title
    RF_TEXT = 0x20,      // label text
    RF_CONTENTS = 0x10,  // contents (marks, thumb, text)
    RF_CURSOR = 0x02,
    RF_FOCUS = 0x01,     // focus display
};

// Callback events (evmask bits and callback event numbers).
enum { EV_FOCUS_IN = 1, EV_FOCUS_OUT = 2, EV_RULE = 4, EV_HELP = 8 };
#define RULE_NONE (-32768)

// Key results of a class's input operation.
enum { KR_NOT_TAKEN = 0, KR_TAKEN = 1, KR_ACTIVATE = 2, KR_ACTIVATE_NZ = 3 };

#define DM_SLOTS 50
// Names on a path: a dialog and at most seven levels below it.
#define DM_MAX_LEVELS 8

struct dm_rect {
    int x, y, w, h;
};

struct dlg_class;
struct dlg_slot;

struct dlg_object {
    std::string name;
    const dlg_class* cls = nullptr;
    dlg_slot* slot = nullptr;
    dlg_object* parent = nullptr;
    dlg_object* first = nullptr;
    dlg_object* last = nullptr;
    dlg_object* next = nullptr;
    dlg_object* prev = nullptr;
    int32_t x = 0, y = 0, w = 0, h = 0;
    uint32_t redraw = 0;
    int visible = 0;
    int sensitive = 0;
    int32_t rule = 0;
    std::string help;
    dlg_value udata;
    int32_t fgc = 0, bgc = 0;
    int32_t font = 0;
    std::string function;
    int32_t evmask = 0;
    void* data = nullptr;                         // the class's own record
    std::vector<std::pair<int32_t, int32_t>> kbind;   // (key, rule)
    uint64_t serial = 0;                          // unique for the process's life
    int internal = 0;                             // a scroll bar owned by a text object
};

struct dlg_slot {
    dlg_object* top = nullptr;      // the dialog; null: slot free
    dlg_object* focus = nullptr;
    int cx = 0, cy = 0;             // cursor column and row in the window
    int cmode = 0;                  // 0 hidden, 1 normal, 2 block
    _win_st* win = nullptr;
    int wx = 0, wy = 0, ww = 0, wh = 0;
    dlg_slot* above = nullptr;
    dlg_slot* below = nullptr;
    int32_t keys[10] = {};          // Enter, then F1 to F9
    int32_t alt = 0;
};

// Attribute descriptor; a table ends with an entry of type -1.
enum { AT_ANY = 0, AT_STRING = 1, AT_BOOL = 2, AT_INT = 3 };
enum { AA_READ = 1, AA_WRITE = 2, AA_INDEX = 4 };
struct dlg_attr {
    int type;
    const char* name;
    int id;
    int access;
};

struct dlg_class {
    const char* name;
    dlg_status (*create)(dlg_object* o, dlg_object* tmpl);
    void (*destroy)(dlg_object* o);
    dlg_status (*accept_child)(dlg_object* parent, dlg_object* child);
    void (*draw)(dlg_object* o, const dm_rect& clip);
    dlg_status (*get)(dlg_object* o, int id, int index, dlg_value* out);
    dlg_status (*set)(dlg_object* o, int id, int index, const dlg_value& v);
    int (*input)(dlg_object* o, int key);
    int (*hotkey)(dlg_object* o, int key);
    const dlg_attr* attrs;
    int activate;       // 1: the rule fires on activation, 0: when the focus leaves
    int text;           // 1: the class data is a text buffer
};

// The classes (defined by their modules).
extern const dlg_class cls_dialog, cls_groupbox, cls_statictext, cls_checkbox, cls_radiobutton,
    cls_pushbutton, cls_scrollbar, cls_edittext, cls_listbox, cls_helptext;

extern dlg_slot dm_slots[DM_SLOTS];

// Case-insensitive comparisons: str_casecmp of two strings (difference of
// the first differing lower-cased bytes), str_ncasecmp of s with the n
// bytes at t (0 only when s has exactly n bytes and they match).
int str_casecmp(const char* s, const char* t);
int str_ncasecmp(const char* s, const char* t, int n);

// A valid object name: letters, digits, underscores, at least one.
int dm_valid_name(const char* s, size_t n);

dlg_status dm_new(const char* path, const char* cls);
dlg_status dm_delete(const char* path);
void dm_delete_all();
// The object named by the first n bytes of path (n < 0: all of it).
dlg_object* dm_find(const char* path, int n = -1);
dlg_status dm_get(const char* path, dlg_value* out);
dlg_status dm_set(const char* path, const dlg_value& v);
// The dotted path of an object from its dialog.
std::string dm_path(const dlg_object* o);
// The live object with this serial, or null (an object held across a
// callback may have been deleted meanwhile).
dlg_object* dm_by_serial(uint64_t serial);
// Creates a child without name check or accept_child (scroll bars of text
// objects); null when creation fails.
dlg_object* dm_new_internal(dlg_object* parent, const dlg_class* cls, const char* name);
// Nesting depth: 1 for a dialog.
int dm_depth(const dlg_object* o);

// Every common attribute (then class attribute) whose access bits equal
// pattern, with its value.
void dm_attr_walk(dlg_object* o, int pattern,
                  void (*fn)(void* ctx, const char* name, const dlg_value& v), void* ctx);

// Marks o and all its descendants.
void dm_mark_tree(dlg_object* o, uint32_t flags);
// Screen size (80 by 24 without a curses screen).
int dm_screen_cols();
int dm_screen_lines();

// The class list: list name to class.
const dlg_class* dm_class_by_name(const char* name);
