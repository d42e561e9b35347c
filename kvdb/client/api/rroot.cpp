// The schema root: unpacking the root object of an open into idb_global,
// and the name look-ups over it.
//
// The root comes from the server, so every count, every reference between
// tables and every read is checked: a root that does not hold together
// fails the open instead of leaving a table that a later call would index
// out of bounds.
#include "idbschema.h"

#include "charset.h"

#include <cctype>
#include <cstring>

namespace {

// A bounded reader over the root object.
struct rd {
    const uint8_t* p;
    size_t size;
    // Never passes size, since each read tests the remainder first; size - pos therefore cannot
    // wrap around.
    size_t pos;
    int swap;
    // Once set it stays set, and later reads give zeros, blanks or null without moving. Callers
    // can read several values in a row and test once.
    bool bad;
};

int32_t word(rd* r)
{
    if (r->bad || r->size - r->pos < 4) {
        r->bad = true;
        return 0;
    }
    uint8_t b[4];
    std::memcpy(b, r->p + r->pos, 4);
    r->pos += 4;
    // Only words are swapped; names and property texts are byte strings and go through the
    // character set mapping instead.
    if (r->swap) {
        std::swap(b[0], b[3]);
        std::swap(b[1], b[2]);
    }
    int32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

void name(rd* r, char* out, int rcs, int lcs)
{
    if (r->bad || r->size - r->pos < IDB_NAME) {
        r->bad = true;
        // The output is filled with blanks on failure too, so the entry never holds uninitialized
        // characters.
        std::memset(out, ' ', IDB_NAME);
        return;
    }
    std::memcpy(out, r->p + r->pos, IDB_NAME);
    r->pos += IDB_NAME;
    kv__charset_map(rcs, lcs, (unsigned char*)out, IDB_NAME);
}

// Returns a pointer into the root object itself, so the bytes must be copied out before the caller
// releases the root.
const uint8_t* bytes(rd* r, size_t n)
{
    if (r->bad || r->size - r->pos < n) {
        r->bad = true;
        return nullptr;
    }
    const uint8_t* q = r->p + r->pos;
    r->pos += n;
    return q;
}

// Counts a root may give: anything above these is no schema of ours and
// would only make the allocations below enormous.
constexpr int32_t max_items = 1 << 16;
constexpr int32_t max_sets = 1 << 12;
// Bounds both the element count and the element size of an item, so their product is at most 2 to
// the 40th and fits the 64-bit offset sum.
constexpr int32_t max_elem = 1 << 20;

bool count_ok(int32_t n, int32_t max) { return n >= 0 && n <= max; }

// Old item types (versions 5 and 6) to the current letters.
int32_t map_old_type(int32_t t, int32_t word4)
{
    // The top byte of word 4 holds a letter that refines the old type. Type B with R there becomes
    // E, for example, while B with an unlisted letter stays B.
    int sub = (int)((uint32_t)word4 >> 24);
    switch (t) {
    case 'B':
        switch (sub) {
        case 'E': case 'I': case 'K': case 'P': case 'Z': return sub;
        case 'J': return 'I';
        case 'R': return 'E';
        }
        return 'B';
    case 'D':
    case 'I':
        return sub == 'K' ? 'K' : 'I';
    case 'L':
    case 'S':
        return 'E';
    case 'X':
        return sub == 'U' ? 'U' : 'X';
    }
    // An unknown type passes through unchanged and is then refused by type_ok.
    return t;
}

// These eight letters are the ones idb__lock_desc knows how to convert, so a new type must be
// added in both places.
bool type_ok(int32_t t)
{
    switch (t) {
    case 'B': case 'E': case 'I': case 'K': case 'P': case 'U': case 'X': case 'Z': return true;
    }
    return false;
}

// Builds a table with exactly one slot per entry. An entry goes to its home slot, or if that is
// taken to the next free slot, linked in behind the home slot. With 3 slots and two names of hash
// 1, the first sits in slot 1, the second in slot 2, and link[1] is 2.
template <class T>
void build_hash(idb_hash* h, const std::vector<T>& tab, const char* (*nm)(const T&))
{
    int n = (int)tab.size();
    h->entry.assign((size_t)n, -1);
    h->link.assign((size_t)n, -1);
    for (int i = 0; i < n; i++) {
        int home = idb__name_hash(nm(tab[(size_t)i]), IDB_NAME, n);
        if (h->entry[(size_t)home] < 0) {
            h->entry[(size_t)home] = i;
            continue;
        }
        int s = home;
        // A free slot always turns up, because fewer than n entries are placed at this point.
        do
            s = (s + 1) % n;
        while (h->entry[(size_t)s] >= 0);
        h->entry[(size_t)s] = i;
        // The new slot is inserted directly after the home slot. If the home slot holds an entry
        // displaced from elsewhere, the chains merge, which is harmless because look-ups compare
        // full names.
        h->link[(size_t)s] = h->link[(size_t)home];
        h->link[(size_t)home] = s;
    }
}

const char* item_nm(const idb_item& e) { return e.name; }
const char* index_nm(const idb_index& e) { return e.name; }
const char* set_nm(const idb_set& e) { return e.name; }

// The key must be 16 bytes padded with blanks, as idb__qual_name makes it, because whole names are
// compared. The result is a position in the table, or -1.
template <class T>
int find_hashed(const idb_hash& h, const std::vector<T>& tab, const char* key, const char* (*nm)(const T&))
{
    int n = (int)tab.size();
    if (n == 0)
        return -1;  // a database without entries of this kind
    // The hash must use the same table size as build_hash did, or the search would start at the
    // wrong slot.
    int s = idb__name_hash(key, IDB_NAME, n);
    if (h.entry[(size_t)s] < 0)
        return -1;
    for (; s >= 0; s = h.link[(size_t)s]) {
        int e = h.entry[(size_t)s];
        if (e >= 0 && std::memcmp(nm(tab[(size_t)e]), key, IDB_NAME) == 0)
            return e;
    }
    return -1;
}

bool blank_name(const char* n)
{
    for (int i = 0; i < IDB_NAME; i++)
        if (n[i] != ' ')
            return false;
    return true;
}

// Reads the tables in the order in which they stand in the root. Each needs the ones before it for
// its checks, and later versions add words in between, so neither the order nor the version tests
// can be moved.
int unpack(rd* r, int rcs, int lcs, idb_global* g)
{
    g->version = word(r);
    // The high part of the version selects the layout: 2560 / 256 gives 10. Everything outside 5
    // to 10 is refused.
    int v = g->version / 256;
    if (r->bad || v < 5 || v > 10)
        return -1;
    g->item_cnt = word(r);
    g->iitem_cnt = word(r);
    g->set_cnt = word(r);
    g->prop_cnt = 0;
    g->fts_cnt = 0;
    if (v >= 8) {
        // From version 8 on a word stands before the property count; it is read only to step over
        // it.
        word(r);
        g->prop_cnt = word(r);
    }
    if (v >= 10)
        g->fts_cnt = word(r);
    if (r->bad || !count_ok(g->item_cnt, max_items) || !count_ok(g->iitem_cnt, max_items) ||
        !count_ok(g->set_cnt, max_sets) || !count_ok(g->prop_cnt, max_items) || !count_ok(g->fts_cnt, max_items))
        return -1;
    // Each table entry takes at least 16 bytes of the root: a count that
    // the object cannot hold is refused before anything is allocated.
    if ((uint64_t)(g->item_cnt + g->iitem_cnt + g->set_cnt + g->fts_cnt) * 16 > r->size)
        return -1;

    g->items.resize((size_t)g->item_cnt);
    for (idb_item& it : g->items) {
        name(r, it.name, rcs, lcs);
        it.type = word(r);
        it.count = word(r);
        it.size = word(r);
        it.word4 = word(r);
        // Old letters must be mapped before type_ok, which knows the current ones only.
        if (v <= 6)
            it.type = map_old_type(it.type, it.word4);
        if (r->bad || !type_ok(it.type) || it.count < 1 || it.count > max_elem || it.size < 1 || it.size > max_elem)
            return -1;
    }
    build_hash(&g->item_hash, g->items, item_nm);

    g->indexes.resize((size_t)g->iitem_cnt);
    for (idb_index& ix : g->indexes) {
        name(r, ix.name, rcs, lcs);
        ix.word4 = word(r);
        ix.nkeys = word(r);
        if (ix.nkeys < 0 || ix.nkeys > IDB_MAX_KEYS)
            return -1;
        // The root holds all key slots, used or not, so all of them are read to stay in step. Only
        // the first nkeys are checked, and the item of a later slot must not be used as an index.
        for (int k = 0; k < IDB_MAX_KEYS; k++) {
            idb_key& key = ix.key[k];
            key.item = word(r);
            key.word2 = v >= 8 ? word(r) : 0;
            key.size = word(r);
            word(r);
            if (k < ix.nkeys && (key.item < 0 || key.item >= g->item_cnt || key.size < 0 || key.size > max_elem))
                return -1;
        }
    }
    if (r->bad)
        return -1;
    build_hash(&g->index_hash, g->indexes, index_nm);

    g->sets.resize((size_t)g->set_cnt);
    for (idb_set& s : g->sets) {
        name(r, s.name, rcs, lcs);
        s.type = word(r);
        int32_t ni = word(r), np = word(r), nx = word(r);
        s.access = word(r);
        s.key_pos = -1;
        s.word10 = 0;
        if (v >= 8) {
            s.key_pos = word(r);
            s.word10 = word(r);
        }
        if (r->bad || ni < 1 || ni > max_items || !count_ok(np, max_items) || !count_ok(nx, g->iitem_cnt))
            return -1;
        // Each item, path and index takes at least one word, so this refuses counts the remaining
        // bytes cannot hold before the vectors are sized.
        if ((uint64_t)(ni + np + nx) * 4 > r->size - r->pos)
            return -1;
        s.items.resize((size_t)ni);
        s.item2.assign((size_t)ni, 0);
        s.offsets.resize((size_t)ni);
        // Offsets are summed in 64 bits and tested after every item, so the narrowing to 32 bits
        // loses nothing. Items of 2 x 10 and 1 x 4 bytes get offsets 0 and 20, and a record length
        // of 24.
        int64_t off = 0;
        for (int i = 0; i < ni; i++) {
            int32_t it = word(r);
            if (v >= 9)
                s.item2[(size_t)i] = word(r);
            if (r->bad || it < 0 || it >= g->item_cnt)
                return -1;
            s.items[(size_t)i] = it;
            s.offsets[(size_t)i] = (int32_t)off;
            off += (int64_t)g->items[(size_t)it].count * g->items[(size_t)it].size;
            if (off > INT32_MAX)
                return -1;
        }
        s.reclen = (int32_t)off;
        // The key is a position in this set's item list, with -1 for none, not an item number.
        if (s.key_pos < -1 || s.key_pos >= ni)
            return -1;
        s.paths.resize((size_t)np);
        for (idb_path& p : s.paths) {
            p.set = word(r);
            p.word2 = word(r);
            p.search = word(r);
            // Versions below 7 have no sort word, and -1 stands for no sort item.
            p.sort = v >= 7 ? word(r) : -1;
        }
        s.indexes.resize((size_t)nx);
        for (idb_set_index& x : s.indexes) {
            x.index = word(r);
            x.word2 = word(r);
            // Index references count on from the items, so the valid range starts at item_cnt and
            // not at 0.
            if (x.index < g->item_cnt || x.index >= g->item_cnt + g->iitem_cnt)
                return -1;
        }
        s.fts_count = 0;
        s.fts_first = -1;
        if (r->bad)
            return -1;
    }
    // Paths may name sets that come later, so they are checked once all
    // sets are read.
    for (const idb_set& s : g->sets) {
        for (const idb_path& p : s.paths) {
            if (p.set < 0 || p.set >= g->set_cnt)
                return -1;
            const idb_set& rel = g->sets[(size_t)p.set];
            // Search and sort positions belong to the detail's item list, whichever end the path
            // is read from. This choice must agree with home_of in the info calls, which indexes
            // without checking again.
            const idb_set& home = s.type == 'D' ? s : rel;
            if (p.search < 0 || p.search >= (int32_t)home.items.size())
                return -1;
            if (p.sort < -1 || p.sort >= (int32_t)home.items.size())
                return -1;
        }
    }
    build_hash(&g->set_hash, g->sets, set_nm);

    if (v >= 8) {
        g->props.resize((size_t)g->prop_cnt);
        // The ids and length pairs of all properties come first and the texts follow back to back,
        // so the lengths have to be kept until the second loop.
        std::vector<int32_t> lens((size_t)g->prop_cnt * 2);
        uint64_t text = 0;
        for (int i = 0; i < g->prop_cnt; i++) {
            g->props[(size_t)i].id = word(r);
            lens[(size_t)i * 2] = word(r);
            lens[(size_t)i * 2 + 1] = word(r);
            if (lens[(size_t)i * 2] < 0 || lens[(size_t)i * 2 + 1] < 0)
                return -1;
            text += (uint64_t)lens[(size_t)i * 2] + (uint64_t)lens[(size_t)i * 2 + 1];
        }
        // With the total known to fit, none of the bytes calls below can return null, which is why
        // their results are used untested.
        if (r->bad || text > r->size - r->pos)
            return -1;
        for (int i = 0; i < g->prop_cnt; i++) {
            idb_prop& pr = g->props[(size_t)i];
            const uint8_t* a = bytes(r, (size_t)lens[(size_t)i * 2]);
            pr.name.assign((const char*)a, (size_t)lens[(size_t)i * 2]);
            const uint8_t* b = bytes(r, (size_t)lens[(size_t)i * 2 + 1]);
            pr.value.assign((const char*)b, (size_t)lens[(size_t)i * 2 + 1]);
            kv__charset_map(rcs, lcs, (unsigned char*)pr.name.data(), pr.name.size());
            kv__charset_map(rcs, lcs, (unsigned char*)pr.value.data(), pr.value.size());
        }
        // The texts are padded together to a multiple of four: 10 bytes of text are followed by 2
        // bytes of padding.
        size_t pad = (size_t)((4 - text % 4) % 4);
        if (pad && !bytes(r, pad))
            return -1;
    }

    if (v >= 10) {
        g->fts.resize((size_t)g->fts_cnt);
        int32_t last_set = 0;
        for (int i = 0; i < g->fts_cnt; i++) {
            idb_fts& f = g->fts[(size_t)i];
            for (int w = 0; w < 16; w++)
                f.w[w] = word(r);
            // This test must come before the name is copied, since stepping back 13 words is valid
            // only if all 16 were read. The copy uses the raw root because the words in f.w may
            // have been swapped.
            if (r->bad)
                return -1;
            // The name stands in words 3 to 6 as bytes.
            std::memcpy(f.name, r->p + r->pos - 13 * 4, IDB_NAME);
            kv__charset_map(rcs, lcs, (unsigned char*)f.name, IDB_NAME);
            // Fields must come in ascending set order. This keeps the fields of one set together,
            // so that fts_first and fts_count can describe them.
            int32_t set = f.w[0], master = f.w[1], path = f.w[2], nseg = f.w[15];
            if (set < 0 || set >= g->set_cnt || set < last_set)
                return -1;
            last_set = set;
            if (master < -1 || master >= g->set_cnt)
                return -1;
            // A field that refers to another set needs a valid path in its own set, because later
            // calls use word 2 as an index into the paths.
            if (master >= 0 && master != set &&
                (path < 0 || path >= (int32_t)g->sets[(size_t)set].paths.size()))
                return -1;
            // A segment takes three words, so the count is tested against the remaining bytes
            // before the vector is sized.
            if (nseg < 0 || (uint64_t)nseg * 12 > r->size - r->pos)
                return -1;
            f.segs.resize((size_t)nseg);
            for (idb_fts_seg& sg : f.segs) {
                sg.item = word(r);
                sg.w1 = word(r);
                sg.w2 = word(r);
                if (sg.item < 0 || sg.item >= g->item_cnt)
                    return -1;
            }
            idb_set& s = g->sets[(size_t)set];
            if (s.fts_count++ == 0)
                s.fts_first = i;
        }
        if (r->bad)
            return -1;
    }
    return 0;
}

}  // namespace

// Returns 0 with g filled, or -1 with g empty, never a partly read schema. Null data counts as
// size 0, so the first read fails.
int idb__unpack_root(const uint8_t* data, size_t size, int swap, int remote_cs, int local_cs, idb_global* g)
{
    idb__free_root(g);
    rd r{data, data ? size : 0, 0, swap, false};
    if (unpack(&r, remote_cs, local_cs, g) == 0 && !r.bad)
        return 0;
    idb__free_root(g);
    return -1;
}

// Assigning a fresh value releases all tables and resets the counts, so the same object can be
// filled again.
void idb__free_root(idb_global* g)
{
    *g = idb_global{};
}

// Adds the low five bits of each character up to the first blank. "CUST" gives 3 + 21 + 19 + 20 =
// 63, which is slot 3 in a table of 10. A size of 0 or less gives 0.
int idb__name_hash(const char* name, int len, int size)
{
    if (size <= 0)
        return 0;
    unsigned sum = 0;
    for (int i = 0; i < len && i < IDB_NAME && name[i] != ' '; i++)
        sum += (unsigned char)name[i] & 0x1f;
    return (int)(sum % (unsigned)size);
}

void idb__upcase_name(int len, char* name)
{
    // The cast matters: toupper is undefined for negative values, which characters above 127 would
    // give where char is signed.
    for (int i = 0; i < len; i++)
        name[i] = (char)std::toupper((unsigned char)name[i]);
}

// A qualifier may be a name at any address, so its first four bytes are copied and not read
// through a cast pointer.
int32_t idb__qual_number(const void* qual)
{
    int32_t v;
    std::memcpy(&v, qual, 4);
    return v;
}

// Takes up to 16 characters, ending at a null, blank or semicolon, so "cust;" becomes CUST
// followed by 12 blanks. An empty name returns false and leaves out blank.
bool idb__qual_name(const void* qual, char* out)
{
    const char* q = (const char*)qual;
    std::memset(out, ' ', IDB_NAME);
    int n = 0;
    while (n < IDB_NAME && q[n] && q[n] != ' ' && q[n] != ';')
        n++;
    if (n == 0)
        return false;
    std::memcpy(out, q, (size_t)n);
    idb__upcase_name(n, out);
    return true;
}

int idb__find_set_name(const idb_global* g, const void* qual)
{
    char key[IDB_NAME];
    if (!idb__qual_name(qual, key))
        return -1;
    return find_hashed(g->set_hash, g->sets, key, set_nm);
}

int idb__find_item_name(const idb_global* g, const void* qual)
{
    char key[IDB_NAME];
    if (!idb__qual_name(qual, key))
        return -1;
    return find_hashed(g->item_hash, g->items, key, item_nm);
}

int idb__find_index_name(const idb_global* g, const void* qual)
{
    char key[IDB_NAME];
    if (!idb__qual_name(qual, key))
        return -1;
    int i = find_hashed(g->index_hash, g->indexes, key, index_nm);
    // The result counts on from the items, so callers subtract item_cnt before indexing the table.
    return i < 0 ? -1 : g->item_cnt + i;
}

// Looks for the field's own name first and only then for unnamed fields with one segment, by item
// name. With a set given, the first match in that set is taken; without one, a field name must be
// unique.
int idb__find_fts_field_name(const idb_global* g, int set, const void* qual)
{
    char key[IDB_NAME];
    if (!idb__qual_name(qual, key))
        return -1;
    int found = -1;
    for (int i = 0; i < g->fts_cnt; i++) {
        const idb_fts& f = g->fts[(size_t)i];
        if (set >= 0 && f.w[0] != set)
            continue;
        if (std::memcmp(f.name, key, IDB_NAME) != 0)
            continue;
        if (set >= 0)
            return i;
        if (found >= 0)
            return -1;  // the same name in two sets: ambiguous
        found = i;
    }
    if (found >= 0)
        return found;
    for (int i = 0; i < g->fts_cnt; i++) {
        const idb_fts& f = g->fts[(size_t)i];
        if (set >= 0 && f.w[0] != set)
            continue;
        if (blank_name(f.name) && f.segs.size() == 1 &&
            std::memcmp(g->items[(size_t)f.segs[0].item].name, key, IDB_NAME) == 0)
            return i;
    }
    return -1;
}

// A first word within the valid numbers is a number, anything else a name. Four printable
// characters read as a word lie far above any permitted count, so such a name is not mistaken for
// a number.
int idb__lookup_set(const idb_global* g, const void* qual)
{
    int32_t n = idb__qual_number(qual);
    if (n >= 1 && n <= g->set_cnt)
        return n - 1;
    return idb__find_set_name(g, qual);
}

int idb__lookup_item(const idb_global* g, const void* qual)
{
    int32_t n = idb__qual_number(qual);
    if (n >= 1 && n <= g->item_cnt)
        return n - 1;
    return idb__find_item_name(g, qual);
}

int idb__lookup_index(const idb_global* g, const void* qual)
{
    int32_t n = idb__qual_number(qual);
    if (n > g->item_cnt && n <= g->item_cnt + g->iitem_cnt)
        return n - 1;
    return idb__find_index_name(g, qual);
}

int idb__lookup_fts_field(const idb_global* g, int set, const void* qual)
{
    int32_t n = idb__qual_number(qual);
    int32_t base = g->item_cnt + g->iitem_cnt;
    if (n > base && n <= base + g->fts_cnt) {
        int f = n - base - 1;
        // A valid field number that belongs to another set fails here without being tried as a
        // name.
        if (set >= 0 && g->fts[(size_t)f].w[0] != set)
            return -1;
        return f;
    }
    return idb__find_fts_field_name(g, set, qual);
}

// Item and text field numbers give their position in the shared range and leave out untouched. A
// name gives -2 with the name in out, and -1 means there is neither.
int idb__normalize_name(const idb_global* g, const void* qual, char* out)
{
    int32_t n = idb__qual_number(qual);
    int32_t base = g->item_cnt + g->iitem_cnt;
    if (n >= 1 && n <= g->item_cnt)
        return n - 1;
    if (n > base && n <= base + g->fts_cnt)
        return n - 1;
    if (!idb__qual_name(qual, out))
        return -1;
    return -2;
}

int idb__set_access(const idb_global* g, int set)
{
    int32_t f = g->sets[(size_t)set].access;
    // Bit 2 is tested first, so flags of 3 give -1 and not 1. A result of 0 means neither bit is
    // set.
    if (f & 2)
        return -1;
    if (f & 1)
        return 1;
    return 0;
}
