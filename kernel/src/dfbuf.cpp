// Buffered record access to data files: blocks read, writes gathered per
// statement, the header count stored through a mapping of the first page.
#include "dfbuf.h"

#include "file.h"
#include "kvassert.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

uint64_t dfb_changes = 0;
dfb_quick dfb_q[SYSFT_SLOTS];

namespace {

// Blocks of the file kept per slot: a direct-mapped table of blocks of
// BLK bytes, filled as they are read, so that a file of up to 64 MB
// (100,000 records of the usual 256 bytes and more) is read from the
// system once however its records are visited. The table starts with
// NBLK_FIRST entries, which serve a file of up to 4 MB and cost an open
// that reads a record little, and doubles up to NBLK_MAX as blocks
// further into the file are read; only the blocks read take memory.
constexpr int BLK = 8192;
constexpr size_t NBLK_FIRST = 512;
constexpr size_t NBLK_MAX = 8192;
// Bytes gathered at most; a write that reaches this goes to the file at once.
constexpr int WMAX = DFB_WMAX;

struct block {
    int64_t no = -1;   // block number in the file
    uint32_t gen = 0;  // valid while equal to the slot's generation
    int len = 0;       // bytes of the file from the block's start (short at its end)
    char data[BLK];
};

struct dfb_slot {
    bool on = false;
    int fd = -1;
    bool writable = false;
    bool keep = false;
    uint32_t gen = 1;  // raised to forget every block at once
    std::vector<std::unique_ptr<block>> blk;
    std::unique_ptr<char[]> wbuf;  // WMAX bytes once anything is gathered (q->buf)
    // What is gathered and the failures to tell, in the slot's entry of
    // dfb_q, where writes gathered in line find them.
    dfb_quick* q = nullptr;
    char* hdr = nullptr;     // the mapped first page
    bool hdr_tried = false;
    // The length of the file while only this slot writes it (blocks kept
    // on a writable open); -1 when not known.
    int64_t size = -1;
    int unsized = 0;  // hand-overs since the length was last not known
    // The mapping (q->map, q->size, q->phys): its length in bytes, the
    // file's device and inode, the process that made it; nomap once a
    // mapping could not be had or grown for this open.
    int64_t win = 0;
    uint64_t dev = 0, ino = 0;
    pid_t pid = 0;
    bool nomap = false;
    // Set when the file was found cut under the mapping by someone else
    // (a store or read there would have stopped the process): the pages
    // from there on are the process's own, holding end-of-file words,
    // until the mapping is let go.
    volatile sig_atomic_t cut = 0;
};

dfb_slot slots[SYSFT_SLOTS];

// Forgets every block of the slot at once.
void forget(dfb_slot& d)
{
    d.gen++;
    dfb_changes++;
    d.size = -1;
    d.unsized = 0;
}

// The zero bytes a write past the end of the file carries, at most.
constexpr int GAPMAX = 4096;

// The mapping of a file: its length at least MAP_MIN and twice the file's,
// at most MAP_MAX (a longer file goes the way of blocks); the file made
// longer ahead of the bytes written by an eighth of its length, from
// AHEAD_MIN to AHEAD_MAX, in steps of AHEAD_MIN.
constexpr int64_t MAP_MIN = (int64_t)64 << 20;
constexpr int64_t MAP_MAX = (int64_t)1 << 36;
constexpr int64_t AHEAD_MIN = (int64_t)64 << 10;
constexpr int64_t AHEAD_MAX = (int64_t)1 << 20;

// Whether the slot is to be served through a mapping: no one else can
// write the file (a read-only open denies writers, an exclusive one
// everybody, LOCK # holds off the other update openers), and no mapping
// has failed it since it was opened.
bool mappable(const dfb_slot& d) { return d.keep && !d.nomap; }

// In-line writes of a slot to be mapped go below, where it is mapped.
void quick_set(dfb_slot& d) { d.q->buf = mappable(d) && !d.q->map ? nullptr : d.wbuf.get(); }

void settle_at_exit();
void bus_guard();

// What a mapping needs once in the process: the files settled at its
// exit, bus errors of files cut under their mappings caught.
void hook_once()
{
    static bool hooked = false;
    if (!hooked) {
        std::atexit(settle_at_exit);
        bus_guard();
        hooked = true;
    }
}

// Maps the slot's file; false (and no mapping tried again for this open)
// when it cannot be had.
bool map_on(dfb_slot& d)
{
    KV_ASSERT(!d.q->map && d.q->wlen == 0 && !d.q->err);
    struct stat st;
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAP_MAX / 2) {
        d.nomap = true;
        return false;
    }
    int64_t win = MAP_MIN;
    while (win < 2 * (int64_t)st.st_size)
        win *= 2;
    void* p = ::mmap(nullptr, (size_t)win, d.writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, d.fd, 0);
    if (p == MAP_FAILED) {
        d.nomap = true;
        return false;
    }
    hook_once();
    d.q->map = static_cast<char*>(p);
    d.q->size = st.st_size;
    d.q->phys = d.writable ? st.st_size : 0;  // nothing is stored into a read-only one
    d.win = win;
    d.dev = (uint64_t)st.st_dev;
    d.ino = (uint64_t)st.st_ino;
    d.pid = ::getpid();
    forget(d);  // no block is read while mapped
    quick_set(d);
    return true;
}

// Lets the mapping go, the file given its length first (unless someone
// else cut it under the mapping: its length is theirs then).
void unmap(dfb_slot& d)
{
    if (!d.q->map)
        return;
    ::munmap(d.q->map, (size_t)d.win);
    d.q->map = nullptr;
    if (d.cut)
        d.cut = 0;
    else if (d.q->phys > d.q->size)
        (void)!::ftruncate(d.fd, (off_t)d.q->size);
    d.win = 0;
    forget(d);
    quick_set(d);
}

// Goes the way of blocks and gathered writes for the rest of this open.
void map_off(dfb_slot& d)
{
    unmap(d);
    d.nomap = true;
    quick_set(d);
}

// End-of-file words (00 3E at even offsets, from an even offset) to
// lengthen a file with; made at the first use.
constexpr int EOFS = 65536;
const char* eof_words()
{
    static char* w = nullptr;
    if (!w) {
        w = new char[EOFS + 1];
        for (int i = 0; i <= EOFS; i++)
            w[i] = (i & 1) ? 0x3E : 0;
    }
    return w;
}

// Makes the file back the mapping up to end at least: the file is
// lengthened by writing end-of-file words, so that whatever it is left
// at (the process killed on the way, or at any time later) reads as
// ended where the records end, and a full disk fails here as a write,
// never at a store into the mapping. False when that cannot be (the
// file may then be longer than before, by end-of-file words).
bool grow(dfb_slot& d, int64_t end)
{
    dfb_quick& q = *d.q;
    int64_t ahead = q.phys / 8;
    ahead = ahead < AHEAD_MIN ? AHEAD_MIN : ahead > AHEAD_MAX ? AHEAD_MAX : ahead;
    int64_t to = end > q.phys + ahead ? end : q.phys + ahead;
    to = (to + AHEAD_MIN - 1) / AHEAD_MIN * AHEAD_MIN;
    // Never past the process's limit of a file's size: writing there
    // would fail (or stop the process) before a record's write would. A
    // store beyond it goes the way of writes, to fail where a write fails.
    struct rlimit lim;
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && to > (int64_t)lim.rlim_cur) {
        to = (int64_t)lim.rlim_cur;
        if (to < end)
            return false;
    }
    if (to > d.win) {
        int64_t win = d.win;
        while (win < to && win < MAP_MAX)
            win *= 2;
        if (win < to)
            return false;
        void* p = ::mremap(q.map, (size_t)d.win, (size_t)win, MREMAP_MAYMOVE);
        if (p == MAP_FAILED)
            return false;
        q.map = static_cast<char*>(p);
        d.win = win;
        dfb_changes++;  // spans over the old place are stale
    }
    const char* w = eof_words();
    while (q.phys < to) {
        struct iovec v[64];
        int nv = 0;
        int64_t at = q.phys;
        while (at < to && nv < 64) {
            int k = (int)(to - at < EOFS ? to - at : EOFS);
            v[nv].iov_base = const_cast<char*>(w + (at & 1));
            v[nv].iov_len = (size_t)k;
            nv++;
            at += k;
        }
        ssize_t k = ::pwritev(d.fd, v, nv, (off_t)q.phys);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        q.phys += k;  // the file is as long, and the mapping backed so far
    }
    return true;
}

// Stores n bytes at off through the mapping, the file made long enough
// first. A gap after the end is given the zeros a write leaves there
// after the bytes are stored: a process killed before leaves end-of-file
// words there, so that nothing reads as an item that was not written.
// False when the file cannot be grown (the slot is then no longer mapped).
bool map_store(dfb_slot& d, int64_t off, const char* p, int n)
{
    dfb_quick& q = *d.q;
    int64_t end = off + n;
    if (end > q.phys && !grow(d, end)) {
        map_off(d);
        return false;
    }
    if (n > 0)
        std::memcpy(q.map + off, p, (size_t)n);
    if (off > q.size)
        std::memset(q.map + q.size, 0, (size_t)(off - q.size));
    if (end > q.size)
        q.size = end;
    return true;
}

// A file cut under its mapping by another process (or by hand) makes a
// read or store past its new end a bus error. The pages from the one
// that faulted to the end of the mapping become the process's own,
// holding end-of-file words as far as the slot reads or stores, so that
// the statement under way reads the file as ended there; the slot lets
// the mapping go at its next turn, and a writable one reports the bytes
// stored since as not written. A bus error anywhere else goes on to the
// action there was before.
struct sigaction bus_before;
long page_size = 4096;

void on_bus(int sig, siginfo_t* si, void* ctx)
{
    char* a = static_cast<char*>(si->si_addr);
    for (dfb_slot& d : slots) {
        char* m = d.on ? d.q->map : nullptr;
        if (!m || a < m || a >= m + d.win)
            continue;
        int64_t pg = (int64_t)(a - m) & ~(int64_t)(page_size - 1);
        void* p = ::mmap(m + pg, (size_t)(d.win - pg), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                         -1, 0);
        if (p == MAP_FAILED)
            break;
        int64_t to = d.q->size > d.q->phys ? d.q->size : d.q->phys;
        for (int64_t at = pg + 1; at < to; at += 2)
            m[at] = 0x3E;
        d.cut = 1;
        if (d.writable) {
            d.q->err = EIO;
            d.q->lost = true;
        }
        dfb_changes++;  // spans over the mapping are looked at again
        return;
    }
    // The header page of a slot that stores its count there: the count
    // goes to a page of the process's own, and the slot reports it lost.
    for (dfb_slot& d : slots) {
        char* h = d.on ? d.hdr : nullptr;
        if (!h || a < h || a >= h + page_size)
            continue;
        if (::mmap(h, (size_t)page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            break;
        d.q->err = EIO;
        d.q->lost = true;
        return;
    }
    // Not a mapping of ours: the action before takes the fault again.
    ::sigaction(SIGBUS, &bus_before, nullptr);
    (void)sig;
    (void)ctx;
}

void bus_guard()
{
    page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0)
        page_size = 4096;
    struct sigaction sa{};
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &bus_before);
}

// A slot whose file was cut under its mapping lets the mapping go.
inline void cut_check(dfb_slot& d)
{
    if (d.cut)
        unmap(d);
}

void settle_at_exit()
{
    for (dfb_slot& d : slots)
        if (d.on && d.q->map && d.pid == ::getpid())
            unmap(d);
}

dfb_slot& slot_of(int s)
{
    KV_ASSERT(s >= 0 && s < SYSFT_SLOTS && slots[s].on);
    return slots[s];
}

// While blocks are not kept, one block serves the statement that reads.
size_t index_of(const dfb_slot& d, int64_t no) { return d.keep ? (size_t)((uint64_t)no % d.blk.size()) : 0; }

// Makes the table large enough (up to NBLK_MAX) for block no to have an
// entry of its own. The blocks read since the slot last forgot them go to
// their entries in the new table (the sizes are powers of two, so blocks
// in different entries stay apart); any other is released, which a span
// of it learns from dfb_changes.
void grow_for(dfb_slot& d, int64_t no)
{
    size_t n = d.blk.size();
    if (!d.keep || (uint64_t)no < n || n >= NBLK_MAX)
        return;
    while ((uint64_t)no >= n && n < NBLK_MAX)
        n *= 2;
    std::vector<std::unique_ptr<block>> t(n);
    for (auto& p : d.blk) {
        if (!p || p->no < 0 || p->gen != d.gen)
            continue;
        std::unique_ptr<block>& q = t[(size_t)((uint64_t)p->no % n)];
        if (!q)
            q = std::move(p);
    }
    d.blk.swap(t);
    dfb_changes++;
}

block* find(dfb_slot& d, int64_t no)
{
    if (d.blk.empty())
        return nullptr;
    block* b = d.blk[index_of(d, no)].get();
    return b && b->no == no && b->gen == d.gen ? b : nullptr;
}

// Reads block no from the file; null on a host error.
block* fetch(dfb_slot& d, int64_t no)
{
    if (d.blk.empty())
        d.blk.resize(NBLK_FIRST);
    grow_for(d, no);
    std::unique_ptr<block>& p = d.blk[index_of(d, no)];
    if (!p)
        p.reset(new block);
    block* b = p.get();
    b->no = -1;
    dfb_changes++;
    int got = 0;
    while (got < BLK) {
        ssize_t k = ::pread(d.fd, b->data + got, (size_t)(BLK - got), (off_t)(no * BLK + got));
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if (k == 0)
            break;
        got += (int)k;
    }
    b->no = no;
    b->gen = d.gen;
    b->len = got;
    return b;
}

// Kept blocks take the n bytes now in the file at off. A write that starts
// beyond a block's end leaves a gap the block does not show: it is
// forgotten instead.
void patch(dfb_slot& d, int64_t off, const char* p, int64_t n)
{
    if (d.blk.empty() || n <= 0)
        return;
    for (int64_t no = off / BLK; no <= (off + n - 1) / BLK; no++) {
        block* b = find(d, no);
        if (!b)
            continue;
        int64_t start = no * BLK;
        int from = (int)((off > start ? off : start) - start);
        int to = (int)((off + n < start + BLK ? off + n : start + BLK) - start);
        if (from > b->len) {
            b->no = -1;
            dfb_changes++;
            continue;
        }
        dfb_copy(b->data + from, p + (start + from - off), to - from);
        if (to > b->len)
            b->len = to;
    }
}

// Writes n bytes at off; 0 or the host error. What reached the file of a
// failed write is not known: kept blocks are read again. *done, when
// given, receives the bytes written.
int write_out(dfb_slot& d, const char* p, size_t n, int64_t at, size_t* done = nullptr)
{
    const char* from = p;
    int64_t off = at;
    if (done)
        *done = 0;
    while (n > 0) {
        ssize_t k = ::pwrite(d.fd, p, n, (off_t)at);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            int e = k < 0 ? errno : ENOSPC;
            forget(d);
            d.q->lost = true;
            return e;
        }
        if (done)
            *done += (size_t)k;
        p += k;
        at += k;
        n -= (size_t)k;
    }
    patch(d, off, from, at - off);
    if (d.size >= 0 && at > d.size)
        d.size = at;
    return 0;
}

int hand_over(dfb_slot& d)
{
    if (d.q->wlen == 0)
        return 0;
    int n = d.q->wlen;
    d.q->wlen = 0;
    int64_t at = d.q->woff;
    if (d.keep && d.writable) {
        // No one else writes the file now, so its length stays what this
        // slot makes it: learnt once, then followed. It is learnt at the
        // second write, not the first: a lock taken for one record's
        // write would pay a system call for nothing.
        if (d.size < 0 && ++d.unsized >= 2) {
            struct stat st;
            if (::fstat(d.fd, &st) == 0)
                d.size = st.st_size;
        }
        // A write a little way past the end carries the zero bytes the
        // gap reads as anyway: the system then lengthens the file with
        // one write that starts at its end instead of zeroing the gap
        // itself, which costs more. The bytes in the file are the same.
        int64_t end = d.size, gap = at - end;
        if (end >= 0 && gap > 0 && gap <= GAPMAX && gap <= WMAX - n) {
            char* b = d.wbuf.get();
            std::memmove(b + gap, b, (size_t)n);
            std::memset(b, 0, (size_t)gap);
            size_t done;
            int e = write_out(d, b, (size_t)n + (size_t)gap, end, &done);
            if (e == 0 || done > (size_t)gap)
                return e;
            // Not even the gap went in (no room, a size limit): the file
            // gets back its length, and the write goes as it would have,
            // to fail or fall short where it starts.
            (void)!::ftruncate(d.fd, (off_t)end);
            return write_out(d, b + gap, (size_t)n, at);
        }
    }
    return write_out(d, d.wbuf.get(), (size_t)n, at);
}

}  // namespace

void dfb_open(int s, int fd, bool writable, bool keep)
{
    KV_ASSERT(s >= 0 && s < SYSFT_SLOTS && !slots[s].on);
    dfb_slot& d = slots[s];
    d.on = true;
    d.q = &dfb_q[s];
    d.q->on = true;
    d.q->buf = d.wbuf.get();
    d.fd = fd;
    d.writable = writable;
    d.keep = keep;
    d.q->keep = keep;
    forget(d);
    d.q->wlen = 0;
    d.q->woff = 0;
    d.q->err = 0;
    d.q->lost = false;
    d.hdr = nullptr;
    d.hdr_tried = false;
    d.q->map = nullptr;
    d.q->size = d.q->phys = 0;
    d.win = 0;
    d.nomap = false;
    quick_set(d);
}

int dfb_close(int s)
{
    if (s < 0 || s >= SYSFT_SLOTS || !slots[s].on)
        return 0;
    dfb_slot& d = slots[s];
    int e = d.q->err ? d.q->err : hand_over(d);
    unmap(d);
    if (d.hdr)
        ::munmap(d.hdr, DF_HDR_SZ);
    forget(d);
    d.blk.clear();
    d.blk.shrink_to_fit();
    d.wbuf.reset();
    d.q->buf = nullptr;
    d.q->wlen = 0;
    d.on = false;
    d.q->on = false;
    d.fd = -1;
    d.q->err = 0;
    d.hdr = nullptr;
    d.hdr_tried = false;
    return e;
}

void dfb_keep(int s, bool keep)
{
    dfb_slot& d = slot_of(s);
    if (d.keep != keep) {
        unmap(d);
        d.keep = keep;
        d.q->keep = keep;
        forget(d);
        quick_set(d);
    }
}

void dfb_begin_more(int s)
{
    dfb_slot& d = slot_of(s);
    if (!d.keep)
        forget(d);
}

void dfb_drop(int s)
{
    dfb_slot& d = slot_of(s);
    unmap(d);
    forget(d);
}

void dfb_settle_all()
{
    for (dfb_slot& d : slots)
        if (d.on && d.q->map)
            unmap(d);
}

void dfb_settle_file(uint64_t dev, uint64_t ino)
{
    for (dfb_slot& d : slots)
        if (d.on && d.q->map && d.dev == dev && d.ino == ino)
            unmap(d);
}

void dfb_settle_path(const char* path)
{
    struct stat st;
    if (::stat(path, &st) == 0)
        dfb_settle_file((uint64_t)st.st_dev, (uint64_t)st.st_ino);
}

int dfb_flush(int s, bool report)
{
    dfb_slot& d = slot_of(s);
    cut_check(d);
    if (!d.q->err)
        d.q->err = hand_over(d);
    if (!d.q->err || !report)
        return d.q->err ? -1 : 0;
    errno = d.q->err;
    d.q->err = 0;
    return -1;
}

int dfb_read(int s, int64_t off, void* buf, int n, dfb_span* view)
{
    dfb_slot& d = slot_of(s);
    cut_check(d);
    if (d.q->wlen && dfb_flush(s) != 0)
        return -1;
    if ((d.q->map || (mappable(d) && !d.q->err && map_on(d))) && off >= 0) {
        // Straight from the mapping, to the file's end.
        int64_t k = d.q->size - off;
        if (k <= 0)
            return 0;
        if (k > n)
            k = n;
        dfb_copy(static_cast<char*>(buf), d.q->map + off, (int)k);
        if (view)
            *view = dfb_span{d.q->map, 0, d.q->size, dfb_changes};
        return (int)k;
    }
    char* out = static_cast<char*>(buf);
    int got = 0;
    while (got < n) {
        int64_t at = off + got;
        int64_t no = at / BLK;
        int in = (int)(at % BLK);
        block* b = find(d, no);
        if (!b && !(b = fetch(d, no)))
            return -1;
        if (in >= b->len)
            break;  // the end of the file
        int k = b->len - in < n - got ? b->len - in : n - got;
        dfb_copy(out + got, b->data + in, k);
        got += k;
        if (view)
            *view = dfb_span{b->data, no * BLK, no * BLK + b->len, dfb_changes};
    }
    return got;
}

int dfb_write_more(int s, int64_t off, const void* buf, int n)
{
    dfb_slot& d = slot_of(s);
    KV_ASSERT(n >= 0);
    cut_check(d);
    if (mappable(d) && !d.q->map) {
        if ((d.q->err || d.q->wlen) && dfb_flush(s) != 0)
            return -1;
        map_on(d);
    }
    if (d.q->map && d.writable && off >= 0 && map_store(d, off, static_cast<const char*>(buf), n))
        return 0;
    // The common case: bytes that go on where the gathered ones end.
    if (d.q->wlen && off == d.q->woff + d.q->wlen && n <= WMAX - d.q->wlen && !d.q->err) {
        std::memcpy(d.wbuf.get() + d.q->wlen, buf, (size_t)n);
        d.q->wlen += n;
        return 0;
    }
    if ((d.q->err || d.q->wlen) && dfb_flush(s) != 0)
        return -1;
    if (n >= WMAX) {
        // Too large to gather: straight to the file.
        int e = write_out(d, static_cast<const char*>(buf), (size_t)n, off);
        if (e) {
            errno = e;
            return -1;
        }
        return 0;
    }
    if (!d.wbuf) {
        d.wbuf.reset(new (std::nothrow) char[WMAX]);
        if (!d.wbuf) {
            errno = ENOMEM;
            return -1;
        }
        d.q->buf = d.wbuf.get();
    }
    d.q->woff = off;
    std::memcpy(d.wbuf.get(), buf, (size_t)n);
    d.q->wlen = n;
    return 0;
}

bool dfb_view(int s, int64_t off, dfb_span* view)
{
    dfb_slot& d = slot_of(s);
    cut_check(d);
    if (d.q->wlen && dfb_flush(s) != 0)
        return false;
    if ((d.q->map || (mappable(d) && !d.q->err && map_on(d))) && off >= 0) {
        if (off >= d.q->size)
            return false;  // the end of the file
        *view = dfb_span{d.q->map, 0, d.q->size, dfb_changes};
        return true;
    }
    int64_t no = off / BLK;
    block* b = find(d, no);
    if (!b && !(b = fetch(d, no)))
        return false;
    if (off - no * BLK >= b->len)
        return false;  // the end of the file
    *view = dfb_span{b->data, no * BLK, no * BLK + b->len, dfb_changes};
    return true;
}

void dfb_wrote(int s, int64_t off, const void* buf, int n)
{
    if (dfb_on(s)) {
        dfb_slot& d = slots[s];
        if (d.q->map && !d.writable)
            unmap(d);  // nothing is stored into a read-only mapping
        if (d.q->map) {
            // Written by a descriptor into the mapped file: a gap before
            // them reads as zeros, the file is at least as long.
            dfb_quick& q = *d.q;
            if (off > q.size)
                std::memset(q.map + q.size, 0, (size_t)((off < q.phys ? off : q.phys) - q.size));
            if (off + n > q.phys)
                q.phys = off + n;
            if (off + n > q.size)
                q.size = off + n;
            return;
        }
        patch(d, off, static_cast<const char*>(buf), n);
        if (d.size >= 0 && off + n > d.size)
            d.size = off + n;
    }
}

bool dfb_put_header(int s, int off, const char* bytes, int n)
{
    dfb_slot& d = slot_of(s);
    KV_ASSERT(off >= 0 && n >= 0 && off + n <= DF_HDR_SZ && d.q->wlen == 0 && !d.q->err);
    if (d.q->map && d.writable && d.q->size >= DF_HDR_SZ) {
        dfb_copy(d.q->map + off, bytes, n);
        return true;
    }
    if (!d.hdr) {
        if (d.hdr_tried || !d.writable)
            return false;
        d.hdr_tried = true;
        // A file shorter than its header cannot take stores into the page.
        struct stat st;
        if (::fstat(d.fd, &st) != 0 || st.st_size < DF_HDR_SZ)
            return false;
        void* p = ::mmap(nullptr, DF_HDR_SZ, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
        if (p == MAP_FAILED)
            return false;
        hook_once();
        d.hdr = static_cast<char*>(p);
    }
    dfb_copy(d.hdr + off, bytes, n);
    patch(d, off, bytes, n);
    return true;
}
