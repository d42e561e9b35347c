// The database server end to end through its binary: a database made from
// a schema with a manual master, an automatic master and a detail set;
// puts, finds, chains, updates and deletes with their status words.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"

namespace {

enum { CUSTOMERS = 1, PARTS = 2, ORDERS = 3 };
enum { I_CUSTNO = 1, I_NAME = 2, I_CITY = 3, I_PARTNO = 4, I_ORDERNO = 5 };
enum { CUST_LEN = 36, PART_LEN = 8, ORDER_LEN = 24 };


class DbServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.create(dbsrv_shop_schema()));
        ASSERT_TRUE(h.start()) << h.log();
        ASSERT_TRUE(c.connect(h.port())) << h.log();
        ASSERT_EQ(c.open("shop", 1, &db), 0);
    }
    // Puts an order, returning its record number (0 on failure).
    int32_t put_order(int no, int cust, const std::string& part, int qty = 1)
    {
        int rc = c.put(db, ORDERS, shop_order(no, cust, part, qty));
        return rc == 0 ? c.st[3] : -rc;
    }
    dbsrv_harness h;
    wire_client c;
    int db = 0;
};

TEST_F(DbServer, RootDescribesTheSchema)
{
    ASSERT_GE(c.root.size(), 28u);
    int32_t w[7];
    std::memcpy(w, c.root.data(), sizeof w);
    EXPECT_EQ(w[0], 10 * 256);  // root version 10
    EXPECT_EQ(w[1], 7);         // items
    EXPECT_EQ(w[2], 0);         // indexes
    EXPECT_EQ(w[3], 3);         // sets
    // first item record: name, type letter, count, size
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.root.data()) + 28, 16), text("CUSTNO", 16));
    EXPECT_EQ(get32(std::string(c.root.begin(), c.root.end()), 28 + 16), 'I');
    // the server's database id comes in word 9 and is usable
    EXPECT_GT(db, 0);
}

TEST_F(DbServer, PutFindChainUpdateDelete)
{
    // manual master entries; a second entry with the same key is refused
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(1, "Alder", "york")), 0);
    EXPECT_EQ(c.st[3], 1);
    EXPECT_EQ(c.st[1], CUST_LEN);
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(2, "Birch", "leeds")), 0);
    EXPECT_EQ(c.st[3], 2);
    EXPECT_EQ(c.put(db, CUSTOMERS, shop_customer(1, "Other", "x")), 43);
    // the automatic master takes no puts of its own
    EXPECT_EQ(c.put(db, PARTS, text("BOLT", 8)), -24);

    int32_t o100 = put_order(100, 1, "BOLT");
    int32_t o101 = put_order(101, 1, "NUT");
    int32_t o102 = put_order(102, 2, "BOLT");
    ASSERT_GT(o100, 0);
    ASSERT_GT(o101, 0);
    ASSERT_GT(o102, 0);
    // a detail whose manual master entry is missing: no chain head, path 1
    EXPECT_EQ(c.put(db, ORDERS, shop_order(103, 99, "BOLT", 1)), 101);
    // an order sorted before the others in customer 1's chain
    int32_t o99 = put_order(99, 1, "BOLT");
    ASSERT_GT(o99, 0);

    // the put made the automatic master entries BOLT and NUT
    std::string rec;
    ASSERT_EQ(c.get(db, PARTS, 2, PART_LEN, &rec), 0);
    EXPECT_EQ(rec, text("BOLT", 8));
    EXPECT_EQ(c.st[5], 1);  // a master entry: chain count 1
    ASSERT_EQ(c.get(db, PARTS, 2, PART_LEN, &rec), 0);
    EXPECT_EQ(rec, text("NUT", 8));
    EXPECT_EQ(c.get(db, PARTS, 2, PART_LEN, &rec), 11);  // end of file

    // customer 1's chain: count, last and first entry, in ORDERNO order
    ASSERT_EQ(c.find(db, ORDERS, I_CUSTNO, le32(1)), 0);
    EXPECT_EQ(c.st[5], 3);
    EXPECT_EQ(c.st[9], o99);
    EXPECT_EQ(c.st[7], o101);
    struct step { int32_t rec, back, fwd, orderno; };
    const step chain[] = {{o99, 0, o100, 99}, {o100, o99, o101, 100}, {o101, o100, 0, 101}};
    for (const step& s : chain) {
        ASSERT_EQ(c.get(db, ORDERS, 5, ORDER_LEN, &rec), 0);
        EXPECT_EQ(c.st[3], s.rec);
        EXPECT_EQ(c.st[7], s.back);
        EXPECT_EQ(c.st[9], s.fwd);
        EXPECT_EQ(get32(rec, 0), s.orderno);
    }
    EXPECT_EQ(c.get(db, ORDERS, 5, ORDER_LEN, &rec), 15);  // end of chain
    // and backwards from the end
    ASSERT_EQ(c.find(db, ORDERS, I_CUSTNO, le32(1)), 0);
    ASSERT_EQ(c.get(db, ORDERS, 6, ORDER_LEN, &rec), 0);
    EXPECT_EQ(c.st[3], o101);

    // the automatic master's chain
    ASSERT_EQ(c.find(db, ORDERS, I_PARTNO, text("BOLT", 8)), 0);
    EXPECT_EQ(c.st[5], 3);
    // a key without master entry, a key with an empty chain, no search item
    EXPECT_EQ(c.find(db, ORDERS, I_CUSTNO, le32(42)), 17);
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(3, "Cedar", "hull")), 0);
    ASSERT_EQ(c.find(db, ORDERS, I_CUSTNO, le32(3)), 0);
    EXPECT_EQ(c.st[5], 0);
    EXPECT_EQ(c.get(db, ORDERS, 5, ORDER_LEN, &rec), 15);
    EXPECT_EQ(c.find(db, ORDERS, I_ORDERNO, le32(100)), -52);

    // calculated read of a master by key; the U item came back upper case
    ASSERT_EQ(c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(2)), 0);
    EXPECT_EQ(rec.substr(24, 12), text("LEEDS", 12));
    EXPECT_EQ(c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(5)), 17);
    EXPECT_EQ(c.get(db, ORDERS, 7, ORDER_LEN, &rec, 0, le32(5)), -31);
    // directed reads
    ASSERT_EQ(c.get(db, ORDERS, 4, ORDER_LEN, &rec, o102), 0);
    EXPECT_EQ(get32(rec, 0), 102);
    EXPECT_EQ(c.get(db, ORDERS, 4, ORDER_LEN, &rec, 0), 12);
    EXPECT_EQ(c.get(db, ORDERS, 4, ORDER_LEN, &rec, 9999), 13);

    // update: a plain item changes; the search item only in mode 2
    ASSERT_EQ(c.get(db, ORDERS, 4, ORDER_LEN, &rec, o100), 0);
    ASSERT_EQ(c.update(db, ORDERS, shop_order(100, 1, "BOLT", 7)), 0);
    ASSERT_EQ(c.get(db, ORDERS, 1, ORDER_LEN, &rec), 0);
    EXPECT_EQ(rec.substr(22, 2), le16(7));
    EXPECT_EQ(c.update(db, ORDERS, shop_order(100, 2, "BOLT", 7)), 41);
    ASSERT_EQ(c.update(db, ORDERS, shop_order(100, 2, "WASHER", 7), 2), 0);
    ASSERT_EQ(c.find(db, ORDERS, I_CUSTNO, le32(2)), 0);
    EXPECT_EQ(c.st[5], 2);
    ASSERT_EQ(c.find(db, ORDERS, I_PARTNO, text("WASHER", 8)), 0);  // made on the way
    EXPECT_EQ(c.st[5], 1);
    // the master's key never changes
    ASSERT_EQ(c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(2)), 0);
    EXPECT_EQ(c.update(db, CUSTOMERS, shop_customer(9, "Birch", "leeds")), 41);

    // a master with chains stays; deleting the last NUT order removes the
    // automatic master entry NUT
    ASSERT_EQ(c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(1)), 0);
    EXPECT_EQ(c.del(db, CUSTOMERS), 44);
    ASSERT_EQ(c.get(db, ORDERS, 4, ORDER_LEN, &rec, o101), 0);
    ASSERT_EQ(c.del(db, ORDERS), 0);
    EXPECT_EQ(c.find(db, ORDERS, I_PARTNO, text("NUT", 8)), 17);
    ASSERT_EQ(c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(3)), 0);
    EXPECT_EQ(c.del(db, CUSTOMERS), 0);
    EXPECT_EQ(c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(3)), 17);
    EXPECT_EQ(c.get(db, ORDERS, 4, ORDER_LEN, &rec, o101), 17);

    // serial reads go on from the current record (here the deleted o101);
    // after a rewind (DBCLOSE mode 3) they see all, end with 11 and start
    // over
    int n = 0;
    while (c.get(db, ORDERS, 2, ORDER_LEN, &rec) == 0)
        n++;
    EXPECT_EQ(n, 2);
    ASSERT_EQ(c.get(db, ORDERS, 4, ORDER_LEN, &rec, o102), 0);
    ASSERT_EQ(c.close_db(db, 3, ORDERS), 0);
    n = 0;
    while (c.get(db, ORDERS, 2, ORDER_LEN, &rec) == 0)
        n++;
    EXPECT_EQ(c.st[0], 11);
    EXPECT_EQ(n, 3);
    ASSERT_EQ(c.get(db, ORDERS, 2, ORDER_LEN, &rec), 0);
    EXPECT_EQ(c.st[3], o100);
}

TEST_F(DbServer, DataSurvivesARestart)
{
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(7, "Elm", "bath")), 0);
    ASSERT_GT(put_order(1, 7, "PIN"), 0);
    ASSERT_EQ(h.stop(), 0);
    ASSERT_TRUE(h.start());
    wire_client d;
    ASSERT_TRUE(d.connect(h.port()));
    int db2 = 0;
    ASSERT_EQ(d.open("SHOP", 8, &db2), 0);
    ASSERT_EQ(d.find(db2, ORDERS, I_PARTNO, text("PIN", 8)), 0);
    EXPECT_EQ(d.st[5], 1);
    // read-only open: no writes
    EXPECT_EQ(d.put(db2, CUSTOMERS, shop_customer(8, "Fir", "")), -14);
}

TEST_F(DbServer, DamagedRecordIsAFailureNotACrash)
{
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(1, "Alder", "york")), 0);
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(2, "Birch", "leeds")), 0);
    ASSERT_EQ(h.stop(), 0);
    if (h.pg()) {
        ASSERT_EQ(h.sql("UPDATE corv_shop.s1 SET data = '\\x0102' WHERE rec = 1"), "");
    } else {
        sqlite3* q = nullptr;
        ASSERT_EQ(sqlite3_open((h.dir() + "/shop.corvdb").c_str(), &q), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(q, "UPDATE s1 SET data = x'0102' WHERE rec = 1", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(q);
    }
    ASSERT_TRUE(h.start());
    wire_client d;
    ASSERT_TRUE(d.connect(h.port()));
    int db2 = 0;
    ASSERT_EQ(d.open("shop", 1, &db2), 0);
    std::string rec;
    EXPECT_EQ(d.get(db2, CUSTOMERS, 4, CUST_LEN, &rec, 1), -806);
    EXPECT_EQ(d.get(db2, CUSTOMERS, 4, CUST_LEN, &rec, 2), 0);
    EXPECT_NE(h.log().find("damaged"), std::string::npos);
}

TEST_F(DbServer, ModeThirteenMaintenance)
{
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(1, "Alder", "york")), 0);
    ASSERT_GT(put_order(1, 1, "PIN"), 0);
    // exclusive maintenance is refused while another open exists
    wire_client m;
    ASSERT_TRUE(m.connect(h.port()));
    int mdb = 0;
    EXPECT_EQ(m.open("shop", 13, &mdb), -2);
    ASSERT_EQ(c.close_db(db), 0);
    ASSERT_EQ(m.open("shop", 13, &mdb), 0);
    // erase ORDERS (the PARTS entries stay: erase empties only what it names)
    ASSERT_EQ(m.maintain(12, mdb, 1, {0, 0, 1}), 0);
    // the maintenance open ended with the call
    EXPECT_EQ(m.maintain(12, mdb, 1, {}), -11);
    ASSERT_EQ(m.open("shop", 13, &mdb), 0);
    ASSERT_EQ(m.maintain(13, mdb, 1, {0, 1, 0}), 0);  // purge PARTS
    ASSERT_EQ(c.open("shop", 1, &db), 0);
    std::string rec;
    EXPECT_EQ(c.get(db, ORDERS, 2, ORDER_LEN, &rec), 11);
    EXPECT_EQ(c.get(db, PARTS, 2, PART_LEN, &rec), 80);
    EXPECT_EQ(c.get(db, CUSTOMERS, 2, CUST_LEN, &rec), 0);
    ASSERT_EQ(c.close_db(db), 0);
    ASSERT_EQ(m.open("shop", 13, &mdb), 0);
    ASSERT_EQ(m.maintain(11, mdb, 1, {}), 0);  // create what is missing
    ASSERT_EQ(c.open("shop", 1, &db), 0);
    EXPECT_EQ(c.get(db, PARTS, 2, PART_LEN, &rec), 11);
    EXPECT_EQ(c.put(db, ORDERS, shop_order(5, 1, "PIN", 1)), 0);
    EXPECT_EQ(c.st[3], 1);  // erase started the record numbers again
}

}  // namespace
