// Reading a program image from memory as LOAD reads a file, preparing the
// program as LOAD does and running it in-process for a bounded number of
// lines. Shared by the damaged-file test and the program-file fuzz target:
// whatever a file holds, the reader refuses it with an error or the program
// loads, prepares and runs without a failed internal check.
#pragma once

#include "device.h"
#include "exec.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "kwcodes.h"
#include "modinit.h"
#include "nutil.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progread.h"
#include "progseg.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"
#include "termio.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace loadrun {

inline int lines_run;
inline int line_limit = 300;

// Keyboard input reads an endless supply of lines "1".
inline ssize_t endless_ones(void*, char* buf, size_t n)
{
    static bool newline = false;
    for (size_t i = 0; i < n; i++) {
        buf[i] = newline ? '\n' : '1';
        newline = !newline;
    }
    return (ssize_t)n;
}

inline void count_line()
{
    if (++lines_run > line_limit)
        jump_to(idle_jmp, 1);
}

// Once per process: the pool, the keyword tables, a screen buffer, input,
// and a scratch directory of its own for the file statements.
inline void init()
{
    static bool ready = false;
    if (ready)
        return;
    modules_init();
    heap_init(0);
    skeywd_init();
    pkeywd_init();
    init_msg_defaults();
    if (!curbp)
        curbp = buf_create();
    curbp->w_nrows = 24;
    reset_printers();
    line_hook = count_line;
    line_watch |= LW_HOOK;
    cookie_io_functions_t io{endless_ones, nullptr, nullptr, nullptr};
    tt_set_redirect_stream(fopencookie(nullptr, "r", io));
    idle_mode = 1;
    static char dir[] = "/tmp/corv_loadrun.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        abort();
    // The directory and what the file statements left in it go at exit.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    ready = true;
}

inline void clear_program()
{
    // As LOAD does before it deletes the program: the loops, GOSUBs,
    // calls, handlers and DATA pointer of an earlier run go with it, so
    // no NEXT or RETURN of the next program finds an entry of this one.
    reset_run_state(0);
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
    reset_heap(4);
    // The screen buffer would keep every line printed by earlier runs.
    if (curbp)
        buf_clear(curbp);
    data_line = nullptr;
    num_format = 0;
    default_on = 0;
    on_error_rec.token = 0;
    err_pending = 0;
    line_no = 0;
}

template <class F>
inline int guarded(F&& f)
{
    jmp_frame fr("loadrun");
    jmp_save keep(cur_jmp, &fr);
    int e = frame_run(fr, f);
    err_pending = 0;
    return e;
}

// Reads a whole image into the (cleared) program: 0, or the reader's error
// number. The segments read so far are deleted on failure, as LOAD does.
inline int read_image(const uint8_t* data, size_t size, const uint8_t* digest = nullptr)
{
    clear_program();
    FILE* fp = fmemopen(size ? (void*)data : (void*)"", size ? size : 1, "rb");
    if (!fp)
        return 2;
    if (!size)
        fgetc(fp);
    PROG_HDR h;
    int rc = prog_read_open(fp, &h) ? h.err.no : 0;
    if (!rc && digest && !prog_key_check(&h, digest))
        rc = 62;
    if (!rc && prog_ctx_key(&h)->req > 1)
        rc = 999;
    while (!rc && h.remain > 0)
        if (kv__prog_read_segment(&h, 0))
            rc = h.err.no;
    fclose(fp);
    prog_ctx_clear(&h);
    if (rc)
        clear_program();
    return rc;
}

// Codes whose statements must not run here: they end the process, wait,
// start commands or load other files.
inline bool unsafe_word(uint16_t w)
{
    switch (w) {
    case KW_COMMAND: case KW_QUIT: case KW_QQUIT: case KW_SLEEP:
    case KW_WAIT: case KW_PAUSE: case KW_LOAD: case KW_LOAD_2: case KW_LOAD_SUB: case KW_LOAD_BIN:
    case KW_LOAD_KEY: case KW_LOAD_CLASS: case KW_LOAD_DLL: case KW_CALL_DLL:
    case KW_SCRATCH_A: case KW_SEND_COMMAND_HASH: case KW_RUN:
        return true;
    }
    return false;
}

inline bool safe_to_run()
{
    for (SEGMENT* s = root_segment; s; s = s->link)
        for (int i = 0; i < s->codesz; i++)
            if (unsafe_word(s->code[i]))
                return false;
    return true;
}

// Prepares the program read as LOAD does and, when it holds nothing that
// must not run here, runs it from its first line. 0, or the error that
// stopped the preparation.
inline int prepare_and_run()
{
    if (!root_segment)
        return 0;
    int e = guarded([] {
        seg_make_current(root_segment);
        sys_call(TC_PRERUN_LOAD);
    });
    if (e || !safe_to_run() || !cur_segment || !cur_code)
        return e;
    jmp_frame idle("idle"), run("run");
    jmp_save keep(idle_jmp, &idle);
    jmp_save keep_run(run_jmp, &run);
    jmp_save keep_restart(restart_jmp, &run);
    lines_run = 0;
    nextline = cur_code;
    frame_run(idle, [&] {
        for (;;)
            frame_run(run, [] { run_loop(); });
    });
    err_pending = 0;
    return 0;
}

}  // namespace loadrun
