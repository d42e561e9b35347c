// Control and capability calls, user and password of the session, and the
// challenge logon of a connection.
//
// A user or password of the form "file:PATH" (prefix in any case) is read
// from that file: for the user, line 1 is the user and line 2 the
// password; for the password, line 1. Such a file must not be readable by
// group or others. A password read from a file that starts with "$b1|" is
// a restricted password: decrypted it reads "password:restrictions", the
// restrictions a comma list of user=, exp=, sys= (uid= and ino= always
// fail; other keys are ignored).
#pragma once

#include "client.h"
#include "idbutil.h"

struct idb_server;

enum {
    IDBCTL_SET_CHARSET_DEFAULT = 1,
    IDBCTL_SET_CHARSET = 2,
    IDBCTL_GET_CHARSET = 3,
    IDBCTL_SET_SERVER_CHARSET = 5,
    IDBCTL_GET_SERVER_CHARSET = 6,
    IDBCTL_GET_API_COMPAT = 7,
    IDBCTL_SET_API_COMPAT = 8,
};

int idb_ctl(int cmd, int arg);

// Capability number 1 to 12 of a connection's server: 0 or 1, -1 for an
// unknown number. idb_capabilities looks the dbid up through
// idb__dbid_connection_hook (set by the database context module).
int idb__capability(const idb_server* conn, int capability);
int idb_capabilities(int dbid, int capability);
extern idb_server* (*idb__dbid_connection_hook)(int dbid);

// Sets user and password for later logons (nothing is sent): 0 or -1.
int idb_logon(const char* user, const char* password);
int idb__set_logon(idb_session* s, const char* user, const char* password);

// Logs a connection on: status word 0 (0 success), -1 after a local or
// communication failure.
int idb__logon(idb_server* conn, idb_status status);
// The lower-case hex response to the connection's challenge (free with
// std::free), or null.
char* idb__logon_response(idb_server* conn, const char* password);

// Checks a restriction list: the bits of the checks made (1 user, 2 exp,
// 8 sys), or -1 with the reason logged.
int idb__check_restrictions(const char* list);
