// Process start-up: command line, banner, usage, the fatal stops and the
// exit-time clean-up. The settings the start-up fills in are in globals.h.
#pragma once

#include <cstdio>

#include "globals.h"

#define CORV_PRODUCT "CORVANTA"
#define CORV_PROGNAME "CORVCORE"
#define CORV_RELEASE "1.0"

// One row of the option table; the table ends with a row whose name is null.
struct CMD_OPTION {
    const char* name;
    int min;   // characters that must agree
    int code;
};


int basic_main(int argc, char** argv);
void usage_print();
void print_banner(const char* name);
int match_option(const char* arg, const char** attached);
// The fatal stops. startup_fatal writes the last error text and
// "corvcore: msg" and ends through the orderly stop (exit-time clean-up,
// status 1). fatal_stop is for a condition found before or outside a run
// (a broken configuration, no memory for the heap): it gives the terminal
// back, writes text as one line to the standard error stream and exits
// with status. No other module calls exit().
[[noreturn]] void startup_fatal(const char* msg);
// The end of a run of the program named on the command line on an
// unhandled error: startup_fatal's "Fatal execution error", with the error
// text also on standard output when that is no terminal (the program's
// output, a plain line each), written once where both streams meet.
[[noreturn]] void run_error_stop();
[[noreturn]] void fatal_stop(int status, const char* text);
void exit_cleanup();
void sys_beep();

extern const CMD_OPTION cmd_options[];
