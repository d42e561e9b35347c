// String operators and functions.
#include "kvstring.h"
#include "errcodes.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

#include "basic.h"
#include "charset.h"
#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "md5c.h"
#include "nutil.h"
#include "skeywd.h"
#include "sutil.h"
#include "trace.h"
#include "uconfig.h"
#include "xpxa.h"

// The longest string a temporary may hold: its cell count must stay an
// int32 (header cells included).
#define STR_MAX_LEN (INT32_MAX - 64)

// ---- helpers ---------------------------------------------------------------

// A string temporary of len bytes for r; filled with zeros unless the
// caller writes every byte itself (filled false).
static inline char* new_string(RES* r, int64_t len, bool filled)
{
    if (len < 0 || len > STR_MAX_LEN || (len + 3) / 4 + 3 > heap.avail)
        raise_error(ERR_MEMORY);
    int32_t cell = filled ? mkstrtmp((int)len, nullptr) : mkstrtmp_unfilled((int)len);
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = (int32_t)len;
    r->v.s.cell = cell;
    r->v.s.len = (int32_t)len;
    r->v.s.bofs = 0;
    return str_chars(cell);
}

char* str_new(RES* r, int64_t len) { return new_string(r, len, true); }

// The string temporary for a result whose every byte the caller writes.
static char* str_result(RES* r, int64_t len) { return new_string(r, len, false); }

static void str_from(RES* r, const char* bytes, int64_t len)
{
    char* p = str_result(r, len);
    if (len)
        std::memcpy(p, bytes, (size_t)len);
}

static inline void set_int(RES* r, int32_t i)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = i;
}

// ---- comparison and concatenation --------------------------------------------

int str_cmp(const RES* a, const RES* b)
{
    int la = a->v.s.len, lb = b->v.s.len;
    int n = la < lb ? la : lb;
    int c = n ? std::memcmp(res_chars(a), res_chars(b), (size_t)n) : 0;
    if (c)
        return c;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

static int compare(void)
{
    RES sa, sb;
    const RES* a = u_strop_in_line(&sa);
    const RES* b = u_strop_in_line(&sb);
    return str_cmp(a, b);
}

void str_lt(RES* r) { set_int(r, compare() < 0); }
void str_le(RES* r) { set_int(r, compare() <= 0); }
void str_gt(RES* r) { set_int(r, compare() > 0); }
void str_ge(RES* r) { set_int(r, compare() >= 0); }
void str_eq(RES* r) { set_int(r, compare() == 0); }
void str_ne(RES* r) { set_int(r, compare() != 0); }

// A$=A$&x is compiled as the concatenation, whose result goes straight to
// the string assignment into the left operand. Then the right operand is
// appended to the variable in place and the result describes the variable;
// the assignment that follows finds the work done (str_appended). The
// errors come as without the shortcut: 2 when the heap could not hold the
// concatenation, 18 (from the check here, the variable untouched) when it
// is longer than the variable's dimensioned length. a is the variable's
// descriptor (a whole string), b the right operand; both are fetched.
//
// When the assignment ends the expression (a delimiter follows its
// operands) there is nothing left for it to do but give its result, the
// variable's descriptor, and report the variable to TRACE VARIABLES: that
// is done here and its words are passed over, so the evaluator meets the
// delimiter next and ends the expression with the same result.
static inline void append_to(const RES* a, const RES* b, RES* r)
{
    KV_ASSERT(a->type == VT_STRING && a->v.s.bofs == 0);
    int64_t la = a->v.s.len, lb = b->v.s.len, len = la + lb;
    if (len > STR_MAX_LEN || ((len + 3) >> 2) + 3 > heap.avail)
        raise_error(ERR_MEMORY);
    if (len > a->v.s.plen)
        raise_error(ERR_SUBSTRING);
    char* p = str_chars(a->v.s.cell);
    str_move(p + la, res_chars(b), (size_t)lb);  // b may lie in a
    memory[a->v.s.cell] = (MEMTYPE)len;
    // line: the assignment's token, its target and its value.
    KV_ASSERT(line[0] == (uint16_t)KW_SASSIGN && line[1] == (uint16_t)a->id);
    if (skeywd_handler(line[3]) == xpxa_delim) {
        *r = *a;
        r->v.s.len = (int32_t)len;
        line += 3;
        if (trace_vars_hook)
            trace_vars_hook(r);
        return;
    }
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = (int32_t)len;
    r->v.s.cell = a->v.s.cell;
    r->v.s.len = (int32_t)len;
    r->v.s.bofs = 0;
    str_appended.tgt = *a;
    str_appended.tgt.v.s.len = (int32_t)len;
    str_appended.at = line + 1;
}

// T$=f(...) as a whole line, where f makes a new string of len bytes
// (a concatenation, UPC$, LWC$): the bytes are the value the
// assignment copies into T$ and the line ends there, so they are put into
// T$ at once instead of into a temporary first. The line's end is asked
// for (not only the expression's), so no later work of the statement can
// see that the temporary was never made. Done only where the general way
// would succeed the same: T$ a string variable, room for the temporary
// the general way takes and for the result in T$, symbol accesses and
// temporaries not traced; the caller also makes sure that none of its
// operands lies in T$. line: after the operands, at the assignment's
// words. True with T$'s descriptor in *t; false: the general way, which
// raises 2 or 18 where they are due.
static inline __attribute__((always_inline)) bool assigned_target(int64_t len, RES* t)
{
    if (line[0] != (uint16_t)KW_SASSIGN || line[2] != (uint16_t)TMP_WORD(nxtmp))
        return false;
    int wt = line[1];
    if (!(wt & 0x8000) || line[3] != (uint16_t)KW_EOL || skeywd_handler(line[3]) != xpxa_delim)
        return false;
    if (len > STR_MAX_LEN || ((len + 3) >> 2) + 3 > heap.avail || trace_level >= 4)
        return false;
    // The target as the assignment fetches it (its storage made on first
    // use); symbol accesses are not traced, so fetching it twice, here and
    // by the general way, shows nowhere.
    uint16_t* at = line;
    line = at + 1;
    u_getstr(t);
    line = at;
    KV_ASSERT(t->type == VT_STRING && t->v.s.bofs == 0);
    return len <= t->v.s.plen;
}

// Completes the assignment of len bytes just put into t (assigned_target)
// as the general way does: T$'s length, its descriptor as the result, the
// assignment's words passed over, the report to TRACE VARIABLES.
static void assigned_done(const RES* t, int64_t len, RES* r)
{
    memory[t->v.s.cell] = (MEMTYPE)len;
    *r = *t;
    r->v.s.len = (int32_t)len;
    line += 3;
    if (trace_vars_hook)
        trace_vars_hook(r);
}

// T$=a&b: neither operand may lie in T$.
static __attribute__((noinline)) bool concat_into(const RES* a, const RES* b, RES* r)
{
    int64_t la = a->v.s.len, lb = b->v.s.len;
    RES t;
    if (!assigned_target(la + lb, &t) || a->v.s.cell == t.v.s.cell || b->v.s.cell == t.v.s.cell)
        return false;
    char* p = str_chars(t.v.s.cell);
    str_move(p, res_chars(a), (size_t)la);
    str_move(p + la, res_chars(b), (size_t)lb);
    assigned_done(&t, la + lb, r);
    return true;
}

void str_concat(RES* r)
{
    RES sa, sb;
    // The words of A$=A$&x: the two operands, then the assignment of this
    // result (the next temporary) to the left one.
    int wa = line[0];
    bool append = (wa & 0x8000) && line[2] == (uint16_t)KW_SASSIGN && line[3] == (uint16_t)wa &&
                  line[4] == (uint16_t)TMP_WORD(nxtmp);
    const RES* a = u_strop_in_line(&sa);
    const RES* b = u_strop_in_line(&sb);
    if (append)
        return append_to(a, b, r);
    if (line[0] == (uint16_t)KW_SASSIGN && concat_into(a, b, r))
        return;
    int64_t la = a->v.s.len, lb = b->v.s.len;
    char* p = str_result(r, la + lb);
    str_move(p, res_chars(a), (size_t)la);
    str_move(p + la, res_chars(b), (size_t)lb);
}

// ---- length, parts and positions ---------------------------------------------

// LEN of any string operand, through its descriptor.
static __attribute__((noinline)) void len_general(RES* r)
{
    RES s;
    set_int(r, u_strop(&s)->v.s.len);
}

// LEN of a string variable of its own, whose length is read from its
// cell as its descriptor would give it, when the memo holds it (kept
// now, or under an earlier binding); any other operand through its
// descriptor. Apart, so that the usual LEN keeps no frame.
static __attribute__((noinline)) void len_other(RES* r)
{
    const int w = *line;
    if (w & 0x8000) {
        if (int32_t ip = u_plain_string(w)) {
            line++;
            set_int(r, (int32_t)memory[ip + 1]);
            return;
        }
    }
    len_general(r);
}

void len_fn(RES* r)
{
    // Mostly of a string variable the memo holds.
    const int w = *line;
    if (w & 0x8000) {
        if (int32_t ip = u_plain_string_kept(w)) [[likely]] {
            line++;
            set_int(r, (int32_t)memory[ip + 1]);
            return;
        }
    }
    len_other(r);
}

// A reference to part of the string s: n bytes from offset ofs.
static void part_of(RES* r, const RES* s, int ofs, int n)
{
    r->type = RSTRING;
    r->id = s->id;
    r->v.s.plen = n;
    r->v.s.cell = s->v.s.cell;
    r->v.s.len = n;
    r->v.s.bofs = s->v.s.bofs + ofs;
}

void trim_fn(RES* r)
{
    RES s;
    u_getstr(&s);
    const char* p = res_chars(&s);
    int a = 0, b = s.v.s.len;
    while (a < b && p[a] == ' ')
        a++;
    while (b > a && p[b - 1] == ' ')
        b--;
    part_of(r, &s, a, b - a);
}

void right_fn(RES* r)
{
    RES s;
    u_getstr(&s);
    int32_t n = u_intarg_in_line();
    if (n < 0)
        raise_error(ERR_NUM_CHR_RPT);
    int len = s.v.s.len;
    if (n > len)
        n = len;
    part_of(r, &s, len - n, n);
}

// The first place of b (lb bytes, at least one) in a (la bytes, at least
// lb), or null. A single byte is memchr's; a short text is searched
// directly, its length bounding the work; longer ones go to memmem, which
// searches in linear time, so long texts cannot stall a line.
static const char* find_text(const char* a, int la, const char* b, int lb)
{
    if (lb == 1)
        return (const char*)std::memchr(a, b[0], (size_t)la);
    if (la > 64)
        return (const char*)memmem(a, (size_t)la, b, (size_t)lb);
    for (int i = 0; i <= la - lb; i++) {
        if (a[i] != b[0])
            continue;
        int k = 1;
        while (k < lb && a[i + k] == b[k])
            k++;
        if (k == lb)
            return a + i;
    }
    return nullptr;
}

void pos_fn(RES* r)
{
    RES sa, sb;
    const RES* a = u_strop_in_line(&sa);
    const RES* b = u_strop_in_line(&sb);
    int la = a->v.s.len, lb = b->v.s.len;
    int at = 0;
    if (lb > 0 && lb <= la) {
        const char* pa = res_chars(a);
        const char* hit = find_text(pa, la, res_chars(b), lb);
        if (hit)
            at = (int)(hit - pa) + 1;
    }
    set_int(r, at);
}

void rpt_fn(RES* r)
{
    RES s;
    u_getstr(&s);
    int32_t n = u_intarg_in_line();
    if (n < 0)
        raise_error(ERR_NUM_CHR_RPT);
    int64_t len = s.v.s.len;
    int64_t total = len * n;  // both below 2^31: no overflow in 64 bits
    char* p = str_result(r, total);
    const char* src = res_chars(&s);
    for (int64_t i = 0; i < total; i += len)
        std::memcpy(p + i, src, (size_t)len);
}

// ---- characters and codes ----------------------------------------------------

void num_code_fn(RES* r)
{
    RES s;
    u_getstr(&s);
    if (s.v.s.len == 0)
        raise_error(ERR_NUM_CHR_RPT);
    set_int(r, (unsigned char)res_chars(&s)[0]);
}

void chr_fn(RES* r)
{
    int32_t n = u_intarg_in_line();
    char c = (char)(n & 0xff);
    int32_t cell = mkstrtmp1(c);
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = 1;
    r->v.s.cell = cell;
    r->v.s.len = 1;
    r->v.s.bofs = 0;
}

const unsigned char* roman8_lower_map()
{
    static unsigned char lower[256];
    static bool built = false;
    if (!built) {
        const unsigned char* up = charset_upper_map(CHARSET_ROMAN8);
        for (int c = 0; c < 256; c++)
            lower[c] = (unsigned char)c;
        for (int c = 0; c < 256; c++)
            if (up[c] != c)
                lower[up[c]] = (unsigned char)c;
        built = true;
    }
    return lower;
}

static void map_string(RES* r, const unsigned char* map)
{
    RES ss;
    const RES* s = u_strop_in_line(&ss);
    int len = s->v.s.len;
    RES t;
    if (line[0] == (uint16_t)KW_SASSIGN && assigned_target(len, &t) && s->v.s.cell != t.v.s.cell) {
        // T$=UPC$(x) as a whole line: mapped straight into T$.
        const unsigned char* src = (const unsigned char*)res_chars(s);
        char* p = str_chars(t.v.s.cell);
        for (int i = 0; i < len; i++)
            p[i] = (char)map[src[i]];
        return assigned_done(&t, len, r);
    }
    const unsigned char* src = (const unsigned char*)res_chars(s);
    char* p = str_result(r, len);
    for (int i = 0; i < len; i++)
        p[i] = (char)map[src[i]];
}

void upc_fn(RES* r) { map_string(r, charset_upper_map(CHARSET_ROMAN8)); }
void lwc_fn(RES* r) { map_string(r, roman8_lower_map()); }

// ---- numbers and text ----------------------------------------------------------

void valstr_fn(RES* r)
{
    // A REAL temporary is formatted where it stands; every other operand
    // is fetched as u_getreal gives it.
    RES t;
    const DEC* d;
    int w = *line;
    const RES* tp = IS_TMP_WORD(w) ? xpxa_tmp_ptr(w) : nullptr;
    if (tp && tp->type == VT_REAL) {
        line++;
        d = &tp->v.d;
    } else {
        u_getreal(&t);
        d = &t.v.d;
    }
    char buf[NFORMAT_BUF];
    int n = nformat(buf, d);
    int skip = buf[0] == ' ' ? 1 : 0;
    KV_ASSERT(n >= skip && n < NFORMAT_BUF);
    char* p = str_result(r, n - skip);
    str_move(p, buf + skip, (size_t)(n - skip));
}

// The usual text of a number with a point: an optional sign, then 1 to
// 14 digits with one point among, before or after them, nothing else.
// Its digits as an integer are below 10^14 and need no rounding; the
// value is that integer with the point moved back by the digits after
// it, in the form the conversion below gives it: by whole base-100
// digits, an odd count of them with one zero digit more. A zero keeps
// the sign its text gives it, so it is left to the conversion.
// True, with *d set, for such a text; false, with nothing done, for any other.
static __attribute__((noinline)) bool point_text(const char* s, int len, DEC* d)
{
    int i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    int64_t v = 0;
    int pt = -1;
    for (int k = i; k < len; k++) {
        unsigned c = (unsigned)(unsigned char)s[k] - '0';
        if (c <= 9)
            v = v * 10 + c;
        else if (s[k] == '.' && pt < 0)
            pt = k;
        else
            return false;
    }
    int nd = len - i - 1;  // every character but the sign and the point
    if (pt < 0 || nd < 1 || nd > 14 || v == 0)
        return false;
    int frac = len - 1 - pt;
    if (frac & 1) {
        v *= 10;
        frac++;
    }
    dec_from_whole(s[0] == '-' ? -v : v, d);
    d->dec_exp = (int16_t)(d->dec_exp - frac / 2);
    return true;
}

// Blanks are ignored everywhere; an optional sign, digits with an optional
// point (at least one digit), then an optional exponent that counts only
// when a digit follows its letter and sign. The first character that does
// not fit ends the number.
int str_to_real(const char* s, int len, DEC* d)
{
    // The usual text of a whole number: an optional sign and one to nine
    // digits, the first not 0 (or the single digit 0 alone), nothing else.
    // Its value is exact in 14 digits, so it is built straight from the
    // integer, in the form the conversion below gives it.
    if (len >= 1 && len <= 10) {
        int i = s[0] == '-' || s[0] == '+' ? 1 : 0;
        int nd = len - i;
        if (nd >= 1 && nd <= 9 && (s[i] != '0' || (len == 1))) {
            int64_t v = 0;
            int k = i;
            while (k < len && s[k] >= '0' && s[k] <= '9')
                v = v * 10 + (s[k++] - '0');
            if (k == len) {
                dec_from_whole(s[0] == '-' ? -v : v, d);
                return 0;
            }
        }
    }
    if (len >= 2 && len <= 16 && point_text(s, len, d))
        return 0;
    // The collected text has no blanks, so it is never longer than s.
    char small[128];
    char* buf = len + 2 <= (int)sizeof small ? small : (char*)std::malloc((size_t)len + 2);
    if (!buf)
        return ERR_BAD_NUMBER;
    int n = 0, i = 0, digits = 0;
    auto skip = [&]() {
        while (i < len && s[i] == ' ')
            i++;
    };
    skip();
    if (i < len && (s[i] == '+' || s[i] == '-')) {
        buf[n++] = s[i++];
        skip();
    }
    while (i < len && s[i] >= '0' && s[i] <= '9') {
        buf[n++] = s[i++];
        digits++;
        skip();
    }
    if (i < len && s[i] == '.') {
        buf[n++] = s[i++];
        skip();
        while (i < len && s[i] >= '0' && s[i] <= '9') {
            buf[n++] = s[i++];
            digits++;
            skip();
        }
    }
    int rc = ERR_BAD_NUMBER;
    if (digits) {
        if (i < len && (s[i] == 'E' || s[i] == 'e')) {
            int keep = n;
            buf[n++] = 'E';
            i++;
            skip();
            if (i < len && (s[i] == '+' || s[i] == '-')) {
                buf[n++] = s[i++];
                skip();
            }
            int ed = 0;
            while (i < len && s[i] >= '0' && s[i] <= '9') {
                buf[n++] = s[i++];
                ed++;
                skip();
            }
            if (!ed)
                n = keep;
        }
        rc = m_from_text(buf, n, d) ? 32 : (m_round_digits(d, m_real_precision) ? 32 : 0);
    }
    if (buf != small)
        std::free(buf);
    if (rc)
        m_zero(d);
    return rc;
}

void val_fn(RES* r)
{
    RES s;
    u_getstr(&s);
    DEC d;
    if (str_to_real(res_chars(&s), s.v.s.len, &d))
        raise_error(ERR_BAD_NUMBER);
    r->type = VT_REAL;
    r->id = 0;
    r->v.d = d;
}

// ---- system id, release, date and time ------------------------------------------

static void host_name(char* buf, int max)
{
    char h[256];
    if (gethostname(h, sizeof h) != 0)
        h[0] = 0;
    h[sizeof h - 1] = 0;
    std::snprintf(buf, (size_t)max + 1, "%s", h);
}

void sysid_fn(RES* r)
{
    char buf[32];
    const char* id = std::getenv("KV_SYSID");
    if (!id)
        id = cfg_sysid();
    if (!id) {
        host_name(buf, 20);
        id = buf;
    }
    str_from(r, id, (int64_t)std::strlen(id));
}

// A stable identifier of this machine: the systemd/D-Bus machine id.
static void machine_id(char* buf, int size)
{
    static const char* files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    for (const char* f : files) {
        FILE* fp = std::fopen(f, "r");
        if (!fp)
            continue;
        char line[128];
        bool ok = std::fgets(line, sizeof line, fp) != nullptr;
        std::fclose(fp);
        if (!ok)
            continue;
        line[std::strcspn(line, "\r\n \t")] = 0;
        if (line[0]) {
            std::snprintf(buf, (size_t)size, "%s", line);
            return;
        }
    }
    std::snprintf(buf, (size_t)size, "NO_ID");
}

// SYSID$("a") joins six fields with single blanks, and programs split it
// there; a kernel version such as "#1 SMP PREEMPT_DYNAMIC ..." has blanks of
// its own, so every blank inside a value becomes "_", in the single values
// too, so that each equals its field of the joined text.
static void field_blanks(char* s)
{
    for (; *s; s++)
        if (*s == ' ' || *s == '\t')
            *s = '_';
}

int sysid_value(int letter, char* buf, int size)
{
    struct utsname u;
    if (uname(&u) != 0)
        std::memset(&u, 0, sizeof u);
    field_blanks(u.sysname);
    field_blanks(u.release);
    field_blanks(u.version);
    field_blanks(u.machine);
    char host[96];
    switch (letter) {
    case 'a': {
        char id[128];
        host_name(host, 80);
        field_blanks(host);
        machine_id(id, sizeof id);
        std::snprintf(buf, (size_t)size, "%s %s %s %s %s %s", u.sysname, host, u.release,
                      u.version, u.machine, id);
        return 0;
    }
    case 's': std::snprintf(buf, (size_t)size, "%s", u.sysname); return 0;
    case 'n':
        host_name(buf, size - 1 < 80 ? size - 1 : 80);
        field_blanks(buf);
        return 0;
    case 'r': std::snprintf(buf, (size_t)size, "%s", u.release); return 0;
    case 'v': std::snprintf(buf, (size_t)size, "%s", u.version); return 0;
    case 'm': std::snprintf(buf, (size_t)size, "%s", u.machine); return 0;
    case 'i': machine_id(buf, size); return 0;
    default: return 19;
    }
}

void sysid_arg_fn(RES* r)
{
    RES s;
    u_getstr(&s);
    int letter = s.v.s.len ? (unsigned char)res_chars(&s)[0] : 'a';
    char buf[1024];
    if (sysid_value(letter, buf, sizeof buf))
        raise_error(ERR_VALUE);
    str_from(r, buf, (int64_t)std::strlen(buf));
}

// The release text: seven characters.
void revision_str_fn(RES* r)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%-7.7s", CORV_RELEASE);
    str_from(r, buf, 7);
}

// The local time in a strftime format; an empty result raises 19.
static void format_now(RES* r, const char* fmt)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char out[257];
    size_t n = fmt[0] ? std::strftime(out, sizeof out, fmt, &tm) : 0;
    if (n == 0)
        raise_error(ERR_VALUE);
    str_from(r, out, (int64_t)n);
}

static void format_arg(RES* r)
{
    RES s;
    u_getstr(&s);
    if (s.v.s.len > 255)
        raise_error(ERR_VALUE);
    char fmt[256];
    std::memcpy(fmt, res_chars(&s), (size_t)s.v.s.len);
    fmt[s.v.s.len] = 0;
    format_now(r, fmt);
}

void date_fn(RES* r) { format_now(r, cfg_date_fmt()); }
void time_fn(RES* r) { format_now(r, cfg_time_fmt()); }
void date_arg_fn(RES* r) { format_arg(r); }
void time_arg_fn(RES* r) { format_arg(r); }

void md5_fn(RES* r)
{
    RES s;
    u_getstr(&s);
    char hex[33];
    md5_hex(res_chars(&s), (size_t)s.v.s.len, hex);
    str_from(r, hex, 32);
}
