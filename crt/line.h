// Cursor movement, clearing and the display functions on the current screen
// buffer, for the output handler and the line editor. Every cursor movement
// lives here; the line editor (edit.h) calls them.
#pragma once

// All return 1 for success and 0 for failure.
int mv_bol();
int mv_eol();
// Next line, same offset; at the end marker a line is appended and the dot
// stays on the marker.
int mv_next_line();
int mv_prev_line();
// Column n (from 1) of the dot line; on the end marker with n > 1 a line is
// appended first.
int mv_column(int n);
int mv_left(int n);
int mv_right(int n);
// One window forward: the line reached becomes the top line and the dot.
int mv_next_page();
int mv_home_disp();
// One window back: the line reached becomes the top line and the dot.
int mv_prev_page();
// Line n (from 1) of the buffer; lines are appended up to it. The window
// scrolls so that the line is at its top when it lies before the old dot
// line, else at its bottom.
int mv_goto_line(int n);
// One screen row up or down inside a wrapped line, else to the line
// before or after.
int mv_up();
int mv_down();
// After the last non-blank character of the buffer; the top of the window.
int mv_end_disp();
int mv_home_page();
// The dot line's number, from 1.
int edit_dot_line_no();

int edit_ins_line();
int edit_del_line();
int edit_del_char();
int edit_clear_to_eol();
int edit_clear_line();
int edit_clear_to_end();

// Runs display function code (32 to 63).
int dspctrl(int code);
const char* dspctrl_name(int code);
