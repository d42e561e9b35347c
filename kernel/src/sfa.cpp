// Statement frequency analysis: counter frequency and calibration.
#include "sfa.h"

#include <ctime>

uint64_t sfa_frequency = 0;
uint64_t sfa_calibration = 0;

uint64_t sfa_ticks()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t sfa_ticks_to_usec(uint64_t ticks)
{
    return sfa_frequency ? ticks * 1000000u / sfa_frequency : 0;
}

// The counter is the monotonic clock in nanoseconds. Calibration is the
// difference of two consecutive reads, subtracted from every line's time.
int sfa_init()
{
    struct timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0)
        return -1;
    sfa_frequency = 1000000000u;
    uint64_t a = sfa_ticks();
    uint64_t b = sfa_ticks();
    sfa_calibration = b > a ? b - a : 0;
    return 0;
}
