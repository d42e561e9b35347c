// Code generator: emission, the expression stack, temporary symbols and
// their resolution into symbol ids.
//
// One global state for the line being compiled (reset by cg_reset_line).
// The intermediate code is 32-bit: a word with bit 16 set (0x10000 | i)
// refers to temporary symbol i and becomes a symbol id in cg_addsymbol.
#include "codegen.h"
#include "codecheck.h"
#include "errcodes.h"
#include "kwcodes.h"

#include "list.h"
#include "parser.h"
#include "progseg.h"
#include "scanner.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

char cg_errmsg[128];
int cg_errcol;
int cg_newer;
int cg_new_segment;

uint16_t cg_line[CG_MAX_WORDS + 1];
int cg_nline;
uint16_t cg_newsyms[CG_MAX_SYMS * 15];
int cg_nnewsyms;

static uint32_t s_code[CG_MAX_WORDS + 1];
static int s_ncode;
static int s_stmt_pos;

struct tsym {
    int kind;      // 0 constant, 1 reference, 3..7 variable, 8 user type
    int sub;       // reference kind, or dimension count
    uint8_t packed[8];
    int lineno;
    char name[27];
};
static tsym s_syms[CG_MAX_SYMS];
static int s_nsyms;

static cg_entry s_stack[CG_MAX_ESTACK];
static int s_nstack;
static int s_nops;
static int s_ncounts;

static int s_cmt_col, s_cmt_pos, s_cmt_len;
static bool s_cmt;
// Positions of the column words of the line (comments, DATA and IMAGE
// text): they only place text in a listing.
static int s_colpos[4];
// Where the text blocks of string literals (kind 1) and of the trailing
// comment (kind 2) start in the line compiled last.
constexpr int CG_MAX_TEXTS = 84;
static int s_textpos[CG_MAX_TEXTS];
static uint8_t s_textkind[CG_MAX_TEXTS];
static int s_ntext;
static int s_ncolpos;

static int cur_col()
{
    return yylval.col;
}

void syntax_error(int col, const char* msg)
{
    std::snprintf(cg_errmsg, sizeof cg_errmsg, "%s", msg);
    cg_errcol = col;
    throw cg_syntax_error{};
}

[[noreturn]] static void cg_fail(const char* msg)
{
    syntax_error(cur_col(), msg);
}

void cg_reset_line()
{
    s_ncode = 0;
    s_stmt_pos = -1;
    s_nsyms = 0;
    s_nstack = 0;
    s_nops = 0;
    s_ncounts = 0;
    s_cmt = false;
    s_ncolpos = 0;
    s_ntext = 0;
    cg_newer = 0;
    cg_new_segment = 0;
    cg_nline = 0;
    cg_nnewsyms = 0;
}

// ---------------------------------------------------------------------------
// Emission

void cg_emit(uint32_t w)
{
    if (s_ncode >= CG_MAX_WORDS)
        cg_fail("INTERNAL CODE EXCEEDS MAXIMUM");
    s_code[s_ncode++] = w;
}

int cg_pos() { return s_ncode; }

void cg_patch(int pos, uint32_t w)
{
    if (pos >= 0 && pos < s_ncode)
        s_code[pos] = w;
}

uint32_t cg_word(int pos)
{
    return pos >= 0 && pos < s_ncode ? s_code[pos] : 0;
}

void cg_mark_newer() { cg_newer = 1; }

static void note_code(uint32_t code)
{
    if (code >= KW_METHOD && code <= KW_FN_SIZEOF)  // the codes of the class extension
        cg_newer = 1;
}

void cg_stmt_code(uint32_t code)
{
    if (code & 0x8000)
        cg_emit(KW_PDROM);
    note_code(code);
    cg_emit(code);
}

void cg_sec_code(uint32_t code)
{
    if (code & 0x8000)
        cg_emit(KW_SDROM);
    note_code(code);
    cg_emit(code);
}

void cg_set_stmt_pos(int pos) { s_stmt_pos = pos; }

void cg_patch_stmt(uint32_t code)
{
    if (s_stmt_pos < 0)
        return;
    int p = s_stmt_pos;
    if (s_code[p] == KW_PDROM)
        p++;
    note_code(code);
    s_code[p] = code;
}

static void emit_packed_text(const char* text, int len)
{
    for (int i = 0; i < len; i += 2) {
        uint32_t hi = (unsigned char)text[i];
        uint32_t lo = i + 1 < len ? (unsigned char)text[i + 1] : 0;
        cg_emit(hi << 8 | lo);
    }
}

static void note_text(int kind)
{
    if (s_ntext < CG_MAX_TEXTS) {
        s_textpos[s_ntext] = s_ncode;
        s_textkind[s_ntext++] = (uint8_t)kind;
    }
}

void cg_note_rest_text(int col, int len)
{
    if (col < 256 && len < 256)
        note_text(3);
}

void cg_text(const char* text, int len)
{
    if (len > 255)
        cg_fail("STRING CONSTANT TOO LONG");
    note_text(1);
    cg_emit(0xff00u | (uint32_t)len);
    emit_packed_text(text, len);
}

void cg_comment(int col, const char* text, int len)
{
    if (col >= 256)
        cg_fail("BAD COMMENT POSITION");
    if (len >= 256)
        cg_fail("COMMENT TOO LONG");
    cg_emit(0xff00u | (uint32_t)len);
    emit_packed_text(text, len);
    if (s_ncolpos < (int)(sizeof s_colpos / sizeof s_colpos[0]))
        s_colpos[s_ncolpos++] = s_ncode;
    cg_emit((uint32_t)col);
}

void cg_pending_comment(int col, int pos, int len)
{
    s_cmt = true;
    s_cmt_col = col;
    s_cmt_pos = pos;
    s_cmt_len = len;
}

// ---------------------------------------------------------------------------
// Temporary symbols

static int new_tsym()
{
    if (s_nsyms >= CG_MAX_SYMS)
        cg_fail("TOO MANY SYMBOLS");
    std::memset(&s_syms[s_nsyms], 0, sizeof s_syms[0]);
    return s_nsyms++;
}

uint32_t cg_sym_const(const uint8_t packed[8])
{
    int i = new_tsym();
    s_syms[i].kind = 0;
    std::memcpy(s_syms[i].packed, packed, 8);
    return 0x10000u | (uint32_t)i;
}

uint32_t cg_sym_lineno(int n)
{
    int i = new_tsym();
    s_syms[i].kind = 1;
    s_syms[i].sub = 0x1000;
    s_syms[i].lineno = n;
    return 0x10000u | (uint32_t)i;
}

// Copies a name into a fixed field, cut to fit, always terminated.
template <size_t N>
static inline void copy_name(char (&dst)[N], const char* src)
{
    size_t n = strnlen(src, N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

uint32_t cg_sym_ref(int kind, const char* name)
{
    int i = new_tsym();
    s_syms[i].kind = 1;
    s_syms[i].sub = kind;
    copy_name(s_syms[i].name, name);
    return 0x10000u | (uint32_t)i;
}

uint32_t cg_sym_var(int cls, int dims, const char* name)
{
    int i = new_tsym();
    s_syms[i].kind = cls;
    s_syms[i].sub = dims;
    copy_name(s_syms[i].name, name);
    return 0x10000u | (uint32_t)i;
}

// ---------------------------------------------------------------------------
// Expression stack

static cg_entry* push_entry(int kind)
{
    if (s_nstack >= CG_MAX_ESTACK)
        cg_fail("CGE-STACK OVERFLOW");
    cg_entry* e = &s_stack[s_nstack++];
    std::memset(e, 0, sizeof *e);
    e->kind = kind;
    return e;
}

void cg_push_name(int kind, int dims, const char* name, int cls)
{
    cg_entry* e = push_entry(kind);
    e->dims = dims;
    e->cls = cls;
    copy_name(e->name, name);
}

void cg_push_ref(int refkind, const char* name)
{
    cg_entry* e = push_entry(CGE_REF);
    e->refkind = refkind;
    copy_name(e->name, name);
}

void cg_push_const(const uint8_t packed[8])
{
    cg_entry* e = push_entry(CGE_CONST);
    std::memcpy(e->packed, packed, 8);
}

void cg_push_int(int v)
{
    uint8_t p[8];
    scan_pack_int(v, p);
    cg_push_const(p);
}

const cg_entry* cg_top(int depth)
{
    if (depth < 0 || depth >= s_nstack)
        return nullptr;
    return &s_stack[s_nstack - 1 - depth];
}

int cg_depth() { return s_nstack; }

void cg_pop_discard()
{
    if (s_nstack <= 0)
        cg_fail("CGE-STACK UNDERFLOW");
    s_nstack--;
}

static uint32_t operand_word(const cg_entry& e)
{
    switch (e.kind) {
    case CGE_RESULT:
        return (uint32_t)(CG_TEMP_BASE + 4 * e.opnum);
    case CGE_CONST:
        return cg_sym_const(e.packed);
    case CGE_NNAME:
        return cg_sym_var(e.cls ? e.cls : 5, e.dims, e.name);
    case CGE_SNAME:
        return cg_sym_var(4, e.dims, e.name);
    case CGE_UNAME:
        return cg_sym_var(8, e.dims, e.name);
    case CGE_REF:
        return cg_sym_ref(e.refkind, e.name);
    default:
        cg_fail("CGE-STACK UNDERFLOW");
    }
}

static void push_result(int codepos)
{
    cg_entry* e = push_entry(CGE_RESULT);
    e->opnum = s_nops++;
    e->codepos = codepos;
}

static int emit_op_code(uint32_t code)
{
    if (s_nops >= CG_MAX_OPS)
        cg_fail("EXPRESSION TOO COMPLEX");
    if (code & 0x8000)
        cg_emit(KW_SDROM);
    note_code(code);
    int pos = s_ncode;
    cg_emit(code);
    return pos;
}

void cg_dump(int n, uint32_t code, const uint32_t* fixed, int nfixed)
{
    if (n > s_nstack)
        cg_fail("CGE-STACK UNDERFLOW");
    int pos = emit_op_code(code);
    for (int i = 0; i < nfixed; i++) {
        note_code(fixed[i]);
        cg_emit(fixed[i]);
    }
    for (int i = s_nstack - n; i < s_nstack; i++)
        cg_emit(operand_word(s_stack[i]));
    s_nstack -= n;
    push_result(pos);
}

void cg_dump_array(uint32_t code, int n, const uint32_t* fixed, int nfixed)
{
    if (n + 1 > s_nstack)
        cg_fail("CGE-STACK UNDERFLOW");
    int pos = emit_op_code(code);
    cg_entry& arr = s_stack[s_nstack - n - 1];
    if ((arr.kind == CGE_NNAME || arr.kind == CGE_SNAME) && arr.dims > 0 && n > 0 &&
        code != KW_FN_FN && code != KW_CALL_OP)
        arr.dims = n;  // an array name takes as many dimensions as subscripts
    cg_emit(operand_word(arr));
    for (int i = 0; i < nfixed; i++)
        cg_emit(fixed[i]);
    for (int i = s_nstack - n; i < s_nstack; i++)
        cg_emit(operand_word(s_stack[i]));
    s_nstack -= n + 1;
    push_result(pos);
}

void cg_operand()
{
    if (s_nstack <= 0)
        cg_fail("CGE-STACK UNDERFLOW");
    cg_emit(operand_word(s_stack[s_nstack - 1]));
    s_nstack--;
}

void cg_new_expr()
{
    s_nstack = 0;
    s_nops = 0;
    s_ncounts = 0;
}

int cg_count_start()
{
    int pos = s_ncode;
    cg_emit(0);
    return pos;
}

void cg_count_set(int pos, uint32_t v) { cg_patch(pos, v); }

void cg_count_open()
{
    if (s_ncounts >= CG_MAX_COUNTS)
        cg_fail("CG-COUNT OVERFLOW");
    s_ncounts++;
}

void cg_count_close()
{
    if (s_ncounts <= 0)
        cg_fail("CG-COUNT UNDERFLOW");
    s_ncounts--;
}

// ---------------------------------------------------------------------------
// Resolution

static int name_words(const char* name, uint16_t* out)
{
    int n = (int)std::strlen(name);
    int w = 0;
    for (int i = 0; i < n; i += 2) {
        uint16_t hi = (unsigned char)name[i];
        uint16_t lo = i + 1 < n ? (unsigned char)name[i + 1] : 0;
        out[w++] = (uint16_t)(hi << 8 | lo);
    }
    return w;
}

static void packed_words(const uint8_t* p, uint16_t* out)
{
    for (int i = 0; i < 4; i++)
        out[i] = (uint16_t)(p[2 * i] << 8 | p[2 * i + 1]);
}

static bool is_numeric_class(int c) { return c == 3 || c == 5 || c == 6 || c == 7; }

// Does the entry at e (with its words) match the temporary symbol?
static bool entry_matches(const uint16_t* e, int elen, const tsym& t, const uint16_t* nw, int nwn,
                          const uint16_t* pw)
{
    uint16_t info = e[1];
    int cls = info >> 12;
    switch (t.kind) {
    case 0:
        return cls == 0 && elen == 6 && std::memcmp(e + 2, pw, 8) == 0;
    case 1:
        if (t.sub == 0x1000)
            return info == 0x1003 && elen == 3 && e[2] == (uint16_t)t.lineno;
        if ((info & 0xfe00) != t.sub)
            return false;
        break;
    case 4:
    case 8:
        if (cls != t.kind || (((info >> 9) & 7) != 0) != (t.sub != 0))
            return false;
        break;
    default:
        if (!is_numeric_class(cls) || (((info >> 9) & 7) != 0) != (t.sub != 0))
            return false;
        break;
    }
    if (elen - 2 != nwn)
        return false;
    return std::memcmp(e + 2, nw, (size_t)nwn * 2) == 0;
}

// Finds the entry in a table of words; returns its offset or -1.
static int find_entry(const uint16_t* tab, int sz, const tsym& t, const uint16_t* nw, int nwn,
                      const uint16_t* pw)
{
    int ofs = 0;
    while (ofs + 2 <= sz) {
        int elen = tab[ofs + 1] & 0xf;
        if (elen < 2 || ofs + elen > sz)
            break;  // a damaged table: nothing further can match
        if (entry_matches(tab + ofs, elen, t, nw, nwn, pw))
            return ofs;
        ofs += elen;
    }
    return -1;
}

// An index of one symbol table by the contents of its entries, for the
// time a table is searched again and again without changing (checking the
// lines of a segment read from a file). Every entry that can match a
// symbol has the symbol's words after its info word, so entries are found
// by a hash of their length and those words; entries of one hash lie along
// a probe sequence in table order, so the first that matches is the one
// the plain search finds.
struct sym_index {
    const uint16_t* tab = nullptr;
    int sz = 0;
    std::vector<int32_t> slot;  // entry offsets, -1 empty
    uint32_t mask = 0;
};

static const sym_index* s_index;

static uint32_t words_hash(int elen, const uint16_t* w, int n)
{
    uint32_t h = 2166136261u ^ (uint32_t)elen;
    for (int i = 0; i < n; i++)
        h = (h ^ w[i]) * 16777619u;
    return h ^ (h >> 15);
}

static void index_build(sym_index& x, const uint16_t* tab, int sz)
{
    x.tab = tab;
    x.sz = sz;
    int n = 0;
    for (int ofs = 0; ofs + 2 <= sz;) {
        int elen = tab[ofs + 1] & 0xf;
        if (elen < 2 || ofs + elen > sz)
            break;
        n++;
        ofs += elen;
    }
    uint32_t cap = 16;
    while (cap < 2u * (uint32_t)n)
        cap <<= 1;
    x.slot.assign(cap, -1);
    x.mask = cap - 1;
    for (int ofs = 0; ofs + 2 <= sz;) {
        int elen = tab[ofs + 1] & 0xf;
        if (elen < 2 || ofs + elen > sz)
            break;  // as the plain search: nothing further can match
        uint32_t i = words_hash(elen, tab + ofs + 2, elen - 2) & x.mask;
        while (x.slot[i] >= 0)
            i = (i + 1) & x.mask;
        x.slot[i] = ofs;
        ofs += elen;
    }
}

static int index_find(const sym_index& x, const tsym& t, const uint16_t* nw, int nwn, const uint16_t* pw)
{
    const uint16_t* w = nw;
    int n = nwn;
    uint16_t ln = (uint16_t)t.lineno;
    if (t.kind == 0) {
        w = pw;
        n = 4;
    } else if (t.kind == 1 && t.sub == 0x1000) {
        w = &ln;
        n = 1;
    }
    for (uint32_t i = words_hash(n + 2, w, n) & x.mask; x.slot[i] >= 0; i = (i + 1) & x.mask) {
        int ofs = x.slot[i];
        int elen = x.tab[ofs + 1] & 0xf;
        if (entry_matches(x.tab + ofs, elen, t, nw, nwn, pw))
            return ofs;
    }
    return -1;
}

static int resolve(const tsym& t, const uint16_t* symtab, int symsz)
{
    uint16_t nw[14];
    uint16_t pw[4];
    int nwn = 0;
    if (t.kind == 0)
        packed_words(t.packed, pw);
    else if (!(t.kind == 1 && t.sub == 0x1000))
        nwn = name_words(t.name, nw);
    if (symtab) {
        int o = s_index && s_index->tab == symtab && s_index->sz == symsz ? index_find(*s_index, t, nw, nwn, pw)
                                                                          : find_entry(symtab, symsz, t, nw, nwn, pw);
        if (o >= 0)
            return o;
    }
    int o = find_entry(cg_newsyms, cg_nnewsyms, t, nw, nwn, pw);
    if (o >= 0)
        return symsz + o;
    // a new entry
    uint16_t* e = cg_newsyms + cg_nnewsyms;
    int len;
    if (t.kind == 0) {
        e[0] = 0;
        e[1] = 0x0006;
        std::memcpy(e + 2, pw, 8);
        len = 6;
    } else if (t.kind == 1 && t.sub == 0x1000) {
        e[0] = 0xffff;
        e[1] = 0x1003;
        e[2] = (uint16_t)t.lineno;
        len = 3;
    } else {
        len = 2 + nwn;
        if (t.kind == 1) {
            e[0] = 0xffff;
            e[1] = (uint16_t)(t.sub | len);
        } else {
            e[0] = 0;
            e[1] = (uint16_t)(t.kind << 12 | (t.sub & 7) << 9 | len);
        }
        std::memcpy(e + 2, nw, (size_t)nwn * 2);
        if (std::strlen(t.name) > 15)
            cg_newer = 1;
    }
    int ofs = symsz + cg_nnewsyms;
    cg_nnewsyms += len;
    return ofs;
}

void cg_addsymbol(const uint16_t* symtab, int symsz, bool setlen, int lnoffset)
{
    cg_nnewsyms = 0;
    for (int i = 0; i < s_ncode; i++) {
        uint32_t w = s_code[i];
        if (w & 0x10000) {
            tsym t = s_syms[w & 0xffff];
            if (t.kind == 1 && t.sub == 0x1000 && lnoffset)
                t.lineno += lnoffset;
            int ofs = resolve(t, symtab, symsz);
            cg_line[i] = (uint16_t)(0x8000 | ofs);
        } else {
            cg_line[i] = (uint16_t)w;
        }
    }
    cg_nline = s_ncode;
    if (setlen && cg_nline >= 2)
        cg_line[1] = (uint16_t)((cg_line[1] & 0xff00) | (cg_nline & 0xff));
}

// ---------------------------------------------------------------------------
// Compiling one line

static void flush_comment()
{
    if (s_cmt) {
        s_cmt = false;
        if (s_cmt_col < 256 && s_cmt_len < 256)
            note_text(2);
        cg_comment(s_cmt_col, scan_text + s_cmt_pos, s_cmt_len);
    }
}

// Compiles the line into the intermediate code; returns the start result.
static int compile_words(int mode, const char* text, int len)
{
    cg_reset_line();
    int r = scan_line_start(mode, text, len);
    if (r == 0 || r == 1)
        return r;
    yyparse();
    flush_comment();
    return r;
}

int cg_compile(int mode, const char* text, int len, int syntax, const uint16_t* symtab, int symsz)
{
    scan_syntax = syntax;
    try {
        int r = compile_words(mode, text, len);
        if (r == 0)
            return 0;
        cg_addsymbol(symtab, symsz, mode >= 1 && r != 1, 0);
        return r;
    } catch (const cg_syntax_error&) {
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Checking code read from outside

bool cg_same_entry(const SEGMENT* seg, int oa, int ob)
{
    if (oa + 2 > seg->symsz || ob + 2 > seg->symsz)
        return false;
    int len = sym_len(seg->symtab[oa + 1]);
    if (len != sym_len(seg->symtab[ob + 1]) || oa + len > seg->symsz || ob + len > seg->symsz)
        return false;
    return std::memcmp(seg->symtab + oa + 1, seg->symtab + ob + 1, 2 * (size_t)(len - 1)) == 0;
}

// Is word i of the line just compiled a column word?
static bool column_word(int i)
{
    for (int k = 0; k < s_ncolpos; k++)
        if (s_colpos[k] == i)
            return true;
    return false;
}

// What a listed text compiled to: the words before their symbols are
// resolved, the symbols, the column words and the segment mark.
struct memo_entry {
    std::string key;
    std::vector<uint32_t> code;
    std::vector<tsym> syms;
    int colpos[4];
    int ncolpos;
    std::vector<int> textpos;
    std::vector<uint8_t> textkind;
    int new_segment;
    int newer;
};

struct verify_memo {
    // Keys by their hash: -1 when met once, else the index of the kept
    // compile in `entries` (whose own key is compared before it is used).
    std::unordered_map<uint64_t, int> seen;
    std::vector<memo_entry> entries;
};

static verify_memo* s_memo;

// Bounds of the memory a memo may take (texts met, and texts kept).
constexpr size_t MEMO_MAX_SEEN = 1 << 20;
constexpr size_t MEMO_MAX_ENTRIES = 1 << 16;

cg_verify_memo::cg_verify_memo() : owner(s_memo == nullptr)
{
    if (owner) {
        s_memo = new verify_memo;
        ck_memo_open();
    }
}

cg_verify_memo::~cg_verify_memo()
{
    if (owner) {
        delete s_memo;
        s_memo = nullptr;
        ck_memo_close();
    }
}

// The key of a listed text: how many digits its line number has, whether
// it lies in a subprogram, and the text after the number. Two lines with
// the same key differ only in the number, so their texts compile to the
// same words but the first. False when the text does not start with the
// line's number.
struct memo_key {
    int digits;
    bool in_sub;
    const char* rest;
    size_t len;
    uint64_t hash;
};

static bool make_key(const char* text, int lineno, bool in_sub, memo_key* k)
{
    int nd = 0, v = 0;
    while (nd < 6 && text[nd] >= '0' && text[nd] <= '9')
        v = v * 10 + (text[nd++] - '0');
    if (nd == 0 || v != lineno || (text[nd] >= '0' && text[nd] <= '9'))
        return false;
    k->digits = nd;
    k->in_sub = in_sub;
    k->rest = text + nd;
    k->len = std::strlen(k->rest);
    uint64_t h = 1469598103934665603ull ^ (uint64_t)(nd * 2 + (in_sub ? 1 : 0));
    for (size_t i = 0; i < k->len; i++)
        h = (h ^ (unsigned char)k->rest[i]) * 1099511628211ull;
    k->hash = h;
    return true;
}

static std::string key_text(const memo_key& k)
{
    std::string t;
    t.reserve(k.len + 2);
    t += (char)('0' + k.digits);
    t += k.in_sub ? 'S' : 'M';
    t.append(k.rest, k.len);
    return t;
}

static bool same_key(const std::string& t, const memo_key& k)
{
    return t.size() == k.len + 2 && t[0] == (char)('0' + k.digits) && t[1] == (k.in_sub ? 'S' : 'M') &&
           std::memcmp(t.data() + 2, k.rest, k.len) == 0;
}

static void memo_restore(const memo_entry& e, int lineno)
{
    cg_reset_line();
    s_ncode = (int)e.code.size();
    std::memcpy(s_code, e.code.data(), e.code.size() * sizeof s_code[0]);
    s_code[0] = (uint32_t)lineno;
    s_nsyms = (int)e.syms.size();
    std::copy(e.syms.begin(), e.syms.end(), s_syms);
    s_ncolpos = e.ncolpos;
    std::memcpy(s_colpos, e.colpos, sizeof s_colpos);
    s_ntext = (int)e.textpos.size();
    std::copy(e.textpos.begin(), e.textpos.end(), s_textpos);
    std::copy(e.textkind.begin(), e.textkind.end(), s_textkind);
    cg_new_segment = e.new_segment;
    cg_newer = e.newer;
}

static memo_entry memo_take(const memo_key& k)
{
    memo_entry e;
    e.key = key_text(k);
    e.code.assign(s_code, s_code + s_ncode);
    e.syms.assign(s_syms, s_syms + s_nsyms);
    e.ncolpos = s_ncolpos;
    std::memcpy(e.colpos, s_colpos, sizeof e.colpos);
    e.textpos.assign(s_textpos, s_textpos + s_ntext);
    e.textkind.assign(s_textkind, s_textkind + s_ntext);
    e.new_segment = cg_new_segment;
    e.newer = cg_newer;
    return e;
}

int cg_verify_line(const SEGMENT* seg, const uint16_t* line)
{
    int n = ln_length(line);
    const char* text = list_line(const_cast<SEGMENT*>(seg), line, LIST_SECURED | LIST_NO_CHARSET);
    int keep_syntax = scan_syntax, keep_sub = parse_in_sub;
    int (*keep_label)(const char*) = parse_label_line;
    scan_syntax = 0;
    parse_in_sub = seg != root_segment;
    parse_label_line = nullptr;
    int lineno = ln_number(line);
    // The text's entry: -1 when met once before, else the kept compile;
    // null when met for the first time (or not remembered).
    memo_key key{};
    int* seen = nullptr;
    if (s_memo && make_key(text, lineno, parse_in_sub != 0, &key)) {
        auto it = s_memo->seen.find(key.hash);
        if (it != s_memo->seen.end())
            seen = &it->second;
        else if (s_memo->seen.size() < MEMO_MAX_SEEN)
            s_memo->seen.emplace(key.hash, -1);
    }
    const memo_entry* kept = seen && *seen >= 0 ? &s_memo->entries[(size_t)*seen] : nullptr;
    if (kept && !same_key(kept->key, key)) {
        kept = nullptr;  // another text of the same hash
        seen = nullptr;
    }
    int r;
    try {
        if (kept) {
            memo_restore(*kept, lineno);
            r = 2;
        } else {
            r = compile_words(3, text, (int)std::strlen(text));
            // A text met again is kept when it compiled soundly to a
            // numbered line.
            if (seen && *seen == -1 && r == 2 && s_ncode >= 2 && s_code[0] == (uint32_t)lineno &&
                s_memo->entries.size() < MEMO_MAX_ENTRIES) {
                *seen = (int)s_memo->entries.size();
                s_memo->entries.push_back(memo_take(key));
            }
        }
        if (r == 2)
            cg_addsymbol(seg->symtab, seg->symsz, true, 0);
    } catch (const cg_syntax_error&) {
        r = -1;
    }
    parse_label_line = keep_label;
    parse_in_sub = keep_sub;
    scan_syntax = keep_syntax;
    if (r != 2 || cg_nnewsyms != 0 || cg_nline != n)
        return 0;
    // SUB and multi-line DEF FN lines start a segment of their own: the
    // main program never holds one.
    if (cg_new_segment && seg == root_segment)
        return 0;
    if (cg_line[0] != line[0] || (cg_line[1] & 0xff) != (line[1] & 0xff))
        return 0;
    for (int i = 2; i < n; i++) {
        uint16_t a = cg_line[i], b = line[i];
        if (a == b)
            continue;
        if (column_word(i)) {
            if (b > 0xff)
                return 0;
            continue;
        }
        if (!is_symtab_id(a) || !is_symtab_id(b) || is_text_block(b) ||
            !cg_same_entry(seg, symid_offset(a), symid_offset(b)))
            return 0;
    }
    return 1;
}

int cg_verify_code(const SEGMENT* seg)
{
    if (!seg->code)
        return seg->codesz == 0;
    // The table does not change while its lines are checked: it is indexed
    // once instead of searched from its start for every symbol.
    // (A small table is searched as fast as it is indexed.)
    static sym_index x;
    bool indexed = seg->symsz >= 32;
    if (indexed)
        index_build(x, seg->symtab, seg->symsz);
    struct use_index {
        const sym_index* keep = s_index;
        explicit use_index(const sym_index* x) { s_index = x; }
        ~use_index() { s_index = keep; }
    } use(indexed ? &x : nullptr);
    ck_segment_begin(seg);
    for (int ofs = 0; ofs < seg->codesz; ofs += ln_length(seg->code + ofs))
        if (!ck_verify_line(seg, seg->code + ofs))
            return 0;
    return 1;
}

int cg_last_symbol(int i, int* kind, int* sub)
{
    if (i < 0 || i >= s_ncode || !(s_code[i] & 0x10000))
        return 0;
    const tsym& t = s_syms[s_code[i] & 0xffff];
    *kind = t.kind;
    *sub = t.sub;
    return 1;
}

int cg_last_text(int i)
{
    for (int k = 0; k < s_ntext; k++)
        if (s_textpos[k] == i)
            return s_textkind[k];
    return 0;
}

int cg_find_symbol(int kind, int sub, const uint16_t* words, int nwords, const uint16_t* symtab, int symsz)
{
    tsym t{};
    t.kind = kind;
    t.sub = sub;
    const uint16_t* nw = words;
    int nwn = nwords;
    const uint16_t* pw = words;
    if (kind == 0) {
        if (nwords != 4)
            return -1;
        nw = nullptr;
        nwn = 0;
    } else if (kind == 1 && sub == 0x1000) {
        if (nwords != 1)
            return -1;
        t.lineno = words[0];
        nw = nullptr;
        nwn = 0;
    } else if (nwords < 1 || nwords > 14) {
        return -1;
    }
    if (!symtab)
        return -1;
    return s_index && s_index->tab == symtab && s_index->sz == symsz ? index_find(*s_index, t, nw, nwn, pw)
                                                                     : find_entry(symtab, symsz, t, nw, nwn, pw);
}

// ---------------------------------------------------------------------------
// Parse entry points

#include "exec.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "segment.h"

int (*cg_exec_hook)(uint16_t* buf, uint16_t* stmt) = nullptr;
void (*cg_eval_hook)(uint16_t* expr, RES* res) = nullptr;
void (*cg_prerun_hook)(SEGMENT* seg, int32_t from) = nullptr;
int (*cg_busy_hook)(SEGMENT* seg, int32_t ofs) = nullptr;

int prog_modified = 0;
int auto_line = 0;
int auto_step = 10;
int cg_text_loaded = 0;


// The statement code of the line compiled last (after a label and PDROM).
static uint32_t stmt_code_of_line()
{
    if (s_stmt_pos < 0 || s_stmt_pos >= s_ncode)
        return 0;
    uint32_t c = s_code[s_stmt_pos];
    if (c == KW_PDROM && s_stmt_pos + 1 < s_ncode)
        c = s_code[s_stmt_pos + 1];
    return c;
}

static SEGMENT* current_segment()
{
    if (!root_segment) {
        if (!seg_new(nullptr))
            raise_error(ERR_MEMORY);
        seg_make_current(root_segment);
    }
    if (!cur_segment)
        seg_make_current(root_segment);
    return cur_segment;
}

// Labels for RUN, CONT, HOP and FETCH: the current segment when it is not
// the main program, else every segment from the main program on.
static int find_label_in(SEGMENT* s, const char* name)
{
    if (!s || !s->code)
        return 0;
    uint16_t nw[14];
    int nwn = name_words(name, nw);
    const uint16_t* p = s->code;
    const uint16_t* end = s->code + s->codesz;
    while (end - p >= 3) {
        int len = p[1] & 0xff;
        if (len < 2 || len > end - p)
            break;
        uint16_t w = p[2];
        if (w & 0x8000) {
            int ofs = w & 0x7fff;
            if (ofs + 2 <= s->symsz) {
                const uint16_t* e = s->symtab + ofs;
                if ((e[1] & 0xfe00) == 0x1200 && (e[1] & 0xf) == 2 + nwn && ofs + 2 + nwn <= s->symsz &&
                    std::memcmp(e + 2, nw, (size_t)nwn * 2) == 0)
                    return p[0] & 0x7fff;
            }
        }
        p += len;
    }
    return 0;
}

static int label_line(const char* name)
{
    if (cur_segment && cur_segment != root_segment) {
        int n = find_label_in(cur_segment, name);
        if (n)
            return n;
    }
    for (SEGMENT* s = root_segment; s; s = s->link) {
        int n = find_label_in(s, name);
        if (n)
            return n;
    }
    return 0;
}

// Parses a line into the intermediate code: the scanner's start result, or
// throws on a syntax error.
static int parse_line(int mode, const char* text, int len, int syntax, bool in_sub)
{
    scan_syntax = syntax;
    parse_in_sub = in_sub;
    parse_label_line = label_line;
    return compile_words(mode, text, len);
}

static bool after_last_line(int ln, SEGMENT** segp, uint16_t** p);

// Whether numbered line ln is stored in a subprogram: the segment it goes
// into follows from its number, not from the segment current at the time.
static bool line_in_sub(int ln)
{
    SEGMENT* cur = current_segment();
    if (seg_is_nln(cur))
        return cur != root_segment;
    SEGMENT* seg;
    uint16_t* p;
    if (!after_last_line(ln, &seg, &p))
        prog_find_line(ln, &seg, &p, 0);
    return seg != root_segment;
}

// Parses a numbered line for the segment its number puts it in: declaration
// bounds are expressions in a subprogram and constants in the main program,
// so a line parsed for the other kind of segment is parsed again.
static int parse_numbered(int mode, const char* text, int len, int syntax, bool in_sub)
{
    int r;
    try {
        r = parse_line(mode, text, len, syntax, in_sub);
    } catch (const cg_syntax_error&) {
        if (scan_lineno <= 0 || line_in_sub(scan_lineno) == in_sub)
            throw;
        return parse_line(mode, text, len, syntax, !in_sub);
    }
    if (r == 2 && scan_lineno > 0 && line_in_sub(scan_lineno) != in_sub)
        r = parse_line(mode, text, len, syntax, !in_sub);
    return r;
}

// Runs a compiled statement (the line in cg_line) through the interpreter.
static int run_compiled(uint16_t* buf)
{
    if (!cg_exec_hook)
        return ERR_KEYWORD;
    int p = 2;
    if (cg_nline > 2 && (buf[2] & 0x8000) && buf[2] != KW_PDROM && !(buf[2] >= 0xff00))
        p = 3;  // label
    return cg_exec_hook(buf, buf + p);
}

static void append_syms(SEGMENT* seg)
{
    int32_t from = seg->symsz;
    if (cg_nnewsyms)
        seg_add_syms(seg, cg_newsyms, cg_nnewsyms);
    if (cg_newer)
        seg->flags |= SEG_NEWER;
    if (cg_prerun_hook && cg_nnewsyms)
        cg_prerun_hook(seg, from);
}

// Deletes line ln (a typed line holding only its number).
static void delete_line(int ln)
{
    SEGMENT* seg;
    uint16_t* p;
    int exact;
    SEGMENT* cur = current_segment();
    if (seg_is_nln(cur)) {
        seg = cur;
        exact = seg_find_line(seg, ln, &p);
    } else {
        exact = prog_find_line(ln, &seg, &p, 1);
    }
    if (!exact || !p)
        return;
    int32_t ofs = (int32_t)(p - seg->code);
    if (ofs == 0 && seg != root_segment && seg->codesz > ln_length(p))
        raise_error(ERR_REPLACE_DELETE);  // the first line goes only with the whole segment
    if (cg_busy_hook) {
        int r = cg_busy_hook(seg, ofs);
        if (r)
            raise_error(r);
    }
    del_codeln(seg, ofs, 1);
    prog_modified = 1;
}

// The line stored last, when it was the last line of the program: a program
// typed or loaded in order then finds its place without a search.
static uint32_t s_last_seg;
static int32_t s_last_ofs;
static int s_last_ln;

static bool numbered_seg(const SEGMENT* s) { return s->type == 0 && !seg_is_nln(s); }

// The place after the last line of the program, when line ln goes there
// and the line stored last is still that line.
static bool after_last_line(int ln, SEGMENT** segp, uint16_t** p)
{
    SEGMENT* s = s_last_seg ? seg_from_handle(s_last_seg) : nullptr;
    if (!s || !s->code || !numbered_seg(s) || ln <= s_last_ln)
        return false;
    if (s_last_ofs + 2 > s->codesz)
        return false;
    const uint16_t* l = s->code + s_last_ofs;
    if (ln_number(l) != s_last_ln || s_last_ofs + ln_length(l) != s->codesz)
        return false;
    for (SEGMENT* t = s->link; t; t = t->link)
        if (numbered_seg(t) && t->codesz > 0)
            return false;
    *segp = s;
    *p = s->code + s->codesz;
    return true;
}

// Stores the compiled numbered line; the caller has parsed it.
static void store_line(int ln, bool nln_mode, int lnoffset)
{
    SEGMENT* cur = current_segment();
    SEGMENT* seg;
    uint16_t* p;
    int exact = 0;
    bool loaded = seg_is_nln(cur);
    if (loaded || nln_mode) {
        seg = cur;
        if (nln_mode)
            p = seg->code ? seg->code + seg->codesz : nullptr;
        else
            exact = seg_find_line(seg, ln, &p);
    } else if (!after_last_line(ln, &seg, &p)) {
        exact = prog_find_line(ln, &seg, &p, 0);
    }
    int32_t ofs = p ? (int32_t)(p - seg->code) : 0;
    if (cg_new_segment) {
        if (loaded || nln_mode)
            syntax_error(0, "SEGMENT CHANGE NOT ALLOWED HERE (NLN)");
        if (ofs == seg->codesz && !(exact)) {
            SEGMENT* ns = seg_new(seg);
            if (!ns)
                raise_error(ERR_MEMORY);
            seg = ns;
            ofs = 0;
            exact = 0;
        } else if (ofs == 0 && seg != root_segment) {
            // replaces or goes before the first line of this segment
        } else {
            syntax_error(0, "SEGMENT CHANGE NOT ALLOWED HERE");
        }
    } else if (exact && ofs == 0 && seg != root_segment) {
        raise_error(ERR_REPLACE_DELETE);
    }
    cg_addsymbol(seg->symtab, seg->symsz, true, lnoffset);
    // A replaced line goes only once its successor is sure to be stored: a
    // longer line that does not fit leaves the old one in place.
    uint16_t old_line[MAX_LINE_WORDS];
    int old_len = 0;
    if (exact) {
        if (cg_busy_hook) {
            int r = cg_busy_hook(seg, ofs);
            if (r)
                raise_error(r);
        }
        old_len = ln_length(seg->code + ofs);
        KV_ASSERT(old_len >= 3 && old_len <= MAX_LINE_WORDS);
        if (seg->codesz - old_len + cg_nline > MAX_CODE_WORDS)
            raise_error(ERR_MEMORY);
        std::memcpy(old_line, seg->code + ofs, (size_t)old_len * 2);
    }
    append_syms(seg);
    if (exact) {
        del_codeln(seg, ofs, 0);
        // Storing may still fail for want of memory: put the old line back
        // (its words fit in the area they came from) and pass the error on.
        jmp_frame f("store_line");
        int e;
        {
            jmp_save keep(cur_jmp, &f);
            e = frame_run(f, [&] { ins_codeln(seg, ofs, cg_line); });
        }
        if (e) {
            ins_codeln(seg, ofs, old_line);
            raise_error(e);
        }
    } else {
        ins_codeln(seg, ofs, cg_line);
    }
    prog_modified = 1;
    if (!loaded && !nln_mode && ofs + cg_nline == seg->codesz) {
        s_last_seg = seg->handle;
        s_last_ofs = ofs;
        s_last_ln = ln;
    }
}

int enter_line(const char* text, int len, int nln)
{
    int syntax = nln ? 1 : 0;
    for (;;) {
        int r;
        try {
            SEGMENT* cur = current_segment();
            r = parse_numbered(2, text, len, syntax, cur != root_segment);
            if (r == 0) {
                auto_line = 0;
                return 0;
            }
            if (r == 1) {
                delete_line(scan_lineno);
                return 0;
            }
            if (r == 2) {
                store_line(scan_lineno, false, 0);
                if (auto_line)
                    auto_line = scan_lineno + auto_step;
                return 1;
            }
            // a statement executed at once
            cg_addsymbol(cur->symtab, cur->symsz, true, 0);
            if (cg_new_segment)
                syntax_error(0, "SEGMENT CHANGE NOT ALLOWED HERE");
        } catch (const cg_syntax_error&) {
            if (nln && syntax != 2) {
                syntax = 2;
                continue;
            }
            return stmt_code_of_line() == KW_IMPLIED_LET && scan_lineno == 0 ? -2 : -1;
        }
        SEGMENT* cur = current_segment();
        append_syms(cur);
        auto_line = 0;
        static uint16_t imm[CG_MAX_WORDS + 1];
        std::memcpy(imm, cg_line, (size_t)cg_nline * 2);
        int e = run_compiled(imm);
        if (e)
            raise_error(e);
        return 1;
    }
}

int syntax_and_store(const char* text, int len, int lnoffset, int nln)
{
    try {
        SEGMENT* cur = current_segment();
        bool in_sub = cur != root_segment;
        int r = nln ? parse_line(3, text, len, 0, in_sub) : parse_numbered(3, text, len, 0, in_sub);
        if (r == 0)
            return 0;
        if (r == 1) {
            // a number alone deletes its line, as when typed
            delete_line(scan_lineno);
            return 0;
        }
        if (r == 3 && !nln)
            syntax_error(0, "SYNTAX ERROR");
        store_line(scan_lineno, nln != 0, lnoffset);
        return 1;
    } catch (const cg_syntax_error&) {
        return -1;
    }
}

int exec_text_stmt(const char* text, int len, int flag, uint16_t* buf)
{
    int syntax = flag ? 1 : 0;
    SEGMENT* seg = current_segment();
    for (;;) {
        try {
            int r = parse_line(1, text, len, syntax, seg != root_segment);
            if (r == 0)
                return 0;
            cg_addsymbol(seg->symtab, seg->symsz, true, 0);
            if (cg_new_segment)
                syntax_error(0, "SEGMENT CHANGE NOT ALLOWED HERE");
            break;
        } catch (const cg_syntax_error&) {
            if (flag && syntax != 2) {
                syntax = 2;
                continue;
            }
            return ERR_COMMAND_STMT;
        }
    }
    int32_t saved = seg->symsz;
    uint32_t handle = seg->handle;
    const uint16_t* saved_code = seg->code;
    int32_t saved_codesz = seg->codesz;
    append_syms(seg);
    // Without a buffer of the caller's the line runs from one of ours; a
    // statement given as text may run another one (COMMAND in COMMAND).
    static uint16_t own[4][CG_MAX_WORDS + 1];
    static int nesting;
    uint16_t* code = buf ? buf : own[nesting & 3];
    std::memcpy(code, cg_line, (size_t)cg_nline * 2);

    int loaded = cg_text_loaded;
    cg_text_loaded = 0;
    int result;
    struct depth_keep {
        int& n;
        explicit depth_keep(int& d) : n(d) { n++; }
        ~depth_keep() { n--; }
    } keep_depth(nesting);
    {
        jmp_frame f("exec_text_stmt");
        jmp_save keep(cur_jmp, &f);
        int e = 0;
        result = frame_run(f, [&] { e = run_compiled(code); });
        if (!result)
            result = e;
    }
    // Cut the statement's symbols away again, unless it loaded program
    // text or the segment it ran in was freed or got other code meanwhile
    // (LOAD, GET, SCRATCH): the cut must only ever take back the entries
    // this statement added. Leaving a few entries too many is harmless.
    SEGMENT* now = seg_from_handle(handle);
    if (!cg_text_loaded && now == seg && seg->magic == SEGMENT_MAGIC && seg->symsz >= saved &&
        seg->code == saved_code && seg->codesz == saved_codesz) {
        seg->symsz = saved;
        sym_bind_gen++;  // the entries cut away may come back as other symbols
    }
    cg_text_loaded = loaded;
    return result;
}

int eval_text_expr(const char* text, int len, int flag, RES* res)
{
    int syntax = flag ? 1 : 0;
    SEGMENT* seg = current_segment();
    for (;;) {
        try {
            int r = parse_line(0, text, len, syntax, seg != root_segment);
            if (r == 0)
                return 0;
            cg_addsymbol(seg->symtab, seg->symsz, false, 0);
            break;
        } catch (const cg_syntax_error&) {
            if (flag && syntax != 2) {
                syntax = 2;
                continue;
            }
            return -1;
        }
    }
    append_syms(seg);
    static uint16_t expr[CG_MAX_WORDS + 1];
    std::memcpy(expr, cg_line, (size_t)cg_nline * 2);
    if (!cg_eval_hook)
        raise_error(ERR_KEYWORD);
    uint16_t* saved_line = line;
    jmp_frame f("eval_text_expr");
    int e;
    {
        jmp_save keep(cur_jmp, &f);
        e = frame_run(f, [&] { cg_eval_hook(expr, res); });
    }
    line = saved_line;
    if (e)
        raise_error(e);
    return 1;
}

int compile_text_line(const char* text, int len)
{
    SEGMENT* seg = current_segment();
    try {
        int r = parse_line(-1, text, len, 0, seg != root_segment);
        if (r == 0)
            return 0;
        cg_addsymbol(seg->symtab, seg->symsz, false, 0);
    } catch (const cg_syntax_error&) {
        return -1;
    }
    append_syms(seg);
    static uint16_t words[CG_MAX_WORDS + 1];
    std::memcpy(words, cg_line, (size_t)cg_nline * 2);
    line = words;
    return 1;
}
