// The client session of the database client (one per process, made on
// first use), the process settings read at start-up, and start and stop.
//
// Start-up reads KV_DBAPI_LOGFLAGS, KV_DBAPI_LOGFILE, KV_DBSERVER,
// KV_DBUSER, KV_DBPASSWORD, KV_DBCHARSET, KV_DBAPI_COMPAT and
// KV_AUDIT_INFO once, at the first idb__init.
#pragma once

#include "buffer.h"
#include "idbutil.h"

#include <cstdint>

#define IDB_BLOCK_SIZE 32768
#define IDB_MAX_TRANS 20
#define IDB_MAX_LOGON 255  // characters of a user or a password

struct idb_server;

struct idb_session {
    Buffer* buf;                  // the one message buffer of the process
    unsigned char* block;         // its static send and receive block
    char* user;                   // user name for logons
    char* password;               // password for logons
    int local_charset;            // charset of this side's texts, -1 until known
    uint32_t trans_counter;       // last transaction id handed out (starts at 9)
    uint32_t trans_ids[IDB_MAX_TRANS];  // ids of the open levels, outermost first
    int trans_level;              // open levels, 0 to 20
};

// Process settings (-1 while unset).
struct idb_settings {
    int api_compat;          // 0, 3000 or 9000
    int charset_default;     // local charset default from KV_DBCHARSET
    int server_charset;      // override: -1 none, 0 HP-ROMAN8, 1 ISO 8859-1
    char* default_server;    // KV_DBSERVER
    char* default_user;      // KV_DBUSER
    char* default_password;  // KV_DBPASSWORD
    int init_count;          // idb__init calls
};
extern idb_settings idb_settings_;

// The session, made when create is set and none exists; null with
// S_REMOTE -3 recorded when making it fails.
idb_session* idb__session(int create);
void idb__session_free();

// Start-up: 0, or -1 when the session cannot be made. idb_init takes four
// unused argument words.
int idb__init();
int idb_init(void* a1, void* a2, void* a3, void* a4);
// Stop: closes every database, frees every connection and the session: 0,
// or -1 when a client call of another thread does not end in time (all is
// left as it is).
int idb__exit();

// The API compatibility level (an unset level counts as 0).
int idb__api_compat();
// KV_DBSERVER or null.
const char* idb__default_server();

// Set by the database context module: closes every open database at stop.
extern void (*idb__cleanup_hook)();
// Set by the transaction module: replays the session's open transaction
// levels on a newly made connection; status word 0.
extern int (*idb__replay_hook)(idb_server* conn, idb_status status);

// The version text traced at start-up.
extern const char idb_version_text[];
