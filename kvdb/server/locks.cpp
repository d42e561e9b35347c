// Locks of the database engine: whole databases, sets and entries given by
// descriptors, exclusive (modes 1 to 6) or shared (11 to 16), waiting
// (odd modes) or not (even modes).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine_int.h"
#include "typeutils.h"

namespace {

// Compares two values of an item by its type.
int cmp_value(const sch_item& it, const std::string& a, const std::string& b)
{
    // Typed comparison needs both values at the item's full size. Shorter text values, which
    // parse_descs lets through, are compared over the common length only, so "AB" equals "ABCD"
    // here and a lock on "AB" covers all values starting with it.
    size_t n = std::min(a.size(), b.size());
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(a.data());
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(b.data());
    if (a.size() == b.size() && static_cast<int>(n) == it.size) {
        switch (it.type) {
        case 'I': return tu_cmp_int(pa, pb, static_cast<int>(n));
        case 'K': return tu_cmp_uint(pa, pb, static_cast<int>(n));
        case 'E': return tu_cmp_real(pa, pb, static_cast<int>(n));
        case 'P': return tu_cmp_packed(pa, pb, static_cast<int>(n));
        case 'Z': return tu_cmp_zoned(pa, pb, static_cast<int>(n));
        }
    }
    // text: the shorter value compares as a prefix
    return std::memcmp(pa, pb, n);
}

// The record's value v is the left side, so '<' means v is at most the descriptor's value and '>'
// means at least; both ends are inclusive. With op '<' and value 10, a v of 10 gives r = 0 and
// matches, a v of 11 does not.
bool desc_matches(const sch_item& it, const srv_desc& d, const std::string& v)
{
    int r = cmp_value(it, v, d.value);
    return d.op == '=' ? r == 0 : d.op == '<' ? r <= 0 : r >= 0;
}

// Whether two descriptors can cover one entry.
bool desc_overlap(const sch_schema& s, const srv_desc& a, const srv_desc& b)
{
    // A negative set stands for all sets, so only two different real sets rule an overlap out.
    if (a.set >= 0 && b.set >= 0 && a.set != b.set)
        return false;
    // A negative item covers whole entries. Conditions on two different items can both hold for
    // one entry, so they have to count as overlapping although no values are compared.
    if (a.item < 0 || b.item < 0 || a.item != b.item)
        return true;
    const sch_item& it = s.items[a.item];
    if (a.op == '=' && b.op == '=')
        return cmp_value(it, a.value, b.value) == 0;
    // With one side fixed to a single value, the question is whether that value lies in the other
    // side's range.
    if (a.op == '=')
        return desc_matches(it, b, a.value);
    if (b.op == '=')
        return desc_matches(it, a, b.value);
    // Two ranges open in the same direction share values whatever their bounds: up to 5 and up to
    // 9 meet at 5 and below.
    if (a.op == b.op)
        return true;
    // one range up to a value, the other from a value
    const srv_desc& up = a.op == '<' ? a : b;
    const srv_desc& from = a.op == '<' ? b : a;
    // Both bounds are inclusive: from 10 and up to 10 meet at 10, while from 11 and up to 10 leave
    // nothing in common.
    return cmp_value(it, from.value, up.value) <= 0;
}

// Kind 0 is a lock on the whole database, 1 on a set, 2 on entries given by descriptors. The test
// is symmetric and looks at coverage alone; the caller decides about sessions and shared locks.
bool lock_overlap(const sch_schema& s, const srv_lock& a, const srv_lock& b)
{
    if (a.kind == 0 || b.kind == 0)
        return true;
    if (a.kind == 1 && b.kind == 1)
        return a.set < 0 || b.set < 0 || a.set == b.set;
    // A set lock meets an entry lock as soon as one descriptor names that set or all sets; the
    // descriptor's item and value play no part, because the set lock covers every entry.
    if (a.kind == 1 || b.kind == 1) {
        const srv_lock& sl = a.kind == 1 ? a : b;
        const srv_lock& el = a.kind == 1 ? b : a;
        for (const srv_desc& d : el.descs)
            if (sl.set < 0 || d.set < 0 || d.set == sl.set)
                return true;
        return false;
    }
    for (const srv_desc& x : a.descs)
        for (const srv_desc& y : b.descs)
            if (desc_overlap(s, x, y))
                return true;
    return false;
}

// Status of a refused lock by what it runs into.
int conflict_status(const srv_lock& want, const srv_lock& held)
{
    // The cases run from the widest lock to the narrowest, so the last line is reached only when
    // the held lock is on entries and the wanted one is on a set or on entries.
    if (held.kind == 0 || want.kind == 0)
        return ST_DB_LOCKED;
    if (held.kind == 1)
        return ST_SET_LOCKED;
    return want.kind == 1 ? ST_ENTRIES_LOCKED : ST_ALREADY_LOCKED;
}

// Reads the descriptor list of a lock request. 0 or a status.
int parse_descs(const sch_schema& s, const std::string& obj, std::vector<srv_desc>* out)
{
    // The list starts with a 4-byte count of the bytes that follow. Each descriptor then has its
    // length at offset 0, the set at 4, the item at 20, the operator at 36 and the value from 38
    // on. The length checks below come before the reads they cover, so keep them in that order.
    if (obj.size() < 4)
        return ST_DESC_BAD;
    int32_t total;
    std::memcpy(&total, obj.data(), 4);
    if (total < 0 || static_cast<size_t>(total) > obj.size() - 4)
        return ST_DESC_BAD;
    size_t at = 4, end = 4 + static_cast<size_t>(total);
    while (at + 4 <= end) {
        int32_t d;
        std::memcpy(&d, obj.data() + at, 4);
        // A zero length ends the list before the stated total is used up.
        if (d == 0)
            break;
        // Since at + 4 <= end holds here, end - at cannot wrap, and a descriptor that passes lies
        // wholly inside the list.
        if (d < 0 || static_cast<size_t>(d) > end - at)
            return ST_DESC_BAD;
        if (d < 20)
            return ST_DESC_SHORT;
        const char* p = obj.data() + at;
        srv_desc x;
        // "@" and blanks for all sets (a number 64 has zero bytes after
        // its "@" byte)
        if (p[4] == '@' && p[5] == ' ') {
            x.set = -1;
        } else {
            int32_t n;
            std::memcpy(&n, p + 4, 4);
            if (n < 1 || n > static_cast<int32_t>(s.sets.size()))
                return ST_DESC_SET;
            // Set and item numbers count from 1 in the request and from 0 in the schema vectors.
            x.set = n - 1;
        }
        // A descriptor of exactly 20 bytes names a set and nothing more; x.item then keeps its
        // initial value, as it does for an "@" item.
        if (d > 20) {
            if (d < 36)
                return ST_DESC_BAD;
            if (p[20] == '@' && p[21] == ' ') {
                if (d != 36)
                    return ST_DESC_BAD;
            } else {
                int32_t n;
                std::memcpy(&n, p + 20, 4);
                if (n < 1 || n > static_cast<int32_t>(s.items.size()))
                    return ST_DESC_ITEM;
                x.item = n - 1;
                const sch_item& it = s.items[x.item];
                // An item must belong to the set named beside it. With all sets there is no single
                // set to check against, and lck_write_conflict passes over sets that lack the
                // item.
                if (x.set >= 0 && sch_item_pos(s.sets[x.set], x.item) < 0)
                    return ST_DESC_ITEM;
                if (it.count != 1)
                    return ST_DESC_COMPOUND;
                if (d < 38)
                    return ST_DESC_RELOP;
                char a = p[36], b = p[37];
                std::string op{static_cast<char>(std::toupper(static_cast<unsigned char>(a))),
                               static_cast<char>(std::toupper(static_cast<unsigned char>(b)))};
                // Letters were raised to upper case above, so "le" works like "LE". The three
                // forms of each relation shrink to the single characters '=', '<' and '>' that
                // desc_matches and encode_lock use.
                if (op == "= " || op == " =" || op == "EQ")
                    x.op = '=';
                else if (op == "<=" || op == "LE")
                    x.op = '<';
                else if (op == ">=" || op == "GE")
                    x.op = '>';
                else
                    return ST_DESC_RELOP;
                x.value.assign(p + 38, d - 38);
                bool text = it.type == 'X' || it.type == 'U' || it.type == 'B';
                // Text may be shorter than the item but not empty, and then works as a prefix. The
                // other types need the exact size, because cmp_value picks the typed comparison
                // only at full size.
                if (text ? x.value.empty() || static_cast<int>(x.value.size()) > it.size
                         : static_cast<int>(x.value.size()) != it.size)
                    return ST_DESC_NUMLEN;
                // Values are compared byte by byte later, so "smith" and "SMITH" collide as locks
                // only because both are stored in upper case.
                if (it.type == 'U')
                    for (char& ch : x.value)
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
        out->push_back(x);
        // Descriptors start on 4-byte steps from the first one: a 4-byte value gives a length of
        // 42, and the next descriptor begins 44 bytes on.
        at += (static_cast<size_t>(d) + 3) & ~static_cast<size_t>(3);
    }
    // An empty list is refused, since a lock of kind 2 without descriptors would cover nothing.
    return out->empty() ? ST_DESC_BAD : 0;
}

// Descriptors are compared in order, so the same ones listed in another order make a different
// lock. Session and open are not compared; lck_unlock checks those itself.
bool lock_equal(const srv_lock& a, const srv_lock& b)
{
    if (a.kind != b.kind || a.shared != b.shared || a.set != b.set || a.descs.size() != b.descs.size())
        return false;
    for (size_t i = 0; i < a.descs.size(); i++) {
        const srv_desc &x = a.descs[i], &y = b.descs[i];
        if (x.set != y.set || x.item != y.item || x.op != y.op || x.value != y.value)
            return false;
    }
    return true;
}

// The lock a request asks for; 0 or a status.
int request_lock(srv_ctx& c, srv_open* op, srv_lock* l)
{
    const srv_request& r = *c.req;
    const sch_schema& s = op->conn->file->schema;
    // Mode 14, for example, gives base 4, hence a shared lock of kind (4 - 1) / 2 = 1, a set.
    // Whether the mode waits is left out of the lock, and lck_lock reads it from the request.
    int base = r.mode > 10 ? r.mode - 10 : r.mode;
    if (r.mode < 1 || r.mode > 16 || base < 1 || base > 6 || (r.mode > 6 && r.mode < 11))
        return ST_BAD_MODE;
    // An open in mode 13 can neither lock nor unlock, as both requests come through here.
    if (op->mode == 13)
        return ST_BAD_MODE;
    l->sid = c.sess->id;
    l->dbid = op->dbid;
    l->shared = r.mode > 10;
    l->kind = (base - 1) / 2;
    if (l->kind == 1) {
        // A set the user has no access to gets the same answer as a number out of range.
        if (r.set < 1 || r.set > static_cast<int>(s.sets.size()) || sch_access(s, c.sess->user, r.set - 1) == 0)
            return ST_BAD_PARAM;
        l->set = r.set - 1;
    } else if (l->kind == 2) {
        int rc = parse_descs(s, r.data, &l->descs);
        if (rc)
            return rc;
    }
    return 0;
}

// ---- locks shared with other servers -----------------------------------------
//
// Where several servers keep one database, each lock a session takes is
// also written to the storage, and every check looks at the locks of the
// other servers' sessions too. Those count as held by session 0, which is
// no session of this server.

void put32(std::string* b, int32_t v) { b->append(reinterpret_cast<const char*>(&v), 4); }

// On a short buffer nothing is read and the position stays put, so *at never passes the end of b;
// decode_lock relies on that when it subtracts.
bool get32(const std::string& b, size_t* at, int32_t* v)
{
    if (*at + 4 > b.size())
        return false;
    std::memcpy(v, b.data() + *at, 4);
    *at += 4;
    return true;
}

// The layout is four 32-bit numbers (kind, shared, set, descriptor count), then four more per
// descriptor followed by its value bytes. An exclusive lock on set index 2 is thus the 16 bytes of
// 1, 0, 2, 0. The numbers are in the machine's byte order. Session and open travel beside the body
// in sto_lock. Any change here must be matched in decode_lock.
std::string encode_lock(const srv_lock& l)
{
    std::string b;
    put32(&b, l.kind);
    put32(&b, l.shared ? 1 : 0);
    put32(&b, l.set);
    put32(&b, static_cast<int32_t>(l.descs.size()));
    for (const srv_desc& d : l.descs) {
        put32(&b, d.set);
        put32(&b, d.item);
        put32(&b, d.op);
        put32(&b, static_cast<int32_t>(d.value.size()));
        b += d.value;
    }
    return b;
}

// Reads a lock another server wrote; false when it makes no sense for
// this schema (it is then left out).
bool decode_lock(const sch_schema& s, const std::string& b, srv_lock* l)
{
    size_t at = 0;
    int32_t kind, shared, set, n;
    if (!get32(b, &at, &kind) || !get32(b, &at, &shared) || !get32(b, &at, &set) || !get32(b, &at, &n))
        return false;
    int nsets = static_cast<int>(s.sets.size()), nitems = static_cast<int>(s.items.size());
    // These bounds are what allow the overlap tests to index s.sets and s.items without checking
    // again; -1 stays valid as "all".
    if (kind < 0 || kind > 2 || set < -1 || set >= nsets || n < 0 || n > 4096)
        return false;
    l->kind = kind;
    l->shared = shared != 0;
    l->set = set;
    for (int32_t i = 0; i < n; i++) {
        srv_desc d;
        int32_t dset, item, op, len;
        if (!get32(b, &at, &dset) || !get32(b, &at, &item) || !get32(b, &at, &op) || !get32(b, &at, &len))
            return false;
        // The length is tested for being negative before the cast to size_t, which would turn it
        // into a huge number. The operator matters only when an item is named.
        if (dset < -1 || dset >= nsets || item < -1 || item >= nitems || len < 0 ||
            static_cast<size_t>(len) > b.size() - at || (item >= 0 && op != '=' && op != '<' && op != '>'))
            return false;
        d.set = dset;
        d.item = item;
        d.op = static_cast<char>(op);
        d.value = b.substr(at, len);
        at += len;
        l->descs.push_back(std::move(d));
    }
    return true;
}

// The locks of the other servers' sessions; false when the storage
// failed.
bool foreign_locks(const srv_dbfile& f, std::vector<srv_lock>* out)
{
    // Without a shared lock storage there are no other servers, which is success with nothing
    // added. Rows are appended to *out, so lck_write_conflict can pass a list that already holds
    // this server's locks.
    if (!f.lockdb)
        return true;
    std::vector<sto_lock> rows;
    if (sto_locks_list(f.lockdb, &rows) != STO_OK) {
        std::fprintf(stderr, "corvdbd: locks of %s: %s\n", f.path.c_str(), sto_errmsg(f.lockdb));
        return false;
    }
    for (const sto_lock& r : rows) {
        srv_lock l;
        if (!decode_lock(f.schema, r.body, &l))
            continue;
        l.sid = 0;
        l.dbid = r.dbid;
        // As sid is 0 for all of these, owner and osid keep the real holder, which lck_lock needs
        // for writing down whom a session waits for.
        l.owner = r.owner;
        l.osid = r.sid;
        out->push_back(std::move(l));
    }
    return true;
}

// Row 0 means the lock was never written to the storage. A failed drop is only logged, and the
// callers remove the lock from memory all the same.
void drop_row(srv_dbfile& f, const srv_lock& l)
{
    if (f.lockdb && l.row != 0 && sto_lock_drop(f.lockdb, l.row) != STO_OK)
        std::fprintf(stderr, "corvdbd: unlock in %s: %s\n", f.path.c_str(), sto_errmsg(f.lockdb));
}

}  // namespace

// A parked request has left no lock behind, so a later try runs through all the checks again from
// the start.
int lck_lock(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    srv_lock want;
    if (int rc = request_lock(c, op, &want))
        return eng_reply_code(c, rc);
    srv_dbfile& f = *op->conn->file;
    const sch_schema& s = f.schema;
    std::vector<srv_lock> others;
    if (f.lockdb) {
        // Reading the others' locks and adding this one happen between begin and end, so that two
        // servers cannot both find the way free and both take it. Each return after a successful
        // begin must go through sto_locks_end.
        int rc = sto_locks_begin(f.lockdb);
        if (rc == STO_BUSY)
            return H_PARK;  // another server is taking a lock: soon again
        if (rc != STO_OK || !foreign_locks(f, &others)) {
            if (rc == STO_OK)
                sto_locks_end(f.lockdb, false);
            std::fprintf(stderr, "corvdbd: lock in %s: %s\n", f.path.c_str(), sto_errmsg(f.lockdb));
            return eng_reply_code(c, ST_OS_FAILED, 5);
        }
    }
    int status = 0;
    std::vector<sto_wait> on;
    for (const std::vector<srv_lock>* list : {&f.locks, &others})
        for (const srv_lock& h : *list) {
            // A session's own locks never stand in its way, not even those of another open, and
            // two shared locks go together.
            if (h.sid == want.sid || (h.shared && want.shared) || !lock_overlap(s, want, h))
                continue;
            // The first conflict sets the status, with this server's locks looked at first. The
            // loop still goes on, because the deadlock check needs every holder that is waited
            // for.
            if (!status)
                status = conflict_status(want, h);
            c.waits.insert(h.sid);
            sto_wait w;
            w.owner = h.sid == 0 ? h.owner : 0;
            w.sid = h.sid == 0 ? h.osid : h.sid;
            on.push_back(w);
        }
    if (f.lockdb) {
        sto_lock row;
        row.sid = want.sid;
        row.dbid = want.dbid;
        row.body = encode_lock(want);
        // The row is added only when nothing conflicts, and want.row then takes the number by
        // which drop_row later removes it.
        bool ok = status != 0 || sto_lock_add(f.lockdb, row, &want.row) == STO_OK;
        // A session that waits writes down whom for, so that a wait in a
        // cycle through other servers is found as a deadlock (a cycle here
        // alone the engine finds itself).
        bool waits = status != 0 && c.req->mode % 2 == 1 && !eng_deadlock(c.srv, want.sid, c.waits);
        // Waits written by an earlier try must be replaced too: once the lock is granted or
        // waiting has ended, an empty list takes their place.
        bool write = waits || f.waits_written.count(want.sid);
        bool deadlock = false;
        if (ok && write) {
            bool cycle = false;
            ok = sto_waits_set(f.lockdb, want.sid, waits ? on : std::vector<sto_wait>(), &cycle) == STO_OK;
            // The session that closes the cycle gives way: its waits are taken back before it gets
            // the deadlock answer, so the others are not held up by them.
            if (ok && cycle) {
                deadlock = true;
                ok = sto_waits_set(f.lockdb, want.sid, {}, &cycle) == STO_OK;
            }
            if (waits && !deadlock)
                f.waits_written.insert(want.sid);
            else
                f.waits_written.erase(want.sid);
        }
        // The changes are kept only if a lock was added or waits were written. A refused request
        // without waiting, such as mode 4 against a held set, ends with false.
        if (sto_locks_end(f.lockdb, ok && (status == 0 || write)) != STO_OK)
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "corvdbd: lock in %s: %s\n", f.path.c_str(), sto_errmsg(f.lockdb));
            return eng_reply_code(c, ST_OS_FAILED, 5);
        }
        if (deadlock)
            return eng_reply_code(c, ST_DEADLOCK);
    }
    if (status) {
        if (c.req->mode % 2 == 0)
            return eng_reply_code(c, status);
        return H_PARK;
    }
    // The lock enters memory only after the storage has accepted it. Asking twice stores it twice,
    // and lck_unlock drops all equal ones together.
    f.locks.push_back(want);
    return eng_reply_code(c, ST_OK);
}

int lck_unlock(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    srv_lock want;
    if (int rc = request_lock(c, op, &want))
        return eng_reply_code(c, rc);
    srv_dbfile& f = *op->conn->file;
    // Database modes release everything the open holds; the others the
    // locks equal to the one described.
    for (auto it = f.locks.begin(); it != f.locks.end();) {
        // Only locks taken through the same open are considered, so a second open of the session
        // keeps its own.
        bool mine = it->sid == want.sid && it->dbid == want.dbid;
        // A set unlock ignores shared or exclusive: mode 4 also ends a lock taken with mode 13.
        // Entry locks must match in full, including that flag and the descriptor order.
        bool drop = mine && (want.kind == 0 || lock_equal(*it, want) ||
                             (want.kind == 1 && it->kind == 1 && it->set == want.set));
        if (drop)
            drop_row(f, *it);
        it = drop ? f.locks.erase(it) : std::next(it);
    }
    // This and the ST_OK answer come whether or not a lock matched.
    c.srv->wake_again = true;
    return eng_reply_code(c, ST_OK);
}

// Returns 0 when no other session's lock covers the write. The shared flag is not looked at, so a
// shared lock of another session stops writes as well.
int lck_write_conflict(const srv_dbfile& f, int sid, int set, const std::string& before,
                       const std::string& after)
{
    const sch_schema& s = f.schema;
    const sch_set& st = s.sets[set];
    // this server's locks, then the other servers'
    std::vector<srv_lock> all = f.locks;
    if (!foreign_locks(f, &all))
        return ST_OS_FAILED;
    for (const srv_lock& h : all) {
        if (h.sid == sid)
            continue;
        if (h.kind == 0 || (h.kind == 1 && (h.set < 0 || h.set == set)))
            return ST_LOCK_CONFLICT;
        if (h.kind != 2)
            continue;
        for (const srv_desc& d : h.descs) {
            if (d.set >= 0 && d.set != set)
                continue;
            if (d.item < 0)
                return ST_LOCK_CONFLICT;
            int pos = sch_item_pos(st, d.item);
            if (pos < 0)
                continue;
            const sch_item& it = s.items[d.item];
            // Both states count: with a lock on value 5, changing 5 to 7 conflicts through the old
            // record and 7 to 5 through the new one. An empty string means there is no such state,
            // and a non-empty one must reach at least to the item's offset.
            for (const std::string* rec : {&before, &after}) {
                if (rec->empty())
                    continue;
                std::string v = rec->substr(st.offsets[pos], it.size);
                if (desc_matches(it, d, v))
                    return ST_LOCK_CONFLICT;
            }
        }
    }
    return 0;
}

void lck_release(srv_dbfile& f, int sid, int dbid)
{
    // erase returns 1 only if lck_lock had written waits for this session, so the storage is not
    // touched otherwise. The waits go whichever open is being released.
    if (f.waits_written.erase(sid) && sto_waits_clear(f.lockdb, sid) != STO_OK)
        std::fprintf(stderr, "corvdbd: waits in %s: %s\n", f.path.c_str(), sto_errmsg(f.lockdb));
    for (auto it = f.locks.begin(); it != f.locks.end();) {
        // A dbid of 0 releases the locks of all the session's opens.
        bool drop = it->sid == sid && (dbid == 0 || it->dbid == dbid);
        if (drop)
            drop_row(f, *it);
        it = drop ? f.locks.erase(it) : std::next(it);
    }
}
