// Data-file record I/O: READ # and PRINT #, the typed items of files with
// records and the plain items of headerless files.
#include "fileio.h"
#include "errcodes.h"
#include "class.h"

#include "basic.h"
#include "decmath.h"
#include "dfbuf.h"
#include "exec.h"
#include "file.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "progseg.h"
#include "sutil.h"

#include <cerrno>
#include <cmath>
#include <new>
#include <cstring>
#include <stdio_ext.h>
#include <string>
#include <vector>

// The current I/O state: loaded from the slot for each statement and
// stored back afterwards.
struct IOCTX {
    int slot;
    FILE* fp;
    int32_t rec, wrd, recl, maxrec, created;
    int amode;      // 0 serial, 1 record, 2 record and word
    int64_t spos;   // where the stream stands, -1 unknown
    int last;       // last stream operation: 0 none, 1 read, 2 write
    int wf;         // a workfile: records of record numbers, recl its record length
    int32_t wbase;  // byte where a workfile's records start
    bool buf;       // a data file read and written through its slot's buffers
    dfb_span view;  // bytes of the file the last read came from
};


static IOCTX io;
// Statements under way that use the state (one nested in another: an FN
// in an item expression, TYP in a subscript).
static int io_depth = 0;
// The block the last statement on each slot read from: the next statement
// goes on reading there without asking the buffers again (its stamp tells
// whether it still holds the file's bytes).
static dfb_span slot_view[SYSFT_SLOTS];

// Forgets the bytes of the last read (another statement's, or before a
// write); changes to the blocks make it stale by themselves.
static void view_drop() { io.view.p = nullptr; }

// Keeps the current state on entry and puts it back on every way out.
// Outside every statement the state holds nothing anyone reads (each
// statement starts from a fresh one), so only a statement nested in
// another keeps and restores the outer one's.
struct io_guard {
    IOCTX saved;
    io_guard()
    {
        if (io_depth > 0) {
            // What the statement under way has written so far reaches the
            // file before anything else is done with it.
            if (io.buf && dfb_on(io.slot))
                dfb_flush(io.slot, false);
            saved = io;
        }
        io_depth++;
        // No slot yet: every statement sets the whole state from its slot
        // (load_slot) before it uses any of it.
        io.slot = -1;
        io.buf = false;
        io.spos = -1;
        view_drop();
    }
    ~io_guard()
    {
        KV_ASSERT(io_depth > 0);
        if (--io_depth == 0) {
            io.slot = -1;
            io.buf = false;
            view_drop();
            return;
        }
        io = saved;
        // The statement that ran inside may have moved the stream.
        io.spos = -1;
        io.last = 0;
        view_drop();
    }
    io_guard(const io_guard&) = delete;
    io_guard& operator=(const io_guard&) = delete;
};

// Record length for positions: headerless files count in 256 bytes.
static int32_t eff_recl() { return io.recl ? io.recl : 256; }

[[gnu::always_inline]] static inline int64_t io_offset()
{
    if (io.wf)
        return io.wbase + (int64_t)io.rec * io.recl + io.wrd;
    if (io.recl == 0)
        return (int64_t)io.rec * 256 + io.wrd;
    return DF_HDR_SZ + (int64_t)io.rec * io.recl + io.wrd;
}

static void io_position(int op)
{
    int64_t off = io_offset();
    if (off == io.spos && op == io.last)
        return;
    // A read that goes on where the stream stands, reading already, needs
    // no seek: a serial READ # would otherwise cost a system call for each
    // statement. The stream itself is asked (a write or a seek elsewhere
    // since, by this statement or another, shows there), and its position
    // comes from the stream's own count.
    // A read a little way ahead of where this statement's reads stand (the
    // rest of a record after its end mark): reading over the gap takes it
    // from the stream's buffer, where a seek costs a system call and, out
    // of the buffer, the read of a whole block.
    if (op == 1 && io.last == 1 && io.spos >= 0 && off > io.spos && off - io.spos <= 4096) {
        char skip[4096];
        size_t gap = (size_t)(off - io.spos);
        if (std::fread(skip, 1, gap, io.fp) == gap) {
            io.spos = off;
            return;
        }
        std::clearerr(io.fp);
    }
    if (op == 1 && __freading(io.fp) && !__fwriting(io.fp) && (int64_t)ftello(io.fp) == off) {
        io.spos = off;
        io.last = op;
        return;
    }
    if (fseeko(io.fp, (off_t)off, SEEK_SET) != 0)
        raise_error(ERR_MEDIUM_OVERFLOW);
    io.spos = off;
    io.last = op;
}

static void advance_records(int32_t L)
{
    while (io.wrd > L) {
        if (io.amode == 1)
            raise_error(ERR_END_OF_RECORD);
        io.rec++;
        io.wrd -= L;
    }
}

[[gnu::always_inline]] static inline void advance(int n)
{
    int32_t L = eff_recl();
    io.wrd += n;
    if (io.wrd > L)
        advance_records(L);
}

static void next_record()
{
    if (io.amode == 1)
        raise_error(ERR_END_OF_RECORD);
    io.rec++;
    io.wrd = 0;
}

// The slot of a buffered statement still holds its file: an item's
// expression may have closed or re-assigned it.
static void buf_check()
{
    if (!dfb_on(io.slot) || sysft[io.slot].fp != io.fp)
        raise_error(ERR_FILE_NOT_ASSIGNED);
}

static bool io_read_more(void* buf, int n);

// Reads n bytes at the position; false at the end of the file (position
// unchanged). Bytes in the block of the last read are copied here, the
// rest is read below.
[[gnu::always_inline]] static inline bool io_read(void* buf, int n)
{
    if (io.buf && io.view.p && io.view.stamp == dfb_changes) {
        int64_t off = io_offset();
        if (off >= io.view.lo && off + n <= io.view.hi) {
            std::memcpy(buf, io.view.p + (off - io.view.lo), (size_t)n);
            advance(n);
            return true;
        }
    }
    return io_read_more(buf, n);
}

static bool io_read_more(void* buf, int n)
{
    if (io.buf) {
        int64_t off = io_offset();
        buf_check();
        int k = dfb_read(io.slot, off, buf, n, &io.view);
        if (k < 0)
            raise_error(ERR_MASS_STORAGE);
        if (k != n)
            return false;
        advance(n);
        return true;
    }
    io_position(1);
    size_t k = std::fread(buf, 1, (size_t)n, io.fp);
    if (k != (size_t)n) {
        bool err = std::ferror(io.fp);
        std::clearerr(io.fp);
        io.spos = -1;
        if (err)
            raise_error(ERR_MASS_STORAGE);
        return false;
    }
    io.spos += n;
    advance(n);
    return true;
}

// The bytes from the position to the end of its record, as far as the
// block of the last read holds them: a pointer to them and their count in
// *n; null when that block does not hold the position.
[[gnu::always_inline]] static inline const uint8_t* rest_at_hand(int* n)
{
    if (!io.buf || !io.view.p || io.view.stamp != dfb_changes)
        return nullptr;
    int64_t off = DF_HDR_SZ + (int64_t)io.rec * io.recl + io.wrd;
    if (off < io.view.lo || off >= io.view.hi)
        return nullptr;
    int64_t k = io.view.hi - off;
    int r = io.recl - io.wrd;
    *n = k < r ? (int)k : r;
    return reinterpret_cast<const uint8_t*>(io.view.p) + (off - io.view.lo);
}

// As rest_at_hand, with the block that holds the position brought in
// first; null where a buffered file's block cannot be had (the end of the
// file, a host error: the general path reads and reports them).
static __attribute__((noinline)) const uint8_t* rest_loaded(int* n)
{
    if (!io.buf || !dfb_on(io.slot) || sysft[io.slot].fp != io.fp)
        return nullptr;
    int64_t off = DF_HDR_SZ + (int64_t)io.rec * io.recl + io.wrd;
    if (!dfb_view(io.slot, off, &io.view))
        return nullptr;
    // The block holds the byte at off.
    int64_t k = io.view.hi - off;
    int r = io.recl - io.wrd;
    *n = k < r ? (int)k : r;
    return reinterpret_cast<const uint8_t*>(io.view.p) + (off - io.view.lo);
}

// The next item of a buffered file where it lies in its block: the
// position moves past end-of-record marks (and a record's last byte) as
// reading the item's type word would, record access stopping at them.
// Returns the item's first byte with the bytes to the end of its record or
// block in *n (at least its type word); null, with the position maybe
// moved on, where the general path must read (a type word across a block
// end, the end of the file, record access at a record's end).
[[gnu::always_inline]] static inline const uint8_t* item_here(int* n)
{
    for (;;) {
        if (io.recl - io.wrd < 2) {
            if (io.amode == 1)
                return nullptr;
            next_record();
            continue;
        }
        const uint8_t* p = rest_at_hand(n);
        if (!p && !(p = rest_loaded(n)))
            return nullptr;
        if (*n < 2)
            return nullptr;
        if ((p[1] & 0x3E) != IT_EOR || io.amode == 1)
            return p;
        next_record();
    }
}

static void io_write_stream(const void* buf, int n);

[[gnu::always_inline]] static inline void io_write(const void* buf, int n)
{
    if (!io.buf)
        return io_write_stream(buf, n);
    view_drop();
    buf_check();
    if (dfb_write(io.slot, io_offset(), buf, n) != 0)
        raise_error(ERR_MEDIUM_OVERFLOW);
    advance(n);
}

static __attribute__((noinline)) void io_write_stream(const void* buf, int n)
{
    // Bytes written around the slot's buffers (a workfile's): what the
    // buffers hold of the file no longer stands.
    if (dfb_on(io.slot))
        dfb_drop(io.slot);
    io_position(2);
    if (std::fwrite(buf, 1, (size_t)n, io.fp) != (size_t)n) {
        std::clearerr(io.fp);
        io.spos = -1;
        raise_error(ERR_MEDIUM_OVERFLOW);
    }
    io.spos += n;
    advance(n);
}

static void put16(uint8_t* p, int v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void write_word(int w)
{
    uint8_t b[2];
    put16(b, w);
    io_write(b, 2);
}

// End-of-record words over the rest of the record.
static void fill_record()
{
    while (io.wrd + 2 <= io.recl)
        write_word(IT_EOR);
}

// ---- item kinds ------------------------------------------------------------------

enum { K_REAL = 1, K_STRING, K_EOF, K_EOR, K_INTEGER, K_SHORT, K_DINTEGER, K_FIRST, K_MID, K_LAST, K_UNKNOWN = 0 };

static int item_kind(int w)
{
    switch (w & 0x3E) {
    case IT_INTEGER:
        return K_INTEGER;
    case IT_DINTEGER:
        return K_DINTEGER;
    case IT_REAL:
        return K_REAL;
    case IT_STRING:
        return K_STRING;
    case IT_SPLIT_FIRST:
        return K_FIRST;
    case IT_SPLIT_MID:
        return K_MID;
    case IT_SPLIT_LAST:
        return K_LAST;
    case IT_EOR:
        return K_EOR;
    case IT_EOF:
        return K_EOF;
    }
    return ((w >> 1) & 7) < 5 ? K_SHORT : K_UNKNOWN;
}

// The next type word; end-of-record marks start the next record, the end
// of the file raises 59 with the position before it.
static int read_tw()
{
    for (;;) {
        if (eff_recl() - io.wrd < 2) {
            next_record();
            continue;
        }
        int32_t rec = io.rec, wrd = io.wrd;
        uint8_t b[2];
        if (!io_read(b, 2))
            raise_error(ERR_END_OF_FILE);
        int w = b[0] << 8 | b[1];
        int k = item_kind(w);
        if (trace_level >= 4)
            std::fprintf(stderr, "TYP = %04x -> %d\n", w, k);
        if (k == K_EOF) {
            io.rec = rec;
            io.wrd = wrd;
            raise_error(ERR_END_OF_FILE);
        }
        if (k == K_EOR) {
            if (io.amode == 1)
                raise_error(ERR_END_OF_RECORD);
            next_record();
            continue;
        }
        return w;
    }
}

// ---- numbers ---------------------------------------------------------------------

// Digit pairs as base-100 digits; 0xFF for a byte that holds no pair of
// decimal digits.
static const struct PAIRS {
    uint8_t v[256];
    uint8_t bcd[256];  // and back: a base-100 digit (0 to 99) as its pair
    PAIRS()
    {
        for (int b = 0; b < 256; b++)
            v[b] = (b >> 4) > 9 || (b & 15) > 9 ? 0xFF : (uint8_t)((b >> 4) * 10 + (b & 15));
        for (int g = 0; g < 256; g++)
            bcd[g] = (uint8_t)((g / 10) << 4 | g % 10);
    }
} pairs;

// The number an item of zero digits reads as: that of the text "0.0E0"
// of its sign. The text of a zero gives the same number whatever its count
// of digits and its exponent, so it is converted once for each sign.
static const DEC& zero_item(int neg)
{
    static const struct zeros {
        DEC z[2];
        zeros()
        {
            int rc = m_from_text("0.0E0", 5, &z[0]);
            rc |= m_from_text("-0.0E0", 6, &z[1]);
            KV_ASSERT(rc == 0);
        }
    } zs;
    return zs.z[neg ? 1 : 0];
}

// The general form of item_digits_dec, for digits that do not start with
// a non-zero digit pair after the shift (they need normalising) and for
// items of more digits than a word holds.
static int item_digits_work(const uint8_t* p, int nbytes, int e, int neg, DEC* d)
{
    // The value is 0.d1d2... x 10^(e+1). On an even power the digit pairs
    // are the base-100 digits as they stand; on an odd one every base-100
    // digit takes the low digit of one pair and the high digit of the next.
    // Normalising then drops leading and trailing zero digits, as reading
    // the number's text would.
    DEC_WORK w;
    std::memset(&w, 0, sizeof w);
    int E = e + 1;
    // Valid pairs are at most 99; a byte that is none has 0xFF, whose top
    // bit the or of them all keeps.
    unsigned any = 0, bad = 0;
    if (E & 1) {
        w.dec_exp = (int16_t)((E + 1) / 2);
        int lo = 0;
        for (int i = 0; i < nbytes; i++) {
            uint8_t b = p[i];
            bad |= pairs.v[b];
            w.dec_dgts[i] = (uint8_t)(lo * 10 + (b >> 4));
            lo = b & 15;
            any |= b;
        }
        w.dec_dgts[nbytes] = (uint8_t)(lo * 10);
        w.dec_ndgts = (uint8_t)(nbytes + 1);
    } else {
        w.dec_exp = (int16_t)(E / 2);
        for (int i = 0; i < nbytes; i++) {
            uint8_t v = pairs.v[p[i]];
            bad |= v;
            w.dec_dgts[i] = v;
            any |= p[i];
        }
        w.dec_ndgts = (uint8_t)nbytes;
    }
    if (bad & 0x80)
        return -1;
    if (!any) {
        *d = zero_item(neg);  // a zero keeps the sign the text gives it
        return 0;
    }
    w.dec_sign = DEC_POS;
    if (w.dec_dgts[0] != 0 && w.dec_ndgts <= DEC_NDIGITS) {
        // Written by a number's own digits: only trailing zero digits to
        // drop (the digits after them are zero already).
        int n = w.dec_ndgts;
        while (n > 0 && w.dec_dgts[n - 1] == 0)
            n--;
        w.dec_ndgts = (uint8_t)n;
        if (w.dec_exp > DEC_MAX_EXP || w.dec_exp < DEC_MIN_EXP)
            return -1;  // beyond the range of a number
    } else if (dec_normalize(&w, 0) != DEC_OK) {
        return -1;  // beyond the range of a number
    }
    std::memcpy(d, &w, sizeof *d);
    d->dec_sign = neg ? DEC_NEG : DEC_POS;
    return 0;
}

// item_digits_dec for items of NB digit pairs (a REAL's 6, a SHORT's 3).
template <int NB>
static inline int item_digits_of(const uint8_t* p, int e, int neg, DEC* d)
{
    static_assert(NB >= 1 && NB <= 7, "digit pairs of a word");
    const int nbytes = NB;
    // The digits as one number of 2 x nbytes decimal nibbles, first digit
    // highest.
    uint64_t x = 0;
    if constexpr (NB == 6) {
        uint32_t hi;
        uint16_t lo;
        std::memcpy(&hi, p, 4);
        std::memcpy(&lo, p + 4, 2);
        x = (uint64_t)__builtin_bswap32(hi) << 16 | __builtin_bswap16(lo);
    } else {
        for (int i = 0; i < nbytes; i++)
            x = x << 8 | p[i];
    }
    if (x == 0) {
        *d = zero_item(neg);  // a zero keeps the sign the text gives it
        return 0;
    }
    // A nibble above 9 carries out of itself when 6 is added to it; the
    // lowest such nibble always does (nothing below it carries), so a carry
    // across any nibble boundary means a digit that is none.
    const int nib = 2 * nbytes;
    const uint64_t six = 0x6666666666666666ull >> (64 - 4 * nib);
    const uint64_t bounds = (0x1111111111111111ull << 4) & ((2ull << (4 * nib)) - 1);
    if (((x + six) ^ x ^ six) & bounds)
        return -1;
    // The value is 0.d1d2... x 10^(e+1). On an even power the digit pairs
    // are the base-100 digits as they stand; on an odd one a zero digit
    // goes in front, and every base-100 digit takes the low digit of one
    // pair and the high digit of the next.
    int E = e + 1, nb = nbytes, exp = E / 2;
    if (E & 1) {
        x <<= 4;
        nb++;
        exp = (E + 1) / 2;
    }
    // Each byte 16h + l becomes the base-100 digit 10h + l.
    uint64_t y = x - 6 * ((x >> 4) & 0x0F0F0F0F0F0F0F0Full);
    if ((y >> (8 * (nb - 1))) == 0)
        return item_digits_work(p, nbytes, e, neg, d);  // a leading zero digit
    if (exp > DEC_MAX_EXP || exp < DEC_MIN_EXP)
        return -1;  // beyond the range of a number
    // Trailing zero digits dropped; the digits after them stay zero.
    int nd = nb - __builtin_ctzll(y) / 8;
    uint64_t be = __builtin_bswap64(y << (8 * (8 - nb)));
    DEC r;
    r.dec_exp = (int16_t)exp;
    r.dec_sign = neg ? DEC_NEG : DEC_POS;
    r.dec_ndgts = (uint8_t)nd;
    static_assert(sizeof r.dec_dgts == 8, "eight base-100 digits");
    std::memcpy(r.dec_dgts, &be, 8);
    *d = r;
    return 0;
}

int item_digits_dec(const uint8_t* p, int nbytes, int e, int neg, DEC* d)
{
    switch (nbytes) {
    case 6:
        return item_digits_of<6>(p, e, neg, d);
    case 3:
        return item_digits_of<3>(p, e, neg, d);
    default:
        return item_digits_work(p, nbytes, e, neg, d);
    }
}

// The digits of a REAL or SHORT item: value d1.d2... x 10^e. Values in the
// range of a number are built from the digits directly; the rest (zero,
// overflow, damaged digits) go through the conversion of their text.
static void decode_digits(const uint8_t* p, int nbytes, int e, int neg, DEC* d)
{
    if (item_digits_dec(p, nbytes, e, neg, d) == 0)
        return;
    char text[48];
    int k = 0;
    if (neg)
        text[k++] = '-';
    for (int i = 0; i < nbytes; i++) {
        int hi = p[i] >> 4, lo = p[i] & 15;
        if (hi > 9 || lo > 9)
            raise_error(ERR_DATA_TYPE);  // not a decimal digit: a damaged item
        text[k++] = (char)('0' + hi);
        if (i == 0)
            text[k++] = '.';
        text[k++] = (char)('0' + lo);
    }
    text[k++] = 'E';
    unsigned ue = (unsigned)e;
    if (e < 0) {
        text[k++] = '-';
        ue = 0u - ue;
    }
    char dg[12];
    int nd = 0;
    do {
        dg[nd++] = (char)('0' + ue % 10);
        ue /= 10;
    } while (ue != 0);
    while (nd > 0)
        text[k++] = dg[--nd];
    num_error(m_from_text(text, k, d));
}

// The item digits of a number that needs no rounding, for items of ND
// digits: its pairs of base-100 digits as one word from the top, moved up
// by the leading zero of a one-digit first one; the item takes the first
// ND digits.
template <int ND>
static inline void item_pairs_of(const DEC* d, int nd, int lead, uint8_t* out)
{
    uint64_t v = 0;
    for (int i = 0; i < nd; i++)
        v = v << 8 | pairs.bcd[d->dec_dgts[i]];
    v <<= 8 * (8 - nd) + 4 * lead;
    v = __builtin_bswap64(v);
    std::memcpy(out, &v, ND / 2);
}

static void item_encode_more(const DEC* d, int ndig, uint8_t* out, int* e, int* neg);

// item_encode_digits for items of NDIG digits (a REAL's 12, a SHORT's 6):
// a number of no more significant digits than the item holds needs no
// rounding: its digits are copied, a first base-100 digit below 10 giving
// one decimal digit. Every other number below.
template <int NDIG>
static inline void item_encode_at(const DEC* d, uint8_t* out, int* e, int* neg)
{
    int lead = d->dec_dgts[0] < 10;
    int nd = d->dec_ndgts;
    if (2 * nd - lead <= NDIG && nd >= 1 && nd <= 8 && !dec_is_null(d)) {
        item_pairs_of<NDIG>(d, nd, lead, out);
        *neg = d->dec_sign == DEC_NEG;
        *e = 2 * d->dec_exp - lead - 1;
        return;
    }
    item_encode_more(d, NDIG, out, e, neg);
}

void item_encode_digits(const DEC* d, int ndig, uint8_t* out, int* e, int* neg)
{
    if (ndig == 12)
        item_encode_at<12>(d, out, e, neg);
    else if (ndig == 6)
        item_encode_at<6>(d, out, e, neg);
    else
        item_encode_more(d, ndig, out, e, neg);
}

static __attribute__((noinline)) void item_encode_more(const DEC* d, int ndig, uint8_t* out, int* e, int* neg)
{
    int decpt = 0;
    *neg = 0;
    if (dec_is_zero(d) || dec_is_null(d)) {
        std::memset(out, 0, (size_t)ndig / 2);
        *e = 0;
        return;
    }
    int lead = d->dec_dgts[0] < 10;
    int nd = d->dec_ndgts;
    if (2 * nd - lead <= ndig) {
        // Each base-100 digit is one digit pair; after a one-digit first
        // one the pairs straddle them: a pair takes the low digit of one
        // and the high digit of the next.
        int nb = ndig / 2;
        if (!lead) {
            for (int i = 0; i < nb; i++)
                out[i] = i < nd ? pairs.bcd[d->dec_dgts[i]] : 0;
        } else {
            for (int i = 0; i < nb; i++) {
                int lo = i < nd ? pairs.bcd[d->dec_dgts[i]] & 15 : 0;
                int hi = i + 1 < nd ? pairs.bcd[d->dec_dgts[i + 1]] >> 4 : 0;
                out[i] = (uint8_t)(lo << 4 | hi);
            }
        }
        *neg = d->dec_sign == DEC_NEG;
        *e = 2 * d->dec_exp - lead - 1;
        return;
    }
    const char* s = m_digits(d, ndig, &decpt, neg);
    char dg[20];
    size_t n = std::strlen(s);
    for (int i = 0; i < ndig; i++)
        dg[i] = i < (int)n ? (char)(s[i] - '0') : 0;
    for (int i = 0; i < ndig / 2; i++)
        out[i] = (uint8_t)(dg[2 * i] << 4 | dg[2 * i + 1]);
    *e = decpt - 1;
}

// Declared type of a numeric item: a variable keeps its type, any other
// expression is REAL.
static int num_item_type(const RES* r)
{
    if (r->id & 0x8000 && r->id <= 0xFFFF) {
        int cls = sym_info(r->id, nullptr, nullptr);
        if (cls == VT_INTEGER || cls == VT_DINTEGER || cls == VT_SHORT || cls == VT_REAL)
            return cls;
    }
    return VT_REAL;
}

[[gnu::always_inline]] static inline void write_number(RES* v, int type)
{
    if (io.recl == 0) {
        uint8_t b[8];
        if (type == VT_INTEGER || type == VT_DINTEGER) {
            int32_t i = mkint(v);
            if (type == VT_INTEGER && (i < -32768 || i > 32767))
                raise_error(ERR_INTEGER_OVERFLOW);
            int n = type == VT_INTEGER ? 2 : 4;
            for (int k = 0; k < n; k++)
                b[k] = (uint8_t)((uint32_t)i >> (8 * k));
            io_write(b, n);
        } else {
            mkreal(v);
            double x;
            num_error(m_to_double(&v->v.d, &x));
            uint64_t u;
            std::memcpy(&u, &x, 8);
            for (int k = 0; k < 8; k++)
                b[k] = (uint8_t)(u >> (8 * k));
            io_write(b, 8);
        }
        return;
    }
    int need = type == VT_DINTEGER ? 6 : type == VT_REAL ? 8 : 4;
    if (io.recl < need)
        raise_error(ERR_RECORD_TOO_SMALL);
    uint8_t b[8];
    if (type == VT_INTEGER || type == VT_DINTEGER) {
        int32_t i = mkint(v);
        if (type == VT_INTEGER && (i < -32768 || i > 32767))
            raise_error(ERR_INTEGER_OVERFLOW);
        if (type == VT_INTEGER) {
            put16(b, IT_INTEGER);
            put16(b + 2, i & 0xFFFF);
        } else {
            put16(b, IT_DINTEGER);
            put16(b + 2, (int)((uint32_t)i >> 16));
            put16(b + 4, i & 0xFFFF);
        }
    } else {
        mkreal(v);
        int e, neg;
        if (type == VT_REAL) {
            item_encode_at<12>(&v->v.d, b + 2, &e, &neg);
            if (e < -512 || e > 511)
                raise_error(ERR_REAL_OVERFLOW);
            put16(b, ((e & 0x3FF) << 6) | IT_REAL | neg);
        } else {
            item_encode_at<6>(&v->v.d, b + 1, &e, &neg);
            if (e < -64 || e > 63)
                raise_error(ERR_SHORT_OVERFLOW);
            b[0] = (uint8_t)(((e & 0x7F) << 1) | neg);
            if (b[1] == 0 && b[2] == 0 && b[3] == 0)
                b[0] = 0;  // zero is four NUL bytes
        }
    }
    if (io.recl - io.wrd < need) {
        if (io.amode == 1)
            raise_error(ERR_END_OF_RECORD);
        fill_record();
        next_record();
    }
    io_write(b, need);
}

static void trace_real(const char* what, const DEC* d)
{
    if (trace_level >= 3) {
        char buf[64];
        m_to_text(d, 14, buf);
        std::fprintf(stderr, "READ: %s = %s\n", what, buf);
    }
}

// Digit bytes that are not decimal: a damaged item, left unread.
static void bad_digits(const uint8_t* p, int n, int32_t rec0, int32_t wrd0)
{
    for (int i = 0; i < n; i++)
        if ((p[i] >> 4) > 9 || (p[i] & 15) > 9) {
            io.rec = rec0;
            io.wrd = wrd0;
            raise_error(ERR_DATA_TYPE);
        }
}

static inline bool read_number_here(RES* ref);

// A number item that lies whole in the block at hand, read in one piece:
// false, with nothing done, for anything else (marks, strings, damaged
// digits, an item across a block or record end), which the general path
// below takes item part by item part.
[[gnu::always_inline]] static inline bool read_number_at(RES* ref)
{
    int32_t rec0 = io.rec, wrd0 = io.wrd;
    if (read_number_here(ref))
        return true;
    io.rec = rec0;
    io.wrd = wrd0;
    return false;
}

// The value of a number item's digits, as decode_digits gives it; false,
// with nothing raised, for digits that are no decimal digits or a value
// beyond the range of a number (the general path reports them).
template <int NB>
static inline bool digits_at(const uint8_t* p, int e, int neg, DEC* d)
{
    return item_digits_of<NB>(p, e, neg, d) == 0;
}

[[gnu::always_inline]] static inline bool read_number_here(RES* ref)
{
    DEC d;
    int n;
    const uint8_t* p = item_here(&n);
    if (!p)
        return false;
    // The item lies within its record: the position stays in it.
    int w = p[0] << 8 | p[1];
    switch (w & 0x3E) {
    case IT_REAL: {
        if (n < 8 || !digits_at<6>(p + 2, (int16_t)w >> 6, w & 1, &d))
            return false;
        io.wrd += 8;
        ass_rval(ref, &d);
        return true;
    }
    case IT_INTEGER:
        if (n < 4)
            return false;
        io.wrd += 4;
        ass_ival(ref, (int16_t)(p[2] << 8 | p[3]));
        return true;
    case IT_DINTEGER:
        if (n < 6)
            return false;
        io.wrd += 6;
        ass_ival(ref, (int32_t)((uint32_t)p[2] << 24 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 8 | p[5]));
        return true;
    }
    if (item_kind(w) != K_SHORT || n < 4 ||
        !digits_at<3>(p + 1, (int8_t)(uint8_t)(p[0] & 0xFE) >> 1, p[0] & 1, &d))
        return false;
    io.wrd += 4;
    ass_rval(ref, &d);
    return true;
}

static void read_number_more(RES* ref);

// A number item into a numeric variable: the usual item, whole in the
// block at hand, is read here; everything else below.
[[gnu::always_inline]] static inline void read_number(RES* ref)
{
    if (io.recl != 0 && trace_level < 3 && read_number_at(ref))
        return;
    read_number_more(ref);
}

static __attribute__((noinline)) void read_number_more(RES* ref)
{
    int t = RES_BASETYPE(ref->type);
    if (io.recl == 0) {
        uint8_t b[8];
        int n = (t == VT_INTEGER) ? 2 : (t == VT_DINTEGER) ? 4 : 8;
        if (!io_read(b, n))
            raise_error(ERR_END_OF_FILE);
        if (n == 2) {
            ass_ival(ref, (int16_t)(b[0] | b[1] << 8));
        } else if (n == 4) {
            ass_ival(ref, (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24));
        } else {
            uint64_t u = 0;
            for (int k = 0; k < 8; k++)
                u |= (uint64_t)b[k] << (8 * k);
            double x;
            std::memcpy(&x, &u, 8);
            DEC d;
            if (!std::isfinite(x) || num_error(m_from_double(x, &d)) != 0) {
                num_error(ERR_INTERMEDIATE_OVERFLOW);
                dec_set_zero(&d);
            }
            ass_rval(ref, &d);
        }
        return;
    }
    int32_t rec0 = io.rec, wrd0 = io.wrd;
    int w = read_tw();
    int k = item_kind(w);
    uint8_t b[6];
    auto more = [&](int n) {
        if (!io_read(b, n)) {
            io.rec = rec0;
            io.wrd = wrd0;
            raise_error(ERR_END_OF_FILE);
        }
    };
    switch (k) {
    case K_INTEGER: {
        more(2);
        int v = (int16_t)(b[0] << 8 | b[1]);
        if (trace_level >= 3)
            std::fprintf(stderr, "READ: integer = %d\n", v);
        ass_ival(ref, v);
        return;
    }
    case K_DINTEGER: {
        more(4);
        int32_t v = (int32_t)((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
        if (trace_level >= 3)
            std::fprintf(stderr, "READ: dinteger = %d\n", v);
        ass_ival(ref, v);
        return;
    }
    case K_REAL: {
        more(6);
        bad_digits(b, 6, rec0, wrd0);
        int e = (int16_t)w >> 6;
        DEC d;
        decode_digits(b, 6, e, w & 1, &d);
        trace_real("real", &d);
        ass_rval(ref, &d);
        return;
    }
    case K_SHORT: {
        more(2);
        uint8_t dg[3] = {(uint8_t)(w & 0xFF), b[0], b[1]};
        bad_digits(dg, 3, rec0, wrd0);
        int eb = w >> 8;
        int e = (int8_t)(uint8_t)(eb & 0xFE) >> 1;
        DEC d;
        decode_digits(dg, 3, e, eb & 1, &d);
        trace_real("short", &d);
        ass_rval(ref, &d);
        return;
    }
    default:
        io.rec = rec0;
        io.wrd = wrd0;
        raise_error(ERR_DATA_TYPE);
    }
}

// ---- strings ---------------------------------------------------------------------

[[gnu::always_inline]] static inline void write_string(const char* s, int n)
{
    if (io.recl == 0) {
        io_write(s, n);
        io_write("\n", 1);
        return;
    }
    if (n > 0xFFFF)
        raise_error(ERR_SUBSTRING);
    int32_t L = io.recl;
    if (L < 6)
        raise_error(ERR_RECORD_TOO_SMALL);
    static const char nul = 0;
    uint8_t h[4];
    if (L - io.wrd < 6) {
        if (io.amode == 1)
            raise_error(ERR_END_OF_RECORD);
        fill_record();
        next_record();
    }
    if (4 + n <= L - io.wrd) {
        put16(h, IT_STRING);
        put16(h + 2, n);
        if (n <= 250) {
            // The item in one piece.
            char item[256];
            std::memcpy(item, h, 4);
            dfb_copy(item + 4, s, n);
            item[4 + n] = 0;
            io_write(item, 4 + n + (n & 1));
            return;
        }
        io_write(h, 4);
        io_write(s, n);
        if (n & 1)
            io_write(&nul, 1);
        return;
    }
    if (io.amode == 1)
        raise_error(ERR_END_OF_RECORD);
    int k = L - io.wrd - 4;
    put16(h, IT_SPLIT_FIRST);
    put16(h + 2, n);
    io_write(h, 4);
    io_write(s, k);
    int rest = n - k;
    s += k;
    for (;;) {
        next_record();
        if (4 + rest <= L) {
            put16(h, IT_SPLIT_LAST);
            put16(h + 2, rest);
            io_write(h, 4);
            io_write(s, rest);
            if (rest & 1)
                io_write(&nul, 1);
            return;
        }
        put16(h, IT_SPLIT_MID);
        put16(h + 2, rest);
        io_write(h, 4);
        io_write(s, L - 4);
        s += L - 4;
        rest -= L - 4;
    }
}

// The bytes of the string item at the position (a file with records).
// Returns false when the item is no string (position before it); the
// total length is checked against maxlen (-1: any) before the bytes are
// read.
static void read_string_bytes(std::string& out, int maxlen, int32_t rec0, int32_t wrd0)
{
    int w = read_tw();
    int k = item_kind(w);
    if (k != K_STRING && k != K_FIRST) {
        io.rec = rec0;
        io.wrd = wrd0;
        raise_error(ERR_DATA_TYPE);
    }
    uint8_t h[4];
    if (!io_read(h, 2)) {
        io.rec = rec0;
        io.wrd = wrd0;
        raise_error(ERR_END_OF_FILE);
    }
    int32_t L = io.recl;
    int total = h[0] << 8 | h[1];
    if (maxlen >= 0 && total > maxlen) {
        io.rec = rec0;
        io.wrd = wrd0;
        raise_error(ERR_SUBSTRING);
    }
    out.clear();
    if (k == K_STRING) {
        if (total > L - io.wrd)
            raise_error(ERR_STRING_NOT_INTACT);  // runs past its record
        out.resize((size_t)total);
        if (!io_read(&out[0], total))
            raise_error(ERR_STRING_NOT_INTACT);
        if (total & 1)
            advance(1);
        return;
    }
    int part = L - io.wrd;
    if (part < 0 || part >= total)
        raise_error(ERR_STRING_NOT_INTACT);
    out.resize((size_t)part);
    if (!io_read(&out[0], part))
        raise_error(ERR_STRING_NOT_INTACT);
    int rest = total - part;
    for (;;) {
        next_record();
        if (!io_read(h, 4))
            raise_error(ERR_STRING_NOT_INTACT);
        int pk = item_kind(h[0] << 8 | h[1]);
        int len = h[2] << 8 | h[3];
        if ((pk != K_MID && pk != K_LAST) || len != rest)
            raise_error(ERR_STRING_NOT_INTACT);
        int n = pk == K_LAST ? rest : L - 4;
        // A record too short to carry a part of the string is damaged too.
        if (n <= 0 || (pk == K_LAST && rest > L - 4) || (pk == K_MID && rest <= L - 4))
            raise_error(ERR_STRING_NOT_INTACT);
        size_t at = out.size();
        out.resize(at + (size_t)n);
        if (!io_read(&out[at], n))
            raise_error(ERR_STRING_NOT_INTACT);
        rest -= n;
        if (pk == K_LAST) {
            if (n & 1)
                advance(1);
            return;
        }
    }
}

static void read_string_more(RES* ref);

// A string item into a string variable or substring: a whole string item
// in the block at hand that the variable holds goes straight into it;
// everything else below.
[[gnu::always_inline]] static inline void read_string(RES* ref)
{
    if (ref->type == VT_STRING && io.recl != 0 && trace_level < 3) {
        int32_t rec0 = io.rec, wrd0 = io.wrd;
        int have;
        if (const uint8_t* p = item_here(&have); p && have >= 4) {
            int total = p[2] << 8 | p[3];
            int n = 4 + total + (total & 1);
            if ((p[1] & 0x3E) == IT_STRING && total <= ref->v.s.plen && n <= have) {
                io.wrd += n;  // within the record
                ass_sval(ref, reinterpret_cast<const char*>(p) + 4, total);
                return;
            }
        }
        io.rec = rec0;
        io.wrd = wrd0;
    }
    read_string_more(ref);
}

static __attribute__((noinline)) void read_string_more(RES* ref)
{
    bool whole = ref->type == VT_STRING;
    int plen = ref->v.s.plen;
    std::string s;
    if (io.recl == 0) {
        io_position(1);
        int c;
        bool any = false;
        size_t taken = 0;
        while ((c = std::fgetc(io.fp)) != EOF) {
            any = true;
            taken++;
            if (c == '\n')
                break;
            if ((int)s.size() < plen)
                s.push_back((char)c);
            else if (whole) {
                io.spos = -1;
                raise_error(ERR_SUBSTRING);
            }
        }
        if (std::ferror(io.fp)) {
            std::clearerr(io.fp);
            io.spos = -1;
            raise_error(ERR_MASS_STORAGE);
        }
        std::clearerr(io.fp);
        if (!any) {
            io.spos = -1;
            raise_error(ERR_END_OF_FILE);
        }
        io.spos += (int64_t)taken;
        advance((int)taken);
    } else {
        read_string_bytes(s, whole ? plen : -1, io.rec, io.wrd);
    }
    if (trace_level >= 3)
        std::fprintf(stderr, "READ: str[%d] = '%*.*s'\n", (int)s.size(), (int)s.size(), (int)s.size(), s.data());
    if (whole) {
        ass_sval(ref, s.data(), (int)s.size());
    } else {
        std::string b((size_t)plen, ' ');
        std::memcpy(&b[0], s.data(), std::min(s.size(), (size_t)plen));
        ass_sval(ref, b.data(), plen);
    }
}

int read_str_item(FILE* fp, int recl, int32_t* rec, int32_t* wrd, char* buf, int size)
{
    KV_ASSERT(size >= 0);
    if (recl < 2 || (recl & 1))
        raise_error(ERR_FILE_TYPE);  // no record length of a data file
    io_guard g;
    io = IOCTX{};
    io.slot = -1;
    io.spos = -1;
    io.fp = fp;
    io.recl = recl;
    io.rec = *rec;
    io.wrd = *wrd;
    std::string s;
    int e = 0;
    err_keep saved;
    jmp_frame fr("string item");
    {
        jmp_save keep(cur_jmp, &fr);
        e = frame_run(fr, [&] { read_string_bytes(s, size, io.rec, io.wrd); });
    }
    *rec = io.rec;
    *wrd = io.wrd;
    if (e == 59) {
        saved.restore();
        return -1;
    }
    if (e)
        raise_error(e);
    std::memcpy(buf, s.data(), s.size());
    return (int)s.size();
}

// ---- statements ------------------------------------------------------------------

[[gnu::always_inline]] static inline void load_slot(int s)
{
    SYSFT& f = sysft[s];
    io.slot = s;
    io.fp = f.fp;
    io.recl = f.recl;
    io.rec = f.rec;
    io.wrd = f.wrd;
    io.maxrec = f.maxrec;
    io.created = f.created;
    io.amode = 0;
    io.spos = -1;
    io.last = 0;
    io.wf = 0;
    io.wbase = 0;
    io.buf = f.recl > 0 && !(f.flags & F_WORKF) && dfb_on(s);
    view_drop();
    if (io.buf) {
        dfb_begin(s);
        if (io_depth <= 1)
            dfb_lost(s);  // what failed before is no failure of this statement
        io.view = slot_view[s];
    }
    if (f.flags & F_WORKF) {
        // The slot keeps the level within the record; here it is bytes.
        io.wf = 1;
        io.wbase = f.recl ? DF_HDR_SZ : 0;
        io.recl = f.wf_recl;
        io.wrd = f.wrd * 4;
        io.maxrec = f.wf_count;
    }
}

// Stores the position back into the slot; a write that raised the count
// of records in use puts the new count into the header on disk. 0 or the
// error of that write.
[[gnu::always_inline]] static inline int store_slot(bool wrote)
{
    SYSFT& f = sysft[io.slot];
    if (f.fp != io.fp)
        return 0;  // closed while the statement ran
    if (io.wf) {
        if (!(f.flags & F_WORKF))
            return 0;
        if (io.amode != 1 && io.wrd >= io.recl) {
            io.rec++;
            io.wrd = 0;
        }
        f.rec = io.rec;
        f.wrd = io.wrd / 4;
        if (wrote) {
            int32_t used = io.rec + (io.wrd ? 1 : 0);
            if (used > f.wf_count)
                f.wf_count = used;
            if (f.wf_state == 0)
                f.wf_state = 1;
        }
        if (trace_level >= 4)
            std::fprintf(stderr, "rec = %d, wrd = %d\n", f.rec, f.wrd);
        return 0;
    }
    int32_t L = eff_recl();
    if (io.amode != 1 && io.wrd >= L) {
        io.rec++;
        io.wrd = 0;
    }
    f.rec = io.rec;
    f.wrd = io.wrd;
    int e = 0;
    if (wrote) {
        int32_t used = io.rec + (io.wrd ? 1 : 0);
        f.flags |= F_HDRCHG;
        if (used > f.maxrec) {
            f.maxrec = used;
            e = sysft_write_count(io.slot);
        }
    }
    if (trace_level >= 4)
        std::fprintf(stderr, "rec = %d, wrd = %d\n", f.rec, f.wrd);
    return e;
}

// The next expression of a statement as an INTEGER (rounded); d gets the
// delimiter after it. The common form, one numeric operand (a constant or
// a variable) just before the delimiter, is read by the operand reader the
// evaluator would run for it, without the evaluator's frame and without
// filling r; symbol access traces come only from the evaluator's way.
[[gnu::always_inline]] static inline int int_operand(RES* r, int* d)
{
    int w = line[2];
    if (line[0] == (uint16_t)KW_VAR_VAL && trace_level < 4 &&
        (w == (int)KW_COMMA || w == (int)KW_SEMICOLON || w == (int)KW_EOL)) {
        line++;
        int n = u_intarg();
        *d = *line++;
        return n;
    }
    *d = xpxa_eval(r);
    return mkint(r);
}

// The next expression of a statement as a record or word number: a
// positive INTEGER; d gets the delimiter after it.
[[gnu::always_inline]] static inline int positive_operand(RES* r, int* d)
{
    int n = int_operand(r, d);
    if (n < 1)
        raise_error(ERR_PARAM_NOT_POSITIVE);
    return n;
}

// The record and level of READ # and PRINT # on a workfile: record r of
// the valid ones (READ # may not go beyond them, PRINT # may add the next
// one) and the record number of level w within it.
static int wf_start(int d, bool print)
{
    SYSFT& f = sysft[io.slot];
    if (f.wf_state == -1)
        raise_error(ERR_WF_INVALID);
    RES r;
    if (d == (int)KW_COMMA) {
        int rn = positive_operand(&r, &d);
        if (!print && rn - 1 >= f.wf_count)
            raise_error(ERR_END_OF_RECORD);
        if (print && rn - 1 > f.wf_count)
            raise_error(ERR_END_OF_FILE);
        io.rec = rn - 1;
        io.wrd = 0;
        io.amode = 1;
        if (d == (int)KW_COMMA) {
            int wn = positive_operand(&r, &d);
            if ((int64_t)(wn - 1) * 4 > io.recl)
                raise_error(ERR_VALUE);
            io.wrd = (wn - 1) * 4;
            io.amode = 2;
        }
    }
    io_position(print ? 2 : 1);
    return d;
}

// A workfile item is one record number (int32, machine byte order); a
// record holds one per level.
static void wf_room()
{
    if (io.wrd + 4 > io.recl) {
        if (io.amode == 1)
            raise_error(ERR_END_OF_RECORD);
        io.rec++;
        io.wrd = 0;
    }
}

static void wf_read_number(RES* ref)
{
    wf_room();
    if (io.rec >= sysft[io.slot].wf_count)
        raise_error(ERR_END_OF_FILE);
    int32_t v;
    if (!io_read(&v, 4))
        raise_error(ERR_END_OF_FILE);
    if (trace_level >= 3)
        std::fprintf(stderr, "READ: dinteger = %d\n", v);
    ass_ival(ref, v);
}

static void wf_write_number(RES* v)
{
    int32_t i = mkint(v);
    if (i <= 0)
        raise_error(ERR_WF_READ_PRINT);
    wf_room();
    io_write(&i, 4);
}

// File number, record and word; positions the stream. Returns the
// delimiter after them.
[[gnu::always_inline]] static inline int io_start(int* fnum, bool print)
{
    RES r;
    int d;
    int n = int_operand(&r, &d);
    if (n < 1 || n > FILE_NUMBERS)
        raise_error(ERR_FILE_NUMBER);
    *fnum = n;
    int s = file_slot(n);
    load_slot(s);
    SYSFT& f = sysft[s];
    if (trace_level >= 4) {
        std::fprintf(stderr, "file = %d, recl = %d, maxrec = %d, created = %d\n", n, f.recl, f.maxrec, f.created);
        std::fprintf(stderr, "rec = %d, wrd = %d\n", f.rec, f.wrd);
    }
    if (print && (f.mode == FM_READONLY || (f.mode == FM_UPDATE && !(f.flags & F_LOCKED))))
        raise_error(ERR_CONFLICTING_MODE);
    if (io.wf)
        return wf_start(d, print);
    if (d == (int)KW_COMMA) {
        int rn = positive_operand(&r, &d);
        int32_t top = io.created > io.maxrec ? io.created : io.maxrec;
        if (io.recl && rn - 1 > top)
            raise_error(ERR_END_OF_FILE);
        io.rec = rn - 1;
        io.wrd = 0;
        io.amode = 1;
        if (d == (int)KW_COMMA) {
            int wn = positive_operand(&r, &d);
            int64_t w = io.recl ? 2 * ((int64_t)wn - 1) : (int64_t)wn - 1;
            if (w > eff_recl())
                raise_error(ERR_VALUE);
            io.wrd = (int32_t)w;
            io.amode = 2;
        }
    }
    if (io.buf)
        return d;  // positions are explicit
    if (!print && f.mode == FM_UPDATE && !(f.flags & F_LOCKED))
        std::fflush(io.fp);
    io_position(print ? 2 : 1);
    return d;
}

static void array_items(const RES* a, bool print)
{
    int t = RES_BASETYPE(a->type);
    if (io.wf && t == VT_STRING)
        raise_error(ERR_WF_READ_PRINT);
    for (int i = 0; i < a->v.a.count; i++) {
        int32_t cell = a->v.a.data + i * a->v.a.esize;
        RES e{};
        e.id = 0;
        if (t == VT_STRING) {
            e.type = VT_STRING;
            e.v.s.plen = a->v.a.slen;
            e.v.s.cell = cell;
            e.v.s.len = (int32_t)memory[cell];
            e.v.s.bofs = 0;
            if (print)
                write_string(res_chars(&e), e.v.s.len);
            else
                read_string(&e);
        } else if (print) {
            u_load(t, cell, &e);
            if (io.wf)
                wf_write_number(&e);
            else
                write_number(&e, t);
        } else {
            e.type = t | POINTER;
            e.v.cell = cell;
            if (io.wf)
                wf_read_number(&e);
            else
                read_number(&e);
        }
    }
}

static void print_item_more(RES* r);

// An item that is one string or number of a data file is written here;
// typed records, arrays and the items of workfiles below.
[[gnu::always_inline]] static inline void print_item(RES* r)
{
    if (!(r->type & (RES_OBJECT | ARRAY)) && !io.wf) {
        int t = RES_BASETYPE(r->type);
        if (t == VT_STRING || t == RSTRING)
            write_string(res_chars(r), r->v.s.len);
        else
            write_number(r, num_item_type(r));
        return;
    }
    print_item_more(r);
}

static __attribute__((noinline)) void print_item_more(RES* r)
{
    if (io.wf && (r->type & RES_OBJECT))
        raise_error(ERR_WF_READ_PRINT);
    if (r->type & RES_OBJECT) {
        // A typed record: field by field.
        for (int i = 0, n = cls_member_count(r); i < n; i++) {
            RES m;
            cls_member_res(r, i, &m);
            print_item(&m);
        }
        return;
    }
    if (r->type & ARRAY) {
        array_items(r, true);
        return;
    }
    int t = RES_BASETYPE(r->type);
    if (io.wf) {
        if (t == VT_STRING || t == RSTRING)
            raise_error(ERR_WF_READ_PRINT);
        wf_write_number(r);
        return;
    }
    if (t == VT_STRING || t == RSTRING) {
        write_string(res_chars(r), r->v.s.len);
        return;
    }
    write_number(r, num_item_type(r));
}

static void read_item_more(RES* r);

// A target that is one string or numeric variable of a data file is read
// here; typed records, arrays and workfiles below.
[[gnu::always_inline]] static inline void read_item(RES* r)
{
    if (!(r->type & (RES_OBJECT | ARRAY)) && !io.wf) {
        int t = RES_BASETYPE(r->type);
        if (t == VT_STRING || t == RSTRING)
            read_string(r);
        else
            read_number(r);
        return;
    }
    read_item_more(r);
}

static __attribute__((noinline)) void read_item_more(RES* r)
{
    if (io.wf && (r->type & RES_OBJECT))
        raise_error(ERR_WF_READ_PRINT);
    if (r->type & RES_OBJECT) {
        for (int i = 0, n = cls_member_count(r); i < n; i++) {
            RES m;
            cls_member_res(r, i, &m);
            read_item(&m);
        }
        return;
    }
    if (r->type & ARRAY) {
        array_items(r, false);
        return;
    }
    int t = RES_BASETYPE(r->type);
    if (io.wf && (t == VT_STRING || t == RSTRING))
        raise_error(ERR_WF_READ_PRINT);
    if (t == VT_STRING || t == RSTRING)
        read_string(r);
    else if (io.wf)
        wf_read_number(r);
    else
        read_number(r);
}

// Runs the statement body in the I/O frame: the state is stored back in
// every case; an end of file goes to the number's ON END # handler.
template <class Body>
static int io_run(bool print, Body&& body)
{
    io_guard g;
    int fnum = 0;
    err_keep saved;
    jmp_frame fr("file io");
    int e;
    {
        jmp_save keep(cur_jmp, &fr);
        e = frame_run(fr, [&] { body(&fnum); });
    }
    if (io.slot >= 0) {
        // The bytes first, then the count that covers them. When the bytes
        // did not all reach the file the count is not raised: it never
        // covers a record that is not there.
        int we = 0;
        bool lost = false;
        // The slot still holds the statement's buffered file (storing the
        // position and the count below closes nothing).
        bool live = io.buf && dfb_on(io.slot) && sysft[io.slot].fp == io.fp;
        if (live && !dfb_idle(io.slot)) {
            if (dfb_flush(io.slot) != 0)
                we = errno2err(errno, ERR_MEDIUM_OVERFLOW);
            lost = dfb_lost(io.slot);
        }
        int se = store_slot(print && !lost);
        if (live)
            slot_view[io.slot] = io.view;
        if (!we)
            we = se;
        if (!e)
            e = we;
    }
    if (e == 59 && fnum >= 1 && filetab[fnum - 1].end_kind) {
        FILETAB& t = filetab[fnum - 1];
        saved.restore();
        return on_intr(t.end_kind, t.end_target, t.end_seg, 0) ? ERR_ON_LINE : 0;
    }
    if (e)
        raise_error(e);
    return 0;
}

// Whether the element at l (its code word first) is of an array symbol
// whose subscripts are all symbols, just before an item's delimiter: such
// an element is read by its operand handler, and no temporary of the
// evaluator is read.
[[gnu::always_inline]] static inline bool symbol_element_item(const uint16_t* l)
{
    int count = l[2];
    if (!(l[1] & 0x8000) || count < 1 || count > 6)
        return false;
    for (int i = 0; i < count; i++)
        if (!(l[3 + i] & 0x8000))
            return false;
    int d = l[3 + count];
    return d == (int)KW_COMMA || d == (int)KW_SEMICOLON || d == (int)KW_EOL;
}

// The next READ # target; returns the delimiter after it. The common
// forms, one variable or one element just before the delimiter,
// are referenced by the operand reader the evaluator would run for them,
// without the evaluator's frame; symbol access traces come only from the
// evaluator's way.
static int read_target(RES* r)
{
    int t = line[0], w = line[2];
    if ((t == (int)KW_SVAR || t == (int)KW_VAR_REF) && trace_level < 4 &&
        (w == (int)KW_COMMA || w == (int)KW_SEMICOLON || w == (int)KW_EOL)) {
        line++;
        if (t == (int)KW_SVAR)
            u_svar(r);
        else
            u_var_ref(r);
        return *line++;
    }
    if ((t == (int)KW_SAELEM || t == (int)KW_AELEM_REF) && trace_level < 4 && symbol_element_item(line)) {
        line++;
        if (t == (int)KW_SAELEM)
            u_saelem(r);
        else
            u_aelem_ref(r);
        return *line++;
    }
    return xpxa_eval(r);
}

int xread_hash(int)
{
    return io_run(false, [](int* fnum) {
        int d = io_start(fnum, false);
        if (d == (int)KW_EOL)
            return;
        KV_ASSERT(d == (int)KW_SEMICOLON);
        for (;;) {
            RES r;
            d = read_target(&r);
            read_item(&r);
            if (d == (int)KW_EOL)
                return;
        }
    });
}

// The next PRINT # item; returns the delimiter after it. The common
// forms, one variable (a constant's symbol too) or one element of an
// array symbol whose subscripts are symbols, just before the delimiter,
// are read by the operand reader the evaluator would run for them, without
// the evaluator's frame; symbol access traces come only from the
// evaluator's way.
[[gnu::always_inline]] static inline int print_source(RES* r)
{
    const unsigned t = line[0];
    static_assert(KW_SAELEM < KW_AELEM_VAL && KW_AELEM_VAL < KW_SVAR && KW_SVAR < KW_VAR_VAL);
    if (t - KW_SAELEM <= KW_VAR_VAL - KW_SAELEM && trace_level < 4) {
        if (t == KW_SVAR || t == KW_VAR_VAL) {
            int d = line[2];
            if ((line[1] & 0x8000) && (d == (int)KW_COMMA || d == (int)KW_SEMICOLON || d == (int)KW_EOL)) {
                line++;
                if (t == KW_SVAR)
                    u_svar(r);
                else
                    u_var_val(r);
                return *line++;
            }
        } else if ((t == KW_SAELEM || t == KW_AELEM_VAL) && symbol_element_item(line)) {
            line++;
            if (t == KW_SAELEM)
                u_saelem(r);
            else
                u_aelem_val(r);
            return *line++;
        }
    }
    return xpxa_eval(r);
}

int xprint_hash(int)
{
    return io_run(true, [](int* fnum) {
        int d = io_start(fnum, true);
        bool items = false, end = false;
        if (d == (int)KW_SEMICOLON) {
            for (;;) {
                if (*line == KW_END_WORD) {
                    line++;
                    end = true;
                    d = *line++;
                    break;
                }
                RES r;
                d = print_source(&r);
                print_item(&r);
                items = true;
                if (d == (int)KW_END_WORD) {
                    end = true;
                    d = *line++;
                }
                if (d == (int)KW_EOL)
                    break;
            }
        }
        KV_ASSERT(d == (int)KW_EOL);
        if (io.recl == 0 || io.wf)
            return;  // no marks
        // Marks go where the items ended; the position stays there.
        int32_t rec = io.rec, wrd = io.wrd;
        if (end) {
            if (io.wrd >= io.recl) {
                if (io.amode == 1)
                    return;
                io.rec++;
                io.wrd = 0;
            }
            write_word(IT_EOF);
        } else if (io.amode != 2 && (io.wrd != 0 || !items) && io.wrd < io.recl) {
            write_word(IT_EOR);
        }
        io.rec = rec;
        io.wrd = wrd;
    });
}

int io_peek(int s, int skip_eor, int* slen)
{
    *slen = -1;
    io_guard g;
    load_slot(s);
    int kind = 3;
    err_keep saved;
    jmp_frame fr("file peek");
    int e;
    {
        jmp_save keep(cur_jmp, &fr);
        e = frame_run(fr, [&] {
            for (;;) {
                if (io.recl - io.wrd < 2) {
                    io.rec++;
                    io.wrd = 0;
                    continue;
                }
                int32_t rec = io.rec, wrd = io.wrd;
                uint8_t b[4];
                if (!io_read(b, 2))
                    return;
                int w = b[0] << 8 | b[1];
                int k = item_kind(w);
                if (k == K_EOR && skip_eor) {
                    io.rec++;
                    io.wrd = 0;
                    sysft[s].rec = io.rec;
                    sysft[s].wrd = 0;
                    continue;
                }
                kind = k ? k : 0;
                if (k == K_STRING || k == K_FIRST || k == K_MID || k == K_LAST) {
                    if (io_read(b + 2, 2))
                        *slen = b[2] << 8 | b[3];
                }
                io.rec = rec;
                io.wrd = wrd;
                return;
            }
        });
    }
    if (e && e != 59)
        raise_error(e);
    if (e)
        saved.restore();
    return kind;
}
