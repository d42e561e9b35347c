// Text-mode message box: a framed box with a title, text lines and 1 to 5
// buttons over the screen; the user picks a button with the keyboard.
//
// The box description is "[title][line|line...][button|button...]".
#pragma once

struct _win_st;

// Flags of scr_msgbox.
#define MB_SOFTKEYS 1   // F1..F8 press softkeys, F9 and the like step the sets
#define MB_BREAK    2   // a break key leaves with -1
#define MB_ESC      4   // ESC leaves with -1

// Result codes.
enum {
    MB_OK = 0,
    MB_BAD_SPEC = 1,
    MB_TOO_MANY_LINES = 2,
    MB_TOO_MANY_BUTTONS = 3,
    MB_BAD_PRESET = 4,
    MB_NO_FIT = 5,
    MB_NO_FIT_AT = 6,
};

// Shows the box at column col and row row (from 1; 0 centres), desc of len
// bytes (0: up to the NUL). *button holds the preset (0 means 1) and gets
// the chosen button, or -1 when the box was left by ESC, a break or a
// softkey; button may be null. Without a terminal nothing is shown and the
// preset is the answer.
int scr_msgbox(int col, int row, const char* desc, int len, int* button, int flags);
// Visible length of a text: every byte but the escapes 0x80..0x9F.
int scr_text_width(const char* text, int len);
// Draws a text with its escapes at the window's cursor; plain ignores the
// enhancement escapes; the first byte equal to hot gets hot_attr added.
// 0, or -1 when a write failed.
int scr_draw_text(const char* text, struct _win_st* win, int len, unsigned base_attr, int plain,
                  int hot, unsigned hot_attr);
