// Workfiles: the table of workfiles, WORKFILE IS, WFLEN, FIND ALL and
// FIND, QFIND and SORT BY.
//
// A workfile holds the result of a query over a thread of data sets, up to
// ten sets that alternate between master and detail sets, each linked to
// the next by a path or by a program variable (LINK). One workfile record
// is one record number per level (int32, machine byte order, level 0
// first), so that a record names one combination of related records. The
// records live in an assigned file (EXCLUSIVE) whose slot is marked as a
// workfile; the slot keeps the count of valid records and the state
// (-1 invalid, 0 empty, 1 filled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct db_entry;
struct RES;

#define WF_MAX 20       // workfiles at one time
#define WF_LEVELS 10    // sets of a thread
#define WF_KEYS 10      // sort keys of SORT BY

// One link of a thread, from level j to level j + 1.
struct wf_link {
    int32_t path;    // which of level j's paths to level j + 1 (1 = first); 0 for LINK
    int32_t item;    // the linkage item (0-based item position in the schema)
    int32_t offset;  // its byte offset in level j's record
    int32_t type;    // LINK: the variable's type, else 0
    int32_t cell;    // LINK: the variable's cell (a string's length cell)
    int32_t slen;    // LINK to a string: its dimensioned length
};

struct wf_entry {
    db_entry* curr_db;   // null when the entry is free
    int slot;            // sysft slot of its file, -1 when free
    int threads;         // levels, 1 to 10
    int32_t set[WF_LEVELS];       // set numbers (1-based), level 0 first
    wf_link link[WF_LEVELS];      // link[j]: from level j to level j + 1
};

extern wf_entry wf_tab[WF_MAX];
// The workfile of the last WORKFILE IS: index + 1, 0 for none.
extern int wf_current;

// Frees the entry of a workfile whose slot closes.
void wf_clear(int wf_id);
// Unassigns and closes every workfile of a database that closes.
void wf_close_db(db_entry* e);

void sort_init();

int xworkfile_is(int code);
int xfind_all(int code);
int xfind(int code);
int xqfind(int code);
int xsort_by(int code);
void wflen_fn(RES* r);

// Workfile records that one round of record scans holds when the scan
// records of its contexts have these sizes: 32,732 / sum(size + 4), or 0
// when not even one fits (the caller fails then instead of looping).
int32_t wf_blocking_factor(const int* sizes, int n);
// Bytes of count sort entries of keylen + recl bytes each; false when
// that does not fit a size_t with room to spare.
bool wf_sort_bytes(int32_t count, int keylen, int recl, size_t* out);

// Compares two values of one item type (letter, element size): negative,
// 0 or positive. Text items (U, X) go by the collating sequence,
// upper-cased on both sides when upshift is set.
int wf_compare(int letter, int size, const uint8_t* a, const uint8_t* b, int upshift);
// The comparison of one item type for many values in a row: the same sign
// as wf_compare gives for every pair, by the quickest way the type, size
// and current collation allow (plain bytes for text when the collation is
// the bytes' order). Chosen again whenever the collation may have changed.
typedef int (*wf_cmp_fn)(const uint8_t* a, const uint8_t* b, int size);
wf_cmp_fn wf_comparer(int letter, int size, int upshift);
// The comparer of plain bytes (unsigned, byte by byte).
int wf_cmp_bytes(const uint8_t* a, const uint8_t* b, int size);

// One key of an in-memory sort: its item's type letter and element size,
// and whether it sorts descending.
struct wf_key_spec {
    int letter, size;
    bool des;
};
// The order of count sort entries of esz bytes each, every entry the key
// values in key order and then anything: keys compared in order by
// wf_compare (text upshifted with upshift), the first difference
// deciding, inverted for a descending key. out gets the entries, sorted;
// the order is the one std::sort gives with that comparison, whatever
// quicker way the comparison takes.
void wf_order(const wf_key_spec* keys, int nkeys, int upshift, const uint8_t* entries, int32_t count, size_t esz,
              std::vector<const uint8_t*>* out);
