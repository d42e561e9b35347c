// Compile, list and compile again: a corpus of canonical lines lists back
// byte for byte and compiles again to the same token words; lines written
// in other forms list in the canonical form.
#include "codegen.h"
#include "list.h"
#include "parser.h"
#include "pkeywd.h"
#include "progseg.h"
#include "skeywd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One segment whose symbol table grows with every line compiled into it.
struct Program {
    SEGMENT seg{};
    // Only grows, so ids in lines compiled earlier stay valid for as long as the Program exists.
    std::vector<uint16_t> sym;
    std::vector<uint16_t> code;

    // Compiles one program line; false with the message on a syntax error.
    bool compile(const std::string& text, std::vector<uint16_t>& words, std::string& err, int syntax = 0)
    {
        // The compiler gets the symbols known so far and reports only the new ones, so a name
        // already in the table is found again and not added twice.
        int r = cg_compile(3, text.c_str(), (int)text.size(), syntax, sym.data(), (int)sym.size());
        if (r < 0) {
            err = std::string(cg_errmsg) + " at column " + std::to_string(cg_errcol);
            return false;
        }
        // The results lie in the compiler's global buffers. They are copied out here so that they
        // outlast the next compile, and the new symbols must join the table before the line is
        // listed, because its words may refer to them. After an error neither words nor table has
        // changed.
        words.assign(cg_line, cg_line + cg_nline);
        sym.insert(sym.end(), cg_newsyms, cg_newsyms + cg_nnewsyms);
        return true;
    }
    std::string list(const std::vector<uint16_t>& words)
    {
        // Kept in a member because seg.code points at it. All pointers are set again on each call,
        // since compile() may have moved the symbol vector.
        code = words;
        seg.magic = SEGMENT_MAGIC;
        seg.code = code.data();
        seg.codesz = (int)code.size();
        seg.symtab = sym.data();
        seg.symsz = (int)sym.size();
        seg.charset = 0;
        return list_line(&seg, code.data(), 0);
    }
};

// Turns words into text, so that a mismatch is reported as readable codes: 0x1A becomes " 001A".
// One word takes five characters and the terminator, which fits the 8-byte buffer.
std::string hex(const std::vector<uint16_t>& w)
{
    std::string s;
    char b[8];
    for (uint16_t x : w) {
        std::snprintf(b, sizeof b, " %04X", x);
        s += b;
    }
    return s;
}

struct RoundTrip : ::testing::Test {
    static void SetUpTestSuite()
    {
        skeywd_init();
        pkeywd_init();
    }
};

}  // namespace

TEST_F(RoundTrip, CorpusListsAndCompilesBackIdentically)
{
    std::ifstream in(CORV_TEST_DATA "/list/roundtrip.bas");
    ASSERT_TRUE(in) << "corpus missing";
    // One table serves the whole corpus, so later lines also meet the symbols of earlier ones.
    Program p;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        n++;
        std::vector<uint16_t> first, again;
        std::string err;
        if (!p.compile(line, first, err)) {
            // Reported without stopping, so one run shows every line that fails.
            ADD_FAILURE() << line << ": " << err;
            continue;
        }
        std::string listed = p.list(first);
        EXPECT_EQ(listed, line) << "words" << hex(first);
        // Taken after the first compile, when all symbols of the line exist. Compiling the listing
        // must add none; a new one would mean that a name or constant was listed differently from
        // how it was read.
        size_t syms = p.sym.size();
        if (!p.compile(listed, again, err)) {
            ADD_FAILURE() << listed << " (listed): " << err;
            continue;
        }
        EXPECT_EQ(hex(again), hex(first)) << line;
        EXPECT_EQ(p.sym.size(), syms) << line << ": the listing needed new symbols";
    }
    // Guards against a cut-off corpus, which would otherwise pass with few lines tested.
    EXPECT_GT(n, 300);
}

TEST_F(RoundTrip, SubprogramDeclarationsTakeExpressions)
{
    const char* lines[] = {
        "10 DIM A(N),B$[L]",
        "20 REAL X(1:N,M+1)",
        "30 INTEGER K(N*2)",
        "40 DIM S$(N)[L+1]",
        "50 SHORT Q(0:N-1)",
        "60 COM A(*),B$(*)",
        "70 DIM C(-5:5)",
    };
    // Bounds and lengths such as A(N) and B$[L] are compiled here as inside a subprogram. The
    // switch is parser state outside Program, so it is set before the first compile.
    parse_in_sub = 1;
    Program p;
    for (const char* line : lines) {
        std::vector<uint16_t> first, again;
        std::string err;
        if (!p.compile(line, first, err)) {
            ADD_FAILURE() << line << ": " << err;
            continue;
        }
        std::string listed = p.list(first);
        EXPECT_EQ(listed, line) << "words" << hex(first);
        ASSERT_TRUE(p.compile(listed, again, err)) << listed << ": " << err;
        EXPECT_EQ(hex(again), hex(first)) << line;
    }
    // Put back, because later tests in the same process share the parser.
    parse_in_sub = 0;
}

TEST_F(RoundTrip, OtherFormsListCanonically)
{
    const struct {
        const char* text;
        // Used only for the first compile. With 2 the cases give keywords in lower case, and names
        // come back capitalised, as in printer to Printer.
        int syntax;
        const char* want;
    } cases[] = {
        {"10 PRINTX", 0, "10 PRINT X"},
        {"10 P R I N T X", 0, "10 PRINT X"},
        {"10 print x", 2, "10 PRINT X"},
        {"580 X=NOT t AND B", 2, "580 X=NOT T AND B"},
        {"40 X=(NOT T) AND B", 0, "40 X=NOT T AND B"},
        {"10 X=(T) AND (B)", 0, "10 X=T AND B"},
        {"10 printer = 1", 2, "10 Printer=1"},
        {"10 for count = 1 to n step 2", 2, "10 FOR Count=1 TO N STEP 2"},
        {"10 if a then goto 100", 2, "10 IF A THEN GOTO 100"},
        {"10   X = A +  B", 0, "10   X=A+B"},
        {"30 X=(A-B)-C", 0, "30 X=A-B-C"},
        {"40 X=(A<B)", 0, "40 X=(A<B)"},
        {"50 X=((A))", 0, "50 X=A"},
        {"60 X=2^3^2", 0, "60 X=2^3^2"},
        {"65 X=2^(3^2)", 0, "65 X=2^3^2"},
        {"66 X=A^(B^C)^D", 0, "66 X=A^(B^C)^D"},
        {"67 X=A^(B^(C^D))", 0, "67 X=A^B^C^D"},
        {"70 X=(2^3)^2", 0, "70 X=(2^3)^2"},
        {"75 X=((2^3)^2)^2", 0, "75 X=((2^3)^2)^2"},
        {"80 A$=B$+C$", 0, "80 A$=B$&C$"},
        {"90 X=A**2", 0, "90 X=A^2"},
        {"100 IF A#B THEN 10", 0, "100 IF A<>B THEN 10"},
        {"110 X=+A", 0, "110 X=A"},
        {"120 GOTO 10 !go", 0, "120 GOTO 10 !go"},
    };
    for (const auto& c : cases) {
        // A new table for each case keeps symbols of one case out of the next.
        Program p;
        std::vector<uint16_t> w, again;
        std::string err;
        // Parentheses that change nothing leave no trace in the words: (NOT T) AND B lists as NOT
        // T AND B, while (2^3)^2 keeps them because "^" groups to the right.
        ASSERT_TRUE(p.compile(c.text, w, err, c.syntax)) << c.text << ": " << err;
        std::string listed = p.list(w);
        EXPECT_EQ(listed, c.want) << c.text;
        // Compiled with the default syntax 0, whatever the case used, and then listed again:
        // canonical text must come back unchanged.
        ASSERT_TRUE(p.compile(listed, again, err)) << listed << ": " << err;
        EXPECT_EQ(p.list(again), c.want) << c.text;
    }
}

// The deepest expressions that compile list with the parentheses their
// operators need, and that listing compiles back: unary chains and "^"
// chains, which group to the right and so list without parentheses.
TEST_F(RoundTrip, DeepExpressionsListAndCompileBack)
{
    std::string neg = "10 X=", pow = "20 X=", nots = "30 X=";
    for (int i = 0; i < 120; i++)
        neg += "-";
    neg += "A";
    // 58 operators and 59 operands, the last one added after the loop.
    for (int i = 0; i < 58; i++)
        pow += "2^";
    pow += "2";
    for (int i = 0; i < 120; i++)
        nots += "NOT ";
    nots += "A";
    for (const std::string& line : {neg, pow, nots}) {
        Program p;
        std::vector<uint16_t> first, again;
        std::string err;
        ASSERT_TRUE(p.compile(line, first, err)) << line << ": " << err;
        // Not compared with the source line, since the minus chain gains parentheses, as --A does
        // in -(-A). The listing is instead checked against its own words and its own second
        // listing.
        std::string listed = p.list(first);
        ASSERT_TRUE(p.compile(listed, again, err)) << listed << ": " << err;
        EXPECT_EQ(hex(again), hex(first)) << listed;
        EXPECT_EQ(p.list(again), listed);
    }
}
