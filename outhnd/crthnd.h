// CRT output handler: writes output requests for select code 8 into the
// current screen buffer.
#pragma once

// CRT output width for statement output; -1 for no limit.
extern int crthnd_width;

// Handles the current request (out_req). Returns 0 or an error (2, 120).
int crthnd();
// Forgets the state kept between requests (device reset).
void crthnd_reset();
// Forgets the mode of the previous output (a new form starts).
void crthnd_forget_mode();
