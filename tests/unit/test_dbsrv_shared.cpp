// Several corvdbd processes on one PostgreSQL database: what one commits
// the other reads at once, locks hold across them, a server killed in the
// middle of a transaction leaves nothing half done and frees its locks,
// and PostgreSQL going away under a running server gives its clients a
// failure status, not a hang, until it is back.
//
// These need PostgreSQL storage: on the file back end (one server per
// database) they are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"

namespace {

enum { CUSTOMERS = 1, PARTS = 2, ORDERS = 3, I_CUSTNO = 1 };
enum { CUST_LEN = 36 };


// Repeats a call until it answers `want` or about five seconds passed;
// the last answer.
template <class F>
int eventually(int want, F f)
{
    int rc = f();
    for (int i = 0; i < 500 && rc != want; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = f();
    }
    return rc;
}

// Two servers on the harness's database, a client on each.
class DbShared : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!h.pg())
            GTEST_SKIP() << "several servers share a database only on PostgreSQL";
        ASSERT_TRUE(h.create(dbsrv_shop_schema()));
        ASSERT_TRUE(h.start()) << h.log();
        ASSERT_GT(h.start_other(&port2), 0);
        ASSERT_TRUE(a.connect(h.port()));
        ASSERT_TRUE(b.connect(port2));
        ASSERT_EQ(a.open("shop", 1, &da), 0);
        ASSERT_EQ(b.open("shop", 1, &dbb), 0);
        ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(1)), 0);
        ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(2)), 0);
    }
    int get_customer(wire_client& c, int db, int no, std::string* rec = nullptr)
    {
        std::string r;
        return c.get(db, CUSTOMERS, 7, CUST_LEN, rec ? rec : &r, 0, le32(no));
    }
    dbsrv_harness h;
    int port2 = 0;
    wire_client a, b;
    int da = 0, dbb = 0;
};

TEST_F(DbShared, CommittedRecordsAreSeenByTheOtherServerAtOnce)
{
    for (int n = 10; n < 40; n++) {
        wire_client& w = n % 2 ? a : b;
        wire_client& r = n % 2 ? b : a;
        ASSERT_EQ(w.put(n % 2 ? da : dbb, CUSTOMERS, shop_customer(n)), 0);
        ASSERT_EQ(get_customer(r, n % 2 ? dbb : da, n), 0) << "customer " << n;
    }
    // an update and a delete too
    std::string rec;
    ASSERT_EQ(get_customer(a, da, 10), 0);
    ASSERT_EQ(a.update(da, CUSTOMERS, shop_customer(10, "Changed")), 0);
    ASSERT_EQ(get_customer(b, dbb, 10, &rec), 0);
    EXPECT_EQ(rec.substr(4, 7), "Changed");
    ASSERT_EQ(get_customer(b, dbb, 11), 0);
    ASSERT_EQ(b.del(dbb, CUSTOMERS), 0);
    EXPECT_EQ(get_customer(a, da, 11), 17);
    // what a transaction writes shows only once it is committed
    ASSERT_EQ(a.begin(0, 10), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(50)), 0);
    EXPECT_EQ(get_customer(b, dbb, 50), 17);
    ASSERT_EQ(a.precommit(12, 1), 0);
    EXPECT_EQ(get_customer(b, dbb, 50), 0);
}

TEST_F(DbShared, LocksHoldAcrossServers)
{
    struct probe {
        const char* what;
        int mode, set;  // the lock a takes on its server
        std::string descs;
        int bmode, bset;  // b's conditional lock on the other server
        std::string bdescs;
        int want;
    };
    std::string cust1 = lock_desc(CUSTOMERS, I_CUSTNO, "= ", le32(1));
    std::string cust2 = lock_desc(CUSTOMERS, I_CUSTNO, "= ", le32(2));
    std::string from0 = lock_desc(CUSTOMERS, I_CUSTNO, ">=", le32(0));
    const probe probes[] = {
        {"database against database", 2, 0, "", 2, 0, "", 20},
        {"database against set", 2, 0, "", 4, ORDERS, "", 20},
        {"set against set", 4, CUSTOMERS, "", 4, CUSTOMERS, "", 22},
        {"set against another set", 4, CUSTOMERS, "", 4, ORDERS, "", 0},
        {"set against database", 4, CUSTOMERS, "", 2, 0, "", 20},
        {"shared set against exclusive", 14, CUSTOMERS, "", 4, CUSTOMERS, "", 22},
        {"shared set against shared", 14, CUSTOMERS, "", 14, CUSTOMERS, "", 0},
        {"entry against the same entry", 6, 0, cust1, 6, 0, cust1, 25},
        {"entry against another entry", 6, 0, cust1, 6, 0, cust2, 0},
        {"entry against a range over it", 6, 0, cust1, 6, 0, from0, 25},
        {"entry against its set", 6, 0, cust1, 4, CUSTOMERS, "", 23},
    };
    for (const probe& p : probes) {
        SCOPED_TRACE(p.what);
        ASSERT_EQ(a.lock(da, p.mode, p.set, p.descs), 0);
        EXPECT_EQ(b.lock(dbb, p.bmode, p.bset, p.bdescs), p.want);
        if (p.want == 0) {
            ASSERT_EQ(b.lock(dbb, 1, 0, "", true), 0);
        }
        ASSERT_EQ(a.lock(da, 1, 0, "", true), 0);
        // once a has unlocked, b gets it
        EXPECT_EQ(b.lock(dbb, p.bmode, p.bset, p.bdescs), 0);
        ASSERT_EQ(b.lock(dbb, 1, 0, "", true), 0);
    }
    // writes that run into the other server's locks
    ASSERT_EQ(a.lock(da, 6, 0, cust1), 0);
    ASSERT_EQ(get_customer(b, dbb, 1), 0);
    EXPECT_EQ(b.update(dbb, CUSTOMERS, shop_customer(1, "Mine")), -12);
    ASSERT_EQ(get_customer(b, dbb, 2), 0);
    EXPECT_EQ(b.update(dbb, CUSTOMERS, shop_customer(2, "Other")), 0);
    ASSERT_EQ(a.lock(da, 4, ORDERS), 0);
    EXPECT_EQ(b.put(dbb, ORDERS, shop_order(1, 2)), -12);
    ASSERT_EQ(a.lock(da, 1, 0, "", true), 0);
    EXPECT_EQ(b.put(dbb, ORDERS, shop_order(1, 2)), 0);
    ASSERT_EQ(get_customer(b, dbb, 1), 0);
    EXPECT_EQ(b.update(dbb, CUSTOMERS, shop_customer(1, "Mine")), 0);
}

TEST_F(DbShared, WaitingLockGoesOnWhenTheOtherServerUnlocks)
{
    ASSERT_EQ(a.lock(da, 3, CUSTOMERS), 0);
    ASSERT_TRUE(b.send_only_lock(dbb, 3, CUSTOMERS));
    EXPECT_TRUE(wire_still_waiting(b));
    // the waiting session holds up nobody else on its server
    wire_client c;
    ASSERT_TRUE(c.connect(port2));
    int dc = 0;
    ASSERT_EQ(c.open("shop", 1, &dc), 0);
    EXPECT_EQ(get_customer(c, dc, 1), 0);
    ASSERT_EQ(a.lock(da, 1, 0, "", true), 0);
    EXPECT_EQ(b.answer(), 0);
    EXPECT_EQ(a.lock(da, 4, CUSTOMERS), 22);
}

TEST_F(DbShared, LockCycleThroughTwoServersIsADeadlock)
{
    std::string cust1 = lock_desc(CUSTOMERS, I_CUSTNO, "= ", le32(1));
    std::string cust2 = lock_desc(CUSTOMERS, I_CUSTNO, "= ", le32(2));
    std::string cust3 = lock_desc(CUSTOMERS, I_CUSTNO, "= ", le32(3));
    ASSERT_EQ(a.lock(da, 5, 0, cust1), 0);
    ASSERT_EQ(b.lock(dbb, 5, 0, cust2), 0);
    a.deferred = true;
    ASSERT_EQ(a.lock(da, 5, 0, cust2), 0);
    EXPECT_TRUE(wire_still_waiting(a));
    // b closing the cycle hears of the deadlock; a goes on waiting
    EXPECT_EQ(b.lock(dbb, 5, 0, cust1), -35);
    EXPECT_TRUE(wire_still_waiting(a));
    ASSERT_EQ(b.lock(dbb, 1, 0, "", true), 0);
    EXPECT_EQ(a.answer(), 0);
    // waits that close no cycle go on waiting: a third session on a's
    // server waits for b, and b for a
    ASSERT_EQ(b.lock(dbb, 5, 0, cust3), 0);
    wire_client c;
    ASSERT_TRUE(c.connect(h.port()));
    int dc = 0;
    ASSERT_EQ(c.open("shop", 1, &dc), 0);
    c.deferred = true;
    ASSERT_EQ(c.lock(dc, 5, 0, cust3), 0);
    b.deferred = true;
    ASSERT_EQ(b.lock(dbb, 5, 0, cust1), 0);
    EXPECT_TRUE(wire_still_waiting(c));
    EXPECT_TRUE(wire_still_waiting(b));
    // a range over b's entry closes the cycle again, with c waiting beside
    EXPECT_EQ(a.lock(da, 5, 0, lock_desc(CUSTOMERS, I_CUSTNO, ">=", le32(0))), -35);
    ASSERT_EQ(a.lock(da, 1, 0, "", true), 0);
    EXPECT_EQ(b.answer(), 0);
    ASSERT_EQ(b.lock(dbb, 1, 0, "", true), 0);
    EXPECT_EQ(c.answer(), 0);
}

TEST_F(DbShared, WriterWaitsForTheOtherServersTransaction)
{
    ASSERT_EQ(a.begin(0, 10), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(20)), 0);
    b.deferred = true;
    ASSERT_EQ(b.put(dbb, CUSTOMERS, shop_customer(21)), 0);
    EXPECT_TRUE(wire_still_waiting(b));
    ASSERT_EQ(a.precommit(12, 1), 0);
    EXPECT_EQ(b.answer(), 0);
    EXPECT_EQ(get_customer(a, da, 21), 0);
    EXPECT_EQ(get_customer(b, dbb, 20), 0);
}

TEST_F(DbShared, KilledServerLeavesNothingHalfDoneAndFreesItsLocks)
{
    std::string cust1 = lock_desc(CUSTOMERS, I_CUSTNO, "= ", le32(1));
    ASSERT_EQ(a.lock(da, 6, 0, cust1), 0);
    ASSERT_EQ(a.lock(da, 14, ORDERS), 0);
    ASSERT_EQ(a.begin(0, 10), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(30)), 0);
    ASSERT_EQ(a.put(da, ORDERS, shop_order(300, 30)), 0);
    // b waits for a's transaction with a put, and for its lock
    b.deferred = true;
    ASSERT_EQ(b.put(dbb, CUSTOMERS, shop_customer(31)), 0);
    EXPECT_TRUE(wire_still_waiting(b));
    h.stop(true);
    EXPECT_EQ(b.answer(), 0);
    EXPECT_EQ(eventually(0, [&] {
                  int rc = b.lock(dbb, 6, 0, cust1);
                  return rc;
              }),
              0);
    EXPECT_EQ(b.lock(dbb, 4, ORDERS), 0);
    ASSERT_EQ(b.lock(dbb, 1, 0, "", true), 0);
    // the killed transaction is gone whole
    EXPECT_EQ(get_customer(b, dbb, 30), 17);
    EXPECT_EQ(b.find(dbb, ORDERS, I_CUSTNO, le32(30)), 17);
    // and the other server serves on, writes and transactions included
    ASSERT_EQ(b.begin(0, 20), 0);
    ASSERT_EQ(b.put(dbb, CUSTOMERS, shop_customer(30)), 0);
    ASSERT_EQ(b.put(dbb, ORDERS, shop_order(301, 30)), 0);
    ASSERT_EQ(b.precommit(12, 1), 0);
    EXPECT_EQ(b.find(dbb, ORDERS, I_CUSTNO, le32(30)), 0);
    EXPECT_EQ(b.st[5], 1);
    // a server started again in its place sees it all
    ASSERT_TRUE(h.start()) << h.log();
    wire_client c;
    ASSERT_TRUE(c.connect(h.port()));
    int dc = 0;
    ASSERT_EQ(c.open("shop", 1, &dc), 0);
    EXPECT_EQ(get_customer(c, dc, 30), 0);
    EXPECT_EQ(get_customer(c, dc, 31), 0);
    EXPECT_EQ(c.lock(dc, 6, 0, cust1), 0);
}

TEST_F(DbShared, ServerKilledBetweenTheTwoPhasesHoldsNobodyUp)
{
    ASSERT_EQ(a.begin(0, 10), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(40)), 0);
    ASSERT_EQ(a.precommit(1, 1), 0);  // prepared, the final commit never comes
    b.deferred = true;
    ASSERT_EQ(b.put(dbb, CUSTOMERS, shop_customer(41)), 0);
    EXPECT_TRUE(wire_still_waiting(b));
    h.stop(true);
    EXPECT_EQ(b.answer(), 0);
    EXPECT_EQ(get_customer(b, dbb, 40), 17);
    EXPECT_EQ(get_customer(b, dbb, 41), 0);
    // a prepared transaction of a live server is left alone
    wire_client c;
    int pc = 0;
    ASSERT_GT(h.start_other(&pc), 0);
    ASSERT_TRUE(c.connect(pc));
    int dc = 0;
    ASSERT_EQ(c.open("shop", 1, &dc), 0);
    ASSERT_EQ(c.begin(0, 20), 0);
    ASSERT_EQ(c.put(dc, CUSTOMERS, shop_customer(42)), 0);
    ASSERT_EQ(c.precommit(1, 1), 0);
    b.deferred = true;
    ASSERT_EQ(b.put(dbb, CUSTOMERS, shop_customer(43)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(wire_still_waiting(b));
    ASSERT_EQ(c.commit(), 0);
    EXPECT_EQ(b.answer(), 0);
    EXPECT_EQ(get_customer(b, dbb, 42), 0);
}

TEST(DbSharedUpgrade, DatabaseMadeWithoutTheLocksTableGetsOne)
{
    dbsrv_harness h;
    if (!h.pg())
        GTEST_SKIP() << "several servers share a database only on PostgreSQL";
    ASSERT_TRUE(h.create(dbsrv_shop_schema()));
    ASSERT_EQ(h.sql("DROP TABLE corv_shop.corv_locks"), "");
    ASSERT_TRUE(h.start()) << h.log();
    int port2 = 0;
    ASSERT_GT(h.start_other(&port2), 0);
    wire_client a, b;
    ASSERT_TRUE(a.connect(h.port()));
    ASSERT_TRUE(b.connect(port2));
    int da = 0, dbb = 0;
    ASSERT_EQ(a.open("shop", 1, &da), 0);
    ASSERT_EQ(b.open("shop", 1, &dbb), 0);
    EXPECT_EQ(b.put(dbb, CUSTOMERS, shop_customer(1)), 0);
    ASSERT_EQ(a.lock(da, 4, CUSTOMERS), 0);
    EXPECT_EQ(b.lock(dbb, 4, CUSTOMERS), 22);
    EXPECT_EQ(b.put(dbb, CUSTOMERS, shop_customer(2)), -12);
}

// Two corvcore programs, one on each server, count in one record under a
// lock of its entry and put records of their own in between.
TEST_F(DbShared, TwoProgramsLoseNoUpdateUnderLocks)
{
    enum { ROUNDS = 120 };
    ASSERT_TRUE(h.create("DATABASE CNT\nITEMS\n  ID I 4\n  CNT I 4\nSETS\n  MASTER M\n    KEY ID\n"
                         "    ITEMS ID, CNT\n"));
    int ca = 0, cb = 0;
    ASSERT_EQ(a.open("cnt", 1, &ca), 0);
    ASSERT_EQ(b.open("cnt", 1, &cb), 0);
    ASSERT_EQ(a.put(ca, 1, le32(1) + le32(0)), 0);
    std::string corvcore = std::string(CORVDBD);
    corvcore = corvcore.substr(0, corvcore.rfind('/') + 1) + "corvcore";
    auto program = [&](int tag) {
        std::string r = std::to_string(ROUNDS), t = std::to_string(tag);
        return "PRINTER IS STDOUT\n"
               "10 INTEGER S(9)\n"
               "20 DINTEGER Id,Cnt,I\n"
               "30 DIM B$[40],L$[80],R$[100]\n"
               "40 B$=\"  /CNT\"\n"
               "50 DBOPEN (B$,\"\",1,S(*))\n"
               "60 PRINT \"open\";S(0)\n"
               "70 DBASE IS B$\n"
               "80 IN DATA SET \"M\" USE ALL\n"
               "90 PREDICATE L$ FROM \"M\",\"ID\",\"=\",1\n"
               "100 FOR I=1 TO " + r + "\n"
               "110 DBLOCK (B$,L$,5,S(*))\n"
               "120 IF S(0)<>0 THEN PRINT \"lock\";S(0)\n"
               "130 Id=1\n"
               "140 DBGET (B$,\"M\",7,S(*),\"@\",R$,Id)\n"
               "150 IF S(0)<>0 THEN PRINT \"get\";S(0)\n"
               "160 Cnt=Cnt+1\n"
               "170 DBUPDATE (B$,\"M\",1,S(*),\"@\",R$)\n"
               "180 IF S(0)<>0 THEN PRINT \"update\";S(0)\n"
               "190 DBUNLOCK (B$,L$,5,S(*))\n"
               "200 Id=" + t + "000+I\n"
               "210 Cnt=0\n"
               "220 DBPUT (B$,\"M\",1,S(*),\"@\",R$)\n"
               "230 IF S(0)<>0 THEN PRINT \"put\";S(0)\n"
               "240 NEXT I\n"
               "250 PRINT \"done\"\n"
               "260 END\n"
               "RUN\n"
               "QQUIT\n";
    };
    auto run = [&](int tag, int port, std::string* out) {
        std::string d = h.dir() + "/prog" + std::to_string(tag);
        std::string cmd = "mkdir -p '" + d + "' && cd '" + d + "' && HOME='" + d +
                          "' KV_DBSERVER=127.0.0.1:" + std::to_string(port) +
                          " KV_DBUSER=test KV_DBPASSWORD=secret '" + corvcore + "' -q <in >out 2>&1";
        std::system(("mkdir -p '" + d + "'").c_str());
        std::ofstream(d + "/in") << program(tag);
        int rc = std::system(cmd.c_str());
        std::ifstream f(d + "/out");
        std::stringstream ss;
        ss << f.rdbuf();
        *out = ss.str() + (rc == 0 ? "" : "\n(exit " + std::to_string(rc) + ")");
    };
    std::string out1, out2;
    std::thread t1([&] { run(1, h.port(), &out1); });
    std::thread t2([&] { run(2, port2, &out2); });
    t1.join();
    t2.join();
    for (const std::string* o : {&out1, &out2}) {
        EXPECT_NE(o->find("open 0"), std::string::npos) << *o;
        EXPECT_NE(o->find("done"), std::string::npos) << *o;
        for (const char* bad : {"lock", "get", "update", "put"})
            EXPECT_EQ(o->find(bad), std::string::npos) << *o;
    }
    // every round of both counted, and every put of each seen by the other
    for (wire_client* c : {&a, &b}) {
        int db = c == &a ? ca : cb;
        std::string rec;
        ASSERT_EQ(c->get(db, 1, 7, 8, &rec, 0, le32(1)), 0);
        EXPECT_EQ(get32(rec, 4), 2 * ROUNDS);
        for (int tag = 1; tag <= 2; tag++)
            for (int i = 1; i <= ROUNDS; i++)
                ASSERT_EQ(c->get(db, 1, 7, 8, &rec, 0, le32(tag * 1000 + i)), 0) << tag << " " << i;
    }
}

// A PostgreSQL cluster of the test's own (the shared one must not be
// stopped or changed under the other tests); only in the PostgreSQL run.
class DbOwnCluster : public ::testing::Test {
protected:
    void start_cluster(const std::string& password = "")
    {
        if (dbsrv_pg_conninfo().empty())
            GTEST_SKIP() << "runs with the PostgreSQL tests";
        script = std::string(CORV_TEST_DATA) + "/../../tools/pgscratch";
        char tmpl[] = "/tmp/corvpgown-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        envfile = tmpl;
        std::string env = password.empty() ? "" : "PGSCRATCH_PASSWORD='" + password + "' ";
        ASSERT_EQ(std::system((env + "'" + script + "' start '" + envfile + "' >/dev/null").c_str()), 0);
        setenv("CORVDBD_TEST_PG", envfile.c_str(), 1);
        h = std::make_unique<dbsrv_harness>();
        ASSERT_TRUE(h->pg());
    }
    void TearDown() override
    {
        h.reset();
        if (!envfile.empty()) {
            pgscratch("stop");
            unlink(envfile.c_str());
        }
    }
    int pgscratch(const char* cmd)
    {
        return std::system(("'" + script + "' " + cmd + " '" + envfile + "' >/dev/null").c_str());
    }
    // A keyword of the cluster's connection string.
    std::string conn_value(const std::string& key)
    {
        std::istringstream in(dbsrv_pg_conninfo());
        std::string kv;
        while (in >> kv)
            if (kv.rfind(key + "=", 0) == 0)
                return kv.substr(key.size() + 1);
        return std::string();
    }
    std::string script, envfile;
    std::unique_ptr<dbsrv_harness> h;
};

// PostgreSQL stopped and restarted under running servers.
class DbPgRestart : public DbOwnCluster {
protected:
    void SetUp() override { start_cluster(); }
};

TEST_F(DbPgRestart, ServersReconnectAndLoseNothingCommitted)
{
    ASSERT_TRUE(h->create(dbsrv_shop_schema()));
    ASSERT_TRUE(h->start()) << h->log();
    int port2 = 0;
    ASSERT_GT(h->start_other(&port2), 0);
    wire_client c1, c2, c3;
    ASSERT_TRUE(c1.connect(h->port()));
    ASSERT_TRUE(c2.connect(h->port()));
    ASSERT_TRUE(c3.connect(port2));
    int d1 = 0, d2 = 0, d3 = 0;
    ASSERT_EQ(c1.open("shop", 1, &d1), 0);
    ASSERT_EQ(c2.open("shop", 1, &d2), 0);
    ASSERT_EQ(c3.open("shop", 1, &d3), 0);
    for (int n = 1; n <= 20; n++)
        ASSERT_EQ(c1.put(d1, CUSTOMERS, shop_customer(n)), 0);
    std::string cust5 = lock_desc(CUSTOMERS, I_CUSTNO, "= ", le32(5));
    ASSERT_EQ(c3.lock(d3, 6, 0, cust5), 0);
    ASSERT_EQ(c2.begin(0, 10), 0);
    ASSERT_EQ(c2.put(d2, CUSTOMERS, shop_customer(100)), 0);

    ASSERT_EQ(pgscratch("restart"), 0);
    std::string rec;
    // outside a transaction the server simply connects again, and the
    // transaction lost on the way holds no writer up
    EXPECT_EQ(c1.put(d1, CUSTOMERS, shop_customer(21)), 0);
    EXPECT_EQ(c3.put(d3, CUSTOMERS, shop_customer(22)), 0);
    // its session hears of the loss, and goes on
    EXPECT_EQ(c2.put(d2, CUSTOMERS, shop_customer(101)), -806);
    EXPECT_NE(c2.precommit(12, 1), 0);
    EXPECT_EQ(c2.get(d2, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(100)), 17);
    ASSERT_EQ(c2.begin(0, 11), 0);
    EXPECT_EQ(c2.put(d2, CUSTOMERS, shop_customer(102)), 0);
    EXPECT_EQ(c2.precommit(12, 1), 0);
    // the other server's lock outlived the restart
    EXPECT_EQ(c1.lock(d1, 6, 0, cust5), 25);
    ASSERT_EQ(c3.lock(d3, 1, 0, "", true), 0);
    EXPECT_EQ(c1.lock(d1, 6, 0, cust5), 0);

    // while PostgreSQL is down requests fail at once with a status
    ASSERT_EQ(pgscratch("halt"), 0);
    EXPECT_EQ(c1.get(d1, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(1)), -806);
    EXPECT_EQ(c3.put(d3, CUSTOMERS, shop_customer(200)), -806);
    EXPECT_EQ(c3.st[9], 5);
    ASSERT_EQ(pgscratch("resume"), 0);
    EXPECT_EQ(c3.put(d3, CUSTOMERS, shop_customer(23)), 0);

    for (wire_client* c : {&c1, &c3}) {
        int db = c == &c1 ? d1 : d3;
        for (int n : {1, 7, 20, 21, 22, 23, 102})
            EXPECT_EQ(c->get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(n)), 0) << n;
        for (int n : {100, 101, 200})
            EXPECT_EQ(c->get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(n)), 17) << n;
    }
}

// A cluster that wants a password: corvdbd finds it where libpq looks
// (a password file, a service file), and prints none it was given.
class DbPgPassword : public DbOwnCluster {
protected:
    void SetUp() override
    {
        if (dbsrv_pg_conninfo().empty())
            GTEST_SKIP() << "runs with the PostgreSQL tests";
        char tmpl[] = "/tmp/corvpgpass-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        files = tmpl;
        std::string pass = files + "/pgpass";
        int fd = open(pass.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string line = "*:*:*:corvtest:" + std::string(PASSWORD) + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(fd);
        setenv("PGPASSFILE", pass.c_str(), 1);
        start_cluster(PASSWORD);
    }
    void TearDown() override
    {
        if (!files.empty())
            setenv("PGPASSFILE", (files + "/pgpass").c_str(), 1);  // for dropping the database
        DbOwnCluster::TearDown();
        if (!files.empty())
            std::system(("rm -rf '" + files + "'").c_str());
    }
    static constexpr const char* PASSWORD = "Pw-7s3cr3t";
    std::string files;
};

TEST_F(DbPgPassword, PasswordAndServiceFilesAndNoSecretInMessages)
{
    // the connection string names no password: the password file has it
    ASSERT_TRUE(h->create(dbsrv_shop_schema())) << h->log();
    ASSERT_TRUE(h->start()) << h->log();
    wire_client c;
    ASSERT_TRUE(c.connect(h->port()));
    int db = 0;
    ASSERT_EQ(c.open("shop", 1, &db), 0);
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(1)), 0);

    // a database named by a service of the service file
    std::string storage = h->storage();
    std::string dbname = storage.substr(storage.rfind("dbname=") + 7);
    std::string svc = files + "/pg_service.conf";
    std::ofstream(svc) << "[corvshop]\nhost=" << conn_value("host") << "\nport=" << conn_value("port")
                       << "\nuser=corvtest\ndbname=" << dbname << "\n";
    setenv("PGSERVICEFILE", svc.c_str(), 1);
    std::ofstream(h->dir() + "/depot.storage") << "# the depot lives in a service\nservice=corvshop\n";
    std::string schema = dbsrv_shop_schema();
    schema.replace(schema.find("SHOP"), 4, "DEPOT");
    std::string err;
    ASSERT_TRUE(h->create(schema, &err)) << err;
    EXPECT_EQ(h->sql("SELECT 1 FROM corv_depot.s1"), "");
    int port2 = 0;
    ASSERT_GT(h->start_other(&port2), 0);
    wire_client d;
    ASSERT_TRUE(d.connect(port2));
    int ddb = 0;
    ASSERT_EQ(d.open("depot", 1, &ddb), 0);
    EXPECT_EQ(d.put(ddb, CUSTOMERS, shop_customer(2)), 0);

    // passwords given in the connection string never show
    std::string base = "host=" + conn_value("host") + " port=" + conn_value("port") + " user=corvtest dbname=" +
                       dbname;
    const std::pair<std::string, std::string> bad[] = {
        {base + " password=WrongSecret1", "WrongSecret1"},
        {"postgresql://corvtest:WrongSecret2@/" + dbname + "?host=" + conn_value("host") + "&port=" +
             conn_value("port"),
         "WrongSecret2"},
    };
    unsetenv("PGPASSFILE");
    std::string file = h->dir() + "/other.schema";
    std::string other = dbsrv_shop_schema();
    other.replace(other.find("SHOP"), 4, "OTHER");
    std::ofstream(file) << other;
    for (auto& [conninfo, secret] : bad) {
        SCOPED_TRACE(secret);
        EXPECT_NE(h->run({"create", "-d", h->dir(), "--storage", conninfo, file}, &err), 0);
        EXPECT_NE(err.find("***"), std::string::npos) << err;
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
        int p = 0;
        ASSERT_GT(h->start_other(&p, {"--storage", conninfo, "-v"}), 0);
        wire_client e;
        ASSERT_TRUE(e.connect(p));
        int edb = 0;
        EXPECT_NE(e.open("shop", 1, &edb), 0);
    }
    for (const char* log : {"/server2.log", "/server3.log", "/server4.log"}) {
        std::ifstream f(h->dir() + log);
        std::stringstream ss;
        ss << f.rdbuf();
        for (auto& [conninfo, secret] : bad)
            EXPECT_EQ(ss.str().find(secret), std::string::npos) << log << ": " << ss.str();
    }
    std::ifstream f(h->dir() + "/server3.log");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("***"), std::string::npos) << ss.str();
}

}  // namespace
