// Message buffer of the database protocol.
#include "buffer.h"

#include "charset.h"
#include "gdebug.h"
#include "kvassert.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// Builds length-prefixed request frames and takes replies apart again, turning integers, numbers
// and text between the local and remote representation. A request starts with ResetSend, grows
// through the puts, which all get their room from Buffer_Reserve, and is closed by SetLength
// before SendData and SendSize are read. A reply needs ResetRecv, then RecvAlloc and a caller that
// fills the area, after which the gets advance one shared offset through take(). Both sides may
// live in a caller's block or on the heap, and a sticky failure flag per side lets callers check
// once after a group of calls.
int Buffer_HostByteOrder()
{
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first ? BUFFER_LITTLE_ENDIAN : BUFFER_BIG_ENDIAN;
}

Buffer* Buffer_New()
{
    // Zeroed memory is the valid empty state: no blocks, no data, no failure flags. Just the
    // fields whose neutral value is not zero are set below.
    Buffer* b = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (!b)
        return nullptr;
    // The host is not probed here. put_int and get_int handle values in host order, so the local
    // tag has to match the machine for the swap decision to be right.
    b->local_byteorder = BUFFER_LITTLE_ENDIAN;
    b->remote_byteorder = BUFFER_LITTLE_ENDIAN;
    b->local_charset = -1;
    b->remote_charset = -1;
    return b;
}

static void free_send_heap(Buffer* b)
{
    // The send area may be the caller's block, which is merely detached and never freed here.
    // send_len is left alone, so callers reset it themselves.
    if (b->send_data && b->send_data != b->send_block)
        std::free(b->send_data);
    b->send_data = nullptr;
    b->send_cap = 0;
}

static void free_recv_heap(Buffer* b)
{
    if (b->recv_buf && b->recv_buf != b->recv_block)
        std::free(b->recv_buf);
    b->recv_buf = nullptr;
    b->recv_cap = 0;
}

void Buffer_Free(Buffer* b)
{
    if (!b)
        return;
    // Heap areas go before the struct that holds their pointers. Blocks given through the
    // Set...Block calls stay with the caller.
    free_send_heap(b);
    free_recv_heap(b);
    std::free(b);
}

// ---- set-up and state -------------------------------------------------------

void Buffer_SetSendBlock(Buffer* b, void* block, uint32_t size, int nogrow)
{
    // This must run before send_block changes: the test for heap memory compares send_data with
    // the old block, and a new value would make that old block look like heap memory.
    free_send_heap(b);
    b->send_len = 0;
    b->send_block = static_cast<unsigned char*>(block);
    // A null block gets size 0 whatever the caller passed, so the size never promises room that
    // does not exist.
    b->send_block_size = block ? size : 0;
    b->send_nogrow = nogrow;
}

void Buffer_SetRecvBlock(Buffer* b, void* block, uint32_t size, int nogrow)
{
    // As on the send side, the old area is released while recv_block still names the old block.
    // Any reply held is dropped with it.
    free_recv_heap(b);
    b->recv_size = 0;
    b->recv_off = 0;
    b->recv_block = static_cast<unsigned char*>(block);
    b->recv_block_size = block ? size : 0;
    b->recv_nogrow = nogrow;
}

void Buffer_SetLocalCharset(Buffer* b, int cs) { b->local_charset = cs; }
void Buffer_SetRemoteCharset(Buffer* b, int cs) { b->remote_charset = cs; }
void Buffer_SetLocalByteOrder(Buffer* b, int order) { b->local_byteorder = order; }
void Buffer_SetRemoteByteOrder(Buffer* b, int order) { b->remote_byteorder = order; }
// The pointer is stored, not copied, so the name must stay valid for as long as this buffer may
// log an error.
void Buffer_SetOperation(Buffer* b, const char* name) { b->operation = name; }
// The value 1 differs from the -1 set by failures in this code. From here on Buffer_Reserve
// returns null without logging, until Buffer_ResetSend clears the flag.
void Buffer_SetSendFailed(Buffer* b) { b->send_alloc_failed = 1; }
int Buffer_SendFailed(const Buffer* b) { return b->send_alloc_failed; }
int Buffer_DecodeFailed(const Buffer* b) { return b->recv_decode_failed; }

static void log_operation(const Buffer* b, int level)
{
    if (b->operation)
        gdebug_printf('P', level, "Occurred during %s", b->operation);
}

static bool swapped(const Buffer* b) { return b->local_byteorder != b->remote_byteorder; }

static void reverse(unsigned char* p, uint32_t n)
{
    // The guard for n = 0 keeps n - 1 from wrapping to a huge index. With an odd n the middle byte
    // stays where it is.
    for (uint32_t i = 0, j = n ? n - 1 : 0; i < j; i++, j--) {
        unsigned char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// ---- send side --------------------------------------------------------------

void Buffer_ResetSend(Buffer* b)
{
    free_send_heap(b);
    b->send_len = 0;
    b->send_alloc_failed = 0;
}

// Common exit for requests that cannot get room. Because Buffer_Reserve tests the flag first, a
// run of failing puts logs once.
static unsigned char* reserve_failed(Buffer* b, uint32_t n)
{
    gdebug_printf('P', 0, "Buffer allocation failed (%u bytes, offset %u)", n, b->send_len);
    log_operation(b, 0);
    b->send_alloc_failed = -1;
    return nullptr;
}

// Tries the current area, then the caller's block, then the heap. Growing can move the data, so a
// pointer from an earlier put must not be used after the next one.
unsigned char* Buffer_Reserve(Buffer* b, uint32_t n)
{
    if (b->send_alloc_failed)
        return nullptr;
    // room is counted in words, the first word being the length word; a
    // request of more than 4 GB cannot be framed at all
    uint64_t want = (uint64_t)b->send_len + n;
    // The sum is taken in 64 bits so it cannot wrap; the margin of 8 leaves space for the length
    // word and rounding.
    if (want > 0xFFFFFFFFull - 8)
        return reserve_failed(b, n);
    // For 10 payload bytes this gives (10 + 3) / 4 + 1 = 4 words, so a 16-byte block is just large
    // enough.
    uint64_t words = (want + 3) / 4 + 1;
    if (b->send_data && b->send_cap >= words)
        return b->send_data + 4 + b->send_len;
    // The block is eligible only while no heap area is in use. Returning to it later would leave
    // the bytes already written behind.
    if (b->send_block && (uint64_t)b->send_block_size >= words * 4 &&
        (!b->send_data || b->send_data == b->send_block)) {
        b->send_data = b->send_block;
        b->send_cap = b->send_block_size / 4;
        return b->send_data + 4 + b->send_len;
    }
    if (b->send_nogrow)
        return reserve_failed(b, n);
    // The 256 extra words save an allocation for each small put: a first request of 10 bytes gets
    // 260 words, enough for 1036 payload bytes.
    uint64_t grow = words + 256;
    if (grow * 4 > 0xFFFFFFFFull)
        return reserve_failed(b, n);
    unsigned char* area;
    if (!b->send_data || b->send_data == b->send_block) {
        // Memory of the caller cannot be passed to realloc, so leaving the block takes a fresh
        // area and a copy of the length word and payload so far.
        area = static_cast<unsigned char*>(std::malloc((size_t)grow * 4));
        if (area && b->send_data)
            std::memcpy(area, b->send_data, 4 + (size_t)b->send_len);
    } else {
        area = static_cast<unsigned char*>(std::realloc(b->send_data, (size_t)grow * 4));
        if (!area) {
            // A failed realloc leaves the old area allocated. It is released here because the
            // request is lost anyway.
            std::free(b->send_data);
            b->send_data = nullptr;
            b->send_cap = 0;
        }
    }
    if (!area) {
        // The caller's block is let go without freeing it, so Buffer_SendData returns null after
        // this failure.
        if (b->send_data == b->send_block)
            b->send_data = nullptr;
        return reserve_failed(b, n);
    }
    b->send_data = area;
    b->send_cap = (uint32_t)grow;
    return b->send_data + 4 + b->send_len;
}

unsigned char* Buffer_Put_bytes(Buffer* b, uint32_t n)
{
    // The address is taken before the length moves, since Buffer_Reserve computes it from the old
    // send_len. The length advances even on failure.
    unsigned char* p = Buffer_Reserve(b, n);
    b->send_len += n;
    return p;
}

// Writes the low n bytes of v, where n is 1, 2 or 4. Going through raw avoids unaligned stores, as
// p can have any alignment.
static int put_int(Buffer* b, uint32_t v, uint32_t n)
{
    unsigned char* p = Buffer_Put_bytes(b, n);
    if (!p)
        return -1;
    unsigned char raw[4];
    if (n == 1)
        raw[0] = (unsigned char)v;
    else if (n == 2) {
        // Narrowing first picks the low half by value; copying two bytes straight from v would
        // pick the high half on a big-endian host.
        uint16_t w = (uint16_t)v;
        std::memcpy(raw, &w, 2);
    } else
        std::memcpy(raw, &v, 4);
    // the host order is the local order; reverse only towards a peer whose
    // tag differs
    if (swapped(b))
        reverse(raw, n);
    std::memcpy(p, raw, n);
    return 0;
}

int Buffer_Put_int8(Buffer* b, int v) { return put_int(b, (uint32_t)v, 1); }
int Buffer_Put_int16(Buffer* b, int v) { return put_int(b, (uint32_t)v, 2); }
int Buffer_Put_int32(Buffer* b, int32_t v) { return put_int(b, (uint32_t)v, 4); }

int Buffer_Put_number(Buffer* b, const void* value, uint32_t n)
{
    KV_ASSERT(n > 0 && value);
    unsigned char* p = Buffer_Put_bytes(b, n);
    if (!p)
        return -1;
    // The value is copied into the frame and reversed there, so the caller's copy stays unchanged.
    Buffer_CopyNumber(b, p, value, n);
    return 0;
}

// Converts n bytes of text into room already reserved at p. The output takes exactly n bytes, so
// the length word written earlier stays right.
static int put_text(Buffer* b, unsigned char* p, const char* text, uint32_t n, bool upc,
                    const char* what)
{
    const unsigned char* src = reinterpret_cast<const unsigned char*>(text);
    int rc;
    if (upc && b->local_charset == b->remote_charset && b->local_charset != CHARSET_ROMAN8 &&
        b->local_charset != CHARSET_ISO88591) {
        // no character set known yet: plain ASCII upper case
        for (uint32_t i = 0; i < n; i++)
            p[i] = (unsigned char)std::toupper(src[i]);
        rc = 0;
    } else if (upc)
        rc = kv__charset_copy_upc(b->local_charset, b->remote_charset, src, p, n);
    else
        rc = kv__charset_copy(b->local_charset, b->remote_charset, src, p, n);
    if (rc != 0) {
        gdebug_printf('P', 1, "%s - %s failed", what,
                      upc ? "kv__charset_copy_upc()" : "kv__charset_copy()");
        log_operation(b, 1);
        // The room is already counted in send_len, so only the flag marks the request as unusable.
        b->send_alloc_failed = -1;
        return -1;
    }
    return 0;
}

int Buffer_Put_str(Buffer* b, const char* text)
{
    if (!text)
        text = "";
    // The terminator is counted and sent: "abc" travels as length 4 followed by four bytes.
    size_t len = std::strlen(text) + 1;
    if (len > 0xFFFF) {
        // the length word has 16 bits: a longer text cannot be sent whole
        gdebug_printf('P', 0, "Buffer_Put_str(): text too long (%zu bytes)", len - 1);
        log_operation(b, 0);
        b->send_alloc_failed = -1;
        // With the flag set this writes nothing; it just advances the length by what the element
        // would have taken.
        Buffer_Put_bytes(b, 2 + (uint32_t)len);
        return -1;
    }
    if (put_int(b, (uint32_t)len, 2) != 0) {
        // put_int has already counted its two bytes, so the text is added here to keep the total
        // the same as for a successful put.
        b->send_len += (uint32_t)len;
        return -1;
    }
    unsigned char* p = Buffer_Put_bytes(b, (uint32_t)len);
    if (!p)
        return -1;
    return put_text(b, p, text, (uint32_t)len, false, "Buffer_Put_str()");
}

static int put_nzstr(Buffer* b, const char* text, uint32_t n, bool upc)
{
    unsigned char* p = Buffer_Put_bytes(b, n);
    if (!p)
        return -1;
    // Empty text may come with a null pointer. The reservation above still ran, so an earlier
    // failure is reported even for n = 0.
    if (n == 0)
        return 0;
    KV_ASSERT(text);
    return put_text(b, p, text, n, upc, upc ? "Buffer_Put_nzstr_upc()" : "Buffer_Put_nzstr()");
}

int Buffer_Put_nzstr(Buffer* b, const char* text, uint32_t n) { return put_nzstr(b, text, n, false); }
int Buffer_Put_nzstr_upc(Buffer* b, const char* text, uint32_t n) { return put_nzstr(b, text, n, true); }

unsigned char* Buffer_Put_object(Buffer* b, uint32_t size)
{
    if (put_int(b, size, 4) != 0) {
        // Accounts for the body that will not be written; the size word was counted by put_int.
        b->send_len += size;
        return nullptr;
    }
    return Buffer_Put_bytes(b, size);
}

int Buffer_Put_align(Buffer* b, uint32_t n)
{
    KV_ASSERT(n > 0);
    // An offset that is already a multiple of n still gets n fill bytes: with n = 8, offset 13
    // gets 3 and offset 16 gets 8. Buffer_Get_align skips by the same formula, so the two must
    // change together.
    uint32_t fill = n - b->send_len % n;
    unsigned char* p = Buffer_Put_bytes(b, fill);
    if (!p)
        return -1;
    std::memset(p, 0, fill);
    return 0;
}

int Buffer_Put_pad(Buffer* b, uint32_t n)
{
    KV_ASSERT(n > 0);
    // The second modulo turns a full step into none: with n = 8, offset 13 gets 3 bytes and offset
    // 16 gets 0. Offsets count payload bytes, without the length word.
    uint32_t fill = (n - b->send_len % n) % n;
    unsigned char* p = Buffer_Put_bytes(b, fill);
    if (!p)
        return -1;
    std::memset(p, 0, fill);
    return 0;
}

void Buffer_SetLength(Buffer* b)
{
    // an empty request still gets a frame
    if (!b->send_data && !b->send_alloc_failed)
        Buffer_Reserve(b, 0);
    if (!b->send_data)
        return;
    // Shifts make the bytes big-endian on any host and ignore both byte order tags. A length of
    // 258 is written as 0, 0, 1, 2.
    uint32_t n = b->send_len;
    b->send_data[0] = (unsigned char)(n >> 24);
    b->send_data[1] = (unsigned char)(n >> 16);
    b->send_data[2] = (unsigned char)(n >> 8);
    b->send_data[3] = (unsigned char)n;
}

const unsigned char* Buffer_SendData(const Buffer* b) { return b->send_data; }
uint32_t Buffer_SendSize(const Buffer* b) { return b->send_len + 4; }

// ---- receive side -----------------------------------------------------------

void Buffer_ResetRecv(Buffer* b)
{
    // The decode flag survives this call; Buffer_RecvAlloc clears it when the next reply gets its
    // area.
    free_recv_heap(b);
    b->recv_size = 0;
    b->recv_off = 0;
}

unsigned char* Buffer_RecvAlloc(Buffer* b, uint32_t n)
{
    // A held reply must be dropped with Buffer_ResetRecv first, or its heap area would be leaked.
    KV_ASSERT(!b->recv_buf);
    // Rounds up to whole words, so a 10-byte reply needs a block of at least 12 bytes.
    uint64_t rounded = ((uint64_t)n + 3) & ~(uint64_t)3;
    // one spare byte so that even an empty reply has an area
    if (rounded == 0)
        rounded = 4;
    unsigned char* area = nullptr;
    if (b->recv_block && rounded <= b->recv_block_size)
        area = b->recv_block;
    else if (!b->recv_nogrow)
        area = static_cast<unsigned char*>(std::malloc((size_t)rounded));
    if (!area)
        return nullptr;
    b->recv_buf = area;
    b->recv_cap = (uint32_t)rounded;
    // The exact size is kept apart from the rounded capacity, so the gets cannot run into the
    // rounding bytes.
    b->recv_size = n;
    b->recv_off = 0;
    b->recv_decode_failed = 0;
    return area;
}

uint32_t Buffer_RecvRemaining(const Buffer* b)
{
    return b->recv_buf && b->recv_off < b->recv_size ? b->recv_size - b->recv_off : 0;
}

// Takes n bytes of the reply for the element `what`; null after a failure.
static unsigned char* take(Buffer* b, uint32_t n, const char* what)
{
    if (b->recv_decode_failed)
        return nullptr;
    // Comparing n with what is left avoids an offset sum that could wrap. A length of 0 counts as
    // a failure too, so callers that allow empty elements must handle them before calling.
    if (n == 0 || !b->recv_buf || n > Buffer_RecvRemaining(b)) {
        b->recv_decode_failed = -1;
        gdebug_printf('P', 0, "Unable to decode message. Expected %s at offset %u", what,
                      b->recv_off);
        log_operation(b, 0);
        return nullptr;
    }
    unsigned char* p = b->recv_buf + b->recv_off;
    b->recv_off += n;
    return p;
}

int Buffer_Get_bytes(Buffer* b, uint32_t n, const unsigned char** out)
{
    KV_ASSERT(out);
    *out = take(b, n, "Object value");
    return *out ? 0 : -1;
}

// Reads n bytes (1, 2 or 4) and widens them without sign; the typed gets cast back, so a byte 0xFF
// becomes -1 in Buffer_Get_int8. On failure v is 0, which clears their output.
static int get_int(Buffer* b, uint32_t n, const char* what, uint32_t* v)
{
    *v = 0;
    unsigned char* p = take(b, n, what);
    if (!p)
        return -1;
    unsigned char raw[4];
    std::memcpy(raw, p, n);
    if (swapped(b))
        reverse(raw, n);
    if (n == 1)
        *v = raw[0];
    else if (n == 2) {
        uint16_t w;
        std::memcpy(&w, raw, 2);
        *v = w;
    } else
        std::memcpy(v, raw, 4);
    return 0;
}

int Buffer_Get_int8(Buffer* b, int8_t* out)
{
    KV_ASSERT(out);
    uint32_t v;
    int rc = get_int(b, 1, "8bit Integer", &v);
    *out = (int8_t)v;
    return rc;
}

int Buffer_Get_int16(Buffer* b, int16_t* out)
{
    KV_ASSERT(out);
    uint32_t v;
    int rc = get_int(b, 2, "16bit Integer", &v);
    *out = (int16_t)(uint16_t)v;
    return rc;
}

int Buffer_Get_int32(Buffer* b, int32_t* out)
{
    KV_ASSERT(out);
    uint32_t v;
    int rc = get_int(b, 4, "32bit Integer", &v);
    *out = (int32_t)v;
    return rc;
}

int Buffer_Get_number(Buffer* b, void* out, uint32_t n)
{
    KV_ASSERT(out && n > 0);
    unsigned char* p = take(b, n, "Number");
    if (!p) {
        // The whole output is zeroed, so a caller that tests the flag later does not work with
        // stale bytes.
        std::memset(out, 0, n);
        return -1;
    }
    Buffer_CopyNumber(b, out, p, n);
    return 0;
}

int Buffer_Get_strlen(Buffer* b, uint32_t* len)
{
    KV_ASSERT(len);
    return get_int(b, 2, "String length", len);
}

// Shared empty result for failed text gets, so callers receive a valid string rather than null. It
// is writable through the pointer handed out, hence the reset before each use.
static char empty_text[1];

static int convert_in(Buffer* b, unsigned char* p, uint32_t n)
{
    // Conversion overwrites the reply bytes, so the same text must not be converted twice.
    if (n && kv__charset_map(b->remote_charset, b->local_charset, p, n) != 0) {
        gdebug_printf('P', 1, "%s - %s failed", "Buffer_Get_str()", "kv__charset_map()");
        log_operation(b, 1);
        b->recv_decode_failed = -1;
        return -1;
    }
    return 0;
}

int Buffer_Get_str(Buffer* b, uint32_t len, char** out)
{
    KV_ASSERT(out);
    empty_text[0] = 0;
    *out = empty_text;
    unsigned char* p = take(b, len, "String value");
    if (!p)
        return -1;
    // the text ends at its terminator, and never past the element: a str
    // without one is cut at its last byte
    size_t n = strnlen(reinterpret_cast<char*>(p), len);
    // take() has rejected length 0, so len - 1 is a valid index. Four bytes "abcd" without a
    // terminator become "abc".
    if (n == len) {
        p[len - 1] = 0;
        n = len - 1;
    }
    // Only the bytes before the terminator are converted, and the output is set afterwards, so a
    // failed conversion leaves the empty string in place.
    if (convert_in(b, p, (uint32_t)n) != 0)
        return -1;
    *out = reinterpret_cast<char*>(p);
    return 0;
}

int Buffer_Get_nzstr(Buffer* b, uint32_t len, char** out)
{
    KV_ASSERT(out);
    empty_text[0] = 0;
    *out = empty_text;
    unsigned char* p = take(b, len, "String value");
    if (!p)
        return -1;
    if (convert_in(b, p, len) != 0)
        return -1;
    *out = reinterpret_cast<char*>(p);
    return 0;
}

int Buffer_Get_lstr(Buffer* b, char** out, uint32_t* len)
{
    KV_ASSERT(out);
    uint32_t l = 0;
    empty_text[0] = 0;
    *out = empty_text;
    if (len)
        *len = 0;
    if (Buffer_Get_strlen(b, &l) != 0)
        return -1;
    if (Buffer_Get_str(b, l, out) != 0)
        return -1;
    // Measured on the text itself, because it can end before the length word says: length 6 over
    // "ab" and a terminator gives 2.
    if (len)
        *len = (uint32_t)std::strlen(*out);
    return 0;
}

int Buffer_Get_object(Buffer* b, uint32_t* size, const unsigned char** data)
{
    KV_ASSERT(size && data);
    *data = nullptr;
    uint32_t s;
    if (get_int(b, 4, "Object size", &s) != 0) {
        *size = 0;
        return -1;
    }
    *size = 0;
    // An empty object succeeds with size 0 and a non-null pointer to the current offset. It has to
    // be caught here because take() refuses a length of 0.
    if (s == 0) {
        *data = b->recv_buf + b->recv_off;
        return 0;
    }
    // The size is handed out only after the bytes are known to be there; on failure the caller
    // sees size 0 and null.
    unsigned char* p = take(b, s, "Object value");
    if (!p)
        return -1;
    *size = s;
    *data = p;
    return 0;
}

int Buffer_Get_align(Buffer* b, uint32_t n)
{
    KV_ASSERT(n > 0);
    if (b->recv_decode_failed)
        return -1;
    // Same formula as Buffer_Put_align: an aligned offset skips a full n bytes. The fill bytes are
    // not inspected.
    uint32_t skip = n - b->recv_off % n;
    if (!b->recv_buf || skip > Buffer_RecvRemaining(b)) {
        b->recv_decode_failed = -1;
        return -1;
    }
    b->recv_off += skip;
    return 0;
}

// ---- in-place helpers -------------------------------------------------------

void Buffer_CopyNumber(const Buffer* b, void* dst, const void* src, uint32_t n)
{
    // memmove allows dst and src to overlap, even to be the same address.
    std::memmove(dst, src, n);
    if (swapped(b))
        reverse(static_cast<unsigned char*>(dst), n);
}

// Reversal undoes itself, so one call serves both directions; calling it twice on a value restores
// the original.
void Buffer_SwapNumber(const Buffer* b, void* p, uint32_t n)
{
    if (swapped(b))
        reverse(static_cast<unsigned char*>(p), n);
}

void Buffer_SwapInt32(const Buffer* b, int32_t* p) { Buffer_SwapNumber(b, p, 4); }

// Converts caller-owned text in place, keeping its length. The buffer is const here, so a failure
// shows only in the return value and the log, and the sticky flags stay unchanged.
static int map_text(const Buffer* b, int from, int to, char* text, size_t n, bool upc,
                    const char* what)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    int rc;
    if (upc && from == to && from != CHARSET_ROMAN8 && from != CHARSET_ISO88591) {
        for (size_t i = 0; i < n; i++)
            p[i] = (unsigned char)std::toupper(p[i]);
        rc = 0;
    } else
        rc = upc ? kv__charset_map_upc(from, to, p, n) : kv__charset_map(from, to, p, n);
    if (rc != 0) {
        gdebug_printf('P', 1, "%s - %s failed", what, "kv__charset_map()");
        log_operation(b, 1);
        return -1;
    }
    return 0;
}

int Buffer_MapLocalCharset(const Buffer* b, char* text, size_t n)
{
    return map_text(b, b->local_charset, b->remote_charset, text, n, false,
                    "Buffer_MapLocalCharset()");
}

int Buffer_MapLocalCharsetUpc(const Buffer* b, char* text, size_t n)
{
    return map_text(b, b->local_charset, b->remote_charset, text, n, true,
                    "Buffer_MapLocalCharsetUpc()");
}

int Buffer_MapRemoteCharset(const Buffer* b, char* text, size_t n)
{
    // The two character sets are passed in the opposite order from the local variants, turning
    // text from the peer into local form.
    return map_text(b, b->remote_charset, b->local_charset, text, n, false,
                    "Buffer_MapRemoteCharset()");
}
