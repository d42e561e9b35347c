// Shared pieces of the database client: the status array, status and
// procedure codes, the record of the last failure, and the split of a
// database base name into host, service and database name.
#pragma once

#include <cstddef>
#include <cstdint>

// Ten status words given to every client call (word 0 the status, word 5
// preset with the procedure number, word 8 with the mode, word 9 the sub
// code after a failure).
typedef int32_t idb_status[10];

enum {
    S_OKAY = 0,
    S_REMOTE = -700,  // communication failure; sub code in word 9
    S_SYSTEM = -806,  // system failure; errno in word 9
};

// Sub codes of S_REMOTE.
enum {
    R_CONNECT = -2,   // unable to connect server (connect or resolve)
    R_INIT = -3,      // init failed (memory, hello, compatibility, session)
    R_OVERFLOW = -4,  // argument buffer overflow (send buffer)
    R_SEND = -5,      // problem during send, or a request on a dead connection
    R_RECV = -6,      // problem during receive, wrong reply id, failure result
    R_SCHEMA = -7,    // schema could not be read
    R_BUFFER = -8,    // inconsistent buffer size (undecodable reply or request)
};

// Local check codes.
enum { S_BAD_DBID = -11, S_BAD_ARG = -21, S_BAD_MODE = -31 };

// Procedure numbers (status word 5).
enum {
    P_DBOPEN = 401, P_DBINFO = 402, P_DBCLOSE = 403, P_DBFIND = 404, P_DBGET = 405,
    P_DBUPDATE = 406, P_DBPUT = 407, P_DBDELETE = 408, P_DBLOCK = 409, P_DBUNLOCK = 410,
    P_DBCREATE = 411, P_DBERASE = 412, P_DBPURGE = 413, P_DBLOGON = 420, P_DBBEGIN = 421,
    P_DBROLLBACK = 422, P_DBCOMMIT = 423, P_DBAUDIT = 425, P_FTCGETW = 452,
};

// The last recorded failure: status, sub code and where it was recorded.
struct idb_error_rec {
    int32_t status;
    int32_t subcode;
    const char* file;
    int line;
};
extern idb_error_rec idb_last_error;

// Records a failure (traced on class 'I' level 2).
void idb__record_error(int32_t status, int32_t subcode, const char* file, int line);
#define IDB_RECORD_ERROR(st, sub) idb__record_error((st), (sub), __FILE__, __LINE__)
// Records a status word 0 that came from the server.
void idb__set_last_status(int32_t status);

// Fills the status array for a failure: word 0 the code, words 4, 6 and 7
// zero; for code -1 words 0 and 9 take the last recorded status and sub
// code, for others word 9 is 0 and the code is recorded. Always -1.
int idb__set_error(int32_t code, idb_status status);

// The file name part of a source path.
const char* idb__file_basename(const char* path);

// "\n-----" and the operation name, when class 'P' level 2 is on.
void idb__trace_header(const char* operation);

// Splits a base name "[host][:service]/dbname" (or just "dbname"). An
// empty host becomes KV_DBSERVER's value when use_default is set and that
// value is set, then "localhost"; an empty service "corvdb". 0, or -11 for
// an empty database name or a host part over 127 characters.
int idb__split_base(const char* base, int use_default, char* host, size_t hostsz,
                    char* service, size_t servsz, char* dbname, size_t dbsz);

#define IDB_DEFAULT_SERVICE "corvdb"
#define IDB_DEFAULT_HOST "localhost"
