// The server's guards against unwelcome clients: connections that never
// log on or sit idle, oversized frames before the logon, password guessing
// and clients that take every session.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"

namespace {

using clk = std::chrono::steady_clock;

std::string be16(int v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }
std::string be32(uint32_t n)
{
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string frame(const std::string& payload) { return be32(static_cast<uint32_t>(payload.size())) + payload; }
std::string bestr(const std::string& v) { return be16(static_cast<int>(v.size() + 1)) + v + std::string(1, '\0'); }
std::string hello() { return frame("KV.DBSRV" + be16(20) + be16(1234) + bestr("WIN32") + bestr("ISO8859/1") + bestr("t")); }

// A plain socket to the server, from a given loopback source address.

bool send_all(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until the peer closes (true) or ms pass (false); what arrived
// goes to *got.
bool peer_closes(int fd, int ms, std::string* got = nullptr)
{
    auto until = clk::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0)
            return true;
        if (r < 0)
            return errno == ECONNRESET;
        if (got)
            got->append(buf, r);
    }
}

// Whether bytes are waiting on a socket right now.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

double seconds_since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

class DbGuards : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (h.pg())
            GTEST_SKIP() << "the guards do not depend on the storage";
    }
    void start(const std::vector<std::string>& extra)
    {
        ASSERT_TRUE(h.create(dbsrv_shop_schema()));
        ASSERT_TRUE(h.start(extra)) << h.log();
    }
    dbsrv_harness h;
};

TEST_F(DbGuards, ConnectionsWithoutLogonAreClosed)
{
    start({"--logon-seconds", "1"});
    struct way {
        const char* what;
        std::string bytes;
    };
    const way ways[] = {
        {"says nothing", ""},
        {"hello only", hello()},
        {"half a hello", hello().substr(0, 10)},
    };
    std::vector<int> fds;
    for (const way& w : ways) {
        int fd = wire_raw_connect(h.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(w.bytes.empty() || send_all(fd, w.bytes));
        fds.push_back(fd);
    }
    wire_client failed;  // a logon that failed counts as none
    EXPECT_FALSE(failed.connect(h.port(), "test", "wrong"));
    wire_client good;
    ASSERT_TRUE(good.connect(h.port()));
    int db = 0;
    ASSERT_EQ(good.open("shop", 1, &db), 0);
    for (size_t i = 0; i < fds.size(); i++) {
        EXPECT_TRUE(peer_closes(fds[i], 5000)) << ways[i].what;
        close(fds[i]);
    }
    EXPECT_TRUE(failed.closed_by_peer(5000));
    // a logged-on session may sit idle: it is still served
    std::string rec;
    EXPECT_EQ(good.get(db, 1, 2, 36, &rec), 11);
}

TEST_F(DbGuards, IdleSessionsAreClosedWhenAsked)
{
    start({"--idle-seconds", "1"});
    wire_client idle, busy;
    ASSERT_TRUE(idle.connect(h.port()));
    ASSERT_TRUE(busy.connect(h.port()));
    int db = 0;
    ASSERT_EQ(busy.open("shop", 1, &db), 0);
    auto t0 = clk::now();
    std::string rec;
    while (seconds_since(t0) < 2.5) {
        ASSERT_EQ(busy.get(db, 1, 2, 36, &rec), 11) << "a session that keeps asking stays";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(idle.closed_by_peer(3000));
}

TEST_F(DbGuards, OversizedFramesBeforeTheLogonCloseAtOnce)
{
    start({});  // the stall limit (120 s) never ends these sessions here
    struct big {
        const char* what;
        std::string before;  // frames sent first
        uint32_t length;     // the length word of the frame that follows
    };
    const big cases[] = {
        {"hello of 257 bytes", "", 257},
        {"hello of 1 MiB", "", 1u << 20},
        {"logon of 4097 bytes", hello(), 4097},
        {"logon of 1 MiB", hello(), 1u << 20},
    };
    for (const big& b : cases) {
        int fd = wire_raw_connect(h.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, b.before + be32(b.length) + std::string(100, 'x'))) << b.what;
        auto t0 = clk::now();
        EXPECT_TRUE(peer_closes(fd, 5000)) << b.what;
        EXPECT_LT(seconds_since(t0), 5.0) << b.what;
        close(fd);
    }
    // many at once cost nothing lasting
    std::vector<int> fds;
    for (int i = 0; i < 50; i++) {
        int fd = wire_raw_connect(h.port());
        ASSERT_GE(fd, 0);
        send_all(fd, be32(1u << 20) + std::string(60000, 'x'));
        fds.push_back(fd);
    }
    for (int fd : fds) {
        EXPECT_TRUE(peer_closes(fd, 5000));
        close(fd);
    }
    // what is valid before the logon still passes: a long user name is
    // refused by its answer, and a logged-on session sends long frames
    wire_client x;
    EXPECT_FALSE(x.connect(h.port(), std::string(255, 'u'), std::string(255, 'p')));
    EXPECT_EQ(x.logon("test", "secret"), 0);
    int db = 0;
    ASSERT_EQ(x.open("shop", 1, &db), 0);
    EXPECT_EQ(x.put(db, 1, std::string(5000, 'r')), -21) << "a long record is answered, not cut off";
}

TEST_F(DbGuards, GuessingIsSlowedAndCutOff)
{
    start({});
    wire_client guess;
    EXPECT_FALSE(guess.connect(h.port(), "test", "guess0"));
    // the first failure is already answered late, each later one later
    std::vector<double> took;
    for (int i = 1; i <= 2; i++) {
        auto t0 = clk::now();
        EXPECT_EQ(guess.logon("test", "guess" + std::to_string(i)), -4);
        took.push_back(seconds_since(t0));
    }
    EXPECT_GE(took[0], 0.19);
    EXPECT_GE(took[1], 0.39);
    // three failures end the connection
    EXPECT_TRUE(guess.closed_by_peer(3000));
    // a new connection of the same address goes on where the last stopped,
    // while a good logon of that address is answered at once
    wire_client again;
    EXPECT_FALSE(again.connect(h.port(), "test", "guess3"));
    auto t0 = clk::now();
    again.deferred = true;
    again.logon("test", "guess4");  // sent only
    wire_client good;
    ASSERT_TRUE(good.connect(h.port()));
    EXPECT_FALSE(readable(again.fd())) << "the good logon did not wait for the guess";
    EXPECT_EQ(again.answer(), -4);
    EXPECT_GE(seconds_since(t0), 1.5) << "the fifth failure of the address waits 1.6 s";
    int db = 0;
    EXPECT_EQ(good.open("shop", 1, &db), 0);
}

TEST_F(DbGuards, SessionsAreLimitedPerAddressAndInAll)
{
    start({"--max-sessions-per-address", "2", "--max-sessions", "3"});
    // the answer to the hello of a new connection from an address
    auto hello_answer = [&](const char* from, int* keep = nullptr) {
        int fd = wire_raw_connect(h.port(), from);
        if (fd < 0)
            return std::string("no connection");
        send_all(fd, hello());
        std::string got;
        bool closed = peer_closes(fd, keep ? 300 : 3000, &got);
        if (keep && !closed)
            *keep = fd;
        else
            close(fd);
        return got;
    };
    auto a1 = std::make_unique<wire_client>(), a2 = std::make_unique<wire_client>();
    ASSERT_TRUE(a1->connect(h.port()));
    ASSERT_TRUE(a2->connect(h.port()));
    EXPECT_NE(hello_answer(nullptr).find("no more sessions for this address"), std::string::npos);
    int b1 = -1;
    std::string b = hello_answer("127.0.0.2", &b1);
    if (b == "no connection")
        GTEST_SKIP() << "no second loopback address";
    ASSERT_GE(b1, 0) << "another address is served";
    EXPECT_NE(b.find("POSIX"), std::string::npos) << "the hello was answered";
    std::string c = hello_answer("127.0.0.3");
    EXPECT_NE(c.find("no more sessions"), std::string::npos);
    EXPECT_EQ(c.find("address"), std::string::npos) << "the limit in all holds first";
    close(b1);
    // a session that ends frees its place
    a2.reset();
    bool again = false;
    for (int i = 0; i < 200 && !again; i++) {
        wire_client x;
        again = x.connect(h.port());
        if (!again)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(again);
}

}  // namespace
