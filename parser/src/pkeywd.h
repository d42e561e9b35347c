// The statement keyword table and its index.
//
// One PRIMARY_KEYWORD row per statement (the rows and their index links
// come from keywords.def, generated at build time).
#pragma once

#include <cstdint>

typedef int (*pk_exec_fn)(int code);  // 0 or an error number
typedef void (*pk_list_fn)(void);     // lists the operands after the keyword

struct PRIMARY_KEYWORD {
    uint32_t code;        // token code, below 0x10000
    const char *name;     // keyword text as listed; "" for IMPLIED_LET and PDROM
    uint32_t flags;       // PKF_ bits
    int32_t yacc;         // the parser's terminal number
    pk_list_fn list;      // null only for rows without operand listing
    pk_exec_fn exec;      // never null
    PRIMARY_KEYWORD *next_code;  // next row in the same code bucket
    PRIMARY_KEYWORD *next_name;  // next row in the same name chain
};

// Statement flags.
enum : uint32_t {
    PKF_ROW = 0x80,     // every row except the escape row
    PKF_DECL = 0x40,    // declaration: operands listed in declaration form
    PKF_CMD = 0x20,     // command: only typed without a line number
    PKF_NOIMM = 0x10,   // not in a line executed at once
    PKF_NOTEXT = 0x08,  // not executed at once, nor as COMMAND text
    PKF_OPEN = 0x04,    // opens an indentation level
    PKF_CLOSE = 0x02,   // closes one
    PKF_UNSUPPORTED = PKF_CMD | PKF_NOIMM,  // both bits: refused by the scanner
};

inline bool pkeywd_unsupported(const PRIMARY_KEYWORD *p)
{
    return (p->flags & PKF_UNSUPPORTED) == PKF_UNSUPPORTED;
}

// The table in table order, ended by a row with code 0.
extern PRIMARY_KEYWORD pkeywd_table[];
extern const int pkeywd_count;  // rows before the end row

// Extended codes: bit 15 set, bits 10-14 the keyword group.
inline bool kw_extended(uint32_t code) { return (code & 0x8000) != 0; }
inline int kw_group(uint32_t code) { return (code >> 10) & 0x1f; }

// The index is generated with the rows (links in the rows, heads below);
// pkeywd_init only resets the walk of pkeywd_first and pkeywd_next.
void pkeywd_init();
// True once pkeywd_init has run.
bool pkeywd_ready();
// The first row of each code bucket ((code >> 2) & 511, linked through
// next_code) and of each name chain (first character & 31, linked through
// next_name).
extern PRIMARY_KEYWORD *const pkeywd_code_head[512];
extern PRIMARY_KEYWORD *const pkeywd_name_head[32];
// The row of a code: a token word (16 bits) indexes a table of the first
// row of each code, in line so that the lookup of every operation and
// statement costs one load; any other code goes through the buckets. The
// table is constant data generated with the rows (a start writes none of
// its megabyte, and reads only the pages of the codes a program runs).
extern PRIMARY_KEYWORD *const pkeywd_by_code[0x10000];
// The row a statement code runs: pkeywd_by_code's, or pkw_unlisted_row,
// whose handler is kw_exec_none, for a code without one (generated with
// the rows, constant data).
extern PRIMARY_KEYWORD *const pkeywd_run_row[0x10000];
extern PRIMARY_KEYWORD pkw_unlisted_row;
PRIMARY_KEYWORD *pkeywd_find_wide(uint32_t code);
inline PRIMARY_KEYWORD *pkeywd_find(uint32_t code)
{
    return code < 0x10000 ? pkeywd_by_code[code] : pkeywd_find_wide(code);
}
// Walks the name chain of text's first character: pkeywd_first gives its
// first row, pkeywd_next each following one, null at the end. Every chain
// ends in the IMPLIED_LET row, whose empty name matches any text.
PRIMARY_KEYWORD *pkeywd_first(const char *text);
PRIMARY_KEYWORD *pkeywd_next();

// The exec handler of rows that have none yet: 1004 "Keyword not recognized".
int kw_exec_none(int code);
