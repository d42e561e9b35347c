// Terminal layer: key input, type-ahead, key dispatch, terminal set-up and
// restore, signals and the orderly stop.
#include "crtcurses.h"


#include "termio.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "helperthread.h"
#include "kvassert.h"
#include "platform.h"
#include "keyread.h"

// Calls an entry of the callback record that takes nothing, when it is set.
static void call(void (*fn)())
{
    if (fn)
        fn();
}

static void screen_size(int cols, int lines)
{
    if (platform.screen_size)
        platform.screen_size(cols, lines);
}


// ---------------------------------------------------------------------------
// Type-ahead ring, special-key table, TYPEAHEAD mode

static int ta_keys[TYPEAHEAD_SIZE];
static int ta_count, ta_wr, ta_rd;
static int tt_special[SPECIAL_KEYS];
static bool tt_special_written;  // an entry has been set since the last clear
static int input_mode;
static int esc_prefix;
static int cursor_mode = 1;

int tt_typeahead_count() { return ta_count; }

int tt_input_waiting()
{
    return stdin_is_tty && (ta_count > 0 || con_input_waiting());
}

int tt_input_follows(int ms)
{
    if (!stdin_is_tty)
        return 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (tt_input_waiting())
            return 1;
        if (std::chrono::steady_clock::now() >= until)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The type-ahead ring: keys typed while a program runs and nobody reads
// them wait here (at most TYPEAHEAD_SIZE) until an input statement takes
// them in order.
void tt_typeahead_clear()
{
    ta_count = ta_wr = ta_rd = 0;
}

// Queues key; -1 when the ring is full (the key is lost).
int tt_typeahead_put_quiet(key_code key)
{
    if (ta_count == TYPEAHEAD_SIZE)
        return -1;
    if (ta_wr >= TYPEAHEAD_SIZE)
        ta_wr = 0;
    ta_keys[ta_wr++] = key;
    ta_count++;
    return 0;
}

// Queues key; a full ring beeps, as a terminal does when its buffer is full.
void tt_typeahead_put(key_code key)
{
    if (tt_typeahead_put_quiet(key) < 0)
        tt_beep();
}

// The oldest queued key; the ring must not be empty.
static key_code ta_take()
{
    if (ta_rd >= TYPEAHEAD_SIZE)
        ta_rd = 0;
    ta_count--;
    return ta_keys[ta_rd++];
}

// TYPEAHEAD mode (0 every key is dispatched at once, 1 only break,
// softkeys and the other control keys, 2 only break and redraw); a change
// empties the ring.
void tt_set_input_mode(int mode)
{
    input_mode = mode;
    tt_typeahead_clear();
}

int tt_input_mode() { return input_mode; }

// The special-key table: the ON KEY slot armed for a key code, 0 none.
void tt_special_clear()
{
    // Every call and return clears the table; one that nothing has
    // written since is clear already.
    if (!tt_special_written)
        return;
    std::memset(tt_special, 0, sizeof tt_special);
    tt_special_written = false;
}

int tt_special_set(int code, int slot)
{
    KV_ASSERT(code >= 0 && code < SPECIAL_KEYS);
    tt_special[code] = slot;
    tt_special_written = true;
    return 1;
}

int tt_special_get(int code)
{
    if (code < 0 || code >= SPECIAL_KEYS)
        return 0;
    return tt_special[code];
}

static int special_hold;

void tt_special_hold(int on) { special_hold = on; }

int tt_special_key(int code) { return special_hold ? 0 : tt_special_get(code); }

int tt_esc_pending() { return esc_prefix; }

static int curses_on;   // the curses screen exists

// Rings the terminal bell; nothing when standard output is no terminal.
void tt_beep()
{
    if (!stdout_is_tty)
        return;
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

// Cursor visibility as curses numbers it (0 hidden, 1 normal, 2 strong);
// kept so that a later screen set-up shows the same.
void tt_cursor_mode(int mode)
{
    cursor_mode = mode;
    if (stdout_is_tty && curses_on)
        curs_set(mode);
}

int tt_cursor_get() { return cursor_mode; }

void tt_cursor_off()
{
    if (stdout_is_tty && curses_on)
        curs_set(0);
}

// The answer of a terminal that cannot change its size: always -1.
int tt_hook_unsupported(int cols, int lines)
{
    (void)cols;
    (void)lines;
    return -1;
}

// ---------------------------------------------------------------------------
// Redirected standard input

static FILE* redir_fp;
static char redir_line[1024];
// A key escape read ahead by tt_redirected_text_next, delivered next.
static key_code redir_ahead = -1;
// The line in the buffer is text that nothing has been delivered from yet.
static bool redir_text_fresh;
static int redir_len, redir_pos;
static int redir_last = '\n';

// Keys come from fp instead of standard input (a key file given at
// start-up); lines start afresh.
void tt_set_redirect_stream(FILE* fp)
{
    redir_fp = fp;
    redir_last = '\n';
    redir_len = redir_pos = 0;
    redir_ahead = -1;
    redir_text_fresh = false;
}

static bool starts(const char* s, const char* a, const char* b)
{
    size_t n = std::strlen(a);
    return std::strncmp(s, a, n) == 0 || std::strncmp(s, b, n) == 0;
}

// The next key of redirected input. Input is read line by line; a line
// that starts with ":" is a command, not text: ":!" a comment, ":PAUSE n"
// waits n seconds, ":BREAK" the break key, ":KEY#n" softkey n, ":#'c" and
// ":#n" a key by character or number, ":" and a key name that key, "::"
// a line that starts with ":". A line end is Return (13); the end of the
// input stops the process, since nobody is left to type.
static key_code redirected_key(bool peek_only = false)
{
    FILE* fp = redir_fp ? redir_fp : stdin;
    if (redir_ahead >= 0) {
        key_code k = redir_ahead;
        redir_ahead = -1;
        return k;
    }
    for (;;) {
        if (redir_last == '\n') {
            errno = 0;
            if (!std::fgets(redir_line, sizeof redir_line, fp))
                terminate(1, "unexpected EOF during input redirection");
            redir_len = (int)std::strlen(redir_line);
            // A line of a CR LF file ends like any other line.
            if (redir_len >= 2 && redir_line[redir_len - 1] == '\n' && redir_line[redir_len - 2] == '\r') {
                redir_line[redir_len - 2] = '\n';
                redir_line[--redir_len] = 0;
            }
            redir_pos = 0;
            const char* l = redir_line;
            if (l[0] == ':') {
                if (l[1] == '!')
                    continue;
                if (starts(l, ":PAUSE", ":pause")) {
                    long s = std::strtol(l + 6, nullptr, 10);
                    if (s > 0)
                        sleep((unsigned)s);
                    continue;
                }
                if (starts(l, ":BREAK", ":break"))
                    return KEY_BREAK;
                if (starts(l, ":KEY#", ":key#")) {
                    long n = std::strtol(l + 5, nullptr, 10);
                    if (n < 1 || n > 24)
                        terminate(1, "ttgetch(): Illegal key number");
                    return KEY_F0 + (int)n;
                }
                if (l[1] == '#' && l[2] == '\'')
                    return (unsigned char)l[3];
                if (l[1] == '#' && l[2] >= '0' && l[2] <= '9')
                    return (int)(std::strtoul(l + 2, nullptr, 0) & 0x7FFF);
                key_code k = key_lookup_name(l + 1);
                if (k)
                    return k;
                if (l[1] == ':')
                    redir_pos = 1;
            }
            redir_last = 0;
            redir_text_fresh = true;
            if (peek_only)
                return -2;
        }
        redir_text_fresh = false;
        if (redir_pos >= redir_len) {
            // The line ended without a newline (end of input or a line
            // longer than the buffer): read on.
            redir_last = '\n';
            continue;
        }
        unsigned char c = (unsigned char)redir_line[redir_pos++];
        redir_last = c;
        if (c == '\n')
            return 13;
        if (c < 0x80)
            return c;
        // A character beyond ASCII, in the terminal's character set as
        // typed keys are: the code-page byte the key reader would give. A
        // byte that starts no UTF-8 character on a UTF-8 terminal is taken
        // as it stands, a code-page byte (input written for the code page).
        uint32_t u = c;
        if (con_term_utf8) {
            int more = c >= 0xF8 ? -1 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
            if (more < 0)
                return c;
            u = c & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
            for (int i = 0; i < more; i++) {
                unsigned char n = (unsigned char)redir_line[redir_pos + i];
                if ((n & 0xC0) != 0x80)
                    return c;
                u = u << 6 | (n & 0x3F);
            }
            redir_pos += more;
        }
        int b = con_typed_char(u);
        if (b < 0)
            continue;
        return b;
    }
}

// ---------------------------------------------------------------------------
// Keys

// The next key from the console, the playback file or redirected input,
// in that order of preference; -1 when a wait was interrupted (an event).
// Console keys are recorded when "-record" asked for it; a failed write
// ends the recording, not the program.
key_code ttgetch()
{
    if (stdin_is_tty) {
        int intr = 0;
        int k = con_wait_key(&intr);
        if (k & 0x8000) {
            if (!intr)
                terminate(1, "ttgetch() : ERR condition");
            return -1;
        }
        if (record_fp) {
            uint16_t v = (uint16_t)k;
            if (std::fwrite(&v, sizeof v, 1, record_fp) != 1 || std::fflush(record_fp) != 0) {
                std::fclose(record_fp);
                record_fp = nullptr;
            }
        }
        return (int16_t)k;
    }
    if (playback_fp) {
        uint16_t v;
        if (std::fread(&v, sizeof v, 1, playback_fp) != 1)
            terminate(1, "ttgetch() : playback EOF condition");
        return (int16_t)v;
    }
    return redirected_key();
}

int tt_redirected_text_next()
{
    if (stdin_is_tty || playback_fp || ta_count > 0)
        return 0;
    if (redir_ahead >= 0)
        return 0;
    if (redir_last != '\n')
        return redir_text_fresh;
    key_code k = redirected_key(true);
    if (k == -2)
        return 1;
    // A key escape: kept for the next read.
    redir_ahead = k;
    return 0;
}

// The next key: a queued one first.
key_code tt_getkey()
{
    if (ta_count > 0)
        return ta_take();
    return ttgetch();
}

// Acts on a key typed while a program runs: ON KEY keys, break, redraw,
// softkeys and the softkey-set keys go to their owners through the
// platform record; ESC makes the next key a system softkey-set toggle;
// anything else beeps. Returns 0.
int tt_key_dispatch(key_code key)
{
    if (esc_prefix) {
        esc_prefix = 0;
        if (key == 14 || key == KEY_F(9) || key == KEY_SELECT)
            call(platform.toggle_system_keys);
        else
            tt_beep();
        return 0;
    }
    if (int slot = tt_special_key(key))
        return platform.special_key ? platform.special_key(key, slot) : 0;
    switch (key) {
    case 0:
    case KEY_BREAK:
    case KEY_F(13):
        call(platform.halt);
        return 0;
    case 12:
    case KEY_REFRESH:
        call(platform.redraw);
        return 0;
    case 14:
    case KEY_F(9):
    case KEY_SELECT:
        call(platform.next_softkeys);
        return 0;
    case 27:
        esc_prefix = 1;
        return 0;
    default:
        if (key >= KEY_F(1) && key <= KEY_F(8)) {
            if (platform.softkey)
                platform.softkey(key);
            return 0;
        }
        tt_beep();
        return 0;
    }
}

// The keys TYPEAHEAD mode 1 still dispatches at once.
static bool mode1_dispatches(key_code k)
{
    if (tt_special_key(k))
        return true;
    switch (k) {
    case 0: case 12: case 14: case 27: case KEY_BREAK: case KEY_REFRESH: case KEY_SELECT:
        return true;
    default:
        return k >= KEY_F(1) && k <= KEY_F(9);
    }
}

// Reads one key while a program runs and dispatches or queues it by the
// TYPEAHEAD mode.
int tt_readkey()
{
    key_code k = ttgetch();
    if (k < 0)
        return 0;   // an interrupted wait brought no key
    if (!stdin_is_tty || input_mode == 0)
        return tt_key_dispatch(k);
    bool dispatch;
    if (input_mode == 1)
        dispatch = mode1_dispatches(k);
    else
        dispatch = k == 0 || k == 12 || k == KEY_BREAK || k == KEY_REFRESH;
    if (dispatch)
        return tt_key_dispatch(k);
    tt_typeahead_put(k);
    return 0;
}

// Dispatches every queued key, or reads and dispatches one when none is
// queued (TYPEAHEAD turned off).
void tt_process_typeahead()
{
    do {
        key_code k = ta_count > 0 ? ta_take() : ttgetch();
        if (k >= 0)
            tt_key_dispatch(k);
    } while (ta_count > 0);
}

// ---------------------------------------------------------------------------
// Asynchronous keyboard input: there is no signal-driven input here; the
// registration always succeeds and input stays blocking.

static int async_on;

// Asynchronous input mode: only recorded (input stays blocking).
void tt_set_async(int on)
{
    async_on = on && stdin_is_tty;
}

int tt_async_mode(int mode)
{
    int old = async_on;
    async_on = mode && stdin_is_tty;
    return old;
}

// Input is waiting on standard input: reads and dispatches one key.
void tt_async_input(int fd)
{
    KV_ASSERT(fd == fileno(stdin));
    tt_readkey();
}

// ---------------------------------------------------------------------------
// Signals. The handlers only pass the signal number to the signal thread,
// which runs the orderly stop outside signal context.

static int sig_pipe[2] = {-1, -1};
static pthread_t sig_thread;
static int sig_thread_on;
static void (*break_handler)(int);
static std::atomic<int> terminating{0};
static pthread_t terminate_owner;
static char fatal_reset[128];   // terminal reset bytes for a crash

// The terminal window changed its size; the next screen update adapts.
static volatile sig_atomic_t winch_pending;

static void winch_handler(int)
{
    winch_pending = 1;
    con_resize_wake();
}

int tt_take_resize(int* lines, int* cols)
{
    if (!winch_pending)
        return 0;
    winch_pending = 0;
    winsize ws;
    int fd = console_param.out_fd >= 0 ? console_param.out_fd : 1;
    if (!curses_on || ioctl(fd, TIOCGWINSZ, &ws) != 0 || !ws.ws_row || !ws.ws_col)
        return 0;
    *lines = ws.ws_row;
    *cols = ws.ws_col;
    return 1;
}

// Handler of the stop signals: hands the number to the signal thread
// through a pipe (async-signal-safe) and returns.
static void async_handler(int sig)
{
    int e = errno;
    unsigned char b = (unsigned char)sig;
    if (sig_pipe[1] >= 0) {
        ssize_t r = write(sig_pipe[1], &b, 1);
        (void)r;
    }
    errno = e;
}


// A crash or abort: the terminal gets its modes back with async-safe calls
// only, then the signal takes its default course (core dump).
static void fatal_handler(int sig)
{
    if (sig == SIGABRT && terminating.load())
        return;   // the abort of a requested core dump
    if (curses_on) {
        ssize_t r = write(console_param.out_fd >= 0 ? console_param.out_fd : 1, fatal_reset, std::strlen(fatal_reset));
        (void)r;
    }
    con_restore_modes_async();
    const char* name = sig == SIGABRT ? "ABRT" : sig == SIGSEGV ? "SEGV" : sig == SIGFPE ? "FPE" :
                       sig == SIGILL ? "ILL" : "UNKNOWN";
    char msg[128];
    int n;
    if (sig == SIGABRT)
        n = std::snprintf(msg, sizeof msg, "\n%s: signal_handler(): SIGABRT encountered\n", progname);
    else
        n = std::snprintf(msg, sizeof msg, "\n%s: signal_handler(): received signal #%d (SIG%s)\n", progname, sig, name);
    ssize_t r = write(2, msg, (size_t)n);
    (void)r;
    signal(sig, SIG_DFL);
    raise(sig);
}

// The signal thread: runs the break handler for SIGINT/SIGQUIT when one is
// set, else the orderly stop of signal_handler, outside signal context.
static void* sig_main(void*)
{
    for (;;) {
        unsigned char b;
        ssize_t r = read(sig_pipe[0], &b, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            helper_thread_remove(pthread_self());
            return nullptr;
        }
        int sig = b;
        if (break_handler && (sig == SIGINT || sig == SIGQUIT))
            break_handler(sig);
        else
            signal_handler(sig);
    }
}

// What a break signal does while a program runs (null: stop the process).
void tt_set_break_handler(void (*fn)(int))
{
    break_handler = fn;
}

// Starts the signal thread once and takes the signals: the stop signals
// and SIGWINCH by flag or pipe, the crash signals by fatal_handler. 0 when
// the thread could not start. The thread sleeps until a signal comes, on
// the CPU the interpreter started on, so that neither its start nor the
// end of the process wakes another CPU for it.
int signal_setup()
{
    if (!sig_thread_on) {
        if (sig_pipe[0] < 0 && pipe2(sig_pipe, O_CLOEXEC) < 0)
            return 0;
        if (helper_thread_start(&sig_thread, sig_main, nullptr, true) != 0)
            return 0;
        pthread_detach(sig_thread);
        sig_thread_on = 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = async_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // SIGQUIT stands in for the break signal, SIGHUP ends like SIGTERM.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(s, &sa, nullptr);
    sa.sa_handler = winch_handler;
    sigaction(SIGWINCH, &sa, nullptr);
    sa.sa_handler = fatal_handler;
    sa.sa_flags = 0;
    for (int s : {SIGABRT, SIGSEGV, SIGFPE, SIGILL, SIGBUS})
        sigaction(s, &sa, nullptr);
    return 1;
}

// Gives every signal taken by signal_setup its default action back.
static void signals_default()
{
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGWINCH})
        signal(s, SIG_DFL);
}

// The orderly stop for a signal, with its message; SIGABRT and the crash
// signals stop with a core dump (terminate with a negative code).
void signal_handler(int sig)
{
    char msg[96];
    switch (sig) {
    case SIGINT:
    case SIGQUIT:
        terminate(1, "received break signal");
    case SIGTERM:
        terminate(1, "Terminated");
    case SIGHUP:
        terminate(1, "received hangup signal");
    case SIGABRT:
        if (terminating.load())
            return;
        terminate(-1, "signal_handler(): SIGABRT encountered");
    default: {
        const char* name = sig == SIGILL ? "ILL" : sig == SIGFPE ? "FPE" : sig == SIGSEGV ? "SEGV" : "UNKNOWN";
        std::snprintf(msg, sizeof msg, "signal_handler(): received signal #%d (SIG%s)", sig, name);
        terminate(-1, msg);
    }
    }
}

// ---------------------------------------------------------------------------
// Terminal set-up and restore

static int tt_setup_done;
static SCREEN* tt_screen;
static FILE* tt_out;
static std::recursive_timed_mutex paint_mx;

static locale_t paint_loc;

// The character-type locale the screen is painted under (null: the
// process locale).
locale_t tt_paint_locale() { return paint_loc; }

// Paints under the screen's locale: returns what to give tt_paint_leave.
locale_t tt_paint_enter() { return paint_loc ? uselocale(paint_loc) : (locale_t)0; }
void tt_paint_leave(locale_t old)
{
    if (paint_loc)
        uselocale(old);
}

void tt_paint_lock() { paint_mx.lock(); }
void tt_paint_unlock() { paint_mx.unlock(); }
int tt_curses_on() { return curses_on; }

int tt_is_setup() { return tt_setup_done; }


// Sets the terminal window's title.
void con_set_title(const char* text)
{
    if (!text || !*text || !curses_on)
        return;
    // To the terminal the screen is on, which need not be standard output.
    term_set_title(tt_out, text);
}

// Adds the terminal's string for capability cap to the reset bytes the
// crash handler writes.
static void cap_append(const char* cap)
{
    const char* s = tigetstr(cap);
    if (s && s != (char*)-1 && std::strlen(fatal_reset) + std::strlen(s) < sizeof fatal_reset)
        std::strcat(fatal_reset, s);
}

// An exit that does not go through the orderly stop still gives the
// terminal back its modes and screen.
static void tt_atexit()
{
    if (tt_setup_done && !terminating.load())
        tt_reset();
}

[[noreturn]] static void setup_failed()
{
    terminate(1, "Unable to setup i/o system");
}

// No description of the terminal type in TERM: say which type and what to
// do, before the set-up failure itself.
static void unknown_terminal()
{
    const char* t = std::getenv("TERM");
    if (!t || !*t)
        std::fprintf(stderr,
                     "%s: the terminal type is not set (TERM is empty): set TERM to the type of "
                     "your terminal, e.g. TERM=xterm-256color, or redirect standard output to get "
                     "plain lines\n",
                     progname);
    else
        std::fprintf(stderr,
                     "%s: unknown terminal type \"%s\" (no terminfo description found): set TERM "
                     "to a type this system knows, e.g. TERM=xterm-256color, or install its "
                     "description (Debian package ncurses-term)\n",
                     progname, t);
    std::fflush(stderr);
}

// Whether the terminal described by the new screen can show a full screen:
// it places the cursor and is no printing terminal.
static bool screen_terminal()
{
    const char* cup = tigetstr((char*)"cup");
    if (!cup || cup == (char*)-1)
        return false;
    return tigetflag((char*)"hc") <= 0;
}

// Sets the terminal up once: the console, the signals and, when standard
// output is a terminal, the curses screen (in a UTF-8 locale, since ncursesw
// writes characters beyond ASCII only there) in raw mode without echo. A
// terminal smaller than 80 columns by 24 lines, or no usable terminal,
// stops the process with a message.
void tt_init()
{
    if (tt_setup_done)
        return;
    if (con_setup() < 0)
        setup_failed();
    static int atexit_done;
    if (!atexit_done && std::atexit(tt_atexit) == 0)
        atexit_done = 1;
    // The signals stop in order from here on (and curses, finding them
    // taken, leaves them alone).
    signal_setup();
    console_state& c = console_param;
    if (c.bOutputRedirected)
        stdout_is_tty = 0;
    // Without a screen, standard input counts as no terminal either.
    if (!stdout_is_tty)
        stdin_is_tty = 0;
    if (stdin_is_tty && !c.bInputRedirected) {
        tt_set_intr_char(25);
    } else {
        stdin_is_tty = 0;
        // The reader must not compete with line reads of standard input.
        if (!c.bInputRedirected)
            con_input_release();
    }
    tt_setup_done = 1;
    if (stdout_is_tty && !stdin_is_tty) {
        int fd = dup(0);
        if (fd < 0) {
            con_print_syserr(errno, "dup");
            setup_failed();
        }
        FILE* fp = fdopen(fd, "r");
        if (!fp) {
            con_print_syserr(errno, "fdopen");
            setup_failed();
        }
        tt_set_redirect_stream(fp);
        async_on = 0;
    }
    if (!stdout_is_tty) {
        stdin_is_tty = 0;
        screen_size(80, 24);
    } else {
        // ncursesw writes characters beyond ASCII only in a UTF-8 locale:
        // the screen starts and paints under one.
        if (con_term_utf8) {
            const char* cs = nl_langinfo(CODESET);
            if (!cs || std::strcmp(cs, "UTF-8") != 0) {
                paint_loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
                if (paint_loc)
                    std::setlocale(LC_CTYPE, "C.UTF-8");
            }
        }
        tt_out = c.out_fd == 1 ? stdout : fdopen(dup(c.out_fd), "w");
        FILE* in = c.in_fd == 0 || c.in_fd < 0 ? stdin : fdopen(dup(c.in_fd), "r");
        tt_screen = tt_out && in ? newterm(nullptr, tt_out, in) : nullptr;
        if (!tt_screen) {
            unknown_terminal();
            setup_failed();
        }
        if (!screen_terminal()) {
            // A terminal that cannot place the cursor (TERM=dumb, an
            // editor's shell buffer, a printing terminal): no screen, and
            // the command loop takes its lines one by one as the terminal's
            // own line editing delivers them.
            endwin();
            delscreen(tt_screen);
            tt_screen = nullptr;
            if (tt_out != stdout)
                std::fclose(tt_out);
            if (in != stdin)
                std::fclose(in);
            tt_out = nullptr;
            stdout_is_tty = stdin_is_tty = 0;
            if (!c.bInputRedirected)
                con_input_release();
            async_on = 0;
            screen_size(80, 24);
            tt_typeahead_clear();
            return;
        }
        curses_on = 1;
        fatal_reset[0] = 0;
        cap_append("sgr0");
        cap_append("cnorm");
        cap_append("rmkx");
        cap_append("rmcup");
        if (COLS < 80 || LINES < 24)
            terminate(1, "Need at least 24 lines and 80 columns");
        screen_size(COLS, LINES);
        if (stdin_is_tty) {
            raw();
            meta(stdscr, TRUE);
        }
        noecho();
        keypad(stdscr, TRUE);   // terminal sends the sequences its description lists
        typeahead(-1);
        curs_set(0);
        refresh();
        if (stdin_is_tty) {
            con_set_title("Corvanta");
            // Pasted text comes framed, so the line editor knows that more
            // of it is on its way.
            con_paste_mode(1);
            if (std::strlen(fatal_reset) + 8 < sizeof fatal_reset)
                std::strcat(fatal_reset, "\x1b[?2004l");
        }
    }
    if (stdout_is_tty)
        def_prog_mode();
    tt_typeahead_clear();
}

// A curses screen on the given streams and terminal type, for tools and
// tests that drive the screen library without a console; 0 on failure.
int tt_init_stream(FILE* out, FILE* in, const char* term)
{
    if (curses_on)
        return 0;
    tt_out = out;
    tt_screen = newterm(term, out, in);
    if (!tt_screen)
        return 0;
    curses_on = 1;
    stdout_is_tty = 1;
    screen_size(COLS, LINES);
    typeahead(-1);
    return 1;
}

// Gives the terminal back: ends curses with the cursor on the last line,
// restores the console modes and the signals. Waits briefly for a screen
// update in progress, so a stop from the signal thread does not cut a
// painting in half.
// The character a cell of the alternate character set shows, for the copy
// of the screen: box drawing where the terminal takes UTF-8, else ASCII.
static wchar_t acs_char(wchar_t c)
{
    static const struct { char acs; wchar_t uc; char ascii; } map[] = {
        {'j', 0x2518, '+'}, {'k', 0x2510, '+'}, {'l', 0x250C, '+'}, {'m', 0x2514, '+'},
        {'n', 0x253C, '+'}, {'q', 0x2500, '-'}, {'t', 0x251C, '+'}, {'u', 0x2524, '+'},
        {'v', 0x2534, '+'}, {'w', 0x252C, '+'}, {'x', 0x2502, '|'}, {'a', 0x2592, '#'},
        {'`', 0x25C6, '+'}, {'~', 0x00B7, 'o'}, {'0', 0x2588, '#'}, {'f', 0x00B0, '\''},
        {'g', 0x00B1, '#'}, {'h', 0x2591, '#'}, {'y', 0x2264, '<'}, {'z', 0x2265, '>'},
        {'{', 0x03C0, '*'}, {'|', 0x2260, '!'}, {'}', 0x00A3, 'f'}, {',', 0x2190, '<'},
        {'+', 0x2192, '>'}, {'.', 0x2193, 'v'}, {'-', 0x2191, '^'}, {'o', 0x23BA, '-'},
        {'p', 0x23BB, '-'}, {'r', 0x23BC, '-'}, {'s', 0x23BD, '_'},
    };
    for (const auto& m : map)
        if ((wchar_t)(unsigned char)m.acs == c)
            return con_term_utf8 ? m.uc : (wchar_t)(unsigned char)m.ascii;
    return c;
}

// The text of the screen as the terminal shows it, one string per row
// without trailing blanks, the empty rows at the end left out.
static std::vector<std::string> screen_text()
{
    std::vector<std::string> rows;
    if (!curscr)
        return rows;
    int h = getmaxy(curscr), w = getmaxx(curscr);
    std::vector<cchar_t> cells((size_t)w + 1);
    for (int y = 0; y < h; y++) {
        std::string row;
        int n = mvwin_wchnstr(curscr, y, 0, cells.data(), w) == ERR ? 0 : w;
        for (int x = 0; x < n; x++) {
            wchar_t wc[CCHARW_MAX + 1] = {0};
            attr_t a;
            short pair;
            if (getcchar(&cells[(size_t)x], wc, &a, &pair, nullptr) == ERR || !wc[0])
                continue;   // the second cell of a wide character
            wchar_t c = wc[0];
            if (a & A_ALTCHARSET)
                c = acs_char(c);
            if (c < 32)
                c = ' ';
            char mb[MB_LEN_MAX];
            mbstate_t st{};
            size_t k = wcrtomb(mb, c, &st);
            if (k == (size_t)-1)
                row += '?';
            else
                row.append(mb, k);
        }
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

void tt_reset()
{
    // A stop from the signal thread waits for a screen update in progress
    // and keeps the interpreter from painting again.
    paint_mx.try_lock_for(std::chrono::seconds(2));
    if (stdout_is_tty && curses_on) {
        locale_t old = tt_paint_enter();
        move(LINES - 1, 0);
        refresh();
        // Leaving the alternate screen takes the last screen away: its text
        // is written again on the normal screen, so what the run ended with
        // stays in view and in the scrollback.
        const char* rmcup = tigetstr((char*)"rmcup");
        bool alternate = rmcup && rmcup != (char*)-1 && *rmcup;
        std::vector<std::string> rows;
        if (alternate)
            rows = screen_text();
        con_paste_mode(0);
        endwin();
        if (tt_out) {
            for (const auto& r : rows)
                std::fprintf(tt_out, "%s\n", r.c_str());
            std::fflush(tt_out);
        }
        tt_paint_leave(old);
        curses_on = 0;
    }
    async_on = 0;
    con_restore();
    signals_default();
    tt_setup_done = 0;
}

// ---------------------------------------------------------------------------
// Orderly stop

// The orderly stop of the process: one caller wins (a second thread waits
// for it to exit; a re-entered call exits at once), the terminal is given
// back, the exit-time clean-up runs, msg is shown, and the process exits
// with code. A negative code asks for a core dump (on a terminal after a
// question) and exits with -code when it is declined.
void terminate(int code, const char* msg)
{
    static std::mutex owner_mx;
    {
        std::unique_lock<std::mutex> g(owner_mx);
        if (terminating.load() && !pthread_equal(pthread_self(), terminate_owner)) {
            // Another thread is stopping the process (a signal while the
            // interpreter works, or the other way round); it will exit.
            g.unlock();
            for (;;)
                pause();
        }
        if (terminating.fetch_add(1)) {
            if (msg)
                std::fprintf(stderr, "\n%s: %s\n", progname, msg);
            std::fprintf(stderr, "terminate() re-entered!\n");
            std::fflush(stderr);
            std::fflush(stdout);
            helper_threads_gather();
            _exit(code < 0 ? -code : code);
        }
        terminate_owner = pthread_self();
    }
    if (trace_level)
        std::fprintf(stderr, "terminating ...");
    if (tt_setup_done)
        tt_reset();
    call(platform.exit_cleanup);
    if (trace_level)
        std::fprintf(stderr, " done\n");
    if (msg) {
        std::fprintf(stderr, "\n%s: %s\n", progname, msg);
        if (trace_level && stdout_is_tty)
            std::fprintf(stdout, "\n%s: %s\n", progname, msg);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (code < 0) {
        bool dump = true;
        if (stdin_is_tty && isatty(0)) {
            std::fprintf(stderr, "\nDump core (y/[n]) ? ");
            std::fflush(stderr);
            int ch = std::getchar();
            dump = ch == 'y' || ch == 'Y' || !isatty(0);
        }
        if (dump) {
            if (platform.dump)
                platform.dump(nullptr);
            std::fflush(nullptr);
            signal(SIGABRT, SIG_DFL);
            std::abort();
        }
        code = -code;
    }
    if (getpid() == gettid())
        std::exit(code);
    std::fflush(nullptr);
    helper_threads_gather();
    _exit(code);
}
