// The event loop of the database server: one listening socket, one poll
// over every client connection, non-blocking reads and writes, frames
// handed whole to the engine. A client that sends garbage, stalls in the
// middle of a frame or goes away costs only its own session.
#pragma once

#include <string>

#include "engine.h"

struct net_config {
    std::string address = "127.0.0.1";  // address to listen on
    int port = 0;                        // 0: any free port
    std::string port_file;               // where to write the port, or ""
    int stall_seconds = 120;             // a frame begun but not finished
};

// Listens, then serves until SIGTERM or SIGINT. The port actually used is
// printed on the standard output ("corvdbd: listening on ADDR:PORT") and
// written to the port file. 0 after a clean stop, 1 when it cannot listen.
int net_serve(const net_config& net, const srv_config& cfg);
