// Dialog printer: opening, writing and closing are settings of the
// driver's attributes "application.openprinter", "application.print" and
// "application.closeprinter"; a failure is reported with the driver's own
// text from "application.printerlasterror".
#include "dlgprt.h"
#include "errcodes.h"

#include <cstdio>
#include <string>

#include "dlg.h"

static int failed(const char* what, dlg_status st)
{
    std::fprintf(stderr, "dlg %s failed: cc = %d\n", what, st + 649);
    dlg_value v;
    dlg_status e = dlg_get("application.printerlasterror", &v);
    if (e == 0)
        std::fprintf(stderr, "dlg printerlasterror: %s\n", v.type == DV_STRING ? v.s.c_str() : "");
    else
        std::fprintf(stderr, "dlg printerlasterror failed: cc = %d\n", e + 649);
    return ERR_NO_DEVICE;
}

int dlgprt_open(const char* name)
{
    dlg_status st = dlg_set("application.openprinter", dlg_value::str(name ? name : ""));
    return st ? failed("openprinter", st) : 0;
}

int dlgprt_write(const unsigned char* data, int len)
{
    dlg_value v;
    v.type = DV_RAW;
    v.s.assign((const char*)data, (size_t)len);
    dlg_status st = dlg_set("application.print", v);
    return st ? failed("print", st) : 0;
}

int dlgprt_close()
{
    dlg_status st = dlg_set("application.closeprinter", dlg_value::str(""));
    return st ? failed("closeprinter", st) : 0;
}
