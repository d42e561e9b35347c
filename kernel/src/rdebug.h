// Remote debugger, interpreter side: when the program stops for the
// debugger, the breakpoints and their binding to loaded segments, and the
// answers about locations, the call stack and variables.
//
// The statement loop reaches the debugger only through line_hook, which is
// set when a debugger is set up at start-up, so a run without one pays
// nothing. Breakpoints name a program file, a segment number in it and a
// line index (0 is the segment's first line); loaders bind them to the
// segments they load (rdebug_activate_breakpoints), and code moves relocate
// or disable the bound lines.
//
// Stepping goes by call level: the number of call environments, then the
// number of GOSUBs on the block stack. Step over stops at the next line at
// the level of the line it started from or below, step out at the next line
// below it, step into at the next line. Comment lines never end a step.
#pragma once

#include <cstdint>

struct SEGMENT;

// Start-up: clears the stop state and sets the engine up (0 or -1).
int rdebug_setup();
int rdebug_setup_listen();
// The orderly stop: removes the listener's token and port files. The stop
// on a signal (the termination signal is also how a debugger's Kill and a
// refused protocol revision end the process) exits without the exit-time
// handlers, so this cannot be left to them.
void rdebug_exit();
int rdebug_setup_fd(int fd);
// "a.b.c.d:port".
int rdebug_setup_addr(const char* addr);

// Modes of rdebug_notify.
enum { RDN_LINE = 0, RDN_FLOW = 1, RDN_RETURN = 2 };
// Whether the program must stop before the line ln of the current segment.
int rdebug_notify(uint16_t* ln, int mode);
// Runs one debug session while the program is stopped.
void rdebug_enter();

// Binds pending breakpoints to the segments from first to the end of the
// list (and forgets the bindings of segments that are gone).
void rdebug_activate_breakpoints(SEGMENT* first);

// The report flags of the last Continue (non-zero: variable reports).
extern int rdebug_report_flags;
