// Password and challenge cryptography of the database logon, shared by the
// client and the server.
//
// Restricted passwords are "$b1|" and the hex of an AES-256-CBC text (zero
// IV, PKCS#7 padding) made with the password key. The logon response folds
// the server's challenge into a DES key with two-key triple DES over the
// fixed key table and encrypts the password with it (single DES, ECB) as
// lower-case hex. Both keys are shared with the server and the tool that
// makes restricted passwords; they guard against casual reading only.
//
// The password key has a built-in default; the file named by
// KV_DBPASSWORD_KEYFILE (64 hex digits, readable by its owner only)
// replaces it.
#pragma once

#include <cstddef>
#include <cstdint>

enum { KV__KEY_ENC = 1, KV__KEY_DEC = 2 };
#define KV__AES_BLOCKSIZE 16
#define KV__PASSWD_KEY 1  // key number of the password key

struct kv__aes_key;  // opaque; wiped with 0x55 when released

struct kv__des_key {
    unsigned char len;  // always 8
    unsigned char key[8];
};

// Two hex digits per byte, either case: 0, or -1 on a non-hex character,
// an odd length or more than cap bytes.
int kv__hex_decode(const char* hex, unsigned char* out, size_t cap, size_t len);

kv__aes_key* kv__aes_new_key(int mode, const unsigned char* key, int keylen);
void kv__aes_wipe_key(kv__aes_key* k);
// CBC over data in place. *size is the data size in, the result size out;
// bufsize bounds a padded encryption. 0 after encryption (and unpadded
// decryption), the pad length after padded decryption, -1 on failure.
int kv__aes_crypt(kv__aes_key* k, int encrypt, unsigned char* data, size_t* size,
                  size_t bufsize, int padding);
kv__aes_key* kv__builtin_key(int keyno, int encrypt);

// Plain text length (NUL-terminated in out), or -1.
int kv__decrypt_passwd(const char* text, char* out, size_t outsize);
// The "$b1|" form of a plain text with the password key (for tools and
// tests); 0 or -1.
int kv__encrypt_passwd(const char* plain, char* out, size_t outsize);

// ---- DES --------------------------------------------------------------------

// The DES key folded from a challenge; null when out of memory.
kv__des_key* kv__des_new_key(const char* challenge);
void kv__des_free_key(kv__des_key* k);
// Hex response of data under the key into a new text (*out, free with
// std::free): the size of that buffer, or -1.
int kv__des_encrypt_hex(const kv__des_key* k, const char* data, size_t len, char** out);

// Folds text (zeroed on the way) into an 8-byte key; false when the
// cipher is not to be had.
bool des_make_key(char* text, unsigned char key[8]);
// Schedules a key into the first stored schedule: direction 0 encrypt, 1
// decrypt.
void des_key_schedule(const unsigned char key[8], int direction);
// One block in place: DES with the first schedule.
void des_block(unsigned char block[8]);
void des_encrypt(unsigned char block[8]);
