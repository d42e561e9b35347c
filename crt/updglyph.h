// The screen update's painting of one cell, for the other curses painters
// of the screen library (message box). Kept apart from update.h so that
// the modules that only ask for updates do not see curses.
#pragma once

#include "crtcurses.h"
#include "screen.h"

// Paints cell c with attributes a at the cursor of win; 0 when curses
// refused it.
int upd_put_glyph(WINDOW* win, scr_cell c, attr_t a);
