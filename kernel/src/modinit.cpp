// The one place that sets the modules up; see modinit.h.
#include "modinit.h"

#include "drv.h"

void modules_init()
{
    static bool done = false;
    if (done)
        return;
    done = true;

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

    // A module added later installs its hooks here with its own *_init():
    // the dialog service sets dlg_stop_prog_hook (idle.h).
}
