// Statement engine: error recording and raising.
#include "exec.h"
#include "jmpframe.h"

#include <cstdio>

int err_no = 0;
int err_line = 0;
char err_text[81] = "";
int err_pending = 0;

void set_error(int n)
{
    err_pending = 1;
    err_no = n;
    std::snprintf(err_text, sizeof err_text, "ERROR %d", n);
}

void clear_error()
{
    err_line = 0;
    err_no = 0;
    err_text[0] = '\0';
    cur_jmp = top_jmp;
}

void raise_error(int n)
{
    set_error(n);
    jump_to(cur_jmp, n);
}
