// Key decoder of the key reader: turns the bytes a terminal sends into key
// codes. It knows the ANSI/xterm sequences (CSI and SS3 forms with the
// xterm modifier parameter, the Linux console's function keys) and takes
// further sequences from the terminal description; an ESC that no further
// byte follows within the escape timeout is the Escape key, an ESC followed
// by a character is that character with Alt, and ESC followed at once by a
// key sequence is the two keys.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct key_decoder {
    unsigned char buf[32];   // pending escape sequence
    int len;
    int alt;                 // the sequence comes with Alt
    int utf8;                // the terminal sends UTF-8
    int utf8_need;           // continuation bytes still expected
    uint32_t utf8_cp;
    int del_is_backspace;    // the Backspace key sends DEL (127)
    // Maps a typed non-ASCII character (Unicode in UTF-8 mode, else the
    // byte) to a key, or -1 to drop it.
    int (*map_char)(uint32_t c);
    std::vector<std::pair<std::string, int>> seqs;  // from the terminal description
    int mods;                // KD_ modifiers of the last decoded key (for the key log)
    // A bracketed-paste marker was decoded by the last feed (it is no
    // key): KD_PASTE_BEGIN or KD_PASTE_END, else 0.
    int paste_mark;
};

#define KD_PASTE_BEGIN 1
#define KD_PASTE_END   2

#define KD_SHIFT    1
#define KD_CTRL     2
#define KD_ALT      4
#define KD_ENHANCED 8   // the key came as an escape sequence

void kd_init(key_decoder* kd);
void kd_add(key_decoder* kd, const char* seq, int key);
// Feeds one byte; stores decoded keys in out (room for 4) and returns
// their number.
int kd_feed(key_decoder* kd, unsigned char b, int* out);
// The escape timeout expired: resolves a pending sequence.
int kd_timeout(key_decoder* kd, int* out);
// Bytes of an unfinished sequence are waiting.
int kd_pending(const key_decoder* kd);
// Key of an Alt combination with a character (ESC followed by it).
int kd_alt_key(int c);

// The key-reader thread (started by con_setup, stopped by con_restore).
int kr_start(int fd);
void kr_stop();

// The console's decoder of key sequences.
extern key_decoder kr_decoder;

// The key sequences of the terminal's description (terminfo) on fd.
void kd_load_terminfo(key_decoder* kd, int fd);
// Sets the title of the terminal window out is on.
void term_set_title(FILE* out, const char* text);
// The key log of the console ("-debug" class keys): opened once, then one
// line per decoded key with its bytes, the time and the modifiers.
void kr_log_open();
void kr_log_key(int key, const unsigned char* bytes, int n, unsigned ms, int mods);
