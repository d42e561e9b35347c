// PRINT, DISP, LDISP and the printer statements, compiled from source
// lines and run by the statement loop; printed bytes are read back through
// a pipe into a file.
#include "codegen.h"
#include "crthnd.h"
#include "device.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kwcodes.h"
#include "nutil.h"
#include "output.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs short BASIC programs through the compiler and statement loop, then compares the bytes or
// screen cells they leave with exact expected text. Each start gets its own temporary folder, an
// empty program, reset printers and a fresh screen buffer, because the code under test keeps its
// state in globals. A program is entered line by line, prepared and run until an error number ends
// it; pipe output is collected only after the printers are reset. A few tests skip the program and
// hand a statement handler a hand-built array of code words.
class Print : public ::testing::Test {
protected:
    fs::path dir, old;
    static void SetUpTestSuite()
    {
        heap_init();
        skeywd_init();
        pkeywd_init();
        init_msg_defaults();
    }
    // Some tests start afresh in the middle by calling SetUp again: the
    // screen buffer and the folder of the previous start go first.
    static void free_screen()
    {
        // The first start has no buffer yet. Otherwise the text lines go first, then the header
        // line at b_linep, then the buffer that points to it.
        if (!curbp)
            return;
        buf_clear(curbp);
        std::free(curbp->b_linep);
        std::free(curbp);
        curbp = nullptr;
    }
    void SetUp() override
    {
        // Kept from the first start only: on a restart the current folder is already the temporary
        // one, and saving it would lose the way back.
        if (old.empty())
            old = fs::current_path();
        // A folder still named here means SetUp was called without TearDown, so the process steps
        // out of it before it is deleted.
        if (!dir.empty()) {
            fs::current_path(old);
            fs::remove_all(dir);
        }
        free_screen();
        // mkdtemp overwrites the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/disply_XXXXXX";
        dir = mkdtemp(tmpl);
        fs::current_path(dir);
        seg_make_current(nullptr);
        while (root_segment)
            kv__del_segment(root_segment);
        reset_heap(4);
        num_format = 0;
        err_no = err_line = 0;
        err_pending = 0;
        reset_printers();
        curbp = buf_create();
        curbp->w_nrows = 24;
    }
    void TearDown() override
    {
        reset_printers();
        seg_make_current(nullptr);
        while (root_segment)
            kv__del_segment(root_segment);
        free_screen();
        fs::current_path(old);
        if (!dir.empty())
            fs::remove_all(dir);
        // An empty path marks the folder as gone. Table tests call TearDown themselves and the
        // framework calls it once more, and that second call must not remove anything.
        dir.clear();
    }
    // Selects a pipe into the file "out" as the PRINTER IS device, enters
    // the lines as a program and runs it; returns the error that ended the
    // run (5: past the last line).
    int run(const std::vector<std::string>& lines, bool to_pipe = true, int width = PRT_NOOPT)
    {
        // With to_pipe false the device chosen by the caller, or by the program itself, stays in
        // force.
        if (to_pipe) {
            std::string cmd = "|cat > out";
            prt_target t{1, 0, cmd.data(), (int)cmd.size(), width, PRT_NOOPT, 0};
            EXPECT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
        }
        for (auto& l : lines) {
            int r = enter_line(l.data(), (int)l.size(), 0);
            EXPECT_EQ(r, 1) << l << ": " << cg_errmsg;
            if (r != 1)
                return -1;
        }
        // Errors met while the program is prepared come back negated, and a rejected line gives
        // -1, so neither can be mistaken for the positive error number of a run.
        jmp_frame f("test");
        int e;
        {
            jmp_save keep(cur_jmp, &f);
            e = frame_run(f, [] { enter_segment(root_segment, nullptr, 0); });
        }
        if (e)
            return -e;
        jmp_frame idle("idle");
        jmp_save keep(idle_jmp, &idle);
        // The start is read from cur_code only after enter_segment has run. The loop's outcome is
        // then taken from err_no, which SetUp cleared, and not from frame_run's result.
        nextline = cur_code;
        frame_run(idle, [] { run_loop(); });
        return err_no;
    }
    std::string printed()
    {
        // The pipe has to be finished before the file is read, or bytes still on their way through
        // cat would be missing.
        reset_printers();
        std::ifstream in(dir / "out", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs one numbered PRINT program and returns what it printed.
    std::string print(const std::vector<std::string>& lines, int want_err = 5, int width = PRT_NOOPT)
    {
        EXPECT_EQ(run(lines, true, width), want_err);
        return printed();
    }
};

const std::string CRLF = "\r\n";

TEST_F(Print, ItemsSeparatorsAndZones)
{
    // A comma moves to the next zone of 20 columns: " 1 " takes 3, so 17 spaces follow. Numbers
    // carry a sign column in front and a space behind, which is why 1;2 shows two spaces between
    // the digits. A trailing comma pads the zone but ends no line.
    struct {
        const char* line;
        std::string out;
    } cases[] = {
        {"10 PRINT 1,2", " 1 " + std::string(17, ' ') + " 2 " + CRLF},
        {"10 PRINT 1;2", " 1  2 " + CRLF},
        {"10 PRINT \"A\";\"B\"", "AB" + CRLF},
        {"10 PRINT", CRLF},
        {"10 PRINT ,\"X\"", std::string(20, ' ') + "X" + CRLF},
        {"10 PRINT \"A\",,\"B\"", "A" + std::string(39, ' ') + "B" + CRLF},
        {"10 PRINT \"A\",", "A" + std::string(19, ' ')},
        {"10 PRINT 1.5;1E20;.25", " 1.5  1E+20  .25 " + CRLF},
    };
    for (auto& c : cases) {
        SetUp();
        EXPECT_EQ(print({c.line}), c.out) << c.line;
        TearDown();
    }
}

TEST_F(Print, PrintFunctions)
{
    // TAB counts columns from 1, so TAB(10) writes 9 spaces; after "ABC" column 2 is already
    // passed, and the tab starts a new line first. LIN(n) gives one carriage return and n line
    // feeds, so LIN(0) only returns to the line's start.
    struct {
        const char* line;
        std::string out;
    } cases[] = {
        {"10 PRINT TAB(10);\"X\"", std::string(9, ' ') + "X" + CRLF},
        {"10 PRINT TAB(10)", std::string(9, ' ') + CRLF},
        {"10 PRINT TAB(10);", std::string(9, ' ')},
        {"10 PRINT \"ABC\";TAB(2);\"D\"", "ABC" + CRLF + " D" + CRLF},
        {"10 PRINT SPA(3);\"X\"", "   X" + CRLF},
        {"10 PRINT LIN(2)", "\r\n\n" + CRLF},
        {"10 PRINT LIN(0);\"X\"", "\rX" + CRLF},
        {"10 PRINT \"A\";PAGE", "A\f" + CRLF},
    };
    for (auto& c : cases) {
        SetUp();
        EXPECT_EQ(print({c.line}), c.out) << c.line;
        TearDown();
    }
}

TEST_F(Print, VariablesAndElements)
{
    // B$[2] runs from the second character to the end, so "txt" gives "xt".
    EXPECT_EQ(print({"10 DIM B$[10],C(2)", "20 A=5", "30 B$=\"txt\"", "40 C(1)=7", "50 INTEGER I",
                     "60 I=3", "70 PRINT A;B$;C(1);I;B$[2]"}),
              " 5 txt 7  3 xt" + CRLF);
}

TEST_F(Print, LineContinuesAfterSemicolon)
{
    EXPECT_EQ(print({"10 PRINT 1;", "20 PRINT 2"}), " 1  2 " + CRLF);
}

TEST_F(Print, Arrays)
{
    EXPECT_EQ(print({"10 DIM A(3)", "20 A(1)=1", "30 A(3)=3", "40 PRINT A(*)", "50 PRINT A(*);",
                     "60 PRINT", "70 PRINT A(*),\"X\""}),
              " 0 " + CRLF + " 1 " + CRLF + " 0 " + CRLF + " 3 " + CRLF + " 0  1  0  3 " + CRLF +
                  " 0 " + CRLF + " 1 " + CRLF + " 0 " + CRLF + " 3 " + CRLF + "X" + CRLF);
}

TEST_F(Print, NumberFormatsAndWidth)
{
    EXPECT_EQ(print({"10 FIXED 2", "20 PRINT .5;3"}), " .50  3.00 " + CRLF);
    // Clears the FIXED 2 format and the earlier output.
    SetUp();
    // At width 20 a string is split, 25 letters into 20 and 5, but a number is kept whole: 15
    // letters plus the 7 characters of " 12345 " make 22, so the number moves to the next line.
    EXPECT_EQ(print({"10 PRINT \"ABCDEFGHIJKLMNOPQRSTUVWXY\"", "20 PRINT \"ABCDEFGHIJKLMNO\";12345"}, 5, 20),
              "ABCDEFGHIJKLMNOPQRST" + CRLF + "UVWXY" + CRLF + "ABCDEFGHIJKLMNO" + CRLF + " 12345 " + CRLF);
}

TEST_F(Print, PrinterFunctionsAndRequest)
{
    // V starts as 5 so that the printed 0 proves REQUEST stored a result. The request for 77 then
    // ends the run with 132.
    EXPECT_EQ(print({"10 PRINT MAPPNTR$(9);MAPPNTR$(8);MAPPNTR$(77)", "20 PRINT PNTR", "25 V=5",
                     "30 REQUEST 8,V", "40 PRINT V", "45 RELEASE 8", "50 REQUEST 77,V"},
                    132),
              "INTERNALCRTNONEXISTENT" + CRLF + "-3 " + CRLF + " 0 " + CRLF);
    SetUp();
    EXPECT_EQ(print({"10 PRINT MAPPNTR$(1000)"}, 130), "");
    SetUp();
    EXPECT_EQ(print({"10 RELEASE 1000"}, 130), "");
}

TEST_F(Print, InternalDeviceDiscards)
{
    prt_target t{0, SC_INTERNAL, nullptr, 0, PRT_NOOPT, PRT_NOOPT, 0};
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    EXPECT_EQ(run({"20 PRINT \"gone\"", "30 PRINT PNTR"}, false), 5);
    EXPECT_EQ(stprsc, SC_INTERNAL);
    // The discarded text must not have created a file either.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Print, BrokenPipeRaises133AndTheRunCanGoOn)
{
    std::string cmd = "|true";
    prt_target t{1, 0, cmd.data(), (int)cmd.size(), PRT_NOOPT, PRT_NOOPT, 0};
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    // More than a pipe holds, so the writes must meet the ended command.
    std::string item = "\"" + std::string(150, 'x') + "\"";
    std::vector<std::string> prog;
    // Each line prints 300 characters, so the program offers at least 90,000 bytes, against the 64
    // KiB a Linux pipe normally holds.
    for (int i = 1; i <= 300; i++)
        prog.push_back(std::to_string(i) + " PRINT " + item + ";" + item);
    EXPECT_EQ(run(prog, false), 133);
    EXPECT_LT(line_no, 300);  // stopped where the write failed
}

// The selection statements read a device word or an expression, then
// options, each a word with its delimiter or a word and a number.
TEST_F(Print, SelectionStatementWords)
{
    uint16_t code[] = {(uint16_t)KW_SDROM, (uint16_t)KW_DEV_STDERR, (uint16_t)KW_COMMA,
                       (uint16_t)KW_DEV_TRANSPARENT, (uint16_t)KW_EOL};
    line = code;
    EXPECT_EQ(xprinter_is(0), 0);
    EXPECT_EQ(stprsc, SC_STDERR);
    // The handler must consume all five words, the end-of-line word included.
    EXPECT_EQ(line, code + 5);
    pstatus* r = prt_find(SC_STDERR);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->transparent, 1);
    uint16_t code2[] = {(uint16_t)KW_SDROM, (uint16_t)KW_DEV_STDOUT, (uint16_t)KW_EOL};
    line = code2;
    EXPECT_EQ(xsystem_printer_is(0), 0);
    EXPECT_EQ(sysprsc, SC_STDOUT);
    EXPECT_EQ(xprinter_sync(0), 0);
}

TEST_F(Print, SelectionStatements)
{
    EXPECT_EQ(run({"10 PRINTER IS \"|cat > out\",WIDTH(20)", "20 PRINT \"ABCDEFGHIJKLMNOPQRSTUVWXY\"",
                   "30 SYSTEM PRINTER IS STDERR,TRANSPARENT", "40 PRINT ALL IS 9", "50 PRINTER SYNC",
                   "60 PRINTER IS \"|cat > out2\"", "70 PRINT \"2\""}, false),
              5);
    EXPECT_EQ(sysprsc, SC_STDERR);
    EXPECT_EQ(prallsc, SC_INTERNAL);
    pstatus* r = prt_find(SC_STDERR);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->transparent, 1);
    // printed() resets the printers, which also completes "out2" before it is read below.
    EXPECT_EQ(printed(), "ABCDEFGHIJKLMNOPQRST" + CRLF + "UVWXY" + CRLF);
    std::ifstream in2(dir / "out2", std::ios::binary);
    std::stringstream ss2;
    ss2 << in2.rdbuf();
    EXPECT_EQ(ss2.str(), "2" + CRLF);  // the second pipe took over from the first
    SetUp();
    EXPECT_EQ(run({"10 PRINTER IS \"|cat > F\"", "20 PRINT \"HI\"", "30 PRINTER IS 8"}, false), 5);
    std::ifstream in(dir / "F", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "HI" + CRLF);
    SetUp();
    EXPECT_EQ(run({"10 PRINTER IS 1000"}, false), 130);
    SetUp();
    EXPECT_EQ(run({"10 PRINTER IS 8,WIDTH(40)"}, false), 5);
    EXPECT_EQ(crthnd_width, 40);
    SetUp();
    // The expected 19 is the error number from err_no, and the refused statement must leave the
    // earlier device selected.
    EXPECT_EQ(run({"10 PRINTER IS 9,WIDTH(19)"}, false), 19);
    EXPECT_EQ(stprsc, CRT);
}

// The report writer counts printed lines (operation 0) and may refuse a
// change of the PRINTER IS device (operation 2).
static int rw_lines, rw_refuse;
// A nonzero answer to operation 2 becomes the error the selecting statement returns.
static int rw_hook(int op, int selcd)
{
    if (op == 0 && selcd == SC_PRINTER_IS)
        rw_lines++;
    return op == 2 ? rw_refuse : 0;
}

TEST_F(Print, ReportWriterCountsLinesAndMayRefuseASelection)
{
    rw_lines = rw_refuse = 0;
    out_rw_hook = rw_hook;
    EXPECT_EQ(print({"10 PRINT 1", "20 PRINT 2;", "30 PRINT LIN(2)"}), " 1 " + CRLF + " 2 \r\n\n" + CRLF);
    // PRINT 1 ends one line, PRINT 2; none, LIN(2) two, and the end of the last statement one
    // more.
    EXPECT_EQ(rw_lines, 4);
    rw_refuse = 1007;
    uint16_t code[] = {(uint16_t)KW_SDROM, (uint16_t)KW_DEV_STDOUT, (uint16_t)KW_EOL};
    line = code;
    EXPECT_EQ(xprinter_is(0), 1007);
    EXPECT_EQ(stprsc, CRT);
    // Neither SetUp nor TearDown clears this global hook, so it would stay active in later tests.
    out_rw_hook = nullptr;
}

TEST_F(Print, DispAndLdispGoToTheScreen)
{
    EXPECT_EQ(run({"10 DISP \"X\",", "20 DISP \"Y\"", "30 LDISP \"Z\";", "40 DISP TAB(85);\"W\""}, false), 5);
    std::vector<std::string> v;
    // The lines form a ring through b_linep, a header that holds no text, so the walk ends on
    // returning to it. The mask keeps only the character part of each cell.
    for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp) {
        std::string s;
        for (int i = 0; i < lp->l_used; i++)
            s += (char)(lp->l_text[i] & CELL_CHAR);
        v.push_back(s);
    }
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], "X" + std::string(19, ' ') + "Y" + std::string(19, ' '));
    // TAB(85) lands on column 5, which is 85 less 80, so three spaces separate Z in column 1 from
    // W.
    EXPECT_EQ(v[1], "Z   W" + std::string(15, ' '));  // LDISP ended by ';' leaves the cursor after Z
}

}  // namespace
