// Prerun: segment entry, symbol tables, parameter passing and the scans of
// declarations, COM and TYPE definitions.
#include "prerun.h"
#include "errcodes.h"
#include "kwcodes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basic.h"
#include "class.h"
#include "control.h"
#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "nutil.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "trace.h"
#include "xpxa.h"


int (*bind_filenum_hook)(int n, int slot, int com) = nullptr;
void (*unbind_filenums_hook)(void) = nullptr;
uint32_t filenums_bound_bit = 0;

static inline void unbind_filenums_now()
{
    if (env_parts_busy & filenums_bound_bit)
        unbind_filenums_hook();
}
void (*release_com_files_hook)(int s) = nullptr;
int (*define_type_hook)(SEGMENT* seg, int name, int base, int exported) = nullptr;

// Statement codes and words read by the scans.
#define NUMERIC_ANY (-1)


// ---- helpers -------------------------------------------------------------------

static inline SYMTAB_ENTRY* entry_of(SEGMENT* seg, int id)
{
    KV_ASSERT(id & 0x8000);
    return sym_entry(seg, (uint16_t)id);
}

// Sets a variable symbol's storage, class and dimension count.
static void bind_symbol(SEGMENT* seg, SYMTAB_ENTRY* e, int slot, int cls, int dims)
{
    e->value = (uint16_t)slot;
    e->info = (uint16_t)(cls << 12 | dims << 9 | (e->info & 0x1ff));
    seg_symbols_rebound(seg);
}

// The words of a statement: its first operand.
static const uint16_t* stmt_operands(const uint16_t* ln)
{
    const uint16_t* p = ln + 2;
    if (*p & 0x8000)
        p++;
    if (*p == PDROM)
        p++;
    return p + 1;
}

// Cells a variable of this shape takes (the layout of heap.h).
static int64_t var_cells(int type, int dims, const int32_t* pairs, int maxlen)
{
    int64_t n = 1;
    if (dims)
        n++;
    if (type == VT_STRING)
        n++;
    n += 2 * dims;
    int64_t count = 1;
    for (int i = 0; i < dims; i++)
        count *= pairs[2 * i + 1];
    return n + count * element_size(type, maxlen);
}

// Cells of the variable stored at cell ofs.
static int64_t stored_cells(int32_t ofs)
{
    MEMTYPE h = memory[ofs];
    int type = var_type(h), dims = var_dims(h);
    if (dims || type == VT_UTYPE)
        return (int32_t)memory[ofs + 1];
    if (h & VAR_INDIRECT)
        return type == VT_STRING ? 3 : 2;
    return var_cells(type, 0, nullptr, type == VT_STRING ? (int)memory[ofs + 1] : 0);
}

// ---- symbol tables ------------------------------------------------------------

template <class F>
static void for_each_entry(SEGMENT* seg, F f)
{
    int ofs = 0;
    while (ofs < seg->symsz) {
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + ofs);
        int len = sym_len(e->info);
        KV_ASSERT(len >= 2 && ofs + len <= seg->symsz);
        f(ofs, e);
        ofs += len;
    }
}

// What a reference resolves to: a line number's line in the code, 0xffff
// for every other reference (and a line that is not there).
static uint16_t lineref_value(SEGMENT* seg, const SYMTAB_ENTRY* e)
{
    if (sym_lref_type(e->info) == LREF) {
        uint16_t* p;
        if (seg_find_line(seg, e->data[0], &p))
            return (uint16_t)(p - seg->code);
    }
    return 0xffff;
}

static void resolve_lineref(SEGMENT* seg, SYMTAB_ENTRY* e)
{
    e->value = lineref_value(seg, e);
}

// A new activation's state of one entry: constants lose their dimension
// bits, references are resolved again, variables lose their storage.
static inline void reset_entry(SEGMENT* seg, SYMTAB_ENTRY* e)
{
    switch (sym_ptype(e->info)) {
    case SYM_CONST:
        e->value = 0;
        e->info &= (uint16_t)~(7 << 9);
        break;
    case SYM_LREF:
        e->info &= (uint16_t)~0x1f0;
        resolve_lineref(seg, e);
        break;
    case VT_UTYPE:
        e->value = 0;
        break;
    case 3: case 4: case 5: case 6: case 7:
        e->value = 0;
        e->info &= (uint16_t)~0x1f0;
        break;
    default:
        KV_ASSERT(!"init_symtab: illegal symbol type");
    }
}

// What a new activation keeps of an entry's info word, by class (0 for the
// classes reset_entry handles apart: references, and those no entry has).
static constexpr uint16_t reset_keep[16] = {
    (uint16_t)~(7 << 9), 0, 0,
    (uint16_t)~0x1f0, (uint16_t)~0x1f0, (uint16_t)~0x1f0, (uint16_t)~0x1f0, (uint16_t)~0x1f0,
    0xffff, 0, 0, 0, 0, 0, 0, 0,
};

// Every entry as reset_entry leaves it, in one pass: constants, variables
// and types lose their value word and the bits of their class's mask,
// references go through reset_entry.
static void reset_all_entries(SEGMENT* seg)
{
    uint16_t* t = seg->symtab;
    const unsigned end = (unsigned)seg->symsz;
    for (unsigned ofs = 0; ofs < end;) {
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(t + ofs);
        const uint16_t info = e->info;
        const unsigned len = (unsigned)sym_len(info);
        KV_ASSERT(len >= 2 && len <= end - ofs);
        const uint16_t keep = reset_keep[info >> 12];
        if (keep) [[likely]] {
            e->value = 0;
            e->info = info & keep;
        } else {
            reset_entry(seg, e);
        }
        ofs += len;
    }
}

// Where the entries of the tables reset last lie, so that a SUB entered
// again and again resets its table without decoding the entry lengths.
// The offsets hold while the table is the one they were found in: the same
// words at the same size, no code changed (seg_code_gen) and no table grown
// or cut (sym_bind_gen: a statement typed at the keyboard adds entries and
// takes them away again). A reference's position in the code (a line
// number's line) is the one found then, as nothing in the code moved.
// Each entry is still reset by its class as it is now.
constexpr int RESET_PLAN_ENTRIES = 96;
constexpr int RESET_PLAN_REFS = 16;
struct RESET_PLAN {
    const SEGMENT* seg;
    const uint16_t* symtab;
    int32_t symsz;
    uint32_t code_gen;
    uint64_t sym_gen;
    int n, nref;                      // n < 0: no plan for this table
    uint16_t ofs[RESET_PLAN_ENTRIES]; // constants, variables, types
    struct {
        uint16_t ofs, value;
    } ref[RESET_PLAN_REFS];           // references, with their resolved value
    // The entries of ofs but the formals of the list at rest_for (null:
    // none made yet), for a call whose binding writes the formals' words
    // whole.
    const uint16_t* rest_for;
    int nrest;
    uint16_t rest[RESET_PLAN_ENTRIES];
};
static RESET_PLAN reset_plans[8];

static void make_reset_plan(RESET_PLAN& p, SEGMENT* seg)
{
    p.seg = seg;
    p.symtab = seg->symtab;
    p.symsz = seg->symsz;
    p.code_gen = seg_code_gen;
    p.sym_gen = sym_bind_gen;
    p.n = 0;
    p.nref = 0;
    p.rest_for = nullptr;
    const uint16_t* t = seg->symtab;
    const unsigned end = (unsigned)seg->symsz;
    for (unsigned ofs = 0; ofs < end;) {
        const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(t + ofs);
        const unsigned len = (unsigned)sym_len(e->info);
        KV_ASSERT(len >= 2 && len <= end - ofs);
        if (reset_keep[e->info >> 12]) {
            if (p.n == RESET_PLAN_ENTRIES)
                break;
            p.ofs[p.n++] = (uint16_t)ofs;
        } else if (sym_ptype(e->info) == SYM_LREF) {
            if (p.nref == RESET_PLAN_REFS)
                break;
            // The value reset_entry gives it.
            p.ref[p.nref++] = {(uint16_t)ofs, lineref_value(seg, e)};
        } else {
            break;  // reset_entry's own check
        }
        ofs += len;
        if (ofs == end)
            return;
    }
    if (end != 0)
        p.n = -1;
}

// An entry of a plan that reset_entry resets: one whose class is no longer
// the one the plan was made for (kept out of line, so that the loops of
// init_symtab stay short).
static __attribute__((noinline)) void reset_other(SEGMENT* seg, SYMTAB_ENTRY* e)
{
    reset_entry(seg, e);
}

static inline bool reset_plan_holds(const RESET_PLAN& p, const SEGMENT* seg)
{
    return p.seg == seg && p.symtab == seg->symtab && p.symsz == seg->symsz && p.code_gen == seg_code_gen &&
           p.sym_gen == sym_bind_gen;
}

// The plan for seg made afresh, or null when its table has none (it was
// reset here then).
static __attribute__((noinline)) const RESET_PLAN* reset_plan_of(RESET_PLAN& p, SEGMENT* seg)
{
    if (!reset_plan_holds(p, seg))
        make_reset_plan(p, seg);
    if (p.n < 0) {
        reset_all_entries(seg);
        return nullptr;
    }
    return &p;
}

// One entry of a plan reset by its class as it is now.
static inline __attribute__((always_inline)) void reset_planned(SEGMENT* seg, SYMTAB_ENTRY* e)
{
    const uint16_t info = e->info;
    const uint16_t keep = reset_keep[info >> 12];
    if (!keep) [[unlikely]] {
        reset_other(seg, e);
        return;
    }
    e->value = 0;
    e->info = info & keep;
}

struct SITE_BINDING;
static const uint16_t* binding_formals(const SITE_BINDING* sb);
static uint16_t binding_formal(const SITE_BINDING* sb, int k);

// The entries of the plan p but the formals that the site binding sb binds
// (count of them), made once for their list.
static __attribute__((noinline)) void make_rest(RESET_PLAN& p, const SITE_BINDING* sb, int count)
{
    p.nrest = 0;
    for (int i = 0; i < p.n; i++) {
        bool formal = false;
        for (int k = 0; k < count; k++)
            formal |= p.ofs[i] == symid_offset(binding_formal(sb, k));
        if (!formal)
            p.rest[p.nrest++] = p.ofs[i];
    }
    p.rest_for = binding_formals(sb);
}

// A new activation of seg: every entry of its table reset. With a site
// binding sb (count formals) the formals it binds are left out: their
// words are written whole when the call is bound, right after, and the
// segment is told of its new bindings then.
static inline __attribute__((always_inline)) void reset_symtab(SEGMENT* seg, const SITE_BINDING* sb, int count)
{
    RESET_PLAN* p = &reset_plans[((uintptr_t)seg >> 4) & 7];
    uint16_t* t = seg->symtab;
    RESET_PLAN* q = p;
    if (!reset_plan_holds(*p, seg) || p->n < 0) [[unlikely]]
        q = const_cast<RESET_PLAN*>(reset_plan_of(*p, seg));
    if (q) {
        const uint16_t* ofs = q->ofs;
        int n = q->n;
        if (sb) {
            if (q->rest_for != binding_formals(sb)) [[unlikely]]
                make_rest(*q, sb, count);
            ofs = q->rest;
            n = q->nrest;
        }
        const int nref = q->nref;
        for (int i = 0; i < n; i++)
            reset_planned(seg, (SYMTAB_ENTRY*)(t + ofs[i]));
        for (int i = 0; i < nref; i++) {
            SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(t + q->ref[i].ofs);
            const uint16_t info = e->info;
            if (sym_ptype(info) != SYM_LREF) [[unlikely]] {
                reset_other(seg, e);
                continue;
            }
            e->info = info & (uint16_t)~0x1f0;
            e->value = q->ref[i].value;
        }
    }
    if (!sb)
        seg_symbols_rebound(seg);
}

void init_symtab(SEGMENT* seg)
{
    reset_symtab(seg, nullptr, 0);
}

void resolve_lrefs(SEGMENT* seg)
{
    for_each_entry(seg, [&](int, SYMTAB_ENTRY* e) {
        if (sym_ptype(e->info) == SYM_LREF)
            resolve_lineref(seg, e);
    });
    if (!seg->code)
        return;
    const uint16_t* end = seg->code + seg->codesz;
    for (uint16_t* ln = seg->code; ln < end; ln += ln_length(ln)) {
        KV_ASSERT(ln_length(ln) >= 3);
        if (ln[2] & 0x8000) {
            SYMTAB_ENTRY* e = entry_of(seg, ln[2]);
            KV_ASSERT(sym_lref_type(e->info) == LLABEL);
            if (e->value == 0xffff)
                e->value = (uint16_t)(ln - seg->code);
        }
        if (line_stmt_code(ln) == KW_DEF_FN && !(seg != root_segment && ln == seg->code)) {
            SYMTAB_ENTRY* e = entry_of(seg, stmt_operands(ln)[0]);
            KV_ASSERT(sym_lref_type(e->info) == LNFUN || sym_lref_type(e->info) == LSFUN);
            if (e->value == 0xffff)
                e->value = (uint16_t)(ln - seg->code);
        }
    }
}

// Whether an entry of this info word is recorded by save_symtab: a
// reference or a variable.
static inline bool saved_entry(uint16_t info)
{
    const unsigned c = (unsigned)sym_ptype(info);
    return c == SYM_LREF || c - 3u <= 5u;
}

void save_symtab(SEGMENT* seg)
{
    if (trace_level >= 4)
        std::fprintf(stderr, "save_symtab: at %d\n", heap.used);
    // The table is read through locals: the cells written below are not
    // its words (a recursive call saves it on every entry).
    const uint16_t* t = seg->symtab;
    const int end = seg->symsz;
    int n = 0;
    for (int ofs = 0; ofs < end;) {
        const uint16_t info = ((const SYMTAB_ENTRY*)(t + ofs))->info;
        const int len = sym_len(info);
        KV_ASSERT(len >= 2 && ofs + len <= end);
        n += saved_entry(info);
        ofs += len;
    }
    int32_t o = heap_alloc(2 + 2 * n);
    MEMTYPE* m = memory + o;
    m[0] = seg->handle;
    m[1] = (MEMTYPE)n;
    m += 2;
    for (int ofs = 0; ofs < end;) {
        const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(t + ofs);
        if (saved_entry(e->info)) {
            if (trace_level >= 4)
                std::fprintf(stderr, ": ofs = %d, adr = %d, type = %04x\n", ofs, e->value, e->info);
            *m++ = (MEMTYPE)ofs;
            *m++ = (MEMTYPE)e->value << 16 | e->info;
        }
        ofs += sym_len(e->info);
    }
}

void restore_symtab(SEGMENT* seg)
{
    if (trace_level >= 4)
        std::fprintf(stderr, "restore_symtab: at %d\n", heap.used);
    const MEMTYPE* m = memory + heap.used;
    KV_ASSERT(m[0] == (MEMTYPE)seg->handle);
    const int n = (int)m[1];
    m += 2;
    // Through locals, as save_symtab reads them: the entries written are
    // not the table's size or base.
    uint16_t* t = seg->symtab;
    const unsigned end = (unsigned)seg->symsz;
    for (int i = 0; i < n; i++, m += 2) {
        const unsigned ofs = (unsigned)m[0];
        const MEMTYPE vi = m[1];
        KV_ASSERT(ofs + 2 <= end);
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(t + ofs);
        e->value = (uint16_t)(vi >> 16);
        e->info = (uint16_t)vi;
    }
    seg_symbols_rebound(seg);
}

// ---- parameters -------------------------------------------------------------------

#define MAX_SAVE_PARAM 100

struct SAVED_PARAM {
    uint16_t value, info;
    int is_sym;
};
static SAVED_PARAM saved_params[MAX_SAVE_PARAM];
static int saved_count = 0;

constexpr int PLAN_FORMALS = 16;

// What the quick binding of pass_param made of the caller's variables
// passed by the call sites used last: each formal's value and info word
// and the cell the operand memo was given. It holds while the code, sym_bind_gen and
// the caller segment's bind_gen are those it was made under: then every
// symbol of the caller still names the variable and cell it named (the
// operand memo's own rule), and the formal list, its types and the
// argument words are the same, so binding again gives the same words.
// The formals given a new variable of their own are recorded by the way
// they were bound (kept), so that a call whose every formal is recorded
// can be bound again without the formal list: a numeric formal given a
// constant or a number by value, which takes a number of the formal's
// class.
// BOUND_STRING: a string formal given the caller's string result, made
// again at every entry as string_result_var makes it (a literal, a
// function's result by reference where the result lies now, a substring by
// value). BOUND_REF: a numeric formal given a reference to a caller's
// number of its class (an element), made again at every entry as the
// indirect variable naming the cell the reference names then. Both are
// made from the caller's result (remade).
enum : uint8_t { BOUND_VAR, BOUND_CONST, BOUND_VALUE, BOUND_STRING, BOUND_REF };

// The declarations the scans of a subprogram segment make when they are
// all of numeric scalars (INTEGER J, REAL X, DIM N): in order, each item's
// symbol (its entry's offset) and class, and the slots and cells they take
// together (see plain_segment_found).
constexpr int DECL_PLAN_MAX = 8;
struct DECL_PLAN {
    int8_t n = 0;
    int16_t cells = 0;
    struct {
        uint16_t ofs;
        uint8_t cls;
    } item[DECL_PLAN_MAX];
};
static const DECL_PLAN& segment_decls(const SEGMENT* seg);
constexpr uint32_t RARE_DECLS = 1u << 31;

struct SITE_BINDING {
    const uint16_t* args;     // the call's argument words
    const uint16_t* formals;  // the callee's formal list
    const SEGMENT* callee;
    const SEGMENT* caller;
    uint32_t code_gen;
    uint64_t sym_gen, caller_gen;
    uint64_t caller_act;      // the caller's act_gen then, or ANY_ACTIVATION
    uint32_t have;            // bit k: formal k is recorded, bound to a caller's variable
    uint32_t kept;            // bit k: formal k is recorded, given a variable of its own
    uint32_t vars;            // bit k: argument k names a symbol that is no constant
    uint32_t strs;            // bit k: formal k is kept, remade (BOUND_STRING, BOUND_REF)
    uint32_t typed;           // bit k: formal k is kept, a number of a class other than REAL
    uint32_t rare;            // strs | typed, and RARE_DECLS while the callee declares numbers
    struct FORMAL {
        uint16_t aw, value, info;
        int8_t cls, dims;     // (BOUND_REF: the class of the number referred to)
        int32_t cell;         // kept in the operand memo (0: nothing kept)
        uint16_t id;          // the formal's symbol
        uint8_t how;          // BOUND_...
        int32_t at;           // BOUND_VAR: the cells of the variable's slot then
    } f[PLAN_FORMALS];
    // Formal k BOUND_CONST: the constant's value as the formal's cells hold
    // it (own_value_of), while the site holds; BOUND_VALUE: a result's value
    // made so for the entry being made.
    DEC val[PLAN_FORMALS];
    // What the last entry through this site left (warm_gen 0: nothing):
    // the callee's bind_gen once bound, heap.used and heap.v_used before
    // binding, the epoch of the callee's record of first uses begun then
    // and first_uses_lost then (see enter_segment_ready).
    uint64_t warm_gen, warm_epoch, warm_lost;
    int32_t warm_used, warm_vused;
    // The callee's declarations (segment_decls), while the site holds.
    DECL_PLAN decls;
};
// The rare word of sb from what it records.
static inline void site_binding_rare(SITE_BINDING* sb)
{
    sb->rare = sb->strs | sb->typed | (sb->decls.n ? RARE_DECLS : 0);
}

constexpr int SITE_BINDING_BITS = 5;
static SITE_BINDING site_bindings[1 << SITE_BINDING_BITS];

// A site binding's caller_act when it holds in every activation of the
// caller that keeps its bind_gen: no argument names a local the caller's
// activation gave a variable (its formals and constants keep theirs).
constexpr uint64_t ANY_ACTIVATION = ~(uint64_t)0;

// Whether site bindings made now from the running segment seg for
// arguments lines[0 .. count) (their bits in vars) hold in its later
// activations that keep its bind_gen: the main program has one; a
// subprogram's arguments must name none of the locals its record of first
// uses names (while that record is its own and complete, it names every
// local given a variable in an activation that kept or began its
// bind_gen, which the others cannot reach: they end with a new one).
static bool args_outlive_activation(const SEGMENT* seg, const uint16_t* args, int count, uint32_t vars)
{
    if (seg == root_segment)
        return true;
    const FIRST_USES& fu = first_uses_of(seg);
    if (fu.seg != seg || fu.n < 0)
        return false;
    for (int k = 0; k < count; k++) {
        if (!(vars >> k & 1))
            continue;
        const unsigned ofs = args[k] & 0x7fff;
        for (int i = 0; i < fu.n; i++)
            if (fu.ofs[i] == ofs)
                return false;
    }
    return true;
}

// Whether the site binding sb, made from the segment from in an earlier
// activation of it, holds in this one (sb holds otherwise, every symbol
// argument bound to a caller's variable): each argument that names a
// variable of from names the slot, class and dimensions of then, and the
// slot the cells of then. A local given its variable at its first use in
// every activation that runs the same way gets the same slot and cells
// each time; the binding is then marked as made in this activation.
static __attribute__((noinline)) bool args_bound_as_before(SITE_BINDING* sb, const SEGMENT* from,
                                                           const uint16_t* args)
{
    if (sb->caller_act == ANY_ACTIVATION || (sb->vars & ~sb->have) != 0)
        return false;
    const unsigned symsz = (unsigned)from->symsz;
    for (uint32_t v = sb->vars; v; v &= v - 1) {
        const int k = __builtin_ctz(v);
        const auto& f = sb->f[k];
        const unsigned ofs = (unsigned)args[k] & 0x7fff;
        KV_ASSERT(f.how == BOUND_VAR && f.aw == args[k] && ofs + 2 <= symsz);
        const SYMTAB_ENTRY* ae = (const SYMTAB_ENTRY*)(from->symtab + ofs);
        if (ae->value != f.value || f.value == 0 || f.value >= heap.v_used || sym_ptype(ae->info) != f.cls ||
            sym_dims(ae->info) != f.dims || var_slots[f.value] != f.at)
            return false;
    }
    sb->caller_act = from->act_gen;
    return true;
}

static const uint16_t* binding_formals(const SITE_BINDING* sb) { return sb->formals; }
static uint16_t binding_formal(const SITE_BINDING* sb, int k) { return sb->f[k].id; }

// The site binding of the call whose parameters are being passed, when
// save_params found it to hold (its argument words bound last under the
// same bindings of the caller's symbols): taken by the pass_param of the
// same call, which runs before any other call's save_params.
static SITE_BINDING* site_ready = nullptr;

static __attribute__((noinline)) void save_params_now(int count, const SEGMENT* callee)
{
    site_ready = nullptr;
    KV_ASSERT(count >= 1 && count < MAX_SAVE_PARAM);
    KV_ASSERT(line[-1] == count);
    const bool record = callee == nullptr || callee == cur_segment;
    SEGMENT* seg = cur_segment;
    if (!record && trace_level < 4) {
        // Nothing is recorded for a call into another segment: only the
        // argument symbols without storage yet get it, as below.
        seg_check(seg);
        for (int i = 0; i < count; i++) {
            unsigned w = line[i];
            if (!(w & 0x8000))
                continue;
            unsigned ofs = w & 0x7fff;
            KV_ASSERT(ofs + 2 <= (unsigned)seg->symsz);
            const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(seg->symtab + ofs);
            if (e->value == 0 && (unsigned)sym_ptype(e->info) - 3u <= 4u) {
                SYM_ACCESS sa;
                sym_access((int)w, sym_dims(e->info), &sa);
            }
        }
        saved_count = 0;
        return;
    }
    // The argument words and the caller's table through locals: the
    // records written are neither (storage given on a first use writes
    // only the entry's words).
    const uint16_t* args = line;
    const uint16_t* t = seg->symtab;
    const unsigned symsz = (unsigned)seg->symsz;
    for (int i = 0; i < count; i++) {
        const unsigned w = args[i];
        if (!(w & 0x8000)) {
            saved_params[i].is_sym = 0;
            continue;
        }
        const unsigned ofs = w & 0x7fff;
        KV_ASSERT(ofs + 2 <= symsz);
        const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(t + ofs);
        KV_ASSERT((unsigned)sym_len(e->info) - 2 <= symsz - ofs - 2);
        const int c = sym_ptype(e->info);
        // Storage on first use (a variable that has it is only traced).
        if (c >= 3 && c <= 7 && (e->value == 0 || trace_level >= 4)) {
            SYM_ACCESS sa;
            sym_access((int)w, sym_dims(e->info), &sa);
        }
        if (record)
            saved_params[i] = {e->value, e->info, 1};
    }
    saved_count = record ? count : 0;
}

void save_params(int count, const SEGMENT* callee)
{
    // A call into another segment whose argument words were bound last
    // under the same bindings of the caller's symbols, every symbol
    // argument from a variable with storage (only those are recorded):
    // none lacks storage, and nothing is recorded.
    if (callee && callee != cur_segment && trace_level < 4) {
        const SEGMENT* seg = cur_segment;
        SITE_BINDING& sb = site_bindings[code_pos_slot(line, SITE_BINDING_BITS)];
        if (sb.args == line && sb.caller == seg && sb.code_gen == seg_code_gen && sb.sym_gen == sym_bind_gen &&
            sb.caller_gen == seg->bind_gen && (sb.vars & ~sb.have) == 0 &&
            (sb.caller_act == seg->act_gen || sb.caller_act == ANY_ACTIVATION || args_bound_as_before(&sb, seg, line))) {
            KV_ASSERT(line[-1] == count);
            saved_count = 0;
            site_ready = &sb;
            return;
        }
    }
    save_params_now(count, callee);
}

static int alloc_param_var(int tmp, int type, int maxlen)
{
    if (tmp)
        return alloc_tmp_var(type, maxlen);
    return alloc_var(nullptr, type, 0, nullptr, maxlen);
}

// A fresh variable of numeric type t holding val (a number passed by
// value, stored with the rounding of an assignment); its slot. A permanent
// one is built as alloc_var builds it, its value cell right behind the
// header.
static int value_var(int tmp, int t, RES* val)
{
    int slot;
    int32_t cell;
    if (tmp || trace_level >= 5) {
        slot = alloc_param_var(tmp, t, 0);
        MEMTYPE *ip = nullptr, *vp = nullptr;
        adr_ptrs(slot, &ip, &vp);
        cell = (int32_t)(vp - memory);
    } else {
        need_slot();
        int32_t ofs = build_var(t, 0, nullptr, 0);
        slot = add_var(ofs);
        cell = ofs + 1;
    }
    RES ref;
    ref.type = t | POINTER;
    ref.id = 0;
    ref.v.cell = cell;
    do_nass(&ref, val);
    return slot;
}

// A number of its own of class cls (REAL, SHORT, INTEGER or DINTEGER), for
// a number passed by value to a formal of a SUB or multi-line FN, is built
// as value_var's permanent way builds it: its header, then the value, at
// the top of the permanent part; a REAL or SHORT takes four cells, an
// INTEGER or DINTEGER two.
static inline int own_cells(int cls) { return cls == VT_INTEGER || cls == VT_DINTEGER ? 2 : 4; }

// The value cells of such a number given the result t (an INTEGER or a
// REAL) as the assignment of value_var stores it, into v (an integer's
// cell in its first bytes): false when that store would raise an error,
// which the general way raises (or, under DEFAULT ON, stores what it
// gives), and for a result of any other type.
static __attribute__((noinline)) bool own_value_of(int cls, const RES* t, DEC* v)
{
    if (t->type != VT_INTEGER && t->type != VT_REAL)
        return false;
    if (cls == VT_INTEGER || cls == VT_DINTEGER) {
        int32_t i = 0;
        if (t->type == VT_INTEGER) {
            i = t->v.i;
        } else if (!u_whole_int(&t->v.d, &i)) {
            DEC r;
            m_round(&t->v.d, 0, &r);
            if (m_to_int(&r, &i))
                return false;
        }
        const MEMTYPE c = (MEMTYPE)i;
        std::memcpy(v, &c, sizeof c);
        return true;
    }
    KV_ASSERT(cls == VT_REAL || cls == VT_SHORT);
    const int digits = cls == VT_SHORT ? 6 : M_REAL_PRECISION;
    if (t->type == VT_INTEGER)
        m_from_int(t->v.i, v);
    else
        *v = t->v.d;
    return num_keeps_digits(v, digits) || m_round_digits(v, digits) == 0;
}

// Whether a number of its own of class cls is built by the ways below.
static inline bool is_own_class(int cls)
{
    return cls == VT_REAL || cls == VT_SHORT || cls == VT_INTEGER || cls == VT_DINTEGER;
}

// The header of a number of its own of class cls at ofs and its n value
// cells from v (a decimal record for four cells, one cell otherwise).
static inline __attribute__((always_inline)) void own_value_put(int32_t ofs, int cls, int n, const DEC* v)
{
    memory[ofs] = var_header(cls, 0);
    if (n == 4)
        std::memcpy(memory + ofs + 1, v, sizeof(DEC));
    else
        std::memcpy(memory + ofs + 1, v, sizeof(MEMTYPE));
}

// The number of its own of class cls holding the value cells v (as
// own_value_of gives them), built while nothing traces the store or the
// slot: its value cell, and its slot in *slot. No slot or cell left raises
// 2, as value_var raises it.
static inline int32_t own_value_cell_checked(int cls, const DEC* v, int* slot)
{
    const int n = own_cells(cls);
    need_slot();
    if (heap.avail < n)
        raise_error(ERR_MEMORY);
    int32_t ofs = heap.used;
    heap.used += n;
    heap.avail -= n;
    *slot = add_var_quick(ofs);  // (its checks read the heap record before a cell is written)
    own_value_put(ofs, cls, n, v);
    return ofs + 1;
}

// own_value_cell_checked's REAL holding d where the room for it was found
// (a slot and four cells) and nothing traces slots; its slot.
static inline __attribute__((always_inline)) int real_value_cell_in_room(const DEC* d)
{
    const int32_t ofs = heap.used;
    heap.used += 4;
    heap.avail -= 4;
    const int slot = heap.v_used++;
    heap.v_avail--;
    var_slots[slot] = ofs;
    memory[ofs] = var_header(VT_REAL, 0);
    std::memcpy(memory + ofs + 1, d, sizeof(DEC));
    return slot;
}

// own_value_cell_checked's number where the room for it was found (a slot
// and four cells) and nothing traces slots; its slot.
static inline int own_value_cell_in_room(int cls, const DEC* v)
{
    const int n = own_cells(cls);
    const int32_t ofs = heap.used;
    heap.used += n;
    heap.avail -= n;
    own_value_put(ofs, cls, n, v);
    return add_var_quick(ofs);
}

// indirect_var's permanent variable where the room for it was found (a
// slot and three cells) and nothing traces slots; its slot.
static inline int indirect_var_in_room(int type, int maxlen, int32_t cell)
{
    const int n = type == VT_STRING ? 3 : 2;
    const int32_t o = heap.used;
    heap.used += n;
    heap.avail -= n;
    memory[o] = VAR_INDIRECT | var_header(type, 0);
    if (type == VT_STRING)
        memory[o + 1] = (MEMTYPE)maxlen;
    memory[o + n - 1] = (MEMTYPE)cell;
    return add_var_quick(o);
}

// A two- or three-cell indirect variable naming cell.
static int indirect_var(int tmp, int type, int maxlen, int32_t cell)
{
    need_slot();
    int n = type == VT_STRING ? 3 : 2;
    int32_t o = tmp ? heap_alloc_tmp(n) : heap_alloc(n);
    memory[o] = VAR_INDIRECT | var_header(type, 0);
    if (type == VT_STRING)
        memory[o + 1] = (MEMTYPE)maxlen;
    memory[o + n - 1] = (MEMTYPE)cell;
    return tmp ? add_tmp_var(o) : add_var(o);
}

// Formals bound to a caller's number or array, or given a number of their
// own: they go into the operand memo once all are bound, so the callee's
// first use of them finds the cell at once.
// With distinct formals (direct) each goes in as soon as it is bound: the
// segment's symbols were declared rebound before the first, and a formal
// is bound once, so what the memo keeps stays true.
struct PARAM_BINDING {
    SEGMENT* seg;
    int tmp;
    bool direct = false;
    SITE_BINDING* sb = nullptr;  // the call's site binding, when it records
    int nbound = 0;
    struct {
        uint16_t id;
        uint8_t cls;
        uint8_t dims;
        uint16_t slot;
    } bound[MAX_SAVE_PARAM];

    // Formal k (symbol w), bound from argument word aw the way how says.
    void record(int k, int aw, int w, uint8_t how, const DEC* val = nullptr, int cls = VT_REAL)
    {
        if (!sb)
            return;
        sb->f[k] = {(uint16_t)aw, 0, 0, (int8_t)cls, 0, 0, (uint16_t)w, how, 0};
        if (val)
            sb->val[k] = *val;
        sb->have &= ~(1u << k);
        sb->kept |= 1u << k;
        if (how == BOUND_STRING || how == BOUND_REF)
            sb->strs |= 1u << k;
        else
            sb->strs &= ~(1u << k);
        if ((how == BOUND_CONST || how == BOUND_VALUE) && cls != VT_REAL)
            sb->typed |= 1u << k;
        else
            sb->typed &= ~(1u << k);
        site_binding_rare(sb);
    }

    void keep(int w, int cls, int slot, int dims = 0)
    {
        if (direct)
            u_memo_bound(w, cls, dims, (unsigned)slot, seg);
        else if (nbound < MAX_SAVE_PARAM)
            bound[nbound++] = {(uint16_t)w, (uint8_t)cls, (uint8_t)dims, (uint16_t)slot};
    }
};

// Sets a formal's storage, class and dimension count; the segment learns
// of the new bindings once, when pass_param ends (or fails).
static inline void bind_formal(SYMTAB_ENTRY* e, int slot, int cls, int dims)
{
    e->value = (uint16_t)slot;
    e->info = (uint16_t)(cls << 12 | dims << 9 | (e->info & 0x1ff));
}

// Whether a reference to a number of class c passed to a formal is
// recorded with the call's site (BOUND_REF): every numeric class.
static inline bool is_ref_class(int c)
{
    return c == VT_REAL || c == VT_SHORT || c == VT_INTEGER || c == VT_DINTEGER;
}

// The variable a string formal of a SUB or multi-line FN is given for the
// caller's string result t: a whole string result by reference, through
// an indirect string naming it; a substring by value, in a string of its
// own of the substring's length (a temporary variable with tmp). Its slot.
static __attribute__((noinline)) int substring_result_var(const RES* t, int tmp = 0)
{
    int slot = alloc_param_var(tmp, VT_STRING, t->v.s.len);
    MEMTYPE *ip = nullptr, *vp = nullptr;
    adr_ptrs(slot, &ip, &vp);
    std::memcpy(str_chars((int32_t)(vp - memory)), res_chars(t), t->v.s.len);
    *vp = (MEMTYPE)t->v.s.len;
    return slot;
}

static inline int string_result_var(const RES* t)
{
    if (RES_BASETYPE(t->type) == VT_STRING && t->v.s.bofs == 0)
        return indirect_var(0, VT_STRING, t->v.s.plen, t->v.s.cell);
    return substring_result_var(t);
}

// The cells string_result_var takes for t beyond four, at least.
static inline int32_t string_result_extra(const RES* t)
{
    return RES_BASETYPE(t->type) == VT_STRING && t->v.s.bofs == 0 ? 0 : (t->v.s.len + 3) / 4;
}

// Binds formal k (symbol w, entry fe, of class ftype) given the value v of
// argument word aw, a constant's (how BOUND_CONST) or a result's
// (BOUND_VALUE), to a number of its own recorded with the call's site,
// when binding records, nothing traces and v is stored without an error:
// true. False: nothing done, and the general way binds it.
static inline bool bind_own_value(PARAM_BINDING& b, int k, int aw, int w, SYMTAB_ENTRY* fe, int ftype, const RES* v,
                                  uint8_t how)
{
    if (b.tmp || !b.direct || trace_level >= 4 || trace_vars_hook || !is_own_class(ftype))
        return false;
    DEC c;
    if (!own_value_of(ftype, v, &c))
        return false;
    int slot;
    const int32_t cell = own_value_cell_checked(ftype, &c, &slot);
    bind_formal(fe, slot, ftype, 0);
    u_memo_again(w, ftype, 0, cell, b.seg);
    b.record(k, aw, w, how, how == BOUND_CONST ? &c : nullptr, ftype);
    return true;
}

// Binds the plain formal w (entry fe, declared numeric type ftype or
// NUMERIC_ANY) to argument k, operand word aw.
static inline __attribute__((always_inline)) void bind_plain_formal(PARAM_BINDING& b, int k, int w, SYMTAB_ENTRY* fe, int ftype, int aw)
{
    const int tmp = b.tmp;
    int fcls = sym_ptype(fe->info);
    int fdims = sym_dims(fe->info);
    int fstring = fcls == VT_STRING;
    if (fstring)
        ftype = VT_STRING;

    if (aw & 0x8000) {
        SYMTAB_ENTRY* ae = sym_entry_fast(cur_segment, (uint16_t)aw);
        int acls = sym_ptype(ae->info);
        if (acls == SYM_CONST) {
            // A constant is passed by value.
            if (ftype == NUMERIC_ANY)
                ftype = VT_REAL;
            if (fstring || fdims)
                raise_error(ERR_PARAM_MATCH);
            RES v;
            seg_const_value(ae->data, &v.v.d);
            v.type = VT_REAL;
            if (bind_own_value(b, k, aw, w, fe, ftype, &v, BOUND_CONST))
                return;
            int slot = value_var(tmp, ftype, &v);
            bind_formal(fe, slot, ftype, 0);
            b.keep(w, ftype, slot);
            return;
        }
        const bool saved = k < saved_count && saved_params[k].is_sym;
        if (!saved && ae->value == 0 && acls >= 3 && acls <= 7) {
            SYM_ACCESS sa;
            sym_access(aw, sym_dims(ae->info), &sa);  // storage on first use
        }
        uint16_t value = ae->value, info = ae->info;
        if (saved) {
            value = saved_params[k].value;
            info = saved_params[k].info;
        }
        int c = sym_ptype(info);
        int d = sym_dims(info);
        if (ftype == NUMERIC_ANY && c != VT_STRING)
            ftype = c;
        if (c != ftype || (d != 0) != (fdims != 0) || value == 0)
            raise_error(ERR_PARAM_MATCH);
        bind_formal(fe, value, c, d);
        b.keep(w, c, value, d);
        return;
    }

    RES t;
    xpxa_tmp(aw, &t);
    int bt = RES_BASETYPE(t.type);
    if (t.type & RES_OBJECT)
        raise_error(ERR_PARAM_MATCH);
    if (t.type & ARRAY) {
        if (ftype == NUMERIC_ANY && bt != VT_STRING)
            ftype = bt;
        if (bt != ftype || !fdims)
            raise_error(ERR_PARAM_MATCH);
        need_slot();
        int32_t hdr = t.v.a.pairs - 2 - (bt == VT_STRING ? 1 : 0);
        int slot = tmp ? add_tmp_var(hdr) : add_var(hdr);
        bind_formal(fe, slot, bt, t.v.a.dim);
        b.keep(w, bt, slot, t.v.a.dim);
    } else if (t.type & POINTER) {
        if (ftype == NUMERIC_ANY)
            ftype = bt;
        if (bt != ftype || fdims)
            raise_error(ERR_PARAM_MATCH);
        int slot = indirect_var(tmp, bt, 0, t.v.cell);
        bind_formal(fe, slot, bt, 0);
        b.keep(w, bt, slot);
        if (!tmp && b.direct && t.type == (bt | POINTER) && is_ref_class(bt))
            b.record(k, aw, w, BOUND_REF, nullptr, bt);
    } else if (bt == VT_STRING && t.v.s.bofs == 0) {
        if (!fstring || fdims)
            raise_error(ERR_PARAM_MATCH);
        int slot = indirect_var(tmp, VT_STRING, t.v.s.plen, t.v.s.cell);
        if (trace_level >= 4)
            std::fprintf(stderr, "pass_param L%d: adr=%d, plen=%d\n", line_no, t.v.s.cell, t.v.s.plen);
        bind_formal(fe, slot, VT_STRING, 0);
        if (!tmp && b.direct && t.type == VT_STRING)
            b.record(k, aw, w, BOUND_STRING);
    } else if (bt == VT_STRING || bt == RSTRING) {
        if (!fstring || fdims)
            raise_error(ERR_PARAM_MATCH);
        bind_formal(fe, substring_result_var(&t, tmp), VT_STRING, 0);
        if (!tmp && b.direct && (t.type == VT_STRING || t.type == RSTRING))
            b.record(k, aw, w, BOUND_STRING);
    } else {
        if (fstring || fdims)
            raise_error(ERR_PARAM_MATCH);
        if (ftype == NUMERIC_ANY)
            ftype = VT_REAL;
        if (bind_own_value(b, k, aw, w, fe, ftype, &t, BOUND_VALUE))
            return;
        int slot = value_var(tmp, ftype, &t);
        bind_formal(fe, slot, ftype, 0);
        b.keep(w, ftype, slot);
    }
}

// Parses the type words and the symbol of the next formal at fp: the
// formal's word (a symbol id, or the keyword of a file-number or object
// formal) and its declared numeric type.
static int next_formal(const uint16_t*& fp, int* ftype)
{
    *ftype = VT_REAL;
    for (;;) {
        int w = *fp++;
        if (w & 0x8000)
            return w;   // the formal's symbol: no (more) type words
        if (w == KW_PARM_REAL) *ftype = VT_REAL;
        else if (w == KW_PARM_SHORT) *ftype = VT_SHORT;
        else if (w == KW_PARM_INTEGER) *ftype = VT_INTEGER;
        else if (w == SDROM) {
            int x = *fp++;
            if (x == KW_PARM_DINTEGER) *ftype = VT_DINTEGER;
            else if (x == KW_PARM_NUMERIC) *ftype = NUMERIC_ANY;
            else KV_ASSERT(!"pass_param: bad type word");
        } else
            return w;
    }
}

// The formal lists of the subprograms called last, parsed: a list of
// distinct plain formals (no file number, no object, no name twice) is
// bound from this form while the code stays the same (the list's words,
// and so its symbols and types, cannot change without seg_code_gen
// changing).
struct FORMALS_PLAN {
    const uint16_t* formals;
    const SEGMENT* seg;
    uint32_t gen;
    int count;            // -1: not all plain, or a name listed twice
    uint16_t id[PLAN_FORMALS];
    int8_t ftype[PLAN_FORMALS];
};
static FORMALS_PLAN formals_plans[32];

static const FORMALS_PLAN* formals_plan(const SEGMENT* seg, const uint16_t* formals, int count)
{
    FORMALS_PLAN& p = formals_plans[((uintptr_t)formals >> 2 ^ (uintptr_t)seg >> 4) & 31];
    if (p.formals == formals && p.seg == seg && p.gen == seg_code_gen)
        return p.count == count ? &p : nullptr;
    p.formals = formals;
    p.seg = seg;
    p.gen = seg_code_gen;
    p.count = -1;
    if (count > PLAN_FORMALS)
        return nullptr;
    const uint16_t* fp = formals;
    for (int k = 0; k < count; k++) {
        int ftype;
        int w = next_formal(fp, &ftype);
        if (!(w & 0x8000))
            return nullptr;   // a file-number or object formal
        entry_of(const_cast<SEGMENT*>(seg), w);  // checks the id once
        p.id[k] = (uint16_t)w;
        p.ftype[k] = (int8_t)ftype;
    }
    for (int k = 0; k < count; k++)
        for (int j = 0; j < k; j++)
            if (p.id[j] == p.id[k])
                return nullptr;
    p.count = count;
    return &p;
}

// The site binding sb made afresh for the call whose argument words are
// at args, from the segment from (its activation act, or ANY_ACTIVATION)
// into seg with the formal list formals: nothing bound yet.
static inline void site_binding_made(SITE_BINDING* sb, const uint16_t* args, const uint16_t* formals,
                                     const SEGMENT* seg, const SEGMENT* from, uint64_t act)
{
    sb->args = args;
    sb->formals = formals;
    sb->callee = seg;
    sb->caller = from;
    sb->code_gen = seg_code_gen;
    sb->sym_gen = sym_bind_gen;
    sb->caller_gen = from->bind_gen;
    sb->caller_act = act;
    sb->have = 0;
    sb->kept = 0;
    sb->vars = 0;
    sb->strs = 0;
    sb->typed = 0;
    sb->decls = segment_decls(seg);
    site_binding_rare(sb);
}

// Whether the call's site binding holds: the same argument words bound
// to the same formals under the same bindings of the caller's symbols.
static inline bool site_binding_holds(const SITE_BINDING* sb, const uint16_t* formals, const SEGMENT* seg,
                                      const SEGMENT* from)
{
    return sb->args == line && sb->formals == formals && sb->callee == seg && sb->caller == from &&
           sb->code_gen == seg_code_gen && sb->sym_gen == sym_bind_gen && sb->caller_gen == from->bind_gen &&
           (sb->caller_act == from->act_gen || sb->caller_act == ANY_ACTIVATION);
}

// A formal bound again to the caller's variable as the site recorded it:
// the entry's words and, when it was kept, the variable's cell in the memo.
static inline __attribute__((always_inline)) void rebind_var(SEGMENT* seg, const U_MEMO_BASE& mb,
                                                             const SITE_BINDING::FORMAL& f)
{
    SYMTAB_ENTRY* fe = (SYMTAB_ENTRY*)(seg->symtab + symid_offset(f.id));
    fe->value = f.value;
    fe->info = f.info;
    if (f.cell)
        u_memo_again_in(mb, f.id, f.cls, f.dims, f.cell);
}

// A call bound as the same call bound it last, found so before the callee's
// table is reset: the site's record (null: the call binds the general way)
// and the values of the formals given a number of their own.
struct READY_BINDING {
    SITE_BINDING* sb = nullptr;
    bool vars;                 // every formal bound to a caller's variable
    int own;                   // formals given a number of their own
    const DEC* val[PLAN_FORMALS];  // the value of a formal given a number
    const RES* str[PLAN_FORMALS];  // the caller's result a remade one is made from
};

// The value of REAL formal k given a number of its own from the argument
// word aw: for the same constant word of the caller while the site holds,
// the value it was given then; for a temporary, a REAL result where it
// lies, or rounded as the assignment rounds it, an INTEGER result made a
// REAL where a constant's value is kept (the temporaries stay as they are
// until bound). False for any other.
static __attribute__((noinline)) bool value_rounded(READY_BINDING& r, SITE_BINDING* sb, int k, const RES* t)
{
    r.val[k] = &sb->val[k];
    return own_value_of(VT_REAL, t, &sb->val[k]);
}

static inline __attribute__((always_inline)) bool value_ready(READY_BINDING& r, SITE_BINDING* sb, int k, int aw)
{
    if (sb->f[k].how == BOUND_CONST) {
        r.val[k] = &sb->val[k];
        return true;
    }
    KV_ASSERT(sb->f[k].how == BOUND_VALUE && sb->f[k].cls == VT_REAL);
    if (!IS_TMP_WORD(aw))
        return false;
    const RES* t = xpxa_tmp_ptr(aw);
    if (t->type == VT_INTEGER) {
        m_from_int(t->v.i, &sb->val[k]);
        r.val[k] = &sb->val[k];
        return true;
    }
    if (t->type != VT_REAL)
        return false;
    r.val[k] = &t->v.d;
    if (num_keeps_digits(&t->v.d, M_REAL_PRECISION)) [[likely]]
        return true;
    return value_rounded(r, sb, k, t);
}

// value_ready of a formal k of another class (typed): the value as its
// cells take it, own_value_of's for a result; false when its store would
// raise an error.
static inline bool typed_value_ready(READY_BINDING& r, SITE_BINDING* sb, int k, int aw)
{
    r.val[k] = &sb->val[k];
    if (sb->f[k].how == BOUND_CONST)
        return true;
    KV_ASSERT(sb->f[k].how == BOUND_VALUE);
    return IS_TMP_WORD(aw) && own_value_of(sb->f[k].cls, xpxa_tmp_ptr(aw), &sb->val[k]);
}

// value_ready of a formal k remade from a result of the caller's: a string
// result, whole or a substring (BOUND_STRING), or a reference to a number of
// the class of then (BOUND_REF); no other kind.
static inline bool result_ready(READY_BINDING& r, const SITE_BINDING* sb, int k, int aw)
{
    if (!IS_TMP_WORD(aw))
        return false;
    const RES* t = xpxa_tmp_ptr(aw);
    const auto& f = sb->f[k];
    if (f.how == BOUND_REF ? t->type != (f.cls | POINTER) : t->type != VT_STRING && t->type != RSTRING)
        return false;
    r.str[k] = t;
    return true;
}

// value_ready or result_ready of formal k.
static inline bool own_ready(READY_BINDING& r, SITE_BINDING* sb, int k, int aw)
{
    if (sb->strs >> k & 1)
        return result_ready(r, sb, k, aw);
    return (sb->typed >> k & 1) ? typed_value_ready(r, sb, k, aw) : value_ready(r, sb, k, aw);
}

// The variable formal f remade from the caller's result t takes (for
// result_ready): an indirect string or substring of its own as
// string_result_var makes it, or the indirect number naming t's cell; its
// slot.
static inline int remade_var(const SITE_BINDING::FORMAL& f, const RES* t)
{
    if (f.how == BOUND_REF)
        return indirect_var(0, f.cls, 0, t->v.cell);
    return string_result_var(t);
}

// The formals given a value of their own of a call whose site binding
// remakes some from the caller's results or gives some a number of a class
// other than REAL (own_ready of each of own, in order): their number, or
// -1 when one is not ready.
static __attribute__((noinline)) int own_ready_with_strings(READY_BINDING& r, SITE_BINDING* sb, uint32_t own)
{
    int n = 0;
    for (; own; own &= own - 1, n++) {
        const int k = __builtin_ctz(own);
        if (!own_ready(r, sb, k, sb->f[k].aw))
            return -1;
    }
    return n;
}

// Whether the call whose parameters are to be bound into seg (its formal
// list formals) binds as it bound last: the site binding save_params found
// to hold, for these formals, every formal recorded, every argument word as
// it was and, for a formal given a number of its own, the value as a
// constant or a REAL or INTEGER result stored without an error, untraced.
// Everything is checked here, before anything is bound (false: nothing was
// done and pass_param binds the call).
static inline __attribute__((always_inline)) bool binding_ready(READY_BINDING& r, const SEGMENT* seg,
                                                                const uint16_t* formals, int count)
{
    SITE_BINDING* sb = site_ready;
    if (!sb || sb->args != line || sb->formals != formals || sb->callee != seg)
        return false;
    const uint32_t all = (1u << count) - 1;
    if (sb->have == all) {
        for (int k = 0; k < count; k++)
            if (sb->f[k].aw != line[k])
                return false;
        r.vars = true;
    } else {
        if ((sb->have | sb->kept) != all || trace_vars_hook)
            return false;
        KV_ASSERT(count <= PLAN_FORMALS);
        int own = 0;
        for (int k = 0; k < count; k++) {
            const auto& f = sb->f[k];
            const int aw = line[k];
            if (f.aw != aw)
                return false;
            if (f.how == BOUND_VAR)
                continue;
            own++;
            if (!own_ready(r, sb, k, aw))
                return false;
        }
        r.vars = false;
        r.own = own;
    }
    site_ready = nullptr;
    r.sb = sb;
    return true;
}

// Binds the call binding_ready found ready: a formal bound to a caller's
// variable takes the words and the kept cell of then, whole; one given a
// number of its own is reset as a new activation resets it and given a
// number of its class holding its value. The formals are bound in order, as pass_param
// binds them, so that room that runs out does so at the same one.
static __attribute__((noinline, flatten)) void bind_ready_values(const READY_BINDING& r, SEGMENT* seg, int count)
{
    const SITE_BINDING* sb = r.sb;
    seg_check(cur_segment);
    seg_symbols_rebound(seg);
    const U_MEMO_BASE mb = u_memo_base(seg);
    // Room that runs out leaves the segment's kept operands untrusted, as
    // pass_param leaves them.
    struct rebound {
        SEGMENT* seg;
        ~rebound()
        {
            if (seg) {
                saved_count = 0;
                seg_symbols_rebound(seg);
            }
        }
    } guard{seg};
    for (int k = 0; k < count; k++) {
        const auto& f = sb->f[k];
        if (f.how == BOUND_VAR) {
            rebind_var(seg, mb, f);
            continue;
        }
        SYMTAB_ENTRY* fe = (SYMTAB_ENTRY*)(seg->symtab + symid_offset(f.id));
        reset_planned(seg, fe);
        if (sb->strs >> k & 1) {
            if (f.how == BOUND_REF) {
                bind_formal(fe, remade_var(f, r.str[k]), f.cls, 0);
                u_memo_again_in(mb, f.id, f.cls, 0, r.str[k]->v.cell);
            } else {
                bind_formal(fe, string_result_var(r.str[k]), VT_STRING, 0);
            }
            continue;
        }
        // Nothing traces, and the value is stored as it is (checked).
        int slot;
        int32_t cell = own_value_cell_checked(f.cls, r.val[k], &slot);
        bind_formal(fe, slot, f.cls, 0);
        u_memo_again_in(mb, f.id, f.cls, 0, cell);
    }
    guard.seg = nullptr;
    line += count;
    saved_count = 0;
}

// bind_ready of a call whose every formal is bound to a caller's variable
// (in line), or the others.
static inline __attribute__((always_inline)) void bind_ready(const READY_BINDING& r, SEGMENT* seg, int count)
{
    if (!r.vars)
        return bind_ready_values(r, seg, count);
    const SITE_BINDING* sb = r.sb;
    seg_check(cur_segment);
    seg_symbols_rebound(seg);
    const U_MEMO_BASE mb = u_memo_base(seg);
    for (int k = 0; k < count; k++)
        rebind_var(seg, mb, sb->f[k]);
    line += count;
    saved_count = 0;
}

void pass_param(SEGMENT* seg, const uint16_t* formals, int count)
{
    // The site binding save_params found to hold for this call (into
    // another segment, untraced, nothing recorded), when it binds these
    // formals but not as it bound last (binding_ready found so): what it
    // holds is used, and the rest recorded in it again.
    SITE_BINDING* held = site_ready;
    if (held) {
        site_ready = nullptr;
        if (held->args != line || held->formals != formals || held->callee != seg)
            held = nullptr;
    }
    PARAM_BINDING b;
    b.tmp = seg == nullptr;
    if (!seg)
        seg = cur_segment;
    b.seg = seg;
    // However binding ends, the segment's kept operands are not trusted.
    struct rebound {
        SEGMENT* seg;
        ~rebound()
        {
            saved_count = 0;
            if (seg)
                seg_symbols_rebound(seg);
        }
    } guard{seg};

    if (const FORMALS_PLAN* p = formals_plan(seg, formals, count)) {
        seg_symbols_rebound(seg);
        b.direct = true;
        SEGMENT* from = cur_segment;
        seg_check(from);
        // Nothing recorded (a call into another segment) and nothing
        // traced: an argument that is a caller's variable with storage is
        // bound here, as bind_plain_formal binds it; the rest goes there.
        const bool quick = saved_count == 0 && trace_level < 4;
        SITE_BINDING* sb = nullptr;
        uint32_t have = 0;
        if (quick) {
            // (held: found before the callee was entered, which changes
            // nothing of the caller's, another segment.)
            sb = held ? held : &site_bindings[code_pos_slot(line, SITE_BINDING_BITS)];
            if (held || site_binding_holds(sb, formals, seg, from)) {
                have = sb->have;
            } else {
                // Made afresh (a formal's record is written before its bit).
                site_binding_made(sb, line, formals, seg, from, from->act_gen);
                sb->warm_gen = 0;
                for (int k = 0; k < count; k++) {
                    const unsigned aw = line[k];
                    if (!(aw & 0x8000))
                        continue;
                    KV_ASSERT((aw & 0x7fff) + 2 <= (unsigned)from->symsz);
                    const SYMTAB_ENTRY* ae = (const SYMTAB_ENTRY*)(from->symtab + (aw & 0x7fff));
                    if (sym_ptype(ae->info) != SYM_CONST)
                        sb->vars |= 1u << k;
                }
                if (args_outlive_activation(from, line, count, sb->vars))
                    sb->caller_act = ANY_ACTIVATION;
            }
        }
        b.sb = sb;
        for (int k = 0; k < count; k++) {
            int w = p->id[k];
            SYMTAB_ENTRY* fe = (SYMTAB_ENTRY*)(seg->symtab + symid_offset((uint16_t)w));
            int aw = *line++;
            if ((have >> k & 1) && sb->f[k].aw == aw) {
                // Bound as the same call bound it last.
                fe->value = sb->f[k].value;
                fe->info = sb->f[k].info;
                if (sb->f[k].cell)
                    u_memo_again(w, sb->f[k].cls, sb->f[k].dims, sb->f[k].cell, seg);
                continue;
            }
            if (quick && (aw & 0x8000)) {
                unsigned ofs = (unsigned)aw & 0x7fff;
                KV_ASSERT(ofs + 2 <= (unsigned)from->symsz);
                const SYMTAB_ENTRY* ae = (const SYMTAB_ENTRY*)(from->symtab + ofs);
                const uint16_t info = ae->info, value = ae->value;
                const int c = sym_ptype(info);
                if ((unsigned)c - 3u <= 4u && value != 0) {
                    const uint16_t finfo = fe->info;
                    const int fdims = sym_dims(finfo);
                    int ftype = sym_ptype(finfo) == VT_STRING ? VT_STRING : p->ftype[k];
                    if (ftype == NUMERIC_ANY && c != VT_STRING)
                        ftype = c;
                    const int d = sym_dims(info);
                    if (c != ftype || (d != 0) != (fdims != 0))
                        raise_error(ERR_PARAM_MATCH);
                    fe->value = value;
                    fe->info = (uint16_t)(c << 12 | d << 9 | (finfo & 0x1ff));
                    int32_t cell = u_memo_bound(w, c, d, value, seg);
                    sb->f[k] = {(uint16_t)aw, value, fe->info, (int8_t)c, (int8_t)d, cell, (uint16_t)w, BOUND_VAR,
                                var_slots[value]};
                    sb->have |= 1u << k;
                    sb->kept &= ~(1u << k);
                    sb->strs &= ~(1u << k);
                    sb->typed &= ~(1u << k);
                    site_binding_rare(sb);
                    continue;
                }
            }
            bind_plain_formal(b, k, w, fe, p->ftype[k], aw);
        }
        guard.seg = nullptr;
        saved_count = 0;
        return;
    }
    {
        const uint16_t* fp = formals;
        for (int k = 0; k < count; k++) {
            int ftype;
            int w = next_formal(fp, &ftype);
            int aw = *line++;
            if (w & 0x8000) {
                bind_plain_formal(b, k, w, entry_of(seg, w), ftype, aw);
                continue;
            }
            if (w == KW_FILEPARM) {
                int n = *fp++;
                KV_ASSERT(n >= 1 && n <= 10);
                if (aw & 0x8000)
                    raise_error(ERR_PARAM_MATCH);
                RES t;
                xpxa_tmp(aw, &t);
                if (t.type != VT_INTEGER)
                    raise_error(ERR_PARAM_MATCH);
                if (!bind_filenum_hook)
                    raise_error(ERR_KEYWORD);
                if (int e = bind_filenum_hook(n, t.v.i, 0); e < 0)
                    raise_error(-e);
                continue;
            }
            KV_ASSERT(w == KW_STRUCT || w == KW_AS || w == KW_TYPE_COLON);
            // Objects are passed by reference: the formal names the
            // argument's header.
            CLS* want = nullptr;
            if (w != KW_STRUCT) {
                want = cls_find_by_id(seg, *fp++, 1);
                if (!want)
                    raise_error(ERR_UNDEFINED_TYPE);
            }
            SYMTAB_ENTRY* fe = entry_of(seg, *fp++);
            KV_ASSERT(sym_ptype(fe->info) == VT_UTYPE);
            if ((aw & 0x8000) && sym_ptype(entry_of(cur_segment, aw)->info) != VT_UTYPE)
                raise_error(ERR_PARAM_MATCH);
            RES o;
            if (!(aw & 0x8000)) {
                xpxa_tmp(aw, &o);
                if (!(o.type & RES_OBJECT) || (o.type & RES_METHOD))
                    raise_error(ERR_PARAM_MATCH);
            }
            cls_object_operand(aw, &o);
            if (want && !cls_derives(o.v.obj.cls, want))
                raise_error(ERR_PARAM_MATCH);
            need_slot();
            int32_t hdr = o.v.obj.pairs - 3;
            int slot = b.tmp ? add_tmp_var(hdr) : add_var(hdr);
            fe->value = (uint16_t)slot;
            fe->info = (uint16_t)(0x8000 | o.v.obj.dim << 9 | (fe->info & 0x1ff));
            seg_symbols_rebound(seg);
        }
    }
    guard.seg = nullptr;
    saved_count = 0;
    seg_symbols_rebound(seg);
    for (int i = 0; i < b.nbound; i++) {
        // A name listed twice among the formals is bound to the later
        // argument: only what a formal is still bound to is kept.
        const SYMTAB_ENTRY* fe = (const SYMTAB_ENTRY*)(seg->symtab + symid_offset(b.bound[i].id));
        if (fe->value != b.bound[i].slot || sym_dims(fe->info) != b.bound[i].dims)
            continue;
        u_memo_bound(b.bound[i].id, b.bound[i].cls, b.bound[i].dims, b.bound[i].slot, seg);
    }
}

// The formal symbols of a single-line FN, with their values, are saved at
// the top of the heap while the FN runs; FNs called from the expression of
// another FN nest, so the blocks form a stack.
#define SLFN_DEPTH 256
static int32_t slfn_blocks[SLFN_DEPTH];
static int slfn_depth = 0;

// What each saved block knows of the segment's bind_gen: the value before
// the formals were taken (before), the one given when they were taken
// (taken), and the one in force once the arguments were bound (bound; 0
// when binding did more than bind the formals). The FN's own steps each
// take one new bind_gen from a counter shared by all segments, so bound ==
// taken + 1 proves nothing else in the program was bound again meanwhile.
// When at the end the segment is still at bound (the expression left every
// binding as it found it), restoring the formals brings back exactly the
// bindings of before, and so the segment gets before again: what was found
// through its other symbols then holds on.
struct SLFN_GENS {
    const SEGMENT* seg;
    uint64_t before, taken, bound;
};
static SLFN_GENS slfn_gens[SLFN_DEPTH];

int save_slfn_local(const uint16_t* formals, int count)
{
    const uint16_t* fp = formals;
    if (slfn_depth >= SLFN_DEPTH)
        raise_error(ERR_MEMORY);
    int32_t o = heap_alloc_tmp(1 + 2 * count);
    if (trace_level >= 4)
        std::fprintf(stderr, "save_slfn_local: at %d\n", o);
    memory[o] = (MEMTYPE)count;
    int n = 0;
    while (n < count) {
        int w = *fp++;
        if (w == SDROM) {
            fp++;
            continue;
        }
        if (!(w & 0x8000))
            continue;  // a type word
        SYMTAB_ENTRY* e = entry_of(cur_segment, w);
        memory[o + 1 + 2 * n] = (MEMTYPE)(w & 0x7fff);
        memory[o + 2 + 2 * n] = (MEMTYPE)e->value << 16 | e->info;
        e->value = 0;
        n++;
    }
    uint64_t before = cur_segment->bind_gen;
    seg_symbols_rebound(cur_segment);
    slfn_gens[slfn_depth] = {cur_segment, before, cur_segment->bind_gen, 0};
    slfn_blocks[slfn_depth++] = o;
    return (int)(fp - formals);
}

int slfn_level(void) { return slfn_depth; }

void slfn_reset(void) { slfn_depth = 0; }

void slfn_bound(void)
{
    KV_ASSERT(slfn_depth > 0);
    SLFN_GENS& g = slfn_gens[slfn_depth - 1];
    if (g.seg == cur_segment && g.before != 0 && cur_segment->bind_gen == g.taken + 1)
        g.bound = cur_segment->bind_gen;
}

void restore_slfn_local(int count, bool done)
{
    KV_ASSERT(slfn_depth > 0);
    const SLFN_GENS g = slfn_gens[slfn_depth - 1];
    int32_t o = slfn_blocks[--slfn_depth];
    if (trace_level >= 4)
        std::fprintf(stderr, "restore_slfn_local: at %d\n", o);
    KV_ASSERT(o > 0 && (int)memory[o] == count);
    // Last saved first: a name listed twice among the formals was saved
    // with its own binding first and unbound the second time, so the
    // binding it had before the call is restored last.
    // The formals are the entries of the segment that saved them, which is
    // not the running one when a jump out of a multi-line FN abandons the
    // evaluation.
    SEGMENT* seg = const_cast<SEGMENT*>(g.seg);
    for (int i = count - 1; i >= 0; i--) {
        int ofs = (int)memory[o + 1 + 2 * i];
        MEMTYPE vi = memory[o + 2 + 2 * i];
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + ofs);
        e->value = (uint16_t)(vi >> 16);
        e->info = (uint16_t)vi;
    }
    if (done && g.bound != 0 && seg == cur_segment && cur_segment->bind_gen == g.bound) {
        cur_segment->bind_gen = g.before;
        cur_bind_gen = g.before;
        return;
    }
    seg_symbols_rebound(seg);
}

void slfn_params(const uint16_t* formals, int count)
{
    int used = save_slfn_local(formals, count);
    pass_param(nullptr, formals, count);
    (void)used;
}

// ---- declarations -------------------------------------------------------------------

// Constant bounds of the main program: after 0x916, each bound n or 0 m for
// -m, lower and upper separated by 0x91c, bounds by 0x91f, ended by 0x922.
static int const_bound(const uint16_t*& p)
{
    int w = *p++;
    if (w == 0)
        return -(int)*p++;
    return w;
}

static int const_bounds(const uint16_t*& p, int32_t* pairs, int err)
{
    int nb = 0;
    for (;;) {
        int a = const_bound(p);
        int lo, hi;
        if (*p == KW_BOUND_COLON) {
            p++;
            lo = a;
            hi = const_bound(p);
        } else {
            lo = option_base > 0 ? 1 : 0;
            hi = a;
        }
        int64_t count = (int64_t)hi - lo + 1;
        if (count < 1)
            raise_error(err);
        KV_ASSERT(nb < 6);
        pairs[2 * nb] = lo;
        pairs[2 * nb + 1] = (int32_t)count;
        nb++;
        int w = *p++;
        if (w == KW_BOUND_RPAREN)
            return nb;
        KV_ASSERT(w == KW_BOUND_COMMA);
    }
}

int eval_bounds(int32_t* pairs, int err)
{
    int nb = 0;
    for (;;) {
        RES r;
        int d = xpxa_eval(&r);
        int32_t lo, hi;
        if (d == KW_COLON) {
            lo = mkint(&r);
            d = xpxa_eval(&r);
            hi = mkint(&r);
        } else {
            lo = option_base > 0 ? 1 : 0;
            hi = mkint(&r);
        }
        int64_t count = (int64_t)hi - lo + 1;
        if (count < 1 || count > INT32_MAX)
            raise_error(err);
        KV_ASSERT(nb < 6);
        pairs[2 * nb] = lo;
        pairs[2 * nb + 1] = (int32_t)count;
        nb++;
        if (d == KW_RPAREN)
            break;
        KV_ASSERT(d == KW_COMMA);
    }
    return nb;
}

// Expression bounds of a subprogram: after 0x90a, expressions ended by the
// colon, COMMA and RPAREN delimiters.
static int expr_bounds(const uint16_t*& p, int32_t* pairs)
{
    line = (uint16_t*)p;
    int nb = eval_bounds(pairs, 15);
    p = line;
    return nb;
}

static int expr_length(const uint16_t*& p)
{
    line = (uint16_t*)p;
    RES r;
    int d = xpxa_eval(&r);
    KV_ASSERT(d == KW_RBRACKET);
    int32_t n = mkint(&r);
    p = line;
    if (n < 1)
        raise_error(ERR_BAD_BOUNDS);
    return n;
}

static int kind_type(int kind, int cls)
{
    if (kind == VT_STRING)  // DIM
        return cls == VT_STRING ? VT_STRING : VT_REAL;
    return kind;
}

// An object item of a declaration: AS or ':' with the type and the name
// (one instance), or STRUCT and the name (no storage yet).
static void decl_object(SEGMENT* seg, const uint16_t*& p, int form)
{
    CLS* c = nullptr;
    if (form != KW_STRUCT) {
        c = cls_find_by_id(seg, *p++, 1);
        if (!c)
            raise_error(ERR_UNDEFINED_TYPE);
    }
    SYMTAB_ENTRY* e = entry_of(seg, *p++);
    KV_ASSERT(sym_ptype(e->info) == VT_UTYPE);
    if (e->value != 0)
        raise_error(ERR_REDECLARED);
    if (c) {
        need_slot();
        cls_bind_object(e, allocate_class(c, 0, nullptr));
    }
}

// One declaration statement (kind: STRING for DIM, else the numeric type).
static void decl_vars(SEGMENT* seg, const uint16_t* p, int kind)
{
    for (;;) {
        int w = *p++;
        if (w == KW_AS || w == KW_TYPE_COLON || w == KW_STRUCT) {
            decl_object(seg, p, w);
            w = *p++;
            if (w == EOL)
                return;
            KV_ASSERT(w == KW_DECL_SEP);
            continue;
        }
        SYMTAB_ENTRY* e = entry_of(seg, w);
        if (e->value != 0)
            raise_error(ERR_REDECLARED);
        int type = kind_type(kind, sym_ptype(e->info));
        int32_t pairs[12];
        int dims = 0;
        int maxlen = def_str_sz;
        // Constant bounds (the main program) and expression bounds (a
        // subprogram) are told apart by their opening word.
        if (*p == KW_BOUND_LPAREN) {
            p++;
            dims = const_bounds(p, pairs, 16);
        } else if (*p == KW_DIM_LPAREN) {
            p++;
            dims = expr_bounds(p, pairs);
        }
        if (*p == KW_DECL_LEN) {
            p++;
            maxlen = *p++;
            if (maxlen < 1)
                raise_error(ERR_BAD_DIMENSIONS);
        } else if (*p == KW_DIM_LBRACKET) {
            p++;
            maxlen = expr_length(p);
        }
        int slot = alloc_var(e, type, dims, pairs, type == VT_STRING ? maxlen : 0);
        bind_symbol(seg, e, slot, type, dims);
        w = *p++;
        if (w == EOL)
            return;
        KV_ASSERT(w == KW_DECL_SEP);
    }
}

// The type words of COM lists.
static bool com_type_word(const uint16_t*& p, int* type)
{
    switch (*p) {
    case KW_DECL_REAL: *type = VT_REAL; p++; return true;
    case KW_DECL_INTEGER: *type = VT_INTEGER; p++; return true;
    case KW_DECL_SHORT: *type = VT_SHORT; p++; return true;
    case SDROM:
        if (p[1] == KW_DECL_DINTEGER) {
            *type = VT_DINTEGER;
            p += 2;
            return true;
        }
        return false;
    }
    return false;
}

static int com_pos = 1;    // cell where the next COM item is expected
static int com_file = 0;   // next system file slot for a COM file number

static void com_filenum(int n, int sub)
{
    KV_ASSERT(n >= 1 && n <= 10);
    if (!bind_filenum_hook)
        raise_error(ERR_KEYWORD);  // no file table in this build
    int s = bind_filenum_hook(n, com_file, sub ? 2 : 1);
    if (s < 0)
        raise_error(-s);
    com_file = s + 1;
}

// An object in the main program's COM list: the object stored at the COM
// position is kept when it links to the class (its class cell then names
// this program's record), else fresh storage is allocated.
static void com_object(SEGMENT* seg, const uint16_t*& p)
{
    CLS* c = cls_find_by_id(seg, *p++, 1);
    if (!c)
        raise_error(ERR_UNDEFINED_TYPE);
    SYMTAB_ENTRY* e = entry_of(seg, *p++);
    KV_ASSERT(sym_ptype(e->info) == VT_UTYPE);
    if (e->value != 0)
        raise_error(ERR_REDECLARED);
    need_slot();
    if (heap.com != 0 && com_pos < heap.com) {
        MEMTYPE h = memory[com_pos];
        int diag = 0;
        int32_t r = -1;
        if (var_type(h) == VT_UTYPE && var_dims(h) == 0 && !(h & VAR_INDIRECT)) {
            r = link_class(c, com_pos + 3, &diag);
            if (r >= 0 && (int64_t)memory[com_pos + 1] != 3 + (int64_t)r)
                r = -1;
        }
        if (r < 0 && trace_level >= 4)
            std::fprintf(stderr, "alloc_com: link_class returned %d (%d)\n", r, diag);
        if (r >= 0 && heap.avail >= 3 + r) {
            if (trace_level >= 4)
                std::fprintf(stderr, "alloc_com: memp=%u, ip=%u, vp=%u\n", (unsigned)com_pos,
                             (unsigned)com_pos + 2, (unsigned)com_pos + 3);
            memory[com_pos + 2] = c->handle;
            heap.used += 3 + r;
            heap.avail -= 3 + r;
            cls_bind_object(e, com_pos);
            com_pos += 3 + r;
            return;
        }
        heap.com = 0;
    }
    cls_bind_object(e, allocate_class(c, 0, nullptr));
    com_pos = heap.used;
}

static void alloc_com(SEGMENT* seg, const uint16_t* p)
{
    int deftype = VT_REAL;
    for (;;) {
        com_type_word(p, &deftype);
        int w = *p++;
        if (w == KW_COM_FILE) {
            com_filenum(*p++, 0);
        } else if (w == KW_AS || w == KW_TYPE_COLON) {
            com_object(seg, p);
        } else {
            SYMTAB_ENTRY* e = entry_of(seg, w);
            int type = deftype;
            if (sym_ptype(e->info) == VT_STRING) {
                type = VT_STRING;
                deftype = VT_REAL;
            }
            if (e->value != 0)
                raise_error(ERR_REDECLARED);
            int32_t pairs[12];
            int dims = 0, maxlen = def_str_sz;
            if (*p == KW_BOUND_LPAREN) {
                p++;
                dims = const_bounds(p, pairs, 16);
            }
            if (*p == KW_DECL_LEN) {
                p++;
                maxlen = *p++;
                if (maxlen < 1)
                    raise_error(ERR_BAD_DIMENSIONS);
            }
            if (type != VT_STRING)
                maxlen = 0;
            int64_t cells = var_cells(type, dims, pairs, maxlen);
            bool reused = false;
            if (heap.com != 0 && com_pos < heap.com) {
                MEMTYPE h = memory[com_pos];
                if (var_type(h) == type && var_dims(h) == dims && !(h & VAR_INDIRECT) &&
                    stored_cells(com_pos) == cells &&
                    (type != VT_STRING || (int)memory[com_pos + (dims ? 2 : 1)] == maxlen) &&
                    heap.avail >= cells) {
                    if (trace_level >= 4)
                        std::fprintf(stderr, "alloc_com: memp=%u, ip=%u, vp=%u\n", (unsigned)com_pos, 0u, 0u);
                    need_slot();
                    int32_t ofs = com_pos;
                    heap.used += (int32_t)cells;
                    heap.avail -= (int32_t)cells;
                    if (dims) {
                        int32_t pc = ofs + 2 + (type == VT_STRING ? 1 : 0);
                        for (int i = 0; i < 2 * dims; i++)
                            memory[pc + i] = (MEMTYPE)pairs[i];
                    }
                    bind_symbol(seg, e, add_var(ofs), type, dims);
                    com_pos += (int)cells;
                    reused = true;
                } else {
                    heap.com = 0;
                }
            }
            if (!reused) {
                int slot = alloc_var(e, type, dims, pairs, maxlen);
                bind_symbol(seg, e, slot, type, dims);
                com_pos = heap.used;
            }
        }
        w = *p++;
        if (w == EOL)
            return;
        KV_ASSERT(w == KW_DECL_SEP);
    }
}

static void com_sub(SEGMENT* seg, const uint16_t* p)
{
    int deftype = VT_REAL;
    for (;;) {
        com_type_word(p, &deftype);
        int w = *p++;
        if (w == KW_COM_FILE) {
            com_filenum(*p++, 1);
        } else if (w == KW_AS || w == KW_TYPE_COLON) {
            p++;  // the type: the main program's COM holds the object
            SYMTAB_ENTRY* e = entry_of(seg, *p++);
            if (com_pos >= heap.com || var_type(memory[com_pos]) != VT_UTYPE)
                raise_error(ERR_SUB_COM);
            if (e->value != 0)
                raise_error(ERR_REDECLARED);
            need_slot();
            e->value = (uint16_t)add_var(com_pos);
            e->info = (uint16_t)(0x8000 | var_dims(memory[com_pos]) << 9 | (e->info & 0x1ff));
            seg_symbols_rebound(seg);
            com_pos += (int)stored_cells(com_pos);
        } else {
            SYMTAB_ENTRY* e = entry_of(seg, w);
            int type = deftype;
            if (sym_ptype(e->info) == VT_STRING) {
                type = VT_STRING;
                deftype = VT_REAL;
            }
            // The declared shape is the main program's; skip it.
            if (*p == KW_BOUND_LPAREN) {
                while (*p++ != KW_BOUND_RPAREN)
                    ;
            }
            if (*p == KW_ALLDIMS || *p == KW_NOLEN)
                p++;
            if (*p == KW_DECL_LEN)
                p += 2;
            if (com_pos >= heap.com || var_type(memory[com_pos]) != type)
                raise_error(ERR_SUB_COM);
            if (e->value != 0)
                raise_error(ERR_REDECLARED);
            need_slot();
            int dims = var_dims(memory[com_pos]);
            bind_symbol(seg, e, add_var(com_pos), type, dims);
            com_pos += (int)stored_cells(com_pos);
        }
        w = *p++;
        if (w == EOL)
            return;
        KV_ASSERT(w == KW_DECL_SEP);
    }
}

// One member line of a TYPE: each item becomes a member definition of c,
// with constant bounds (the main program) or expression bounds.
static void decl_member(SEGMENT* seg, CLS* c, const uint16_t* p, int kind)
{
    for (;;) {
        int w = *p++;
        SYMTAB_ENTRY* e = entry_of(seg, w);
        int type = kind_type(kind, sym_ptype(e->info));
        int err = 0;
        CLS_MEMBER* m = cls_add_member_by_id(c, seg, w, &err);
        if (!m)
            raise_error(err);
        m->type = type;
        m->maxlen = type == VT_STRING ? def_str_sz : 0;
        if (*p == KW_BOUND_LPAREN) {
            p++;
            m->dims = const_bounds(p, m->pairs, 16);
        } else if (*p == KW_DIM_LPAREN) {
            p++;
            m->dims = expr_bounds(p, m->pairs);
        }
        if (*p == KW_DECL_LEN) {
            p++;
            int n = *p++;
            if (n < 1)
                raise_error(ERR_BAD_DIMENSIONS);
            if (type == VT_STRING)
                m->maxlen = n;
        } else if (*p == KW_DIM_LBRACKET) {
            p++;
            int n = expr_length(p);
            if (type == VT_STRING)
                m->maxlen = n;
        }
        w = *p++;
        if (w == EOL)
            return;
        KV_ASSERT(w == KW_DECL_SEP);
    }
}

// A TYPE definition: checks the member lines, creates the class with its
// members and links it into the program's class list (define_type_hook, when
// set, takes the definition instead). Returns the END TYPE line.
static const uint16_t* define_type(SEGMENT* seg, const uint16_t* ln, int exported)
{
    const uint16_t* p = stmt_operands(ln);
    int name = *p++;
    int base = 0;
    if (*p == KW_TX_EXTENDS) {
        p++;
        base = *p++;
    }
    KV_ASSERT(sym_ptype(entry_of(seg, name)->info) == VT_UTYPE);
    const uint16_t* end = seg->code + seg->codesz;
    const uint16_t* l = ln + ln_length(ln);
    for (; l < end; l += ln_length(l)) {
        KV_ASSERT(ln_length(l) >= 3);
        int c = line_stmt_code(l);
        if (c == KW_END_TYPE)
            break;
        if (c == KW_BANG || c == KW_REM)
            continue;
        if (c == KW_TYPE || c == KW_EXPORT_TYPE)
            raise_error(ERR_NESTED_TYPE);
        if (c == KW_DIM) {
            int w = stmt_operands(l)[0];
            if (w == KW_AS || w == KW_TYPE_COLON)
                raise_error(ERR_NESTED_TYPE);
            continue;
        }
        if (c == KW_INTEGER || c == KW_REAL || c == KW_SHORT || c == KW_DINTEGER)
            continue;
        raise_error(ERR_TYPE_STATEMENT);
    }
    if (l >= end)
        raise_error(ERR_TYPE_DEFINITION);
    if (define_type_hook) {
        if (int e = define_type_hook(seg, name, base, exported))
            raise_error(e);
        return l;
    }
    char tname[40];
    symid_to_text(seg, (uint16_t)name, tname);
    CLS** list = cls_def_list();
    for (CLS* old = *list; old; old = old->next)
        if (std::strcmp(old->name, tname) == 0)
            raise_error(ERR_REDECLARED);
    CLS* c = cls_new(tname, seg, base, exported);
    // A member error frees the class before it is raised.
    struct guard {
        CLS* c;
        ~guard() { if (c) cls_delete(c); }
    } g{c};
    for (const uint16_t* m = ln + ln_length(ln); m < l; m += ln_length(m)) {
        int k = line_stmt_code(m);
        if (k == KW_BANG || k == KW_REM)
            continue;
        int kind = k == KW_DIM ? VT_STRING : k == KW_INTEGER ? VT_INTEGER : k == KW_REAL ? VT_REAL
                 : k == KW_SHORT ? VT_SHORT : VT_DINTEGER;
        decl_member(seg, c, stmt_operands(m), kind);
    }
    g.c = nullptr;
    cls_referenced(c);
    c->next = *list;
    *list = c;
    return l;
}

int class_file_types(SEGMENT* seg, const char* fname)
{
    int saved_base = option_base;
    option_base = -1;
    // The classes of a class file belong to the program, not to the call
    // that happened to load it.
    cls_to_program = 1;
    struct restore {
        int b;
        ~restore() { option_base = b; cls_to_program = 0; }
    } keep{saved_base};
    if (!seg->code)
        return 0;
    const uint16_t* end = seg->code + seg->codesz;
    for (const uint16_t* ln = seg->code; ln < end; ln += ln_length(ln)) {
        KV_ASSERT(ln_length(ln) >= 3);
        int c = line_stmt_code(ln);
        if (c == KW_BANG || c == KW_REM)
            continue;
        if (c == KW_OPTION_BASE) {
            if (option_base >= 0)
                raise_error(ERR_OPTION_BASE);
            option_base = stmt_operands(ln)[0];
        } else if (c == KW_TYPE || c == KW_EXPORT_TYPE) {
            if (option_base < 0)
                option_base = 0;
            CLS* before = l_class_def;
            ln = define_type(seg, ln, c == KW_EXPORT_TYPE);
            if (l_class_def != before) {
                l_class_def->exported = c == KW_EXPORT_TYPE;
                std::free(l_class_def->fname);
                l_class_def->fname = strdup(fname);
                if (!l_class_def->fname)
                    raise_error(ERR_MEMORY);
                l_class_def->def_seg = nullptr;  // the segment goes; the record stays
            }
        } else {
            raise_error(ERR_TYPE_STATEMENT);
        }
    }
    return 0;
}

void prerun_scan(SEGMENT* seg)
{
    option_base = -1;
    com_pos = 1;
    com_file = 0;
    int main = seg == root_segment;
    if (main) {
        // The classes of a previous program give way to this program's TYPE
        // definitions; objects kept in COM are linked to them again.
        if (!define_type_hook)
            cls_free_list(&l_class_def);
        heap.used = 1;
        heap.avail = heap.size - heap.used - heap.temp;
        heap.v_used = 1;
        heap.v_avail = heap.v_size - 1 - heap.v_temp;
    }
    if (!seg->code)
        return;
    const uint16_t* end = seg->code + seg->codesz;
    for (const uint16_t* ln = seg->code; ln < end; ln += ln_length(ln)) {
        KV_ASSERT(ln_length(ln) >= 3);
        int c = line_stmt_code(ln);
        if (c == KW_COM) {
            if (option_base < 0)
                option_base = 0;
        } else if (c == KW_OPTION_BASE) {
            if (option_base >= 0)
                raise_error(ERR_OPTION_BASE);
            option_base = stmt_operands(ln)[0];
        } else if (c == KW_TYPE || c == KW_EXPORT_TYPE) {
            if (option_base < 0)
                option_base = 0;
            ln = define_type(seg, ln, c == KW_EXPORT_TYPE);
        }
    }
    for (const uint16_t* ln = seg->code; ln < end; ln += ln_length(ln)) {
        if (line_stmt_code(ln) == KW_COM) {
            if (main)
                alloc_com(seg, stmt_operands(ln));
            else
                com_sub(seg, stmt_operands(ln));
        }
    }
    if (main) {
        heap.com = heap.used;
        // Slots a previous program held for its COM files and this one
        // does not are given up.
        if (release_com_files_hook)
            release_com_files_hook(com_file);
    }
}

void prerun_decls(SEGMENT* seg)
{
    option_base = -1;
    if (!seg->code) {
        option_base = 0;
        return;
    }
    int main = seg == root_segment;
    const uint16_t* end = seg->code + seg->codesz;
    const uint16_t* ln = seg->code;
    if (!main)
        ln += ln_length(ln);
    int in_type = 0;
    for (; ln < end; ln += ln_length(ln)) {
        KV_ASSERT(ln_length(ln) >= 3);
        if (ln[2] & 0x8000) {
            SYMTAB_ENTRY* e = entry_of(seg, ln[2]);
            if (e->value != 0xffff)
                raise_error(ERR_REDECLARED);
            e->value = (uint16_t)(ln - seg->code);
        }
        int c = line_stmt_code(ln);
        if (in_type) {
            if (c == KW_END_TYPE)
                in_type = 0;
            continue;
        }
        switch (c) {
        case KW_TYPE:
        case KW_EXPORT_TYPE:
            in_type = 1;
            break;
        case KW_DEF_FN: {
            SYMTAB_ENTRY* e = entry_of(seg, stmt_operands(ln)[0]);
            if (e->value != 0xffff)
                raise_error(ERR_REDECLARED);
            e->value = (uint16_t)(ln - seg->code);
            break;
        }
        case KW_OPTION_BASE:
            if (option_base >= 0)
                raise_error(ERR_OPTION_BASE);
            option_base = stmt_operands(ln)[0];
            break;
        case KW_DIM:
        case KW_INTEGER:
        case KW_REAL:
        case KW_SHORT:
        case KW_DINTEGER: {
            if (option_base < 0)
                option_base = 0;
            int kind = c == KW_DIM ? VT_STRING : c == KW_INTEGER ? VT_INTEGER : c == KW_REAL ? VT_REAL
                     : c == KW_SHORT ? VT_SHORT : VT_DINTEGER;
            decl_vars(seg, stmt_operands(ln), kind);
            break;
        }
        }
    }
    if (option_base < 0)
        option_base = 0;
}

// ---- entering a segment ---------------------------------------------------------

// Whether the scans of a subprogram segment find nothing to do but
// declarations of numeric scalars: no COM, OPTION BASE, TYPE, DEF FN or
// label after its first line, and no declaration but of numeric scalars
// (INTEGER J, REAL X, DIM N: no bounds, no string, no object), each named
// once and not on the first line (a formal, which the scan finds bound),
// at most DECL_PLAN_MAX of them. Such a segment (most are) is entered
// without walking its code, its declarations made from their plan, which
// is remembered per segment while seg_code_gen stays the same: every edit,
// move, load and unload of code changes it.
struct PLAIN_MEMO {
    const SEGMENT* seg;
    uint32_t gen;
    bool plain;
    DECL_PLAN decls;
};
static PLAIN_MEMO plain_memo[16];
static uint64_t first_use_epochs = 0;

// The items of the declaration statement of kind (STRING for DIM, else the
// numeric type) on line ln of seg added to the plan d: false when one is
// not a numeric scalar the plan can make.
static bool decl_line_planned(const SEGMENT* seg, const uint16_t* ln, int kind, DECL_PLAN& d)
{
    const uint16_t* first = seg->code;
    const uint16_t* first_end = first + ln_length(first);
    for (const uint16_t* p = stmt_operands(ln);;) {
        const unsigned w = *p++;
        if (!(w & 0x8000))
            return false;  // an object (AS, ':' or STRUCT)
        const unsigned ofs = w & 0x7fff;
        if (ofs + 2 > (unsigned)seg->symsz)
            return false;
        const int c = sym_ptype(((const SYMTAB_ENTRY*)(seg->symtab + ofs))->info);
        if (c < 3 || c > 7 || c == VT_STRING)
            return false;
        const int type = kind_type(kind, c);
        const unsigned next = *p++;
        if ((next != KW_DECL_SEP && next != EOL) || d.n == DECL_PLAN_MAX || !is_own_class(type))
            return false;  // bounds or a length follow, or too many
        for (int i = 0; i < d.n; i++)
            if (d.item[i].ofs == ofs)
                return false;
        for (const uint16_t* q = first; q < first_end; q++)
            if (*q == w)
                return false;
        d.item[d.n].ofs = (uint16_t)ofs;
        d.item[d.n].cls = (uint8_t)type;
        d.n++;
        d.cells = (int16_t)(d.cells + own_cells(type));
        if (next == EOL)
            return true;
    }
}

static __attribute__((noinline)) const PLAIN_MEMO& plain_segment_found(const SEGMENT* seg, PLAIN_MEMO& m)
{
    bool plain = seg->code != nullptr;
    DECL_PLAN decls;
    const uint16_t* end = seg->code + seg->codesz;
    for (const uint16_t* ln = seg->code; plain && ln < end; ln += ln_length(ln)) {
        KV_ASSERT(ln_length(ln) >= 3);
        if (ln != seg->code && (ln[2] & 0x8000))
            plain = false;
        const int c = line_stmt_code(ln);
        switch (c) {
        case KW_DIM:
        case KW_INTEGER:
        case KW_REAL:
        case KW_SHORT:
        case KW_DINTEGER:
            if (ln == seg->code || seg == root_segment)
                plain = false;
            else
                plain = decl_line_planned(seg, ln, c == KW_DIM ? VT_STRING : c == KW_INTEGER ? VT_INTEGER
                                                   : c == KW_REAL ? VT_REAL : c == KW_SHORT ? VT_SHORT
                                                   : VT_DINTEGER, decls);
            break;
        case KW_COM:
        case KW_OPTION_BASE:
        case KW_TYPE:
        case KW_EXPORT_TYPE:
        case KW_DEF_FN:
            if (ln != seg->code)
                plain = false;
            else if (c != KW_DEF_FN)
                plain = false;
            break;
        }
    }
    m.seg = seg;
    m.gen = seg_code_gen;
    m.plain = plain;
    m.decls = plain ? decls : DECL_PLAN{};
    return m;
}

static inline __attribute__((always_inline)) const PLAIN_MEMO& plain_memo_of(const SEGMENT* seg)
{
    PLAIN_MEMO& m = plain_memo[((uintptr_t)seg >> 4) & 15];
    if (m.seg == seg && m.gen == seg_code_gen) [[likely]]
        return m;
    return plain_segment_found(seg, m);
}

static inline __attribute__((always_inline)) bool plain_segment(const SEGMENT* seg)
{
    return plain_memo_of(seg).plain;
}

static const DECL_PLAN& segment_decls(const SEGMENT* seg)
{
    return plain_memo_of(seg).decls;
}

// The declarations of the plan d made as the scans make them, in order:
// each symbol given a number of its own of its class (a redeclared one
// raises 12, no room 2, as there).
static __attribute__((noinline)) void declare_planned(SEGMENT* seg, const DECL_PLAN& d)
{
    for (int i = 0; i < d.n; i++) {
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + d.item[i].ofs);
        if (e->value != 0)
            raise_error(ERR_REDECLARED);
        const int cls = d.item[i].cls;
        const int slot = alloc_var(e, cls, 0, nullptr, 0);
        bind_symbol(seg, e, slot, cls, 0);
    }
}

// The declarations of the plan d of a warm entry, made by its callers once
// enter_ready has given the formals theirs: the symbols still name the
// slots and cells they take again, and each number is built zero there, as
// build_var builds it, where the room was found.
static __attribute__((noinline)) void declare_again(const SEGMENT* seg, const DECL_PLAN& d)
{
    for (int i = 0; i < d.n; i++) {
        const int cls = d.item[i].cls;
        const int n = own_cells(cls);
        const int32_t ofs = heap.used;
        heap.used += n;
        heap.avail -= n;
        memory[ofs] = var_header(cls, 0);
        if (n == 4)
            std::memcpy(memory + ofs + 1, &dec_zero_val, sizeof(DEC));  // (the zero build_var writes)
        else
            memory[ofs + 1] = 0;
        [[maybe_unused]] const int slot = add_var_quick(ofs);
        KV_ASSERT(((const SYMTAB_ENTRY*)(seg->symtab + d.item[i].ofs))->value == slot);
    }
}

// Whether a call binding_ready found ready (r) into seg, which is not
// active, not the main program and has nothing to scan, raises no error
// while entering: the formals given numbers of their own take a slot and
// four cells each (a string result string_result_extra more at most), the
// declarations of its plan theirs, and with less room binding or declaring
// raises 2 at the one that finds none, as enter_segment does it.
static inline __attribute__((always_inline)) bool entry_has_room(const READY_BINDING& r)
{
    const SITE_BINDING* sb = r.sb;
    if (r.vars)
        return !sb->decls.n || (heap.v_avail >= sb->decls.n && heap.avail >= sb->decls.cells);
    int n = r.own;
    // (Numbers of their own alone: a slot and four cells each.)
    if (!sb->rare) [[likely]]
        return heap.v_avail >= n && heap.avail >= 4 * n;
    int64_t extra = 0;
    for (uint32_t strs = sb->strs; strs; strs &= strs - 1) {
        const int k = __builtin_ctz(strs);
        if (sb->f[k].how == BOUND_STRING)
            extra += string_result_extra(r.str[k]);
    }
    // (The declared numbers: their slots, and their cells in place of
    // four each.)
    extra += sb->decls.cells - 4 * sb->decls.n;
    n += sb->decls.n;
    return heap.v_avail >= n && heap.avail >= 4 * n + extra;
}

// Whether the site of r entered seg last and seg's bindings have not
// changed since (its bind_gen is the one that entry gave it), under the
// heap record of then.
static inline __attribute__((always_inline)) bool entry_warm_of(const SITE_BINDING* sb, const SEGMENT* seg)
{
    const FIRST_USES& fu = first_uses_of(seg);
    return sb->warm_gen == seg->bind_gen && sb->warm_used == heap.used && sb->warm_vused == heap.v_used &&
           fu.seg == seg && fu.epoch == sb->warm_epoch && fu.n >= 0 && sb->warm_lost == first_uses_lost;
}

static inline __attribute__((always_inline)) bool entry_warm(const READY_BINDING& r, const SEGMENT* seg)
{
    return entry_warm_of(r.sb, seg);
}

// Whether seg was entered last through another site whose entry
// entry_warm would find warm and which binds every formal as r's site
// binds it: the same variables for those bound to a caller's (their words
// and kept cells), a number or string result of its own for the others
// (the same kinds, as the formals are the same). Such an entry
// left the entries as r's site's own entry would have left them, so r's
// site takes its record of that entry and enters warm (a SUB called from
// several places in turn with the same variables).
static __attribute__((noinline)) bool entry_warm_elsewhere(const READY_BINDING& r, const SEGMENT* seg, int count)
{
    SITE_BINDING* sb = r.sb;
    const FIRST_USES& fu = first_uses_of(seg);
    const SITE_BINDING* o = (const SITE_BINDING*)fu.site;
    if (!o || o == sb || count > PLAN_FORMALS || fu.seg != seg || o->callee != seg || o->formals != sb->formals ||
        o->have != sb->have || o->kept != sb->kept || o->strs != sb->strs || o->typed != sb->typed ||
        o->code_gen != sb->code_gen || !entry_warm_of(o, seg))
        return false;
    // (A formal given a number of its own, a constant's or a value's,
    // holds a number of its own of the formal's class either way, the
    // formals being the same; a string formal is given an
    // indirect string either way.)
    for (uint32_t vars = sb->have; vars; vars &= vars - 1) {
        const int k = __builtin_ctz(vars);
        const auto &f = sb->f[k], &g = o->f[k];
        if (f.value != g.value || f.info != g.info || f.cell != g.cell)
            return false;
    }
    // (A remade formal of a number takes the class of its caller's.)
    for (uint32_t made = sb->strs; made; made &= made - 1) {
        const int k = __builtin_ctz(made);
        if (sb->f[k].how != o->f[k].how || sb->f[k].cls != o->f[k].cls)
            return false;
    }
    sb->warm_gen = o->warm_gen;
    sb->warm_epoch = o->warm_epoch;
    sb->warm_lost = o->warm_lost;
    sb->warm_used = o->warm_used;
    sb->warm_vused = o->warm_vused;
    return true;
}

// The entries of the record fu of first uses from the i-th on reset as a
// new activation resets them and forgotten by the operand memo (an entry
// whose class reset_planned resets apart among them).
static __attribute__((noinline)) void reset_first_uses_from(SEGMENT* seg, const U_MEMO_BASE& mb,
                                                            const FIRST_USES& fu, int i)
{
    uint16_t* t = seg->symtab;
    for (; i < fu.n; i++) {
        reset_planned(seg, (SYMTAB_ENTRY*)(t + fu.ofs[i]));
        u_memo_forget_in(mb, 0x8000 | fu.ofs[i]);
    }
}

// The formals own given a value of their own of a call ready entered warm
// whose site binding remakes some from the caller's results or gives some
// a number of a class other than REAL, in order as they were bound: a
// number of its class again, a string's indirect string naming
// where the caller's result lies now (the operand memo, which keeps no
// string reached indirectly, forgets the formal all the same), a
// reference's indirect number naming the cell it names now (which the memo
// is given). Each takes the slot it took before.
static __attribute__((noinline)) void own_again_with_strings(const READY_BINDING& ready, const SEGMENT* seg,
                                                             uint32_t own)
{
    const SITE_BINDING* sb = ready.sb;
    const uint16_t* t = seg->symtab;
    const U_MEMO_BASE mb = u_memo_base(seg);
    for (; own; own &= own - 1) {
        const int k = __builtin_ctz(own);
        int slot;
        const auto& f = sb->f[k];
        if (sb->strs >> k & 1) {
            const RES* t = ready.str[k];
            if (f.how == BOUND_REF) {
                slot = indirect_var_in_room(f.cls, 0, t->v.cell);
                u_memo_again_in(mb, f.id, f.cls, 0, t->v.cell);
            } else {
                slot = RES_BASETYPE(t->type) == VT_STRING && t->v.s.bofs == 0
                           ? indirect_var_in_room(VT_STRING, t->v.s.plen, t->v.s.cell)
                           : substring_result_var(t);
                u_memo_forget_in(mb, f.id);
            }
        } else {
            slot = own_value_cell_in_room(f.cls, ready.val[k]);
        }
        KV_ASSERT(((const SYMTAB_ENTRY*)(t + symid_offset(sb->f[k].id)))->value == slot);
    }
}

// enter_segment's steps for a call r whose entry has room (entry_has_room):
// no activation to save, no scans (and so no error of theirs to give the
// calling line). warm: entry_warm found so.
static inline __attribute__((always_inline)) void enter_ready(const READY_BINDING& ready, SEGMENT* seg, int count,
                                                              bool warm)
{
    seg->active++;
    if (seg->type != 0 && segment_lru_head != seg)  // (seg_lru_touch's own test)
        seg_lru_touch(seg);
    SITE_BINDING* sb = ready.sb;
    FIRST_USES& fu = first_uses_of(seg);
    if (warm) {
        // The entries are as the site's last entry left them but for those
        // given a variable at their first use, which the record fu names.
        // The reset and the binding change only those back (and the
        // operand memo forgets them); every formal gets the words it has, a
        // number of its own the same slot and cells, as the heap record is
        // the one of then. So seg keeps its bind_gen and what was found
        // under it. The calls made from seg's code see a new activation in
        // its act_gen: their site bindings may name the variables of its
        // locals.
        const U_MEMO_BASE mb = u_memo_base(seg);
        uint16_t* t = seg->symtab;
        for (int i = 0, n = fu.n; i < n; i++) {
            const unsigned ofs = fu.ofs[i];
            SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(t + ofs);
            const uint16_t info = e->info;
            const uint16_t keep = reset_keep[info >> 12];
            if (!keep) [[unlikely]] {
                reset_first_uses_from(seg, mb, fu, i);
                break;
            }
            e->value = 0;
            e->info = info & keep;
            u_memo_first_in(mb, 0x8000 | ofs);
        }
        fu.n = 0;
        unbind_filenums_now();
        seg_check(cur_segment);
        const uint32_t own = ready.vars ? 0 : sb->kept & ((1u << count) - 1);
        if (own & (sb->strs | sb->typed)) [[unlikely]] {
            own_again_with_strings(ready, seg, own);
        } else {
            // Each takes the slot and cells it took the time before, at the
            // top of the permanent part: the room was found for them all
            // (entry_has_room).
            for (uint32_t todo = own; todo; todo &= todo - 1) {
                const int k = __builtin_ctz(todo);
                const int slot = real_value_cell_in_room(ready.val[k]);
                KV_ASSERT(((const SYMTAB_ENTRY*)(t + symid_offset(sb->f[k].id)))->value == slot);
            }
        }
        line += count;
        saved_count = 0;
        seg->act_gen++;
    } else {
        const int32_t used = heap.used, vused = heap.v_used;
        reset_symtab(seg, sb, count);
        unbind_filenums_now();
        bind_ready(ready, seg, count);
        if (sb->decls.n)
            declare_planned(seg, sb->decls);
        fu.seg = seg;
        fu.epoch = ++first_use_epochs;
        fu.n = 0;
        fu.site = sb;
        sb->warm_gen = seg->bind_gen;
        sb->warm_epoch = fu.epoch;
        sb->warm_lost = first_uses_lost;
        sb->warm_used = used;
        sb->warm_vused = vused;
    }
    seg_make_current_call(seg);
    option_base = 0;
    com_pos = 1;
    com_file = 0;
}

bool enter_segment_ready(SEGMENT* seg, const uint16_t* formals, int count)
{
    seg_check(seg);
    if (seg->active != 0 || seg == root_segment || !plain_segment(seg))
        return false;
    READY_BINDING ready;
    if (!binding_ready(ready, seg, formals, count))
        return false;
    if (!entry_has_room(ready)) {
        site_ready = ready.sb;  // (for enter_segment to find again)
        return false;
    }
    const bool warm = entry_warm(ready, seg) || entry_warm_elsewhere(ready, seg, count);
    enter_ready(ready, seg, count, warm);
    if (warm && ready.sb->decls.n)
        declare_again(seg, ready.sb->decls);
    return true;
}

__attribute__((noinline)) bool enter_segment_bare(SEGMENT* seg, const uint16_t* formals, const CALL_HINT& h)
{
    const SEGMENT* from = cur_segment;
    if (trace_level >= 4 || trace_vars_hook || !h.plain)
        return false;
    seg_check(seg);
    if (seg->active != 0 || seg == root_segment)
        return false;
    site_ready = nullptr;
    // The site's record of its entries: one without formals, whose
    // binding has nothing to hold on to.
    SITE_BINDING* sb = (SITE_BINDING*)h.sb;
    READY_BINDING ready;
    ready.sb = sb;
    ready.vars = true;
    ready.own = 0;
    bool warm = false;
    if (sb->args == line && sb->caller == from && sb->code_gen == seg_code_gen && sb->formals == formals &&
        sb->callee == seg && (sb->have | sb->kept) == 0) {
        warm = entry_warm(ready, seg) || entry_warm_elsewhere(ready, seg, 0);
    } else {
        site_binding_made(sb, line, formals, seg, from, ANY_ACTIVATION);
    }
    if (!warm)
        sb->warm_gen = 0;
    if (!entry_has_room(ready))
        return false;
    enter_ready(ready, seg, 0, warm);
    if (warm && sb->decls.n)
        declare_again(seg, sb->decls);
    return true;
}

// The call call_ready or fn_call_ready found ready, for call_enter.
static READY_BINDING call_again;

void call_site_hint(CALL_HINT& h, const SEGMENT* seg, const uint16_t* args)
{
    h.sb = &site_bindings[code_pos_slot(args, SITE_BINDING_BITS)];
    // (A site of a segment's own SUB or FN, a recursive call, is never
    // entered so: it is told by the same word.)
    h.plain = plain_segment(seg) && seg != cur_segment;
}

static inline __attribute__((always_inline)) bool call_ready_in(SEGMENT* seg, const uint16_t* formals, int count,
                                                                const CALL_HINT& h)
{
    // save_params' test of the site binding: the argument words bound
    // last under the same bindings of the caller's symbols, every symbol
    // argument from a variable with storage (none lacks storage, nothing
    // is recorded for a callee of its own). The site's hint names the
    // record the words take and tells whether seg has anything to scan.
    const SEGMENT* from = cur_segment;
    if (trace_level >= 4 || trace_vars_hook)
        return false;
    SITE_BINDING* sb = (SITE_BINDING*)h.sb;
    if (sb->args != line || sb->caller != from || sb->code_gen != seg_code_gen || sb->sym_gen != sym_bind_gen ||
        sb->caller_gen != from->bind_gen || (sb->vars & ~sb->have) != 0 || sb->formals != formals ||
        sb->callee != seg)
        return false;
    if (sb->caller_act != from->act_gen && sb->caller_act != ANY_ACTIVATION && !args_bound_as_before(sb, from, line))
        return false;
    KV_ASSERT(seg->magic == SEGMENT_MAGIC);  // (seg_check's, in line: seg is the site's)
    if (seg->active != 0 || seg == root_segment || !h.plain)
        return false;
    READY_BINDING& r = call_again;
    // binding_ready's test, where the argument words are the ones the site
    // binding was made from: the code they lie in is unchanged since.
    const uint32_t all = (1u << count) - 1;
    if (sb->have == all) {
        r.vars = true;
    } else {
        if ((sb->have | sb->kept) != all)
            return false;
        KV_ASSERT(count <= PLAN_FORMALS);
        int own = 0;
        if (sb->rare) [[unlikely]] {
            own = own_ready_with_strings(r, sb, sb->kept & all);
            if (own < 0)
                return false;
        } else {
            for (uint32_t todo = sb->kept & all; todo; todo &= todo - 1) {
                const int k = __builtin_ctz(todo);
                const auto& f = sb->f[k];
                own++;
                if (!value_ready(r, sb, k, f.aw))
                    return false;
            }
        }
        r.vars = false;
        r.own = own;
    }
    r.sb = sb;
    if (!entry_has_room(r))
        return false;
    return entry_warm(r, seg) || entry_warm_elsewhere(r, seg, count);
}

// One copy of the test and of the entry for each kind of call, each in
// line where its one caller calls it (kept apart, not merged as the same
// code, where the compiler would merge them).
#if defined(__GNUC__) && !defined(__clang__)
#define CALL_COPY __attribute__((no_icf))
#else
#define CALL_COPY
#endif
CALL_COPY bool call_ready(SEGMENT* seg, const uint16_t* formals, int count, const CALL_HINT& h)
{
    return call_ready_in(seg, formals, count, h);
}

CALL_COPY void call_enter(SEGMENT* seg, int count)
{
    site_ready = nullptr;
    enter_ready(call_again, seg, count, true);
    if (call_again.sb->decls.n) [[unlikely]]
        declare_again(seg, call_again.sb->decls);
}

CALL_COPY bool fn_call_ready(SEGMENT* seg, const uint16_t* formals, int count, const CALL_HINT& h)
{
    return call_ready_in(seg, formals, count, h);
}

CALL_COPY void fn_call_enter(SEGMENT* seg, int count)
{
    site_ready = nullptr;
    enter_ready(call_again, seg, count, true);
    if (call_again.sb->decls.n) [[unlikely]]
        declare_again(seg, call_again.sb->decls);
}

void enter_segment(SEGMENT* seg, const uint16_t* formals, int count)
{
    seg_check(seg);
    // Entering the main program starts a run: no ON ERROR handler is armed
    // before the program arms one.
    if (seg == root_segment)
        on_error_rec.token = 0;
    if (seg->active != 0)
        save_symtab(seg);
    seg->active++;
    seg_lru_touch(seg);
    // A call that binds as it bound last writes its formals' words whole:
    // the reset leaves them to it.
    READY_BINDING ready;
    if (formals && count && binding_ready(ready, seg, formals, count))
        reset_symtab(seg, ready.sb, count);
    else
        init_symtab(seg);
    // The segment starts with none of the ten file numbers bound; the
    // caller's table was saved with its call environment. (Done here and
    // not in init_symtab, which also prepares class files loaded while a
    // program runs and must not unbind that program's files.)
    unbind_filenums_now();
    if (ready.sb)
        bind_ready(ready, seg, count);
    else if (formals && count)
        pass_param(seg, formals, count);
    SEGMENT* caller = cur_segment;
    seg_make_current(seg);
    // Errors of the scans belong to the calling line and its segment.
    struct restore_err {
        SEGMENT* saved;
        ~restore_err() { err_segment = saved; }
    } keep{err_segment};
    err_segment = caller;
    // The scans evaluate bounds with the token pointer; the caller's
    // position is kept.
    if (const PLAIN_MEMO& m = plain_memo_of(seg); seg != root_segment && m.plain) {
        // What the scans leave after such a segment.
        if (m.decls.n)
            declare_planned(seg, m.decls);
        option_base = 0;
        com_pos = 1;
        com_file = 0;
    } else {
        uint16_t* saved_line = line;
        prerun_scan(seg);
        prerun_decls(seg);
        line = saved_line;
    }
}
