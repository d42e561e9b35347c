// Program segments at run time.
#include "segment.h"
#include "errcodes.h"
#include "kwcodes.h"

#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "nutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Holds the program segments' code and symbol tables: it makes a segment current, finds lines and
// subprograms, inserts and deletes lines, and trims the cache of separately loaded segments. Edits
// of the code end in code_moved, which raises seg_code_gen and hands a CODE_MOVE to the registered
// functions, so that pointers into the code can be adjusted. The raised generation also makes
// seg_find_sub rebuild its name index. cur_code and cur_symtab mirror the current segment's own
// pointers and must be refreshed when its tables are reallocated.
SEGMENT* cur_segment = nullptr;
uint16_t* cur_code = nullptr;
uint16_t* cur_symtab = nullptr;

// Asked first by seg_auto_load: a result of 0 or more is final, a negative one passes the name on
// to seg_load_hook.
int (*seg_undefined_hook)(const char* name) = nullptr;
int (*seg_load_hook)(const char* name) = nullptr;

// Every bind_gen given out is new: a variable cell found for one segment
// never holds for another.
static uint64_t bind_gens;

// A new bind_gen; from 2^32 on bind_stamp tells nothing (see there).
static inline uint64_t new_bind_gen()
{
    // The count is raised before use, so 0 is not given out and can mean "no bind_gen yet" in
    // seg_make_current.
    if (++bind_gens >> 32) [[unlikely]]
        bind_stamp_stop();
    return bind_gens;
}

// cur_bind_gen is a copy of the current segment's number, so it has to follow here or cells found
// under the old number would still match.
void seg_symbols_rebound(SEGMENT* seg)
{
    seg->bind_gen = new_bind_gen();
    if (seg == cur_segment)
        cur_bind_gen = seg->bind_gen;
}

// An entry inside the current symbol table costs just that segment its bind_gen. For an entry
// elsewhere the owner is not looked up, so the shared sym_bind_gen is raised instead.
void sym_rebound(const SYMTAB_ENTRY* e)
{
    SEGMENT* s = cur_segment;
    const uint16_t* w = (const uint16_t*)e;
    if (s && s->symtab && w >= s->symtab && w < s->symtab + s->symsz)
        seg_symbols_rebound(s);
    else
        sym_bind_gen++;
}

// Accepts null, which clears the current pointers. A segment keeps its bind_gen when it becomes
// current again; one that still has 0 gets its first number here.
void seg_make_current(SEGMENT* seg)
{
    if (seg) {
        seg_check(seg);
        if (!seg->bind_gen)
            seg->bind_gen = new_bind_gen();
    }
    cur_bind_gen = seg ? seg->bind_gen : 0;
    cur_segment = seg;
    u_memo_segment(seg);
    cur_code = seg ? seg->code : nullptr;
    cur_symtab = seg ? seg->symtab : nullptr;
}

// ---- moving code ----------------------------------------------------------

static code_moved_fn move_fns[16];
static int n_move_fns;

// Registering a function a second time changes nothing, so callers may repeat it. The functions
// run in the order of registration, and at most 16 fit.
void seg_on_code_moved(code_moved_fn fn)
{
    for (int i = 0; i < n_move_fns; i++)
        if (move_fns[i] == fn)
            return;
    KV_ASSERT(n_move_fns < 16);
    move_fns[n_move_fns++] = fn;
}

// Call this after seg->code and seg->codesz have their new values. delta is the change in words at
// ofs: positive for an insertion, negative for a removal.
void code_moved(SEGMENT* seg, const uint16_t* old_code, int32_t ofs, int32_t delta)
{
    seg_check(seg);
    seg_code_gen++;
    sym_bind_gen++;
    if (seg == cur_segment)
        cur_code = seg->code;
    // A change in place moves no position, but the generations above are raised all the same
    // because the words may differ.
    if (seg->code == old_code && delta == 0)
        return;
    // codesz is already the new size, so subtracting delta gives the old one: 110 words after
    // inserting 10 means 100 before. The old address is kept as a number because realloc or free
    // may have released that block.
    CODE_MOVE mv{seg, (uintptr_t)old_code, seg->codesz - delta, ofs, delta};
    for (int i = 0; i < n_move_fns; i++)
        move_fns[i](mv);
}

// Maps a position in the old code to the new code. With 10 words inserted at 40, position 60
// becomes 70, while 40 stays unless names_line is set, which makes it 50. With 10 words removed at
// 40, position 45 falls back to 40 and 60 becomes 50.
static uint16_t* moved_pos(const CODE_MOVE& mv, uint16_t* p, bool names_line)
{
    uintptr_t a = (uintptr_t)p;
    // Null and pointers outside the old code come back unchanged. The position just past the last
    // word counts as inside, so an end pointer moves too.
    if (!p || a < mv.old_code || a > mv.old_code + 2 * (uintptr_t)mv.old_size)
        return p;
    int32_t ofs = (int32_t)((a - mv.old_code) / 2);
    if (ofs > mv.ofs || (names_line && ofs == mv.ofs && mv.delta > 0)) {
        if (mv.delta < 0 && ofs < mv.ofs - mv.delta)
            ofs = mv.ofs;
        else
            ofs += mv.delta;
    }
    // A segment whose code was freed has no positions left, so its pointers become null.
    return mv.seg->code ? mv.seg->code + ofs : nullptr;
}

uint16_t* seg_moved_pos(const CODE_MOVE& mv, uint16_t* p)
{
    return moved_pos(mv, p, false);
}

void reloc_ptr(const CODE_MOVE& mv, uint16_t** cell)
{
    *cell = moved_pos(mv, *cell, false);
}

// For a cell that names a line: when another line is inserted exactly there, the cell follows its
// line instead of pointing at the new one.
void reloc_line(const CODE_MOVE& mv, uint16_t** cell)
{
    *cell = moved_pos(mv, *cell, true);
}

// Adjusts one cell outside the registered functions. It too must run after the edit, since the old
// size is worked out from the new codesz.
void reloc_ptr(SEGMENT* seg, const uint16_t* old_code, int32_t ofs, int32_t delta, uint16_t** cell)
{
    CODE_MOVE mv{seg, (uintptr_t)old_code, seg->codesz - delta, ofs, delta};
    *cell = seg_moved_pos(mv, *cell);
}

// ---- lines ----------------------------------------------------------------

int seg_is_nln(const SEGMENT* seg)
{
    // A segment with a nonzero type counts as having no line numbers, whatever its nln says; null
    // gives 0.
    return seg && (seg->nln || seg->type != 0);
}

// Length of the line at p within a code area ending at end (internal check
// against damaged code: every line has its header and stays inside).
static int line_len(const uint16_t* p, const uint16_t* end)
{
    KV_ASSERT(end - p >= 2);
    int n = ln_length(p);
    // A length of at least 2 also ensures that a walk over the lines moves forward and ends.
    KV_ASSERT(n >= 2 && n <= end - p);
    return n;
}

int seg_find_line(SEGMENT* seg, int ln, uint16_t** line)
{
    seg_check(seg);
    uint16_t* p = seg->code;
    uint16_t* end = seg->code + seg->codesz;
    if (!p) {
        *line = nullptr;
        return 0;
    }
    while (p < end) {
        int n = ln_number(p);
        if (n >= ln) {
            *line = p;
            return n == ln;
        }
        p += line_len(p, end);
    }
    *line = end;
    return 0;
}

static bool line_numbered(const SEGMENT* s)
{
    return s->type == 0 && !seg_is_nln(s);
}

// Searches the line-numbered segments in list order and returns 1 on an exact match. Without one,
// the result is a place for the line, and *line is null if the chosen segment has no code.
int prog_find_line(int ln, SEGMENT** segp, uint16_t** line, int mode)
{
    KV_ASSERT(root_segment != nullptr);
    KV_ASSERT(ln >= 0);
    KV_ASSERT(!seg_is_nln(cur_segment));
    SEGMENT* prev = nullptr;  // last line-numbered segment seen
    for (SEGMENT* s = root_segment; s; s = s->link) {
        seg_check(s);
        if (!line_numbered(s))
            continue;
        uint16_t* p;
        int exact = seg_find_line(s, ln, &p);
        if (p && p < s->code + s->codesz) {
            if (mode == 0 && !exact && prev && p == s->code) {
                *segp = prev;
                *line = prev->code ? prev->code + prev->codesz : nullptr;
                return 0;
            }
            *segp = s;
            *line = p;
            return exact;
        }
        prev = s;
    }
    // With no line-numbered segment in the list, the root segment takes the place.
    if (!prev)
        prev = root_segment;
    *segp = prev;
    *line = prev->code ? prev->code + prev->codesz : nullptr;
    return 0;
}

// Inserts a whole line at word offset ofs, which must be the start of a line or the end of the
// code. The caller picks the place; the order of line numbers is not checked here.
void ins_codeln(SEGMENT* seg, int32_t ofs, const uint16_t* line)
{
    seg_check(seg);
    int n = ln_length(line);
    KV_ASSERT(n >= 3);
    KV_ASSERT(ofs >= 0 && ofs <= seg->codesz);
    int32_t newsz = seg->codesz + n;
    if (newsz > MAX_CODE_WORDS)
        raise_error(ERR_MEMORY);
    uint16_t tmp[MAX_LINE_WORDS];
    std::memcpy(tmp, line, (size_t)n * 2);  // the line may lie in this code
    // code_moved needs the address from before realloc to recognise pointers into the old block.
    uint16_t* old = seg->code;
    if (newsz > seg->codemax) {
        uint16_t* c = (uint16_t*)std::realloc(seg->code, (size_t)newsz * 2);
        if (!c)
            raise_error(ERR_MEMORY);
        seg->code = c;
        seg->codemax = newsz;
    }
    // Opens a gap of n words. With 100 words, ofs 40 and n 10, words 40 to 99 move to 50 to 109;
    // at the end of the code nothing moves.
    std::memmove(seg->code + ofs + n, seg->code + ofs, (size_t)(seg->codesz - ofs) * 2);
    std::memcpy(seg->code + ofs, tmp, (size_t)n * 2);
    seg->codesz = newsz;
    code_moved(seg, old, ofs, n);
}

// Removes the line that starts at word offset ofs. With clean set, spare memory is given back and
// a segment left empty is deleted, unless it is the root. Without clean the block keeps its size,
// and even an empty segment stays in the list.
void del_codeln(SEGMENT* seg, int32_t ofs, int clean)
{
    seg_check(seg);
    KV_ASSERT(ofs >= 0 && ofs < seg->codesz);
    uint16_t* p = seg->code + ofs;
    int llen = line_len(p, seg->code + seg->codesz);
    int rlen = seg->codesz - ofs - llen;
    if (trace_level >= 10)
        std::fprintf(stderr, "del_codeln: seg=%p, ofs=%d, clean=%d, ln=%u, llen=%d, rlen=%d\n", (void*)seg, ofs,
                     clean, (unsigned)ln_number(p), llen, rlen);
    KV_ASSERT(rlen == 0 || rlen > 2);
    uint16_t* old = seg->code;
    std::memmove(p, p + llen, (size_t)rlen * 2);
    seg->codesz -= llen;
    if (clean) {
        // An emptied block is freed outright, so realloc is not called with size 0.
        if (seg->codesz == 0) {
            std::free(seg->code);
            seg->code = nullptr;
            seg->codemax = 0;
        } else if (seg->codemax > seg->codesz) {
            uint16_t* c = (uint16_t*)std::realloc(seg->code, (size_t)seg->codesz * 2);
            // If shrinking fails, the larger block is still valid and stays in use with its old
            // codemax.
            if (c) {
                seg->code = c;
                seg->codemax = seg->codesz;
            }
        }
    }
    // This must come before the segment is deleted, because the registered functions receive seg
    // and read its code pointer.
    code_moved(seg, old, ofs, -llen);
    if (clean && seg->codesz == 0 && seg != root_segment) {
        // The root becomes current first, so that cur_segment and its mirrors do not point into
        // the deleted segment.
        if (seg == cur_segment)
            seg_make_current(root_segment);
        int rc = kv__del_segment(seg);
        KV_ASSERT(rc == 0);
    }
}

// Appends count words holding one or more whole symbol entries. The size and entry checks come
// before the table is touched, so an error there leaves the table as it was.
void seg_add_syms(SEGMENT* seg, const uint16_t* words, int32_t count)
{
    seg_check(seg);
    KV_ASSERT(count >= 0);
    sym_bind_gen++;
    int32_t newsz = seg->symsz + count;
    if (newsz > MAX_SYM_WORDS)
        raise_error(ERR_MEMORY);
    // Every new entry must be reachable by a symbol id that is no text-block
    // word.
    for (int32_t i = 0; i < count;) {
        // The second word of an entry carries its length, and the loop steps by that. A length
        // below 2 would break the walk.
        KV_ASSERT(count - i >= 2 && sym_len(words[i + 1]) >= 2);
        if (seg->symsz + i >= SYM_ID_OFS_LIMIT)
            raise_error(ERR_MEMORY);
        i += sym_len(words[i + 1]);
    }
    if ((uint32_t)newsz > seg->symmax) {
        // The words may be entries of this very table.
        bool inside = seg->symtab && words >= seg->symtab && words < seg->symtab + seg->symsz;
        // realloc may move the table and leave words dangling, so its offset is noted beforehand
        // and applied to the new address.
        ptrdiff_t from = inside ? words - seg->symtab : 0;
        uint16_t* t = (uint16_t*)std::realloc(seg->symtab, (size_t)newsz * 2);
        if (!t)
            raise_error(ERR_MEMORY);
        seg->symtab = t;
        seg->symmax = (uint32_t)newsz;
        if (inside)
            words = t + from;
    }
    std::memmove(seg->symtab + seg->symsz, words, (size_t)count * 2);
    seg->symsz = newsz;
    if (seg == cur_segment)
        cur_symtab = seg->symtab;
}

// Drops the entries from ofs on that are not variables and closes the gaps. With a 4-word label at
// 20 and a 3-word variable at 24, the variable moves to 20 and symsz becomes 23. Moved variables
// thus change their offsets; the memory block keeps its size.
void seg_del_syms(SEGMENT* seg, int32_t ofs)
{
    seg_check(seg);
    KV_ASSERT(ofs >= 0 && ofs <= seg->symsz);
    sym_bind_gen++;
    int32_t src = ofs, dst = ofs;
    while (src < seg->symsz) {
        // With a single word left, this reads that word instead of one past the table; the
        // assertion below then reports the damage.
        uint16_t info = seg->symtab[src + 1 < seg->symsz ? src + 1 : src];
        int len = sym_len(info);
        KV_ASSERT(src + 1 < seg->symsz && len >= 2 && src + len <= seg->symsz);
        if (sym_is_var(info)) {
            if (dst != src)
                std::memmove(seg->symtab + dst, seg->symtab + src, (size_t)len * 2);
            dst += len;
        }
        src += len;
    }
    seg->symsz = dst;
}

// ---- finding subprograms --------------------------------------------------

// Same kind and name: class and kind bits, length and name words.
static bool same_symbol(const SYMTAB_ENTRY* a, const SYMTAB_ENTRY* b)
{
    // Equal lengths are required first, so memcmp reads the same number of name words from both
    // entries.
    if (sym_lref_type(a->info) != sym_lref_type(b->info) || sym_len(a->info) != sym_len(b->info))
        return false;
    int nw = sym_len(a->info) - 2;
    return std::memcmp(a->data, b->data, (size_t)nw * 2) == 0;
}

// The name symbol of a segment's first statement for the given codes.
static const SYMTAB_ENTRY* first_name(const SEGMENT* s, uint16_t code1, uint16_t code2, int index)
{
    // index picks the word after the statement code: for the KW_SUB_2 and KW_DEF_FN_2 forms, 0 is
    // the class and 1 the method. Null means the segment starts with another statement or the word
    // is no symbol within the table.
    const uint16_t* st = seg_first_stmt(s);
    if (!st || (st[0] != code1 && st[0] != code2))
        return nullptr;
    if (st + 1 + index >= s->code + s->codesz || !is_symtab_id(st[1 + index]))
        return nullptr;
    if (symid_offset(st[1 + index]) + 2 > s->symsz)
        return nullptr;
    return sym_entry(s, st[1 + index]);
}

// The subprograms by name, so that a program of many SUBs finds each one
// without a walk of all segments. It is built again from the segment list
// whenever the code of any segment may have changed (seg_code_gen). A name
// that more than one segment bears is left to the walk, whose order
// decides; so is a name that no segment bears.
struct sub_slot {
    uint32_t hash;
    SEGMENT* seg;  // null: an empty slot
    bool dup;  // more than one segment bears the name
};
struct sub_index {
    bool built = false;
    // The seg_code_gen at which the index was built; a different value now means it is stale.
    uint32_t gen = 0;
    std::vector<sub_slot> slots;  // open addressing, a power of two
    uint32_t mask = 0;
};
static sub_index subs;

// Hash of the kind and name words of a SUB or FN symbol, as same_symbol
// compares them; false for an entry without a name.
static bool sub_hash(const SYMTAB_ENTRY* e, uint32_t* hash)
{
    int nw = sym_len(e->info) - 2;
    if (nw < 0)
        return false;
    // The kind and the length go into the hash ahead of the name words. The final shift folds high
    // bits into the low ones, which alone choose the slot.
    uint32_t h = (2166136261u ^ sym_lref_type(e->info)) * 16777619u;
    h = (h ^ (uint32_t)nw) * 16777619u;
    for (int i = 0; i < nw; i++)
        h = (h ^ e->data[i]) * 16777619u;
    *hash = h ^ (h >> 15);
    return true;
}

// Does the slot hold the segment of that name? (The entry is found again:
// a symbol table may move while its code stays the same.)
static bool slot_names(const sub_slot& t, uint32_t h, const SYMTAB_ENTRY* e)
{
    if (t.hash != h)
        return false;
    const SYMTAB_ENTRY* n = first_name(t.seg, KW_SUB, KW_DEF_FN, 0);
    return n && same_symbol(n, e);
}

// Rebuilds the whole index from the segments after the root. A repeated name keeps its first
// segment in the slot and is marked dup.
static void index_subs()
{
    uint32_t cap = 16;
    // At least twice as many slots as segments leaves empty ones, and the probing loops rely on an
    // empty slot to stop. For 20 segments the size goes 16, 32, 64.
    while (cap < 2u * (uint32_t)segment_count)
        cap <<= 1;
    subs.slots.assign(cap, sub_slot{0, nullptr, false});
    subs.mask = cap - 1;
    for (SEGMENT* s = root_segment->link; s; s = s->link) {
        const SYMTAB_ENTRY* e = first_name(s, KW_SUB, KW_DEF_FN, 0);
        uint32_t h;
        if (!e || !sub_hash(e, &h))
            continue;
        uint32_t i = h & subs.mask;
        for (; subs.slots[i].seg; i = (i + 1) & subs.mask)
            if (slot_names(subs.slots[i], h, e))
                break;
        if (subs.slots[i].seg)
            subs.slots[i].dup = true;
        else
            subs.slots[i] = sub_slot{h, s, false};
    }
    subs.built = true;
    subs.gen = seg_code_gen;
}

// Finds the segment whose first statement defines the given SUB or function, or returns null.
// Either way of finding it also moves a separately loaded segment to the front of the cache list.
SEGMENT* seg_find_sub(const SYMTAB_ENTRY* sym)
{
    uint16_t kind = sym_lref_type(sym->info);
    KV_ASSERT(kind == LNFUN || kind == LSFUN || kind == LSUB);
    if (!root_segment)
        return nullptr;
    if (!subs.built || subs.gen != seg_code_gen)
        index_subs();
    uint32_t h;
    if (sub_hash(sym, &h)) {
        uint32_t i = h & subs.mask;
        // Probing ends at the name or at an empty slot. Entries with other names that share the
        // start slot are stepped over.
        while (subs.slots[i].seg && !slot_names(subs.slots[i], h, sym))
            i = (i + 1) & subs.mask;
        if (subs.slots[i].seg && !subs.slots[i].dup) {
            SEGMENT* s = subs.slots[i].seg;
            seg_check(s);
            const SYMTAB_ENTRY* e = first_name(s, KW_SUB, KW_DEF_FN, 0);
            if (e && same_symbol(e, sym)) {
                seg_lru_touch(s);
                return s;
            }
        }
    }
    // The first pass takes segments of type 0 and the second the others, so a program's own
    // subprogram wins over a separately loaded one of the same name.
    for (int pass = 0; pass < 2; pass++) {
        for (SEGMENT* s = root_segment->link; s; s = s->link) {
            seg_check(s);
            if ((s->type != 0) != (pass == 1))
                continue;
            const SYMTAB_ENTRY* e = first_name(s, KW_SUB, KW_DEF_FN, 0);
            if (e && same_symbol(e, sym)) {
                seg_lru_touch(s);
                return s;
            }
        }
    }
    return nullptr;
}

// Like the walk in seg_find_sub, but two names must match: the class is compared as text because
// it arrives as a string, the method as symbol words.
SEGMENT* seg_find_method(const char* class_name, const SYMTAB_ENTRY* method)
{
    KV_ASSERT(std::strlen(class_name) <= MAX_SYMBOL_NAME);
    if (!root_segment)
        return nullptr;
    char name[32];
    for (int pass = 0; pass < 2; pass++) {
        for (SEGMENT* s = root_segment->link; s; s = s->link) {
            seg_check(s);
            if ((s->type != 0) != (pass == 1))
                continue;
            const SYMTAB_ENTRY* c = first_name(s, KW_SUB_2, KW_DEF_FN_2, 0);
            const SYMTAB_ENTRY* m = first_name(s, KW_SUB_2, KW_DEF_FN_2, 1);
            if (!c || !m)
                continue;
            int nw = sym_len(c->info) - 2;
            // Class names without words or with more than 13 are passed over before the conversion
            // into the fixed buffer.
            if (nw < 1 || nw > 13)
                continue;
            wordname_to_str(name, c->data, nw);
            if (std::strcmp(name, class_name) == 0 && same_symbol(m, method)) {
                seg_lru_touch(s);
                return s;
            }
        }
    }
    return nullptr;
}

// Tries to supply an undefined subprogram and returns 0 or an error number. With opt_autoload off,
// neither hook is asked.
int seg_auto_load(uint16_t symid, SEGMENT* seg)
{
    if (!opt_autoload)
        return ERR_UNDEFINED_SUB;
    const SYMTAB_ENTRY* e = sym_entry(seg, symid);
    uint16_t kind = sym_lref_type(e->info);
    KV_ASSERT(sym_ptype(e->info) == SYM_LREF && (kind == LNFUN || kind == LSFUN || kind == LSUB));
    char name[40], buf[32];
    int nw = sym_len(e->info) - 2;
    KV_ASSERT(nw >= 1 && nw <= 13);
    wordname_to_str(buf, e->data, nw);
    // Functions get their FN prefix back, and string functions a $ as well: the stored name AREA
    // becomes AREA for a SUB, FNAREA for a numeric function and FNAREA$ for a string function.
    if (kind == LSUB)
        std::snprintf(name, sizeof name, "%s", buf);
    else
        std::snprintf(name, sizeof name, "FN%s%s", buf, kind == LSFUN ? "$" : "");
    if (trace_level >= 4)
        std::fprintf(stderr, "seg_auto_load: %s\n", name);
    if (seg_undefined_hook) {
        int rc = seg_undefined_hook(name);
        if (rc >= 0)
            return rc;
    }
    if (!seg_load_hook)
        return ERR_UNDEFINED_SUB;
    int rc = seg_load_hook(name);
    if (rc == 0)
        return 0;
    if (trace_level >= 4)
        std::fprintf(stderr, "ld_sub_auto: err=%d\n", rc);
    // A file that does not exist is reported as an undefined subprogram; other load errors pass
    // through unchanged.
    return rc == ERR_FILE_UNDEFINED ? ERR_UNDEFINED_SUB : rc;
}

// ---- the cache of separately loaded segments ------------------------------

static bool lru_linked(const SEGMENT* s)
{
    // A segment alone in the list has neither neighbour, so the comparison with the head is needed
    // to recognise it.
    return s->lru.prev || s->lru.next || segment_lru_head == s;
}

// Moves a segment to the front of the cache list, or enters it there if it is not linked yet.
// Segments of type 0 do not take part.
void seg_lru_touch(SEGMENT* seg)
{
    seg_check(seg);
    if (seg->type == 0 || segment_lru_head == seg)
        return;
    if (lru_linked(seg)) {
        if (seg->lru.prev)
            seg->lru.prev->lru.next = seg->lru.next;
        if (seg->lru.next)
            seg->lru.next->lru.prev = seg->lru.prev;
        else
            segment_lru_tail = seg->lru.prev;
    }
    seg->lru.prev = nullptr;
    seg->lru.next = segment_lru_head;
    if (segment_lru_head)
        segment_lru_head->lru.prev = seg;
    segment_lru_head = seg;
    if (!segment_lru_tail)
        segment_lru_tail = seg;
}

static int64_t seg_bytes(const SEGMENT* s)
{
    return 2 * (int64_t)s->codesz + 2 * (int64_t)s->symsz;
}

// Deletes cached segments from the least recently used end until the total is within
// SEG_CACHE_LIMIT. The keep segment, the current one and those with a nonzero active count are
// passed over, so the total may stay above the limit.
void seg_lru_trim(SEGMENT* keep)
{
    int64_t total = 0;
    for (SEGMENT* s = segment_lru_head; s; s = s->lru.next)
        total += seg_bytes(s);
    SEGMENT* s = segment_lru_tail;
    while (s && total > SEG_CACHE_LIMIT) {
        // The neighbour is read first because s may be gone after the deletion.
        SEGMENT* prev = s->lru.prev;
        if (s != keep && s->active == 0 && s != cur_segment) {
            total -= seg_bytes(s);
            int rc = kv__del_segment(s);
            KV_ASSERT(rc == 0);
        }
        s = prev;
    }
}

// Deletes the segments without line numbers, which includes those with a nonzero type. The root
// must be current, so that the current segment is not among them.
void seg_del_loaded(void)
{
    KV_ASSERT(cur_segment == root_segment);
    SEGMENT* s = root_segment ? root_segment->link : nullptr;
    while (s) {
        SEGMENT* next = s->link;
        if (seg_is_nln(s)) {
            int rc = kv__del_segment(s);
            KV_ASSERT(rc == 0);
        }
        s = next;
    }
}

SEGMENT* seg_last(void)
{
    return seg_tail();
}

void dump_segments(const char* title)
{
    std::fprintf(stderr, "\nSEGMENT-LIST");
    if (title)
        std::fprintf(stderr, " - %s", title);
    std::fprintf(stderr, "\nType/Name            Address  Line  Exec CodeAdr  CodeSz SymAdr   SymSz\n");
    std::fprintf(stderr, "-------------------- -------- ----- ---- -------- ------ -------- ----- -\n");
    for (SEGMENT* s = root_segment; s; s = s->link) {
        seg_check(s);
        const char* name = segname(s);
        // A name wider than its column gets a line of its own, and 20 blanks keep the other
        // columns aligned.
        if (std::strlen(name) > 20)
            std::fprintf(stderr, "%s\n%20s", name, "");
        else
            std::fprintf(stderr, "%-20s", name);
        char flag = s->type != 0 ? 'A' : seg_is_nln(s) ? 'N' : ' ';
        std::fprintf(stderr, " %08lx %5d %4d %08lx %6d %08lx %5d %c\n", (unsigned long)(uintptr_t)s,
                     s->codesz > 0 ? ln_number(s->code) : 0, s->active, (unsigned long)(uintptr_t)s->code,
                     s->codesz * 2, (unsigned long)(uintptr_t)s->symtab, s->symsz * 2, flag);
        if (s->fname)
            std::fprintf(stderr, " %s (#%d)\n", s->fname, s->segno);
    }
    std::fprintf(stderr, "cur_segment = %s (0x%08lx)\n", cur_segment ? segname(cur_segment) : "(none)",
                 (unsigned long)(uintptr_t)cur_segment);
}

// Returns the first operand word of the statement with the given code on the line that symbol id
// refers to in the current segment. A reference that leads to no line raises ERR_LINE_NOT_FOUND; a
// line with another statement raises err.
uint16_t* seg_stmt_operands(int id, unsigned code, int err)
{
    if (!is_symtab_id((uint16_t)id) || is_text_block((uint16_t)id))
        raise_error(ERR_LINE_NOT_FOUND);
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    // value is a word offset into the code; 0xffff marks a reference without a line.
    if (sym_ptype(e->info) != SYM_LREF || e->value == 0xffff || e->value >= cur_segment->codesz)
        raise_error(ERR_LINE_NOT_FOUND);
    uint16_t* ln = cur_code + e->value;
    uint16_t* end = ln + ln_length(ln);
    uint16_t* p = ln + 2;
    // The statement starts after the two header words, behind an optional label, recognised by its
    // top bit, and an optional KW_PDROM.
    if (p < end && (*p & 0x8000))
        p++;  // the line's label
    if (p < end && *p == KW_PDROM)
        p++;
    if (p >= end || *p != code)
        raise_error(err);
    return p + 1;
}
