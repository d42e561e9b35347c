// The statement engine on hand-assembled token code: the run loop and its
// errors, assignment, substrings, DATA and READ, declarations, number
// formats and parameters.
#include "basic.h"
#include "kwcodes.h"
#include "decmath.h"
#include "device.h"
#include "screen.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "nutil.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"
#include "support.h"
#include "sutil.h"
#include "xpxa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Assembles a program segment by hand. Names and constants are entered first and give back ids;
// those ids then go into the token words of the lines, so a symbol must exist before a line that
// uses it.
struct Prog {
    SEGMENT* seg;

    explicit Prog(SEGMENT* after = nullptr) { seg = seg_new(after); }

    // An entry is a value word, an info word and the packed name. The info word has the class in
    // its upper bits and the entry's length in words in the lower ones, so a name of n words gives
    // 2 + n.
    uint16_t sym(uint16_t info_cls, const char* name)
    {
        uint16_t w[16];
        int n = str_to_wordname(w + 2, name);
        // Value 0 means no storage yet. Tests below check for 0 to show that a line did not run or
        // a name did not become a variable.
        w[0] = 0;
        w[1] = (uint16_t)(info_cls | (2 + n));
        // The id is made from the table size before the entry is added, which is the place where
        // the entry will start.
        uint16_t id = make_symid(seg->symsz);
        seg_add_syms(seg, w, 2 + n);
        return id;
    }
    uint16_t num(const char* name) { return sym(0x5000, name); }
    uint16_t str(const char* name) { return sym(0x4000, name); }
    uint16_t cnst(const char* text)
    {
        // A constant has no name: after the value word and an info word of 6, its length, the
        // number itself takes four words.
        DEC d;
        m_from_text(text, (int)strlen(text), &d);
        uint16_t w[6] = {0, 0x0006};
        seg_const_words(&d, w + 2);
        uint16_t id = make_symid(seg->symsz);
        seg_add_syms(seg, w, 6);
        return id;
    }
    // A line is its number, a header word and the body. The header depends on the total length, so
    // a zero holds its place until the body is in.
    void line(int no, std::vector<uint16_t> body)
    {
        std::vector<uint16_t> w{(uint16_t)no, 0};
        w.insert(w.end(), body.begin(), body.end());
        w[1] = ln_header((int)w.size(), 4);
        // Lines are added at the end of the code, so callers give them in ascending order.
        ins_codeln(seg, seg->codesz, w.data());
    }
};

// A string literal operation.
std::vector<uint16_t> lit(const char* s)
{
    // The length sits in the low byte of the second word and the text follows, two characters to a
    // word; an odd length is rounded up, so ABCDE takes three words.
    int n = (int)strlen(s);
    std::vector<uint16_t> w{KW_STRLIT, (uint16_t)(0xff00 | n)};
    std::vector<uint16_t> p((size_t)(n + 1) / 2);
    text_pack(p.data(), s, n);
    w.insert(w.end(), p.begin(), p.end());
    return w;
}

// Joins parts into one line body, so that literals can stand between tokens.
std::vector<uint16_t> cat(std::initializer_list<std::vector<uint16_t>> parts)
{
    std::vector<uint16_t> w;
    for (auto& p : parts)
        w.insert(w.end(), p.begin(), p.end());
    return w;
}

// Names the result of operation i of the statement, counted from 0. After a single literal the
// value is tmp(0); where a range comes first and a substring second, the substring is tmp(1).
uint16_t tmp(int i) { return (uint16_t)TMP_WORD(i); }

// Fixture around the engine's globals. The engine and screen are set up once for all tests, while
// programs, error state and number format start over for each test; tests that loop over cases
// call SetUp themselves.
class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        init_engine();
        init_screen();
    }
    void SetUp() override
    {
        clear_program();
        num_format = 0;
        default_on = 0;
        data_line = nullptr;
        line_no = 0;
        err_no = err_line = 0;
        err_text[0] = 0;
        err_pending = 0;
    }
    // Prepares the main segment and runs it; returns the error number that
    // ended the run (5 when it ran past its last line).
    int run(Prog& p)
    {
        // Preparing the segment can fail before a line has run. Such errors come back negated, so
        // -14 is error 14 from preparation and 14 would be the same error at run time.
        int e = catch_error([&] { enter_segment(p.seg, nullptr, 0); });
        if (e)
            return -e;
        // The loop ends by a jump through idle_jmp, so a frame of this function has to be in place
        // before run_loop starts.
        jmp_frame idle("idle");
        jmp_save keep(idle_jmp, &idle);
        // cur_code belongs to the segment just entered, so this must follow enter_segment. It
        // starts the run at the first line.
        nextline = cur_code;
        frame_run(idle, [] { run_loop(); });
        return err_no;
    }
    // Reads a variable straight from its storage. The symbol's value leads to ip, the description,
    // and vp, the data; the variable must therefore have storage already.
    double num(SEGMENT* s, uint16_t id)
    {
        const SYMTAB_ENTRY* e = sym_entry(s, id);
        MEMTYPE *ip, *vp;
        EXPECT_TRUE(adr_ptrs(e->value, &ip, &vp));
        int t = sym_ptype(e->info);
        // Integers are one signed word; the other types are read as a decimal number and
        // converted. The copy avoids reading a DEC through a pointer of another type.
        if (t == VT_INTEGER || t == VT_DINTEGER)
            return (int32_t)*vp;
        DEC d;
        memcpy(&d, vp, sizeof d);
        double x;
        m_to_double(&d, &x);
        return x;
    }
    std::string str(SEGMENT* s, uint16_t id)
    {
        const SYMTAB_ENTRY* e = sym_entry(s, id);
        MEMTYPE *ip, *vp;
        EXPECT_TRUE(adr_ptrs(e->value, &ip, &vp));
        // The first word is the current length and the text starts in the word after it.
        return std::string((char*)(vp + 1), *vp);
    }
};

TEST_F(Engine, RunningPastTheEndRaises5WithTheLastLine)
{
    Prog p;
    uint16_t a = p.num("A"), c = p.cnst("5");
    // An assignment names its target first and its source second, so this is A = 5.
    p.line(10, {KW_IMPLIED_LET, KW_NASSIGN, a, c, EOL});
    p.line(20, {KW_IMPLIED_LET, KW_NASSIGN, a, a, EOL});
    EXPECT_EQ(run(p), 5);
    EXPECT_EQ(err_line, 20);
    EXPECT_STREQ(err_text, "ERROR 5 IN LINE 20");
    EXPECT_EQ(num(p.seg, a), 5);
}

TEST_F(Engine, ABreakEndsTheRunAfterTheLine)
{
    Prog p;
    uint16_t a = p.num("A"), b = p.num("B"), c = p.cnst("5");
    p.line(10, {KW_IMPLIED_LET, KW_NASSIGN, a, c, EOL});
    p.line(20, {KW_IMPLIED_LET, KW_NASSIGN, b, c, EOL});
    // Entered by hand and not with run(), because this test needs the code that frame_run returns.
    ASSERT_EQ(catch_error([&] { enter_segment(p.seg, nullptr, 0); }), 0);
    line_hook = [] { user_break = 1; };
    jmp_frame idle("idle");
    jmp_save keep(idle_jmp, &idle);
    nextline = cur_code;
    int tc = frame_run(idle, [] { run_loop(); });
    // Both are global; left set, they would stop the runs of later tests.
    line_hook = nullptr;
    user_break = 0;
    EXPECT_EQ(tc, TC_HALT);
    EXPECT_EQ(num(p.seg, a), 5);
    EXPECT_EQ(sym_entry(p.seg, b)->value, 0);  // line 20 never ran
}

TEST_F(Engine, PauseOptionRunsPauseBeforeItsLineOnce)
{
    // Static because the replacement handler below has no captures and can reach no local
    // variables.
    static int paused, seen_line;
    paused = 0;
    PRIMARY_KEYWORD* p = pkeywd_find(KW_PAUSE);
    pk_exec_fn keep = p->exec;
    p->exec = [](int) {
        paused++;
        seen_line = line_no;
        // The handler expects to stand at the end of its statement. Anything else returns 99,
        // which would end the run with a result other than 5.
        return *line == EOL ? 0 : 99;
    };
    Prog pr;
    uint16_t a = pr.num("A"), c = pr.cnst("5");
    pr.line(10, {KW_IMPLIED_LET, KW_NASSIGN, a, c, EOL});
    pr.line(20, {KW_IMPLIED_LET, KW_NASSIGN, a, a, EOL});
    pause_line = 20;
    EXPECT_EQ(run(pr), 5);
    EXPECT_EQ(run(pr), 5);
    // The real handler goes back before the checks, whatever they find.
    p->exec = keep;
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(seen_line, 20);
    EXPECT_EQ(pause_line, -1);
}

TEST_F(Engine, ErrorTextsNameTheSegment)
{
    Prog m;
    m.line(10, {KW_REM, EOL});
    Prog s;
    uint16_t name = s.sym(LSUB, "S");
    // The name in the message comes from the first line of the current segment. Main has no SUB
    // line, so the same error there has no name in brackets.
    s.line(40, {KW_SUB, name, 0, EOL});
    seg_make_current(s.seg);
    // No line runs here; the line number is set by hand because set_error takes it from this
    // global.
    line_no = 50;
    set_error(17);
    EXPECT_STREQ(err_text, "ERROR 17 IN LINE 50 (SUB S)");
    EXPECT_EQ(err_line, 50);
    seg_make_current(m.seg);
    set_error(17);
    EXPECT_STREQ(err_text, "ERROR 17 IN LINE 50");
    // Line number 0 stands for no line, and the text then leaves out the line part.
    line_no = 0;
    set_error(17);
    EXPECT_STREQ(err_text, "ERROR 17");
    EXPECT_EQ(err_no, 17);
    EXPECT_EQ(err_line, 0);
    // set_error was called outside a run, so the pending error is cleared by hand.
    err_pending = 0;
}

TEST_F(Engine, ReplacedMessageTextsMustKeepTheirConversions)
{
    struct Case {
        const char* text;
        const char* want;
    };
    // A replaced text is used when it has two %d conversions in a row, and %% may stand between
    // them. A %s, a missing conversion or an extra %n brings back the default text.
    std::vector<Case> cases = {
        {"FEHLER %d IN ZEILE %d", "FEHLER 7 IN ZEILE 30"},
        {"%d%% IN %d", "7% IN 30"},
        {"ERROR %s IN LINE %d", "ERROR 7 IN LINE 30"},
        {"ERROR %d", "ERROR 7 IN LINE 30"},
        {"ERROR %d IN LINE %d %n", "ERROR 7 IN LINE 30"},
    };
    Prog m;
    m.line(10, {KW_REM, EOL});
    seg_make_current(m.seg);
    line_no = 30;
    for (auto& c : cases) {
        // Entry 1 is the text for an error with a line number in the main segment.
        snprintf(msg_formats[1].text, ERR_TEXT_SIZE, "%s", c.text);
        set_error(7);
        EXPECT_STREQ(err_text, c.want) << c.text;
    }
    // The table is global, so the default texts are put back for later tests.
    init_msg_defaults();
    err_pending = 0;
}

TEST_F(Engine, LongSegmentNamesAreCutToTheBuffer)
{
    Prog m;
    m.line(10, {KW_REM, EOL});
    Prog s;
    uint16_t ty = s.sym(0x8000, "Abcdefghijklmnopqrstuvwxyz");
    uint16_t me = s.sym(LSUB, "Zyxwvutsrqponmlkjihgfedcba");
    // This form of the SUB line carries two names, and both go into the message. With 26 letters
    // each they are too long for err_text.
    s.line(40, {KW_SUB_2, ty, me, 0, EOL});
    seg_make_current(s.seg);
    line_no = 32767;
    set_error(1004);
    err_pending = 0;
    // The text fills the buffer up to its last byte, which holds the NUL.
    EXPECT_EQ(strlen(err_text), (size_t)ERR_TEXT_SIZE - 1);
    // rfind with position 0 can match at the start alone, so this is a test for the prefix.
    EXPECT_EQ(std::string(err_text).rfind("ERROR 1004 IN LINE 32767 (SUB Abcdef", 0), 0u);
}

TEST_F(Engine, SubstringsFollowCurrentAndDimensionedLength)
{
    struct Case {
        // With A$ = ABCDE, RANGE1 runs from a position to the end, RANGE2 from one position to
        // another, and RANGE3 takes a start and a length: 2 and 3 give BC in the second form and
        // BCD in the third. Start 6, one past the end, is an empty string; 7 raises 18.
        std::vector<uint16_t> range;  // range operation with constants
        const char* want;             // null: error 18
    };
    Prog p;
    uint16_t a = p.str("A"), b = p.str("B");
    uint16_t c2 = p.cnst("2"), c3 = p.cnst("3"), c6 = p.cnst("6"), c7 = p.cnst("7");
    std::vector<Case> cases = {
        {{KW_RANGE1, c3}, "CDE"},
        {{KW_RANGE2, c2, c3}, "BC"},
        {{KW_RANGE3, c2, c3}, "BCD"},
        {{KW_RANGE1, c6}, ""},
        {{KW_RANGE1, c7}, nullptr},
    };
    p.line(10, cat({{KW_IMPLIED_LET}, lit("ABCDE"), {KW_SASSIGN, a, tmp(0), EOL}}));
    // The first line stores ABCDE in A$; the lines made here copy one substring each into B$.
    int no = 20;
    for (auto& c : cases)
        p.line(no++, cat({{KW_IMPLIED_LET}, c.range, {KW_SUBSTR, a, tmp(0), KW_SASSIGN, b, tmp(1), EOL}}));
    // Run the lines one by one so that each result can be checked.
    ASSERT_EQ(catch_error([&] { enter_segment(p.seg, nullptr, 0); }), 0);
    nextline = cur_code;
    ASSERT_EQ(catch_error([] { execute_line(); }), 0);
    for (auto& c : cases) {
        // execute_line takes the line at nextline and moves on, so the calls follow the order of
        // the cases. The failing case is the last one.
        int e = catch_error([] { execute_line(); });
        if (c.want) {
            EXPECT_EQ(e, 0);
            EXPECT_EQ(str(p.seg, b), c.want);
        } else {
            EXPECT_EQ(e, 18);
        }
        err_pending = 0;
    }
}

TEST_F(Engine, SubstringAssignment)
{
    struct Case {
        // Starting from ABCDEF, an open range replaces the tail, giving ABXY. Positions 3 to 4
        // take just two characters of XYZ and keep EF. Start 3 with length 4 pads X with blanks,
        // and the result stays six long.
        std::vector<uint16_t> range;
        const char* src;
        const char* want;
    };
    Prog p;
    uint16_t a = p.str("A");
    uint16_t c3 = p.cnst("3"), c4 = p.cnst("4");
    std::vector<Case> cases = {
        {{KW_RANGE1, c3}, "XY", "ABXY"},
        {{KW_RANGE2, c3, c4}, "XYZ", "ABXYEF"},
        {{KW_RANGE3, c3, c4}, "X", "ABX   "},
    };
    int no = 10;
    for (auto& c : cases) {
        // Each case takes two lines: this one sets A$ again, so that the assignment that follows
        // starts from the same text.
        p.line(no++, cat({{KW_IMPLIED_LET}, lit("ABCDEF"), {KW_SASSIGN, a, tmp(0), EOL}}));
        // The operations number the range 0, the substring 1 and the literal 2, so the assignment
        // goes from tmp(2) into tmp(1), a part of A$.
        p.line(no++, cat({{KW_IMPLIED_LET}, c.range, {KW_SUBSTR, a, tmp(0)}, lit(c.src), {KW_SASSIGN, tmp(1), tmp(2), EOL}}));
    }
    ASSERT_EQ(catch_error([&] { enter_segment(p.seg, nullptr, 0); }), 0);
    nextline = cur_code;
    for (auto& c : cases) {
        // Runs the two lines of one case.
        ASSERT_EQ(catch_error([] { execute_line(); execute_line(); }), 0);
        EXPECT_EQ(str(p.seg, a), c.want);
    }
}

TEST_F(Engine, ReadGivesNumbersAndQuotedTextAndRunsOutOfData)
{
    Prog p;
    uint16_t x = p.num("X"), y = p.str("Y"), z = p.num("Z");
    // DATA keeps its items as plain text and READ takes them apart: blanks around items are
    // dropped, and the comma inside the quotes does not end an item.
    const char* text = "1 , \"A,B\" , 3";
    int n = (int)strlen(text);
    std::vector<uint16_t> d{KW_DATA, (uint16_t)(0xff00 | n)};
    std::vector<uint16_t> pk((size_t)(n + 1) / 2);
    text_pack(pk.data(), text, n);
    d.insert(d.end(), pk.begin(), pk.end());
    d.push_back(9);
    p.line(10, d);
    p.line(20, {KW_READ, KW_VAR_REF, x, KW_COMMA, KW_SVAR, y, KW_COMMA, KW_VAR_REF, z, EOL});
    p.line(30, {KW_READ, KW_VAR_REF, x, EOL});
    EXPECT_EQ(run(p), 36);
    EXPECT_EQ(err_line, 30);
    EXPECT_EQ(num(p.seg, x), 1);
    EXPECT_EQ(str(p.seg, y), "A,B");
    EXPECT_EQ(num(p.seg, z), 3);
}

TEST_F(Engine, QuotedDataIntoANumberRaises32AndRestoreStartsAgain)
{
    Prog p;
    uint16_t x = p.num("X"), y = p.str("Y");
    const char* text = "\"Q\"";
    // Three characters, a quote, Q and a quote, need two words, which text_pack fills in below.
    std::vector<uint16_t> d{KW_DATA, (uint16_t)(0xff00 | 3), 0, 0, 9};
    text_pack(d.data() + 2, text, 3);
    p.line(10, d);
    p.line(20, {KW_READ, KW_SVAR, y, EOL});
    p.line(30, {KW_RESTORE, EOL});
    // RESTORE has moved back to the first item, so this READ meets the quoted Q again. Quoted text
    // does not fit a number, hence 32; without the RESTORE it would run out of data.
    p.line(40, {KW_READ, KW_VAR_REF, x, EOL});
    EXPECT_EQ(run(p), 32);
    EXPECT_EQ(err_line, 40);
    EXPECT_EQ(str(p.seg, y), "Q");
}

TEST_F(Engine, DamagedDataTextIsBadInput)
{
    Prog p;
    uint16_t x = p.num("X");
    // The text block claims 200 characters but the line ends after two.
    p.line(10, {KW_DATA, (uint16_t)(0xff00 | 200), 0x3100});
    p.line(20, {KW_READ, KW_VAR_REF, x, EOL});
    EXPECT_EQ(run(p), 32);
    EXPECT_EQ(err_line, 20);
}

TEST_F(Engine, IntegerDeclarationRoundsAndOverflows)
{
    Prog p;
    uint16_t i = p.sym(0x7000, "I");
    uint16_t c37 = p.cnst("3.7"), cbig = p.cnst("3E10");
    p.line(10, {KW_INTEGER, i, EOL});
    p.line(20, {KW_IMPLIED_LET, KW_NASSIGN, i, c37, EOL});
    p.line(30, {KW_IMPLIED_LET, KW_NASSIGN, i, cbig, EOL});
    EXPECT_EQ(run(p), 20);
    EXPECT_EQ(err_line, 30);
    EXPECT_EQ(num(p.seg, i), 4);

    // The new segment is made while the old one still exists, as it is passed as the one to
    // follow. From the next line on p must not be used.
    Prog q(p.seg);
    kv__del_segment(p.seg);
    uint16_t j = q.sym(0x7000, "J");
    uint16_t b = q.cnst("3E10");
    q.line(10, {KW_INTEGER, j, EOL});
    // With DEFAULT ON the same overflow is no error: the variable takes the largest value,
    // 2147483647, and the run goes on to its normal end with 5.
    q.line(20, {KW_DEFAULT_ON});
    q.line(30, {KW_IMPLIED_LET, KW_NASSIGN, j, b, EOL});
    EXPECT_EQ(run(q), 5);
    EXPECT_EQ(num(q.seg, j), 2147483647);
}

TEST_F(Engine, OptionBaseAndDimensions)
{
    Prog p;
    uint16_t a = p.num("A"), b = p.num("B");
    uint16_t c0 = p.cnst("0"), c5 = p.cnst("5"), c1 = p.cnst("1");
    // The base of 1 applies to bounds without a lower limit: A(5) has elements 1 to 5, while B
    // states 0 to 5 itself.
    p.line(10, {KW_OPTION_BASE, 1});
    p.line(20, {KW_DIM, a, KW_BOUND_LPAREN, 5, KW_BOUND_RPAREN, KW_DECL_SEP, b, KW_BOUND_LPAREN, 0, 0, KW_BOUND_COLON, 5, KW_BOUND_RPAREN, EOL});
    // The element reference gives the array, the number of subscripts and the subscript. Its
    // result, tmp(0), is then the target of the assignment.
    p.line(30, {KW_IMPLIED_LET, KW_AELEM_REF, a, 1, c5, KW_NASSIGN, tmp(0), c1, EOL});
    p.line(40, {KW_IMPLIED_LET, KW_AELEM_REF, b, 1, c0, KW_NASSIGN, tmp(0), c1, EOL});
    p.line(50, {KW_IMPLIED_LET, KW_AELEM_REF, a, 1, c0, KW_NASSIGN, tmp(0), c1, EOL});
    EXPECT_EQ(run(p), 17);
    EXPECT_EQ(err_line, 50);
}

TEST_F(Engine, DeclarationErrorsOfPrerun)
{
    // An OPTION BASE after a DIM or a second OPTION BASE gives 14, a name declared twice 12, and a
    // lower bound of 3 above an upper bound of 2 gives 16. In a type definition PRINT is refused
    // with 902, and a missing end with 903.
    struct Case {
        std::vector<std::vector<uint16_t>> lines;
        int err;
    };
    // Symbols: 0x8000 A (REAL), label L.
    std::vector<Case> cases = {
        {{{KW_DIM, 0x8000, KW_BOUND_LPAREN, 5, KW_BOUND_RPAREN, EOL}, {KW_OPTION_BASE, 1}}, 14},
        {{{KW_OPTION_BASE, 1}, {KW_OPTION_BASE, 0}}, 14},
        {{{KW_DIM, 0x8000, KW_BOUND_LPAREN, 5, KW_BOUND_RPAREN, EOL}, {KW_DIM, 0x8000, KW_BOUND_LPAREN, 5, KW_BOUND_RPAREN, EOL}}, 12},
        {{{KW_DIM, 0x8000, KW_BOUND_LPAREN, 3, KW_BOUND_COLON, 2, KW_BOUND_RPAREN, EOL}}, 16},
        {{{KW_TYPE, 0}, {KW_PRINT, EOL}, {KW_END_TYPE}}, 902},
        {{{KW_TYPE, 0}, {KW_REM, EOL}}, 903},
    };
    for (auto& c : cases) {
        SetUp();
        Prog p;
        // A must be the first symbol, since the table above names it by the fixed id 0x8000.
        p.num("A");
        uint16_t ty = p.sym(0x8000, "T");
        int no = 10;
        // The line is copied because the id of T is known only now; it replaces the 0 that stands
        // in the TYPE lines of the table.
        for (auto l : c.lines) {
            if (l[0] == KW_TYPE)
                l[1] = ty;
            p.line(no, l);
            no += 10;
        }
        // These errors come from preparing the segment, so run() returns them negated.
        EXPECT_EQ(run(p), -c.err);
    }
}

TEST_F(Engine, TypeDefinitionsAreSkippedAtRunTime)
{
    static int defined;
    defined = 0;
    // Stands in for the real handling of a type and counts its calls; returning 0 reports success.
    define_type_hook = [](SEGMENT*, int, int, int) { defined++; return 0; };
    Prog p;
    uint16_t ty = p.sym(0x8000, "T"), x = p.sym(0x7000, "X"), a = p.num("A"), c5 = p.cnst("5");
    p.line(10, {KW_TYPE, ty, EOL});
    p.line(20, {KW_INTEGER, x, EOL});
    p.line(25, {KW_REM, EOL});
    p.line(30, {KW_END_TYPE});
    p.line(40, {KW_IMPLIED_LET, KW_NASSIGN, a, c5, EOL});
    EXPECT_EQ(run(p), 5);
    EXPECT_EQ(err_line, 40);
    EXPECT_EQ(defined, 1);
    EXPECT_EQ(num(p.seg, a), 5);
    EXPECT_EQ(sym_entry(p.seg, x)->value, 0);  // a member, not a variable

    SetUp();
    Prog q;
    uint16_t t2 = q.sym(0x8000, "T");
    q.line(10, {KW_TYPE, t2, EOL});
    q.line(20, {KW_TYPE, t2, EOL});
    q.line(30, {KW_END_TYPE});
    // A second TYPE before the end of the first is refused with 901.
    EXPECT_EQ(run(q), -901);
    define_type_hook = nullptr;
}

TEST_F(Engine, ResolveLineReferencesLabelsAndFunctions)
{
    Prog p;
    uint16_t lab = p.sym(LLABEL, "L"), fn = p.sym(LNFUN, "F"), x = p.num("X");
    // A line reference is an entry of three words: the value to be filled in, the info word with
    // length 3, and the number of the line meant.
    uint16_t ref[3] = {0, 0x1003, 30};
    uint16_t r30 = make_symid(p.seg->symsz);
    seg_add_syms(p.seg, ref, 3);
    // The array is used again for a line that does not exist.
    ref[2] = 99;
    uint16_t r99 = make_symid(p.seg->symsz);
    seg_add_syms(p.seg, ref, 3);
    p.line(10, {KW_REM, EOL});
    p.line(20, {lab, KW_REM, EOL});
    p.line(30, {KW_DEF_FN, fn, 1, x, KW_DEF_EQ, KW_VAR_VAL, x, EOL});
    resolve_lrefs(p.seg);
    EXPECT_EQ(sym_entry(p.seg, lab)->value, 4);
    EXPECT_EQ(sym_entry(p.seg, fn)->value, 9);
    EXPECT_EQ(sym_entry(p.seg, r30)->value, 9);
    EXPECT_EQ(sym_entry(p.seg, r99)->value, 0xffff);
}

TEST_F(Engine, SingleLineFunctionParametersAreSavedAndRestored)
{
    Prog p;
    uint16_t x = p.num("X"), c3 = p.cnst("3"), c8 = p.cnst("8");
    p.line(10, {KW_IMPLIED_LET, KW_NASSIGN, x, c3, EOL});
    EXPECT_EQ(run(p), 5);
    // The run gave X storage holding 3. Remembering where it is shows below whether the symbol was
    // moved and put back.
    uint16_t before = sym_entry(p.seg, x)->value;
    uint16_t formals[] = {x};
    uint16_t args[] = {1, c8};
    // Arguments are read from line, which must point behind their count.
    line = args + 1;
    // Binds the argument by pointing X at temporary storage; the old variable is left as it was.
    slfn_params(formals, 1);
    EXPECT_NE(sym_entry(p.seg, x)->value, before);
    EXPECT_EQ(num(p.seg, x), 8);  // the argument, in temporary storage
    // Takes the same count as slfn_params and points X back at its own storage, where the 3 is
    // untouched.
    restore_slfn_local(1);
    EXPECT_EQ(sym_entry(p.seg, x)->value, before);
    EXPECT_EQ(num(p.seg, x), 3);
    // Comes after the restore, because until then X points into this storage.
    free_temps();
}

TEST_F(Engine, LabelUsedTwiceRaises12)
{
    Prog p;
    uint16_t l = p.sym(LLABEL, "L");
    p.line(10, {l, KW_REM, EOL});
    p.line(20, {l, KW_REM, EOL});
    // The label is found twice while the segment is prepared, so the result is negative.
    EXPECT_EQ(run(p), -12);
}

TEST_F(Engine, NumberFormats)
{
    struct Case {
        int fmt;
        const char* value;
        const char* want;
    };
    // A number that is not negative gets a blank where the minus would be, and a fraction has no 0
    // before its point. A half is rounded up: 2.5 with no decimals gives 3, and 1234.5 with three
    // gives 1.235E+03. STANDARD writes 14 digits in full and changes to an exponent at 1E14; at
    // the small end 1E-15 is still written out. A number too long for FIXED gets an exponent too.
    std::vector<Case> cases = {
        {NF_FIXED | 2, "0.5", " .50"},
        {NF_FIXED | 2, "-3", "-3.00"},
        {NF_FIXED | 2, "0", " 0.00"},
        {NF_STANDARD, "0.5", " .5"},
        {NF_STANDARD, "1E14", " 1E+14"},
        {NF_STANDARD, "99999999999999", " 99999999999999"},
        {NF_STANDARD, "1E-15", " .000000000000001"},
        {NF_STANDARD, "1E-16", " 1E-16"},
        {NF_STANDARD, "-2.5", "-2.5"},
        {NF_STANDARD, "0", " 0"},
        {NF_STANDARD, "1.5E20", " 1.5E+20"},
        {NF_STANDARD, "123456", " 123456"},
        {NF_FLOAT | 3, "1234.5", " 1.235E+03"},
        {NF_FLOAT | 0, "1000", " 1E+03"},
        {NF_FLOAT | 2, "-0.0125", "-1.25E-02"},
        {NF_FLOAT | 3, "0", " 0.000E+00"},
        {NF_FIXED | 0, "2.5", " 3"},
        {NF_FIXED | 3, "123456789012345678901234567", " 1.2345678901235E+26"},
        {NF_STANDARD, "12345678901234567", " 1.2345678901235E+16"},
        {NF_STANDARD, "0.1", " .1"},
    };
    for (auto& c : cases) {
        DEC d;
        m_from_text(c.value, (int)strlen(c.value), &d);
        num_format = c.fmt;
        char buf[64];
        nformat(buf, &d);
        EXPECT_STREQ(buf, c.want) << c.value << " format " << std::hex << c.fmt;
    }
}

// STANDARD writes the usual numbers (whole ones, and those of at most 14
// digits with the point near them) by shortcuts: every number, of 1 to 16
// digits, both signs, points from far left to far right of the digits,
// trailing zero digits, must come out as the general route writes it.
TEST_F(Engine, StandardFormatShortcutsWriteTheGeneralText)
{
    // A fixed seed makes the same numbers on each run, so a failure can be repeated.
    std::mt19937 rng(4711);
    auto check = [](const DEC& d, const std::string& what) {
        char fast[NFORMAT_BUF], slow[NFORMAT_BUF];
        // The buffer is filled so that a missing NUL at the end of the text would show in the
        // comparison.
        std::memset(fast, 'x', sizeof fast);
        int nf = nformat(fast, &d);
        int ns = nformat_general(slow, &d);
        EXPECT_EQ(nf, ns) << what;
        EXPECT_STREQ(fast, slow) << what;
    };
    num_format = NF_STANDARD;
    // 16 lengths, 41 exponents and 12 numbers of each make 7872 numbers. The first digit is never
    // 0, so the stated number of digits is real.
    for (int nd = 1; nd <= 16; nd++) {
        for (int e = -20; e <= 20; e++) {
            for (int k = 0; k < 12; k++) {
                std::string t = rng() % 2 ? "-" : "";
                for (int i = 0; i < nd; i++) {
                    int dgt = (int)(rng() % 10);
                    if (i == 0 && dgt == 0)
                        dgt = 1 + (int)(rng() % 9);
                    // The first two of the twelve are fixed shapes: all nines, and one digit
                    // followed by zeros. The others are random.
                    if (k == 0)
                        dgt = 9;  // all nines
                    if (k == 1 && i > 0)
                        dgt = 0;  // trailing zeros
                    t += (char)('0' + dgt);
                    if (i == 0)
                        t += '.';
                }
                t += "E" + std::to_string(e);
                DEC d;
                ASSERT_EQ(m_from_text(t.c_str(), (int)t.size(), &d), 0) << t;
                check(d, t);
            }
        }
    }
    // Digits as the arithmetic leaves them, not normalised: a trailing
    // zero base-100 digit, any digit count and exponent.
    for (int n = 0; n < 20000; n++) {
        DEC d;
        std::memset(&d, 0, sizeof d);
        // Between 1 and 8 digits of base 100, with exponents from -10 to 10.
        d.dec_ndgts = (uint8_t)(1 + rng() % 8);
        d.dec_exp = (int16_t)((int)(rng() % 21) - 10);
        d.dec_sign = rng() % 2 ? DEC_NEG : DEC_POS;
        for (int i = 0; i < d.dec_ndgts; i++)
            d.dec_dgts[i] = (uint8_t)(rng() % 100);
        if (d.dec_dgts[0] == 0)
            d.dec_dgts[0] = (uint8_t)(1 + rng() % 99);
        // One number in four gets a last base-100 digit that is a multiple of ten, such as 40 or
        // 0, so its decimal digits end in zero.
        if (rng() % 4 == 0)
            d.dec_dgts[d.dec_ndgts - 1] = (uint8_t)(10 * (rng() % 10));
        check(d, "digits " + std::to_string(d.dec_ndgts) + " exp " + std::to_string(d.dec_exp));
    }
    // Values at and around the edges: 14 digits with the point in different places, 1E13 and 1E14,
    // ten and eleven digits, and small fractions.
    for (const char* t : {"0", "0.1", "-0.5", "1E-14", "1.5E-15", "99999999999999.5", "12345678901234",
                          "-12345678901234", "1234567890123.4", "0.00012345678901234", "1E13", "1E14",
                          "9999999999", "10000000000", "-10000000000.5", "123.45", "0.05"}) {
        DEC d;
        ASSERT_EQ(m_from_text(t, (int)std::strlen(t), &d), 0) << t;
        check(d, t);
    }
}

TEST_F(Engine, ClassicBcdReals)
{
    struct Case {
        // Four digits are packed in a word, so exponent 1 with 0x1234 and 0x5000 is 0.12345 times
        // 10, or 1.2345. An exponent of -1 turns 0.5 into 0.05. A digit above 9, the a in 0x12a4
        // or the f in the last word, gives 32 and a result of 0.
        uint16_t w[4];
        int err;
        const char* want;
    };
    // Sign in bit 0, the exponent of 0.d1d2... in bits 6-15, twelve digits.
    std::vector<Case> cases = {
        {{(uint16_t)(1 << 6), 0x1234, 0x5000, 0x0000}, 0, "1.2345"},
        {{(uint16_t)(3 << 6 | 1), 0x2500, 0x0000, 0x0000}, 0, "-250"},
        {{(uint16_t)((uint16_t)(-1) << 6), 0x5000, 0x0000, 0x0000}, 0, "0.05"},
        {{(uint16_t)(1 << 6), 0x12a4, 0x0000, 0x0000}, 32, "0"},
        {{(uint16_t)(1 << 6), 0x1234, 0x0000, 0x000f}, 32, "0"},
    };
    for (auto& c : cases) {
        DEC d;
        EXPECT_EQ(bcd_to_real(c.w, &d), c.err) << c.want;
        char buf[40];
        m_to_text(&d, 14, buf);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST_F(Engine, FixedAndFloatRangeChecks)
{
    Prog p;
    uint16_t c14 = p.cnst("14"), c15 = p.cnst("15"), c13 = p.cnst("13");
    p.line(10, {KW_FIXED, KW_VAR_VAL, c14, EOL});
    p.line(20, {KW_FLOAT, KW_VAR_VAL, c13, EOL});
    p.line(30, {KW_FIXED, KW_VAR_VAL, c15, EOL});
    // 14 decimals for FIXED and 13 for FLOAT are accepted; 15 raises 19.
    EXPECT_EQ(run(p), 19);
    EXPECT_EQ(err_line, 30);
    EXPECT_EQ(num_format, NF_FLOAT | 13);
}

TEST_F(Engine, ShortKeepsSixDigits)
{
    Prog p;
    uint16_t s = p.sym(0x6000, "S"), c = p.cnst("1.23456789");
    p.line(10, {KW_SHORT, s, EOL});
    p.line(20, {KW_IMPLIED_LET, KW_NASSIGN, s, c, EOL});
    EXPECT_EQ(run(p), 5);
    // 1.23456789 is rounded to six digits when it is stored, not when it is printed.
    EXPECT_DOUBLE_EQ(num(p.seg, s), 1.23457);
}

TEST_F(Engine, StorageMadeOnFirstUseDecidesTheType)
{
    // A typed symbol that no declaration gave storage (its declaration
    // was never reached) becomes a REAL variable when first used.
    Prog p;
    uint16_t d = p.sym(0x3000, "D"), c = p.cnst("-2.5");
    p.line(10, {KW_IMPLIED_LET, KW_NASSIGN, d, c, EOL});
    // Uses D again after its storage was made, so the type chosen then is the one read here.
    p.line(20, {KW_IF, KW_VAR_VAL, d, KW_THEN, KW_REM, EOL});
    EXPECT_EQ(run(p), 5);
    EXPECT_EQ(sym_ptype(sym_entry(p.seg, d)->info), VT_REAL);
    EXPECT_EQ(num(p.seg, d), -2.5);
}

TEST_F(Engine, UnknownStatementCodeRaises1004)
{
    Prog p;
    p.line(10, {0x6b5, EOL});
    // The result is positive: an unknown code passes preparation and fails when its line runs.
    EXPECT_EQ(run(p), 1004);
    EXPECT_EQ(err_line, 10);
}

TEST_F(Engine, LongExpressionsEvaluate)
{
    // 150 operations: a literal and a chain of copies of it.
    Prog p;
    uint16_t a = p.str("A");
    std::vector<uint16_t> body{KW_IMPLIED_LET};
    auto l = lit("XY");
    body.insert(body.end(), l.begin(), l.end());
    // The literal is result 0 and copy i makes result i + 1, so the last of the 148 copies is
    // tmp(148). With the literal and the assignment that makes 150 operations.
    for (int i = 0; i < 148; i++) {
        body.push_back(KW_STRCOPY);
        body.push_back(tmp(i));
    }
    body.push_back(KW_SASSIGN);
    body.push_back(a);
    body.push_back(tmp(148));
    body.push_back(EOL);
    // Too long for one line of a program; run it from a buffer as a
    // statement typed at the keyboard.
    ASSERT_EQ(catch_error([&] { enter_segment(p.seg, nullptr, 0); }), 0);
    // exec_stmt is given the statement code itself, so line starts at the word behind it.
    line = body.data() + 1;
    line_no = 0;
    EXPECT_EQ(catch_error([&] { exec_stmt(KW_IMPLIED_LET); }), 0);
    EXPECT_EQ(str(p.seg, a), "XY");
}

TEST_F(Engine, ParametersByReferenceAndByValue)
{
    Prog m;
    uint16_t a = m.num("A"), b = m.num("B"), c5 = m.cnst("5");
    m.line(10, {KW_IMPLIED_LET, KW_NASSIGN, a, c5, EOL});
    m.line(20, {KW_IMPLIED_LET, KW_NASSIGN, b, c5, EOL});
    Prog s;
    uint16_t name = s.sym(LSUB, "S"), x = s.num("X"), c7 = s.cnst("7");
    s.line(100, {KW_SUB, name, 1, x, EOL});
    s.line(110, {KW_IMPLIED_LET, KW_NASSIGN, x, c7, EOL});
    // Running main first gives A and B storage with the value 5, which the calls below need.
    EXPECT_EQ(run(m), 5);

    // By reference: a variable.
    uint16_t args[] = {1, a};
    // The call is made by hand: one argument follows its count, and line_no 30 is the line the
    // call is said to come from.
    line = args + 1;
    line_no = 30;
    save_params(1);
    // Runs while main is still current, because the argument ids belong to main's symbol table.
    enter_segment(s.seg, s.seg->code + 5, 1);
    // Entering the subprogram has moved line past its one argument. The formals start at word 5 of
    // the code, after two header words, the SUB code, the name and the count.
    EXPECT_EQ(line, args + 2);
    jmp_frame idle("idle");
    {
        jmp_save keep(idle_jmp, &idle);
        // Starts with the line after the SUB line.
        nextline = cur_code + ln_length(cur_code);
        frame_run(idle, [] { run_loop(); });
    }
    EXPECT_EQ(err_no, 5);
    // X was given A's storage, so the 7 assigned in the subprogram is found in A.
    EXPECT_EQ(num(m.seg, a), 7);
    // No statement returns from the subprogram here, so its activation count and the current
    // segment are put back by hand.
    s.seg->active = 0;
    seg_make_current(m.seg);

    // By value: a constant gets a variable of its own.
    uint16_t args2[] = {1, c5};
    line = args2 + 1;
    save_params(1);
    enter_segment(s.seg, s.seg->code + 5, 1);
    {
        jmp_save keep(idle_jmp, &idle);
        nextline = cur_code + ln_length(cur_code);
        frame_run(idle, [] { run_loop(); });
    }
    EXPECT_EQ(num(s.seg, x), 7);
    // X has storage of its own this time and does not share that of A.
    EXPECT_NE(sym_entry(s.seg, x)->value, sym_entry(m.seg, a)->value);
    s.seg->active = 0;
    seg_make_current(m.seg);
    EXPECT_EQ(num(m.seg, b), 5);
}

TEST_F(Engine, ExpressionBoundsInASubprogram)
{
    struct Case {
        // The argument becomes K, which sets the size of B(K) and the length of C$[K]. 3 and 1 are
        // accepted, 0 and -2 raise 15.
        const char* arg;
        int err;  // of the entry
    };
    std::vector<Case> cases = {{"3", 0}, {"1", 0}, {"0", 15}, {"-2", 15}};
    for (auto& c : cases) {
        SetUp();
        Prog m;
        uint16_t carg = m.cnst(c.arg);
        m.line(10, {KW_REM, EOL});
        Prog s;
        uint16_t name = s.sym(LSUB, "S"), k = s.num("K"), b = s.num("B"), t = s.str("C");
        s.line(100, {KW_SUB, name, 1, k, EOL});
        s.line(110, {KW_DIM, b, KW_DIM_LPAREN, KW_VAR_VAL, k, KW_RPAREN, KW_DECL_SEP, t, KW_DIM_LBRACKET, KW_VAR_VAL, k, KW_RBRACKET, EOL});
        ASSERT_EQ(catch_error([&] { enter_segment(m.seg, nullptr, 0); }), 0);
        line_no = 10;
        uint16_t args[] = {1, carg};
        line = args + 1;
        save_params(1);
        int e = catch_error([&] { enter_segment(s.seg, s.seg->code + 5, 1); });
        err_pending = 0;
        if (c.err) {
            EXPECT_EQ(e, c.err) << c.arg;
            EXPECT_STREQ(err_text, "ERROR 15 IN LINE 10");
            continue;
        }
        ASSERT_EQ(e, 0) << c.arg;
        MEMTYPE *ip, *vp;
        adr_ptrs(sym_entry(s.seg, b)->value, &ip, &vp);
        // Arrays start at 0 by default, so K = 3 gives four elements.
        EXPECT_EQ((int)ip[1], atoi(c.arg) + 1) << c.arg;  // elements 0..K
        adr_ptrs(sym_entry(s.seg, t)->value, &ip, &vp);
        if (atoi(c.arg) >= 1) {
            EXPECT_EQ((int)ip[0], atoi(c.arg));  // C$[K]
        }
    }
}

TEST_F(Engine, RecursionKeepsTheOuterActivation)
{
    Prog m;
    m.line(10, {KW_REM, EOL});
    Prog s;
    uint16_t name = s.sym(LSUB, "S"), x = s.num("X"), c1 = s.cnst("1"), c2 = s.cnst("2");
    s.line(100, {KW_SUB, name, 0, EOL});
    s.line(110, {KW_IMPLIED_LET, KW_NASSIGN, x, c1, EOL});
    s.line(120, {KW_IMPLIED_LET, KW_NASSIGN, x, c2, EOL});
    ASSERT_EQ(catch_error([&] { enter_segment(m.seg, nullptr, 0); }), 0);
    enter_segment(s.seg, nullptr, 0);
    nextline = cur_code + ln_length(cur_code);
    ASSERT_EQ(catch_error([] { execute_line(); }), 0);  // X = 1 in the outer activation
    // Marks the end of the heap before the second entry, which saves the outer symbols there.
    HEAP outer = heap;
    enter_segment(s.seg, nullptr, 0);                     // recursive entry
    EXPECT_EQ(sym_entry(s.seg, x)->value, 0);             // fresh locals
    nextline = cur_code + ln_length(cur_code) + ln_length(cur_code + ln_length(cur_code));
    ASSERT_EQ(catch_error([] { execute_line(); }), 0);  // X = 2 inside
    EXPECT_EQ(num(s.seg, x), 2);
    // Return: the heap goes back to where the saved block was written.
    s.seg->active--;
    // The heap has to go back first, because restore_symtab reads the block that was saved at this
    // place.
    heap = outer;
    restore_symtab(s.seg);
    // The outer X still holds 1; the 2 was stored in the inner activation's own X.
    EXPECT_EQ(num(s.seg, x), 1);
}

TEST_F(Engine, CommandOutputIntoAStringAndExitStatus)
{
    // A$ is declared with length 5. Four characters of output fit, while five raise 18. An exit
    // code arrives in S as it is, 3 for exit 3, and the command :X gives 170 without ending the
    // run.
    struct Case {
        const char* cmd;
        int err;           // statement result
        const char* out;   // A$ afterwards (null: not checked)
        int status;        // S afterwards (-1: not checked)
    };
    std::vector<Case> cases = {
        {"!printf abcd", 0, "abcd", 0},
        {"!printf abcde", 18, nullptr, -1},
        {"!exit 3", 0, "", 3},
        {":X", 0, nullptr, 170},
    };
    for (auto& c : cases) {
        SetUp();
        Prog p;
        uint16_t a = p.str("A"), st = p.num("S"), c0 = p.cnst("0");
        p.line(10, {KW_DIM, a, KW_DECL_LEN, 5, EOL});
        // Gives S a number first, so a status of 0 is checked against a variable that has storage.
        p.line(20, {KW_IMPLIED_LET, KW_NASSIGN, st, c0, EOL});
        p.line(30, cat({{KW_COMMAND}, lit(c.cmd), {KW_COMMA, KW_SVAR, a, KW_COMMA, KW_VAR_REF, st, EOL}}));
        int e = run(p);
        if (c.err) {
            EXPECT_EQ(e, c.err) << c.cmd;
            EXPECT_EQ(err_line, 30);
        } else {
            EXPECT_EQ(e, 5) << c.cmd;
            EXPECT_EQ(err_line, 30);
        }
        if (c.out) {
            EXPECT_EQ(str(p.seg, a), c.out) << c.cmd;
        }
        if (c.status >= 0) {
            EXPECT_EQ(num(p.seg, st), c.status) << c.cmd;
        }
    }
}

TEST_F(Engine, RedimWithinTheAllocatedStorage)
{
    Prog p;
    uint16_t a = p.num("A");
    uint16_t c1 = p.cnst("1"), c5 = p.cnst("5"), c20 = p.cnst("20"), c9 = p.cnst("9");
    p.line(10, {KW_DIM, a, KW_BOUND_LPAREN, 1, KW_BOUND_COLON, 10, KW_BOUND_RPAREN, EOL});
    p.line(20, {KW_IMPLIED_LET, KW_AELEM_REF, a, 1, c5, KW_NASSIGN, tmp(0), c9, EOL});
    p.line(30, {KW_REDIM, a, KW_DIM_LPAREN, KW_VAR_VAL, c1, KW_COLON, KW_VAR_VAL, c5, KW_RPAREN, EOL});
    // Assigns A(5) to itself, which shows that subscript 5 is still valid after the bounds became
    // 1 to 5.
    p.line(40, {KW_IMPLIED_LET, KW_AELEM_REF, a, 1, c5, KW_NASSIGN, tmp(0), tmp(0), EOL});
    p.line(50, {KW_REDIM, a, KW_DIM_LPAREN, KW_VAR_VAL, c1, KW_COLON, KW_VAR_VAL, c20, KW_RPAREN, EOL});
    // Storage was made for ten elements. Bounds of 1 to 5 fit into it, 1 to 20 do not and raise
    // 16.
    EXPECT_EQ(run(p), 16);
    EXPECT_EQ(err_line, 50);
    // The fifth element kept its value through the smaller bounds.
    const SYMTAB_ENTRY* e = sym_entry(p.seg, a);
    MEMTYPE *ip, *vp;
    adr_ptrs(e->value, &ip, &vp);
    EXPECT_EQ((int)ip[1], 5);
    DEC d;
    // A number takes three words here and the first element has index 0, so A(5) lies 4 times 3
    // words in.
    memcpy(&d, vp + 4 * 3, sizeof d);
    double x;
    m_to_double(&d, &x);
    EXPECT_EQ(x, 9);
}

TEST_F(Engine, SingleLineIf)
{
    Prog p;
    uint16_t a = p.num("A"), b = p.num("B");
    uint16_t c0 = p.cnst("0"), c1 = p.cnst("1");
    // The value word is filled in when the segment is prepared.
    uint16_t ref[3] = {0xffff, 0x1003, 40};  // a reference to line 40
    uint16_t l40 = make_symid(p.seg->symsz);
    seg_add_syms(p.seg, ref, 3);
    // The condition is 0, so the assignment behind THEN is skipped.
    p.line(10, {KW_IF, KW_VAR_VAL, c0, KW_THEN, KW_IMPLIED_LET, KW_NASSIGN, a, c1, EOL});
    p.line(20, {KW_IF, KW_VAR_VAL, c1, KW_THEN, l40});
    p.line(30, {KW_IMPLIED_LET, KW_NASSIGN, b, c1, EOL});
    p.line(40, {KW_IMPLIED_LET, KW_NASSIGN, a, c0, EOL});
    EXPECT_EQ(run(p), 5);
    EXPECT_EQ(err_line, 40);
    EXPECT_EQ(num(p.seg, a), 0);
    EXPECT_EQ(sym_entry(p.seg, b)->value, 0);  // line 30 never ran
}

TEST_F(Engine, CommandNestedThreeLevelsRaises156)
{
    // Acts as if two COMMAND statements were already running, so the one below is the third.
    command_depth = 2;
    Prog p;
    p.line(10, cat({{KW_COMMAND}, lit("BEEP"), {EOL}}));
    ASSERT_EQ(catch_error([&] { enter_segment(p.seg, nullptr, 0); }), 0);
    // Skips the two header words and the statement code, which exec_stmt gets as its argument.
    line = cur_code + 3;
    EXPECT_EQ(catch_error([] { exec_stmt(KW_COMMAND); }), 156);
    // The depth is global and would make later COMMAND statements fail.
    command_depth = 0;
    err_pending = 0;
}

}  // namespace
