// Program files: reader and writer (see progread.h for the formats).
#include "progread.h"

#include "codegen.h"
#include "dec.h"
#include "gdebug.h"
#include "kvassert.h"
#include "cryptolib.h"
#include "md5c.h"
#include "progseg.h"

// The loaders digest a file through the direct SHA-256 calls: the EVP
// layer starts libcrypto's providers and reads its configuration first,
// which costs a LOAD more than digesting the file does.

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <unistd.h>

// Loads program segments from a stream or a memory buffer and writes the segment list back out, in
// two classic layouts that count words and one layout of tagged records. An open call fills a
// PROG_HDR with the format, options, key data and the bytes left for segments;
// kv__prog_read_segment then takes one segment per call from the current position, checks it and
// appends it to the program. Storing needs prog_store_init first, which computes the sizes and
// proves the program loadable, then kv__prog_build_image, which relies on those sizes. Position,
// options and the last error travel in the PROG_HDR.
const char prog_release[] = "C.01.00";
const char prog_rev_classic[] = "B.10.00";
const char prog_rev_ext[] = "C.01.00";

static const uint8_t magic[10] = {'K', 'V', '.', 'P', 'R', 'O', 'G', 0, '\r', '\n'};

// A record is a tag byte, a flags byte and a four-byte big-endian payload size, then the payload.
// Bit 0 of the flags marks a record that a reader may skip when it does not know the tag.
enum {
    TAG_HDR = 1, TAG_HDR_END = 2, TAG_KEY = 3, TAG_REV = 4, TAG_SEG = 5,
    TAG_SEG_END = 6, TAG_CHARSET = 7, TAG_CODE = 8, TAG_SYMS = 9,
    TAG_REQ = 10, TAG_OPT = 11, TAG_SUM = 12
};

constexpr uint32_t SUM_BYTES = 32;  // SHA-256
// Flags of record 1: the header holds a checksum record. Readers that do not
// know the checksum ignore the flags of record 1; one that does refuses a
// file that announces the checksum but has none, so that damage to the
// record's own tag cannot turn it into a skipped optional record.
constexpr int HDR_HAS_SUM = 0x02;
// Size in the file of the whole checksum record: 6 bytes of record head and 32 of digest, 38 in
// all.
constexpr int64_t SUM_REC = 6 + SUM_BYTES;

// ---- errors ---------------------------------------------------------------

#define FAIL(h, n, msg) fail_at(h, n, msg, __LINE__)

// Copies the message into the header, cut to fit, so callers may pass a local buffer. The result
// is always -1, which lets a caller write "return FAIL(...)".
static int fail_at(PROG_HDR* h, int n, const char* msg, int line)
{
    h->err.no = n;
    std::snprintf(h->err.msg, sizeof h->err.msg, "%s", msg);
    h->err.file = __FILE__;
    h->err.line = line;
    gdebug_printf('K', 1, "Err %d, %s [%d]", n, msg, line);
    return -1;
}

static void wipe(void* p, size_t n)
{
    // Writing through a volatile pointer keeps the compiler from dropping the clearing of memory
    // that is not read again, such as a buffer about to be freed.
    volatile uint8_t* v = (volatile uint8_t*)p;
    while (n--)
        *v++ = 0;
}

void prog_ctx_clear(PROG_HDR* h)
{
    // Zeroes the pointers too but frees and closes nothing; the stream or buffer behind them stays
    // with the caller.
    wipe(h, sizeof *h);
}

const decltype(PROG_HDR::err)* prog_ctx_err(const PROG_HDR* h) { return &h->err; }
const PROG_STORE_OPTS* prog_ctx_key(const PROG_HDR* h) { return &h->opts; }

// ---- REAL constants: packed decimal <-> 12-digit BCD -------------------------

// The four BCD words of a constant entry's value; rewrites the entry's
// info word (significant digits, exponent form).
static void const_to_bcd(const uint16_t* packed, uint16_t* info, uint16_t* out)
{
    DEC v;
    seg_const_value(packed, &v);
    // Null and zero keep these starting values: one significant digit, exponent 0, no sign, all
    // digits 0.
    int sig = 1, e = 0, neg = 0;
    uint8_t dg[12] = {0};
    if (!dec_is_null(&v) && !dec_is_zero(&v)) {
        int decpt;
        const char* s = dececvt(&v, 12, &decpt, &neg);
        for (int i = 0; i < 12 && s[i]; i++)
            dg[i] = (uint8_t)(s[i] - '0');
        // The exponent is that of the first digit. For 12.5 the digits are 125000000000 and decpt
        // is 2, so e is 1 and sig ends as 3.
        e = decpt - 1;
        for (int i = 0; i < 12; i++)
            if (dg[i])
                sig = i + 1;
    } else {
        neg = 0;
    }
    // Exponent in the upper ten bits as two's complement, sign in bit 0. 12.5 gives 0x0040 and
    // then the digit words 0x1250, 0, 0; an exponent of -1 is stored as 0xffc0.
    out[0] = (uint16_t)(((e & 0x3ff) << 6) | (neg ? 1 : 0));
    for (int w = 0; w < 3; w++)
        out[1 + w] = (uint16_t)(dg[4 * w] << 12 | dg[4 * w + 1] << 8 | dg[4 * w + 2] << 4 | dg[4 * w + 3]);
    // Chooses the exponent form when too many zeros would be needed: 1000000 has e 6 and sig 1,
    // and 6 - 0 is above 4, so it gets the form; 123456 has e 5 and sig 6 and does not. The digit
    // count goes to bits 5 and up, the form to bit 4.
    int digits = e >= 0 ? sig : 1;
    bool expo = e >= 0 ? (e >= 11 || e - (sig - 1) > 4) : (e < -12 || -(e + sig - 1) > 4);
    *info = (uint16_t)((*info & ~0x0ff0) | (digits << 5) | (expo ? 0x10 : 0));
}

static bool bcd_convert(const uint16_t* in, uint16_t* packed);

// The packed words of a BCD constant; false for digits that are not decimal.
// The same constants come again and again (in every subprogram of a file):
// the last conversions are remembered by their words.
static bool bcd_to_const(const uint16_t* in, uint16_t* packed)
{
    // One entry of a direct-mapped cache. The used flag is needed because a key of zero is a
    // possible input and would otherwise match a slot not filled yet.
    struct slot {
        uint64_t key;
        uint16_t packed[4];
        bool used, ok;
    };
    static slot cache[1024];
    uint64_t key = (uint64_t)in[0] << 48 | (uint64_t)in[1] << 32 | (uint64_t)in[2] << 16 | in[3];
    // Folds the higher key bits into the ten index bits. Two constants that share a slot replace
    // each other, which costs a new conversion but gives no wrong value, since the whole key is
    // compared.
    slot& c = cache[(key ^ key >> 17 ^ key >> 40) & 1023];
    if (!c.used || c.key != key) {
        // A refused constant is remembered as well, with ok false. The result goes to the slot and
        // not straight to the caller, so in and packed may be the same words, as fix_symbols
        // passes them.
        c.ok = bcd_convert(in, c.packed);
        c.key = key;
        c.used = true;
    }
    if (c.ok)
        std::memcpy(packed, c.packed, sizeof c.packed);
    return c.ok;
}

static bool bcd_convert(const uint16_t* in, uint16_t* packed)
{
    // Sign-extends the ten-bit exponent: 0x3ff becomes -1, and the range is -512 to 511.
    int e = (in[0] >> 6) & 0x3ff;
    if (e & 0x200)
        e -= 0x400;
    for (int w = 1; w < 4; w++)
        for (int k = 0; k < 16; k += 4)
            if (((in[w] >> k) & 15) > 9)
                return false;
    // The text "%c0.%04x%04x%04xE%d" (sign or blank, the twelve digits,
    // E + 1), built directly: the digits were checked to be decimal.
    char text[48];
    int n = 0;
    text[n++] = (in[0] & 1) ? '-' : ' ';
    text[n++] = '0';
    text[n++] = '.';
    for (int w = 1; w < 4; w++)
        for (int k = 12; k >= 0; k -= 4)
            text[n++] = (char)('0' + ((in[w] >> k) & 15));
    text[n++] = 'E';
    // The text puts the point before the first digit, so the exponent rises by one: 12.5 is stored
    // with exponent 1 and becomes 0.125000000000E2.
    int x = e + 1;
    if (x < 0) {
        text[n++] = '-';
        x = -x;
    }
    // Digits come out lowest first and are then copied in reverse. The do loop runs at least once,
    // so an exponent of 0 still writes one digit.
    char rev[8];
    int nr = 0;
    do
        rev[nr++] = (char)('0' + x % 10);
    while (x /= 10);
    while (nr)
        text[n++] = rev[--nr];
    text[n] = '\0';
    DEC d;
    // A positive number's leading blank is left out of what deccvasc gets, and the length shrinks
    // with it.
    const char* t = text[0] == ' ' ? text + 1 : text;
    if (deccvasc(t, n - (int)(t - text), &d) != DEC_OK)
        return false;
    seg_const_words(&d, packed);
    return true;
}

// ---- reading --------------------------------------------------------------

// The next n bytes of a file in memory, or null (with the error part
// filled) when the file ends before them.
static const uint8_t* mem_take(PROG_HDR* h, uint64_t n)
{
    // The position moves only when all n bytes are there, so it cannot pass in_size and the
    // subtraction cannot go negative. The 64-bit n holds twice a 32-bit word count without
    // wrapping.
    if (n > (uint64_t)(h->in_size - h->pos)) {
        FAIL(h, 999, "Inconsistent file format");
        return nullptr;
    }
    const uint8_t* p = h->in + h->pos;
    h->pos += (int64_t)n;
    return p;
}

// The next n bytes: in memory where they lie, from a stream into buf.
// Null (with the error part filled) when the file ends before them.
static inline const uint8_t* take(PROG_HDR* h, uint8_t* buf, size_t n)
{
    // In memory mode buf stays untouched, so callers must use the returned pointer and not their
    // buffer.
    if (h->in)
        return mem_take(h, n);
    if (n && std::fread(buf, 1, n, h->fp) != n) {
        FAIL(h, 999, "Inconsistent file format");
        return nullptr;
    }
    h->pos += (int64_t)n;
    return buf;
}

// Unlike take, this puts the bytes into the caller's buffer in both modes, for callers that keep
// or change them.
static int rd(PROG_HDR* h, void* buf, size_t n)
{
    if (h->in) {
        const uint8_t* p = mem_take(h, n);
        if (!p)
            return -1;
        if (n)
            std::memcpy(buf, p, n);
        return 0;
    }
    if (n && std::fread(buf, 1, n, h->fp) != n)
        return FAIL(h, 999, "Inconsistent file format");
    h->pos += (int64_t)n;
    return 0;
}

// Skipping in memory past the end of the file is the short file it is;
// a stream may be positioned past its end, and the next read fails.
static int skip_bytes(PROG_HDR* h, uint64_t n)
{
    if (h->in)
        return mem_take(h, n) ? 0 : -1;
    if (n > (uint64_t)INT64_MAX / 2 || std::fseek(h->fp, (long)n, SEEK_CUR) != 0)
        return FAIL(h, 999, "Unexpected seek failure");
    h->pos += (int64_t)n;
    return 0;
}

static uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

struct rec_head {
    int tag, flags;
    uint32_t size;
};

static int rd_rec(PROG_HDR* h, rec_head* r)
{
    uint8_t buf[6];
    const uint8_t* b = take(h, buf, 6);
    if (!b)
        return -1;
    r->tag = b[0];
    r->flags = b[1];
    r->size = be32(b + 2);
    // Payloads are whole 16-bit words. Refusing odd sizes also keeps the position even, so
    // open_tagged can divide it by two exactly.
    if (r->size & 1)
        return FAIL(h, 999, "Inconsistent file format");
    return 0;
}

// Tells the two classic layouts apart by the first word. A nonzero word is itself the program size
// in words; a zero word is followed by a 32-bit size. The bytes 00 00 00 00 9C 40 mean 40000 words
// after a header of 3 words, so remain becomes 80000.
static int open_classic(PROG_HDR* h)
{
    uint8_t b[4];
    if (rd(h, b, 2))
        return -1;
    uint16_t w = be16(b);
    // The short form has only 15 bits for the size, because the top bit marks a binary.
    // init_classic therefore changes to the long form above 32767 words.
    if (w & 0x8000)
        return FAIL(h, 999, "Program contains HP260 binary");
    uint32_t t = w;
    h->opts.fmt = PROG_FMT_HP260;
    h->hdr_words = 1;
    if (w == 0) {
        if (rd(h, b, 4))
            return -1;
        t = be32(b);
        h->opts.fmt = PROG_FMT_EXT;
        h->hdr_words = 3;
    }
    if (t == 0 || t > 0x3fffffff)
        return FAIL(h, 999, "Inconsistent program size");
    h->total_words = t;
    h->remain = 2 * (int64_t)t;
    return 0;
}

// SHA-256 of the first `total` bytes of the stream with the digest's own
// bytes (at `sum_at`) as zeros; false when the stream has not exactly
// `total` bytes or the digest cannot be computed.
static bool file_digest(FILE* fp, uint32_t total, int64_t sum_at, uint8_t* out)
{
    const CryptoLib* lib = crypto_lib();
    if (!lib || std::fseek(fp, 0, SEEK_SET) != 0)
        return false;
    static_assert(SUM_BYTES == SHA256_DIGEST_LENGTH);
    SHA256_CTX c;
    bool ok = lib->SHA256_Init(&c) == 1;
    uint8_t buf[16384];
    // The stream is digested in pieces of up to 16384 bytes, and a short read fails at once.
    for (int64_t at = 0; ok && at < (int64_t)total;) {
        size_t want = (size_t)std::min<int64_t>((int64_t)sizeof buf, (int64_t)total - at);
        size_t got = std::fread(buf, 1, want, fp);
        if (got != want) {
            ok = false;
            break;
        }
        // The part of the digest's bytes that lies in this piece.
        int64_t from = std::max<int64_t>(sum_at, at), to = std::min<int64_t>(sum_at + SUM_BYTES, at + (int64_t)got);
        // The digest may straddle two pieces. With sum_at 16370 the first piece clears its last 14
        // bytes and the second its first 18.
        if (from < to)
            std::memset(buf + (from - at), 0, (size_t)(to - from));
        ok = lib->SHA256_Update(&c, buf, got) == 1;
        at += (int64_t)got;
    }
    // Bytes past the announced end are damage too.
    if (ok && std::fgetc(fp) != EOF)
        ok = false;
    if (ok)
        ok = lib->SHA256_Final(out, &c) == 1;
    crypto_wipe(&c, sizeof c);
    return ok;
}

// The same over a file in memory of `size` bytes.
static bool mem_digest(const uint8_t* data, int64_t size, uint32_t total, int64_t sum_at, uint8_t* out)
{
    // Checked before any arithmetic on the lengths: the digest must lie wholly inside the data, or
    // the last update below would get a negative length turned into a huge one.
    if (size != (int64_t)total || sum_at < 0 || sum_at + SUM_BYTES > (int64_t)total)
        return false;
    const CryptoLib* lib = crypto_lib();
    if (!lib)
        return false;
    static const uint8_t zeros[SUM_BYTES] = {};
    SHA256_CTX c;
    // The caller's buffer is read-only, so its digest bytes cannot be zeroed in place. Feeding the
    // part before, 32 zeros and the part after gives the same hash as one pass over a zeroed copy.
    bool ok = lib->SHA256_Init(&c) == 1 && lib->SHA256_Update(&c, data, (size_t)sum_at) == 1 &&
              lib->SHA256_Update(&c, zeros, SUM_BYTES) == 1 &&
              lib->SHA256_Update(&c, data + sum_at + SUM_BYTES, (size_t)(total - sum_at - SUM_BYTES)) == 1 &&
              lib->SHA256_Final(out, &c) == 1;
    crypto_wipe(&c, sizeof c);
    return ok;
}

// Runs with the position just after the magic. The first record must be TAG_HDR; the others may
// come in any order up to TAG_HDR_END. The checksum is tested only then, and success leaves the
// position at the first segment.
static int open_tagged(PROG_HDR* h, const char* name)
{
    rec_head r;
    uint8_t b[18];
    uint8_t sum[SUM_BYTES];
    int64_t sum_at = -1;
    if (rd_rec(h, &r))
        return -1;
    if (r.tag != TAG_HDR || r.size != 8)
        return FAIL(h, 999, "Inconsistent file format");
    const bool sum_announced = (r.flags & HDR_HAS_SUM) != 0;
    if (rd(h, b, 8))
        return -1;
    h->opts.fmt = PROG_FMT_TAG;
    h->opts.border = be16(b);
    h->opts.charset = be16(b + 2);
    uint32_t total = be32(b + 4);
    if ((h->opts.border != PROG_BORDER_BE && h->opts.border != PROG_BORDER_LE) || h->opts.charset > 1 || (total & 1))
        return FAIL(h, 999, "Inconsistent file format");
    for (;;) {
        if (rd_rec(h, &r))
            return -1;
        if (r.tag == TAG_HDR_END) {
            if (r.size)
                return FAIL(h, 999, "Inconsistent file format");
            break;
        }
        switch (r.tag) {
        case TAG_REV:
            // The size is tested before the read, so the payload fits in b. The conditional keeps
            // the error that rd has already recorded instead of writing a second one over it.
            if (r.size > 8 || rd(h, b, r.size))
                return r.size > 8 ? FAIL(h, 999, "Inconsistent file format") : -1;
            std::memset(h->opts.rev, 0, sizeof h->opts.rev);
            // At most seven bytes are kept, in a field cleared first; a shorter label stays padded
            // with zeros.
            std::memcpy(h->opts.rev, b, r.size < 7 ? r.size : 7);
            break;
        case TAG_KEY:
            // Two salt bytes, then the 16-byte key digest. The digest serves twice: prog_key_check
            // compares it, and unpack_block mixes it with the salt to recover the blocks.
            if (r.size != 18)
                return FAIL(h, 999, "Inconsistent file format");
            if (rd(h, b, 18))
                return -1;
            h->opts.keyed = 1;
            std::memcpy(h->salt, b, 2);
            std::memcpy(h->opts.digest, b + 2, 16);
            break;
        case TAG_REQ:
        case TAG_OPT:
            if (r.size != 4)
                return FAIL(h, 999, "Inconsistent file format");
            if (rd(h, b, 4))
                return -1;
            (r.tag == TAG_REQ ? h->opts.req : h->opts.opt) = be32(b);
            break;
        case TAG_SUM:
            // A second checksum record is refused, since sum_at can name only one place to treat
            // as zeros.
            if (r.size != SUM_BYTES || sum_at >= 0)
                return FAIL(h, 999, "Inconsistent file format");
            // Must be taken before the read, which moves the position past the digest.
            sum_at = h->pos;
            if (rd(h, sum, SUM_BYTES))
                return -1;
            break;
        default:
            // An unknown record stops the load unless its optional bit is set; then its payload is
            // passed over.
            if (!(r.flags & 1))
                return FAIL(h, 999, "Incompatible file revision [HDR-1]");
            if (skip_bytes(h, r.size))
                return -1;
        }
    }
    // The announced total counts the header too, so it cannot be smaller than what has been read
    // already.
    if ((int64_t)total < h->pos)
        return FAIL(h, 999, "Inconsistent program size");
    if (sum_announced && sum_at < 0) {
        char msg[sizeof h->err.msg];
        std::snprintf(msg, sizeof msg, "Program file %s%sis damaged (its checksum is missing)",
                      name ? name : "", name ? " " : "");
        return FAIL(h, 999, msg);
    }
    // A checksum that is present gets verified even when the first record did not announce it.
    if (sum_at >= 0) {
        // Without the library the file cannot be checked: that is not damage.
        if (!crypto_lib()) {
            char msg[sizeof h->err.msg];
            std::snprintf(msg, sizeof msg, "Unable to check program file %s%sfor damage: %s",
                          name ? name : "", name ? " " : "", crypto_lib_error());
            return FAIL(h, 999, msg);
        }
        uint8_t got[SUM_BYTES];
        bool same;
        if (h->in) {
            same = mem_digest(h->in, h->in_size, total, sum_at, got) && std::memcmp(got, sum, SUM_BYTES) == 0;
        } else {
            same = file_digest(h->fp, total, sum_at, got) && std::memcmp(got, sum, SUM_BYTES) == 0;
            // file_digest has read the stream from its start, so the position is put back to the
            // first segment. This comes before the result is judged, and a failure here is
            // reported as a seek failure.
            if (std::fseek(h->fp, (long)h->pos, SEEK_SET) != 0)
                return FAIL(h, 999, "Unexpected seek failure");
        }
        if (!same) {
            char msg[sizeof h->err.msg];
            std::snprintf(msg, sizeof msg, "Program file %s%sis damaged (its checksum does not match)",
                          name ? name : "", name ? " " : "");
            return FAIL(h, 999, msg);
        }
    }
    // From here remain counts only segment bytes; each segment read takes its own announced size
    // off it.
    h->remain = (int64_t)total - h->pos;
    h->hdr_words = (uint32_t)(h->pos / 2);
    h->total_words = (uint32_t)(h->remain / 2);
    return 0;
}

// Expects the stream at its start. A file shorter than ten bytes, or without the magic, is rewound
// and read as classic. The stream is kept in the header for later reads and is not closed here.
int prog_read_open(FILE* fp, PROG_HDR* h, const char* name)
{
    prog_ctx_clear(h);
    prog_store_defaults(&h->opts);
    h->fp = fp;
    uint8_t b[10];
    size_t n = std::fread(b, 1, 10, fp);
    if (n == 10 && std::memcmp(b, magic, 10) == 0) {
        h->pos = 10;
        return open_tagged(h, name);
    }
    if (std::fseek(fp, 0, SEEK_SET) != 0)
        return FAIL(h, 999, "Unexpected seek failure");
    return open_classic(h);
}

// Only the pointer is stored, so the data must stay in place until the last segment has been read.
int prog_read_open_mem(const uint8_t* data, size_t size, PROG_HDR* h, const char* name)
{
    prog_ctx_clear(h);
    prog_store_defaults(&h->opts);
    // A non-null h->in is what selects memory mode. Null data therefore points at this byte with
    // size 0, and the first read fails as a short file instead of turning to a stream that is not
    // there.
    static const uint8_t none = 0;
    h->in = data ? data : &none;
    h->in_size = data ? (int64_t)size : 0;
    if (h->in_size >= 10 && std::memcmp(h->in, magic, 10) == 0) {
        h->pos = 10;
        return open_tagged(h, name);
    }
    return open_classic(h);
}

// Byte-swaps n words of a block read in byte order `border` (and mixed
// with the key when the file is keyed) into host words.
static void unpack_block(const PROG_HDR* h, const uint8_t* src, uint16_t* dst, size_t nwords)
{
    bool keyed = h->opts.keyed;
    if (!keyed) {
        // The plain forms, one simple loop each.
        if (h->opts.border == PROG_BORDER_LE)
            for (size_t i = 0; i < nwords; i++)
                dst[i] = (uint16_t)(src[2 * i + 1] << 8 | src[2 * i]);
        else
            for (size_t i = 0; i < nwords; i++)
                dst[i] = (uint16_t)(src[2 * i] << 8 | src[2 * i + 1]);
        return;
    }
    // The mask restarts with each block and repeats every 16 bytes: word 8 starts at byte 16 and
    // uses digest[0] and salt[0] again. It applies to the bytes as they lie in the file, before
    // they are joined into a word. put_block does the same XOR, so the two undo each other.
    for (size_t i = 0; i < nwords; i++) {
        uint8_t a = src[2 * i], b = src[2 * i + 1];
        if (keyed) {
            size_t j = 2 * i;
            a ^= h->opts.digest[j % 16] ^ h->salt[j % 2];
            b ^= h->opts.digest[(j + 1) % 16] ^ h->salt[(j + 1) % 2];
        }
        dst[i] = h->opts.border == PROG_BORDER_LE ? (uint16_t)(b << 8 | a) : (uint16_t)(a << 8 | b);
    }
}

// Reads a block of nwords words into a new array (null for none).
static int rd_block(PROG_HDR* h, uint32_t nwords, uint16_t** out)
{
    *out = nullptr;
    // An empty block succeeds with a null array, which callers may pass to free.
    if (!nwords)
        return 0;
    if (h->in) {
        // Straight from the file's bytes into the words.
        const uint8_t* src = mem_take(h, 2 * (uint64_t)nwords);
        if (!src)
            return -1;
        uint16_t* w = (uint16_t*)std::malloc(2 * (size_t)nwords);
        if (!w)
            return FAIL(h, 2, "Unable to allocate program segment memory");
        unpack_block(h, src, w, nwords);
        *out = w;
        return 0;
    }
    // A stream needs a second buffer for the raw bytes. Both are allocated before reading, and
    // free accepts whichever one is null.
    uint8_t* raw = (uint8_t*)std::malloc(2 * (size_t)nwords);
    uint16_t* w = (uint16_t*)std::malloc(2 * (size_t)nwords);
    if (!raw || !w) {
        std::free(raw);
        std::free(w);
        return FAIL(h, 2, "Unable to allocate program segment memory");
    }
    if (rd(h, raw, 2 * (size_t)nwords)) {
        std::free(raw);
        std::free(w);
        return -1;
    }
    unpack_block(h, raw, w, nwords);
    wipe(raw, 2 * (size_t)nwords);
    std::free(raw);
    *out = w;
    return 0;
}

// Symbol table read from a file: every entry a sane length inside the
// table, REAL constants converted from BCD.
static int fix_symbols(PROG_HDR* h, uint16_t* st, uint32_t n)
{
    // Walks entries of two head words and a body. The low four bits of the second word give the
    // entry's length in words, head included; its top four bits give the kind, where 0 is a REAL
    // constant of exactly six words.
    for (uint32_t ofs = 0; ofs < n;) {
        if (n - ofs < 2)
            return FAIL(h, 999, "Inconsistent symbol table");
        uint16_t info = st[ofs + 1];
        uint32_t len = info & 0xf;
        // A length of at least 2 also guarantees that the walk moves on, and the upper bound keeps
        // it inside the table.
        if (len == 0 || len < 2 || len > n - ofs)
            return FAIL(h, 999, "Inconsistent symbol table");
        if ((info >> 12) == 0) {
            if (len != 6 || !bcd_to_const(st + ofs + 2, st + ofs + 2))
                return FAIL(h, 999, "Inconsistent symbol table");
            // Drops bits 4 to 11, which include the digit count and exponent form that
            // const_to_bcd puts there for the file.
            st[ofs + 1] = (uint16_t)(info & ~0x0ff0);
        } else {
            // Bits 4 to 8 of other entries are run-time state.
            st[ofs + 1] = (uint16_t)(info & ~0x01f0);
        }
        ofs += len;
    }
    return 0;
}

// Lines of a segment read from a file: numbers 1 to 32767 in rising order
// (the chain itself is checked by seg_verify).
static bool lines_sane(const uint16_t* code, uint32_t n)
{
    int last = 0;
    for (uint32_t i = 0; i < n;) {
        if (n - i < 3)
            return false;
        // A line starts with its number; the low byte of the next word is the line's length in
        // words, at least 3. Starting last at 0 and refusing equal numbers rules out duplicates.
        // Empty code passes.
        int len = code[i + 1] & 0xff, ln = code[i] & LN_MASK;
        if (len < 3 || (uint32_t)len > n - i || ln < 1 || ln <= last)
            return false;
        last = ln;
        i += (uint32_t)len;
    }
    return true;
}

// Turns the code and symbols read into a new segment at the end of the
// program; frees them on failure.
static int new_segment(PROG_HDR* h, uint16_t* code, uint32_t codesz, uint16_t* syms, uint32_t symsz, int charset)
{
    // Takes over both arrays whatever the outcome. The symbols are converted first, because the
    // later checks work on constants in their packed form. Each following test runs only while rc
    // is 0, so the first error is the one reported.
    int rc = fix_symbols(h, syms, symsz);
    if (!rc && !lines_sane(code, codesz))
        rc = FAIL(h, 999, "Inconsistent program file");
    // Every segment after the main program is a subprogram or function:
    // it has lines and at least the symbol of its name.
    if (!rc && h->segs_seen > 1 && (!codesz || !symsz))
        rc = FAIL(h, 999, "Inconsistent program file");
    SEGMENT* seg = nullptr;
    if (!rc && segment_count >= MAX_SEGMENTS)
        rc = FAIL(h, 2, "Too many program segments");
    if (!rc) {
        seg = seg_new(nullptr);
        if (!seg)
            rc = FAIL(h, 2, "Unable to allocate program segment memory");
    }
    if (rc) {
        std::free(code);
        std::free(syms);
        return -1;
    }
    // From here the arrays belong to the segment, so a later failure removes them through
    // kv__del_segment and must not free them directly.
    seg->code = code;
    seg->codesz = seg->codemax = (int32_t)codesz;
    seg_code_gen++;
    sym_bind_gen++;
    seg->symtab = syms;
    seg->symsz = (int32_t)symsz;
    seg->symmax = symsz;
    seg->charset = charset;
    seg->flags = 0;
    if (h->opts.keyed)
        seg->flags |= SEG_SECURED;
    // The key must have been matched by prog_key_check before the segment is read. Without this
    // flag the store routines refuse a secured segment with error 66.
    if (h->opts.keyed && h->key_matched)
        seg->flags |= SEG_KEY_OK;
    if (h->opts.req & 1)
        seg->flags |= SEG_NEWER;
    // The line check runs only after seg_verify has accepted the segment.
    int v = seg_verify(seg);
    // Every line must be one the code generator writes: the interpreter
    // relies on the layout of each statement and on the kind of every
    // symbol it names.
    if (!v && !cg_verify_code(seg))
        v = SEG_BAD_CODE;
    if (v) {
        kv__del_segment(seg);
        return FAIL(h, 999, v == SEG_BAD_SYMTAB ? "Inconsistent symbol table" : "Inconsistent program file");
    }
    return 0;
}

static int read_classic(PROG_HDR* h, int skip)
{
    uint8_t b[6];
    if (h->remain < 6)
        return FAIL(h, 999, "Inconsistent program size");
    if (rd(h, b, 6))
        return -1;
    uint32_t segw = be16(b), codesz = be16(b + 2), symsz = be16(b + 4);
    // The first word holds only the low 16 bits of the segment's size in words. Code 40000 and
    // symbols 30000 make 70003 with the header, stored as 4467. The full size is therefore worked
    // out again from the two counts below.
    if (segw != ((codesz + symsz + 3) & 0xffff))
        return FAIL(h, 999, "Inconsistent segment header");
    int64_t bytes = 2 * ((int64_t)codesz + symsz + 3);
    if (bytes > h->remain)
        return FAIL(h, 999, "Inconsistent program size");
    if ((int)codesz > MAX_CODE_WORDS || (int)symsz > MAX_SYM_WORDS)
        return FAIL(h, 999, "Inconsistent segment header");
    // Takes off the whole segment, its three header words included, whether it is then read or
    // skipped.
    h->remain -= bytes;
    if (skip)
        return skip_bytes(h, 2 * ((uint64_t)codesz + symsz));
    uint16_t *code, *syms;
    if (rd_block(h, codesz, &code))
        return -1;
    // If the symbols fail, the code array already read still belongs to this function and has to
    // be freed here.
    if (rd_block(h, symsz, &syms)) {
        std::free(code);
        return -1;
    }
    return new_segment(h, code, codesz, syms, symsz, 0);
}

static int read_tagged(PROG_HDR* h, int skip)
{
    rec_head r;
    uint8_t b[4];
    // The smallest segment is 16 bytes: a TAG_SEG record of 10 and an empty TAG_SEG_END record of
    // 6.
    if (h->remain < 16)
        return FAIL(h, 999, "Inconsistent program size");
    if (rd_rec(h, &r))
        return -1;
    if (r.tag != TAG_SEG || r.size != 4)
        return FAIL(h, 999, "Inconsistent program file");
    const uint8_t* sb = take(h, b, 4);
    if (!sb)
        return -1;
    uint32_t segbytes = be32(sb);
    if (segbytes & 1)
        return FAIL(h, 999, "Invalid segment size");
    if (segbytes < 16 || (int64_t)segbytes > h->remain)
        return FAIL(h, 999, "Inconsistent program size");
    h->remain -= segbytes;
    // The 10 bytes of the TAG_SEG record have been read already, so only the rest is passed over.
    if (skip)
        return skip_bytes(h, segbytes - 10);
    // Bytes of the segment not yet accounted for. With 100 code words and 50 symbol words the
    // segment has 328 bytes: left starts at 318, is 112 after the code record and 6 after the
    // symbols, and the end record brings it to 0.
    int64_t left = (int64_t)segbytes - 10;
    uint16_t *code = nullptr, *syms = nullptr;
    uint32_t codesz = 0, symsz = 0;
    int charset = h->opts.charset, rc = 0;
    bool have_code = false, have_syms = false;
    for (;;) {
        if (left < 6) {
            rc = FAIL(h, 999, "Invalid segment size");
            break;
        }
        if ((rc = rd_rec(h, &r)))
            break;
        left -= 6;
        // A record may not reach past its own segment, even when the file goes on.
        if ((int64_t)r.size > left) {
            rc = FAIL(h, 999, "Invalid segment size");
            break;
        }
        left -= r.size;
        if (r.tag == TAG_SEG_END) {
            if (r.size)
                rc = FAIL(h, 999, "Inconsistent file format");
            else if (left)
                rc = FAIL(h, 999, "Invalid segment size");
            break;
        }
        if (r.tag == TAG_CHARSET) {
            if (r.size != 2) {
                rc = FAIL(h, 999, "Inconsistent file format");
                break;
            }
            if ((rc = rd(h, b, 2)))
                break;
            // Replaces the file's character set for this segment only; without this record the
            // header's value holds.
            charset = be16(b);
            if (charset > 1) {
                rc = FAIL(h, 999, "Inconsistent file format");
                break;
            }
        } else if (r.tag == TAG_CODE || r.tag == TAG_SYMS) {
            bool isc = r.tag == TAG_CODE;
            // Refusing a second record of a kind keeps the array already read from being
            // overwritten and lost.
            if (isc ? have_code : have_syms) {
                rc = FAIL(h, 999, isc ? "Incompatible program file [SEG-1]" : "Incompatible program file [SEG-2]");
                break;
            }
            uint32_t n = r.size / 2;
            if ((int64_t)n > (isc ? MAX_CODE_WORDS : MAX_SYM_WORDS)) {
                rc = FAIL(h, 999, "Inconsistent file format");
                break;
            }
            if ((rc = rd_block(h, n, isc ? &code : &syms)))
                break;
            (isc ? have_code : have_syms) = true;
            (isc ? codesz : symsz) = n;
        } else if (r.flags & 1) {
            if ((rc = skip_bytes(h, r.size)))
                break;
        } else {
            rc = FAIL(h, 999, "Incompatible file revision [SEG-3]");
            break;
        }
    }
    // Either pointer is null or an array owned here: rd_block sets its output to null before it
    // can fail.
    if (rc) {
        std::free(code);
        std::free(syms);
        return -1;
    }
    return new_segment(h, code, codesz, syms, symsz, charset);
}

int kv__prog_read_segment(PROG_HDR* h, int skip)
{
    if (h->remain <= 0)
        return FAIL(h, 999, "Inconsistent program size");
    // Skipped segments count as well. new_segment uses the count to tell the main program, which
    // may be empty, from the later ones, which may not, so it has to rise before the segment is
    // read.
    h->segs_seen++;
    return h->opts.fmt == PROG_FMT_TAG ? read_tagged(h, skip) : read_classic(h, skip);
}

// ---- keys -----------------------------------------------------------------

// The digest of the last key; cleared as soon as it has been used.
static uint8_t key_buf[16];

// The result points at one shared buffer, so a second call replaces the first digest, and
// prog_key_check or prog_key_init clears it after use. A length of zero or less gives the digest
// of no bytes.
const uint8_t* prog_key_digest(const char* key, int len)
{
    md5_digest(key, len > 0 ? (size_t)len : 0, key_buf);
    return key_buf;
}

int prog_key_check(PROG_HDR* h, const uint8_t* digest)
{
    // A file without a key accepts any digest, null included, and leaves key_matched and the
    // shared buffer as they are.
    if (!h->opts.keyed)
        return 1;
    if (!digest)
        return 0;
    // Collects the differences of all 16 bytes instead of stopping at the first one.
    uint8_t diff = 0;
    for (int i = 0; i < 16; i++)
        diff |= (uint8_t)(digest[i] ^ h->opts.digest[i]);
    // Comes after the comparison, which still reads the buffer. Only the shared buffer is cleared;
    // a digest the caller holds elsewhere stays intact.
    if (digest == key_buf)
        wipe(key_buf, sizeof key_buf);
    if (diff)
        return 0;
    h->key_matched = 1;
    return 1;
}

// ---- store options --------------------------------------------------------

void prog_store_defaults(PROG_STORE_OPTS* o)
{
    wipe(o, sizeof *o);
    o->fmt = PROG_FMT_HP260;
    o->border = PROG_BORDER_BE;
}

void prog_key_init(PROG_STORE_OPTS* o, const uint8_t* digest)
{
    // A null digest turns the key off and clears the old one. Otherwise the digest is copied
    // before the shared buffer it may point at is wiped.
    if (digest) {
        o->keyed = 1;
        std::memcpy(o->digest, digest, 16);
        if (digest == key_buf)
            wipe(key_buf, sizeof key_buf);
    } else {
        o->keyed = 0;
        wipe(o->digest, 16);
    }
}

void prog_set_label(PROG_STORE_OPTS* o, const char* text)
{
    std::memset(o->rev, 0, sizeof o->rev);
    if (text)
        std::strncpy(o->rev, text, 7);
}

// ---- writing --------------------------------------------------------------

// Segments that go into a file: the main program, and every segment of the
// program file proper that keeps its line numbers (a subprogram always has
// lines; an empty one would make the file unreadable).
static bool stored(const SEGMENT* s)
{
    // The main program is stored even without lines, because a reader takes the first segment for
    // the main program.
    return s == root_segment || (s->type == 0 && !s->nln && s->codesz > 0);
}

static bool empty_program()
{
    if (!root_segment)
        return true;
    // A main program without lines is not yet an empty program: one stored subprogram is enough to
    // make it worth a file.
    if (root_segment->codesz > 0)
        return false;
    for (SEGMENT* s = root_segment->link; s; s = s->link)
        if (stored(s))
            return false;
    return true;
}

static uint16_t* file_symbols(const SEGMENT* s);

// The checks the reader makes on every segment, made before anything is
// written: a file that LOAD would refuse is never stored.
static int check_loadable(PROG_HDR* h)
{
    cg_verify_memo memo;
    int n = 0;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        if (!stored(s))
            continue;
        // The n > 0 test mirrors the segs_seen test of new_segment: segments after the first need
        // both code and symbols.
        bool bad = s->codesz > MAX_CODE_WORDS || s->symsz > MAX_SYM_WORDS || !lines_sane(s->code, (uint32_t)s->codesz) ||
                   (n > 0 && (!s->codesz || !s->symsz));
        n++;
        if (!bad && s->symsz) {
            // The symbols as the reader will see them, constants through BCD.
            uint16_t* syms = file_symbols(s);
            if (!syms)
                return FAIL(h, 2, "Unable to allocate program image memory");
            // fix_symbols reports into this throwaway header, so the caller sees the one message
            // that names the segment. Running it on the file copy takes every constant to BCD and
            // back, as a later load would.
            PROG_HDR probe{};
            bad = fix_symbols(&probe, syms, (uint32_t)s->symsz) != 0;
            std::free(syms);
        }
        if (!bad)
            bad = seg_verify(s) != 0 || !cg_verify_code(s);
        if (bad) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "Program segment %s cannot be stored: it would not load again",
                          segname(s));
            return FAIL(h, 999, msg);
        }
    }
    return 0;
}

static int init_classic(PROG_HDR* h)
{
    const PROG_STORE_OPTS& o = h->opts;
    // The classic header has room for nothing but a size, so other byte orders, character sets and
    // required features cannot be recorded and are refused.
    if (o.border != PROG_BORDER_BE)
        return FAIL(h, 999, "Given byte order not supported for this format");
    if (o.charset != 0)
        return FAIL(h, 999, "Given charset not supported for this format");
    if (o.req)
        return FAIL(h, 999, "Program features not supported for this format");
    uint64_t t = 0;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        if (!stored(s))
            continue;
        if ((s->flags & SEG_SECURED) && !(s->flags & SEG_KEY_OK))
            return FAIL(h, 66, "You are not authorized to store this program");
        if (s->flags >= 4)
            return FAIL(h, 999, "Program is not compatible with file format");
        // Three header words per segment: size, code count and symbol count.
        t += (uint64_t)s->codesz + s->symsz + 3;
    }
    if (empty_program())
        return FAIL(h, 46, "You cannot store an empty program");
    // 32768 would set the top bit of the single size word, which open_classic takes for a binary,
    // so larger programs go to the long form. The header size below depends on this choice.
    if (h->opts.fmt == PROG_FMT_HP260 && t > 32767)
        h->opts.fmt = PROG_FMT_EXT;
    h->hdr_words = h->opts.fmt == PROG_FMT_HP260 ? 1 : 3;
    h->total_words = (uint32_t)t;
    h->total = 2 * (int64_t)t + 2 * h->hdr_words;
    return 0;
}

// Must agree byte for byte with what build writes, including its condition for the character set
// record, because the sizes are written ahead of the contents. 100 code words and 50 symbol words
// give 16 + 206 + 106 = 328.
static int64_t seg_bytes(const PROG_HDR* h, const SEGMENT* s)
{
    int64_t n = 16;
    if (s->codesz)
        n += 6 + 2 * (int64_t)s->codesz;
    if (s->symsz)
        n += 6 + 2 * (int64_t)s->symsz;
    if (s->charset != h->opts.charset && (s->charset == 0 || s->charset == 1))
        n += 8;
    return n;
}

static int init_tagged(PROG_HDR* h)
{
    int64_t segs = 0;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        if (!stored(s))
            continue;
        if ((s->flags & SEG_SECURED) && !(s->flags & SEG_KEY_OK))
            return FAIL(h, 66, "You are not authorized to store this program");
        segs += seg_bytes(h, s);
    }
    if (empty_program())
        return FAIL(h, 46, "You cannot store an empty program");
    // 30 is the 10-byte magic, the 14-byte TAG_HDR record and the 6-byte end record; with the
    // checksum record a plain header has 68 bytes. A label adds 14 and a key 24, which makes 106.
    int64_t hdr = 30 + SUM_REC;
    if (h->opts.rev[0])
        hdr += 14;
    if (h->opts.keyed)
        hdr += 24;
    if (h->opts.req)
        hdr += 10;
    if (h->opts.opt)
        hdr += 10;
    h->total = hdr + segs;
    h->hdr_words = (uint32_t)(hdr / 2);
    h->total_words = (uint32_t)(segs / 2);
    return 0;
}

// Has to succeed before kv__prog_build_image, which takes the total size from here. The options
// are copied, so a change from the short to the long classic form shows in h->opts and not in the
// caller's structure.
int prog_store_init(PROG_HDR* h, const PROG_STORE_OPTS* o)
{
    prog_ctx_clear(h);
    if (o)
        h->opts = *o;
    else
        prog_store_defaults(&h->opts);
    for (SEGMENT* s = root_segment; s; s = s->link)
        KV_ASSERT(s == root_segment || !stored(s) || (s->code && s->symtab && s->symsz > 0));
    switch (h->opts.fmt) {
    case PROG_FMT_HP260:
    case PROG_FMT_EXT:
        if (init_classic(h))
            return -1;
        return check_loadable(h);
    case PROG_FMT_TAG:
        if (init_tagged(h))
            return -1;
        return check_loadable(h);
    }
    return FAIL(h, 999, "Illegal program format");
}

// A write cursor over a buffer it does not own. The wider writers all end in u8, so its one
// assertion guards every byte they append, and numbers come out big-endian.
struct image {
    uint8_t* p;
    int64_t n, max;
    void u8(int v) { KV_ASSERT(n < max); p[n++] = (uint8_t)v; }
    void u16(unsigned v) { u8(v >> 8); u8(v & 0xff); }
    void u32(uint32_t v) { u16(v >> 16); u16(v & 0xffff); }
    void rec(int tag, int flags, uint32_t size) { u8(tag); u8(flags); u32(size); }
};

// Appends a block of words in the file's byte order, mixed with the key
// in a keyed tagged file.
static void put_block(PROG_HDR* h, image& im, const uint16_t* w, int32_t n, bool tagged)
{
    int64_t start = im.n;
    bool le = tagged && h->opts.border == PROG_BORDER_LE;
    for (int32_t i = 0; i < n; i++) {
        if (le) {
            im.u8(w[i] & 0xff);
            im.u8(w[i] >> 8);
        } else {
            im.u16(w[i]);
        }
    }
    // Works on the finished bytes, counted from the start of this block, to match unpack_block.
    // The salt must be set by now; build does that while writing the header.
    if (tagged && h->opts.keyed)
        for (int64_t i = 0; i < im.n - start; i++)
            im.p[start + i] ^= (uint8_t)(h->opts.digest[i % 16] ^ h->salt[i % 2]);
}

// A copy of a symbol table with its REAL constants in BCD.
static uint16_t* file_symbols(const SEGMENT* s)
{
    // The two extra bytes keep the request above zero for an empty table, so a null result can
    // only mean that memory ran out. The caller frees the copy.
    uint16_t* c = (uint16_t*)std::malloc(2 * (size_t)s->symsz + 2);
    if (!c)
        return nullptr;
    if (s->symsz)
        std::memcpy(c, s->symtab, 2 * (size_t)s->symsz);
    for (int32_t ofs = 0; ofs < s->symsz;) {
        int len = c[ofs + 1] & 0xf;
        KV_ASSERT(len >= 2 && ofs + len <= s->symsz);
        if ((c[ofs + 1] >> 12) == 0 && len == 6) {
            // The packed words are copied out first because the BCD words go into the same four
            // places. The segment's own table is not changed.
            uint16_t packed[4];
            std::memcpy(packed, c + ofs + 2, sizeof packed);
            const_to_bcd(packed, &c[ofs + 1], c + ofs + 2);
        }
        ofs += len;
    }
    return c;
}

static int build(PROG_HDR* h, image& im)
{
    bool tagged = h->opts.fmt == PROG_FMT_TAG;
    int64_t sum_at = -1;
    if (tagged) {
        for (int i = 0; i < 10; i++)
            im.u8(magic[i]);
        im.rec(TAG_HDR, HDR_HAS_SUM, 8);
        im.u16((unsigned)h->opts.border);
        im.u16((unsigned)h->opts.charset);
        im.u32((uint32_t)h->total);
        if (h->opts.rev[0]) {
            im.rec(TAG_REV, 0, 8);
            // The record has a fixed size of eight bytes, the last one zero, which is what the 14
            // bytes counted in init_tagged stand for.
            for (int i = 0; i < 8; i++)
                im.u8(i < 7 ? h->opts.rev[i] : 0);
        }
        if (h->opts.keyed) {
            // Salt: two bytes of a small generator seeded from the process,
            // the file size and the time.
            uint32_t seed = (uint32_t)getpid() ^ (uint32_t)h->total ^ (uint32_t)std::time(nullptr);
            seed = seed * 1103515245u + 12345u;
            h->salt[0] = (uint8_t)(seed >> 16);
            seed = seed * 1103515245u + 12345u;
            h->salt[1] = (uint8_t)(seed >> 16);
            im.rec(TAG_KEY, 0, 18);
            im.u8(h->salt[0]);
            im.u8(h->salt[1]);
            for (int i = 0; i < 16; i++)
                im.u8(h->opts.digest[i]);
        }
        if (h->opts.req) {
            // No optional bit here, so a reader that does not know this record must refuse the
            // file; the next record carries the bit and may be skipped.
            im.rec(TAG_REQ, 0, 4);
            im.u32(h->opts.req);
        }
        if (h->opts.opt) {
            im.rec(TAG_OPT, 1, 4);
            im.u32(h->opts.opt);
        }
        im.rec(TAG_SUM, 1, SUM_BYTES);
        // Remembers where the digest belongs; zeros hold the place until the whole image is
        // finished.
        sum_at = im.n;
        for (uint32_t i = 0; i < SUM_BYTES; i++)
            im.u8(0);
        im.rec(TAG_HDR_END, 0, 0);
    } else if (h->opts.fmt == PROG_FMT_HP260) {
        im.u16(h->total_words);
    } else {
        im.u16(0);
        im.u32(h->total_words);
    }
    for (SEGMENT* s = root_segment; s; s = s->link) {
        if (!stored(s))
            continue;
        uint16_t* syms = file_symbols(s);
        if (!syms)
            return FAIL(h, 2, "Unable to allocate program image memory");
        if (tagged) {
            im.rec(TAG_SEG, 0, 4);
            im.u32((uint32_t)seg_bytes(h, s));
            if (s->charset != h->opts.charset && (s->charset == 0 || s->charset == 1)) {
                im.rec(TAG_CHARSET, 0, 2);
                im.u16((unsigned)s->charset);
            }
            if (s->codesz) {
                im.rec(TAG_CODE, 0, 2 * (uint32_t)s->codesz);
                put_block(h, im, s->code, s->codesz, true);
            }
            if (s->symsz) {
                im.rec(TAG_SYMS, 0, 2 * (uint32_t)s->symsz);
                put_block(h, im, syms, s->symsz, true);
            }
            im.rec(TAG_SEG_END, 0, 0);
        } else {
            im.u16((unsigned)((s->codesz + s->symsz + 3) & 0xffff));
            im.u16((unsigned)s->codesz);
            im.u16((unsigned)s->symsz);
            put_block(h, im, s->code, s->codesz, false);
            put_block(h, im, syms, s->symsz, false);
        }
        std::free(syms);
    }
    // Catches a difference between the sizes computed by the init functions and the bytes really
    // appended.
    KV_ASSERT(im.n == h->total);
    if (sum_at >= 0) {
        // The digest of the finished image, its own bytes still zero.
        const CryptoLib* lib = crypto_lib();
        if (!lib) {
            char msg[sizeof h->err.msg];
            std::snprintf(msg, sizeof msg, "Unable to compute the program file checksum: %s", crypto_lib_error());
            return FAIL(h, 2, msg);
        }
        SHA256_CTX c;
        // The hash has taken in the whole image, zeros included, before the digest goes over those
        // zeros. The loader gets the same value by treating these bytes as zeros again.
        bool ok = lib->SHA256_Init(&c) == 1 && lib->SHA256_Update(&c, im.p, (size_t)im.n) == 1 &&
                  lib->SHA256_Final(im.p + sum_at, &c) == 1;
        crypto_wipe(&c, sizeof c);
        if (!ok)
            return FAIL(h, 2, "Unable to compute the program file checksum");
    }
    return 0;
}

int kv__prog_build_image(PROG_HDR* h, FILE* out)
{
    KV_ASSERT(h->total > 0);
    h->mem = (uint8_t*)std::malloc((size_t)h->total);
    if (!h->mem)
        return FAIL(h, 2, "Unable to allocate program image memory");
    image im{h->mem, 0, h->total};
    int rc = build(h, im);
    // The image goes out in one piece and only after build has succeeded, so a failure while
    // building leaves the output untouched.
    if (!rc && std::fwrite(h->mem, 1, (size_t)h->total, out) != (size_t)h->total)
        rc = FAIL(h, 90, "write failed");
    // A buffered write may fail only when the buffer is emptied, so flushing here brings such an
    // error into the result.
    if (!rc && std::fflush(out) != 0)
        rc = FAIL(h, 90, "write failed");
    // Reached on success and failure alike once the buffer exists; the pointer is then cleared so
    // the header does not keep a freed address.
    wipe(h->mem, (size_t)h->total);
    std::free(h->mem);
    h->mem = nullptr;
    return rc;
}
