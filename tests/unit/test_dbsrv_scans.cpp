// The scan calls of the database client against corvdbd: a sequential
// scan of selected elements, a record scan through two contexts, a record
// scan of more numbers than the server reads in one round, and the
// arguments the calls refuse before sending anything.
#include "client.h"
#include "dbsrv_support.h"
#include "idbapi.h"
#include "idbctl.h"
#include "idbutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Fixture that gives each test its own corvdbd, a SHOP database with five customers, and a client
// logged on to it. The scans take dbid from here; it stays -1 until SetUp has opened the database.
struct Scans : ::testing::Test {
    dbsrv_harness h{"test:secret\n"};
    idb_status st{};
    int dbid = -1;
    void SetUp() override
    {
        ASSERT_TRUE(h.create(dbsrv_shop_schema()));
        ASSERT_TRUE(h.start()) << h.log();
        idb_settings_.api_compat = 0;
        ASSERT_EQ(idb__init(), 0);
        ASSERT_EQ(idb_logon("test", "secret"), 0);
        std::string base = "127.0.0.1:" + h.port_text() + "/SHOP";
        dbid = idb_open(base.c_str(), "", 1, st);
        ASSERT_GT(dbid, 0) << st[0] << " " << h.log();
        // customers 1 to 5: number, name, city
        for (int32_t k = 1; k <= 5; k++) {
            // A record is 4 bytes of number, 20 of name and 12 of city, 36 in all. Filling it with
            // blanks first pads the text: "CITY1" ends up followed by seven spaces, which the
            // sequential scan test compares.
            uint8_t rec[36];
            std::memset(rec, ' ', sizeof rec);
            std::memcpy(rec, &k, 4);
            std::string name = "name " + std::to_string(k), city = "CITY" + std::to_string(k);
            std::memcpy(rec + 4, name.data(), name.size());
            std::memcpy(rec + 24, city.data(), city.size());
            ASSERT_EQ(idb_put(dbid, "CUSTOMERS       ", 1, st, "@", rec), 0) << st[0];
        }
    }
    // googletest runs this even when an ASSERT in SetUp failed. The client leaves here, before the
    // harness member is destroyed.
    void TearDown() override { idb__exit(); }
};

// Reads the i-th 32-bit word from d. The copy through memcpy allows for addresses that are not
// aligned for an int32_t.
int32_t word(const uint8_t* d, int i)
{
    int32_t v;
    std::memcpy(&v, d + 4 * i, 4);
    return v;
}

}  // namespace

TEST_F(Scans, SequentialScanOfSelectedElements)
{
    // Bit k of the map selects element k of the range given by start 0 and count 3, so binary 101
    // takes elements 0 and 2 and leaves out the name.
    uint8_t map = 0x05;  // CUSTNO and CITY
    idb_scan_ctx* sc = idb_scan_new_context(dbid, 1, 1, 0, 3, &map);
    ASSERT_NE(sc, nullptr) << idb_last_error.status << " " << idb_last_error.subcode;
    uint8_t data[4096];
    // The buffer carries the request as well as the answer. Its first word says where the scan
    // starts, and 0 means the beginning, so it must be cleared before the first call.
    std::memset(data, 0, sizeof data);
    int seen = 0;
    // The limit of ten rounds ends the test even if the server never reports the end of the scan.
    for (int round = 0; round < 10; round++) {
        ASSERT_EQ(idb_scan_seq(sc, sizeof data, data), 0) << idb_last_error.status;
        // The answer begins with a header of three words: where to go on, the number of records,
        // and the length of the data behind the header.
        int32_t n = word(data, 1);
        if (n == 0)
            break;
        const uint8_t* p = data + 12;
        for (int32_t k = 0; k < n; k++) {
            int32_t recno, custno;
            std::memcpy(&recno, p, 4);
            std::memcpy(&custno, p + 4, 4);
            EXPECT_GT(recno, 0);
            EXPECT_EQ(custno, seen + 1);
            EXPECT_EQ(std::string((const char*)p + 8, 12), "CITY" + std::to_string(seen + 1) + "       ");
            // One entry is the record number, CUSTNO and CITY without gaps: 4 + 4 + 12 = 20 bytes.
            p += 4 + 4 + 12;
            seen++;
        }
        // A first word of 0 ends the scan. Any other value stays in the buffer and is the starting
        // point of the next call.
        if (word(data, 0) == 0)
            break;
    }
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(idb_scan_del_context(sc), 0);
}

TEST_F(Scans, RecordScanThroughTwoContexts)
{
    uint8_t name_only = 0x02, number_only = 0x01;
    idb_scan_ctx* a = idb_scan_new_context(dbid, 1, 1, 0, 3, &name_only);
    idb_scan_ctx* b = idb_scan_new_context(dbid, 1, 1, 0, 3, &number_only);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    idb_scan_ctx* both[] = {a, b};
    uint8_t data[1024];
    int32_t recnos[] = {3, 1, 2};
    // The wanted record numbers go in at the start of the same buffer that the answer then
    // overwrites.
    std::memcpy(data, recnos, sizeof recnos);
    // The contexts take turns: the number at index i goes through context i % 2, so index 2 is
    // back at a. Entries therefore differ in length, 24 bytes through a and 8 through b.
    ASSERT_EQ(idb_scan_rec(2, both, 3, sizeof data, data), 0) << idb_last_error.status;
    ASSERT_EQ(word(data, 1), 3);
    const uint8_t* p = data + 12;
    // record 3 through a (the name), 1 through b (the number), 2 through a
    EXPECT_EQ(word(p, 0), 3);
    EXPECT_EQ(std::string((const char*)p + 4, 6), "name 3");
    p += 4 + 20;
    EXPECT_EQ(word(p, 0), 1);
    EXPECT_EQ(word(p, 1), 1);
    p += 8;
    EXPECT_EQ(word(p, 0), 2);
    EXPECT_EQ(std::string((const char*)p + 4, 6), "name 2");
    EXPECT_EQ(idb_scan_del_context(a), 0);
    EXPECT_EQ(idb_scan_del_context(b), 0);
}

// The server reads the records of a record scan in blocks: numbers that
// repeat, that were deleted, that never were, and 0 or below must each
// get their own answer in the order asked, over more numbers than one
// storage round takes.
TEST_F(Scans, RecordScanOfManyNumbers)
{
    // The 1195 puts run in one transaction. With the five customers from SetUp this makes the 1200
    // records counted below.
    ASSERT_EQ(idb_begin("fill", 1, st), 0) << st[0];
    for (int32_t k = 6; k <= 1200; k++) {
        uint8_t rec[36];
        std::memset(rec, ' ', sizeof rec);
        std::memcpy(rec, &k, 4);
        ASSERT_EQ(idb_put(dbid, "CUSTOMERS       ", 1, st, "@", rec), 0) << st[0];
    }
    ASSERT_EQ(idb_commit(1, st), 0) << st[0];
    // record number -> customer number, as a sequential scan sees them
    uint8_t number_only = 0x01;
    idb_scan_ctx* sc = idb_scan_new_context(dbid, 1, 1, 0, 3, &number_only);
    ASSERT_NE(sc, nullptr);
    // Holds both directions of a call: 3000 numbers take 12000 bytes going in, and their answers
    // at most 12 + 3000 * 8 = 24012 bytes coming out.
    std::vector<uint8_t> data(32744);
    // The reference that the record scans are checked against. It has to be kept in step with the
    // deletes below.
    std::map<int32_t, int32_t> custno;
    int32_t next = 0;
    do {
        std::memcpy(data.data(), &next, 4);
        ASSERT_EQ(idb_scan_seq(sc, (int)data.size(), data.data()), 0) << idb_last_error.status;
        next = word(data.data(), 0);
        for (int32_t k = 0; k < word(data.data(), 1); k++)
            custno[word(data.data() + 12, 2 * k)] = word(data.data() + 12, 2 * k + 1);
    } while (next != 0);
    ASSERT_EQ(custno.size(), 1200u);
    // Taken before the deletes. The lists below reach up to top + 50, so they also contain numbers
    // that never had a record.
    int32_t top = custno.rbegin()->first;
    // two records go
    for (int32_t gone : {custno.begin()->first + 6, custno.begin()->first + 299}) {
        uint8_t rec[36];
        // Mode 4 reads by record number and makes that record the current one, which is the one
        // idb_delete then removes.
        ASSERT_EQ(idb_get(dbid, "CUSTOMERS       ", 4, st, "@", rec, &gone), 0) << st[0];
        ASSERT_EQ(idb_delete(dbid, "CUSTOMERS       ", 1, st), 0) << st[0];
        custno.erase(gone);
    }
    // Sends a list and walks the answer beside it. A number with a record takes 8 bytes, one
    // without takes only a 4-byte 0, so a single wrong entry shifts all that follow. For two found
    // numbers with a missing one between them the data is 8 + 4 + 8 = 20 bytes.
    auto check = [&](const std::vector<int32_t>& ask) {
        std::memcpy(data.data(), ask.data(), ask.size() * 4);
        ASSERT_EQ(idb_scan_rec(1, &sc, (int)ask.size(), (int)data.size(), data.data()), 0) << idb_last_error.status;
        ASSERT_EQ(word(data.data(), 1), (int32_t)ask.size());
        const uint8_t* p = data.data() + 12;
        size_t found = 0;
        for (size_t i = 0; i < ask.size(); i++) {
            auto it = custno.find(ask[i]);
            int32_t recno = word(p, 0);
            p += 4;
            if (it == custno.end()) {
                EXPECT_EQ(recno, 0) << "number " << ask[i] << " at " << i;
                continue;
            }
            found++;
            EXPECT_EQ(recno, ask[i]) << "at " << i;
            EXPECT_EQ(word(p, 0), it->second) << "at " << i;
            p += 4;
        }
        // Guards against a list that passes because nearly everything in it is missing.
        EXPECT_GT(found, ask.size() / 2);
        EXPECT_EQ(word(data.data(), 2), (int32_t)(p - data.data() - 12));
    };
    // nearly every number, in scattered order
    std::vector<int32_t> ask;
    // With top at 1200 the modulus is 1250: i = 0 gives 1, i = 1 gives 420. 3000 numbers from so
    // small a range must repeat.
    for (int32_t i = 0; i < 3000; i++)
        ask.push_back(1 + (int32_t)((int64_t)i * 7919 % (top + 50)));
    ask[10] = 0;
    ask[11] = -4;
    ask[12] = ask[13] = custno.begin()->first + 6;  // deleted
    // Repeats the first number at the far end of the list, 2999 places later.
    ask[2999] = ask[0];
    check(ask);
    // numbers far apart, then a close run in descending order and the
    // deleted one amid it
    ask.clear();
    // With top at 1200 the numbers climb by 111, starting at 112, and wrap round: i = 12 gives 83.
    for (int32_t i = 1; i < 400; i++)
        ask.push_back(1 + (int32_t)((int64_t)i * 37 % (top + 50)) * 3 % (top + 50));
    // Forty numbers, from 320 down to 281 above the first record; the deleted one at 299 lies
    // among them.
    for (int32_t r = custno.begin()->first + 320; r > custno.begin()->first + 280; r--)
        ask.push_back(r);
    ask.push_back(ask[5]);
    check(ask);
    EXPECT_EQ(idb_scan_del_context(sc), 0);
}

TEST_F(Scans, RefusedArguments)
{
    uint8_t map = 1;
    // Cleared so that the status checked next must come from the refused call.
    idb_last_error = {};
    EXPECT_EQ(idb_scan_new_context(dbid, 1, 1, 0, 3, nullptr), nullptr) << "a field count needs a bitmap";
    EXPECT_EQ(idb_last_error.status, S_BAD_ARG);
    EXPECT_EQ(idb_scan_new_context(999, 1, 1, 0, 1, &map), nullptr);
    EXPECT_EQ(idb_last_error.status, S_BAD_DBID);
    // Start 2 with count 2 asks for elements 2 and 3, but the last one is 2.
    EXPECT_EQ(idb_scan_new_context(dbid, 1, 1, 2, 2, &map), nullptr) << "past the record's three elements";
    EXPECT_EQ(idb_last_error.status, S_BAD_ARG);
    // A count of 0 selects no elements, so here a null bitmap is accepted.
    idb_scan_ctx* sc = idb_scan_new_context(dbid, 1, 1, 0, 0, nullptr);
    ASSERT_NE(sc, nullptr) << "record numbers only";
    // Repeats one valid context, so that the count of 65 is what the call has to refuse.
    std::vector<idb_scan_ctx*> many(65, sc);
    uint8_t data[64] = {};
    EXPECT_EQ(idb_scan_rec(65, many.data(), 1, sizeof data, data), -1);
    EXPECT_EQ(idb_scan_rec(1, many.data(), 5, 16, data), -1) << "five numbers do not fit 16 bytes";
    // 15 bytes hold the 12-byte header but not the 4-byte record number of even one entry.
    EXPECT_EQ(idb_scan_seq(sc, 15, data), -1);
    EXPECT_EQ(idb_last_error.status, S_BAD_ARG);
    EXPECT_EQ(idb_scan_del_context(sc), 0);
}
