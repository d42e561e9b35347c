// Event loop of the database server.
#include "netloop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "request.h"

namespace {

volatile sig_atomic_t stop_flag = 0;

void on_stop(int) { stop_flag = 1; }

enum { OUT_LIMIT = 64 << 20 };
// How often requests that wait for another server are tried again.
enum { RETRY_SOON_MS = 10 };

// Failed logons of one source address: the first answer waits 100 ms,
// each further one twice as long as the one before, at most 10 s; an
// address without a failure for 15 minutes starts again.
enum { DELAY_FIRST_MS = 100, DELAY_MAX_MS = 10000, FAILURES_FORGOTTEN_MS = 15 * 60 * 1000 };

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct net_conn {
    int fd = -1;
    int sid = 0;
    uint32_t addr = 0;      // source address, host order
    std::string in;
    std::string out;
    size_t out_off = 0;
    bool closing = false;   // close once the output is sent
    bool dead = false;      // close now
    time_t progress = 0;    // last time a byte of a begun frame arrived
    int64_t connected = 0;  // ms
    int64_t logon_from = 0; // ms since the session is without a logon
    int64_t active = 0;     // ms of the last byte received
    int64_t hold_until = 0; // ms: no frame is read nor reply sent before
};

struct addr_failures {
    int count = 0;
    int64_t last = 0;     // ms of the last failure
    int64_t release = 0;  // ms when the last delayed answer goes out
};

struct net_state {
    std::map<int, net_conn> by_sid;
    std::map<uint32_t, int> per_address;  // sessions
    std::map<uint32_t, addr_failures> failures;
};

void on_reply(void* ctx, int sid, const std::string& frames, bool end)
{
    net_state* st = static_cast<net_state*>(ctx);
    auto it = st->by_sid.find(sid);
    if (it == st->by_sid.end())
        return;
    net_conn& c = it->second;
    c.out += frames;
    if (end) {
        c.closing = true;
        if (frames.empty())
            c.dead = true;
    }
    if (c.out.size() - c.out_off > OUT_LIMIT)
        c.dead = true;
}

int listen_on(const net_config& net, int* port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(net.port));
    if (inet_pton(AF_INET, net.address.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "corvdbd: %s: not an IPv4 address\n", net.address.c_str());
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("corvdbd: socket");
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 200) != 0) {
        std::fprintf(stderr, "corvdbd: cannot listen on %s:%d: %s\n", net.address.c_str(), net.port,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

bool write_port_file(const std::string& path, int port)
{
    std::string tmp = path + ".tmp";
    FILE* fp = std::fopen(tmp.c_str(), "w");
    if (!fp)
        return false;
    std::fprintf(fp, "%d\n", port);
    bool ok = std::fclose(fp) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

uint32_t frame_length(const std::string& in, size_t at)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A failed logon of a connection: its answer waits, the longer the more
// failures its address had, and the connection ends after a few.
void logon_failed(const net_config& net, net_state& st, net_conn& c, int failures, int64_t now)
{
    addr_failures& a = st.failures[c.addr];
    if (now - a.last > FAILURES_FORGOTTEN_MS)
        a.count = 0;
    a.count++;
    a.last = now;
    int64_t delay = DELAY_FIRST_MS;
    for (int i = 1; i < a.count && delay < DELAY_MAX_MS; i++)
        delay *= 2;
    delay = std::min<int64_t>(delay, DELAY_MAX_MS);
    a.release = std::max(now, a.release) + delay;
    c.hold_until = a.release;
    if (failures >= net.max_logon_failures)
        c.closing = true;
}

// Hands the complete frames of a connection to the engine while its
// session is not waiting. Before the logon a frame longer than the largest
// message valid at that point ends the connection.
void feed(const net_config& net, net_state& st, srv_server* srv, net_conn& c, int64_t now)
{
    size_t at = 0;
    while (!c.closing && !c.dead && c.hold_until <= now && !srv_session_parked(srv, c.sid)) {
        if (c.in.size() - at < 4)
            break;
        uint32_t n = frame_length(c.in, at);
        if (n > srv_session_frame_limit(srv, c.sid)) {
            c.dead = true;
            break;
        }
        if (c.in.size() - at - 4 < n)
            break;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(c.in.data()) + at + 4;
        at += 4 + n;
        int before = srv_session_logon_failures(srv, c.sid);
        srv_handle(srv, c.sid, p, n);
        int after = srv_session_logon_failures(srv, c.sid);
        if (after > before)
            logon_failed(net, st, c, after, now);
    }
    if (at)
        c.in.erase(0, at);
}

void read_some(srv_server* srv, net_conn& c)
{
    char buf[65536];
    for (;;) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
            c.in.append(buf, r);
            c.progress = time(nullptr);
            if (c.in.size() > REQ_MAX_FRAME + 8 + 65536) {
                // far more than one request while the last one waits
                c.dead = true;
                return;
            }
            if (!srv_session_logged_on(srv, c.sid)) {
                // nothing long is valid before the logon: judge the frame
                // now, not once a megabyte has arrived
                uint32_t limit = srv_session_frame_limit(srv, c.sid);
                if ((c.in.size() >= 4 && frame_length(c.in, 0) > limit) ||
                    c.in.size() > 4 * static_cast<size_t>(SRV_LOGON_FRAME)) {
                    c.dead = true;
                    return;
                }
            }
            // Less than asked for: the socket is drained (what comes later
            // wakes the poll again), no need for a call that says so.
            if (static_cast<size_t>(r) < sizeof buf)
                return;
            continue;
        }
        if (r == 0) {
            c.dead = true;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            c.dead = true;
        return;
    }
}

void write_some(net_conn& c)
{
    while (c.out_off < c.out.size()) {
        ssize_t w = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
        if (w > 0) {
            c.out_off += w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        c.dead = true;
        return;
    }
    c.out.clear();
    c.out_off = 0;
    if (c.closing)
        c.dead = true;
}

// Tells a client that is not served why, in the reply to its hello (a
// failure result with a text, which the client logs), then closes.
void refuse(int fd, const char* why)
{
    std::string body;
    body.append("\0\0\0\2", 4);  // reply id 0, result 2
    uint16_t len = static_cast<uint16_t>(std::strlen(why) + 1);
    body += static_cast<char>(len >> 8);
    body += static_cast<char>(len & 0xff);
    body.append(why, len);
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
    frame += body;
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // the client is gone already
    }
    close(fd);
}

void set_keepalive(int fd, int seconds)
{
    if (seconds <= 0)
        return;
    int one = 1;
    int interval = std::max(1, std::min(60, seconds / 4));
    int count = 4;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void accept_all(const net_config& net, net_state& st, srv_server* srv, int lfd, time_t now, time_t* pause)
{
    for (;;) {
        sockaddr_in sa{};
        socklen_t salen = sizeof sa;
        int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &salen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                *pause = now + 1;
            return;
        }
        uint32_t addr = ntohl(sa.sin_addr.s_addr);
        if (static_cast<int>(st.by_sid.size()) >= net.max_sessions) {
            refuse(fd, "no more sessions");
            continue;
        }
        int& mine = st.per_address[addr];
        if (mine >= net.max_per_address) {
            refuse(fd, "no more sessions for this address");
            continue;
        }
        mine++;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        set_keepalive(fd, net.keepalive_seconds);
        net_conn c;
        c.fd = fd;
        c.addr = addr;
        c.sid = srv_session_new(srv);
        c.progress = now;
        c.connected = c.active = c.logon_from = now_ms();
        st.by_sid[c.sid] = std::move(c);
    }
}

// Ends the connections that have taken too long to log on, have been idle
// too long or have stalled inside a frame.
void check_times(const net_config& net, srv_server* srv, net_conn& c, time_t now, int64_t ms)
{
    if (c.dead)
        return;
    bool parked = srv_session_parked(srv, c.sid);
    if (!c.in.empty() && !parked && now - c.progress > net.stall_seconds)
        c.dead = true;
    bool logged_on = srv_session_logged_on(srv, c.sid);
    if (!logged_on) {
        // counted from the connect, or from a logon that failed later on
        if (c.logon_from < 0)
            c.logon_from = ms;
        if (ms - c.logon_from > int64_t(net.logon_seconds) * 1000)
            c.dead = true;
    } else if (net.idle_seconds > 0 && !parked && c.in.empty() && c.out_off >= c.out.size() &&
               ms - c.active > int64_t(net.idle_seconds) * 1000) {
        c.dead = true;
    }
    if (logged_on)
        c.logon_from = -1;
}

// Forgets addresses whose failures are old.
void tidy_failures(net_state& st, int64_t ms)
{
    for (auto it = st.failures.begin(); it != st.failures.end();)
        it = ms - it->second.last > FAILURES_FORGOTTEN_MS && it->second.release <= ms ? st.failures.erase(it)
                                                                                        : std::next(it);
}

}  // namespace

int net_serve(const net_config& net, const srv_config& cfg)
{
    int port = 0;
    int lfd = listen_on(net, &port);
    if (lfd < 0)
        return 1;
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    net_state st;
    srv_server* srv = srv_new(cfg, on_reply, &st);
    std::printf("corvdbd: listening on %s:%d\n", net.address.c_str(), port);
    std::fflush(stdout);
    if (!net.port_file.empty() && !write_port_file(net.port_file, port)) {
        std::fprintf(stderr, "corvdbd: cannot write %s\n", net.port_file.c_str());
        srv_free(srv);
        close(lfd);
        return 1;
    }

    time_t last_retry = time(nullptr);
    time_t accept_pause = 0;  // out of descriptors: stop accepting until then
    std::vector<pollfd> fds;
    std::vector<int> sids;
    while (!stop_flag) {
        fds.clear();
        sids.clear();
        int64_t ms = now_ms();
        int wait = 1000;
        fds.push_back({lfd, static_cast<short>(time(nullptr) < accept_pause ? 0 : POLLIN), 0});
        sids.push_back(0);
        for (auto& [sid, c] : st.by_sid) {
            short ev = POLLIN;
            if (c.hold_until > ms)
                wait = static_cast<int>(std::min<int64_t>(wait, c.hold_until - ms));
            else if (c.out_off < c.out.size())
                ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
            sids.push_back(sid);
        }
        bool soon = srv_retry_soon(srv);
        if (soon)
            wait = std::min<int>(wait, RETRY_SOON_MS);
        int n = poll(fds.data(), fds.size(), std::max(wait, 0));
        if (n < 0 && errno != EINTR) {
            std::perror("corvdbd: poll");
            break;
        }
        time_t now = time(nullptr);
        ms = now_ms();
        if (n > 0 && (fds[0].revents & POLLIN))
            accept_all(net, st, srv, lfd, now, &accept_pause);
        for (size_t i = 1; n > 0 && i < fds.size(); i++) {
            auto it = st.by_sid.find(sids[i]);
            if (it == st.by_sid.end())
                continue;
            net_conn& c = it->second;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                read_some(srv, c);
                c.active = ms;
            }
            if ((fds[i].revents & POLLOUT) && c.hold_until <= ms)
                write_some(c);
        }
        // Frames of every session that is free to go on (a reply may have
        // woken others), then the output they made.
        // One round is one group commit: the writes of all these requests
        // reach the disk together before any of them is answered.
        srv_batch_begin(srv);
        for (bool more = true; more;) {
            more = false;
            for (auto& [sid, c] : st.by_sid) {
                size_t before = c.in.size();
                feed(net, st, srv, c, ms);
                more = more || c.in.size() != before;
            }
        }
        srv_batch_end(srv);
        for (auto& [sid, c] : st.by_sid) {
            if (!c.dead && c.out_off < c.out.size() && c.hold_until <= ms)
                write_some(c);
            check_times(net, srv, c, now, ms);
        }
        for (auto it = st.by_sid.begin(); it != st.by_sid.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            int sid = it->first;
            close(it->second.fd);
            auto pa = st.per_address.find(it->second.addr);
            if (pa != st.per_address.end() && --pa->second <= 0)
                st.per_address.erase(pa);
            it = st.by_sid.erase(it);
            srv_session_end(srv, sid);
        }
        if (now != last_retry || soon) {
            last_retry = now;
            srv_retry_parked(srv);
            tidy_failures(st, ms);
        }
    }
    srv_free(srv);
    for (auto& [sid, c] : st.by_sid)
        close(c.fd);
    close(lfd);
    return 0;
}
