// Scans: a server-side read of the selected elements of many records of
// one set, in set order (sequential) or by record number (possibly over
// several scan contexts at once). Used by the workfile builder.
#include "idbctx.h"

#include "buffer.h"
#include "gdebug.h"
#include "idbutil.h"

#include <cstring>
#include <vector>

// The caller owns it from idb_scan_new_context until idb_scan_del_context succeeds or
// idb_scan_drop_context is called. field_offset and field_count select a window of the set's
// elements, where each element of an array item counts. The bitmap has one bit for each element in
// that window. recsize adds up the selected sizes without the record number.
struct idb_scan_ctx {
    int32_t handle;
    // Not owned. Calls look the context up by dbid first, because this pointer is stale once the
    // database is closed.
    idb_context* db;
    int16_t dbid;
    int16_t mode;
    int16_t setno;
    uint16_t recsize;
    int16_t field_offset;
    int16_t field_count;
    std::vector<uint8_t> bitmap;
};

namespace {

// covered counts from the start of the window, lowest bit first: element 10 is bit 2 of byte 1. It
// must be below field_count, which is what the bitmap is sized for.
bool selected(const idb_scan_ctx* sc, int covered)
{
    return (sc->bitmap[(size_t)covered / 8] >> (covered % 8)) & 1;
}

// The scan status that begins every reply: 0, or -1 with the server's
// status and sub code recorded.
int scan_status(idb_server* conn)
{
    if (idb__call_server(conn) != 0)
        return -1;
    Buffer* b = conn->session->buf;
    int32_t st = 0;
    if (Buffer_Get_int32(b, &st) != 0) {
        IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
        return -1;
    }
    // On success the buffer stands right behind the status word, and the caller reads its own data
    // from there. On failure a sub code and a message text follow instead.
    if (st == 0)
        return 0;
    int32_t sub = 0;
    char* text = nullptr;
    uint32_t len = 0;
    Buffer_Get_int32(b, &sub);
    Buffer_Get_lstr(b, &text, &len);
    gdebug_printf('I', 0, "SCAN failure: %s", text ? text : "");
    IDB_RECORD_ERROR(st, sub);
    return -1;
}

int fail(int32_t st, int32_t sub)
{
    IDB_RECORD_ERROR(st, sub);
    return -1;
}

// The records of a reply into the data area.
int scan_unpack(Buffer* b, int count, idb_scan_ctx** scs, int size, uint8_t* data)
{
    // The output starts with these three words, 12 bytes in all. Callers refuse areas below 16
    // bytes, so the header fits without a check here.
    int32_t next = 0, n = 0, bytes = 0;
    if (Buffer_Get_align(b, 4) != 0 || Buffer_Get_int32(b, &next) != 0 || Buffer_Get_int32(b, &n) != 0 ||
        Buffer_Get_int32(b, &bytes) != 0)
        return fail(S_REMOTE, R_BUFFER);
    std::memcpy(data, &next, 4);
    std::memcpy(data + 4, &n, 4);
    std::memcpy(data + 8, &bytes, 4);
    // The selected elements of each context (type and size), found once
    // for the reply rather than again for every record.
    struct elem {
        char type;
        int size;
    };
    std::vector<std::vector<elem>> sel((size_t)count);
    for (int j = 0; j < count; j++) {
        idb_scan_ctx* sc = scs[j];
        const idb_global* g = &sc->db->schema;
        const idb_set& s = g->sets[(size_t)sc->setno - 1];
        // el counts all elements of the set, covered only those inside the window. With
        // field_offset 2, field_count 3 and items of 1 and 4 elements, el 0 and 1 are skipped and
        // el 2 to 4 become covered 0 to 2. The same walk computes recsize in idb_scan_new_context,
        // and the two must agree.
        int el = 0, covered = 0;
        for (size_t i = 0; i < s.items.size() && covered < sc->field_count; i++) {
            const idb_item& it = g->items[(size_t)s.items[i]];
            for (int e = 0; e < it.count && covered < sc->field_count; e++, el++) {
                if (el < sc->field_offset)
                    continue;
                if (selected(sc, covered))
                    sel[(size_t)j].push_back({(char)it.type, it.size});
                covered++;
            }
        }
    }
    // out is the write position behind the header; left is what remains of the byte count the
    // server announced. Both are checked before each write, so a reply that does not fit its own
    // count or the caller's area ends in R_OVERFLOW. Records already written stay in the area.
    int64_t out = 12, left = bytes;
    for (int32_t k = 0; k < n; k++) {
        if (left < 4 || out + 4 > size)
            return fail(S_REMOTE, R_OVERFLOW);
        int32_t recno;
        if (Buffer_Get_int32(b, &recno) != 0)
            return fail(S_REMOTE, R_BUFFER);
        left -= 4;
        std::memcpy(data + out, &recno, 4);
        out += 4;
        // A zero record number has no element data behind it, but it still takes its place in the
        // sequence, so the next record is matched to the right context.
        if (recno == 0)
            continue;
        // Records of several contexts come interleaved: with two contexts, records 0 and 2 belong
        // to the first and record 1 to the second.
        for (const elem& e : sel[(size_t)(k % count)]) {
            if (left < e.size || out + e.size > size)
                return fail(S_REMOTE, R_OVERFLOW);
            if (unpack_item_v0_2(b, e.type, e.size, data + out, 0) != 0)
                return fail(S_REMOTE, R_BUFFER);
            left -= e.size;
            out += e.size;
        }
    }
    return 0;
}

}  // namespace

idb_scan_ctx* idb_scan_new_context(int dbid, int mode, int setno, int field_offset, int field_count,
                                   const uint8_t* bitmap)
{
    idb_call_scope in_call;
    gdebug_printf('P', 2, "idb_scan_new_context()");
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " mode = %d", mode);
    gdebug_printf('P', 2, " setno = %d", setno);
    gdebug_printf('P', 2, " fld_offs = %d", field_offset);
    gdebug_printf('P', 2, " fld_cnt = %d", field_count);
    if (field_count > 0 && !bitmap) {
        fail(S_BAD_ARG, 0);
        return nullptr;
    }
    idb_context* c = idb__find_context(dbid);
    if (!c) {
        fail(S_BAD_DBID, 0);
        return nullptr;
    }
    if (!(c->conn->capabilities & CAP_SCANS)) {
        gdebug_printf('I', 1, "server does not have SCAN capabilities, server_id=%d", c->conn->server_id);
        fail(S_REMOTE, R_NOCAP);
        return nullptr;
    }
    const idb_global* g = &c->schema;
    // setno counts from 1. It is checked before it is used as an index, and a set without access
    // is refused like an unknown one.
    if (setno < 1 || setno > g->set_cnt || idb__set_access(g, setno - 1) == 0 || field_offset < 0 ||
        field_count < 0) {
        fail(S_BAD_ARG, 0);
        return nullptr;
    }
    const idb_set& s = g->sets[(size_t)setno - 1];
    int elements = 0;
    for (int32_t it : s.items)
        elements += g->items[(size_t)it].count;
    // Added in 64 bits so that large arguments cannot wrap. With 8 elements, offset 5 and count 4
    // reach 9 and are refused.
    if ((int64_t)field_offset + field_count > elements) {
        fail(S_BAD_ARG, 0);
        return nullptr;
    }
    idb_scan_ctx* sc = new (std::nothrow) idb_scan_ctx{};
    if (!sc) {
        gdebug_printf('I', 0, "idb_scan_new_context(): memory allocation failed");
        fail(S_SYSTEM, 12);
        return nullptr;
    }
    sc->db = c;
    sc->dbid = (int16_t)dbid;
    sc->mode = (int16_t)mode;
    sc->setno = (int16_t)setno;
    sc->field_offset = (int16_t)field_offset;
    sc->field_count = (int16_t)field_count;
    // A private copy, so the caller's bitmap is not needed after this call. The length is rounded
    // up to whole bytes: 9 elements take 2.
    sc->bitmap.assign(bitmap ? bitmap : (const uint8_t*)"", bitmap ? bitmap + (field_count + 7) / 8 : (const uint8_t*)"");
    uint32_t recsize = 0;
    int elem = 0, covered = 0;
    for (size_t i = 0; i < s.items.size() && covered < field_count; i++) {
        const idb_item& it = g->items[(size_t)s.items[i]];
        for (int e = 0; e < it.count && covered < field_count; e++, elem++) {
            if (elem < field_offset)
                continue;
            if (selected(sc, covered))
                recsize += (uint32_t)it.size;
            covered++;
        }
    }
    sc->recsize = (uint16_t)recsize;
    Buffer* b = idb__request(c, 5, 1, "idb_scan_new_context()");
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int16(b, mode);
    Buffer_Put_int16(b, setno);
    Buffer_Put_int16(b, (int)recsize);
    Buffer_Put_int16(b, field_offset);
    Buffer_Put_int16(b, field_count);
    // The bitmap goes without a length of its own; its size follows from the field count sent just
    // before.
    if (!sc->bitmap.empty())
        if (unsigned char* p = Buffer_Put_bytes(b, (uint32_t)sc->bitmap.size()))
            std::memcpy(p, sc->bitmap.data(), sc->bitmap.size());
    int32_t handle = 0;
    if (scan_status(c->conn) != 0) {
        delete sc;
        return nullptr;
    }
    // The handle follows the status and names this scan in all later requests.
    if (Buffer_Get_int32(c->session->buf, &handle) != 0) {
        IDB_RECORD_ERROR(S_REMOTE, R_BUFFER);
        delete sc;
        return nullptr;
    }
    sc->handle = handle;
    return sc;
}

// sc is freed only when the server has confirmed. On failure it still belongs to the caller, who
// can release it with idb_scan_drop_context.
int idb_scan_del_context(idb_scan_ctx* sc)
{
    idb_call_scope in_call;
    gdebug_printf('P', 2, "idb_scan_del_context()");
    gdebug_printf('P', 2, " scan_hndl = %d", sc->handle);
    idb_context* c = idb__find_context(sc->dbid);
    if (!c)
        return fail(S_BAD_DBID, 0);
    Buffer* b = idb__request(c, 5, 2, "idb_scan_del_context()");
    Buffer_Put_int32(b, sc->handle);
    if (scan_status(c->conn) != 0)
        return -1;
    delete sc;
    return 0;
}

// Frees the local side only; the server is not told. Meant for a context that idb_scan_del_context
// could not remove.
void idb_scan_drop_context(idb_scan_ctx* sc)
{
    delete sc;
}

// data is both input and output. Its first word gives the record number to go on from, and the
// reply puts the next one in the same place, so the caller can pass the area back unchanged. The
// minimum of 16 bytes is the 12-byte header plus one record number.
int idb_scan_seq(idb_scan_ctx* sc, int data_size, void* data)
{
    idb_call_scope in_call;
    if (data_size < 16)
        return fail(S_BAD_ARG, 0);
    idb_context* c = idb__find_context(sc->dbid);
    if (!c)
        return fail(S_BAD_DBID, 0);
    int32_t next;
    std::memcpy(&next, data, 4);
    gdebug_printf('P', 2, "idb_scan_seq()");
    gdebug_printf('P', 2, " scan_hndl = %d", sc->handle);
    gdebug_printf('P', 2, " data_sz = %u", (unsigned)data_size);
    gdebug_printf('P', 2, " next_recno = %d", next);
    Buffer* b = idb__request(c, 5, 3, "idb_scan_seq()");
    Buffer_Put_int32(b, sc->handle);
    Buffer_Put_int32(b, data_size);
    Buffer_Put_int32(b, next);
    if (scan_status(c->conn) != 0)
        return -1;
    return scan_unpack(b, 1, &sc, data_size, (uint8_t*)data);
}

int idb_scan_rec(int count, idb_scan_ctx** scs, int recno_count, int data_size, void* data)
{
    idb_call_scope in_call;
    // The record numbers arrive in data itself, so the area must be large enough to hold them: 100
    // of them need 400 bytes. The product is formed in 64 bits to avoid overflow.
    if (count < 1 || count > 64 || recno_count < 0 || data_size < 16 || (int64_t)data_size < 4 * (int64_t)recno_count)
        return fail(S_BAD_ARG, 0);
    idb_context* c = idb__find_context(scs[0]->dbid);
    if (!c)
        return fail(S_BAD_DBID, 0);
    gdebug_printf('P', 2, "idb_scan_rec()");
    for (int i = 0; i < count; i++)
        gdebug_printf('P', 2, " scan_hndl[%d] = %d", i, scs[i]->handle);
    gdebug_printf('P', 2, " data_sz = %u", (unsigned)data_size);
    gdebug_printf('P', 2, " recno_cnt = %d", recno_count);
    Buffer* b = idb__request(c, 5, 4, "idb_scan_rec()");
    Buffer_Put_int16(b, count);
    // The order of the handles matters, because scan_unpack assigns the returned records to scs by
    // position.
    for (int i = 0; i < count; i++)
        Buffer_Put_int32(b, scs[i]->handle);
    Buffer_Put_int32(b, data_size);
    Buffer_Put_int32(b, recno_count);
    const uint8_t* d = (const uint8_t*)data;
    // All record numbers are copied into the request before the reply is unpacked over the same
    // area.
    for (int i = 0; i < recno_count; i++) {
        int32_t r;
        std::memcpy(&r, d + 4 * i, 4);
        Buffer_Put_int32(b, r);
    }
    if (scan_status(c->conn) != 0)
        return -1;
    return scan_unpack(b, count, scs, data_size, (uint8_t*)data);
}
