// The database server under stress: killed with SIGKILL in the middle of
// a stream of transactions, and fifty clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"

namespace {

enum { CUSTOMERS = 1, PARTS = 2, ORDERS = 3, I_CUSTNO = 1 };
enum { CUST_LEN = 36, ORDER_LEN = 24 };


int count_serial(wire_client& c, int db, int set, int reclen)
{
    std::string rec;
    c.close_db(db, 3, set);
    int n = 0;
    while (c.get(db, set, 2, reclen, &rec) == 0)
        n++;
    return c.st[0] == 11 ? n : -1;
}

TEST(DbStress, KilledServerKeepsEveryCommittedTransaction)
{
    dbsrv_harness h;
    ASSERT_TRUE(h.create(dbsrv_shop_schema()));
    ASSERT_TRUE(h.start());
    wire_client w, u;
    ASSERT_TRUE(w.connect(h.port()));
    ASSERT_TRUE(u.connect(h.port()));
    int dw = 0, du = 0;
    ASSERT_EQ(w.open("shop", 1, &dw), 0);
    ASSERT_EQ(u.open("shop", 1, &du), 0);

    // One transaction per customer: the customer and its order; a number
    // is counted once its commit was answered.
    std::atomic<int> acked{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 1; !stop; n++) {
            if (w.begin(0, n) != 0 || w.put(dw, CUSTOMERS, shop_customer(n)) != 0 ||
                w.put(dw, ORDERS, shop_order(n, n, "P" + std::to_string(n % 7))) != 0 || w.precommit(12, 1) != 0)
                return;  // the server went away
            acked = n;
        }
    });
    while (acked < 150)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A transaction that is never committed: its puts were answered.
    ASSERT_EQ(u.begin(0, 1), 0);
    ASSERT_EQ(u.put(du, CUSTOMERS, shop_customer(900000)), 0);
    ASSERT_EQ(u.put(du, ORDERS, shop_order(900000, 900000, "UNDONE")), 0);
    // (u holds the write lock now, so the writer waits: let it wait a
    // moment, then kill the server in the middle of all this)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int last = acked;
    h.stop(true);
    stop = true;
    writer.join();

    ASSERT_TRUE(h.start()) << h.log();
    wire_client r;
    ASSERT_TRUE(r.connect(h.port()));
    int dr = 0;
    ASSERT_EQ(r.open("shop", 8, &dr), 0);
    std::string rec;
    for (int n = 1; n <= last; n++) {
        ASSERT_EQ(r.get(dr, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(n)), 0) << "customer " << n;
        ASSERT_EQ(r.find(dr, ORDERS, I_CUSTNO, le32(n)), 0);
        ASSERT_EQ(r.st[5], 1) << "order of customer " << n;
    }
    EXPECT_EQ(r.get(dr, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(900000)), 17);
    EXPECT_EQ(r.find(dr, ORDERS, 4, text("UNDONE", 8)), 17);
    // whatever was in flight is there whole or not at all
    int customers = count_serial(r, dr, CUSTOMERS, CUST_LEN);
    int orders = count_serial(r, dr, ORDERS, ORDER_LEN);
    EXPECT_GE(customers, last);
    EXPECT_LE(customers, last + 1);
    EXPECT_EQ(orders, customers);
}

TEST(DbStress, FiftyClientsLoseNothing)
{
    enum { CLIENTS = 50, REQUESTS = 2000 };
    dbsrv_harness h("test:secret\n", "/dev/shm");
    ASSERT_TRUE(h.create(dbsrv_shop_schema()));
    ASSERT_TRUE(h.start());
    std::vector<std::unique_ptr<wire_client>> cl;
    std::vector<int> dbs(CLIENTS);
    for (int i = 0; i < CLIENTS; i++) {
        cl.push_back(std::make_unique<wire_client>());
        ASSERT_TRUE(cl.back()->connect(h.port()));
        ASSERT_EQ(cl.back()->open("shop", 1, &dbs[i]), 0);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENTS; i++) {
        threads.emplace_back([&, i] {
            wire_client& c = *cl[i];
            int db = dbs[i];
            std::string rec;
            int cust = 0;
            // a round of four: put a customer, put its order, read the
            // customer by key, find the order's chain
            for (int k = 0; k < REQUESTS; k++) {
                int rc = 0;
                switch (k % 4) {
                case 0:
                    cust = i * 100000 + k / 4 + 1;
                    rc = c.put(db, CUSTOMERS, shop_customer(cust));
                    break;
                case 1:
                    rc = c.put(db, ORDERS, shop_order(k, cust, "P" + std::to_string(k % 13)));
                    break;
                case 2:
                    rc = c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(cust));
                    if (rc == 0 && get32(rec, 0) != cust)
                        rc = 1;
                    break;
                case 3:
                    rc = c.find(db, ORDERS, I_CUSTNO, le32(cust));
                    if (rc == 0 && c.st[5] != 1)
                        rc = 1;
                    break;
                }
                if (rc != 0)
                    failures++;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    wire_client& c = *cl[0];
    EXPECT_EQ(count_serial(c, dbs[0], CUSTOMERS, CUST_LEN), CLIENTS * REQUESTS / 4);
    EXPECT_EQ(count_serial(c, dbs[0], ORDERS, ORDER_LEN), CLIENTS * REQUESTS / 4);
    // the automatic master holds the 13 part numbers, each chain the sum
    int total = 0;
    for (int p = 0; p < 13; p++) {
        ASSERT_EQ(c.find(dbs[0], ORDERS, 4, text("P" + std::to_string(p), 8)), 0);
        total += c.st[5];
    }
    EXPECT_EQ(total, CLIENTS * REQUESTS / 4);
    EXPECT_EQ(count_serial(c, dbs[0], PARTS, 8), 13);
}

}  // namespace
