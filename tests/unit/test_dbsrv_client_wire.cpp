// The database client's transport against the real server: hello, the
// compatibility call, the challenge logon with the right and a wrong
// password, audit data, an open request and a dead connection.
#include "client.h"
#include "dbsrv_support.h"
#include "dbsrv_wire.h"
#include "idbapi.h"
#include "idbctl.h"
#include "idbutil.h"
#include "logcapture.h"
#include "server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// One real server is shared by the whole suite, as starting it for each test is not needed. The
// client is initialised and shut down around every test, so no connection or logon state is meant
// to pass between them.
struct RealServer : ::testing::Test {
    static dbsrv_harness* h;
    idb_status st{};

    static void SetUpTestSuite()
    {
        h = new dbsrv_harness("test:secret\n");
        // The database is created before the server starts, and a failure of either step is fatal
        // for the set-up.
        ASSERT_TRUE(h->create(dbsrv_shop_schema()));
        ASSERT_TRUE(h->start()) << h->log();
    }
    static void TearDownTestSuite()
    {
        delete h;
        h = nullptr;
    }
    void SetUp() override
    {
        idb_settings_.api_compat = 0;
        ASSERT_EQ(idb__init(), 0);
    }
    void TearDown() override
    {
        idb__exit();
        idb_settings_.api_compat = 0;
    }
    idb_server* open() { return idb__open_connection("127.0.0.1", h->port_text().c_str(), st); }
};

// A static member needs a definition outside its class; it is null until SetUpTestSuite() runs.
dbsrv_harness* RealServer::h;

}  // namespace

TEST_F(RealServer, HelloAndLogon)
{
    ASSERT_EQ(idb_logon("test", "secret"), 0);
    idb_server* c = open();
    ASSERT_NE(c, nullptr) << h->log();
    // The client refuses a hello with revision 256, so the real server has to stay within one
    // byte.
    EXPECT_LE(c->revision, 255);
    EXPECT_TRUE(c->byte_order == 1234 || c->byte_order == 4321);
    EXPECT_GE(c->charset, 0);
    EXPECT_LT(std::string(c->challenge).size(), 65u);
    ASSERT_TRUE(c->capabilities & CAP_LOGON);
    ASSERT_TRUE(c->capabilities & CAP_AUDIT);
    // st was filled by the open, which runs the logon as part of connecting.
    EXPECT_EQ(st[0], 0) << "logon accepted";
    EXPECT_FALSE(c->logon_pending);
    idb__release_connection(c);
}

TEST_F(RealServer, WrongPasswordIsRefused)
{
    ASSERT_EQ(idb_logon("test", "not-the-password"), 0);
    EXPECT_EQ(open(), nullptr);
    EXPECT_NE(st[0], 0);
    // Word 5 names the operation that failed, here the logon, although the caller only asked for a
    // connection.
    EXPECT_EQ(st[5], P_DBLOGON);
    EXPECT_EQ(idb__first_connection(), nullptr);
}

TEST_F(RealServer, CompatibilityLevel9000)
{
    ASSERT_EQ(idb_ctl(IDBCTL_SET_API_COMPAT, 9000), 0);
    ASSERT_EQ(idb_logon("test", "secret"), 0);
    LogCapture log("P2");
    idb_server* c = open();
    ASSERT_NE(c, nullptr) << log.text();
    // Below revision 15 the compatibility call is not sent, and the log check that follows would
    // have nothing to find.
    ASSERT_GE(c->revision, 15);
    EXPECT_TRUE(log.has("idb__connect_server: compat =")) << log.text();
    idb__release_connection(c);
}

TEST_F(RealServer, OpenRequestAndStatus)
{
    ASSERT_EQ(idb_logon("test", "secret"), 0);
    idb_server* c = open();
    ASSERT_NE(c, nullptr);
    Buffer* b = idb__new_request(c, 3, 1);
    Buffer_SetOperation(b, "idb_open()");
    Buffer_Put_str(b, "SHOP");
    Buffer_Put_str(b, "");
    Buffer_Put_int8(b, 1);
    ASSERT_EQ(idb__call_server(c), 0) << h->log();
    // The reply is read in order. A server with this capability puts a string before the status,
    // and it must be taken out first or the status would be decoded from the wrong place.
    if (c->capabilities & CAP_REDIRECT) {
        char* to = nullptr;
        ASSERT_EQ(Buffer_Get_lstr(b, &to, nullptr), 0);
        EXPECT_STREQ(to, "");
    }
    ASSERT_EQ(idb__get_status(b, st), 0);
    EXPECT_EQ(st[0], 0);
    EXPECT_GE(st[9], 0) << "the server's database id";
    idb__release_connection(c);
}

TEST_F(RealServer, ServerGoneMarksTheConnectionDead)
{
    // The test stops its server, so it uses one of its own and leaves the shared one running for
    // the others.
    dbsrv_harness own("test:secret\n");
    ASSERT_TRUE(own.create(dbsrv_shop_schema()));
    ASSERT_TRUE(own.start());
    ASSERT_EQ(idb_logon("test", "secret"), 0);
    idb_server* c = idb__open_connection("127.0.0.1", own.port_text().c_str(), st);
    ASSERT_NE(c, nullptr);
    own.stop(true);
    Buffer* b = idb__new_request(c, 3, 1);
    Buffer_Put_str(b, "SHOP");
    Buffer_Put_str(b, "");
    Buffer_Put_int8(b, 1);
    EXPECT_EQ(idb__call_server(c), -1);
    EXPECT_EQ(idb_last_error.status, S_REMOTE);
    // Either error is right: the send may already fail, or it may succeed locally and the loss
    // shows only when the reply is read.
    EXPECT_TRUE(idb_last_error.subcode == R_SEND || idb_last_error.subcode == R_RECV);
    EXPECT_TRUE(c->dead);
    idb__release_connection(c);
}

// The clean-up at exit runs on the signal thread while the interpreter
// thread may be waiting for a reply (here a lock another session holds).
// It lets that reply arrive before it sends its closes, so no reply is
// taken for another, and it drops a reply that does not come in time.
TEST_F(RealServer, ExitWaitsForThePendingReply)
{
    for (bool release : {true, false}) {
        SCOPED_TRACE(release ? "the lock is given free" : "the lock stays taken");
        wire_client holder;
        ASSERT_TRUE(holder.connect(h->port()));
        int hdb = 0;
        ASSERT_EQ(holder.open("SHOP", 1, &hdb), 0);
        // The holder's lock makes the client's own idb_lock() below wait, which keeps a request
        // without a reply for as long as the test needs.
        ASSERT_EQ(holder.lock(hdb, 1), 0);
        ASSERT_EQ(idb_logon("test", "secret"), 0);
        std::string base = "127.0.0.1:" + h->port_text() + "/SHOP";
        int db = idb_open(base.c_str(), "", 1, st);
        ASSERT_GT(db, 0) << st[0];
        LogCapture log("P2");
        idb_status lst{};
        // The waiter has its own status array, since st belongs to the test's thread.
        std::thread waiter([&] { idb_lock(db, "", 1, lst); });
        // the exit must find the request under way (a loaded machine may
        // start the thread late)
        for (int i = 0; i < 1000 && !idb__call_pending(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(idb__call_pending());
        // Gives the request time to reach the server and to wait there for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::thread freer;
        if (release)
            freer = std::thread([&] {
                // The delay lets the clean-up begin while the reply is still outstanding.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                holder.lock(hdb, 1, 0, "", true);
            });
        std::thread stopper([] { idb__exit(); });
        stopper.join();
        waiter.join();
        // Without a release this thread was never started, and joining it would throw. When
        // started, it uses holder and must end before holder is destroyed.
        if (freer.joinable())
            freer.join();
        EXPECT_FALSE(log.has("unexpected reply id")) << log.text();
        if (release) {
            EXPECT_EQ(lst[0], 0) << "the waiting lock got its answer (word 9 " << lst[9] << ")\n" << log.text();
            EXPECT_FALSE(log.has("dropping a pending reply")) << log.text();
        } else {
            EXPECT_TRUE(log.has("dropping a pending reply")) << log.text();
        }
        // The first clean-up ran on another thread. It is repeated on this one before the client
        // is initialised for the next round or for TearDown.
        idb__exit();
        ASSERT_EQ(idb__init(), 0);
    }
}
