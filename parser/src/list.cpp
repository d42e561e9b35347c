// The lister: token code back to source text.
//
// One line at a time: list_line writes the header part (number, label,
// padding to the statement's column), then list_stmt_keyword the keyword
// and, through the statement row's list function, the operands. Expressions
// are rebuilt by list_expr from their operations: every operation's list
// function builds the text of its result from the texts of its operands and
// pushes it as the next operand-stack entry, so entry i is the text of
// temporary i; a delimiter writes the last entry. Parentheses are inserted
// only where the precedences need them.
//
// Every error is a jump to list_line's frame, which replaces the line by its
// error text; nothing is written past the line buffer or the stacks.
#include "list.h"
#include "errcodes.h"

#include <cstdio>
#include <cstring>

#include "charset.h"
#include "jmpframe.h"
#include "kwcodes.h"
#include "kwfuncs.h"
#include "output.h"
#include "pkeywd.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"


// ---- lister state ----------------------------------------------------------

static char l_buf[LBUF_SIZE];
static int l_len;
static const uint16_t* lp;    // next word
static const uint16_t* lend;  // end of the line
static SEGMENT* lseg;
static jmp_frame* lframe;     // list_line's recovery point
static int lshift;            // width of the line number left out (flag 1)

// Precedences of expression texts; higher binds tighter.
enum { P_ATOM = 0, P_OR = 1, P_AND = 2, P_CMP = 3, P_ADD = 4, P_MUL = 5, P_UNARY = 6, P_POW = 7, P_POSTFIX = 8 };

struct LENTRY {
    int prec;
    int ofs;  // text in larea
    int len;
    int array;
};

// Room for every entry at the length of a whole line: the texts of nested
// operations grow with their depth (NOT (NOT (NOT ...))).
constexpr int LAREA_SIZE = MAX_LSTACK * LBUF_SIZE;
static LENTRY lstack[MAX_LSTACK];
static int lsp;
static char larea[LAREA_SIZE];
static int larea_used;
static const char* lpending = "";

[[noreturn]] static void list_fail(int code)
{
    jump_to(lframe, code);
}

// ---- words -----------------------------------------------------------------

static uint16_t next_word()
{
    if (lp >= lend)
        list_fail(ERR_KEYWORD);
    return *lp++;
}

static bool more() { return lp < lend; }
static uint16_t peek() { return lp < lend ? *lp : 0; }
static bool is_sym(uint16_t w) { return is_symtab_id(w) && !is_text_block(w); }
static bool at_comment() { return lp < lend && is_text_block(*lp); }

// ---- output ----------------------------------------------------------------

static void append_n(const char* s, size_t n)
{
    if (l_len + n >= (size_t)LBUF_SIZE)
        list_fail(ERR_KEYWORD);
    std::memcpy(l_buf + l_len, s, n);
    l_len += (int)n;
    l_buf[l_len] = '\0';
}

void list_append(const char* text) { append_n(text, std::strlen(text)); }
static void append(const std::string& s) { append_n(s.data(), s.size()); }

// Pads with blanks so that the next character stands at 1-based column col
// of the source line (which began with the line number, even when the
// listing leaves it out).
static void pad_to(int col)
{
    while (l_len < col - 1 - lshift)
        append_n(" ", 1);
}

// ---- symbols and literals ----------------------------------------------------

// Token code read from a file may be damaged: the entry must lie inside the
// symbol table and have a shape that symid_to_text can show.
static bool sym_valid(uint16_t id)
{
    if (!lseg || !lseg->symtab || !is_sym(id))
        return false;
    int ofs = symid_offset(id);
    if (ofs + 2 > lseg->symsz)
        return false;
    uint16_t info = lseg->symtab[ofs + 1];
    int len = sym_len(info);
    if (len < 2 || ofs + len > lseg->symsz)
        return false;
    int cls = sym_ptype(info);
    if (cls == SYM_CONST)
        return len == 6;
    if (cls == SYM_LREF) {
        uint16_t kind = sym_lref_type(info);
        if (kind == LREF)
            return len == 3;
        if (kind != LLABEL && kind != LNFUN && kind != LSFUN && kind != LSUB)
            return false;
    } else if (cls < VT_DINTEGER || cls > VT_UTYPE) {
        return false;
    }
    return len >= 3 && len - 2 <= (MAX_SYMBOL_NAME + 1) / 2;
}

static std::string sym_text(uint16_t id, int* array = nullptr)
{
    if (!sym_valid(id))
        list_fail(ERR_KEYWORD);
    char buf[64];
    int a = symid_to_text(lseg, id, buf);
    if (array)
        *array = a;
    return buf;
}


// Reads a text block; returns its bytes.
static std::string text_block()
{
    uint16_t w = next_word();
    if (!is_text_block(w))
        list_fail(ERR_KEYWORD);
    int n = text_len(w);
    if (lend - lp < text_words(n))
        list_fail(ERR_KEYWORD);
    char buf[256];
    text_unpack(buf, lp, n);
    lp += text_words(n);
    return std::string(buf, n);
}

// A string literal in source form. Bytes that a quoted literal cannot hold
// (0, and the quote itself) are written as CHR$() joined with "&".
static std::string literal_source(const std::string& bytes, int* prec)
{
    std::string out, run;
    int parts = 0;
    auto flush = [&] {
        if (!run.empty()) {
            if (parts++)
                out += "&";
            out += "\"" + run + "\"";
            run.clear();
        }
    };
    for (unsigned char c : bytes) {
        if (c == 0 || c == '"') {
            flush();
            if (parts++)
                out += "&";
            out += c ? "CHR$(34)" : "CHR$(0)";
        } else {
            run += (char)c;
        }
    }
    flush();
    if (!parts)
        out = "\"\"";
    *prec = parts > 1 ? P_ADD : P_ATOM;
    return out;
}

// ---- operand stack ---------------------------------------------------------

static void push(const std::string& text, int prec, int array = 0)
{
    if (lsp >= MAX_LSTACK || larea_used + text.size() > (size_t)LAREA_SIZE)
        list_fail(ERR_KEYWORD);
    std::memcpy(larea + larea_used, text.data(), text.size());
    lstack[lsp++] = LENTRY{prec, larea_used, (int)text.size(), array};
    larea_used += (int)text.size();
}

static std::string entry_text(int i)
{
    return std::string(larea + lstack[i].ofs, lstack[i].len);
}

static void write_top()
{
    if (lsp > 0)
        append(entry_text(lsp - 1));
}

// The text of the next operand word for an operator of precedence p; rhs
// tells the side. An operand of lower precedence is parenthesised, and a
// comparison always. Of equal precedence the operand on the side its
// operator does not group to: the right-hand side of the left-associative
// operators, the left-hand side of "^", which groups to the right, so
// 2^3^2 lists as typed and (2^3)^2 keeps its parentheses.
static std::string operand(int p, bool rhs, int* array = nullptr)
{
    if (array)
        *array = 0;
    uint16_t w = next_word();
    if (is_temp_id(w)) {
        int i = temp_index(w);
        if (i >= lsp)
            list_fail(ERR_KEYWORD);
        const LENTRY& e = lstack[i];
        if (array)
            *array = e.array;
        std::string t = entry_text(i);
        int ep = e.prec;
        bool against = p == P_POW ? !rhs : rhs;
        bool paren = ep != P_ATOM && (ep < p || (ep == p && against) || ep == P_CMP);
        return paren ? "(" + t + ")" : t;
    }
    if (is_text_block(w)) {
        lp--;
        int ep;
        std::string t = literal_source(text_block(), &ep);
        return ep != P_ATOM && ep < p ? "(" + t + ")" : t;
    }
    if (is_sym(w))
        return sym_text(w, array);
    list_fail(ERR_KEYWORD);
}

// A line reference or symbol operand given as a raw word.
static std::string raw_sym() { return sym_text(next_word()); }

static int raw_count(int lo, int hi)
{
    int n = next_word();
    if (n < lo || n > hi)
        list_fail(ERR_KEYWORD);
    return n;
}

// ---- expressions -----------------------------------------------------------

static bool sec_group_ok(int g)
{
    return (g >= 0 && g <= 5) || g == 7 || g == 9 || (g >= 11 && g <= 13) || g == 17 || g == 18 || g == 21;
}

static bool stmt_group_ok(int g)
{
    return (g >= 1 && g <= 5) || g == 7 || (g >= 9 && g <= 13) || g == 17 || g == 18 || g == 21 || g == 27;
}

// One expression on top of the operand stack as it stands.
static int expr_on_stack()
{
    lpending = "";
    for (;;) {
        uint16_t w = next_word();
        if (is_sym(w)) {
            // A bare symbol where a token would stand: an operand given as a
            // raw word (an image or object reference); it lists as itself.
            int a = 0;
            std::string t = sym_text(w, &a);
            push(t, P_ATOM, a);
            continue;
        }
        if (w == KW_SDROM) {
            w = next_word();
            if (!kw_extended(w) || !sec_group_ok(kw_group(w)))
                list_fail(ERR_UNSUPPORTED);
        }
        SECONDARY_KEYWORD* row = skeywd_find(w);
        if (!row || !row->list)
            list_fail(ERR_KEYWORD);
        int r = row->list(row->name);
        if (r)
            return r;
    }
}

int list_expr()
{
    lsp = 0;
    larea_used = 0;
    return expr_on_stack();
}

const char* list_pending() { return lpending; }

// The code of the statement being listed (the last one of an IF ... THEN).
static uint16_t lstmt_code;

void list_stmt_keyword()
{
    uint16_t code = next_word();
    if (code == KW_PDROM) {
        code = next_word();
        if (!kw_extended(code) || !stmt_group_ok(kw_group(code)))
            list_fail(ERR_UNSUPPORTED);
    } else if (kw_extended(code)) {
        list_fail(ERR_KEYWORD);  // an extended code must follow its escape
    }
    lstmt_code = code;
    PRIMARY_KEYWORD* row = pkeywd_find(code);
    if (!row)
        list_fail(ERR_KEYWORD);
    list_append(row->name);
    if (row->list)
        row->list();
}

// A text block with its column word: comments, DATA and IMAGE text.
static void list_comment()
{
    std::string t = text_block();
    int col = next_word();
    for (char& c : t)
        if (c == '\0')
            c = ' ';
    // A keyword's trailing blank gives way to a text written right after
    // the keyword (10 !x, 10 DATA1,2): the text keeps its column.
    while (l_len > 0 && l_len > col - 1 - lshift && l_buf[l_len - 1] == ' ')
        l_buf[--l_len] = '\0';
    pad_to(col);
    append(t);
}

// ---- the line --------------------------------------------------------------

static void reset_buf()
{
    l_len = 0;
    l_buf[0] = '\0';
}

static void put_number(int num, int flags)
{
    if (!(flags & LIST_NO_NUMBER)) {
        // The digits of a line number (never negative), without a format.
        char nb[16];
        char* e = nb + sizeof nb - 1;
        *e = '\0';
        unsigned v = (unsigned)(num < 0 ? 0 : num);
        do
            *--e = (char)('0' + v % 10);
        while (v /= 10);
        list_append(e);
    }
}

static void convert(int from, int flags)
{
    if (flags & LIST_NO_CHARSET)
        return;
    // The listing character set is HP-ROMAN8 (0).
    if (from != -1 && from != 0)
        kv__charset_map(from, 0, (unsigned char*)l_buf, (size_t)l_len);
}

const char* list_line(SEGMENT* seg, const uint16_t* line, int flags)
{
    reset_buf();
    lseg = seg;
    int num = ln_number(line);
    int charset = seg ? seg->charset : -1;
    lshift = 0;
    if (flags & LIST_NO_NUMBER)
        lshift = std::snprintf(nullptr, 0, "%d ", num);

    if (seg && !(flags & LIST_SECURED) && (seg->flags & SEG_SECURED) && !(seg->flags & SEG_KEY_OK)) {
        jmp_frame f("list");
        jmp_save keep(lframe, &f);
        frame_run(f, [&] {
            put_number(num, flags);
            list_append("* PROTECTED");
        });
        convert(1, flags);
        return l_buf;
    }

    jmp_frame f("list");
    int err;
    {
        jmp_save keep(lframe, &f);
        err = frame_run(f, [&] {
            int len = ln_length(line);
            // The line must lie inside its segment's code.
            if (seg && seg->code && (line < seg->code || line + len > seg->code + seg->codesz))
                list_fail(ERR_KEYWORD);
            if (len < 3)
                list_fail(ERR_KEYWORD);
            lp = line + 2;
            lend = line + len;
            if (!(flags & LIST_NO_NUMBER)) {
                put_number(num, flags);
                list_append(" ");
            }
            if (is_sym(peek())) {
                append(raw_sym());
                list_append(":");
            }
            pad_to(ln_column(line));
            list_stmt_keyword();
            if (more()) {
                if (!at_comment())
                    list_fail(ERR_KEYWORD);
                list_comment();
            }
            if (lp != lend)
                list_fail(ERR_KEYWORD);
            // Keywords keep the blank that separates them from operands;
            // at the end of the line it is not wanted.
            while (l_len > 0 && l_buf[l_len - 1] == ' ')
                l_buf[--l_len] = '\0';
        });
    }
    if (err) {
        reset_buf();
        jmp_save keep(lframe, &f);
        frame_run(f, [&] {
            put_number(num, flags);
            char eb[32];
            if (err == 1)
                std::snprintf(eb, sizeof eb, "* %s", "MISSING DROM");
            else
                std::snprintf(eb, sizeof eb, "* %s %d", "ERROR", err);
            list_append(eb);
        });
        convert(1, flags);
        return l_buf;
    }
    convert(charset, flags);
    return l_buf;
}

void list_line_stderr(const uint16_t* line)
{
    // No LIST_SECURED: a trace must not show the source of a secured segment.
    const char* t = list_line(cur_segment, line, 0);
    std::fprintf(stderr, "%s\n", t);
}

// ---- sink ------------------------------------------------------------------

static list_sink_fn lsink;
static std::string lcapture;

void list_set_sink(list_sink_fn fn) { lsink = fn; }

int list_output(const char* text)
{
    int len = (int)std::strlen(text);
    if (lsink)
        return lsink(text, len);
    return output_text(text, len, SC_SYSTEM_PRINTER_IS);
}

int list_capture_sink(const char* text, int len)
{
    lcapture.append(text, len);
    lcapture += '\n';
    return 0;
}

const std::string& list_captured() { return lcapture; }
void list_capture_clear() { lcapture.clear(); }

// ===== secondary list functions ==============================================

// Two-operand operators: left name right.
static int binop(const char* name, int prec)
{
    std::string a = operand(prec, false);
    std::string b = operand(prec, true);
    push(a + name + b, prec);
    return 0;
}

int lx_pow(const char* name) { return binop(name, P_POW); }
int lx_mul(const char* name) { return binop(name, P_MUL); }
int lx_add(const char* name) { return binop(name, P_ADD); }
int lx_cmp(const char* name) { return binop(name, P_CMP); }
int lx_and(const char* name) { return binop(name, P_AND); }
int lx_or(const char* name) { return binop(name, P_OR); }
int lx_assign(const char* name) { return binop(name, P_ATOM); }

// Unary "-" and "NOT ".
int lx_unary(const char* name)
{
    std::string a = operand(P_UNARY, true);
    push(name + a, P_UNARY);
    return 0;
}

// "=" of a one-line function and "#" of a file number: name and operand.
int lx_prefix(const char* name)
{
    std::string a = operand(P_ATOM, true);
    push(name + a, P_ATOM);
    return 0;
}

// Variables and values: the operand's text.
int lx_var(const char*)
{
    int a;
    std::string t = operand(P_ATOM, false, &a);
    push(t, P_ATOM, a);
    return 0;
}

// Value forms that pass a variable by value: "(" operand ")".
int lx_byval(const char*)
{
    std::string t = operand(P_ATOM, false);
    push("(" + t + ")", P_ATOM);
    return 0;
}

static std::string subscripts()
{
    int n = raw_count(1, 6);
    std::string s = "(";
    for (int i = 0; i < n; i++) {
        if (i)
            s += ",";
        s += operand(P_ATOM, false);
    }
    return s + ")";
}

// Array elements: operand "(" subscripts ")".
int lx_elem(const char*)
{
    std::string a = operand(P_POSTFIX, false);
    push(a + subscripts(), P_ATOM);
    return 0;
}

// An element passed by value keeping its type: "(" operand "(" subscripts "))".
int lx_elem_byval(const char*)
{
    std::string a = operand(P_POSTFIX, false);
    push("(" + a + subscripts() + ")", P_ATOM);
    return 0;
}

// Whole arrays: operand "(*)"; the MAT input and output statements write
// their arrays without it.
static bool l_bare_arrays;

int lx_wholearr(const char*)
{
    std::string a = operand(P_POSTFIX, false);
    push(l_bare_arrays ? a : a + "(*)", P_ATOM, 1);
    return 0;
}

int lx_range1(const char*)
{
    std::string a = operand(P_ATOM, false);
    push("[" + a + "]", P_ATOM);
    return 0;
}

int lx_range2(const char*)
{
    std::string a = operand(P_ATOM, false);
    std::string b = operand(P_ATOM, false);
    push("[" + a + "," + b + "]", P_ATOM);
    return 0;
}

int lx_range3(const char*)
{
    std::string a = operand(P_ATOM, false);
    std::string b = operand(P_ATOM, false);
    push("[" + a + ";" + b + "]", P_ATOM);
    return 0;
}

// A substring: the string operand followed by the range.
int lx_substr(const char*)
{
    std::string s = operand(P_POSTFIX, false);
    std::string r = operand(P_ATOM, false);
    push(s + r, P_ATOM);
    return 0;
}

int lx_strlit(const char*)
{
    int prec;
    std::string t = literal_source(text_block(), &prec);
    push(t, prec);
    return 0;
}

// Functions of the function table, by argument form.
int lx_fn0(const char* name)
{
    push(name, P_ATOM);
    return 0;
}

int lx_fn1(const char* name)
{
    std::string a = operand(P_ATOM, false);
    push(std::string(name) + "(" + a + ")", P_ATOM);
    return 0;
}

int lx_fn2(const char* name)
{
    std::string a = operand(P_ATOM, false);
    std::string b = operand(P_ATOM, false);
    push(std::string(name) + "(" + a + "," + b + ")", P_ATOM);
    return 0;
}

// The array flag of an operand stack entry: 1 a whole array whose text
// is complete, 2 a whole array member, whose text names it without "(*)".
#define ARR_MEMBER 2

// Arguments of a call: count, then each operand; an array given as a symbol
// or as a member gets "(*)".
static std::string call_args(int n)
{
    std::string s = "(";
    for (int i = 0; i < n; i++) {
        int a;
        if (i)
            s += ",";
        uint16_t w = peek();
        s += operand(P_ATOM, false, &a);
        if ((a && is_sym(w)) || a == ARR_MEMBER)
            s += "(*)";
    }
    return s + ")";
}

// Functions with a count word and a variable argument list.
int lx_fnn(const char* name)
{
    int n = raw_count(0, 255);
    push(name + call_args(n), P_ATOM);
    return 0;
}

// FN: "FN" function text [ "(" arguments ")" ].
int lx_fncall(const char* name)
{
    std::string f = operand(P_POSTFIX, false);
    int n = raw_count(0, 255);
    std::string t = std::string(name) + f;
    if (n)
        t += call_args(n);
    push(t, P_ATOM);
    return 0;
}

// SIZEOF and DBEXPLAIN$: one argument of the call forms, so an array given
// as its symbol lists as NAME(*).
int lx_fnarg(const char* name)
{
    push(name + call_args(1), P_ATOM);
    return 0;
}

// Objects.
int lx_member(const char* name)
{
    std::string a = operand(P_POSTFIX, false);
    int arr;
    std::string m = operand(P_ATOM, false, &arr);
    push(a + name + m, P_ATOM, arr ? ARR_MEMBER : 0);
    return 0;
}

int lx_struct(const char* name)
{
    std::string a = operand(P_ATOM, false);
    push(name + a, P_ATOM);
    return 0;
}

int lx_struct_ref(const char* name)
{
    std::string a = operand(P_ATOM, false);
    push("(" + std::string(name) + a + ")", P_ATOM);
    return 0;
}

int lx_uassign(const char* name)
{
    std::string a = operand(P_ATOM, false);
    std::string b = operand(P_ATOM, true);
    push("STRUCT " + a + name + b, P_ATOM);
    return 0;
}

// Words that push their own name as an operand: THIS, SUPER, and the current
// object (no text: the member follows as "." and its name).
int lx_word(const char* name)
{
    push(name, P_ATOM);
    return 0;
}

// CALL: the subprogram, then its arguments; ends the expression.
int lx_call(const char*)
{
    std::string s = operand(P_POSTFIX, false);
    int n = raw_count(0, 255);
    append(s);
    if (n)
        append(call_args(n));
    lsp = 0;
    lpending = "";
    return 1;
}

// Delimiters: the expression's text, the delimiter pending.
int lx_delim(const char* name)
{
    // END right after an item (PRINT #1;A END) is set off by a blank; after
    // a delimiter (A,END) it follows at once.
    if (lsp > 0 && std::strcmp(name, "END") == 0)
        name = " END";
    write_top();
    lpending = name;
    return 1;
}

int lx_eol(const char*)
{
    write_top();
    lpending = "";
    return 2;
}

// " THEN ": a line reference, a statement, or nothing (the block IF).
int lx_then(const char* name)
{
    write_top();
    lpending = "";
    if (!more() || peek() == KW_EOL || at_comment()) {
        // Block IF: the keyword stands last on the line.
        std::string n = name;
        while (!n.empty() && n.back() == ' ')
            n.pop_back();
        list_append(n.c_str());
        if (peek() == KW_EOL)
            lp++;
        return 2;
    }
    list_append(name);
    if (is_sym(peek())) {
        append(raw_sym());
        return 2;
    }
    list_stmt_keyword();
    // The statement after THEN has written its own delimiters; what it
    // left pending (REDIM's last ")") is not the IF's.
    lpending = "";
    return 2;
}

// Handler words: the word and its target; after ON n the word and a
// counted list of targets, as the computed-branch words.
int lx_handler(const char* name)
{
    if (lstmt_code == KW_ON)
        return lx_branch(name);
    write_top();
    list_append(name);
    append(raw_sym());
    lpending = "";
    return 2;
}

// Computed-branch words: the word, a count and the targets.
int lx_branch(const char* name)
{
    write_top();
    list_append(name);
    int n = raw_count(1, 255);
    for (int i = 0; i < n; i++) {
        if (i)
            list_append(",");
        append(raw_sym());
    }
    lpending = "";
    return 2;
}

// " OF " is never produced by the grammar.
int lx_of(const char*)
{
    list_append(" <74ff>");
    list_fail(-1);
}

// Words that stand for themselves: their name goes straight to the line,
// after an operand still on the stack (the array before the "(" of MAT READ
// bounds), which the word ends; operands after it start a new stack.
int lx_self(const char* name)
{
    if (lsp > 0) {
        write_top();
        lsp = 0;
        larea_used = 0;
    }
    list_append(name);
    return 0;
}

// Words followed by a parenthesised number: name "(" expression ")".
int lx_parnum(const char* name)
{
    list_append(name);
    list_append("(");
    int r = list_expr();
    list_append(")");
    return r;
}

// IF#, OF#, CF#: name and the expression.
int lx_namexpr(const char* name)
{
    list_append(name);
    return list_expr();
}

// A line reference operand: 0x907 and a symbol or a plain line number.
int lx_lineref(const char*)
{
    uint16_t w = next_word();
    if (is_sym(w)) {
        push(sym_text(w), P_ATOM);
    } else {
        char nb[16];
        std::snprintf(nb, sizeof nb, "%u", (unsigned)w);
        push(nb, P_ATOM);
    }
    return 0;
}

// A CASE integer: 0xb44 and its value (two's complement for negatives).
int lx_caseint(const char*)
{
    char nb[16];
    std::snprintf(nb, sizeof nb, "%d", (int)(int16_t)next_word());
    push(nb, P_ATOM);
    return 0;
}

// Declaration bounds and lengths, plain numbers with a 0 escape before a
// negative number: 0 n is -n, 0 0 is zero.
static void decl_number()
{
    uint16_t w = next_word();
    char nb[16];
    if (w == 0) {
        uint16_t m = next_word();
        std::snprintf(nb, sizeof nb, m ? "-%u" : "0", (unsigned)m);
    } else {
        std::snprintf(nb, sizeof nb, "%u", (unsigned)w);
    }
    list_append(nb);
}

// "(" ":" "," of declaration bounds: the word and the next bound.
int lx_bound(const char* name)
{
    list_append(name);
    decl_number();
    return 0;
}

// "[" of a declared length: "[" length "]".
int lx_decl_len(const char* name)
{
    // a plain number: a length has no negative escape, so 0 is one word
    char nb[16];
    std::snprintf(nb, sizeof nb, "%u", (unsigned)next_word());
    list_append(name);
    list_append(nb);
    list_append("]");
    return 0;
}

// AS and ":" of a user-type declaration item: the type's symbol, then the
// variable's; listed as variable, word, type.
int lx_as(const char* name)
{
    std::string type = raw_sym();
    std::string var = raw_sym();
    push(var + name + type, P_ATOM);
    return 0;
}

// SKP of a data list: the word and its count.
int lx_skp(const char* name)
{
    list_append(name);
    char nb[16];
    std::snprintf(nb, sizeof nb, "%u", (unsigned)next_word());
    list_append(nb);
    return 0;
}

// X of a PACKFMT list: the count, then the word.
int lx_packx(const char* name)
{
    char nb[16];
    std::snprintf(nb, sizeof nb, "%u", (unsigned)next_word());
    list_append(nb);
    list_append(name);
    return 0;
}

// "#" of a COM file number: "#" and the number.
int lx_hashnum(const char* name)
{
    list_append(name);
    char nb[16];
    std::snprintf(nb, sizeof nb, "%u", (unsigned)next_word());
    list_append(nb);
    return 0;
}

// ===== statement list functions ==============================================

// The keyword alone.
void list_none()
{
    if (peek() == KW_EOL)
        lp++;
}

// Expressions and their delimiters up to EOL or a trailing comment.
void list_generic()
{
    while (more() && !at_comment()) {
        int r = list_expr();
        list_append(lpending);
        if (r == 2)
            return;
    }
}

// A bare symbol first (an image line or an object), then the expressions.
void list_using()
{
    if (is_sym(peek()))
        append(raw_sym());
    list_generic();
}

void list_optbase()
{
    char nb[16];
    std::snprintf(nb, sizeof nb, "%u", (unsigned)next_word());
    list_append(nb);
}

// Symbols separated by "," up to EOL.
void list_delete()
{
    for (int i = 0;; i++) {
        uint16_t w = next_word();
        if (w == KW_EOL)
            return;
        if (i)
            list_append(",");
        append(sym_text(w));
    }
}

void list_restore()
{
    if (peek() == KW_EOL) {
        lp++;
        return;
    }
    append(raw_sym());
}

// A count and that many references separated by ",".
static void counted_refs(int lo, int hi)
{
    int n = raw_count(lo, hi);
    for (int i = 0; i < n; i++) {
        if (i)
            list_append(",");
        append(raw_sym());
    }
    if (peek() == KW_EOL)
        lp++;
}

void list_secure() { counted_refs(0, 2); }
void list_del() { counted_refs(1, 2); }
void list_trace() { counted_refs(0, 2); }

// TRACE VARIABLES: a count and the variables; an array keeps its "(*)".
void list_tracevars()
{
    int n = raw_count(1, 5);
    for (int i = 0; i < n; i++) {
        if (i)
            list_append(",");
        int a = 0;
        append(sym_text(next_word(), &a));
        if (a)
            list_append("(*)");
    }
    if (peek() == KW_EOL)
        lp++;
}

// DATA and IMAGE: the text block at its column.
void list_text()
{
    if (at_comment())
        list_comment();
}

// One symbol.
void list_sym1() { append(raw_sym()); }

void list_type()
{
    append(raw_sym());
    if (peek() != KW_EOL) {
        SECONDARY_KEYWORD* row = skeywd_find(next_word());
        if (!row)
            list_fail(ERR_KEYWORD);
        list_append(row->name);
        append(raw_sym());
    }
    if (next_word() != KW_EOL)
        list_fail(ERR_KEYWORD);
}

// The AS and ":" forms of a declaration: the type's symbol, then the
// variable's; listed as variable, word, type.
static bool decl_as()
{
    uint16_t w = peek();
    if (w != KW_AS && w != KW_TYPE_COLON)
        return false;
    lp++;
    std::string type = raw_sym();
    std::string var = raw_sym();
    append(var);
    list_append(w == KW_AS ? " AS " : ":");
    append(type);
    return true;
}

static bool is_decl_type_word(uint16_t w)
{
    return w == KW_DECL_REAL || w == KW_DECL_INTEGER || w == KW_DECL_SHORT || w == KW_DECL_DINTEGER;
}

// REAL, COM, SHORT, DIM, INTEGER, DINTEGER: per item the name (after an
// optional type word), then its bounds and delimiter, until EOL.
void list_decl()
{
    while (more() && !at_comment()) {
        if (!decl_as()) {
            uint16_t w = peek();
            if (w == KW_SDROM && lend - lp >= 2 && is_decl_type_word(lp[1])) {
                lp += 2;
                list_append(skeywd_find(lp[-1])->name);
            } else if (is_decl_type_word(w)) {
                lp++;
                list_append(skeywd_find(w)->name);
            }
            if (is_sym(peek()))
                append(raw_sym());
        }
        int r = list_expr();
        list_append(lpending);
        if (r == 2)
            return;
    }
}

void list_new()
{
    if (decl_as()) {
        if (peek() == KW_EOL)
            lp++;
        return;
    }
    list_generic();
}

// The array of a REDIM item: a name, or a member chain compiled as its
// operations (current object, THIS or a name, then "." members).
static void redim_target()
{
    if (is_sym(peek())) {
        append(raw_sym());
        return;
    }
    lsp = 0;
    larea_used = 0;
    while (more() && peek() != KW_DIM_LPAREN && peek() != ',' && peek() != KW_EOL) {
        uint16_t w = next_word();
        if (w == KW_SDROM)
            w = next_word();
        SECONDARY_KEYWORD* row = skeywd_find(w);
        if (!row || !row->list || row->list(row->name) != 0)
            list_fail(ERR_KEYWORD);
    }
    if (lsp == 0)
        list_fail(ERR_KEYWORD);
    write_top();
}

// REDIM: per item the array, its bounds, "," (the plain word 44) between
// items, up to EOL.
void list_redim()
{
    for (;;) {
        if (peek() == KW_EOL) {
            lp++;
            return;
        }
        redim_target();
        if (peek() == KW_DIM_LPAREN) {
            lp++;
            list_append("(");
            for (;;) {
                int r = list_expr();
                list_append(lpending);
                if (r == 2)
                    return;
                if (std::strcmp(lpending, ")") == 0)
                    break;
            }
        }
        if (peek() == ',') {
            lp++;
            list_append(",");
        } else if (peek() != KW_EOL) {
            list_fail(ERR_KEYWORD);
        }
    }
}

// The block IF: one expression and its delimiter (" THEN ").
void list_ifblock() { list_generic(); }

// A whole array of a MAT assignment: its symbol, or the operations of a
// member chain (.A, THIS.A, Cust.Sub.A), written without "(*)".
static void mat_array()
{
    if (is_sym(peek())) {
        append(raw_sym());
        return;
    }
    // The operations' results number on through the statement's arrays.
    // A chain goes on while a member operation takes the result before it.
    int before = lsp;
    while (more() && (peek() == KW_CUR_OBJECT || peek() == KW_THIS || peek() == KW_MEMBER)) {
        if (lsp > before && (peek() != KW_MEMBER || lp + 1 >= lend || lp[1] != temp_id(lsp - 1)))
            break;
        uint16_t w = next_word();
        SECONDARY_KEYWORD* row = skeywd_find(w);
        if (!row || !row->list || row->list(row->name) != 0)
            list_fail(ERR_KEYWORD);
    }
    if (lsp == before)
        list_fail(ERR_KEYWORD);
    write_top();
}

// MAT target = source: the kind word, the target, then the source by kind.
void list_mat()
{
    int kind = next_word();  // the kind word stands before the target
    lsp = 0;
    larea_used = 0;
    mat_array();
    if (kind > 8)
        list_fail(ERR_KEYWORD);
    list_append("=");
    // The operator or word of the source: a code (after SDROM when extended).
    auto op_name = [&] {
        uint16_t w = next_word();
        if (w == KW_SDROM)
            w = next_word();
        SECONDARY_KEYWORD* row = skeywd_find(w);
        if (!row)
            list_fail(ERR_KEYWORD);
        list_append(w == KW_MAT_NE ? "#" : row->name);
    };
    // A scalar in parentheses: the expression and its ")".
    auto scalar = [&] {
        list_append("(");
        // its results number on from the arrays before it
        if (expr_on_stack() == 2)
            list_fail(ERR_KEYWORD);
        list_append(lpending);
        lsp = 0;  // the results after the delimiter number from 0 again
        larea_used = 0;
    };
    auto array = [&] { mat_array(); };
    switch (kind) {
    case 0:
        array();
        break;
    case 1:
        scalar();
        op_name();
        array();
        break;
    case 2:
        array();
        op_name();
        scalar();
        break;
    case 3:
    case 4:
        array();
        op_name();
        array();
        break;
    case 5:  // CON, ZER, IDN; new bounds follow as expressions
        op_name();
        break;
    case 6:
    case 8:
        op_name();
        list_append("(");
        array();
        list_append(")");
        break;
    case 7:
        scalar();
        break;
    }
    list_generic();
}

// MAT PRINT#, MAT PRINT, MAT READ#, MAT READ, MAT INPUT. The arrays are
// whole-array operations, which the source writes without "(*)".
void list_matio()
{
    struct bare {
        bare() { l_bare_arrays = true; }
        ~bare() { l_bare_arrays = false; }
    } keep;
    list_generic();
}

void list_assignhash()
{
    int r = list_expr();
    list_append(lpending);
    if (r == 2)
        return;
    if (peek() == '*') {
        lp++;
        list_append("*");
    }
    list_generic();
}

void list_assign()
{
    if (peek() == '*') {
        lp++;
        list_append("*");
    }
    int r = list_expr();
    list_append(lpending);
    if (r == 2)
        return;
    list_append("#");
    list_generic();
}

static bool is_parm_type_word(uint16_t w)
{
    return w == KW_PARM_REAL || w == KW_PARM_SHORT || w == KW_PARM_INTEGER || w == KW_PARM_DINTEGER ||
           w == KW_PARM_NUMERIC;
}

// The parameter list of SUB and DEF FN, then the rest of the line.
static void param_list()
{
    int n = raw_count(0, 255);
    if (n) {
        list_append("(");
        for (int i = 0; i < n; i++) {
            if (i)
                list_append(",");
            uint16_t w = next_word();
            if (w == KW_FILEPARM) {
                char nb[16];
                std::snprintf(nb, sizeof nb, "#%u", (unsigned)next_word());
                list_append(nb);
            } else if (w == KW_AS || w == KW_TYPE_COLON) {
                lp--;
                decl_as();
            } else if (w == KW_STRUCT) {
                list_append("STRUCT ");
                append(raw_sym());
            } else {
                if (w == KW_SDROM && is_parm_type_word(peek()))
                    w = next_word();
                if (is_parm_type_word(w)) {
                    list_append(skeywd_find(w)->name);
                    w = next_word();
                }
                if (!is_sym(w))
                    list_fail(ERR_KEYWORD);
                int a = 0;
                append(sym_text(w, &a));
                if (a)
                    list_append("(*)");
            }
        }
        list_append(")");
    }
    list_generic();
}

void list_sub()
{
    append(raw_sym());
    param_list();
}

void list_method()
{
    append(raw_sym());
    list_append(":");
    append(raw_sym());
    param_list();
}

// DEL FN, DEL SUB, LIST FN, LIST SUB, BEGIN REPORT.
void list_subref()
{
    append(raw_sym());
    if (is_sym(peek())) {
        list_append(":");
        append(raw_sym());
    }
    list_generic();
}

// FOR, GRAND TOTALS ON, TOTALS ON: a distance or count word first.
void list_skip1()
{
    next_word();
    list_generic();
}

// ON KEY #, ON KEYBD #: a plain word 35 after a "," is "#".
void list_onkey()
{
    while (more() && !at_comment()) {
        if (peek() == '#') {
            lp++;
            list_append("#");
        }
        int r = list_expr();
        list_append(lpending);
        if (r == 2)
            return;
    }
}

void list_dbcall()
{
    list_append("(");
    list_generic();
}

void list_tracepause()
{
    if (is_sym(peek()))
        append(raw_sym());
    if (peek() == KW_EOL) {
        lp++;
        return;
    }
    if (!more() || at_comment())
        return;
    // The "," before the count is its delimiter token, which lists itself.
    if (peek() != KW_COMMA)
        list_append(",");
    list_generic();
}

void list_loaddll()
{
    append(raw_sym());
    if (peek() == KW_COMMA || peek() == ',')
        lp++;
    list_append(",");
    list_generic();
}
