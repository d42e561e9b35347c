// Host-file helpers of the file table: error mapping, the data-file header,
// creating, deleting and copying files.
#include "fileutil.h"
#include "errcodes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int errno2err(int err, int dflt)
{
    switch (err) {
    case EPERM:
        return ERR_NOT_PERMITTED;
    case ENOENT:
    case ENOTDIR:
        return ERR_FILE_UNDEFINED;
    case EIO:
    case ENXIO:
    case ENODEV:
        return ERR_MASS_STORAGE;
    case EEXIST:
        return ERR_DUPLICATE_FILE;
    case EISDIR:
        return ERR_FILE_TYPE;
    case ENFILE:
    case EMFILE:
        return ERR_FILES_TABLE_FULL;
    case EFBIG:
    case ENOSPC:
        return ERR_MEDIUM_OVERFLOW;
    case EROFS:
        return ERR_NO_ACCESS;
    case EDEADLK:
        return ERR_DEADLOCK;
    case ENOLCK:
        return ERR_RESOURCE_TABLE;
    default:
        return dflt;
    }
}

static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One decimal field the way the header is scanned: blanks, an optional
// sign, digits. Values beyond the field width are refused.
static bool hdr_field(const char*& p, const char* end, int32_t* v)
{
    while (p < end && is_ws(*p))
        p++;
    bool neg = false;
    if (p < end && (*p == '-' || *p == '+'))
        neg = *p++ == '-';
    if (p >= end || *p < '0' || *p > '9')
        return false;
    int64_t n = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > 1000000000)
            n = 1000000000;  // saturate; refused below
    }
    *v = (int32_t)(neg ? -n : n);
    return true;
}

int df_parse_hdr(const char* head, int n, int32_t* recl, int32_t* maxrec, int32_t* created)
{
    if (n < DF_HDR_SZ || std::memcmp(head, DF_MAGIC, 9) != 0)
        return 0;
    const char* p = head + 9;
    const char* end = head + DF_HDR_SZ;
    // The text ends at the first NUL.
    const char* z = (const char*)std::memchr(p, 0, (size_t)(end - p));
    if (z)
        end = z;
    int32_t a, b, c;
    // The magic text without readable fields is a damaged header, not
    // text to be taken as a headerless file.
    if (!hdr_field(p, end, &a) || !hdr_field(p, end, &b))
        return std::memcmp(head, DF_MAGIC, 10) == 0 ? -1 : 0;
    if (!hdr_field(p, end, &c))
        c = b;
    // Items start on even offsets and need at least a type word; counts
    // are never negative.
    if (a < 2 || (a & 1) || a > DF_MAX_FIELD || b < 0 || c < 0 || b > 1000000000 - 1 || c > 1000000000 - 1)
        return -1;
    *recl = a;
    *maxrec = b;
    *created = c;
    return 1;
}

void df_format_hdr(char* head, int32_t recl, int32_t maxrec, int32_t created)
{
    char buf[64];
    std::memset(head, 0, DF_HDR_SZ);
    int k = std::snprintf(buf, sizeof buf, "$$HP250$$\n%6d\n%6d\n%6d\n", recl, maxrec, created);
    std::memcpy(head, buf, (size_t)(k < DF_HDR_SZ - 1 ? k : DF_HDR_SZ - 1));
}

bool df_hdr_count_fixed(const char* head, int n, int32_t recl, int32_t maxrec, int32_t created)
{
    if (n < DF_HDR_SZ || maxrec < 0 || maxrec > 999999)
        return false;
    char mine[DF_HDR_SZ];
    df_format_hdr(mine, recl, maxrec, created);
    return std::memcmp(head, mine, DF_HDR_SZ) == 0;
}

static int write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (k == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

int fcreate_hdr(const char* path, int recl, int records)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno2err(errno, ERR_NO_ACCESS);
    if (recl != 0) {
        char head[DF_HDR_SZ];
        df_format_hdr(head, recl, 0, records);
        if (write_all(fd, head, sizeof head) != 0) {
            int e = errno2err(errno, ERR_MASS_STORAGE);
            ::close(fd);
            ::unlink(path);
            return e;
        }
    }
    if (::close(fd) != 0) {
        int e = errno2err(errno, ERR_MASS_STORAGE);
        ::unlink(path);
        return e;
    }
    return 0;
}

int fpurge(const char* path)
{
    if (::unlink(path) != 0)
        return errno2err(errno, ERR_NO_ACCESS);
    return 0;
}

int fcopy(const char* src, const char* dst)
{
    int in = ::open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno2err(errno, ERR_FILE_PROTECTED);
    int out = ::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        int e = errno2err(errno, ERR_NO_ACCESS);
        ::close(in);
        return e;
    }
    char buf[1024];
    int e = 0;
    for (;;) {
        ssize_t k = ::read(in, buf, sizeof buf);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            e = errno2err(errno, ERR_MASS_STORAGE);
            break;
        }
        if (k == 0)
            break;
        if (write_all(out, buf, (size_t)k) != 0) {
            e = errno2err(errno, ERR_MASS_STORAGE);
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && !e)
        e = errno2err(errno, ERR_MASS_STORAGE);
    if (e)
        ::unlink(dst);
    return e;
}

// ---- files written whole ------------------------------------------------------
//
// The temporary file of a target is named TARGET.~HOST.PID.XXXXXX: the
// host and process that write it are in its name, so that a process
// killed while it wrote leaves a file that the next write of the same
// target knows as stale and removes. Only files of this host are judged
// (a process of another host that shares the directory cannot be asked),
// and only a regular file whose process is gone or is this very process
// (a process writes one file at a time) is removed.

// The host name as it goes into a file name: letters, digits, '-' and
// '_' kept, anything else made '_', at most 16 characters.
static const std::string& host_tag()
{
    static std::string tag;
    if (tag.empty()) {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
            std::strcpy(buf, "localhost");
        for (int i = 0; buf[i] && tag.size() < 16; i++) {
            char c = buf[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
            tag += ok ? c : '_';
        }
    }
    return tag;
}

static bool process_gone(long pid)
{
    if (pid <= 0)
        return false;
    if (pid == (long)getpid())
        return true;
    return kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of target left by processes of this host
// that no longer run.
static void remove_stale_temps(const std::string& target)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".~" + host_tag() + ".";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char* p = name + prefix.size();
        long pid = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
            pid = pid * 10 + (*p - '0');
        if (digits == 0 || *p != '.' || std::strlen(p + 1) != 6 || !process_gone(pid))
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(path.c_str());
    }
    closedir(d);
}

int safe_file::open(const char* path, int replace, int open_err)
{
    target = path;
    if (!replace && access(path, F_OK) == 0)
        return ERR_DUPLICATE_FILE;
    remove_stale_temps(target);
    tmp = target + ".~" + host_tag() + "." + std::to_string((long)getpid()) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return errno2err(errno, open_err);
    // A replaced file keeps its permissions; a new one gets the usual.
    struct stat st;
    mode_t um = umask(0);
    umask(um);
    if (replace && stat(path, &st) == 0 && S_ISREG(st.st_mode))
        fchmod(fd, st.st_mode & 07777);
    else
        fchmod(fd, 0666 & ~um);
    fp = fdopen(fd, "wb");
    if (!fp) {
        int e = errno;
        ::close(fd);
        unlink(tmp.c_str());
        return errno2err(e, open_err);
    }
    return 0;
}

int safe_file::commit(int replace)
{
    int rc = 0;
    if (std::fflush(fp) != 0 || fsync(fileno(fp)) != 0)
        rc = errno2err(errno, ERR_MEDIUM_OVERFLOW);
    if (std::fclose(fp) != 0 && !rc)
        rc = errno2err(errno, ERR_MEDIUM_OVERFLOW);
    fp = nullptr;
    if (!rc) {
        if (replace) {
            if (rename(tmp.c_str(), target.c_str()) != 0)
                rc = errno2err(errno, ERR_MASS_STORAGE);
        } else if (link(tmp.c_str(), target.c_str()) != 0) {
            // A file system without hard links: the name is taken
            // unless it exists by now.
            int e = errno;
            if (e == EPERM || e == ENOTSUP || e == ENOSYS || e == EXDEV || e == EMLINK) {
                if (access(target.c_str(), F_OK) == 0)
                    rc = ERR_DUPLICATE_FILE;
                else if (rename(tmp.c_str(), target.c_str()) != 0)
                    rc = errno2err(errno, ERR_MASS_STORAGE);
            } else {
                rc = errno2err(e, ERR_MASS_STORAGE);
            }
        }
    }
    unlink(tmp.c_str());
    return rc;
}

void safe_file::abandon()
{
    if (fp)
        std::fclose(fp);
    fp = nullptr;
    if (!tmp.empty())
        unlink(tmp.c_str());
}
