// The one place that sets the modules up; see modinit.h.
#include "modinit.h"

#include "basic.h"
#include "drv.h"
#include "eol.h"
#include "platform.h"
#include "scrinit.h"
#include "screen.h"
#include "segment.h"
#include "sfk.h"
#include "update.h"
#include "vtimer.h"
#include "output.h"
#include "idle.h"

// What the platform layer asks of the kernel and the screen, and what the
// screen asks of the kernel.
static void platform_init()
{
    platform.exit_cleanup = exit_cleanup;
    platform.halt = halt_int;
    platform.special_key = special_key_int;
    platform.softkey = sfk_press;
    platform.next_softkeys = sfk_next_set;
    platform.toggle_system_keys = sfk_toggle_system;
    platform.dump = dump_segments;
    platform.redraw = scr_redraw;
    platform.screen_size = [](int cols, int lines) {
        scr_cols = cols;
        scr_lines = lines;
    };
    platform.timer_service = vt_service;
    platform.resize = [] { scr_dialog_resize(); };
    platform.fatal = fatal_stop;

    scr_kernel.halt = halt_int;
    scr_kernel.special_key = special_key_int;
    scr_kernel.softkey_event = sfk_int;
    scr_kernel.message = idle_report;
}

void modules_init()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    // The layers below the kernel: what the console calls, and the screen
    // brought up to date before an error jump.
    platform_init();
    update_init();

    // The compiler's hooks into the run time: running and evaluating a
    // typed line, prerun of appended lines, automatic LOAD SUB.
    exec_init();
    load_init();

    // The parts of a call environment are pushed in this order and popped
    // in reverse: report writer, classes, events, files. The modules that
    // follow a moved code block are told in this order too: report writer,
    // then control flow.
    report_init();
    stmt_init();
    timer_init();
    block_init();
    class_init();
    control_init();
    dvpedit_init();
    eol_init();
    file_init();

    // Resuming an interrupted INPUT; ON DELAY waits (timer_init) are
    // resumed through the same chain.
    input_init();

    // The database statements: their reset and the USE lists' part of a
    // call environment (pushed after the files).
    image_init();

    // Workfiles: their entry is freed with the slot that holds them.
    sort_init();

    // The dialog driver client plugs into the dialog switch.
    drv_switch_init();

    // A module added later installs its hooks here with its own *_init().
    // A service whose set-up can fail is set up by basic_main instead, at
    // its place in the start-up, and installs its hooks there: the dialog
    // service (dlg_init sets dlg_stop_prog_hook, idle.h).
}
