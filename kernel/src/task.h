// Task statements and functions. This system runs one task only: the
// statements take their operands and answer as a system without other
// tasks, so programs written for several tasks run or fail in a known way.
// ON SIGNAL and OFF SIGNAL live with the other event slots (eol).
#pragma once

#include "xpxa.h"
#include "errcodes.h"

// Every task operation that would need another task fails with ERR_TASK.

int xrequest_hash(int code);
int xattach_hash(int code);
int xrelease_hash(int code);
void tstat_fn(RES* r);
void xownid_fn(RES* r);
