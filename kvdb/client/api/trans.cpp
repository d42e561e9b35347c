// Transactions over every server of the session: DBBEGIN opens one more
// level on each server that has transactions, DBCOMMIT commits in two
// phases (one when a single server ends the outermost level), DBROLLBACK
// goes back to a level, and a failure on one server rolls the level back
// on those already asked. Connections made during a transaction are
// brought up to the open levels.
#include "idbctx.h"

#include "client.h"
#include "gdebug.h"
#include "server.h"
#include "idbutil.h"

#include <cstring>

namespace {

// Servers without transactions are passed over by the loops here, yet live_count still counts
// them.
bool tx_server(const idb_server* s) { return !s->dead && (s->capabilities & CAP_TRANSACTIONS); }

// Rolls level back (id) on the servers before `failed` in the list.
void emergency_rollback(idb_server* failed, int level, uint32_t id)
{
    gdebug_printf('P', 2, "emergency_rollback()");
    gdebug_printf('P', 2, " tx_id = %u", id);
    gdebug_printf('P', 2, " tx_lvl = %d", level);
    // The requests below can record errors of their own; the caller should see the one that caused
    // the rollback.
    idb_error_rec saved = idb_last_error;
    for (idb_server* s = idb__first_connection(); s && s != failed; s = idb__next_connection(s)) {
        if (!tx_server(s))
            continue;
        gdebug_printf('P', 2, "emergency_rollback() calling server ...");
        Buffer* b = idb__new_request(s, 3, 16);
        Buffer_SetOperation(b, "emergency_rollback()");
        Buffer_Put_int8(b, 1);
        // Counted from 1, as the number of levels open on the server: when the first DBBEGIN
        // fails, this is 1, although the begin request itself carried 0.
        Buffer_Put_int8(b, level);
        Buffer_Put_int32(b, (int32_t)id);
        idb_status st{};
        // A server that did not confirm may still hold the level open. Closing the connection
        // keeps it out of later commits, and the loop can go on because the entry stays linked.
        if (idb__exchange_conn(s, st) != 0 || st[0] != 0)
            idb__connection_is_dead(s, 0);
    }
    idb_last_error = saved;
}

// Includes servers without transactions: one server with them and one without give 2, and the
// commit then takes two phases.
int live_count()
{
    int n = 0;
    for (idb_server* s = idb__first_connection(); s; s = idb__next_connection(s))
        if (!s->dead)
            n++;
    return n;
}

// Reached through idb__replay_hook when idb__open_connection has made a new connection. Returns 0,
// -1 for a failed exchange, or the server's own status word.
int sync_transactions(idb_server* conn, idb_status status)
{
    idb_session* ses = idb__session(0);
    int level = ses ? ses->trans_level : 0;
    if (!(conn->capabilities & CAP_TRANSACTIONS) || level == 0) {
        std::memset(status, 0, sizeof(idb_status));
        status[2] = level;
        return 0;
    }
    gdebug_printf('P', 2, "idb__sync_transactions()");
    gdebug_printf('P', 2, " server_id = %d", conn->server_id);
    gdebug_printf('P', 2, " tx_lvl = %d", level);
    // Opens the levels from the outside in with their original ids: at level 2 it sends level 0
    // with trans_ids[0], then level 1 with trans_ids[1]. A later rollback by id then names the
    // same level on each server.
    for (int L = 0; L < level; L++) {
        gdebug_printf('P', 2, "idb__sync_transactions() calling server ...");
        gdebug_printf('P', 2, " tx_id = %u", ses->trans_ids[L]);
        gdebug_printf('P', 2, " tx_lvl = %d", L);
        Buffer* b = idb__new_request(conn, 3, 15);
        Buffer_SetOperation(b, "idb__sync_transactions()");
        Buffer_Put_int8(b, 1);
        Buffer_Put_int8(b, L);
        Buffer_Put_int32(b, (int32_t)ses->trans_ids[L]);
        Buffer_Put_str(b, "");
        if (idb__exchange_conn(conn, status) != 0)
            return -1;
        if (status[0] != 0)
            return status[0];
    }
    return 0;
}


}  // namespace

int idb_begin(const char* comment, int mode, int32_t* status)
{
    idb_call_scope in_call;
    status[5] = P_DBBEGIN;
    status[8] = mode;
    idb_session* ses = idb__session(0);
    if (!ses) {
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return idb__set_error(-1, status);
    }
    if (mode != 1)
        return idb__set_error(S_BAD_MODE, status);
    // Also the bound for the write to trans_ids[level] below.
    if (ses->trans_level >= IDB_MAX_TRANS) {
        std::memset(status, 0, sizeof(idb_status));
        status[0] = S_NESTING;
        status[5] = P_DBBEGIN;
        status[8] = mode;
        return S_NESTING;
    }
    // Connections made while a transaction is open join its levels.
    idb__replay_hook = sync_transactions;
    int level = ses->trans_level;
    // A begin that fails uses up its id as well. Its slot in trans_ids is overwritten by the next
    // begin, since trans_level has not moved.
    uint32_t id = ++ses->trans_counter;
    ses->trans_ids[level] = id;
    gdebug_printf('P', 2, "idb_begin()");
    gdebug_printf('P', 2, " mode = %d", mode);
    gdebug_printf('P', 2, " tx_id = %u", id);
    if (comment)
        gdebug_printf('P', 2, " comment = \"%s\"", comment);
    else
        gdebug_printf('P', 2, " comment = NULL");
    gdebug_printf('P', 2, " tx_lvl = %d", level);
    bool asked = false;
    for (idb_server* s = idb__first_connection(); s; s = idb__next_connection(s)) {
        if (!tx_server(s))
            continue;
        gdebug_printf('P', 2, "idb_begin() calling server ...");
        gdebug_printf('P', 2, " server_id = %d", s->server_id);
        Buffer* b = idb__new_request(s, 3, 15);
        Buffer_SetOperation(b, "idb_begin()");
        Buffer_Put_int8(b, 1);
        Buffer_Put_int8(b, level);
        Buffer_Put_int32(b, (int32_t)id);
        Buffer_Put_str(b, comment ? comment : "");
        asked = true;
        if (idb__exchange_conn(s, status) != 0) {
            // trans_level is raised only at the end, so the level just opened on the earlier
            // servers is level + 1 here.
            emergency_rollback(s, level + 1, id);
            return -1;
        }
        if (status[0] != 0) {
            emergency_rollback(s, level + 1, id);
            return status[0];
        }
    }
    // With no server to ask, the level exists only in the session; servers connected later receive
    // it through the replay.
    if (!asked) {
        std::memset(status, 0, sizeof(idb_status));
        status[1] = (int32_t)id;
        status[2] = level + 1;
        status[8] = 1;
    }
    ses->trans_level = level + 1;
    return status[0];
}

int idb_commit(int mode, int32_t* status)
{
    idb_call_scope in_call;
    status[5] = P_DBCOMMIT;
    status[8] = mode;
    idb_session* ses = idb__session(0);
    if (!ses) {
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return idb__set_error(-1, status);
    }
    if (mode != 1 && mode != 2)
        return idb__set_error(S_BAD_MODE, status);
    if (ses->trans_level == 0) {
        std::memset(status, 0, sizeof(idb_status));
        status[0] = S_NOTRANS;
        status[5] = P_DBCOMMIT;
        status[8] = mode;
        return S_NOTRANS;
    }
    int level = ses->trans_level;
    int used = mode;
    // Applies only if this commit ends the outermost level. One live server at level 1, or mode 2
    // at level 3, gives mode 12; mode 1 at level 3 stays 1 and ends one level.
    bool one_phase = live_count() == 1 && (mode == 2 || level == 1);
    if (one_phase) {
        used = 12;
        gdebug_printf('P', 2, " single-server top-level transaction, will be combined using mode = 12");
    }
    bool asked = false;
    for (idb_server* s = idb__first_connection(); s; s = idb__next_connection(s)) {
        if (!tx_server(s))
            continue;
        gdebug_printf('P', 2, "idb_commit() calling server (pre-commit) ...");
        Buffer* b = idb__new_request(s, 3, 17);
        Buffer_SetOperation(b, "idb_commit()");
        Buffer_Put_int8(b, used);
        Buffer_Put_int8(b, level);
        asked = true;
        if (idb__exchange_conn(s, status) != 0) {
            emergency_rollback(s, level, ses->trans_ids[level - 1]);
            return -1;
        }
        if (status[0] != 0) {
            emergency_rollback(s, level, ses->trans_ids[level - 1]);
            return status[0];
        }
    }
    // Mode 2 and the combined mode 12 end all levels, mode 1 only the innermost: from level 3,
    // mode 1 leaves 2 and mode 2 leaves 0.
    ses->trans_level = (used == 2 || used == 12) ? 0 : level - 1;
    // The second phase runs only once each server asked has accepted the pre-commit, and only at
    // the outermost level. An inner commit or a combined one is finished after the first loop.
    if (asked && !one_phase && ses->trans_level == 0) {
        for (idb_server* s = idb__first_connection(); s; s = idb__next_connection(s)) {
            if (!tx_server(s))
                continue;
            gdebug_printf('P', 2, "idb_commit() calling server (final commit) ...");
            Buffer* b = idb__new_request(s, 3, 18);
            Buffer_SetOperation(b, "idb_commit()");
            if (idb__exchange_conn(s, status) != 0)
                return -1;
            if (status[0] != 0)
                return status[0];
        }
    }
    if (!asked) {
        std::memset(status, 0, sizeof(idb_status));
        status[8] = used;
    }
    // Has to follow the change of trans_level, because idb__free_idle_connections does nothing
    // while a transaction is open.
    if (ses->trans_level == 0)
        idb__free_idle_connections();
    return status[0];
}

// Mode 1 undoes the innermost level and mode 3 all of them, both with txid 0; mode 2 undoes the
// level with the given txid and those inside it. In each case `to` is the number of levels left
// open.
int idb_rollback(uint32_t txid, int mode, int32_t* status)
{
    idb_call_scope in_call;
    status[5] = P_DBROLLBACK;
    status[8] = mode;
    idb_session* ses = idb__session(0);
    if (!ses) {
        IDB_RECORD_ERROR(S_REMOTE, R_INIT);
        return idb__set_error(-1, status);
    }
    if (mode < 1 || mode > 3)
        return idb__set_error(S_BAD_MODE, status);
    int level = ses->trans_level;
    if (level == 0) {
        std::memset(status, 0, sizeof(idb_status));
        status[0] = S_NOTRANS;
        status[5] = P_DBROLLBACK;
        status[8] = mode;
        return S_NOTRANS;
    }
    uint32_t id;
    int to;
    if (mode == 1) {
        if (txid != 0)
            return idb__set_error(S_BAD_ARG, status);
        id = ses->trans_ids[level - 1];
        to = level - 1;
    } else if (mode == 2) {
        if (txid == 0)
            return idb__set_error(S_BAD_ARG, status);
        // Searches from the innermost level outwards. With ids 7, 8 and 9 open and txid 8, L stops
        // at 1, so levels 8 and 9 go and one level, id 7, remains.
        int L = level - 1;
        while (L >= 0 && ses->trans_ids[L] != txid)
            L--;
        if (L < 0)
            return idb__set_error(S_BAD_ARG, status);
        id = txid;
        to = L;
    } else {
        if (txid != 0)
            return idb__set_error(S_BAD_ARG, status);
        // Id 0 goes with mode 3 on the wire, as no single level is meant.
        id = 0;
        to = 0;
    }
    gdebug_printf('P', 2, "idb_rollback()");
    gdebug_printf('P', 2, " mode = %d", mode);
    gdebug_printf('P', 2, " tx_id = %u", id);
    gdebug_printf('P', 2, " tx_lvl = %d", level);
    idb__bump_lock_gen();
    bool asked = false;
    for (idb_server* s = idb__first_connection(); s; s = idb__next_connection(s)) {
        if (!tx_server(s))
            continue;
        gdebug_printf('P', 2, "idb_rollback() calling server ...");
        Buffer* b = idb__new_request(s, 3, 16);
        Buffer_SetOperation(b, "idb_rollback()");
        Buffer_Put_int8(b, mode);
        // The depth before the rollback, not the target; the server gets the target through mode
        // and id.
        Buffer_Put_int8(b, level);
        Buffer_Put_int32(b, (int32_t)id);
        asked = true;
        if (idb__exchange_conn(s, status) != 0)
            return -1;
        if (status[0] != 0)
            return status[0];
    }
    if (!asked) {
        std::memset(status, 0, sizeof(idb_status));
        status[2] = to;
        status[8] = mode;
    }
    // Reached only when each server asked has answered with status 0. It has to be set before the
    // idle connections are freed.
    ses->trans_level = to;
    if (to == 0)
        idb__free_idle_connections();
    return status[0];
}
