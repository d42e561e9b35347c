// The decimal library against reference tables computed with Python's
// decimal module (tools/gen_dec_tables.py; the line format is described
// there). The committed table is tests/data/dec_cases.txt; CORV_DEC_TABLE
// names another one, e.g. a larger random run.
#include "dec.h"
#include "decmath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One line of the table, split at white space. The line number counts blank and comment lines too,
// so a failure message points to the right place in the file.
struct Case {
    int line;
    std::vector<std::string> f;  // fields after the operation name
};

// Reads the table on the first call and groups its cases by operation name; later calls return the
// same map. A file that cannot be opened leaves the map empty, which check() then reports as an
// operation without cases.
std::map<std::string, std::vector<Case>>& table()
{
    static std::map<std::string, std::vector<Case>> t;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        const char* env = getenv("CORV_DEC_TABLE");
        // A variable that is set but empty counts as unset. CORV_TEST_DATA has to be a string
        // literal, since it is joined to the file name at compile time.
        std::string path = env && *env ? env : CORV_TEST_DATA "/dec_cases.txt";
        std::ifstream in(path);
        std::string s;
        int n = 0;
        while (std::getline(in, s)) {
            n++;
            if (s.empty() || s[0] == '#') continue;
            std::istringstream ls(s);
            std::string op, w;
            ls >> op;
            Case c{n, {}};
            while (ls >> w) c.f.push_back(w);
            t[op].push_back(c);
        }
    }
    return t;
}

// Reads sign:exponent:digits, with two decimal characters for each base-100 digit. "+:1:0550"
// gives DEC_POS, exponent 1 and the two digits 5 and 50. Any sign other than + or - makes a null.
DEC parse_dec(const std::string& s)
{
    DEC d;
    // Digit bytes beyond the count stay zero, so the operand handed to the library holds no
    // indeterminate bytes.
    memset(&d, 0, sizeof d);
    size_t a = s.find(':'), b = s.find(':', a + 1);
    char sg = s[0];
    d.dec_sign = sg == '+' ? DEC_POS : sg == '-' ? DEC_NEG : DEC_NULL_SIGN;
    d.dec_exp = (int16_t)std::stoi(s.substr(a + 1, b - a - 1));
    std::string g = s.substr(b + 1);
    d.dec_ndgts = (uint8_t)(g.size() / 2);
    for (size_t i = 0; i < g.size() / 2; i++) d.dec_dgts[i] = (uint8_t)std::stoi(g.substr(2 * i, 2));
    return d;
}

// The inverse of parse_dec: results are compared as text, so a digit 5 has to come out as "05" and
// a null sign as "N".
std::string show(const DEC& d)
{
    std::string s = d.dec_sign == DEC_POS ? "+" : d.dec_sign == DEC_NEG ? "-" : "N";
    s += ":" + std::to_string(d.dec_exp) + ":";
    for (int i = 0; i < d.dec_ndgts && i < 9; i++) {
        char b[4];
        snprintf(b, sizeof b, "%02d", d.dec_dgts[i]);
        s += b;
    }
    return s;
}

// Two characters make one byte and a single one left over is ignored, so a field of one character
// gives an empty vector.
std::vector<uint8_t> unhex(const std::string& h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return v;
}

// Writes lower case, which the table has to use as well because the comparison is by text.
std::string hex(const uint8_t* p, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        char b[4];
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Runs every case of one operation; `run` returns the result in the
// table's own notation, compared with the expected fields from `first` on.
template <class F>
void check(const char* op, size_t first, F run)
{
    // The lookup creates an empty entry for an unknown name, and the assertion turns that into a
    // failure instead of a test that passes without running anything.
    auto& cases = table()[op];
    ASSERT_FALSE(cases.empty()) << "no cases for " << op << " in the table";
    int failed = 0;
    for (auto& c : cases) {
        std::string want;
        // The expected fields are joined by one space whatever the spacing in the table, so `run`
        // must also separate its parts by exactly one.
        for (size_t i = first; i < c.f.size(); i++) want += (i > first ? " " : "") + c.f[i];
        std::string got = run(c.f);
        // Only a mismatch reaches the increment. Details stop after 20 failures, but counting goes
        // on for the total checked at the end.
        if (got != want && ++failed <= 20)
            ADD_FAILURE() << "line " << c.line << ": " << op << " " << c.f[0]
                          << (first > 1 ? " " + c.f[1] : "") << "\n   got  " << got << "\n   want " << want;
    }
    EXPECT_EQ(failed, 0) << op;
}

// Cases hold two operands, then the return code and the result. The result is compared even when
// the code is not 0, so the operation must set it on errors too.
template <class Op>
void check_binary(const char* name, Op op)
{
    check(name, 2, [&](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]), b = parse_dec(f[1]), r;
        int rc = op(&a, &b, &r);
        return std::to_string(rc) + " " + show(r);
    });
}

}  // namespace

TEST(DecTable, Add) { check_binary("add", decadd); }
TEST(DecTable, Subtract) { check_binary("sub", decsub); }
TEST(DecTable, Multiply) { check_binary("mul", decmul); }
TEST(DecTable, Divide) { check_binary("div", decdiv); }

// Uses the same cases as Add and Multiply, so writing over the second operand (add) or the first
// (mul) must not change code or value.
TEST(DecTable, ResultMayBeAnOperand)
{
    check("add", 2, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]), b = parse_dec(f[1]);
        int rc = decadd(&a, &b, &b);
        return std::to_string(rc) + " " + show(b);
    });
    check("mul", 2, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]), b = parse_dec(f[1]);
        int rc = decmul(&a, &b, &a);
        return std::to_string(rc) + " " + show(a);
    });
}

TEST(DecTable, Compare)
{
    check("cmp", 2, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]), b = parse_dec(f[1]);
        return std::to_string(deccmp(&a, &b));
    });
}

TEST(DecTable, RoundAndTruncate)
{
    for (const char* op : {"round", "trunc"}) {
        // The first letter picks the routine; both work in place on the parsed copy.
        bool round = op[0] == 'r';
        check(op, 2, [&](const std::vector<std::string>& f) {
            DEC a = parse_dec(f[0]);
            int n = std::stoi(f[1]);
            int rc = round ? dec_round(&a, n) : dec_trunc(&a, n);
            return std::to_string(rc) + " " + show(a);
        });
    }
}

TEST(DecTable, DigitStrings)
{
    for (const char* op : {"ecvt", "fcvt"}) {
        int mode = op[0] == 'f';
        check(op, 2, [&](const std::vector<std::string>& f) {
            DEC a = parse_dec(f[0]);
            int p = 0, neg = 0;
            std::string s = dec_efcvt(&a, std::stoi(f[1]), mode, &p, &neg);
            // An empty digit string is written as "~", because a table split at white space cannot
            // hold an empty field.
            return (s.empty() ? "~" : s) + " " + std::to_string(p) + " " + std::to_string(neg);
        });
    }
}

TEST(DecTable, FixedField)
{
    check("field", 3, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]);
        int w = std::stoi(f[1]);
        // Bytes that dectoasc leaves unwritten stay '#' and show up in the comparison.
        std::string out(w, '#');
        dectoasc(&a, out.data(), w, std::stoi(f[2]));
        // Blanks become '_' to match the table, where a blank would end the field.
        for (auto& c : out)
            if (c == ' ') c = '_';
        return out;
    });
}

TEST(DecTable, TextToValue)
{
    check("cvasc", 1, [](const std::vector<std::string>& f) {
        // The text is in hex so that it can contain blanks. It has no terminator; the length alone
        // marks its end.
        std::vector<uint8_t> t = unhex(f[0]);
        DEC r;
        int rc = deccvasc((const char*)t.data(), (int)t.size(), &r);
        return std::to_string(rc) + " " + show(r);
    });
}

TEST(DecTable, ToInteger)
{
    check("tolong", 1, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]);
        int32_t v = 0;
        int rc = dec_to_long(&a, &v);
        // After an error the value is printed as 0, so only the code is tested then.
        return std::to_string(rc) + " " + std::to_string(rc ? 0 : v);
    });
}

TEST(DecTable, Packed)
{
    check("pack", 1, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]);
        uint8_t out[8];
        int rc = dec_to_packed(&a, out, 8);
        // All eight bytes are compared, whatever the return code.
        return std::to_string(rc) + " " + hex(out, 8);
    });
    check("unpack", 1, [](const std::vector<std::string>& f) {
        std::vector<uint8_t> b = unhex(f[0]);
        DEC r;
        int rc = dec_from_packed(b.data(), (int)b.size(), &r);
        return std::to_string(rc) + " " + show(r);
    });
}

TEST(DecTable, FromDouble)
{
    check("dbl", 2, [](const std::vector<std::string>& f) {
        // The double is given by its bit pattern, so no decimal conversion can alter the input:
        // 3ff8000000000000 is exactly 1.5.
        uint64_t bits = std::stoull(f[0], nullptr, 16);
        double x;
        memcpy(&x, &bits, sizeof x);
        DEC r;
        int rc = dec_from_double_n(x, std::stoi(f[1]), &r);
        return std::to_string(rc) + " " + show(r);
    });
}

TEST(DecTable, LayerText)
{
    check("text", 2, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]);
        char buf[200];
        m_to_text(&a, std::stoi(f[1]), buf);
        return std::string(buf);
    });
}

// The second field counts significant digits, not decimal places: 123.456 to 4 gives 123.5.
TEST(DecTable, LayerRoundDigits)
{
    check("rdig", 2, [](const std::vector<std::string>& f) {
        DEC a = parse_dec(f[0]);
        int rc = m_round_digits(&a, std::stoi(f[1]));
        return std::to_string(rc) + " " + show(a);
    });
}
