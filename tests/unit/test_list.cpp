// The lister on hand-assembled token code: canonical text, parentheses,
// columns, comments, literals, secured segments and damaged lines.
#include "dec.h"
#include "kwcodes.h"
#include "list.h"
#include "pkeywd.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A segment with a symbol table built by hand and room for lines.
struct Seg {
    // The tests change this segment directly (flags, charset), and the changes last for later
    // list() calls, which replace only the code fields.
    SEGMENT seg{};
    // Entries lie back to back from word 0 and seg.symsz is the next free word, so everything one
    // test adds must fit in 4096 words.
    uint16_t sym[4096]{};
    // Holds the line listed last and keeps seg.code valid after list() returns, so a test can
    // alter a word and list it again.
    std::vector<uint16_t> code;

    Seg()
    {
        seg.magic = SEGMENT_MAGIC;
        // The segment points into this object's own array, so a copied or moved Seg would still
        // use the symbols of the source object. Use it in place.
        seg.symtab = sym;
        seg.charset = 0;
    }
    // Appends a named entry: a zero word, an info word, then the encoded name. The low bits of the
    // info word take the entry's length including those two words, so info_hi must leave them
    // clear. A name that encodes to 2 words gives length 4 and moves symsz on by 4.
    uint16_t add(uint16_t info_hi, const char* name)
    {
        // The id is made from the entry's start, so the offset has to be saved before symsz moves
        // on.
        int ofs = seg.symsz;
        int nw = str_to_wordname(sym + ofs + 2, name);
        sym[ofs] = 0;
        sym[ofs + 1] = (uint16_t)(info_hi | (nw + 2));
        seg.symsz += nw + 2;
        return make_symid(ofs);
    }
    // The class goes in from bit 12 and the number of dimensions from bit 9, so dims = 2
    // contributes 0x400. With dims = 0 the entry is a scalar.
    uint16_t var(int cls, const char* name, int dims = 0) { return add((uint16_t)(cls << 12 | dims << 9), name); }
    uint16_t num(const char* name) { return var(VT_REAL, name); }
    uint16_t str(const char* name, int dims = 0) { return var(VT_STRING, name, dims); }
    // Unlike the class passed to var(), kind is already in its place in the info word and is not
    // shifted.
    uint16_t ref(uint16_t kind, const char* name) { return add(kind, name); }
    uint16_t utype(const char* name) { return var(VT_UTYPE, name); }
    // A line number used as a branch target is a symbol too. Its entry is three words, with 0xffff
    // where named entries hold 0 and the number itself in place of a name. The tokens carry the
    // returned id, not the number.
    uint16_t line_no(int n)
    {
        int ofs = seg.symsz;
        sym[ofs] = 0xffff;
        sym[ofs + 1] = INFO_LINEREF;
        sym[ofs + 2] = (uint16_t)n;
        seg.symsz += 3;
        return make_symid(ofs);
    }
    // Builds a numeric constant from its decimal text. The value goes in after the two leading
    // words, and the entry takes six words in all.
    uint16_t k(const char* text)
    {
        DEC d;
        // EXPECT_EQ rather than ASSERT_EQ, because the ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(deccvasc(text, (int)std::strlen(text), &d), 0);
        int ofs = seg.symsz;
        sym[ofs] = 0;
        sym[ofs + 1] = INFO_CONST;
        seg_const_words(&d, sym + ofs + 2);
        seg.symsz += 6;
        return make_symid(ofs);
    }
    // Lists one line made of the given words (after the header).
    std::string list(int number, int col, std::vector<uint16_t> body, int flags = 0)
    {
        // Each call starts a new line at word 0, so the segment holds exactly one line and codesz
        // is that line's length.
        code.clear();
        code.push_back((uint16_t)number);
        // The length in the header counts the line number and the header itself. A body of one
        // word, such as KW_BEEP, gives 3.
        code.push_back(ln_header((int)body.size() + 2, col));
        code.insert(code.end(), body.begin(), body.end());
        // Taken only after the last insertion, since a growing vector may move its words.
        seg.code = code.data();
        seg.codesz = (int)code.size();
        return list_line(&seg, code.data(), flags);
    }
};

// Names the result of operation i of a line, counting from 0 in the order the operations are
// written. In KW_PLUS, A, B, KW_TIMES, T(0), X the operand T(0) is A+B. Literals, array elements
// and substring ranges also take a number.
uint16_t T(int i) { return temp_id(i); }

// A text block: length word and packed bytes.
std::vector<uint16_t> text(const std::string& s)
{
    // The extra word is for the length, so even an empty string yields a block.
    std::vector<uint16_t> w(1 + text_words((int)s.size()));
    w[0] = (uint16_t)(TEXT_BLOCK | s.size());
    text_pack(w.data() + 1, s.data(), (int)s.size());
    return w;
}

// Joins plain token words and text() blocks into one body, in the order given. A braced list of
// words cannot hold a whole vector as one of its items.
std::vector<uint16_t> cat(std::initializer_list<std::vector<uint16_t>> parts)
{
    std::vector<uint16_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with the same nine symbols
// and with the segment's flags clear.
struct Lister : ::testing::Test {
    // The keyword tables are filled once for the suite, before any test lists a line.
    static void SetUpTestSuite()
    {
        skeywd_init();
        pkeywd_init();
    }
    // Must stay ahead of the ids below: members are initialised in declaration order, and those
    // initialisers write into this table.
    Seg s;
    uint16_t A = s.num("A"), B = s.num("B"), C = s.num("C"), X = s.num("X"), I = s.num("I");
    uint16_t K1 = s.k("1"), K2 = s.k("2"), K3 = s.k("3"), K10 = s.k("10");
};

}  // namespace

// Token code holds operations in the order of evaluation and has no parentheses, so the lister
// must add them back wherever the text would otherwise group differently.
TEST_F(Lister, ParenthesesFollowPrecedence)
{
    // In the second case T(0) is B-X and stands to the right of a minus, so it needs parentheses;
    // as the left operand in the third case, A-B needs none. Comparisons under AND are put in
    // parentheses, while an AND under OR is not.
    const struct {
        std::vector<uint16_t> expr;
        const char* want;
    } cases[] = {
        {{KW_PLUS, A, B, KW_TIMES, T(0), X}, "(A+B)*X"},
        {{KW_MINUS, B, X, KW_MINUS, A, T(0)}, "A-(B-X)"},
        {{KW_MINUS, A, B, KW_MINUS, T(0), X}, "A-B-X"},
        {{KW_TIMES, A, B, KW_PLUS, T(0), C}, "A*B+C"},
        {{KW_TIMES, B, C, KW_DIVIDE, A, T(0)}, "A/(B*C)"},
        {{KW_OR, B, C, KW_AND, A, T(0)}, "A AND (B OR C)"},
        {{KW_AND, A, B, KW_OR, T(0), C}, "A AND B OR C"},
        {{KW_NLT, A, B, KW_NGT, C, X, KW_AND, T(0), T(1)}, "(A<B) AND (C>X)"},
        {{KW_NEG, A, KW_NEG, T(0)}, "-(-A)"},
        {{KW_POWER, A, K2, KW_NEG, T(0)}, "-A^2"},
        {{KW_NEG, A, KW_POWER, T(0), K2}, "(-A)^2"},
        {{KW_NOT, A, KW_NEQ, T(0), B}, "NOT A=B"},
        {{KW_NEQ, A, B, KW_NOT, T(0)}, "NOT (A=B)"},
        {{KW_DIV, A, B, KW_MOD, T(0), C}, "A DIV B MOD C"},
        // "^" groups to the right: only a left operand of equal precedence needs
        // parentheses.
        {{KW_POWER, K2, K3, KW_POWER, T(0), K2}, "(2^3)^2"},
        {{KW_POWER, K3, K2, KW_POWER, K2, T(0)}, "2^3^2"},
    };
    for (const auto& c : cases) {
        // Column 4 is where a statement falls after a two-digit number and a space, so no padding
        // gets into the expected text.
        auto body = cat({{KW_PRINT}, c.expr, {KW_EOL}});
        EXPECT_EQ(s.list(10, 4, body), std::string("10 PRINT ") + c.want);
    }
}

TEST_F(Lister, AssignmentsAndComparisons)
{
    // T(0) is A-B and T(1) is T(0)-C. The assignment comes last in the code but its target is
    // listed first.
    EXPECT_EQ(s.list(30, 4, {KW_IMPLIED_LET, KW_MINUS, A, B, KW_MINUS, T(0), C, KW_NASSIGN, X, T(1), KW_EOL}),
              "30 X=A-B-C");
    // A comparison keeps its parentheses as the value of an assignment, where the subtraction
    // above has none.
    EXPECT_EQ(s.list(40, 4, {KW_IMPLIED_LET, KW_NLT, A, B, KW_NASSIGN, X, T(0), KW_EOL}), "40 X=(A<B)");
    EXPECT_EQ(s.list(50, 4, {KW_LET, KW_NASSIGN, X, K1, KW_EOL}), "50 LET X=1");
    // The names are stored without "$"; the lister adds it because of the string class.
    uint16_t S1 = s.str("S"), S2 = s.str("T");
    // The literal is itself operation 0, so the concatenation uses T(0) and the assignment takes
    // its result as T(1).
    auto lit = text("x");
    EXPECT_EQ(s.list(60, 4, cat({{KW_IMPLIED_LET, KW_STRLIT}, lit, {KW_CONCAT, S2, T(0), KW_SASSIGN, S1, T(1), KW_EOL}})),
              "60 S$=T$&\"x\"");
    // A chain assigns right to left.
    EXPECT_EQ(s.list(70, 4, {KW_IMPLIED_LET, KW_NASSIGN, B, K1, KW_NASSIGN, A, T(0), KW_EOL}), "70 A=B=1");
}

TEST_F(Lister, HeaderLabelColumnAndFlags)
{
    // The label symbol comes before the statement's first token. The column belongs to the
    // statement, not the label: "10 Start: " fills ten characters, so PRINT stands in column 11.
    uint16_t start = s.ref(LLABEL, "Start");
    EXPECT_EQ(s.list(10, 11, {start, KW_PRINT, KW_VAR_REF, X, KW_EOL}), "10 Start: PRINT X");
    // A column beyond the text pads; a column inside it does nothing.
    EXPECT_EQ(s.list(10, 8, {KW_PRINT, KW_VAR_REF, X, KW_EOL}), "10     PRINT X");
    EXPECT_EQ(s.list(10, 1, {KW_PRINT, KW_VAR_REF, X, KW_EOL}), "10 PRINT X");
    // The space after the number goes with it, so the text starts at the statement.
    EXPECT_EQ(s.list(10, 4, {KW_PRINT, KW_VAR_REF, X, KW_EOL}, LIST_NO_NUMBER), "PRINT X");
    EXPECT_EQ(s.list(32767, 7, {KW_BEEP}), "32767 BEEP");
}

TEST_F(Lister, TrailingCommentAtItsColumn)
{
    // A trailing comment follows KW_EOL as a text block and one word giving its column, counted
    // from 1. The statement fills 10 characters, so 19 spaces bring "!" to column 30, which is
    // index 29 in the string.
    auto body = cat({{KW_PRINT, KW_VAR_REF, X, KW_EOL}, text("!total"), {30}});
    std::string t = s.list(10, 4, body);
    EXPECT_EQ(t, "10 PRINT X" + std::string(19, ' ') + "!total");
    EXPECT_EQ(t.find('!'), 29u);
    // A statement longer than the column: the comment follows at once.
    body = cat({{KW_PRINT, KW_VAR_REF, X, KW_EOL}, text("!c"), {5}});
    EXPECT_EQ(s.list(10, 4, body), "10 PRINT X!c");
    // REM and "!" statements: the text is the line's comment.
    EXPECT_EQ(s.list(20, 4, cat({{KW_REM}, text("hello"), {8}})), "20 REM hello");
    // These statements have no KW_EOL: the text block and its column word end the line. The column
    // is that of the text, not of the keyword; here "note" starts in column 6.
    EXPECT_EQ(s.list(20, 4, cat({{KW_BANG}, text("note"), {6}})), "20 ! note");
    EXPECT_EQ(s.list(30, 4, cat({{KW_DATA}, text("1,\"A\",2"), {9}})), "30 DATA 1,\"A\",2");
    EXPECT_EQ(s.list(40, 4, cat({{KW_IMAGE}, text("3D.DD"), {10}})), "40 IMAGE 3D.DD");
}

// A zero byte or a quote cannot stand inside a literal, so the lister closes the quotes, writes
// CHR$(n) and joins the pieces with "&". No empty "" is left at either end, yet a literal with no
// bytes at all still lists as "".
TEST_F(Lister, StringLiterals)
{
    const struct {
        // A std::string, because the cases with zero bytes need an explicit length; a C string
        // would end at the first of them.
        std::string bytes;
        const char* want;
    } cases[] = {
        {"", "\"\""},
        {"AB", "\"AB\""},
        {std::string("A\0B", 3), "\"A\"&CHR$(0)&\"B\""},
        {std::string("\0", 1), "CHR$(0)"},
        {std::string("A\0", 2), "\"A\"&CHR$(0)"},
        {"say \"hi\"", "\"say \"&CHR$(34)&\"hi\"&CHR$(34)"},
    };
    for (const auto& c : cases) {
        auto body = cat({{KW_PRINT, KW_STRLIT}, text(c.bytes), {KW_EOL}});
        EXPECT_EQ(s.list(10, 4, body), std::string("10 PRINT ") + c.want);
    }
}

// The source is hidden while SEG_SECURED is set without SEG_KEY_OK. LIST_SECURED lifts this for a
// single call, and the key flag lifts it for the segment.
TEST_F(Lister, SecuredSegments)
{
    std::vector<uint16_t> body = {KW_PRINT, KW_VAR_REF, X, KW_EOL};
    s.seg.flags = SEG_SECURED;
    EXPECT_EQ(s.list(10, 4, body), "10* PROTECTED");
    // The number and the notice are separate: without the number the text starts at "*".
    EXPECT_EQ(s.list(10, 4, body, LIST_NO_NUMBER), "* PROTECTED");
    EXPECT_EQ(s.list(10, 4, body, LIST_SECURED), "10 PRINT X");
    s.seg.flags = SEG_SECURED | SEG_KEY_OK;
    EXPECT_EQ(s.list(10, 4, body), "10 PRINT X");
}

TEST_F(Lister, TraceOfSecuredSegmentHidesTheSource)
{
    s.seg.flags = SEG_SECURED;
    // Called only to put the line into s.code and the segment; the returned text is not used.
    s.list(10, 4, {KW_PRINT, KW_VAR_REF, X, KW_EOL});
    // list_line_stderr is given no segment, so this one is made current for the call. The old
    // pointer is put back because the fixture, and the segment in it, ends with the test.
    SEGMENT* keep = cur_segment;
    cur_segment = &s.seg;
    testing::internal::CaptureStderr();
    list_line_stderr(s.code.data());
    std::string err = testing::internal::GetCapturedStderr();
    cur_segment = keep;
    EXPECT_EQ(err, "10* PROTECTED\n");
}

// A line that cannot be decoded still lists, as its number, "*" and an error text in place of the
// statement. Nothing of the part decoded before the damage may remain, as in the cases that start
// with a valid PRINT.
TEST_F(Lister, DamagedLinesListAsErrors)
{
    // An escaped code has the top bit set and its group from bit 10 up, which makes this 0x9801.
    // Groups are looked up after KW_PDROM for statements and after KW_SDROM inside expressions.
    const uint16_t group6 = 0x8000 | 6 << 10 | 1;
    const struct {
        std::vector<uint16_t> body;
        const char* want;
    } cases[] = {
        {{KW_PDROM, group6, KW_EOL}, "10* MISSING DROM"},
        {{KW_PRINT, KW_SDROM, (uint16_t)(0x8000 | 6 << 10 | 5), KW_EOL}, "10* MISSING DROM"},
        {{0x6b5, KW_EOL}, "10* ERROR 1004"},                        // no such statement
        {{KW_PDROM, 0x0123}, "10* MISSING DROM"},                   // escape before a classic code
        {{KW_PRINT, 0x0123, KW_EOL}, "10* ERROR 1004"},             // no such token
        {{KW_PRINT, KW_VAR_REF, 0xbfff, KW_EOL}, "10* ERROR 1004"},  // symbol outside the table
        {{KW_PRINT, KW_VAR_REF, T(5), KW_EOL}, "10* ERROR 1004"},    // temporary not produced
        {{KW_PRINT, KW_PLUS, A}, "10* ERROR 1004"},                  // line ends inside an operation
        {{KW_PRINT, KW_VAR_REF, X, KW_EOL, 0x1234}, "10* ERROR 1004"},  // junk after the statement
        {{KW_PRINT, KW_VAR_REF, X, KW_OF}, "10* ERROR -1"},
        {{KW_PRINT, KW_STRLIT, 0xff09, 0x4142}, "10* ERROR 1004"},   // literal longer than the line
        {{KW_GOTO, 0x1234}, "10* ERROR 1004"},                       // a reference that is no symbol
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.list(10, 4, c.body), c.want);
    // A length byte that points past the segment's code.
    s.list(10, 4, {KW_BEEP});
    // The line really has 3 words but now claims 40. The header is changed by hand and list_line
    // called directly, since Seg::list would write a correct length again.
    s.code[1] = ln_header(40, 4);
    EXPECT_STREQ(list_line(&s.seg, s.code.data(), 0), "10* ERROR 1004");
    // The opposite case: a length of 2 covers only the number and the header and leaves no word
    // for a statement.
    s.code[1] = ln_header(2, 4);
    EXPECT_STREQ(list_line(&s.seg, s.code.data(), 0), "10* ERROR 1004");
}

TEST_F(Lister, LongExpressionsList)
{
    // More operations than the old 100-entry stack held.
    std::vector<uint16_t> body = {KW_PRINT, KW_NEG, X};
    // The first negation is T(0), and pass i negates T(i) to give T(i+1). That makes 121
    // operations, each nested in the next.
    for (int i = 0; i < 120; i++) {
        body.push_back(KW_NEG);
        body.push_back(T(i));
    }
    body.push_back(KW_EOL);
    std::string t = s.list(10, 4, body);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(t.rfind("10 PRINT -(-(-(", 0), 0u) << t;
    EXPECT_NE(t.find("X)))"), std::string::npos);
}

TEST_F(Lister, ControlFlow)
{
    // Branch targets have to exist as symbols before the tokens can name them.
    uint16_t L100 = s.line_no(100), L200 = s.line_no(200), L300 = s.line_no(300);
    uint16_t sub = s.ref(LSUB, "Handler");
    // Target lists after ON carry a count: KW_BR_GOTO, 3 is followed by three ids. After ON ERROR
    // the same KW_HND_CALL takes one id and no count. The 6 after KW_FOR does not show in the
    // listing, nor does the 0 after KW_SECURE. CASE integers are signed 16-bit words, so 0xfff6
    // lists as -10.
    const struct {
        std::vector<uint16_t> body;
        const char* want;
    } cases[] = {
        {{KW_GOTO, L100}, "10 GOTO 100"},
        {{KW_GOSUB, L200}, "10 GOSUB 200"},
        {{KW_NEXT, I}, "10 NEXT I"},
        {{KW_IF, KW_VAR_VAL, X, KW_THEN, L100}, "10 IF X THEN 100"},
        {{KW_IF, KW_NGT, X, K1, KW_THEN, KW_PRINT, KW_VAR_REF, X, KW_EOL}, "10 IF X>1 THEN PRINT X"},
        {{KW_IF, KW_VAR_VAL, X, KW_THEN, KW_IMPLIED_LET, KW_NASSIGN, A, K1, KW_EOL}, "10 IF X THEN A=1"},
        {{KW_IF_2, KW_VAR_VAL, X, KW_THEN, KW_EOL}, "10 IF X THEN"},
        {{KW_ON, KW_VAR_VAL, X, KW_BR_GOTO, 3, L100, L200, L300}, "10 ON X GOTO 100,200,300"},
        {{KW_ON, KW_VAR_VAL, X, KW_BR_GOSUB, 1, L100}, "10 ON X GOSUB 100"},
        {{KW_ON, KW_VAR_VAL, X, KW_HND_CALL, 2, sub, sub}, "10 ON X CALL Handler,Handler"},
        {{KW_ON_ERROR, KW_HND_GOSUB, L100}, "10 ON ERROR GOSUB 100"},
        {{KW_ON_ERROR, KW_HND_CALL, sub}, "10 ON ERROR CALL Handler"},
        {{KW_ON_END_HASH, KW_VAR_VAL, K1, KW_HND_GOTO, L100}, "10 ON END #1 GOTO 100"},
        {{KW_FOR, 6, KW_NASSIGN, I, K1, KW_TO, KW_VAR_VAL, K10, KW_STEP, KW_VAR_VAL, K2, KW_EOL},
         "10 FOR I=1 TO 10 STEP 2"},
        {{KW_RESTORE, KW_EOL}, "10 RESTORE"},
        {{KW_RESTORE, L100}, "10 RESTORE 100"},
        {{KW_RETURN, KW_EOL}, "10 RETURN"},
        {{KW_BEEP}, "10 BEEP"},
        {{KW_END}, "10 END"},
        {{KW_ELSE, KW_EOL}, "10 ELSE"},
        {{KW_SELECT, KW_VAR_VAL, X, KW_EOL}, "10 SELECT X"},
        {{KW_CASE, KW_CASE_INT, 1, KW_COMMA, KW_CASE_INT, 3, KW_TO, KW_CASE_INT, 5, KW_COMMA, KW_CASE_GT,
          KW_CASE_INT, 0xfff6, KW_EOL},
         "10 CASE 1,3 TO 5,>-10"},
        {{KW_DEL, 2, L100, L200}, "10 DEL 100,200"},
        {{KW_SECURE, 0}, "10 SECURE"},
        {{KW_PDROM, KW_TRACE, 1, L100}, "10 TRACE 100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.list(10, 4, c.body), c.want);
}

TEST_F(Lister, FunctionsAndOperands)
{
    // An array's symbol says how many dimensions it has, but not their bounds.
    uint16_t S1 = s.str("S"), SA = s.str("Names", 1), AA = s.var(VT_REAL, "M", 2);
    // The kind of the symbol decides the form: both names get "FN" in front, and the string
    // function also gets "$" at the end.
    uint16_t fn = s.ref(LNFUN, "Twice"), sfn = s.ref(LSFUN, "Name");
    // Functions with a variable number of arguments carry a count, as MAX does with 3, while ABS
    // has none. A substring range is worked out before the string it applies to: in Names$(1)[2]
    // the range is T(0) and the element is T(1), so KW_SUBSTR2 takes T(1), T(0). KW_SDROM only
    // introduces the next code and leaves nothing in the text.
    const struct {
        std::vector<uint16_t> expr;
        const char* want;
    } cases[] = {
        {{KW_FN_PI}, "PI"},
        {{KW_FN_ABS, X}, "ABS(X)"},
        {{KW_NLT, A, B, KW_FN_ABS, T(0)}, "ABS((A<B))"},
        {{KW_FN_MAX, 3, A, B, C}, "MAX(A,B,C)"},
        {{KW_FN_POS, S1, S1}, "POS(S$,S$)"},
        {{KW_FN_VAL_STR, X}, "VAL$(X)"},
        {{KW_FN_DATE_STR}, "DATE$"},
        {{KW_FN_DATE_STR_2, K1}, "DATE$(1)"},
        {{KW_FN_FN, fn, 1, X}, "FNTwice(X)"},
        {{KW_FN_FN, sfn, 0}, "FNName$"},
        {{KW_SDROM, KW_FN_SUM, AA}, "SUM(M)"},
        {{KW_FN_SIZEOF, AA}, "SIZEOF(M(*))"},
        {{KW_SDROM, KW_FN_MD5_STR, S1}, "MD5$(S$)"},
        {{KW_SDROM, KW_FN_PID}, "PID"},
        {{KW_AELEM_VAL, AA, 2, K1, X, KW_PLUS, T(0), K1}, "M(1,X)+1"},
        {{KW_RANGE2, K2, K3, KW_SUBSTR, S1, T(0)}, "S$[2,3]"},
        {{KW_RANGE3, K2, K3, KW_SUBSTR, S1, T(0)}, "S$[2;3]"},
        {{KW_RANGE1, K2, KW_SAELEM, SA, 1, K1, KW_SUBSTR2, T(1), T(0)}, "Names$(1)[2]"},
        {{KW_FN_LEN, S1}, "LEN(S$)"},
    };
    for (const auto& c : cases) {
        auto body = cat({{KW_PRINT}, c.expr, {KW_EOL}});
        EXPECT_EQ(s.list(10, 4, body), std::string("10 PRINT ") + c.want);
    }
}

TEST_F(Lister, PrintItems)
{
    // Further commas in a row have their own token: KW_COMMA and two KW_PRINT_COMMA list as ",,,".
    // For TAB and IV the lister closes the parenthesis itself, while KW_CURPOS needs KW_RPAREN in
    // the code.
    const struct {
        std::vector<uint16_t> body;
        const char* want;
    } cases[] = {
        {{KW_PRINT, KW_VAR_REF, A, KW_COMMA, KW_VAR_REF, B, KW_SEMICOLON, KW_VAR_REF, C, KW_EOL}, "10 PRINT A,B;C"},
        {{KW_PRINT, KW_VAR_REF, A, KW_COMMA, KW_PRINT_COMMA, KW_PRINT_COMMA, KW_VAR_REF, B, KW_EOL},
         "10 PRINT A,,,B"},
        {{KW_PRINT, KW_PF_TAB, KW_VAR_VAL, K10, KW_SEMICOLON, KW_VAR_REF, X, KW_EOL}, "10 PRINT TAB(10);X"},
        {{KW_PRINT, KW_PF_PAGE, KW_COMMA, KW_VAR_REF, X, KW_EOL}, "10 PRINT PAGE,X"},
        {{KW_PRINT, KW_EOL}, "10 PRINT"},
        {{KW_PRINT_HASH, KW_VAR_VAL, K1, KW_SEMICOLON, KW_VAR_REF, X, KW_COMMA, KW_END_WORD, KW_EOL},
         "10 PRINT #1;X,END"},
        {{KW_DISP, KW_VAR_REF, X, KW_EOL}, "10 DISP X"},
        {{KW_CURSOR, KW_CURPOS, KW_VAR_VAL, K1, KW_COMMA, KW_VAR_VAL, K2, KW_RPAREN, KW_EOL}, "10 CURSOR (1,2)"},
        {{KW_CURSOR, KW_DSP_IV, KW_VAR_VAL, K1, KW_COMMA, KW_DSP_PALL, KW_EOL}, "10 CURSOR IV(1),PALL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.list(10, 4, c.body), c.want);
}

TEST_F(Lister, Declarations)
{
    // This A is a second symbol beside the fixture's scalar A. Tokens refer to symbols by id, so
    // equal names do not clash.
    uint16_t AA = s.var(VT_REAL, "A", 1), BS = s.str("B"), N = s.var(VT_INTEGER, "N");
    uint16_t cust = s.utype("Customer"), obj = s.utype("Cust");
    // A lower bound takes two words before KW_BOUND_COLON: 0, 5 lists as -5 and 0, 0 as 0. An
    // upper bound is one word, as is a dimension without a lower bound, such as the 3 in A(0:9,3).
    // With KW_AS and KW_TYPE_COLON the type comes before the variable in the code but after it in
    // the text.
    const struct {
        std::vector<uint16_t> body;
        const char* want;
    } cases[] = {
        {{KW_COM, AA, KW_BOUND_LPAREN, 0, 5, KW_BOUND_COLON, 5, KW_BOUND_RPAREN, KW_DECL_SEP, BS, KW_DECL_LEN, 20,
          KW_EOL},
         "10 COM A(-5:5),B$[20]"},
        {{KW_DIM, AA, KW_BOUND_LPAREN, 0, 0, KW_BOUND_COLON, 9, KW_BOUND_COMMA, 3, KW_BOUND_RPAREN, KW_EOL},
         "10 DIM A(0:9,3)"},
        {{KW_COM, KW_DECL_INTEGER, N, KW_DECL_SEP, KW_COM_FILE, 3, KW_EOL}, "10 COM INTEGER N,#3"},
        {{KW_INTEGER, N, KW_EOL}, "10 INTEGER N"},
        {{KW_DIM, KW_AS, cust, obj, KW_EOL}, "10 DIM Cust AS Customer"},
        {{KW_OPTION_BASE, 1}, "10 OPTION BASE 1"},
        {{KW_TYPE, cust, KW_EOL}, "10 TYPE Customer"},
        {{KW_TYPE, cust, KW_TX_EXTENDS, obj, KW_EOL}, "10 TYPE Customer EXTENDS Cust"},
        {{KW_NEW, KW_TYPE_COLON, cust, obj, KW_EOL}, "10 NEW Cust:Customer"},
        {{KW_DELETE, obj, KW_EOL}, "10 DELETE Cust"},
        {{KW_REDIM, AA, KW_DIM_LPAREN, KW_VAR_VAL, K10, KW_RPAREN, ',', BS, KW_EOL}, "10 REDIM A(10),B$"},
        {{KW_PDROM, KW_TOTALS_ON, 0x8002, KW_VAR_VAL, A, KW_COMMA, KW_VAR_VAL, B, KW_EOL}, "10 TOTALS ON A,B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.list(10, 4, c.body), c.want);
    // A TYPE line with something other than EOL at its end is damaged.
    EXPECT_EQ(s.list(10, 4, {KW_TYPE, cust, KW_TX_EXTENDS, obj, KW_COMMA}), "10* ERROR 1004");
}

TEST_F(Lister, SubprogramsAndCalls)
{
    // The one dimension given to B makes it list as B$(*) when it is passed whole.
    uint16_t rep = s.ref(LSUB, "Report"), B2 = s.str("B", 1), cust = s.utype("Customer"), xo = s.utype("X");
    uint16_t fn = s.ref(LNFUN, "Twice"), meth = s.ref(LSUB, "Show");
    // The count after the name is in parameters, not words: 4 covers A, B$(*), #3 and X AS
    // Customer, although the last takes three words. In the CALL with KW_NUM_VAL the argument is
    // the operation's result T(0), which lists as (A) and so differs from passing the variable A.
    const struct {
        std::vector<uint16_t> body;
        const char* want;
    } cases[] = {
        {{KW_SUB, rep, 4, A, B2, KW_FILEPARM, 3, KW_AS, cust, xo, KW_EOL}, "10 SUB Report(A,B$(*),#3,X AS Customer)"},
        {{KW_SUB, rep, 0, KW_EOL}, "10 SUB Report"},
        {{KW_SUB, rep, 1, KW_PARM_INTEGER, A, KW_EOL}, "10 SUB Report(INTEGER A)"},
        {{KW_DEF_FN, fn, 1, X, KW_TIMES, X, K2, KW_DEF_EQ, T(0), KW_EOL}, "10 DEF FNTwice(X)=X*2"},
        {{KW_SUB_2, cust, meth, 0, KW_EOL}, "10 SUB Customer:Show"},
        {{KW_CALL, KW_CALL_OP, rep, 2, A, B2, KW_EOL}, "10 CALL Report(A,B$(*))"},
        {{KW_CALL, KW_CALL_OP, rep, 0, KW_EOL}, "10 CALL Report"},
        {{KW_CALL, KW_NUM_VAL, A, KW_CALL_OP, rep, 1, T(0), KW_EOL}, "10 CALL Report((A))"},
        {{KW_DEL_SUB, rep, KW_TO, KW_END_WORD, KW_EOL}, "10 DEL SUB Report TO END"},
        {{KW_DEL_FN, fn, KW_EOL}, "10 DEL FNTwice"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.list(10, 4, c.body), c.want);
}

TEST_F(Lister, TextConvertedToTheListingCharacterSet)
{
    // e-acute is 0xE9 in ISO 8859-1 and 0xC5 in HP-ROMAN8.
    auto body = cat({{KW_PRINT, KW_STRLIT}, text("caf\xe9"), {KW_EOL}, text("!\xe9t\xe9"), {20}});
    // With charset 1 both the literal and the trailing comment are converted. Each character stays
    // one byte, so the comment keeps its column.
    s.seg.charset = 1;
    std::string t = s.list(10, 4, body);
    // The statement is exactly 15 characters long; the comment in column 20 starts at index 19.
    EXPECT_EQ(t.substr(0, 15), "10 PRINT \"caf\xc5\"");
    EXPECT_EQ(t.substr(19), "!\xc5t\xc5");
    // The flag turns conversion off for this call although the segment still has charset 1.
    t = s.list(10, 4, body, LIST_NO_CHARSET);
    EXPECT_EQ(t.substr(0, 15), "10 PRINT \"caf\xe9\"");
    s.seg.charset = -1;
    EXPECT_EQ(s.list(10, 4, body).substr(19), "!\xe9t\xe9");
    s.seg.charset = 0;
    EXPECT_EQ(s.list(10, 4, body).substr(19), "!\xe9t\xe9");
}

TEST_F(Lister, SinkCollectsOrForwards)
{
    // The captured text is kept outside the fixture, so it is emptied before lines are counted on.
    list_capture_clear();
    list_set_sink(list_capture_sink);
    EXPECT_EQ(list_output("10 PRINT X"), 0);
    EXPECT_EQ(list_output("20 END"), 0);
    EXPECT_EQ(list_captured(), "10 PRINT X\n20 END\n");
    // Static, so that the lambda can reach it without a capture; a lambda that captures nothing
    // converts to a plain function pointer.
    static std::string got;
    // A static keeps its contents when the tests are repeated in one process.
    got.clear();
    list_set_sink([](const char* t, int n) {
        got.append(t, n).append("|");
        return 33;
    });
    EXPECT_EQ(list_output("30 STOP"), 33);  // the sink's error comes back
    // The sink is global, so it is removed before other tests produce output.
    list_set_sink(nullptr);
    // The sink gets the line without a newline; the line ends seen in the captured text are added
    // by list_capture_sink.
    EXPECT_EQ(got, "30 STOP|");
    // Still only two lines: a new sink replaces the old one instead of joining it.
    EXPECT_EQ(list_captured(), "10 PRINT X\n20 END\n");
}
