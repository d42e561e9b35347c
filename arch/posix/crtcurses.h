// ncurses for the screen library, with the system's own key numbering
// defined over ncurses' key macros.
#pragma once

#include <curses.h>

#include "keycode.h"
