// TCP utilities: a thin blocking layer over the platform's stream sockets.
#include "tcputil.h"

#include "gdebug.h"
#include "wsock.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/time.h>

// Wraps blocking IPv4 stream sockets for callers that open, name, poll and close connections and
// move whole buffers through them. Service and host texts go through two shared resolvers, whose
// results feed the listen and connect functions; the sockets these give then go to the transfer,
// address and set functions. Failures come back as result codes, with the error number left in the
// ws_ layer's last error, from which the log lines are built. The start-up count and the error
// text buffer are shared by the whole process and have no lock here.
static int init_count;
// Holds the result of tcp_errtext. The failure lines logged here go through tcp_errtext too, so a
// caller that keeps a text must copy it before calling another function that can log.
static char errtext_buf[256];

// Largest piece handed to one ws_send or ws_recv: 20000 bytes go as 8192, 8192 and 3616 when each
// call moves its full piece.
#define TCP_PIECE 8192
#define LISTEN_BACKLOG 200

// The line is a parameter because __LINE__ has to be expanded at the failing call; expanded in
// here it would name this function for every failure.
static void where(int line) { gdebug_printf('N', 2, "file %s, line %d", __FILE__, line); }

// ---- error texts ------------------------------------------------------------

static const struct {
    // Winsock numbering, the same as the WSA_ constants compared below, not the errno values of
    // the platform.
    int no;
    const char* text;
} socket_texts[] = {
    {10000, "No Error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No Route to Host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc Quota Exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network SubSystem is unavailable"},
    {10092, "WINSOCK DLL Version out of range"},
    {10093, "Successful WSASTARTUP not yet performed"},
    {11001, "Host not found"},
    {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};

// Returns the table's own constant text, not the shared buffer, so the pointer stays valid across
// calls; null lets the caller tell an unknown number from a known one.
const char* tcp_errtext_lookup(int err)
{
    if (err == 0)
        err = 10000;
    for (const auto& e : socket_texts)
        if (e.no == err)
            return e.text;
    return nullptr;
}

const char* tcp_errtext(int err)
{
    if (err == 0)
        err = 10000;
    // Numbers below 10000 skip the table, as it has none: 10061 gives "Connection refused", while
    // 5 gives "[5] Message not found".
    const char* t = err >= 10000 ? tcp_errtext_lookup(err) : nullptr;
    if (t)
        std::snprintf(errtext_buf, sizeof errtext_buf, "%s", t);
    else
        std::snprintf(errtext_buf, sizeof errtext_buf, "[%d] Message not found", err);
    return errtext_buf;
}

int tcp_last_error() { return ws_last_error(); }

// Logs `what` with the last socket error at the given level.
static void log_error(int level, const char* what)
{
    // Fetched once and before logging, so that the number and the text in the line belong to the
    // same error.
    int err = ws_last_error();
    gdebug_printf('N', level, "%s [%d] %s", what, err, tcp_errtext(err));
}

// ---- start-up ---------------------------------------------------------------

int tcp_init()
{
    // Only the call that takes the count from 0 to 1 starts the library; later ones just add a
    // user that tcp_exit must count off again.
    if (init_count++ > 0)
        return 0;
    ws_info info{};
    int err = ws_startup(1, 1, &info);
    if (err != 0) {
        gdebug_printf('N', 0, "Unable to setup communication software. [%d] %s", err,
                      tcp_errtext(err));
        // Takes back the increment made above, so that the next tcp_init tries the start-up again
        // instead of reporting success.
        init_count--;
        return -1;
    }
    gdebug_printf('N', 2, "WINSOCK.DLL initialized successfully");
    gdebug_printf('N', 2, " Version      : %d.%d", info.version_major, info.version_minor);
    gdebug_printf('N', 2, " High version : %d.%d", info.high_major, info.high_minor);
    gdebug_printf('N', 2, " Description  : %s", info.description);
    return 0;
}

void tcp_exit(int force)
{
    // A forced exit cleans up once whatever the count and drops all users together; a later plain
    // tcp_exit then finds 0 and does nothing.
    if (force) {
        if (init_count > 0)
            ws_cleanup();
        init_count = 0;
        return;
    }
    if (init_count > 0 && --init_count == 0)
        ws_cleanup();
}

// ---- names ------------------------------------------------------------------

// Port of a service text; `dot` ends the invalid-port text ("." in listen
// and connect, nothing in the resolver).
static int service_port(const char* service, unsigned* port, const char* dot)
{
    // The first character alone decides: "80x" is taken as a port and refused, not looked up as a
    // name. An empty text goes to the name lookup.
    if (std::isdigit((unsigned char)service[0])) {
        unsigned long v = 0;
        const char* p = service;
        // Stopping once v passes 65535 keeps a long run of digits from overflowing. "70000" leaves
        // the loop with v = 70000 and is refused by the range test; "80x" stops at the x and is
        // refused by *p.
        while (std::isdigit((unsigned char)*p) && v <= 65535)
            v = v * 10 + (unsigned long)(*p++ - '0');
        if (v == 0 || v > 65535 || *p) {
            // No socket call has failed here, so the error is set by hand for callers that ask
            // tcp_last_error.
            ws_set_last_error(WSA_EINVAL);
            gdebug_printf('N', 0, "%s: Invalid port number%s", service, dot);
            return -1;
        }
        *port = (unsigned)v;
        return 0;
    }
    if (ws_serv_by_name(service, port) != 0) {
        int err = ws_last_error();
        gdebug_printf('N', 0, "Unable to map service name %s (tcp). [%d] %s", service, err,
                      tcp_errtext(err));
        return -1;
    }
    return 0;
}

// Gives the address in network order on both paths; `dot` ends the invalid-address text as in
// service_port.
static int host_addr(const char* host, uint32_t* addr, const char* dot)
{
    if (std::isdigit((unsigned char)host[0])) {
        if (ws_inet_addr(host, addr) != 0) {
            gdebug_printf('N', 0, "%s: Invalid IP address%s", host, dot);
            return -1;
        }
        return 0;
    }
    if (ws_host_by_name(host, addr) != 0) {
        int err = ws_last_error();
        gdebug_printf('N', 0, "Unable to resolve host name %s. [%d] %s", host, err,
                      tcp_errtext(err));
        return -1;
    }
    return 0;
}

int tcp_resolve_host(const char* host, uint32_t* addr)
{
    return host_addr(host ? host : "", addr, "");
}

int tcp_resolve_service(const char* service, unsigned* port)
{
    return service_port(service ? service : "", port, "");
}

// ---- listening and connecting -----------------------------------------------

int tcp_listen(const char* service) { return tcp_listen_retry(service, 0); }

// A null service leaves port 0, for which the system picks a free port; tcp_local_addr tells
// which. With "5000" and 2 retries, ports 5000, 5001 and 5002 are tried. The result does not say
// which one was bound.
int tcp_listen_retry(const char* service, int retries)
{
    unsigned port = 0;
    if (service && service_port(service, &port, ".") != 0)
        return -1;
    int s = ws_socket();
    if (s < 0) {
        log_error(0, "Unable to create listen socket.");
        where(__LINE__);
        return -1;
    }
    for (;;) {
        // Must come before the bind, where the option takes effect; it lets a restarted server
        // bind its port while old connections linger in TIME_WAIT. A failure is only logged, and
        // the bind decides.
        if (ws_set_reuseaddr(s) != 0)
            log_error(0, "Unable to set SO_REUSEADDR.");
        if (ws_bind(s, htonl(INADDR_ANY), port) == 0)
            break;
        // Moves on only for a port in use. Port 0 has no next port to try, and the upper limit
        // keeps port++ from leaving the valid range. The same socket serves for the next try.
        if (ws_last_error() == WSA_EADDRINUSE && port != 0 && port < 65535 && retries > 0) {
            port++;
            retries--;
            continue;
        }
        log_error(0, "Unable to bind address.");
        where(__LINE__);
        ws_close(s);
        return -1;
    }
    if (ws_listen(s, LISTEN_BACKLOG) != 0) {
        log_error(0, "Unable to setup listen queue.");
        where(__LINE__);
        ws_close(s);
        return -1;
    }
    return s;
}

int tcp_accept(int s)
{
    int c = ws_accept(s);
    if (c < 0) {
        log_error(0, "accept failed.");
        return -1;
    }
    // Turns off the gathering of small writes, which would delay short requests and replies. The
    // connection works without it, so a failure does not drop the socket.
    if (ws_set_nodelay(c) != 0)
        log_error(0, "Unable to set TCP_NODELAY.");
    return c;
}

// Takes the address in host order, unlike the resolvers' output, and turns it round for
// ws_connect.
int tcp_connect_addr(uint32_t addr, unsigned port)
{
    int s = ws_socket();
    if (s < 0) {
        log_error(0, "Unable to create socket.");
        where(__LINE__);
        return -1;
    }
    if (ws_set_nodelay(s) != 0)
        log_error(0, "Unable to set TCP_NODELAY.");
    if (ws_connect(s, htonl(addr), port) != 0) {
        log_error(0, "Unable to connect remote host.");
        where(__LINE__);
        // Saved over ws_close, which could replace it, so that the caller's tcp_last_error still
        // tells why the connect failed.
        int err = ws_last_error();
        ws_close(s);
        ws_set_last_error(err);
        return -1;
    }
    return s;
}

int tcp_connect(const char* host, const char* service)
{
    unsigned port = 0;
    uint32_t addr = 0;
    if (service_port(service ? service : "", &port, ".") != 0)
        return -1;
    if (host_addr(host ? host : "", &addr, ".") != 0)
        return -1;
    // host_addr gave network order and tcp_connect_addr expects host order; without ntohl the
    // bytes would be swapped once too often on a little-endian machine.
    return tcp_connect_addr(ntohl(addr), port);
}

int tcp_close(int s)
{
    // -1 is the failure result of the opening functions, so a caller may close its variable
    // without checking whether it ever held a socket.
    if (s == -1)
        return 0;
    if (ws_close(s) != 0) {
        log_error(0, "Unable to close socket.");
        where(__LINE__);
        return -1;
    }
    return 0;
}

int tcp_close_listen(int s) { return tcp_close(s); }

int tcp_set_keepalive(int s) { return ws_set_keepalive(s); }

// ---- addresses --------------------------------------------------------------

int tcp_decode_addr(const void* sa, uint32_t* addr, unsigned* port, char* host)
{
    sockaddr_in in;
    // Copied out because sa may point into a plain byte buffer, such as the one in end_addr,
    // without the alignment of a sockaddr_in.
    std::memcpy(&in, sa, sizeof in);
    if (in.sin_family != AF_INET) {
        gdebug_printf('N', 2, "tcp_decode_addr: sa_family = %d", in.sin_family);
        if (gdebug_enabled('N', 3))
            gdebug_hexdump("struct sockaddr", sa, 16);
        if (addr)
            *addr = 0;
        if (port)
            *port = 0;
        if (host)
            std::snprintf(host, 256, "AF_not_supported");
        // Still success: a caller that must know whether it got an IPv4 address has to look at the
        // outputs, not at the result.
        return 0;
    }
    uint32_t a = ntohl(in.sin_addr.s_addr);
    unsigned p = ntohs(in.sin_port);
    gdebug_printf('N', 2, "tcp_decode_addr: sa_family = %d, addr = %x, port = %d", in.sin_family,
                  a, p);
    if (addr)
        *addr = a;
    if (port)
        *port = p;
    // The lookup wants the address in network order, while the dotted fallback uses the host-order
    // copy: 0x7F000001 gives 127.0.0.1. Passing a null host avoids the name lookup altogether.
    if (host && ws_name_by_addr(in.sin_addr.s_addr, host, 256) != 0)
        std::snprintf(host, 256, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                      a & 255);
    return 0;
}

static int end_addr(int s, bool peer, uint32_t* addr, unsigned* port, char* host)
{
    unsigned char raw[16];
    int rc = peer ? ws_peername(s, nullptr, nullptr, nullptr, raw)
                  : ws_sockname(s, nullptr, nullptr, nullptr, raw);
    if (rc != 0) {
        log_error(0, peer ? "getpeername failed." : "getsockname failed.");
        return -1;
    }
    return tcp_decode_addr(raw, addr, port, host);
}

int tcp_peer_addr(int s, uint32_t* addr, unsigned* port, char* host)
{
    return end_addr(s, true, addr, port, host);
}

int tcp_local_addr(int s, uint32_t* addr, unsigned* port, char* host)
{
    return end_addr(s, false, addr, port, host);
}

// ---- transfers --------------------------------------------------------------

int tcp_send_redacted(int s, const void* data, size_t size, size_t shown)
{
    if (gdebug_enabled('N', 3)) {
        // Also keeps size - shown below from wrapping round when shown is larger than size.
        if (shown >= size)
            gdebug_hexdump("tcp_send", data, size);
        else {
            gdebug_hexdump("tcp_send", data, shown);
            gdebug_printf('N', 3, "tcp_send: %zu further bytes not shown", size - shown);
        }
    } else
        gdebug_printf('N', 2, "tcp_send");
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        size_t n = size - done < TCP_PIECE ? size - done : TCP_PIECE;
        long r = ws_send(s, p + done, n);
        if (r < 0) {
            int err = ws_last_error();
            // An interrupted call moved nothing, so done stays as it is and the same piece is
            // tried again.
            if (err == WSA_EINTR)
                continue;
            gdebug_printf('N', 1, "tcp_send: send failed: writecount %d, [%d] %s", (int)done,
                          err, tcp_errtext(err));
            return -1;
        }
        // The send may take less than the piece; the next round starts after the bytes really
        // taken.
        done += (size_t)r;
    }
    return 0;
}

int tcp_send(int s, const void* data, size_t size)
{
    return tcp_send_redacted(s, data, size, size);
}

int tcp_recv(int s, void* buf, size_t size)
{
    gdebug_printf('N', 2, "tcp_recv, expected %d bytes", (int)size);
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size) {
        size_t n = size - done < TCP_PIECE ? size - done : TCP_PIECE;
        long r = ws_recv(s, p + done, n);
        if (r < 0) {
            int err = ws_last_error();
            if (err == WSA_EINTR)
                continue;
            // A reset by the peer ends the transfer with -1 but without the failure line that
            // other errors get.
            if (err == WSA_ECONNRESET)
                return -1;
            gdebug_printf('N', 1, "tcp_recv: recv failed. [%d] %s", err, tcp_errtext(err));
            return -1;
        }
        // End of stream gives 1 even when part of the data has come in; the caller is not told how
        // much, so buf must not be used as a full message.
        if (r == 0) {
            gdebug_printf('N', 2, "tcp_recv: EOF");
            return 1;
        }
        done += (size_t)r;
    }
    if (gdebug_enabled('N', 3))
        gdebug_hexdump("tcp_recv", buf, size);
    return 0;
}

// ---- socket sets ------------------------------------------------------------

int tcp_set_clear(tcp_sockset* set)
{
    set->count = 0;
    return 0;
}

// A full set or a socket of -1 is passed over, still with result 0. Duplicates are not looked for:
// a socket added twice takes two places, and tcp_set_remove takes out one of them.
int tcp_set_add(int s, tcp_sockset* set)
{
    if (s != -1 && set->count < TCP_SETSIZE)
        set->sock[set->count++] = s;
    return 0;
}

int tcp_set_remove(int s, tcp_sockset* set)
{
    if (s == -1)
        return 0;
    // The count is a public field, so it is limited to the array before it serves as a loop bound.
    uint32_t n = set->count < TCP_SETSIZE ? set->count : TCP_SETSIZE;
    for (uint32_t i = 0; i < n; i++)
        if (set->sock[i] == s) {
            // Closes the gap and keeps the order: with 4 sockets and i = 1, the 2 behind it move
            // down. For the last one the length is 0.
            std::memmove(&set->sock[i], &set->sock[i + 1], (n - i - 1) * sizeof(int));
            set->count = n - 1;
            break;
        }
    return 0;
}

// Turns a timeout into milliseconds for ws_poll: null becomes -1, no limit, and a negative part
// becomes 0, no wait.
static long timeout_ms(const struct timeval* tv)
{
    if (!tv)
        return -1;
    if (tv->tv_sec < 0 || tv->tv_usec < 0)
        return 0;
    // Rounds up, so that a wait of 1 microsecond becomes 1 ms and not a poll without waiting; 2 s
    // and 1500 microseconds give 2002. The next line caps the sum at what a 32-bit int holds.
    long long ms = (long long)tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (long)ms;
}

int tcp_poll_set_r(const struct timeval* timeout, const tcp_sockset* set, tcp_sockset* rd,
                   tcp_sockset* err)
{
    uint32_t n = set->count < TCP_SETSIZE ? set->count : TCP_SETSIZE;
    bool readable[TCP_SETSIZE];
    bool failed[TCP_SETSIZE];
    int rc = ws_poll(set->sock, (int)n, timeout_ms(timeout), readable, failed);
    if (rc < 0) {
        // An interruption is left to the caller, with -2 and no log line, since the time already
        // waited is not known here. The out sets are untouched on this path and on -1.
        if (ws_last_error() == WSA_EINTR)
            return -2;
        log_error(0, "tcp_poll_set_r: select() failed.");
        return -1;
    }
    // the out sets keep only the sockets that are ready, in their order
    if (rd)
        rd->count = 0;
    if (err)
        err->count = 0;
    // Works with the n taken before the counts were zeroed, and no write lands beyond index i, so
    // one of the out sets may be the input set itself.
    for (uint32_t i = 0; i < n; i++) {
        if (rd && readable[i])
            rd->sock[rd->count++] = set->sock[i];
        if (err && failed[i])
            err->sock[err->count++] = set->sock[i];
    }
    return rc;
}

// Polls with timeout 0 and so never waits for data; that is why an interrupted call can simply be
// repeated here, unlike in tcp_poll_set_r.
int tcp_poll(int fallback, int s)
{
    if (s == -1)
        s = fallback;
    for (;;) {
        bool readable = false;
        int rc = ws_poll(&s, 1, 0, &readable, nullptr);
        // The answer comes from the readable flag, not from rc, which counts sockets in error as
        // well.
        if (rc >= 0)
            return readable ? 1 : 0;
        if (ws_last_error() == WSA_EINTR)
            continue;
        log_error(0, "tcp_poll: select() failed.");
        return -1;
    }
}
