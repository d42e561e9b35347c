// Printer handler and printer selection: the bytes that reach a pipe, a
// spool file or the discard device for each kind of request.
#include "device.h"
#include "output.h"
#include "prthnd.h"
#include "uconfig.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

class Printer : public ::testing::Test {
protected:
    std::unique_ptr<scratch_dir> scratch;
    fs::path dir, old;
    void SetUp() override
    {
        old = fs::current_path();
        scratch = std::make_unique<scratch_dir>("prthnd");
        dir = scratch->path();
        fs::current_path(dir);
        reset_printers();
    }
    void TearDown() override
    {
        reset_printers();
        fs::current_path(old);
        scratch.reset();
    }
    static std::string slurp(const char* name)
    {
        std::ifstream in(name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static prt_target str_target(const std::string& s, int width = PRT_NOOPT, int transparent = 0)
    {
        static std::string keep;
        keep = s;
        return {1, 0, keep.data(), (int)keep.size(), width, PRT_NOOPT, transparent};
    }
    static prt_target code_target(int sc, int width = PRT_NOOPT)
    {
        return {0, sc, nullptr, 0, width, PRT_NOOPT, 0};
    }
    static int out(const std::string& s, int mode, int wrap = 0)
    {
        return output(s.data(), (int)s.size(), SC_PRINTER_IS, mode, wrap, 1);
    }
    static int ctl(int mode, int n = 0)
    {
        return output(nullptr, n, SC_PRINTER_IS, mode, 0, 1);
    }
    // Selects a pipe into the file "out", for the bytes a printer gets.
    void pipe_on(int width = PRT_NOOPT)
    {
        prt_target t = str_target("|cat > out", width);
        ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
        ASSERT_EQ(stprsc, SC_PRINTER_IS);
    }
    std::string pipe_off()
    {
        prt_target t = code_target(CRT);
        EXPECT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
        return slurp("out");
    }
};

TEST_F(Printer, ZonesAndSeparators)
{
    pipe_on();
    // PRINT 1,2 then PRINT 1;2
    EXPECT_EQ(out(" 1 ", OM_ZONE), 0);
    EXPECT_EQ(out(" 2 ", OM_NEWLINE), 0);
    EXPECT_EQ(out(" 1 ", OM_TEXT), 0);
    EXPECT_EQ(out(" 2 ", OM_NEWLINE), 0);
    // text ending on a zone boundary gets no blanks; an empty zone request
    // at column 0 gives a whole zone
    EXPECT_EQ(out(std::string(20, 'A'), OM_ZONE), 0);
    EXPECT_EQ(out("B", OM_NEWLINE), 0);
    EXPECT_EQ(ctl(OM_ZONE), 0);
    EXPECT_EQ(out("C", OM_NEWLINE), 0);
    // an empty line
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), " 1 " + std::string(17, ' ') + " 2 \r\n" + " 1  2 \r\n" +
                              std::string(20, 'A') + "B\r\n" + std::string(20, ' ') + "C\r\n\r\n");
}

TEST_F(Printer, PrintFunctions)
{
    pipe_on();
    EXPECT_EQ(ctl(OM_TAB, 10), 0);  // TAB(10);"X"
    EXPECT_EQ(out("X", OM_NEWLINE), 0);
    EXPECT_EQ(ctl(OM_CR), 0);  // LIN(2)
    EXPECT_EQ(ctl(OM_LF), 0);
    EXPECT_EQ(ctl(OM_LF), 0);
    EXPECT_EQ(out("AB", OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_SPA, 3), 0);
    EXPECT_EQ(out("C", OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_TAB, 3), 0);  // column passed: new line first
    EXPECT_EQ(out("D", OM_NEWLINE), 0);
    EXPECT_EQ(ctl(OM_TAB, 0), 0);  // nothing
    EXPECT_EQ(ctl(OM_FF), 0);
    EXPECT_EQ(pipe_off(), std::string(9, ' ') + "X\r\n" + "\r\n\n" + "AB   C\r\n  D\r\n\f");
}

TEST_F(Printer, WidthWrapsAndFoldsTab)
{
    pipe_on(20);
    EXPECT_EQ(out(std::string(15, 'a'), OM_TEXT), 0);
    EXPECT_EQ(out(" 12345 ", OM_TEXT, 1), 0);  // does not fit: new line first
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    EXPECT_EQ(ctl(OM_TAB, 25), 0);  // folds to column 5
    EXPECT_EQ(out("T", OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_TAB, 25), 0);  // column 5 already reached: new line
    EXPECT_EQ(out("U", OM_NEWLINE), 0);
    EXPECT_EQ(out(std::string(25, 'w'), OM_NEWLINE), 0);  // counted characters wrap at the width
    EXPECT_EQ(out(std::string(15, 'z'), OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_SPA, 10), 0);  // at most up to the width
    EXPECT_EQ(out("y", OM_ZONE), 0);  // y itself starts the new line
    EXPECT_EQ(out("v", OM_ZONE), 0);  // width reached: v starts a new line
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), std::string(15, 'a') + "\r\n 12345 \r\n" + "    T\r\n    U\r\n" +
                              std::string(20, 'w') + "\r\n" + std::string(5, 'w') + "\r\n" +
                              std::string(15, 'z') + std::string(5, ' ') + "\r\ny" +
                              std::string(19, ' ') + "\r\nv" + std::string(19, ' ') + "\r\n");
}

// Whole lines of plain text, as most printing gives them, beside what
// changes how a line is written: a margin (the report writer's), a line
// that fills the width exactly or passes it, underlining and the line-draw
// set left on before the text, and a line longer than the handler's buffer.
TEST_F(Printer, PlainLinesBesideMarginsWidthAndEnhancements)
{
    pipe_on(20);
    EXPECT_EQ(out("plain", OM_NEWLINE), 0);
    EXPECT_EQ(out(std::string(20, 'f'), OM_NEWLINE), 0);  // fills the width
    EXPECT_EQ(out(std::string(21, 'g'), OM_NEWLINE), 0);  // passes it
    EXPECT_EQ(out("ab", OM_TEXT), 0);
    EXPECT_EQ(out(std::string(18, 'h'), OM_NEWLINE), 0);  // fills the rest
    // Underlining on: the line ends with it and the command that ends it
    // comes after the line end. The line-draw set changes only bytes from
    // 128 up.
    EXPECT_EQ(out("\x84", OM_TEXT), 0);
    EXPECT_EQ(out("under", OM_NEWLINE), 0);
    EXPECT_EQ(out("\x93", OM_TEXT), 0);
    EXPECT_EQ(out("draw", OM_NEWLINE), 0);
    pstatus* ps = prt_find(stprsc);
    ASSERT_NE(ps, nullptr);
    ps->margin = 3;
    EXPECT_EQ(out("margin", OM_NEWLINE), 0);
    EXPECT_EQ(out("wide margin text here", OM_NEWLINE), 0);
    ps->margin = 0;
    EXPECT_EQ(out("end", OM_NEWLINE), 0);
    std::string want = "plain\r\n" + std::string(20, 'f') + "\r\n" + std::string(20, 'g') + "\r\ng\r\n" +
                       "ab" + std::string(18, 'h') + "\r\n" + "\x1b&dDunder\r\n" +
                       "\x1b&d@draw\r\n" + "   margin\r\n" +
                       "   wide margin text \r\n   here\r\n" + "end\r\n";
    EXPECT_EQ(pipe_off(), want);

    pipe_on();
    std::string longer(3000, 'L');
    for (int i = 0; i < 3000; i += 7)
        longer[(size_t)i] = (char)('a' + i % 26);
    EXPECT_EQ(out(longer, OM_NEWLINE), 0);
    EXPECT_EQ(out("after", OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), longer + "\r\nafter\r\n");
}

// Pieces of a line, as PRINT items and PRINT USING fields give them: those
// that fit go into the buffer as they stand; one that reaches the width
// exactly, passes it by a byte, starts a line with a margin, holds a
// control or high byte, or no longer fits the buffer is written as every
// other request is.
TEST_F(Printer, PiecesOfALineBesideWidthMarginAndBuffer)
{
    pipe_on(20);
    EXPECT_EQ(out("abc", OM_TEXT), 0);
    EXPECT_EQ(out(std::string(17, 'd'), OM_TEXT), 0);  // reaches the width
    EXPECT_EQ(out("e", OM_TEXT), 0);                   // past it: a new line
    EXPECT_EQ(out(std::string(18, 'f'), OM_TEXT), 0);
    EXPECT_EQ(out("gh", OM_TEXT), 0);  // passes the width by a byte
    EXPECT_EQ(out("i\x07j", OM_TEXT), 0);  // a control byte takes no column
    EXPECT_EQ(out("\x84u", OM_TEXT), 0);   // underlining on
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    pstatus* ps = prt_find(stprsc);
    ASSERT_NE(ps, nullptr);
    ps->margin = 2;
    EXPECT_EQ(out("mm", OM_TEXT), 0);  // at column 0: the margin first
    EXPECT_EQ(out("nn", OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    ps->margin = 0;
    // DEL takes no column either, alone or among printable bytes.
    EXPECT_EQ(out("\x7f", OM_TEXT), 0);
    EXPECT_EQ(out(std::string(19, 'k'), OM_TEXT), 0);
    EXPECT_EQ(out("l", OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    EXPECT_EQ(out(std::string(9, 'o') + "\x7f" + std::string(10, 'o'), OM_TEXT), 0);
    EXPECT_EQ(out("p", OM_TEXT), 0);
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), "abc" + std::string(17, 'd') + "\r\ne" + std::string(18, 'f') + "g\r\nhi\x07j" +
                              "\x1b&dDu\r\n\x1b&d@  mmnn\r\n\x7f" + std::string(19, 'k') + "l\r\n" +
                              std::string(9, 'o') + "\x7f" + std::string(10, 'o') + "p\r\n");

    pipe_on();
    std::string want;
    for (int i = 0; i < 300; i++) {
        std::string piece(1 + i % 11, (char)('a' + i % 26));
        EXPECT_EQ(out(piece, OM_TEXT), 0);
        want += piece;
    }
    EXPECT_EQ(ctl(OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), want + "\r\n");
}

TEST_F(Printer, WideNumberAtLineStartLeavesNoEmptyLine)
{
    pipe_on(20);
    EXPECT_EQ(out(" 1.2345678901234E+99 ", OM_NEWLINE, 1), 0);
    EXPECT_EQ(pipe_off(), std::string(" 1.2345678901234E+99") + "\r\n \r\n");
}

TEST_F(Printer, ZoneBeyondWidthStartsNewLine)
{
    pipe_on(30);
    EXPECT_EQ(out("abc", OM_ZONE), 0);   // to column 20
    EXPECT_EQ(out("d", OM_ZONE), 0);     // 19 more would pass 30: new line
    EXPECT_EQ(out("e", OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), "abc" + std::string(17, ' ') + "d\r\ne\r\n");
}

TEST_F(Printer, ControlCodesOnAPrinter)
{
    pipe_on();
    EXPECT_EQ(out("\x84WORD\x80 x", OM_NEWLINE), 0);
    EXPECT_EQ(out("\x93\xC1\x94\xC1\x95\xC1", OM_NEWLINE), 0);
    EXPECT_EQ(out("\x84U", OM_NEWLINE), 0);  // underline ends with the line
    EXPECT_EQ(out("a\tb\x08", OM_TEXT), 0);    // tab uncounted, backspace back one
    EXPECT_EQ(ctl(OM_ZONE), 0);
    EXPECT_EQ(out("c", OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), std::string("\x1b&dDWORD\x1b&d@ x\r\n") + "\x0e\x41\x0f\xC1 \r\n" +
                              "\x1b&dDU\r\n\x1b&d@" + "a\tb\x08" + std::string(19, ' ') + "c\r\n");
}

TEST_F(Printer, TransparentPassesHighBytes)
{
    prt_target t = str_target("|cat > out", PRT_NOOPT, 1);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    EXPECT_EQ(out("\x84W\x93\xC1", OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), "\x84W\x93\xC1\r\n");
}

TEST_F(Printer, SpoolFileKeepsControlBytesAndAppends)
{
    prt_target t = str_target("SPOOL");
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    EXPECT_EQ(out("\x84WORD\x80", OM_NEWLINE), 0);
    EXPECT_EQ(out("\x93\xC1", OM_NEWLINE), 0);
    EXPECT_EQ(printer_sync(), 0);  // the lines reach the file
    EXPECT_EQ(slurp("SPOOL.DATA"), "\x84WORD\x80\r\n\x93\xC1\r\n");
    prt_target crt = code_target(CRT);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &crt), 0);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    EXPECT_EQ(out("\x84more", OM_NEWLINE), 0);  // underline left on: 0x80 after the line
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &crt), 0);
    EXPECT_EQ(slurp("SPOOL.DATA"), "\x84WORD\x80\r\n\x93\xC1\r\n\x84more\r\n\x80");
}

// Blanks to a zone, SPA and TAB, and the texts before them, beside every
// width and margin: the bytes a printer gets are those of a model that
// puts one byte at a time (the margin before the first byte of a line,
// a new line when the width is reached), whatever the buffer held before.
TEST_F(Printer, ZonesSpacesAndTabsAsOneByteAtATime)
{
    for (int width : {-1, 20, 23, 45, 264}) {
        for (int margin : {0, 2, 9}) {
            SCOPED_TRACE("width " + std::to_string(width) + ", margin " + std::to_string(margin));
            pipe_on(width == -1 ? PRT_NOOPT : width);
            pstatus* ps = prt_find(stprsc);
            ASSERT_NE(ps, nullptr);
            ASSERT_EQ(ps->width, width);
            ps->margin = margin;
            std::string want;
            int col = 0;
            auto crlf = [&] {
                want += "\r\n";
                col = 0;
            };
            auto counted = [&](char b) {
                if (col == 0)
                    for (; col < margin; )
                        want += ' ', col++;
                if (width != -1 && col >= width) {
                    crlf();
                    if (margin < width)
                        for (; col < margin;)
                            want += ' ', col++;
                }
                want += b;
                col++;
            };
            uint32_t seed = 12345u + (uint32_t)(width * 31 + margin);
            auto draw = [&](uint32_t n) {
                seed = seed * 1103515245u + 12345u;
                return (seed >> 8) % n;
            };
            for (int step = 0; step < 700; step++) {
                std::string text((size_t)draw(4) * draw(12), (char)('a' + step % 26));
                int kind = (int)draw(6);
                if (kind == 0) {
                    EXPECT_EQ(out(text, OM_ZONE), 0);
                    for (char b : text)
                        counted(b);
                    int n = 20 - col % 20;
                    if (!(text.size() > 0 && n == 20)) {
                        if (width != -1 && width - col < n)
                            crlf();
                        else
                            while (n-- > 0)
                                counted(' ');
                    }
                } else if (kind == 1) {
                    int n = (int)draw(40);
                    EXPECT_EQ(ctl(OM_SPA, n), 0);
                    for (int i = 0; i < n && !(width != -1 && col >= width); i++)
                        counted(' ');
                } else if (kind == 2) {
                    int n = (int)draw(60);
                    EXPECT_EQ(ctl(OM_TAB, n), 0);
                    if (n > 0) {
                        int usable = (width == -1 ? 264 : width) - margin;
                        if (usable > 0)
                            while (n > usable)
                                n -= usable;
                        if (col >= n)
                            crlf();
                        int c = col > 0 ? col - margin : 0;
                        for (int i = n - c - 1; i > 0; i--)
                            counted(' ');
                    }
                } else if (kind == 3) {
                    EXPECT_EQ(out(text, OM_NEWLINE), 0);
                    for (char b : text)
                        counted(b);
                    crlf();
                } else {
                    EXPECT_EQ(out(text, OM_TEXT), 0);
                    for (char b : text)
                        counted(b);
                }
            }
            EXPECT_EQ(out("", OM_NEWLINE), 0);
            crlf();
            ps->margin = 0;
            ASSERT_EQ(pipe_off(), want);
        }
    }
}

// A spool file's lines wait in the printer's buffer, as they would in its
// stream's: whenever the spool streams are flushed (before a file is
// opened, copied or a command started) the file holds every byte written
// so far, whatever lines, pieces and line controls filled the buffer and
// whichever other device took the buffer in between.
TEST_F(Printer, SpoolFileHoldsEveryByteWhenTheSpoolsAreFlushed)
{
    prt_target t = str_target("HELD");
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    prt_target p = str_target("|cat > out");
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &p), 0);
    std::string want, piped;
    for (int i = 0; i < 600; i++) {
        SCOPED_TRACE(i);
        std::string text((size_t)(1 + i * 37 % 1100), (char)('a' + i % 26));
        if (i % 5 == 4) {
            EXPECT_EQ(out(text, OM_TEXT), 0);
            want += text;
        } else {
            EXPECT_EQ(out(text, OM_NEWLINE), 0);
            want += text + "\r\n";
        }
        if (i % 7 == 3) {
            static const int modes[] = {OM_CR, OM_LF, OM_FF};
            static const char* ends[] = {"\r", "\n", "\f"};
            EXPECT_EQ(ctl(modes[i % 3]), 0);
            want += ends[i % 3];
        }
        if (i % 50 == 20) {
            EXPECT_EQ(output("pipe", 4, SC_PRINT_ALL_IS, OM_NEWLINE, 0, 1), 0);
            piped += "pipe\r\n";
        }
        if (i % 11 == 0) {
            dev_flush_spools();
            ASSERT_EQ(slurp("HELD.DATA"), want);
        }
    }
    EXPECT_EQ(res_printer(SC_PRINT_ALL_IS), 0);
    prallsc = CRT;
    EXPECT_EQ(slurp("out"), piped);
    prt_target crt = code_target(CRT);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &crt), 0);
    EXPECT_EQ(slurp("HELD.DATA"), want);
}

// A text goes into the buffer in runs of plain bytes; every other kind of
// byte, wherever it stands in a long text, must give what the same bytes
// give one request at a time.
TEST_F(Printer, EveryByteKindAnywhereInALongText)
{
    const unsigned char kinds[] = {0x00, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x1F, 0x20,
                                   0x7E, 0x7F, 0x80, 0x84, 0x8F, 0x92, 0x93, 0x94, 0x9F,
                                   0xA0, 0xC1, 0xFE, 0xFF};
    auto write_all = [&](const char* name, bool whole) {
        prt_target t = str_target(name, 20);
        ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
        for (int len : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19})
        for (unsigned char b : kinds)
            for (int at = 0; at < len; at++) {
                std::string text((size_t)len, 'a');
                text[(size_t)at] = (char)b;
                if (whole) {
                    ASSERT_EQ(out(text, OM_TEXT), 0);
                } else {
                    for (char ch : text)
                        ASSERT_EQ(out(std::string(1, ch), OM_TEXT), 0);
                }
                ASSERT_EQ(ctl(OM_NEWLINE), 0);
            }
        prt_target crt = code_target(CRT);
        ASSERT_EQ(set_printer(SC_PRINTER_IS, &crt), 0);
    };
    write_all("|cat > whole", true);
    write_all("|cat > parts", false);
    std::string whole = slurp("whole");
    EXPECT_GT(whole.size(), sizeof kinds * 20);
    EXPECT_EQ(whole, slurp("parts"));
    write_all("WHOLE", true);
    write_all("PARTS", false);
    EXPECT_EQ(slurp("WHOLE.DATA"), slurp("PARTS.DATA"));
}

TEST_F(Printer, DataFileIsNoSpoolFile)
{
    std::ofstream("DF.DATA", std::ios::binary) << "$$HP250$$\n" << std::string(22, '\0');
    prt_target t = str_target("DF");
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &t), 140);
    EXPECT_EQ(stprsc, CRT);
}

TEST_F(Printer, InternalDiscards)
{
    prt_target t = code_target(SC_INTERNAL);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    EXPECT_EQ(stprsc, SC_INTERNAL);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(out(std::string(30, 'x'), OM_NEWLINE), 0);
    EXPECT_EQ(printer_sync(), 0);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Printer, BrokenPipeGives133AndRecovers)
{
    prt_target t = str_target("|true");
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    int err = 0;
    for (int i = 0; i < 2000 && !err; i++)
        err = out(std::string(100, 'x'), OM_NEWLINE);
    EXPECT_EQ(err, 133);
    EXPECT_EQ(out("again", OM_NEWLINE), 133);
    prt_target crt = code_target(CRT);
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &crt), 0);
    EXPECT_EQ(stprsc, CRT);
}

TEST_F(Printer, NewPipeReplacesOldOne)
{
    prt_target a = str_target("|cat > a");
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &a), 0);
    EXPECT_EQ(out("first", OM_NEWLINE), 0);
    prt_target b = str_target("|cat > b");
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &b), 0);
    EXPECT_EQ(out("second", OM_NEWLINE), 0);
    reset_printers();
    EXPECT_EQ(slurp("a"), "first\r\n");
    EXPECT_EQ(slurp("b"), "second\r\n");
}

TEST_F(Printer, FailedOpenKeepsSelection)
{
    pipe_on();
    EXPECT_EQ(out("kept", OM_TEXT), 0);
    prt_target bad = str_target("nodir/x");
    EXPECT_NE(set_printer(SC_PRINTER_IS, &bad), 0);
    prt_target shortpipe = str_target("|");
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &shortpipe), 53);
    for (const char* name : {"", "  ", ",V"}) {
        prt_target noname = str_target(name);
        EXPECT_EQ(set_printer(SC_PRINTER_IS, &noname), 53) << name;
    }
    prt_target dlg = code_target(SC_DLG);
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &dlg), 132);
    prt_target far = code_target(1000);
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &far), 130);
    prt_target unconf = code_target(77);
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &unconf), 132);
    EXPECT_EQ(stprsc, SC_PRINTER_IS);
    EXPECT_EQ(out("!", OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), "kept!\r\n");
}

TEST_F(Printer, OptionsAreChecked)
{
    for (int w : {19, 265, 0, -2}) {
        prt_target t = code_target(SC_INTERNAL, w);
        EXPECT_EQ(set_printer(SC_PRINTER_IS, &t), 19) << w;
    }
    prt_target t = code_target(CRT, 40);
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
    prt_target s{0, SC_INTERNAL, nullptr, 0, PRT_NOOPT, 0, 0};
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &s), 19);
}

TEST_F(Printer, SharedStreamRecord)
{
    prt_target so = code_target(SC_STDERR);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &so), 0);
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &so), 0);
    pstatus* r = prt_find(SC_STDERR);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->in_use, 2);
    // the same device again only changes options, the record stays
    prt_target so40 = code_target(SC_STDERR, 40);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &so40), 0);
    EXPECT_EQ(r->in_use, 2);
    EXPECT_EQ(r->width, 40);
    EXPECT_EQ(res_printer(SC_PRINT_ALL_IS), 0);
    EXPECT_EQ(r->in_use, 1);
    EXPECT_NE(r->fp, nullptr);
}

TEST_F(Printer, SamePipeSelectionKeepsItsHandle)
{
    pipe_on();
    prt_target sys = code_target(SC_INTERNAL);
    ASSERT_EQ(set_printer(SC_SYSTEM_PRINTER_IS, &sys), 0);
    ASSERT_EQ(set_printer(SC_SYSTEM_PRINTER_IS, &sys), 0);
    EXPECT_EQ(PSTAT_INTERNAL->in_use, 1);
    EXPECT_EQ(out("ok", OM_NEWLINE), 0);
    EXPECT_EQ(output("sys", 3, SC_SYSTEM_PRINTER_IS, OM_NEWLINE, 0, 0), 0);
    EXPECT_EQ(pipe_off(), "ok\r\n");
}

TEST_F(Printer, RequestAndMappntr)
{
    char buf[200];
    EXPECT_EQ(dev_mappntr(9, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "INTERNAL");
    EXPECT_EQ(dev_mappntr(8, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "CRT");
    EXPECT_EQ(dev_mappntr(10, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "NONEXISTENT");
    EXPECT_EQ(dev_mappntr(77, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "NONEXISTENT");
    EXPECT_EQ(dev_mappntr(1000, buf, sizeof buf), 130);
    EXPECT_EQ(dev_mappntr(-3, buf, sizeof buf), 130);
    EXPECT_EQ(dev_request(8), 0);
    EXPECT_EQ(dev_request(9), 0);
    EXPECT_EQ(dev_request(77), 132);
    EXPECT_EQ(dev_request(-3), 130);
    EXPECT_EQ(dev_release(1000), 130);
    EXPECT_EQ(dev_release(5), 0);
    EXPECT_EQ(dev_pntr(), CRT);
}

TEST_F(Printer, LongLinesGoThroughTheBuffer)
{
    pipe_on();
    std::string big(5000, 'q');
    EXPECT_EQ(out(big, OM_NEWLINE), 0);
    EXPECT_EQ(pipe_off(), big + "\r\n");
}

// Configured printers: a pipe and a file, selected by number.
class ConfiguredPrinter : public Printer {
protected:
    void SetUp() override
    {
        Printer::SetUp();
        std::ofstream("corv.rc") << "VOLUME V \"" << dir.string() << "\"\n"
                                 << "PRINTER 5 PIPE \"cat >> " << (dir / "p5").string() << "\"\n"
                                 << "PRINTER 6 FILE \"" << (dir / "f6").string() << "\"\n"
                                 << "PORT 7 COM1\n"
                                 << "PRINTER 3 FILE \"/dev/full\"\n"
                                 << "PRINTER 4 SYSTEM \"front desk\"\n";
        cfg_reset();
        ASSERT_EQ(cfg_read_file((dir / "corv.rc").c_str(), 0), 1);
    }
    void TearDown() override
    {
        Printer::TearDown();
        cfg_reset();
    }
};

TEST_F(ConfiguredPrinter, SelectingTheSameDeviceAgainKeepsItOpen)
{
    prt_target p5 = code_target(5);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &p5), 0);
    EXPECT_EQ(out("one", OM_NEWLINE), 0);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &p5), 0);  // same device: options only
    EXPECT_EQ(out("two", OM_NEWLINE), 0);
    ASSERT_EQ(set_printer(SC_PRINT_ALL_IS, &p5), 0);  // shared record
    pstatus* r = prt_find(5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->in_use, 2);
    EXPECT_EQ(res_printer(SC_PRINT_ALL_IS), 0);
    prallsc = CRT;
    EXPECT_EQ(r->in_use, 1);
    EXPECT_EQ(out("three", OM_NEWLINE), 0);  // still open after one selector let go
    reset_printers();
    EXPECT_EQ(slurp("p5"), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(ConfiguredPrinter, FileDevicePortAndNames)
{
    prt_target f6 = code_target(6, 30);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &f6), 0);
    EXPECT_EQ(out(std::string(35, 'k'), OM_NEWLINE), 0);
    prt_target p7 = code_target(7);
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &p7), 1004);  // ports are not supported
    reset_printers();
    EXPECT_EQ(slurp("f6"), std::string(30, 'k') + "\r\n" + std::string(5, 'k') + "\r\n");

    char buf[200];
    EXPECT_EQ(dev_mappntr(5, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), "cat >> " + (dir / "p5").string());
    EXPECT_EQ(dev_request(6), 0);
    EXPECT_EQ(dev_request(8), 0);
}

TEST_F(ConfiguredPrinter, SpoolFileOnAVolume)
{
    prt_target t = str_target("LIST,V");
    ASSERT_EQ(set_printer(SC_SYSTEM_PRINTER_IS, &t), 0);
    EXPECT_EQ(output("x", 1, SC_SYSTEM_PRINTER_IS, OM_NEWLINE, 0, 0), 0);
    reset_printers();
    EXPECT_EQ(slurp("LIST.DATA"), "x\r\n");
    prt_target bad = str_target("LIST,NOVOL");
    EXPECT_EQ(set_printer(SC_SYSTEM_PRINTER_IS, &bad), 77);
}

// A spool file whose writes fail (here: the file may not grow beyond 100
// bytes) reports 143 where its buffered lines are written out, at PRINTER
// SYNC or when the selection lets the file go, never success.
TEST_F(Printer, SpoolFileThatCannotGrowGives143)
{
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 100;
    const std::string line(40, 'x');
    prt_target crt = code_target(CRT);
    for (int by_sync : {1, 0}) {
        SCOPED_TRACE(by_sync ? "PRINTER SYNC" : "release");
        std::filesystem::remove("FULL.DATA");
        prt_target t = str_target("FULL");
        ASSERT_EQ(set_printer(SC_PRINTER_IS, &t), 0);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(out(line, OM_NEWLINE), 0);  // held in the stream's buffer
        if (by_sync)
            EXPECT_EQ(printer_sync(), 143);
        EXPECT_EQ(set_printer(SC_PRINTER_IS, &crt), by_sync ? 0 : 143);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_LE(slurp("FULL.DATA").size(), 100u);
    }
    std::signal(SIGXFSZ, prev);
}

TEST_F(ConfiguredPrinter, SystemPrinterRunsLpWithTheName)
{
    std::ofstream(dir / "lp") << "#!/bin/sh\nprintf '%s|' \"$@\" > " << (dir / "lpargs").string()
                              << "\ncat > " << (dir / "lpjob").string() << "\n";
    fs::permissions(dir / "lp", fs::perms::owner_all);
    std::string path = std::getenv("PATH");
    setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
    prt_target p4 = code_target(4);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &p4), 0);
    EXPECT_EQ(out("\x84page\x80", OM_NEWLINE), 0);
    EXPECT_EQ(ctl(OM_FF), 0);
    reset_printers();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(slurp("lpargs"), "-d|front desk|");
    EXPECT_EQ(slurp("lpjob"), "\x1b&dDpage\x1b&d@\r\n\f");
}

TEST_F(ConfiguredPrinter, FullDeviceGives133)
{
    prt_target p3 = code_target(3);
    ASSERT_EQ(set_printer(SC_PRINTER_IS, &p3), 0);
    EXPECT_EQ(out("lost", OM_NEWLINE), 133);
    EXPECT_EQ(out("lost", OM_TEXT), 0);  // kept in the buffer until a line ends
    EXPECT_EQ(printer_sync(), 133);
    prt_target crt = code_target(CRT);
    EXPECT_EQ(set_printer(SC_PRINTER_IS, &crt), 0);
}
