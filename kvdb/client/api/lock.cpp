// DBLOCK and DBUNLOCK: a whole database, a set, or entries described by a
// descriptor list that is checked and converted for the server before it
// is sent.
#include "idbctx.h"

#include "buffer.h"
#include "charset.h"
#include "gdebug.h"
#include "idbutil.h"

#include <cstring>

namespace {

// Copying through memcpy allows any alignment, since nothing obliges the list to start on a word
// boundary.
int32_t rd32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void wr32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// A set or item part: a number 1..max, "@", or a name. Writes the
// converted form in place; the position, -2 for "@", or -1 unknown.
int desc_part(const idb_global* g, uint8_t* p, int max, bool set)
{
    // A value from 1 to max is taken as a number for good: with 5 sets, set number 7 is unknown
    // and is not tried as a name. Anything outside that range is read as "@" or a name.
    int32_t n = rd32(p);
    if (n >= 1 && n <= max) {
        int count = set ? g->set_cnt : g->item_cnt;
        return n <= count ? n - 1 : -1;
    }
    if (p[0] == '@') {
        std::memset(p + 1, ' ', 15);
        return -2;
    }
    int pos = set ? idb__find_set_name(g, p) : idb__find_item_name(g, p);
    if (pos < 0)
        return -1;
    // The name is replaced by its number in local byte order, padded with blanks to 16 bytes.
    // idb__lock_desc swaps the number later if the server needs that.
    wr32(p, pos + 1);
    std::memset(p + 4, ' ', 12);
    return pos;
}

// Both characters must match an entry exactly, so "EQ" and "eq" pass while "Eq" is refused.
bool relop_ok(const uint8_t* r)
{
    static const char* const ops[] = {"= ", " =", "<=", ">=", "EQ", "LE", "GE", "eq", "le", "ge"};
    for (const char* o : ops)
        if (r[0] == (uint8_t)o[0] && r[1] == (uint8_t)o[1])
            return true;
    return false;
}

}  // namespace

// Checks and converts the descriptor list (total length word, then the
// descriptors) in place; 0 or a negative status.
int idb__lock_desc(idb_context* c, uint8_t* list)
{
    // Conversion happens while checking, so a list refused halfway is already partly changed.
    // lock_call passes a copy for this reason.
    const idb_global* g = &c->schema;
    bool swap = idb__swapped(c->conn);
    // The total length does not count its own four bytes; the descriptors start right behind it.
    int32_t L = rd32(list);
    if (L < 0)
        return -122;
    uint8_t* p = list + 4;
    int32_t left = L;
    while (left > 0) {
        if (left < 4)
            return -122;
        int32_t D = rd32(p);
        if (D < 0 || D > left)
            return -122;
        // A zero length word ends the list early, even if bytes remain.
        if (D == 0)
            break;
        // The offsets within a descriptor are length word 0, set 4, item 20, operator 36 and value
        // 38. A length of exactly 20 therefore names a set and nothing more.
        if (D < 20)
            return -124;
        int set = desc_part(g, p + 4, 500, true);
        if (set == -1)
            return -125;
        int item = -2;
        if (D > 20) {
            if (D < 36)
                return -122;
            item = desc_part(g, p + 20, 2048, false);
            if (item == -1)
                return -126;
            // An "@" item takes neither operator nor value, so the descriptor must end at byte 36.
            if (item == -2) {
                if (D != 36)
                    return -122;
            } else {
                const idb_item& it = g->items[(size_t)item];
                if (it.count != 1)
                    return -127;
                // With "@" for the set there is no item list to test against, so membership is
                // checked only for a specific set.
                if (set >= 0) {
                    bool in = false;
                    for (int32_t x : g->sets[(size_t)set].items)
                        in = in || x == item;
                    if (!in)
                        return -126;
                }
                if (D < 38 || !relop_ok(p + 36))
                    return -123;
                uint8_t* v = p + 38;
                int n = D - 38;
                switch (it.type) {
                case 'B': case 'P': case 'Z':
                    break;
                case 'E': case 'I': case 'K':
                    // The value starts at the even offset 38, so an odd descriptor length means an
                    // odd value length, which these types do not accept.
                    if (D & 1)
                        return -128;
                    // The value is reversed end to end as a single number: bytes 1 2 3 4 become 4
                    // 3 2 1.
                    if (swap)
                        for (int i = 0; i < n / 2; i++)
                            std::swap(v[i], v[n - 1 - i]);
                    break;
                case 'U':
                    // Text is mapped in place from the session's character set to the
                    // connection's, so its length stays the same.
                    kv__charset_map_upc(c->session->local_charset, c->conn->charset, v, (size_t)n);
                    break;
                case 'X':
                    kv__charset_map(c->session->local_charset, c->conn->charset, v, (size_t)n);
                    break;
                default:
                    return -128;
                }
            }
        }
        // Swapping comes last because the checks above need the length and numbers in local order.
        // Parts given as "@" hold text and are left alone.
        if (swap) {
            uint8_t* w = p;
            std::swap(w[0], w[3]);
            std::swap(w[1], w[2]);
            if (set >= 0) {
                std::swap(p[4], p[7]);
                std::swap(p[5], p[6]);
            }
            if (item >= 0) {
                std::swap(p[20], p[23]);
                std::swap(p[21], p[22]);
            }
        }
        // Descriptors start on multiples of four: a length of 41 advances 44 bytes. The last one
        // may lack its padding, so the step is cut to what is left.
        int32_t step = (D + 3) & ~3;
        if (step > left)
            step = left;
        p += step;
        left -= step;
    }
    // The total goes last for the same reason; L keeps the local value for the loop.
    if (swap) {
        std::swap(list[0], list[3]);
        std::swap(list[1], list[2]);
    }
    return 0;
}

static int lock_call(int dbid, const void* qual, int mode, int32_t* status, bool lock)
{
    idb_call_scope in_call;
    status[5] = lock ? P_DBLOCK : P_DBUNLOCK;
    status[8] = mode;
    idb_context* c = idb__find_context(dbid);
    if (!c)
        return idb__set_error(S_BAD_DBID, status);
    if (c->mode == 13)
        return idb__set_error(S_BAD_MODE, status);
    idb__trace_header(lock ? "idb_lock()" : "idb_unlock()");
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " mode = %d", mode);
    int set = -1;
    std::vector<uint8_t> list;
    switch (mode) {
    // These modes concern the whole database, so the qualifier is not read at all.
    case 1: case 2: case 11: case 12:
        break;
    case 3: case 4: case 13: case 14:
        set = idb__lookup_set(&c->schema, qual);
        if (set < 0)
            return idb__set_error(S_BAD_ARG, status);
        break;
    case 5: case 6: case 15: case 16: {
        // The negative length must be refused before it is used to size the copy. The caller's
        // memory has to hold 4 + L bytes, and the copy keeps the caller's list unchanged during
        // conversion.
        int32_t L = rd32((const uint8_t*)qual);
        if (L < 0)
            return idb__set_error(-122, status);
        list.assign((const uint8_t*)qual, (const uint8_t*)qual + 4 + L);
        int r = idb__lock_desc(c, list.data());
        if (r)
            return idb__set_error(r, status);
        break;
    }
    default:
        return idb__set_error(S_BAD_MODE, status);
    }
    Buffer* b = idb__request(c, 3, lock ? 4 : 5, lock ? "idb_lock()" : "idb_unlock()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int8(b, mode);
    // At most one of the set number and the list is present; with neither, the request ends after
    // the mode.
    if (set >= 0)
        Buffer_Put_int16(b, set + 1);
    if (!list.empty()) {
        Buffer_Put_align(b, 4);
        if (unsigned char* o = Buffer_Put_object(b, (uint32_t)list.size()))
            std::memcpy(o, list.data(), list.size());
    }
    // This runs before the exchange, so it takes place even when the lock request fails.
    if (lock)
        idb__bump_lock_gen();
    if (idb__exchange(c, status) != 0)
        return -1;
    return status[0];
}

int idb_lock(int dbid, const void* qual, int mode, int32_t* status)
{
    return lock_call(dbid, qual, mode, status, true);
}

int idb_unlock(int dbid, const void* qual, int mode, int32_t* status)
{
    return lock_call(dbid, qual, mode, status, false);
}
