// The secondary keyword tables (functions, word tables, operators and
// internal tokens) and their index.
//
// Sixteen tables of SECONDARY_KEYWORD rows, generated from keywords.def,
// each ended by a row with code 0, with the links of the code buckets over
// all of them and of the name chains over the function table.
#pragma once

#include <cstdint>

struct RES;

typedef void (*sk_exec_fn)(RES *res);        // fills res; errors are raised
typedef int (*sk_list_fn)(const char *name);  // 0 operand, 1 delimiter, 2 end of statement

struct SECONDARY_KEYWORD {
    uint32_t code;
    const char *name;  // "" for internal tokens without text of their own
    int32_t yacc;      // -1 unsupported function; 0 never looked up by name
    sk_list_fn list;   // may be null
    sk_exec_fn exec;   // never null (skw_exec_none when the row has no handler)
    SECONDARY_KEYWORD *next_code;
    SECONDARY_KEYWORD *next_name;  // function table only
};

// The tables in index order.
enum skw_table {
    SKT_FUNC,      // built-in functions
    SKT_HANDLER,   // GOSUB, GOTO, CALL after ON ERROR, ON KEY # ...
    SKT_BRANCH,    // ON expression GOTO or GOSUB
    SKT_PRINTFN,   // TAB, PAGE, LIN, SPA
    SKT_DEVICE,    // PRINTER IS options
    SKT_DISPLAY,   // CURSOR display words
    SKT_FILETYPE,  // file types
    SKT_OPENOPT,   // ASSIGN options
    SKT_WORKFILE,  // workfile words
    SKT_REPORT,    // report-writer words
    SKT_DATALIST,  // data-list words
    SKT_MATWORD,   // MAT words
    SKT_TRANSFER,  // XPACK and XUNPACK words
    SKT_DLGCALL,   // DLG CALL words
    SKT_TYPEEXT,   // EXTENDS of TYPE
    SKT_OPER,      // operators, delimiters and internal tokens
    SKT_COUNT
};

extern SECONDARY_KEYWORD skw_func[], skw_handler[], skw_branch[], skw_printfn[],
    skw_device[], skw_display[], skw_filetype[], skw_openopt[], skw_workfile[],
    skw_report[], skw_datalist[], skw_matword[], skw_transfer[], skw_dlgcall[],
    skw_typeext[], skw_oper[];
extern SECONDARY_KEYWORD *const skeywd_tables[SKT_COUNT];

// The index is generated with the rows (links in the rows, heads below);
// skeywd_init checks the rows' handlers and resets the name walk.
void skeywd_init();
// The first row of each code bucket (code & 255, linked through next_code)
// and of each function name chain (first character & 31, next_name).
extern SECONDARY_KEYWORD *const skeywd_code_head[256];
extern SECONDARY_KEYWORD *const skeywd_name_head[32];
// The row of a code: a token word (16 bits) indexes a table of the first
// row of each code, in line so that the lookup of every operation and
// statement costs one load; any other code goes through the buckets. The
// table is constant data generated with the rows.
extern SECONDARY_KEYWORD *const skeywd_by_code[0x10000];
SECONDARY_KEYWORD *skeywd_find_wide(uint32_t code);
inline SECONDARY_KEYWORD *skeywd_find(uint32_t code)
{
    return code < 0x10000 ? skeywd_by_code[code] : skeywd_find_wide(code);
}
// The handler of a token word for running it: skeywd_init checks once
// that no listed row's handler is null; the handler is read from the row
// at each use, so a handler put into a row later is the one that runs.
// The handler of a token word that has no row: an internal check fails.
void skw_exec_unlisted(RES *res);
// The row of the token words that have none, with that handler.
extern SECONDARY_KEYWORD skw_unlisted_row;
// The row a token word runs: skeywd_by_code's, or skw_unlisted_row for a
// word without one (generated with the rows, constant data).
extern SECONDARY_KEYWORD *const skeywd_run_row[0x10000];
inline sk_exec_fn skeywd_handler(uint16_t token)
{
    return skeywd_run_row[token]->exec;
}

// Walks the function name chain of text's first character (first row, then
// each following one; null at the end).
SECONDARY_KEYWORD *skeywd_first(const char *text);
SECONDARY_KEYWORD *skeywd_next();

// The exec handler of rows that have none yet: raises 1004.
void skw_exec_none(RES *res);
