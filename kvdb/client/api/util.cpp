// Shared pieces of the database client: last failure, status filling and
// base-name splitting.
#include "idbutil.h"

#include "client.h"
#include "gdebug.h"

#include <cstdio>
#include <cstring>

// Keeps the client's most recent failure in one global record, copies it into callers' status
// arrays, and splits a base string into host, service and database name. A routine that fails
// locally first stores status, subcode and source place through idb__record_error, then returns
// idb__set_error(-1, status), which reads that record back, so the two calls must come in this
// order. With another code idb__set_error fills the status directly and overwrites the record's
// status and subcode, leaving its file and line as they were.
idb_error_rec idb_last_error;

const char* idb__file_basename(const char* path)
{
    if (!path)
        return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void idb__record_error(int32_t status, int32_t subcode, const char* file, int line)
{
    idb_last_error.status = status;
    idb_last_error.subcode = subcode;
    idb_last_error.file = idb__file_basename(file);
    idb_last_error.line = line;
    gdebug_printf('I', 2, "%s (%d,%d), file %s:%d", status == S_SYSTEM ? "S_SYSTEM" : "S_REMOTE",
                  status, subcode, idb_last_error.file, line);
}

void idb__set_last_status(int32_t status)
{
    idb_last_error.status = status;
    idb_last_error.subcode = 0;
}

int idb__set_error(int32_t code, idb_status status)
{
    status[4] = status[6] = status[7] = 0;
    // Fields 1, 2, 3, 5 and 8 stay untouched on both branches, so a procedure number and mode
    // stored earlier survive the error.
    if (code == -1) {
        status[0] = idb_last_error.status;
        status[9] = idb_last_error.subcode;
    } else {
        status[0] = code;
        status[9] = 0;
        idb__set_last_status(code);
    }
    return -1;
}

void idb__trace_header(const char* operation)
{
    if (!gdebug_enabled('P', 2))
        return;
    gdebug_printf('P', 2, "\n-----");
    gdebug_printf('P', 2, "%s", operation);
}

static int copy_part(char* dst, size_t size, const char* src, size_t len)
{
    // Room for the terminator is required: a 16-byte buffer takes at most 15 characters, and a
    // longer part is refused rather than cut.
    if (len >= size)
        return -1;
    std::memcpy(dst, src, len);
    dst[len] = 0;
    return 0;
}

int idb__split_base(const char* base, int use_default, char* host, size_t hostsz,
                    char* service, size_t servsz, char* dbname, size_t dbsz)
{
    host[0] = service[0] = dbname[0] = 0;
    if (!base || !*base)
        return S_BAD_DBID;
    // Splits at the first slash: "db1:5000/sales" gives host "db1", service "5000" and name
    // "sales", while "sales" alone leaves the host part empty.
    const char* slash = std::strchr(base, '/');
    const char* name = slash ? slash + 1 : base;
    if (!*name || copy_part(dbname, dbsz, name, std::strlen(name)) != 0)
        return S_BAD_DBID;
    char hostpart[256] = "";
    size_t hlen = slash ? (size_t)(slash - base) : 0;
    if (hlen > 127)
        return S_BAD_DBID;
    std::memcpy(hostpart, base, hlen);
    hostpart[hlen] = 0;
    if (!hlen && use_default) {
        const char* def = idb__default_server();
        if (def && *def) {
            if (std::strlen(def) > 127)
                return S_BAD_DBID;
            std::snprintf(hostpart, sizeof hostpart, "%s", def);
        }
    }
    char* colon = std::strchr(hostpart, ':');
    const char* svc = "";
    if (colon) {
        *colon = 0;
        svc = colon + 1;
    }
    if (copy_part(host, hostsz, *hostpart ? hostpart : IDB_DEFAULT_HOST,
                  std::strlen(*hostpart ? hostpart : IDB_DEFAULT_HOST)) != 0 ||
        copy_part(service, servsz, *svc ? svc : IDB_DEFAULT_SERVICE,
                  std::strlen(*svc ? svc : IDB_DEFAULT_SERVICE)) != 0)
        return S_BAD_DBID;
    return 0;
}
