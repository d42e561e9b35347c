// Control flow: GOTO, GOSUB, RETURN, ON, CALL, SUBEND, FN and the call
// environments that carry the run state across calls.
#include "control.h"
#include "errcodes.h"
#include "kwcodes.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "block.h"
#include "decmath.h"
#include "exec.h"
#include "class.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "nutil.h"
#include "prerun.h"
#include "progseg.h"
#include "segment.h"
#include "stackroom.h"
#include "sutil.h"
#include "trace.h"
#include "trig.h"
#include "xpxa.h"
#include "xpxa_loop.h"
#include "modinit.h"
#include "pkeywd.h"
#include "spares.h"

int restart_flag = RF_LINE;
int intr_level = 0;
ENV* env = nullptr;
void (*restart_intr_hook)(int flag) = nullptr;
#define SYM_ACTIVE 0x10   // single-line FN being evaluated (info word)

// ---- registered parts ---------------------------------------------------------

struct ENV_PART {
    env_push_fn push;
    env_pop_fn pop;
    void* none;   // what a skipped push stands for
};
static ENV_PART parts[ENV_MAX_PARTS];
static int nparts = 0;
static_assert(ENV_MAX_PARTS <= 32, "a bit of env_parts_busy per part");

// Bit i: part i has state to save (always set for parts saved on every call).
uint32_t env_parts_busy = 0;

uint32_t env_register_quiet_part(env_push_fn push, env_pop_fn pop, void* none)
{
    KV_ASSERT(nparts < ENV_MAX_PARTS && pop);
    parts[nparts].push = push;
    parts[nparts].pop = pop;
    parts[nparts].none = none;
    return 1u << nparts++;
}

void env_register_part(env_push_fn push, env_pop_fn pop)
{
    env_parts_busy |= env_register_quiet_part(push, pop, nullptr);
}

// The parts' pops for a returning call, last registered first: those whose
// push ran, and those whose state the callee left busy.
static inline void pop_parts(ENV* e)
{
    const uint32_t saved = e->parts_saved;
    for (uint32_t todo = saved | env_parts_busy; todo;) {
        const int i = 31 - __builtin_clz(todo);
        const uint32_t bit = 1u << i;
        parts[i].pop(e, saved & bit ? e->parts[i] : parts[i].none);
        // A pop may have made an earlier part busy.
        todo = (todo | env_parts_busy) & (bit - 1);
    }
}

// ---- environments ---------------------------------------------------------------

// Records of returned calls are kept for the next calls (a loop of CALLs
// takes and gives back one each pass), up to a few.
static spare_list<ENV, &ENV::parent_env, 8> spare_envs;

static __attribute__((noinline)) ENV* env_made()
{
    ENV* e = new (std::nothrow) ENV();
    if (!e)
        raise_error(ERR_MEMORY);
    return e;
}

// The record given back last, kept apart from the others: a loop of
// CALLs takes and gives back this one.
static ENV* spare_env_last = nullptr;

static inline __attribute__((always_inline)) ENV* env_new()
{
    // (push_env sets every field of a kept record, as of a new one.)
    if (ENV* e = spare_env_last) [[likely]] {
        spare_env_last = nullptr;
        return e;
    }
    if (ENV* e = spare_envs.take())
        return e;
    return env_made();
}

static inline __attribute__((always_inline)) void env_free(ENV* e)
{
    if (!spare_env_last) [[likely]] {
        spare_env_last = e;
        return;
    }
    spare_envs.give(e);
}

// push_env, in line for the calls of the program's own code.
static inline __attribute__((always_inline)) ENV* push_env_in(int kind, int value)
{
    ENV* e = env_new();
    e->caller = cur_segment;
    e->parent_env = env;
    e->blocks = block_stack;
    e->line_no = line_no;
    e->line = line;
    e->nextline = nextline;
    e->thisline = thisline;
    e->data_line = data_line;
    e->dataptr = dataptr;
    e->datacnt = datacnt;
    e->option_base = option_base;
    e->heap = heap;
    e->on_error = on_error_rec;
    e->intr_level = intr_level;
    e->num_format = num_format;
    e->trig_mode = trig_mode;
    e->hook = kind == ENV_HOOK || (env && env->hook);
    e->value = value;
    e->kind = kind;
    const bool jumps = kind != ENV_CALL;
    e->top_jmp = jumps ? top_jmp : nullptr;
    e->cur_jmp = jumps ? cur_jmp : nullptr;
    e->restart_jmp = jumps ? restart_jmp : nullptr;
    // What the caller of push_env fills in, and what a reused record
    // still holds from its last call.
    e->restart_flag = 0;
    e->default_on = 0;
    e->retjmp = nullptr;
    e->loop_id = 0;
    e->child = nullptr;
    e->callee = nullptr;
    e->keyboard = 0;
    e->unwound = 0;

    // The caller's temporaries become part of its frame.
    if (heap.temp | heap.v_temp) {
        heap.size -= heap.temp;
        heap.temp = 0;
        heap.v_size -= heap.v_temp;
        heap.v_temp = 0;
        KV_ASSERT(heap.size >= heap.used && heap.v_size >= heap.v_used);
    }

    // The callee starts with no blocks, no DATA line, RAD and only the
    // handlers that follow calls.
    block_stack = nullptr;
    data_line = nullptr;
    dataptr = -1;
    datacnt = 0;
    trig_mode = TRIG_RAD;
    if (on_error_rec.token != KW_HND_CALL)
        on_error_rec.token = 0;
    // Parts with nothing but their default state are not saved.
    const uint32_t busy = env_parts_busy;
    e->parts_saved = busy;
    for (uint32_t todo = busy; todo; todo &= todo - 1) {
        const int i = __builtin_ctz(todo);
        e->parts[i] = parts[i].push ? parts[i].push(e) : nullptr;
    }

    if (env)
        env->child = e;
    env = e;
    return e;
}

ENV* push_env(int kind, int value)
{
    return push_env_in(kind, value);
}

// The heap record on the return of e: a CALL's and a hook call's is the
// caller's again; an FN's permanent cells go and its temporaries (the
// result among them) join the caller's.
static inline __attribute__((always_inline)) void env_heap_back(const ENV* e)
{
    if (e->kind == ENV_FN) {
        heap.size += e->heap.temp;
        heap.used = e->heap.used;
        heap.temp += e->heap.temp;
        heap.avail = heap.size - heap.temp - heap.used;
        heap.v_size += e->heap.v_temp;
        heap.v_used = e->heap.v_used;
        heap.v_temp += e->heap.v_temp;
        heap.v_avail = heap.v_size - heap.v_used - heap.v_temp;
        KV_ASSERT(heap.avail >= 0 && heap.v_avail >= 0);
    } else {
        heap = e->heap;
    }
}

// The caller's run state that e saved, given back once its segment is the
// current one again: the environment chain, the block stack, the run
// position, the DATA position, OPTION BASE, the ON ERROR handler, the
// level, the number format and angle mode, and for an FN or a hook call
// the frames; then e is freed. Its value.
static inline __attribute__((always_inline)) int env_run_state_back(ENV* e)
{
    env = e->parent_env;
    if (env)
        env->child = nullptr;
    block_stack = e->blocks;
    line_no = e->line_no;
    line = e->line;
    nextline = e->nextline;
    thisline = e->thisline;
    data_line = e->data_line;
    dataptr = e->dataptr;
    datacnt = e->datacnt;
    option_base = e->option_base;
    on_error_rec = e->on_error;
    intr_level = e->intr_level;
    num_format = e->num_format;
    trig_mode = e->trig_mode;
    if (e->kind != ENV_CALL) {
        top_jmp = e->top_jmp;
        cur_jmp = e->cur_jmp;
        restart_jmp = e->restart_jmp;
    }
    int v = e->value;
    env_free(e);
    return v;
}

// pop_env, in line for the returns of the program's own calls.
static inline __attribute__((always_inline)) int pop_env_in(int expected)
{
    KV_ASSERT(env != nullptr);
    ENV* e = env;
    if (block_stack) {
        block_free_all(block_stack);
        block_stack = nullptr;
    }
    pop_parts(e);
    env_heap_back(e);

    SEGMENT* callee = e->callee ? e->callee : cur_segment;
    if (callee && expected != callee->active) {
        KV_ASSERT(callee->active > 0);
        callee->active--;
        if (callee->active > 0)
            restore_symtab(callee);
    }

    seg_make_current_call(e->caller);
    return env_run_state_back(e);
}

int pop_env(int expected)
{
    return pop_env_in(expected);
}

// pop_env_in(-1) of the environment e of kind on top (a CALL's or an FN's)
// whose callee runs its one activation, when there are no blocks and no
// registered part to pop: the steps pop_env_in takes for it, without those
// that none of that needs; false, with nothing done, for any other. An
// interrupted wait the environment was made for is resumed as the general
// way resumes it.
template <int kind>
static inline __attribute__((always_inline)) bool pop_quick(ENV* e)
{
    if (block_stack || (e->parts_saved | env_parts_busy))
        return false;
    SEGMENT* callee = e->callee ? e->callee : cur_segment;
    SEGMENT* caller = e->caller;
    if (!callee || callee->active != 1 || !caller || !caller->bind_gen) [[unlikely]]
        return false;
    KV_ASSERT(e->kind == kind);
    env_heap_back(e);
    callee->active = 0;
    seg_make_current_call(caller);
    const int v = env_run_state_back(e);
    if (kind == ENV_CALL && v != RF_NONE && v != RF_LINE) [[unlikely]]
        restart_intr(v);
    return true;
}

void reset_calls(void)
{
    block_free_all(block_stack);
    block_stack = nullptr;
    if (!env)
        return;
    while (env) {
        ENV* e = env;
        env = e->parent_env;
        block_free_all(e->blocks);
        pop_parts(e);
        env_free(e);
    }
    // The run ended inside a call: the pool gets back the cells the
    // callers' temporaries held (the callees' variables stay until the
    // heap is reset).
    heap.size = heapwords;
    heap.temp = 0;
    heap.avail = heap.size - heap.used;
    heap.v_size = VARSIZE;
    heap.v_temp = 0;
    heap.v_avail = heap.v_size - heap.v_used;
    on_error_rec.token = 0;
    intr_level = 0;
    restart_flag = RF_LINE;
}

void calls_mark_unwound(void)
{
    ENV* outer = nullptr;
    for (ENV* e = env; e; e = e->parent_env)
        if (e->kind != ENV_CALL)
            outer = e;
    for (ENV* e = env; outer; e = e->parent_env) {
        e->unwound = 1;
        if (e == outer)
            break;
    }
}

void calls_drop_unwound(void)
{
    // Calls made since (a CALL typed at the keyboard, an event's handler)
    // run first; the marked ones go when they are innermost again.
    if (!env || !env->unwound)
        return;
    jmp_frame *top = top_jmp, *cur = cur_jmp, *restart = restart_jmp;
    for (bool last = false; !last;) {
        last = !env->parent_env || !env->parent_env->unwound;
        pop_env(-1);
    }
    top_jmp = top;
    cur_jmp = cur;
    restart_jmp = restart;
}

// Saved code positions: the block stacks and the environments' positions,
// each of which names a line.
static void reloc_blocks(const CODE_MOVE& mv, BLOCK* b)
{
    for (; b; b = b->next) {
        reloc_line(mv, &b->saveline);
        reloc_line(mv, &b->endline);
        reloc_line(mv, &b->intr_line);
    }
}

static void ctl_code_moved(const CODE_MOVE& mv)
{
    reloc_blocks(mv, block_stack);
    for (ENV* e = env; e; e = e->parent_env) {
        reloc_blocks(mv, e->blocks);
        // Where a call returns to names the line after the calling one.
        reloc_line(mv, &e->line);
        reloc_line(mv, &e->nextline);
        reloc_line(mv, &e->thisline);
        data_pos_moved(mv, &e->data_line, &e->dataptr, &e->datacnt);
    }
}

// ---- GOTO, GOSUB, RETURN ---------------------------------------------------------

// The code offset of a line or label reference, or -1 when unresolved.
static int lref_offset(int id)
{
    return sym_lref_offset(cur_segment, (uint16_t)id);
}

// A GOTO or GOSUB typed without a run position prepares the run first.
static __attribute__((noinline)) void prepare_run_now()
{
    uint16_t* keep = line;
    sys_call(TC_SCRATCHC_RUN);
    sys_call(TC_PRERUN);
    line = keep;
    restart_jmp = run_jmp;
}

static inline void prepare_run()
{
    if (!nextline && line_no == 0) [[unlikely]]
        prepare_run_now();
}

static int ctl_goto(int id)
{
    int ofs = lref_offset(id);
    if (ofs < 0)
        return ERR_LINE_NOT_FOUND;
    prepare_run();
    nextline = cur_code + ofs;
    if (trace_flags & TRF_BRANCH)
        trace_branch(line_no, ln_number(nextline));
    return 0;
}

int xgoto(int)
{
    return do_goto(*line++);
}

// A GOSUB no event dispatched, every way: its entry needs no event's
// fields.
static __attribute__((noinline)) int gosub_general(int id)
{
    int ofs = lref_offset(id);
    if (ofs < 0)
        return ERR_LINE_NOT_FOUND;
    prepare_run();
    if (!block_push_gosub(nextline))
        return ERR_MEMORY;
    nextline = cur_code + ofs;
    if (trace_flags & TRF_BRANCH)
        trace_branch(line_no, ln_number(nextline));
    return 0;
}

// The usual GOSUB of a running program: a kept entry to take, nothing
// traced; it calls nothing, so it saves no registers. Anything else is
// gosub_general's.
static inline __attribute__((always_inline)) int gosub_plain(int id)
{
    int ofs = lref_offset(id);
    if (ofs < 0)
        return ERR_LINE_NOT_FOUND;
    BLOCK* b = spare_blocks.head;
    uint16_t* ret = nextline;
    if (!ret || !b || block_count >= BLOCK_LIMIT || (trace_flags & TRF_BRANCH)) [[unlikely]]
        return gosub_general(id);
    spare_blocks.head = b->next;
    spare_blocks.count--;
    block_count++;
    block_push_gosub_entry(b, ret);
    nextline = cur_code + ofs;
    return 0;
}

int do_gosub(int id, int event, int level)
{
    if (!event)
        return gosub_plain(id);
    int ofs = lref_offset(id);
    if (ofs < 0)
        return ERR_LINE_NOT_FOUND;
    prepare_run();
    BLOCK* b = block_take();
    if (!b)
        return ERR_MEMORY;
    b->kind = BLK_GOSUB;
    b->next = block_stack;
    block_stack = b;
    b->saveline = nextline;
    b->endline = nullptr;
    b->id = 0;
    // An event's handler returns to the statement it interrupted.
    b->event = 1;
    b->level = intr_level;
    b->restart = restart_flag;
    b->intr_line = line;
    if (restart_flag != RF_NONE && restart_flag != RF_LINE)
        b->saveline = thisline;
    if (level)
        intr_level = level;
    nextline = cur_code + ofs;
    if (trace_flags & TRF_BRANCH)
        trace_branch(line_no, ln_number(nextline));
    return 0;
}

int xgosub(int)
{
    return gosub_plain(*line++);
}

static const char* rf_name(int f)
{
    static const char* names[] = {"NONE", "LINE", "PAUSE", "IDLE", "WAITCR", "WAIT", "SLEEP", "INPUT", "LINPUT", "EDIT"};
    return f >= 0 && f < 10 ? names[f] : "???";
}

void restart_intr(int flag)
{
    if (trace_level >= 4)
        std::fprintf(stderr, ">> restarting from interrupt, restart_flag = %s\n", rf_name(flag));
    switch (flag) {
    case RF_NONE:
    case RF_LINE:
        return;
    case RF_IDLE:
        sys_call(TC_HALT);
        return;
    default:
        if (restart_intr_hook)
            restart_intr_hook(flag);
    }
}

static __attribute__((noinline)) int fn_return();

// RETURN from a GOSUB's entry: nextline is the line it returns to, or
// (rf, an event's handler's restart) the interrupted statement again.
static void return_traced(int from, int rf)
{
    if (trace_level >= 4)
        std::fprintf(stderr, "RETURN: nextline = 0x%8p, *nextline = %d\n", (void*)nextline,
                     nextline ? ln_number(nextline) : 0);
    if (trace_flags & TRF_BRANCH) {
        // A handler served in the command loop returns there.
        if (rf == RF_IDLE)
            trace_branch(from, 0);
        else
            trace_branch_at(from, rf ? thisline : nextline);
    }
}

// RETURN to an event's GOSUB or past other entries.
static __attribute__((noinline)) int return_general()
{
    BLOCK* b = block_stack;
    while (b && b->kind != BLK_GOSUB)
        b = b->next;
    if (!b)
        return ERR_RETURN;
    if (b != block_stack)
        block_pop(b, 1);
    int from = line_no;
    int rf = 0;
    if (b->event && b->restart != RF_NONE && b->restart != RF_LINE) {
        thisline = b->saveline;
        line = b->intr_line;
        line_no = ln_number(thisline);
        nextline = thisline + ln_length(thisline);
        rf = b->restart;
    } else {
        nextline = b->saveline;
    }
    if (b->event) {
        restart_flag = b->restart;
        intr_level = b->level;
    }
    block_pop_top(b);  // on top since block_pop(b, 1)
    return_traced(from, rf);
    if (rf)
        restart_intr(rf);
    return 0;
}

int xreturn(int)
{
    if (*line != EOL)
        return fn_return();
    BLOCK* b = block_stack;
    if (!b || b->kind != BLK_GOSUB || b->event) [[unlikely]]
        return return_general();
    // The usual RETURN: a plain GOSUB's entry on top.
    nextline = b->saveline;
    block_pop_top(b);
    if ((trace_level >= 4) | (trace_flags & TRF_BRANCH)) [[unlikely]]
        return_traced(line_no, 0);
    return 0;
}

// ---- ON ---------------------------------------------------------------------------

int on(int)
{
    RES r;
    int d = xpxa_eval(&r);
    int32_t sel = mkint(&r);
    int n = *line++;
    if (sel < 1 || sel > n)
        return ERR_VALUE;
    int target = line[sel - 1];
    line += n;
    switch (d) {
    case KW_BR_GOTO:
        return do_goto(target);
    case KW_BR_GOSUB:
        return do_gosub(target, 0, 0);
    case KW_HND_CALL:
        return call_sub_noarg(target, cur_segment, 0, 0);
    default:
        KV_ASSERT(!"on: Illegal token");
        return 1;
    }
}

// Event handlers (and ON ERROR) branch through here.
static int ctl_on_intr(int token, int target, SEGMENT* seg, int level)
{
    switch (token) {
    case KW_HND_GOSUB:
        if (seg != cur_segment)
            return ERR_ON_LINE;
        return do_gosub(target, 1, level) ? ERR_ON_LINE : 0;
    case KW_HND_GOTO:
        if (seg != cur_segment)
            return ERR_ON_LINE;
        return do_goto(target) ? ERR_ON_LINE : 0;
    case KW_HND_CALL:
        return call_sub_noarg(target, seg, 1, level) ? ERR_ON_LINE : 0;
    default:
        KV_ASSERT(!"on_intr: illegal token");
        return ERR_ON_LINE;
    }
}

// ---- CALL, SUBEND -------------------------------------------------------------------

// The segments that SUB and FN references were last found in, so that a
// CALL in a loop does not walk the segment list each time. The search
// depends only on the segments and on the reference's kind and name, so an
// entry holds while seg_code_gen is the one it was found under (segments
// created, destroyed, loaded or edited forget them all) and the calling
// segment's symbol still has that kind and name: the symbol ids of
// statements typed at the keyboard are used again for other names without
// any code changing.
struct CALLEE_MEMO {
    const SEGMENT* from;
    uint32_t gen;
    int id;
    uint16_t info;
    uint16_t name[13];
    SEGMENT* seg;
};
static CALLEE_MEMO callee_memo[32];

static CALLEE_MEMO& callee_slot(int id, const SEGMENT* from)
{
    return callee_memo[((uintptr_t)from >> 4 ^ (unsigned)id) & 31];
}

static bool memo_names(const CALLEE_MEMO& m, const SYMTAB_ENTRY* e)
{
    if (m.info != e->info)
        return false;
    for (int i = 0, n = sym_len(e->info) - 2; i < n; i++)
        if (m.name[i] != e->data[i])
            return false;
    return true;
}

static void memo_callee(int id, SEGMENT* from, const SYMTAB_ENTRY* e, SEGMENT* seg)
{
    int n = sym_len(e->info) - 2;
    if (n < 0 || n > 13)
        return;
    CALLEE_MEMO& m = callee_slot(id, from);
    m.from = from;
    m.gen = seg_code_gen;
    m.id = id;
    m.info = e->info;
    std::memcpy(m.name, e->data, (size_t)n * 2);
    m.seg = seg;
}

// The segment of a SUB or FN reference of seg, loading it when it is not
// there; 0 or an error number. (The callers enter the segment found, which
// moves it to the head of the cache list as a search does.)
static int find_callee(int id, SEGMENT* seg, SEGMENT** out)
{
    const SYMTAB_ENTRY* e = sym_entry(seg, (uint16_t)id);
    const CALLEE_MEMO& m = callee_slot(id, seg);
    if (m.gen == seg_code_gen && m.from == seg && m.id == id && m.seg && memo_names(m, e)) {
        *out = m.seg;
        return 0;
    }
    SEGMENT* s = seg_find_sub(e);
    if (!s) {
        int rc = seg_auto_load((uint16_t)id, seg);
        if (rc)
            return rc;
        e = sym_entry(seg, (uint16_t)id);
        s = seg_find_sub(e);
        if (!s)
            return ERR_UNDEFINED_SUB;
    }
    // An auto-load or an ON UNDEFINED handler may have run code that
    // changed the segments: the entry is made under the count as it is now.
    memo_callee(id, seg, sym_entry(seg, (uint16_t)id), s);
    *out = s;
    return 0;
}

// Enters seg as the callee of the environment just pushed. An error while
// entering belongs to the calling line: the environment is popped and the
// error left pending. Returns 0, or the error when it was caught.
static inline __attribute__((always_inline)) int enter_callee(SEGMENT* seg, const uint16_t* formals, int count,
                                                              int act, BLOCK* method)
{
    // A call that binds as it bound last into a segment with nothing to
    // scan raises no error while entering: no frame for it.
    if (!method && count && enter_segment_ready(seg, formals, count))
        return 0;
    jmp_frame f("call");
    int err = frame_run(f, [&] {
        jmp_save keep(cur_jmp, &f);
        if (method)
            block_stack = method;
        enter_segment(seg, formals, count);
    });
    if (err) {
        pop_env(act);
        err_pending = 1;
        return err;
    }
    return 0;
}

// Whether the statement of a SUB line does nothing when run (the handler
// of both of its rows is no_op), found once at start-up.
static bool sub_line_empty = false;

// The line a call of seg begins with. A SUB's code begins with its SUB
// line: while no line is watched or listed and nothing asks for the loop's
// attention, running that line would leave nothing but the end of a plain
// line, and the call begins after it (a line beyond the code ends the run
// as the loop ends it). Otherwise the call begins with the SUB line.
// The line after seg's SUB line when its statement does nothing (null:
// the call begins with the SUB line), found while no code changes.
static uint16_t* sub_body_line(SEGMENT* seg)
{
    uint16_t* t = seg->code;
    if (!sub_line_empty)
        return nullptr;
    const int len = ln_length(t);
    const uint16_t* p = t + 2 + ((unsigned)t[2] >> 15);   // after the label word
    return len >= 3 && (*p == KW_SUB || *p == KW_SUB_2) ? t + len : nullptr;
}

// The line a call of seg begins with, when body is its sub_body_line.
static inline uint16_t* sub_first_line_at(SEGMENT* seg, uint16_t* body)
{
    if (body && !(line_attn.load(std::memory_order_relaxed) | line_watch | trace_level | (line_hook != nullptr))) {
        restart_flag = RF_LINE;   // the SUB line's end, as the loop's
        return body;
    }
    return seg->code;
}

static inline uint16_t* sub_first_line(SEGMENT* seg)
{
    return sub_first_line_at(seg, sub_body_line(seg));
}

int (*call_target)() = nullptr;
int call_rc = 0;

// A CALL whose environment e is pushed has entered seg: it goes on at the
// SUB's first line.
// (body: its sub_body_line.)
static inline __attribute__((always_inline)) int call_entered(ENV* e, SEGMENT* seg, uint16_t* body)
{
    // A CALL typed at the keyboard runs the SUB now; its SUBEND goes back
    // to the command loop with the program's position as it was.
    if (e->line_no == 0 && run_jmp && idle_jmp) {
        nextline = seg->code;
        e->keyboard = 1;
        prog_running = 1;
        jump_to(run_jmp, 1);
    }
    nextline = sub_first_line_at(seg, body);
    return 0;
}

// What a CALL in the code of a segment keeps of the SUB it named while no
// code changes (see do_call): the callee, its formal list, the line after
// its SUB line and the hint of the call's arguments.
struct CALL_SITE {
    const uint16_t* at;
    const SEGMENT* from;
    uint32_t gen;
    SEGMENT* seg;
    const uint16_t* fp;
    int fcount;
    uint16_t* body;
    CALL_HINT hint;
};
static CALL_SITE call_sites[16];

// The kept site of a CALL of seg whose words begin at `at`, or null.
static inline const CALL_SITE* kept_call_site(const uint16_t* at, const SEGMENT* seg)
{
    const CALL_SITE& site = call_sites[code_pos_slot(at, 4)];
    if (site.at == at && site.from == cur_segment && site.gen == seg_code_gen && site.seg == seg)
        return &site;
    return nullptr;
}

// The CALL operation: the callee (a SUB reference or a method's result),
// the argument count and the arguments follow.
static int do_call()
{
    int w = *line++;
    SEGMENT* seg = nullptr;
    BLOCK* method = nullptr;
    const uint16_t* fp;
    int fcount;
    if (IS_TMP_WORD(w)) {
        RES m;
        xpxa_tmp(w, &m);
        KV_ASSERT(m.type == (RES_OBJECT | RES_METHOD));
        seg = m.v.m.seg;
        method = block_new();
        if (!method)
            return ERR_MEMORY;
        method->kind = BLK_METHOD;
        method->saveline = thisline;
        method->id = m.id;
        method->cls = m.v.m.cls;
        method->pairs = m.v.m.pairs;
        method->data = m.v.m.data;
        KV_ASSERT(seg && seg->code && seg->codesz > 0);
        if (trace_flags & TRF_BRANCH)
            trace_branch(line_no, ln_number(seg->code));
        // The formal list of the method called last is found again only
        // when code may have changed.
        static struct {
            const SEGMENT* seg;
            uint32_t gen;
            const uint16_t* fp;
            int fcount;
        } method_memo;
        if (method_memo.seg != seg || method_memo.gen != seg_code_gen) {
            const uint16_t* st = seg_first_stmt(seg);
            KV_ASSERT(*st == KW_SUB_2);
            method_memo = {seg, seg_code_gen, st + 4, st[3]};
        }
        fp = method_memo.fp;
        fcount = method_memo.fcount;
    } else {
        // A CALL in the code of a segment names the SUB, and so the formal
        // list, it named the last time while no code changed: the words
        // and the symbol entries they name stay the same (statements typed
        // at the keyboard run from a buffer of their own and go through
        // find_callee).
        CALL_SITE* sites = call_sites;
        const uint16_t* at = line - 1;
        auto& site = sites[code_pos_slot(at, 4)];
        if (site.at == at && site.from == cur_segment && site.gen == seg_code_gen) {
            seg = site.seg;
            fp = site.fp;
            fcount = site.fcount;
            if (trace_flags & TRF_BRANCH)
                trace_branch(line_no, ln_number(seg->code));
            if (*line == fcount && fcount) {
                // The arguments lie in the segment's code, unchanged since
                // the site was kept: a call that binds as it bound last
                // into a segment it entered the time before is entered at
                // once.
                line++;
                if (call_ready(seg, fp, fcount, site.hint)) {
                    ENV* e = push_env_in(ENV_CALL, 0);
                    e->callee = seg;
                    call_enter(seg, fcount);
                    return call_entered(e, seg, site.body);
                }
                line--;
            }
        } else {
            int rc = find_callee(w, cur_segment, &seg);
            if (rc)
                return rc;
            KV_ASSERT(seg && seg->code && seg->codesz > 0);
            const uint16_t* st = seg_first_stmt(seg);
            KV_ASSERT(*st == KW_SUB);
            fp = st + 2;
            fcount = *fp++;
            if ((uintptr_t)(at - cur_code) < (uintptr_t)cur_segment->codesz) {
                site = {at, cur_segment, seg_code_gen, seg, fp, fcount, sub_body_line(seg), {}};
                call_site_hint(site.hint, seg, line + 1);
            }
            if (trace_flags & TRF_BRANCH)
                trace_branch(line_no, ln_number(seg->code));
        }
    }
    int count = *line++;
    if (count != fcount) {
        block_delete(method);
        return ERR_PARAM_COUNT;
    }
    if (count)
        save_params(count, seg);
    int act = seg->active;
    ENV* e = push_env_in(ENV_CALL, 0);
    e->callee = seg;
    // A kept site's call without arguments into a segment with nothing to
    // scan is entered as a call that binds as it bound last is.
    if (!count && !method) {
        // (the CALL's words: the callee and the count, before line)
        if (const CALL_SITE* site = kept_call_site(line - 2, seg); site && enter_segment_bare(seg, fp, site->hint))
            return call_entered(e, seg, site->body);
    }
    if (enter_callee(seg, fp, count, act, method))
        return 0;
    return call_entered(e, seg, sub_body_line(seg));
}

void call_op(RES* r)
{
    int (*target)() = call_target;
    if (!target) {
        xpxa_delim(r);
        return;
    }
    // The statement's call: the evaluation ends here, and its value (the
    // last argument's) is not looked at.
    xpxa_delim_tok = xpxa_cur_tok;
    call_target = nullptr;
    call_rc = target();
}

int call_with_args(int (*target)())
{
    if (*line == KW_CALL_OP) {
        line++;
        return target();
    }
    // Arguments that are expressions (and a method reference) are
    // evaluated first; the call runs inside that evaluation so that their
    // temporaries are still there when the parameters are bound.
    RES r;
    int d;
    {
        call_target_scope keep(target);
        d = xpxa_eval(&r);
    }
    KV_ASSERT(d == KW_CALL_OP);
    return call_rc;
}

int xcall(int)
{
    return call_with_args(do_call);
}

int (*const call_stmt_target)() = do_call;

int call_sub_noarg(int id, SEGMENT* seg, int event, int level)
{
    SEGMENT* sub = nullptr;
    int rc = find_callee(id, seg, &sub);
    if (rc)
        return rc;
    KV_ASSERT(sub->code && sub->codesz > 0);
    int act = sub->active;
    ENV* e = push_env(ENV_CALL, event ? restart_flag : 0);
    e->callee = sub;
    int from = e->line_no;
    if (enter_callee(sub, nullptr, 0, act, nullptr))
        return 0;
    nextline = sub->code;
    if (event && level)
        intr_level = level;
    if (trace_flags & TRF_BRANCH)
        trace_branch(from, ln_number(sub->code));
    // ON n CALL typed at the keyboard runs the SUB now, as CALL does.
    if (!event && from == 0 && run_jmp && idle_jmp) {
        e->keyboard = 1;
        prog_running = 1;
        jump_to(run_jmp, 1);
    }
    // ON n CALL in the program begins after the SUB line, as CALL does
    // (an event's CALL begins with it).
    if (!event)
        nextline = sub_first_line(sub);
    return 0;
}

// SUBEND's general way: any environment on top.
static __attribute__((noinline)) int subend_general()
{
    if (!env || env->kind == ENV_FN)
        return ERR_FOR_NEXT;
    if (env->kind == ENV_HOOK)
        jump_to(env->retjmp, 1);
    int kb = env->keyboard;
    int from = line_no;
    int v = pop_env_in(-1);
    if (trace_flags & TRF_BRANCH) {
        if (kb || v == RF_IDLE)
            trace_branch(from, 0);
        else
            trace_branch_at(from, nextline);
    }
    if (kb) {
        prog_running = 0;
        jump_to(idle_jmp, 1);
    }
    if (v != RF_NONE && v != RF_LINE)
        restart_intr(v);
    return 0;
}

// The usual SUBEND: a CALL's environment on top, made in the program (not
// at the keyboard), goes back by pop_quick; any other the general way.
int xsubend(int)
{
    ENV* e = env;
    if (!e || e->kind != ENV_CALL || e->keyboard || (trace_flags & TRF_BRANCH) || !pop_quick<ENV_CALL>(e))
        return subend_general();
    return 0;
}

// ---- FN -----------------------------------------------------------------------------

static RES fn_result;


// Words of a formal parameter list of count entries.
static int formals_words(const uint16_t* fp, int count)
{
    const uint16_t* p = fp;
    for (int n = 0; n < count;) {
        int w = *p++;
        if (w == SDROM) {
            p++;
            continue;
        }
        if (w == KW_FILEPARM) {
            p++;
            n++;
            continue;
        }
        if (w & 0x8000)
            n++;
    }
    return (int)(p - fp);
}

void sl_fn(SYMTAB_ENTRY* e, RES* r)
{
    if (e->info & SYM_ACTIVE)
        raise_error(ERR_SLFN_RECURSION);
    uint16_t* def = cur_code + e->value;
    KV_ASSERT(line_stmt_code(def) == KW_DEF_FN);
    const uint16_t* op = def + 2;
    if (*op & 0x8000)
        op++;
    op++;                 // DEF FN
    op++;                 // the name
    int fcount = *op++;
    const uint16_t* formals = op;
    int count = *line++;
    if (count != fcount)
        raise_error(ERR_PARAM_COUNT);
    if (count)
        save_params(count, nullptr);
    uint16_t* expr = (uint16_t*)formals + formals_words(formals, count);
    uint16_t* after = line + count;
    int32_t v_temp = heap.v_temp;
    int is_str = sym_lref_type(e->info) == LSFUN;

    jmp_frame f("slfn");
    int err = 0;
    int saved = 0;
    try {
        jmp_save keep(cur_jmp, &f);
        err = frame_run(f, [&] {
            save_slfn_local(formals, count);
            saved = slfn_level();
            pass_param(nullptr, formals, count);
            slfn_bound();
            e->info |= SYM_ACTIVE;
            line = expr;
            RES v;
            int d = xpxa_eval(&v);
            KV_ASSERT(d == KW_DEF_EQ);
            if (is_str) {
                int t = RES_BASETYPE(v.type);
                if (t != VT_STRING && t != RSTRING)
                    raise_error(ERR_STRING_REQUIRED);
                int32_t cell = mkstrtmp(v.v.s.len, res_chars(&v));
                r->type = VT_STRING;
                r->id = 0;
                r->v.s.plen = v.v.s.len;
                r->v.s.cell = cell;
                r->v.s.len = v.v.s.len;
                r->v.s.bofs = 0;
            } else {
                if (v.type & RES_OBJECT)
                    raise_error(ERR_NUMERIC_REQUIRED);
                int t = RES_BASETYPE(v.type);
                if (t == VT_STRING || t == RSTRING)
                    raise_error(ERR_NUMERIC_REQUIRED);
                mkreal(&v);
                *r = v;
                r->id = 0;
            }
        });
    } catch (...) {
        // A jump to a frame outside the FN (a STOP, an error stop or a
        // break inside a multi-line FN of the expression) abandons this
        // evaluation: the caller's variables get their own bindings back,
        // so none is left bound to the FN's temporary cells.
        // A reset of the run on the way (LOAD) has dropped the saved
        // bindings with the program they belonged to.
        e->info &= (uint16_t)~SYM_ACTIVE;
        if (saved && slfn_level() == saved)
            restore_slfn_local(count, false);
        throw;
    }
    e->info &= (uint16_t)~SYM_ACTIVE;
    line = after;
    heap.avail = heap.size - heap.used - heap.temp;
    if (heap.v_temp != v_temp && trace_level >= 4)
        std::fprintf(stderr, "sl_fn:  v_temp = %d (%d)\n", heap.v_temp, v_temp);
    if (heap.v_temp > v_temp) {
        heap.v_avail += heap.v_temp - v_temp;
        heap.v_temp = v_temp;
    }
    if (err) {
        if (saved)
            restore_slfn_local(count);
        raise_error(err);
    }
    restore_slfn_local(count, true);
    if (trace_level >= 4) {
        if (is_str)
            std::fprintf(stderr, "SLFN$ = '%*.*s'\n", r->v.s.len, r->v.s.len, res_chars(r));
        else {
            char buf[64];
            m_to_text(&r->v.d, 14, buf);
            std::fprintf(stderr, "SLFN = %s\n", buf);
        }
    }
}

// Leaves the FN's statement loop with the result in fn_result: a plain
// return out of the loop its call started, when that loop is the one
// running (a RETURN typed, or run after CONT, where the call's loop is
// gone, takes the jump as before).
static int fn_leave()
{
    if (env->loop_id != 0 && env->loop_id == cur_loop_id)
        return run_loop_leave();
    jump_to(env->retjmp, 1);
}

// RETURN with an expression: the result of a multi-line FN.
static int fn_return()
{
    // An FN whose call a stop has abandoned (its statement loop and its
    // return frame are gone, the command loop runs) has nothing to return
    // to: a RETURN typed then is improper, as one outside every FN is.
    if (!env || env->kind != ENV_FN || env->unwound)
        return ERR_RETURN;
    RES v;
    int d = xpxa_eval(&v);
    KV_ASSERT(d == EOL);
    // Whether the FN gives a string, found again only when code may have
    // changed.
    static struct {
        const SEGMENT* seg;
        uint32_t gen;
        bool string;
    } kind_memo;
    if (kind_memo.seg != cur_segment || kind_memo.gen != seg_code_gen) {
        const uint16_t* st = seg_first_stmt(cur_segment);
        KV_ASSERT(*st == KW_DEF_FN || *st == KW_DEF_FN_2);
        int name = st[*st == KW_DEF_FN ? 1 : 2];
        const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)name);
        kind_memo = {cur_segment, seg_code_gen, sym_lref_type(e->info) == LSFUN};
    }
    if (kind_memo.string) {
        int t = RES_BASETYPE(v.type);
        if ((v.type & RES_OBJECT) || (t != VT_STRING && t != RSTRING))
            return ERR_STRING_REQUIRED;
        // A copy, so that a local string survives the FN's variables.
        int32_t cell = mkstrtmp(v.v.s.len, res_chars(&v));
        fn_result.type = VT_STRING;
        fn_result.id = 0;
        fn_result.v.s.plen = v.v.s.len;
        fn_result.v.s.cell = cell;
        fn_result.v.s.len = v.v.s.len;
        fn_result.v.s.bofs = 0;
    } else {
        if ((v.type & RES_OBJECT) && !(v.type & RES_METHOD) && v.v.obj.dim == 0) {
            // An object result: a copy at the top of the heap outlives the
            // FN's variables.
            int32_t hdr = v.v.obj.pairs - 3;
            int32_t n = (int32_t)memory[hdr + 1];
            int32_t t = heap_alloc_tmp(n);
            std::memcpy(memory + t, memory + hdr, n * sizeof(MEMTYPE));
            if (trace_level)
                std::fprintf(stderr, "return_obj: alloc temp object %d, %d words\n", t, n);
            cls_return_obj(instance_class(hdr));
            fn_result = v;
            fn_result.id = 0;
            fn_result.v.obj.pairs = t + 3;
            fn_result.v.obj.data = t + 3;
            return fn_leave();
        }
        if (v.type & RES_OBJECT)
            return ERR_NUMERIC_REQUIRED;
        int t = RES_BASETYPE(v.type);
        if (v.type & POINTER) {
            RES n;
            u_load(t, v.v.cell, &n);
            v = n;
            t = v.type;
        }
        if (v.type & ARRAY)
            return ERR_NUMERIC_REQUIRED;
        switch (t) {
        case VT_INTEGER:
        case VT_DINTEGER:
            v.type = VT_INTEGER;
            break;
        case VT_REAL:
        case VT_SHORT:
            v.type = VT_REAL;
            break;
        default:
            return ERR_NUMERIC_REQUIRED;
        }
        v.id = 0;
        fn_result = v;
    }
    return fn_leave();
}

// The entry of a multi-line FN's call that is not entered at once, its
// environment pushed (hint: its kept site's).
static __attribute__((noinline)) void fn_enter(SEGMENT* seg, const uint16_t* fp, int count, BLOCK* method,
                                               const CALL_HINT* hint)
{
    if (count)
        save_params(count, seg);
    int act = seg->active;
    ENV* e = push_env_in(ENV_FN, 0);
    e->callee = seg;
    // A kept site's call without arguments into an FN with nothing to scan
    // is entered as a call that binds as it bound last is.
    if (!count && hint && !method && enter_segment_bare(seg, fp, *hint))
        return;
    if (int err = enter_callee(seg, fp, count, act, method))
        raise_error(err);
}

// A multi-line FN: the FN named by id, or (id 0) the method m of an object.
static void ml_fn(int id, RES* r, const RES* m = nullptr)
{
    SEGMENT* seg = nullptr;
    BLOCK* method = nullptr;
    // The FN body runs in a statement loop of its own on this C stack.
    if (STACK_EXHAUSTED())
        raise_error(ERR_MEMORY);
    // An FN reference in the code of a segment names the FN, and so the
    // formal list, it named the last time while no code changed (as a
    // CALL's site does; references typed at the keyboard are looked up).
    // (The record's body stays null: an FN's first line is found as before.)
    static CALL_SITE sites[16];
    const uint16_t* fp;
    int fcount;
    const uint16_t* at = line - 1;
    auto& site = sites[code_pos_slot(at, 4)];
    const bool kept = !m && site.at == at && site.from == cur_segment && site.gen == seg_code_gen;
    if (kept) {
        seg = site.seg;
        fp = site.fp;
        fcount = site.fcount;
    } else {
        if (m) {
            seg = m->v.m.seg;
        } else {
            int rc = find_callee(id, cur_segment, &seg);
            if (rc)
                raise_error(rc);
        }
        KV_ASSERT(seg->code && seg->codesz > 0);
        const uint16_t* st = seg_first_stmt(seg);
        KV_ASSERT(*st == (m ? KW_DEF_FN_2 : KW_DEF_FN));
        fp = st + (m ? 3 : 2);
        fcount = *fp++;
        if (!m && (uintptr_t)(at - cur_code) < (uintptr_t)cur_segment->codesz) {
            site = {at, cur_segment, seg_code_gen, seg, fp, fcount, nullptr, {}};
            call_site_hint(site.hint, seg, line + 1);
        }
    }
    int count = *line++;
    if (count != fcount)
        raise_error(ERR_PARAM_COUNT);
    if (m) {
        method = block_new();
        if (!method)
            raise_error(ERR_MEMORY);
        method->kind = BLK_METHOD;
        method->saveline = thisline;
        method->id = m->id;
        method->cls = m->v.m.cls;
        method->pairs = m->v.m.pairs;
        method->data = m->v.m.data;
    }
    if (seg->active && trace_level >= 4)
        std::fprintf(stderr, "fn: %s active %d\n", segname(seg), seg->active);
    uint16_t* after = line + count;
    ENV* e;
    if (kept && count && fn_call_ready(seg, fp, count, site.hint)) {
        // The arguments of a kept site lie in the segment's code, unchanged
        // since the site was kept: a call that binds as it bound last into
        // an FN it entered the time before is entered at once, as a CALL.
        e = push_env_in(ENV_FN, 0);
        e->callee = seg;
        fn_call_enter(seg, count);
    } else {
        fn_enter(seg, fp, count, method, kept ? &site.hint : nullptr);
        e = env;
    }
    jmp_frame ret("fn return");
    e->retjmp = &ret;
    e->loop_id = next_loop_id();
    nextline = seg->code;
    frame_run(ret, [] { run_fn_loop(); });
    KV_ASSERT(env == e);
    int from = line_no;
    if (!pop_quick<ENV_FN>(e))
        pop_env_in(-1);
    *r = fn_result;
    line = after;
    if (trace_flags & TRF_BRANCH)
        trace_branch(from, line_no);
}

void fn(RES* r)
{
    int w = *line++;
    if (IS_TMP_WORD(w)) {
        // A method of an object (its segment found by the member operation).
        RES m;
        xpxa_tmp(w, &m);
        KV_ASSERT(m.type == (RES_OBJECT | RES_METHOD));
        ml_fn(0, r, &m);
        return;
    }
    SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
    uint16_t k = sym_lref_type(e->info);
    if (sym_ptype(e->info) != SYM_LREF || (k != LNFUN && k != LSFUN)) {
        KV_ASSERT(!"fn: bad symbol type");
    }
    if (e->value != 0xffff)
        sl_fn(e, r);
    else
        ml_fn(w, r);
}

// ---- hook calls ------------------------------------------------------------------------

int call_fn_seg(int id, SEGMENT* seg, int nargs, RES* args)
{
    KV_ASSERT(nargs >= 0 && nargs <= 1);
    const SYMTAB_ENTRY* e = sym_entry(seg, (uint16_t)id);
    // ON UNDEFINED GOTO or GOSUB names a line: no subprogram to call.
    if (sym_ptype(e->info) != SYM_LREF || sym_lref_type(e->info) != LSUB)
        return ERR_ON_LINE;
    SEGMENT* sub = seg_find_sub(e);
    if (!sub || !sub->code || sub->codesz == 0)
        return ERR_ON_LINE;
    if (sub->active)
        return ERR_SLFN_RECURSION;
    if (STACK_EXHAUSTED())
        return ERR_MEMORY;
    const uint16_t* st = seg_first_stmt(sub);
    KV_ASSERT(*st == KW_SUB);
    const uint16_t* fp = st + 2;
    int fcount = *fp++;
    if (fcount != nargs)
        return ERR_PARAM_COUNT;
    int from = line_no;
    int act = sub->active;
    ENV* en = push_env(ENV_HOOK, 0);
    en->callee = sub;
    if (trace_flags & TRF_BRANCH)
        trace_branch(from, ln_number(sub->code));
    {
        // The arguments are bound from temporaries of their own, named
        // by a private list of operand words.
        xpxa_arg_frame a(args, nargs);
        line = a.words + 1;
        if (nargs)
            save_params(nargs, sub);
        if (enter_callee(sub, fp, nargs, act, nullptr)) {
            err_pending = 1;
            return ERR_ON_LINE;
        }
    }
    jmp_frame ret("hook return");
    en->retjmp = &ret;
    nextline = sub->code;
    frame_run(ret, [] { run_loop(); });
    KV_ASSERT(env == en);
    int end = line_no;
    pop_env(-1);
    if (trace_flags & TRF_BRANCH)
        trace_branch(end, from);
    return 0;
}

void control_init()
{
    const PRIMARY_KEYWORD* s1 = pkeywd_by_code[KW_SUB];
    const PRIMARY_KEYWORD* s2 = pkeywd_by_code[KW_SUB_2];
    sub_line_empty = s1 && s2 && s1->exec == no_op && s2->exec == no_op;
    do_goto_hook = ctl_goto;
    on_intr_hook = ctl_on_intr;
    reset_calls_hook = reset_calls;
    mark_unwound_calls_hook = calls_mark_unwound;
    drop_unwound_calls_hook = calls_drop_unwound;
    seg_on_code_moved(ctl_code_moved);
}
