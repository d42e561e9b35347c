// Message buffer of the database protocol: one send side and one receive
// side, the byte order and character set of both ends, and the wire
// elements (integers, numbers, texts, objects, alignment) put and taken in
// order.
//
// Integers travel as they are when the local and remote byte order tags
// are equal and byte-reversed otherwise; the choice is made per operation,
// so one buffer serves the big-endian hello and the later requests in the
// peer's order. The length word of a frame is always big-endian.
//
// Failures are sticky: a put that cannot reserve room or convert a text
// sets `send_alloc_failed` (and every put still advances the length, so
// the request stays consistent); the first get that runs past the reply or
// fails to convert sets `recv_decode_failed`, clears its output, logs once
// (class 'P'), and every later get fails silently. Callers test the flags
// after a group of operations. Pointers handed out by the gets point into
// the reply and stay valid until the next ResetRecv or RecvAlloc.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    BUFFER_LITTLE_ENDIAN = 1234,
    BUFFER_BIG_ENDIAN = 4321,
};

struct Buffer {
    unsigned char* send_block;     // caller's area for the send side, or null
    uint32_t send_block_size;      // its size in bytes
    int32_t send_nogrow;           // non-zero: never allocate for sending
    unsigned char* recv_block;     // caller's area for replies, or null
    uint32_t recv_block_size;
    int32_t recv_nogrow;
    int32_t local_charset;         // charset id, -1 unset
    int32_t local_byteorder;       // 1234 or 4321
    int32_t remote_charset;
    int32_t remote_byteorder;
    int32_t send_alloc_failed;     // 0; 1 dead connection; -1 allocation/charset
    int32_t recv_decode_failed;    // 0; -1 after the first failed get
    unsigned char* send_data;      // length word + payload
    uint32_t send_len;             // payload bytes written
    uint32_t send_cap;             // capacity of send_data in 32-bit words
    unsigned char* recv_buf;       // reply payload, null when none is held
    uint32_t recv_size;
    uint32_t recv_off;
    const char* operation;         // name of the call served, for error lines
    uint32_t recv_cap;             // bytes allocated at recv_buf
};

// The byte order tag of this machine.
int Buffer_HostByteOrder();

Buffer* Buffer_New();
void Buffer_Free(Buffer* b);

// ---- set-up and state -------------------------------------------------------
void Buffer_SetSendBlock(Buffer* b, void* block, uint32_t size, int nogrow);
void Buffer_SetRecvBlock(Buffer* b, void* block, uint32_t size, int nogrow);
void Buffer_SetLocalCharset(Buffer* b, int cs);
void Buffer_SetRemoteCharset(Buffer* b, int cs);
void Buffer_SetLocalByteOrder(Buffer* b, int order);
void Buffer_SetRemoteByteOrder(Buffer* b, int order);
void Buffer_SetOperation(Buffer* b, const char* name);
void Buffer_SetSendFailed(Buffer* b);
int Buffer_SendFailed(const Buffer* b);
int Buffer_DecodeFailed(const Buffer* b);

// ---- send side --------------------------------------------------------------
void Buffer_ResetSend(Buffer* b);
// Room for n more payload bytes without advancing; null on failure.
unsigned char* Buffer_Reserve(Buffer* b, uint32_t n);
// Reserves n bytes and advances; the area to fill, or null on failure.
unsigned char* Buffer_Put_bytes(Buffer* b, uint32_t n);
// Each put returns 0, or -1 when the request is unusable.
int Buffer_Put_int8(Buffer* b, int v);
int Buffer_Put_int16(Buffer* b, int v);
int Buffer_Put_int32(Buffer* b, int32_t v);
int Buffer_Put_number(Buffer* b, const void* value, uint32_t n);
int Buffer_Put_str(Buffer* b, const char* text);
int Buffer_Put_nzstr(Buffer* b, const char* text, uint32_t n);
int Buffer_Put_nzstr_upc(Buffer* b, const char* text, uint32_t n);
// Writes the size word; the area of `size` bytes to fill, or null.
unsigned char* Buffer_Put_object(Buffer* b, uint32_t size);
int Buffer_Put_align(Buffer* b, uint32_t n);
int Buffer_Put_pad(Buffer* b, uint32_t n);
// Writes the payload length big-endian into the frame's first four bytes.
void Buffer_SetLength(Buffer* b);
const unsigned char* Buffer_SendData(const Buffer* b);
uint32_t Buffer_SendSize(const Buffer* b);

// ---- receive side -----------------------------------------------------------
void Buffer_ResetRecv(Buffer* b);
// The area for a reply payload of n bytes, or null.
unsigned char* Buffer_RecvAlloc(Buffer* b, uint32_t n);
// Each get returns 0, or -1 with its outputs cleared.
int Buffer_Get_bytes(Buffer* b, uint32_t n, const unsigned char** out);
int Buffer_Get_int8(Buffer* b, int8_t* out);
int Buffer_Get_int16(Buffer* b, int16_t* out);
int Buffer_Get_int32(Buffer* b, int32_t* out);
int Buffer_Get_number(Buffer* b, void* out, uint32_t n);
// The length word of a str element (text length + 1).
int Buffer_Get_strlen(Buffer* b, uint32_t* len);
// The len bytes of a str body (terminator included), converted in place;
// the text always ends inside those bytes.
int Buffer_Get_str(Buffer* b, uint32_t len, char** out);
// len text bytes without terminator, converted in place; the pointer is not
// NUL-terminated.
int Buffer_Get_nzstr(Buffer* b, uint32_t len, char** out);
// A whole str element; len (may be null) gets the text length.
int Buffer_Get_lstr(Buffer* b, char** out, uint32_t* len);
int Buffer_Get_object(Buffer* b, uint32_t* size, const unsigned char** data);
int Buffer_Get_align(Buffer* b, uint32_t n);
// Bytes of the reply not yet taken.
uint32_t Buffer_RecvRemaining(const Buffer* b);

// ---- in-place helpers -------------------------------------------------------
void Buffer_CopyNumber(const Buffer* b, void* dst, const void* src, uint32_t n);
void Buffer_SwapNumber(const Buffer* b, void* p, uint32_t n);
void Buffer_SwapInt32(const Buffer* b, int32_t* p);
int Buffer_MapLocalCharset(const Buffer* b, char* text, size_t n);
int Buffer_MapLocalCharsetUpc(const Buffer* b, char* text, size_t n);
int Buffer_MapRemoteCharset(const Buffer* b, char* text, size_t n);
