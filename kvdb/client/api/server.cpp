// Server connections and the protocol engine: hello, framing, replies and
// status words, connection reuse, local aliases and dead connections.
#include "server.h"

#include "audit.h"
#include "charset.h"
#include "idbctl.h"
#include "gdebug.h"
#include "tcputil.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

// Keeps the client's connections in one list and runs each request as a single exchange of one
// frame out and one reply in. idb__open_connection looks for a live match, or else connects, says
// hello and links a new entry; the use it takes is given back by idb__release_connection. A
// request starts with idb__new_request, gets its body from the caller and goes out through
// idb__call_server, which leaves the reply body in the session's buffer. Connections of a session
// share that buffer, so a reply has to be read before the next call. Bookkeeping under call_mx
// lets a stopping thread wait for calls on other threads.
static idb_server* connections;      // newest first
// Raised before use, so the first connection gets 1. An attempt that fails to connect or turns out
// to be an alias uses up its number too, so gaps are normal.
static int server_id_counter;
// In network order, like server_addr. Filled by idb__open_connection when a fresh connect proves
// to reach this machine, and emptied by idb__free_all_connections.
static std::vector<uint32_t> local_aliases;  // addresses that reach this machine
// Set by idb__new_request and read in send_frame. The hello does not pass through
// idb__new_request, so establish_protocol has to clear it itself.
static bool redact_request;          // the request being built carries a secret

#define RECORD(sub) IDB_RECORD_ERROR(S_REMOTE, (sub))

static Buffer* session_buffer(const idb_server* conn) { return conn->session->buf; }

// ---- dead connections -------------------------------------------------------

static void forget_call_socket(int sock);

void idb__close_socket(idb_server* conn)
{
    if (conn->sock != -1) {
        // the stop must not end an exchange on a number reused meanwhile
        forget_call_socket(conn->sock);
        tcp_close(conn->sock);
        conn->sock = -1;
    }
}

// Nonzero closed means the caller has already closed the socket, so only its number is dropped
// here. The structure stays in the list, which keeps callers' pointers valid; it goes once its use
// count is 0 and no transaction is open.
void idb__connection_is_dead(idb_server* conn, int closed)
{
    gdebug_printf('P', 2, "idb__connection_is_dead()");
    conn->dead = 1;
    if (!closed)
        idb__close_socket(conn);
    conn->sock = -1;
}

int idb__connection_dead(const idb_server* conn) { return conn->dead ? -1 : 0; }

// ---- framing ----------------------------------------------------------------

Buffer* idb__new_request(idb_server* conn, int cls, int code)
{
    Buffer* b = session_buffer(conn);
    Buffer_SetOperation(b, nullptr);
    redact_request = cls == 3 && (code == 14 || code == 1);
    // A dead connection still yields a buffer, marked as failed, so callers can add a body without
    // testing for null. The refusal comes later, in idb__call_server.
    if (conn->dead) {
        gdebug_printf('P', 0, "Connection was aborted by server");
        Buffer_ResetSend(b);
        Buffer_SetSendFailed(b);
        return b;
    }
    // Set anew for each request, because the buffer belongs to the session and its last user may
    // have been a server with another charset or byte order.
    Buffer_SetLocalCharset(b, conn->session->local_charset);
    Buffer_SetLocalByteOrder(b, Buffer_HostByteOrder());
    Buffer_SetRemoteCharset(b, conn->charset);
    Buffer_SetRemoteByteOrder(b, conn->byte_order);
    Buffer_ResetSend(b);
    // The cast keeps the number within 16 bits: after 65535 comes 0. The reply must carry the same
    // number.
    conn->seqno = (uint16_t)(conn->seqno + 1);
    Buffer_Put_int16(b, conn->seqno);
    Buffer_Put_int16(b, cls);
    Buffer_Put_int16(b, code);
    return b;
}

void idb__wipe_request(idb_server* conn)
{
    Buffer* b = session_buffer(conn);
    if (b->send_data)
        std::memset(b->send_data, 0xFF, (size_t)b->send_cap * 4);
    Buffer_ResetSend(b);
}

// Sends the frame built in the buffer: 0, or -1 with S_REMOTE -5 recorded
// and the connection dead.
static int send_frame(idb_server* conn)
{
    Buffer* b = session_buffer(conn);
    Buffer_SetLength(b);
    size_t size = Buffer_SendSize(b);
    size_t shown = redact_request ? IDB_REDACT_SHOWN : size;
    if (tcp_send_redacted(conn->sock, Buffer_SendData(b), size, shown) != 0) {
        gdebug_printf('P', 0, "tcp_send(): failed");
        RECORD(R_SEND);
        // Part of the frame may already be on the wire, and the server could not tell where the
        // next one starts, so the connection cannot be used again.
        idb__connection_is_dead(conn, 0);
        return -1;
    }
    return 0;
}

// Receives one message into the buffer: 0 or -1 (logged, not recorded).
static int recv_message(idb_server* conn, uint32_t limit)
{
    Buffer* b = session_buffer(conn);
    Buffer_ResetRecv(b);
    unsigned char word[4];
    int rc = tcp_recv(conn->sock, word, 4);
    if (rc != 0) {
        if (rc < 0)
            gdebug_printf('P', 0, "tcp_recv(): failed");
        return -1;
    }
    // Built byte by byte, so the host's own order does not matter: 00 00 01 00 gives 256. The cast
    // comes before the shift because a byte of 128 or more shifted by 24 would overflow an int.
    uint32_t len = (uint32_t)word[0] << 24 | (uint32_t)word[1] << 16 | (uint32_t)word[2] << 8 |
                   word[3];
    // Tested before anything is allocated. The sign test is needed besides the limit, because
    // max_bufsz is cast from a number the server sent and can itself exceed the int32 range.
    if ((int32_t)len < 0 || len > limit) {
        gdebug_printf('P', 0, "server message size exceeds limit (%d bytes)", (int32_t)len);
        return -1;
    }
    unsigned char* p = Buffer_RecvAlloc(b, len);
    if (!p) {
        gdebug_printf('P', 0, "unable to allocate receive buffer (%d bytes)", (int32_t)len);
        return -1;
    }
    if (len) {
        rc = tcp_recv(conn->sock, p, len);
        if (rc != 0) {
            if (rc < 0)
                gdebug_printf('P', 0, "tcp_recv(): failed");
            Buffer_ResetRecv(b);
            return -1;
        }
    }
    return 0;
}

int idb__decode_reply_header(Buffer* b, uint16_t seqno)
{
    int16_t id = 0, result = 0;
    Buffer_Get_int16(b, &id);
    Buffer_Get_int16(b, &result);
    // One test after both reads is enough, since neither value is used before it.
    if (Buffer_DecodeFailed(b))
        return -1;
    // The id was read as a signed value: 65535 arrives as -1, and the cast turns it back before
    // the comparison.
    if ((uint16_t)id != seqno) {
        gdebug_printf('P', 0, "unexpected reply id %u (expected %u)", (unsigned)(uint16_t)id,
                      (unsigned)seqno);
        return -1;
    }
    if (result == 0)
        return 0;
    char* text = nullptr;
    Buffer_Get_lstr(b, &text, nullptr);
    gdebug_printf('P', 0, "server: %s", text ? text : "");
    return result == 1 ? 1 : -1;
}

static int receive_failed(idb_server* conn)
{
    RECORD(R_RECV);
    idb__connection_is_dead(conn, 0);
    return -1;
}

// Reads the reply to the request with the connection's sequence number,
// skipping notices: 0 with the body next in the buffer, or -1.
static int read_reply(idb_server* conn)
{
    Buffer* b = session_buffer(conn);
    for (;;) {
        // Until the hello reply is decoded the server has announced no maximum, so the small fixed
        // limit applies.
        uint32_t limit = conn->hello_in_progress ? IDB_HELLO_LIMIT : conn->max_bufsz;
        if (recv_message(conn, limit) != 0)
            return receive_failed(conn);
        // The sequence number does not change inside the loop, so a notice has to carry the id of
        // the pending request just as the real reply does.
        int rc = idb__decode_reply_header(b, conn->seqno);
        if (rc == 0)
            return 0;
        if (rc != 1)
            return receive_failed(conn);
    }
}

// ---- one call at a time --------------------------------------------------------
//
// The orderly stop runs the clean-up on the signal thread while the
// interpreter thread may be inside a client call, waiting for a reply or
// still decoding one from the session's buffer. The clean-up must not write
// its close into the middle of that exchange (the server answers the
// pending request first, and the close would read the wrong reply), nor
// build its requests in the buffer, or free the buffer and the connection,
// while the call still reads them: it lets the call end (its reply arrives
// and is taken), and from then on other threads make no more calls.
namespace {
// Guards the variables below except call_depth, which each thread has for itself. call_cv is
// notified whenever a call ends or the stop is lifted.
std::mutex call_mx;
std::condition_variable call_cv;
int in_client;                  // threads inside a client call
thread_local int call_depth;    // this thread's nesting of client calls
bool call_busy;                 // a thread is between send and reply
std::thread::id call_thread;
int call_sock = -1;
bool stopping;                  // the clean-up owns the connections
std::thread::id stop_thread;

// Threads other than this one inside a client call.
int others_in_client() { return in_client - (call_depth > 0 ? 1 : 0); }
}  // namespace

idb_call_scope::idb_call_scope()
{
    // Only the outermost scope counts and may wait. If a nested one waited for the stop, its
    // thread would stay counted in in_client and the stopping thread would wait for it in vain.
    if (call_depth++ > 0)
        return;
    std::unique_lock<std::mutex> g(call_mx);
    // The process is stopping on another thread, which will exit.
    while (stopping && std::this_thread::get_id() != stop_thread)
        call_cv.wait(g);
    // Counted only after the wait, so a thread held back here is not one that idb__calls_stop
    // waits for.
    in_client++;
}

idb_call_scope::~idb_call_scope()
{
    if (--call_depth > 0)
        return;
    std::lock_guard<std::mutex> g(call_mx);
    in_client--;
    call_cv.notify_all();
}

// Publishes the socket and the thread of the exchange, so that idb__calls_stop can end it from
// another thread.
static void call_enter(idb_server* conn)
{
    std::lock_guard<std::mutex> g(call_mx);
    call_busy = true;
    call_thread = std::this_thread::get_id();
    call_sock = conn->sock;
}

static void forget_call_socket(int sock)
{
    std::lock_guard<std::mutex> g(call_mx);
    if (call_sock == sock)
        call_sock = -1;
}

static void call_leave()
{
    std::lock_guard<std::mutex> g(call_mx);
    call_busy = false;
    call_sock = -1;
    call_cv.notify_all();
}

// Raises stopping first, under the lock, so no new outermost call starts on another thread during
// the wait. The two waits add up: with wait_ms 2000 the function can take about 4000 ms before it
// returns false.
bool idb__calls_stop(int wait_ms)
{
    std::unique_lock<std::mutex> g(call_mx);
    stopping = true;
    stop_thread = std::this_thread::get_id();
    auto done = [] { return others_in_client() == 0; };
    if (call_cv.wait_for(g, std::chrono::milliseconds(wait_ms), done))
        return true;
    // The reply does not come (a request waiting for a lock): end the
    // exchange, which makes the connection dead for its thread.
    if (call_busy && call_thread != stop_thread && call_sock >= 0) {
        gdebug_printf('P', 1, "idb__exit(): dropping a pending reply");
        // shutdown wakes the blocked reader but leaves the descriptor to its own thread, which
        // closes it on the failed receive. Since call_mx is held here and idb__close_socket takes
        // it before closing, the number cannot pass to another socket in between.
        shutdown(call_sock, SHUT_RDWR);
    }
    return call_cv.wait_for(g, std::chrono::milliseconds(wait_ms), done);
}

bool idb__call_pending()
{
    std::lock_guard<std::mutex> g(call_mx);
    return call_busy;
}

void idb__calls_resume()
{
    std::lock_guard<std::mutex> g(call_mx);
    // Only the thread that stopped the calls can lift the stop; on another thread this does
    // nothing.
    if (stopping && stop_thread == std::this_thread::get_id()) {
        stopping = false;
        call_cv.notify_all();
    }
}

int idb__call_server(idb_server* conn)
{
    idb_call_scope in_call;
    Buffer* b = session_buffer(conn);
    // Tested before the buffer, because idb__new_request marks the buffer as failed for a dead
    // connection, which would otherwise be reported as R_BUFFER instead of R_SEND.
    if (conn->dead) {
        RECORD(R_SEND);
        return -1;
    }
    // Nothing has been sent, so the connection stays alive. The sequence number is used up all the
    // same, and the next request takes the following one.
    if (Buffer_SendFailed(b)) {
        RECORD(R_BUFFER);
        return -1;
    }
    call_enter(conn);
    int rc = send_frame(conn) != 0 ? -1 : read_reply(conn);
    // Ends the exchange, not the client call: the body is still to be decoded, and a scope held by
    // the caller covers that part.
    call_leave();
    return rc;
}

int idb__get_status(Buffer* buf, idb_status status)
{
    int16_t mask = 0;
    int32_t v[10];
    Buffer_Get_int16(buf, &mask);
    // All ten values are on the wire whatever the mask says. They go into a local array first, so
    // a short reply leaves status untouched.
    for (int i = 0; i < 10; i++)
        Buffer_Get_int32(buf, &v[i]);
    if (Buffer_DecodeFailed(buf)) {
        RECORD(R_BUFFER);
        return -1;
    }
    // Bit i of the mask selects word i: a mask of 5 replaces status[0] and status[2] and leaves
    // the other words as the caller set them.
    for (int i = 0; i < 10; i++)
        if ((uint16_t)mask & (1u << i))
            status[i] = v[i];
    return 0;
}

// ---- hello ------------------------------------------------------------------

static void os_user(char* out, size_t size)
{
    out[0] = 0;
    passwd pw;
    passwd* res = nullptr;
    char buf[1024];
    // An entry that does not fit the 1024 bytes makes the lookup fail, and USER is tried next.
    // With neither, the name stays empty. Longer names are cut to size - 1 characters.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
        std::snprintf(out, size, "%s", res->pw_name);
    else if (const char* u = getenv("USER"))
        std::snprintf(out, size, "%s", u);
}

static void free_hello_texts(idb_server* conn)
{
    std::free(conn->platform);
    std::free(conn->charset_name);
    std::free(conn->challenge);
    // Cleared so that a later call, such as the one in destroy, does not free the same texts
    // twice.
    conn->platform = conn->charset_name = conn->challenge = nullptr;
}

// Sends a request that is part of connecting: a send buffer that failed
// is S_REMOTE -4.
static int send_setup(idb_server* conn)
{
    Buffer* b = session_buffer(conn);
    if (Buffer_SendFailed(b)) {
        gdebug_printf('P', 0, "Unable to allocate send buffer (%d bytes)", (int)Buffer_SendSize(b));
        RECORD(R_OVERFLOW);
        return -1;
    }
    return send_frame(conn);
}

// Decodes into locals and checks them before the connection's fields change, so a refused hello
// leaves the previous values. The one exception is a failed strdup, which leaves the three texts
// null.
int idb__decode_hello(idb_server* conn, Buffer* b)
{
    int16_t rev = 0, order = 0;
    int32_t caps = 0, sugg = 0, maxsz = 0;
    char *platform = nullptr, *csname = nullptr, *challenge = nullptr;
    Buffer_Get_int16(b, &rev);
    gdebug_printf('P', 2, "server protocol_revision = %x", (unsigned)(uint16_t)rev);
    // Compared as unsigned, so a revision sent as a negative number is refused as well: -1 counts
    // as 65535.
    if ((uint16_t)rev > 255) {
        gdebug_printf('P', 0, "incompatible server protocol_revision = %x", (unsigned)(uint16_t)rev);
        return -1;
    }
    Buffer_Get_int16(b, &order);
    if (order != BUFFER_BIG_ENDIAN && order != BUFFER_LITTLE_ENDIAN) {
        gdebug_printf('P', 0, "incompatible server byte_order = %d", order);
        return -1;
    }
    gdebug_printf('P', 2, "server byte_order = %d", order);
    Buffer_Get_lstr(b, &platform, nullptr);
    Buffer_Get_lstr(b, &csname, nullptr);
    Buffer_Get_int32(b, &caps);
    Buffer_Get_int32(b, &sugg);
    Buffer_Get_int32(b, &maxsz);
    Buffer_Get_lstr(b, &challenge, nullptr);
    if (Buffer_DecodeFailed(b))
        return -1;
    gdebug_printf('P', 2, "server platform = %s", platform);
    gdebug_printf('P', 2, "server charset = %s", csname);
    gdebug_printf('P', 2, "server capabilities = %x", (unsigned)caps);
    gdebug_printf('P', 2, "server suggested_bufsz = %d", sugg);
    gdebug_printf('P', 2, "server max_bufsz = %d", maxsz);
    gdebug_printf('P', 2, "server challenge = %s", challenge);

    // A charset from the settings overrides the server's; only at -1 is the announced name looked
    // up. An unknown name therefore matters only without that setting.
    int cs = idb_settings_.server_charset != -1 ? idb_settings_.server_charset
                                                : charset_lookup(csname);
    if (cs < 0) {
        gdebug_printf('P', 0, "Server uses unrecognized charset %s", csname);
        return -1;
    }
    free_hello_texts(conn);
    conn->platform = strdup(platform);
    conn->charset_name = strdup(csname);
    conn->challenge = strdup(challenge);
    if (!conn->platform || !conn->charset_name || !conn->challenge) {
        gdebug_printf('P', 0, "establish_protocol: memory allocation failed");
        free_hello_texts(conn);
        return -1;
    }
    conn->revision = (uint16_t)rev;
    conn->byte_order = order;
    conn->capabilities = (uint32_t)caps;
    conn->suggested_bufsz = (uint32_t)sugg;
    // Zero means the server named no maximum, and the default of 1048576 is used.
    conn->max_bufsz = maxsz == 0 ? IDB_DEFAULT_MAX_BUFSZ : (uint32_t)maxsz;
    conn->charset = cs;
    // Fills in the session's charset only while it is unset, so later connections do not change
    // it.
    if (conn->session->local_charset == -1)
        conn->session->local_charset = charset_lookup("ISO8859/1");
    return 0;
}

static int establish_protocol(idb_server* conn)
{
    Buffer* b = session_buffer(conn);
    Buffer_SetOperation(b, "establish_protocol()");
    Buffer_SetLocalCharset(b, -1);
    Buffer_SetRemoteCharset(b, -1);
    Buffer_SetLocalByteOrder(b, Buffer_HostByteOrder());
    Buffer_SetRemoteByteOrder(b, BUFFER_BIG_ENDIAN);
    redact_request = false;
    Buffer_ResetSend(b);
    // The hello has neither sequence number, class nor code, which is why it is built here and not
    // by idb__new_request.
    Buffer_Put_nzstr(b, "KV.DBSRV", 8);
    Buffer_Put_int16(b, idb__api_compat() == 9000 ? 8 : IDB_PROTOCOL_REVISION);
    Buffer_Put_int16(b, Buffer_HostByteOrder());
    char user[81];
    os_user(user, sizeof user);
    Buffer_Put_str(b, "WIN32");
    Buffer_Put_str(b, "ISO8859/1");
    Buffer_Put_str(b, user);
    if (send_setup(conn) != 0)
        return -1;

    // connect_server has set seqno to 0, so read_reply accepts only the hello's reply id 0. The
    // flag is cleared before rc is tested, so a failure does not leave the small limit in force.
    conn->hello_in_progress = 1;
    int rc = read_reply(conn);
    conn->hello_in_progress = 0;
    if (rc != 0)
        return -1;

    return idb__decode_hello(conn, b);
}

// The compatibility call of API level 9000 to servers of revision 15 on.
static int compat_call(idb_server* conn)
{
    // Needs the revision from the hello, so it can only run after establish_protocol.
    if (conn->revision < 15 || idb__api_compat() != 9000)
        return 0;
    Buffer* b = idb__new_request(conn, 10, 3);
    Buffer_SetOperation(b, "idb__connect_server()");
    Buffer_Put_int16(b, IDB_PROTOCOL_REVISION);
    Buffer_Put_int16(b, 9000);
    if (send_setup(conn) != 0 || read_reply(conn) != 0)
        return -1;
    int16_t result = 0, v1 = 0, v2 = 0;
    // an answer other than 0 is accepted as it is
    if (Buffer_Get_int16(b, &result) == 0 && result == 0 && Buffer_Get_int16(b, &v1) == 0 &&
        Buffer_Get_int16(b, &v2) == 0)
        gdebug_printf('P', 2, "idb__connect_server: compat = %x %x", (unsigned)(uint16_t)v1,
                      (unsigned)(uint16_t)v2);
    return 0;
}

// Connects a new connection: 0, 1 when it turned out to be a second way
// to a local server while alias_check is set (socket closed), -1 with the
// failure recorded.
static int connect_server(idb_server* conn, int alias_check)
{
    int s = tcp_connect(conn->host, conn->service);
    if (s < 0) {
        RECORD(R_CONNECT);
        return -1;
    }
    uint32_t peer = 0, local = 0;
    unsigned pport = 0, lport = 0;
    if (tcp_peer_addr(s, &peer, &pport, nullptr) != 0 ||
        tcp_local_addr(s, &local, &lport, nullptr) != 0) {
        RECORD(R_INIT);
        tcp_close(s);
        return -1;
    }
    gdebug_printf('P', 2, "idb__connect_server: peer_addr=%x local_addr=%x", peer, local);
    if (peer == local) {
        conn->local = 1;
        gdebug_printf('P', 2, "idb__connect_server: connection is local");
        if (alias_check) {
            // The socket has not been stored in conn yet, so it is closed here; the caller's
            // destroy finds sock at -1 and closes nothing.
            tcp_close(s);
            return 1;
        }
    } else
        gdebug_printf('P', 2, "idb__connect_server: connection is remote");
    conn->sock = s;
    conn->local_port = lport;
    conn->peer_addr = peer;
    conn->peer_port = pport;
    // The hello counts as 0, and idb__new_request raises the number first, so the first real
    // request carries 1.
    conn->seqno = 0;
    conn->revision = 0;
    conn->byte_order = BUFFER_BIG_ENDIAN;
    conn->capabilities = 0;
    conn->max_bufsz = IDB_DEFAULT_MAX_BUFSZ;
    if (establish_protocol(conn) != 0 || compat_call(conn) != 0) {
        RECORD(R_INIT);
        // Needed when the hello was received but refused. After a failed send or receive the
        // socket is already closed and this does nothing.
        idb__close_socket(conn);
        return -1;
    }
    return 0;
}

// ---- the connection list ----------------------------------------------------

static void link_front(idb_server* conn)
{
    conn->prev = nullptr;
    conn->next = connections;
    if (connections)
        connections->prev = conn;
    connections = conn;
}

// A connection with no predecessor replaces the head only if it is the head, so one that was never
// linked leaves the list alone.
static void unlink(idb_server* conn)
{
    if (conn->prev)
        conn->prev->next = conn->next;
    else if (connections == conn)
        connections = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    conn->prev = conn->next = nullptr;
}

// Frees the structure without touching the list, so a linked connection must go through
// idb__free_connection. It also takes one that is only half built, since free accepts null.
static void destroy(idb_server* conn)
{
    if (conn->sock != -1 && tcp_close(conn->sock) != 0)
        RECORD(0);
    conn->sock = -1;
    std::free(conn->host);
    std::free(conn->service);
    free_hello_texts(conn);
    std::free(conn);
}

void idb__free_connection(idb_server* conn)
{
    if (!conn)
        return;
    unlink(conn);
    destroy(conn);
}

static bool in_transaction()
{
    idb_session* s = idb__session(0);
    return s && s->trans_level > 0;
}

void idb__release_connection(idb_server* conn)
{
    if (!conn)
        return;
    if (conn->use_count > 0)
        conn->use_count--;
    // During a transaction an unused connection is kept, because commit and rollback still have to
    // reach its server. idb__free_idle_connections removes it once the outermost level has ended.
    if (conn->use_count == 0 && !in_transaction())
        idb__free_connection(conn);
}

void idb__free_idle_connections()
{
    if (in_transaction())
        return;
    for (idb_server* c = connections; c;) {
        // Taken before the entry is freed, as its next pointer is gone afterwards.
        idb_server* next = c->next;
        if (c->use_count == 0)
            idb__free_connection(c);
        c = next;
    }
}

void idb__free_all_connections()
{
    // Use counts and open transactions are ignored, so pointers to connections held elsewhere are
    // invalid after this.
    while (connections)
        idb__free_connection(connections);
    local_aliases.clear();
}

// Dead entries stay linked, so a loop may mark its current connection dead and still step on from
// it.
static idb_server* live_from(idb_server* c, bool forward)
{
    while (c && c->dead)
        c = forward ? c->next : c->prev;
    return c;
}

idb_server* idb__first_connection() { return live_from(connections, true); }
idb_server* idb__next_connection(idb_server* conn) { return conn ? live_from(conn->next, true) : nullptr; }
idb_server* idb__prev_connection(idb_server* conn) { return conn ? live_from(conn->prev, false) : nullptr; }

void idb__mark_logon_pending()
{
    for (idb_server* c = connections; c; c = c->next)
        c->logon_pending = 1;
}

static bool is_alias(uint32_t addr)
{
    for (uint32_t a : local_aliases)
        if (a == addr)
            return true;
    return false;
}

static idb_server* make_connection(idb_session* s, const char* host, const char* service,
                                   uint32_t addr, unsigned port)
{
    auto* c = static_cast<idb_server*>(std::calloc(1, sizeof(idb_server)));
    if (!c)
        return nullptr;
    c->session = s;
    // calloc leaves 0, which is a valid descriptor; without -1 here, the destroy below would close
    // a socket that is not ours.
    c->sock = -1;
    c->host = strdup(host);
    c->service = strdup(service);
    if (!c->host || !c->service) {
        destroy(c);
        return nullptr;
    }
    c->server_id = ++server_id_counter;
    c->server_addr = addr;
    c->server_port = port;
    c->logon_pending = 1;
    c->charset = -1;
    c->byte_order = BUFFER_BIG_ENDIAN;
    c->max_bufsz = IDB_DEFAULT_MAX_BUFSZ;
    return c;
}

idb_server* idb__open_connection(const char* host, const char* service, idb_status status)
{
    idb_session* s = idb__session(1);
    if (!s)
        return nullptr;
    idb_server* found = nullptr;
    // A match by name needs no lookup of the address. The second pass below finds a server already
    // connected under another name.
    for (idb_server* c = connections; c && !found; c = c->next)
        if (!c->dead && strcasecmp(c->host, host) == 0 && strcasecmp(c->service, service) == 0)
            found = c;
    if (!found) {
        uint32_t addr = 0;
        unsigned port = 0;
        if (tcp_resolve_host(host, &addr) != 0 || tcp_resolve_service(service, &port) != 0) {
            RECORD(R_CONNECT);
            return nullptr;
        }
        uint32_t haddr = ntohl(addr);
        gdebug_printf('P', 2, "idb__open_connection: server_addr=%x server_port=%u", haddr, port);
        bool alias = is_alias(addr);
        idb_server* candidate = nullptr;
        for (idb_server* c = connections; c && !found; c = c->next) {
            if (c->dead || c->server_port != port)
                continue;
            // Ports are equal at this point. Besides the same address, an address known to reach
            // this machine matches any live local connection.
            if (c->server_addr == addr || (alias && c->local))
                found = c;
            else if (c->local && !candidate)
                candidate = c;
        }
        if (!found) {
            idb_server* c = make_connection(s, host, service, addr, port);
            if (!c) {
                RECORD(R_INIT);
                return nullptr;
            }
            // The alias check makes sense only with a candidate, as without one there is no
            // connection to fall back on.
            int rc = connect_server(c, candidate != nullptr);
            if (rc < 0) {
                destroy(c);
                return nullptr;
            }
            if (rc == 1) {
                destroy(c);
                // The next open with this address finds the local connection in the pass above,
                // without a trial connect.
                local_aliases.push_back(addr);
                found = candidate;
            } else {
                c->is_new = 1;
                link_front(c);
                found = c;
            }
        }
    }
    // Taken before the audit and the logon, so that the release on their failure gives back
    // exactly this use.
    found->use_count++;
    bool fresh = found->is_new;
    found->is_new = 0;
    if (fresh && (found->capabilities & CAP_AUDIT)) {
        if (idb__audit(found, 0, status, idb__audit_data()) != 0) {
            idb__release_connection(found);
            return nullptr;
        }
    }
    // Also true for a reused connection after idb__mark_logon_pending. The flag is cleared only on
    // success, so a failed logon is tried again at the next open.
    if (found->logon_pending) {
        if (idb__logon(found, status) != 0) {
            idb__release_connection(found);
            return nullptr;
        }
    }
    found->logon_pending = 0;
    // Only a new connection has missed the levels already open; the hook, set by idb_begin, opens
    // them on its server.
    if (fresh && s->trans_level > 0 && idb__replay_hook) {
        if (idb__replay_hook(found, status) != 0) {
            idb__release_connection(found);
            return nullptr;
        }
    }
    return found;
}
