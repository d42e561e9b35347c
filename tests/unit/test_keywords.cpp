// Keyword tables and their index: every row is reachable by code and by
// name, the tables hold what the language needs, and the chain rules the
// scanner relies on hold.
#include "jmpframe.h"
#include "kwcodes.h"
#include "pkeywd.h"
#include "scanner.h"
#include "skeywd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct KeywordIndex : ::testing::Test {
    static void SetUpTestSuite()
    {
        skeywd_init();
        pkeywd_init();
    }
};

int rows_of(const SECONDARY_KEYWORD *t)
{
    int n = 0;
    while (t[n].code)
        n++;
    return n;
}

bool is_prefix(const char *name, const std::string &text)
{
    return text.compare(0, std::strlen(name), name) == 0;
}

// What the scanner does: the first row of the chain whose name starts the text.
const PRIMARY_KEYWORD *scan_statement(const std::string &text)
{
    for (const PRIMARY_KEYWORD *p = pkeywd_first(text.c_str()); p; p = pkeywd_next())
        if (is_prefix(p->name, text))
            return p;
    return nullptr;
}

const SECONDARY_KEYWORD *scan_function(const std::string &text)
{
    for (const SECONDARY_KEYWORD *p = skeywd_first(text.c_str()); p; p = skeywd_next())
        if (is_prefix(p->name, text))
            return p;
    return nullptr;
}

}  // namespace

// A table ends at its first code-0 row: a row without a code inside a table
// would hide every row after it. Every table has rows, and every row's
// syntax class is one the parser has rules for.
TEST_F(KeywordIndex, TablesEndAtTheirTerminator)
{
    int n = 0;
    for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
        n++;
    EXPECT_EQ(n, pkeywd_count);
    EXPECT_EQ(pkeywd_table[pkeywd_count].name, nullptr);
    for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
        EXPECT_TRUE(p->yacc == 0 || (p->yacc >= YT_STMT_FIRST && p->yacc <= YT_STMT_LAST))
            << p->name << " " << p->yacc;
    for (int t = 0; t < SKT_COUNT; t++) {
        EXPECT_GT(rows_of(skeywd_tables[t]), 0) << "table " << t;
        for (const SECONDARY_KEYWORD *p = skeywd_tables[t]; p->code; p++) {
            bool word = p->yacc >= YT_WORD1 && p->yacc <= YT_WORD9;
            bool fn = p->yacc >= YT_FN_FIRST && p->yacc <= YT_FN_LAST;
            bool token = p->yacc >= YT_OR && p->yacc <= YT_SUPER;
            EXPECT_TRUE(p->yacc <= 0 || word || fn || token || p->yacc < 256)
                << "table " << t << " " << p->name << " " << p->yacc;
        }
    }
}

TEST_F(KeywordIndex, FlagAndTokenGroups)
{
    for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++) {
        if (p->code == KW_PDROM) {
            EXPECT_EQ(p->flags, 0u);
            EXPECT_EQ(p->list, nullptr);
        } else {
            EXPECT_TRUE(p->flags & PKF_ROW) << p->name;
        }
        EXPECT_NE(p->exec, nullptr) << p->name;
        // A code with bit 15 belongs to an executable group or is refused.
        EXPECT_LT(p->code, 0x10000u);
    }
}

// Flags are made of the known bits only, and a refused row is neither a
// declaration nor part of a block: a stray bit would change how a
// statement is scanned, listed or indented.
TEST_F(KeywordIndex, FlagsAreKnownBits)
{
    const uint32_t known = PKF_ROW | PKF_DECL | PKF_CMD | PKF_NOIMM | PKF_NOTEXT | PKF_OPEN | PKF_CLOSE;
    for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++) {
        EXPECT_EQ(p->flags & ~known, 0u) << p->name;
        if (pkeywd_unsupported(p))
            EXPECT_EQ(p->flags & (PKF_DECL | PKF_OPEN | PKF_CLOSE), 0u) << p->name;
    }
}

TEST_F(KeywordIndex, CodesAreUnique)
{
    std::set<uint32_t> stmt;
    for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
        EXPECT_TRUE(stmt.insert(p->code).second) << std::hex << p->code;
    std::set<uint32_t> sec;
    for (SECONDARY_KEYWORD *t : skeywd_tables)
        for (const SECONDARY_KEYWORD *p = t; p->code; p++)
            EXPECT_TRUE(sec.insert(p->code).second) << std::hex << p->code;
}

TEST_F(KeywordIndex, DuplicateNamesAreOnlyTheSecondForms)
{
    std::map<std::string, int> seen;
    std::set<uint32_t> second;
    for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
        if (p->name[0] && seen[p->name]++)
            second.insert(p->code);
    EXPECT_EQ(second, (std::set<uint32_t>{KW_RE_STORE_2, KW_STORE_2, KW_LOAD_2, KW_SUB_2, KW_DEF_FN_2, KW_IF_2}));
    for (uint32_t c : second)
        EXPECT_EQ(pkeywd_find(c)->yacc, 328) << std::hex << c;
}

TEST_F(KeywordIndex, EveryStatementFoundByCodeAndByName)
{
    for (PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++) {
        EXPECT_EQ(pkeywd_find(p->code), p) << std::hex << p->code;
        if (!p->name[0])
            continue;
        const PRIMARY_KEYWORD *q = scan_statement(p->name);
        ASSERT_NE(q, nullptr) << p->name;
        if (p->yacc == 328)  // second forms come only from the parser
            EXPECT_EQ(std::string(q->name), p->name);
        else
            EXPECT_EQ(q, p) << "\"" << p->name << "\" is found as \"" << q->name << "\"";
        // And from the row back to the code.
        EXPECT_EQ(pkeywd_find(q->code), q);
    }
}

TEST_F(KeywordIndex, EverySecondaryRowFoundByCode)
{
    for (SECONDARY_KEYWORD *t : skeywd_tables)
        for (SECONDARY_KEYWORD *p = t; p->code; p++) {
            EXPECT_EQ(skeywd_find(p->code), p) << std::hex << p->code;
            EXPECT_NE(p->exec, nullptr);
        }
}

TEST_F(KeywordIndex, EveryFunctionFoundByName)
{
    for (SECONDARY_KEYWORD *p = skw_func; p->code; p++) {
        const SECONDARY_KEYWORD *q = scan_function(p->name);
        ASSERT_NE(q, nullptr) << p->name;
        // The optional-argument functions have two rows with one name; the
        // name finds the first, the parser makes the second.
        if (p > skw_func && std::strcmp(p[-1].name, p->name) == 0)
            EXPECT_EQ(q, p - 1) << p->name;
        else
            EXPECT_EQ(q, p) << "\"" << p->name << "\" is found as \"" << q->name << "\"";
    }
}

TEST_F(KeywordIndex, LongerFunctionNamesWin)
{
    const struct {
        const char *text;
        uint32_t code;
    } cases[] = {
        {"VAL$(X)", KW_FN_VAL_STR}, {"VAL(A$)", KW_FN_VAL},
        {"OLDCV$(1)", KW_FN_OLDCV_STR}, {"OLDCV(1)", KW_FN_OLDCV},
        {"SIZEOF(A)", KW_FN_SIZEOF}, {"SIZE(1)", KW_FN_SIZE},
        {"TYPEOF$(A)", KW_FN_TYPEOF_STR}, {"TYP(1)", KW_FN_TYP},
        {"REVISION$", KW_FN_REVISION_STR}, {"REVISION", KW_FN_REVISION},
        {"ERRMSG$(1)", KW_FN_ERRMSG_STR}, {"ERRM$", KW_FN_ERRM_STR},
        {"PID", KW_FN_PID}, {"PI", KW_FN_PI},
    };
    for (const auto &c : cases) {
        const SECONDARY_KEYWORD *q = scan_function(c.text);
        ASSERT_NE(q, nullptr) << c.text;
        EXPECT_EQ(q->code, c.code) << c.text << " found as " << q->name;
    }
}

TEST_F(KeywordIndex, StatementChainRules)
{
    // Longer keywords before their prefixes.
    const struct {
        const char *text;
        uint32_t code;
    } cases[] = {
        {"CONTINUE", KW_CONTINUE}, {"CONT", KW_CONT},
        {"SCRATCH A", KW_SCRATCH_A}, {"SCRATCH", KW_SCRATCH},
        {"DELETE X", KW_DELETE}, {"DEL 10", KW_DEL},
        {"END IF", KW_END_IF}, {"END", KW_END},
        {"PRINT USING 100;X", KW_PRINT_USING}, {"PRINT X", KW_PRINT},
        {"RE-STORE \"P\",\"X\"", KW_RE_STORE},  // never the second form
        {"STORE \"P\"", KW_STORE},
        {"IF X THEN 10", KW_IF},
        {"DBOPEN (B$,\"\",1,S(*))", KW_DBOPEN},
        {"DIM A(10)", KW_DIM},
        {"DATA 1,2", KW_DATA},
        {"X=1", KW_IMPLIED_LET},
        {"1 X", KW_IMPLIED_LET},
        {"", KW_IMPLIED_LET},
    };
    for (const auto &c : cases) {
        const PRIMARY_KEYWORD *q = scan_statement(c.text);
        ASSERT_NE(q, nullptr) << c.text;
        EXPECT_EQ(q->code, c.code) << c.text << " found as \"" << q->name << "\"";
    }
}

TEST_F(KeywordIndex, ChainsEndInImpliedLetAndMeetExtendedFirst)
{
    const PRIMARY_KEYWORD *let = pkeywd_find(KW_IMPLIED_LET);
    ASSERT_NE(let, nullptr);
    EXPECT_EQ(let->next_name, nullptr);
    for (int c = 0; c < 32; c++) {
        char text[2] = {char(c | 0x40), 0};
        const PRIMARY_KEYWORD *last = nullptr;
        bool classic_seen = false;
        for (const PRIMARY_KEYWORD *p = pkeywd_first(text); p; p = pkeywd_next()) {
            if (p != let) {
                EXPECT_EQ((unsigned char)p->name[0] & 0x1f, c);
                if (kw_extended(p->code))
                    EXPECT_FALSE(classic_seen) << p->name << " after a classic row";
                else
                    classic_seen = true;
            }
            last = p;
        }
        EXPECT_EQ(last, let) << "chain " << c;
    }
    // Rows without a name other than IMPLIED_LET are in no chain.
    for (const PRIMARY_KEYWORD *p = pkeywd_first("P"); p; p = pkeywd_next())
        EXPECT_NE(p->code, KW_PDROM);
}

// Each chain holds every named row of its first character, the extended
// rows first, each kind in table order, and then IMPLIED_LET.
TEST_F(KeywordIndex, ChainsHoldEveryNamedRowInTableOrder)
{
    const PRIMARY_KEYWORD *let = pkeywd_find(KW_IMPLIED_LET);
    for (int c = 0; c < 32; c++) {
        std::vector<const PRIMARY_KEYWORD *> want;
        for (int pass = 0; pass < 2; pass++)
            for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
                if (p != let && p->name[0] && ((unsigned char)p->name[0] & 0x1f) == c &&
                    kw_extended(p->code) == (pass == 0))
                    want.push_back(p);
        want.push_back(let);
        char text[2] = {char(c | 0x40), 0};
        std::vector<const PRIMARY_KEYWORD *> got;
        for (const PRIMARY_KEYWORD *p = pkeywd_first(text); p; p = pkeywd_next())
            got.push_back(p);
        EXPECT_EQ(got, want) << "chain " << c;
    }
}

// The code buckets hold every row of their codes, in index order (the
// secondary tables in their order), and nothing else; the function chains
// hold the named function rows, extended first, each kind in table order.
TEST_F(KeywordIndex, BucketsAndFunctionChainsHoldTheirRowsInOrder)
{
    for (unsigned b = 0; b < 512; b++) {
        std::vector<const PRIMARY_KEYWORD *> want, got;
        for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
            if (((p->code >> 2) & 511) == b)
                want.push_back(p);
        for (const PRIMARY_KEYWORD *p = pkeywd_code_head[b]; p; p = p->next_code)
            got.push_back(p);
        EXPECT_EQ(got, want) << "statement bucket " << b;
    }
    for (unsigned b = 0; b < 256; b++) {
        std::vector<const SECONDARY_KEYWORD *> want, got;
        for (SECONDARY_KEYWORD *t : skeywd_tables)
            for (const SECONDARY_KEYWORD *p = t; p->code; p++)
                if ((p->code & 255) == b)
                    want.push_back(p);
        for (const SECONDARY_KEYWORD *p = skeywd_code_head[b]; p; p = p->next_code)
            got.push_back(p);
        EXPECT_EQ(got, want) << "secondary bucket " << b;
    }
    for (int c = 0; c < 32; c++) {
        std::vector<const SECONDARY_KEYWORD *> want, got;
        for (int pass = 0; pass < 2; pass++)
            for (const SECONDARY_KEYWORD *p = skw_func; p->code; p++)
                if (p->name[0] && ((unsigned char)p->name[0] & 0x1f) == c &&
                    ((p->code & 0x8000) != 0) == (pass == 0))
                    want.push_back(p);
        char text[2] = {char(c | 0x40), 0};
        for (const SECONDARY_KEYWORD *p = skeywd_first(text); p; p = skeywd_next())
            got.push_back(p);
        EXPECT_EQ(got, want) << "function chain " << c;
    }
    // Rows of the other tables are in no name chain.
    for (SECONDARY_KEYWORD *t : skeywd_tables)
        if (t != skw_func)
            for (const SECONDARY_KEYWORD *p = t; p->code; p++)
                EXPECT_EQ(p->next_name, nullptr) << p->name;
}

TEST_F(KeywordIndex, MissingCodes)
{
    EXPECT_EQ(pkeywd_find(0x6b5), nullptr);  // same bucket as IMPLIED_LET
    EXPECT_EQ(pkeywd_find(0), nullptr);
    EXPECT_EQ(pkeywd_find(0xffff), nullptr);
    EXPECT_EQ(skeywd_find(0x8c1), nullptr);  // same bucket as EOL
    EXPECT_EQ(skeywd_find(0), nullptr);
    EXPECT_EQ(skeywd_first("1"), nullptr);
}

// The code tables are generated with the rows: every token word maps to the
// first row of its code in the order of the code buckets, and a word that
// no row has maps to nothing; the row it runs is the same row, or the row
// of the words without one (an operation's handler is the internal check,
// a statement's gives 1004).
TEST_F(KeywordIndex, CodeTablesHoldExactlyTheRows)
{
    std::map<uint32_t, const PRIMARY_KEYWORD *> stmt;
    for (const PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
        stmt.emplace(p->code, p);
    std::map<uint32_t, const SECONDARY_KEYWORD *> sec;
    for (SECONDARY_KEYWORD *t : skeywd_tables)
        for (const SECONDARY_KEYWORD *p = t; p->code; p++)
            sec.emplace(p->code, p);
    for (uint32_t c = 0; c < 0x10000; c++) {
        auto s = stmt.find(c);
        EXPECT_EQ(pkeywd_by_code[c], s == stmt.end() ? nullptr : s->second) << std::hex << c;
        EXPECT_EQ(pkeywd_run_row[c], s == stmt.end() ? &pkw_unlisted_row : s->second) << std::hex << c;
        auto k = sec.find(c);
        EXPECT_EQ(skeywd_by_code[c], k == sec.end() ? nullptr : k->second) << std::hex << c;
        EXPECT_EQ(skeywd_run_row[c], k == sec.end() ? &skw_unlisted_row : k->second) << std::hex << c;
        if (k == sec.end())
            EXPECT_EQ(skeywd_handler((uint16_t)c), &skw_exec_unlisted) << std::hex << c;
        else
            EXPECT_EQ(skeywd_handler((uint16_t)c), k->second->exec) << std::hex << c;
    }
}

TEST_F(KeywordIndex, ConstantsMatchTheRows)
{
    EXPECT_STREQ(pkeywd_find(KW_PRINT)->name, "PRINT ");
    EXPECT_STREQ(pkeywd_find(KW_PRINT_HASH)->name, "PRINT #");
    EXPECT_STREQ(pkeywd_find(KW_IMPLIED_LET)->name, "");
    EXPECT_EQ(KW_PDROM, 0x932u);
    EXPECT_EQ(KW_SDROM, 0x93au);
    EXPECT_EQ(KW_EOL, 0x8c0u);
    EXPECT_STREQ(skeywd_find(KW_EOL)->name, "<EOL>");
    EXPECT_STREQ(skeywd_find(KW_AND)->name, " AND ");
    EXPECT_STREQ(skeywd_find(KW_HND_GOSUB)->name, " GOSUB ");
    EXPECT_STREQ(skeywd_find(KW_BR_GOSUB)->name, " GOSUB ");
    EXPECT_NE(KW_HND_GOSUB, KW_BR_GOSUB);
    EXPECT_STREQ(skeywd_find(KW_FN_DATE_STR_2)->name, "DATE$");
    EXPECT_EQ(KW_FN_DATE_STR_2, KW_FN_DATE_STR + 1);
    EXPECT_EQ(pkeywd_find(KW_IF_2)->flags, 0x94u);
    EXPECT_EQ(pkeywd_find(KW_IF)->flags, 0x90u);
}

TEST_F(KeywordIndex, UnwiredHandlersReport1004)
{
    // A row that has no handler of its own answers "Keyword not recognized".
    EXPECT_EQ(kw_exec_none(KW_WAITOBE), 1004);
    jmp_frame f("test");
    jmp_save keep(cur_jmp, &f);
    EXPECT_EQ(frame_run(f, [] { skw_exec_none(nullptr); }), 1004);
}

TEST_F(KeywordIndex, InitIsRepeatable)
{
    skeywd_init();
    pkeywd_init();
    EXPECT_EQ(scan_statement("PRINT X")->code, KW_PRINT);
    EXPECT_EQ(scan_function("VAL$(X)")->code, KW_FN_VAL_STR);
    int n = 0;
    for (const PRIMARY_KEYWORD *p = pkeywd_first("P"); p; p = pkeywd_next())
        n++;
    EXPECT_LT(n, pkeywd_count);
}
