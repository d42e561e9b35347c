// Feeds mutated server replies to the database client's reply decoding:
// framing and limits through a socket pair, the reply header with notices,
// the hello body, status replies and a run of element gets. None may crash,
// hang or read outside the reply.
#include "buffer.h"
#include "client.h"
#include "server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Decodes one fuzz input as a server reply. The low three bits of the first byte pick byte order,
// hello mode and transport, and the remaining bytes are the reply. They travel through a socket
// pair into idb__call_server, or are loaded straight into the receive buffer and decoded twice, as
// a reply header and as a hello body. The connection record is new for each input, but one session
// and its buffer serve the whole process.
static idb_session* session()
{
    static idb_session* s = [] {
        idb_session* p = idb__session(1);
        if (!p)
            std::abort();
        return p;
    }();
    return s;
}

// Element gets chosen by the reply's own bytes, until the reply is used up
// or a get fails.
static void walk(Buffer* b)
{
    // The cap of 64 bounds the work independently of how much each get consumes.
    for (int i = 0; i < 64 && !Buffer_DecodeFailed(b); i++) {
        int8_t op = 0;
        if (Buffer_Get_int8(b, &op) != 0)
            break;
        int16_t i16;
        int32_t i32;
        unsigned char num[16];
        char* text;
        uint32_t len, size;
        const unsigned char* data;
        // The cast keeps the remainder non-negative: a byte of -1 becomes 255, and 255 % 9 selects
        // case 3.
        switch ((uint8_t)op % 9) {
        case 0: Buffer_Get_int16(b, &i16); break;
        case 1: Buffer_Get_int32(b, &i32); break;
        // The length runs from 1 to 16, so it fits num; op 11 asks for 12 bytes.
        case 2: Buffer_Get_number(b, num, 1 + (uint8_t)op % 16); break;
        case 3:
            if (Buffer_Get_lstr(b, &text, &len) == 0 && std::strlen(text) != len)
                std::abort();
            break;
        case 4:
            // A non-empty object must lie wholly inside the received bytes.
            if (Buffer_Get_object(b, &size, &data) == 0 && size &&
                (data < b->recv_buf || data + size > b->recv_buf + b->recv_size))
                std::abort();
            break;
        case 5: Buffer_Get_align(b, 1 + (uint8_t)op % 8); break;
        case 6:
            if (Buffer_Get_strlen(b, &len) == 0)
                Buffer_Get_nzstr(b, len % 64, &text);
            break;
        case 7:
            len = 1 + (uint8_t)op % 32;
            if (Buffer_Get_bytes(b, len, &data) == 0 && data + len > b->recv_buf + b->recv_size)
                std::abort();
            break;
        default: {
            idb_status st{};
            idb__get_status(b, st);
        }
        }
    }
}

static void load(Buffer* b, const uint8_t* data, size_t size)
{
    Buffer_ResetRecv(b);
    unsigned char* p = Buffer_RecvAlloc(b, (uint32_t)size);
    if (!p)
        std::abort();
    if (size)
        std::memcpy(p, data, size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // At least one reply byte must remain after the control byte.
    if (size < 2 || size > 60000)
        return 0;
    idb_session* s = session();
    Buffer* b = s->buf;
    bool big = data[0] & 1;
    bool hello = data[0] & 2;
    bool through_socket = data[0] & 4;
    data++;
    size--;

    idb_server conn{};
    conn.session = s;
    conn.sock = -1;
    conn.byte_order = big ? BUFFER_BIG_ENDIAN : BUFFER_LITTLE_ENDIAN;
    conn.charset = 1;
    conn.max_bufsz = 65536;
    conn.hello_in_progress = hello;

    if (through_socket) {
        // the bytes arrive as the server's answer to one request
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return 0;
        size_t done = 0;
        // One thread plays both ends, so the whole reply is queued before the request goes out;
        // write may take only part of it.
        while (done < size) {
            ssize_t n = write(sv[1], data + done, size - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        // Ending the stream makes a reply shorter than its framing announces read as end of file
        // instead of a wait.
        shutdown(sv[1], SHUT_WR);
        conn.sock = sv[0];
        Buffer* req = idb__new_request(&conn, 3, 3);
        Buffer_Put_int16(req, 1);
        if (idb__call_server(&conn) == 0)
            walk(b);
        idb__close_socket(&conn);
        close(sv[1]);
    } else {
        // The buffer outlives each input, so byte orders and character sets are set again here.
        Buffer_SetLocalByteOrder(b, Buffer_HostByteOrder());
        Buffer_SetRemoteByteOrder(b, conn.byte_order);
        Buffer_SetLocalCharset(b, 0);
        Buffer_SetRemoteCharset(b, 1);
        load(b, data, size);
        if (idb__decode_reply_header(b, 1) >= 0)
            walk(b);
        // The header decoding and walk have consumed bytes, so the hello decoder gets a fresh
        // copy, read as big-endian whatever conn.byte_order says.
        load(b, data, size);
        Buffer_SetRemoteByteOrder(b, BUFFER_BIG_ENDIAN);
        Buffer_SetLocalCharset(b, -1);
        Buffer_SetRemoteCharset(b, -1);
        if (idb__decode_hello(&conn, b) == 0 && (!conn.platform || !conn.challenge))
            std::abort();
        // Freed after a failed decode too; conn started zeroed, and free accepts null.
        std::free(conn.platform);
        std::free(conn.charset_name);
        std::free(conn.challenge);
    }
    Buffer_ResetRecv(b);
    return 0;
}
