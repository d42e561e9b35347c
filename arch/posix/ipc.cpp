// Shared memory, events and helper processes over memfd, eventfd and pidfd.
#include "ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

int ipc_shm_create(size_t size, ipc_shm* out)
{
    int fd = (int)::memfd_create("corvanta-dll", MFD_CLOEXEC);
    if (fd < 0)
        return errno;
    if (::ftruncate(fd, (off_t)size) != 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    void* a = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (a == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        return e;
    }
    out->fd = fd;
    out->addr = a;
    out->size = size;
    return 0;
}

void ipc_shm_close(ipc_shm* shm)
{
    if (shm->addr)
        ::munmap(shm->addr, shm->size);
    if (shm->fd >= 0)
        ::close(shm->fd);
    shm->addr = nullptr;
    shm->fd = -1;
    shm->size = 0;
}

int ipc_event_create(int* fd)
{
    *fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return *fd < 0 ? errno : 0;
}

int ipc_event_signal(int fd)
{
    uint64_t one = 1;
    for (;;) {
        if (::write(fd, &one, sizeof one) == (ssize_t)sizeof one)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int ipc_event_reset(int fd)
{
    uint64_t v;
    for (;;) {
        if (::read(fd, &v, sizeof v) == (ssize_t)sizeof v || errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

void ipc_event_close(int* fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

// Between fork and exec only async-signal-safe calls are made: the parent
// may have other threads holding locks.
int ipc_spawn(const char* path, char* const argv[], const int* keep, int nkeep, ipc_proc* out)
{
    pid_t parent = ::getpid();
    // Signals stay blocked until the child has dropped our handlers, so that
    // none of them can run in the child.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return e;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (null > 2)
                ::close(null);
        }
        for (int i = 0; i < nkeep; i++) {
            int fl = ::fcntl(keep[i], F_GETFD);
            if (fl >= 0)
                ::fcntl(keep[i], F_SETFD, fl & ~FD_CLOEXEC);
        }
        struct sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; s++)
            ::sigaction(s, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(path, argv);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    out->pid = pid;
    out->pidfd = (int)::syscall(SYS_pidfd_open, pid, 0);
    if (out->pidfd >= 0)
        ::fcntl(out->pidfd, F_SETFD, FD_CLOEXEC);
    return 0;
}

static bool proc_gone(const ipc_proc* p)
{
    int st;
    pid_t r = ::waitpid(p->pid, &st, WNOHANG);
    if (r == 0)
        return false;
    // Collected now (r == pid) or already (ECHILD): either way it is gone.
    // A collected pid is remembered as gone by the caller's release.
    return true;
}

int ipc_wait_event_or_exit(int efd, const ipc_proc* p)
{
    for (;;) {
        struct pollfd fds[2];
        fds[0] = {efd, POLLIN, 0};
        int n = 1;
        if (p->pidfd >= 0) {
            fds[1] = {p->pidfd, POLLIN, 0};
            n = 2;
        }
        // Without a process descriptor the process is looked at a few
        // times a second.
        int rc = ::poll(fds, (nfds_t)n, p->pidfd >= 0 ? -1 : 50);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[0].revents & POLLIN) {
            ipc_event_reset(efd);
            return 1;
        }
        if (n == 2 && fds[1].revents)
            return 0;
        if (n == 1 && proc_gone(p))
            return 0;
    }
}

// Waits up to ms milliseconds for the process to end; true when it has.
static bool reaped_within(pid_t pid, int ms)
{
    for (int waited = 0;; waited += 5) {
        int st;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r != 0)
            return true;  // collected, or no longer our child
        if (waited >= ms)
            return false;
        struct timespec ts = {0, 5 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

void ipc_proc_release(ipc_proc* p, bool end)
{
    if (p->pid > 0) {
        if (!end) {
            int st;
            ::waitpid(p->pid, &st, 0);
        } else if (!reaped_within(p->pid, 500)) {
            // The process was asked to end and has not: it is made to.
            ::kill(p->pid, SIGTERM);
            if (!reaped_within(p->pid, 500)) {
                ::kill(p->pid, SIGKILL);
                int st;
                ::waitpid(p->pid, &st, 0);
            }
        }
    }
    if (p->pidfd >= 0)
        ::close(p->pidfd);
    p->pid = -1;
    p->pidfd = -1;
}
