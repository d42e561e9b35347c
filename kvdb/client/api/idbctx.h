// Database contexts of the client: one per open database, with its cached
// schema, its connection, and the read-ahead record cache of each set.
// Internal to the client library.
#pragma once

#include "idbapi.h"
#include "idbschema.h"
#include "server.h"

#include <cstdint>
#include <string>
#include <vector>

#define IDB_CACHE_BLOCK 32000    // bytes of one bulk read
#define IDB_CACHE_VALID 1000000  // microseconds a block stays usable

struct idb_set_ctx {
    uint8_t* block;          // cache block, made at the first bulk read
    int32_t entry_size;
    int32_t entry_count;
    int32_t cur;             // entry most recently served, -1 after a fill
    int32_t client_recno;    // the set's current record as the program sees it
    int32_t server_recno;    // as the server last left it
    int mode;                // 0 off, 1 serial block, 2 chained block
    int64_t fill_time;
    uint32_t lock_gen;
    std::vector<uint32_t> counters;  // 0 serial, path + 1 chained
    int path;                // path of the last DBFIND, -1 none
    int last_counted;
    int end_status;
    int resync;
};

struct idb_context {
    idb_context *prev, *next;
    idb_session* session;
    std::string dbname;
    idb_context* ring;       // next context with this connection and name
    idb_global schema;
    idb_server* conn;
    int dbid;
    int server_dbid;
    int mode;
    std::vector<idb_set_ctx> sets;  // empty: no record cache
    uint32_t n_cache, n_plain, n_bulk;
};

// The context of a client dbid on a live connection, or null.
idb_context* idb__find_context(int dbid);
// Frees a context (its schema too when free_schema is set).
void idb__free_context(idb_context* c, int free_schema);
// Drops a mode-13 context locally; 0 or -1.
int idb__close_context(int dbid);
void idb__cleanup_context();

// Whether the connection's byte order differs from this machine's.
int idb__swapped(const idb_server* conn);
// Begins a request on the context's connection with its operation name.
Buffer* idb__request(idb_context* c, int cls, int code, const char* op);
// Sends it and reads the status reply into status: 0, or -1 after a
// communication failure (recorded in status).
int idb__exchange(idb_context* c, idb_status status);
// The same for a bare connection.
int idb__exchange_conn(idb_server* conn, idb_status status);

// Checks of the call frame; each fails through idb__set_error (-1).
int idb__set_position(idb_context* c, const void* qual, idb_status status);

// ---- record cache ---------------------------------------------------------------
int64_t idb__usec_timer();
void idb__bump_lock_gen();
void idb__cache_reset(idb_set_ctx* s);
void idb__cache_invalidate_set(idb_context* c, int set);
void idb__cache_invalidate_ring(idb_context* c, int set);
int idb__cache_path(idb_context* c, int set);
void idb__cache_set_recno(idb_context* c, int set, int32_t recno);
void idb__cache_clear_path(idb_context* c, int set);
void idb__cache_set_path(idb_context* c, int set, int path);
int idb__cache_in_sync(idb_context* c, int set, int mode);
int32_t idb__cache_client_recno(idb_context* c, int set);
// Serves a DBGET from the cache or makes a bulk read; 1 when the call is
// answered (status filled), 0 when a plain get must follow.
int idb__cache_get(idb_context* c, int set, int mode, const char* list, void* buf, const void* arg,
                   idb_status status, int* failed);
void idb__cache_count_access(idb_context* c, int set, int mode);

// ---- the item codec ---------------------------------------------------------------
// Packs one element of item type letter/size from bytes (flags: 1 an int32
// length first, 2 align(4) before it).
void pack_item_v0_2(Buffer* b, int letter, int size, const uint8_t* bytes, int flags);
// Unpacks one element; 0 or -1.
int unpack_item_v0_2(Buffer* b, int letter, int size, uint8_t* out, int flags);
// The set's record from the reply into buf; 0 or -1.
int idb__unpack_record(Buffer* b, const idb_global* g, int set, uint8_t* buf);
// The record as int32 length and every item packed.
void idb__pack_record(Buffer* b, const idb_global* g, int set, const uint8_t* buf);
