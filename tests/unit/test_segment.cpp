// Segments at run time: line look-up, inserting and deleting lines, moving
// saved positions, symbol tables, SUB look-up, the cache of loaded segments.
#include "segment.h"
#include "kwcodes.h"
#include "heap.h"
#include "jmpframe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

template <class F>
int catch_error(F&& f)
{
    jmp_frame fr("test");
    jmp_save keep(cur_jmp, &fr);
    return frame_run(fr, f);
}

void drop_program()
{
    seg_make_current(nullptr);
    while (root_segment)
        ASSERT_EQ(kv__del_segment(root_segment), 0);
}

// A line "ln REM" padded to n words (n >= 4).
std::vector<uint16_t> line(int ln, int n = 4)
{
    std::vector<uint16_t> w((size_t)n, 0);
    w[0] = (uint16_t)ln;
    w[1] = ln_header(n, 4);
    w[2] = KW_REM;
    w[n - 1] = EOL;
    return w;
}

void append(SEGMENT* s, int ln, int n = 4)
{
    ins_codeln(s, s->codesz, line(ln, n).data());
}

std::vector<int> numbers(SEGMENT* s)
{
    std::vector<int> v;
    for (int o = 0; o < s->codesz; o += ln_length(s->code + o))
        v.push_back(ln_number(s->code + o));
    return v;
}

uint16_t add_name(SEGMENT* s, uint16_t info_cls_kind, const char* name)
{
    uint16_t w[16];
    int n = str_to_wordname(w + 2, name);
    w[0] = 0;
    w[1] = (uint16_t)(info_cls_kind | (2 + n));
    uint16_t id = make_symid(s->symsz);
    seg_add_syms(s, w, 2 + n);
    return id;
}

// A subprogram segment whose first line is "ln SUB name" (or DEF FN).
SEGMENT* sub_segment(const char* name, uint16_t kind, int ln, int type)
{
    SEGMENT* s = seg_new(nullptr);
    s->type = type;
    uint16_t id = add_name(s, kind, name);
    uint16_t code = kind == LSUB ? KW_SUB : KW_DEF_FN;
    const uint16_t w[] = {(uint16_t)ln, ln_header(5, 4), code, id, EOL};
    ins_codeln(s, 0, w);
    return s;
}

SYMTAB_ENTRY caller(uint16_t kind, const char* name)
{
    SYMTAB_ENTRY e{};
    int n = str_to_wordname(e.data, name);
    e.info = (uint16_t)(kind | (2 + n));
    return e;
}

// Saved positions kept by a test "run state".
uint16_t* saved_next = nullptr;
uint16_t* saved_tok = nullptr;
uint16_t* saved_data = nullptr;
void move_saved(const CODE_MOVE& mv)
{
    reloc_ptr(mv, &saved_next);
    reloc_ptr(mv, &saved_tok);
    reloc_ptr(mv, &saved_data);
}

}  // namespace

TEST(Segment, FindLines)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    seg_make_current(m);
    append(m, 10);
    append(m, 20, 6);
    append(m, 30);
    SEGMENT* s = sub_segment("Sub1", LSUB, 100, 0);
    append(s, 110);
    SEGMENT* f;
    uint16_t* p;
    struct Case { int ln; int exact; SEGMENT* seg; int ofs; } cases[] = {
        {10, 1, m, 0}, {15, 0, m, 4}, {20, 1, m, 4}, {30, 1, m, 10},
        {35, 0, s, 0}, {100, 1, s, 0}, {105, 0, s, 5}, {200, 0, s, 9}, {0, 0, m, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(prog_find_line(c.ln, &f, &p, 1), c.exact) << c.ln;
        EXPECT_EQ(f, c.seg) << c.ln;
        EXPECT_EQ(p - f->code, c.ofs) << c.ln;
    }
    // Placing line 35: it joins the main program, not the SUB.
    EXPECT_EQ(prog_find_line(35, &f, &p, 0), 0);
    EXPECT_EQ(f, m);
    EXPECT_EQ(p, m->code + m->codesz);
    // A loaded segment is never searched by number.
    SEGMENT* l = sub_segment("Sub2", LSUB, 500, 1);
    EXPECT_EQ(prog_find_line(500, &f, &p, 1), 0);
    EXPECT_EQ(f, s);
    EXPECT_EQ(seg_find_line(m, 25, &p), 0);
    EXPECT_EQ(p, m->code + 10);
    (void)l;
    drop_program();
}

TEST(Segment, InsertAndDeleteMoveSavedPositions)
{
    drop_program();
    seg_on_code_moved(move_saved);
    SEGMENT* m = seg_new(nullptr);
    seg_make_current(m);
    append(m, 10);
    append(m, 30);
    append(m, 40);
    saved_next = m->code + 8;       // line 40
    saved_tok = m->code + 2;        // inside line 10
    saved_data = m->code + 4;       // line 30, where the new line goes
    ins_codeln(m, 4, line(20, 7).data());
    EXPECT_EQ(numbers(m), (std::vector<int>{10, 20, 30, 40}));
    EXPECT_EQ(cur_code, m->code);
    EXPECT_EQ(saved_next, m->code + 15);
    EXPECT_EQ(ln_number(saved_next), 40);
    EXPECT_EQ(saved_tok, m->code + 2);
    EXPECT_EQ(saved_data, m->code + 4);  // at the offset: now the new line
    EXPECT_EQ(ln_number(saved_data), 20);

    saved_tok = m->code + 6;        // inside line 20, which goes
    saved_data = m->code + 11;      // line 30, behind it
    del_codeln(m, 4, 1);
    EXPECT_EQ(saved_data, m->code + 4);
    EXPECT_EQ(numbers(m), (std::vector<int>{10, 30, 40}));
    EXPECT_EQ(m->codemax, m->codesz);
    EXPECT_EQ(ln_number(saved_next), 40);
    EXPECT_EQ(saved_tok, m->code + 4);   // the line after the removed one

    // Positions of another segment are left alone.
    SEGMENT* other = seg_new(nullptr);
    append(other, 500);
    uint16_t* elsewhere = other->code + 2;
    saved_next = elsewhere;
    append(m, 50);
    EXPECT_EQ(saved_next, elsewhere);
    kv__del_segment(other);

    // Deleting every line leaves the main segment present and empty.
    saved_next = saved_tok = saved_data = nullptr;
    while (m->codesz)
        del_codeln(m, 0, 1);
    EXPECT_EQ(root_segment, m);
    EXPECT_EQ(m->code, nullptr);
    EXPECT_EQ(cur_code, nullptr);

    // Deleting the only line of a SUB destroys its segment.
    SEGMENT* s = sub_segment("Only", LSUB, 100, 0);
    EXPECT_EQ(m->link, s);
    del_codeln(s, 0, 1);
    EXPECT_EQ(m->link, nullptr);
    drop_program();
}

TEST(Segment, CodeLimit)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    for (int i = 0; i < 255; i++)
        append(m, i + 1, 255);       // 65025 words
    HEAP h = heap;
    (void)h;
    EXPECT_EQ(catch_error([&] { append(m, 1000, 255); }), 2);   // 65280 words
    EXPECT_EQ(m->codesz, 65025);
    EXPECT_EQ(catch_error([&] { append(m, 1000, 254); }), 0);   // exactly 65279
    EXPECT_EQ(m->codesz, MAX_CODE_WORDS);
    EXPECT_EQ(catch_error([&] { append(m, 1001, 4); }), 2);
    drop_program();
}

TEST(Segment, SymbolTables)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    seg_make_current(m);
    add_name(m, VT_REAL << 12, "Keep");
    int32_t mark = m->symsz;
    const uint16_t konst[] = {0, INFO_CONST, 0xC101, 0, 0, 0};
    seg_add_syms(m, konst, 6);
    uint16_t v = add_name(m, VT_STRING << 12, "New");
    const uint16_t lref[] = {0xFFFF, INFO_LINEREF, 10};
    seg_add_syms(m, lref, 3);
    add_name(m, LLABEL, "Here");
    EXPECT_EQ(cur_symtab, m->symtab);
    (void)v;
    // Entries copied from the table itself while it grows.
    int32_t before = m->symsz;
    seg_add_syms(m, m->symtab, 4);
    EXPECT_EQ(m->symsz, before + 4);
    EXPECT_EQ(0, std::memcmp(m->symtab + before, m->symtab, 8));
    seg_del_syms(m, before);  // the copy of Keep is a variable: it stays
    EXPECT_EQ(m->symsz, before + 4);
    m->symsz = before;
    seg_del_syms(m, mark);
    // the variable entry New stays, moved down to the mark
    EXPECT_EQ(m->symsz, mark + 4);
    char buf[40];
    symid_to_text(m, make_symid(mark), buf);
    EXPECT_STREQ(buf, "New$");

    // Entries go on while they start below SYM_ID_OFS_LIMIT (their ids are
    // then no text-block words); the last one may reach past it.
    while ((SYM_ID_OFS_LIMIT - 1 - m->symsz) % 3)
        add_name(m, VT_REAL << 12, "Abc");
    std::vector<uint16_t> many;
    while (m->symsz + (int32_t)many.size() < SYM_ID_OFS_LIMIT - 1)
        many.insert(many.end(), {0, (uint16_t)(VT_REAL << 12 | 3), 'Z' << 8});
    EXPECT_EQ(catch_error([&] { seg_add_syms(m, many.data(), (int32_t)many.size()); }), 0);
    EXPECT_EQ(m->symsz, SYM_ID_OFS_LIMIT - 1);
    EXPECT_EQ(catch_error([&] { add_name(m, VT_REAL << 12, "Abcdefghijklmnopqrstuvwxyz"); }), 0);
    EXPECT_EQ(m->symsz, SYM_ID_OFS_LIMIT - 1 + 15);
    EXPECT_LE(m->symsz, MAX_SYM_WORDS);
    EXPECT_EQ(catch_error([&] { seg_add_syms(m, many.data(), 3); }), 2);
    EXPECT_EQ(m->symsz, SYM_ID_OFS_LIMIT - 1 + 15);
    // A block whose third entry would start too far is refused whole.
    m->symsz = SYM_ID_OFS_LIMIT - 4;
    EXPECT_EQ(catch_error([&] { seg_add_syms(m, many.data(), 9); }), 2);
    EXPECT_EQ(m->symsz, SYM_ID_OFS_LIMIT - 4);
    EXPECT_EQ(catch_error([&] { seg_add_syms(m, many.data(), 6); }), 0);
    EXPECT_EQ(m->symsz, SYM_ID_OFS_LIMIT + 2);
    drop_program();
}

TEST(Segment, FindSubsAndMethods)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    seg_make_current(m);
    SEGMENT* loaded = sub_segment("Calc", LSUB, 0, 1);
    SEGMENT* local = sub_segment("Calc", LSUB, 100, 0);
    SEGMENT* fn = sub_segment("Calc", LSFUN, 200, 0);
    SYMTAB_ENTRY c = caller(LSUB, "Calc");
    EXPECT_EQ(seg_find_sub(&c), local);       // main-file segments first
    SYMTAB_ENTRY f = caller(LSFUN, "Calc");
    EXPECT_EQ(seg_find_sub(&f), fn);
    SYMTAB_ENTRY nf = caller(LNFUN, "Calc");
    EXPECT_EQ(seg_find_sub(&nf), nullptr);    // kind must match
    SYMTAB_ENTRY other = caller(LSUB, "Calcx");
    EXPECT_EQ(seg_find_sub(&other), nullptr);
    kv__del_segment(local);
    EXPECT_EQ(seg_find_sub(&c), loaded);
    EXPECT_EQ(segment_lru_head, loaded);      // a hit moves to the head

    // Method: SUB 0x2025 with the class symbol, then the method symbol.
    SEGMENT* meth = seg_new(nullptr);
    uint16_t cls = add_name(meth, VT_UTYPE << 12, "Point");
    uint16_t nm = add_name(meth, LSUB, "Show");
    const uint16_t w[] = {300, ln_header(6, 4), KW_SUB_2, cls, nm, EOL};
    ins_codeln(meth, 0, w);
    SYMTAB_ENTRY ms = caller(LSUB, "Show");
    EXPECT_EQ(seg_find_method("Point", &ms), meth);
    EXPECT_EQ(seg_find_method("Pointer", &ms), nullptr);
    EXPECT_STREQ(segname(meth), "SUB Point:Show");
    drop_program();
}

TEST(Segment, LruEvictsLeastRecentInactive)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    seg_make_current(m);
    std::vector<SEGMENT*> segs;
    // Ten loaded units of 120,000 bytes each: 1.2 MB in all.
    for (int i = 0; i < 10; i++) {
        std::string name = "Unit" + std::to_string(i);
        SEGMENT* s = sub_segment(name.c_str(), LSUB, 0, 1);
        while (s->codesz + 255 <= 60000)
            append(s, 1, 255);
        append(s, 1, 60000 - s->codesz - 2 - (int)s->symsz);
        EXPECT_EQ(2 * (s->codesz + s->symsz), 120000 - 4);
        seg_lru_touch(s);
        segs.push_back(s);
    }
    EXPECT_EQ(segment_lru_head, segs[9]);
    EXPECT_EQ(segment_lru_tail, segs[0]);
    segs[0]->active = 1;                       // in the call chain
    seg_lru_touch(segs[3]);                    // recently called
    uint32_t h[10];
    for (int i = 0; i < 10; i++)
        h[i] = segs[i]->handle;
    seg_lru_trim(segs[9]);
    // Two units must go: the oldest inactive ones, 1 and 2.
    EXPECT_NE(seg_from_handle(h[0]), nullptr);
    EXPECT_EQ(seg_from_handle(h[1]), nullptr);
    EXPECT_EQ(seg_from_handle(h[2]), nullptr);
    for (int i = 3; i < 10; i++)
        EXPECT_NE(seg_from_handle(h[i]), nullptr) << i;
    EXPECT_EQ(segment_lru_head, segs[3]);
    EXPECT_EQ(segment_lru_tail, segs[0]);

    // All active: nothing can go, the total stays above the limit.
    for (int i = 0; i < 10; i++)
        if (seg_from_handle(h[i]))
            segs[i]->active = 1;
    SEGMENT* extra = sub_segment("Extra", LSUB, 0, 1);
    for (int i = 0; i < 200; i++)
        append(extra, 1, 255);
    seg_lru_touch(extra);
    seg_lru_trim(extra);
    for (int i = 3; i < 10; i++)
        EXPECT_NE(seg_from_handle(h[i]), nullptr) << i;

    for (int i = 0; i < 10; i++)
        if (seg_from_handle(h[i]))
            segs[i]->active = 0;
    seg_del_loaded();
    EXPECT_EQ(root_segment, m);
    EXPECT_EQ(m->link, nullptr);
    EXPECT_EQ(segment_lru_head, nullptr);
    EXPECT_EQ(segment_lru_tail, nullptr);
    drop_program();
}

namespace {
int undefined_result = -1;
std::string undefined_name;
int on_undefined(const char* name) { undefined_name = name; return undefined_result; }
int load_result = 0;
std::string loaded_name;
int load_sub(const char* name) { loaded_name = name; return load_result; }
}  // namespace

TEST(Segment, AutoLoad)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    seg_make_current(m);
    uint16_t sub = add_name(m, LSUB, "Report");
    uint16_t sfn = add_name(m, LSFUN, "Name");
    uint16_t nfn = add_name(m, LNFUN, "Sum");
    int saved = opt_autoload;

    opt_autoload = 0;
    EXPECT_EQ(seg_auto_load(sub, m), 7);
    opt_autoload = 1;
    seg_undefined_hook = nullptr;
    seg_load_hook = nullptr;
    EXPECT_EQ(seg_auto_load(sub, m), 7);    // no loader: undefined

    seg_load_hook = load_sub;
    struct Case { uint16_t id; int rc; int want; const char* name; } cases[] = {
        {sub, 0, 0, "Report"}, {sfn, 56, 7, "FNName$"}, {nfn, 53, 53, "FNSum"},
    };
    for (auto& c : cases) {
        load_result = c.rc;
        EXPECT_EQ(seg_auto_load(c.id, m), c.want);
        EXPECT_EQ(loaded_name, c.name);
    }
    // An armed ON UNDEFINED handler takes the call instead of the loader.
    seg_undefined_hook = on_undefined;
    undefined_result = 0;
    loaded_name.clear();
    EXPECT_EQ(seg_auto_load(sub, m), 0);
    EXPECT_EQ(undefined_name, "Report");
    EXPECT_EQ(loaded_name, "");
    undefined_result = 48;
    EXPECT_EQ(seg_auto_load(sub, m), 48);
    undefined_result = -1;                  // not armed: the loader runs
    load_result = 0;
    EXPECT_EQ(seg_auto_load(sub, m), 0);
    EXPECT_EQ(loaded_name, "Report");
    seg_undefined_hook = nullptr;
    seg_load_hook = nullptr;
    opt_autoload = saved;
    drop_program();
}

TEST(Segment, DumpList)
{
    drop_program();
    SEGMENT* m = seg_new(nullptr);
    seg_make_current(m);
    append(m, 10);
    SEGMENT* s = sub_segment("A_rather_long_name_x", LSUB, 100, 1);
    s->fname = strdup("LIB.PROG");
    s->segno = 3;
    testing::internal::CaptureStderr();
    dump_segments("test");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("\nSEGMENT-LIST - test\nType/Name            Address  Line  Exec CodeAdr  CodeSz SymAdr   SymSz\n"
                        "-------------------- -------- ----- ---- -------- ------ -------- ----- -\nmain                 ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("SUB A_rather_long_name_x\n                    "), std::string::npos) << out;
    EXPECT_NE(out.find("    10    0 "), std::string::npos) << out;
    EXPECT_NE(out.find(" A\n LIB.PROG (#3)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cur_segment = main (0x"), std::string::npos) << out;
    drop_program();
}

// The code generator writes the layout of these records: a typed
// "10 PRINT 1" gives exactly the hand-assembled words.
#include "codegen.h"

TEST(Segment, TypedLineMatchesHandAssembledWords)
{
    drop_program();
    heap_init(0);
    const char* text = "10 PRINT 1";
    ASSERT_EQ(catch_error([&] { enter_line(text, (int)std::strlen(text), 0); }), 0);
    ASSERT_NE(root_segment, nullptr);
    const uint16_t code[] = {10, 0x0406, KW_PRINT, KW_VAR_VAL, 0x8000, EOL};
    const uint16_t syms[] = {0, INFO_CONST, 0xC101, 0, 0, 0};
    ASSERT_EQ(root_segment->codesz, 6);
    EXPECT_EQ(0, std::memcmp(root_segment->code, code, sizeof code));
    ASSERT_EQ(root_segment->symsz, 6);
    EXPECT_EQ(0, std::memcmp(root_segment->symtab, syms, sizeof syms));
    EXPECT_EQ(seg_verify(root_segment), 0);
    drop_program();
}
