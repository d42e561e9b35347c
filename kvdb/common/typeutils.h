// Item types and the item value codec: conversions between the bytes of a
// database item (or a PACKFMT field) and the language's values.
//
// An item type is a letter with a byte size. Every conversion works on
// caller-owned buffers, keeps no state and allocates nothing. Results: 0
// converted, -1 not convertible (bad digit or sign, value out of the
// item's range), and for the text operations 1 when the value was clamped
// or the text cut. Violated preconditions (sizes the callers rule out
// first) are internal errors.
#pragma once

#include <cstdint>

#include "dec.h"

struct item_type {
    char letter;   // B D E I K L P S U X Z
    int32_t size;  // item_sz: bytes of the item
};

// The language type of a variable bound to an item: 3 DINTEGER, 4 STRING,
// 5 REAL, 6 SHORT, 7 INTEGER.
int map_item_type(int letter, int size);

// Integer side (INTEGER and DINTEGER values).
int cv_signed_int_to_ival(const uint8_t* p, int n, int32_t* v);
int cv_ival_to_signed_int(int32_t v, uint8_t* p, int n);
int cv_unsigned_int_to_ival(const uint8_t* p, int n, int32_t* v);
int cv_ival_to_unsigned_int(int32_t v, uint8_t* p, int n);
int cv_packed_to_ival(const uint8_t* p, int n, int32_t* v);
int cv_ival_to_packed(int32_t v, uint8_t* p, int n);
int cv_zoned_to_ival(const uint8_t* p, int n, int32_t* v);
int cv_ival_to_zoned(int32_t v, uint8_t* p, int n);

// Decimal side (REAL and SHORT values); any size of at least 1.
int cv_signed_int_to_real(const uint8_t* p, int n, DEC* d);
int cv_real_to_signed_int(const DEC* d, uint8_t* p, int n);
int cv_unsigned_int_to_real(const uint8_t* p, int n, DEC* d);
int cv_real_to_unsigned_int(const DEC* d, uint8_t* p, int n);
int cv_packed_to_real(const uint8_t* p, int n, DEC* d);
int cv_real_to_packed(const DEC* d, uint8_t* p, int n);
int cv_zoned_to_real(const uint8_t* p, int n, DEC* d);
int cv_real_to_zoned(const DEC* d, uint8_t* p, int n);

// Text side. To-text operations write a NUL-terminated text into buf of
// size bytes (at least 1). From-text operations take the text with its
// length; *end (may be null) receives the number of characters parsed.
int tu_int_to_str(const uint8_t* p, int n, char* buf, int size);
int tu_uint_to_str(const uint8_t* p, int n, char* buf, int size);
int tu_real_to_str(const uint8_t* p, int n, char* buf, int size);
int tu_packed_to_str(const uint8_t* p, int n, char* buf, int size);
int tu_zoned_to_str(const uint8_t* p, int n, char* buf, int size);
int tu_bin_to_hex(const uint8_t* p, int n, char* buf, int size);
int tu_str_to_int(const char* s, int len, uint8_t* p, int n, int* end);
int tu_str_to_uint(const char* s, int len, uint8_t* p, int n, int* end);
int tu_str_to_real(const char* s, int len, uint8_t* p, int n, int* end);
int tu_str_to_packed(const char* s, int len, uint8_t* p, int n, int* end);
int tu_str_to_zoned(const char* s, int len, uint8_t* p, int n, int* end);
int tu_hex_to_bin(const char* s, int len, uint8_t* p, int n, int* end);

// Compares two item values of the same size n: negative, 0 or positive.
int tu_cmp_int(const uint8_t* a, const uint8_t* b, int n);
int tu_cmp_uint(const uint8_t* a, const uint8_t* b, int n);
int tu_cmp_real(const uint8_t* a, const uint8_t* b, int n);
int tu_cmp_packed(const uint8_t* a, const uint8_t* b, int n);
int tu_cmp_zoned(const uint8_t* a, const uint8_t* b, int n);
