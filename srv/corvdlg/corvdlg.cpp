// corvdlg: a dialog driver built on the local dialog manager. It answers
// the DMDRV requests of a corvcore that runs elsewhere (or in another
// terminal) and draws the dialogs in the terminal where it runs itself;
// keys typed there drive DLG DO.
//
//   corvdlg [-listen [ADDR:]PORT] [-keepalive N] [-printer FILE] [-log FILE] [-once]
//   corvdlg -connect HOST:PORT:KEY [-keepalive N] [-printer FILE] [-log FILE]
//
// -listen     where to wait for clients (default 127.0.0.1:8011). Any
//             client that reaches the address may use the driver: listen
//             on another address than loopback only on a trusted network.
// -connect    call back a corvcore that started this driver through a
//             RUNSRV service: the address and key of the start request.
// -keepalive  seconds between keepalive messages while a dialog runs; the
//             client gives up after five intervals without a message.
// -printer    the dialog printer: printed bytes are appended to FILE, and
//             the driver reports the type "RIVX" so that PRINTER IS 10
//             reaches it.
// -log        the driver's own status lines (port, connections, failures)
//             and every diagnostic of the layers below are appended to
//             FILE. Without it they go to the error stream, but only when
//             that is not the terminal the driver draws in: there they would
//             spoil the dialogs, and the idle screen shows the status.
// -once       end after the first client.
#include <atomic>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "dlg.h"
#include "globals.h"
#include "dmdo.h"
#include "dmload.h"
#include "drv.h"
#include "modinit.h"
#include "platform.h"
#include "msgbox.h"
#include "scrinit.h"
#include "screen.h"
#include "tcputil.h"
#include "termio.h"
#include "update.h"
#include "wsock.h"

#define MAX_REQUEST (1 << 20)

namespace {

struct options {
    uint32_t addr = 0;      // network order
    unsigned port = 8011;
    std::string connect;
    int keepalive = 0;
    std::string printer;
    std::string log;
    bool once = false;
};

options opt;
int sock = -1;
std::mutex send_lock;
int async_mode = 0;
FILE* prt = nullptr;
std::string prt_error;

// A reply must fit into the client's protocol memory; one that does not
// (a long text) goes as its code with status 5 and nothing else.
#define CLIENT_MEMORY 8192

bool send_msg(const drv_out& m)
{
    std::vector<unsigned char> buf(DRV_HDR + CLIENT_MEMORY);
    long n = drv_encode(m, buf.data(), buf.size(), CLIENT_MEMORY);
    if (n < 0) {
        drv_out small;
        small.code = m.code;
        small.num(0, DS_NOMEM);
        n = drv_encode(small, buf.data(), buf.size(), CLIENT_MEMORY);
    }
    std::lock_guard<std::mutex> g(send_lock);
    return tcp_send(sock, buf.data(), (size_t)n) == 0;
}

bool send_status(int st)
{
    drv_out m;
    m.code = DMDRV_STATUS;
    m.num(0, st);
    return send_msg(m);
}

// Requests the client does not wait for in asynchronous mode: only a
// failure is reported.
bool reply_status(int st, bool unanswered)
{
    if (unanswered && st == 0)
        return true;
    return send_status(st);
}

// Where the status lines go: the log, the error stream when it is not the
// drawing terminal, or nowhere (-1). `saved_err` keeps the error stream of
// the start while fd 2 points to the log or to /dev/null.
int status_fd = 2;
int saved_err = -1;

// One status line under the driver's own name.
void status_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void status_line(const char* fmt, ...)
{
    if (status_fd < 0)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char line[600];
    int n;
    if (!opt.log.empty()) {
        char when[32];
        time_t now = std::time(nullptr);
        struct tm tmv;
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tmv));
        n = std::snprintf(line, sizeof line, "%s corvdlg[%d]: %s\n", when, (int)getpid(), text);
    } else {
        n = std::snprintf(line, sizeof line, "corvdlg: %s\n", text);
    }
    if (n > (int)sizeof line - 1)
        n = (int)sizeof line - 1;
    ssize_t w = write(status_fd, line, (size_t)n);
    (void)w;
}

// True when fd a and fd b are the same terminal.
bool same_terminal(int a, int b)
{
    struct stat sa, sb;
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// Once the screen is set up: the layers below write their diagnostics on
// fd 2, which now points to the log, or to /dev/null when the error stream
// is the drawing terminal.
void route_errors()
{
    int draw = console_param.out_fd >= 0 ? console_param.out_fd : 1;
    int to = -1;
    if (!opt.log.empty()) {
        to = status_fd;
    } else if (same_terminal(2, draw)) {
        to = open("/dev/null", O_WRONLY | O_CLOEXEC);
        status_fd = -1;
    }
    if (to < 0)
        return;
    std::fflush(stderr);
    saved_err = dup(2);
    if (saved_err >= 0)
        fcntl(saved_err, F_SETFD, FD_CLOEXEC);
    dup2(to, 2);
    if (to != status_fd)
        close(to);
}

// At the stop, after the screen has been given back: without a log the
// error stream of the start returns for the stop's message.
void (*prev_cleanup)() = nullptr;
void give_back_errors()
{
    if (prev_cleanup)
        prev_cleanup();
    if (saved_err >= 0 && opt.log.empty()) {
        std::fflush(stderr);
        dup2(saved_err, 2);
    }
}

// Ends the driver; the message goes to the log, else (by the stop) to the
// error stream of the start.
[[noreturn]] void quit(int code, const char* msg)
{
    if (msg && !opt.log.empty()) {
        status_line("%s", msg);
        msg = nullptr;
    }
    terminate(code, msg);
}

void show_idle(const char* what)
{
    char b[256];
    std::snprintf(b, sizeof b, "\ncorvdlg: %s\n", what);
    ln_put_text(b);
    scr_set_update(1);
    scr_update();
}

// Keepalive messages while a dialog runs, so that the client knows the
// driver is there while the user takes his time.
struct keepalive_thread {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread t;
    explicit keepalive_thread(int k)
    {
        if (k <= 0)
            return;
        t = std::thread([this, k] {
            std::unique_lock<std::mutex> l(m);
            while (!cv.wait_for(l, std::chrono::seconds(k), [this] { return stop; })) {
                drv_out nop;
                nop.code = DMDRV_NOP;
                send_msg(nop);
            }
        });
    }
    ~keepalive_thread()
    {
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
        }
        cv.notify_all();
        if (t.joinable())
            t.join();
    }
};

// The value of a request: false when its type is unknown or its text lies
// outside the message.
bool value_of(const drv_in& m, int type_at, dlg_value* v)
{
    uint32_t t = m.p[type_at];
    *v = dlg_value{};
    if (t == DRV_INT) {
        *v = dlg_value::num((int32_t)m.p[type_at + 1]);
        return true;
    }
    if (t == DRV_STRING) {
        std::string s;
        if (!m.text(type_at + 1, &s))
            return false;
        *v = dlg_value::str(s);
        return true;
    }
    return t == DRV_VOID;
}

void put_value(drv_out& out, int at, const dlg_value& v, std::string& keep)
{
    if (v.type == DV_INT) {
        out.num(at, DRV_INT);
        out.num(at + 1, v.i);
    } else if (v.type == DV_STRING || v.type == DV_RAW) {
        keep = v.s;
        out.num(at, DRV_STRING);
        out.str(at + 1, keep);
    } else {
        out.num(at, DRV_VOID);
    }
}

// The driver's own attributes; 1 when path is one of them.
int own_set(const std::string& lpath, const drv_in& m, int* st)
{
    *st = 0;
    if (lpath == "application.keepalive") {
        if (m.p[1] != DRV_INT)
            *st = DS_BADTYPE;
        else
            opt.keepalive = (int32_t)m.p[2] > 0 ? (int32_t)m.p[2] : 0;
        return 1;
    }
    if (lpath == "application.openprinter") {
        if (opt.printer.empty()) {
            prt_error = "no printer";
            *st = DS_GENERAL;
        } else if (!prt && !(prt = std::fopen(opt.printer.c_str(), "ab"))) {
            prt_error = std::strerror(errno);
            *st = DS_GENERAL;
        }
        return 1;
    }
    if (lpath == "application.print") {
        std::string bytes;
        if (!prt || m.p[1] != DRV_STRING || !m.bytes(2, &bytes)) {
            prt_error = "printer not open";
            *st = DS_GENERAL;
        } else if (std::fwrite(bytes.data(), 1, bytes.size(), prt) != bytes.size() || std::fflush(prt) != 0) {
            prt_error = std::strerror(errno);
            *st = DS_GENERAL;
        }
        return 1;
    }
    if (lpath == "application.closeprinter") {
        if (prt && std::fclose(prt) != 0) {
            prt_error = std::strerror(errno);
            *st = DS_GENERAL;
        }
        prt = nullptr;
        return 1;
    }
    return 0;
}

int own_get(const std::string& lpath, dlg_value* v)
{
    if (lpath == "system.driver") {
        *v = dlg_value::str(opt.printer.empty() ? "corvdlg" : "RIVX");
        return 1;
    }
    if (lpath == "application.keepalive") {
        *v = dlg_value::num(opt.keepalive);
        return 1;
    }
    if (lpath == "application.printerlasterror") {
        *v = dlg_value::str(prt_error);
        return 1;
    }
    return 0;
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

// Answers one request; false when the connection is to end.
bool serve(const drv_in& m)
{
    std::string a, b;
    bool unanswered = async_mode != 0;
    switch (m.code) {
    case DMDRV_STOP:
        dm_delete_all();
        dlg_active = 0;
        scr_set_update(1);
        scr_update();
        return reply_status(0, unanswered);
    case DMDRV_DEBUG:
        return reply_status(0, unanswered);
    case DMDRV_NEW:
        if (!m.text(0, &a) || !m.text(1, &b))
            return reply_status(DS_BADPATH, unanswered);
        return reply_status(dm_new(a.c_str(), b.c_str()), unanswered);
    case DMDRV_DEL:
        if (!m.text(0, &a))
            return reply_status(DS_BADPATH, unanswered);
        return reply_status(dm_delete(a.c_str()), unanswered);
    case DMDRV_SET: {
        if (!m.text(0, &a))
            return reply_status(DS_BADPATH, unanswered);
        int st;
        dlg_value v;
        if (!own_set(lower(a), m, &st))
            st = value_of(m, 1, &v) ? dm_set(a.c_str(), v) : DS_BADTYPE;
        return reply_status(st, unanswered);
    }
    case DMDRV_GET: {
        drv_out r;
        r.code = DMDRV_GET;
        dlg_value v;
        int st = 0;
        if (!m.text(0, &a))
            st = DS_BADPATH;
        else if (!own_get(lower(a), &v))
            st = dm_get(a.c_str(), &v);
        std::string keep;
        r.num(0, st);
        put_value(r, 1, v, keep);
        return send_msg(r);
    }
    case DMDRV_LOAD: {
        std::string msg;
        int line = 0;
        int st = m.text(0, &a) ? dm_load(a.c_str(), &msg, &line) : DS_NOFILE;
        drv_out r;
        r.code = DMDRV_LOAD;
        r.num(0, st);
        return send_msg(r);
    }
    case DMDRV_DRAW:
        if (!m.text(0, &a))
            return reply_status(DS_BADPATH, unanswered);
        dlg_preamble();
        return reply_status(dlg_draw(a.c_str()), unanswered);
    case DMDRV_DO: {
        if (!m.text(0, &a))
            return send_status(DS_BADPATH);
        int rule = 0;
        std::string opath;
        int st;
        {
            keepalive_thread ka(opt.keepalive);
            dlg_preamble();
            st = dlg_do(a.c_str(), &rule, &opath);
            tt_cursor_mode(0);
        }
        drv_out r;
        r.code = DMDRV_DO;
        r.num(0, st);
        r.num(1, rule);
        r.str(2, opath);
        return send_msg(r);
    }
    case DMDRV_HELP:
        if (!m.text(0, &a))
            return reply_status(DS_BADPATH, unanswered);
        dlg_preamble();
        return reply_status(dlg_help(a.c_str()), unanswered);
    case DMDRV_POPUP: {
        std::string title, text;
        bool ok = m.text(5, &title) && m.text(6, &text);
        int n = (int)m.p[7];
        std::string box = "[" + title + "][";
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        for (char c : text)
            box += c == '\n' ? '|' : c;
        box += "][";
        for (int i = 0; ok && i < n && i < 5; i++) {
            std::string btn;
            ok = m.text(8 + i, &btn);
            box += (i ? "|" : "") + btn;
        }
        box += "]";
        int button = (int32_t)m.p[13];
        int st = DS_BADVALUE;
        if (ok && n >= 1 && n <= 5) {
            keepalive_thread ka(opt.keepalive);
            st = scr_msgbox((int32_t)m.p[3], (int32_t)m.p[4], box.c_str(), (int)box.size(), &button, MB_ESC)
                     ? DS_BADVALUE
                     : 0;
        }
        drv_out r;
        r.code = DMDRV_DO;
        r.num(0, st);
        r.num(1, button);
        return send_msg(r);
    }
    case DMDRV_RULE:
    case DMDRV_FUNC: {
        // This driver has no rules or functions of its own.
        drv_out r;
        r.code = DMDRV_RULE;
        r.num(0, DS_BADATTR);
        return send_msg(r);
    }
    case DMDRV_ASYNC: {
        async_mode = m.p[0] != 0;
        drv_out r;
        r.code = DMDRV_ASYNC;
        r.num(0, async_mode);
        return send_msg(r);
    }
    }
    return send_status(DS_GENERAL);
}

// The greeting of a client that connected directly: 0 or -1.
int greet(int s)
{
    unsigned char g[12];
    if (tcp_recv(s, g, sizeof g) != 0)
        return -1;
    uint32_t sz = (uint32_t)g[0] << 24 | (uint32_t)g[1] << 16 | (uint32_t)g[2] << 8 | g[3];
    if (sz < 8 || sz > 256 || std::memcmp(g + 4, "KV.DLG", 6) != 0)
        return -1;
    unsigned char rest[256];
    if (sz > 8 && tcp_recv(s, rest, sz - 8) != 0)
        return -1;
    const unsigned char reply[12] = {0, 0, 0, 8, 'K', 'V', '.', 'D', 'L', 'G', 1, 0};
    return tcp_send(s, reply, sizeof reply);
}

void session(int s)
{
    sock = s;
    async_mode = 0;
    std::vector<unsigned char> buf(DRV_HDR + MAX_REQUEST);
    for (;;) {
        unsigned char lw[4];
        if (tcp_recv(s, lw, 4) != 0)
            break;
        uint32_t total = (uint32_t)lw[0] << 24 | (uint32_t)lw[1] << 16 | (uint32_t)lw[2] << 8 | lw[3];
        if (total < DRV_HDR || total > buf.size())
            break;
        std::memcpy(buf.data(), lw, 4);
        if (tcp_recv(s, buf.data() + 4, total - 4) != 0)
            break;
        drv_in m;
        drv_decode(buf.data(), total, &m);
        if (!serve(m))
            break;
    }
    dm_delete_all();
    dlg_active = 0;
    if (prt) {
        std::fclose(prt);
        prt = nullptr;
    }
    tcp_close(s);
    sock = -1;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: corvdlg [-listen [ADDR:]PORT] [-keepalive N] [-printer FILE] [-log FILE] [-once]\n"
                 "       corvdlg -connect HOST:PORT:KEY [-keepalive N] [-printer FILE] [-log FILE]\n");
    std::exit(2);
}

void parse_listen(const char* a)
{
    std::string s = a;
    size_t c = s.rfind(':');
    std::string host = c == std::string::npos ? "127.0.0.1" : s.substr(0, c);
    std::string port = c == std::string::npos ? s : s.substr(c + 1);
    char* end;
    long p = std::strtol(port.c_str(), &end, 10);
    if (*end || p < 0 || p > 65535 || tcp_resolve_host(host.c_str(), &opt.addr) != 0)
        usage();
    opt.port = (unsigned)p;
}

int call_back()
{
    std::string s = opt.connect;
    size_t c2 = s.rfind(':');
    size_t c1 = c2 == std::string::npos ? c2 : s.rfind(':', c2 - 1);
    if (c1 == std::string::npos)
        usage();
    std::string host = s.substr(0, c1), port = s.substr(c1 + 1, c2 - c1 - 1), key = s.substr(c2 + 1);
    int fd = tcp_connect(host.c_str(), port.c_str());
    if (fd < 0 || tcp_send(fd, key.data(), key.size()) != 0)
        return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    progname = "corvdlg";
    ws_inet_addr("127.0.0.1", &opt.addr);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-listen" && i + 1 < argc)
            parse_listen(argv[++i]);
        else if (a == "-connect" && i + 1 < argc)
            opt.connect = argv[++i];
        else if (a == "-keepalive" && i + 1 < argc)
            opt.keepalive = std::atoi(argv[++i]);
        else if (a == "-printer" && i + 1 < argc)
            opt.printer = argv[++i];
        else if (a == "-log" && i + 1 < argc)
            opt.log = argv[++i];
        else if (a == "-once")
            opt.once = true;
        else
            usage();
    }
    if (!opt.log.empty()) {
        status_fd = open(opt.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (status_fd < 0) {
            std::fprintf(stderr, "corvdlg: unable to open the log %s: %s\n", opt.log.c_str(), std::strerror(errno));
            return 1;
        }
    }
    modules_init();
    prev_cleanup = platform.exit_cleanup;
    platform.exit_cleanup = give_back_errors;
    stdin_is_tty = isatty(0);
    stdout_is_tty = isatty(1);
    tcp_init();

    int ls = -1;
    if (opt.connect.empty()) {
        ls = ws_socket();
        ws_set_reuseaddr(ls);
        if (ls < 0 || ws_bind(ls, opt.addr, opt.port) != 0 || ws_listen(ls, 4) != 0) {
            // Nothing is drawn yet: the error stream is free.
            const char* why = tcp_errtext(ws_last_error());
            if (!opt.log.empty())
                status_line("unable to listen on port %u: %s", opt.port, why);
            std::fprintf(stderr, "corvdlg: unable to listen on port %u: %s\n", opt.port, why);
            return 1;
        }
        int fam;
        uint32_t a;
        unsigned char raw[16];
        ws_sockname(ls, &fam, &a, &opt.port, raw);
    }

    // The screen as corvcore starts it, with the dialog manager's hook.
    const char* lang = getenv("LANG");
    std::string keep = lang ? lang : "";
    setenv("LANG", "C", 1);
    scr_init();
    if (lang)
        setenv("LANG", keep.c_str(), 1);
    else
        unsetenv("LANG");
    setlocale(LC_ALL, "");
    setlocale(LC_COLLATE, "C");
    tt_init();
    scr_dialog_hook = dlg_screen_ctl;
    dm_callback = [](const char*, const char*, int) { return RULE_NONE; };
    tt_cursor_mode(0);
    route_errors();

    if (!opt.connect.empty()) {
        int s = call_back();
        if (s < 0)
            quit(1, "unable to connect back");
        status_line("connected to %s", opt.connect.substr(0, opt.connect.rfind(':')).c_str());
        show_idle("connected");
        session(s);
        status_line("connection closed");
        quit(0, nullptr);
    }
    char msg[128];
    std::snprintf(msg, sizeof msg, "listening on port %u", opt.port);
    show_idle(msg);
    status_line("%s", msg);
    for (;;) {
        int s = tcp_accept(ls);
        if (s < 0)
            continue;
        tcp_set_keepalive(s);
        char peer[64] = "?";
        int fam;
        uint32_t a;
        unsigned pport;
        unsigned char raw[16];
        if (ws_peername(s, &fam, &a, &pport, raw) == 0) {
            const unsigned char* q = (const unsigned char*)&a;  // network order
            std::snprintf(peer, sizeof peer, "%u.%u.%u.%u:%u", q[0], q[1], q[2], q[3], pport);
        }
        if (greet(s) == 0) {
            status_line("connection from %s", peer);
            show_idle("connected");
            session(s);
            status_line("connection from %s closed", peer);
        } else {
            status_line("connection from %s refused: no greeting", peer);
            tcp_close(s);
        }
        if (opt.once)
            break;
        show_idle(msg);
    }
    quit(0, nullptr);
}
