// Screen update: makes the curses screen show the window of the current
// buffer, repainting only what changed and moving unchanged lines with
// insert-line and delete-line.
#pragma once

struct scr_line;

// Dialog layer hook and flags: the hook repaints the dialogs over the
// program's screen (argument 0: the top dialog) and returns 0 when it drew
// nothing.
extern int (*scr_dialog_hook)(int what);
extern int dlg_active;
extern int dlg_damaged;

// Set by the softkey drawing when the label area changed.
extern int sfk_label_changed;

void scr_update();
int scr_dialog_resize();
void scr_update_flush();
void scr_set_update(int on);
int scr_get_update();
int scr_flush_pending();
int upd_frame();
int upd_lines();
void upd_paint_line(int row, scr_line* lp, int rows_left, int full);
void upd_cursor_pos(int* row, int* col);
void mymove(int col, int row);
int upd_line_rows(scr_line* lp);
// Writes one cell at the curses cursor: its glyph from the output tables
// and the attributes of its enhancement bits.
void upd_put_cell(unsigned short c);

// Makes an error jump bring the screen up to date first, so that the user
// sees everything output before the error (called by modules_init).
void update_init();
