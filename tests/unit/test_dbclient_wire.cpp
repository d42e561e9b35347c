// The database client's protocol engine against a scripted stand-in server
// on loopback: the hello and compatibility frames, reply ids, notices,
// message limits, status masks, connection reuse and aliases, logon and
// audit, and the failures of connecting.
#include "audit.h"
#include "client.h"
#include "idbctl.h"
#include "dbstandin.h"
#include "enc_passwd.h"
#include "logcapture.h"
#include "server.h"
#include "tcputil.h"
#include "idbutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace standin;

namespace {

// Looks up the login name of the real user id and gives an empty string when the password database
// has no entry. The hello test compares this name with the one the client put on the wire.
std::string os_user()
{
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// Each test gets its own scripted server and a freshly initialised client. SetUp does not start
// the server, so a test sets the hello options or the handler first and calls srv.start()
// afterwards.
struct Wire : ::testing::Test {
    Server srv;
    idb_status st{};
    void SetUp() override
    {
        // The settings are global to the process and outlive a test, so they are set before
        // idb__init() and the compatibility level is cleared again in TearDown.
        idb_settings_.api_compat = 0;
        idb_settings_.server_charset = -1;
        ASSERT_EQ(idb__init(), 0);
    }
    void TearDown() override
    {
        // The client goes down first, while its peer still exists; the server is stopped after
        // that.
        idb__exit();
        srv.stop();
        idb_settings_.api_compat = 0;
    }
    idb_server* open(const char* host = "127.0.0.1")
    {
        return idb__open_connection(host, srv.service().c_str(), st);
    }
    // A request with one int16 body value; 0 or -1.
    int call(idb_server* c, int cls = 3, int code = 3)
    {
        // One Buffer serves both directions: the request is built in b, and after
        // idb__call_server() the status is decoded from the same b.
        Buffer* b = idb__new_request(c, cls, code);
        Buffer_Put_int16(b, 7);
        // The status is read only after a successful exchange. A -1 can therefore come from the
        // transport or, for a reply that is too short, from the decoding in idb__get_status().
        if (idb__call_server(c) != 0)
            return -1;
        return idb__get_status(b, st);
    }
};

}  // namespace

TEST_F(Wire, FirstFrameIsTheHello)
{
    srv.start();
    char host[256], service[64], db[256];
    std::string base = "127.0.0.1:" + srv.service() + "/mydb";
    ASSERT_EQ(idb__split_base(base.c_str(), 1, host, sizeof host, service, sizeof service, db,
                              sizeof db),
              0);
    EXPECT_STREQ(db, "mydb");
    idb_server* c = idb__open_connection(host, service, st);
    ASSERT_NE(c, nullptr);
    auto frames = srv.frames();
    ASSERT_GE(frames.size(), 1u);
    std::string user = os_user();
    // The hello is big-endian although this server works with byte order 1234, because it is sent
    // before the client knows the server's order.
    Enc want(true);
    Enc body(true);
    body.raw("KV.DBSRV").i16(20).i16(1234).str("WIN32").str("ISO8859/1").str(user);
    // The length in front of a frame is a 32-bit big-endian number that counts the body alone,
    // without its own four bytes.
    want.i32((int64_t)body.b.size()).raw(body.b);
    EXPECT_EQ(frames[0].wire, want.b);
    // without the compatibility level no second frame is sent
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(c->revision, 20);
    EXPECT_EQ(c->byte_order, 1234);
    EXPECT_EQ(c->max_bufsz, 1048576u) << "a maximum of 0 means 1 MB";
    idb__release_connection(c);
}

// The second frame depends on the revision the server reports: 15 is the lowest that gets it, 14
// gets none. The case with revision 20 also checks that the frame follows the server's byte order.
TEST_F(Wire, CompatibilityFrameFollowsAHelloOfRevision15)
{
    struct {
        int revision;
        bool big;
        bool sent;
    } cases[] = {{15, false, true}, {20, true, true}, {14, false, false}};
    for (auto& cs : cases) {
        Server s;
        s.hello.revision = cs.revision;
        s.hello.big = cs.big;
        s.start();
        // The level must be set before the open, since it changes the hello itself: revision 8 is
        // offered where level 0 offers 20.
        ASSERT_EQ(idb_ctl(IDBCTL_SET_API_COMPAT, 9000), 0);
        idb_server* c = idb__open_connection("127.0.0.1", s.service().c_str(), st);
        ASSERT_NE(c, nullptr) << cs.revision;
        auto frames = s.frames();
        Dec hello(frames[0].payload, true);
        // Skips the eight bytes of "KV.DBSRV" that stand before the revision.
        hello.pos = 8;
        EXPECT_EQ(hello.i16(), 8) << "revision 8 at compatibility level 9000";
        if (!cs.sent) {
            EXPECT_EQ(frames.size(), 1u) << cs.revision;
        } else {
            ASSERT_EQ(frames.size(), 2u) << cs.revision;
            Enc want(cs.big);
            // The first three values are the request header: reply id 1, class 10, code 3. The two
            // int16 values after it are the body, the last one being the level set above.
            want.i16(1).i16(10).i16(3).i16(20).i16(9000);
            EXPECT_EQ(frames[1].payload, want.b) << cs.revision;
        }
        idb__release_connection(c);
        idb_ctl(IDBCTL_SET_API_COMPAT, 0);
    }
}

// A reply carrying another id means that requests and replies are out of step, so the client gives
// up the connection rather than read a status that may belong to another call.
TEST_F(Wire, WrongReplyIdKillsTheConnection)
{
    srv.handler = [this](const Frame& f) -> std::vector<Out> {
        if (f.index == 0)
            return srv.answer(f);
        Dec d(f.payload, false);
        int seq = d.i16();
        int32_t zero[10] = {};
        // Request 1 is answered with id 2. The status words are all zero, so the id is the only
        // thing the client can object to.
        return {Out::payload(status_reply(seq + 1, false, zero))};
    };
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    LogCapture log("P1");
    EXPECT_EQ(call(c), -1);
    EXPECT_EQ(idb_last_error.status, S_REMOTE);
    EXPECT_EQ(idb_last_error.subcode, R_RECV);
    EXPECT_TRUE(log.has("unexpected reply id 2 (expected 1)")) << log.text();
    EXPECT_TRUE(c->dead);
    // The socket is closed at once, while the structure lives on until the test releases it.
    EXPECT_EQ(c->sock, -1);
    EXPECT_EQ(idb__first_connection(), nullptr) << "a dead connection is not walked";
    // the next request on it fails at once
    EXPECT_EQ(call(c), -1);
    EXPECT_EQ(idb_last_error.subcode, R_SEND);
    EXPECT_TRUE(log.has("Connection was aborted by server"));
    idb_status s2{};
    // idb__set_error() carries the last error into a status array: the status goes to word 0 and
    // the subcode to word 9.
    idb__set_error(-1, s2);
    EXPECT_EQ(s2[0], S_REMOTE);
    EXPECT_EQ(s2[9], R_SEND);
    // and a new open makes a new connection instead of handing it out
    idb_server* c2 = open();
    ASSERT_NE(c2, nullptr);
    EXPECT_NE(c2, c);
    EXPECT_EQ(srv.connections(), 2);
    idb__release_connection(c2);
    // A dead connection is still held by the open that returned it, so it needs its release like a
    // live one.
    idb__release_connection(c);
}

// The second int16 of a reply tells its kind: 0 is the answer, 1 a notice that is logged while the
// client reads on, 2 a failure that ends the call. The other cases break the transport or the
// encoding.
TEST_F(Wire, ReplyFailuresAndNotices)
{
    enum Kind { NOTICES, FAILURE, HANGUP, OVERSIZE, SHORT };
    struct {
        Kind kind;
        int rc;
        const char* log;
    } cases[] = {
        {NOTICES, 0, "server: busy 2"},
        {FAILURE, -1, "server: no such database"},
        {HANGUP, -1, nullptr},
        {OVERSIZE, -1, "server message size exceeds limit (5000 bytes)"},
        {SHORT, -1, "Unable to decode message. Expected 32bit Integer"},
    };
    for (auto& cs : cases) {
        Server s;
        // The announced maximum becomes the client's limit for replies, which lets a length of
        // 5000 count as too large.
        s.hello.max = 4096;
        s.handler = [&](const Frame& f) -> std::vector<Out> {
            if (f.index == 0)
                return s.answer(f);
            Dec d(f.payload, false);
            int seq = d.i16();
            int32_t w[10] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            switch (cs.kind) {
            case NOTICES: {
                std::vector<Out> o;
                // Two notices come before the status. Finding "busy 2" in the log shows that the
                // client goes on reading after the first one, and the call still returns 0.
                for (int i = 1; i <= 2; i++) {
                    Enc e(false);
                    e.i16(seq).i16(1).str("busy " + std::to_string(i));
                    o.push_back(Out::payload(e.b));
                }
                o.push_back(Out::payload(status_reply(seq, false, w)));
                return o;
            }
            case FAILURE: {
                Enc e(false);
                e.i16(seq).i16(2).str("no such database");
                return {Out::payload(e.b)};
            }
            case HANGUP:
                return {Out::hangup()};
            case OVERSIZE: {
                // Only the four length bytes are sent. The client has to refuse on the announced
                // size, without waiting for a body that never comes.
                Enc e(true);
                e.i32(5000);
                return {Out::rawbytes(e.b)};
            }
            case SHORT: {
                Enc e(false);
                // The mask 0x3FF has ten bits set and so promises ten status words, but only one
                // follows. Decoding fails at the second word.
                e.i16(seq).i16(0).i16(0x3FF).i32(1);
                return {Out::payload(e.b)};
            }
            }
            return {};
        };
        s.start();
        idb_server* c = idb__open_connection("127.0.0.1", s.service().c_str(), st);
        ASSERT_NE(c, nullptr);
        LogCapture log("P1");
        int rc = call(c);
        EXPECT_EQ(rc, cs.rc) << cs.kind;
        if (cs.log) {
            EXPECT_TRUE(log.has(cs.log)) << cs.kind << ": " << log.text();
        }
        if (cs.kind == NOTICES) {
            EXPECT_EQ(st[0], 3);
            EXPECT_FALSE(c->dead);
        } else if (cs.kind == SHORT) {
            // The frame arrived complete and only its content was short, so the error is one of
            // decoding and not of receiving.
            EXPECT_EQ(idb_last_error.subcode, R_BUFFER);
        } else {
            EXPECT_EQ(idb_last_error.subcode, R_RECV) << cs.kind;
            EXPECT_TRUE(c->dead) << cs.kind;
        }
        idb__release_connection(c);
        // Clears what is left in the connection list, so that the next case, with its own server,
        // starts from an empty one.
        idb__free_all_connections();
    }
}

// Each case spoils one property of an otherwise normal hello reply. The open must return null, log
// the reason and leave no half-made connection in the list.
TEST_F(Wire, HelloReplyLimitsAndChecks)
{
    enum Kind { LONG, REVISION, ORDER, CHARSET, CUT };
    struct {
        Kind kind;
        const char* log;
    } cases[] = {
        {LONG, "server message size exceeds limit"},
        {REVISION, "incompatible server protocol_revision = 100"},
        {ORDER, "incompatible server byte_order = 1"},
        {CHARSET, "Server uses unrecognized charset EBCDIC"},
        {CUT, "Unable to decode message"},
    };
    for (auto& cs : cases) {
        Server s;
        s.handler = [&](const Frame& f) -> std::vector<Out> {
            HelloOpts o;
            if (cs.kind == LONG)
                o.challenge = std::string(250, 'c');
            if (cs.kind == CHARSET)
                o.charset = "EBCDIC";
            Bytes b = hello_reply(o);
            if (cs.kind == REVISION) {
                // Bytes 4 and 5 hold the revision, high byte first. 01 00 is 256, which the log
                // shows in hexadecimal as 100.
                b[4] = 0x01;
                b[5] = 0x00;
            }
            if (cs.kind == ORDER) {
                // Bytes 6 and 7 hold the byte order. The value 1 is neither 1234 nor 4321.
                b[6] = 0;
                b[7] = 1;
            }
            if (cs.kind == CUT)
                b.resize(b.size() - 3);
            (void)f;
            return {Out::payload(b)};
        };
        s.start();
        LogCapture log("P1");
        EXPECT_EQ(idb__open_connection("127.0.0.1", s.service().c_str(), st), nullptr) << cs.kind;
        EXPECT_EQ(idb_last_error.status, S_REMOTE);
        // Any failure during the hello is reported as R_INIT, even the size limit, which gives
        // R_RECV for a later request.
        EXPECT_EQ(idb_last_error.subcode, R_INIT) << cs.kind;
        EXPECT_TRUE(log.has(cs.log)) << cs.kind << ": " << log.text();
        EXPECT_EQ(idb__first_connection(), nullptr);
    }
}

// The payload is 4 bytes of id and kind, 4 of object length and 1000000 of data. These 1000008
// bytes stay under the default maximum of 1048576.
TEST_F(Wire, LargeReplyWithinDefaultMaximum)
{
    srv.handler = [this](const Frame& f) -> std::vector<Out> {
        if (f.index == 0)
            return srv.answer(f);
        Dec d(f.payload, false);
        int seq = d.i16();
        Enc e(false);
        e.i16(seq).i16(0).i32(1000000).raw(std::string(1000000, 'r'));
        return {Out::payload(e.b)};
    };
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    Buffer* b = idb__new_request(c, 3, 3);
    ASSERT_EQ(idb__call_server(c), 0);
    uint32_t size = 0;
    const unsigned char* data = nullptr;
    ASSERT_EQ(Buffer_Get_object(b, &size, &data), 0);
    EXPECT_EQ(size, 1000000u);
    // Checking the last byte shows that the object arrived to its end and not just its length.
    EXPECT_EQ(data[999999], 'r');
    idb__release_connection(c);
}

// Bit i of the mask stands for status word i. With mask 0x0001 only word 0 is taken from the
// reply, and the caller's other nine words must survive.
TEST_F(Wire, StatusMaskKeepsPresetWords)
{
    srv.handler = [this](const Frame& f) -> std::vector<Out> {
        if (f.index == 0)
            return srv.answer(f);
        Dec d(f.payload, false);
        int32_t w[10] = {17, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        return {Out::payload(status_reply(d.i16(), false, w, 0x0001))};
    };
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    // The presets 100 to 109 differ from the values 1 to 9 in the handler's array, so a word
    // overwritten by mistake would show.
    for (int i = 0; i < 10; i++)
        st[i] = 100 + i;
    ASSERT_EQ(call(c), 0);
    EXPECT_EQ(st[0], 17);
    for (int i = 1; i < 10; i++)
        EXPECT_EQ(st[i], 100 + i);
    idb__release_connection(c);
}

TEST_F(Wire, SequenceNumberWraps)
{
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    // seqno holds the last number used, so the next two requests carry 65535 and then 0. Both
    // calls succeed, which means the comparison of reply ids also holds across the wrap.
    c->seqno = 65534;
    EXPECT_EQ(call(c), 0);
    EXPECT_EQ(call(c), 0);
    auto frames = srv.frames();
    ASSERT_EQ(frames.size(), 3u);
    // Dec reads a signed 16-bit value, so the bits of 65535 come out as -1.
    EXPECT_EQ(Dec(frames[1].payload, false).i16(), -1);  // 65535
    EXPECT_EQ(Dec(frames[2].payload, false).i16(), 0);
    idb__release_connection(c);
}

TEST_F(Wire, BigEndianServerGetsBigEndianRequests)
{
    srv.hello.big = true;
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(call(c, 3, 9), 0);
    auto frames = srv.frames();
    // Four int16 values, high byte first: id 1, class 3, code 9 and the body value 7.
    EXPECT_EQ(frames[1].payload, (Bytes{0, 1, 0, 3, 0, 9, 0, 7}));
    idb__release_connection(c);
}

// Three opens with different host texts end in one connection and one accepted socket. Each open
// adds to use_count, so three releases are needed before it is freed.
TEST_F(Wire, ConnectionsAreSharedByTextAndAddress)
{
    srv.start();
    std::string upper = srv.service();
    idb_server* a = open("127.0.0.1");
    idb_server* b = open("localhost");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a) << "a host name resolving to the same address shares the connection";
    EXPECT_EQ(a->use_count, 2);
    idb_server* c = open("LOCALHOST");
    EXPECT_EQ(c, a);
    EXPECT_EQ(srv.connections(), 1);
    idb__release_connection(a);
    idb__release_connection(a);
    // Two of the three uses are gone and one remains, so the connection must still be listed.
    EXPECT_EQ(idb__first_connection(), a);
    idb__release_connection(a);
    EXPECT_EQ(idb__first_connection(), nullptr) << "freed at the last release";
}

TEST_F(Wire, IdleConnectionsStayDuringATransaction)
{
    srv.start();
    idb_server* a = open();
    ASSERT_NE(a, nullptr);
    // While trans_level is above 0, neither the last release nor the explicit clean-up may free a
    // connection, even with no user left.
    idb__session(0)->trans_level = 1;
    idb__release_connection(a);
    EXPECT_EQ(idb__first_connection(), a);
    idb__free_idle_connections();
    EXPECT_EQ(idb__first_connection(), a);
    // Ending the transaction frees nothing by itself; the next clean-up of idle connections does
    // it.
    idb__session(0)->trans_level = 0;
    idb__free_idle_connections();
    EXPECT_EQ(idb__first_connection(), nullptr);
}

TEST_F(Wire, ConnectFailures)
{
    // Finds a port that refuses connections. Binding with port 0 lets the kernel pick a free one,
    // getsockname() tells its number, and after the close nobody listens there.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, (sockaddr*)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(probe, (sockaddr*)&sa, &len);
    std::string closed = std::to_string(ntohs(sa.sin_port));
    ::close(probe);
    {
        LogCapture log("N1P1");
        EXPECT_EQ(idb__open_connection("127.0.0.1", closed.c_str(), st), nullptr);
        idb__set_error(-1, st);
        // Plain numbers are compared here rather than the constants, which fixes the values that
        // callers see in words 0 and 9.
        EXPECT_EQ(st[0], -700);
        EXPECT_EQ(st[9], -2);
        // 10061 is the Winsock number for a refused connection; the client reports that numbering
        // on this platform too.
        EXPECT_TRUE(log.has("Unable to connect remote host. [10061] Connection refused"))
            << log.text();
    }
    {
        LogCapture log("N1P1");
        // The top-level domain "invalid" is reserved and never resolves.
        EXPECT_EQ(idb__open_connection("no-such-host.invalid", "corvdb", st), nullptr);
        idb__set_error(-1, st);
        EXPECT_EQ(st[0], -700);
        EXPECT_EQ(st[9], -2);
        std::string t = log.text();
        size_t at = t.find("Unable to resolve host name no-such-host.invalid. [");
        ASSERT_NE(at, std::string::npos) << t;
        // Reads the number behind the bracket; atoi() stops at the closing one. Which of the four
        // resolver errors appears depends on the machine's name service, hence a range.
        int err = std::atoi(t.c_str() + t.find('[', at) + 1);
        EXPECT_GE(err, 11001);
        EXPECT_LE(err, 11004);
        EXPECT_NE(t.find(tcp_errtext(err), at), std::string::npos) << t;
    }
}

// The open itself runs the logon: after the hello it sends user name and response, so idb_logon()
// must come first. The password is used to compute the response and must appear neither on the
// wire nor in the log.
TEST_F(Wire, LogonSendsTheChallengeResponse)
{
    srv.hello.caps = CAP_LOGON;
    srv.hello.challenge = "k7Qz!challenge";
    srv.start();
    ASSERT_EQ(idb_logon("bob", "s3cret"), 0);
    // The capture has to begin before the open, because the logon request is sent inside it.
    LogCapture log("N3P2");
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    auto frames = srv.frames();
    ASSERT_EQ(frames.size(), 2u);
    Dec d(frames[1].payload, false);
    EXPECT_EQ(d.i16(), 1);
    EXPECT_EQ(d.i16(), 3);
    EXPECT_EQ(d.i16(), 14);
    EXPECT_EQ(d.str(), "bob");
    std::string resp = d.str();
    // The expected response is computed in the same way: the server's challenge makes the key, and
    // the six bytes of the password are encrypted to hexadecimal text.
    kv__des_key* k = kv__des_new_key("k7Qz!challenge");
    char* want = nullptr;
    kv__des_encrypt_hex(k, "s3cret", 6, &want);
    EXPECT_EQ(resp, want);
    std::string t = log.text();
    // The 10 bytes are the 4-byte length and the three int16 values of the header.
    EXPECT_NE(t.find("tcp_send: buffer contains 10 bytes"), std::string::npos)
        << "only the logon request's header is dumped: " << t;
    EXPECT_EQ(t.find(resp.substr(0, 8)), std::string::npos) << "the response is not dumped";
    EXPECT_EQ(t.find("s3cret"), std::string::npos);
    std::free(want);
    kv__des_free_key(k);
    EXPECT_FALSE(c->logon_pending);
    // a new DBLOGON marks the connection; the next open logs on again
    ASSERT_EQ(idb_logon("carol", "x"), 0);
    EXPECT_TRUE(c->logon_pending);
    idb_server* c2 = open();
    EXPECT_EQ(c2, c);
    frames = srv.frames();
    ASSERT_EQ(frames.size(), 3u);
    Dec d2(frames[2].payload, false);
    // Skips id, class and code, two bytes each, to reach the user name.
    d2.pos = 6;
    EXPECT_EQ(d2.str(), "carol");
    // Both opens returned the same connection, so it is released twice.
    idb__release_connection(c);
    idb__release_connection(c);
}

TEST_F(Wire, RefusedLogonReportsItsStatus)
{
    srv.hello.caps = CAP_LOGON;
    srv.handler = [this](const Frame& f) -> std::vector<Out> {
        if (f.index == 0)
            return srv.answer(f);
        Dec d(f.payload, false);
        int32_t w[10] = {-4, 0, 0, 0, 0, 420, 0, 0, 0, 0};
        // Mask 0x0001 lets only word 0 through. The 420 expected in word 5 is therefore filled in
        // by the client, not taken from this array.
        return {Out::payload(status_reply(d.i16(), false, w, 0x0001))};
    };
    srv.start();
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(st[0], -4);
    EXPECT_EQ(st[5], 420);
    EXPECT_EQ(st[8], 0);
    EXPECT_EQ(idb__first_connection(), nullptr) << "released and freed";
}

TEST_F(Wire, LongChallengeFailsTheLogon)
{
    srv.hello.caps = CAP_LOGON;
    // The hello is accepted with this challenge, but the logon step refuses it before sending
    // anything. Word 5 still names the failed operation, without any answer from the server.
    srv.hello.challenge = std::string(65, 'c');
    srv.start();
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(st[5], 420);
    EXPECT_EQ(srv.frames().size(), 1u) << "no logon request was sent";
}

TEST_F(Wire, AuditGoesToNewConnectionsThatWantIt)
{
    srv.hello.caps = CAP_AUDIT;
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    auto frames = srv.frames();
    ASSERT_EQ(frames.size(), 2u);
    Dec d(frames[1].payload, false);
    // Skips the reply id. Class 3 and code 20 follow, then a zero byte, the length of the text and
    // the text itself.
    d.pos = 2;
    EXPECT_EQ(d.i16(), 3);
    EXPECT_EQ(d.i16(), 20);
    EXPECT_EQ(d.u8(), 0);
    int32_t size = d.i32();
    ASSERT_GT(size, 0);
    std::string text((const char*)&frames[1].payload[d.pos], (size_t)size);
    // rfind() with position 0 tests for a prefix only; what follows "pname{" depends on how the
    // test program is called.
    EXPECT_EQ(text.rfind("pid{" + std::to_string(getpid()) + "}pname{", 0), 0u) << text;
    // a second open of the same server sends nothing more
    EXPECT_EQ(open(), c);
    EXPECT_EQ(srv.frames().size(), 2u);
    idb__release_connection(c);
    idb__release_connection(c);
}

TEST_F(Wire, NoLogonOrAuditWithoutCapabilities)
{
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(srv.frames().size(), 1u);
    idb__release_connection(c);
}

// For class 3, code 1 the dump stops after the header, since the body holds a password. The count
// of hidden bytes is logged instead.
TEST_F(Wire, OpenRequestDumpShowsOnlyItsHeader)
{
    srv.start();
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    LogCapture log("N3");
    Buffer* b = idb__new_request(c, 3, 1);
    Buffer_Put_str(b, "mydb");
    Buffer_Put_str(b, "pw-in-the-clear");
    Buffer_Put_int8(b, 1);
    ASSERT_EQ(idb__call_server(c), 0);
    std::string t = log.text();
    EXPECT_NE(t.find("tcp_send: buffer contains 10 bytes"), std::string::npos) << t;
    // A string takes three bytes more than its characters: 4 + 3 for "mydb", 15 + 3 for the
    // password and 1 for the int8 make 26.
    EXPECT_NE(t.find("tcp_send: 26 further bytes not shown"), std::string::npos) << t;
    EXPECT_EQ(t.find("pw-in"), std::string::npos) << t;
    // other requests are dumped whole
    Buffer* b2 = idb__new_request(c, 3, 7);
    Buffer_Put_str(b2, "visible-text");
    ASSERT_EQ(idb__call_server(c), 0);
    // Here the header and body are counted together: 10 + 12 + 3 = 25.
    EXPECT_NE(log.text().find("tcp_send: buffer contains 25 bytes"), std::string::npos)
        << log.text();
    idb__release_connection(c);
}

// Start-up reads its environment once per process, so it runs in a child.
TEST(ClientStartup, LogFileFromTheEnvironment)
{
    // mkdtemp() writes the chosen name into this array, so it cannot be a string literal.
    char dir[] = "/tmp/corv_dblogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/client.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("KV_DBAPI_LOGFLAGS", "P2", 1);
        setenv("KV_DBAPI_LOGFILE", file.c_str(), 1);
        setenv("KV_DBUSER", "envuser", 1);
        setenv("KV_DBPASSWORD", "envpass-secret", 1);
        setenv("KV_DBCHARSET", "HP-ROMAN8", 1);
        setenv("KV_DBAPI_COMPAT", "3000", 1);
        // The fork copied the parent's settings, which earlier tests may have changed. They are
        // reset so that idb__init() takes its values from the environment.
        idb_settings_ = {-1, -1, -1, nullptr, nullptr, nullptr, 0};
        int ok = idb__init() == 0;
        idb_session* s = idb__session(0);
        // The child reports through its exit code, because a failed expectation in it would not be
        // counted in the parent.
        ok = ok && s && std::string(s->user) == "envuser" &&
             std::string(s->password) == "envpass-secret" && s->local_charset == 0 &&
             idb_ctl(IDBCTL_GET_API_COMPAT, 0) == 3000;
        idb__exit();
        // _exit() skips the exit handlers and the output buffers inherited from the parent, which
        // would otherwise run or be written twice.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    // Neither group nor others may have any right to the log file.
    EXPECT_EQ(sb.st_mode & 077, 0u);
    std::string text;
    if (FILE* fp = fopen(file.c_str(), "r")) {
        int ch;
        while ((ch = fgetc(fp)) != EOF)
            text += (char)ch;
        fclose(fp);
    }
    EXPECT_NE(text.find("idb__init()"), std::string::npos) << text;
    EXPECT_NE(text.find(" KV_DBUSER: envuser"), std::string::npos) << text;
    // The log names the password variable but must not show its value.
    EXPECT_NE(text.find("KV_DBPASSWORD"), std::string::npos) << text;
    EXPECT_EQ(text.find("envpass-secret"), std::string::npos) << text;
    unlink(file.c_str());
    rmdir(dir);
}

// The clean-up at exit on one thread while another thread is still inside
// a client call (its reply arrived, but it still reads it from the
// session's buffer): the clean-up waits for the end of that call before it
// closes and frees, and when the call does not end it frees nothing.
TEST(ClientStop, ExitWaitsForTheEndOfACallOnAnotherThread)
{
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the call ends" : "the call does not end in time");
        ASSERT_EQ(idb__init(), 0);
        idb_session* session = idb__session(0);
        ASSERT_NE(session, nullptr);
        std::atomic<bool> inside{false}, leave{false}, exited{false};
        std::thread caller([&] {
            // Marks this thread as being inside a call until the lambda ends. It must exist before
            // inside is set, or the clean-up could start with no call to wait for.
            idb_call_scope in_call;
            inside = true;
            while (!leave)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // what a call does with its reply: the session and its buffer
            // are still there
            EXPECT_EQ(idb__session(0), session);
            Buffer_ResetRecv(session->buf);
        });
        while (!inside)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // 1 is neither of the two expected results, so a value that was never assigned would be
        // noticed.
        int rc = 1;
        std::thread stopper([&] {
            rc = idb__exit();
            exited = true;
        });
        if (ends) {
            // This pause must stay shorter than the time the clean-up is ready to wait; otherwise
            // it would give up before leave is set.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(exited) << "the clean-up ran while the call was under way";
            leave = true;
            stopper.join();
            caller.join();
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(idb__session(0), nullptr);
            // a stop here, so that the next start on this thread makes
            // calls again
            idb__exit();
        } else {
            // The caller is still inside its call here, so this join returns only because the
            // clean-up gives up by itself.
            stopper.join();
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(idb__session(0), session) << "nothing is freed under the running call";
            leave = true;
            caller.join();
            // With the call over, a second clean-up succeeds and frees what the first one had to
            // leave.
            EXPECT_EQ(idb__exit(), 0);
            EXPECT_EQ(idb__session(0), nullptr);
        }
    }
}
