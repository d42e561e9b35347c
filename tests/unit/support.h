// Set-up shared by the unit tests that store program text and run it
// through the statement engine: the pool and keyword tables, a screen
// buffer, an empty main segment, and running the stored program.
#pragma once

#include "codegen.h"
#include "device.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "list.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

// Runs f under a frame of its own: 0, or the error raised inside it.
template <class F>
inline int catch_error(F&& f)
{
    jmp_frame fr("test");
    jmp_save keep(cur_jmp, &fr);
    return frame_run(fr, f);
}

// Once per test suite: the pool, both keyword tables and the messages.
inline void init_engine()
{
    heap_init();
    skeywd_init();
    pkeywd_init();
    init_msg_defaults();
}

// A screen buffer for what statements typed at the keyboard display.
inline void init_screen()
{
    if (!curbp)
        curbp = buf_create();
    curbp->w_nrows = 24;
    reset_printers();
}

// No segment left and a fresh pool.
inline void clear_program()
{
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
    reset_heap(4);
}

// The listing of every segment in memory, one line each.
inline std::string program_listing()
{
    std::string s;
    for (SEGMENT* g = root_segment; g; g = g->link)
        for (int o = 0; g->code && o < g->codesz; o += ln_length(g->code + o)) {
            s += list_line(g, g->code + o, 0);
            s += "\n";
        }
    return s;
}

// Stores the numbered lines of a program; stops at the first that fails.
inline void store_lines(std::initializer_list<const char*> lines)
{
    for (const char* l : lines) {
        int r = -1;
        int e = catch_error([&] { r = enter_line(l, (int)strlen(l), 0); });
        ASSERT_EQ(e, 0) << l;
        ASSERT_EQ(r, 1) << l << ": " << cg_errmsg;
    }
}

// Prepares and runs the main segment; the error that ended the run (5
// after the last line), or minus the error of the preparation.
inline int run_main()
{
    line_no = 0;
    int e = catch_error([&] { enter_segment(root_segment, nullptr, 0); });
    if (e) {
        err_pending = 0;
        return -e;
    }
    jmp_frame idle("idle");
    jmp_save keep(idle_jmp, &idle);
    nextline = cur_code;
    frame_run(idle, [] { run_loop(); });
    err_pending = 0;
    return err_no;
}
