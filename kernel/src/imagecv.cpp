// Database statements: values to item bytes for search keys, record
// numbers and lock descriptors.
#include "image.h"

#include "errcodes.h"
#include "decmath.h"
#include "heap.h"
#include "idbapi.h"
#include "idbschema.h"
#include "kvassert.h"
#include "nutil.h"
#include "sutil.h"
#include "typeutils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_int_t(int t) { return t == VT_INTEGER || t == VT_DINTEGER; }

// A numeric operand's value: its type and either *iv or *d.
int num_of(RES* v, int32_t* iv, DEC* d)
{
    // Works on a copy, so loading a value through a pointer leaves the caller's operand unchanged.
    RES e = *v;
    if (e.type & POINTER)
        u_load(RES_BASETYPE(e.type), e.v.cell, &e);
    if (is_int_t(e.type)) {
        *iv = e.v.i;
        // Integers fill both outputs, so a caller can use the decimal when the target is wide or
        // floating. A real fills only *d.
        m_from_int(e.v.i, d);
        return VT_INTEGER;
    }
    *d = e.v.d;
    return VT_REAL;
}

// A decimal value as a double through its 14-digit text.
double dec_double(const DEC* d)
{
    // Going through text lets strtod pick the double closest to the decimal value, as for 0.1,
    // instead of adding up errors from scaling by tens.
    char buf[40];
    m_to_text(d, 14, buf);
    return std::strtod(buf, nullptr);
}

// The type letter and byte count choose the encoding. A letter without a case gives -1; a
// converter's result is passed on as it is.
int numeric_item(int L, int n, RES* v, uint8_t* out)
{
    int32_t iv = 0;
    DEC d;
    int t = num_of(v, &iv, &d);
    bool integer = is_int_t(t);
    switch (L) {
    case 'D': case 'I': {
        // The low byte goes first: 258 in two bytes becomes 2, 1.
        if (n == 2 || n == 4) {
            int32_t x = integer ? iv : real2int(&d);
            for (int i = 0; i < n; i++)
                out[i] = (uint8_t)((uint32_t)x >> (8 * i));
            return 0;
        }
        // Wider items go through the decimal, which num_of has filled for integers too.
        if (integer && n <= 4)
            return cv_ival_to_signed_int(iv, out, n);
        return cv_real_to_signed_int(&d, out, n);
    }
    case 'E': case 'L': case 'S': {
        double x = dec_double(&d);
        if (n == 4) {
            float f = (float)x;
            std::memcpy(out, &f, 4);
        } else if (n == 8) {
            std::memcpy(out, &x, 8);
        } else {
            return -1;
        }
        return 0;
    }
    case 'K':
        if (integer && n <= 3)
            return cv_ival_to_unsigned_int(iv, out, n);
        return cv_real_to_unsigned_int(&d, out, n);
    case 'P':
        return integer ? cv_ival_to_packed(iv, out, n) : cv_real_to_packed(&d, out, n);
    case 'Z':
        return integer ? cv_ival_to_zoned(iv, out, n) : cv_real_to_zoned(&d, out, n);
    }
    return -1;
}

// Characters of a string value that stand behind its start (a substring
// may reach past its own end into its string).
int chars_behind(const RES* v)
{
    if (v->type == VT_STRING && v->v.s.bofs == 0)
        return v->v.s.len;
    // For a substring at offset 2 with length 2 in a 10-character string, 8 characters stand
    // behind its start, enough for an 8-byte item.
    int whole = (int)memory[v->v.s.cell];
    int n = whole - v->v.s.bofs;
    return n > v->v.s.len ? n : v->v.s.len;
}

}  // namespace

int get_item_valp(const idb_global* g, int item, RES* v, uint8_t* out)
{
    const idb_item& it = g->items[(size_t)item];
    int L = it.type, n = it.size;
    if (L == 'B' || L == 'U' || L == 'X') {
        // A string that is too short is refused rather than padded; characters beyond the item
        // size are ignored.
        if (!db_is_str(v) || chars_behind(v) < n)
            return -1;
        std::memcpy(out, res_chars(v), (size_t)n);
        return 0;
    }
    if (db_is_str(v))
        return -1;
    return numeric_item(L, n, v, out);
}

int get_iitem_valp(const idb_global* g, int index, RES* v, uint8_t* out, int room)
{
    // Index numbers continue after the data items: with 40 items, number 42 is indexes[2].
    int pos = index - g->item_cnt;
    KV_ASSERT(pos >= 0 && pos < g->iitem_cnt);
    const idb_index& ix = g->indexes[(size_t)pos];
    if (ix.nkeys < 1)
        return -1;
    const idb_item& first = g->items[(size_t)ix.key[0].item];
    bool text_first = first.type == 'B' || first.type == 'U' || first.type == 'X';
    int32_t len;
    if (db_is_str(v)) {
        // A string may cover several key segments. With segments of 4 and 8 bytes, 20 characters
        // are cut to 12, while 6 are kept as a partial key.
        int total = 0;
        for (int k = 0; k < ix.nkeys; k++)
            total += ix.key[k].size;
        len = v->v.s.len < total ? v->v.s.len : total;
        // Part of a binary number is no usable key. With a 4-byte numeric first segment, 2
        // characters fail, but an empty string passes with length 0.
        if (!text_first && len != 0 && len < first.size)
            return -1;
        if (len + 4 > room)
            return -1;
        std::memcpy(out + 4, res_chars(v), (size_t)len);
    } else {
        // A number can fill only the first segment, so the key is exactly that long.
        if (text_first || first.size + 4 > room)
            return -1;
        if (numeric_item(first.type, first.size, v, out + 4) != 0)
            return -1;
        len = first.size;
    }
    std::memcpy(out, &len, 4);
    return 0;
}

// ---- lock descriptors ----------------------------------------------------------------

namespace {

int16_t rd16(const uint8_t* p)
{
    // memcpy permits odd addresses. The result is signed, so db_lock_list sees a length word above
    // 32767 as negative and refuses it.
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A PREDICATE qualifier (16 bytes) as the client wants it: a number in
// its first 4 bytes, or the name as it is.
void lock_qual(const uint8_t* in, uint8_t* out, int max)
{
    // The first two bytes decide. On a little-endian machine the letters AB read as 16961, above
    // both limits passed in, so the name is copied. The number 12 is widened to 32 bits and the
    // rest of the field is blanked.
    int n = rd16(in);
    if (in[0] != '@' && n >= 1 && n <= max) {
        std::memset(out, ' ', 16);
        int32_t v = n;
        std::memcpy(out, &v, 4);
    } else {
        std::memcpy(out, in, 16);
    }
}

// Half up to a 32-bit integer, false when out of range.
bool round_half_up(double x, double lo, double hi, int32_t* out)
{
    // 2.5 gives 3 and -2.5 gives -2. The range test is negated so that NaN, for which both
    // comparisons are false, is refused too.
    double r = std::floor(x + 0.5);
    if (!(r >= lo && r <= hi))
        return false;
    *out = (int32_t)r;
    return true;
}

// The value of a numeric descriptor into n bytes of item type L.
int lock_value(int L, int n, const uint8_t* val, int vlen, uint8_t* out)
{
    // The byte count alone tells the form of the value: 2 is a 16-bit integer, 4 a float and 8 a
    // double.
    bool is16 = vlen == 2;
    double x = 0;
    int16_t i16 = 0;
    if (vlen == 2) {
        i16 = rd16(val);
        x = i16;
    } else if (vlen == 4) {
        float f;
        std::memcpy(&f, val, 4);
        x = f;
    } else if (vlen == 8) {
        std::memcpy(&x, val, 8);
    } else {
        return -128;
    }
    int32_t iv;
    switch (L) {
    case 'D': case 'I':
        // A 16-bit value fits as it is. For the others the range check follows the rounding:
        // 32767.4 is stored as 32767, but 32767.5 is refused.
        if (n == 2) {
            if (is16)
                iv = i16;
            else if (!round_half_up(x, -32768, 32767, &iv))
                return -128;
            out[0] = (uint8_t)iv;
            out[1] = (uint8_t)(iv >> 8);
            return 0;
        }
        if (n == 4) {
            if (is16)
                iv = i16;
            else if (!round_half_up(x, -2147483648.0, 2147483647.0, &iv))
                return -128;
            std::memcpy(out, &iv, 4);
            return 0;
        }
        if (n > 4)
            return -128;
        if (!round_half_up(x, -2147483648.0, 2147483647.0, &iv))
            return -128;
        return cv_ival_to_signed_int(iv, out, n) ? -128 : 0;
    case 'K':
        if (n > 3 || !round_half_up(x, -2147483648.0, 2147483647.0, &iv))
            return -128;
        return cv_ival_to_unsigned_int(iv, out, n) ? -128 : 0;
    case 'P':
        if (!round_half_up(x, -2147483648.0, 2147483647.0, &iv))
            return -128;
        return cv_ival_to_packed(iv, out, n) ? -128 : 0;
    case 'Z':
        if (!round_half_up(x, -2147483648.0, 2147483647.0, &iv))
            return -128;
        return cv_ival_to_zoned(iv, out, n) ? -128 : 0;
    case 'E': case 'L': case 'S':
        if (n == 4) {
            // Converting a finite double beyond the float range is undefined in C++, so it is
            // refused first. Infinities and NaN pass through.
            if (std::isfinite(x) && std::fabs(x) > 3.4028234663852886e38)
                return -128;
            float f = (float)x;
            std::memcpy(out, &f, 4);
            return 0;
        }
        if (n == 8) {
            std::memcpy(out, &x, 8);
            return 0;
        }
        return -128;
    }
    return -128;
}

}  // namespace

int db_lock_list(const char* str, int len, db_entry* e, uint8_t* out, int room)
{
    const uint8_t* s = (const uint8_t*)str;
    // Output starts at offset 4 to leave room for the total length, which is written last and does
    // not count itself.
    int pos = 0, o = 4;
    while (pos < len) {
        if (len - pos < 2)
            return -122;
        // The length counts 2-byte words, itself included. A zero word ends the list before len is
        // reached.
        int words = rd16(s + pos);
        if (words < 0)
            return -122;
        if (words == 0)
            break;
        if ((int64_t)pos + 2 * (int64_t)words > len)
            return -122;
        const uint8_t* gp = s + pos + 2;
        int after = words - 1;  // words after the length word
        pos += 2 * words;
        // Sixteen words are the 32 bytes of the set and item qualifiers, so both can be read once
        // this test has passed.
        if (after < 16)
            return -124;
        if (room - o < 32 + 4)
            return -136;
        uint8_t* d = out + o;
        lock_qual(gp, d + 4, 500);
        int32_t D;
        // Item "@" carries no value: 4 length bytes and two 16-byte qualifiers make 36.
        if (gp[16] == '@') {
            std::memset(d + 20, ' ', 16);
            d[20] = '@';
            D = 36;
        } else {
            lock_qual(gp + 16, d + 20, 2048);
            if (after < 17)
                return -123;
            idb_status cs{};
            uint8_t info[32];
            if (idb_info_nolen(e->dbid, d + 20, 102, cs, info) != 0)
                return -126;
            int L = info[16];
            int32_t size;
            std::memcpy(&size, info + 20, 4);
            // The value starts at offset 38, after those 36 bytes and the two copied from gp[32].
            // The extra 3 cover the padding added below.
            if (room - o < 38 + size + 3)
                return -136;
            d[36] = gp[32];
            d[37] = gp[33];
            const uint8_t* val = gp + 34;
            int vlen = 2 * after - 34;
            int r;
            if (L == 'B' || L == 'U' || L == 'X') {
                // A text value shorter than the item is not padded to the item size; the
                // descriptor gets shorter and D records it.
                int n = vlen < size ? vlen : size;
                std::memcpy(d + 38, val, (size_t)n);
                D = 38 + n;
                r = 0;
            } else {
                r = lock_value(L, size, val, vlen, d + 38);
                D = 38 + size;
            }
            if (r)
                return r;
        }
        // D is stored without the padding. A 4-byte value gives 42, while the next descriptor
        // begins 44 bytes on, so each starts at a multiple of 4.
        std::memcpy(d, &D, 4);
        int padded = (D + 3) & ~3;
        std::memset(d + D, ' ', (size_t)(padded - D));
        o += padded;
    }
    int32_t total = o - 4;
    std::memcpy(out, &total, 4);
    return 0;
}
