// Checking token code read from outside by the shapes of lines proven sound
// (see codecheck.h).
#include "codecheck.h"

#include "codegen.h"
#include "kwcodes.h"
#include "pkeywd.h"
#include "progseg.h"
#include "scanner.h"
#include "skeywd.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Key words: a plain word of the line is itself (below 0x10000); what stands
// for a symbol word has bit 16 or more set.
constexpr uint32_t K_NAME = 0x10000;   // | info & 0xfff0, then a word of the text
constexpr uint32_t K_INT = 0x20000;    // | digits: a whole number 0 to 32767
constexpr uint32_t K_CONST = 0x30000;  // then the four packed words
constexpr uint32_t K_LINE = 0x40000;   // | digits: a line number 1 to 32767
constexpr uint32_t K_REAL = 0x60000;   // | length, then the form's characters: a real number
constexpr uint32_t K_TEXT = 0x50000;   // | length | first "!" 0x100 | last blank 0x200: a plain text block

struct shape {
    std::vector<uint32_t> key;
    std::vector<uint16_t> words;  // the line proven sound
    // For each word: -1 when the compiler wrote it as it stands, else the
    // kind of symbol it looked up there, with its sub-kind.
    std::vector<int16_t> kind;
    std::vector<int32_t> sub;
    // For each word: 1 where the text block of a string literal starts, 2
    // where that of the trailing comment; their bytes may differ.
    std::vector<uint8_t> text;
};

// How a constant lists, when the scanner reads its text back whole to the
// same value: as a whole number token (1) or a real number token (2), with
// the text's length and its form (the text with every digit as "d").
struct const_form {
    int8_t token = 0;  // 0: lists otherwise (a sign, an improper text)
    uint8_t len = 0;
    char form[32] = {};
};

const const_form& const_form_none()
{
    static const const_form none;
    return none;
}

struct memo {
    std::unordered_map<uint64_t, int> by_hash;  // the first shape of each hash
    std::vector<shape> shapes;
    std::unordered_map<uint64_t, const_form> forms;  // by the packed value
    long hits = 0;
};

memo* s_memo;
constexpr size_t MAX_SHAPES = 1 << 16;
constexpr size_t MAX_INTS = 1 << 16;

// The segment begun last: where its entries start.
const SEGMENT* s_seg;
std::vector<uint8_t> s_starts;

// ---- names the scanner reads as they are listed ----------------------------

// Pairs of characters that some keyword holds, the second a lower-case
// letter, a digit or "_". The scanner tries keywords before names, and
// compares keywords without their blanks; a name can be read otherwise than
// as one name only where a keyword reaches into it, which takes such a pair
// of the name's own characters (or its first capital alone, which the shape
// keeps).
bool s_pairs[128][128];
bool s_pairs_ready;

bool name_char(int c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

void note_keyword(const char* name)
{
    if (!name)
        return;
    int prev = -1;
    for (const char* p = name; *p; p++) {
        int c = (unsigned char)*p;
        if (c == ' ')
            continue;
        if (prev >= 0 && prev < 128 && c < 128 && name_char(c))
            s_pairs[prev][c] = true;
        prev = c;
    }
}

void pairs_ready()
{
    if (s_pairs_ready)
        return;
    for (int i = 0; pkeywd_table[i].code; i++)
        note_keyword(pkeywd_table[i].name);
    for (int t = 0; t < SKT_COUNT; t++)
        for (const SECONDARY_KEYWORD* k = skeywd_tables[t]; k->code; k++)
            note_keyword(k->name);
    s_pairs_ready = true;
}

// The name of an entry as the scanner reads it back from a listing, when
// it reads it as exactly that name: a capital, then lower-case letters,
// digits and "_", packed as the compiler packs it. Its length, or 0.
int plain_name(const uint16_t* e, int elen)
{
    int nw = elen - 2;
    if (nw < 1 || nw > (MAX_SYMBOL_NAME + 1) / 2)
        return 0;
    char t[2 * 14];
    int n = 0;
    for (int i = 0; i < nw; i++) {
        t[n++] = (char)(e[2 + i] >> 8);
        t[n++] = (char)(e[2 + i] & 0xff);
    }
    if (t[n - 1] == 0)
        n--;
    if (n > MAX_SYMBOL_NAME || (n + 1) / 2 != nw)
        return 0;
    if (!(t[0] >= 'A' && t[0] <= 'Z'))
        return 0;
    for (int i = 1; i < n; i++) {
        int c = (unsigned char)t[i];
        if (!name_char(c) || s_pairs[(unsigned char)t[i - 1]][c])
            return 0;
    }
    return n;
}

int second_class(const uint16_t* e, int n)
{
    if (n < 2)
        return 0;
    int c = e[2] & 0xff;
    return c >= 'a' && c <= 'z' ? 1 : c >= '0' && c <= '9' ? 2 : 3;
}

int digits(unsigned v)
{
    int d = 1;
    while (v >= 10) {
        v /= 10;
        d++;
    }
    return d;
}

uint64_t words64(const uint16_t* w)
{
    return (uint64_t)w[0] << 48 | (uint64_t)w[1] << 32 | (uint64_t)w[2] << 16 | w[3];
}

const_form classify(const uint16_t* e)
{
    const_form f;
    char buf[64];
    seg_const_text((const SYMTAB_ENTRY*)e, buf);
    int n = (int)std::strlen(buf);
    if (n < 1 || n >= (int)sizeof f.form)
        return f;
    for (int i = 0; i < n; i++) {
        char c = buf[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'E' || c == '-'))
            return f;
        f.form[i] = c >= '0' && c <= '9' ? 'd' : c;
    }
    int iv = 0, used = 0;
    uint8_t p[8];
    int tok = scan_number_text(buf, n, &iv, p, &used);
    if (used != n || (tok != YT_INT && tok != YT_REAL))
        return f;
    if (tok == YT_INT)
        scan_pack_int(iv, p);
    uint16_t w[4];
    for (int i = 0; i < 4; i++)
        w[i] = (uint16_t)(p[2 * i] << 8 | p[2 * i + 1]);
    if (std::memcmp(w, e + 2, sizeof w) != 0)
        return f;
    f.token = tok == YT_INT ? 1 : 2;
    f.len = (uint8_t)n;
    return f;
}

const const_form& const_of(const uint16_t* e)
{
    uint64_t k = words64(e + 2);
    if (!s_memo)
        return const_form_none();
    auto it = s_memo->forms.find(k);
    if (it != s_memo->forms.end())
        return it->second;
    const_form f = classify(e);
    if (s_memo->forms.size() >= MAX_INTS) {
        static const_form last;
        last = f;
        return last;
    }
    return s_memo->forms.emplace(k, f).first->second;
}

// ---- text blocks -------------------------------------------------------------

int text_byte(const uint16_t* line, int i, int k)
{
    return k & 1 ? line[i + 1 + k / 2] & 0xff : line[i + 1 + k / 2] >> 8;
}

// The text block at line[i] lies in the line with its unused half word
// zero, it holds at least min_len bytes, and every byte is printable and
// passes ok(c, k, len).
template <class Ok>
bool printable_text(const uint16_t* line, int i, int n, int min_len, Ok ok)
{
    int len = text_len(line[i]), tw = text_words(len);
    if (len < min_len || i + tw >= n)
        return false;
    for (int k = 0; k < len; k++) {
        int c = text_byte(line, i, k);
        if (c < 32 || c > 126 || !ok(c, k, len))
            return false;
    }
    return !(len & 1) || (line[i + tw] & 0xff) == 0;
}

// The bytes of the text block at line[i] lie in the line and are all
// printable, without a quote: a string literal of them lists as the bytes
// in quotes, a comment as the bytes themselves.
bool plain_text(const uint16_t* line, int i, int n)
{
    return printable_text(line, i, n, 0, [](int c, int, int) { return c != '"'; });
}

// A comment of printable bytes that starts with "!" and ends with no blank
// lists as it stands and is read back whole (quotes included).
bool plain_comment(const uint16_t* line, int i, int n)
{
    return printable_text(line, i, n, 1, [](int c, int k, int len) {
        return !(k == 0 && c != '!') && !(k == len - 1 && c == ' ');
    });
}

// The rest of a REM or "!" line of printable bytes, without a blank at
// either end (the compiler drops those): it lists as it stands.
bool plain_rest(const uint16_t* line, int i, int n)
{
    return printable_text(line, i, n, 0,
                          [](int c, int k, int len) { return !((k == 0 || k == len - 1) && c == ' '); });
}

// The text of a REM or "!" line follows the statement's keyword: a
// keyword that starts the same way may reach into it, but no keyword holds
// a lower-case letter. Its bytes up to the first one are the same as those
// of the line proven sound.
int rest_prefix(const uint16_t* line, int i)
{
    int len = text_len(line[i]);
    for (int k = 0; k < len; k++) {
        int c = text_byte(line, i, k);
        if (c >= 'a' && c <= 'z')
            return k + 1;
    }
    return len;
}

// ---- shapes ----------------------------------------------------------------

std::vector<uint32_t> s_key;
// What the key made of each word of the line: 0 itself, 1 a symbol, 2 the
// start of a text block, 3 a word inside one.
enum { R_WORD, R_SYMBOL, R_TEXT, R_INSIDE };
std::vector<uint8_t> s_roles;

// The shape key of a line of the segment begun last; false when the line
// has a symbol word whose text the scanner may read otherwise than as
// listed (such a line is only checked in full).
bool make_key(const SEGMENT* seg, const uint16_t* line, std::vector<uint32_t>& key, bool roles = false)
{
    key.clear();
    // The compiler writes the line number as it is: no other bit of the
    // word may be set.
    int n = ln_length(line), ln = ln_number(line);
    if (ln < 1 || line[0] != ln)
        return false;
    if (roles)
        s_roles.assign((size_t)n, R_WORD);
    key.push_back((uint32_t)n | (uint32_t)digits((unsigned)ln) << 8 | (seg != root_segment ? 0x1000u : 0u) |
                  (uint32_t)(line[1] >> 8) << 16);
    for (int i = 2; i < n; i++) {
        uint16_t w = line[i];
        int ofs = symid_offset(w);
        if (is_text_block(w) && i > 2) {
            int len = text_len(w), tw = text_words(len);
            bool lit = plain_text(line, i, n), cmt = plain_comment(line, i, n), rest = plain_rest(line, i, n);
            if (lit || cmt || rest) {
                int first = len ? line[i + 1] >> 8 : 0, last = len ? (len & 1 ? line[i + tw] >> 8 : line[i + tw] & 0xff) : 0;
                key.push_back(K_TEXT | (uint32_t)len | (first == '!' ? 0x100u : 0u) | (last == ' ' ? 0x200u : 0u) |
                              (lit ? 0x400u : 0u) | (cmt ? 0x800u : 0u) | (rest ? 0x1000u : 0u));
                // Right after a REM or "!" keyword: the bytes that a keyword
                // may take.
                int at = is_symtab_id(line[2]) ? 3 : 2;
                if (rest && i == at + 1 && (line[at] == KW_REM || line[at] == KW_BANG)) {
                    int pre = rest_prefix(line, i);
                    for (int k = 0; k < pre; k++)
                        key.push_back((uint32_t)text_byte(line, i, k));
                }
                if (roles) {
                    s_roles[(size_t)i] = R_TEXT;
                    for (int k = 1; k <= tw; k++)
                        s_roles[(size_t)(i + k)] = R_INSIDE;
                }
                i += tw;
                continue;
            }
        }
        if (!is_symtab_id(w) || is_text_block(w) || ofs >= seg->symsz || !s_starts[(size_t)ofs]) {
            key.push_back(w);
            continue;
        }
        const uint16_t* e = seg->symtab + ofs;
        uint16_t info = e[1];
        int cls = sym_ptype(info), elen = sym_len(info);
        if (roles)
            s_roles[(size_t)i] = R_SYMBOL;
        if (cls == SYM_CONST) {
            const const_form& f = elen == 6 ? const_of(e) : const_form_none();
            if (f.token == 1) {
                key.push_back(K_INT | f.len);
            } else if (f.token == 2) {
                key.push_back(K_REAL | f.len);
                for (int k = 0; k < f.len; k++)
                    key.push_back((uint32_t)(unsigned char)f.form[k]);
            } else {
                key.push_back(K_CONST);
                for (int k = 2; k < 6; k++)
                    key.push_back(e[k]);
            }
        } else if (cls == SYM_LREF && sym_lref_type(info) == LREF) {
            if (elen != 3 || e[2] < 1 || e[2] > 32767)
                return false;
            key.push_back(K_LINE | (uint32_t)digits(e[2]));
        } else {
            int len = plain_name(e, elen);
            if (!len)
                return false;
            key.push_back(K_NAME | (info & 0xfff0u));
            key.push_back((uint32_t)len | (uint32_t)(e[2] >> 8) << 8 | (uint32_t)second_class(e, len) << 16);
        }
    }
    return true;
}

uint64_t key_hash(const std::vector<uint32_t>& key)
{
    uint64_t h = 1469598103934665603ull;
    for (uint32_t w : key)
        h = (h ^ w) * 1099511628211ull;
    return h;
}


// Is the line sound by the shape it shares with a line proven sound?
bool by_shape(const SEGMENT* seg, const uint16_t* line, const shape& s)
{
    int n = ln_length(line);
    if ((int)s.words.size() != n)
        return false;
    for (int i = 2; i < n; i++) {
        uint16_t w = line[i];
        if (s.text[(size_t)i]) {
            // A block of the same length (the key has it), whose bytes
            // list as those of the line proven sound did.
            int t = s.text[(size_t)i];
            if (w != s.words[(size_t)i] ||
                !(t == 1 ? plain_text(line, i, n) : t == 2 ? plain_comment(line, i, n) : plain_rest(line, i, n)))
                return false;
            if (t == 3) {
                int pre = rest_prefix(s.words.data(), i);
                for (int k = 0; k < pre; k++)
                    if (text_byte(line, i, k) != text_byte(s.words.data(), i, k))
                        return false;
            }
            i += text_words(text_len(w));
            continue;
        }
        if (s.kind[(size_t)i] < 0) {
            if (w != s.words[(size_t)i])
                return false;
            continue;
        }
        int ofs = symid_offset(w);
        const uint16_t* e = seg->symtab + ofs;
        int elen = sym_len(e[1]);
        // What the compiler looks up for the listed text: the packed value,
        // the line number or the name, all as the entry holds them.
        int found = cg_find_symbol(s.kind[(size_t)i], s.sub[(size_t)i], e + 2, elen - 2, seg->symtab, seg->symsz);
        if (found < 0 || (found != ofs && !cg_same_entry(seg, found, ofs)))
            return false;
    }
    return true;
}

void remember(const uint16_t* line, uint64_t h)
{
    if (s_memo->shapes.size() >= MAX_SHAPES || s_memo->by_hash.count(h))
        return;
    int n = ln_length(line);
    shape s;
    s.key = s_key;
    s.words.assign(line, line + n);
    s.kind.assign((size_t)n, -1);
    s.sub.assign((size_t)n, 0);
    s.text.assign((size_t)n, 0);
    for (int i = 2; i < n; i++) {
        int t = cg_last_text(i);
        if (t) {
            // A block the key took as a plain literal or comment of that kind.
            if (s_roles[(size_t)i] != R_TEXT ||
                !(t == 1 ? plain_text(line, i, n) : t == 2 ? plain_comment(line, i, n) : plain_rest(line, i, n)))
                return;
            s.text[(size_t)i] = (uint8_t)t;
            i += text_words(text_len(line[i]));
            continue;
        }
        int kind, sub;
        if (!cg_last_symbol(i, &kind, &sub))
            continue;
        // Every symbol the compiler wrote must stand for one in the key.
        if (s_roles[(size_t)i] != R_SYMBOL)
            return;
        s.kind[(size_t)i] = (int16_t)kind;
        s.sub[(size_t)i] = sub;
    }
    s_memo->by_hash.emplace(h, (int)s_memo->shapes.size());
    s_memo->shapes.push_back(std::move(s));
}

const shape* find_shape(uint64_t h)
{
    auto it = s_memo->by_hash.find(h);
    if (it == s_memo->by_hash.end())
        return nullptr;
    const shape& s = s_memo->shapes[(size_t)it->second];
    return s.key == s_key ? &s : nullptr;
}

}  // namespace

void ck_segment_begin(const SEGMENT* seg)
{
    s_seg = seg;
    if (!s_memo)
        return;
    pairs_ready();
    s_starts.assign((size_t)seg->symsz + 1, 0);
    for (int ofs = 0; ofs + 2 <= seg->symsz;) {
        int len = sym_len(seg->symtab[ofs + 1]);
        if (len < 2 || ofs + len > seg->symsz)
            break;
        s_starts[(size_t)ofs] = 1;
        ofs += len;
    }
}

int ck_shape_sound(const SEGMENT* seg, const uint16_t* line)
{
    if (!s_memo || seg != s_seg || !make_key(seg, line, s_key))
        return 0;
    const shape* s = find_shape(key_hash(s_key));
    return s && by_shape(seg, line, *s) ? 1 : 0;
}

int ck_verify_line(const SEGMENT* seg, const uint16_t* line)
{
    if (!s_memo || seg != s_seg)
        return cg_verify_line(seg, line);
    bool keyed = make_key(seg, line, s_key);
    uint64_t h = keyed ? key_hash(s_key) : 0;
    if (keyed) {
        const shape* s = find_shape(h);
        if (s && by_shape(seg, line, *s)) {
            s_memo->hits++;
            return 1;
        }
    }
    int r = cg_verify_line(seg, line);
    // The roles of the words are only wanted for a shape to remember.
    if (r == 1 && keyed && !s_memo->by_hash.count(h) && make_key(seg, line, s_key, true))
        remember(line, h);
    return r;
}

void ck_memo_open()
{
    if (!s_memo)
        s_memo = new memo;
    s_seg = nullptr;
}

void ck_memo_close()
{
    delete s_memo;
    s_memo = nullptr;
    s_seg = nullptr;
    std::vector<uint8_t>().swap(s_starts);
}

long ck_memo_shapes() { return s_memo ? (long)s_memo->shapes.size() : 0; }
long ck_memo_hits() { return s_memo ? s_memo->hits : 0; }
