// Driver connection: the one named connection of the request calls, opened
// from a driver address (a direct connection with the protocol
// greeting, or a driver started on another host by its RUNSRV service,
// which then connects back), or inherited as a connected socket; the
// RUNSRV client; the lookups in "corv.ini".
//
// The call-back of a RUNSRV start is guarded: the listener binds the
// loopback address unless the RUNSRV host is another machine, a
// connection is taken only from the RUNSRV host's address, the started
// driver must first send the one-time key that went out with its start
// request, and the wait ends after a time limit.
#include "drv.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cryptolib.h"
#include "gdebug.h"
#include "registry.h"
#include "tcputil.h"
#include "wsock.h"

#define INI_FILE "corv.ini"
#define HOST_MAX 256
#define SERVICE_MAX 32
#define RUNSRV_MAX 1024
#define RUNSRV_REPLY_MAX 1028
#define KEY_LEN 32                 // hex digits of the call-back key
#define DEFAULT_WAIT 30            // seconds for greeting, RUNSRV reply, call-back

static const unsigned char MAGIC[6] = {'K', 'V', '.', 'D', 'L', 'G'};

// ---- corv.ini -----------------------------------------------------------------

static std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace((unsigned char)s[a]))
        a++;
    while (b > a && std::isspace((unsigned char)s[b - 1]))
        b--;
    return s.substr(a, b - a);
}

static void copy_out(char* buf, int size, const std::string& v)
{
    if (size <= 0)
        return;
    size_t n = v.size() < (size_t)(size - 1) ? v.size() : (size_t)(size - 1);
    std::memcpy(buf, v.data(), n);
    buf[n] = '\0';
}

int ini_get(const char* file, const char* section, const char* key, const char* def, char* buf, int size)
{
    std::string path = file;
    if (path.empty() || path[0] != '/')
        path = std::string(get_etc_dir()) + "/" + path;
    std::string value = def ? def : "";
    int found = 0;
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        int e = errno;
        gdebug_printf(DRV_LOG, 2, "%s: %s (%d)", path.c_str(), std::strerror(e), e);
    } else {
        char line[1024];
        bool in_section = false, seen_section = false;
        while (std::fgets(line, sizeof line, fp)) {
            std::string l = line;
            if (!l.empty() && l[0] == '[') {
                // The keys of a section end at the next line that begins
                // with "["; only one with a "]" is a section line.
                if (in_section)
                    break;
                size_t close = l.find(']');
                if (close == std::string::npos)
                    continue;
                if (!str_casecmp(trim(l.substr(1, close - 1)).c_str(), section)) {
                    in_section = seen_section = true;
                }
                continue;
            }
            if (!in_section || l.empty() || l[0] == '#' || l[0] == ';')
                continue;
            size_t eq = l.find('=');
            if (eq == std::string::npos)
                continue;
            if (str_casecmp(trim(l.substr(0, eq)).c_str(), key))
                continue;
            std::string v = l.substr(eq + 1);
            size_t a = 0;
            while (a < v.size() && std::isspace((unsigned char)v[a]))
                a++;
            if (a < v.size() && v[a] == '"')
                a++;
            v = v.substr(a);
            size_t cut = v.find_first_of(";#");
            if (cut != std::string::npos)
                v.erase(cut);
            while (!v.empty() && std::isspace((unsigned char)v.back()))
                v.pop_back();
            if (!v.empty() && v.back() == '"')
                v.pop_back();
            value = v;
            found = 1;
            break;
        }
        std::fclose(fp);
        if (!seen_section)
            gdebug_printf(DRV_LOG, 2, "No such section [%s]", section);
        else if (!found)
            gdebug_printf(DRV_LOG, 2, "No such key [%s]", key);
    }
    copy_out(buf, size, value);
    gdebug_printf(DRV_LOG, 2, "[%s] %s = '%s'", section, key, buf);
    return found;
}

int ini_get_int(const char* file, const char* section, const char* key, int def, int* out)
{
    char d[32], b[64];
    std::snprintf(d, sizeof d, "%d", def);
    int found = ini_get(file, section, key, d, b, sizeof b);
    char* end;
    long v = std::strtol(b, &end, 10);
    *out = end == b ? 0 : (int)v;
    return found;
}

// ---- helpers ---------------------------------------------------------------------

static long ms_left(std::chrono::steady_clock::time_point end)
{
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                  .count();
    return ms < 0 ? 0 : ms;
}

static bool wait_until(int s, std::chrono::steady_clock::time_point end)
{
    for (;;) {
        bool readable = false, failed = false;
        int rc = ws_poll(&s, 1, ms_left(end), &readable, &failed);
        if (rc < 0 && ws_last_error() == WSA_EINTR)
            continue;
        return rc > 0;
    }
}

static bool wait_readable(int s, int seconds)
{
    return wait_until(s, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

// Receives exactly n bytes within the time limit: 0 or -1. A peer that
// sends part of a message and stops does not hold the caller longer.
static int recv_within(int s, void* buf, size_t n, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    unsigned char* p = (unsigned char*)buf;
    while (n > 0) {
        if (!wait_until(s, end))
            return -1;
        long got = ws_recv(s, p, n);
        if (got <= 0)
            return -1;
        p += got;
        n -= (size_t)got;
    }
    return 0;
}

static int wait_limit()
{
    int t;
    ini_get_int(INI_FILE, "corvdlg", "Timeout", DEFAULT_WAIT, &t);
    return t > 0 ? t : DEFAULT_WAIT;
}

static void set_keepalive_option(int s)
{
    int on;
    ini_get_int(INI_FILE, "corvdlg", "Keepalive", 1, &on);
    if (on && tcp_set_keepalive(s) != 0)
        gdebug_printf(DRV_LOG, 2, "failed to set SO_KEEPALIVE option on DLG protocol socket - ignored");
}

// The greeting of direct and attached connections: 0 or -1.
static int greeting(int s)
{
    unsigned char g[12] = {0, 0, 0, 8, 'K', 'V', '.', 'D', 'L', 'G', 1, 0};
    if (tcp_send(s, g, sizeof g) != 0)
        return -1;
    unsigned char r[12];
    if (recv_within(s, r, sizeof r, wait_limit()) != 0) {
        gdebug_printf(DRV_LOG, 0, "corvdlg: no response to the greeting");
        return -1;
    }
    uint32_t sz = (uint32_t)r[0] << 24 | (uint32_t)r[1] << 16 | (uint32_t)r[2] << 8 | r[3];
    gdebug_printf(DRV_LOG, 2, "corvdlg: sz = %u, protocol version = %d.%d", (unsigned)sz, r[10], r[11]);
    if (sz < 8 || sz > 256 || std::memcmp(r + 4, MAGIC, 6) != 0) {
        gdebug_printf(DRV_LOG, 0, "corvdlg: Incompatible response");
        return -1;
    }
    // The greeting's own 12 bytes count 4 more than its size word says;
    // the size - 8 further bytes follow.
    if (sz > 8) {
        unsigned char rest[256];
        if (recv_within(s, rest, sz - 8, wait_limit()) != 0)
            return -1;
    }
    return 0;
}

enum { MODE_DIRECT, MODE_RUNSRV };

// Recognises the form of a driver address; the rest without its prefix.
static int address_form(const std::string& target, std::string* rest)
{
    struct { const char* prefix; int mode; } forms[] = {
        {"@", MODE_RUNSRV}, {"runsrv://", MODE_RUNSRV}, {"corvdlg://", MODE_DIRECT}, {"dlg://", MODE_DIRECT}};
    for (auto& f : forms) {
        size_t n = std::strlen(f.prefix);
        if (target.compare(0, n, f.prefix) == 0) {
            *rest = target.substr(n);
            return f.mode;
        }
    }
    *rest = target;
    return MODE_DIRECT;
}

// Splits host[:service]; false (logged) when either is too long.
static bool split_address(const std::string& a, std::string* host, std::string* service)
{
    size_t c = a.find(':');
    *host = a.substr(0, c);
    *service = c == std::string::npos ? "" : a.substr(c + 1);
    if (host->size() >= HOST_MAX) {
        gdebug_printf(DRV_LOG, 0, "Hostname exceeds maximum");
        return false;
    }
    if (service->size() >= SERVICE_MAX) {
        gdebug_printf(DRV_LOG, 0, "Service name or port number exceeds maximum");
        return false;
    }
    return true;
}

// An address in network order as a number (first byte highest).
static uint32_t host_order(uint32_t net)
{
    const unsigned char* b = (const unsigned char*)&net;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// A dotted address in network order.
static uint32_t net_addr(const char* dotted)
{
    uint32_t a = 0;
    ws_inet_addr(dotted, &a);
    return a;
}

static bool is_loopback_name(const std::string& h, uint32_t addr)
{
    if (h == "localhost" || h == "127.0.0.1")
        return true;
    return (host_order(addr) >> 24) == 127;
}

static int direct_connect(const std::string& address)
{
    std::string host, service;
    if (!split_address(address, &host, &service))
        return -1;
    if (service.empty()) {
        char b[SERVICE_MAX];
        ini_get(INI_FILE, "corvdlg", "Service", "8011", b, sizeof b);
        service = b;
    }
    gdebug_printf(DRV_LOG, 2, "corvdlg: connecting host %s:%s", host.c_str(), service.c_str());
    int s = tcp_connect(host.c_str(), service.c_str());
    if (s < 0)
        return -1;
    set_keepalive_option(s);
    if (greeting(s) != 0) {
        tcp_close(s);
        return -1;
    }
    return s;
}

// A listening socket on a free port of addr (network order): the socket
// and its port, or -1.
static int listen_on(uint32_t addr, unsigned* port)
{
    int s = ws_socket();
    if (s < 0)
        return -1;
    if (ws_bind(s, addr, 0) != 0 || ws_listen(s, 5) != 0) {
        ws_close(s);
        return -1;
    }
    int fam;
    uint32_t a;
    unsigned char raw[16];
    if (ws_sockname(s, &fam, &a, port, raw) != 0) {
        ws_close(s);
        return -1;
    }
    return s;
}

// Waits for the started driver: only a connection from the RUNSRV host
// that sends the key counts; others are closed and the wait goes on until
// the time limit.
static int accept_driver(int ls, uint32_t from, const std::string& key, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        long left = (long)std::chrono::duration_cast<std::chrono::seconds>(
                        end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_readable(ls, (int)left)) {
            gdebug_printf(DRV_LOG, 0, "runsrv: no driver connected within %d seconds", seconds);
            return -1;
        }
        int c = tcp_accept(ls);
        if (c < 0)
            continue;
        uint32_t peer = 0;
        unsigned pport = 0;
        tcp_peer_addr(c, &peer, &pport, nullptr);
        // peer is in host order, from in network order
        bool host_ok = peer == host_order(from);
        if (!host_ok) {
            gdebug_printf(DRV_LOG, 0, "runsrv: connection from %u.%u.%u.%u refused: not the RUNSRV host",
                          peer >> 24, (peer >> 16) & 255, (peer >> 8) & 255, peer & 255);
            tcp_close(c);
            continue;
        }
        char got[KEY_LEN];
        // The key was made with the library, so it is loaded here.
        const CryptoLib* lib = crypto_lib();
        if (recv_within(c, got, KEY_LEN, 10) != 0 || !lib || lib->CRYPTO_memcmp(got, key.data(), KEY_LEN) != 0) {
            gdebug_printf(DRV_LOG, 0, "runsrv: connection refused: the driver did not present its key");
            tcp_close(c);
            continue;
        }
        return c;
    }
}

static bool make_key(std::string* key)
{
    unsigned char raw[KEY_LEN / 2];
    const CryptoLib* lib = crypto_lib();
    if (!lib) {
        gdebug_printf(DRV_LOG, 0, "runsrv: no key for the driver: %s", crypto_lib_error());
        return false;
    }
    if (lib->RAND_bytes(raw, sizeof raw) != 1)
        return false;
    static const char hex[] = "0123456789abcdef";
    key->clear();
    for (unsigned char b : raw) {
        *key += hex[b >> 4];
        *key += hex[b & 15];
    }
    crypto_wipe(raw, sizeof raw);
    return true;
}

static int runsrv_start(const std::string& target, int argc, const char* const* argv)
{
    std::string host, service;
    if (!split_address(target, &host, &service))
        return -1;
    if (host.empty()) {
        gdebug_printf(DRV_LOG, 0, "drv_start_remote: Bad driver specification");
        return -1;
    }
    // Where the RUNSRV service runs decides where the listener binds.
    char rs[HOST_MAX + SERVICE_MAX + 1];
    ini_get(INI_FILE, host.c_str(), "runsrv", host.c_str(), rs, sizeof rs);
    std::string rhost, rservice;
    if (!split_address(rs, &rhost, &rservice))
        return -1;
    uint32_t raddr = 0;
    if (tcp_resolve_host(rhost.c_str(), &raddr) != 0)
        return -1;
    bool loopback = is_loopback_name(rhost, raddr);
    unsigned port = 0;
    int ls = listen_on(net_addr(loopback ? "127.0.0.1" : "0.0.0.0"), &port);
    if (ls < 0) {
        gdebug_printf(DRV_LOG, 0, "runsrv: unable to listen for the driver");
        return -1;
    }
    std::string me = "127.0.0.1";
    if (!loopback) {
        char hn[HOST_MAX];
        if (gethostname(hn, sizeof hn) != 0) {
            ws_close(ls);
            return -1;
        }
        hn[sizeof hn - 1] = '\0';
        me = hn;
    }
    std::string key;
    if (!make_key(&key)) {
        ws_close(ls);
        return -1;
    }
    // host:port:key, then the driver's arguments as long as they fit.
    std::string addr = me + ":" + std::to_string(port);
    gdebug_printf(DRV_LOG, 2, "runsrv: local address is %s", addr.c_str());
    std::string data = addr + ":" + key;
    for (int i = 0; i < argc; i++) {
        std::string w = std::string(" ") + argv[i];
        if (data.size() + w.size() + 9 > RUNSRV_MAX)
            break;
        data += w;
    }
    int rc = run_clnt(host.c_str(), "DLG", data.c_str());
    crypto_wipe(&data[0], data.size());
    if (rc != 0) {
        ws_close(ls);
        return -1;
    }
    gdebug_printf(DRV_LOG, 2, "runsrv: waiting for client ...");
    int s = accept_driver(ls, raddr, key, wait_limit());
    crypto_wipe(&key[0], key.size());
    ws_close(ls);
    if (s < 0)
        return -1;
    set_keepalive_option(s);
    return s;
}

int drv_start_remote(const char* target, int argc, const char* const* argv)
{
    gdebug_printf(DRV_LOG, 2, "drv_start_remote()");
    gdebug_printf(DRV_LOG, 2, " driver = %s", target ? target : "");
    gdebug_printf(DRV_LOG, 2, " argc = %d", argc);
    if (!target || !*target) {
        gdebug_printf(DRV_LOG, 0, "drv_start_remote: Bad driver specification");
        return -1;
    }
    std::string rest;
    int mode = address_form(target, &rest);
    char repl[1024];
    if (ini_get(INI_FILE, rest.c_str(), "dlg", target, repl, sizeof repl))
        mode = address_form(repl, &rest);
    if (rest.empty()) {
        gdebug_printf(DRV_LOG, 0, "drv_start_remote: Bad driver specification");
        return -1;
    }
    if (mode == MODE_DIRECT)
        return direct_connect(rest);
    return runsrv_start(rest, argc, argv);
}

int drv_attach_driver(int sock, char* target, int textsz)
{
    gdebug_printf(DRV_LOG, 2, "drv_attach_driver()");
    gdebug_printf(DRV_LOG, 2, " socket = %d", sock);
    uint32_t a = 0;
    unsigned port = 0;
    if (tcp_peer_addr(sock, &a, &port, nullptr) != 0) {
        tcp_close(sock);
        return -1;
    }
    uint32_t h = a;  // host order
    char b[64];
    std::snprintf(b, sizeof b, "dlg://%u.%u.%u.%u:%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255, port);
    copy_out(target, textsz, b);
    gdebug_printf(DRV_LOG, 2, " driver = %s", target);
    set_keepalive_option(sock);
    if (greeting(sock) != 0) {
        tcp_close(sock);
        return -1;
    }
    return sock;
}

// ---- RUNSRV client ------------------------------------------------------------------

int run_clnt(const char* host, const char* type, const char* data)
{
    gdebug_printf(DRV_LOG, 2, "run_clnt(type = %s)", type);
    gdebug_printf(DRV_LOG, 2, " host = %s", host);
    gdebug_printf(DRV_LOG, 2, " data = %s", "(not shown: it holds the call-back key)");
    char rs[1024];
    ini_get(INI_FILE, host, "runsrv", host, rs, sizeof rs);
    std::string rhost, service;
    if (!split_address(rs, &rhost, &service))
        return 12;
    if (service.empty()) {
        char b[SERVICE_MAX];
        ini_get(INI_FILE, "RUNSRV", "Service", "runsrv", b, sizeof b);
        service = b;
    }
    size_t dlen = std::strlen(data);
    size_t len = dlen + 9;
    if (len > RUNSRV_MAX) {
        gdebug_printf(DRV_LOG, 0, "Commandline exceeds maximum");
        return 12;
    }
    if (tcp_init() != 0)
        return -1;
    int s = tcp_connect(rhost.c_str(), service.c_str());
    if (s < 0) {
        tcp_exit(0);
        return 22;
    }
    std::string req(len, '\0');
    req[0] = (char)(len >> 24);
    req[1] = (char)(len >> 16);
    req[2] = (char)(len >> 8);
    req[3] = (char)len;
    std::memcpy(&req[4], type, std::strlen(type) < 3 ? std::strlen(type) : 3);
    std::memcpy(&req[8], data, dlen);
    int limit = wait_limit();
    unsigned char lw[4];
    int result = -1;
    if (tcp_send_redacted(s, req.data(), req.size(), 8) == 0 && recv_within(s, lw, 4, limit) == 0) {
        uint32_t n = (uint32_t)lw[0] << 24 | (uint32_t)lw[1] << 16 | (uint32_t)lw[2] << 8 | lw[3];
        std::string text;
        if (n >= 5 && n <= RUNSRV_REPLY_MAX) {
            text.resize(n - 4);
            if (recv_within(s, &text[0], n - 4, limit) == 0) {
                text = text.c_str();  // up to a zero byte
                // The code is the number at the start; a reply without one
                // is a failure, not a start.
                const char* p = text.c_str();
                char* end;
                long code = std::strtol(p, &end, 10);
                if (end == p || !(std::isdigit((unsigned char)*p) || *p == '-' || *p == '+')) {
                    gdebug_printf(DRV_LOG, 0, "runsrv: reply without a result code: %.255s", p);
                    result = -1;
                } else {
                    result = (int)code;
                    gdebug_printf(DRV_LOG, result ? 0 : 1, "runsrv: %.255s", p);
                }
            }
        } else {
            gdebug_printf(DRV_LOG, 0, "runsrv: bad reply length %u", (unsigned)n);
        }
    }
    crypto_wipe(&req[0], req.size());
    tcp_close(s);
    tcp_exit(0);
    return result;
}

// ---- the named connection ----------------------------------------------------------

static int open_conn(const char* name, int mem)
{
    if (drv_cn.active)
        return std::strncmp(drv_cn.name, name, 15) == 0 ? 0 : DRV_START_FAILED;
    if (mem <= 0)
        return DRV_BAD_MEMORY;
    drv_reset_async();
    std::snprintf(drv_cn.name, sizeof drv_cn.name, "%.15s", name);
    drv_cn.buf = (unsigned char*)std::malloc((size_t)mem + DRV_BUF_EXTRA);
    if (!drv_cn.buf)
        return DRV_BAD_MEMORY;
    drv_cn.bufsz = (size_t)mem + DRV_BUF_EXTRA;
    drv_cn.mem = mem;
    return -1;
}

static void free_conn()
{
    std::free(drv_cn.buf);
    drv_cn = drv_conn{};
}

// The socket of a driver just reached becomes the connection's; without
// one (s < 0) the connection opened for it is given up.
static int take_driver(int s)
{
    if (s < 0) {
        tcp_exit(0);
        free_conn();
        return DRV_START_FAILED;
    }
    drv_cn.sock = s;
    drv_cn.active = true;
    drv_forget_objects();
    return 0;
}

int drv_start(const char* name, const char* target, int mem, int argc, const char* const* argv)
{
    if (!drv_cn.active && (!target || !*target || !std::strcmp(target, "@")))
        return DRV_START_FAILED;
    int st = open_conn(name, mem);
    if (st >= 0)
        return st;
    tcp_init();
    return take_driver(drv_start_remote(target, argc, argv));
}

int drv_attach(const char* name, int sock, int mem, char* target, int textsz)
{
    int st = open_conn(name, mem);
    if (st >= 0)
        return st;
    tcp_init();
    return take_driver(drv_attach_driver(sock, target, textsz));
}

int drv_disconnect(const char* name)
{
    if (!drv_cn.active || std::strncmp(drv_cn.name, name, 15) != 0)
        return DRV_NOT_CONNECTED;
    drv_close_socket();
    free_conn();
    tcp_exit(0);
    return 0;
}

int drv_active() { return drv_cn.active; }
