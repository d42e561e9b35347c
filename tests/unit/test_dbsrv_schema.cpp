// The schema text of the database server: what it accepts, and the
// line-numbered messages for what it refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "dbsrv_support.h"
#include "schema.h"

namespace {

// Checks what the parser derives from the shop schema: record offsets, the links between sets in
// both directions, and the default access. Sets are numbered from 0 in the order declared, with
// ORDERS third.
TEST(DbSchema, SharedSchemaLaysOutRecordsAndPaths)
{
    sch_schema s;
    std::string err;
    ASSERT_TRUE(sch_parse(dbsrv_shop_schema(), "shop", &s, &err)) << err;
    ASSERT_EQ(s.sets.size(), 3u);
    const sch_set& orders = s.sets[2];
    EXPECT_EQ(orders.kind, SCH_DETAIL);
    // The record length is the sum of the item sizes, and an offset is the sum of those before it:
    // item 3 starts at 4 + 4 + 8 = 16.
    EXPECT_EQ(orders.reclen, 4 + 4 + 8 + 6 + 2);
    EXPECT_EQ(orders.offsets[3], 16);
    ASSERT_EQ(orders.paths.size(), 2u);
    EXPECT_EQ(orders.paths[0].master, 0);
    // Search and sort positions index the item list of the detail set, from 0. A path without a
    // sort item has -1.
    EXPECT_EQ(orders.paths[0].search_pos, 1);
    EXPECT_EQ(orders.paths[0].sort_pos, 0);
    EXPECT_EQ(orders.paths[1].sort_pos, -1);
    // each master knows the path that ends at it
    ASSERT_EQ(s.sets[1].mpaths.size(), 1u);
    // The link back from the master: set 2 is ORDERS, and 1 is the index of the path in its own
    // list, the orders.paths[1] checked above.
    EXPECT_EQ(s.sets[1].mpaths[0].detail, 2);
    EXPECT_EQ(s.sets[1].mpaths[0].detail_path, 1);
    // without USERS everyone writes
    EXPECT_EQ(sch_access(s, "anyone", 2), 3);
}

// Checks the binary description of a database at fixed word positions. A changed layout in
// sch_root shows up here as values read from the wrong place.
TEST(DbSchema, RootObjectLayout)
{
    sch_schema s;
    std::string err;
    ASSERT_TRUE(sch_parse(dbsrv_shop_schema(), "shop", &s, &err)) << err;
    std::vector<uint8_t> r = sch_root(s, "u");
    // Reads the i-th 32-bit word of the root object. Positions in this test count words, so byte
    // addresses need a factor of 4.
    auto w = [&](size_t i) {
        int32_t v;
        std::memcpy(&v, r.data() + 4 * i, 4);
        return v;
    };
    // header of 7 words, 7 items of 8 words, then the first set
    size_t set0 = 7 + 7 * 8;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 4 * set0, 16), "CUSTOMERS       ");
    EXPECT_EQ(w(set0 + 4), 'M');
    EXPECT_EQ(w(set0 + 5), 3);  // items
    EXPECT_EQ(w(set0 + 6), 1);  // paths: the one from ORDERS
    EXPECT_EQ(w(set0 + 8), 3);  // access: read and write
    EXPECT_EQ(w(set0 + 9), 0);  // key item position
    // its path entry after the item list (3 items of 2 words): related set
    // ORDERS (index 2), search item position in ORDERS' list, sort position
    size_t path0 = set0 + 11 + 3 * 2;
    EXPECT_EQ(w(path0), 2);
    EXPECT_EQ(w(path0 + 2), 1);
    EXPECT_EQ(w(path0 + 3), 0);
}

// Full-text fields come after the sets (and the empty property list):
// set, master, path, name, eight kept words, segments.
TEST(DbSchema, RootCarriesFullTextFields)
{
    // M declares its field by an item name alone, E gives a field name, two items and a master.
    // The TO M works only because E has a path to M.
    const char* text =
        "DATABASE D\nITEMS\n  K I 4\n  NAME X 20\n  T X 30\n  B U 40\nSETS\n"
        "  MASTER M\n    KEY K\n    ITEMS K, NAME\n    FULLTEXT NAME\n"
        "  DETAIL E\n    ITEMS K, T, B\n    PATH K TO M\n    FULLTEXT WORDS T, B TO M\n";
    sch_schema s;
    std::string err;
    ASSERT_TRUE(sch_parse(text, "t", &s, &err)) << err;
    ASSERT_EQ(s.fields.size(), 2u);
    // Fields sit in one list for the whole schema, and a set holds indices into it. A field
    // declared without a name of its own answers to the name of its item.
    EXPECT_EQ(sch_field_name(s, s.fields[0]), "NAME");
    EXPECT_EQ(s.sets[1].fields, std::vector<int>{1});
    std::vector<uint8_t> r = sch_root(s, "u");
    auto w = [&](size_t i) {
        int32_t v;
        std::memcpy(&v, r.data() + 4 * i, 4);
        return v;
    };
    EXPECT_EQ(w(0), 10 * 256);
    EXPECT_EQ(w(6), 2);  // field count
    // header 7, items 4 x 8, M: 11 + 2 x 2 + 1 path x 4, E: 11 + 3 x 2 + 4
    size_t f0 = 7 + 32 + 19 + 21;
    // A field entry is 16 words plus three for each item: 19 for NAME and 22 for WORDS. The object
    // must end there, at 79 + 41 = 120 words or 480 bytes.
    ASSERT_EQ(r.size(), 4 * (f0 + 16 + 3 + 16 + 6));
    EXPECT_EQ(w(f0), 0);   // set M
    // -1 because this field refers to no other master.
    EXPECT_EQ(w(f0 + 1), -1);
    // The name stays blank in the root when the schema gave none, though sch_field_name reports
    // the item's name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 4 * (f0 + 3), 16), std::string(16, ' '));
    EXPECT_EQ(w(f0 + 15), 1);
    EXPECT_EQ(w(f0 + 16), 1);  // item NAME
    // 79 + 19 = 98, directly behind the entry of the first field.
    size_t f1 = f0 + 16 + 3;
    EXPECT_EQ(w(f1), 1);       // set E
    EXPECT_EQ(w(f1 + 1), 0);   // refers to M
    EXPECT_EQ(w(f1 + 2), 0);   // through E's first path
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 4 * (f1 + 3), 16), "WORDS           ");
    // Word 15 counts the items and the segments start at word 16, three words apart, so the second
    // item is at f1 + 19.
    EXPECT_EQ(w(f1 + 15), 2);
    EXPECT_EQ(w(f1 + 16), 2);  // T
    EXPECT_EQ(w(f1 + 19), 3);  // B
}

// Once the schema has a USERS section, rights come from its lines. A user without a line gets
// those of the * line.
TEST(DbSchema, UsersGrantReadAndWrite)
{
    // The section is appended to the shared schema, so set 0 is still CUSTOMERS and set 2 ORDERS.
    // The names in it are in lower case and must match all the same.
    std::string text = std::string(dbsrv_shop_schema()) +
                       "USERS\n"
                       "  USER clerk READ customers WRITE orders parts\n"
                       "  USER * READ *\n";
    sch_schema s;
    std::string err;
    ASSERT_TRUE(sch_parse(text, "shop", &s, &err)) << err;
    EXPECT_EQ(sch_access(s, "clerk", 0), 1);
    // WRITE alone yields 3: the right to write includes the right to read.
    EXPECT_EQ(sch_access(s, "clerk", 2), 3);
    EXPECT_EQ(sch_access(s, "guest", 2), 1);
}

// Each case: a schema text and the start of the message it must give,
// with its line number.
TEST(DbSchema, RefusedSchemasNameTheLine)
{
    // One refused schema. The message needs to be only the beginning of what the parser says.
    struct bad {
        const char* text;
        const char* msg;
    };
    // The number is the line where the fault is noticed. A fault in one line names that line, a
    // master without a KEY the line that opened the set, and a missing DATABASE or SETS section
    // the last line of the text. Sizes are checked as products and sums: 3000 bytes twice, or 4000
    // + 2000, exceed the 5120 of a record.
    const bad cases[] = {
        {"ITEMS\n A I 4\n", "t:2: no DATABASE line"},
        {"NAME X 4\n", "t:1: expected DATABASE, ITEMS, SETS or USERS"},
        {"DATABASE D\nITEMS\n  A Q 4\n", "t:3: unknown item type"},
        {"DATABASE D\nITEMS\n  A E 5\n", "t:3: real items take 4 or 8 bytes"},
        {"DATABASE D\nITEMS\n  A X 0\n", "t:3: item size must be 1 to 5120"},
        {"DATABASE D\nITEMS\n  A X 3000 2\n", "t:3: item longer than a record"},
        {"DATABASE D\nITEMS\n  A X 4\n  a X 4\n", "t:4: item A declared twice"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  MASTER M\n    ITEMS A\n", "t:5: master set M needs a KEY"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  MASTER M\n    KEY B\n", "t:6: unknown item B"},
        {"DATABASE D\nITEMS\n  A X 4 2\nSETS\n  MASTER M\n    KEY A\n", "t:6: key item A must have one element"},
        {"DATABASE D\nITEMS\n  A X 4\n  B X 4\nSETS\n  AUTOMATIC M\n    KEY A\n    ITEMS A B\n",
         "t:6: automatic master M holds only its key item"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  AUTOMATIC M\n    KEY A\n", "t:5: automatic master M has no path"},
        {"DATABASE D\nITEMS\n  A X 4\n  B I 4\nSETS\n  MASTER M\n    KEY A\n  DETAIL E\n    ITEMS B\n"
         "    PATH B TO M\n",
         "t:10: search item B differs in type or size from the key of M"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  MASTER M\n    KEY A\n  DETAIL E\n    ITEMS A\n    PATH A TO N\n",
         "t:9: unknown set N"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    PATH A TO E\n",
         "t:7: a path leads to a master set"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  MASTER M\n    KEY A\n  DETAIL E\n    ITEMS A\n"
         "    PATH A TO M SORT A\n",
         "t:9: the sort item must differ"},
        {"DATABASE D\nITEMS\n  A X 4000\n  B X 2000\nSETS\n  DETAIL E\n    ITEMS A, B\n",
         "t:7: record of set E longer than 5120 bytes"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    KEY A\n", "t:7: a detail set has no KEY"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\nUSERS\n  USER u WRITE F\n", "t:8: unknown set F"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\nUSERS\n  USER u E\n",
         "t:8: READ or WRITE must come before"},
        {"DATABASE D\nITEMS\n  9A X 4\n", "t:3: bad item name"},
        {"DATABASE D\nITEMS\n  A X 4\n  B X 4\nSETS\n  DETAIL E\n    ITEMS A\n    INDEX IX B\n",
         "t:8: index item B is not an item of E"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    INDEX IX A\n    INDEX IX A\n",
         "t:8: index IX declared twice"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    INDEX IX A A A A A A A A A\n",
         "t:7: an index has at most 8 items"},
        {"DATABASE D\nITEMS\n  A X 4\n", "t:3: no sets declared"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    FOO\n", "t:7: unknown set attribute"},
        // full-text fields
        {"DATABASE D\nITEMS\n  A X 4\n  N I 4\nSETS\n  DETAIL E\n    ITEMS A, N\n    FULLTEXT F A, Q\n",
         "t:8: unknown item Q"},
        {"DATABASE D\nITEMS\n  A X 4\n  N I 4\nSETS\n  DETAIL E\n    ITEMS A, N\n    FULLTEXT F A, N\n",
         "t:8: full-text item N must be a text item (X or U), it is I"},
        {"DATABASE D\nITEMS\n  A X 4\n  B X 4\nSETS\n  DETAIL E\n    ITEMS A\n    FULLTEXT F B\n",
         "t:8: full-text item B is not an item of E"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    FULLTEXT F A A\n",
         "t:7: item A listed twice in a full-text field"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    FULLTEXT F A\n    FULLTEXT F A\n",
         "t:8: full-text field F declared twice in set E"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    FULLTEXT A\n    FULLTEXT A A\n",
         "t:8: full-text field A declared twice in set E"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    FULLTEXT F A A A A A A A A A\n",
         "t:7: a full-text field has at most 8 items"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  DETAIL E\n    ITEMS A\n    FULLTEXT\n",
         "t:7: a full-text field is: FULLTEXT name item"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  MASTER M\n    KEY A\n  DETAIL E\n    ITEMS A\n"
         "    FULLTEXT F A TO N\n",
         "t:9: unknown set N"},
        {"DATABASE D\nITEMS\n  A X 4\n  B X 4\nSETS\n  MASTER M\n    KEY A\n  DETAIL E\n    ITEMS A, B\n"
         "    FULLTEXT F B TO M\n",
         "t:10: set E has no path to M"},
        {"DATABASE D\nITEMS\n  A X 4\nSETS\n  AUTOMATIC M\n    KEY A\n    FULLTEXT A\n  DETAIL E\n    ITEMS A\n"
         "    PATH A TO M\n",
         "t:7: an automatic master has no full-text fields"},
    };
    for (const bad& b : cases) {
        // A new schema and message for each case, so nothing parsed before can affect the result.
        sch_schema s;
        std::string err;
        EXPECT_FALSE(sch_parse(b.text, "t", &s, &err)) << b.text;
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        // A message that contains the text further on fails.
        EXPECT_EQ(err.rfind(b.msg, 0), 0u) << "got: " << err << "\nwanted: " << b.msg;
    }
}

// Runs the create tool through the harness instead of calling the parser. The refused schema must
// leave nothing behind that stops the good one from being created after it.
TEST(DbSchema, CreateToolReportsAndRefusesASecondCreate)
{
    dbsrv_harness h;
    std::string err;
    EXPECT_FALSE(h.create("DATABASE D\nITEMS\n  A Q 4\n", &err));
    // Only the part from the line number on is compared, because the tool puts the name of its
    // schema file in front.
    EXPECT_NE(err.find(":3: unknown item type"), std::string::npos) << err;
    ASSERT_TRUE(h.create(dbsrv_shop_schema(), &err)) << err;
    // The same schema again: the database made by the call before must make this one fail.
    EXPECT_FALSE(h.create(dbsrv_shop_schema(), &err));
    EXPECT_NE(err.find("exists"), std::string::npos) << err;
    if (h.pg()) {
        // the database is a schema of its own, and no file was made
        EXPECT_EQ(h.sql("SELECT 'corv_shop'::regnamespace"), "");
        EXPECT_NE(access((h.dir() + "/shop.corvdb").c_str(), F_OK), 0);
        return;
    }
    struct stat st;
    ASSERT_EQ(stat((h.dir() + "/shop.corvdb").c_str(), &st), 0);
    // The permission bits for group and others must all be clear: mode 0600 passes, while 0640
    // leaves 040 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
