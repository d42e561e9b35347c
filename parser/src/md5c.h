// MD5 message digest (RFC 1321): the key digest of secured program files
// and the MD5$ function.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];
    uint64_t count;      // bytes hashed so far
    uint8_t buffer[64];  // the partial block
};

void md5_init(MD5_CTX* ctx);
void md5_update(MD5_CTX* ctx, const void* data, size_t len);
// Writes the 16-byte digest and clears the context.
void md5_final(uint8_t digest[16], MD5_CTX* ctx);
// The digest of one buffer.
void md5_digest(const void* data, size_t len, uint8_t digest[16]);
