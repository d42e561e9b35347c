// Set maintenance on a database opened in mode 13: DBCREATE, DBERASE and
// DBPURGE. The database lives for exactly one of them and is closed
// locally afterwards, whatever the outcome.
#include "idbctx.h"

#include "buffer.h"
#include "gdebug.h"
#include "idbutil.h"

#include <cstring>
#include <vector>

// Refusals for a negative count, an unknown database or an open mode other than 13 leave the
// database as it is. From the check of the call's mode onward every exit closes it, so the caller
// must open it again.
static int maint(int dbid, int mode, int32_t* status, int count, const int* sets, int code, int proc,
                 const char* op)
{
    idb_call_scope in_call;
    status[5] = proc;
    status[8] = mode;
    if (count < 0)
        return idb__set_error(S_BAD_ARG, status);
    idb_context* c = idb__find_context(dbid);
    if (!c)
        return idb__set_error(S_BAD_DBID, status);
    if (c->mode != 13)
        return idb__set_error(S_BAD_MODE, status);
    // Mode 2 is accepted for request code 13 alone, which is the purge.
    bool mode_ok = mode == 1 || (code == 13 && mode == 2);
    if (!mode_ok) {
        idb__close_context(dbid);
        return idb__set_error(S_BAD_MODE, status);
    }
    // The server gets one word per set, not the caller's list. With 4 sets and the list 2, 4 the
    // flags are 0 1 0 1; order and duplicates make no difference. A count of 0 sends an empty
    // object.
    std::vector<int32_t> flags;
    if (count > 0) {
        flags.assign((size_t)c->schema.set_cnt, 0);
        for (int i = 0; i < count; i++) {
            if (sets[i] < 1 || sets[i] > c->schema.set_cnt) {
                idb__close_context(dbid);
                return idb__set_error(S_BAD_ARG, status);
            }
            flags[(size_t)sets[i] - 1] = 1;
        }
    }
    idb__trace_header(op);
    gdebug_printf('P', 2, " dbid = %d", dbid);
    gdebug_printf('P', 2, " mode = %d", mode);
    for (int i = 0; i < count; i++)
        gdebug_printf('P', 2, " list[%d] = %d", i, sets[i]);
    Buffer* b = idb__request(c, 3, code, op);
    Buffer_Put_int16(b, c->server_dbid);
    Buffer_Put_int8(b, mode);
    Buffer_Put_align(b, 4);
    unsigned char* o = Buffer_Put_object(b, (uint32_t)(flags.size() * 4));
    // Testing o in the condition skips the copy when no space was obtained in the buffer.
    for (size_t i = 0; o && i < flags.size(); i++) {
        int32_t v = flags[i];
        if (idb__swapped(c->conn))
            v = (int32_t)__builtin_bswap32((uint32_t)v);
        std::memcpy(o + 4 * i, &v, 4);
    }
    int r = idb__exchange(c, status);
    // The context is gone after this call, so the result is taken from r and the caller's status
    // only.
    idb__close_context(dbid);
    return r != 0 ? -1 : status[0];
}

int idb_create(int dbid, int mode, int32_t* status, int count, const int* sets)
{
    return maint(dbid, mode, status, count, sets, 11, P_DBCREATE, "idb_create()");
}

int idb_erase(int dbid, int mode, int32_t* status, int count, const int* sets)
{
    return maint(dbid, mode, status, count, sets, 12, P_DBERASE, "idb_erase()");
}

int idb_purge(int dbid, int mode, int32_t* status, int count, const int* sets)
{
    return maint(dbid, mode, status, count, sets, 13, P_DBPURGE, "idb_purge()");
}
