// Remote debugger, interpreter side.
//
// The debugger protocol engine is not part of this build: asking for a
// remote debugger fails its set-up, and start-up ends with the message for it.
#include "rdebug.h"

int rdebug_setup()
{
    return -1;
}

int rdebug_setup_listen()
{
    return -1;
}

int rdebug_setup_fd(int fd)
{
    (void)fd;
    return -1;
}

int rdebug_setup_addr(const char* addr)
{
    (void)addr;
    return -1;
}
