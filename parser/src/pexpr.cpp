// Parser, first half: the token state, errors and delimiters, the
// expression grammar, operands, line references and assignments.
//
// Recursive descent over the scanner's tokens with one token of lookahead
// (tok / tv). Errors are raised with the column of the current token. The
// statements (parser.cpp) are built from these rules through pintern.h.
#include "pintern.h"

#include "codegen.h"
#include "kwclass.h"
#include "kwcodes.h"
#include "parser.h"
#include "progseg.h"
#include "scanner.h"
#include "vartype.h"

#include <cstdio>
#include <cstring>

namespace pgrammar {

int tok;
scan_value tv;
static int depth;

void adv()
{
    tok = yylex();
    tv = yylval;
}

// Puts the current token back and makes t (with value v) current.
void unread(int t, const scan_value& v)
{
    pb_push(tok, tv);
    tok = t;
    tv = v;
}

// ---------------------------------------------------------------------------
// Errors

[[noreturn]] void perr(const char* msg)
{
    syntax_error(tv.col, msg);
}

[[noreturn]] void improper(const char* what)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "IMPROPER %s", what);
    perr(buf);
}

// A delimiter was expected: the delimiter's text when the current token
// ends a statement or list, else the expression was improper.
[[noreturn]] void want_delim(const char* what)
{
    if (stmt_end_token(tok)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "IMPROPER DELIMITER: %s EXPECTED", what);
        perr(buf);
    }
    improper("EXPRESSION");
}

void close_paren()
{
    if (tok != ')')
        want_delim("')'");
    adv();
}

bool take_name(char (&name)[27])
{
    static_assert(sizeof tv.name == sizeof name, "a name as the scanner gives it");
    std::memcpy(name, tv.name, sizeof name);
    adv();
    if (tok != '$')
        return false;
    adv();
    return true;
}

bool at_end()
{
    return tok == YT_EOL || tok == '!';
}

// ---------------------------------------------------------------------------
// Delimiters

static uint32_t delim_code(int t)
{
    switch (t) {
    case ',': return KW_COMMA;
    case ';': return KW_SEMICOLON;
    case ':': return KW_COLON;
    case ')': return KW_RPAREN;
    case YT_TO: return KW_TO;
    case YT_ON: return KW_ON_WORD;
    case YT_THEN: return KW_THEN;
    case YT_STEP: return KW_STEP;
    default: return 0;
    }
}

// Emits the current token as a delimiter and moves past it; the operation
// count restarts.
void emit_delim()
{
    uint32_t c = delim_code(tok);
    cg_emit(c);
    cg_new_expr();
    adv();
}

// The end of the statement: EOL emitted.
void end_eol()
{
    if (!at_end())
        return;  // the line-level check reports what follows
    cg_emit(KW_EOL);
    cg_new_expr();
}

// A word of the current word table as its code.
void emit_word()
{
    cg_sec_code(tv.code);
    cg_new_expr();
    adv();
}

// ---------------------------------------------------------------------------
// Expressions


static bool g_chain;  // an assignment value: "var =" may start a chain

static xr p_unary();

// Nesting of the recursive descent. The listing of an expression nests
// deeper than its source may (-(-(-A)), 2^(2^(2^2))): three levels per
// operator instead of one, for at most CG_MAX_OPS operators, so the limit
// leaves room for the listing of every expression that compiles.
constexpr int MAX_PARSE_DEPTH = 3 * CG_MAX_OPS + 100;

struct depth_guard {
    depth_guard()
    {
        if (++depth > MAX_PARSE_DEPTH)
            perr("PARSER STACK OVERFLOW");
    }
    ~depth_guard() { depth--; }
};

static bool top_is_result_code(uint32_t code)
{
    const cg_entry* e = cg_top();
    return e && e->kind == CGE_RESULT && cg_word(e->codepos) == code;
}

static void patch_top(uint32_t from, uint32_t to)
{
    const cg_entry* e = cg_top();
    if (e && e->kind == CGE_RESULT && cg_word(e->codepos) == from)
        cg_patch(e->codepos, to);
}

// A substring range after "[": [a], [a,b], [a;n]. Leaves the range result.
static void p_range()
{
    adv();  // "["
    xr a = p_expr();
    if (a.type != TN || a.arr)
        improper("EXPRESSION");
    if (tok == ']') {
        cg_dump(1, KW_RANGE1);
    } else if (tok == ',' || tok == ';') {
        bool semi = tok == ';';
        adv();
        xr b = p_expr();
        if (b.type != TN || b.arr)
            improper("EXPRESSION");
        if (tok != ']')
            improper("EXPRESSION");
        cg_dump(2, semi ? KW_RANGE3 : KW_RANGE2);
    } else {
        improper("EXPRESSION");
    }
    adv();
}

// Subscripts after "(": up to six numeric expressions. Returns the count;
// the current token is past ")".
static int p_subscripts()
{
    int n = 0;
    adv();  // "("
    cg_count_open();
    for (;;) {
        if (n >= 6)
            perr("TOO MANY DIMENSIONS");
        bool save = g_chain;
        g_chain = false;
        xr s = p_expr();
        g_chain = save;
        if (s.type != TN || s.arr)
            improper("EXPRESSION");
        n++;
        if (tok == ',') {
            adv();
            continue;
        }
        close_paren();
        break;
    }
    cg_count_close();
    return n;
}

bool at_star_paren()
{
    // current token is "(": is it "(*)"?
    if (tok != '(')
        return false;
    scan_value v0 = tv;
    adv();
    if (tok == '*') {
        scan_value v1 = tv;
        adv();
        if (tok == ')') {
            adv();
            return true;
        }
        unread('*', v1);
    }
    unread('(', v0);
    return false;
}

// An array element or substring after a pushed array or string operand.
// The array operand (name or result) is on the stack; dims subscripts
// follow; the element operation is code, array, count, subscripts.
static void dump_elem(uint32_t code, int n)
{
    uint32_t fixed[1] = {(uint32_t)n};
    cg_dump_array(code, n, fixed, 1);
}

// The member part after an object operand: ".Name", ".Name$", with
// subscripts or (*). The object operand is on the stack.
static xr p_member_rest()
{
    xr r{TN, true, false, false};
    for (;;) {
        // tok == '.'
        adv();
        if (tok != YT_NAME && tok != YT_NAMEDOT)
            improper("VARIABLE");
        char name[27];
        std::memcpy(name, tv.name, sizeof name);
        bool more = tok == YT_NAMEDOT;
        adv();
        bool str = false;
        if (tok == '$') {
            str = true;
            adv();
        }
        if (at_star_paren()) {
            cg_push_name(str ? CGE_SNAME : CGE_NNAME, 1, name);
            cg_dump(2, KW_MEMBER);
            r = {str ? TS : TN, false, false, true};
            return r;
        }
        if (tok == '(') {
            cg_push_name(str ? CGE_SNAME : CGE_NNAME, 1, name);
            cg_dump(2, KW_MEMBER);
            int n = p_subscripts();
            dump_elem(str ? KW_SAELEM : KW_AELEM_VAL, n);
            if (str && tok == '[') {
                p_range();
                cg_dump(2, KW_SUBSTR2);
            }
            r = {str ? TS : TN, true, false, false};
        } else {
            cg_push_name(str ? CGE_SNAME : (more ? CGE_UNAME : CGE_NNAME), 0, name);
            cg_dump(2, KW_MEMBER);
            if (str && tok == '[') {
                p_range();
                cg_dump(2, KW_SUBSTR2);
            }
            r = {str ? TS : TN, true, false, false};
        }
        if (tok != '.' || !more)
            return r;
    }
}

// A function call; the current token is the function's class token.
static xr p_function()
{
    int cls = tok;
    uint32_t code = tv.code;
    adv();
    auto open = [&]() {
        if (tok != '(')
            improper("EXPRESSION");
        adv();
    };
    auto arg = [&](int type) {
        bool save = g_chain;
        g_chain = false;
        xr a = p_expr();
        g_chain = save;
        if (a.type != type || a.arr)
            improper("EXPRESSION");
    };
    switch (cls) {
    case SY_FN_NOARG:
        cg_dump(0, code);
        return {TN, false, false, false};
    case SY_FN_NUM:
    case SY_FN_NUM_STR:
        open();
        arg(TN);
        close_paren();
        cg_dump(1, code);
        return {cls == SY_FN_NUM ? TN : TS, false, false, false};
    case SY_FN_NUMS: {
        open();
        int n = 0;
        cg_count_open();
        for (;;) {
            arg(TN);
            n++;
            if (tok == ',') {
                adv();
                continue;
            }
            break;
        }
        cg_count_close();
        close_paren();
        uint32_t fixed[1] = {(uint32_t)n};
        cg_dump(n, code, fixed, 1);
        return {TN, false, false, false};
    }
    case SY_FN_STR:
    case SY_FN_STR_STR:
        open();
        arg(TS);
        close_paren();
        cg_dump(1, code);
        return {cls == SY_FN_STR ? TN : TS, false, false, false};
    case SY_FN_STR2:
    case SY_FN_STR_NUM:
        open();
        arg(TS);
        if (tok != ',')
            want_delim("','");
        adv();
        arg(cls == SY_FN_STR2 ? TS : TN);
        close_paren();
        cg_dump(2, code);
        return {cls == SY_FN_STR2 ? TN : TS, false, false, false};
    case SY_FN_STRRES:
        cg_dump(0, code);
        return {TS, false, false, false};
    case SY_FN_OPTARG:
        if (tok == '(') {
            adv();
            arg(TS);
            close_paren();
            cg_dump(1, code + 1);
        } else {
            cg_dump(0, code);
        }
        return {TS, false, false, false};
    case SY_FN_USER: {
        // FN name [$] [(arguments)]
        bool str = false;
        if (tok == YT_NAME) {
            char name[27];
            str = take_name(name);
            cg_push_ref(str ? LSFUN : LNFUN, name);
        } else if (tok == YT_NAMEDOT || tok == YT_SUPER) {
            // a method: Obj.Name or SUPER.Name
            if (tok == YT_SUPER) {
                cg_dump(0, KW_SUPER);
            } else {
                cg_push_name(CGE_UNAME, 0, tv.name);
            }
            adv();
            if (tok != '.')
                improper("FUNCTION");
            adv();
            if (tok != YT_NAME)
                improper("FUNCTION");
            char name[27];
            str = take_name(name);
            cg_push_ref(str ? LSFUN : LNFUN, name);
            cg_dump(2, KW_METHOD);
            cg_mark_newer();
        } else {
            improper("FUNCTION");
        }
        int n = 0;
        if (tok == '(') {
            adv();
            if (tok == ')') {
                adv();
            } else {
                p_args_counted(0, &n, false);
                close_paren();
            }
        }
        uint32_t fixed[1] = {(uint32_t)n};
        cg_dump_array(KW_FN_FN, n, fixed, 1);
        return {str ? TS : TN, false, false, false};
    }
    case SY_FN_ARRAY: {
        open();
        if (tok == YT_NAME) {
            char name[27];
            std::memcpy(name, tv.name, sizeof name);
            adv();
            bool str = false;
            if (tok == '$') {
                str = true;
                adv();
            }
            if (tok == '(')
                improper("EXPRESSION");
            uint32_t fixed[1] = {cg_sym_var(str ? VT_STRING : VT_REAL, 1, name)};
            cg_dump(0, code, fixed, 1);
        } else if (tok == YT_NAMEDOT || tok == '.' || tok == YT_THIS) {
            // an array member: the chain's result is the operand
            bool str;
            p_array_name(&str);
            cg_dump(1, code);
        } else {
            improper("EXPRESSION");
        }
        close_paren();
        return {TN, false, false, false};
    }
    case SY_FN_DBEXPLAIN: {
        open();
        if (tok == YT_NAME) {
            scan_value v0 = tv;
            adv();
            if (at_star_paren()) {
                cg_push_name(CGE_NNAME, 1, v0.name);
                cg_dump(1, code);
                close_paren();
                return {TS, false, false, false};
            }
            unread(YT_NAME, v0);
        }
        arg(TN);
        close_paren();
        cg_dump(1, code);
        return {TS, false, false, false};
    }
    case SY_FN_TYPEOF: {
        open();
        if (tok == YT_THIS || tok == YT_SUPER) {
            cg_dump(0, tok == YT_THIS ? KW_THIS : KW_SUPER);
            adv();
            close_paren();
            cg_dump(1, code);
        } else if (tok == YT_NAME) {
            uint32_t fixed[1] = {cg_sym_var(VT_UTYPE, 0, tv.name)};
            adv();
            close_paren();
            cg_dump(0, code, fixed, 1);
        } else {
            improper("EXPRESSION");
        }
        return {TS, false, false, false};
    }
    case SY_FN_SIZEOF: {
        open();
        int n = 0;
        p_args_counted(0, &n, false);
        if (n != 1)
            improper("EXPRESSION");
        close_paren();
        cg_dump(1, code);
        return {TN, false, false, false};
    }
    default:
        improper("FUNCTION");
    }
}

// A primary: constant, literal, variable, element, member, function,
// parenthesised expression.
static xr p_primary()
{
    depth_guard dg;
    switch (tok) {
    case YT_INT:
        cg_push_int(tv.ival);
        adv();
        return {TN, false, false, false};
    case YT_REAL:
        cg_push_const(tv.packed);
        adv();
        return {TN, false, false, false};
    case YT_STRING: {
        cg_dump(0, KW_STRLIT);
        cg_text(scan_text + tv.pos, tv.len);
        adv();
        return {TS, false, false, false};
    }
    case '(': {
        adv();
        if (tok == YT_STRUCT) {
            adv();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_push_name(CGE_UNAME, 0, tv.name);
            adv();
            close_paren();
            cg_dump(1, KW_STRUCT_REF);
            return {TU, false, false, false};
        }
        bool save = g_chain;
        g_chain = false;
        xr x = p_expr();
        g_chain = save;
        if (x.arr)
            improper("EXPRESSION");
        close_paren();
        return {x.type, false, x.lv, false};
    }
    case YT_FUNC:
        adv();
        return p_function();
    case YT_NAME: {
        char name[27];
        std::memcpy(name, tv.name, sizeof name);
        adv();
        if (tok == YT_ISA) {
            adv();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_push_name(CGE_UNAME, 0, name);
            cg_push_name(CGE_UNAME, 0, tv.name);
            adv();
            cg_dump(2, KW_IS_A);
            cg_mark_newer();
            return {TN, false, false, false};
        }
        if (tok == '$') {
            adv();
            if (at_star_paren()) {
                cg_push_name(CGE_SNAME, 1, name);
                return {TS, false, false, true};
            }
            if (tok == '(') {
                cg_push_name(CGE_SNAME, 1, name);
                int n = p_subscripts();
                dump_elem(KW_SAELEM, n);
                if (tok == '[') {
                    p_range();
                    cg_dump(2, KW_SUBSTR2);
                }
                return {TS, true, false, false};
            }
            if (tok == '[') {
                // substring of a string variable: the symbol as a fixed word
                uint32_t fixed[1] = {cg_sym_var(VT_STRING, 0, name)};
                p_range();
                cg_dump(1, KW_SUBSTR, fixed, 1);
                return {TS, true, false, false};
            }
            cg_push_name(CGE_SNAME, 0, name);
            return {TS, true, false, false};
        }
        if (at_star_paren()) {
            cg_push_name(CGE_NNAME, 1, name);
            return {TN, false, false, true};
        }
        if (tok == '(') {
            cg_push_name(CGE_NNAME, 1, name);
            int n = p_subscripts();
            dump_elem(KW_AELEM_VAL, n);
            return {TN, true, false, false};
        }
        cg_push_name(CGE_NNAME, 0, name);
        return {TN, true, false, false};
    }
    case YT_NAMEDOT: {
        cg_push_name(CGE_UNAME, 0, tv.name);
        adv();
        cg_mark_newer();
        return p_member_rest();
    }
    case '.':
        cg_dump(0, KW_CUR_OBJECT);
        cg_mark_newer();
        return p_member_rest();
    case YT_THIS:
    case YT_SUPER: {
        bool isthis = tok == YT_THIS;
        adv();
        cg_mark_newer();
        if (tok == YT_ISA) {
            cg_dump(0, isthis ? KW_THIS : KW_SUPER);
            adv();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_push_name(CGE_UNAME, 0, tv.name);
            adv();
            cg_dump(2, KW_IS_A);
            return {TN, false, false, false};
        }
        cg_dump(0, isthis ? KW_THIS : KW_SUPER);
        if (tok == '.')
            return p_member_rest();
        return {TU, false, false, false};
    }
    default:
        improper("EXPRESSION");
    }
}

static xr p_pow()
{
    xr l = p_primary();
    if (tok == '^') {
        if (l.type != TN || l.arr)
            improper("EXPRESSION");
        adv();
        depth_guard dg;
        xr r = p_unary();
        if (r.type != TN || r.arr)
            improper("EXPRESSION");
        cg_dump(2, KW_POWER);
        return {TN, false, false, false};
    }
    return l;
}

static xr p_unary()
{
    if (tok == '-' || tok == '+' || tok == YT_NOT) {
        int op = tok;
        adv();
        depth_guard dg;
        xr r = p_unary();
        if (r.type != TN || r.arr)
            improper("EXPRESSION");
        if (op == '-')
            cg_dump(1, KW_NEG);
        else if (op == YT_NOT)
            cg_dump(1, KW_NOT);
        return {TN, false, false, false};
    }
    return p_pow();
}

static xr p_mul()
{
    xr l = p_unary();
    for (;;) {
        uint32_t code;
        switch (tok) {
        case '*': code = KW_TIMES; break;
        case '/': code = KW_DIVIDE; break;
        case YT_DIV: code = KW_DIV; break;
        case YT_MOD: code = KW_MOD; break;
        default: return l;
        }
        if (l.type != TN || l.arr)
            improper("EXPRESSION");
        adv();
        xr r = p_unary();
        if (r.type != TN || r.arr)
            improper("EXPRESSION");
        cg_dump(2, code);
        l = {TN, false, false, false};
    }
}

static xr p_add()
{
    xr l = p_mul();
    for (;;) {
        if (tok != '+' && tok != '-' && tok != '&')
            return l;
        if (l.arr || l.type == TU)
            improper("EXPRESSION");
        int op = tok;
        if (l.type == TS) {
            if (op == '-')
                improper("EXPRESSION");
            adv();
            xr r = p_mul();
            if (r.type != TS || r.arr)
                improper("EXPRESSION");
            cg_dump(2, KW_CONCAT);
            l = {TS, false, false, false};
        } else {
            if (op == '&')
                improper("EXPRESSION");
            adv();
            xr r = p_mul();
            if (r.type != TN || r.arr)
                improper("EXPRESSION");
            cg_dump(2, op == '+' ? KW_PLUS : KW_MINUS);
            l = {TN, false, false, false};
        }
    }
}

static int relop(int t)
{
    switch (t) {
    case YT_GT: case YT_GE: case YT_LT: case YT_LE: case YT_NE: case '=': case '#':
        return t;
    default:
        return 0;
    }
}

static uint32_t rel_code(int op, bool str)
{
    switch (op) {
    case YT_GT: return str ? KW_SGT : KW_NGT;
    case YT_GE: return str ? KW_SGE : KW_NGE;
    case YT_LT: return str ? KW_SLT : KW_NLT;
    case YT_LE: return str ? KW_SLE : KW_NLE;
    case '=': return str ? KW_SEQ : KW_NEQ;
    default: return str ? KW_SNE : KW_NNE;
    }
}

static xr p_cmp()
{
    bool chain = g_chain;
    g_chain = false;
    xr l = p_add();
    for (;;) {
        int op = relop(tok);
        if (!op)
            return l;
        if (op == '=' && chain && l.lv)
            return l;  // "var =": the caller makes an assignment chain
        chain = false;
        if (l.arr || l.type == TU)
            improper("EXPRESSION");
        adv();
        xr r = p_add();
        if (r.type != l.type || r.arr)
            improper("EXPRESSION");
        cg_dump(2, rel_code(op, l.type == TS));
        l = {TN, false, false, false};
    }
}

static xr p_and()
{
    xr l = p_cmp();
    while (tok == YT_AND) {
        if (l.type != TN || l.arr)
            improper("EXPRESSION");
        adv();
        xr r = p_cmp();
        if (r.type != TN || r.arr)
            improper("EXPRESSION");
        cg_dump(2, KW_AND);
        l = {TN, false, false, false};
    }
    return l;
}

xr p_expr()
{
    depth_guard dg;
    xr l = p_and();
    while (tok == YT_OR || tok == YT_EXOR) {
        uint32_t code = tok == YT_OR ? KW_OR : KW_EXOR;
        if (l.type != TN || l.arr)
            improper("EXPRESSION");
        adv();
        xr r = p_and();
        if (r.type != TN || r.arr)
            improper("EXPRESSION");
        cg_dump(2, code);
        l = {TN, false, false, false};
    }
    return l;
}

// ---------------------------------------------------------------------------
// Expressions in statement context

static bool top_is(int kind)
{
    const cg_entry* e = cg_top();
    return e && e->kind == kind;
}

// Numeric expression: a lone constant or variable gets the value operation.
void fix_expr()
{
    if (top_is(CGE_CONST) || top_is(CGE_NNAME))
        cg_dump(1, KW_VAR_VAL);
}

// String expression: a lone string variable gets the string operation.
void fix_sexpr()
{
    if (top_is(CGE_SNAME))
        cg_dump(1, KW_SVAR);
}

bool expr_start(int t)
{
    switch (t) {
    case YT_INT: case YT_REAL: case YT_STRING: case '(': case YT_FUNC: case YT_NAME:
    case YT_NAMEDOT: case '.': case YT_THIS: case YT_SUPER: case '-': case '+': case YT_NOT:
        return true;
    default:
        return false;
    }
}

// An expression that starts here and is not a whole array.
static xr scalar_expr()
{
    if (!expr_start(tok))
        improper("EXPRESSION");
    xr x = p_expr();
    if (x.arr)
        improper("EXPRESSION");
    return x;
}

void expr_n()
{
    if (scalar_expr().type != TN)
        improper("EXPRESSION");
    fix_expr();
}

void expr_s()
{
    if (scalar_expr().type != TS)
        improper("EXPRESSION");
    fix_sexpr();
}

// A string or a numeric expression; returns its type.
int expr_sorn()
{
    xr x = scalar_expr();
    if (x.type == TU)
        improper("EXPRESSION");
    if (x.type == TN)
        fix_expr();
    else
        fix_sexpr();
    return x.type;
}

// Reference form of a variable operand (READ, INPUT, status variables):
// numeric 0x8e6 / 0x8da, string 0x8e3, whole arrays 0x901 / 0x904.
void fix_ref(const xr& x)
{
    if (x.arr) {
        cg_dump(1, x.type == TS ? KW_STR_ARRAY : KW_NUM_ARRAY);
        return;
    }
    if (x.type == TN) {
        if (top_is(CGE_NNAME))
            cg_dump(1, KW_VAR_REF);
        else
            patch_top(KW_AELEM_VAL, KW_AELEM_REF);
    } else if (x.type == TS) {
        if (top_is(CGE_SNAME))
            cg_dump(1, KW_SVAR);
    }
}

// A variable in reference form; kinds: 'n' numeric, 's' string, 'v' either,
// 'a' also whole arrays, 'u' also STRUCT operands.
int p_var(char kinds)
{
    if (tok == YT_STRUCT && kinds == 'u') {
        adv();
        if (tok != YT_NAME)
            improper("VARIABLE");
        cg_push_name(CGE_UNAME, 0, tv.name);
        adv();
        cg_dump(1, KW_STRUCT);
        cg_mark_newer();
        return TU;
    }
    if (tok != YT_NAME && tok != YT_NAMEDOT && tok != '.' && tok != YT_THIS)
        improper("VARIABLE");
    bool save = g_chain;
    g_chain = false;
    xr x = p_primary();
    g_chain = save;
    if (x.arr) {
        if (kinds != 'a' && kinds != 'u')
            improper("VARIABLE");
    } else if (!x.lv) {
        improper("VARIABLE");
    }
    if ((kinds == 'n' && x.type != TN) || (kinds == 's' && x.type != TS))
        improper("VARIABLE");
    fix_ref(x);
    return x.type;
}

// A print item: a lone element becomes the reference form, a lone constant
// the value form, a lone variable the reference form.
void fix_pexpr(const xr& x)
{
    if (x.arr) {
        cg_dump(1, x.type == TS ? KW_STR_ARRAY : KW_NUM_ARRAY);
        return;
    }
    if (x.type == TN) {
        if (top_is(CGE_CONST))
            cg_dump(1, KW_VAR_VAL);
        else if (top_is(CGE_NNAME))
            cg_dump(1, KW_VAR_REF);
        else
            patch_top(KW_AELEM_VAL, KW_AELEM_REF);
    } else if (x.type == TS) {
        fix_sexpr();
    }
}

// Argument list of CALL and FN (the current token is the first argument);
// leaves the arguments on the stack and their number in *nargs.
void p_args_counted(uint32_t, int* nargs, bool dll)
{
    cg_count_open();
    for (;;) {
        if (tok == '#') {
            if (dll)
                perr("CANT PASS FILE TO DLL");
            adv();
            bool save = g_chain;
            g_chain = false;
            xr x = p_expr();
            g_chain = save;
            if (x.type != TN || x.arr)
                improper("EXPRESSION");
            cg_dump(1, KW_FILENUM);
        } else if (tok == YT_STRUCT) {
            if (dll)
                perr("CANT PASS OBJECT TO DLL");
            adv();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_push_name(CGE_UNAME, 0, tv.name);
            adv();
            cg_dump(1, KW_STRUCT);
            cg_mark_newer();
        } else {
            if (!expr_start(tok))
                improper("EXPRESSION");
            bool save = g_chain;
            g_chain = false;
            xr x = p_expr();
            g_chain = save;
            if (x.type == TU) {
                if (dll)
                    perr("CANT PASS OBJECT TO DLL");
                // THIS or (STRUCT NAME): the result stands
            } else if (x.arr) {
                // a whole array: the array symbol itself
            } else if (x.paren) {
                // (variable): by value
                if (x.type == TN) {
                    if (top_is(CGE_NNAME) || top_is_result_code(KW_MEMBER))
                        cg_dump(1, KW_NUM_VAL);
                    else
                        patch_top(KW_AELEM_VAL, KW_AELEM_NUM);
                } else {
                    cg_dump(1, KW_STRCOPY);
                }
            } else if (x.lv) {
                // by reference
                patch_top(KW_AELEM_VAL, KW_AELEM_REF);
            }
        }
        (*nargs)++;
        if (tok == ',') {
            adv();
            continue;
        }
        break;
    }
    cg_count_close();
}

// ---------------------------------------------------------------------------
// Line references

// A line reference operand (line number or label) as one word.
bool p_lref_opt()
{
    if (tok == YT_INT) {
        cg_emit(cg_sym_lineno(tv.ival));
        adv();
        return true;
    }
    if (tok == YT_NAME) {
        cg_emit(cg_sym_ref(LLABEL, tv.name));
        adv();
        return true;
    }
    return false;
}

void p_lref()
{
    if (!p_lref_opt())
        improper("STATEMENT");
}

// A line resolved at once (RUN, CONT, FETCH, HOP): the line number as a
// plain word, or 0 when none is given.
int p_line_now()
{
    if (tok == YT_INT) {
        int n = tv.ival;
        adv();
        return n;
    }
    if (tok == YT_NAME) {
        int n = parse_label_line ? parse_label_line(tv.name) : 0;
        if (n <= 0)
            perr("LABEL NOT FOUND");
        adv();
        return n;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Assignments

static void p_assign_value(int type);

// An assignment: target "=" value (the target is parsed here).
void p_assignment()
{
    if (tok == YT_STRUCT) {
        adv();
        if (tok != YT_NAME)
            improper("VARIABLE");
        cg_push_name(CGE_UNAME, 0, tv.name);
        adv();
        if (tok != '=')
            want_delim("'='");
        adv();
        if (tok == YT_THIS) {
            cg_dump(0, KW_THIS);
            adv();
        } else if (tok == YT_NAME) {
            cg_push_name(CGE_UNAME, 0, tv.name);
            adv();
        } else if (tok == YT_FUNC) {
            adv();
            if (tok != SY_FN_USER)
                improper("EXPRESSION");
            p_function();
        } else {
            improper("EXPRESSION");
        }
        cg_dump(2, KW_UASSIGN);
        return;
    }
    if (tok != YT_NAME && tok != YT_NAMEDOT && tok != '.' && tok != YT_THIS)
        improper("VARIABLE");
    xr t = p_primary();
    if (!t.lv || t.arr)
        improper("VARIABLE");
    if (tok != '=')
        want_delim("'='");
    adv();
    p_assign_value(t.type);
}

// The value of an assignment whose target is on the stack; handles chains
// X = Y = 0 (the inner assignment's result is the outer one's value).
static void p_assign_value(int type)
{
    patch_top(KW_AELEM_VAL, KW_AELEM_REF);
    if (!expr_start(tok))
        improper("EXPRESSION");
    g_chain = true;
    xr v = p_expr();
    g_chain = false;
    if (v.arr || v.type != type)
        improper("EXPRESSION");
    if (v.lv && tok == '=') {
        adv();
        p_assign_value(type);
    }
    cg_dump(2, type == TS ? KW_SASSIGN : KW_NASSIGN);
}

void pexpr_reset()
{
    depth = 0;
    g_chain = false;
}

}  // namespace pgrammar
