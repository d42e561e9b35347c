// What the platform layer asks of the layers above it.
//
// The console and the process stop need the interpreter (break key,
// special keys, the exit-time clean-up, the dump of a crashed run, the
// timers) and the screen (redraw, softkeys, the terminal size). The platform layer knows
// none of them: the kernel fills this record in at start-up
// (modules_init), and an empty entry means nobody asked for the event, so
// the platform layer works on its own in tools and tests.
#pragma once

struct platform_callbacks {
    void (*exit_cleanup)();                 // before the process ends
    void (*halt)();                         // the break key while a program runs
    int (*special_key)(int key, int slot);  // an ON KEY key of the special-key table
    void (*softkey)(int key);               // F1..F8
    void (*next_softkeys)();                // the softkey-set key
    void (*toggle_system_keys)();           // the softkey-set key after ESC
    void (*beep)();                         // an unassigned key
    void (*dump)(const char* title);        // a crashed run, before the core dump
    void (*redraw)();                       // the redraw key
    void (*screen_size)(int cols, int lines);  // the terminal's size at set-up
    void (*timer_service)();                // a wait for a key ended by an interrupt
    void (*resize)();                       // the terminal was resized during a wait for a key
    // A fatal stop (see platform_fatal); must not return.
    void (*fatal)(int status, const char* text);
};

extern platform_callbacks platform;

// Ends the process after a fatal condition of the platform layer: text is
// the whole message line. Goes through platform.fatal, which gives the
// terminal back first; without it the text goes to the standard error
// stream before exit(status).
[[noreturn]] void platform_fatal(int status, const char* text);
