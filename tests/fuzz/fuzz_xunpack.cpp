// XUNPACK on arbitrary text: into the variables of the segment, and into a
// list. Errors are fine; crashes, reads past the text and failed internal
// checks are not.
#include "codegen.h"
#include "device.h"
#include "exec.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"
#include "xpxa.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

template <class F>
static int guarded(F&& f)
{
    jmp_frame fr("fuzz");
    jmp_save keep(cur_jmp, &fr);
    int e = frame_run(fr, f);
    err_pending = 0;
    return e;
}

static const char* const program[] = {
    "10 INTEGER I,K(3)",
    "20 DINTEGER G",
    "30 SHORT H",
    "40 DIM S$[2048],T$[8],N$(2)[5]",
    "50 XUNPACK S$",
    "60 XUNPACK S$ FROM K(*),T$,N$(1)",
    "70 END",
};

// The cells of S$ after the program has been prepared.
static int32_t string_cell()
{
    for (int32_t ofs = 0; ofs < cur_segment->symsz;) {
        const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(cur_segment->symtab + ofs);
        int len = sym_len(e->info);
        if (len < 2)
            break;
        char name[64];
        symid_to_text(cur_segment, make_symid(ofs), name);
        if (std::strcmp(name, "S$") == 0) {
            SYM_ACCESS sa;
            sym_access(make_symid(ofs), 0, &sa);
            return sa.val;
        }
        ofs += len;
    }
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready;
    if (!ready) {
        heap_init(0);
        skeywd_init();
        pkeywd_init();
        init_msg_defaults();
        curbp = buf_create();
        curbp->w_nrows = 24;
        reset_printers();
        idle_mode = 1;  // END goes back to the command loop
        ready = true;
    }
    if (size < 1 || size > 2049)
        return 0;
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
    reset_heap(4);
    for (const char* l : program)
        if (guarded([&] { enter_line(l, (int)std::strlen(l), 0); }) != 0)
            abort();
    line_no = 0;
    if (guarded([&] { enter_segment(root_segment, nullptr, 0); }) != 0)
        abort();
    int32_t cell = string_cell();
    memory[cell] = (MEMTYPE)(size - 1);
    std::memcpy(str_chars(cell), data + 1, size - 1);
    // Runs one of the two XUNPACK lines.
    jmp_frame idle("idle");
    jmp_save keep(idle_jmp, &idle);
    nextline = cur_code;
    int skip = (data[0] & 1) ? 5 : 4;
    for (int i = 0; i < skip; i++)
        nextline += ln_length(nextline);
    frame_run(idle, [] { run_loop(); });
    err_pending = 0;
    return 0;
}
