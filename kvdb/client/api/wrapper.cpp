// Record calls of the database client (DBFIND, DBGET, DBPUT, DBUPDATE,
// DBDELETE, FTCGETW), the packing of records and keys, the item codec and
// the read-ahead record cache.
#include "idbctx.h"

#include "buffer.h"
#include "client.h"
#include "gdebug.h"
#include "idbutil.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

// ---- item codec -----------------------------------------------------------------------

void pack_item_v0_2(Buffer* b, int letter, int size, const uint8_t* bytes, int flags)
{
    // Bit 2 of flags aligns the buffer to 4 first and bit 1 writes the size before the value, so
    // flags 3 gives an aligned, counted item and flags 0 the bare value used inside records.
    // unpack_item_v0_2 must read with the same flags and type letters, or the two sides lose their
    // place in the buffer.
    if (flags & 2)
        Buffer_Put_align(b, 4);
    if (flags & 1)
        Buffer_Put_int32(b, size);
    switch (letter) {
    case 'E': case 'I': case 'K':
        Buffer_Put_number(b, bytes, (uint32_t)size);
        break;
    case 'U':
        Buffer_Put_nzstr_upc(b, (const char*)bytes, (uint32_t)size);
        break;
    case 'X':
        Buffer_Put_nzstr(b, (const char*)bytes, (uint32_t)size);
        break;
    default:  // B, P, Z
        // The copy is skipped when the buffer hands back no space; this function returns nothing,
        // so its caller does not learn of it here.
        if (unsigned char* p = Buffer_Put_bytes(b, (uint32_t)size))
            std::memcpy(p, bytes, (size_t)size);
        break;
    }
}

int unpack_item_v0_2(Buffer* b, int letter, int size, uint8_t* out, int flags)
{
    if (flags & 2 && Buffer_Get_align(b, 4) != 0)
        return -1;
    if (flags & 1) {
        int32_t n;
        // A counted item must carry exactly the size the schema expects; a shorter or longer one
        // fails instead of being cut or padded.
        if (Buffer_Get_int32(b, &n) != 0 || n != size)
            return -1;
    }
    switch (letter) {
    case 'E': case 'I': case 'K':
        return Buffer_Get_number(b, out, (uint32_t)size);
    case 'U': case 'X': {
        char* t = nullptr;
        if (Buffer_Get_nzstr(b, (uint32_t)size, &t) != 0)
            return -1;
        // Copies exactly size bytes, so out holds a fixed-width field without a terminator.
        std::memcpy(out, t, (size_t)size);
        return 0;
    }
    default: {
        const unsigned char* p = nullptr;
        if (Buffer_Get_bytes(b, (uint32_t)size, &p) != 0)
            return -1;
        std::memcpy(out, p, (size_t)size);
        return 0;
    }
    }
}

int idb__unpack_record(Buffer* b, const idb_global* g, int set, uint8_t* buf)
{
    // The set number counts from zero here, although requests carry it plus one. Items are read in
    // set order and placed by the offsets table: an item of count 3 and size 4 at offset 8 lands
    // at 8, 12 and 16. The first item that fails to unpack ends the call with the earlier ones
    // already written to buf.
    const idb_set& s = g->sets[(size_t)set];
    for (size_t i = 0; i < s.items.size(); i++) {
        const idb_item& it = g->items[(size_t)s.items[i]];
        uint8_t* p = buf + s.offsets[i];
        for (int k = 0; k < it.count; k++, p += it.size)
            if (unpack_item_v0_2(b, it.type, it.size, p, 0) != 0)
                return -1;
    }
    return 0;
}

static void pack_items(Buffer* b, const idb_global* g, int set, const uint8_t* buf)
{
    const idb_set& s = g->sets[(size_t)set];
    for (size_t i = 0; i < s.items.size(); i++) {
        const idb_item& it = g->items[(size_t)s.items[i]];
        const uint8_t* p = buf + s.offsets[i];
        for (int k = 0; k < it.count; k++, p += it.size)
            pack_item_v0_2(b, it.type, it.size, p, 0);
    }
}

void idb__pack_record(Buffer* b, const idb_global* g, int set, const uint8_t* buf)
{
    // The record length goes ahead of the items. A DBPUT of mode 3 needs a different length and an
    // extra word, so it calls pack_items directly instead of this function.
    Buffer_Put_int32(b, g->sets[(size_t)set].reclen);
    pack_items(b, g, set, buf);
}

// ---- record cache ---------------------------------------------------------------------

static uint32_t lock_gen = 0;
// Time of the latest validity check. A block filled afterwards takes this as its fill time, so its
// age includes the round trip to the server.
static int64_t last_check = 0;

int64_t idb__usec_timer()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is changed, so block ages stay
    // meaningful; the value is only good for differences.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Drops every cached block lazily: a block remembers the generation it was filled under, and
// cache_valid discards it at the next read when the numbers differ.
void idb__bump_lock_gen() { lock_gen++; }

static idb_set_ctx* set_ctx(idb_context* c, int set)
{
    // A null result means the set has no cache state. The cache functions then do nothing or
    // return a neutral answer, and reads go to the server as plain gets.
    if (c->sets.empty() || set < 0 || set >= (int)c->sets.size())
        return nullptr;
    return &c->sets[(size_t)set];
}

void idb__cache_reset(idb_set_ctx* s)
{
    // Takes back the read-ahead credit of a run that was broken off. With a block loaded the whole
    // entry count is deducted, otherwise one: after a block of 2 with one record served the
    // counter is 3 and falls to 1, which is too low for another bulk read. Clearing last_counted
    // keeps a second reset from deducting again.
    if (s->last_counted >= 0 && s->last_counted < (int)s->counters.size()) {
        uint32_t& n = s->counters[(size_t)s->last_counted];
        uint32_t drop = s->mode ? (uint32_t)s->entry_count : 1;
        n = n > drop ? n - drop : 0;
        s->last_counted = -1;
    }
    s->mode = 0;
}

void idb__cache_invalidate_set(idb_context* c, int set)
{
    if (idb_set_ctx* s = set_ctx(c, set))
        idb__cache_reset(s);
}

void idb__cache_invalidate_ring(idb_context* c, int set)
{
    // The own context is handled before the loop, so this also works when ring is null. The loop
    // ends on null or on coming back to c, and the same set number is applied to each context it
    // meets.
    idb__cache_invalidate_set(c, set);
    for (idb_context* o = c->ring; o && o != c; o = o->ring)
        idb__cache_invalidate_set(o, set);
}

int idb__cache_path(idb_context* c, int set)
{
    // Answers only while a chained block is loaded. Resetting the cache clears the mode, so a
    // caller that needs the path must ask before it invalidates the set.
    idb_set_ctx* s = set_ctx(c, set);
    return s && s->mode == 2 ? s->path : -1;
}

void idb__cache_set_recno(idb_context* c, int set, int32_t recno)
{
    idb_set_ctx* s = set_ctx(c, set);
    // Ignored while a block is loaded, because then client_recno follows the entries served and
    // server_recno marks where the bulk read left the server.
    if (s && s->mode == 0)
        s->client_recno = s->server_recno = recno;
}

void idb__cache_clear_path(idb_context* c, int set)
{
    if (idb_set_ctx* s = set_ctx(c, set))
        s->path = 0;
}

void idb__cache_set_path(idb_context* c, int set, int path)
{
    if (idb_set_ctx* s = set_ctx(c, set)) {
        s->path = path;
        // Tells the next sync check that a find has just positioned the server, so differing
        // record numbers are no reason to reposition it for a chained read.
        s->resync = 1;
    }
}

int idb__cache_in_sync(idb_context* c, int set, int mode)
{
    idb_set_ctx* s = set_ctx(c, set);
    if (!s)
        return 1;
    // The flag is used up by the first check, whatever the mode. Only the chained modes 5, 6, 15
    // and 16 accept it as proof of being in sync; other modes go on to compare the record numbers.
    if (s->resync) {
        s->resync = 0;
        if (mode == 5 || mode == 6 || mode == 15 || mode == 16)
            return 1;
    }
    // The numbers part when records are served from a block: the client moves entry by entry while
    // the server stays where the bulk read ended. A result of 0 makes the caller send the client's
    // number with its request.
    if (s->client_recno != s->server_recno) {
        gdebug_printf('P', 2, " cache: recno=%d/%d needs sync", s->client_recno, s->server_recno);
        return 0;
    }
    return 1;
}

int32_t idb__cache_client_recno(idb_context* c, int set)
{
    idb_set_ctx* s = set_ctx(c, set);
    return s ? s->client_recno : 0;
}

void idb__cache_count_access(idb_context* c, int set, int mode)
{
    idb_set_ctx* s = set_ctx(c, set);
    if (!s)
        return;
    // Slot 0 counts serial reads and slot p + 1 chained reads along path p, so path 2 uses slot 3.
    // Other modes, and chained reads with no known path, leave the counters alone.
    int idx;
    if (mode == 2 || mode == 3)
        idx = 0;
    else if (mode == 5 || mode == 6)
        idx = s->path < 0 ? -1 : s->path + 1;
    else
        return;
    if (idx < 0)
        return;
    // Counters are created at the first counted read: one per path plus the serial slot for a
    // detail set, a single slot for any other type.
    if (s->counters.empty()) {
        const idb_set& st = c->schema.sets[(size_t)set];
        s->counters.assign(st.type == 'D' ? st.paths.size() + 1 : 1, 0);
    }
    if (idx >= (int)s->counters.size())
        return;
    // Forward reads raise the counter and backward reads lower it, stopping at zero to avoid
    // unsigned wraparound. The result is the number of records the next bulk read will ask for.
    uint32_t& n = s->counters[(size_t)idx];
    if (mode == 2 || mode == 5)
        n++;
    else if (n > 0)
        n--;
    s->last_counted = idx;
}

// Validity at the start of a DBGET: 1 with *end the block's end status.
static int cache_valid(idb_set_ctx* s, int mode, int* end)
{
    int64_t now = idb__usec_timer();
    last_check = now;
    *end = 0;
    if (s->mode == 0)
        return 0;
    // A block holds for one kind of traversal: modes 2 and 3 need a serial block and modes 5 and 6
    // a chained one, while modes 1 and 4 look a record up by number and may use either. A change
    // of direction keeps the block; a change of traversal, an expired age or a new lock generation
    // discards it and lowers the counter.
    int64_t age = now - s->fill_time;
    bool fits = mode == 1 || mode == 4 || ((mode == 2 || mode == 3) && s->mode == 1) ||
                ((mode == 5 || mode == 6) && s->mode == 2);
    if (s->lock_gen != lock_gen || age >= IDB_CACHE_VALID || !fits) {
        if (age >= IDB_CACHE_VALID)
            gdebug_printf('Z', 2, "cache expired (timer) %lld", (long long)age);
        idb__cache_reset(s);
        return 0;
    }
    *end = s->end_status;
    s->resync = 0;
    return 1;
}

// The entry a DBGET of this mode takes from the block, or -1.
static int cache_entry(idb_context* c, int set, idb_set_ctx* s, int mode, const void* arg)
{
    const idb_set& st = c->schema.sets[(size_t)set];
    int hdr = st.type == 'D' ? 12 : 4;
    auto recno = [&](int i) {
        int32_t r;
        std::memcpy(&r, s->block + (size_t)i * s->entry_size, 4);
        (void)hdr;
        return r;
    };
    // Finds the entry by number for modes 1 and 4 and by position for the others. Since a fresh
    // block has cur at -1, the first forward read takes entry 0; a backward read from entry 0
    // returns -1 and falls through to the server.
    switch (mode) {
    case 1:
        for (int i = 0; i < s->entry_count; i++)
            if (recno(i) == s->client_recno)
                return i;
        return -1;
    case 4: {
        int32_t want;
        std::memcpy(&want, arg, 4);
        for (int i = 0; i < s->entry_count; i++)
            if (recno(i) == want)
                return i;
        return -1;
    }
    case 2: case 5:
        return s->cur + 1 < s->entry_count ? s->cur + 1 : -1;
    case 3: case 6:
        return s->cur - 1 >= 0 ? s->cur - 1 : -1;
    }
    return -1;
}

static void serve(idb_context* c, int set, idb_set_ctx* s, int i, int mode, void* buf, idb_status status)
{
    const idb_set& st = c->schema.sets[(size_t)set];
    bool detail = st.type == 'D';
    // An entry is a header of int32 words followed by the unpacked record. The header is 12 bytes
    // for a detail set, with the record number and the two words reported in status 7 and 9, and 4
    // bytes otherwise, with the record number alone.
    const uint8_t* e = s->block + (size_t)i * s->entry_size;
    int32_t w[3] = {0, 0, 0};
    std::memcpy(w, e, detail ? 12 : 4);
    std::memcpy(buf, e + (detail ? 12 : 4), (size_t)st.reclen);
    s->cur = i;
    // Only the client's number moves. The server has not seen this read, and the difference from
    // server_recno is what idb__cache_in_sync later detects.
    s->client_recno = w[0];
    gdebug_printf('P', 2, " cache: got recno=%u", (unsigned)w[0]);
    std::memset(status, 0, sizeof(idb_status));
    status[1] = st.reclen;
    status[3] = w[0];
    status[5] = detail ? 0 : 1;
    if (detail) {
        status[7] = w[1];
        status[9] = w[2];
    }
    c->n_cache++;
    // Counting happens here for cached records and in idb_get for plain ones, so a record is
    // counted once whichever way it came.
    idb__cache_count_access(c, set, mode);
}

// A bulk read of wanted records; 0 with the block filled, -1 after a
// failure (status filled), 1 when the server answered with a status.
static int bulk_read(idb_context* c, int set, idb_set_ctx* s, int mode, const char* list, int wanted,
                     idb_status status)
{
    const idb_set& st = c->schema.sets[(size_t)set];
    bool detail = st.type == 'D';
    gdebug_printf('Z', 2, " GET_B: mode=%d, wanted=%d", mode, wanted);
    Buffer* b = idb__request(c, 3, 21, "idb_get_b()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int16(b, set + 1);
    Buffer_Put_int8(b, mode);
    Buffer_Put_str(b, list);
    Buffer_Put_int32(b, wanted);
    // The server's own last position is sent, not the client's; idb__cache_get starts a bulk read
    // only when the two are equal.
    Buffer_Put_int32(b, s->server_recno);
    Buffer_Put_int32(b, IDB_CACHE_BLOCK);
    if (idb__exchange(c, status) != 0)
        return -1;
    gdebug_printf('Z', 2, " GET_B: status=%d, got=%d, stat2=%d", status[0], status[2], status[9]);
    if (status[0] != 0)
        return 1;
    int32_t count = status[2], esize = status[1];
    int hdr = detail ? 12 : 4;
    // The reply's counts come from the server: the entries must be at
    // least a record each, at least one, and fit the block.
    if (count < 1 || esize < hdr + st.reclen || (int64_t)esize * count > IDB_CACHE_BLOCK) {
        // The local error is recorded first because idb__set_error with -1 copies its status and
        // subcode from that record.
        IDB_RECORD_ERROR(S_REMOTE, R_OVERFLOW);
        return idb__set_error(-1, status);
    }
    c->n_bulk += (uint32_t)count;
    if (Buffer_Get_align(b, 4) != 0) {
        IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
        return idb__set_error(-1, status);
    }
    // Entries sit esize bytes apart: with a 50-byte detail record and esize 62, entry 2 starts at
    // 124 and its record at 136. The set's mode is 0 while this runs, so a block left half filled
    // by a failed unpack is not consulted afterwards.
    for (int i = 0; i < count; i++) {
        uint8_t* e = s->block + (size_t)i * esize;
        for (int k = 0; k < hdr / 4; k++) {
            int32_t v;
            if (Buffer_Get_int32(b, &v) != 0) {
                IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
                return idb__set_error(-1, status);
            }
            std::memcpy(e + 4 * k, &v, 4);
        }
        if (idb__unpack_record(b, &c->schema, set, e + hdr) != 0) {
            IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
            return idb__set_error(-1, status);
        }
    }
    // Fill.
    int idx = mode == 2 ? 0 : s->path + 1;
    // Serving the block will count its records again, so they are deducted here, except when the
    // count matches exactly. That exception doubles the read-ahead: counter 2 fetches 2, stays at
    // 2 and reaches 4 once both are served. If a limit cut 40 down to 10, the counter drops to 30
    // and climbs back to 40.
    if (idx >= 0 && idx < (int)s->counters.size()) {
        uint32_t& n = s->counters[(size_t)idx];
        if (n != (uint32_t)count)
            n = n > (uint32_t)count ? n - (uint32_t)count : 0;
    }
    s->entry_size = esize;
    s->entry_count = count;
    s->cur = -1;
    s->mode = mode == 2 ? 1 : 2;
    s->fill_time = last_check;
    s->lock_gen = lock_gen;
    s->server_recno = status[3];
    int end = status[9];
    // An end status is kept only when it suits the traversal, 13 for serial and 15 for chained. It
    // lets the read after the last entry be answered without a request; any other value becomes 0
    // and that read goes to the server.
    s->end_status = (end == 13 && s->mode == 1) || (end == 15 && s->mode == 2) ? end : 0;
    return 0;
}

int idb__cache_get(idb_context* c, int set, int mode, const char* list, void* buf, const void* arg,
                   idb_status status, int* failed)
{
    *failed = 0;
    // Returns 1 when the read has been answered, with status filled and failed telling whether the
    // call itself broke down, and 0 when idb_get must send a plain get. The order is: try the
    // block, then a remembered end status, then a new bulk read.
    idb_set_ctx* s = set_ctx(c, set);
    if (!s)
        return 0;
    int end = 0;
    if (cache_valid(s, mode, &end)) {
        gdebug_printf('P', 2, " cache: cache is valid");
        int i = cache_entry(c, set, s, mode, arg);
        if (i >= 0) {
            serve(c, set, s, i, mode, buf, status);
            return 1;
        }
        gdebug_printf('P', 2, " cache: record not in cache");
        // The mode is cleared directly rather than through idb__cache_reset, which would lower the
        // counter. A run that has used up its block thus keeps its count for the bulk decision
        // below.
        s->mode = 0;
    } else {
        gdebug_printf('P', 2, " cache: cache is empty/invalid");
    }
    // Reached with a nonzero end only after a valid block had no further entry. The client stays
    // on its last record, and the stored end is cleared so that it is reported once.
    if (end && (mode == 2 || mode == 5)) {
        std::memset(status, 0, sizeof(idb_status));
        status[0] = end;
        status[3] = s->client_recno;
        status[5] = P_DBGET;
        status[8] = mode;
        s->end_status = 0;
        return 1;
    }
    // Bulk decision.
    if (mode != 2 && !(mode == 5 && s->path >= 0))
        return 0;
    // Uses the same slots as idb__cache_count_access. If the counters do not exist yet the count
    // is 0, and the plain get that follows creates them.
    int idx = mode == 2 ? 0 : s->path + 1;
    uint32_t cnt = idx < (int)s->counters.size() ? s->counters[(size_t)idx] : 0;
    gdebug_printf('Z', 2, " cache: recno=%d/%d, idx=%d, cnt=%u", s->client_recno, s->server_recno, idx, cnt);
    s->resync = 0;
    // Two forward reads must have been counted before a bulk read is worth making: starting from
    // nothing, the first and second go out as plain gets and the third asks for 2 records.
    // Differing record numbers also force a plain get, since that request can carry the client's
    // position.
    if (cnt <= 1 || s->client_recno != s->server_recno)
        return 0;
    // The block is allocated at the first bulk read of the set and kept for later ones. When
    // memory is short the read simply continues as a plain get.
    if (!s->block) {
        s->block = (uint8_t*)std::malloc(IDB_CACHE_BLOCK);
        if (!s->block)
            return 0;
    }
    // The count is capped at 100000 and then by KV_DBCACHE, so a count of 40 with the variable at
    // 10 asks for 10. Values below 2, or text that is not a number, set no further limit.
    int wanted = (int)(cnt > 100000 ? 100000 : cnt);
    const char* lim = std::getenv("KV_DBCACHE");
    long limit = lim ? std::strtol(lim, nullptr, 10) : 0;
    if (limit >= 2 && wanted > limit)
        wanted = (int)limit;
    int r = bulk_read(c, set, s, mode, list, wanted, status);
    if (r < 0) {
        *failed = 1;
        return 1;
    }
    if (r > 0) {
        // The run ended at the server. The next read must find the server
        // where a plain get would have left it, so it goes as a plain get
        // again: the bulk read sent the record number explicitly and would
        // put the server back at the end every time.
        if (idx < (int)s->counters.size())
            s->counters[(size_t)idx] = 0;
        // With no slot marked as last counted, a later reset does not deduct anything for this
        // run.
        s->last_counted = -1;
        // These statuses go to the caller as the result of its own DBGET, so the procedure and
        // mode fields are rewritten to match the call it made.
        if (status[0] == 11 || status[0] == 13 || status[0] == 15 || status[0] == 14 || status[0] == 12) {
            status[5] = P_DBGET;
            status[8] = mode;
            return 1;
        }
        return 0;  // some other refusal: a plain get decides
    }
    int i = cache_entry(c, set, s, mode, arg);
    if (i < 0)
        return 0;
    serve(c, set, s, i, mode, buf, status);
    return 1;
}

// ---- the calls ------------------------------------------------------------------------

namespace {

idb_context* frame(int dbid, int proc, int mode, idb_status status)
{
    // Procedure and mode are stored before anything can fail, and idb__set_error leaves both
    // fields alone, so even a bad database id is reported with the call it belongs to.
    status[5] = proc;
    status[8] = mode;
    idb_context* c = idb__find_context(dbid);
    if (!c)
        idb__set_error(S_BAD_DBID, status);
    return c;
}

// Packs a key of index ix from an argument of len bytes.
void pack_key(Buffer* b, const idb_global* g, const idb_index& ix, const uint8_t* arg, int32_t len)
{
    // The key's packed size is known only afterwards: the elements are
    // collected first.
    std::vector<int> sizes;
    int used = 0;
    // Takes key parts until len is used up. A text part may be cut short for a partial key, but an
    // incomplete part of another type is dropped: parts of 4 and 10 bytes with len 6 give sizes 4
    // and 2 if the second is text, and only 4 if it is not.
    for (int k = 0; k < ix.nkeys && used < len; k++) {
        const idb_item& it = g->items[(size_t)ix.key[k].item];
        int size = ix.key[k].size > 0 ? ix.key[k].size : it.size;
        if (used + size > len) {
            if (it.type == 'B' || it.type == 'U' || it.type == 'X')
                size = len - used;
            else
                break;
        }
        sizes.push_back(size);
        used += size;
    }
    Buffer_Put_align(b, 4);
    // The first count covers the second count word as well as the data: 6 key bytes are announced
    // as 10 and then 6.
    Buffer_Put_int32(b, used + 4);
    Buffer_Put_int32(b, used);
    int off = 0;
    for (size_t k = 0; k < sizes.size(); k++) {
        const idb_item& it = g->items[(size_t)ix.key[k].item];
        pack_item_v0_2(b, it.type, sizes[k], arg + off, 0);
        off += sizes[k];
    }
}

// Values of these types can be shortened to a prefix and still be packed; a number has to be
// complete.
bool is_text(int t) { return t == 'B' || t == 'U' || t == 'X'; }

// Argument lists of DBFIND modes 6 and 7: elements of four one-byte
// fields, an int32 value length and the value, each at a multiple of 4.
struct arg_elem {
    uint8_t f[4];
    int32_t len;
    // Points into the caller's argument list and is no copy, so the list must stay in place as
    // long as the parsed elements are used.
    const uint8_t* val;
};

std::vector<arg_elem> parse_args(const uint8_t* list, int32_t total)
{
    std::vector<arg_elem> out;
    int32_t pos = 0;
    // An incomplete tail, a negative length or one reaching past the list ends the parsing, and
    // the elements found before it are kept.
    while (total - pos >= 8) {
        arg_elem e;
        std::memcpy(e.f, list + pos, 4);
        std::memcpy(&e.len, list + pos + 4, 4);
        if (e.len < 0 || e.len > total - pos - 8)
            break;
        e.val = list + pos + 8;
        out.push_back(e);
        // The value length is rounded up to 4, so a 5-byte value takes 8 + 8 = 16 bytes. After an
        // unpadded last value pos may pass total, and the loop condition then ends the loop on a
        // negative remainder.
        pos += 8 + ((e.len + 3) & ~3);
    }
    return out;
}

// One element's packed value into a scratch buffer of the request, as
// the elements of its item or key parts.
void pack_args(Buffer* b, const idb_global* g, const uint8_t* list, int32_t total, const idb_index* ix, int item)
{
    std::vector<arg_elem> els = parse_args(list, total);
    // Packed bytes equal the raw bytes in length for every item type.
    struct packed {
        arg_elem e;
        std::vector<std::pair<int, int>> parts;  // (item, size)
        int32_t len;
    };
    std::vector<packed> ps;
    int32_t sum = 0;
    for (const arg_elem& e : els) {
        packed p{e, {}, 0};
        if (ix) {
            // The first field byte names the starting key part counted from one, with 0 also
            // meaning the first. If bit 1 of the third byte is set the whole value is packed as
            // that single part; otherwise it is spread over this part and those after it.
            int k = e.f[0] > 0 ? e.f[0] - 1 : 0;
            if (e.f[2] & 1) {
                if (k < ix->nkeys)
                    p.parts.push_back({ix->key[k].item, e.len});
            } else {
                int used = 0;
                for (; k < ix->nkeys && used < e.len; k++) {
                    const idb_item& it = g->items[(size_t)ix->key[k].item];
                    int size = ix->key[k].size > 0 ? ix->key[k].size : it.size;
                    if (used + size > e.len) {
                        if (!is_text(it.type))
                            break;
                        size = e.len - used;
                    }
                    p.parts.push_back({ix->key[k].item, size});
                    used += size;
                }
            }
        } else if ((int8_t)e.f[0] <= 0 && e.len > 0) {
            const idb_item& it = g->items[(size_t)item];
            int size = e.len < it.size ? e.len : it.size;
            if (size < it.size && !is_text(it.type))
                break;
            p.parts.push_back({item, size});
        }
        for (auto& pr : p.parts)
            p.len += pr.second;
        // The total has to be sent ahead of the elements, so the padding before each one is worked
        // out here and must agree with what Buffer_Put_pad adds below. Values of 5 and 4 bytes
        // give 8 + 5 = 13, then 3 + 8 + 4 more, 28 in all.
        sum += (4 - sum % 4) % 4 + 8 + p.len;
        ps.push_back(p);
    }
    Buffer_Put_align(b, 4);
    Buffer_Put_int32(b, sum + 4);
    Buffer_Put_int32(b, sum);
    for (const packed& p : ps) {
        Buffer_Put_pad(b, 4);
        unsigned char* f = Buffer_Put_bytes(b, 4);
        if (f)
            std::memcpy(f, p.e.f, 4);
        // Sends the length actually packed, which can be smaller than the caller's when an
        // incomplete part was left out.
        Buffer_Put_int32(b, p.len);
        int off = 0;
        for (auto& pr : p.parts) {
            const idb_item& it = g->items[(size_t)pr.first];
            pack_item_v0_2(b, it.type, pr.second, p.e.val + off, 0);
            off += pr.second;
        }
    }
}

// The path of detail set `set` whose search item is item, or -1.
int path_of_item(const idb_global* g, int set, int item)
{
    const idb_set& s = g->sets[(size_t)set];
    // The search field is a position in the set's own item list, not an item number, so it goes
    // through s.items before comparing. The first matching path wins.
    for (size_t p = 0; p < s.paths.size(); p++)
        if (s.items[(size_t)s.paths[p].search] == item)
            return (int)p;
    return -1;
}

// The automatic master at the end of a detail set's active chained path.
int auto_master(idb_context* c, int set)
{
    const idb_set& s = c->schema.sets[(size_t)set];
    if (s.type != 'D')
        return -1;
    int p = idb__cache_path(c, set);
    if (p < 0 || p >= (int)s.paths.size())
        return -1;
    int m = s.paths[(size_t)p].set;
    return c->schema.sets[(size_t)m].type == 'A' ? m : -1;
}

int write_checks(idb_context* c, int set, idb_status status)
{
    const idb_set& s = c->schema.sets[(size_t)set];
    // The order of the tests decides which error is reported: a set without access looks like an
    // unknown one, and an automatic master is refused before the open mode is considered. Write
    // access is tested last.
    int acc = idb__set_access(&c->schema, set);
    if (acc == 0)
        return idb__set_error(S_BAD_ARG, status);
    if (s.type == 'A')
        return idb__set_error(S_AUTOMASTER, status);
    if (c->mode != 1 && c->mode != 3 && c->mode != 4)
        return idb__set_error(S_READONLY, status);
    if (acc == 1)
        return idb__set_error(S_NOWRITE, status);
    return 0;
}

}  // namespace

int idb_find(int dbid, const void* setq, int mode, int32_t* status, const void* itemq, const void* arg)
{
    idb_call_scope in_call;
    idb_context* c = frame(dbid, P_DBFIND, mode, status);
    if (!c)
        return -1;
    if (c->mode == 13)
        return idb__set_error(S_BAD_MODE, status);
    const idb_global* g = &c->schema;
    int set = idb__lookup_set(g, setq);
    if (set < 0 || idb__set_access(g, set) == 0)
        return idb__set_error(S_BAD_ARG, status);
    const idb_set& s = g->sets[(size_t)set];
    idb__trace_header("idb_find()");
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " setno = %d", set + 1);
    gdebug_printf('P', 2, " mode = %d", mode);
    int index = idb__lookup_index(g, itemq);
    bool own_index = false;
    // Mode 1 treats the name as an index only if that index belongs to this set; otherwise it
    // falls through to a search by item.
    if (index >= 0)
        for (const idb_set_index& x : s.indexes)
            own_index = own_index || x.index == index;
    int item = idb__lookup_item(g, itemq);
    const uint8_t* a = (const uint8_t*)arg;
    int32_t alen = 0;
    // Outside modes 1 and 10 the argument starts with an int32 byte count, which is why the data
    // is taken from a + 4 below.
    if (a && mode != 1 && mode != 10)
        std::memcpy(&alen, a, 4);
    if (alen < 0)
        return idb__set_error(S_BAD_ARG, status);
    int found_path = -1;
    // The old block goes before the request is built, so it is gone even if the find is refused or
    // fails.
    idb__cache_invalidate_set(c, set);
    Buffer* b = idb__request(c, 3, 7, "idb_find()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int16(b, set + 1);
    // Mode 10 is sent as mode 1 but enters the switch at the item search, so an index of the same
    // name is not considered.
    Buffer_Put_int8(b, mode == 10 ? 1 : mode);
    switch (mode) {
    case 1:
        if (own_index) {
            Buffer_Put_int16(b, index + 1);
            // The key comes counted, as for modes 2 and 3.
            int32_t klen;
            std::memcpy(&klen, a, 4);
            if (klen < 0)
                return idb__set_error(S_BAD_ARG, status);
            pack_key(b, g, g->indexes[(size_t)(index - g->item_cnt)], a + 4, klen);
            break;
        }
        [[fallthrough]];
    case 10: {
        if (item < 0)
            return idb__set_error(S_BAD_ARG, status);
        const idb_item& it = g->items[(size_t)item];
        Buffer_Put_int16(b, item + 1);
        pack_item_v0_2(b, it.type, it.size, a, 3);
        // Only an item search on a detail set yields a path. After every other find it stays -1,
        // and chained reads are then neither counted nor read in bulk.
        if (s.type == 'D')
            found_path = path_of_item(g, set, item);
        break;
    }
    case 2: case 3:
        if (index < 0)
            return idb__set_error(S_BAD_ARG, status);
        // Index numbers continue after the item numbers, and requests count from one. With
        // item_cnt 20 the first index has number 20, is sent as 21 and is found at indexes[0].
        Buffer_Put_int16(b, index + 1);
        pack_key(b, g, g->indexes[(size_t)(index - g->item_cnt)], a + 4, alen);
        break;
    case 4: case 5:
        if (index < 0)
            return idb__set_error(S_BAD_ARG, status);
        Buffer_Put_int16(b, index + 1);
        Buffer_Put_align(b, 4);
        Buffer_Put_int32(b, alen + 4);
        Buffer_Put_int32(b, alen);
        Buffer_Put_nzstr(b, (const char*)a + 4, (uint32_t)alen);
        break;
    case 6: case 7:
        if (index >= 0) {
            Buffer_Put_int16(b, index + 1);
            pack_args(b, g, a + 4, alen, &g->indexes[(size_t)(index - g->item_cnt)], -1);
        } else if (item >= 0) {
            Buffer_Put_int16(b, item + 1);
            pack_args(b, g, a + 4, alen, nullptr, item);
        } else {
            return idb__set_error(S_BAD_ARG, status);
        }
        break;
    case 12: case 13: case 14: case 15: case 20: case 21: case 22: case 23: {
        int f = idb__lookup_fts_field(g, set, itemq);
        if (f < 0)
            return idb__set_error(S_BAD_ARG, status);
        // Text fields are numbered after items and indexes: with item_cnt 20 and iitem_cnt 3,
        // field 0 is sent as 24.
        Buffer_Put_int16(b, g->item_cnt + g->iitem_cnt + f + 1);
        Buffer_Put_align(b, 4);
        if (mode == 20 || mode == 21) {
            unsigned char* o = Buffer_Put_object(b, 4);
            if (o)
                std::memset(o, 0, 4);
        } else {
            // The outer length counts the inner length word, the text and the zero byte that
            // follows, so 7 characters give 12.
            Buffer_Put_int32(b, alen + 5);
            Buffer_Put_int32(b, alen);
            Buffer_Put_nzstr(b, (const char*)a + 4, (uint32_t)alen);
            Buffer_Put_int8(b, 0);
        }
        break;
    }
    default:
        return idb__set_error(S_BAD_MODE, status);
    }
    if (idb__exchange(c, status) != 0)
        return -1;
    // The find leaves the server with no current record of the set (and a
    // chained read starting at the new chain), so the set's remembered
    // record numbers become 0 at every API level: numbers kept from the
    // previous run would be sent with the next request (a bulk read always
    // sends one) and move the server back into the old run.
    int compat = idb__api_compat();
    if (c->conn->revision > 8)
        idb__cache_set_recno(c, set, 0);
    // With a server revision above 10 and a compatibility level other than 9000, a find that
    // returned a nonzero status leaves the former path in place. In all other cases the path is
    // replaced whatever the status.
    if (!(c->conn->revision > 10 && compat != 9000 && status[0] != 0))
        idb__cache_set_path(c, set, found_path);
    return status[0];
}

static int ftcgetw(idb_context* c, int mode, idb_status status, void* buf)
{
    status[5] = P_FTCGETW;
    if (!(c->conn->capabilities & CAP_FTCGETW)) {
        IDB_RECORD_ERROR(S_REMOTE, R_NOCAP);
        return idb__set_error(-1, status);
    }
    idb__trace_header("idb_ftcgetw()");
    Buffer* b = idb__request(c, 3, 29, "idb_ftcgetw()");
    Buffer_Put_int16(b, c->server_dbid);
    // Modes 28 and 29 travel as 1 and 2.
    Buffer_Put_int8(b, mode - 27);
    Buffer_Put_int32(b, 32);
    if (idb__exchange(c, status) != 0)
        return -1;
    if (status[0] == 0) {
        int32_t n = status[1];
        char* t = nullptr;
        // The length comes from the reply, so it is held to the 32 bytes requested before anything
        // is copied. The caller's buffer needs room for that many, and no terminator is added.
        if (n < 0 || n > 32 || Buffer_Get_nzstr(b, (uint32_t)n, &t) != 0) {
            IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
            return idb__set_error(-1, status);
        }
        std::memcpy(buf, t, (size_t)n);
    }
    return status[0];
}

int idb_get(int dbid, const void* setq, int mode, int32_t* status, const char* list, void* buf, const void* arg)
{
    idb_call_scope in_call;
    idb_context* c = frame(dbid, P_DBGET, mode, status);
    if (!c)
        return -1;
    const idb_global* g = &c->schema;
    int set = idb__lookup_set(g, setq);
    if (set < 0)
        return idb__set_error(S_BAD_ARG, status);
    // Placed ahead of the open mode and access tests, so these two modes work on a database opened
    // in mode 13; the set must still be found.
    if (mode == 28 || mode == 29)
        return ftcgetw(c, mode, status, buf);
    if (c->mode == 13)
        return idb__set_error(S_BAD_MODE, status);
    if (idb__set_access(g, set) == 0)
        return idb__set_error(S_BAD_ARG, status);
    const idb_set& s = g->sets[(size_t)set];
    if (mode == 7 && s.type == 'D')
        return idb__set_error(S_BAD_MODE, status);
    idb__trace_header("idb_get()");
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " setno = %d", set + 1);
    gdebug_printf('P', 2, " mode = %d", mode);
    int failed = 0;
    if (idb__cache_get(c, set, mode, list, buf, arg, status, &failed))
        return failed ? -1 : status[0];
    // The sync check picks the request: 8 lets the server continue from its own position, 22
    // carries the client's record number after a run served from the cache. It also uses up the
    // resync flag, so it is called once per read.
    bool sync = idb__cache_in_sync(c, set, mode);
    Buffer* b = idb__request(c, 3, sync ? 8 : 22, "idb_get()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int16(b, set + 1);
    Buffer_Put_int8(b, mode);
    Buffer_Put_str(b, list ? list : "@");
    if (!sync)
        Buffer_Put_int32(b, idb__cache_client_recno(c, set));
    // These modes return no record: a length of 0 is sent and the caller's buffer is left alone.
    bool no_record = (mode >= 11 && mode <= 13) || (mode >= 21 && mode <= 23);
    Buffer_Put_int32(b, no_record ? 0 : s.reclen);
    int32_t argno = 0;
    switch (mode) {
    case 4: case 12: case 13: case 22: case 23:
        std::memcpy(&argno, arg, 4);
        pack_item_v0_2(b, 'I', 4, (const uint8_t*)&argno, 0);
        break;
    case 7: {
        // The search value is packed with the type and size of the set's key item, or of its first
        // item when key_pos is negative.
        const idb_item& it = g->items[(size_t)s.items[(size_t)(s.key_pos < 0 ? 0 : s.key_pos)]];
        pack_item_v0_2(b, it.type, it.size, (const uint8_t*)arg, 3);
        break;
    }
    }
    if (idb__exchange(c, status) != 0)
        return -1;
    if (status[0] == 0 && !no_record) {
        if (Buffer_Get_align(b, 4) != 0 || idb__unpack_record(b, g, set, (uint8_t*)buf) != 0) {
            IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
            return idb__set_error(-1, status);
        }
        idb__cache_count_access(c, set, mode);
        // Both remembered numbers move to the record just read, which makes the next sync check
        // pass and allows a bulk read to start.
        idb__cache_set_recno(c, set, status[3]);
        c->n_plain++;
    } else if (status[0] == 17 && mode == 4) {
        // Although no record came back, the position becomes the number that was asked for, so
        // later reads are judged from there.
        idb__cache_set_recno(c, set, argno);
    }
    return status[0];
}

int idb_put(int dbid, const void* setq, int mode, int32_t* status, const char* list, const void* buf)
{
    idb_call_scope in_call;
    idb_context* c = frame(dbid, P_DBPUT, mode, status);
    if (!c)
        return -1;
    if (c->mode == 13 || (mode != 1 && mode != 3))
        return idb__set_error(S_BAD_MODE, status);
    const idb_global* g = &c->schema;
    int set = idb__lookup_set(g, setq);
    if (set < 0)
        return idb__set_error(S_BAD_ARG, status);
    if (write_checks(c, set, status) != 0)
        return -1;
    idb__trace_header("idb_put()");
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " setno = %d", set + 1);
    // Blocks are dropped in each context of the ring before the request goes out, so none of them
    // serves a record read before the change, even when the exchange fails.
    idb__cache_invalidate_ring(c, set);
    Buffer* b = idb__request(c, 3, 6, "idb_put()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int16(b, set + 1);
    Buffer_Put_int8(b, mode);
    Buffer_Put_str(b, list ? list : "@");
    Buffer_Put_align(b, 4);
    const uint8_t* rec = (const uint8_t*)buf;
    if (mode == 1) {
        idb__pack_record(b, g, set, rec);
    } else {
        // In mode 3 the buffer starts with an extra int32 that is sent ahead of the items and
        // counted in the length: a 60-byte record is announced as 64 and read from buf + 4.
        Buffer_Put_int32(b, g->sets[(size_t)set].reclen + 4);
        int32_t lw;
        std::memcpy(&lw, rec, 4);
        Buffer_Put_int32(b, lw);
        pack_items(b, g, set, rec + 4);
    }
    if (idb__exchange(c, status) != 0)
        return -1;
    if (status[0] == 0)
        idb__cache_set_recno(c, set, status[3]);
    return status[0];
}

// DBUPDATE and DBDELETE share their frame and their record numbers.
static int change(int dbid, const void* setq, int mode, int32_t* status, const char* list, const void* buf,
                  bool update)
{
    idb_context* c = frame(dbid, update ? P_DBUPDATE : P_DBDELETE, mode, status);
    if (!c)
        return -1;
    if (c->mode == 13 || (update ? (mode != 1 && mode != 2) : mode != 1))
        return idb__set_error(S_BAD_MODE, status);
    const idb_global* g = &c->schema;
    int set = idb__lookup_set(g, setq);
    if (set < 0)
        return idb__set_error(S_BAD_ARG, status);
    if (write_checks(c, set, status) != 0)
        return -1;
    idb__trace_header(update ? "idb_update()" : "idb_delete()");
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " setno = %d", set + 1);
    // Must come before the invalidation below: auto_master needs the path of a loaded chained
    // block, and the reset would make it return -1. The master's blocks are dropped too for
    // deletes and for updates of mode 2.
    int master = (!update || mode == 2) ? auto_master(c, set) : -1;
    bool sync = idb__cache_in_sync(c, set, mode);
    int32_t client = idb__cache_client_recno(c, set);
    idb__cache_invalidate_ring(c, set);
    if (master >= 0)
        idb__cache_invalidate_ring(c, master);
    // As in idb_get, the second number of each pair is the form that carries the client's record
    // number, needed when the cache has moved the client away from the server's position.
    Buffer* b = idb__request(c, 3, update ? (sync ? 9 : 23) : (sync ? 10 : 24), update ? "idb_update()" : "idb_delete()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int16(b, set + 1);
    Buffer_Put_int8(b, mode);
    if (update)
        Buffer_Put_str(b, list ? list : "@");
    if (!sync)
        Buffer_Put_int32(b, client);
    if (update) {
        Buffer_Put_align(b, 4);
        idb__pack_record(b, g, set, (const uint8_t*)buf);
    }
    if (idb__exchange(c, status) != 0)
        return -1;
    // The server worked on the record named in the request, so both numbers are set to it and the
    // following call needs no repositioning.
    if (status[0] == 0 && !sync)
        idb__cache_set_recno(c, set, client);
    return status[0];
}

int idb_update(int dbid, const void* setq, int mode, int32_t* status, const char* list, const void* buf)
{
    idb_call_scope in_call;
    return change(dbid, setq, mode, status, list, buf, true);
}

int idb_delete(int dbid, const void* setq, int mode, int32_t* status)
{
    idb_call_scope in_call;
    // The null list and buffer are not touched, because change reads them only when update is
    // true.
    return change(dbid, setq, mode, status, nullptr, nullptr, false);
}
