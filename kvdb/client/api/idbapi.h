// The database client calls: the status array every call fills, the
// procedure numbers, and the public calls that the database statements
// make. Every call returns status word 0, or -1 when it found the failure
// itself (the status array then holds the code).
#pragma once

#include <cstdint>

// The ten status words of every call.
//   0 status: 0 success, positive conditions, negative errors
//   1 length of the record or answer (status 50: the length needed)
//   2, 3 record number (high, low)
//   4, 5 chain count (high, low); 5 is preset with the procedure number
//   6, 7 backward pointer; 8, 9 forward pointer; 8 is preset with the
//   mode, 9 holds the sub code after a failure and the server's database
//   id after DBOPEN
#define IDB_STATUS_WORDS 10
typedef int32_t idb_status[IDB_STATUS_WORDS];

// Procedure numbers (word 5).
enum {
    IDB_P_OPEN = 401, IDB_P_INFO = 402, IDB_P_CLOSE = 403, IDB_P_FIND = 404,
    IDB_P_GET = 405, IDB_P_UPDATE = 406, IDB_P_PUT = 407, IDB_P_DELETE = 408,
    IDB_P_LOCK = 409, IDB_P_UNLOCK = 410, IDB_P_CREATE = 411, IDB_P_ERASE = 412,
    IDB_P_PURGE = 413, IDB_P_LOGON = 420, IDB_P_BEGIN = 421, IDB_P_ROLLBACK = 422,
    IDB_P_COMMIT = 423, IDB_P_AUDIT = 425, IDB_P_FTCFIND = 450, IDB_P_FTCGET = 451,
    IDB_P_FTCGETW = 452,
};

// Status codes made by the client itself.
enum {
    S_OKAY = 0,
    S_BADID = -11,       // unknown database id or bad base name
    S_READONLY = -14,    // opened in a read-only mode
    S_BAD = -21,         // bad set, item, qualifier or argument
    S_NOWRITE = -23,     // no write access to the set
    S_AUTOMASTER = -24,  // write on an automatic master
    S_BADMODE = -31,     // bad mode
    S_BUFFER = 50,       // buffer too small; word 1 the length needed
    S_NESTING = 32,      // transaction nesting too deep
    S_NOTRANS = 33,      // no transaction active
    S_REMOTE = -700,     // communication failure, sub code in word 9
    S_SYSTEM = -806,     // system failure, errno in word 9
};

// Sub codes of S_REMOTE.
enum {
    S_R_CONNECT = -2, S_R_INIT = -3, S_R_OVERFLOW = -4, S_R_SEND = -5,
    S_R_RECV = -6, S_R_ROOT = -7, S_R_DECODE = -8, S_R_SERVER_ID = -9,
    S_R_CAPABILITY = -10,
};

// The interface codes under which idb__get_global hands out the cached
// schema; the interpreter passes IDB_IFACE_CORV.
#define IDB_IFACE_CORV 0x434f5256u  // "CORV"
#define IDB_IFACE_TOOL 0x544f4f4cu  // "TOOL"

struct idb_global;

// Sessions and databases.
int idb_open(const char* base, const char* password, int mode, int32_t* status);
int idb_close(int dbid, const void* qual, int mode, int32_t* status);
const idb_global* idb__get_global(int dbid, uint32_t iface);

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
