// Buffered record access to the data files of the file table: reads come
// from blocks of the file kept in memory for as long as no one else can
// change the file, and the bytes one statement writes are gathered and
// handed to the system in one call when the statement ends (or earlier,
// when anything else may look at the file).
//
// While no one else can change the file (the blocks are kept) it is served
// through a shared mapping instead: reads come straight from the file's
// pages, and a record's bytes are stored into them, which puts them in the
// file as a write does (a process killed after the statement loses
// nothing). The file is made longer ahead of the records by end-of-file
// words, and gets back the length it would have without the mapping
// whenever anything else may look at it (UNLOCK #, close, RESET #, a
// statement that reaches the file by its name, a command); where a
// mapping cannot be had or the file cannot be made longer, the slot goes
// the way of blocks and gathered writes.
//
// Only files with records are served here; the stream of the slot stays
// for the header, for headerless files and for workfiles. Every routine
// works with explicit offsets (pread, pwrite): the stream's own position
// and buffer are never touched.
#pragma once

#include <cstdint>
#include <cstring>

#include "bytemove.h"
#include "file.h"

// Starts buffered access for slot s on the descriptor fd of its stream.
// writable: opened for writing (the header page may be mapped for the
// count); keep: blocks may be kept between statements from the start.
void dfb_open(int s, int fd, bool writable, bool keep);
// Hands over what is gathered and releases the slot's buffers; 0 or the
// host error of a write (errno value).
int dfb_close(int s);
// Bytes gathered at most; a write that reaches this goes to the file at once.
constexpr int DFB_WMAX = 65536;

// A slot's gathered bytes and the failures it has to tell, where the
// in-line routines below reach them without a call.
struct dfb_quick {
    bool on;     // the slot is served here
    bool keep;   // blocks read are kept between statements (dfb_keep)
    bool lost;   // a hand-over failed since dfb_lost last looked
    int err;     // errno of a failed hand-over not yet reported
    char* buf;   // DFB_WMAX bytes once anything is gathered
    int32_t wlen;  // bytes gathered in buf, to be written at woff
    int64_t woff;
    // While the slot keeps blocks its file is served through a shared
    // mapping of it instead: map holds the file from
    // byte 0, size is its length (what it would be without the mapping),
    // phys the bytes backed by the file (allocated ahead of size and
    // holding end-of-file words there; 0 when the file is mapped for
    // reading only). map is null otherwise.
    char* map;
    int64_t size, phys;
};
extern dfb_quick dfb_q[SYSFT_SLOTS];

// True when slot s is served here.
inline bool dfb_on(int s) { return (unsigned)s < SYSFT_SLOTS && dfb_q[s].on; }

// Whether blocks read may be kept between statements: only while no other
// opener can write the file (read-only and exclusive opens, LOCK #).
// Changing it forgets the blocks read so far.
void dfb_keep(int s, bool keep);
// At the start of a statement: a slot whose file others may change meanwhile
// forgets what it read before.
void dfb_begin_more(int s);
inline void dfb_begin(int s)
{
    if (!dfb_q[s].keep)
        dfb_begin_more(s);
}
// Forgets every block read (the file is to be truncated, or changed
// elsewhere); a mapped file gets its length back first.
void dfb_drop(int s);
// Gives the file of every mapped slot its length and lets the mapping go
// (with_dev_ino: only the slots of the file with that device and inode),
// before anything that reaches the file by its name or by another
// descriptor looks at its length or bytes. A slot maps again when it is
// next used.
void dfb_settle_all();
void dfb_settle_file(uint64_t dev, uint64_t ino);
// As dfb_settle_file for the file at path (nothing when there is none).
void dfb_settle_path(const char* path);

// Bytes of the file in memory: those from lo to hi (exclusive) are at p,
// for as long as dfb_changes is stamp.
struct dfb_span {
    const char* p;
    int64_t lo, hi;
    uint64_t stamp;
};
// Counts every change that may leave the bytes of a span stale or
// released: blocks read, forgotten or released, any slot's.
extern uint64_t dfb_changes;  // never wraps: a stale span never matches
// Reads n bytes at off into buf: the number read (less than n at the end
// of the file), -1 on a host error (errno set). Gathered writes go first.
// view, when given, receives the block where the read ended.
int dfb_read(int s, int64_t off, void* buf, int n, dfb_span* view = nullptr);
// Sets view to the block that holds the byte at off, reading it when it
// is not at hand. False at the end of the file, or on a host error
// (errno set), with view unchanged. Gathered writes go first.
bool dfb_view(int s, int64_t off, dfb_span* view);
// Gathers n bytes to be written at off; a write that does not follow the
// gathered ones hands those over first. 0, or -1 with errno when a
// hand-over failed.
int dfb_write_more(int s, int64_t off, const void* buf, int n);
// Copies n bytes between ranges that do not overlap; the short copies of
// items (up to 16 bytes) without a call.
inline __attribute__((always_inline)) void dfb_copy(char* dst, const void* from, int n)
{
    if ((unsigned)n <= 16)
        bytes_move(dst, static_cast<const char*>(from), (size_t)n);
    else if (n > 0)
        std::memcpy(dst, from, (size_t)n);
}

inline __attribute__((always_inline)) int dfb_write(int s, int64_t off, const void* buf, int n)
{
    // The common cases, gathered in line: bytes that go on where the
    // gathered ones end, or the first bytes gathered (fewer than the
    // buffer holds: as many go to the file at once).
    dfb_quick& q = dfb_q[s];
    if (q.map) {
        // Into the mapping: where the bytes are in the file's pages as
        // they are stored, as after a write. A gap after the end (a
        // record written by number after the rest of the one before) is
        // given the zeros a write leaves there after the bytes are
        // stored, so that a process killed between the two leaves
        // end-of-file words there. One that goes past the bytes
        // allocated goes below.
        if (off >= 0 && n >= 0 && off + n <= q.phys) {
            dfb_copy(q.map + off, buf, n);
            if (off > q.size)
                std::memset(q.map + q.size, 0, (size_t)(off - q.size));
            if (off + n > q.size)
                q.size = off + n;
            return 0;
        }
        return dfb_write_more(s, off, buf, n);
    }
    if (q.buf && !q.err && n >= 0) {
        if (q.wlen == 0 && n < DFB_WMAX) {
            q.woff = off;
            dfb_copy(q.buf, buf, n);
            q.wlen = n;
            return 0;
        }
        if (off == q.woff + q.wlen && n <= DFB_WMAX - q.wlen) {
            dfb_copy(q.buf + q.wlen, buf, n);
            q.wlen += n;
            return 0;
        }
    }
    return dfb_write_more(s, off, buf, n);
}
// Hands the gathered bytes to the system; 0, or -1 with errno (also for a
// failure of an earlier hand-over not yet reported). Without report a
// failure is kept and reported by the next flush, write or close.
int dfb_flush(int s, bool report = true);
// True when gathered bytes failed to reach the file since the last call.
inline bool dfb_lost(int s)
{
    dfb_quick& q = dfb_q[s];
    bool l = q.lost;
    q.lost = false;
    return l;
}
// True when slot s has nothing gathered and no failure to report or to
// tell dfb_lost of: a flush and dfb_lost would do nothing.
inline bool dfb_idle(int s)
{
    const dfb_quick& q = dfb_q[s];
    return q.wlen == 0 && !q.err && !q.lost;
}
// Records that n bytes at off were written to the file by other means, so
// that kept blocks show them.
void dfb_wrote(int s, int64_t off, const void* buf, int n);

// Puts the n header bytes at off (within the first 32) into the file
// through a shared mapping of its first page: a store that reaches the
// file as a write would, without a system call. False when no mapping can
// be had (the caller writes them itself). Gathered writes go first, so
// the header never covers bytes that are not in the file yet.
bool dfb_put_header(int s, int off, const char* bytes, int n);
