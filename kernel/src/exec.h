// The statement engine's error state.
#pragma once

extern int err_no;        // ERRN
extern int err_line;      // ERRL
extern char err_text[81]; // ERRM$ (80 characters)
extern int err_pending;   // set by set_error until the statement loop takes it

void set_error(int n);
void clear_error();
