// Key sequences from the terminal description (terminfo).
#include <cstdio>
#include <curses.h>
#include <term.h>

#include "cursesload.h"

#include "keycode.h"   // after curses.h: the system's own key numbers
#include "keyread.h"

// Looks up what the terminal's keys send and hands each sequence with its key code to the decoder
// through kd_add; further down, writes a window title between the terminal's status line
// sequences. The key part sets up a terminal description of its own and deletes it when done. The
// title part sets up none and asks whichever one is current.
void kd_load_terminfo(key_decoder* kd, int fd)
{
    // With somewhere to put the error, setupterm returns a failure instead of printing a message
    // and ending the process.
    int err = 0;
    if (setupterm(nullptr, fd, &err) != OK)
        return;
    struct cap { const char* name; int key; };
    static const cap caps[] = {
        {"kcuu1", KEY_UP}, {"kcud1", KEY_DOWN}, {"kcub1", KEY_LEFT}, {"kcuf1", KEY_RIGHT},
        {"khome", KEY_HOME}, {"kend", KEY_END}, {"kich1", KEY_IC}, {"kdch1", KEY_DC},
        {"kpp", KEY_PPAGE}, {"knp", KEY_NPAGE}, {"kb2", KEY_B2}, {"kcbt", KEY_BTAB},
        {"kent", 13}, {"kHOM", KEY_HOME}, {"kEND", KEY_END}, {"kLFT", KEY_LEFT},
        {"kRIT", KEY_RIGHT}, {"kIC", KEY_IC}, {"kDC", KEY_DC}, {"kPRV", KEY_PPAGE},
        {"kNXT", KEY_NPAGE},
    };
    for (auto& c : caps) {
        // tigetstr gives null for a capability the terminal lacks and (char*)-1 for a name that is
        // no string capability; both are passed over.
        char* s = tigetstr(const_cast<char*>(c.name));
        if (s && s != (char*)-1)
            kd_add(kd, s, c.key);
    }
    char name[8];
    // The ranges join without overlap: kf12 gives 276, kf13 277, kf36 300 and, after the gap, kf49
    // 301.
    for (int n = 1; n <= 60; n++) {
        int key;
        if (n <= 12)
            key = KEY_F(n);
        else if (n <= 24)
            key = 276 + (n - 12);   // shifted F1..F12
        else if (n <= 36)
            key = 288 + (n - 24);   // ctrl
        else if (n <= 48)
            continue;               // ctrl-shift: no key of its own
        else
            key = 300 + (n - 48);   // alt
        std::snprintf(name, sizeof name, "kf%d", n);
        char* s = tigetstr(name);
        if (s && s != (char*)-1)
            kd_add(kd, s, key);
    }
    char* bs = tigetstr(const_cast<char*>("kbs"));
    // Only a string of exactly the one byte 8 clears the flag; otherwise it keeps its value.
    if (bs && bs != (char*)-1 && bs[0] == 8 && bs[1] == 0)
        kd->del_is_backspace = 0;
    // Last, because the lookups above read the current description.
    del_curterm(cur_term);
}

// Window title through the terminal's status line, when it has one.
static FILE* title_out;

// tputs hands its callback a character and no stream, so the stream comes from title_out, which
// must be set before tputs runs.
static int title_putc(int ch)
{
    return std::fputc(ch, title_out);
}

void term_set_title(FILE* out, const char* text)
{
    if (!out || tigetflag("hs") <= 0)
        return;
    const char* tsl = tigetstr("tsl");
    const char* fsl = tigetstr("fsl");
    if (!tsl || tsl == (char*)-1 || !fsl || fsl == (char*)-1)
        return;
    title_out = out;
    tputs(curses_tiparm1(tsl, 0), 1, title_putc);
    std::fputs(text, out);
    tputs(fsl, 1, title_putc);
    std::fflush(out);
}
