// Character-set names and the HP-ROMAN8 / ISO 8859-1 maps.
#include "charset.h"

#include <cerrno>
#include <cstring>

// Resolves character-set names to ids and translates text between the two sets one byte at a time
// through 256-entry tables. The upper-case tables are compile-time constants, while the conversion
// tables are filled on first use from a single list of ISO bytes, the reverse direction being
// derived by inverting it. The copy and map functions pick a table by the pair of ids and refuse
// an unusable pair before touching the output. No length ever changes, since one byte always
// yields one byte.
const CHARSET_NAME charset_names[] = {
    {"HPROMAN8", "roman8", CHARSET_ROMAN8, "hp-roman8"},
    {"HP-ROMAN8", "roman8", CHARSET_ROMAN8, "hp-roman8"},
    {"ROMAN8", "roman8", CHARSET_ROMAN8, "hp-roman8"},
    {"ISO8859/1", "iso88591", CHARSET_ISO88591, "iso-8859-1"},
    {"ISO88591", "iso88591", CHARSET_ISO88591, "iso-8859-1"},
    {"ISO8859-1", "iso88591", CHARSET_ISO88591, "iso-8859-1"},
    {"ISO-8859-1", "iso88591", CHARSET_ISO88591, "iso-8859-1"},
};
const int charset_name_count = sizeof charset_names / sizeof charset_names[0];

// Handles ASCII letters alone, whatever the locale; being constexpr, it can also fill the
// compile-time maps.
static constexpr int upper_ascii(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// A null name gives -1. The inner loop stops at the first difference or at the end of the table
// name, so it never runs past the end of the shorter string; requiring both to end there rejects
// prefixes such as "ROMAN" and longer names such as "ROMAN8X".
int charset_lookup(const char* name)
{
    if (!name) return -1;
    for (int i = 0; i < charset_name_count; i++) {
        const char* a = charset_names[i].cs_name;
        const char* b = name;
        while (*a && upper_ascii((unsigned char)*a) == upper_ascii((unsigned char)*b)) {
            a++;
            b++;
        }
        if (*a == 0 && *b == 0) return charset_names[i].cs_id;
    }
    return -1;
}

// ISO 8859-1 byte of each HP-ROMAN8 byte 0xA0 to 0xFF.
static const unsigned char roman8_to_iso_hi[96] = {
    0x20, 0xC0, 0xC2, 0xC8, 0xCA, 0xCB, 0xCE, 0xCF, 0x27, 0x60, 0x88, 0xA8, 0x98, 0xD9, 0xDB, 0xA3,
    0xAF, 0xDD, 0xFD, 0xB0, 0xC7, 0xE7, 0xD1, 0xF1, 0xA1, 0xBF, 0xA4, 0xA3, 0xA5, 0xA7, 0x83, 0xA2,
    0xE2, 0xEA, 0xF4, 0xFB, 0xE1, 0xE9, 0xF3, 0xFA, 0xE0, 0xE8, 0xF2, 0xF9, 0xE4, 0xEB, 0xF6, 0xFC,
    0xC5, 0xEE, 0xD8, 0xC6, 0xE5, 0xED, 0xF8, 0xE6, 0xC4, 0xEC, 0xD6, 0xDC, 0xC9, 0xEF, 0xDF, 0xD4,
    0xC1, 0xC3, 0xE3, 0xD0, 0xF0, 0xCD, 0xCC, 0xD3, 0xD2, 0xD5, 0xF5, 0x8A, 0x9A, 0xDA, 0x9F, 0xFF,
    0xDE, 0xFE, 0xB7, 0xB5, 0xB6, 0xBE, 0x2D, 0xBC, 0xBD, 0xAA, 0xBA, 0xAB, 0x20, 0xBB, 0xB1, 0x20,
};

// HP-ROMAN8 letters beyond ASCII and their capitals.
static constexpr unsigned char roman8_upper_pairs[][2] = {
    {0xB2, 0xB1}, {0xB5, 0xB4}, {0xB7, 0xB6}, {0xC0, 0xA2}, {0xC1, 0xA4}, {0xC2, 0xDF},
    {0xC3, 0xAE}, {0xC4, 0xE0}, {0xC5, 0xDC}, {0xC6, 0xE7}, {0xC7, 0xED}, {0xC8, 0xA1},
    {0xC9, 0xA3}, {0xCA, 0xE8}, {0xCB, 0xAD}, {0xCC, 0xD8}, {0xCD, 0xA5}, {0xCE, 0xDA},
    {0xCF, 0xDB}, {0xD1, 0xA6}, {0xD4, 0xD0}, {0xD5, 0xE5}, {0xD6, 0xD2}, {0xD7, 0xD3},
    {0xD9, 0xE6}, {0xDD, 0xA7}, {0xE2, 0xE1}, {0xE4, 0xE3}, {0xEA, 0xE9}, {0xEC, 0xEB},
    {0xEF, 0xEE}, {0xF1, 0xF0},
};

struct upper_maps {
    unsigned char roman8[256];
    unsigned char iso[256];
    constexpr upper_maps() : roman8(), iso()
    {
        for (int c = 0; c < 256; c++) roman8[c] = iso[c] = (unsigned char)upper_ascii(c);
        // Must follow the ASCII pass, whose identity entries these pairs overwrite.
        for (auto& p : roman8_upper_pairs) roman8[p[0]] = p[1];
        for (int c = 0xE0; c <= 0xFE; c++)
            if (c != 0xF7) iso[c] = (unsigned char)(c - 0x20);
    }
};
static constexpr upper_maps upper;  // built by the compiler

struct convert_maps {
    unsigned char to_iso[256];
    unsigned char to_roman8[256];
    convert_maps()
    {
        for (int c = 0; c < 0xA0; c++) to_iso[c] = to_roman8[c] = (unsigned char)c;
        for (int c = 0xA0; c < 256; c++) {
            to_iso[c] = roman8_to_iso_hi[c - 0xA0];
            // A blank stands for each ISO byte that the inversion below does not reach.
            to_roman8[c] = 0x20;
        }
        // The higher HP-ROMAN8 byte wins when two give the same ISO byte.
        for (int c = 0xA0; c < 256; c++)
            if (to_iso[c] >= 0x80) to_roman8[to_iso[c]] = (unsigned char)c;
    }
};

/* The conversion maps, built once on the first conversion between sets. */
static const convert_maps& maps()
{
    static const convert_maps m;
    return m;
}

const unsigned char* charset_upper_map(int id)
{
    switch (id) {
    case CHARSET_ROMAN8: return upper.roman8;
    case CHARSET_ISO88591: return upper.iso;
    default: return nullptr;
    }
}

/* The conversion map of a pair of different ids, nullptr for a bad pair. */
static const unsigned char* pair_map(int from, int to)
{
    if (from == CHARSET_ROMAN8 && to == CHARSET_ISO88591) return maps().to_iso;
    if (from == CHARSET_ISO88591 && to == CHARSET_ROMAN8) return maps().to_roman8;
    return nullptr;
}

static int bad_pair()
{
    errno = EINVAL;
    return -1;
}

int kv__charset_map(int from, int to, unsigned char* buf, size_t len)
{
    if (from == to) return 0;
    const unsigned char* m = pair_map(from, to);
    if (!m) return bad_pair();
    for (size_t i = 0; i < len; i++) buf[i] = m[buf[i]];
    return 0;
}

int kv__charset_copy(int from, int to, const unsigned char* src, unsigned char* dst, size_t len)
{
    if (from == to) {
        // memmove lets the two buffers overlap.
        if (len) memmove(dst, src, len);
        return 0;
    }
    const unsigned char* m = pair_map(from, to);
    if (!m) return bad_pair();
    for (size_t i = 0; i < len; i++) dst[i] = m[src[i]];
    return 0;
}

int kv__charset_copy_upc(int from, int to, const unsigned char* src, unsigned char* dst, size_t len)
{
    const unsigned char* u = charset_upper_map(from);
    if (!u) return bad_pair();
    if (from == to) {
        for (size_t i = 0; i < len; i++) dst[i] = u[src[i]];
        return 0;
    }
    const unsigned char* m = pair_map(from, to);
    if (!m) return bad_pair();
    // Capitals are taken first because u is indexed by source-set bytes: HP-ROMAN8 0xC5 becomes
    // 0xDC, then ISO 0xC9.
    for (size_t i = 0; i < len; i++) dst[i] = m[u[src[i]]];
    return 0;
}

int kv__charset_map_upc(int from, int to, unsigned char* buf, size_t len)
{
    // Works in place because each byte is read before its own position is written.
    return kv__charset_copy_upc(from, to, buf, buf, len);
}
