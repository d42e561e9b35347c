// Dialog switch.
//
// This build has neither the local dialog manager nor the dialog driver
// client: the DLG statements report their keywords as not recognized, and
// a dialog driver named on the command line cannot be reached.
#include "dlg.h"

// Installs the screen hook of the local dialog manager; with no dialog
// manager there is nothing to repaint, so there is no hook to install.
int dlg_init()
{
    return 1;
}

// Attaches an inherited dialog driver connection: not possible without
// the driver client.
int dlg_attach(int fd)
{
    (void)fd;
    return 0;
}

// Starts and connects a dialog driver: not possible without the client.
int dlg_connect(const char* fspec)
{
    (void)fspec;
    return 0;
}
