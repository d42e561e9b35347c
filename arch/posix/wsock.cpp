// Stream sockets over POSIX, with errors in the socket library's numbering.
#include "wsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Wraps the system's socket and resolver calls so that a failure leaves a translated error number
// in this variable and, in most calls, returns -1. System call failures pass through fail_errno,
// which translates errno with ws_map_errno; resolver codes go through ws_map_gai. Success leaves
// the old number standing, so ws_last_error is meaningful only straight after a failed call. The
// variable is kept per thread, so one thread's failure cannot overwrite the number another is
// about to read.
static thread_local int last_error;
static int started;

int ws_last_error() { return last_error; }
void ws_set_last_error(int err) { last_error = err; }

// Translates case by case because errno values differ from the socket library's codes and between
// platforms. On Linux EAGAIN has the same value as EWOULDBLOCK, so one label covers both.
int ws_map_errno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    // A send after the connection is shut down for writing gives EPIPE here, which callers see as
    // the shutdown error.
    case EPIPE:
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    // An errno without a counterpart keeps its own value above the base: ENOENT, 2 on Linux, gives
    // 10002.
    default: return WSA_BASE + err;
    }
}

int ws_map_gai(int rc)
{
    switch (rc) {
    case 0: return 0;
    case EAI_NONAME: return WSA_HOST_NOT_FOUND;
#ifdef EAI_ADDRFAMILY
    // This code and the next are extensions that some C libraries lack, hence the preprocessor
    // guards.
    case EAI_ADDRFAMILY: return WSA_NO_DATA;
#endif
#ifdef EAI_NODATA
    case EAI_NODATA: return WSA_NO_DATA;
#endif
    case EAI_AGAIN: return WSA_TRY_AGAIN;
    case EAI_MEMORY: return WSA_ENOBUFS;
    // The resolver's real reason is in errno here, so nothing may disturb errno between the
    // resolver call and this one.
    case EAI_SYSTEM: return ws_map_errno(errno);
    default: return WSA_NO_RECOVERY;
    }
}

// Call this directly after the failing system call, before anything else can change errno. Its -1
// lets callers return the result as it is.
static int fail_errno()
{
    last_error = ws_map_errno(errno);
    return -1;
}

int ws_startup(int major, int minor, ws_info* info)
{
    // A refused start returns the error number itself, not -1, and leaves the count alone, so it
    // needs no matching ws_cleanup.
    if (major < 1) {
        last_error = 10092;
        return last_error;
    }
    started++;
    if (info) {
        // The caller gets its requested version back unchanged, while the highest version reported
        // is 2.2 whatever was asked.
        info->version_major = major;
        info->version_minor = minor;
        info->high_major = 2;
        info->high_minor = 2;
        std::snprintf(info->description, sizeof info->description, "POSIX sockets");
    }
    return 0;
}

void ws_cleanup()
{
    // Surplus clean-ups are ignored; a negative count would swallow later start-ups.
    if (started > 0)
        started--;
}

int ws_socket()
{
    // Close-on-exec keeps the descriptor from leaking into programs this process starts, where it
    // would hold the connection open after ws_close.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? fail_errno() : s;
}

static int set_flag(int s, int level, int opt)
{
    int on = 1;
    return ::setsockopt(s, level, opt, &on, sizeof on) < 0 ? fail_errno() : 0;
}

int ws_set_nodelay(int s) { return set_flag(s, IPPROTO_TCP, TCP_NODELAY); }
int ws_set_reuseaddr(int s) { return set_flag(s, SOL_SOCKET, SO_REUSEADDR); }
int ws_set_keepalive(int s) { return set_flag(s, SOL_SOCKET, SO_KEEPALIVE); }

// The address is already in network order and is stored as it is; just the port is swapped. The
// cast keeps 16 bits, so ports must lie within 0 to 65535.
static sockaddr_in make_addr(uint32_t addr, unsigned port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons((uint16_t)port);
    return sa;
}

// Port 0 lets the system choose a free port, which ws_sockname then reports.
int ws_bind(int s, uint32_t addr, unsigned port)
{
    sockaddr_in sa = make_addr(addr, port);
    return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? fail_errno() : 0;
}

int ws_listen(int s, int backlog) { return ::listen(s, backlog) < 0 ? fail_errno() : 0; }

// An accept interrupted by a signal is simply repeated, so callers never see WSA_EINTR from here.
// The peer's address is not collected; ws_peername supplies it.
int ws_accept(int s)
{
    int c;
    do
        c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    while (c < 0 && errno == EINTR);
    return c < 0 ? fail_errno() : c;
}

int ws_connect(int s, uint32_t addr, unsigned port)
{
    sockaddr_in sa = make_addr(addr, port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        return 0;
    // Calling connect again after an interruption would report EALREADY or EISCONN rather than the
    // outcome, so only other errors end the call here.
    if (errno != EINTR)
        return fail_errno();
    // an interrupted connect goes on in the background: wait for its end
    pollfd p{s, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return fail_errno();
    // Being writable means the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome as an errno value, 0 when connected, and errno itself is not set by it, so
    // fail_errno cannot be used.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return fail_errno();
    if (err) {
        last_error = ws_map_errno(err);
        return -1;
    }
    return 0;
}

int ws_close(int s) { return ::close(s) < 0 ? fail_errno() : 0; }

// May accept fewer than n bytes, so the caller must send the rest. MSG_NOSIGNAL turns a broken
// connection into an error return instead of a SIGPIPE that could end the process.
long ws_send(int s, const void* data, size_t n)
{
    ssize_t r = ::send(s, data, n, MSG_NOSIGNAL);
    return r < 0 ? fail_errno() : (long)r;
}

long ws_recv(int s, void* data, size_t n)
{
    ssize_t r = ::recv(s, data, n, 0);
    return r < 0 ? fail_errno() : (long)r;
}

// Shared by both name calls. Any output pointer may be null, and on failure none of them is
// written.
static int name_of(int s, bool peer, int* family, uint32_t* addr, unsigned* port,
                   unsigned char raw[16])
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                  : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc < 0)
        return fail_errno();
    if (family)
        *family = ss.ss_family;
    // For IPv4 these 16 bytes are the whole sockaddr_in: family, port, address and padding.
    if (raw)
        std::memcpy(raw, &ss, 16);
    if (ss.ss_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
        if (addr)
            *addr = sa->sin_addr.s_addr;
        if (port)
            *port = ntohs(sa->sin_port);
    } else {
        // Other families have no IPv4 address to give, so zeros are returned while the call still
        // succeeds; family tells the cases apart.
        if (addr)
            *addr = 0;
        if (port)
            *port = 0;
    }
    return 0;
}

int ws_peername(int s, int* family, uint32_t* addr, unsigned* port, unsigned char raw[16])
{
    return name_of(s, true, family, addr, port, raw);
}

int ws_sockname(int s, int* family, uint32_t* addr, unsigned* port, unsigned char raw[16])
{
    return name_of(s, false, family, addr, port, raw);
}

int ws_poll(const int* socks, int count, long timeout_ms, bool* readable, bool* failed)
{
    std::vector<pollfd> fds((size_t)count);
    for (int i = 0; i < count; i++) {
        // poll skips negative descriptors, so an entry of -1 is never reported ready.
        fds[(size_t)i].fd = socks[i];
        fds[(size_t)i].events = POLLIN | POLLPRI;
        fds[(size_t)i].revents = 0;
    }
    // poll takes an int: 3000000000 ms is cut to 2147483647, about 24 days, instead of wrapping to
    // a negative, endless wait.
    int timeout = timeout_ms < 0 ? -1 : timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)timeout_ms;
    int rc = ::poll(fds.data(), (nfds_t)count, timeout);
    if (rc < 0)
        return fail_errno();
    int ready = 0;
    for (int i = 0; i < count; i++) {
        short ev = fds[(size_t)i].revents;
        // poll flags a descriptor that is not open in its entry rather than failing, so the whole
        // call is failed here. Entries before it have already been written to the result arrays.
        if (ev & POLLNVAL) {
            last_error = WSA_ENOTSOCK;
            return -1;
        }
        // a closed or reset peer is readable (the read then tells which)
        bool r = (ev & (POLLIN | POLLHUP)) != 0;
        bool f = (ev & (POLLPRI | POLLERR)) != 0;
        if (readable)
            readable[i] = r;
        if (failed)
            failed[i] = f;
        // A socket both readable and failed counts once, so the result never exceeds count.
        if (r || f)
            ready++;
    }
    return ready;
}

int ws_host_by_name(const char* name, uint32_t* addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        last_error = ws_map_gai(rc);
        return -1;
    }
    bool found = false;
    // The first IPv4 address wins. It is copied out before the list that holds it is freed.
    for (addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            *addr = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    ::freeaddrinfo(res);
    if (!found) {
        last_error = WSA_NO_DATA;
        return -1;
    }
    return 0;
}

int ws_name_by_addr(uint32_t addr, char* name, size_t size)
{
    sockaddr_in sa = make_addr(addr, 0);
    // NI_NAMEREQD makes an address without a name an error; otherwise its numeric text would come
    // back as if it were a name.
    int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, (socklen_t)size,
                           nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        last_error = ws_map_gai(rc);
        return -1;
    }
    return 0;
}

int ws_inet_addr(const char* text, uint32_t* addr)
{
    in_addr a{};
    if (::inet_aton(text, &a) == 0) {
        last_error = WSA_EINVAL;
        return -1;
    }
    *addr = a.s_addr;
    return 0;
}

// Ports of this system's services where the services list has no entry
// for them (Debian's has none); the README lists them.
static const struct {
    const char* name;
    unsigned port;
} default_services[] = {
    {"corvdb", 6102},
    {"runsrv", 6103},
    {"corvdlg", 8011},
};

int ws_serv_by_name(const char* name, unsigned* port)
{
    servent se;
    servent* res = nullptr;
    char buf[1024];
    // An unknown name can return 0 with a null result, so both are tested. The system's entry
    // comes first and thus overrides a built-in port.
    if (::getservbyname_r(name, "tcp", &se, buf, sizeof buf, &res) == 0 && res) {
        *port = ntohs((uint16_t)res->s_port);
        return 0;
    }
    for (const auto& d : default_services)
        if (std::strcmp(d.name, name) == 0) {
            *port = d.port;
            return 0;
        }
    last_error = WSA_NO_DATA;
    return -1;
}
