// Dialog windows: one curses window per drawn dialog, stacked over the
// program's screen; the drawing walk and the drawing primitives.
#pragma once

#include "dmobj.h"

// Whether curses paints a screen (without one every window operation does
// nothing).
int dm_curses();

// Draws o and its subtree into its dialog's window when o and all its
// ancestors are visible; 1 when something was drawn.
int dm_draw_object(dlg_object* o);
// Copies a dialog's window to the virtual screen; updates the screen.
void dm_win_refresh(dlg_slot* s);
void dm_win_update();
// Removes a dialog's window from the stack (the caller updates the screen).
void dm_win_remove(dlg_slot* s);
// The dialog on top of the window stack, or null.
dlg_slot* dm_top_slot();
// Cursor visibility set through the dialog layer (remembered).
void dm_cursor_mode(int mode);
// Screen control: -1 any dialog window?, 0 repaint the top dialog, 1 all,
// 2 rebuild after a resize.
int dm_screen_ctl(int mode);

// Curses attributes of a display attribute value, or dflt when its low
// byte is 0.
unsigned dm_attr(int32_t value, unsigned dflt);
// Drawing primitives. Positions are window cells; nothing is drawn outside
// clip.
void dm_put(_win_st* w, const dm_rect& clip, int y, int x, int ch, unsigned attr, int font);
void dm_fill(_win_st* w, const dm_rect& r, unsigned attr, int ch);
void dm_frame(_win_st* w, const dm_rect& clip, int y, int x, int wd, int ht, unsigned attr, int style);
// Text from (y, x): at most count cells (count <= 0: up to the clip's
// right edge; never beyond it), then blanks to fill the count. With markup
// a backslash draws the next character plainly and an ampersand draws it
// underlined. Returns the cells used.
int dm_text(_win_st* w, const dm_rect& clip, int y, int x, int count, unsigned attr, int font,
            const char* text, size_t len, int markup);
// Cells of a label text drawn with or without markup (up to its first
// newline), and its hot key (0 none).
int dm_label_len(const std::string& t, int markup);
int dm_label_hotkey(const std::string& t);

// The screen size the dialogs lay out on (80 by 24 without curses).
int dm_screen_cols();
int dm_screen_lines();
