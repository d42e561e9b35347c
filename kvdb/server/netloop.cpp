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

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "request.h"

namespace {

volatile sig_atomic_t stop_flag = 0;

void on_stop(int) { stop_flag = 1; }

enum { OUT_LIMIT = 64 << 20, MAX_SESSIONS = 4096 };
// How often requests that wait for another server are tried again.
enum { RETRY_SOON_MS = 10 };

struct net_conn {
    int fd = -1;
    int sid = 0;
    std::string in;
    std::string out;
    size_t out_off = 0;
    bool closing = false;   // close once the output is sent
    bool dead = false;      // close now
    time_t progress = 0;    // last time a byte of a begun frame arrived
};

struct net_state {
    std::map<int, net_conn> by_sid;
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

// Hands the complete frames of a connection to the engine while its
// session is not waiting.
void feed(srv_server* srv, net_conn& c)
{
    size_t at = 0;
    while (!c.closing && !c.dead && !srv_session_parked(srv, c.sid)) {
        if (c.in.size() - at < 4)
            break;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(c.in.data()) + at;
        uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (n > REQ_MAX_FRAME) {
            c.dead = true;
            break;
        }
        if (c.in.size() - at - 4 < n)
            break;
        at += 4 + n;
        srv_handle(srv, c.sid, p + 4, n);
    }
    if (at)
        c.in.erase(0, at);
}

void read_some(net_conn& c)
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
        fds.push_back({lfd, static_cast<short>(time(nullptr) < accept_pause ? 0 : POLLIN), 0});
        sids.push_back(0);
        for (auto& [sid, c] : st.by_sid) {
            short ev = POLLIN;
            if (c.out_off < c.out.size())
                ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
            sids.push_back(sid);
        }
        bool soon = srv_retry_soon(srv);
        int n = poll(fds.data(), fds.size(), soon ? RETRY_SOON_MS : 1000);
        if (n < 0 && errno != EINTR) {
            std::perror("corvdbd: poll");
            break;
        }
        time_t now = time(nullptr);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        accept_pause = now + 1;
                    break;
                }
                if (st.by_sid.size() >= MAX_SESSIONS) {
                    close(fd);
                    continue;
                }
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                net_conn c;
                c.fd = fd;
                c.sid = srv_session_new(srv);
                c.progress = now;
                st.by_sid[c.sid] = std::move(c);
            }
        }
        for (size_t i = 1; n > 0 && i < fds.size(); i++) {
            auto it = st.by_sid.find(sids[i]);
            if (it == st.by_sid.end())
                continue;
            net_conn& c = it->second;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                read_some(c);
            if (fds[i].revents & POLLOUT)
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
                feed(srv, c);
                more = more || c.in.size() != before;
            }
        }
        srv_batch_end(srv);
        for (auto& [sid, c] : st.by_sid) {
            if (!c.dead && c.out_off < c.out.size())
                write_some(c);
            if (!c.in.empty() && !srv_session_parked(srv, sid) && now - c.progress > net.stall_seconds)
                c.dead = true;
        }
        for (auto it = st.by_sid.begin(); it != st.by_sid.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            int sid = it->first;
            close(it->second.fd);
            it = st.by_sid.erase(it);
            srv_session_end(srv, sid);
        }
        if (now != last_retry || soon) {
            last_retry = now;
            srv_retry_parked(srv);
        }
    }
    srv_free(srv);
    for (auto& [sid, c] : st.by_sid)
        close(c.fd);
    close(lfd);
    return 0;
}
