// The database calls against a scripted stand-in server on loopback: the
// open with its schema root and redirects, DBINFO answers from the cached
// schema, the checks of bulk replies, lock descriptors as they travel,
// transaction levels, set maintenance and DBCLOSE on a dead connection.
#include "client.h"
#include "dbstandin.h"
#include "idbapi.h"
#include "idbctl.h"
#include "idbctx.h"
#include "idbutil.h"
#include "rootimg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace standin;

namespace {

// The sequence number is the first word of a request. Scripted replies have to echo it.
int seq_of(const Frame& f, bool big)
{
    Dec d(f.payload, big);
    return d.i16();
}

// A request starts with three 16-bit words in the server's byte order, the code being the third.
// That is why the tests below begin reading a request body at byte 6.
int code_of(const Frame& f, bool big)
{
    Dec d(f.payload, big);
    d.i16();
    d.i16();
    return d.i16();
}

// The open reply: [redirect text], status words, align(4), the root.
Bytes open_reply(int seq, bool big, const root_img* root, const char* redirect = nullptr, int32_t st0 = 0)
{
    Enc e(big);
    e.i16(seq).i16(0);
    // A null redirect leaves the field out altogether, while an empty one is sent as a field that
    // redirects nowhere.
    if (redirect)
        e.str(redirect);
    e.i16(0x3ff);
    // The ten words become the caller's status array. The last one, 7, is the server's own dbid,
    // and a test looks for it in st[9].
    int32_t w[10] = {st0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    for (int32_t x : w)
        e.i32(x);
    if (root && st0 == 0) {
        // The padding is 1 to 4 bytes, never 0: a reply that is already aligned still gets four.
        // Without a redirect field, 2 + 2 + 2 + 40 = 46 bytes are padded by 2 to 48.
        size_t pad = 4 - e.b.size() % 4;
        for (size_t i = 0; i < pad; i++)
            e.u8(0);
        e.i32((int64_t)root->b.size()).raw(root->b);
    }
    return e.b;
}

// Fixture with one scripted server and an initialised client. A test sets hello, root or on and
// then starts srv itself. The handler reads root and on when a request arrives, so they can also
// be changed between calls. If on returns an empty list, the request falls through to the default
// answers.
struct Calls : ::testing::Test {
    Server srv;
    idb_status st{};
    root_img root = demo_root(10);
    // Every request after the hello answered by this (null: status zeros).
    std::function<std::vector<Out>(const Frame&, int code)> on;
    void SetUp() override
    {
        // Settings and environment belong to the process and outlast a test, so each test starts
        // by putting them into a known state.
        idb_settings_.api_compat = 0;
        idb_settings_.server_charset = -1;
        unsetenv("KV_DBREDIRECT");
        ASSERT_EQ(idb__init(), 0);
        srv.handler = [this](const Frame& f) -> std::vector<Out> {
            // Frame 0 of a connection is the hello. It has no request code, so it must be answered
            // before code_of is applied.
            if (f.index == 0)
                return srv.answer(f);
            int code = code_of(f, srv.big());
            if (on) {
                std::vector<Out> o = on(f, code);
                if (!o.empty())
                    return o;
            }
            // The reply has to match the hello: the redirect field is present exactly when the
            // server offered CAP_REDIRECT.
            if (code == 1)
                return {Out::payload(open_reply(seq_of(f, srv.big()), srv.big(), &root,
                                                (srv.hello.caps & CAP_REDIRECT) ? "" : nullptr))};
            return srv.answer(f);
        };
    }
    void TearDown() override
    {
        // Several tests leave databases open, so the client shuts down first, while the server is
        // still there to answer.
        idb__exit();
        srv.stop();
        unsetenv("KV_DBREDIRECT");
    }
    std::string base(const Server& s, const char* db = "DEMO") { return "127.0.0.1:" + s.service() + "/" + db; }
    int open(int mode = 1) { return idb_open(base(srv).c_str(), "", mode, st); }
};

// A 24-byte name argument for the calls. A text may have at most 24 characters and is followed by
// zeros. The number form stores a native 32-bit integer, followed by blanks.
struct qual {
    char b[24];
    explicit qual(const char* s) { std::memset(b, 0, sizeof b); std::memcpy(b, s, std::strlen(s)); }
    explicit qual(int32_t n) { std::memset(b, ' ', sizeof b); std::memcpy(b, &n, 4); }
};

}  // namespace

TEST_F(Calls, OpenKeepsTheSchemaInEitherByteOrder)
{
    for (bool big : {false, true}) {
        Server s;
        s.hello.big = big;
        // The root image has to be built in the byte order that the hello announces, because the
        // client decodes both in the same way.
        root_img r = demo_root(10, big);
        s.handler = [&](const Frame& f) -> std::vector<Out> {
            if (f.index == 0 || code_of(f, big) != 1)
                return s.answer(f);
            return {Out::payload(open_reply(seq_of(f, big), big, &r))};
        };
        s.start();
        int id = idb_open(base(s).c_str(), "", 1, st);
        ASSERT_GT(id, 0) << big;
        EXPECT_EQ(st[9], 7) << "the server's dbid";
        const idb_global* g = idb__get_global(id, IDB_IFACE_CORV);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->sets[1].reclen, 20);
        EXPECT_EQ(idb__get_global(id, 12345), nullptr) << "an interface code of nobody";
        EXPECT_EQ(idb_capabilities(id, 2), 0) << "no transactions offered";
        // A known id without the capability answers 0, and an unknown id answers -1.
        EXPECT_EQ(idb_capabilities(id + 100, 2), -1);
        int32_t q = 0;
        EXPECT_EQ(idb_close(id, &q, 1, st), 0);
    }
}

TEST_F(Calls, RootOfAnUnknownVersionFailsTheOpen)
{
    root = demo_root(10);
    // The version is in the first four bytes of the root image. The rest stays intact, so the
    // version alone must make the open fail.
    int32_t v11 = 11 * 256;
    std::memcpy(root.b.data(), &v11, 4);
    srv.start();
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(st[0], S_REMOTE);
    EXPECT_EQ(st[9], R_SCHEMA);
    EXPECT_EQ(st[5], P_DBOPEN);
}

TEST_F(Calls, RedirectsAreFollowedOnlyToKnownHostsAndNotForEver)
{
    Server b;
    b.handler = [&](const Frame& f) -> std::vector<Out> {
        if (f.index == 0 || code_of(f, false) != 1)
            return b.answer(f);
        return {Out::payload(open_reply(seq_of(f, false), false, &root))};
    };
    b.start();
    std::string to;
    srv.hello.caps = CAP_REDIRECT;
    // The target is captured by reference, so each step below redirects elsewhere by assigning to
    // it. A redirecting reply carries no root.
    on = [&](const Frame& f, int code) -> std::vector<Out> {
        if (code != 1)
            return {};
        return {Out::payload(open_reply(seq_of(f, false), false, nullptr, to.c_str()))};
    };
    srv.start();
    // the host asked for: followed
    to = base(b);
    EXPECT_GT(open(), 0);
    // another host name: refused, unless KV_DBREDIRECT names it
    to = "localhost:" + b.service() + "/DEMO";
    // The name reaches the same machine, but hosts are compared as they are written, so it counts
    // as a different one.
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(st[0], S_REMOTE);
    EXPECT_EQ(st[9], R_CONNECT);
    setenv("KV_DBREDIRECT", "other, localhost", 1);
    EXPECT_GT(open(), 0);
    // a server that sends the client back to itself: four redirects, then
    // the open fails
    to = base(srv);
    // Earlier steps have already left opens in the frame list. Only those after this point count:
    // the first open and four redirected ones.
    size_t before = srv.frames().size();
    EXPECT_EQ(open(), -1);
    int opens = 0;
    auto frames = srv.frames();
    for (size_t i = before; i < frames.size(); i++)
        if (frames[i].index > 0 && code_of(frames[i], false) == 1)
            opens++;
    EXPECT_EQ(opens, 5);
}

TEST_F(Calls, InfoAnswersFromTheSchema)
{
    srv.start();
    int id = open(1);
    ASSERT_GT(id, 0);
    int32_t a[64];
    // The buffer is filled with 0x55 before each call, so a word that still reads 0x55555555 was
    // not written.
    auto info = [&](const void* q, int mode, int len = 0) {
        std::memset(a, 0x55, sizeof a);
        return idb_info(id, q, mode, st, a, len);
    };
    qual none("");
    ASSERT_EQ(info(none.b, 203), 0);
    // A list is a count followed by set numbers, negative where the set can be written. Four words
    // make the 16 bytes in st[1].
    EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{3, -1, -2, 3}));
    EXPECT_EQ(st[1], 16);
    // The call is recorded as 402 plus 4096 times the open mode, here 4498.
    EXPECT_EQ(st[5], 402 + 4096 * 1);
    // a list that does not fit: the count, then status 50 with the length
    qual cust("CUSTOMERS");
    // Eight bytes hold the count but not the three entries after it, so only the count is stored.
    // st[1] still tells the caller that 16 bytes are needed.
    EXPECT_EQ(info(cust.b, 104, 8), S_BUFFER);
    EXPECT_EQ(a[0], 3);
    EXPECT_EQ(a[1], 0x55555555);
    EXPECT_EQ(st[1], 16);
    EXPECT_EQ(info(cust.b, 104, 3), S_BUFFER);
    EXPECT_EQ(a[0], 0x55555555) << "less than a count word: nothing written";
    ASSERT_EQ(info(qual("AMOUNT").b, 102), 0);
    // An item's type letter follows its 16-byte name, hence byte 16.
    EXPECT_EQ(((const char*)a)[16], 'L');
    EXPECT_EQ(a[5], 8);
    ASSERT_EQ(info(qual("BALANCE").b, 102), 0);
    EXPECT_EQ(((const char*)a)[16], 'D');
    EXPECT_EQ(info(none.b, 999), -1);
    EXPECT_EQ(st[0], S_BAD_MODE);
    EXPECT_EQ(info(qual("NOPE").b, 101), -1);
    EXPECT_EQ(st[0], S_BAD_ARG);
    // paths: the detail set names its master and its search and sort items
    ASSERT_EQ(info(qual("ORDERS").b, 303), 0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{1, -1, 1, 5}));
    ASSERT_EQ(info(cust.b, 303), 0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{1, -2, 1, 5}))
        << "a master takes the sort item from the detail's path back";
    // The second word names the master that the key leads to. A master has none and gives 0;
    // ORDERS gives -1, which is CUSTOMERS, negative because it is writable.
    ASSERT_EQ(info(cust.b, 302), 0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 2), (std::vector<int32_t>{1, 0}));
    ASSERT_EQ(info(qual("ORDERS").b, 302), 0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 2), (std::vector<int32_t>{1, -1}));
    // The integer form of qual asks for the index by its number. It is the same 6 that mode 504
    // lists for ORDERS below.
    ASSERT_EQ(info(qual(6).b, 502), 0);
    EXPECT_EQ(a[4], 1);
    EXPECT_EQ(a[5], 2);
    EXPECT_EQ(a[6], 20);
    ASSERT_EQ(info(qual("ORDERS").b, 504), 0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 2), (std::vector<int32_t>{1, 6}));
    // full-text: field number 7 of ORDERS; 515 by name finds the set
    ASSERT_EQ(info(qual("NOTES").b, 515), 0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 2), (std::vector<int32_t>{1, -2}));
    // This qualifier combines a set number in the first four bytes with a field name behind it.
    char pair[24];
    std::memset(pair, ' ', sizeof pair);
    int32_t two = 2;
    std::memcpy(pair, &two, 4);
    std::memcpy(pair + 4, "NOTES", 5);
    ASSERT_EQ(info(pair, 511), 0);
    EXPECT_EQ(a[0], 7);
    ASSERT_EQ(info(qual("owner").b, 602), 0);
    EXPECT_EQ(a[0], 7);
    EXPECT_STREQ((const char*)(a + 1), "sales");
    EXPECT_EQ(st[1], 5 + 8);
    // the automatic master CODES-A is read only: positive in lists, and the
    // same database in mode 8 reports every set positive
    int32_t q = 0;
    idb_close(id, &q, 1, st);
    id = open(8);
    ASSERT_EQ(info(none.b, 203), 0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{3, 1, 2, 3}));
    idb_close(id, &q, 1, st);
    id = open(3);
    ASSERT_EQ(info(none.b, 103), 0);
    EXPECT_EQ(st[5], 402 + 12288);
}

TEST_F(Calls, BulkRepliesAreChecked)
{
    srv.hello.caps = CAP_CACHE;
    // Each row is a bulk reply that must be refused. In the last one 2^30 entries of 2^18 bytes
    // make 2^48, whose low 32 bits are all zero, so a 32-bit product would pass as an empty block.
    struct {
        int32_t count, esize;
        int32_t want0, want9;
    } cases[] = {
        {1000, 40, S_REMOTE, R_OVERFLOW},      // 40,000 bytes: more than a block
        {0, 40, S_REMOTE, R_OVERFLOW},         // no record at all
        {2, 8, S_REMOTE, R_OVERFLOW},          // entries smaller than a record
        {0x40000000, 0x40000, S_REMOTE, R_OVERFLOW},  // a product that overflows 32 bits
    };
    // The handler captures k by reference, so the loop below selects which bad reply the server
    // sends.
    size_t k = 0;
    on = [&](const Frame& f, int code) -> std::vector<Out> {
        int seq = seq_of(f, false);
        if (code == 8) {
            // a plain get of CUSTOMERS: status, align, the record
            Enc e(false);
            e.i16(seq).i16(0).i16(0x3ff);
            // Word 1 is the record length: 6 bytes of key, 20 of name and 4 of balance make 30.
            // The 8-byte entries in the table are therefore too small.
            int32_t w[10] = {0, 30, 0, 1, 0, 1, 0, 0, 0, 0};
            for (int32_t x : w)
                e.i32(x);
            size_t pad = 4 - e.b.size() % 4;
            for (size_t i = 0; i < pad; i++)
                e.u8(0);
            e.raw("C00001").raw(std::string(20, 'n')).i32(5);
            return {Out::payload(e.b)};
        }
        if (code == 21) {
            // In a bulk reply word 1 is the size of an entry and word 2 the number of entries.
            int32_t w[10] = {0, cases[k].esize, cases[k].count, 9, 0, 0, 0, 0, 0, 0};
            return {Out::payload(status_reply(seq, false, w))};
        }
        return {};
    };
    srv.start();
    qual cust("CUSTOMERS");
    uint8_t rec[64];
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        // a fresh open for each case: the third read of a run is the first
        // bulk read
        int id = open(1);
        ASSERT_GT(id, 0);
        ASSERT_EQ(idb_get(id, cust.b, 2, st, "@", rec, nullptr), 0);
        ASSERT_EQ(idb_get(id, cust.b, 2, st, "@", rec, nullptr), 0);
        EXPECT_EQ(idb_get(id, cust.b, 2, st, "@", rec, nullptr), -1) << k;
        EXPECT_EQ(st[0], cases[k].want0) << k;
        EXPECT_EQ(st[9], cases[k].want9) << k;
        int32_t q = 0;
        idb_close(id, &q, 1, st);
    }
}

TEST_F(Calls, LockDescriptorsAreCheckedAndConverted)
{
    // The hello and the root must both be big-endian, or the client would misread the schema.
    srv.hello.big = true;
    root = demo_root(10, true);
    srv.start();
    int id = open(1);
    ASSERT_GT(id, 0);
    // One descriptor: set, item, operator, value.
    auto desc = [](const char* set, const char* item, const char* op, const std::string& val, int dlen = -1) {
        std::string d(4, '\0');
        auto part = [&](const char* p) {
            std::string s(16, ' ');
            std::memcpy(&s[0], p, std::strlen(p));
            d += s;
        };
        part(set);
        if (item) {
            part(item);
            if (op) {
                d += op;
                d += val;
            }
        }
        // The descriptor length includes its own four bytes but not the padding added below. A
        // dlen of 0 or more replaces it with a false length and leaves the text as it is.
        int32_t D = dlen >= 0 ? dlen : (int32_t)d.size();
        std::memcpy(&d[0], &D, 4);
        while (d.size() % 4)
            d += ' ';
        // The leading word counts the padded descriptor without itself. For the good case 4 + 16 +
        // 16 + 2 + 4 = 42 is padded to 44.
        int32_t L = (int32_t)d.size();
        return std::string((const char*)&L, 4) + d;
    };
    int16_t ten = 10;
    std::string i2((const char*)&ten, 2);
    struct {
        const char* what;
        std::string list;
        // The expected st[0] of a failed lock, or 0 for one that is granted.
        int want;
    } cases[] = {
        {"set and item @", desc("@", "@", nullptr, ""), 0},
        {"@ with 40 bytes", desc("@", "@", nullptr, "", 40), -122},
        {"too short", desc("CUSTOMERS", nullptr, nullptr, "", 12), -124},
        {"unknown set", desc("NOSET", nullptr, nullptr, ""), -125},
        {"unknown item", desc("ORDERS", "NOITEM", "= ", i2), -126},
        {"item of another set", desc("CUSTOMERS", "CODES", "= ", i2), -127},
        {"compound item", desc("ORDERS", "CODES", "= ", i2), -127},
        {"item not in the set", desc("CUSTOMERS", "AMOUNT", "= ", std::string(8, '\0')), -126},
        {"bad operator", desc("CUSTOMERS", "BALANCE", "<>", std::string(4, '\0')), -123},
        {"odd numeric length", desc("CUSTOMERS", "BALANCE", ">=", std::string(3, '\0')), -128},
        {"good", desc("CUSTOMERS", "BALANCE", ">=", std::string("\x01\x02\x03\x04", 4)), 0},
    };
    for (auto& c : cases) {
        size_t before = srv.frames().size();
        int r = idb_lock(id, c.list.data(), 5, st);
        EXPECT_EQ(r == 0 ? 0 : st[0], c.want) << c.what;
        bool sent = srv.frames().size() > before;
        EXPECT_EQ(sent, c.want == 0) << c.what << ": a failed check sends nothing";
    }
    // The good descriptor as it travelled to a big-endian server: lengths
    // and the set and item numbers big-endian, the value reversed.
    Frame f = srv.frames().back();
    Dec d(f.payload, true);
    // Header, dbid and mode end at byte 9, so the object starts at the next multiple of four, byte
    // 12.
    d.pos = 6 + 2 + 1;  // header, dbid, mode
    while (d.pos % 4)
        d.pos++;
    d.i32();  // object size
    EXPECT_EQ(d.i32(), 44) << "total length";
    EXPECT_EQ(d.i32(), 42) << "descriptor length";
    EXPECT_EQ(d.i32(), 1) << "CUSTOMERS as its number";
    // Names keep their 16-byte field on the wire. The number fills the first four bytes and the
    // other 12 are skipped; after the item the two operator bytes are skipped as well.
    d.pos += 12;
    EXPECT_EQ(d.i32(), 3) << "BALANCE as its number";
    d.pos += 12 + 2;
    EXPECT_EQ(Bytes(f.payload.begin() + (long)d.pos, f.payload.begin() + (long)d.pos + 4), (Bytes{4, 3, 2, 1}));
    // Unknown dbid and bad modes.
    EXPECT_EQ(idb_lock(999, "", 1, st), -1);
    EXPECT_EQ(st[0], S_BAD_DBID);
    EXPECT_EQ(idb_lock(id, "", 7, st), -1);
    EXPECT_EQ(st[0], S_BAD_MODE);
}

TEST_F(Calls, TransactionLevelsWithoutTransactionServers)
{
    srv.start();
    ASSERT_GT(open(1), 0);
    // Twenty levels are allowed and take the ids 10 to 29.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(idb_begin(nullptr, 1, st), 0);
        EXPECT_EQ(st[1], 10 + i) << "ids run from 10";
        EXPECT_EQ(st[2], i + 1);
    }
    // Running out of levels or having no transaction is the return value itself. A bad id or mode
    // returns -1 and puts its code in st[0].
    EXPECT_EQ(idb_begin(nullptr, 1, st), S_NESTING);
    // back to the level below id 11 (level 2): level 1
    EXPECT_EQ(idb_rollback(11, 2, st), 0);
    EXPECT_EQ(st[2], 1);
    EXPECT_EQ(idb_rollback(55, 2, st), -1);
    EXPECT_EQ(st[0], S_BAD_ARG);
    // Mode 2 needs the id of an open level, and 0 is not one.
    EXPECT_EQ(idb_rollback(0, 2, st), -1);
    EXPECT_EQ(idb_commit(1, st), 0);
    EXPECT_EQ(st[8], 12) << "one connection ends the outermost level in one phase";
    EXPECT_EQ(idb_commit(1, st), S_NOTRANS);
    EXPECT_EQ(idb_rollback(0, 1, st), S_NOTRANS);
    EXPECT_EQ(idb_begin(nullptr, 2, st), -1);
    EXPECT_EQ(st[0], S_BAD_MODE);
}

TEST_F(Calls, CommitOnOneTransactionServerIsOnePhase)
{
    srv.hello.caps = CAP_TRANSACTIONS;
    srv.start();
    ASSERT_GT(open(1), 0);
    ASSERT_EQ(idb_begin("work", 1, st), 0);
    ASSERT_EQ(idb_commit(1, st), 0);
    std::vector<int> codes;
    for (const Frame& f : srv.frames())
        if (f.index > 0)
            codes.push_back(code_of(f, false));
    // With a single server the pre-commit already completes the transaction, so a further request
    // after 17 would be an error.
    EXPECT_EQ(codes, (std::vector<int>{1, 15, 17})) << "open, begin, pre-commit; no final commit";
    Frame last = srv.frames().back();
    Dec d(last.payload, false);
    d.pos = 6;
    // The first body byte is 12, the value that st[8] showed after the one-phase commit in the
    // test before.
    EXPECT_EQ(d.u8(), 12);
    EXPECT_EQ(d.u8(), 1);
}

TEST_F(Calls, SetMaintenanceClosesTheDatabase)
{
    srv.start();
    int id = open(13);
    ASSERT_GT(id, 0);
    qual cust("CUSTOMERS");
    // This refusal must leave the database open, because the erase below still uses the same id.
    EXPECT_EQ(idb_get(id, cust.b, 2, st, "@", nullptr, nullptr), -1);
    EXPECT_EQ(st[0], S_BAD_MODE) << "no record calls in mode 13";
    int sets[] = {1, 3};
    EXPECT_EQ(idb_erase(id, 1, st, 2, sets), 0);
    Frame f = srv.frames().back();
    EXPECT_EQ(code_of(f, false), 12);
    EXPECT_EQ(idb_erase(id, 1, st, 2, sets), -1);
    EXPECT_EQ(st[0], S_BAD_DBID) << "closed after the call";
    id = open(13);
    EXPECT_EQ(idb_purge(id, 3, st, 0, nullptr), -1);
    EXPECT_EQ(st[0], S_BAD_MODE);
    // Mode 1 would be valid here. The call fails because the purge with mode 3 has already closed
    // the database.
    EXPECT_EQ(idb_purge(id, 1, st, 0, nullptr), -1);
    EXPECT_EQ(st[0], S_BAD_DBID) << "a bad mode closes it too";
}

TEST_F(Calls, CloseOnADeadConnectionIsLocal)
{
    bool hang = false;
    on = [&](const Frame&, int code) -> std::vector<Out> {
        // Opens are exempt, and the flag is raised only once the open is done, so the connection
        // breaks on the first record call.
        if (hang && code != 1)
            return {Out::hangup()};
        return {};
    };
    srv.start();
    int id = open(3);
    ASSERT_GT(id, 0);
    hang = true;
    qual cust("CUSTOMERS");
    uint8_t rec[64];
    EXPECT_EQ(idb_get(id, cust.b, 2, st, "@", rec, nullptr), -1);
    EXPECT_EQ(st[0], S_REMOTE);
    EXPECT_EQ(idb_get(id, cust.b, 2, st, "@", rec, nullptr), -1);
    EXPECT_EQ(st[0], S_BAD_DBID) << "databases of a dead connection are not found";
    int32_t q = 0;
    // The local entry outlives the connection, so the first close succeeds without a server and
    // the second finds nothing to close.
    EXPECT_EQ(idb_close(id, &q, 1, st), 0);
    EXPECT_EQ(st[5], 403 + 4096 * 3);
    EXPECT_EQ(idb_close(id, &q, 1, st), -1);
}

// Records and keys travel in the server's byte order: a big-endian server
// sends and receives binary items big-endian, texts as they are.
TEST_F(Calls, RecordsTravelInTheServersByteOrder)
{
    srv.hello.big = true;
    root = demo_root(10, true);
    on = [&](const Frame& f, int code) -> std::vector<Out> {
        if (code != 8)
            return {};
        Enc e(true);
        e.i16(seq_of(f, true)).i16(0).i16(0x3ff);
        int32_t w[10] = {0, 30, 0, 4, 0, 1, 0, 0, 0, 0};
        for (int32_t x : w)
            e.i32(x);
        size_t pad = 4 - e.b.size() % 4;
        for (size_t i = 0; i < pad; i++)
            e.u8(0);
        e.raw("C00001").raw(std::string(20, 'n')).i32(0x01020304);
        return {Out::payload(e.b)};
    };
    srv.start();
    int id = open(1);
    ASSERT_GT(id, 0);
    qual cust("CUSTOMERS");
    uint8_t rec[30];
    ASSERT_EQ(idb_get(id, cust.b, 1, st, "@", rec, nullptr), 0);
    EXPECT_EQ(std::string((const char*)rec, 6), "C00001");
    int32_t bal;
    // The balance follows 6 bytes of key and 20 of name, at offset 26. It must have arrived in the
    // host's byte order.
    std::memcpy(&bal, rec + 26, 4);
    EXPECT_EQ(bal, 0x01020304);
    EXPECT_EQ(st[3], 4);
    // the same record put back: the balance big-endian on the wire
    ASSERT_EQ(idb_put(id, cust.b, 1, st, "@", rec), 0);
    Frame f = srv.frames().back();
    ASSERT_EQ(code_of(f, true), 6);
    const Bytes& p = f.payload;
    ASSERT_GE(p.size(), 4u);
    // The record is the last part of the request, so its 30 bytes are found by counting back from
    // the end.
    EXPECT_EQ(Bytes(p.end() - 4, p.end()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(std::string(p.end() - 30, p.end() - 24), "C00001");
    // a key shorter than its text element is cut to the argument: an
    // index find of "Smi" sends a key of three bytes
    uint8_t arg[8];
    int32_t n = 3;
    std::memcpy(arg, &n, 4);
    std::memcpy(arg + 4, "Smi", 3);
    ASSERT_EQ(idb_find(id, qual("ORDERS").b, 2, st, qual("BYNAME").b, arg), 0);
    Frame k = srv.frames().back();
    Dec d(k.payload, true);
    // The index number is at byte 11 and ends at 13, so the key object starts at byte 16. Its size
    // of 7 is the four-byte key length plus the three characters.
    d.pos = 6 + 2 + 2 + 1;
    EXPECT_EQ(d.i16(), 6) << "the index number";
    while (d.pos % 4)
        d.pos++;
    EXPECT_EQ(d.i32(), 7);
    EXPECT_EQ(d.i32(), 3);
    EXPECT_EQ(std::string((const char*)&k.payload[d.pos], 3), "Smi");
}

// Checks that the record calls make themselves, before any request.
TEST_F(Calls, LocalChecksSendNothing)
{
    srv.start();
    int id = open(1);
    int ro = open(8);
    ASSERT_GT(id, 0);
    ASSERT_GT(ro, 0);
    uint8_t rec[64] = {};
    uint8_t arg[8] = {};
    // The calls are kept as functions so that each one runs inside the loop, after the frames have
    // been counted.
    struct {
        const char* what;
        std::function<int()> call;
        int32_t want;
    } cases[] = {
        {"put on an automatic master", [&] { return idb_put(id, qual("CODES-A").b, 1, st, "@", rec); }, S_AUTOMASTER},
        {"put in open mode 8", [&] { return idb_put(ro, qual("CUSTOMERS").b, 1, st, "@", rec); }, S_READONLY},
        {"put mode 2", [&] { return idb_put(id, qual("CUSTOMERS").b, 2, st, "@", rec); }, S_BAD_MODE},
        {"update of a read-only set", [&] { return idb_update(id, qual("CODES-A").b, 1, st, "@", rec); }, S_AUTOMASTER},
        {"delete mode 2", [&] { return idb_delete(id, qual("CUSTOMERS").b, 2, st); }, S_BAD_MODE},
        {"get mode 7 on a detail set", [&] { return idb_get(id, qual("ORDERS").b, 7, st, "@", rec, arg); }, S_BAD_MODE},
        {"get of an unknown set", [&] { return idb_get(id, qual("NOPE").b, 2, st, "@", rec, nullptr); }, S_BAD_ARG},
        {"find mode 10 on an index name", [&] { return idb_find(id, qual("ORDERS").b, 10, st, qual("BYNAME").b, arg); }, S_BAD_ARG},
        {"find mode 9", [&] { return idb_find(id, qual("ORDERS").b, 9, st, qual("CUST-NO").b, arg); }, S_BAD_MODE},
        {"FTCGETW without the capability", [&] { return idb_get(id, qual("ORDERS").b, 28, st, "@", rec, nullptr); }, S_REMOTE},
        {"unknown dbid", [&] { return idb_get(999, qual("ORDERS").b, 2, st, "@", rec, nullptr); }, S_BAD_DBID},
    };
    for (auto& c : cases) {
        size_t before = srv.frames().size();
        // Status words left by an earlier call could otherwise satisfy the check of st[5] after
        // the loop.
        st[5] = st[8] = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(st[0], c.want) << c.what;
        EXPECT_EQ(srv.frames().size(), before) << c.what << ": nothing sent";
    }
    EXPECT_EQ(st[5], P_DBGET);
    // Later rows have overwritten the status, so the call is repeated to see its details. Mode 28
    // goes through idb_get but reports itself as P_FTCGETW.
    idb_get(id, qual("ORDERS").b, 28, st, "@", rec, nullptr);
    EXPECT_EQ(st[9], R_NOCAP);
    EXPECT_EQ(st[5], P_FTCGETW);
}
