// NEXT in line: the statement loop runs the usual pass of a FOR loop
// itself, without a call; block.cpp runs the same for NEXT met any other
// way.
#pragma once

#include <cstdint>

#include "block.h"
#include "control.h"
#include "exec.h"
#include "heap.h"
#include "nutil.h"
#include "progseg.h"
#include "segment.h"
#include "trace.h"
#include "xpxa_loop.h"

// NEXT in general: the entry of the variable wherever it is on the stack,
// its cell found again, every type and every step.
int next_general();
// The end of the loop of the top entry b after its last pass.
int next_done(BLOCK* b);
// The usual step of the whole-counted loop of b once its room is used up
// (u_step_whole_other for b's variable, step and limit).
int next_whole_other(BLOCK* b);

// Finds the first line of the body of the FOR loop of b, as the statement
// loop would begin it after b's opening line, and keeps it in b; keeps
// nothing when that line is not one the loop could begin.
void next_find_body(BLOCK* b);

// The step of the usual NEXT of the variable id: its FOR entry b on top of
// the stack with the cell it kept still the variable's, nothing tracing
// it, and a step that needs no more than adding (an INTEGER's that stays
// in range, a whole-counted REAL's from the value it stored last). 1 when
// the loop goes on, 0 when the variable has passed the limit (the entry
// stays), -1 with nothing changed for every other NEXT, or anything in
// doubt, which is next_general's.
// next_usual_step for b known to be the FOR entry of the variable on top
// of the stack.
inline __attribute__((always_inline)) int next_step_of(BLOCK* b)
{
    if (b->cell_stamp == bind_stamp && !trace_vars_hook) [[likely]] {
        int32_t n;
        if (b->whole) {
            // The type and limit are read only when the room is used up.
            const int s = u_step_whole_quick(b->cell, b->istep, &b->w);
            if (s == U_STEP_ROOM_OUT) [[unlikely]]
                return next_whole_other(b);
            return s;
        } else if (b->stype == VT_INTEGER || b->stype == VT_DINTEGER) {
            int64_t s = (int64_t)(int32_t)memory[b->cell] + b->istep;
            if (s != (int32_t)s)
                return -1;   // next_general raises the overflow
            n = (int32_t)s;
            memory[b->cell] = (MEMTYPE)n;   // as ass_ival stores it
        } else {
            return -1;
        }
        return (b->istep > 0 && n <= b->ilimit) || (b->istep < 0 && n >= b->ilimit);
    }
    return -1;
}

inline __attribute__((always_inline)) int next_usual_step(BLOCK* b, int id)
{
    if (b && b->kind == BLK_FOR && b->id == id) [[likely]]
        return next_step_of(b);
    return -1;
}

// The loop of b goes on after the usual NEXT (line after its operand):
// with a pass, when b keeps its body's first line, *pass is b and
// nextline is left as it was, for the statement loop to begin that line
// from b (as the line at nextline would have begun).
template <bool with_pass>
inline __attribute__((always_inline)) void next_go_on(BLOCK* b, BLOCK** pass)
{
    if (with_pass) {
        if (kept_line_holds(b->again)) [[likely]] {
            *pass = b;
            return;
        }
        next_find_body(b);
    }
    nextline = b->saveline + ln_length(b->saveline);
}

// The usual NEXT in line (next_usual_step); everything else is
// next_general's, from the state as it was. With a pass: as next_go_on.
template <bool with_pass = false>
inline __attribute__((always_inline)) int next_in_line(BLOCK** pass = nullptr)
{
    BLOCK* b = block_stack;
    int s = next_usual_step(b, (int)*line);
    if (s < 0)
        return next_general();
    line++;
    if (s) {
        next_go_on<with_pass>(b, pass);
        return 0;
    }
    return next_done(b);
}

// The usual END WHILE in line, the one of the loop on top of the stack
// whose entry keeps its WHILE line (xendwhile takes every other).

// The rest of the END WHILE of the WHILE loop b on top of the stack once
// its WHILE line has begun from b and h is what xpxa_relation_at gave for
// its condition, when not that the loop goes on: the entry goes, and the
// WHILE runs as xendwhile runs it.
int endwhile_rest(BLOCK* b, int h);

// Pops the WHILE entry b on top when the scope ends unless b is cleared:
// an error of the condition leaves the loop as the WHILE line's error.
struct while_entry_on_top {
    BLOCK* b;
    explicit while_entry_on_top(BLOCK* top) : b(top) {}
    while_entry_on_top(const while_entry_on_top&) = delete;
    while_entry_on_top& operator=(const while_entry_on_top&) = delete;
    ~while_entry_on_top()
    {
        if (b) [[unlikely]]
            block_pop_top(b);
    }
};

// The END WHILE at thisline of the WHILE loop b on top of the stack whose
// entry keeps its WHILE line, with nothing to be served between the lines:
// that line begins from the entry and a condition that is a single
// relation is decided at once; the entry stays when the loop goes on (then
// *on is set, nextline being the line after the WHILE line). Anything
// else is endwhile_rest's.
inline __attribute__((always_inline)) int endwhile_kept(BLOCK* b, bool* on = nullptr)
{
    const KEPT_LINE& e = b->again;
    restart_flag = RF_LINE;   // the END WHILE line's end, as the loop's
    thisline = e.at;
    line_no = e.no;
    nextline = e.next;
    command_depth = 0;
    line = e.ops;
    if (heap.temp | heap.v_temp) [[unlikely]]
        free_temps();
    int h;
    {
        while_entry_on_top keep(b);
        int d;
        h = xpxa_relation_at<false>(&d);
        if (h > 0) [[likely]] {
            KV_ASSERT(d == EOL);
            keep.b = nullptr;
            if (on)
                *on = true;
            return 0;
        }
        KV_ASSERT(h < 0 || d == EOL);
        keep.b = nullptr;
    }
    return endwhile_rest(b, h);
}

// Whether the END WHILE at thisline is the usual one endwhile_kept runs:
// its loop's entry on top keeping the WHILE line, nothing to be served.
inline __attribute__((always_inline)) BLOCK* endwhile_usual()
{
    BLOCK* b = block_stack;
    if (b && b->kind == BLK_WHILE && b->endline == thisline && kept_line_holds(b->again) &&
        !line_attn.load(std::memory_order_relaxed)) [[likely]]
        return b;
    return nullptr;
}
