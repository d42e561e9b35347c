// Statement engine: run position, error recording and raising.
#include "exec.h"
#include "jmpframe.h"

#include <cstdio>
#include <cstring>

uint16_t* thisline = nullptr;
uint16_t* nextline = nullptr;
uint16_t* line = nullptr;
int line_no = 0;
int command_depth = 0;

int err_no = 0;
int err_line = 0;
char err_text[ERR_TEXT_SIZE] = "";
int err_pending = 0;

uint16_t* data_line = nullptr;
int dataptr = -1;
int datacnt = 0;

RES last_kbd_res;
ARRAY_INFO ai;

// ---- message formats -----------------------------------------------------

static char msg100[ERR_TEXT_SIZE], msg101[ERR_TEXT_SIZE], msg102[ERR_TEXT_SIZE], msg200[ERR_TEXT_SIZE];

MSG_FORMAT msg_formats[] = {
    {100, msg100, "ERROR %d"},
    {101, msg101, "ERROR %d IN LINE %d"},
    {102, msg102, "ERROR %d IN LINE %d (%s)"},
    {200, msg200, "IMPROPER RESPONSE"},
    {-1, nullptr, nullptr},
};

void init_msg_defaults()
{
    for (MSG_FORMAT* m = msg_formats; m->no != -1; m++)
        std::snprintf(m->text, ERR_TEXT_SIZE, "%s", m->deflt);
}

const char* msg_text(int no)
{
    for (MSG_FORMAT* m = msg_formats; m->no != -1; m++)
        if (m->no == no)
            return m->text[0] ? m->text : m->deflt;
    return "";
}

// ---- errors ----------------------------------------------------------------

// Formats one of the error messages into err_text. The buffer is bounded:
// a long segment name is cut rather than written past the end.
static void format_error(int n)
{
    if (line_no == 0) {
        std::snprintf(err_text, sizeof err_text, msg_text(100), n);
        return;
    }
    std::snprintf(err_text, sizeof err_text, msg_text(101), n, line_no);
}

void set_error(int n)
{
    err_pending = 1;
    err_no = n;
    err_line = line_no;
    format_error(n);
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
