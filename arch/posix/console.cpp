// Console layer: terminal modes, the key queue, the wake-up events, the
// code-page tables and the window size.
#include "console.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <mutex>
#include <poll.h>
#include <csignal>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "keyread.h"
#include "kvassert.h"
#include "platform.h"

// Puts a terminal into raw mode and turns what is typed on it into a stream of key codes.
// con_setup saves the terminal modes, picks a code page, creates the eventfds and the queue, then
// starts the key reader. Keys go through queue_try into a ring guarded by q_lock and leave through
// con_queue_get, usually called by con_wait_key. Eventfds wake the waiting side, and console_param
// holds the descriptors and flags the steps share. Pause and resume hand the terminal over for a
// while, and con_restore undoes a complete or a partial set-up.
console_state console_param = {0, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, {0}};

uint32_t con_cp_unicode[256];
int con_term_utf8 = 1;

static std::mutex q_lock;
// Ring buffer in which q_wr == q_rd means empty, so one slot stays unused to tell full from empty.
// With q_rd 0 and q_wr 49 the next write position would be 0, and the put is refused.
static uint16_t q_keys[CON_QUEUE_SLOTS];
static int q_wr, q_rd;
// Zero makes puts and gets return -1. con_input_resume also reads it to tell a pause, which keeps
// the queue, from a release, which ends it.
static int q_exists;
static int q_room_fd = -1;        // set when a key leaves a full queue
static int open_console;          // "-foreground": use /dev/tty
static termios saved_in;
static int saved_in_valid;
static const char* setup_error;   // text of the failing step


void con_print_syserr(int err, const char* text)
{
    // An err of 0 marks a failure without a system error, such as the code-page step in con_setup,
    // and takes the second message.
    const char* m = err ? std::strerror(err) : nullptr;
    if (m && *m)
        std::fprintf(stderr, "%s: %s (errno %d)\n", text, m, err);
    else
        std::fprintf(stderr, "%s: No system message (errno %d)\n", text, err);
}

int con_os_platform() { return 2; }

void con_devices_on() { open_console = 1; }
void con_devices_off() { open_console = 0; }

void tt_set_intr_char(int key) { console_param.intr_char = key; }

// ---------------------------------------------------------------------------
// Events

static void ev_set(int fd)
{
    // A negative descriptor is skipped, so events may be raised before set-up or after con_restore
    // without harm.
    if (fd < 0)
        return;
    // An eventfd takes exactly eight bytes and adds them to its counter. The descriptor polls
    // readable while the counter is above zero, so several sets before a reset merge into one
    // wake-up.
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

static void ev_reset(int fd)
{
    if (fd < 0)
        return;
    uint64_t v;
    // The first read returns the whole count and zeroes it, the next one fails and ends the loop.
    // This relies on EFD_NONBLOCK; a blocking descriptor would hang here.
    while (read(fd, &v, sizeof v) > 0) {
    }
}

int con_notify_fd() { return console_param.notify_fd; }
void con_notify_set() { ev_set(console_param.notify_fd); }
void con_notify_reset() { ev_reset(console_param.notify_fd); }

int con_wait_notify(int timeout_ms)
{
    int fd = console_param.notify_fd;
    if (fd < 0)
        return 0;
    // The deadline is fixed once, so signals that interrupt poll do not stretch the wait. With a
    // limit of 500 ms and a signal after 200 ms, the next poll gets about 300 ms.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            left = d.count() < 0 ? 0 : (int)d.count();
        }
        pollfd pf = {fd, POLLIN, 0};
        int rc = poll(&pf, 1, left);
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return 0;
    }
}

// Sets both events because con_wait_key polls intr_fd while con_wait_notify polls notify_fd, and
// the waker need not know which wait is running.
void con_wake_input()
{
    ev_set(console_param.intr_fd);
    ev_set(console_param.notify_fd);
}

// Written by the resize signal, read by the wait for a key.
static int resize_fd = -1;

void con_resize_wake()
{
    // A signal handler may run between a failed system call and the check of its errno, so the
    // value is put back after the write.
    int e = errno;
    ev_set(resize_fd);
    errno = e;
}

// Stays set until con_restore. con_wait_key clears intr_fd on entry, so the event alone could not
// make later waits fail too.
static std::atomic<int> input_lost{0};

void con_input_lost()
{
    // The flag goes up before the event. If con_wait_key's reset swallows the event, its check of
    // the flag right afterwards still finds the loss.
    input_lost = 1;
    ev_set(console_param.intr_fd);
}

int con_keys_waiting() { return console_param.keys_pending.load(); }

static std::atomic<int> paste_open{0};
static int paste_mode_on;

void con_paste_note(int begin) { paste_open.store(begin ? 1 : 0); }

int con_input_waiting()
{
    if (con_keys_waiting() || paste_open.load())
        return 1;
    // FIONREAD counts the bytes ready to be read from the descriptor without taking them. Without
    // an open descriptor, or when the call fails, the answer is 0.
    int fd = console_param.in_fd;
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

static void paste_mode_write(int on)
{
    int fd = console_param.out_fd >= 0 ? console_param.out_fd : 1;
    const char* s = on ? "\x1b[?2004h" : "\x1b[?2004l";
    ssize_t r = write(fd, s, std::strlen(s));
    (void)r;
}

void con_paste_mode(int on)
{
    // Repeated calls with the same value send nothing. The remembered mode also tells
    // con_input_pause and con_input_resume whether to switch the terminal's paste framing off and
    // on again.
    if (on == paste_mode_on)
        return;
    paste_mode_on = on;
    paste_mode_write(on);
    // Once framing is off, no end marker can be relied on, and a paste left open would keep
    // con_input_waiting at 1.
    if (!on)
        paste_open.store(0);
}

std::atomic<void (*)()> con_keys_hook{nullptr};

// ---------------------------------------------------------------------------
// Key queue

static void queue_beep()
{
    int fd = console_param.out_fd >= 0 ? console_param.out_fd : 1;
    if (isatty(fd)) {
        ssize_t r = write(fd, "\a", 1);
        (void)r;
    }
}

// 1 queued, 0 the queue is full, -1 there is no queue.
static int queue_try(int key)
{
    std::unique_lock<std::mutex> g(q_lock);
    if (!q_exists)
        return -1;
    int next = (q_wr + 1) % CON_QUEUE_SLOTS;
    if (next == q_rd)
        return 0;
    // Codes are kept in 16 bits; higher bits of key are dropped.
    q_keys[q_wr] = (uint16_t)key;
    q_wr = next;
    // A flag, not a count: 1 while the queue holds keys, 0 once it is empty. It changes under
    // q_lock together with the indices.
    console_param.keys_pending = 1;
    // The hook runs with q_lock held, so one that called back into the queue would deadlock.
    if (void (*hook)() = con_keys_hook.load())
        hook();
    ev_set(console_param.notify_fd);
    g.unlock();
    // Posted after the key is stored, so the semaphore does not announce a key that is not there
    // yet, and after the unlock, so the woken thread need not wait for the lock.
    ev_set(console_param.sem_fd);
    return 1;
}

// A full queue beeps and loses the key; a missing queue fails silently. Both return -1.
int con_queue_put(int key)
{
    int r = queue_try(key);
    if (r == 0)
        queue_beep();
    return r > 0 ? 0 : -1;
}

int con_queue_put_wait(int key, int stop_fd)
{
    // Raw mode turns ISIG off, so the terminal driver raises no signal itself and the configured
    // character has to be turned into SIGINT here. An intr_char of 0 means there is none.
    if (key != 0 && console_param.intr_char && key == console_param.intr_char) {
        kill(getpid(), SIGINT);
        return 0;
    }
    for (;;) {
        int r = queue_try(key);
        if (r != 0)
            return r > 0 ? 0 : -1;
        // If a key is taken between the failed put and this poll, q_room_fd is already set and
        // poll returns at once. A stop takes precedence over room.
        pollfd pf[2] = {{q_room_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(pf, 2, -1) < 0 && errno != EINTR)
            return -1;
        if (pf[1].revents)
            return -1;
        // Reset before the next try, not after it, so room made after that try is still seen. A
        // stale event costs one extra pass.
        ev_reset(q_room_fd);
    }
}

int con_queue_put_n(int repeat, int key)
{
    if (key == 0)
        return -1;
    if (console_param.intr_char && key == console_param.intr_char) {
        kill(getpid(), SIGINT);
        return 0;
    }
    // Stops at the first refused key, so there is one beep, and the keys already queued stay. With
    // 47 keys waiting, a repeat of 5 adds 2 and returns -1; a repeat of 0 returns 0.
    int rc = 0;
    for (int i = 0; i < repeat; i++)
        if ((rc = con_queue_put(key)) < 0)
            break;
    return rc;
}

int con_queue_get()
{
    std::lock_guard<std::mutex> g(q_lock);
    if (!q_exists || q_rd == q_wr)
        return -1;
    int key = q_keys[q_rd];
    // Tested before q_rd moves, so the event fires just on the step from full to not full, the one
    // case in which a putter can be waiting.
    if ((q_wr + 1) % CON_QUEUE_SLOTS == q_rd)
        ev_set(q_room_fd);   // a reader may wait for room
    q_rd = (q_rd + 1) % CON_QUEUE_SLOTS;
    if (q_rd == q_wr)
        console_param.keys_pending = 0;
    return key;
}

int con_wait_key(int* intr)
{
    // sem_fd, intr_fd and the queue are created only for terminal input, so there would be nothing
    // to wait on.
    KV_ASSERT(!console_param.bInputRedirected);
    // Drops a con_wake_input made before this wait began; notify_fd is left alone and still shows
    // it. The loss of input is then raised again from its flag.
    ev_reset(console_param.intr_fd);
    if (input_lost.load())
        ev_set(console_param.intr_fd);
    for (;;) {
        pollfd pf[3] = {{console_param.sem_fd, POLLIN, 0}, {console_param.intr_fd, POLLIN, 0},
                        {resize_fd, POLLIN, 0}};
        // The resize entry is last so that it can be left out of the count when its eventfd could
        // not be created.
        int rc = poll(pf, resize_fd >= 0 ? 3 : 2, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return CON_KEY_INTR;   // the caller sees no interrupt: an error
        }
        // Looked at first, so queued keys are delivered ahead of a resize, an interrupt or lost
        // input.
        if (pf[0].revents & POLLIN) {
            uint64_t v;
            // With EFD_SEMAPHORE a read takes one count. A direct con_queue_get takes a key but
            // leaves its count behind, so an empty queue here is normal and the loop simply goes
            // on.
            if (read(console_param.sem_fd, &v, sizeof v) > 0) {
                int k = con_queue_get();
                if (k >= 0)
                    return k;
            }
            continue;
        }
        if (resize_fd >= 0 && (pf[2].revents & POLLIN)) {
            ev_reset(resize_fd);
            if (platform.resize)
                platform.resize();
            continue;
        }
        if (pf[1].revents & POLLIN) {
            // Here *intr stays untouched, which is how the caller tells lost input from a real
            // interrupt.
            if (input_lost.load() && con_keys_waiting() == 0)
                return CON_KEY_INTR;   // no interrupt: the caller reports the failure
            if (intr)
                *intr = 1;
            if (platform.timer_service)
                platform.timer_service();
            return CON_KEY_INTR;
        }
        // An error state without POLLIN would make poll return immediately again and again, so the
        // wait ends instead of spinning.
        if (pf[0].revents || pf[1].revents)
            return CON_KEY_INTR;
    }
}

// ---------------------------------------------------------------------------
// Code pages

static iconv_t term_to_cp = (iconv_t)-1;   // non-UTF-8 terminal bytes to the code page

// LANG as the process was started with: the start-up sets LANG to "C"
// while the screen starts, but the terminal's character set is the user's.
// The entry is taken from the environment the process was started with
// before anything in it runs (the last such entry, as in the kernel's copy
// of that environment); the strings of that environment are never changed.
static const char* const started_lang = [] {
    const char* found = nullptr;
    for (char** e = environ; e && *e; e++)
        if (std::strncmp(*e, "LANG=", 5) == 0)
            found = *e + 5;
    return found;
}();

static const char* initial_lang()
{
    static char buf[128];
    if (!started_lang)
        return nullptr;
    size_t len = std::strlen(started_lang);
    if (len >= sizeof buf)
        len = sizeof buf - 1;   // a longer name is no locale name anyway
    std::memcpy(buf, started_lang, len);
    buf[len] = 0;
    return buf;
}

static const char* term_charset()
{
    static char cs[64];
    // The null entry stands for the LANG of process start, tried after the current variables.
    // Values C and POSIX are passed over, so a LANG set to "C" during start-up does not hide the
    // user's character set.
    const char* vars[] = {"LC_ALL", "LC_CTYPE", "LANG", nullptr};
    for (const char* v : vars) {
        const char* s = v ? std::getenv(v) : initial_lang();
        if (!s || !*s || !std::strcmp(s, "C") || !std::strcmp(s, "POSIX"))
            continue;
        // de_DE.ISO-8859-1@euro gives ISO-8859-1. A locale without a dot ends the search, and
        // UTF-8 is assumed.
        const char* dot = std::strchr(s, '.');
        if (!dot)
            break;
        std::snprintf(cs, sizeof cs, "%s", dot + 1);
        char* at = std::strchr(cs, '@');
        if (at)
            *at = 0;
        return cs;
    }
    return "UTF-8";
}

static bool is_utf8_name(const char* s)
{
    return !strcasecmp(s, "UTF-8") || !strcasecmp(s, "utf8");
}

// Builds the converter's name for a number: 28591 becomes ISO-8859-1, 28599 becomes ISO-8859-9,
// and 1252 becomes CP1252.
static void cp_name(unsigned cp, char* buf, size_t n)
{
    if (cp >= 28591 && cp <= 28599)
        std::snprintf(buf, n, "ISO-8859-%u", cp - 28590);
    else
        std::snprintf(buf, n, "CP%u", cp);
}

// Bytes 0x80 to 0xff of code page 850 as Unicode (0x00 to 0x7f are ASCII).
static const uint16_t cp850_high[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00f8, 0x00a3, 0x00d8, 0x00d7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x00ae, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00c1, 0x00c2, 0x00c0,
    0x00a9, 0x2563, 0x2551, 0x2557, 0x255d, 0x00a2, 0x00a5, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x00e3, 0x00c3,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x00a4,
    0x00f0, 0x00d0, 0x00ca, 0x00cb, 0x00c8, 0x0131, 0x00cd, 0x00ce,
    0x00cf, 0x2518, 0x250c, 0x2588, 0x2584, 0x00a6, 0x00cc, 0x2580,
    0x00d3, 0x00df, 0x00d4, 0x00d2, 0x00f5, 0x00d5, 0x00b5, 0x00fe,
    0x00de, 0x00da, 0x00db, 0x00d9, 0x00fd, 0x00dd, 0x00af, 0x00b4,
    0x00ad, 0x00b1, 0x2017, 0x00be, 0x00b6, 0x00a7, 0x00f7, 0x00b8,
    0x00b0, 0x00a8, 0x00b7, 0x00b9, 0x00b3, 0x00b2, 0x25a0, 0x00a0,
};

// Bytes 0x80 to 0xff of code page 437 as Unicode (0x00 to 0x7f are ASCII).
static const uint16_t cp437_high[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// The Unicode table of a code page this module knows itself (the usual
// ones, which spares the character set converter's start-up); false for
// any other.
static bool cp_builtin(unsigned cp)
{
    const uint16_t* high = cp == 850 ? cp850_high : cp == 437 ? cp437_high : nullptr;
    if (!high)
        return false;
    for (int b = 0; b < 128; b++)
        con_cp_unicode[b] = (uint32_t)b;
    for (int b = 128; b < 256; b++)
        con_cp_unicode[b] = high[b - 128];
    return true;
}

// Fills the Unicode table of a single-byte code page; false when the
// system does not know it.
static bool cp_load(unsigned cp)
{
    if (cp_builtin(cp))
        return true;
    char name[32];
    cp_name(cp, name, sizeof name);
    // UTF-32LE has a fixed four bytes per character and no byte order mark, so one converted
    // character leaves exactly 4 of the 8 output bytes free.
    iconv_t cd = iconv_open("UTF-32LE", name);
    if (cd == (iconv_t)-1)
        return false;
    for (int b = 0; b < 256; b++) {
        char in = (char)b;
        unsigned char out[8];
        char* ip = &in;
        char* op = (char*)out;
        size_t il = 1, ol = sizeof out;
        // Returns the converter to its initial state, so an earlier byte cannot affect this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || ol != 4)
            con_cp_unicode[b] = 0;
        else
            con_cp_unicode[b] = out[0] | (out[1] << 8) | (out[2] << 16) | ((uint32_t)out[3] << 24);
    }
    iconv_close(cd);
    return true;
}

// ASCII maps to itself and the upper half is searched in order. Under code page 850, 0x00e9 is
// found at 128 + 2 and gives 130, while 0x20ac is not in the table and gives -1. The 0 entries of
// unmapped bytes cannot match, since values below 128 have returned already.
int con_cp_from_unicode(uint32_t uc)
{
    if (uc < 128)
        return (int)uc;
    if (console_param.cp_default)
        return uc < 256 ? (int)uc : -1;
    for (int b = 128; b < 256; b++)
        if (con_cp_unicode[b] == uc)
            return b;
    return -1;
}

static int typed_char(uint32_t c)
{
    if (con_term_utf8)
        return con_cp_from_unicode(c);
    // Without a converter the terminal's byte is passed on as it is.
    if (console_param.cp_default || term_to_cp == (iconv_t)-1)
        return (int)c;
    char in = (char)c, out[4];
    char* ip = &in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    iconv(term_to_cp, nullptr, nullptr, nullptr, nullptr);
    // Three of the four output bytes must be left, meaning the character became exactly one
    // code-page byte.
    if (iconv(term_to_cp, &ip, &il, &op, &ol) == (size_t)-1 || ol != 3)
        return -1;
    return (unsigned char)out[0];
}

int con_typed_char(uint32_t c)
{
    return typed_char(c);
}

// Chooses the code page: KV_CODEPAGE, else 850, else 437.
static int codepage_setup()
{
    const char* term = term_charset();
    con_term_utf8 = is_utf8_name(term);
    const char* env = std::getenv("KV_CODEPAGE");
    if (env && !strcasecmp(env, "DEFAULT")) {
        console_param.cp_default = 1;
        console_param.codepage = con_term_utf8 ? 65001 : 0;
        for (int b = 0; b < 256; b++)
            con_cp_unicode[b] = (uint32_t)b;
        return 0;
    }
    unsigned cp = 0;
    if (env && *env) {
        char* end;
        unsigned long v = std::strtoul(env, &end, 10);
        // A number given by the user has to work: trailing text as in 850x, 0, values above 65535
        // and unknown pages fail the set-up instead of falling back to 850.
        if (*end || v == 0 || v > 65535 || !cp_load((unsigned)v)) {
            setup_error = "Failed to set console input code page";
            return -1;
        }
        cp = (unsigned)v;
    } else if (cp_load(850)) {
        cp = 850;
    } else if (cp_load(437)) {
        cp = 437;
    } else {
        setup_error = "Failed to set console input code page";
        return -1;
    }
    console_param.codepage = cp;
    if (!con_term_utf8) {
        char name[32];
        cp_name(cp, name, sizeof name);
        // If this pair cannot be opened, the handle keeps its invalid value and typed_char passes
        // bytes through.
        term_to_cp = iconv_open(name, term);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Set-up and restore

static int fail(int err)
{
    // Reports first, then undoes whatever set-up had done. The error number arrives as an
    // argument, so later calls that change errno do not affect it.
    con_print_syserr(err, setup_error);
    con_restore();
    return -1;
}

// Keys must arrive byte by byte and unchanged: no echo, line editing, signal keys, flow control or
// CR to NL translation. Output flags are left alone. VMIN 1 with VTIME 0 makes a read block until
// at least one byte is there.
static void raw_mode(termios* t)
{
    t->c_iflag &= ~(unsigned)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t->c_lflag &= ~(unsigned)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~(unsigned)(CSIZE | PARENB);
    t->c_cflag |= CS8;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

// Unset, empty and non-numeric values give 0, which con_setup treats as unknown.
static int env_int(const char* name)
{
    const char* s = std::getenv(name);
    if (!s || !*s)
        return 0;
    return std::atoi(s);
}

int con_setup()
{
    console_state& c = console_param;
    // A second call is a no-op. A failed set-up clears the flag through con_restore, so it can be
    // tried again.
    if (c.setup_done)
        return 0;
    c.setup_done = 1;
    setup_error = nullptr;
    c.intr_char = 0;

    // Input.
    if (open_console) {
        c.in_fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (c.in_fd < 0) {
            setup_error = "Failed to get console input handle";
            return fail(errno);
        }
        c.opened = 1;
    } else {
        c.in_fd = 0;
    }
    if (!isatty(c.in_fd)) {
        c.bInputRedirected = 1;
    } else {
        if (tcgetattr(c.in_fd, &saved_in) < 0) {
            if (errno == EBADF || errno == ENOTTY) {
                c.bInputRedirected = 1;
            } else {
                setup_error = "Failed to get console input mode";
                return fail(errno);
            }
        }
    }
    if (!c.bInputRedirected) {
        saved_in_valid = 1;
        // Works on a copy, since saved_in must keep the original modes for pause, release and
        // restore.
        termios t = saved_in;
        raw_mode(&t);
        if (tcsetattr(c.in_fd, TCSANOW, &t) < 0) {
            setup_error = "Failed to set console input mode";
            return fail(errno);
        }
        c.raw_set = 1;
    }

    // Has to come before the decoder is filled in below, which takes over con_term_utf8 and maps
    // characters through the tables set here.
    if (codepage_setup() < 0)
        return fail(0);

    if (!c.bInputRedirected) {
        c.sem_fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        if (c.sem_fd < 0) {
            setup_error = "Failed to create console input semaphore";
            return fail(errno);
        }
        c.intr_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (c.intr_fd < 0) {
            setup_error = "Failed to create console interrupt event";
            return fail(errno);
        }
        q_room_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (q_room_fd < 0) {
            setup_error = "Failed to create console input semaphore";
            return fail(errno);
        }
        // con_restore leaves this descriptor open, so a later set-up finds and reuses it.
        if (resize_fd < 0)
            resize_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);   // none: a resize waits for a key
        {
            // The queue must exist before kr_start, or the reader's first puts would get -1.
            std::lock_guard<std::mutex> g(q_lock);
            q_wr = q_rd = 0;
            q_exists = 1;
        }
        kd_init(&kr_decoder);
        kr_decoder.utf8 = con_term_utf8;
        kr_decoder.map_char = typed_char;
        kd_load_terminfo(&kr_decoder, c.in_fd);
        if (kr_start(c.in_fd) < 0) {
            setup_error = "Failed to create console input handler";
            return fail(errno);
        }
    }

    // Output.
    if (open_console) {
        c.out_fd = c.in_fd;
    } else {
        c.out_fd = 1;
    }
    if (!isatty(c.out_fd))
        c.bOutputRedirected = 1;

    // Created for redirected input as well, because con_wait_notify does not depend on a terminal.
    c.notify_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c.notify_fd < 0) {
        setup_error = "Failed to create background notification event";
        return fail(errno);
    }

    // Window size. A terminal cannot be resized from here: its own size
    // holds, and COLUMNS/COLS/LINES only stand in where there is none.
    int cols = env_int("COLUMNS");
    if (!cols)
        cols = env_int("COLS");
    int lines = env_int("LINES");
    if (!c.bOutputRedirected) {
        winsize ws;
        // A terminal reporting 0 columns or rows counts as having no size, and the environment's
        // values stand.
        if (ioctl(c.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col && ws.ws_row) {
            cols = ws.ws_col;
            lines = ws.ws_row;
        }
    }
    // Both values are needed, otherwise the size stays unknown. With COLUMNS=80 on a 132 by 43
    // terminal, 132 and 43 are stored and written back to the environment, so code reading it
    // agrees.
    if (cols > 0 && lines > 0) {
        c.cols = cols;
        c.lines = lines;
        char v[32];
        std::snprintf(v, sizeof v, "%d", cols);
        setenv("COLUMNS", v, 1);
        setenv("COLS", v, 1);
        std::snprintf(v, sizeof v, "%d", lines);
        setenv("LINES", v, 1);
    }
    return 0;
}

void con_input_release()
{
    console_state& c = console_param;
    kr_stop();
    {
        std::lock_guard<std::mutex> g(q_lock);
        // Unlike a pause this is final until the next full set-up: keys still queued can no longer
        // be fetched, and con_input_resume does nothing.
        q_exists = 0;
    }
    if (c.raw_set && saved_in_valid) {
        tcsetattr(c.in_fd, TCSANOW, &saved_in);
        c.raw_set = 0;
    }
}

void con_input_pause()
{
    console_state& c = console_param;
    if (c.bInputRedirected || !c.setup_done)
        return;
    // The reader stops before the modes change, so it cannot take input meant for the other
    // program.
    kr_stop();
    // The program run on the terminal gets plain pastes.
    if (paste_mode_on) {
        paste_mode_write(0);
        paste_open.store(0);
    }
    if (c.raw_set && saved_in_valid) {
        tcsetattr(c.in_fd, TCSANOW, &saved_in);
        c.raw_set = 0;
    }
}

int con_input_resume()
{
    console_state& c = console_param;
    if (c.bInputRedirected || !c.setup_done || !saved_in_valid)
        return 0;
    {
        std::lock_guard<std::mutex> g(q_lock);
        if (!q_exists)
            return 0;   // released for good: standard input is read as lines
    }
    // Raw mode is built again from the saved modes, so changes the other program made to the
    // terminal are not carried over. The reader starts last, once the terminal is raw.
    termios t = saved_in;
    raw_mode(&t);
    if (tcsetattr(c.in_fd, TCSANOW, &t) < 0)
        return -1;
    c.raw_set = 1;
    if (paste_mode_on)
        paste_mode_write(1);
    return kr_start(c.in_fd);
}

static void close_fd(int& fd)
{
    int f = fd;
    // The variable becomes -1 before the close, so a signal handler running in between skips the
    // event rather than writing to a closed descriptor.
    fd = -1;
    if (f >= 0)
        close(f);
}

void con_restore()
{
    console_state& c = console_param;
    // The reader goes first because it uses the queue and the descriptors torn down below. The
    // later steps check what exists, so this also works after a partial set-up or a second time.
    kr_stop();
    {
        std::lock_guard<std::mutex> g(q_lock);
        q_exists = 0;
        q_wr = q_rd = 0;
    }
    c.keys_pending = 0;
    if (c.raw_set && saved_in_valid)
        tcsetattr(c.in_fd, TCSANOW, &saved_in);
    c.raw_set = 0;
    close_fd(c.sem_fd);
    close_fd(q_room_fd);
    close_fd(c.intr_fd);
    close_fd(c.notify_fd);
    // Input and output share one /dev/tty descriptor, so it is closed once and out_fd is just
    // cleared. Descriptors 0 and 1 are not closed.
    if (c.opened) {
        close_fd(c.in_fd);
        c.out_fd = -1;
        c.opened = 0;
    }
    if (term_to_cp != (iconv_t)-1) {
        iconv_close(term_to_cp);
        term_to_cp = (iconv_t)-1;
    }
    c.intr_char = 0;
    // A later set-up starts afresh.
    c.bInputRedirected = c.bOutputRedirected = 0;
    c.setup_done = 0;
    saved_in_valid = 0;
    input_lost = 0;
}

// Saved input modes for a restore from a signal handler (async-safe).
void con_restore_modes_async()
{
    // raw_set is left as it is, so a normal con_restore afterwards still sets the modes.
    if (console_param.raw_set && saved_in_valid)
        tcsetattr(console_param.in_fd, TCSANOW, &saved_in);
}

// ---------------------------------------------------------------------------
// Key-event log (KV_KEYEVENT_LOGFILE): every key the reader decodes, with
// the bytes that made it. Opened before the reader thread starts, written
// only on the reader thread.

static FILE* keylog;
static int keylog_tried;
static int keylog_lines;

void kr_log_open()
{
    // One attempt per process, so the reader being restarted after a pause keeps the same log
    // file.
    if (keylog_tried)
        return;
    keylog_tried = 1;
    const char* path = std::getenv("KV_KEYEVENT_LOGFILE");
    if (path && *path) {
        // Typed keys may be passwords: only the user may read the log.
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            keylog = fdopen(fd, "a");
    }
}

void kr_log_key(int key, const unsigned char* bytes, int n, unsigned ms, int mods)
{
    if (!keylog)
        return;
    if (keylog_lines % 23 == 0)
        std::fprintf(keylog, "ScanCode VKeyCode Ascii Millisec Repeat CtrlCode\n");
    keylog_lines++;
    // The scan code column holds the first bytes the terminal sent, the
    // virtual-key column the decoded key code.
    unsigned scan = 0;
    // Packs up to four bytes, first byte highest: ESC [ A is 1B 5B 41 and is logged as 1B5B41.
    // Longer sequences lose their tail.
    for (int i = 0; i < n && i < 4; i++)
        scan = (scan << 8) | bytes[i];
    // The four names with their separators need 33 characters and a terminator, so 64 is enough; a
    // longer flag list needs a new count.
    char names[64] = "";
    static const struct { int bit; const char* name; } flags[] = {
        {KD_SHIFT, "SHIFT"}, {KD_CTRL, "LEFT_CTRL"}, {KD_ALT, "LEFT_ALT"}, {KD_ENHANCED, "ENHANCED"},
    };
    for (auto& f : flags) {
        if (!(mods & f.bit))
            continue;
        if (names[0])
            std::strcat(names, "|");
        std::strcat(names, f.name);
    }
    std::fprintf(keylog, "%8X %8X %5X %8u %6u %s\n", scan, (unsigned)key,
                 key >= 0 && key < 256 ? (unsigned)key : 0u, ms, 1u, names);
    // Flushed per key, so the log is complete up to the last key even if the process dies.
    std::fflush(keylog);
}
