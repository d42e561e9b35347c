// Keyboard command loop.
#include "idle.h"
#include "termio.h"

int idle_mode = 0;
int prog_running = 0;

// The command loop needs the line editor, the code generator and the
// statement loop; until they are part of the build, starting without a
// program says so and stops (restoring the terminal) with the set-up
// failure status.
void idle_main()
{
    terminate(1, "the keyboard command loop is not available in this build");
}
