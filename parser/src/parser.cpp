// Parser, second half: the statements and the entry point.
//
// Each statement class has its rule here, built from the expression and
// operand rules of pexpr.cpp (pintern.h). The word table of a statement is
// made current before the token that may hold its words is scanned.
#include "parser.h"

#include "codegen.h"
#include "pintern.h"
#include "kwclass.h"
#include "kwcodes.h"
#include "progseg.h"
#include "scanner.h"
#include "vartype.h"

#include <cstdio>
#include <cstring>

// Turns the token stream of one input into token code. yyparse picks an expression, a variable
// list or a statement; p_statement reads the statement's class and code, and p_stmt_body sends the
// class to its rule. The rules share the current token (tok, tv) with the scanner and write words
// through the cg_ functions as they go, so reading order is output order except where a
// placeholder is patched later. A word table has to be set before the token it affects is scanned,
// and tv has to be copied before adv replaces it. parse_in_sub changes what declarations accept:
// expression bounds outside COM, and (*) inside it.
int parse_in_sub = 0;
int (*parse_label_line)(const char* name) = nullptr;

namespace pgrammar {

// ---------------------------------------------------------------------------
// Statements

static void p_stmt_body(int cls, uint32_t code);
// Declared ahead of its definition because p_if calls it for the statement after THEN, which makes
// statement parsing recursive.
static void p_statement(bool emit);

// Generic lists of operands: the pattern letters are
//   n numeric, s string, x string or numeric, v numeric variable,
//   w string variable, V any variable, A variable or array, l lref,
// and the delimiters , ; : emitted as found. "[" and "]" bracket an
// optional part that is entered when its first delimiter is current.
static const char* g_want = "',' or EOL";

// A numeric variable (status, reference form) or a string expression.
static void p_var_or_s()
{
    // The start token is tested before p_expr so that a missing operand is reported as a missing
    // expression. Whole arrays and STRUCT results are then refused. A number has to be something
    // that can be assigned to (x.lv), because it is fixed in reference form: a variable N passes
    // and N+1 gives "VARIABLE". A string may be any expression.
    if (!expr_start(tok))
        improper("EXPRESSION");
    xr x = p_expr();
    if (x.arr || x.type == TU)
        improper("EXPRESSION");
    if (x.type == TN) {
        if (!x.lv)
            improper("VARIABLE");
        fix_ref(x);
    } else {
        fix_sexpr();
    }
}

// Any operand: an expression, a whole array or a STRUCT operand.
static void p_any()
{
    // STRUCT is tested first because it has its own operand rule in p_var. For the rest the result
    // of p_expr decides the closing step: a whole array gets a whole-array operation of its kind,
    // a number or string is fixed as an expression, and any other type is left as p_expr wrote it.
    if (tok == YT_STRUCT) {
        p_var('u');
        return;
    }
    if (!expr_start(tok))
        improper("EXPRESSION");
    xr x = p_expr();
    if (x.arr)
        cg_dump(1, x.type == TS ? KW_STR_ARRAY : KW_NUM_ARRAY);
    else if (x.type == TN)
        fix_expr();
    else if (x.type == TS)
        fix_sexpr();
}

// A line reference inside an operand list: 0x907 and the reference.
static void p_lref_word()
{
    cg_emit(KW_LINEREF);
    p_lref();
}

// The line operand of LOAD and RUN "file" at the end of the statement: a
// line number as a plain word or a label as its symbol, after 0x907. A
// name followed by more is an expression and is read back for the caller.
static bool p_file_line()
{
    // Returns true once the operand is written and false with nothing written, so the caller can
    // try another reading. LOAD "F",100 gives KW_LINEREF and 100 here. The integer goes out as a
    // plain word, unlike p_lref_word, which hands the reference to p_lref.
    if (tok == YT_INT) {
        cg_emit(KW_LINEREF);
        cg_emit((uint32_t)tv.ival);
        adv();
        return true;
    }
    if (tok != YT_NAME)
        return false;
    // Telling a label from the start of an expression takes one token of lookahead. The name's
    // value is saved because adv overwrites tv; unread then makes the name current again, so the
    // caller sees the same token as before the call.
    scan_value v0 = tv;
    adv();
    if (at_end()) {
        cg_emit(KW_LINEREF);
        cg_emit(cg_sym_ref(LLABEL, v0.name));
        return true;
    }
    unread(YT_NAME, v0);
    return false;
}

// A word of the current word table of the given class.
static void p_word(int cls)
{
    // The token can only have this class if the matching word table was current when it was
    // scanned, so callers set the table before they step onto the word.
    if (tok != cls)
        improper("EXPRESSION");
    emit_word();
}

// Maps one pattern letter to its operand rule. A letter without a case reads and writes nothing,
// so a new letter used in a pattern must be added here too. The letters T and O are not free for
// operands: p_pattern asks delim_tok first, which takes them for TO and ON.
static void p_operand(char c)
{
    switch (c) {
    case 'a': p_var('a'); break;
    case 'S':  // a string variable or a whole string array
        if (p_var('a') != TS)
            improper("VARIABLE");
        break;
    case 'Y': p_var_or_s(); break;
    case 'P': p_any(); break;
    case 'L': p_lref_word(); break;
    case 'f': p_word(283); break;
    case 'n': expr_n(); break;
    case 's': expr_s(); break;
    case 'x': expr_sorn(); break;
    case 'v': p_var('n'); break;
    case 'w': p_var('s'); break;
    case 'V': p_var('v'); break;
    case 'A': p_var('a'); break;
    case 'U': p_var('u'); break;
    case 'l': p_lref(); break;
    }
}

// Gives the token a pattern character stands for, or 0 when the character is an operand letter or
// a bracket. p_pattern uses that 0 as its test for "not a delimiter", so no delimiter may map to a
// token of value 0.
static int delim_tok(char c)
{
    switch (c) {
    case ',': return ',';
    case ';': return ';';
    case ':': return ':';
    case 'T': return YT_TO;
    case 'O': return YT_ON;
    case ')': return ')';
    default: return 0;
    }
}

// Needed ahead of its definition because a pattern may hold optional parts inside optional parts,
// and p_pattern calls itself for each one it enters.
static const char* p_pattern(const char* p);

// Skips a bracketed optional part.
static const char* skip_opt(const char* p)
{
    // The level count makes nested parts go as one: called at the first bracket of "[,L[,L]]" it
    // returns the position after the last bracket, not after the inner one. A pattern without its
    // closing bracket returns the terminator, which ends the caller's loop.
    int lvl = 0;
    for (; *p; p++) {
        if (*p == '[')
            lvl++;
        else if (*p == ']' && --lvl == 0)
            return p + 1;
    }
    return p;
}

// Walks the pattern and the tokens together and returns where it stopped: at the "]" of the part
// it was called for, or at the terminator. For "s,n[,n][,n][;f]" with "X",10;T it reads the
// string, the comma and 10, skips both [,n] parts because the current token is ";", then enters
// [;f].
static const char* p_pattern(const char* p)
{
    while (*p && *p != ']') {
        char c = *p;
        if (c == '[') {
            const char* inner = p + 1;
            // An optional part is chosen by the current token alone, with no backtracking. One
            // that begins with a delimiter is entered if that delimiter is current; one that
            // begins with an operand, such as [n], is entered if the token can start an
            // expression. Once entered, the rest of the part is required.
            int dt = delim_tok(*inner);
            if (dt && tok == dt) {
                if (inner[1] == 'f')
                    scan_set_words(WT_FILETYPE);
                const char* after = p_pattern(inner);
                // Steps over the closing bracket when there is one. At a terminator the sum adds
                // 0, so the scan cannot run past the end of the pattern.
                p = after + (*after == ']');
            } else if (!dt && expr_start(tok)) {
                const char* after = p_pattern(inner);
                p = after + (*after == ']');
            } else {
                p = skip_opt(p);
            }
            continue;
        }
        int dt = delim_tok(c);
        if (dt) {
            // A required delimiter is missing. The message quotes the source spelling and not the
            // pattern letter, so "sTs" without its keyword asks for 'TO'.
            if (tok != dt) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "'%s'",
                              c == 'T' ? "TO" : c == 'O' ? "ON" : c == ')' ? ")" :
                              (c == ',' ? "," : c == ';' ? ";" : ":"));
                want_delim(buf);
            }
            // The file-type words must be current before emit_delim, because that call moves on to
            // the next token, which is the word that "f" stands for. Set afterwards, the table
            // would miss that token and p_word would refuse it.
            if (p[1] == 'f')
                scan_set_words(WT_FILETYPE);
            emit_delim();
        } else {
            p_operand(c);
        }
        p++;
    }
    return p;
}

// Statements whose operands follow a pattern, then EOL.
static void p_generic(const char* pat, const char* want)
{
    g_want = want;
    p_pattern(pat);
    // With a null want, leftover tokens are not reported here with a list of expected delimiters
    // and go straight to end_eol. The text should therefore name what could still have followed
    // the last operand.
    if (want && !at_end())
        want_delim(want);
    end_eol();
}

// IF n THEN (line | statement | assignment | nothing)
static void p_if()
{
    if (!expr_start(tok))
        improper("EXPRESSION");
    expr_n();
    if (tok != YT_THEN)
        want_delim("'THEN'");
    // THEN is written while it is still the current token. scan_next_stmt has to look at the text
    // after THEN before adv scans it as an ordinary operand token; when it finds a statement, the
    // next token is the statement marker and the nested statement is parsed with its own code
    // written.
    cg_emit(KW_THEN);
    cg_new_expr();
    if (scan_next_stmt()) {
        adv();  // the statement marker
        p_statement(true);
        return;
    }
    adv();
    // Nothing follows THEN, so the statement code already written is replaced by KW_IF_2, which
    // sets this form apart from the one-line IF.
    if (at_end()) {
        cg_patch_stmt(KW_IF_2);
        return;
    }
    if (tok == YT_INT) {
        p_lref();
        return;
    }
    // A name alone is a label to branch to; a name followed by more starts an assignment. IF A
    // THEN Done writes a label symbol, while IF A THEN B=1 puts B back and continues below as an
    // implied LET.
    if (tok == YT_NAME) {
        scan_value v0 = tv;
        adv();
        if (at_end()) {
            cg_emit(cg_sym_ref(LLABEL, v0.name));
            return;
        }
        unread(YT_NAME, v0);
    }
    // The assignment carries no keyword in the source, so its statement code is supplied here
    // before the operands. Without it, the words after THEN would have no statement to belong to.
    cg_stmt_code(KW_IMPLIED_LET);
    p_assignment();
    end_eol();
}

// FOR NAME = start TO limit [STEP step]
static void p_for()
{
    // Reserves a word that later holds the distance to the limit expression. It has to be taken
    // before the loop variable and start value are written, since their length is not yet known.
    int dist = cg_count_start();
    if (tok != YT_NAME)
        improper("VARIABLE");
    cg_push_name(CGE_NNAME, 0, tv.name);
    adv();
    if (tok != '=')
        want_delim("'='");
    adv();
    if (!expr_start(tok))
        improper("EXPRESSION");
    // The start value must be a single number; strings, STRUCT results and whole arrays are
    // refused before the assignment is written. The assignment to the loop variable therefore
    // comes out ahead of TO.
    xr s = p_expr();
    if (s.type != TN || s.arr)
        improper("EXPRESSION");
    cg_dump(2, KW_NASSIGN);
    if (tok != YT_TO)
        want_delim("'TO'");
    cg_emit(KW_TO);
    // Measured after KW_TO is written, so the distance leads to the first word of the limit. If
    // dist is 10 and cg_pos() is now 18, the stored value is 8. Anything written between KW_TO and
    // this line would change that meaning.
    cg_count_set(dist, (uint32_t)(cg_pos() - dist));
    cg_new_expr();
    adv();
    expr_n();
    if (tok == YT_STEP) {
        emit_delim();
        expr_n();
    }
    if (!at_end())
        want_delim("'TO' '!' OR EOL");
    end_eol();
}

// PRINT, DISP, LDISP items.
static void p_print_items(bool funcs)
{
    // True when the last thing read was an item with no separator after it. It makes two items in
    // a row an error and tells a separator that follows an item from one that stands alone. The
    // loop may end in either state, so a trailing "," or ";" is accepted.
    bool item = false;
    scan_set_words(funcs ? WT_PRINT : WT_NONE);
    while (!at_end()) {
        if (tok == ',' || tok == ';') {
            // A comma with no item before it is a position of its own and gets KW_PRINT_COMMA. In
            // PRINT A,,B the first comma is written as a delimiter and the second as
            // KW_PRINT_COMMA. A semicolon in that place is an error.
            if (!item) {
                if (tok == ';')
                    improper("EXPRESSION");
                cg_emit(KW_PRINT_COMMA);
                cg_new_expr();
                adv();
            } else {
                emit_delim();
            }
            item = false;
            continue;
        }
        if (item)
            want_delim("',', ';' or EOL");
        if (funcs && tok >= YT_WORD1 && tok <= YT_WORD9) {
            // Tested before emit_word, which moves on to the next token. The "(" is checked but
            // not consumed, so expr_n reads the argument as a parenthesised expression, closing
            // parenthesis included.
            bool arg = tok == SY_PF_TAB;
            emit_word();
            if (arg) {
                if (tok != '(')
                    improper("EXPRESSION");
                expr_n();
            }
            item = true;
            continue;
        }
        if (tok == YT_STRUCT) {
            p_var('u');
            item = true;
            continue;
        }
        if (!expr_start(tok))
            improper("EXPRESSION");
        xr x = p_expr();
        fix_pexpr(x);
        item = true;
    }
    end_eol();
}

// Declaration bounds in the main program and COM: integer constants.
static void p_const_bound()
{
    bool neg = false;
    if (tok == '-') {
        neg = true;
        adv();
    }
    if (tok != YT_INT)
        improper("EXPRESSION");
    int v = tv.ival;
    // A first word of 0 marks a bound that is zero or negative, and the magnitude follows. The
    // bound 5 is written as 5, -5 as 0 5, and 0 as 0 0. A reader can tell the forms apart because
    // a plain positive bound is never 0.
    if (neg || v == 0) {
        cg_emit(0);
        cg_emit((uint32_t)v);
    } else {
        cg_emit((uint32_t)v);
    }
    adv();
}

// (bounds) after a declared array; returns the number of dimensions.
static int p_bounds(bool exprs)
{
    // Reads bounds in one of two encodings: expressions with the KW_DIM_LPAREN form, or integer
    // constants with the KW_BOUND_ words. A pair low:high is one dimension, so (1:5,3) returns 2.
    // The caller needs that number for the array's symbol, so it cannot write the symbol before
    // this returns.
    adv();  // "("
    cg_emit(exprs ? KW_DIM_LPAREN : KW_BOUND_LPAREN);
    cg_new_expr();
    int n = 0;
    for (;;) {
        // Counted before the bound is read, so a seventh dimension is refused as soon as it is
        // announced by its comma.
        if (++n > 6)
            perr("TOO MANY DIMENSIONS");
        if (exprs) {
            expr_n();
            if (tok == ':') {
                emit_delim();
                expr_n();
            }
        } else {
            p_const_bound();
            if (tok == ':') {
                cg_emit(KW_BOUND_COLON);
                adv();
                p_const_bound();
            }
        }
        if (tok == ',') {
            if (exprs) {
                emit_delim();
            } else {
                cg_emit(KW_BOUND_COMMA);
                adv();
            }
            continue;
        }
        if (tok != ')')
            want_delim("')'");
        if (exprs) {
            emit_delim();
        } else {
            cg_emit(KW_BOUND_RPAREN);
            adv();
        }
        return n;
    }
}

// [length] of a declared string.
static void p_strlen(bool exprs)
{
    // The two forms do not share code words. An expression length is enclosed by KW_DIM_LBRACKET
    // and KW_RBRACKET, while a constant length is KW_DECL_LEN followed by the number, with nothing
    // written for the closing bracket.
    adv();  // "["
    if (exprs) {
        cg_emit(KW_DIM_LBRACKET);
        cg_new_expr();
        expr_n();
        if (tok != ']')
            improper("EXPRESSION");
        cg_emit(KW_RBRACKET);
        cg_new_expr();
        adv();
    } else {
        cg_emit(KW_DECL_LEN);
        if (tok != YT_INT)
            improper("EXPRESSION");
        cg_emit((uint32_t)tv.ival);
        adv();
        if (tok != ']')
            improper("EXPRESSION");
        adv();
    }
}

// NAME AS NAME and NAME : NAME: the type's and then the variable's symbols.
static bool p_as_item(const char* name, bool allow_colon)
{
    // Returns false with nothing read or written when no AS or accepted colon follows, so the
    // caller can go on to another form. The caller has to pass a copy of the name, since tv
    // already holds the token after it.
    if (tok == YT_AS || (allow_colon && tok == ':')) {
        cg_emit(tok == YT_AS ? KW_AS : KW_TYPE_COLON);
        cg_mark_newer();
        adv();
        if (tok != YT_NAME)
            improper("VARIABLE");
        // The order is the reverse of the source: for P AS Point the symbol of Point is written
        // first and then that of P. Both are of class VT_UTYPE.
        cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
        cg_emit(cg_sym_var(VT_UTYPE, 0, name));
        adv();
        return true;
    }
    return false;
}

// COM, DIM and the type declarations.
static void p_declare(uint32_t code, bool com)
{
    int numcls = VT_REAL;
    if (code == KW_SHORT) numcls = VT_SHORT;
    else if (code == KW_INTEGER) numcls = VT_INTEGER;
    else if (code == KW_DINTEGER) numcls = VT_DINTEGER;
    // True for the statements that name a numeric type themselves. They take no string, no STRUCT
    // and no AS item, because the type is already given.
    bool typed = code != KW_DIM && !com;
    // Bounds and lengths may be expressions only inside a subprogram and outside COM; elsewhere
    // they are integer constants. The flag selects the encoding in p_bounds and p_strlen.
    bool exprs = parse_in_sub && !com;
    for (;;) {
        // Reset for each item, so a type word in COM covers just the item it precedes. In COM
        // INTEGER A,B the variable A is integer and B falls back to real. In an INTEGER statement
        // numcls itself is integer, so it covers the whole list.
        int cls = numcls;
        bool word = false;  // a type word stands before this item
        if (com && (tok == YT_REALW || tok == YT_SHORTW || tok == YT_INTEGERW || tok == YT_DINTEGERW)) {
            word = true;
            switch (tok) {
            case YT_REALW: cg_emit(KW_DECL_REAL); cls = VT_REAL; break;
            case YT_SHORTW: cg_emit(KW_DECL_SHORT); cls = VT_SHORT; break;
            case YT_INTEGERW: cg_emit(KW_DECL_INTEGER); cls = VT_INTEGER; break;
            default: cg_sec_code(KW_DECL_DINTEGER); cls = VT_DINTEGER; break;
            }
            adv();
        }
        // A file number in COM has to be a constant from 1 to 10. It cannot follow a type word,
        // which describes a variable.
        if (com && !word && tok == '#') {
            adv();
            if (tok != YT_INT || tv.ival < 1 || tv.ival > 10)
                improper("FILE NUMBER");
            cg_emit(KW_COM_FILE);
            cg_emit((uint32_t)tv.ival);
            adv();
        } else if (!typed && tok == YT_STRUCT) {
            adv();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_emit(KW_STRUCT);
            cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
            cg_mark_newer();
            adv();
        } else {
            if (tok != YT_NAME)
                improper("VARIABLE");
            // The name is copied because the adv below replaces tv, and whether it is a string, an
            // array or a typed variable is known only from the tokens after it.
            char name[27];
            std::memcpy(name, tv.name, sizeof name);
            scan_value v0 = tv;
            adv();
            bool str = false;
            if (tok == '$') {
                if (typed || word)
                    improper("VARIABLE");
                str = true;
                adv();
            }
            // a type word names a number's type: it takes no string and
            // no AS TYPE
            if (!str && !typed && !word && p_as_item(name, true)) {
                // NAME AS NAME
            } else {
                int symc = str ? VT_STRING : cls;
                // An array with (*) has no bounds of its own here, so it is allowed only in a COM
                // inside a subprogram. The symbol is written with one dimension, and KW_ALLDIMS
                // after it says that the real number is open.
                if (at_star_paren()) {
                    if (!parse_in_sub || !com)
                        perr("IMPROPER STATEMENT");
                    cg_emit(cg_sym_var(symc, 1, name));
                    cg_emit(KW_ALLDIMS);
                } else if (tok == '(') {
                    // The symbol depends on the number of dimensions, which p_bounds finds out
                    // only after writing the bounds. A zero word holds the place and is patched.
                    // For DIM A(1:5,3) the word at pos becomes the symbol of A with 2 dimensions.
                    int pos = cg_pos();
                    cg_emit(0);  // the symbol, once the dimensions are known
                    int n = p_bounds(exprs);
                    cg_patch(pos, cg_sym_var(symc, n, name));
                    if (str && tok == '[')
                        p_strlen(exprs);
                } else {
                    cg_emit(cg_sym_var(symc, 0, name));
                    // A string's length is optional. In a subprogram's COM a string without one is
                    // followed by KW_NOLEN; in other declarations the symbol stands alone.
                    if (str && tok == '[')
                        p_strlen(exprs);
                    else if (str && com && parse_in_sub)
                        cg_emit(KW_NOLEN);
                    else if (!str && !typed && !com && tok != ',' && !at_end())
                        (void)v0;
                }
            }
        }
        if (tok == ',') {
            if (exprs && !com)
                cg_emit(KW_DECL_SEP);
            else
                cg_emit(KW_DECL_SEP);
            cg_new_expr();
            adv();
            continue;
        }
        break;
    }
    if (!at_end())
        want_delim("',' or EOL");
    end_eol();
}

// SUB and DEF FN parameters; the count word is at pos.
static void p_params(int countpos)
{
    // Counts parameters of each kind alike, including files and STRUCTs, for the word at countpos.
    // A procedure without "(" returns at once with the count word as the caller left it. Empty
    // parentheses are not accepted, because a parameter is expected right after "(".
    int n = 0;
    if (tok != '(')
        return;
    adv();
    for (;;) {
        int cls = VT_REAL;
        // Starts as true and is cleared only by the default case below, so it ends up telling
        // whether a type word was read. With a type word, "$" is an error and the AS form is not
        // tried.
        bool word = true;  // a type word stands before this parameter
        if (tok == '#') {
            adv();
            if (tok != YT_INT || tv.ival < 1 || tv.ival > 10)
                improper("FILE NUMBER");
            cg_emit(KW_FILEPARM);
            cg_emit((uint32_t)tv.ival);
            adv();
        } else if (tok == YT_STRUCT) {
            adv();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_emit(KW_STRUCT);
            cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
            cg_mark_newer();
            adv();
        } else {
            switch (tok) {
            case YT_REALW: cg_emit(KW_PARM_REAL); cls = VT_REAL; adv(); break;
            case YT_SHORTW: cg_emit(KW_PARM_SHORT); cls = VT_SHORT; adv(); break;
            case YT_INTEGERW: cg_emit(KW_PARM_INTEGER); cls = VT_INTEGER; adv(); break;
            case YT_DINTEGERW: cg_sec_code(KW_PARM_DINTEGER); cls = VT_DINTEGER; adv(); break;
            case YT_NUMERICW: cg_sec_code(KW_PARM_NUMERIC); cls = VT_REAL; adv(); break;
            default: word = false; break;
            }
            if (tok != YT_NAME)
                improper("VARIABLE");
            char name[27];
            std::memcpy(name, tv.name, sizeof name);
            adv();
            bool str = false;
            if (tok == '$') {
                if (word)
                    improper("VARIABLE");
                str = true;
                adv();
            }
            // a type word names a number's type: it takes no string and
            // no AS TYPE
            if (!str && !word && p_as_item(name, true)) {
            } else if (at_star_paren()) {
                // Whatever its real number of dimensions, an array parameter is entered with 1
                // here; a plain variable is entered with 0. No bounds are read, since (*) gives
                // none.
                cg_emit(cg_sym_var(str ? VT_STRING : cls, 1, name));
            } else {
                cg_emit(cg_sym_var(str ? VT_STRING : cls, 0, name));
            }
        }
        n++;
        if (tok == ',') {
            adv();
            continue;
        }
        close_paren();
        break;
    }
    cg_count_set(countpos, (uint32_t)n);
}

// DEF FN and SUB.
static void p_procedure(uint32_t code, bool fn)
{
    if (tok != YT_NAME)
        improper(fn ? "FUNCTION" : "SUBROUTINE");
    // Holds the procedure name across adv. In the Type:Method form it first holds the type, whose
    // symbol is written, and is then reused for the method, so the code below deals with one name
    // in both forms.
    char name[27];
    std::memcpy(name, tv.name, sizeof name);
    adv();
    bool method = false;
    if (tok == ':') {
        // Type:Method
        adv();
        if (tok != YT_NAME)
            improper(fn ? "FUNCTION" : "SUBROUTINE");
        cg_emit(cg_sym_var(VT_UTYPE, 0, name));
        std::memcpy(name, tv.name, sizeof name);
        adv();
        method = true;
        // The statement code was written before the colon was seen, so it is changed afterwards to
        // the form that has a type symbol ahead of the procedure reference.
        cg_patch_stmt(fn ? KW_DEF_FN_2 : KW_SUB_2);
        cg_mark_newer();
    }
    bool str = false;
    if (fn && tok == '$') {
        str = true;
        adv();
    }
    // The "$" has to be read before this line, because string and numeric functions are different
    // kinds of symbol. The count word follows directly after the reference and is filled in by
    // p_params.
    cg_emit(cg_sym_ref(fn ? (str ? LSFUN : LNFUN) : LSUB, name));
    int countpos = cg_count_start();
    p_params(countpos);
    // A function with "=" is complete on this line and its expression has to match the function's
    // type. A SUB, or a DEF FN without "=", has a body on later lines, so cg_new_segment is set
    // for it.
    if (fn && tok == '=') {
        adv();
        cg_new_expr();
        if (str)
            expr_s();
        else
            expr_n();
        cg_dump(1, KW_DEF_EQ);
    } else {
        cg_new_segment = 1;
    }
    (void)method;
    (void)code;
    if (!at_end())
        want_delim("',' or EOL");
    end_eol();
}

// CALL name [(arguments)]
static void p_call(bool dll)
{
    // A plain name is a subprogram. Otherwise an object name or SUPER, a "." and a method name are
    // needed; both parts are pushed and then joined by KW_METHOD.
    if (tok == YT_NAME) {
        cg_push_ref(LSUB, tv.name);
        adv();
    } else if (tok == YT_NAMEDOT || tok == YT_SUPER) {
        if (tok == YT_SUPER)
            cg_dump(0, KW_SUPER);
        else
            cg_push_name(CGE_UNAME, 0, tv.name);
        adv();
        if (tok != '.')
            improper("SUBROUTINE");
        adv();
        if (tok != YT_NAME)
            improper("SUBROUTINE");
        cg_push_ref(LSUB, tv.name);
        adv();
        cg_dump(2, KW_METHOD);
        cg_mark_newer();
    } else {
        improper("SUBROUTINE");
    }
    // Stays 0 both for a call without parentheses and for one with empty parentheses, so the two
    // produce the same call operation. Otherwise p_args_counted sets it, and it is written as the
    // fixed word that goes with KW_CALL_OP.
    int n = 0;
    if (tok == '(') {
        adv();
        if (tok != ')') {
            p_args_counted(0, &n, dll);
            if (dll && n > 0)
                (void)0;
        }
        close_paren();
    }
    uint32_t fixed[1] = {(uint32_t)n};
    cg_dump_array(KW_CALL_OP, n, fixed, 1);
    end_eol();
}

// ON n GOTO|GOSUB lref, ... or ON n CALL NAME, ...
static void p_on()
{
    expr_n();
    bool call = tok == YT_CALL;
    if (tok != SY_BR_GOTO && !call)
        improper("EXPRESSION");
    // The word's code is taken from tv, so it has to be written before adv. SY_BR_GOTO is the
    // class for both GOTO and GOSUB, and tv.code is what tells them apart.
    cg_sec_code(call ? KW_HND_CALL : tv.code);
    cg_new_expr();
    // The branch words were needed only for the keyword just read. The table is cleared before adv
    // so that the first target is scanned as a plain line number or name.
    scan_set_words(WT_NONE);
    adv();
    int cpos = cg_count_start();
    int n = 0;
    for (;;) {
        if (call) {
            if (tok != YT_NAME)
                improper("SUBROUTINE");
            cg_emit(cg_sym_ref(LSUB, tv.name));
            adv();
        } else {
            p_lref();
        }
        n++;
        if (tok == ',') {
            adv();
            continue;
        }
        break;
    }
    // The number of targets stands ahead of them and is known only now: ON N GOTO 10,20,30 stores
    // 3. There is no call to end_eol here; when this is the line's own statement, yyparse checks
    // what follows.
    cg_count_set(cpos, (uint32_t)n);
}

// A handler: GOTO lref, GOSUB lref or CALL NAME (ends the line).
static void p_handler()
{
    // One class serves both GOTO and GOSUB, with the difference carried in tv.code. The code is
    // written before adv, while tv still belongs to the keyword. A CALL handler takes just a name,
    // with no argument list.
    if (tok == SY_HND_GOSUB) {
        cg_sec_code(tv.code);
        adv();
        p_lref();
    } else if (tok == SY_HND_CALL) {
        cg_sec_code(tv.code);
        adv();
        if (tok != YT_NAME)
            improper("SUBROUTINE");
        cg_emit(cg_sym_ref(LSUB, tv.name));
        adv();
    } else {
        improper("STATEMENT");
    }
}

// LIST [line [, line | ; count]] or LIST literal [; ...]
static void p_list_range()
{
    // The kind word tells how many numbers follow and what the second one is: 0 none, 1 a line, 2
    // two lines, 3 a line and a count. LIST 10,50 gives 2 10 50 and LIST 10;5 gives 3 10 5. It is
    // written last because it depends on the separator, so the numbers are held in a and b until
    // then.
    int kind = 0;
    int a = 0, b = 0;
    int ka = p_line_now();
    if (ka >= 0) {
        a = ka;
        kind = 1;
        if (tok == ',') {
            adv();
            b = p_line_now();
            if (b < 0)
                improper("EXPRESSION");
            kind = 2;
        } else if (tok == ';') {
            adv();
            if (tok != YT_INT)
                improper("EXPRESSION");
            b = tv.ival;
            adv();
            kind = 3;
        }
    }
    cg_emit((uint32_t)kind);
    if (kind >= 1)
        cg_emit((uint32_t)a);
    if (kind >= 2)
        cg_emit((uint32_t)b);
}

// DATA items after the raw text.
static void p_data_items()
{
    // Checks the items and writes nothing, because scan_raw_text has already dealt with the text.
    // Empty items pass, since commas may follow each other.
    adv();
    while (!at_end()) {
        if (tok == YT_DATAITEM || tok == ',') {
            adv();
            continue;
        }
        improper("STATEMENT");
    }
}

// IMAGE format validation after the raw text.
static void p_image_fields(bool group);

// Checks one field and writes nothing. A "(" opens a group that may contain fields and separators,
// hence the recursion with p_image_fields. The loop leaves the separator or ")" current for the
// caller.
static void p_image_field()
{
    if (tok == '(') {
        adv();
        p_image_fields(true);
        close_paren();
        return;
    }
    bool any = false;
    // Kept per field, so each field may have one S or M: SDD,SDD passes, while SDDM is a duplicate
    // sign. A nested group starts its fields afresh.
    bool sign = false;
    while (!at_end() && tok != ',' && tok != '/' && tok != '@' && tok != ')') {
        switch (tok) {
        case 'S': case 'M':
            if (sign)
                perr("DUPLICATE SIGN");
            sign = true;
            break;
        case '+': case '-': case '#':
        case 'A': case 'K': case 'D': case 'Z': case '*': case 'C': case 'P': case 'B':
        case '.': case 'R': case 'E': case YT_INT:
            break;
        default:
            improper("STATEMENT");
        }
        any = true;
        adv();
    }
    (void)any;
}

// Separators are skipped in runs, so empty fields are accepted. A ")" ends the loop only inside a
// group, where p_image_field then consumes it; at the outer level it is an error.
static void p_image_fields(bool group)
{
    for (;;) {
        if (tok == ',' || tok == '/' || tok == '@') {
            adv();
            continue;
        }
        if (at_end() || (group && tok == ')'))
            return;
        if (tok == ')')
            improper("STATEMENT");
        p_image_field();
    }
}

// A count word followed by up to max line references; no EOL.
static void p_counted_lrefs(int min, int max)
{
    // The count word is reserved first and filled in last: DEL 10,20 stores 2 ahead of the two
    // references. A comma beyond max is not read here and stays current for the check at the end
    // of the statement.
    int cpos = cg_count_start();
    int n = 0;
    if (p_lref_opt()) {
        n = 1;
        while (tok == ',' && n < max) {
            adv();
            p_lref();
            n++;
        }
    }
    if (n < min)
        improper("STATEMENT");
    cg_count_set(cpos, (uint32_t)n);
}

// REN, EDITOR, AUTO: [start [, step]] as integer constants.
static void p_counted_ints()
{
    // The count tells a reader which defaults to use: REN alone stores 0, REN 100 stores 1, and
    // REN 100,10 stores 2. The values have to be integer constants, so no expression code is
    // written.
    int cpos = cg_count_start();
    int n = 0;
    if (tok == YT_INT) {
        cg_emit((uint32_t)tv.ival);
        adv();
        n = 1;
        if (tok == ',') {
            adv();
            if (tok != YT_INT)
                improper("EXPRESSION");
            cg_emit((uint32_t)tv.ival);
            adv();
            n = 2;
        }
    }
    cg_count_set(cpos, (uint32_t)n);
}

// DEL SUB, LIST SUB, DEL FN, LIST FN, BEGIN REPORT's procedure names.
static void p_proc_ref(bool fn)
{
    if (tok != YT_NAME)
        improper(fn ? "FUNCTION" : "SUBROUTINE");
    char name[27];
    std::memcpy(name, tv.name, sizeof name);
    adv();
    // With Type:Method the first name turns out to be a type. Its symbol is written ahead of the
    // procedure reference, and the buffer is reused for the method's name.
    if (tok == ':') {
        adv();
        if (tok != YT_NAME)
            improper(fn ? "FUNCTION" : "SUBROUTINE");
        cg_emit(cg_sym_var(VT_UTYPE, 0, name));
        cg_mark_newer();
        std::memcpy(name, tv.name, sizeof name);
        adv();
    }
    bool str = false;
    if (fn && tok == '$') {
        str = true;
        adv();
    }
    cg_emit(cg_sym_ref(fn ? (str ? LSFUN : LNFUN) : LSUB, name));
    // The only ending accepted after TO is END, which means the range runs from the named
    // procedure onward; a second name is an error.
    if (tok == YT_TO) {
        cg_emit(KW_TO);
        adv();
        if (tok != YT_END)
            improper("EXPRESSION");
        cg_emit(KW_END_WORD);
        adv();
    }
    end_eol();
}

// Handler after the operands of ON KEY #, ON END # and the like.
static void p_on_event(int cls)
{
    // ON ERROR and ON UNDEFINED have no number before their handler, so they are settled before
    // the general form. UNDEFINED accepts CALL only, and that is checked before p_handler would
    // also let GOTO or GOSUB through.
    if (cls == SY_ON_ERROR) {
        p_handler();
        return;
    }
    if (cls == SY_ON_UNDEFINED) {  // ON UNDEFINED CALL NAME
        if (tok != SY_HND_CALL)
            improper("STATEMENT");
        p_handler();
        return;
    }
    expr_n();
    while (tok == ',' || tok == ':' || tok == ';') {
        // The delimiter decides how the next operand is read, but emit_delim moves past it, so it
        // is kept. After ":" a string is expected and otherwise a number; "#" is accepted only
        // after a comma in ON KEY # and ON KEYBD #.
        int d = tok;
        emit_delim();
        if (d == ',' && tok == '#' && (cls == SY_ON_KEY_HASH || cls == SY_ON_KEYBD_HASH)) {
            cg_emit('#');
            adv();
            expr_n();
        } else if (d == ':') {
            expr_s();
        } else {
            expr_n();
        }
    }
    // ON INPUT # may stand without a handler. The other classes fall through to p_handler, where a
    // missing handler is an error.
    if (cls == SY_ON_INPUT_HASH && at_end()) {
        end_eol();
        return;
    }
    p_handler();
}

// CASE items.
static void p_case()
{
    for (;;) {
        if (tok == YT_GT || tok == YT_LT) {
            cg_emit(tok == YT_GT ? KW_CASE_GT : KW_CASE_LT);
            adv();
        }
        bool neg = false;
        if (tok == '-') {
            neg = true;
            adv();
        }
        // Reads one constant. The first value's minus sign was consumed above and arrives in neg;
        // the value after TO passes false and reads its own sign. In CASE -5 TO 3 the first value
        // is stored as the 16-bit word 65531 and the second as 3. A minus before a string is
        // refused.
        auto item = [&](bool allow_neg) {
            bool ng = neg;
            if (!allow_neg && tok == '-') {
                ng = true;
                adv();
            }
            if (tok == YT_INT) {
                cg_emit(KW_CASE_INT);
                cg_emit((uint32_t)(uint16_t)(ng ? -tv.ival : tv.ival));
                adv();
            } else if (tok == YT_STRING && !ng) {
                cg_dump(0, KW_STRLIT);
                // The literal is copied from the scanner's text by position and length, so this
                // has to come before adv, which replaces tv.
                cg_text(scan_text + tv.pos, tv.len);
                adv();
                cg_new_expr();
            } else {
                improper("EXPRESSION");
            }
        };
        item(true);
        if (tok == YT_TO) {
            cg_emit(KW_TO);
            adv();
            // Cleared so that the sign of the lower value does not carry over to the upper one:
            // without it, CASE -5 TO 3 would store -3.
            neg = false;
            item(false);
        }
        if (tok == ',') {
            cg_emit(KW_COMMA);
            cg_new_expr();
            adv();
            continue;
        }
        break;
    }
    end_eol();
}

// REDIM items and the redimensioning bounds of MAT READ and MAT INPUT.
static void p_redim_bounds()
{
    // New bounds are read as expressions here, in the main program as well as in a subprogram, so
    // the KW_DIM_LPAREN encoding is used throughout. As in p_bounds, a low:high pair counts as one
    // of at most six dimensions.
    adv();  // "("
    cg_emit(KW_DIM_LPAREN);
    cg_new_expr();
    int n = 0;
    for (;;) {
        if (++n > 6)
            perr("TOO MANY DIMENSIONS");
        expr_n();
        if (tok == ':') {
            emit_delim();
            expr_n();
        }
        if (tok == ',') {
            emit_delim();
            continue;
        }
        if (tok != ')')
            want_delim("')'");
        emit_delim();
        return;
    }
}

// An array written without (*) (MAT, REDIM): its symbol, or a member
// chain's result.
bool p_array_name(bool* str)
{
    *str = false;
    // A named array is written as its symbol with 1 dimension, whatever its real number. The
    // caller gets the string flag through *str. When neither form matches, the function returns
    // false with the token untouched, and the caller chooses the error.
    if (tok == YT_NAME) {
        char name[27];
        std::memcpy(name, tv.name, sizeof name);
        adv();
        if (tok == '$') {
            *str = true;
            adv();
        }
        cg_emit(cg_sym_var(*str ? VT_STRING : VT_REAL, 1, name));
        return true;
    }
    if (tok == YT_NAMEDOT || tok == '.' || tok == YT_THIS) {
        // The three starts of a member chain leave the loop below at a ".". A leading "." is
        // therefore not consumed here: it only adds the current object as the base.
        if (tok == YT_NAMEDOT) {
            cg_push_name(CGE_UNAME, 0, tv.name);
            adv();
        } else if (tok == '.') {
            cg_dump(0, KW_CUR_OBJECT);
        } else {
            cg_dump(0, KW_THIS);
            adv();
        }
        cg_mark_newer();
        // member names without subscripts
        for (;;) {
            if (tok != '.')
                break;
            adv();
            if (tok != YT_NAME && tok != YT_NAMEDOT)
                improper("VARIABLE");
            // YT_NAMEDOT means another member follows. A member in the middle of the chain is
            // pushed as a STRUCT with 0 dimensions and the last one as an array with 1. The flag
            // is taken before adv because tok changes there.
            bool more = tok == YT_NAMEDOT;
            char name[27];
            std::memcpy(name, tv.name, sizeof name);
            adv();
            if (tok == '$') {
                *str = true;
                adv();
            }
            cg_push_name(*str ? CGE_SNAME : (more ? CGE_UNAME : CGE_NNAME), more ? 0 : 1, name);
            cg_dump(2, KW_MEMBER);
            if (!more)
                break;
        }
        return true;
    }
    return false;
}

// Each array needs its bounds, so a name without "(" is an error. The array comes before its
// bounds in the code, and a comma starts the next pair.
static void p_redim()
{
    for (;;) {
        bool str;
        if (!p_array_name(&str))
            improper("VARIABLE");
        if (tok != '(')
            improper("EXPRESSION");
        p_redim_bounds();
        if (tok == ',') {
            cg_emit(',');
            cg_new_expr();
            adv();
            continue;
        }
        break;
    }
    end_eol();
}

// MAT PRINT#, MAT PRINT, MAT READ#, MAT READ, MAT INPUT: the PRINT, PRINT #,
// READ, READ # and INPUT statements on whole arrays, so each array is a
// whole-array operation; MAT READ and MAT INPUT may give new bounds.
static void p_mat_io(int cls)
{
    // Only the # forms have numbers in front: at least one, then more after commas, and a required
    // ";" before the arrays.
    if (cls == SY_MAT_PRINT_HASH || cls == SY_MAT_READ_HASH) {
        expr_n();
        while (tok == ',') {
            emit_delim();
            expr_n();
        }
        if (tok != ';')
            want_delim("';'");
        emit_delim();
    }
    for (;;) {
        bool str = false;
        if (tok == YT_NAME) {
            char name[27];
            str = take_name(name);
            cg_push_name(str ? CGE_SNAME : CGE_NNAME, 1, name);
            cg_dump(1, str ? KW_STR_ARRAY : KW_NUM_ARRAY);
        } else if (p_array_name(&str)) {
            // a member array: the whole-array operation takes the chain's
            // result, so new bounds apply to it as to a named array
            cg_dump(1, str ? KW_STR_ARRAY : KW_NUM_ARRAY);
        } else {
            improper("VARIABLE");
        }
        // Bounds after an array are accepted for the reading forms only. In the PRINT forms a "("
        // stays current and ends up in the end-of-line check.
        if ((cls == SY_MAT_READ || cls == SY_MAT_INPUT || cls == SY_MAT_READ_HASH) && tok == '(')
            p_redim_bounds();
        // A comma separates arrays in each form, but ";" does so only in MAT PRINT. A separator
        // may also end the list, which is why the end is tested after it.
        if (tok == ',' || (cls == SY_MAT_PRINT && tok == ';')) {
            emit_delim();
            if (at_end())
                break;
            continue;
        }
        break;
    }
    if (cls == SY_MAT_PRINT_HASH && tok == YT_END) {
        cg_emit(KW_END_WORD);
        adv();
    }
    end_eol();
}

// MAT target = source: the kind word, the target, then the source.
static void p_mat()
{
    bool str;
    // The kind word comes first in the code but depends on the source side, so its position is
    // kept and it is patched at the end. The kinds are 0 Y, 1 (n) op Y, 2 Y op (n), 3 Y op Z, 4
    // Y*Z, 5 CON, ZER or IDN, 6 CSUM and its like, 7 (n), 8 function(Y).
    int kpos = cg_pos();
    cg_emit(0);  // the kind word, known once the source is read
    if (!p_array_name(&str))
        improper("VARIABLE");
    if (tok != '=')
        want_delim("'='");
    // Set before stepping past "=", since the next token may be a matrix word such as ZER. Scanned
    // under another table it would be taken for an array name.
    scan_set_words(WT_MAT);
    adv();
    // string and numeric arrays do not mix
    auto same_kind = [&](bool s2) {
        if (s2 != str)
            perr("NOT ALLOWED WITH STRING ARRAYS");
    };
    // Returns 0 when the current token is no operator, which the callers read as "no second
    // operand". Only "#" depends on the argument: between an array and its right operand it is
    // KW_MAT_NE, and after a scalar it is KW_NNE. It does not advance, so the caller does.
    auto opcode = [&](bool elementwise) -> uint32_t {
        switch (tok) {
        case '*': return KW_TIMES;
        case '+': return KW_PLUS;
        case '-': return KW_MINUS;
        case '/': return KW_DIVIDE;
        case '=': return KW_NEQ;
        case YT_LT: return KW_NLT;
        case YT_LE: return KW_NLE;
        case YT_GT: return KW_NGT;
        case YT_GE: return KW_NGE;
        case '#': return elementwise ? KW_MAT_NE : KW_NNE;
        case YT_NE: return KW_NNE;
        default: return 0;
        }
    };
    int kind;
    if (tok == SY_MW_CSUM || tok == SY_MW_CON) {
        // CON, ZER, IDN [bounds] / CSUM, RSUM, TRN, INV (Y)
        bool fn = tok == SY_MW_CSUM;
        // ZER is the only matrix word a string array may take. The check uses tv.code because CON,
        // ZER and IDN share one class, and it has to come before emit_word replaces tv.
        if (str && (fn || tv.code != KW_MW_ZER))
            perr("NOT ALLOWED WITH STRING ARRAYS");
        emit_word();
        if (fn) {
            kind = 6;
            if (tok != '(')
                improper("EXPRESSION");
            adv();
            bool s2;
            if (!p_array_name(&s2))
                improper("VARIABLE");
            same_kind(s2);
            close_paren();
        } else {
            kind = 5;
            if (tok == '(')
                p_redim_bounds();
        }
    } else if (tok == YT_FUNC) {
        if (str)
            perr("NOT ALLOWED WITH STRING ARRAYS");
        // A function arrives as two tokens, a YT_FUNC marker and then its class. Only functions of
        // class SY_FN_NUM can be applied to an array, and the function's code is written before
        // its argument.
        adv();
        if (tok != SY_FN_NUM)
            improper("FUNCTION");
        cg_sec_code(tv.code);
        adv();
        if (tok != '(')
            improper("EXPRESSION");
        adv();
        bool s2;
        if (!p_array_name(&s2))
            improper("VARIABLE");
        same_kind(s2);
        close_paren();
        kind = 8;
    } else if (tok == '(') {
        // (n) op Y, or (n) alone
        adv();
        if (str)
            expr_s();
        else
            expr_n();
        if (tok != ')')
            want_delim("')'");
        emit_delim();
        // After the closing parenthesis an operator makes this (n) op Y, kind 1; without one the
        // scalar alone fills the array, kind 7. String arrays allow only the second form.
        uint32_t op = opcode(false);
        if (op) {
            if (str)
                perr("NOT ALLOWED WITH STRING ARRAYS");
            cg_emit(op);
            adv();
            bool s2;
            if (!p_array_name(&s2))
                improper("VARIABLE");
            same_kind(s2);
            kind = 1;
        } else {
            kind = 7;
        }
    } else {
        bool s2;
        if (!p_array_name(&s2))
            improper("VARIABLE");
        same_kind(s2);
        uint32_t op = opcode(true);
        if (!op) {
            kind = 0;
        } else {
            if (str)
                perr("NOT ALLOWED WITH STRING ARRAYS");
            // Noted before adv because "*" between two arrays gets a kind of its own: MAT A=B*C is
            // kind 4, while MAT A=B+C is kind 3. With a scalar, as in MAT A=B*(2), the operator
            // makes no difference and the kind is 2.
            bool times = tok == '*';
            cg_emit(op);
            adv();
            if (tok == '(') {
                adv();
                expr_n();
                if (tok != ')')
                    want_delim("')'");
                emit_delim();
                kind = 2;
            } else {
                if (!p_array_name(&s2))
                    improper("VARIABLE");
                same_kind(s2);
                kind = times ? 4 : 3;
            }
        }
    }
    cg_patch(kpos, (uint32_t)kind);
    end_eol();
}

// PRINT USING, DISP USING: (lref | s) [; items]
static void p_print_using()
{
    if (tok == YT_INT || (tok == YT_NAME)) {
        if (tok == YT_NAME) {
            scan_value v0 = tv;
            adv();
            // A name may be the label of an image line or the start of a string expression. PRINT
            // USING Fmt;A takes a label, while F$, F( or F[ starts a string. The name is put back
            // either way, so the chosen rule reads it from the beginning.
            bool str = tok == '$' || tok == '(' || tok == '[';
            unread(YT_NAME, v0);
            if (str) {
                expr_s();
                goto items;
            }
        }
        p_lref();
    } else {
        expr_s();
    }
items:
    if (tok == ';') {
        emit_delim();
        // False keeps the PRINT functions out of the item list. p_print_items also ends the line,
        // hence the return.
        p_print_items(false);
        return;
    }
    if (!at_end())
        want_delim("';'");
    end_eol();
}

// Report-writer options: [WITH n LINES] [USING image [; items]]
static void p_report_opts()
{
    // Both parts are optional, but their order is fixed: WITH after USING is not accepted. The
    // USING branch hands the rest of the line to p_print_using, which also ends it, so end_eol is
    // called only without USING.
    if (tok == SY_RW_WITH) {  // WITH
        emit_word();
        expr_n();
        if (tok != SY_RW_LINES)
            improper("EXPRESSION");
        emit_word();
    }
    if (tok == SY_RW_USING) {  // USING
        emit_word();
        scan_set_words(WT_NONE);
        p_print_using();
        return;
    }
    end_eol();
}

// INPUT items, ENTER items, READ # items: variables, arrays, struct, and
// for INPUT prompt literals.
static void p_input_items(bool prompts)
{
    for (;;) {
        // A literal is taken as a prompt only when prompts is true; for ENTER it goes to p_var
        // like other tokens. The separator after a prompt is required, yet the line may stop
        // there, so INPUT "Name", is complete without a variable. A comma after a variable must be
        // followed by another item.
        if (prompts && tok == YT_STRING) {
            cg_dump(0, KW_STRLIT);
            cg_text(scan_text + tv.pos, tv.len);
            adv();
            if (tok != ',' && tok != ';')
                want_delim("',' OR ';'");
            emit_delim();
            if (at_end())
                break;
            continue;
        }
        p_var('u');
        if (tok == ',') {
            emit_delim();
            continue;
        }
        break;
    }
    end_eol();
}

// PRINT # and READ #: n [, n] [, n] [; items]
static void p_file_io(bool print)
{
    expr_n();
    // Accepts at most two more numbers, three in total. A third comma stays current and is
    // reported as a missing ";".
    for (int i = 0; i < 2 && tok == ','; i++) {
        emit_delim();
        expr_n();
    }
    if (tok == ';') {
        emit_delim();
        if (print) {
            for (;;) {
                // END closes the list and may come after a separator or directly after an item,
                // which is why it is tested here and again below. Either way nothing more is read
                // after it.
                if (tok == YT_END) {
                    cg_emit(KW_END_WORD);
                    adv();
                    break;
                }
                p_any();
                if (tok == ',' || tok == ';') {
                    emit_delim();
                    continue;
                }
                if (tok == YT_END) {
                    cg_emit(KW_END_WORD);
                    adv();
                }
                break;
            }
        } else {
            // items are separated by "," or ";"; neither changes the file
            for (;;) {
                p_var('u');
                if (tok != ',' && tok != ';')
                    break;
                emit_delim();
            }
        }
        end_eol();
        return;
    }
    if (!at_end())
        want_delim("';'");
    end_eol();
}

// CURSOR items.
static void p_cursor()
{
    for (;;) {
        if (tok == SY_DSP_PALL) {
            emit_word();
        } else if (tok == SY_DSP_IF_HASH || tok == SY_DSP_IV) {
            emit_word();
            expr_n();
        } else if (tok == '(') {
            cg_emit(KW_CURPOS);
            cg_new_expr();
            adv();
            // The position has three forms: (a), (,b) and (a,b). The comma is written whenever it
            // is present, so the code still shows which value was left out.
            if (tok == ',') {
                emit_delim();
                expr_n();
            } else {
                expr_n();
                if (tok == ',') {
                    emit_delim();
                    expr_n();
                }
            }
            if (tok != ')')
                want_delim("')'");
            emit_delim();
        } else {
            improper("CURSOR ITEM");
        }
        if (tok == ',') {
            emit_delim();
            continue;
        }
        break;
    }
    end_eol();
}

// PRINTER IS and the like.
static void p_printer_is()
{
    bool str = false;
    if (tok == SY_DEV_STDOUT) {
        emit_word();
    } else {
        str = expr_sorn() == TS;
    }
    // options follow "," or ";" (both are written); the run time reads
    // either delimiter the same way
    int seen = 0;
    // Each option sets a bit in seen, so a repeated one is a conflict: WIDTH sets 2, and a second
    // WIDTH finds it set. SIZE, bit 4, also needs a device given as a string. The last branch
    // leaves bit unset and relies on improper not coming back.
    while (tok == ',' || tok == ';') {
        emit_delim();
        int bit;
        if (tok == SY_DEV_TRANSPARENT) bit = 1;
        else if (tok == SY_DEV_WIDTH) bit = 2;
        else if (tok == SY_DEV_SIZE) bit = 4;
        else improper("EXPRESSION");
        if ((seen & bit) || (bit == 4 && !str))
            perr("IMPROPER OR CONFLICTING SPECIFICATION");
        seen |= bit;
        // TRANSPARENT is the one option without a value. The test uses bit, since emit_word has
        // moved tok on by the time the value is read.
        bool arg = bit != 1;
        emit_word();
        if (arg)
            expr_n();
    }
    end_eol();
}

// ASSIGN options after ";": each kind at most once.
static void p_open_options()
{
    int seen = 0;
    for (;;) {
        int bit;
        // The options map to bits 1, 2, 4 and 8 so that one integer can detect a repeat in any
        // order. The caller has to set WT_OPEN before scanning the first option; the later ones
        // are scanned with the table still current.
        switch (tok) {
        case SY_OPT_BUFFERED: bit = 1; break;
        case SY_OPT_CHECKREAD: bit = 2; break;
        case SY_OPT_UPDATE: bit = 4; break;
        case SY_OPT_EBCDIC: bit = 8; break;
        default: improper("EXPRESSION");
        }
        if (seen & bit)
            perr("IMPROPER OR CONFLICTING SPECIFICATION");
        seen |= bit;
        emit_word();
        if (tok == ',') {
            emit_delim();
            continue;
        }
        break;
    }
}

// ASSIGN #, ASSIGN, XASSIGN #.
static void p_assign(int cls)
{
    // ASSIGN gives the name first and the file number after TO; the # forms have them the other
    // way round. The "#" after TO is checked and skipped without being written, because the
    // statement code already implies it.
    if (cls == SY_ASSIGN) {
        if (tok == '*') {
            cg_emit('*');
            adv();
        } else {
            expr_s();
        }
        if (tok != YT_TO)
            want_delim("'TO'");
        emit_delim();
        if (tok != '#')
            improper("FILE NUMBER");
        adv();
        expr_n();
    } else {
        expr_n();
        if (tok != YT_TO)
            want_delim("'TO'");
        emit_delim();
        // ASSIGN # n TO * is complete here, so no further operands or options are accepted.
        // XASSIGN # does not have this form, and its "*" goes on to expr_s.
        if (cls == SY_ASSIGN_HASH && tok == '*') {
            cg_emit('*');
            adv();
            end_eol();
            return;
        }
        expr_s();
    }
    for (int i = 0; i < 2 && tok == ','; i++) {
        emit_delim();
        p_var_or_s();
    }
    if (tok == ';') {
        if (cls == SY_XASSIGN_HASH) {
            // Two tables are needed in turn. The file-type words have to be current before ";" is
            // passed, because emit_delim scans the type. The option words are set after the type
            // is read and before the next separator, which scans the first option.
            scan_set_words(WT_FILETYPE);
            emit_delim();
            p_word(283);
            scan_set_words(WT_OPEN);
            if (tok == ',' || tok == ';') {
                emit_delim();
                p_open_options();
            }
        } else {
            scan_set_words(WT_OPEN);
            emit_delim();
            p_open_options();
        }
    }
    end_eol();
}

// IN DATA SET LIST / PACKFMT items.
static void p_datalist_items(bool packfmt)
{
    for (;;) {
        if (tok == SY_DL_SKP) {  // SKP n
            emit_word();
            if (tok == YT_REAL)
                perr("ILLEGAL SKP VALUE");
            if (tok != YT_INT)
                improper("EXPRESSION");
            cg_emit((uint32_t)tv.ival);
            adv();
        } else if (tok == YT_INT || tok == YT_REAL) {
            // n X: a skip of n bytes
            if (tok == YT_REAL)
                perr("ILLEGAL X VALUE");
            // The count is kept while the X after it is checked, and nothing is written until
            // then. 5X becomes KW_PACK_SKIP and 5. A number followed by any other name is an
            // error, not a variable.
            int n = tv.ival;
            adv();
            if (tok != YT_NAME || std::strcmp(tv.name, "X") != 0)
                improper("EXPRESSION");
            adv();
            cg_sec_code(KW_PACK_SKIP);
            cg_emit((uint32_t)n);
        } else {
            p_var('u');
            // Only PACKFMT lets a string expression follow an item after ";". In the IN DATA SET
            // forms a ";" ends the loop and is left for end_eol.
            if (packfmt && tok == ';') {
                emit_delim();
                expr_s();
            }
        }
        if (tok == ',') {
            emit_delim();
            continue;
        }
        break;
    }
    end_eol();
}

// IN DATA SET sorn followed by its form.
static void p_in_data_set()
{
    expr_sorn();
    if (tok == SY_DL_IN_COM) {  // IN COM
        emit_word();
    }
    switch (tok) {
    case SY_DL_FREE:  // FREE
    case SY_DL_USE_ALL:  // USE ALL, DIM ALL
        emit_word();
        break;
    case SY_DL_USE_REMOTE_LISTS:  // USE REMOTE LISTS lref, ...
        emit_word();
        for (;;) {
            p_lref();
            if (tok == ',') {
                cg_emit(KW_COMMA);
                adv();
                continue;
            }
            break;
        }
        break;
    case SY_DL_USE:  // USE items
        emit_word();
        // USE NAME AS TYPE and USE with an item list begin alike. The token after the name
        // decides; if it is neither AS nor ":", the name is put back and the list is read from its
        // beginning.
        if (tok == YT_NAME) {
            scan_value v0 = tv;
            adv();
            if (tok == YT_AS || tok == ':') {
                p_as_item(v0.name, true);
                break;
            }
            unread(YT_NAME, v0);
        }
        // p_datalist_items ends the line itself, so this path returns, while the others break to
        // the end_eol below.
        p_datalist_items(false);
        return;
    case SY_DL_DEFINE_TYPE:  // DEFINE TYPE / EXPORT TYPE NAME [EXTENDS NAME]
        emit_word();
        if (tok != YT_NAME)
            improper("VARIABLE");
        cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
        adv();
        if (tok == SY_DL_EXTENDS) {
            emit_word();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
            adv();
        }
        break;
    default:
        improper("EXPRESSION");
    }
    end_eol();
}

// PREDICATE svar FROM item [; item ...]
static void p_predicate()
{
    p_var('s');
    if (tok != SY_DL_FROM)
        improper("EXPRESSION");
    emit_word();
    for (;;) {
        expr_sorn();
        // Each item has one expression and up to three more after commas. A ";" starts a new item
        // with its own limit, so the limit is per item and not for the statement.
        for (int i = 0; i < 3 && tok == ','; i++) {
            emit_delim();
            expr_sorn();
        }
        if (tok == ';') {
            emit_delim();
            continue;
        }
        break;
    }
    end_eol();
}

// WORKFILE IS # n [; THREAD IS items]
static void p_workfile()
{
    expr_n();
    if (tok == ';') {
        emit_delim();
        if (tok != SY_WF_THREAD_IS)
            improper("EXPRESSION");
        emit_word();
        // Each thread item may have either ":" with a number or LINK with a variable, but not
        // both. Either one belongs to the item just read, and a comma starts the next.
        for (;;) {
            expr_sorn();
            if (tok == ':') {
                emit_delim();
                expr_n();
            } else if (tok == SY_WF_LINK) {  // LINK var
                emit_word();
                p_var('v');
            }
            if (tok == ',') {
                emit_delim();
                continue;
            }
            break;
        }
    }
    end_eol();
}

// SORT BY keys [DES], at most ten.
static void p_sort_by()
{
    int n = 0;
    for (;;) {
        if (++n > 10)
            perr("TOO MANY ITEMS");
        p_var('v');
        if (tok == SY_WF_DES)
            emit_word();
        if (tok == ',') {
            emit_delim();
            continue;
        }
        break;
    }
    end_eol();
}

// DLG CALL FUNCTION s [(args)] ... / RULE|METHOD s , s [(args)] ...
static void p_dlg_call()
{
    if (tok != SY_DC_FUNCTION && tok != SY_DC_RULE)
        improper("EXPRESSION");
    // Kept because emit_word replaces tok. A rule or method call has two strings with a required
    // comma between them; a function call has one.
    bool two = tok == SY_DC_RULE;
    emit_word();
    expr_s();
    if (two) {
        if (tok != ',')
            want_delim("','");
        emit_delim();
        expr_s();
    }
    if (tok == '(') {
        cg_sec_code(KW_ARG_LPAREN);
        cg_new_expr();
        adv();
        // Up to eight arguments are accepted, and empty parentheses are too. No count is written:
        // the delimiters in the code show where the arguments end.
        int n = 0;
        if (tok != ')') {
            for (;;) {
                if (++n > 8)
                    perr("TOO MANY ARGUMENTS");
                expr_sorn();
                if (tok == ',') {
                    emit_delim();
                    continue;
                }
                break;
            }
        }
        if (tok != ')')
            want_delim("')'");
        emit_delim();
    }
    // Two optional result variables follow in a fixed order: one of any type after a comma, then a
    // numeric one after a semicolon. Either may be left out.
    if (tok == ',') {
        emit_delim();
        p_var('v');
    }
    if (tok == ';') {
        emit_delim();
        p_var('n');
    }
    end_eol();
}

// XPACK and XUNPACK.
static void p_xpack(bool unpack)
{
    p_var('s');
    // XUNPACK may consist of its string variable alone. XPACK has to name its source, so an ended
    // line falls through to the error below.
    if (unpack && at_end()) {
        end_eol();
        return;
    }
    if (tok == SY_XF_USING) {  // USING
        emit_word();
        if (tok == SY_XF_REMOTE_LISTS) {  // REMOTE LISTS
            emit_word();
            for (;;) {
                p_lref();
                if (tok == ',') {
                    cg_emit(KW_COMMA);
                    adv();
                    continue;
                }
                break;
            }
        } else {
            expr_s();
        }
    } else if (tok == SY_XF_FROM) {  // FROM variables
        emit_word();
        for (;;) {
            p_var('u');
            if (tok == ',') {
                emit_delim();
                continue;
            }
            break;
        }
    } else {
        improper("EXPRESSION");
    }
    end_eol();
}

// TRACE VARIABLES names: a count word and the symbols (at most five).
static void p_trace_vars()
{
    int cpos = cg_count_start();
    int n = 0;
    for (;;) {
        if (tok != YT_NAME)
            improper("VARIABLE");
        // The limit is tested before the symbol is written, so a sixth name stops the parse. The
        // commas are skipped and not written, as the count word already gives the number of
        // symbols.
        if (++n > 5)
            perr("TOO MANY VARIABLES");
        char name[27];
        std::memcpy(name, tv.name, sizeof name);
        adv();
        bool str = false;
        if (tok == '$') {
            str = true;
            adv();
        }
        int dims = at_star_paren() ? 1 : 0;
        cg_emit(cg_sym_var(str ? VT_STRING : VT_REAL, dims, name));
        if (tok == ',') {
            adv();
            continue;
        }
        break;
    }
    cg_count_set(cpos, (uint32_t)n);
}

// Selects the rule by class; code is needed only where one class covers several statements, as
// with the declarations. On entry tok is the first operand, except for comments, DATA and IMAGE,
// whose text has not been scanned yet. Some cases return without end_eol, for example GOTO and
// NEXT.
static void p_stmt_body(int cls, uint32_t code)
{
    switch (cls) {
    case SY_LET:  // LET
    case SY_IMPLIED_LET:  // implied LET
        p_assignment();
        end_eol();
        return;
    case SY_IF:
        p_if();
        return;
    case SY_FOR:
        p_for();
        return;
    case SY_NEXT:  // NEXT NAME
        if (tok != YT_NAME)
            improper("VARIABLE");
        cg_emit(cg_sym_var(VT_REAL, 0, tv.name));
        adv();
        return;
    case SY_GOTO:  // GOTO
    case SY_GOSUB:  // GOSUB
        p_lref();
        return;
    case SY_ON:
        p_on();
        return;
    case SY_RETURN:  // RETURN [n | s | struct]
        if (tok == YT_STRUCT)
            p_var('u');
        else if (expr_start(tok))
            expr_sorn();
        end_eol();
        return;
    case SY_BANG:  // REM and "!": the rest of the line is the comment
        // The comment has to be taken as raw text before adv, or its words would be scanned as
        // tokens.
        scan_rest_comment();
        adv();
        return;
    case SY_NOARGS:  // no operands: the statement code alone
        return;
    case SY_PRINT:  // PRINT, DISP, LDISP
        p_print_items(true);
        return;
    case SY_COM:
        p_declare(code, true);
        return;
    case SY_REAL:
    case SY_DIM:
        p_declare(code, false);
        return;
    case SY_READ:  // READ items
        for (;;) {
            p_var('u' /* variables, arrays, struct */);
            if (tok == ',') {
                emit_delim();
                continue;
            }
            break;
        }
        if (!at_end())
            want_delim("',' or EOL");
        end_eol();
        return;
    case SY_RESTORE:  // RESTORE [lref]
        if (!p_lref_opt())
            end_eol();
        return;
    case SY_DATA:  // DATA
        // Has to run before the first item is scanned, because the stored text is the source as
        // typed. The tokens read afterwards serve only to check it.
        if (!scan_raw_text(1))
            improper("STATEMENT");
        p_data_items();
        return;
    case SY_IMAGE:  // IMAGE
        if (!scan_raw_text(2))
            improper("STATEMENT");
        adv();
        p_image_fields(false);
        return;
    case SY_CALL:
        p_call(false);
        return;
    case SY_SUB:
        p_procedure(code, false);
        return;
    case SY_DEF_FN:
        p_procedure(code, true);
        return;
    case SY_RUN: {  // RUN [line] | RUN s [, line]
        if (tok == YT_INT || tok == YT_NAME) {
            if (tok == YT_NAME) {
                // a label, unless a string expression follows
                scan_value v0 = tv;
                adv();
                // Only "$" makes a name the start of a file name here, so RUN Start is a label and
                // RUN F$ a file. The name is put back before either reading.
                bool str = tok == '$';
                unread(YT_NAME, v0);
                if (str)
                    goto run_file;
            }
            // A leading 0 stands where the file form has its string expression, and the line
            // number follows. RUN with no operand writes 0 0, so 0 as the line means that none was
            // given.
            cg_emit(0);
            cg_emit((uint32_t)p_line_now());
            return;
        }
        if (at_end()) {
            cg_emit(0);
            cg_emit(0);
            return;
        }
    run_file:
        expr_s();
        if (tok == ',') {
            emit_delim();
            if (!p_file_line())
                improper("EXPRESSION");
        }
        if (!at_end())
            want_delim("',' or EOL");
        end_eol();
        return;
    }
    case SY_LIST:  // LIST
        if (tok == YT_STRING) {
            if (tv.len == 0)
                perr("EMPTY STRING");
            cg_text(scan_text + tv.pos, tv.len);
            adv();
            if (tok == ';') {
                adv();
                p_list_range();
            } else {
                // LIST with a literal and no range writes kind 0, the same word p_list_range
                // writes for an empty range, so the two forms end alike.
                cg_emit(0);
            }
            return;
        }
        p_list_range();
        return;
    case SY_FETCH:  // FETCH
    case SY_CONTINUE: {  // CONTINUE, CONT, HOP
        int n = p_line_now();
        // A negative result means that no line was given and is written as 0, so the operand word
        // is present in both cases.
        cg_emit((uint32_t)(n < 0 ? 0 : n));
        return;
    }
    case SY_STORE:  // STORE s [, s] [; s]
    case SY_RE_STORE:  // RE-STORE
        expr_s();
        if (tok == ',' || tok == ';') {
            // The statement starts with its short form and is changed as soon as a second operand
            // is seen. STORE "A" keeps its code, while STORE "A","B" and STORE "A";"B" both get
            // KW_STORE_2.
            cg_patch_stmt(cls == SY_STORE ? KW_STORE_2 : KW_RE_STORE_2);
            if (tok == ',') {
                emit_delim();
                expr_s();
            }
            if (tok == ';') {
                emit_delim();
                expr_s();
            }
        }
        if (!at_end())
            want_delim("',', ';' or EOL");
        end_eol();
        return;
    case SY_LOAD:  // LOAD s [, line | , s [, line]]
        expr_s();
        if (tok == ',') {
            emit_delim();
            // A line after the comma keeps the first statement code. If p_file_line finds none, it
            // has written nothing, and the operand is read as a second string under KW_LOAD_2,
            // which may have a line after it: LOAD "A",100 against LOAD "A","B",100.
            if (!p_file_line()) {
                cg_patch_stmt(KW_LOAD_2);
                expr_s();
                if (tok == ',') {
                    emit_delim();
                    if (!p_file_line())
                        improper("EXPRESSION");
                }
            }
        }
        if (!at_end())
            want_delim("',' or EOL");
        end_eol();
        return;
    case SY_NUMEXPR:  // one numeric expression
    case SY_EXIT_IF:
    case SY_FIXED:
    case SY_BUFFER_HASH:
    case SY_EDIT_KEY_HASH:
        p_generic("n", nullptr);
        return;
    case SY_WAIT:  // [n]
    case SY_RANDOMIZE:
        p_generic("[n]", nullptr);
        return;
    case SY_PATH:  // one string expression
    case SY_LOAD_BIN:
    case SY_STORE_BIN:
    case SY_DOOR_LOCK:
        p_generic("s", nullptr);
        return;
    case SY_COMMAND:  // COMMAND s [, svar] [, nvar]
        expr_s();
        while (tok == ',') {
            emit_delim();
            p_var('v');
        }
        if (!at_end())
            want_delim("',' or EOL");
        end_eol();
        return;
    case SY_DEL:  // DEL lref [, lref]
        p_counted_lrefs(1, 2);
        return;
    case SY_SECURE:  // SECURE [lref [, lref]]
    case SY_TRACE_ALL_VARIABLES:  // TRACE, TRACE ALL VARIABLES
        p_counted_lrefs(0, 2);
        return;
    case SY_TRACE_VARIABLES:
        p_trace_vars();
        return;
    case SY_TRACE_PAUSE:  // TRACE PAUSE [lref [, n]]: the "," is not written
        // The comma is looked at only if a line reference was read, so TRACE PAUSE ,5 is not
        // accepted.
        if (p_lref_opt() && tok == ',') {
            adv();
            expr_n();
        }
        end_eol();
        return;
    case SY_REN:  // REN, EDITOR
    case SY_AUTO:  // AUTO
        p_counted_ints();
        return;
    case SY_DEL_SUB:
        p_proc_ref(false);
        return;
    case SY_DEL_FN:
        p_proc_ref(true);
        return;
    case SY_BEGIN_REPORT:  // BEGIN REPORT lref
        p_lref();
        end_eol();
        return;
    case SY_OPTION_BASE:  // OPTION BASE 0 | 1
        if (tok != YT_INT || (tv.ival != 0 && tv.ival != 1))
            improper("STATEMENT");
        cg_emit((uint32_t)tv.ival);
        adv();
        return;
    case SY_REDIM:
        p_redim();
        return;
    case SY_SELECT:  // SELECT n | s
        expr_sorn();
        end_eol();
        return;
    case SY_CASE:
        p_case();
        return;
    case SY_INDENT:
        p_generic("n,n", "','");
        return;
    case SY_DISC_STATUS:  // DISC STATUS [narray]
        if (!at_end())
            p_var('a');
        end_eol();
        return;
    case SY_SCRATCH_KEY_HASH:  // [n , ...]
    case SY_OFF_KEY_HASH:
        if (!at_end()) {
            expr_n();
            while (tok == ',') {
                emit_delim();
                expr_n();
            }
        }
        end_eol();
        return;
    case SY_REQUEST:
        p_generic("n[,v]", "',' or EOL");
        return;
    case SY_ON_KEY_HASH: case SY_ON_KEYBD_HASH: case SY_ON_END_HASH: case SY_ON_ERROR: case SY_ON_UNDEFINED: case SY_ON_DELAY: case SY_ON_INPUT_HASH: case SY_ON_BREAK_HASH: case SY_ON_MESSAGE_HASH:
        p_on_event(cls);
        return;
    case SY_SEND_HASH:
        p_generic("n,n", "','");
        return;
    case SY_SEND_COMMAND_HASH:
        p_generic("n,s", "','");
        return;
    case SY_SEND_KEY_HASH:
        p_generic("n,n", "','");
        return;
    case SY_CURSOR:
        p_cursor();
        return;
    case SY_PRINT_USING:
        p_print_using();
        return;
    case SY_EDIT:  // EDIT, LINPUT: [prompt ("," | ";")] svar
        if (tok == YT_STRING) {
            cg_dump(0, KW_STRLIT);
            cg_text(scan_text + tv.pos, tv.len);
            adv();
            if (tok != ',' && tok != ';')
                want_delim("',' OR ';'");
            emit_delim();
        }
        p_var('s');
        end_eol();
        return;
    case SY_LENTER:
        p_var('s');
        end_eol();
        return;
    case SY_INPUT:  // INPUT [items]
        if (at_end()) {
            end_eol();
            return;
        }
        p_input_items(true);
        return;
    case SY_ENTER:
        p_input_items(false);
        return;
    case SY_PRINT_ALL_IS:
        p_printer_is();
        return;
    case SY_PRINT_HASH:
        p_file_io(true);
        return;
    case SY_READ_HASH:
        p_file_io(false);
        return;
    case SY_PRINT_LABEL:
        p_generic("s[Os]", "'ON'");
        return;
    case SY_READ_LABEL:
        p_generic("S[Os]", "'ON'");
        return;
    case SY_DOOR_UNLOCK:
        p_generic("[s]", nullptr);
        return;
    case SY_SAVE:
        p_generic("s[,L[,L]]", "',' or EOL");
        return;
    case SY_RE_STORE_BIN:
    case SY_PURGE:
    case SY_SETENV:
        p_generic("s[,s]", "',' or EOL");
        return;
    case SY_RE_SAVE: {  // RE-SAVE s [, s [, lref [, lref]] | , lref [, lref]]
        expr_s();
        if (tok == ',') {
            emit_delim();
            // Decides whether the first operand after the comma is a line reference or a second
            // string. An integer is a reference, and so is a name unless "$", "(" or "[" follows
            // it. At most two references are read in either case.
            bool ref = tok == YT_INT;
            if (tok == YT_NAME) {
                scan_value v0 = tv;
                adv();
                ref = tok != '$' && tok != '(' && tok != '[';
                unread(YT_NAME, v0);
            }
            if (ref) {
                p_lref_word();
            } else {
                expr_s();
                if (tok == ',') {
                    emit_delim();
                    p_lref_word();
                }
            }
            if (tok == ',') {
                emit_delim();
                p_lref_word();
            }
        }
        if (!at_end())
            want_delim("',' or EOL");
        end_eol();
        return;
    }
    case SY_LOAD_SUB:
        p_generic("s[,n][,n][;n[,n]]", "',' or EOL");
        return;
    case SY_CREATE:
        p_generic("s,n[,n][,n][;f]", "',' or EOL");
        return;
    case SY_PROTECT:
        p_generic("s,s", "','");
        return;
    case SY_RENAME:
        p_generic("sTs[,s]", "'TO'");
        return;
    case SY_COPY:  // COPY s [, s | TO s [, s]]
        expr_s();
        if (tok == ',') {
            emit_delim();
            expr_s();
        } else if (tok == YT_TO) {
            emit_delim();
            expr_s();
            if (tok == ',') {
                emit_delim();
                expr_s();
            }
        }
        if (!at_end())
            want_delim("'TO' '!' OR EOL");
        end_eol();
        return;
    case SY_CATALOG:
        p_generic("[s][,f]", "',' or EOL");
        return;
    case SY_XPURGE:
        p_generic("s[,n][;f]", "',' or EOL");
        return;
    case SY_ASSIGN_HASH:
    case SY_ASSIGN:
    case SY_XASSIGN_HASH:
        p_assign(cls);
        return;
    case SY_TYPE:  // TYPE NAME [EXTENDS NAME]
        if (tok != YT_NAME)
            improper("VARIABLE");
        cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
        adv();
        if (tok == SY_TX_EXTENDS) {
            emit_word();
            if (tok != YT_NAME)
                improper("VARIABLE");
            cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
            adv();
        }
        end_eol();
        return;
    case SY_NEW:  // NEW
        // NEW STRUCT is parsed as an assignment. Otherwise a name with its type is required, and
        // the name is saved because p_as_item is called after the token has moved on.
        if (tok == YT_STRUCT) {
            p_assignment();
        } else {
            if (tok != YT_NAME)
                improper("VARIABLE");
            scan_value v0 = tv;
            adv();
            if (!p_as_item(v0.name, true))
                improper("EXPRESSION");
        }
        end_eol();
        return;
    case SY_DELETE:  // DELETE NAME
    case SY_WITH:  // WITH NAME
        if (tok != YT_NAME)
            improper("VARIABLE");
        cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
        adv();
        end_eol();
        return;
    case SY_DEL_CLASS:  // DEL CLASS NAME
        if (tok != YT_NAME)
            improper("VARIABLE");
        cg_emit(cg_sym_var(VT_UTYPE, 0, tv.name));
        adv();
        return;
    case SY_MAT_PRINT_HASH: case SY_MAT_PRINT: case SY_MAT_READ_HASH: case SY_MAT_READ: case SY_MAT_INPUT:
        p_mat_io(cls);
        return;
    case SY_MAT:
        p_mat();
        return;
    case SY_PACKFMT:
        p_datalist_items(true);
        return;
    case SY_PACK_USING:  // PACK USING lref ; svar
        p_lref();
        if (tok != ';')
            want_delim("';'");
        emit_delim();
        p_var('s');
        end_eol();
        return;
    case SY_DBOPEN: case SY_DBCLOSE: case SY_DBUPDATE: case SY_DBFIND: case SY_DBGET: case SY_DBINFO: case SY_DBBEGIN: case SY_DBCOMMIT: case SY_DBROLLBACK: case SY_DBLOGON: {
        if (tok != '(')
            improper("EXPRESSION");
        // The opening parenthesis is checked and skipped without being written. The closing one is
        // part of each pattern below, so p_pattern requires and writes it.
        adv();
        static const char* const pats[] = {
            "w,s,n,a)", "w,x,n,a)", "w,x,n,a,s,w)", "w,x,n,a,x,x)", "w,x,n,a,s,w,x)", "w,x,n,a,w)",
        };
        const char* pat;
        switch (cls) {
        case SY_DBBEGIN: pat = "s,n,a)"; break;
        case SY_DBCOMMIT: pat = "n,a)"; break;
        case SY_DBROLLBACK: pat = "n,n,a)"; break;
        case SY_DBLOGON: pat = "s,s)"; break;
        // The table is indexed by the distance from SY_DBOPEN, so the first six classes have to
        // stay consecutive and in the order of the table. A class added among them needs a pattern
        // at the same place.
        default: pat = pats[cls - SY_DBOPEN]; break;  // DBOPEN to DBINFO in class order
        }
        p_generic(pat, "','");
        return;
    }
    case SY_DBCREATE:
        p_generic("s[;s][,Y][,Y]", "',' or EOL");
        return;
    case SY_IN_DATA_SET_LIST:
        p_datalist_items(false);
        return;
    case SY_IN_DATA_SET:
        p_in_data_set();
        return;
    case SY_PREDICATE:
        p_predicate();
        return;
    case SY_WORKFILE_IS_HASH:
        p_workfile();
        return;
    case SY_SORT_BY:
        p_sort_by();
        return;
    case SY_REPORT_HEADER:
        p_report_opts();
        return;
    case SY_HEADER:
        expr_n();
        p_report_opts();
        return;
    case SY_SUPPRESS_PRINT_AT:
        p_generic("n", nullptr);
        return;
    case SY_GRAND_TOTALS_ON: {  // TOTALS ON n, ... (count word 0x8000 + n)
        int cpos = cg_count_start();
        int n = 0;
        for (;;) {
            if (++n > 50)
                perr("TOO MANY EXPRESSIONS");
            expr_n();
            if (tok == ',') {
                emit_delim();
                continue;
            }
            break;
        }
        // The top bit marks this as a different kind of count: three totals give 0x8003. The limit
        // of 50 keeps the number clear of that bit.
        cg_count_set(cpos, 0x8000u + (uint32_t)n);
        end_eol();
        return;
    }
    case SY_END_REPORT_DESCRIPTION:
        return;
    case SY_PAGE_LENGTH:
        p_generic("n[,n][,n][;n]", "',' or EOL");
        return;
    case SY_BREAK: {  // BREAK n WHEN n CHANGES [BY n] | n WHEN s CHANGES
        expr_n();
        if (tok != SY_RW_WHEN)
            improper("EXPRESSION");
        emit_word();
        int t = expr_sorn();
        if (tok != SY_RW_CHANGES)
            improper("EXPRESSION");
        emit_word();
        // BY is accepted only when the WHEN expression is numeric, so its type is kept from
        // expr_sorn. After a string the word is left for end_eol.
        if (t == TN && tok == SY_RW_BY) {
            emit_word();
            expr_n();
        }
        end_eol();
        return;
    }
    case SY_PAUSE_AFTER:  // n PAGES
        expr_n();
        if (tok != SY_RW_PAGES)
            improper("EXPRESSION");
        emit_word();
        end_eol();
        return;
    case SY_DBSTORE:
        p_generic("s[;s][,s]Ts[Os]", "'TO'");
        return;
    case SY_DBPASS:
        p_generic("s,n,sTs", "','");
        return;
    case SY_DBMAINT:
        p_generic("s,sTs", "','");
        return;
    case SY_READ_DBPASSWORD:
        p_generic("s,s;S", "','");
        return;
    case SY_LOAD_FORM:
        p_generic("s,a", "','");
        return;
    case SY_CATGETMSG:  // CATGETMSG n , n ; svar | n ; svar
        expr_n();
        if (tok == ',') {
            emit_delim();
            expr_n();
        }
        if (tok != ';')
            want_delim("',' OR ';'");
        emit_delim();
        p_var('s');
        end_eol();
        return;
    case SY_POPUP_BOX:  // POPUP BOX s [, nvar] | n , n , s [, nvar]
        // The type of the first operand selects the form. A number has to be followed by a second
        // number and then the string; a string is itself the text, and only the optional variable
        // may follow.
        if (expr_sorn() == TN) {
            if (tok != ',')
                want_delim("','");
            emit_delim();
            expr_n();
            if (tok != ',')
                want_delim("','");
            emit_delim();
            expr_s();
        }
        if (tok == ',') {
            emit_delim();
            p_var('n');
        }
        end_eol();
        return;
    case SY_LOAD_DLL:  // LOAD DLL NAME , (s , n | n)
        if (tok != YT_NAME)
            improper("SUBROUTINE");
        cg_emit(cg_sym_ref(LSUB, tv.name));
        adv();
        if (tok != ',')
            want_delim("','");
        emit_delim();
        // A string here has to be followed by a comma and a number. If the first operand is
        // already a number, it is the last one.
        if (expr_sorn() == TS) {
            if (tok != ',')
                want_delim("','");
            emit_delim();
            expr_n();
        }
        end_eol();
        return;
    case SY_DEL_DLL:  // DEL DLL NAME
        if (tok != YT_NAME)
            improper("SUBROUTINE");
        cg_emit(cg_sym_ref(LSUB, tv.name));
        adv();
        return;
    case SY_CALL_DLL:
        p_call(true);
        return;
    case SY_QFIND:
        p_generic("x,s,x[,x][;n]", "',' or EOL");
        return;
    case SY_DLG_LOAD:
        p_generic("s[;v]", "';'");
        return;
    case SY_DLG_NEW:
        p_generic("s,s[;v]", "','");
        return;
    case SY_DLG_SET:
        p_generic("s,P[;v]", "','");
        return;
    case SY_DLG_GET:
        p_generic("s,A[;v]", "','");
        return;
    case SY_DLG_DO:
        p_generic("s[,V][,V][;v]", "',' or EOL");
        return;
    case SY_DLG_CALL:
        p_dlg_call();
        return;
    case SY_XPACK:
        p_xpack(false);
        return;
    case SY_XUNPACK:
        p_xpack(true);
        return;
    case SY_RCS_GET:  // RCS: literal [, literal] [; integer [, integer]]
        p_generic("s[,s][;n[,n]]", "',' or EOL");
        return;
    default:
        perr("IMPROPER STATEMENT");
    }
}

// The statement after the statement marker; the current token is the
// marker.
static void p_statement(bool emit)
{
    // Moves from the marker to the class token, where class and code are copied because the next
    // adv replaces them. With emit true the statement code is written here; yyparse passes false
    // for the line's own statement, so this function then writes no code for it.
    adv();  // the class token (pushed by the scanner)
    int cls = tok;
    uint32_t code = tv.code;
    if (emit) {
        // The position is recorded before the code word is written, so it is the position of that
        // word.
        cg_set_stmt_pos(cg_pos());
        cg_stmt_code(code);
    }
    // make the statement's word table current before its operands are read
    switch (cls) {
    case SY_ON: scan_set_words(WT_BRANCH); break;
    case SY_ON_ERROR: case SY_ON_UNDEFINED: case SY_ON_KEY_HASH: case SY_ON_KEYBD_HASH: case SY_ON_END_HASH: case SY_ON_DELAY: case SY_ON_INPUT_HASH: case SY_ON_BREAK_HASH: case SY_ON_MESSAGE_HASH:
        scan_set_words(WT_HANDLER);
        break;
    case SY_PRINT: scan_set_words(WT_PRINT); break;
    case SY_PRINT_ALL_IS: scan_set_words(WT_DEVICE); break;
    case SY_CURSOR: scan_set_words(WT_DISPLAY); break;
    case SY_WORKFILE_IS_HASH: case SY_SORT_BY: scan_set_words(WT_WORKFILE); break;
    case SY_REPORT_HEADER: case SY_HEADER: case SY_BREAK: case SY_PAUSE_AFTER: scan_set_words(WT_REPORT); break;
    case SY_PACKFMT: case SY_IN_DATA_SET_LIST: case SY_IN_DATA_SET: case SY_PREDICATE: scan_set_words(WT_DATALIST); break;
    case SY_XPACK: case SY_XUNPACK: scan_set_words(WT_TRANSFER); break;
    case SY_DLG_CALL: scan_set_words(WT_DIALOG); break;
    case SY_TYPE: scan_set_words(WT_TYPEEXT); break;
    default: scan_set_words(WT_NONE); break;
    }
    // Comments, DATA and IMAGE are entered without the adv below. Their rules first take the rest
    // of the line as raw text, which would no longer be possible once a token had been scanned
    // from it.
    if (cls == SY_BANG) {
        p_stmt_body(cls, code);
        return;
    }
    if (cls == SY_DATA || cls == SY_IMAGE) {
        p_stmt_body(cls, code);
        return;
    }
    // Scans the first operand under the table chosen above. This is why the switch comes first: a
    // table set inside a rule affects only the tokens after the current one.
    adv();
    p_stmt_body(cls, code);
}

}  // namespace pgrammar

using namespace pgrammar;

// Returns 0 for an accepted input, and no other value. Errors are raised through improper,
// want_delim and perr. The expression state is reset before the first token, so nothing is carried
// over from an earlier parse.
int yyparse()
{
    pexpr_reset();
    adv();
    switch (tok) {
    case YT_EXPR: {
        adv();
        if (!expr_start(tok))
            improper("EXPRESSION");
        xr x = p_expr();
        // Only a single number or string is a valid result, so whole arrays and STRUCT values are
        // refused before the closing step is chosen by type.
        if (x.arr || x.type == TU)
            improper("EXPRESSION");
        if (x.type == TN)
            fix_expr();
        else
            fix_sexpr();
        if (tok != YT_EOL)
            want_delim("',' or EOL");
        cg_emit(KW_EOL);
        return 0;
    }
    case YT_VLIST:
        adv();
        for (;;) {
            p_var('u');
            if (tok == ',') {
                emit_delim();
                continue;
            }
            break;
        }
        if (tok != YT_EOL)
            want_delim("',' or EOL");
        // The expression and variable-list entries write the end word themselves. They return here
        // and do not pass through the end-of-statement check below.
        cg_emit(KW_EOL);
        return 0;
    case YT_STMT:
        p_statement(false);
        break;
    default:
        improper("STATEMENT");
    }
    // One "!" token may stand after the statement and is stepped over, so a trailing comment is
    // accepted. After that nothing but the end of the line may remain.
    if (tok == '!')
        adv();
    if (tok != YT_EOL) {
        // The leftover token selects the message: one that stmt_end_token accepts means that the
        // statement itself was complete and too much follows, while any other is reported as an
        // improper statement.
        if (stmt_end_token(tok))
            perr("'!' OR EOL EXPECTED");
        perr("IMPROPER STATEMENT");
    }
    return 0;
}
