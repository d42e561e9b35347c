// Development commands: starting and stepping a program typed in the
// command loop, and the statements that show the interpreter's state.
#pragma once

#include <cstdint>

struct SEGMENT;

int xrun(int code);
int xcont(int code);
int xhop(int code);
int xforce_error(int code);
int dump_seg_cmd(int code);
int dump_vars(int code);
int xdump_stack(int code);
int xdump_intr(int code);

// Remembers the hop target line (null: none) and starts or continues the
// run; returns only when nothing is run (0) or with an error number.
int hop_prepare(SEGMENT* seg, uint16_t* target);
// The target of HOP without a line: the line after the stopped position,
// else the first line of the current segment.
uint16_t* hop_default_target();
// After every executed line: sets the stop request when the next line is
// the hop target.
void hop_check();
// Forgets the hop target (the run ended).
void hop_reset();
