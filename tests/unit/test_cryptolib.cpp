// The cryptography library loaded on first use, and what the modules that
// use it do when it cannot be loaded.
#include "cryptolib.h"
#include "enc_passwd.h"
#include "md5c.h"
#include "rdauth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char* const MISSING = "libcorv-no-such-crypto.so.3";

// Every test starts with the system's library and leaves it so.
struct CryptoLibTest : ::testing::Test {
    void SetUp() override { crypto_lib_use_file_for_test("libcrypto.so.3"); }
    void TearDown() override
    {
        rd_auth_cleanup();
        crypto_lib_use_file_for_test("libcrypto.so.3");
    }
};

std::string sha256_hex(const CryptoLib* c, const std::string& s)
{
    unsigned char md[32];
    unsigned n = 0;
    if (c->EVP_Digest(s.data(), s.size(), md, &n, c->EVP_sha256(), nullptr) != 1 || n != 32)
        return "failed";
    std::string h;
    char t[3];
    for (unsigned char b : md) {
        std::snprintf(t, sizeof t, "%02x", b);
        h += t;
    }
    return h;
}

std::string owner() { return std::to_string((unsigned long)geteuid()); }

TEST_F(CryptoLibTest, LoadsTheSystemLibraryOnce)
{
    const CryptoLib* c = crypto_lib();
    ASSERT_NE(c, nullptr) << crypto_lib_error();
    EXPECT_EQ(crypto_lib(), c);
    EXPECT_STREQ(crypto_lib_error(), "");
    EXPECT_EQ(sha256_hex(c, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    unsigned char r[16] = {};
    EXPECT_EQ(c->RAND_bytes(r, sizeof r), 1);
    EXPECT_EQ(c->CRYPTO_memcmp("abcd", "abcd", 4), 0);
    EXPECT_NE(c->CRYPTO_memcmp("abcd", "abce", 4), 0);
}

TEST_F(CryptoLibTest, MissingLibraryIsReportedByName)
{
    crypto_lib_use_file_for_test(MISSING);
    EXPECT_EQ(crypto_lib(), nullptr);
    EXPECT_EQ(crypto_lib(), nullptr);
    std::string e = crypto_lib_error();
    EXPECT_EQ(e.rfind(std::string("cannot load the cryptography library ") + MISSING + ": ", 0), 0u) << e;
    // A library without the functions is refused as a whole.
    crypto_lib_use_file_for_test("libc.so.6");
    EXPECT_EQ(crypto_lib(), nullptr);
    EXPECT_STREQ(crypto_lib_error(), "the cryptography library libc.so.6 has no function EVP_MD_CTX_new");
}

TEST_F(CryptoLibTest, WipeClearsEveryByte)
{
    unsigned char b[37];
    std::memset(b, 0xA5, sizeof b);
    crypto_wipe(b, sizeof b);
    for (unsigned char x : b)
        EXPECT_EQ(x, 0);
    crypto_wipe(nullptr, 0);
}

// Without the library the ciphers fail the way they fail when the library
// refuses them; a key can still be made and released.
TEST_F(CryptoLibTest, CiphersFailWithoutTheLibrary)
{
    const unsigned char key[32] = {1, 2, 3};
    unsigned char data[32] = "sixteen bytes..";
    size_t size = 16;
    kv__aes_key* k = kv__aes_new_key(KV__KEY_ENC, key, 32);
    ASSERT_NE(k, nullptr);
    unsigned char plain[32];
    std::memcpy(plain, data, sizeof plain);
    ASSERT_EQ(kv__aes_crypt(k, 1, data, &size, sizeof data, 0), 0);
    EXPECT_NE(std::memcmp(plain, data, 16), 0);
    kv__aes_wipe_key(k);

    crypto_lib_use_file_for_test(MISSING);
    k = kv__aes_new_key(KV__KEY_ENC, key, 32);
    ASSERT_NE(k, nullptr);
    size = 16;
    std::memcpy(data, plain, sizeof data);
    EXPECT_NE(kv__aes_crypt(k, 1, data, &size, sizeof data, 0), 0);
    kv__aes_wipe_key(k);
    EXPECT_EQ(kv__des_new_key("CHALLENGE"), nullptr);

    crypto_lib_use_file_for_test("libcrypto.so.3");
    kv__des_key* d = kv__des_new_key("CHALLENGE");
    EXPECT_NE(d, nullptr);
    kv__des_free_key(d);
}

// The debugger's token is refused when it cannot be checked.
TEST_F(CryptoLibTest, DebuggerTokenIsRefusedWithoutTheLibrary)
{
    ASSERT_EQ(rd_auth_setup("0123456789abcdef"), 0);
    EXPECT_EQ(rd_auth_check(owner(), "0123456789abcdef"), 1);
    EXPECT_EQ(rd_auth_check(owner(), "0123456789abcdeF"), 0);
    crypto_lib_use_file_for_test(MISSING);
    EXPECT_EQ(rd_auth_check(owner(), "0123456789abcdef"), 0);
    EXPECT_EQ(rd_auth_check(owner(), "x"), 0);
    // A token of its own needs random bytes from the library.
    rd_auth_cleanup();
    EXPECT_EQ(rd_auth_setup(nullptr), -1);
}

// MD5 has no failure result: the process stops with a message naming the
// library.
TEST_F(CryptoLibTest, Md5StopsNamingTheLibrary)
{
    char hex[33];
    md5_hex("abc", 3, hex);
    EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
    crypto_lib_use_file_for_test(MISSING);
    EXPECT_EXIT(md5_hex("abc", 3, hex), ::testing::ExitedWithCode(1),
                "corvcore: no MD5 digest: cannot load the cryptography library libcorv-no-such-crypto\\.so\\.3");
}

} // namespace
