// TCP utilities shared by the database client, the database server, the
// dialog driver client and the remote debugger: a thin blocking layer over
// stream sockets. Every operation reports failure by its result and by a
// line in the debug log, class 'N' (0 failures, 1 failed transfers, 2
// traces, 3 hex dumps). Addresses are IPv4; numbers in host byte order
// unless said otherwise (the resolvers give network order).
//
// Service texts: a text that starts with a digit is a decimal port (0 is
// refused); any other is a tcp service name, with built-in ports for this
// system's own names ("corvdb", "runsrv", "corvdlg") when the system's
// services list lacks them. Host texts: a leading digit means a dotted
// IPv4 address, anything else is resolved by name.
#pragma once

#include <cstddef>
#include <cstdint>

struct timeval;

#define TCP_SETSIZE 1023

// A socket set in the socket library's descriptor-set layout.
struct tcp_sockset {
    uint32_t count;
    int sock[TCP_SETSIZE];
};

// Counted start-up and clean-up; call tcp_init before anything else.
int tcp_init();
void tcp_exit(int force);

// Text of a socket error number (0 counts as 10000): a static buffer that
// the next call overwrites.
const char* tcp_errtext(int err);
// The table entry of a socket error number, or null.
const char* tcp_errtext_lookup(int err);
// The socket error number of the last failed operation.
int tcp_last_error();

int tcp_listen(const char* service);
int tcp_listen_retry(const char* service, int retries);
int tcp_accept(int s);
int tcp_connect(const char* host, const char* service);
int tcp_connect_addr(uint32_t addr, unsigned port);
int tcp_close(int s);
int tcp_close_listen(int s);
// Switches TCP keep-alive on (the dialog driver socket): 0, or -1 without
// a log line (the caller says what it means).
int tcp_set_keepalive(int s);

int tcp_resolve_host(const char* host, uint32_t* addr);          // network order
int tcp_resolve_service(const char* service, unsigned* port);    // host order
// sa points to a struct sockaddr (16 bytes); each output may be null. The
// host name buffer must hold 256 bytes.
int tcp_decode_addr(const void* sa, uint32_t* addr, unsigned* port, char* host);
int tcp_peer_addr(int s, uint32_t* addr, unsigned* port, char* host);
int tcp_local_addr(int s, uint32_t* addr, unsigned* port, char* host);

// Sends all of data: 0 or -1.
int tcp_send(int s, const void* data, size_t size);
// The same, but the level-3 dump shows only the first `shown` bytes: for
// requests that carry passwords or logon responses.
int tcp_send_redacted(int s, const void* data, size_t size, size_t shown);
// Receives exactly size bytes: 0, 1 at end of stream, -1 on error.
int tcp_recv(int s, void* buf, size_t size);

int tcp_set_clear(tcp_sockset* set);
int tcp_set_add(int s, tcp_sockset* set);
int tcp_set_remove(int s, tcp_sockset* set);
// Waits (timeout null: without limit) until a socket of the set is readable
// or in error; the out sets (each may be null) keep only those. The number
// of ready sockets, -2 when interrupted, -1 on error.
int tcp_poll_set_r(const struct timeval* timeout, const tcp_sockset* set, tcp_sockset* rd,
                   tcp_sockset* err);
// Whether s (or fallback when s is -1) is readable now: 1, 0, or -1.
int tcp_poll(int fallback, int s);
