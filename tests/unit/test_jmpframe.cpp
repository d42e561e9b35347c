// Error frames: a jump lands only on the frame it is aimed at, and saved
// frame pointers are restored on every way out.
#include "jmpframe.h"

#include <gtest/gtest.h>

TEST(JmpFrame, JumpLandsOnItsOwnFrame)
{
    jmp_frame outer("outer"), inner("inner");
    int landed_inner = -1;
    int landed_outer = frame_run(outer, [&] {
        landed_inner = frame_run(inner, [&] { jump_to(&outer, 42); });
    });
    EXPECT_EQ(landed_inner, -1);  // inner frame did not take it
    EXPECT_EQ(landed_outer, 42);
}

TEST(JmpFrame, ZeroValueArrivesAsOne)
{
    jmp_frame f;
    EXPECT_EQ(frame_run(f, [&] { jump_to(&f, 0); }), 1);
    EXPECT_EQ(frame_run(f, [] {}), 0);
}

TEST(JmpFrame, SaveRestoresOnJump)
{
    jmp_frame a("a"), b("b");
    cur_jmp = &a;
    int v = frame_run(a, [&] {
        jmp_save keep(cur_jmp, &b);
        EXPECT_EQ(cur_jmp, &b);
        jump_to(&a, 7);
    });
    EXPECT_EQ(v, 7);
    EXPECT_EQ(cur_jmp, &a);
    cur_jmp = nullptr;
}
