// The socket calls of the remote debugger, over the TCP utilities and the
// platform's stream sockets.
#include "rdnet.h"

#include <cerrno>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "gdebug.h"
#include "tcputil.h"
#include "wsock.h"

// Wraps stream sockets in calls that report failure by their return value, and bounds how long a
// read may take. rdnet_wait_readable() is the base for waiting: rdnet_recv_until() calls it before
// each receive with the time left to a deadline, which must be on the same monotonic clock as
// now_ms(). Descriptors are plain ints that the caller owns and releases through rdnet_close().
static int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int rdnet_init()
{
    return tcp_init();
}

void rdnet_prepare(int fd)
{
    ws_set_nodelay(fd);   // fails harmlessly on a socket that is not TCP
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// tcp_listen binds to every local address; the debugger's listener binds to
// the one address it is given (loopback unless a setting names another).
int rdnet_listen(const char* addr)
{
    uint32_t a;
    if (ws_inet_addr(addr, &a) != 0) {
        gdebug_printf('N', 0, "%s: Invalid IP address.", addr);
        return -1;
    }
    int s = ws_socket();
    if (s < 0) {
        int err = ws_last_error();
        gdebug_printf('N', 0, "Unable to create listen socket. [%d] %s", err, tcp_errtext(err));
        return -1;
    }
    ws_set_reuseaddr(s);
    // Port 0 lets the system choose; rdnet_local_port() reads the choice back.
    if (ws_bind(s, a, 0) != 0 || ws_listen(s, 8) != 0) {
        int err = ws_last_error();
        gdebug_printf('N', 0, "Unable to bind address. [%d] %s", err, tcp_errtext(err));
        ws_close(s);
        return -1;
    }
    return s;
}

int rdnet_local_port(int fd)
{
    int family = 0;
    unsigned port = 0;
    if (ws_sockname(fd, &family, nullptr, &port, nullptr) != 0 || family != AF_INET)
        return 0;
    return (int)port;
}

int rdnet_accept(int listen_fd)
{
    return tcp_accept(listen_fd);
}

int rdnet_connect(const char* addr, int port)
{
    uint32_t a;
    if (ws_inet_addr(addr, &a) != 0 || port < 1 || port > 65535)
        return -1;
    // The address goes on in host byte order here, while rdnet_listen() hands the unconverted
    // value to ws_bind().
    return tcp_connect_addr(ntohl(a), (unsigned)port);
}

bool rdnet_is_stream_socket(int fd)
{
    int type = 0;
    socklen_t n = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) < 0 || type != SOCK_STREAM)
        return false;
    return ws_peername(fd, nullptr, nullptr, nullptr, nullptr) == 0;
}

void rdnet_close(int fd)
{
    if (fd >= 0)
        tcp_close(fd);
}

int rdnet_send(int fd, const void* data, size_t n)
{
    return tcp_send(fd, data, n);
}

int rdnet_wait_readable(int fd, int timeout_ms)
{
    if (fd < 0)
        return -1;
    // Translates this function's time-outs into those of ws_poll: -1 becomes 0, 0 becomes -1 and
    // 250 stays 250.
    long wait = timeout_ms < 0 ? 0 : timeout_ms == 0 ? -1 : timeout_ms;
    int64_t deadline = now_ms() + (wait > 0 ? wait : 0);
    for (;;) {
        bool readable = false, failed = false;
        int r = ws_poll(&fd, 1, wait, &readable, &failed);
        if (r < 0 && ws_last_error() == WSA_EINTR) {
            // After a signal only the rest of a limited wait is used: 250 ms interrupted after 100
            // goes on with about 150, and once the time is up a last poll does not wait.
            if (wait > 0) {
                int64_t left = deadline - now_ms();
                wait = left > 0 ? (long)left : 0;
            }
            continue;
        }
        if (r < 0)
            return -1;
        // A failed socket counts as readable, so that the caller's next read meets the error.
        return readable || failed ? 1 : 0;
    }
}

bool rdnet_peek_eof(int fd)
{
    char c;
    ssize_t r;
    do
        r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    // The peeked byte stays queued for the next read; having no data at the moment is not an end
    // of stream.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int rdnet_recv_until(int fd, void* buf, size_t n, int64_t deadline_ms)
{
    char* p = (char*)buf;
    while (n > 0) {
        int64_t left = deadline_ms - now_ms();
        // Also keeps 0 from reaching rdnet_wait_readable(), where it would mean no limit.
        if (left <= 0) {
            gdebug_printf('N', 1, "tcp_recv: time limit reached");
            return -1;
        }
        int r = rdnet_wait_readable(fd, (int)left);
        if (r < 0)
            return -1;
        if (r == 0)
            continue;   // the loop notices the deadline
        long got = ws_recv(fd, p, n > 8192 ? 8192 : n);
        if (got < 0) {
            int err = ws_last_error();
            if (err == WSA_EINTR)
                continue;
            if (err != WSA_ECONNRESET)
                gdebug_printf('N', 1, "tcp_recv: recv failed. [%d] %s", err, tcp_errtext(err));
            return -1;
        }
        // Reported even when some of the n bytes have arrived; buf then holds a partial read.
        if (got == 0) {
            gdebug_printf('N', 2, "tcp_recv: EOF");
            return 1;
        }
        p += got;
        n -= (size_t)got;
    }
    return 0;
}
