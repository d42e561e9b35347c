// The socket calls of the remote debugger.
#include "rdnet.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gdebug.h"

static int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int rdnet_init()
{
    return 0;
}

void rdnet_prepare(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int rdnet_listen(const char* addr)
{
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        gdebug_printf('N', 0, "%s: Invalid IP address.", addr);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        gdebug_printf('N', 0, "Unable to create listen socket. %s", std::strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) < 0 || listen(fd, 8) < 0) {
        gdebug_printf('N', 0, "Unable to bind address. %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int rdnet_local_port(int fd)
{
    struct sockaddr_in sa;
    socklen_t n = sizeof sa;
    if (getsockname(fd, (struct sockaddr*)&sa, &n) < 0 || sa.sin_family != AF_INET)
        return 0;
    return ntohs(sa.sin_port);
}

int rdnet_accept(int listen_fd)
{
    int fd;
    do
        fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        gdebug_printf('N', 0, "accept failed. %s", std::strerror(errno));
        return -1;
    }
    rdnet_prepare(fd);
    return fd;
}

int rdnet_connect(const char* addr, int port)
{
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1 || port < 1 || port > 65535)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    do
        r = connect(fd, (struct sockaddr*)&sa, sizeof sa);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        gdebug_printf('N', 0, "Unable to connect remote host. %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    rdnet_prepare(fd);
    return fd;
}

bool rdnet_is_stream_socket(int fd)
{
    int type = 0;
    socklen_t n = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) < 0 || type != SOCK_STREAM)
        return false;
    struct sockaddr_storage ss;
    n = sizeof ss;
    return getpeername(fd, (struct sockaddr*)&ss, &n) == 0;
}

void rdnet_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

int rdnet_send(int fd, const void* data, size_t n)
{
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t r = send(fd, p, n > 8192 ? 8192 : n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            gdebug_printf('N', 1, "tcp_send: send failed: %s", std::strerror(errno));
            return -1;
        }
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

int rdnet_wait_readable(int fd, int timeout_ms)
{
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int wait = timeout_ms < 0 ? 0 : timeout_ms == 0 ? -1 : timeout_ms;
    int64_t deadline = now_ms() + (wait > 0 ? wait : 0);
    for (;;) {
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) {
            if (wait > 0) {
                int64_t left = deadline - now_ms();
                wait = left > 0 ? (int)left : 0;
            }
            continue;
        }
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : -1;
    }
}

bool rdnet_peek_eof(int fd)
{
    char c;
    ssize_t r;
    do
        r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int rdnet_recv_until(int fd, void* buf, size_t n, int64_t deadline_ms)
{
    char* p = (char*)buf;
    while (n > 0) {
        int64_t left = deadline_ms - now_ms();
        if (left <= 0) {
            gdebug_printf('N', 1, "tcp_recv: time limit reached");
            return -1;
        }
        struct pollfd pf = {fd, POLLIN, 0};
        int r = poll(&pf, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            continue;   // the loop notices the deadline
        ssize_t got = recv(fd, p, n > 8192 ? 8192 : n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0) {
            if (errno != ECONNRESET)
                gdebug_printf('N', 1, "tcp_recv: recv failed. %s", std::strerror(errno));
            return -1;
        }
        if (got == 0) {
            gdebug_printf('N', 2, "tcp_recv: EOF");
            return 1;
        }
        p += got;
        n -= (size_t)got;
    }
    return 0;
}
