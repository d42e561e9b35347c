// Control and capability calls, logon credentials and the challenge logon.
#include "idbctl.h"

#include "enc_passwd.h"
#include "gdebug.h"
#include "server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Answers the control and capability calls and carries the credentials from where they are named
// to the logon of a connection. idb__set_logon resolves a user and a password, which may come from
// "file:" references and may there be encrypted with restrictions, and stores copies in the
// session. idb__logon later encrypts the stored password under the server's challenge and sends
// the result. An unusable credentials file therefore shows when the session is made or idb_logon
// is called, before a server is asked. The hook below gives idb_capabilities the connection of a
// database number.
idb_server* (*idb__dbid_connection_hook)(int dbid);

// ---- idb_ctl ----------------------------------------------------------------

static const char* ctl_name(int cmd)
{
    switch (cmd) {
    case IDBCTL_SET_CHARSET_DEFAULT: return "IDBCTL_SET_CHARSET_DEFAULT";
    case IDBCTL_SET_CHARSET: return "IDBCTL_SET_CHARSET";
    case IDBCTL_GET_CHARSET: return "IDBCTL_GET_CHARSET";
    case IDBCTL_SET_SERVER_CHARSET: return "IDBCTL_SET_SERVER_CHARSET";
    case IDBCTL_GET_SERVER_CHARSET: return "IDBCTL_GET_SERVER_CHARSET";
    case IDBCTL_GET_API_COMPAT: return "IDBCTL_GET_API_COMPAT";
    case IDBCTL_SET_API_COMPAT: return "IDBCTL_SET_API_COMPAT";
    default: return "unknown";
    }
}

static const char* charset_arg_name(int cs)
{
    // The -1 that removes the server override is traced as "undefined" as well.
    return cs == 0 ? "CP_ROMAN8" : cs == 1 ? "CP_ISO88591" : "undefined";
}

// The session is made even for commands that touch only the process settings, so any command
// returns -1 when that fails. For the two charset queries -1 can also mean that no value is set.
int idb_ctl(int cmd, int arg)
{
    gdebug_printf('P', 2, " cmd = %s (%d)", ctl_name(cmd), cmd);
    if (cmd == IDBCTL_SET_CHARSET || cmd == IDBCTL_SET_SERVER_CHARSET)
        gdebug_printf('P', 2, " arg = %s (%d)", charset_arg_name(arg), arg);
    else
        gdebug_printf('P', 2, " arg = %d", arg);
    idb_session* s = idb__session(1);
    if (!s)
        return -1;
    switch (cmd) {
    case IDBCTL_SET_CHARSET_DEFAULT:
        // arg plays no part here: the charset becomes 1 whatever is passed.
        s->local_charset = 1;
        return 0;
    case IDBCTL_SET_CHARSET:
        if (arg != 0 && arg != 1)
            return -1;
        s->local_charset = arg;
        return 0;
    case IDBCTL_GET_CHARSET:
        return s->local_charset;
    case IDBCTL_SET_SERVER_CHARSET:
        if (arg != 0 && arg != 1 && arg != -1)
            return -1;
        // Kept in the process settings, so it outlives the session; local_charset starts again
        // from charset_default with each new session.
        idb_settings_.server_charset = arg;
        return 0;
    case IDBCTL_GET_SERVER_CHARSET:
        return idb_settings_.server_charset;
    case IDBCTL_GET_API_COMPAT:
        if (idb_settings_.api_compat < 0)
            idb_settings_.api_compat = 0;
        return idb_settings_.api_compat;
    case IDBCTL_SET_API_COMPAT:
        if (arg != 0 && arg != 3000 && arg != 9000)
            return -1;
        idb_settings_.api_compat = arg;
        return 0;
    default:
        return -1;
    }
}

// ---- capabilities -----------------------------------------------------------

int idb__capability(const idb_server* conn, int capability)
{
    // Indexed by the capability number, giving the bit to test. Numbers and bits part ways after
    // 7: capability 8 is bit 8, 9 is bit 11 and 10 is bit 16. Entry 0 only fills the place, as the
    // range check keeps 0 out.
    static const signed char bits[13] = {-1, 0, 1, 2, 3, 4, 5, 6, 8, 11, 16, 14, 15};
    if (capability < 1 || capability > 12) {
        gdebug_printf('P', 1, "idb_capabilities: unknown capability %d", capability);
        return -1;
    }
    if (!conn)
        return -1;
    // The shift binds tighter than the mask: for capability 9, a word of 0x800 gives 1 and 0x400
    // gives 0.
    return conn->capabilities >> bits[capability] & 1;
}

int idb_capabilities(int dbid, int capability)
{
    idb_call_scope in_call;
    idb_server* conn = idb__dbid_connection_hook ? idb__dbid_connection_hook(dbid) : nullptr;
    // Tested before the connection, so that an unknown number is logged even when dbid has none.
    // The null is not read, because the same range check in idb__capability returns first.
    if (capability < 1 || capability > 12)
        return idb__capability(nullptr, capability);
    return conn ? idb__capability(conn, capability) : -1;
}

// ---- credentials ------------------------------------------------------------

// Overwrites a password work area before it is released.
static void wipe(char* p, size_t n) { std::memset(p, 0xFF, n); }

// The prefix matches in any case, and the path starts at offset 5. Null is no reference.
static bool is_file_ref(const char* v) { return v && strncasecmp(v, "file:", 5) == 0; }

static void chop(char* line)
{
    // The newline goes before the carriage return, so that a line ending in "\r\n" loses both.
    size_t n = std::strlen(line);
    if (n && line[n - 1] == '\n')
        line[--n] = 0;
    if (n && line[n - 1] == '\r')
        line[--n] = 0;
}

// Opens a credentials file that only its owner may read; null (logged)
// otherwise.
static FILE* open_credentials(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        gdebug_printf('P', 0, "%s: unable to open credentials file (%s)", path,
                      std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    // The check is made on the open descriptor, so it concerns the very file that is read, even if
    // the path is replaced meanwhile. The mask covers every group and other bit, not only reading:
    // 0600 and 0400 pass, 0640 and 0601 do not.
    if (fstat(fd, &st) != 0 || (st.st_mode & 077)) {
        gdebug_printf('P', 0, "%s: credentials file is readable by group or others (refused)",
                      path);
        std::fprintf(stderr, "%s: credentials file is readable by group or others (refused)\n",
                     path);
        close(fd);
        return nullptr;
    }
    FILE* fp = fdopen(fd, "r");
    // Without a stream nothing else would close the descriptor.
    if (!fp)
        close(fd);
    return fp;
}

// Reads user (line 1, room for 255) and password (line 2, room for 1024)
// from a file; user may be null to read only a password from line 1.
static int read_credentials(const char* path, char* user, char* password)
{
    FILE* fp = open_credentials(path);
    if (!fp)
        return -1;
    // Emptied first, so that a file with too few lines gives empty texts and not whatever the
    // caller's buffer held.
    password[0] = 0;
    if (user) {
        user[0] = 0;
        if (std::fgets(user, IDB_MAX_LOGON + 1, fp)) {
            // the rest of an overlong user line is not the password
            if (!std::strchr(user, '\n') && std::strlen(user) == IDB_MAX_LOGON) {
                // With exactly 255 characters only the newline is left, and the loop takes just
                // that; otherwise the password would be read as an empty line.
                int c;
                while ((c = std::fgetc(fp)) != EOF && c != '\n') {
                }
            }
            chop(user);
        }
    }
    if (std::fgets(password, 1025, fp))
        chop(password);
    std::fclose(fp);
    return 0;
}

// Writes the login name or the host name to out, which needs room for 64 bytes; "?" stands for a
// name that cannot be found.
static void local_name(char* out, bool host)
{
    char buf[64];
    bool ok = false;
    if (host)
        ok = gethostname(buf, sizeof buf) == 0;
    else {
        passwd pw;
        passwd* res = nullptr;
        char tmp[1024];
        if (getpwuid_r(getuid(), &pw, tmp, sizeof tmp, &res) == 0 && res) {
            std::snprintf(buf, sizeof buf, "%s", res->pw_name);
            ok = true;
        }
    }
    if (!ok)
        std::snprintf(buf, sizeof buf, "?");
    buf[sizeof buf - 1] = 0;
    // Commas separate restrictions and a colon separates them from the password, so neither could
    // stand in a restriction's value. A host "a,b" is compared as "a b".
    for (char* p = buf; *p; p++)
        if (*p == ',' || *p == ':')
            *p = ' ';
    std::snprintf(out, 64, "%s", buf);
}

// Checks a list such as "user=ann,sys=box" against this process. The result is the set of kinds
// that were found, here 1 + 8 = 9, or -1 at the first one that fails. An empty list gives 0.
int idb__check_restrictions(const char* list)
{
    int bits = 0;
    char* copy = strdup(list);
    if (!copy)
        return -1;
    int rc = 0;
    for (char* save = nullptr, *el = strtok_r(copy, ",", &save); el && rc == 0;
         el = strtok_r(nullptr, ",", &save)) {
        char* eq = std::strchr(el, '=');
        const char* value = eq ? eq + 1 : "";
        size_t klen = eq ? (size_t)(eq - el) : std::strlen(el);
        // The name in el is not NUL-terminated at the "=", so its length is compared as well;
        // "use" or "users" does not pass for "user".
        auto is = [&](const char* k) { return klen == std::strlen(k) && !std::strncmp(el, k, klen); };
        char name[64];
        if (is("user")) {
            local_name(name, false);
            if (std::strcmp(name, value) != 0) {
                gdebug_printf('P', 0, "restricted password, user does not match");
                rc = -1;
            }
            bits |= 1;
        } else if (is("exp")) {
            char* end = nullptr;
            long long limit = std::strtoll(value, &end, 10);
            time_t now = std::time(nullptr);
            // The limit is in seconds on the clock of time(): the limit second itself still
            // passes. An empty value reads as 0 and so counts as expired, and an unreadable clock
            // refuses too.
            if (now == (time_t)-1 || (long long)now > limit) {
                gdebug_printf('P', 0, "restricted password, expired");
                rc = -1;
            }
            bits |= 2;
        } else if (is("sys")) {
            local_name(name, true);
            if (std::strcmp(name, value) != 0) {
                gdebug_printf('P', 0, "restricted password, system does not match");
                rc = -1;
            }
            bits |= 8;
        } else if (is("uid")) {
            // Refused whatever the value says, as is "ino" below.
            gdebug_printf('P', 0, "restricted password, user does not match");
            rc = -1;
        } else if (is("ino")) {
            gdebug_printf('P', 0, "restricted password, ino does not match");
            rc = -1;
        }
    }
    // The length comes from list, because strtok_r has put NULs into the copy and strlen would
    // stop at the first of them.
    wipe(copy, std::strlen(list));
    std::free(copy);
    return rc == 0 ? bits : -1;
}

// A password read from a file: "$b1|" texts are decrypted and their
// restrictions checked. 0 with the plain password in place, or -1.
static int decode_password(char* pw, size_t size)
{
    // Any other text is already the plain password and stays as it is.
    if (std::strncmp(pw, "$b1|", 4) != 0)
        return 0;
    char* plain = static_cast<char*>(std::malloc(size));
    if (!plain)
        return -1;
    int n = kv__decrypt_passwd(pw, plain, size);
    // The last colon is the divider, so the password may hold colons itself: "a:b:user=ann" splits
    // into "a:b" and "user=ann". A decrypted text without a colon is refused.
    char* colon = n >= 0 ? std::strrchr(plain, ':') : nullptr;
    if (!colon) {
        gdebug_printf('P', 2, "Unable to decode password");
        wipe(plain, size);
        std::free(plain);
        return -1;
    }
    *colon = 0;
    // Nothing after the colon means no restrictions.
    int rc = colon[1] ? idb__check_restrictions(colon + 1) : 0;
    // pw is overwritten only on success. plain has the same size, so nothing is cut.
    if (rc >= 0)
        std::snprintf(pw, size, "%s", plain);
    wipe(plain, size);
    std::free(plain);
    return rc >= 0 ? 0 : -1;
}

static char* dup_or_empty(const char* v) { return strdup(v ? v : ""); }

// Resolves the credentials and stores them in s. An empty or null argument falls back to the
// default from the settings, and a missing default becomes an empty text. On failure s keeps the
// credentials it had.
int idb__set_logon(idb_session* s, const char* user, const char* password)
{
    const char* u = user && *user ? user : idb_settings_.default_user;
    const char* p = password && *password ? password : idb_settings_.default_password;
    char ubuf[IDB_MAX_LOGON + 2];
    char pbuf[1026];
    bool from_file = false;
    int rc = 0;
    if (is_file_ref(u)) {
        // A user file supplies both texts: its second line replaces even a password passed by the
        // caller.
        if (read_credentials(u + 5, ubuf, pbuf) == 0) {
            u = ubuf;
            p = pbuf;
            from_file = true;
        } else
            u = nullptr, rc = -1;
    }
    // Tested after the user file is read, so the password line of that file may itself name a
    // password file. Only one such step is taken.
    if (rc == 0 && is_file_ref(p)) {
        char tmp[1026];
        // Read into tmp because p may point into pbuf, where the path itself then stands.
        if (read_credentials(p + 5, nullptr, tmp) == 0) {
            std::memcpy(pbuf, tmp, sizeof tmp);
            p = pbuf;
            from_file = true;
        } else
            rc = -1;
        wipe(tmp, sizeof tmp);
    }
    // Only texts from a file are decoded; a "$b1|" text passed as an argument or default is taken
    // literally.
    if (rc == 0 && from_file && p == pbuf && decode_password(pbuf, sizeof pbuf) != 0)
        rc = -1;
    // Checked after decoding: the encrypted form may be up to 1024 characters long, while the
    // limit of 255 is for the plain password.
    if (rc == 0 && ((u && std::strlen(u) > IDB_MAX_LOGON) || (p && std::strlen(p) > IDB_MAX_LOGON))) {
        gdebug_printf('P', 0, "user or password exceed max. length");
        rc = -1;
    }
    if (rc == 0) {
        // Both copies are made before the session is touched, so that running out of memory cannot
        // leave a new user with an old password.
        char* nu = dup_or_empty(u);
        char* np = dup_or_empty(p);
        if (!nu || !np) {
            std::free(nu);
            if (np)
                wipe(np, std::strlen(np));
            std::free(np);
            rc = -1;
        } else {
            if (s->user)
                std::free(s->user);
            if (s->password) {
                wipe(s->password, std::strlen(s->password));
                std::free(s->password);
            }
            s->user = nu;
            s->password = np;
        }
    }
    // Every path comes through here, since nothing above returns early. u and p may point into the
    // local buffers, so they are not used beyond this function.
    wipe(pbuf, sizeof pbuf);
    return rc;
}

// Changes the session's credentials only; the server sees them when idb__logon runs for a
// connection. The logon is marked pending after the new credentials are in place, so a failure
// leaves that mark alone.
int idb_logon(const char* user, const char* password)
{
    idb_call_scope in_call;
    if (idb__init() != 0)
        return -1;
    gdebug_printf('P', 2, " user = \"%s\"", user ? user : "");
    idb_session* s = idb__session(1);
    if (!s || idb__set_logon(s, user, password) != 0)
        return -1;
    idb__mark_logon_pending();
    return 0;
}

// ---- logon of a connection --------------------------------------------------

#define MAX_CHALLENGE 65

// The challenge serves as the key and the password as the text to encrypt; the result is
// hexadecimal text that the caller frees. A missing challenge or password counts as empty. Null
// means an error has been recorded.
char* idb__logon_response(idb_server* conn, const char* password)
{
    const char* ch = conn->challenge ? conn->challenge : "";
    // The longest challenge accepted is 64 characters.
    if (std::strlen(ch) >= MAX_CHALLENGE) {
        gdebug_printf('P', 0, "idb__logon(): server challenge too long (%d characters)",
                      (int)std::strlen(ch));
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return nullptr;
    }
    kv__des_key* key = kv__des_new_key(ch);
    if (!key) {
        IDB_RECORD_ERROR(S_SYSTEM, ENOMEM);
        return nullptr;
    }
    char* out = nullptr;
    const char* pw = password ? password : "";
    int rc = kv__des_encrypt_hex(key, pw, std::strlen(pw), &out);
    kv__des_free_key(key);
    if (rc < 0) {
        IDB_RECORD_ERROR(S_SYSTEM, ENOMEM);
        return nullptr;
    }
    return out;
}

int idb__logon(idb_server* conn, idb_status status)
{
    idb_call_scope in_call;
    idb_session* s = conn->session;
    // Such a server is sent no credentials: the status is all zeros and the logon counts as done.
    if (!(conn->capabilities & CAP_LOGON)) {
        gdebug_printf('P', 1, "idb__logon() note: server does not have logon capabilities, server_id=%d",
                      conn->server_id);
        for (int i = 0; i < 10; i++)
            status[i] = 0;
        return 0;
    }
    status[5] = P_DBLOGON;
    status[8] = 0;
    gdebug_printf('P', 2, "idb__logon()");
    gdebug_printf('P', 2, " user = \"%s\"", s->user ? s->user : "");
    // Made before the request is begun, so that a failure leaves no half-filled request behind.
    char* response = idb__logon_response(conn, s->password);
    if (!response)
        return idb__set_error(-1, status);
    Buffer* b = idb__new_request(conn, 3, 14);
    Buffer_SetOperation(b, "idb_logon()");
    Buffer_Put_str(b, s->user ? s->user : "");
    Buffer_Put_str(b, response);
    wipe(response, std::strlen(response));
    std::free(response);
    int rc = idb__call_server(conn) != 0 || idb__get_status(b, status) != 0 ? -1 : 0;
    // Runs after the status has been read and before the result is tested, so that the request is
    // wiped after a failed call too.
    idb__wipe_request(conn);
    if (rc != 0)
        return idb__set_error(-1, status);
    idb__set_last_status(status[0]);
    return status[0];
}
