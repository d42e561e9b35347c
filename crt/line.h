// Cursor movement, clearing and the display functions on the current screen
// buffer, for the output handler and the line editor.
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

int edit_ins_line();
int edit_del_line();
int edit_del_char();
int edit_clear_to_eol();
int edit_clear_line();
int edit_clear_to_end();

// Runs display function code (32 to 63).
int dspctrl(int code);
const char* dspctrl_name(int code);
