// MD5 message digest through libcrypto's EVP interface.
#include "md5c.h"

#include "cryptolib.h"
#include "platform.h"

#include <string>

#include <cstdio>

// The digests of secured program files and of MD5$ cannot be had any other
// way: a libcrypto that refuses MD5 (a configuration with the FIPS provider
// only) stops the process with a message instead of giving a wrong digest.
[[noreturn]] static void no_md5()
{
    platform_fatal(1, "corvcore: libcrypto gives no MD5 digest (is only the FIPS provider enabled?)");
}

// The library, or the same stop naming it when it cannot be loaded.
static const CryptoLib* lib()
{
    const CryptoLib* c = crypto_lib();
    if (!c) {
        std::string m = std::string("corvcore: no MD5 digest: ") + crypto_lib_error();
        platform_fatal(1, m.c_str());
    }
    return c;
}

void md5_init(MD5_CTX* ctx)
{
    const CryptoLib* c = lib();
    ctx->evp = c->EVP_MD_CTX_new();
    if (!ctx->evp || c->EVP_DigestInit_ex(ctx->evp, c->EVP_md5(), nullptr) != 1)
        no_md5();
}

void md5_update(MD5_CTX* ctx, const void* data, size_t len)
{
    if (len && lib()->EVP_DigestUpdate(ctx->evp, data, len) != 1)
        no_md5();
}

void md5_final(uint8_t digest[16], MD5_CTX* ctx)
{
    const CryptoLib* c = lib();
    unsigned int n = 0;
    if (c->EVP_DigestFinal_ex(ctx->evp, digest, &n) != 1 || n != 16)
        no_md5();
    c->EVP_MD_CTX_free(ctx->evp);
    ctx->evp = nullptr;
}

void md5_digest(const void* data, size_t len, uint8_t digest[16])
{
    MD5_CTX c;
    md5_init(&c);
    md5_update(&c, data, len);
    md5_final(digest, &c);
}

void md5_hex(const void* data, size_t len, char out[33])
{
    uint8_t d[16];
    md5_digest(data, len, d);
    for (int i = 0; i < 16; i++)
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
}
