// Process-wide settings: the program's name, the terminal flags, the run
// state set from the command line and the options of the configuration
// files. The start-up sets them once; every layer reads them, so they live
// at the bottom.
#pragma once

#include <cstdio>

extern const char* progname;  // "corvcore" (or the name of the tool that links the
                              // library): starts every start-up and stop message

// Terminal flags: the standard input / output is a terminal.
extern int stdin_is_tty;
extern int stdout_is_tty;

// Run state set from the command line.
extern int trace_level;   // 0 off, else the "-trace" level + 1
extern int pause_line;    // "-pause" line, -1 none
extern int status_trace;  // "-status": trace termination codes
extern int task_id;       // "-taskid", else the process id
extern int sfa_mode;      // statement-frequency mode 0..2
extern int rdebug_mode;   // 0 off, 1 listen, 2 inherited socket, 3 connect
extern int no_banner;     // "-quiet" / "-nb"
extern int no_async;      // "-noasync"
extern int nln_option;    // "-nln" given

// Key recording and playback streams opened from "-record" and "-play";
// the key layer reads and writes them (key codes as 16-bit values in the
// machine's byte order).
extern FILE* record_fp;
extern FILE* playback_fp;

// Options of the configuration files, read once at start-up.
extern int opt_nln;         // programs without line numbers
extern int opt_progfmtrev;  // program file format revision for STORE
extern int opt_autoload;    // load undefined SUBs and FNs on first call
extern int opt_clsload;     // load classes on demand
extern int opt_popupbox;    // message boxes for POPUP BOX
extern int def_str_sz;      // default string length of declarations
extern int auto_str_sz;     // length of undeclared strings
