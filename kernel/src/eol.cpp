// Events: the event record, the end-of-line service and the arming
// statements.
#include "eol.h"
#include "errcodes.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <new>

#include "basic.h"
#include "console.h"
#include "control.h"
#include "edit.h"
#include "exec.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "segment.h"
#include "sfk.h"
#include "sutil.h"
#include "termio.h"
#include "timer.h"
#include "vtimer.h"
#include "xpxa.h"
#include "modinit.h"
#include "spares.h"

INTR intr;
int& halt_pending = intr.halt;
int intr_disabled = 0;
int intr_count = 0;
uint32_t sfk_changed = 0xFFFFFF;
bool intr_slots_used = false;
uint64_t sfk_label_gen = 0;

#define ALL_LABELS 0xFFFFFFu

// The caller's record, kept while a callee runs. These records nest as the
// environments do, so their chain is the chain of callers.
struct INTR_SAVE {
    INTR intr;
    int count;
    // sfk_label_gen at the call. The labels are one value for one count
    // (a return that puts back other labels counts too), so a reused record
    // holding the labels of the count at a call keeps them uncopied.
    uint64_t label_gen;
    bool labels_valid = false;   // intr.labels are those of label_gen
    bool no_slots;   // the caller had no slot armed or pending
    bool slots_zero = false;   // intr.slots are all zero (kept when reused)
    bool head_zero;      // intr_head_zero at the call
    bool labels_zero;    // the caller's labels were all zero
    INTR_SAVE* up;
};
static INTR_SAVE* saved_top;

// A quiet event record: every field but the HALT and SIGNAL flags zero, no
// slot armed or pending, no label, the pending count 0, as a program that
// arms no event keeps it. A call made while it is quiet saves nothing (the
// caller's record is known) and its return finds out whether the callee
// left it quiet. intr_head_zero is cleared by whatever may store a value
// other than zero in the fields before the labels or in keybd and lastkey
// (the HALT and SIGNAL flags aside); labels_zero_gen is the sfk_label_gen
// of all-zero labels.
static bool intr_head_zero = true;
static uint64_t labels_zero_gen = 0;
static char quiet_call;   // what push_env keeps for a quiet caller (its address)

static inline bool intr_quiet()
{
    return intr_head_zero && !intr_slots_used && sfk_label_gen == labels_zero_gen;
}

// The record's bit of env_parts_busy, clear only while the record is quiet
// and intr_count is 0 (a call then saves nothing, and its return has nothing
// to do if the callee left it so): set wherever intr_head_zero is cleared,
// a slot is armed, a label changes or intr_count may become non-zero; made
// exact again where calls start and end and where the record is reset.
uint32_t intr_env_bit = 0;
static inline void note_busy()
{
    env_part_busy(intr_env_bit, true);
}
static inline void note_state()
{
    env_part_busy(intr_env_bit, !(intr_quiet() && intr_count == 0));
}

// Records of returned calls kept for the next calls, so that a loop of
// CALLs does not allocate and free one each time.
static spare_list<INTR_SAVE, &INTR_SAVE::up, 8> spare_saves;

static INTR_SAVE* new_save()
{
    if (INTR_SAVE* s = spare_saves.take())
        return s;
    INTR_SAVE* s = new (std::nothrow) INTR_SAVE;
    if (!s)
        raise_error(ERR_MEMORY);
    return s;
}

static void free_save(INTR_SAVE* s)
{
    spare_saves.give(s);
}

// ---- softkey labels --------------------------------------------------------

void sfk_refresh()
{
    uint32_t mask = sfk_changed & ALL_LABELS;
    sfk_changed = 0;
    int shown = 0;
    for (int k = 0; k < MAX_SFK; k++) {
        if (mask & (1u << k))
            sfk_set_label(k, intr.labels[k].len, intr.labels[k].text);
        if (intr.labels[k].len > 0)
            shown++;
    }
    sfk_enable(shown > 0);
    if (mask)
        sfk_draw_user(mask);
}

// ---- marking events pending -------------------------------------------------

// Wakes whoever waits for an event: the line editor, a key wait, WAIT.
static void wake()
{
    edit_interrupt();
}

void halt_int()
{
    intr.halt = 1;
    line_attention();
    if (trace_level >= 4)
        std::fputs("< HALT >\n", stderr);
    wake();
}

int intr_armed(int slot)
{
    KV_ASSERT(slot >= 0 && slot < MAX_INTR);
    if (intr.slots[slot].token)
        return 1;
    for (int n = 0;; n++) {
        INTR* e = intr_env_saved(n);
        if (!e)
            break;
        if (e->slots[slot].token)
            return 2;
    }
    return 0;
}

void intr_set_pending(int slot)
{
    KV_ASSERT(slot >= 0 && slot < MAX_INTR);
    if (intr.slots[slot].token) {
        intr.slots[slot].pending = 1;
        if (!intr_disabled) {
            intr_count++;
            note_busy();
            line_attention();
            wake();
        }
        return;
    }
    INTR_SAVE* e = saved_top;
    while (e && !e->intr.slots[slot].token)
        e = e->up;
    KV_ASSERT(e != NULL);
    // The caller dispatches it when the callee returns.
    e->intr.slots[slot].pending = 1;
    if (!intr_disabled)
        e->count = 1;
}

int sfk_int(int key)
{
    if (key < 0 || key >= MAX_SFK)
        return 0;
    int armed = intr_armed(key);
    if (!armed && intr.labels[key].len == 0)
        return 0;
    if (trace_level >= 4)
        std::fprintf(stderr, "< SFK #%d >\n", key + 1);
    if (armed)
        intr_set_pending(key);
    return 1;
}

int special_key_int(int key, int idx)
{
    if (trace_level >= 4)
        std::fprintf(stderr, "< KEYBD #%d (idx = %d)>\n", key, idx);
    if (idx >= 1 && idx <= MAX_KBD_SPECIAL && intr_armed(INTR_KEYBD - 1 + idx))
        intr_set_pending(INTR_KEYBD - 1 + idx);
    return 1;
}

int port_slot(int port)
{
    KV_ASSERT(port >= 11 && port <= 20);
    return port * 3 - 9;
}

int intr_count_pending()
{
    int n = 0;
    for (int s = 0; s < MAX_INTR; s++)
        if (intr.slots[s].token && intr.slots[s].pending)
            n++;
    return n;
}

// ---- the end-of-line service --------------------------------------------------

// Keys typed while a program runs are read here, between two lines; they
// may mark slots pending. The terminal layer asks for the statement loop's
// attention when a key comes in.
static void keys_came() { line_attention(); }

static void read_waiting_keys()
{
    if (!stdin_is_tty)
        return;
    while (con_keys_waiting() > 0)
        tt_readkey();
}

static int token_result(int token)
{
    if (token == KW_HND_GOSUB || token == KW_HND_CALL)
        return 2;
    return 1;
}

int intr_pending()
{
    read_waiting_keys();
    if (vt_expired.load())
        vt_service();
    if (intr.halt)
        return token_result(intr.on_halt.token);
    if (intr.signal)
        return token_result(intr.on_signal.token);
    if (intr_disabled)
        return 0;
    for (int s = MAX_INTR - 1; s >= 0; s--)
        if (intr.slots[s].token && intr.slots[s].pending)
            return token_result(intr.slots[s].token);
    return 0;
}

// Branches to a handler; a missing target raises 49.
static void branch(int token, int target, SEGMENT* seg, int level)
{
    if (on_intr(token, target, seg, level) != 0)
        raise_error(ERR_ON_LINE);
}

static void dispatch()
{
    if (intr.halt) {
        if (intr.on_halt.token) {
            intr.halt = 0;
            branch(intr.on_halt.token, intr.on_halt.target, intr.on_halt.seg, 0);
            return;
        }
        if (idle_mode) {
            sys_call(TC_HALT);
        } else {
            tt_beep();
            intr.halt = 0;
        }
    }
    if (intr.signal) {
        intr.signal = 0;
        if (intr.on_signal.token)
            branch(intr.on_signal.token, intr.on_signal.target, intr.on_signal.seg, 0);
        return;
    }
    if (intr_count == 0)
        return;
    // The pending event of highest priority; among equals the higher slot.
    int found = 0, best = -1;
    for (int s = MAX_INTR - 1; s >= 0; s--) {
        INTR_SLOT& p = intr.slots[s];
        if (!p.token || !p.pending)
            continue;
        found++;
        if (best < 0 || p.priority > intr.slots[best].priority)
            best = s;
    }
    intr_count = found;
    if (!found)
        return;
    INTR_SLOT& p = intr.slots[best];
    p.pending = 0;
    intr_head_zero = false;
    note_busy();
    if (best >= INTR_KEYBD) {
        intr.curkey = INTR_KEYBD;
        intr.lastkey = intr.keybd[best - INTR_KEYBD];
        KV_ASSERT(intr.lastkey != 0);
    } else {
        intr.curkey = best + 1;
    }
    // Priority orders only what is pending at once: an event below the
    // running level still runs, one level above it.
    int level = p.priority > intr_level ? p.priority : intr_level + 1;
    int token = p.token;
    if (trace_level >= 4)
        std::fprintf(stderr, "eol: slot %d, priority %d, level %d\n", best, p.priority, level);
    branch(token, p.target, p.seg, level);
    // A CALL handler runs with the callee's count, which already leaves
    // out the dispatched event: another pending CALL-handler event is
    // dispatched inside the handler at once, one level above it.
    if (token != KW_HND_CALL && intr_count > 0)
        intr_count--;
}

void eol()
{
    read_waiting_keys();
    if (vt_expired.load())
        vt_service();
    if (intr.halt | intr.signal | intr_count)
        dispatch();
    restart_flag = RF_LINE;
}

// ---- run reset and call environments ------------------------------------------

void intr_clear()
{
    std::memset(&intr, 0, sizeof intr);
    intr_slots_used = false;
    sfk_label_gen++;
    intr_head_zero = true;
    labels_zero_gen = sfk_label_gen;
    intr_disabled = 0;
    intr_count = 0;
    note_state();
}

void intr_reset()
{
    intr_clear();
    tt_special_clear();
    timer_callback(1);
    sfk_changed = ALL_LABELS;
    sfk_refresh();
}

// Whether no event slot is armed or pending: every slot all zero, as most
// programs leave them. Calls and returns then skip the slot loops.
static_assert(std::is_trivially_copyable_v<INTR>, "the event record is saved by copying its bytes");
static_assert(sizeof(INTR_SLOT) == 8 + sizeof(SEGMENT*), "no padding bytes in a slot");

static bool slots_empty()
{
    static const INTR_SLOT none[MAX_INTR] = {};
    if (!intr_slots_used)
        return true;
    if (std::memcmp(intr.slots, none, sizeof none) != 0)
        return false;
    intr_slots_used = false;
    return true;
}

// Rebuilds the special-key table from the KEYBD slots armed here.
static void special_rebuild()
{
    tt_special_clear();
    if (slots_empty())
        return;
    for (int i = 0; i < MAX_KBD_SPECIAL; i++) {
        int code = intr.keybd[i];
        if (intr.slots[INTR_KEYBD + i].token && code > 0 && code < SPECIAL_KEYS)
            tt_special_set(code, i + 1);
    }
}

INTR* intr_env_saved(int n)
{
    INTR_SAVE* s = saved_top;
    while (s && n-- > 0)
        s = s->up;
    return s ? &s->intr : nullptr;
}

// Copies the event record but the softkey labels (copied apart, only when
// they changed), the slots only when asked.
static_assert(offsetof(INTR, slots) + sizeof intr.slots == sizeof(INTR), "the slots end the event record");
static_assert(offsetof(INTR, labels) + sizeof intr.labels <= offsetof(INTR, slots), "the labels come before the slots");
// Each part has a fixed size, so each copy is a few moves.
static inline void copy_around_labels(INTR* to, const INTR* from, bool with_slots)
{
    constexpr size_t lab = offsetof(INTR, labels), after = lab + sizeof(INTR::labels);
    constexpr size_t slots = offsetof(INTR, slots);
    std::memcpy(to, from, lab);
    std::memcpy((char*)to + after, (const char*)from + after, slots - after);
    if (with_slots)
        std::memcpy(to->slots, from->slots, sizeof to->slots);
}

static void* env_push(ENV*)
{
    if (intr_quiet() && intr_count == 0) {
        // Nothing to disarm, nothing pending, no KEYBD slot.
        tt_special_clear();
        note_state();
        return &quiet_call;
    }
    INTR_SAVE* s = new_save();
    s->head_zero = intr_head_zero;
    s->labels_zero = sfk_label_gen == labels_zero_gen;
    const bool slots_empty_at_push = slots_empty();
    INTR* save = &s->intr;
    // The slots come last: without any armed or pending, the saved copy's
    // are zeroed (once for a reused record) instead of copied.
    copy_around_labels(save, &intr, !slots_empty_at_push);
    if (!s->labels_valid || s->label_gen != sfk_label_gen)
        std::memcpy(save->labels, intr.labels, sizeof intr.labels);
    s->labels_valid = true;
    s->label_gen = sfk_label_gen;
    if (slots_empty_at_push) {
        if (!s->slots_zero)
            std::memset(save->slots, 0, sizeof save->slots);
        s->slots_zero = true;
    } else {
        s->slots_zero = false;
    }
    s->count = intr_count;
    s->up = saved_top;
    saved_top = s;
    // The callee handles what is pending now.
    save->halt = 0;
    save->signal = 0;
    // Only CALL handlers reach into a callee: GOSUB and GOTO handlers are
    // local to the segment that armed them.
    if (intr.on_halt.token != KW_HND_CALL)
        intr.on_halt.token = 0;
    if (intr.on_signal.token != KW_HND_CALL)
        intr.on_signal.token = 0;
    if (intr.on_undefined.token != KW_HND_CALL)
        intr.on_undefined.token = 0;
    s->no_slots = slots_empty_at_push;
    if (slots_empty_at_push) {
        // Nothing to disarm, and no KEYBD slot for the special-key table.
        tt_special_clear();
        intr_count = 0;
        note_state();
        return s;
    }
    int pending = 0;
    for (int i = 0; i < MAX_INTR; i++) {
        INTR_SLOT& p = intr.slots[i];
        if (p.token == KW_HND_CALL) {
            save->slots[i].pending = 0;
            if (p.pending)
                pending = 1;
        } else {
            p.token = 0;
            p.pending = 0;
        }
    }
    special_rebuild();
    intr_count = pending && !intr_disabled ? 1 : 0;
    if (intr_count)
        line_attention();
    note_state();
    return s;
}

// Makes the record quiet again after a callee changed it (as its quiet
// caller had it); whether the labels changed.
static __attribute__((noinline, cold)) bool quiet_restore()
{
    intr.on_halt = INTR_HND{};
    intr.error = 0;
    intr.on_error = INTR_HND{};
    intr.on_signal = INTR_HND{};
    intr.on_undefined = INTR_HND{};
    intr.curkey = 0;
    intr.level = 0;
    std::memset(intr.keybd, 0, sizeof intr.keybd);
    intr.lastkey = 0;
    intr_head_zero = true;
    bool labels_changed = false;
    if (sfk_label_gen != labels_zero_gen) {
        static const SFK_LABEL none[MAX_SFK] = {};
        if (std::memcmp(intr.labels, none, sizeof none) != 0) {
            std::memset(intr.labels, 0, sizeof intr.labels);
            sfk_label_gen++;
            labels_changed = true;
        }
        labels_zero_gen = sfk_label_gen;
    }
    if (intr_slots_used)
        std::memset(intr.slots, 0, sizeof intr.slots);
    intr_slots_used = false;
    return labels_changed;
}

// The return of a call made while the record was quiet: the callee left
// it quiet, or it is made quiet again.
static void quiet_pop()
{
    const bool labels_changed = !intr_quiet() && quiet_restore();
    intr_count = 0;
    if (intr.halt | intr.signal)
        line_attention();
    timer_callback(0);
    tt_special_clear();
    note_state();
    if (labels_changed) {
        sfk_changed = ALL_LABELS;
        sfk_refresh();
    }
}

static void env_pop(ENV*, void* p)
{
    if (p == &quiet_call) {
        quiet_pop();
        return;
    }
    INTR_SAVE* s = (INTR_SAVE*)p;
    KV_ASSERT(s == saved_top);
    saved_top = s->up;
    INTR* save = &s->intr;
    int count = s->count;
    save->halt |= intr.halt;
    save->signal |= intr.signal;
    // A CALL-handler event that came in during the callee and is armed the
    // same way in the caller is the caller's now (none is when the caller
    // armed no slot: its saved slots are still all zero).
    const bool none_armed = s->no_slots || slots_empty();
    for (int i = 0; i < MAX_INTR && !none_armed; i++) {
        if (intr.slots[i].pending && intr.slots[i].token == KW_HND_CALL && save->slots[i].token == KW_HND_CALL) {
            save->slots[i].pending = 1;
            if (!intr_disabled && count == 0)
                count = 1;
        }
    }
    // Labels no statement changed since the call are the caller's still.
    bool labels_changed = s->label_gen != sfk_label_gen
        && std::memcmp(save->labels, intr.labels, sizeof intr.labels) != 0;
    if (labels_changed) {
        std::memcpy(intr.labels, save->labels, sizeof intr.labels);
        sfk_label_gen++;
    }
    // The labels are the caller's again (copied, or never changed).
    if (s->labels_zero)
        labels_zero_gen = sfk_label_gen;
    intr_head_zero = s->head_zero;
    if (s->no_slots) {
        // The caller had no slot armed or pending: all zero again,
        // whatever the callee armed.
        copy_around_labels(&intr, save, false);
        if (intr_slots_used)
            std::memset(intr.slots, 0, sizeof intr.slots);
        intr_slots_used = false;
    } else {
        copy_around_labels(&intr, save, true);
        intr_slots_used = true;
    }
    intr_count = count;
    if (intr.halt | intr.signal | intr_count)
        line_attention();
    const bool no_slots = s->no_slots;
    free_save(s);
    timer_callback(0);
    if (no_slots)
        tt_special_clear();
    else
        special_rebuild();
    note_state();
    if (labels_changed) {
        sfk_changed = ALL_LABELS;
        sfk_refresh();
    }
}

static int undefined_handler(const char* name);

void eol_init()
{
    intr_env_bit = env_register_quiet_part(env_push, env_pop, &quiet_call);
    note_state();
    con_keys_hook = keys_came;
    seg_undefined_hook = undefined_handler;
}

// ---- arming statements ----------------------------------------------------------

// Reads "GOSUB/GOTO/CALL target" after an expression's delimiter d. Any
// other delimiter means operands the statement does not take: 19.
static int handler_words(int d, int* token, int* target)
{
    if (d != KW_HND_GOSUB && d != KW_HND_GOTO && d != KW_HND_CALL)
        return 19;
    *token = d;
    *target = *line++;
    KV_ASSERT(*target & 0x8000);
    return 0;
}

static void arm_slot(int s, int priority, int token, int target)
{
    intr_slots_used = true;
    note_busy();
    INTR_SLOT& p = intr.slots[s];
    p.pending = 0;
    p.priority = (int16_t)priority;
    p.token = (int16_t)token;
    p.target = (uint16_t)target;
    p.seg = cur_segment;
}

static void disarm_slot(int s)
{
    INTR_SLOT& p = intr.slots[s];
    p.pending = 0;
    p.token = 0;
    p.target = 0;
    p.seg = nullptr;
}

// Operands of ON KEY and ON KEYBD: "#k[, #k ...][, priority]" up to the
// delimiter of the handler or the label. Numbers lo..hi; at most max of
// them. Returns 0 or an error number; *d is the delimiter that ended.
static int event_numbers(int lo, int hi, int max, int* keys, int* n, int* priority, int* d)
{
    RES r;
    *n = 0;
    *priority = 1;
    for (;;) {
        *d = xpxa_eval(&r);
        int k = mkint(&r);
        if (k < lo || k > hi)
            return 19;
        if (*n >= max)
            return 19;
        keys[(*n)++] = k;
        if (*d != (int)KW_COMMA)
            return 0;
        if (*line == '#') {
            line++;
            continue;
        }
        *d = xpxa_eval(&r);
        int pr = mkint(&r);
        if (pr < 1 || pr > INTR_MAX_PRIORITY)
            return 19;
        *priority = pr;
        return 0;
    }
}

int xon_key(int)
{
    int keys[MAX_SFK], n, priority, d;
    int e = event_numbers(1, MAX_SFK, MAX_SFK, keys, &n, &priority, &d);
    if (e)
        return e;
    char label[SFK_LABEL_LEN];
    int llen = 0;
    if (d == (int)KW_COLON) {
        RES r;
        d = xpxa_eval(&r);
        KV_ASSERT(RES_BASETYPE(r.type) == VT_STRING || r.type == RSTRING);
        llen = r.v.s.len < SFK_LABEL_LEN ? r.v.s.len : SFK_LABEL_LEN;
        if (llen > 0)
            std::memcpy(label, res_chars(&r), (size_t)llen);
    }
    int token, target;
    if ((e = handler_words(d, &token, &target)) != 0)
        return e;
    for (int i = 0; i < n; i++) {
        int s = keys[i] - 1;
        arm_slot(s, priority, token, target);
        intr.labels[s].len = (int16_t)llen;
        sfk_label_gen++;
        note_busy();
        std::memset(intr.labels[s].text, ' ', SFK_LABEL_LEN);
        if (llen > 0)
            std::memcpy(intr.labels[s].text, label, (size_t)llen);
        sfk_changed |= 1u << s;
    }
    sfk_refresh();
    return 0;
}

static void clear_key(int s)
{
    disarm_slot(s);
    sfk_label_gen++;
    note_busy();
    intr.labels[s].len = 0;
    std::memset(intr.labels[s].text, ' ', SFK_LABEL_LEN);
    sfk_changed |= 1u << s;
}

int xoff_key(int)
{
    if (*line == KW_EOL) {
        line++;
        for (int s = 0; s < MAX_SFK; s++)
            clear_key(s);
    } else {
        RES r;
        int keys[MAX_SFK * 4];
        int n = 0, d;
        do {
            if (*line == '#')
                line++;
            d = xpxa_eval(&r);
            int k = mkint(&r);
            if (k < 1 || k > MAX_SFK)
                return 19;
            if (n < (int)(sizeof keys / sizeof keys[0]))
                keys[n++] = k;
        } while (d == (int)KW_COMMA);
        for (int i = 0; i < n; i++)
            clear_key(keys[i] - 1);
    }
    sfk_refresh();
    return 0;
}

int xon_keybd(int)
{
    int codes[MAX_KBD_SPECIAL], n, priority, d;
    int e = event_numbers(1, SPECIAL_KEYS - 1, MAX_KBD_SPECIAL - 1, codes, &n, &priority, &d);
    if (e)
        return e;
    int token, target;
    if ((e = handler_words(d, &token, &target)) != 0)
        return e;
    for (int i = 0; i < n; i++) {
        int idx = -1;
        for (int j = 0; j < MAX_KBD_SPECIAL; j++) {
            if (intr.keybd[j] == codes[i] && intr.slots[INTR_KEYBD + j].token) {
                idx = j;
                break;
            }
        }
        for (int j = 0; idx < 0 && j < MAX_KBD_SPECIAL; j++)
            if (!intr.slots[INTR_KEYBD + j].token)
                idx = j;
        if (idx < 0)
            return ERR_FILES_TABLE_FULL;
        intr.keybd[idx] = (int16_t)codes[i];
        intr_head_zero = false;
        note_busy();
        tt_special_set(codes[i], idx + 1);
        arm_slot(INTR_KEYBD + idx, priority, token, target);
    }
    return 0;
}

static void clear_keybd(int j)
{
    int code = intr.keybd[j];
    if (code > 0 && code < SPECIAL_KEYS && tt_special_get(code) == j + 1)
        tt_special_set(code, 0);
    intr.keybd[j] = 0;
    disarm_slot(INTR_KEYBD + j);
}

int xoff_keybd(int)
{
    if (*line == KW_EOL) {
        line++;
        tt_special_clear();
        for (int j = 0; j < MAX_KBD_SPECIAL; j++)
            clear_keybd(j);
        return 0;
    }
    RES r;
    int d;
    do {
        if (*line == '#')
            line++;
        d = xpxa_eval(&r);
        int k = mkint(&r);
        if (k < 1 || k >= SPECIAL_KEYS)
            return 19;
        for (int j = 0; j < MAX_KBD_SPECIAL; j++)
            if (intr.keybd[j] == k && intr.slots[INTR_KEYBD + j].token)
                clear_keybd(j);
    } while (d == (int)KW_COMMA);
    return 0;
}

// ON HALT, ON SIGNAL, ON UNDEFINED: the handler words follow the code.
static int arm_single(INTR_HND* h)
{
    int token = *line++;
    int target;
    int e = handler_words(token, &token, &target);
    if (e)
        return e;
    h->token = (int16_t)token;
    h->target = (uint16_t)target;
    h->seg = cur_segment;
    intr_head_zero = false;
    note_busy();
    return 0;
}

int xon_halt(int) { return arm_single(&intr.on_halt); }
int xoff_halt(int)
{
    intr.on_halt.token = 0;
    return 0;
}
int xon_signal(int) { return arm_single(&intr.on_signal); }
int xoff_signal(int)
{
    intr.on_signal.token = 0;
    return 0;
}
int xon_undefined(int) { return arm_single(&intr.on_undefined); }

// The automatic load of an undefined SUB or FN first asks an armed ON
// UNDEFINED handler (whatever its branch word): its SUB is called with the
// name; 0 when it ran (the caller searches again), else its error. -1
// when none is armed.
static int undefined_handler(const char* name)
{
    INTR_HND h = intr.on_undefined;
    if (!h.token || !h.seg || seg_from_handle(h.seg->handle) != h.seg)
        return -1;
    int n = (int)std::strlen(name);
    RES a;
    a.type = VT_STRING;
    a.id = 0;
    a.v.s.cell = mkstrtmp(n, name);
    a.v.s.plen = n;
    a.v.s.len = n;
    a.v.s.bofs = 0;
    int rc = call_fn_seg(h.target, h.seg, 1, &a);
    // A handler that takes no parameter is called without the name.
    if (rc == ERR_PARAM_COUNT)
        rc = call_fn_seg(h.target, h.seg, 0, nullptr);
    return rc;
}
int xoff_undefined(int)
{
    intr.on_undefined.token = 0;
    return 0;
}

int xdisable(int)
{
    intr_disabled = 1;
    intr_count = 0;
    return 0;
}

int xenable(int)
{
    intr_disabled = 0;
    intr_count = intr_count_pending();
    if (intr_count)
        note_busy();
    if (intr_count) {
        line_attention();
        wake();
    }
    return 0;
}

// ---- functions ----------------------------------------------------------------

void curkey_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = intr.curkey;
}

void lastkey_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = intr.lastkey;
}
