// Character sets: the table of character-set names and the conversions
// between HP-ROMAN8 (id 0, the set of program text, strings and the screen)
// and ISO 8859-1 (id 1).
#pragma once

#include <cstddef>

enum { CHARSET_ROMAN8 = 0, CHARSET_ISO88591 = 1 };

struct CHARSET_NAME {
    const char* cs_name;   // looked up ignoring case
    const char* cs_short;  // "roman8", "iso88591"
    int cs_id;
    const char* cs_mime;   // "hp-roman8", "iso-8859-1"
};

extern const CHARSET_NAME charset_names[];
extern const int charset_name_count;

// The id of the first row whose name equals `name` ignoring case; -1 when
// there is none.
int charset_lookup(const char* name);

// The upper-case map (256 bytes) of a set, nullptr for an unknown id. UPC$
// uses the HP-ROMAN8 map.
const unsigned char* charset_upper_map(int id);

// Conversions between sets, in place or while copying, optionally
// upper-casing in the source set first. Each returns 0, or -1 with errno
// EINVAL for a pair other than 0->1, 1->0 or equal ids (the upper-casing
// forms also refuse equal ids other than 0 and 1); the buffer is then left
// unchanged. Equal ids leave the text as it is (or copy it).
int kv__charset_map(int from, int to, unsigned char* buf, size_t len);
int kv__charset_copy(int from, int to, const unsigned char* src, unsigned char* dst, size_t len);
int kv__charset_map_upc(int from, int to, unsigned char* buf, size_t len);
int kv__charset_copy_upc(int from, int to, const unsigned char* src, unsigned char* dst, size_t len);
