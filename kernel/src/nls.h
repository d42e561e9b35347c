// Collating sequence: the byte weights that LEX and SORT BY order text by.
#pragma once

#include <cstddef>
#include <cstdint>

struct COLL_SEQ {
    char name[80];
    const uint8_t* weights[256];  // each: a length byte, then the weights
    uint8_t* map;
    uint32_t size;
};

// The loaded sequence, null when no SORTORDER is configured.
extern COLL_SEQ* kv__coll_seq;

// Loads "<lib>/nls/collate/NAME.roman8" (a modifier "@m" of the name goes
// after the suffix). 0, or -1 after a message on the standard error stream.
int nls_load_collate(const char* name);
// The same from a path (tests).
int nls_load_collate_file(const char* path);
void nls_unload_collate();

// Compares a and b: negative, 0 or positive. With upshift both are compared
// upper-cased (HP-ROMAN8).
int nls_collate(const char* a, int la, const char* b, int lb, int upshift);
