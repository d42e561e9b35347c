// The expression evaluator's loop, in line: xpxa_eval runs it, and the
// statement loop runs it itself for its most common statements, so that a
// plain assignment costs no call of its own.
#pragma once

#include "errcodes.h"
#include "exec.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "numeric.h"
#include "skeywd.h"
#include "stackroom.h"
#include "xpxa.h"

#define TSTACK_SIZE (STMPS * 32)

// The frames of the temporaries are stacked (xpxa.cpp).
extern int xpxa_delim_tok;   // the delimiter that ended the expression
extern int xpxa_cur_tok;     // the token whose handler runs

// Restores the outer expression's frame on every way out of an evaluation.
struct xpxa_eval_frame {
    int base, n, delim;
    // Outside every evaluation nxtmp is 0 (each frame puts it back), so a
    // nested expression starts above the outer one's results and the first
    // one at the bottom.
    xpxa_eval_frame() : base(xpxa_tbase), n(nxtmp), delim(xpxa_delim_tok) { xpxa_tbase += nxtmp; }
    ~xpxa_eval_frame()
    {
        xpxa_tbase = base;
        nxtmp = n;
        xpxa_delim_tok = delim;
    }
    xpxa_eval_frame(const xpxa_eval_frame&) = delete;
    xpxa_eval_frame& operator=(const xpxa_eval_frame&) = delete;
};

// The operations of the expression at `line` into r, in a frame made
// ready for it (room checked, no temporaries, no delimiter); returns the
// delimiter token and leaves `line` after it. The frame ends as it began:
// the caller puts nxtmp back.
// xpxa_run_ops_at: the same for the expression at p, line not yet set
// (the statement loop has the word in hand). ends_line: the expression is
// the statement loop's assignment, whose delimiter ends its line; when it
// follows the first operation, the usual case, `line` is left at it, as
// nothing reads it once the line has run.
template <bool ends_line = false>
inline __attribute__((always_inline)) int xpxa_run_ops_at(RES* r, uint16_t* p)
{
    // The first token is a word of the code (a token word indexes the
    // dispatch rows).
    int tok = *p;
    line = p + 1;
    xpxa_cur_tok = tok;
    sk_exec_fn fn = skeywd_handler((uint16_t)tok);
    fn(r);
    if (ends_line && !xpxa_delim_tok) {
        uint16_t* q = line;
        tok = *q;
        xpxa_cur_tok = tok;
        fn = skeywd_handler((uint16_t)tok);
        if (fn == xpxa_delim) [[likely]]
            return tok;
        line = q + 1;
        goto operation;
    }
    for (;;) {
        if (xpxa_delim_tok) {
            int d = xpxa_delim_tok;
            xpxa_delim_tok = 0;
            return d;
        }
        // The delimiter after an operation ends the expression with the
        // operation's result, which r holds already: it is neither kept as
        // a temporary nor copied back.
        // The token is noted before its row is read, a delimiter's as
        // well: the word is only read by a handler as it begins, as after
        // a nested evaluation. The frame's entries lie at or above 0.
        tok = *line++;
        xpxa_cur_tok = tok;
        fn = skeywd_handler((uint16_t)tok);
        if (fn == xpxa_delim)
            return tok;
    operation:
        KV_ASSERT(nxtmp < STMPS);
        xpxa_tstack[(unsigned)(xpxa_tbase + nxtmp++)] = *r;
        fn(r);
    }
}

inline __attribute__((always_inline)) int xpxa_run_ops(RES* r)
{
    return xpxa_run_ops_at(r, line);
}

// Whether an evaluation begun here has room: for the temporaries of its
// frame and for the C stack that the nesting (FN calls, statements that
// run statements) takes.
#define XPXA_ROOM_HERE() (!(xpxa_tbase + nxtmp + STMPS > TSTACK_SIZE || STACK_EXHAUSTED()))

// xpxa_eval: the expression at `line` into r; returns the delimiter token
// and leaves `line` after it.
inline __attribute__((always_inline)) int xpxa_eval_in_line(RES* r)
{
    // Evaluations nested too deep raise 2.
    if (!XPXA_ROOM_HERE())
        raise_error(ERR_MEMORY);
    xpxa_eval_frame keep;
    xpxa_delim_tok = 0;
    nxtmp = 0;
    return xpxa_run_ops(r);
}

// The relations' handlers in code order (xpxa.cpp).
extern const sk_exec_fn xpxa_relation_fns[6];

// A condition that is a single relation of two symbols, the most common
// one, is decided without an evaluation: no operation before it leaves a
// temporary, and its result is only the truth. The relation's own handler
// fetches and compares the operands as it does in an expression. Anything
// else is evaluated. 1 or 0, or -1 with nothing read when the condition is
// of any other shape. room_known: the caller runs in a frame that has room
// for an evaluation (the statement loop's shared one); otherwise the lack
// of it raises 2 as an evaluation would.
template <bool room_known>
inline __attribute__((always_inline)) int xpxa_relation_at(int* delim)
{
    // For each relation, the orders it holds for: bit 0 less, bit 1 equal,
    // bit 2 greater.
    constexpr unsigned holds = 0b001 | 0b011 << 3 | 0b100 << 6 | 0b110 << 9 | 0b010 << 12 | 0b101 << 15;
    const uint16_t* p = line;
    unsigned k = (unsigned)p[0] - KW_NLT;
    if (k <= KW_NNE - KW_NLT && (k & 3) == 0 && (p[1] & p[2] & 0x8000)) {
        k >>= 2;
        int d = p[3];
        if (skeywd_handler(p[0]) == xpxa_relation_fns[k] && skeywd_handler((uint16_t)d) == xpxa_delim) {
            if (!room_known && !XPXA_ROOM_HERE())
                raise_error(ERR_MEMORY);
            line++;
            int c = num_order();
            KV_ASSERT(line == p + 3);
            line++;
            *delim = d;
            return (int)(holds >> (3 * k + (unsigned)((c > 0) - (c < 0) + 1))) & 1;
        }
    }
    return -1;
}

int is_not_zero(RES* r);

// xpxa_truth in line: the condition at `line` (IF, WHILE, UNTIL), 1 when it
// holds, 0 when not; the delimiter token into *delim and `line` after it.
inline __attribute__((always_inline)) int xpxa_truth_in_line(int* delim)
{
    int h = xpxa_relation_at<false>(delim);
    if (h >= 0)
        return h;
    RES r;
    *delim = xpxa_eval_in_line(&r);
    // A relation or a logical operation leaves an INTEGER of its own.
    return r.type == VT_INTEGER ? r.v.i != 0 : is_not_zero(&r);
}
