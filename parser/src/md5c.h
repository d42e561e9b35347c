// MD5 message digest (RFC 1321): the digest of MD5$ and of program files.
// The digest is libcrypto's (EVP), so it is the system's implementation.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

// A digest under way: made by md5_init, released by md5_final.
struct MD5_CTX {
    evp_md_ctx_st* evp;
};

void md5_init(MD5_CTX* ctx);
void md5_update(MD5_CTX* ctx, const void* data, size_t len);
// Writes the 16-byte digest and releases the context.
void md5_final(uint8_t digest[16], MD5_CTX* ctx);

// One-shot digest of a buffer.
void md5_digest(const void* data, size_t len, uint8_t digest[16]);
// The digest as 32 lower-case hexadecimal characters and a terminator.
void md5_hex(const void* data, size_t len, char out[33]);
