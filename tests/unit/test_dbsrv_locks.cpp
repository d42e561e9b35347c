// Locks and transactions of the database server between sessions: refused
// and waiting locks, deadlocks answered with their status, nested levels,
// two-phase commits, rollbacks, and a writer that waits for another
// session's transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"

namespace {

enum { CUSTOMERS = 1, PARTS = 2, ORDERS = 3, I_CUSTNO = 1 };
enum { CUST_LEN = 36 };

// How many requests the server has taken so far (it logs each before it
// runs it, with -vv).
size_t requests_taken(const dbsrv_harness& h)
{
    std::string log = h.log();
    size_t n = 0;
    for (size_t at = log.find(": request "); at != std::string::npos; at = log.find(": request ", at + 1))
        n++;
    return n;
}

class DbLocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.create(dbsrv_shop_schema()));
        ASSERT_TRUE(h.start({"-vv"})) << h.log();
        ASSERT_TRUE(a.connect(h.port()));
        ASSERT_TRUE(b.connect(h.port()));
        ASSERT_EQ(a.open("shop", 1, &da), 0);
        ASSERT_EQ(b.open("shop", 1, &dbb), 0);
        ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(1)), 0);
        ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(2)), 0);
    }
    // True when the request just sent by c (the server had taken
    // `before` requests until then) has reached the server and waits
    // there: what c or another client sends next comes after it, however
    // late a busy machine runs the server.
    bool parked(wire_client& c, size_t before)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (requests_taken(h) <= before) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return wire_still_waiting(c);
    }
    bool visible_to_b(int cust)
    {
        std::string rec;
        return b.get(dbb, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(cust)) == 0;
    }
    dbsrv_harness h;
    wire_client a, b;
    int da = 0, dbb = 0;
};

TEST_F(DbLocks, ConflictsWithoutWaitGiveTheirStatus)
{
    ASSERT_EQ(a.lock(da, 3, CUSTOMERS), 0);
    EXPECT_EQ(b.lock(dbb, 4, CUSTOMERS), 22);
    EXPECT_EQ(b.lock(dbb, 2), 20);
    EXPECT_EQ(b.lock(dbb, 14, CUSTOMERS), 22);  // shared against exclusive
    EXPECT_EQ(b.lock(dbb, 4, ORDERS), 0);       // another set is free
    // a write into a set that another session locked
    EXPECT_EQ(b.put(dbb, CUSTOMERS, shop_customer(3)), -12);
    EXPECT_EQ(a.put(da, CUSTOMERS, shop_customer(3)), 0);
    ASSERT_EQ(a.lock(da, 3, CUSTOMERS, "", true), 0);
    EXPECT_EQ(b.lock(dbb, 14, CUSTOMERS), 0);
    EXPECT_EQ(a.lock(da, 14, CUSTOMERS), 0);  // shared with shared
    EXPECT_EQ(a.lock(da, 4, CUSTOMERS), 22);
}

TEST_F(DbLocks, EntryLocksCoverTheirValues)
{
    ASSERT_EQ(a.lock(da, 5, 0, lock_desc(ORDERS, I_CUSTNO, "= ", le32(1))), 0);
    EXPECT_EQ(b.lock(dbb, 6, 0, lock_desc(ORDERS, I_CUSTNO, "EQ", le32(2))), 0);
    EXPECT_EQ(b.lock(dbb, 6, 0, lock_desc(ORDERS, I_CUSTNO, ">=", le32(0))), 25);
    EXPECT_EQ(b.lock(dbb, 4, ORDERS), 23);
    EXPECT_EQ(b.put(dbb, ORDERS, shop_order(10, 1)), -12);
    EXPECT_EQ(b.put(dbb, ORDERS, shop_order(11, 2)), 0);
    // descriptor checks
    EXPECT_EQ(b.lock(dbb, 6, 0, lock_desc(9, I_CUSTNO, "= ", le32(1))), -125);
    EXPECT_EQ(b.lock(dbb, 6, 0, lock_desc(ORDERS, 99, "= ", le32(1))), -126);
    EXPECT_EQ(b.lock(dbb, 6, 0, lock_desc(ORDERS, I_CUSTNO, "<>", le32(1))), -123);
    EXPECT_EQ(b.lock(dbb, 6, 0, lock_desc(ORDERS, I_CUSTNO, "= ", le16(1))), -128);
    EXPECT_EQ(b.lock(dbb, 6, 0, lock_desc(CUSTOMERS, 4, "= ", text("P", 8))), -126);  // PARTNO not in CUSTOMERS
}

TEST_F(DbLocks, ItemSixtyFourIsANumberNotAllItems)
{
    // item 64 travels as the bytes "@", 0, 0, 0; "all items" as "@" and blanks
    std::string schema = "DATABASE WIDE\nITEMS\n";
    for (int i = 1; i <= 70; i++)
        schema += "  I" + std::to_string(i) + " X 1\n";
    schema += "SETS\n  DETAIL D\n    ITEMS I1";
    for (int i = 2; i <= 70; i++)
        schema += ", I" + std::to_string(i);
    schema += "\n";
    ASSERT_TRUE(h.create(schema));
    int wa = 0, wb = 0;
    ASSERT_EQ(a.open("wide", 1, &wa), 0);
    ASSERT_EQ(b.open("wide", 1, &wb), 0);
    ASSERT_EQ(a.lock(wa, 5, 0, lock_desc(1, 64, "= ", "Q")), 0);
    std::string rec(70, 'x');
    EXPECT_EQ(b.put(wb, 1, rec), 0);
    rec[63] = 'Q';
    EXPECT_EQ(b.put(wb, 1, rec), -12);
    std::string all = le32(1) + std::string(12, ' ') + "@" + std::string(15, ' ');
    std::string d = le32(36) + all;
    EXPECT_EQ(b.lock(wb, 6, 0, le32(36) + d), 25);  // the whole set runs into the entries of a
}

TEST_F(DbLocks, WaitingLockGoesOnWhenReleased)
{
    ASSERT_EQ(a.lock(da, 1), 0);
    size_t before = requests_taken(h);
    ASSERT_TRUE(b.send_only_lock(dbb, 3, CUSTOMERS));
    EXPECT_TRUE(parked(b, before));
    // the waiting session costs nobody else anything
    wire_client c;
    ASSERT_TRUE(c.connect(h.port()));
    int dc = 0;
    EXPECT_EQ(c.open("shop", 8, &dc), 0);
    ASSERT_EQ(a.lock(da, 1, 0, "", true), 0);
    EXPECT_EQ(b.answer(), 0);
}

TEST_F(DbLocks, StopsCleanlyWithAWaitingRequest)
{
    ASSERT_EQ(a.begin(0, 10), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(3)), 0);
    ASSERT_EQ(a.lock(da, 3, ORDERS), 0);
    size_t before = requests_taken(h);
    ASSERT_TRUE(b.send_only_lock(dbb, 3, ORDERS));
    EXPECT_TRUE(parked(b, before));
    EXPECT_EQ(h.stop(), 0);
    // the open transaction was rolled back
    ASSERT_TRUE(h.start());
    wire_client d;
    ASSERT_TRUE(d.connect(h.port()));
    int dd = 0;
    ASSERT_EQ(d.open("shop", 8, &dd), 0);
    std::string rec;
    EXPECT_EQ(d.get(dd, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(3)), 17);
    EXPECT_EQ(d.get(dd, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(2)), 0);
}

TEST_F(DbLocks, LockCycleIsADeadlock)
{
    ASSERT_EQ(a.lock(da, 3, CUSTOMERS), 0);
    ASSERT_EQ(b.lock(dbb, 3, ORDERS), 0);
    size_t before = requests_taken(h);
    ASSERT_TRUE(a.send_only_lock(da, 3, ORDERS));
    EXPECT_TRUE(parked(a, before));
    EXPECT_EQ(b.lock(dbb, 3, CUSTOMERS), -35);
    // b gives way; a's lock is granted
    ASSERT_EQ(b.lock(dbb, 3, ORDERS, "", true), 0);
    EXPECT_EQ(a.answer(), 0);
}

TEST_F(DbLocks, TransactionAgainstALockIsADeadlock)
{
    ASSERT_EQ(a.begin(0, 10), 0);
    ASSERT_EQ(a.put(da, ORDERS, shop_order(1, 1)), 0);  // a holds the write lock now
    ASSERT_EQ(b.lock(dbb, 3, PARTS), 0);
    size_t before = requests_taken(h);
    ASSERT_TRUE(a.send_only_lock(da, 3, PARTS));
    EXPECT_TRUE(parked(a, before));
    EXPECT_EQ(b.put(dbb, CUSTOMERS, shop_customer(5)), -35);
    ASSERT_EQ(b.lock(dbb, 3, PARTS, "", true), 0);
    EXPECT_EQ(a.answer(), 0);
    EXPECT_EQ(a.precommit(12, 1), 0);
}

TEST_F(DbLocks, LevelsCommitAndRollBack)
{
    ASSERT_EQ(a.begin(0, 10), 0);
    EXPECT_EQ(a.st[1], 10);
    EXPECT_EQ(a.st[2], 1);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(3)), 0);
    EXPECT_FALSE(visible_to_b(3));
    ASSERT_EQ(a.begin(1, 11), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(4)), 0);
    // the inner level goes; the outer stays
    ASSERT_EQ(a.rollback(1, 2), 0);
    EXPECT_EQ(a.st[2], 1);
    ASSERT_EQ(a.begin(1, 12), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(5)), 0);
    ASSERT_EQ(a.precommit(1, 2), 0);  // joins level 1
    EXPECT_EQ(a.st[2], 1);
    // two phases: pre-commit at the top, then the final commit
    ASSERT_EQ(a.precommit(1, 1), 0);
    EXPECT_FALSE(visible_to_b(3));
    ASSERT_EQ(a.commit(), 0);
    EXPECT_TRUE(visible_to_b(3));
    EXPECT_FALSE(visible_to_b(4));
    EXPECT_TRUE(visible_to_b(5));
    // rollback of everything
    ASSERT_EQ(a.begin(0, 13), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(6)), 0);
    ASSERT_EQ(a.begin(1, 14), 0);
    ASSERT_EQ(a.rollback(2, 2, 13), 0);  // back to before the level with id 13
    EXPECT_EQ(a.st[2], 0);
    EXPECT_FALSE(visible_to_b(6));
}

TEST_F(DbLocks, LevelRules)
{
    EXPECT_EQ(a.commit(), 33);
    EXPECT_EQ(a.rollback(1, 0), 33);
    EXPECT_EQ(a.begin(3, 10), 34);  // the client's level must be the server's
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(a.begin(i, 10 + i), 0);
    EXPECT_EQ(a.begin(20, 30), 32);
    EXPECT_EQ(a.rollback(2, 20, 99), -21);  // no level with that id
    EXPECT_EQ(a.rollback(3, 20), 0);
    EXPECT_EQ(a.st[2], 0);
}

TEST_F(DbLocks, WriterWaitsForAnotherTransaction)
{
    ASSERT_EQ(a.begin(0, 10), 0);
    ASSERT_EQ(a.put(da, CUSTOMERS, shop_customer(3)), 0);
    b.deferred = true;
    size_t before = requests_taken(h);
    ASSERT_EQ(b.put(dbb, CUSTOMERS, shop_customer(4)), 0);
    EXPECT_TRUE(parked(b, before));
    // reads of the waiting writer's kind go on for others
    std::string rec;
    EXPECT_EQ(a.get(da, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(3)), 0);
    ASSERT_EQ(a.precommit(12, 1), 0);
    EXPECT_EQ(b.answer(), 0);
    EXPECT_TRUE(visible_to_b(3));
    EXPECT_TRUE(visible_to_b(4));
}

TEST_F(DbLocks, DisconnectRollsBackAndReleases)
{
    {
        wire_client x;
        ASSERT_TRUE(x.connect(h.port()));
        int dx = 0;
        ASSERT_EQ(x.open("shop", 1, &dx), 0);
        ASSERT_EQ(x.lock(dx, 3, PARTS), 0);
        ASSERT_EQ(x.begin(0, 10), 0);
        ASSERT_EQ(x.put(dx, CUSTOMERS, shop_customer(7)), 0);
        b.deferred = true;
        size_t before = requests_taken(h);
        ASSERT_EQ(b.put(dbb, CUSTOMERS, shop_customer(8)), 0);
        EXPECT_TRUE(parked(b, before));
    }  // x goes away in the middle of its transaction
    EXPECT_EQ(b.answer(), 0);
    EXPECT_FALSE(visible_to_b(7));
    EXPECT_TRUE(visible_to_b(8));
    EXPECT_EQ(b.lock(dbb, 4, PARTS), 0);
}

}  // namespace
