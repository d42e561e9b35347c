// Key decoding of terminal byte sequences, redirected input with its colon
// commands, playback, the type-ahead ring and the key name table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "keycode.h"
#include "console.h"
#include "keyread.h"
#include "termio.h"

namespace {

std::vector<int> decode(const std::string& bytes, bool timeout_at_end = true)
{
    key_decoder kd;
    kd_init(&kd);
    kd.utf8 = 1;
    std::vector<int> keys;
    int out[8];
    for (unsigned char b : bytes) {
        int n = kd_feed(&kd, b, out);
        keys.insert(keys.end(), out, out + n);
    }
    if (timeout_at_end) {
        int n = kd_timeout(&kd, out);
        keys.insert(keys.end(), out, out + n);
    }
    return keys;
}

TEST(KeyDecode, Sequences)
{
    struct { const char* bytes; std::vector<int> keys; } cases[] = {
        {"a", {'a'}},
        {"\r", {13}},
        {"\x7f", {8}},                         // Backspace sends DEL
        {"\x1b", {27}},                        // Escape alone, after the timeout
        {"\x1b[A", {KEY_UP}},
        {"\x1bOA", {KEY_UP}},
        {"\x1b[1;5D", {443}},                  // ctrl-left
        {"\x1b[1;3A", {490}},                  // alt-up
        {"\x1b[1;2C", {KEY_RIGHT}},            // shift-right: like right
        {"\x1b[5~", {KEY_PPAGE}},
        {"\x1b[6;5~", {446}},                  // ctrl-page-down
        {"\x1b[3~", {KEY_DC}},
        {"\x1b[2;3~", {479}},                  // alt-insert
        {"\x1b[1~", {KEY_HOME}},
        {"\x1b[4~", {KEY_END}},
        {"\x1bOP", {KEY_F(1)}},
        {"\x1b[1;2P", {KEY_F(13)}},            // shift-F1 acts as HALT
        {"\x1b[15~", {KEY_F(5)}},
        {"\x1b[19;2~", {284}},                 // shift-F8
        {"\x1b[24;5~", {300}},                 // ctrl-F12
        {"\x1b[21;3~", {310}},                 // alt-F10
        {"\x1b[Z", {KEY_BTAB}},
        {"\x1b[E", {KEY_B2}},
        {"\x1b[[A", {KEY_F(1)}},               // Linux console
        {"\x1bOM", {13}},
        {"\x1bOp\x1bOy", {'0', '9'}},          // keypad digits
        {"\x1bs", {KEY_F(13)}},                // alt-S
        {"\x1b" "d", {KEY_DL}},
        {"\x1b" "a", {417}},
        {"\x1b" "A", {'A'}},                   // alt-shift: the shift column
        {"\x1b" "5", {412}},
        {"\x1b\r", {494}},
        {"\x1b\x7f", {504}},
        {"\x1b\x1b", {495}},
        // ESC and at once a key sequence: the two keys
        {"\x1b\x1b[A", {27, KEY_UP}},
        {"\x1b\x1bOD", {27, KEY_LEFT}},
        {"\x1b\x1b[20~", {27, KEY_F(9)}},
        {"\x1b\x1b[1;5C", {27, 444}},          // ESC, ctrl-right
        {"\x1b\x1b[", {27, 497}},              // ESC, then alt-[ after the timeout
        {"\x1b[", {497}},                      // alt-[ after the timeout
        {"\x1b[?1;2c", {}},                    // a terminal report: no key
        {"x\x1b[Ay", {'x', KEY_UP, 'y'}},
        // parameters too long for any key: dropped, and the keys after
        // them decode as usual
        {"\x1b[99999999999~a", {'a'}},
        {"\x1b[1;99999999999Ab", {'b'}},
        {"\x1b[2147483648;2147483648~", {}},
        {"\x1b[0002~", {KEY_IC}},             // leading zeros are no overflow
    };
    for (auto& c : cases)
        EXPECT_EQ(decode(c.bytes), c.keys) << "case " << (&c - cases);
}

TEST(KeyDecode, BracketedPasteMarkersAreNoKeys)
{
    key_decoder kd;
    kd_init(&kd);
    std::string bytes = "\x1b[200~a\r\x1b[201~b";
    std::vector<int> keys, marks;
    int out[8];
    for (unsigned char b : bytes) {
        int n = kd_feed(&kd, b, out);
        keys.insert(keys.end(), out, out + n);
        if (kd.paste_mark)
            marks.push_back(kd.paste_mark);
    }
    EXPECT_EQ(keys, (std::vector<int>{'a', 13, 'b'}));
    EXPECT_EQ(marks, (std::vector<int>{KD_PASTE_BEGIN, KD_PASTE_END}));
    EXPECT_FALSE(kd_pending(&kd));
}

TEST(KeyDecode, NulIsTheBreakKey)
{
    EXPECT_EQ(decode(std::string("\0", 1)), std::vector<int>{0});
}

TEST(KeyDecode, Utf8CharactersMapThroughTheCodePage)
{
    key_decoder kd;
    kd_init(&kd);
    kd.utf8 = 1;
    kd.map_char = [](uint32_t c) { return c == 0xE4 ? 0x84 : -1; };   // a-umlaut in CP850
    int out[4];
    EXPECT_EQ(kd_feed(&kd, 0xC3, out), 0);
    ASSERT_EQ(kd_feed(&kd, 0xA4, out), 1);
    EXPECT_EQ(out[0], 0x84);
    // A character outside the code page is dropped.
    EXPECT_EQ(kd_feed(&kd, 0xE2, out), 0);
    EXPECT_EQ(kd_feed(&kd, 0x82, out), 0);
    EXPECT_EQ(kd_feed(&kd, 0xAC, out), 0);
    EXPECT_EQ(kd_pending(&kd), 0);
}

TEST(KeyDecode, TerminalDescriptionSequencesWin)
{
    key_decoder kd;
    kd_init(&kd);
    kd_add(&kd, "\x1b[[Z", KEY_F(20 - 8));
    kd_add(&kd, "\x1bXY", KEY_F(2));
    int out[4];
    std::vector<int> got;
    for (unsigned char b : std::string("\x1bXY")) {
        int n = kd_feed(&kd, b, out);
        got.insert(got.end(), out, out + n);
    }
    EXPECT_EQ(got, std::vector<int>{KEY_F(2)});
}

TEST(KeyNames, PrefixLookupInTableOrder)
{
    int n = 0;
    while (key_name_table[n].code)
        n++;
    EXPECT_EQ(n, 58);
    EXPECT_EQ(key_lookup_name("KEY_F(10)"), 274);
    EXPECT_EQ(key_lookup_name("KEY_DOWNxyz"), 258);
    EXPECT_EQ(key_lookup_name("KEY_SRESET"), 337);   // KEY_SR comes first
    EXPECT_EQ(key_lookup_name("KEY_F(1)"), 265);
    EXPECT_EQ(key_lookup_name("hello"), 0);
}

// Redirected input: a stream of lines gives keys.
std::vector<int> redirected(const char* text, int count)
{
    stdin_is_tty = 0;
    playback_fp = nullptr;
    FILE* fp = fmemopen((void*)text, std::strlen(text), "r");
    tt_set_redirect_stream(fp);
    std::vector<int> keys;
    for (int i = 0; i < count; i++)
        keys.push_back(ttgetch());
    tt_set_redirect_stream(nullptr);
    std::fclose(fp);
    return keys;
}

TEST(Redirect, ColonCommands)
{
    EXPECT_EQ(redirected("AB\n", 3), (std::vector<int>{'A', 'B', 13}));
    EXPECT_EQ(redirected(":KEY#3\nx\n", 2), (std::vector<int>{267, 'x'}));
    EXPECT_EQ(redirected(":key#24 rest\n", 1), (std::vector<int>{288}));
    EXPECT_EQ(redirected(":#65\n:#0x41\n:#'A\n:#0101\n", 4), (std::vector<int>{65, 65, 65, 65}));
    EXPECT_EQ(redirected(":#98304\n", 1), (std::vector<int>{98304 & 0x7FFF}));
    EXPECT_EQ(redirected(":KEY_F(10)\n:KEY_DOWNmore\n:KEY_SRESET\n", 3), (std::vector<int>{274, 258, 337}));
    EXPECT_EQ(redirected(":hello\n", 7), (std::vector<int>{':', 'h', 'e', 'l', 'l', 'o', 13}));
    EXPECT_EQ(redirected("::x\n", 3), (std::vector<int>{':', 'x', 13}));
    EXPECT_EQ(redirected(":! a comment\n:BREAK\n:break\n", 2), (std::vector<int>{KEY_BREAK, KEY_BREAK}));
    EXPECT_EQ(redirected(":PAUSE\nq\n", 1), (std::vector<int>{'q'}));
    EXPECT_EQ(redirected("a\r\nb\n", 4), (std::vector<int>{'a', 13, 'b', 13}));
    EXPECT_EQ(redirected("\xe9\n", 1), (std::vector<int>{0xE9}));
}

// On a UTF-8 terminal (the default without a locale that names another
// character set) a UTF-8 character of redirected input is the code-page
// byte of that character, as a typed one; a byte that starts no UTF-8
// character stays a code-page byte.
TEST(Redirect, Utf8CharactersBecomeCodePageBytes)
{
    ASSERT_TRUE(con_term_utf8);
    // Two characters of code page 850.
    uint32_t saved[256];
    std::memcpy(saved, con_cp_unicode, sizeof saved);
    con_cp_unicode[0x82] = 0xE9;
    con_cp_unicode[0xB3] = 0x2502;
    struct {
        const char* text;
        std::vector<int> keys;
    } cases[] = {
        {"\xc3\xa9\n", {0x82, 13}},                 // é
        {"a\xe2\x94\x82" "b\n", {'a', 0xB3, 'b'}},   // a│b
        {"\xc3\xa9\xe2\x82\xac.\n", {0x82, '.'}},  // a euro sign the code page lacks is dropped
        {"\xe9x\n", {0xE9, 'x', 13}},                                    // no UTF-8
        {"\xc3\n", {0xC3, 13}},                                         // cut short
    };
    for (auto& c : cases)
        EXPECT_EQ(redirected(c.text, (int)c.keys.size()), c.keys) << c.text;
    std::memcpy(con_cp_unicode, saved, sizeof saved);
}

TEST(Redirect, LineWithoutNewlineReadsOn)
{
    EXPECT_EQ(redirected("ab\ncd", 4), (std::vector<int>{'a', 'b', 13, 'c'}));
}

TEST(RedirectDeath, EndOfInputStops)
{
    EXPECT_EXIT(redirected("a\n", 3), ::testing::ExitedWithCode(1),
                "corvcore: unexpected EOF during input redirection");
}

TEST(RedirectDeath, IllegalKeyNumberStopsWithoutCoreDump)
{
    EXPECT_EXIT(redirected(":KEY#25\n", 1), ::testing::ExitedWithCode(1),
                "ttgetch\\(\\): Illegal key number");
    EXPECT_EXIT(redirected(":KEY#0\n", 1), ::testing::ExitedWithCode(1), "Illegal key number");
}

TEST(Playback, SixteenBitCodesThenEnd)
{
    uint16_t codes[] = {65, 265, 0xFFFF};
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fwrite(codes, sizeof codes[0], 3, fp);
    std::rewind(fp);
    stdin_is_tty = 0;
    playback_fp = fp;
    EXPECT_EQ(ttgetch(), 65);
    EXPECT_EQ(ttgetch(), 265);
    EXPECT_EQ(ttgetch(), -1);   // sign-extended
    EXPECT_EXIT(ttgetch(), ::testing::ExitedWithCode(1), "corvcore: ttgetch\\(\\) : playback EOF condition");
    playback_fp = nullptr;
    std::fclose(fp);
}

TEST(Typeahead, RingFillsAndWraps)
{
    tt_typeahead_clear();
    for (int i = 0; i < TYPEAHEAD_SIZE; i++)
        ASSERT_EQ(tt_typeahead_put_quiet(i), 0);
    EXPECT_EQ(tt_typeahead_put_quiet(999), -1);
    EXPECT_EQ(tt_typeahead_count(), TYPEAHEAD_SIZE);
    EXPECT_EQ(tt_getkey(), 0);
    EXPECT_EQ(tt_getkey(), 1);
    ASSERT_EQ(tt_typeahead_put_quiet(1000), 0);   // wraps to the front
    for (int i = 2; i < TYPEAHEAD_SIZE; i++)
        ASSERT_EQ(tt_getkey(), i);
    EXPECT_EQ(tt_getkey(), 1000);
    EXPECT_EQ(tt_typeahead_count(), 0);
    tt_set_input_mode(1);
    EXPECT_EQ(tt_input_mode(), 1);
    tt_set_input_mode(0);
}

TEST(Typeahead, ModeOneKeepsLettersForInput)
{
    // Mode 1 applies only to a terminal; a redirected letter is dispatched.
    stdin_is_tty = 0;
    tt_typeahead_clear();
    tt_set_input_mode(1);
    const char* text = "x\n";
    FILE* fp = fmemopen((void*)text, 2, "r");
    tt_set_redirect_stream(fp);
    tt_readkey();
    EXPECT_EQ(tt_typeahead_count(), 0);
    tt_set_redirect_stream(nullptr);
    std::fclose(fp);
    tt_set_input_mode(0);
}

TEST(SpecialKeys, TableBounds)
{
    tt_special_clear();
    tt_special_set(511, 7);
    EXPECT_EQ(tt_special_get(511), 7);
    EXPECT_EQ(tt_special_get(512), 0);
    EXPECT_EQ(tt_special_get(600), 0);
    tt_special_clear();
    EXPECT_EQ(tt_special_get(511), 0);
}

TEST(Dispatch, EscPrefixTakesTheNextKey)
{
    stdout_is_tty = 0;
    tt_key_dispatch(27);
    EXPECT_EQ(tt_esc_pending(), 1);
    tt_key_dispatch('a');   // beeps (nothing without a terminal) and is dropped
    EXPECT_EQ(tt_esc_pending(), 0);
}

}  // namespace

namespace {

TEST(MainEvent, WakeSetsTheNotificationUntilReset)
{
    // Standard input is no terminal here, whatever ran the test.
    int keep = dup(0);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    stdin_is_tty = 0;
    ASSERT_EQ(con_setup(), 0);
    ASSERT_GE(con_notify_fd(), 0);
    con_notify_reset();
    EXPECT_EQ(con_wait_notify(10), 0);
    con_wake_input();
    EXPECT_EQ(con_wait_notify(-1), 1);
    EXPECT_EQ(con_wait_notify(0), 1);   // manual reset: stays set
    con_notify_reset();
    EXPECT_EQ(con_wait_notify(0), 0);
    // No queue exists without a terminal: keys cannot be put.
    EXPECT_EQ(con_queue_put('a'), -1);
    EXPECT_EQ(con_queue_get(), -1);
    con_restore();
    dup2(keep, 0);
    close(keep);
}

}  // namespace
