// PACK USING and UNPACK USING: a list of variables copied into one string
// as fixed-layout binary fields and back. The list and the layout of each
// field stand in a PACKFMT line; a field either takes the default layout
// of its variable's type or an item format (a type letter with a byte
// size, as database items have).
#pragma once

#include <cstdint>

#include "typeutils.h"
#include "errcodes.h"
#include "xpxa.h"

// Reads a format string ("X10", "d4", "P5" ...) into *t; 0 or 19.
int pack_parse_format(const char* s, int len, item_type* t);

// Packs the value v (a string, or a numeric value or reference) into the n
// bytes at out with the format t; 0 or an error number. Also used by the
// database USE lists.
int pack_item(const RES* v, const item_type* t, uint8_t* out);
// Unpacks the t.size bytes at in into the variable ref (a string or a
// numeric reference); 0 or an error number (assignment errors raise).
int unpk_item(RES* ref, const item_type* t, const uint8_t* in);

int xpack_using(int code);
int xunpack_using(int code);
