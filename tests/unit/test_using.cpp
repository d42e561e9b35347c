// The image formatter: tables of image, items and the text it writes
// (line controls shown as <NL>, <CR>, <LF> and <FF>), or the error.
#include "dec.h"
#include "decmath.h"
#include "output.h"
#include "using.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

struct run_state {
    std::vector<std::string> items;  // "n:<number>" or "s:<text>"
    size_t next = 0;
    DEC d;
    std::string s;
    std::string out;
};

int next_item(void* arg, using_item* it, int peek)
{
    run_state* r = (run_state*)arg;
    if (r->next >= r->items.size())
        return 0;
    if (peek)
        return 1;
    const std::string& v = r->items[r->next++];
    if (v[0] == 's') {
        r->s = v.substr(2);
        it->is_str = 1;
        it->s = r->s.data();
        it->slen = (int)r->s.size();
    } else {
        EXPECT_EQ(m_from_text(v.data() + 2, (int)v.size() - 2, &r->d), 0) << v;
        it->is_str = 0;
        it->num = &r->d;
    }
    return 1;
}

void put_out(void* arg, const char* text, int len, int mode)
{
    run_state* r = (run_state*)arg;
    if (text) {
        r->out.append(text, (size_t)len);
        return;
    }
    switch (mode) {
    case OM_NEWLINE: r->out += "<NL>"; break;
    case OM_CR: r->out += "<CR>"; break;
    case OM_LF: r->out += "<LF>"; break;
    case OM_FF: r->out += "<FF>"; break;
    default: r->out += "<?>";
    }
}

struct fmt_case {
    const char* image;
    std::vector<std::string> items;
    const char* expect;  // the text written, or null when err is given
    int err;
};

std::string run(const fmt_case& c, int* err)
{
    run_state r;
    r.items = c.items;
    std::string img = c.image;
    *err = using_format(img.data(), (int)img.size(), next_item, put_out, &r);
    return r.out;
}

const fmt_case numeric_cases[] = {
    {"DDD.DD", {"n:3.14159"}, "  3.14<NL>", 0},
    {"ZZZ", {"n:5"}, "005<NL>", 0},
    {"***.**", {"n:5"}, "**5.00<NL>", 0},
    {"D.DD", {"n:0.05"}, "0.05<NL>", 0},
    {"DD", {"n:123"}, "$$<NL>", 0},
    {"DD", {"n:-12"}, "$$<NL>", 0},      // no room for the sign
    {"DDD", {"n:-5"}, " -5<NL>", 0},
    {"SDDD", {"n:-5"}, "  -5<NL>", 0},
    {"SDDD", {"n:5"}, "  +5<NL>", 0},
    {"DDDS", {"n:5"}, "  5+<NL>", 0},
    {"MDD", {"n:5"}, "  5<NL>", 0},
    {"MDD", {"n:-5"}, " -5<NL>", 0},
    {"D.D", {"n:-0.5"}, "-.5<NL>", 0},   // the sign takes the units
    {"DD.D", {"n:-0.5"}, "-0.5<NL>", 0},
    {"ZZZ", {"n:-5"}, "-05<NL>", 0},     // with Z the sign is first
    {".DD", {"n:0.256"}, ".26<NL>", 0},
    {".DD", {"n:-0.25"}, "$$$<NL>", 0},
    {"DDD.DDD", {"n:-1.0005"}, " -1.001<NL>", 0},  // half away from zero
    {"DD.D", {"n:-0.04"}, " 0.0<NL>", 0},          // rounds to zero: no sign
    {"DD.DD", {"n:99.999"}, "$$$$$<NL>", 0},       // rounding adds a digit
    {"DCDDD", {"n:1234"}, "1,234<NL>", 0},
    {"DCDDD", {"n:12"}, "   12<NL>", 0},
    {"ZCZZZ", {"n:12"}, "00012<NL>", 0},
    {"**C***", {"n:12"}, "****12<NL>", 0},
    {"DPDDDRDD", {"n:1234.5"}, "1.234,50<NL>", 0},
    {"DDB", {"n:0"}, "   <NL>", 0},
    {"DDB", {"n:7"}, "  7<NL>", 0},
    {"\"$\"DDD", {"n:5"}, "  $5<NL>", 0},          // suppressed positions float
    {"DD,X,\"x\",DDD", {"n:1", "n:22"}, " 1 x 22<NL>", 0},
    {"DDD.DD", {"n:1E-20"}, "  0.00<NL>", 0},
    {"8D", {"n:1234567"}, " 1234567<NL>", 0},
    {"3D.2D", {"n:12.5"}, " 12.50<NL>", 0},
    // images the numeric field refuses
    {"3E", {"n:1"}, nullptr, 35},
    {"DD.DD.D", {"n:1"}, nullptr, 35},
    {"DD.ZZ", {"n:1"}, nullptr, 35},
    {"DD.DCD", {"n:1"}, nullptr, 35},
    {"SDDS", {"n:1"}, nullptr, 35},
    {"DZD", {"n:1"}, nullptr, 35},
    {"E", {"n:1"}, nullptr, 35},
    {"400D", {"n:1"}, nullptr, 102},
    {"DD", {"s:AB"}, nullptr, 100},
};

const fmt_case other_cases[] = {
    {"K", {"n:-1.5"}, "-1.5<NL>", 0},
    {"K", {"n:25"}, "25<NL>", 0},
    {"K,\"|\"", {"s: a b "}, " a b |<NL>", 0},
    {"3A", {"s:ABCDE"}, "ABC<NL>", 0},
    {"5A", {"s:AB"}, "AB   <NL>", 0},
    {"2A,X,2A", {"s:ABCD", "s:EF"}, "AB EF<NL>", 0},
    {"A\"-\"2A", {"s:XYZW"}, "X-YZ<NL>", 0},
    {"A,\"-\",2A", {"s:XYZW"}, "X-<NL>", 0},  // three fields, one item
    {"2A", {"s:\x80" "AB\x81" "C"}, "\x80" "AB\x81<NL>", 0},  // enhancements go along
    {"3A", {"n:1"}, nullptr, 101},
    {"DD,DD", {"n:1", "n:2", "n:3"}, " 1 2 3<NL>", 0},
    {"DD,\"x\"", {"n:1", "n:2"}, " 1x 2x<NL>", 0},
    {"DD,DD,\"end\"", {"n:1"}, " 1<NL>", 0},  // stops at the field with no item
    {"\"a\",DD,\"b\"", {}, "a<NL>", 0},
    {"\"lit\"", {"n:1"}, "lit", 103},
    {"\"lit\"", {}, "lit<NL>", 0},
    {"DD,#", {"n:1"}, " 1", 0},
    {"DD,+", {"n:1"}, " 1<CR>", 0},
    {"DD,-", {"n:1"}, " 1<LF>", 0},
    {"DD/DD", {"n:1", "n:2"}, " 1<NL> 2<NL>", 0},
    {"DD,2/,DD", {"n:1", "n:2"}, " 1<NL><NL> 2<NL>", 0},
    {"DD@DD", {"n:1", "n:2"}, " 1<FF> 2<NL>", 0},
    {"2(DD,X),\"|\"", {"n:1", "n:2"}, " 1  2 |<NL>", 0},
    {"2(\"ab\")", {}, "abab<NL>", 0},
    {"2(2(\"a\"),\"b\")", {}, "aabaab<NL>", 0},
    {"3X,\"x\"", {}, "   x<NL>", 0},
    {"2\"ab\",X,DD2\"-\"", {"n:5"}, "abab  5--<NL>", 0},  // repeated literals
    {"DD), \"never\"", {"n:1"}, " 1<NL>", 0},
    {"DD)", {"n:1", "n:2"}, " 1", 35},
    {"", {"n:1"}, nullptr, 35},
    {"   ", {}, "<NL>", 0},
    {"\"open", {}, nullptr, 35},
    {"2(DD", {"n:1"}, nullptr, 35},
    {"DD(X)", {"n:1"}, nullptr, 35},
    {"3#", {}, nullptr, 35},
    {"DD#", {"n:1"}, nullptr, 35},
    {"AK", {"s:a"}, nullptr, 35},
    {"\"x\"K", {"s:a"}, nullptr, 35},   // K only at the start of its field
    {"2(X)K", {"s:a"}, nullptr, 35},
    {"2(X)A", {"s:a"}, nullptr, 35},
    {"2(X)DD", {"n:1"}, nullptr, 35},
    {"2(X)\"a\"", {}, "  a<NL>", 0},
    {"-A", {"s:a"}, nullptr, 35},
    {"#DD", {"n:1"}, nullptr, 35},
    {"AD", {"s:a"}, nullptr, 35},
    {"DA", {"n:1"}, nullptr, 35},
    {"Q", {}, nullptr, 35},
    {"3,", {}, nullptr, 35},
    {"3", {}, nullptr, 35},
    {"dd.d", {"n:1.25"}, " 1.3<NL>", 0},  // lower case specifiers
    // a repeat count longer than an output line: refused before any output
    {"\"a\",2147483648X", {}, "", 35},
    {"\"a\",999999999999X", {}, "", 35},
    {"DD,32753X", {"n:1"}, "", 35},
    {"DD,40000/", {"n:1"}, "", 35},
    {"\"a\",40000(X)", {}, "", 35},
    {"\"a\",40000A", {"s:x"}, "", 35},
    {"\"99999\",DD", {"n:1"}, "99999 1<NL>", 0},  // digits in a literal count nothing
};

void check(const fmt_case* cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const fmt_case& c = cases[i];
        int err = 0;
        std::string out = run(c, &err);
        EXPECT_EQ(err, c.err) << "image " << c.image;
        if (c.expect) {
            EXPECT_EQ(out, c.expect) << "image " << c.image;
        }
    }
}

TEST(Using, NumericFields) { check(numeric_cases, std::size(numeric_cases)); }

TEST(Using, OtherFields) { check(other_cases, std::size(other_cases)); }

TEST(Using, LongOutputIsWrittenInPieces)
{
    std::string img = "390X,390X,390X";
    fmt_case c{img.c_str(), {}, nullptr, 0};
    int err = 0;
    std::string out = run(c, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(out, std::string(1170, ' ') + "<NL>");
}

TEST(Using, RepeatCountUpToALineIsTaken)
{
    std::string img = "32752X,\"|\"";
    fmt_case c{img.c_str(), {}, nullptr, 0};
    int err = 0;
    std::string out = run(c, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(out, std::string(32752, ' ') + "|<NL>");
}

// An image's text is worked out once and kept for the next run of the same
// text: every table case, and every numeric image with every number of the
// table, must write the same with the kept image as with a fresh one.
// A fresh image also takes the general way for every numeric field.
struct cache_off {
    cache_off() { using_cache_on = 0; using_plain_fields = 0; }
    ~cache_off() { using_cache_on = 1; using_plain_fields = 1; }
};

std::string run_fresh(const fmt_case& c, int* err)
{
    cache_off off;
    return run(c, err);
}

void same_cached(const fmt_case& c)
{
    int want_err = 0;
    std::string want = run_fresh(c, &want_err);
    for (int pass = 0; pass < 3; pass++) {
        int err = -1;
        std::string out = run(c, &err);
        EXPECT_EQ(err, want_err) << "image " << c.image << " pass " << pass;
        EXPECT_EQ(out, want) << "image " << c.image << " pass " << pass;
    }
}

TEST(Using, KeptImagesWriteWhatFreshOnesWrite)
{
    for (const fmt_case& c : numeric_cases)
        same_cached(c);
    for (const fmt_case& c : other_cases)
        same_cached(c);
}

TEST(Using, KeptNumericImagesTakeEveryNumber)
{
    std::vector<std::string> numbers;
    for (const fmt_case& c : numeric_cases)
        for (const std::string& v : c.items)
            if (v[0] == 'n')
                numbers.push_back(v);
    for (const char* v : {"n:0", "n:-0", "n:0.005", "n:-0.005", "n:99999.995", "n:-99999.995",
                          "n:1234567.994", "n:1E+20", "n:-1E-20", "n:12345678901234",
                          "n:0.99999999999999", "n:9.9999999999999E+99"})
        numbers.push_back(v);
    for (const fmt_case& c : numeric_cases) {
        // a run of one number each, and a run of them all: the image is
        // taken again for every item
        for (const std::string& v : numbers)
            same_cached(fmt_case{c.image, {v}, nullptr, 0});
        same_cached(fmt_case{c.image, numbers, nullptr, 0});
    }
}

// A string field position by position, as the image describes it: before
// each character the enhancement bytes (0x80 to 0x9F) in front of it, then
// the character, or a blank when none is left; after the last position the
// enhancement bytes right behind it.
void string_positions(const std::string& s, size_t* p, int n, std::string* out)
{
    auto enh = [](unsigned char ch) { return ch >= 0x80 && ch <= 0x9f; };
    for (int k = 0; k < n; k++) {
        while (*p < s.size() && enh((unsigned char)s[*p]))
            *out += s[(*p)++];
        *out += *p < s.size() ? s[(*p)++] : ' ';
    }
    while (*p < s.size() && enh((unsigned char)s[*p]))
        *out += s[(*p)++];
}

TEST(Using, StringFieldsTakeEachPositionInTurn)
{
    // texts of plain bytes, enhancement bytes and the bytes beside them
    // (0x7F, 0xA0), runs of enhancements, at both ends and alone
    const char alphabet[] = {'a', 'b', ' ', '\x7f', '\x80', '\x8f', '\x9f', '\xa0'};
    std::vector<std::string> texts = {"", "\x80", "\x80\x81\x82", "abc\x80", "\x9f" "abc", "a\x80\x80" "b"};
    unsigned seed = 12345;
    for (int i = 0; i < 300; i++) {
        std::string t;
        seed = seed * 1103515245u + 12345u;
        int len = (int)(seed >> 16) % 24;
        for (int k = 0; k < len; k++) {
            seed = seed * 1103515245u + 12345u;
            t += alphabet[(seed >> 16) % sizeof alphabet];
        }
        texts.push_back(t);
    }
    texts.push_back(std::string(700, 'x') + "\x80" + std::string(500, 'y'));
    const int widths[] = {1, 2, 3, 5, 8, 17, 24, 600, 1100};
    for (const std::string& t : texts) {
        for (int n : widths) {
            std::string img = std::to_string(n) + "A";
            std::string want;
            size_t p = 0;
            string_positions(t, &p, n, &want);
            int err = -1;
            EXPECT_EQ(run(fmt_case{img.c_str(), {"s:" + t}, nullptr, 0}, &err), want + "<NL>") << img << " " << t;
            EXPECT_EQ(err, 0);
        }
        // two parts of one field around a literal, and two fields
        std::string want;
        size_t p = 0;
        string_positions(t, &p, 2, &want);
        want += "-";
        string_positions(t, &p, 3, &want);
        int err = -1;
        EXPECT_EQ(run(fmt_case{"2A\"-\"3A", {"s:" + t}, nullptr, 0}, &err), want + "<NL>") << t;
        want.clear();
        p = 0;
        string_positions(t, &p, 4, &want);
        size_t q = 0;
        string_positions(t, &q, 1000, &want);
        EXPECT_EQ(run(fmt_case{"4A,1000A", {"s:" + t, "s:" + t}, nullptr, 0}, &err), want + "<NL>") << t;
    }
}

TEST(Using, AnImageFailingFurtherOnWritesItsFirstFieldsEachTime)
{
    const fmt_case cases[] = {
        {"\"ab\",3E", {"n:1"}, nullptr, 0},
        {"DD,\"cd\",DDE", {"n:1", "n:2"}, nullptr, 0},
        {"DD,DD.DD.D", {"n:1", "n:2"}, nullptr, 0},
        {"\"x\",DD", {"s:no"}, nullptr, 0},
        {"3(\"y\",DD", {"n:1"}, nullptr, 0},
        {"DD,\"unclosed", {"n:1"}, nullptr, 0},
    };
    for (const fmt_case& c : cases) {
        int err = 0;
        std::string out = run_fresh(c, &err);
        EXPECT_NE(err, 0) << c.image;
        same_cached(c);
    }
}

TEST(Using, ManyImagesInTurn)
{
    // more images than are kept at once, each taken twice in a row and the
    // whole round twice
    for (int round = 0; round < 2; round++)
        for (int n = 1; n <= 20; n++) {
            std::string img = std::string((size_t)n, 'D') + ".D";
            same_cached(fmt_case{img.c_str(), {"n:7.25", "n:-3.05"}, nullptr, 0});
        }
}

// The digits of a number for a numeric field, worked out from its base-100
// digits, against the decimal library's conversion.
TEST(Using, DigitsAsTheLibraryGivesThem)
{
    std::vector<std::string> values = {
        "0", "1", "-1", "0.5", "-0.5", "0.005", "-0.005", "0.0049999", "0.0005", "0.00049",
        "99.995", "-99.995", "9.995", "999999999999.99", "99999999999999", "0.99999999999999",
        "12345678901234", "1234567.994", "-999999.99", "0.125", "1.5", "2.5", "1E-20", "5E-15",
        "4.9E-15", "9.9999999999999E+30", "1E+39", "1E+41", "5E-40", "1.23456E-30", "7.77E+25"};
    const char* mant[] = {"1", "5", "49", "95", "995", "12345678912345", "99999999999995",
                          "50000000000005", "31415926535898"};
    for (int e = -45; e <= 45; e += 3)
        for (const char* m : mant) {
            values.push_back(std::string(m) + "E" + std::to_string(e));
            values.push_back(std::string("-") + m + "E" + std::to_string(e));
        }
    for (const std::string& t : values) {
        DEC d;
        ASSERT_EQ(m_from_text(t.data(), (int)t.size(), &d), 0) << t;
        m_round_digits(&d, 14);
        for (int places = 0; places <= 14; places++) {
            int dp1 = 0, neg1 = 0, dp2 = 0, neg2 = 0;
            char want[200];
            std::strcpy(want, decfcvt(&d, places, &dp1, &neg1));
            char got[200];
            int n = using_digits(&d, places, got, &dp2, &neg2);
            EXPECT_STREQ(got, want) << t << " places " << places;
            EXPECT_EQ(n, (int)std::strlen(want)) << t << " places " << places;
            EXPECT_EQ(dp2, dp1) << t << " places " << places;
            EXPECT_EQ(neg2, neg1) << t << " places " << places;
        }
    }
}

}  // namespace
