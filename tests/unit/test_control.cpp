// Control flow and call environments run through the statement engine:
// what a call leaves behind in the pool, errors while a callee is entered,
// event handlers armed with CALL, and saved code positions when lines move.
#include "block.h"
#include "codegen.h"
#include "control.h"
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

class Control : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        init_engine();
    }
    void SetUp() override
    {
        reset_calls();
        clear_program();
        line_no = 0;
        nextline = nullptr;
        err_no = err_line = 0;
        err_pending = 0;
    }
    void TearDown() override { reset_calls(); }
    void program(std::initializer_list<const char*> lines) { store_lines(lines); }
    // Runs the program until it fails (running off its end is error 5).
    int run() { return run_main(); }
    double num(const std::string& text)
    {
        RES r{};
        int ok = 0;
        line_no = 0;
        int e = catch_error([&] { ok = eval_text_expr(text.data(), (int)text.size(), 0, &r); });
        EXPECT_EQ(e, 0) << text;
        EXPECT_EQ(ok, 1) << text << ": " << cg_errmsg;
        mkreal(&r);
        double x = 0;
        m_to_double(&r.v.d, &x);
        return x;
    }
    // The pool after the run: every call's share given back.
    void expect_pool_whole()
    {
        EXPECT_EQ(env, nullptr);
        free_temps();
        heap_check();
        EXPECT_EQ(heap.size, heapwords);
        EXPECT_EQ(heap.v_size, VARSIZE);
    }
};

// Calls of a SUB and of multi-line functions many times over use no more
// of the pool than one call: the callee's variables go when it returns.
TEST_F(Control, CallsGiveBackTheirCells)
{
    int32_t used[2];
    int32_t slots[2];
    const char* loops[2] = {"20 FOR I=1 TO 1", "20 FOR I=1 TO 300"};
    for (int k = 0; k < 2; k++) {
        SetUp();
        program({"10 A=0", loops[k], "30 CALL S(A,\"xy\")", "40 B$=FNT$(\"ab\")&FNT$(\"c\")",
                 "50 C=FNN(I)", "60 NEXT I",
                 "100 SUB S(X,P$)", "110 DIM L$[200],Q(20)", "120 L$=P$&P$", "130 X=X+LEN(L$)", "140 SUBEND",
                 "200 DEF FNT$(Z$)", "210 DIM W$[100]", "220 W$=Z$&\"!\"", "230 RETURN W$", "240 FNEND",
                 "300 DEF FNN(N)", "310 DIM V(30)", "320 V(1)=N*2", "330 RETURN V(1)", "340 FNEND"});
        EXPECT_EQ(run(), 5);
        expect_pool_whole();
        used[k] = heap.used;
        slots[k] = heap.v_used;
    }
    EXPECT_EQ(used[0], used[1]);
    EXPECT_EQ(slots[0], slots[1]);
    EXPECT_EQ(num("A"), 300 * 4);
    EXPECT_EQ(num("B$=\"ab!c!\""), 1);
    EXPECT_EQ(num("C"), 600);
}

// Temporaries of the calling expression survive a multi-line FN whose body
// runs statements of its own (each frees its temporaries first).
TEST_F(Control, CallerTemporariesSurviveFn)
{
    program({"10 A$=(\"p\"&\"q\")&FNU$(\"r\")&(\"s\"&\"t\")", "20 X=(1+2)*FNK(3)+(4+5)",
             "100 DEF FNU$(Z$)", "110 Y$=Z$&Z$", "120 W$=Y$&\"-\"", "130 RETURN W$", "140 FNEND",
             "200 DEF FNK(N)", "210 M=N*N", "220 M=M+1", "230 RETURN M", "240 FNEND"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("A$=\"pqrr-st\""), 1);
    EXPECT_EQ(num("X"), 39);
    expect_pool_whole();
}

// An error while the callee is entered (a parameter of the wrong type)
// belongs to the calling line, in the caller's segment, and leaves no
// environment behind; ON ERROR of the caller takes it.
TEST_F(Control, ErrorWhileEnteringIsTheCallersLine)
{
    program({"10 A$=\"x\"", "20 CALL S(A$)", "30 K=1", "100 SUB S(X)", "110 SUBEND"});
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(err_line, 20);
    EXPECT_STREQ(err_text, "ERROR 8 IN LINE 20");
    EXPECT_EQ(cur_segment, root_segment);
    expect_pool_whole();

    SetUp();
    program({"10 ON ERROR GOTO 50", "20 CALL S(\"x\")", "30 K=1", "40 GOTO 60", "50 K=ERRL", "60 L=1",
             "100 SUB S(X)", "110 SUBEND"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("K"), 20);
    expect_pool_whole();
}

// ON ERROR stays armed in a callee only with CALL; a CALL handler returns
// to the line after the failing one.
TEST_F(Control, OnErrorAcrossCalls)
{
    program({"10 COM N", "20 ON ERROR CALL H", "30 RETURN", "40 N=N+1", "50 CALL T", "60 N=N+100",
             "100 SUB H", "110 COM N", "120 N=N+10", "130 SUBEND",
             "200 SUB T", "210 COM N", "220 RETURN", "230 SUBEND"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("N"), 10 + 1 + 10 + 100);
    expect_pool_whole();

    // A GOTO handler of the main program is not armed inside a SUB: the
    // error there ends the run.
    SetUp();
    program({"10 ON ERROR GOTO 40", "20 CALL T", "30 K=1", "40 K=2", "200 SUB T", "210 RETURN", "220 SUBEND"});
    EXPECT_EQ(run(), 4);
    EXPECT_EQ(err_line, 210);
}

TEST_F(Control, OnGotoGosubCall)
{
    program({"10 COM R", "20 FOR I=1 TO 3", "30 ON I GOSUB 100,110,120", "40 NEXT I",
             "50 CALL Q", "60 ON 2 GOTO 70,80", "70 R=-1", "80 R=R+1000",
             "90 GOTO 200",
             "100 R=R+1", "105 RETURN", "110 R=R+20", "115 RETURN", "120 R=R+300", "125 RETURN",
             "200 Z=1",
             "300 SUB P", "310 COM R", "320 R=-5", "330 SUBEND",
             "400 SUB Q", "410 COM R", "420 R=R+4000", "430 SUBEND"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("R"), 5321);
    expect_pool_whole();
}

// RETURN frees the blocks entered after the GOSUB; a GOSUB inside a SUB
// belongs to the SUB's own block stack.
TEST_F(Control, ReturnFreesInnerBlocks)
{
    program({"10 FOR I=1 TO 3", "20 GOSUB 100", "30 NEXT I", "40 CALL S", "50 GOTO 300",
             "100 FOR J=1 TO 5", "110 IF J=2 THEN RETURN", "120 NEXT J", "130 RETURN",
             "300 Z=1",
             "400 SUB S", "410 GOSUB 430", "420 SUBEXIT", "430 RETURN", "440 SUBEND"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("I"), 4);
    EXPECT_EQ(block_stack, nullptr);
    expect_pool_whole();
}

// A recursive SUB deep enough to need many saved symbol tables keeps
// every activation's locals.
TEST_F(Control, DeepRecursion)
{
    program({"10 COM T", "20 CALL R(200)",
             "100 SUB R(N)", "110 COM T", "120 L=N", "130 IF N>1 THEN CALL R(N-1)", "140 T=T+L", "150 SUBEND"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("T"), 200 * 201 / 2);
    expect_pool_whole();
}

// Lines inserted before a GOSUB's saved return line leave it on the same
// line.
TEST_F(Control, SavedPositionsFollowMovedCode)
{
    program({"10 GOSUB 100", "20 K=1", "100 RETURN 5"});
    EXPECT_EQ(run(), 4);
    ASSERT_NE(block_stack, nullptr);
    ASSERT_EQ(block_stack->kind, BLK_GOSUB);
    EXPECT_EQ(ln_number(block_stack->saveline), 20);
    for (int n = 1; n < 9; n++) {
        std::string l = std::to_string(n) + " REM a comment line that moves the code";
        program({l.c_str()});
    }
    EXPECT_EQ(ln_number(block_stack->saveline), 20);
    EXPECT_EQ(block_stack->saveline[0] & LN_MASK, 20);
}

// A single-line FN: parameters bound per call, recursion refused, the
// wrong number of arguments refused.
TEST_F(Control, SingleLineFunctions)
{
    program({"10 DEF FNA(X,Y)=X*10+Y", "20 DEF FNB$(S$)=S$&S$", "30 Q=FNA(FNA(1,2),3)", "40 X=7",
             "50 R$=FNB$(FNB$(\"ab\"))", "60 P=FNA(X,X)"});
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(num("Q"), 123);
    EXPECT_EQ(num("R$=\"abababab\""), 1);
    EXPECT_EQ(num("P"), 77);
    EXPECT_EQ(num("X"), 7);

    SetUp();
    program({"10 DEF FNA(X)=X", "20 P=FNA(1,2)"});
    EXPECT_EQ(run(), 9);
    SetUp();
    program({"10 DEF FNA(X)=FNB(X)", "20 DEF FNB(X)=FNA(X)", "30 P=FNA(1)"});
    EXPECT_EQ(run(), 48);
    EXPECT_EQ(err_line, 30);
}

}  // namespace

namespace {

// A SUB run from outside the program text (a hook call) runs in a nested
// statement loop and comes back when its SUBEND is reached; an active or
// missing one is refused.
TEST_F(Control, HookCall)
{
    program({"10 COM N", "20 IF N<0 THEN CALL H", "30 IF N<0 THEN CALL Gone",
             "100 SUB H", "110 COM N", "120 FOR I=1 TO 3", "130 N=N+I", "140 NEXT I", "150 SUBEND"});
    EXPECT_EQ(run(), 5);
    int h = 0, gone = 0;
    for (int ofs = 0; ofs < root_segment->symsz;) {
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(root_segment->symtab + ofs);
        if (sym_ptype(e->info) == SYM_LREF && sym_lref_type(e->info) == LSUB)
            (h ? gone : h) = 0x8000 | ofs;
        ofs += sym_len(e->info);
    }
    ASSERT_TRUE(h && gone);
    int r = -1;
    EXPECT_EQ(catch_error([&] { r = call_fn_seg(h, root_segment, 0, nullptr); }), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(num("N"), 6);
    EXPECT_EQ(cur_segment, root_segment);
    EXPECT_EQ(call_fn_seg(h, root_segment, 1, nullptr), 9);
    EXPECT_EQ(call_fn_seg(gone, root_segment, 0, nullptr), 49);
    expect_pool_whole();
}

}  // namespace
