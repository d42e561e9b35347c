// PRINT, DISP and LDISP: lists of items written through the output entry.
#pragma once

#include "xpxa.h"

// Writes the item list at the token pointer to select code selcd; plain 1
// makes plain text (flag 0), else statement output (flag 1). Errors raise.
void print_list(int selcd, int plain);

// The item routines, also used by MAT PRINT: each writes one item with the
// mode that its delimiter d selects. Errors raise.
void out_res(RES* r, int d, int selcd, int flag);
void out_num(RES* r, int d, int selcd, int flag);
void out_str(const RES* r, int d, int selcd, int flag);
void out_array(RES* r, int d, int selcd, int flag);

// The command loop's display of a value: on the screen, plain, ends its line.
void idisp(RES* r);

int print_stmt(int code);
int disp_stmt(int code);
int ldisp_stmt(int code);
