// ON DELAY, WAIT, SLEEP and CLOCK.
#pragma once

struct RES;

extern int delay_timer;      // delay timer id + 1, 0 when ON DELAY is off

// The ON DELAY timer callback: marks slot 54 pending where it is armed.
void delay_int(void* arg);
// Stops the delay timer unless flag is 0 and slot 54 is still armed.
void timer_callback(int flag);
// Waits at most ms milliseconds (0: until an event); mode 1 WAIT, 0 SLEEP.
void intr_wait(int ms, int mode);
// Set by a harness that runs programs in bulk (the fuzz targets): every
// WAIT and SLEEP then returns at once, as though its time had run out.
// Off in the program.
extern bool waits_end_at_once;

int delay_on(int code);
int delay_off(int code);
int xwait(int code);
int xsleep(int code);
void clock_fn(RES* r);
