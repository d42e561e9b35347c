// The database engine of the server: sessions, open databases, current
// records and chains, locks, transactions and the answer to every request.
//
// The engine knows no sockets. The event loop hands it each frame payload
// of a session; the engine answers through the reply callback with whole
// frames (length word included). A request that must wait for a lock or
// for another session's transaction is parked and answered later, when
// whatever it waits for is released; a wait that would close a cycle is
// answered at once with the deadlock status.
//
// What the full-text finds, the DBGET modes on their hits and FTCGETW mean
// on this server: fulltext.h.
#pragma once

#include <cstdint>
#include <string>

struct srv_server;

struct srv_config {
    std::string datadir;  // where the database files and the users file live
    int verbose = 0;      // 1: one line per session, 2: one line per request
    bool no_scans = false;  // offer no scans, as servers without them do
    // A PostgreSQL connection string: databases without a NAME.storage
    // entry in datadir live there instead of in files.
    std::string storage;
};

// Called with the reply frames of a session; end: close the session after
// sending them (the request broke the protocol).
typedef void (*srv_reply_fn)(void* ctx, int sid, const std::string& frames, bool end);

srv_server* srv_new(const srv_config& cfg, srv_reply_fn reply, void* ctx);
void srv_free(srv_server* s);

// A new session (a client connected); its id, never 0.
int srv_session_new(srv_server* s);
// The client went away: its transactions are rolled back, its locks and
// databases released, and requests that waited on them go on.
void srv_session_end(srv_server* s, int sid);
// Whether the session's last request is parked (the loop feeds it no more
// frames until it is answered).
bool srv_session_parked(srv_server* s, int sid);

// What the event loop needs to guard a session before it has logged on:
// the largest frame valid at its point (the hello, then the logon and the
// calls around it, then any request), whether it has logged on, and how
// many of its logons failed.
enum { SRV_HELLO_FRAME = 256, SRV_LOGON_FRAME = 4096 };
uint32_t srv_session_frame_limit(srv_server* s, int sid);
bool srv_session_logged_on(srv_server* s, int sid);
int srv_session_logon_failures(srv_server* s, int sid);

// One frame payload of a session.
void srv_handle(srv_server* s, int sid, const uint8_t* p, uint32_t n);

// Group commit around one round of the loop: between begin and end the
// writes of requests outside transactions go into one transaction per
// database, committed at the end; their replies (and every other reply of
// the round) are held until then, so that no answer tells of a change
// that is not yet durable.
void srv_batch_begin(srv_server* s);
void srv_batch_end(srv_server* s);

// Tries the parked requests again (called now and then by the loop, so
// that nothing waits forever on a lock held outside this process).
void srv_retry_parked(srv_server* s);
// Whether a parked request waits for another process (a server sharing its
// storage): the loop then tries again after a few milliseconds instead of
// a second.
bool srv_retry_soon(srv_server* s);

// The path of a database file for a database name, or "" when the name is
// not a plain name (letters, digits, "_" and "-", at most 64 characters).
std::string srv_db_path(const std::string& datadir, const std::string& name);

// Where a database lives: the PostgreSQL connection string of its
// NAME.storage entry in datadir, else the storage given, else its file
// (srv_db_path); "" when the name is not a plain name.
std::string srv_db_location(const std::string& datadir, const std::string& storage, const std::string& name);
