// Task statements and functions of a single-task system.
#include "task.h"
#include "errcodes.h"

#include "exec.h"
#include "jmpframe.h"
#include "kwcodes.h"
#include "nutil.h"

// REQUEST #n [, v] and ATTACH #n [, v]: no task can be started. With a
// status variable the answer 0 goes into it and no error is raised.
static int task_start()
{
    RES r;
    int d = xpxa_eval(&r);
    mkint(&r);
    if (d == (int)KW_EOL)
        return ERR_TASK;
    RES v;
    xpxa_eval(&v);
    ass_ival(&v, 0);
    return 0;
}

int xrequest_hash(int) { return task_start(); }
int xattach_hash(int) { return task_start(); }

// RELEASE #n: there is no other task to let go of.
int xrelease_hash(int)
{
    RES r;
    xpxa_eval(&r);
    mkint(&r);
    return 0;
}

void tstat_fn(RES* r)
{
    RES t;
    u_getint(&t);
    (void)r;
    raise_error(ERR_TASK);
}

// XOWNID(n): the id of this task within its task group, always 0.
void xownid_fn(RES* r)
{
    RES t;
    u_getint(&t);
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = 0;
}
