// Workfile sorting: the sizes of scan rounds and of the sort buffer, the
// comparison of key values by item type, and the quick comparisons and
// order of the in-memory sort against the general comparison.
#include "sort.h"

#include "nls.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

namespace {

int sign(int c) { return c < 0 ? -1 : c > 0; }

// Values of one type with the edges where a quicker comparison could go
// wrong: signs, the top bit of every byte, NUL and high bytes in text.
std::vector<std::vector<uint8_t>> edge_values(int letter, int size, std::mt19937& rng)
{
    std::vector<std::vector<uint8_t>> v;
    auto fill = [&](uint8_t b) { v.push_back(std::vector<uint8_t>((size_t)size, b)); };
    for (uint8_t b : {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x20, 0x41, 0x61})
        fill(b);
    for (int i = 0; i < size; i++)
        for (uint8_t b : {0x01, 0x80, 0x7F, 0xFF}) {
            std::vector<uint8_t> x((size_t)size, 0);
            x[(size_t)i] = b;
            v.push_back(x);
            std::vector<uint8_t> y((size_t)size, 0xFF);
            y[(size_t)i] = b;
            v.push_back(y);
        }
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> x((size_t)size);
        for (auto& b : x)
            b = (uint8_t)rng();
        v.push_back(x);
    }
    if (letter == 'X' || letter == 'U')
        for (const char* t : {"AB\0C", "AB\0D", "AB  ", "ab\0\0", "A\xC4" "B ", "\0\0\0\0"}) {
            std::vector<uint8_t> x((size_t)size, ' ');
            std::memcpy(x.data(), t, std::min<size_t>(4, (size_t)size));
            v.push_back(x);
        }
    return v;
}

void expect_same_signs(int letter, int size)
{
    std::mt19937 rng((unsigned)(letter * 100 + size));
    auto vals = edge_values(letter, size, rng);
    wf_cmp_fn fn = wf_comparer(letter, size, 0);
    for (const auto& a : vals)
        for (const auto& b : vals)
            ASSERT_EQ(sign(fn(a.data(), b.data(), size)), sign(wf_compare(letter, size, a.data(), b.data(), 0)))
                << (char)letter << size;
}

}  // namespace

// The quick comparisons the sort takes agree with the general one on
// every pair of edge values.
TEST(WorkfileSort, ComparersAgreeWithTheGeneralComparison)
{
    struct {
        int letter, size;
    } types[] = {{'I', 1}, {'I', 2}, {'I', 3}, {'I', 4}, {'I', 8}, {'D', 4}, {'K', 2}, {'K', 3}, {'K', 4},
                 {'K', 8}, {'B', 1}, {'B', 6}, {'X', 4}, {'X', 9}, {'U', 4}, {'E', 4}, {'E', 8}, {'P', 4}, {'Z', 4}};
    for (const auto& t : types)
        expect_same_signs(t.letter, t.size);
    // text compares as plain bytes only under the bytes' own collation
    EXPECT_EQ(wf_comparer('X', 8, 0), wf_cmp_bytes);
    EXPECT_NE(wf_comparer('X', 8, 1), wf_cmp_bytes);
}

// With a collating sequence text no longer compares as its bytes.
TEST(WorkfileSort, TextFollowsALoadedCollatingSequence)
{
    std::string map;
    for (int i = 0; i < 256; i++) {
        int w = i >= 'a' && i <= 'z' ? i - 32 : i;  // lower case weighs as upper case
        map += (char)1;
        map += (char)w;
    }
    std::string h = "KVB1" + std::string(80, '\0');
    uint32_t size = (uint32_t)map.size();
    for (int sh : {24, 16, 8, 0})
        h += (char)(size >> sh);
    std::string path = process_scratch_dir("sorttest") + "/nocase.roman8";
    FILE* fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fwrite(h.data(), 1, h.size(), fp);
    std::fwrite(map.data(), 1, map.size(), fp);
    std::fclose(fp);
    ASSERT_EQ(nls_load_collate_file(path.c_str()), 0);
    EXPECT_NE(wf_comparer('X', 4, 0), wf_cmp_bytes);
    expect_same_signs('X', 4);
    expect_same_signs('U', 7);
    EXPECT_EQ(wf_comparer('X', 3, 0)((const uint8_t*)"abc", (const uint8_t*)"ABC", 3), 0);
    nls_unload_collate();
    EXPECT_EQ(wf_comparer('X', 4, 0), wf_cmp_bytes);
}

// The sort's order is exactly the order std::sort gives with the general
// comparison, ties included, whether the leading keys carry the whole
// comparison, part of it or none.
TEST(WorkfileSort, OrderIsTheGeneralComparisonsOrder)
{
    const std::vector<std::vector<wf_key_spec>> cases = {
        {{'X', 8, false}, {'I', 2, true}, {'I', 4, false}},   // all of it in 16 bytes
        {{'X', 20, false}, {'I', 2, false}},                  // text longer than the lead
        {{'I', 2, true}, {'E', 8, false}, {'X', 4, true}},    // a key without a lead form
        {{'P', 4, false}, {'I', 4, false}},                   // none at the front
        {{'K', 4, true}, {'B', 3, false}, {'I', 8, true}},    // 15 bytes
        {{'I', 8, false}, {'I', 8, true}, {'I', 4, false}},   // a whole integer that no longer fits
        {{'I', 3, false}, {'D', 4, false}},                   // odd size
        {{'B', 2, false}, {'X', 2, false}, {'U', 2, true}},   // runs of bytes, one descending
        {{'P', 4, false}, {'I', 2, false}},                   // packed numbers
        {{'Z', 4, true}, {'X', 3, false}},                    // zoned numbers, descending
        {{'P', 8, false}, {'Z', 10, false}},                  // the second only in part
        {{'X', 3, false}, {'P', 6, true}, {'K', 2, false}},
    };
    // packed and zoned values around zero and the signs, right-aligned in
    // the key (zero bytes or '0' digits before them)
    const std::vector<std::vector<uint8_t>> packed = {
        {0x0C}, {0x0D}, {0x0F}, {0x1C}, {0x1D}, {0x12, 0x3C}, {0x12, 0x3D}, {0x12, 0x3F},
        {0x99, 0x9D}, {0x99, 0x9C}, {0x00, 0x0D}, {0x50, 0x0D}};
    const std::vector<std::string> zoned = {"{", "}", "A", "J", "3", "R", "I", "12L", "12C", "123", "99}", "0}", "7"};
    std::mt19937 rng(7);
    for (size_t c = 0; c < cases.size(); c++) {
        const auto& keys = cases[c];
        size_t keylen = 0;
        for (const auto& k : keys)
            keylen += (size_t)k.size;
        size_t esz = keylen + 4;
        const int32_t n = 3000;
        std::vector<uint8_t> ents((size_t)n * esz);
        for (int32_t i = 0; i < n; i++) {
            uint8_t* e = ents.data() + (size_t)i * esz;
            for (const auto& k : keys) {
                // few distinct values per key, so that ties abound; the
                // top byte (sign of a little-endian integer) varies too
                unsigned pick = rng() % 5;
                for (int j = 0; j < k.size; j++)
                    e[j] = (uint8_t)(pick == 0 ? 0 : pick == 1 ? 0xFF : pick == 2 ? 0x80 : pick * 31 + (j == k.size - 1) * 64);
                if (k.letter == 'P' && pick != 1) {
                    const auto& v = packed[rng() % packed.size()];
                    std::memset(e, 0, (size_t)k.size);
                    std::memcpy(e + k.size - v.size(), v.data(), v.size());
                } else if (k.letter == 'Z' && pick != 1) {
                    const auto& v = zoned[rng() % zoned.size()];
                    std::memset(e, '0', (size_t)k.size);
                    std::memcpy(e + k.size - v.size(), v.data(), v.size());
                }
                e += k.size;
            }
            std::memcpy(e, &i, 4);
        }
        std::vector<const uint8_t*> want((size_t)n);
        for (int32_t i = 0; i < n; i++)
            want[(size_t)i] = ents.data() + (size_t)i * esz;
        std::sort(want.begin(), want.end(), [&](const uint8_t* a, const uint8_t* b) {
            for (const auto& k : keys) {
                int r = wf_compare(k.letter, k.size, a, b, 0);
                if (r)
                    return k.des ? r > 0 : r < 0;
                a += k.size;
                b += k.size;
            }
            return false;
        });
        std::vector<const uint8_t*> got;
        wf_order(keys.data(), (int)keys.size(), 0, ents.data(), n, esz, &got);
        EXPECT_EQ(got, want) << "case " << c;
    }
}
