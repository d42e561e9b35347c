// The file table: system file slots, the ten file numbers, opening and
// closing, byte-range locks and the mass-storage statements.
#include "file.h"
#include "errcodes.h"

#include "basic.h"
#include "control.h"
#include "device.h"
#include "dfbuf.h"
#include "exec.h"
#include "fileio.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "output.h"
#include "path.h"
#include "prerun.h"
#include "segment.h"
#include "sutil.h"
#include "modinit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

SYSFT sysft[SYSFT_SLOTS];
FILETAB filetab[FILE_NUMBERS] = {
    {-1, 0, 0, 0, nullptr}, {-1, 0, 0, 0, nullptr}, {-1, 0, 0, 0, nullptr}, {-1, 0, 0, 0, nullptr},
    {-1, 0, 0, 0, nullptr}, {-1, 0, 0, 0, nullptr}, {-1, 0, 0, 0, nullptr}, {-1, 0, 0, 0, nullptr},
    {-1, 0, 0, 0, nullptr}, {-1, 0, 0, 0, nullptr},
};
// Set where the whole table is made unbound, cleared by whatever binds,
// assigns or arms a number: while it is set every entry is {-1, 0, ...},
// and calls skip copying and checking the table.
static bool filetab_unbound = false;
// The table's bit of env_parts_busy: set while filetab_unbound is not.
static uint32_t files_bit = 0;
static inline void set_unbound(bool unbound)
{
    filetab_unbound = unbound;
    env_part_busy(files_bit, !unbound);
}

// Released with a workfile slot; set by the workfile module.
void (*wf_release_hook)(int slot) = nullptr;

// ---- slots -----------------------------------------------------------------------

static bool slot_referenced(int s)
{
    for (const FILETAB& f : filetab)
        if (f.slot == s)
            return true;
    return false;
}

int sysft_free_slot()
{
    for (int s = 0; s < SYSFT_SLOTS; s++)
        if (!sysft[s].fp && !sysft[s].reserved && !slot_referenced(s))
            return s;
    return -1;
}

static void slot_clear(int s)
{
    SYSFT& f = sysft[s];
    int32_t keep = f.reserved;
    std::memset(&f, 0, sizeof f);
    f.reserved = keep;
    f.wf_state = -1;
}

int sysft_write_hdr(int s)
{
    SYSFT& f = sysft[s];
    if (!(f.flags & F_HDRCHG))
        return 0;
    f.flags &= ~F_HDRCHG;
    if (f.recl == 0 || !f.fp)
        return 0;
    char head[DF_HDR_SZ];
    df_format_hdr(head, f.recl, f.maxrec, f.created);
    if (dfb_on(s) && dfb_flush(s) != 0)
        return ERR_MASS_STORAGE;
    f.flags &= ~F_CNTFIX;
    if (std::fflush(f.fp) != 0 || fseeko(f.fp, 0, SEEK_SET) != 0 || std::fwrite(head, 1, sizeof head, f.fp) != sizeof head ||
        std::fflush(f.fp) != 0)
        return ERR_MASS_STORAGE;
    dfb_wrote(s, 0, head, sizeof head);
    if (f.maxrec >= 0 && f.maxrec <= 999999)
        f.flags |= F_CNTFIX;
    return 0;
}

int sysft_write_count(int s)
{
    KV_ASSERT(s >= 0 && s < SYSFT_SLOTS);
    SYSFT& f = sysft[s];
    if (f.recl == 0 || !f.fp)
        return 0;
    char head[DF_HDR_SZ];
    // The count is the second line, "%6d\n" at offset 17: its six
    // characters, right-aligned, are all that is written. A count of more
    // than six digits moves the lines after it, and so does a header on disk
    // whose fields have other widths or spacing (written by another tool or
    // by hand): then the whole header goes, in the layout written here.
    off_t at = 17;
    size_t n = 6;
    bool whole = f.maxrec > 999999 || f.maxrec < 0 || !(f.flags & F_CNTFIX);
    if (whole) {
        df_format_hdr(head, f.recl, f.maxrec, f.created);
        at = 0;
        n = sizeof head;
    } else {
        // Right-aligned, two digits at a time.
        static const struct digit_pairs {
            char t[200];
            constexpr digit_pairs() : t()
            {
                for (int k = 0; k < 100; k++) {
                    t[2 * k] = (char)('0' + k / 10);
                    t[2 * k + 1] = (char)('0' + k % 10);
                }
            }
        } two;
        char* six = head + at;
        std::memset(six, ' ', 6);
        uint32_t v = (uint32_t)f.maxrec;
        int i = 6;
        while (v >= 100) {
            i -= 2;
            std::memcpy(six + i, two.t + 2 * (v % 100), 2);
            v /= 100;
        }
        if (v >= 10) {
            i -= 2;
            std::memcpy(six + i, two.t + 2 * v, 2);
        } else {
            six[--i] = (char)('0' + v);
        }
    }
    // A buffered slot's stream holds nothing unwritten (unless it serves a
    // workfile, which writes through the stream).
    bool buf = dfb_on(s);
    if (((!buf || (f.flags & F_WORKF)) && std::fflush(f.fp) != 0) || (buf && !dfb_idle(s) && dfb_flush(s) != 0))
        return errno2err(errno, ERR_MASS_STORAGE);
    // Stored through the mapped header page where there is one: the page
    // is the file's, so the count is in the file as after a write.
    if (!whole && buf && dfb_put_header(s, (int)at, head + at, (int)n))
        return 0;
    if (whole)
        f.flags &= ~F_CNTFIX;  // until the new header is all on disk
    const char* p = head + at;
    const off_t at0 = at;
    const size_t n0 = n;
    while (n > 0) {
        ssize_t k = ::pwrite(fileno(f.fp), p, n, at);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return errno2err(errno, ERR_MASS_STORAGE);
        p += k;
        at += k;
        n -= (size_t)k;
    }
    dfb_wrote(s, at0, head + at0, (int)n0);
    if (whole && f.maxrec >= 0 && f.maxrec <= 999999)
        f.flags |= F_CNTFIX;
    return 0;
}

int sysft_close(int s)
{
    if (s < 0 || s >= SYSFT_SLOTS)
        return 0;
    SYSFT& f = sysft[s];
    int e = 0;
    if (f.fp) {
        if (int we = dfb_close(s))
            e = errno2err(we, ERR_MASS_STORAGE);
        if (int he = sysft_write_hdr(s); he && !e)
            e = he;
        if (std::fclose(f.fp) != 0 && !e)
            e = ERR_MASS_STORAGE;
    }
    if ((f.flags & F_WORKF) && wf_release_hook)
        wf_release_hook(s);
    std::free(f.path);
    slot_clear(s);
    return e;
}

int sysft_close_stream(FILE* fp)
{
    for (int s = 0; s < SYSFT_SLOTS; s++)
        if (sysft[s].fp == fp)
            return sysft_close(s);
    return std::fclose(fp) != 0 ? ERR_MASS_STORAGE : 0;
}

void reset_files(int flag)
{
    for (int s = 0; s < SYSFT_SLOTS; s++) {
        if (sysft[s].flags & F_SPOOL)
            continue;  // closed by its printer record
        bool com = false;
        for (const FILETAB& t : filetab)
            if (t.slot == s && t.bound)
                com = true;
        if (flag || (!com && !sysft[s].reserved)) {
            if (sysft[s].fp)
                sysft_close(s);
            sysft[s].reserved = 0;
        }
    }
    for (FILETAB& t : filetab)
        t = {-1, 0, 0, 0, nullptr};
    set_unbound(true);
}

static int filenum_bind(int n)
{
    FILETAB& t = filetab[n - 1];
    set_unbound(false);
    if (t.slot < 0)
        t.slot = sysft_free_slot();
    return t.slot;
}

// File numbers bound at segment entry. A parameter (com 0) takes the
// caller's slot; the main program's COM (com 1) reserves the next slot from
// s on, passing over spool slots, which belong to their printer records;
// a subprogram's COM (com 2) takes the next reserved slot from s on.
static int filenum_bind_to(int n, int s, int com)
{
    KV_ASSERT(n >= 1 && n <= FILE_NUMBERS);
    FILETAB& t = filetab[n - 1];
    if (com == 0) {
        if (s < 0 || s >= SYSFT_SLOTS)
            return -8;
    } else {
        if (t.bound)
            return -12;
        if (com == 1) {
            while (s < SYSFT_SLOTS && (sysft[s].flags & F_SPOOL))
                s++;
            KV_ASSERT(s < SYSFT_SLOTS);
            sysft[s].reserved = 1;
        } else {
            while (s < SYSFT_SLOTS && !sysft[s].reserved)
                s++;
            if (s >= SYSFT_SLOTS)
                return -47;
        }
    }
    set_unbound(false);
    t.slot = s;
    t.bound = 1;
    return s;
}

static void release_com_files(int from)
{
    for (int s = from < 0 ? 0 : from; s < SYSFT_SLOTS; s++) {
        if (sysft[s].flags & F_SPOOL)
            continue;
        if (sysft[s].fp)
            sysft_close(s);
        sysft[s].reserved = 0;
    }
}

static void close_at_exit()
{
    for (int s = 0; s < SYSFT_SLOTS; s++)
        if (sysft[s].fp && !(sysft[s].flags & F_SPOOL))
            sysft_close(s);
}

// File numbers of a call. A called SUB or FN starts with none of the ten
// numbers bound (its ASSIGNs are its own); when it returns, the files it
// opened on numbers not bound to COM or a parameter are closed and the
// caller's table comes back.
// Copies of returned calls are kept for the next calls, up to a few. A
// caller without any number in use keeps only that fact.
struct FILES_SAVE {
    FILETAB t[FILE_NUMBERS];
    bool unbound;
};
static FILES_SAVE* spare_copies[8];
static int n_spare_copies;

static void unbind_filenums();

// The files the callee opened on numbers not bound to COM or a parameter,
// on slots the caller's numbers do not use.
static void close_callees_files(const FILES_SAVE* save)
{
    for (const FILETAB& t : filetab) {
        int s = t.slot;
        if (s < 0)
            continue;
        if (t.bound || !sysft[s].fp || sysft[s].reserved || (sysft[s].flags & F_SPOOL))
            continue;
        // A slot the caller's own numbers still use is not the callee's.
        bool callers = false;
        for (int k = 0; k < FILE_NUMBERS && !save->unbound; k++)
            if (save->t[k].slot == s)
                callers = true;
        if (!callers)
            sysft_close(s);
    }
}

// What every caller without a number in use saves (shared, never changed).
static FILES_SAVE caller_unbound{{}, true};

static void* env_files_push(ENV*)
{
    if (filetab_unbound)
        return &caller_unbound;
    FILES_SAVE* save = n_spare_copies ? spare_copies[--n_spare_copies] : new (std::nothrow) FILES_SAVE;
    if (!save)
        raise_error(ERR_MEMORY);
    save->unbound = false;
    std::memcpy(save->t, filetab, sizeof filetab);
    return save;
}

static void env_files_pop(ENV*, void* saved)
{
    FILES_SAVE* save = static_cast<FILES_SAVE*>(saved);
    if (!save)
        return;
    const FILETAB* copy = save->t;
    if (save->unbound && filetab_unbound) {
        // Neither the caller nor the callee has a number in use.
    } else if (filetab_unbound) {
        std::memcpy(filetab, copy, sizeof filetab);
        set_unbound(false);
    } else {
        close_callees_files(save);
        if (save->unbound) {
            unbind_filenums();
        } else {
            std::memcpy(filetab, copy, sizeof filetab);
            set_unbound(false);
        }
    }
    if (save == &caller_unbound)
        return;
    if (n_spare_copies < 8)
        spare_copies[n_spare_copies++] = save;
    else
        delete save;
}

static void unbind_filenums()
{
    static const struct UNBOUND {
        FILETAB t[FILE_NUMBERS];
        UNBOUND()
        {
            for (FILETAB& f : t)
                f = {-1, 0, 0, 0, nullptr};
        }
    } unbound;
    static_assert(sizeof unbound.t == sizeof filetab);
    if (!filetab_unbound)
        std::memcpy(filetab, unbound.t, sizeof filetab);
    set_unbound(true);
}

void file_init()
{
    for (int s = 0; s < SYSFT_SLOTS; s++)
        sysft[s].wf_state = -1;
    filenum_slot_hook = filenum_bind;
    unbind_filenums_hook = unbind_filenums;
    bind_filenum_hook = filenum_bind_to;
    release_com_files_hook = release_com_files;
    files_bit = env_register_quiet_part(env_files_push, env_files_pop, &caller_unbound);
    filenums_bound_bit = files_bit;
    env_part_busy(files_bit, !filetab_unbound);
    std::atexit(close_at_exit);
}

int file_slot(int n)
{
    if (n < 1 || n > FILE_NUMBERS)
        raise_error(ERR_FILE_NUMBER);
    int s = filetab[n - 1].slot;
    if (s < 0 || !sysft[s].fp)
        raise_error(ERR_FILE_NOT_ASSIGNED);
    return s;
}

// ---- opening ---------------------------------------------------------------------

// Sharing between openers, kept with open-file-description locks on
// bytes far beyond any data (they never meet the lock of LOCK # on byte
// 0): every opener holds a shared lock on SHARE_ANY, EXCLUSIVE an
// exclusive one; writers hold SHARE_WRITER, READONLY openers SHARE_READER,
// and each refuses to open while the other kind is present.
#define SHARE_BASE ((off_t)1 << 62)
#define SHARE_ANY (SHARE_BASE)
#define SHARE_WRITER (SHARE_BASE + 1)
#define SHARE_READER (SHARE_BASE + 2)

static int ofd_lock(int fd, int cmd, short type, off_t at)
{
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    int r;
    do
        r = fcntl(fd, cmd, &l);
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return -1;
    return cmd == F_OFD_GETLK ? (l.l_type != F_UNLCK) : 0;
}

static int share_open(int fd, int mode)
{
    int busy = mode == FM_EXCLUSIVE ? 92 : 93;
    if (ofd_lock(fd, F_OFD_SETLK, mode == FM_EXCLUSIVE ? F_WRLCK : F_RDLCK, SHARE_ANY) != 0)
        return (errno == EAGAIN || errno == EACCES) ? busy : errno2err(errno, ERR_FILE_PROTECTED);
    if (mode == FM_EXCLUSIVE)
        return 0;
    bool ro = mode == FM_READONLY;
    // Is an opener of the other kind present?
    int other = ofd_lock(fd, F_OFD_GETLK, F_WRLCK, ro ? SHARE_WRITER : SHARE_READER);
    if (other < 0)
        return errno2err(errno, ERR_FILE_PROTECTED);
    if (other)
        return ERR_CONFLICTING_MODE;
    if (ofd_lock(fd, F_OFD_SETLK, F_RDLCK, ro ? SHARE_READER : SHARE_WRITER) != 0)
        return (errno == EAGAIN || errno == EACCES) ? ERR_CONFLICTING_MODE : errno2err(errno, ERR_FILE_PROTECTED);
    return 0;
}

int xopen_file(const char* path, int mode, int s)
{
    KV_ASSERT(s >= 0 && s < SYSFT_SLOTS && !sysft[s].fp);
    dev_flush_spools();
    bool ro = mode == FM_READONLY;
    bool app = mode == FM_APPEND;
    int fd;
    if (::access(path, ro ? R_OK : (R_OK | W_OK)) != 0) {
        if (!(app && errno == ENOENT))
            return errno2err(errno, ERR_FILE_PROTECTED);
        fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return errno == EACCES ? ERR_NO_ACCESS : errno2err(errno, ERR_FILE_PROTECTED);
    } else {
        fd = ::open(path, (ro ? O_RDONLY : O_RDWR) | (app ? O_APPEND : 0) | O_CLOEXEC);
        if (fd < 0)
            return errno == EACCES ? (mode == FM_EXCLUSIVE ? ERR_NO_EXCLUSIVE : ERR_CONFLICTING_MODE) : errno2err(errno, ERR_FILE_PROTECTED);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERR_FILE_TYPE;
    }
    // A slot of this process that maps the file gives it its length: this
    // open reads the header and the length, and may write.
    dfb_settle_file((uint64_t)st.st_dev, (uint64_t)st.st_ino);
    if (int e = share_open(fd, mode)) {
        ::close(fd);
        return e;
    }
    char head[DF_HDR_SZ];
    ssize_t n;
    do
        n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        ::close(fd);
        return ERR_MASS_STORAGE;
    }
    int32_t recl = 0, maxrec = 0, created = 0;
    int h = df_parse_hdr(head, (int)n, &recl, &maxrec, &created);
    if (h < 0 || (h > 0 && app)) {
        ::close(fd);
        return ERR_FILE_TYPE;  // a damaged header; or APPEND, which is for headerless files
    }
    char* p = strdup(path);
    if (!p) {
        ::close(fd);
        return ERR_MEMORY;
    }
    FILE* fp = fdopen(fd, ro ? "rb" : (app ? "a+b" : "r+b"));
    if (!fp) {
        ::close(fd);
        std::free(p);
        return ERR_FILE_UNDEFINED;
    }
    slot_clear(s);
    SYSFT& f = sysft[s];
    f.fp = fp;
    f.path = p;
    f.mode = mode;
    f.recl = recl;
    f.maxrec = maxrec;
    f.created = created;
    if (h > 0 && df_hdr_count_fixed(head, (int)n, recl, maxrec, created))
        f.flags |= F_CNTFIX;
    // Records go through the slot's buffers. What was read may be kept
    // between statements while no other opener can write the file: a
    // read-only open denies writers, an exclusive one everybody; an
    // update open only while it holds LOCK #.
    if (h > 0)
        dfb_open(s, fd, !ro, mode == FM_READONLY || mode == FM_EXCLUSIVE);
    if (app) {
        // Appending writes at the end: the position starts there.
        int64_t end = st.st_size;
        f.rec = (int32_t)(end / 256);
        f.wrd = (int32_t)(end % 256);
    }
    return 0;
}

// ---- operands --------------------------------------------------------------------

static int eval_int(int* delim)
{
    RES r;
    int d = xpxa_eval(&r);
    if (delim)
        *delim = d;
    return mkint(&r);
}

static std::string eval_str(int* delim)
{
    RES r;
    int d = xpxa_eval(&r);
    if (delim)
        *delim = d;
    int t = RES_BASETYPE(r.type);
    if (t != VT_STRING && t != RSTRING)
        raise_error(ERR_BAD_NUMBER);
    return std::string(res_chars(&r), (size_t)r.v.s.len);
}

static const struct {
    unsigned token;
    const char* suffix;
} k_types[] = {
    {KW_FT_BKUP, ".BKUP"},  {KW_FT_CHAR, ".CHAR"}, {KW_FT_DATA, ".DATA"},         {KW_FT_FVOL, ".FVOL"},
    {KW_FT_PROG, ".PROG"},  {KW_FT_STAR_T5_STAR, ".*T5*"}, {KW_FT_KEYS, ".KEYS"}, {KW_FT_COMM, ".COMM"},
    {KW_FT_STAR_T8_STAR, ".*TA*"}, {KW_FT_SYST, ".SYST"}, {KW_FT_STAR_TA_STAR, ".*TA*"}, {KW_FT_DROM, ".DROM"},
    {KW_FT_BPRG, ".BPRG"},  {KW_FT_FORM, ".FORM"}, {KW_FT_DSET, ".DSET"},         {KW_FT_ROOT, ".ROOT"},
    {KW_FT_OTHR, ""},
};

// The suffix of a file-type word; null when w is none.
static const char* type_suffix(int w)
{
    for (const auto& t : k_types)
        if ((int)t.token == w)
            return t.suffix;
    return nullptr;
}

// An optional "; type" before the end of the line.
static const char* opt_type(int delim)
{
    const char* suf = ".DATA";
    if (delim == (int)KW_SEMICOLON) {
        const char* s = type_suffix(*line);
        KV_ASSERT(s != nullptr);
        suf = s;
        line++;
        KV_ASSERT(*line == KW_EOL);
        line++;
    }
    return suf;
}

static std::string mapped(const std::string& fspec, const char* suffix)
{
    char buf[FNAME_SZ];
    map_fname(buf, fspec.data(), fspec.size());
    return std::string(buf) + suffix;
}

// ---- CREATE, PURGE ---------------------------------------------------------------

int xcreate(int)
{
    int d;
    std::string name = eval_str(&d);
    KV_ASSERT(d == (int)KW_COMMA);
    int records = eval_int(&d);
    int recl = -1;
    if (d == (int)KW_COMMA)
        recl = eval_int(&d);
    if (d == (int)KW_COMMA)
        eval_int(&d);  // accepted, not used
    const char* suf = opt_type(d);
    if (records < 0)
        return ERR_PARAM_NOT_POSITIVE;
    if (records > DF_MAX_FIELD)
        return ERR_FIELD_TOO_LARGE;
    if (recl != -1) {
        if (records <= 0 || recl <= 0)
            return ERR_PARAM_NOT_POSITIVE;
        if (recl & 1)
            recl++;
        if (recl > DF_MAX_FIELD)
            return ERR_FIELD_TOO_LARGE;
    } else {
        recl = records > 0 ? 256 : 0;
    }
    std::string path = mapped(name, suf);
    return fcreate_hdr(path.c_str(), recl, records);
}

int xpurge(int)
{
    int d;
    std::string name = eval_str(&d);
    if (d == (int)KW_COMMA)
        eval_str(&d);  // protect code
    std::string path = mapped(name, ".DATA");
    dfb_settle_path(path.c_str());
    return fpurge(path.c_str());
}

int xxpurge(int)
{
    int d;
    std::string name = eval_str(&d);
    if (d == (int)KW_COMMA)
        eval_int(&d);
    const char* suf = opt_type(d);
    std::string path = mapped(name, suf);
    dfb_settle_path(path.c_str());
    return fpurge(path.c_str());
}

// ---- RENAME, COPY --------------------------------------------------------------

// Splits a specifier at its volume part (from the first comma or colon).
static void split_fspec(const std::string& s, std::string& name, std::string& vol)
{
    size_t i = s.find_first_of(",:");
    name = s.substr(0, i);
    vol = i == std::string::npos ? "" : s.substr(i);
}

static bool blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

int xrename(int)
{
    int d;
    std::string from = eval_str(&d);
    KV_ASSERT(d == (int)KW_TO);
    std::string to = eval_str(&d);
    if (d == (int)KW_COMMA)
        eval_str(&d);
    std::string oname, ovol, nname, nvol;
    split_fspec(from, oname, ovol);
    split_fspec(to, nname, nvol);
    if (blank(to))
        return ERR_FILE_NAME;
    std::string fspec;
    if (!blank(nname))
        fspec = nvol.empty() ? nname + ovol : to;
    else
        fspec = oname + nvol;
    if (fspec.size() >= 256)
        return ERR_FILE_NAME;
    std::string src = mapped(from, ".DATA");
    std::string dst = mapped(fspec, ".DATA");
    // Files mapped here are read and written by name with their lengths.
    dfb_settle_path(src.c_str());
    dfb_settle_path(dst.c_str());
    if (int e = fcopy(src.c_str(), dst.c_str()))
        return e;
    if (trace_level > 3)
        std::fprintf(stderr, "unlink(%s)\n", src.c_str());
    if (::unlink(src.c_str()) != 0) {
        int err = errno;
        if (trace_level > 3)
            std::fprintf(stderr, "unlink() failed, errno = %d\n", err);
        ::unlink(dst.c_str());
        return errno2err(err, ERR_NO_ACCESS);
    }
    return 0;
}

static void list_bytes(const char* p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        int e;
        if (p[i] == '\r')
            e = output(nullptr, 0, stprsc, OM_CR, 0, 0);
        else if (p[i] == '\n')
            e = output(nullptr, 0, stprsc, OM_LF, 0, 0);
        else
            e = output(p + i, 1, stprsc, OM_TEXT, 0, 0);
        if (e)
            raise_error(e);
    }
}

// Lists a file on the PRINTER IS device: the string items of a data file,
// the lines of any other file.
static int copy_list(const std::string& path)
{
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return ERR_FILE_UNDEFINED;
    int e = 0;
    jmp_frame fr("copy list");
    {
        jmp_save keep(cur_jmp, &fr);
        e = frame_run(fr, [&] {
            char head[DF_HDR_SZ];
            size_t n = std::fread(head, 1, sizeof head, fp);
            int32_t recl, maxrec, created;
            int h = df_parse_hdr(head, (int)n, &recl, &maxrec, &created);
            if (h < 0)
                raise_error(ERR_FILE_TYPE);
            std::string buf(4096, '\0');
            if (h > 0) {
                int32_t rec = 0, wrd = 0;
                int k;
                while ((k = read_str_item(fp, recl, &rec, &wrd, &buf[0], (int)buf.size())) >= 0)
                    list_bytes(buf.data(), (size_t)k);
                return;
            }
            std::rewind(fp);
            std::string ln;
            int c;
            for (;;) {
                ln.clear();
                bool more = false;
                while ((c = std::fgetc(fp)) != EOF) {
                    more = true;
                    if (c == '\n')
                        break;
                    ln.push_back((char)c);
                    if (ln.size() >= 4096)
                        break;
                }
                if (!more)
                    break;
                if (!ln.empty() && ln.back() == '\r') {
                    list_bytes(ln.data(), ln.size());
                    list_bytes("\n", 1);
                } else {
                    list_bytes(ln.data(), ln.size());
                    list_bytes("\r\n", 2);
                }
            }
        });
    }
    std::fclose(fp);
    return e;
}

int xcopy(int)
{
    int d;
    std::string from = eval_str(&d);
    std::string to;
    bool has_to = false;
    if (d == (int)KW_TO) {
        to = eval_str(&d);
        has_to = true;
    }
    if (d == (int)KW_COMMA)
        eval_str(&d);
    std::string src = mapped(from, ".DATA");
    dev_flush_spools();
    dfb_settle_path(src.c_str());
    if (!has_to)
        return copy_list(src);
    std::string dst = mapped(to, ".DATA");
    dfb_settle_path(dst.c_str());
    return fcopy(src.c_str(), dst.c_str());
}

// ---- ASSIGN ----------------------------------------------------------------------

// Closes the number's slot and unassigns it (a bound number keeps it).
static void unassign(int n)
{
    FILETAB& t = filetab[n - 1];
    if (t.slot >= 0) {
        if (sysft[t.slot].fp)
            sysft_close(t.slot);
        if (!t.bound)
            t.slot = -1;
    }
}

static int do_assign(int n, const std::string& name, int mode, const char* suf)
{
    if (n < 1 || n > FILE_NUMBERS)
        return ERR_FILE_NUMBER;
    FILETAB& t = filetab[n - 1];
    unassign(n);
    int s = t.slot;
    if (s < 0 && (s = sysft_free_slot()) < 0)
        return ERR_FILES_TABLE_FULL;
    t.end_kind = 0;
    std::string nm = name.substr(0, 256);
    char cand[FNAME_SZ];
    int state = 0;
    std::string path;
    while (path_find(cand, nm.c_str(), &state) == 0) {
        std::string c = std::string(cand) + suf;
        if (::access(c.c_str(), F_OK) == 0) {
            path = c;
            break;
        }
    }
    if (path.empty()) {
        if (mode != FM_APPEND)
            return ERR_FILE_UNDEFINED;
        path = mapped(nm, suf);
    }
    int e = xopen_file(path.c_str(), mode, s);
    if (e == 0) {
        t.slot = s;
        set_unbound(false);
    }
    return e;
}

// The operands after the name: [, ret [, protect$]] [; options] EOL.
static int assign_tail(int d, int n, const std::string& name)
{
    RES ret;
    bool has_ret = false;
    if (d == (int)KW_COMMA) {
        d = xpxa_eval(&ret);
        has_ret = true;
        if (d == (int)KW_COMMA)
            eval_str(&d);
    }
    int mode = FM_EXCLUSIVE;
    const char* suf = ".DATA";
    if (d == (int)KW_SEMICOLON) {
        for (;;) {
            int w = *line++;
            if (w == (int)KW_EOL)
                break;
            if (w == (int)KW_COMMA)
                continue;
            if (w == FM_UPDATE || w == FM_APPEND || w == FM_EXCLUSIVE || w == FM_READONLY)
                mode = w;
            else if (const char* s = type_suffix(w))
                suf = s;
        }
    } else {
        KV_ASSERT(d == (int)KW_EOL);
    }
    if (!has_ret)
        return do_assign(n, name, mode, suf);
    int e = 0;
    err_keep saved;
    jmp_frame fr("assign");
    {
        jmp_save keep(cur_jmp, &fr);
        int j = frame_run(fr, [&] { e = do_assign(n, name, mode, suf); });
        if (j)
            e = j;
    }
    saved.restore();
    int v = e == 0 ? 0 : e == 56 ? 1 : (e == 92 || e == 93) ? 4 : 5;
    if (e && n >= 1 && n <= FILE_NUMBERS && !filetab[n - 1].bound && filetab[n - 1].slot >= 0 &&
        !sysft[filetab[n - 1].slot].fp)
        filetab[n - 1].slot = -1;
    ass_ival(&ret, v);
    return 0;
}

static int assign_star(int n)
{
    if (n < 1 || n > FILE_NUMBERS)
        return ERR_FILE_NUMBER;
    unassign(n);
    return 0;
}

int xassign_hash(int)
{
    int d;
    int n = eval_int(&d);
    KV_ASSERT(d == (int)KW_TO);
    if (*line == 0x2A) {
        line++;
        KV_ASSERT(*line == KW_EOL);
        line++;
        return assign_star(n);
    }
    std::string name = eval_str(&d);
    return assign_tail(d, n, name);
}

// XASSIGN # takes a file type among its options, which ASSIGN # reads too.
int xxassign_hash(int code) { return xassign_hash(code); }

int xassign(int)
{
    int d;
    if (*line == 0x2A) {
        line++;
        KV_ASSERT(*line == KW_TO);
        line++;
        int n = eval_int(&d);
        return assign_star(n);
    }
    std::string name = eval_str(&d);
    KV_ASSERT(d == (int)KW_TO);
    int n = eval_int(&d);
    return assign_tail(d, n, name);
}

// ---- LOCK #, UNLOCK #, RESET # ---------------------------------------------------

// Open-file-description locks: held per stream, so two slots on one file
// exclude each other as two processes do, and closing another stream of
// the same file (COPY, a second ASSIGN) does not drop them.
static int lock_byte0(FILE* fp, int type, bool wait)
{
    struct flock l{};
    l.l_type = (short)type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    bool noted = false;
    for (;;) {
        if (fcntl(fileno(fp), F_OFD_SETLK, &l) == 0)
            return 0;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EMFILE || err == ENFILE || err == ENOSPC || err == ENOLCK)
            return ERR_RESOURCE_TABLE;
        if (err == EDEADLK)
            return ERR_DEADLOCK;
        if ((err == EAGAIN || err == EACCES) && wait && !user_break) {
            if (!noted && trace_level > 3)
                std::fprintf(stderr, "Waiting on file lock ...\n");
            noted = true;
            ::sleep(1);
            continue;
        }
        return ERR_CANNOT_LOCK;
    }
}

static int do_lock(int s, bool wait)
{
    SYSFT& f = sysft[s];
    if ((f.mode != FM_UPDATE && f.mode != FM_APPEND) || (f.flags & F_LOCKED))
        return 0;
    std::fflush(f.fp);
    if (int e = lock_byte0(f.fp, F_WRLCK, wait))
        return e;
    if (f.recl) {
        char head[DF_HDR_SZ];
        ssize_t n = ::pread(fileno(f.fp), head, sizeof head, 0);
        int32_t recl, maxrec, created;
        if (n != DF_HDR_SZ || df_parse_hdr(head, (int)n, &recl, &maxrec, &created) != 1 || recl != f.recl) {
            lock_byte0(f.fp, F_UNLCK, false);
            return ERR_MASS_STORAGE;
        }
        if (maxrec > f.maxrec)
            f.maxrec = maxrec;
        // Others may have written until now; from now on only this slot can.
        if (dfb_on(s)) {
            dfb_drop(s);
            dfb_keep(s, true);
        }
        // Another process may have rewritten the header meanwhile.
        if (df_hdr_count_fixed(head, (int)n, recl, maxrec, created))
            f.flags |= F_CNTFIX;
        else
            f.flags &= ~F_CNTFIX;
    }
    f.flags |= F_LOCKED;
    return 0;
}

int xlock(int)
{
    int d;
    int n = eval_int(&d);
    RES v;
    bool has_v = false;
    if (d == (int)KW_COMMA) {
        xpxa_eval(&v);
        has_v = true;
    }
    int s = file_slot(n);
    bool wait = false;
    if (has_v) {
        RES t = v;
        if (t.type & POINTER) {
            u_load(RES_BASETYPE(t.type), t.v.cell, &t);
        }
        wait = is_not_zero(&t);
    }
    int e = do_lock(s, wait);
    if (!has_v)
        return e;
    ass_ival(&v, e ? 1 : 0);
    return 0;
}

int xunlock(int)
{
    int n = eval_int(nullptr);
    int s = file_slot(n);
    SYSFT& f = sysft[s];
    if ((f.mode != FM_UPDATE && f.mode != FM_APPEND) || !(f.flags & F_LOCKED))
        return 0;
    int e = sysft_write_hdr(s);
    if (std::fflush(f.fp) != 0)
        e = ERR_MASS_STORAGE;
    // Before the lock goes: a mapped file gets its length back while no
    // one else can write it.
    if (dfb_on(s))
        dfb_keep(s, f.mode != FM_UPDATE);
    if (lock_byte0(f.fp, F_UNLCK, false) != 0 && !e)
        e = ERR_MASS_STORAGE;
    f.flags &= ~F_LOCKED;
    return e;
}

int xreset(int)
{
    int n = eval_int(nullptr);
    int s = file_slot(n);
    SYSFT& f = sysft[s];
    if (f.mode == FM_READONLY || (f.mode == FM_UPDATE && !(f.flags & F_LOCKED)))
        return ERR_CONFLICTING_MODE;
    if (dfb_on(s) && dfb_flush(s) != 0)
        return ERR_MASS_STORAGE;
    // A mapped file lets its mapping go before it is cut.
    if (dfb_on(s))
        dfb_drop(s);
    if (std::fflush(f.fp) != 0 || ftruncate(fileno(f.fp), f.recl ? DF_HDR_SZ : 0) != 0)
        return ERR_MASS_STORAGE;
    if (dfb_on(s))
        dfb_drop(s);
    f.rec = f.wrd = 0;
    f.maxrec = 0;
    f.flags |= F_HDRCHG;
    if (f.flags & F_WORKF)
        f.wf_count = f.wf_state = 0;
    // The file on disk holds no record now, and its header says so.
    return sysft_write_count(s);
}

// ---- ON END #, OFF END # ---------------------------------------------------------

int xon_end(int)
{
    int d;
    int n = eval_int(&d);
    int target = *line++;
    KV_ASSERT(d == (int)KW_HND_GOTO || d == (int)KW_HND_GOSUB || d == (int)KW_HND_CALL);
    if (n < 1 || n > FILE_NUMBERS)
        return ERR_FILE_NUMBER;
    FILETAB& t = filetab[n - 1];
    set_unbound(false);
    t.end_kind = (int16_t)d;
    t.end_target = (int16_t)target;
    t.end_seg = cur_segment;
    return 0;
}

int xoff_end(int)
{
    int n = eval_int(nullptr);
    if (n < 1 || n > FILE_NUMBERS)
        return ERR_FILE_NUMBER;
    filetab[n - 1].end_kind = 0;
    return 0;
}

// ---- file functions --------------------------------------------------------------

static void set_int(RES* r, int32_t v)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = v;
}

// The argument n or -n: the slot; *neg tells the sign.
static int fn_slot(bool* neg)
{
    RES t;
    int n = u_getint(&t);
    *neg = n < 0;
    return file_slot(n < 0 ? -n : n);
}

void rec_fn(RES* r)
{
    bool neg;
    SYSFT& f = sysft[fn_slot(&neg)];
    if (neg || ((f.flags & F_WORKF) && f.wf_state == 0))
        set_int(r, 0);
    else
        set_int(r, f.rec + 1);
}

void wrd_fn(RES* r)
{
    bool neg;
    SYSFT& f = sysft[fn_slot(&neg)];
    if (f.flags & F_WORKF)
        set_int(r, f.wrd + 1);
    else if (f.recl == 0)
        raise_error(ERR_SEQUENTIAL_FILE);
    else
        set_int(r, f.wrd / 2 + 1);
}

void size_fn(RES* r)
{
    bool neg;
    SYSFT& f = sysft[fn_slot(&neg)];
    if (f.flags & F_WORKF) {
        if (neg)
            set_int(r, f.wf_recl / 4);
        else
            set_int(r, f.wf_state == -1 ? -1 : f.wf_count);
    } else if (neg) {
        set_int(r, f.recl ? f.recl / 2 : 1);
    } else if (f.recl) {
        set_int(r, f.created > f.maxrec ? f.created : f.maxrec);
    } else {
        std::fflush(f.fp);
        struct stat st;
        if (fstat(fileno(f.fp), &st) != 0)
            raise_error(ERR_MASS_STORAGE);
        set_int(r, st.st_size > INT32_MAX ? INT32_MAX : (int32_t)st.st_size);
    }
}

void numrec_fn(RES* r)
{
    bool neg;
    SYSFT& f = sysft[fn_slot(&neg)];
    if (f.flags & F_WORKF)
        set_int(r, f.wf_state == -1 ? -1 : f.wf_count);
    else if (f.recl == 0)
        raise_error(ERR_FILE_TYPE);
    else
        set_int(r, f.maxrec);
}

void fname_fn(RES* r)
{
    bool neg;
    SYSFT& f = sysft[fn_slot(&neg)];
    int n = (int)std::strlen(f.path);
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = n;
    r->v.s.cell = mkstrtmp(n, f.path);
    r->v.s.len = n;
    r->v.s.bofs = 0;
}

void typ_fn(RES* r)
{
    bool neg;
    int s = fn_slot(&neg);
    SYSFT& f = sysft[s];
    if (f.flags & F_WORKF) {
        set_int(r, (f.wf_state != 1 || f.rec >= f.wf_count) ? 3 : 0);
        return;
    }
    if (f.recl == 0) {
        set_int(r, 11);
        return;
    }
    int len;
    set_int(r, io_peek(s, !neg, &len));
}

void slen_fn(RES* r)
{
    bool neg;
    int s = fn_slot(&neg);
    SYSFT& f = sysft[s];
    if ((f.flags & F_WORKF) || f.recl == 0) {
        set_int(r, -1);
        return;
    }
    int len;
    io_peek(s, 0, &len);
    set_int(r, len);
}
