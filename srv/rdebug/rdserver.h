// Remote debugger protocol engine: the interpreter's end of the connection
// to a debugger front end.
//
// Connection set-up: listening ("-rdebug"), an inherited connected socket
// ("-rfd") or an outgoing connection ("-rconnect"). A front end that
// connects to the listener first sends a start-up message with its user id
// and token, which are checked (rdauth.h); the inherited and the outgoing
// connection are trusted as they are. While the program is stopped,
// remote_debug_serve reads requests and answers them until a Continue or
// Kill; what a request means for the program is asked of the interpreter
// side through the callbacks given to remote_debug_init.
//
// Wire format: see rdbuffer.h. Requests by message type (Nop 0, Kill 1,
// Continue 2, Command 3, Get location 4, Get stack 5, Get file 6, Break 7,
// Get elements 8, Set object 9, Breakpoints 11); replies start with status 0
// or, for an error, status 2 and a text; unsolicited messages are output
// (status 1) and notes (status 3).
//
// A debugger that hangs up, fails the start-up or breaks the protocol is
// dropped: the program goes on running (the listener waits for the next
// front end), and remote_debug_serve returns -1 so that the interpreter side
// forgets its breakpoints and stepping.
//
// Everything blocks and runs on the interpreter thread; diagnostics go to the
// debug log under class 'D', never with a token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Connection states.
enum {
    RD_HUNG_UP = -1,     // the debugger went away; the next stop drops it
    RD_LISTENING = 0,    // listening, or no connection at all
    RD_ACCEPTED = 1,     // a connection waits for its start-up message
    RD_SESSION = 2,      // session established
};

// Message types and statuses.
enum {
    RDM_NOP = 0, RDM_KILL = 1, RDM_CONTINUE = 2, RDM_COMMAND = 3, RDM_GET_LOCATION = 4,
    RDM_GET_STACK = 5, RDM_GET_FILE = 6, RDM_BREAK = 7, RDM_GET_ELEMENTS = 8,
    RDM_SET_OBJECT = 9, RDM_BREAKPOINTS = 11,
};
enum { RDS_OK = 0, RDS_OUTPUT = 1, RDS_ERROR = 2, RDS_NOTE = 3 };

constexpr uint32_t RD_MAX_STARTUP = 256;      // bytes of a start-up message
constexpr uint32_t RD_MAX_REQUEST = 512000;   // bytes of a request
constexpr int RD_MAX_FRAMES = 20;
constexpr int RD_MAX_IDS = 3;

struct rdebug_location {
    std::string file;      // "%s.PROG" of the segment's file, or "*unknown*"
    std::string segname;   // "main", "SUB Name" ...
    int segno = 0;         // the segment's number in its file
    int line = 0;          // lines before the line in its segment
};

struct rdebug_frame {
    rdebug_location loc;
    std::string text;      // the listed line
    std::string type;      // frame type (empty)
};

struct rdebug_element {
    uint16_t id = 0;
    std::string name;
    uint8_t type = 0;      // type letter, + 0x80 for what can be opened
    std::string value;
};

struct rdebug_bp {
    std::string file;
    int segno = 0;
    int line = 0;
};

// What the engine asks of the interpreter side.
struct rdebug_callbacks {
    // Records a Continue; -1 for an unknown operation.
    int (*cont)(int op, int flags);
    // The current location; -1 when there is none.
    int (*location)(rdebug_location* loc);
    // The call stack, innermost first (at most RD_MAX_FRAMES).
    void (*stack)(std::vector<rdebug_frame>* frames);
    // Variable list for a context and up to three ids; -1 when refused.
    int (*vlist)(uint32_t* context, int nids, const uint16_t* ids, std::vector<rdebug_element>* out);
    // Assignment; 0 or -1.
    int (*vset)(uint32_t context, int nids, const uint16_t* ids, const std::string& value);
    // Replaces the breakpoints; 0 or -1.
    int (*breakpt)(const std::vector<rdebug_bp>& list);
};

struct rdebug_options {
    std::string listen_addr = "127.0.0.1";  // IPv4 address the listener binds to
    int read_timeout_ms = 10000;            // limit for reading one message
    int idle_timeout_ms = 3600000;          // limit for waiting for a request (0: none)
    uint32_t max_file = 64u << 20;          // largest file Get file sends
};

// Clears the state and keeps the callbacks and options. 0 or -1.
int remote_debug_init(const rdebug_callbacks* cb, const rdebug_options* opt);
// Listens on a port the system chooses; 0 or -1.
int remote_debug_listen();
// The local port of the listener (0 when none).
int remote_debug_port();
// Takes an inherited connected socket; 0 or -1 (not a socket).
int remote_debug_attach(int fd);
// Connects to a dotted IPv4 address and port; 0 or -1.
int remote_debug_connect(const char* addr, int port);
// Non-blocking look at the connection: 1 when the program must stop (a
// request waits, or the debugger hung up), else 0.
int remote_debug_poll();
// Runs the session while the program is stopped: 0 after Continue or Kill,
// -1 when no debugger is (any longer) connected.
int remote_debug_serve();
// Unsolicited messages; 0, or -1 when nothing was sent.
int remote_debug_note(const char* text);
int remote_debug_output(const char* text);
// Output forwarding on or off.
void remote_debug_forward(int on);
int remote_debug_state();
// Closes every socket (tests, exit).
void remote_debug_close();
// How Kill and a fatal start-up end the process: raises the termination
// signal and waits for its orderly stop. Tests put a routine of theirs here.
extern void (*remote_debug_terminate)(void);
