// Database statements: the record access statements DBFIND, DBGET, DBPUT,
// DBUPDATE, DBDELETE, DBLOCK and DBUNLOCK.
//
// Each takes base$, a set or qualifier, a mode and a status array,
// prepares what the client call expects in the shared record buffer
// (search keys in the item's binary form, lock descriptors, records packed
// from USE lists), makes the call and completes the status array.
#include "image.h"

#include "errcodes.h"
#include "heap.h"
#include "idbapi.h"
#include "idbschema.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "sutil.h"

#include <cstdlib>
#include <cstring>

namespace {

// State shared by one statement. head fills it; fail and done later take the status array, proc
// and mode from it, so a handler that changes mode also changes what the status array is completed
// with.
struct stmt {
    RES base;
    RES_ARR st;
    // Null when base$ names no open database. Each handler tests it before its first client call.
    db_entry* e;
    int mode;
    int proc;
};

// base$, the set (or qualifier) operand and the mode; the status array.
void head(stmt* s, RES* set, int proc)
{
    RES md, sa;
    s->proc = proc;
    xpxa_eval(&s->base);
    xpxa_eval(set);
    xpxa_eval(&md);
    s->mode = db_int(&md);
    // The status array is checked before base$ is looked up, so a bad database index already has a
    // place to be reported. A null entry is not reported here: the handler does that after
    // evaluating its remaining operands.
    xpxa_eval(&sa);
    db_status_arg(&sa, &s->st);
    s->e = db_ref(&s->base, nullptr);
}

void fail(stmt* s, int code)
{
    db_local_status(&s->st, code, s->proc, s->mode);
}

void done(stmt* s, const int32_t* cs)
{
    db_set_status(&s->st, cs, s->proc, s->mode);
}

// The set's position through DBINFO 201; false after completing the
// status with the client's failure.
bool resolve_set(stmt* s, const char* q, int* set)
{
    idb_status cs{};
    // A one-based set number whose sign is dropped: both 3 and -3 give position 2 in the schema's
    // sets.
    int32_t n = 0;
    if (idb_info_nolen(s->e->dbid, q, 201, cs, &n) != 0) {
        done(s, cs);
        return false;
    }
    *set = std::abs(n) - 1;
    return true;
}

// Copies n bytes into a string variable; its length grows to n.
void put_string(RES* b, const uint8_t* data, int n)
{
    // The callers have compared plen with the size they write, so n fits the dimensioned string.
    KV_ASSERT(n <= b->v.s.plen);
    std::memcpy(res_chars(b), data, (size_t)n);
    // The variable's first cell holds the current length of the whole string. For a substring at
    // offset 10, writing 20 bytes raises it to at least 30; a longer string keeps its length, so
    // the text behind the substring survives.
    MEMTYPE* lenp = memory + b->v.s.cell;
    if ((int32_t)*lenp < b->v.s.bofs + n)
        *lenp = (MEMTYPE)(b->v.s.bofs + n);
    b->v.s.len = b->v.s.len < n ? n : b->v.s.len;
}

// A counted string argument (int32 length, bytes) in the record buffer;
// false when it is no string or too long.
bool counted(const RES* v)
{
    // Four bytes go to the length, so at most 5116 characters fit. "ABC" becomes the int32 3 with
    // the three characters from offset 4 on.
    if (!db_is_str(v) || v->v.s.len > DB_RECBUF - 4)
        return false;
    int32_t n = v->v.s.len;
    std::memcpy(db_recbuf, &n, 4);
    std::memcpy(db_recbuf + 4, res_chars(v), (size_t)n);
    return true;
}

// Whether item position it is a search item of the detail set.
bool search_item(const idb_global* g, int set, int it)
{
    // A path's search field is a position in the set's own item list, and that list holds schema
    // item positions, so it takes both lookups to reach a value comparable with it.
    const idb_set& s = g->sets[(size_t)set];
    for (const idb_path& p : s.paths)
        if (s.items[(size_t)p.search] == it)
            return true;
    return false;
}

}  // namespace

// The name is tried as an index, then as a data item, and in some modes as a full-text field. What
// it turns out to be decides how the argument is encoded into db_recbuf for idb_find.
int xdbfind(int)
{
    stmt s;
    RES set, item, arg;
    head(&s, &set, P_DBFIND);
    xpxa_eval(&item);
    xpxa_eval(&arg);
    if (!s.e) {
        fail(&s, S_BADID);
        return 0;
    }
    char sq[16], iq[16];
    set_qual(&set, sq);
    int sp;
    if (!resolve_set(&s, sq, &sp))
        return 0;
    set_qual(&item, iq);
    const idb_global* g = s.e->global;
    idb_status cs{};
    int32_t ans[64];
    // An index of that name comes first, then a data item.
    bool index = idb_info_nolen(s.e->dbid, iq, 501, cs, ans) == 0;
    int32_t idx = index ? ans[0] : 0;
    bool data = !index && idb_info_nolen(s.e->dbid, iq, 101, cs, ans) == 0;
    // Full-text search: the item names a full-text field of the set.
    bool fts_mode = (s.mode >= 12 && s.mode <= 15) || s.mode == 20 || s.mode == 21;
    // Mode 1 with a name that is neither index nor item may still mean a full-text field. The 511
    // lookup takes the one-based set number and the 16-byte name as one 20-byte qualifier. If it
    // fails, the ordinary index and item handling goes on.
    if ((s.mode == 1 && !data && !index) || fts_mode) {
        uint8_t pair[20];
        int32_t setno = sp + 1;
        std::memcpy(pair, &setno, 4);
        std::memcpy(pair + 4, iq, 16);
        if (idb_info_nolen(s.e->dbid, pair, 511, cs, ans) == 0) {
            if (s.mode == 1)
                s.mode = 12;
            if (!counted(&arg)) {
                fail(&s, 53);
                return 0;
            }
            idb_find(s.e->dbid, sq, s.mode, cs, iq, db_recbuf);
            done(&s, cs);
            return 0;
        }
    }
    if (!index) {
        // cs still holds the last failed lookup: the 511 one if it was tried, otherwise the 101
        // one.
        if (!data) {
            done(&s, cs);
            return 0;
        }
        int it = ans[0] - 1;
        const idb_set& st = g->sets[(size_t)sp];
        // A detail set ('D') accepts any of its search items. Other sets accept only their key
        // item, and only in modes 6 and 7. A negative key_pos is refused before it can index the
        // item list.
        if (st.type == 'D') {
            if (!search_item(g, sp, it)) {
                fail(&s, -52);
                return 0;
            }
        } else {
            if (s.mode != 6 && s.mode != 7) {
                fail(&s, S_BAD);
                return 0;
            }
            if (st.key_pos < 0 || st.items[(size_t)st.key_pos] != it) {
                fail(&s, -52);
                return 0;
            }
        }
        // Modes 6 and 7 pass the argument as counted text. The others need the item's binary form,
        // whose full size is multiplied in 64 bits and must fit the record buffer.
        if (s.mode == 6 || s.mode == 7) {
            if (!counted(&arg)) {
                fail(&s, 53);
                return 0;
            }
        } else {
            const idb_item& ii = g->items[(size_t)it];
            if ((int64_t)ii.size * ii.count > DB_RECBUF || get_item_valp(g, it, &arg, db_recbuf) != 0) {
                fail(&s, 53);
                return 0;
            }
        }
    } else if (s.mode >= 4 && s.mode <= 7) {
        // With an index, modes 4 to 7 send the string unchanged; the other modes build the key in
        // get_iitem_valp, which checks it against the key segments.
        if (!counted(&arg)) {
            fail(&s, 53);
            return 0;
        }
    } else if (get_iitem_valp(g, idx - 1, &arg, db_recbuf, DB_RECBUF) != 0) {
        fail(&s, 53);
        return 0;
    }
    idb_find(s.e->dbid, sq, s.mode, cs, iq, db_recbuf);
    done(&s, cs);
    return 0;
}

// The record is read into db_recbuf and reaches buffer$ and the USE variables only when the client
// reports success, so a failed read leaves both unchanged.
int xdbget(int)
{
    stmt s;
    RES set, list, buf, arg;
    head(&s, &set, P_DBGET);
    xpxa_eval(&list);
    xpxa_eval(&buf);
    xpxa_eval(&arg);
    if (!s.e) {
        fail(&s, S_BADID);
        return 0;
    }
    char sq[16];
    set_qual(&set, sq);
    int sp;
    if (!resolve_set(&s, sq, &sp))
        return 0;
    const idb_global* g = s.e->global;
    const idb_set& st = g->sets[(size_t)sp];
    if (buf.v.s.plen < st.reclen) {
        fail(&s, S_BUFFER);
        return 0;
    }
    if (int r = db_list_arg(&list)) {
        fail(&s, r);
        return 0;
    }
    idb_status cs{};
    // Declared outside the switch because argp still points here when idb_get runs.
    int32_t key[2] = {0, 0};
    const void* argp = nullptr;
    switch (s.mode) {
    case 4: case 12: case 13: case 22: case 23:
        if (db_is_str(&arg)) {
            fail(&s, 53);
            return 0;
        }
        key[0] = db_int(&arg);
        argp = key;
        break;
    case 7: {
        if (st.type == 'D') {
            fail(&s, S_BADMODE);
            return 0;
        }
        int32_t two[2];
        int32_t setno = sp + 1;
        if (idb_info_nolen(s.e->dbid, &setno, 302, cs, two) != 0) {
            done(&s, cs);
            return 0;
        }
        int it = two[0] - 1;
        // The key cannot go into db_recbuf, which idb_get receives as its output while argp is its
        // input. Static storage also keeps the key alive after this block ends.
        static uint8_t keybuf[DB_RECBUF];
        const idb_item& ii = g->items[(size_t)it];
        if ((int64_t)ii.size * ii.count > DB_RECBUF || get_item_valp(g, it, &arg, keybuf) != 0) {
            fail(&s, 53);
            return 0;
        }
        argp = keybuf;
        break;
    }
    }
    idb_get(s.e->dbid, sq, s.mode, cs, "@", db_recbuf, argp);
    // These modes leave buffer$ and the USE variables as they were, even on success.
    bool no_record = (s.mode >= 11 && s.mode <= 13) || (s.mode >= 21 && s.mode <= 23);
    if (cs[0] == 0 && !no_record) {
        // The length word comes from the server: never more than the
        // record and the room of buffer$.
        int n = cs[1];
        if (n < 0 || n > st.reclen)
            n = st.reclen;
        if (n > buf.v.s.plen)
            n = buf.v.s.plen;
        ass_sval(&buf, (const char*)db_recbuf, n);
        use_unpack(s.e, sp, db_recbuf);
    }
    done(&s, cs);
    return 0;
}

int xdbupdate(int)
{
    stmt s;
    RES set, list, buf;
    head(&s, &set, P_DBUPDATE);
    xpxa_eval(&list);
    xpxa_eval(&buf);
    if (!s.e) {
        fail(&s, S_BADID);
        return 0;
    }
    char sq[16];
    set_qual(&set, sq);
    int sp;
    if (!resolve_set(&s, sq, &sp))
        return 0;
    const idb_set& st = s.e->global->sets[(size_t)sp];
    bool uses = use_current(s.e, sp) != nullptr;
    // Without a USE list the string itself must hold a full record. With one, only its dimensioned
    // room counts, since the contents are built from the variables.
    if (buf.v.s.plen < st.reclen || (!uses && buf.v.s.len < st.reclen)) {
        fail(&s, S_BUFFER);
        return 0;
    }
    if (int r = db_list_arg(&list)) {
        fail(&s, r);
        return 0;
    }
    idb_status cs{};
    int saved = s.mode;
    s.mode = 1;
    // Loading the current record first lets bytes that the USE list does not cover keep their
    // stored values. Without a USE list the record is overwritten below, but a failed read still
    // ends the statement.
    idb_get(s.e->dbid, sq, 1, cs, "@", db_recbuf, nullptr);
    s.mode = saved;
    if (cs[0] != 0) {
        done(&s, cs);
        return 0;
    }
    if (uses) {
        use_pack(s.e, sp, db_recbuf);
        // buffer$ gets the packed record before the update, so it shows the new contents even if
        // the client then refuses them.
        put_string(&buf, db_recbuf, st.reclen);
    } else {
        std::memcpy(db_recbuf, res_chars(&buf), (size_t)st.reclen);
    }
    idb_status us{};
    idb_update(s.e->dbid, sq, s.mode, us, "@", db_recbuf);
    done(&s, us);
    return 0;
}

int xdbput(int)
{
    stmt s;
    RES set, list, buf;
    head(&s, &set, P_DBPUT);
    xpxa_eval(&list);
    xpxa_eval(&buf);
    if (!s.e) {
        fail(&s, S_BADID);
        return 0;
    }
    char sq[16];
    set_qual(&set, sq);
    int sp;
    if (!resolve_set(&s, sq, &sp))
        return 0;
    if (int r = db_list_arg(&list)) {
        fail(&s, r);
        return 0;
    }
    const idb_set& st = s.e->global->sets[(size_t)sp];
    // In mode 3 the first four characters of buffer$ precede the record, so a 100-byte record
    // needs a string dimensioned to 104. They must be present in the string, because use_pack
    // fills only the part after them.
    int prefix = s.mode == 3 ? 4 : 0;
    int total = prefix + st.reclen;
    if (buf.v.s.plen < total || total > DB_RECBUF || (s.mode == 3 && buf.v.s.len < 4)) {
        fail(&s, S_BUFFER);
        return 0;
    }
    // Blanks come first, then what the string holds: with a 100-byte record and 30 characters,
    // bytes 30 to 99 stay blank unless use_pack fills them. Such a short string passes only with a
    // USE list.
    std::memset(db_recbuf + prefix, ' ', (size_t)st.reclen);
    int have = buf.v.s.len < total ? buf.v.s.len : total;
    std::memcpy(db_recbuf, res_chars(&buf), (size_t)have);
    if (use_pack(s.e, sp, db_recbuf + prefix)) {
        put_string(&buf, db_recbuf, total);
    } else if (buf.v.s.len < total) {
        fail(&s, S_BUFFER);
        return 0;
    }
    idb_status cs{};
    idb_put(s.e->dbid, sq, s.mode, cs, "@", db_recbuf);
    done(&s, cs);
    return 0;
}

int xdbdelete(int)
{
    stmt s;
    RES set;
    head(&s, &set, P_DBDELETE);
    if (!s.e) {
        fail(&s, S_BADID);
        return 0;
    }
    char sq[16];
    set_qual(&set, sq);
    // The set name is not resolved beforehand; the client judges it and its answer goes straight
    // to the status array.
    idb_status cs{};
    idb_delete(s.e->dbid, sq, s.mode, cs);
    done(&s, cs);
    return 0;
}

static int lock_stmt(bool lock)
{
    stmt s;
    RES q;
    head(&s, &q, lock ? P_DBLOCK : P_DBUNLOCK);
    if (!s.e) {
        fail(&s, S_BADID);
        return 0;
    }
    idb_status cs{};
    const void* qual;
    // Declared outside the switch, since qual may still point here at the client call.
    char sq[16];
    switch (s.mode) {
    // These modes take a PREDICATE string, which is rewritten as descriptors in db_recbuf. The
    // others take a plain set qualifier.
    case 5: case 6: case 15: case 16: {
        if (!db_is_str(&q)) {
            fail(&s, -137);
            return 0;
        }
        int r = db_lock_list(res_chars(&q), q.v.s.len, s.e, db_recbuf, DB_RECBUF);
        if (r < 0) {
            fail(&s, r);
            return 0;
        }
        qual = db_recbuf;
        break;
    }
    default:
        set_qual(&q, sq);
        qual = sq;
        break;
    }
    if (lock)
        idb_lock(s.e->dbid, qual, s.mode, cs);
    else
        idb_unlock(s.e->dbid, qual, s.mode, cs);
    done(&s, cs);
    return 0;
}

int xdblock(int) { return lock_stmt(true); }
int xdbunlock(int) { return lock_stmt(false); }
