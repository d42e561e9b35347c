// The output entry and its wrappers, and the PRINT ALL copy.
#include "output.h"

#include "crthnd.h"
#include "prthnd.h"

// Both handlers work from this one record, so request() fills every field before calling either;
// crthnd() gets no arguments and depends on it. data is kept as a pointer, so the caller's bytes
// must stay valid until the call returns.
out_request_rec out_req;
int stprsc = CRT;
int sysprsc = CRT;
int prallsc = CRT;
int prt_all_failed = 0;
int (*out_rw_hook)(int op, int selcd) = nullptr;

void out_count_line(int selcd)
{
    if (out_rw_hook)
        out_rw_hook(0, selcd);
}

// Replaces a symbolic code once by the current selection: with stprsc at 8, SC_PRINTER_IS (-3)
// gives 8 and the request goes to the screen. The selection itself is not resolved again.
static inline int resolve(int selcd)
{
    switch (selcd) {
    case SC_PRINT_ALL_IS:
        return prallsc;
    case SC_SYSTEM_PRINTER_IS:
        return sysprsc;
    case SC_PRINTER_IS:
        return stprsc;
    default:
        return selcd;
    }
}

static int out_printer()
{
    int len = out_req.len;
    // These modes carry no text. Clearing a local length is enough here because prthnd takes it as
    // an argument; out_crt() has to clear it in the record.
    if (out_req.mode == OM_CR || out_req.mode == OM_LF || out_req.mode == OM_FF)
        len = 0;
    return prthnd(out_req.data, len, out_req.selcd, out_req.mode, out_req.wrap, out_req.flag);
}

static int out_crt()
{
    if (out_req.mode == OM_CR || out_req.mode == OM_LF || out_req.mode == OM_FF)
        out_req.len = 0;
    // Leaving this early also keeps a pending prt_all_failed, so an empty text does not use up the
    // one uncopied request.
    if (out_req.mode == OM_TEXT && out_req.len == 0 && out_req.flag == 1)
        return 0;
    // PRINT ALL copy. After a failed copy one request is shown uncopied, so
    // a broken PRINT ALL device does not hide the screen for good.
    if (prt_all_failed) {
        prt_all_failed = 0;
    } else if (prallsc != CRT) {
        // A message ends its line in the copy even when out_message() was given a negative length
        // and asked for OM_TEXT.
        int mode = out_req.message ? OM_NEWLINE : out_req.mode;
        int e = prthnd(out_req.data, out_req.len, prallsc, mode, out_req.wrap, out_req.flag);
        // The error returns before crthnd(), so the request whose copy failed is not shown itself.
        if (e) {
            prt_all_failed = e;
            return e;
        }
    }
    return crthnd();
}

static int request(const char* data, int len, int selcd, int mode, int wrap, int flag, int msg)
{
    out_req.selcd = resolve(selcd);
    out_req.data = data;
    out_req.len = len;
    out_req.flag = flag;
    out_req.wrap = wrap;
    out_req.message = msg;
    out_req.mode = mode;
    return out_req.selcd == CRT ? out_crt() : out_printer();
}

int out_request(const char* data, int len, int selcd, int mode, int wrap, int flag)
{
    return request(data, len, selcd, mode, wrap, flag, 0);
}

int output(const char* data, int len, int selcd, int mode, int wrap, int flag)
{
    return request(data, len, selcd, mode, wrap, flag, 0);
}

int output_text(const char* data, int len, int selcd)
{
    return len >= 0 ? request(data, len, selcd, OM_NEWLINE, 0, 0, 0)
                    : request(data, -len, selcd, OM_TEXT, 0, 0, 0);
}

int output_line(const char* data, int len, int selcd)
{
    return len >= 0 ? request(data, len, selcd, OM_NEWLINE, 0, 1, 0)
                    : request(data, -len, selcd, OM_TEXT, 0, 1, 0);
}

int output_line_end(const char* data, int len, int selcd)
{
    int sc = resolve(selcd);
    if (sc == CRT || sc == SC_TTY || sc == SC_CONSOLE) {
        if (int e = request(data, len, selcd, OM_TEXT, 0, 1, 0))
            return e;
        // The text is empty, but OM_NEWLINE gets it past the empty-text test in out_crt(). If the
        // text request failed, no new line follows.
        return request(nullptr, 0, selcd, OM_NEWLINE, 0, 1, 0);
    }
    return request(data, len, selcd, OM_NEWLINE, 0, 1, 0);
}

int out_message(const char* data, int len)
{
    return len >= 0 ? request(data, len, CRT, OM_NEWLINE, 0, 0, 1)
                    : request(data, -len, CRT, OM_TEXT, 0, 0, 1);
}

int out_crt_text(const char* data, int len, int flag)
{
    return len >= 0 ? request(data, len, CRT, OM_NEWLINE, 0, flag, 0)
                    : request(data, -len, CRT, OM_TEXT, 0, flag, 0);
}

int out_crt_plain(const char* data, int len)
{
    return out_crt_text(data, len, 0);
}

int out_crt_stmt(const char* data, int len)
{
    return out_crt_text(data, len, 1);
}
