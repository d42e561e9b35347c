// Program segments, symbol names, REAL constants in symbol tables.
#include "progseg.h"
#include "kwcodes.h"

#include "heap.h"
#include "kvassert.h"

#include <cstdio>
#include <cstdlib>
#include <bit>
#include <cstring>
#include <vector>

// Keeps the program's segments in a doubly linked list and reads what their symbol tables and code
// hold: names, REAL constants and the defining statement of the first line. seg_new links segments
// in and kv__del_segment takes them out and frees them; both maintain the root, the last pointer,
// the count and the generation counters together. Names and constants lie in 16-bit words with the
// first byte in the high half, so text and number routines swap bytes on the way in and out.
// seg_verify tests a segment's tables and lines, and a segment that passes meets the assertions
// segname makes about its name entries.
SEGMENT* root_segment = nullptr;
SEGMENT* segment_lru_head = nullptr;
SEGMENT* segment_lru_tail = nullptr;
int32_t segment_count = 0;
// Raised by seg_new, kv__del_segment and seg_leave_all, in the first two even when the call then
// fails. A remembered value that still matches therefore means none of them changed the list
// since.
uint32_t seg_code_gen = 0;
BIND_GEN<true> sym_bind_gen = {0};
BIND_GEN<false> cur_bind_gen = {0};
uint64_t bind_stamp = 1ull << 63;
uint64_t bind_stamp_keep = 1ull << 63;
uint64_t bind_stamp_sym = 1ull << 63;
uint64_t bind_stamp_flip = 0;

void bind_stamp_stop()
{
    bind_stamp_sym = 1;
    bind_stamp_flip = 1;
    bind_stamp_renew_bind();
}
// Last segment of the list that starts at root_segment. Whoever drops the
// whole list by clearing root_segment leaves it stale; seg_new and
// seg_tail therefore trust it only while root_segment is set.
static SEGMENT* segment_last = nullptr;
// Hook that releases a segment's sfa_linep before deletion. While it is null, kv__del_segment
// leaves sfa_linep alone; once it is set, seg_leave_all refuses to work.
void (*seg_sfa_release)(SEGMENT* seg) = nullptr;

// ---- text blocks ----------------------------------------------------------

int text_pack(uint16_t* dst, const char* src, int n)
{
    // The result needs (n + 1) / 2 words in dst. An odd last character gets a zero low byte: "ABC"
    // becomes 0x4142, 0x4300 and the return value is 2.
    KV_ASSERT(n >= 0 && n <= 255);
    int w = 0;
    for (int i = 0; i < n; i += 2, w++) {
        // The cast to uint8_t keeps characters from 0x80 up from sign-extending into the other
        // half of the word.
        uint16_t hi = (uint8_t)src[i];
        uint16_t lo = i + 1 < n ? (uint8_t)src[i + 1] : 0;
        dst[w] = (uint16_t)(hi << 8 | lo);
    }
    return w;
}

void text_unpack(char* dst, const uint16_t* src, int n)
{
    // Eight characters (four words) at a time: the two bytes of every
    // word change places (the words lie in memory low byte first).
    static_assert(std::endian::native == std::endian::little);
    int i = 0;
    // i stays a multiple of 8 here, so i / 2 is a whole word index, and the bound keeps the 8-byte
    // read within the words that hold n characters. The loop below does the remaining 0 to 7
    // characters and writes no terminator.
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, src + i / 2, 8);
        x = ((x >> 8) & 0x00ff00ff00ff00ffull) | ((x & 0x00ff00ff00ff00ffull) << 8);
        std::memcpy(dst + i, &x, 8);
    }
    for (; i < n; i++)
        dst[i] = (char)(i & 1 ? src[i / 2] & 0xff : src[i / 2] >> 8);
}

// ---- segments -------------------------------------------------------------


SEGMENT* seg_from_handle(uint32_t h)
{
    SEGMENT* s = (SEGMENT*)hnd_get(h, HND_SEGMENT);
    if (s)
        seg_check(s);
    return s;
}

// Links a zero-filled segment in behind `after`, or at the end when it is null. In an empty list
// the new segment becomes the root and `after` is not looked at. Returns null at MAX_SEGMENTS,
// without memory or without a handle; the list and the count are then unchanged.
SEGMENT* seg_new(SEGMENT* after)
{
    seg_code_gen++;
    sym_bind_gen++;
    if (segment_count >= MAX_SEGMENTS)
        return nullptr;
    SEGMENT* s = (SEGMENT*)std::calloc(1, sizeof(SEGMENT));
    if (!s)
        return nullptr;
    s->magic = SEGMENT_MAGIC;
    s->handle = hnd_new(s, HND_SEGMENT);
    if (!s->handle) {
        std::free(s);
        return nullptr;
    }
    segment_count++;
    if (!root_segment) {
        root_segment = segment_last = s;
        return s;
    }
    if (!after)
        after = segment_last;
    seg_check(after);
    s->link = after->link;
    s->back = after;
    if (s->link)
        s->link->back = s;
    after->link = s;
    if (segment_last == after)
        segment_last = s;
    return s;
}

SEGMENT* seg_tail()
{
    return root_segment ? segment_last : nullptr;
}

// Abandons the whole list without freeing it, which spares the walk through kv__del_segment. Works
// once per process, and only if no release hook is set and no segment has an sfa_linep. On false
// nothing has changed and the caller still owns the list.
bool seg_leave_all()
{
    static SEGMENT* left = nullptr;  // what the process ends with
    if (seg_sfa_release || left)
        return false;
    for (SEGMENT* s = root_segment; s; s = s->link)
        if (s->sfa_linep)
            return false;
    left = root_segment;
    root_segment = segment_last = nullptr;
    segment_lru_head = segment_lru_tail = nullptr;
    segment_count = 0;
    seg_code_gen++;
    sym_bind_gen++;
    return true;
}

// Unlinks the segment from both lists and frees it with its name, code and symbol table. Returns
// -1, freeing nothing, if the segment is not in the list. After 0 the pointer and the handle are
// dead.
int kv__del_segment(SEGMENT* seg)
{
    seg_check(seg);
    seg_code_gen++;
    sym_bind_gen++;
    // In the list: its predecessor links to it, or it is the root.
    if (seg->back ? seg->back->link != seg : root_segment != seg)
        return -1;
    // Must come before the frees below, while the segment is still whole. The assertion then
    // demands that the hook has reset sfa_linep.
    if (seg->sfa_linep && seg->fname && seg_sfa_release)
        seg_sfa_release(seg);
    KV_ASSERT(seg->sfa_linep == nullptr || !seg->fname || !seg_sfa_release);
    if (seg->type != 0) {
        // A segment alone in the LRU list has neither neighbour, so only the comparison with the
        // head tells it from one that is not in the list.
        bool linked = seg->lru.prev || seg->lru.next || segment_lru_head == seg;
        if (linked) {
            if (seg->lru.prev)
                seg->lru.prev->lru.next = seg->lru.next;
            else
                segment_lru_head = seg->lru.next;
            if (seg->lru.next)
                seg->lru.next->lru.prev = seg->lru.prev;
            else
                segment_lru_tail = seg->lru.prev;
        }
        seg->lru.prev = seg->lru.next = nullptr;
    }
    if (seg->back)
        seg->back->link = seg->link;
    else
        root_segment = seg->link;
    if (seg->link)
        seg->link->back = seg->back;
    // Deleting the only segment leaves segment_last null, since its back is null, and root_segment
    // has become null above.
    if (segment_last == seg)
        segment_last = seg->back;
    segment_count--;
    seg->magic = 0;
    hnd_free(seg->handle);
    std::free(seg->fname);
    std::free(seg->code);
    std::free(seg->symtab);
    std::free(seg);
    return 0;
}


// ---- REAL constants -------------------------------------------------------


DEC* seg_const_value(const uint16_t* packed, DEC* target)
{
    // Shared result for callers that pass no target; the next such call overwrites it.
    static DEC result;
    if (!target)
        target = &result;
    // Every use of a constant unpacks it: the four words at once, the two
    // bytes of each word swapped into byte order (a little-endian host).
    static_assert(std::endian::native == std::endian::little);
    uint64_t k;
    std::memcpy(&k, packed, 8);
    // Example: the word 0x1234 lies in memory as 34 12 and becomes 12 34, the order
    // dec_from_packed is given.
    k = ((k >> 8) & 0x00ff00ff00ff00ffull) | ((k & 0x00ff00ff00ff00ffull) << 8);
    uint8_t b[8];
    std::memcpy(b, &k, 8);
    dec_from_packed(b, 8, target);
    return target;
}

SEG_CONST seg_const_tab[1 << SEG_CONST_BITS];

// Decodes a constant into its slot of the table (replacing whatever other
// constant shared the slot).
const SEG_CONST* seg_const_fill(uint64_t key, SEG_CONST* c)
{
    uint16_t w[4];
    std::memcpy(w, &key, 8);
    seg_const_value(w, &c->d);
    // The key is the raw memory image of the four words, before any byte swap; a lookup has to
    // form it the same way.
    c->key = key;
    c->flags = SEG_CONST_OK;
    c->i = 0;
    const DEC* d = &c->d;
    // A whole number of at most four base-100 digits before the point
    // rounds to itself and fits an INTEGER.
    if (d->dec_sign != DEC_NULL_SIGN && d->dec_ndgts <= d->dec_exp && d->dec_exp <= 4) {
        int32_t v = 0;
        for (int i = 0; i < d->dec_exp; i++)
            v = v * 100 + (i < d->dec_ndgts ? d->dec_dgts[i] : 0);
        c->i = d->dec_sign == DEC_NEG ? -v : v;
        c->flags |= SEG_CONST_INT;
    } else if (d->dec_sign != DEC_NULL_SIGN && d->dec_ndgts == 0) {
        c->flags |= SEG_CONST_INT;  // zero
    }
    return c;
}

void seg_const_pack(const DEC* value, uint8_t* target)
{
    dec_to_packed(value, target, 8);
}

// Inverse of seg_const_value: gives the words as a symbol table stores them, whereas
// seg_const_pack leaves the plain byte sequence.
void seg_const_words(const DEC* value, uint16_t* words)
{
    uint8_t b[8];
    dec_to_packed(value, b, 8);
    for (int i = 0; i < 4; i++)
        words[i] = (uint16_t)(b[2 * i] << 8 | b[2 * i + 1]);
}

// Constant text from the 12 most significant decimal digits (rounded):
// fixed notation when it needs few zeros, else d.dddEe.
char* seg_const_text(const SYMTAB_ENTRY* e, char* buf)
{
    KV_ASSERT(sym_ptype(e->info) == SYM_CONST);
    DEC v;
    seg_const_value(e->data, &v);
    if (v.dec_sign == DEC_NULL_SIGN || v.dec_ndgts == 0) {
        std::strcpy(buf, "0");
        return buf;
    }
    // Decimal digits of 0.d1d2... x 10^e.
    char dg[20];
    // Each base-100 digit gives two decimal ones. 5.25 has the digits 5, 25 and exponent 1: "0525"
    // with ex 2, and without the leading zero "525" with ex 1, that is 0.525 x 10^1.
    int nd = 0;
    for (int i = 0; i < v.dec_ndgts; i++) {
        dg[nd++] = (char)('0' + v.dec_dgts[i] / 10);
        dg[nd++] = (char)('0' + v.dec_dgts[i] % 10);
    }
    int ex = 2 * v.dec_exp;
    int lead = 0;
    if (dg[0] == '0') {
        lead = 1;
        ex--;
    }
    char d[16];
    int n = 0;
    // Twelve digits plus one that decides the rounding; the padding makes sure d[12] is set for
    // short numbers too.
    for (int i = lead; i < nd && n < 13; i++)
        d[n++] = dg[i];
    while (n < 13)
        d[n++] = '0';
    // Round to 12 digits, half away from zero.
    if (d[12] >= '5') {
        int i = 11;
        while (i >= 0 && d[i] == '9')
            d[i--] = '0';
        // All twelve were nines and are now zeros, so the carry makes a new first digit:
        // 999999999999.5 ends as "1" with ex 13 and prints as 1E12.
        if (i < 0) {
            std::memmove(d + 1, d, 11);
            d[0] = '1';
            ex++;
        } else {
            d[i]++;
        }
    }
    n = 12;
    while (n > 0 && d[n - 1] == '0')
        n--;
    char* p = buf;
    if (v.dec_sign == 0)
        *p++ = '-';
    // Fixed notation allows up to five filling zeros before the point: 100000 (n 1, ex 6) stays,
    // 1000000 becomes 1E6. Below 1 it allows four zeros after the point and twelve decimals in
    // all: 0.00001 stays, 0.000001 becomes 1E-6.
    if ((ex >= 1 && ex <= 12 && ex - n <= 5) || (ex >= -4 && ex <= 0 && n - ex <= 12)) {
        if (ex >= 1) {
            for (int i = 0; i < ex; i++)
                *p++ = i < n ? d[i] : '0';
            if (n > ex) {
                *p++ = '.';
                for (int i = ex; i < n; i++)
                    *p++ = d[i];
            }
        } else {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -ex; i++)
                *p++ = '0';
            for (int i = 0; i < n; i++)
                *p++ = d[i];
        }
        *p = '\0';
    } else {
        *p++ = d[0];
        if (n > 1) {
            *p++ = '.';
            for (int i = 1; i < n; i++)
                *p++ = d[i];
        }
        std::sprintf(p, "E%d", ex - 1);
    }
    return buf;
}

// ---- names ----------------------------------------------------------------

char* wordname_to_str(char* buf, const uint16_t* words, int nwords)
{
    // Stops at the first zero byte, so the padding of an odd-length name is dropped. buf needs
    // room for 2 * nwords + 1 characters.
    int n = 0;
    for (int i = 0; i < nwords; i++) {
        char hi = (char)(words[i] >> 8), lo = (char)(words[i] & 0xff);
        if (!hi)
            break;
        buf[n++] = hi;
        if (!lo)
            break;
        buf[n++] = lo;
    }
    buf[n] = '\0';
    return buf;
}

int str_to_wordname(uint16_t* words, const char* name)
{
    int n = (int)std::strlen(name);
    KV_ASSERT(n >= 1 && n <= MAX_SYMBOL_NAME);
    return text_pack(words, name, n);
}

// Writes an entry's listing text to buf and returns 1 if it is a variable with dimensions, else 0.
// Constants and numeric line references have no name words and are handled before the name is
// read.
int symid_to_text(const SEGMENT* seg, uint16_t id, char* buf)
{
    const SYMTAB_ENTRY* e = sym_entry(seg, id);
    int c = sym_ptype(e->info);
    if (c == SYM_CONST) {
        seg_const_text(e, buf);
        return 0;
    }
    if (c == SYM_LREF && sym_lref_type(e->info) == LREF) {
        std::sprintf(buf, "%u", (unsigned)e->data[0]);
        return 0;
    }
    // The entry length counts its two leading words; the rest is the name. The "$" of string
    // variables and string functions is not stored and is added below.
    int nw = sym_len(e->info) - 2;
    KV_ASSERT(nw >= 1 && nw <= (MAX_SYMBOL_NAME + 1) / 2);
    wordname_to_str(buf, e->data, nw);
    if (c == SYM_LREF) {
        if (sym_lref_type(e->info) == LSFUN)
            std::strcat(buf, "$");
        return 0;
    }
    if (c == VT_STRING)
        std::strcat(buf, "$");
    return sym_dims(e->info) != 0;
}

// Finds the first statement word behind the two words that head the first line, an optional symbol
// id and an optional PDROM. Null means there is no such word. The result is bounded by the end of
// the code, not of the line, so seg_verify compares it with the line end itself.
const uint16_t* seg_first_stmt(const SEGMENT* seg)
{
    seg_check(seg);
    if (!seg->code || seg->codesz < 3)
        return nullptr;
    const uint16_t* p = seg->code + 2;
    const uint16_t* end = seg->code + seg->codesz;
    if (p < end && is_symtab_id(*p))
        p++;
    if (p < end && *p == PDROM)
        p++;
    return p < end ? p : nullptr;
}

// Name of the entry `id` as listed in a segment name; kind checked by caller.
static void entry_name(const SEGMENT* seg, uint16_t id, char* out)
{
    const SYMTAB_ENTRY* e = sym_entry(seg, id);
    int nw = sym_len(e->info) - 2;
    KV_ASSERT(nw >= 1 && nw <= (MAX_SYMBOL_NAME + 1) / 2);
    wordname_to_str(out, e->data, nw);
}

static const char* lref_prefix(uint16_t info)
{
    KV_ASSERT(sym_ptype(info) == SYM_LREF);
    switch (sym_lref_type(info)) {
    case LNFUN: return "FN  ";
    case LSFUN: return "FN$ ";
    case LSUB: return "SUB ";
    }
    KV_ASSERT(!"segname: bad name symbol");
    return "";
}

// The root is always "main"; others are named from their first statement, such as "SUB Name" or,
// for a method, "SUB Class:Name". The text is in a static buffer that the next call may overwrite.
// Anything but a definition gives "?main?".
const char* segname(const SEGMENT* seg)
{
    static char buf[80];
    seg_check(seg);
    if (seg == root_segment)
        return "main";
    const uint16_t* st = seg_first_stmt(seg);
    const uint16_t* end = seg->code + seg->codesz;
    if (!st || st + 1 >= end)
        return "?main?";
    char name[32], cls[32];
    switch (st[0]) {
    case KW_DEF_FN:  // DEF FN
    case KW_SUB:  // SUB
        entry_name(seg, st[1], name);
        std::snprintf(buf, sizeof buf, "%s%s", lref_prefix(sym_entry(seg, st[1])->info), name);
        return buf;
    case KW_SUB_2:  // SUB method
    case KW_DEF_FN_2:  // DEF FN method
        KV_ASSERT(st + 2 < end);
        entry_name(seg, st[1], cls);
        entry_name(seg, st[2], name);
        std::snprintf(buf, sizeof buf, "%s%s:%s", lref_prefix(sym_entry(seg, st[2])->info), cls, name);
        return buf;
    }
    return "?main?";
}

// ---- structure check ------------------------------------------------------

// A symbol entry that is sound on its own: known class, fitting length,
// at most six dimensions.
static bool entry_ok(const uint16_t* e, int room)
{
    // Both leading words must be there before the info word is read, and len <= room must hold
    // before e[2] is.
    if (room < 2)
        return false;
    uint16_t info = e[1];
    int c = sym_ptype(info), len = sym_len(info);
    if (len < 2 || len > room)
        return false;
    // Two leading words plus the four of the packed number; a numeric line reference has a single
    // data word, hence 3.
    if (c == SYM_CONST)
        return len == 6;
    if (c == SYM_LREF && sym_lref_type(info) == LREF)
        return len == 3;
    if (c == 2 || c > VT_UTYPE)
        return false;
    if (c != SYM_LREF && sym_dims(info) > 6)
        return false;  // arrays have at most six dimensions
    if (c == SYM_LREF) {
        uint16_t k = sym_lref_type(info);
        if (k != LLABEL && k != LNFUN && k != LSFUN && k != LSUB)
            return false;
    }
    int nw = len - 2;
    // The high byte of the first name word is the first character, so a zero there would be an
    // empty name.
    return nw >= 1 && nw <= (MAX_SYMBOL_NAME + 1) / 2 && (e[2] >> 8) != 0;
}

// Returns 0, SEG_BAD_SYMTAB or SEG_BAD_CODE. The symbol table comes first, because the code check
// relies on the entry starts collected from it.
int seg_verify(const SEGMENT* seg)
{
    seg_check(seg);
    if (seg->symsz < 0 || seg->symsz > MAX_SYM_WORDS || (seg->symsz && !seg->symtab))
        return SEG_BAD_SYMTAB;
    // Entry starts of the table; kept between calls, so that checking the
    // segments of a file does not allocate for each.
    static std::vector<bool> starts;
    starts.assign((size_t)seg->symsz + 1, false);
    // entry_ok guarantees a length of at least 2 within the table, so the walk advances and ends
    // exactly at symsz.
    for (int ofs = 0; ofs < seg->symsz;) {
        if (!entry_ok(seg->symtab + ofs, seg->symsz - ofs))
            return SEG_BAD_SYMTAB;
        starts[(size_t)ofs] = true;
        ofs += sym_len(seg->symtab[ofs + 1]);
    }
    // An id counts only if it points at the start of an entry; an offset into the middle of one
    // would read name or number words as an info word.
    auto is_entry = [&](uint16_t id) { return is_symtab_id(id) && symid_offset(id) < seg->symsz && starts[(size_t)symid_offset(id)]; };
    auto kind_of = [&](uint16_t id) { return seg->symtab[symid_offset(id) + 1] & 0xfe00; };

    if (seg->codesz < 0 || seg->codesz > MAX_CODE_WORDS || (seg->codesz && !seg->code))
        return SEG_BAD_CODE;
    const uint16_t* end = seg->code + seg->codesz;
    for (const uint16_t* p = seg->code; p < end;) {
        // Three words are needed because p[2] is read below. A line length under 3 is refused as
        // well; with 0 the walk would never end.
        if (end - p < 3)
            return SEG_BAD_CODE;
        int n = ln_length(p);
        if (n < 3 || n > end - p)
            return SEG_BAD_CODE;
        if (is_symtab_id(p[2]) && !is_entry(p[2]))
            return SEG_BAD_CODE;
        p += n;
    }
    // The root needs no defining statement, as segname does not read its code.
    if (seg == root_segment)
        return 0;
    const uint16_t* st = seg_first_stmt(seg);
    if (!st)
        return 0;
    // The name operands must lie within the first line, not merely within the code, or words of
    // the next line could pass for a name.
    const uint16_t* lend = seg->code + ln_length(seg->code);
    auto named = [&](int i) {
        if (st + 1 + i >= lend || !is_entry(st[1 + i]))
            return false;
        uint16_t k = (uint16_t)kind_of(st[1 + i]);
        return k == LNFUN || k == LSFUN || k == LSUB;
    };
    switch (st[0]) {
    case KW_DEF_FN:
    case KW_SUB:
        if (!named(0))
            return SEG_BAD_CODE;
        break;
    case KW_SUB_2:
    case KW_DEF_FN_2:
        // For a method st[1] is the class, which only needs a name, and st[2] must be a function
        // or SUB name, as lref_prefix asserts.
        if (st + 2 >= lend || !is_entry(st[1]) || sym_name_words(seg->symtab[symid_offset(st[1]) + 1]) < 1 || !named(1))
            return SEG_BAD_CODE;
        break;
    }
    return 0;
}
