// Password and challenge cryptography: DES known answers, the challenge
// folding and response layout, hex decoding and restricted passwords made
// by the openssl command.
#include "enc_passwd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string hex(const unsigned char* p, size_t n)
{
    std::string s;
    // Room for two digits and the NUL that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// Returns void because ASSERT_EQ leaves the function with a plain return. Such a failure ends this
// helper and not the test that called it.
void unhex(const char* h, unsigned char* out)
{
    ASSERT_EQ(kv__hex_decode(h, out, 8, 16), 0);
}

}  // namespace

// Runs each block through the cipher and back in the same buffer, so the second half starts from
// the cipher text just checked.
TEST(Des, KnownAnswers)
{
    struct {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
        {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    };
    for (auto& c : cases) {
        unsigned char key[8], block[8];
        unhex(c.key, key);
        unhex(c.plain, block);
        // The second argument picks the direction, 0 to encrypt and 1 to decrypt. des_block takes
        // no key: it uses the schedule set last and replaces the block in place.
        des_key_schedule(key, 0);
        des_block(block);
        EXPECT_EQ(hex(block, 8), c.cipher) << c.key;
        des_key_schedule(key, 1);
        des_block(block);
        EXPECT_EQ(hex(block, 8), c.plain) << c.key;
    }
}

TEST(Des, ChallengeFoldingConsumesTheText)
{
    // an empty challenge folds once, and a longer one keeps changing the key
    char empty[1] = "";
    // The texts here are arrays and not literals because des_make_key writes into its argument.
    unsigned char k0[8], k1[8], k2[8], k3[8];
    des_make_key(empty, k0);
    char c8[] = "abcdefgh";
    des_make_key(c8, k1);
    char c20[] = "abcdefghijklmnopqrst";
    des_make_key(c20, k2);
    // Differs from c20 in its 20th character alone. Eight characters go into a round, so 20 make
    // rounds of 8, 8 and 4, and the difference lies in the third.
    char c20b[] = "abcdefghijklmnopqrsu";
    des_make_key(c20b, k3);
    EXPECT_NE(hex(k0, 8), hex(k1, 8));
    EXPECT_NE(hex(k1, 8), hex(k2, 8));
    EXPECT_NE(hex(k2, 8), hex(k3, 8)) << "the third round takes the last four characters";
    // The loop covers the whole array with its NUL, so the text must have been overwritten with
    // zeros.
    for (char c : c20)
        EXPECT_EQ(c, 0);
    // only the low seven bits of each character count
    char hi[] = {(char)('a' | 0x80), 0};
    // With its top bit dropped, 0xE1 becomes 0x61, the code of a, so both texts must fold to one
    // key.
    char lo[] = "a";
    unsigned char kh[8], kl[8];
    des_make_key(hi, kh);
    des_make_key(lo, kl);
    EXPECT_EQ(hex(kh, 8), hex(kl, 8));
}

TEST(Des, ChallengeFoldingGivesTheKeysPeersExpect)
{
    // keys of the fold that clients and servers already in use compute
    const struct {
        const char* challenge;
        const char* key;
    } cases[] = {
        {"", "D3575657403BB490"},
        {"abcdefgh", "B559CE618C4A85B6"},
        {"abcdefghijklmnopqrst", "E20ED5F4AB043961"},
        {"K7x!challenge-1234", "8F469B1BBA2C7FA1"},
    };
    for (auto& c : cases) {
        // A writable copy, since the fold destroys the text and the table is const.
        std::string text = c.challenge;
        unsigned char key[8];
        ASSERT_TRUE(des_make_key(text.data(), key)) << c.challenge;
        EXPECT_EQ(hex(key, 8), c.key) << c.challenge;
    }
}

TEST(Des, FoldingLeavesTheStoredSchedulesAlone)
{
    unsigned char key[8], block[8];
    unhex("133457799BBCDFF1", key);
    unhex("0123456789ABCDEF", block);
    des_key_schedule(key, 0);
    char ch[] = "challenge";
    unsigned char folded[8];
    // Folding runs the cipher with keys of its own between the caller's schedule and its
    // des_block. The result must still be the first known answer, so the caller's schedule has to
    // survive the call.
    des_make_key(ch, folded);
    des_block(block);
    EXPECT_EQ(hex(block, 8), "85E813540F0AB405");
}

TEST(Des, ResponseLayout)
{
    kv__des_key* k = kv__des_new_key("0123456789");
    ASSERT_NE(k, nullptr);
    // A ten-character challenge still gives a key of 8 bytes, the size of a DES key.
    EXPECT_EQ(k->len, 8);
    struct {
        const char* data;
        size_t hexlen;
        // The last block holds the data left over, then zeros, then the number of bytes added.
        // Five bytes leave 3 to add; when the length is a multiple of 8, a whole block is added
        // with count 8.
        unsigned char last[8];
    } cases[] = {
        {"abcde", 16, {'a', 'b', 'c', 'd', 'e', 0, 0, 3}},
        {"abcdefgh", 32, {0, 0, 0, 0, 0, 0, 0, 8}},
        {"", 16, {0, 0, 0, 0, 0, 0, 0, 8}},
    };
    for (auto& c : cases) {
        char* out = nullptr;
        size_t len = std::strlen(c.data);
        int size = kv__des_encrypt_hex(k, c.data, len, &out);
        ASSERT_NE(out, nullptr);
        // The returned size counts the NUL: 5 bytes give one block, 16 digits + 1 = 17, and 8
        // bytes give two blocks, 33.
        EXPECT_EQ(size, (int)((len / 8) * 16 + 17));
        EXPECT_EQ(std::strlen(out), c.hexlen) << c.data;
        for (const char* p = out; *p; p++)
            EXPECT_TRUE(std::strchr("0123456789abcdef", *p)) << out;
        // the last block decrypts to the data's tail, zeros and the count
        unsigned char block[8];
        // Takes the last 16 digits. That block decrypts to its plain form without the block before
        // it, so blocks are encrypted independently.
        ASSERT_EQ(kv__hex_decode(out + c.hexlen - 16, block, 8, 16), 0);
        des_key_schedule(k->key, 1);
        des_block(block);
        EXPECT_EQ(hex(block, 8), hex(c.last, 8)) << c.data;
        std::free(out);
    }
    // the response depends on the challenge
    kv__des_key* other = kv__des_new_key("0123456788");
    // The two challenges differ in their last digit alone.
    char *a = nullptr, *b = nullptr;
    kv__des_encrypt_hex(k, "pw", 2, &a);
    kv__des_encrypt_hex(other, "pw", 2, &b);
    EXPECT_STRNE(a, b);
    std::free(a);
    std::free(b);
    kv__des_free_key(k);
    kv__des_free_key(other);
}

TEST(Hex, Decode)
{
    // The third argument of kv__hex_decode is the room in bytes and the fourth the number of
    // digits. Refused are an odd count, a character that is no hex digit, and ten digits, whose
    // five bytes exceed the room of four.
    unsigned char out[4];
    EXPECT_EQ(kv__hex_decode("0aFf", out, 4, 4), 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(kv__hex_decode("0a1", out, 4, 3), -1);
    EXPECT_EQ(kv__hex_decode("0g", out, 4, 2), -1);
    EXPECT_EQ(kv__hex_decode("0011223344", out, 4, 10), -1);
}

TEST(RestrictedPassword, DecodesOpensslTexts)
{
    // The variable would replace the built-in key, with which these texts were made.
    unsetenv("KV_DBPASSWORD_KEYFILE");
    // made with: printf '%s' TEXT | openssl enc -aes-256-cbc -K <password key>
    //   -iv 00000000000000000000000000000000 | od -An -tx1
    struct {
        // Padding fills whole 16-byte blocks: 7 characters give 32 digits and 29 give 64. A plain
        // text of exactly 16 gets a full extra block, so it also has 64. The last row repeats the
        // one above in upper case.
        const char *text, *plain;
    } cases[] = {
        {"$b1|e72871221c063953960c829bea25703a", "secret:"},
        {"$b1|c88675d997905a474177b132cf79458a83c7449b38417f1771733287e9b58859",
         "pw:user=alice,exp=99999999999"},
        {"$b1|4b8f627406a57dc7f863d3175619814df0213dcd4ef93a8a20350ea9bc8cfd41",
         "abcdefghijklmnop"},
        {"$b1|4B8F627406A57DC7F863D3175619814DF0213DCD4EF93A8A20350EA9BC8CFD41",
         "abcdefghijklmnop"},
    };
    for (auto& c : cases) {
        char out[256];
        // The result is the length of the plain text without its NUL.
        EXPECT_EQ(kv__decrypt_passwd(c.text, out, sizeof out), (int)std::strlen(c.plain));
        EXPECT_STREQ(out, c.plain);
    }
}

TEST(RestrictedPassword, RefusesMalformedTexts)
{
    unsetenv("KV_DBPASSWORD_KEYFILE");
    std::string good = "$b1|e72871221c063953960c829bea25703a";
    // Sixty-four digits is a valid length, so the g at the very end is the one thing wrong.
    std::string bad_digit = "$b1|" + std::string(63, '0') + "g";
    std::string flipped = good;
    // Changes the last digit from a to b. Decrypting the altered block scrambles all of it, so its
    // end no longer forms a pad.
    flipped[good.size() - 1] = 'b';  // breaks the pad
    const char* cases[] = {
        "$b1|",
        "$b1|e72871221c063953960c829bea2570",  // 30 digits
        "$b1|e72871221c063953960c829bea25703",  // 31 digits
        bad_digit.c_str(),
        "$b2|e72871221c063953960c829bea25703a",
        flipped.c_str(),
    };
    for (const char* t : cases) {
        char out[256];
        EXPECT_EQ(kv__decrypt_passwd(t, out, sizeof out), -1) << t;
    }
    // The plain text needs just 8 bytes with its NUL, but the room is measured against the whole
    // decrypted block of 16, plus one.
    char small[16];
    EXPECT_EQ(kv__decrypt_passwd(good.c_str(), small, sizeof small), -1) << "no room for the NUL";
}

TEST(RestrictedPassword, EncryptRoundTripAndKeyFile)
{
    char enc[256], out[256];
    unsetenv("KV_DBPASSWORD_KEYFILE");
    // The output has no random part, so it can be compared with a fixed text.
    ASSERT_EQ(kv__encrypt_passwd("secret:", enc, sizeof enc), 0);
    EXPECT_STREQ(enc, "$b1|e72871221c063953960c829bea25703a");

    // mkstemp writes the chosen name over the X characters, so the path must be a writable array.
    char path[] = "/tmp/corv_keyXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char key[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    // The NUL is left out, and the file ends in a newline after its 64 digits, which the reader
    // has to accept.
    ASSERT_EQ(write(fd, key, sizeof key - 1), (ssize_t)(sizeof key - 1));
    close(fd);
    chmod(path, 0600);
    setenv("KV_DBPASSWORD_KEYFILE", path, 1);
    ASSERT_EQ(kv__encrypt_passwd("mine:", enc, sizeof enc), 0);
    EXPECT_EQ(kv__decrypt_passwd(enc, out, sizeof out), 5);
    EXPECT_STREQ(out, "mine:");
    EXPECT_EQ(kv__decrypt_passwd("$b1|e72871221c063953960c829bea25703a", out, sizeof out), -1)
        << "a site key replaces the built-in one";
    // The same text decoded a moment ago; just the file mode has changed, so the mode is checked
    // again on this call.
    chmod(path, 0644);
    EXPECT_EQ(kv__decrypt_passwd(enc, out, sizeof out), -1) << "a key file others can read";
    unsetenv("KV_DBPASSWORD_KEYFILE");
    unlink(path);
}

TEST(Aes, PaddingRules)
{
    const unsigned char key[32] = {1};
    kv__aes_key* k = kv__aes_new_key(KV__KEY_ENC | KV__KEY_DEC, key, 32);
    ASSERT_NE(k, nullptr);
    // Lengths on both sides of a block edge: 0, 1 and 15 pad to 16 bytes, 16 and 17 to 32.
    for (size_t n : {0u, 1u, 15u, 16u, 17u}) {
        unsigned char buf[64];
        std::memset(buf, 'x', n);
        size_t size = n;
        // size goes in as the plain length and comes out as the padded one. The data is changed in
        // place, so buf must have room for the pad.
        EXPECT_EQ(kv__aes_crypt(k, 1, buf, &size, sizeof buf, 1), 0);
        EXPECT_EQ(size, (n / 16 + 1) * 16) << n;
        // Decryption returns the number of pad bytes removed: 17 % 16 = 1 gives 15, and lengths 0
        // and 16 give 16.
        EXPECT_EQ(kv__aes_crypt(k, 0, buf, &size, sizeof buf, 1), (int)(16 - n % 16)) << n;
        EXPECT_EQ(size, n);
    }
    kv__aes_wipe_key(k);
    // AES keys are 16, 24 or 32 bytes long, so 20 is refused.
    EXPECT_EQ(kv__aes_new_key(KV__KEY_DEC, key, 20), nullptr);
}

// A restricted password made on the spot by the openssl command with a
// site key decodes (skipped where the command is missing).
TEST(RestrictedPassword, FreshOpensslTextWithSiteKey)
{
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "no openssl command";
    const char key[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";
    char path[] = "/tmp/corv_sitekeyXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Writes 64 digits and no newline, the other form of key file beside the one with a newline
    // above.
    ASSERT_EQ(write(fd, key, 64), 64);
    close(fd);
    chmod(path, 0600);
    // printf '%s' adds no newline, so the plain text is 23 characters, which pad to 32 bytes. tr
    // joins the groups and lines that od prints into one run of 64 digits.
    std::string cmd = std::string("printf '%s' 'fresh-pw:exp=4102444800' | /usr/bin/openssl enc "
                                  "-aes-256-cbc -K ") +
                      key + " -iv 00000000000000000000000000000000 | od -An -tx1 | tr -d ' \\n'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char hexbuf[256] = "";
    // One byte is held back for the NUL set at hexbuf[n].
    size_t n = fread(hexbuf, 1, sizeof hexbuf - 1, p);
    pclose(p);
    hexbuf[n] = 0;
    ASSERT_EQ(n, 64u) << hexbuf;
    std::string text = std::string("$b1|") + hexbuf;
    setenv("KV_DBPASSWORD_KEYFILE", path, 1);
    char out[256];
    EXPECT_EQ(kv__decrypt_passwd(text.c_str(), out, sizeof out), 23);
    EXPECT_STREQ(out, "fresh-pw:exp=4102444800");
    unsetenv("KV_DBPASSWORD_KEYFILE");
    unlink(path);
}
