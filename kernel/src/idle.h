// Keyboard command loop and run control: every change of the run state goes
// through sys_call with a termination code.
#pragma once

#include <cstdint>

// Termination codes. TC_ERROR and TC_HALT are also known to the statement
// loop (exec.h) with the same values.
#define TC_STOP (-4)
#ifndef TC_ERROR
#define TC_ERROR (-3)
#endif
#ifndef TC_HALT
#define TC_HALT (-2)
#endif
#define TC_INPUT (-1)
#define TC_UNUSED 0
#define TC_PRERUN 1
#define TC_PRERUN_LOAD 2
#define TC_SCRATCHV 3
#define TC_SCRATCHV_GET 4
#define TC_SCRATCHC 5
#define TC_SCRATCHC_RUN 6
#define TC_SCRATCH 7
#define TC_SCRATCHP 8
#define TC_SCRATCHP_LOAD 9
#define TC_SCRATCHA 10

extern int idle_mode;     // 1: started without a program, the command loop exists
extern int prog_running;  // 1 while a program runs
// user_break and stop_request (exec.h): set by the break signal handler,
// and by STEP, HOP, TRACE PAUSE and HALT in the command loop.
extern int sdsi_flag;     // 1 after SD, 0 after SI; passed with every typed line

[[noreturn]] void idle_main();
// Makes the statement loop end runs through sys_call and run the
// end-of-line service and the HOP check; every run of the program needs
// them (the command loop and a program named on the command line).
void run_control_hooks();
[[noreturn]] void idle();
// Performs the transition; returns only for TC_PRERUN, TC_PRERUN_LOAD,
// TC_SCRATCHV, TC_SCRATCHV_GET, TC_SCRATCHC, TC_SCRATCHC_RUN and
// TC_SCRATCHP_LOAD.
void sys_call(int tc);
void print_termcode(int tc);
// An error report of the command loop's own (a line that does not fit):
// the message, and its copy where a shell user looks for errors.
int idle_report(const char* text, int len);
// Whether standard error is where standard output goes (2>&1, or both on
// one terminal that shows no screen): a copy of a report there would show
// twice.
bool stderr_is_stdout();
const char* termcode_name(int tc);
void prog_delete();
void reset_files(int flag);
void reset_run_state(int flag);

// Block stack and saved call environments of the control-flow module:
// freed by reset_run_state (null: none exist).
extern void (*reset_calls_hook)(void);
// Calls whose nested statement loops a stopped run left: marked when the
// command loop reads a line, dropped when a run resumes (null: none).
extern void (*mark_unwound_calls_hook)(void);
extern void (*drop_unwound_calls_hook)(void);

// Resets of the database (mode as for the end of a run, 0 at SCRATCH) and
// of the dialog service (keep 1 leaves a driver connection standing), set
// by their modules' *_init(); null while the service is not built.
extern void (*db_reset_hook)(int mode);
extern void (*dlg_stop_prog_hook)(int keep);

// Lists the line at p of the current segment to SYSTEM PRINTER IS (an
// empty line at the end of the code).
void idle_list_line(const uint16_t* p);

// Statement handlers.
int stop(int code);
int end(int code);
int scratchp(int code);
int scratcha(int code);
int xscratchc(int code);
int xscratchv(int code);
int xget(int code);
int xlink(int code);
int xmerge(int code);
int xquit(int code);
int xqquit(int code);
int xauto(int code);
int xsd(int code);
int xsi(int code);

int get_link_merge(int mode);
