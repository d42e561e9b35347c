// The heap: cell pool, slot table, variables and string temporaries.
//
// The pool is one array of cells. Permanent variables grow from the bottom
// (COM variables first, below heap.com, so that a new main program can keep
// them), temporaries from the top; what lies between is free. The slot
// table numbers the variables: permanent slots from 1 upwards, temporary
// slots from the top down. Temporaries live until the end of the statement
// (free_temps). Nothing is freed in the middle: a variable given back is
// reclaimed only when it is the last one (heap_give_back, release_var).
#include "heap.h"
#include "errcodes.h"

#include "jmpframe.h"
#include "kvassert.h"
#include "progseg.h"
#include "segment.h"
#include "xpxa.h"
#include "basic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

MEMTYPE* memory = nullptr;
int32_t heapwords = 0;
HEAP heap;
int32_t* var_slots = nullptr;
void (*heap_free_classes)(void) = nullptr;

// OPTION BASE of the running segment: prerun sets it, new arrays without
// declared bounds start at it.
int option_base = 0;


// Makes a new pool of memsize_kb kilobytes (0: the size set before, else
// the default) and an empty slot table. Without memory for them the
// process cannot go on: a fatal stop.
void heap_init(int memsize_kb)
{
    if (memsize_kb > 0)
        heapwords = memsize_kb * 256;
    if (heapwords <= 0)
        heapwords = DEFAULT_HEAPWORDS;
    if (trace_level >= 3)
        std::fprintf(stderr, "MEMSIZE = %d (%d words)\n", heapwords * 4, heapwords);
    std::free(memory);
    std::free(var_slots);
    memory = (MEMTYPE*)std::calloc((size_t)heapwords, sizeof(MEMTYPE));
    var_slots = (int32_t*)std::calloc(VARSIZE, sizeof(int32_t));
    if (!memory || !var_slots) {
        fatal_stop(1, "corvcore: memory panic");
    }
    heap.size = heapwords;
    heap.avail = heap.size - 1;
    heap.used = 1;
    heap.com = 0;
    heap.temp = 0;
    heap.v_size = VARSIZE;
    heap.v_avail = VARSIZE - 1;
    heap.v_used = 1;
    heap.v_temp = 0;
    sym_bind_gen++;
}

// Consistency of the pool's counters: the three parts add up to the pool,
// the slot counters to the slot table.
void heap_check(void)
{
    KV_ASSERT(heap.used + heap.temp + heap.avail == heap.size);
    KV_ASSERT(1 + (heap.v_used - 1) + heap.v_temp + heap.v_avail == heap.v_size);
    KV_ASSERT(heap.size <= heapwords && heap.v_size <= VARSIZE);
    KV_ASSERT(heap.used >= 1 && heap.avail >= 0 && heap.temp >= 0 && heap.com >= 0 && heap.com <= heap.used);
    KV_ASSERT(heap.v_used >= 1 && heap.v_avail >= 0 && heap.v_temp >= 0);
}

// n zeroed cells at the top of the permanent part; error 2 when the free
// part is smaller.
// Most variables take a few cells (a scalar, a string header, an indirect
// reference): those are cleared in line rather than through a library call.
static inline void zero_cells(MEMTYPE* p, int32_t n)
{
    switch (n) {
    case 4: p[3] = 0; [[fallthrough]];
    case 3: p[2] = 0; [[fallthrough]];
    case 2: p[1] = 0; [[fallthrough]];
    case 1: p[0] = 0; [[fallthrough]];
    case 0: return;
    default: std::memset(p, 0, (size_t)n * sizeof(MEMTYPE));
    }
}

int32_t heap_alloc(int32_t n)
{
    KV_ASSERT(n >= 0);
    if (heap.avail < n)
        raise_error(ERR_MEMORY);
    int32_t ofs = heap.used;
    heap.used += n;
    heap.avail -= n;
    zero_cells(memory + ofs, n);
    return ofs;
}

// n zeroed cells at the bottom of the temporary part (the top of the pool);
// error 2 when the free part is smaller. Freed with every temporary by
// free_temps.
int32_t heap_alloc_tmp(int32_t n)
{
    KV_ASSERT(n >= 0);
    if (heap.avail < n)
        raise_error(ERR_MEMORY);
    int32_t ofs = heap.size - heap.temp - n;
    heap.temp += n;
    heap.avail -= n;
    zero_cells(memory + ofs, n);
    return ofs;
}

// Error 2 unless a slot is free: callers check before they build a variable,
// so that add_var never runs out.
void need_slot()
{
    if (heap.v_avail < 1)
        raise_error(ERR_MEMORY);
}

// The next permanent slot, pointing at the variable at ofs.
int add_var(int32_t ofs)
{
    KV_ASSERT(heap.v_avail > 0);
    KV_ASSERT(ofs > 0 && ofs < heapwords);
    int slot = heap.v_used++;
    heap.v_avail--;
    // A slot above the used ones: no symbol of a running segment is bound
    // to it (those bound to slots given back are bound again when their
    // segment is entered), so no cell found through a symbol changes.
    var_slots[slot] = ofs;
    if (trace_level >= 5)
        std::fprintf(stderr, "add var %d -> %d\n", ofs, slot);
    return slot;
}

// The next temporary slot (from the top of the table down) for ofs.
int add_tmp_var(int32_t ofs)
{
    KV_ASSERT(heap.v_avail > 0);
    KV_ASSERT(ofs > 0 && ofs < heapwords);
    heap.v_temp++;
    heap.v_avail--;
    int slot = heap.v_size - heap.v_temp;
    // Temporary slots are taken only by the formals of a single-line FN
    // being bound, and reached otherwise only by the formals of the calls
    // made while it runs that were given them by reference. Each of those
    // segments was given a new bind_gen when it was bound, and takes one
    // given before only with the bindings it had then, when the slot's
    // earlier tenant was not yet reached: no cell found through a symbol
    // under a bind_gen that can be in force names that tenant, so filling
    // the slot changes nothing found.
    var_slots[slot] = ofs;
    if (trace_level >= 5)
        std::fprintf(stderr, "add tmp var %d -> %d\n", ofs, slot);
    return slot;
}

// Gives back n cells at ofs when they are the last of the permanent part
// (1); anything else stays allocated until the next reset (0).
int heap_give_back(int32_t ofs, int32_t n)
{
    KV_ASSERT(n >= 0 && ofs >= heap.com && ofs + n <= heap.used);
    if (ofs + n != heap.used || ofs < 1)
        return 0;
    heap.used -= n;
    heap.avail += n;
    return 1;
}

// Empties a permanent slot; the slot itself is reused only when it was the
// last one (1).
int release_var(int slot)
{
    KV_ASSERT(slot > 0 && slot < heap.v_used);
    var_slots[slot] = 0;
    sym_bind_gen++;
    if (slot != heap.v_used - 1)
        return 0;
    heap.v_used--;
    heap.v_avail++;
    return 1;
}

// 1 when the slot's variable lies in the COM part of the pool.
int is_com_adr(int slot)
{
    if (slot == 0)
        return 0;
    heap_check_slot(slot);
    return var_slots[slot] < heap.com;
}

// mem_ptrs for a member of an object: the member's header lies
// member_ofs cells into the value of the object at hdr_ofs.
void res_ptrs(int32_t hdr_ofs, int32_t member_ofs, MEMTYPE** info, MEMTYPE** val)
{
    MEMTYPE* i;
    MEMTYPE* v;
    mem_ptrs(memory + hdr_ofs, &i, &v);
    KV_ASSERT(v != nullptr);
    mem_ptrs(v + member_ofs, info, val);
}

// Cells of one element of an array of type (strings: the length cell and
// the bytes of maxlen characters).
int element_size(int type, int maxlen)
{
    switch (type) {
    case VT_DINTEGER:
    case VT_INTEGER:
        return 1;
    case VT_STRING:
        return 1 + (maxlen + 3) / 4;
    case VT_REAL:
    case VT_SHORT:
        return 3;
    }
    std::fprintf(stderr, "element_size: Unknown variable type\n");
    KV_ASSERT(!"element_size: Unknown variable type");
    return 0;
}

static const DEC dec_zero = {0, 1, 0, {0}};

// Cells of a variable; -1 when it could never fit in a pool.
static int64_t var_cells(int type, int dims, const int32_t* pairs, int maxlen, int64_t* elems)
{
    KV_ASSERT(dims >= 0 && dims <= 6 && (dims == 0 || pairs != nullptr));
    int64_t n = 1;
    for (int i = 0; i < dims; i++) {
        KV_ASSERT(pairs[2 * i + 1] >= 1);
        n *= pairs[2 * i + 1];
        if (n > INT32_MAX)
            return -1;
    }
    *elems = n;
    int64_t es = type == VT_UTYPE ? maxlen : element_size(type, maxlen);
    int64_t cells = 1 + 2 * dims + n * es;
    if (dims > 0 || type == VT_UTYPE)
        cells++;
    if (type == VT_STRING || type == VT_UTYPE)
        cells++;
    return cells > INT32_MAX ? -1 : cells;
}

// Writes a variable into cells at ofs (already zeroed).
static void init_var(int32_t ofs, int type, int dims, const int32_t* pairs, int maxlen, int64_t cells,
                     int64_t elems)
{
    MEMTYPE* p = memory + ofs;
    *p++ = var_header(type, dims);
    if (dims > 0 || type == VT_UTYPE)
        *p++ = (MEMTYPE)cells;
    if (type == VT_STRING || type == VT_UTYPE)
        *p++ = type == VT_STRING ? (MEMTYPE)maxlen : 0;
    for (int i = 0; i < dims; i++) {
        *p++ = (MEMTYPE)pairs[2 * i];
        *p++ = (MEMTYPE)pairs[2 * i + 1];
    }
    if (type == VT_REAL || type == VT_SHORT)
        for (int64_t i = 0; i < elems; i++, p += 3)
            std::memcpy(p, &dec_zero, sizeof(DEC));
}

// Allocates and initialises a variable in the permanent part; pairs holds
// a lower bound and an element count per dimension. Error 2 when it does
// not fit.
int32_t build_var(int type, int dims, const int32_t* pairs, int maxlen)
{
    if (dims == 0) {
        // A numeric scalar (a SUB's locals and values on every call): its
        // header and one element, zero.
        int32_t cells = 0;
        if (type == VT_REAL || type == VT_SHORT)
            cells = 4;
        else if (type == VT_INTEGER || type == VT_DINTEGER)
            cells = 2;
        if (cells) {
            // Every cell is written here: the header, then a zero DEC or
            // a zero integer.
            if (heap.avail < cells)
                raise_error(ERR_MEMORY);
            int32_t ofs = heap.used;
            heap.used += cells;
            heap.avail -= cells;
            memory[ofs] = var_header(type, 0);
            if (cells == 4)
                std::memcpy(memory + ofs + 1, &dec_zero, sizeof(DEC));
            else
                memory[ofs + 1] = 0;
            return ofs;
        }
    }
    int64_t elems;
    int64_t cells = var_cells(type, dims, pairs, maxlen, &elems);
    if (cells < 0 || cells > heap.avail)
        raise_error(ERR_MEMORY);
    int32_t ofs = heap_alloc((int32_t)cells);
    init_var(ofs, type, dims, pairs, maxlen, cells, elems);
    return ofs;
}

// The symbol's name for traces, "$" for strings, "()" for arrays.
static const char* trace_name(const SYMTAB_ENTRY* sym, int type, int dims, char* buf)
{
    if (!sym)
        return "?";
    int nw = sym_len(sym->info) - 2;
    if (nw < 1 || nw > 13)
        return "?";
    wordname_to_str(buf, sym->data, nw);
    if (type == VT_STRING)
        std::strcat(buf, "$");
    if (dims)
        std::strcat(buf, "()");
    return buf;
}

// build_var and a permanent slot for it; sym names it in traces only.
int alloc_var(const SYMTAB_ENTRY* sym, int type, int dims, const int32_t* pairs, int maxlen)
{
    if (heap.v_avail < 1)
        raise_error(ERR_MEMORY);
    int32_t ofs = build_var(type, dims, pairs, maxlen);
    int slot = add_var(ofs);
    if (trace_level >= 5) {
        char buf[40];
        std::fprintf(stderr, "var %s at %d -> %d\n", trace_name(sym, type, dims, buf), ofs, slot);
    }
    return slot;
}

// A scalar temporary variable and its temporary slot.
int alloc_tmp_var(int type, int maxlen)
{
    KV_ASSERT(type != VT_UTYPE);
    if (heap.v_avail < 1)
        raise_error(ERR_MEMORY);
    int64_t elems;
    int64_t cells = var_cells(type, 0, nullptr, maxlen, &elems);
    if (cells < 0 || cells > heap.avail)
        raise_error(ERR_MEMORY);
    int32_t ofs = heap_alloc_tmp((int32_t)cells);
    init_var(ofs, type, 0, nullptr, maxlen, cells, elems);
    int slot = add_tmp_var(ofs);
    if (trace_level >= 5)
        std::fprintf(stderr, "tmp var %d -> %d\n", ofs, slot);
    return slot;
}

// The variable of an undeclared name used at run time: a REAL, or a string
// of the default length; an array gets the bounds OPTION BASE to 10. The
// symbol is bound to the new slot.
int alloc_sym_var_other(SYMTAB_ENTRY* sym, int dims)
{
    KV_ASSERT(dims >= 0 && dims <= 6);
    int type = sym_ptype(sym->info) == VT_STRING ? VT_STRING : VT_REAL;
    if (dims == 0 && type == VT_REAL && trace_level < 5 && sym->value == 0) {
        // A number's first use (a SUB's local, on every call): alloc_var's
        // REAL scalar, header and a zero, with the same checks.
        if (heap.v_avail < 1 || heap.avail < 4)
            raise_error(ERR_MEMORY);
        int32_t ofs = heap.used;
        heap.used += 4;
        heap.avail -= 4;
        // The slot first: its checks then read the heap record before
        // any cell is written.
        int slot = add_var_quick(ofs);
        memory[ofs] = var_header(VT_REAL, 0);
        std::memcpy(memory + ofs + 1, &dec_zero, sizeof(DEC));
        sym->value = (uint16_t)slot;
        sym->info = (uint16_t)(VT_REAL << 12 | (sym->info & 0xf));
        note_first_use(sym);
        return slot;
    }
    int base = option_base > 0 ? 1 : 0;
    int32_t pairs[12];
    for (int i = 0; i < dims; i++) {
        pairs[2 * i] = base;
        pairs[2 * i + 1] = 11 - base;
    }
    int slot = alloc_var(sym, type, dims, pairs, type == VT_STRING ? auto_str_sz : 0);
    bool had = sym->value != 0;
    sym->value = (uint16_t)slot;
    sym->info = (uint16_t)(type << 12 | dims << 9 | (sym->info & 0xf));
    // A symbol without a variable is in no operand memo (only cells are
    // kept there), so a first variable leaves every kept cell right: the
    // memos of the segment (a SUB's, which start afresh on every call)
    // need not be thrown away for a local's first use.
    if (had)
        sym_rebound(sym);
    else
        note_first_use(sym);
    return slot;
}

void note_first_use_other(const SYMTAB_ENTRY* sym)
{
    const SEGMENT* s = cur_segment;
    const uint16_t* w = (const uint16_t*)sym;
    if (!s || !s->symtab || w < s->symtab || w >= s->symtab + s->symsz) [[unlikely]] {
        first_uses_lost++;
        return;
    }
    FIRST_USES& f = first_uses_of(s);
    if (f.seg != s || f.n < 0)
        return;  // (a segment without its record here is entered the general way)
    if (f.n == FIRST_USE_ENTRIES) {
        f.n = -1;
        return;
    }
    f.ofs[f.n++] = (uint16_t)(w - s->symtab);
}

// The cells of a string temporary of len bytes at the top of the pool,
// header and lengths written; the byte cells are left to the caller. Error 2
// when the free part is smaller.
static inline int32_t strtmp_cells(int len)
{
    int32_t n = strtmp_size(len);
    if (heap.avail < n)
        raise_error(ERR_MEMORY);
    return strtmp_take(len, n);
}

// The trace line of a new string temporary (trace level 5), out of line:
// the makers below are on every string operation's path.
static __attribute__((noinline, cold)) void trace_strtmp(int32_t adr)
{
    std::fprintf(stderr, "mkstrtmp: adr = %d\n", adr);
}

// A string temporary of one character (CHR$).
int32_t mkstrtmp1(char c)
{
    int32_t ofs = strtmp_cells(1);
    ((char*)(memory + ofs + 3))[0] = c;
    if (trace_level >= 5) [[unlikely]]
        trace_strtmp(ofs + 2);
    return ofs + 2;
}

// A temporary string of len bytes (copied from bytes when given, else
// zeros); returns the cell of its current-length word, which is how strings
// are addressed.
int32_t mkstrtmp(int len, const char* bytes)
{
    int32_t ofs = strtmp_cells(len);
    if (bytes)
        std::memcpy(memory + ofs + 3, bytes, (size_t)len);
    else
        std::memset(memory + ofs + 3, 0, (size_t)(len + 3) / 4 * sizeof(MEMTYPE));
    if (trace_level >= 5) [[unlikely]]
        trace_strtmp(ofs + 2);
    return ofs + 2;
}

// A temporary string of len bytes that the caller writes in full at once.
int32_t mkstrtmp_unfilled(int len)
{
    int32_t ofs = strtmp_cells(len);
    if (trace_level >= 5) [[unlikely]]
        trace_strtmp(ofs + 2);
    return ofs + 2;
}

// The same from text packed two bytes a word (token code literals).
int32_t wrd2strtmp(int len, const uint16_t* words)
{
    int32_t ofs = strtmp_cells(len);
    if (words)
        text_unpack((char*)(memory + ofs + 3), words, len);
    else
        std::memset(memory + ofs + 3, 0, (size_t)(len + 3) / 4 * sizeof(MEMTYPE));
    if (trace_level >= 5)
        std::fprintf(stderr, "wrd2strtmp: adr = %d\n", ofs + 2);
    return ofs + 2;
}

// MEMSIZ: the free bytes of the pool.
void memsiz_fn(RES* res)
{
    res->type = VT_INTEGER;
    res->id = 0;
    res->v.i = heap_free_bytes();
}

// Empties the pool for a new run. Flag 4 drops the COM variables too (a new
// main program without COM); flags 2 and 4, or a pool without COM, also free
// the classes. Symbols of the main program that named a dropped slot lose
// their variable.
void reset_heap(int flags)
{
    sym_bind_gen++;
    if (flags & 4)
        heap.com = 0;
    if (((flags & 6) || heap.com == 0) && heap_free_classes)
        heap_free_classes();
    int32_t old_v_used = heap.v_used;
    heap.size = heapwords;
    heap.used = heap.com > 1 ? heap.com : 1;
    heap.avail = heap.size - heap.used;
    heap.temp = 0;
    heap.v_size = VARSIZE;
    int v = 1;
    while (v < old_v_used && var_slots[v] > 0 && var_slots[v] < heap.com)
        v++;
    heap.v_used = v;
    heap.v_avail = VARSIZE - heap.v_used;
    heap.v_temp = 0;
    for (int s = heap.v_used; s < old_v_used; s++)
        var_slots[s] = 0;
    SEGMENT* seg = root_segment;
    if (!seg)
        return;
    seg_check(seg);
    for (int ofs = 0; ofs < seg->symsz;) {
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + ofs);
        int c = sym_ptype(e->info), len = sym_len(e->info);
        if (c == 2 || c > 8 || len == 0 || ofs + len > seg->symsz) {
            std::fprintf(stderr, "reset_heap: illegal symbol type\n");
            KV_ASSERT(!"reset_heap: illegal symbol type");
        }
        if (c >= 3 && ((flags & 4) || e->value >= heap.v_used))
            e->value = 0;
        ofs += len;
    }
}

// ---- handles --------------------------------------------------------------

namespace {
struct hnd_rec {
    void* rec;
    uint16_t kind;
    uint16_t gen;   // low HND_GEN_BITS used
};
std::vector<hnd_rec> hnd_tab(1);  // index 0 is never used
std::vector<uint32_t> hnd_free_list;
// 20 bits of index (a million live records), 12 bits of generation: a
// handle aliases a newer record only after 4096 reuses of its index.
constexpr int HND_INDEX_BITS = 20;
constexpr int HND_GEN_BITS = 32 - HND_INDEX_BITS;
constexpr uint32_t HND_INDEX_MASK = (1u << HND_INDEX_BITS) - 1;
constexpr uint16_t HND_GEN_MASK = (1u << HND_GEN_BITS) - 1;
}  // namespace

// A handle for a record of the given kind: an index into the handle table
// and a generation, so that a handle kept after its record was freed is
// recognised and refused by hnd_get instead of reaching a newer record.
uint32_t hnd_new(void* rec, int kind)
{
    KV_ASSERT(rec != nullptr && kind > 0);
    uint32_t idx;
    if (!hnd_free_list.empty()) {
        idx = hnd_free_list.back();
        hnd_free_list.pop_back();
    } else {
        if (hnd_tab.size() > HND_INDEX_MASK)
            return 0;
        idx = (uint32_t)hnd_tab.size();
        hnd_tab.push_back({nullptr, 0, 0});
    }
    hnd_rec& r = hnd_tab[idx];
    r.rec = rec;
    r.kind = (uint16_t)kind;
    return idx | (uint32_t)r.gen << HND_INDEX_BITS;
}

// The record of handle h, or null when it was freed or is of another kind.
void* hnd_get(uint32_t h, int kind)
{
    uint32_t idx = h & HND_INDEX_MASK;
    if (idx == 0 || idx >= hnd_tab.size())
        return nullptr;
    const hnd_rec& r = hnd_tab[idx];
    if (!r.rec || r.kind != kind || r.gen != (h >> HND_INDEX_BITS))
        return nullptr;
    return r.rec;
}

// Frees the handle (not the record); its index is reused with the next
// generation.
void hnd_free(uint32_t h)
{
    uint32_t idx = h & HND_INDEX_MASK;
    if (idx == 0 || idx >= hnd_tab.size())
        return;
    hnd_rec& r = hnd_tab[idx];
    if (!r.rec || r.gen != (h >> HND_INDEX_BITS))
        return;
    r.rec = nullptr;
    r.kind = 0;
    r.gen = (uint16_t)((r.gen + 1) & HND_GEN_MASK);
    hnd_free_list.push_back(idx);
}
