// TCP utilities on loopback: error texts, service and host texts, listening
// with port retry, exact transfers, socket sets and polling.
#include "logcapture.h"
#include "tcputil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

// Exercises the tcp_* functions over real loopback sockets, with expected error numbers in the
// Winsock range even though the sockets are POSIX ones. TcpEnv brackets a test with tcp_init and
// tcp_exit, and Pair supplies both ends of a connection by listening, reading the port back with
// local_port, connecting and accepting. LogCapture objects live in the scope of the call under
// test, so its messages can be checked beside its return value.
struct TcpEnv : ::testing::Test {
    void SetUp() override { ASSERT_EQ(tcp_init(), 0); }
    void TearDown() override { tcp_exit(0); }
};

unsigned local_port(int s)
{
    unsigned port = 0;
    // EXPECT is used because an ASSERT cannot return from a function with a result; after a
    // failure the test goes on with whatever port holds.
    EXPECT_EQ(tcp_local_addr(s, nullptr, &port, nullptr), 0);
    return port;
}

// A connected pair over loopback: client end and server end.
struct Pair {
    int ls = -1, c = -1, s = -1;
    Pair()
    {
        ls = tcp_listen(nullptr);
        // Connecting before accepting works in one thread because the kernel completes the
        // handshake and queues the connection on the listening socket.
        c = tcp_connect("127.0.0.1", std::to_string(local_port(ls)).c_str());
        s = tcp_accept(ls);
    }
    ~Pair()
    {
        tcp_close(c);
        tcp_close(s);
        tcp_close_listen(ls);
    }
};

}  // namespace

TEST(TcpErrtext, TableAndMissingEntries)
{
    struct {
        int no;
        const char* text;
    } cases[] = {
        {0, "No Error"},
        {10000, "No Error"},
        {5, "[5] Message not found"},
        {10001, "[10001] Message not found"},
        {10048, "Address already in use"},
        {10061, "Connection refused"},
        {11001, "Host not found"},
        {11004, "Valid name, no data record of requested type"},
        {11005, "[11005] Message not found"},
    };
    // Both 0 and 10000 mean no error. A number without a text comes back in brackets, whether it
    // lies in a gap (10001) or just past 11004.
    for (auto& c : cases)
        EXPECT_STREQ(tcp_errtext(c.no), c.text) << c.no;
}

TEST_F(TcpEnv, ServiceTexts)
{
    // A leading digit makes the text a port number, so 12ab is a bad port and not an unknown
    // service. 05000 must be read as decimal: as octal it would give 2560. 65536 is one more than
    // 16 bits hold.
    struct {
        const char* text;
        int rc;
        unsigned port;
        const char* log;
    } cases[] = {
        {"0", -1, 0, "0: Invalid port number"},
        {"05000", 0, 5000, nullptr},
        {"65536", -1, 0, "65536: Invalid port number"},
        {"12ab", -1, 0, "12ab: Invalid port number"},
        {"corvdb-no-such-service", -1, 0, "Unable to map service name corvdb-no-such-service (tcp). [11004]"},
    };
    for (auto& c : cases) {
        LogCapture log("N2");
        unsigned port = 0;
        EXPECT_EQ(tcp_resolve_service(c.text, &port), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(port, c.port) << c.text;
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
    }
    // this system's own names resolve even without a services entry
    unsigned db = 0, dlg = 0;
    EXPECT_EQ(tcp_resolve_service("corvdb", &db), 0);
    EXPECT_NE(db, 0u);
    EXPECT_EQ(tcp_resolve_service("corvdlg", &dlg), 0);
    EXPECT_NE(dlg, 0u);
}

TEST_F(TcpEnv, HostTexts)
{
    uint32_t addr = 0;
    EXPECT_EQ(tcp_resolve_host("127.0.0.1", &addr), 0);
    // tcp_resolve_host gives the address in network byte order, unlike tcp_peer_addr, whose result
    // is compared below with a plain 0x7F000001.
    EXPECT_EQ(addr, htonl(0x7F000001));
    EXPECT_EQ(tcp_resolve_host("localhost", &addr), 0);
    EXPECT_EQ(ntohl(addr) >> 24, 127u);
    {
        LogCapture log("N1");
        EXPECT_EQ(tcp_resolve_host("1.2.3.x", &addr), -1);
        EXPECT_TRUE(log.has("1.2.3.x: Invalid IP address")) << log.text();
        EXPECT_FALSE(log.has("address.")) << "the resolver's text has no full stop";
    }
    {
        LogCapture log("N1");
        EXPECT_EQ(tcp_connect("1.2.3.x", "5000"), -1);
        EXPECT_TRUE(log.has("1.2.3.x: Invalid IP address.")) << log.text();
    }
    {
        LogCapture log("N1");
        EXPECT_EQ(tcp_resolve_host("no-such-host.invalid", &addr), -1);
        // Which of the four resolver errors comes back depends on the system's name service, so
        // the expected message is built from the number actually reported.
        int err = tcp_last_error();
        EXPECT_GE(err, 11001);
        EXPECT_LE(err, 11004);
        std::string want = "Unable to resolve host name no-such-host.invalid. [" +
                           std::to_string(err) + "] " + tcp_errtext(err);
        EXPECT_TRUE(log.has(want)) << log.text();
    }
}

TEST_F(TcpEnv, ConnectToClosedPortIsRefused)
{
    int ls = tcp_listen(nullptr);
    ASSERT_GE(ls, 0);
    unsigned port = local_port(ls);
    // Closing the listener leaves a port number that was valid a moment ago and now has nobody
    // listening, which is what makes the connect be refused.
    tcp_close_listen(ls);
    LogCapture log("N2");
    EXPECT_EQ(tcp_connect("127.0.0.1", std::to_string(port).c_str()), -1);
    EXPECT_EQ(tcp_last_error(), 10061);
    EXPECT_TRUE(log.has("Unable to connect remote host. [10061] Connection refused"))
        << log.text();
    EXPECT_TRUE(log.has("file ")) << "the failure names its source location";
}

TEST_F(TcpEnv, ListenRetriesOnBusyPort)
{
    int busy = tcp_listen(nullptr);
    ASSERT_GE(busy, 0);
    unsigned port = local_port(busy);
    std::string svc = std::to_string(port);
    {
        LogCapture log("N1");
        EXPECT_EQ(tcp_listen_retry(svc.c_str(), 0), -1);
        EXPECT_TRUE(log.has("Unable to bind address. [10048] Address already in use"))
            << log.text();
    }
    // The count is of further ports after the named one: with 40000 busy, 3 allows 40001 to 40003,
    // while the 0 above allows none.
    int s = tcp_listen_retry(svc.c_str(), 3);
    ASSERT_GE(s, 0) << "three further ports were all busy";
    unsigned got = local_port(s);
    EXPECT_GT(got, port);
    EXPECT_LE(got, port + 3);
    tcp_close_listen(s);
    tcp_close_listen(busy);
}

TEST_F(TcpEnv, ExactTransfersAndAddresses)
{
    Pair p;
    ASSERT_GE(p.c, 0);
    ASSERT_GE(p.s, 0);
    uint32_t a1, a2;
    unsigned p1, p2;
    char host[256];
    ASSERT_EQ(tcp_peer_addr(p.c, &a1, &p1, host), 0);
    ASSERT_EQ(tcp_local_addr(p.s, &a2, &p2, nullptr), 0);
    EXPECT_EQ(a1, 0x7F000001u);
    // The client's peer is the server end, so both calls must name the listening port.
    EXPECT_EQ(p1, p2);
    EXPECT_NE(host[0], 0);
    for (int s : {p.c, p.s}) {
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0) << "both ends send without delay";
    }

    std::vector<unsigned char> out(20000), in(20000);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (unsigned char)(i * 7);
    // The receiver needs its own thread: if the data outgrew the socket buffers, a send with
    // nobody reading would block for good. The join must come before in is compared.
    std::thread peer([&] { EXPECT_EQ(tcp_recv(p.s, in.data(), in.size()), 0); });
    EXPECT_EQ(tcp_send(p.c, out.data(), out.size()), 0);
    peer.join();
    EXPECT_EQ(in, out);
}

TEST_F(TcpEnv, KeepAliveOnAConnectedSocket)
{
    Pair p;
    EXPECT_EQ(tcp_set_keepalive(p.c), 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(p.c, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(tcp_set_keepalive(-1), -1);
}

TEST_F(TcpEnv, EndOfStreamBeforeSizeIsComplete)
{
    Pair p;
    EXPECT_EQ(tcp_send(p.s, "ab", 2), 0);
    tcp_close(p.s);
    // Pair's destructor closes s as well; -1 keeps it from closing the same number twice, by which
    // time another socket could own it.
    p.s = -1;
    LogCapture log("N2");
    char buf[4];
    // Two of the four bytes arrive before the stream ends. That is reported as 1, distinct from
    // the -1 of a failed call.
    EXPECT_EQ(tcp_recv(p.c, buf, 4), 1);
    EXPECT_TRUE(log.has("tcp_recv: EOF"));
}

TEST_F(TcpEnv, SendToClosedPeerFailsWithoutSignal)
{
    Pair p;
    tcp_close(p.s);
    p.s = -1;
    std::vector<char> big(1 << 20, 'x');
    int rc = 0;
    // The first sends can succeed because the kernel buffers data before it learns that the peer
    // is gone, hence several tries. A SIGPIPE would end the test program before the check below.
    for (int i = 0; i < 8 && rc == 0; i++)
        rc = tcp_send(p.c, big.data(), big.size());
    EXPECT_EQ(rc, -1);
}

TEST_F(TcpEnv, RedactedSendDumpsOnlyTheHeader)
{
    Pair p;
    LogCapture log("N3");
    const char msg[] = "HDR:secret-password";
    // The last argument is the number of leading bytes that may be dumped, here the 4 of HDR:,
    // while all 19 bytes still reach the peer.
    EXPECT_EQ(tcp_send_redacted(p.c, msg, sizeof msg - 1, 4), 0);
    std::string t = log.text();
    EXPECT_EQ(t.find("secret"), std::string::npos) << t;
    EXPECT_NE(t.find("HDR:"), std::string::npos) << t;
    char in[sizeof msg - 1];
    EXPECT_EQ(tcp_recv(p.s, in, sizeof in), 0);
    EXPECT_EQ(std::memcmp(in, msg, sizeof in), 0);
}

TEST(TcpSet, AddAndRemove)
{
    static tcp_sockset set;
    tcp_set_clear(&set);
    for (int i = 0; i < TCP_SETSIZE; i++)
        tcp_set_add(i + 100, &set);
    EXPECT_EQ(set.count, (uint32_t)TCP_SETSIZE);
    // A full set ignores a further socket: the count stays and the last slot keeps its earlier
    // value.
    tcp_set_add(5000, &set);
    EXPECT_EQ(set.count, (uint32_t)TCP_SETSIZE);
    EXPECT_EQ(set.sock[TCP_SETSIZE - 1], TCP_SETSIZE - 1 + 100);

    tcp_set_clear(&set);
    for (int s : {7, 8, 7, 9})
        tcp_set_add(s, &set);
    tcp_set_add(-1, &set);
    tcp_set_remove(42, &set);
    EXPECT_EQ(set.count, 4u);
    // Duplicates are kept, and removal takes the first match and closes the gap, so 7, 8, 7, 9
    // becomes 8, 7, 9. Adding -1 and removing the absent 42 changed nothing before.
    tcp_set_remove(7, &set);
    ASSERT_EQ(set.count, 3u);
    EXPECT_EQ(set.sock[0], 8);
    EXPECT_EQ(set.sock[1], 7);
    EXPECT_EQ(set.sock[2], 9);
}

TEST_F(TcpEnv, PollAndPollSet)
{
    Pair a, b;
    // Either argument may be -1 to leave that place unused; the result is 1 when the other socket
    // is readable and 0 when nothing waits.
    EXPECT_EQ(tcp_poll(-1, a.c), 0);
    EXPECT_EQ(tcp_send(a.s, "x", 1), 0);
    timeval tv{2, 0};
    static tcp_sockset set, rd, er;
    tcp_set_clear(&set);
    tcp_set_add(a.c, &set);
    tcp_set_add(b.c, &set);
    EXPECT_EQ(tcp_poll_set_r(&tv, &set, &rd, &er), 1);
    ASSERT_EQ(rd.count, 1u);
    EXPECT_EQ(rd.sock[0], a.c);
    EXPECT_EQ(er.count, 0u);
    EXPECT_EQ(tcp_poll(-1, a.c), 1);
    EXPECT_EQ(tcp_poll(a.c, -1), 1);
    EXPECT_EQ(tcp_poll(b.c, -1), 0);

    timeval zero{0, 0};
    tcp_set_clear(&set);
    tcp_set_add(b.c, &set);
    // rd still holds a.c from the call above, so a count of 0 shows that the output set is emptied
    // even when nothing is ready. The error set may be null.
    EXPECT_EQ(tcp_poll_set_r(&zero, &set, &rd, nullptr), 0);
    EXPECT_EQ(rd.count, 0u);
    // a listening socket with a connection waiting is readable
    int c = tcp_connect("127.0.0.1", std::to_string(local_port(b.ls)).c_str());
    EXPECT_EQ(tcp_poll(b.ls, -1), 1);
    tcp_close(c);
}

TEST(TcpInit, CountedStartAndStop)
{
    EXPECT_EQ(tcp_init(), 0);
    EXPECT_EQ(tcp_init(), 0);
    // Two starts are outstanding, so this stop leaves one and the listen below must still work.
    tcp_exit(0);
    // still started: sockets work
    int s = tcp_listen(nullptr);
    EXPECT_GE(s, 0);
    tcp_close_listen(s);
    tcp_exit(1);
    tcp_exit(0);  // nothing left to stop
}
