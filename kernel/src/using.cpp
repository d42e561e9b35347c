// PRINT USING and DISP USING.
//
// An image is a list of fields separated by ',' (nothing), '/' (new lines),
// '@' (form feed) and ')' (end of a group). Each field is scanned into its
// specifiers when it is reached; a field takes one item (K, A and numeric
// fields) or none (literals, blanks, groups, line controls). The image runs
// again from its start while items remain. Numbers are laid out from the
// digit strings of the decimal library, never through the C library.
//
// What an image's text says is worked out once: each field scanned, and the
// positions of a numeric field counted, are kept with the text in a small
// cache of recent images, found again by an exact comparison of the text.
// A field is still scanned only when the run reaches it, so an image that
// is wrong further on writes its earlier fields and then fails just as an
// image read afresh would; a scan or count that fails keeps nothing.
#include "using.h"
#include "errcodes.h"

#include "basic.h"
#include "dec.h"
#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "output.h"
#include "progseg.h"
#include "skeywd.h"
#include "screen.h"
#include "segment.h"
#include "sutil.h"
#include "update.h"
#include "xpxa.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>
#define OBUF_SIZE 1024
#define FIELD_MAX 399

// Field kinds.
enum { FK_EMPTY = 0, FK_CONST = 2, FK_K = 3, FK_STR = 4, FK_NUM = 5 };

struct fmt_spec {
    char c;      // specifier letter; '"' literal, '(' group
    int n;       // repeat count
    int lit;     // literal: offset of its text in the image
    int litlen;
    int gstart;  // group: offset just after '('
};

struct field {
    int kind;
    std::vector<fmt_spec> specs;
    char sep;    // ',' '/' '@' ')' or 0 at the end of the image
    int sepn;
};

// A scanned field with what follows from it alone.
struct cfield {
    field f;
    int next = 0;     // position after its separator
    // numeric field: positions, width, fill and sign, counted on first use
    bool laid = false;
    int vk = 0, nk = 0, width = 0, sign = 0, blankz = 0;
    char fill = 0;
    std::vector<uint16_t> ops;  // what each character of the field shows
    bool plain = false;         // digit positions only, and a '.' or 'R'
    char radix = 0;
};

// The characters of a numeric field, left to right: the kind in the high
// byte, a character in the low byte.
enum { OP_CHAR = 1, OP_INT = 2, OP_FRAC = 3, OP_SEP = 4, OP_S = 5, OP_M = 6 };

// Everything worked out from one image text. Images are worked out and run
// on the interpreter's thread only, so the count of their holders is a
// plain int, without the locked operations a shared count would cost at
// every PRINT USING.
struct image_prog {
    int holders = 0;
    std::string text;
    std::vector<uint16_t> words;  // a literal's code words that gave the text
    int count_err = 0;            // a repeat count too large: 35
    std::vector<int> at;          // field scanned at a position, -1 none yet
    std::deque<cfield> fields;    // stays put while new fields are added
};

// A holder of an image: the last holder to let it go deletes it.
class prog_ref {
public:
    prog_ref() = default;
    explicit prog_ref(image_prog* p) : p_(p)
    {
        if (p_)
            p_->holders++;
    }
    prog_ref(const prog_ref& o) : prog_ref(o.p_) {}
    prog_ref(prog_ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    prog_ref& operator=(prog_ref o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~prog_ref()
    {
        if (p_ && --p_->holders == 0)
            delete p_;
    }
    image_prog* operator->() const { return p_; }
    image_prog* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    image_prog* p_ = nullptr;
};

struct using_ctx {
    int nolf = 0, nocr = 0;
    const char* img = nullptr;
    int len = 0;
    image_prog* prog = nullptr;
    using_next_fn next = nullptr;
    using_out_fn out = nullptr;
    using_end_fn end = nullptr;  // text and a new line in one, when given
    void* arg = nullptr;
    // Whether taking the next item can have no effect but giving it (no
    // evaluation, trace or call; ask 1), and whether the device takes the
    // fields of a line however they are split (ask 0): then the fields
    // before an item taken so may stay in the buffer and go out with the
    // rest of the line. Null: every field goes out when it is done.
    bool (*quiet_next)(void* arg, int ask) = nullptr;
    int keep = -1;  // the device's answer, once asked
    int kept = 0;   // the bytes of the fields kept in the buffer
    int taken = 0;   // items taken in the current pass
    int stop = 0;    // a field found no item left
    char obuf[OBUF_SIZE];
    int olen = 0;
};

static void flush(using_ctx* c)
{
    c->kept = 0;
    if (c->olen) {
        int n = c->olen;
        c->olen = 0;
        c->out(c->arg, c->obuf, n, OM_TEXT);
    }
}

// Puts n bytes of s, or n blanks when s is null, flushing the buffer each
// time it fills.
static void put_slow(using_ctx* c, const char* s, int n)
{
    while (n > 0) {
        if (c->olen == OBUF_SIZE)
            flush(c);
        int k = OBUF_SIZE - c->olen;
        if (k > n)
            k = n;
        if (s) {
            std::memcpy(c->obuf + c->olen, s, (size_t)k);
            s += k;
        } else {
            std::memset(c->obuf + c->olen, ' ', (size_t)k);
        }
        c->olen += k;
        n -= k;
    }
}

static inline void put(using_ctx* c, const char* s, int n)
{
    if (n <= OBUF_SIZE - c->olen) {
        std::memcpy(c->obuf + c->olen, s, (size_t)n);
        c->olen += n;
    } else {
        put_slow(c, s, n);
    }
}

static inline void put_blanks(using_ctx* c, int n)
{
    if (n <= OBUF_SIZE - c->olen) {
        std::memset(c->obuf + c->olen, ' ', (size_t)n);
        c->olen += n;
    } else {
        put_slow(c, nullptr, n);
    }
}

static inline int up(int ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; }

// Finds the ')' that closes a group whose text starts at p; -1 when none.
static int group_end(const using_ctx* c, int p)
{
    int depth = 0;
    for (; p < c->len; p++) {
        char ch = c->img[p];
        if (ch == '"') {
            p++;
            while (p < c->len && c->img[p] != '"')
                p++;
            if (p >= c->len)
                return -1;
        } else if (ch == '(') {
            depth++;
        } else if (ch == ')') {
            if (depth == 0)
                return p;
            depth--;
        }
    }
    return -1;
}

// Scans the field at *pos and its separator; *pos ends after the separator.
static void scan_image_field(const using_ctx* c, int* pos, field* f)
{
    int p = *pos;
    f->kind = FK_EMPTY;
    f->specs.clear();
    f->sep = 0;
    f->sepn = 1;
    int group = 0;  // a group or line control is in the field
    for (;;) {
        while (p < c->len && c->img[p] == ' ')
            p++;
        int n = 1, have_n = 0;
        if (p < c->len && c->img[p] >= '0' && c->img[p] <= '9') {
            n = 0;
            while (p < c->len && c->img[p] >= '0' && c->img[p] <= '9') {
                if (n < 100000)
                    n = n * 10 + (c->img[p] - '0');
                p++;
            }
            have_n = 1;
            while (p < c->len && c->img[p] == ' ')
                p++;
        }
        if (p >= c->len) {
            if (have_n)
                raise_error(ERR_IMAGE);
            break;
        }
        int ch = up((unsigned char)c->img[p]);
        if (ch == ',' || ch == '/' || ch == '@' || ch == ')') {
            if (have_n && ch != '/')
                raise_error(ERR_IMAGE);
            f->sep = (char)ch;
            f->sepn = n;
            p++;
            break;
        }
        fmt_spec s{(char)ch, n, 0, 0, 0};
        switch (ch) {
        case '"': {
            int q = p + 1;
            while (q < c->len && c->img[q] != '"')
                q++;
            if (q >= c->len)
                raise_error(ERR_IMAGE);
            s.lit = p + 1;
            s.litlen = q - p - 1;
            p = q + 1;
            if (f->kind == FK_EMPTY)
                f->kind = FK_CONST;
            f->specs.push_back(s);
            continue;
        }
        case 'X':
            if (f->kind == FK_EMPTY)
                f->kind = FK_CONST;
            break;
        case '(': {
            if (f->kind != FK_EMPTY)
                raise_error(ERR_IMAGE);
            int e = group_end(c, p + 1);
            if (e < 0)
                raise_error(ERR_IMAGE);
            s.gstart = p + 1;
            f->kind = FK_CONST;
            group = 1;  // the field takes no item
            f->specs.push_back(s);
            p = e + 1;
            continue;
        }
        case '#':
        case '+':
        case '-':
            if (have_n || (f->kind != FK_EMPTY && f->kind != FK_CONST))
                raise_error(ERR_IMAGE);
            f->kind = FK_CONST;
            group = 1;  // a line control: the field takes no item
            break;
        case 'K':
            if (have_n || f->kind != FK_EMPTY)
                raise_error(ERR_IMAGE);
            f->kind = FK_K;
            break;
        case 'A':
            if (group || (f->kind != FK_EMPTY && f->kind != FK_CONST && f->kind != FK_STR))
                raise_error(ERR_IMAGE);
            f->kind = FK_STR;
            break;
        case 'S':
        case 'M':
        case 'E':
        case '.':
        case 'C':
        case 'R':
        case 'P':
            if (have_n)
                raise_error(ERR_IMAGE);
            [[fallthrough]];
        case 'B':
        case 'D':
        case 'Z':
        case '*':
            if (group || (f->kind != FK_EMPTY && f->kind != FK_CONST && f->kind != FK_NUM))
                raise_error(ERR_IMAGE);
            f->kind = FK_NUM;
            break;
        default:
            raise_error(ERR_IMAGE);
        }
        f->specs.push_back(s);
        p++;
    }
    *pos = p;
}

// Literals and blanks of a field, output in place.
static bool put_const(using_ctx* c, const fmt_spec& s)
{
    if (s.c == '"') {
        for (int i = 0; i < s.n; i++)
            put(c, c->img + s.lit, s.litlen);
        return true;
    }
    if (s.c == 'X') {
        put_blanks(c, s.n);
        return true;
    }
    return false;
}

static void do_fmt_at(using_ctx* c, int pos, int outer, int* endsep);

static void do_const(using_ctx* c, const field& f)
{
    for (const fmt_spec& s : f.specs) {
        if (c->stop)
            return;
        if (put_const(c, s))
            continue;
        switch (s.c) {
        case '#':
            c->nolf = c->nocr = 1;
            break;
        case '+':
            c->nolf = 1;
            break;
        case '-':
            c->nocr = 1;
            break;
        case '(':
            // nested counts multiply: a break ends the statement
            for (int i = 0; i < s.n && !c->stop; i++) {
                if (user_break) {
                    c->stop = 1;
                    break;
                }
                int sep;
                do_fmt_at(c, s.gstart, 0, &sep);
            }
            break;
        default:
            KV_ASSERT(!"do_const: specifier");
        }
    }
}

// K: a string as it is, a number in the STANDARD format without its
// leading blank.
static void do_any(using_ctx* c, const field& f, const using_item& it)
{
    for (const fmt_spec& s : f.specs) {
        if (put_const(c, s))
            continue;
        KV_ASSERT(s.c == 'K');
        if (it.is_str) {
            put(c, it.s, it.slen);
        } else {
            char tmp[NFORMAT_BUF];
            int keep = num_format;
            num_format = NF_STANDARD;
            nformat(tmp, (const DEC*)it.num);
            num_format = keep;
            const char* t = tmp;
            if (*t == ' ')
                t++;
            int n = (int)std::strlen(t);
            KV_ASSERT(n <= NFORMAT_MAX);
            put(c, t, n);
        }
    }
}

static inline bool is_enh(unsigned char ch) { return ch >= 0x80 && ch <= 0x9f; }

static void do_str(using_ctx* c, const field& f, const using_item& it)
{
    if (!it.is_str)
        raise_error(ERR_IMAGE_WANTS_STRING);
    int p = 0;
    for (const fmt_spec& s : f.specs) {
        if (put_const(c, s))
            continue;
        KV_ASSERT(s.c == 'A');
        // Each of the n positions takes the enhancement bytes before the
        // next character, then the character, or a blank when none is
        // left: a run of characters without enhancement bytes goes out in
        // one piece, and so do the blanks.
        for (int k = 0; k < s.n;) {
            if (p >= it.slen) {
                put_blanks(c, s.n - k);
                break;
            }
            if (is_enh((unsigned char)it.s[p])) {
                put(c, it.s + p++, 1);
                continue;
            }
            int m = 1, lim = std::min(s.n - k, it.slen - p);
            while (m < lim && !is_enh((unsigned char)it.s[p + m]))
                m++;
            put(c, it.s + p, m);
            p += m;
            k += m;
        }
        // enhancement bytes right after the last character taken go along
        while (p < it.slen && is_enh((unsigned char)it.s[p]))
            put(c, it.s + p++, 1);
    }
}

// First pass over a numeric field: positions, width, fill, sign. The
// result is kept with the field only when the field is sound.
static void lay_out(cfield& cf, const char* cf_img)
{
    const field& f = cf.f;
    int vk = 0, nk = 0, width = 0, radix = 0, sign = 0, blankz = 0;
    char fill = 0;
    for (const fmt_spec& s : f.specs) {
        switch (s.c) {
        case '"':
            width += s.litlen * s.n;
            break;
        case 'X':
            width += s.n;
            break;
        case 'D':
        case 'B':
        case 'Z':
        case '*':
            if (s.c == 'B')
                blankz = 1;
            if (radix) {
                if (s.c == 'Z')
                    raise_error(ERR_IMAGE);
                nk += s.n;
            } else {
                char k = s.c == 'B' ? 'D' : s.c;
                if (fill && fill != k)
                    raise_error(ERR_IMAGE);
                fill = k;
                vk += s.n;
            }
            width += s.n;
            break;
        case '.':
        case 'R':
            if (radix)
                raise_error(ERR_IMAGE);
            radix = s.c;
            width++;
            break;
        case 'C':
        case 'P':
            if (radix)
                raise_error(ERR_IMAGE);
            width++;
            break;
        case 'S':
        case 'M':
            if (sign)
                raise_error(ERR_IMAGE);
            sign = s.c;
            width++;
            break;
        default:  // 'E'
            raise_error(ERR_IMAGE);
        }
        if (width > FIELD_MAX)
            raise_error(ERR_FIELD_TOO_BIG);
    }
    if (!fill)
        fill = 'D';

    std::vector<uint16_t> ops;
    bool after = false;  // past the radix
    for (const fmt_spec& s : f.specs) {
        switch (s.c) {
        case '"':
            for (int i = 0; i < s.n; i++)
                for (int k = 0; k < s.litlen; k++)
                    ops.push_back((uint16_t)(OP_CHAR << 8 | (unsigned char)cf_img[s.lit + k]));
            break;
        case 'X':
            for (int i = 0; i < s.n; i++)
                ops.push_back((uint16_t)(OP_CHAR << 8 | ' '));
            break;
        case 'D':
        case 'B':
        case 'Z':
        case '*':
            for (int i = 0; i < s.n; i++)
                ops.push_back((uint16_t)((after ? OP_FRAC : OP_INT) << 8));
            break;
        case '.':
        case 'R':
            ops.push_back((uint16_t)(OP_CHAR << 8 | (s.c == '.' ? '.' : ',')));
            after = true;
            break;
        case 'C':
        case 'P':
            ops.push_back((uint16_t)(OP_SEP << 8 | (s.c == 'C' ? ',' : '.')));
            break;
        case 'S':
            ops.push_back((uint16_t)(OP_S << 8));
            break;
        case 'M':
            ops.push_back((uint16_t)(OP_M << 8));
            break;
        }
    }
    // Digit positions of one kind, with a radix and fraction positions at
    // most: nothing but the digits, the point and the sign are written.
    bool plain = true;
    for (const fmt_spec& s : f.specs)
        if (!(s.c == 'D' || s.c == 'Z' || s.c == '*' || s.c == '.' || s.c == 'R'))
            plain = false;
    cf.plain = plain;
    cf.radix = radix == 0 ? 0 : radix == '.' ? '.' : ',';
    cf.ops = std::move(ops);
    cf.vk = vk;
    cf.nk = nk;
    cf.width = width;
    cf.sign = sign;
    cf.blankz = blankz;
    cf.fill = fill;
    cf.laid = true;
}

// The digits of x rounded half up to places fraction digits, as decfcvt
// gives them (no more than 14 significant digits in x, as do_num has them):
// worked out here from the base-100 digits for numbers of an everyday
// size, left to the decimal library for the rest.
int using_digits(const DEC* x, int places, char* dig, int* decpt, int* neg)
{
    int nd = x->dec_ndgts, e = x->dec_exp;
    bool plain = !dec_is_null(x) && nd > 0 && nd <= 7 && e >= -20 && e <= 20 && places >= 0 &&
                 places <= 14;
    // two characters for each base-100 digit, the first one's leading
    // zero left out
    static const struct pairs {
        char t[200];
        constexpr pairs() : t()
        {
            for (int i = 0; i < 100; i++) {
                t[2 * i] = (char)('0' + i / 10);
                t[2 * i + 1] = (char)('0' + i % 10);
            }
        }
    } two;
    char pair_buf[16];
    for (int i = 0; plain && i < nd; i++) {
        unsigned g = x->dec_dgts[i];
        if (g > 99)
            plain = false;
        else
            std::memcpy(pair_buf + 2 * i, two.t + 2 * g, 2);
    }
    if (!plain) {
        const char* d = decfcvt(x, places, decpt, neg);
        int n = (int)std::strlen(d);
        std::memcpy(dig, d, (size_t)n + 1);
        return n;
    }
    *neg = x->dec_sign == DEC_NEG;
    int off = x->dec_dgts[0] < 10;
    char* all = pair_buf + off;
    int have = 2 * nd - off;
    int dp = 2 * e - off;
    int want = places + dp;
    if (want < 0) {
        *decpt = dp;
        dig[0] = 0;
        return 0;
    }
    if (have > want) {
        have = want;
        if (all[want] >= '5') {
            int i = want - 1;
            while (i >= 0 && all[i] == '9')
                all[i--] = '0';
            if (i >= 0) {
                all[i]++;
            } else {
                // all nines: one more integer digit
                all[0] = '1';
                if (want > 0)
                    all[want] = '0';
                have = ++want;
                dp++;
            }
        }
    }
    std::memcpy(dig, all, (size_t)have);
    for (int j = have; j < want; j++)
        dig[j] = '0';
    dig[want] = 0;
    *decpt = dp;
    return want;
}

static void do_num(using_ctx* c, cfield& cf, const using_item& it)
{
    if (it.is_str)
        raise_error(ERR_IMAGE_WANTS_NUMBER);
    const DEC* v = (const DEC*)it.num;
    const field& f = cf.f;

    if (!cf.laid)
        lay_out(cf, c->img);
    const int vk = cf.vk, nk = cf.nk, width = cf.width, sign = cf.sign, blankz = cf.blankz;
    const char fill = cf.fill;

    // Digits: rounded to the fraction positions, at most 14 significant.
    DEC x = *v;
    int places = nk > 14 ? 14 : nk;
    int decpt = 0, neg = 0;
    char dig[200];
    // Up to seven base-100 digits are at most 14 decimal digits: nothing
    // to round.
    if (dec_is_null(&x) || x.dec_ndgts == 0 || x.dec_ndgts > 7 || x.dec_exp > DEC_MAX_EXP)
        m_round_digits(&x, 14);
    int dlen = using_digits(&x, places, dig, &decpt, &neg);
    // The integer digits without leading zeros (zeros past the digit
    // string when the point lies beyond it); the fraction digits follow them
    // in dig, zeros past its end. The value shows as zero when no digit is
    // other than 0.
    int ilen = decpt > 0 ? decpt : 0;
    int nz = 0;
    while (nz < ilen && nz < dlen && dig[nz] == '0')
        nz++;
    if (nz == dlen)
        nz = ilen;  // nothing but zeros
    const int nd = ilen - nz;
    auto idigit = [&](int k) { return nz + k < dlen ? dig[nz + k] : '0'; };
    auto fdigit = [&](int i) {
        int at = decpt + i;
        return at >= 0 && at < dlen && i < places ? dig[at] : '0';
    };
    bool zero = true;
    for (int i = 0; i < dlen && zero; i++)
        zero = dig[i] == '0';
    if (zero)
        neg = 0;
    if (trace_level >= 4) {
        std::string fmt;
        for (const fmt_spec& s : f.specs)
            if (s.c == '"')
                fmt += "\"" + std::string(c->img + s.lit, (size_t)s.litlen) + "\"";
            else
                fmt += std::to_string(s.n) + s.c;
        char val[64];
        m_to_text(v, 14, val);
        std::fprintf(stderr, "fmt = '%s'\n", fmt.c_str());
        std::fprintf(stderr, "val = %s\n", val);
        std::fprintf(stderr, "vk = %d, nk = %d\n", vk, nk);
        std::fprintf(stderr, "m = %s\n", dig);
        std::fprintf(stderr, "decp = %d, sign = %d\n", decpt, neg);
    }

    char out[FIELD_MAX + 1];
    int olen = 0;
    if (blankz && zero) {
        put_blanks(c, width);
        return;
    }
    if (nd > vk || (neg && !sign && nd >= vk)) {
        for (int i = 0; i < width; i++)
            out[olen++] = '$';
        put(c, out, olen);
        return;
    }
    // What the integer positions show, right-aligned: the digits, '0' for
    // the units when there is none, and the '-' of an unsigned negative.
    int shown = nd ? nd : (vk ? 1 : 0);
    int minus_at = -1;
    if (neg && !sign) {
        if (shown + 1 <= vk) {
            minus_at = fill == 'Z' ? 0 : vk - shown - 1;
        } else {
            shown = 0;  // no integer digit: the '-' takes the units
            minus_at = vk - 1;
        }
    }
    int first = vk - shown;  // position of the first digit
    char fillch = fill == 'Z' ? '0' : fill == '*' ? '*' : 0;
    if (cf.plain && using_plain_fields) {
        // Written in place: a suppressed leading position is a blank, as the
        // right alignment would make it.
        char* o = c->olen + width <= OBUF_SIZE ? c->obuf + c->olen : out;
        const char lead = fillch ? fillch : ' ';
        int i = 0;
        for (; i < first; i++)
            o[i] = lead;
        if (minus_at >= 0 && minus_at < first)
            o[minus_at] = '-';
        if (nd && nz + nd <= dlen) {
            std::memcpy(o + first, dig + nz, (size_t)nd);
        } else {
            for (int k = 0; k < vk - first; k++)
                o[first + k] = nd ? idigit(k) : '0';
        }
        i = vk;
        if (cf.radix)
            o[i++] = cf.radix;
        if (decpt >= 0 && nk <= places && decpt + nk <= dlen) {
            std::memcpy(o + i, dig + decpt, (size_t)nk);
            i += nk;
        } else {
            for (int k = 0; k < nk; k++)
                o[i++] = fdigit(k);
        }
        KV_ASSERT(i == width);
        if (o == out)
            put(c, out, width);
        else
            c->olen += width;
        return;
    }
    int ipos = 0, fpos = 0;
    bool started = false;
    for (uint16_t op : cf.ops) {
        char ch = (char)(op & 0xff);
        switch (op >> 8) {
        case OP_CHAR:
            out[olen++] = ch;
            break;
        case OP_INT:
            if (ipos == minus_at) {
                out[olen++] = '-';
            } else if (ipos >= first) {
                out[olen++] = nd ? idigit(ipos - first) : '0';
                started = true;
            } else if (fillch) {
                out[olen++] = fillch;
            }
            ipos++;
            break;
        case OP_FRAC:
            out[olen++] = fdigit(fpos++);
            break;
        case OP_SEP:
            if (started)
                out[olen++] = ch;
            else if (fillch)
                out[olen++] = fillch;
            break;
        case OP_S:
            out[olen++] = neg ? '-' : '+';
            break;
        case OP_M:
            out[olen++] = neg ? '-' : ' ';
            break;
        }
    }
    int lead = width - olen;
    if (c->olen + width <= OBUF_SIZE) {
        std::memset(c->obuf + c->olen, ' ', (size_t)lead);
        std::memcpy(c->obuf + c->olen + lead, out, (size_t)olen);
        c->olen += width;
    } else {
        put_blanks(c, lead);
        put(c, out, olen);
    }
}

// The field that starts at pos, scanned when first reached. A field that
// does not scan raises its error and leaves nothing behind.
static cfield& field_at(using_ctx* c, int pos)
{
    image_prog* pr = c->prog;
    int k = pr->at[(size_t)pos];
    if (k >= 0)
        return pr->fields[(size_t)k];
    cfield cf;
    cf.next = pos;
    scan_image_field(c, &cf.next, &cf.f);
    pr->fields.push_back(std::move(cf));
    pr->at[(size_t)pos] = (int)pr->fields.size() - 1;
    return pr->fields.back();
}

static inline bool keeps_fields(using_ctx* c)
{
    if (c->keep < 0)
        c->keep = c->quiet_next(c->arg, 0);
    return c->keep;
}

static void do_fmt_at(using_ctx* c, int pos, int outer, int* endsep)
{
    *endsep = 0;
    for (;;) {
        if (pos >= c->len && !outer)
            raise_error(ERR_IMAGE);  // group without ')'
        cfield& cf = field_at(c, pos);
        const field& f = cf.f;
        pos = cf.next;
        switch (f.kind) {
        case FK_EMPTY:
            break;
        case FK_CONST:
            do_const(c, f);
            break;
        default: {
            using_item it{};
            // The fields kept in the buffer go out before anything else
            // can happen.
            if (c->olen && c->quiet_next && !c->quiet_next(c->arg, 1))
                flush(c);
            if (!c->next(c->arg, &it, 0)) {
                c->stop = 1;
                return;
            }
            c->taken++;
            if (f.kind == FK_K)
                do_any(c, f, it);
            else if (f.kind == FK_STR)
                do_str(c, f, it);
            else
                do_num(c, cf, it);
        }
        }
        if (c->stop)
            return;
        // The text of the image's last field may go out with the line end:
        // run_image sends it on before anything else can happen. So may
        // the text of a field that a comma ends, while the items it waits
        // for are taken quietly (see quiet_next); whatever else comes
        // first sends it on.
        if (f.sep == ',' && c->quiet_next && keeps_fields(c))
            c->kept = c->olen;
        else if (!(outer && f.sep == 0))
            flush(c);
        switch (f.sep) {
        case ',':
            break;
        case '/':
            for (int i = 0; i < f.sepn; i++)
                c->out(c->arg, nullptr, 0, OM_NEWLINE);
            break;
        case '@':
            c->out(c->arg, nullptr, 0, OM_FF);
            break;
        case ')':
            *endsep = ')';
            return;
        default:
            if (!outer)
                raise_error(ERR_IMAGE);
            return;
        }
    }
}

static void run_image(using_ctx* c)
{
    for (;;) {
        c->taken = 0;
        int sep;
        do_fmt_at(c, 0, 1, &sep);
        if (c->stop)
            break;
        using_item it{};
        int more = c->next(c->arg, &it, 1);  // looks at the list only
        if (sep == ')') {
            if (more)
                raise_error(ERR_IMAGE);
            break;
        }
        if (!more)
            break;
        flush(c);
        if (c->taken == 0)
            raise_error(ERR_NO_IMAGE_SPEC);
    }
    if (c->olen && c->end && !c->nocr && !c->nolf) {
        int n = c->olen;
        c->olen = 0;
        c->kept = 0;
        c->end(c->arg, c->obuf, n);
        return;
    }
    flush(c);
    if (c->nocr) {
        if (!c->nolf)
            c->out(c->arg, nullptr, 0, OM_LF);
    } else if (c->nolf) {
        c->out(c->arg, nullptr, 0, OM_CR);
    } else {
        c->out(c->arg, nullptr, 0, OM_NEWLINE);
    }
}

// A repeat count beyond what one output line can hold is no sensible
// image: it is refused before anything is written, rather than filling the
// device with blanks until something else gives out.
#define USING_MAX_COUNT LINE_MAX_CELLS

// Every digit run outside a literal is a repeat count (or a count of new
// lines): 35 when one is above USING_MAX_COUNT, else 0.
static int check_counts(const char* img, int len)
{
    for (int p = 0; p < len; p++) {
        if (img[p] == '"') {
            while (++p < len && img[p] != '"') {
            }
            continue;
        }
        if (img[p] < '0' || img[p] > '9')
            continue;
        int32_t n = 0;
        for (; p < len && img[p] >= '0' && img[p] <= '9'; p++) {
            n = n * 10 + (img[p] - '0');
            if (n > USING_MAX_COUNT)
                return ERR_IMAGE;
        }
        p--;
    }
    return 0;
}

// Recent images with what was worked out from them. An image in use stays
// alive through its run even when newer images push it out of the cache.
#define USING_CACHE_SLOTS 8
#define USING_CACHE_TEXT 2048  // longer texts are worked out for each run

static prog_ref image_cache[USING_CACHE_SLOTS];
static int image_cache_next = 0;
int using_cache_on = 1;
int using_plain_fields = 1;

static prog_ref image_for(const char* image, int len)
{
    bool keep = using_cache_on && len <= USING_CACHE_TEXT;
    if (keep) {
        for (const prog_ref& p : image_cache)
            if (p && (int)p->text.size() == len && std::memcmp(p->text.data(), image, (size_t)len) == 0)
                return p;
    }
    prog_ref p(new image_prog);
    p->text.assign(image, (size_t)len);
    p->count_err = check_counts(image, len);
    p->at.assign((size_t)len + 1, -1);
    if (keep) {
        image_cache[image_cache_next] = p;
        image_cache_next = (image_cache_next + 1) % USING_CACHE_SLOTS;
    }
    return p;
}

static int get_exp(void* arg, using_item* it, int peek);
static bool print_quiet_next(void* arg, int ask);

static int run_prog(const prog_ref& prog, using_next_fn next, using_out_fn out,
                    using_end_fn end, void* arg)
{
    if (prog->count_err)
        return prog->count_err;
    using_ctx c;
    c.prog = prog.get();
    c.img = prog->text.data();
    c.len = (int)prog->text.size();
    c.next = next;
    c.out = out;
    c.end = end;
    c.arg = arg;
    c.quiet_next = next == get_exp ? print_quiet_next : nullptr;
    jmp_frame f("using");
    jmp_save keep(cur_jmp, &f);
    int e = frame_run(f, [&] { run_image(&c); });
    // Fields kept in the buffer when a later one failed go out after all,
    // as they would have gone before the failure without keeping them (what
    // the failed field left in the buffer does not); a failure to write
    // them is the one reported.
    if (e && c.kept) {
        c.olen = c.kept;
        if (int we = frame_run(f, [&] { flush(&c); }))
            e = we;
    }
    return e;
}

static int using_run(const char* image, int len, using_next_fn next, using_out_fn out,
                     using_end_fn end, void* arg)
{
    if (len <= 0)
        return ERR_IMAGE;
    return run_prog(image_for(image, len), next, out, end, arg);
}

int using_format(const char* image, int len, using_next_fn next, using_out_fn out, void* arg)
{
    return using_run(image, len, next, out, nullptr, arg);
}

int using_format_end(const char* image, int len, using_next_fn next, using_out_fn out,
                     using_end_fn end, void* arg)
{
    return using_run(image, len, next, out, end, arg);
}

// ---- the statement ------------------------------------------------------------

// The item list at the token pointer, walked one value at a time. A string
// item is handed on where it lies in the pool (a variable, an element or a
// temporary of the statement): its field is written from it before the
// next item is taken, and nothing between changes the pool.
struct list_walk {
    int selcd;
    int ended;        // the list's end was met
    int atype;        // array walk: element type
    int32_t acell;
    int32_t aleft;
    int32_t aesize;
    DEC dval;
};

// Skips extra separators; notes the end of the list.
static int list_more(list_walk* w)
{
    if (w->aleft > 0)
        return 1;
    while (!w->ended) {
        if (*line == KW_PRINT_COMMA) {
            line++;
            continue;
        }
        if (*line == KW_EOL) {
            line++;
            w->ended = 1;
            break;
        }
        return 1;
    }
    return 0;
}

static void take_num(list_walk* w, RES* r, using_item* it)
{
    mkreal(r);
    w->dval = r->v.d;
    it->is_str = 0;
    it->num = &w->dval;
}

// The operand handler of a lone item at p that reads a variable or an
// element and does nothing else, just before its delimiter: one variable,
// or an element of an array symbol whose subscripts are all symbols
// (variables and constants). Such an item runs no FN and writes nothing;
// null for every other item, which the evaluator takes.
static inline __attribute__((always_inline)) sk_exec_fn lone_item_at(const uint16_t* p)
{
    if (trace_level >= 4)
        return nullptr;  // symbol access traces come from the evaluator's way
    const unsigned t = p[0];
    if (t == KW_VAR_REF) [[likely]] {
        sk_exec_fn h = skeywd_handler((uint16_t)t);
        return h == u_var_ref && skeywd_handler(p[2]) == xpxa_delim ? h : nullptr;
    }
    if (t != KW_SAELEM && t != KW_AELEM_REF && t != KW_AELEM_VAL && t != KW_AELEM_NUM)
        return nullptr;
    sk_exec_fn h = skeywd_handler((uint16_t)t);
    if (h != u_saelem && h != u_aelem_ref && h != u_aelem_val && h != u_aelem_num)
        return nullptr;
    int count = p[2];
    if (!(p[1] & 0x8000) || count < 1 || count > 6)
        return nullptr;
    for (int i = 0; i < count; i++)
        if (!(p[3 + i] & 0x8000))
            return nullptr;
    return skeywd_handler(p[3 + count]) == xpxa_delim ? h : nullptr;
}

static int get_exp(void* arg, using_item* it, int peek)
{
    list_walk* w = (list_walk*)arg;
    for (;;) {
        if (!list_more(w))
            return 0;
        if (peek)
            return 1;
        if (w->aleft > 0) {
            int32_t cell = w->acell;
            w->acell += w->aesize;
            w->aleft--;
            if (w->atype == VT_STRING) {
                it->is_str = 1;
                it->s = str_chars(cell);
                it->slen = (int)memory[cell];
            } else {
                RES e;
                u_load(w->atype, cell, &e);
                take_num(w, &e, it);
            }
            return 1;
        }
        RES r;
        int d;
        // The common items, one variable or one element just before its
        // delimiter, are read by the operand handler the evaluator would
        // run for them, without the evaluator's frame.
        sk_exec_fn h = lone_item_at(line);
        if (h == u_var_ref) [[likely]] {
            line++;
            u_var_ref(&r);
            d = *line++;
        } else if (h) {
            line++;
            h(&r);
            d = *line++;
        } else {
            d = xpxa_eval(&r);
        }
        if (d == (int)KW_EOL)
            w->ended = 1;
        if (r.type & RES_OBJECT)
            raise_error(ERR_KEYWORD);  // typed records have no image form
        if (r.type & ARRAY) {
            w->atype = RES_BASETYPE(r.type);
            w->acell = r.v.a.data;
            w->aleft = r.v.a.count;
            w->aesize = r.v.a.esize;
            continue;
        }
        if (r.type & POINTER)
            u_load(RES_BASETYPE(r.type), r.v.cell, &r);
        switch (r.type) {
        case VT_STRING:
        case RSTRING:
            it->is_str = 1;
            it->s = res_chars(&r);
            it->slen = r.v.s.len;
            return 1;
        case VT_INTEGER:
        case VT_DINTEGER:
        case VT_REAL:
        case VT_SHORT:
            take_num(w, &r, it);
            return 1;
        default:
            KV_ASSERT(!"get_exp: RES type");
        }
        return 0;
    }
}

// quiet_next for PRINT USING. The fields of a line may be kept on a
// printer (given the bytes of a line as they come, however they are
// split), not on the screen or a terminal, nor while numbers are traced.
// An item is taken quietly when there is none left, it is an element of
// an array being walked, or it is one variable or element just before its
// delimiter, which get_exp reads without the evaluator.
static bool print_quiet_next(void* arg, int ask)
{
    list_walk* w = (list_walk*)arg;
    if (ask == 0) {
        int sc = w->selcd == SC_PRINTER_IS          ? stprsc
                 : w->selcd == SC_SYSTEM_PRINTER_IS ? sysprsc
                 : w->selcd == SC_PRINT_ALL_IS      ? prallsc
                                                    : w->selcd;
        return sc != CRT && sc != SC_TTY && sc != SC_CONSOLE && trace_level < 4;
    }
    if (!list_more(w) || w->aleft > 0)
        return true;
    return lone_item_at(line) != nullptr;
}

static void put_out(void* arg, const char* text, int len, int mode)
{
    list_walk* w = (list_walk*)arg;
    int e = text ? output_line(text, -len, w->selcd) : output(nullptr, 0, w->selcd, mode, 0, 1);
    if (e)
        raise_error(e);
}

static void put_end(void* arg, const char* text, int len)
{
    list_walk* w = (list_walk*)arg;
    if (int e = output_line_end(text, len, w->selcd))
        raise_error(e);
}

// The text of an IMAGE line: the length word after the statement code, then
// two characters to a word. buf takes at least 255 bytes; returns the length.
static int image_text(int id, char* buf)
{
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    if (sym_ptype(e->info) != SYM_LREF || e->value == 0xffff)
        raise_error(ERR_LINE_NOT_FOUND);
    const uint16_t* ln = cur_code + e->value;
    const uint16_t* end = ln + ln_length(ln);
    const uint16_t* p = ln + 2;
    if (*p & 0x8000)
        p++;
    if (*p == PDROM)
        p++;
    if (*p != KW_IMAGE)
        raise_error(ERR_NOT_IMAGE);
    p++;
    if (p >= end || (*p & 0xff00) != 0xff00)
        raise_error(ERR_BAD_NUMBER);
    int n = *p & 0xff;
    if (p + 1 + (n + 1) / 2 > end)
        raise_error(ERR_BAD_NUMBER);
    text_unpack(buf, p + 1, n);
    return n;
}

void out_using(int selcd)
{
    list_walk w{};
    w.selcd = selcd;
    char lit[256];
    const char* img;
    int len;
    uint16_t first = *line;
    if (is_symtab_id(first) && !is_text_block(first)) {
        line++;
        len = image_text(first, lit);
        img = lit;
        int d = *line++;
        if (d == (int)KW_EOL)
            w.ended = 1;
    } else if (first == KW_STRLIT && is_text_block(line[1]) && trace_level < 5 &&
               skeywd_handler(first) == u_strlit &&
               skeywd_handler(line[2 + ((line[1] & 0xff) + 1) / 2]) == xpxa_delim) {
        // A literal image with nothing after it: its text is read where it
        // stands, as the evaluation would have read it (without the string
        // temporary, which is traced from level 5).
        len = line[1] & 0xff;
        const uint16_t* words = line + 2;
        size_t nw = (size_t)(len + 1) / 2;
        line += 2 + nw;
        int d = *line++;
        if (d == (int)KW_EOL)
            w.ended = 1;
        // The last literal image is known again by its code words.
        static prog_ref last;
        prog_ref prog;
        if (using_cache_on && last && (int)last->text.size() == len && last->words.size() == nw &&
            std::memcmp(last->words.data(), words, nw * sizeof *words) == 0) {
            prog = last;
        } else {
            if (len == 0)
                raise_error(ERR_IMAGE);
            text_unpack(lit, words, len);
            prog = image_for(lit, len);
            if (using_cache_on && len <= USING_CACHE_TEXT) {
                prog->words.assign(words, words + nw);
                last = prog;
            }
        }
        int e = run_prog(prog, get_exp, put_out, put_end, &w);
        if (e)
            raise_error(e);
        if (selcd == CRT)
            scr_update();
        return;
    } else {
        RES r;
        int d = xpxa_eval(&r);
        if (RES_BASETYPE(r.type) != VT_STRING && RES_BASETYPE(r.type) != RSTRING)
            raise_error(ERR_IMAGE);
        // read before any item is evaluated: the run keeps its own copy
        img = res_chars(&r);
        len = r.v.s.len;
        if (d == (int)KW_EOL)
            w.ended = 1;
    }
    int e = using_run(img, len, get_exp, put_out, put_end, &w);
    if (e)
        raise_error(e);
    if (selcd == CRT)
        scr_update();
}

int print_using_stmt(int)
{
    out_using(stprsc);
    return 0;
}

int disp_using_stmt(int)
{
    out_using(CRT);
    return 0;
}
