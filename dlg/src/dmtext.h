// Text buffer of EditText, ListBox and HelpText: the text as one byte
// string with a line table, a cursor, a view and the limits.
//
// Bytes 0x80 to 0x9F take no cell (0x80 to 0x8F are display attributes for
// the cells after them) and neither does a newline. Lines are numbered 0 to
// lcnt, line lcnt being the part after the last newline.
#pragma once

#include <string>
#include <vector>

#include "dmobj.h"

struct dt_line {
    int32_t ofs;     // byte offset of the line start
    int32_t len;     // bytes including the newline
    int32_t width;   // display cells
};

// Change flags.
enum { TC_TEXT = 1, TC_CURSOR = 2, TC_VIEW = 4 };

struct dlg_text {
    dlg_object* vsb = nullptr;
    dlg_object* hsb = nullptr;
    std::string text;
    std::vector<dt_line> lines{{0, 0, 0}};
    int lcnt = 0;
    int vw = 0, vh = 0;
    int list = 0, editable = 0, multiline = 0;
    int border = 0;
    std::string title;
    int want_vsb = 0, want_hsb = 0;
    int maxchars = 0, maxlines = 0;
    int ispassword = 0;
    int left = 0, top = 0;
    int cx = 0, cy = 0;
    int active = 0;
    int cw = 0, ch = 0;
    int overwrite = 0;
    int chg = 0;
};

void dt_clear(dlg_text* t);
dlg_status dt_append(dlg_text* t, const char* s, size_t n);
dlg_status dt_ensure_nl(dlg_text* t);
dlg_status dt_insert(dlg_text* t, const char* s, size_t n);
dlg_status dt_delete(dlg_text* t, int n);
dlg_status dt_del_inline(dlg_text* t, int n);
dlg_status dt_del_eol(dlg_text* t);
dlg_status dt_del_line(dlg_text* t);
dlg_status dt_del_eot(dlg_text* t);
dlg_status dt_insert_empty_line(dlg_text* t);
dlg_status dt_replace_line(dlg_text* t, int n, const char* s, size_t len);
// Line n without its newline; false when there is no such line.
bool dt_line_text(const dlg_text* t, int n, std::string* out);
int dt_widest(const dlg_text* t);
// Byte offset of the cursor.
int dt_cursor_ofs(const dlg_text* t);

// Cursor and view.
int dt_last_line(const dlg_text* t);
int dt_last_col(const dlg_text* t, int y);
dlg_status dt_set_cursor(dlg_text* t, int y, int x);
dlg_status dt_set_top(dlg_text* t, int n);
void dt_home(dlg_text* t);
void dt_end(dlg_text* t);
void dt_bol(dlg_text* t);
void dt_eol(dlg_text* t);
void dt_up(dlg_text* t);
void dt_down(dlg_text* t);
void dt_left(dlg_text* t);
void dt_right(dlg_text* t);
void dt_npage(dlg_text* t);
void dt_ppage(dlg_text* t);
void dt_follow(dlg_text* t);

// Layout for the object's size (creates or hides the scroll bars of a
// multiline buffer) and drawing.
void dt_layout(dlg_object* o, dlg_text* t);
void dt_draw(dlg_object* o, dlg_text* t, const dm_rect& clip);
// The cursor cell of the text relative to the object.
void dt_cursor_cell(dlg_object* o, const dlg_text* t, int* row, int* col);
// A scroll bar child of a text object is being deleted.
void dt_forget_child(dlg_object* parent, dlg_object* child);

// The text object's operations for other object kinds that embed one (the
// help window): create from a template, destroy, draw inside clip.
dlg_status text_create_for(dlg_object* o, dlg_object* tmpl);
void text_destroy_for(dlg_object* o);
void text_draw(dlg_object* o, const dm_rect& clip);
