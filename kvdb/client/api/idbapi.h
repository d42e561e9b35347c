// The database client calls: the status array every call fills, the
// procedure numbers, and the public calls that the database statements
// make. Every call returns status word 0, or -1 when it found the failure
// itself (the status array then holds the code).
#pragma once

#include <cstdint>

#include "idbutil.h"

#define IDB_STATUS_WORDS 10

// Status codes made by the client itself, beside those of util.h.
enum {
    S_BADID = S_BAD_DBID,  // unknown database id or bad base name
    S_READONLY = -14,      // opened in a read-only mode
    S_BAD = S_BAD_ARG,     // bad set, item, qualifier or argument
    S_NOWRITE = -23,       // no write access to the set
    S_AUTOMASTER = -24,    // write on an automatic master
    S_BADMODE = S_BAD_MODE,
    S_BUFFER = 50,         // buffer too small; word 1 the length needed
    S_NESTING = 32,        // transaction nesting too deep
    S_NOTRANS = 33,        // no transaction active
};

// Sub code of S_REMOTE: the server lacks a capability the call needs.
#define R_NOCAP (-10)

// The interface codes under which idb__get_global hands out the cached
// schema; the interpreter passes IDB_IFACE_CORV.
#define IDB_IFACE_CORV 0x434f5256u  // "CORV"
#define IDB_IFACE_TOOL 0x544f4f4cu  // "TOOL"

struct idb_global;

// Sessions and databases.
int idb_open(const char* base, const char* password, int mode, int32_t* status);
int idb_close(int dbid, const void* qual, int mode, int32_t* status);
const idb_global* idb__get_global(int dbid, uint32_t iface);
// Whether dbid still names a database context (one on a dead connection
// included): after a DBCLOSE mode 1 that failed it may be gone anyway.
int idb__dbid_exists(int dbid);

// Record calls.
int idb_find(int dbid, const void* set, int mode, int32_t* status, const void* item, const void* arg);
int idb_get(int dbid, const void* set, int mode, int32_t* status, const char* list, void* buf, const void* arg);
int idb_put(int dbid, const void* set, int mode, int32_t* status, const char* list, const void* buf);
int idb_update(int dbid, const void* set, int mode, int32_t* status, const char* list, const void* buf);
int idb_delete(int dbid, const void* set, int mode, int32_t* status);

// Transactions and locks.
int idb_begin(const char* comment, int mode, int32_t* status);
int idb_commit(int mode, int32_t* status);
int idb_rollback(uint32_t txid, int mode, int32_t* status);
int idb_lock(int dbid, const void* qual, int mode, int32_t* status);
int idb_unlock(int dbid, const void* qual, int mode, int32_t* status);

// Set maintenance on a database opened in mode 13; the database is closed
// afterwards whatever the outcome.
int idb_create(int dbid, int mode, int32_t* status, int count, const int* sets);
int idb_erase(int dbid, int mode, int32_t* status, int count, const int* sets);
int idb_purge(int dbid, int mode, int32_t* status, int count, const int* sets);

// DBINFO. A buffer length of 0 means none is given (no length checks).
int idb_info(int dbid, const void* qual, int mode, int32_t* status, void* buf, int buflen);
int idb_info_nolen(int dbid, const void* qual, int mode, int32_t* status, void* buf);

// Status texts. idb_error writes the one-line text of a status array into
// text (at least IDB_ERROR_TEXT bytes) and its length into *len.
#define IDB_ERROR_TEXT 320
int idb_error(const int32_t* status, char* text, int* len);
// The same with a maximum length n (0: none); the text is cut to n - 1.
int idb__status_text(char* text, const int32_t* status, int n, int* len);

// Scans: a server-side read of many records of one set, returning only
// selected elements. The calls answer 0, -1 or a context; a failure is
// recorded as the client's last error (idb_last_error).
struct idb_scan_ctx;
// field_offset: the first element that can be selected; field_count: the
// elements from there covered by the bitmap (bit i of byte i / 8, least
// significant first, selects the i-th covered element).
idb_scan_ctx* idb_scan_new_context(int dbid, int mode, int setno, int field_offset, int field_count,
                                   const uint8_t* bitmap);
int idb_scan_del_context(idb_scan_ctx* sc);  // on failure the context stays
// Frees a context on the client side only: for an owner that gives up after
// idb_scan_del_context failed (its database closed, its connection dead).
void idb_scan_drop_context(idb_scan_ctx* sc);
// The data area: word 0 the next record number (set by the caller, updated
// by the reply), word 1 the records that follow, word 2 their bytes, then
// per record an int32 record number and, when it is not 0, the selected
// element values.
int idb_scan_seq(idb_scan_ctx* sc, int data_size, void* data);
// Reads the record numbers given in the data area through count contexts
// (record k through context k mod count).
int idb_scan_rec(int count, idb_scan_ctx** scs, int recno_count, int data_size, void* data);
