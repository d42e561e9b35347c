// DBINFO: the structure of an open database from the cached schema
// (mode 202 asks the server for the live set record). Answers are 32-bit
// words and 16-byte names in the caller's buffer.
#include "idbctx.h"

#include "buffer.h"
#include "gdebug.h"
#include "idbutil.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The answer under construction.
struct ans {
    // The answer is gathered here in full before the caller's buffer is touched, so its total
    // length is known when idb_info compares it with buflen.
    std::vector<uint8_t> b;
    bool list = false;        // a count word followed by entries
    int entry = 4;            // bytes per list entry
    // Words are appended in local byte order; the schema was already converted to it when the root
    // was unpacked.
    void w(int32_t v)
    {
        uint8_t x[4];
        std::memcpy(x, &v, 4);
        b.insert(b.end(), x, x + 4);
    }
    void name(const char* n) { b.insert(b.end(), n, n + IDB_NAME); }
    void text(const char* t, size_t n) { b.insert(b.end(), t, t + n); }
};

// A set with neither access bit counts as inaccessible, except in mode 13, where the access flags
// are not looked at.
bool accessible(const idb_context* c, int set)
{
    return c->mode == 13 || idb__set_access(&c->schema, set) != 0;
}

// Turns a position counted from 0 into a set number counted from 1, negative when idb__set_access
// gives -1 and the open mode is not 8, 9 or 13. Position 4 with access flags 2 gives -5 in mode 1
// but 5 in mode 8.
int32_t signed_set(const idb_context* c, int set)
{
    bool plain = c->mode == 8 || c->mode == 9 || c->mode == 13;
    return !plain && idb__set_access(&c->schema, set) == -1 ? -(set + 1) : set + 1;
}

// The detail set's item list that a path's search and sort positions
// refer to.
const idb_set& home_of(const idb_global* g, const idb_set& s, const idb_path& p)
{
    // For a detail the path's set is the master, so the detail is the set itself; for other sets
    // the path leads to the detail. The unpacking checks positions against this same choice, which
    // is why they can be used as an index here without a test.
    return s.type == 'D' ? s : g->sets[(size_t)p.set];
}

// Gives the sort item's number, or 0 for none. When a master's own path has no sort position, the
// detail's paths back to this master are searched and the first one with a sort position decides.
int32_t sort_item(const idb_global* g, int set, const idb_path& p)
{
    const idb_set& s = g->sets[(size_t)set];
    const idb_set& home = home_of(g, s, p);
    if (p.sort >= 0)
        return home.items[(size_t)p.sort] + 1;
    if (s.type != 'D') {
        for (const idb_path& back : home.paths)
            if (back.set == set && back.sort >= 0)
                return home.items[(size_t)back.sort] + 1;
    }
    return 0;
}

// Setting the list flag is what lets idb_info answer a short buffer with the count alone instead
// of refusing it outright.
void set_list(ans* a, std::vector<int32_t> v)
{
    a->list = true;
    a->w((int32_t)v.size());
    for (int32_t x : v)
        a->w(x);
}

// Fields of set position `set` that refer to a master through a path.
int field_master(const idb_global*, const idb_fts& f)
{
    // Word 1 is the position of the related set. A negative value, or the field's own set, means
    // there is no master to go through, and both become -1.
    int m = f.w[1];
    return m >= 0 && m != f.w[0] ? m : -1;
}

}  // namespace

static int info202(idb_context* c, int set, idb_status status, void* buf, int buflen)
{
    // The size is tested before the request is built, so a buffer that is too small costs no round
    // trip. A buflen of 0 skips the test.
    if (buflen && buflen < 32) {
        status[0] = S_BUFFER;
        status[1] = 32;
        return S_BUFFER;
    }
    gdebug_printf('P', 2, " idb__info202()");
    gdebug_printf('P', 2, "  dbid = %d", c->dbid);
    gdebug_printf('P', 2, "  setno = %d", set + 1);
    Buffer* b = idb__request(c, 3, 3, "idb__info202()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int16(b, set + 1);
    Buffer_Put_int16(b, 202);
    // The exchange reuses the request's buffer: after it succeeds, b is read for the reply fields.
    // A nonzero result means that there is no reply to read.
    if (idb__exchange(c, status) != 0)
        return -1;
    // A status set by the server ends the call before any reply field is decoded, and the caller's
    // buffer stays as it was.
    if (status[0] != 0)
        return status[0];
    char* name = nullptr;
    int8_t type = 0;
    int16_t h = 0;
    int32_t n1 = 0, n2 = 0;
    // The fields must be read in exactly this order. The first one that fails stops the chain, and
    // code -1 then makes idb__set_error copy the failure recorded here into words 0 and 9.
    if (Buffer_Get_nzstr(b, 16, &name) != 0 || Buffer_Get_int8(b, &type) != 0 || Buffer_Get_int16(b, &h) != 0 ||
        Buffer_Get_int32(b, &n1) != 0 || Buffer_Get_int32(b, &n2) != 0) {
        IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
        return idb__set_error(-1, status);
    }
    // The 32 bytes are the name (0 to 15), the type letter (16), three blanks (17 to 19) and three
    // words (20 to 31), the same layout that mode -202 builds from the cache.
    uint8_t* o = (uint8_t*)buf;
    std::memcpy(o, name, 16);
    o[16] = (uint8_t)type;
    std::memset(o + 17, ' ', 3);
    int32_t w[3] = {h, n1, n2};
    std::memcpy(o + 20, w, 12);
    status[1] = 32;
    return 0;
}

// Most modes build their answer in a local ans and leave the switch with break, so that the common
// tail checks the size, copies and fills the status. Modes 202 and 602 write the caller's buffer
// themselves and return directly.
int idb_info(int dbid, const void* qual, int mode, int32_t* status, void* buf, int buflen)
{
    idb_call_scope in_call;
    // Words 5 and 8 are set before the first possible failure because idb__set_error leaves them
    // alone.
    status[5] = P_DBINFO;
    status[8] = mode;
    idb_context* c = idb__find_context(dbid);
    if (!c)
        return idb__set_error(S_BAD_DBID, status);
    idb__trace_header("idb_info()");
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " mode = %d", mode);
    const idb_global* g = &c->schema;
    ans a;
    // An inaccessible set is reported just like an unknown one, so the caller gets S_BAD_ARG for
    // both.
    auto set_q = [&](const void* q) {
        int s = idb__lookup_set(g, q);
        return s >= 0 && accessible(c, s) ? s : -1;
    };
    // Items, indexes and text fields share one number range. With 20 items and 3 indexes, items
    // are 1 to 20, indexes 21 to 23, and the first text field is 24.
    int fts_base = g->item_cnt + g->iitem_cnt;
    switch (mode) {
    case 101: case 102: case 204: {
        int it = idb__lookup_item(g, qual);
        if (it < 0)
            return idb__set_error(S_BAD_ARG, status);
        const idb_item& i = g->items[(size_t)it];
        if (mode == 101) {
            a.w(it + 1);
        } else if (mode == 102) {
            a.name(i.name);
            char t = (char)i.type;
            if (t == 'E' && i.size == 4)
                t = 'S';
            else if (t == 'E' && i.size == 8)
                t = 'L';
            else if (t == 'I' && i.size == 4)
                t = 'D';
            a.text(&t, 1);
            a.text("   ", 3);
            a.w(i.size);
            a.w(i.count);
            a.w(i.word4);
        } else {
            std::vector<int32_t> v;
            for (int s = 0; s < g->set_cnt; s++) {
                if (!accessible(c, s))
                    continue;
                // The search stops at the first match so that a set listing the item twice is
                // still reported once.
                for (int32_t x : g->sets[(size_t)s].items)
                    if (x == it) {
                        v.push_back(signed_set(c, s));
                        break;
                    }
            }
            set_list(&a, v);
        }
        break;
    }
    case 103: {
        // Neither the qualifier nor the access flags matter here; the item numbers simply run from
        // 1 to item_cnt.
        std::vector<int32_t> v;
        for (int i = 0; i < g->item_cnt; i++)
            v.push_back(i + 1);
        set_list(&a, v);
        break;
    }
    case 104: case 114: case 201: case 202: case -202: case 301: case 302: case 303: case 504: case 514:
    case 521: case 522: {
        // These modes all take a set qualifier, so it is resolved and checked for access once,
        // before the inner switch tells them apart.
        int s = set_q(qual);
        if (s < 0)
            return idb__set_error(S_BAD_ARG, status);
        const idb_set& st = g->sets[(size_t)s];
        switch (mode) {
        case 104: case 114: {
            std::vector<int32_t> v;
            for (size_t k = 0; k < st.items.size(); k++)
                v.push_back(mode == 104 ? st.items[k] + 1 : st.item2[k]);
            // Mode 104 gives item numbers, mode 114 the second word kept beside each item. That
            // word is 0 for schemas below version 9, which do not carry it.
            set_list(&a, v);
            break;
        }
        case 201:
            a.w(signed_set(c, s));
            break;
        case 202:
            return info202(c, s, status, buf, buflen);
        case -202:
            // Same layout as mode 202, but from the cached schema alone: the record length is
            // filled in, and the last two words are 0 because no server is asked.
            a.name(st.name);
            a.text((const char*)&st.type, 1);
            a.text("   ", 3);
            a.w(st.reclen);
            a.w(0);
            a.w(0);
            break;
        case 301: case 303:
            a.list = true;
            // An entry is a set and a search item, 8 bytes, or with the sort item 12. The tail
            // needs this size to cut a short answer between entries.
            a.entry = mode == 301 ? 8 : 12;
            a.w((int32_t)st.paths.size());
            for (const idb_path& p : st.paths) {
                a.w(signed_set(c, p.set));
                // The search value is a position in the detail's item list, not an item number. If
                // it is 2 and the detail's list holds item position 9 there, the answer is 10.
                a.w(home_of(g, st, p).items[(size_t)p.search] + 1);
                if (mode == 303)
                    a.w(sort_item(g, s, p));
            }
            break;
        case 302:
            // A detail answers with the search item and master of its first path, or two zeros
            // when it has no path. Other sets answer with their key item, or 0 when key_pos is -1.
            if (st.type == 'D') {
                if (st.paths.empty()) {
                    a.w(0);
                    a.w(0);
                } else {
                    a.w(st.items[(size_t)st.paths[0].search] + 1);
                    a.w(signed_set(c, st.paths[0].set));
                }
            } else {
                a.w(st.key_pos >= 0 ? st.items[(size_t)st.key_pos] + 1 : 0);
                a.w(0);
            }
            break;
        case 504: {
            std::vector<int32_t> v;
            // The stored index value already counts from the end of the items, so adding 1 is
            // enough to reach the shared number range.
            for (const idb_set_index& x : st.indexes)
                v.push_back(x.index + 1);
            set_list(&a, v);
            break;
        }
        case 514: {
            std::vector<int32_t> v;
            // A set's text fields stand side by side in the table, which the unpacking ensures by
            // refusing fields out of set order; first position and count therefore describe them
            // all.
            for (int f = 0; f < st.fts_count; f++)
                v.push_back(fts_base + st.fts_first + f + 1);
            set_list(&a, v);
            break;
        }
        case 521: {
            if (st.fts_count == 0)
                return idb__set_error(S_BAD_ARG, status);
            int32_t master = 0, search = 0;
            // Each field with a master and a path position inside the set's paths overwrites the
            // previous result, so the last such field decides.
            for (int f = 0; f < st.fts_count; f++) {
                const idb_fts& fd = g->fts[(size_t)(st.fts_first + f)];
                int m = field_master(g, fd);
                if (m >= 0 && fd.w[2] >= 0 && fd.w[2] < (int)st.paths.size()) {
                    master = signed_set(c, m);
                    search = st.items[(size_t)st.paths[(size_t)fd.w[2]].search] + 1;
                }
            }
            a.w(signed_set(c, s));
            a.w(master);
            a.w(search);
            a.w(0);
            a.w(st.fts_count);
            // Two words follow per field, but the list flag stays off: a buffer too short for the
            // whole answer gets nothing.
            for (int f = 0; f < st.fts_count; f++) {
                a.w(fts_base + st.fts_first + f + 1);
                a.w(g->fts[(size_t)(st.fts_first + f)].w[11]);
            }
            break;
        }
        case 522: {
            std::vector<int32_t> v;
            int self = s;
            // A detail whose fields refer to a master answers with that master in place of itself.
            // Any other set answers with itself first, followed by the sets whose fields refer to
            // it.
            for (int f = 0; f < st.fts_count; f++) {
                int m = field_master(g, g->fts[(size_t)(st.fts_first + f)]);
                if (st.type == 'D' && m >= 0)
                    self = m;
            }
            v.push_back(signed_set(c, self));
            if (st.type != 'D') {
                for (const idb_fts& fd : g->fts) {
                    int32_t x = signed_set(c, fd.w[0]);
                    bool seen = false;
                    // One set may have several fields with the same master; comparing with the
                    // numbers already collected keeps it to one entry.
                    for (int32_t y : v)
                        seen = seen || y == x;
                    if (field_master(g, fd) == s && !seen)
                        v.push_back(x);
                }
            }
            set_list(&a, v);
            break;
        }
        }
        break;
    }
    case 203: {
        std::vector<int32_t> v;
        for (int s = 0; s < g->set_cnt; s++)
            if (accessible(c, s))
                v.push_back(signed_set(c, s));
        set_list(&a, v);
        break;
    }
    case 501: case 502: case 505: case 506: {
        int ix = idb__lookup_index(g, qual);
        if (ix < 0)
            return idb__set_error(S_BAD_ARG, status);
        // The look-up returns a position counted from the end of the items, so item_cnt is taken
        // off to index the table.
        const idb_index& x = g->indexes[(size_t)(ix - g->item_cnt)];
        if (mode == 501) {
            a.w(ix + 1);
        } else if (mode == 502 || mode == 506) {
            a.name(x.name);
            if (mode == 506)
                a.w(x.word4);
            a.w(x.nkeys);
            // All IDB_MAX_KEYS slots are written, with zeros after the last key, so the answer has
            // the same length for every index.
            for (int k = 0; k < IDB_MAX_KEYS; k++) {
                bool used = k < x.nkeys;
                a.w(used ? x.key[k].item + 1 : 0);
                if (mode == 506)
                    a.w(used ? x.key[k].word2 : 0);
                a.w(used ? x.key[k].size : 0);
                if (mode == 506)
                    a.w(0);
            }
            if (mode == 506)
                a.w(0);
        } else {
            std::vector<int32_t> v;
            for (int s = 0; s < g->set_cnt; s++) {
                if (!accessible(c, s))
                    continue;
                for (const idb_set_index& si : g->sets[(size_t)s].indexes)
                    if (si.index == ix) {
                        v.push_back(signed_set(c, s));
                        break;
                    }
            }
            set_list(&a, v);
        }
        break;
    }
    case 503: {
        std::vector<int32_t> v;
        for (int i = 0; i < g->iitem_cnt; i++)
            v.push_back(g->item_cnt + i + 1);
        set_list(&a, v);
        break;
    }
    case 511: case 512: {
        int32_t sq = idb__qual_number(qual);
        const char* q = (const char*)qual;
        int set = -1;
        // A zero first word, or a leading blank or semicolon, leaves the set open; the field is
        // then looked up across all sets. The field part begins at byte 4.
        if (sq != 0 && q[0] != ' ' && q[0] != ';') {
            set = idb__lookup_set(g, qual);
            if (set < 0)
                return idb__set_error(S_BAD_ARG, status);
        }
        int f = idb__lookup_fts_field(g, set, q + 4);
        if (f < 0)
            return idb__set_error(S_BAD_ARG, status);
        gdebug_printf('P', 2, "info511: setno=%d fldno=%d", set + 1, fts_base + f + 1);
        const idb_fts& fd = g->fts[(size_t)f];
        if (mode == 511) {
            a.w(fts_base + f + 1);
        } else {
            // A field without a name of its own but with a single segment is shown under that
            // segment's item name, the same rule by which idb__find_fts_field_name finds it.
            bool blank = true;
            for (char ch : fd.name)
                blank = blank && ch == ' ';
            a.name(blank && fd.segs.size() == 1 ? g->items[(size_t)fd.segs[0].item].name : fd.name);
            // The caller's layout has its own word order. Name, seven words, segment count and
            // word 7 make 52 bytes, and each segment adds 16, so two segments give 84.
            for (int k : {10, 11, 8, 9, 12, 13, 14})
                a.w(fd.w[k]);
            a.w((int32_t)fd.segs.size());
            a.w(fd.w[7]);
            for (const idb_fts_seg& sg : fd.segs) {
                a.w(sg.item + 1);
                a.w(sg.w1);
                a.w(sg.w2);
                a.w(0);
            }
        }
        break;
    }
    case 513: {
        std::vector<int32_t> v;
        for (int f = 0; f < g->fts_cnt; f++)
            v.push_back(fts_base + f + 1);
        set_list(&a, v);
        break;
    }
    case 515: {
        char name[IDB_NAME];
        // The result is a position in the shared number range, -2 when the qualifier was a name
        // now held in name, or -1 when it was neither.
        int r = idb__normalize_name(g, qual, name);
        std::vector<int32_t> v;
        // Adds a set once, and only if it is accessible, so the branches below may offer the same
        // set repeatedly.
        auto add = [&](int s) {
            int32_t x = signed_set(c, s);
            for (int32_t y : v)
                if (y == x)
                    return;
            if (accessible(c, s))
                v.push_back(x);
        };
        if (r == -1)
            return idb__set_error(S_BAD_ARG, status);
        if (r >= 0 && r < g->item_cnt) {
            gdebug_printf('P', 2, "info515: itemno=%d", r + 1);
            for (const idb_fts& fd : g->fts)
                if (fd.segs.size() == 1 && fd.segs[0].item == r)
                    add(fd.w[0]);
        } else if (r >= 0) {
            gdebug_printf('P', 2, "info515: fldno=%d", r + 1);
            add(g->fts[(size_t)(r - fts_base)].w[0]);
        } else {
            gdebug_printf('P', 2, "info515: name=%.16s", name);
            for (const idb_fts& fd : g->fts)
                if (std::memcmp(fd.name, name, IDB_NAME) == 0)
                    add(fd.w[0]);
            // Item names are tried only if the pass over field names added no set, so a field name
            // takes precedence over an equal item name.
            if (v.empty())
                for (const idb_fts& fd : g->fts)
                    if (fd.segs.size() == 1 && std::memcmp(g->items[(size_t)fd.segs[0].item].name, name, IDB_NAME) == 0)
                        add(fd.w[0]);
        }
        if (v.empty())
            return idb__set_error(S_BAD_ARG, status);
        set_list(&a, v);
        break;
    }
    case 523: {
        std::vector<int32_t> v;
        for (int s = 0; s < g->set_cnt; s++) {
            const idb_set& st = g->sets[(size_t)s];
            bool take = false;
            // A set other than a detail qualifies through fields of its own or through fields
            // elsewhere that refer to it. A detail qualifies only if none of its fields has a
            // master.
            if (st.type != 'D') {
                take = st.fts_count > 0;
                for (const idb_fts& fd : g->fts)
                    take = take || field_master(g, fd) == s;
            } else if (st.fts_count > 0) {
                take = true;
                for (int f = 0; f < st.fts_count; f++)
                    take = take && field_master(g, g->fts[(size_t)(st.fts_first + f)]) < 0;
            }
            if (take && accessible(c, s))
                v.push_back(s + 1);
        }
        set_list(&a, v);
        break;
    }
    case 602: {
        char key[IDB_NAME + 1];
        const char* q = (const char*)qual;
        size_t n = 0;
        while (n < IDB_NAME && q[n] && q[n] != ' ' && q[n] != ';')
            n++;
        std::memcpy(key, q, n);
        key[n] = 0;
        const idb_prop* found = nullptr;
        // Names match without regard to case and only at equal length. The loop runs to the end,
        // so of several matches the last one wins.
        for (const idb_prop& p : g->props)
            if (p.name.size() == n && strncasecmp(p.name.c_str(), key, n) == 0)
                found = &p;
        if (!found || n == 0)
            return idb__set_error(S_BAD_ARG, status);
        a.w(found->id);
        a.text(found->value.c_str(), found->value.size() + 1);
        // Clearing the array also wipes word 5, which both exits below therefore set again.
        std::memset(status, 0, sizeof(idb_status));
        if (buflen && (int)a.b.size() > buflen) {
            status[0] = S_BUFFER;
            status[1] = (int32_t)a.b.size();
            status[5] = P_DBINFO;
            status[8] = mode;
            return S_BUFFER;
        }
        std::memcpy(buf, a.b.data(), a.b.size());
        status[1] = (int32_t)found->value.size() + 8;
        status[5] = P_DBINFO + 4096 * c->mode;
        return 0;
    }
    default:
        return idb__set_error(S_BAD_MODE, status);
    }
    int32_t need = (int32_t)a.b.size();
    // A buflen of 0 turns off every size check, and the caller must then have room for the whole
    // answer.
    if (buflen) {
        if (a.list ? buflen < 4 : buflen < need) {
            status[0] = S_BUFFER;
            status[1] = need;
            return S_BUFFER;
        }
        // A list that does not fit still delivers its count. Modes 515, 522 and 523 add the whole
        // entries that fit: with buflen 10 and 4-byte entries, (10 - 4) / 4 * 4 copies one entry.
        // Word 1 gives the length needed for a retry.
        if (a.list && buflen < need) {
            std::memcpy(buf, a.b.data(), 4);
            if (mode == 515 || mode == 522 || mode == 523) {
                int fit = (buflen - 4) / a.entry * a.entry;
                std::memcpy((uint8_t*)buf + 4, a.b.data() + 4, (size_t)fit);
            }
            status[0] = S_BUFFER;
            status[1] = need;
            return S_BUFFER;
        }
    }
    std::memcpy(buf, a.b.data(), a.b.size());
    status[0] = 0;
    status[1] = need;
    status[2] = status[4] = status[6] = status[7] = status[9] = 0;
    // Word 5 carries the open mode above the procedure number; mode 1 gives 402 + 4096 = 4498.
    status[5] = P_DBINFO + 4096 * c->mode;
    return 0;
}

int idb_info_nolen(int dbid, const void* qual, int mode, int32_t* status, void* buf)
{
    return idb_info(dbid, qual, mode, status, buf, 0);
}
