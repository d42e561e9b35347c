// The file table: system file slots, the ten file numbers, the data-file
// header, opening and closing, and the mass-storage statements.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fileutil.h"
#include "kwcodes.h"
#include "xpxa.h"

struct SEGMENT;

#define SYSFT_SLOTS 20
#define FILE_NUMBERS 10

// Access modes: the tokens of the open options.
#define FM_UPDATE KW_OPT_UPDATE
#define FM_APPEND KW_OPT_APPEND
#define FM_EXCLUSIVE KW_OPT_EXCLUSIVE
#define FM_READONLY KW_OPT_READONLY

// Slot flags.
#define F_HDRCHG 1   // header changed, to be written back
#define F_LOCKED 2   // locked by LOCK #
#define F_WORKF 4    // workfile
#define F_SPOOL 8    // spool file owned by a printer record
#define F_CNTFIX 16  // header on disk as written here: the count is the six bytes at 17


struct SYSFT {
    FILE* fp;          // null when free
    char* path;        // host path (malloc'd)
    int32_t w[3];
    int mode;          // FM_*
    int flags;         // F_*
    int32_t recl;      // record length in bytes, 0 headerless
    int32_t rec;       // current record, 0-based
    int32_t wrd;       // byte offset in the record
    int32_t maxrec;    // records in use
    int32_t created;   // records created
    int32_t reserved;  // non-zero while a COM declaration holds the slot
    int32_t wf_id, wf_recl, wf_count, wf_state;
};

struct FILETAB {
    int32_t slot;       // index into sysft, -1 not assigned
    int32_t bound;      // bound to a COM or parameter file number
    int16_t end_kind;   // ON END #: GOTO, GOSUB or CALL token, 0 none
    int16_t end_target; // its line, label or subprogram symbol
    SEGMENT* end_seg;   // segment of the target
};

extern SYSFT sysft[SYSFT_SLOTS];
extern FILETAB filetab[FILE_NUMBERS];

// Opens path into slot in mode; 0 or an error (the slot stays free).
int xopen_file(const char* path, int mode, int slot);
// Writes back a changed header, closes and clears the slot; 0 or 90.
int sysft_close(int slot);
// Writes the 32-byte header of the slot at offset 0; 0 or 90.
int sysft_write_hdr(int slot);

// Puts the slot's records-in-use count into the header on disk at once,
// behind whatever the stream still holds, so that a process killed after
// the statement leaves a count that covers every record it wrote. Only the
// count's bytes are written when the header on disk has the layout written
// here (F_CNTFIX); a header of other widths or spacing is rewritten whole,
// in that layout. 0 or an error (default 90).
int sysft_write_count(int slot);
// Closes the slot that holds fp (a spool file) through sysft_close; a
// stream in no slot is closed as it is. 0 or 90.
int sysft_close_stream(FILE* fp);
// A free slot (no stream, not reserved, no file number refers to it); -1.
int sysft_free_slot();
// The slot of file number n (1..10) with an open stream: raises 50 or 51.
int file_slot(int n);
// Closes the slots of the run: all (flag 1) or those not bound to a COM
// file number (flag 0); unbinds the ten numbers. Spool slots belong to
// their printer records and are left to them.
void reset_files(int flag);

// Statements.
int xcreate(int code);
int xpurge(int code);
int xxpurge(int code);
int xrename(int code);
int xcopy(int code);
int xassign_hash(int code);
int xassign(int code);
int xxassign_hash(int code);
int xlock(int code);
int xunlock(int code);
int xreset(int code);
int xon_end(int code);
int xoff_end(int code);

// Functions.
void rec_fn(RES* r);
void wrd_fn(RES* r);
void size_fn(RES* r);
void numrec_fn(RES* r);
void fname_fn(RES* r);
void typ_fn(RES* r);
void slen_fn(RES* r);

// Runs when a file slot that holds a workfile is released (set by the
// workfile module; null: no workfiles).
extern void (*wf_release_hook)(int slot);
