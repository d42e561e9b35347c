// The cell pool: bookkeeping invariants, variable layouts, temporaries,
// exhaustion and the reset for a new run.
#include "heap.h"
#include "jmpframe.h"
#include "progseg.h"
#include "xpxa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Runs f under an error frame; returns the raised error number or 0.
template <class F>
int catch_error(F&& f)
{
    jmp_frame fr("test");
    jmp_save keep(cur_jmp, &fr);
    return frame_run(fr, f);
}

// Compares the bytes of the HEAP struct alone, so a failed allocation must leave its counters as
// they were. The cells that memory refers to are not covered.
bool same_heap(const HEAP& a, const HEAP& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

SYMTAB_ENTRY name_entry(int cls, const char* name)
{
    SYMTAB_ENTRY e{};
    int n = str_to_wordname(e.data, name);
    // The class sits in the top four bits and the entry length, in 16-bit words, at the bottom:
    // value, info and n words of name. "Abc" gives n = 2 and a length of 4, "A" gives 3. The
    // dimension count stays 0 here; alloc_sym_var fills it in.
    e.info = (uint16_t)(cls << 12 | (2 + n));
    return e;
}

}  // namespace

TEST(Heap, InitAndMemsiz)
{
    heap_init(1024);
    // 1024 KB are 1048576 bytes, or 262144 cells of four bytes. Cell 0 is set aside from the
    // start, so used begins at 1 and avail is one less than size.
    EXPECT_EQ(heapwords, 262144);
    EXPECT_EQ(heap.size, 262144);
    EXPECT_EQ(heap.used, 1);
    EXPECT_EQ(heap.avail, 262143);
    // Slot numbers have to fit the 16-bit value of a symbol entry. Slot 0 is set aside as well,
    // because 0 in an entry means that it has no storage.
    EXPECT_EQ(heap.v_size, 65535);
    EXPECT_EQ(heap.v_avail, 65534);
    RES r{};
    memsiz_fn(&r);
    EXPECT_EQ(r.type, VT_INTEGER);
    EXPECT_EQ(r.v.i, 4 * 262143);
    heap_check();
}

TEST(Heap, VariableLayouts)
{
    heap_init(16);
    MEMTYPE *info, *val;

    // A scalar real takes four cells, one header and three for the DEC, and must start out as a
    // zero without digits.
    int32_t r = build_var(VT_REAL, 0, nullptr, 0);
    EXPECT_EQ(memory[r], 0x5000u);
    mem_ptrs(memory + r, &info, &val);
    EXPECT_EQ(val, memory + r + 1);
    DEC d;
    std::memcpy(&d, val, sizeof d);
    EXPECT_EQ(d.dec_sign, 1);
    EXPECT_EQ(d.dec_ndgts, 0);
    EXPECT_EQ(heap.used, r + 4);

    // 18 characters round up to 5 cells of text. For strings info points at the maximum length and
    // val at the current length, with the text behind it.
    int32_t s = build_var(VT_STRING, 0, nullptr, 18);
    EXPECT_EQ(memory[s], 0x4000u);
    EXPECT_EQ(memory[s + 1], 18u);
    mem_ptrs(memory + s, &info, &val);
    EXPECT_EQ(info, memory + s + 1);
    EXPECT_EQ(val, memory + s + 2);
    EXPECT_EQ(heap.used, s + 3 + 5);  // header, max, length, 5 cells of text

    // Each pair is the lower bound and the element count of one dimension, so this is 11 * 3 = 33
    // integers of one cell. Header, total and four bound cells bring the block to 39 cells.
    const int32_t pairs[] = {0, 11, 1, 3};
    int32_t a = build_var(VT_INTEGER, 2, pairs, 0);
    EXPECT_EQ(memory[a], (MEMTYPE)(7 << 12 | 2 << 9));
    EXPECT_EQ(memory[a + 1], (MEMTYPE)(2 + 4 + 33));  // total cells
    mem_ptrs(memory + a, &info, &val);
    EXPECT_EQ(info, memory + a + 2);
    EXPECT_EQ(info[2], 1u);
    EXPECT_EQ(info[3], 3u);
    EXPECT_EQ(val, memory + a + 6);

    const int32_t one[] = {1, 4};
    int32_t sa = build_var(VT_STRING, 1, one, 5);
    // The maximum length sits between the total and the bounds, which gives three leading cells.
    // Each element has a length cell and two text cells for 5 characters, so the total is 3 + 2 +
    // 4 * 3 = 17.
    EXPECT_EQ(memory[sa + 1], (MEMTYPE)(3 + 2 + 4 * 3));
    EXPECT_EQ(memory[sa + 2], 5u);
    mem_ptrs(memory + sa, &info, &val);
    EXPECT_EQ(info, memory + sa + 2);
    EXPECT_EQ(val, memory + sa + 5);

    // An indirect variable reaches its data through the data cell.
    int32_t ind = build_var(VT_REAL, 0, nullptr, 0);
    memory[ind] |= VAR_INDIRECT;
    memory[ind + 1] = (MEMTYPE)(r + 1);
    mem_ptrs(memory + ind, &info, &val);
    EXPECT_EQ(val, memory + r + 1);

    EXPECT_EQ(element_size(VT_DINTEGER, 0), 1);
    EXPECT_EQ(element_size(VT_SHORT, 0), 3);
    // A string element is one length cell plus its text rounded up to whole cells: 0, 4 and 5
    // characters give 1, 2 and 3.
    EXPECT_EQ(element_size(VT_STRING, 0), 1);
    EXPECT_EQ(element_size(VT_STRING, 4), 2);
    EXPECT_EQ(element_size(VT_STRING, 5), 3);
    heap_check();
}

TEST(Heap, StringTemporaries)
{
    heap_init(16);
    int32_t before = heap.avail;
    int32_t z = mkstrtmp(0, nullptr);
    EXPECT_EQ(before - heap.avail, 3);     // length 0 takes three cells
    // The index handed out is that of the length cell. The maximum lies one cell before it and the
    // header two before it.
    EXPECT_EQ(memory[z - 2], STRTMP_HEADER);
    EXPECT_EQ(memory[z], 0u);
    int32_t t = mkstrtmp(5, "HELLO");
    EXPECT_EQ(memory[t], 5u);
    EXPECT_EQ(memory[t - 1], 5u);
    EXPECT_EQ(0, std::memcmp(str_chars(t), "HELLO", 5));
    EXPECT_EQ(str_chars(t)[5], 0);         // padded with zeros
    // Words carry two characters each, the first in the high byte, so three characters need two
    // words and half of the last is unused.
    const uint16_t w[] = {('A' << 8) | 'B', 'C' << 8};
    int32_t u = wrd2strtmp(3, w);
    EXPECT_EQ(0, std::memcmp(str_chars(u), "ABC", 3));
    // Each temporary costs three cells plus its text: none for z, two for t and one for u.
    // free_temps must return all 12 at once.
    EXPECT_EQ(heap.temp, 3 + 5 + 4);
    heap_check();
    free_temps();
    EXPECT_EQ(heap.temp, 0);
    EXPECT_EQ(heap.avail, before);
    heap_check();
}

TEST(Heap, SymbolVariables)
{
    heap_init(16);
    int saved_base = option_base, saved_len = auto_str_sz;
    // The automatic upper bound is 10 in both cases: a base of 0 gives 11 elements and a base of 1
    // gives 10.
    struct Case { int cls; int dims; int base; int count; } cases[] = {
        {VT_REAL, 1, 0, 11}, {VT_REAL, 1, 1, 10}, {VT_STRING, 0, 0, 0}, {VT_REAL, 2, 0, 11},
    };
    for (auto& c : cases) {
        option_base = c.base;
        SYMTAB_ENTRY e = name_entry(c.cls, "Abc");
        int slot = alloc_sym_var(&e, c.dims);
        EXPECT_EQ(e.value, slot);
        EXPECT_EQ(sym_dims(e.info), c.dims);
        EXPECT_EQ(sym_len(e.info), 4);
        MEMTYPE* h = slot_header(slot);
        MEMTYPE *info = nullptr, *val = nullptr;
        ASSERT_EQ(adr_ptrs(slot, &info, &val), 1);
        if (c.cls == VT_STRING) {
            EXPECT_EQ(var_type(*h), VT_STRING);
            EXPECT_EQ(*info, 18u);  // automatic string length
        } else {
            EXPECT_EQ(var_type(*h), VT_REAL);
            for (int i = 0; i < c.dims; i++) {
                EXPECT_EQ(info[2 * i], (MEMTYPE)c.base);
                EXPECT_EQ(info[2 * i + 1], (MEMTYPE)c.count);
            }
        }
    }
    option_base = saved_base;
    auto_str_sz = saved_len;
    EXPECT_EQ(adr_ptrs(0, nullptr, nullptr), 0);
    EXPECT_EQ(is_com_adr(0), 0);
    heap_check();
}

TEST(Heap, ExhaustedCellsRaiseTwoAndChangeNothing)
{
    heap_init(1);  // 256 cells
    // 1000 reals of three cells need 3000 cells where 255 are free. The string requests below are
    // also too big: 2000 characters alone fill 500 cells.
    int32_t big[] = {0, 1000};
    HEAP h0 = heap;
    EXPECT_EQ(catch_error([&] { alloc_var(nullptr, VT_REAL, 1, big, 0); }), 2);
    EXPECT_TRUE(same_heap(h0, heap));
    EXPECT_EQ(catch_error([&] { mkstrtmp(2000, nullptr); }), 2);
    EXPECT_TRUE(same_heap(h0, heap));
    EXPECT_EQ(catch_error([&] { alloc_tmp_var(VT_STRING, 5000); }), 2);
    EXPECT_TRUE(same_heap(h0, heap));
    // a count product beyond any pool
    int32_t huge[] = {0, 100000, 0, 100000, 0, 100000};
    EXPECT_EQ(catch_error([&] { build_var(VT_REAL, 3, huge, 0); }), 2);
    EXPECT_TRUE(same_heap(h0, heap));
    // exactly the free cells fit
    EXPECT_EQ(catch_error([&] { heap_alloc(heap.avail); }), 0);
    EXPECT_EQ(heap.avail, 0);
    heap_check();
}

TEST(Heap, ExhaustedSlotsRaiseTwoAndChangeNothing)
{
    // The pool must be large enough for the slots to run out first: 65534 scalar integers of two
    // cells use 131068 of the 262143 free cells.
    heap_init(1024);
    int n = 0;
    int err = catch_error([&] {
        for (;;) {
            alloc_var(nullptr, VT_INTEGER, 0, nullptr, 0);
            n++;
        }
    });
    EXPECT_EQ(err, 2);
    EXPECT_EQ(n, 65534);
    EXPECT_EQ(heap.v_avail, 0);
    HEAP h0 = heap;
    EXPECT_EQ(catch_error([&] { alloc_var(nullptr, VT_INTEGER, 0, nullptr, 0); }), 2);
    EXPECT_TRUE(same_heap(h0, heap));
    // Temporary variables draw on the same slots, so they fail here too although cells are still
    // free.
    EXPECT_EQ(catch_error([&] { alloc_tmp_var(VT_INTEGER, 0); }), 2);
    EXPECT_TRUE(same_heap(h0, heap));
    heap_check();
}

// Random allocations, temporaries and resets; the invariants hold after
// each step and a failed step leaves the bookkeeping unchanged.
TEST(Heap, RandomizedInvariants)
{
    // The fixed seed makes a failing sequence repeatable. The plain remainders keep it the same
    // with every standard library, which distribution classes would not.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        heap_init(4);  // 1024 cells
        std::vector<int> slots;
        for (int step = 0; step < 400; step++) {
            HEAP h0 = heap;
            int op = (int)(rng() % 7);
            int err = catch_error([&] {
                switch (op) {
                case 0: {
                    int32_t pairs[] = {0, (int32_t)(1 + rng() % 40)};
                    // alloc_var runs before push_back, so an allocation that raises adds nothing
                    // to slots. With 0 dimensions the pair is not needed and a scalar results.
                    slots.push_back(alloc_var(nullptr, VT_REAL, (int)(rng() % 2), pairs, 0));
                    break;
                }
                case 1:
                    slots.push_back(alloc_var(nullptr, VT_STRING, 0, nullptr, (int)(rng() % 200)));
                    break;
                case 2:
                    alloc_tmp_var(rng() % 2 ? VT_INTEGER : VT_STRING, (int)(rng() % 100));
                    break;
                case 3:
                    mkstrtmp((int)(rng() % 300), nullptr);
                    break;
                case 4:
                    free_temps();
                    break;
                case 5:
                    // Resetting on one draw in eight lets the 1024 cells fill up between resets,
                    // so that the failure path is exercised too.
                    if (rng() % 8 == 0) {
                        reset_heap(4);
                        // The reset drops these variables, and case 6 would otherwise look up
                        // slots that no longer exist.
                        slots.clear();
                    }
                    break;
                case 6:
                    // These slots are not temporaries, so they must still resolve after free_temps
                    // has run in case 4.
                    for (int s : slots) {
                        MEMTYPE *i, *v;
                        EXPECT_EQ(adr_ptrs(s, &i, &v), 1);
                    }
                    break;
                }
            });
            if (err) {
                EXPECT_EQ(err, 2);
                EXPECT_TRUE(same_heap(h0, heap));
            }
            heap_check();
        }
    }
}

TEST(Heap, ResetKeepsOrDropsCom)
{
    heap_init(16);
    root_segment = nullptr;
    SEGMENT* m = seg_new(nullptr);
    // Two entries: A (COM variable) and B (program variable).
    SYMTAB_ENTRY a = name_entry(VT_REAL, "A"), b = name_entry(VT_REAL, "B");
    int sa = alloc_var(&a, VT_REAL, 0, nullptr, 0);
    // The COM area is everything below this mark, so A must be allocated before it is set and B
    // after it.
    heap.com = heap.used;  // A forms the COM area
    int sb = alloc_var(&b, VT_REAL, 0, nullptr, 0);
    // The slots must be in the entries before these are copied, since the checks below read the
    // copies in m->symtab.
    a.value = (uint16_t)sa;
    b.value = (uint16_t)sb;
    std::vector<uint16_t> tab;
    tab.insert(tab.end(), (uint16_t*)&a, (uint16_t*)&a + 3);
    tab.insert(tab.end(), (uint16_t*)&b, (uint16_t*)&b + 3);
    // A and B take three words each and this constant six, so the line reference starts at word
    // 12. Its 0xFFFF is not a slot and must survive the reset.
    tab.insert(tab.end(), {0, INFO_CONST, 0xC101, 0, 0, 0});
    tab.insert(tab.end(), {0xFFFF, INFO_LINEREF, 10});
    m->symtab = (uint16_t*)std::malloc(tab.size() * 2);
    std::memcpy(m->symtab, tab.data(), tab.size() * 2);
    m->symsz = (int32_t)tab.size();
    EXPECT_EQ(is_com_adr(sa), 1);
    EXPECT_EQ(is_com_adr(sb), 0);

    reset_heap(1);  // COM kept
    heap_check();
    // What remains is the reserved slot 0 and the slot of A.
    EXPECT_EQ(heap.v_used, 2);
    EXPECT_EQ(heap.used, heap.com);
    EXPECT_EQ(m->symtab[0], sa);   // A keeps its slot
    EXPECT_EQ(m->symtab[3], 0);    // B lost its storage
    EXPECT_EQ(m->symtab[12], 0xFFFF);

    reset_heap(4);  // COM dropped
    heap_check();
    EXPECT_EQ(heap.com, 0);
    EXPECT_EQ(heap.used, 1);
    EXPECT_EQ(heap.v_used, 1);
    EXPECT_EQ(m->symtab[0], 0);
    EXPECT_EQ(heap_free_bytes(), 4 * (heap.size - 1));
    kv__del_segment(m);
}

TEST(Heap, Handles)
{
    int x, y;
    uint32_t hx = hnd_new(&x, HND_CLASS);
    uint32_t hy = hnd_new(&y, HND_OTHER);
    EXPECT_NE(hx, 0u);
    EXPECT_EQ(hnd_get(hx, HND_CLASS), &x);
    EXPECT_EQ(hnd_get(hx, HND_SEGMENT), nullptr);  // wrong kind
    hnd_free(hx);
    EXPECT_EQ(hnd_get(hx, HND_CLASS), nullptr);
    uint32_t hz = hnd_new(&y, HND_CLASS);           // reuses the index
    // The freed index is used again, yet the new handle differs from the old one. A stale hx
    // therefore finds nothing instead of y.
    EXPECT_NE(hz, hx);
    EXPECT_EQ(hnd_get(hx, HND_CLASS), nullptr);
    EXPECT_EQ(hnd_get(hz, HND_CLASS), &y);
    EXPECT_EQ(hnd_get(0, HND_CLASS), nullptr);
    hnd_free(hy);
    hnd_free(hz);
}

TEST(Heap, Traces)
{
    int saved = trace_level;
    // The level must be raised before heap_init, whose own line is the first one expected.
    trace_level = 5;
    testing::internal::CaptureStderr();
    heap_init(1);
    SYMTAB_ENTRY s = name_entry(VT_STRING, "Name");
    alloc_var(&s, VT_STRING, 0, nullptr, 10);
    const int32_t pairs[] = {0, 2};
    alloc_var(nullptr, VT_REAL, 1, pairs, 0);
    int32_t t = mkstrtmp(1, "x");
    std::string out = testing::internal::GetCapturedStderr();
    trace_level = saved;
    // Name$ starts at cell 1 and takes six cells: header, maximum, length and three of text for 10
    // characters. The next variable therefore starts at cell 7, and having no symbol it is shown
    // as "?".
    EXPECT_EQ(out, "MEMSIZE = 1024 (256 words)\n"
                   "add var 1 -> 1\nvar Name$ at 1 -> 1\n"
                   "add var 7 -> 2\nvar ? at 7 -> 2\n"
                   "mkstrtmp: adr = " + std::to_string(t) + "\n");
}

TEST(Heap, GivingBackTheLastBlock)
{
    heap_init(1);
    int32_t pairs[] = {1, 4};
    int a = alloc_var(nullptr, VT_INTEGER, 1, pairs, 0);
    int b = alloc_var(nullptr, VT_INTEGER, 1, pairs, 0);
    int32_t oa = var_slots[a], ob = var_slots[b];
    // An array keeps its total size in the second cell, here 2 + 2 + 4 = 8.
    int32_t n = (int32_t)memory[ob + 1];
    HEAP before = heap;
    // Only the topmost block and the highest slot can be returned. The block of b lies above that
    // of a, so both calls answer 0 and the counters stay.
    EXPECT_EQ(heap_give_back(oa, n), 0);    // not at the top: stays used
    EXPECT_EQ(release_var(a), 0);
    EXPECT_EQ(heap.v_used, before.v_used);
    EXPECT_EQ(heap_give_back(ob, n), 1);
    EXPECT_EQ(release_var(b), 1);
    EXPECT_EQ(heap.used, ob);
    EXPECT_EQ(heap.v_used, b);
    heap_check();
}
