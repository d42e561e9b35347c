// Console layer on a POSIX terminal: raw key input through a key-reader
// thread, the key queue, the wake-up events and the code-page tables.
//
// Standard input and output are descriptors 0 and 1; in open-console mode
// ("-foreground") both are /dev/tty. The key reader decodes the terminal's
// byte sequences into key codes and queues them; the interpreter waits on
// the queue with con_wait_key and is woken through events (eventfds).
//
// Waiting: the notification event is the interpreter's main event. A key
// put into the queue, con_wake_input (timers, signal handlers, HALT) and
// con_notify_set set it. A wait for "a key or anything else" (WAIT, the
// end-of-line wait) is con_wait_notify with a time limit, then a look at
// con_keys_waiting and the flags of whoever woke it, then con_notify_reset.
// A key wait (ttgetch) is con_wait_key, which con_wake_input interrupts.
// Both wake-up calls are async-signal-safe.
#pragma once

#include <atomic>
#include <cstdint>

#define CON_QUEUE_SLOTS 50   // holds at most 49 keys

// Wait result of an interrupted con_wait_key.
#define CON_KEY_INTR 0xFFFF

struct console_state {
    int setup_done;
    int in_fd, out_fd;           // -1 when not open
    int opened;                  // in_fd/out_fd are our own /dev/tty
    int bInputRedirected;
    int bOutputRedirected;
    int raw_set;                 // the input terminal is in raw mode
    int cp_default;              // KV_CODEPAGE=DEFAULT: no translation
    unsigned codepage;           // the chosen code page
    int cols, lines;             // window size, 0 unknown
    int intr_char;               // typed, it raises the interrupt signal
    int sem_fd;                  // counting semaphore: one count per key
    int intr_fd;                 // interrupt event (manual reset)
    int notify_fd;               // notification event (manual reset)
    std::atomic<int> keys_pending;
};

extern console_state console_param;

int con_setup();
void con_restore();
int con_wait_key(int* intr);
int con_queue_put(int key);
int con_queue_put_n(int repeat, int key);
// The key reader's put: while the queue is full it waits, without
// beeping, until the interpreter takes a key (the terminal keeps the bytes
// not yet read meanwhile, so pasted text arrives whole and in order) or
// stop_fd becomes readable. The interrupt character raises the interrupt
// signal instead, as with con_queue_put_n. 0 queued, -1 no queue or stopped.
int con_queue_put_wait(int key, int stop_fd);
int con_queue_get();
void con_wake_input();
// Wakes a wait for a key after a terminal resize (async-signal-safe): the
// wait calls platform.resize and goes on waiting.
void con_resize_wake();
void con_set_title(const char* text);
void tt_set_intr_char(int key);
void con_devices_on();
void con_devices_off();
int con_os_platform();
void con_print_syserr(int err, const char* text);

// The key reader lost its input (end of file, hang-up): wakes a key wait,
// which then fails.
void con_input_lost();

// Keys waiting in the console queue (read without the lock).
int con_keys_waiting();
// Whether more input is already on its way: keys in the queue, bytes the
// terminal holds that the key reader has not taken yet, or a bracketed
// paste that has begun and not ended. A line editor that refuses a line
// then leaves it for the user rather than letting the waiting keys edit it.
int con_input_waiting();
// The key reader saw the start (1) or the end (0) of a bracketed paste.
void con_paste_note(int begin);
// Bracketed-paste mode of the terminal on or off (the terminal then frames
// pasted text with markers that the key reader decodes).
void con_paste_mode(int on);
// Called on the queuing thread after a key is queued (null: none); it may
// only set flags.
extern std::atomic<void (*)()> con_keys_hook;

// The notification event that the end-of-line wait blocks on: a
// descriptor that polls readable while the event is set; set and reset.
// Setting is async-signal-safe.
int con_notify_fd();
void con_notify_set();
void con_notify_reset();
// Waits until the notification event is set or timeout_ms have passed
// (-1: no limit); 1 when it is set, 0 on timeout. Does not reset it.
int con_wait_notify(int timeout_ms);

// Stops the key reader and gives the input terminal back its modes; used
// when standard input turns out not to count as a terminal.
void con_input_release();

// A program run on the terminal (a shell command) reads it itself: the
// key reader stops and the terminal gets its own modes back until the
// resume (keys already queued stay queued). The caller leaves and
// re-enters curses around it (def_prog_mode, endwin ... reset_prog_mode,
// refresh). Resume: 0, or -1 when the terminal refused raw mode.
void con_input_pause();
int con_input_resume();

// Code page tables: the Unicode character of each code-page byte (0 where
// the code page has none), and the byte of a Unicode character (-1 none).
// Without translation (KV_CODEPAGE=DEFAULT) both are the identity on
// 0..255.
extern uint32_t con_cp_unicode[256];
int con_cp_from_unicode(uint32_t uc);
// Whether the terminal's character set is UTF-8.
extern int con_term_utf8;
// The code-page byte of a character the terminal sends (its Unicode value
// on a UTF-8 terminal, else its own byte), or -1 when the code page has
// none.
int con_typed_char(uint32_t c);

// Gives the console its modes back from the signal path (async-signal-safe).
void con_restore_modes_async();
