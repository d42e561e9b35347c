// Control flow and call environments.
//
// GOTO, GOSUB and RETURN move within a segment; CALL, multi-line FN, event
// CALLs and hook calls move between segments. A call saves the caller's
// whole run state in a call environment (ENV) and pop_env restores it; a
// multi-line FN and a hook call run the callee in a nested statement loop
// that RETURN (FN) or SUBEND (hook) leaves through the environment's retjmp.
//
// Heap: the caller's temporaries become part of the caller's frame while
// the callee runs (the pool's size shrinks by them), so the callee's
// statements cannot free them. Popping a CALL or hook environment restores
// the caller's heap record; popping an FN keeps the callee's temporaries
// (the result may be one) and joins them to the caller's.
//
// Evaluator temporaries need no copy: the evaluator stacks the frames of
// nested evaluations, so an FN body runs above its caller's frame.
//
// Parts of the run state that belong to modules not linked into every build
// (event slots, the file-number table, USE lists, classes, the report
// writer) are saved through env_register_part.
#pragma once

#include <cstdint>

#include "exec.h"
#include "heap.h"

struct SEGMENT;
struct BLOCK;
struct jmp_frame;

// Which waiting statement an event interrupted (restart_intr resumes it).
enum {
    RF_NONE = 0, RF_LINE = 1, RF_PAUSE = 2, RF_IDLE = 3, RF_WAITCR = 4,
    RF_WAIT = 5, RF_SLEEP = 6, RF_INPUT = 7, RF_LINPUT = 8, RF_EDIT = 9,
};
extern int restart_flag;   // RF_LINE while an ordinary line runs
extern int intr_level;     // priority level of the running event handler

enum { ENV_CALL = 0, ENV_FN = 1, ENV_HOOK = 2 };

#define ENV_MAX_PARTS 8

struct ENV {
    SEGMENT* caller;
    ENV* parent_env;
    BLOCK* blocks;              // the caller's block stack
    int line_no;
    uint16_t *line, *nextline, *thisline;
    uint16_t* data_line;
    int dataptr, datacnt;
    int option_base;
    HEAP heap;                  // the caller's heap record
    ON_ERROR_REC on_error;      // the caller's ON ERROR handler
    int intr_level;
    void* parts[ENV_MAX_PARTS]; // what registered modules saved
    uint32_t parts_saved;       // the parts whose push ran (bit i: parts[i])
    int num_format, trig_mode;
    int hook;                   // inside a call made by call_fn_seg
    int value;                  // handed back by pop_env
    int kind;                   // ENV_CALL, ENV_FN, ENV_HOOK
    // (What push_env clears, together.)
    int restart_flag, default_on;
    int keyboard;               // a CALL typed at the keyboard
    int unwound;                // its nested statement loop is gone
    jmp_frame *top_jmp, *cur_jmp, *restart_jmp;  // ENV_FN, ENV_HOOK
    jmp_frame* retjmp;          // leaves the callee's nested statement loop
    uint64_t loop_id;           // that loop (0: none), left by run_loop_leave
    ENV* child;
    SEGMENT* callee;            // the segment being entered
};

extern ENV* env;   // the current environment; null at top level

// A module's share of a call environment: push saves the caller's state
// and sets up the callee's (returning what pop needs); pop gets it back
// when the callee ends, after the callee's block stack is gone and before
// the heap is restored. Registered at start-up; a module with nothing to
// save registers a null push (its pop gets null).
typedef void* (*env_push_fn)(ENV* e);
typedef void (*env_pop_fn)(ENV* e, void* saved);
void env_register_part(env_push_fn push, env_pop_fn pop);

// A module that keeps its state's "plain default" known registers through
// env_register_quiet_part and gets one bit of env_parts_busy, which it sets
// whenever its state leaves the default (every writer) and may clear when
// it is the default again. A call made while the bit is clear saves nothing
// for the module (the push is skipped, the state is left as it is), and its
// return calls the pop only if the bit is set by then, with `none` as what
// was saved: the pop must then give back the default state. Parts
// registered with env_register_part are always saved.
uint32_t env_register_quiet_part(env_push_fn push, env_pop_fn pop, void* none);
extern uint32_t env_parts_busy;
inline void env_part_busy(uint32_t bit, bool busy)
{
    env_parts_busy = busy ? env_parts_busy | bit : env_parts_busy & ~bit;
}
// Whether the module's push ran for call e; a module that saves its caller's
// state later (the caller had nothing when the call was made) records it
// with env_part_saved_late, and its pop gets `saved` at the return.
inline bool env_part_saved(const ENV* e, uint32_t bit);
inline void env_part_saved_late(ENV* e, uint32_t bit, void* saved);

// Events and a second pending CALL handler. When a CALL handler is
// dispatched while another armed CALL-handler event is pending, the second
// one is dispatched inside the first handler at once (at the next line end,
// at the level above it): the event slots' part of push_env must leave the
// callee's pending count non-zero after the end-of-line service has taken
// one off for the dispatched event. Priority orders only simultaneous
// events; an event is never held back because a handler runs.

ENV* push_env(int kind, int value);
// expected: the callee's activation count before it was entered (a call
// that failed before the count was raised), or -1.
int pop_env(int expected);
// Frees every environment and the block stack (run state reset).
void reset_calls(void);
// A run stopped inside a multi-line FN or a hook call (an error, PAUSE,
// STOP) has left their nested statement loops on its way back to the
// command loop: the command loop marks those calls, and everything they
// called, when it reads a line; a resumed run cannot go back into them and
// goes on after the line that made the outermost one.
void calls_mark_unwound(void);
void calls_drop_unwound(void);

int do_gosub(int id, int event, int level);
int call_sub_noarg(int id, SEGMENT* seg, int event, int level);
int call_fn_seg(int id, SEGMENT* seg, int nargs, RES* args);
void restart_intr(int flag);
// Resumes an interrupted waiting statement; set by the modules that own
// them (null: nothing to resume).
extern void (*restart_intr_hook)(int flag);
void sl_fn(SYMTAB_ENTRY* e, RES* r);

// Statement handlers.
int xgoto(int code);
int xgosub(int code);
int on(int code);
int xcall(int code);
// Runs a statement laid out like CALL (argument expressions, then the call
// operation with the callee word, the argument count and one word per
// argument): target is called with `line` at the callee word while the
// arguments' temporaries are alive; returns its result.
int call_with_args(int (*target)());
// While a CALL-shaped statement evaluates its argument expressions, the
// operation that ends them runs call_target (null otherwise) and its result
// becomes call_rc; call_target is null again on every way out. The
// statement loop evaluates a CALL's arguments itself as call_with_args
// does, with call_stmt_target, the CALL statement's.
extern int (*call_target)();
extern int call_rc;
extern int (*const call_stmt_target)();
// Sets call_target for the evaluation of a CALL-shaped statement's
// arguments and puts back, on every way out, the target of the statement
// whose arguments were being evaluated around it: a CALL in a multi-line
// FN called from another CALL's arguments leaves that CALL its own.
struct call_target_scope {
    int (*outer)();
    explicit call_target_scope(int (*target)()) : outer(call_target)
    {
        call_target = target;
        call_rc = 0;
    }
    ~call_target_scope() { call_target = outer; }
    call_target_scope(const call_target_scope&) = delete;
    call_target_scope& operator=(const call_target_scope&) = delete;
};
int xsubend(int code);
int xreturn(int code);
// The FN function and the CALL operation.
void fn(RES* r);
void call_op(RES* r);

inline bool env_part_saved(const ENV* e, uint32_t bit)
{
    return (e->parts_saved & bit) != 0;
}

inline void env_part_saved_late(ENV* e, uint32_t bit, void* saved)
{
    e->parts[__builtin_ctz(bit)] = saved;
    e->parts_saved |= bit;
}
