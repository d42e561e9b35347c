// Message buffer of the remote debugger.
#include "rdbuffer.h"

#include <cstdlib>
#include <cstring>

#include "gdebug.h"

// Builds the outgoing message in one heap area and keeps the message being read in a second. The
// put_ calls write through room(), which makes space and moves the length on; after a failure they
// write nothing until reset_send(). finish() must follow the last put, since it stores the length
// reached by then. On the receiving side reset_recv() must precede alloc_recv(), whose area the
// caller fills before the get_ calls walk through it.
rd_msgbuf::~rd_msgbuf()
{
    std::free(send_);
    std::free(recv_);
}

// ---- sending ----------------------------------------------------------------

void rd_msgbuf::reset_send()
{
    // The area itself is kept for the next message, so even after a failed growth a short error
    // reply can still fit.
    send_len_ = 0;
    failed_ = false;
}

bool rd_msgbuf::reserve(size_t n)
{
    if (failed_)
        return false;
    // For a first put of 2 bytes, need is 4 + 0 + 2 = 6 and words becomes 2 + 1024, a capacity of
    // 4104 bytes.
    size_t need = 4 + (size_t)send_len_ + n;
    if (send_ && need <= (size_t)send_cap_ * 4)
        return true;
    if (need > 0xfffffff0u - 4096) {
        failed_ = true;
        return false;
    }
    size_t words = (need + 3) / 4 + 1024;
    // realloc may move the area, so a pointer from room() or put_blob() is valid only until the
    // next put. On failure the old area stays owned by send_.
    uint8_t* p = (uint8_t*)std::realloc(send_, words * 4);
    if (!p) {
        failed_ = true;
        return false;
    }
    send_ = p;
    send_cap_ = (uint32_t)words;
    return true;
}

// n bytes at the end of the payload, or null after a failure.
uint8_t* rd_msgbuf::room(size_t n)
{
    if (!reserve(n))
        return nullptr;
    uint8_t* p = send_ + 4 + send_len_;
    send_len_ += (uint32_t)n;
    return p;
}

void rd_msgbuf::put_byte(uint8_t v)
{
    if (uint8_t* p = room(1))
        p[0] = v;
}

void rd_msgbuf::put_u16(uint16_t v)
{
    if (uint8_t* p = room(2)) {
        p[0] = (uint8_t)(v >> 8);
        p[1] = (uint8_t)v;
    }
}

void rd_msgbuf::put_u32(uint32_t v)
{
    if (uint8_t* p = room(4)) {
        p[0] = (uint8_t)(v >> 24);
        p[1] = (uint8_t)(v >> 16);
        p[2] = (uint8_t)(v >> 8);
        p[3] = (uint8_t)v;
    }
}

void rd_msgbuf::put_str(const char* text, size_t len)
{
    if (len > MAX_STR)
        len = MAX_STR;
    // "main" goes out as count 5, four letters and a NUL, 7 bytes in all; the cut to MAX_STR keeps
    // len + 1 at 65535 or less.
    put_u16((uint16_t)(len + 1));
    if (uint8_t* p = room(len + 1)) {
        if (len)
            std::memcpy(p, text, len);
        p[len] = 0;
    }
}

uint8_t* rd_msgbuf::put_blob(uint32_t n)
{
    if (n >= 0xffffffffu) {
        failed_ = true;
        return nullptr;
    }
    put_u32(n + 1);
    uint8_t* p = room((size_t)n + 1);
    if (!p)
        return nullptr;
    p[n] = 0;
    return p;
}

void rd_msgbuf::finish()
{
    if (!reserve(0))
        return;
    send_[0] = (uint8_t)(send_len_ >> 24);
    send_[1] = (uint8_t)(send_len_ >> 16);
    send_[2] = (uint8_t)(send_len_ >> 8);
    send_[3] = (uint8_t)send_len_;
}

// ---- receiving --------------------------------------------------------------

void rd_msgbuf::reset_recv()
{
    std::free(recv_);
    recv_ = nullptr;
    recv_size_ = 0;
    recv_ofs_ = 0;
}

uint8_t* rd_msgbuf::alloc_recv(uint32_t n)
{
    if (recv_)
        return nullptr;
    // malloc(0) may return null, which would look like a failure.
    recv_ = (uint8_t*)std::malloc(n ? n : 1);
    if (!recv_)
        return nullptr;
    recv_size_ = n;
    recv_ofs_ = 0;
    return recv_;
}

void rd_msgbuf::fail_decode(const char* what)
{
    gdebug_printf('D', 1, "Unable to decode server message. Expected %s at offset %u\n", what,
                  (unsigned)recv_ofs_);
}

bool rd_msgbuf::get_u16(uint16_t* v)
{
    if (!recv_ || recv_size_ - recv_ofs_ < 2) {
        fail_decode("16bit Integer");
        return false;
    }
    const uint8_t* p = recv_ + recv_ofs_;
    *v = (uint16_t)(p[0] << 8 | p[1]);
    recv_ofs_ += 2;
    return true;
}

bool rd_msgbuf::get_u32(uint32_t* v)
{
    if (!recv_ || recv_size_ - recv_ofs_ < 4) {
        fail_decode("32bit Integer");
        return false;
    }
    const uint8_t* p = recv_ + recv_ofs_;
    *v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    recv_ofs_ += 4;
    return true;
}

bool rd_msgbuf::get_str(std::string* text)
{
    if (!recv_ || recv_size_ - recv_ofs_ < 2) {
        fail_decode("String");
        return false;
    }
    const uint8_t* p = recv_ + recv_ofs_;
    uint32_t n = (uint32_t)(p[0] << 8 | p[1]);
    if (recv_size_ - recv_ofs_ - 2 < n) {
        fail_decode("String");
        return false;
    }
    const char* s = (const char*)(p + 2);
    const void* nul = n ? std::memchr(s, 0, n) : nullptr;
    text->assign(s, nul ? (size_t)((const char*)nul - s) : (size_t)n);
    // Moves past all counted bytes, even those behind an early NUL, so the next field is read from
    // its start.
    recv_ofs_ += 2 + n;
    return true;
}
