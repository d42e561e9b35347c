// Program files: reader and writer of the classic and the tagged format.
//
// Classic (formats 0 and 1): a total word count (16 bits, or 0 and a 32-bit
// count), then per segment the words codesz + symsz + 3, codesz, symsz, the
// code and the symbol table, all big-endian.
//
// Tagged (format 2): the magic "KV.PROG\0\r\n", then records of a tag byte,
// a flags byte, a 32-bit big-endian size and the data. Header records (1
// byte order, charset and file size; 4 revision; 3 salt and key digest; 10
// and 11 feature bits; 12 digest; 2 end), then per segment 5 (segment bytes), 7
// (charset), 8 (code), 9 (symbols) and 6 (end). In a keyed file the code
// and symbol blocks are mixed with the digest and the salt: a secured
// program's listing is hidden from the system, but the file is not
// encrypted.
//
// The digest record (tag 12, flags 1: a reader that does not know it skips
// it) holds the SHA-256 of the whole file with the digest's own 32 bytes
// taken as zeros. A reader that finds it checks it before anything else, so
// that a damaged file is refused instead of loading as another program.
// The writer also sets bit 1 (0x02) of record 1's flags to announce the
// digest: a file that announces it but has none (its tag damaged into an
// unknown optional one) is refused too. Readers that do not know the digest
// ignore those flags. Files without it load as before.
//
// REAL constants are 12-digit BCD in files and packed decimals in memory.
// A file is outside input: every size and every chain is checked, and
// whatever does not fit is error 999 with a message, never a wild read.
#pragma once

#include <cstdint>
#include <cstdio>

struct SEGMENT;

constexpr int PROG_FMT_HP260 = 0;
constexpr int PROG_FMT_EXT = 1;
constexpr int PROG_FMT_TAG = 2;
constexpr int PROG_BORDER_BE = 4321;
constexpr int PROG_BORDER_LE = 1234;

struct PROG_STORE_OPTS {
    int fmt;              // PROG_FMT_...
    int border;           // 4321 or 1234
    int charset;          // 0 HP-ROMAN8, 1 ISO 8859-1
    int keyed;
    uint8_t digest[16];
    char rev[8];          // revision text, "" for none
    uint32_t req;         // features a reader must know
    uint32_t opt;         // features a reader may ignore
};

struct PROG_HDR {
    FILE* fp;
    const uint8_t* in;    // the whole file in memory (reading without fp)
    int64_t in_size;      // its bytes
    uint8_t* mem;         // image being built
    int64_t total;        // bytes of the file (writing); 0 while reading
    struct {
        int no;
        char msg[1100];    // long enough for a file name
        const char* file;
        int line;
    } err;
    PROG_STORE_OPTS opts;
    uint8_t salt[2];
    uint32_t hdr_words;
    uint32_t total_words;
    int64_t pos;          // bytes read so far
    int64_t remain;       // bytes of the segment area not yet read
    int key_matched;
    int32_t segs_seen;    // segments read or skipped (0: the main program next)
};

// Reading. `name`, when given, is the file's name for the message of a
// damaged file.
int prog_read_open(FILE* fp, PROG_HDR* h, const char* name = nullptr);
// The same from a file already read into memory (the bytes stay the
// caller's and must outlive the reading). A context that has been opened
// may be copied and the copy read again from the same point.
int prog_read_open_mem(const uint8_t* data, size_t size, PROG_HDR* h, const char* name = nullptr);
int kv__prog_read_segment(PROG_HDR* h, int skip);
// Key digest (a static buffer, cleared by the first prog_key_check or
// prog_key_init that takes it) and the key check (1 match or no key).
const uint8_t* prog_key_digest(const char* key, int len);
int prog_key_check(PROG_HDR* h, const uint8_t* digest);

// Writing.
void prog_store_defaults(PROG_STORE_OPTS* o);
void prog_key_init(PROG_STORE_OPTS* o, const uint8_t* digest);
void prog_set_label(PROG_STORE_OPTS* o, const char* text);
int prog_store_init(PROG_HDR* h, const PROG_STORE_OPTS* o);
int kv__prog_build_image(PROG_HDR* h, FILE* out);

// Diagnostics.
const decltype(PROG_HDR::err)* prog_ctx_err(const PROG_HDR* h);
const PROG_STORE_OPTS* prog_ctx_key(const PROG_HDR* h);

// Clears a context; key material in it is overwritten.
void prog_ctx_clear(PROG_HDR* h);

// The release text written as a file's revision, and the two release
// limits of the "rev" store option (below the first: format 0, below the
// second: format 1).
extern const char prog_release[];
extern const char prog_rev_classic[];
extern const char prog_rev_ext[];
