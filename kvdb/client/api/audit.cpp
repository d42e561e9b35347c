// Audit data: collected once, sent to each new connection that wants it.
#include "audit.h"

#include "gdebug.h"
#include "server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Describes the running process as one text of name{value} elements and passes it to servers. The
// text starts with the pid; the command line and, when set, KV_AUDIT_INFO are appended by one
// routine that escapes and cuts values to keep within the array. idb__init collects into the
// static store, which senders reach through idb__audit_data, so collecting has to come before
// sending. A server without the audit capability is sent nothing, and the call still succeeds.
static idb_audit_data collected;

idb_audit_data* idb__audit_data() { return &collected; }

// With 8 bytes stored, name "pname" and value "a{b", this appends the 11 bytes "pname{a\{b}" and
// returns 19.
int idb__audit_element(idb_audit_data* data, const char* name, const char* value, size_t len)
{
    size_t nlen = std::strlen(name);
    size_t size = (size_t)data->size;
    // The 2 are the braces. At size 1017 "pname" still goes in, with an empty value, and ends at
    // 1024, where the NUL takes the array's last byte.
    if (size + nlen + 2 > IDB_AUDIT_MAX)
        return data->size;
    char* out = data->text;
    std::memcpy(out + size, name, nlen);
    size += nlen;
    out[size++] = '{';
    // room for the value, the closing brace kept back
    size_t room = IDB_AUDIT_MAX - 1;
    for (size_t i = 0; i < len; i++) {
        char c = value[i];
        bool esc = c == '\\' || c == '{' || c == '}' || c == 0;
        size_t need = esc ? 2 : 1;
        // An escape pair goes in whole or not at all: a lone backslash at the cut would make the
        // closing brace read as escaped.
        if (size + need > room)
            break;
        if (esc) {
            out[size++] = '\\';
            out[size++] = c == 0 ? '0' : c;
        } else
            out[size++] = c;
    }
    out[size++] = '}';
    out[size] = 0;
    data->size = (int)size;
    return data->size;
}

// The command line with its arguments separated by blanks.
static size_t command_line(char* out, size_t size)
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, out, size);
    close(fd);
    if (n <= 0)
        return 0;
    size_t len = (size_t)n;
    // Trailing NULs go first, or they would turn into blanks: the 6 bytes "kv\0-x\0" become the 5
    // of "kv -x".
    while (len && out[len - 1] == 0)
        len--;
    for (size_t i = 0; i < len; i++)
        if (out[i] == 0)
            out[i] = ' ';
    return len;
}

int idb__collect_audit_data(idb_audit_data* data)
{
    // Replaces any earlier text, so it has to run before the elements are appended.
    data->size = std::snprintf(data->text, sizeof data->text, "pid{%d}", (int)getpid());
    char cmd[500];
    size_t n = command_line(cmd, sizeof cmd);
    idb__audit_element(data, "pname", cmd, n);
    const char* info = std::getenv("KV_AUDIT_INFO");
    if (info && *info)
        idb__audit_element(data, "info", info, std::strlen(info));
    gdebug_printf('P', 2, "idb__collect_audit_data()");
    if (data->size > 256)
        gdebug_printf('P', 2, "%.256s ...", data->text);
    else
        gdebug_printf('P', 2, "%.*s", data->size, data->text);
    return 0;
}

int idb__audit(idb_server* conn, int mode, idb_status status, const idb_audit_data* data)
{
    status[5] = P_DBAUDIT;
    status[8] = mode;
    if (mode < 0 || mode > 2)
        return idb__set_error(S_BAD_MODE, status);
    if (!data)
        return idb__set_error(S_BAD_ARG, status);
    if (!(conn->capabilities & CAP_AUDIT)) {
        gdebug_printf('P', 1, "idb__audit() note: server does not have audit capabilities, server_id=%d",
                      conn->server_id);
        for (int i = 0; i < 10; i++)
            status[i] = 0;
        // Set again, because the loop has just cleared them.
        status[5] = P_DBAUDIT;
        status[8] = mode;
        return 0;
    }
    gdebug_printf('P', 2, "idb__audit()");
    gdebug_printf('P', 2, " mode = %d", mode);
    gdebug_printf('P', 2, " size = %d", data->size);
    if (data->size > 256)
        gdebug_printf('P', 2, " \"%.256s\" ...", data->text);
    else
        gdebug_printf('P', 2, " \"%.*s\"", data->size, data->text);
    idb_call_scope in_call;
    Buffer* b = idb__new_request(conn, 3, 20);
    Buffer_SetOperation(b, "idb_audit()");
    Buffer_Put_int8(b, mode);
    Buffer_Put_int32(b, data->size);
    if (data->size > 0) {
        unsigned char* p = Buffer_Put_bytes(b, (uint32_t)data->size);
        if (p)
            std::memcpy(p, data->text, (size_t)data->size);
    }
    if (idb__call_server(conn) != 0 || idb__get_status(b, status) != 0)
        return idb__set_error(-1, status);
    idb__set_last_status(status[0]);
    return status[0];
}
