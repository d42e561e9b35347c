// Arbitrary bytes as the requests of a debugger front end, against a
// prepared program stopped for the debugger: every request type with
// damaged fields, ids that name nothing, assignments of any text. Error
// replies are fine; crashes, hangs, reads past a message and failed
// internal checks are not.
#include "codegen.h"
#include "device.h"
#include "exec.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "modinit.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "rdebug.h"
#include "rdserver.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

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
    "10 INTEGER I,K(3),M(1:2,0:1)",
    "20 DINTEGER G",
    "30 SHORT H",
    "40 REAL R",
    "50 DIM S$[20],N$(2)[5]",
    "60 TYPE P",
    "70 INTEGER V",
    "80 DIM Q$[4]",
    "90 REAL W(2)",
    "100 END TYPE",
    "110 DIM O AS P",
    "120 END",
};

static void no_terminate() {}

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
        idle_mode = 1;
        remote_debug_terminate = no_terminate;
        ready = true;
    }
    if (size > 65536)
        return 0;
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
    reset_heap(4);
    for (const char* l : program)
        if (guarded([&] { enter_line(l, (int)std::strlen(l), 0); }) != 0)
            abort();
    root_segment->fname = strdup("FUZZ");   // breakpoints bind to it
    line_no = 0;
    if (guarded([&] { enter_segment(root_segment, nullptr, 0); }) != 0)
        abort();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    if (rdebug_setup() != 0 || rdebug_setup_fd(sv[1]) != 0)
        abort();
    // The front end's side: the requests, then the end of its stream; the
    // replies are read away at the same time so that no send blocks.
    int fe = sv[0];
    std::thread writer([fe, data, size] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fe, data + done, size - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        shutdown(fe, SHUT_WR);
    });
    std::thread reader([fe] {
        static char buf[65536];
        while (read(fe, buf, sizeof buf) > 0)
            ;
    });
    // Stopped before the first line, as after "-rfd"; sessions run until
    // the requests run out.
    uint16_t* first = cur_code;
    for (int i = 0; i < 64 && rdebug_notify(first, RDN_LINE); i++)
        rdebug_enter();
    remote_debug_close();
    writer.join();
    reader.join();
    close(fe);
    err_pending = 0;
    return 0;
}
