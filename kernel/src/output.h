// The one output entry: select codes, output modes and out_request with its
// wrappers. Select code 8 goes to the CRT handler, every other code to the
// printer handler.
#pragma once

#include <cstdint>

// Select codes.
enum {
    SC_DLG_STORED = -10,       // the dialog printer as kept in selections and records
    SC_CONSOLE = -9,
    SC_TTY = -8,
    SC_STDERR = -7,
    SC_STDOUT = -6,
    SC_PRINT_ALL_IS = -5,
    SC_SYSTEM_PRINTER_IS = -4,
    SC_PRINTER_IS = -3,
    CRT = 8,
    SC_INTERNAL = 9,
    SC_DLG = 10,
};

// Output modes: what follows the text of a request.
enum out_mode {
    OM_NEWLINE = 0,  // text, then a new line
    OM_ZONE = 1,     // text, then to the next 20-column zone
    OM_TEXT = 2,     // text only
    OM_SPA = 3,      // len blanks, no text
    OM_CR = 4,       // carriage return, no text
    OM_LF = 5,       // line feed, no text
    OM_FF = 6,       // form feed, no text
    OM_TAB = 7,      // to column len (1-based), no text
};

// The current request, read by both handlers.
struct out_request_rec {
    int32_t selcd;     // resolved select code
    const char* data;
    int32_t len;
    int32_t flag;      // 1 statement output, 0 plain text
    int32_t wrap;      // 1: new line first when the text does not fit
    int32_t message;   // set only by out_message
    int32_t mode;      // out_mode
};
extern out_request_rec out_req;

// The three selections: PRINTER IS, SYSTEM PRINTER IS, PRINT ALL IS.
extern int stprsc;
extern int sysprsc;
extern int prallsc;

// Returns 0 or an error number; the caller raises or passes it on.
int out_request(const char* data, int len, int selcd, int mode, int wrap, int flag);

int output(const char* data, int len, int selcd, int mode, int wrap, int flag);
// len >= 0: text and OM_NEWLINE; len < 0: -len bytes with OM_TEXT.
int output_text(const char* data, int len, int selcd);   // flag 0
int output_line(const char* data, int len, int selcd);   // flag 1
// Statement text (len bytes) and the new line after it, as output_line with
// -len and then a new line without text: a printer takes both in one
// request, the screen and the terminal devices in two.
int output_line_end(const char* data, int len, int selcd);
int out_message(const char* data, int len);              // CRT, message flag
int out_crt_text(const char* data, int len, int flag);
int out_crt_plain(const char* data, int len);
int out_crt_stmt(const char* data, int len);

// Report-writer line counting (operation 0: a line was printed on selcd;
// operation 2: may the PRINTER IS device change now?). Null while no report
// writer is linked in; a non-zero result refuses the operation.
extern int (*out_rw_hook)(int op, int selcd);
void out_count_line(int selcd);

// The error of the last failed PRINT ALL copy, 0 when the last copy worked.
extern int prt_all_failed;
