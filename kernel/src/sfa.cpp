// Statement frequency analysis: line tables, the line timer and the merge
// of a segment's figures into its profile file.
//
// Profile file (host byte order): 8 bytes version text ("SFA v2", "SFA v3"
// or "SFA v4", NUL-padded), a 2-byte byte-order mark 1234, then for every
// segment of the program file in file order a segment record (u32 entry
// count, u32 merge counter, the rest kept) followed by one entry per line
// (u32 kept, u32 count, u32 time, in version 4 a further u32 kept). Times
// are hundredths of a second in version 2, milliseconds in 3 and 4.
#include "sfa.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "exec.h"
#include "progseg.h"

uint64_t sfa_frequency = 0;
uint64_t sfa_calibration = 0;

// The line being timed: its record and segment, its start and the ticks
// it gathered before a pause.
static SFA_LINE* cur_rec;
static const SEGMENT* cur_seg;
static uint64_t line_start;
static uint64_t line_ticks;
static bool paused;

uint64_t sfa_ticks()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Split so that long runs do not overflow the product.
uint64_t sfa_ticks_to_usec(uint64_t ticks)
{
    if (!sfa_frequency)
        return 0;
    return ticks / sfa_frequency * 1000000u + ticks % sfa_frequency * 1000000u / sfa_frequency;
}

// The ticks since `from`, less the cost of reading the counter.
static uint64_t elapsed(uint64_t from)
{
    if (!sfa_frequency)
        return 0;
    uint64_t now = sfa_ticks();
    uint64_t d = now > from ? now - from : 0;
    return d > sfa_calibration ? d - sfa_calibration : 0;
}

// Segments still alive when the process ends give their figures too.
static void write_all_at_exit()
{
    sfa_line_end();  // the line that ended the process counts
    for (SEGMENT* s = root_segment; s; s = s->link)
        if (s->sfa_linep) {
            sfa_write_segment(s);
            sfa_free_segment(s);
        }
}

// A segment destroyed by its own line (END, LOAD) counts that line.
static void release(SEGMENT* seg)
{
    if (cur_seg == seg)
        sfa_line_end();
    sfa_write_segment(seg);
    sfa_free_segment(seg);
}

// The counter is the monotonic clock in nanoseconds. Calibration is the
// difference of two consecutive reads, subtracted from every line's time.
int sfa_init()
{
    struct timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) == 0) {
        sfa_frequency = 1000000000u;
        uint64_t a = sfa_ticks();
        uint64_t b = sfa_ticks();
        sfa_calibration = b > a ? b - a : 0;
    } else {
        sfa_frequency = 0;  // counts without times
        sfa_calibration = 0;
    }
    static bool registered;
    if (!registered) {
        registered = true;
        if (std::atexit(write_all_at_exit) != 0)
            return -1;
    }
    seg_sfa_release = release;
    return 0;
}

// ---- profile file and line tables -------------------------------------------------

void sfa_file_name(const char* prog_file, char* buf, int size)
{
    size_t n = std::strlen(prog_file);
    if (n >= 5 && strcasecmp(prog_file + n - 5, ".PROG") == 0)
        n -= 5;
    std::snprintf(buf, (size_t)size, "%.*s.SFA", (int)n, prog_file);
}

int sfa_check_file(const char* prog_file)
{
    if (!sfa_mode || !prog_file)
        return 0;
    char name[4096];
    sfa_file_name(prog_file, name, sizeof name);
    return access(name, R_OK | W_OK) == 0 ? 1 : -1;
}

int sfa_init_segment(SEGMENT* seg)
{
    sfa_free_segment(seg);
    int n = 0;
    for (int32_t p = 0; p + 1 < seg->codesz && ln_length(seg->code + p) > 0; p += ln_length(seg->code + p))
        n++;
    if (n == 0)
        return 0;
    SFA_LINE* t = (SFA_LINE*)std::calloc((size_t)n, sizeof(SFA_LINE));
    SFA_LINE** heads = (SFA_LINE**)std::calloc((size_t)n, sizeof(SFA_LINE*));
    if (!t || !heads) {
        std::free(t);
        std::free(heads);
        return -1;
    }
    int i = 0;
    for (int32_t p = 0; i < n; p += ln_length(seg->code + p), i++) {
        SFA_LINE* r = &t[i];
        r->line = ln_number(seg->code + p);
        int h = r->line % n;
        r->next = heads[h];
        heads[h] = r;
    }
    seg->sfa_linep = t;
    seg->sfa_hash = heads;
    seg->sfa_nlines = n;
    line_watch |= LW_SFA;
    line_attention();
    return 0;
}

SFA_LINE* sfa_find_line(const SEGMENT* seg, int line_no)
{
    if (!seg->sfa_linep || seg->sfa_nlines <= 0 || line_no <= 0)
        return nullptr;
    SFA_LINE** heads = (SFA_LINE**)seg->sfa_hash;
    for (SFA_LINE* r = heads[line_no % seg->sfa_nlines]; r; r = r->next)
        if (r->line == line_no)
            return r;
    return nullptr;
}

void sfa_free_segment(SEGMENT* seg)
{
    if (cur_seg == seg) {
        cur_rec = nullptr;
        cur_seg = nullptr;
    }
    std::free(seg->sfa_linep);
    std::free(seg->sfa_hash);
    seg->sfa_linep = nullptr;
    seg->sfa_hash = nullptr;
    seg->sfa_nlines = 0;
}

// ---- the line timer -------------------------------------------------------------------

bool sfa_line_start(SEGMENT* seg, int line_no)
{
    SFA_LINE* r = sfa_find_line(seg, line_no);
    if (!r)
        return false;
    cur_rec = r;
    cur_seg = seg;
    paused = false;
    line_ticks = 0;
    line_start = sfa_ticks();
    return true;
}

void sfa_line_end()
{
    if (!cur_rec)
        return;
    uint64_t t = line_ticks + (paused ? 0 : elapsed(line_start));
    cur_rec->ticks += t;
    cur_rec->count++;
    cur_rec = nullptr;
    cur_seg = nullptr;
}

void sfa_suspend()
{
    if (!cur_rec || paused)
        return;
    line_ticks += elapsed(line_start);
    paused = true;
}

void sfa_resume()
{
    if (!cur_rec || !paused)
        return;
    paused = false;
    line_start = sfa_ticks();
}

// ---- merging ----------------------------------------------------------------------------

#define SFA_HDR_SIZE 10
#define SFA_BOM 1234

static bool read_at(int fd, off_t ofs, void* buf, size_t n)
{
    char* p = (char*)buf;
    while (n) {
        ssize_t k = pread(fd, p, n, ofs);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
        ofs += k;
    }
    return true;
}

static bool write_at(int fd, off_t ofs, const void* buf, size_t n)
{
    const char* p = (const char*)buf;
    while (n) {
        ssize_t k = pwrite(fd, p, n, ofs);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
        ofs += k;
    }
    return true;
}

// The first byte is the lock that serialises the processes merging into
// one file; closing the file releases it.
static bool lock_first_byte(int fd)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, F_SETLKW, &fl) == 0)
            return true;
        if (errno != EINTR && errno != EAGAIN && errno != EACCES)
            return false;
        if (errno != EINTR)
            usleep(1000);
    }
}

static int merge(int fd, SEGMENT* seg)
{
    char hdr[SFA_HDR_SIZE];
    if (!read_at(fd, 0, hdr, sizeof hdr))
        return -1;
    char ver[9];
    std::memcpy(ver, hdr, 8);
    ver[8] = 0;
    int v;
    if (std::strcmp(ver, "SFA v2") == 0)
        v = 2;
    else if (std::strcmp(ver, "SFA v3") == 0)
        v = 3;
    else if (std::strcmp(ver, "SFA v4") == 0)
        v = 4;
    else
        return -1;
    uint16_t bom;
    std::memcpy(&bom, hdr + 8, 2);
    if (bom != SFA_BOM)
        return -1;
    size_t rsize = v == 4 ? 72 : 32;
    size_t esize = v == 4 ? 16 : 12;
    off_t pos = SFA_HDR_SIZE;
    for (int i = 0; i < seg->segno; i++) {
        uint32_t n;
        if (!read_at(fd, pos, &n, 4))
            return -1;
        pos += (off_t)(rsize + (uint64_t)n * esize);
    }
    std::vector<unsigned char> rec(rsize);
    if (!read_at(fd, pos, rec.data(), rsize))
        return -1;
    uint32_t n, merges;
    std::memcpy(&n, rec.data(), 4);
    std::memcpy(&merges, rec.data() + 4, 4);
    if (n != (uint32_t)seg->sfa_nlines)
        return -1;
    std::vector<unsigned char> ent((size_t)n * esize);
    if (!read_at(fd, pos + (off_t)rsize, ent.data(), ent.size()))
        return -1;
    merges++;
    std::memcpy(rec.data() + 4, &merges, 4);
    uint64_t div = v == 2 ? 10000 : 1000;
    for (uint32_t i = 0; i < n; i++) {
        SFA_LINE* l = &seg->sfa_linep[i];
        unsigned char* e = ent.data() + (size_t)i * esize;
        if (l->count) {
            uint32_t c, t;
            std::memcpy(&c, e + 4, 4);
            std::memcpy(&t, e + 8, 4);
            c += l->count;
            t += (uint32_t)(sfa_ticks_to_usec(l->ticks) / div);
            std::memcpy(e + 4, &c, 4);
            std::memcpy(e + 8, &t, 4);
        }
        l->count = 0;
        l->ticks = 0;
    }
    if (!write_at(fd, pos, rec.data(), rsize) || !write_at(fd, pos + (off_t)rsize, ent.data(), ent.size()))
        return -1;
    return 0;
}

int sfa_write_segment(SEGMENT* seg)
{
    if (!sfa_mode || !seg->sfa_linep || !seg->fname)
        return -1;
    char name[4096];
    sfa_file_name(seg->fname, name, sizeof name);
    int fd = open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = lock_first_byte(fd) ? merge(fd, seg) : -1;
    close(fd);
    return r;
}
