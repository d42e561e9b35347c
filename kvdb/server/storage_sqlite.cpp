// The SQLite back end of the server's storage: one file per database, in
// WAL mode with synchronous writes at commit. Begin takes the file's write
// lock at once (BEGIN IMMEDIATE), so one transaction writes at a time.
#include "storage.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>

// Turns the server's storage operations into SQL on one SQLite connection and offers them through
// the function table at the end. A typical operation builds its SQL text from set, path, index or
// field numbers, takes the prepared statement from the connection's cache through stmt, binds the
// values and maps SQLite's answer to a STO_ code. The statement cache and the schema pointer in
// sq_db are shared by the operations from sq_open to sq_close. Apart from sq_create, functions
// that change data start no transaction of their own, so several changes form one unit only
// between sq_begin and sq_commit.
enum { STO_FORMAT = 1 };

namespace {

// One open connection. It owns the handle and the cached statements; the functions that close it
// finalize the statements first, since the struct does neither by itself.
struct sq_db : sto_db {
    sqlite3* h = nullptr;
    // Keyed by the full SQL text, so values are bound as parameters and not written into the text;
    // otherwise each new value would add an entry.
    std::map<std::string, sqlite3_stmt*> stmts;
};

// The cast is unchecked: base must be a handle that sq_open made. A null pointer stays null, which
// sq_close relies on.
sq_db* sq(sto_db* db) { return static_cast<sq_db*>(db); }

std::string tab(int set) { return sto_set_table(set); }
// The FTS5 table of a full-text field: the record number as rowid.
std::string ftab(int field) { return sto_field_table(field); }

// Folds SQLite's codes into the few that callers tell apart. Any constraint failure counts as
// STO_DUP, such as a second record with the same k or the same rec.
int rc_of(int rc)
{
    switch (rc) {
    case SQLITE_OK: case SQLITE_DONE: case SQLITE_ROW:
        return STO_OK;
    case SQLITE_BUSY: case SQLITE_LOCKED:
        return STO_BUSY;
    case SQLITE_CONSTRAINT:
        return STO_DUP;
    default:
        return STO_ERROR;
    }
}

// A prepared statement for an SQL text built from set and path numbers;
// kept for the life of the connection.
sqlite3_stmt* stmt(sq_db* db, const std::string& sql)
{
    auto it = db->stmts.find(sql);
    if (it != db->stmts.end()) {
        // A cached statement may still hold the last call's values, so both its position and its
        // bindings are cleared; a parameter not bound again then reads as NULL. One text must
        // therefore not be in use twice at the same time, as the second caller would reset the
        // first one's read.
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db->h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return nullptr;
    // The map owns the statement: callers reset it but never finalize it.
    db->stmts[sql] = st;
    return st;
}

// Statements are reset before reuse but also right after use, so that no
// read stays open between requests.
struct use {
    sqlite3_stmt* st;
    explicit use(sqlite3_stmt* s) : st(s) {}
    // Runs on every way out of the scope, so an early return on an error also ends the read.
    ~use() { if (st) sqlite3_reset(st); }
};

void bind_blob(sqlite3_stmt* st, int i, const std::string& v)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away before the step. An empty
    // string binds as a blob of length zero and not as NULL, which the NOT NULL key columns need.
    sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string col_blob(sqlite3_stmt* st, int i)
{
    // The blob is asked for before its length, the order SQLite advises, since a type conversion
    // could change the length. SQLite returns a null pointer for a blob of length zero, hence the
    // test below.
    const void* p = sqlite3_column_blob(st, i);
    int n = sqlite3_column_bytes(st, i);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

// A record column: its bytes must be exactly the set's record length, else
// the file is damaged and the read fails rather than hand out a short
// record.
bool record_blob(sq_db* db, int set, sqlite3_stmt* st, int i, std::string* out)
{
    std::string v = col_blob(st, i);
    // On a wrong length *out keeps its old value.
    if (!sto_record_ok(*db->schema, set, v.size()))
        return false;
    *out = std::move(v);
    return true;
}

// Steps a statement that answers one record (rec, data[, a third column])
// or none.
int one_row(sq_db* db, int set, sqlite3_stmt* st, int64_t* rec, std::string* data, std::string* third)
{
    // The columns are taken by position: 0 is rec, 1 is data, 2 is the sort or index key. Callers
    // keep that order in their SELECT even when they pass null for a value they don't want, as
    // sq_get does for rec.
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? STO_NOTFOUND : rc_of(rc);
    if (rec)
        *rec = sqlite3_column_int64(st, 0);
    if (data && !record_blob(db, set, st, 1, data))
        return STO_ERROR;
    if (third)
        *third = col_blob(st, 2);
    return STO_OK;
}

// Steps a statement that answers one row of numbers, into *out in order.
int numbers_row(sqlite3_stmt* st, std::initializer_list<int64_t*> out)
{
    // Its callers ask for count(*) without GROUP BY, which gives exactly one row even when no
    // record matches. A NULL column reads as 0.
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW)
        return rc_of(rc);
    int i = 0;
    for (int64_t* v : out)
        *v = sqlite3_column_int64(st, i++);
    return STO_OK;
}

// Steps a statement that changes one record: STO_NOTFOUND when there was
// none.
int change_one(sq_db* db, sqlite3_stmt* st)
{
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE)
        return rc_of(rc);
    // sqlite3_changes speaks of the last finished change on the connection, so it is read straight
    // after the step. A row that the WHERE clause matched counts even if its new values equal the
    // old ones.
    return sqlite3_changes(db->h) ? STO_OK : STO_NOTFOUND;
}

int exec(sq_db* db, const std::string& sql)
{
    // Runs all the statements in sql and stops at the first that fails; those before it stay done
    // unless a transaction around them is rolled back.
    return rc_of(sqlite3_exec(db->h, sql.c_str(), nullptr, nullptr, nullptr));
}

// One statement that runs often (the transaction brackets of every
// request): prepared once and kept, not parsed at every call.
int exec_kept(sq_db* db, const std::string& sql)
{
    sqlite3_stmt* st = stmt(db, sql);
    // When the text can't be prepared, exec tries it once more and supplies the error code that
    // stmt doesn't return.
    if (!st)
        return exec(db, sql);
    use u(st);
    return rc_of(sqlite3_step(st));
}

// Builds the SQL for a set's table, its indexes and its full-text tables. A detail set with one
// path and one index gets the columns rec, data, k1, o1, x1, and the indexes _x1 on (x1, rec) and
// _k1 on (k1, o1, rec). Everything is IF NOT EXISTS, so running it on a set that is already there
// changes nothing.
std::string table_sql(const sch_schema& s, int set)
{
    const sch_set& st = s.sets[set];
    // AUTOINCREMENT keeps the highest number ever used in sqlite_sequence, so the number of a
    // deleted record isn't handed out again until sq_erase_set removes that entry.
    std::string sql = "CREATE TABLE IF NOT EXISTS " + tab(set) +
                      " (rec INTEGER PRIMARY KEY AUTOINCREMENT, data BLOB NOT NULL";
    // The UNIQUE constraint is what makes a second record with the same key fail with STO_DUP, and
    // its index serves sq_master_find.
    if (st.kind != SCH_DETAIL)
        sql += ", k BLOB NOT NULL UNIQUE";
    for (size_t p = 0; p < st.paths.size(); p++)
        sql += ", k" + std::to_string(p + 1) + " BLOB NOT NULL, o" + std::to_string(p + 1) + " BLOB NOT NULL";
    // Index columns have no UNIQUE, so many records may share a value; rec as the second index
    // column then gives them a fixed order.
    for (size_t x = 0; x < st.indexes.size(); x++)
        sql += ", x" + std::to_string(x + 1) + " BLOB NOT NULL";
    sql += ");";
    for (size_t x = 0; x < st.indexes.size(); x++) {
        std::string n = std::to_string(x + 1);
        sql += "CREATE INDEX IF NOT EXISTS " + tab(set) + "_x" + n + " ON " + tab(set) + " (x" + n + ", rec);";
    }
    for (size_t p = 0; p < st.paths.size(); p++) {
        std::string n = std::to_string(p + 1);
        // Key, sort key and record number in this order let a chain be read forward or backward,
        // or entered at a position, without a sort.
        sql += "CREATE INDEX IF NOT EXISTS " + tab(set) + "_k" + n + " ON " + tab(set) + " (k" + n +
               ", o" + n + ", rec);";
    }
    // With remove_diacritics 0 the tokenizer keeps accents, so words that differ only in an accent
    // are different words.
    for (int f : st.fields)
        sql += "CREATE VIRTUAL TABLE IF NOT EXISTS " + ftab(f) + " USING fts5(t, tokenize = 'unicode61 remove_diacritics 0');";
    return sql;
}

// A connection is only ever used by the one thread of its server, so it
// takes none of SQLite's per-call locks (every column read would take and
// release one).
bool open_handle(const std::string& path, int flags, sqlite3** h, std::string* err)
{
    if (sqlite3_open_v2(path.c_str(), h, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        if (err)
            *err = path + ": " + (*h ? sqlite3_errmsg(*h) : "cannot open");
        // SQLite usually gives back a handle even when opening fails. It carries the error text,
        // so the message is built first, and it still has to be closed.
        sqlite3_close(*h);
        *h = nullptr;
        return false;
    }
    // With no wait time a lock held elsewhere comes back at once as STO_BUSY, so the server's
    // thread never sleeps inside SQLite and the caller decides about trying again.
    sqlite3_busy_timeout(*h, 0);
    // WAL mode is remembered in the file, but synchronous and foreign_keys belong to the
    // connection and must be set at each open.
    sqlite3_exec(*h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF;",
                 nullptr, nullptr, nullptr);
    return true;
}

// Makes the file with its tables and first rows in one transaction, then closes it again; sq_open
// is a separate step. A failure after the file was opened removes it, so the same name can be
// tried again.
bool sq_create(const std::string& path, const std::string& schema_text, const sch_schema& s,
                std::string* err)
{
    // An existing file must be refused before opening: SQLITE_OPEN_CREATE would open it as well,
    // and the clean-up at the end would then delete it.
    if (access(path.c_str(), F_OK) == 0) {
        *err = path + ": a database of this name exists";
        return false;
    }
    sqlite3* h = nullptr;
    if (!open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &h, err))
        return false;
    chmod(path.c_str(), 0600);
    // A temporary sq_db on the stack, so that exec and stmt can be used here; its statements and
    // handle are released by hand below.
    sq_db db;
    db.h = h;
    db.schema = &s;
    // The bracket opens here and ends with the COMMIT further down, so tables and rows appear
    // together or not at all.
    std::string sql = "BEGIN IMMEDIATE;"
                      "CREATE TABLE corv_meta (name TEXT PRIMARY KEY, value);"
                      "CREATE TABLE corv_sets (setno INTEGER PRIMARY KEY, created INTEGER NOT NULL);";
    for (size_t i = 0; i < s.sets.size(); i++)
        sql += table_sql(s, static_cast<int>(i));
    bool ok = exec(&db, sql) == STO_OK;
    if (ok) {
        sqlite3_stmt* st = stmt(&db, "INSERT INTO corv_meta (name, value) VALUES (?1, ?2)");
        ok = st != nullptr;
        if (ok) {
            sqlite3_bind_text(st, 1, "schema", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 2, schema_text.data(), static_cast<int>(schema_text.size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
            // The same text yields the same statement, now reset and with its bindings cleared.
            // The first insert's result is already kept in ok.
            st = stmt(&db, "INSERT INTO corv_meta (name, value) VALUES (?1, ?2)");
            sqlite3_bind_text(st, 1, "format", -1, SQLITE_STATIC);
            sqlite3_bind_int(st, 2, STO_FORMAT);
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
        }
        for (size_t i = 0; ok && i < s.sets.size(); i++) {
            st = stmt(&db, "INSERT INTO corv_sets (setno, created) VALUES (?1, 1)");
            // Sets count from 0 in the schema but from 1 in corv_sets: set 0 has setno 1.
            // sq_set_created and mark_set add the same 1.
            sqlite3_bind_int(st, 1, static_cast<int>(i + 1));
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
    }
    ok = ok && exec(&db, "COMMIT") == STO_OK;
    // The message belongs to the connection, so it is copied before the statements are finalized
    // and the handle is closed.
    if (!ok)
        *err = path + ": " + sqlite3_errmsg(h);
    // sqlite3_close refuses to close a connection that still has statements, so they go first.
    for (auto& [k, st] : db.stmts)
        sqlite3_finalize(st);
    sqlite3_close(h);
    if (!ok) {
        // The -wal and -shm files belong to the database file; a log left behind must not meet a
        // new database of the same name.
        unlink(path.c_str());
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
    }
    return ok;
}

// Reads the stored schema text over a connection of its own, so it can run before sq_open, which
// needs the parsed schema.
bool sq_read_schema(const std::string& path, std::string* text, std::string* err)
{
    sqlite3* h = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error and isn't created empty.
    if (!open_handle(path, SQLITE_OPEN_READWRITE, &h, err))
        return false;
    sqlite3_stmt* st = nullptr;
    // A file without the corv_meta table fails in the prepare, one without the schema row in the
    // step; both end in the same message.
    bool ok = sqlite3_prepare_v2(h, "SELECT value FROM corv_meta WHERE name = 'schema'", -1, &st,
                                 nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW;
    if (ok) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        *text = t ? reinterpret_cast<const char*>(t) : "";
    } else if (err) {
        *err = path + ": not a database of this server";
    }
    // The text column's memory ends here, which is why it was copied above. Finalizing a null
    // statement, as after a failed prepare, does nothing.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ok;
}

sto_db* sq_open(const std::string& path, const sch_schema* s, std::string* err)
{
    sqlite3* h = nullptr;
    if (!open_handle(path, SQLITE_OPEN_READWRITE, &h, err))
        return nullptr;
    sq_db* db = new sq_db;
    db->ops = &sto_sqlite_ops;
    db->h = h;
    // Only the pointer is kept: the schema must outlive the connection, since later calls read
    // sets, paths and fields through it.
    db->schema = s;
    return db;
}

// Accepts null. The statements are finalized before the handle is closed, and a transaction still
// open is rolled back, so its changes are lost.
void sq_close(sto_db* base)
{
    sq_db* db = sq(base);
    if (!db)
        return;
    for (auto& [k, st] : db->stmts)
        sqlite3_finalize(st);
    if (!sqlite3_get_autocommit(db->h))
        sqlite3_exec(db->h, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db->h);
    delete db;
}

const char* sq_errmsg(sto_db* base) { return sqlite3_errmsg(sq(base)->h); }

int sq_begin(sto_db* base) { return exec_kept(sq(base), "BEGIN IMMEDIATE"); }
int sq_commit(sto_db* base) { return exec_kept(sq(base), "COMMIT"); }
int sq_rollback(sto_db* base)
{
    sq_db* db = sq(base);
    // Autocommit being on means that no transaction is open. SQLite rolls back by itself after
    // some errors, such as a full disk, and a ROLLBACK then would fail, so this case counts as
    // success.
    if (sqlite3_get_autocommit(db->h))
        return STO_OK;
    return exec_kept(db, "ROLLBACK");
}
// The number becomes the savepoint's name, so 2 gives t2; sq_release and sq_rollback_to must be
// given the same number.
int sq_savepoint(sto_db* base, int n) { return exec_kept(sq(base), "SAVEPOINT t" + std::to_string(n)); }
int sq_release(sto_db* base, int n) { return exec_kept(sq(base), "RELEASE t" + std::to_string(n)); }
int sq_rollback_to(sto_db* base, int n)
{
    sq_db* db = sq(base);
    std::string sp = "t" + std::to_string(n);
    // ROLLBACK TO undoes the changes but leaves the savepoint itself open, so it is released as
    // well. For n = 2 this runs ROLLBACK TO t2, then RELEASE t2.
    int rc = exec_kept(db, "ROLLBACK TO " + sp);
    return rc == STO_OK ? exec_kept(db, "RELEASE " + sp) : rc;
}
bool sq_in_transaction(sto_db* base) { return !sqlite3_get_autocommit(sq(base)->h); }

int sq_set_created(sto_db* base, int set, bool* created)
{
    sq_db* db = sq(base);
    sqlite3_stmt* st = stmt(db, "SELECT created FROM corv_sets WHERE setno = ?1");
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int(st, 1, set + 1);
    int rc = sqlite3_step(st);
    *created = rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0;
    // A set without a row isn't an error: the answer is STO_OK with *created false.
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? STO_OK : rc_of(rc);
}

int mark_set(sq_db* db, int set, int created)
{
    // setno is the primary key, so REPLACE overwrites the set's row or adds it if there is none.
    sqlite3_stmt* st = stmt(db, "INSERT OR REPLACE INTO corv_sets (setno, created) VALUES (?1, ?2)");
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int(st, 1, set + 1);
    sqlite3_bind_int(st, 2, created);
    return rc_of(sqlite3_step(st));
}

// Also brings back a set that sq_purge_set dropped. Tables and mark are separate statements, so
// the caller's transaction has to hold them together.
int sq_create_set(sto_db* base, int set)
{
    sq_db* db = sq(base);
    int rc = exec(db, table_sql(*db->schema, set));
    return rc == STO_OK ? mark_set(db, set, 1) : rc;
}

// Empties the set but keeps its tables and its created mark. The full-text tables are cleared too,
// because their rows refer to records by number and those numbers will be given out again.
int sq_erase_set(sto_db* base, int set)
{
    sq_db* db = sq(base);
    int rc = exec(db, "DELETE FROM " + tab(set));
    for (int f : db->schema->sets[set].fields)
        if (rc == STO_OK)
            rc = exec(db, "DELETE FROM " + ftab(f));
    if (rc != STO_OK)
        return rc;
    // Removing the table's entry starts the numbering over: the next record without a number of
    // its own gets 1.
    sqlite3_stmt* st = stmt(db, "DELETE FROM sqlite_sequence WHERE name = ?1");
    if (!st)
        return STO_ERROR;
    use u(st);
    std::string t = tab(set);
    sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
    return rc_of(sqlite3_step(st));
}

int sq_purge_set(sto_db* base, int set)
{
    sq_db* db = sq(base);
    // Prepared statements on the table must go before it is dropped.
    const sch_set& st = db->schema->sets[set];
    // erase returns the next entry, so the loop goes on without touching the removed one.
    for (auto it = db->stmts.begin(); it != db->stmts.end();) {
        if (sto_sql_on_set(st, set, it->first)) {
            sqlite3_finalize(it->second);
            it = db->stmts.erase(it);
        } else {
            ++it;
        }
    }
    // sq_erase_set deletes from the set's tables through exec, which caches nothing, so no new
    // statement on them stands in the way of the drops.
    int rc = sq_erase_set(db, set);
    if (rc != STO_OK)
        return rc;
    rc = exec(db, "DROP TABLE " + tab(set));
    for (int f : st.fields)
        if (rc == STO_OK)
            rc = exec(db, "DROP TABLE " + ftab(f));
    // The row stays with created = 0, so sq_set_created answers false until sq_create_set runs
    // again.
    return rc == STO_OK ? mark_set(db, set, 0) : rc;
}

int sq_get(sto_db* base, int set, int64_t rec, std::string* data)
{
    sq_db* db = sq(base);
    sqlite3_stmt* st = stmt(db, "SELECT rec, data FROM " + tab(set) + " WHERE rec = ?1");
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int64(st, 1, rec);
    return one_row(db, set, st, nullptr, data, nullptr);
}

// Finds the neighbour of rec in record order. Number 0 means no position: forward then gives the
// first record and backward the last. It is free for this because sq_insert stores only numbers
// above 0.
int sq_serial(sto_db* base, int set, int64_t rec, bool forward, int64_t* out, std::string* data)
{
    sq_db* db = sq(base);
    std::string sql = "SELECT rec, data FROM " + tab(set) + " ";
    if (rec == 0)
        sql += forward ? "ORDER BY rec LIMIT 1" : "ORDER BY rec DESC LIMIT 1";
    else
        sql += forward ? "WHERE rec > ?1 ORDER BY rec LIMIT 1" : "WHERE rec < ?1 ORDER BY rec DESC LIMIT 1";
    sqlite3_stmt* st = stmt(db, sql);
    if (!st)
        return STO_ERROR;
    use u(st);
    if (rec != 0)
        sqlite3_bind_int64(st, 1, rec);
    return one_row(db, set, st, out, data, nullptr);
}

int sq_count(sto_db* base, int set, int64_t* count, int64_t* maxrec)
{
    sq_db* db = sq(base);
    // max is NULL in an empty table; coalesce makes that 0.
    sqlite3_stmt* st = stmt(db, "SELECT count(*), coalesce(max(rec), 0) FROM " + tab(set) + " ");
    if (!st)
        return STO_ERROR;
    use u(st);
    return numbers_row(st, {count, maxrec});
}

int sq_master_find(sto_db* base, int set, const std::string& key, int64_t* rec, std::string* data)
{
    sq_db* db = sq(base);
    sqlite3_stmt* st = stmt(db, "SELECT rec, data FROM " + tab(set) + " WHERE k = ?1");
    if (!st)
        return STO_ERROR;
    use u(st);
    bind_blob(st, 1, key);
    return one_row(db, set, st, rec, data, nullptr);
}


int sq_chain_count(sto_db* base, int set, int path, const std::string& key, int64_t* count)
{
    sq_db* db = sq(base);
    std::string n = std::to_string(path + 1);
    sqlite3_stmt* st = stmt(db, "SELECT count(*) FROM " + tab(set) + " WHERE k" + n + " = ?1");
    if (!st)
        return STO_ERROR;
    use u(st);
    bind_blob(st, 1, key);
    return numbers_row(st, {count});
}

// Finds the next or previous record of a chain, ordered by sort key and then record number.
// Without a position it starts at the chain's first record, or at its last when going backward.
// The sort key found comes back in *out_sort, so the caller can pass it with the record number as
// the next position.
int sq_chain_step(sto_db* base, int set, int path, const std::string& key, bool have_pos,
                   const std::string& pos_sort, int64_t pos_rec, bool forward, int64_t* out,
                   std::string* data, std::string* out_sort)
{
    sq_db* db = sq(base);
    std::string n = std::to_string(path + 1);
    std::string cols = "SELECT rec, data, o" + n + " FROM " + tab(set) + " WHERE k" + n + " = ?1";
    std::string sql;
    if (!have_pos) {
        sql = cols + (forward ? " ORDER BY o" + n + ", rec LIMIT 1" : " ORDER BY o" + n + " DESC, rec DESC LIMIT 1");
    } else {
        // From a position: the records of the same sort key beyond it,
        // then those of the following sort keys; each part an index seek
        // (one condition on the pair would scan every record of an equal
        // sort key), one statement.
        std::string same = cols + " AND o" + n + " = ?2 AND rec " + (forward ? "> ?3 ORDER BY rec" : "< ?3 ORDER BY rec DESC") +
                           " LIMIT 1";
        std::string beyond = cols + " AND o" + n + (forward ? " > ?2 ORDER BY o" + n + ", rec" : " < ?2 ORDER BY o" + n + " DESC, rec DESC") +
                             " LIMIT 1";
        // Each part sits in its own subselect because SQLite allows ORDER BY and LIMIT only at the
        // end of a UNION. From sort key B and record 5 going forward, record 7 with key B is taken
        // before record 2 with key C: the first part finds 7, and the outer LIMIT stops there.
        sql = "SELECT * FROM (" + same + ") UNION ALL SELECT * FROM (" + beyond + ") LIMIT 1";
    }
    sqlite3_stmt* st = stmt(db, sql);
    if (!st)
        return STO_ERROR;
    use u(st);
    bind_blob(st, 1, key);
    if (have_pos) {
        bind_blob(st, 2, pos_sort);
        sqlite3_bind_int64(st, 3, pos_rec);
    }
    return one_row(db, set, st, out, data, out_sort);
}

// A chain's count, first and last record in one statement.
int sq_chain_info(sto_db* base, int set, int path, const std::string& key, int64_t* count, int64_t* first,
                  int64_t* last)
{
    sq_db* db = sq(base);
    std::string n = std::to_string(path + 1), t = tab(set), k = " WHERE k" + n + " = ?1";
    // Parameter ?1 stands in all three places and is bound once. For an empty chain both inner
    // selects are NULL, so first and last come out as 0 along with the count.
    sqlite3_stmt* st = stmt(db, "SELECT count(*), (SELECT rec FROM " + t + k + " ORDER BY o" + n +
                                    ", rec LIMIT 1), (SELECT rec FROM " + t + k + " ORDER BY o" + n +
                                    " DESC, rec DESC LIMIT 1) FROM " + t + k);
    if (!st)
        return STO_ERROR;
    use u(st);
    bind_blob(st, 1, key);
    return numbers_row(st, {count, first, last});
}

// Appends to *out until it holds limit records, counting those already in it. On an error the
// records read so far stay in it.
int sq_chain_block(sto_db* base, int set, int path, const std::string& key, bool have_pos,
                   const std::string& pos_sort, int64_t pos_rec, int limit, std::vector<sto_chain_rec>* out)
{
    sq_db* db = sq(base);
    std::string n = std::to_string(path + 1);
    std::string head = "SELECT rec, data, o" + n + " FROM " + tab(set) + " WHERE k" + n + " = ?1";
    // as one step after the other: the rest of the position's sort key,
    // then the keys after it
    for (int pass = have_pos ? 0 : 2; pass < 3 && static_cast<int>(out->size()) < limit; pass++) {
        std::string sql = head;
        if (pass == 0)
            sql += " AND o" + n + " = ?2 AND rec > ?3 ORDER BY rec LIMIT ?4";
        else
            sql += std::string(pass == 1 ? " AND o" + n + " > ?2" : "") + " ORDER BY o" + n + ", rec LIMIT ?4";
        sqlite3_stmt* st = stmt(db, sql);
        if (!st)
            return STO_ERROR;
        use u(st);
        bind_blob(st, 1, key);
        if (pass < 2)
            bind_blob(st, 2, pos_sort);
        if (pass == 0)
            sqlite3_bind_int64(st, 3, pos_rec);
        // The limit is ?4 in all three texts, so this line fits each pass even where ?2 or ?3
        // doesn't occur.
        sqlite3_bind_int(st, 4, limit - static_cast<int>(out->size()));
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            sto_chain_rec r;
            r.rec = sqlite3_column_int64(st, 0);
            if (!record_blob(db, set, st, 1, &r.data))
                return STO_ERROR;
            r.sort = col_blob(st, 2);
            out->push_back(std::move(r));
        }
        if (rc != SQLITE_DONE)
            return rc_of(rc);
        // Pass 2 would read the chain from its start again.
        if (pass == 1)
            break;
    }
    return STO_OK;
}


// Binds the key values in the order k, then k and o for each path, then the index columns. That
// must be the column order of sto_key_columns and sto_key_assignments, or values land in the wrong
// columns. A vector shorter than the schema asks for makes at() throw.
void bind_keys(sqlite3_stmt* st, int first, const sch_set& set,
                      const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
                      const std::vector<std::string>& xkeys)
{
    int i = first;
    if (set.kind != SCH_DETAIL)
        bind_blob(st, i++, keys.at(0));
    for (size_t p = 0; p < set.paths.size(); p++) {
        bind_blob(st, i++, keys.at(p));
        bind_blob(st, i++, sorts.at(p));
    }
    for (size_t x = 0; x < set.indexes.size(); x++)
        bind_blob(st, i++, xkeys.at(x));
}

// Must count exactly what bind_keys binds. A detail set with 2 paths and 1 index has 0 + 4 + 1 =
// 5, so sq_insert writes the parameters ?3 to ?7.
int key_columns(const sch_set& s)
{
    return (s.kind != SCH_DETAIL ? 1 : 0) + static_cast<int>(2 * s.paths.size() + s.indexes.size());
}

int sq_insert(sto_db* base, int set, int64_t rec, const std::string& data,
               const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
               int64_t* out, const std::vector<std::string>& xkeys)
{
    sq_db* db = sq(base);
    const sch_set& s = db->schema->sets[set];
    std::string cols = sto_key_columns(s);
    int nkeys = key_columns(s);
    std::string sql = "INSERT INTO " + tab(set) + " (rec, data" + cols + ") VALUES (?1, ?2";
    for (int i = 0; i < nkeys; i++)
        sql += ", ?" + std::to_string(i + 3);
    sql += ")";
    sqlite3_stmt* st = stmt(db, sql);
    if (!st)
        return STO_ERROR;
    use u(st);
    // A NULL rec lets SQLite choose the next number; a number above 0 is used as given and fails
    // with STO_DUP if it is taken.
    if (rec > 0)
        sqlite3_bind_int64(st, 1, rec);
    else
        sqlite3_bind_null(st, 1);
    bind_blob(st, 2, data);
    bind_keys(st, 3, s, keys, sorts, xkeys);
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE)
        return rc_of(rc);
    *out = sqlite3_last_insert_rowid(db->h);
    return STO_OK;
}

int sq_update(sto_db* base, int set, int64_t rec, const std::string& data,
               const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
               const std::vector<std::string>& xkeys)
{
    sq_db* db = sq(base);
    const sch_set& s = db->schema->sets[set];
    // Data and key columns change in one statement, so the indexes can't disagree with the record.
    // The key parameters start at 3, as in sq_insert, because ?1 and ?2 are the record number and
    // the data.
    std::string sql = "UPDATE " + tab(set) + " SET data = ?2" + sto_key_assignments(s, "?", 3) + " WHERE rec = ?1";
    sqlite3_stmt* st = stmt(db, sql);
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int64(st, 1, rec);
    bind_blob(st, 2, data);
    bind_keys(st, 3, s, keys, sorts, xkeys);
    return change_one(db, st);
}

int sq_delete(sto_db* base, int set, int64_t rec)
{
    sq_db* db = sq(base);
    sqlite3_stmt* st = stmt(db, "DELETE FROM " + tab(set) + " WHERE rec = ?1");
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int64(st, 1, rec);
    return change_one(db, st);
}

// Appends up to limit records in record order. To go on, the caller passes the last number
// received as after; 0 starts at the first record.
int sq_serial_block(sto_db* base, int set, int64_t after, int limit,
                     std::vector<std::pair<int64_t, std::string>>* out)
{
    sq_db* db = sq(base);
    sqlite3_stmt* st = stmt(db, "SELECT rec, data FROM " + tab(set) + " WHERE rec > ?1 ORDER BY rec LIMIT ?2");
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int64(st, 1, after);
    sqlite3_bind_int(st, 2, limit);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string data;
        if (!record_blob(db, set, st, 1, &data))
            return STO_ERROR;
        out->push_back({sqlite3_column_int64(st, 0), std::move(data)});
    }
    return rc == SQLITE_DONE ? STO_OK : rc_of(rc);
}

// Many records by number. Numbers close together (at least every other
// record of their stretch asked for, as after a serial read) come from one
// range of record numbers; the others from a statement of a fixed number
// of numbers (the last one repeated to fill the final round). One
// statement, and one read lock, serves many records either way instead
// of one each.
int sq_get_block(sto_db* base, int set, const std::vector<int64_t>& recs, std::vector<sto_got>* out)
{
    sq_db* db = sq(base);
    sto_block_plan plan(recs, out);
    const std::vector<int64_t>& d = plan.recs;
    const size_t n = d.size();
    std::string data;
    // Steps either kind of statement to its end and gives each row to the plan. No order is
    // needed, since each row carries its number.
    auto rows = [&](sqlite3_stmt* st) -> int {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (!record_blob(db, set, st, 1, &data))
                return STO_ERROR;
            plan.found(out, sqlite3_column_int64(st, 0), data);
        }
        return rc == SQLITE_DONE ? STO_OK : rc_of(rc);
    };
    std::vector<int64_t> sparse;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        // Needs the numbers in ascending order. The run grows while the distance from its first
        // number stays below twice its count with the new one: 13 after 10 joins (3 < 4), 14
        // doesn't (4 < 4 fails).
        while (j + 1 < n && d[j + 1] - d[i] < 2 * static_cast<int64_t>(j + 2 - i))
            j++;
        // Runs of fewer than 16 numbers are not worth a statement of their own and are gathered
        // for the shared IN list.
        if (j - i + 1 < 16) {
            sparse.insert(sparse.end(), d.begin() + static_cast<std::ptrdiff_t>(i),
                          d.begin() + static_cast<std::ptrdiff_t>(j + 1));
        } else {
            // The range also returns records inside the run that nobody asked for; they reach
            // plan.found like the others.
            sqlite3_stmt* st = stmt(db, "SELECT rec, data FROM " + tab(set) + " WHERE rec >= ?1 AND rec <= ?2");
            if (!st)
                return STO_ERROR;
            use u(st);
            sqlite3_bind_int64(st, 1, d[i]);
            sqlite3_bind_int64(st, 2, d[j]);
            int rc = rows(st);
            if (rc != STO_OK)
                return rc;
        }
        i = j + 1;
    }
    const size_t per = 256;
    const size_t m = sparse.size();
    if (m == 0)
        return STO_OK;
    // The number of parameters is fixed, so one cached statement does for every round whatever the
    // count.
    std::string sql = "SELECT rec, data FROM " + tab(set) + " WHERE rec IN (?1";
    for (size_t j = 2; j <= per; j++)
        sql += ", ?" + std::to_string(j);
    sql += ")";
    for (size_t b = 0; b < m; b += per) {
        sqlite3_stmt* st = stmt(db, sql);
        if (!st)
            return STO_ERROR;
        use u(st);
        // With 300 numbers the second round binds numbers 257 to 300 and then the last one 212
        // more times. A value repeated in an IN list still gives its row only once.
        for (size_t j = 0; j < per; j++)
            sqlite3_bind_int64(st, static_cast<int>(j + 1), sparse[std::min(b + j, m - 1)]);
        int rc = rows(st);
        if (rc != STO_OK)
            return rc;
    }
    return STO_OK;
}

// Counts keys from lo, included, up to hi, not included. Without has_hi there is no upper end and
// hi isn't read.
int sq_index_count(sto_db* base, int set, int idx, const std::string& lo, bool has_hi, const std::string& hi,
                    int64_t* count)
{
    sq_db* db = sq(base);
    std::string n = std::to_string(idx + 1);
    std::string sql = "SELECT count(*) FROM " + tab(set) + " WHERE x" + n + " >= ?1";
    if (has_hi)
        sql += " AND x" + n + " < ?2";
    sqlite3_stmt* st = stmt(db, sql);
    if (!st)
        return STO_ERROR;
    use u(st);
    bind_blob(st, 1, lo);
    if (has_hi)
        bind_blob(st, 2, hi);
    return numbers_row(st, {count});
}

// Steps through a whole index in the order of key and record number. at_end means no position:
// forward then gives the first entry and backward the last, and key and rec are not used.
int sq_index_step(sto_db* base, int set, int idx, bool at_end, const std::string& key, int64_t rec,
                   bool forward, int64_t* out, std::string* data, std::string* out_key)
{
    sq_db* db = sq(base);
    std::string n = std::to_string(idx + 1);
    std::string sql = "SELECT rec, data, x" + n + " FROM " + tab(set);
    // The pair is compared as a whole: after key B and record 5 comes record 6 with key B, or else
    // the first record of the next key.
    if (!at_end)
        sql += forward ? " WHERE (x" + n + ", rec) > (?1, ?2)" : " WHERE (x" + n + ", rec) < (?1, ?2)";
    sql += forward ? " ORDER BY x" + n + ", rec LIMIT 1" : " ORDER BY x" + n + " DESC, rec DESC LIMIT 1";
    sqlite3_stmt* st = stmt(db, sql);
    if (!st)
        return STO_ERROR;
    use u(st);
    if (!at_end) {
        bind_blob(st, 1, key);
        sqlite3_bind_int64(st, 2, rec);
    }
    return one_row(db, set, st, out, data, out_key);
}

int sq_fts_remove(sto_db* base, int field, int64_t rec)
{
    sq_db* db = sq(base);
    sqlite3_stmt* st = stmt(db, "DELETE FROM " + ftab(field) + " WHERE rowid = ?1");
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int64(st, 1, rec);
    // Answers STO_OK even if there was no row, unlike sq_delete; sq_fts_put relies on this for a
    // text stored for the first time.
    return rc_of(sqlite3_step(st));
}

int sq_fts_put(sto_db* base, int field, int64_t rec, const std::string& text)
{
    // The old row is removed first, as a second row with the same rowid would be refused. If the
    // insert then fails the old text is gone already, so the caller's transaction must be able to
    // undo both.
    int rc = sq_fts_remove(base, field, rec);
    if (rc != STO_OK)
        return rc;
    sq_db* db = sq(base);
    sqlite3_stmt* st = stmt(db, "INSERT INTO " + ftab(field) + " (rowid, t) VALUES (?1, ?2)");
    if (!st)
        return STO_ERROR;
    use u(st);
    sqlite3_bind_int64(st, 1, rec);
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return rc_of(sqlite3_step(st));
}

// A query in FTS5's syntax. Words hold only letters and digits, and each
// goes in quotes anyway, so nothing of the client's text is read as an
// operator, a column name or a function.
std::string fts5_query(const sto_fts_query& q)
{
    // Several words inside one pair of quotes form a phrase: they must follow each other in the
    // text. The star for a prefix stands outside the quotes, or it would be read as text.
    auto term = [](const sto_fts_term& t) {
        std::string s = "\"";
        for (size_t i = 0; i < t.words.size(); i++) {
            if (i)
                s += ' ';
            for (char c : t.words[i])
                s += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        s += '"';
        if (t.prefix)
            s += " *";
        return s;
    };
    auto clause = [&](const sto_fts_clause& c) {
        std::string s = "(";
        for (size_t i = 0; i < c.any.size(); i++)
            s += (i ? " OR " : "") + term(c.any[i]);
        return s + ")";
    };
    // NOT in FTS5 takes two sides, so the positive clauses are joined first and each negated one
    // is then taken away from the result. The query needs at least one positive clause to give the
    // left side. Clauses (foo or bar*) and not baz become ((("foo" OR "bar" *)) NOT ("baz")).
    std::string pos;
    for (const sto_fts_clause& c : q.all)
        if (!c.negated)
            pos += (pos.empty() ? "" : " AND ") + clause(c);
    std::string s = "(" + pos + ")";
    for (const sto_fts_clause& c : q.all)
        if (c.negated)
            s = "(" + s + " NOT " + clause(c) + ")";
    return s;
}

int sq_fts_search(sto_db* base, int field, const sto_fts_query& q, std::vector<int64_t>* recs)
{
    sq_db* db = sq(base);
    recs->clear();
    // The rowid is the record number, so the answer is a list of records in ascending order.
    sqlite3_stmt* st = stmt(db, "SELECT rowid FROM " + ftab(field) + " WHERE " + ftab(field) +
                                    " MATCH ?1 ORDER BY rowid");
    if (!st)
        return STO_ERROR;
    use u(st);
    std::string text = fts5_query(q);
    sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        recs->push_back(sqlite3_column_int64(st, 0));
    return rc == SQLITE_DONE ? STO_OK : rc_of(rc);
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of sto_ops; a nullptr
// holds the place of an operation for which this table gives no function.
const sto_ops sto_sqlite_ops = {
    "sqlite",
    sq_create, sq_read_schema, sq_open, sq_close, sq_errmsg,
    sq_begin, sq_commit, sq_rollback, sq_savepoint, sq_release, sq_rollback_to, sq_in_transaction,
    sq_set_created, sq_create_set, sq_erase_set, sq_purge_set,
    sq_get, sq_serial, sq_count, sq_serial_block,
    sq_master_find, sq_chain_count, sq_chain_step,
    sq_insert, sq_update, sq_delete,
    sq_index_count, sq_index_step,
    nullptr,
    sq_fts_put, sq_fts_remove, sq_fts_search,
    sq_chain_block,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    sq_chain_info,
    nullptr,
    nullptr, nullptr,
    sq_get_block,
};
