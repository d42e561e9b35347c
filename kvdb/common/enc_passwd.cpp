// Password and challenge cryptography: restricted passwords (AES-256-CBC
// through OpenSSL) and the DES logon response (DES of our own).
#include "enc_passwd.h"

#include "cryptolib.h"
#include "gdebug.h"
#include "kvassert.h"
#include "hexdigit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- hex --------------------------------------------------------------------

int kv__hex_decode(const char* hex, unsigned char* out, size_t cap, size_t len)
{
    // Both size checks run before the first write, so an odd or oversized length leaves out
    // untouched. A bad digit found later leaves the bytes decoded before it in place. A len of 0
    // succeeds and writes nothing.
    if (len % 2 || len / 2 > cap)
        return -1;
    for (size_t i = 0; i < len; i += 2) {
        int hi = hex_digit((unsigned char)hex[i]);
        int lo = hex_digit((unsigned char)hex[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15 = 0x4f.
        out[i / 2] = (unsigned char)(hi << 4 | lo);
    }
    return 0;
}

// ---- AES --------------------------------------------------------------------

struct kv__aes_key {
    // KV__KEY_ENC and KV__KEY_DEC bits; kv__aes_crypt asserts that the bit for the requested
    // direction is set.
    int mode;
    int keylen;
    unsigned char key[32];
    // The IV of the next cbc call. It starts as zeros, moves on with each unpadded call and
    // returns to zeros after a padded one, so a padded text stands alone while unpadded calls
    // continue one stream.
    unsigned char chain[KV__AES_BLOCKSIZE];
};

static bool aes_keylen_ok(int keylen)
{
    return keylen == 16 || keylen == 24 || keylen == 32;
}

// Returns null for any other length, but kv__aes_new_key has already refused those, so cbc gets a
// real cipher for a live key.
static const EVP_CIPHER* aes_cipher(const CryptoLib* lib, int keylen)
{
    switch (keylen) {
    case 16: return lib->EVP_aes_128_cbc();
    case 24: return lib->EVP_aes_192_cbc();
    case 32: return lib->EVP_aes_256_cbc();
    default: return nullptr;
    }
}

static void wipe(kv__aes_key* k)
{
    crypto_wipe(k, sizeof *k);
    // The second fill leaves a keylen of 0x55555555, a length that aes_cipher maps to no cipher.
    std::memset(k, 0x55, sizeof *k);
}

kv__aes_key* kv__aes_new_key(int mode, const unsigned char* key, int keylen)
{
    auto* k = static_cast<kv__aes_key*>(std::malloc(sizeof(kv__aes_key)));
    if (!k) {
        gdebug_printf('P', 0, "failed to allocate AES key (%d bytes)", (int)sizeof(kv__aes_key));
        return nullptr;
    }
    // The object is already allocated here, so the refusal has to release it before returning
    // null.
    if (!aes_keylen_ok(keylen)) {
        if (mode & KV__KEY_DEC)
            gdebug_printf('P', 0, "failed to set AES decryption key: invalid key length (%d bytes)",
                          keylen);
        else
            gdebug_printf('P', 0, "failed to set AES encryption key: invalid key length (%d bytes)",
                          keylen);
        wipe(k);
        std::free(k);
        return nullptr;
    }
    k->mode = mode;
    k->keylen = keylen;
    // For a 16 or 24 byte key the tail of the array stays unset; the cipher chosen from keylen
    // does not read that far.
    std::memcpy(k->key, key, (size_t)keylen);
    std::memset(k->chain, 0, sizeof k->chain);
    return k;
}

void kv__aes_wipe_key(kv__aes_key* k)
{
    if (!k)
        return;
    wipe(k);
    std::free(k);
}

// CBC without padding over n bytes (a multiple of the block size), carrying
// the chaining block on.
static int cbc(kv__aes_key* k, int encrypt, unsigned char* data, size_t n)
{
    // An empty run has no last block. Without this return the copy below would start 16 bytes
    // before data.
    if (n == 0)
        return 0;
    const CryptoLib* lib = crypto_lib();
    if (!lib) {
        gdebug_printf('P', 0, "failed to %s with AES: %s", encrypt ? "encrypt" : "decrypt", crypto_lib_error());
        return -1;
    }
    EVP_CIPHER_CTX* ctx = lib->EVP_CIPHER_CTX_new();
    if (!ctx)
        return -1;
    // decrypting in place overwrites the last cipher block, which chains on
    unsigned char next[KV__AES_BLOCKSIZE];
    std::memcpy(next, data + n - KV__AES_BLOCKSIZE, KV__AES_BLOCKSIZE);
    int ok = lib->EVP_CipherInit_ex(ctx, aes_cipher(lib, k->keylen), nullptr, k->key, k->chain, encrypt);
    // kv__aes_crypt adds and checks the padding itself. With the library's padding on, a
    // decryption would hold back the last block and outl would not reach n.
    ok = ok && lib->EVP_CIPHER_CTX_set_padding(ctx, 0);
    int outl = 0;
    // in place is allowed for block-aligned data without padding
    ok = ok && lib->EVP_CipherUpdate(ctx, data, &outl, data, (int)n) && outl == (int)n;
    int fin = 0;
    ok = ok && lib->EVP_CipherFinal_ex(ctx, data + outl, &fin);
    // Each step above runs only while ok holds, so every path after the allocation meets here and
    // the context is freed once.
    lib->EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return -1;
    // the next chaining block is the last cipher block
    if (encrypt)
        std::memcpy(k->chain, data + n - KV__AES_BLOCKSIZE, KV__AES_BLOCKSIZE);
    else
        std::memcpy(k->chain, next, KV__AES_BLOCKSIZE);
    crypto_wipe(next, sizeof next);
    return 0;
}

// Works in place: encryption appends the padding and then runs cbc, decryption runs cbc and then
// strips the padding. *size changes only on success. The padded forms reset the chaining block,
// the unpadded ones leave it for the next call.
int kv__aes_crypt(kv__aes_key* k, int encrypt, unsigned char* data, size_t* size,
                  size_t bufsize, int padding)
{
    KV_ASSERT(k && data && size);
    KV_ASSERT(k->mode & (encrypt ? KV__KEY_ENC : KV__KEY_DEC));
    size_t n = *size;
    KV_ASSERT(n <= bufsize);
    if (encrypt) {
        if (padding) {
            // The pad is 1 to 16 bytes, and a full block when the data already ends on a boundary:
            // n = 20 gives 12 and a total of 32, n = 16 gives 16 and also 32. The buffer therefore
            // needs room beyond the data in every case.
            size_t pad = KV__AES_BLOCKSIZE - n % KV__AES_BLOCKSIZE;
            KV_ASSERT(n + pad <= bufsize);
            std::memset(data + n, (int)pad, pad);
            n += pad;
        } else if (n % KV__AES_BLOCKSIZE)
            return -1;
        if (cbc(k, 1, data, n) != 0)
            return -1;
        *size = n;
        if (padding)
            std::memset(k->chain, 0, sizeof k->chain);
        return 0;
    }
    // A padded text holds at least one block, since even empty data gets 16 pad bytes. Zero bytes
    // are fine without padding.
    if (n % KV__AES_BLOCKSIZE || (padding && n == 0))
        return -1;
    if (cbc(k, 0, data, n) != 0)
        return -1;
    if (!padding)
        return 0;
    // The reset comes before the padding check, so the key starts afresh for the next text even
    // when this one is rejected.
    std::memset(k->chain, 0, sizeof k->chain);
    // The last byte tells the pad length, and that many bytes must all hold it. With n = 32 and a
    // last byte of 12, bytes 20 to 31 must be 12; *size becomes 20 and the result is 12.
    unsigned pad = data[n - 1];
    if (pad < 1 || pad > KV__AES_BLOCKSIZE || pad > n)
        return -1;
    for (size_t i = n - pad; i < n; i++)
        if (data[i] != pad)
            return -1;
    *size = n - pad;
    return (int)pad;
}

// The default password key, kept as two halves that are combined only
// while a key object is made.
static const unsigned char key_half_a[32] = {
    0x88, 0x49, 0xf8, 0x16, 0x87, 0x01, 0x67, 0x81, 0xdd, 0x12, 0x41, 0x7d, 0xbb, 0xbc, 0x69, 0x8d,
    0x69, 0xcc, 0x73, 0x6c, 0x12, 0x5c, 0x00, 0xa2, 0x61, 0x9c, 0x54, 0x0b, 0x0e, 0xc9, 0xb6, 0xbb,
};
// Same length and order as the first half: kv__builtin_key XORs the two byte by byte, so changing
// one half alone changes the default key.
static const unsigned char key_half_b[32] = {
    0xba, 0x56, 0x64, 0x94, 0xc6, 0x31, 0x8b, 0xc1, 0x61, 0xd7, 0xea, 0xf6, 0xf0, 0xfb, 0x41, 0x86,
    0x9b, 0x84, 0x43, 0x24, 0x92, 0x18, 0x68, 0x64, 0x88, 0xab, 0x60, 0x04, 0x7f, 0xc5, 0xf9, 0x8f,
};

// The site's own password key from KV_DBPASSWORD_KEYFILE: 1 when one was
// read, 0 when none is set, -1 when the file is unusable.
static int site_key(unsigned char key[32])
{
    const char* path = std::getenv("KV_DBPASSWORD_KEYFILE");
    // An empty value counts as unset and selects the built-in default.
    if (!path || !*path)
        return 0;
    // O_CLOEXEC keeps the descriptor from passing to a program started by another thread while the
    // file is open.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read password key file\n", path);
        return -1;
    }
    struct stat st;
    // The check uses the open descriptor, so it applies to the very file that is read even if the
    // path is replaced meanwhile. Any group or other bit refuses it: 0640 & 077 is 040, while 0600
    // gives 0.
    if (fstat(fd, &st) != 0 || (st.st_mode & 077)) {
        std::fprintf(stderr, "%s: password key file is readable by group or others (refused)\n",
                     path);
        close(fd);
        return -1;
    }
    // Room for the 64 digits and some trailing line ends or blanks. A longer text is cut at 129
    // bytes.
    char text[130];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0)
        n = 0;
    size_t len = (size_t)n;
    // Editors commonly end a file with a newline, so trailing line ends and blanks are dropped
    // before the exact length test. Blanks at the front are not.
    while (len && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' '))
        len--;
    // The conditional applies to the whole && expression: 64 characters that all decode give 1,
    // anything else -1. A read error was turned into length 0 and ends up here as well.
    int rc = len == 64 && kv__hex_decode(text, key, 32, 64) == 0 ? 1 : -1;
    crypto_wipe(text, sizeof text);
    if (rc < 0)
        std::fprintf(stderr, "%s: password key file must hold 64 hex digits\n", path);
    return rc;
}

// Makes a fresh key object that the caller has to release with kv__aes_wipe_key. The object can
// always decrypt; encrypt adds the other mode bit. Null is returned for an unknown key number, an
// unusable key file or a failed allocation.
kv__aes_key* kv__builtin_key(int keyno, int encrypt)
{
    if (keyno != KV__PASSWD_KEY) {
        std::fprintf(stderr, "encryption key not available\n");
        return nullptr;
    }
    unsigned char key[32];
    int site = site_key(key);
    // A key file that is named but unusable is an error. Falling back to the default here would
    // produce passwords under a key the site did not choose.
    if (site < 0)
        return nullptr;
    if (site == 0)
        for (int i = 0; i < 32; i++)
            key[i] = key_half_a[i] ^ key_half_b[i];
    kv__aes_key* k = kv__aes_new_key(KV__KEY_DEC | (encrypt ? KV__KEY_ENC : 0), key, 32);
    // The key object has its own copy by now, so the one on the stack is cleared whether or not
    // the object was made.
    crypto_wipe(key, sizeof key);
    if (!k)
        std::fprintf(stderr, "crypto subsystem not available\n");
    return k;
}

// Decodes the hex straight into out and decrypts it there, so out must hold the whole cipher text
// plus a terminator. 64 digits need 33 bytes even though the plain text is at most 31.
int kv__decrypt_passwd(const char* text, char* out, size_t outsize)
{
    if (!text || std::strlen(text) <= 4 || std::strncmp(text, "$b1|", 4) != 0)
        return -1;
    const char* hex = text + 4;
    size_t len = std::strlen(hex);
    // One AES block is 32 hex digits. The test for outsize 0 has to come before outsize - 1 is
    // computed, which would wrap to a huge capacity.
    if (len == 0 || len % 32 || outsize == 0)
        return -1;
    // room for the terminator after the plain text
    auto* buf = reinterpret_cast<unsigned char*>(out);
    if (kv__hex_decode(hex, buf, outsize - 1, len) != 0)
        return -1;
    kv__aes_key* k = kv__builtin_key(KV__PASSWD_KEY, 0);
    if (!k)
        return -1;
    size_t n = len / 2;
    int rc = kv__aes_crypt(k, 0, buf, &n, outsize - 1, 1);
    kv__aes_wipe_key(k);
    if (rc < 0)
        return -1;
    // The padding takes at least one byte, so n is below the decoded length and the terminator
    // lies within out.
    out[n] = 0;
    return (int)n;
}

int kv__encrypt_passwd(const char* plain, char* out, size_t outsize)
{
    size_t n = std::strlen(plain);
    // Rounds up to the next block and adds a whole one on a boundary, matching the padding in
    // kv__aes_crypt: n = 5 gives 16, n = 16 gives 32. The latter needs 4 + 64 + 1 = 69 bytes of
    // out.
    size_t padded = (n / KV__AES_BLOCKSIZE + 1) * KV__AES_BLOCKSIZE;
    if (outsize < 4 + padded * 2 + 1)
        return -1;
    auto* buf = static_cast<unsigned char*>(std::malloc(padded));
    if (!buf)
        return -1;
    std::memcpy(buf, plain, n);
    kv__aes_key* k = kv__builtin_key(KV__PASSWD_KEY, 1);
    int rc = k ? kv__aes_crypt(k, 1, buf, &n, padded, 1) : -1;
    // k may be null here; kv__aes_wipe_key accepts that.
    kv__aes_wipe_key(k);
    if (rc == 0) {
        std::memcpy(out, "$b1|", 4);
        // n is the padded length after the encryption. Each snprintf writes two digits and a NUL
        // that the next pair overwrites, so the last one terminates the text.
        for (size_t i = 0; i < n; i++)
            std::snprintf(out + 4 + 2 * i, 3, "%02x", buf[i]);
    }
    crypto_wipe(buf, padded);
    std::free(buf);
    return rc == 0 ? 0 : -1;
}

// ---- DES --------------------------------------------------------------------

// Single DES is our own code: OpenSSL 3 moved it to its legacy provider,
// which a Debian system does not load by default, and the logon response
// needs it. The triple DES that folds a challenge into the key is still in
// OpenSSL's default provider and is taken from there (des_make_key).
//
// Bits are numbered from 1 at the most significant end, as the standard
// tables count them.

static const unsigned char IP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
// The inverse of IP: IP takes output bit 1 from bit 58, and entry 58 here is 1.
static const unsigned char FP[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};
// Entry b names the S-box output bit that becomes bit b + 1 of the round result.
static constexpr unsigned char P[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};
// Picks 56 of the 64 key bits. Positions 8, 16 and so on up to 64 do not occur, so the low bit of
// each key byte has no effect. The first 28 entries form c, the rest d.
static const unsigned char PC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
static const unsigned char PC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// The counts add up to 28, so both halves are back in their starting position after round 16.
static const unsigned char SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
static constexpr unsigned char SBOX[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// The S-boxes combined with P: SP[i][six input bits] is the round output of
// box i alone, so a round is eight lookups and XORs. Built by the compiler.
struct SpTables {
    uint32_t sp[8][64];
    constexpr SpTables() : sp{}
    {
        for (int i = 0; i < 8; i++)
            for (int v = 0; v < 64; v++) {
                // The outer two of the six bits choose the row, the inner four the column. For v =
                // 38 (100110) that is row 2, column 3; in box 0 the entry is 8, which P moves from
                // bit 1 to bit 9, so sp[0][38] is 0x00800000.
                int row = (v >> 4 & 2) | (v & 1);
                int col = v >> 1 & 15;
                uint32_t s = (uint32_t)SBOX[i][row * 16 + col] << (28 - 4 * i);
                uint32_t out = 0;
                for (int b = 0; b < 32; b++)
                    if (s >> (32 - P[b]) & 1)
                        out |= 1u << (31 - b);
                sp[i][v] = out;
            }
    }
};
static constexpr SpTables sp_tables;

// The 16 round keys in cooked form: per round two words, each holding four
// of the eight 6-bit groups one per byte (groups 1,3,5,7 and 2,4,6,8).
struct des_schedule {
    uint32_t k[32];
};
// One schedule for the whole process: des_key_schedule replaces it, des_block and des_encrypt use
// whatever was stored last.
static des_schedule schedules[1];

// The first table entry supplies the highest output bit. Entries count from 1 at the top of an
// inbits wide value, so entry 58 of 64 is read with a shift of 6.
static uint64_t permute(uint64_t in, const unsigned char* table, int n, int inbits)
{
    uint64_t out = 0;
    for (int i = 0; i < n; i++)
        out = out << 1 | (in >> (inbits - table[i]) & 1);
    return out;
}

static void make_schedule(const unsigned char key[8], int direction, des_schedule* s)
{
    uint64_t k = 0;
    for (int i = 0; i < 8; i++)
        k = k << 8 | key[i];
    uint64_t cd = permute(k, PC1, 56, 64);
    uint32_t c = (uint32_t)(cd >> 28) & 0x0FFFFFFF, d = (uint32_t)cd & 0x0FFFFFFF;
    for (int r = 0; r < 16; r++) {
        for (int j = 0; j < SHIFTS[r]; j++) {
            // The halves are 28 bits wide in 32-bit words; the mask drops the bit that the shift
            // pushes past the top, which c >> 27 brings back in at the bottom.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t sub = permute((uint64_t)c << 28 | d, PC2, 48, 56);
        uint32_t odd = 0, even = 0;
        for (int g = 0; g < 8; g++) {
            uint32_t six = (uint32_t)(sub >> (42 - 6 * g)) & 63;
            if (g % 2 == 0)
                odd |= six << (24 - 8 * (g / 2));
            else
                even |= six << (24 - 8 * (g / 2));
        }
        // Decryption is the same sixteen rounds with the keys in reverse: the key of round 0 goes
        // to slot 15. crypt_block thus needs no direction of its own.
        int slot = direction ? 15 - r : r;
        s->k[2 * slot] = odd;
        s->k[2 * slot + 1] = even;
    }
}

// n must be 0 to 31. Zero is handled apart because a shift by 32 is undefined.
static uint32_t rotl(uint32_t v, int n) { return n ? v << n | v >> (32 - n) : v; }

static uint32_t feistel(uint32_t r, const uint32_t* k)
{
    uint32_t f = 0;
    for (int g = 0; g < 8; g++) {
        // expansion: group g takes the six bits from bit 4g (counted from 0,
        // one before the group's own four) cyclically
        uint32_t six = rotl(r, (4 * g + 31) % 32) >> 26;
        uint32_t word = k[g % 2];
        uint32_t kb = word >> (24 - 8 * (g / 2)) & 63;
        // Each box fills its own four bits of the result, as P only moves bits, so XOR merges the
        // eight lookups without a clash.
        f ^= sp_tables.sp[g][six ^ kb];
    }
    return f;
}

static void crypt_block(unsigned char block[8], const des_schedule* s)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | block[i];
    v = permute(v, IP, 64, 64);
    uint32_t l = (uint32_t)(v >> 32), r = (uint32_t)v;
    for (int round = 0; round < 16; round++) {
        uint32_t t = r;
        r = l ^ feistel(r, &s->k[2 * round]);
        l = t;
    }
    // The right half goes on top: the swap of the last round is undone, which is what lets the
    // reversed schedule decrypt.
    v = permute((uint64_t)r << 32 | l, FP, 64, 64);
    for (int i = 7; i >= 0; i--) {
        block[i] = (unsigned char)v;
        v >>= 8;
    }
}

void des_key_schedule(const unsigned char key[8], int direction)
{
    make_schedule(key, direction, &schedules[0]);
}

// Whether this encrypts or decrypts follows from the direction last given to des_key_schedule,
// which has to be called first.
void des_block(unsigned char block[8]) { crypt_block(block, &schedules[0]); }
void des_encrypt(unsigned char block[8]) { crypt_block(block, &schedules[0]); }


// The fixed key table shared with the server: K1, K2, K3.
static const unsigned char fixed_keys[24] = {
    0x68, 0x06, 0xce, 0x87, 0x9c, 0x69, 0x78, 0xe8, 0x39, 0x30, 0x22, 0x3c,
    0x0d, 0x17, 0xb3, 0x9f, 0xa9, 0x8a, 0xb0, 0x62, 0x90, 0xbf, 0x09, 0x0d,
};

// Two-key triple DES (K1, K2, K1) in ECB mode over the 7-bit characters of
// the text, each 8-byte piece XORed into the running block. false when
// libcrypto refuses the cipher.
bool des_make_key(char* text, unsigned char key[8])
{
    const CryptoLib* lib = crypto_lib();
    EVP_CIPHER_CTX* c = lib ? lib->EVP_CIPHER_CTX_new() : nullptr;
    // The two-key cipher reads 16 key bytes, K1 and K2; the last eight bytes of the table are not
    // used here.
    bool ok = c && lib->EVP_EncryptInit_ex(c, lib->EVP_des_ede_ecb(), nullptr, fixed_keys, nullptr) == 1 &&
              lib->EVP_CIPHER_CTX_set_padding(c, 0) == 1;
    unsigned char block[8];
    std::memcpy(block, fixed_keys, 8);
    size_t len = std::strlen(text);
    size_t pos = 0;
    // Runs once even for an empty text, so the key is then K1 encrypted. With 10 characters the
    // first pass takes 8, and the second XORs the other 2 into bytes 0 and 1 of the encrypted
    // block.
    do {
        for (int i = 0; i < 8 && pos < len; i++, pos++) {
            block[i] ^= (unsigned char)(text[pos] & 0x7F);
            // Clearing goes on after a cipher failure, so the text is zeroed on every path.
            text[pos] = 0;
        }
        int n = 0;
        if (ok && (lib->EVP_EncryptUpdate(c, block, &n, block, 8) != 1 || n != 8))
            ok = false;
    } while (pos < len);
    if (ok)
        std::memcpy(key, block, 8);
    else if (!lib)
        gdebug_printf('P', 0, "failed to fold the challenge: %s", crypto_lib_error());
    else
        gdebug_printf('P', 0, "failed to fold the challenge: no DES-EDE from libcrypto");
    if (c)
        lib->EVP_CIPHER_CTX_free(c);
    crypto_wipe(block, sizeof block);
    return ok;
}

kv__des_key* kv__des_new_key(const char* challenge)
{
    auto* k = static_cast<kv__des_key*>(std::malloc(sizeof(kv__des_key)));
    if (!k)
        return nullptr;
    // des_make_key zeroes its input, so it works on a copy. A null challenge is treated as an
    // empty one.
    char* copy = strdup(challenge ? challenge : "");
    if (!copy) {
        std::free(k);
        return nullptr;
    }
    k->len = 8;
    bool ok = des_make_key(copy, k->key);
    std::free(copy);
    if (!ok) {
        kv__des_free_key(k);
        return nullptr;
    }
    return k;
}

void kv__des_free_key(kv__des_key* k)
{
    if (!k)
        return;
    std::memset(k, 0x55, sizeof *k);
    std::free(k);
}

int kv__des_encrypt_hex(const kv__des_key* k, const char* data, size_t len, char** out)
{
    *out = nullptr;
    if (!k || k->len != 8)
        return -1;
    des_schedule s;
    // A schedule on the stack leaves the shared one untouched.
    make_schedule(k->key, 0, &s);
    // There is one block more than the full ones, so data of a multiple of 8 bytes gets an extra
    // block. For len = 10 that is 2 blocks and a buffer of 33 bytes with the terminator; the
    // returned size counts it too.
    size_t blocks = len / 8 + 1;
    size_t size = (len / 8) * 16 + 17;
    char* text = static_cast<char*>(std::malloc(size));
    if (!text)
        return -1;
    for (size_t b = 0; b < blocks; b++) {
        unsigned char block[8];
        size_t rest = len - b * 8;
        if (b + 1 < blocks)
            std::memcpy(block, data + b * 8, 8);
        else {
            // the last block: the remaining bytes, zeros, and the count of
            // bytes that are not data
            std::memset(block, 0, 8);
            std::memcpy(block, data + b * 8, rest);
            // rest is 0 to 7, so the count never overwrites data. Three remaining bytes are
            // followed by four zeros and a 5; none at all gives seven zeros and an 8.
            block[7] = (unsigned char)(8 - rest);
        }
        crypt_block(block, &s);
        for (int i = 0; i < 8; i++)
            std::snprintf(text + b * 16 + 2 * (size_t)i, 3, "%02x", block[i]);
        crypto_wipe(block, sizeof block);
    }
    crypto_wipe(&s, sizeof s);
    text[blocks * 16] = 0;
    *out = text;
    return (int)size;
}
