// The database server against bad and unwelcome clients: garbage, huge
// frames, broken bodies, stalls and disconnects cost only their own
// session; logons, users' access and database names are checked. And the
// client library's own protocol engine connects and logs on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"
#include "../../kvdb/client/api/client.h"
#include "../../kvdb/client/api/control.h"
#include "../../kvdb/client/api/server.h"

namespace {

// Set numbers follow the schema's order, with PARTS as number 2. CUST_LEN is CUSTNO (4 bytes) +
// NAME (20) + CITY (12).
enum { CUSTOMERS = 1, ORDERS = 3 };
enum { CUST_LEN = 36 };


// Puts the payload's length in front as four bytes, high byte first. The length does not count
// itself: the 20 bytes of "HELLO WORLD AND MORE" get 00 00 00 14.
std::string frame(const std::string& payload)
{
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
    return f + payload;
}


// Reads and drops whatever arrives until recv returns 0, an orderly close. A timeout or an error
// gives false. The limit applies to each recv, so a peer that keeps sending extends the wait. The
// caller still owns fd.
bool peer_closes(int fd, int ms = 3000)
{
    // tv_usec must stay below a million, hence the split: 1500 ms becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0)
            return true;
        if (r < 0)
            return false;
    }
}

// Each test gets its own server and one logged-on session, good, with the shop open. Tests
// misbehave on other connections and then check that good is unharmed.
class DbProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The user "empty" has a password entry but no USER line here, so it can log on but not
        // open the shop.
        std::string schema = std::string(dbsrv_shop_schema()) +
                             "USERS\n"
                             "  USER test WRITE *\n"
                             "  USER clerk READ customers WRITE orders\n"
                             "  USER reader READ customers\n";
        ASSERT_TRUE(h.create(schema));
        // The short stall limit lets the stall test see its session end within its four-second
        // wait.
        ASSERT_TRUE(h.start({"--stall-seconds", "1"})) << h.log();
        ASSERT_TRUE(good.connect(h.port()));
        ASSERT_EQ(good.open("shop", 1, &db), 0);
    }
    // The well-behaved session still works.
    void good_still_works()
    {
        std::string rec;
        // A repeated CUSTNO would be refused with 43, so n rises with each call. The read by key
        // then proves that the new record was stored.
        EXPECT_EQ(good.put(db, CUSTOMERS, shop_customer(++n)), 0);
        EXPECT_EQ(good.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(n)), 0);
    }
    dbsrv_harness h{"test:secret\nclerk:c1\nreader:r1\nempty:\n"};
    wire_client good;
    int db = 0;
    int n = 0;
};

TEST_F(DbProtocol, BadFramesEndOnlyTheirSession)
{
    struct bad {
        const char* what;
        std::string bytes;
        bool after_hello;
    };
    std::string huge = "\x7f\xff\xff\xff";
    // Strings holding zero bytes are built with an explicit length, since a plain literal would
    // end at the first zero.
    const bad cases[] = {
        {"not a hello", frame("HELLO WORLD AND MORE"), false},
        {"huge frame", huge, false},
        {"huge frame after hello", huge, true},
        {"truncated put", frame(std::string("\x01\x00\x03\x00\x06\x00\x01\x00", 8)), true},
        {"unknown class", frame(std::string("\x01\x00\x63\x00\x01\x00", 6)), true},
        {"header only half", frame(std::string("\x01\x00", 2)), true},
    };
    for (const bad& b : cases) {
        wire_client x;
        // connect completes hello and logon, so cases that must fail before that need a bare
        // socket.
        if (b.after_hello) {
            ASSERT_TRUE(x.connect(h.port())) << b.what;
            ASSERT_TRUE(x.send_raw(b.bytes)) << b.what;
            EXPECT_TRUE(x.closed_by_peer()) << b.what;
        } else {
            int fd = wire_raw_connect(h.port());
            ASSERT_GE(fd, 0);
            // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE
            // that would kill the test program.
            ASSERT_EQ(send(fd, b.bytes.data(), b.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.bytes.size()));
            EXPECT_TRUE(peer_closes(fd)) << b.what;
            close(fd);
        }
        good_still_works();
    }
}

TEST_F(DbProtocol, StallsAndDisconnectsCostNothing)
{
    // half a request, then silence: the session ends after the stall time
    wire_client stall;
    ASSERT_TRUE(stall.connect(h.port()));
    // The prefix 0x40 announces 64 bytes but only two follow, leaving the server waiting for 62
    // more.
    ASSERT_TRUE(stall.send_raw(std::string("\x00\x00\x00\x40\x01\x00", 6)));
    good_still_works();
    EXPECT_TRUE(stall.closed_by_peer(4000));
    // half a request, then gone
    {
        wire_client gone;
        ASSERT_TRUE(gone.connect(h.port()));
        ASSERT_TRUE(gone.send_raw(std::string("\x00\x00\x00\x40\x01\x00", 6)));
    }
    good_still_works();
    // many sessions that say nothing at all
    std::vector<int> idle;
    // These sockets stay open, without a hello, during the next check; closing them all at once is
    // checked separately.
    for (int i = 0; i < 100; i++)
        idle.push_back(wire_raw_connect(h.port()));
    good_still_works();
    for (int fd : idle)
        close(fd);
    good_still_works();
}

TEST_F(DbProtocol, LogonIsChecked)
{
    wire_client x;
    EXPECT_FALSE(x.connect(h.port(), "test", "wrong"));
    // the session stays, but nothing works before a good logon
    int d = 0;
    EXPECT_EQ(x.open("shop", 1, &d), -5);
    // An unknown user gets the same status, -4, that a wrong password gives in the client engine
    // test below.
    EXPECT_EQ(x.logon("nobody", "secret"), -4);
    EXPECT_EQ(x.logon("test", "secret"), 0);
    EXPECT_EQ(x.open("shop", 1, &d), 0);
    wire_client e;
    EXPECT_TRUE(e.connect(h.port(), "empty", ""));
}

TEST_F(DbProtocol, UsersSeeTheirSets)
{
    wire_client clerk, reader, empty;
    ASSERT_TRUE(clerk.connect(h.port(), "clerk", "c1"));
    ASSERT_TRUE(reader.connect(h.port(), "reader", "r1"));
    ASSERT_TRUE(empty.connect(h.port(), "empty", ""));
    int dc = 0, dr = 0, de = 0;
    ASSERT_EQ(clerk.open("shop", 1, &dc), 0);
    ASSERT_EQ(reader.open("shop", 1, &dr), 0);
    EXPECT_EQ(empty.open("shop", 1, &de), -5);  // no set at all
    // The refused put stores nothing, so key 1 is still free for good's put on the next line,
    // which gives reader a record to find.
    EXPECT_EQ(clerk.put(dc, CUSTOMERS, shop_customer(1)), -23);
    EXPECT_EQ(good.put(db, CUSTOMERS, shop_customer(1)), 0);
    std::string rec;
    EXPECT_EQ(reader.get(dr, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(1)), 0);
    EXPECT_EQ(reader.get(dr, ORDERS, 2, 24, &rec), -21);
    // the root tells each user its access: CUSTOMERS is read-only for clerk
    size_t set0 = 7 + 7 * 8;
    // The root has 7 header words, then 7 items of 8 words, so the first set starts at word 63.
    // Its access is word 71, byte 284: 1 for read, 3 for write.
    EXPECT_EQ(get32(std::string(clerk.root.begin(), clerk.root.end()), 4 * (set0 + 8)), 1);
    EXPECT_EQ(get32(std::string(good.root.begin(), good.root.end()), 4 * (set0 + 8)), 3);
}

TEST_F(DbProtocol, DatabaseNamesStayInTheDataDirectory)
{
    // The file really exists, so its absence cannot be why "../outside" is refused.
    std::ofstream(h.dir() + "/../outside.corvdb") << "x";
    // Malformed names and the merely absent "nosuch" give the same -1, so the status does not tell
    // them apart.
    for (const char* name : {"../outside", "/etc/passwd", "a/b", "", "shop.corvdb", "..",
                             "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcde", "nosuch"}) {
        int d = 0;
        EXPECT_EQ(good.open(name, 1, &d), -1) << name;
    }
    int d = 0;
    // Names match in either case. Mode 8 is a read-only open; mode 7 is refused for its mode, not
    // its name.
    EXPECT_EQ(good.open("SHOP", 8, &d), 0);
    EXPECT_EQ(good.open("shop", 7, &d), -31);
    unlink((h.dir() + "/../outside.corvdb").c_str());
}

TEST(DbProtocolFiles, UsersFileMustBePrivate)
{
    dbsrv_harness h;
    ASSERT_TRUE(h.create(dbsrv_shop_schema()));
    // Mode 0644 lets others read the file. The server still starts, but the logon fails and the
    // log gives the reason.
    chmod((h.dir() + "/users").c_str(), 0644);
    ASSERT_TRUE(h.start());
    wire_client x;
    EXPECT_FALSE(x.connect(h.port()));
    EXPECT_NE(h.log().find("mode 0600"), std::string::npos) << h.log();
}

TEST(DbProtocolFiles, PasswdToolKeepsTheFilePrivate)
{
    dbsrv_harness h("");
    ASSERT_EQ(h.run({"passwd", "-d", h.dir(), "alice"}, nullptr, "pw1\n"), 0);
    ASSERT_EQ(h.run({"passwd", "-d", h.dir(), "bob"}, nullptr, "pw2\n"), 0);
    // Setting alice again must replace her password and leave bob's entry alone; the logons below
    // check both.
    ASSERT_EQ(h.run({"passwd", "-d", h.dir(), "alice"}, nullptr, "pw3\n"), 0);
    struct stat st;
    ASSERT_EQ(stat((h.dir() + "/users").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(h.create(dbsrv_shop_schema()));
    ASSERT_TRUE(h.start());
    wire_client a, b;
    EXPECT_FALSE(a.connect(h.port(), "alice", "pw1"));
    wire_client a2;
    EXPECT_TRUE(a2.connect(h.port(), "alice", "pw3"));
    EXPECT_TRUE(b.connect(h.port(), "bob", "pw2"));
}

// The client library's connection layer: hello, audit and logon of its
// own against the server.
TEST(DbProtocolClient, ClientEngineConnectsAndLogsOn)
{
    dbsrv_harness h;
    ASSERT_TRUE(h.create(dbsrv_shop_schema()));
    ASSERT_TRUE(h.start());
    // This returns 0 even for a wrong password, as the end of the test shows: the logon is judged
    // when a connection is opened.
    ASSERT_EQ(idb_logon("test", "secret"), 0);
    idb_status st = {};
    std::string port = h.port_text();
    idb_server* conn = idb__open_connection("127.0.0.1", port.c_str(), st);
    ASSERT_NE(conn, nullptr) << h.log();
    EXPECT_EQ(conn->revision, 20);
    EXPECT_TRUE(conn->capabilities & CAP_LOGON);
    EXPECT_TRUE(conn->capabilities & CAP_TRANSACTIONS);
    // an open through the engine's request framing
    Buffer* b = idb__new_request(conn, 3, 1);
    Buffer_Put_str(b, "shop");
    Buffer_Put_str(b, "");
    Buffer_Put_int8(b, 1);
    ASSERT_EQ(idb__call_server(conn), 0);
    // The reply is parsed as redirect string, status, then root, in that order. The string is
    // expected only with this capability, so it is asserted first.
    ASSERT_TRUE(conn->capabilities & CAP_REDIRECT);
    char* to = nullptr;
    ASSERT_EQ(Buffer_Get_lstr(b, &to, nullptr), 0);
    EXPECT_STREQ(to, "") << "the database is here";
    ASSERT_EQ(idb__get_status(b, st), 0);
    EXPECT_EQ(st[0], 0);
    EXPECT_GT(st[9], 0);
    uint32_t size = 0;
    const unsigned char* root = nullptr;
    Buffer_Get_align(b, 4);
    ASSERT_EQ(Buffer_Get_object(b, &size, &root), 0);
    int32_t version;
    // Copying the bytes avoids reading an int32_t through a pointer to unsigned char. The word is
    // 10 * 256 = 2560, so dividing by 256 gives version 10.
    std::memcpy(&version, root, 4);
    EXPECT_EQ(version / 256, 10);
    idb__release_connection(conn);
    // a wrong password fails the logon of a new connection
    idb__free_all_connections();
    ASSERT_EQ(idb_logon("test", "nope"), 0);
    EXPECT_EQ(idb__open_connection("127.0.0.1", port.c_str(), st), nullptr);
    EXPECT_EQ(st[0], -4);
}

}  // namespace
