// Printer handler: turns output requests for every device but the screen
// into bytes, with column, width, margin, zones, TAB and printer control
// codes, through one output buffer.
#pragma once

#define PBUF_SIZE 1024

// ctl 0 or 1 (the request's flag) writes text; -1 flushes whatever is
// buffered; -2 resets the record of selcd. Returns 0 or an error number.
int prthnd(const char* data, int len, int selcd, int mode, int wrap, int ctl);

// Drops buffered bytes of a record that is going away without writing them.
void prthnd_forget(int selcd);
