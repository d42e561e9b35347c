// Stream sockets for the TCP utilities: start-up and clean-up counted like
// the Windows socket library, and every failure reported as a socket error
// number in that library's numbering (10000 + code, resolver errors 11001
// to 11004), so that one table of texts serves all callers.
//
// Sockets are plain descriptors; -1 is the invalid socket. Sends never
// raise SIGPIPE. Addresses are IPv4 in network byte order, ports in host
// order.
#pragma once

#include <cstddef>
#include <cstdint>

struct ws_info {
    int version_major, version_minor;
    int high_major, high_minor;
    char description[64];
};

enum {
    WSA_BASE = 10000,
    WSA_EINTR = 10004,
    WSA_EBADF = 10009,
    WSA_EINVAL = 10022,
    WSA_EWOULDBLOCK = 10035,
    WSA_ENOTSOCK = 10038,
    WSA_EADDRINUSE = 10048,
    WSA_ECONNRESET = 10054,
    WSA_ENOBUFS = 10055,
    WSA_ECONNREFUSED = 10061,
    WSA_NOTINITIALISED = 10093,
    WSA_HOST_NOT_FOUND = 11001,
    WSA_TRY_AGAIN = 11002,
    WSA_NO_RECOVERY = 11003,
    WSA_NO_DATA = 11004,
};

// 0, or a socket error number.
int ws_startup(int major, int minor, ws_info* info);
void ws_cleanup();

// The error number of the last failed call on this thread.
int ws_last_error();
void ws_set_last_error(int err);
// The socket error number of an errno value, of a resolver code.
int ws_map_errno(int err);
int ws_map_gai(int rc);

int ws_socket();
int ws_set_nodelay(int s);
int ws_set_reuseaddr(int s);
int ws_set_keepalive(int s);
int ws_bind(int s, uint32_t addr, unsigned port);
int ws_listen(int s, int backlog);
// The connected socket, or -1.
int ws_accept(int s);
int ws_connect(int s, uint32_t addr, unsigned port);
int ws_close(int s);
// Bytes moved, 0 at end of stream (recv), -1 on failure.
long ws_send(int s, const void* data, size_t n);
long ws_recv(int s, void* data, size_t n);
// Address of either end: family (2 for IPv4), address, port and the 16
// raw address bytes; 0 or -1.
int ws_peername(int s, int* family, uint32_t* addr, unsigned* port, unsigned char raw[16]);
int ws_sockname(int s, int* family, uint32_t* addr, unsigned* port, unsigned char raw[16]);

// Waits until one of the sockets is readable or in error; readable[i] and
// failed[i] tell which. timeout_ms < 0 waits without limit. The number of
// ready sockets, or -1 (WSA_EINTR when interrupted).
int ws_poll(const int* socks, int count, long timeout_ms, bool* readable, bool* failed);

// Resolvers: 0 or -1 with the last error set.
int ws_host_by_name(const char* name, uint32_t* addr);
int ws_name_by_addr(uint32_t addr, char* name, size_t size);
int ws_inet_addr(const char* text, uint32_t* addr);
// The port of a tcp service name, from the system's services list or, for
// the names this system uses that the list does not hold, a built-in
// default. 0 or -1.
int ws_serv_by_name(const char* name, unsigned* port);
