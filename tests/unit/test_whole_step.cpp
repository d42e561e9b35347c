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
    const int64_t steps[] = {1, 2, 7, 9, 10, 11, 49, 50, 51, 98, 99, 100, 101, 150, 1000, -1, -2, -7, -49, -50, -51, -98, -99, -100};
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

TEST(WholeStep, KeptStepWritesTheCellAndTheKeptValueAlike)
{
    // A REAL or SHORT loop's NEXT moves the units digit in its variable's
    // cell and in the copy it keeps while the digit stays from 1 to 99;
    // every other sum is built anew. Both must hold the library's bytes
    // after each step, for every start and step, a sum out of the type's
    // range is refused, and a cell that no longer holds the kept bytes is
    // left alone.
    MEMTYPE cells[8] = {};
    MEMTYPE* keep = memory;
    memory = cells;
    const int32_t cell = 3;  // not at the start of the pool
    const int64_t starts[] = {1, 9, 98, 99, 100, 101, 9999, 10000, 999998, 1000000, 2147483500LL, -2147483500LL, 100000001, 99999950, 1234567, 999950, -999950, -5, -200, 0};
    const int32_t steps[] = {1, 2, 49, 50, 98, 99, 100, 101, -1, -3, -49, -98};
    for (int64_t x : starts)
        for (int32_t s : steps)
            for (int type : {VT_REAL, VT_SHORT}) {
                WHOLE_STEP w{};
                w.last = whole(x);
                std::memcpy(memory + cell, &w.last, sizeof w.last);
                w.now = (int32_t)x;
                // Enough steps for the units digit to run through its
                // carries with the steps in between kept; a SHORT counts
                // below a million. The limit lies within the steps, and
                // every step goes on to the next one as NEXT may be run
                // again after the loop has ended.
                const int64_t top = type == VT_REAL ? INT32_MAX : 999999;
                const int64_t lim = x + 57 * (int64_t)s;
                const int32_t limit = (int32_t)(lim > INT32_MAX ? INT32_MAX : lim < INT32_MIN ? INT32_MIN : lim);
                for (int i = 1; i <= 120; i++) {
                    int64_t want = x + (int64_t)i * s;
                    bool fits = want <= top && want >= -top - (type == VT_REAL);
                    int on = (s > 0 && want <= limit) || (s < 0 && want >= limit);
                    ASSERT_EQ(u_step_whole_kept(type, cell, s, limit, &w), fits ? on : -1)
                        << x << " + " << i << " * " << s;
                    if (!fits)
                        break;
                    DEC in_cell;
                    std::memcpy(&in_cell, memory + cell, sizeof in_cell);
                    ASSERT_TRUE(same_bytes(in_cell, whole(want))) << x << " + " << i << " * " << s;
                    ASSERT_TRUE(same_bytes(w.last, whole(want))) << x << " + " << i << " * " << s;
                    ASSERT_EQ(w.now, want);
                    // The cell's value is seen as the whole number it holds.
                    const WHOLE_SEEN* seen = u_whole_seen_of(cell);
                    ASSERT_TRUE(same_bytes(seen->d, in_cell)) << x << " + " << i << " * " << s;
                    ASSERT_EQ(seen->i, want);
                }
                // The variable changed by the loop's body: not the kept bytes.
                DEC other = whole(x + 7);
                std::memcpy(memory + cell, &other, sizeof other);
                WHOLE_STEP before = w;
                EXPECT_EQ(u_step_whole_kept(type, cell, s, limit, &w), -1);
                EXPECT_TRUE(same_bytes(w.last, before.last));
                EXPECT_EQ(w.now, before.now);
                EXPECT_EQ(w.room, before.room);
                DEC in_cell;
                std::memcpy(&in_cell, memory + cell, sizeof in_cell);
                EXPECT_TRUE(same_bytes(in_cell, other));
            }
    memory = keep;
}
