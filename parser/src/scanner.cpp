// Scanner: one source line to the parser's tokens.
//
// One global state for the line being compiled. Errors leave through
// syntax_error (codegen.h) with the column of the current token's start.
#include "scanner.h"
#include "kwcodes.h"

#include "codegen.h"
#include "decmath.h"
#include "pkeywd.h"
#include "skeywd.h"

#include "kvassert.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>
#include <string>

int scan_syntax = 0;
scan_value yylval;
const char* scan_text = "";
int scan_len = 0;
char scan_label[27];
int scan_lineno = 0;

static int s_pos;         // current position
static int s_tokstart;    // start of the current token
static int s_submode;     // 0 normal, 1 DATA items, 2 IMAGE characters
static int s_rawend;      // end of the DATA text taken by the raw-text reader
static int s_words = WT_NONE;

struct pb_entry {
    int token;
    scan_value v;
};
static pb_entry s_pb[10];
static int s_npb;

// ---------------------------------------------------------------------------
// Errors

void scan_error_at(int col, const char* msg)
{
    syntax_error(col, msg);
}

void scan_error(const char* msg)
{
    syntax_error(s_tokstart, msg);
}

[[noreturn]] static void not_allowed(const char* kwname)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s NOT ALLOWED HERE", kwname);
    scan_error(buf);
}

[[noreturn]] static void unsupported(const char* kwname)
{
    char buf[96];
    int n = (int)std::strlen(kwname);
    while (n > 0 && kwname[n - 1] == ' ')
        n--;
    std::snprintf(buf, sizeof buf, "%.*s: UNSUPPORTED KEYWORD", n, kwname);
    scan_error(buf);
}

// ---------------------------------------------------------------------------
// Keyword rows as the scanner sees them: code, name, flags, parser token.

struct kw_row {
    uint32_t code;
    const char* name;
    uint32_t flags;
    int token;
};

// The scanner's own word tables, searched in this order.
static const kw_row k_oper[] = {
    {0, ">=", 0, YT_GE}, {0, ">", 0, YT_GT}, {0, "<>", 0, YT_NE}, {0, "<=", 0, YT_LE},
    {0, "<", 0, YT_LT}, {0, "**", 0, '^'}, {0, "+", 0, '+'}, {0, "-", 0, '-'},
    {0, "*", 0, '*'}, {0, "/", 0, '/'}, {0, "^", 0, '^'}, {0, "OR", 0, YT_OR},
    {0, "EXOR", 0, YT_EXOR}, {0, "AND", 0, YT_AND}, {0, "NOT", 0, YT_NOT},
    {0, "DIV", 0, YT_DIV}, {0, "MOD", 0, YT_MOD}, {0, nullptr, 0, 0}};
static const kw_row k_types[] = {
    {0, "REAL", 0, YT_REALW}, {0, "INTEGER", 0, YT_INTEGERW}, {0, "SHORT", 0, YT_SHORTW},
    {0, "DINTEGER", 0, YT_DINTEGERW}, {0, "NUMERIC", 0, YT_NUMERICW},
    {0, "STRUCT", 0, YT_STRUCT}, {0, "THIS", 0, YT_THIS}, {0, "SUPER", 0, YT_SUPER},
    {0, nullptr, 0, 0}};
static const kw_row k_delims[] = {
    {0, "END", 0, YT_END}, {0, "TO", 0, YT_TO}, {0, "OF", 0, YT_OF}, {0, "ON", 0, YT_ON},
    {0, "THEN", 0, YT_THEN}, {0, "STEP", 0, YT_STEP}, {0, "GOTO", 0, YT_GOTO},
    {0, "GOSUB", 0, YT_GOSUB}, {0, "CALL", 0, YT_CALL}, {0, "AS", 0, YT_AS},
    {0, "IS A", 0, YT_ISA}, {0, nullptr, 0, 0}};

static kw_row s_row;  // the row found last

static const kw_row* view(const PRIMARY_KEYWORD* p)
{
    s_row = {p->code, p->name, p->flags, (int)p->yacc};
    return &s_row;
}

static const kw_row* view(const SECONDARY_KEYWORD* p)
{
    s_row = {p->code, p->name, 0, (int)p->yacc};
    return &s_row;
}

static void kw_ready()
{
    static bool ready;
    if (!ready) {
        ready = true;
        if (!pkeywd_ready()) {
            skeywd_init();
            pkeywd_init();
        }
    }
}

// Converts the text of a real number: rounded to the digits of a numeric
// literal and packed. False when the text is no number or overflows.
static bool text_to_packed(const char* text, int len, uint8_t out[8])
{
    DEC d;
    int r = m_from_text(text, len, &d);
    if (r != 0 && !(r == 23 && m_sign(&d) == 0))
        return false;
    m_round_digits(&d, m_literal_precision);
    return m_to_packed(&d, out, 8) == 0;
}

// ---------------------------------------------------------------------------
// Character helpers

static inline int ch(int p) { return p < scan_len ? (unsigned char)scan_text[p] : -1; }
static inline bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
static inline bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
static inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
static inline int to_upper(int c) { return is_lower(c) ? c - 32 : c; }

static void skip_blanks()
{
    while (s_pos < scan_len && scan_text[s_pos] == ' ')
        s_pos++;
}

static int skip_blanks_from(int p)
{
    while (p < scan_len && scan_text[p] == ' ')
        p++;
    return p;
}

// ---------------------------------------------------------------------------
// Keyword matching: one name against the text at *pp; moves *pp past the
// match on success.
//
// In the classic syntaxes blanks in the text are skipped between the
// characters of a name; *spread (when given) tells whether the match did so
// where the name itself has no blank: SPREAD_FIRST after the name's first
// character, SPREAD_LATER further on.
enum { SPREAD_FIRST = 1, SPREAD_LATER = 2 };

static bool kw_match(const char* name, int* pp, int* spread = nullptr)
{
    int p = *pp;
    int matched = 0;  // characters of the name compared so far
    int how = 0;
    for (const char* n = name; *n; n++) {
        if (*n == ' ') {
            if (n[1] == '\0')
                break;  // a trailing blank ends the match
            if (scan_syntax == 2)
                p = skip_blanks_from(p);
            continue;
        }
        if (scan_syntax != 2) {
            int q = skip_blanks_from(p);
            if (q > p && matched > 0 && n[-1] != ' ')
                how |= matched == 1 ? SPREAD_FIRST : SPREAD_LATER;
            p = q;
        }
        if (p >= scan_len)
            return false;
        int c = (unsigned char)scan_text[p];
        if (scan_syntax == 2) {
            if (c == ' ')
                return false;
            c = to_upper(c);
        }
        if (c != (unsigned char)*n)
            return false;
        p++;
        matched++;
    }
    *pp = p;
    if (spread)
        *spread = how;
    return true;
}

// The characters that kw_match() would compare the first two characters
// of a name with, -1 for none. The second is the next character that is
// not a blank: where kw_match() compares another one there (a blank, in
// the free-case syntax), it fails anyway.
struct compared {
    int first, second;
};

static compared first_compared()
{
    int q;
    compared c;
    if (scan_syntax != 2) {
        q = skip_blanks_from(s_pos);
        c.first = q < scan_len ? (unsigned char)scan_text[q] : -1;
    } else {
        q = s_pos;
        c.first = s_pos >= scan_len || scan_text[s_pos] == ' ' ? -1 : to_upper((unsigned char)scan_text[s_pos]);
    }
    c.second = -1;
    if (c.first >= 0) {
        int r = skip_blanks_from(q + 1);
        if (r < scan_len)
            c.second = scan_syntax == 2 ? to_upper((unsigned char)scan_text[r]) : (unsigned char)scan_text[r];
    }
    return c;
}

// The key under which the keyword rows that may match are remembered: the
// character that picks the chain and the two a name's first two are
// compared with.
static uint32_t candidate_key(compared first)
{
    unsigned pick = (unsigned char)scan_text[s_pos];
    return (pick * 257u + (uint32_t)(first.first + 1)) * 257u + (uint32_t)(first.second + 1);
}

// The second character of a name that kw_match() compares, 0 when it
// compares only one (blanks inside a name are skipped, a trailing blank
// ends it).
static inline int name_second(const char* name)
{
    const char* n = name + 1;
    while (*n == ' ') {
        if (n[1] == '\0')
            return 0;
        n++;
    }
    return (unsigned char)*n;
}

// Can a name whose first character is not a blank match the text whose
// first compared characters are c? False only when kw_match() would fail.
static inline bool may_match(const char* name, compared c)
{
    if ((unsigned char)name[0] != c.first)
        return false;
    int n2 = name_second(name);
    return n2 == 0 || n2 == c.second;
}

// Reads a name at p without storing it; returns its end (p when no name
// starts there). Used for the free-case syntax, where a keyword must not end
// inside a longer word.
static int tentative_name_end(int p)
{
    int c = ch(p);
    if (!(is_upper(c) || is_lower(c)))
        return p;
    p++;
    for (;;) {
        c = ch(p);
        if (is_upper(c) || is_lower(c) || is_digit(c) || c == '_')
            p++;
        else
            return p;
    }
}

static bool starts_fn(int p)
{
    return to_upper(ch(p)) == 'F' && to_upper(ch(p + 1)) == 'N';
}

// Reads a name at s_pos into out. Returns false (nothing consumed) when no
// name starts there.
static bool read_name(char* out)
{
    int c = ch(s_pos);
    if (!(is_upper(c) || (scan_syntax == 2 && is_lower(c))))
        return false;
    int n = 0;
    out[n++] = (char)to_upper(c);
    s_pos++;
    for (;;) {
        int p = s_pos;
        if (scan_syntax == 0)
            p = skip_blanks_from(p);
        c = ch(p);
        if (is_lower(c) || is_digit(c) || c == '_' || (scan_syntax == 2 && is_upper(c))) {
            if (n >= 26)
                scan_error("SYMBOL TOO LONG");
            out[n++] = (char)(is_upper(c) ? c + 32 : c);
            s_pos = p + 1;
        } else {
            break;
        }
    }
    out[n] = '\0';
    return true;
}

// ---------------------------------------------------------------------------
// Statement keywords

// Recognises the statement keyword at s_pos; moves past it and returns its
// row (IMPLIED_LET when the text starts with no keyword).
static const kw_row* implied_let()
{
    const PRIMARY_KEYWORD* p = pkeywd_find(KW_IMPLIED_LET);
    KV_ASSERT(p != nullptr);
    return view(p);
}

static const kw_row* recognise_stmt()
{
    kw_ready();
    int name_end = -1;
    if (scan_syntax == 2 && !starts_fn(s_pos))
        name_end = tentative_name_end(s_pos);
    // The rows of the keyword chain that can match, by the character that
    // picks the chain and the two that a name's first two are compared
    // with: found once for each such triple, in chain order.
    static std::unordered_map<uint32_t, std::vector<const PRIMARY_KEYWORD*>> cands;
    compared first = first_compared();
    uint32_t key = candidate_key(first);
    auto it = cands.find(key);
    if (it == cands.end()) {
        std::vector<const PRIMARY_KEYWORD*> rows;
        for (const PRIMARY_KEYWORD* k = pkeywd_first(scan_text + s_pos); k; k = pkeywd_next())
            if (!k->name[0] || k->name[0] == ' ' || may_match(k->name, first))
                rows.push_back(k);
        it = cands.emplace(key, std::move(rows)).first;
    }
    for (const PRIMARY_KEYWORD* k : it->second) {
        int p = s_pos;
        if (!kw_match(k->name, &p))
            continue;
        if (k->name[0] && name_end > s_pos && p < name_end)
            return implied_let();
        s_pos = p;
        return view(k);
    }
    return implied_let();
}

static void set_kw_value(const kw_row* r)
{
    yylval.code = r->code;
    yylval.flags = r->flags;
    yylval.token = r->token;
    yylval.kwname = r->name;
    yylval.group = (r->code & 0x8000) ? (int)((r->code >> 10) & 0x1f) : 0;
}

static bool is_unsupported(const kw_row* r)
{
    return (r->flags & 0x30) == 0x30;
}

// ---------------------------------------------------------------------------
// Push-back stack

void pb_push(int token, const scan_value& v)
{
    if (s_npb >= 10)
        scan_error("PB-Stack overflow");
    s_pb[s_npb].token = token;
    s_pb[s_npb].v = v;
    s_npb++;
}

void scan_set_words(int table) { s_words = table; }
int scan_get_words() { return s_words; }

bool stmt_end_token(int tok)
{
    return tok == '!' || tok == ')' || tok == ',' || tok == ':' || tok == ';' ||
           tok == YT_EOL || tok == YT_TO || tok == YT_ON;
}

// ---------------------------------------------------------------------------
// Numbers

void scan_pack_int(int v, uint8_t out[8])
{
    DEC d;
    m_from_int(v, &d);
    m_to_packed(&d, out, 8);
}

// Scans a number at s_pos. Returns YT_INT or YT_REAL with the value set.
static int scan_number()
{
    std::string buf;
    int p = s_pos;
    bool point = false;
    int ndig = 0;
    long ival = 0;
    bool big = false;
    // integer part and fraction, blanks between digits allowed
    for (;;) {
        int q = skip_blanks_from(p);
        int c = ch(q);
        if (is_digit(c)) {
            buf += (char)c;
            if (!point && !big) {
                ival = ival * 10 + (c - '0');
                if (ival > 32767)
                    big = true;
            }
            ndig++;
            p = q + 1;
        } else if (c == '.' && !point) {
            // a point belongs to the number when a digit came before or
            // one follows
            int r = skip_blanks_from(q + 1);
            if (ndig == 0 && !is_digit(ch(r)))
                break;
            point = true;
            buf += '.';
            p = q + 1;
        } else {
            break;
        }
    }
    // exponent: E or e, optional sign, at least one digit
    int q = skip_blanks_from(p);
    bool exp = false;
    int c = ch(q);
    if (c == 'E' || c == 'e') {
        int r = skip_blanks_from(q + 1);
        int sgn = ch(r);
        if (sgn == '+' || sgn == '-')
            r = skip_blanks_from(r + 1);
        if (is_digit(ch(r))) {
            exp = true;
            buf += 'E';
            if (sgn == '+' || sgn == '-')
                buf += (char)sgn;
            while (is_digit(ch(r))) {
                buf += scan_text[r];
                p = r + 1;
                r = skip_blanks_from(r + 1);
            }
        }
    }
    s_pos = p;
    if (!point && !exp && !big) {
        yylval.ival = (int)ival;
        return YT_INT;
    }
    if (!text_to_packed(buf.data(), (int)buf.size(), yylval.packed))
        scan_error("IMPROPER NUMBER");
    return YT_REAL;
}

int scan_number_text(const char* text, int len, int* ival, uint8_t packed[8], int* used)
{
    const char* keep_text = scan_text;
    int keep_len = scan_len, keep_pos = s_pos, keep_start = s_tokstart, keep_col = cg_errcol;
    scan_value keep_val = yylval;
    char keep_msg[sizeof cg_errmsg];
    std::memcpy(keep_msg, cg_errmsg, sizeof keep_msg);
    scan_text = text;
    scan_len = len;
    s_pos = s_tokstart = 0;
    int r = 0;
    if (len > 0 && (is_digit((unsigned char)text[0]) || text[0] == '.')) {
        try {
            r = scan_number();
            *used = s_pos;
            if (r == YT_INT)
                *ival = yylval.ival;
            else
                std::memcpy(packed, yylval.packed, 8);
        } catch (const cg_syntax_error&) {
            r = 0;
        }
    }
    scan_text = keep_text;
    scan_len = keep_len;
    s_pos = keep_pos;
    s_tokstart = keep_start;
    yylval = keep_val;
    std::memcpy(cg_errmsg, keep_msg, sizeof keep_msg);
    cg_errcol = keep_col;
    return r;
}

// ---------------------------------------------------------------------------
// Starting a line

int scan_line_start(int mode, const char* text, int len)
{
    scan_text = text;
    scan_len = len;
    s_pos = 0;
    s_tokstart = 0;
    s_npb = 0;
    s_submode = 0;
    s_rawend = 0;
    s_words = WT_NONE;
    scan_label[0] = '\0';
    scan_lineno = 0;
    cg_errcol = 0;
    std::snprintf(cg_errmsg, sizeof cg_errmsg, "%s", "PARSER STACK OVERFLOW");
    std::memset(&yylval, 0, sizeof yylval);

    skip_blanks();
    if (s_pos >= scan_len)
        return 0;

    bool have_number = false;
    if ((mode == 2 || mode == 3) && is_digit(ch(s_pos))) {
        s_tokstart = s_pos;
        long v = 0;
        int p = s_pos;
        for (;;) {
            int q = skip_blanks_from(p);
            int c = ch(q);
            if (!is_digit(c))
                break;
            v = v * 10 + (c - '0');
            p = q + 1;
            if (v > 32767)
                break;
        }
        if (v == 0 || v > 32767 || ch(p) == '.')
            scan_error("IMPROPER LINE NUMBER");
        s_pos = p;
        have_number = true;
        scan_lineno = (int)v;
        skip_blanks();
        if (s_pos >= scan_len) {
            cg_emit((uint32_t)v);
            return 1;
        }
    }

    if (have_number || mode == 3) {
        // an optional label: a name, blanks and ":"
        int save = s_pos;
        char name[27];
        s_tokstart = s_pos;
        if (read_name(name)) {
            skip_blanks();
            if (ch(s_pos) == ':') {
                s_pos++;
                std::memcpy(scan_label, name, sizeof name);
                skip_blanks();
                s_tokstart = s_pos;
                if (s_pos >= scan_len)
                    scan_error("IMPROPER STATEMENT");
            } else {
                s_pos = save;
            }
        } else {
            s_pos = save;
        }
    }

    if (mode == 0 || mode == -1) {
        scan_value v;
        std::memset(&v, 0, sizeof v);
        pb_push(mode == 0 ? YT_EXPR : YT_VLIST, v);
        return 3;
    }

    s_tokstart = s_pos;
    int c = ch(s_pos);
    if (c < 32 || c >= 127 || (is_lower(c) && scan_syntax != 2))
        scan_error("IMPROPER CHARACTER");
    int kwcol = s_pos + 1;
    const kw_row* r = recognise_stmt();
    if (is_unsupported(r))
        unsupported(r->name);
    if (mode == 3 || (mode == 2 && have_number)) {
        if (r->flags & 0x20)
            not_allowed(r->name);
    } else if (mode == 2) {
        if (r->flags & 0x18)
            not_allowed(r->name);
    } else if (mode == 1) {
        if (r->flags & 0x28)
            not_allowed(r->name);
    }

    scan_value v;
    std::memset(&v, 0, sizeof v);
    v.col = s_tokstart;
    yylval = v;
    set_kw_value(r);
    scan_value kv = yylval;
    pb_push(r->token, kv);
    pb_push(YT_STMT, kv);

    cg_emit(have_number ? (uint32_t)scan_lineno : 0);
    cg_emit((uint32_t)((kwcol > 255 ? 255 : kwcol) << 8));
    if (scan_label[0])
        cg_emit(cg_sym_ref(0x1200, scan_label));
    cg_set_stmt_pos(cg_pos());
    cg_stmt_code(r->code);
    return have_number ? 2 : 3;
}

int scan_next_stmt()
{
    skip_blanks();
    s_tokstart = s_pos;
    if (s_pos >= scan_len || ch(s_pos) == '!')
        return 0;
    int save = s_pos;
    const kw_row* r = recognise_stmt();
    if (r->code == KW_IMPLIED_LET) {
        s_pos = save;
        return 0;
    }
    if (is_unsupported(r))
        unsupported(r->name);
    if (r->flags & 0x28)
        not_allowed(r->name);
    scan_value v;
    std::memset(&v, 0, sizeof v);
    v.col = s_tokstart;
    yylval = v;
    set_kw_value(r);
    scan_value kv = yylval;
    pb_push(r->token, kv);
    pb_push(YT_STMT, kv);
    return 1;
}

// ---------------------------------------------------------------------------
// Raw text and comments

int scan_raw_text(int submode)
{
    skip_blanks();
    int start = s_pos;
    int p = s_pos;
    bool quote = false;
    int quote_at = 0;
    while (p < scan_len) {
        int c = (unsigned char)scan_text[p];
        if (c == '"') {
            quote = !quote;
            quote_at = p;
        } else if (c == '!' && !quote) {
            break;
        }
        p++;
    }
    if (quote)
        scan_error_at(quote_at, "MISSING QUOTE");
    int end = p;
    while (end > start && scan_text[end - 1] == ' ')
        end--;
    if (end == start)
        return 0;
    if (end - start > 255)
        scan_error_at(start, "STRING CONSTANT TOO LONG");
    cg_comment(start + 1, scan_text + start, end - start);
    s_submode = submode;
    s_rawend = end;
    return 1;
}

void scan_rest_comment()
{
    skip_blanks();
    int start = s_pos;
    int end = scan_len;
    while (end > start && scan_text[end - 1] == ' ')
        end--;
    cg_note_rest_text(start + 1, end - start);
    cg_comment(start + 1, scan_text + start, end - start);
    s_pos = scan_len;
}

// ---------------------------------------------------------------------------
// Tokens

// Keyword matching against one candidate row: on a match moves past it and
// returns true. In the free-case syntax a match that ends inside a longer
// word does not count.
//
// A table is searched row by row for every word, so each search first takes
// the characters that kw_match() would compare a name's first two letters
// with (see first_compared); a row whose name starts otherwise is passed
// over without matching it.
static inline bool is_letter(int c) { return is_upper(c) || is_lower(c); }

static bool try_name(const char* name, int name_end, compared first)
{
    if (!name || !name[0])
        return false;
    if (name[0] != ' ' && !may_match(name, first))
        return false;
    int p = s_pos;
    int spread = 0;
    if (!kw_match(name, &p, &spread))
        return false;
    if (name_end > s_pos && p < name_end)
        return false;
    // Blanks are skipped inside keywords, but the lister writes a blank
    // between words that stand apart. So for a word keyword a capital
    // letter followed by a blank is a one-letter name (T AND B is no TAN,
    // A STEP 2 no AS, S IN COM no SIN), and a match that crossed a blank
    // does not end inside the following word (PI DIV 2 is no PID).
    // Operators of signs (< >, * *) are not concerned.
    if (spread && is_letter(ch(s_pos)) && ((spread & SPREAD_FIRST) || is_letter(ch(p))))
        return false;
    s_pos = p;
    return true;
}

// The rows of a word table that can match a text by its first compared
// character: those whose name starts with it or with a blank (slot 256 for
// a text that has none), in search order. Tables do not change once the
// keyword tables are set up, so each list is made once, when a text first
// starts with its character.
struct first_index {
    bool built[257] = {};
    std::vector<uint16_t> rows[257];
};

// The indexes last as long as the process and are never destroyed: at the
// end of the process their destructors would walk the 257 lists of each,
// pages of them that the run never used among them.
union lasting_index {
    first_index x;
    constexpr lasting_index() : x() {}
    ~lasting_index() {}
};

// `order(f)` calls f(row, name) for every row of the table in search order.
template <class Order>
static const std::vector<uint16_t>& index_rows(first_index& x, compared first, Order order)
{
    int c = first.first >= 0 ? first.first : 256;
    if (!x.built[c]) {
        order([&](int row, const char* name) {
            if (name[0] == ' ' || (c < 256 && (unsigned char)name[0] == c))
                x.rows[c].push_back((uint16_t)row);
        });
        x.built[c] = true;
    }
    return x.rows[c];
}

static const kw_row* try_fixed(const kw_row* t, first_index& x, int name_end, compared first)
{
    auto order = [t](auto f) {
        for (int i = 0; t[i].name; i++)
            if (t[i].name[0])
                f(i, t[i].name);
    };
    for (uint16_t i : index_rows(x, first, order))
        if (try_name(t[i].name, name_end, first))
            return t + i;
    return nullptr;
}

constinit static lasting_index x_oper, x_types, x_delims;

// The current word table: extended rows first, then classic rows, each in
// table order; the search stops at the first row without a name.
static const kw_row* try_words(int table, int name_end, compared first)
{
    constinit static lasting_index x_words[SKT_COUNT];
    const SECONDARY_KEYWORD* t = skeywd_tables[table + 1];
    auto order = [t](auto f) {
        for (int pass = 0; pass < 2; pass++)
            for (int i = 0; t[i].code && t[i].name && t[i].name[0]; i++)
                if (((t[i].code & 0x8000) != 0) == (pass == 0))
                    f(i, t[i].name);
    };
    for (uint16_t i : index_rows(x_words[table + 1].x, first, order))
        if (try_name(t[i].name, name_end, first))
            return view(t + i);
    return nullptr;
}

// The function chain, through the rows that can match by the character
// that picks the chain and the first two compared ones (found once for
// each such triple, in chain order).
static const kw_row* try_funcs(int name_end, compared first)
{
    static std::unordered_map<uint32_t, std::vector<const SECONDARY_KEYWORD*>> cands;
    uint32_t key = candidate_key(first);
    auto it = cands.find(key);
    if (it == cands.end()) {
        std::vector<const SECONDARY_KEYWORD*> rows;
        for (const SECONDARY_KEYWORD* k = skeywd_first(scan_text + s_pos); k; k = skeywd_next())
            if (k->name && k->name[0] && (k->name[0] == ' ' || may_match(k->name, first)))
                rows.push_back(k);
        it = cands.emplace(key, std::move(rows)).first;
    }
    for (const SECONDARY_KEYWORD* k : it->second)
        if (try_name(k->name, name_end, first))
            return view(k);
    return nullptr;
}

int scan_token()
{
    skip_blanks();
    s_tokstart = s_pos;
    std::memset(&yylval, 0, sizeof yylval);
    yylval.col = s_pos;
    if (s_pos >= scan_len)
        return YT_EOL;
    int c = ch(s_pos);

    // Inside the DATA text a "!" belongs to an item: the text was taken to
    // the first "!" outside quotes, and the comment starts only after it.
    if (c == '!' && !(s_submode == 1 && s_pos < s_rawend)) {
        int end = scan_len;
        while (end > s_pos && scan_text[end - 1] == ' ')
            end--;
        cg_pending_comment(s_pos + 1, s_pos, end - s_pos);
        s_pos = scan_len;
        scan_value v;
        std::memset(&v, 0, sizeof v);
        v.col = scan_len;
        pb_push(YT_EOL, v);
        return '!';
    }

    if (s_submode == 1) {
        if (c == ',') {
            s_pos++;
            return ',';
        }
        int start = s_pos;
        if (c == '"') {
            // the closing quote must lie in the DATA text, not in a comment
            int p = s_pos + 1;
            while (p < s_rawend && scan_text[p] != '"')
                p++;
            if (p >= s_rawend)
                scan_error("MISSING QUOTE");
            s_pos = p + 1;
        } else {
            int p = s_pos;
            while (p < scan_len) {
                int d = (unsigned char)scan_text[p];
                if (d == ',' || (d == '!' && p >= s_rawend))
                    break;
                p++;
                if (d == '"')
                    break;
            }
            s_pos = p;
        }
        yylval.pos = start;
        yylval.len = s_pos - start;
        return YT_DATAITEM;
    }

    if (s_submode == 2) {
        for (;;) {
            skip_blanks();
            s_tokstart = s_pos;
            yylval.col = s_pos;
            if (s_pos >= scan_len)
                return YT_EOL;
            c = ch(s_pos);
            if (c < 32 || c >= 127)
                scan_error("IMPROPER CHARACTER");
            if (c == '!')
                return scan_token();
            if (c == '"') {
                int p = s_pos + 1;
                while (p < scan_len && scan_text[p] != '"')
                    p++;
                if (p >= scan_len)
                    scan_error("MISSING QUOTE");
                s_pos = p + 1;
                continue;
            }
            if (is_digit(c)) {
                long v = 0;
                while (is_digit(ch(s_pos))) {
                    if (v < 100000)
                        v = v * 10 + (ch(s_pos) - '0');
                    s_pos++;
                }
                int q = skip_blanks_from(s_pos);
                int d = to_upper(ch(q));
                if (d == '(' || d == '*' || d == '/' || d == 'A' || d == 'B' || d == 'D' ||
                    d == 'X' || d == 'Z') {
                    s_pos = q;
                    continue;  // a repeat count: the character that follows is taken
                }
                yylval.ival = (int)v;
                return YT_INT;
            }
            s_pos++;
            c = to_upper(c);
            if (c == 'X')
                continue;
            return c;
        }
    }

    if (c < 32 || c >= 127 || (scan_syntax != 2 && is_lower(c)))
        scan_error("IMPROPER CHARACTER");

    if (c == '"') {
        int p = s_pos + 1;
        while (p < scan_len && scan_text[p] != '"')
            p++;
        if (p >= scan_len)
            scan_error("MISSING QUOTE");
        yylval.pos = s_pos + 1;
        yylval.len = p - s_pos - 1;
        s_pos = p + 1;
        return YT_STRING;
    }

    if (is_digit(c) || (c == '.' && is_digit(ch(skip_blanks_from(s_pos + 1)))))
        return scan_number();

    int name_end = -1;
    if (scan_syntax == 2 && !starts_fn(s_pos))
        name_end = tentative_name_end(s_pos);

    kw_ready();
    const kw_row* r;
    // Every table below is searched from this same place.
    const compared first = first_compared();
    if ((r = try_fixed(k_oper, x_oper.x, name_end, first)) || (r = try_fixed(k_types, x_types.x, name_end, first))) {
        set_kw_value(r);
        return r->token;
    }
    if (s_words != WT_NONE && (r = try_words(s_words, name_end, first))) {
        set_kw_value(r);
        return r->token;
    }
    // Blanks inside keywords are skipped in the classic syntaxes, so a
    // delimiter word, a blank and a name would read as a function (X AS
    // Nobody as ASN); a delimiter word that a blank ends is that word.
    if (scan_syntax != 2) {
        int at = s_pos;
        if ((r = try_fixed(k_delims, x_delims.x, name_end, first)) && s_pos < scan_len && scan_text[s_pos] == ' ') {
            set_kw_value(r);
            return r->token;
        }
        s_pos = at;
    }
    if ((r = try_funcs(name_end, first))) {
        set_kw_value(r);
        if (r->token < 0)
            unsupported(r->name);
        scan_value kv = yylval;
        pb_push(r->token, kv);
        return YT_FUNC;
    }
    if ((r = try_fixed(k_delims, x_delims.x, name_end, first))) {
        set_kw_value(r);
        return r->token;
    }

    if (read_name(yylval.name)) {
        int q = skip_blanks_from(s_pos);
        return ch(q) == '.' ? YT_NAMEDOT : YT_NAME;
    }
    s_pos++;
    return c;
}

int yylex()
{
    if (s_npb > 0) {
        s_npb--;
        yylval = s_pb[s_npb].v;
        return s_pb[s_npb].token;
    }
    return scan_token();
}
