// Message buffer of the remote debugger: builds one outgoing message and
// decodes one received message.
//
// Every integer on the wire is big-endian. A frame is a u32 payload length
// and the payload; a str is a u16 count (text length + 1), the text and a
// NUL; a blob is a u32 count (size + 1), the bytes and a NUL.
//
// The send area keeps four bytes in front of the payload for the length,
// which finish() writes, so a finished message goes out in one send. The
// receive area holds one message; the get_ calls read from the read offset
// and never past the message: a read that does not fit leaves the offset
// where it was, logs what was expected and returns false.
//
// A put that cannot get memory marks the buffer failed (ok() is false until
// the next reset_send) and is otherwise ignored, so a reply is built without
// a test after every field and checked once before it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class rd_msgbuf {
public:
    rd_msgbuf() = default;
    ~rd_msgbuf();
    rd_msgbuf(const rd_msgbuf&) = delete;
    rd_msgbuf& operator=(const rd_msgbuf&) = delete;

    // ---- sending ----
    void reset_send();
    // Room for n more payload bytes; the capacity grows to the words needed
    // plus 1024. False when memory is exhausted.
    bool reserve(size_t n);
    void put_byte(uint8_t v);
    void put_u16(uint16_t v);
    void put_u32(uint32_t v);
    // A str of len bytes; a text longer than a count can say is cut.
    void put_str(const char* text, size_t len);
    void put_str(const std::string& text) { put_str(text.data(), text.size()); }
    // Writes the count and the trailing NUL of a blob of n bytes and returns
    // where the bytes go (null after a failure).
    uint8_t* put_blob(uint32_t n);
    // Writes the payload length into the first four bytes.
    void finish();
    bool ok() const { return !failed_; }
    const uint8_t* frame() const { return send_; }
    size_t frame_size() const { return send_ ? 4 + (size_t)send_len_ : 0; }
    uint32_t payload_size() const { return send_len_; }

    // ---- receiving ----
    void reset_recv();
    // The receive area for a message of n bytes, allocated only when none is
    // held (reset_recv gives it back). Null when memory is exhausted or an
    // area is already held.
    uint8_t* alloc_recv(uint32_t n);
    bool get_u16(uint16_t* v);
    bool get_u32(uint32_t* v);
    // The text of a str: its counted bytes up to the first NUL among them.
    bool get_str(std::string* text);
    uint32_t recv_size() const { return recv_size_; }
    uint32_t read_offset() const { return recv_ofs_; }

    static constexpr size_t MAX_STR = 65534;   // longest text of a str

private:
    uint8_t* room(size_t n);
    void fail_decode(const char* what);

    // The fields in the order the protocol engine knows them.
    uint8_t* send_ = nullptr;      // 4 bytes for the length, then the payload
    uint32_t send_len_ = 0;        // payload bytes
    uint32_t send_cap_ = 0;        // capacity in 32-bit words
    uint8_t* recv_ = nullptr;      // one received message
    uint32_t recv_size_ = 0;       // its bytes
    uint32_t recv_ofs_ = 0;        // read offset
    bool failed_ = false;
};
