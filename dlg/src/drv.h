// Dialog driver client: the DMDRV request calls on the one named driver
// connection, the connection itself (direct, inherited, or started through
// a RUNSRV service that makes the driver call back), and the lookups in
// "corv.ini".
//
// Every request call takes the connection name first and returns a dialog
// status: 0, a status of the driver (1 to 14), or one of the client's own.
#pragma once

#include <cstdint>
#include <string>

#include "dmobj.h"

enum {
    DRV_START_FAILED = 31,   // driver not reached, or bad driver address
    DRV_BAD_MEMORY = 32,     // protocol memory 0 or buffer not allocated
    DRV_NOT_CONNECTED = 33,  // no connection of that name
    DRV_OVERFLOW = 34,       // request data does not fit
    DRV_BROKEN = 35,         // connection lost, bad length, timeout
    DRV_PROTOCOL = 36,       // response not understood or rejected
};

// Request and response codes.
enum {
    DMDRV_STOP = 2,
    DMDRV_DEBUG = 3,
    DMDRV_NEW = 4,
    DMDRV_DEL = 5,
    DMDRV_SET = 6,
    DMDRV_GET = 7,
    DMDRV_LOAD = 8,
    DMDRV_DRAW = 9,
    DMDRV_DO = 10,
    DMDRV_STATUS = 12,
    DMDRV_POPUP = 13,
    DMDRV_RULE = 14,
    DMDRV_FUNC = 15,
    DMDRV_ASYNC = 16,
    DMDRV_HELP = 17,
    DMDRV_NOP = 18,
};

// Value types on the wire.
enum { DRV_VOID = 0, DRV_INT = 1, DRV_STRING = 2 };

#define DRV_NPARAM 19
#define DRV_HDR 92          // length words, error, code and parameters
#define DRV_MAX_ARG 8
#define DRV_BUF_EXTRA 120   // buffer = protocol memory + this

// ---- message codec (also used by the driver program) ----------------------

// One field of a message: an integer word, a string (sent with its zero
// byte) or raw bytes (sent without one); a string field of null text is
// the reference 0.
struct drv_field {
    int kind = 0;            // 0 integer, 1 string, 2 raw bytes
    uint32_t iv = 0;
    const char* s = nullptr;
    size_t len = 0;
};

// A message to encode: its code and up to 19 parameter fields.
struct drv_out {
    uint32_t code = 0;
    uint32_t error = 0;
    drv_field p[DRV_NPARAM];
    void num(int i, int32_t v) { p[i].kind = 0; p[i].iv = (uint32_t)v; }
    void str(int i, const char* t) { p[i].kind = 1; p[i].s = t; p[i].len = t ? std::char_traits<char>::length(t) : 0; }
    void str(int i, const std::string& t) { p[i].kind = 1; p[i].s = t.c_str(); p[i].len = t.size(); }
    void raw(int i, const std::string& t) { p[i].kind = 2; p[i].s = t.data(); p[i].len = t.size(); }
};

// A received message: the raw parameter words and the data area.
struct drv_in {
    uint32_t total = 0, rest = 0, error = 0, code = 0;
    uint32_t p[DRV_NPARAM] = {};
    const unsigned char* data = nullptr;
    uint32_t datalen = 0;
    // The string at reference p[i]: 0 is the empty string. False when the
    // reference lies outside the data area or its text has no zero byte
    // inside it.
    bool text(int i, std::string* out) const;
    // The bytes from reference p[i] to the end of the data area (raw values).
    bool bytes(int i, std::string* out) const;
};

// Encodes m into buf (cap bytes; data area at most datacap bytes): the
// message length, or -1 when the data does not fit.
long drv_encode(const drv_out& m, unsigned char* buf, size_t cap, size_t datacap);
// Decodes a whole message of n bytes (its length word included) into m,
// pointing into buf: false when it is shorter than a header.
bool drv_decode(const unsigned char* buf, size_t n, drv_in* m);

// ---- connection -------------------------------------------------------------

int drv_start(const char* name, const char* target, int mem, int argc, const char* const* argv);
int drv_attach(const char* name, int sock, int mem, char* target, int textsz);
int drv_disconnect(const char* name);
// Whether a connection is active (its socket may be lost).
int drv_active();

// A connected socket, or -1.
int drv_start_remote(const char* target, int argc, const char* const* argv);
int drv_attach_driver(int sock, char* target, int textsz);
// Asks the RUNSRV service on host to start a program: its reply code, -1
// on failure, 22 when the service cannot be reached, 12 for bad arguments.
int run_clnt(const char* host, const char* type, const char* data);

// "corv.ini" lookups: 1 when the key was found, else 0 (the default is
// copied then).
int ini_get(const char* file, const char* section, const char* key, const char* def, char* buf, int size);
int ini_get_int(const char* file, const char* section, const char* key, int def, int* out);

// ---- request calls ----------------------------------------------------------

int drv_stop(const char* name);
int drv_new(const char* name, const char* path, const char* cls);
int drv_del(const char* name, const char* path);
int drv_set(const char* name, const char* path, const dlg_value& v);
int drv_draw(const char* name, const char* path);
int drv_help(const char* name, const char* tag);
int drv_get(const char* name, const char* path, dlg_value* out);
int drv_load(const char* name, const char* file, std::string* msg, int* line);
int drv_do(const char* name, const char* path, int* rule, std::string* opath);
int drv_rule(const char* name, const char* rule, const char* path, int argc, const dlg_value* argv,
             dlg_value* out);
int drv_func(const char* name, const char* func, int argc, const dlg_value* argv, dlg_value* out);
int drv_popup(const char* name, int x, int y, const std::string& title, const std::string& text, int nbuttons,
              const std::string* buttons, int def, int* button);
int drv_async(const char* name, int mode);

// The first asynchronous error since the last call, as an error number
// (status + 649), or 0.
int drv_async_error();
int drv_read_keepalive(const char* name);
int drv_set_keepalive(const char* name, int n);
int drv_get_keepalive();
void drv_set_timeout(int n);
int drv_get_timeout();
// Warnings of the client at level 0 of the debug log instead of 1.
void drv_set_debug(int on);

// Seconds of one wait for a response with idle timeout t and keepalive
// interval k (0: wait without a limit).
int drv_wait_step(int t, int k);

// Installs the driver client in the dialog switch.
void drv_switch_init();

// ---- inside the client (drv.cpp and drvconn.cpp) ---------------------------

struct drv_conn {
    bool active = false;
    char name[16] = {};
    int sock = -1;
    unsigned char* buf = nullptr;
    size_t bufsz = 0;
    int mem = 0;               // data capacity
    int keepalive = 0;         // k, seconds
    int timeout = 0;           // idle timeout, seconds
    int step = 0;              // wait step, seconds; 0 waits without limit
    int async = 0;
    int async_err = 0;         // first asynchronous status not yet reported
};
extern drv_conn drv_cn;
void drv_reset_async();
void drv_close_socket();
// Forgets which objects the client made and which are password fields.
void drv_forget_objects();
int drv_warn_level();
// Trace class of the client.
#define DRV_LOG 'G'

// Loads a description file on the driver's behalf (drvswitch.cpp).
dlg_status drv_load_file(const char* name, const char* file, std::string* msg, int* line);
