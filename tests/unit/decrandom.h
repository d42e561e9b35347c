// Repeatable random decimal operands for the decimal tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "dec.h"

// A repeatable stream of 15-bit numbers.
struct Lcg {
    uint32_t seed;
    uint32_t operator()() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; }
};

// The digits and sign of a random operand: one to eight digits, mostly
// drawn from favour (digits that carry, borrow and round), the first never
// 0 and the last kept only when it is not 0.
template <size_t N>
void random_digits(DEC& v, Lcg& next, const uint8_t (&favour)[N])
{
    std::memset(&v, 0, sizeof v);
    int n = 1 + next() % 8;
    for (int i = 0; i < n; i++)
        v.dec_dgts[i] = (uint8_t)(next() % 3 ? favour[next() % N] : next() % 100);
    if (v.dec_dgts[0] == 0) v.dec_dgts[0] = (uint8_t)(1 + next() % 99);
    while (v.dec_dgts[n - 1] == 0) n--;
    v.dec_ndgts = (uint8_t)n;
    v.dec_sign = next() & 1 ? DEC_POS : DEC_NEG;
}
