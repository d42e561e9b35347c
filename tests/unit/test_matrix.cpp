// MAT statements and SUM, ROW, COL: programs compiled from source text,
// run, and the arrays they leave checked through expressions.
#include "codegen.h"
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
#include "trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>


namespace {

// Runs small line-numbered programs through the real compiler and statement loop, then checks the
// arrays they leave. Most tests are tables of Case rows handed to run_cases, which resets the
// fixture, enters the lines, runs them, compares the ending error and evaluates the Check
// expressions. The engine's state is global, so the order matters: SetUp clears it, program fills
// it, run executes it, and num and type_of read what is left. The remaining tests call these steps
// themselves, for saturation under DEFAULT ON, result types, refusals at compile time and the
// trace hook.
struct Check {
    const char* expr;
    double want;
};

class Matrix : public ::testing::Test {
public:
    // The engine is initialised once for the whole suite; SetUp then clears only what one program
    // can leave behind for the next.
    static void SetUpTestSuite()
    {
        init_engine();
    }
    void SetUp() override
    {
        clear_program();
        line_no = 0;
        err_no = err_line = 0;
        err_pending = 0;
        // DEFAULT ON is a statement that a program can execute, so the flag would otherwise
        // outlive the test that set it and turn errors expected by later cases into saturated
        // values.
        default_on = 0;
    }
    void TearDown() override { default_on = 0; }
    // Enters the lines; false when one does not compile.
    bool program(const std::vector<std::string>& lines)
    {
        for (const std::string& l : lines) {
            int r = -1;
            // r starts at -1, so a call that raises before returning cannot look like the result 1
            // that a stored line gives.
            int e = catch_error([&] { r = enter_line(l.c_str(), (int)l.size(), 0); });
            if (e != 0 || r != 1) {
                // Lines entered before the failing one stay in the program, so a caller must go
                // through SetUp before it enters another.
                last_compile = l + ": " + cg_errmsg;
                return false;
            }
        }
        return true;
    }
    // Runs the program; the error number that ended it (5 at the end of the
    // code).
    int run()
    {
        line_no = 0;
        int e = catch_error([&] { enter_segment(root_segment, nullptr, 0); });
        if (e) {
            err_pending = 0;
            // A failure while entering the segment comes back negated, which keeps it apart from
            // an err_no set by the statement loop.
            return -e;
        }
        jmp_frame idle("idle");
        jmp_save keep(idle_jmp, &idle);
        // Taken after enter_segment, so that the loop starts from the code position in force once
        // the segment is entered.
        nextline = cur_code;
        err_no = 0;
        frame_run(idle, [] { run_loop(); });
        // A program that ended with an error may leave it pending; clearing it lets the checks
        // that follow evaluate their expressions from a clean state.
        err_pending = 0;
        return err_no;
    }
    // Evaluates the text against the variables the last run left. A failed evaluation is recorded
    // as a test failure and gives -12345, so the caller can go on with its remaining checks.
    double num(const std::string& text)
    {
        RES r{};
        int ok = 0;
        int e = catch_error([&] { ok = eval_text_expr(text.data(), (int)text.size(), 0, &r); });
        EXPECT_EQ(e, 0) << text;
        EXPECT_EQ(ok, 1) << text << ": " << cg_errmsg;
        if (e || ok != 1)
            return -12345;
        // Results such as ROW(A) are INTEGER; they are made REAL here because the conversion below
        // reads the decimal member v.d.
        mkreal(&r);
        double x = 0;
        m_to_double(&r.v.d, &x);
        return x;
    }
    // The type of an expression's result.
    int type_of(const std::string& text)
    {
        RES r{};
        int ok = 0;
        // The error number is not needed: when the evaluation raises, ok keeps its 0 and the
        // result is -1.
        catch_error([&] { ok = eval_text_expr(text.data(), (int)text.size(), 0, &r); });
        return ok == 1 ? r.type : -1;
    }
    std::string last_compile;
};

// A program, the error number it must end with (0: it runs to the end of
// its code, which the statement loop reports as 5; -1: any error) and the
// values it must leave.
struct Case {
    const char* name;
    std::vector<std::string> lines;
    int err;
    // Evaluated even when the program ended with an error, so a row can show what earlier
    // statements had already stored.
    std::vector<Check> checks;
};

// Declared here because the table tests call it before its definition at the end.
void run_cases(Matrix* t, const Case* cases, size_t n);

// Rows without OPTION BASE count from 0, so A(2) has three elements and A(2,2) nine. Error 16
// marks shapes that do not fit, 20 a value beyond INTEGER, 31 a division by zero, 1004 the matrix
// operations product, IDN, TRN and INV. Each of these rows must still compile, since the error is
// expected from the run.
TEST_F(Matrix, Assignments)
{
    // In the reshape row B(2,1) is 3 by 2, so A, declared 1:4 by 1:4, becomes 3 by 2 with its own
    // lower bounds, and the last element moves from B(2,1) to A(3,2). Conversion to INTEGER rounds
    // halves away from zero, 2.5 to 3 and -2.5 to -3, and SHORT keeps six digits, 1.23456789
    // becoming 1.23457. The operator # multiplies element by element, 5#2 giving 10. For the 2 by
    // 3 matrix, CSUM gives 1+4, 2+5, 3+6 and RSUM gives 6 and 15, shrinking the five-element
    // targets.
    const Case cases[] = {
        {"copy keeps the target's lower bound and takes the source's count",
         {"10 DIM A(0:9),B(1:3)", "20 B(1)=1", "30 B(2)=2", "40 B(3)=3", "50 MAT A=B"},
         0,
         {{"ROW(A)", 3}, {"A(0)", 1}, {"A(1)", 2}, {"A(2)", 3}}},
        {"copy converts to the target's type",
         {"10 INTEGER I(2)", "20 SHORT S(2)", "30 DIM B(2)", "40 B(0)=2.5", "50 B(1)=-2.5",
          "60 B(2)=1.23456789", "70 MAT I=B", "80 MAT S=B"},
         0,
         {{"I(0)", 3}, {"I(1)", -3}, {"I(2)", 1}, {"S(2)", 1.23457}, {"S(0)", 2.5}}},
        {"copy into INTEGER overflows", {"10 INTEGER I(1)", "20 DIM B(1)", "30 B(1)=1E12", "40 MAT I=B"}, 20, {}},
        {"copy of INTEGER into REAL", {"10 INTEGER I(2)", "20 DIM B(4)", "30 I(1)=7", "40 MAT B=I"}, 0,
         {{"ROW(B)", 3}, {"B(1)", 7}, {"B(0)", 0}}},
        {"two dimensions reshape", {"10 DIM A(1:4,1:4),B(2,1)", "20 B(2,1)=9", "30 MAT A=B"}, 0,
         {{"ROW(A)", 3}, {"COL(A)", 2}, {"A(3,2)", 9}, {"A(1,1)", 0}}},
        {"source larger than the target's space", {"10 DIM A(2),B(5)", "20 MAT A=B"}, 16, {}},
        {"dimension counts differ", {"10 DIM A(2),B(2,2)", "20 MAT A=B"}, 16, {}},
        {"scalar minus array", {"10 DIM A(2),B(2)", "20 B(1)=3", "30 MAT A=(10)-B"}, 0,
         {{"A(0)", 10}, {"A(1)", 7}}},
        {"array minus scalar", {"10 DIM A(2),B(2)", "20 B(1)=3", "30 MAT A=B-(10)"}, 0,
         {{"A(0)", -10}, {"A(1)", -7}}},
        {"array times and over a scalar", {"10 DIM A(2),B(2),C(2)", "20 B(2)=3", "30 MAT A=B*(2)", "40 MAT C=(6)/B"},
         31, {{"A(2)", 6}}},
        {"array over zero", {"10 DIM A(2),B(2)", "20 B(1)=1", "30 MAT A=B/(0)"}, 31, {}},
        {"element-wise sum, difference and #", {"10 DIM A(2),B(2),C(2),D(2),E(2)", "20 B(1)=5", "30 C(1)=2",
          "40 MAT A=B+C", "50 MAT D=B-C", "60 MAT E=B#C"},
         0, {{"A(1)", 7}, {"D(1)", 3}, {"E(1)", 10}, {"E(0)", 0}}},
        {"element-wise shapes differ", {"10 DIM A(3),B(3),C(4)", "20 MAT A=B+C"}, 16, {}},
        {"element-wise on the target itself", {"10 DIM A(2)", "20 A(1)=4", "30 MAT A=A+A"}, 0, {{"A(1)", 8}}},
        {"relations give 1 or 0",
         {"10 DIM A(2),B(2),C(2),D(2),E(2)", "20 B(0)=1", "30 B(1)=2", "40 B(2)=3", "50 MAT A=B<(2)",
          "60 MAT C=(2)#B", "70 MAT D=B>=(2)", "80 MAT E=(2)=B"},
         0,
         {{"A(0)", 1}, {"A(1)", 0}, {"C(0)", 1}, {"C(1)", 0}, {"D(0)", 0}, {"D(2)", 1}, {"E(1)", 1}, {"E(2)", 0}}},
        {"element-wise relations", {"10 DIM A(1),B(1),C(1)", "20 B(0)=1", "30 C(1)=1", "40 MAT A=B<>C"}, 0,
         {{"A(0)", 1}, {"A(1)", 1}}},
        {"SHORT target rounds each result", {"10 SHORT S(1)", "20 DIM B(1)", "30 B(1)=1", "40 MAT S=B/(3)"}, 0,
         {{"S(1)", 0.333333}}},
        {"value fill converts once", {"10 INTEGER I(1,1)", "20 MAT I=(2.6)"}, 0, {{"I(0,0)", 3}, {"I(1,1)", 3}}},
        {"value fill overflow", {"10 INTEGER I(1)", "20 MAT I=(1E15)"}, 20, {}},
        {"CON, ZER", {"10 DIM A(1:2),B(1:2)", "20 B(1)=5", "30 MAT A=CON", "40 MAT B=ZER"}, 0,
         {{"A(1)", 1}, {"A(2)", 1}, {"B(1)", 0}}},
        {"CON with new bounds", {"10 DIM A(3,3)", "20 MAT A=CON(1:2,1:3)"}, 0,
         {{"ROW(A)", 2}, {"COL(A)", 3}, {"A(2,3)", 1}, {"SUM(A)", 6}}},
        {"ZER with bounds beyond the space", {"10 DIM A(3)", "20 MAT A=ZER(10)"}, 16, {}},
        {"CSUM and RSUM",
         {"10 OPTION BASE 1", "20 DIM B(2,3),C(5),R(5)", "30 B(1,1)=1", "40 B(1,2)=2", "50 B(1,3)=3", "60 B(2,1)=4",
          "70 B(2,2)=5", "80 B(2,3)=6", "90 MAT C=CSUM(B)", "100 MAT R=RSUM(B)"},
         0,
         {{"ROW(C)", 3}, {"C(1)", 5}, {"C(2)", 7}, {"C(3)", 9}, {"ROW(R)", 2}, {"R(1)", 6}, {"R(2)", 15}}},
        {"CSUM of a vector", {"10 DIM A(3),B(3)", "20 MAT A=CSUM(B)"}, 16, {}},
        {"RSUM into a matrix", {"10 DIM A(3,3),B(3,3)", "20 MAT A=RSUM(B)"}, 16, {}},
        {"functions of the elements",
         {"10 DIM A(2),B(2),C(2)", "20 B(0)=-4", "30 B(1)=2.5", "40 B(2)=9", "50 MAT A=ABS(B)", "60 MAT C=INT(B)"},
         0, {{"A(0)", 4}, {"A(2)", 9}, {"C(0)", -4}, {"C(1)", 2}}},
        {"functions behind the extended escape", {"10 DIM A(1),B(1),C(1)", "20 RAD", "30 B(1)=1", "40 MAT A=ATN(B)",
          "50 MAT C=COS(B)"},
         0, {{"A(0)", 0}, {"A(1)", 0.78539816339745}, {"C(0)", 1}}},
        {"function errors", {"10 DIM A(1),B(1)", "20 B(1)=-1", "30 MAT A=SQR(B)"}, -1, {}},
        {"matrix product", {"10 DIM A(2,2),B(2,2),C(2,2)", "20 MAT A=B*C"}, 1004, {}},
        {"IDN", {"10 DIM A(2,2)", "20 MAT A=IDN"}, 1004, {}},
        {"TRN", {"10 DIM A(2,2),B(2,2)", "20 MAT A=TRN(B)"}, 1004, {}},
        {"INV", {"10 DIM A(2,2),B(2,2)", "20 MAT A=INV(B)"}, 1004, {}},
        {"undeclared target", {"10 DIM B(2)", "20 MAT A=B"}, 13, {}},
    };
    run_cases(this, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Matrix, DefaultOnSaturates)
{
    ASSERT_TRUE(program({"10 DIM A(2),B(2)", "20 B(0)=1", "30 B(1)=-1", "40 DEFAULT ON", "50 MAT A=B/(0)",
                         "60 INTEGER I(2)", "70 MAT I=(1E20)"}));
    EXPECT_EQ(run(), 5);
    // Division by zero yields a huge value with the sign of the dividend: 1 goes to the positive
    // side, -1 to the negative.
    EXPECT_GT(num("A(0)"), 9.9e125);
    EXPECT_LT(num("A(1)"), -9.9e125);
    // 1E20 does not fit INTEGER and is replaced by the largest 32-bit value.
    EXPECT_EQ(num("I(1)"), 2147483647.0);
}

// A string comparison evaluates to 1 when it holds, which lets string contents be checked through
// the numeric Check table.
TEST_F(Matrix, Strings)
{
    // Copying compares declared lengths: B$ with [4] into A$ with [3] gives error 18 although the
    // program assigns no element of B$. The value of a fill must be fixed before the first element
    // is stored. With A$(1)="abcd" the substring [2,3] is "bc"; were it read again after A$(1) had
    // become "bc", it would yield only "c" for the elements after it.
    const Case cases[] = {
        {"copy", {"10 DIM A$(3)[6],B$(1:2)[4]", "20 B$(1)=\"ab\"", "30 B$(2)=\"wxyz\"", "40 MAT A$=B$"}, 0,
         {{"ROW(A$)", 2}, {"A$(0)=\"ab\"", 1}, {"A$(1)=\"wxyz\"", 1}}},
        {"copy into shorter strings", {"10 DIM A$(3)[3],B$(3)[4]", "20 MAT A$=B$"}, 18, {}},
        {"value fill", {"10 DIM A$(2)[5]", "20 MAT A$=(\"hi\"&\"!\")"}, 0,
         {{"A$(0)=\"hi!\"", 1}, {"A$(2)=\"hi!\"", 1}}},
        {"value too long", {"10 DIM A$(2)[3]", "20 MAT A$=(\"four\")"}, 18, {}},
        {"value from an element of the target", {"10 DIM A$(2)[5]", "20 A$(1)=\"xy\"", "30 MAT A$=(A$(1))"}, 0,
         {{"A$(0)=\"xy\"", 1}, {"A$(2)=\"xy\"", 1}}},
        {"value from a substring", {"10 DIM A$(2)[5]", "20 A$(1)=\"abcd\"", "30 MAT A$=(A$(1)[2,3])"}, 0,
         {{"A$(0)=\"bc\"", 1}, {"A$(1)=\"bc\"", 1}}},
        {"ZER empties", {"10 DIM A$(2)[5]", "20 A$(1)=\"abc\"", "30 MAT A$=ZER"}, 0, {{"LEN(A$(1))", 0}}},
        {"ZER with bounds", {"10 DIM A$(4)[5]", "20 MAT A$=ZER(1:2)"}, 0, {{"ROW(A$)", 2}}},
        {"SUM of strings", {"10 DIM A$(2)[5]", "20 X=SUM(A$)"}, 11, {}},
    };
    run_cases(this, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Matrix, Functions)
{
    // A vector counts as one column, so COL(V) is 1. For A(1:2,1:3,1:4) ROW and COL give 3 and 4,
    // and the first dimension is not reported.
    const Case cases[] = {
        {"ROW and COL of a matrix and a vector", {"10 DIM A(1:4,1:5),V(1:7)"}, 0,
         {{"ROW(A)", 4}, {"COL(A)", 5}, {"ROW(V)", 7}, {"COL(V)", 1}}},
        {"three dimensions: the last two", {"10 DIM A(1:2,1:3,1:4)"}, 0, {{"ROW(A)", 3}, {"COL(A)", 4}}},
        {"SUM of an INTEGER array", {"10 INTEGER I(1:3)", "20 I(1)=1", "30 I(2)=2", "40 I(3)=3"}, 0,
         {{"SUM(I)", 6}}},
        {"SUM of zeros", {"10 DIM A(5)"}, 0, {{"SUM(A)", 0}}},
        {"SUM of SHORT and DINTEGER", {"10 SHORT S(1)", "15 DINTEGER D(1)", "20 S(0)=1.5", "30 D(1)=100000"}, 0,
         {{"SUM(S)", 1.5}, {"SUM(D)", 100000}}},
    };
    run_cases(this, cases, sizeof cases / sizeof cases[0]);
    ASSERT_TRUE(program({"10 INTEGER I(1:3)"}));
    EXPECT_EQ(run(), 5);
    // The type has to be asked for separately because num turns every result into REAL. SUM of an
    // INTEGER array is REAL, while the two bounds functions stay INTEGER.
    EXPECT_EQ(type_of("SUM(I)"), VT_REAL);
    EXPECT_EQ(type_of("ROW(I)"), VT_INTEGER);
    EXPECT_EQ(type_of("COL(I)"), VT_INTEGER);
}

// String and numeric arrays do not mix in one assignment.
TEST_F(Matrix, MixedKindsAreRefused)
{
    // No DIM is needed and nothing is run: the $ in the names already decides the kind, so the
    // refusal must come while the line is entered. CON is refused for a string target, whereas ZER
    // is accepted below because it has a meaning there, emptying the strings.
    const char* bad[] = {"10 MAT A=B$", "10 MAT A$=B", "10 MAT A=CSUM(B$)", "10 MAT A=ABS(B$)",
                         "10 MAT A=B+C$", "10 MAT A=(1)*B$", "10 MAT A=B$-(1)", "10 MAT A$=CON",
                         "10 MAT A$=B$+C$"};
    for (const char* l : bad) {
        // gtest calls SetUp only once per test, so the loop calls it itself to start each line
        // from an empty program.
        SetUp();
        EXPECT_FALSE(program({l})) << l;
    }
    // Accepted counterparts in the same form, which show that the lines above fail for mixing
    // kinds and not for the MAT syntax as such.
    const char* good[] = {"10 MAT A$=B$", "10 MAT A$=ZER", "10 MAT A$=(\"x\")", "10 MAT A=B"};
    for (const char* l : good) {
        SetUp();
        EXPECT_TRUE(program({l})) << l << ": " << last_compile;
    }
}

// The TRACE variable report sees the whole target once per statement.
std::vector<RES> traced;

TEST_F(Matrix, TraceReportsTheTarget)
{
    ASSERT_TRUE(program({"10 DIM A(2),B(1:2)", "20 MAT A=B+B", "30 MAT B=CON"}));
    traced.clear();
    // The lambda captures nothing and reaches its records through the vector at namespace scope.
    // RES is copied for inspection after the run.
    trace_vars_hook = [](const RES* r) { traced.push_back(*r); };
    int e = run();
    // Removed before the assertions, because a failing ASSERT leaves the test at once and the hook
    // would stay installed for later ones.
    trace_vars_hook = nullptr;
    EXPECT_EQ(e, 5);
    // Only the two MAT statements report, DIM does not. This is an ASSERT because the lines below
    // index both entries.
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0].type, VT_REAL | ARRAY);
    // A was declared with three elements but took the shape of B(1:2), so the count of 2 shows
    // that the report comes after the reshape.
    EXPECT_EQ(traced[0].v.a.count, 2);
    // The first report is for A and the second for B, so their ids must differ.
    EXPECT_NE(traced[0].id, traced[1].id);
}

void run_cases(Matrix* t, const Case* cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        t->SetUp();
        std::vector<std::string> lines = c.lines;
        if (!t->program(lines)) {
            ADD_FAILURE() << c.name << ": does not compile: " << t->last_compile;
            // A row that does not compile is recorded and skipped, so the rest of the table still
            // runs.
            continue;
        }
        int e = t->run();
        if (c.err < 0)
            EXPECT_NE(e, 0) << c.name;
        else
            EXPECT_EQ(e, c.err ? c.err : 5) << c.name;
        // The tolerance is 1e-9, scaled by the size of the wanted value. For 0.333333 it is about
        // 1.3e-9, while an unrounded third is off by about 3.3e-7, so a SHORT target that failed
        // to round would be noticed.
        for (const Check& k : c.checks)
            EXPECT_NEAR(t->num(k.expr), k.want, 1e-9 * (1 + (k.want < 0 ? -k.want : k.want)))
                << c.name << ": " << k.expr;
    }
}

}  // namespace
