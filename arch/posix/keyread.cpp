// Key decoder and key-reader thread.
#include "keyread.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "console.h"
#include "helperthread.h"
#include "keycode.h"

// Columns of a special key: normal, shift, ctrl, alt.
struct key_cols {
    int col[4];
};

enum { SK_UP, SK_DOWN, SK_RIGHT, SK_LEFT, SK_HOME, SK_END, SK_PPAGE, SK_NPAGE,
       SK_IC, SK_DC, SK_B2, SK_KPENTER, SK_COUNT };

// Rows follow the SK_ order, because special() indexes the table by SK_ value. A new entry must go
// in at the same place in both, before SK_COUNT.
static const key_cols special_cols[SK_COUNT] = {
    {{KEY_UP, KEY_UP, 480, 490}},
    {{KEY_DOWN, KEY_DOWN, 481, 491}},
    {{KEY_RIGHT, KEY_RIGHT, 444, 492}},
    {{KEY_LEFT, KEY_LEFT, 443, 493}},
    {{KEY_HOME, KEY_HOME, 447, 486}},
    {{KEY_END, KEY_END, 448, 489}},
    {{KEY_PPAGE, KEY_PPAGE, 445, 487}},
    {{KEY_NPAGE, KEY_NPAGE, 446, 488}},
    {{KEY_IC, KEY_IC, 477, 479}},
    {{KEY_DC, KEY_DC, 527, 478}},
    {{KEY_B2, '5', 512, 522}},
    {{13, 13, 460, 461}},
};

// The column of an xterm modifier parameter (1 + shift 1, alt 2, ctrl 4,
// meta 8): shift, then ctrl, then alt, else normal.
static int mod_col(int mod)
{
    // The parameter is one more than its bit mask, so 5 gives 4 (ctrl). Both 0 and 1 mean no
    // modifier. Shift is tested first, so 6 (mask 5, shift and ctrl) still picks column 1.
    int m = mod > 1 ? mod - 1 : 0;
    if (m & 1)
        return 1;
    if (m & 4)
        return 2;
    if (m & (2 | 8))
        return 3;
    return 0;
}

// Written by note_mods and copied into kd->mods by resolve() once the sequence has ended.
static int last_mods;   // modifiers of the sequence being decoded

// Unlike mod_col, which picks a single column, this keeps the whole combination: parameter 6
// records KD_SHIFT and KD_CTRL together.
static void note_mods(int mod, int alt)
{
    int m = mod > 1 ? mod - 1 : 0;
    last_mods = KD_ENHANCED | ((m & 1) ? KD_SHIFT : 0) | ((m & 4) ? KD_CTRL : 0) |
                ((m & (2 | 8)) || alt ? KD_ALT : 0);
}

static int special(int sk, int mod, int alt)
{
    note_mods(mod, alt);
    int c = mod_col(mod);
    // A separate Alt flag counts only when the sequence names no modifier of its own, so shift or
    // ctrl in the parameter keeps its column.
    if (c == 0 && alt)
        c = 3;
    return special_cols[sk].col[c];
}

// Takes F-numbers from 1. Each modifier has its own run of codes, so ctrl with F2 is 288 + 2 = 290
// and alt with F2 is 302.
static int fkey(int n, int mod, int alt)
{
    note_mods(mod, alt);
    int c = mod_col(mod);
    if (c == 0 && alt)
        c = 3;
    switch (c) {
    case 1: return 276 + n;   // shift-F1..F7 are KEY_F(13)..KEY_F(19)
    case 2: return 288 + n;
    case 3: return 300 + n;
    default: return KEY_F(n);
    }
}

int kd_alt_key(int c)
{
    // Letters with an editing function leave through the inner switch, the others map by position:
    // 'a' is 417 and 'z' is 442. The digits fill the codes just below, 407 to 416.
    if (c >= 'a' && c <= 'z') {
        switch (c) {
        case 'd': return KEY_DL;
        case 'g': return KEY_F(14);
        case 'h': return KEY_HOME;
        case 'i': return KEY_IL;
        case 'j': return KEY_EOS;
        case 'k': return KEY_EOL;
        case 'l': return KEY_LL;
        case 's': return KEY_F(13);
        default: return 417 + (c - 'a');
        }
    }
    if (c >= '0' && c <= '9')
        return 407 + (c - '0');
    switch (c) {
    case ';': return 499;
    case '=': return 485;
    case ',': return 501;
    case '.': return 502;
    case '/': return 503;
    case '`': return 496;
    case '[': return 497;
    case '\\': return 528;
    case ']': return 498;
    case '\'': return 500;
    case 9: return 483;
    case 13: return 494;
    case 27: return 495;
    case 127: return 504;
    default: return c;   // shifted and control characters keep their code
    }
}

// Must run before the first feed and before kd_add, since it empties seqs. It also resets utf8 and
// map_char, so those are set afterwards. The bytes in buf need no clearing because len says how
// many count.
void kd_init(key_decoder* kd)
{
    kd->len = 0;
    kd->alt = 0;
    kd->utf8 = 0;
    kd->utf8_need = 0;
    kd->utf8_cp = 0;
    kd->del_is_backspace = 1;
    kd->map_char = nullptr;
    kd->seqs.clear();
    kd->mods = 0;
    kd->paste_mark = 0;
}

void kd_add(key_decoder* kd, const char* seq, int key)
{
    // Only sequences that start with ESC can match, because buf starts filling at an ESC. The
    // length limit leaves at most 31 characters, so waiting for the rest of a described sequence
    // can't overrun buf.
    if (!seq || !*seq || seq[0] != 27 || std::strlen(seq) >= sizeof kd->buf)
        return;
    for (auto& s : kd->seqs)
        if (s.first == seq)
            return;   // the first description of a sequence wins
    kd->seqs.emplace_back(seq, key);
}

// Covers a half-received UTF-8 character as well as an escape sequence, so the reader also puts a
// time limit on a character that is never completed.
int kd_pending(const key_decoder* kd)
{
    return kd->len > 0 || kd->utf8_need > 0;
}

static int char_mods(int c)
{
    // Control codes 1 to 26 are Ctrl with a letter, but 8, 9 and 13 are also sent by Backspace,
    // Tab and Enter and so are not marked as Ctrl.
    if (c >= 1 && c <= 26 && c != 8 && c != 9 && c != 13)
        return KD_CTRL;
    if (c >= 'A' && c <= 'Z')
        return KD_SHIFT;
    return 0;
}

static int plain_byte(key_decoder* kd, unsigned char b, int* out)
{
    kd->mods = char_mods(b);
    if (b == 127)
        out[0] = kd->del_is_backspace ? 8 : 127;
    else
        out[0] = b;
    return 1;
}

static int map_char(key_decoder* kd, uint32_t c, int* out)
{
    // With no callback set, values below 256 are their own key and larger ones are dropped. A
    // negative result means no key, while 0 is a valid key.
    int k = kd->map_char ? kd->map_char(c) : (c < 256 ? (int)c : -1);
    if (k < 0)
        return 0;
    out[0] = k;
    return 1;
}

// Parameters of a CSI sequence in buf[2..len-2]; final byte buf[len-1].
// The largest parameter of a key sequence: no key has more than two digits,
// and a longer number (from a terminal report or line noise) makes the
// sequence no key instead of overflowing.
#define CSI_PARAM_MAX 9999

// Returns the number of keys, 0 or 1. Parameters are collected first and then the final byte picks
// the key. For ESC [ 1 ; 5 A the parameters are 1 and 5, so mod is 5 and special() returns 480,
// ctrl with Up.
static int csi_key(key_decoder* kd, int* out)
{
    int p[4] = {0, 0, 0, 0};
    int np = 0;
    bool any = false;
    bool big = false;
    for (int i = 2; i < kd->len - 1; i++) {
        unsigned char c = kd->buf[i];
        if (c >= '0' && c <= '9') {
            // Parameters past the fourth are skipped rather than stored, which keeps the index
            // inside p.
            if (np < 4) {
                // The limit is 999: one more digit then gives at most 9999. A value of 1000 or
                // more followed by another digit sets big.
                if (p[np] > (CSI_PARAM_MAX - 9) / 10)
                    big = true;
                else
                    p[np] = p[np] * 10 + (c - '0');
            }
            any = true;
        } else if (c == ';') {
            np++;
        } else {
            return 0;   // private or intermediate bytes: not a key
        }
    }
    if (big)
        return 0;
    // np has counted separators so far, and one more makes it the number of parameters. A bare ESC
    // [ A has neither digit nor separator and stays at 0, so mod falls back to 1.
    if (any || np)
        np++;
    int mod = np >= 2 ? p[1] : 1;
    int alt = kd->alt;
    int k = 0;
    switch (kd->buf[kd->len - 1]) {
    case 'A': k = special(SK_UP, mod, alt); break;
    case 'B': k = special(SK_DOWN, mod, alt); break;
    case 'C': k = special(SK_RIGHT, mod, alt); break;
    case 'D': k = special(SK_LEFT, mod, alt); break;
    case 'H': k = special(SK_HOME, mod, alt); break;
    case 'F': k = special(SK_END, mod, alt); break;
    case 'E': k = special(SK_B2, mod, alt); break;
    case 'Z': k = KEY_BTAB; break;
    case 'P': k = fkey(1, mod, alt); break;
    case 'Q': k = fkey(2, mod, alt); break;
    case 'R': k = fkey(3, mod, alt); break;
    case 'S': k = fkey(4, mod, alt); break;
    case '~':
        switch (p[0]) {
        case 1: case 7: k = special(SK_HOME, mod, alt); break;
        case 2: k = special(SK_IC, mod, alt); break;
        case 3: k = special(SK_DC, mod, alt); break;
        case 4: case 8: k = special(SK_END, mod, alt); break;
        case 5: k = special(SK_PPAGE, mod, alt); break;
        case 6: k = special(SK_NPAGE, mod, alt); break;
        // The numbers skip 16 and 22, hence three offsets: 15 is F5, 17 is F6, 21 is F10 and 23 is
        // F11.
        case 11: case 12: case 13: case 14: case 15: k = fkey(p[0] - 10, mod, alt); break;
        case 17: case 18: case 19: case 20: case 21: k = fkey(p[0] - 11, mod, alt); break;
        case 23: case 24: k = fkey(p[0] - 12, mod, alt); break;
        // Paste markers leave k at 0, so they produce no key and the caller learns of them through
        // paste_mark alone.
        case 200: kd->paste_mark = KD_PASTE_BEGIN; break;   // bracketed paste
        case 201: kd->paste_mark = KD_PASTE_END; break;
        default: break;
        }
        break;
    default: break;
    }
    if (!k)
        return 0;
    out[0] = k;
    return 1;
}

// The modifier comes from resolve() as one digit between O and the final byte: ESC O 5 P has mod 5
// and gives 289, ctrl with F1.
static int ss3_key(key_decoder* kd, unsigned char f, int mod, int* out)
{
    int alt = kd->alt;
    int k = 0;
    switch (f) {
    case 'A': k = special(SK_UP, mod, alt); break;
    case 'B': k = special(SK_DOWN, mod, alt); break;
    case 'C': k = special(SK_RIGHT, mod, alt); break;
    case 'D': k = special(SK_LEFT, mod, alt); break;
    case 'H': k = special(SK_HOME, mod, alt); break;
    case 'F': k = special(SK_END, mod, alt); break;
    case 'E': k = special(SK_B2, mod, alt); break;
    case 'M': k = special(SK_KPENTER, mod, alt); break;
    case 'P': k = fkey(1, mod, alt); break;
    case 'Q': k = fkey(2, mod, alt); break;
    case 'R': k = fkey(3, mod, alt); break;
    case 'S': k = fkey(4, mod, alt); break;
    case 'X': k = '='; break;
    case 'j': k = '*'; break;
    case 'k': k = '+'; break;
    case 'l': k = ','; break;
    case 'm': k = '-'; break;
    case 'n': k = '.'; break;
    case 'o': k = '/'; break;
    default:
        // The keypad digits arrive as letters in order, so 'p' is '0' and 'y' is '9'.
        if (f >= 'p' && f <= 'y')
            k = '0' + (f - 'p');
        break;
    }
    if (!k)
        return 0;
    out[0] = k;
    return 1;
}

static void reset_seq(key_decoder* kd)
{
    kd->len = 0;
    kd->alt = 0;
}

// Tries to resolve the pending sequence after a byte was added: 1 done
// (keys in out, count in *n), 0 wait for more.
static int resolve(key_decoder* kd, int* out, int* n)
{
    const unsigned char* b = kd->buf;
    int len = kd->len;
    std::string cur((const char*)b, (size_t)len);
    bool prefix = false;
    // Described sequences are tried before the built-in forms and so override them. A full match
    // wins at once, even if a longer entry starts the same way. A partial match only makes the
    // decoder wait.
    for (auto& s : kd->seqs) {
        if (s.first == cur) {
            out[0] = s.second;
            kd->mods = KD_ENHANCED;
            *n = 1;
            reset_seq(kd);
            return 1;
        }
        if (s.first.size() > cur.size() && s.first.compare(0, cur.size(), cur) == 0)
            prefix = true;
    }
    if (prefix)
        return 0;
    unsigned char last = b[len - 1];
    if (len == 2) {
        // These bytes can begin something longer, so the decision is left to the next byte or to
        // kd_timeout. Any other byte after ESC is an Alt combination straight away.
        if (last == '[' || last == 'O' || last == 27)
            return 0;
        out[0] = kd_alt_key(last);
        kd->mods = KD_ALT | char_mods(last);
        *n = 1;
        reset_seq(kd);
        return 1;
    }
    // Keys that don't go through note_mods, such as KEY_BTAB or the keypad characters, would
    // otherwise report the modifiers of an earlier sequence.
    last_mods = KD_ENHANCED;
    if (b[1] == '[') {
        // Must come before the final-byte test below, because '[' is itself in the range 0x40 to
        // 0x7E and would end the sequence here.
        if (len == 3 && last == '[')
            return 0;   // the Linux console's ESC [ [ A .. E
        if (len == 4 && b[2] == '[') {
            *n = 0;
            if (last >= 'A' && last <= 'E') {
                // The letters A to E stand for F1 to F5, so 'C' gives fkey(3).
                out[0] = fkey(last - 'A' + 1, 1, kd->alt);
                kd->mods = last_mods;
                *n = 1;
            }
            reset_seq(kd);
            return 1;
        }
        if (last >= 0x40 && last <= 0x7E) {
            *n = csi_key(kd, out);
            kd->mods = last_mods;
            reset_seq(kd);
            return 1;
        }
        // Parameter and intermediate bytes keep the sequence open. The length check ends an
        // endless one at 31 bytes, so the next store in kd_feed stays within buf.
        if (last >= 0x20 && last <= 0x3F && len < (int)sizeof kd->buf - 1)
            return 0;
        *n = 0;   // broken sequence: dropped
        reset_seq(kd);
        return 1;
    }
    if (b[1] == 'O') {
        // A digit here is the modifier, and the final byte follows as the fourth.
        if (len == 3 && last >= '0' && last <= '9')
            return 0;
        int mod = len == 4 ? b[2] - '0' : 1;
        *n = ss3_key(kd, last, mod, out);
        kd->mods = last_mods;
        reset_seq(kd);
        return 1;
    }
    *n = 0;
    reset_seq(kd);
    return 1;
}

// A byte goes first to an unfinished UTF-8 character, then to a new key if no sequence is pending,
// and otherwise to the sequence. Returning 0 means that more bytes are needed or that the input
// gave no key.
int kd_feed(key_decoder* kd, unsigned char b, int* out)
{
    kd->paste_mark = 0;
    if (kd->utf8_need > 0) {
        if ((b & 0xC0) == 0x80) {
            // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29
            // = 0xE9.
            kd->utf8_cp = (kd->utf8_cp << 6) | (b & 0x3F);
            if (--kd->utf8_need == 0)
                return map_char(kd, kd->utf8_cp, out);
            return 0;
        }
        // Only the unfinished character is lost. The current byte goes on below as the start of
        // something new.
        kd->utf8_need = 0;   // broken character: dropped
    }
    if (kd->len == 0) {
        if (b == 27) {
            kd->buf[0] = b;
            kd->len = 1;
            return 0;
        }
        if (b >= 0x80) {
            if (!kd->utf8)
                return map_char(kd, b, out);
            // The lead byte gives the number of continuation bytes and the top bits of the
            // character. A byte that fits none of the three patterns leaves utf8_need at 0 and is
            // ignored.
            if ((b & 0xE0) == 0xC0) {
                kd->utf8_need = 1;
                kd->utf8_cp = b & 0x1F;
            } else if ((b & 0xF0) == 0xE0) {
                kd->utf8_need = 2;
                kd->utf8_cp = b & 0x0F;
            } else if ((b & 0xF8) == 0xF0) {
                kd->utf8_need = 3;
                kd->utf8_cp = b & 0x07;
            }
            return 0;
        }
        return plain_byte(kd, b, out);
    }
    // ESC and at once a key sequence (a fast typist, a paste, a slow
    // link bringing both in one burst): the Escape key, then that key.
    if (kd->len == 2 && kd->buf[1] == 27 && (b == '[' || b == 'O')) {
        kd->alt = 0;
        // Overwriting the second ESC leaves ESC [ or ESC O pending with len still 2, so the next
        // bytes complete that key as usual.
        kd->buf[1] = b;
        out[0] = 27;
        kd->mods = 0;
        return 1;
    }
    if (kd->len == 2 && kd->buf[1] == 27) {
        // ESC ESC and a key: Alt-Escape, then the key on its own.
        reset_seq(kd);
        out[0] = 495;
        // The sequence was reset, so the nested call starts afresh and goes no deeper. It stores
        // at out + 1, which makes two keys the most one byte can yield. A third ESC yields only
        // 495 and stays pending itself.
        return 1 + kd_feed(kd, b, out + 1);
    }
    kd->buf[kd->len++] = b;
    int n = 0;
    if (!resolve(kd, out, &n))
        return 0;
    return n;
}

// A lone ESC becomes key 27 and ESC with one byte an Alt key, so a lone ESC [ gives 497. Longer
// unfinished sequences and partial characters are discarded. Nothing is pending afterwards.
int kd_timeout(key_decoder* kd, int* out)
{
    kd->utf8_need = 0;
    int n = 0;
    kd->mods = 0;
    if (kd->len == 1) {
        out[n++] = 27;
    } else if (kd->len == 2) {
        kd->mods = KD_ALT;
        if (kd->buf[1] == 27)
            out[n++] = 495;
        else
            out[n++] = kd_alt_key(kd->buf[1]);
    }
    reset_seq(kd);
    return n;
}

// ---------------------------------------------------------------------------
// Key-reader thread

static pthread_t kr_thread;
static int kr_running = 0;
static int kr_fd = -1;
static int kr_stop_fd = -1;
static int kr_timeout = 100;
key_decoder kr_decoder;

// Escape timeout in milliseconds: ESCDELAY when set, else 100.
static int esc_timeout()
{
    const char* e = std::getenv("ESCDELAY");
    if (e && *e) {
        // Text that isn't a number reads as 0 and so falls back to 100, as does a value above
        // 10000.
        int v = std::atoi(e);
        if (v >= 1 && v <= 10000)
            return v;
    }
    return 100;
}


static void* kr_main(void*)
{
    int timeout = kr_timeout;
    auto last = std::chrono::steady_clock::now();
    unsigned char raw[64];
    int rawn = 0;
    for (;;) {
        pollfd pf[2] = {{kr_fd, POLLIN, 0}, {kr_stop_fd, POLLIN, 0}};
        // Without pending bytes the wait has no limit. With them the timeout starts anew for each
        // byte, so it limits the gap between bytes, not the length of a whole sequence.
        int rc = poll(pf, 2, kd_pending(&kr_decoder) ? timeout : -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked ahead of the input, so a stop request wins even when typed bytes are waiting.
        if (pf[1].revents)
            break;
        int keys[8];
        int n = 0;
        if (rc == 0) {
            n = kd_timeout(&kr_decoder, keys);
        } else {
            unsigned char c;
            ssize_t r = read(kr_fd, &c, 1);
            if (r <= 0) {
                if (r < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                // End of input or a hang-up: the reader ends, and a
                // waiting interpreter must not wait for ever.
                con_input_lost();
                break;
            }
            // raw only serves the key log. When it is full, further bytes are still decoded but
            // not recorded.
            if (rawn < (int)sizeof raw)
                raw[rawn++] = c;
            n = kd_feed(&kr_decoder, c, keys);
            if (kr_decoder.paste_mark)
                con_paste_note(kr_decoder.paste_mark == KD_PASTE_BEGIN);
        }
        for (int i = 0; i < n; i++) {
            auto now = std::chrono::steady_clock::now();
            // Time since the previous key, or since the thread started for the first one.
            unsigned ms = (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            last = now;
            kr_log_key(keys[i], raw, rawn, ms, kr_decoder.mods);
            // Key 0 is the break key (Ctrl-@): queued like the console's
            // Ctrl-Break. A full queue holds the reader back rather than
            // losing keys: the rest waits in the terminal.
            con_queue_put_wait(keys[i], kr_stop_fd);
        }
        // Also clears the bytes of input that ended without a key, such as a paste marker or a
        // dropped sequence, so they aren't logged with the next key.
        if (n > 0 || !kd_pending(&kr_decoder))
            rawn = 0;
    }
    return nullptr;
}

// Returns 0 on success and -1 on failure. While a reader runs it also returns 0, but leaves that
// reader on its present descriptor and ignores fd.
int kr_start(int fd)
{
    if (kr_running)
        return 0;
    kr_fd = fd;
    // The environment is read here, not on the reader: the main thread
    // changes it (TERMINFO, LANG, COLUMNS) while the reader runs, and
    // getenv beside setenv can read freed memory.
    kr_timeout = esc_timeout();
    kr_log_open();
    // Created before the thread, which polls it from its first pass.
    kr_stop_fd = eventfd(0, EFD_CLOEXEC);
    if (kr_stop_fd < 0)
        return -1;
    if (helper_thread_start(&kr_thread, kr_main, nullptr, false) != 0) {
        close(kr_stop_fd);
        kr_stop_fd = -1;
        return -1;
    }
    kr_running = 1;
    return 0;
}

void kr_stop()
{
    if (!kr_running)
        return;
    // An eventfd takes writes of eight bytes. kr_main doesn't read the value back, so the
    // descriptor stays readable and the request isn't missed if the reader is busy decoding.
    uint64_t one = 1;
    ssize_t r = write(kr_stop_fd, &one, sizeof one);
    (void)r;
    helper_thread_remove(kr_thread);
    // A thread can't join itself, so a stop called on the reader detaches it. Otherwise the join
    // comes before the close, so the reader is no longer polling the descriptor when it goes. A
    // reader that ended by itself at end of input is still joined here.
    if (pthread_equal(pthread_self(), kr_thread))
        pthread_detach(kr_thread);
    else
        pthread_join(kr_thread, nullptr);
    close(kr_stop_fd);
    kr_stop_fd = -1;
    kr_running = 0;
}
