// The expression evaluator and the operand handlers of strings, arrays,
// file numbers and objects.
#include "xpxa.h"
#include "errcodes.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "exec.h"
#include "kwcodes.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "numeric.h"
#include "nutil.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"
#include "stackroom.h"
#include "sutil.h"
#include "xpxa_loop.h"

// ---- temporaries -------------------------------------------------------------
//
// One expression's temporaries are a frame of STMPS entries. An operation
// may start a nested evaluation (a function that runs statements), so the
// frames are stacked: the nested expression gets the entries above the ones
// the outer expression has produced, and the outer frame is intact when the
// nested evaluation returns.

RES xpxa_tstack[TSTACK_SIZE];
int xpxa_tbase = 0;          // first entry of the current expression's frame
int nxtmp = 0;               // temporaries of the current expression
int xpxa_delim_tok = 0;      // the delimiter that ended the expression
int xpxa_cur_tok = 0;        // the token whose handler runs

// xpxa_cur_tok needs no saving across a nested evaluation: it is read only by a
// handler before it evaluates anything (the delimiter and the object
// operations). xpxa_delim_tok is saved: an operation that ends the expression
// as a delimiter does (CALL) sets it and then runs statements.

// The handler of a token: a token word indexes the dispatch rows (checked
// once when they were built); wider codes go through the buckets.
static inline sk_exec_fn token_handler(int token)
{
    if ((unsigned)token < 0x10000)
        return skeywd_handler((uint16_t)token);
    SECONDARY_KEYWORD* ps = skeywd_find((uint32_t)token);
    KV_ASSERT(ps != NULL && ps->exec != NULL);
    return ps->exec;
}

// Runs the handler of one token.
static inline void exec_token(int token, RES* r)
{
    sk_exec_fn fn = token_handler(token);
    xpxa_cur_tok = token;
    fn(r);
}

int xpxa_eval(RES* r)
{
    return xpxa_eval_in_line(r);
}

// The relations in code order (their codes are four apart).
const sk_exec_fn xpxa_relation_fns[6] = {num_lt, num_le, num_gt, num_ge, num_eq, num_ne};
static_assert(KW_NLE - KW_NLT == 4 && KW_NGT - KW_NLT == 8 && KW_NGE - KW_NLT == 12 && KW_NEQ - KW_NLT == 16 &&
              KW_NNE - KW_NLT == 20);

static inline __attribute__((always_inline)) int truth_of_relation(int* delim)
{
    return xpxa_relation_at<false>(delim);
}

int xpxa_relation_truth(int* delim)
{
    return truth_of_relation(delim);
}

int xpxa_truth(int* delim)
{
    return xpxa_truth_in_line(delim);
}

int xpxa_eval_until(RES* r, int stop)
{
    xpxa_eval_frame keep;
    if (xpxa_tbase + STMPS > TSTACK_SIZE)
        raise_error(ERR_MEMORY);
    xpxa_delim_tok = 0;
    nxtmp = 0;
    while (*line != stop) {
        int tok = *line++;
        exec_token(tok, r);
        KV_ASSERT(xpxa_delim_tok == 0);
        KV_ASSERT(nxtmp < STMPS);
        xpxa_tstack[xpxa_tbase + nxtmp++] = *r;
    }
    KV_ASSERT(nxtmp);
    return r->type;
}

void xpxa_exec(int token, RES* r)
{
    exec_token(token, r);
}

// A chain starts with the current object, THIS or a member operation and
// goes on while a member operation takes the previous result.
int xpxa_eval_chain(RES* r, int* ntmp)
{
    xpxa_eval_frame keep;
    if (xpxa_tbase + STMPS > TSTACK_SIZE)
        raise_error(ERR_MEMORY);
    xpxa_delim_tok = 0;
    nxtmp = *ntmp;
    int first = nxtmp;
    for (;;) {
        int tok = *line;
        if (nxtmp == first) {
            if (tok != (int)KW_CUR_OBJECT && tok != (int)KW_THIS && tok != (int)KW_MEMBER)
                break;
        } else if (tok != (int)KW_MEMBER || line[1] != TMP_WORD(nxtmp - 1)) {
            break;
        }
        line++;
        xpxa_exec(tok, r);
        KV_ASSERT(xpxa_delim_tok == 0);
        if (nxtmp >= STMPS)
            raise_error(ERR_MEMORY);
        xpxa_tstack[xpxa_tbase + nxtmp++] = *r;
    }
    KV_ASSERT(nxtmp > first);
    *ntmp = nxtmp;
    return r->type;
}

namespace {
// Puts the token pointer back on every way out of xpxa_apply1.
struct line_keep {
    uint16_t* saved;
    line_keep() : saved(line) {}
    ~line_keep() { line = saved; }
};
}  // namespace

void xpxa_apply1(int token, const RES* v, RES* r)
{
    xpxa_eval_frame keep;
    if (xpxa_tbase + STMPS > TSTACK_SIZE)
        raise_error(ERR_MEMORY);
    line_keep lk;
    xpxa_delim_tok = 0;
    xpxa_tstack[xpxa_tbase] = *v;
    nxtmp = 1;
    // The operand list the handler reads: the temporary holding v, after
    // the extended code behind the escape word.
    uint16_t code[2];
    if (token & 0x8000) {
        code[0] = (uint16_t)token;
        code[1] = TMP_WORD(0);
        token = (int)KW_SDROM;
    } else {
        code[0] = TMP_WORD(0);
        code[1] = (uint16_t)KW_EOL;
    }
    line = code;
    xpxa_exec(token, r);
}

int xpxa_tmp(int w, RES* r)
{
    *r = *xpxa_tmp_ptr(w);
    return r->type;
}

xpxa_arg_frame::xpxa_arg_frame(const RES* args, int count) : base(xpxa_tbase), n(nxtmp)
{
    KV_ASSERT(count >= 0 && count <= 4);
    if (xpxa_tbase + nxtmp + STMPS > TSTACK_SIZE)
        raise_error(ERR_MEMORY);
    xpxa_tbase += nxtmp;
    for (int i = 0; i < count; i++) {
        xpxa_tstack[xpxa_tbase + i] = args[i];
        words[1 + i] = (uint16_t)TMP_WORD(i);
    }
    words[0] = (uint16_t)count;
    nxtmp = count;
}

xpxa_arg_frame::~xpxa_arg_frame()
{
    xpxa_tbase = base;
    nxtmp = n;
}

void xpxa_delim(RES* r)
{
    xpxa_delim_tok = xpxa_cur_tok;
    KV_ASSERT(nxtmp);
    *r = xpxa_tstack[xpxa_tbase + nxtmp - 1];
}

// Extended functions behind the SDROM escape.
void xpxa_drom(RES* r)
{
    int w = *line++;
    KV_ASSERT(w & 0x8000);
    switch ((w >> 10) & 0x1f) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 7: case 9:
    case 11: case 12: case 13: case 17: case 18: case 21:
        break;
    default:
        if (trace_level)
            std::fprintf(stderr, "DROM #%d not supported\n", (w >> 10) & 0x1f);
        raise_error(ERR_UNSUPPORTED);
    }
    xpxa_exec(w, r);
}

// ---- symbols -----------------------------------------------------------------

int sym_info(int id, int* dim, int* value)
{
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    if (dim)
        *dim = sym_dims(e->info);
    if (value)
        *value = e->value;
    return sym_ptype(e->info);
}

void sym_name(SEGMENT* seg, int id, char* buf)
{
    symid_to_text(seg, (uint16_t)id, buf);
}

static __attribute__((noinline)) int sym_access_full(int id, int dim, SYM_ACCESS* sa);

// The common case in line, without calls: a scalar number or string with
// storage of its own while accesses are not traced. Everything else takes
// sym_access_full.
int sym_access(int id, int dim, SYM_ACCESS* sa)
{
    SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)id);
    unsigned info = e->info;
    int cls = sym_ptype((uint16_t)info);
    unsigned slot = e->value;
    if ((unsigned)(cls - VT_DINTEGER) <= (unsigned)(VT_INTEGER - VT_DINTEGER) && slot != 0 && !(info & 0xe00) &&
        trace_level < 4) {
        heap_check_slot_fast(slot);
        int32_t hofs = var_slots[slot];
        MEMTYPE h = memory[hofs];
        int vt = var_type(h);
        if (!(h & (VAR_INDIRECT | 0xe00)) && vt >= VT_DINTEGER && vt <= VT_INTEGER) {
            sa->entry = e;
            sa->cls = cls;
            sa->dim = 0;
            sa->info = hofs + 1;
            sa->val = hofs + 1;
            if (vt == VT_STRING) {
                KV_ASSERT(hofs + 2 < heapwords);
                sa->val = hofs + 2;
            }
            return cls;
        }
    }
    return sym_access_full(id, dim, sa);
}

static int sym_access_full(int id, int dim, SYM_ACCESS* sa)
{
    SYMTAB_ENTRY* e = sym_entry_fast(cur_segment, (uint16_t)id);
    int cls = sym_ptype(e->info);
    KV_ASSERT(cls != VT_UTYPE);
    if (e->value == 0 && cls >= VT_DINTEGER && cls <= VT_INTEGER) {
        alloc_sym_var(e, dim);
        cls = sym_ptype(e->info);  // the class of the storage just made
    }
    sa->entry = e;
    sa->cls = cls;
    sa->dim = sym_dims(e->info);
    sa->info = sa->val = 0;
    if (cls >= VT_DINTEGER && cls <= VT_INTEGER) {
        unsigned slot = e->value;
        heap_check_slot_fast(slot);
        int32_t hofs = var_slots[slot];
        MEMTYPE h = memory[hofs];
        int vt = var_type(h);
        if (!(h & (VAR_INDIRECT | 0xe00)) && vt != VT_STRING && vt != VT_UTYPE) {
            // A number of its own: info and value follow the header.
            sa->info = sa->val = hofs + 1;
        } else if (!(h & (VAR_INDIRECT | 0xe00)) && vt == VT_STRING) {
            // A string of its own: the maximum length, then the value.
            KV_ASSERT(hofs + 2 < heapwords);
            sa->info = hofs + 1;
            sa->val = hofs + 2;
        } else {
            MEMTYPE *ip = nullptr, *vp = nullptr;
            mem_ptrs(memory + hofs, &ip, &vp);
            sa->info = (int32_t)(ip - memory);
            sa->val = vp ? (int32_t)(vp - memory) : 0;
        }
    }
    if (trace_level >= 4) {
        char name[40];
        symid_to_text(cur_segment, (uint16_t)id, name);
        if (cls >= VT_DINTEGER && cls <= VT_INTEGER)
            std::fprintf(stderr, "%s%s at %d\n", name, sa->dim ? "()" : "", sa->val);
        else
            std::fprintf(stderr, "%s\n", name);
    }
    return cls;
}

// ---- strings -------------------------------------------------------------------

// A string variable (whole) as a STRING descriptor.
static void svar_res(int id, const SYM_ACCESS& sa, RES* r)
{
    KV_ASSERT(sa.cls == VT_STRING && sa.dim == 0);
    r->type = VT_STRING;
    r->id = id;
    r->v.s.plen = (int32_t)memory[sa.info];
    r->v.s.cell = sa.val;
    r->v.s.len = (int32_t)memory[sa.val];
    r->v.s.bofs = 0;
}

// A string symbol's descriptor.
static inline __attribute__((always_inline)) void sym_str(int w, RES* r)
{
    if (int32_t ip = u_plain_string(w)) {
        r->type = VT_STRING;
        r->id = w;
        r->v.s.plen = (int32_t)memory[ip];
        r->v.s.cell = ip + 1;
        r->v.s.len = (int32_t)memory[ip + 1];
        r->v.s.bofs = 0;
        return;
    }
    SYM_ACCESS sa;
    sym_access(w, 0, &sa);
    svar_res(w, sa, r);
}

static inline const RES* tmp_str(int w)
{
    const RES* t = xpxa_tmp_ptr(w);
    static_assert((VT_STRING | RANGE) == RSTRING);
    KV_ASSERT((t->type & ~RANGE) == VT_STRING);  // STRING or RSTRING
    return t;
}

const RES* u_strop(RES* scratch)
{
    int w = *line++;
    if (w & 0x8000) {
        sym_str(w, scratch);
        return scratch;
    }
    return tmp_str(w);
}

void u_getstr(RES* r)
{
    int w = *line++;
    if (w & 0x8000)
        return sym_str(w, r);
    *r = *tmp_str(w);
}

// The n characters packed two a word (first in the high byte) from words
// into the character cells at dst, a cell at a time: a cell holds the
// characters of two words. The last cell's bytes beyond the text are zero;
// no word beyond the text is read.
static inline void unpack_cells(MEMTYPE* dst, const uint16_t* words, int n)
{
    static_assert(std::endian::native == std::endian::little);
    int full = n / 4;
    for (int k = 0; k < full; k++) {
        uint32_t x = (uint32_t)words[2 * k] | (uint32_t)words[2 * k + 1] << 16;
        dst[k] = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    }
    int rest = n & 3;
    if (rest) {
        uint32_t x = words[2 * full];
        if (rest == 3)
            x |= (uint32_t)words[2 * full + 1] << 16;
        x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
        dst[full] = x & ((1u << (8 * rest)) - 1);
    }
}

// A literal the quick way cannot make (no room: error 2; temporaries
// traced: reported).
static __attribute__((noinline)) int32_t strlit_slow(int n, const uint16_t* words)
{
    if (trace_level >= 5)
        return wrd2strtmp(n, words);
    int32_t cell = mkstrtmp_unfilled(n);
    unpack_cells(memory + cell + 1, words, n);
    return cell;
}

void u_strlit(RES* r)
{
    const uint16_t* p = line;
    int w = p[0];
    KV_ASSERT((w & 0xff00) == 0xff00);
    int n = w & 0xff;
    line = const_cast<uint16_t*>(p) + 1;
    int32_t cell = mkstrtmp_quick(n);
    if (cell) [[likely]]
        unpack_cells(memory + cell + 1, p + 1, n);
    else
        cell = strlit_slow(n, p + 1);
    line += (n + 1) / 2;
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = n;
    r->v.s.cell = cell;
    r->v.s.len = n;
    r->v.s.bofs = 0;
}

void u_svar(RES* r)
{
    KV_ASSERT(*line & 0x8000);
    u_getstr(r);
}

// The array operand of an element operation: a symbol (allocated on first
// use with count dimensions) or an ARRAY temporary. A count other than the
// array's dimension count raises 16. Returns the element type.
int u_array_operand(int w, int count, RES_ARR* a)
{
    if (w & 0x8000) {
        SYM_ACCESS sa;
        sym_access(w, count, &sa);
        KV_ASSERT(sa.cls >= VT_DINTEGER && sa.cls <= VT_INTEGER);
        if (sa.dim != count)
            raise_error(ERR_BAD_DIMENSIONS);
        MEMTYPE* ip = memory + sa.info;
        a->dim = sa.dim;
        a->slen = sa.cls == VT_STRING ? (int32_t)ip[0] : 0;
        a->pairs = sa.info + (sa.cls == VT_STRING ? 1 : 0);
        a->data = sa.val;
        a->esize = element_size(sa.cls, a->slen);
        a->count = 0;
        for (int i = 0; i < a->dim; i++)
            a->count = (i ? a->count : 1) * (int32_t)memory[a->pairs + 2 * i + 1];
        return sa.cls;
    }
    RES t;
    xpxa_tmp(w, &t);
    KV_ASSERT(t.type & ARRAY);
    if (t.v.a.dim != count)
        raise_error(ERR_BAD_DIMENSIONS);
    *a = t.v.a;
    return RES_BASETYPE(t.type);
}

void u_saelem(RES* r)
{
    int w = *line++;
    int count = *line++;
    if (w & 0x8000) {
        if (int32_t hofs = u_string_array(w, count)) [[likely]] {
            // total, maximum length, bounds, elements
            int32_t slen = (int32_t)memory[hofs + 2];
            int32_t pairs = hofs + 3;
            int32_t cell = pairs + 2 * count + u_element_offset(pairs, count, 1 + (slen + 3) / 4);
            r->type = VT_STRING;
            r->id = w;
            r->v.s.plen = slen;
            r->v.s.cell = cell;
            r->v.s.len = (int32_t)memory[cell];
            r->v.s.bofs = 0;
            return;
        }
    }
    RES_ARR a;
    int t = u_array_operand(w, count, &a);
    KV_ASSERT(t == VT_STRING);
    int cell = a.data + u_subscripts(a.pairs, count, element_size(VT_STRING, a.slen));
    r->type = VT_STRING;
    r->id = (w & 0x8000) ? w : 0;
    r->v.s.plen = a.slen;
    r->v.s.cell = cell;
    r->v.s.len = (int32_t)memory[cell];
    r->v.s.bofs = 0;
}

// Ranges: [a] -> {1, a-1}; [a,b] -> {2, a-1, b-a+1}; [a;n] -> {2, a-1, n}.
// Starts below the first position all count as -1 (out of range).
static int32_t range_start(int32_t a)
{
    return a < 1 ? -1 : a - 1;
}

void u_range1(RES* r)
{
    int a = u_intarg_in_line();
    r->type = RANGE;
    r->id = 0;
    r->v.r.kind = 1;
    r->v.r.start = range_start(a);
    r->v.r.len = 0;
}

void u_range2(RES* r)
{
    int a = u_intarg_in_line();
    int b = u_intarg_in_line();
    r->type = RANGE;
    r->id = 0;
    r->v.r.kind = 2;
    r->v.r.start = range_start(a);
    int64_t n = (int64_t)b - a + 1;
    r->v.r.len = n < -1 ? -1 : n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

void u_range3(RES* r)
{
    int a = u_intarg_in_line();
    int n = u_intarg_in_line();
    r->type = RANGE;
    r->id = 0;
    r->v.r.kind = 2;
    r->v.r.start = range_start(a);
    r->v.r.len = n;
}

// Applies a range to a string. The start must lie within the current
// length; a fixed-length range may reach up to the dimensioned length.
void u_substr(RES* r)
{
    RES ss;
    const RES* s = u_strop_in_line(&ss);
    int w = *line++;
    const RES* rg = xpxa_tmp_ptr(w);
    KV_ASSERT(rg->type == RANGE);
    int st = rg->v.r.start;
    if (st < 0 || st > s->v.s.len)
        raise_error(ERR_SUBSTRING);
    int plen;
    int type;
    if (rg->v.r.kind == 2) {
        int m = rg->v.r.len;
        if (m < 0 || (int64_t)st + m > s->v.s.plen)
            raise_error(ERR_SUBSTRING);
        type = RSTRING;
        plen = m;
    } else {
        type = VT_STRING;
        plen = s->v.s.plen - st;
    }
    int len = s->v.s.len - st;
    if (len > plen)
        len = plen;
    r->type = type;
    r->id = s->id;
    r->v.s.plen = plen;
    r->v.s.cell = s->v.s.cell;
    r->v.s.len = len;
    r->v.s.bofs = s->v.s.bofs + st;
}

void u_strcopy(RES* r)
{
    RES s;
    u_getstr(&s);
    int32_t cell = mkstrtmp(s.v.s.len, str_chars(s.v.s.cell) + s.v.s.bofs);
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = s.v.s.len;
    r->v.s.cell = cell;
    r->v.s.len = s.v.s.len;
    r->v.s.bofs = 0;
}

// ---- whole arrays --------------------------------------------------------------

static void whole_array(RES* r, int want_string)
{
    ARRAY_INFO a;
    get_ainfo(&a);
    if (want_string)
        KV_ASSERT(a.type == VT_STRING);
    else
        KV_ASSERT(a.type != VT_STRING);
    chk_redim(&a);
    r->type = a.type | ARRAY;
    r->id = a.id;
    r->v.a.dim = a.dim;
    r->v.a.count = a.count;
    r->v.a.esize = a.esize;
    r->v.a.slen = a.type == VT_STRING ? a.slen : 0;
    r->v.a.pairs = a.pairs;
    r->v.a.data = a.data;
}

void u_num_array(RES* r) { whole_array(r, 0); }
void u_str_array(RES* r) { whole_array(r, 1); }

// ---- file numbers --------------------------------------------------------------

// Binds a file number to a system file slot; set by the file module.
int (*filenum_slot_hook)(int n) = nullptr;

void u_filenum(RES* r)
{
    RES t;
    int n = u_getint(&t);
    if (n < 1 || n > 10)
        raise_error(ERR_FILE_NUMBER);
    if (!filenum_slot_hook)
        raise_error(ERR_KEYWORD);  // no file table in this build
    int slot = filenum_slot_hook(n);
    if (slot < 0)
        raise_error(ERR_FILES_TABLE_FULL);
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = slot;
}

// ---- objects ---------------------------------------------------------------------
//
// The class module (member, struct and method operations) and the block
// stack (the object of WITH and METHOD) run the object operands through
// these hooks.

// Hooks set by the class and block modules.
int (*obj_context_hook)(int kind, RES* r) = nullptr;  // kind 0 WITH/METHOD, 1 THIS, 2 SUPER; 0 found
void (*obj_member_hook)(int token, RES* r) = nullptr;

static void struct_symbol(int w, const char* what)
{
    KV_ASSERT(w & 0x8000);
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
    KV_ASSERT(sym_ptype(e->info) == VT_UTYPE && sym_dims(e->info) == 0);
    if (trace_level >= 4) {
        char name[40];
        symid_to_text(cur_segment, (uint16_t)w, name);
        std::fprintf(stderr, "%s%s at %d\n", what, name, e->value);
    }
    if (e->value == 0)
        raise_error(ERR_NO_DIMENSIONS);
}

static void object_op(RES* r, int operands)
{
    if (operands) {
        int w = line[0];
        if (w & 0x8000)
            struct_symbol(w, "STRUCT ");
    }
    if (!obj_member_hook)
        raise_error(ERR_KEYWORD);
    obj_member_hook(xpxa_cur_tok, r);
}

void u_member(RES* r) { object_op(r, 1); }
void u_struct_val(RES* r) { object_op(r, 1); }
void u_struct_ref(RES* r) { object_op(r, 1); }
void u_struct_cpy(RES* r) { object_op(r, 0); }
void u_method(RES* r) { object_op(r, 1); }

static void object_context(RES* r, int kind, int err)
{
    if (!obj_context_hook || obj_context_hook(kind, r) != 0)
        raise_error(err);
}

void u_cur_object(RES* r) { object_context(r, 0, 906); }
void u_this(RES* r) { object_context(r, 1, 906); }
void u_super(RES* r) { object_context(r, 2, 906); }

// ---- LEX -------------------------------------------------------------------------

// The collating sequence of the national-language module; without it the
// characters compare by their codes and a string that ends first is less.
int (*nls_collate_hook)(const char* a, int alen, const char* b, int blen) = nullptr;

void lex_fn(RES* r)
{
    RES a, b;
    u_getstr(&a);
    u_getstr(&b);
    const char* pa = str_chars(a.v.s.cell) + a.v.s.bofs;
    const char* pb = str_chars(b.v.s.cell) + b.v.s.bofs;
    int c;
    if (nls_collate_hook) {
        c = nls_collate_hook(pa, a.v.s.len, pb, b.v.s.len);
    } else {
        int n = a.v.s.len < b.v.s.len ? a.v.s.len : b.v.s.len;
        c = std::memcmp(pa, pb, n);
        if (c == 0)
            c = a.v.s.len - b.v.s.len;
    }
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = c < 0 ? -1 : c > 0 ? 1 : 0;
}
