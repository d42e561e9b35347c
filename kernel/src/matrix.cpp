// MAT statements and the array functions SUM, ROW and COL.
//
// The MAT code is followed by a kind word, the target array and the source
// by kind:
//   0 target, source                        MAT A = B
//   1 target, scalar, operator, source      MAT A = (n) op B
//   2 target, source, operator, scalar      MAT A = B op (n)
//   3 target, source, operator, source      MAT A = B op C element by element
//   4 target, source, "*", source           matrix product (not supported)
//   5 target, CON/ZER/IDN [bounds]          initialisation
//   6 target, CSUM/RSUM/TRN/INV, source     column and row sums
//   7 target, scalar                        MAT A = (value)
//   8 target, function, source              MAT A = f(B)
// Arrays are symbol words, temporaries, or member chains (.A, THIS.A,
// Obj.Sub.A) whose results number on through the statement until a
// delimiter. Elements are visited in storage order; arithmetic is REAL
// through the numeric layer and every result is stored by the rules of the
// target's type.
#include "matrix.h"
#include "errcodes.h"

#include <cstdint>
#include <cstring>

#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "progseg.h"
#include "trace.h"

// The TRACE variable report, set by the trace module.

enum { MAT_COPY, MAT_SCALAR_OP, MAT_OP_SCALAR, MAT_ELEMENTWISE, MAT_PRODUCT,
       MAT_INIT, MAT_SUMS, MAT_VALUE, MAT_FUNCTION };

// Results of the statement's member chains since the last delimiter.
static int mat_ntmp;

static inline bool is_int_type(int t) { return t == VT_INTEGER || t == VT_DINTEGER; }

[[noreturn]] static void mat_internal(const char* what)
{
    kv_assert_fail(what, __FILE__, __LINE__);
}

// ---- operands -----------------------------------------------------------------

// The next array operand of the statement. rid (may be null) gets the id
// by which reports name it: the symbol, or object and member of a chain.
static void mat_array(ARRAY_INFO* a, int32_t* rid = nullptr)
{
    int w = *line;
    if ((w & 0x8000) || IS_TMP_WORD(w)) {
        get_ainfo(a);
        if (rid)
            *rid = a->id;
        return;
    }
    RES t;
    xpxa_eval_chain(&t, &mat_ntmp);
    if (rid)
        *rid = t.id;
    if ((t.type & RES_OBJECT) || !(t.type & ARRAY))
        raise_error(ERR_BAD_DIMENSIONS);  // a member that is no array
    a->id = 0;
    a->type = RES_BASETYPE(t.type);
    a->dim = t.v.a.dim;
    a->slen = t.v.a.slen;
    a->pairs = t.v.a.pairs;
    a->data = t.v.a.data;
    a->esize = element_size(a->type, a->slen);
    a->count = 1;
    for (int i = 0; i < a->dim; i++)
        a->count *= (int32_t)memory[a->pairs + 2 * i + 1];
}

static void mat_numeric(const ARRAY_INFO* a)
{
    if (a->type == VT_STRING)
        raise_error(ERR_NUMERIC_REQUIRED);
}

// A scalar in parentheses: the expression up to its ")". Operands after it
// number their results from 0 again.
static void mat_scalar(RES* r)
{
    int d = xpxa_eval(r);
    KV_ASSERT(d == (int)KW_RPAREN);
    mat_ntmp = 0;
}

// The code of a word or function, after the escape of an extended code.
static int mat_code()
{
    int w = *line++;
    if (w == (int)KW_SDROM)
        w = *line++;
    return w;
}

static inline int32_t elem_count(const ARRAY_INFO* a, int i)
{
    return (int32_t)memory[a->pairs + 2 * i + 1];
}

// ---- shapes -------------------------------------------------------------------

// Gives the target the element counts of counts[], keeping its own lower
// bounds; 16 when they do not fit the target's allocated space.
static void mat_reshape(ARRAY_INFO* t, int dim, const int32_t* counts)
{
    if (t->dim != dim)
        raise_error(ERR_BAD_DIMENSIONS);
    bool same = true;
    for (int i = 0; i < dim; i++)
        if (elem_count(t, i) != counts[i])
            same = false;
    if (same)
        return;
    int32_t pairs[12];
    for (int i = 0; i < dim; i++) {
        pairs[2 * i] = (int32_t)memory[t->pairs + 2 * i];
        pairs[2 * i + 1] = counts[i];
    }
    set_adims(t, pairs);
}

// The target takes the shape of the source.
static void mat_shape_like(ARRAY_INFO* t, const ARRAY_INFO* s)
{
    int32_t counts[6];
    if (t->dim != s->dim)
        raise_error(ERR_BAD_DIMENSIONS);
    for (int i = 0; i < s->dim; i++)
        counts[i] = elem_count(s, i);
    mat_reshape(t, s->dim, counts);
}

// ---- elements -----------------------------------------------------------------

static inline int32_t elem_cell(const ARRAY_INFO* a, int i) { return a->data + i * a->esize; }

// The number of type `type` at p as REAL.
static inline __attribute__((always_inline)) void load_cell(int type, const MEMTYPE* p, DEC* d)
{
    if (is_int_type(type))
        m_from_int((int32_t)*p, d);
    else
        std::memcpy(d, p, sizeof *d);
}

// Element i as REAL.
static inline __attribute__((always_inline)) void load_real(const ARRAY_INFO* a, int i, DEC* d)
{
    int32_t cell = elem_cell(a, i);
    if (is_int_type(a->type))
        m_from_int((int32_t)memory[cell], d);
    else
        std::memcpy(d, memory + cell, sizeof *d);
}

// The cells a number takes in an element of type `type`: converted with
// `adjust` and rounded to the type's precision (errors through num_error).
// Returns the cell count (1 or 3).
static int num_image(int type, RES* v, MEMTYPE* out)
{
    DEC d;
    switch (type) {
    case VT_INTEGER:
    case VT_DINTEGER:
        adjust(type, v);
        out[0] = (MEMTYPE)v->v.i;
        return 1;
    case VT_REAL:
        mkreal(v);
        round_real(&v->v.d, &d);
        break;
    case VT_SHORT:
        mkreal(v);
        round_short(&v->v.d, &d);
        break;
    default:
        mat_internal("mat: element type");
    }
    std::memcpy(out, &d, sizeof d);
    return (int)(sizeof d / sizeof(MEMTYPE));
}

static void store_num(const ARRAY_INFO* t, int i, RES* v)
{
    if (v->type == VT_REAL) {
        // A REAL is stored as an assignment stores it, in place when it
        // needs no rounding.
        int32_t cell = elem_cell(t, i);
        if (t->type == VT_REAL && num_keeps_digits(&v->v.d, M_REAL_PRECISION))
            std::memcpy(memory + cell, &v->v.d, sizeof(DEC));
        else
            u_store_dec(t->type, cell, &v->v.d);
        return;
    }
    MEMTYPE img[4];
    // Copies of a fixed size: these compile to plain moves.
    if (num_image(t->type, v, img) == 1)
        memory[elem_cell(t, i)] = img[0];
    else
        std::memcpy(memory + elem_cell(t, i), img, sizeof(DEC));
}

static void store_real(const ARRAY_INFO* t, int i, const DEC* d)
{
    RES v;
    v.type = VT_REAL;
    v.id = 0;
    v.v.d = *d;
    store_num(t, i, &v);
}

// a op b: REAL for - + * / (and # in its element-wise sense), INTEGER 1 or
// 0 for the relations.
static void mat_apply(int op, const DEC* a, const DEC* b, RES* r)
{
    r->id = 0;
    r->type = VT_REAL;
    switch (op) {
    case KW_MINUS: num_error(m_sub(a, b, &r->v.d)); return;
    case KW_PLUS: num_error(m_add(a, b, &r->v.d)); return;
    case KW_TIMES:
    case KW_MAT_NE: num_error(m_mul(a, b, &r->v.d)); return;
    case KW_DIVIDE: num_error(m_div(a, b, &r->v.d)); return;
    default: break;
    }
    int c = m_cmp(a, b), v;
    switch (op) {
    case KW_NLT: v = c < 0; break;
    case KW_NLE: v = c <= 0; break;
    case KW_NGT: v = c > 0; break;
    case KW_NGE: v = c >= 0; break;
    case KW_NEQ: v = c == 0; break;
    case KW_NNE: v = c != 0; break;
    default: mat_internal("mat: illegal operation");
    }
    r->type = VT_INTEGER;
    r->v.i = v;
}

// ---- element loops -------------------------------------------------------------

// The arithmetic operators by their codes; -1 for a relation.
enum { OP_SUB = M_VEC_SUB, OP_ADD = M_VEC_ADD, OP_MUL = M_VEC_MUL, OP_DIV = M_VEC_DIV };
static int arith_code(int op)
{
    switch (op) {
    case KW_MINUS: return OP_SUB;
    case KW_PLUS: return OP_ADD;
    case KW_TIMES:
    case KW_MAT_NE: return OP_MUL;
    case KW_DIVIDE: return OP_DIV;
    default: return -1;
    }
}

template <int OP>
static inline __attribute__((always_inline)) int dec_op(const DEC* a, const DEC* b, DEC* r)
{
    if constexpr (OP == OP_SUB)
        return m_sub(a, b, r);
    else if constexpr (OP == OP_ADD)
        return m_add(a, b, r);
    else if constexpr (OP == OP_MUL)
        return m_mul(a, b, r);
    else
        return m_div(a, b, r);
}

// The significant digits an element of the type keeps (0: an integer).
static int type_precision(int type)
{
    return type == VT_REAL ? M_REAL_PRECISION : type == VT_SHORT ? m_short_precision : 0;
}

// The elements of MAT A = (n) op B, MAT A = B op (n) and MAT A = B op C for
// an arithmetic operator: one shape check before, then each element read,
// combined and stored in storage order, every error through num_error as
// it arises (the elements before it stay stored). The operands are the
// scalar sc or the elements x of s and y of s2, in the order of the
// statement. A result that needs no rounding goes into its cells at once;
// every other is stored by the target type's rules. The arithmetic is
// taken in line.
// The elements of MAT A = (n) op B, MAT A = B op (n) and MAT A = B op C for
// an arithmetic operator: one shape check before, then each element read,
// combined and stored in storage order, every error through num_error as
// it arises (the elements before it stay stored). The operands are the
// scalar sc or the elements x of s and y of s2, in the order of the
// statement. A result that needs no rounding goes into its cells at once;
// every other is stored by the target type's rules. Where the operands and
// the target are all REAL or SHORT cells, runs of such results are worked
// by the numeric layer over the cells themselves (m_vec_op), which hands
// back the first other one.
// a op b of whole numbers for - + *, exact in 64 bits: false when it
// overflows them.
template <int OP>
static inline bool whole_op(int64_t a, int64_t b, int64_t* z)
{
    if constexpr (OP == OP_SUB)
        return !__builtin_sub_overflow(a, b, z);
    else if constexpr (OP == OP_ADD)
        return !__builtin_add_overflow(a, b, z);
    else
        return !__builtin_mul_overflow(a, b, z);
}

// The element of whole operands x and y (INTEGER or DINTEGER elements, or
// a whole scalar) stored without the general way: into an INTEGER or
// DINTEGER target the exact result when it is within the 32-bit range
// (the general way converts it to a REAL, exactly, and back), into a REAL
// or SHORT one the result's record when that is exact (below 10^16, where
// the numeric layer's result is the record dec_from_whole builds) and
// needs no rounding. False, with nothing stored, for every other.
template <int OP>
static inline __attribute__((always_inline)) bool store_whole(int ttype, int prec, MEMTYPE* cell, int64_t x,
                                                              int64_t y)
{
    int64_t z;
    if (!whole_op<OP>(x, y, &z))
        return false;
    if (!prec) {
        if (z > INT32_MAX || z <= INT32_MIN)
            return false;
        *cell = (MEMTYPE)(int32_t)z;
        return true;
    }
    if (z >= 10000000000000000ll || z <= -10000000000000000ll)
        return false;
    DEC r;
    dec_from_whole(z, &r);
    if (!num_keeps_digits(&r, prec))
        return false;
    std::memcpy(cell, &r, sizeof r);
    (void)ttype;
    return true;
}

// The elements of MAT A = (n) op B, MAT A = B op (n) and MAT A = B op C for
// an arithmetic operator: one shape check before, then each element read,
// combined and stored in storage order, every error through num_error as
// it arises (the elements before it stay stored). The operands are the
// scalar sc or the elements x of s and y of s2, in the order of the
// statement. A result that needs no rounding goes into its cells at once;
// every other is stored by the target type's rules. Where the operands and
// the target are all REAL or SHORT cells, runs of such results are worked
// by the numeric layer over the cells themselves (m_vec_op), which hands
// back the first other one; whole operands of - + * (INTEGER and DINTEGER
// elements, a whole scalar) meet in 64-bit integers.
template <int OP>
static __attribute__((flatten)) void arith_loop(int kind, const ARRAY_INFO* t, const ARRAY_INFO* s,
                                                const ARRAY_INFO* s2, const DEC* sc)
{
    // The pool stays where it is while the statement runs; the elements
    // are walked by their cells.
    MEMTYPE* const mem = memory;
    const int ttype = t->type, prec = type_precision(ttype), tsize = t->esize;
    const int stype = s->type, ssize = s->esize;
    const int s2type = s2 ? s2->type : VT_REAL, s2size = s2 ? s2->esize : 0;
    const int n = s->count;
    const bool runs = prec && !is_int_type(stype) && !is_int_type(s2type);
    // Whole operands: both sources INTEGER or DINTEGER, or the one source
    // and a whole scalar.
    int64_t whole_sc = 0;
    const bool wholes = OP != OP_DIV && is_int_type(stype) &&
                        (s2 ? is_int_type(s2type) : dec_whole(sc, &whole_sc));
    DEC x, y, r;
    const DEC* a = kind == MAT_SCALAR_OP ? sc : &x;
    const DEC* b = kind == MAT_SCALAR_OP ? &x : kind == MAT_OP_SCALAR ? sc : &y;
    // After a run that ended at its first element (results that need
    // rounding, say) the next few elements go the general way, which
    // costs no call each.
    int general = 0;
    int32_t tcell = t->data, scell = s->data, s2cell = s2 ? s2->data : 0;
    for (int i = 0; i < n; i++, tcell += tsize, scell += ssize, s2cell += s2size) {
        int e;
        if (runs && general-- <= 0) {
            const unsigned char* pa = kind == MAT_SCALAR_OP ? (const unsigned char*)sc
                                                              : (const unsigned char*)(mem + scell);
            const unsigned char* pb = kind == MAT_SCALAR_OP  ? (const unsigned char*)(mem + scell)
                                      : kind == MAT_OP_SCALAR ? (const unsigned char*)sc
                                                              : (const unsigned char*)(mem + s2cell);
            long as = kind == MAT_SCALAR_OP ? 0 : ssize * (long)sizeof(MEMTYPE);
            long bs = kind == MAT_SCALAR_OP ? ssize * (long)sizeof(MEMTYPE)
                      : kind == MAT_OP_SCALAR ? 0
                                              : s2size * (long)sizeof(MEMTYPE);
            int k = m_vec_op(OP, pa, as, pb, bs, mem + tcell, tsize * (long)sizeof(MEMTYPE), n - i, prec / 2, &r, &e);
            i += k;
            if (i == n)
                break;
            tcell += k * tsize;
            scell += k * ssize;
            s2cell += k * s2size;
            general = k == 0 ? 16 : 0;
        } else {
            if (wholes) {
                int64_t xv = (int32_t)mem[scell];
                int64_t yv = s2 ? (int64_t)(int32_t)mem[s2cell] : whole_sc;
                if (kind == MAT_SCALAR_OP ? store_whole<OP>(ttype, prec, mem + tcell, yv, xv)
                                          : store_whole<OP>(ttype, prec, mem + tcell, xv, yv)) [[likely]]
                    continue;
            }
            load_cell(stype, mem + scell, &x);
            if (s2)
                load_cell(s2type, mem + s2cell, &y);
            e = dec_op<OP>(a, b, &r);
        }
        if (e) [[unlikely]]
            num_error(e);
        if (prec && num_keeps_digits(&r, prec)) [[likely]]
            std::memcpy(mem + tcell, &r, sizeof r);
        else
            u_store_dec(ttype, tcell, &r);
    }
}

// False for an operator that is no arithmetic (a relation).
static bool arith_elements(int kind, int op, const ARRAY_INFO* t, const ARRAY_INFO* s, const ARRAY_INFO* s2,
                           const DEC* sc)
{
    switch (arith_code(op)) {
    case OP_SUB: arith_loop<OP_SUB>(kind, t, s, s2, sc); return true;
    case OP_ADD: arith_loop<OP_ADD>(kind, t, s, s2, sc); return true;
    case OP_MUL: arith_loop<OP_MUL>(kind, t, s, s2, sc); return true;
    case OP_DIV: arith_loop<OP_DIV>(kind, t, s, s2, sc); return true;
    default: return false;
    }
}

// The relations: each element 1 or 0 from m_cmp of its operands (in the
// order of the statement), stored as the INTEGER 1 or 0 is stored in the
// target's type, which for REAL and SHORT is the record of one or zero.
// False for an operator that is no relation.
static bool relation_elements(int kind, int op, const ARRAY_INFO* t, const ARRAY_INFO* s, const ARRAY_INFO* s2,
                              const DEC* sc)
{
    int lt, eq, gt;  // the outcome for c < 0, c == 0, c > 0
    switch (op) {
    case KW_NLT: lt = 1, eq = 0, gt = 0; break;
    case KW_NLE: lt = 1, eq = 1, gt = 0; break;
    case KW_NGT: lt = 0, eq = 0, gt = 1; break;
    case KW_NGE: lt = 0, eq = 1, gt = 1; break;
    case KW_NEQ: lt = 0, eq = 1, gt = 0; break;
    case KW_NNE: lt = 1, eq = 0, gt = 1; break;
    default: return false;
    }
    MEMTYPE* const mem = memory;
    const int ttype = t->type, tsize = t->esize, stype = s->type, ssize = s->esize;
    const int s2type = s2 ? s2->type : VT_REAL, s2size = s2 ? s2->esize : 0;
    const bool int_target = is_int_type(ttype);
    DEC x, y;
    const DEC* a = kind == MAT_SCALAR_OP ? sc : &x;
    const DEC* b = kind == MAT_SCALAR_OP ? &x : kind == MAT_OP_SCALAR ? sc : &y;
    for (int i = 0; i < s->count; i++) {
        load_cell(stype, mem + s->data + i * ssize, &x);
        if (s2)
            load_cell(s2type, mem + s2->data + i * s2size, &y);
        int c = m_cmp(a, b);
        int v = c < 0 ? lt : c == 0 ? eq : gt;
        MEMTYPE* cell = mem + t->data + i * tsize;
        if (int_target)
            *cell = (MEMTYPE)v;
        else
            std::memcpy(cell, v ? &dec_one_val : &dec_zero_val, sizeof(DEC));
    }
    return true;
}

// Every element of t gets the value v (a number, or a string for a string
// array).
static void mat_fill(const ARRAY_INFO* t, RES* v)
{
    if (t->type == VT_STRING) {
        int t0 = RES_BASETYPE(v->type);
        if (t0 != VT_STRING && t0 != RSTRING)
            raise_error(ERR_NUMERIC_REQUIRED);
        if (v->v.s.len > t->slen)
            raise_error(ERR_SUBSTRING);
        // the value may lie in the target itself: copy it out first
        int len = v->v.s.len;
        int32_t tmp = mkstrtmp(len, str_chars(v->v.s.cell) + v->v.s.bofs);
        for (int i = 0; i < t->count; i++) {
            int32_t cell = elem_cell(t, i);
            memory[cell] = (MEMTYPE)len;
            std::memcpy(str_chars(cell), str_chars(tmp), len);
        }
        return;
    }
    if (v->type & RES_OBJECT)
        raise_error(ERR_NUMERIC_REQUIRED);
    int t0 = RES_BASETYPE(v->type);
    if (t0 == VT_STRING || t0 == RSTRING)
        raise_error(ERR_NUMERIC_REQUIRED);
    MEMTYPE img[4];
    int n = num_image(t->type, v, img);
    for (int i = 0; i < t->count; i++)
        std::memcpy(memory + elem_cell(t, i), img, n * sizeof(MEMTYPE));
}

static void mat_copy(ARRAY_INFO* t, ARRAY_INFO* s)
{
    if ((t->type == VT_STRING) != (s->type == VT_STRING))
        raise_error(ERR_NUMERIC_REQUIRED);
    if (t->dim != s->dim)
        raise_error(ERR_BAD_DIMENSIONS);
    if (t->type == VT_STRING && t->slen < s->slen)
        raise_error(ERR_SUBSTRING);
    mat_shape_like(t, s);
    if (t->type == VT_STRING) {
        for (int i = 0; i < s->count; i++) {
            int32_t sc = elem_cell(s, i), tc = elem_cell(t, i);
            int len = (int)memory[sc];
            KV_ASSERT(len >= 0 && len <= s->slen);
            std::memmove(str_chars(tc), str_chars(sc), len);
            memory[tc] = (MEMTYPE)len;
        }
    } else if (t->type == s->type) {
        std::memmove(memory + t->data, memory + s->data, (size_t)s->count * s->esize * sizeof(MEMTYPE));
    } else {
        for (int i = 0; i < s->count; i++) {
            RES v;
            u_load(s->type, elem_cell(s, i), &v);
            store_num(t, i, &v);
        }
    }
}

// *sum plus n numbers of type `type` from cell first on at steps of step
// cells, in that order, each addition's error through num_error as it
// arises: runs of REAL or SHORT cells added by the numeric layer
// (m_vec_sum), every other element here.
static __attribute__((flatten)) void add_cells(int type, int32_t first, int step, int n, DEC* sum)
{
    const MEMTYPE* const mem = memory;
    const bool runs = !is_int_type(type);
    int i = 0;
    if (!runs && std::memcmp(sum, &dec_zero_val, sizeof *sum) == 0) {
        // Integers from a sum of zero: every addition of whole numbers
        // below 10^16 is exact and its record the one dec_from_whole
        // builds, so the sum is kept as an integer as long as it stays
        // below that.
        int64_t total = 0;
        for (; i < n; i++) {
            int64_t t = total + (int32_t)mem[first + i * step];
            if (t >= 10000000000000000ll || t <= -10000000000000000ll)
                break;
            total = t;
        }
        dec_from_whole(total, sum);
    }
    for (; i < n; i++) {
        int32_t cell = first + i * step;
        int e;
        if (runs) {
            i += m_vec_sum(sum, mem + cell, step * (long)sizeof(MEMTYPE), n - i, &e) - 1;
        } else {
            DEC x;
            load_cell(type, mem + cell, &x);
            e = m_add(sum, &x, sum);
        }
        if (e) [[unlikely]]
            num_error(e);
    }
}

// CSUM (sums of the columns) or RSUM (sums of the rows) of s into t.
static void mat_sums(int word, ARRAY_INFO* t, const ARRAY_INFO* s)
{
    mat_numeric(t);
    mat_numeric(s);
    if (s->dim != 2 || t->dim != 1)
        raise_error(ERR_BAD_DIMENSIONS);
    int32_t rows = elem_count(s, 0), cols = elem_count(s, 1);
    bool csum = word == (int)KW_MW_CSUM;
    int32_t n = csum ? cols : rows;
    mat_reshape(t, 1, &n);
    for (int32_t k = 0; k < n; k++) {
        DEC sum;
        m_zero(&sum);
        // A column's elements lie a row apart, a row's side by side.
        if (csum)
            add_cells(s->type, elem_cell(s, k), cols * s->esize, rows, &sum);
        else
            add_cells(s->type, elem_cell(s, k * cols), s->esize, cols, &sum);
        store_real(t, k, &sum);
    }
}

// ---- the statement -------------------------------------------------------------

int mat(int)
{
    mat_ntmp = 0;
    int kind = *line++;
    ARRAY_INFO t, s, s2;
    int32_t tid;
    mat_array(&t, &tid);
    switch (kind) {
    case MAT_COPY:
        mat_array(&s);
        mat_copy(&t, &s);
        break;
    case MAT_SCALAR_OP:
    case MAT_OP_SCALAR: {
        RES sc;
        int op;
        if (kind == MAT_SCALAR_OP) {
            mat_scalar(&sc);
            op = *line++;
            mat_array(&s);
        } else {
            mat_array(&s);
            op = *line++;
            mat_scalar(&sc);
        }
        mat_numeric(&t);
        mat_numeric(&s);
        mkreal(&sc);
        mat_shape_like(&t, &s);
        if (arith_elements(kind, op, &t, &s, nullptr, &sc.v.d) ||
            relation_elements(kind, op, &t, &s, nullptr, &sc.v.d))
            break;
        for (int i = 0; i < s.count; i++) {
            DEC x;
            RES r;
            load_real(&s, i, &x);
            if (kind == MAT_SCALAR_OP)
                mat_apply(op, &sc.v.d, &x, &r);
            else
                mat_apply(op, &x, &sc.v.d, &r);
            store_num(&t, i, &r);
        }
        break;
    }
    case MAT_ELEMENTWISE: {
        mat_array(&s);
        int op = *line++;
        mat_array(&s2);
        mat_numeric(&t);
        mat_numeric(&s);
        mat_numeric(&s2);
        if (s.dim != s2.dim)
            raise_error(ERR_BAD_DIMENSIONS);
        for (int i = 0; i < s.dim; i++)
            if (elem_count(&s, i) != elem_count(&s2, i))
                raise_error(ERR_BAD_DIMENSIONS);
        mat_shape_like(&t, &s);
        if (arith_elements(kind, op, &t, &s, &s2, nullptr) || relation_elements(kind, op, &t, &s, &s2, nullptr))
            break;
        for (int i = 0; i < s.count; i++) {
            DEC x, y;
            RES r;
            load_real(&s, i, &x);
            load_real(&s2, i, &y);
            mat_apply(op, &x, &y, &r);
            store_num(&t, i, &r);
        }
        break;
    }
    case MAT_PRODUCT:
        return ERR_KEYWORD;
    case MAT_INIT: {
        int word = mat_code();
        if (word == (int)KW_MW_IDN)
            return ERR_KEYWORD;
        if (word != (int)KW_MW_CON && word != (int)KW_MW_ZER)
            mat_internal("mat: illegal operation");
        if (word == (int)KW_MW_CON)
            mat_numeric(&t);
        chk_redim(&t);
        RES v;
        v.id = 0;
        if (t.type == VT_STRING) {
            v.type = VT_STRING;
            v.v.s.plen = 0;
            v.v.s.cell = mkstrtmp(0, nullptr);
            v.v.s.len = 0;
            v.v.s.bofs = 0;
        } else {
            v.type = VT_INTEGER;
            v.v.i = word == (int)KW_MW_CON ? 1 : 0;
        }
        mat_fill(&t, &v);
        break;
    }
    case MAT_SUMS: {
        int word = mat_code();
        if (word == (int)KW_MW_TRN || word == (int)KW_MW_INV)
            return ERR_KEYWORD;
        if (word != (int)KW_MW_CSUM && word != (int)KW_MW_RSUM)
            mat_internal("mat: illegal operation");
        mat_array(&s);
        mat_sums(word, &t, &s);
        break;
    }
    case MAT_VALUE: {
        RES v;
        mat_scalar(&v);
        mat_fill(&t, &v);
        break;
    }
    case MAT_FUNCTION: {
        int fn = mat_code();
        mat_array(&s);
        mat_numeric(&t);
        mat_numeric(&s);
        mat_shape_like(&t, &s);
        for (int i = 0; i < s.count; i++) {
            RES v, r;
            v.id = 0;
            v.type = VT_REAL;
            load_real(&s, i, &v.v.d);
            xpxa_apply1(fn, &v, &r);
            if ((r.type & (RES_OBJECT | ARRAY)) || RES_BASETYPE(r.type) == VT_STRING ||
                RES_BASETYPE(r.type) == RSTRING)
                raise_error(ERR_NUMERIC_REQUIRED);
            store_num(&t, i, &r);
        }
        break;
    }
    default:
        mat_internal("mat: Bad fmt");
    }
    if (*line == (int)KW_EOL)
        line++;
    if (trace_vars_hook) {
        RES r;
        r.type = t.type | ARRAY;
        r.id = tid;
        r.v.a.dim = t.dim;
        r.v.a.count = t.count;
        r.v.a.esize = t.esize;
        r.v.a.slen = t.type == VT_STRING ? t.slen : 0;
        r.v.a.pairs = t.pairs;
        r.v.a.data = t.data;
        trace_vars_hook(&r);
    }
    return 0;
}

// ---- SUM, ROW, COL ------------------------------------------------------------

// The array argument: a symbol, or the temporary of a member chain, which
// may name a member that is no array.
static void fn_array(ARRAY_INFO* a)
{
    int w = *line;
    if (IS_TMP_WORD(w)) {
        RES t;
        xpxa_tmp(w, &t);
        if ((t.type & RES_OBJECT) || !(t.type & ARRAY))
            raise_error(ERR_BAD_DIMENSIONS);
    }
    get_ainfo(a);
}

// The sum of all elements of a, in storage order.
static void add_elements(const ARRAY_INFO* a, DEC* sum)
{
    m_zero(sum);
    add_cells(a->type, a->data, a->esize, a->count, sum);
}

void mat_sum(RES* r)
{
    ARRAY_INFO a;
    fn_array(&a);
    mat_numeric(&a);
    DEC sum;
    add_elements(&a, &sum);
    r->type = VT_REAL;
    r->id = 0;
    r->v.d = sum;
}

void mat_row(RES* r)
{
    ARRAY_INFO a;
    fn_array(&a);
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = elem_count(&a, a.dim == 1 ? 0 : a.dim - 2);
}

void mat_col(RES* r)
{
    ARRAY_INFO a;
    fn_array(&a);
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = a.dim == 1 ? 1 : elem_count(&a, a.dim - 1);
}
