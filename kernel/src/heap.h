// The heap: one pool of 32-bit cells for all data of a running program.
//
// Permanent data (variables, arrays, COM) grows from the bottom at heap.used,
// temporaries of the current statement from the top; free_temps() drops all
// temporaries in one step before every statement. Variables are reached
// through the slot table: a symbol's value word holds a slot number, the slot
// holds the cell offset of the variable's header. Code and symbol tables
// therefore never hold addresses of data.
//
// Slots hold cell offsets, not machine pointers, and cells never hold machine
// pointers: where a cell must name a record outside the pool (the class of an
// object, a segment in a saved block) it holds a 32-bit handle from the
// handle table below. Every cell count is thus the same as on a 32-bit
// machine, and the pool could move without breaking a reference.
//
// Layout of a variable (HEAP_VAR), cells in order:
//   header        type << 12 | dims << 9; VAR_INDIRECT: the data cell holds
//                 the cell offset of the data instead of the data
//   total         arrays and objects: cells of the whole variable, header
//                 included
//   max length    STRING only
//   class handle  objects only
//   bounds        {lower bound, element count} per dimension
//   data          INTEGER, DINTEGER 1 cell; REAL, SHORT 3 cells (a DEC);
//                 STRING 1 length cell + ceil(max / 4) cells of characters;
//                 objects their member cells
// A string temporary (STRTMP): 0x4000, max length, length, characters; it is
// named by the offset of its length cell, like a string variable's value.
#pragma once

#include <cstdint>
#include <cstring>

#include "dec.h"
#include "kvassert.h"
#include "progseg.h"
#include "segment.h"
#include "vartype.h"
#include "globals.h"

struct RES;

typedef uint32_t MEMTYPE;

constexpr int VARSIZE = 65535;
constexpr int DEFAULT_HEAPWORDS = 262144;
constexpr uint32_t VAR_INDIRECT = 0x10000000;
constexpr uint32_t STRTMP_HEADER = 0x4000;

// Variable types in headers: the codes of vartype.h.

inline int var_type(MEMTYPE hdr) { return (hdr >> 12) & 0xf; }
inline int var_dims(MEMTYPE hdr) { return (hdr >> 9) & 7; }
inline MEMTYPE var_header(int type, int dims) { return (MEMTYPE)(type << 12 | dims << 9); }

struct HEAP {
    int32_t size;     // cells of the pool
    int32_t avail;    // free cells between bottom and top part
    int32_t used;     // cells in use at the bottom
    int32_t com;      // cells of the COM area (start of the bottom part)
    int32_t temp;     // cells in use at the top
    int32_t v_size;   // slots of the slot table
    int32_t v_avail;  // free slots
    int32_t v_used;   // next permanent slot
    int32_t v_temp;   // temporary slots in use (from the top)
};

extern MEMTYPE* memory;     // the pool, heapwords cells
extern int32_t heapwords;   // pool size; 0 before heap_init means the default
extern HEAP heap;
extern int32_t* var_slots;  // VARSIZE cell offsets; 0 = empty

// Settings read here: trace_level and auto_str_sz (globals.h),
// option_base, set by prerun.
extern int option_base;     // OPTION BASE of the running segment (-1 unset)

// Frees the classes of the program when the pool is reset; set by the class
// module (null: no classes exist).
extern void (*heap_free_classes)(void);

// Allocates the pool (memsize_kb * 256 cells; 0 = heapwords or the default)
// and the slot table. On failure: "corvcore: memory panic", exit status 1.
void heap_init(int memsize_kb = 0);

// Raw cells at the bottom and the top (zeroed); too few free cells raise 2.
int32_t heap_alloc(int32_t n);
int32_t heap_alloc_tmp(int32_t n);
// Gives back every temporary cell and slot at once (end of a statement).
inline void free_temps(void)
{
    heap.avail += heap.temp;
    heap.v_avail += heap.v_temp;
    heap.temp = 0;
    heap.v_temp = 0;
}

// Slots. add_var and add_tmp_var require a free slot (internal check):
// need_slot first raises 2 when none is left.
void need_slot();
int add_var(int32_t ofs);
// add_var in line, for the paths that have checked that nothing traces
// the new slot (trace level below 5) and that a slot is free.
inline int add_var_quick(int32_t ofs)
{
    KV_ASSERT(heap.v_avail > 0 && ofs > 0 && ofs < heapwords && trace_level < 5);
    int slot = heap.v_used++;
    heap.v_avail--;
    var_slots[slot] = ofs;
    return slot;
}
int add_tmp_var(int32_t ofs);
int is_com_adr(int slot);

// Giving back (object deletion): n cells at ofs return to the free cells
// when they end at the top of the bottom part (1), else stay used (0).
int heap_give_back(int32_t ofs, int32_t n);
// Empties a permanent slot; the slot table shrinks when it was the last
// one (1), else the slot stays taken (0).
int release_var(int slot);

// Internal check: a slot that names a live variable (permanent or a live
// temporary) at a cell of the pool.
inline void heap_check_slot(int slot)
{
    KV_ASSERT(slot > 0 && slot < VARSIZE);
    KV_ASSERT(slot < heap.v_used || slot >= heap.v_size - heap.v_temp);
    KV_ASSERT(var_slots[slot] > 0 && var_slots[slot] < heapwords);
}

// The same for the hot operand paths, in fewer compares: the slot is a
// live one and its header cell lies inside the pool with a cell after it.
inline void heap_check_slot_fast(unsigned slot)
{
    KV_ASSERT(slot - 1 < (unsigned)(VARSIZE - 1) && (slot < (unsigned)heap.v_used || slot >= (unsigned)(heap.v_size - heap.v_temp)));
    KV_ASSERT((uint32_t)(var_slots[slot] - 1) < (uint32_t)(heapwords - 2));
}

// Info and value pointers of the variable whose header is at hdr. The value
// pointer is null for an object of a class without members (header bit 0).
// Every variable access passes here, so it is inline.
inline void mem_ptrs(MEMTYPE* hdr, MEMTYPE** info, MEMTYPE** val)
{
    KV_ASSERT(hdr > memory && hdr < memory + heapwords);
    MEMTYPE h = *hdr;
    int type = var_type(h), dims = var_dims(h);
    MEMTYPE* p = hdr + 1;
    bool counted = dims > 0 || type == VT_UTYPE;
    if (counted)
        p++;  // total cells
    *info = p;
    if (type == VT_STRING)
        p++;  // max length
    if (type == VT_UTYPE)
        p++;  // class handle
    p += 2 * dims;
    if (type == VT_UTYPE && dims == 0 && (h & 1)) {
        *val = nullptr;
        return;
    }
    if (h & VAR_INDIRECT) {
        KV_ASSERT(*p > 0 && *p < (MEMTYPE)heapwords);
        p = memory + *p;
    }
    KV_ASSERT(p > memory && p < memory + heapwords);
    *val = p;
}

// mem_ptrs of the variable in a slot: 1, or 0 for slot 0.
inline int adr_ptrs(int slot, MEMTYPE** info, MEMTYPE** val)
{
    if (slot == 0)
        return 0;
    heap_check_slot(slot);
    mem_ptrs(memory + var_slots[slot], info, val);
    return 1;
}
// mem_ptrs of the cell at an object's data plus a member offset.
void res_ptrs(int32_t hdr_ofs, int32_t member_ofs, MEMTYPE** info, MEMTYPE** val);
// Header cell of the variable in a slot (internal check: live slot).
inline MEMTYPE* slot_header(int slot) { return memory + var_slots[slot]; }

// Cells of one element; an unknown type is an internal error.
int element_size(int type, int maxlen);

// Builds a variable at the bottom and returns its header offset. pairs holds
// {lower bound, element count} per dimension (null for a scalar). For
// VT_UTYPE maxlen is the member cells of one element; the class cell is 0.
// Too few cells raise 2 and leave the pool unchanged.
int32_t build_var(int type, int dims, const int32_t* pairs, int maxlen);
// build_var plus a permanent slot; no free slot or cell raises 2 and leaves
// the pool unchanged. sym (may be null) names the variable in traces.
int alloc_var(const SYMTAB_ENTRY* sym, int type, int dims, const int32_t* pairs, int maxlen);
// A scalar at the top with a temporary slot.
int alloc_tmp_var(int type, int maxlen);
// Storage of a variable used without declaration: REAL or a STRING of
// auto_str_sz characters, dimensions OPTION BASE to 10. Sets the value word
// and rewrites the info word (class and dims, length kept).
int alloc_sym_var_other(SYMTAB_ENTRY* sym, int dims);

// The entries of a segment given a variable at their first use since a call
// that binds as it bound last entered it (kept while that segment's record
// here is its own: see enter_segment_ready). A first use is the one way an
// entry gets a variable without the segment's bind_gen changing.
constexpr int FIRST_USE_ENTRIES = 8;
struct FIRST_USES {
    const SEGMENT* seg;
    uint64_t epoch;   // new whenever the record is begun for a segment
    int n;            // entries noted; -1: more than fit
    uint16_t ofs[FIRST_USE_ENTRIES];
    const void* site; // the call site's record whose entry began it (prerun)
};
inline FIRST_USES first_uses[16];
// First uses of entries of no running segment (none are expected).
inline uint64_t first_uses_lost = 0;
inline FIRST_USES& first_uses_of(const SEGMENT* seg) { return first_uses[((uintptr_t)seg >> 4) & 15]; }
// Notes that sym was given its variable at its first use: an entry of the
// running segment that has its record here with room goes in at once.
void note_first_use_other(const SYMTAB_ENTRY* sym);
inline void note_first_use(const SYMTAB_ENTRY* sym)
{
    const SEGMENT* s = cur_segment;
    if (s) [[likely]] {
        FIRST_USES& f = first_uses_of(s);
        const uintptr_t ofs = ((uintptr_t)sym - (uintptr_t)s->symtab) / sizeof(uint16_t);
        if (f.seg == s && (unsigned)f.n < (unsigned)FIRST_USE_ENTRIES && ofs < (uintptr_t)s->symsz) [[likely]] {
            f.ofs[f.n++] = (uint16_t)ofs;
            return;
        }
    }
    note_first_use_other(sym);
}

// Whether the scalar entry sym, without storage, can be given its REAL
// in line: room for it and nothing tracing the slot.
inline bool sym_real_quick(const SYMTAB_ENTRY* sym)
{
    return sym_ptype(sym->info) != VT_STRING && trace_level < 5 && sym->value == 0 && heap.v_avail >= 1 &&
           heap.avail >= 4;
}

// alloc_var's REAL scalar for sym (sym_real_quick holds), its header and
// the value v, noted as a first use; the offset of the header.
inline int32_t alloc_sym_real_quick(SYMTAB_ENTRY* sym, const DEC* v)
{
    int32_t ofs = heap.used;
    heap.used += 4;
    heap.avail -= 4;
    int slot = add_var_quick(ofs);  // (its checks read the heap record before a cell is written)
    memory[ofs] = var_header(VT_REAL, 0);
    std::memcpy(memory + ofs + 1, v, sizeof(DEC));
    sym->value = (uint16_t)slot;
    sym->info = (uint16_t)(VT_REAL << 12 | (sym->info & 0xf));
    note_first_use(sym);
    return ofs;
}

inline int alloc_sym_var(SYMTAB_ENTRY* sym, int dims)
{
    // A number's first use (a SUB's local, on every call), in line:
    // alloc_var's REAL scalar, header and a zero, when there is room and
    // nothing traces the slot (alloc_sym_var_other raises 2 without room).
    if (dims == 0 && sym_real_quick(sym)) [[likely]] {
        alloc_sym_real_quick(sym, &dec_zero_val);
        return sym->value;
    }
    return alloc_sym_var_other(sym, dims);
}

// String temporaries: offset of the length cell. bytes may be null (zeros).
int32_t mkstrtmp(int len, const char* bytes);
// The same with its bytes left to the caller, who writes all of them.
int32_t mkstrtmp_unfilled(int len);
// The same of one character.
int32_t mkstrtmp1(char c);
// The number of cells of a string temporary of len bytes: header, two
// lengths and the bytes, four a cell.
inline int32_t strtmp_size(int len)
{
    KV_ASSERT(len >= 0);
    return 3 + (len + 3) / 4;
}
// Takes the n = strtmp_size(len) cells of a string temporary at the top of
// the pool, which the caller has found room for, and writes its header,
// lengths and the padding of its last cell; the offset of the header.
inline int32_t strtmp_take(int len, int32_t n)
{
    int32_t ofs = heap.size - heap.temp - n;
    heap.temp += n;
    heap.avail -= n;
    memory[ofs] = STRTMP_HEADER;
    memory[ofs + 1] = (MEMTYPE)len;
    memory[ofs + 2] = (MEMTYPE)len;
    if (len)
        memory[ofs + n - 1] = 0;
    return ofs;
}
// mkstrtmp_unfilled in line, for the string operations' hot paths: the
// same cells, or 0 when the caller must take mkstrtmp_unfilled itself (the
// free part too small, which raises 2 there, or temporaries traced, which
// it reports).
inline int32_t mkstrtmp_quick(int len)
{
    int32_t n = strtmp_size(len);
    if (heap.avail < n || trace_level >= 5)
        return 0;
    return strtmp_take(len, n) + 2;
}
// The same from characters packed two a 16-bit word, first in the high byte.
int32_t wrd2strtmp(int len, const uint16_t* words);
// Characters of a string whose length cell is at ofs.
inline char* str_chars(int32_t len_ofs) { return (char*)(memory + len_ofs + 1); }

// MEMSIZ: free bytes of the pool, as an INTEGER result.
void memsiz_fn(RES* res);
inline int32_t heap_free_bytes(void) { return heap.avail * 4; }

// Prepares the pool for a new run. Flags: 4 drop the COM area (RUN,
// SCRATCH ...), 1 keep it (SCRATCH V, GET), 3 keep it and free the classes.
void reset_heap(int flags);

// Checks every invariant of the bookkeeping (internal checks).
void heap_check(void);

// ---- handles: 32-bit names of records outside the pool --------------------
//
// A handle is an index into a table of live records with a generation count,
// so that a handle of a freed record never finds a newer one. 0 is no handle.

enum HND_KIND { HND_SEGMENT = 1, HND_CLASS = 2, HND_OTHER = 3 };

uint32_t hnd_new(void* rec, int kind);
void* hnd_get(uint32_t h, int kind);   // null when freed or of another kind
void hnd_free(uint32_t h);
