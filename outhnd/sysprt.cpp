// System print spooler back end.
//
// A job runs "lp [-d printer]" directly (never through a shell: the printer
// name is one argument and cannot change the command) and feeds it the bytes
// on a pipe. lp queues the job when its input ends; its exit status tells
// whether the job was accepted.
#include "sysprt.h"
#include "errcodes.h"
#include "procspawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>


struct sysprt_job {
    int fd;     // write end of lp's standard input
    pid_t pid;
};

// "%s: %s [%u]\n": the text, the system message of the code, the code.
static void sysprt_msg(const char* text, int code)
{
    std::fprintf(stderr, "%s: %s [%u]\n", text, std::strerror(code), (unsigned)code);
    std::fflush(stderr);
}

int sysprt_default(char* buf, int size)
{
    // lp's own default destination: LPDEST, then PRINTER, as lp reads them.
    const char* v = std::getenv("LPDEST");
    if (!v || !*v)
        v = std::getenv("PRINTER");
    if (!v || !*v) {
        if (size > 0)
            buf[0] = '\0';
        return 0;
    }
    if ((int)std::strlen(v) >= size) {
        std::fprintf(stderr, "Unable to obtain default printer [4]\n");
        return ERR_NO_DEVICE;
    }
    std::snprintf(buf, size, "%s", v);
    return 0;
}

int sysprt_open(const char* name, sysprt_job** job)
{
    *job = nullptr;
    char dest[256];
    if (!name || !*name || strcasecmp(name, "default") == 0) {
        int e = sysprt_default(dest, sizeof dest);
        if (e)
            return e;
    } else {
        std::snprintf(dest, sizeof dest, "%s", name);
    }
    std::signal(SIGPIPE, SIG_IGN);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        sysprt_msg("Unable to open printer", errno);
        return ERR_NO_DEVICE;
    }
    char lp[] = "lp";
    char opt_d[] = "-d";
    char* argv[4] = {lp, nullptr, nullptr, nullptr};
    if (dest[0]) {
        argv[1] = opt_d;
        argv[2] = dest;
    }
    spawn_dup in = {fds[0], 0};
    pid_t pid;
    int rc = spawn_command("lp", argv, &in, 1, &pid);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        sysprt_msg("Unable to open printer", rc);
        return ERR_NO_DEVICE;
    }
    *job = new sysprt_job{fds[1], pid};
    return 0;
}

int sysprt_write(sysprt_job* job, const unsigned char* data, int len)
{
    if (!job)
        return ERR_PRINTER_PIPE;
    while (len > 0) {
        ssize_t n = write(job->fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            sysprt_msg("Unable to write to printer", errno);
            return ERR_PRINTER_PIPE;
        }
        data += n;
        len -= (int)n;
    }
    return 0;
}

int sysprt_close(sysprt_job* job)
{
    if (!job)
        return 0;
    int rc = 0;
    if (close(job->fd) != 0) {
        sysprt_msg("Unable to end job", errno);
        rc = ERR_PRINTER_PIPE;
    }
    int st;
    pid_t r;
    do
        r = waitpid(job->pid, &st, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        sysprt_msg("Unable to close printer", errno);
        rc = ERR_PRINTER_PIPE;
    } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "Unable to end job: lp failed [%d]\n",
                     WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        std::fflush(stderr);
        rc = rc ? rc : 133;
    }
    delete job;
    return rc;
}
