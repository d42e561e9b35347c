// Database client control: idb_ctl, capability numbers, "file:" credentials
// with restricted passwords, base-name splitting and audit data escaping.
#include "audit.h"
#include "client.h"
#include "enc_passwd.h"
#include "idbctl.h"
#include "idbutil.h"
#include "logcapture.h"
#include "server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Looks up the real user id in the password database. The result goes into the "user=" condition
// of a restricted password that has to match. An id without an entry gives "?".
std::string me()
{
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "?";
}

// The buffer starts as "?" so that a failed call still leaves a string, and the last byte is
// cleared because gethostname need not terminate a name it had to cut.
std::string host()
{
    char b[64] = "?";
    gethostname(b, sizeof b);
    b[63] = 0;
    return b;
}

// A credentials file in a scratch directory, removed again.
struct CredFile {
    std::string path;
    CredFile(const std::string& text, mode_t mode = 0600)
    {
        // mkstemp replaces the six X in place, so the template has to be a writable array, and
        // path is taken from it only afterwards.
        char tmpl[] = "/tmp/corv_credXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        // chmod sets the mode exactly, without the umask, so a case asking for 0640 really gets
        // group read access.
        chmod(path.c_str(), mode);
    }
    ~CredFile() { unlink(path.c_str()); }
    std::string ref(const char* prefix = "file:") const { return prefix + path; }
};

// Only encrypts. The restriction is whatever the caller put behind the last colon of plain, as in
// "pw1:user=name".
std::string restricted(const std::string& plain)
{
    char out[512];
    EXPECT_EQ(kv__encrypt_passwd(plain.c_str(), out, sizeof out), 0);
    return out;
}

struct Control : ::testing::Test {
    idb_session* s = nullptr;
    void SetUp() override
    {
        // A value inherited from the caller's environment is dropped before the client starts, so
        // results do not depend on who runs the tests.
        unsetenv("KV_DBPASSWORD_KEYFILE");
        ASSERT_EQ(idb__init(), 0);
        s = idb__session(0);
        ASSERT_NE(s, nullptr);
        // The baseline logon. Tests of refused credentials look for "before" and "old" to prove
        // that a failed call left the session untouched.
        ASSERT_EQ(idb__set_logon(s, "before", "old"), 0);
    }
    void TearDown() override { idb__exit(); }
    std::string user() const { return s->user; }
    std::string password() const { return s->password; }
};

}  // namespace

// The rows run in order against one shared state, so each get reports what earlier sets left
// behind: 3000 is stored, read back, then reset to 0. For a get, rc is the value itself, which is
// why -1 is a good answer after the server character set was set to -1. Moving a row changes what
// later ones must return.
TEST_F(Control, CtlCommands)
{
    struct {
        int cmd, arg, rc;
    } cases[] = {
        {IDBCTL_SET_API_COMPAT, 2000, -1}, {IDBCTL_SET_API_COMPAT, 3000, 0},
        {IDBCTL_GET_API_COMPAT, 0, 3000},  {IDBCTL_SET_API_COMPAT, 0, 0},
        {IDBCTL_GET_API_COMPAT, 0, 0},     {IDBCTL_SET_CHARSET, 2, -1},
        {IDBCTL_SET_CHARSET, 0, 0},        {IDBCTL_GET_CHARSET, 0, 0},
        {IDBCTL_SET_CHARSET_DEFAULT, 0, 0}, {IDBCTL_GET_CHARSET, 0, 1},
        {IDBCTL_SET_SERVER_CHARSET, 3, -1}, {IDBCTL_SET_SERVER_CHARSET, 0, 0},
        {IDBCTL_GET_SERVER_CHARSET, 0, 0}, {IDBCTL_SET_SERVER_CHARSET, -1, 0},
        {IDBCTL_GET_SERVER_CHARSET, 0, -1}, {4, 0, -1}, {99, 1, -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(idb_ctl(c.cmd, c.arg), c.rc) << c.cmd << " " << c.arg;
}

// Capability numbers are not simply bit positions: 2 is answered by 0x02 and 4 by 0x08, but 11 by
// bit 14 and 10 by bit 16. Numbers 0 and 13 lie outside the range and give -1 even with every bit
// set, which differs from 0 for a known capability that is absent.
TEST_F(Control, CapabilityNumbers)
{
    idb_server conn{};
    struct {
        uint32_t caps;
        int number, rc;
    } cases[] = {
        {0x02, 2, 1}, {0x02, 1, 0}, {0x08, 4, 1}, {0x100, 8, 1}, {0x80, 8, 0},
        {1u << 14, 11, 1}, {1u << 16, 10, 1}, {1u << 11, 9, 1}, {1u << 15, 12, 1},
        {0xFFFFFFFF, 0, -1}, {0xFFFFFFFF, 13, -1},
    };
    for (auto& c : cases) {
        conn.capabilities = c.caps;
        EXPECT_EQ(idb__capability(&conn, c.number), c.rc) << c.number;
    }
    LogCapture log("P1");
    // No database was opened here, yet the message is about the number, so a bad number is
    // reported whatever the id.
    EXPECT_EQ(idb_capabilities(1, 13), -1);
    EXPECT_TRUE(log.has("idb_capabilities: unknown capability 13"));
    EXPECT_EQ(idb_capabilities(12345, 2), -1) << "unknown dbid";
}

TEST_F(Control, FileCredentials)
{
    struct {
        std::string text;
        std::string user, password;
    } cases[] = {
        {"alice\nwonder\n", "alice", "wonder"},
        {"alice\r\nwonder\r\n", "alice", "wonder"},
        {"alice\n", "alice", ""},
        {"alice", "alice", ""},
    };
    for (auto& c : cases) {
        CredFile f(c.text);
        // A file given as the user supplies both values. The password argument does not fill in
        // for a missing second line: "alice" alone leaves the password empty, not "ignored".
        ASSERT_EQ(idb__set_logon(s, f.ref().c_str(), "ignored"), 0) << c.text;
        EXPECT_EQ(user(), c.user);
        EXPECT_EQ(password(), c.password);
    }
    CredFile upper("bob\nbuilder\n");
    ASSERT_EQ(idb__set_logon(s, upper.ref("FILE:").c_str(), nullptr), 0);
    EXPECT_EQ(user(), "bob");
    CredFile pw("only-password\nsecond line\n");
    // A file given as the password supplies only that, from its first line; the user stays the one
    // passed in.
    ASSERT_EQ(idb__set_logon(s, "carol", pw.ref().c_str()), 0);
    EXPECT_EQ(user(), "carol");
    EXPECT_EQ(password(), "only-password");
    // the defaults of KV_DBUSER and KV_DBPASSWORD stand in for empty values
    char* keep = idb_settings_.default_user;
    // The replacement is allocated with strdup because it is released with free below, and the
    // saved pointer goes back before the client is shut down.
    idb_settings_.default_user = strdup(upper.ref().c_str());
    ASSERT_EQ(idb__set_logon(s, "", nullptr), 0);
    EXPECT_EQ(user(), "bob");
    EXPECT_EQ(password(), "builder");
    std::free(idb_settings_.default_user);
    idb_settings_.default_user = keep;
}

TEST_F(Control, CredentialFilesOthersCanReadAreRefused)
{
    // Group only, others only, and both: either read bit alone is enough for a refusal.
    for (mode_t mode : {0640, 0604, 0644}) {
        CredFile f("mallory\nsecret\n", mode);
        LogCapture log("P1");
        EXPECT_EQ(idb__set_logon(s, f.ref().c_str(), nullptr), -1) << mode;
        EXPECT_TRUE(log.has("credentials file is readable by group or others")) << log.text();
        EXPECT_EQ(user(), "before") << "the session keeps its logon";
        EXPECT_EQ(password(), "old");
    }
    LogCapture log("P1");
    EXPECT_EQ(idb__set_logon(s, "file:/nonexistent/corv/cred", nullptr), -1);
    EXPECT_EQ(user(), "before");
}

// A decrypted file password is the password, a colon, then conditions separated by commas. A
// condition that fails refuses the logon, an unknown one such as "colour" is ignored, and the list
// may be empty, but the colon itself is required.
TEST_F(Control, RestrictedPasswords)
{
    long long past = (long long)std::time(nullptr) - 3600;
    long long future = (long long)std::time(nullptr) + 3600;
    struct {
        std::string plain;
        int rc;
        const char* log;
    } cases[] = {
        {"pw1:user=" + me(), 0, nullptr},
        {"pw1:user=someone-else", -1, "restricted password, user does not match"},
        {"pw1:exp=" + std::to_string(past), -1, "restricted password, expired"},
        {"pw1:exp=" + std::to_string(future) + ",sys=" + host(), 0, nullptr},
        {"pw1:sys=other-system", -1, "restricted password, system does not match"},
        {"pw1:uid=0", -1, "restricted password, user does not match"},
        {"pw1:ino=12", -1, "restricted password, ino does not match"},
        {"pw1:colour=blue", 0, nullptr},
        {"pw1:", 0, nullptr},
        {"a:b:user=" + me(), 0, nullptr},  // the last colon separates
        {"no-colon-at-all", -1, "Unable to decode password"},
    };
    for (auto& c : cases) {
        CredFile f("dave\n" + restricted(c.plain) + "\n");
        LogCapture log("P2");
        int rc = idb__set_logon(s, f.ref().c_str(), nullptr);
        EXPECT_EQ(rc, c.rc) << c.plain;
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.plain << ": " << log.text();
        }
        if (rc == 0) {
            EXPECT_EQ(user(), "dave");
            // For "a:b:user=..." the last colon is at index 3, so the session must hold "a:b".
            size_t colon = c.plain.rfind(':');
            EXPECT_EQ(password(), c.plain.substr(0, colon)) << c.plain;
        } else
            EXPECT_EQ(user(), "before");
        EXPECT_EQ(log.text().find(c.plain.substr(0, 3) + ":"), std::string::npos)
            << "no plain password in the log";
        // Puts the baseline back after a row that succeeded; otherwise the next refused row would
        // find "dave" instead of "before".
        idb__set_logon(s, "before", "old");
    }
    // a password given directly is never decoded
    std::string direct = restricted("pw1:user=nobody");
    // The condition names another user, yet the call succeeds and the encrypted text is kept as it
    // is, since only passwords read from a file are decoded.
    ASSERT_EQ(idb__set_logon(s, "erin", direct.c_str()), 0);
    EXPECT_EQ(password(), direct);
    // an undecryptable text in a file fails
    CredFile bad("frank\n$b1|00112233445566778899aabbccddeeff\n");
    EXPECT_EQ(idb__set_logon(s, bad.ref().c_str(), nullptr), -1);
}

// The longest accepted password has 255 characters; one more is refused, not cut.
TEST_F(Control, OverlongUserOrPassword)
{
    std::string longpw(256, 'p');
    LogCapture log("P1");
    EXPECT_EQ(idb__set_logon(s, "gina", longpw.c_str()), -1);
    EXPECT_TRUE(log.has("user or password exceed max. length"));
    EXPECT_EQ(idb__set_logon(s, "gina", std::string(255, 'p').c_str()), 0);
}

// Splits "host:service/db". A server part in the base name wins over the default server, an empty
// or absent one takes the default, and what is still missing becomes "localhost" and "corvdb". So
// "mydb" with default "far" gives far, corvdb, mydb. A missing database name gives -11.
TEST(BaseName, Split)
{
    struct {
        const char* base;
        const char* server;  // KV_DBSERVER stand-in, may be null
        int rc;
        const char *host, *service, *db;
    } cases[] = {
        {"mydb", nullptr, 0, "localhost", "corvdb", "mydb"},
        {"127.0.0.1:7000/mydb", nullptr, 0, "127.0.0.1", "7000", "mydb"},
        {"dbhost/mydb", nullptr, 0, "dbhost", "corvdb", "mydb"},
        {":7001/mydb", nullptr, 0, "localhost", "7001", "mydb"},
        {"/mydb", "far:9000", 0, "far", "9000", "mydb"},
        {"mydb", "far", 0, "far", "corvdb", "mydb"},
        {"near:1/mydb", "far:9000", 0, "near", "1", "mydb"},
        {"near/", nullptr, -11, "", "", ""},
        {"", nullptr, -11, "", "", ""},
    };
    char* keep = idb_settings_.default_server;
    for (auto& c : cases) {
        idb_settings_.default_server = c.server ? strdup(c.server) : nullptr;
        char h[256], sv[64], db[256];
        EXPECT_EQ(idb__split_base(c.base, 1, h, sizeof h, sv, sizeof sv, db, sizeof db), c.rc)
            << c.base;
        if (c.rc == 0) {
            EXPECT_STREQ(h, c.host) << c.base;
            EXPECT_STREQ(sv, c.service) << c.base;
            EXPECT_STREQ(db, c.db) << c.base;
        }
        std::free(idb_settings_.default_server);
    }
    idb_settings_.default_server = keep;
    // The buffer for the host holds 256 bytes, so 128 characters are refused by a limit of the
    // function's own, not for lack of space.
    std::string longhost = std::string(128, 'h') + "/db";
    char h[256], sv[64], db[256];
    EXPECT_EQ(idb__split_base(longhost.c_str(), 1, h, sizeof h, sv, sizeof sv, db, sizeof db), -11);
}

TEST(Audit, ElementsAreEscapedAndBounded)
{
    idb_audit_data d{};
    d.size = 0;
    // An array with an explicit length, not a string, so that the zero byte in the middle is part
    // of the value and must come out as a backslash and "0".
    const char value[] = {'a', '{', 'b', '}', '\\', 'c', 0, 'd'};
    idb__audit_element(&d, "info", value, sizeof value);
    EXPECT_STREQ(d.text, "info{a\\{b\\}\\\\c\\0d}");

    // a value that runs out of room is cut before an escape pair
    idb_audit_data f{};
    // Leaves six bytes. "v{ab}" takes five of them, and the escaped brace would need two more, so
    // the value ends before it and the closing brace still fits.
    std::string fill(IDB_AUDIT_MAX - 6, 'x');
    std::memcpy(f.text, fill.data(), fill.size());
    f.size = (int)fill.size();
    idb__audit_element(&f, "v", "ab{", 3);  // room for "v{", "ab" and "}" only
    EXPECT_EQ(std::string(f.text + fill.size()), "v{ab}");
    EXPECT_LE(f.size, IDB_AUDIT_MAX);
    // no room for name and braces: left out
    int before = f.size;
    idb__audit_element(&f, "longname", "z", 1);
    EXPECT_EQ(f.size, before);
}

TEST(Audit, CollectedData)
{
    // Set before the data is collected, with braces in the value to show that text from the
    // environment is escaped like any other.
    setenv("KV_AUDIT_INFO", "job {7}", 1);
    idb_audit_data d{};
    ASSERT_EQ(idb__collect_audit_data(&d), 0);
    std::string t(d.text, (size_t)d.size);
    // rfind with position 0 matches only at the start, so this checks that the pid element comes
    // first and pname follows directly.
    EXPECT_EQ(t.rfind("pid{" + std::to_string(getpid()) + "}pname{", 0), 0u) << t;
    // Searched for anywhere in the text, so a path in front does no harm, but the test program has
    // to keep this name.
    EXPECT_NE(t.find("test_dbclient_control"), std::string::npos) << t;
    EXPECT_NE(t.find("info{job \\{7\\}}"), std::string::npos) << t;
    unsetenv("KV_AUDIT_INFO");
}
