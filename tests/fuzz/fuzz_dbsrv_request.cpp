// Feeds mutated requests to the database server: the request decoder in
// both byte orders and the hello decoder, then the engine itself, with a
// logged-on session on a scratch database, for a sequence of frames
// (2-byte length, payload) taken from the input. Nothing may crash, hang
// or read outside the frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "buffer.h"
#include "enc_passwd.h"
#include "engine.h"
#include "request.h"
#include "schema.h"
#include "storage.h"

namespace {

// Runs each input through the request and hello decoders, then through a live engine. The first
// input creates a scratch directory with a users file and a database of this schema; that server
// and database then stay for all later inputs. Each input opens its own session, and on_reply
// keeps the latest reply so that new_session can answer the logon challenge in it. The input is
// then cut into frames handled inside one batch.
const char schema_text[] =
    "DATABASE FZ\n"
    "ITEMS\n  K I 4\n  N X 6\n  P X 4\n  Q E 8\n"
    "SETS\n"
    "  MASTER M\n    KEY K\n    ITEMS K, N\n    FULLTEXT N\n"
    "  AUTOMATIC A\n    KEY P\n"
    "  DETAIL D\n    ITEMS K, P, Q\n    PATH K TO M SORT Q\n    PATH P TO A\n    INDEX DX P, Q\n";

std::string last_reply;

void on_reply(void*, int, const std::string& frames, bool) { last_reply = frames; }

srv_server* srv = nullptr;
std::string scratch;

void remove_scratch() { std::filesystem::remove_all(scratch); }

srv_server* setup()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array; the path is
    // copied to scratch because the array ends with this function.
    char tmpl[] = "/dev/shm/corvdbd-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        std::abort();
    scratch = dir;
    // Registered once scratch holds the path. It runs on a normal exit, not after abort.
    std::atexit(remove_scratch);
    {
        // The inner scope closes the stream, so the user line is written out before the server
        // starts. Name and password must match those new_session logs on with.
        std::ofstream u(std::string(dir) + "/users");
        u << "f:pw\n";
    }
    chmod((std::string(dir) + "/users").c_str(), 0600);
    sch_schema s;
    std::string err;
    if (!sch_parse(schema_text, "fz", &s, &err) ||
        !sto_create(std::string(dir) + "/fz.corvdb", schema_text, s, &err))
        std::abort();
    srv_config cfg;
    cfg.datadir = dir;
    return srv_new(cfg, on_reply, nullptr);
}

std::string frame_payload(const std::string& f) { return f.size() >= 4 ? f.substr(4) : std::string(); }

// A request payload of the host's byte order.
std::string request(int seq, int cls, int code, Buffer* b)
{
    // Skips the four bytes at the front of the send data; the payload starts with three 16-bit
    // fields instead, so request(1, 3, 14, b) yields 1, 3, 14 and then the body.
    std::string body(reinterpret_cast<const char*>(Buffer_SendData(b)) + 4, Buffer_SendSize(b) - 4);
    int16_t h[3] = {static_cast<int16_t>(seq), static_cast<int16_t>(cls), static_cast<int16_t>(code)};
    return std::string(reinterpret_cast<const char*>(h), 6) + body;
}

// A session through hello, logon and open.
int new_session()
{
    int sid = srv_session_new(srv);
    Buffer* b = Buffer_New();
    Buffer_SetRemoteByteOrder(b, BUFFER_BIG_ENDIAN);
    Buffer_Put_nzstr(b, "KV.DBSRV", 8);
    Buffer_Put_int16(b, 20);
    Buffer_Put_int16(b, 1234);
    Buffer_Put_str(b, "WIN32");
    Buffer_Put_str(b, "ISO8859/1");
    Buffer_Put_str(b, "fuzz");
    std::string hello(reinterpret_cast<const char*>(Buffer_SendData(b)) + 4, Buffer_SendSize(b) - 4);
    srv_handle(srv, sid, reinterpret_cast<const uint8_t*>(hello.data()), static_cast<uint32_t>(hello.size()));
    // the challenge is the last element of the hello reply
    std::string r = frame_payload(last_reply);
    Buffer* in = Buffer_New();
    Buffer_SetRemoteByteOrder(in, BUFFER_BIG_ENDIAN);
    unsigned char* area = Buffer_RecvAlloc(in, static_cast<uint32_t>(r.size()));
    std::memcpy(area, r.data(), r.size());
    int16_t v16;
    int32_t v32;
    char* t = nullptr;
    // Elements can only be reached in order, so four 16-bit values, two strings and three 32-bit
    // values are read and dropped before the challenge.
    for (int i = 0; i < 4; i++)
        Buffer_Get_int16(in, &v16);
    Buffer_Get_lstr(in, &t, nullptr);
    Buffer_Get_lstr(in, &t, nullptr);
    for (int i = 0; i < 3; i++)
        Buffer_Get_int32(in, &v32);
    Buffer_Get_lstr(in, &t, nullptr);
    std::string challenge = t ? t : "";
    Buffer_Free(in);
    // The logon response is the password encrypted under the challenge as key, in hex, so it has
    // to be computed anew for each session.
    kv__des_key* k = kv__des_new_key(challenge.c_str());
    char* resp = nullptr;
    kv__des_encrypt_hex(k, "pw", 2, &resp);
    kv__des_free_key(k);
    // The hello was written big-endian, while request builds its header in host order, so the body
    // must switch to host order before the logon is put.
    Buffer_SetRemoteByteOrder(b, Buffer_HostByteOrder());
    Buffer_ResetSend(b);
    Buffer_Put_str(b, "f");
    Buffer_Put_str(b, resp ? resp : "");
    std::free(resp);
    std::string logon = request(1, 3, 14, b);
    srv_handle(srv, sid, reinterpret_cast<const uint8_t*>(logon.data()), static_cast<uint32_t>(logon.size()));
    Buffer_ResetSend(b);
    Buffer_Put_str(b, "fz");
    Buffer_Put_str(b, "");
    Buffer_Put_int8(b, 1);
    std::string open = request(2, 3, 1, b);
    srv_handle(srv, sid, reinterpret_cast<const uint8_t*>(open.data()), static_cast<uint32_t>(open.size()));
    Buffer_Free(b);
    return sid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!srv)
        srv = setup();
    // the decoders alone
    srv_request r;
    req_decode(data, static_cast<uint32_t>(size), 1234, &r);
    req_decode(data, static_cast<uint32_t>(size), 4321, &r);
    srv_hello h;
    req_decode_hello(data, static_cast<uint32_t>(size), &h);
    // the engine: frames of a 2-byte length and a payload
    int sid = new_session();
    srv_batch_begin(srv);
    size_t at = 0;
    while (at + 2 <= size) {
        // The length is little-endian: bytes 5 and 1 give 5 + 256 = 261.
        size_t n = data[at] | (data[at + 1] << 8);
        at += 2;
        // A length beyond the input is cut to what is left, which keeps the frame inside data. A
        // zero length passes an empty frame, and the loop still advances by two.
        if (n > size - at)
            n = size - at;
        srv_handle(srv, sid, data + at, static_cast<uint32_t>(n));
        at += n;
    }
    srv_batch_end(srv);
    // The server is shared by all inputs, so each input ends the session it opened.
    srv_session_end(srv, sid);
    return 0;
}
