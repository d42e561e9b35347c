// The socket calls of the remote debugger: what the engine needs beyond the
// blocking TCP utilities — a listener bound to one address, and reads with a
// deadline, so that a front end that stops half-way through a message
// cannot hold the program.
#pragma once

#include <cstddef>
#include <cstdint>

int rdnet_init();
// A listening socket on a dotted IPv4 address and a port the system
// chooses; -1 on failure.
int rdnet_listen(const char* addr);
int rdnet_local_port(int fd);
int rdnet_accept(int listen_fd);
int rdnet_connect(const char* addr, int port);
// Whether fd is a connected stream socket; prepares an inherited one.
bool rdnet_is_stream_socket(int fd);
void rdnet_prepare(int fd);
void rdnet_close(int fd);
// 0 or -1.
int rdnet_send(int fd, const void* data, size_t n);
// 1 readable, 0 not within timeout_ms (-1: do not wait; 0: wait without
// limit), -1 on error.
int rdnet_wait_readable(int fd, int timeout_ms);
// Whether a readable socket is at its end of stream.
bool rdnet_peek_eof(int fd);
// Reads exactly n bytes before the monotonic time deadline_ms: 0, 1 at end
// of stream, -1 on error or time-out.
int rdnet_recv_until(int fd, void* buf, size_t n, int64_t deadline_ms);
