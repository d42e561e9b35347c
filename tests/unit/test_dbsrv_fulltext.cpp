// Full-text fields of the database server on the wire: the finds that
// change the last result (the ones programs reach through the client only),
// FTCGETW against the buffer size, and the index staying in agreement with
// the records across a kill, a rollback and the maintenance of sets.
#include <gtest/gtest.h>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"
#include "client.h"
#include "idbapi.h"
#include "idbctl.h"
#include "idbutil.h"

namespace {

const char* notes_schema()
{
    return "DATABASE NOTES\n"
           "ITEMS\n"
           "  NOTENO I 4\n"
           "  BODY   X 40\n"
           "SETS\n"
           "  MASTER NOTES\n"
           "    KEY NOTENO\n"
           "    ITEMS NOTENO, BODY\n"
           "    FULLTEXT WORDS BODY\n";
}

enum { NOTES = 1, WORDS = 3, REC_LEN = 44 };

std::string note(int no, const std::string& body) { return le32(no) + text(body, 40); }

// Creates the notes database; the test is skipped where the storage keeps
// no full-text fields, and fails on any other refusal.
void create_notes(dbsrv_harness& h)
{
    std::string err;
    if (h.create(notes_schema(), &err))
        return;
    if (err.find("not available on this storage") != std::string::npos)
        GTEST_SKIP() << err;
    FAIL() << err;
}

class DbFullText : public ::testing::Test {
protected:
    void SetUp() override
    {
        create_notes(h);
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(c.connect(h.port()));
        ASSERT_EQ(c.open("notes", 1, &db), 0);
    }
    // DBFIND on the field: mode and search text (none for modes 20, 21).
    int search(int mode, const std::string& t)
    {
        Buffer* b = cl->start(3, 7);
        Buffer_Put_int16(b, db);
        Buffer_Put_int16(b, NOTES);
        Buffer_Put_int8(b, mode);
        Buffer_Put_int16(b, WORDS);
        Buffer_Put_align(b, 4);
        if (mode == 20 || mode == 21) {
            Buffer_Put_int32(b, 4);
            Buffer_Put_int32(b, 0);
        } else {
            Buffer_Put_int32(b, static_cast<int32_t>(t.size() + 5));
            Buffer_Put_int32(b, static_cast<int32_t>(t.size()));
            Buffer_Put_nzstr(b, t.data(), static_cast<uint32_t>(t.size()));
            Buffer_Put_int8(b, 0);
        }
        return cl->call_status();
    }
    // The record numbers along the hits (DBGET mode 5 to the end).
    std::vector<int> hits()
    {
        std::vector<int> out;
        std::string rec;
        while (cl->get(db, NOTES, 5, REC_LEN, &rec) == 0)
            out.push_back(cl->st[3]);
        EXPECT_EQ(cl->st[0], 15);
        return out;
    }
    // FTCGETW: status, and the word in w.
    int word(int mode, int bufsize, std::string* w)
    {
        Buffer* b = cl->start(3, 29);
        Buffer_Put_int16(b, db);
        Buffer_Put_int8(b, mode);
        Buffer_Put_int32(b, bufsize);
        int rc = cl->call_status();
        if (rc == 0) {
            char* t = nullptr;
            Buffer_Get_nzstr(b, static_cast<uint32_t>(cl->st[1]), &t);
            w->assign(t ? t : "", t ? cl->st[1] : 0);
        }
        return rc;
    }
    dbsrv_harness h;
    wire_client c;
    wire_client* cl = &c;  // the client the helpers use
    int db = 0;
};

TEST_F(DbFullText, OffersFtcgetw) { EXPECT_TRUE(c.capabilities() & 0x4000); }

TEST_F(DbFullText, ResultModesCombineWithTheLastResult)
{
    const char* bodies[] = {"red apple", "green apple", "red cherry", "green pear", "yellow pear"};
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(c.put(db, NOTES, note(i + 1, bodies[i])), 0);
    struct step {
        int mode;
        const char* text;
        int status;
        std::vector<int> hits;
    };
    const step steps[] = {
        {14, "red", -55, {}},             // no last result yet
        {12, "apple OR pear", 0, {1, 2, 4, 5}},
        {22, "green", 0, {1, 5}},         // exclude
        {23, "red OR green", 0, {2, 3, 4}},  // add: the hits not in the last result
        {20, "", 0, {1, 5}},              // undo the add
        {20, "", 0, {1, 2, 4, 5}},        // undo the exclude
        {20, "", -55, {}},                // nothing more to undo
        {21, "", 0, {1, 2, 4, 5}},        // the last result again
        {13, "cherry", 0, {3}},           // read only: the last result stays
        {21, "", 0, {1, 2, 4, 5}},
        {14, "pear", 0, {4, 5}},
        {15, "cherry", 0, {3, 4, 5}},
        {14, "banana", 17, {}},           // nothing left
        {20, "", 0, {3, 4, 5}},
        {12, "  ", -54, {}},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(std::to_string(s.mode) + " " + s.text);
        ASSERT_EQ(search(s.mode, s.text), s.status);
        if (s.status == -55) {
            EXPECT_EQ(c.st[9], s.mode == 20 ? 14 : 13);
        }
        if (s.status == 0) {
            EXPECT_EQ(c.st[5], static_cast<int32_t>(s.hits.size()));
            EXPECT_EQ(hits(), s.hits);
        }
    }
}

// The client's cache may read the hits in blocks (bulk read mode 5).
TEST_F(DbFullText, BulkReadAlongTheHits)
{
    for (int i = 1; i <= 6; i++)
        ASSERT_EQ(c.put(db, NOTES, note(i, i % 2 ? "odd" : "even")), 0);
    ASSERT_EQ(search(12, "odd"), 0);
    auto bulk = [&](int wanted, std::vector<int32_t>* recs) {
        std::vector<std::vector<int32_t>> e;
        int rc = c.bulk_get(db, NOTES, 5, wanted, 0, REC_LEN, false, &e);
        for (const std::vector<int32_t>& one : e)
            recs->push_back(one[0]);
        return rc;
    };
    std::vector<int32_t> recs;
    ASSERT_EQ(bulk(2, &recs), 0);
    EXPECT_EQ(c.st[9], 0);  // more to come
    ASSERT_EQ(bulk(10, &recs), 0);
    EXPECT_EQ(c.st[9], 15);
    EXPECT_EQ(recs, (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(bulk(10, &recs), 15);
}

TEST_F(DbFullText, WordsOfTheLastSearchOnePerCall)
{
    std::string w;
    EXPECT_EQ(word(1, 32, &w), -55);
    ASSERT_EQ(c.put(db, NOTES, note(1, "anything")), 0);
    EXPECT_EQ(search(12, "Alpha \"beta gamma\" -delta eps*"), 17);
    std::vector<std::string> got;
    for (int mode = 1; word(mode, 32, &w) == 0; mode = 2)
        got.push_back(w);
    EXPECT_EQ(c.st[0], 11);
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "beta", "gamma", "eps"}));
    // a word longer than the buffer is cut to it; mode 1 starts again
    ASSERT_EQ(word(1, 3, &w), 0);
    EXPECT_EQ(c.st[1], 3);
    EXPECT_EQ(w, "Alp");
    EXPECT_EQ(word(1, 0, &w), -21);
    // a failed search leaves the words as they were
    EXPECT_EQ(search(12, "\"open"), -54);
    EXPECT_EQ(c.st[9], 5);
    ASSERT_EQ(word(1, 32, &w), 0);
    EXPECT_EQ(w, "Alpha");
}

// What a search text must not do: reach FTS5's own syntax.
TEST_F(DbFullText, SearchTextIsNeverQuerySyntax)
{
    ASSERT_EQ(c.put(db, NOTES, note(1, "t NEAR x")), 0);
    ASSERT_EQ(c.put(db, NOTES, note(2, "column t: value")), 0);
    struct q {
        const char* text;
        int status;
    };
    const q qs[] = {
        // words, whatever FTS5 would make of them: NEAR, t and x (as a
        // phrase "near t": none), t and value one after the other, ...
        {"NEAR(t x)", 17}, {"t:value", 0}, {"{t}", 0}, {"^t", 0}, {"t AND x", 17}, {"*", -54}, {"'x'", 0},
        {"t OR", -54},
    };
    for (const q& x : qs) {
        SCOPED_TRACE(x.text);
        EXPECT_EQ(search(12, x.text), x.status);
    }
    // bounds: 100 terms, 400 words
    std::string many, phrase = "\"";
    for (int i = 0; i < 101; i++)
        many += "t ";
    for (int i = 0; i < 401; i++)
        phrase += "t ";
    EXPECT_EQ(search(12, many), -54);
    EXPECT_EQ(search(12, many.substr(2)), 0);
    EXPECT_EQ(search(12, phrase + "\""), -54);
}

TEST_F(DbFullText, IndexAgreesWithTheRecordsAfterAKill)
{
    ASSERT_EQ(c.put(db, NOTES, note(1, "kept words")), 0);
    ASSERT_EQ(c.put(db, NOTES, note(2, "also kept")), 0);
    ASSERT_EQ(c.begin(0, 10), 0);
    ASSERT_EQ(c.put(db, NOTES, note(3, "lost words")), 0);
    std::string rec;
    ASSERT_EQ(c.get(db, NOTES, 4, REC_LEN, &rec, 1), 0);
    ASSERT_EQ(c.update(db, NOTES, note(1, "changed")), 0);
    ASSERT_EQ(search(12, "words"), 0);
    EXPECT_EQ(hits(), std::vector<int>{3});
    h.stop(true);

    ASSERT_TRUE(h.start()) << h.log();
    wire_client r;
    ASSERT_TRUE(r.connect(h.port()));
    ASSERT_EQ(r.open("notes", 1, &db), 0);
    cl = &r;
    ASSERT_EQ(search(12, "words"), 0);
    EXPECT_EQ(hits(), std::vector<int>{1});
    EXPECT_EQ(search(12, "changed OR lost"), 17);
    ASSERT_EQ(search(12, "kept"), 0);
    EXPECT_EQ(hits(), (std::vector<int>{1, 2}));
}

TEST_F(DbFullText, RollbackAndMaintenanceKeepTheIndex)
{
    ASSERT_EQ(c.put(db, NOTES, note(1, "first")), 0);
    ASSERT_EQ(c.begin(0, 10), 0);
    ASSERT_EQ(c.put(db, NOTES, note(2, "second")), 0);
    std::string rec;
    ASSERT_EQ(c.get(db, NOTES, 4, REC_LEN, &rec, 1), 0);
    ASSERT_EQ(c.del(db, NOTES), 0);
    ASSERT_EQ(c.rollback(3, 1), 0);
    ASSERT_EQ(search(12, "first OR second"), 0);
    EXPECT_EQ(hits(), std::vector<int>{1});
    // erasing the set empties its field too
    ASSERT_EQ(c.close_db(db), 0);
    int m = 0;
    ASSERT_EQ(c.open("notes", 13, &m), 0);
    ASSERT_EQ(c.maintain(12, m, 1, {NOTES}), 0);  // the open ends with it
    ASSERT_EQ(c.open("notes", 1, &db), 0);
    EXPECT_EQ(search(12, "first"), 17);
    ASSERT_EQ(c.put(db, NOTES, note(1, "again")), 0);
    ASSERT_EQ(search(12, "again"), 0);
    EXPECT_EQ(hits(), std::vector<int>{1});
    // purged and created anew, the field starts empty and works
    ASSERT_EQ(c.close_db(db), 0);
    ASSERT_EQ(c.open("notes", 13, &m), 0);
    ASSERT_EQ(c.maintain(13, m, 1, {NOTES}), 0);
    ASSERT_EQ(c.open("notes", 13, &m), 0);
    ASSERT_EQ(c.maintain(11, m, 1, {}), 0);
    ASSERT_EQ(c.open("notes", 1, &db), 0);
    EXPECT_EQ(search(12, "again"), 17);
    ASSERT_EQ(c.put(db, NOTES, note(7, "once more")), 0);
    ASSERT_EQ(search(12, "more"), 0);
    EXPECT_EQ(hits(), std::vector<int>{1});
}

// Each element of an array item is a text of its own; U items are kept
// upper case and still found in any case.
TEST(DbFullTextItems, ArrayElementsAndUpperCaseItems)
{
    dbsrv_harness h;
    std::string err;
    const char* schema =
        "DATABASE TAGS\nITEMS\n  K I 4\n  TAG X 4 3\n  NAME U 8\nSETS\n"
        "  MASTER T\n    KEY K\n    ITEMS K, TAG, NAME\n    FULLTEXT WORDS TAG, NAME\n";
    if (!h.create(schema, &err)) {
        if (err.find("not available on this storage") != std::string::npos)
            GTEST_SKIP() << err;
        FAIL() << err;
    }
    ASSERT_TRUE(h.start());
    wire_client c;
    ASSERT_TRUE(c.connect(h.port()));
    int db = 0;
    ASSERT_EQ(c.open("tags", 1, &db), 0);
    ASSERT_EQ(c.put(db, 1, le32(1) + "abcdefgh    " + "mixed   "), 0);
    auto search = [&](const std::string& t) {
        Buffer* b = c.start(3, 7);
        Buffer_Put_int16(b, db);
        Buffer_Put_int16(b, 1);
        Buffer_Put_int8(b, 12);
        Buffer_Put_int16(b, 4);  // after 3 items and no index
        Buffer_Put_align(b, 4);
        Buffer_Put_int32(b, static_cast<int32_t>(t.size() + 5));
        Buffer_Put_int32(b, static_cast<int32_t>(t.size()));
        Buffer_Put_nzstr(b, t.data(), static_cast<uint32_t>(t.size()));
        Buffer_Put_int8(b, 0);
        return c.call_status();
    };
    EXPECT_EQ(search("efgh"), 0);
    EXPECT_EQ(search("abcd efgh Mixed"), 0);
    EXPECT_EQ(search("abcdefgh"), 17);
}

// The client library against the server: a field named through the
// client's schema, the result modes the statements do not send (22, 23),
// the DBGET modes on the hits and FTCGETW as DBGET modes 28 and 29.
TEST(DbFullTextClient, ClientCallsReachEveryMode)
{
    dbsrv_harness h;
    create_notes(h);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(h.start());
    ASSERT_EQ(idb__init(), 0);
    ASSERT_EQ(idb_logon("test", "secret"), 0);
    idb_status st{};
    std::string base = "127.0.0.1:" + h.port_text() + "/NOTES";
    int db = idb_open(base.c_str(), "", 1, st);
    ASSERT_GT(db, 0) << st[0];
    const char* bodies[] = {"one two", "two three", "three four", "four one"};
    for (int i = 0; i < 4; i++) {
        std::string r = note(i + 1, bodies[i]);
        ASSERT_EQ(idb_put(db, "NOTES", 1, st, "@", r.data()), 0);
    }
    auto find = [&](int mode, const std::string& t) {
        std::string arg = le32(static_cast<int32_t>(t.size())) + t;
        return idb_find(db, "NOTES;", mode, st, "WORDS;", arg.data());
    };
    char buf[REC_LEN];
    auto hits = [&]() {
        std::vector<int> out;
        while (idb_get(db, "NOTES;", 5, st, "@", buf, nullptr) == 0)
            out.push_back(st[3]);
        EXPECT_EQ(st[0], 15);
        return out;
    };
    ASSERT_EQ(find(12, "one OR two"), 0);
    EXPECT_EQ(st[5], 3);
    ASSERT_EQ(find(22, "three"), 0);  // exclude
    EXPECT_EQ(hits(), (std::vector<int>{1, 4}));
    ASSERT_EQ(find(23, "three"), 0);  // add
    EXPECT_EQ(hits(), (std::vector<int>{2, 3}));
    ASSERT_EQ(find(20, ""), 0);
    EXPECT_EQ(hits(), (std::vector<int>{1, 4}));
    // the hit list: onto 4, then back one
    int32_t n = 4;
    ASSERT_EQ(idb_get(db, "NOTES;", 12, st, "@", buf, &n), 0);
    EXPECT_EQ(st[3], 4);
    EXPECT_EQ(st[4], 2);
    EXPECT_EQ(st[7], 1);
    ASSERT_EQ(idb_get(db, "NOTES;", 6, st, "@", buf, nullptr), 0);
    EXPECT_EQ(st[3], 1);
    n = 1;
    ASSERT_EQ(idb_get(db, "NOTES;", 22, st, "@", buf, &n), 0);
    EXPECT_EQ(st[5], 1);
    ASSERT_EQ(idb_get(db, "NOTES;", 21, st, "@", buf, nullptr), 0);
    EXPECT_EQ(hits(), std::vector<int>{4});
    char word[33] = {};
    ASSERT_EQ(idb_get(db, "NOTES;", 28, st, "@", word, nullptr), 0);
    EXPECT_EQ(std::string(word, st[1]), "three");
    EXPECT_EQ(idb_get(db, "NOTES;", 29, st, "@", word, nullptr), 11);
    ASSERT_EQ(idb_close(db, "", 1, st), 0);
    idb__exit();
}

}  // namespace
