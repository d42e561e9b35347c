// Structured blocks: FOR/NEXT, WHILE, REPEAT, LOOP, block IF, SELECT/CASE,
// WITH and the block stack they share with GOSUB and method calls.
#include "block.h"
#include "block_next.h"
#include "errcodes.h"
#include "kwcodes.h"

#include "class.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "nutil.h"
#include "pkeywd.h"
#include "trace.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "xpxa.h"
#include "modinit.h"
#include "spares.h"

BLOCK* block_stack = nullptr;


// ---- the stack ---------------------------------------------------------------

int block_count;
block_spares spare_blocks;

// A record from outside the kept ones (none kept, or the limit reached).
BLOCK* block_take_new(void)
{
    if (block_count >= BLOCK_LIMIT)
        return nullptr;
    BLOCK* b = new (std::nothrow) BLOCK();
    if (!b)
        return nullptr;
    block_count++;
    return b;
}

BLOCK* block_take(void)
{
    return block_take_fast();
}

BLOCK* block_new(void)
{
    BLOCK* b = block_take();
    if (b)
        *b = BLOCK{};
    return b;
}

void block_delete(BLOCK* b)
{
    if (!b)
        return;
    block_give_fast(b);
}

BLOCK* block_push(int kind)
{
    BLOCK* b = block_new();
    if (!b)
        raise_error(ERR_MEMORY);
    b->kind = kind;
    b->next = block_stack;
    block_stack = b;
    return b;
}

uint64_t loop_entry_serial = 0;

// A pushed entry of a FOR or WHILE, which a loop takes every pass: only
// what walks of any entry read is set here, the rest is the caller's.
static inline __attribute__((always_inline)) BLOCK* push_loop_entry(int kind, uint16_t* saveline)
{
    BLOCK* b = block_take_fast();
    if (!b)
        raise_error(ERR_MEMORY);
    b->kind = kind;
    b->saveline = saveline;
    b->endline = nullptr;
    b->event = 0;
    b->id = 0;
    b->again.gen = seg_code_gen - 1;   // no line kept yet
    b->serial = ++loop_entry_serial;
    b->next = block_stack;
    block_stack = b;
    return b;
}

__attribute__((noinline)) int next_whole_other(BLOCK* b)
{
    return u_step_whole_other(b->stype, (unsigned char*)(memory + b->cell), b->cell, b->istep, b->ilimit, &b->w);
}

void block_pop(BLOCK* b, int mode)
{
    if (mode == 1) {
        while (block_stack != b) {
            KV_ASSERT(block_stack != nullptr);
            BLOCK* t = block_stack;
            block_stack = t->next;
            block_delete(t);
        }
        return;
    }
    BLOCK** pp = &block_stack;
    while (*pp && *pp != b)
        pp = &(*pp)->next;
    KV_ASSERT(*pp == b);
    *pp = b->next;
    block_delete(b);
}

void block_free_all(BLOCK* top)
{
    while (top) {
        BLOCK* t = top->next;
        block_delete(top);
        top = t;
    }
}

// The innermost entry of a kind whose endline is the line being executed.
static BLOCK* find_by_end(int kind, const uint16_t* end)
{
    for (BLOCK* b = block_stack; b; b = b->next)
        if (b->kind == kind && b->endline == end)
            return b;
    return nullptr;
}

static int line_no_of(const uint16_t* p) { return p ? ln_number(p) : 0; }

static const char* kind_name(int k)
{
    static const char* names[] = {"GOSUB", "FOR", "WHILE", "REPEAT", "LOOP", "REPORT", "WITH", "METHOD"};
    return k >= 0 && k < 8 ? names[k] : "???";
}

void dump_block_stack(const BLOCK* top)
{
    for (const BLOCK* b = top; b; b = b->next) {
        const char* n = kind_name(b->kind);
        switch (b->kind) {
        case BLK_GOSUB:
            std::fprintf(stderr, "type = %s: saveline = 0x%8p (%d), intr = %d, level = %d\n", n,
                         (void*)b->saveline, line_no_of(b->saveline), b->restart, b->level);
            break;
        case BLK_FOR:
            std::fprintf(stderr, "type = %s: saveline = 0x%8p (%d), id = %04x, type = %d\n", n,
                         (void*)b->saveline, line_no_of(b->saveline), b->id & 0xffff, b->stype);
            break;
        case BLK_REPORT:
            std::fprintf(stderr, "type = %s: saveline = 0x%8p (%d), stmt = %d (level = %d) line_no = %d\n", n,
                         (void*)b->saveline, line_no_of(b->saveline), b->stmt, b->rlevel, b->rline_no);
            break;
        case BLK_METHOD:
            std::fprintf(stderr, "type = %s: id = %04x:%04x\n", n, (b->id >> 16) & 0xffff, b->id & 0xffff);
            break;
        case BLK_WITH:
            std::fprintf(stderr, "type = %s: saveline = 0x%8p (%d), endline = 0x%8p (%d), id = %04x\n", n,
                         (void*)b->saveline, line_no_of(b->saveline), (void*)b->endline,
                         line_no_of(b->endline), b->id & 0xffff);
            break;
        default:
            std::fprintf(stderr, "type = %s: saveline = 0x%8p (%d), endline = 0x%8p (%d)\n", n,
                         (void*)b->saveline, line_no_of(b->saveline), (void*)b->endline,
                         line_no_of(b->endline));
        }
    }
}

BLOCK* push_method_block(int ids, CLS* cls, int32_t pairs, int32_t data)
{
    BLOCK* b = block_push(BLK_METHOD);
    b->saveline = thisline;
    b->id = ids;
    b->cls = cls;
    b->pairs = pairs;
    b->data = data;
    return b;
}

// ---- scans -------------------------------------------------------------------

static inline uint16_t* code_end() { return cur_code + cur_segment->codesz; }
static inline uint16_t* after(uint16_t* ln) { return ln + ln_length(ln); }

// Lines found by the forward scan, remembered by where the scan began and
// what it looked for, so that a loop entered again and again (WHILE tests
// its condition on its own line each pass) or an IF inside one does not
// walk its body every time. An entry holds only while seg_code_gen is the
// one it was found under: any edit, move, load or unload of code forgets
// them all. Scans that begin outside the current code are not remembered.
struct SCAN_MEMO {
    const uint16_t* from;
    const SEGMENT* seg;
    uint32_t gen;
    int alt1, alt2, open, close;
    uint16_t* found;
};
static SCAN_MEMO scan_memo[64];

static uint16_t* scan_block_end(int alt1, int alt2, int open, int close)
{
    int depth = 0;
    for (uint16_t* p = nextline; p < code_end(); p = after(p)) {
        KV_ASSERT(ln_length(p) >= 3);
        int c = line_stmt_code(p);
        if (c == open) {
            depth++;
            continue;
        }
        if (depth > 0) {
            if (c == close)
                depth--;
            continue;
        }
        if (c == close || (alt1 && c == alt1) || (alt2 && c == alt2))
            return p;
    }
    return nullptr;
}

uint16_t* find_block_end(int alt1, int alt2, int open, int close)
{
    if (!nextline)
        return nullptr;
    if (nextline < cur_code || nextline > code_end())
        return scan_block_end(alt1, alt2, open, close);
    SCAN_MEMO& m = scan_memo[(((uintptr_t)nextline >> 1) ^ (unsigned)open) & 63];
    if (m.from == nextline && m.seg == cur_segment && m.gen == seg_code_gen && m.open == open &&
        m.close == close && m.alt1 == alt1 && m.alt2 == alt2)
        return m.found;
    uint16_t* p = scan_block_end(alt1, alt2, open, close);
    if (p)
        m = SCAN_MEMO{nextline, cur_segment, seg_code_gen, alt1, alt2, open, close, p};
    return p;
}

// The words after the statement code of a line.
static uint16_t* operands(uint16_t* ln)
{
    uint16_t* p = ln + 2;
    if (*p & 0x8000)
        p++;
    if (*p == PDROM)
        p++;
    return p + 1;
}

// Makes the line at p the one being executed, with the token pointer at
// its operands.
static void make_current(uint16_t* p)
{
    thisline = p;
    line_no = ln_number(p);
    nextline = after(p);
    line = operands(p);
}

// ---- FOR / NEXT --------------------------------------------------------------

static void var_ref(int id, int stype, RES* ref)
{
    SYM_ACCESS sa;
    sym_access(id, 0, &sa);
    ref->type = stype | POINTER;
    ref->id = id;
    ref->v.cell = sa.val;
}

static int is_int_var(int t) { return t == VT_INTEGER || t == VT_DINTEGER; }

// The value cell of a FOR loop's variable, as var_ref finds it. NEXT runs
// once a pass: a scalar number of its own (the loop variable nearly always
// is) is read straight from its slot; everything else, and every access
// that is traced, goes the general way. A cell read from the slot is kept
// in the loop's entry b for the NEXTs after.
static int32_t loop_cell(int id, int stype, BLOCK* b)
{
    int cls;
    int32_t cell = u_plain_cell(id, &cls);
    if (cell >= 0 && cls == stype) {
        b->cell = cell;
        b->cell_stamp = bind_stamp_keep;
        return cell;
    }
    RES ref;
    var_ref(id, stype, &ref);
    return ref.v.cell;
}

int xfor(int)
{
    uint16_t* off = line;
    uint16_t* lim = off + *off;
    int id = lim[-3];
    int stype = sym_info(id, nullptr, nullptr);
    KV_ASSERT(stype == VT_INTEGER || stype == VT_DINTEGER || stype == VT_SHORT || stype == VT_REAL);
    int ints = is_int_var(stype);

    line = lim;
    RES l, s;
    int d = xpxa_eval(&l);
    if (d == KW_STEP) {
        d = xpxa_eval(&s);
    } else {
        s.type = VT_INTEGER;
        s.v.i = 1;
    }
    KV_ASSERT(d == EOL);
    int32_t ilim = 0, istep = 0;
    if (ints) {
        ilim = mkint(&l);
        istep = mkint(&s);
    } else {
        mkreal(&l);
        mkreal(&s);
    }

    line = off + 1;
    RES st;
    d = xpxa_eval(&st);
    KV_ASSERT(d == KW_TO);
    RES ref, v;
    var_ref(id, stype, &ref);
    u_load(stype, ref.v.cell, &v);
    line = nextline;

    for (BLOCK* b = block_stack; b; b = b->next)
        if (b->kind == BLK_FOR && b->id == id) {
            block_pop(b, 0);
            break;
        }

    int sign, cmp;
    if (ints) {
        sign = istep > 0 ? 1 : istep < 0 ? -1 : 0;
        int32_t start = mkint(&v);
        cmp = start < ilim ? -1 : start > ilim ? 1 : 0;
    } else {
        sign = m_sign(&s.v.d);
        mkreal(&v);
        cmp = m_cmp(&v.v.d, &l.v.d);
    }
    if ((sign > 0 && cmp <= 0) || (sign < 0 && cmp >= 0) || sign == 0) {
        BLOCK* b = push_loop_entry(BLK_FOR, thisline);
        b->id = id;
        b->stype = stype;
        b->ilimit = ilim;
        b->istep = istep;
        b->whole = 0;
        // The cell NEXT steps, when found the quiet way (nothing traced).
        int cls;
        b->cell = u_plain_cell(id, &cls);
        b->cell_stamp = b->cell >= 0 && cls == stype ? bind_stamp_keep : FOR_NO_CELL;
        if (!ints) {
            b->dlimit = l.v.d;
            b->dstep = s.v.d;
            b->istep = sign;  // a REAL loop keeps its step's sign here
            // A whole limit and step let NEXT count in integers while the
            // variable stays whole, with the same digits and compare.
            int64_t wl, ws;
            b->whole = dec_whole(&l.v.d, &wl) && dec_whole(&s.v.d, &ws) && wl == (int32_t)wl && ws == (int32_t)ws;
            if (b->whole) {
                b->ilimit = (int32_t)wl;
                b->istep = (int32_t)ws;
                b->w.last = DEC{};
                b->w.last.dec_ndgts = 0xff;   // nothing stored yet
                b->w.room = 0;
                // A whole start in the library's form is taken as if a step
                // had stored it, so that the first NEXT finds it kept.
                int64_t x;
                if (b->cell_stamp != FOR_NO_CELL) {
                    DEC v;
                    std::memcpy(&v, memory + b->cell, sizeof v);
                    if (dec_whole(&v, &x) && x == (int32_t)x) {
                        b->w.last = v;
                        b->w.now = (int32_t)x;
                    }
                }
            }
        }
        return 0;
    }
    // The loop does not run: go on after the first NEXT of this variable.
    for (uint16_t* p = nextline; p < code_end(); p = after(p))
        if (line_stmt_code(p) == KW_NEXT && operands(p)[0] == id) {
            nextline = after(p);
            return 0;
        }
    return ERR_FOR_NEXT;
}

// NEXT of an INTEGER or DINTEGER loop variable at cell: whether the loop
// goes on.
static __attribute__((noinline)) bool int_step(const BLOCK* b, int id, int32_t cell)
{
    int64_t n = (int64_t)(int32_t)memory[cell] + b->istep;
    if (n > INT32_MAX || n < INT32_MIN)
        raise_error(ERR_INTEGER_OVERFLOW);
    int32_t now = (int32_t)n;
    if (trace_vars_hook) {
        RES ref;
        ref.type = b->stype | POINTER;
        ref.id = id;
        ref.v.cell = cell;
        ass_ival(&ref, now);
        now = (int32_t)memory[cell];
    } else {
        memory[cell] = (MEMTYPE)now;   // as ass_ival stores it
    }
    return (b->istep > 0 && now <= b->ilimit) || (b->istep < 0 && now >= b->ilimit);
}

__attribute__((noinline)) int next_general()
{
    int id = *line++;
    BLOCK* b = block_stack;
    while (b && !(b->kind == BLK_FOR && b->id == id))
        b = b->next;
    if (!b)
        return ERR_FOR_NEXT;
    if (block_stack != b)
        block_pop(b, 1);
    int32_t cell = loop_cell(id, b->stype, b);
    int go_on;
    if (b->whole && u_step_whole(b->stype, cell, b->istep, &b->w.last, &b->w.now)) {
        b->w.room = 0;   // the digits were built anew
        // A REAL or SHORT counted in whole steps (whole is never set for
        // INTEGER loops).
        int32_t n = b->w.now;
        go_on = (b->istep > 0 && n <= b->ilimit) || (b->istep < 0 && n >= b->ilimit);
    } else if (is_int_var(b->stype)) {
        go_on = int_step(b, id, cell);
    } else {
        DEC now;
        u_step_real(b->stype, cell, id, &b->dstep, &now);
        int sign = b->istep;  // m_sign of the step, kept by FOR
        int cmp = m_cmp(&now, &b->dlimit);
        go_on = (sign > 0 && cmp <= 0) || (sign < 0 && cmp >= 0);
    }
    if (go_on) {
        nextline = after(b->saveline);
        return 0;
    }
    block_pop_top(b);
    return 0;
}

void next_find_body(BLOCK* b)
{
    keep_line(&b->again, after(b->saveline));
}

__attribute__((noinline)) int next_done(BLOCK* b)
{
    block_pop_top(b);
    return 0;
}

int next(int)
{
    return next_in_line();
}

// ---- WHILE, REPEAT, LOOP -----------------------------------------------------

static int condition()
{
    int d;
    int holds = xpxa_truth(&d);
    KV_ASSERT(d == EOL);
    return holds;
}

// The WHILE line an END WHILE went back to and its END WHILE, so that the
// WHILE need not look for its end again. Holds for that line of that
// segment while seg_code_gen stays the same (any edit, move, load or unload
// of code changes it).
static struct {
    const uint16_t* line;
    const SEGMENT* seg;
    uint32_t gen;
    uint16_t* end;
} while_back;

// The pass of the WHILE line running, whose END WHILE is end: into the
// loop or past its end.
static inline __attribute__((always_inline)) int while_pass(uint16_t* end)
{
    if (condition()) {
        BLOCK* b = push_loop_entry(BLK_WHILE, thisline);
        b->endline = end;
        b->body.gen = seg_code_gen - 1;   // no line kept yet
    } else {
        nextline = after(end);
    }
    return 0;
}

int xwhile(int)
{
    uint16_t* end;
    if (while_back.line == thisline && while_back.seg == cur_segment && while_back.gen == seg_code_gen)
        end = while_back.end;
    else
        end = find_block_end(0, 0, KW_WHILE, KW_END_WHILE);
    if (!end)
        return ERR_STRUCT_MATCH;
    return while_pass(end);
}

int xendwhile(int)
{
    if (BLOCK* top = endwhile_usual()) [[likely]]
        return endwhile_kept(top);
    BLOCK* b = find_by_end(BLK_WHILE, thisline);
    if (!b)
        return ERR_STRUCT_NOT_ACTIVE;
    uint16_t* end = b->endline;
    nextline = b->saveline;
    if (block_stack != b)
        block_pop(b, 1);
    // With nothing to serve between the lines the WHILE line runs on at
    // once, its END WHILE known: begun from the loop's entry when it keeps
    // the line.
    const bool kept = kept_line_holds(b->again);
    if (kept ? line_run_on_kept(b->again) : line_run_on(KW_WHILE)) {
        // A condition that is a single relation of two operands runs no
        // statement and looks at no entry: the loop's entry stays on top
        // while it is decided and is kept when the loop goes on, as the
        // WHILE would push it again. On every other way (the loop ends, the
        // condition is of another shape, an error) it goes first.
        int h;
        {
            while_entry_on_top keep(b);
            int d;
            h = xpxa_relation_truth(&d);
            if (h > 0) {
                KV_ASSERT(d == EOL);
                keep.b = nullptr;
                if (!kept) [[unlikely]]
                    keep_line(&b->again, thisline);
                return 0;
            }
            KV_ASSERT(h < 0 || d == EOL);
        }
        // The WHILE line and its end for the next time the line is begun
        // (a loop that goes on needs none: its entry knows the end).
        while_back = {thisline, cur_segment, seg_code_gen, end};
        if (h == 0) {
            nextline = after(end);
            return 0;
        }
        return while_pass(end);
    }
    while_back = {nextline, cur_segment, seg_code_gen, end};
    block_pop_top(b);
    return 0;
}

int endwhile_rest(BLOCK* b, int h)
{
    uint16_t* end = b->endline;
    block_pop_top(b);
    while_back = {thisline, cur_segment, seg_code_gen, end};
    if (h == 0) {
        nextline = after(end);
        return 0;
    }
    return while_pass(end);
}

int xrepeat(int)
{
    uint16_t* end = find_block_end(0, 0, KW_REPEAT, KW_UNTIL);
    if (!end)
        return ERR_STRUCT_MATCH;
    BLOCK* b = block_push(BLK_REPEAT);
    b->saveline = thisline;
    b->endline = end;
    return 0;
}

int xuntil(int)
{
    BLOCK* b = find_by_end(BLK_REPEAT, thisline);
    if (!b)
        return ERR_STRUCT_NOT_ACTIVE;
    block_pop(b, 1);
    if (!condition()) {
        nextline = after(b->saveline);
        return 0;
    }
    block_pop(b, 0);
    return 0;
}

int xloop(int)
{
    uint16_t* end = find_block_end(0, 0, KW_LOOP, KW_END_LOOP);
    if (!end)
        return ERR_STRUCT_MATCH;
    BLOCK* b = block_push(BLK_LOOP);
    b->saveline = thisline;
    b->endline = end;
    return 0;
}

int xexitif(int)
{
    if (!condition())
        return 0;
    uint16_t* end = find_block_end(0, 0, KW_LOOP, KW_END_LOOP);
    if (!end)
        return ERR_STRUCT_MATCH;
    BLOCK* b = find_by_end(BLK_LOOP, end);
    if (!b)
        return ERR_STRUCT_NOT_ACTIVE;
    block_pop(b, 0);
    nextline = after(end);
    return 0;
}

int xendloop(int)
{
    BLOCK* b = find_by_end(BLK_LOOP, thisline);
    if (!b)
        return ERR_STRUCT_NOT_ACTIVE;
    block_pop(b, 1);
    nextline = after(b->saveline);
    return 0;
}

// ---- block IF ------------------------------------------------------------------

int xifblock(int)
{
    int d;
    if (xpxa_truth(&d))  // ends at THEN
        return 0;
    uint16_t* p = find_block_end(KW_ELSE, 0, KW_IF_2, KW_END_IF);
    if (!p)
        return ERR_STRUCT_MATCH;
    nextline = after(p);
    return 0;
}

int xelse(int)
{
    uint16_t* p = find_block_end(0, 0, KW_IF_2, KW_END_IF);
    if (!p)
        return ERR_STRUCT_MATCH;
    nextline = after(p);
    return 0;
}

// ---- SELECT / CASE -----------------------------------------------------------------

static int collate(const char* a, int la, const char* b, int lb)
{
    if (nls_collate_hook)
        return nls_collate_hook(a, la, b, lb);
    int n = la < lb ? la : lb;
    int c = std::memcmp(a, b, (size_t)n);
    if (c)
        return c < 0 ? -1 : 1;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// One CASE value compared with the selector: -1, 0 or 1.
static int case_value(int is_str, int32_t sel, const char* s, int slen)
{
    int w = *line++;
    if (w == KW_CASE_INT) {
        if (is_str)
            raise_error(ERR_CASE_TYPE);
        int32_t v = (int16_t)*line++;
        return sel < v ? -1 : sel > v ? 1 : 0;
    }
    KV_ASSERT(w == KW_STRLIT);
    if (!is_str)
        raise_error(ERR_CASE_TYPE);
    int tw = *line++;
    KV_ASSERT(is_text_block((uint16_t)tw));
    int n = text_len((uint16_t)tw);
    char buf[256];
    text_unpack(buf, line, n);
    line += text_words(n);
    return collate(s, slen, buf, n);
}

// Reads the items of the CASE line at `line`: 1 when one matches.
static int case_matches(int is_str, int32_t sel, const char* s, int slen)
{
    for (;;) {
        int rel = 0;
        if (*line == KW_CASE_LT || *line == KW_CASE_GT)
            rel = *line++;
        int c = case_value(is_str, sel, s, slen);
        int m;
        if (*line == KW_TO) {
            line++;
            int c2 = case_value(is_str, sel, s, slen);
            m = c >= 0 && c2 <= 0;
        } else if (rel == KW_CASE_LT) {
            m = c < 0;
        } else if (rel == KW_CASE_GT) {
            m = c > 0;
        } else {
            m = c == 0;
        }
        if (m)
            return 1;
        int d = *line++;
        if (d == EOL)
            return 0;
        KV_ASSERT(d == KW_COMMA);
    }
}

int xselect(int)
{
    RES r;
    int d = xpxa_eval(&r);
    KV_ASSERT(d == EOL);
    int t = RES_BASETYPE(r.type);
    int is_str = t == VT_STRING || t == RSTRING;
    int32_t sel = 0;
    char* s = nullptr;
    int slen = 0;
    char sbuf[1];
    if (is_str) {
        // The selector is copied: the CASE lines run no expressions, but the
        // string may be a temporary of this statement.
        slen = r.v.s.len;
        s = slen ? new char[(size_t)slen] : sbuf;
        std::memcpy(s, res_chars(&r), (size_t)slen);
    } else {
        sel = mkint(&r);
    }
    struct owner {
        char* p;
        char* keep;
        ~owner() { if (p != keep) delete[] p; }
    } own{s, sbuf};
    for (;;) {
        uint16_t* p = find_block_end(KW_CASE_ELSE, KW_CASE, KW_SELECT, KW_END_SELECT);
        if (!p)
            return ERR_STRUCT_MATCH;
        make_current(p);
        if (line_stmt_code(p) != KW_CASE)
            return 0;
        if (case_matches(is_str, sel, s, slen))
            return 0;
    }
}

int xcase(int)
{
    uint16_t* p = find_block_end(0, 0, KW_SELECT, KW_END_SELECT);
    if (!p)
        return ERR_STRUCT_MATCH;
    nextline = after(p);
    return 0;
}

// ---- WITH ------------------------------------------------------------------------

int xwith(int)
{
    uint16_t* end = find_block_end(0, 0, KW_WITH, KW_END_WITH);
    if (!end)
        return ERR_STRUCT_MATCH;
    int id = *line++;
    KV_ASSERT(id & 0x8000);
    SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    KV_ASSERT(sym_ptype(e->info) == VT_UTYPE && sym_dims(e->info) == 0);
    if (trace_level >= 4) {
        char name[40];
        symid_to_text(cur_segment, (uint16_t)id, name);
        std::fprintf(stderr, "UTYPE %s at %d", name, e->value);
    }
    if (e->value == 0)
        return ERR_NO_DIMENSIONS;
    // An object: header, total, class handle, then its members.
    int32_t hdr = var_slots[e->value];
    BLOCK* b = block_push(BLK_WITH);
    b->saveline = thisline;
    b->endline = end;
    b->id = id;
    b->cls = (CLS*)hnd_get(memory[hdr + 2], HND_CLASS);
    b->pairs = hdr + 3;
    b->data = hdr + 3;
    return 0;
}

int xendwith(int)
{
    BLOCK* b = find_by_end(BLK_WITH, thisline);
    if (!b)
        return ERR_STRUCT_NOT_ACTIVE;
    block_pop(b, 1);
    block_pop(b, 0);
    return 0;
}

// The object of the innermost WITH or method (kind 0), or of the method
// (THIS, kind 1), or the method's object seen as its base class (SUPER, 2).
static int obj_context(int kind, RES* r)
{
    for (BLOCK* b = block_stack; b; b = b->next) {
        if (kind == 0 ? (b->kind == BLK_WITH || b->kind == BLK_METHOD) : (kind == 1 && b->kind == BLK_METHOD)) {
            r->type = RES_OBJECT;
            r->id = b->id;
            r->v.obj.cls = b->cls;
            r->v.obj.dim = 0;
            r->v.obj.pairs = b->pairs;
            r->v.obj.data = b->data;
            return 0;
        }
        if (kind == 2 && b->kind == BLK_METHOD) {
            // SUPER: the method's object seen as its base class.
            CLS* base = cls_base_of(b->cls);
            if (!base)
                raise_error(ERR_UNDEFINED_BASE);
            r->type = RES_OBJECT;
            r->id = b->id;
            r->v.obj.cls = base;
            r->v.obj.dim = 0;
            r->v.obj.pairs = b->pairs;
            r->v.obj.data = b->data;
            return 0;
        }
    }
    return 1;
}

void block_init()
{
    obj_context_hook = obj_context;
}
