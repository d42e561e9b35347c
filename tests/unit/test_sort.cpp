// Workfile sorting: the sizes of scan rounds and of the sort buffer, and
// the comparison of key values by item type.
#include "sort.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(WorkfileSort, BlockingFactor)
{
    struct {
        std::vector<int> sizes;
        int32_t factor;
    } cases[] = {
        {{10}, 32732 / 14},
        {{10, 30, 0}, 32732 / (14 + 34 + 4)},
        {{16000, 16000}, 1},
        {{32728}, 1},
        {{32729}, 0},          // one record does not fit: no round at all
        {{5120, 5120, 5120, 5120, 5120, 5120, 5120}, 0},
        {{}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wf_blocking_factor(c.sizes.data(), (int)c.sizes.size()), c.factor) << c.sizes.size();
}

TEST(WorkfileSort, BufferBytes)
{
    size_t n = 0;
    ASSERT_TRUE(wf_sort_bytes(10000, 10, 8, &n));
    EXPECT_EQ(n, 180000u);
    // 100,000 records with ten keys of 5,120 bytes: past 32 bits.
    ASSERT_TRUE(wf_sort_bytes(100000, 51200, 40, &n));
    EXPECT_EQ(n, 5124000000u);
    ASSERT_TRUE(wf_sort_bytes(0, 10, 8, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(wf_sort_bytes(-1, 10, 8, &n));
    EXPECT_FALSE(wf_sort_bytes(1, 10, 0, &n));
}

namespace {
template <class T>
int cmp(int letter, T a, T b)
{
    uint8_t x[sizeof(T)], y[sizeof(T)];
    std::memcpy(x, &a, sizeof a);
    std::memcpy(y, &b, sizeof b);
    int c = wf_compare(letter, (int)sizeof(T), x, y, 0);
    return c < 0 ? -1 : c > 0;
}
int text(int letter, const char* a, const char* b)
{
    int n = (int)std::strlen(a);
    int c = wf_compare(letter, n, (const uint8_t*)a, (const uint8_t*)b, 0);
    return c < 0 ? -1 : c > 0;
}
}  // namespace

TEST(WorkfileSort, CompareByType)
{
    EXPECT_EQ(cmp<int32_t>('I', -1, 1), -1);
    EXPECT_EQ(cmp<int32_t>('I', 70000, 300), 1);
    EXPECT_EQ(cmp<int16_t>('I', -300, -300), 0);
    EXPECT_EQ(cmp<uint16_t>('K', 0xFFFF, 1), 1);
    EXPECT_EQ(cmp<double>('E', -1.5, 2.0), -1);
    EXPECT_EQ(cmp<float>('E', 3.25f, -7.0f), 1);
    EXPECT_EQ(cmp<uint8_t>('B', 0x80, 0x7F), 1);  // bytes are unsigned
    EXPECT_EQ(text('X', "P10     ", "P1      "), 1);
    EXPECT_EQ(text('X', "P1      ", "P2      "), -1);
    EXPECT_EQ(text('U', "ABC", "ABC"), 0);
}
