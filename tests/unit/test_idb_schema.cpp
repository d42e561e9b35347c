// The schema root: unpacking hand-built roots of every accepted version
// in both byte orders, refusing broken ones, and the name look-ups.
#include "idbschema.h"
#include "rootimg.h"

#include "charset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

// Builds schema roots word by word, unpacks them into an idb_global and checks either the
// resulting tables or the -1 of a refused root. The look-up tests then query the unpacked tables
// by number or by name. The host byte order found here decides whether a root has to be swapped
// while it is unpacked.
static bool host_big()
{
    uint16_t x = 1;
    uint8_t b;
    std::memcpy(&b, &x, 1);
    return b == 0;
}

// The third argument asks for swapping only when the root and the host differ in byte order, so
// the same tests hold on either kind of host.
static int unpack(const root_img& r, idb_global* g)
{
    return idb__unpack_root(r.b.data(), r.b.size(), r.big != host_big(), CHARSET_ISO88591, CHARSET_ISO88591, g);
}

// A qualifier as a caller passes it, in two forms. A name is cut to 19 characters so that the last
// byte stays NUL; a number sits in the first four bytes in host order, with blanks behind it.
struct qual {
    char b[20];
    explicit qual(const char* s) { std::memset(b, 0, sizeof b); std::memcpy(b, s, std::min(std::strlen(s), sizeof b - 1)); }
    explicit qual(int32_t n) { std::memset(b, ' ', sizeof b); std::memcpy(b, &n, 4); }
};

TEST(IdbSchema, UnpacksEveryVersionInBothByteOrders)
{
    for (int v = 5; v <= 10; v++) {
        for (bool big : {false, true}) {
            idb_global g;
            root_img r = demo_root(v, big);
            ASSERT_EQ(unpack(r, &g), 0) << "version " << v << " big " << big;
            EXPECT_EQ(g.version, v * 256);
            EXPECT_EQ(g.item_cnt, 5);
            EXPECT_EQ(g.iitem_cnt, 1);
            EXPECT_EQ(g.set_cnt, 3);
            const idb_set& o = g.sets[1];
            EXPECT_EQ(o.type, 'D');
            // The items take 6, 3 * 2 and 8 bytes, which gives the offsets 0, 6 and 12 and a
            // record of 20 bytes.
            EXPECT_EQ(o.reclen, 6 + 3 * 2 + 8);
            EXPECT_EQ(o.offsets, (std::vector<int32_t>{0, 6, 12}));
            // Fields that an older root does not carry must get a fixed default: -1 for sort
            // before version 7, 0 for item2 before version 9.
            EXPECT_EQ(o.paths[0].sort, v >= 7 ? 2 : -1);
            EXPECT_EQ(o.item2[1], v >= 9 ? 103 : 0);
            EXPECT_EQ(o.indexes[0].index, 5);
            EXPECT_EQ(g.props.size(), v >= 8 ? 1u : 0u);
            if (v >= 8) {
                EXPECT_EQ(g.props[0].name, "owner");
                EXPECT_EQ(g.props[0].value, "sales");
            }
            EXPECT_EQ(g.fts_cnt, v >= 10 ? 1 : 0);
            EXPECT_EQ(o.fts_count, v >= 10 ? 1 : 0);
        }
    }
}

TEST(IdbSchema, OldTypesAreMapped)
{
    // Root version 6: the sub-type letter in the top byte of word 4.
    struct {
        char type;
        char sub;
        char want;
    } cases[] = {
        {'D', 0, 'I'}, {'L', 0, 'E'}, {'S', 0, 'E'}, {'B', 'P', 'P'}, {'B', 'J', 'I'},
        {'B', 'R', 'E'}, {'B', 0, 'B'}, {'I', 'K', 'K'}, {'D', 'K', 'K'}, {'X', 'U', 'U'},
        {'X', 0, 'X'},
    };
    for (auto& c : cases) {
        root_img r;
        r.w(6 * 256);
        r.w(1); r.w(0); r.w(1);
        r.name("A");
        // The unsigned casts keep the shift into the top byte free of sign trouble: 'P' is 0x50
        // and gives 0x50000000.
        r.w(c.type); r.w(1); r.w(4); r.w((int32_t)((uint32_t)(uint8_t)c.sub << 24));
        r.name("S"); r.w('M'); r.w(1); r.w(0); r.w(0); r.w(3);
        r.w(0);
        idb_global g;
        ASSERT_EQ(unpack(r, &g), 0) << c.type << c.sub;
        EXPECT_EQ(g.items[0].type, c.want) << c.type << c.sub;
    }
}

// Every way of breaking a root fails the unpacking, never a crash.
TEST(IdbSchema, InconsistentRootsAreRefused)
{
    root_img good = demo_root(10);
    idb_global g;
    ASSERT_EQ(unpack(good, &g), 0);
    // Copies the good root and replaces one word, so each case fails for that word alone. The
    // value is copied in host byte order, so the root must be in host order too.
    auto with = [&](size_t word, int32_t v) {
        root_img r = good;
        std::memcpy(&r.b[word * 4], &v, 4);
        return r;
    };
    // Word positions in the version-10 demo root.
    const size_t items = 7, indexes = items + 5 * 8, sets = indexes + 38;
    // An item takes 8 words, 4 of them its name, so items + 4 is its type and items + 5 its
    // element count. Item and set numbers in the root count from 0: with five items and three
    // sets, item 5 and set 3 are the first ones out of range.
    struct {
        const char* what;
        root_img r;
    } cases[] = {
        {"version 11", with(0, 11 * 256)},
        {"version 4", with(0, 4 * 256)},
        {"huge item count", with(1, 0x7fffffff)},
        {"negative set count", with(3, -1)},
        {"item type Q", with(items + 4, 'Q')},
        {"item type D in version 10", with(items + 4, 'D')},
        {"item of 0 elements", with(items + 5, 0)},
        {"9 key elements", with(indexes + 5, 9)},
        {"key item out of table", with(indexes + 6, 5)},
        {"set without items", with(sets + 5, 0)},
        {"set item out of table", with(sets + 11, 9)},
        {"path to set 3", with(sets + 11 + 6, 3)},
        {"index not after the items", with(sets + 42, 2)},
    };
    for (auto& c : cases)
        EXPECT_EQ(unpack(c.r, &g), -1) << c.what;
    // Cuts the root at each word boundary short of its full size, so every section is seen ending
    // too early.
    for (size_t n = 0; n < good.b.size(); n += 4) {
        root_img r = good;
        r.b.resize(n);
        EXPECT_EQ(unpack(r, &g), -1) << "cut at " << n;
    }
    EXPECT_EQ(idb__unpack_root(nullptr, 0, 0, 1, 1, &g), -1);
}

TEST(IdbSchema, LookupsByNumberAndName)
{
    idb_global g;
    ASSERT_EQ(unpack(demo_root(10), &g), 0);
    // Numbers count from 1 in a qualifier and from 0 in the result, so 3 gives 2, and 4 is past
    // the three sets.
    EXPECT_EQ(idb__lookup_set(&g, qual(3).b), 2);
    EXPECT_EQ(idb__lookup_set(&g, qual(4).b), -1);
    // A semicolon or a blank ends the name, and case does not matter.
    EXPECT_EQ(idb__lookup_set(&g, qual("orders;x").b), 1);
    EXPECT_EQ(idb__lookup_set(&g, qual("ORDERS ").b), 1);
    EXPECT_EQ(idb__lookup_set(&g, qual("").b), -1);
    EXPECT_EQ(idb__lookup_item(&g, qual("Balance").b), 2);
    EXPECT_EQ(idb__lookup_item(&g, qual(5).b), 4);
    EXPECT_EQ(idb__lookup_item(&g, qual("NOPE").b), -1);
    // Indexes are numbered on after the five items, so the first one is 6 and gives 5. Number 5 is
    // still an item and is no answer here.
    EXPECT_EQ(idb__lookup_index(&g, qual(6).b), 5);
    EXPECT_EQ(idb__lookup_index(&g, qual(5).b), -1);
    EXPECT_EQ(idb__lookup_index(&g, qual("byname").b), 5);
    // Set -1 searches without naming a set. Full-text fields follow the items and the index, so 7
    // is the first field; it belongs to set 1 and is unknown in set 0.
    EXPECT_EQ(idb__lookup_fts_field(&g, -1, qual("notes").b), 0);
    EXPECT_EQ(idb__lookup_fts_field(&g, 1, qual(7).b), 0);
    EXPECT_EQ(idb__lookup_fts_field(&g, 0, qual(7).b), -1);
    EXPECT_EQ(idb__set_access(&g, 0), -1);
    EXPECT_EQ(idb__set_access(&g, 2), 1);
}

TEST(IdbSchema, LongNamesAndCollidingChains)
{
    // Names that hash alike (A and Q: 1 & 0x1f == 0x51 & 0x1f) and a name
    // whose home slot another chain took; one name of 16 characters
    // looked up by a longer text.
    const char* names[] = {"A", "Q", "B", "ABCDEFGHIJKLMNOP", "R"};
    root_img r;
    r.w(5 * 256);
    r.w(5); r.w(0); r.w(1);
    for (const char* n : names) {
        r.name(n);
        r.w('X'); r.w(1); r.w(2); r.w(0);
    }
    r.name("S"); r.w('M'); r.w(1); r.w(0); r.w(0); r.w(3);
    r.w(0);
    idb_global g;
    ASSERT_EQ(unpack(r, &g), 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(idb__lookup_item(&g, qual(names[i]).b), i) << names[i];
    // Stored names hold 16 characters, so only the first 16 of the longer text count.
    EXPECT_EQ(idb__lookup_item(&g, qual("abcdefghijklmnopqrst").b), 3);
    // No indexes at all: a name look-up answers unknown.
    EXPECT_EQ(idb__lookup_index(&g, qual("A").b), -1);
}

TEST(IdbSchema, FullTextNameInTwoSetsIsAmbiguousWithoutASet)
{
    root_img r;
    r.w(10 * 256);
    // The counts are one item, no indexes and two sets; the last word announces the two full-text
    // fields written at the end.
    r.w(1); r.w(0); r.w(2); r.w(0); r.w(0); r.w(2);
    r.name("TXT"); r.w('X'); r.w(1); r.w(10); r.w(0);
    for (const char* s : {"S1", "S2"}) {
        r.name(s); r.w('D'); r.w(1); r.w(0); r.w(0); r.w(3); r.w(-1); r.w(0);
        r.w(0); r.w(0);
    }
    for (int set = 0; set < 2; set++) {
        r.w(set); r.w(-1); r.w(0);
        r.name("WORDS");
        // k is the word position within the field: three words and a four-word name come before
        // it, so the zeros fill words 7 to 14.
        for (int k = 7; k < 15; k++)
            r.w(0);
        r.w(1);
        r.w(0); r.w(0); r.w(0);
    }
    idb_global g;
    ASSERT_EQ(unpack(r, &g), 0);
    EXPECT_EQ(idb__lookup_fts_field(&g, -1, qual("WORDS").b), -1);
    EXPECT_EQ(idb__lookup_fts_field(&g, 1, qual("WORDS").b), 1);
    EXPECT_EQ(idb__lookup_fts_field(&g, 0, qual("words").b), 0);
    // Fields out of set order are refused.
    root_img bad = r;
    // The two fields end the root and take 16 + 3 words each, so the first starts 152 bytes before
    // the end. Exchanging their set numbers makes the order 1, 0.
    size_t f0 = bad.b.size() - 2 * (16 + 3) * 4;
    int32_t one = 1;
    std::memcpy(&bad.b[f0], &one, 4);
    int32_t zero = 0;
    std::memcpy(&bad.b[f0 + (16 + 3) * 4], &zero, 4);
    EXPECT_EQ(unpack(bad, &g), -1);
}
