// The statement engine on compiled program text: lines are stored through
// the compiler's entry point, the main segment is prepared and run, and the
// results are read from the variables and the error state.
#include "codegen.h"
#include "kwcodes.h"
#include "device.h"
#include "screen.h"
#include "decmath.h"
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
#include "xpxa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the engine through its global state: a test stores lines, runs them, then reads the
// variables by evaluating expressions in whatever segment is current at that moment.
class Text : public ::testing::Test {
protected:
    // The derived fixture inherits this, so engine and screen are initialised once per suite, not
    // before each test.
    static void SetUpTestSuite()
    {
        init_engine();
        init_screen();
    }
    // Lines of the screen buffer as text.
    static std::vector<std::string> screen()
    {
        std::vector<std::string> v;
        // The lines form a ring through b_linep, which is not reported as a line itself: the walk
        // starts after it and stops on coming back to it.
        for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp) {
            std::string s;
            for (int i = 0; i < lp->l_used; i++)
                s += (char)(lp->l_text[i] & CELL_CHAR);
            v.push_back(s);
        }
        return v;
    }
    // Tests with several cases also call this directly to start over. It does not assign
    // on_error_rec, so the ON ERROR test clears that token itself.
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
    // Stores the numbered lines of a program.
    void program(std::initializer_list<const char*> lines) { store_lines(lines); }
    // Prepares and runs the main segment; the error that ended the run (5
    // after the last line), or minus the error of the preparation.
    int run() { return run_main(); }
    // Runs a statement as typed at the keyboard: 0 or the error number.
    int immediate(const char* text)
    {
        line_no = 0;
        int r = 0;
        // There are two ways to fail: a raised error gives its number, while a negative result
        // from enter_line without a raised error gives -1.
        int e = catch_error([&] { r = enter_line(text, (int)strlen(text), 0); });
        err_pending = 0;
        return e ? e : (r < 0 ? -1 : 0);
    }
    // Evaluates an expression in the current segment.
    RES eval(const char* text)
    {
        RES r{};
        // ok stays 0 when an error is raised, so both expectations below fail. They do not stop
        // the test, and the zeroed result is then returned.
        int ok = 0;
        int e = catch_error([&] { ok = eval_text_expr(text, (int)strlen(text), 0, &r); });
        EXPECT_EQ(e, 0) << text;
        EXPECT_EQ(ok, 1) << text << ": " << cg_errmsg;
        return r;
    }
    double num(const char* expr)
    {
        RES r = eval(expr);
        // Converting in place first lets integer and real results be read through the same decimal
        // field.
        mkreal(&r);
        double x = 0;
        m_to_double(&r.v.d, &x);
        return x;
    }
    std::string str(const char* expr)
    {
        RES r = eval(expr);
        if (r.type != VT_STRING && r.type != RSTRING)
            return "<not a string>";
        // The text is delimited by offset and length, so a substring that begins inside a longer
        // cell is read correctly.
        return std::string(str_chars(r.v.s.cell) + r.v.s.bofs, r.v.s.len);
    }
};

TEST_F(Text, RunningPastTheLastLine)
{
    program({"10 A=1", "20 B=2"});
    // Running off the end is itself error 5, so in these tests 5 means that every line was got
    // through without another error.
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(err_line, 20);
    EXPECT_STREQ(err_text, "ERROR 5 IN LINE 20");
    EXPECT_EQ(num("A"), 1);
    EXPECT_EQ(num("B"), 2);
}

TEST_F(Text, ReadDataAndRestore)
{
    program({"10 DATA 1 , \"A,B\" , 3", "20 READ X,Y$,Z", "30 RESTORE", "40 READ W", "50 READ V$,U", "60 READ T"});
    EXPECT_EQ(run(), 36);
    EXPECT_EQ(err_line, 60);
    EXPECT_EQ(num("X"), 1);
    EXPECT_EQ(str("Y$"), "A,B");
    EXPECT_EQ(num("Z"), 3);
    EXPECT_EQ(num("W"), 1);
    EXPECT_EQ(str("V$"), "A,B");
    EXPECT_EQ(num("U"), 3);
}

TEST_F(Text, QuotedDataIntoANumber)
{
    program({"10 DATA \"A\"", "20 READ X"});
    EXPECT_EQ(run(), 32);
    EXPECT_EQ(err_line, 20);
}

TEST_F(Text, ReadIntoAWholeArray)
{
    // The bound is inclusive and starts at 0, so A(2) has three elements and takes exactly the
    // three values.
    program({"10 DIM A(2)", "20 DATA 7,8,9", "30 READ A(*)"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("A(0)"), 7);
    EXPECT_EQ(num("A(2)"), 9);
}

TEST_F(Text, ErrorTextsAtTheKeyboardAndInTheProgram)
{
    program({"10 DIM A(3)", "50 A(4)=1"});
    EXPECT_EQ(run(), 17);
    EXPECT_STREQ(err_text, "ERROR 17 IN LINE 50");
    EXPECT_EQ(num("ERRN"), 17);
    EXPECT_EQ(num("ERRL"), 50);
    EXPECT_EQ(str("ERRM$"), "ERROR 17 IN LINE 50");
    EXPECT_EQ(immediate("A(5)=1"), 17);
    EXPECT_STREQ(err_text, "ERROR 17");
    EXPECT_EQ(err_line, 0);
}

// A start one past the end is still valid and gives an empty string: with 5 characters, A$[6] is
// empty but A$[7] is error 18. A comma gives the last position, a semicolon the length, so [2,3]
// is BC and [2;3] is BCD.
TEST_F(Text, Substrings)
{
    struct Case {
        const char* expr;
        const char* want;  // null: error 18
    };
    program({"10 A$=\"ABCDE\"", "20 DIM B$[10]", "30 B$=\"AB\""});
    EXPECT_EQ(run(), 5);
    std::vector<Case> cases = {
        {"A$[3]", "CDE"}, {"A$[2,3]", "BC"}, {"A$[2;3]", "BCD"}, {"A$[6]", ""},
        {"A$[7]", nullptr}, {"B$[3,5]", ""}, {"B$[9,12]", nullptr},
    };
    for (auto& c : cases) {
        if (c.want) {
            EXPECT_EQ(str(c.expr), c.want) << c.expr;
        } else {
            RES r{};
            int e = catch_error([&] { eval_text_expr(c.expr, (int)strlen(c.expr), 0, &r); });
            err_pending = 0;
            EXPECT_EQ(e, 18) << c.expr;
        }
    }
    // The result is empty because B$ holds only two characters, yet plen keeps the width asked
    // for, 5-3+1 = 3.
    RES r = eval("B$[3,5]");
    EXPECT_EQ(r.type, RSTRING);
    EXPECT_EQ(r.v.s.plen, 3);
}

// An open range replaces the whole tail. A closed one keeps its width: XYZ into [3,4] loses the Z
// and leaves EF, while X into [3;4] is padded with three blanks. Position 7, one past the end,
// appends.
TEST_F(Text, SubstringAssignment)
{
    struct Case {
        const char* stmt;
        const char* want;
    };
    std::vector<Case> cases = {
        {"A$[3]=\"XY\"", "ABXY"},
        {"A$[3,4]=\"XYZ\"", "ABXYEF"},
        {"A$[3;4]=\"X\"", "ABX   "},
        {"A$[7]=\"G\"", "ABCDEFG"},
    };
    for (auto& c : cases) {
        // Each assignment changes A$, so every case starts again from ABCDEF.
        SetUp();
        program({"10 A$=\"ABCDEF\""});
        EXPECT_EQ(run(), 5);
        EXPECT_EQ(immediate(c.stmt), 0) << c.stmt;
        EXPECT_EQ(str("A$"), c.want) << c.stmt;
    }
    EXPECT_EQ(immediate("A$[19]=\"X\""), 18);
    EXPECT_EQ(immediate("A$=\"1234567890123456789\""), 18);
}

TEST_F(Text, IntegerAssignment)
{
    program({"10 INTEGER I", "20 I=3.7", "30 J=I", "40 I=3E10"});
    EXPECT_EQ(run(), 20);
    EXPECT_EQ(err_line, 40);
    EXPECT_EQ(num("I"), 4);
    EXPECT_EQ(num("J"), 4);
    SetUp();
    program({"10 INTEGER I", "20 DEFAULT ON", "30 I=3E10", "40 DEFAULT OFF"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("I"), 2147483647);
}

TEST_F(Text, FixedAndFloatStatements)
{
    program({"10 FIXED 2"});
    EXPECT_EQ(run(), 5);
    // The format word combines the mode with the number of digits.
    EXPECT_EQ(num_format, NF_FIXED | 2);
    char buf[64];
    DEC d;
    m_from_text("0.5", 3, &d);
    nformat(buf, &d);
    EXPECT_STREQ(buf, " .50");
    EXPECT_EQ(immediate("FIXED 15"), 19);
    EXPECT_EQ(immediate("FLOAT 14"), 19);
    EXPECT_EQ(immediate("FLOAT 13"), 0);
    EXPECT_EQ(num_format, NF_FLOAT | 13);
    EXPECT_EQ(immediate("STANDARD"), 0);
    EXPECT_EQ(num_format, NF_STANDARD);
}

TEST_F(Text, Declarations)
{
    program({"20 DIM A(5),B(-1:5),C$(2)[4]", "30 A(5)=1", "40 B(0)=2", "50 C$(2)=\"WXYZ\""});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("A(5)"), 1);
    EXPECT_EQ(num("B(0)"), 2);
    EXPECT_EQ(str("C$(2)"), "WXYZ");
    EXPECT_EQ(immediate("A(6)=1"), 17);
    EXPECT_EQ(immediate("C$(1)=\"12345\""), 18);
}

// Preparation errors come back negated, which tells them from the same number raised while
// running. The cases are a repeated DIM, a repeated label and a lower bound above the upper one.
TEST_F(Text, PrerunErrors)
{
    struct Case {
        std::vector<const char*> lines;
        int err;
    };
    std::vector<Case> cases = {
        {{"10 DIM A(5)", "20 DIM A(3)"}, 12},
        {{"10 L: A=1", "20 L: B=1"}, 12},
        {{"10 DIM A(3:2)"}, 16},
    };
    for (auto& c : cases) {
        SetUp();
        // The lines are stored one at a time because program() takes an initializer list, which a
        // vector cannot be turned into.
        for (const char* l : c.lines)
            program({l});
        EXPECT_EQ(run(), -c.err) << c.lines[0];
    }
}

// Without a declaration an array reaches up to index 10 and a string holds 18 characters; both
// limits are filled exactly before being exceeded by one.
TEST_F(Text, UndeclaredArraysAndStrings)
{
    program({"10 A(10)=1", "20 B$=\"123456789012345678\""});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(immediate("A(11)=1"), 17);
    EXPECT_EQ(immediate("B$=\"1234567890123456789\""), 18);
}

TEST_F(Text, ComReusedAcrossPrograms)
{
    program({"10 COM A,B$", "20 A=5", "30 B$=\"K\""});
    EXPECT_EQ(run(), 5);
    // A new program with the same COM layout, over a kept COM area.
    seg_make_current(nullptr);
    // Ends only because deleting the root segment moves root_segment on. No segment is current by
    // then, so none is deleted while in use.
    while (root_segment)
        kv__del_segment(root_segment);
    reset_heap(1);
    // The areas match by the order and types of the variables, not by name: X takes over the 5 of
    // A.
    program({"10 COM X,Y$"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("X"), 5);
    EXPECT_EQ(str("Y$"), "K");
    // Another layout gets fresh variables.
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
    reset_heap(1);
    program({"10 COM Y$,X"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("X"), 0);
    EXPECT_EQ(str("Y$"), "");
}

TEST_F(Text, SingleLineIfAndLet)
{
    program({"10 IF 0 THEN A=1", "20 IF 1 THEN 40", "30 B=1", "40 LET C=3"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(err_line, 40);
    EXPECT_EQ(num("A"), 0);
    EXPECT_EQ(num("B"), 0);
    EXPECT_EQ(num("C"), 3);
}

TEST_F(Text, KeyboardLetKeepsTheResult)
{
    EXPECT_EQ(immediate("A=2.5"), 0);
    EXPECT_EQ(last_kbd_res.type, VT_REAL);
    double x;
    m_to_double(&last_kbd_res.v.d, &x);
    EXPECT_EQ(x, 2.5);
    // The value is displayed in the current number format.
    EXPECT_EQ(immediate("FIXED 2"), 0);
    EXPECT_EQ(immediate("B=0.5"), 0);
    auto lines = screen();
    ASSERT_GE(lines.size(), 2u);
    // A match of rfind at position 0 is a prefix test, so whatever follows the number on the line
    // does not matter. FIXED 2 adds no line between the two values.
    EXPECT_EQ(lines[lines.size() - 2].rfind(" 2.5", 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back().rfind(" .50", 0), 0u) << lines.back();
}

TEST_F(Text, CommandStatement)
{
    // A COMMAND text's own new symbols go when it ends, so B is the
    // program's.
    program({"10 DIM A$[5]", "15 B=0", "20 COMMAND \"B=7\"", "30 COMMAND \"!printf abcd\",A$,S", "40 COMMAND \"!exit 2\",S"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("B"), 7);
    EXPECT_EQ(str("A$"), "abcd");
    EXPECT_EQ(num("S"), 2);
    EXPECT_EQ(immediate("COMMAND \"C=(\""), 155);
    // Without a target the output goes to the SYSTEM PRINTER IS device, the
    // screen.
    EXPECT_EQ(immediate("COMMAND \"!echo hello; printf x\""), 0);
    auto lines = screen();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("hello", 0), 0u);
    EXPECT_EQ(lines.back().rfind("x", 0), 0u);
    EXPECT_EQ(immediate("COMMAND \"!exit 1\""), 170);
}

TEST_F(Text, OnErrorGotoGivesNumberLineAndText)
{
    on_error_rec.token = 0;
    program({"10 ON ERROR GOTO 100", "20 DIM A(3),M$[80]", "30 A(5)=1", "40 X=1",
             "100 E=ERRN", "110 L=ERRL", "120 M$=ERRM$"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(err_line, 120);
    EXPECT_EQ(num("E"), 17);
    EXPECT_EQ(num("L"), 30);
    EXPECT_EQ(str("M$"), "ERROR 17 IN LINE 30");
    EXPECT_EQ(num("X"), 0);

    SetUp();
    on_error_rec.token = 0;
    program({"10 ON ERROR GOTO 500", "20 OFF ERROR", "30 ON ERROR GOTO 600", "40 DIM A(3)", "50 A(5)=1"});
    EXPECT_EQ(run(), 49);
    EXPECT_EQ(err_line, 50);
    on_error_rec.token = 0;
}

// ---- calls -----------------------------------------------------------------
//
// Calling subprograms belongs to the control-flow module; the tests install a
// small stand-in for the CALL operation that enters the segment, runs its
// lines up to SUBEND and returns, so that segment entry and parameters can be
// checked on compiled text.

const uint16_t* find_subend(const uint16_t* ln)
{
    // Steps from line to line by ln_length and stays within the segment's code; the result is null
    // if no line begins with SUBEND.
    while (ln < cur_code + cur_segment->codesz) {
        const uint16_t* p = ln + 2;
        // A word with the top bit set may stand before the statement's keyword and has to be
        // stepped over.
        if (*p & 0x8000)
            p++;
        if (*p == KW_SUBEND)
            return ln;
        ln += ln_length(ln);
    }
    return nullptr;
}

// Reads the subprogram reference and the argument count from the code, enters the segment, runs
// its lines in a nested loop and puts the caller's state back. The saved values are C++ locals, so
// a recursive CALL keeps one set per activation.
void test_call_op(RES* r)
{
    int ref = *line++;
    int count = *line++;
    SEGMENT* caller = cur_segment;
    SEGMENT* seg = seg_find_sub(sym_entry(caller, (uint16_t)ref));
    ASSERT_NE(seg, nullptr);
    if (count)
        save_params(count);
    uint16_t* saved_next = nextline;
    uint16_t* saved_this = thisline;
    int saved_no = line_no;
    HEAP saved_heap = heap;
    // No line of the callee has run yet, so line_no is still the caller's and errors in parameters
    // or declarations are reported for the CALL line.
    enter_segment(seg, seg->code + 5, count);
    // Must be taken before the callee's lines run, since they move line; the caller resumes here,
    // behind its arguments.
    uint16_t* after_args = line;
    // Skips the SUB line itself, the first of the segment.
    nextline = cur_code + ln_length(cur_code);
    const uint16_t* end = find_subend(nextline);
    ASSERT_NE(end, nullptr);
    while (nextline < end)
        execute_line();
    seg->active--;
    heap = saved_heap;
    // Still active means this was a recursive call, and the outer activation needs its own symbols
    // back.
    if (seg->active)
        restore_symtab(seg);
    seg_make_current(caller);
    nextline = saved_next;
    thisline = saved_this;
    line_no = saved_no;
    line = after_args;
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = 0;
}

// Evaluates the rest of the statement as an expression, which reaches test_call_op through the
// call operation; the result is dropped.
int test_call_stmt(int)
{
    RES r;
    xpxa_eval(&r);
    return 0;
}

class Calls : public Text {
protected:
    void SetUp() override
    {
        Text::SetUp();
        skeywd_find(KW_CALL_OP)->exec = test_call_op;
        pkeywd_find(KW_CALL)->exec = test_call_stmt;
    }
};

// A and C(3) are passed by reference and become 7. The parentheses in N((A)) make a value, so the
// 9 is lost. The second call of T gets a copy of BCD: R$ receives it, and the Z goes into the
// copy.
TEST_F(Calls, ByReferenceAndByValue)
{
    program({"10 COM R$", "20 DIM B$[10]", "30 A=1", "40 B$=\"ABCDE\"", "50 DIM C(5)",
             "60 CALL S(A)", "70 CALL N((A))", "80 CALL T(B$)", "90 CALL T(B$[2,4])",
             "95 CALL S(C(3))",
             "100 SUB S(X)", "110 X=7", "120 SUBEND",
             "200 SUB N(X)", "210 X=9", "220 SUBEND",
             "300 SUB T(Y$)", "305 COM R$", "310 R$=Y$", "320 Y$[1,1]=\"Z\"", "330 SUBEND"});
    EXPECT_EQ(run(), 5);
    // Names are looked up in the current segment, so the main one is selected before its variables
    // are read.
    seg_make_current(root_segment);
    EXPECT_EQ(num("A"), 7);
    EXPECT_EQ(num("C(3)"), 7);
    EXPECT_EQ(str("B$"), "ZBCDE");  // by reference; the substring call got a copy
    EXPECT_EQ(str("R$"), "BCD");
}

TEST_F(Calls, ParameterMismatchIsAnErrorOfTheCallingLine)
{
    program({"10 A$=\"X\"", "20 CALL S(A$)", "100 SUB S(X)", "110 SUBEND"});
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(err_line, 20);
    EXPECT_STREQ(err_text, "ERROR 8 IN LINE 20");
}

TEST_F(Calls, DeclarationErrorOfTheCalleeNamesTheCaller)
{
    program({"20 CALL S", "100 SUB S", "110 DIM A(1)", "120 DIM A(2)", "130 SUBEND"});
    // The error is positive, unlike in PrerunErrors: the callee's declarations are processed when
    // it is called, not when the main segment is prepared.
    EXPECT_EQ(run(), 12);
    EXPECT_EQ(err_line, 20);
    EXPECT_STREQ(err_text, "ERROR 12 IN LINE 20");
}

TEST_F(Calls, ComOfASubprogramBindsTheMainProgramsArea)
{
    program({"10 COM A,B$", "20 CALL S", "100 SUB S", "110 COM X,Y$", "120 X=5", "130 Y$=\"Q\"", "140 SUBEND"});
    EXPECT_EQ(run(), 5);
    seg_make_current(root_segment);
    EXPECT_EQ(num("A"), 5);
    EXPECT_EQ(str("B$"), "Q");
    SetUp();
    // A number and a string in the same COM position do not match, which is error 47 at the CALL.
    program({"10 COM A", "20 CALL S", "100 SUB S", "110 COM B$", "120 SUBEND"});
    EXPECT_EQ(run(), 47);
    EXPECT_EQ(err_line, 20);
}

TEST_F(Calls, TypedFormals)
{
    program({"10 DIM A(3)", "20 CALL S(5.6)", "100 SUB S(INTEGER X)", "105 COM R", "110 R=X", "120 SUBEND"});
    EXPECT_EQ(run(), 47);  // the main program has no COM area
    EXPECT_EQ(err_line, 20);
    SetUp();
    program({"5 COM R", "10 DIM A(3)", "20 CALL S(5.6)", "30 CALL S(A(*))",
             "100 SUB S(INTEGER X)", "105 COM R", "110 R=X", "120 SUBEND"});
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(err_line, 30);
    seg_make_current(root_segment);
    EXPECT_EQ(num("R"), 6);
}

// The outer call sets L to 1 and calls S with the unset Z. The inner one has L = 0, makes no
// further call and sets R to 0. Back outside, L must still be 1, so R ends as 1; a shared L would
// leave 0.
TEST_F(Calls, RecursionKeepsEachActivationsLocals)
{
    program({"10 COM R", "20 D=1", "30 CALL S(D)",
             "100 SUB S(F)", "105 COM R", "110 L=F", "120 IF F THEN CALL S(Z)", "130 R=L", "140 SUBEND"});
    EXPECT_EQ(run(), 5);
    seg_make_current(root_segment);
    EXPECT_EQ(num("R"), 1);
}

}  // namespace
