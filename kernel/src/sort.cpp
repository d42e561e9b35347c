// Workfiles: WORKFILE IS, WFLEN, FIND ALL, FIND, QFIND and SORT BY.
//
// A FIND walks the thread level by level: the records of level 0 come
// from a server scan (when the server offers scans) or a serial read, the
// records of every further level from the chain or the calculated read
// that the link of the level above names. Each complete combination is
// appended to the workfile. A condition is evaluated as soon as the
// deepest level with a USE list has its record, so it may use the
// variables of all levels up to there.
//
// Database failures during a walk are no status words the program could
// test: the statement writes a diagnostic line (a call-site number and the
// status words) on the standard error stream and raises 247.
#include "sort.h"

#include "errcodes.h"
#include "exec.h"
#include "file.h"
#include "heap.h"
#include "idbapi.h"
#include "idbctl.h"
#include "idbschema.h"
#include "idbutil.h"
#include "image.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nls.h"
#include "nutil.h"
#include "pack.h"
#include "sutil.h"
#include "typeutils.h"

#include <algorithm>
#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <stdio_ext.h>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

wf_entry wf_tab[WF_MAX];
int wf_current = 0;


namespace {

#define SCAN_BLOCK 32744   // bytes of one scan request
#define SCAN_ROOM 32732    // of them for records (the block less its head)
#define CAP_SCAN 5         // capability: the server scans

// ---- diagnostics ----------------------------------------------------------------

[[noreturn]] void db_fail(int site, const int32_t* st)
{
    std::fprintf(stderr, "db status [%d] = %d %d %d %d %d %d %d %d %d %d\n", site, st[0], st[1], st[2], st[3], st[4],
                 st[5], st[6], st[7], st[8], st[9]);
    std::fflush(stderr);
    raise_error(ERR_DB_UNEXPECTED);
}

// A failed client call that reports through the last recorded error.
[[noreturn]] void call_fail(const char* what, int site)
{
    std::fprintf(stderr, "%s [%d] = %d %d\n", what, site, idb_last_error.status, idb_last_error.subcode);
    std::fflush(stderr);
    raise_error(ERR_DB_UNEXPECTED);
}

// ---- the workfile of a statement ------------------------------------------------

const idb_set& set_of(const db_entry* e, int setno) { return e->global->sets[(size_t)setno - 1]; }
const idb_item& item_of(const db_entry* e, int item) { return e->global->items[(size_t)item]; }

// Position of a schema item in a set's item list, -1 when it is none of them.
int item_pos(const idb_set& s, int item)
{
    for (size_t i = 0; i < s.items.size(); i++)
        if (s.items[i] == item)
            return (int)i;
    return -1;
}

int records_start(const SYSFT& f) { return f.recl ? DF_HDR_SZ : 0; }

bool wf_seek(FILE* fp, int64_t off) { return fseeko(fp, (off_t)off, SEEK_SET) == 0; }

// Whether a set has a USE list for the statement being executed.
bool has_use(db_entry* e, int setno) { return use_current(e, setno - 1) != nullptr; }

// The highest level (1-based) whose set has a USE list; 1 when none has.
int cond_level(const wf_entry& w)
{
    int lv = 1;
    for (int j = 0; j < w.threads; j++)
        if (has_use(w.curr_db, w.set[j]))
            lv = j + 1;
    return lv;
}

// Marks the slot of the current workfile; raises 235 without one.
wf_entry& current_wf()
{
    if (wf_current <= 0 || wf_current > WF_MAX || !wf_tab[wf_current - 1].curr_db)
        raise_error(ERR_WF_NOT_ACTIVE);
    return wf_tab[wf_current - 1];
}

// ---- condition ------------------------------------------------------------------

// The condition of FIND or QFIND: evaluated again for every combination,
// its temporaries released each time. A condition may call a function
// that closes the workfile's file or its database; the walk cannot go on
// then and the statement ends with 51.
struct condition {
    uint16_t* start = nullptr;  // null: none
    const wf_entry* w = nullptr;
    db_entry* e = nullptr;
    int slot = -1;
    FILE* fp = nullptr;
    bool test()
    {
        if (!start)
            return true;
        int32_t t = heap.temp, vt = heap.v_temp;
        uint16_t* keep = line;
        line = start;
        RES r;
        xpxa_eval(&r);
        bool ok = is_not_zero(&r) != 0;
        line = keep;
        heap.avail += heap.temp - t;
        heap.temp = t;
        heap.v_avail += heap.v_temp - vt;
        heap.v_temp = vt;
        if (w->curr_db != e || w->slot != slot || sysft[slot].fp != fp || !(sysft[slot].flags & F_WORKF))
            raise_error(ERR_FILE_NOT_ASSIGNED);
        return ok;
    }
};

// ---- field maps of server scans --------------------------------------------------

// One bit per element of a set (elements numbered over the items in
// record order).
struct bmap {
    const db_entry* e = nullptr;
    int setno = 0;
    std::vector<uint8_t> bits;
    std::vector<int32_t> esize;   // size of each element
    std::vector<int32_t> first;   // first element of each item position
    int lo = 0, hi = 0;           // lowest and one past the highest marked

    void init(const db_entry* db, int set)
    {
        e = db;
        setno = set;
        const idb_set& s = set_of(db, set);
        esize.clear();
        first.clear();
        for (int32_t it : s.items) {
            first.push_back((int32_t)esize.size());
            const idb_item& ii = item_of(db, it);
            for (int k = 0; k < ii.count; k++)
                esize.push_back(ii.size);
        }
        bits.assign((esize.size() + 7) / 8, 0);
        lo = (int)esize.size();
        hi = 0;
    }
    bool marked(int el) const { return bits[(size_t)el / 8] >> (el % 8) & 1; }
    void set_elem(int el)
    {
        bits[(size_t)el / 8] |= (uint8_t)(1 << (el % 8));
        lo = std::min(lo, el);
        hi = std::max(hi, el + 1);
    }
    void set_item(int pos)
    {
        const idb_set& s = set_of(e, setno);
        int n = item_of(e, s.items[(size_t)pos]).count;
        for (int k = 0; k < n; k++)
            set_elem(first[(size_t)pos] + k);
    }
    // Offset of a marked element in a scan record.
    int elem_offset(int el) const
    {
        int off = 0;
        for (int i = 0; i < el; i++)
            if (marked(i))
                off += esize[(size_t)i];
        return off;
    }
    int item_offset(int pos) const { return elem_offset(first[(size_t)pos]); }
    int record_size() const { return elem_offset((int)esize.size()); }
    bool empty() const { return hi == 0; }
};

// A scan context that closes itself.
struct scan_ctx {
    idb_scan_ctx* sc = nullptr;
    int size = 0;   // bytes of one scan record
    bmap map;
    scan_ctx() = default;
    scan_ctx(const scan_ctx&) = delete;
    scan_ctx& operator=(const scan_ctx&) = delete;
    ~scan_ctx()
    {
        // A context the server could not close is given up all the same:
        // nobody could use it again.
        if (sc && idb_scan_del_context(sc) != 0)
            idb_scan_drop_context(sc);
    }
    // Opens the context for the map; null on failure.
    bool open(int dbid)
    {
        size = map.record_size();
        if (map.empty())
            return (sc = idb_scan_new_context(dbid, 0, map.setno, 0, 0, nullptr)) != nullptr;
        int off = map.lo / 8 * 8;
        int cnt = map.hi - off;
        return (sc = idb_scan_new_context(dbid, 0, map.setno, off, cnt, map.bits.data() + off / 8)) != nullptr;
    }
};

std::unique_ptr<uint8_t[]> alloc_bytes(size_t n)
{
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[n ? n : 1]);
    if (!p)
        raise_error(ERR_MEMORY);
    return p;
}

// A bound item's element as a variable reference.
RES bound_ref(const use_item& b, int k)
{
    RES r{};
    int32_t cell = b.cell + k * b.elen;
    r.id = b.id;
    if (b.type == VT_STRING) {
        r.type = VT_STRING;
        r.v.s.plen = b.slen;
        r.v.s.cell = cell;
        r.v.s.len = (int32_t)memory[cell];
        r.v.s.bofs = 0;
    } else {
        r.type = b.type | POINTER;
        r.v.cell = cell;
    }
    return r;
}

// Unpacks a scan record (only the marked elements, in element order) into
// the set's USE variables.
void unpack_scan_record(db_entry* e, const bmap& m, const uint8_t* data)
{
    use_rec* u = use_current(e, m.setno - 1);
    if (!u)
        return;
    const idb_set& s = set_of(e, m.setno);
    int off = 0;
    for (size_t i = 0; i < s.items.size(); i++) {
        const idb_item& it = item_of(e, s.items[i]);
        const use_item& b = u->list[i];
        for (int k = 0; k < it.count; k++) {
            int el = m.first[i] + k;
            if (!m.marked(el))
                continue;
            if (b.cell) {
                RES r = bound_ref(b, k);
                item_type t{(char)it.type, it.size};
                int rc = unpk_item(&r, &t, data + off);
                if (rc)
                    raise_error(rc);
            }
            off += it.size;
        }
    }
}

// Whether the server scans; -1 is a failure of the call.
bool server_scans(db_entry* e, int site)
{
    int c = idb_capabilities(e->dbid, CAP_SCAN);
    if (c < 0)
        call_fail("idb_capabilities", site);
    return c == 1;
}

// ---- the walk --------------------------------------------------------------------

struct walk {
    wf_entry* w;
    db_entry* e;
    SYSFT* f;
    int32_t recno[WF_LEVELS];
    int cond_lv;
    condition cond;
    int64_t wpos;   // where the next record goes
    int64_t at = -1;  // where the stream stands after the last append (-1: not known)
};

// Appends the combination. A seek would empty the stream's buffer and
// cost system calls for every record, so there is none when the stream
// stands, writing, where the record goes: when the last append left it
// there and nothing ran since, or else (a condition ran and may have read
// the file) when the stream itself says so.
void append(walk& k)
{
    size_t n = (size_t)k.w->threads * 4;
    FILE* fp = k.f->fp;
    bool there = k.at == k.wpos || (__fwriting(fp) && !__freading(fp) && (int64_t)ftello(fp) == k.wpos);
    if ((!there && !wf_seek(fp, k.wpos)) || std::fwrite(k.recno, 1, n, fp) != n) {
        k.at = -1;
        std::clearerr(k.f->fp);
        raise_error(ERR_WF_SPACE);
    }
    k.at = k.wpos + (int64_t)n;
    k.wpos += (int64_t)n;
    k.f->wf_count++;
}

// The key of a LINK linkage: the variable's current value in the linkage
// item's form.
void link_key(walk& k, const wf_link& L, uint8_t* key)
{
    RES v{};
    if (L.type == VT_STRING) {
        v.type = VT_STRING;
        v.v.s.plen = L.slen;
        v.v.s.cell = L.cell;
        v.v.s.len = (int32_t)memory[L.cell];
        v.v.s.bofs = 0;
        const idb_item& it = item_of(k.e, L.item);
        int n = std::min(v.v.s.len, it.size);
        std::memset(key, it.type == 'B' ? 0 : ' ', (size_t)it.size);
        std::memcpy(key, res_chars(&v), (size_t)n);
        return;
    }
    v.type = L.type | POINTER;
    v.v.cell = L.cell;
    if (get_item_valp(k.e->global, L.item, &v, key) != 0)
        raise_error(ERR_DB_UNEXPECTED);
}

void map_sets(walk& k, int d, const uint8_t* given);

// Level d's record is in the record buffer: unpack it and walk on.
void take_record(walk& k, int d, int32_t recno)
{
    k.recno[d] = recno;
    use_unpack(k.e, k.w->set[d] - 1, db_recbuf);
    uint8_t key[DB_RECBUF];
    const uint8_t* kp = nullptr;
    if (d + 1 < k.w->threads && k.w->link[d].type == 0) {
        const wf_link& L = k.w->link[d];
        std::memcpy(key, db_recbuf + L.offset, (size_t)item_of(k.e, L.item).size);
        kp = key;
    }
    map_sets(k, d + 1, kp);
}

// d levels have their records.
void map_sets(walk& k, int d, const uint8_t* given)
{
    if (user_break)
        return;
    if (d == k.cond_lv) {
        k.at = -1;
        if (!k.cond.test())
            return;
    }
    if (d == k.w->threads) {
        append(k);
        return;
    }
    const wf_link& L = k.w->link[d - 1];
    uint8_t key[DB_RECBUF];
    const uint8_t* kp = given;
    if (L.type) {
        link_key(k, L, key);
        kp = key;
    }
    KV_ASSERT(kp != nullptr);
    int32_t setno = k.w->set[d];
    const idb_set& s = set_of(k.e, setno);
    idb_status st{};
    if (s.type == 'D') {
        int32_t itemno = L.item + 1;
        idb_find(k.e->dbid, &setno, 1, st, &itemno, kp);
        if (st[0] == 17)
            return;
        if (st[0] != 0)
            db_fail(10, st);
        for (;;) {
            if (user_break)
                return;
            idb_get(k.e->dbid, &setno, 5, st, "@", db_recbuf, nullptr);
            if (st[0] == 15 || st[0] == 18)
                return;
            if (st[0] != 0)
                db_fail(11, st);
            take_record(k, d, st[3]);
        }
    }
    idb_get(k.e->dbid, &setno, 7, st, "@", db_recbuf, kp);
    if (st[0] == 17)
        return;
    if (st[0] != 0)
        db_fail(12, st);
    take_record(k, d, st[3]);
}

void start_walk(walk& k, wf_entry& w, uint16_t* cond)
{
    k.w = &w;
    k.e = w.curr_db;
    k.f = &sysft[w.slot];
    std::memset(k.recno, 0, sizeof k.recno);
    k.cond_lv = cond ? cond_level(w) : -1;
    k.cond.start = cond;
    k.cond.w = &w;
    k.cond.e = w.curr_db;
    k.cond.slot = w.slot;
    k.cond.fp = sysft[w.slot].fp;
}

// Fills an empty workfile.
void wf_build(wf_entry& w, uint16_t* cond)
{
    walk k;
    start_walk(k, w, cond);
    SYSFT& f = *k.f;
    k.wpos = records_start(f);
    f.wf_count = 0;
    f.wf_state = -1;
    db_entry* e = k.e;
    int32_t set0 = w.set[0];
    if (server_scans(e, 1)) {
        auto block = alloc_bytes(SCAN_BLOCK);
        scan_ctx ctx;
        ctx.map.init(e, set0);
        const idb_set& s = set_of(e, set0);
        if (cond)
            if (use_rec* u = use_current(e, set0 - 1))
                for (size_t i = 0; i < s.items.size(); i++)
                    if (u->list[i].cell)
                        ctx.map.set_item((int)i);
        int keypos = -1;
        if (w.threads > 1) {
            // The item whose bytes the link takes: its offset names it.
            for (size_t i = 0; i < s.items.size() && !w.link[0].type && keypos < 0; i++)
                if (s.offsets[i] == w.link[0].offset)
                    keypos = (int)i;
            if (keypos >= 0)
                ctx.map.set_item(keypos);
            else
                for (size_t i = 0; i < s.items.size(); i++)  // the LINK variable's item
                    if (use_rec* u = use_current(e, set0 - 1))
                        if (u->list[i].cell)
                            ctx.map.set_item((int)i);
        }
        if (!ctx.open(e->dbid))
            call_fail("idb_scan_new_context", 2);
        int keyofs = keypos >= 0 ? ctx.map.item_offset(keypos) : 0;
        bool unpack = cond || (w.threads > 1 && w.link[0].type);
        int32_t next = 0;
        do {
            if (user_break)
                break;
            std::memcpy(block.get(), &next, 4);
            if (idb_scan_seq(ctx.sc, SCAN_BLOCK, block.get()) != 0)
                call_fail("scan_seq", 3);
            int32_t n, bytes;
            std::memcpy(&next, block.get(), 4);
            std::memcpy(&n, block.get() + 4, 4);
            std::memcpy(&bytes, block.get() + 8, 4);
            int64_t p = 12, end = 12 + (int64_t)bytes;
            for (int32_t r = 0; r < n && !user_break; r++) {
                int32_t recno;
                if (p + 4 > end)
                    call_fail("scan_seq", 4);
                std::memcpy(&recno, block.get() + p, 4);
                p += 4;
                if (recno == 0)
                    continue;
                if (p + ctx.size > end)
                    call_fail("scan_seq", 4);
                const uint8_t* rec = block.get() + p;
                p += ctx.size;
                k.recno[0] = recno;
                if (unpack)
                    unpack_scan_record(e, ctx.map, rec);
                uint8_t key[DB_RECBUF];
                const uint8_t* kp = nullptr;
                if (keypos >= 0) {
                    std::memcpy(key, rec + keyofs, (size_t)item_of(e, w.link[0].item).size);
                    kp = key;
                }
                map_sets(k, 1, kp);
            }
            if (!user_break && p != end)
                call_fail("scan_seq", 5);
        } while (next != 0);
    } else {
        idb_status st{};
        idb_close(e->dbid, &set0, 3, st);
        if (st[0] != 0)
            db_fail(6, st);
        for (;;) {
            if (user_break)
                break;
            idb_get(e->dbid, &set0, 2, st, "@", db_recbuf, nullptr);
            if (st[0] == 11)
                break;
            if (st[0] != 0)
                db_fail(7, st);
            take_record(k, 0, st[3]);
        }
    }
    std::fflush(f.fp);
    if (!user_break)
        f.wf_state = 1;
}

// Reads n workfile records at *pos into buf; short reads raise 239.
void read_records(SYSFT& f, int64_t* pos, uint8_t* buf, int32_t n, int recl)
{
    size_t want = (size_t)n * (size_t)recl;
    if (!wf_seek(f.fp, *pos) || std::fread(buf, 1, want, f.fp) != want) {
        std::clearerr(f.fp);
        raise_error(ERR_WF_SPACE);
    }
    *pos += (int64_t)want;
}

void write_records(SYSFT& f, int64_t* pos, const uint8_t* buf, int32_t n, int recl)
{
    size_t want = (size_t)n * (size_t)recl;
    if (want == 0)
        return;
    if (!wf_seek(f.fp, *pos) || std::fwrite(buf, 1, want, f.fp) != want) {
        std::clearerr(f.fp);
        raise_error(ERR_WF_SPACE);
    }
    *pos += (int64_t)want;
}

// The blocking factor of a round of record scans; a record too large for
// the block leaves none, which is a failure rather than a loop without end.
int32_t blocking_factor(const std::vector<std::unique_ptr<scan_ctx>>& cs, int site)
{
    std::vector<int> sizes;
    for (const auto& c : cs)
        sizes.push_back(c->size);
    int32_t f = wf_blocking_factor(sizes.data(), (int)sizes.size());
    if (f <= 0) {
        std::fprintf(stderr, "blocking factor [%d] = 0\n", site);
        std::fflush(stderr);
        raise_error(ERR_DB_UNEXPECTED);
    }
    return f;
}

// Asks the server for the records of n workfile records through all
// contexts; the answer's records follow in the block, per workfile record
// one per context. ptrs receives, per workfile record and context, the
// scan record (null when the server did not find it).
void scan_round(std::vector<std::unique_ptr<scan_ctx>>& cs, const std::vector<int>& levels, const uint8_t* recs,
                int32_t n, int recl, uint8_t* block, std::vector<const uint8_t*>& ptrs, int site)
{
    size_t nc = cs.size();
    for (int32_t i = 0; i < n; i++)
        for (size_t j = 0; j < nc; j++)
            std::memcpy(block + 4 * (i * nc + j), recs + (size_t)i * recl + 4 * levels[j], 4);
    std::vector<idb_scan_ctx*> v;
    for (auto& c : cs)
        v.push_back(c->sc);
    if (idb_scan_rec((int)nc, v.data(), (int)(n * nc), SCAN_BLOCK, block) != 0)
        call_fail("idb_scan_rec", site);
    int32_t cnt, bytes;
    std::memcpy(&cnt, block + 4, 4);
    std::memcpy(&bytes, block + 8, 4);
    int64_t p = 12, end = 12 + (int64_t)bytes;
    if (cnt != (int32_t)(n * nc))
        call_fail("idb_scan_rec", site + 1);
    ptrs.assign((size_t)n * nc, nullptr);
    for (size_t r = 0; r < (size_t)n * nc; r++) {
        int32_t recno;
        if (p + 4 > end)
            call_fail("idb_scan_rec", site + 1);
        std::memcpy(&recno, block + p, 4);
        p += 4;
        if (recno == 0)
            continue;
        int sz = cs[r % nc]->size;
        if (p + sz > end)
            call_fail("idb_scan_rec", site + 1);
        ptrs[r] = block + p;
        p += sz;
    }
}

// FIND with a condition on a filled workfile: the records for which it
// holds are kept, compacted in place.
void wf_filter(wf_entry& w, uint16_t* cond)
{
    walk k;
    start_walk(k, w, cond);
    SYSFT& f = *k.f;
    db_entry* e = k.e;
    int recl = w.threads * 4;
    int32_t todo = f.wf_count;
    f.wf_count = 0;
    f.wf_state = -1;
    int64_t rpos = records_start(f), wpos = rpos;
    if (server_scans(e, 20)) {
        std::vector<std::unique_ptr<scan_ctx>> cs;
        std::vector<int> levels;
        for (int j = 0; j < w.threads; j++) {
            use_rec* u = use_current(e, w.set[j] - 1);
            if (!u)
                continue;
            auto c = std::make_unique<scan_ctx>();
            c->map.init(e, w.set[j]);
            for (size_t i = 0; i < u->list.size(); i++)
                if (u->list[i].cell)
                    c->map.set_item((int)i);
            if (c->map.empty())
                continue;
            if (!c->open(e->dbid))
                call_fail("idb_scan_new_context", 21);
            cs.push_back(std::move(c));
            levels.push_back(j);
        }
        if (cs.empty()) {
            f.wf_count = todo;
            f.wf_state = 1;
            return;
        }
        int32_t bf = blocking_factor(cs, 22);
        auto recs = alloc_bytes((size_t)bf * (size_t)recl);
        auto keep = alloc_bytes((size_t)bf * (size_t)recl);
        auto block = alloc_bytes(SCAN_BLOCK);
        std::vector<const uint8_t*> ptrs;
        while (todo > 0 && !user_break) {
            int32_t n = std::min(todo, bf);
            read_records(f, &rpos, recs.get(), n, recl);
            todo -= n;
            scan_round(cs, levels, recs.get(), n, recl, block.get(), ptrs, 23);
            int32_t kept = 0;
            for (int32_t i = 0; i < n && !user_break; i++) {
                bool found = true;
                for (size_t j = 0; j < cs.size(); j++)
                    found = found && ptrs[(size_t)i * cs.size() + j];
                if (!found)
                    continue;
                for (size_t j = 0; j < cs.size(); j++)
                    unpack_scan_record(e, cs[j]->map, ptrs[(size_t)i * cs.size() + j]);
                if (k.cond.test())
                    std::memcpy(keep.get() + (size_t)kept++ * recl, recs.get() + (size_t)i * recl, (size_t)recl);
            }
            write_records(f, &wpos, keep.get(), kept, recl);
            f.wf_count += kept;
        }
    } else {
        uint8_t rec[WF_LEVELS * 4];
        while (todo > 0 && !user_break) {
            read_records(f, &rpos, rec, 1, recl);
            todo--;
            bool found = true;
            for (int j = 0; j < w.threads && found; j++) {
                int32_t setno = w.set[j];
                if (!has_use(e, setno))
                    continue;
                int32_t recno;
                std::memcpy(&recno, rec + 4 * j, 4);
                idb_status st{};
                idb_get(e->dbid, &setno, 4, st, "@", db_recbuf, &recno);
                if (st[0] == 17) {
                    found = false;
                    break;
                }
                if (st[0] != 0)
                    db_fail(24, st);
                use_unpack(e, setno - 1, db_recbuf);
            }
            if (found && k.cond.test()) {
                write_records(f, &wpos, rec, 1, recl);
                f.wf_count++;
            }
        }
    }
    std::fflush(f.fp);
    if (!user_break)
        f.wf_state = 1;
}

// FIND ALL and FIND.
int find_common(uint16_t* cond)
{
    wf_entry& w = current_wf();
    SYSFT& f = sysft[w.slot];
    if (f.wf_state == -1)
        raise_error(ERR_WF_INVALID);
    if (f.wf_state == 0)
        wf_build(w, cond);
    else if (cond)
        wf_filter(w, cond);
    f.rec = f.wrd = 0;
    return 0;
}

// ---- WORKFILE IS -------------------------------------------------------------------

bool next_is(unsigned code)
{
    if (line[0] == KW_SDROM && line[1] == code) {
        line += 2;
        return true;
    }
    return false;
}

// The set of a thread operand through DBINFO 201; 212 when unknown.
int32_t thread_set(db_entry* e, const RES* v)
{
    char q[16];
    set_qual(v, q);
    idb_status cs{};
    int32_t n = 0;
    if (idb_info_nolen(e->dbid, q, 201, cs, &n) != 0)
        raise_error(ERR_DB_NO_DATA_SET);
    return n < 0 ? -n : n;
}

struct thread_op {
    int32_t set;
    int32_t path = 1;
    bool link = false;
    RES var{};
};

// The link from level j to j + 1 of a path linkage.
void path_link(db_entry* e, const thread_op& a, const thread_op& b, wf_link* L)
{
    const idb_set& s = set_of(e, a.set);
    idb_status cs{};
    int32_t setno = a.set;
    int32_t ans[256];
    // The client answers DBINFO 301 from the same schema; asking it keeps
    // the set's access rights in the check.
    if (idb_info_nolen(e->dbid, &setno, 301, cs, ans) != 0)
        raise_error(ERR_WF_SET_LINKAGE);
    int seen = 0;
    for (const idb_path& p : s.paths) {
        if (p.set + 1 != b.set || ++seen != a.path)
            continue;
        L->path = a.path;
        if (s.type == 'D') {
            L->item = s.items[(size_t)p.search];
            L->offset = s.offsets[(size_t)p.search];
        } else {
            const idb_set& d = set_of(e, b.set);
            L->item = d.items[(size_t)p.search];
            // The chain of a master record is found by its key.
            L->offset = s.key_pos >= 0 ? s.offsets[(size_t)s.key_pos] : 0;
        }
        return;
    }
    raise_error(ERR_WF_SET_LINKAGE);
}

// The link of a LINK linkage: the variable must be bound (or be one element
// of a variable bound) to an item of level j's USE list.
void var_link(db_entry* e, const thread_op& a, wf_link* L)
{
    const idb_set& s = set_of(e, a.set);
    use_rec* u = use_current(e, a.set - 1);
    if (s.type != 'D' || !u)
        raise_error(ERR_WF_SYNTHETIC_LINKAGE);
    const RES& v = a.var;
    int32_t cell;
    int type;
    if (v.type == VT_STRING && v.v.s.bofs == 0) {
        cell = v.v.s.cell;
        type = VT_STRING;
    } else if ((v.type & POINTER) && !(v.type & ARRAY)) {
        cell = v.v.cell;
        type = RES_BASETYPE(v.type);
    } else {
        raise_error(ERR_WF_SYNTHETIC_LINKAGE);
    }
    for (size_t i = 0; i < s.items.size(); i++) {
        const use_item& b = u->list[i];
        if (!b.cell || b.type != type)
            continue;
        const idb_item& it = item_of(e, s.items[i]);
        for (int k = 0; k < it.count; k++) {
            if (b.cell + k * b.elen != cell)
                continue;
            L->path = 0;
            L->item = s.items[i];
            L->offset = s.offsets[i] + k * it.size;
            L->type = type;
            L->cell = cell;
            L->slen = b.slen;
            return;
        }
    }
    raise_error(ERR_WF_SYNTHETIC_LINKAGE);
}

// ---- sorting ---------------------------------------------------------------------

struct sort_key {
    int32_t set;      // set number
    int32_t level;
    int letter, size; // the item's type and element size
    int32_t item;     // item position in the schema
    int32_t ofs;      // offset of the element in the record (or scan record)
    int32_t elem;     // element number within the set (scan maps)
    bool des;
};

struct sorter {
    std::vector<sort_key> keys;
    int keylen = 0;
    int recl = 0;
    int upshift = 0;
};

// The sort key a variable names: the first level whose USE list binds it.
bool find_key(wf_entry& w, const RES& v, sort_key* out)
{
    db_entry* e = w.curr_db;
    int32_t cell;
    int type;
    if (db_is_str(&v) && v.v.s.bofs == 0 && v.type == VT_STRING) {
        cell = v.v.s.cell;
        type = VT_STRING;
    } else if ((v.type & POINTER) && !(v.type & ARRAY)) {
        cell = v.v.cell;
        type = RES_BASETYPE(v.type);
    } else {
        return false;
    }
    for (int j = 0; j < w.threads; j++) {
        use_rec* u = use_current(e, w.set[j] - 1);
        if (!u)
            continue;
        const idb_set& s = set_of(e, w.set[j]);
        int elem = 0;
        for (size_t i = 0; i < s.items.size(); i++) {
            const idb_item& it = item_of(e, s.items[i]);
            const use_item& b = u->list[i];
            for (int k = 0; k < it.count; k++, elem++) {
                if (!b.cell || b.type != type || b.cell + k * b.elen != cell)
                    continue;
                out->set = w.set[j];
                out->level = j;
                out->letter = it.type;
                out->size = it.size;
                out->item = s.items[i];
                out->ofs = s.offsets[i] + k * it.size;
                out->elem = elem;
                return true;
            }
        }
    }
    return false;
}

void wf_sort(wf_entry& w, sorter& srt)
{
    SYSFT& f = sysft[w.slot];
    db_entry* e = w.curr_db;
    int recl = w.threads * 4;
    srt.recl = recl;
    int32_t todo = f.wf_count;
    f.wf_count = 0;
    f.wf_state = -1;
    std::vector<int> levels;  // levels that have keys, in thread order
    for (const sort_key& k : srt.keys)
        if (std::find(levels.begin(), levels.end(), k.level) == levels.end())
            levels.push_back(k.level);
    std::sort(levels.begin(), levels.end());
    bool scans = server_scans(e, 30);
    std::vector<std::unique_ptr<scan_ctx>> cs;
    std::vector<int32_t> kofs(srt.keys.size());
    for (size_t i = 0; i < srt.keys.size(); i++)
        kofs[i] = srt.keys[i].ofs;
    int32_t bf = 0;
    if (scans) {
        for (int lv : levels) {
            auto c = std::make_unique<scan_ctx>();
            c->map.init(e, w.set[lv]);
            for (const sort_key& k : srt.keys)
                if (k.level == lv)
                    c->map.set_elem(k.elem);
            if (!c->open(e->dbid))
                call_fail("idb_scan_new_context", 31);
            cs.push_back(std::move(c));
        }
        for (size_t i = 0; i < srt.keys.size(); i++) {
            size_t j = (size_t)(std::find(levels.begin(), levels.end(), srt.keys[i].level) - levels.begin());
            kofs[i] = cs[j]->map.elem_offset(srt.keys[i].elem);
        }
        bf = blocking_factor(cs, 32);
    }
    // All entries in memory: the key bytes, then the workfile record.
    size_t esz = (size_t)srt.keylen + (size_t)recl, total;
    if (!wf_sort_bytes(todo, srt.keylen, recl, &total))
        raise_error(ERR_MEMORY);
    auto entries = alloc_bytes(total);
    int32_t kept = 0;
    int64_t rpos = records_start(f);
    std::vector<size_t> klev(srt.keys.size());  // each key's place in levels
    for (size_t i = 0; i < srt.keys.size(); i++)
        klev[i] = (size_t)(std::find(levels.begin(), levels.end(), srt.keys[i].level) - levels.begin());
    auto put_keys = [&](uint8_t* ent, const std::vector<const uint8_t*>& src) {
        uint8_t* p = ent;
        for (size_t i = 0; i < srt.keys.size(); i++) {
            std::memcpy(p, src[klev[i]] + kofs[i], (size_t)srt.keys[i].size);
            p += srt.keys[i].size;
        }
    };
    if (scans) {
        auto recs = alloc_bytes((size_t)bf * (size_t)recl);
        auto block = alloc_bytes(SCAN_BLOCK);
        std::vector<const uint8_t*> ptrs, src(levels.size());
        while (todo > 0 && !user_break) {
            int32_t n = std::min(todo, bf);
            read_records(f, &rpos, recs.get(), n, recl);
            todo -= n;
            scan_round(cs, levels, recs.get(), n, recl, block.get(), ptrs, 33);
            for (int32_t i = 0; i < n; i++) {
                bool found = true;
                for (size_t j = 0; j < cs.size(); j++)
                    found = found && (src[j] = ptrs[(size_t)i * cs.size() + j]) != nullptr;
                if (!found)
                    continue;
                uint8_t* ent = entries.get() + (size_t)kept++ * esz;
                put_keys(ent, src);
                std::memcpy(ent + srt.keylen, recs.get() + (size_t)i * recl, (size_t)recl);
            }
        }
    } else {
        std::vector<std::vector<uint8_t>> recbuf(levels.size(), std::vector<uint8_t>(DB_RECBUF));
        std::vector<const uint8_t*> src(levels.size());
        uint8_t rec[WF_LEVELS * 4];
        while (todo > 0 && !user_break) {
            read_records(f, &rpos, rec, 1, recl);
            todo--;
            bool found = true;
            for (size_t j = 0; j < levels.size() && found; j++) {
                int32_t setno = w.set[levels[j]];
                int32_t recno;
                std::memcpy(&recno, rec + 4 * levels[j], 4);
                idb_status st{};
                idb_get(e->dbid, &setno, 4, st, "@", recbuf[j].data(), &recno);
                if (st[0] == 17) {
                    found = false;
                    break;
                }
                if (st[0] != 0)
                    db_fail(34, st);
                src[j] = recbuf[j].data();
            }
            if (!found)
                continue;
            uint8_t* ent = entries.get() + (size_t)kept++ * esz;
            put_keys(ent, src);
            std::memcpy(ent + srt.keylen, rec, (size_t)recl);
        }
    }
    if (user_break)
        return;
    std::vector<wf_key_spec> specs;
    for (const sort_key& k : srt.keys)
        specs.push_back({k.letter, k.size, k.des});
    std::vector<const uint8_t*> order;
    wf_order(specs.data(), (int)specs.size(), srt.upshift, entries.get(), kept, esz, &order);
    // Written back in rounds through one buffer.
    const int32_t round = 1024;
    auto out = alloc_bytes((size_t)round * (size_t)recl);
    int64_t wpos = records_start(f);
    for (int32_t i = 0; i < kept; i += round) {
        int32_t n = std::min(round, kept - i);
        for (int32_t j = 0; j < n; j++)
            std::memcpy(out.get() + (size_t)j * recl, order[(size_t)(i + j)] + srt.keylen, (size_t)recl);
        write_records(f, &wpos, out.get(), n, recl);
        f.wf_count += n;
    }
    std::fflush(f.fp);
    f.wf_state = 1;
}

// ---- QFIND -------------------------------------------------------------------------

struct relation {
    const char* upper;
    const char* lower;
    int find_mode, read_mode;
};

enum { REL_LT, REL_LE, REL_EQ, REL_GE, REL_GT, REL_IN, REL_MATCHES };

const relation relations[] = {
    {"<", "<", 2, 16},  {"<=", "<=", 3, 16}, {"=", "=", 2, 5},    {">=", ">=", 2, 15},
    {">", ">", 3, 15},  {"IN", "in", 2, 15}, {"MATCHES", "matches", 0, 5},
};
const char* const rel_words[] = {"LT", "LE", "EQ", "GE", "GT"};
const char* const rel_lower[] = {"lt", "le", "eq", "ge", "gt"};

int relation_of(const RES* v)
{
    if (!db_is_str(v))
        return -1;
    std::string s(res_chars(v), (size_t)v->v.s.len);
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    for (int i = 0; i < (int)(sizeof relations / sizeof relations[0]); i++)
        if (s == relations[i].upper || s == relations[i].lower)
            return i;
    for (int i = 0; i < 5; i++)
        if (s == rel_words[i] || s == rel_lower[i])
            return i;
    return -1;
}

// QFIND's value as a search item's bytes: strings for text items are cut
// or padded to the item's size.
int q_get_item_valp(const idb_global* g, int item, RES* v, uint8_t* out)
{
    const idb_item& it = g->items[(size_t)item];
    if (db_is_str(v) && (it.type == 'B' || it.type == 'U' || it.type == 'X')) {
        int n = std::min(v->v.s.len, it.size);
        std::memset(out, it.type == 'B' ? 0 : ' ', (size_t)it.size);
        std::memcpy(out, res_chars(v), (size_t)n);
        return 0;
    }
    return get_item_valp(g, item, v, out);
}

// QFIND's value as a counted index key (index: the global number - 1).
int q_get_iitem_valp(uint8_t* out, const idb_global* g, int index, RES* v, int room)
{
    if (db_is_str(v) && v->v.s.len > DB_RECBUF)
        return -1;
    return get_iitem_valp(g, index, v, out, room);
}

// Compares a record's index key with the upper bound of IN, part by part.
int index_cmp(const db_entry* e, const idb_set& s, const idb_index& ix, const uint8_t* rec, const uint8_t* bound,
              int blen)
{
    int at = 0;
    for (int p = 0; p < ix.nkeys && at < blen; p++) {
        const idb_item& it = item_of(e, ix.key[p].item);
        int pos = item_pos(s, ix.key[p].item);
        if (pos < 0)
            return 0;
        int n = std::min(it.size, blen - at);
        const uint8_t* a = rec + s.offsets[(size_t)pos];
        int c = n == it.size ? wf_compare(it.type, n, a, bound + at, 0) : std::memcmp(a, bound + at, (size_t)n);
        if (c)
            return c;
        at += n;
    }
    return 0;
}

}  // namespace

// ---- entry points ------------------------------------------------------------------

int32_t wf_blocking_factor(const int* sizes, int n)
{
    int64_t per = 0;
    for (int i = 0; i < n; i++)
        per += (int64_t)sizes[i] + 4;
    return per > 0 ? (int32_t)(SCAN_ROOM / per) : 0;
}

bool wf_sort_bytes(int32_t count, int keylen, int recl, size_t* out)
{
    if (count < 0 || keylen < 0 || recl <= 0)
        return false;
    uint64_t esz = (uint64_t)keylen + (uint64_t)recl;
    if ((uint64_t)count > (SIZE_MAX / 2) / esz)
        return false;
    *out = (size_t)((uint64_t)count * esz);
    return true;
}

namespace {

// Comparers of wf_comparer: the general ones by type, and quicker ones
// where they give the same order.
int cmp_int(const uint8_t* a, const uint8_t* b, int n) { return tu_cmp_int(a, b, n); }
int cmp_uint(const uint8_t* a, const uint8_t* b, int n) { return tu_cmp_uint(a, b, n); }
int cmp_real(const uint8_t* a, const uint8_t* b, int n) { return tu_cmp_real(a, b, n); }
int cmp_packed(const uint8_t* a, const uint8_t* b, int n) { return tu_cmp_packed(a, b, n); }
int cmp_zoned(const uint8_t* a, const uint8_t* b, int n) { return tu_cmp_zoned(a, b, n); }
int cmp_text(const uint8_t* a, const uint8_t* b, int n) { return nls_collate((const char*)a, n, (const char*)b, n, 0); }
int cmp_text_up(const uint8_t* a, const uint8_t* b, int n)
{
    return nls_collate((const char*)a, n, (const char*)b, n, 1);
}

// Integers of 2, 4 and 8 bytes in the host's own order (little-endian).
template <class T>
int cmp_native(const uint8_t* a, const uint8_t* b, int)
{
    T x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return (x > y) - (x < y);
}

// Whether the locale orders text as its bytes: then text without a
// collating sequence of its own compares as plain bytes (the locale's
// comparison of equal lengths, piece by piece across NUL bytes, gives the
// order of the bytes as unsigned).
bool bytes_collation()
{
    const char* c = setlocale(LC_COLLATE, nullptr);
    return c && (std::strcmp(c, "C") == 0 || std::strcmp(c, "POSIX") == 0);
}

}  // namespace

int wf_cmp_bytes(const uint8_t* a, const uint8_t* b, int n) { return std::memcmp(a, b, (size_t)n); }

namespace {

// An integer key of 2, 4 or 8 bytes compares in the machine's own order
// where that is little-endian; any other takes the general comparison.
template <class T16, class T32, class T64>
wf_cmp_fn integer_comparer(int size, wf_cmp_fn general)
{
    if constexpr (std::endian::native != std::endian::little)
        return general;
    switch (size) {
    case 2: return cmp_native<T16>;
    case 4: return cmp_native<T32>;
    case 8: return cmp_native<T64>;
    default: return general;
    }
}

}  // namespace

wf_cmp_fn wf_comparer(int letter, int size, int upshift)
{
    switch (letter) {
    case 'D': case 'I':
        return integer_comparer<int16_t, int32_t, int64_t>(size, cmp_int);
    case 'E': case 'L': case 'S':
        return cmp_real;
    case 'K':
        return integer_comparer<uint16_t, uint32_t, uint64_t>(size, cmp_uint);
    case 'P':
        return cmp_packed;
    case 'Z':
        return cmp_zoned;
    case 'U': case 'X':
        if (upshift)
            return cmp_text_up;
        return !kv__coll_seq && bytes_collation() ? wf_cmp_bytes : cmp_text;
    default:
        return wf_cmp_bytes;
    }
}

namespace {

// The comparison as the sort runs it: the keys in order, each by its
// comparer; keys next to each other that compare as plain bytes in the
// same direction are one run of bytes.
struct key_runs {
    struct run {
        wf_cmp_fn fn;
        int size;
        bool des;
    };
    std::vector<run> runs;
    bool less(const uint8_t* a, const uint8_t* b) const
    {
        for (const run& r : runs) {
            int c = r.fn(a, b, r.size);
            if (c)
                return r.des ? c > 0 : c < 0;
            a += r.size;
            b += r.size;
        }
        return false;
    }
};

// How a key's bytes go into the leading bytes of an entry as the sort
// moves it, so that those compare as plain bytes in the key's order (and
// any leading part of them in a consistent one): plain bytes as they are;
// integers of the host's order most significant byte first, the sign bit
// flipped for a signed one; packed and zoned numbers a sign byte (0
// negative, 1 not; a negative zero is not negative) and then their digit
// bytes as the general comparison takes them, inverted for a negative
// number. A descending key has every byte inverted.
enum { LEAD_NONE, LEAD_BYTES, LEAD_INT, LEAD_UINT, LEAD_PACKED, LEAD_ZONED };

int lead_kind(wf_cmp_fn fn)
{
    if (fn == wf_cmp_bytes)
        return LEAD_BYTES;
    if (fn == cmp_native<int16_t> || fn == cmp_native<int32_t> || fn == cmp_native<int64_t>)
        return LEAD_INT;
    if (fn == cmp_native<uint16_t> || fn == cmp_native<uint32_t> || fn == cmp_native<uint64_t>)
        return LEAD_UINT;
    if (fn == cmp_packed)
        return LEAD_PACKED;
    if (fn == cmp_zoned)
        return LEAD_ZONED;
    return LEAD_NONE;
}

int lead_length(int kind, int size) { return kind == LEAD_PACKED || kind == LEAD_ZONED ? size + 1 : size; }

// The decoded last byte of a zoned number and whether it marks a negative.
uint8_t zoned_last(uint8_t c, bool* neg)
{
    *neg = c == '}' || (c >= 'J' && c <= 'R');
    if (c == '{' || c == '}')
        return '0';
    if (c >= 'A' && c <= 'I')
        return (uint8_t)('1' + c - 'A');
    if (c >= 'J' && c <= 'R')
        return (uint8_t)('1' + c - 'J');
    return c;
}

// The first `limit` bytes of the lead form of one key value (of
// lead_length bytes).
void lead_form(int kind, const uint8_t* k, int n, uint8_t* out, int limit)
{
    switch (kind) {
    case LEAD_BYTES:
        std::memcpy(out, k, (size_t)std::min(n, limit));
        return;
    case LEAD_INT: case LEAD_UINT:
        for (int j = 0; j < n && j < limit; j++)
            out[j] = k[n - 1 - j];
        if (kind == LEAD_INT)
            out[0] ^= 0x80;
        return;
    case LEAD_PACKED: {
        bool neg = false;
        if ((k[n - 1] & 15) == 0xD)
            for (int j = 0; j < n && !neg; j++)
                neg = (j < n - 1 ? k[j] : k[j] >> 4) != 0;
        out[0] = neg ? 0 : 1;
        for (int j = 0; j < n && j + 1 < limit; j++) {
            uint8_t d = (uint8_t)(j < n - 1 ? k[j] : k[j] >> 4);
            out[1 + j] = neg ? (uint8_t)(255 - d) : d;
        }
        return;
    }
    case LEAD_ZONED: {
        bool neg;
        uint8_t last = zoned_last(k[n - 1], &neg);
        if (neg && last == '0') {
            neg = false;
            for (int j = 0; j < n - 1 && !neg; j++)
                neg = k[j] != '0';
        }
        out[0] = neg ? 0 : 1;
        for (int j = 0; j < n && j + 1 < limit; j++) {
            uint8_t d = j < n - 1 ? k[j] : last;
            out[1 + j] = neg ? (uint8_t)(255 - d) : d;
        }
        return;
    }
    }
}

// The entry as std::sort moves it: the first 16 bytes of its keys in the
// lead form (zero after the last key that has one), and the entry.
struct lead_item {
    uint64_t hi, lo;
    const uint8_t* ent;
};

uint64_t be64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

void wf_order(const wf_key_spec* keys, int nkeys, int upshift, const uint8_t* entries, int32_t count, size_t esz,
              std::vector<const uint8_t*>* out)
{
    key_runs kr;
    for (int i = 0; i < nkeys; i++) {
        wf_cmp_fn fn = wf_comparer(keys[i].letter, keys[i].size, upshift);
        auto& rs = kr.runs;
        if (!rs.empty() && fn == wf_cmp_bytes && rs.back().fn == wf_cmp_bytes && rs.back().des == keys[i].des)
            rs.back().size += keys[i].size;
        else
            rs.push_back({fn, keys[i].size, keys[i].des});
    }
    // The keys that have a lead form, as far as 16 bytes take them; when
    // all of them fit whole, equal leads are equal keys.
    struct lead_part {
        int kind, ofs, size, take;
        bool des;
    };
    std::vector<lead_part> parts;
    int room = 16, ofs = 0;
    bool whole = true;
    for (int i = 0; i < nkeys; i++) {
        int kind = lead_kind(wf_comparer(keys[i].letter, keys[i].size, upshift));
        int len = lead_length(kind, keys[i].size);
        int take = std::min(room, len);
        if (kind == LEAD_NONE || take == 0) {
            whole = false;
            break;
        }
        parts.push_back({kind, ofs, keys[i].size, take, keys[i].des});
        room -= take;
        ofs += keys[i].size;
        if (take < len) {
            whole = false;
            break;
        }
    }
    std::vector<lead_item> items((size_t)count);
    for (int32_t i = 0; i < count; i++) {
        const uint8_t* e = entries + (size_t)i * esz;
        uint8_t lead[16] = {};
        int at = 0;
        for (const lead_part& p : parts) {
            lead_form(p.kind, e + p.ofs, p.size, lead + at, p.take);
            if (p.des)
                for (int j = 0; j < p.take; j++)
                    lead[at + j] = (uint8_t)~lead[at + j];
            at += p.take;
        }
        items[(size_t)i] = {be64(lead), be64(lead + 8), e};
    }
    if (whole)
        std::sort(items.begin(), items.end(), [](const lead_item& a, const lead_item& b) {
            return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
        });
    else
        std::sort(items.begin(), items.end(), [&kr](const lead_item& a, const lead_item& b) {
            if (a.hi != b.hi)
                return a.hi < b.hi;
            if (a.lo != b.lo)
                return a.lo < b.lo;
            return kr.less(a.ent, b.ent);
        });
    out->resize((size_t)count);
    for (int32_t i = 0; i < count; i++)
        (*out)[(size_t)i] = items[(size_t)i].ent;
}

int wf_compare(int letter, int size, const uint8_t* a, const uint8_t* b, int upshift)
{
    switch (letter) {
    case 'D': case 'I':
        return tu_cmp_int(a, b, size);
    case 'E': case 'L': case 'S':
        return tu_cmp_real(a, b, size);
    case 'K':
        return tu_cmp_uint(a, b, size);
    case 'P':
        return tu_cmp_packed(a, b, size);
    case 'Z':
        return tu_cmp_zoned(a, b, size);
    case 'U': case 'X':
        return nls_collate((const char*)a, size, (const char*)b, size, upshift);
    default:
        return std::memcmp(a, b, (size_t)size);
    }
}

void wf_clear(int id)
{
    if (id < 0 || id >= WF_MAX)
        return;
    wf_tab[id].curr_db = nullptr;
    wf_tab[id].slot = -1;
    if (wf_current == id + 1)
        wf_current = 0;
}

static void release_slot(int slot)
{
    SYSFT& f = sysft[slot];
    if (f.flags & F_WORKF)
        wf_clear(f.wf_id);
}

void wf_close_db(db_entry* e)
{
    for (int i = 0; i < WF_MAX; i++) {
        if (wf_tab[i].curr_db != e)
            continue;
        int slot = wf_tab[i].slot;
        for (FILETAB& t : filetab)
            if (t.slot == slot && !t.bound)
                t.slot = -1;
        sysft_close(slot);
        wf_clear(i);
    }
}

void sort_init()
{
    for (wf_entry& w : wf_tab) {
        w.curr_db = nullptr;
        w.slot = -1;
    }
    wf_release_hook = release_slot;
}

int xworkfile_is(int)
{
    RES r;
    int d = xpxa_eval(&r);
    int n = mkint(&r);
    int slot = file_slot(n);
    SYSFT& f = sysft[slot];
    if (f.mode != FM_EXCLUSIVE)
        return ERR_WF_NOT_WORKFILE;
    if (d == (int)KW_EOL) {
        if (!(f.flags & F_WORKF))
            return ERR_WF_NOT_WORKFILE;
        if (f.wf_state == -1)
            return ERR_WF_INVALID;
        wf_current = f.wf_id + 1;
        return 0;
    }
    KV_ASSERT(d == (int)KW_SEMICOLON);
    next_is(KW_WF_THREAD_IS);
    if (!curr_db)
        return ERR_DB_NO_DBASE;
    db_entry* e = curr_db;
    std::vector<thread_op> ops;
    for (;;) {
        RES v;
        d = xpxa_eval(&v);
        if ((int)ops.size() == WF_LEVELS)
            return ERR_WF_SET_LINKAGE;  // more sets than a thread holds
        thread_op op;
        op.set = thread_set(e, &v);
        if (d == (int)KW_COLON) {
            RES p;
            d = xpxa_eval(&p);
            op.path = mkint(&p);
        } else if (d == (int)KW_WF_LINK) {
            op.link = true;
            op.path = 0;
            d = xpxa_eval(&op.var);
        }
        ops.push_back(op);
        if (d != (int)KW_COMMA)
            break;
    }
    KV_ASSERT(d == (int)KW_EOL);
    wf_entry w{};
    w.curr_db = e;
    w.slot = slot;
    w.threads = (int)ops.size();
    for (size_t j = 0; j < ops.size(); j++) {
        w.set[j] = ops[j].set;
        if (j + 1 == ops.size())
            break;
        bool da = set_of(e, ops[j].set).type == 'D', db = set_of(e, ops[j + 1].set).type == 'D';
        if (da == db)
            return ERR_WF_SET_LINKAGE;
        if (ops[j].link)
            var_link(e, ops[j], &w.link[j]);
        else
            path_link(e, ops[j], ops[j + 1], &w.link[j]);
    }
    int id = -1;
    if (f.flags & F_WORKF) {
        id = f.wf_id;
    } else {
        for (int i = 0; i < WF_MAX && id < 0; i++)
            if (!wf_tab[i].curr_db)
                id = i;
        if (id < 0)
            return ERR_FILES_TABLE_FULL;
    }
    wf_tab[id] = w;
    f.flags |= F_WORKF;
    f.rec = f.wrd = 0;
    f.maxrec = 0;
    f.wf_id = id;
    f.wf_recl = w.threads * 4;
    f.wf_count = 0;
    f.wf_state = 0;
    wf_current = id + 1;
    return 0;
}

void wflen_fn(RES* r)
{
    RES t;
    int n = u_getint(&t);
    SYSFT& f = sysft[file_slot(n)];
    if (!(f.flags & F_WORKF))
        raise_error(ERR_WF_NOT_WORKFILE);
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = f.wf_state == -1 ? -1 : f.wf_state == 0 ? 0 : f.wf_count;
}

int xfind_all(int)
{
    return find_common(nullptr);
}

int xfind(int)
{
    return find_common(line);
}

int xsort_by(int)
{
    wf_entry& w = current_wf();
    sorter srt;
    for (;;) {
        RES v;
        int d = xpxa_eval(&v);
        bool des = false;
        if (d == (int)KW_WF_DES) {
            des = true;
            d = *line++;
        }
        sort_key k{};
        if (!find_key(w, v, &k))
            return ERR_WF_DATA_ITEM;
        k.des = des;
        bool dup = false;
        for (const sort_key& o : srt.keys)
            dup = dup || (o.set == k.set && o.item == k.item && o.ofs == k.ofs);
        if (!dup) {
            if ((int)srt.keys.size() == WF_KEYS)
                return ERR_WF_DATA_ITEM;  // more keys than a sort takes
            srt.keys.push_back(k);
            srt.keylen += k.size;
        }
        if (d != (int)KW_COMMA) {
            KV_ASSERT(d == (int)KW_EOL);
            break;
        }
    }
    SYSFT& f = sysft[w.slot];
    if (f.wf_state == -1)
        return ERR_WF_INVALID;
    if (f.wf_state == 0)
        wf_build(w, nullptr);
    if (f.wf_state == 1 && f.wf_count > 0)
        wf_sort(w, srt);
    f.rec = f.wrd = 0;
    return 0;
}

int xqfind(int)
{
    wf_entry& w = current_wf();
    SYSFT& f = sysft[w.slot];
    if (f.wf_state == -1)
        return ERR_WF_INVALID;
    db_entry* e = w.curr_db;
    const idb_global* g = e->global;
    RES item, rel, val, val2;
    int d = xpxa_eval(&item);
    KV_ASSERT(d == (int)KW_COMMA);
    d = xpxa_eval(&rel);
    KV_ASSERT(d == (int)KW_COMMA);
    d = xpxa_eval(&val);
    bool two = false;
    if (d == (int)KW_COMMA) {
        two = true;
        d = xpxa_eval(&val2);
    }
    uint16_t* cond = nullptr;
    if (d == (int)KW_SEMICOLON) {
        cond = line;
        while (*line != KW_EOL)
            line++;
    }
    int r = relation_of(&rel);
    if (r < 0)
        return ERR_QFIND_RELATION;
    int32_t set0 = w.set[0];
    const idb_set& s = set_of(e, set0);
    char iq[16];
    set_qual(&item, iq);
    idb_status cs{};
    int32_t ans[64];
    // What the item names: a full-text field, an index or a data item.
    enum { K_FTS, K_INDEX, K_DATA } kind;
    int32_t idx = 0, it = -1;
    uint8_t pair[20];
    std::memcpy(pair, &set0, 4);
    std::memcpy(pair + 4, iq, 16);
    auto set_index = [&](int32_t number) {
        for (const idb_set_index& si : s.indexes)
            if (si.index == number - 1)
                return true;
        return false;
    };
    if (r == REL_MATCHES && idb_info_nolen(e->dbid, pair, 511, cs, ans) == 0) {
        kind = K_FTS;
    } else if (idb_info_nolen(e->dbid, iq, 501, cs, ans) == 0) {
        kind = K_INDEX;
        idx = ans[0];
        if (!set_index(idx))
            return ERR_WF_DATA_ITEM;
    } else if (r != REL_MATCHES && idb_info_nolen(e->dbid, iq, 101, cs, ans) == 0) {
        kind = K_DATA;
        it = ans[0] - 1;
        int pos = item_pos(s, it);
        bool ok = s.type == 'D' ? false : pos == 0;
        if (s.type == 'D')
            for (const idb_path& p : s.paths)
                ok = ok || p.search == pos;
        if (pos < 0 || !ok)
            return ERR_WF_DATA_ITEM;
        if (r != REL_EQ)
            return ERR_QFIND_RELATION;
    } else {
        return ERR_WF_DATA_ITEM;
    }
    if (two != (r == REL_IN))
        return ERR_QFIND_VALUE;
    // The key into the record buffer; the upper bound of IN beside it.
    std::vector<uint8_t> key(DB_RECBUF + 4), bound(DB_RECBUF + 4);
    int32_t blen = 0;
    if (kind == K_FTS || (r == REL_MATCHES && kind == K_INDEX)) {
        if (!db_is_str(&val) || val.v.s.len > DB_RECBUF)
            return ERR_QFIND_VALUE;
        int32_t n = val.v.s.len;
        std::memcpy(key.data(), &n, 4);
        std::memcpy(key.data() + 4, res_chars(&val), (size_t)n);
    } else if (kind == K_INDEX) {
        if (q_get_iitem_valp(key.data(), g, idx - 1, &val, DB_RECBUF + 4) != 0)
            return ERR_QFIND_VALUE;
        if (two) {
            if (q_get_iitem_valp(bound.data(), g, idx - 1, &val2, DB_RECBUF + 4) != 0)
                return ERR_QFIND_VALUE;
            std::memcpy(&blen, bound.data(), 4);
        }
    } else {
        const idb_item& ii = g->items[(size_t)it];
        if (ii.size > DB_RECBUF || q_get_item_valp(g, it, &val, key.data()) != 0)
            return ERR_QFIND_VALUE;
    }
    walk k;
    start_walk(k, w, cond);
    int recl = w.threads * 4;
    if (f.wf_state == 0)
        f.wf_count = 0;
    k.wpos = records_start(f) + (int64_t)f.wf_count * recl;
    f.wf_state = -1;
    int read_mode = relations[r].read_mode;
    idb_status st{};
    int32_t itemq = kind == K_DATA ? it + 1 : 0;
    const void* iqual = kind == K_DATA ? (const void*)&itemq : (const void*)iq;
    bool single = false;
    if (kind == K_FTS) {
        idb_find(e->dbid, &set0, 13, st, iqual, key.data());
        read_mode = 5;
    } else if (kind == K_INDEX) {
        idb_find(e->dbid, &set0, r == REL_MATCHES ? 4 : relations[r].find_mode, st, iqual, key.data());
    } else if (s.type == 'D') {
        idb_find(e->dbid, &set0, 1, st, iqual, key.data());
        if (st[0] == 0 && st[5] == 0)
            st[0] = 17;
        read_mode = 5;
    } else {
        idb_get(e->dbid, &set0, 7, st, "@", db_recbuf, key.data());
        single = true;
    }
    bool empty = st[0] == 17 && (r == REL_EQ || single);
    if (st[0] != 0 && st[0] != 17)
        db_fail(40, st);
    if (!empty) {
        if (single) {
            take_record(k, 0, st[3]);
        } else {
            const idb_index* ix = kind == K_INDEX ? &g->indexes[(size_t)(idx - 1 - g->item_cnt)] : nullptr;
            for (;;) {
                if (user_break)
                    break;
                idb_get(e->dbid, &set0, read_mode, st, "@", db_recbuf, nullptr);
                if (st[0] == 11 || st[0] == 15 || st[0] == 18)
                    break;
                if (st[0] != 0)
                    db_fail(41, st);
                if (r == REL_IN && ix && index_cmp(e, s, *ix, db_recbuf, bound.data() + 4, blen) > 0)
                    break;
                take_record(k, 0, st[3]);
            }
        }
    }
    std::fflush(f.fp);
    if (user_break)
        return 0;
    f.wf_state = 1;
    f.rec = f.wrd = 0;
    return 0;
}
