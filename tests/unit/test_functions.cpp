// Numeric and string operators and built-in functions, compiled from
// expression text and evaluated in an empty program.
#include "basic.h"
#include "charset.h"
#include "codegen.h"
#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvstring.h"
#include "md5c.h"
#include "numeric.h"
#include "nutil.h"
#include "pkeywd.h"
#include "prerun.h"
#include "segment.h"
#include "skeywd.h"
#include "support.h"
#include "trig.h"
#include "xpxa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// One row of a table given to check. The want text has to match the output of show exactly, so an
// integer result carries a leading i ("i1") and a string its double quotes.
struct Case {
    const char* expr;
    const char* want;  // the value as shown (numbers in STANDARD), or "E<n>"
};

// Fixture for expression tests. The tests share one engine, which SetUp brings back to an empty
// program and default settings. A test switches modes with immediate, stores and runs lines with
// run, and compares values with show or check. Within a test, settings and program carry over from
// one call to the next, so the order of the calls matters.
class Fn : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        init_engine();
    }
    // Runs before each test. Settings made by statements such as FIXED 2, DEFAULT ON or DEG live
    // in globals and would otherwise change the results of the next test.
    void SetUp() override
    {
        clear_program();
        num_format = 0;
        default_on = 0;
        trig_reset();
        line_no = 0;
        err_no = err_line = 0;
        err_pending = 0;
    }
    // Stores the numbered lines of a program and runs it; the error that
    // ended the run (5 after the last line).
    int run(std::initializer_list<const char*> lines)
    {
        for (const char* l : lines) {
            // Starts at -1 so that a line that raises an error, and so never assigns r, also fails
            // the second check.
            int r = -1;
            int e = catch_error([&] { r = enter_line(l, (int)strlen(l), 0); });
            EXPECT_EQ(e, 0) << l;
            EXPECT_EQ(r, 1) << l << ": " << cg_errmsg;
        }
        // An error from here is returned negated, which keeps it apart from the error that ended a
        // run.
        int e = catch_error([&] { enter_segment(root_segment, nullptr, 0); });
        if (e)
            return -e;
        jmp_frame idle("idle");
        jmp_save keep(idle_jmp, &idle);
        nextline = cur_code;
        frame_run(idle, [] { run_loop(); });
        // Only the pending mark is cleared; err_no is kept because it is the result.
        err_pending = 0;
        return err_no;
    }
    // Enters an unnumbered statement. The result is 0 when it was accepted, the error number when
    // one was raised, and -1 when enter_line refused the text with a negative value.
    int immediate(const char* text)
    {
        int r = 0;
        int e = catch_error([&] { r = enter_line(text, (int)strlen(text), 0); });
        err_pending = 0;
        return e ? e : (r < 0 ? -1 : 0);
    }
    // The value of an expression as text: a number in the current format
    // without its leading blank, a string in double quotes, or "E<n>".
    std::string show(const char* expr)
    {
        RES r{};
        int ok = 0;
        // Releases the temporaries of earlier expressions. It is done before the evaluation and
        // not after it, because a string result is still read from its cell below.
        free_temps();
        int e = catch_error([&] { ok = eval_text_expr(expr, (int)strlen(expr), 0, &r); });
        err_pending = 0;
        // A raised error is looked at first: ok is still 0 then, and the result would otherwise be
        // reported as a syntax error.
        if (e)
            return "E" + std::to_string(e);
        if (ok != 1)
            return std::string("syntax: ") + cg_errmsg;
        // A string result may be a part of a longer cell, so it is taken from offset bofs with an
        // explicit length and not up to a terminating zero.
        if (r.type == VT_STRING || r.type == RSTRING)
            return "\"" + std::string(str_chars(r.v.s.cell) + r.v.s.bofs, r.v.s.len) + "\"";
        // The type is noted before mkreal is applied, since the DEC that nformat reads no longer
        // tells an integer from a real. The integer 1 becomes "i1" and the real 1 just "1".
        std::string tag = r.type == VT_INTEGER ? "i" : "";
        mkreal(&r);
        char buf[64];
        nformat(buf, &r.v.d);
        return tag + (buf[0] == ' ' ? buf + 1 : buf);
    }
    // Uses EXPECT, so a failing row does not hide the rows after it; the expression is printed
    // with the failure.
    void check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
            EXPECT_EQ(show(c.expr), c.want) << c.expr;
    }
};

TEST_F(Fn, Arithmetic)
{
    // DIV truncates toward zero, while MOD takes the sign of the divisor: (-7) MOD 3 is -7 + 9 =
    // 2, and 7 MOD (-3) is 7 - 9 = -2. A zero divisor gives error 31 and a result above the range
    // error 23. A negative base with a fractional exponent gives 27, and zero to a negative power
    // 26.
    check({
        {"1+2", "3"}, {"5-7", "-2"}, {"-3*4", "-12"}, {"1/3", ".33333333333333"},
        {"2/3", ".66666666666667"}, {"1/0", "E31"}, {"1E125*1E10", "E23"},
        {"7 DIV 2", "3"}, {"-7 DIV 2", "-3"}, {"7 DIV 0", "E31"}, {"-7.9 DIV 1", "-7"},
        {"(-7) MOD 3", "2"}, {"7 MOD (-3)", "-2"}, {"(-7) MOD (-3)", "-1"}, {"7 MOD 3", "1"},
        {"6 MOD 3", "0"}, {"(-6) MOD 3", "0"}, {"7 MOD 0", "E31"}, {"5.5 MOD 2", "1.5"},
        {"2^10", "1024"}, {"(-8)^3", "-512"}, {"(-8)^(1/3)", "E27"}, {"0^(-1)", "E26"},
        {"0^0", "1"}, {"4^0.5", "2"}, {"10^(-2)", ".01"}, {"10^200", "E23"},
    });
}

TEST_F(Fn, DefaultOnSubstitutes)
{
    // With DEFAULT ON, these range errors yield a value instead: the largest number with the
    // fitting sign, or 0 for MOD by zero. Domain errors such as SQR(-1) are still raised.
    ASSERT_EQ(immediate("DEFAULT ON"), 0);
    check({
        {"7 DIV 0", "9.9999999999999E+125"}, {"1/0", "9.9999999999999E+125"},
        {"-1/0", "-9.9999999999999E+125"}, {"0^(-1)", "9.9999999999999E+125"},
        {"7 MOD 0", "0"}, {"LOG(0)", "-9.9999999999999E+125"},
        // always raised
        {"(-8)^.5", "E27"}, {"LOG(-1)", "E28"}, {"SQR(-1)", "E30"}, {"ASN(2)", "E25"},
    });
    ASSERT_EQ(immediate("DEG"), 0);
    // Without DEFAULT ON the same expression raises error 24, as the Trigonometry test shows.
    EXPECT_EQ(show("TAN(90)"), "9.9999999999999E+125");
}

TEST_F(Fn, RelationsAndLogic)
{
    // Relations and logic give integers, hence the i. The logical operators only ask whether an
    // operand is nonzero and do not combine bits: 2 EXOR 1 is 0 because both count as true, where
    // a bitwise operation would give 3.
    check({
        {"1=1", "i1"}, {"1<>1", "i0"}, {"1<2", "i1"}, {"2<=2", "i1"}, {"3>2", "i1"},
        {"2>=3", "i0"}, {"-1<-0.5", "i1"},
        {"2 AND 0", "i0"}, {"2 AND 3", "i1"}, {"0 OR 0", "i0"}, {"0 OR .1", "i1"},
        {"2 EXOR 0", "i1"}, {"2 EXOR 1", "i0"}, {"NOT 0.5", "i0"}, {"NOT 0", "i1"},
    });
}

TEST_F(Fn, NumericFunctions)
{
    // INT rounds down, so INT(-2.5) is -3 and FRACT(-2.5) is -2.5 - (-3) = .5. The second argument
    // of PROUND is a power of ten: 2 rounds to hundreds and -2 to hundredths, with halves going
    // away from zero (-1250 becomes -1300). That of DROUND is a count of significant digits, and a
    // negative count gives 0. A third argument is error 9 for both.
    check({
        {"ABS(-2.5)", "2.5"}, {"ABS(3)", "3"}, {"SGN(-2)", "i-1"}, {"SGN(0)", "i0"}, {"SGN(9)", "i1"},
        {"SQR(16)", "4"}, {"SQR(2)", "1.4142135623731"}, {"SQR(0)", "0"}, {"SQR(-4)", "E30"},
        {"EXP(0)", "1"}, {"EXP(1)", "2.7182818284591"}, {"EXP(1000)", "E23"},
        {"INT(-2.5)", "-3"}, {"INT(2.5)", "2"}, {"INT(3)", "3"}, {"INT(-3)", "-3"},
        {"FRACT(-2.5)", ".5"}, {"FRACT(2.25)", ".25"},
        {"LGT(1000)", "3"}, {"LOG(1)", "0"}, {"LOG(0)", "E29"}, {"LGT(-1)", "E28"},
        {"PROUND(1234.5,2)", "1200"}, {"PROUND(1.2345,-2)", "1.23"}, {"PROUND(-1250,2)", "-1300"},
        {"PROUND(1.5,0)", "2"}, {"PROUND(1,2,3)", "E9"},
        {"DROUND(1234.5,2)", "1200"}, {"DROUND(1234.5,-1)", "0"}, {"DROUND(0.012345,3)", ".0123"},
        {"DROUND(1,2,3)", "E9"},
        {"MAX(1,3,3,2)", "3"}, {"MIN(4)", "4"}, {"MIN(2,-1,5)", "-1"},
        {"PI", "3.1415926535898"}, {"AVAIL", "i32767"}, {"HOLE", "i32767"}, {"REVISION", "0"},
    });
}

TEST_F(Fn, Trigonometry)
{
    check({
        {"SIN(0)", "0"}, {"COS(0)", "1"}, {"ATN(1)*4", "3.1415926535898"},
        {"ASN(1.0000001)", "E25"}, {"ACS(1)", "0"},
    });
    // The angle unit set here holds for the following calls until the next such statement, so each
    // table must stay behind its own DEG, GRAD or RAD.
    ASSERT_EQ(immediate("DEG"), 0);
    // TAN raises error 24 at odd multiples of 90 degrees, negative ones included. The whole
    // results, such as SIN(180) = 0, allow no rounding residue.
    check({
        {"SIN(180)", "0"}, {"SIN(90)", "1"}, {"COS(90)", "0"}, {"COS(-180)", "-1"},
        {"SIN(30)", ".5"}, {"TAN(45)", "1"}, {"TAN(90)", "E24"}, {"TAN(270)", "E24"},
        {"TAN(-90)", "E24"}, {"SIN(390)", ".5"},
        {"ASN(1)", "90"}, {"ACS(0)", "90"}, {"ATN(1)", "45"}, {"ACS(-1)", "180"},
    });
    ASSERT_EQ(immediate("GRAD"), 0);
    // A right angle is 100 in this unit, so TAN(100) fails as TAN(90) does in degrees.
    check({{"SIN(100)", "1"}, {"TAN(100)", "E24"}, {"ASN(1)", "100"}, {"COS(200)", "-1"}});
    ASSERT_EQ(immediate("RAD"), 0);
    EXPECT_EQ(show("ASN(1)"), "1.5707963267949");
}

TEST_F(Fn, ExtremeArguments)
{
    // MOD must stay exact when the quotient has far more digits than a DEC holds. For (-1E125) MOD
    // 7, powers of 10 repeat modulo 7 every 6 steps and 125 MOD 6 is 5, so 1E125 leaves 5 and the
    // negated value -5 + 7 = 2. Rounding can itself leave the range: DROUND(9.99E125,2) would be
    // 1E126, hence error 23. Huge digit positions must not overflow either: PROUND(5,-2147483647)
    // leaves 5 alone.
    check({
        {"PROUND(5,1000)", "E23"}, {"PROUND(5,-2147483647)", "5"}, {"PROUND(1E125,-5)", "1E+125"},
        {"DROUND(1E125,2147483647)", "1E+125"}, {"DROUND(9.99E125,2)", "E23"},
        {"EXP(1E100)", "E23"}, {"EXP(-1E100)", "0"}, {"SIN(1E100)", "-.38063773100503"}, {"LOG(1E-125)", "-287.82313662426"},
        {"2^(-1000)", "E23"}, {"(-1)^1E20", "1"}, {"1E125 MOD 3", "1"}, {"(-1E125) MOD 7", "2"}, {"1E30 MOD .7", ".3"}, {"123456789012345 MOD 1E-10", "0"}, {"1E20 MOD 1E19", "0"}, {"1E-125 DIV 1", "0"},
        {"-5E125-5E125", "E23"}, {"INT(-1E-10)", "-1"}, {"FRACT(1E125)", "0"},
    });
}

// Hands `f` 2000 pairs of signed integers from a fixed-seed generator:
// the first fits the 12 digits a literal keeps, the second is never zero
// (`nonzero` stands in for it). Stops at the first fatal failure.
template <class F>
static void for_int_operands(uint64_t seed, int64_t nonzero, F f)
{
    auto next = [&]() {
        // The unsigned product wraps modulo 2^64 by definition, so the sequence is the same on
        // each run and a failing pair can be reproduced.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Drops the low bits, which have short periods in a generator of this kind.
        return seed >> 11;
    };
    for (int i = 0; i < 2000; i++) {
        // The random shift spreads the magnitudes: a shift of 39 leaves only 0 or 1, a shift of 0
        // up to twelve digits.
        int64_t x = (int64_t)(next() % 1000000000000ull) >> (next() % 40);  // literals keep 12 digits
        int64_t y = (int64_t)(next() % 100000000ull) >> (next() % 26);
        // The shift can bring y down to 0. The callers divide by y in C++, where a zero divisor is
        // undefined behaviour.
        if (y == 0)
            y = nonzero;
        // The signs are drawn separately, so all four combinations can occur.
        if (next() & 1)
            x = -x;
        if (next() & 1)
            y = -y;
        f(x, y);
        // An ASSERT inside f returns only from f, so the loop has to look for the failure itself.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// MOD of integers against 64-bit arithmetic: the sign of the divisor,
// also for quotients beyond the digits of a DEC.
TEST_F(Fn, ModAgainstIntegers)
{
    for_int_operands(12345, 7, [&](int64_t x, int64_t y) {
        int64_t m = x % y;
        // The C++ remainder has the sign of the dividend, so the divisor is added when the signs
        // differ: -7 % 3 is -1 and becomes 2, 7 % -3 is 1 and becomes -2. A zero remainder stays
        // 0.
        if (m != 0 && ((m < 0) != (y < 0)))
            m += y;
        char expr[80];
        // The parentheses tie each sign to its operand, whatever the precedence of the unary
        // minus.
        snprintf(expr, sizeof expr, "(%lld) MOD (%lld)", (long long)x, (long long)y);
        char want[40];
        snprintf(want, sizeof want, "%lld", (long long)m);
        ASSERT_EQ(show(expr), want) << expr;
    });
}

// DIV of integers against 64-bit arithmetic: truncated toward zero, also
// for operands beyond ten digits.
TEST_F(Fn, DivAgainstIntegers)
{
    for_int_operands(54321, 3, [&](int64_t x, int64_t y) {
        char expr[80];
        snprintf(expr, sizeof expr, "(%lld) DIV (%lld)", (long long)x, (long long)y);
        char want[40];
        // C++ division also truncates toward zero, so it needs no correction: -7 / 2 is -3. The
        // text has no i in front, which means that DIV must give a real even for whole operands.
        snprintf(want, sizeof want, "%lld", (long long)(x / y));
        ASSERT_EQ(show(expr), want) << expr;
    });
}

TEST_F(Fn, RandomNumbers)
{
    // The generator's values are 15 bits; the same seed repeats the
    // sequence.
    rnd_seed(7);
    std::vector<int> a;
    for (int i = 0; i < 1000; i++) {
        int v = rnd_next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        a.push_back(v);
    }
    // The statement must restart the very sequence that rnd_seed(7) started, so the values
    // recorded in a are expected again.
    ASSERT_EQ(immediate("RANDOMIZE 7"), 0);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(rnd_next(), a[i]);
    // Without a number the statement only has to be accepted; the seeded form after it makes the
    // draws below repeatable.
    ASSERT_EQ(immediate("RANDOMIZE"), 0);
    ASSERT_EQ(immediate("RANDOMIZE 3"), 0);
    for (int i = 0; i < 200; i++) {
        RES r{};
        int ok = 0;
        free_temps();
        // Evaluated directly and not through show, because the bounds are checked on the DEC
        // itself and not on its rounded text.
        catch_error([&] { ok = eval_text_expr("RND", 3, 0, &r); });
        ASSERT_EQ(ok, 1);
        // Must hold before r.v.d is read below. Both ends of the range, 0 and 1, are allowed.
        ASSERT_EQ(r.type, VT_REAL);
        DEC zero, one;
        m_zero(&zero);
        m_one(&one);
        ASSERT_GE(m_cmp(&r.v.d, &zero), 0);
        ASSERT_LE(m_cmp(&r.v.d, &one), 0);
    }
    // 32767 / 32767 is exactly 1
    rnd_seed(0);
    int hi = 0;
    // Looks for the largest value of the generator. With evenly spread values, about 200000 /
    // 32768, or 6, hits can be expected, and the fixed seed makes the outcome the same on each
    // run.
    for (int i = 0; i < 200000 && !hi; i++)
        hi = rnd_next() == 32767;
    EXPECT_TRUE(hi);
}

TEST_F(Fn, TaskId)
{
    // SetUp does not reset task_id, so the test puts it back itself. The checks in between are
    // EXPECTs, which do not leave the function early.
    int keep = task_id;
    task_id = 42;
    EXPECT_EQ(show("TASKID"), "i42");
    EXPECT_EQ(show("USRID"), "i42");
    // With 0 the process id stands in for the task number.
    task_id = 0;
    EXPECT_EQ(show("TASKID"), "i" + std::to_string(getpid()));
    task_id = keep;
}

TEST_F(Fn, StringOperators)
{
    // Strings compare byte by byte, and a string that is the beginning of a longer one is the
    // smaller. Blanks count, so "AB" differs from "AB ". With signed bytes CHR$(200) would be -56
    // and sort before "A".
    check({
        {"\"AB\"&\"CD\"", "\"ABCD\""}, {"\"\"&\"\"", "\"\""},
        {"\"ABC\"<\"ABD\"", "i1"}, {"\"AB\"<\"ABC\"", "i1"}, {"\"ABC\"<\"AB\"", "i0"},
        {"\"a\"<\"A\"", "i0"}, {"\"A\"<\"a\"", "i1"}, {"\"AB\"=\"AB\"", "i1"}, {"\"AB\"=\"AB \"", "i0"},
        {"\"B\">=\"AZ\"", "i1"}, {"\"\"<>\"\"", "i0"}, {"\"\"<\"A\"", "i1"}, {"\"AB\"<=\"AB\"", "i1"},
        {"CHR$(200)>\"A\"", "i1"},  // bytes compare unsigned
    });
}

TEST_F(Fn, StringFunctions)
{
    // POS counts from 1 and gives 0 for no match, an empty pattern or one longer than the text. In
    // the long match the pattern has 100001 characters and ends at position 200001, so it starts
    // at 100001. The long pairs would cost a plain search about 10^10 comparisons. RIGHT$ accepts
    // a length beyond the string, but negative counts are error 33. CHR$ keeps the low byte: 321 -
    // 256 = 65.
    check({
        {"LEN(\"\")", "i0"}, {"LEN(\"ABC\")", "i3"},
        {"TRIM$(\"  A B  \")", "\"A B\""}, {"TRIM$(\"   \")", "\"\""}, {"TRIM$(\"\")", "\"\""},
        {"POS(\"ABCABC\",\"CA\")", "i3"}, {"POS(\"ABC\",\"\")", "i0"}, {"POS(\"AB\",\"ABC\")", "i0"},
        {"POS(\"ABC\",\"X\")", "i0"}, {"POS(\"ABC\",\"BC\")", "i2"},
        {"POS(RPT$(\"A\",200000),RPT$(\"A\",100000)&\"B\")", "i0"},
        {"POS(RPT$(\"A\",200000)&\"B\",RPT$(\"A\",100000)&\"B\")", "i100001"},
        {"RPT$(\"AB\",3)", "\"ABABAB\""}, {"RPT$(\"AB\",0)", "\"\""}, {"RPT$(\"AB\",-1)", "E33"},
        {"RPT$(\"\",5)", "\"\""},
        {"RIGHT$(\"ABC\",5)", "\"ABC\""}, {"RIGHT$(\"ABC\",0)", "\"\""}, {"RIGHT$(\"ABC\",2)", "\"BC\""},
        {"RIGHT$(\"ABC\",-1)", "E33"},
        {"VAL$(1/4)", "\".25\""}, {"VAL$(-3)", "\"-3\""}, {"VAL$(1E20)", "\"1E+20\""},
        {"NUM(\"A\")", "i65"}, {"NUM(\"\")", "E33"}, {"NUM(CHR$(255))", "i255"},
        {"CHR$(65)", "\"A\""}, {"CHR$(321)", "\"A\""},
        {"UPC$(\"abcXyz1\")", "\"ABCXYZ1\""}, {"LWC$(\"ABCxYZ1\")", "\"abcxyz1\""},
        {"MD5$(\"abc\")", "\"900150983cd24fb0d6963f7d28e17f72\""},
        {"MD5$(\"\")", "\"d41d8cd98f00b204e9800998ecf8427e\""},
        {"LEN(REVISION$)", "i7"},
    });
    // The low byte of -1 is 0xff.
    EXPECT_EQ(show("CHR$(-1)"), "\"\xff\"");
}

// The lower-case map undoes the upper-case map: 26 ASCII letters and the
// 32 letters above 0x7F; every other byte maps to itself.
TEST(CaseMaps, LowerIsTheInverseOfUpper)
{
    const unsigned char* up = charset_upper_map(CHARSET_ROMAN8);
    const unsigned char* low = roman8_lower_map();
    int pairs = 0;
    for (int c = 0; c < 256; c++) {
        // A byte that the upper-case map changes is a lower-case letter.
        if (up[c] != c) {
            pairs++;
            EXPECT_EQ(low[up[c]], c) << c;
            EXPECT_EQ(low[c], c) << c;  // a lower-case letter stays
        }
        // The opposite direction: without it, the lower-case map could change bytes that are no
        // upper-case partner of anything.
        if (low[c] != c) {
            EXPECT_EQ(up[low[c]], c) << c;
        }
    }
    // The count keeps the loop from passing without checking anything, as it would if both maps
    // left each byte alone.
    EXPECT_EQ(pairs, 26 + 32);
}

TEST_F(Fn, FormatsOfValStr)
{
    // VAL$ follows the current number format: FIXED 2 pads .5 to .50, and FLOAT 3 rounds 1.2345 to
    // 1.235.
    ASSERT_EQ(immediate("FIXED 2"), 0);
    EXPECT_EQ(show("VAL$(0.5)"), "\".50\"");
    ASSERT_EQ(immediate("FLOAT 3"), 0);
    EXPECT_EQ(show("VAL$(-1234.5)"), "\"-1.235E+03\"");
}

TEST_F(Fn, ReferencesIntoTheArgument)
{
    ASSERT_EQ(run({"10 A$=\"  XY  \""}), 5);
    RES r{};
    // TRIM$ and RIGHT$ of a variable give a reference into its cell (RSTRING) and not a new
    // string. A$ has 6 characters, so TRIM$ starts at offset 2 with length 2, and RIGHT$(A$,3) at
    // 6 - 3 = 3.
    catch_error([&] { eval_text_expr("TRIM$(A$)", 9, 0, &r); });
    EXPECT_EQ(r.type, RSTRING);
    EXPECT_EQ(r.v.s.bofs, 2);
    EXPECT_EQ(r.v.s.len, 2);
    catch_error([&] { eval_text_expr("RIGHT$(A$,3)", 12, 0, &r); });
    EXPECT_EQ(r.type, RSTRING);
    EXPECT_EQ(r.v.s.bofs, 3);
    // Offsets add up through nested references: TRIM$ starts at 2 with length 2, so its last
    // character is at 2 + 2 - 1 = 3, the Y.
    EXPECT_EQ(show("RIGHT$(TRIM$(A$),1)"), "\"Y\"");
    EXPECT_EQ(show("RIGHT$(A$[1,4],3)"), "\" XY\"");
    // assigning a part of a string to the string itself
    ASSERT_EQ(run({"20 B$=\"ABCDE\"", "30 B$=RIGHT$(B$,2)", "40 A$=TRIM$(A$)", "50 C$=\"XY\"",
                   "60 C$=C$&C$&C$"}), 5);
    EXPECT_EQ(show("A$"), "\"XY\"");
    EXPECT_EQ(show("B$"), "\"DE\"");
    EXPECT_EQ(show("C$"), "\"XYXYXY\"");
}

TEST_F(Fn, Val)
{
    // Blanks are skipped even between digits, and conversion stops at the first character that
    // does not fit: "12ABC" gives 12, and an exponent without digits is ignored. A text without a
    // leading number is error 32, and so is a value beyond the range, unlike the 23 of arithmetic.
    // Digits beyond the 14 of a DEC are rounded.
    check({
        {"VAL(\"- 1 2 . 5 E 1 \")", "-125"}, {"VAL(\"12ABC\")", "12"}, {"VAL(\"ABC\")", "E32"},
        {"VAL(\"1E\")", "1"}, {"VAL(\"1E+\")", "1"}, {"VAL(\"2e-2\")", ".02"}, {"VAL(\".5\")", ".5"},
        {"VAL(\"5.\")", "5"}, {"VAL(\"+7\")", "7"}, {"VAL(\"-\")", "E32"}, {"VAL(\".\")", "E32"},
        {"VAL(\"\")", "E32"}, {"VAL(\"   \")", "E32"}, {"VAL(\"1E999\")", "E32"},
        {"VAL(\"1E5000\")", "E32"}, {"VAL(\"1.2.3\")", "1.2"}, {"VAL(\"--1\")", "E32"},
        {"VAL(\"123456789012345678\")", "1.2345678901235E+17"},
        {"VAL(\"0.1234567890123456\")", ".12345678901235"},
    });
    // a long text of digits
    std::string digits(5000, '1');
    DEC d;
    EXPECT_EQ(str_to_real(digits.c_str(), (int)digits.size(), &d), 32);  // far beyond the range
    std::string zeros(3000, '0');
    zeros += "7";
    // Leading zeros must not use up the digits of the number or count toward its size.
    EXPECT_EQ(str_to_real(zeros.c_str(), (int)zeros.size(), &d), 0);
    int32_t v = 0;
    m_to_int(&d, &v);
    EXPECT_EQ(v, 7);
}

// Each text must give the very DEC and result the general conversion gives,
// which the same text with a blank after it takes.
static void expect_general_conversions(const std::vector<std::string>& texts)
{
    for (const std::string& t : texts) {
        std::string general = t + " ";
        DEC a, b;
        // The two fill bytes differ, so a byte of the DEC that a conversion leaves unwritten shows
        // up in memcmp. This holds for rejected texts such as "+" too: they must leave identical
        // DECs.
        std::memset(&a, 0x5a, sizeof a);
        std::memset(&b, 0xa5, sizeof b);
        int ra = str_to_real(t.c_str(), (int)t.size(), &a);
        int rb = str_to_real(general.c_str(), (int)general.size(), &b);
        EXPECT_EQ(ra, rb) << t;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << t;
    }
}

// Whole-number texts are converted straight from their integer.
TEST_F(Fn, ValOfWholeTextsIsTheGeneralConversion)
{
    std::vector<std::string> texts = {"0", "7", "-7", "+7", "10", "-10", "100", "99", "1000000",
                                      "123456789", "-123456789", "+123456789", "999999999",
                                      "-999999999", "100000000", "120000000", "5050", "007",
                                      "-007", "-0", "+0", "00", "1234567890", "-1234567891",
                                      "1", "+", "-", "1-", "12a"};
    // Runs through 1, 10, 73, 514 and so on, which gives numbers of growing length. The value
    // times ten adds a trailing zero and reaches ten digits.
    for (int64_t v = 1; v < 1000000000; v = v * 7 + 3) {
        texts.push_back(std::to_string(v));
        texts.push_back("-" + std::to_string(v));
        texts.push_back(std::to_string(v * 10));
    }
    expect_general_conversions(texts);
}

// Texts of digits with a point are converted straight from the integer of
// their digits as well (up to 14 digits and beyond, the point anywhere,
// leading and trailing zeros, both signs, zeros of either sign).
TEST_F(Fn, ValOfTextsWithAPointIsTheGeneralConversion)
{
    std::vector<std::string> texts = {".5", "-.5", "+.5", "5.", "-5.", "0.5", "00.50", "-0.0", "0.0",
                                      "+0.", ".", "-.", "1.2.3", "1.5a", "1.5E2", ".00000000000001",
                                      "12345678901234.", "1234567890123.4", ".12345678901234",
                                      "123456789012345.", "1234567890123.45", "99999999999999.",
                                      "-9999999.9999999", "0000000000000.1", "100.00", "-120.50"};
    std::mt19937 rng(2718);
    for (int n = 0; n < 20000; n++) {
        // One to 16 digits, so that texts on both sides of the 14 digits of a DEC occur.
        int nd = 1 + (int)(rng() % 16);
        std::string dg;
        for (int i = 0; i < nd; i++)
            dg += (char)('0' + rng() % 10);
        if (rng() % 4 == 0)
            dg.back() = '0';
        // The point may stand at 0 or nd too, giving texts such as ".12" and "12.".
        int at = (int)(rng() % (nd + 1));
        std::string t = (rng() % 3 == 0 ? "-" : rng() % 5 == 0 ? "+" : "") + dg.substr(0, at) + "." + dg.substr(at);
        texts.push_back(t);
    }
    expect_general_conversions(texts);
}

TEST_F(Fn, SysId)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char host[256];
    gethostname(host, sizeof host);
    // The letters are case-sensitive: "n" is accepted below, "N" is not.
    check({{"SYSID$(\"x\")", "E19"}, {"SYSID$(\"N\")", "E19"}});
    EXPECT_EQ(show("SYSID$(\"s\")"), "\"" + std::string(u.sysname) + "\"");
    EXPECT_EQ(show("SYSID$(\"m\")"), "\"" + std::string(u.machine) + "\"");
    EXPECT_EQ(show("SYSID$(\"r\")"), "\"" + std::string(u.release) + "\"");
    EXPECT_EQ(show("SYSID$(\"n\")"), "\"" + std::string(host).substr(0, 80) + "\"");
    std::string all = show("SYSID$(\"\")");
    EXPECT_EQ(all, show("SYSID$(\"all\")"));
    EXPECT_EQ(all.find("\"" + std::string(u.sysname) + " " + std::string(host).substr(0, 80) + " "), 0u);
    std::string id = show("SYSID$(\"i\")");
    EXPECT_GT(id.size(), 2u);
    // id still has its quotes. Dropping the opening one leaves id.size() - 1 characters, which
    // must be the end of the full text, closing quote included.
    EXPECT_EQ(all.substr(all.size() - id.size() + 1), id.substr(1));
    setenv("KV_SYSID", "ABC", 1);
    EXPECT_EQ(show("SYSID$"), "\"ABC\"");
    // Has to come before the last check, which expects the host name, cut to 20 characters, when
    // the variable is not set.
    unsetenv("KV_SYSID");
    EXPECT_EQ(show("SYSID$"), "\"" + std::string(host).substr(0, 20) + "\"");
}

TEST_F(Fn, DateAndTime)
{
    // A text of 255 characters is the longest result accepted; 256 is error 19, as is an empty
    // format for DATE$.
    check({{"DATE$(\"\")", "E19"}, {"TIME$(\"%%\")", "\"%\""}, {"LEN(DATE$(\"%Y\"))", "i4"},
           {"LEN(DATE$)", "i8"}, {"LEN(TIME$)", "i8"}, {"TIME$(RPT$(\"X\",256))", "E19"},
           {"LEN(TIME$(RPT$(\"X\",255)))", "i255"}});
    // invalid conversions are tolerated
    EXPECT_NE(show("DATE$(\"%Q\")"), "E19");
}

TEST_F(Fn, LengthsThatCannotFit)
{
    // Too long for the heap: 2 before anything is taken.
    int32_t avail = heap.avail;
    // The lengths need 64 bits: 1000 * 2147483647 and 2 * 2000000000 both exceed the largest
    // 32-bit integer, and a wrapped product could look like a length that fits.
    check({{"RPT$(RPT$(\"X\",1000),2147483647)", "E2"}, {"RPT$(\"AB\",2000000000)", "E2"},
           {"LEN(RPT$(\"AB\",1000)&RPT$(\"C\",5))", "i2005"}});
    // The rows leave temporaries behind, so they are released before the free space is compared.
    free_temps();
    EXPECT_EQ(heap.avail, avail);
    RES big{};
    // Cut to 32 bits, this length would be negative and could slip past a test for too large a
    // value.
    int e = catch_error([&] { str_new(&big, (int64_t)INT32_MAX + 5); });
    EXPECT_EQ(e, 2);
    e = catch_error([&] { str_new(&big, (int64_t)heap.avail * 4 + 1); });
    EXPECT_EQ(e, 2);
    EXPECT_EQ(heap.avail, avail);
}

TEST(Md5, Rfc1321Suite)
{
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) {
        // 32 hexadecimal digits and the terminating zero.
        char hex[33];
        md5_hex(c.in, strlen(c.in), hex);
        EXPECT_STREQ(hex, c.want) << c.in;
    }
    // Fed in pieces of every size, the digest is the same.
    std::string s(300, 0);
    // The data contains zero bytes, the first one included, so the digest has to go by the length
    // passed in.
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (char)(i * 7);
    uint8_t one[16];
    md5_digest(s.data(), s.size(), one);
    // The steps run from 1 to 118 and so lie on both sides of the 64-byte block of MD5; most do
    // not divide 300, which leaves a shorter last piece.
    for (size_t step = 1; step < 130; step += 13) {
        MD5_CTX c;
        md5_init(&c);
        for (size_t i = 0; i < s.size(); i += step)
            md5_update(&c, s.data() + i, std::min(step, s.size() - i));
        uint8_t d[16];
        md5_final(d, &c);
        EXPECT_EQ(memcmp(d, one, 16), 0) << step;
    }
}

}  // namespace
