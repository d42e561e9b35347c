// Softkeys and key labels: the function keys F1 to F8 are keys k0 to k7
// of the label set shown. There are three sets of eight user labels (ON
// KEY with a label) and three sets of eight system labels, whose keys act
// inside the terminal layer. The labels stand in a label area of three
// rows at the bottom of the screen, below the buffer's window.
#pragma once

#include <cstdint>

#include "screen.h"

#define SFK_LABEL_CELLS 18   // two rows of nine cells
#define SFK_LABELS      24   // of each kind: three sets of eight

// Resets the state, blanks the user labels and builds the system labels
// with the current toggle marks of the editor modes.
void sfk_init_labels();
// Formats user label key (0..23) from len bytes of text.
void sfk_set_label(int key, int len, const char* text);
// Splits len bytes of text (at most 18) into the two rows of a label.
void sfk_format_label(scr_cell* label, int len, const char* text);
// A function key KEY_F(1)..KEY_F(8).
void sfk_press(int key);
// The next set (modulo 3) of the kind shown.
void sfk_next_set();
// Switches between the user and the system labels.
void sfk_toggle_system();
// Shows user set n (1..3) or system set -n (-1..-3).
void sfk_select_set(int set);
// Shows or hides the user label area (while any user label is defined).
void sfk_enable(int on);
// SOFTKEYSET ON/OFF: shows or hides the set indicator.
void sfk_show_labels(int on);
// Draws key 0..7 of the set shown.
void sfk_draw_key(int key);
// Draws the user keys whose bit (k + 8 x set) is in mask, when shown.
void sfk_draw_user(uint32_t mask);
// Draws system key n-1, or all eight for 0.
void sfk_draw_system(int n);
void sfk_draw_frame();
void sfk_draw_indicator(int on);
// Moves the curses cursor into the label area.
void sfk_goto(int row, int col);
// Puts "EXPAND" back on its label after the key that showed a character.
void sfk_expand_reset();
// The label area was wiped (a terminal resize): draws it again.
void sfk_redraw_area();

// State, for the statements and the tests.
int sfk_user_set();        // 0..2
int sfk_system_set();      // 0..2
int sfk_system_shown();
int sfk_user_enabled();
int sfk_indicator_on();
int sfk_area_shown();
// The cells of a label: kind 0 user, 1 system.
const scr_cell* sfk_label(int kind, int n);
