// The message box without a terminal: the description is checked, the
// preset becomes the answer, and nothing is drawn.
#include <gtest/gtest.h>

#include <cstring>

#include "msgbox.h"

namespace {

// Measures text containing control bytes and runs message box descriptions of the form title,
// lines, buttons through scr_msgbox, comparing the return code and the button variable, which
// carries the preset in and the answer out.
TEST(MsgBox, TextWidthSkipsEscapes)
{
    EXPECT_EQ(scr_text_width("", 0), 0);
    EXPECT_EQ(scr_text_width("leave", 5), 5);
    // Seven bytes but five columns: the bytes before and after the word take no room.
    EXPECT_EQ(scr_text_width("\x84leave\x80", 7), 5);
    EXPECT_EQ(scr_text_width("\x93\xa0\x9f\xa1", 4), 2);
}

TEST(MsgBox, Descriptions)
{
    // The limits are tried from both sides: 20 lines pass and 21 fail, five buttons pass and six
    // fail.
    struct {
        const char* desc;
        int preset;
        int rc;
        int answer;
    } cases[] = {
        {"[T][L][A|B]", 0, MB_OK, 1},
        {"[T][L][A|B]", 2, MB_OK, 2},
        {"[][][OK]", 0, MB_OK, 1},
        {"[T][a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t][OK]", 0, MB_OK, 1},
        {"[T][a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u][OK]", 0, MB_TOO_MANY_LINES, 0},
        {"[T][L][1|2|3|4|5]", 5, MB_OK, 5},
        {"[T][L][1|2|3|4|5|6]", 0, MB_TOO_MANY_BUTTONS, 0},
        {"[T][L][A|B]", 3, MB_BAD_PRESET, 3},
        {"[T][L][A|B]", -1, MB_BAD_PRESET, -1},
        {"[T][L][]", 0, MB_BAD_SPEC, 0},
        {"[T][L][A||B]", 0, MB_BAD_SPEC, 0},
        {"[T][L][A]x", 0, MB_BAD_SPEC, 0},
        {" [T][L][A]", 0, MB_BAD_SPEC, 0},
        {"[T][L]", 0, MB_BAD_SPEC, 0},
        {"[T][L][A", 0, MB_BAD_SPEC, 0},
        {"", 0, MB_BAD_SPEC, 0},
    };
    for (auto& c : cases) {
        // Preset 0 is answered with button 1, while a refused description or preset leaves the
        // variable as it was.
        int b = c.preset;
        EXPECT_EQ(scr_msgbox(0, 0, c.desc, (int)std::strlen(c.desc), &b, 0), c.rc) << c.desc;
        EXPECT_EQ(b, c.answer) << c.desc;
    }
    // Length 0 reads up to the NUL; no button variable.
    EXPECT_EQ(scr_msgbox(0, 0, "[T][L][A]", 0, nullptr, 0), MB_OK);
}

}  // namespace
