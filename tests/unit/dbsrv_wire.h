// A plain protocol client for the server tests: one TCP session of its own
// per object (the client library keeps one session per process), speaking
// the frames, hello, logon and request bodies through the message buffer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "buffer.h"
#include "enc_passwd.h"
#include "tcputil.h"

struct wire_status {
    int32_t w[10] = {};
    int32_t operator[](int i) const { return w[i]; }
};

class wire_client {
public:
    wire_client() : b_(Buffer_New()) { tcp_init(); }
    ~wire_client()
    {
        tcp_close(fd_);
        Buffer_Free(b_);
        tcp_exit(0);
    }
    wire_client(const wire_client&) = delete;
    wire_client& operator=(const wire_client&) = delete;

    // Connects, says hello and logs on; false on any failure.
    bool connect(int port, const std::string& user = "test", const std::string& pw = "secret")
    {
        fd_ = tcp_connect_addr(INADDR_LOOPBACK, static_cast<unsigned>(port));
        if (fd_ < 0)
            return false;
        // hello, big-endian
        Buffer_SetLocalByteOrder(b_, Buffer_HostByteOrder());
        Buffer_SetRemoteByteOrder(b_, BUFFER_BIG_ENDIAN);
        Buffer_ResetSend(b_);
        Buffer_Put_nzstr(b_, "KV.DBSRV", 8);
        Buffer_Put_int16(b_, 20);
        Buffer_Put_int16(b_, 1234);
        Buffer_Put_str(b_, "WIN32");
        Buffer_Put_str(b_, "ISO8859/1");
        Buffer_Put_str(b_, "tester");
        if (!exchange(0))
            return false;
        int16_t rev = 0, order = 0;
        Buffer_Get_int16(b_, &rev);
        Buffer_Get_int16(b_, &order);
        char* t = nullptr;
        Buffer_Get_lstr(b_, &t, nullptr);
        Buffer_Get_lstr(b_, &t, nullptr);
        Buffer_Get_int32(b_, &caps_);
        int32_t sug = 0, max = 0;
        Buffer_Get_int32(b_, &sug);
        Buffer_Get_int32(b_, &max);
        Buffer_Get_lstr(b_, &t, nullptr);
        if (Buffer_DecodeFailed(b_))
            return false;
        challenge_ = t;
        Buffer_SetRemoteByteOrder(b_, order);
        return logon(user, pw) == 0;
    }

    int32_t capabilities() const { return caps_; }

    int logon(const std::string& user, const std::string& pw)
    {
        kv__des_key* k = kv__des_new_key(challenge_.c_str());
        char* resp = nullptr;
        kv__des_encrypt_hex(k, pw.data(), pw.size(), &resp);
        kv__des_free_key(k);
        start(3, 14);
        Buffer_Put_str(b_, user.c_str());
        Buffer_Put_str(b_, resp ? resp : "");
        std::free(resp);
        return call_status();
    }

    // Starts a request; the body follows through buf().
    Buffer* start(int cls, int code)
    {
        Buffer_ResetSend(b_);
        Buffer_Put_int16(b_, ++seq_);
        Buffer_Put_int16(b_, cls);
        Buffer_Put_int16(b_, code);
        return b_;
    }
    Buffer* buf() { return b_; }

    // Sends the request and reads the reply header; false on a failure
    // result or a broken connection.
    bool call() { return exchange(seq_); }

    // call() and a status reply; word 0, or -9999 when the call failed.
    int call_status()
    {
        if (deferred) {
            // the reply is read later by answer()
            deferred = false;
            return send_frame() ? 0 : -9999;
        }
        if (!call())
            return -9999;
        return read_status();
    }
    int read_status()
    {
        int16_t mask = 0;
        Buffer_Get_int16(b_, &mask);
        int32_t v[10];
        for (int i = 0; i < 10; i++)
            Buffer_Get_int32(b_, &v[i]);
        if (Buffer_DecodeFailed(b_))
            return -9999;
        for (int i = 0; i < 10; i++)
            st.w[i] = (mask & (1 << i)) ? v[i] : preset_[i];
        return st.w[0];
    }

    // ---- the calls ----------------------------------------------------------
    int open(const std::string& name, int mode, int* dbid)
    {
        start(3, 1);
        Buffer_Put_str(b_, name.c_str());
        Buffer_Put_str(b_, "");
        Buffer_Put_int8(b_, mode);
        if (!call())
            return -9999;
        redirect.clear();
        if (caps_ & 0x80) {
            char* to = nullptr;
            if (Buffer_Get_lstr(b_, &to, nullptr) != 0)
                return -9999;
            redirect = to;
        }
        int rc = read_status();
        *dbid = st[9];
        if (rc == 0) {
            Buffer_Get_align(b_, 4);
            uint32_t size = 0;
            const unsigned char* p = nullptr;
            Buffer_Get_object(b_, &size, &p);
            root.assign(p, p + size);
        }
        return rc;
    }
    int close_db(int dbid, int mode = 1, int set = 0)
    {
        start(3, 2);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_int16(b_, set);
        return call_status();
    }
    int put(int dbid, int set, const std::string& rec, int mode = 1)
    {
        start(3, 6);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int16(b_, set);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_str(b_, "@");
        Buffer_Put_align(b_, 4);
        Buffer_Put_int32(b_, static_cast<int32_t>(rec.size()));
        put_bytes(rec);
        return call_status();
    }
    // DBGET; the record lands in rec. arg: record number (mode 4) or key
    // bytes (mode 7).
    int get(int dbid, int set, int mode, int reclen, std::string* rec, int32_t num = 0,
            const std::string& key = "")
    {
        start(3, 8);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int16(b_, set);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_str(b_, "@");
        Buffer_Put_int32(b_, reclen);
        if (mode == 4)
            Buffer_Put_int32(b_, num);
        if (mode == 7) {
            Buffer_Put_align(b_, 4);
            Buffer_Put_int32(b_, static_cast<int32_t>(key.size()));
            put_bytes(key);
        }
        int rc = call_status();
        if (rc == 0 && rec) {
            Buffer_Get_align(b_, 4);
            const unsigned char* p = nullptr;
            Buffer_Get_bytes(b_, reclen, &p);
            rec->assign(reinterpret_cast<const char*>(p), p ? reclen : 0);
        }
        return rc;
    }
    // A bulk read (code 21) from record server_rec on: the status word 0
    // and the entries' record numbers (with the pointers of detail
    // entries: three words each), or -9999 when the reply is short.
    int bulk_get(int dbid, int set, int mode, int wanted, int32_t server_rec, int reclen, bool detail,
                 std::vector<std::vector<int32_t>>* entries)
    {
        start(3, 21);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int16(b_, set);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_str(b_, "@");
        Buffer_Put_int32(b_, wanted);
        Buffer_Put_int32(b_, server_rec);
        Buffer_Put_int32(b_, 32000);
        int rc = call_status();
        if (rc != 0)
            return rc;
        Buffer_Get_align(b_, 4);
        for (int i = 0; i < st[2]; i++) {
            std::vector<int32_t> e(detail ? 3 : 1);
            for (int32_t& v : e)
                Buffer_Get_int32(b_, &v);
            const unsigned char* p = nullptr;
            Buffer_Get_bytes(b_, reclen, &p);
            entries->push_back(e);
        }
        return Buffer_DecodeFailed(b_) ? -9999 : 0;
    }
    int find(int dbid, int set, int item, const std::string& key)
    {
        start(3, 7);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int16(b_, set);
        Buffer_Put_int8(b_, 1);
        Buffer_Put_int16(b_, item);
        Buffer_Put_align(b_, 4);
        Buffer_Put_int32(b_, static_cast<int32_t>(key.size()));
        put_bytes(key);
        return call_status();
    }
    int update(int dbid, int set, const std::string& rec, int mode = 1)
    {
        start(3, 9);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int16(b_, set);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_str(b_, "@");
        Buffer_Put_align(b_, 4);
        Buffer_Put_int32(b_, static_cast<int32_t>(rec.size()));
        put_bytes(rec);
        return call_status();
    }
    int del(int dbid, int set)
    {
        start(3, 10);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int16(b_, set);
        Buffer_Put_int8(b_, 1);
        return call_status();
    }
    int lock(int dbid, int mode, int set = 0, const std::string& descs = "", bool unlock = false)
    {
        start(3, unlock ? 5 : 4);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int8(b_, mode);
        int base = mode > 10 ? mode - 10 : mode;
        if (base == 3 || base == 4)
            Buffer_Put_int16(b_, set);
        if (base == 5 || base == 6) {
            Buffer_Put_align(b_, 4);
            unsigned char* p = Buffer_Put_object(b_, static_cast<uint32_t>(descs.size()));
            std::memcpy(p, descs.data(), descs.size());
        }
        return call_status();
    }
    // Sends a lock request without waiting for the answer (it may park).
    bool send_only_lock(int dbid, int mode, int set)
    {
        start(3, 4);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_int16(b_, set);
        return send_frame();
    }
    // Sends the request built with start() without waiting for the reply
    // (the server may park it); answer() reads it later.
    bool send() { return send_frame(); }
    // The reply to a request sent before.
    int answer()
    {
        if (!recv_reply(seq_))
            return -9999;
        return read_status();
    }
    int begin(int level, int32_t id)
    {
        start(3, 15);
        Buffer_Put_int8(b_, 1);
        Buffer_Put_int8(b_, level);
        Buffer_Put_int32(b_, id);
        Buffer_Put_str(b_, "");
        return call_status();
    }
    int precommit(int mode, int level)
    {
        start(3, 17);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_int8(b_, level);
        return call_status();
    }
    int commit()
    {
        start(3, 18);
        return call_status();
    }
    int rollback(int mode, int level, int32_t id = 0)
    {
        start(3, 16);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_int8(b_, level);
        Buffer_Put_int32(b_, id);
        return call_status();
    }
    int maintain(int code, int dbid, int mode, const std::vector<int32_t>& flags)
    {
        start(3, code);
        Buffer_Put_int16(b_, dbid);
        Buffer_Put_int8(b_, mode);
        Buffer_Put_align(b_, 4);
        unsigned char* p = Buffer_Put_object(b_, static_cast<uint32_t>(flags.size() * 4));
        if (!flags.empty())
            std::memcpy(p, flags.data(), flags.size() * 4);
        return call_status();
    }

    // Raw frame access for protocol tests.
    bool send_raw(const std::string& frame)
    {
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // True when the server closed the connection (reads until EOF or the
    // timeout in milliseconds).
    bool closed_by_peer(int ms = 2000)
    {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r == 0)
                return true;
            if (r < 0)
                return false;
        }
    }
    int fd() const { return fd_; }

    wire_status st;
    bool deferred = false;  // the next call only sends its request
    std::vector<unsigned char> root;
    std::string redirect;  // where the last open was sent, or ""
    int32_t preset_[10] = {};

private:
    void put_bytes(const std::string& v)
    {
        unsigned char* p = Buffer_Put_bytes(b_, static_cast<uint32_t>(v.size()));
        if (p && !v.empty())
            std::memcpy(p, v.data(), v.size());
    }
    bool send_frame()
    {
        Buffer_SetLength(b_);
        return tcp_send(fd_, Buffer_SendData(b_), Buffer_SendSize(b_)) == 0;
    }
    bool recv_all(void* p, size_t n) { return tcp_recv(fd_, p, n) == 0; }
    bool recv_reply(uint16_t seq)
    {
        unsigned char len[4];
        if (!recv_all(len, 4))
            return false;
        uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
        if (n > (1u << 22))
            return false;
        Buffer_ResetRecv(b_);
        unsigned char* area = Buffer_RecvAlloc(b_, n);
        if (!area || !recv_all(area, n))
            return false;
        int16_t id = 0, result = 0;
        Buffer_Get_int16(b_, &id);
        Buffer_Get_int16(b_, &result);
        return static_cast<uint16_t>(id) == seq && result == 0 && !Buffer_DecodeFailed(b_);
    }
    bool exchange(uint16_t seq) { return send_frame() && recv_reply(seq); }

    int fd_ = -1;
    Buffer* b_;
    uint16_t seq_ = 0;
    int32_t caps_ = 0;
    std::string challenge_;
};

// Item bytes for records of the tests.
inline std::string le32(int32_t v)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}
inline std::string le16(int16_t v)
{
    std::string s(2, '\0');
    std::memcpy(s.data(), &v, 2);
    return s;
}
inline std::string text(const std::string& v, size_t n)
{
    std::string s = v.substr(0, n);
    s.resize(n, ' ');
    return s;
}
// A lock descriptor list of one descriptor: set and item numbers, the
// operator and the value (set only when item is 0).
inline std::string lock_desc(int set, int item, const std::string& op, const std::string& value)
{
    std::string d = le32(0) + std::string(12, ' ');
    std::memcpy(d.data(), le32(set).data(), 4);
    if (item) {
        std::string it = le32(item) + std::string(12, ' ');
        d += it + op + value;
    }
    int32_t len = static_cast<int32_t>(4 + d.size());
    std::string one = le32(len) + d;
    while (one.size() % 4)
        one += ' ';
    return le32(static_cast<int32_t>(one.size())) + one;
}
inline int32_t get32(const std::string& rec, size_t off)
{
    int32_t v = 0;
    std::memcpy(&v, rec.data() + off, 4);
    return v;
}

// Records of the shop schema: a customer (named "N" and its number unless
// named) and an order of a part.
inline std::string shop_customer(int no, const std::string& name = "", const std::string& city = "")
{
    return le32(no) + text(name.empty() ? "N" + std::to_string(no) : name, 20) + text(city, 12);
}
inline std::string shop_order(int no, int cust, const std::string& part = "P", int qty = 1)
{
    // AMOUNT is packed decimal: 6 bytes, here 0 with the plus sign
    return le32(no) + le32(cust) + text(part, 8) + std::string("\0\0\0\0\0\x0f", 6) +
           le16(static_cast<int16_t>(qty));
}

// A plain TCP connection to the server's loopback port (from a given local
// address, when from is set); the socket or -1.
inline int wire_raw_connect(int port, const char* from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, from, &me.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the socket has no reply waiting after a short while (the
// request is parked).
inline bool wire_still_waiting(wire_client& c)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    char b;
    return recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
}
