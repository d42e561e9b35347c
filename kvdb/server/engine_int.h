// Inner records of the database engine, shared by its modules (sessions
// and dispatch, records, locks). Not for use outside kvdb/server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "request.h"
#include "schema.h"
#include "storage.h"

struct Buffer;

// Status words of the protocol.
enum {
    ST_OK = 0,
    ST_NO_OPEN = -1,         // unable to open database
    ST_IN_USE = -2,          // database in use (conflicting open mode)
    ST_BAD_USER = -3,
    ST_BAD_PASSWORD = -4,
    ST_PERMISSION = -5,
    ST_NO_SLOT = -10,
    ST_BAD_DBID = -11,
    ST_LOCK_CONFLICT = -12,  // write on entries another session locked
    ST_READONLY = -14,
    ST_BAD_PARAM = -21,
    ST_NO_WRITE = -23,
    ST_AUTOMATIC = -24,
    ST_BAD_MODE = -31,
    ST_DEADLOCK = -35,
    ST_NOT_SEARCH = -52,
    ST_DESC_BAD = -122,
    ST_DESC_RELOP = -123,
    ST_DESC_SHORT = -124,
    ST_DESC_SET = -125,
    ST_DESC_ITEM = -126,
    ST_DESC_COMPOUND = -127,
    ST_DESC_NUMLEN = -128,
    ST_OS_FAILED = -806,     // storage failure, word 9 an errno-like code

    ST_EOF = 11,
    ST_BOF_DIRECTED = 12,
    ST_EOF_DIRECTED = 13,
    ST_END_CHAIN = 15,
    ST_NO_RECORD = 17,
    ST_DB_LOCKED = 20,
    ST_SET_LOCKED = 22,
    ST_ENTRIES_LOCKED = 23,
    ST_ALREADY_LOCKED = 25,
    ST_TX_MAX = 32,
    ST_NO_TX = 33,
    ST_TX_SYNC = 34,
    ST_CRITICAL = 41,
    ST_DUPLICATE = 43,
    ST_HAS_CHAIN = 44,
    ST_BUFFER = 50,
    ST_NOT_CREATED = 80,
    ST_NO_CHAIN_HEAD = 100,  // + path number
};

enum { SRV_MAX_LEVELS = 20, SRV_MAX_OPENS = 50 };

// One lock descriptor: a set (-1 all), an item (-1 the whole set), a
// relational operator and the value in the item's form.
struct srv_desc {
    int set = -1;
    int item = -1;
    char op = 0;   // '=' equal, '<' up to, '>' from
    std::string value;
};

struct srv_lock {
    int sid = 0;
    int dbid = 0;
    int kind = 0;  // 0 database, 1 set, 2 entries
    bool shared = false;
    int set = -1;
    std::vector<srv_desc> descs;
    int64_t row = 0;  // its entry in storage shared with other servers
    // A lock of another server's session (sid 0 here): that server's
    // owner key and its session.
    int64_t owner = 0;
    int osid = 0;
};

// A database file in use by at least one session.
struct srv_dbfile {
    std::string name;  // lower case
    std::string where;  // its location (storage.h)
    std::string path;   // the location as messages show it
    std::string schema_text;
    sch_schema schema;
    std::vector<bool> created;   // per set: not purged
    std::vector<std::pair<int, int>> opens;  // (session, open mode)
    std::vector<srv_lock> locks;
    int writer = 0;  // session whose transaction holds the write lock
    // The connection every request outside a transaction uses; a session
    // whose transaction writes gets one of its own.
    sto_db* shared = nullptr;
    // Where storage is shared with other servers: the connection that
    // holds this server's locks for them (they go when it goes).
    sto_db* lockdb = nullptr;
    // Sessions whose waits for locks are written down there.
    std::set<int> waits_written;
    srv_dbfile() = default;
    srv_dbfile(const srv_dbfile&) = delete;
    srv_dbfile& operator=(const srv_dbfile&) = delete;
    ~srv_dbfile()
    {
        sto_close(lockdb);
        sto_close(shared);
    }
};

// A session's SQLite connection to one database file, shared by its opens
// of that file.
struct srv_conn {
    srv_dbfile* file = nullptr;
    sto_db* h = nullptr;   // own connection, made by the first transaction
    int refs = 0;          // opens using it
    bool started = false;  // a transaction of the session holds it
    int start_level = 0;   // transaction level it joined at
};

// Where a session stands in one set.
struct srv_setpos {
    int64_t cur = 0;     // current record, 0 none
    int path = -1;       // chain of the last DBFIND (path of the detail)
    std::string key;     // its key
    bool in_chain = false;  // position inside the chain known
    std::string csort;
    int64_t crec = 0;
    // After a DBFIND on an index: the index (into the set's indexes), the
    // key prefix searched for, and the position in key order (at_end: past
    // the last key).
    int index = -1;
    std::string iprefix;
    std::string ikey;
    int64_t irec = 0;
    bool iend = false;
    // A pattern of DBFIND mode 4 (5: any case) that the first key element
    // must match, or imatch 0.
    int imatch = 0;
    std::string ipattern;
    bool iempty = false;  // the find matched no key: reads end at once
    // After a full-text find: the hits in record number order and the
    // position among them (hcur: -1 before the first, hits.size() past the
    // last; hfresh: as the find left it, so that a backward read starts at
    // the last hit); hlast: the hits are the database's last result.
    bool fts = false;
    std::vector<int64_t> hits;
    int64_t hcur = -1;
    bool hfresh = true;
    bool hlast = false;
    // After a DBFIND by argument list: the records found, in the order of
    // the reads, and the position among them (as for the hits; anext: the
    // entry the last step found).
    bool alist = false;
    std::vector<int64_t> arecs;
    int64_t acur = -1;
    bool afresh = true;
    int64_t anext = -1;
};

// The last full-text result of an open database (fulltext.h).
struct srv_fts_result {
    int set = -1;  // none
    std::vector<int64_t> recs;
};

struct srv_open {
    int dbid = 0;
    int mode = 0;
    srv_conn* conn = nullptr;
    std::vector<srv_setpos> pos;
    srv_fts_result fts_last;
    std::vector<srv_fts_result> fts_undo;
    bool fts_searched = false;       // a search gave words for FTCGETW
    std::vector<std::string> fts_words;
    size_t fts_next_word = 0;
};

struct srv_scan_elem {
    int offset, size;
};

struct srv_scan {
    int dbid = 0;
    int set = 0;
    int recsize = 0;  // bytes of the selected elements of one record
    std::vector<srv_scan_elem> elems;
};

struct srv_session {
    int id = 0;
    bool hello_done = false;
    int revision = 0;
    std::string os_user;
    std::string user;
    bool logged_on = false;
    int logon_failures = 0;
    std::string challenge;
    std::string audit;
    std::map<int, srv_open> opens;
    int next_dbid = 1;
    std::vector<std::unique_ptr<srv_conn>> conns;
    int level = 0;
    std::vector<int32_t> txids;
    bool prepared = false;  // pre-committed, waiting for the final commit
    std::map<int32_t, srv_scan> scans;
    int32_t next_scan = 1;
    // A parked request: its payload and whom it waits for.
    bool parked = false;
    std::string parked_payload;
    std::set<int> waits_for;
    uint64_t parked_order = 0;
};

struct srv_server {
    srv_config cfg;
    srv_reply_fn reply = nullptr;
    void* reply_ctx = nullptr;
    std::map<int, std::unique_ptr<srv_session>> sessions;
    std::map<std::string, std::unique_ptr<srv_dbfile>> files;
    int next_sid = 1;
    uint64_t park_counter = 0;
    bool waking = false;
    bool wake_again = false;
    Buffer* out = nullptr;
    // Group commit: while a batch is open, writes outside transactions
    // share one transaction per file, and every reply waits until it is
    // committed.
    bool batching = false;
    std::vector<srv_dbfile*> batch_files;
    struct held_reply {
        int sid;
        std::string frames;
        bool end;
    };
    std::vector<held_reply> held;
};

// What a handler leaves behind.
enum { H_REPLY = 0, H_PARK = 1, H_FAIL = -1 };

// The context of one request.
struct srv_ctx {
    srv_server* srv;
    srv_session* sess;
    const srv_request* req;
    Buffer* out;
    std::set<int> waits;  // filled when the handler parks
    std::string fail;     // text when the handler fails the protocol
};

// Status reply helpers: the ten words, all sent (record calls) or without
// words 5 and 8 (the client's procedure and mode stay).
void eng_status(srv_ctx& c, const int32_t st[10], bool all);
int eng_reply_code(srv_ctx& c, int code, int sub = 0);

// The connection a session's requests on a file go through: its own while
// its transaction holds the file, else the shared one.
inline sto_db* eng_handle(srv_conn* cn) { return cn->started ? cn->h : cn->file->shared; }

// The open database of a request (checks the dbid).
srv_open* eng_find_open(srv_ctx& c);

// The length word that starts a request's data object; false when the
// data is too short for it, or it is negative or longer than what follows.
bool eng_data_length(const srv_request& r, int32_t* len);

// One step along a list of record numbers (the hits of a find), from the
// one at index `at` (-1: before the first; when `fresh`, a backward step
// from there starts at the end): forward for modes 5 and 15. Records
// deleted since the find are passed over. Answers the storage's code, with
// the record, its number and its index in the list on STO_OK, STO_NOTFOUND
// past either end.
int eng_list_step(srv_open* op, int set, const std::vector<int64_t>& recs, int64_t at, bool fresh, int mode,
                  int64_t* rec, std::string* data, int64_t* index);

// Write bracket around one request's changes: begin (W_GO, W_PARK, or
// W_ANSWERED when it already wrote a failure status), then end with
// success or failure (0, or -1 when the storage failed).
enum { W_GO = 0, W_PARK = 1, W_ANSWERED = 2 };
int eng_write_begin(srv_ctx& c, srv_conn* conn);
int eng_write_end(srv_ctx& c, srv_conn* conn, bool ok);

// Whether a session would wait for another in a cycle through w.
bool eng_deadlock(srv_server* s, int sid, const std::set<int>& w);

// Records (records.cpp).
int rec_find(srv_ctx& c);
int rec_get(srv_ctx& c);
int rec_bulk_get(srv_ctx& c);
int rec_put(srv_ctx& c);
int rec_update(srv_ctx& c);
int rec_delete(srv_ctx& c);
int rec_scan(srv_ctx& c);
int rec_info202(srv_ctx& c);

// Full-text fields (fulltext.cpp, fulltext.h).
int fts_find(srv_ctx& c, srv_open* op, int set);
bool fts_get_mode(int mode);
int fts_get(srv_ctx& c, srv_open* op, int set);
int fts_words(srv_ctx& c);
// One read step along the hits (modes 5 and 15 forward, 6 and 16 back),
// without moving; STO_NOTFOUND at the end. fts_advance moves onto it.
int fts_step(srv_open* op, int set, int mode, int64_t* rec, std::string* data);
void fts_advance(srv_open* op, int set, int64_t rec);
// Keeps the full-text entries of a record written (data) or removed
// (null) in the write's transaction; an sto_result.
int fts_written(srv_conn* cn, int set, int64_t rec, const std::string* data);

// Locks (locks.cpp).
int lck_lock(srv_ctx& c);
int lck_unlock(srv_ctx& c);
// Status for a write on a record (old and new bytes, either may be empty)
// that another session's lock covers, else 0.
int lck_write_conflict(const srv_dbfile& f, int sid, int set, const std::string& before,
                       const std::string& after);
// Drops the locks a session holds on one open database (dbid) or on all.
void lck_release(srv_dbfile& f, int sid, int dbid);

// Whether some parked request waits for something outside this process
// (another server's lock or transaction), which no event here will end.
bool eng_waits_outside(srv_server* s);

// Finds by argument list (argfind.cpp): the find, one read step along its
// result without moving (STO_NOTFOUND at the end), and the move onto a
// record read.
int arg_find(srv_ctx& c, srv_open* op, int set);
int arg_step(srv_open* op, int set, int mode, int64_t* rec, std::string* data);
void arg_advance(srv_open* op, int set, int64_t rec);

// Key helpers of records.cpp: the bytes of an item's value whose byte
// order is the order of the values, and the smallest key above every key
// that starts with a prefix (false when there is none).
std::string rec_order_key(const sch_item& it, const std::string& v);
bool rec_prefix_end(const std::string& prefix, std::string* out);
