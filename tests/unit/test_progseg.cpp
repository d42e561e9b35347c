// Segment records, symbol entries, token-code words and constant texts.
#include "progseg.h"
#include "kwcodes.h"
#include "segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

void drop_program()
{
    while (root_segment)
        ASSERT_EQ(kv__del_segment(root_segment), 0);
}

DEC mkdec(int exp, int sign, std::vector<int> digits)
{
    DEC d{};
    d.dec_exp = (int16_t)exp;
    d.dec_sign = (uint8_t)sign;
    d.dec_ndgts = (uint8_t)digits.size();
    for (size_t i = 0; i < digits.size(); i++)
        d.dec_dgts[i] = (uint8_t)digits[i];
    return d;
}

// Appends a constant entry and returns its symbol id.
uint16_t add_const(std::vector<uint16_t>& tab, const DEC& v)
{
    uint16_t id = make_symid((int)tab.size());
    tab.push_back(0);
    tab.push_back(INFO_CONST);
    uint16_t w[4];
    seg_const_words(&v, w);
    tab.insert(tab.end(), w, w + 4);
    return id;
}

uint16_t add_name(std::vector<uint16_t>& tab, int cls_kind, const char* name, uint16_t value = 0)
{
    uint16_t id = make_symid((int)tab.size());
    uint16_t w[14];
    int n = str_to_wordname(w, name);
    tab.push_back(value);
    tab.push_back((uint16_t)(cls_kind | (2 + n)));
    tab.insert(tab.end(), w, w + n);
    return id;
}

void use_table(SEGMENT* s, const std::vector<uint16_t>& tab)
{
    s->symtab = (uint16_t*)std::malloc(tab.size() * 2 + 2);
    std::memcpy(s->symtab, tab.data(), tab.size() * 2);
    s->symsz = (int32_t)tab.size();
    s->symmax = (uint32_t)tab.size();
}

void use_code(SEGMENT* s, const std::vector<uint16_t>& code)
{
    s->code = (uint16_t*)std::malloc(code.size() * 2 + 2);
    std::memcpy(s->code, code.data(), code.size() * 2);
    s->codesz = s->codemax = (int32_t)code.size();
}

}  // namespace

// The back links and the tail follow every insertion and deletion: the
// list read forwards and backwards, and the tail, agree after each step.
TEST(ProgSeg, BackLinksAndTailFollowEveryChange)
{
    drop_program();
    auto check = [](const std::vector<SEGMENT*>& want) {
        std::vector<SEGMENT*> fwd;
        SEGMENT* prev = nullptr;
        for (SEGMENT* s = root_segment; s; s = s->link) {
            EXPECT_EQ(s->back, prev);
            fwd.push_back(s);
            prev = s;
        }
        EXPECT_EQ(fwd, want);
        EXPECT_EQ(seg_tail(), want.empty() ? nullptr : want.back());
        EXPECT_EQ(segment_count, (int32_t)want.size());
    };
    SEGMENT* a = seg_new(nullptr);
    SEGMENT* b = seg_new(nullptr);
    check({a, b});
    SEGMENT* c = seg_new(b);       // after the tail: the new tail
    SEGMENT* m = seg_new(a);       // in the middle
    check({a, m, b, c});
    EXPECT_EQ(kv__del_segment(c), 0);   // the tail
    check({a, m, b});
    EXPECT_EQ(kv__del_segment(c = seg_new(nullptr)), 0);
    check({a, m, b});
    EXPECT_EQ(kv__del_segment(a), 0);   // the root
    check({m, b});
    EXPECT_EQ(kv__del_segment(m), 0);
    EXPECT_EQ(kv__del_segment(b), 0);
    check({});
    SEGMENT* d = seg_new(nullptr);
    check({d});
    drop_program();
}

// At most MAX_SEGMENTS segments live at once: one more is refused, and a
// deleted one makes room again.
TEST(ProgSeg, SegmentCountIsLimited)
{
    drop_program();
    for (int i = 0; i < MAX_SEGMENTS; i++)
        ASSERT_NE(seg_new(nullptr), nullptr) << i;
    EXPECT_EQ(segment_count, MAX_SEGMENTS);
    EXPECT_EQ(seg_new(nullptr), nullptr);
    EXPECT_EQ(seg_new(root_segment), nullptr);
    EXPECT_EQ(kv__del_segment(seg_tail()), 0);
    EXPECT_NE(seg_new(nullptr), nullptr);
    drop_program();
    EXPECT_EQ(segment_count, 0);
}

TEST(ProgSeg, NewAndDeleteKeepTheList)
{
    drop_program();
    SEGMENT* a = seg_new(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(root_segment, a);
    EXPECT_EQ(a->magic, SEGMENT_MAGIC);
    EXPECT_EQ(a->code, nullptr);
    EXPECT_EQ(a->charset, 0);
    SEGMENT* c = seg_new(nullptr);   // appended
    SEGMENT* b = seg_new(a);         // after a
    EXPECT_EQ(a->link, b);
    EXPECT_EQ(b->link, c);
    EXPECT_EQ(seg_from_handle(b->handle), b);

    uint32_t hb = b->handle;
    EXPECT_EQ(kv__del_segment(b), 0);
    EXPECT_EQ(a->link, c);
    EXPECT_EQ(seg_from_handle(hb), nullptr);  // stale handle finds nothing

    SEGMENT stray{};
    stray.magic = SEGMENT_MAGIC;
    EXPECT_EQ(kv__del_segment(&stray), -1);

    EXPECT_EQ(kv__del_segment(a), 0);          // root destroyed: successor is root
    EXPECT_EQ(root_segment, c);
    EXPECT_EQ(kv__del_segment(c), 0);
    EXPECT_EQ(root_segment, nullptr);
    SEGMENT* d = seg_new(nullptr);             // next one becomes the root
    EXPECT_EQ(root_segment, d);
    drop_program();
}

TEST(ProgSeg, LoadedSegmentLeavesTheLruList)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    SEGMENT* x = seg_new(nullptr);
    SEGMENT* y = seg_new(nullptr);
    x->type = y->type = 1;
    // y at the head, x at the tail
    segment_lru_head = y; y->lru.next = x; x->lru.prev = y; segment_lru_tail = x;
    EXPECT_EQ(kv__del_segment(x), 0);
    EXPECT_EQ(segment_lru_head, y);
    EXPECT_EQ(segment_lru_tail, y);
    EXPECT_EQ(y->lru.next, nullptr);
    EXPECT_EQ(kv__del_segment(y), 0);
    EXPECT_EQ(segment_lru_head, nullptr);
    EXPECT_EQ(segment_lru_tail, nullptr);
    EXPECT_EQ(m->link, nullptr);
    drop_program();
}

// "10 PRINT 1": header, PRINT, numeric value of the constant, EOL.
TEST(ProgSeg, LinePrintOneWords)
{
    std::vector<uint16_t> tab;
    uint16_t one = add_const(tab, mkdec(1, 1, {1}));
    EXPECT_EQ(one, 0x8000);
    const uint16_t want_tab[] = {0x0000, 0x0006, 0xC101, 0x0000, 0x0000, 0x0000};
    ASSERT_EQ(tab.size(), 6u);
    EXPECT_EQ(0, std::memcmp(tab.data(), want_tab, sizeof want_tab));

    const uint16_t line[] = {10, 0x0406, KW_PRINT, KW_VAR_VAL, 0x8000, EOL};
    EXPECT_EQ(ln_number(line), 10);
    EXPECT_EQ(ln_length(line), 6);
    EXPECT_EQ(ln_column(line), 4);
    EXPECT_EQ(ln_header(6, 4), 0x0406);

    drop_program();
    SEGMENT* s = seg_new(nullptr);
    use_table(s, tab);
    use_code(s, std::vector<uint16_t>(line, line + 6));
    char buf[40];
    EXPECT_EQ(symid_to_text(s, 0x8000, buf), 0);
    EXPECT_STREQ(buf, "1");
    drop_program();
}

TEST(ProgSeg, PackedConstants)
{
    struct Case { DEC v; uint8_t bytes[8]; } cases[] = {
        {mkdec(1, 0, {1}), {62, 99, 0, 0, 0, 0, 0, 0}},
        {mkdec(1, 1, {1}), {193, 1, 0, 0, 0, 0, 0, 0}},
        {mkdec(1, 0, {2}), {62, 98, 0, 0, 0, 0, 0, 0}},
        {mkdec(0, 1, {}), {192, 0, 0, 0, 0, 0, 0, 0}},
        {mkdec(0, DEC_NULL_SIGN, {}), {0, 0, 0, 0, 0, 0, 0, 0}},
        {mkdec(1, 0, {2, 50}), {62, 97, 50, 0, 0, 0, 0, 0}},
        // eight digits round to seven, with a carry through the nines
        {mkdec(1, 1, {99, 99, 99, 99, 99, 99, 99, 50}), {194, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        uint8_t b[8];
        seg_const_pack(&c.v, b);
        EXPECT_EQ(0, std::memcmp(b, c.bytes, 8)) << "exp " << c.v.dec_exp;
    }
    // Reading back gives the value (seven digits).
    uint16_t w[4];
    DEC v = mkdec(-3, 0, {12, 34, 56, 78, 90, 12, 34});
    seg_const_words(&v, w);
    DEC r;
    seg_const_value(w, &r);
    EXPECT_EQ(r.dec_exp, -3);
    EXPECT_EQ(r.dec_sign, 0);
    ASSERT_EQ(r.dec_ndgts, 7);
    EXPECT_EQ(0, std::memcmp(r.dec_dgts, v.dec_dgts, 7));
    uint16_t nullw[4] = {0, 0, 0, 0};
    EXPECT_EQ(seg_const_value(nullw, nullptr)->dec_sign, DEC_NULL_SIGN);
    // Packed words keep the order of the numbers.
    uint16_t a[4], b[4];
    DEC m3 = mkdec(1, 0, {3}), m2 = mkdec(1, 0, {2}), p1 = mkdec(1, 1, {1}), p2 = mkdec(1, 1, {2});
    seg_const_words(&m3, a); seg_const_words(&m2, b);
    EXPECT_LT(a[0] << 16 | a[1], b[0] << 16 | b[1]);
    seg_const_words(&p1, a); seg_const_words(&p2, b);
    EXPECT_LT(a[0] << 16 | a[1], b[0] << 16 | b[1]);
}

TEST(ProgSeg, ConstantText)
{
    struct Case { DEC v; const char* text; } cases[] = {
        {mkdec(3, 1, {10}), "100000"},
        {mkdec(4, 1, {1}), "1E6"},
        {mkdec(-2, 1, {10}), "0.00001"},
        {mkdec(-2, 1, {1}), "1E-6"},
        {mkdec(1, 0, {2, 50}), "-2.5"},
        {mkdec(0, 1, {}), "0"},
        {mkdec(11, 1, {1, 50}), "1.5E20"},
        {mkdec(2, 1, {1, 23, 50}), "123.5"},
        {mkdec(0, 1, {50}), "0.5"},
        {mkdec(0, 0, {50}), "-0.5"},
        {mkdec(6, 1, {12, 34, 56, 78, 90, 12}), "123456789012"},
        {mkdec(6, 1, {10}), "1E11"},
        // fourteen digits list with twelve, rounded
        {mkdec(7, 1, {12, 34, 56, 78, 90, 12, 34}), "1.23456789012E13"},
        {mkdec(6, 1, {99, 99, 99, 99, 99, 99, 50}), "1E12"},
        {mkdec(-1, 1, {12, 50}), "0.00125"},
        {mkdec(-2, 1, {12, 34, 56, 78, 90, 12}), "1.23456789012E-5"},
        {mkdec(63, 1, {99, 99, 99, 99, 99, 99, 99}), "1E126"},
        {mkdec(1, 0, {1}), "-1"},
    };
    for (auto& c : cases) {
        SYMTAB_ENTRY e{};
        e.info = INFO_CONST;
        seg_const_words(&c.v, e.data);
        char buf[32];
        EXPECT_STREQ(seg_const_text(&e, buf), c.text);
    }
}

TEST(ProgSeg, NamesAndSymbolTexts)
{
    const char* longest = "Abcdefghijklmnopqrstuvwxyz";  // 26 characters
    std::vector<uint16_t> tab;
    uint16_t id_long = add_name(tab, VT_REAL << 12, longest);
    uint16_t id_str = add_name(tab, VT_STRING << 12, "Name");
    uint16_t id_arr = add_name(tab, VT_REAL << 12 | 2 << 9, "Tab");
    uint16_t id_sfn = add_name(tab, LSFUN, "Up");
    uint16_t id_lab = add_name(tab, LLABEL, "Start");
    uint16_t id_ut = add_name(tab, VT_UTYPE << 12, "Pt");
    uint16_t id_ln = make_symid((int)tab.size());
    tab.insert(tab.end(), {0xFFFF, INFO_LINEREF, 100});

    EXPECT_EQ(sym_len(tab[symid_offset(id_long) + 1]), 15);
    // odd name: last character followed by a zero byte
    EXPECT_EQ(tab[symid_offset(id_str) + 2], ('N' << 8) | 'a');
    EXPECT_EQ(tab[symid_offset(id_sfn) + 2], ('U' << 8) | 'p');
    EXPECT_EQ(tab[symid_offset(id_lab) + 4], 't' << 8);

    drop_program();
    SEGMENT* s = seg_new(nullptr);
    use_table(s, tab);
    char buf[40];
    struct Case { uint16_t id; const char* text; int array; } cases[] = {
        {id_long, longest, 0}, {id_str, "Name$", 0}, {id_arr, "Tab", 1}, {id_sfn, "Up$", 0},
        {id_lab, "Start", 0}, {id_ut, "Pt", 0}, {id_ln, "100", 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(symid_to_text(s, c.id, buf), c.array);
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_TRUE(sym_is_utype(tab[symid_offset(id_ut) + 1]));
    EXPECT_FALSE(sym_is_utype(tab[symid_offset(id_str) + 1]));
    drop_program();
}

TEST(ProgSeg, TextBlocks)
{
    uint16_t w[3];
    EXPECT_EQ(text_pack(w, "ABC", 3), 2);
    EXPECT_EQ(w[0], ('A' << 8) | 'B');
    EXPECT_EQ(w[1], 'C' << 8);
    char out[4] = {};
    text_unpack(out, w, 3);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(text_words(0), 0);
    EXPECT_EQ(text_words(255), 128);
    // Every length up to the longest block, with all byte values, comes
    // back exactly, and nothing after the last character is written.
    char text[256], back[257];
    uint16_t words[128];
    for (int i = 0; i < 255; i++)
        text[i] = (char)(255 - i * 7);
    for (int n = 0; n <= 255; n++) {
        std::memset(words, 0, sizeof words);
        std::memset(back, '#', sizeof back);
        text_pack(words, text, n);
        text_unpack(back, words, n);
        EXPECT_EQ(std::memcmp(back, text, (size_t)n), 0) << n;
        EXPECT_EQ(back[n], '#') << n;
    }
    EXPECT_TRUE(is_text_block(0xFF05));
    EXPECT_EQ(text_len(0xFF05), 5);
}

TEST(ProgSeg, SegmentNames)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    EXPECT_STREQ(segname(m), "main");
    struct Case { uint16_t stmt; uint16_t kind; bool method; const char* name; } cases[] = {
        {KW_SUB, LSUB, false, "SUB Print_it"},
        {KW_DEF_FN, LNFUN, false, "FN  Print_it"},
        {KW_DEF_FN, LSFUN, false, "FN$ Print_it"},
        {KW_SUB_2, LSUB, true, "SUB Point:Print_it"},
        {KW_DEF_FN_2, LSFUN, true, "FN$ Point:Print_it"},
        {KW_PRINT, LSUB, false, "?main?"},
    };
    for (auto& c : cases) {
        SEGMENT* s = seg_new(nullptr);
        std::vector<uint16_t> tab;
        uint16_t cls = add_name(tab, VT_UTYPE << 12, "Point");
        uint16_t nm = add_name(tab, c.kind, "Print_it");
        use_table(s, tab);
        std::vector<uint16_t> code = {100, 0, c.stmt};
        if (c.method)
            code.push_back(cls);
        code.push_back(nm);
        code.push_back(EOL);
        code[1] = ln_header((int)code.size(), 1);
        use_code(s, code);
        EXPECT_STREQ(segname(s), c.name);
    }
    SEGMENT* empty = seg_new(nullptr);
    EXPECT_STREQ(segname(empty), "?main?");
    drop_program();
}

// Damaged code and symbol tables, as a program file could bring them.
TEST(ProgSeg, VerifyFindsDamage)
{
    const std::vector<uint16_t> good_tab = {0, LSUB | 4, ('D' << 8) | 'o', 0,    // Do
                                            0, INFO_CONST, 0xC101, 0, 0, 0,
                                            0xFFFF, INFO_LINEREF, 10};
    const std::vector<uint16_t> good_code = {100, ln_header(5, 4), KW_SUB, 0x8000, EOL,
                                             110, ln_header(4, 4), KW_REM, EOL};
    struct Case { const char* what; std::vector<uint16_t> tab, code; int want; } cases[] = {
        {"sound", good_tab, good_code, 0},
        {"entry length 0", {0, 0x5000}, good_code, SEG_BAD_SYMTAB},
        {"entry past the end", {0, LSUB | 5, 0x4400}, good_code, SEG_BAD_SYMTAB},
        {"class 2", {0, KW_AS, 0x4100}, good_code, SEG_BAD_SYMTAB},
        {"class 9", {0, 0x9003, 0x4100}, good_code, SEG_BAD_SYMTAB},
        {"constant of 5 words", {0, 0x0005, 0, 0, 0}, good_code, SEG_BAD_SYMTAB},
        {"name of 26 characters", {0, 0x500f, 0x4142, 0x4142, 0x4142, 0x4142, 0x4142, 0x4142, 0x4142,
                              0x4142, 0x4142, 0x4142, 0x4142, 0x4142, 0x4142},
         {110, ln_header(4, 4), KW_REM, EOL}, 0},
        {"empty name", {0, 0x5003, 0x0000}, good_code, SEG_BAD_SYMTAB},
        {"line length 0", good_tab, {100, 0x0400, KW_SUB, 0x8000, EOL}, SEG_BAD_CODE},
        {"line past the end", good_tab, {100, ln_header(9, 4), KW_SUB, 0x8000, EOL}, SEG_BAD_CODE},
        {"two words left", good_tab, {100, ln_header(5, 4), KW_SUB, 0x8000, EOL, 110, 0x0402}, SEG_BAD_CODE},
        {"SUB names a constant", good_tab, {100, ln_header(5, 4), KW_SUB, 0x8004, EOL}, SEG_BAD_CODE},
        {"SUB id inside an entry", good_tab, {100, ln_header(5, 4), KW_SUB, 0x8001, EOL}, SEG_BAD_CODE},
        {"SUB id past the table", good_tab, {100, ln_header(5, 4), KW_SUB, 0x8020, EOL}, SEG_BAD_CODE},
        {"SUB without name", good_tab, {100, ln_header(3, 4), KW_SUB}, SEG_BAD_CODE},
        {"label not an entry", good_tab, {100, ln_header(6, 4), 0x8002, KW_SUB, 0x8000, EOL}, SEG_BAD_CODE},
    };
    drop_program();
    seg_new(nullptr);  // main
    for (auto& c : cases) {
        SEGMENT* s = seg_new(nullptr);
        use_table(s, c.tab);
        use_code(s, c.code);
        EXPECT_EQ(seg_verify(s), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_STREQ(segname(s), c.code == good_code ? "SUB Do" : "?main?");
        }
        kv__del_segment(s);
    }
    drop_program();
}

// At the end of the process the segments are taken out of the program in
// one step, unless destroying them writes profiles; the list is empty
// afterwards and a new program starts from a new root.
static void no_release(SEGMENT*) {}

TEST(ProgSeg, LeavingAllSegmentsAtTheEnd)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    SEGMENT* a = seg_new(nullptr);
    a->type = 1;
    seg_lru_touch(a);
    seg_sfa_release = no_release;
    EXPECT_FALSE(seg_leave_all());
    EXPECT_EQ(root_segment, m);
    EXPECT_EQ(segment_count, 2);
    seg_sfa_release = nullptr;
    uint32_t gen = seg_code_gen;
    EXPECT_TRUE(seg_leave_all());
    EXPECT_EQ(root_segment, nullptr);
    EXPECT_EQ(seg_tail(), nullptr);
    EXPECT_EQ(segment_lru_head, nullptr);
    EXPECT_EQ(segment_lru_tail, nullptr);
    EXPECT_EQ(segment_count, 0);
    EXPECT_NE(seg_code_gen, gen);
    // What was left keeps its contents to the end.
    EXPECT_EQ(m->link, a);
    SEGMENT* n = seg_new(nullptr);
    EXPECT_EQ(root_segment, n);
    EXPECT_EQ(seg_tail(), n);
    // Only once: a second end deletes as usual.
    EXPECT_FALSE(seg_leave_all());
    EXPECT_EQ(root_segment, n);
    drop_program();
}

// The stamp of the bindings in force is a word of its own for every pair
// of sym_bind_gen and bind_gen up to their limits, the word a segment's
// entries are kept with is the one that segment has once it runs, and
// from a counter past its limit on no word kept is ever the stamp again.
TEST(ProgSeg, BindStampsTellEveryPairApart)
{
    const uint64_t sym0 = sym_bind_gen, cur0 = cur_bind_gen;
    const uint64_t sym_part0 = bind_stamp_sym, flip0 = bind_stamp_flip;
    const uint64_t syms[] = {0, 1, 2, 3, 255, 256, 65536, (1ull << 31) - 2, (1ull << 31) - 1};
    const uint64_t binds[] = {0, 1, 2, 77, 256, 1ull << 31, (1ull << 32) - 2, (1ull << 32) - 1};
    std::set<uint64_t> kept;
    for (uint64_t s : syms) {
        for (uint64_t b : binds) {
            sym_bind_gen = s;
            cur_bind_gen = b;
            EXPECT_EQ(bind_stamp, bind_stamp_keep) << s << " " << b;
            EXPECT_EQ(bind_stamp_keep_of(b), bind_stamp) << s << " " << b;
            EXPECT_TRUE(kept.insert(bind_stamp).second) << s << " " << b;
        }
    }
    for (uint64_t b = 0; b < 16; b++) {
        sym_bind_gen = 0;
        cur_bind_gen = b;
        kept.insert(bind_stamp);
    }
    // Counted on one at a time, and the current segment's bind_gen given
    // back after another ran: each step is a new word, the one given back
    // its own again while sym_bind_gen stays.
    sym_bind_gen = 40;
    cur_bind_gen = 7;
    const uint64_t at7 = bind_stamp;
    cur_bind_gen = 8;
    EXPECT_NE(bind_stamp, at7);
    cur_bind_gen = 7;
    EXPECT_EQ(bind_stamp, at7);
    sym_bind_gen++;
    EXPECT_NE(bind_stamp, at7);
    const uint64_t after = bind_stamp;
    ++sym_bind_gen;
    EXPECT_NE(bind_stamp, after);
    EXPECT_NE(bind_stamp, at7);
    EXPECT_EQ(bind_stamp_keep_of(7), bind_stamp);
    EXPECT_NE(bind_stamp_keep_of(8), bind_stamp);
    // sym_bind_gen past 2^31: nothing kept before or after holds again,
    // whatever the counters do next.
    sym_bind_gen = (1ull << 31) - 1;
    cur_bind_gen = 5;
    kept.insert(bind_stamp);
    sym_bind_gen++;
    for (int round = 0; round < 4; round++) {
        kept.insert(bind_stamp_keep);
        for (uint64_t b : binds)
            kept.insert(bind_stamp_keep_of(b));
        if (round & 1)
            sym_bind_gen++;
        else
            cur_bind_gen = round == 2 ? 5 : cur_bind_gen + 1;
        for (uint64_t k : kept)
            EXPECT_NE(k, bind_stamp) << round;
    }
    // Stopped the way a bind_gen past 2^32 stops it, with sym_bind_gen low.
    bind_stamp_sym = sym_part0;
    bind_stamp_flip = flip0;
    sym_bind_gen = 3;
    cur_bind_gen = 9;
    kept.insert(bind_stamp);
    bind_stamp_stop();
    for (int round = 0; round < 3; round++) {
        kept.insert(bind_stamp_keep);
        kept.insert(bind_stamp_keep_of(9));
        for (uint64_t k : kept)
            EXPECT_NE(k, bind_stamp) << round;
        sym_bind_gen++;
        cur_bind_gen = 9;
    }
    bind_stamp_sym = sym_part0;
    bind_stamp_flip = flip0;
    sym_bind_gen = sym0;
    cur_bind_gen = cur0;
    EXPECT_EQ(bind_stamp, bind_stamp_keep);
}
