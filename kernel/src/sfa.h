// Statement frequency analysis: the line timer's clock.
#pragma once

#include <cstdint>

int sfa_init();
uint64_t sfa_ticks();             // the counter now
uint64_t sfa_ticks_to_usec(uint64_t ticks);
extern uint64_t sfa_frequency;    // ticks per second, 0 without a counter
extern uint64_t sfa_calibration;  // cost of one counter read, in ticks
