// The whole steps of a REAL loop: the digits NEXT builds from the previous
// value are, byte for byte, the ones the decimal library builds for the new
// value, for every size of number and every step, carries included.
#include "nutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

DEC whole(int64_t v)
{
    DEC d;
    std::memset(&d, 0x5a, sizeof d);  // every byte written by the builder
    dec_from_whole(v, &d);
    return d;
}

bool same_bytes(const DEC& a, const DEC& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(WholeStep, DigitsAfterAStepAreTheLibrarysDigits)
{
    // Starts around every power of 100 and at the bounds of the loop
    // counters, with small and large, carrying and non-carrying steps.
    std::vector<int64_t> starts;
    for (int64_t p = 1; p <= 10000000000LL; p *= 10)
        for (int64_t d = -150; d <= 150; d++)
            starts.push_back(p + d);
    for (int64_t v = -300; v <= 30000; v++)
        starts.push_back(v);
    starts.push_back(2147483547LL);
    starts.push_back(-2147483548LL);
    const int64_t steps[] = {1, 2, 7, 9, 10, 11, 49, 50, 51, 98, 99, 100, 101, 150, 1000, -1, -7, -99, -100};
    for (int64_t x : starts)
        for (int64_t s : steps) {
            DEC from = whole(x);
            DEC got = from;
            dec_whole_after(&from, x, x + s, &got);
            ASSERT_TRUE(same_bytes(got, whole(x + s))) << x << " + " << s;
            // The form the loop keeps is counted on from again, in place.
            dec_whole_after(&got, x + s, x + 2 * s, &got);
            ASSERT_TRUE(same_bytes(got, whole(x + 2 * s))) << x << " + 2 * " << s;
        }
}
