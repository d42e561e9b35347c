// CRT output handler.
#include "crthnd.h"

#include "output.h"

int crthnd_width = 80;

int crthnd()
{
    return 1004;  // no screen buffer to write into yet
}

void crthnd_reset()
{
}
