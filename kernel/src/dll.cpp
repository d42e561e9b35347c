// DLL host processes.
//
// No host process can be started in this build, so the table of hosts is
// always empty: set-up has nothing to prepare and the exit has nothing to end.
#include "dll.h"

int dll_setup()
{
    return 1;
}

void dll_unload_all() {}
