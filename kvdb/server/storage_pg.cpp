// The PostgreSQL back end of the server's storage, through libpq.
//
// A database lives in one schema ("corv_" and its name) of a PostgreSQL
// database, so several corvdbd databases can share one. Its tables are the
// SQLite back end's, with bytea for the bytes. Several corvdbd processes
// may serve one database at once: each connection reads what the others
// committed, and writers take the database's write lock (a transaction
// advisory lock, so it goes with the transaction, a prepared one included,
// or with the connection when its server dies). Writers therefore follow
// one another as they do on SQLite, which keeps record numbers dense and
// the answers of both back ends alike; readers never wait.
//
// PostgreSQL ends a transaction at its first failing statement, where
// SQLite fails only the statement. Writes that may find their key taken
// are written so that they fail without an error (ON CONFLICT DO NOTHING),
// or inside a savepoint of their own.
#include "storage.h"

#include <endian.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>

namespace {

enum { PG_FORMAT = 1 };
// The locks of the sessions of every server: rows that count only while
// their owner lives, so they need not survive a crash (unlogged: no
// write-ahead log, emptied by crash recovery).
constexpr const char* LOCKS_TABLE =
    "CREATE UNLOGGED TABLE IF NOT EXISTS corv_locks (id bigserial PRIMARY KEY, owner bigint NOT NULL,"
    " sid integer NOT NULL, dbid integer NOT NULL, body bytea NOT NULL);"
    "CREATE UNLOGGED TABLE IF NOT EXISTS corv_waits (owner bigint NOT NULL, sid integer NOT NULL,"
    " on_owner bigint NOT NULL, on_sid integer NOT NULL);";
// First key of the write lock; the second is made from the schema's name.
constexpr int32_t WRITE_LOCK_CLASS = 0x434f5256;  // "CORV"
constexpr int32_t LOCKS_LOCK_CLASS = 0x434f524c;  // "CORL"
// How long a begin waits for another server's writer before it gives up
// and lets the engine park the request.
constexpr const char* WRITE_WAIT = "20ms";

constexpr unsigned BYTEA = 17, INT8 = 20, INT4 = 23, TEXT = 25;

struct pg_db : sto_db {
    PGconn* conn = nullptr;
    std::string conninfo;
    std::string space;       // the schema, quoted
    int32_t lock_key = 0;
    std::map<std::string, std::string> stmts;  // SQL text -> prepared name
    int next_stmt = 1;
    std::string err;
    bool two_phase = false;  // the server allows prepared transactions
    std::string gid;         // of the transaction prepared on this connection
    // Key of the session advisory lock that keeps this connection's rows
    // of corv_locks alive; 0 until it writes one.
    int64_t owner = 0;
    // The rows of corv_locks this connection wrote, written again after a
    // reconnect (relock) where no other server dropped them meanwhile.
    std::map<int64_t, sto_lock> mine;
    bool relock = false;
    std::vector<int64_t> added;  // rows written in the open step of locks
    // The connection broke inside a transaction: the transaction is gone,
    // and no new connection takes its place before it is rolled back, so
    // that its remaining statements can never run on their own.
    bool lost = false;
    bool in_setup = false;
    bool locks_table = false;  // corv_locks is known to exist
    time_t last_reap = 0;  // when orphaned prepared transactions were last looked for
};

pg_db* pg(sto_db* db) { return static_cast<pg_db*>(db); }

std::string tab(int set) { return sto_set_table(set); }
// The table of a full-text field: a tsvector per record, under a GIN index.
std::string ftab(int field) { return sto_field_table(field); }

// A result that frees itself.
struct res {
    PGresult* r = nullptr;
    res() = default;
    explicit res(PGresult* p) : r(p) {}
    res(const res&) = delete;
    res& operator=(const res&) = delete;
    ~res() { PQclear(r); }
    bool ok() const
    {
        ExecStatusType s = PQresultStatus(r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(r); }
    std::string bytes(int row, int col) const
    {
        return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
    }
    int64_t i64(int row, int col) const
    {
        uint64_t v = 0;
        if (PQgetlength(r, row, col) == 8)
            std::memcpy(&v, PQgetvalue(r, row, col), 8);
        return static_cast<int64_t>(be64toh(v));
    }
    bool flag(int row, int col) const
    {
        return PQgetlength(r, row, col) == 1 && PQgetvalue(r, row, col)[0] != 0;
    }
};

// The parameters of one statement: whole numbers as text, bytes as they
// are.
struct params {
    std::vector<std::string> vals;
    std::vector<unsigned> types;
    std::vector<int> formats;
    params& i(int64_t v)
    {
        vals.push_back(std::to_string(v));
        types.push_back(INT8);
        formats.push_back(0);
        return *this;
    }
    params& b(const std::string& v)
    {
        vals.push_back(v);
        types.push_back(BYTEA);
        formats.push_back(1);
        return *this;
    }
    params& t(const std::string& v)
    {
        vals.push_back(v);
        types.push_back(TEXT);
        formats.push_back(0);
        return *this;
    }
};

int rc_of(pg_db* db, const res& r)
{
    if (r.ok())
        return STO_OK;
    const char* state = r.r ? PQresultErrorField(r.r, PG_DIAG_SQLSTATE) : nullptr;
    db->err = r.r ? PQresultErrorMessage(r.r) : PQerrorMessage(db->conn);
    while (!db->err.empty() && (db->err.back() == '\n' || db->err.back() == ' '))
        db->err.pop_back();
    if (state && std::strcmp(state, "23505") == 0)
        return STO_DUP;
    // lock not available, serialization failure, deadlock
    if (state && (std::strcmp(state, "55P03") == 0 || std::strcmp(state, "40001") == 0 ||
                  std::strcmp(state, "40P01") == 0))
        return STO_BUSY;
    return STO_ERROR;
}

int32_t name_key(const std::string& s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return static_cast<int32_t>(h);
}

bool ready(pg_db* db);

// Whether a statement may be sent again on a new connection when the old
// one breaks under it: only when no transaction was open, so nothing of
// the statement can have happened yet.
bool idle(pg_db* db) { return db->gid.empty() && PQtransactionStatus(db->conn) == PQTRANS_IDLE; }

// After a statement failed: true when the connection broke and a new one
// is ready for the statement again; a break inside a transaction marks the
// transaction lost.
bool reconnected(pg_db* db, bool was_idle)
{
    if (PQstatus(db->conn) == CONNECTION_OK || db->in_setup)
        return false;
    if (!was_idle) {
        if (db->gid.empty())
            db->lost = true;
        return false;
    }
    return ready(db);
}

// Statements run through one prepared statement per SQL text, kept for the
// life of the connection.
PGresult* run_once(pg_db* db, const std::string& sql, const params& p)
{
    auto it = db->stmts.find(sql);
    if (it == db->stmts.end()) {
        std::string name = "c" + std::to_string(db->next_stmt++);
        res pr(PQprepare(db->conn, name.c_str(), sql.c_str(), static_cast<int>(p.types.size()),
                         p.types.empty() ? nullptr : reinterpret_cast<const Oid*>(p.types.data())));
        if (!pr.ok()) {
            rc_of(db, pr);
            return nullptr;
        }
        it = db->stmts.emplace(sql, name).first;
    }
    std::vector<const char*> v;
    std::vector<int> len;
    for (const std::string& s : p.vals) {
        v.push_back(s.data());
        len.push_back(static_cast<int>(s.size()));
    }
    return PQexecPrepared(db->conn, it->second.c_str(), static_cast<int>(v.size()), v.data(), len.data(),
                          p.formats.data(), 1);
}

PGresult* run(pg_db* db, const std::string& sql, const params& p = params())
{
    bool was_idle = idle(db);
    PGresult* r = run_once(db, sql, p);
    if ((!r || PQresultStatus(r) == PGRES_FATAL_ERROR) && reconnected(db, was_idle)) {
        PQclear(r);
        r = run_once(db, sql, p);
    }
    return r;
}

// Runs a statement; STO_OK, or the failure (kept for sto_errmsg).
int exec_p(pg_db* db, const std::string& sql, const params& p, res* out)
{
    out->r = run(db, sql, p);
    return out->r ? rc_of(db, *out) : STO_ERROR;
}

// SQL text without parameters (several statements allowed), run again on
// a new connection when an idle one was lost; the last statement's result.
PGresult* exec_text(pg_db* db, const std::string& sql)
{
    bool was_idle = idle(db);
    res r(PQexec(db->conn, sql.c_str()));
    if (!r.ok() && reconnected(db, was_idle)) {
        PQclear(r.r);
        r.r = PQexec(db->conn, sql.c_str());
    }
    PGresult* out = r.r;
    r.r = nullptr;
    return out;
}

// SQL text without parameters or results.
int exec(pg_db* db, const std::string& sql)
{
    res r(exec_text(db, sql));
    return rc_of(db, r);
}

// A record's bytes must be exactly the set's record length, else the
// database is damaged and the read fails rather than hand out a short
// record.
bool record_bytes(pg_db* db, int set, const res& r, int row, int col, std::string* out)
{
    std::string v = r.bytes(row, col);
    if (!sto_record_ok(*db->schema, set, v.size()))
        return false;
    *out = std::move(v);
    return true;
}

std::string table_sql(const sch_schema& s, int set)
{
    const sch_set& st = s.sets[set];
    std::string t = tab(set);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + t + " (rec bigint PRIMARY KEY, data bytea NOT NULL";
    if (st.kind != SCH_DETAIL)
        sql += ", k bytea NOT NULL UNIQUE";
    for (size_t p = 0; p < st.paths.size(); p++)
        sql += ", k" + std::to_string(p + 1) + " bytea NOT NULL, o" + std::to_string(p + 1) + " bytea NOT NULL";
    for (size_t x = 0; x < st.indexes.size(); x++)
        sql += ", x" + std::to_string(x + 1) + " bytea NOT NULL";
    sql += ");";
    for (size_t x = 0; x < st.indexes.size(); x++) {
        std::string n = std::to_string(x + 1);
        sql += "CREATE INDEX IF NOT EXISTS " + t + "_x" + n + " ON " + t + " (x" + n + ", rec);";
    }
    for (size_t p = 0; p < st.paths.size(); p++) {
        std::string n = std::to_string(p + 1);
        sql += "CREATE INDEX IF NOT EXISTS " + t + "_k" + n + " ON " + t + " (k" + n + ", o" + n + ", rec);";
    }
    for (int f : st.fields)
        sql += "CREATE TABLE IF NOT EXISTS " + ftab(f) + " (rec bigint PRIMARY KEY, v tsvector NOT NULL);"
               "CREATE INDEX IF NOT EXISTS " + ftab(f) + "_v ON " + ftab(f) + " USING gin (v);";
    return sql;
}

// A location is the connection string, "#" and the database's name (which
// holds no "#").
bool split_where(const std::string& where, std::string* conninfo, std::string* name)
{
    size_t h = where.rfind('#');
    if (h == std::string::npos || h + 1 >= where.size())
        return false;
    *conninfo = where.substr(0, h);
    *name = where.substr(h + 1);
    for (char c : *name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

// What the connection needs after every (re)connect.
bool setup(pg_db* db)
{
    struct guard {
        pg_db* db;
        ~guard() { db->in_setup = false; }
    } g{db};
    db->in_setup = true;
    db->stmts.clear();
    db->next_stmt = 1;
    std::string sql = "SET search_path TO " + db->space + "; SET lock_timeout = '" + WRITE_WAIT +
                      "'; SET client_min_messages = warning;";
    if (exec(db, sql) != STO_OK)
        return false;
    res r(PQexec(db->conn, "SHOW max_prepared_transactions"));
    db->two_phase = r.ok() && r.rows() == 1 && std::atoi(PQgetvalue(r.r, 0, 0)) > 0;
    if (db->owner != 0) {
        res o;
        if (exec_p(db, "SELECT pg_advisory_lock($1)", params().i(db->owner), &o) != STO_OK)
            return false;
        db->relock = !db->mine.empty();
    }
    return true;
}

pg_db* connect(const std::string& where, std::string* err)
{
    std::string conninfo, name;
    if (!split_where(where, &conninfo, &name)) {
        if (err)
            *err = sto_shown(where) + ": not a PostgreSQL location";
        return nullptr;
    }
    auto* db = new pg_db;
    db->ops = &sto_pg_ops;
    db->conninfo = conninfo;
    std::string lname;
    for (char c : name)
        lname += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    db->space = "\"corv_" + lname + "\"";
    db->lock_key = name_key(lname);
    // A server that cannot be reached must not hold every session up for
    // the minutes of a TCP timeout: ten seconds unless the environment or
    // the connection string (connect_timeout) says otherwise.
    setenv("PGCONNECT_TIMEOUT", "10", 0);
    db->conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(db->conn) != CONNECTION_OK) {
        if (err) {
            std::string m = PQerrorMessage(db->conn);
            while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
                m.pop_back();
            *err = sto_shown(where) + ": " + m;
        }
        PQfinish(db->conn);
        delete db;
        return nullptr;
    }
    PQsetNoticeProcessor(db->conn, [](void*, const char*) {}, nullptr);
    if (!setup(db)) {
        if (err)
            *err = sto_shown(where) + ": " + db->err;
        PQfinish(db->conn);
        delete db;
        return nullptr;
    }
    return db;
}

void disconnect(pg_db* db)
{
    PQfinish(db->conn);
    delete db;
}

// Connects again after the server went away, when no transaction was open
// on the connection (one that was is lost, and its failure was answered).
bool ready(pg_db* db)
{
    if (PQstatus(db->conn) == CONNECTION_OK)
        return true;
    if (db->lost) {
        db->err = "the connection to PostgreSQL broke during the transaction; it was rolled back";
        return false;
    }
    PQreset(db->conn);
    if (PQstatus(db->conn) != CONNECTION_OK) {
        db->err = PQerrorMessage(db->conn);
        return false;
    }
    return setup(db);
}

bool pg_create(const std::string& where, const std::string& schema_text, const sch_schema& s, std::string* err)
{
    pg_db* db = connect(where, err);
    if (!db)
        return false;
    db->schema = &s;
    bool ok = exec(db, "BEGIN") == STO_OK;
    res r;
    ok = ok && exec_p(db, "SELECT 1 FROM pg_namespace WHERE nspname = $1",
                      params().t(db->space.substr(1, db->space.size() - 2)), &r) == STO_OK;
    if (ok && r.rows() > 0) {
        *err = sto_shown(where) + ": a database of this name exists";
        disconnect(db);
        return false;
    }
    std::string sql = "CREATE SCHEMA " + db->space + ";"
                      "CREATE TABLE corv_meta (name text PRIMARY KEY, value text NOT NULL);"
                      "CREATE TABLE corv_sets (setno integer PRIMARY KEY, created boolean NOT NULL,"
                      " seq bigint NOT NULL DEFAULT 0);"
                      + std::string(LOCKS_TABLE);
    for (size_t i = 0; i < s.sets.size(); i++)
        sql += table_sql(s, static_cast<int>(i));
    ok = ok && exec(db, sql) == STO_OK;
    res a, b;
    ok = ok && exec_p(db, "INSERT INTO corv_meta (name, value) VALUES ('schema', $1), ('format', $2)",
                      params().t(schema_text).t(std::to_string(PG_FORMAT)), &a) == STO_OK;
    ok = ok && exec_p(db, "INSERT INTO corv_sets (setno, created) SELECT generate_series(1, $1::integer), true",
                      params().i(static_cast<int64_t>(s.sets.size())), &b) == STO_OK;
    ok = ok && exec(db, "COMMIT") == STO_OK;
    if (!ok) {
        *err = sto_shown(where) + ": " + db->err;
        exec(db, "ROLLBACK");
    }
    disconnect(db);
    return ok;
}

bool pg_read_schema(const std::string& where, std::string* text, std::string* err)
{
    pg_db* db = connect(where, err);
    if (!db)
        return false;
    res r;
    bool ok = exec_p(db, "SELECT value FROM corv_meta WHERE name = 'schema'", params(), &r) == STO_OK &&
              r.rows() == 1;
    if (ok)
        *text = r.bytes(0, 0);
    else if (err)
        *err = sto_shown(where) + ": not a database of this server";
    disconnect(db);
    return ok;
}

sto_db* pg_open(const std::string& where, const sch_schema* s, std::string* err)
{
    pg_db* db = connect(where, err);
    if (db)
        db->schema = s;
    return db;
}

void pg_close(sto_db* base)
{
    pg_db* db = pg(base);
    // A transaction still open rolls back as the connection goes; one that
    // was prepared stays for the final commit that will never come, so it
    // is rolled back here.
    if (!db->gid.empty() && PQstatus(db->conn) == CONNECTION_OK)
        exec(db, "ROLLBACK PREPARED '" + db->gid + "'");
    disconnect(db);
}

const char* pg_errmsg(sto_db* base)
{
    pg_db* db = pg(base);
    if (db->err.empty())
        db->err = PQerrorMessage(db->conn);
    return db->err.c_str();
}

bool pg_in_transaction(sto_db* base)
{
    pg_db* db = pg(base);
    if (!db->gid.empty() || db->lost)
        return true;
    PGTransactionStatusType t = PQtransactionStatus(db->conn);
    return t != PQTRANS_IDLE && t != PQTRANS_UNKNOWN;
}

int pg_rollback(sto_db* base);

// The owner key of a connection: a session advisory lock it holds as long
// as it lives, taken the first time it is needed.
bool hold_owner(pg_db* db)
{
    if (db->owner != 0)
        return true;
    static std::mt19937_64 gen{std::random_device{}()};
    int64_t key = static_cast<int64_t>(gen() >> 2) | 1;
    res o;
    if (exec_p(db, "SELECT pg_advisory_lock($1)", params().i(key), &o) != STO_OK)
        return false;
    db->owner = key;
    return true;
}

// The owner keys held by live connections, as a subquery.
const char* const LIVE_OWNERS =
    "(SELECT (l.classid::bigint << 32) | l.objid::bigint FROM pg_locks l"
    " WHERE l.locktype = 'advisory' AND l.objsubid = 1 AND l.granted"
    " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))";

// Prepared transactions whose server died between the two phases of a
// commit hold the write lock for ever: they are rolled back (their
// client was told that the final commit failed). Their names carry the
// owner key of the connection that prepared them.
void reap_prepared(pg_db* db)
{
    time_t now = time(nullptr);
    if (!db->two_phase || now == db->last_reap)
        return;
    db->last_reap = now;
    res r;
    if (exec_p(db,
               std::string("SELECT gid FROM pg_prepared_xacts WHERE database = current_database()"
                           " AND gid ~ '^corvdbd-[0-9a-f]{16}-'"
                           " AND ('x' || substr(gid, 9, 16))::bit(64)::bigint NOT IN ") + LIVE_OWNERS,
               params(), &r) != STO_OK)
        return;
    for (int i = 0; i < r.rows(); i++) {
        std::string gid = r.bytes(i, 0);
        // the name is ours: "corvdbd-", hex digits and "-"
        if (gid.find_first_not_of("corvdbd-0123456789abcdef") != std::string::npos)
            continue;
        if (exec(db, "ROLLBACK PREPARED '" + gid + "'") == STO_OK)
            std::fprintf(stderr, "corvdbd: rolled back %s, prepared by a server that is gone\n", gid.c_str());
    }
}

int pg_begin(sto_db* base)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    // (a prepared transaction's name needs the key, and the key cannot be
    // taken inside the transaction that is prepared)
    if (db->two_phase && !hold_owner(db))
        return STO_ERROR;
    // Never waits: a server that waits here waits with all its sessions.
    // The engine parks the request and tries again soon. (One round trip:
    // the keys are numbers of our own.)
    std::string sql = "BEGIN; SELECT pg_try_advisory_xact_lock(" + std::to_string(WRITE_LOCK_CLASS) + ", " +
                      std::to_string(db->lock_key) + ")";
    res r(exec_text(db, sql));
    int rc = rc_of(db, r);
    if (rc == STO_OK && !(r.rows() == 1 && PQgetvalue(r.r, 0, 0)[0] == 't'))
        rc = STO_BUSY;
    if (rc != STO_OK)
        pg_rollback(db);
    if (rc == STO_BUSY)
        reap_prepared(db);
    return rc;
}

// Ends the prepared transaction of the connection: "COMMIT" or
// "ROLLBACK".
int end_prepared(pg_db* db, const char* how)
{
    if (!ready(db))
        return STO_ERROR;
    int rc = exec(db, std::string(how) + " PREPARED '" + db->gid + "'");
    if (rc == STO_OK)
        db->gid.clear();
    return rc;
}

int pg_commit(sto_db* base)
{
    pg_db* db = pg(base);
    if (!db->gid.empty()) {
        // A prepared transaction outlives the connection and even a restart
        // of PostgreSQL: it can be committed from a new connection.
        return end_prepared(db, "COMMIT");
    }
    if (db->lost) {
        db->lost = false;
        db->err = "the connection to PostgreSQL broke during the transaction; it was rolled back";
        return STO_ERROR;
    }
    res r(PQexec(db->conn, "COMMIT"));
    int rc = rc_of(db, r);
    // COMMIT of a transaction that failed answers ROLLBACK without error.
    if (rc == STO_OK && std::strcmp(PQcmdStatus(r.r), "ROLLBACK") == 0) {
        db->err = "the transaction failed and was rolled back";
        return STO_ERROR;
    }
    return rc;
}

int pg_rollback(sto_db* base)
{
    pg_db* db = pg(base);
    if (!db->gid.empty()) {
        return end_prepared(db, "ROLLBACK");
    }
    db->lost = false;
    if (PQstatus(db->conn) != CONNECTION_OK || PQtransactionStatus(db->conn) == PQTRANS_IDLE)
        return STO_OK;
    return exec(db, "ROLLBACK");
}

// Prepares the transaction for its final commit under a name of its own;
// without prepared transactions on the server it stays open.
int pg_prepare(sto_db* base)
{
    pg_db* db = pg(base);
    if (!db->two_phase || !db->gid.empty() || PQtransactionStatus(db->conn) != PQTRANS_INTRANS)
        return STO_OK;
    static std::mt19937_64 gen{std::random_device{}()};
    char gid[64];
    std::snprintf(gid, sizeof gid, "corvdbd-%016llx-%08x", static_cast<unsigned long long>(db->owner),
                  static_cast<unsigned>(gen()));
    int rc = exec(db, std::string("PREPARE TRANSACTION '") + gid + "'");
    if (rc == STO_OK)
        db->gid = gid;
    return rc;
}

int pg_savepoint(sto_db* base, int n) { return exec(pg(base), "SAVEPOINT t" + std::to_string(n)); }
int pg_release(sto_db* base, int n) { return exec(pg(base), "RELEASE t" + std::to_string(n)); }
int pg_rollback_to(sto_db* base, int n)
{
    std::string sp = "t" + std::to_string(n);
    int rc = exec(pg(base), "ROLLBACK TO " + sp);
    return rc == STO_OK ? exec(pg(base), "RELEASE " + sp) : rc;
}

int pg_set_created(sto_db* base, int set, bool* created)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    res r;
    int rc = exec_p(db, "SELECT created FROM corv_sets WHERE setno = $1", params().i(set + 1), &r);
    *created = rc == STO_OK && r.rows() == 1 && r.flag(0, 0);
    return rc;
}

int mark_set(pg_db* db, int set, bool created)
{
    res r;
    return exec_p(db,
                  "INSERT INTO corv_sets (setno, created) VALUES ($1, $2::bigint <> 0)"
                  " ON CONFLICT (setno) DO UPDATE SET created = excluded.created",
                  params().i(set + 1).i(created ? 1 : 0), &r);
}

int pg_create_set(sto_db* base, int set)
{
    pg_db* db = pg(base);
    int rc = exec(db, table_sql(*db->schema, set));
    return rc == STO_OK ? mark_set(db, set, true) : rc;
}

int pg_erase_set(sto_db* base, int set)
{
    pg_db* db = pg(base);
    int rc = exec(db, "DELETE FROM " + tab(set));
    for (int f : db->schema->sets[set].fields)
        if (rc == STO_OK)
            rc = exec(db, "DELETE FROM " + ftab(f));
    if (rc != STO_OK)
        return rc;
    res r;
    return exec_p(db, "UPDATE corv_sets SET seq = 0 WHERE setno = $1", params().i(set + 1), &r);
}

int pg_purge_set(sto_db* base, int set)
{
    pg_db* db = pg(base);
    // Statements on the table go with it.
    const sch_set& st = db->schema->sets[set];
    for (auto it = db->stmts.begin(); it != db->stmts.end();) {
        if (sto_sql_on_set(st, set, it->first)) {
            exec(db, "DEALLOCATE " + it->second);
            it = db->stmts.erase(it);
        } else {
            ++it;
        }
    }
    int rc = pg_erase_set(db, set);
    if (rc != STO_OK)
        return rc;
    rc = exec(db, "DROP TABLE " + tab(set));
    for (int f : st.fields)
        if (rc == STO_OK)
            rc = exec(db, "DROP TABLE " + ftab(f));
    return rc == STO_OK ? mark_set(db, set, false) : rc;
}

// One record (rec, data[, third column]) or none.
int one_row(pg_db* db, int set, const std::string& sql, const params& p, int64_t* rec, std::string* data,
            std::string* third)
{
    if (!ready(db))
        return STO_ERROR;
    res r;
    int rc = exec_p(db, sql, p, &r);
    if (rc != STO_OK)
        return rc;
    if (r.rows() == 0)
        return STO_NOTFOUND;
    if (rec)
        *rec = r.i64(0, 0);
    if (data && !record_bytes(db, set, r, 0, 1, data))
        return STO_ERROR;
    if (third)
        *third = r.bytes(0, 2);
    return STO_OK;
}

int pg_get(sto_db* base, int set, int64_t rec, std::string* data)
{
    return one_row(pg(base), set, "SELECT rec, data FROM " + tab(set) + " WHERE rec = $1", params().i(rec),
                   nullptr, data, nullptr);
}

// Many records by number, a round of numbers in one query.
int pg_get_block(sto_db* base, int set, const std::vector<int64_t>& recs, std::vector<sto_got>* out)
{
    pg_db* db = pg(base);
    sto_block_plan plan(recs, out);
    const size_t per = 1000;
    const size_t n = plan.recs.size();
    for (size_t b = 0; b < n; b += per) {
        if (!ready(db))
            return STO_ERROR;
        std::string list = "{";
        for (size_t j = b; j < n && j < b + per; j++) {
            if (j > b)
                list += ",";
            list += std::to_string(plan.recs[j]);
        }
        list += "}";
        res r;
        int rc = exec_p(db, "SELECT rec, data FROM " + tab(set) + " WHERE rec = ANY($1::text::bigint[])",
                        params().t(list), &r);
        if (rc != STO_OK)
            return rc;
        std::string data;
        for (int i = 0; i < r.rows(); i++) {
            if (!record_bytes(db, set, r, i, 1, &data))
                return STO_ERROR;
            plan.found(out, r.i64(i, 0), data);
        }
    }
    return STO_OK;
}

int pg_serial(sto_db* base, int set, int64_t rec, bool forward, int64_t* out, std::string* data)
{
    std::string sql = "SELECT rec, data FROM " + tab(set) + " ";
    params p;
    if (rec == 0) {
        sql += forward ? "ORDER BY rec LIMIT 1" : "ORDER BY rec DESC LIMIT 1";
    } else {
        sql += forward ? "WHERE rec > $1 ORDER BY rec LIMIT 1" : "WHERE rec < $1 ORDER BY rec DESC LIMIT 1";
        p.i(rec);
    }
    return one_row(pg(base), set, sql, p, out, data, nullptr);
}

int pg_count(sto_db* base, int set, int64_t* count, int64_t* maxrec)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    res r;
    int rc = exec_p(db, "SELECT count(*), coalesce(max(rec), 0)::bigint FROM " + tab(set) + " ", params(), &r);
    if (rc != STO_OK)
        return rc;
    *count = r.i64(0, 0);
    *maxrec = r.i64(0, 1);
    return STO_OK;
}

int pg_serial_block(sto_db* base, int set, int64_t after, int limit,
                    std::vector<std::pair<int64_t, std::string>>* out)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    res r;
    int rc = exec_p(db, "SELECT rec, data FROM " + tab(set) + " WHERE rec > $1 ORDER BY rec LIMIT $2",
                    params().i(after).i(limit), &r);
    if (rc != STO_OK)
        return rc;
    for (int i = 0; i < r.rows(); i++) {
        std::string data;
        if (!record_bytes(db, set, r, i, 1, &data))
            return STO_ERROR;
        out->push_back({r.i64(i, 0), std::move(data)});
    }
    return STO_OK;
}

int pg_master_find(sto_db* base, int set, const std::string& key, int64_t* rec, std::string* data)
{
    return one_row(pg(base), set, "SELECT rec, data FROM " + tab(set) + " WHERE k = $1", params().b(key), rec,
                   data, nullptr);
}

int pg_chain_count(sto_db* base, int set, int path, const std::string& key, int64_t* count)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    std::string n = std::to_string(path + 1);
    res r;
    int rc = exec_p(db, "SELECT count(*) FROM " + tab(set) + " WHERE k" + n + " = $1", params().b(key), &r);
    if (rc == STO_OK)
        *count = r.i64(0, 0);
    return rc;
}

int pg_chain_step(sto_db* base, int set, int path, const std::string& key, bool have_pos,
                  const std::string& pos_sort, int64_t pos_rec, bool forward, int64_t* out, std::string* data,
                  std::string* out_sort)
{
    std::string n = std::to_string(path + 1);
    std::string sql = "SELECT rec, data, o" + n + " FROM " + tab(set) + " WHERE k" + n + " = $1";
    params p;
    p.b(key);
    if (have_pos) {
        sql += forward ? " AND (o" + n + ", rec) > ($2, $3)" : " AND (o" + n + ", rec) < ($2, $3)";
        p.b(pos_sort).i(pos_rec);
    }
    sql += forward ? " ORDER BY o" + n + ", rec LIMIT 1" : " ORDER BY o" + n + " DESC, rec DESC LIMIT 1";
    return one_row(pg(base), set, sql, p, out, data, out_sort);
}

// Up to limit records along a chain from a position, in one query.
int pg_chain_block(sto_db* base, int set, int path, const std::string& key, bool have_pos,
                   const std::string& pos_sort, int64_t pos_rec, int limit, std::vector<sto_chain_rec>* out)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    std::string n = std::to_string(path + 1);
    std::string sql = "SELECT rec, data, o" + n + " FROM " + tab(set) + " WHERE k" + n + " = $1";
    params p;
    p.b(key);
    if (have_pos) {
        sql += " AND (o" + n + ", rec) > ($2, $3) ORDER BY o" + n + ", rec LIMIT $4";
        p.b(pos_sort).i(pos_rec);
    } else {
        sql += " ORDER BY o" + n + ", rec LIMIT $2";
    }
    p.i(limit - static_cast<int>(out->size()));
    res r;
    int rc = exec_p(db, sql, p, &r);
    if (rc != STO_OK)
        return rc;
    for (int i = 0; i < r.rows(); i++) {
        sto_chain_rec c;
        c.rec = r.i64(i, 0);
        if (!record_bytes(db, set, r, i, 1, &c.data))
            return STO_ERROR;
        c.sort = r.bytes(i, 2);
        out->push_back(std::move(c));
    }
    return STO_OK;
}

// A chain's count, first and last record in one query.
int pg_chain_info(sto_db* base, int set, int path, const std::string& key, int64_t* count, int64_t* first,
                  int64_t* last)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    std::string n = std::to_string(path + 1), t = tab(set), k = " WHERE k" + n + " = $1";
    res r;
    int rc = exec_p(db,
                    "SELECT count(*), coalesce((SELECT rec FROM " + t + k + " ORDER BY o" + n +
                        ", rec LIMIT 1), 0)::bigint, coalesce((SELECT rec FROM " + t + k + " ORDER BY o" + n +
                        " DESC, rec DESC LIMIT 1), 0)::bigint FROM " + t + k,
                    params().b(key), &r);
    if (rc != STO_OK)
        return rc;
    *count = r.i64(0, 0);
    *first = r.i64(0, 1);
    *last = r.i64(0, 2);
    return STO_OK;
}

int key_count(const sch_set& s)
{
    return (s.kind != SCH_DETAIL ? 1 : 0) + static_cast<int>(2 * s.paths.size() + s.indexes.size());
}

void bind_keys(params* p, const sch_set& set, const std::vector<std::string>& keys,
               const std::vector<std::string>& sorts, const std::vector<std::string>& xkeys)
{
    if (set.kind != SCH_DETAIL)
        p->b(keys.at(0));
    for (size_t i = 0; i < set.paths.size(); i++) {
        p->b(keys.at(i));
        p->b(sorts.at(i));
    }
    for (size_t x = 0; x < set.indexes.size(); x++)
        p->b(xkeys.at(x));
}

// Record numbers as SQLite's AUTOINCREMENT gives them: one more than the
// highest ever used in the set, kept in corv_sets so that a rolled-back
// insert gives its number back. A key or number already taken inserts
// nothing and moves nothing.
int pg_insert(sto_db* base, int set, int64_t rec, const std::string& data, const std::vector<std::string>& keys,
              const std::vector<std::string>& sorts, int64_t* out, const std::vector<std::string>& xkeys)
{
    pg_db* db = pg(base);
    const sch_set& s = db->schema->sets[set];
    int nkeys = key_count(s);
    std::string setno = std::to_string(set + 1);
    std::string sql =
        "WITH n AS (SELECT CASE WHEN $1 > 0 THEN $1 ELSE seq + 1 END AS r FROM corv_sets WHERE setno = " + setno +
        "), i AS (INSERT INTO " + tab(set) + " (rec, data" + sto_key_columns(s) + ") SELECT r, $2";
    for (int i = 0; i < nkeys; i++)
        sql += ", $" + std::to_string(i + 3);
    sql += " FROM n ON CONFLICT DO NOTHING RETURNING rec), u AS (UPDATE corv_sets SET seq = greatest(seq, "
           "(SELECT rec FROM i)) WHERE setno = " + setno + " AND EXISTS (SELECT 1 FROM i)) SELECT rec FROM i";
    params p;
    p.i(rec > 0 ? rec : 0).b(data);
    bind_keys(&p, s, keys, sorts, xkeys);
    res r;
    int rc = exec_p(db, sql, p, &r);
    if (rc != STO_OK)
        return rc;
    if (r.rows() != 1)
        return STO_DUP;
    *out = r.i64(0, 0);
    return STO_OK;
}

int pg_update(sto_db* base, int set, int64_t rec, const std::string& data, const std::vector<std::string>& keys,
              const std::vector<std::string>& sorts, const std::vector<std::string>& xkeys)
{
    pg_db* db = pg(base);
    const sch_set& s = db->schema->sets[set];
    std::string sql = "UPDATE " + tab(set) + " SET data = $2" + sto_key_assignments(s, "$", 3) + " WHERE rec = $1";
    params p;
    p.i(rec).b(data);
    bind_keys(&p, s, keys, sorts, xkeys);
    // A master's new key may be taken: only then can the update fail on
    // its own, and the savepoint keeps the transaction going.
    bool guard = s.kind != SCH_DETAIL;
    if (guard && exec(db, "SAVEPOINT u") != STO_OK)
        return STO_ERROR;
    res r;
    int rc = exec_p(db, sql, p, &r);
    if (guard)
        exec(db, rc == STO_OK ? "RELEASE u" : "ROLLBACK TO u; RELEASE u");
    if (rc != STO_OK)
        return rc;
    return std::strcmp(PQcmdTuples(r.r), "0") == 0 ? STO_NOTFOUND : STO_OK;
}

int pg_delete(sto_db* base, int set, int64_t rec)
{
    pg_db* db = pg(base);
    res r;
    int rc = exec_p(db, "DELETE FROM " + tab(set) + " WHERE rec = $1", params().i(rec), &r);
    if (rc != STO_OK)
        return rc;
    return std::strcmp(PQcmdTuples(r.r), "0") == 0 ? STO_NOTFOUND : STO_OK;
}

int pg_index_count(sto_db* base, int set, int idx, const std::string& lo, bool has_hi, const std::string& hi,
                   int64_t* count)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    std::string n = std::to_string(idx + 1);
    std::string sql = "SELECT count(*) FROM " + tab(set) + " WHERE x" + n + " >= $1";
    params p;
    p.b(lo);
    if (has_hi) {
        sql += " AND x" + n + " < $2";
        p.b(hi);
    }
    res r;
    int rc = exec_p(db, sql, p, &r);
    if (rc == STO_OK)
        *count = r.i64(0, 0);
    return rc;
}

int pg_index_step(sto_db* base, int set, int idx, bool at_end, const std::string& key, int64_t rec, bool forward,
                  int64_t* out, std::string* data, std::string* out_key)
{
    std::string n = std::to_string(idx + 1);
    std::string sql = "SELECT rec, data, x" + n + " FROM " + tab(set);
    params p;
    if (!at_end) {
        sql += forward ? " WHERE (x" + n + ", rec) > ($1, $2)" : " WHERE (x" + n + ", rec) < ($1, $2)";
        p.b(key).i(rec);
    }
    sql += forward ? " ORDER BY x" + n + ", rec LIMIT 1" : " ORDER BY x" + n + " DESC, rec DESC LIMIT 1";
    return one_row(pg(base), set, sql, p, out, data, out_key);
}

// ---- full-text fields ------------------------------------------------------------
//
// The words of a field's text are found here, not by a text search
// configuration of PostgreSQL (whose parser keeps e-mail addresses, URLs
// and hyphenated words whole): runs of letters and digits of ISO 8859-1,
// lower case, accented letters as letters of their own, as the SQLite back
// end's tokenizer sees the same text. Each word keeps its position, so phrases
// match the words one after the other. The query is a tsquery given as a
// parameter; its words hold only letters and digits, in quotes.

// The text is UTF-8 made from ISO 8859-1: back to one byte per character
// (anything else parts words).
std::string latin1(const std::string& t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(t[i + 1]) & 0x3F));
            i++;
        } else {
            out += ' ';
        }
    }
    return out;
}

// The words of a text, folded, in UTF-8. A word longer than PostgreSQL
// keeps is cut.
std::vector<std::string> fts_words(const std::string& text)
{
    enum { MAX_WORD = 1000 };
    return sto_words(latin1(text), MAX_WORD);
}

// A word as a tsvector or tsquery lexeme: in quotes, quotes and
// backslashes doubled.
std::string lexeme(const std::string& w)
{
    std::string s = "'";
    for (char c : w) {
        if (c == '\'' || c == '\\')
            s += c;
        s += c;
    }
    return s + "'";
}

int pg_fts_remove(sto_db* base, int field, int64_t rec)
{
    pg_db* db = pg(base);
    res r;
    return exec_p(db, "DELETE FROM " + ftab(field) + " WHERE rec = $1", params().i(rec), &r);
}

int pg_fts_put(sto_db* base, int field, int64_t rec, const std::string& text)
{
    enum { MAX_POS = 16383 };
    pg_db* db = pg(base);
    std::map<std::string, std::vector<int>> where;
    std::vector<std::string> words = fts_words(text);
    for (size_t i = 0; i < words.size(); i++)
        where[words[i]].push_back(static_cast<int>(std::min<size_t>(i + 1, MAX_POS)));
    std::string v;
    for (auto& [w, pos] : where) {
        if (!v.empty())
            v += ' ';
        v += lexeme(w) + ":";
        for (size_t i = 0; i < pos.size(); i++) {
            if (i && pos[i] == pos[i - 1])
                continue;
            v += (i ? "," : "") + std::to_string(pos[i]);
        }
    }
    res r;
    return exec_p(db,
                  "INSERT INTO " + ftab(field) + " (rec, v) VALUES ($1, $2::tsvector)"
                  " ON CONFLICT (rec) DO UPDATE SET v = excluded.v",
                  params().i(rec).t(v), &r);
}

// The search as a tsquery: every clause must hold, a clause is its terms
// OR-ed, a term its words one after the other.
std::string pg_tsquery(const sto_fts_query& q)
{
    auto term = [](const sto_fts_term& t) {
        std::vector<std::string> ws;
        for (const std::string& w : t.words)
            for (const std::string& f : fts_words(w))
                ws.push_back(f);
        std::string s;
        for (size_t i = 0; i < ws.size(); i++) {
            s += (i ? " <-> " : "") + lexeme(ws[i]);
            if (t.prefix && i + 1 == ws.size())
                s += ":*";
        }
        return ws.size() > 1 ? "(" + s + ")" : s;
    };
    auto clause = [&](const sto_fts_clause& c) {
        std::string s;
        for (const sto_fts_term& t : c.any) {
            std::string x = term(t);
            if (!x.empty())
                s += (s.empty() ? "" : " | ") + x;
        }
        return s.empty() ? std::string() : "(" + s + ")";
    };
    std::string s;
    for (const sto_fts_clause& c : q.all) {
        std::string x = clause(c);
        if (x.empty())
            continue;
        if (c.negated)
            x = "!" + x;
        s += (s.empty() ? "" : " & ") + x;
    }
    return s;
}

int pg_fts_search(sto_db* base, int field, const sto_fts_query& q, std::vector<int64_t>* recs)
{
    pg_db* db = pg(base);
    recs->clear();
    if (!ready(db))
        return STO_ERROR;
    std::string tq = pg_tsquery(q);
    if (tq.empty())
        return STO_OK;
    res r;
    int rc = exec_p(db, "SELECT rec FROM " + ftab(field) + " WHERE v @@ $1::tsquery ORDER BY rec", params().t(tq), &r);
    if (rc != STO_OK)
        return rc;
    for (int i = 0; i < r.rows(); i++)
        recs->push_back(r.i64(i, 0));
    return STO_OK;
}

// ---- locks shared by the servers of a database ------------------------------
//
// A row of corv_locks per lock; a row counts while its owner key is held
// as a session advisory lock, that is while the connection that wrote it
// lives.


// The locks table, made where a database from before it lacks one (the
// servers take turns by the lock of the locks).
bool locks_table(pg_db* db)
{
    if (db->locks_table)
        return true;
    res r;
    if (exec_p(db, "SELECT to_regclass('corv_locks') IS NOT NULL AND to_regclass('corv_waits') IS NOT NULL",
               params(), &r) != STO_OK)
        return false;
    if (!r.flag(0, 0)) {
        res l;
        bool ok = exec(db, "BEGIN") == STO_OK &&
                  exec_p(db, "SELECT pg_advisory_xact_lock($1::integer, $2::integer)",
                         params().i(LOCKS_LOCK_CLASS).i(db->lock_key), &l) == STO_OK &&
                  exec(db, LOCKS_TABLE) == STO_OK && pg_commit(db) == STO_OK;
        if (!ok) {
            pg_rollback(db);
            return false;
        }
    }
    db->locks_table = true;
    return true;
}

int pg_locks_begin(sto_db* base)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    if (!hold_owner(db) || !locks_table(db))
        return STO_ERROR;
    db->added.clear();
    // the step's start in one round trip (the keys are numbers of our own)
    int rc = exec(db, "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(LOCKS_LOCK_CLASS) + ", " +
                          std::to_string(db->lock_key) + "); DELETE FROM corv_locks WHERE owner NOT IN " +
                          LIVE_OWNERS + "; DELETE FROM corv_waits WHERE owner NOT IN " + LIVE_OWNERS);
    // After a reconnect: the rows of this server's locks again, those that
    // did not outlive the old connection
    for (auto it = db->mine.begin(); rc == STO_OK && db->relock && it != db->mine.end(); ++it) {
        res w;
        rc = exec_p(db,
                    "INSERT INTO corv_locks (id, owner, sid, dbid, body) VALUES ($1, $2, $3, $4, $5)"
                    " ON CONFLICT (id) DO UPDATE SET owner = excluded.owner",
                    params().i(it->first).i(db->owner).i(it->second.sid).i(it->second.dbid).b(it->second.body), &w);
    }
    if (rc == STO_OK)
        db->relock = false;
    else
        pg_rollback(db);
    return rc;
}

int pg_locks_list(sto_db* base, std::vector<sto_lock>* out)
{
    pg_db* db = pg(base);
    if (!ready(db) || !locks_table(db))
        return STO_ERROR;
    res r;
    int rc = exec_p(db,
                    std::string("SELECT id, sid::bigint, dbid::bigint, body, owner FROM corv_locks WHERE owner <> $1"
                                " AND owner IN ") + LIVE_OWNERS,
                    params().i(db->owner), &r);
    if (rc != STO_OK)
        return rc;
    for (int i = 0; i < r.rows(); i++) {
        sto_lock l;
        l.id = r.i64(i, 0);
        l.sid = static_cast<int>(r.i64(i, 1));
        l.dbid = static_cast<int>(r.i64(i, 2));
        l.body = r.bytes(i, 3);
        l.owner = r.i64(i, 4);
        out->push_back(std::move(l));
    }
    return STO_OK;
}

int pg_lock_add(sto_db* base, const sto_lock& l, int64_t* id)
{
    pg_db* db = pg(base);
    res r;
    int rc = exec_p(db, "INSERT INTO corv_locks (owner, sid, dbid, body) VALUES ($1, $2, $3, $4) RETURNING id",
                    params().i(db->owner).i(l.sid).i(l.dbid).b(l.body), &r);
    if (rc == STO_OK) {
        *id = r.i64(0, 0);
        db->mine[*id] = l;
        db->added.push_back(*id);
    }
    return rc;
}

int pg_lock_drop(sto_db* base, int64_t id)
{
    pg_db* db = pg(base);
    if (!ready(db))
        return STO_ERROR;
    db->mine.erase(id);
    res r;
    return exec_p(db, "DELETE FROM corv_locks WHERE id = $1", params().i(id), &r);
}

int pg_locks_end(sto_db* base, bool commit)
{
    pg_db* db = pg(base);
    int rc = commit ? pg_commit(db) : pg_rollback(db);
    if (!commit || rc != STO_OK)
        for (int64_t id : db->added)
            db->mine.erase(id);
    db->added.clear();
    return rc;
}

int pg_waits_set(sto_db* base, int sid, const std::vector<sto_wait>& on, bool* cycle)
{
    pg_db* db = pg(base);
    *cycle = false;
    res d;
    int rc = exec_p(db, "DELETE FROM corv_waits WHERE owner = $1 AND sid = $2", params().i(db->owner).i(sid), &d);
    for (size_t i = 0; rc == STO_OK && i < on.size(); i++) {
        res w;
        rc = exec_p(db, "INSERT INTO corv_waits (owner, sid, on_owner, on_sid) VALUES ($1, $2, $3, $4)",
                    params().i(db->owner).i(sid).i(on[i].owner ? on[i].owner : db->owner).i(on[i].sid), &w);
    }
    if (rc != STO_OK || on.empty())
        return rc;
    // whom it waits for, whom they wait for ... back to itself?
    res r;
    rc = exec_p(db,
                "WITH RECURSIVE w (owner, sid) AS ("
                " SELECT on_owner, on_sid FROM corv_waits WHERE owner = $1 AND sid = $2"
                " UNION SELECT c.on_owner, c.on_sid FROM corv_waits c JOIN w ON c.owner = w.owner AND c.sid = w.sid)"
                " SELECT count(*) FROM w WHERE owner = $1 AND sid = $2",
                params().i(db->owner).i(sid), &r);
    if (rc == STO_OK)
        *cycle = r.i64(0, 0) > 0;
    return rc;
}

int pg_waits_clear(sto_db* base, int sid)
{
    pg_db* db = pg(base);
    if (!ready(db) || !locks_table(db))
        return STO_ERROR;
    res d;
    return exec_p(db, "DELETE FROM corv_waits WHERE owner = $1 AND sid = $2", params().i(db->owner).i(sid), &d);
}

// Reads what the server sent without waiting: a connection it closed
// shows as broken at once.
bool pg_broken(sto_db* base)
{
    pg_db* db = pg(base);
    if (db->lost)
        return true;
    if (!db->gid.empty() || PQstatus(db->conn) != CONNECTION_OK)
        return false;
    bool in_tx = PQtransactionStatus(db->conn) != PQTRANS_IDLE;
    if (PQconsumeInput(db->conn) == 0 || PQstatus(db->conn) != CONNECTION_OK) {
        if (in_tx)
            db->lost = true;
        return db->lost;
    }
    return false;
}

}  // namespace

const sto_ops sto_pg_ops = {
    "postgresql",
    pg_create, pg_read_schema, pg_open, pg_close, pg_errmsg,
    pg_begin, pg_commit, pg_rollback, pg_savepoint, pg_release, pg_rollback_to, pg_in_transaction,
    pg_set_created, pg_create_set, pg_erase_set, pg_purge_set,
    pg_get, pg_serial, pg_count, pg_serial_block,
    pg_master_find, pg_chain_count, pg_chain_step,
    pg_insert, pg_update, pg_delete,
    pg_index_count, pg_index_step,
    pg_prepare,
    pg_fts_put, pg_fts_remove, pg_fts_search,
    pg_chain_block,
    pg_locks_begin, pg_locks_list, pg_lock_add, pg_lock_drop, pg_locks_end,
    pg_chain_info,
    pg_broken,
    pg_waits_set, pg_waits_clear,
    pg_get_block,
};
