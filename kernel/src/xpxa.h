// The expression evaluator and its result descriptor.
//
// An expression in token code is a list of operations in evaluation order
// ended by a delimiter token. xpxa_eval runs the exec handler of each
// operation, keeps every intermediate result as a temporary (addressed in
// token code by the operand word TMP_BASE + 4 * i) and stops at the
// delimiter, which it returns; the value is left in the caller's RES.
#pragma once

#include <cstdint>

#include "dec.h"
#include "kvassert.h"
#include "vartype.h"

struct CLS;
struct SEGMENT;

// Result types: the numeric and string types are the variable types of
// vartype.h (VT_REAL, VT_STRING ...); the evaluator adds these.
#define RANGE 16        // a substring range [a], [a,b], [a;n]
#define RSTRING 20      // a substring of a variable that may be assigned
#define RES_OBJECT 128  // an object of a user type
#define RES_METHOD 256  // or-ed into RES_OBJECT: a method of the object
// Flags or-ed into a numeric or string type.
#define POINTER 0x20    // a reference to a numeric variable's cell
#define ARRAY 0x40      // a whole array

#define RES_BASETYPE(t) ((t) & ~(POINTER | ARRAY))

// Strings: plen is the dimensioned length (for a substring the length
// available to it), cell the memory offset of the string's current-length
// cell, len the current length, bofs the byte offset of the substring's
// first character inside the string's bytes.
struct RES_STR {
    int32_t plen;
    int32_t cell;
    int32_t len;
    int32_t bofs;
};

// Whole arrays: cells are memory offsets.
struct RES_ARR {
    int32_t dim;    // dimension count
    int32_t count;  // element count
    int32_t esize;  // element size in cells
    int32_t slen;   // string maximum length (0 for numbers)
    int32_t pairs;  // cell of the first {lower bound, element count} pair
    int32_t data;   // cell of the first element
};

struct RES_RNG {
    int32_t kind;   // 1 for [a], 2 for [a,b] and [a;n]
    int32_t start;  // 0-based
    int32_t len;
};

// Objects: bound pairs and member storage are memory offsets.
struct RES_OBJ {
    CLS* cls;
    int32_t dim;    // dimension count of an object array, 0 for one object
    int32_t pairs;
    int32_t data;
};

struct RES_MTH {
    CLS* cls;
    SEGMENT* seg;   // the method's program segment
    int32_t pairs;
    int32_t data;
};

// The 32-byte result descriptor exchanged by the evaluator and every
// secondary exec handler.
struct RES {
    int32_t type;
    int32_t id;     // source symbol id, 0 for a temporary; members and
                    // methods: object id << 16 | member id
    union {
        int32_t i;      // INTEGER, DINTEGER; file-number slot
        int32_t cell;   // POINTER: memory offset of the variable's value
        DEC d;          // REAL, SYM_SHORT
        RES_STR s;      // STRING, RSTRING
        RES_ARR a;      // ARRAY
        RES_RNG r;      // RANGE
        RES_OBJ obj;    // RES_OBJECT
        RES_MTH m;      // RES_OBJECT | RES_METHOD
        int32_t w[6];
    } v;
};
static_assert(sizeof(RES) == 32, "RES is eight 32-bit words");

// Temporaries of the current expression. The stack holds one entry for
// every operation an expression may compile to, so whatever compiles runs.
#define STMPS 160
#define TMP_BASE 0x79ED
#define TMP_WORD(i) (TMP_BASE + 4 * (i))
// The offset of a temporary word rotated by two bits is its index; any
// other word rotates to a number beyond every index (one compare).
inline unsigned tmp_word_index(int w)
{
    unsigned d = (unsigned)(w - TMP_BASE);
    return d >> 2 | d << 30;
}
#define IS_TMP_WORD(w) (tmp_word_index(w) < STMPS)

extern int nxtmp;  // temporaries of the current expression

// Evaluates the expression at `line` into r; returns the delimiter token
// and leaves `line` after it.
int xpxa_eval(RES* r);
// Evaluates the condition at `line` (IF, WHILE, UNTIL): 1 when it holds, 0
// when not; the delimiter token goes into *delim and `line` after it, as
// xpxa_eval leaves them.
int xpxa_truth(int* delim);
// The same for a condition that is a single relation of two operand words,
// which calls nothing that runs statements; -1, with nothing read, for a
// condition of any other shape.
int xpxa_relation_truth(int* delim);
// Evaluates operations without a delimiter (a member path) until the word
// at `line` is stop; r holds the last result. Returns its type.
int xpxa_eval_until(RES* r, int stop);
// Runs one token's exec handler on r.
void xpxa_exec(int token, RES* r);
// Evaluates a member chain that stands as an operand without a delimiter
// (the arrays of MAT) into r: its operations run while the word at `line`
// goes on with the chain. A statement's operands share one numbering of
// results until a delimiter, so the chain's results number on from *ntmp,
// which is advanced past them. Returns r's type.
int xpxa_eval_chain(RES* r, int* ntmp);
// Runs the exec handler of a function of one operand (an extended code
// included) on the value v as if v were its operand; r gets the result.
void xpxa_apply1(int token, const RES* v, RES* r);
// Copies temporary word w into r; returns its type.
int xpxa_tmp(int w, RES* r);
// Values handed to a subprogram from outside the program text: while the
// object lives they are the temporaries 0 .. n-1 of a frame of their own
// above the current expression's, and words holds the count and their
// operand words, laid out as the arguments of a call.
struct xpxa_arg_frame {
    int base, n;
    uint16_t words[1 + 4];
    xpxa_arg_frame(const RES* args, int count);
    ~xpxa_arg_frame();
    xpxa_arg_frame(const xpxa_arg_frame&) = delete;
    xpxa_arg_frame& operator=(const xpxa_arg_frame&) = delete;
};
// Temporary word w itself, valid until the next operation ends (internal
// check: a temporary of the current expression, in one compare).
extern RES xpxa_tstack[];
extern int xpxa_tbase;
inline const RES* xpxa_tmp_ptr(int w)
{
    unsigned i = tmp_word_index(w);
    KV_ASSERT(i < (unsigned)nxtmp);  // nxtmp <= STMPS
    return &xpxa_tstack[xpxa_tbase + i];
}
// The exec handler shared by all delimiter tokens.
void xpxa_delim(RES* r);
// Extended function escape.
void xpxa_drom(RES* r);

// Symbol access. sym_access allocates a variable on first use (with dim
// dimensions) and gives its entry, class, dimension count and the cells of
// its info and value (0 for constants and references).
struct SYMTAB_ENTRY;
struct SYM_ACCESS {
    SYMTAB_ENTRY* entry;
    int cls;
    int dim;
    int32_t info;
    int32_t val;
};
int sym_info(int id, int* dim, int* value);
void sym_name(SEGMENT* seg, int id, char* buf);
int sym_access(int id, int dim, SYM_ACCESS* sa);

// Offset in cells of the element addressed by the next count subscripts.
int u_subscripts(int pairs, int count, int esize);
// The next operand word as a string descriptor.
void u_getstr(RES* r);
// The same without copying a temporary: the temporary itself (valid while
// the operation runs), or scratch filled for a symbol.
const RES* u_strop(RES* scratch);
// The array operand w of an element operation; returns the element type.
int u_array_operand(int w, int count, RES_ARR* a);

// Operand handlers of strings, arrays, file numbers and objects.
void u_strlit(RES* r);
void u_saelem(RES* r);
void u_svar(RES* r);
void u_range1(RES* r);
void u_range2(RES* r);
void u_range3(RES* r);
void u_substr(RES* r);
void u_strcopy(RES* r);
void u_num_array(RES* r);
void u_str_array(RES* r);
void u_filenum(RES* r);
void u_member(RES* r);
void u_struct_val(RES* r);
void u_struct_ref(RES* r);
void u_struct_cpy(RES* r);
void u_method(RES* r);
void u_cur_object(RES* r);
void u_this(RES* r);
void u_super(RES* r);

// Hooks of modules that own what these operands need (null: not present).
// The file table binds file number n to a system file slot (-1: table full).
extern int (*filenum_slot_hook)(int n);
// The block stack gives the object of the innermost WITH or METHOD (kind 0),
// THIS (1) or SUPER (2); 0 when found.
extern int (*obj_context_hook)(int kind, RES* r);
// The class module runs the member, struct and method operations.
extern void (*obj_member_hook)(int token, RES* r);

// LEX(a$, b$): -1, 0 or 1 by the collating sequence.
void lex_fn(RES* r);
extern int (*nls_collate_hook)(const char* a, int alen, const char* b, int blen);
