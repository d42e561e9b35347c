// The parse entry points against real segments: storing, replacing and
// deleting numbered lines, new segments for SUB lines, and the symbol table
// of a statement given as text.
#include "codegen.h"
#include "kwcodes.h"
#include "heap.h"
#include "jmpframe.h"
#include "progseg.h"
#include "segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int enter(const char* t) { return enter_line(t, (int)std::strlen(t), 0); }

// Runs f under a frame; returns the error number raised, or 0.
template <class F>
int trap(F f)
{
    jmp_frame fr("test");
    jmp_save keep(cur_jmp, &fr);
    return frame_run(fr, f);
}

std::vector<int> line_numbers(SEGMENT* s)
{
    std::vector<int> v;
    for (int i = 0; s && s->code && i < s->codesz; i += ln_length(s->code + i))
        v.push_back(ln_number(s->code + i));
    return v;
}

void clear_program()
{
    while (root_segment && root_segment->link)
        kv__del_segment(root_segment->link);
    if (root_segment)
        kv__del_segment(root_segment);
    cur_segment = nullptr;
}

struct EnterLine : ::testing::Test {
    void SetUp() override
    {
        static bool heap;
        if (!heap) {
            heap_init(0);
            heap = true;
        }
        clear_program();
        cg_exec_hook = nullptr;
    }
    void TearDown() override { clear_program(); }
};

TEST_F(EnterLine, StoresReplacesAndDeletes)
{
    EXPECT_EQ(enter("20 PRINT B"), 1);
    EXPECT_EQ(enter("10 PRINT A"), 1);
    EXPECT_EQ(enter("30 PRINT C"), 1);
    EXPECT_EQ(line_numbers(root_segment), (std::vector<int>{10, 20, 30}));
    int words = root_segment->codesz;
    EXPECT_EQ(enter("20 PRINT B;B"), 1);
    EXPECT_EQ(root_segment->codesz, words + 3);
    // the replaced line reuses the symbol B
    EXPECT_EQ(root_segment->symsz, 9);
    EXPECT_EQ(enter("20"), 0);
    EXPECT_EQ(line_numbers(root_segment), (std::vector<int>{10, 30}));
    EXPECT_EQ(enter(""), 0);
    EXPECT_EQ(enter("10 PRINT A B"), -1);
    EXPECT_STREQ(cg_errmsg, "IMPROPER EXPRESSION");
}

// Lines typed in order, out of order, deleted and typed again keep their
// order across segments.
TEST_F(EnterLine, LineOrderAcrossSegments)
{
    for (const char* l : {"10 A=1", "20 A=2", "30 SUB S", "40 B=1", "50 SUBEND"})
        EXPECT_EQ(enter(l), 1) << l;
    EXPECT_EQ(enter("15 A=3"), 1);
    EXPECT_EQ(enter("50"), 0);
    EXPECT_EQ(enter("60 C=1"), 1);
    EXPECT_EQ(enter("45 C=2"), 1);
    EXPECT_EQ(enter("5 C=3"), 1);
    EXPECT_EQ(line_numbers(root_segment), (std::vector<int>{5, 10, 15, 20}));
    ASSERT_NE(root_segment->link, nullptr);
    EXPECT_EQ(line_numbers(root_segment->link), (std::vector<int>{30, 40, 45, 60}));
}

TEST_F(EnterLine, SubLinesMakeSegments)
{
    EXPECT_EQ(enter("10 PRINT A"), 1);
    EXPECT_EQ(enter("20 END"), 1);
    EXPECT_EQ(enter("30 SUB Sx"), 1);
    ASSERT_NE(root_segment->link, nullptr);
    SEGMENT* sub = root_segment->link;
    EXPECT_EQ(line_numbers(sub), (std::vector<int>{30}));
    EXPECT_EQ(enter("40 PRINT X"), 1);
    EXPECT_EQ(line_numbers(sub), (std::vector<int>{30, 40}));
    // a SUB line between two lines of the main program
    EXPECT_EQ(enter("15 SUB Sy"), -1);
    EXPECT_STREQ(cg_errmsg, "SEGMENT CHANGE NOT ALLOWED HERE");
    // replacing the SUB line by a line that starts no segment
    EXPECT_EQ(trap([] { enter("30 PRINT 1"); }), 40);
}

// Lines of a program text file.
TEST_F(EnterLine, ProgramTextLines)
{
    const char* a = "10 GOTO 20";
    EXPECT_EQ(syntax_and_store(a, (int)std::strlen(a), 100, 0), 1);
    // the offset moves the line reference: line 120
    const uint16_t* e = root_segment->symtab;
    EXPECT_EQ(e[1], 0x1003);
    EXPECT_EQ(e[2], 120);
    const char* b = "PRINT A";
    EXPECT_EQ(syntax_and_store(b, (int)std::strlen(b), 0, 0), -1);
    EXPECT_STREQ(cg_errmsg, "SYNTAX ERROR");
    EXPECT_EQ(syntax_and_store("", 0, 0, 0), 0);
    // without line numbers a SUB line cannot start a segment
    const char* c = "SUB X";
    EXPECT_EQ(syntax_and_store(c, (int)std::strlen(c), 0, 1), -1);
    EXPECT_STREQ(cg_errmsg, "SEGMENT CHANGE NOT ALLOWED HERE (NLN)");
}

int g_runs;
int count_run(uint16_t*, uint16_t* stmt)
{
    g_runs++;
    return *stmt == KW_PRINT ? 0 : 19;
}

TEST_F(EnterLine, ImmediateLinesAndText)
{
    cg_exec_hook = count_run;
    g_runs = 0;
    EXPECT_EQ(enter("PRINT Q"), 1);
    EXPECT_EQ(g_runs, 1);
    // the immediate line's symbols stay
    int sz = root_segment->symsz;
    EXPECT_GT(sz, 0);
    // an expression typed alone fails as an assignment
    EXPECT_EQ(enter("A+1"), -2);
    // a failing statement raises its error
    EXPECT_EQ(trap([] { enter("STOP"); }), 19);
    // a statement given as text: its new symbols are cut away afterwards
    sz = root_segment->symsz;
    const char* t = "PRINT Newvar";
    EXPECT_EQ(exec_text_stmt(t, (int)std::strlen(t), 0, nullptr), 0);
    EXPECT_EQ(root_segment->symsz, sz);
    EXPECT_EQ(exec_text_stmt("PRINT (", 7, 0, nullptr), 155);
    // LIST is a command: not allowed through COMMAND
    EXPECT_EQ(exec_text_stmt("LIST", 4, 0, nullptr), 155);
}

uint16_t g_stmt[8];
int keep_stmt(uint16_t*, uint16_t* stmt)
{
    std::memcpy(g_stmt, stmt, sizeof g_stmt);
    return 0;
}

// RUN, CONT and FETCH take a label that is resolved at once.
TEST_F(EnterLine, CommandsResolveLabels)
{
    EXPECT_EQ(enter("10 A=1"), 1);
    EXPECT_EQ(enter("20 Here: PRINT A"), 1);
    cg_exec_hook = keep_stmt;
    EXPECT_EQ(enter("RUN Here"), 1);
    EXPECT_EQ(g_stmt[0], KW_RUN);
    EXPECT_EQ(g_stmt[1], 0);
    EXPECT_EQ(g_stmt[2], 20);
    EXPECT_EQ(enter("CONT 10"), 1);
    EXPECT_EQ(g_stmt[1], 10);
    EXPECT_EQ(enter("RUN Nowhere"), -1);
    EXPECT_STREQ(cg_errmsg, "LABEL NOT FOUND");
}

// A statement given as text that replaces the program: the cut of the
// symbol table must leave the freed segment alone.
int replace_program(uint16_t*, uint16_t*)
{
    while (root_segment)
        kv__del_segment(root_segment);
    cur_segment = nullptr;
    seg_new(nullptr);
    seg_make_current(root_segment);
    return 0;
}

// A statement given as text that loads other code into the same segment
// (as GET does): its symbol table is not cut.
int load_in_place(uint16_t*, uint16_t*)
{
    const char* l = "20 PRINT Loaded";
    enter_line(l, (int)std::strlen(l), 0);
    return 0;
}

TEST_F(EnterLine, TextStatementThatLoadsCode)
{
    EXPECT_EQ(enter("10 PRINT A"), 1);
    cg_exec_hook = load_in_place;
    const char* t = "PRINT Other";
    int before = root_segment->symsz;
    EXPECT_EQ(exec_text_stmt(t, (int)std::strlen(t), 0, nullptr), 0);
    // the loaded line's symbol stays
    EXPECT_GT(root_segment->symsz, before);
}

TEST_F(EnterLine, TextStatementThatReplacesTheSegment)
{
    EXPECT_EQ(enter("10 PRINT A"), 1);
    cg_exec_hook = replace_program;
    const char* t = "PRINT Other";
    EXPECT_EQ(exec_text_stmt(t, (int)std::strlen(t), 0, nullptr), 0);
    ASSERT_NE(root_segment, nullptr);
    EXPECT_EQ(root_segment->symsz, 0);
}


// Replacing a line in a nearly full segment: a longer line that does not
// fit raises 2 and leaves the old line as it was; one that fits once the
// old line is gone is stored.
TEST_F(EnterLine, ReplacingKeepsTheOldLineWhenTheNewOneDoesNotFit)
{
    ASSERT_EQ(enter("10 PRINT A"), 1);
    std::string rem(200, 'x');
    int ln = 20;
    for (;;) {
        std::string t = std::to_string(ln) + " REM " + rem;
        int before = root_segment->codesz;
        int e = trap([&] { enter(t.c_str()); });
        if (e) {
            EXPECT_EQ(e, 2);
            EXPECT_EQ(root_segment->codesz, before);
            break;
        }
        ln += 10;
        ASSERT_LT(ln, 100000);
    }
    int full = root_segment->codesz;
    std::vector<uint16_t> old(root_segment->code, root_segment->code + ln_length(root_segment->code));
    int free_words = MAX_CODE_WORDS - full;
    ASSERT_LT(free_words, 120);
    // longer than the free room plus the old line
    std::string big = "10 REM " + rem;
    EXPECT_EQ(trap([&] { enter(big.c_str()); }), 2);
    EXPECT_EQ(root_segment->codesz, full);
    ASSERT_EQ(ln_number(root_segment->code), 10);
    EXPECT_EQ(std::vector<uint16_t>(root_segment->code, root_segment->code + ln_length(root_segment->code)), old);
    // the same length fits in place even though both lines together would not
    std::string last = std::to_string(ln - 10) + " REM " + std::string(200, 'y');
    EXPECT_EQ(trap([&] { enter(last.c_str()); }), 0);
    EXPECT_EQ(root_segment->codesz, full);
    EXPECT_EQ(line_numbers(root_segment).size(), (size_t)(ln / 10 - 1));
}

}  // namespace
