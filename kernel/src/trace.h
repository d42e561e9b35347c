// TRACE statements: branch and variable reports and the pause line.
#pragma once

#include <cstdint>

#include "xpxa.h"

// Trace flags.
#define TRF_BRANCH 1   // TRACE: branches
#define TRF_ALLVARS 2  // TRACE ALL VARIABLES: every assignment
#define TRF_VARS 4     // TRACE VARIABLES: the listed variables
#define TRF_PAUSE 8    // TRACE PAUSE line: halt at the line
extern int trace_flags;

// The statement loop runs this after a line while trace_flags is not 0.
void trace_line_hook();
// A transfer of control from line `from` to line `to` (0: the keyboard).
void trace_branch(int from, int to);
// The same for a transfer to the line at p of the current segment; nothing
// when p is not a line of it (a return to its code end ends the run).
void trace_branch_at(int from, const uint16_t* p);
// The report of an assignment to the variable that ref describes.
void trace_vars(const RES* ref);
// The assignment routines call this while variable reports are wanted
// (null otherwise, so that an untraced assignment costs one test).
extern void (*trace_vars_hook)(const RES* ref);
// While a remote debugger asks for variable reports, every assignment is
// reported to it through send instead of the TRACE device (null: off); a
// send that fails turns the reports off.
void trace_to_debugger(int (*send)(const char* text));

// Statement handlers.
int xnormal(int code);
int xtrace(int code);
int xtrace_all(int code);
int xtrace_allvars(int code);
int xtrace_vars(int code);
int xtrace_pause(int code);
int xtrace_wait(int code);
