// ncurses for the screen library, loaded on first use (cursesload.h), with
// the system's own key numbering defined over ncurses' key macros.
#pragma once

#include <curses.h>

#include "cursesload.h"
#include "keycode.h"
