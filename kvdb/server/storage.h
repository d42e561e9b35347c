// Storage of the database server on SQLite: every SQL text of the server
// lives in this module.
//
// One SQLite file per database, in WAL mode with synchronous writes at
// commit. Each data set is a table keyed by record number holding the
// record as the bytes of its items; a master set keeps its key beside it
// (unique), a detail set the value of each path's search item and sort
// key, indexed so that a chain is one index range. Table and column names
// are made from set and path numbers only, so nothing a client sends ever
// becomes part of an SQL text: values are always bound parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema.h"

struct sto_db;

enum sto_result { STO_OK = 0, STO_NOTFOUND = 1, STO_BUSY = 2, STO_DUP = 3, STO_ERROR = -1 };

// Creates the database file at path from a validated schema; fails when the
// file exists.
bool sto_create(const std::string& path, const std::string& schema_text, const sch_schema& s,
                std::string* err);
// Reads the schema text kept in a database file.
bool sto_read_schema(const std::string& path, std::string* text, std::string* err);

// Opens a connection to an existing database file (one per client session
// and database). The schema must be the one kept in the file.
sto_db* sto_open(const std::string& path, const sch_schema* s, std::string* err);
void sto_close(sto_db* db);
// Text of the last SQLite failure on this connection.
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

// Whether a set exists (not purged).
int sto_set_created(sto_db* db, int set, bool* created);
// Creates the table of a set (no change when it exists), empties it
// (record numbers start again at 1) or drops it.
int sto_create_set(sto_db* db, int set);
int sto_erase_set(sto_db* db, int set);
int sto_purge_set(sto_db* db, int set);

// Reads by record number.
int sto_get(sto_db* db, int set, int64_t rec, std::string* data);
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

// Indexes: the number of keys from lo on (below hi when has_hi), and one
// step in key order from a position (key and record number; at_end starts
// at the first or the last key).
int sto_index_count(sto_db* db, int set, int idx, const std::string& lo, bool has_hi, const std::string& hi,
                    int64_t* count);
int sto_index_step(sto_db* db, int set, int idx, bool at_end, const std::string& key, int64_t rec,
                   bool forward, int64_t* out, std::string* data, std::string* out_key);
int sto_delete(sto_db* db, int set, int64_t rec);

// Record numbers from `after` on, in order, at most `limit` of them; for
// scans.
int sto_serial_block(sto_db* db, int set, int64_t after, int limit,
                     std::vector<std::pair<int64_t, std::string>>* out);
