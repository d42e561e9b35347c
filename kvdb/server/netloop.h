// The event loop of the database server: one listening socket, one poll
// over every client connection, non-blocking reads and writes, frames
// handed whole to the engine. A client that sends garbage, stalls in the
// middle of a frame or goes away costs only its own session.
//
// Guards against unwelcome clients, each a setting of net_config:
// - a connection must say hello and log on within logon_seconds, and a
//   logged-on one that sends nothing for idle_seconds is closed (0: never;
//   TCP keep-alive still finds peers that are gone);
// - before the logon a frame may be no longer than the largest message
//   valid at that point (the hello, then the logon and its neighbours):
//   a longer length word closes the connection at once;
// - every failed logon of a source address delays its answer, longer with
//   each failure of that address (one after the other, so that parallel
//   connections do not guess faster), and a connection is closed after
//   max_logon_failures failures;
// - sessions are limited in total and per source address; a connection
//   over either limit gets a failure reply and is closed.
#pragma once

#include <string>

#include "engine.h"

struct net_config {
    std::string address = "127.0.0.1";  // address to listen on
    int port = 0;                        // 0: any free port
    std::string port_file;               // where to write the port, or ""
    int stall_seconds = 120;             // a frame begun but not finished
    int logon_seconds = 30;              // from connect to a good logon
    int idle_seconds = 0;                // logged on, nothing sent; 0 none
    int keepalive_seconds = 300;         // TCP keep-alive idle time; 0 off
    int max_sessions = 4096;             // sessions in all
    int max_per_address = 512;           // sessions of one source address
    int max_logon_failures = 3;          // failed logons of one connection
};

// Listens, then serves until SIGTERM or SIGINT. The port actually used is
// printed on the standard output ("corvdbd: listening on ADDR:PORT") and
// written to the port file. 0 after a clean stop, 1 when it cannot listen.
int net_serve(const net_config& net, const srv_config& cfg);
