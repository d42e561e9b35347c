// DBFIND by argument list (modes 6 and 7) and the reads after it.
//
// An argument list is a sequence of conditions, each on a part of a key:
// on an index, the key elements from the element the condition names on;
// on a data item (a detail set's search item, a master's key item), the
// item's value. A condition as it travels (each starting at a multiple of
// 4 from the list's start): four bytes, an int32 value length, the value
// in the item's form.
//   byte 0  index lists: the key element the value starts at (1 the first;
//           0 counts as 1). Item lists: 0 or negative (a positive number
//           names no part of an item, -54 "bad item").
//   byte 1  the relation: "=" (or 0, "E", "e") equal, "<" ("L", "l") up to
//           and including, ">" ("G", "g") from and including; anything
//           else is -54 "bad relop".
//   byte 2  bit 0: the value is one key element's whole value (the client
//           packs it so); else it runs over the following key elements.
//   byte 3  not used.
// The value is compared with the key part over its own length, in key
// order: a text value shorter than its elements compares with their first
// characters (so "=" with "AB" holds for every key that starts with AB); a
// number must be its element's full size (-54 "bad number"). An empty
// value holds for every key. Mode 6 finds the records for which every
// condition holds (an empty list: all), mode 7 those for which at least
// one holds (an empty list: none).
//
// The find answers like the other finds: status 17 when no record
// qualifies (the reads along the result then end at once), else word 5
// the count of records, word 7 the last and word 9 the first of them. The
// reads go along the result with DBGET modes 5 and 15 forward, 6 and 16
// backward: in key order for an index, in record number order for an
// item. A record deleted since the find is passed over.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine_int.h"

namespace {

enum { ST_BAD_ARGUMENT = -54 };
// Details of -54 (word 9).
enum { ARG_SYNTAX = 4, ARG_BAD_NUMBER = 8, ARG_BAD_RELOP = 9, ARG_BAD_ITEM = 16 };

struct arg_cond {
    size_t offset = 0;  // into the ordered key (or the item's ordered value)
    char op = '=';      // '=', '<' up to, '>' from
    std::string value;  // ordered bytes, compared over their length
};

bool is_text(char type) { return type == 'X' || type == 'U' || type == 'B'; }

int relation(uint8_t b, char* op)
{
    switch (b) {
    case 0: case '=': case 'E': case 'e': *op = '='; return 0;
    case '<': case 'L': case 'l': *op = '<'; return 0;
    case '>': case 'G': case 'g': *op = '>'; return 0;
    }
    return ARG_BAD_RELOP;
}

// A value in an item's form made ordered; a cut text stays a prefix. 0, or
// a -54 detail.
int ordered_part(const sch_item& it, std::string v, std::string* out)
{
    if (static_cast<int>(v.size()) > it.size)
        v.resize(it.size);
    if (it.type == 'U')
        for (char& ch : v)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (static_cast<int>(v.size()) < it.size) {
        if (!is_text(it.type))
            return ARG_BAD_NUMBER;
        *out = v;
        return 0;
    }
    *out = rec_order_key(it, v);
    return 0;
}

// Reads the conditions of a list. 0, or a -54 detail.
int parse(const sch_schema& s, int set, const sch_index* x, int item, const std::string& data,
          std::vector<arg_cond>* out)
{
    const sch_set& st = s.sets[set];
    if (data.size() < 4)
        return ARG_SYNTAX;
    int32_t total;
    std::memcpy(&total, data.data(), 4);
    if (total < 0 || static_cast<size_t>(total) > data.size() - 4)
        return ARG_SYNTAX;
    const char* base = data.data() + 4;
    size_t at = 0, end = static_cast<size_t>(total);
    while (at < end) {
        at = (at + 3) & ~static_cast<size_t>(3);
        if (at >= end)
            break;
        if (end - at < 8)
            return ARG_SYNTAX;
        const uint8_t* f = reinterpret_cast<const uint8_t*>(base + at);
        int32_t len;
        std::memcpy(&len, base + at + 4, 4);
        at += 8;
        if (len < 0 || static_cast<size_t>(len) > end - at)
            return ARG_SYNTAX;
        std::string v(base + at, static_cast<size_t>(len));
        at += static_cast<size_t>(len);
        arg_cond c;
        if (int e = relation(f[1], &c.op))
            return e;
        if (x) {
            int k = f[0] > 0 ? f[0] - 1 : 0;
            if (k >= static_cast<int>(x->keys.size()))
                return ARG_BAD_ITEM;
            for (int i = 0; i < k; i++)
                c.offset += static_cast<size_t>(s.items[st.items[x->keys[i]]].size);
            if (f[2] & 1) {
                if (int e = ordered_part(s.items[st.items[x->keys[k]]], v, &c.value))
                    return e;
            } else {
                // over the elements from k on
                size_t used = 0;
                for (int i = k; i < static_cast<int>(x->keys.size()) && used < v.size(); i++) {
                    const sch_item& it = s.items[st.items[x->keys[i]]];
                    std::string part;
                    int e = ordered_part(it, v.substr(used, it.size), &part);
                    if (e)
                        return e;
                    c.value += part;
                    used += static_cast<size_t>(it.size);
                    if (static_cast<int>(part.size()) < it.size)
                        break;
                }
            }
        } else {
            if (static_cast<int8_t>(f[0]) > 0)
                return ARG_BAD_ITEM;
            if (int e = ordered_part(s.items[item], v, &c.value))
                return e;
        }
        out->push_back(c);
    }
    return 0;
}

bool holds(const arg_cond& c, const std::string& key)
{
    if (c.value.empty())
        return true;
    std::string part = c.offset < key.size() ? key.substr(c.offset, c.value.size()) : std::string();
    int cmp = part.compare(c.value);
    switch (c.op) {
    case '<': return cmp <= 0;
    case '>': return cmp >= 0;
    default: return cmp == 0;
    }
}

bool qualifies(const std::vector<arg_cond>& cs, bool any, const std::string& key)
{
    for (const arg_cond& c : cs)
        if (holds(c, key) == any)
            return any;
    return !any;
}

// For mode 6 on an index: the range of keys the conditions on the start
// of the key leave (lo: from there; hi: below it when has_hi).
void key_range(const std::vector<arg_cond>& cs, std::string* lo, bool* has_hi, std::string* hi)
{
    *has_hi = false;
    for (const arg_cond& c : cs) {
        if (c.offset != 0 || c.value.empty())
            continue;
        std::string next;
        bool up = rec_prefix_end(c.value, &next);
        if (c.op == '=' || c.op == '>')
            *lo = std::max(*lo, c.value);
        if ((c.op == '=' || c.op == '<') && up && (!*has_hi || next < *hi)) {
            *hi = next;
            *has_hi = true;
        }
    }
}

int find_by_index(sto_db* h, const sch_schema& s, int set, int x, bool any, const std::vector<arg_cond>& cs,
                  std::vector<int64_t>* recs)
{
    (void)s;
    std::string lo, hi;
    bool has_hi = false;
    if (!any)
        key_range(cs, &lo, &has_hi, &hi);
    std::string from = lo, k;
    int64_t from_rec = 0, rec = 0;
    for (;;) {
        int rc = sto_index_step(h, set, x, false, from, from_rec, true, &rec, nullptr, &k);
        if (rc == STO_NOTFOUND)
            return STO_OK;
        if (rc != STO_OK)
            return rc;
        if (has_hi && k >= hi)
            return STO_OK;
        if (qualifies(cs, any, k))
            recs->push_back(rec);
        from = k;
        from_rec = rec;
    }
}

int find_by_item(sto_db* h, const sch_schema& s, int set, int pos, bool any, const std::vector<arg_cond>& cs,
                 std::vector<int64_t>* recs)
{
    const sch_set& st = s.sets[set];
    const sch_item& it = s.items[st.items[pos]];
    int64_t after = 0;
    for (;;) {
        std::vector<std::pair<int64_t, std::string>> block;
        int rc = sto_serial_block(h, set, after, 1000, &block);
        if (rc != STO_OK)
            return rc;
        for (auto& [rec, data] : block) {
            std::string v = rec_order_key(it, data.substr(st.offsets[pos], it.bytes()));
            if (qualifies(cs, any, v))
                recs->push_back(rec);
            after = rec;
        }
        if (block.size() < 1000)
            return STO_OK;
    }
}

}  // namespace

int arg_find(srv_ctx& c, srv_open* op, int set)
{
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    const sch_set& st = s.sets[set];
    int nitems = static_cast<int>(s.items.size());
    srv_setpos& pos = op->pos[set];
    const sch_index* x = nullptr;
    int xi = -1, ipos = -1;
    if (r.item > nitems) {
        int global = r.item - nitems - 1;
        for (size_t i = 0; i < st.indexes.size(); i++)
            if (st.indexes[i] == global)
                xi = static_cast<int>(i);
        if (xi < 0)
            return eng_reply_code(c, ST_BAD_PARAM);
        x = &s.indexes[global];
    } else {
        int item = r.item - 1;
        if (item < 0)
            return eng_reply_code(c, ST_BAD_PARAM);
        if (st.kind == SCH_DETAIL) {
            for (const sch_path& p : st.paths)
                if (st.items[p.search_pos] == item)
                    ipos = p.search_pos;
        } else if (st.items[st.key_pos] == item) {
            ipos = st.key_pos;
        }
        if (ipos < 0)
            return eng_reply_code(c, ST_NOT_SEARCH);
    }
    std::vector<arg_cond> cs;
    if (int e = parse(s, set, x, ipos >= 0 ? st.items[ipos] : -1, r.data, &cs))
        return eng_reply_code(c, ST_BAD_ARGUMENT, e);
    std::vector<int64_t> recs;
    sto_db* h = eng_handle(op->conn);
    bool any = r.mode == 7;
    int rc = x ? find_by_index(h, s, set, xi, any, cs, &recs) : find_by_item(h, s, set, ipos, any, cs, &recs);
    if (rc != STO_OK) {
        std::fprintf(stderr, "corvdbd: %s: %s\n", op->conn->file->path.c_str(), sto_errmsg(h));
        return eng_reply_code(c, ST_OS_FAILED, 5);
    }
    pos = srv_setpos();
    pos.alist = true;
    pos.arecs = std::move(recs);
    if (pos.arecs.empty())
        return eng_reply_code(c, ST_NO_RECORD);
    int32_t w[10] = {};
    w[5] = static_cast<int32_t>(pos.arecs.size());
    w[7] = static_cast<int32_t>(pos.arecs.back());
    w[9] = static_cast<int32_t>(pos.arecs.front());
    eng_status(c, w, true);
    return H_REPLY;
}

int arg_step(srv_open* op, int set, int mode, int64_t* rec, std::string* data)
{
    srv_setpos& pos = op->pos[set];
    return eng_list_step(op, set, pos.arecs, pos.acur, pos.afresh, mode, rec, data, &pos.anext);
}

void arg_advance(srv_open* op, int set, int64_t rec)
{
    srv_setpos& pos = op->pos[set];
    pos.cur = rec;
    int64_t k = pos.anext;
    if (k < 0 || k >= static_cast<int64_t>(pos.arecs.size()) || pos.arecs[k] != rec) {
        auto it = std::find(pos.arecs.begin(), pos.arecs.end(), rec);
        if (it == pos.arecs.end())
            return;
        k = it - pos.arecs.begin();
    }
    pos.acur = k;
    pos.afresh = false;
}
