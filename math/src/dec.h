// Decimal numbers: the value of REAL and SHORT.
//
// A DEC is a floating decimal number in base 100. It is also stored as three
// 32-bit heap cells, so its layout is fixed at 12 bytes.
#pragma once

#include <cstdint>

struct DEC {
    int16_t dec_exp;      // exponent, a power of 100
    uint8_t dec_sign;     // 1 positive, 0 negative, 255 null
    uint8_t dec_ndgts;    // significant base-100 digits, 0 to 8
    uint8_t dec_dgts[8];  // base-100 digits 0..99, most significant first
};
static_assert(sizeof(DEC) == 12, "DEC lives in three heap cells");

#define DEC_NULL_SIGN 255
