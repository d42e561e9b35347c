// Requests of the database protocol as the server reads them: the frame
// header (sequence number, class, code) and the body of every request the
// client sends, decoded into one plain record. Decoding checks every
// length against the frame, so that nothing later reads past it; a body
// that does not decode is answered by ending the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Buffer;

// Request classes and codes.
enum {
    REQ_CLASS_DB = 3,
    REQ_CLASS_SCAN = 5,
    REQ_CLASS_CTL = 10,

    REQ_OPEN = 1, REQ_CLOSE = 2, REQ_INFO = 3, REQ_LOCK = 4, REQ_UNLOCK = 5,
    REQ_PUT = 6, REQ_FIND = 7, REQ_GET = 8, REQ_UPDATE = 9, REQ_DELETE = 10,
    REQ_CREATE = 11, REQ_ERASE = 12, REQ_PURGE = 13, REQ_LOGON = 14,
    REQ_BEGIN = 15, REQ_ROLLBACK = 16, REQ_PRECOMMIT = 17, REQ_COMMIT = 18,
    REQ_AUDIT = 20, REQ_BULKGET = 21, REQ_GET_AT = 22, REQ_UPDATE_AT = 23,
    REQ_DELETE_AT = 24, REQ_FTCGETW = 29,

    REQ_SCAN_OPEN = 1, REQ_SCAN_CLOSE = 2, REQ_SCAN_SEQ = 3, REQ_SCAN_REC = 4,

    REQ_COMPAT = 3,
};

// Largest frame payload the server takes (and announces).
enum { REQ_MAX_FRAME = 1048576 };

struct srv_request {
    int seq = 0, cls = 0, code = 0;
    int dbid = 0;       // server database id
    int set = 0;        // set number, 1-based (0 when none was sent)
    int mode = 0;
    int item = 0;       // item (or index) number of DBFIND, 1-based
    int level = 0;      // transaction level sent
    int32_t txid = 0;   // transaction id
    int32_t recno = 0;  // client record number (codes 22 to 24), DBGET argument
    bool has_recno = false;
    int32_t reclen = 0;   // record length word of DBGET, DBPUT, DBUPDATE
    int32_t wanted = 0, blocksize = 0;  // bulk get; scans: data size
    std::string name;     // database name, user, list, comment
    std::string text;     // password, logon response
    std::string data;     // record, key value, lock descriptors, set flags,
                          // audit data, scan field bitmap
    // Scans.
    int32_t handle = 0;
    int scan_size = 0, field_offset = 0, field_count = 0;
    std::vector<int32_t> handles, recnos;
};

// The client's hello: magic, revision, byte order and three texts.
struct srv_hello {
    int revision = 0, byteorder = 0;
    std::string platform, charset, user;
};

// Decodes a hello payload (big-endian throughout). 0, or -1 when it is no
// hello of this protocol.
int req_decode_hello(const uint8_t* p, uint32_t n, srv_hello* out);

// Decodes a request payload in the given byte order (1234 or 4321).
// 0; -1 when the frame does not hold a request; -2 when the request is of
// an unknown class or code (header fields are filled).
int req_decode(const uint8_t* p, uint32_t n, int byteorder, srv_request* out);

// Reply helpers over the session's buffer: start a reply (reply id and
// result 0), a status reply (mask and ten words), and a failure reply
// (result 2 with a text), each ready for more body elements.
void req_reply_start(Buffer* b, int seq);
void req_put_status(Buffer* b, const int32_t st[10], int mask);
void req_reply_fail(Buffer* b, int seq, const char* text);
