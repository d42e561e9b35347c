// The data-file header and the string items of files with records, read
// from bytes written out by hand: well-formed items, split strings and
// damaged files, which end in an error and never read past their bytes.
#include "exec.h"
#include "file.h"
#include "fileio.h"
#include "fileutil.h"
#include "jmpframe.h"
#include "decmath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

template <class F>
int catch_error(F&& f)
{
    jmp_frame fr("test");
    jmp_save keep(cur_jmp, &fr);
    return frame_run(fr, f);
}

struct hdr_case {
    const char* text;
    int result;
    int recl, maxrec, created;
};

TEST(DataFileHeader, ParsesAndRefuses)
{
    const hdr_case cases[] = {
        {"$$HP250$$\n   256\n     0\n    10\n", 1, 256, 0, 10},
        {"$$HP250$$\n    34\n     3\n", 1, 34, 3, 3},  // two numbers: created = in use
        {"$$HP250$$\n8\n1\n2\n", 1, 8, 1, 2},
        {"$$HP250$$\n   255\n     0\n    10\n", -1, 0, 0, 0},  // odd record length
        {"$$HP250$$\n     0\n     0\n    10\n", -1, 0, 0, 0},
        {"$$HP250$$\n   256\n    -1\n    10\n", -1, 0, 0, 0},
        {"$$HP250$$\n999999999999\n 1\n", -1, 0, 0, 0},
        {"$$HP250$$\n", -1, 0, 0, 0},  // the magic without fields
        {"$$HP250$$\n   256", -1, 0, 0, 0},
        {"hello world, this is plain text", 0, 0, 0, 0},
        {"$$HP25", 0, 0, 0, 0},  // shorter than a header
    };
    for (const hdr_case& c : cases) {
        char head[DF_HDR_SZ] = {0};
        std::string t(c.text);
        std::memcpy(head, t.data(), std::min(t.size(), sizeof head));
        int n = t.size() < 10 ? (int)t.size() : DF_HDR_SZ;
        int32_t a = 0, b = 0, d = 0;
        EXPECT_EQ(df_parse_hdr(head, n, &a, &b, &d), c.result) << c.text;
        if (c.result == 1) {
            EXPECT_EQ(a, c.recl) << c.text;
            EXPECT_EQ(b, c.maxrec) << c.text;
            EXPECT_EQ(d, c.created) << c.text;
        }
    }
}

TEST(DataFileHeader, FormatsWhatItParses)
{
    char head[DF_HDR_SZ];
    df_format_hdr(head, 999998, 999999, 12);
    EXPECT_EQ(std::string(head, 31), std::string("$$HP250$$\n999998\n999999\n    12\n"));
    EXPECT_EQ(head[31], 0);
    int32_t a, b, c;
    ASSERT_EQ(df_parse_hdr(head, DF_HDR_SZ, &a, &b, &c), 1);
    EXPECT_EQ(a, 999998);
    EXPECT_EQ(b, 999999);
    EXPECT_EQ(c, 12);
}

// Reads string items from bytes that follow a header, with records of recl
// bytes. Returns the items joined by '|', then '#' and the error, if any.
std::string read_items(const std::string& body, int recl, int bufsz = 64)
{
    std::string file(DF_HDR_SZ, '\0');
    file += body;
    FILE* fp = std::tmpfile();
    EXPECT_NE(fp, nullptr);
    std::fwrite(file.data(), 1, file.size(), fp);
    std::rewind(fp);
    std::string out;
    int32_t rec = 0, wrd = 0;
    char buf[256];
    int e = catch_error([&] {
        int n;
        while ((n = read_str_item(fp, recl, &rec, &wrd, buf, bufsz)) >= 0)
            out += std::string(buf, (size_t)n) + "|";
    });
    err_pending = 0;
    std::fclose(fp);
    if (e)
        out += "#" + std::to_string(e);
    return out;
}

std::string w(int v) { return std::string{(char)(v >> 8), (char)v}; }

TEST(DataFileItems, StringItems)
{
    // One record of 16 bytes: "abc" padded, an empty string, end of record.
    std::string rec1 = w(0x3C) + w(3) + "abc" + std::string(1, '\0') + w(0x3C) + w(0) + w(0x1E) + w(0x1E);
    EXPECT_EQ(read_items(rec1, 16), "abc||");
    // A string of 20 over records of 8: first part 4, middle 4, middle 4,
    // middle 4, last 4.
    std::string s = w(0x1C) + w(20) + "abcd" + w(0x0C) + w(16) + "efgh" + w(0x0C) + w(12) + "ijkl" + w(0x0C) + w(8) +
                    "mnop" + w(0x2C) + w(4) + "qrst" + w(0x3E);
    EXPECT_EQ(read_items(s, 8), "abcdefghijklmnopqrst|");
}

TEST(DataFileItems, DamagedOrForeignItems)
{
    struct {
        std::string body;
        int recl;
        const char* want;
    } cases[] = {
        {w(0x3C) + w(40) + "abcd", 8, "#95"},               // runs past its record
        {w(0x3C) + w(4) + "ab", 16, "#95"},                 // file ends inside
        {w(0x1C) + w(10) + "abcd" + w(0x3C) + w(6), 8, "#95"},  // no part follows
        {w(0x1C) + w(10) + "abcd" + w(0x2C) + w(5) + "efghij", 8, "#95"},  // wrong length
        {w(0x1C) + w(4) + "abcd", 8, "#95"},                // a first part that is whole
        {w(0x0A) + w(7), 8, "#65"},                          // a number
        {w(0x3C) + w(100) + std::string(100, 'x'), 128, "#18"},  // longer than the buffer
        {w(0x2C) + w(2) + "ab", 8, "#65"},                  // a last part on its own
        {"", 8, ""},
        {w(0x1E) + std::string(6, 'z') + w(0x3C) + w(1) + "q", 8, "q|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_items(c.body, c.recl), c.want) << c.want;
}

// The digits of a number item are turned into a number without a text;
// the result must be the number the text "d1.d2...Ee" reads as, to the
// byte, over leading and trailing zero digits, odd and even exponents,
// both signs and the edges of the range.
TEST(DataFileItems, NumberDigitsReadAsTheirText)
{
    std::mt19937 rng(12345);
    int built = 0;
    for (int nbytes : {6, 3}) {
        for (int e = -520; e <= 520; e++) {
            for (int k = 0; k < 12; k++) {
                uint8_t p[6];
                for (int i = 0; i < nbytes; i++) {
                    int hi = (int)(rng() % 10), lo = (int)(rng() % 10);
                    switch (k) {
                    case 0: hi = lo = 9; break;                 // all nines
                    case 1: if (i > 0) hi = lo = 0; break;      // trailing zeros
                    case 2: if (i == 0) hi = 0; break;          // a leading zero
                    case 3: if (i < nbytes - 1) hi = lo = 0; break;  // only the last pair
                    case 4: hi = lo = 0; break;                 // zero
                    default: break;
                    }
                    p[i] = (uint8_t)(hi << 4 | lo);
                }
                for (int neg = 0; neg < 2; neg++) {
                    char text[48];
                    int n = 0;
                    if (neg)
                        text[n++] = '-';
                    for (int i = 0; i < nbytes; i++) {
                        text[n++] = (char)('0' + (p[i] >> 4));
                        if (i == 0)
                            text[n++] = '.';
                        text[n++] = (char)('0' + (p[i] & 15));
                    }
                    n += std::snprintf(text + n, sizeof text - (size_t)n, "E%d", e);
                    DEC want, got;
                    int rc = m_from_text(text, n, &want);
                    if (item_digits_dec(p, nbytes, e, neg, &got) != 0) {
                        // Only what is no number in range is left to the
                        // text; a zero of either sign is built at any
                        // exponent.
                        bool zero = true;
                        for (int i = 0; i < nbytes; i++)
                            zero = zero && p[i] == 0;
                        EXPECT_TRUE(!zero && (e < -120 || e > 120)) << text;
                        continue;
                    }
                    built++;
                    EXPECT_EQ(rc, 0) << text;
                    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << text;
                }
            }
        }
    }
    EXPECT_GT(built, 10000);
    uint8_t bad[6] = {0x1A, 0, 0, 0, 0, 0};
    DEC d;
    EXPECT_EQ(item_digits_dec(bad, 6, 0, 0, &d), -1);
}

// A byte that is no pair of decimal digits, in any place of a REAL or SHORT
// item and beside any other digits, makes the item unreadable by the
// digits; every byte of two decimal digits is taken.
TEST(DataFileItems, NumberDigitsThatAreNoDigitsAreRefused)
{
    for (int nbytes : {6, 3}) {
        for (int at = 0; at < nbytes; at++) {
            for (int b = 0; b < 256; b++) {
                for (int e : {0, 1, -7}) {
                    uint8_t p[6] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
                    if (e == 1)
                        std::memcpy(p, "\x12\x34\x56\x78\x90\x12", 6);
                    p[at] = (uint8_t)b;
                    bool digits = (b >> 4) <= 9 && (b & 15) <= 9;
                    DEC d;
                    EXPECT_EQ(item_digits_dec(p, nbytes, e, 0, &d) == 0, digits)
                        << "byte " << b << " at " << at << " of " << nbytes << ", e " << e;
                }
            }
        }
    }
}

// Numbers written as items: the digits copied straight from a number that
// needs no rounding must be those of the general conversion, which rounds
// the number's digit string (numbers of up to 16 digits, all exponents of
// the range, both signs, REAL and SHORT items).
TEST(DataFileItems, NumberItemDigitsMatchTheRoundedDigitString)
{
    std::mt19937 rng(54321);
    for (int ndig : {12, 6}) {
        for (int trial = 0; trial < 20000; trial++) {
            int len = 1 + (int)(rng() % 16);
            char text[48];
            int n = 0;
            if (rng() & 1)
                text[n++] = '-';
            for (int i = 0; i < len; i++)
                text[n++] = (char)('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
            if (rng() % 3 == 0)
                for (int i = 1; i < len; i++)
                    text[n - i] = '0';  // trailing zeros
            n += std::snprintf(text + n, sizeof text - (size_t)n, "E%d", (int)(rng() % 200) - 100);
            DEC d;
            ASSERT_EQ(m_from_text(text, n, &d), 0) << text;
            uint8_t got[6], want[6] = {};
            int ge, gneg;
            item_encode_digits(&d, ndig, got, &ge, &gneg);
            int decpt, wneg;
            const char* ds = m_digits(&d, ndig, &decpt, &wneg);
            int dl = (int)std::strlen(ds);
            for (int i = 0; i < ndig; i++) {
                int dgt = i < dl ? ds[i] - '0' : 0;
                want[i / 2] = (uint8_t)(want[i / 2] | (i & 1 ? dgt : dgt << 4));
            }
            EXPECT_EQ(std::memcmp(got, want, (size_t)ndig / 2), 0) << text;
            EXPECT_EQ(ge, decpt - 1) << text;
            EXPECT_EQ(gneg, wneg) << text;
        }
    }
}

}  // namespace
