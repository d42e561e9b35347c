// Stand-ins for services that other modules of the interpreter provide.
//
// The screen library calls into the start-up, the event layer, the
// softkeys, the forms engine and the message box. Each definition here is
// weak: the module's own definition takes its place as soon as that module
// is part of the program. Until then the stand-ins do what the missing
// module would do when it holds no state (no timers pending, no form
// loaded, no message box open); key actions of a missing subsystem beep,
// as an unassigned key does.
#include <cstdio>
#include <cstdlib>

#include "termio.h"

#define CRT_WEAK __attribute__((weak))

CRT_WEAK int stdin_is_tty = 0;
CRT_WEAK int stdout_is_tty = 0;
CRT_WEAK FILE* record_fp = nullptr;
CRT_WEAK FILE* playback_fp = nullptr;
CRT_WEAK extern const char progname[] = "corvcore";
CRT_WEAK int trace_level = 0;

// Start-up: nothing is open that the exit clean-up would release.
CRT_WEAK void exit_cleanup() {}

CRT_WEAK void sys_beep()
{
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

// Install tree: the configuration directory, "etc" below the working
// directory when no start-up module says otherwise.
CRT_WEAK const char* get_etc_dir()
{
    return "etc";
}

// Event layer: without it no program runs that HALT or ON KEYBD could
// interrupt; the key is refused like an unassigned one.
CRT_WEAK void halt_int() { tt_beep(); }
CRT_WEAK int special_key_int(int key, int slot)
{
    (void)key;
    (void)slot;
    tt_beep();
    return 1;
}
CRT_WEAK void vt_service() {}

// Softkeys: no labels exist to press or switch.
CRT_WEAK void sfk_init_labels() {}
CRT_WEAK void sfk_press(int key)
{
    (void)key;
    tt_beep();
}
CRT_WEAK void sfk_next_set() { tt_beep(); }
CRT_WEAK void sfk_toggle_system() { tt_beep(); }

// Segments: no segment list to print before a core dump.
CRT_WEAK void dump_segments() {}

// Forms and tab stops: no form is loaded (a field action answers "no
// active form", 294), no tab stop is set.
CRT_WEAK int formutil(int action, int kind, int mode, int n)
{
    (void)kind;
    (void)mode;
    (void)n;
    return action <= 0 ? 0 : 294;
}
CRT_WEAK int tab_clear_all() { return 1; }
