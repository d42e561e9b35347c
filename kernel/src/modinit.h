// Setting the modules up.
//
// Modules that serve one another through hooks (function pointers a lower
// module calls without knowing who answers) install them in their *_init().
// modules_init() calls every one of them, in the order written in
// modinit.cpp; basic_main calls it before anything else, and the unit tests
// call it from their shared main, so a test sees the same wiring as the
// program. A second call does nothing.
#pragma once

void modules_init();

// The installers, each defined in its module.
void exec_init();
void load_init();
void report_init();
void stmt_init();
void timer_init();
void block_init();
void class_init();
void control_init();
void dvpedit_init();
void eol_init();
void file_init();
void input_init();
void image_init();
void sort_init();
