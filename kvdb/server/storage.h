// Storage of the database server: the one interface the request engine
// talks to, whatever engine keeps the records.
//
// A database is named by its location: a file path (SQLite, the embedded
// default) or a PostgreSQL connection string. sto_backend picks the back
// end from the location; every other call goes through the operations
// table of the connection it is given, so the engine never knows which one
// answers.
//
// What every back end keeps: each data set is a table keyed by record
// number holding the record as the bytes of its items; a master set keeps
// its key beside it (unique), a detail set the value of each path's search
// item and sort key, indexed so that a chain is one index range, and each
// index of a set its key. Table and column names are made from set, path
// and index numbers only, so nothing a client sends ever becomes part of an
// SQL text: values are always bound parameters. Keys and sort keys compare
// as bytes (unsigned, shorter first on a common prefix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "schema.h"

struct sto_ops;

// A lock of a session, as the engine writes it down for the other servers
// of a database: the session and open it belongs to and the engine's own
// bytes for the rest.
struct sto_lock {
    int64_t id = 0;
    int64_t owner = 0;  // the connection (server) that holds it
    int sid = 0;
    int dbid = 0;
    std::string body;
};

// A session a session waits for: of the server with that owner (0: the
// server of the connection asked).
struct sto_wait {
    int64_t owner = 0;
    int sid = 0;
};

// A full-text search as the back ends take it: the clauses must all hold
// (AND); a clause holds when any of its terms occurs in the field (OR),
// a negated clause when none does. At least one clause is not negated. A
// term is a phrase of one or more words in that order; with prefix set its
// last word stands for every word that starts with it. Words are runs of
// letters and digits, lower case, in UTF-8.
struct sto_fts_term {
    std::vector<std::string> words;
    bool prefix = false;
};
struct sto_fts_clause {
    std::vector<sto_fts_term> any;
    bool negated = false;
};
struct sto_fts_query {
    std::vector<sto_fts_clause> all;
};

// The part of a connection every back end shares; each back end's own
// connection record begins with it.
struct sto_db {
    const sto_ops* ops = nullptr;
    const sch_schema* schema = nullptr;
};

enum sto_result { STO_OK = 0, STO_NOTFOUND = 1, STO_BUSY = 2, STO_DUP = 3, STO_ERROR = -1 };

// One back end. Calls answer an sto_result unless said otherwise; the
// meaning of each is given with its sto_* entry point below.
// One record of a chain: its number, bytes and sort key.
struct sto_chain_rec {
    int64_t rec = 0;
    std::string data, sort;
};

// One record asked for by number: whether it is there, and its bytes.
struct sto_got {
    bool found = false;
    std::string data;
};

struct sto_ops {
    const char* name;
    bool (*create)(const std::string& where, const std::string& schema_text, const sch_schema& s,
                   std::string* err);
    bool (*read_schema)(const std::string& where, std::string* text, std::string* err);
    sto_db* (*open)(const std::string& where, const sch_schema* s, std::string* err);
    void (*close)(sto_db* db);
    const char* (*errmsg)(sto_db* db);

    int (*begin)(sto_db* db);
    int (*commit)(sto_db* db);
    int (*rollback)(sto_db* db);
    int (*savepoint)(sto_db* db, int n);
    int (*release)(sto_db* db, int n);
    int (*rollback_to)(sto_db* db, int n);
    bool (*in_transaction)(sto_db* db);

    int (*set_created)(sto_db* db, int set, bool* created);
    int (*create_set)(sto_db* db, int set);
    int (*erase_set)(sto_db* db, int set);
    int (*purge_set)(sto_db* db, int set);

    int (*get)(sto_db* db, int set, int64_t rec, std::string* data);
    int (*serial)(sto_db* db, int set, int64_t rec, bool forward, int64_t* out, std::string* data);
    int (*count)(sto_db* db, int set, int64_t* count, int64_t* maxrec);
    int (*serial_block)(sto_db* db, int set, int64_t after, int limit,
                        std::vector<std::pair<int64_t, std::string>>* out);

    int (*master_find)(sto_db* db, int set, const std::string& key, int64_t* rec, std::string* data);
    int (*chain_count)(sto_db* db, int set, int path, const std::string& key, int64_t* count);
    int (*chain_step)(sto_db* db, int set, int path, const std::string& key, bool have_pos,
                      const std::string& pos_sort, int64_t pos_rec, bool forward, int64_t* out,
                      std::string* data, std::string* out_sort);

    int (*insert)(sto_db* db, int set, int64_t rec, const std::string& data,
                  const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
                  int64_t* out, const std::vector<std::string>& xkeys);
    int (*update)(sto_db* db, int set, int64_t rec, const std::string& data,
                  const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
                  const std::vector<std::string>& xkeys);
    int (*remove)(sto_db* db, int set, int64_t rec);

    int (*index_count)(sto_db* db, int set, int idx, const std::string& lo, bool has_hi,
                       const std::string& hi, int64_t* count);
    int (*index_step)(sto_db* db, int set, int idx, bool at_end, const std::string& key, int64_t rec,
                      bool forward, int64_t* out, std::string* data, std::string* out_key);

    // May be null: the transaction simply stays open until the final
    // commit.
    int (*prepare)(sto_db* db);

    // Full-text fields (numbers into sch_schema::fields). Null on a back
    // end that keeps none: a schema with full-text fields cannot be
    // created there.
    int (*fts_put)(sto_db* db, int field, int64_t rec, const std::string& text);
    int (*fts_remove)(sto_db* db, int field, int64_t rec);
    int (*fts_search)(sto_db* db, int field, const sto_fts_query& q, std::vector<int64_t>* recs);

    // May be null (the records then come one chain step after the other):
    // up to limit records along a chain, forwards from a position.
    int (*chain_block)(sto_db* db, int set, int path, const std::string& key, bool have_pos,
                       const std::string& pos_sort, int64_t pos_rec, int limit, std::vector<sto_chain_rec>* out);

    // Locks shared by every server of a database; null where one server
    // owns the database alone and keeps its locks to itself.
    int (*locks_begin)(sto_db* db);
    int (*locks_list)(sto_db* db, std::vector<sto_lock>* out);
    int (*lock_add)(sto_db* db, const sto_lock& l, int64_t* id);
    int (*lock_drop)(sto_db* db, int64_t id);
    int (*locks_end)(sto_db* db, bool commit);

    // May be null (then the count and two steps): a chain's count, first
    // and last record.
    int (*chain_info)(sto_db* db, int set, int path, const std::string& key, int64_t* count, int64_t* first,
                      int64_t* last);

    // May be null (a connection that cannot break).
    bool (*broken)(sto_db* db);

    // Null with the shared locks.
    int (*waits_set)(sto_db* db, int sid, const std::vector<sto_wait>& on, bool* cycle);
    int (*waits_clear)(sto_db* db, int sid);

    // May be null (then one read by record number after the other): the
    // records of many record numbers, in few queries where the back end can.
    int (*get_block)(sto_db* db, int set, const std::vector<int64_t>& recs, std::vector<sto_got>* out);
};

extern const sto_ops sto_sqlite_ops;
extern const sto_ops sto_pg_ops;

// Whether a storage text names a PostgreSQL database: a libpq URI
// (postgresql://, postgres://) or a libpq keyword/value string
// ("service=corv", "host=db1 dbname=shop" ...).
bool sto_is_pg(const std::string& storage);
// The location of database `name` in a PostgreSQL database: the
// connection string, "#", the name.
std::string sto_pg_location(const std::string& conninfo, const std::string& name);
// The back end of a location: PostgreSQL for a PostgreSQL location, else
// SQLite (a file path).
const sto_ops* sto_backend(const std::string& where);
// A location as it may be shown or logged: the password of a connection
// string masked.
std::string sto_shown(const std::string& where);

// Creates the database at `where` from a validated schema, all of it or
// nothing; fails when one exists there.
bool sto_create(const std::string& where, const std::string& schema_text, const sch_schema& s,
                std::string* err);
// Reads the schema text kept in a database.
bool sto_read_schema(const std::string& where, std::string* text, std::string* err);

// Opens a connection to an existing database (one per client session and
// database). The schema must be the one kept in the database.
sto_db* sto_open(const std::string& where, const sch_schema* s, std::string* err);
void sto_close(sto_db* db);
// Text of the last storage failure on this connection.
const char* sto_errmsg(sto_db* db);

// Transactions. Begin takes the write lock at once and answers STO_BUSY
// when another connection holds it. Savepoints are numbered.
int sto_begin(sto_db* db);
int sto_commit(sto_db* db);
int sto_rollback(sto_db* db);
int sto_savepoint(sto_db* db, int n);
int sto_release(sto_db* db, int n);
int sto_rollback_to(sto_db* db, int n);
bool sto_in_transaction(sto_db* db);
// The first phase of a commit spread over several servers: the transaction
// is made durable but not yet visible, and sto_commit (or sto_rollback)
// ends it later. Back ends that cannot only keep it open.
int sto_prepare(sto_db* db);

// Locks other servers must see. A connection used for them holds nothing
// else: its locks live as long as it does, so a server that dies frees
// them. Begin makes the changes up to end one step for every server (and
// answers STO_BUSY when another server is in such a step); list gives the
// locks of the sessions of the other servers that are alive.
bool sto_shares_locks(const std::string& where);
int sto_locks_begin(sto_db* db);
int sto_locks_list(sto_db* db, std::vector<sto_lock>* out);
int sto_lock_add(sto_db* db, const sto_lock& l, int64_t* id);
int sto_lock_drop(sto_db* db, int64_t id);
int sto_locks_end(sto_db* db, bool commit);

// Whom a session of this server waits for with a lock, across the servers
// of the database: within a step of locks, its waits (replacing those it
// had; none: it waits no more) and whether they close a cycle, a deadlock
// among sessions of several servers. Clear drops them outside a step.
int sto_waits_set(sto_db* db, int sid, const std::vector<sto_wait>& on, bool* cycle);
int sto_waits_clear(sto_db* db, int sid);

// Whether the transaction open on a connection was lost with the
// connection (a server the storage lives in went away); its statements
// then fail until it is rolled back. Looks without waiting.
bool sto_broken(sto_db* db);

// Whether a set exists (not purged).
int sto_set_created(sto_db* db, int set, bool* created);
// Creates the table of a set (no change when it exists), empties it
// (record numbers start again at 1) or drops it.
int sto_create_set(sto_db* db, int set);
int sto_erase_set(sto_db* db, int set);
int sto_purge_set(sto_db* db, int set);

// Reads by record number.
int sto_get(sto_db* db, int set, int64_t rec, std::string* data);
// Reads many records by number: out gets one answer per number asked for,
// in the order asked (a number may be asked for more than once; one that is
// not above 0 is never found). STO_OK unless a read failed.
int sto_get_block(sto_db* db, int set, const std::vector<int64_t>& recs, std::vector<sto_got>* out);
// For the back ends' block reads: the distinct numbers above 0 of a block
// in ascending order, and the answers each one fills.
struct sto_block_plan {
    std::vector<int64_t> recs;
    std::vector<std::pair<int64_t, size_t>> asked;  // number and answer, by number
    sto_block_plan(const std::vector<int64_t>& numbers, std::vector<sto_got>* out);
    // The record of a number was read (a number not asked for is ignored).
    // Records read in ascending order find their answers in one pass.
    void found(std::vector<sto_got>* out, int64_t rec, const std::string& data);

private:
    size_t next_ = 0;  // where the answers of the next higher number begin
};
// The next record after `rec` (forward) or before it (backward) in record
// number order; rec 0 starts at the first (or last) record.
int sto_serial(sto_db* db, int set, int64_t rec, bool forward, int64_t* out, std::string* data);
// Number of records and the highest record number of a set.
int sto_count(sto_db* db, int set, int64_t* count, int64_t* maxrec);

// Masters: entry by key.
int sto_master_find(sto_db* db, int set, const std::string& key, int64_t* rec, std::string* data);

// Chains of a detail set's path: the count, first and last record of the
// chain of one key, and one step along it from a position (sort key and
// record number; have_pos false starts at the chain's end).
int sto_chain_info(sto_db* db, int set, int path, const std::string& key, int64_t* count,
                   int64_t* first, int64_t* last);
int sto_chain_step(sto_db* db, int set, int path, const std::string& key, bool have_pos,
                   const std::string& pos_sort, int64_t pos_rec, bool forward, int64_t* out,
                   std::string* data, std::string* out_sort);
// Up to limit records along a chain, forwards from a position (as
// sto_chain_step), in few queries where the back end can.
int sto_chain_block(sto_db* db, int set, int path, const std::string& key, bool have_pos,
                    const std::string& pos_sort, int64_t pos_rec, int limit, std::vector<sto_chain_rec>* out);
// The record's neighbours in one chain (0 when none).
int sto_chain_neighbours(sto_db* db, int set, int path, const std::string& key,
                         const std::string& sort, int64_t rec, int64_t* prev, int64_t* next);

// Writes. keys: for a master the key (one entry), for a detail the search
// item value of each path; sorts: for a detail the sort key of each path.
// rec 0 takes the next record number.
// xkeys: the key of each index of the set.
int sto_insert(sto_db* db, int set, int64_t rec, const std::string& data,
               const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
               int64_t* out, const std::vector<std::string>& xkeys = {});
int sto_update(sto_db* db, int set, int64_t rec, const std::string& data,
               const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
               const std::vector<std::string>& xkeys = {});
int sto_delete(sto_db* db, int set, int64_t rec);

// Indexes: the number of keys from lo on (below hi when has_hi), and one
// step in key order from a position (key and record number; at_end starts
// at the first or the last key).
int sto_index_count(sto_db* db, int set, int idx, const std::string& lo, bool has_hi, const std::string& hi,
                    int64_t* count);
int sto_index_step(sto_db* db, int set, int idx, bool at_end, const std::string& key, int64_t rec,
                   bool forward, int64_t* out, std::string* data, std::string* out_key);

// Full-text fields. Each record of a set with fields has one entry per
// field: its text (the field's items, UTF-8) replaces the entry the
// record had (put) or the entry goes (remove), inside the transaction of
// the write, so that index and records always agree. Creating, erasing
// and purging a set do the same to its fields. A search answers the
// record numbers whose entry matches, in record number order. The back
// end tokenizes texts into runs of letters and digits without regard to
// case (accents count: "ä" is not "a"), as the query's words are made. A back end without full-text
// fields answers STO_ERROR with the text of sto_fts_unavailable.
int sto_fts_put(sto_db* db, int field, int64_t rec, const std::string& text);
int sto_fts_remove(sto_db* db, int field, int64_t rec);
int sto_fts_search(sto_db* db, int field, const sto_fts_query& q, std::vector<int64_t>* recs);
// A record read back must be exactly its set's record length, else the
// database is damaged: that is said on stderr and the answer is false.
bool sto_record_ok(const sch_schema& s, int set, size_t size);
// The key columns of a set's table, each after ", ": k (but in a detail
// set), k1, o1 ... of its paths, x1 ... of its indexes.
std::string sto_key_columns(const sch_set& st);
// The same columns set to numbered parameters from first on, as
// ", k = $3, k1 = $4 ..." (mark "$") or ", k = ?3 ..." (mark "?").
std::string sto_key_assignments(const sch_set& st, const char* mark, int first);
// The table of a set ("s1" ...) and of a full-text field ("f1" ...).
std::string sto_set_table(int set);
std::string sto_field_table(int field);
// Whether an SQL text names the table of the set or of one of its fields:
// its prepared statements must go before those tables are dropped.
bool sto_sql_on_set(const sch_set& st, int set, const std::string& sql);

// The words of full-text fields and of their queries, the same for every
// back end: runs of the letters and digits of ISO 8859-1, lower case (an
// accented letter is a letter of its own), each turned into UTF-8. A word of
// more than max_letters letters keeps its first max_letters.
bool sto_word_char(unsigned char c);
std::string sto_utf8(const std::string& latin1);
std::vector<std::string> sto_words(const std::string& latin1, size_t max_letters = SIZE_MAX);
// Whether a back end keeps full-text fields, and the text of its refusal.
bool sto_has_fts(const sto_ops* ops);
extern const char* const sto_fts_unavailable;

// Record numbers from `after` on, in order, at most `limit` of them; for
// scans.
int sto_serial_block(sto_db* db, int set, int64_t after, int limit,
                     std::vector<std::pair<int64_t, std::string>>* out);
