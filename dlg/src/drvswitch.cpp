// The driver client as the dialog switch sees it: the request calls on the
// connection "TAV" with the protocol memory of the switch, the connection
// settings behind the pseudo-attributes, and the driver reader of
// description files that a driver cannot open itself.
#include <cstring>

#include "device.h"
#include "dlg.h"
#include "dmload.h"
#include "drv.h"

#define TAV "TAV"
#define DRV_MEMORY 8192

// ---- the driver reader ---------------------------------------------------------

static dlg_status reader_new(void* ctx, const char* p, const char* c) { return drv_new((const char*)ctx, p, c); }
static dlg_status reader_set(void* ctx, const char* p, const dlg_value& v)
{
    return drv_set((const char*)ctx, p, v);
}
static dlg_status reader_del(void* ctx, const char* p) { return drv_del((const char*)ctx, p); }

dlg_status drv_load_file(const char* name, const char* file, std::string* msg, int* line)
{
    dl_target t = {true, reader_new, reader_set, reader_del, (void*)name};
    return dm_load_into(t, file, msg, line);
}

// ---- switch operations --------------------------------------------------------------

static dlg_status op_start(const char* target, int argc, const char* const* argv)
{
    return drv_start(TAV, target, DRV_MEMORY, argc, argv);
}

static dlg_status op_attach(int fd, char* target, int textsz) { return drv_attach(TAV, fd, DRV_MEMORY, target, textsz); }
// The dialog printer goes with the driver that serves it.
static dlg_status op_stop()
{
    dev_release_dlg_printer();
    return drv_stop(TAV);
}
static void op_disconnect() { drv_disconnect(TAV); }
static dlg_status op_get(const char* path, dlg_value* out) { return drv_get(TAV, path, out); }
static dlg_status op_set(const char* path, const dlg_value& v) { return drv_set(TAV, path, v); }
static dlg_status op_new(const char* path, const char* cls) { return drv_new(TAV, path, cls); }
static dlg_status op_del(const char* path) { return drv_del(TAV, path); }
static dlg_status op_load(const char* file, std::string* msg, int* line) { return drv_load(TAV, file, msg, line); }
static dlg_status op_draw(const char* path) { return drv_draw(TAV, path); }
static dlg_status op_do(const char* path, int* rule, std::string* opath) { return drv_do(TAV, path, rule, opath); }
static dlg_status op_help(const char* tag) { return drv_help(TAV, tag); }

static dlg_status op_func(const char* name, int argc, const dlg_value* argv, dlg_value* out)
{
    return drv_func(TAV, name, argc, argv, out);
}

static dlg_status op_rule(const char* name, const char* path, int argc, const dlg_value* argv, dlg_value* out)
{
    return drv_rule(TAV, name, path, argc, argv, out);
}

static dlg_status op_popup(int x, int y, const std::string& title, const std::string& text, int nbuttons,
                           const std::string* buttons, int* button)
{
    return drv_popup(TAV, x, y, title, text, nbuttons, buttons, *button, button);
}

// The connection settings: get (set 0) or set one; ".read_keepalive" asks
// the driver for its keepalive interval after a start.
static int op_setting(const char* name, int set, int value)
{
    if (!std::strcmp(name, ".read_keepalive"))
        return drv_read_keepalive(TAV);
    if (!std::strcmp(name, ".timeout")) {
        if (set)
            drv_set_timeout(value);
        return drv_get_timeout();
    }
    if (!std::strcmp(name, ".keepalive")) {
        if (set)
            drv_set_keepalive(TAV, value);
        return drv_get_keepalive();
    }
    if (!std::strcmp(name, ".async")) {
        return set ? drv_async(TAV, value) : 0;
    }
    if (!std::strcmp(name, ".async_status"))
        return drv_async_error();
    if (!std::strcmp(name, ".debug")) {
        drv_set_debug(value);
        return 0;
    }
    return 0;
}

static const dlg_driver_ops drv_ops = {
    op_start, op_attach, op_stop, op_disconnect, op_get,  op_set,   op_new,   op_del,    op_load,
    op_draw,  op_do,     op_help, op_func,       op_rule, op_popup, op_setting,
};

void drv_switch_init() { dlg_driver = &drv_ops; }
