// Full-text finds give the same hits on both storage back ends: words
// split at everything but letters and digits, found without regard to
// case (an accented letter is a letter of its own), prefixes, phrases,
// alternatives and exclusions, and the index following puts, updates,
// deletes and rolled-back transactions.
#include <gtest/gtest.h>

#include <algorithm>

#include "dbsrv_support.h"
#include "dbsrv_wire.h"

namespace {

enum { DOCS = 1, REC_LEN = 124 };
// item numbers: 3 items, no indexes, then the field
enum { F_TEXT = 4 };

std::string doc(int no, const std::string& title, const std::string& body)
{
    return le32(no) + text(title, 40) + text(body, 80);
}

class DbTextSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.create("DATABASE DOCS\nITEMS\n  NO I 4\n  TITLE X 40\n  BODY X 80\nSETS\n"
                             "  DETAIL DOCS\n    ITEMS NO, TITLE, BODY\n    FULLTEXT TEXT TITLE, BODY\n"))
            << h.log();
        ASSERT_TRUE(h.start()) << h.log();
        ASSERT_TRUE(c.connect(h.port()));
        ASSERT_EQ(c.open("docs", 1, &db), 0);
        const std::pair<const char*, const char*> docs[] = {
            {"Caf\xe9 au lait", "hot milk and coffee"},
            {"Coffee beans", "roasted-beans from Brazil"},
            {"Tea time", "green tea, black tea; no coffee"},
            {"E-mail", "write to anna@example.com today"},
            {"M\xdcNCHEN", "city of beer and pretzels"},
            {"Mixed", "coffee Tea coffeehouse"},
        };
        int n = 0;
        for (auto& [t, b] : docs)
            ASSERT_EQ(c.put(db, DOCS, doc(++n, t, b)), 0);
    }
    // The numbers of the documents a search finds, in order; "17" when it
    // finds none, "status N" on another answer.
    std::string hits(const std::string& search)
    {
        // the argument: its length, the text, a NUL
        int rc = c.find(db, DOCS, F_TEXT, le32(static_cast<int32_t>(search.size())) + search + std::string(1, '\0'));
        if (rc == 17)
            return "17";
        if (rc != 0)
            return "status " + std::to_string(rc);
        std::string out, rec;
        int count = c.st[5];
        while (c.get(db, DOCS, 5, REC_LEN, &rec) == 0)
            out += (out.empty() ? "" : " ") + std::to_string(get32(rec, 0));
        if (c.st[0] != 15)
            out += " (ended with " + std::to_string(c.st[0]) + ")";
        if (count != static_cast<int>(std::count(out.begin(), out.end(), ' ')) + 1)
            out += " (count " + std::to_string(count) + ")";
        return out;
    }
    dbsrv_harness h;
    wire_client c;
    int db = 0;
};

TEST_F(DbTextSearch, SearchesFindTheSameWordsOnEveryStorage)
{
    const std::pair<const char*, const char*> cases[] = {
        {"coffee", "1 2 3 6"},
        {"COFFEE", "1 2 3 6"},
        {"coffee*", "1 2 3 6"},
        {"coffeeh*", "6"},
        {"cafe", "17"},
        {"caf\xe9", "1"},
        {"CAF\xc9", "1"},
        {"m\xfcnchen", "5"},
        {"munchen", "17"},
        {"\"green tea\"", "3"},
        {"\"tea green\"", "17"},
        {"\"black tea no\"", "3"},
        {"beer OR milk", "1 5"},
        {"beer | milk", "1 5"},
        {"beans brazil", "2"},
        {"roasted", "2"},
        {"anna", "4"},
        {"\"example com\"", "4"},
        {"mail", "4"},
        {"coffee -tea", "1 2"},
        {"coffee NOT tea", "1 2"},
        {"tea -green", "6"},
        {"tea coffee", "3 6"},
        {"(tea)", "3 6"},
        {"\"tea", "status -54"},
        {"-tea", "status -54"},
        {"nothing", "17"},
    };
    for (auto& [search, want] : cases)
        EXPECT_EQ(hits(search), want) << "search: " << search;
}

TEST_F(DbTextSearch, IndexFollowsEveryWrite)
{
    std::string rec;
    // update document 5 (found by its word), delete document 1
    ASSERT_EQ(hits("pretzels"), "5");
    ASSERT_EQ(c.get(db, DOCS, 4, REC_LEN, &rec, 5), 0);
    ASSERT_EQ(c.update(db, DOCS, doc(5, "M\xfcnchen", "city of coffee")), 0);
    EXPECT_EQ(hits("beer"), "17");
    EXPECT_EQ(hits("coffee"), "1 2 3 5 6");
    ASSERT_EQ(c.get(db, DOCS, 4, REC_LEN, &rec, 1), 0);
    ASSERT_EQ(c.del(db, DOCS), 0);
    EXPECT_EQ(hits("milk"), "17");
    // what a rolled-back transaction wrote leaves no trace in the index
    ASSERT_EQ(c.begin(0, 10), 0);
    ASSERT_EQ(c.put(db, DOCS, doc(7, "Pastry", "croissant")), 0);
    EXPECT_EQ(hits("croissant"), "7");
    ASSERT_EQ(c.rollback(1, 1), 0);
    EXPECT_EQ(hits("croissant"), "17");
    ASSERT_EQ(c.put(db, DOCS, doc(8, "Pastry", "croissant")), 0);
    EXPECT_EQ(hits("croissant"), "8");
}

}  // namespace
