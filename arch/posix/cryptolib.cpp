// Loading of the system's libcrypto on first use.
#include "cryptolib.h"

#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

struct Loader {
    std::mutex lock;
    bool tried = false;                      // under lock
    const char* soname = "libcrypto.so.3";   // under lock
    CryptoLib fns{};
    std::atomic<const CryptoLib*> lib{nullptr};
    std::string error;                       // set once, under lock
};

Loader& loader()
{
    static Loader l;
    return l;
}

// Resolves one function into `slot`; false (and the error) when missing.
template <typename F>
bool resolve(void* h, const char* name, F* slot, Loader& l)
{
    void* p = dlsym(h, name);
    if (!p) {
        l.error = std::string("the cryptography library ") + l.soname + " has no function " + name;
        return false;
    }
    *slot = reinterpret_cast<F>(p);
    return true;
}

void load(Loader& l)
{
    l.tried = true;
    // Kept loaded for the life of the process: the pointers stay valid.
    void* h = dlopen(l.soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        l.error = std::string("cannot load the cryptography library ") + l.soname + ": " +
                  (why ? why : "unknown reason");
        return;
    }
    CryptoLib f{};
#define CORV_RESOLVE(name) resolve(h, #name, &f.name, l)
    bool ok = CORV_RESOLVE(EVP_MD_CTX_new) && CORV_RESOLVE(EVP_MD_CTX_free) &&
              CORV_RESOLVE(EVP_DigestInit_ex) && CORV_RESOLVE(EVP_DigestUpdate) &&
              CORV_RESOLVE(EVP_DigestFinal_ex) && CORV_RESOLVE(EVP_Digest) && CORV_RESOLVE(EVP_md5) &&
              CORV_RESOLVE(EVP_sha256) && CORV_RESOLVE(EVP_CIPHER_CTX_new) &&
              CORV_RESOLVE(EVP_CIPHER_CTX_free) && CORV_RESOLVE(EVP_CIPHER_CTX_set_padding) &&
              CORV_RESOLVE(EVP_CipherInit_ex) && CORV_RESOLVE(EVP_CipherUpdate) &&
              CORV_RESOLVE(EVP_CipherFinal_ex) && CORV_RESOLVE(EVP_EncryptInit_ex) &&
              CORV_RESOLVE(EVP_EncryptUpdate) && CORV_RESOLVE(EVP_aes_128_cbc) &&
              CORV_RESOLVE(EVP_aes_192_cbc) && CORV_RESOLVE(EVP_aes_256_cbc) &&
              CORV_RESOLVE(EVP_des_ede_ecb) && CORV_RESOLVE(RAND_bytes) && CORV_RESOLVE(CRYPTO_memcmp);
#undef CORV_RESOLVE
    if (!ok)
        return;  // kept open: an earlier load may have handed out its functions
    l.fns = f;
    l.lib.store(&l.fns, std::memory_order_release);
}

} // namespace

const CryptoLib* crypto_lib()
{
    Loader& l = loader();
    if (const CryptoLib* c = l.lib.load(std::memory_order_acquire))
        return c;
    std::lock_guard<std::mutex> g(l.lock);
    if (!l.tried)
        load(l);
    return l.lib.load(std::memory_order_relaxed);
}

const char* crypto_lib_error()
{
    Loader& l = loader();
    if (crypto_lib())
        return "";
    std::lock_guard<std::mutex> g(l.lock);
    return l.error.c_str();
}

void crypto_wipe(void* p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

void crypto_lib_use_file_for_test(const char* soname)
{
    Loader& l = loader();
    std::lock_guard<std::mutex> g(l.lock);
    // A library loaded before stays mapped; its functions are just no
    // longer handed out.
    l.tried = false;
    l.soname = soname;
    l.error.clear();
    l.lib.store(nullptr, std::memory_order_release);
}
