// PRINT USING and DISP USING.
//
// An image is a list of fields separated by ',' (nothing), '/' (new lines),
// '@' (form feed) and ')' (end of a group). Each field is scanned into its
// specifiers when it is reached; a field takes one item (K, A and numeric
// fields) or none (literals, blanks, groups, line controls). The image runs
// again from its start while items remain. Numbers are laid out from the
// digit strings of the decimal library, never through the C library.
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
#include "screen.h"
#include "segment.h"
#include "sutil.h"
#include "update.h"
#include "xpxa.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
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

struct using_ctx {
    int nolf = 0, nocr = 0;
    const char* img = nullptr;
    int len = 0;
    using_next_fn next = nullptr;
    using_out_fn out = nullptr;
    void* arg = nullptr;
    int taken = 0;   // items taken in the current pass
    int stop = 0;    // a field found no item left
    char obuf[OBUF_SIZE];
    int olen = 0;
};

static void flush(using_ctx* c)
{
    if (c->olen) {
        int n = c->olen;
        c->olen = 0;
        c->out(c->arg, c->obuf, n, OM_TEXT);
    }
}

static void put(using_ctx* c, const char* s, int n)
{
    while (n > 0) {
        if (c->olen == OBUF_SIZE)
            flush(c);
        int k = OBUF_SIZE - c->olen;
        if (k > n)
            k = n;
        std::memcpy(c->obuf + c->olen, s, (size_t)k);
        c->olen += k;
        s += k;
        n -= k;
    }
}

static void put_blanks(using_ctx* c, int n)
{
    for (; n > 0; n--)
        put(c, " ", 1);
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
        for (int k = 0; k < s.n; k++) {
            while (p < it.slen && is_enh((unsigned char)it.s[p]))
                put(c, it.s + p++, 1);
            if (p < it.slen)
                put(c, it.s + p++, 1);
            else
                put_blanks(c, 1);
        }
        // enhancement bytes right after the last character taken go along
        while (p < it.slen && is_enh((unsigned char)it.s[p]))
            put(c, it.s + p++, 1);
    }
}

static void do_num(using_ctx* c, const field& f, const using_item& it)
{
    if (it.is_str)
        raise_error(ERR_IMAGE_WANTS_NUMBER);
    const DEC* v = (const DEC*)it.num;

    // First pass: positions, width, fill, sign.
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

    // Digits: rounded to the fraction positions, at most 14 significant.
    DEC x = *v;
    int places = nk > 14 ? 14 : nk;
    int decpt = 0, neg = 0;
    char dig[200];
    {
        m_round_digits(&x, 14);
        const char* d = decfcvt(&x, places, &decpt, &neg);
        copy_text(dig, sizeof dig, d);
    }
    int dlen = (int)std::strlen(dig);
    // integer digits without leading zeros, then the fraction digits
    std::string idig, fdig;
    for (int i = 0; i < decpt && i < dlen; i++)
        idig += dig[i];
    for (int i = dlen; i < decpt; i++)
        idig += '0';
    size_t z = 0;
    while (z < idig.size() && idig[z] == '0')
        z++;
    idig.erase(0, z);
    for (int i = 0; i < nk; i++) {
        int at = decpt + i;
        fdig += at >= 0 && at < dlen && i < places ? dig[at] : '0';
    }
    bool zero = idig.empty() && fdig.find_first_not_of('0') == std::string::npos;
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
    int nd = (int)idig.size();
    if (nd > vk || (neg && !sign && nd >= vk)) {
        for (int i = 0; i < width; i++)
            out[olen++] = '$';
        put(c, out, olen);
        return;
    }
    // What the integer positions show, right-aligned: the digits, '0' for
    // the units when there is none, and the '-' of an unsigned negative.
    std::string shown = nd ? idig : (vk ? "0" : "");
    int minus_at = -1;
    if (neg && !sign) {
        if ((int)shown.size() + 1 <= vk) {
            minus_at = fill == 'Z' ? 0 : vk - (int)shown.size() - 1;
        } else {
            shown.clear();  // no integer digit: the '-' takes the units
            minus_at = vk - 1;
        }
    }
    int first = vk - (int)shown.size();  // position of the first digit
    int ipos = 0, fpos = 0;
    bool started = false;
    char fillch = fill == 'Z' ? '0' : fill == '*' ? '*' : 0;
    for (const fmt_spec& s : f.specs) {
        switch (s.c) {
        case '"':
            for (int i = 0; i < s.n; i++) {
                std::memcpy(out + olen, c->img + s.lit, (size_t)s.litlen);
                olen += s.litlen;
            }
            break;
        case 'X':
            for (int i = 0; i < s.n; i++)
                out[olen++] = ' ';
            break;
        case 'D':
        case 'B':
        case 'Z':
        case '*':
            for (int i = 0; i < s.n; i++) {
                if (ipos < vk) {
                    if (ipos == minus_at) {
                        out[olen++] = '-';
                    } else if (ipos >= first) {
                        out[olen++] = shown[(size_t)(ipos - first)];
                        started = true;
                    } else if (fillch) {
                        out[olen++] = fillch;
                    }
                    ipos++;
                } else {
                    out[olen++] = fdig[(size_t)fpos++];
                }
            }
            break;
        case '.':
        case 'R':
            out[olen++] = s.c == '.' ? '.' : ',';
            ipos = vk;
            break;
        case 'C':
        case 'P':
            if (started)
                out[olen++] = s.c == 'C' ? ',' : '.';
            else if (fillch)
                out[olen++] = fillch;
            break;
        case 'S':
            out[olen++] = neg ? '-' : '+';
            break;
        case 'M':
            out[olen++] = neg ? '-' : ' ';
            break;
        }
    }
    put_blanks(c, width - olen);
    put(c, out, olen);
}

// Runs fields from pos until the end of the image (outer level), a ')' or
// a field without an item. *endsep tells which: 0 end, ')' group end.
static void do_fmt_at(using_ctx* c, int pos, int outer, int* endsep)
{
    field f;
    f.specs.reserve(16);  // one allocation for the fields of most images
    *endsep = 0;
    for (;;) {
        if (pos >= c->len && !outer)
            raise_error(ERR_IMAGE);  // group without ')'
        scan_image_field(c, &pos, &f);
        switch (f.kind) {
        case FK_EMPTY:
            break;
        case FK_CONST:
            do_const(c, f);
            break;
        default: {
            using_item it{};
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
                do_num(c, f, it);
        }
        }
        if (c->stop)
            return;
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
        int more = c->next(c->arg, &it, 1);
        if (sep == ')') {
            if (more)
                raise_error(ERR_IMAGE);
            break;
        }
        if (!more)
            break;
        if (c->taken == 0)
            raise_error(ERR_NO_IMAGE_SPEC);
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

int using_format(const char* image, int len, using_next_fn next, using_out_fn out, void* arg)
{
    if (len <= 0)
        return ERR_IMAGE;
    if (int e = check_counts(image, len))
        return e;
    using_ctx c;
    std::string copy(image, (size_t)len);
    c.img = copy.data();
    c.len = len;
    c.next = next;
    c.out = out;
    c.arg = arg;
    jmp_frame f("using");
    jmp_save keep(cur_jmp, &f);
    return frame_run(f, [&] { run_image(&c); });
}

// ---- the statement ------------------------------------------------------------

// The item list at the token pointer, walked one value at a time.
struct list_walk {
    int selcd;
    int ended;        // the list's end was met
    int atype;        // array walk: element type
    int32_t acell;
    int32_t aleft;
    int32_t aesize;
    std::string sval; // the current string value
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
                w->sval.assign(str_chars(cell), (size_t)memory[cell]);
                it->is_str = 1;
                it->s = w->sval.data();
                it->slen = (int)w->sval.size();
            } else {
                RES e;
                u_load(w->atype, cell, &e);
                take_num(w, &e, it);
            }
            return 1;
        }
        RES r;
        int d = xpxa_eval(&r);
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
            w->sval.assign(res_chars(&r), (size_t)r.v.s.len);
            it->is_str = 1;
            it->s = w->sval.data();
            it->slen = (int)w->sval.size();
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

static void put_out(void* arg, const char* text, int len, int mode)
{
    list_walk* w = (list_walk*)arg;
    int e = text ? output_line(text, -len, w->selcd) : output(nullptr, 0, w->selcd, mode, 0, 1);
    if (e)
        raise_error(e);
}

// The text of an IMAGE line: the length word after the statement code, then
// two characters to a word.
static std::string image_text(int id)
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
    char buf[256];
    text_unpack(buf, p + 1, n);
    return std::string(buf, (size_t)n);
}

void out_using(int selcd)
{
    list_walk w{};
    w.selcd = selcd;
    std::string img;
    uint16_t first = *line;
    if (is_symtab_id(first) && !is_text_block(first)) {
        line++;
        img = image_text(first);
        int d = *line++;
        if (d == (int)KW_EOL)
            w.ended = 1;
    } else {
        RES r;
        int d = xpxa_eval(&r);
        if (RES_BASETYPE(r.type) != VT_STRING && RES_BASETYPE(r.type) != RSTRING)
            raise_error(ERR_IMAGE);
        img.assign(res_chars(&r), (size_t)r.v.s.len);
        if (d == (int)KW_EOL)
            w.ended = 1;
    }
    int e = using_format(img.data(), (int)img.size(), get_exp, put_out, &w);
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
