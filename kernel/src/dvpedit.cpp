// Development commands: listing, editing and storing the program.
#include "dvpedit.h"
#include "errcodes.h"

#include "basic.h"
#include "block.h"
#include "codegen.h"
#include "control.h"
#include "exec.h"
#include "fileutil.h"
#include "gdebug.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "list.h"
#include "nutil.h"
#include "output.h"
#include "path.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progread.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "modinit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Lists, indents, deletes, renumbers and stores the program, which is held as a chain of segments
// whose code is a run of variable-length lines of 16-bit words. Command handlers take their
// operands from the global word pointer line, in the order they were compiled, and return 0 or an
// error number. Listing and saving move a cursor by settle, use the line, then advance; deleting
// and renumbering walk the code directly. Where edited_seg gives a segment, most commands work on
// that one alone instead of the main program. Edits set prog_modified, and a successful save or
// store clears it.
int (*dvp_busy_hook)(SEGMENT* seg, const uint16_t* line) = nullptr;

// ---- where lines are ------------------------------------------------------

// The edited loaded segment, or null when lines are those of the main program.
static SEGMENT* edited_seg()
{
    return cur_segment && seg_is_nln(cur_segment) ? cur_segment : nullptr;
}

static bool main_seg(const SEGMENT* s) { return s->type == 0 && !seg_is_nln(s); }

// Listing position: a segment and a word offset in its code.
struct cursor {
    // Null once the listing has run off the last segment; test it before using ofs.
    SEGMENT* seg;
    // Counted in 16-bit words, not bytes, and must stand at the start of a line, since ln_length
    // reads the line's length from there.
    int32_t ofs;
};

// The next segment a listing goes on with (null at the end).
static SEGMENT* next_listed(SEGMENT* s, bool edited)
{
    // An edited loaded segment is listed alone, so nothing follows it.
    if (edited)
        return nullptr;
    // Segments outside the main program are passed over unless they are active.
    for (s = s->link; s; s = s->link)
        if (main_seg(s) || s->active)
            return s;
    return nullptr;
}

// Moves c to a line (skipping ended segments); false at the end.
static bool settle(cursor& c, bool edited)
{
    // A loop rather than a test, because several segments in a row may have no code. A position at
    // or past codesz also counts as ended, and the next segment starts at offset 0.
    while (c.seg && (!c.seg->code || c.ofs >= c.seg->codesz)) {
        c.seg = next_listed(c.seg, edited);
        c.ofs = 0;
    }
    return c.seg != nullptr;
}

// May leave ofs equal to codesz, where there is no line to read; call settle before using the
// cursor again.
static void advance(cursor& c) { c.ofs += ln_length(c.seg->code + c.ofs); }

// The first line numbered at least n.
static cursor locate(int n)
{
    if (SEGMENT* e = edited_seg()) {
        uint16_t* p;
        seg_find_line(e, n, &p);
        return {e, p ? (int32_t)(p - e->code) : 0};
    }
    SEGMENT* s;
    uint16_t* p;
    prog_find_line(n, &s, &p, 1);
    // Without a line or without code the offset is 0, as no pointer difference can be formed;
    // settle then skips the segment if it is empty.
    return {s, p && s->code ? (int32_t)(p - s->code) : 0};
}

static cursor first_line()
{
    if (SEGMENT* e = edited_seg())
        return {e, 0};
    return {root_segment, 0};
}

// Gives the number of the line that comes last in chain order, or 0 when there are no lines. Lines
// can only be walked forwards, because each one gives just its own length, so the whole code is
// read.
int last_line_no(void)
{
    if (SEGMENT* e = edited_seg()) {
        int n = 0;
        for (int32_t o = 0; e->code && o < e->codesz; o += ln_length(e->code + o))
            n = ln_number(e->code + o);
        return n;
    }
    int n = 0;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        if (!main_seg(s) || !s->code)
            continue;
        for (int32_t o = 0; o < s->codesz; o += ln_length(s->code + o))
            n = ln_number(s->code + o);
    }
    return n;
}

// A line reference of the current segment: its line number, and for a
// label the labelled line itself. Raises 3 for a label without its line.
static int lref_line(uint16_t id, cursor* at)
{
    SYMTAB_ENTRY* e = sym_entry(cur_segment, id);
    // A plain reference carries its number in data[0]. No line is looked up, so the number need
    // not exist, and *at stays as the caller set it; callers see the null segment and use locate.
    if (sym_ptype(e->info) == SYM_LREF && sym_lref_type(e->info) == LREF)
        return e->data[0];
    if (sym_ptype(e->info) != SYM_LREF || sym_lref_type(e->info) != LLABEL)
        raise_error(ERR_LINE_NOT_FOUND);
    SEGMENT* s = cur_segment;
    for (int32_t o = 0; s->code && o < s->codesz; o += ln_length(s->code + o)) {
        const uint16_t* l = s->code + o;
        // A label is the word right after the two leading words of a line. The length test keeps
        // l[2] from being read out of the next line.
        if (ln_length(l) > 2 && l[2] == id) {
            if (at)
                *at = {s, o};
            return ln_number(l);
        }
    }
    raise_error(ERR_LINE_NOT_FOUND);
}

// ---- LIST, FETCH, LIST SUB ------------------------------------------------

static int put_line(SEGMENT* s, const uint16_t* l, const std::string& lit)
{
    const char* text = list_line(s, l, 0);
    // A line without the literal counts as success, so the listing goes on. The match is
    // case-sensitive and is made on the listed text, not on the stored words.
    if (!lit.empty() && !std::strstr(text, lit.c_str()))
        return 0;
    return list_output(text);
}

int xlist(int)
{
    // Operands are an optional text block with the literal, then a kind word, then as many numbers
    // as the kind needs: 0 lists everything, 1 starts at a, 2 lists a to b, 3 lists b lines from
    // a. All are consumed before the first return, so line ends up behind them.
    std::string lit;
    if (is_text_block(*line)) {
        int n = text_len(*line);
        lit.resize((size_t)n);
        text_unpack(&lit[0], line + 1, n);
        line += 1 + text_words(n);
    }
    int kind = *line++;
    int a = kind >= 1 ? *line++ : 0;
    int b = kind >= 2 ? *line++ : 0;
    if (!root_segment)
        return 0;
    bool edited = edited_seg() != nullptr;
    cursor c = kind >= 1 ? locate(a) : first_line();
    int hi = kind == 2 ? b : 32767;
    // -1 means no limit: it differs from 0 and is never counted down.
    long count = kind == 3 ? b : -1;
    while (count != 0 && settle(c, edited)) {
        const uint16_t* l = c.seg->code + c.ofs;
        // The upper bound is compared only in main segments; the numbers of other segments do not
        // end the listing.
        if (ln_number(l) > hi && main_seg(c.seg))
            break;
        if (int rc = put_line(c.seg, l, lit))
            return rc;
        advance(c);
        // Lines are counted even when the literal filter hides them. With b = 5 and two matching
        // lines among the next five, two lines are shown.
        if (count > 0)
            count--;
    }
    return 0;
}

int xfetch(int)
{
    int n = *line++;
    if (!root_segment)
        return 0;
    const uint16_t* l = nullptr;
    SEGMENT* s = nullptr;
    if (n) {
        int last = last_line_no();
        cursor c = locate(n < last ? n : last);
        if (settle(c, edited_seg() != nullptr)) {
            s = c.seg;
            l = s->code + c.ofs;
        }
    } else if (nextline && cur_segment && cur_segment->code && nextline >= cur_segment->code &&
               nextline < cur_segment->code + cur_segment->codesz) {
        s = cur_segment;
        l = nextline;
    } else {
        cursor c{root_segment, 0};
        if (settle(c, false)) {
            s = c.seg;
            l = s->code + c.ofs;
        }
    }
    // An empty program is no error; nothing is shown.
    if (!l)
        return 0;
    return list_output(list_line(s, l, 0));
}

// The segment named by LIST SUB, LIST FN, DEL SUB and DEL FN operands
// (a method form names the type first); sets *to_end for TO END.
static SEGMENT* named_segment(bool* to_end)
{
    uint16_t w = *line++;
    SYMTAB_ENTRY* e = sym_entry(cur_segment, w);
    SEGMENT* s;
    // Two symbol ids in a row, the first a user type, make the method form. The type's name is
    // turned into a string because seg_find_method looks it up by name.
    if (sym_is_utype(e->info) && is_symtab_id(*line)) {
        char cls[32];
        int nw = sym_name_words(e->info);
        // 13 words are 26 bytes, which stays below the 32 of cls.
        if (nw < 1 || nw > 13)
            raise_error(ERR_UNDEFINED_SUB);
        wordname_to_str(cls, e->data, nw);
        SYMTAB_ENTRY* m = sym_entry(cur_segment, *line++);
        s = seg_find_method(cls, m);
    } else {
        s = seg_find_sub(e);
    }
    *to_end = false;
    if (*line == KW_TO) {
        // Skips two words, KW_TO and the one after it.
        line += 2;
        *to_end = true;
    }
    if (*line == KW_EOL)
        line++;
    // Null means that no such segment was found: xlistsub then lists nothing, while del_sub
    // reports an error.
    return s;
}

int xlistsub(int)
{
    bool to_end;
    SEGMENT* s = named_segment(&to_end);
    // Without TO END the step yields null after one pass; with it the walk follows the chain to
    // its end.
    for (; s; s = to_end ? s->link : nullptr) {
        // Applies to the named segment as well: one of nonzero type is listed only while active.
        if (s->type != 0 && !s->active)
            continue;
        for (int32_t o = 0; s->code && o < s->codesz; o += ln_length(s->code + o))
            if (int rc = list_output(list_line(s, s->code + o, 0)))
                return rc;
    }
    return 0;
}

void lastline_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    // There is no last line of the main program to report while a loaded segment is edited or
    // opt_nln is set, so the result is 0.
    r->v.i = opt_nln || edited_seg() ? 0 : last_line_no();
}

// ---- INDENT ---------------------------------------------------------------

int xindent(int)
{
    RES r;
    int d = xpxa_eval(&r);
    int start = mkint(&r);
    if (d != KW_COMMA)
        return ERR_VALUE;
    xpxa_eval(&r);
    int step = mkint(&r);
    if (start < 0 || start > 20 || step < 0 || step > 5)
        return ERR_VALUE;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        // Nesting starts afresh in each segment, so an unclosed block in one does not shift the
        // next.
        int level = 0;
        for (int32_t o = 0; s->code && o < s->codesz; o += ln_length(s->code + o)) {
            uint16_t* l = s->code + o;
            int len = ln_length(l);
            // Finds the line's keyword: words 0 and 1 hold the number and the header, then a label
            // and a PDROM word may come before it.
            int i = 2;
            if (i < len && is_symtab_id(l[i]))
                i++;
            if (i < len && l[i] == PDROM)
                i++;
            if (i >= len)
                return ERR_KEYWORD;
            PRIMARY_KEYWORD* kw = pkeywd_find(l[i]);
            if (!kw)
                return ERR_KEYWORD;
            if ((kw->flags & PKF_CLOSE) && level > 0)
                level--;
            // KW_BANG lines keep the column they have.
            if (l[i] != KW_BANG) {
                int col = level * step + start;
                // Length and column share this word, so the length has to be passed in again. The
                // column is capped at 80: level 16 with step 5 and start 20 would give 100.
                l[1] = ln_header(len, col < 80 ? col : 80);
                prog_modified = 1;
            }
            if (kw->flags & PKF_OPEN) {
                // KW_DEF_FN opens a level only as the first line of a segment other than the root;
                // anywhere else it leaves the level alone.
                if (l[i] != KW_DEF_FN || (o == 0 && s != root_segment))
                    level++;
            }
        }
    }
    return 0;
}

// ---- deleting -------------------------------------------------------------

static bool in_line(const uint16_t* p, const uint16_t* l)
{
    // The pointer may be to any word of the line, not just its first; the word after the line
    // belongs to the next one.
    return p && p >= l && p < l + ln_length(l);
}

// A block entry that names the line: a loop's opening or closing line, a
// GOSUB's return line, a WITH, a report section.
static bool blocks_hold(const BLOCK* b, const uint16_t* l)
{
    for (; b; b = b->next)
        if (in_line(b->saveline, l) || in_line(b->endline, l))
            return true;
    return false;
}

// Returns 0 if the line may go, else an error number. A line is busy while the interpreter still
// holds a pointer into it, which deletion would leave pointing at other code. With allow_first 0,
// the first line of an active segment other than the root is refused too.
int check_line_del(SEGMENT* seg, const uint16_t* l, int allow_first)
{
    if (!allow_first && seg != root_segment && l == seg->code && seg->active)
        return ERR_BUSY_LINE;
    // The live block stack is checked only for the current segment; blocks of calling segments are
    // saved in the environments checked next.
    if (seg == cur_segment && blocks_hold(block_stack, l))
        return ERR_BUSY_LINE;
    // Saved call environments: the caller's blocks and the line it
    // returns into.
    for (ENV* e = env; e; e = e->parent_env)
        if (e->caller == seg && (blocks_hold(e->blocks, l) || in_line(e->thisline, l) || in_line(e->line, l)))
            return ERR_BUSY_LINE;
    // The hook is asked last and its answer is final, so it can add reasons to refuse but cannot
    // lift one found above.
    if (dvp_busy_hook)
        return dvp_busy_hook(seg, l);
    return 0;
}

static int last_number(const SEGMENT* s)
{
    int n = 0;
    for (int32_t o = 0; s->code && o < s->codesz; o += ln_length(s->code + o))
        n = ln_number(s->code + o);
    return n;
}

// The segments a deletion continues into.
static SEGMENT* next_del_seg(SEGMENT* s, int to, int one_seg)
{
    if (one_seg)
        return nullptr;
    for (s = s->link; s; s = s->link) {
        if (s->type != 0)
            continue;
        // A segment with nln set is taken in only when the range runs up to 32767, the highest
        // line number.
        if (s->nln && to != 32767)
            continue;
        return s;
    }
    return nullptr;
}

// Deletes the lines numbered from at up to to. The first pass only checks, so a busy line anywhere
// in the range refuses the command before anything is removed. The second pass deletes, and must
// visit the same segments in the same order as the first. With at null, deletion starts at the
// segment's first line.
int del_lines(SEGMENT* seg, uint16_t* at, int from, int to, int one_seg)
{
    if (to < from)
        return ERR_LINE_ORDER;
    if (!seg || !seg->code)
        return 0;
    int32_t start = at ? (int32_t)(at - seg->code) : 0;
    // Check pass.
    {
        SEGMENT* s = seg;
        int32_t o = start;
        while (s) {
            bool whole = false;
            while (s->code && o < s->codesz) {
                const uint16_t* l = s->code + o;
                if (ln_number(l) > to)
                    goto checked;
                // A segment other than the root, once reached at its first line, goes as a whole
                // or not at all. If its lines are 100 to 150 and to is 120, the range would cut it
                // in two and ERR_REPLACE_DELETE is returned.
                if (o == 0 && s != root_segment) {
                    if (to < last_number(s))
                        return ERR_REPLACE_DELETE;
                    if (s->active)
                        return ERR_BUSY_LINE;
                    whole = true;
                    break;
                }
                if (int rc = check_line_del(s, l, 1))
                    return rc;
                o += ln_length(l);
            }
            (void)whole;
            s = next_del_seg(s, to, one_seg);
            o = 0;
        }
    }
checked:
    // Delete pass.
    {
        SEGMENT* s = seg;
        int32_t o = start;
        while (s) {
            // Fetched first, because s may be gone by the end of this pass and its link with it.
            SEGMENT* next = next_del_seg(s, to, one_seg);
            bool stop = false;
            while (s->code && o < s->codesz) {
                const uint16_t* l = s->code + o;
                if (ln_number(l) > to) {
                    stop = true;
                    break;
                }
                if (o == 0 && s != root_segment) {
                    // Move off the segment before deleting it, or cur_segment would point to freed
                    // data.
                    if (cur_segment == s)
                        seg_make_current(root_segment);
                    kv__del_segment(s);
                    s = nullptr;
                    break;
                }
                // The offset stays as it is: once the line is removed, the next one stands at the
                // same place, and codesz is read again by the loop.
                del_codeln(s, o, 0);
            }
            // References are resolved anew once all deletions in the segment are done; s is null
            // when the segment itself was deleted.
            if (s)
                resolve_lrefs(s);
            if (stop)
                break;
            s = next;
            o = 0;
        }
    }
    prog_modified = 1;
    if (trace_level >= 10) {
        char title[48];
        std::snprintf(title, sizeof title, "past del_lines(%d,%d)", from, to);
        dump_segments(title);
    }
    return 0;
}

int xdel(int)
{
    int n = *line++;
    if (n < 1 || n > 2)
        return ERR_KEYWORD;  // not the layout the compiler writes
    uint16_t id1 = *line++;
    uint16_t id2 = n == 2 ? *line++ : 0;
    if (!root_segment)
        return 0;
    cursor at{nullptr, 0};
    int from = lref_line(id1, &at);
    int to = n == 2 ? lref_line(id2, nullptr) : from;
    SEGMENT* e = edited_seg();
    if (!at.seg)
        at = locate(from);
    if (to < from)
        return ERR_LINE_ORDER;
    if (!at.seg || !at.seg->code)
        return 0;
    return del_lines(at.seg, at.seg->code + at.ofs, from, to, e != nullptr);
}

int del_sub(int)
{
    bool to_end;
    SEGMENT* s = named_segment(&to_end);
    if (!s)
        return ERR_UNDEFINED_SUB;
    if (!to_end) {
        if (s->active)
            return ERR_BUSY_LINE;
        if (cur_segment == s)
            seg_make_current(root_segment);
        kv__del_segment(s);
    } else {
        // Every segment to the end of the chain is tested before the first is deleted, so one
        // active segment refuses the whole command.
        for (SEGMENT* t = s; t; t = t->link)
            if (t->active)
                return ERR_BUSY_LINE;
        while (s) {
            // The link must be read before the segment is deleted.
            SEGMENT* next = s->link;
            if (cur_segment == s)
                seg_make_current(root_segment);
            kv__del_segment(s);
            s = next;
        }
    }
    prog_modified = 1;
    if (trace_level >= 10)
        dump_segments("past del_sub()");
    return 0;
}

// ---- renumbering ----------------------------------------------------------

int renumber(SEGMENT* seg, int start, int step, int loaded)
{
    if (start < 1 || start > 32767 || step < 1 || start + step > 32767)
        return ERR_REPLACE_DELETE;
    std::vector<SEGMENT*> segs;
    for (SEGMENT* s = seg; s; s = loaded ? nullptr : s->link)
        if (loaded || s->type == 0)
            segs.push_back(s);
    long nlines = 0;
    for (SEGMENT* s : segs)
        for (int32_t o = 0; s->code && o < s->codesz; o += ln_length(s->code + o))
            nlines++;
    // Checked before any change, so a refusal leaves the program as it was. 200 lines from 10 by
    // 10 give 10 + 2000 = 2010, one step past the last number, 2000.
    if (start + nlines * (long)step > 32767)
        return ERR_REPLACE_DELETE;
    // Old and new number of every line, by segment.
    std::vector<std::vector<std::pair<int, int>>> map(segs.size());
    int n = start;
    for (size_t i = 0; i < segs.size(); i++) {
        SEGMENT* s = segs[i];
        for (int32_t o = 0; s->code && o < s->codesz; o += ln_length(s->code + o)) {
            map[i].push_back({ln_number(s->code + o), n});
            n += step;
        }
    }
    auto lookup = [&](size_t i, int old, int* nw) {
        for (auto& pr : map[i])
            if (pr.first == old) {
                *nw = pr.second;
                return true;
            }
        return false;
    };
    // References: a number of the segment's own lines, else (in the main
    // program) one of another renumbered segment.
    for (size_t i = 0; i < segs.size(); i++) {
        SEGMENT* s = segs[i];
        for (int32_t o = 0; o + 1 < s->symsz;) {
            SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(s->symtab + o);
            int len = sym_len(e->info);
            // A length below 2 would stall the walk through the symbol table or put it out of
            // step.
            KV_ASSERT(len >= 2 && o + len <= s->symsz);
            if (sym_ptype(e->info) == SYM_LREF && sym_lref_type(e->info) == LREF) {
                int nw;
                // The segment's own lines come first, since two segments may use the same number.
                // A reference that matches no line keeps its number.
                if (lookup(i, e->data[0], &nw))
                    e->data[0] = (uint16_t)nw;
                else if (!loaded)
                    for (size_t j = 0; j < segs.size(); j++)
                        if (j != i && lookup(j, e->data[0], &nw)) {
                            e->data[0] = (uint16_t)nw;
                            // Each reference is changed once only. If 10 becomes 20 and 20 becomes
                            // 30, looking up the result again would carry a reference to 10 on to
                            // 30.
                            break;
                        }
            }
            o += len;
        }
    }
    for (size_t i = 0; i < segs.size(); i++) {
        SEGMENT* s = segs[i];
        size_t k = 0;
        for (int32_t o = 0; s->code && o < s->codesz; o += ln_length(s->code + o), k++)
            s->code[o] = (uint16_t)((s->code[o] & 0x8000) | map[i][k].second);
        // From here on next_del_seg no longer passes over the segment.
        if (!loaded)
            s->nln = 0;
    }
    prog_modified = 1;
    return 0;
}

int xren(int)
{
    int n = *line++;
    // Start and step both default to 10 when left out.
    int start = n >= 1 ? *line++ : 10;
    int step = n >= 2 ? *line++ : 10;
    if (start <= 0 || step == 0)
        return ERR_REPLACE_DELETE;
    if (!root_segment)
        return 0;
    SEGMENT* e = edited_seg();
    return renumber(e ? e : root_segment, start, step, e != nullptr);
}

// ---- writing files --------------------------------------------------------

static std::string host_path(const std::string& fspec, const char* suffix)
{
    char out[FNAME_SZ];
    map_fname(out, fspec.data(), fspec.size());
    // The sum must stay below FNAME_SZ, which leaves room for the terminating null.
    if (std::strlen(out) + std::strlen(suffix) >= FNAME_SZ)
        raise_error(ERR_FILE_NAME);
    return std::string(out) + suffix;
}

// SAVE and RE-SAVE: the listing of a range of lines as a text file.
static int save_lines(int replace)
{
    std::string fspec, unused;
    int d = str_text(fspec);
    // RE-SAVE accepts a second text; it has to be read to reach the line references behind it, but
    // its value is not used.
    if (replace && d == KW_COMMA && *line != KW_LINEREF)
        d = str_text(unused);
    uint16_t ids[2];
    int nref = 0;
    while (d == KW_COMMA && *line == KW_LINEREF && nref < 2) {
        line++;
        ids[nref++] = *line++;
        d = *line++;
    }
    std::string path = host_path(fspec, ".DATA");
    if (!root_segment)
        return ERR_NOTHING_TO_STORE;
    bool edited = edited_seg() != nullptr;
    cursor c = first_line();
    int hi = 32767;
    if (nref >= 1) {
        cursor at{nullptr, 0};
        int from = lref_line(ids[0], &at);
        c = at.seg ? at : locate(from);
    }
    if (nref >= 2)
        hi = lref_line(ids[1], nullptr);
    safe_file f;
    bool opened = false;
    while (settle(c, edited)) {
        const uint16_t* l = c.seg->code + c.ofs;
        if (ln_number(l) > hi && main_seg(c.seg))
            break;
        // The file is opened only when there is a line to write, so an empty range returns
        // ERR_NOTHING_TO_STORE without touching an existing file.
        if (!opened) {
            if (int rc = f.open(path.c_str(), replace))
                return rc;
            opened = true;
        }
        const char* text = list_line(c.seg, l, 0);
        if (std::fputs(text, f.fp) < 0 || std::fputc('\n', f.fp) < 0) {
            // Saved first, since abandon may itself change errno.
            int e = errno;
            f.abandon();
            return errno2err(e, ERR_MEDIUM_OVERFLOW);
        }
        advance(c);
    }
    if (!opened)
        return ERR_NOTHING_TO_STORE;
    int rc = f.commit(replace);
    // Saved as text is saved: QUIT no longer asks about the program.
    if (!rc)
        prog_modified = 0;
    return rc;
}

int xsave(int) { return save_lines(0); }
int xresave(int) { return save_lines(1); }

// Compares two release texts X.NN.NN without regard to case.
static int rev_below(const char* a, const char* b) { return strcasecmp(a, b) < 0; }

// The fixed form, a letter and two pairs of digits such as A.01.02, is what lets rev_below order
// releases by plain text comparison.
static bool valid_rev(const std::string& v)
{
    if (v.size() != 7 || v[1] != '.' || v[4] != '.')
        return false;
    if (!isalpha((unsigned char)v[0]))
        return false;
    for (int i : {2, 3, 5, 6})
        if (!isdigit((unsigned char)v[i]))
            return false;
    return true;
}

// Strips blanks at both ends, then cuts to 15 characters; a text of blanks only becomes empty,
// which parse_options uses to skip items.
static std::string trim15(std::string s)
{
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    if (s.size() > 15)
        s.resize(15);
    return s;
}

// Reads a comma-separated list of name=value items; an item without an equals sign is taken as a
// rev value. A bad value or unknown name is only logged and the setting stays as it was. Of two
// items for the same setting, the later wins.
static void parse_options(const std::string& text, PROG_STORE_OPTS* o, bool keyed)
{
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Going one past the size ends the loop after the last item.
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (trim15(item).empty())
            continue;
        size_t eq = item.find('=');
        std::string name = eq == std::string::npos ? "rev" : trim15(item.substr(0, eq));
        std::string val = trim15(eq == std::string::npos ? item : item.substr(eq + 1));
        if (strcasecmp(name.c_str(), "fmt") == 0) {
            int f = -1;
            if (strcasecmp(val.c_str(), "hp260") == 0 || val == "0")
                f = 0;
            else if (strcasecmp(val.c_str(), "ext") == 0 || val == "1")
                f = 1;
            else if (strcasecmp(val.c_str(), "tag") == 0 || val == "2")
                f = 2;
            if (f < 0)
                gdebug_printf('K', 2, "store_prog: bad fmt value \"%s\"", val.c_str());
            else if (!keyed)
                o->fmt = f;
        } else if (strcasecmp(name.c_str(), "rev") == 0) {
            if (!valid_rev(val))
                gdebug_printf('K', 2, "store_prog: bad rev value \"%s\"", val.c_str());
            else if (!keyed)
                o->fmt = rev_below(val.c_str(), prog_rev_classic) ? 0 : rev_below(val.c_str(), prog_rev_ext) ? 1 : 2;
        } else if (strcasecmp(name.c_str(), "border") == 0) {
            if (strcasecmp(val.c_str(), "hl") == 0 || strcasecmp(val.c_str(), "be") == 0)
                o->border = PROG_BORDER_BE;
            else if (strcasecmp(val.c_str(), "lh") == 0 || strcasecmp(val.c_str(), "le") == 0)
                o->border = PROG_BORDER_LE;
            else
                gdebug_printf('K', 2, "store_prog: bad byte order value \"%s\"", val.c_str());
        } else if (strcasecmp(name.c_str(), "cs") == 0) {
            if (val == "0" || val == "1")
                o->charset = val[0] - '0';
            else
                gdebug_printf('K', 2, "store_prog: bad charset value \"%s\"", val.c_str());
        } else {
            gdebug_printf('K', 2, "store_prog: unrecognized option \"%s\"", name.c_str());
        }
    }
}

int store_prog_file(const char* path, const char* key, int keylen, const char* opts, int replace)
{
    uint32_t combined = 0;
    // Gathers the features used anywhere in the program; the two key-related flags say nothing
    // about the format needed and are masked out.
    for (SEGMENT* s = root_segment; s; s = s->link)
        combined |= s->flags & ~(uint32_t)(SEG_SECURED | SEG_KEY_OK);
    PROG_STORE_OPTS o;
    prog_store_defaults(&o);
    o.fmt = opt_progfmtrev >= 0 && opt_progfmtrev <= 2 ? opt_progfmtrev : 2;
    bool keyed = key != nullptr;
    // Only the tag format is used for a key or for these features. Without a key, the options read
    // next may still choose another one.
    if (keyed || (combined & (SEG_FEATURE | SEG_NEWER)))
        o.fmt = PROG_FMT_TAG;
    if (opts)
        parse_options(opts, &o, keyed);
    if (keyed)
        prog_key_init(&o, prog_key_digest(key, keylen));
    prog_set_label(&o, prog_release);
    if (combined & SEG_NEWER) {
        o.req = 1;
        // Reached when the options picked a lower format for a program that needs the tag format;
        // refused before any file is opened.
        if (o.fmt != PROG_FMT_TAG) {
            gdebug_printf('K', 1, "Program features not supported by program file format (%x)", o.req);
            prog_key_init(&o, nullptr);
            return ERR_PROGRAM_FORMAT;
        }
        gdebug_printf('K', 2, "store_prog: older releases cannot load this program file");
    }
    PROG_HDR h;
    int rc = prog_store_init(&h, &o);
    prog_key_init(&o, nullptr);
    safe_file f;
    if (!rc) {
        rc = f.open(path, replace);
        if (rc) {
            prog_ctx_clear(&h);
            return rc;
        }
        rc = kv__prog_build_image(&h, f.fp);
    }
    if (rc) {
        // The message belongs to the context in h, so it must be used before prog_ctx_clear; the
        // number is copied because it is returned after that.
        const auto* e = prog_ctx_err(&h);
        int no = e->no;
        gdebug_printf('K', 1, "store_prog: %d %s", no, e->msg);
        gdebug_printf('K', 2, "store_prog: %s, %d", e->msg, no);
        // The message text is shown only when line_no is 0; otherwise the caller gets just the
        // error number.
        if (line_no == 0)
            out_message(e->msg, (int)std::strlen(e->msg));
        // Also reached when prog_store_init failed and f was never opened, so abandon has to cope
        // with that.
        f.abandon();
        prog_ctx_clear(&h);
        return no == 90 ? ERR_MEDIUM_OVERFLOW : no;
    }
    prog_ctx_clear(&h);
    rc = f.commit(replace);
    if (!rc)
        prog_modified = 0;
    return rc;
}

static int store_prog(int code, int replace)
{
    std::string fspec, key, opts;
    int d = str_text(fspec);
    bool have_key = false, have_opts = false;
    // Only the two _2 forms take a key, after a comma, and options, after a semicolon. Either may
    // be left out, but the key has to come first.
    if ((code == KW_STORE_2 || code == KW_RE_STORE_2) && d == KW_COMMA) {
        d = str_text(key);
        have_key = true;
    }
    if ((code == KW_STORE_2 || code == KW_RE_STORE_2) && d == KW_SEMICOLON) {
        d = str_text(opts);
        have_opts = true;
    }
    std::string path = host_path(fspec, ".PROG");
    // A key that was not given is passed as null, which is how store_prog_file tells an unkeyed
    // store.
    int rc = store_prog_file(path.c_str(), have_key ? key.data() : nullptr, (int)key.size(),
                             have_opts ? opts.c_str() : nullptr, replace);
    if (!key.empty()) {
        // Overwrites the key text before the string is released. The volatile pointer keeps the
        // compiler from dropping writes to memory that is not read again.
        volatile char* v = &key[0];
        for (size_t i = 0; i < key.size(); i++)
            v[i] = (char)0xff;
    }
    return rc;
}

int xstore(int code) { return store_prog(code, 0); }
int xrestore_prog(int code) { return store_prog(code, 1); }

// Lines replaced or deleted by the line editor are checked here too.
static int busy_for_editor(SEGMENT* seg, int32_t ofs)
{
    // Passes 1 for allow_first, so the first line of an active segment is not refused for being
    // first; the block and environment checks still apply.
    return check_line_del(seg, seg->code + ofs, 1);
}

void dvpedit_init()
{
    // A hook that is already set stays in place, so calling this again changes nothing.
    if (!cg_busy_hook)
        cg_busy_hook = busy_for_editor;
}
