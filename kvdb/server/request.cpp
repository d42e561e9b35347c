// Request decoding and reply framing of the database server.
#include "request.h"

#include <cstring>
#include <memory>

#include "buffer.h"

namespace {

// Lets unique_ptr give the buffer back through Buffer_Free, so the early returns in load and in
// the decoders need no release of their own.
struct buf_del {
    void operator()(Buffer* b) const { Buffer_Free(b); }
};
using buf_ptr = std::unique_ptr<Buffer, buf_del>;

// A receive buffer holding a copy of the payload, in the given order.
buf_ptr load(const uint8_t* p, uint32_t n, int byteorder)
{
    buf_ptr b(Buffer_New());
    if (!b)
        return b;
    // Both byte orders must be set before the first read, because the integer reads convert from
    // the remote order to the local one.
    Buffer_SetLocalByteOrder(b.get(), Buffer_HostByteOrder());
    Buffer_SetRemoteByteOrder(b.get(), byteorder);
    Buffer_SetOperation(b.get(), "corvdbd request");
    unsigned char* area = Buffer_RecvAlloc(b.get(), n ? n : 1);
    if (!area)
        return buf_ptr();
    if (n)
        std::memcpy(area, p, n);
    // The true payload length, not the allocated one: with n = 0 one byte was asked for, yet none
    // counts as received.
    b->recv_size = n;
    return b;
}

// The result of the read is dropped here and in the readers below; req_decode and req_decode_hello
// ask Buffer_DecodeFailed once, after the fields are read.
int i8(Buffer* b)
{
    int8_t v = 0;
    Buffer_Get_int8(b, &v);
    return v;
}
// Reads the same byte as i8 but without its sign, so 0xFF gives 255 and not -1.
int u8(Buffer* b)
{
    int8_t v = 0;
    Buffer_Get_int8(b, &v);
    return static_cast<uint8_t>(v);
}
// Sign-extends: the word 0xFFFF gives -1. Callers that want 0 to 65535 cast the result, as seq and
// scan_size do.
int i16(Buffer* b)
{
    int16_t v = 0;
    Buffer_Get_int16(b, &v);
    return v;
}
int32_t i32(Buffer* b)
{
    int32_t v = 0;
    Buffer_Get_int32(b, &v);
    return v;
}
// Copies the text out, so it outlives the buffer, which is freed when the decoder returns.
std::string str(Buffer* b)
{
    char* s = nullptr;
    uint32_t len = 0;
    if (Buffer_Get_lstr(b, &s, &len) != 0)
        return std::string();
    return std::string(s, len);
}
void align(Buffer* b) { Buffer_Get_align(b, 4); }

// n raw bytes; fails the decode when they are not there.
std::string bytes(Buffer* b, int32_t n)
{
    // The sign is tested first, so the cast only matters for n of 0 or more. With 40 bytes left, n
    // = 100 is refused before anything is copied.
    if (n < 0 || static_cast<uint32_t>(n) > Buffer_RecvRemaining(b)) {
        b->recv_decode_failed = -1;
        return std::string();
    }
    // A length of zero is valid and leaves the failure flag alone.
    if (n == 0)
        return std::string();
    const unsigned char* p = nullptr;
    if (Buffer_Get_bytes(b, static_cast<uint32_t>(n), &p) != 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(p), n);
}

// An empty result can mean a failed read, a null object or an empty one; the buffer's failure
// state has to tell them apart.
std::string object(Buffer* b)
{
    uint32_t size = 0;
    const unsigned char* p = nullptr;
    if (Buffer_Get_object(b, &size, &p) != 0 || !p)
        return std::string();
    return std::string(reinterpret_cast<const char*>(p), size);
}

// A record: its length word, then that many bytes.
void record(Buffer* b, srv_request* r)
{
    align(b);
    // After a successful decode reclen equals data.size(), since bytes refuses a length that is
    // negative or runs past the frame.
    r->reclen = i32(b);
    r->data = bytes(b, r->reclen);
}

// A counted value: align, int32 length, the bytes.
std::string counted(Buffer* b)
{
    align(b);
    int32_t n = i32(b);
    return bytes(b, n);
}

// Each read moves the buffer on, so the order of the statements is the wire format and must not
// change. A short body still returns 0 here; the caller finds it through the failure state. -2
// means only that the code has no case.
int decode_db(Buffer* b, srv_request* r)
{
    switch (r->code) {
    case REQ_OPEN:
        r->name = str(b);
        r->text = str(b);
        r->mode = i8(b);
        return 0;
    case REQ_CLOSE:
        r->dbid = i16(b);
        r->mode = i8(b);
        r->set = i16(b);
        return 0;
    case REQ_INFO:
        r->dbid = i16(b);
        r->set = i16(b);
        r->mode = i16(b);
        return 0;
    case REQ_LOCK:
    case REQ_UNLOCK:
        r->dbid = i16(b);
        r->mode = i8(b);
        // The mode decides what follows: a set number, an aligned object, or nothing, in which
        // case set stays 0 and data empty.
        switch (r->mode) {
        case 3: case 4: case 13: case 14:
            r->set = i16(b);
            break;
        case 5: case 6: case 15: case 16:
            align(b);
            r->data = object(b);
            break;
        }
        return 0;
    case REQ_PUT:
        r->dbid = i16(b);
        r->set = i16(b);
        r->mode = i8(b);
        r->name = str(b);
        record(b, r);
        return 0;
    case REQ_FIND:
        r->dbid = i16(b);
        r->set = i16(b);
        r->mode = i8(b);
        r->item = i16(b);
        r->data = counted(b);
        return 0;
    case REQ_GET:
    case REQ_GET_AT:
        r->dbid = i16(b);
        r->set = i16(b);
        r->mode = i8(b);
        r->name = str(b);
        // The record number sits between the list name and the length word. has_recno lets later
        // code tell a sent 0 from no number at all.
        if (r->code == REQ_GET_AT) {
            r->recno = i32(b);
            r->has_recno = true;
        }
        // Only the length word is sent here, with no record bytes after it, so it is not compared
        // with the frame.
        r->reclen = i32(b);
        // Modes 4, 12, 13, 22 and 23 carry one more number and mode 7 a counted value; for other
        // modes the body ends here.
        switch (r->mode) {
        case 4: case 12: case 13: case 22: case 23:
            r->wanted = i32(b);
            break;
        case 7:
            r->data = counted(b);
            break;
        }
        return 0;
    case REQ_UPDATE:
    case REQ_UPDATE_AT:
        r->dbid = i16(b);
        r->set = i16(b);
        r->mode = i8(b);
        r->name = str(b);
        if (r->code == REQ_UPDATE_AT) {
            r->recno = i32(b);
            r->has_recno = true;
        }
        record(b, r);
        return 0;
    case REQ_DELETE:
    case REQ_DELETE_AT:
        r->dbid = i16(b);
        r->set = i16(b);
        r->mode = i8(b);
        if (r->code == REQ_DELETE_AT) {
            r->recno = i32(b);
            r->has_recno = true;
        }
        return 0;
    case REQ_CREATE:
    case REQ_ERASE:
    case REQ_PURGE:
        r->dbid = i16(b);
        r->mode = i8(b);
        align(b);
        r->data = object(b);
        return 0;
    case REQ_LOGON:
        r->name = str(b);
        r->text = str(b);
        return 0;
    case REQ_BEGIN:
        r->mode = i8(b);
        r->level = u8(b);
        r->txid = i32(b);
        r->name = str(b);
        return 0;
    case REQ_ROLLBACK:
        r->mode = i8(b);
        r->level = u8(b);
        r->txid = i32(b);
        return 0;
    case REQ_PRECOMMIT:
        r->mode = i8(b);
        r->level = u8(b);
        return 0;
    case REQ_COMMIT:
        return 0;
    case REQ_AUDIT: {
        r->mode = i8(b);
        int32_t n = i32(b);
        r->data = bytes(b, n);
        return 0;
    }
    case REQ_BULKGET:
        r->dbid = i16(b);
        r->set = i16(b);
        r->mode = i8(b);
        r->name = str(b);
        r->wanted = i32(b);
        r->recno = i32(b);
        r->blocksize = i32(b);
        return 0;
    case REQ_FTCGETW:
        r->dbid = i16(b);
        r->mode = i8(b);
        r->blocksize = i32(b);
        return 0;
    }
    return -2;
}

// Codes are numbered per class: 1 is REQ_SCAN_OPEN here but REQ_OPEN in decode_db, so the class
// must be settled before the code is looked at.
int decode_scan(Buffer* b, srv_request* r)
{
    switch (r->code) {
    case REQ_SCAN_OPEN: {
        r->dbid = i16(b);
        r->mode = i16(b);
        r->set = i16(b);
        r->scan_size = static_cast<uint16_t>(i16(b));
        r->field_offset = i16(b);
        r->field_count = i16(b);
        // Must come before the bitmap size is worked out: a count of -1 gives (-1 + 7) / 8 = 0
        // bytes, which bytes would accept.
        if (r->field_count < 0) {
            b->recv_decode_failed = -1;
            // Returning 0 with the failure flag set makes req_decode answer -1, a broken frame,
            // and not -2, an unknown request.
            return 0;
        }
        // One bit per field, rounded up to whole bytes: 9 fields take (9 + 7) / 8 = 2 bytes.
        r->data = bytes(b, (r->field_count + 7) / 8);
        return 0;
    }
    case REQ_SCAN_CLOSE:
        r->handle = i32(b);
        return 0;
    case REQ_SCAN_SEQ:
        r->handle = i32(b);
        r->blocksize = i32(b);
        r->recno = i32(b);
        return 0;
    case REQ_SCAN_REC: {
        int n = i16(b);
        if (n < 1 || n > 64) {
            b->recv_decode_failed = -1;
            return 0;
        }
        // Stops at the first failed read, so a short frame does not fill the list with made-up
        // handles.
        for (int i = 0; i < n && !Buffer_DecodeFailed(b); i++)
            r->handles.push_back(i32(b));
        r->blocksize = i32(b);
        // The product in the test below is taken in 64 bits; in 32 bits a count of 1073741824
        // times 4 would wrap to 0 and pass.
        int32_t cnt = i32(b);
        // every number takes 4 bytes of the frame, so the count is bounded
        if (cnt < 0 || static_cast<uint64_t>(cnt) * 4 > Buffer_RecvRemaining(b)) {
            b->recv_decode_failed = -1;
            return 0;
        }
        for (int32_t i = 0; i < cnt; i++)
            r->recnos.push_back(i32(b));
        return 0;
    }
    }
    return -2;
}

}  // namespace

int req_decode_hello(const uint8_t* p, uint32_t n, srv_hello* out)
{
    // Twelve bytes are the 8-byte magic and the two 16-bit words. The length is tested first so
    // that memcmp stays inside the payload.
    if (n < 12 || std::memcmp(p, "KV.DBSRV", 8) != 0)
        return -1;
    // The magic is skipped, so reading starts at the revision. The order is fixed because the
    // client's own order is only learned from this message.
    buf_ptr b = load(p + 8, n - 8, 4321);
    if (!b)
        return -1;
    out->revision = i16(b.get());
    out->byteorder = i16(b.get());
    out->platform = str(b.get());
    out->charset = str(b.get());
    out->user = str(b.get());
    return Buffer_DecodeFailed(b.get()) ? -1 : 0;
}

int req_decode(const uint8_t* p, uint32_t n, int byteorder, srv_request* out)
{
    buf_ptr b = load(p, n, byteorder);
    if (!b)
        return -1;
    *out = srv_request();
    out->seq = static_cast<uint16_t>(i16(b.get()));
    out->cls = i16(b.get());
    out->code = i16(b.get());
    // Checked before the dispatch, so that class and code are known to come from the frame and a
    // -2 answer has a real header behind it.
    if (Buffer_DecodeFailed(b.get()))
        return -1;
    // Starts as unknown, so a class without a branch, or a control code other than REQ_COMPAT,
    // ends as -2.
    int rc = -2;
    if (out->cls == REQ_CLASS_DB)
        rc = decode_db(b.get(), out);
    else if (out->cls == REQ_CLASS_SCAN)
        rc = decode_scan(b.get(), out);
    else if (out->cls == REQ_CLASS_CTL && out->code == REQ_COMPAT) {
        out->level = i16(b.get());  // client revision
        out->mode = i16(b.get());   // compatibility level
        rc = 0;
    }
    if (rc == -2)
        return -2;
    // This one check covers the body reads of all the branches. On -1 the record may be partly
    // filled and must not be used.
    return Buffer_DecodeFailed(b.get()) ? -1 : 0;
}

void req_reply_start(Buffer* b, int seq)
{
    Buffer_ResetSend(b);
    Buffer_Put_int16(b, seq);
    Buffer_Put_int16(b, 0);
}

// Appends without resetting the buffer, so req_reply_start has to come first.
void req_put_status(Buffer* b, const int32_t st[10], int mask)
{
    Buffer_Put_int16(b, mask);
    for (int i = 0; i < 10; i++)
        Buffer_Put_int32(b, st[i]);
}

// Resets the buffer first, so it can also replace a reply that was already begun.
void req_reply_fail(Buffer* b, int seq, const char* text)
{
    Buffer_ResetSend(b);
    Buffer_Put_int16(b, seq);
    Buffer_Put_int16(b, 2);
    Buffer_Put_str(b, text);
}
