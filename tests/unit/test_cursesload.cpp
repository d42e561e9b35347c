// The screen library loaded on first use: its variables read through the
// stand-in macros are the library's own, and a library that cannot be
// loaded stops the process with its name.
#include "crtcurses.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(CursesLoad, VariablesAreTheLibrarys)
{
    // The window size from the environment, which the library prefers to
    // the terminal description's.
    setenv("LINES", "31", 1);
    setenv("COLUMNS", "97", 1);
    FILE* out = std::fopen("/dev/null", "w");
    FILE* in = std::fopen("/dev/null", "r");
    ASSERT_TRUE(out && in);
    SCREEN* s = newterm("vt100", out, in);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(LINES, 31);
    EXPECT_EQ(COLS, 97);
    ASSERT_NE(stdscr, nullptr);
    EXPECT_NE(curscr, nullptr);
    EXPECT_NE(curscr, stdscr);
    EXPECT_NE(cur_term, nullptr);
    EXPECT_EQ(getmaxy(stdscr), 31);
    EXPECT_EQ(getmaxx(stdscr), 97);
    // A function of the terminfo library and one of the screen library.
    EXPECT_EQ(tigetflag("am"), 1);
    EXPECT_EQ(wmove(stdscr, 30, 96), OK);
    EXPECT_EQ(getcury(stdscr), 30);
    EXPECT_EQ(getcurx(stdscr), 96);
    EXPECT_EQ(wmove(stdscr, 31, 0), ERR);
    endwin();
    delscreen(s);
    std::fclose(out);
    std::fclose(in);
    unsetenv("LINES");
    unsetenv("COLUMNS");
}

TEST(CursesLoadDeath, MissingLibraryStopsWithItsName)
{
    // A fresh process for the death test, in which nothing loaded the
    // library yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            curses_lib_use_file_for_test("libcorv-no-such-screen.so.6");
            wmove(nullptr, 0, 0);
        },
        testing::ExitedWithCode(1), "cannot load the screen library libcorv-no-such-screen.so.6");
}
