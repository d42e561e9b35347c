// Statement engine: run position, error recording and raising.
#include "exec.h"
#include "errcodes.h"
#include "kwcodes.h"

#include <cstdio>
#include <cstring>

#include "basic.h"
#include "console.h"
#include "control.h"
#include "eol.h"
#include "globals.h"
#include "termio.h"
#include "vtimer.h"
#include "block.h"
#include "block_next.h"
#include "codegen.h"
#include "heap.h"
#include "list.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "pkeywd.h"
#include "progseg.h"
#include "segment.h"
#include "sfa.h"
#include "trace.h"
#include "update.h"
#include "modinit.h"
#include "xpxa_loop.h"

uint16_t* thisline = nullptr;
uint16_t* nextline = nullptr;
uint16_t* line = nullptr;
int line_no = 0;
int command_depth = 0;

int err_no = 0;
int err_line = 0;
char err_text[ERR_TEXT_SIZE] = "";
int err_pending = 0;
SEGMENT* err_segment = nullptr;

uint16_t* data_line = nullptr;
int dataptr = -1;
int datacnt = 0;

RES last_kbd_res;
ARRAY_INFO ai;

// ---- message formats -----------------------------------------------------

static char msg100[ERR_TEXT_SIZE], msg101[ERR_TEXT_SIZE], msg102[ERR_TEXT_SIZE], msg200[ERR_TEXT_SIZE];

MSG_FORMAT msg_formats[] = {
    {100, msg100, "ERROR %d"},
    {101, msg101, "ERROR %d IN LINE %d"},
    {102, msg102, "ERROR %d IN LINE %d (%s)"},
    {200, msg200, "IMPROPER RESPONSE"},
    {-1, nullptr, nullptr},
};

void init_msg_defaults()
{
    for (MSG_FORMAT* m = msg_formats; m->no != -1; m++)
        std::snprintf(m->text, ERR_TEXT_SIZE, "%s", m->deflt);
}

// The conversions of a format in order ("dds" for "ERROR %d IN LINE %d
// (%s)"); "%%" is none. Flags, width and precision are not allowed.
static void conversions(const char* f, char* out, int size)
{
    int n = 0;
    for (; *f; f++) {
        if (*f != '%')
            continue;
        if (f[1] == '%') {
            f++;
            continue;
        }
        if (n < size - 1)
            out[n++] = f[1] ? f[1] : '?';
        if (!f[1])
            break;
        f++;
    }
    out[n] = 0;
}

// A replaced message text is used only when it asks for the same values
// in the same order as the built-in one, so that no text can make the
// formatting read what is not there.
const char* msg_text(int no)
{
    for (MSG_FORMAT* m = msg_formats; m->no != -1; m++)
        if (m->no == no) {
            if (!m->text[0])
                return m->deflt;
            char a[8], b[8];
            conversions(m->text, a, sizeof a);
            conversions(m->deflt, b, sizeof b);
            return std::strcmp(a, b) == 0 ? m->text : m->deflt;
        }
    return "";
}

// ---- errors ----------------------------------------------------------------

// Formats one of the error messages into err_text. The buffer is bounded:
// a long segment name is cut rather than written past the end.
static void format_error(int n)
{
    if (line_no == 0) {
        std::snprintf(err_text, sizeof err_text, msg_text(100), n);
        return;
    }
    // While a called segment is prepared, its errors belong to the calling
    // line and are named after the caller's segment.
    SEGMENT* seg = err_segment ? err_segment : cur_segment;
    if (!seg || seg == root_segment) {
        std::snprintf(err_text, sizeof err_text, msg_text(101), n, line_no);
        return;
    }
    std::snprintf(err_text, sizeof err_text, msg_text(102), n, line_no, segname(seg));
}

void set_error(int n)
{
    err_pending = 1;
    line_attention();
    err_no = n;
    err_line = line_no;
    format_error(n);
}

void clear_error()
{
    err_line = 0;
    err_no = 0;
    err_text[0] = '\0';
    cur_jmp = top_jmp;
}

void raise_error(int n)
{
    set_error(n);
    if (before_error_hook)
        before_error_hook();
    if (trace_level)
        std::fprintf(stderr, "%s\n", err_text);
    jump_to(cur_jmp, n);
}

// ---- the statement loop ------------------------------------------------------

void (*sys_call_hook)(int termcode) = nullptr;
int (*on_error_hook)(void) = nullptr;
void (*eol_hook)(void) = nullptr;
void (*line_hook)(void) = nullptr;
void (*after_line_hook)(void) = nullptr;
uint32_t line_watch = 0;
volatile sig_atomic_t user_break = 0;
volatile sig_atomic_t stop_request = 0;

// Ends or changes the run through the termination routine.
[[noreturn]] static void run_end(int tc)
{
    if (sys_call_hook)
        sys_call_hook(tc);
    KV_ASSERT(idle_jmp != nullptr);
    jump_to(idle_jmp, tc);
}

// Takes the error of a failed line: ON ERROR or the end of the run.
static void take_error()
{
    err_pending = 0;
    if (on_error_hook) {
        cur_jmp = top_jmp;
        int r = on_error_hook();
        if (r == 0)
            return;
        if (r > 0) {
            set_error(ERR_ON_LINE);
            err_pending = 0;
        }
    }
    run_end(TC_ERROR);
}

std::atomic<int> line_attn{1};

uint64_t cur_loop_id = 0;
static uint64_t loop_serial = 0;
static bool loop_leave = false;

uint64_t next_loop_id() { return loop_serial + 1; }

// The attention word as a leave asked outside the loop's own statements
// sets it when nothing else had set it (every other setter stores 1): the
// loop it leaves takes it back, so that the calling line does not pay an
// end-of-line service nobody asked for. A request that arrives meanwhile
// stores 1 and stays.
constexpr int ATTN_LEAVE = 2;

int run_loop_leave()
{
    loop_leave = true;
    return STMT_LEAVE;
}

// A leave that no statement result carries to the loop: the word makes the
// loop look once the line has run.
static void leave_by_word()
{
    int none = 0;
    line_attn.compare_exchange_strong(none, ATTN_LEAVE);
}

// Whether one of the conditions served at a line end lasts; the word is
// set again for the next line while one does.
static bool attention_lasts()
{
    return line_watch | err_pending | user_break | stop_request | (pause_line > 0) | intr.halt | intr.signal |
           intr_count | vt_expired.load() | (stdin_is_tty && con_keys_waiting() > 0);
}

// The line named by "-pause" first runs a PAUSE (once).
static void pause_at_line()
{
    pause_line = -1;
    PRIMARY_KEYWORD* p = pkeywd_find(KW_PAUSE);
    if (p && p->exec && p->exec != kw_exec_none) {
        static uint16_t no_operands[] = {EOL};
        uint16_t* keep = line;
        line = no_operands;
        int r = p->exec(KW_PAUSE);
        line = keep;
        if (r)
            raise_error(r);
    }
}

// Gives back the temporaries of the previous statement; most statements
// leave none, and then nothing is written.
[[gnu::noinline, gnu::cold]] static void drop_temps_now() { free_temps(); }

static inline __attribute__((always_inline)) void drop_temps()
{
    if (heap.temp | heap.v_temp) [[unlikely]]
        drop_temps_now();
}

// The words of a line's label before its statement code: 1 when the word
// after the header is a label's (its top bit set), else 0. Read as the
// sign of the word, which takes one shift.
static inline unsigned label_words(uint16_t w)
{
    return (uint32_t)(int32_t)(int16_t)w >> 31;
}

// Starts the line at nextline, which lies before end: the run position,
// the line number and the token pointer after the statement code. Returns
// the statement's row (for an unknown code the row whose handler gives
// 1004). A watched line also serves the "-pause" line. With ops, the token
// pointer is left to the caller, in *ops, and line is not set.
template <bool watched>
static inline PRIMARY_KEYWORD* enter_line(const uint16_t* end, uintptr_t* code, uint16_t** ops = nullptr)
{
    uint16_t* t = nextline;
    thisline = t;
    line_no = t[0] & LN_MASK;
    int len = ln_length(t);
    KV_ASSERT(len >= 3 && t + len <= end);
    nextline = t + len;
    command_depth = 0;
    uint16_t* p = t + 2;
    p += label_words(p[0]);
    *code = *p++;
    if (ops)
        *ops = p;
    else
        line = p;
    if (watched && pause_line > 0 && line_no == pause_line)
        pause_at_line();
    PRIMARY_KEYWORD* k = pkeywd_run_row[*code];
    drop_temps();
    return k;
}

// Executes the line at nextline, which lies before end; raises a non-zero
// handler result.
template <bool watched>
static inline void execute_line(const uint16_t* end)
{
    uintptr_t code;
    PRIMARY_KEYWORD* k = enter_line<watched>(end, &code);
    int r = k->exec((int)code);
    if (r) {
        if (r == STMT_LEAVE)
            return;
        raise_error(r);
    }
}

void execute_line()
{
    execute_line<true>(cur_code + cur_segment->codesz);
}

// The end of a line that needs more than going on: its error, the
// end-of-line service (an error of that is taken like one of the line),
// the HOP check, TRACE and the break flags.
static void line_end(jmp_frame& S, bool timed)
{
    line_attn.store(0);
    if (timed)
        sfa_line_end();
    for (;;) {
        if (err_pending) {
            take_error();
            break;
        }
        cur_jmp = &S;
        if (!eol_hook || frame_run(S, [&] { catch_no_memory(S, [] { eol_hook(); }); }) == 0)
            break;
    }
    if (after_line_hook)
        after_line_hook();
    if (line_watch & LW_TRACE)
        trace_line_hook();
    if (user_break | stop_request)
        run_end(TC_HALT);
    if (attention_lasts())
        line_attention();
}

// A line with something to do before it (the trace listing, the line hook,
// the line timer, the "-pause" line), or after it.
static void watched_line(jmp_frame& S, const uint16_t* end)
{
    bool timed = false;
    if (line_watch) {
        if (trace_level) {
            if (trace_level >= 10)
                dump_block_stack(block_stack);
            list_line_stderr(nextline);
        }
        if (line_hook)
            line_hook();
        if ((line_watch & LW_SFA) && cur_segment->sfa_linep && ln_number(nextline))
            timed = sfa_line_start(cur_segment, ln_number(nextline));
        // the hook may have moved the run
        end = cur_code + cur_segment->codesz;
        if (!nextline || nextline >= end) {
            if (timed)
                sfa_line_end();
            return;
        }
    }
    frame_run(S, [&] {
        cur_jmp = &S;
        catch_no_memory(S, [&] { execute_line<true>(end); });
    });
    if (loop_leave)
        return;
    line_end(S, timed);
}

// Whether nextline is a line of the current segment; false at the end of
// the segment or without a run position (null). A position below the
// segment's code is a mistake of the engine.
static inline bool next_in_segment(const uint16_t** end)
{
    const uint16_t* c = cur_code;
    uintptr_t size = (uintptr_t)cur_segment->codesz * sizeof(uint16_t);
    *end = (const uint16_t*)((const char*)c + size);
    // One unsigned compare covers the null position and both bounds.
    if ((uintptr_t)nextline - (uintptr_t)c < size) [[likely]]
        return true;
    KV_ASSERT(!nextline || nextline >= *end);
    return false;
}

bool line_run_on(unsigned code)
{
    if (line_attn.load(std::memory_order_relaxed))
        return false;
    const uint16_t* end;
    if (!next_in_segment(&end))
        return false;
    const uint16_t* t = nextline;
    int len = ln_length(t);
    KV_ASSERT(len >= 3 && t + len <= end);
    const uint16_t* p = t + 2;
    p += (unsigned)p[0] >> 15;   // the label word
    if (*p != code)
        return false;
    restart_flag = RF_LINE;   // the running line's end, as the loop's
    uintptr_t c;
    enter_line<false>(end, &c);
    return true;
}

bool keep_line(KEPT_LINE* e, uint16_t* t)
{
    const uint16_t* c = cur_code;
    uintptr_t size = (uintptr_t)cur_segment->codesz * sizeof(uint16_t);
    if ((uintptr_t)t - (uintptr_t)c >= size)
        return false;
    const uint16_t* end = (const uint16_t*)((const char*)c + size);
    int len = ln_length(t);
    if (len < 3 || t + len > end)
        return false;
    uint16_t* p = t + 2;
    p += (unsigned)p[0] >> 15;   // the label word
    unsigned code = *p++;
    PRIMARY_KEYWORD* k = pkeywd_by_code[code];
    if (!k)
        return false;
    e->at = t;
    e->next = t + len;
    e->ops = p;
    e->code_base = c;
    e->k = k;
    e->no = t[0] & LN_MASK;
    e->code = code;
    e->gen = seg_code_gen;
    return true;
}

// Begins the line that e keeps, as enter_line begins it.
static inline __attribute__((always_inline)) void begin_kept(const KEPT_LINE& e)
{
    thisline = e.at;
    line_no = e.no;
    nextline = e.next;
    command_depth = 0;
    line = e.ops;
    drop_temps();
}

bool line_run_on_kept(const KEPT_LINE& e)
{
    if (line_attn.load(std::memory_order_relaxed))
        return false;
    restart_flag = RF_LINE;   // the running line's end, as the loop's
    begin_kept(e);
    return true;
}

// Runs lines while the attention word stays 0; returns true when a line
// ended with it set (the line's end needs serving), false at the end of
// the segment or without a run position. The word is tested once between
// two lines: a condition set after the test is seen at the end of the next
// line.
// The frame of temporaries that the assignments of one run of plain lines
// share: their expressions all begin at the loop's depth, above whatever
// an expression that called the loop holds, and each leaves the frame as
// it found it. It is made at the first assignment of the run (a run
// without one, an FN's IF and RETURN, pays nothing) and given back on
// every way out. Whether the evaluator has room there is the same for
// every line of the run: without, the assignments are xlet's, which raises
// the error at its line. Tracing stays off while lines run here (a
// statement that turns it on asks for the loop's attention).
struct let_frame {
    int state = 0;   // 0 not made yet, 1 made, -1 the assignments are xlet's
    int base = 0, n = 0, delim = 0;
    let_frame() = default;
    let_frame(const let_frame&) = delete;
    let_frame& operator=(const let_frame&) = delete;
    ~let_frame()
    {
        if (state > 0) {
            xpxa_tbase = base;
            nxtmp = n;
            xpxa_delim_tok = delim;
        }
    }
};

// Whether the assignment of this line is evaluated in f; makes f at the
// first one. In line, so that the room is measured at the loop's frame.
static inline __attribute__((always_inline)) bool let_ready(let_frame& f)
{
    if (f.state > 0) [[likely]]
        return true;
    if (f.state == 0) {
        f.state = -1;
        if (trace_level < 2 && XPXA_ROOM_HERE()) {
            f.base = xpxa_tbase;
            f.n = nxtmp;
            f.delim = xpxa_delim_tok;
            xpxa_tbase += nxtmp;
            nxtmp = 0;
            xpxa_delim_tok = 0;
            f.state = 1;
        }
    }
    return f.state > 0;
}

// Begins the line e keeps, as enter_line begins it with ops.
static inline __attribute__((always_inline)) PRIMARY_KEYWORD* enter_kept(const KEPT_LINE& e, uintptr_t* code,
                                                                         uint16_t** ops)
{
    thisline = e.at;
    line_no = e.no;
    nextline = e.next;
    command_depth = 0;
    *ops = e.ops;
    drop_temps();
    *code = e.code;
    return e.k;
}

// Begins the first line of the body of the FOR loop of b for its next pass,
// as enter_line begins it with ops, from what b keeps of it.
static inline __attribute__((always_inline)) PRIMARY_KEYWORD* enter_pass(const BLOCK* b, uintptr_t* code,
                                                                         uint16_t** ops)
{
    return enter_kept(b->again, code, ops);
}

// The NEXT line that last sent a loop on to another pass, as the statement
// loop begins it: when a line runs on into it (the last line of a loop's
// body), the NEXT begins from here. One record, the innermost running
// loop's: a loop takes it over at the first pass whose NEXT begins the
// usual way. It holds as a kept line holds, whichever loop is running.
static KEPT_LINE next_kept{};
// The serial of the FOR entry of next_kept's variable whose kept body line
// was found holding for the code next_kept was kept for (the same
// generation and code), or 0: while next_kept holds, so does that entry's
// line (it is kept again only once it no longer holds, and next_kept with
// it).
static uint64_t next_kept_loop = 0;

// Whether the body line of the FOR entry b holds, the kept NEXT line
// holding: b becomes next_kept_loop when it does.
static inline __attribute__((always_inline)) bool next_kept_pairs(const BLOCK* b)
{
    if (!kept_line_holds(b->again))
        return false;
    next_kept_loop = b->serial;
    return true;
}

// next_step_of out of line, for the NEXT of a loop's first pass.
[[gnu::noinline]] static int next_step_apart(BLOCK* b)
{
    return next_step_of(b);
}

// Whether the line at nextline is the kept NEXT line, as it stands.
static inline __attribute__((always_inline)) bool next_kept_here()
{
    return nextline == next_kept.at && kept_line_holds(next_kept) && next_kept.k->exec == next;
}

// A CALL with arguments, evaluated in the frame the assignments of the
// run share, the call made inside that evaluation as call_with_args makes
// it: the CALL operation that ends the arguments runs the statement's
// target while their temporaries are alive. Its result is the statement's.
static inline __attribute__((always_inline)) int call_in_frame()
{
    call_target_scope keep(call_stmt_target);
    RES v;
    int d = xpxa_run_ops(&v);
    KV_ASSERT(d == KW_CALL_OP);
    nxtmp = 0;
    return call_rc;
}

// The single-line IF as xif runs it: a condition that is a single
// relation decided at once, any other evaluated in the frame the
// assignments of the run share (by xif itself where the run's assignments
// are xlet's); then a line to go to or a statement to run.
static inline __attribute__((always_inline)) int if_in_loop(let_frame& tf, uintptr_t code)
{
    int d;
    int h = xpxa_relation_at<false>(&d);
    if (h < 0) {
        if (!let_ready(tf))
            return xif((int)code);
        RES v;
        d = xpxa_run_ops(&v);
        nxtmp = 0;
        // A relation or a logical operation leaves an INTEGER of its own.
        h = v.type == VT_INTEGER ? v.v.i != 0 : is_not_zero(&v);
    }
    KV_ASSERT(d == KW_THEN);
    return if_then_part(h);
}

// The statements besides assignments that the loop runs itself, by their
// code (0: none); the row's handler is looked at too, so that a row given
// another handler runs that one.
enum : uint8_t { LK_NONE, LK_NEXT, LK_CALL, LK_IF, LK_END_WHILE };
static uint8_t loop_kind[0x10000];

static bool plain_lines(jmp_frame& S, const uint16_t* end)
{
    let_frame tf;
    uintptr_t code;
    PRIMARY_KEYWORD* k;
    uint16_t* ops;   // the line's token pointer, set into line as it runs
    int r;
    for (;;) {
        cur_jmp = &S;
        k = enter_line<false>(end, &code, &ops);
    run:
        pk_exec_fn fn = k->exec;
        if (fn == xlet && line_no != 0 && let_ready(tf)) {
            // An assignment, the most common line, evaluated here as xlet
            // does it (which it also shows, when it does, in the cases left
            // to it).
            // Nothing is returned: only the attention word can stop the run.
            RES v;
            xpxa_run_ops_at<true>(&v, ops);
            nxtmp = 0;
            if (line_attn.load(std::memory_order_relaxed)) [[unlikely]]
                return true;
            goto line_done;
        }
        line = ops;
        if (loop_kind[code]) {
            // The other statements the loop runs itself, the handler of
            // their row looked at as well.
            if (fn == xcall) {
                // A CALL without arguments that are expressions at once,
                // any other in the frame.
                if (*line == KW_CALL_OP) {
                    line++;
                    r = call_stmt_target();
                } else if (let_ready(tf)) {
                    r = call_in_frame();
                } else {
                    r = fn((int)code);
                }
            } else if (fn == xif) {
                r = if_in_loop(tf, code);
            } else if (fn == next) {
                BLOCK* pass = nullptr;
                r = next_in_line<true>(&pass);
                if (pass) [[likely]] {
                    // The next passes begin this line from what is kept of
                    // it (a body that is the NEXT alone begins it from the
                    // loop's entry).
                    if (!(next_kept.at == thisline && kept_line_holds(next_kept)))
                        keep_line(&next_kept, thisline);
                    next_kept_loop = next_kept.at == thisline ? pass->serial : 0;
                    // The loop goes on: its body's first line begins from
                    // what the loop's entry keeps of it, when nothing is to
                    // be served in between.
                    if (line_attn.load(std::memory_order_relaxed)) [[unlikely]] {
                        nextline = pass->again.at;
                        return true;
                    }
                    restart_flag = RF_LINE;
                    cur_jmp = &S;
                    k = enter_pass(pass, &code, &ops);
                    goto run;
                }
            } else if (fn == xendwhile) {
                // The usual END WHILE in line.
                if (BLOCK* top = endwhile_usual()) [[likely]] {
                    bool on = false;
                    r = endwhile_kept(top, &on);
                    if (on) [[likely]] {
                        // The loop goes on: its body's first line begins
                        // from what the loop's entry keeps of it, when
                        // nothing is to be served after the WHILE line
                        // (whose end is the loop's, as a line's).
                        const KEPT_LINE& e = top->body;
                        if (nextline == e.at && kept_line_holds(e)) [[likely]] {
                            if (!line_attn.load(std::memory_order_relaxed)) [[likely]] {
                                restart_flag = RF_LINE;
                                cur_jmp = &S;
                                k = enter_kept(e, &code, &ops);
                                goto run;
                            }
                        } else {
                            keep_line(&top->body, nextline);
                        }
                    }
                } else {
                    r = fn((int)code);
                }
            } else {
                r = fn((int)code);
            }
        } else {
            r = fn((int)code);
        }
    ended:
        if (r | line_attn.load(std::memory_order_relaxed)) [[unlikely]] {
            if (r && r != STMT_LEAVE)
                raise_error(r);
            return true;
        }
    line_done:
        restart_flag = RF_LINE;   // all the end-of-line service does then
        if (next_kept_here()) {
            // The kept NEXT line. When its usual step sends the loop on
            // into the body's kept first line, that line begins at once:
            // the NEXT line's own run position is made only when its end
            // needs serving. Any other NEXT runs from its line begun as
            // the loop begins it.
            cur_jmp = &S;
            const KEPT_LINE& e = next_kept;
            BLOCK* b = block_stack;
            // The entry the line was last found holding with is the FOR
            // entry of its variable (its serial is its own), and its body
            // line holds. Any other FOR entry of the variable on top is
            // stepped apart, and paired with the line when its body line
            // holds.
            int s = -1;
            bool on = false;
            if (b && b->serial == next_kept_loop) [[likely]] {
                s = next_step_of(b);
                on = s > 0;
            } else if (b && b->kind == BLK_FOR && b->id == (int)e.ops[0]) {
                s = next_step_apart(b);
                on = s > 0 && next_kept_pairs(b);
            }
            if (on) [[likely]] {
                if (line_attn.load(std::memory_order_relaxed)) [[unlikely]] {
                    begin_kept(e);
                    line = e.ops + 1;
                    nextline = b->again.at;
                    return true;
                }
                // The step stores nothing but the count: the flag is
                // the line's end's still.
                k = enter_pass(b, &code, &ops);
                goto run;
            }
            begin_kept(e);
            if (s < 0) {
                r = next_general();
            } else {
                line = e.ops + 1;
                BLOCK* none = nullptr;
                if (s)
                    next_go_on<true>(b, &none);
                r = s ? 0 : next_done(b);
            }
            goto ended;
        }
        if (!next_in_segment(&end))
            return false;
    }
}

static void run_lines(jmp_frame& S, bool look)
{
    // The first line of a run or a restart looks at everything (unless the
    // loop's caller knows there is nothing to look at).
    if (look)
        line_attention();
    for (;;) {
        const uint16_t* end;
        if (!next_in_segment(&end))
            break;
        if (line_attn.load(std::memory_order_relaxed)) {
            watched_line(S, end);
            if (loop_leave)
                return;
            continue;
        }
        bool served = false;
        int r = frame_run(S, [&] {
            catch_no_memory(S, [&] { served = plain_lines(S, end); });
        });
        if (loop_leave && r == 0)
            return;
        if (r || served)
            line_end(S, false);
    }
}

// The id of the running statement loop, given back when a loop ends by
// any way.
struct loop_scope {
    uint64_t saved;
    loop_scope() : saved(cur_loop_id) { cur_loop_id = ++loop_serial; }
    ~loop_scope() { cur_loop_id = saved; }
    loop_scope(const loop_scope&) = delete;
    loop_scope& operator=(const loop_scope&) = delete;
};

// The statement loop; look_first: its first line looks at everything.
static void run_loop_from(bool look_first)
{
    jmp_frame F("fatal"), R("restart"), S("statement");
    jmp_save keep_top(top_jmp, &F);
    jmp_save keep_restart(restart_jmp, &R);
    jmp_save keep_cur(cur_jmp);
    loop_scope id;
    const uint32_t watch = line_watch;
    if (trace_level)
        line_watch |= LW_LIST;
    if (line_hook)
        line_watch |= LW_HOOK;
    bool look = look_first || line_watch != watch;
    frame_run(F, [&] {
        // A jump to R continues at the current nextline, looking at
        // everything.
        while (frame_run(R, [&] {
                   const bool first = look;
                   look = true;
                   run_lines(S, first);
               }) != 0)
            ;
        if (loop_leave)
            return;
        cur_jmp = top_jmp;
        raise_error(ERR_ABNORMAL_END);
    });
    if (loop_leave) {
        loop_leave = false;
        // Only a leave asked by the word has set it; reading it first
        // spares the usual leave a locked operation.
        if (line_attn.load(std::memory_order_relaxed) == ATTN_LEAVE) [[unlikely]] {
            int leave = ATTN_LEAVE;
            line_attn.compare_exchange_strong(leave, 0);
        }
        return;
    }
    run_end(TC_ERROR);
}

void run_loop()
{
    run_loop_from(true);
}

// Whether the statement of an FN's DEF line does nothing when run (its
// rows' handler is no_op), found once at start-up.
static bool def_line_empty = false;

void run_fn_loop()
{
    // An FN's code begins with its DEF line. While no line is watched or
    // listed and nothing asks for the loop's attention, running that line
    // would leave nothing but the end of a plain line: the call begins
    // after it. A line beyond the code ends the run as the loop ends it.
    if (def_line_empty && !(line_attn.load(std::memory_order_relaxed) | line_watch | trace_level | (line_hook != nullptr))) {
        uint16_t* t = nextline;
        KV_ASSERT(t != nullptr);
        int len = ln_length(t);
        const uint16_t* p = t + 2 + ((unsigned)t[2] >> 15);   // after the label word
        if (len >= 3 && (*p == KW_DEF_FN || *p == KW_DEF_FN_2)) {
            nextline = t + len;
            restart_flag = RF_LINE;   // the DEF line's end, as the loop's
        }
    }
    // The call's line is running: whatever asked for the loop's attention
    // before has set the word, and the FN's first line sees it as every
    // later line does. Nothing else needs a look before the first line.
    run_loop_from(false);
}

// Every row has its exec handler from the start (checked once by
// exec_init), so a statement only looks its row up.
int exec_stmt(int code)
{
    PRIMARY_KEYWORD* p = pkeywd_find((uint32_t)code);
    if (!p)
        raise_error(ERR_KEYWORD);
    drop_temps();
    return p->exec(code);
}

int xrom(int)
{
    int w = *line++;
    KV_ASSERT(w & 0x8000);
    int g = kw_group((uint32_t)w);
    switch (g) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 9: case 10:
    case 11: case 12: case 13: case 17: case 18: case 21: case 27: {
        PRIMARY_KEYWORD* p = pkeywd_find((uint32_t)w);
        if (!p)
            return ERR_KEYWORD;
        KV_ASSERT(p->exec != nullptr);
        return p->exec(w);
    }
    default:
        if (trace_level)
            std::fprintf(stderr, "DROM # %d not supported\n", g);
        return 1;
    }
}

// ---- services for the compiler's entry points ----------------------------------

// Runs a statement compiled for immediate execution (a line typed at the
// keyboard, a COMMAND text): the token pointer starts after its code.
static int exec_compiled(uint16_t*, uint16_t* stmt)
{
    line = stmt + 1;
    int r = exec_stmt(*stmt);
    if (r == STMT_LEAVE) {
        // The running line's statement goes on after this one: the loop
        // leaves once that line has run.
        leave_by_word();
        r = 0;
    }
    return r;
}

static void eval_compiled(uint16_t* expr, RES* res)
{
    line = expr;
    xpxa_eval(res);
}

// Symbols appended for a statement executed at once: references to line
// numbers find their lines; everything else starts unresolved or empty.
static void prerun_appended(SEGMENT* seg, int32_t from)
{
    int32_t ofs = from;
    while (ofs < seg->symsz) {
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + ofs);
        int len = sym_len(e->info);
        KV_ASSERT(len >= 2 && ofs + len <= seg->symsz);
        int cls = sym_ptype(e->info);
        if (cls == SYM_LREF) {
            e->value = 0xffff;
            uint16_t* p;
            if (sym_lref_type(e->info) == LREF && seg_find_line(seg, e->data[0], &p))
                e->value = (uint16_t)(p - seg->code);
        } else {
            e->value = 0;
        }
        ofs += len;
    }
}

void exec_init()
{
    for (int i = 0; i < pkeywd_count; i++)
        KV_ASSERT(pkeywd_table[i].exec != nullptr);
    const PRIMARY_KEYWORD* d1 = pkeywd_by_code[KW_DEF_FN];
    const PRIMARY_KEYWORD* d2 = pkeywd_by_code[KW_DEF_FN_2];
    def_line_empty = d1 && d2 && d1->exec == no_op && d2->exec == no_op;
    loop_kind[KW_NEXT] = LK_NEXT;
    loop_kind[KW_CALL] = LK_CALL;
    loop_kind[KW_IF] = LK_IF;
    loop_kind[KW_END_WHILE] = LK_END_WHILE;
    cg_exec_hook = exec_compiled;
    cg_eval_hook = eval_compiled;
    cg_prerun_hook = prerun_appended;
}
