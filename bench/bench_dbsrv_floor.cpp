// The database calls of a program against the physical floor: each call
// that goes to the server costs one TCP round trip, so this prints, in one
// run, the bare loopback round trip between two processes (small
// messages), then for each kind of call the records per second through the
// client library of corvcore and a scratch corvdbd, the same work done
// by C with sqlite3 on an equal table in one process, their ratio, and the
// time of one call in round trips (for reads served by the read-ahead
// cache also the records per round trip).
//
//   build/bench/bench_dbsrv_floor            data in /dev/shm
//   build/bench/bench_dbsrv_floor --disk     data in /tmp (every commit synced)
//
// The calls: put, 100 per transaction and one per transaction; serial get
// with the cache on and off; chained get (DBFIND, then DBGET mode 5 along
// the chain); find (DBFIND mode 1 on a detail set's search item); keyed
// get (DBGET mode 7 on a master).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tests/unit/dbsrv_support.h"
#include "idbapi.h"
#include "idbctx.h"
#include "client.h"

namespace {

using clk = std::chrono::steady_clock;

// MASTERS is a multiple of the 100 records per transaction used for it, as put() works in whole
// transactions. The detail set gets CHAINS * PER_CHAIN = 10000 records, and FINDS = 4000 visits
// each of the 100 chains 40 times.
enum { MASTERS = 20000, PUT1 = 2000, CHAINS = 100, PER_CHAIN = 100, FINDS = 4000, KEYED = 10000 };

// The item order and sizes fix the byte layout that master() and detail() build by hand: M is 4 +
// 20 + 6 + 2 = 32 bytes, D is 4 + 4 + 20 + 2 = 30. A change here needs the same change in those
// two, in the buffers and in the SQLite tables.
const char schema[] =
    "DATABASE FLOOR\n"
    "ITEMS\n"
    "  K      I 4\n"
    "  NAME   X 20\n"
    "  AMOUNT P 6\n"
    "  QTY    I 2\n"
    "  ONO    I 4\n"
    "SETS\n"
    "  MASTER M\n"
    "    KEY K\n"
    "    ITEMS K, NAME, AMOUNT, QTY\n"
    "  DETAIL D\n"
    "    ITEMS ONO, K, NAME, QTY\n"
    "    PATH K TO M\n";

const char SET_M[] = "M               ";
const char SET_D[] = "D               ";
const char ITEM_K[] = "K               ";

double secs(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// ---- the floor ---------------------------------------------------------------

// Microseconds of one round trip of a 16-byte message between this process
// and a child over loopback TCP.
double loopback_round_trip()
{
    // The port in sa is left 0, so bind picks a free one and getsockname writes it back into sa,
    // which the parent then uses to connect. Listening before the fork means the connect can
    // succeed even if the child has not reached accept yet.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 1) != 0)
        return -1;
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    const int n = 20000;
    pid_t pid = fork();
    if (pid == 0) {
        // The child echoes 16-byte messages until its recv sees the parent's end closed.
        // TCP_NODELAY is set on both ends so that small messages are not held back to be merged.
        int fd = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[16];
        for (;;) {
            size_t got = 0;
            // TCP keeps no message boundaries, so one recv may give fewer than 16 bytes; the loop
            // collects a whole message before it is echoed. The child leaves by _exit, which skips
            // the exit handlers and stdio buffers copied from the parent.
            while (got < sizeof buf) {
                ssize_t r = recv(fd, buf + got, sizeof buf - got, 0);
                if (r <= 0)
                    _exit(0);
                got += static_cast<size_t>(r);
            }
            if (send(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf))
                _exit(0);
        }
    }
    // Closes only the parent's copy; the child still accepts on its own. The connecting socket is
    // made after the fork, so the child holds no copy of it and the later close is seen there as
    // end of stream.
    close(lfd);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[16] = "ping";
    auto trip = [&] {
        send(fd, buf, sizeof buf, 0);
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t r = recv(fd, buf + got, sizeof buf - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    // These 1000 trips warm up the connection and both processes and stay out of the timing.
    for (int i = 0; i < 1000; i++)
        trip();
    auto t0 = clk::now();
    for (int i = 0; i < n; i++)
        if (!trip())
            return -1;
    // Total time over the number of trips: 0.5 s for 20000 trips gives 25 us.
    double us = secs(t0) * 1e6 / n;
    // The close must come before waitpid, since it is what ends the child's loop; the other way
    // round the two processes would wait for each other.
    close(fd);
    waitpid(pid, nullptr, 0);
    return us;
}

// ---- records -----------------------------------------------------------------

struct mrec {
    // Bytes 0-3 hold K, 4-23 NAME, 24-29 AMOUNT and 30-31 QTY, with the integers in the byte order
    // of the machine.
    uint8_t b[32];
};
mrec master(int32_t k)
{
    mrec r;
    std::memset(r.b, ' ', sizeof r.b);
    std::memcpy(r.b, &k, 4);
    // "record " and the 13-wide number fill the 20 bytes of NAME exactly. The terminating zero
    // falls on byte 24, the first of AMOUNT, so AMOUNT has to be copied after this.
    std::snprintf(reinterpret_cast<char*>(r.b) + 4, 21, "record %-13d", k);
    // The value holds zero bytes, so it is copied by length and not as a string. Every master
    // carries the same amount.
    std::memcpy(r.b + 24, "\x00\x00\x00\x00\x01\x2f", 6);
    int16_t q = static_cast<int16_t>(k % 100);
    std::memcpy(r.b + 30, &q, 2);
    return r;
}
struct drec {
    // Bytes 0-3 hold ONO, 4-7 K, 8-27 NAME and 28-29 QTY.
    uint8_t b[30];
};
drec detail(int32_t ono, int32_t k)
{
    drec r;
    std::memset(r.b, ' ', sizeof r.b);
    std::memcpy(r.b, &ono, 4);
    std::memcpy(r.b + 4, &k, 4);
    // As in master(), the text fills its 20 bytes (5 + 15) and the zero lands on byte 28, where
    // QTY then overwrites it.
    std::snprintf(reinterpret_cast<char*>(r.b) + 8, 21, "line %-15d", ono);
    int16_t q = static_cast<int16_t>(ono % 100);
    std::memcpy(r.b + 28, &q, 2);
    return r;
}

// ---- corvcore + corvdbd ----------------------------------------------------------

struct figures {
    // For find and keyed get, records is the number of calls made.
    double records = 0, seconds = 0;
    bool cached = false;  // the read-ahead cache served the records
};

// Both opens share the one status array, so st describes the latest call only and has to be looked
// at before the next one.
struct corv_side {
    int db = -1, db_nocache = -1;
    bool ok = true;
    int32_t st[10] = {};

    void check(bool good, const char* what)
    {
        // Only the first failure is printed, as later ones often follow from it. The run goes on,
        // and ok stays false for the exit code of main.
        if (!good && ok) {
            std::fprintf(stderr, "bench: %s failed, status %d %d\n", what, st[0], st[9]);
            ok = false;
        }
    }
    // Puts masters from..from+count-1. count must be a multiple of per_tx, because the inner loop
    // does not stop at the end of the range: count 250 with per_tx 100 would put 300 records and
    // report 250. With per_tx 1 there is no begin or commit, and each put is its own transaction.
    figures put(int from, int count, int per_tx)
    {
        auto t0 = clk::now();
        for (int k = from; k < from + count; k += per_tx) {
            if (per_tx > 1)
                check(idb_begin("bench", 1, st) == 0, "begin");
            for (int i = k; i < k + per_tx; i++) {
                mrec r = master(i);
                check(idb_put(db, SET_M, 1, st, "@", r.b) == 0, "put");
            }
            if (per_tx > 1)
                check(idb_commit(1, st) == 0, "commit");
        }
        double s = secs(t0);
        return {double(count), s, false};
    }
    figures serial(int dbid, int expect)
    {
        auto t0 = clk::now();
        // Mode 3 puts the set back to its start, so the loop below reads from the first record
        // whatever was read before on this open.
        idb_close(dbid, SET_M, 3, st);
        uint8_t buf[64];
        int got = 0;
        while (idb_get(dbid, SET_M, 2, st, "@", buf, nullptr) == 0)
            got++;
        // The loop ends on any nonzero status. Only 11, the end of the set, is a normal end, and
        // the count shows that no record was missed.
        check(st[0] == 11 && got == expect, "serial get");
        idb_context* c = idb__find_context(dbid);
        double s = secs(t0);
        // A non-empty sets in the context of this open marks the figures as cached. For the open
        // whose sets main cleared it is expected to stay empty, and the records per round trip are
        // then not printed.
        return {double(got), s, c && !c->sets.empty()};
    }
    figures chained()
    {
        auto t0 = clk::now();
        uint8_t buf[64];
        int got = 0;
        for (int32_t k = 1; k <= CHAINS; k++) {
            // The find sets the current chain that the mode 5 gets then follow; status 15 is the
            // end of the chain. The time thus holds 100 finds as well as the 10000 gets.
            check(idb_find(db, SET_D, 1, st, ITEM_K, &k) == 0, "find");
            while (idb_get(db, SET_D, 5, st, "@", buf, nullptr) == 0)
                got++;
            check(st[0] == 15, "chained get");
        }
        check(got == CHAINS * PER_CHAIN, "chained get count");
        return {double(got), secs(t0), true};
    }
    figures find()
    {
        auto t0 = clk::now();
        for (int i = 0; i < FINDS; i++) {
            int32_t k = 1 + i % CHAINS;
            // st[5] is the length of the chain found, so the details must be in place before this
            // runs.
            check(idb_find(db, SET_D, 1, st, ITEM_K, &k) == 0 && st[5] == PER_CHAIN, "find");
        }
        return {double(FINDS), secs(t0), false};
    }
    figures keyed()
    {
        auto t0 = clk::now();
        uint8_t buf[64];
        for (int i = 0; i < KEYED; i++) {
            // 7919 has no common factor with 20000, so the 10000 keys are all different and
            // scattered: 1, 7920, 15839, 3758 and so on. They stay within 1..MASTERS, the keys of
            // the first put.
            int32_t k = 1 + (i * 7919) % MASTERS;
            check(idb_get(db, SET_M, 7, st, "@", buf, &k) == 0, "keyed get");
        }
        return {double(KEYED), secs(t0), false};
    }
};

// ---- C with sqlite3 ----------------------------------------------------------------

struct lite_side {
    sqlite3* db = nullptr;
    bool ok = true;
    // Prepared once in open() and used for each master, so the put figures hold no parsing of the
    // insert.
    sqlite3_stmt* ins_m = nullptr;

    void exec(const char* sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::fprintf(stderr, "bench: sqlite3: %s: %s\n", sql, err ? err : "");
            ok = false;
        }
        // err is still null after a success, and sqlite3_free accepts null.
        sqlite3_free(err);
    }
    // The caller owns the statement and finalizes it; the read methods prepare inside their timed
    // part, so their figures include that one parse.
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "bench: sqlite3: %s: %s\n", sql, sqlite3_errmsg(db));
            ok = false;
        }
        return s;
    }
    bool open(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            return false;
        // as the server keeps its files
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
        // rec follows the order of insertion and serves the serial read. UNIQUE on k gives the
        // index that the keyed get uses.
        exec("CREATE TABLE m (rec INTEGER PRIMARY KEY, k INTEGER NOT NULL UNIQUE, name TEXT, amount BLOB,"
             " qty INTEGER)");
        exec("CREATE TABLE d (rec INTEGER PRIMARY KEY, ono INTEGER, k INTEGER, name TEXT, qty INTEGER)");
        // With rec as the second column the index yields a chain already in rec order, without a
        // sort, and it can answer the count, min and max of find() without touching the table.
        exec("CREATE INDEX d_k ON d (k, rec)");
        ins_m = prepare("INSERT INTO m (k, name, amount, qty) VALUES (?1, ?2, ?3, ?4)");
        return ok;
    }
    void insert_master(int32_t k)
    {
        mrec r = master(k);
        sqlite3_bind_int(ins_m, 1, k);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so r must live until the
        // step is done. After the return the old bindings dangle, which does no harm because each
        // call binds all four again before stepping.
        sqlite3_bind_text(ins_m, 2, reinterpret_cast<const char*>(r.b + 4), 20, SQLITE_STATIC);
        sqlite3_bind_blob(ins_m, 3, r.b + 24, 6, SQLITE_STATIC);
        sqlite3_bind_int(ins_m, 4, k % 100);
        if (sqlite3_step(ins_m) != SQLITE_DONE)
            ok = false;
        sqlite3_reset(ins_m);
    }
    figures put(int from, int count, int per_tx)
    {
        auto t0 = clk::now();
        for (int k = from; k < from + count; k += per_tx) {
            // Without BEGIN, SQLite commits each insert by itself, which matches the single puts
            // of the other side.
            if (per_tx > 1)
                exec("BEGIN");
            for (int i = k; i < k + per_tx; i++)
                insert_master(i);
            if (per_tx > 1)
                exec("COMMIT");
        }
        return {double(count), secs(t0), false};
    }
    void fill_details()
    {
        sqlite3_stmt* s = prepare("INSERT INTO d (ono, k, name, qty) VALUES (?1, ?2, ?3, ?4)");
        exec("BEGIN");
        int ono = 0;
        // The chain number runs in the inner loop, so the records of one chain lie spread over the
        // table: chain 1 gets ono 1, 101, 201 and so on. main puts the server's details in the
        // same order, so both sides read an equal layout.
        for (int i = 0; i < PER_CHAIN; i++)
            for (int32_t k = 1; k <= CHAINS; k++) {
                drec r = detail(++ono, k);
                sqlite3_bind_int(s, 1, ono);
                sqlite3_bind_int(s, 2, k);
                sqlite3_bind_text(s, 3, reinterpret_cast<const char*>(r.b + 8), 20, SQLITE_STATIC);
                sqlite3_bind_int(s, 4, ono % 100);
                sqlite3_step(s);
                sqlite3_reset(s);
            }
        exec("COMMIT");
        sqlite3_finalize(s);
    }
    // Copies a row out as a program would.
    static void take(sqlite3_stmt* s, uint8_t* buf)
    {
        // Expects the columns rec, k, name, amount, qty in this order and rebuilds the 32-byte
        // layout of mrec; column 0 is skipped. Each length is asked for after the value, so that
        // it is the length of the form just fetched.
        int32_t k = sqlite3_column_int(s, 1);
        std::memcpy(buf, &k, 4);
        const void* t = sqlite3_column_text(s, 2);
        std::memcpy(buf + 4, t, static_cast<size_t>(sqlite3_column_bytes(s, 2)));
        const void* a = sqlite3_column_blob(s, 3);
        std::memcpy(buf + 24, a, static_cast<size_t>(sqlite3_column_bytes(s, 3)));
        int16_t q = static_cast<int16_t>(sqlite3_column_int(s, 4));
        std::memcpy(buf + 30, &q, 2);
    }
    figures serial()
    {
        auto t0 = clk::now();
        sqlite3_stmt* s = prepare("SELECT rec, k, name, amount, qty FROM m ORDER BY rec");
        uint8_t buf[64];
        int got = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            take(s, buf);
            got++;
        }
        sqlite3_finalize(s);
        return {double(got), secs(t0), false};
    }
    figures chained()
    {
        auto t0 = clk::now();
        // The columns differ from those take() expects, so this loop copies for itself, to the
        // offsets of drec.
        sqlite3_stmt* s = prepare("SELECT rec, k, name, ono, qty FROM d WHERE k = ?1 ORDER BY rec");
        uint8_t buf[64];
        int got = 0;
        for (int k = 1; k <= CHAINS; k++) {
            sqlite3_bind_int(s, 1, k);
            while (sqlite3_step(s) == SQLITE_ROW) {
                int32_t o = sqlite3_column_int(s, 3);
                std::memcpy(buf, &o, 4);
                std::memcpy(buf + 8, sqlite3_column_text(s, 2), static_cast<size_t>(sqlite3_column_bytes(s, 2)));
                got++;
            }
            // A statement must be reset before a new key can be bound to it.
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        return {double(got), secs(t0), false};
    }
    figures find()
    {
        auto t0 = clk::now();
        // An aggregate gives one row even for an empty chain, so it is the count that tells
        // whether the chain is complete.
        sqlite3_stmt* s = prepare("SELECT count(*), min(rec), max(rec) FROM d WHERE k = ?1");
        for (int i = 0; i < FINDS; i++) {
            sqlite3_bind_int(s, 1, 1 + i % CHAINS);
            if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_int(s, 0) != PER_CHAIN)
                ok = false;
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        return {double(FINDS), secs(t0), false};
    }
    figures keyed()
    {
        auto t0 = clk::now();
        sqlite3_stmt* s = prepare("SELECT rec, k, name, amount, qty FROM m WHERE k = ?1");
        uint8_t buf[64];
        for (int i = 0; i < KEYED; i++) {
            // The same key sequence as in corv_side::keyed(), so both sides look up the same
            // records in the same order.
            sqlite3_bind_int(s, 1, 1 + (i * 7919) % MASTERS);
            if (sqlite3_step(s) != SQLITE_ROW)
                ok = false;
            else
                take(s, buf);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        return {double(KEYED), secs(t0), false};
    }
    ~lite_side()
    {
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // unfinalized statements.
        sqlite3_finalize(ins_m);
        sqlite3_close(db);
    }
};

// For example, 10000 records in 0.5 s are 20000 per second and 50 us each, which is 2.00 trips at
// rt = 25 us. A ratio above 1 means that SQLite alone is faster.
void row(const char* what, const figures& c, const figures& l, double rt)
{
    double crate = c.records / c.seconds, lrate = l.records / l.seconds;
    double per_us = c.seconds * 1e6 / c.records;
    std::printf("%-26s %12.0f %12.0f %8.1f %10.1f %9.2f", what, crate, lrate, lrate / crate, per_us, per_us / rt);
    // The inverse of the trips column: at 0.5 us per record and rt = 25 us, 50 records are served
    // in the time of one round trip.
    if (c.cached)
        std::printf("   %.1f records per round trip", rt / per_us);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    bool disk = argc > 1 && std::strcmp(argv[1], "--disk") == 0;
    const char* base = disk ? "/tmp" : "/dev/shm";
    // the floor of a shared machine moves: the median of three, one taken
    // before the calls, one between them, one after them
    std::vector<double> rts = {loopback_round_trip()};
    double rt = rts[0];
    if (rt <= 0) {
        std::fprintf(stderr, "bench: no loopback round trip\n");
        return 1;
    }

    // The user and password here must agree with the two environment variables set below for the
    // client library.
    dbsrv_harness h("bench:pw\n", base);
    if (!h.create(schema) || !h.start()) {
        std::fprintf(stderr, "bench: cannot start corvdbd\n");
        return 1;
    }
    setenv("KV_DBUSER", "bench", 1);
    setenv("KV_DBPASSWORD", "pw", 1);
    idb_init(nullptr, nullptr, nullptr, nullptr);
    corv_side cv;
    std::string name = "127.0.0.1:" + h.port_text() + "/FLOOR";
    cv.db = idb_open(name.c_str(), "", 1, cv.st);
    cv.db_nocache = idb_open(name.c_str(), "", 1, cv.st);
    if (cv.db < 0 || cv.db_nocache < 0) {
        std::fprintf(stderr, "bench: cannot open the database (%d)\n", cv.st[0]);
        return 1;
    }
    // the second open reads without the cache
    idb__find_context(cv.db_nocache)->sets.clear();

    // The file lies in the harness's directory, so both sides write to the same file system. lt is
    // declared after h and is therefore destroyed before it.
    lite_side lt;
    if (!lt.open(h.dir() + "/equal.sqlite"))
        return 1;

    // The calls first, the table after the last floor is known.
    struct line {
        const char* what;
        figures c, l;
    };
    std::vector<line> lines;
    figures c, l;
    c = cv.put(1, MASTERS, 100);
    l = lt.put(1, MASTERS, 100);
    lines.push_back({"put, 100 per transaction", c, l});
    // Keys go on at 20001, because K is unique in both stores. The serial reads below therefore
    // expect MASTERS + PUT1 = 22000 records.
    c = cv.put(MASTERS + 1, PUT1, 1);
    l = lt.put(MASTERS + 1, PUT1, 1);
    lines.push_back({"put, 1 per transaction", c, l});
    rts.push_back(loopback_round_trip());
    // the details of the chains, not timed
    {
        // All 10000 details go into one transaction, which keeps this untimed step short.
        idb_begin("details", 1, cv.st);
        int ono = 0;
        for (int i = 0; i < PER_CHAIN; i++)
            for (int32_t k = 1; k <= CHAINS; k++) {
                drec r = detail(++ono, k);
                cv.check(idb_put(cv.db, SET_D, 1, cv.st, "@", r.b) == 0, "detail put");
            }
        idb_commit(1, cv.st);
        lt.fill_details();
    }
    l = lt.serial();
    c = cv.serial(cv.db, MASTERS + PUT1);
    lines.push_back({"serial get, cache on", c, l});
    c = cv.serial(cv.db_nocache, MASTERS + PUT1);
    lines.push_back({"serial get, cache off", c, l});
    c = cv.chained();
    l = lt.chained();
    lines.push_back({"chained get (cache on)", c, l});
    // Initializers in braces run from left to right, so the server's side is measured before
    // SQLite's.
    lines.push_back({"find", cv.find(), lt.find()});
    lines.push_back({"keyed get", cv.keyed(), lt.keyed()});
    rts.push_back(loopback_round_trip());
    // A copy is sorted, so that rts keeps the order of measuring for the printout. Floors of 24,
    // 31 and 26 us give sorted[1] = 26, and one disturbed measurement does not move the result
    // far.
    std::vector<double> sorted = rts;
    std::sort(sorted.begin(), sorted.end());
    rt = sorted[1];
    std::printf("data in %s; loopback round trip between two processes: %.1f us (%.1f, %.1f, %.1f)\n\n", base, rt,
                rts[0], rts[1], rts[2]);
    std::printf("%-26s %12s %12s %8s %10s %9s\n", "call", "corv rec/s", "sqlite3 rec/s", "ratio", "us/call",
                "trips");
    for (const line& x : lines)
        row(x.what, x.c, x.l, rt);
    std::printf("\nratio: sqlite3 records/s over corv records/s; trips: one call's time in loopback round trips\n");
    idb_status st{};
    idb_close(cv.db, "", 1, st);
    idb_close(cv.db_nocache, "", 1, st);
    // A failed check on either side does not stop the table from being printed, so the exit code
    // is what tells whether its figures count.
    return cv.ok && lt.ok ? 0 : 1;
}
