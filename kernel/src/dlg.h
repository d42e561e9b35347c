// Dialog switch: every dialog operation goes either to the local dialog
// manager or to a dialog driver that has plugged in (dlg_driver); the
// screen hook; the callback into the running program.
#pragma once

#include <string>

#include "dmobj.h"

// Switch states.
enum { DS_LOCAL = 0, DS_DRIVER = 1, DS_COMMAND_LINE = 2, DS_ATTACHED = 3 };

// The request calls of a dialog driver client. A client that is linked in
// sets dlg_driver at start-up; without one every driver start fails and
// the local manager serves everything.
struct dlg_driver_ops {
    // Start a driver from its first word and the further words, attach
    // an inherited connection (writing its address into text); stop it.
    dlg_status (*start)(const char* driver, int argc, const char* const* argv);
    dlg_status (*attach)(int fd, char* text, int textsz);
    dlg_status (*stop)();               // the STOP request
    void (*disconnect)();
    dlg_status (*get)(const char* path, dlg_value* out);
    dlg_status (*set)(const char* path, const dlg_value& v);
    dlg_status (*new_)(const char* path, const char* cls);
    dlg_status (*del)(const char* path);
    dlg_status (*load)(const char* file, std::string* msg, int* line);
    dlg_status (*draw)(const char* path);
    dlg_status (*do_)(const char* path, int* rule, std::string* opath);
    dlg_status (*help)(const char* tag);
    dlg_status (*func)(const char* name, int argc, const dlg_value* argv, dlg_value* out);
    dlg_status (*rule)(const char* name, const char* path, int argc, const dlg_value* argv, dlg_value* out);
    dlg_status (*popup)(int x, int y, const std::string& title, const std::string& text, int nbuttons,
                        const std::string* buttons, int* button);
    // Connection settings: the pseudo-attributes ".timeout", ".keepalive",
    // ".async", ".async_status" and ".debug".
    int (*setting)(const char* name, int set, int value);
};
extern const dlg_driver_ops* dlg_driver;

int dlg_init();
int dlg_attach(int fd);
int dlg_connect(const char* fspec);
int dlg_state();
int dlg_is_printer_driver();

dlg_status dlg_get(const char* path, dlg_value* out);
dlg_status dlg_set(const char* path, const dlg_value& v);
dlg_status dlg_new(const char* path, const char* cls);
dlg_status dlg_del(const char* path);
dlg_status dlg_load(const char* file, std::string* msg, int* line);
dlg_status dlg_draw(const char* path);
dlg_status dlg_do(const char* path, int* rule, std::string* opath);
dlg_status dlg_help(const char* tag);
// 1004 (an error number) without a driver.
int dlg_func(const char* name, int argc, const dlg_value* argv, dlg_value* out);
int dlg_rule(const char* name, const char* path, int argc, const dlg_value* argv, dlg_value* out);
// -1: the caller shows the text-mode box; else 0 or an error number.
int dlg_popup(int x, int y, const char* desc, int len, int* button);
int dlg_screen_ctl(int mode);
dlg_status dlg_stop();
void dlg_stop_prog(int keep);

// The start of DLG DRAW, DLG DO and DLG HELP: screen updating off,
// dialogs shown, a damaged screen repaired.
void dlg_preamble();
int dlg_callback_fn(const char* fn, const char* path, int ev);
