// Short moves of bytes without a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Moves n bytes as memmove does (the ranges may overlap); moves of up to 16
// bytes, the usual length of a field or a string's piece, are done in line.
// Every byte is read before any is written, and nothing outside the two
// ranges is touched.
inline __attribute__((always_inline)) void bytes_move(char* dst, const char* src, size_t n)
{
    if (n >= 4 && n <= 16) {
        if (n >= 8) {
            uint64_t x, y;
            std::memcpy(&x, src, 8);
            std::memcpy(&y, src + n - 8, 8);
            std::memcpy(dst, &x, 8);
            std::memcpy(dst + n - 8, &y, 8);
        } else {
            uint32_t x, y;
            std::memcpy(&x, src, 4);
            std::memcpy(&y, src + n - 4, 4);
            std::memcpy(dst, &x, 4);
            std::memcpy(dst + n - 4, &y, 4);
        }
    } else if (n && n < 4) {
        char a = src[0], b = src[n / 2], c = src[n - 1];
        dst[0] = a;
        dst[n / 2] = b;
        dst[n - 1] = c;
    } else if (n) {
        std::memmove(dst, src, n);
    }
}
