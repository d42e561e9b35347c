// MD5 message digest (RFC 1321): the digest of MD5$ and of program files.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];   // A, B, C, D
    uint64_t count;      // bytes hashed so far
    uint8_t buffer[64];  // a partial block
};

void md5_init(MD5_CTX* ctx);
void md5_update(MD5_CTX* ctx, const void* data, size_t len);
// Pads, writes the 16-byte digest and clears the context.
void md5_final(uint8_t digest[16], MD5_CTX* ctx);

// One-shot digest of a buffer.
void md5_digest(const void* data, size_t len, uint8_t digest[16]);
// The digest as 32 lower-case hexadecimal characters and a terminator.
void md5_hex(const void* data, size_t len, char out[33]);
