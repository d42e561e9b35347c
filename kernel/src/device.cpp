// Printer selection and printer records.
//
// A printer record is free (use count 0) or used by one to three selectors;
// its device is opened when it becomes used and closed when its last
// selector lets it go. The record owns its stream: it is closed exactly
// once, by res_printer, and the record forgets it at the same time.
//
// Selecting again what a selector already uses only applies the new
// options; a new device is always opened before the old one is released, so
// a failed open leaves the old selection working and a pipe or spool file
// never takes over the handle of the one it replaces.
#include "device.h"
#include "errcodes.h"

#include "crthnd.h"
#include "exec.h"
#include "file.h"
#include "heap.h"
#include "kwcodes.h"
#include "nutil.h"
#include "sutil.h"
#include "output.h"
#include "popen.h"
#include "prthnd.h"
#include "kvassert.h"
#include "sysprt.h"
#include "dlgprt.h"
#include "dlg.h"

#include "jmpframe.h"
#include "path.h"
#include "uconfig.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

pstatus pstat[MAX_PSTATUS + 1] = {
    {}, {}, {},
    {SC_INTERNAL, 0, PT_STREAM, 0, 0, 0, 0, nullptr, nullptr, -1, 0, 0},
};
int prt_size = 100;

static FILE* std_handle[2];  // SC_STDOUT, SC_STDERR: made once, kept

pstatus* prt_find(int selcd)
{
    if (selcd == SC_INTERNAL)
        return PSTAT_INTERNAL;
    for (int i = 0; i < MAX_PSTATUS; i++)
        if (pstat[i].in_use && pstat[i].selcd == selcd)
            return &pstat[i];
    return nullptr;
}

static int* selection(int selector)
{
    switch (selector) {
    case SC_PRINTER_IS:
        return &stprsc;
    case SC_SYSTEM_PRINTER_IS:
        return &sysprsc;
    default:
        return &prallsc;
    }
}

static FILE* std_stream(int selcd)
{
    int i = selcd == SC_STDOUT ? 0 : 1;
    if (i == 0 && !crthnd_mirror_off) {
        // The session writes to standard output itself from now on: the
        // copy of the screen stops there, so nothing arrives twice.
        crthnd_mirror_flush();
        crthnd_mirror_off = 1;
    }
    if (!std_handle[i]) {
        // A reader that goes away makes the writes fail (133) instead of
        // ending the process, as with pipes to commands.
        std::signal(SIGPIPE, SIG_IGN);
        int fd = dup(i + 1);
        if (fd < 0)
            return nullptr;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        std_handle[i] = fdopen(fd, "ab");
        if (!std_handle[i]) {
            close(fd);
            return nullptr;
        }
        // The printer handler's own buffer is the only buffer: whatever it
        // writes out is in the stream at once.
        setvbuf(std_handle[i], nullptr, _IONBF, 0);
    }
    return std_handle[i];
}

static FILE* open_unbuffered(FILE* fp)
{
    if (fp) {
        setvbuf(fp, nullptr, _IONBF, 0);
        fcntl(fileno(fp), F_SETFD, FD_CLOEXEC);
    }
    return fp;
}

// Host path of a spool file name: the mapped name with ".DATA". 0 or the
// error of the file-name mapping.
static int spool_path(const char* text, int len, std::string& path)
{
    char buf[FNAME_SZ];
    jmp_frame f("spool name");
    jmp_save keep(cur_jmp, &f);
    int e = frame_run(f, [&] { map_fname(buf, text, len); });
    if (e)
        return e;
    path = std::string(buf) + ".DATA";
    return 0;
}

// Opens a spool file for appending, creating it when missing. A file that
// starts with a data-file header is not a spool file (140).
static int open_spool(const char* text, int len, FILE** out)
{
    // An empty name would make a file named only by its suffix.
    int i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t'))
        i++;
    if (i == len || text[i] == ',')
        return ERR_FILE_NAME;
    std::string path;
    if (int e = spool_path(text, len, path))
        return e;
    // The file takes a slot of the file table, which the printer record
    // owns: the file table's resets leave it alone, and it is closed
    // through the table when the record is released.
    int s = sysft_free_slot();
    if (s < 0)
        return ERR_FILES_TABLE_FULL;
    if (int e = xopen_file(path.c_str(), FM_APPEND, s))
        return e == 58 ? ERR_SPOOL_TYPE : e;
    sysft[s].flags |= F_SPOOL;
    *out = sysft[s].fp;
    return 0;
}

struct new_dev {
    int selcd;
    int type;
    FILE* fp;
    sysprt_job* job;
    pstatus* shared;  // record already in use with this select code
};

// Closes a device opened for a selection that did not happen.
static void close_new(new_dev& d)
{
    if (d.shared)
        return;
    switch (d.type) {
    case PT_PIPE:
        if (d.fp)
            x_pclose(d.fp);
        break;
    case PT_FILE:
        if (d.fp)
            std::fclose(d.fp);
        break;
    case PT_SPOOL:
        if (d.fp)
            sysft_close_stream(d.fp);
        break;
    case PT_SYSTEM:
        sysprt_close(d.job);
        break;
    case PT_DLG:
        dlgprt_close();
        break;
    }
}

static int open_device(int selector, const prt_target* t, new_dev& d)
{
    d = {t->selcd, PT_STREAM, nullptr, nullptr, nullptr};
    if (t->is_string) {
        d.selcd = selector;
        if (t->len > 0 && t->text[0] == '|') {
            if (t->len < 2 || t->len > 1024)
                return ERR_FILE_NAME;
            std::string cmd(t->text + 1, t->len - 1);
            d.type = PT_PIPE;
            d.fp = open_unbuffered(x_popen(cmd.c_str(), "wb", 0));
            return d.fp ? 0 : 170;
        }
        d.type = PT_SPOOL;
        return open_spool(t->text, t->len, &d.fp);
    }
    int sc = t->selcd;
    if (sc == CRT || sc == SC_INTERNAL)
        return 0;
    if (sc == SC_DLG) {
        if (!dlg_is_printer_driver())
            return ERR_NO_DEVICE;  // no dialog driver with a printer is connected
        sc = d.selcd = SC_DLG_STORED;
    }
    if ((d.shared = prt_find(sc)) != nullptr) {
        d.type = d.shared->type;
        d.fp = d.shared->fp;
        d.job = d.shared->job;
        return 0;
    }
    switch (sc) {
    case SC_DLG_STORED:
        d.type = PT_DLG;
        return dlgprt_open("");
    case SC_STDOUT:
    case SC_STDERR:
        d.type = PT_STREAM;
        d.fp = std_stream(sc);
        return d.fp ? 0 : 131;
    case SC_TTY:
    case SC_CONSOLE:
        d.type = PT_FILE;
        d.fp = open_unbuffered(std::fopen(sc == SC_TTY ? "/dev/tty" : "/dev/console", "wb"));
        return d.fp ? 0 : 134;
    }
    int kind;
    const char* dev;
    if (cfg_printer(sc, &kind, &dev) != 1)
        return ERR_NO_DEVICE;
    switch (kind) {
    case CFG_PIPE:
        d.type = PT_PIPE;
        d.fp = open_unbuffered(x_popen(dev, "wb", 0));
        return d.fp ? 0 : 134;
    case CFG_FILE:
        d.type = PT_FILE;
        d.fp = open_unbuffered(std::fopen(dev, "wb"));
        return d.fp ? 0 : 134;
    case CFG_SYSTEM:
        d.type = PT_SYSTEM;
        return sysprt_open(dev, &d.job);
    default:
        return ERR_KEYWORD;  // ports are not supported
    }
}

// At process exit the selections are released as at a device reset, so
// a partly printed line reaches its device and a pipe's command has read
// everything and ended before the process does. The orderly stop calls it
// before the file table is closed (a spool file is a slot of that table);
// the exit hook covers any other way out. Once released the selections
// are the screen, so the second call finds nothing to do.
void dev_flush_spools()
{
    prthnd_drain();
    for (int i = 0; i < MAX_PSTATUS; i++)
        if (pstat[i].in_use && pstat[i].type == PT_SPOOL && pstat[i].fp)
            std::fflush(pstat[i].fp);
}

void dev_exit()
{
    res_printer(SC_PRINTER_IS);
    res_printer(SC_SYSTEM_PRINTER_IS);
    res_printer(SC_PRINT_ALL_IS);
    stprsc = sysprsc = prallsc = CRT;
}

int set_printer(int selector, const prt_target* t)
{
    static bool exit_hook = false;
    if (!exit_hook) {
        std::atexit(dev_exit);
        exit_hook = true;
    }
    if (!t->is_string && !(t->selcd >= -9 && t->selcd <= 999 && t->selcd != -3 &&
                           t->selcd != -4 && t->selcd != -5))
        return ERR_SELECT_CODE;
    int* sel = selection(selector);
    // The dialog printer is kept as -10 in selections and records.
    const int want = !t->is_string && t->selcd == SC_DLG ? SC_DLG_STORED : t->selcd;

    // Option defaults: the CRT width for 8, the record's own values for a
    // device in use, else no limit.
    int width = -1, transparent = 0;
    if (!t->is_string) {
        pstatus* r = prt_find(want);
        if (t->selcd == CRT)
            width = crthnd_width;
        else if (r && r->in_use) {
            width = r->width;
            transparent = r->transparent;
        }
    }
    if (t->width != PRT_NOOPT) {
        if (t->width != -1 && (t->width < 20 || t->width > 264))
            return ERR_VALUE;
        width = t->width;
    }
    if (t->size != PRT_NOOPT) {
        if (t->size <= 0)
            return ERR_VALUE;
        prt_size = t->size;
    }
    if (t->transparent)
        transparent = 1;

    // The same device again: only the options change.
    if (!t->is_string && *sel == want) {
        if (t->selcd == CRT) {
            crthnd_width = width;
        } else {
            pstatus* r = prt_find(want);
            if (r) {
                r->width = width;
                r->transparent = transparent;
            }
        }
        return 0;
    }

    new_dev d;
    int e = open_device(selector, t, d);
    if (e) {
        close_new(d);
        return e;
    }

    // The old device goes; its error is reported, but the selection moves on
    // since the old device is closed either way.
    int rel = res_printer(selector);

    *sel = d.selcd;
    if (selector == SC_PRINT_ALL_IS)
        prt_all_failed = 0;  // the failure was the old device's
    if (d.selcd == CRT) {
        crthnd_width = width;
        return rel;
    }
    pstatus* r = d.selcd == SC_INTERNAL ? PSTAT_INTERNAL : prt_find(d.selcd);
    if (!r) {
        for (int i = 0; i < MAX_PSTATUS; i++)
            if (!pstat[i].in_use) {
                r = &pstat[i];
                break;
            }
    }
    KV_ASSERT(r != nullptr);
    r->in_use++;
    r->type = d.type;
    r->zero = 0;
    r->transparent = transparent;
    r->fp = d.fp;
    r->job = d.job;
    r->selcd = d.selcd;
    r->width = width;
    r->margin = 0;
    r->column = 0;
    if (r->in_use == 1 && prthnd(nullptr, 0, d.selcd, OM_TEXT, 0, -2) != 0)
        return ERR_DEVICE_OPEN;
    return rel;
}

int res_printer(int selector)
{
    int* sel = selection(selector);
    int sc = *sel;
    if (sc == CRT)
        return 0;
    pstatus* r = prt_find(sc);
    if (!r || !r->in_use)
        return 0;
    int e = 0;
    if (r->in_use == 1)
        e = prthnd_end(sc);  // a line left open still ends in the plain state
    int f = prthnd(nullptr, 0, sc, OM_TEXT, 0, -1);
    if (!e)
        e = f;
    if (r->in_use == 1 && r != PSTAT_INTERNAL) {
        int c = 0;
        switch (r->type) {
        case PT_PIPE:
            if (r->fp)
                x_pclose(r->fp);
            break;
        case PT_FILE:
            if (r->fp)
                std::fclose(r->fp);
            break;
        case PT_SPOOL:
            if (r->fp && sysft_close_stream(r->fp) != 0)
                c = 143;
            break;
        case PT_SYSTEM:
            c = sysprt_close(r->job);
            break;
        case PT_DLG:
            c = dlgprt_close();
            break;
        default:
            break;  // standard streams stay open
        }
        prthnd_forget(sc);
        r->fp = nullptr;
        r->job = nullptr;
        if (!e)
            e = c;
    }
    r->in_use--;
    return e;
}

void dev_release_dlg_printer()
{
    for (int sel : {SC_PRINTER_IS, SC_SYSTEM_PRINTER_IS, SC_PRINT_ALL_IS}) {
        int* p = selection(sel);
        if (*p == SC_DLG_STORED) {
            res_printer(sel);
            *p = CRT;
        }
    }
}

void setup_printers()
{
    stprsc = sysprsc = prallsc = CRT;
    prt_all_failed = 0;
    crthnd_width = 80;
    *PSTAT_INTERNAL = {SC_INTERNAL, 0, PT_STREAM, 0, 0, 0, 0, nullptr, nullptr, -1, 0, 0};
}

void reset_printers()
{
    res_printer(SC_PRINTER_IS);
    res_printer(SC_SYSTEM_PRINTER_IS);
    res_printer(SC_PRINT_ALL_IS);
    setup_printers();
    crthnd_reset();
}

void reset_device()
{
    reset_printers();
    msi_reset();
}

int printer_sync()
{
    if (stprsc == CRT || stprsc == SC_INTERNAL)
        return 0;
    return prthnd(nullptr, 0, stprsc, OM_TEXT, 0, -1);
}

int dev_request(int n)
{
    if (n < -2 || n > 999)
        return ERR_SELECT_CODE;
    if (n == CRT || n == SC_INTERNAL)
        return 0;
    if (n == SC_DLG)
        return dlg_is_printer_driver() ? 0 : ERR_NO_DEVICE;
    int kind;
    const char* dev;
    return cfg_printer(n, &kind, &dev) == 1 ? 0 : 132;
}

int dev_release(int n)
{
    return (n < -2 || n > 999) ? ERR_SELECT_CODE : 0;
}

int dev_pntr()
{
    return stprsc == SC_DLG_STORED ? SC_DLG : stprsc;
}

int dev_mappntr(int n, char* buf, int size)
{
    if (n < -2 || n > 999)
        return ERR_SELECT_CODE;
    const char* text = "NONEXISTENT";
    int kind;
    const char* dev;
    if (n == CRT)
        text = "CRT";
    else if (n == SC_INTERNAL)
        text = "INTERNAL";
    else if (n == SC_DLG)
        text = dlg_is_printer_driver() ? "DLG" : "NONEXISTENT";
    else if (n != SC_DLG && cfg_printer(n, &kind, &dev) == 1)
        text = dev;
    std::snprintf(buf, size, "%s", text);
    return 0;
}
// ---- statements and functions ------------------------------------------------
//
// PRINTER IS d [, options]: d is a device word (STDOUT, STDERR, TTY,
// CONSOLE) followed by its delimiter, or an expression: a string names a
// pipe or spool file, a number a select code. Each option is its word,
// followed by its delimiter (TRANSPARENT) or by a number ended by one.

static int select_stmt(int selector)
{
    prt_target t{0, 0, nullptr, 0, PRT_NOOPT, PRT_NOOPT, 0};
    std::string text;
    RES r;
    int d;
    // The device words are extended codes, behind the escape word.
    int w = *line == (int)KW_SDROM ? line[1] : -1;
    if (w >= (int)KW_DEV_STDOUT && w <= (int)KW_DEV_CONSOLE) {
        line += 2;
        t.selcd = SC_STDOUT - (w - (int)KW_DEV_STDOUT);
        d = *line++;
    } else {
        d = xpxa_eval(&r);
        if (r.type == VT_STRING || r.type == RSTRING) {
            text.assign(res_chars(&r), r.v.s.len);
            t.is_string = 1;
        } else {
            t.selcd = mkint(&r);
        }
    }
    while (d != (int)KW_EOL) {
        w = *line++;
        if (w == (int)KW_DEV_TRANSPARENT) {
            t.transparent = 1;
            d = *line++;
        } else if (w == (int)KW_DEV_WIDTH || w == (int)KW_DEV_SIZE) {
            d = xpxa_eval(&r);
            (w == (int)KW_DEV_WIDTH ? t.width : t.size) = mkint(&r);
        } else {
            KV_ASSERT(!"printer option");
        }
    }
    t.text = text.data();
    t.len = (int)text.size();
    if (selector == SC_PRINTER_IS && out_rw_hook) {
        int e = out_rw_hook(2, stprsc);
        if (e)
            return e;
    }
    return set_printer(selector, &t);
}

int xprinter_is(int) { return select_stmt(SC_PRINTER_IS); }
int xsystem_printer_is(int) { return select_stmt(SC_SYSTEM_PRINTER_IS); }
int xprint_all_is(int) { return select_stmt(SC_PRINT_ALL_IS); }
int xprinter_sync(int) { return printer_sync(); }

// REQUEST n [, v]: v receives 0 when the device exists.
int xrequest(int)
{
    RES r;
    int d = xpxa_eval(&r);
    int e = dev_request(mkint(&r));
    if (d != (int)KW_EOL) {
        RES v;
        xpxa_eval(&v);
        if (!e)
            ass_ival(&v, 0);
    }
    return e;
}

int xrelease(int)
{
    RES r;
    xpxa_eval(&r);
    return dev_release(mkint(&r));
}

void pntr_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = dev_pntr();
}

void mappntr_fn(RES* r)
{
    RES t;
    char buf[CFG_DIR_SZ + 16];
    int e = dev_mappntr(u_getint(&t), buf, sizeof buf);
    if (e)
        raise_error(e);
    int n = (int)std::strlen(buf);
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = n;
    r->v.s.cell = mkstrtmp(n, buf);
    r->v.s.len = n;
    r->v.s.bofs = 0;
}
