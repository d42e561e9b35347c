// PACK USING and UNPACK USING.
//
// The statement names a PACKFMT line and a string. The PACKFMT items are
// evaluated where they stand (the token pointer is moved into that line and
// back), each variable giving one field, a whole array one field per
// element, a typed record one field per member. Packed bytes come from
// outside the program (files, database records), so every field is checked
// against the bytes that are left and every conversion against bad digits.
#include "pack.h"
#include "errcodes.h"

#include "charset.h"
#include "class.h"
#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "trace.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The TRACE VARIABLES hook (set by the trace module).

static const int fmt_size_cap = 1000000000;

// Splits a format into a letter and a decimal size: "i4" gives letter 'I' and size 4. Blanks, a
// sign, a missing size and size 0 are ERR_VALUE. *t is written only on success, so the caller can
// rely on size >= 1.
int pack_parse_format(const char* s, int len, item_type* t)
{
    if (len < 2)
        return ERR_VALUE;
    int c = std::toupper((unsigned char)s[0]);
    int64_t n = 0;
    for (int i = 1; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return ERR_VALUE;
        // Capping after every digit keeps n at or below 1000000000 before the next step, so n * 10
        // + 9 stays far inside 64 bits and the final value fits the 32-bit size.
        n = n * 10 + (s[i] - '0');
        if (n > fmt_size_cap)
            n = fmt_size_cap;  // larger than any buffer: the field gives 202
    }
    if (n < 1)
        return ERR_VALUE;
    switch (c) {
    case 'B': case 'P': case 'U': case 'X': case 'Z':
        break;
    case 'D': case 'I': case 'K':
        // Integer items must have an even number of bytes: "I2" and "I6" pass, "I3" does not.
        if (n & 1)
            return ERR_VALUE;
        break;
    case 'E': case 'L': case 'S':
        if (n != 4 && n != 8)
            return ERR_VALUE;
        break;
    default:
        return ERR_VALUE;
    }
    t->letter = (char)c;
    t->size = (int32_t)n;
    return 0;
}

// ---- values -----------------------------------------------------------------------

static bool is_str(const RES* v) { return v->type == VT_STRING || v->type == RSTRING; }
static bool is_int(int t) { return t == VT_INTEGER || t == VT_DINTEGER; }

// The declared type of a numeric operand and its value: *iv for INTEGER
// and DINTEGER, *d for REAL and SHORT.
static int num_value(const RES* v, int32_t* iv, DEC* d)
{
    int t = RES_BASETYPE(v->type);
    RES e;
    // With POINTER set the operand names a memory cell whose value must be loaded first; otherwise
    // the RES carries the value itself.
    if (v->type & POINTER)
        u_load(t, v->v.cell, &e);
    else
        e = *v;
    // The declared type decides which output is set. The caller must look at the returned type
    // before using *iv or *d, since only one of them is filled.
    if (is_int(t)) {
        *iv = is_int(e.type) ? e.v.i : 0;
        return t;
    }
    if (t != VT_REAL && t != VT_SHORT)
        raise_error(ERR_CONVERSION);
    // A value that is not yet in decimal form has to go through mkreal before v.d is read.
    if (e.type != VT_REAL && e.type != VT_SHORT)
        mkreal(&e);
    *d = e.v.d;
    return t;
}

// Accepts zero and magnitudes within the normal range of a 4-byte float. It must run before
// put_single(), because the cast there reports nothing: 1E39 does not fit, and 1E-40 would lose
// digits.
static int single_range(double x)
{
    double a = std::fabs(x);
    if (a != 0 && (a < 1.1754944E-38 || a > 3.4028235E38))
        return ERR_SHORT_OVERFLOW;
    return 0;
}

static void put_double(double x, uint8_t* out)
{
    // Copied bytewise in the machine's own byte order, since a field can start at any offset and
    // out need not be aligned for a double.
    std::memcpy(out, &x, 8);
}

static void put_single(double x, uint8_t* out)
{
    float f = (float)x;
    std::memcpy(out, &f, 4);
}

static const char* dec_text(const DEC* d, char* buf)
{
    m_to_text(d, m_real_precision, buf);
    return buf;
}

// A string value into a numeric item: blanks around the number are
// allowed, anything else left over does not convert.
static int str_to_item(const char* s, int len, const item_type* t, uint8_t* out)
{
    while (len > 0 && s[0] == ' ') {
        s++;
        len--;
    }
    while (len > 0 && s[len - 1] == ' ')
        len--;
    int end = 0, r;
    int n = t->size;
    switch (t->letter) {
    case 'D': case 'I': r = tu_str_to_int(s, len, out, n, &end); break;
    case 'K': r = tu_str_to_uint(s, len, out, n, &end); break;
    case 'E': case 'L': case 'S': r = tu_str_to_real(s, len, out, n, &end); break;
    case 'P': r = tu_str_to_packed(s, len, out, n, &end); break;
    case 'Z': r = tu_str_to_zoned(s, len, out, n, &end); break;
    default: return ERR_CONVERSION;
    }
    return r == 0 && end == len ? 0 : ERR_CONVERSION;
}

// Converts one operand into exactly t->size bytes at out, which field() has reserved through
// take(). Failed conversions come back as an error number, but num_value() raises directly for an
// operand that is not numeric.
int pack_item(const RES* v, const item_type* t, uint8_t* out)
{
    int n = t->size;
    int L = t->letter;
    KV_ASSERT(n >= 1);
    if (is_str(v)) {
        const char* s = res_chars(v);
        int len = v->v.s.len;
        if (L == 'B' || L == 'U' || L == 'X') {
            if (trace_level >= 3)
                std::fprintf(stderr, "PACK X->%c%d: '%-*.*s'\n", L, n, n, len, s);
            // A text longer than the field is refused, not cut. This test also keeps the copy and
            // the fill length n - len within the field.
            if (len > n)
                return ERR_CONVERSION;
            if (L == 'U') {
                const unsigned char* up = charset_upper_map(CHARSET_ROMAN8);
                for (int i = 0; i < len; i++)
                    out[i] = up[(unsigned char)s[i]];
            } else {
                std::memcpy(out, s, (size_t)len);
            }
            // Binary fields are filled with zero bytes, text fields with blanks: "AB" gives hex 41
            // 42 00 00 in a B4 field and 41 42 20 20 in an X4 field.
            std::memset(out + len, L == 'B' ? 0 : ' ', (size_t)(n - len));
            return 0;
        }
        if (trace_level >= 3)
            std::fprintf(stderr, "PACK X->%c%d: '%.*s'\n", L, n, len, s);
        return str_to_item(s, len, t, out);
    }
    int32_t iv = 0;
    DEC d;
    int vt = num_value(v, &iv, &d);
    if (is_int(vt)) {
        if (trace_level >= 3)
            std::fprintf(stderr, vt == VT_INTEGER ? "PACK I->%c%d: %d\n" : "PACK D->%c%d: %d\n", L, n, iv);
        int r;
        switch (L) {
        case 'D': case 'I': r = n <= 4 ? cv_ival_to_signed_int(iv, out, n) : -1; break;
        case 'K': r = n <= 3 ? cv_ival_to_unsigned_int(iv, out, n) : -1; break;
        case 'P': r = cv_ival_to_packed(iv, out, n); break;
        case 'Z': r = cv_ival_to_zoned(iv, out, n); break;
        default: r = -1; break;
        }
        return r ? ERR_CONVERSION : 0;
    }
    if (trace_level >= 3) {
        char buf[40];
        std::fprintf(stderr, vt == VT_REAL ? "PACK R->%c%d: %s\n" : "PACK S->%c%d: %s\n", L, n, dec_text(&d, buf));
    }
    int r;
    switch (L) {
    case 'D': case 'I': r = cv_real_to_signed_int(&d, out, n); break;
    case 'K': r = cv_real_to_unsigned_int(&d, out, n); break;
    case 'P': r = cv_real_to_packed(&d, out, n); break;
    case 'Z': r = cv_real_to_zoned(&d, out, n); break;
    case 'E': case 'L': case 'S': {
        double x;
        if (m_to_double(&d, &x))
            return ERR_CONVERSION;
        // The format parser lets only sizes 4 and 8 through for E, L and S, so the other branch is
        // the 8-byte one.
        if (n == 4) {
            if (int e = single_range(x))
                return e;
            put_single(x, out);
        } else {
            put_double(x, out);
        }
        return 0;
    }
    default: r = -1; break;
    }
    return r ? ERR_CONVERSION : 0;
}

// Bytes of the default layout of v.
static int default_size(const RES* v)
{
    // Strings count with their dimensioned length, not the current one: "ABC" in a string of 10
    // takes 10 bytes. The sizes here must match what pack_default() writes and unpk_default()
    // reads, because field() reserves the bytes from this result.
    if (is_str(v))
        return v->v.s.plen;
    switch (RES_BASETYPE(v->type)) {
    case VT_INTEGER: return 2;
    case VT_DINTEGER: return 4;
    case VT_SHORT: return 4;
    case VT_REAL: return 8;
    }
    raise_error(ERR_CONVERSION);
}

static int pack_default(const RES* v, uint8_t* out)
{
    if (is_str(v)) {
        int n = v->v.s.plen, len = v->v.s.len < n ? v->v.s.len : n;
        const char* s = res_chars(v);
        if (trace_level >= 3)
            std::fprintf(stderr, "PACK: '%.*s'\n", len, s);
        std::memcpy(out, s, (size_t)len);
        std::memset(out + len, ' ', (size_t)(n - len));
        return 0;
    }
    int32_t iv = 0;
    DEC d;
    int vt = num_value(v, &iv, &d);
    if (vt == VT_INTEGER) {
        if (trace_level >= 3)
            std::fprintf(stderr, "PACK I: %d\n", iv);
        // The operand is held in 32 bits but the field has two bytes, so the range is tested
        // before the upper half is dropped.
        if (iv < -32768 || iv > 32767)
            return ERR_INTEGER_OVERFLOW;
        // Low byte first: 258 is stored as 02 01 and -2 as FE FF.
        out[0] = (uint8_t)iv;
        out[1] = (uint8_t)(iv >> 8);
        return 0;
    }
    if (vt == VT_DINTEGER) {
        if (trace_level >= 3)
            std::fprintf(stderr, "PACK D: %d\n", iv);
        // Shifting the unsigned form gives the two's complement bytes of a negative value, low
        // byte first.
        for (int i = 0; i < 4; i++)
            out[i] = (uint8_t)((uint32_t)iv >> (8 * i));
        return 0;
    }
    double x;
    if (m_to_double(&d, &x))
        return ERR_CONVERSION;
    if (vt == VT_SHORT) {
        if (trace_level >= 3)
            std::fprintf(stderr, "PACK S: %1.6g\n", x);
        if (int e = single_range(x))
            return e;
        put_single(x, out);
        return 0;
    }
    if (trace_level >= 3)
        std::fprintf(stderr, "PACK R: %1.15g\n", x);
    put_double(x, out);
    return 0;
}

// ---- unpacking --------------------------------------------------------------------

static bool whole_string(const RES* r) { return r->type == VT_STRING && r->v.s.bofs == 0; }

// A double read from an item as a decimal value; a single keeps 6 digits.
static int item_double(double x, int single, DEC* d)
{
    // The field can hold any bit pattern, so infinities and NaN are refused before the decimal
    // conversion.
    if (!std::isfinite(x))
        return ERR_CONVERSION;
    if (m_from_double(x, d))
        return ERR_CONVERSION;
    // Widening a single exposes its binary rounding: 0.1 is read as 0.100000001490116, and
    // rounding to the short precision brings back 0.1.
    if (single)
        m_round_digits(d, m_short_precision);
    return 0;
}

static double get_single(const uint8_t* in)
{
    float f;
    std::memcpy(&f, in, 4);
    return f;
}

static double get_double(const uint8_t* in)
{
    double x;
    std::memcpy(&x, in, 8);
    return x;
}

// Reads t->size bytes from in and assigns the variable. Each error returned here comes before the
// assignment, so a field that does not convert leaves its variable as it was.
int unpk_item(RES* ref, const item_type* t, const uint8_t* in)
{
    int n = t->size;
    int L = t->letter;
    KV_ASSERT(n >= 1);
    if (is_str(ref)) {
        int plen = ref->v.s.plen;
        if (L == 'B' || L == 'U' || L == 'X') {
            if (trace_level >= 3)
                std::fprintf(stderr, "UNPK %c%d->X: '%-*.*s'\n", L, n, n, n, (const char*)in);
            if (n > plen)
                return ERR_CONVERSION;
            // The string is assigned at its full dimensioned length: an X3 field "ABC" read into a
            // string of 5 gives "ABC" and two blanks. U fields are copied as they are, with no
            // upper-casing on this side.
            std::string b((size_t)plen, L == 'B' ? '\0' : ' ');
            std::memcpy(&b[0], in, (size_t)n);
            ass_sval(ref, b.data(), plen);
            return 0;
        }
        // The longest text of any item is its hexadecimal form.
        std::string text((size_t)2 * n + 8, '\0');
        int size = (int)text.size();
        int r;
        switch (L) {
        case 'D': case 'I': r = tu_int_to_str(in, n, &text[0], size); break;
        case 'K': r = tu_uint_to_str(in, n, &text[0], size); break;
        case 'E': case 'L': case 'S': r = tu_real_to_str(in, n, &text[0], size); break;
        case 'P': r = tu_packed_to_str(in, n, &text[0], size); break;
        case 'Z': r = tu_zoned_to_str(in, n, &text[0], size); break;
        default: r = -1; break;
        }
        if (r)
            return ERR_CONVERSION;
        int k = (int)std::strlen(text.c_str());
        if (trace_level >= 3)
            std::fprintf(stderr, "UNPK %c%d->X: '%-*.*s'\n", L, n, k, k, text.c_str());
        if (k > plen)
            return ERR_CONVERSION;  // the text would be cut
        // A whole string takes just the text, so "-12" gives length 3. A substring is a fixed slot
        // and is filled with blanks: in 5 bytes, "-12" and two blanks. The first resize drops the
        // unused end of the work text, the second adds the blanks.
        if (whole_string(ref)) {
            ass_sval(ref, text.data(), k);
        } else {
            text.resize((size_t)k);
            text.resize((size_t)plen, ' ');
            ass_sval(ref, text.data(), plen);
        }
        return 0;
    }
    // Without POINTER the item is a plain value with no cell to store into.
    if (!(ref->type & POINTER))
        return ERR_CONVERSION;
    int vt = RES_BASETYPE(ref->type);
    if (is_int(vt)) {
        int32_t v = 0;
        int r;
        switch (L) {
        // The size limits keep the result within 32 bits: 9 zoned digits, or 5 packed bytes with 9
        // digits and a sign, reach at most 999999999, while a 4-byte unsigned field could exceed
        // 2147483647.
        case 'D': case 'I': r = n <= 4 ? cv_signed_int_to_ival(in, n, &v) : -1; break;
        case 'K': r = n <= 3 ? cv_unsigned_int_to_ival(in, n, &v) : -1; break;
        case 'P': r = n <= 5 ? cv_packed_to_ival(in, n, &v) : -1; break;
        case 'Z': r = n <= 9 ? cv_zoned_to_ival(in, n, &v) : -1; break;
        default: r = -1; break;
        }
        if (r)
            return ERR_CONVERSION;
        if (trace_level >= 3)
            std::fprintf(stderr, vt == VT_INTEGER ? "UNPK %c%d->I: %d\n" : "UNPK %c%d->D: %d\n", L, n, v);
        ass_ival(ref, v);
        return 0;
    }
    if (vt != VT_REAL && vt != VT_SHORT)
        return ERR_CONVERSION;
    DEC d;
    int r;
    switch (L) {
    case 'D': case 'I': r = cv_signed_int_to_real(in, n, &d) ? ERR_CONVERSION : 0; break;
    case 'K': r = cv_unsigned_int_to_real(in, n, &d) ? ERR_CONVERSION : 0; break;
    case 'P': r = cv_packed_to_real(in, n, &d) ? ERR_CONVERSION : 0; break;
    case 'Z': r = cv_zoned_to_real(in, n, &d) ? ERR_CONVERSION : 0; break;
    case 'E': case 'L': case 'S':
        if (n == 4)
            r = item_double(get_single(in), 1, &d);
        else if (n == 8)
            r = item_double(get_double(in), 0, &d);
        else
            r = ERR_CONVERSION;
        break;
    default: r = ERR_CONVERSION; break;
    }
    if (r)
        return r;
    if (trace_level >= 3) {
        char buf[40];
        std::fprintf(stderr, vt == VT_REAL ? "UNPK %c%d->R: %s\n" : "UNPK %c%d->S: %s\n", L, n, dec_text(&d, buf));
    }
    ass_rval(ref, &d);
    return 0;
}

// Counterpart of pack_default() with the same layouts. It does not test the length itself and
// relies on default_size() bytes being available at in. A string receives its trailing blanks too.
static int unpk_default(RES* ref, const uint8_t* in)
{
    if (is_str(ref)) {
        int n = ref->v.s.plen;
        if (trace_level >= 3)
            std::fprintf(stderr, "UNPK: '%.*s'\n", n, (const char*)in);
        ass_sval(ref, (const char*)in, n);
        return 0;
    }
    if (!(ref->type & POINTER))
        return ERR_CONVERSION;
    switch (RES_BASETYPE(ref->type)) {
    case VT_INTEGER: {
        // The cast to 16 bits restores the sign: FE FF is put together as 65534 and becomes -2.
        int v = (int16_t)(in[0] | in[1] << 8);
        if (trace_level >= 3)
            std::fprintf(stderr, "UNPK I: %d\n", v);
        ass_ival(ref, v);
        return 0;
    }
    case VT_DINTEGER: {
        // Each byte is widened to unsigned first, since shifting a high byte by 24 as a signed int
        // could overflow.
        int32_t v = (int32_t)((uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24);
        if (trace_level >= 3)
            std::fprintf(stderr, "UNPK D: %d\n", v);
        ass_ival(ref, v);
        return 0;
    }
    case VT_SHORT:
    case VT_REAL: {
        bool single = RES_BASETYPE(ref->type) == VT_SHORT;
        double x = single ? get_single(in) : get_double(in);
        if (trace_level >= 3)
            std::fprintf(stderr, single ? "UNPK S: %1.6g\n" : "UNPK R: %1.15g\n", x);
        DEC d;
        if (int e = item_double(x, single, &d))
            return e;
        ass_rval(ref, &d);
        return 0;
    }
    }
    return ERR_CONVERSION;
}

// ---- the statements ---------------------------------------------------------------

// The buffer of one statement and the position in it.
struct pk_walk {
    bool unpack;
    uint8_t* buf;
    int size;
    // Stays between 0 and size. When packing it is also the number of bytes that pack_out copies
    // back into the string.
    int pos;
};

// The next n bytes of the buffer; 202 when fewer are left.
static uint8_t* take(pk_walk* w, int64_t n)
{
    // Compares with the bytes left and raises before pos moves: with size 10 and pos 8, a request
    // for 4 fails and pos stays 8.
    if (n < 0 || n > w->size - w->pos)
        raise_error(ERR_PACK_LENGTH);
    uint8_t* p = w->buf + w->pos;
    w->pos += (int)n;
    return p;
}

// One field: a scalar variable or element with an optional format.
static void field(pk_walk* w, RES* v, const item_type* t)
{
    // A plain numeric value without a cell passes here because it can be packed; when unpacking,
    // the unpk_ functions refuse it.
    if (!is_str(v) && !(v->type & POINTER) && !is_int(v->type) && v->type != VT_REAL && v->type != VT_SHORT)
        raise_error(ERR_CONVERSION);
    int n = t ? t->size : default_size(v);
    // The bytes are claimed before the conversion, so the converters never run past the buffer. It
    // also means that pos already includes a field whose conversion then fails.
    uint8_t* p = take(w, n);
    int e;
    if (w->unpack)
        e = t ? unpk_item(v, t, p) : unpk_default(v, p);
    else
        e = t ? pack_item(v, t, p) : pack_default(v, p);
    if (e)
        raise_error(e);
}

// Every element of a whole array in storage order.
static void array_fields(pk_walk* w, const RES* a, const item_type* t)
{
    int bt = RES_BASETYPE(a->type);
    for (int i = 0; i < a->v.a.count; i++) {
        // data and esize count in units of memory: with data 100 and esize 4 the third element is
        // at 108. An array with count 0 takes no bytes.
        int32_t cell = a->v.a.data + i * a->v.a.esize;
        RES e{};
        if (bt == VT_STRING) {
            e.type = VT_STRING;
            e.v.s.plen = a->v.a.slen;
            e.v.s.cell = cell;
            // The first unit of a string's storage holds its current length, the same place that
            // pack_out updates.
            e.v.s.len = (int32_t)memory[cell];
            e.v.s.bofs = 0;
        } else if (bt == VT_INTEGER || bt == VT_DINTEGER || bt == VT_REAL || bt == VT_SHORT) {
            // Marked as a cell reference so that packing loads the element and unpacking stores
            // into it in place.
            e.type = bt | POINTER;
            e.v.cell = cell;
        } else {
            raise_error(ERR_CONVERSION);
        }
        field(w, &e, t);
    }
}

// A typed record: each member with its default layout, arrays element by
// element.
static void record_fields(pk_walk* w, const RES* o)
{
    // Methods and arrays of objects have no field layout; only a single record is walked.
    if ((o->type & RES_METHOD) || o->v.obj.dim != 0)
        raise_error(ERR_CONVERSION);
    for (int i = 0, n = cls_member_count(o); i < n; i++) {
        RES m;
        cls_member_res(o, i, &m);
        if (m.type & ARRAY)
            array_fields(w, &m, nullptr);
        else
            field(w, &m, nullptr);
    }
}

// Puts the token pointer back on every way out.
struct line_keep {
    uint16_t* saved = line;
    ~line_keep() { line = saved; }
};

static void walk_items(pk_walk* w, uint16_t* items)
{
    // Must be constructed before line is changed, because it saves the pointer at construction.
    line_keep keep;
    line = items;
    for (;;) {
        int d;
        // A skip is stored as KW_SDROM, the skip keyword and a byte count, with the delimiter
        // after them.
        if (*line == KW_SDROM && (line[1] == KW_DL_SKP || line[1] == KW_PACK_SKIP)) {
            int n = line[2];
            line += 3;
            // Nothing is written to the skipped bytes. When packing they keep the string's former
            // contents, because the buffer starts as a copy of it.
            take(w, n);
            d = *line++;
        } else {
            RES v;
            // xpxa_eval returns the token that ended the expression, and that token steers the
            // loop: a semicolon announces a format, a comma another item, KW_EOL the end.
            d = xpxa_eval(&v);
            item_type t{};
            bool fmt = false;
            if (d == (int)KW_SEMICOLON) {
                RES f;
                d = xpxa_eval(&f);
                if (!is_str(&f))
                    raise_error(ERR_VALUE);
                int e = pack_parse_format(res_chars(&f), f.v.s.len, &t);
                if (e)
                    raise_error(e);
                fmt = true;
            }
            // A format cannot be combined with a record, whose members use their default layouts.
            // For an array it applies to each element: 3 elements with "I4" take 12 bytes.
            if (v.type & RES_OBJECT) {
                if (fmt)
                    raise_error(ERR_VALUE);
                record_fields(w, &v);
            } else if (v.type & ARRAY) {
                array_fields(w, &v, fmt ? &t : nullptr);
            } else {
                field(w, &v, fmt ? &t : nullptr);
            }
        }
        if (d == (int)KW_EOL)
            return;
        if (d != (int)KW_COMMA)
            raise_error(ERR_VALUE);
    }
}

// The operands of both statements: the PACKFMT line and the string.
static uint16_t* using_operands(RES* s)
{
    int id = *line++;
    int d = *line++;
    if (d != (int)KW_SEMICOLON)
        raise_error(ERR_LINE_NOT_FOUND);
    xpxa_eval(s);
    if (!is_str(s))
        raise_error(ERR_CONVERSION);
    // Looked up only after the string has been evaluated, so an error in the string operand is
    // reported before one about the PACKFMT line.
    return seg_stmt_operands(id, KW_PACKFMT, ERR_NOT_PACKFMT);
}

// The packed bytes are built in a copy of the string's storage, so a
// list that names the string itself reads its value from before the
// statement. On every way out the bytes done go back into the string and
// its length becomes its dimensioned length (for a substring, at least its
// end): an error keeps what came before it.
struct pack_out {
    RES* s;
    std::vector<uint8_t> bytes;
    pk_walk* w;
    ~pack_out()
    {
        if (w->pos > 0)
            std::memcpy(res_chars(s), bytes.data(), (size_t)w->pos);
        MEMTYPE* lenp = memory + s->v.s.cell;
        // For a substring at offset 2 with 5 bytes the end is 7: a current length of 4 grows to 7,
        // while a length of 10 stays.
        int end = s->v.s.bofs + s->v.s.plen;
        if ((int32_t)*lenp < end)
            *lenp = (MEMTYPE)end;
        s->v.s.len = s->v.s.plen;
    }
};

int xpack_using(int)
{
    RES s;
    uint16_t* items = using_operands(&s);
    int plen = s.v.s.plen;
    pk_walk w{false, nullptr, plen, 0};
    {
        pack_out out{&s, {}, &w};
        const uint8_t* cur = (const uint8_t*)res_chars(&s);
        // Starting from the current contents gives skipped bytes their old values, and after an
        // error the bytes copied back are never uninitialised.
        out.bytes.assign(cur, cur + plen);
        out.bytes.reserve(1);
        w.buf = out.bytes.data();
        walk_items(&w, items);
        // Reached only when all items succeeded: 6 packed bytes in a string of 10 are followed by
        // 4 blanks. Setting pos to plen then makes pack_out copy the whole string back.
        std::memset(w.buf + w.pos, ' ', (size_t)(plen - w.pos));
        w.pos = plen;
    }
    // Runs after the inner block has closed, so the hook sees the string with its new bytes and
    // length.
    if (trace_vars_hook)
        trace_vars_hook(&s);
    return 0;
}

int xunpack_using(int)
{
    RES s;
    uint16_t* items = using_operands(&s);
    // Only the current length can be unpacked, not the dimensioned one: a string of 20 that holds
    // 6 characters offers 6 bytes, and a field beyond them raises ERR_PACK_LENGTH.
    int len = s.v.s.len;
    if (len < 0)
        len = 0;
    if (len > s.v.s.plen)
        len = s.v.s.plen;
    // A copy: the variables unpacked into may include the string itself.
    const uint8_t* cur = (const uint8_t*)res_chars(&s);
    std::vector<uint8_t> bytes(cur, cur + len);
    bytes.reserve(1);  // a buffer even for an empty string
    pk_walk w{true, bytes.data(), len, 0};
    // Variables are assigned as the walk goes, so those before a failing item keep their new
    // values. Bytes left over after the last item are ignored.
    walk_items(&w, items);
    return 0;
}
