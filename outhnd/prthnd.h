// Printer handler: turns output requests for every device but the screen
// into bytes, with column, width, margin, zones, TAB and printer control
// codes, through one output buffer.
#pragma once

#define PBUF_SIZE 1024

// ctl 0 or 1 (the request's flag) writes text; -1 flushes whatever is
// buffered; -2 resets the record of selcd. Returns 0 or an error number.
int prthnd(const char* data, int len, int selcd, int mode, int wrap, int ctl);

// Writes the lines of a spool file held in the buffer into its stream, so
// that flushing the stream puts them in the file; a failure is reported by
// the next request, sync or release of the spool file's record.
void prthnd_drain();

// Drops buffered bytes of a record that is going away without writing them.
void prthnd_forget(int selcd);

// Before the last selector lets a record go: a line left open in the
// underline or alternate set gets the bytes that end it in the plain state,
// as every finished line does. Returns 0 or an error number.
int prthnd_end(int selcd);
