// Stand-ins for services of modules that do not exist yet.
//
// The screen library calls into the forms engine. Each
// definition here is weak, and the stand-ins do what the missing module
// would do when it holds no state (no form loaded); key actions of a
// missing subsystem beep, as an unassigned key does.
//
// Remove a stand-in in the same change that adds its module. A weak
// definition already in the link satisfies every reference to its name,
// so the linker never pulls a real definition out of its archive for that
// name alone; the link check among the tests reports a stand-in that
// shadows a real one.

#include "termio.h"

#define CRT_WEAK __attribute__((weak))
