// Message catalogues in the "*nazgul*" format of the BSD gencat tool: a
// 28-byte header, a chain of 28-byte set headers and per set a table of
// 12-byte message headers and a text block; 32-bit integers in the
// machine's byte order, offsets from the start of the file.
#pragma once
#include <cstdio>

// Load modes: 1 reads every set at open and closes the file, 0 reads a set
// on its first use and keeps the file open.
#define MC_LOAD_ALL 1
#define MC_LOAD_LAZY 0

// Opens catalogue name: a name without '/' is searched along NLSPATH (%L
// LANG or "C", %N the name). A damaged file is reported on the standard
// error stream. A handle, or -1 (errno tells the system error, 0 when the
// file itself was at fault).
int msgcat_open(const char* name, int mode);
// Where the reports on damaged files go (the standard error stream).
extern FILE* msgcat_err;
// Message msg of set set, or dflt when either is missing.
const char* msgcat_get(int handle, int set, int msg, const char* dflt);
// Closes the file (lazy mode) and frees the loaded sets.
void msgcat_close(int handle);

// The catalogue of CATOPEN: opened, read and closed by the statements and
// closed at every run reset.
int xcatopen(int code);
int xcatgetmsg(int code);
int xcatclose(int code);
void msgcat_close_all();
