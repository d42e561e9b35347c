// Pipes to commands.
//
// The command runs as "<shell> -c <command>" with the command as one
// argument, so nothing is quoted and the shell sees exactly the text given.
// SIGPIPE is ignored once for the process: a command that exits before it
// has read its input makes our writes fail with EPIPE, which the printer
// handler turns into its broken-pipe error, instead of killing the process.
#include "popen.h"
#include "device.h"
#include "dfbuf.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gdebug.h"
#include "registry.h"
#include "procspawn.h"


struct POPEN_ENT {
    FILE* fp;   // null: free entry
    pid_t pid;
};

static std::vector<POPEN_ENT> popen_tab;

void x_popen_shell(char* buf, size_t size)
{
    if (size == 0)
        return;
    if (reg_query_value(nullptr, "Shell", buf, size) > 0)
        return;
    const char* sh = std::getenv("SHELL");
    if (!sh || !*sh)
        sh = "/bin/sh";
    std::snprintf(buf, size, "%s", sh);
}

static void ignore_sigpipe()
{
    static bool done = false;
    if (!done) {
        std::signal(SIGPIPE, SIG_IGN);
        done = true;
    }
}

FILE* x_popen(const char* command, const char* mode, int flags)
{
    if (!command || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
        errno = EINVAL;
        return nullptr;
    }
    ignore_sigpipe();
    bool rd = mode[0] == 'r';

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        errno = ENOSPC;
        return nullptr;
    }
    int parent_end = rd ? fds[0] : fds[1];
    int child_end = rd ? fds[1] : fds[0];

    char shell[1024];
    x_popen_shell(shell, sizeof shell);
    gdebug_printf('K', 3, "x_popen() command=[%s]", command);

    // The child's end becomes its standard input or output (and with flag 1
    // of a reading pipe its error output too); the command gets the default
    // disposition of SIGPIPE back, so a writer such as "yes" ends when we
    // stop reading.
    spawn_dup dups[2] = {{child_end, rd ? 1 : 0}, {child_end, 2}};
    int ndups = rd && (flags & 1) ? 2 : 1;

    char arg_c[] = "-c";
    std::vector<char> cmd(command, command + std::strlen(command) + 1);
    char* argv[] = {shell, arg_c, cmd.data(), nullptr};
    pid_t pid;
    dev_flush_spools();  // the command may read what the program spooled
    dfb_settle_all();    // and the data files, by name, at their lengths
    int rc = spawn_command(shell, argv, dups, ndups, &pid);
    close(child_end);
    if (rc != 0) {
        gdebug_printf('K', 2, "failed to create process, command=[%s] errno %u: %s", command,
                  (unsigned)rc, std::strerror(rc));
        close(parent_end);
        errno = ENOSPC;
        return nullptr;
    }

    FILE* fp = fdopen(parent_end, rd ? "r" : "w");
    if (!fp) {
        close(parent_end);
        int st;
        waitpid(pid, &st, 0);
        errno = ENOSPC;
        return nullptr;
    }
    for (auto& e : popen_tab)
        if (!e.fp) {
            e = {fp, pid};
            return fp;
        }
    popen_tab.push_back({fp, pid});
    return fp;
}

FILE* x_popen_std(const char* command, const char* mode)
{
    return x_popen(command, mode, 0);
}

int x_pclose(FILE* fp)
{
    POPEN_ENT* ent = nullptr;
    if (fp)
        for (auto& e : popen_tab)
            if (e.fp == fp) {
                ent = &e;
                break;
            }
    if (!ent) {
        errno = EINVAL;
        return -1;
    }
    pid_t pid = ent->pid;
    ent->fp = nullptr;
    std::fclose(fp);
    int st;
    pid_t r;
    do
        r = waitpid(pid, &st, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        errno = ECHILD;
        return -1;
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    errno = ECHILD;
    return -1;
}
