// String operators and string built-in functions (the module "string"; its
// header has this name because string.h would hide the C library's).
//
// String operands arrive as string descriptors; a new string is a string
// temporary of the heap (STRING), and TRIM$ and RIGHT$ return a reference
// into their argument (RSTRING), which costs no copy.
#pragma once

#include "xpxa.h"

// Byte comparison as unsigned values over the shorter length; a prefix is
// the smaller string. Negative, 0 or positive.
int str_cmp(const RES* a, const RES* b);

// A new string temporary of len bytes in r (contents undefined); returns its
// characters. A length that cannot fit raises 2 before anything is taken.
char* str_new(RES* r, int64_t len);

// Operators.
void str_concat(RES* r);
void str_lt(RES* r);
void str_le(RES* r);
void str_gt(RES* r);
void str_ge(RES* r);
void str_eq(RES* r);
void str_ne(RES* r);

// Functions.
void len_fn(RES* r);
void trim_fn(RES* r);
void pos_fn(RES* r);
void rpt_fn(RES* r);
void right_fn(RES* r);
void valstr_fn(RES* r);
void num_code_fn(RES* r);  // NUM
void chr_fn(RES* r);
void upc_fn(RES* r);
void lwc_fn(RES* r);
void val_fn(RES* r);
void sysid_fn(RES* r);
void sysid_arg_fn(RES* r);
void revision_str_fn(RES* r);
void date_fn(RES* r);
void date_arg_fn(RES* r);
void time_fn(RES* r);
void time_arg_fn(RES* r);
void md5_fn(RES* r);

// The HP-ROMAN8 lower-case map: the inverse of the upper-case map.
const unsigned char* roman8_lower_map();

// The number scanner of VAL: 0 and the value, or 32 when the text holds no
// number (or one that does not fit).
int str_to_real(const char* s, int len, DEC* d);

// The values of SYSID$(s$) by letter ('a' all of them); 0, or 19 for a
// letter that names none.
int sysid_value(int letter, char* buf, int size);
