// Database contexts: DBOPEN and DBCLOSE, the context list, the frame that
// every call shares, and the hand-over of the cached schema.
#include "idbctx.h"

#include "buffer.h"
#include "charset.h"
#include "client.h"
#include "gdebug.h"
#include "idbctl.h"
#include "server.h"
#include "idbutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Head of a doubly linked list, newest context first. It also holds contexts whose open has not
// finished (server_dbid is -1) and contexts whose connection is dead, so a walk over it must check
// for both where that matters.
idb_context* contexts = nullptr;
// Goes up by one for each context made, also when the open later fails, and nothing here hands a
// number back. A stale dbid therefore finds no context rather than somebody else's.
int next_dbid = 1;

// Redirects one open follows at most: a server that keeps sending the
// client elsewhere must not keep it busy for ever.
constexpr int max_redirects = 4;

bool open_mode_ok(int m)
{
    return m == 1 || m == 3 || m == 4 || m == 8 || m == 9 || m == 13;
}

// Takes c out of the list and out of its ring. Both have to happen before c is deleted, or
// neighbours keep a pointer to freed memory.
void unlink_context(idb_context* c)
{
    if (c->prev)
        c->prev->next = c->next;
    else if (contexts == c)
        contexts = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    if (c->ring) {
        // The ring is singly linked, so the predecessor is found by walking round until the next
        // step would be c. In a ring of two the predecessor is also c's successor; it is then
        // alone and gets null, not a pointer to itself.
        idb_context* p = c->ring;
        while (p->ring != c)
            p = p->ring;
        p->ring = c->ring == p ? nullptr : c->ring;
        c->ring = nullptr;
    }
}

// The context of dbid, dead connections included.
idb_context* any_context(int dbid)
{
    for (idb_context* c = contexts; c; c = c->next)
        if (c->dbid == dbid)
            return c;
    return nullptr;
}

idb_context* new_context(const char* host, const char* service, const char* dbname, idb_status status)
{
    // Remembered so that a failure below can be told apart: if status[5] still holds this value,
    // nothing has filled in the status yet and it is done here.
    int32_t proc = status[5];
    idb_server* conn = idb__open_connection(host, service, status);
    if (!conn) {
        // A failed logon or audit leaves its own status; a failed connect
        // only recorded its failure.
        if (status[5] == proc)
            idb__set_error(-1, status);
        return nullptr;
    }
    idb_context* c = new (std::nothrow) idb_context{};
    if (!c) {
        idb__release_connection(conn);
        IDB_RECORD_ERROR(S_SYSTEM, 12);
        idb__set_error(-1, status);
        return nullptr;
    }
    c->session = conn->session;
    c->dbname = dbname;
    c->conn = conn;
    c->dbid = next_dbid++;
    // Marks the context as not yet open. idb__find_context and idb_close refuse it until idb_open
    // stores the server's number.
    c->server_dbid = -1;
    // Links contexts that share both connection and database name, ignoring case. The new one goes
    // in right behind the first match: with a ring a, b and a match on a, the order becomes a, c,
    // b. The search runs before c enters the list, so c cannot match itself.
    for (idb_context* o = contexts; o; o = o->next) {
        if (o->conn == conn && strcasecmp(o->dbname.c_str(), dbname) == 0) {
            // The ring is circular; a context alone has none.
            c->ring = o->ring ? o->ring : o;
            o->ring = c;
            break;
        }
    }
    c->next = contexts;
    if (contexts)
        contexts->prev = c;
    contexts = c;
    return c;
}

// The cache setting from KV_DBCACHE: -1 off, 0 on without limit, else the
// limit of records per bulk read. Read once.
int cache_setting()
{
    static int setting = -2;
    if (setting == -2) {
        const char* v = std::getenv("KV_DBCACHE");
        if (!v || !*v) {
            setting = 0;
        } else {
            long n = std::strtol(v, nullptr, 10);
            // Examples: "0" and text without a number give -1, "1" gives 0, "50" gives 50, and
            // "200000" is cut to 100000.
            setting = n <= 0 ? -1 : n == 1 ? 0 : (int)(n > 100000 ? 100000 : n);
        }
    }
    return setting;
}

// Whether a redirect may be followed to host: the host the open began
// with, the default server's host, or one named in KV_DBREDIRECT (a
// comma-separated list).
bool redirect_allowed(const char* host, const char* first_host)
{
    if (strcasecmp(host, first_host) == 0)
        return true;
    // Cuts a server name at the first colon, so that only the host part is compared; a null name
    // becomes an empty string.
    auto host_of = [](const char* s) {
        std::string t(s ? s : "");
        size_t c = t.find(':');
        return c == std::string::npos ? t : t.substr(0, c);
    };
    const char* def = idb__default_server();
    if (def && strcasecmp(host_of(def).c_str(), host) == 0)
        return true;
    const char* list = std::getenv("KV_DBREDIRECT");
    if (!list)
        return false;
    std::string l(list);
    size_t p = 0;
    // The bound includes l.size() so that the last entry, which has no comma after it, is handled:
    // e becomes l.size(), p then passes it and the loop ends. Empty entries, as after a trailing
    // comma, are skipped below.
    while (p <= l.size()) {
        size_t e = l.find(',', p);
        if (e == std::string::npos)
            e = l.size();
        std::string h = l.substr(p, e - p);
        while (!h.empty() && h.front() == ' ')
            h.erase(0, 1);
        while (!h.empty() && h.back() == ' ')
            h.pop_back();
        if (!h.empty() && strcasecmp(host_of(h.c_str()).c_str(), host) == 0)
            return true;
        p = e + 1;
    }
    return false;
}

idb_server* dbid_connection(int dbid)
{
    idb_context* c = idb__find_context(dbid);
    return c ? c->conn : nullptr;
}

}  // namespace

int idb__swapped(const idb_server* conn)
{
    return conn->byte_order != Buffer_HostByteOrder();
}

Buffer* idb__request(idb_context* c, int cls, int code, const char* op)
{
    Buffer* b = idb__new_request(c->conn, cls, code);
    Buffer_SetOperation(b, op);
    return b;
}

// Sends the request and reads the status array at the start of the reply. A return of 0 only means
// that a status arrived; the server may still have refused the call, so callers must look at
// status[0]. Any further data is read from the session buffer afterwards.
int idb__exchange_conn(idb_server* conn, idb_status status)
{
    idb_call_scope in_call;
    if (idb__call_server(conn) != 0)
        return idb__set_error(-1, status);
    if (idb__get_status(conn->session->buf, status) != 0)
        return idb__set_error(-1, status);
    idb__set_last_status(status[0]);
    return 0;
}

int idb__exchange(idb_context* c, idb_status status)
{
    return idb__exchange_conn(c->conn, status);
}

// The lookup for calls that need the server: contexts still opening, without a connection or with
// a dead one count as unknown. idb_close uses any_context instead, because a dead context must
// still be closable.
idb_context* idb__find_context(int dbid)
{
    idb_context* c = any_context(dbid);
    if (!c || c->server_dbid < 0 || !c->conn || idb__connection_dead(c->conn))
        return nullptr;
    return c;
}

// Ends the life of c: no pointer to it, its sets or its schema may be used afterwards. Callers
// copy what they still need first, as idb_close does with the open mode.
void idb__free_context(idb_context* c, int free_schema)
{
    unlink_context(c);
    for (idb_set_ctx& s : c->sets)
        std::free(s.block);
    c->sets.clear();
    if (free_schema)
        idb__free_root(&c->schema);
    if (c->conn)
        idb__release_connection(c->conn);
    delete c;
}

int idb__dbid_exists(int dbid)
{
    return any_context(dbid) != nullptr;
}

// The result points into the context itself, so it is valid only until that context is freed.
const idb_global* idb__get_global(int dbid, uint32_t iface)
{
    if (iface != IDB_IFACE_CORV && iface != IDB_IFACE_TOOL)
        return nullptr;
    idb_context* c = idb__find_context(dbid);
    return c ? &c->schema : nullptr;
}

int idb_open(const char* base, const char* password, int mode, int32_t* status)
{
    idb_call_scope in_call;
    status[5] = P_DBOPEN;
    status[8] = mode;
    // Arguments are checked before the client is initialised or a connection is opened, so these
    // errors leave no context behind.
    if (!base || !*base)
        return idb__set_error(S_BAD_DBID, status);
    if (!open_mode_ok(mode))
        return idb__set_error(S_BAD_MODE, status);
    // The stop of the client closes what is open from here on, and the
    // capability query finds the connection of a dbid.
    idb__cleanup_hook = idb__cleanup_context;
    idb__dbid_connection_hook = dbid_connection;
    if (idb__init() != 0 || !idb__session(1)) {
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return idb__set_error(-1, status);
    }
    std::string name = base;
    std::string first_host;
    // One pass per server tried. Each pass opens its own context, and each way out other than
    // success frees it again.
    for (int attempt = 0;; attempt++) {
        char host[128], service[128], dbname[256];
        if (idb__split_base(name.c_str(), attempt == 0, host, sizeof host, service, sizeof service,
                            dbname, sizeof dbname) != 0)
            return idb__set_error(S_BAD_DBID, status);
        if (attempt == 0)
            first_host = host;
        idb__trace_header("idb_open()");
        gdebug_printf('P', 2, " host = \"%s\"", host);
        gdebug_printf('P', 2, " service = \"%s\"", service);
        gdebug_printf('P', 2, " db_name = \"%s\"", dbname);
        gdebug_printf('P', 2, " mode = %d", mode);
        idb_context* c = new_context(host, service, dbname, status);
        if (!c)
            return -1;
        // Logging on inside new_context may have overwritten these words, so they are set again
        // for this call.
        status[5] = P_DBOPEN;
        status[8] = mode;
        bool logon = (c->conn->capabilities & CAP_LOGON) != 0;
        Buffer* b = idb__request(c, 3, 1, "idb_open()");
        Buffer_Put_str(b, dbname);
        // The password field is part of the message in either case; it is left empty when the
        // connection has the logon capability or the caller gave none.
        Buffer_Put_str(b, logon || !password ? "" : password);
        Buffer_Put_int8(b, mode);
        if (idb__call_server(c->conn) != 0) {
            idb__free_context(c, 1);
            return idb__set_error(-1, status);
        }
        // With this capability the reply begins with a redirect string, before the status. It must
        // be read even when it is empty, or the status would be read from the wrong place.
        if (c->conn->capabilities & CAP_REDIRECT) {
            char* to = nullptr;
            uint32_t len = 0;
            if (Buffer_Get_lstr(b, &to, &len) != 0) {
                idb__free_context(c, 1);
                IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
                return idb__set_error(-1, status);
            }
            if (to && *to) {
                // Copied before the context gives up its connection, since the text is needed for
                // the check and for the next pass.
                std::string next = to;
                idb__free_context(c, 1);
                gdebug_printf('P', 1, "idb_open() redirected to \"%s\"", next.c_str());
                char h2[128], s2[128], d2[256];
                // Passes 0 to 3 may each follow a redirect; one received in pass 4 is refused. The
                // target is compared with the host of the first pass, not with the server that
                // sent the redirect, so a chain cannot widen what is allowed step by step.
                if (attempt + 1 > max_redirects ||
                    idb__split_base(next.c_str(), 0, h2, sizeof h2, s2, sizeof s2, d2, sizeof d2) != 0 ||
                    !redirect_allowed(h2, first_host.c_str())) {
                    gdebug_printf('I', 0, "idb_open(): redirect to \"%s\" refused", next.c_str());
                    IDB_RECORD_ERROR(S_REMOTE, R_CONNECT);
                    return idb__set_error(-1, status);
                }
                name = next;
                continue;
            }
        }
        if (idb__get_status(b, status) != 0) {
            idb__free_context(c, 1);
            return idb__set_error(-1, status);
        }
        idb__set_last_status(status[0]);
        if (status[0] != 0) {
            idb__free_context(c, 1);
            return -1;
        }
        uint32_t size = 0;
        const unsigned char* data = nullptr;
        // The schema follows the status, aligned to four bytes. It is converted from the server's
        // byte order and character set while it is unpacked into the context.
        if (Buffer_Get_align(b, 4) != 0 || Buffer_Get_object(b, &size, &data) != 0 ||
            idb__unpack_root(data, size, idb__swapped(c->conn), c->conn->charset, c->session->local_charset,
                             &c->schema) != 0) {
            idb__free_context(c, 1);
            IDB_RECORD_ERROR(S_REMOTE, R_SCHEMA);
            status[5] = P_DBOPEN;
            status[8] = mode;
            return idb__set_error(-1, status);
        }
        // Only now does the context count as open, with its schema complete. The caller gets the
        // client's own dbid; the server's number is used in requests.
        c->server_dbid = status[9];
        c->mode = mode;
        gdebug_printf('P', 2, " dbid = %d (server dbid = %d)", c->dbid, c->server_dbid);
        if ((c->conn->capabilities & CAP_CACHE) && cache_setting() >= 0 && mode != 13) {
            gdebug_printf('Z', 1, " enable caching for connection (limit=%d)", cache_setting());
            // One entry per data set. An empty vector means that caching is off for this context,
            // which idb_close relies on. Zero is a valid index, so -1 stands for "none yet".
            c->sets.assign((size_t)c->schema.set_cnt, idb_set_ctx{});
            for (idb_set_ctx& s : c->sets) {
                s.path = -1;
                s.last_counted = -1;
                s.cur = -1;
            }
        }
        return c->dbid;
    }
}

// Returns the index of the set counted from zero, as used for c->sets; requests carry it plus one.
int idb__set_position(idb_context* c, const void* qual, idb_status status)
{
    int s = idb__lookup_set(&c->schema, qual);
    if (s < 0)
        return idb__set_error(S_BAD_ARG, status);
    return s;
}

int idb_close(int dbid, const void* qual, int mode, int32_t* status)
{
    idb_call_scope in_call;
    status[5] = P_DBCLOSE;
    status[8] = mode;
    idb_context* c = any_context(dbid);
    if (!c || c->server_dbid < 0)
        return idb__set_error(S_BAD_DBID, status);
    // A database opened in mode 13 can only be closed as a whole, with mode 1; the others also
    // take 3 and 4.
    if (c->mode == 13 ? mode != 1 : (mode != 1 && mode != 3 && mode != 4))
        return idb__set_error(S_BAD_MODE, status);
    int set = -1;
    if (mode == 3) {
        set = idb__lookup_set(&c->schema, qual);
        if (set < 0)
            return idb__set_error(S_BAD_ARG, status);
    }
    bool dead = !c->conn || idb__connection_dead(c->conn);
    idb__trace_header("idb_close()");
    gdebug_printf('P', 2, " dbid = %d%s", dbid, dead ? " (dead)" : "");
    // No request can be sent on a dead connection. Mode 1 still succeeds by freeing the local side
    // and building the status here, with the open mode shifted into the bits from 12 up: mode 3
    // adds 0x3000. The other modes need the server and fail.
    if (dead) {
        if (mode == 1) {
            int om = c->mode;
            idb__free_context(c, 1);
            status[0] = status[4] = status[6] = status[7] = status[9] = 0;
            status[5] = P_DBCLOSE | om << 12;
            return 0;
        }
        IDB_RECORD_ERROR(S_REMOTE, R_SEND);
        return idb__set_error(-1, status);
    }
    // Done before the request, so cached records of the set are gone even if the server then
    // refuses.
    if (mode == 3)
        idb__cache_invalidate_set(c, set);
    Buffer* b = idb__request(c, 3, 2, "idb_close()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int8(b, mode);
    // Modes 1 and 4 leave set at -1 and so send 0; the set with index 2 is sent as 3.
    Buffer_Put_int16(b, set + 1);
    if (idb__exchange(c, status) != 0) {
        // After a failed exchange the dbid is given up all the same, although the caller gets -1.
        // If the server answers with an error status instead, the context stays.
        if (mode == 1)
            idb__free_context(c, 1);
        return -1;
    }
    if (status[0] == 0) {
        if (mode == 1) {
            if (!c->sets.empty())
                gdebug_printf('Z', 1, " cache: records no=%u, to=%u, from=%u", c->n_plain, c->n_bulk, c->n_cache);
            idb__free_context(c, 1);
        } else if (mode == 3) {
            idb__cache_clear_path(c, set);
            idb__cache_set_recno(c, set, 0);
        }
    }
    return status[0];
}

// Drops a mode 13 context directly, without the close request that idb_close sends.
int idb__close_context(int dbid)
{
    idb_context* c = any_context(dbid);
    if (!c) {
        gdebug_printf('I', 1, "idb__close_context() failed: unknown dbid %d", dbid);
        return -1;
    }
    if (c->mode != 13) {
        gdebug_printf('I', 1, "idb__close_context() failed: database open mode is %d, expected: 13", c->mode);
        return -1;
    }
    idb__free_context(c, 1);
    return 0;
}

// Each pass removes the head of the list, by whichever way works, so the loop ends even when
// servers do not answer.
void idb__cleanup_context()
{
    while (contexts) {
        idb_context* c = contexts;
        // idb_close would refuse a context that never finished opening.
        if (c->server_dbid < 0) {
            idb__free_context(c, 1);
            continue;
        }
        idb_status st{};
        int32_t q = 0;
        int id = c->dbid;
        // c may be freed by now, so the context is looked up again by the saved dbid.
        if (idb_close(id, &q, 1, st) != 0 || any_context(id)) {
            gdebug_printf('I', 1, "idb__cleanup_context() failed: unable to close database #%d", id);
            if (idb_context* left = any_context(id))
                idb__free_context(left, 1);
        }
    }
}
