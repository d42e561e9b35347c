// The system's libcrypto, loaded when a digest, cipher or random key is
// first wanted. Most runs need none, and a process that links libcrypto
// pays for relocating and mapping all of it at every start; this keeps the
// library out of those runs. It is still the system's library ("libcrypto.so.3"),
// called through pointers resolved by name.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>

// The functions we call, with the library's own prototypes.
struct CryptoLib {
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
    decltype(&::EVP_Digest) EVP_Digest;
    decltype(&::EVP_md5) EVP_md5;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
    decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
    decltype(&::EVP_CIPHER_CTX_set_padding) EVP_CIPHER_CTX_set_padding;
    decltype(&::EVP_CipherInit_ex) EVP_CipherInit_ex;
    decltype(&::EVP_CipherUpdate) EVP_CipherUpdate;
    decltype(&::EVP_CipherFinal_ex) EVP_CipherFinal_ex;
    decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex;
    decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate;
    decltype(&::EVP_aes_128_cbc) EVP_aes_128_cbc;
    decltype(&::EVP_aes_192_cbc) EVP_aes_192_cbc;
    decltype(&::EVP_aes_256_cbc) EVP_aes_256_cbc;
    decltype(&::EVP_des_ede_ecb) EVP_des_ede_ecb;
    decltype(&::RAND_bytes) RAND_bytes;
    decltype(&::CRYPTO_memcmp) CRYPTO_memcmp;
};

// The library's functions, loading it on the first call (safe from any
// thread). nullptr when it cannot be loaded or lacks one of the functions;
// the caller then fails the way it fails when the library refuses the
// operation, and passes crypto_lib_error() on in its message or log.
const CryptoLib* crypto_lib();

// Why crypto_lib() gave nullptr, naming the library ("" when it loaded),
// e.g. "cannot load the cryptography library libcrypto.so.3: ...".
const char* crypto_lib_error();

// Wipes a secret so that the compiler cannot drop the stores; needs no
// library.
void crypto_wipe(void* p, size_t n);

// Makes the next crypto_lib() load the library from another file name
// (the system's is "libcrypto.so.3"), for tests of the paths taken when it
// cannot be loaded. Only while no other thread uses the library.
void crypto_lib_use_file_for_test(const char* soname);
