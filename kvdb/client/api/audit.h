// Audit data: the text that identifies this client process to servers
// that ask for it ("pid{...}pname{...}info{...}"), and its sending.
#pragma once

#include "idbutil.h"

#define IDB_AUDIT_MAX 1024

struct idb_server;

struct idb_audit_data {
    int size;                       // bytes of text
    char text[IDB_AUDIT_MAX + 1];   // NUL-terminated
};

// The data collected at start-up.
idb_audit_data* idb__audit_data();
// Collects pid, command line (first 500 characters) and KV_AUDIT_INFO:
// 0 or -1.
int idb__collect_audit_data(idb_audit_data* data);
// Appends one element name{value}, escaping "\", "{", "}" and NUL; an
// element whose name and braces do not fit is left out, a value is cut
// where the room ends. Returns the new size.
int idb__audit_element(idb_audit_data* data, const char* name, const char* value, size_t len);
// Sends the data in mode 0 to 2: status word 0, -1 after a local or
// communication failure.
int idb__audit(idb_server* conn, int mode, idb_status status, const idb_audit_data* data);
