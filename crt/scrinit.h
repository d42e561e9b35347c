// Screen start-up and the screen-wide operations.
#pragma once

void scr_init();
void scr_reset();
void scr_redraw();
void scr_dump();
// The screen was started (scr_init finished).
int scr_initialised();
// The map file of the start-up: its path and whether it failed to load.
const char* scr_map_path();
