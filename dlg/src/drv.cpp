// DMDRV codec and request calls: every dialog operation becomes one framed
// message on the driver connection, and the call waits for its response
// (skipping keepalive messages, counting down the idle and keepalive
// timeouts, collecting the errors of asynchronous requests).
//
// A message is big-endian throughout: total length, length of the rest
// (88 + data), error word, code, 19 parameter words, then the data area.
// A string parameter is its offset in the data area plus 1 (0: no string).
// Responses are decoded with every reference checked against the data
// area; a reference that points outside it, or a text that has no zero
// byte inside it, is a protocol error.
#include "drv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "gdebug.h"
#include "tcputil.h"
#include "wsock.h"

drv_conn drv_cn;
static int debug_on = 0;

int drv_warn_level() { return debug_on ? 0 : 1; }
void drv_set_debug(int on) { debug_on = on != 0; }

// ---- codec --------------------------------------------------------------------

static void put32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static uint32_t get32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

long drv_encode(const drv_out& m, unsigned char* buf, size_t cap, size_t datacap)
{
    if (cap < DRV_HDR)
        return -1;
    std::memset(buf, 0, DRV_HDR);
    size_t room = cap - DRV_HDR < datacap ? cap - DRV_HDR : datacap;
    size_t used = 0;
    unsigned char* data = buf + DRV_HDR;
    for (int i = 0; i < DRV_NPARAM; i++) {
        const drv_field& f = m.p[i];
        uint32_t w = f.iv;
        if (f.kind != 0) {
            if (!f.s && f.kind == 1) {
                w = 0;
            } else {
                size_t need = f.len + (f.kind == 1 ? 1 : 0);
                if (need > room - used)
                    return -1;
                if (f.len)
                    std::memcpy(data + used, f.s, f.len);
                if (f.kind == 1)
                    data[used + f.len] = 0;
                w = (uint32_t)used + 1;
                used += need;
            }
        }
        put32(buf + 16 + 4 * i, w);
    }
    put32(buf + 4, (uint32_t)(88 + used));
    put32(buf, (uint32_t)(92 + used));
    put32(buf + 8, m.error);
    put32(buf + 12, m.code);
    return (long)(92 + used);
}

bool drv_decode(const unsigned char* buf, size_t n, drv_in* m)
{
    if (n < DRV_HDR)
        return false;
    m->total = get32(buf);
    m->rest = get32(buf + 4);
    m->error = get32(buf + 8);
    m->code = get32(buf + 12);
    for (int i = 0; i < DRV_NPARAM; i++)
        m->p[i] = get32(buf + 16 + 4 * i);
    m->data = buf + DRV_HDR;
    m->datalen = (uint32_t)(n - DRV_HDR);
    return true;
}

bool drv_in::text(int i, std::string* out) const
{
    uint32_t r = p[i];
    out->clear();
    if (r == 0)
        return true;
    if (r - 1 >= datalen)
        return false;
    const void* z = std::memchr(data + (r - 1), 0, datalen - (r - 1));
    if (!z)
        return false;
    out->assign((const char*)data + (r - 1), (const char*)z);
    return true;
}

bool drv_in::bytes(int i, std::string* out) const
{
    uint32_t r = p[i];
    out->clear();
    if (r == 0)
        return true;
    if (r - 1 > datalen)
        return false;
    out->assign((const char*)data + (r - 1), datalen - (r - 1));
    return true;
}

// ---- password fields ------------------------------------------------------------
//
// Values travel in the clear on the connection, but the debug log must not
// show what a user typed into a password field. The client cannot ask the
// driver without changing the traffic, so it keeps what it has seen: the
// objects it created itself, and which of them were made password fields.
// A string value is shown in the log only for an attribute of an object
// known not to be a password field (or of the driver's own objects).

static std::set<std::string> known_plain;
static std::set<std::string> known_password;

static std::string lower(const char* s)
{
    std::string r(s ? s : "");
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return r;
}

// The object of an attribute path: the text before its last ".".
static std::string object_of(const char* path)
{
    std::string p = lower(path);
    size_t dot = p.rfind('.');
    return dot == std::string::npos ? p : p.substr(0, dot);
}

static bool value_shown(const char* path)
{
    std::string o = object_of(path);
    if (o == "system" || o == "application")
        return true;
    return known_plain.count(o) && !known_password.count(o);
}

static void forget_below(std::set<std::string>& s, const std::string& p)
{
    for (auto it = s.begin(); it != s.end();) {
        if (*it == p || (it->size() > p.size() && it->compare(0, p.size(), p) == 0 && (*it)[p.size()] == '.'))
            it = s.erase(it);
        else
            ++it;
    }
}

static void note_new(const char* path, const char* cls)
{
    std::string p = lower(path), c = lower(cls);
    forget_below(known_password, p);
    // A clone of a password field is one too.
    if (known_password.count(c))
        known_password.insert(p);
    known_plain.insert(p);
}

static void note_set(const char* path, const dlg_value& v)
{
    std::string p = lower(path);
    size_t dot = p.rfind('.');
    if (dot == std::string::npos || p.compare(dot + 1, std::string::npos, "ispassword") != 0)
        return;
    std::string o = p.substr(0, dot);
    if (v.type == DV_INT && v.i != 0)
        known_password.insert(o);
    else if (v.type == DV_INT)
        known_password.erase(o);
}

void drv_forget_objects()
{
    known_plain.clear();
    known_password.clear();
}

// ---- tracing ----------------------------------------------------------------------

static const char* code_name(uint32_t c)
{
    switch (c) {
    case DMDRV_STOP: return "DMDRV_STOP";
    case DMDRV_DEBUG: return "DMDRV_DEBUG";
    case DMDRV_NEW: return "DMDRV_NEW";
    case DMDRV_DEL: return "DMDRV_DEL";
    case DMDRV_SET: return "DMDRV_SET";
    case DMDRV_GET: return "DMDRV_GET";
    case DMDRV_LOAD: return "DMDRV_LOAD";
    case DMDRV_DRAW: return "DMDRV_DRAW";
    case DMDRV_DO: return "DMDRV_DO";
    case DMDRV_STATUS: return "DMDRV_STATUS";
    case DMDRV_POPUP: return "DMDRV_POPUP";
    case DMDRV_RULE: return "DMDRV_RULE";
    case DMDRV_FUNC: return "DMDRV_FUNC";
    case DMDRV_ASYNC: return "DMDRV_ASYNC";
    case DMDRV_HELP: return "DMDRV_HELP";
    case DMDRV_NOP: return "DMDRV_NOP";
    }
    return "?";
}

static bool tracing() { return gdebug_enabled(DRV_LOG, 2); }

static void tr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void tr(const char* fmt, ...)
{
    char b[GDEBUG_MSGSZ];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    gdebug_printf(DRV_LOG, 2, "%s", b);
}

static void tr_str(const char* field, const char* s, size_t len)
{
    if (len > 200)
        tr("%-15s= '%.200s ...'", field, s);
    else
        tr("%-15s= '%.*s'", field, (int)len, s);
}

static void tr_hidden(const char* field, size_t len)
{
    tr("%-15s= <%zu bytes not shown>", field, len);
}

// Field names of a request, in parameter order.
static void trace_request(const drv_out& m, bool hide_value)
{
    if (!tracing())
        return;
    tr("req = %s", code_name(m.code));
    static const char* const none[] = {nullptr};
    static const char* const newf[] = {"create.path", "create.classnm", nullptr};
    static const char* const path[] = {"obj.path", nullptr};
    static const char* const setf[] = {"obj.path", "data.type", "data.value", nullptr};
    static const char* const load[] = {"fname", nullptr};
    static const char* const async[] = {"async.mode", nullptr};
    static const char* const help[] = {"help.tag", nullptr};
    static const char* const popup[] = {"popup.style", "popup.btn_style", "popup.parent", "popup.x",
                                        "popup.y", "popup.title", "popup.text", "popup.btn_cnt",
                                        "popup.btn[0]", "popup.btn[1]", "popup.btn[2]", "popup.btn[3]",
                                        "popup.btn[4]", "popup.def_btn", nullptr};
    const char* const* names = none;
    switch (m.code) {
    case DMDRV_NEW: names = newf; break;
    case DMDRV_DEL: case DMDRV_GET: case DMDRV_DRAW: case DMDRV_DO: names = path; break;
    case DMDRV_SET: names = setf; break;
    case DMDRV_LOAD: names = load; break;
    case DMDRV_ASYNC: names = async; break;
    case DMDRV_HELP: names = help; break;
    case DMDRV_POPUP: names = popup; break;
    case DMDRV_RULE:
    case DMDRV_FUNC: {
        bool rule = m.code == DMDRV_RULE;
        int base = rule ? 3 : 2;
        tr_str(rule ? "rule.name" : "func.name", m.p[0].s ? m.p[0].s : "", m.p[0].len);
        if (rule)
            tr_str("rule.path", m.p[1].s ? m.p[1].s : "", m.p[1].len);
        int argc = (int)m.p[base - 1].iv;
        tr("%s.argc      = %d", rule ? "rule" : "func", argc);
        for (int i = 0; i < argc && i < DRV_MAX_ARG; i++) {
            const drv_field& t = m.p[base + 2 * i];
            const drv_field& v = m.p[base + 2 * i + 1];
            if (t.iv == DRV_STRING)
                tr("%s.argv[%d].value= '%.200s'", rule ? "rule" : "func", i, v.s ? v.s : "");
            else
                tr("%s.argv[%d].value= %d", rule ? "rule" : "func", i, (int)v.iv);
        }
        return;
    }
    }
    for (int i = 0; names[i]; i++) {
        const drv_field& f = m.p[i];
        bool is_value = m.code == DMDRV_SET && i == 2;
        if (f.kind == 0)
            tr("%-15s= %d", names[i], (int)f.iv);
        else if (is_value && hide_value)
            tr_hidden(names[i], f.len);
        else
            tr_str(names[i], f.s ? f.s : "", f.len);
    }
}

static void trace_response(const drv_in& m, bool hide_value)
{
    if (!tracing())
        return;
    tr("res = %s", code_name(m.code));
    std::string s;
    switch (m.code) {
    case DMDRV_GET:
        tr("st_get.iv      = %d", (int)m.p[0]);
        if (m.p[1] == DRV_STRING) {
            m.text(2, &s);
            if (hide_value)
                tr_hidden("st_get.value", s.size());
            else
                tr_str("st_get.value", s.c_str(), s.size());
        } else if (m.p[1] == DRV_INT) {
            tr("st_get.value   = %d", (int)m.p[2]);
        }
        break;
    case DMDRV_LOAD: tr("st_load.iv     = %d", (int)m.p[0]); break;
    case DMDRV_DO:
        m.text(2, &s);
        tr("st_do.iv       = %d", (int)m.p[0]);
        tr("st_do.rule     = %d", (int)m.p[1]);
        tr_str("st_do.path", s.c_str(), s.size());
        break;
    case DMDRV_STATUS: tr("status.iv      = %d", (int)m.p[0]); break;
    case DMDRV_POPUP:
        tr("st_popup.iv    = %d", (int)m.p[0]);
        tr("st_popup.btn   = %d", (int)m.p[1]);
        break;
    case DMDRV_RULE:
    case DMDRV_FUNC:
        tr("%s.iv     = %d", m.code == DMDRV_RULE ? "st_rule" : "st_func", (int)m.p[0]);
        if (m.p[1] == DRV_STRING) {
            m.text(2, &s);
            tr_str("result.value", s.c_str(), s.size());
        } else if (m.p[1] == DRV_INT) {
            tr("result.value   = %d", (int)m.p[2]);
        }
        break;
    case DMDRV_ASYNC: tr("st_async.mode  = %d", (int)m.p[0]); break;
    }
}

// ---- checking a response ------------------------------------------------------------

// The fields of a decoded response that the calls will read: value types
// and string references. 0, or DRV_PROTOCOL with the reason logged.
static int check_response(const drv_in& m)
{
    if (m.error) {
        gdebug_printf(DRV_LOG, 0, "client error = %ld", (long)m.error);
        return DRV_PROTOCOL;
    }
    std::string s;
    auto value_ok = [&](const char* what) {
        uint32_t t = m.p[1];
        if (t != DRV_VOID && t != DRV_INT && t != DRV_STRING) {
            gdebug_printf(DRV_LOG, 0, "%s (0x%02x)", what, (unsigned)t);
            return false;
        }
        if (t == DRV_STRING && !m.text(2, &s)) {
            gdebug_printf(DRV_LOG, 0, "%s: string reference out of bounds", code_name(m.code));
            return false;
        }
        return true;
    };
    switch (m.code) {
    case DMDRV_GET:
        return value_ok("DMDRV_GET: Bad VALUE type") ? 0 : DRV_PROTOCOL;
    case DMDRV_RULE:
        return value_ok("DMDRV_RULE: Bad rVALUE type") ? 0 : DRV_PROTOCOL;
    case DMDRV_FUNC:
        return value_ok("DMDRV_FUNC: Bad rVALUE type") ? 0 : DRV_PROTOCOL;
    case DMDRV_DO:
        if (!m.text(2, &s)) {
            gdebug_printf(DRV_LOG, 0, "DMDRV_DO: string reference out of bounds");
            return DRV_PROTOCOL;
        }
        return 0;
    case DMDRV_LOAD:
    case DMDRV_STATUS:
    case DMDRV_POPUP:
    case DMDRV_ASYNC:
    case DMDRV_NOP:
        return 0;
    }
    gdebug_printf(DRV_LOG, 0, "drv_ntoh: bad res = %ld", (long)m.code);
    return DRV_PROTOCOL;
}

// ---- the engine ------------------------------------------------------------------------

void drv_close_socket()
{
    if (drv_cn.sock >= 0)
        tcp_close(drv_cn.sock);
    drv_cn.sock = -1;
}

// Wait step: 10 s or 1 s for an idle timeout (10 when it is a multiple of
// 10), then made fine enough for the keepalive timeout 5k.
int drv_wait_step(int t, int k)
{
    int K = 5 * k;
    int step = t > 0 ? (t % 10 == 0 ? 10 : 1) : 0;
    if (K > 0 && step != 1) {
        if (K % 10 != 0 || (step == 10 && k <= 10))
            step = 1;
        else
            step = 10;
    }
    return step;
}

static void recompute_step() { drv_cn.step = drv_wait_step(drv_cn.timeout, drv_cn.keepalive); }

void drv_reset_async()
{
    drv_cn.async = 0;
    drv_cn.async_err = 0;
}

static bool connected(const char* name)
{
    return drv_cn.active && name && std::strncmp(drv_cn.name, name, 15) == 0;
}

// Receives exactly n bytes: 0, or nonzero on failure, end of stream or
// when nothing arrives for limit_ms (-1: no limit). quiet leaves out the
// socket layer's dump of the data, for replies that may hold what a user
// typed into a password field.
static int recv_part(int s, unsigned char* p, size_t n, long limit_ms, bool quiet)
{
    if (limit_ms < 0 && !quiet)
        return tcp_recv(s, p, n);
    while (n > 0) {
        if (limit_ms >= 0) {
            bool readable = false, failed = false;
            int rc = ws_poll(&s, 1, limit_ms, &readable, &failed);
            if (rc < 0 && ws_last_error() == WSA_EINTR)
                continue;
            if (rc <= 0)
                return -1;
        }
        long r = ws_recv(s, p, n);
        if (r < 0 && ws_last_error() == WSA_EINTR)
            continue;
        if (r <= 0)
            return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

// Reads one message into the buffer: 0 with the message decoded, or a
// status. idle and ka are the countdowns of this call.
static int read_message(drv_in* m, int* idle, int* ka, bool hide = false)
{
    int s = drv_cn.sock;
    const int K = 5 * drv_cn.keepalive;
    while (drv_cn.step > 0) {
        bool readable = false, failed = false;
        int rc = ws_poll(&s, 1, (long)drv_cn.step * 1000, &readable, &failed);
        if (rc < 0 && ws_last_error() == WSA_EINTR)
            continue;
        if (rc != 0)
            break;
        if (drv_cn.timeout > 0) {
            *idle -= drv_cn.step;
            if (*idle <= 0) {
                gdebug_printf(DRV_LOG, drv_warn_level(), "drv_call: connection idle timeout has expired");
                drv_close_socket();
                return DRV_BROKEN;
            }
        }
        if (K > 0) {
            *ka -= drv_cn.step;
            if (*ka <= 0) {
                gdebug_printf(DRV_LOG, drv_warn_level(), "drv_call: connection keepalive timeout has expired");
                drv_close_socket();
                return DRV_BROKEN;
            }
        }
    }
    // Once a message has begun, the rest of it must follow within the
    // connection's timeout: a driver that stops in the middle of a message
    // does not hold the program longer than one that sends nothing.
    long limit = K > 0 ? (long)K * 1000 : (drv_cn.timeout > 0 ? (long)*idle * 1000 : -1);
    unsigned char lw[4];
    if (recv_part(s, lw, 4, limit, false) != 0) {
        drv_close_socket();
        return DRV_BROKEN;
    }
    uint32_t total = get32(lw);
    if (total < 5 || total - 4 > (uint32_t)drv_cn.mem) {
        gdebug_printf(DRV_LOG, 0, "drv_call: bad response length %lu", (unsigned long)total);
        drv_close_socket();
        return DRV_BROKEN;
    }
    std::memcpy(drv_cn.buf, lw, 4);
    if (recv_part(s, drv_cn.buf + 4, total - 4, limit, hide) != 0) {
        drv_close_socket();
        return DRV_BROKEN;
    }
    *ka = K;
    if (!drv_decode(drv_cn.buf, total, m)) {
        gdebug_printf(DRV_LOG, 0, "drv_ntoh: response of %lu bytes is shorter than its header",
                      (unsigned long)total);
        return DRV_PROTOCOL;
    }
    return check_response(*m);
}

static int drv_status(uint32_t st);

static void record_async(uint32_t st)
{
    if (!drv_cn.async_err)
        drv_cn.async_err = drv_status(st);
    gdebug_printf(DRV_LOG, drv_warn_level(), "ASYNC STATUS = %d", (int)st);
}

static bool no_wait_request(uint32_t code)
{
    switch (code) {
    case DMDRV_STOP: case DMDRV_DEBUG: case DMDRV_NEW: case DMDRV_DEL:
    case DMDRV_SET: case DMDRV_DRAW: case DMDRV_HELP:
        return true;
    }
    return false;
}

// A STATUS response made by the client itself.
static void own_status(drv_in* m, uint32_t st)
{
    *m = drv_in{};
    m->code = DMDRV_STATUS;
    m->p[0] = st;
}

// Sends a request and returns its response in *res (pointing into the
// connection buffer): 0, or a status.
static int drv_call(const char* name, const drv_out& req, drv_in* res, bool hide_value = false)
{
    if (!connected(name))
        return DRV_NOT_CONNECTED;
    if (drv_cn.sock < 0)
        return DRV_BROKEN;
    long n = drv_encode(req, drv_cn.buf, drv_cn.bufsz, (size_t)drv_cn.mem);
    if (n < 0) {
        gdebug_printf(DRV_LOG, 0, "%s: request does not fit into the protocol memory of %d bytes",
                      code_name(req.code), drv_cn.mem);
        return DRV_OVERFLOW;
    }
    trace_request(req, hide_value);
    bool nowait = drv_cn.async && no_wait_request(req.code);
    if (tcp_send_redacted(drv_cn.sock, drv_cn.buf, (size_t)n, hide_value ? DRV_HDR : (size_t)n) != 0) {
        drv_close_socket();
        return DRV_BROKEN;
    }
    int idle = drv_cn.timeout, ka = 5 * drv_cn.keepalive;
    int st;
    if (nowait) {
        for (;;) {
            if (tcp_poll(-1, drv_cn.sock) != 1) {
                own_status(res, 0);
                return 0;
            }
            if ((st = read_message(res, &idle, &ka, hide_value)) != 0)
                return st;
            if (res->code == DMDRV_NOP)
                continue;
            if (res->code == DMDRV_STATUS && res->p[0] != 0) {
                record_async(res->p[0]);
                own_status(res, 0);
            }
            trace_response(*res, false);
            return 0;
        }
    }
    bool async_req = req.code == DMDRV_ASYNC;
    for (;;) {
        if ((st = read_message(res, &idle, &ka, hide_value)) != 0)
            return st;
        if (res->code == DMDRV_NOP)
            continue;
        trace_response(*res, hide_value);
        if (async_req) {
            if (res->code == DMDRV_ASYNC)
                return 0;
            if (res->code == DMDRV_STATUS && res->p[0] != 0)
                record_async(res->p[0]);
            continue;
        }
        if (res->code == DMDRV_STATUS && res->p[0] != 0) {
            if (!drv_cn.async || req.code == DMDRV_DO) {
                gdebug_printf(DRV_LOG, 2, "DMDRV_STATUS = %d", (int)res->p[0]);
                return 0;
            }
            // An earlier asynchronous request failed: note it and wait on
            // for this request's own response.
            record_async(res->p[0]);
            for (;;) {
                if ((st = read_message(res, &idle, &ka, hide_value)) != 0)
                    return st;
                if (res->code == DMDRV_NOP)
                    continue;
                trace_response(*res, hide_value);
                if (res->code != DMDRV_STATUS)
                    return 0;
                if (res->p[0] != 0)
                    gdebug_printf(DRV_LOG, drv_warn_level(), "ASYNC STATUS = %d", (int)res->p[0]);
            }
        }
        return 0;
    }
}

// ---- request calls ----------------------------------------------------------------

// A status of the driver as the calls return it: the dialog statuses and
// the client's own pass, anything else is a reply the client does not
// understand (it would make no sense as an error number either).
static int drv_status(uint32_t st)
{
    if (st <= DRV_PROTOCOL)
        return (int)st;
    gdebug_printf(DRV_LOG, 0, "drv_call: bad status = %lu", (unsigned long)st);
    return DRV_PROTOCOL;
}

static int status_of(int st, const drv_in& r)
{
    if (st)
        return st;
    if (r.code != DMDRV_STATUS)
        return DRV_PROTOCOL;
    return drv_status(r.p[0]);
}

static int simple(const char* name, uint32_t code, const char* a, const char* b = nullptr)
{
    drv_out q;
    q.code = code;
    if (a)
        q.str(0, a);
    if (b)
        q.str(1, b);
    drv_in r;
    int st = drv_call(name, q, &r);
    return status_of(st, r);
}

// STOP ends every dialog of the driver: what the client knew of their
// fields goes with them.
int drv_stop(const char* name)
{
    int st = simple(name, DMDRV_STOP, nullptr);
    if (st == 0)
        drv_forget_objects();
    return st;
}

int drv_new(const char* name, const char* path, const char* cls)
{
    int st = simple(name, DMDRV_NEW, path, cls);
    if (st == 0)
        note_new(path, cls);
    return st;
}

int drv_del(const char* name, const char* path)
{
    int st = simple(name, DMDRV_DEL, path);
    if (st == 0) {
        forget_below(known_plain, lower(path));
        forget_below(known_password, lower(path));
    }
    return st;
}

int drv_draw(const char* name, const char* path) { return simple(name, DMDRV_DRAW, path); }
int drv_help(const char* name, const char* tag) { return simple(name, DMDRV_HELP, tag); }

int drv_set(const char* name, const char* path, const dlg_value& v)
{
    drv_out q;
    q.code = DMDRV_SET;
    q.str(0, path);
    switch (v.type) {
    case DV_VOID: q.num(1, DRV_VOID); break;
    case DV_INT: q.num(1, DRV_INT); q.num(2, v.i); break;
    case DV_STRING: q.num(1, DRV_STRING); q.str(2, v.s); break;
    case DV_RAW: q.num(1, DRV_STRING); q.raw(2, v.s); break;
    default:
        gdebug_printf(DRV_LOG, 0, "DMDRV_SET: bad type = %ld", (long)v.type);
        return DRV_PROTOCOL;
    }
    drv_in r;
    int st = status_of(drv_call(name, q, &r, !value_shown(path)), r);
    if (st == 0)
        note_set(path, v);
    return st;
}

static int value_from(const drv_in& r, dlg_value* out)
{
    *out = dlg_value{};
    if (r.p[1] == DRV_INT) {
        *out = dlg_value::num((int32_t)r.p[2]);
    } else if (r.p[1] == DRV_STRING) {
        std::string s;
        r.text(2, &s);
        *out = dlg_value::str(std::move(s));
    }
    return 0;
}

int drv_get(const char* name, const char* path, dlg_value* out)
{
    drv_out q;
    q.code = DMDRV_GET;
    q.str(0, path);
    drv_in r;
    *out = dlg_value{};
    int st = drv_call(name, q, &r, !value_shown(path));
    if (st)
        return st;
    if (r.code != DMDRV_GET)
        return r.code == DMDRV_STATUS && r.p[0] ? drv_status(r.p[0]) : DRV_PROTOCOL;
    value_from(r, out);
    return drv_status(r.p[0]);
}


int drv_load(const char* name, const char* file, std::string* msg, int* line)
{
    msg->clear();
    *line = 0;
    drv_out q;
    q.code = DMDRV_LOAD;
    q.str(0, file);
    drv_in r;
    int st = drv_call(name, q, &r);
    if (st)
        return st;
    if (r.code != DMDRV_LOAD)
        return r.code == DMDRV_STATUS && r.p[0] ? drv_status(r.p[0]) : DRV_PROTOCOL;
    st = drv_status(r.p[0]);
    if (st == DS_NOFILE) {
        // The driver cannot open the file: a description file is read
        // here and sent object by object.
        const char* dot = std::strrchr(file, '.');
        if (dot && std::strcmp(dot, ".dlg") == 0)
            return drv_load_file(name, file, msg, line);
    }
    return st;
}

int drv_do(const char* name, const char* path, int* rule, std::string* opath)
{
    drv_out q;
    q.code = DMDRV_DO;
    q.str(0, path);
    drv_in r;
    *rule = 0;
    opath->clear();
    int st = drv_call(name, q, &r);
    if (st)
        return st;
    if (r.code == DMDRV_STATUS)
        return drv_status(r.p[0]);
    if (r.code != DMDRV_DO)
        return DRV_PROTOCOL;
    *rule = (int32_t)r.p[1];
    r.text(2, opath);
    return drv_status(r.p[0]);
}

static int put_args(drv_out& q, int base, int argc, const dlg_value* argv)
{
    if (argc < 0 || argc > DRV_MAX_ARG)
        return DRV_OVERFLOW;
    q.num(base - 1, argc);
    for (int i = 0; i < argc; i++) {
        int t = base + 2 * i;
        if (argv[i].type == DV_STRING) {
            q.num(t, DRV_STRING);
            q.str(t + 1, argv[i].s);
        } else if (argv[i].type == DV_INT) {
            q.num(t, DRV_INT);
            q.num(t + 1, argv[i].i);
        } else {
            q.num(t, DRV_VOID);
        }
    }
    return 0;
}

// RULE and FUNC are answered with RULE; a driver that answers FUNC with
// FUNC is understood too, since that response carries the same fields.
static int result_of(int st, const drv_in& r, uint32_t also, dlg_value* out)
{
    *out = dlg_value{};
    if (st)
        return st;
    if (r.code != DMDRV_RULE && r.code != also)
        return r.code == DMDRV_STATUS && r.p[0] ? drv_status(r.p[0]) : DRV_PROTOCOL;
    value_from(r, out);
    return drv_status(r.p[0]);
}

int drv_rule(const char* name, const char* rule, const char* path, int argc, const dlg_value* argv,
             dlg_value* out)
{
    drv_out q;
    q.code = DMDRV_RULE;
    q.str(0, rule);
    q.str(1, path);
    if (int e = put_args(q, 3, argc, argv))
        return e;
    drv_in r;
    return result_of(drv_call(name, q, &r), r, DMDRV_RULE, out);
}

int drv_func(const char* name, const char* func, int argc, const dlg_value* argv, dlg_value* out)
{
    drv_out q;
    q.code = DMDRV_FUNC;
    q.str(0, func);
    if (int e = put_args(q, 2, argc, argv))
        return e;
    drv_in r;
    return result_of(drv_call(name, q, &r), r, DMDRV_FUNC, out);
}

int drv_popup(const char* name, int x, int y, const std::string& title, const std::string& text, int nbuttons,
              const std::string* buttons, int def, int* button)
{
    drv_out q;
    q.code = DMDRV_POPUP;
    q.num(0, -1);
    q.num(1, 0);
    q.str(2, "");
    q.num(3, x);
    q.num(4, y);
    q.str(5, title);
    q.str(6, text);
    q.num(7, nbuttons);
    for (int i = 0; i < 5; i++) {
        if (i < nbuttons)
            q.str(8 + i, buttons[i]);
    }
    q.num(13, def);
    drv_in r;
    int st = drv_call(name, q, &r);
    if (st)
        return st;
    // The chosen button comes in a DO response; a POPUP response with the
    // same fields is understood as well.
    if (r.code == DMDRV_STATUS)
        return r.p[0] ? drv_status(r.p[0]) : DRV_PROTOCOL;
    if (r.code != DMDRV_DO && r.code != DMDRV_POPUP)
        return DRV_PROTOCOL;
    if (r.p[0] == 0)
        *button = (int32_t)r.p[1];
    return drv_status(r.p[0]);
}

int drv_async(const char* name, int mode)
{
    drv_out q;
    q.code = DMDRV_ASYNC;
    q.num(0, mode);
    if (mode)
        drv_cn.async_err = 0;
    drv_in r;
    int st = drv_call(name, q, &r);
    if (st)
        return st;
    drv_cn.async = (int)r.p[0] != 0;
    return 0;
}

int drv_async_error()
{
    int e = drv_cn.async_err;
    drv_cn.async_err = 0;
    return e ? e + 649 : 0;
}

int drv_read_keepalive(const char* name)
{
    dlg_value v;
    int st = drv_get(name, "Application.Keepalive", &v);
    drv_cn.keepalive = st == 0 && v.type == DV_INT && v.i > 0 ? v.i : 0;
    recompute_step();
    return st;
}

int drv_set_keepalive(const char* name, int n)
{
    int st = drv_set(name, "Application.Keepalive", dlg_value::num(n));
    drv_cn.keepalive = st == 0 && n > 0 ? n : 0;
    recompute_step();
    return st;
}

int drv_get_keepalive() { return drv_cn.keepalive; }

void drv_set_timeout(int n)
{
    drv_cn.timeout = n < 0 ? 0 : n;
    recompute_step();
}

int drv_get_timeout() { return drv_cn.timeout; }
