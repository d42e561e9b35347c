// Events: the event record, the end-of-line service and the arming
// statements.
//
// The terminal layer and the timers only mark event slots pending, ask for
// the statement loop's attention (line_attention) and wake the interpreter;
// the end-of-line service, run after a line when attention was asked for,
// picks the pending event of highest priority and branches to its handler
// as GOSUB, GOTO or CALL. Handlers are armed per program segment: a call environment
// keeps a copy of the caller's record.
#pragma once

#include <cstdint>

struct SEGMENT;
struct RES;

// Handler tokens (words of the handler table).

#define MAX_INTR 87          // event slots
#define MAX_SFK 24           // softkeys 1..24: slots 0..23
#define SFK_LABEL_LEN 18
#define INTR_PORT_FIRST 24   // ports 11..20, three slots each
#define INTR_DELAY 54        // ON DELAY
#define INTR_KEYBD 55        // KEYBD keys: slots 55..86
#define MAX_KBD_SPECIAL 32
#define INTR_MAX_PRIORITY 16

// A handler of a single event: branch token (0 = not armed), target symbol
// id (a line, label or SUB), the segment that armed it.
struct INTR_HND {
    int16_t token;
    uint16_t target;         // symbol id (0x8000 | index)
    SEGMENT* seg;
};

struct INTR_SLOT {
    int16_t pending;
    int16_t priority;        // 1..16
    int16_t token;           // 0 = not armed
    uint16_t target;         // symbol id (0x8000 | index)
    SEGMENT* seg;
};

struct SFK_LABEL {
    int16_t len;
    char text[SFK_LABEL_LEN];
};

// The event record. The error pending flag, the ON ERROR handler and the
// priority level of the running handler live in the statement engine and
// the control-flow module (err_pending, on_error_rec, intr_level); their
// fields here are not used.
struct INTR {
    int halt;                // HALT pending
    INTR_HND on_halt;
    int error;               // error pending (copy)
    INTR_HND on_error;       // (copy)
    int signal;              // SIGNAL pending
    INTR_HND on_signal;
    INTR_HND on_undefined;
    int curkey;              // event number of the last dispatched slot
    int level;               // (the running level is intr_level)
    SFK_LABEL labels[MAX_SFK];
    int16_t keybd[MAX_KBD_SPECIAL];   // key code of each KEYBD slot
    int lastkey;             // key code of the last dispatched KEYBD event
    INTR_SLOT slots[MAX_INTR];
};

extern INTR intr;
extern int& halt_pending;    // intr.halt

extern int intr_disabled;    // DISABLE in force: slot events are held
extern int intr_count;       // non-zero: an armed slot may be pending
extern uint32_t sfk_changed; // softkey labels to redraw, one bit a key
// Set by whatever arms a slot (a pending mark needs an armed slot): while it
// is clear every slot is all zero, and calls skip comparing them. Cleared
// only where the slots are found or made all zero.
extern bool intr_slots_used;
// The event record's bit of env_parts_busy: set with intr_slots_used.
extern uint32_t intr_env_bit;
// Counts the changes of the softkey labels: a call whose labels saw none
// returns without comparing them.
extern uint64_t sfk_label_gen;

// The HALT key: marks HALT pending and wakes the interpreter.
void halt_int();
// 0 no event pending, 1 an event is pending, 2 its handler is a GOSUB or
// CALL. Reads the keys waiting at a terminal and serves timers first.
int intr_pending();
// The end-of-line service: keys, timers, HALT, SIGNAL, then the pending
// slot event of highest priority. May raise (49: handler target missing).
void eol();

// Marks slot 0..86 pending where it is armed: in the current program or
// in the nearest calling environment that armed it.
void intr_set_pending(int slot);
// 1 armed in the current program, 2 in a calling environment, 0 not.
int intr_armed(int slot);
// A softkey 0..23: 1 when it has a handler or a label (it is an event).
int sfk_int(int key);
// A key of the special-key table: KEYBD index 1..32. Always 1.
int special_key_int(int key, int idx);
// First slot of port 11..20.
int port_slot(int port);
// Redraws the changed softkey labels.
void sfk_refresh();
// Clears the event record, the DISABLE flag and the pending count (at
// start-up, before the screen exists).
void intr_clear();
// intr_clear and the state around the record (run reset): the special-key
// table, the delay timer and the softkey labels.
void intr_reset();
// Number of armed pending slots (the pending count after ENABLE).
int intr_count_pending();

// Call environments save the record of the caller (the events part of
// the control-flow module's environments): only CALL handlers stay armed
// in the callee; on return what became pending there is carried back.
// The saved record of the n-th calling environment (0 the nearest); null
// past the outermost.
INTR* intr_env_saved(int n);

// Statement handlers.
int xon_key(int code);
int xoff_key(int code);
int xon_keybd(int code);
int xoff_keybd(int code);
int xon_halt(int code);
int xoff_halt(int code);
int xon_undefined(int code);
int xoff_undefined(int code);
int xon_signal(int code);
int xoff_signal(int code);
int xdisable(int code);
int xenable(int code);

// Functions.
void curkey_fn(RES* r);
void lastkey_fn(RES* r);
