// Server connections and the protocol engine of the database client.
//
// Frame: a 32-bit big-endian payload length, then the payload. The hello
// travels big-endian throughout; every later payload in the byte order the
// server announced in its hello reply.
//
// Hello (client): "KV.DBSRV" (8 bytes), int16 revision (20, or 8 at API
// level 9000), int16 1234, str platform "WIN32", str charset "ISO8859/1",
// str user name. Hello reply: int16 reply id 0, int16 result (0; else a str
// with the reason), then int16 revision, int16 byte order, str platform,
// str charset name, int32 capabilities, int32 suggested and int32 maximum
// buffer size, str challenge; at most 256 bytes.
//
// Request: int16 sequence number (1 for the first after connect, wrapping
// at 65536), int16 class, int16 code, body. Reply: int16 reply id (the
// request's sequence number), int16 result: 0 body follows; 1 a notice (str,
// logged), the real reply follows as the next message; other values a
// failure (str), which ends the connection.
//
// Every failure is recorded in idb_last_error as S_REMOTE with a sub code
// (util.h); a send or receive failure marks the connection dead.
#pragma once

#include "buffer.h"
#include "client.h"
#include "idbutil.h"

#include <cstdint>

// Capability bits announced by the server.
enum {
    CAP_TRANSACTIONS = 0x02,
    CAP_LOGON = 0x08,
    CAP_SCANS = 0x10,
    CAP_REDIRECT = 0x80,
    CAP_AUDIT = 0x100,
    CAP_CACHE = 0x200,
    CAP_FTCGETW = 0x4000,
};

#define IDB_PROTOCOL_REVISION 20
#define IDB_HELLO_LIMIT 256
#define IDB_DEFAULT_MAX_BUFSZ 1048576

struct idb_server {
    idb_server *prev, *next;
    idb_session* session;
    int use_count;
    char* host;      // as given (compared ignoring case)
    char* service;
    int server_id;   // for traces
    int hello_in_progress;
    int logon_pending;
    int dead;
    int local;       // the peer address is this machine's own
    int is_new;      // made by this open: audit and transaction replay due
    uint32_t server_addr;  // network order
    unsigned server_port;
    unsigned local_port;
    int sock;
    uint16_t seqno;
    uint32_t peer_addr;    // host order
    unsigned peer_port;
    uint16_t revision;
    int byte_order;
    uint32_t capabilities;
    uint32_t suggested_bufsz;
    uint32_t max_bufsz;
    char* platform;
    char* charset_name;
    char* challenge;
    int charset;
};

// A live, logged-on connection with one more use, or null (the failure is
// recorded and, where a call frame exists, in status).
idb_server* idb__open_connection(const char* host, const char* service, idb_status status);
void idb__release_connection(idb_server* conn);
void idb__free_idle_connections();
void idb__free_all_connections();
// A client call of this thread: from its start to its end (the reply
// taken from the session's buffer) the clean-up at exit on another thread
// leaves the connections and the buffer alone. While the clean-up runs,
// the start of a call on any other thread waits (for good: the process is
// stopping). Calls nest; every entry point that talks to a server holds one.
struct idb_call_scope {
    idb_call_scope();
    ~idb_call_scope();
    idb_call_scope(const idb_call_scope&) = delete;
    idb_call_scope& operator=(const idb_call_scope&) = delete;
};
// Before the clean-up at exit: waits up to wait_ms for the client calls
// of other threads to end (then ends a pending exchange and waits as long
// again), and keeps every other thread from starting a call from then on.
// False when a call of another thread is still running: the clean-up must
// then leave the connections and the session as they are.
bool idb__calls_stop(int wait_ms);
// A new start of the client on the thread that stopped it: calls are
// made again.
void idb__calls_resume();
// Whether a thread has sent a request and waits for its reply.
bool idb__call_pending();
void idb__free_connection(idb_server* conn);

idb_server* idb__first_connection();
idb_server* idb__next_connection(idb_server* conn);
idb_server* idb__prev_connection(idb_server* conn);
void idb__mark_logon_pending();

// Starts a request on the session's buffer; the body follows.
Buffer* idb__new_request(idb_server* conn, int cls, int code);
// Sends the request and reads the reply header: 0 with the body ready in
// the buffer, or -1 with the failure recorded.
int idb__call_server(idb_server* conn);
// Reads a status reply into status: 0, or -1 (S_REMOTE -8 recorded).
int idb__get_status(Buffer* buf, idb_status status);

// The pieces of reply decoding, also for tests and fuzzing: the reply
// header against the expected id (0 body follows, 1 notice, -1 failure),
// and the hello reply body into the connection (0 or -1).
int idb__decode_reply_header(Buffer* b, uint16_t seqno);
int idb__decode_hello(idb_server* conn, Buffer* b);

void idb__connection_is_dead(idb_server* conn, int closed);
int idb__connection_dead(const idb_server* conn);
void idb__close_socket(idb_server* conn);

// Overwrites what is left of the last request in the send area (after a
// request that carried a secret).
void idb__wipe_request(idb_server* conn);

// Request headers of logon and open carry secrets: only the first bytes of
// these requests appear in the debug log's dumps.
#define IDB_REDACT_SHOWN 10
