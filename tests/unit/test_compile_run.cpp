// Compiled code run by the interpreter: the precedences, assignment chains
// and the longest expressions a line can hold give the values the language
// defines.
#include "codegen.h"
#include "kwcodes.h"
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

namespace {

class CompileRun : public ::testing::Test {
protected:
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
    }
    void program(std::initializer_list<const char*> lines) { store_lines(lines); }
    int run() { return run_main(); }
    RES eval(const std::string& text)
    {
        RES r{};
        int ok = 0;
        int e = catch_error([&] { ok = eval_text_expr(text.data(), (int)text.size(), 0, &r); });
        EXPECT_EQ(e, 0) << text;
        EXPECT_EQ(ok, 1) << text << ": " << cg_errmsg;
        return r;
    }
    double num(const std::string& expr)
    {
        RES r = eval(expr);
        mkreal(&r);
        double x = 0;
        m_to_double(&r.v.d, &x);
        return x;
    }
};

TEST_F(CompileRun, Precedences)
{
    const struct {
        const char* expr;
        double want;
    } cases[] = {
        {"2^3^2", 512}, {"-2^2", -4}, {"NOT 0=1", 1}, {"1+2*3", 7}, {"(1+2)*3", 9},
        {"7 DIV 2", 3}, {"7 MOD 2", 1}, {"10-4-3", 3}, {"2*3^2", 18}, {"1<2<3", 1},
        {"3>2>1", 0}, {"1 OR 0 AND 0", 1}, {"-3+5", 2}, {"2^-1", 0.5}, {"MAX(1,5,3)", 5},
        {"LEN(\"ABC\")", 3}, {"(\"AB\"&\"C\")=\"ABC\"", 1}, {"\"B\">\"A\"+\"Z\"", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(num(c.expr), c.want) << c.expr;
}

TEST_F(CompileRun, AssignmentChains)
{
    program({"10 X=Y=Z=4", "20 A$=B$=\"Q\"", "30 C=(X=4)"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("X"), 4);
    EXPECT_EQ(num("Y"), 4);
    EXPECT_EQ(num("Z"), 4);
    EXPECT_EQ(num("(A$=\"Q\") AND (B$=\"Q\")"), 1);
    EXPECT_EQ(num("C"), 1);
}

// An expression with as many operations as a line of 255 words holds (well
// beyond 84) evaluates: the evaluator keeps a temporary for every
// operation that compiles.
TEST_F(CompileRun, LongestExpressions)
{
    std::string t;
    for (int i = 0; i < 124; i++)
        t += "-";
    t += "1";
    EXPECT_EQ(num(t), 1);
    program({("10 X=" + t).c_str()});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("X"), 1);
}

}  // namespace

namespace {

// Lines typed into a subprogram while the main program is current take the
// subprogram's forms: expression bounds and lengths; a main-program line
// typed after them still needs constants.
TEST_F(CompileRun, LinesTypedIntoASubprogram)
{
    program({"10 CALL S(3)", "30 SUB S(N)", "40 INTEGER V(N)", "50 DIM T$[N+1]",
             "60 T$=\"ABCD\"", "70 IF LEN(T$)<>N+1 THEN V(N+1)=1", "80 V(N)=LEN(T$)", "90 SUBEND"});
    EXPECT_EQ(run(), 5);  // the main program ends at the SUB line
    // a line that compiles either way gets the subprogram's layout: the
    // bounds as expressions ("(" 0x90a), not as constants (0x916)
    program({"45 DIM W(2)"});
    SEGMENT* seg = nullptr;
    uint16_t* p = nullptr;
    ASSERT_EQ(prog_find_line(45, &seg, &p, 1), 1);
    EXPECT_NE(seg, root_segment);
    EXPECT_EQ(p[2], KW_DIM);
    EXPECT_EQ(p[4], KW_DIM_LPAREN);
    int r = 0;
    EXPECT_EQ(catch_error([&] { r = enter_line("15 DIM M(N)", 11, 0); }), 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(catch_error([&] { r = enter_line("15 DIM M(3)", 11, 0); }), 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run(), 5);
}

}  // namespace
