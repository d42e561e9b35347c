// Statement frequency analysis: per-line counts and times of profiled
// segments, merged into the profile file "%s.SFA" beside the program file.
//
// Only segments whose profile file already exists (readable and writable)
// are profiled; the file is prepared by an outside tool and never created
// here. The statement loop times each line; waits pause the line's timer.
#pragma once

#include <cstdint>

#include "globals.h"

struct SEGMENT;

// One line of a profiled segment, in line order in the segment's table.
struct SFA_LINE {
    SFA_LINE* next;    // next record with the same hash
    int32_t line;      // line number
    uint32_t count;    // executions
    uint64_t ticks;    // accumulated counter ticks
};

extern uint64_t sfa_frequency;    // ticks per second, 0 without a counter
extern uint64_t sfa_calibration;  // cost of two consecutive counter reads

int sfa_init();
uint64_t sfa_ticks();             // the counter now
uint64_t sfa_ticks_to_usec(uint64_t ticks);

// For a program file name: 0 while profiling is off, 1 when its profile
// file exists with read and write access, -1 otherwise.
int sfa_check_file(const char* prog_file);
// The profile file name of a program file (".PROG" cut, ".SFA" added).
void sfa_file_name(const char* prog_file, char* buf, int size);
// Builds the line table and hash index of a segment; -1 when memory is
// exhausted.
int sfa_init_segment(SEGMENT* seg);
// The record of a line number, or null.
SFA_LINE* sfa_find_line(const SEGMENT* seg, int line_no);

// Line timer. sfa_line_start returns whether a line is being timed.
bool sfa_line_start(SEGMENT* seg, int line_no);
void sfa_line_end();
void sfa_suspend();
void sfa_resume();
// Pauses the line timer for the time of a wait (keyboard, WAIT, dialogs).
struct sfa_pause {
    sfa_pause() { sfa_suspend(); }
    ~sfa_pause() { sfa_resume(); }
    sfa_pause(const sfa_pause&) = delete;
    sfa_pause& operator=(const sfa_pause&) = delete;
};

// Merges the segment's figures into its profile file and clears them;
// 0 or -1 (no message: the program is not affected).
int sfa_write_segment(SEGMENT* seg);
void sfa_free_segment(SEGMENT* seg);
