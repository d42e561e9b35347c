// Console key queue and key input over a pseudo terminal: the key reader
// decodes what the terminal sends, the queue holds at most 49 keys (the
// reader waits while it is full), waits
// are woken, and the TYPEAHEAD modes keep or act on keys.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <string>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "console.h"
#include "keycode.h"
#include "termio.h"

namespace {

struct Console : ::testing::Test {
    int master = -1, slave = -1, keep0 = -1;

    void SetUp() override
    {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        keep0 = dup(0);
        dup2(slave, 0);
        stdin_is_tty = 1;
        stdout_is_tty = 0;
        ASSERT_EQ(con_setup(), 0);
        ASSERT_EQ(console_param.bInputRedirected, 0);
        tt_typeahead_clear();
        tt_set_input_mode(0);
    }
    void TearDown() override
    {
        con_restore();
        dup2(keep0, 0);
        close(keep0);
        close(slave);
        close(master);
        stdin_is_tty = 0;
    }
    void type(const char* s) { ASSERT_EQ(write(master, s, std::strlen(s)), (ssize_t)std::strlen(s)); }
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
    // Waits (bounded) until the key reader has read every typed byte, then a
    // moment for it to queue the last one.
    void drained()
    {
        for (int i = 0; i < 1000; i++) {
            int n = 0;
            if (ioctl(slave, FIONREAD, &n) != 0 || n == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        settle();
    }
};

TEST_F(Console, TypedBytesArriveAsKeys)
{
    type("a\x1b[A\r");
    EXPECT_EQ(ttgetch(), 'a');
    EXPECT_EQ(ttgetch(), KEY_UP);
    EXPECT_EQ(ttgetch(), 13);
    EXPECT_EQ(con_keys_waiting(), 0);
}

TEST_F(Console, EscapeAloneAfterTheTimeout)
{
    type("\x1b");
    EXPECT_EQ(ttgetch(), 27);
    type("\x1bx");
    EXPECT_EQ(ttgetch(), 440);   // alt-x
}

// A full queue (49 keys) holds the reader back: it takes no further byte
// from the terminal, which keeps them, and every key arrives in order once
// the queue drains. The reader holds the one key it decoded last.
TEST_F(Console, FullQueueHoldsTheReaderBack)
{
    std::string many;
    for (int i = 0; i < 60; i++)
        many += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567"[i];
    type(many.c_str());
    int left = 0;
    for (int i = 0; i < 100 && left != 60 - 49 - 1; i++) {
        settle();
        ASSERT_EQ(ioctl(slave, FIONREAD, &left), 0);
    }
    EXPECT_EQ(left, 60 - 49 - 1);
    std::string got;
    for (int i = 0; i < 60; i++)
        got += (char)ttgetch();
    EXPECT_EQ(got, many);
    settle();
    EXPECT_EQ(con_keys_waiting(), 0);
    ASSERT_EQ(ioctl(slave, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0);
}

// Keys put by others than the reader still find a full queue full.
TEST_F(Console, FullQueueRefusesAPut)
{
    int n = 0;
    while (con_queue_put('p') == 0)
        n++;
    EXPECT_EQ(n, 49);
    while (con_queue_get() >= 0)
        n--;
    EXPECT_EQ(n, 0);
}

TEST_F(Console, WakeInterruptsTheWait)
{
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        con_wake_input();
    });
    EXPECT_EQ(ttgetch(), -1);
    waker.join();
    type("z");
    EXPECT_EQ(ttgetch(), 'z');   // the interrupt is reset by the next wait
}

TEST_F(Console, KeysAreRecorded)
{
    FILE* rec = tmpfile();
    record_fp = rec;
    type("q\x1bOP");
    EXPECT_EQ(ttgetch(), 'q');
    EXPECT_EQ(ttgetch(), KEY_F(1));
    record_fp = nullptr;
    std::rewind(rec);
    uint16_t v[2] = {0, 0};
    ASSERT_EQ(std::fread(v, 2, 2, rec), 2u);
    EXPECT_EQ(v[0], 'q');
    EXPECT_EQ(v[1], KEY_F(1));
    std::fclose(rec);
}

TEST_F(Console, TypeaheadModes)
{
    // Mode 1: a letter typed while a program runs waits for the next input.
    tt_set_input_mode(1);
    type("x");
    EXPECT_EQ(tt_readkey(), 0);
    EXPECT_EQ(tt_typeahead_count(), 1);
    type("y");
    EXPECT_EQ(tt_getkey(), 'x');   // the ring first
    EXPECT_EQ(tt_getkey(), 'y');
    // Mode 0: it is dispatched (an unassigned key beeps) and lost.
    tt_set_input_mode(0);
    type("w");
    tt_readkey();
    EXPECT_EQ(tt_typeahead_count(), 0);
    // Mode 2: keys bound by ON KEYBD wait in the ring too.
    tt_set_input_mode(2);
    tt_special_set('k', 3);
    type("k");
    tt_readkey();
    EXPECT_EQ(tt_typeahead_count(), 1);
    EXPECT_EQ(tt_getkey(), 'k');
    tt_special_clear();
    tt_set_input_mode(0);
}

// A clear that follows another clear skips the table; every clear after
// a set must still empty it, a set after a clear must hold.
TEST_F(Console, SpecialKeyTableClearsAfterEverySet)
{
    tt_special_clear();
    tt_special_clear();
    EXPECT_EQ(tt_special_get(300), 0);
    tt_special_set(300, 2);
    tt_special_set(65, 1);
    EXPECT_EQ(tt_special_get(300), 2);
    tt_special_clear();
    EXPECT_EQ(tt_special_get(300), 0);
    EXPECT_EQ(tt_special_get(65), 0);
    tt_special_clear();
    tt_special_set(65, 4);
    EXPECT_EQ(tt_special_get(65), 4);
    tt_special_set(65, 0);  // a slot set to none still counts as written
    tt_special_set(7, 1);
    tt_special_clear();
    EXPECT_EQ(tt_special_get(7), 0);
    EXPECT_EQ(tt_special_get(65), 0);
}

TEST_F(Console, ProcessTypeaheadHandlesAtLeastOneKey)
{
    type("\x1b");
    tt_process_typeahead();   // ESC sets the prefix
    EXPECT_EQ(tt_esc_pending(), 1);
    tt_typeahead_put_quiet('a');
    tt_process_typeahead();   // the prefix takes the letter (a beep)
    EXPECT_EQ(tt_esc_pending(), 0);
    EXPECT_EQ(tt_typeahead_count(), 0);
}

TEST_F(Console, PauseGivesTheTerminalBack)
{
    type("a");
    EXPECT_EQ(ttgetch(), 'a');
    con_input_pause();
    termios t;
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);   // the modes from before the set-up
    type("b");                         // read by nobody while paused
    settle();
    EXPECT_EQ(con_keys_waiting(), 0);
    ASSERT_EQ(con_input_resume(), 0);
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_FALSE(t.c_lflag & ICANON);
    type("c");
    key_code k = ttgetch();
    if (k == 'b')                      // the pending line may reach the reader
        k = ttgetch();
    EXPECT_EQ(k, 'c');
}

}  // namespace

// The code pages the console knows itself give every byte the character
// the system's converter gives it.
TEST(ConsoleCodePage, KnownPagesMatchTheConverter)
{
    for (const char* cp : {"850", "437"}) {
        setenv("KV_CODEPAGE", cp, 1);
        stdin_is_tty = 0;
        stdout_is_tty = 0;
        ASSERT_EQ(con_setup(), 0) << cp;
        uint32_t table[256];
        std::memcpy(table, con_cp_unicode, sizeof table);
        con_restore();
        std::string name = std::string("CP") + cp;
        iconv_t cd = iconv_open("UTF-32LE", name.c_str());
        ASSERT_NE(cd, (iconv_t)-1) << name;
        for (int b = 0; b < 256; b++) {
            char in = (char)b;
            unsigned char out[4];
            char* ip = &in;
            char* op = (char*)out;
            size_t il = 1, ol = sizeof out;
            ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), (size_t)-1) << name << " byte " << b;
            uint32_t uc = out[0] | out[1] << 8 | out[2] << 16 | (uint32_t)out[3] << 24;
            EXPECT_EQ(table[b], uc) << name << " byte " << b;
        }
        iconv_close(cd);
    }
    unsetenv("KV_CODEPAGE");
}
