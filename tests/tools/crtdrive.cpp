// Test driver of the screen library: starts the screen the way the
// interpreter does and runs a few commands given as arguments, so that
// the screen tests can exercise buffer, update and key input through a
// real terminal.
//
//   crtdrive [-play file] [-record file] [-foreground] command...
//     text:STRING  write STRING into the screen buffer (\n newline,
//                  \xNN a byte) and update
//     lines:N      write N numbered lines and update
//     echo         type keys into the buffer until Ctrl-D; Return is a
//                  new line; other keys are shown as <n>
//     keys         print each key code on standard output until Ctrl-D
//                  (for redirected input and playback)
//     wait         wait for one key
//     goto:N       cursor to the start of line N (1 is the first line)
//     col:N        cursor to cell N of the dot line
//     delline      delete the dot line and update
//     insline:TEXT insert a line before the dot line holding TEXT
//     cursor:N     cursor mode N (0 hidden, 1 normal)
//     exit:N       leave through exit(N), not through the orderly stop
//     sleep:MS     sleep, letting typed keys queue up
//     count        read the keys waiting in the console queue and show
//                  their number
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "console.h"
#include "scrinit.h"
#include "screen.h"
#include "termio.h"
#include "update.h"
#include "modinit.h"

static std::string unescape(const char* s)
{
    std::string out;
    for (; *s; s++) {
        if (s[0] == '\\' && s[1] == 'n') {
            out += '\n';
            s++;
        } else if (s[0] == '\\' && s[1] == 'x' && s[2] && s[3]) {
            char h[3] = {s[2], s[3], 0};
            out += (char)std::strtol(h, nullptr, 16);
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

int main(int argc, char** argv)
{
    modules_init();
    stdin_is_tty = isatty(0);
    stdout_is_tty = isatty(1);
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!std::strcmp(argv[i], "-play") && i + 1 < argc) {
            playback_fp = std::fopen(argv[++i], "rb");
            if (!playback_fp)
                return 2;
            stdin_is_tty = 0;
        } else if (!std::strcmp(argv[i], "-record") && i + 1 < argc) {
            int fd = open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC, 0600);
            record_fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            if (!record_fp)
                return 2;
        } else if (!std::strcmp(argv[i], "-foreground")) {
            stdin_is_tty = stdout_is_tty = 1;
            con_devices_on();
        } else {
            return 2;
        }
    }
    // As the interpreter's start-up does: the screen starts with LANG=C,
    // then the locale comes from the environment.
    const char* lang = getenv("LANG");
    std::string keep = lang ? lang : "";
    setenv("LANG", "C", 1);
    scr_init();
    if (lang)
        setenv("LANG", keep.c_str(), 1);
    else
        unsetenv("LANG");
    setlocale(LC_ALL, "");
    for (; i < argc; i++) {
        const char* a = argv[i];
        if (!std::strncmp(a, "text:", 5)) {
            ln_put_text(unescape(a + 5).c_str());
            scr_update();
        } else if (!std::strncmp(a, "lines:", 6)) {
            int n = std::atoi(a + 6);
            char buf[64];
            for (int k = 1; k <= n; k++) {
                std::snprintf(buf, sizeof buf, "line %d\n", k);
                ln_put_text(buf);
            }
            scr_update();
        } else if (!std::strcmp(a, "echo")) {
            tt_cursor_mode(1);
            scr_update();
            for (;;) {
                key_code k = ttgetch();
                if (k == 4)
                    break;
                if (k == 13) {
                    ln_put_text("\n");
                } else if (k >= 32 && k < 256) {
                    ln_put_char((scr_cell)k);
                } else {
                    char s[16];
                    std::snprintf(s, sizeof s, "<%d>", k);
                    ln_put_text(s);
                }
                scr_update();
            }
        } else if (!std::strcmp(a, "keys")) {
            for (;;) {
                key_code k = ttgetch();
                if (k == 4)
                    break;
                std::printf("key %d\n", k);
                std::fflush(stdout);
            }
        } else if (!std::strncmp(a, "goto:", 5)) {
            scr_line* lp = curbp->b_linep->l_fp;
            for (int k = std::atoi(a + 5); k > 1 && lp != curbp->b_linep; k--)
                lp = lp->l_fp;
            curbp->b_dotp = lp;
            curbp->b_doto = 0;
            curbp->w_flag |= WF_MOVE;
            scr_update();
        } else if (!std::strncmp(a, "col:", 4)) {
            curbp->b_doto = std::atoi(a + 4);
            curbp->w_flag |= WF_MOVE;
            scr_update();
        } else if (!std::strcmp(a, "delline")) {
            ln_del_line();
            scr_update();
        } else if (!std::strncmp(a, "insline:", 8)) {
            ln_new_line();
            ln_put_text(unescape(a + 8).c_str());
            scr_update();
        } else if (!std::strncmp(a, "cursor:", 7)) {
            tt_cursor_mode(std::atoi(a + 7));
            scr_update();
        } else if (!std::strncmp(a, "exit:", 5)) {
            std::exit(std::atoi(a + 5));
        } else if (!std::strncmp(a, "sleep:", 6)) {
            usleep((useconds_t)std::atoi(a + 6) * 1000);
        } else if (!std::strcmp(a, "count")) {
            int n = 0;
            while (con_keys_waiting()) {
                ttgetch();
                n++;
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "%d keys\n", n);
            ln_put_text(buf);
            scr_update();
        } else if (!std::strcmp(a, "wait")) {
            ttgetch();
        } else {
            terminate(2, "crtdrive: unknown command");
        }
    }
    terminate(0, nullptr);
}
