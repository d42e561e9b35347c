// A scripted stand-in for the database server, on a free loopback port,
// for the client transport tests. It accepts connections on a thread,
// records every frame it receives, and answers each one through a handler
// that the test gives (a default handler answers the hello, the
// compatibility call and every request with a status reply of zeros).
//
// It speaks plain POSIX sockets, not the client's own TCP layer, so that
// faults there cannot hide themselves.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace standin {

using Bytes = std::vector<unsigned char>;

// Builds payloads in one byte order.
struct Enc {
    bool big;
    Bytes b;
    explicit Enc(bool big_endian = true) : big(big_endian) {}
    Enc& u8(int v)
    {
        b.push_back((unsigned char)v);
        return *this;
    }
    Enc& i16(int v)
    {
        if (big) {
            u8(v >> 8);
            u8(v);
        } else {
            u8(v);
            u8(v >> 8);
        }
        return *this;
    }
    Enc& i32(int64_t v)
    {
        uint32_t u = (uint32_t)v;
        if (big)
            for (int s = 24; s >= 0; s -= 8)
                u8((int)(u >> s));
        else
            for (int s = 0; s <= 24; s += 8)
                u8((int)(u >> s));
        return *this;
    }
    Enc& str(const std::string& s)
    {
        i16((int)s.size() + 1);
        raw(s);
        u8(0);
        return *this;
    }
    Enc& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Enc& raw(const Bytes& v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
};

// Reads a request payload in one byte order.
struct Dec {
    const Bytes& b;
    bool big;
    size_t pos = 0;
    Dec(const Bytes& bytes, bool big_endian) : b(bytes), big(big_endian) {}
    bool has(size_t n) const { return pos + n <= b.size(); }
    int u8() { return has(1) ? b[pos++] : -1; }
    int i16()
    {
        if (!has(2))
            return -1;
        int v = big ? b[pos] << 8 | b[pos + 1] : b[pos + 1] << 8 | b[pos];
        pos += 2;
        return (int16_t)v;
    }
    int32_t i32()
    {
        if (!has(4))
            return -1;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)b[pos + (size_t)(big ? i : 3 - i)] << (8 * (3 - i));
        pos += 4;
        return (int32_t)v;
    }
    std::string str()
    {
        int n = (uint16_t)i16();
        if (n <= 0 || !has((size_t)n))
            return "<bad>";
        std::string s((const char*)&b[pos], (size_t)n - 1);
        pos += (size_t)n;
        return s;
    }
};

// One frame to send: a payload (the length word is added), or raw bytes
// sent as they are, or the end of the connection.
struct Out {
    Bytes bytes;
    bool raw = false;
    bool close = false;
    static Out payload(Bytes b) { return Out{std::move(b), false, false}; }
    static Out rawbytes(Bytes b) { return Out{std::move(b), true, false}; }
    static Out hangup() { return Out{{}, false, true}; }
};

struct Frame {
    int conn;        // connection number, 0 upward
    int index;       // frame number within the connection, 0 is the hello
    Bytes payload;   // without the length word
    Bytes wire;      // as received, the length word included
};

struct HelloOpts {
    int revision = 20;
    bool big = false;  // byte order the server announces: false 1234
    uint32_t caps = 0;
    int32_t suggested = 32768;
    int32_t max = 0;
    std::string charset = "ISO8859/1";
    std::string challenge = "0123456789";
};

inline Bytes hello_reply(const HelloOpts& o)
{
    Enc e(true);
    e.i16(0).i16(0);
    e.i16(o.revision).i16(o.big ? 4321 : 1234).str("LINUX").str(o.charset);
    e.i32(o.caps).i32(o.suggested).i32(o.max).str(o.challenge);
    return e.b;
}

// A status reply: reply header, mask, ten words.
inline Bytes status_reply(int seq, bool big, const int32_t (&words)[10], int mask = 0x3FF)
{
    Enc e(big);
    e.i16(seq).i16(0).i16(mask);
    for (int32_t w : words)
        e.i32(w);
    return e.b;
}

class Server {
public:
    using Handler = std::function<std::vector<Out>(const Frame&)>;

    HelloOpts hello;
    Handler handler;  // may be empty: default answers

    Server()
    {
        ls_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(ls_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = 0;
        ::bind(ls_, (sockaddr*)&sa, sizeof sa);
        ::listen(ls_, 16);
        socklen_t len = sizeof sa;
        ::getsockname(ls_, (sockaddr*)&sa, &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Server() { stop(); }

    void start() { thread_ = std::thread([this] { run(); }); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int s : socks_)
            if (s >= 0)
                ::close(s);
        socks_.clear();
        if (ls_ >= 0)
            ::close(ls_);
        ls_ = -1;
    }
    unsigned port() const { return port_; }
    std::string service() const { return std::to_string(port_); }

    std::vector<Frame> frames()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    int connections()
    {
        std::lock_guard<std::mutex> g(mu_);
        return accepted_;
    }
    // The byte order of later requests of a connection.
    bool big() const { return hello.big; }

    // Default answers: hello reply, compatibility answer, status of zeros.
    std::vector<Out> answer(const Frame& f)
    {
        if (f.index == 0)
            return {Out::payload(hello_reply(hello))};
        Dec d(f.payload, hello.big);
        int seq = d.i16(), cls = d.i16(), code = d.i16();
        if (cls == 10 && code == 3) {
            Enc e(hello.big);
            e.i16(seq).i16(0).i16(0).i16(0x14).i16(0x2328);
            return {Out::payload(e.b)};
        }
        int32_t zero[10] = {};
        return {Out::payload(status_reply(seq, hello.big, zero))};
    }

private:
    int ls_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Frame> frames_;
    std::vector<int> socks_;
    std::vector<Bytes> inbuf_;
    std::vector<int> counts_;
    int accepted_ = 0;

    void send_all(int s, const Bytes& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += (size_t)n;
        }
    }

    void run()
    {
        while (!stop_) {
            std::vector<pollfd> fds;
            fds.push_back({ls_, POLLIN, 0});
            for (int s : socks_)
                fds.push_back({s, (short)(s >= 0 ? POLLIN : 0), 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept(ls_, nullptr, nullptr);
                if (c >= 0) {
                    std::lock_guard<std::mutex> g(mu_);
                    socks_.push_back(c);
                    inbuf_.emplace_back();
                    counts_.push_back(0);
                    accepted_++;
                }
            }
            for (size_t i = 1; i < fds.size(); i++) {
                int ci = (int)i - 1;
                int s = socks_[(size_t)ci];
                if (s < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                unsigned char tmp[65536];
                ssize_t n = ::recv(s, tmp, sizeof tmp, 0);
                if (n <= 0) {
                    ::close(s);
                    socks_[(size_t)ci] = -1;
                    continue;
                }
                Bytes& in = inbuf_[(size_t)ci];
                in.insert(in.end(), tmp, tmp + n);
                while (in.size() >= 4 && socks_[(size_t)ci] >= 0) {
                    uint32_t len = (uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 |
                                   (uint32_t)in[2] << 8 | in[3];
                    if (in.size() < 4 + (size_t)len)
                        break;
                    Frame f{ci, counts_[(size_t)ci]++, Bytes(in.begin() + 4, in.begin() + 4 + len),
                            Bytes(in.begin(), in.begin() + 4 + len)};
                    in.erase(in.begin(), in.begin() + 4 + len);
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        frames_.push_back(f);
                    }
                    std::vector<Out> outs = handler ? handler(f) : answer(f);
                    for (auto& o : outs) {
                        if (o.close) {
                            ::close(s);
                            socks_[(size_t)ci] = -1;
                            break;
                        }
                        if (o.raw)
                            send_all(s, o.bytes);
                        else {
                            Enc e(true);
                            e.i32((int64_t)o.bytes.size()).raw(o.bytes);
                            send_all(s, e.b);
                        }
                    }
                }
            }
        }
    }
};

}  // namespace standin
