// Small statements and functions that reach the terminal layer, the
// process environment and the message texts: softkey label sets, raw key
// input, bit operations, environment variables, process facts, octal and
// hexadecimal text, screen control, the trace level, ERRMSG$ and the
// message box of POPUP BOX.
#include "tools.h"
#include "dlg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "basic.h"
#include "edit.h"
#include "eol.h"
#include "exec.h"
#include "heap.h"
#include "errcodes.h"
#include "jmpframe.h"
#include "keycode.h"
#include "kvassert.h"
#include "kvstring.h"
#include "kwcodes.h"
#include "map.h"
#include "msgbox.h"
#include "nutil.h"
#include "progseg.h"
#include "tcputil.h"
#include "screen.h"
#include "scrinit.h"
#include "sfa.h"
#include "sfk.h"
#include "sutil.h"
#include "termio.h"
#include "uconfig.h"
#include "update.h"
#include "xpxa.h"

static inline void set_int(RES* r, int32_t i)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = i;
}

// SOFTKEYSET n: user set n (1..3) or system set -n (-1..-3).
int xsoftkeyset(int)
{
    RES r;
    xpxa_eval(&r);
    int32_t n = mkint(&r);
    if (n == 0 || n < -3 || n > 3)
        return ERR_VALUE;
    sfk_select_set((int)n);
    return 0;
}

// SOFTKEYSET ON and OFF: the set indicator of the label area.
int xsoftkeyset_on(int)
{
    sfk_show_labels(1);
    return 0;
}

int xsoftkeyset_off(int)
{
    sfk_show_labels(0);
    return 0;
}

// KEYLABEL$(n): the label of softkey n (1..24) as ON KEY stored it.
void keylabel_fn(RES* r)
{
    RES t;
    int32_t n = u_getint(&t);
    if (n < 1 || n > MAX_SFK)
        raise_error(ERR_VALUE);
    const SFK_LABEL& l = intr.labels[n - 1];
    int len = l.len < 0 ? 0 : l.len > SFK_LABEL_LEN ? SFK_LABEL_LEN : l.len;
    char* p = str_new(r, len);
    std::memcpy(p, l.text, (size_t)len);
}

// ---- raw key input ---------------------------------------------------------

// Reads the next key with asynchronous input off; negative codes (no key)
// are skipped.
static int next_key()
{
    int old = tt_async_mode(0);
    int k;
    do
        k = tt_getkey();
    while (k < 0);
    tt_async_mode(old);
    return k;
}

void kbcode_fn(RES* r) { set_int(r, next_key()); }

#define ACCEPT_MAX 255

// ACCEPT s$: a line from the keyboard, nothing shown. Keys work as in the
// line editor where that makes sense for a hidden text.
int xaccept(int)
{
    RES tgt;
    xpxa_eval(&tgt);
    std::string s;
    int esc = 0;
    for (;;) {
        int k = next_key();
        if (esc) {
            // ESC then the label-set key: user versus system labels
            esc = 0;
            if (k == 14 || k == KEY_F(9) || k == KEY_SELECT)
                sfk_toggle_system();
            else
                tt_beep();
            continue;
        }
        int code;
        if (edit_fncs_mode) {
            if (key_to_dspctrl(k, &code)) {
                if (s.size() < ACCEPT_MAX)
                    s += (char)code;
                else
                    tt_beep();
                continue;
            }
        } else if (int slot = k > 0 ? tt_special_key(k) : 0) {
            special_key_int(k, slot);
            continue;
        }
        if (k == 0 || k == KEY_BREAK || k == KEY_F(13)) {
            halt_int();
            s.clear();
            break;
        }
        if (k == '\r' || k == KEY_ENTER)
            break;
        if (k == 8 || k == KEY_BACKSPACE) {
            if (!s.empty())
                s.pop_back();
            continue;
        }
        if (k == 12 || k == KEY_REFRESH) {
            scr_redraw();
            continue;
        }
        if (k == 14 || k == KEY_F(9) || k == KEY_SELECT) {
            sfk_next_set();
            continue;
        }
        if (k == 27) {
            esc = 1;
            continue;
        }
        if (k >= KEY_F(1) && k <= KEY_F(8)) {
            sfk_press(k);
            continue;
        }
        if (key_to_dspctrl(k, &code)) {
            tt_beep();
            continue;
        }
        int c = k;
        if (k >= 0 && k < 256)
            c = edit_ldraw_mode ? map_ldraw_in[k & 0x7F] : map_base_in[k];
        if (((c >= 32 && c <= 127) || (c >= 161 && c <= 255)) && s.size() < ACCEPT_MAX)
            s += (char)c;
        else
            tt_beep();
    }
    if (trace_level > 1)
        std::fprintf(stderr, "ACCEPT: '%s'\n", s.c_str());
    ass_sval(&tgt, s.data(), (int)s.size());
    return 0;
}

// ---- SCAN and the bit operations -------------------------------------------

void scan_fn(RES* r)
{
    RES a, b;
    u_getstr(&a);
    u_getstr(&b);
    const unsigned char* pa = (const unsigned char*)res_chars(&a);
    const unsigned char* pb = (const unsigned char*)res_chars(&b);
    bool in[256] = {};
    for (int i = 0; i < b.v.s.len; i++)
        in[pb[i]] = true;
    int at = 0;
    for (int i = 0; i < a.v.s.len; i++)
        if (in[pa[i]]) {
            at = i + 1;
            break;
        }
    set_int(r, at);
}

int32_t bit_rotate(int32_t a, int32_t n)
{
    uint32_t u = (uint32_t)a;
    unsigned k = (unsigned)(((n % 32) + 32) % 32);
    return k ? (int32_t)((u >> k) | (u << (32 - k))) : a;
}

int32_t bit_shift(int32_t a, int32_t n)
{
    uint32_t u = (uint32_t)a;
    unsigned k = (unsigned)((n < 0 ? -(int64_t)n : n) % 32);
    return (int32_t)(n < 0 ? u << k : u >> k);
}

// Two integer arguments of a function with an argument count.
static void two_ints(int32_t* a, int32_t* b)
{
    int count = *line++;
    if (count != 2)
        raise_error(ERR_PARAM_COUNT);
    RES t;
    *a = u_getint(&t);
    *b = u_getint(&t);
}

void binior_fn(RES* r)
{
    int32_t a, b;
    two_ints(&a, &b);
    set_int(r, a | b);
}

void bineor_fn(RES* r)
{
    int32_t a, b;
    two_ints(&a, &b);
    set_int(r, a ^ b);
}

void binand_fn(RES* r)
{
    int32_t a, b;
    two_ints(&a, &b);
    set_int(r, a & b);
}

void bincmp_fn(RES* r)
{
    RES t;
    set_int(r, ~u_getint(&t));
}

void bit_fn(RES* r)
{
    int32_t a, n;
    two_ints(&a, &n);
    if (n < 0 || n > 31)
        raise_error(ERR_VALUE);
    set_int(r, (int32_t)(((uint32_t)a >> n) & 1));
}

void rotate_fn(RES* r)
{
    int32_t a, n;
    two_ints(&a, &n);
    set_int(r, bit_rotate(a, n));
}

void shift_fn(RES* r)
{
    int32_t a, n;
    two_ints(&a, &n);
    set_int(r, bit_shift(a, n));
}

// ---- environment -------------------------------------------------------------

#define ENV_MAX 255

// GETENV$(s$): the value, empty when unset.
void getenv_fn(RES* r)
{
    RES a;
    u_getstr(&a);
    if (a.v.s.len > ENV_MAX)
        raise_error(ERR_SUBSTRING);
    std::string name(res_chars(&a), (size_t)a.v.s.len);
    const char* v = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    size_t len = v ? std::strlen(v) : 0;
    char* p = str_new(r, (int64_t)len);
    if (len)
        std::memcpy(p, v, len);
}

// SETENV n$ [, v$]: sets n$ to v$, or removes n$ without a value. The C
// library keeps its own copies of the entries, so they can be replaced.
int xsetenv(int)
{
    RES n, v;
    int d = xpxa_eval(&n);
    int has = d == (int)KW_COMMA;
    if (has)
        xpxa_eval(&v);
    if (n.v.s.len > ENV_MAX || (has && v.v.s.len > ENV_MAX) || n.v.s.len == 0)
        return ERR_VALUE;
    std::string name(res_chars(&n), (size_t)n.v.s.len);
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        return ERR_VALUE;
    if (!has)
        return unsetenv(name.c_str()) == 0 ? 0 : 19;
    std::string val(res_chars(&v), (size_t)v.v.s.len);
    if (val.find('\0') != std::string::npos)
        return ERR_VALUE;
    return setenv(name.c_str(), val.c_str(), 1) == 0 ? 0 : 2;
}

// ---- process facts -----------------------------------------------------------


void pid_fn(RES* r) { set_int(r, (int32_t)getpid()); }
void ppid_fn(RES* r) { set_int(r, 0); }
void background_fn(RES* r) { set_int(r, stdout_is_tty ? 0 : 1); }
// With a dialog driver the operator sits at the driver's terminal.
void no_operator_fn(RES* r) { set_int(r, !stdin_is_tty && dlg_state() == 0 ? 1 : 0); }
void dvp_fn(RES* r) { set_int(r, 1); }

static void int_text(RES* r, const char* fmt)
{
    RES t;
    uint32_t n = (uint32_t)u_getint(&t);
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, fmt, n);
    std::memcpy(str_new(r, len), buf, (size_t)len);
}

void dto_fn(RES* r) { int_text(r, "%o"); }
void dth_fn(RES* r) { int_text(r, "%X"); }

// ---- screen ------------------------------------------------------------------

int xrefresh(int)
{
    scr_redraw();
    return 0;
}

int xrefresh_on(int)
{
    scr_set_update(1);
    return 0;
}

int xrefresh_off(int)
{
    scr_set_update(0);
    return 0;
}

// CRTCOLS= and CRTLINES=: the terminal cannot be resized from here, so a
// valid size ends in 880.
static int crt_size(int cols, int lines)
{
    if (tt_hook_unsupported(cols, lines) < 0)
        return ERR_TERMINAL_TYPE;
    return 0;
}

int xcrtcols_eq(int)
{
    RES t;
    xpxa_eval(&t);
    int32_t n = mkint(&t);
    if (n < 80 || n > 255)
        return ERR_SCREEN_DIMENSION;
    return crt_size(n, scr_lines);
}

int xcrtlines_eq(int)
{
    RES t;
    xpxa_eval(&t);
    int32_t n = mkint(&t);
    if (n < 24 || n > 255)
        return ERR_SCREEN_DIMENSION;
    return crt_size(scr_cols, n);
}

void crtcols_fn(RES* r) { set_int(r, scr_cols); }
void crtlines_fn(RES* r) { set_int(r, scr_lines); }

// TYPEAHEAD n: the type-ahead mode 0..2; the ring is emptied.
int xtypeahead(int)
{
    RES t;
    xpxa_eval(&t);
    int32_t n = mkint(&t);
    if (n < 0 || n > 2)
        return ERR_VALUE;
    tt_set_input_mode((int)n);
    tt_typeahead_clear();
    return 0;
}

int xtypeahead_clear(int)
{
    tt_typeahead_clear();
    return 0;
}

void typeahead_fn(RES* r) { set_int(r, tt_typeahead_count()); }

// XTRACE [n]: trace level n + 1, without n off.
int xxtrace(int)
{
    sym_bind_gen++;  // found variable cells skip the traces of access
    if (*line == KW_EOL) {
        trace_level = 0;
        line_watch &= ~(uint32_t)LW_LIST;
        return 0;
    }
    RES t;
    xpxa_eval(&t);
    int32_t n = mkint(&t);
    if (n < -1)
        return ERR_VALUE;
    trace_level = n >= INT32_MAX ? INT32_MAX : n + 1;
    sym_bind_gen++;
    // the statement loop lists lines only while their watch bit is set
    if (trace_level) {
        line_watch |= LW_LIST;
        line_attention();
    } else
        line_watch &= ~(uint32_t)LW_LIST;
    return 0;
}

// ---- message texts -----------------------------------------------------------

// The program's string table: the message formats under their resource
// numbers.
static const struct {
    int no;
    const char* text;
} res_strings[] = {
    {9100, "ERROR %d"},
    {9101, "ERROR %d IN LINE %d"},
    {9102, "ERROR %d IN LINE %d (%s)"},
    {9200, "IMPROPER RESPONSE"},
};

void errmsg_text(int32_t n, char* buf)
{
    buf[0] = 0;
    if (n <= 0)
        return;
    for (const auto& e : res_strings)
        if (e.no == n) {
            std::snprintf(buf, 256, "%.255s", e.text);
            return;
        }
    if (const char* text = err_msg_text((int)n)) {
        std::snprintf(buf, 256, "%.255s", text);
        return;
    }
    // the socket error texts share the table
    if (const char* t = tcp_errtext_lookup(n); t && n >= 10000) {
        std::snprintf(buf, 256, "%.255s", t);
        return;
    }
    std::snprintf(buf, 256, "(ERR%ld): Message catalog not found", (long)n);
}

void errmsg_fn(RES* r)
{
    RES t;
    char buf[256];
    errmsg_text(u_getint(&t), buf);
    size_t len = std::strlen(buf);
    std::memcpy(str_new(r, (int64_t)len), buf, len);
}

void swap_bytes16(void* buf, size_t count)
{
    unsigned char* p = (unsigned char*)buf;
    for (size_t i = 0; i < count; i++, p += 2) {
        unsigned char c = p[0];
        p[0] = p[1];
        p[1] = c;
    }
}

// ---- message box ------------------------------------------------------------

// POPUP BOX [x, y,] desc$ [, ret]: a message box; ret holds the preset
// button and gets the choice (-1 when the box was left without one).
int xpopup_box(int)
{
    RES a;
    int x = 0, y = 0;
    int d = xpxa_eval(&a);
    int t = RES_BASETYPE(a.type);
    if (t != VT_STRING && t != RSTRING) {
        x = mkint(&a);
        xpxa_eval(&a);
        y = mkint(&a);
        d = xpxa_eval(&a);
        t = RES_BASETYPE(a.type);
        KV_ASSERT(t == VT_STRING || t == RSTRING);   // the grammar gives a string
    }
    // The text is copied: evaluating the return variable may reuse the
    // temporaries.
    std::string desc(str_chars(a.v.s.cell) + a.v.s.bofs, (size_t)a.v.s.len);
    RES ref;
    bool have_ref = false;
    int button = 0;
    if (d == (int)KW_COMMA) {
        xpxa_eval(&ref);
        int rt = RES_BASETYPE(ref.type);
        if (!(ref.type & POINTER) || (ref.type & ARRAY) ||
            (rt != VT_INTEGER && rt != VT_DINTEGER && rt != VT_REAL && rt != VT_SHORT))
            kv_assert_fail("xpopup_box: illegal return variable", __FILE__, __LINE__);
        RES v;
        u_load(rt, ref.v.cell, &v);
        button = mkint(&v);
        have_ref = true;
    }
    if (desc.empty())
        return ERR_POPUP_FORMAT;
    // A dialog driver shows the box itself; otherwise the text-mode box.
    int drc = dlg_popup(x, y, desc.data(), (int)desc.size(), &button);
    if (drc >= 0) {
        if (drc)
            return drc;
        if (have_ref)
            ass_ival(&ref, button);
        return 0;
    }
    int flags = std::atoi(cfg_get_option("POPUPBOX", "0"));
    // The time the user spends in the box is not the line's.
    sfa_pause pause;
    int rc = scr_msgbox(x, y, desc.data(), (int)desc.size(), &button, flags);
    if (rc)
        return 869 + rc;
    if (have_ref)
        ass_ival(&ref, button);
    return 0;
}
