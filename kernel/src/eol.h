// End-of-line service and the HALT key.
//
// The event record with its slots, the arming statements and the timers
// are not part of this build yet; what stands here is the HALT key and the
// part of the end-of-line service that serves it, which the command loop
// needs for single-stepping and for breaking a running program.
#pragma once

extern int halt_pending;   // the HALT key was pressed

// The HALT key: marks HALT pending and wakes a waiting line editor.
void halt_int();
// 0 no event pending, 1 an event is pending, 2 its handler is a GOSUB or
// CALL. Reads the keys waiting at a terminal first.
int intr_pending();
// The end-of-line service: reads waiting keys (a terminal only) and serves
// a pending HALT; in the command loop that ends the run with TC_HALT.
void eol();
