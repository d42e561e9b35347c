// Printer handler.
//
// One 1024-byte buffer serves every printer; writing to another device
// writes the buffer out first, and every line end (CR, LF, FF) writes it out
// too, so output reaches a pipe or stream line by line. A spool file's
// stream is buffered in any case: its lines stay in the buffer until it is
// full, the stream is flushed (prthnd_drain), the record is synced or let
// go, or another device takes the buffer. Errors inside a
// request jump to the handler's own frame and end the request; the rest of
// the request is lost and so are the bytes that could not be written.
#include "prthnd.h"
#include "errcodes.h"

#include "bytemove.h"

#include "device.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "output.h"
#include "sysprt.h"
#include "dlgprt.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

static unsigned char pbufst[PBUF_SIZE];
static int pbufnext = 0;           // fill count of pbufst
static int pbufdev = SC_INTERNAL;  // select code whose bytes it holds; 9 = none
static pstatus* pbufps = nullptr;

static pstatus* ps;                // record of the current request
static jmp_frame* prt_frame;

[[noreturn]] static void prt_fail(int err)
{
    jump_to(prt_frame, err);
}

// Printer streams are written by the interpreter thread alone, so they are
// written without taking the stream's lock.
static inline size_t put_stream(const unsigned char* b, int n, FILE* fp)
{
    return fwrite_unlocked(b, 1, (size_t)n, fp);
}

// Writes the buffer to its device; nothing for SC_INTERNAL (discarded).
static int prt_flush()
{
    int n = pbufnext;
    pbufnext = 0;
    if (n == 0 || pbufdev == SC_INTERNAL || !pbufps)
        return 0;
    switch (pbufps->type) {
    case PT_SYSTEM:
        return sysprt_write(pbufps->job, pbufst, n);
    case PT_DLG:
        return dlgprt_write(pbufst, n);
    case PT_SPOOL:
        // The spool file's stream is buffered (see dev_flush_spools): an
        // earlier failed write out of it shows only in its error mark.
        if (!pbufps->fp || put_stream(pbufst, n, pbufps->fp) != (size_t)n ||
            ferror_unlocked(pbufps->fp))
            return ERR_SPOOL_OVERFLOW;
        return 0;
    default:
        if (!pbufps->fp || put_stream(pbufst, n, pbufps->fp) != (size_t)n)
            return ERR_PRINTER_PIPE;
        return 0;
    }
}

static void flush_or_fail()
{
    int e = prt_flush();
    if (e)
        prt_fail(e);
}

// Whether a line end writes out the buffer: not for a spool file, whose
// stream would only hold the bytes in a buffer of its own.
static inline bool line_end_writes(const pstatus* p) { return p->type != PT_SPOOL; }

static inline void put_raw(unsigned char b)
{
    if (pbufnext == PBUF_SIZE)
        flush_or_fail();
    pbufst[pbufnext++] = b;
}

static void put_margin()
{
    for (int i = 0; i < ps->margin; i++)
        put_raw(' ');
    ps->column = ps->margin;
}

static void put_crlf()
{
    put_raw('\r');
    put_raw('\n');
    ps->column = 0;
    out_count_line(ps->selcd);
}

// A byte that takes a column: the margin first at column 0, a new line when
// the width is reached.
static void put_counted(unsigned char b)
{
    if (ps->column == 0)
        put_margin();
    if (ps->width != -1 && ps->column >= ps->width) {
        put_crlf();
        if (ps->margin < ps->width)
            put_margin();
    }
    put_raw(b);
    ps->column++;
}

// n blanks that take columns, as put_counted puts them one at a time: in
// one piece while they need no margin and stay within the width, the rest
// one at a time.
static void put_blanks(int n)
{
    if (n > 0 && !(ps->column == 0 && ps->margin > 0)) {
        int k = ps->width == -1 ? n : ps->width - ps->column;
        if (k > n)
            k = n;
        for (int done = 0; done < k;) {
            if (pbufnext == PBUF_SIZE)
                flush_or_fail();
            int m = k - done < PBUF_SIZE - pbufnext ? k - done : PBUF_SIZE - pbufnext;
            std::memset(pbufst + pbufnext, ' ', (size_t)m);
            pbufnext += m;
            ps->column += m;
            done += m;
        }
        if (k > 0)
            n -= k;
    }
    while (n-- > 0)
        put_counted(' ');
}

// A byte that takes no column (control codes, printer escapes).
static void put_uncounted(unsigned char b)
{
    if (ps->column == 0 && ps->margin > 0)
        put_margin();
    put_raw(b);
}

static void underline_cmd(int on)
{
    put_uncounted(0x1B);
    put_uncounted(0x26);
    put_uncounted(0x64);
    put_uncounted(on ? 0x44 : 0x40);
}

static bool flush_needed;

static void do_mode(int mode, bool had_text, int count);

// The number of plain printable bytes (32 to 126) p starts with, looked at
// eight at a time while none is below 32 or from 127 up.
static int printable_prefix(const unsigned char* p, int len)
{
    int n = 0;
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (n + 8 <= len) {
        uint64_t x;
        std::memcpy(&x, p + n, 8);
        if (((x - 32 * ones) & ~x & highs) | (((x + ones) | x) & highs))
            break;
        n += 8;
    }
    while (n < len && p[n] >= 32 && p[n] < 127)
        n++;
    return n;
}

// Whether every byte of p is plain printable (32 to 126): eight at a time,
// the last eight overlapping the ones before them, a short text byte by
// byte.
static inline bool all_printable(const unsigned char* p, int len)
{
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t bad = 0, x;
    if (len < 8) {
        // One word of the bytes: two overlapping halves from 4 up, else the
        // first, middle and last byte beside printable filling.
        if (len >= 4) {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + len - 4, 4);
            x = a | (uint64_t)b << 32;
        } else if (len > 0) {
            x = 0x4141414141414141ull & ~0xFFFFFFull;
            x |= p[0] | (uint64_t)p[len / 2] << 8 | (uint64_t)p[len - 1] << 16;
        } else {
            return true;
        }
        return (((x - 32 * ones) & ~x & highs) | (((x + ones) | x) & highs)) == 0;
    }
    int n = 0;
    for (; n + 8 <= len; n += 8) {
        std::memcpy(&x, p + n, 8);
        bad |= ((x - 32 * ones) & ~x & highs) | (((x + ones) | x) & highs);
    }
    if (n < len) {
        std::memcpy(&x, p + len - 8, 8);
        bad |= ((x - 32 * ones) & ~x & highs) | (((x + ones) | x) & highs);
    }
    return bad == 0;
}

// A run of plain printable bytes that needs no margin and does not reach
// the width goes into the buffer as a block.
static int put_plain_run(const unsigned char* p, int len)
{
    int n = printable_prefix(p, len);
    if (ps->column == 0 && ps->margin > 0)
        return 0;
    if (ps->width != -1 && ps->column + n > ps->width)
        n = ps->width - ps->column;
    if (n <= 0)
        return 0;
    for (int done = 0; done < n;) {
        if (pbufnext == PBUF_SIZE)
            flush_or_fail();
        int k = n - done;
        if (k > PBUF_SIZE - pbufnext)
            k = PBUF_SIZE - pbufnext;
        std::memcpy(pbufst + pbufnext, p + done, k);
        pbufnext += k;
        done += k;
    }
    ps->column += n;
    return n;
}

static void put_text(const unsigned char* p, int len)
{
    bool spool = ps->type == PT_SPOOL;
    for (int i = 0; i < len; i++) {
        int run = put_plain_run(p + i, len - i);
        if (run > 0) {
            i += run - 1;
            continue;
        }
        unsigned char b = p[i];
        if (b >= 0x80 && b <= 0xFE && !ps->transparent) {
            if (b >= 0x90 && b <= 0x9F) {
                if (spool)
                    put_uncounted(b);
                else
                    ps->charset = (b == 0x93 || b == 0x94) ? b : 0;
            } else if (b <= 0x8F) {
                int ul = (b & 0x04) ? 1 : 0;
                if (spool)
                    put_uncounted(b);
                else if (ul != ps->underline)
                    underline_cmd(ul);
                ps->underline = ul;
            } else if (spool || ps->charset == 0x94) {
                put_counted(b);
            } else if (ps->charset == 0x93) {
                put_uncounted(0x0E);
                put_counted(b & 0x7F);
                put_uncounted(0x0F);
            } else {
                put_counted(' ');
            }
            continue;
        }
        switch (b) {
        case 8:
            if (ps->column > 0)
                ps->column--;
            put_raw(b);
            break;
        case 10:
            do_mode(OM_LF, false, 0);
            break;
        case 12:
            do_mode(OM_FF, false, 0);
            break;
        case 13:
            do_mode(OM_CR, false, 0);
            break;
        default:
            if (b < 32 || b == 127)
                put_uncounted(b);
            else
                put_counted(b);
        }
    }
}

static void do_mode(int mode, bool had_text, int count)
{
    switch (mode) {
    case OM_NEWLINE:
        put_crlf();
        flush_needed = true;
        break;
    case OM_CR:
        put_raw('\r');
        ps->column = 0;
        flush_needed = true;
        break;
    case OM_LF:
        put_raw('\n');
        out_count_line(ps->selcd);
        flush_needed = true;
        break;
    case OM_FF:
        put_raw('\f');
        flush_needed = true;
        break;
    case OM_ZONE: {
        int n = 20 - ps->column % 20;
        if (had_text && n == 20)
            break;
        if (ps->width != -1 && ps->width - ps->column < n) {
            put_crlf();
            flush_needed = true;
            break;
        }
        put_blanks(n);
        break;
    }
    case OM_SPA:
        if (ps->width == -1) {
            put_blanks(count);
            break;
        }
        if (!(ps->column == 0 && ps->margin > 0)) {
            int room = ps->width - ps->column;  // the blanks stop at the width
            put_blanks(count < room ? count : room);
            break;
        }
        for (int i = 0; i < count; i++) {
            if (ps->width != -1 && ps->column >= ps->width)
                break;
            put_counted(' ');
        }
        break;
    case OM_TAB: {
        int n = count;
        if (n <= 0)
            break;
        int usable = (ps->width == -1 ? 264 : ps->width) - ps->margin;
        if (usable > 0)
            while (n > usable)
                n -= usable;
        if (ps->column >= n) {
            put_crlf();
            flush_needed = true;
        }
        int col = ps->column > 0 ? ps->column - ps->margin : 0;
        put_blanks(n - col - 1);
        break;
    }
    case OM_TEXT:
        break;
    default:
        KV_ASSERT(!"prthnd: mode");
    }
}

// Back to the normal set and underline off, so that a line ends plain.
static void plain_state()
{
    bool spool = ps->type == PT_SPOOL;
    if (ps->charset != 0x94) {
        if (spool)
            put_uncounted(0x94);
        ps->charset = 0x94;
    }
    if (ps->underline) {
        if (spool)
            put_uncounted(0x80);
        else
            underline_cmd(0);
        ps->underline = 0;
    }
}

// Takes the buffer for the record of selcd, writing out another device's
// bytes first.
static void take_buffer(int selcd)
{
    // A select code has one record in use at a time: the buffer's own,
    // while it is in use for the same code, is the one prt_find gives.
    if (pbufps && pbufdev == selcd && pbufps->in_use && pbufps->selcd == selcd)
        ps = pbufps;
    else
        ps = prt_find(selcd);
    KV_ASSERT(ps && ps->in_use && ps->selcd == selcd);
    if (pbufdev != selcd) {
        flush_or_fail();
        pbufdev = selcd;
        pbufps = ps;
    }
}

// The common line: printable text that fits the buffer and the width,
// needs no margin and leaves the normal set and no underline behind, and
// its line end. Written as the general path below writes it; false, with
// nothing done, for any other.
static bool plain_line(const unsigned char* p, int len)
{
    if (len <= 0 || len > PBUF_SIZE - 2 || ps->charset != 0x94 || ps->underline ||
        (ps->column == 0 && ps->margin > 0) || (ps->width != -1 && ps->column + len > ps->width))
        return false;
    if (!all_printable(p, len))
        return false;
    if (len > PBUF_SIZE - 2 - pbufnext) {
        if (line_end_writes(ps))
            return false;
        flush_or_fail();  // the spool file's lines held before it make room
    }
    std::memcpy(pbufst + pbufnext, p, (size_t)len);
    pbufnext += len;
    ps->column += len;
    put_crlf();
    if (line_end_writes(ps))
        flush_or_fail();
    if (ps->selcd == SC_TTY || ps->selcd == SC_CONSOLE) {
        if (ps->fp)
            std::fflush(ps->fp);
    }
    return true;
}

static void prt_request(const char* data, int len, int selcd, int mode, int wrap, int ctl)
{
    take_buffer(selcd);
    if (ctl == -2) {
        flush_or_fail();
        ps->underline = 0;
        ps->charset = 0x94;
        ps->column = 0;
        return;
    }
    if (mode == OM_NEWLINE && plain_line((const unsigned char*)data, len))
        return;
    flush_needed = false;
    int count = 0;
    if (mode == OM_SPA || mode == OM_TAB) {
        count = len;
        len = 0;
    }
    if (len < 0)
        len = 0;
    // At column 0 a new line would only leave an empty one.
    if (wrap == 1 && ps->width != -1 && ps->column > 0 && ps->column + len > ps->width)
        put_crlf();
    if (len > 0)
        put_text((const unsigned char*)data, len);
    do_mode(mode, len > 0, count);
    if (flush_needed && line_end_writes(ps))
        flush_or_fail();
    if (mode != OM_TEXT)
        plain_state();
    if (selcd == SC_TTY || selcd == SC_CONSOLE) {
        flush_or_fail();
        if (ps->fp)
            std::fflush(ps->fp);
    }
}

static int prt_sync()
{
    pstatus* bp = pbufps;
    int dev = pbufdev;
    int e = prt_flush();
    pbufdev = SC_INTERNAL;
    pbufps = nullptr;
    if (e) {
        if (bp && bp->type == PT_SPOOL && bp->fp)
            std::clearerr(bp->fp);  // the failure is reported once
        return e;
    }
    if (dev == SC_INTERNAL || !bp)
        return 0;
    if (bp->type == PT_SYSTEM || bp->type == PT_DLG)
        return 0;
    // A spool file's stream is buffered: a failed write out of it before
    // this flush shows only in its error mark.
    if (bp->fp && (std::fflush(bp->fp) != 0 || (bp->type == PT_SPOOL && std::ferror(bp->fp)))) {
        std::clearerr(bp->fp);
        return bp->type == PT_SPOOL ? ERR_SPOOL_OVERFLOW : ERR_PRINTER_PIPE;
    }
    return 0;
}

// A text of len bytes that fits the buffer after the bytes of record p:
// when it is all plain printable, into the buffer for p (true); nothing
// done for any other.
static inline bool take_printable(pstatus* p, const char* data, int len)
{
    if (!all_printable((const unsigned char*)data, len))
        return false;
    ps = p;
    bytes_move((char*)pbufst + pbufnext, data, (size_t)len);
    pbufnext += len;
    return true;
}

// The common piece of a line: printable text for the device whose bytes
// the buffer holds, that fits the buffer and the width and needs no
// margin, goes into the buffer, as the general path puts it there; no
// byte has to be written out, so nothing can fail. False, with nothing
// done, for any other (the screen-like devices write out every request).
static inline bool plain_text(const char* data, int len, int selcd)
{
    pstatus* p = pbufps;
    if (len <= 0 || len > PBUF_SIZE - pbufnext || !p || pbufdev != selcd || !p->in_use || p->selcd != selcd ||
        selcd == SC_TTY || selcd == SC_CONSOLE || (p->column == 0 && p->margin > 0) ||
        (p->width != -1 && p->column + len > p->width))
        return false;
    if (!take_printable(p, data, len))
        return false;
    p->column += len;
    return true;
}

// The common line of a spool file: plain_line for the record whose bytes
// the buffer holds, when the line and its end fit the buffer; nothing is
// written out, so nothing can fail. False, with nothing done, for any other.
static inline bool plain_spool_line(const char* data, int len, int selcd)
{
    pstatus* p = pbufps;
    if (len <= 0 || len > PBUF_SIZE - 2 - pbufnext || !p || pbufdev != selcd || !p->in_use ||
        p->selcd != selcd || p->type != PT_SPOOL || p->charset != 0x94 || p->underline ||
        (p->column == 0 && p->margin > 0) || (p->width != -1 && p->column + len > p->width))
        return false;
    if (!take_printable(p, data, len))
        return false;
    put_crlf();
    return true;
}

// The common text before a comma: printable text for the device whose
// bytes the buffer holds, then the blanks to the next zone, both fitting
// the buffer and the width, with no margin due and the line in the normal
// set and without underline, put as the general path puts them; nothing
// is written out, so nothing can fail. False, with nothing done, for any
// other (a zone that does not fit the width ends the line there).
static inline bool plain_zone(const char* data, int len, int selcd)
{
    pstatus* p = pbufps;
    if (len < 0 || len > PBUF_SIZE - pbufnext || !p || pbufdev != selcd || !p->in_use || p->selcd != selcd ||
        selcd == SC_TTY || selcd == SC_CONSOLE || (p->column == 0 && p->margin > 0) || p->charset != 0x94 ||
        p->underline)
        return false;
    int col = p->column + len;
    int n = 20 - col % 20;
    if (len > 0 && n == 20)
        n = 0;
    if ((p->width != -1 && col + n > p->width) || n > PBUF_SIZE - pbufnext - len)
        return false;
    if (!all_printable((const unsigned char*)data, len))
        return false;
    ps = p;
    bytes_move((char*)pbufst + pbufnext, data, (size_t)len);
    std::memset(pbufst + pbufnext + len, ' ', (size_t)n);
    pbufnext += len + n;
    p->column = col + n;
    return true;
}

int prthnd(const char* data, int len, int selcd, int mode, int wrap, int ctl)
{
    if (ctl == -1)
        return prt_sync();
    if (mode == OM_TEXT && ctl >= 0 && plain_text(data, len, selcd))
        return 0;
    if (mode == OM_NEWLINE && ctl >= 0 && plain_spool_line(data, len, selcd))
        return 0;
    if (mode == OM_ZONE && ctl >= 0 && plain_zone(data, len, selcd))
        return 0;
    jmp_frame f("prthnd");
    jmp_save keep(prt_frame, &f);
    int e = frame_run(f, [&] { prt_request(data, len, selcd, mode, wrap, ctl); });
    if (e && ps && ps->fp)
        std::clearerr(ps->fp);
    return e;
}

int prthnd_end(int selcd)
{
    if (selcd == SC_INTERNAL)
        return 0;
    jmp_frame f("prthnd");
    jmp_save keep(prt_frame, &f);
    int e = frame_run(f, [&] {
        take_buffer(selcd);
        if (ps->charset != 0x94 || ps->underline)
            plain_state();
    });
    if (e && ps && ps->fp)
        std::clearerr(ps->fp);
    return e;
}

void prthnd_drain()
{
    // A failed write leaves the stream's error mark, which the next write
    // out of the buffer or the record's sync or release reports.
    if (pbufps && pbufps->type == PT_SPOOL && pbufdev != SC_INTERNAL)
        (void)prt_flush();
}

void prthnd_forget(int selcd)
{
    if (pbufdev == selcd) {
        pbufnext = 0;
        pbufdev = SC_INTERNAL;
        pbufps = nullptr;
    }
}
