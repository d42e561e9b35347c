// Screen start-up and the screen-wide operations.
#pragma once

struct _win_st;

// The open message-box window (null when none): a redraw repaints it and
// a screen reset deletes it. Set by the message box while it is shown.
extern struct _win_st* scr_msgbox_win;

void scr_init();
void scr_reset();
void scr_redraw();
void scr_dump();
// The screen was started (scr_init finished).
int scr_initialised();
// The map file of the start-up: its path and whether it failed to load.
const char* scr_map_path();
