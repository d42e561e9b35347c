// The expression evaluator's loop, in line: xpxa_eval runs it, and the
// statement loop runs it itself for its most common statements, so that a
// plain assignment costs no call of its own.
#pragma once

#include "errcodes.h"
#include "exec.h"
#include "kvassert.h"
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
inline __attribute__((always_inline)) int xpxa_run_ops(RES* r)
{
    // The first token is a word of the code (a token word indexes the
    // dispatch rows).
    int tok = *line++;
    sk_exec_fn fn = skeywd_handler((uint16_t)tok);
    xpxa_cur_tok = tok;
    fn(r);
    for (;;) {
        if (xpxa_delim_tok) {
            int d = xpxa_delim_tok;
            xpxa_delim_tok = 0;
            return d;
        }
        // The delimiter after an operation ends the expression with the
        // operation's result, which r holds already: it is neither kept as
        // a temporary nor copied back.
        tok = *line++;
        fn = skeywd_handler((uint16_t)tok);
        if (fn == xpxa_delim)
            return tok;
        KV_ASSERT(nxtmp < STMPS);
        xpxa_tstack[xpxa_tbase + nxtmp++] = *r;
        xpxa_cur_tok = tok;
        fn(r);
    }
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
