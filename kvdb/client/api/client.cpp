// The client session, the process settings and client start and stop.
#include "client.h"

#include "audit.h"
#include "charset.h"
#include "idbctl.h"
#include "gdebug.h"
#include "server.h"
#include "tcputil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Holds the client's process-wide state: the settings, and the single session that owns the
// message buffer, its block and the logon credentials. The first idb__init sets up tracing, takes
// the settings from the environment, collects the audit data and then makes the session, which
// draws its charset and credentials from those settings. Stopping waits for running calls, then
// closes databases, frees connections and frees the session last. The settings outlive a stop, so
// a later idb__init makes a new session from them without reading the environment again.
const char idb_version_text[] = "corvcore database client 1.0";

// Unset is -1 in the first three because 0 is a real value for each of them.
idb_settings idb_settings_ = {-1, -1, -1, nullptr, nullptr, nullptr, 0};

void (*idb__cleanup_hook)();
int (*idb__replay_hook)(idb_server* conn, idb_status status);

static idb_session* the_session;

static void wipe_free(char* p)
{
    if (!p)
        return;
    std::memset(p, 0xFF, std::strlen(p));
    std::free(p);
}

idb_session* idb__session(int create)
{
    if (the_session || !create)
        return the_session;
    // Zeroed memory matters: idb__set_logon tests the old user and password for null before it
    // frees them.
    auto* s = static_cast<idb_session*>(std::calloc(1, sizeof(idb_session)));
    if (!s) {
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return nullptr;
    }
    s->buf = Buffer_New();
    s->block = static_cast<unsigned char*>(std::malloc(IDB_BLOCK_SIZE));
    if (!s->buf || !s->block) {
        Buffer_Free(s->buf);
        std::free(s->block);
        std::free(s);
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return nullptr;
    }
    // One block serves both directions, so a request's bytes cannot be relied on once a reply is
    // received.
    Buffer_SetSendBlock(s->buf, s->block, IDB_BLOCK_SIZE, 0);
    Buffer_SetRecvBlock(s->buf, s->block, IDB_BLOCK_SIZE, 0);
    s->local_charset = idb_settings_.charset_default;
    s->trans_counter = 9;
    // The nulls select the default user and password, so a default that names an unusable
    // credentials file makes the session fail here.
    if (idb__set_logon(s, nullptr, nullptr) != 0 || tcp_init() != 0) {
        Buffer_Free(s->buf);
        std::free(s->block);
        wipe_free(s->user);
        wipe_free(s->password);
        std::free(s);
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return nullptr;
    }
    // Published only when complete: each failure above frees what was made and leaves the pointer
    // null, so a later call can try again.
    the_session = s;
    return s;
}

void idb__session_free()
{
    idb_session* s = the_session;
    if (!s)
        return;
    // Cleared first, so that a lookup from here on finds no session instead of one being freed.
    the_session = nullptr;
    Buffer_Free(s->buf);
    std::free(s->block);
    wipe_free(s->user);
    wipe_free(s->password);
    std::free(s);
    tcp_exit(0);
}

int idb__api_compat() { return idb_settings_.api_compat < 0 ? 0 : idb_settings_.api_compat; }

const char* idb__default_server() { return idb_settings_.default_server; }

// The value of an environment variable, null when unset or empty.
static const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// A slot already filled keeps its value. The text is duplicated because a later change of the
// environment may alter what getenv returned. An unset variable is no error; only a failed strdup
// gives -1.
static int take_env(const char* name, char** slot)
{
    const char* v = env(name);
    if (!v || *slot)
        return 0;
    *slot = strdup(v);
    return *slot ? 0 : -1;
}

int idb__init()
{
    idb__calls_resume();
    bool first = idb_settings_.init_count++ == 0;
    if (first) {
        if (const char* flags = env("KV_DBAPI_LOGFLAGS")) {
            if (const char* file = env("KV_DBAPI_LOGFILE")) {
                // created private, like the interpreter's own log files
                int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
                // A stream made by fdopen owns the descriptor; fd is closed here only when that
                // fails.
                FILE* fp = fd >= 0 ? fdopen(fd, "a") : nullptr;
                if (fp)
                    gdebug_set_file(fp);
                else if (fd >= 0)
                    close(fd);
            }
            gdebug_set_flags(flags, 1);
        }
        gdebug_printf('P', 1, "CORVDB  %s", idb_version_text);
    }
    gdebug_printf('P', 2, "idb__init()");
    if (first) {
        if (take_env("KV_DBSERVER", &idb_settings_.default_server) != 0 ||
            take_env("KV_DBUSER", &idb_settings_.default_user) != 0 ||
            take_env("KV_DBPASSWORD", &idb_settings_.default_password) != 0)
            return -1;
        if (idb_settings_.default_server)
            gdebug_printf('P', 2, " KV_DBSERVER: %s", idb_settings_.default_server);
        if (idb_settings_.default_user)
            gdebug_printf('P', 2, " KV_DBUSER: %s", idb_settings_.default_user);
        // Only the presence is traced, so that the password does not reach the log.
        if (idb_settings_.default_password)
            gdebug_printf('P', 2, " KV_DBPASSWORD is set");
        idb__collect_audit_data(idb__audit_data());
        if (const char* cs = env("KV_DBCHARSET")) {
            int id = charset_lookup(cs);
            if (id < 0)
                gdebug_printf('P', 1,
                              "KV_DBCHARSET: %s - unsupported character set encoding (ignored)",
                              cs);
            else {
                idb_settings_.charset_default = id;
                gdebug_printf('P', 2, " KV_DBCHARSET: %s", cs);
            }
        }
        // A level set through idb_ctl before the first idb__init is kept; the variable counts only
        // while none is set.
        if (idb_settings_.api_compat == -1)
            if (const char* c = env("KV_DBAPI_COMPAT")) {
                idb_settings_.api_compat = (int)std::strtol(c, nullptr, 10);
                gdebug_printf('P', 2, " KV_DBAPI_COMPAT: %s", c);
            }
    }
    if (idb_settings_.api_compat == -1)
        idb_settings_.api_compat = 0;
    return idb__session(1) ? 0 : -1;
}

int idb_init(void*, void*, void*, void*) { return idb__init(); }

int idb__exit()
{
    gdebug_printf('P', 2, "idb__exit()");
    if (!idb__calls_stop(2000)) {
        // Freeing what that call still reads would crash it: the process
        // ends with the connections as they are.
        gdebug_printf('P', 1, "idb__exit(): a call on another thread does not end, connections left open");
        return -1;
    }
    if (idb__cleanup_hook)
        idb__cleanup_hook();
    // Connections point to the session (idb__logon reads conn->session), so they go before it.
    idb__free_all_connections();
    idb__session_free();
    return 0;
}
