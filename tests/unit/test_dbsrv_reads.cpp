// Block reads of the database server: bulk reads for the client's record
// cache (serial and chained), the scan interface, the live set record of
// DBINFO 202, and puts at a chosen record number.
#include <gtest/gtest.h>

#include <map>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"

namespace {

enum { CUSTOMERS = 1, PARTS = 2, ORDERS = 3, I_CUSTNO = 1 };
enum { CUST_LEN = 36, ORDER_LEN = 24 };


class DbReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.create(dbsrv_shop_schema()));
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(c.connect(h.port()));
        ASSERT_EQ(c.open("shop", 1, &db), 0);
        for (int i = 1; i <= 10; i++)
            ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(i, "", "c")), 0);
        for (int i = 1; i <= 5; i++)
            ASSERT_EQ(c.put(db, ORDERS, shop_order(100 + i, 3)), 0);
    }
    // A bulk read (code 21) on the open database.
    int bulk(int set, int mode, int wanted, int32_t server_rec, int reclen, bool detail,
             std::vector<std::vector<int32_t>>* entries)
    {
        return c.bulk_get(db, set, mode, wanted, server_rec, reclen, detail, entries);
    }
    dbsrv_harness h;
    wire_client c;
    int db = 0;
};

TEST_F(DbReads, BulkReadsServeTheCache)
{
    std::vector<std::vector<int32_t>> e;
    ASSERT_EQ(bulk(CUSTOMERS, 2, 4, 0, CUST_LEN, false, &e), 0);
    EXPECT_EQ(c.st[1], CUST_LEN + 4);  // entry size
    EXPECT_EQ(c.st[2], 4);
    EXPECT_EQ(c.st[3], 4);             // where the server stands now
    EXPECT_EQ(c.st[9], 0);             // more to come
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0][0], 1);
    EXPECT_EQ(e[3][0], 4);
    e.clear();
    ASSERT_EQ(bulk(CUSTOMERS, 2, 100, 4, CUST_LEN, false, &e), 0);
    EXPECT_EQ(c.st[2], 6);
    EXPECT_EQ(e[0][0], 5);
    EXPECT_EQ(c.st[9], 11);  // the next read would end the file
    e.clear();
    EXPECT_EQ(bulk(CUSTOMERS, 2, 10, 10, CUST_LEN, false, &e), 11);
    // a chain: record numbers with their backward and forward pointers
    ASSERT_EQ(c.find(db, ORDERS, I_CUSTNO, le32(3)), 0);
    e.clear();
    ASSERT_EQ(bulk(ORDERS, 5, 3, 0, ORDER_LEN, true, &e), 0);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], (std::vector<int32_t>{1, 0, 2}));
    EXPECT_EQ(e[2], (std::vector<int32_t>{3, 2, 4}));
    e.clear();
    ASSERT_EQ(bulk(ORDERS, 5, 10, 3, ORDER_LEN, true, &e), 0);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1], (std::vector<int32_t>{5, 4, 0}));
    EXPECT_EQ(c.st[9], 15);
    // the plain read after the block goes on where the server stands
    std::string rec;
    EXPECT_EQ(c.get(db, ORDERS, 5, ORDER_LEN, &rec), 15);
}

TEST_F(DbReads, ScansReturnTheSelectedElements)
{
    // CUSTOMERS has the elements CUSTNO, NAME, CITY: select NAME and CITY
    Buffer* b = c.start(5, 1);
    Buffer_Put_int16(b, db);
    Buffer_Put_int16(b, 0);
    Buffer_Put_int16(b, CUSTOMERS);
    Buffer_Put_int16(b, 32);
    Buffer_Put_int16(b, 1);  // field offset
    Buffer_Put_int16(b, 2);  // field count
    Buffer_Put_int8(b, 0x03);
    ASSERT_TRUE(c.call());
    int32_t status = -1, handle = 0;
    Buffer_Get_int32(b, &status);
    Buffer_Get_int32(b, &handle);
    ASSERT_EQ(status, 0);
    // sequential blocks of three records each (12 + 3 * (4 + 32) bytes)
    int32_t next = 0;
    std::vector<int32_t> seen;
    for (int round = 0; round < 10; round++) {
        b = c.start(5, 3);
        Buffer_Put_int32(b, handle);
        Buffer_Put_int32(b, 12 + 3 * 36);
        Buffer_Put_int32(b, next);
        ASSERT_TRUE(c.call());
        Buffer_Get_int32(b, &status);
        ASSERT_EQ(status, 0);
        Buffer_Get_align(b, 4);
        int32_t count = 0, bytes = 0;
        Buffer_Get_int32(b, &next);
        Buffer_Get_int32(b, &count);
        Buffer_Get_int32(b, &bytes);
        EXPECT_EQ(bytes, count * 36);
        for (int i = 0; i < count; i++) {
            int32_t rec = 0;
            Buffer_Get_int32(b, &rec);
            const unsigned char* p = nullptr;
            Buffer_Get_bytes(b, 32, &p);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 20), text("N" + std::to_string(rec), 20));
            seen.push_back(rec);
        }
        if (next == 0)
            break;
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // records by number: a missing one comes back as record number 0
    b = c.start(5, 4);
    Buffer_Put_int16(b, 1);
    Buffer_Put_int32(b, handle);
    Buffer_Put_int32(b, 1000);
    Buffer_Put_int32(b, 3);
    for (int32_t r : {7, 999, 2})
        Buffer_Put_int32(b, r);
    ASSERT_TRUE(c.call());
    Buffer_Get_int32(b, &status);
    ASSERT_EQ(status, 0);
    Buffer_Get_align(b, 4);
    int32_t ignore = 0, count = 0, bytes = 0;
    Buffer_Get_int32(b, &ignore);
    Buffer_Get_int32(b, &count);
    Buffer_Get_int32(b, &bytes);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(bytes, 36 + 4 + 36);
    // a bad selection and an unknown handle are scan failures
    b = c.start(5, 1);
    Buffer_Put_int16(b, db);
    Buffer_Put_int16(b, 0);
    Buffer_Put_int16(b, CUSTOMERS);
    Buffer_Put_int16(b, 32);
    Buffer_Put_int16(b, 2);
    Buffer_Put_int16(b, 2);  // past the three elements
    Buffer_Put_int8(b, 0x03);
    ASSERT_TRUE(c.call());
    Buffer_Get_int32(b, &status);
    EXPECT_EQ(status, -21);
    b = c.start(5, 2);
    Buffer_Put_int32(b, handle);
    ASSERT_TRUE(c.call());
    Buffer_Get_int32(b, &status);
    EXPECT_EQ(status, 0);
    b = c.start(5, 2);
    Buffer_Put_int32(b, handle);
    ASSERT_TRUE(c.call());
    Buffer_Get_int32(b, &status);
    EXPECT_EQ(status, -21);
}

TEST_F(DbReads, LiveSetRecordAndChosenRecordNumbers)
{
    Buffer* b = c.start(3, 3);
    Buffer_Put_int16(b, db);
    Buffer_Put_int16(b, ORDERS);
    Buffer_Put_int16(b, 202);
    ASSERT_EQ(c.call_status(), 0);
    char* name = nullptr;
    Buffer_Get_nzstr(b, 16, &name);
    EXPECT_EQ(std::string(name, 16), text("ORDERS", 16));
    int8_t type = 0;
    int16_t reclen = 0;
    int32_t count = 0, cap = 0;
    Buffer_Get_int8(b, &type);
    Buffer_Get_int16(b, &reclen);
    Buffer_Get_int32(b, &count);
    Buffer_Get_int32(b, &cap);
    EXPECT_EQ(type, 'D');
    EXPECT_EQ(reclen, ORDER_LEN);
    EXPECT_EQ(count, 5);
    // DBPUT mode 3: the record number comes before the record
    ASSERT_EQ(c.put(db, ORDERS, le32(50) + shop_order(1, 3), 3), 0);
    EXPECT_EQ(c.st[3], 50);
    EXPECT_EQ(c.put(db, ORDERS, le32(50) + shop_order(2, 3), 3), 43);
    ASSERT_EQ(c.put(db, ORDERS, le32(0) + shop_order(3, 3), 3), 0);
    EXPECT_EQ(c.st[3], 51);
}

}  // namespace

namespace {

// The shop with an index over PARTNO and ORDERNO of ORDERS, open on a
// client.
class IndexedShop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.create(std::string(dbsrv_shop_schema()) + "    INDEX BYPART PARTNO, ORDERNO\n"));
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(c.connect(h.port()));
        ASSERT_EQ(c.open("shop", 1, &db), 0);
    }
    dbsrv_harness h;
    wire_client c;
    int db = 0;
};
class DbIndex : public IndexedShop {};
class DbArgFind : public IndexedShop {};

// An index over PARTNO and ORDERNO of ORDERS: finds by key prefix, from a
// key on, up to a key, and reads in key order both ways.
TEST_F(DbIndex, FindsAndReadsInKeyOrder)
{
    int32_t w[3];
    std::memcpy(w, c.root.data() + 4, sizeof w);
    EXPECT_EQ(w[1], 1);  // one index in the root
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(1, "", "c")), 0);
    std::map<int, int32_t> rec_of;
    for (auto [no, part] : std::vector<std::pair<int, const char*>>{
             {101, "BOLT"}, {102, "NUT"}, {103, "BOLT"}, {104, "AXLE"}, {105, "NUT"}}) {
        ASSERT_EQ(c.put(db, ORDERS, le32(no) + le32(1) + text(part, 8) + std::string("\0\0\0\0\0\x0f", 6) + le16(1)), 0);
        rec_of[no] = c.st[3];
    }
    const int index = 7 + 1;  // numbers of indexes follow the 7 items
    auto key = [](const std::string& k) { return le32(static_cast<int32_t>(k.size())) + k; };
    auto find = [&](int mode, const std::string& k) {
        Buffer* b = c.start(3, 7);
        Buffer_Put_int16(b, db);
        Buffer_Put_int16(b, ORDERS);
        Buffer_Put_int8(b, mode);
        Buffer_Put_int16(b, index);
        Buffer_Put_align(b, 4);
        std::string obj = key(k);
        Buffer_Put_int32(b, static_cast<int32_t>(obj.size()));
        unsigned char* p = Buffer_Put_bytes(b, static_cast<uint32_t>(obj.size()));
        std::memcpy(p, obj.data(), obj.size());
        return c.call_status();
    };
    // the order numbers read in one mode until the end
    auto read = [&](int mode) {
        std::vector<int> got;
        std::string rec;
        while (c.get(db, ORDERS, mode, ORDER_LEN, &rec) == 0)
            got.push_back(get32(rec, 0));
        EXPECT_EQ(c.st[0], 15);
        return got;
    };
    ASSERT_EQ(find(1, text("BOLT", 8)), 0);
    EXPECT_EQ(c.st[5], 2);
    EXPECT_EQ(c.st[9], rec_of[101]);
    EXPECT_EQ(c.st[7], rec_of[103]);
    EXPECT_EQ(read(5), (std::vector<int>{101, 103}));
    ASSERT_EQ(find(1, "N"), 0);  // a text prefix
    EXPECT_EQ(c.st[5], 2);
    EXPECT_EQ(find(1, "Z"), 17);
    // from (BOLT, 102) on; after everything up to BOLT; below C, backwards
    ASSERT_EQ(find(2, text("BOLT", 8) + le32(102)), 0);
    EXPECT_EQ(read(15), (std::vector<int>{103, 102, 105}));
    ASSERT_EQ(find(3, "BOLT"), 0);
    EXPECT_EQ(read(15), (std::vector<int>{102, 105}));
    ASSERT_EQ(find(3, "BOLT"), 0);
    EXPECT_EQ(read(16), (std::vector<int>{103, 101, 104}));
    ASSERT_EQ(find(2, "C"), 0);
    EXPECT_EQ(read(16), (std::vector<int>{103, 101, 104}));
    // patterns over the first key element: "*" and "?", mode 5 in any case
    ASSERT_EQ(find(4, "*L*"), 0);
    EXPECT_EQ(c.st[5], 3);
    EXPECT_EQ(read(5), (std::vector<int>{104, 101, 103}));
    ASSERT_EQ(find(4, "?UT"), 0);
    EXPECT_EQ(read(5), (std::vector<int>{102, 105}));
    ASSERT_EQ(find(4, "BOLT"), 0);
    EXPECT_EQ(c.st[5], 2);
    EXPECT_EQ(find(4, "bo*"), 17);
    ASSERT_EQ(find(5, "bo*"), 0);
    EXPECT_EQ(read(5), (std::vector<int>{101, 103}));
    EXPECT_EQ(find(4, "Q*"), 17);
    // an update moves the entry in key order
    ASSERT_EQ(find(1, "AXLE"), 0);
    std::string rec;
    ASSERT_EQ(c.get(db, ORDERS, 5, ORDER_LEN, &rec), 0);
    ASSERT_EQ(c.update(db, ORDERS, le32(104) + le32(1) + text("ZIP", 8) + std::string("\0\0\0\0\0\x0f", 6) + le16(1), 2), 0);
    ASSERT_EQ(find(2, ""), 0);
    EXPECT_EQ(read(15), (std::vector<int>{101, 103, 102, 105, 104}));
    // the index of another set is refused
    Buffer* b = c.start(3, 7);
    Buffer_Put_int16(b, db);
    Buffer_Put_int16(b, CUSTOMERS);
    Buffer_Put_int8(b, 1);
    Buffer_Put_int16(b, index);
    Buffer_Put_align(b, 4);
    Buffer_Put_int32(b, 4);
    Buffer_Put_int32(b, 0);
    EXPECT_EQ(c.call_status(), -21);
}

}  // namespace

namespace {

// Finds by argument list as they arrive, also in forms the client never
// makes: a list that runs past its frame, a relation or key element that
// does not exist, a number of the wrong size; an empty list is every
// record with all conditions (mode 6) and none with any (mode 7).
TEST_F(DbArgFind, ListsAreCheckedAndEmptyListsAreAllOrNone)
{
    ASSERT_EQ(c.put(db, CUSTOMERS, shop_customer(1, "", "c")), 0);
    for (int no = 1; no <= 4; no++)
        ASSERT_EQ(c.put(db, ORDERS, le32(no) + le32(1) + text(no % 2 ? "BOLT" : "NUT", 8) +
                                        std::string("\0\0\0\0\0\x0f", 6) + le16(1)),
                  0);
    const int index = 7 + 1, partno = 4;
    // one condition: its four bytes, the value counted, padded to 4
    auto cond = [](int elem, char op, int whole, const std::string& v) {
        std::string e = {static_cast<char>(elem), op, static_cast<char>(whole), '\0'};
        e += le32(static_cast<int32_t>(v.size())) + v;
        while (e.size() % 4)
            e += '\0';
        return e;
    };
    // the list as the request carries it: its length, then the conditions;
    // claim: the length the list says it has (-1: its own)
    auto find = [&](int mode, int item, const std::string& list, int claim = -1) {
        Buffer* b = c.start(3, 7);
        Buffer_Put_int16(b, db);
        Buffer_Put_int16(b, ORDERS);
        Buffer_Put_int8(b, mode);
        Buffer_Put_int16(b, item);
        Buffer_Put_align(b, 4);
        std::string obj = le32(claim < 0 ? static_cast<int32_t>(list.size()) : claim) + list;
        Buffer_Put_int32(b, static_cast<int32_t>(obj.size()));
        unsigned char* p = Buffer_Put_bytes(b, static_cast<uint32_t>(obj.size()));
        std::memcpy(p, obj.data(), obj.size());
        return c.call_status();
    };
    struct one {
        const char* what;
        int mode, item;
        std::string list;
        int claim, status, word9;
    };
    const one cases[] = {
        {"every record of an empty list", 6, index, "", -1, 0, 1},
        {"no record of an empty list", 7, index, "", -1, 17, 0},
        {"a list longer than its frame", 6, index, cond(1, '=', 1, "BOLT"), 40, -54, 4},
        {"a value past the list", 6, index, cond(1, '=', 1, "BOLT").substr(0, 10), -1, -54, 4},
        {"an unknown relation", 6, index, cond(1, '#', 1, "BOLT"), -1, -54, 9},
        {"a key element the index has not", 7, index, cond(3, '=', 1, "BOLT"), -1, -54, 16},
        {"a number of two bytes for four", 6, index, cond(2, '=', 1, "\1\0"), -1, -54, 8},
        {"an element number in an item list", 6, partno, cond(1, '=', 0, "BOLT"), -1, -54, 16},
        {"equal on the first element", 6, index, cond(1, 'E', 1, "NUT"), -1, 0, 2},
        {"from, in letters (BOLT 3 comes first in key order)", 6, index, cond(2, 'g', 1, le32(3)), -1, 0, 3},
        {"a prefix of the search item", 7, partno, cond(0, '=', 0, "BO"), -1, 0, 1},
    };
    for (const one& k : cases) {
        EXPECT_EQ(find(k.mode, k.item, k.list, k.claim), k.status) << k.what;
        if (k.status == -54)
            EXPECT_EQ(c.st[9], k.word9) << k.what;
        if (k.status == 0) {
            // word 9 the first record found, word 5 how many
            EXPECT_EQ(c.st[9], k.word9) << k.what;
            EXPECT_GE(c.st[5], 1) << k.what;
        }
    }
    // the records of one find, read along its result
    ASSERT_EQ(find(6, index, cond(1, '=', 1, "BOLT") + cond(2, '<', 1, le32(2))), 0);
    EXPECT_EQ(c.st[5], 1);
    std::string rec;
    ASSERT_EQ(c.get(db, ORDERS, 5, ORDER_LEN, &rec), 0);
    EXPECT_EQ(rec.substr(0, 4), le32(1));
    EXPECT_EQ(c.get(db, ORDERS, 5, ORDER_LEN, &rec), 15);
}

}  // namespace
