// CRT output handler: writes output requests for select code 8 into the
// current screen buffer.
#pragma once

#include <string>

// CRT output width for statement output; -1 for no limit.
extern int crthnd_width;

// Handles the current request (out_req). Returns 0 or an error (2, 120).
int crthnd();
// Forgets the state kept between requests (device reset).
void crthnd_reset();
// Forgets the mode of the previous output (a new form starts).
void crthnd_forget_mode();

// Set when the session writes to the standard output itself (a selection
// of STDOUT): what the screen shows is no longer copied there.
extern int crthnd_mirror_off;
// Writes the pending line of the standard-output copy of the screen.
void crthnd_mirror_flush();
// Text of stored characters (escape bytes dropped) as the screen shows it,
// in the terminal's character set.
std::string crthnd_plain(const char* text, int len);
// A line of text that the screen shows but this handler did not write (a
// refused typed line, an error report): onto the standard-output copy,
// after its pending line, when there is one. True when it was written.
bool crthnd_mirror_line(const char* text, int len);
