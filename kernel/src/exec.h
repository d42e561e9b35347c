// The statement engine: run position, statement loop, dispatch and errors.
//
// Code positions (thisline, nextline, line, the DATA line) are pointers into
// the current segment's code; whoever moves code relocates them through
// code_moved.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "xpxa.h"

struct SEGMENT;

// Run position (cur_segment and its cached code and symbol bases live in
// segment.h).
extern uint16_t* thisline;     // first word of the line being executed
extern uint16_t* nextline;     // first word of the next line; null: no run prepared
extern uint16_t* line;         // token pointer: the next code word to read
extern int line_no;            // number of the line being executed, 0 at the keyboard
extern int command_depth;      // nesting of COMMAND statements

// Error state.
extern int err_no;             // ERRN
extern int err_line;           // ERRL
#define ERR_TEXT_SIZE 80
extern char err_text[ERR_TEXT_SIZE]; // ERRM$, terminator included
extern int err_pending;        // set by set_error until the statement loop takes it
// While set, errors are named after this segment instead of cur_segment (a
// called segment being prepared reports as its caller).
extern SEGMENT* err_segment;

// Message formats, set to their built-in texts by init_msg_defaults.
struct MSG_FORMAT {
    int no;
    char* text;
    const char* deflt;
};
extern MSG_FORMAT msg_formats[];
void init_msg_defaults();
const char* msg_text(int no);  // the format of message no, "" when unknown

// Records error n without jumping.
void set_error(int n);
// Clears ERRN, ERRL and ERRM$ and makes top_jmp current again.
void clear_error();
// raise_error(n) is declared in jmpframe.h.

// DATA pointer.
extern uint16_t* data_line;    // line whose DATA text is read; null: start of segment
extern int dataptr;            // index of the next character in its DATA text, -1: not entered
extern int datacnt;            // characters left in the DATA text after dataptr
// datacnt of a DATA line whose line was deleted (dataptr -1): the position
// is then the place where that line stood.
#define DATA_PLACE (-1)
struct CODE_MOVE;
// Moves a DATA pointer (the running one or one saved with a call) with the
// code: it names its line and moves with it; when that line is deleted it
// becomes the place where the line stood, so the next READ starts at the
// DATA text of the line that stands there then (a replacement of the line
// included).
void data_pos_moved(const CODE_MOVE& mv, uint16_t** dl, int* ptr, int* cnt);

// The value of the last numeric LET typed at the keyboard (RES function).
extern RES last_kbd_res;

// Array info for REDIM and the array statements.
struct ARRAY_INFO {
    int id;          // symbol id, 0 for an array reached through an expression
    int type;        // STRING, REAL, SYM_SHORT, INTEGER, DINTEGER
    int dim;         // 1..6
    int count;       // element count
    int esize;       // element size in cells
    int slen;        // string maximum length (STRING only)
    int pairs;       // cell of the first {lower bound, element count} pair
    int data;        // cell of the first element
};
extern ARRAY_INFO ai;

// Termination codes used here (the full set belongs to run control).
#define TC_ERROR (-3)
#define TC_HALT (-2)

// Hooks of the run-control, event, trace and debugger modules (null: none).
// sys_call_hook ends or changes the run with a termination code and does not
// return; without it the loop jumps to idle_jmp with the code.
extern void (*sys_call_hook)(int termcode);
// ON ERROR: -1 when no handler is armed, 0 after branching to it, else an
// error number (the target was not found).
extern int (*on_error_hook)(void);
// The end-of-line service; may raise. The loop runs it (and
// after_line_hook) at the end of a line while the attention word below is
// set; otherwise the service would only reset restart_flag, which the loop
// does itself.
extern void (*eol_hook)(void);
// Before each line while LW_HOOK is set (remote debugger), and after a
// line that needs attention (the HOP check).
extern void (*line_hook)(void);
extern void (*after_line_hook)(void);

// Per-line work besides the statement, one bit per kind. The loop tests
// this one word before and after each line and skips the listing, the line
// hook, the line timer and the TRACE hook while it is 0. Whoever starts
// such work sets its bit (the trace listing and line_hook are picked up
// when a loop starts).
#define LW_LIST 1      // trace listing of each line (trace_level)
#define LW_HOOK 2      // line_hook is set
#define LW_SFA 4       // statement-frequency timing
#define LW_TRACE 8     // TRACE flags are set
#define LW_HOP 16      // HOP runs to a line
extern uint32_t line_watch;

// The loop's attention word. Between two lines the loop tests only this
// word; while it is 0 it goes straight on to the next line. Whoever makes
// one of the conditions the loop serves at a line end true (an error, a
// HALT, SIGNAL or slot event, an expired timer, keys typed at a terminal,
// a break or stop request, a change of line_watch, the "-pause" line)
// calls line_attention() after setting it: a signal handler and other
// threads too, the word is a lock-free atomic. The loop clears the word
// before it looks at the conditions and sets it again while one lasts, so
// a condition set meanwhile is seen at the next line end at the latest.
extern std::atomic<int> line_attn;
inline void line_attention() { line_attn.store(1); }

// The ON ERROR handler; a run of the main program starts without one.
struct ON_ERROR_REC {
    int token;       // GOTO 0x737, GOSUB 0x72a, CALL 0x9f8; 0 not armed
    int target;      // symbol id of the target
    SEGMENT* seg;    // segment that armed it
};
extern ON_ERROR_REC on_error_rec;
int xon_error(int code);
int xoff_error(int code);
// Branches to an event handler; 0, or 49 when the target is not found. The
// event module may take over the whole branch through on_intr_hook.
int on_intr(int token, int target, SEGMENT* seg, int level);
extern int (*on_intr_hook)(int token, int target, SEGMENT* seg, int level);
int do_goto(int id);
extern int (*do_goto_hook)(int id);

// Break flags, set asynchronously by the break handler and read once per
// line: either ends the run with TC_HALT.
extern volatile sig_atomic_t user_break;
extern volatile sig_atomic_t stop_request;

// The statement loop: runs the current segment from nextline. Leaves by a
// jump, or returns once the line that asked run_loop_leave has run.
void run_loop();
// The statement loop of a multi-line FN's call: as run_loop, but its first
// line takes the end-of-line service only when the attention word asks for
// it (a plain call pays no line-end service for it).
void run_fn_loop();
// The statement loop running now (0: none), and the one the next run_loop
// will be.
extern uint64_t cur_loop_id;
uint64_t next_loop_id();
// Asks the running statement loop to return after the current line,
// without that line's end service: how a multi-line FN's RETURN leaves the
// loop its call started, at the cost of a plain return instead of an
// unwinding jump. The statement hands the result back as its own, and
// whatever runs a statement as part of its own (IF's THEN) hands it on
// unchanged: the loop takes it where it takes an error, with no write to
// the attention word. A statement run from outside the loop's lines (a
// typed or COMMAND statement) is given 0 instead, and the loop is then
// asked through the attention word.
constexpr int STMT_LEAVE = -0x7fff0001;
int run_loop_leave();
// Executes the line at nextline (outside the loop: no line-end service);
// raises a non-zero handler result.
void execute_line();
// Begins the line at nextline now, as the statement loop would begin it
// after the running line, when that line ends with nothing to serve (the
// attention word 0) and the new line's statement is code: the running
// line's end and the new line's run position, line number, token pointer
// after the code and the previous statement's temporaries given back. The
// caller then runs that statement as its own and its result is the new
// line's. False, with nothing changed, otherwise.
bool line_run_on(unsigned code);
// A line of the current segment as the statement loop begins it: the
// line after it, its number, its statement code and row and the token
// pointer after the code. It holds while the code it was found in is
// current and seg_code_gen is gen (a loop's entry keeps the line its
// passes begin again and again).
struct PRIMARY_KEYWORD;
struct KEPT_LINE {
    uint16_t* at;
    uint16_t* next;
    uint16_t* ops;
    const uint16_t* code_base;
    PRIMARY_KEYWORD* k;
    int no;
    unsigned code;
    uint32_t gen;
};
// Keeps the line at t in e; false, with e not holding, when t is not a
// line of the current segment the loop could begin.
bool keep_line(KEPT_LINE* e, uint16_t* t);
// Whether e holds for the code as it stands.
extern uint32_t seg_code_gen;
extern uint16_t* cur_code;
inline bool kept_line_holds(const KEPT_LINE& e) { return e.gen == seg_code_gen && e.code_base == cur_code; }
// line_run_on for the kept line e (whose statement is the caller's):
// begins it now when nothing is to be served between the lines.
bool line_run_on_kept(const KEPT_LINE& e);
// Looks the statement code up and runs its exec handler.
int exec_stmt(int code);
// Extended statements behind the escape word.
int xrom(int code);

uint16_t* find_end_type();
void data_item(RES* res);
void get_ainfo(ARRAY_INFO* a);
int chk_redim(ARRAY_INFO* a);
void set_adims(ARRAY_INFO* a, const int* pairs);

// Statement handlers of this module and stmt.
int xread(int code);
int restore(int code);
int xlet(int code);
int xif(int code);
// A single-line IF after its THEN, its condition decided: nothing when it
// fails, else the line to go to or the statement to run.
inline int if_then_part(int holds)
{
    if (!holds)
        return 0;
    int w = *line++;
    if (w & 0x8000)
        return do_goto(w);
    return exec_stmt(w);
}
int xcommand(int code);
int xredim(int code);
int xtype(int code);
int xbeep(int code);
int xcatalog(int code);
int xsetdate(int code);
int xunsupported(int code);
int kw_not_recognized(int code);
int no_op(int code);

// Function handlers.
void errn_fn(RES* r);
void errl_fn(RES* r);
void errm_fn(RES* r);
void fn_not_recognized(RES* r);
void fn_unsupported(RES* r);

// The statement code of the line at ln, seen through its label and the
// escape word before an extended code.
int line_stmt_code(const uint16_t* ln);
