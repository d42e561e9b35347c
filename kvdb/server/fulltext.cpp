// Full-text finds, the reads along their hits, the hit-list modes of DBGET,
// FTCGETW and the upkeep of the full-text index (fulltext.h).
#include "fulltext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "buffer.h"
#include "engine_int.h"

namespace {

// parse_search returns SEARCH_SYNTAX or SEARCH_QUOTE directly and uses 0 for success, so neither
// may become 0.
enum {
    ST_BAD_SEARCH = -54,   // word 9: what is wrong with the search text
    ST_NO_RESULT = -55,    // word 9: which result is missing
    ST_FTS_FAILED = -813,
    SEARCH_SYNTAX = 4,
    SEARCH_QUOTE = 5,
    NO_LAST_RESULT = 13,
    NO_UNDO = 14,
    INCOMPATIBLE = 15,
    MAX_TERMS = 100,
    MAX_WORDS = 400,  // over all terms, phrases included
    MAX_UNDO = 16,
};

// The text of a field in a record: its items (each element of an array
// item) without their trailing blanks, one blank between them.
std::string field_text(const sch_schema& s, const sch_field& f, const std::string& data)
{
    const sch_set& st = s.sets[f.set];
    std::string t;
    for (int pos : f.segs) {
        const sch_item& it = s.items[st.items[pos]];
        for (int e = 0; e < it.count; e++) {
            // Array elements lie back to back, so element e starts e * size bytes after the item's
            // offset. The record must reach at least to that start, since substr throws beyond the
            // end of the string.
            std::string v = data.substr(st.offsets[pos] + e * it.size, it.size);
            // Zero bytes become blanks first, so that the trim below also removes zero padding:
            // "AB" followed by two zero bytes gives "AB", and an all-zero element is skipped.
            for (char& ch : v)
                if (ch == '\0')
                    ch = ' ';
            size_t n = v.find_last_not_of(' ');
            v.resize(n == std::string::npos ? 0 : n + 1);
            if (v.empty())
                continue;
            if (!t.empty())
                t += ' ';
            t += v;
        }
    }
    return sto_utf8(t);
}

// A search text turned into a query and the words to report. 0, or the
// word 9 of a -54 failure.
int parse_search(const std::string& text, sto_fts_query* q, std::vector<std::string>* shown)
{
    struct tok {
        std::string text;  // as written (the words of a phrase)
        bool quoted;
    };
    std::vector<tok> toks;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t') {
            i++;
            continue;
        }
        // A quote also ends a bare word (see the loop below), so ab"c d" gives the word ab and
        // then the phrase c d.
        if (c == '"') {
            size_t e = text.find('"', i + 1);
            if (e == std::string::npos)
                return SEARCH_QUOTE;
            toks.push_back({text.substr(i + 1, e - i - 1), true});
            i = e + 1;
            // a phrase may end in "*" too
            if (i < text.size() && text[i] == '*') {
                // The star is moved into the token so that the prefix test further down treats
                // words and phrases alike.
                toks.back().text += '*';
                i++;
            }
            continue;
        }
        size_t e = i;
        while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != '"')
            e++;
        toks.push_back({text.substr(i, e - i), false});
        i = e;
    }
    q->all.clear();
    shown->clear();
    // An operator waits in these flags for the next term that has words, which clears them. One
    // still set after the loop had no term to act on.
    bool want_or = false, negate = false;
    int terms = 0;
    size_t words = 0;
    for (size_t k = 0; k < toks.size(); k++) {
        std::string t = toks[k].text;
        // Quoted tokens skip the operator checks, so "OR" in quotes is searched for as a word.
        if (!toks[k].quoted) {
            if (t == "OR" || t == "or" || t == "|") {
                // OR needs a positive clause on its left and no operator pending, so "OR a", "a OR
                // OR b" and "NOT a OR b" are all refused.
                if (q->all.empty() || want_or || negate || q->all.back().negated)
                    return SEARCH_SYNTAX;
                want_or = true;
                continue;
            }
            if (t == "NOT" || t == "not") {
                if (want_or || negate)
                    return SEARCH_SYNTAX;
                negate = true;
                continue;
            }
            // t[0] exists, since an unquoted token holds at least the character that started it. A
            // dash directly before a quote forms a token of its own and is refused as empty; NOT
            // is the form that excludes a phrase.
            if (t[0] == '-') {
                if (want_or || negate)
                    return SEARCH_SYNTAX;
                negate = true;
                t.erase(0, 1);
                if (t.empty())
                    return SEARCH_SYNTAX;
            }
        }
        sto_fts_term term;
        term.prefix = !t.empty() && t.back() == '*';
        if (term.prefix)
            t.pop_back();
        term.words = sto_words(t);
        if (term.words.empty()) {
            // no letters or digits: nothing to search for in this term
            if (want_or || negate)
                return SEARCH_SYNTAX;
            continue;
        }
        // Both limits are checked before the term joins the query, and going over either is
        // reported as a syntax error.
        if (++terms > MAX_TERMS)
            return SEARCH_SYNTAX;
        words += term.words.size();
        if (words > MAX_WORDS)
            return SEARCH_SYNTAX;
        if (!negate) {
            // the words as written, for FTCGETW
            std::string cur;
            for (char ch : t) {
                if (sto_word_char(static_cast<unsigned char>(ch))) {
                    cur += ch;
                } else if (!cur.empty()) {
                    shown->push_back(cur);
                    cur.clear();
                }
            }
            if (!cur.empty())
                shown->push_back(cur);
        }
        // Clauses are joined by AND and the terms within one by OR: "a b OR c -d" becomes (a) and
        // (b or c) and not (d). OR binds to the nearest clause, and a term added here is not
        // negated, because NOT after OR was refused above.
        if (want_or) {
            q->all.back().any.push_back(term);
        } else {
            sto_fts_clause cl;
            cl.negated = negate;
            cl.any.push_back(term);
            q->all.push_back(cl);
        }
        want_or = negate = false;
    }
    if (want_or || negate)
        return SEARCH_SYNTAX;
    // At least one clause must be positive. This also refuses an empty text, or one whose terms
    // all lacked words, since the query then has no clauses.
    bool plain = false;
    for (const sto_fts_clause& cl : q->all)
        plain = plain || !cl.negated;
    return plain ? 0 : SEARCH_SYNTAX;
}

int fts_failed(srv_ctx& c, srv_conn* cn)
{
    std::fprintf(stderr, "corvdbd: %s: full-text index: %s\n", cn->file->path.c_str(), sto_errmsg(eng_handle(cn)));
    return eng_reply_code(c, ST_FTS_FAILED);
}

// Puts the set on a list of hits, before the first.
void position(srv_open* op, int set, std::vector<int64_t> hits, bool last)
{
    // The fresh srv_setpos drops the current record and any chain, index or argument-list
    // position, so reads on this set follow the hits alone. The hits come in by value: a caller
    // passing last.recs keeps its own copy. They must be in ascending order for the binary
    // searches on them.
    srv_setpos& pos = op->pos[set];
    pos = srv_setpos();
    pos.fts = true;
    pos.hits = std::move(hits);
    pos.hcur = -1;
    pos.hfresh = true;
    pos.hlast = last;
}

// Hits 3, 8, 12 give count 3 in word 5, last hit 12 in word 7 and first hit 3 in word 9. With no
// hits the answer is ST_NO_RECORD, but the set stays positioned on the empty list.
int find_status(srv_ctx& c, const srv_setpos& pos)
{
    if (pos.hits.empty())
        return eng_reply_code(c, ST_NO_RECORD);
    int32_t w[10] = {};
    w[5] = static_cast<int32_t>(pos.hits.size());
    w[7] = static_cast<int32_t>(pos.hits.back());
    w[9] = static_cast<int32_t>(pos.hits.front());
    w[8] = c.req->mode;
    eng_status(c, w, true);
    return H_REPLY;
}

// The status words of the hit-list modes of DBGET.
int hit_status(srv_ctx& c, const srv_setpos& pos, int code = ST_OK)
{
    int64_t n = static_cast<int64_t>(pos.hits.size());
    int32_t w[10] = {};
    w[0] = code;
    int64_t at = pos.hcur;
    if (at >= 0 && at < n)
        w[3] = static_cast<int32_t>(pos.hits[at]);
    // The position is told counting from 1, with 0 before the first hit and n + 1 past the last.
    // For hits 3, 8, 12 and hcur 1, word 3 is 8, word 4 is 2, and words 7 and 9 hold the
    // neighbours 3 and 12; a missing neighbour stays 0.
    w[4] = static_cast<int32_t>(std::clamp<int64_t>(at, -1, n) + 1);
    w[5] = static_cast<int32_t>(n);
    if (at - 1 >= 0 && at - 1 < n)
        w[7] = static_cast<int32_t>(pos.hits[at - 1]);
    int64_t nx = at + 1;
    if (pos.hfresh && at < 0)
        nx = 0;
    if (nx >= 0 && nx < n)
        w[9] = static_cast<int32_t>(pos.hits[nx]);
    w[8] = c.req->mode;
    eng_status(c, w, true);
    return H_REPLY;
}

// Both lists must be ascending, as the set algorithms require, and the result is ascending too.
// With last 1, 3, 5 and hits 3, 4: mode 14 gives 3, mode 15 gives 1, 3, 4, 5, mode 22 gives 1, 5
// and mode 23 gives 4.
std::vector<int64_t> combine(int mode, const std::vector<int64_t>& last, const std::vector<int64_t>& hits)
{
    std::vector<int64_t> out;
    switch (mode) {
    case 14:
        std::set_intersection(last.begin(), last.end(), hits.begin(), hits.end(), std::back_inserter(out));
        break;
    case 15:
        std::set_union(last.begin(), last.end(), hits.begin(), hits.end(), std::back_inserter(out));
        break;
    case 22:
        std::set_difference(last.begin(), last.end(), hits.begin(), hits.end(), std::back_inserter(out));
        break;
    case 23:
        std::set_difference(hits.begin(), hits.end(), last.begin(), last.end(), std::back_inserter(out));
        break;
    }
    return out;
}

}  // namespace

// Stops at the first field that fails, with the entries of earlier fields already changed, so the
// caller must undo its transaction on any code but STO_OK. A field whose text is empty is still
// put, not removed.
int fts_written(srv_conn* cn, int set, int64_t rec, const std::string* data)
{
    const sch_schema& s = cn->file->schema;
    for (int f : s.sets[set].fields) {
        int rc = data ? sto_fts_put(eng_handle(cn), f, rec, field_text(s, s.fields[f], *data))
                      : sto_fts_remove(eng_handle(cn), f, rec);
        if (rc != STO_OK)
            return rc;
    }
    return STO_OK;
}

int fts_find(srv_ctx& c, srv_open* op, int set)
{
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    // Item numbers count from 1 through the items, then the indexes, then the full-text fields:
    // with 40 items and 3 indexes, 44 is field 0. Fields are numbered across the whole schema,
    // hence the check that this one belongs to the set.
    int field = r.item - static_cast<int>(s.items.size() + s.indexes.size()) - 1;
    if (field < 0 || field >= static_cast<int>(s.fields.size()) || s.fields[field].set != set)
        return eng_reply_code(c, ST_BAD_PARAM);
    // Mode 1 acts as mode 12, but the status still returns the mode as the client sent it.
    int mode = r.mode == 1 ? 12 : r.mode;
    switch (mode) {
    case 12: case 13: case 14: case 15: case 20: case 21: case 22: case 23:
        break;
    default:
        return eng_reply_code(c, ST_BAD_MODE);
    }
    srv_fts_result& last = op->fts_last;
    bool refine = mode == 14 || mode == 15 || mode == 22 || mode == 23;
    if (refine || mode == 21) {
        if (last.set < 0)
            return eng_reply_code(c, ST_NO_RESULT, NO_LAST_RESULT);
        if (last.set != set)
            return eng_reply_code(c, ST_NO_RESULT, INCOMPATIBLE);
    }
    // Undo makes the newest saved result the last one again. The result it replaces is dropped, so
    // an undo cannot itself be undone.
    if (mode == 20) {
        if (op->fts_undo.empty())
            return eng_reply_code(c, ST_NO_RESULT, NO_UNDO);
        if (op->fts_undo.back().set != set)
            return eng_reply_code(c, ST_NO_RESULT, INCOMPATIBLE);
        last = std::move(op->fts_undo.back());
        op->fts_undo.pop_back();
        position(op, set, last.recs, true);
        return find_status(c, op->pos[set]);
    }
    // Goes back to the last result without a search, for instance after a mode 13 find put the set
    // on other hits.
    if (mode == 21) {
        position(op, set, last.recs, true);
        return find_status(c, op->pos[set]);
    }
    // the search text: int32 length, the text, a NUL
    int32_t len;
    if (!eng_data_length(r, &len))
        return eng_reply_code(c, ST_BAD_PARAM);
    std::string text = r.data.substr(4, len);
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    // Parsing and searching use local variables, so a refused text or a failed search leaves the
    // last result, the word list and the set's position as they were.
    sto_fts_query q;
    std::vector<std::string> words;
    if (int bad = parse_search(text, &q, &words))
        return eng_reply_code(c, ST_BAD_SEARCH, bad);
    std::vector<int64_t> hits;
    if (sto_fts_search(eng_handle(op->conn), field, q, &hits) != STO_OK)
        return fts_failed(c, op->conn);
    op->fts_searched = true;
    op->fts_words = std::move(words);
    op->fts_next_word = 0;
    switch (mode) {
    // A new last result starts a new history, so the saved results are cleared.
    case 12:
        last.set = set;
        last.recs = std::move(hits);
        op->fts_undo.clear();
        position(op, set, last.recs, true);
        break;
    // The last result stays as it was. Passing false also keeps later edits of these hits from
    // being copied into it.
    case 13:
        position(op, set, std::move(hits), false);
        break;
    default:
        // The result is saved before combine replaces it. At most MAX_UNDO are kept, the oldest
        // going first.
        op->fts_undo.push_back(last);
        if (op->fts_undo.size() > MAX_UNDO)
            op->fts_undo.erase(op->fts_undo.begin());
        last.recs = combine(mode, last.recs, hits);
        position(op, set, last.recs, true);
        break;
    }
    return find_status(c, op->pos[set]);
}

// These modes must match the cases of the switch in fts_get.
bool fts_get_mode(int mode)
{
    switch (mode) {
    case 11: case 12: case 13: case 21: case 22: case 23:
        return true;
    }
    return false;
}

int fts_get(srv_ctx& c, srv_open* op, int set)
{
    const srv_request& r = *c.req;
    srv_setpos& pos = op->pos[set];
    if (!pos.fts)
        return eng_reply_code(c, ST_NO_RESULT, NO_LAST_RESULT);
    int64_t n = static_cast<int64_t>(pos.hits.size());
    // A record number in modes 12, 22 and 23, but a signed distance along the hits in mode 13.
    int64_t rec = r.wanted;
    auto at = [&](int64_t want) -> int64_t {
        auto it = std::lower_bound(pos.hits.begin(), pos.hits.end(), want);
        return it != pos.hits.end() && *it == want ? it - pos.hits.begin() : -1;
    };
    // the last result, when the hits are it, follows every change of them
    auto mirror = [&]() {
        // hlast alone is not enough: a find on another set can replace the last result while this
        // set keeps its flag, so the set is compared too.
        if (pos.hlast && op->fts_last.set == set)
            op->fts_last.recs = pos.hits;
    };
    switch (r.mode) {
    case 11:
        return hit_status(c, pos);
    case 12: {
        int64_t k = at(rec);
        if (k < 0)
            return eng_reply_code(c, ST_NO_RECORD);
        pos.hcur = k;
        pos.hfresh = false;
        return hit_status(c, pos);
    }
    case 13: {
        int64_t from = pos.hcur;
        // With 3 hits, -1 straight after a find counts from 3 and lands on index 2, the last hit,
        // while +1 counts from -1 and lands on index 0.
        if (pos.hfresh && from < 0 && rec < 0)
            from = n;  // backward from the find's position: from the end
        int64_t to = from + rec;
        pos.hfresh = false;
        // Running off either end still moves the position there, so a step of -1 from past the end
        // returns to the last hit.
        if (to >= n) {
            pos.hcur = n;
            return hit_status(c, pos, ST_EOF_DIRECTED);
        }
        if (to < 0) {
            pos.hcur = -1;
            return hit_status(c, pos, ST_BOF_DIRECTED);
        }
        pos.hcur = to;
        return hit_status(c, pos);
    }
    case 21:
        pos.hcur = -1;
        pos.hfresh = true;
        return hit_status(c, pos);
    case 22: {
        int64_t k = at(rec);
        if (k < 0)
            return eng_reply_code(c, ST_NO_RECORD);
        pos.hits.erase(pos.hits.begin() + k);
        // Removing 8 from 3, 8, 12 while on it leaves hcur at 0, and the next forward read gives
        // 12. Removing 3 while on 12 moves hcur from 2 to 1, still on 12. Removing the first hit
        // while on it gives -1 with hfresh false, which a backward read does not take as a start
        // from the end.
        if (pos.hcur > k)
            pos.hcur--;
        else if (pos.hcur == k)
            pos.hcur = k - 1;  // the next read forward gives the hit after it
        mirror();
        return hit_status(c, pos);
    }
    case 23: {
        if (at(rec) >= 0)
            return hit_status(c, pos);
        std::string data;
        // Only the record's existence is asked for. Numbers below 1 count as not found without a
        // call to storage.
        int rc = rec > 0 ? sto_get(eng_handle(op->conn), set, rec, nullptr) : STO_NOTFOUND;
        if (rc == STO_NOTFOUND)
            return eng_reply_code(c, ST_NO_RECORD);
        if (rc != STO_OK)
            return fts_failed(c, op->conn);
        auto it = std::lower_bound(pos.hits.begin(), pos.hits.end(), rec);
        int64_t k = it - pos.hits.begin();
        pos.hits.insert(it, rec);
        // Keeps the position on the same hit: inserting 8 into 3, 12 while on 12 moves hcur from 1
        // to 2. A position past the end stays past it, and one before the first hit stays at -1.
        if (pos.hcur >= k && !(pos.hfresh && pos.hcur < 0))
            pos.hcur++;
        mirror();
        return hit_status(c, pos);
    }
    }
    return eng_reply_code(c, ST_BAD_MODE);
}

int fts_step(srv_open* op, int set, int mode, int64_t* rec, std::string* data)
{
    srv_setpos& pos = op->pos[set];
    int64_t k;
    // The index found is dropped, because fts_advance looks the record up again by its number.
    return eng_list_step(op, set, pos.hits, pos.hcur, pos.hfresh, mode, rec, data, &k);
}

void fts_advance(srv_open* op, int set, int64_t rec)
{
    srv_setpos& pos = op->pos[set];
    // The record becomes current even when it is not among the hits; the position along them then
    // stays where it was.
    pos.cur = rec;
    auto it = std::lower_bound(pos.hits.begin(), pos.hits.end(), rec);
    if (it != pos.hits.end() && *it == rec) {
        pos.hcur = it - pos.hits.begin();
        pos.hfresh = false;
    }
}

int fts_words(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    const srv_request& r = *c.req;
    if (r.mode != 1 && r.mode != 2)
        return eng_reply_code(c, ST_BAD_MODE);
    // Also keeps the cast of blocksize to size_t below from turning a negative value into a huge
    // one.
    if (r.blocksize < 1)
        return eng_reply_code(c, ST_BAD_PARAM);
    if (!op->fts_searched)
        return eng_reply_code(c, ST_NO_RESULT, NO_LAST_RESULT);
    // Mode 1 starts again at the first word; mode 2 goes on after the word given last.
    if (r.mode == 1)
        op->fts_next_word = 0;
    if (op->fts_next_word >= op->fts_words.size())
        return eng_reply_code(c, ST_EOF);
    // The index moves on even when the word is cut to blocksize, so the rest of a cut word is not
    // given by the next call.
    std::string w = op->fts_words[op->fts_next_word++];
    if (w.size() > static_cast<size_t>(r.blocksize))
        w.resize(r.blocksize);
    int32_t st[10] = {};
    st[1] = static_cast<int32_t>(w.size());
    eng_status(c, st, false);
    Buffer_Put_nzstr(c.out, w.data(), static_cast<uint32_t>(w.size()));
    return H_REPLY;
}
