// Keyboard command loop.
#include "idle.h"
#include "basic.h"

#include <cstdio>
#include <cstdlib>

int idle_mode = 0;
int prog_running = 0;

// The command loop needs the line editor, the code generator and the
// statement loop; until they are part of the build, starting without a
// program says so and ends with the set-up failure status.
void idle_main()
{
    fflush(stdout);
    fprintf(stderr, "%s: the keyboard command loop is not available in this build\n", progname);
    fflush(stderr);
    exit(1);
}
