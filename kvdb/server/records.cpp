// Record calls of the database engine: find, get (every mode and bulk),
// put, update, delete, the live set record of DBINFO 202 and the scans.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "buffer.h"
#include "engine_int.h"

namespace {

// SCAN_MAX_PER_SESSION bounds the handles one session may hold open; SCAN_MAX_RECORDS caps the
// records of one sequential scan reply, however large a buffer the client offers.
enum { SCAN_MAX_PER_SESSION = 64, SCAN_MAX_RECORDS = 100000 };

// The open modes in which check_set lets a put, update or delete through; in other open modes they
// end in ST_READONLY.
bool is_write_mode(int open_mode) { return open_mode == 1 || open_mode == 3 || open_mode == 4; }

// Checks the set of a record call; on failure the status is written and
// -1 returned, else the set index.
int check_set(srv_ctx& c, srv_open* op, bool write)
{
    const srv_request& r = *c.req;
    srv_dbfile* f = op->conn->file;
    // Mode 13 is refused before the set number is looked at, so a record call gets the same answer
    // there whatever set it names.
    if (op->mode == 13) {
        eng_reply_code(c, ST_BAD_MODE);
        return -1;
    }
    // Requests count sets from 1, the schema's vector from 0. A set the user has no access to gets
    // the same status as one that does not exist, so the answer does not tell the two apart.
    int set = r.set - 1;
    int acc = sch_access(f->schema, c.sess->user, set);
    if (set < 0 || set >= static_cast<int>(f->schema.sets.size()) || acc == 0) {
        eng_reply_code(c, ST_BAD_PARAM);
        return -1;
    }
    if (!f->created[set]) {
        eng_reply_code(c, ST_NOT_CREATED);
        return -1;
    }
    if (write) {
        // Two separate conditions for writing: the database must be open in a write mode, and the
        // user's access to this set must be 3. A lower access that is not 0 still lets reads
        // through.
        if (!is_write_mode(op->mode)) {
            eng_reply_code(c, ST_READONLY);
            return -1;
        }
        if (acc != 3) {
            eng_reply_code(c, ST_NO_WRITE);
            return -1;
        }
    }
    return set;
}

std::string item_at(const sch_schema& s, int set, int pos, const std::string& data)
{
    // pos is a place in the set's own item list, not a schema item number: offsets is indexed by
    // it directly, while st.items translates it into the schema's number.
    const sch_set& st = s.sets[set];
    return data.substr(st.offsets[pos], s.items[st.items[pos]].bytes());
}

// U items are kept upper case.
void normalize(const sch_schema& s, int set, std::string& data)
{
    const sch_set& st = s.sets[set];
    for (size_t i = 0; i < st.items.size(); i++) {
        const sch_item& it = s.items[st.items[i]];
        if (it.type != 'U')
            continue;
        // Works in place over all bytes of the item. rec_put and rec_update call this before they
        // derive keys or ask for locks, so keys, locks and the stored record agree on the letters;
        // key_arg and index_arg do the same to search arguments.
        for (int k = 0; k < it.bytes(); k++) {
            char& ch = data[st.offsets[i] + k];
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
    }
}

// Bytes whose plain byte order is the order of the item's values, for the
// sort items of chains.
std::string order_key(const sch_item& it, const std::string& v)
{
    // Numbers are stored least significant byte first, so the bytes are reversed before they can
    // be compared from the left.
    std::string k(v.rbegin(), v.rend());  // most significant byte first
    switch (it.type) {
    case 'I':
        // Flipping the sign bit moves negative numbers below positive ones. With two bytes, -1 is
        // FF FF and becomes 7F FF, while 1 is 00 01 once reversed and becomes 80 01, so -1 sorts
        // first.
        if (!k.empty())
            k[0] = static_cast<char>(k[0] ^ 0x80);
        return k;
    case 'K':
        // No sign bit to move: the reversed bytes already compare in value order.
        return k;
    case 'E':
        if (!k.empty()) {
            // A negative value has all bits inverted, so that a larger magnitude sorts lower; a
            // positive one just gets its top bit set. As IEEE singles, -2 (C0 00 00 00) becomes 3F
            // FF FF FF, -1 (BF 80 00 00) becomes 40 7F FF FF and 1 (3F 80 00 00) becomes BF 80 00
            // 00, which is ascending.
            if (k[0] & 0x80)
                for (char& ch : k)
                    ch = static_cast<char>(~ch);
            else
                k[0] = static_cast<char>(k[0] ^ 0x80);
        }
        return k;
    default:
        // Other types keep their bytes as stored, unreversed. key_matches depends on this when it
        // reads text straight out of an index key.
        return v;
    }
}

// Both vectors are indexed by the path's number in the set, so keys[p] and sorts[p] belong
// together.
struct detail_keys {
    std::vector<std::string> keys, sorts;
};

// Derives what a detail record is filed under, from its bytes alone. Search values stay as stored,
// because they are compared for equality; sort values go through order_key, because chains are
// ordered by them.
detail_keys keys_of(const sch_schema& s, int set, const std::string& data)
{
    detail_keys d;
    const sch_set& st = s.sets[set];
    for (const sch_path& p : st.paths) {
        d.keys.push_back(item_at(s, set, p.search_pos, data));
        // A path without a sort item still gets an entry, an empty one, so that sorts stays in
        // step with keys.
        d.sorts.push_back(p.sort_pos < 0 ? std::string()
                                         : order_key(s.items[st.items[p.sort_pos]],
                                                     item_at(s, set, p.sort_pos, data)));
    }
    return d;
}

// The ordered key of each index of a set for a record.
std::vector<std::string> index_keys(const sch_schema& s, int set, const std::string& data)
{
    // The result follows the order of st.indexes, so its subscript is the index's number within
    // the set, as in pos.index, and not its number in the schema. The elements are joined without
    // separators, which keeps the order right because each has a fixed length in the stored
    // record.
    std::vector<std::string> out;
    const sch_set& st = s.sets[set];
    for (int x : st.indexes) {
        std::string k;
        for (int pos : s.indexes[x].keys)
            k += order_key(s.items[st.items[pos]], item_at(s, set, pos, data));
        out.push_back(k);
    }
    return out;
}

// The ordered form of a key argument for an index: whole elements in
// order; a text element may be cut (a prefix), a number that is cut ends
// the key before it.
std::string index_arg(const sch_schema& s, int set, int x, const std::string& arg)
{
    // Here x is the index's number in the schema, unlike the number within the set that pos.index
    // holds. The result is a prefix that stored keys from index_keys can be compared with byte by
    // byte.
    const sch_set& st = s.sets[set];
    std::string k;
    size_t at = 0;
    for (int pos : s.indexes[x].keys) {
        const sch_item& it = s.items[st.items[pos]];
        if (at >= arg.size())
            break;
        std::string v = arg.substr(at, it.size);
        at += v.size();
        if (it.type == 'U')
            for (char& ch : v)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (static_cast<int>(v.size()) < it.size) {
            if (it.type == 'X' || it.type == 'U' || it.type == 'B')
                k += v;
            break;
        }
        k += order_key(it, v);
    }
    return k;
}

// The smallest key above every key that starts with the prefix; false
// when there is none (the prefix is empty or all 0xFF).
bool prefix_end(std::string p, std::string* out)
{
    // Raises the last byte that can be raised and drops the FF bytes behind it: "AB" gives "AC",
    // and "A" followed by FF gives "B". On false, *out is left as the caller had it.
    while (!p.empty()) {
        unsigned char last = static_cast<unsigned char>(p.back());
        if (last != 0xFF) {
            p.back() = static_cast<char>(last + 1);
            *out = p;
            return true;
        }
        p.pop_back();
    }
    return false;
}

std::vector<std::string> master_key(const sch_schema& s, int set, const std::string& data)
{
    // A list of one, because sto_insert and sto_update take a list of keys: a detail passes one
    // for each path, a master just this one.
    return {item_at(s, set, s.sets[set].key_pos, data)};
}

// The path whose chain the status words and chained reads follow.
int effective_path(const sch_set& st, const srv_setpos& pos)
{
    // A path chosen by a find, or by an earlier read through place_in_chain, stays in force.
    // Without one the set's first path is taken; -1 means the set has no chains, and callers then
    // leave the chain part out.
    if (pos.path >= 0)
        return pos.path;
    return st.paths.empty() ? -1 : 0;
}

// A key argument in the item's form: text items padded or cut, numbers
// exactly their size. False when it cannot be one.
bool key_arg(const sch_item& it, std::string v, std::string* out)
{
    // For an 8-byte X item "ABC" gets five blanks and a ten-character text loses its last two, so
    // both equal a stored value byte for byte. An integer of the wrong length is refused, since
    // padding would change its value.
    int n = it.size;
    if (static_cast<int>(v.size()) != n) {
        if (it.type == 'X' || it.type == 'U')
            v.resize(n, ' ');
        else if (it.type == 'B')
            v.resize(n, '\0');
        else
            return false;
    }
    if (it.type == 'U')
        for (char& ch : v)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    *out = v;
    return true;
}

// Answers a failed storage call: the storage's own text goes to the server's standard error, while
// the client gets just the status. The result can be returned straight from a handler.
int storage_failed(srv_ctx& c, srv_conn* cn)
{
    std::fprintf(stderr, "corvdbd: %s: %s\n", cn->file->path.c_str(), sto_errmsg(eng_handle(cn)));
    return eng_reply_code(c, ST_OS_FAILED, 5);
}

// Status words of a record read or written: length, record number, chain
// count 1 for a master entry, and a detail's neighbours in its chain.
void record_status(srv_ctx& c, srv_open* op, int set, int64_t rec, const std::string& data)
{
    const sch_schema& s = op->conn->file->schema;
    const sch_set& st = s.sets[set];
    int32_t w[10] = {};
    w[1] = st.reclen;
    w[3] = static_cast<int32_t>(rec);
    if (st.kind != SCH_DETAIL) {
        w[5] = 1;
    } else {
        int p = effective_path(st, op->pos[set]);
        if (p >= 0) {
            // The neighbours are looked up by the record's own key and sort value, not by the
            // position, so this also works for records reached serially or by number. A neighbour
            // of 0 means there is none on that side.
            detail_keys d = keys_of(s, set, data);
            int64_t prev = 0, next = 0;
            sto_chain_neighbours(eng_handle(op->conn), set, p, d.keys[p], d.sorts[p], rec, &prev, &next);
            w[7] = static_cast<int32_t>(prev);
            w[9] = static_cast<int32_t>(next);
        }
    }
    eng_status(c, w, true);
}

// Places the set's chain position on a record read by other means, so
// that chained reads go on from it.
void place_in_chain(const sch_schema& s, int set, srv_setpos& pos, int64_t rec, const std::string& data)
{
    const sch_set& st = s.sets[set];
    int p = effective_path(st, pos);
    if (st.kind != SCH_DETAIL || p < 0)
        return;
    // The record's own key replaces the key of an earlier find. Chained reads after a serial or
    // directed read therefore follow the chain of the record just read, even when no find was made
    // at all.
    detail_keys d = keys_of(s, set, data);
    pos.path = p;
    pos.key = d.keys[p];
    pos.in_chain = true;
    pos.csort = d.sorts[p];
    pos.crec = rec;
}

// Puts the index position of a set on a record.
void place_in_index(const sch_schema& s, int set, srv_setpos& pos, int64_t rec, const std::string& data)
{
    if (pos.index < 0)
        return;
    // pos.index counts within the set, which is also the order index_keys answers in. iend is
    // cleared because the position is now on a record and no longer behind the last key.
    pos.ikey = index_keys(s, set, data)[pos.index];
    pos.irec = rec;
    pos.iend = false;
}

// The client's record number, sent when its current record differs from
// the one the server last left.
void resync(srv_open* op, int set, int64_t rec)
{
    // Must run before the position is used, since reads, updates and deletes then work from
    // pos.cur. The number is taken over even if no such record exists; the index and chain
    // positions below move only when the record can be read.
    srv_setpos& pos = op->pos[set];
    pos.cur = rec;
    if (pos.alist) {
        arg_advance(op, set, rec);
        return;
    }
    std::string data;
    if (rec > 0 && pos.index >= 0 && sto_get(eng_handle(op->conn), set, rec, &data) == STO_OK)
        place_in_index(op->conn->file->schema, set, pos, rec, data);
    if (rec > 0 && pos.path >= 0 && sto_get(eng_handle(op->conn), set, rec, &data) == STO_OK) {
        const sch_schema& s = op->conn->file->schema;
        detail_keys d = keys_of(s, set, data);
        // Unlike place_in_chain this keeps the chain the client is on: a record with another key
        // becomes the current record, but the chain position stays where it was.
        if (d.keys[pos.path] == pos.key) {
            pos.in_chain = true;
            pos.csort = d.sorts[pos.path];
            pos.crec = rec;
        }
    }
}

// Whether a text matches a pattern: "*" any run of characters, "?" any
// one character; nocase compares letters in any case.
bool glob(const char* p, const char* pe, const char* t, const char* te, bool nocase)
{
    // star is the pattern just behind the last "*", back the place in the text where that run of
    // characters ends for now. Going back to the last "*" alone is enough, as earlier ones have
    // already found their shortest match.
    const char *star = nullptr, *back = nullptr;
    while (t < te) {
        if (p < pe && *p == '*') {
            star = ++p;
            back = t;
            continue;
        }
        if (p < pe && (*p == '?' || *p == *t ||
                       (nocase && std::toupper(static_cast<unsigned char>(*p)) ==
                                      std::toupper(static_cast<unsigned char>(*t))))) {
            p++;
            t++;
            continue;
        }
        if (!star)
            return false;
        // The last "*" takes one character more and the rest is tried again. For "A*C" on "ABCC"
        // the first C matches but leaves text over, so the run grows to "BC" and the second C
        // completes the match.
        p = star;
        t = ++back;
    }
    // A "*" left at the end of the pattern matches the empty rest.
    while (p < pe && *p == '*')
        p++;
    return p == pe;
}

// Whether an index key's first element (a text, without its padding)
// matches the set's pattern.
bool key_matches(const sch_schema& s, int set, const srv_setpos& pos, const std::string& key)
{
    const sch_set& st = s.sets[set];
    const sch_index& x = s.indexes[st.indexes[pos.index]];
    const sch_item& it = s.items[st.items[x.keys[0]]];
    // A text element keeps its stored bytes in an index key, so the first it.size bytes are the
    // text itself. Trailing blanks and zero bytes are cut off, or "*B" would not match "AB" stored
    // in a longer item.
    size_t n = std::min(key.size(), static_cast<size_t>(it.size));
    while (n > 0 && (key[n - 1] == ' ' || key[n - 1] == '\0'))
        n--;
    return glob(pos.ipattern.data(), pos.ipattern.data() + pos.ipattern.size(), key.data(), key.data() + n,
                pos.imatch == 5);
}

// One read step of a set in a mode (2, 3 serial; 5, 6 chained) from the
// set's position. STO_OK with rec and data, STO_NOTFOUND at the end.
int step(srv_open* op, int set, int mode, int64_t* rec, std::string* data)
{
    // The find made last decides what chained modes follow: a text search, an argument list, an
    // index or a chain, tested in this order, while modes 2 and 3 go by record number regardless.
    // The serial, index and chain branches just read the position; advance moves it after a
    // successful read.
    srv_setpos& pos = op->pos[set];
    sto_db* h = eng_handle(op->conn);
    if (mode == 2 || mode == 3)
        return sto_serial(h, set, pos.cur, mode == 2, rec, data);
    if (pos.fts)
        return fts_step(op, set, mode, rec, data);
    if (pos.alist)
        return arg_step(op, set, mode, rec, data);
    if (pos.index >= 0) {
        // Set by find_index when nothing matched: the reads along the keys then end at once
        // instead of wandering into neighbouring keys.
        if (pos.iempty)
            return STO_NOTFOUND;
        // key order (15, 16), or along the keys equal to the prefix (5, 6)
        bool fwd = mode == 5 || mode == 15;
        // Behind the last key there is nothing to read forwards; backwards, at_end makes the
        // storage begin with the last key.
        if (pos.iend && fwd)
            return STO_NOTFOUND;
        bool at_end = pos.iend;
        std::string from = pos.ikey;
        int64_t from_rec = pos.irec;
        for (;;) {
            std::string key;
            int rc = sto_index_step(h, set, pos.index, at_end, from, from_rec, fwd, rec, data, &key);
            if (rc != STO_OK || mode == 15 || mode == 16)
                return rc;
            // Keys come in order, so the first one without the prefix ends the run. With an empty
            // prefix each key passes, and the run ends with the index.
            if (key.compare(0, pos.iprefix.size(), pos.iprefix) != 0)
                return STO_NOTFOUND;
            if (!pos.imatch || key_matches(op->conn->file->schema, set, pos, key))
                return STO_OK;
            // not a match: go on past it
            at_end = false;
            // The search moves on in local copies. If it reaches the end without a match, pos is
            // unchanged and a read in the other direction still starts from the same place.
            from = key;
            from_rec = *rec;
        }
    }
    // Modes 15 and 16 read in key order and mean something just with an index; a chain position
    // does not serve them.
    if (mode == 15 || mode == 16)
        return STO_NOTFOUND;
    if (pos.path < 0)
        return STO_NOTFOUND;
    std::string sort;
    // Right after a find in_chain is false: the key is known, but csort and crec name no record
    // yet, so the step enters the chain from outside. From then on the pair of sort value and
    // record number tells where to go on, also among equal sort values.
    int rc = sto_chain_step(h, set, pos.path, pos.key, pos.in_chain, pos.csort, pos.crec, mode == 5, rec,
                            data, &sort);
    return rc;
}

// Moves the position to a record just read.
void advance(srv_open* op, int set, int mode, int64_t rec, const std::string& data)
{
    srv_setpos& pos = op->pos[set];
    // The current record follows each read, whatever its mode, because update, delete and mode 1
    // work on it.
    pos.cur = rec;
    if (pos.fts) {
        // A serial read between chained ones does not disturb the place in a text search's result;
        // the argument list below is treated alike.
        if (mode != 2 && mode != 3)
            fts_advance(op, set, rec);
        return;
    }
    if (pos.alist) {
        if (mode != 2 && mode != 3)
            arg_advance(op, set, rec);
        return;
    }
    if (pos.index >= 0) {
        place_in_index(op->conn->file->schema, set, pos, rec, data);
        return;
    }
    // A chained read is already on the right path and key, so just the place in the chain moves.
    // Other reads may land in a different chain and take the key from the record as well.
    if (mode == 5 || mode == 6) {
        const sch_schema& s = op->conn->file->schema;
        pos.in_chain = true;
        pos.crec = rec;
        pos.csort = keys_of(s, set, data).sorts[pos.path];
    } else {
        place_in_chain(op->conn->file->schema, set, pos, rec, data);
    }
}

// Removes the entries of automatic masters that no chain uses any more.
int tidy_automatic(srv_conn* cn, const std::vector<std::pair<int, std::string>>& masters)
{
    // Call this after the detail record has been deleted or moved: until then its old chain still
    // counts it and the master entry would look used.
    const sch_schema& s = cn->file->schema;
    for (auto& [m, key] : masters) {
        if (s.sets[m].kind != SCH_AUTOMATIC)
            continue;
        bool used = false;
        // An automatic master can head chains in several detail sets. The entry goes only if the
        // chain of this key is empty on each of those paths.
        for (const sch_master_path& mp : s.sets[m].mpaths) {
            int64_t count = 0, first = 0, last = 0;
            if (sto_chain_info(eng_handle(cn), mp.detail, mp.detail_path, key, &count, &first, &last) != STO_OK)
                return STO_ERROR;
            if (count > 0) {
                used = true;
                break;
            }
        }
        if (used)
            continue;
        int64_t rec = 0;
        int rc = sto_master_find(eng_handle(cn), m, key, &rec, nullptr);
        if (rc == STO_OK)
            rc = sto_delete(eng_handle(cn), m, rec);
        // Not finding the entry is no error: two paths of one record may name the same master and
        // key, and the first round has then removed it already.
        if (rc != STO_OK && rc != STO_NOTFOUND)
            return rc;
    }
    return STO_OK;
}

// Makes sure the master entries of a detail record's paths exist: manual
// masters must have them (status 100 + path), automatic ones get them.
// 0, a status, or -1 for a storage failure.
int ensure_masters(srv_conn* cn, int set, const detail_keys& d, const std::vector<bool>& which)
{
    // which says for each path whether to look at all: rec_put asks for all of them, rec_update
    // just for those whose search value changed. Entries made for earlier paths may exist when a
    // later path fails, so the callers then end the write with ok false.
    const sch_schema& s = cn->file->schema;
    const sch_set& st = s.sets[set];
    for (size_t p = 0; p < st.paths.size(); p++) {
        if (!which[p])
            continue;
        int m = st.paths[p].master;
        int64_t rec = 0;
        int rc = sto_master_find(eng_handle(cn), m, d.keys[p], &rec, nullptr);
        if (rc == STO_OK)
            continue;
        if (rc != STO_NOTFOUND)
            return -1;
        // The status names the path, counted from 1: a missing manual entry for the first path
        // gives ST_NO_CHAIN_HEAD + 1.
        if (s.sets[m].kind != SCH_AUTOMATIC)
            return ST_NO_CHAIN_HEAD + static_cast<int>(p) + 1;
        if (!cn->file->created[m])
            return ST_NOT_CREATED;
        // An automatic master's record is nothing but its key, so the search value serves as the
        // data, as the key and as the source of the index keys. The 0 asks for no particular
        // record number, as in a put of mode 1.
        if (sto_insert(eng_handle(cn), m, 0, d.keys[p], {d.keys[p]}, {}, &rec, index_keys(s, m, d.keys[p])) !=
            STO_OK)
            return -1;
    }
    return 0;
}

// The end of a chain (or of the keys) leaves the current record where it
// was; word 3 tells it, as the client's cache does when it answers the
// end itself.
int end_of_chain(srv_ctx& c, const srv_setpos& pos)
{
    int32_t w[10] = {};
    w[0] = ST_END_CHAIN;
    w[3] = static_cast<int32_t>(pos.cur);
    eng_status(c, w, false);
    return H_REPLY;
}

// A request of several reads as one read transaction of the storage: one
// snapshot and one lock instead of one per query. Only outside a
// transaction of the connection, and where a savepoint can begin one.
enum { READ_SAVEPOINT = 90 };
// Covers a scope: the constructor opens the savepoint and the destructor releases it on each way
// out, early returns included.
struct read_bracket {
    sto_db* h = nullptr;
    explicit read_bracket(srv_conn* cn)
    {
        sto_db* x = eng_handle(cn);
        // h is set only if the savepoint was begun here, so the destructor cannot release one it
        // does not own. When none can be begun, the reads simply go on without the bracket.
        if (!sto_is_pg(cn->file->where) && !sto_in_transaction(x) && sto_savepoint(x, READ_SAVEPOINT) == STO_OK)
            h = x;
    }
    ~read_bracket()
    {
        if (h)
            sto_release(h, READ_SAVEPOINT);
    }
    // A copy would release the same savepoint a second time.
    read_bracket(const read_bracket&) = delete;
    read_bracket& operator=(const read_bracket&) = delete;
};

// The DBGET modes this server reads in.
bool get_mode_known(int mode)
{
    switch (mode) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 15: case 16:
        return true;
    }
    return false;
}

}  // namespace

namespace {

// DBFIND on an index: mode 1 the keys that start with the argument, mode 2
// the position before the first key from the argument on, mode 3 the
// position after the last key up to it; modes 4 and 5 the keys whose first
// element matches a pattern ("*", "?"; mode 5 in any case).
int find_index(srv_ctx& c, srv_open* op, int set)
{
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    const sch_set& st = s.sets[set];
    // Item numbers run on past the items into the indexes: with 20 items, number 22 is schema
    // index 1, the second one. The loop below turns that into x, the place in this set's list, and
    // fails if the index belongs to another set.
    int global = r.item - static_cast<int>(s.items.size()) - 1;
    int x = -1;
    for (size_t i = 0; i < st.indexes.size(); i++)
        if (st.indexes[i] == global)
            x = static_cast<int>(i);
    if (x < 0)
        return eng_reply_code(c, ST_BAD_PARAM);
    if (r.mode < 1 || r.mode > 5)
        return eng_reply_code(c, ST_BAD_MODE);
    // the key object (or pattern): its length, then the elements
    int32_t len;
    if (!eng_data_length(r, &len))
        return eng_reply_code(c, ST_BAD_PARAM);
    std::string prefix;
    srv_setpos& pos = op->pos[set];
    if (r.mode == 4 || r.mode == 5) {
        // a pattern over the first key element, which must be a text
        const sch_item& first = s.items[st.items[s.indexes[global].keys[0]]];
        if (first.type != 'X' && first.type != 'U' && first.type != 'B')
            return eng_reply_code(c, ST_BAD_PARAM);
        // rec_find has just reset the position, so imatch is 0 in the other modes. From here on it
        // is what marks the find as a pattern search, both below and in step.
        pos.imatch = r.mode;
        pos.ipattern = r.data.substr(4, len);
        if (first.type == 'U')
            for (char& ch : pos.ipattern)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // keys from the pattern's literal start on (any case: all keys)
        if (r.mode == 4)
            prefix = pos.ipattern.substr(0, pos.ipattern.find_first_of("*?"));
        // In mode 4 "AB*C" narrows the walk to keys starting with "AB", and a pattern without
        // wildcards is its own prefix. In mode 5 the prefix stays empty, since upper and lower
        // case lie apart in byte order. A prefix longer than the first element would be compared
        // with the second one, hence the cut.
        if (prefix.size() > static_cast<size_t>(first.size))
            prefix.resize(first.size);
    } else {
        prefix = index_arg(s, set, global, r.data.substr(4, len));
    }
    std::string hi;
    // All keys with the prefix lie from prefix up to, but not including, hi. Without hi the range
    // runs to the end of the index.
    bool has_hi = prefix_end(prefix, &hi);
    sto_db* h = eng_handle(op->conn);
    int64_t count = 0, first = 0, last = 0;
    std::string k;
    int rc = STO_OK;
    // A pattern cannot be counted as a range, so each key under the literal start is read and
    // tested. pos.index has to be set first because key_matches finds the key's first element
    // through it.
    if (pos.imatch) {
        // count the matches along the range of the literal start
        pos.index = x;
        pos.iprefix = prefix;
        bool at_end = false;
        std::string from = prefix;
        int64_t from_rec = 0, rec = 0;
        for (;;) {
            rc = sto_index_step(h, set, x, at_end, from, from_rec, true, &rec, nullptr, &k);
            if (rc != STO_OK || k.compare(0, prefix.size(), prefix) != 0)
                break;
            if (key_matches(s, set, pos, k)) {
                count++;
                if (!first)
                    first = rec;
                last = rec;
            }
            // Key and record number together mark the place, so that several records with the same
            // key are each visited once.
            from = k;
            from_rec = rec;
        }
    } else {
        rc = sto_index_count(h, set, x, prefix, has_hi, hi, &count);
    }
    // The first record is found forwards from the prefix, the last one backwards from hi or from
    // the end of the index. For the prefix "AB" the backward step starts at "AC" and so lands on
    // the last key that begins with "AB".
    if (rc == STO_OK && count > 0 && !pos.imatch) {
        rc = sto_index_step(h, set, x, false, prefix, 0, true, &first, nullptr, &k);
        if (rc == STO_OK)
            rc = has_hi ? sto_index_step(h, set, x, false, hi, 0, false, &last, nullptr, &k)
                        : sto_index_step(h, set, x, true, std::string(), 0, false, &last, nullptr, &k);
    }
    // STO_NOTFOUND is the normal end of the pattern walk above, not a failure.
    if (rc != STO_OK && rc != STO_NOTFOUND)
        return storage_failed(c, op->conn);
    // Modes 2 and 3 merely set a position between keys, so they succeed even when no key starts
    // with the argument.
    if ((r.mode == 1 || r.mode == 4 || r.mode == 5) && count == 0) {
        // No key: the find says so, and the reads along the keys find
        // the end at once, as after a chain without entries.
        pos = srv_setpos();
        pos.index = x;
        pos.iempty = true;
        return eng_reply_code(c, ST_NO_RECORD);
    }
    pos.index = x;
    pos.iprefix = prefix;
    pos.irec = 0;
    // For mode 3 the position is just before hi, so a backward read gets the last key up to the
    // argument and a forward read the next higher one. If there is no hi, the position is behind
    // the whole index. The other modes stand just before the first key of the range.
    if (r.mode == 3) {
        pos.iend = !has_hi;
        pos.ikey = hi;
    } else {
        pos.iend = false;
        pos.ikey = prefix;
    }
    int32_t w[10] = {};
    w[5] = static_cast<int32_t>(count);
    w[7] = static_cast<int32_t>(last);
    w[9] = static_cast<int32_t>(first);
    eng_status(c, w, true);
    return H_REPLY;
}

}  // namespace

int rec_find(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    int set = check_set(c, op, false);
    if (set < 0)
        return H_REPLY;
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    const sch_set& st = s.sets[set];
    // An earlier find and the current record are forgotten before the argument is judged, so a
    // find that is refused further down also leaves the set without a position.
    op->pos[set] = srv_setpos();
    int nitems = static_cast<int>(s.items.size());
    // The item number selects the kind of find: first the schema's items, then its indexes, and
    // anything higher is a text search. Modes 6 and 7 take an argument list on an item or an
    // index, which is why they are sorted out first.
    if ((r.mode == 6 || r.mode == 7) && r.item <= nitems + static_cast<int>(s.indexes.size()))
        return arg_find(c, op, set);
    if (r.item > nitems + static_cast<int>(s.indexes.size()))
        return fts_find(c, op, set);
    if (r.item > nitems)
        return find_index(c, op, set);
    if (r.mode != 1 && r.mode != 10)
        return eng_reply_code(c, ST_BAD_MODE);
    int item = r.item - 1;
    if (item < 0 || item >= static_cast<int>(s.items.size()))
        return eng_reply_code(c, ST_BAD_PARAM);
    int path = -1;
    for (size_t p = 0; p < st.paths.size(); p++)
        if (st.items[st.paths[p].search_pos] == item)
            path = static_cast<int>(p);
    if (st.kind != SCH_DETAIL || path < 0)
        return eng_reply_code(c, ST_NOT_SEARCH);
    std::string key;
    if (!key_arg(s.items[item], r.data, &key))
        return eng_reply_code(c, ST_BAD_PARAM);
    // A chain with entries has its master; only an empty one needs the
    // master looked up (no master: 17).
    int64_t count = 0, first = 0, last = 0;
    int rc = sto_chain_info(eng_handle(op->conn), set, path, key, &count, &first, &last);
    if (rc == STO_OK && count == 0) {
        int64_t mrec = 0;
        rc = sto_master_find(eng_handle(op->conn), st.paths[path].master, key, &mrec, nullptr);
        if (rc == STO_NOTFOUND)
            return eng_reply_code(c, ST_NO_RECORD);
    }
    if (rc != STO_OK)
        return storage_failed(c, op->conn);
    srv_setpos& pos = op->pos[set];
    // in_chain is still false from the reset above, so the first chained read enters the chain at
    // its head in mode 5 or at its tail in mode 6.
    pos.path = path;
    pos.key = key;
    int32_t w[10] = {};
    w[5] = static_cast<int32_t>(count);
    w[7] = static_cast<int32_t>(last);
    w[9] = static_cast<int32_t>(first);
    eng_status(c, w, true);
    return H_REPLY;
}

int rec_get(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    int set = check_set(c, op, false);
    if (set < 0)
        return H_REPLY;
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    const sch_set& st = s.sets[set];
    if (fts_get_mode(r.mode))
        return fts_get(c, op, set);
    if (!get_mode_known(r.mode))
        return eng_reply_code(c, ST_BAD_MODE);
    // The record length the client expects must be the schema's, since the reply carries the whole
    // record.
    if (r.reclen != st.reclen)
        return eng_reply_code(c, ST_BAD_PARAM);
    // a detail record comes with its neighbours: several reads
    std::optional<read_bracket> rb;
    // The bracket lives until the function returns, so resync, the read itself and the neighbours
    // in record_status see the same state. A master read without a record number is a single read
    // and goes without it.
    if (st.kind == SCH_DETAIL || r.has_recno)
        rb.emplace(op->conn);
    if (r.has_recno)
        resync(op, set, r.recno);
    srv_setpos& pos = op->pos[set];
    sto_db* h = eng_handle(op->conn);
    int64_t rec = 0;
    std::string data;
    int rc;
    switch (r.mode) {
    case 1:
        if (pos.cur <= 0)
            return eng_reply_code(c, ST_NO_RECORD);
        rec = pos.cur;
        rc = sto_get(h, set, rec, &data);
        if (rc == STO_NOTFOUND)
            return eng_reply_code(c, ST_NO_RECORD);
        break;
    case 2:
    case 3:
        rc = step(op, set, r.mode, &rec, &data);
        if (rc == STO_NOTFOUND) {
            // With no current record the next mode 2 read starts over at the beginning of the set.
            pos.cur = 0;
            return eng_reply_code(c, ST_EOF);
        }
        break;
    case 4: {
        rec = r.wanted;
        if (rec < 1)
            return eng_reply_code(c, ST_BOF_DIRECTED);
        int64_t count = 0, maxrec = 0;
        if (sto_count(h, set, &count, &maxrec) != STO_OK)
            return storage_failed(c, op->conn);
        // The number becomes the current record even if it is empty or beyond the last one, so a
        // serial read afterwards goes on from there. Numbers below 1 were turned away before this
        // and leave the position alone.
        pos.cur = rec;
        if (rec > maxrec)
            return eng_reply_code(c, ST_EOF_DIRECTED);
        rc = sto_get(h, set, rec, &data);
        if (rc == STO_NOTFOUND)
            return eng_reply_code(c, ST_NO_RECORD);
        break;
    }
    case 5:
    case 6:
    case 15:
    case 16:
        // A find is not strictly needed: an earlier serial or directed read of a detail has put
        // the position on a chain through place_in_chain.
        if (pos.path < 0 && pos.index < 0 && !pos.fts && !pos.alist)
            return eng_reply_code(c, ST_NO_RECORD);
        rc = step(op, set, r.mode, &rec, &data);
        if (rc == STO_NOTFOUND)
            return end_of_chain(c, pos);
        break;
    case 7: {
        // Reading by key value needs the unique key of a master; a detail is reached by a find and
        // chained reads instead.
        if (st.kind == SCH_DETAIL)
            return eng_reply_code(c, ST_BAD_MODE);
        std::string key;
        if (!key_arg(s.items[st.items[st.key_pos]], r.data, &key))
            return eng_reply_code(c, ST_BAD_PARAM);
        rc = sto_master_find(h, set, key, &rec, &data);
        if (rc == STO_NOTFOUND)
            return eng_reply_code(c, ST_NO_RECORD);
        break;
    }
    default:
        return eng_reply_code(c, ST_BAD_MODE);
    }
    if (rc != STO_OK)
        return storage_failed(c, op->conn);
    // Reached just after a successful read, so neither a storage failure nor the end of a chain
    // moves the index or chain position.
    advance(op, set, r.mode, rec, data);
    record_status(c, op, set, rec, data);
    Buffer_Put_align(c.out, 4);
    unsigned char* area = Buffer_Put_bytes(c.out, static_cast<uint32_t>(data.size()));
    if (area)
        std::memcpy(area, data.data(), data.size());
    return H_REPLY;
}

int rec_bulk_get(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    int set = check_set(c, op, false);
    if (set < 0)
        return H_REPLY;
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    const sch_set& st = s.sets[set];
    if (r.mode != 2 && r.mode != 5)
        return eng_reply_code(c, ST_BAD_MODE);
    srv_setpos& pos = op->pos[set];
    if (r.mode == 5 && pos.path < 0 && !pos.fts && !pos.alist)
        return eng_reply_code(c, ST_NO_RECORD);
    read_bracket rb(op->conn);
    resync(op, set, r.recno);
    bool detail = st.kind == SCH_DETAIL;
    // Each entry starts with the record number, 4 bytes; a detail adds its two neighbours, 8 more.
    int entry = st.reclen + (detail ? 12 : 4);
    // the block must fit the client's buffer and a frame
    int32_t block = std::min<int32_t>(r.blocksize, REQ_MAX_FRAME - 1024);
    // A detail of 100 bytes makes entries of 112, so a block of 4096 holds 36 of them; if the
    // client wants 20, it gets 20.
    int most = block > 0 ? block / entry : 0;
    most = std::min(most, r.wanted);
    most = std::max(std::min(most, 32000), 1);
    struct got {
        int64_t rec;
        std::string data;
    };
    std::vector<got> recs;
    int rc = STO_OK;
    int end = r.mode == 2 ? ST_EOF : ST_END_CHAIN;
    int next = 0;
    // Along a chain the block's records are each other's neighbours: only
    // the record before the block and the one after it are asked for.
    bool along_chain = r.mode == 5 && pos.path >= 0 && !pos.fts && !pos.alist && pos.index < 0;
    // Has to be taken before the position moves: it becomes the previous neighbour of the block's
    // first record. Straight after a find there is none and it stays 0.
    int64_t before = along_chain && pos.in_chain ? pos.crec : 0, after = 0;
    if (r.mode == 2) {
        // serially: the block and one record more (does the run go on?)
        // in one query
        std::vector<std::pair<int64_t, std::string>> blk;
        rc = sto_serial_block(eng_handle(op->conn), set, pos.cur, most + 1, &blk);
        if (rc == STO_OK) {
            // One record more than fits was asked for. If it did not come, the run ends with this
            // block and next says so; if it did, it is dropped and the next call reads it again.
            if (static_cast<int>(blk.size()) <= most)
                next = end;
            else
                blk.resize(most);
            for (auto& [rec, data] : blk)
                recs.push_back({rec, std::move(data)});
            if (!recs.empty())
                advance(op, set, r.mode, recs.back().rec, recs.back().data);
        }
    } else if (along_chain) {
        // the block and one record more in few queries
        std::vector<sto_chain_rec> blk;
        rc = sto_chain_block(eng_handle(op->conn), set, pos.path, pos.key, pos.in_chain, pos.csort, pos.crec,
                             most + 1, &blk);
        if (rc == STO_OK) {
            if (static_cast<int>(blk.size()) <= most) {
                next = end;
            } else {
                // The surplus record is not sent, but its number is the next neighbour of the last
                // record in the block.
                after = blk[most].rec;
                blk.resize(most);
            }
            for (sto_chain_rec& b : blk)
                recs.push_back({b.rec, std::move(b.data)});
            if (!recs.empty()) {
                pos.cur = recs.back().rec;
                pos.in_chain = true;
                pos.crec = recs.back().rec;
                // The storage delivers the sort value with each record, so it need not be derived
                // from the data again. b.data has been moved out by now, b.sort has not.
                pos.csort = blk.back().sort;
            }
        }
    } else {
        // Text searches and argument lists have no block read, so the records come one by one,
        // each step starting from where advance left the position.
        while (static_cast<int>(recs.size()) < most) {
            got g{};
            rc = step(op, set, r.mode, &g.rec, &g.data);
            if (rc != STO_OK)
                break;
            advance(op, set, r.mode, g.rec, g.data);
            recs.push_back(std::move(g));
        }
        if (rc == STO_NOTFOUND) {
            next = end;
        } else if (rc == STO_OK) {
            std::string ignore;
            // Looks one record ahead without calling advance, so the position stays on the last
            // record that is sent.
            int prc = step(op, set, r.mode, &after, &ignore);
            if (prc == STO_NOTFOUND) {
                next = end;
                after = 0;
            }
        }
    }
    if (rc != STO_OK && rc != STO_NOTFOUND)
        return storage_failed(c, op->conn);
    if (recs.empty()) {
        // The same ends as in rec_get: a serial read loses its current record and starts over, a
        // chain keeps it.
        if (r.mode == 2) {
            pos.cur = 0;
            return eng_reply_code(c, end);
        }
        return end_of_chain(c, pos);
    }
    int32_t w[10] = {};
    w[1] = entry;
    w[2] = static_cast<int32_t>(recs.size());
    w[3] = static_cast<int32_t>(recs.back().rec);
    // Tells the client in advance how its next read would end: 0 when more records follow, else
    // the end status, which spares a request just to learn it.
    w[9] = next;
    eng_status(c, w, true);
    Buffer_Put_align(c.out, 4);
    int p = effective_path(st, pos);
    for (size_t i = 0; i < recs.size(); i++) {
        const got& g = recs[i];
        Buffer_Put_int32(c.out, static_cast<int32_t>(g.rec));
        if (detail) {
            int64_t prev = 0, nxt = 0;
            if (along_chain) {
                // If the block holds records 4, 9 and 12 and the surplus one was 15, then 9 gets
                // the neighbours 4 and 12, and 12 gets 9 and 15, all without another query.
                prev = i == 0 ? before : recs[i - 1].rec;
                nxt = i + 1 == recs.size() ? after : recs[i + 1].rec;
            } else if (p >= 0) {
                // Records read in another order are not each other's neighbours in the chain, so
                // each one is looked up.
                detail_keys d = keys_of(s, set, g.data);
                sto_chain_neighbours(eng_handle(op->conn), set, p, d.keys[p], d.sorts[p], g.rec, &prev, &nxt);
            }
            Buffer_Put_int32(c.out, static_cast<int32_t>(prev));
            Buffer_Put_int32(c.out, static_cast<int32_t>(nxt));
        }
        unsigned char* area = Buffer_Put_bytes(c.out, static_cast<uint32_t>(g.data.size()));
        if (area)
            std::memcpy(area, g.data.data(), g.data.size());
    }
    return H_REPLY;
}

int rec_put(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    const srv_request& r = *c.req;
    if (op->mode != 13 && r.mode != 1 && r.mode != 3)
        return eng_reply_code(c, ST_BAD_MODE);
    int set = check_set(c, op, true);
    if (set < 0)
        return H_REPLY;
    srv_conn* cn = op->conn;
    const sch_schema& s = cn->file->schema;
    const sch_set& st = s.sets[set];
    if (st.kind == SCH_AUTOMATIC)
        return eng_reply_code(c, ST_AUTOMATIC);
    // In mode 3 the client puts the wanted record number, 4 bytes, in front of the record, and its
    // length word counts them too.
    int prefix = r.mode == 3 ? 4 : 0;
    if (r.reclen != st.reclen + prefix || static_cast<int>(r.data.size()) != r.reclen)
        return eng_reply_code(c, ST_BAD_PARAM);
    int64_t want = 0;
    if (prefix) {
        int32_t w;
        std::memcpy(&w, r.data.data(), 4);
        if (w < 0)
            return eng_reply_code(c, ST_BAD_PARAM);
        // 0 asks for no particular number, which is the same as mode 1.
        want = w;
    }
    std::string data = r.data.substr(prefix);
    normalize(s, set, data);
    // The old record is passed as empty because a put replaces nothing. Locks are tested on the
    // normalized data, so a lock on a U item is compared with what will be stored.
    if (int lc = lck_write_conflict(*cn->file, c.sess->id, set, std::string(), data))
        return eng_reply_code(c, lc, lc == ST_OS_FAILED ? 5 : 0);
    int wb = eng_write_begin(c, cn);
    // A parked request has written nothing so far, so it can be run again from the start.
    if (wb == W_PARK)
        return H_PARK;
    if (wb == W_ANSWERED)
        return H_REPLY;
    int status = ST_OK;
    int64_t rec = 0;
    int rc = STO_OK;
    if (want > 0) {
        // No data is wanted, just whether the number is taken. A free number is the good case, so
        // STO_NOTFOUND is turned back into STO_OK.
        rc = sto_get(eng_handle(cn), set, want, nullptr);
        if (rc == STO_OK)
            status = ST_DUPLICATE;
        else if (rc == STO_NOTFOUND)
            rc = STO_OK;
    }
    if (status == ST_OK && rc == STO_OK) {
        if (st.kind != SCH_DETAIL) {
            rc = sto_insert(eng_handle(cn), set, want, data, master_key(s, set, data), {}, &rec,
                            index_keys(s, set, data));
            // Two results are kept apart: rc for a storage that failed, status for a refusal to
            // tell the client. Clearing rc here avoids reporting a duplicate key as a storage
            // error; either one makes ok false below.
            if (rc == STO_DUP) {
                status = ST_DUPLICATE;
                rc = STO_OK;
            }
        } else {
            detail_keys d = keys_of(s, set, data);
            // The master entries come before the detail record, so that a missing manual one is
            // noticed before anything is stored in the detail set.
            int m = ensure_masters(cn, set, d, std::vector<bool>(st.paths.size(), true));
            if (m < 0)
                rc = STO_ERROR;
            else if (m > 0)
                status = m;
            else
                rc = sto_insert(eng_handle(cn), set, want, data, d.keys, d.sorts, &rec, index_keys(s, set, data));
        }
        // The text index is brought up to date within the same write, so that record and text
        // index succeed or fail together.
        if (rc == STO_OK && status == ST_OK)
            rc = fts_written(cn, set, rec, &data);
    }
    bool ok = rc == STO_OK && status == ST_OK;
    // A failing end is reported by itself only if all went well until then; otherwise the earlier
    // cause is the better answer and is given below.
    if (eng_write_end(c, cn, ok) != 0 && ok)
        return eng_reply_code(c, ST_OS_FAILED, 5);
    if (rc != STO_OK)
        return storage_failed(c, cn);
    if (status != ST_OK)
        return eng_reply_code(c, status);
    // The new record becomes the current one, but the chain position of an earlier find stays, so
    // a program can add records while it reads along a chain.
    op->pos[set].cur = rec;
    record_status(c, op, set, rec, data);
    return H_REPLY;
}

int rec_update(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    const srv_request& r = *c.req;
    int set = check_set(c, op, true);
    if (set < 0)
        return H_REPLY;
    if (r.mode != 1 && r.mode != 2)
        return eng_reply_code(c, ST_BAD_MODE);
    srv_conn* cn = op->conn;
    const sch_schema& s = cn->file->schema;
    const sch_set& st = s.sets[set];
    if (r.reclen != st.reclen || static_cast<int>(r.data.size()) != r.reclen)
        return eng_reply_code(c, ST_BAD_PARAM);
    if (r.has_recno)
        resync(op, set, r.recno);
    int64_t rec = op->pos[set].cur;
    std::string old;
    if (rec <= 0)
        return eng_reply_code(c, ST_NO_RECORD);
    int rc = sto_get(eng_handle(cn), set, rec, &old);
    if (rc == STO_NOTFOUND)
        return eng_reply_code(c, ST_NO_RECORD);
    if (rc != STO_OK)
        return storage_failed(c, cn);
    std::string data = r.data;
    normalize(s, set, data);
    // Marks the paths whose search value changes. A changed sort value alone stays under the same
    // master entry and needs no work on the masters.
    std::vector<bool> moved(st.paths.size(), false);
    if (st.kind != SCH_DETAIL) {
        // A master's key cannot change in either mode, since details refer to it by value. The
        // comparison uses the normalized data, so sending a U key in lower case does not count as
        // a change.
        if (master_key(s, set, data) != master_key(s, set, old))
            return eng_reply_code(c, ST_CRITICAL);
    } else {
        detail_keys a = keys_of(s, set, old), b = keys_of(s, set, data);
        for (size_t p = 0; p < st.paths.size(); p++) {
            moved[p] = a.keys[p] != b.keys[p];
            // Mode 1 refuses a change of a search or sort item; mode 2 allows it and moves the
            // record to its new place in the chains.
            if ((moved[p] || a.sorts[p] != b.sorts[p]) && r.mode == 1)
                return eng_reply_code(c, ST_CRITICAL);
        }
    }
    // Both versions are passed, because a lock may cover the record as it was or as it would
    // become.
    if (int lc = lck_write_conflict(*cn->file, c.sess->id, set, old, data))
        return eng_reply_code(c, lc, lc == ST_OS_FAILED ? 5 : 0);
    int wb = eng_write_begin(c, cn);
    if (wb == W_PARK)
        return H_PARK;
    if (wb == W_ANSWERED)
        return H_REPLY;
    int status = ST_OK;
    if (st.kind != SCH_DETAIL) {
        rc = sto_update(eng_handle(cn), set, rec, data, master_key(s, set, data), {}, index_keys(s, set, data));
        if (rc == STO_OK)
            rc = fts_written(cn, set, rec, &data);
    } else {
        detail_keys a = keys_of(s, set, old), b = keys_of(s, set, data);
        // Entries for the new chains are made before the update, and those the record leaves are
        // tidied after it, when the old chains no longer count it. Moving the last record from key
        // A to key B thus adds B to an automatic master and then removes A.
        int m = ensure_masters(cn, set, b, moved);
        if (m < 0)
            rc = STO_ERROR;
        else if (m > 0)
            status = m;
        else
            rc = sto_update(eng_handle(cn), set, rec, data, b.keys, b.sorts, index_keys(s, set, data));
        if (rc == STO_OK && status == ST_OK)
            rc = fts_written(cn, set, rec, &data);
        if (rc == STO_OK && status == ST_OK) {
            std::vector<std::pair<int, std::string>> left;
            for (size_t p = 0; p < st.paths.size(); p++)
                if (moved[p])
                    left.push_back({st.paths[p].master, a.keys[p]});
            rc = tidy_automatic(cn, left);
        }
    }
    bool ok = rc == STO_OK && status == ST_OK;
    if (eng_write_end(c, cn, ok) != 0 && ok)
        return eng_reply_code(c, ST_OS_FAILED, 5);
    if (rc != STO_OK)
        return storage_failed(c, cn);
    if (status != ST_OK)
        return eng_reply_code(c, status);
    srv_setpos& pos = op->pos[set];
    if (pos.in_chain && pos.crec == rec && pos.path >= 0) {
        // the record stays the chain position, under its new sort key
        detail_keys b = keys_of(s, set, data);
        // If the record went to another chain, the old sort value and number are kept, so the next
        // chained read goes on in the old chain from where the record used to be.
        if (b.keys[pos.path] == pos.key)
            pos.csort = b.sorts[pos.path];
    }
    record_status(c, op, set, rec, data);
    return H_REPLY;
}

int rec_delete(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    const srv_request& r = *c.req;
    int set = check_set(c, op, true);
    if (set < 0)
        return H_REPLY;
    if (r.mode != 1)
        return eng_reply_code(c, ST_BAD_MODE);
    srv_conn* cn = op->conn;
    const sch_schema& s = cn->file->schema;
    const sch_set& st = s.sets[set];
    if (st.kind == SCH_AUTOMATIC)
        return eng_reply_code(c, ST_AUTOMATIC);
    if (r.has_recno)
        resync(op, set, r.recno);
    int64_t rec = op->pos[set].cur;
    std::string old;
    if (rec <= 0)
        return eng_reply_code(c, ST_NO_RECORD);
    int rc = sto_get(eng_handle(cn), set, rec, &old);
    if (rc == STO_NOTFOUND)
        return eng_reply_code(c, ST_NO_RECORD);
    if (rc != STO_OK)
        return storage_failed(c, cn);
    if (st.kind != SCH_DETAIL) {
        std::string key = master_key(s, set, old)[0];
        // A master entry may not go while a detail record still refers to its key. Detail sets
        // that were not created have no chains and are passed over.
        for (const sch_master_path& mp : st.mpaths) {
            int64_t count = 0, first = 0, last = 0;
            if (!cn->file->created[mp.detail])
                continue;
            if (sto_chain_info(eng_handle(cn), mp.detail, mp.detail_path, key, &count, &first, &last) != STO_OK)
                return storage_failed(c, cn);
            if (count > 0)
                return eng_reply_code(c, ST_HAS_CHAIN);
        }
    }
    // An empty new record stands for the deletion, the mirror image of the empty old one in
    // rec_put.
    if (int lc = lck_write_conflict(*cn->file, c.sess->id, set, old, std::string()))
        return eng_reply_code(c, lc, lc == ST_OS_FAILED ? 5 : 0);
    int wb = eng_write_begin(c, cn);
    if (wb == W_PARK)
        return H_PARK;
    if (wb == W_ANSWERED)
        return H_REPLY;
    // The status words tell the neighbours the record had.
    int32_t w[10] = {};
    // The words are gathered here because the neighbours cannot be asked for once the record is
    // out of its chain, but they are sent only after the write has ended well.
    w[1] = st.reclen;
    w[3] = static_cast<int32_t>(rec);
    if (st.kind == SCH_DETAIL) {
        int p = effective_path(st, op->pos[set]);
        if (p >= 0) {
            detail_keys d = keys_of(s, set, old);
            int64_t prev = 0, next = 0;
            sto_chain_neighbours(eng_handle(cn), set, p, d.keys[p], d.sorts[p], rec, &prev, &next);
            w[7] = static_cast<int32_t>(prev);
            w[9] = static_cast<int32_t>(next);
        }
    } else {
        w[5] = 1;
    }
    rc = sto_delete(eng_handle(cn), set, rec);
    // A null pointer in place of the data says that the record is gone.
    if (rc == STO_OK)
        rc = fts_written(cn, set, rec, nullptr);
    if (rc == STO_OK && st.kind == SCH_DETAIL) {
        detail_keys d = keys_of(s, set, old);
        std::vector<std::pair<int, std::string>> left;
        // The record leaves all its chains, so each path's master is a candidate; tidy_automatic
        // passes over the manual ones and those still in use.
        for (size_t p = 0; p < st.paths.size(); p++)
            left.push_back({st.paths[p].master, d.keys[p]});
        rc = tidy_automatic(cn, left);
    }
    bool ok = rc == STO_OK;
    if (eng_write_end(c, cn, ok) != 0 && ok)
        return eng_reply_code(c, ST_OS_FAILED, 5);
    if (rc != STO_OK)
        return storage_failed(c, cn);
    // The position is left on the deleted record: its number and sort value still mark the place
    // from which serial and chained reads go on.
    eng_status(c, w, true);
    return H_REPLY;
}

int rec_info202(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    int set = r.set - 1;
    if (r.mode != 202)
        return eng_reply_code(c, ST_BAD_MODE);
    // Does not go through check_set, so that the call also works in open mode 13 and for a set
    // that is not created.
    if (set < 0 || set >= static_cast<int>(s.sets.size()) || sch_access(s, c.sess->user, set) == 0)
        return eng_reply_code(c, ST_BAD_PARAM);
    int64_t count = 0, maxrec = 0;
    // For a set that was not created the storage is not asked, and the count is reported as 0.
    if (op->conn->file->created[set] && sto_count(eng_handle(op->conn), set, &count, &maxrec) != STO_OK)
        return storage_failed(c, op->conn);
    const sch_set& st = s.sets[set];
    int32_t w[10] = {};
    w[1] = 32;
    eng_status(c, w, false);
    char name[16];
    sch_name16(st.name, name);
    Buffer_Put_nzstr(c.out, name, 16);
    Buffer_Put_int8(c.out, st.kind);
    Buffer_Put_int16(c.out, st.reclen);
    Buffer_Put_int32(c.out, static_cast<int32_t>(count));
    Buffer_Put_int32(c.out, static_cast<int32_t>(st.capacity));
    return H_REPLY;
}

// ---- scans -------------------------------------------------------------------

namespace {

// Scan requests have a reply form of their own, without the ten status words: the status, a zero
// where scan_open would put the handle, then a text.
int scan_fail(srv_ctx& c, int status, const char* text)
{
    Buffer_Put_int32(c.out, status);
    Buffer_Put_int32(c.out, 0);
    Buffer_Put_str(c.out, text);
    return H_REPLY;
}

// Appends one record's selected elements.
void put_scan_record(srv_ctx& c, const srv_scan& sc, int64_t rec, const std::string& data)
{
    // Writes exactly 4 + recsize bytes, the figure that the size checks and byte counts in
    // rec_scan are built on.
    Buffer_Put_int32(c.out, static_cast<int32_t>(rec));
    for (const srv_scan_elem& e : sc.elems) {
        unsigned char* area = Buffer_Put_bytes(c.out, static_cast<uint32_t>(e.size));
        if (area)
            std::memcpy(area, data.data() + e.offset, e.size);
    }
}

int scan_open(srv_ctx& c)
{
    const srv_request& r = *c.req;
    // Looks the database up directly instead of through eng_find_open, so that an unknown id is
    // answered in the scan reply's form.
    auto it = c.sess->opens.find(r.dbid);
    if (it == c.sess->opens.end())
        return scan_fail(c, ST_BAD_DBID, "bad database id");
    srv_open* op = &it->second;
    const sch_schema& s = op->conn->file->schema;
    int set = r.set - 1;
    if (op->mode == 13 || set < 0 || set >= static_cast<int>(s.sets.size()) ||
        sch_access(s, c.sess->user, set) == 0)
        return scan_fail(c, ST_BAD_PARAM, "bad set");
    if (!op->conn->file->created[set])
        return scan_fail(c, ST_NOT_CREATED, "set not created");
    if (c.sess->scans.size() >= SCAN_MAX_PER_SESSION)
        return scan_fail(c, ST_BAD_PARAM, "too many scans");
    const sch_set& st = s.sets[set];
    srv_scan sc;
    sc.dbid = r.dbid;
    sc.set = set;
    // e numbers single elements across the whole set, so an item with a count of 3 takes three
    // numbers.
    int e = 0;
    for (size_t i = 0; i < st.items.size(); i++) {
        const sch_item& it2 = s.items[st.items[i]];
        for (int k = 0; k < it2.count; k++, e++) {
            int b = e - r.field_offset;
            if (b < 0 || b >= r.field_count)
                continue;
            // Bit b stands for element field_offset + b, lowest bit of a byte first. With an
            // offset of 2, element 11 is b = 9, that is bit 1 of byte 1.
            if (static_cast<unsigned char>(r.data[b / 8]) & (1u << (b % 8))) {
                sc.elems.push_back({st.offsets[i] + k * it2.size, it2.size});
                sc.recsize += it2.size;
            }
        }
    }
    // Tested after the loop because e has become the set's total number of elements only then. The
    // size the client worked out must match too, or it would split the records in the wrong
    // places; nothing has been registered so far.
    if (r.field_offset < 0 || r.field_offset + r.field_count > e || sc.recsize != r.scan_size)
        return scan_fail(c, ST_BAD_PARAM, "bad field selection");
    // The scan is stored by value and remembers the database id, not the open itself, which is
    // looked up again at each use.
    int32_t h = c.sess->next_scan++;
    c.sess->scans[h] = sc;
    Buffer_Put_int32(c.out, 0);
    Buffer_Put_int32(c.out, h);
    return H_REPLY;
}

}  // namespace

int rec_scan(srv_ctx& c)
{
    const srv_request& r = *c.req;
    switch (r.code) {
    case REQ_SCAN_OPEN:
        return scan_open(c);
    case REQ_SCAN_CLOSE:
        if (!c.sess->scans.erase(r.handle))
            return scan_fail(c, ST_BAD_PARAM, "unknown scan");
        Buffer_Put_int32(c.out, 0);
        return H_REPLY;
    case REQ_SCAN_SEQ: {
        auto it = c.sess->scans.find(r.handle);
        if (it == c.sess->scans.end())
            return scan_fail(c, ST_BAD_PARAM, "unknown scan");
        const srv_scan& sc = it->second;
        srv_open& op = c.sess->opens.at(sc.dbid);
        int per = 4 + sc.recsize;
        int32_t block = std::min<int32_t>(r.blocksize, REQ_MAX_FRAME - 1024);
        // The 12 bytes are the three words before the records: next number, count and length. With
        // records of 20 bytes each takes 24, so a block of 4096 holds 170.
        int most = block >= 16 ? (block - 12) / per : 0;
        most = std::min(most, static_cast<int>(SCAN_MAX_RECORDS));
        if (most < 1)
            return scan_fail(c, ST_BAD_PARAM, "data area too small");
        std::vector<std::pair<int64_t, std::string>> recs;
        // recno is the first number wanted, while the storage reads what comes after a number,
        // hence one less. 0 starts at the beginning of the set.
        int64_t after = r.recno > 0 ? r.recno - 1 : 0;
        if (sto_serial_block(eng_handle(op.conn), sc.set, after, most + 1, &recs) != STO_OK)
            return scan_fail(c, ST_OS_FAILED, sto_errmsg(eng_handle(op.conn)));
        int32_t next = 0;
        if (static_cast<int>(recs.size()) > most) {
            // The surplus record is not sent; its number tells the client which recno to ask for
            // next. 0 means the set is finished.
            next = static_cast<int32_t>(recs[most].first);
            recs.resize(most);
        }
        Buffer_Put_int32(c.out, 0);
        Buffer_Put_align(c.out, 4);
        Buffer_Put_int32(c.out, next);
        Buffer_Put_int32(c.out, static_cast<int32_t>(recs.size()));
        Buffer_Put_int32(c.out, static_cast<int32_t>(recs.size() * per));
        for (auto& [rec, data] : recs)
            put_scan_record(c, sc, rec, data);
        return H_REPLY;
    }
    case REQ_SCAN_REC: {
        // Pointers into the session's scans stay valid here, since this request neither adds nor
        // removes a scan.
        std::vector<const srv_scan*> ctx;
        for (int32_t h : r.handles) {
            auto it = c.sess->scans.find(h);
            if (it == c.sess->scans.end())
                return scan_fail(c, ST_BAD_PARAM, "unknown scan");
            ctx.push_back(&it->second);
        }
        // Record numbers are dealt out to the contexts in turn, number k belonging to context k
        // modulo their count. The size is checked for the case that all records exist, before any
        // is read.
        int64_t bytes = 12;
        for (size_t k = 0; k < r.recnos.size(); k++)
            bytes += 4 + ctx[k % ctx.size()]->recsize;
        if (bytes > r.blocksize || bytes > REQ_MAX_FRAME - 1024)
            return scan_fail(c, ST_BAD_PARAM, "data area too small");
        struct got {
            int64_t rec;
            std::string data;
        };
        // The numbers of each context are read in one block: a round trip
        // of the client is one storage read per context, not one per record.
        std::vector<got> recs(r.recnos.size());
        std::vector<int64_t> want;
        std::vector<sto_got> have;
        // With two contexts and five numbers, context 0 reads numbers 0, 2 and 4 of the list and
        // context 1 reads 1 and 3. Contexts beyond the end of the list have nothing to read.
        for (size_t j = 0; j < ctx.size() && j < r.recnos.size(); j++) {
            const srv_scan& sc = *ctx[j];
            srv_open& op = c.sess->opens.at(sc.dbid);
            want.clear();
            for (size_t k = j; k < r.recnos.size(); k += ctx.size())
                want.push_back(r.recnos[k]);
            if (sto_get_block(eng_handle(op.conn), sc.set, want, &have) != STO_OK)
                return scan_fail(c, ST_OS_FAILED, sto_errmsg(eng_handle(op.conn)));
            // have answers want entry by entry, so i runs along the block while k jumps to the
            // places in the request, which puts the results back into the client's order.
            for (size_t k = j, i = 0; k < r.recnos.size(); k += ctx.size(), i++) {
                recs[k].rec = have[i].found ? r.recnos[k] : 0;
                recs[k].data = std::move(have[i].data);
            }
        }
        int64_t body = 0;
        // The true length can be smaller than the one checked above, because a record that was not
        // found takes just its 4-byte number.
        for (size_t k = 0; k < recs.size(); k++)
            body += 4 + (recs[k].rec ? ctx[k % ctx.size()]->recsize : 0);
        Buffer_Put_int32(c.out, 0);
        Buffer_Put_align(c.out, 4);
        Buffer_Put_int32(c.out, 0);
        Buffer_Put_int32(c.out, static_cast<int32_t>(recs.size()));
        Buffer_Put_int32(c.out, static_cast<int32_t>(body));
        for (size_t k = 0; k < recs.size(); k++) {
            const srv_scan& sc = *ctx[k % ctx.size()];
            // A missing record is sent as the number 0 without data, so the answers stay in step
            // with the numbers asked for.
            if (recs[k].rec)
                put_scan_record(c, sc, recs[k].rec, recs[k].data);
            else
                Buffer_Put_int32(c.out, 0);
        }
        return H_REPLY;
    }
    }
    c.fail = "unknown request";
    return H_FAIL;
}

// Makes the ordering used inside this file available under a name with external linkage, so that
// keys built elsewhere compare correctly with the stored ones.
std::string rec_order_key(const sch_item& it, const std::string& v) { return order_key(it, v); }

// The same for the upper bound of a prefix range; false again means that the range is open at the
// top.
bool rec_prefix_end(const std::string& prefix, std::string* out) { return prefix_end(prefix, out); }
