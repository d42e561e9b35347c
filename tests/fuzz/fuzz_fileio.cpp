// READ # and PRINT # on data files from outside: the input is a data file
// (with or without a header) that fixed programs read item by item into
// every kind of variable, peek at with TYP and SLEN, and write into at
// positions taken from the input. Errors are fine; crashes, hangs, reads
// past the file and failed internal checks are not.
#include "codegen.h"
#include "device.h"
#include "exec.h"
#include "file.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "nutil.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"
#include "modinit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static int lines_run;

static void count_line()
{
    if (++lines_run > 500)
        jump_to(idle_jmp, 1);
}

template <class F>
static void guarded(F&& f)
{
    jmp_frame fr("fuzz");
    jmp_save keep(cur_jmp, &fr);
    frame_run(fr, f);
    err_pending = 0;
}

static void run_main()
{
    bool entered = false;
    guarded([&] {
        enter_segment(root_segment, nullptr, 0);
        entered = true;
    });
    if (!entered)
        return;
    jmp_frame idle("idle"), run("run");
    jmp_save keep(idle_jmp, &idle);
    jmp_save keep_run(run_jmp, &run);
    jmp_save keep_restart(restart_jmp, &run);
    lines_run = 0;
    nextline = cur_code;
    frame_run(idle, [&] { frame_run(run, [] { run_loop(); }); });
    err_pending = 0;
}

// Each program reads on after an error through ON ERROR, so one input
// reaches many items; the line limit ends it.
static const char* const k_programs[] = {
    "10 DIM A$[40],B$[3]\n20 INTEGER I\n30 DINTEGER D\n40 SHORT S\n50 ASSIGN #1 TO \"F\";READONLY\n"
    "60 ON ERROR GOTO 80\n70 READ #1;X,A$,I,D,S,B$,A$[2,5],B$[2]\n80 T=TYP(1)+SLEN(1)+TYP(-1)\n90 GOTO 70\n",
    "10 DIM A$[300]\n20 ASSIGN #1 TO \"F\";READONLY\n30 ON ERROR GOTO 50\n40 READ #1,R,W;A$\n"
    "50 R=R+1\n60 W=W+7\n70 READ #1,R;X\n80 GOTO 40\n",
    "10 DIM A$[300],C(3)\n20 INTEGER I\n30 ASSIGN #1 TO \"F\";EXCLUSIVE\n40 ON ERROR GOTO 80\n"
    "50 R=R+1\n60 PRINT #1,R;A$,X,I,C(*) END\n70 PRINT #1,R,3;\"abcdefghijklmnopq\"\n80 READ #1;X,A$,I\n"
    "90 IF R<20 THEN 50\n100 RESET #1\n110 PRINT #1;A$\n",
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static bool ready;
    if (!ready) {
        heap_init(0);
        skeywd_init();
        pkeywd_init();
        init_msg_defaults();
        curbp = buf_create();
        curbp->w_nrows = 24;
        reset_printers();
        line_hook = count_line;
        idle_mode = 1;
        char dir[] = "/tmp/fuzz_fileio.XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0)
            abort();
        ready = true;
    }
    if (size < 1 || size > 8192)
        return 0;
    FILE* fp = std::fopen("F.DATA", "wb");
    if (!fp)
        return 0;
    std::fwrite(data + 1, 1, size - 1, fp);
    std::fclose(fp);

    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
    reset_heap(4);
    reset_files(1);
    on_error_rec.token = 0;
    err_pending = 0;
    line_no = 0;
    std::string text = k_programs[data[0] % (sizeof k_programs / sizeof k_programs[0])];
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        std::string l = text.substr(pos, e - pos);
        pos = e + 1;
        guarded([&] { enter_line(l.data(), (int)l.size(), 0); });
    }
    if (root_segment)
        run_main();
    reset_files(1);
    return 0;
}
