// Starting a helper command (see procspawn.h).
#include "procspawn.h"

#include <csignal>
#include <spawn.h>

// Turns the descriptor pairs and the signal reset into posix_spawn settings, starts the command
// and hands back posix_spawnp's result.
extern char** environ;

int spawn_command(const char* file, char* const argv[], const spawn_dup* dups, int ndups,
                  pid_t* pid)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child applies these in array order, so a later from equal to an earlier to means the
    // replaced descriptor.
    for (int i = 0; i < ndups; i++)
        posix_spawn_file_actions_adddup2(&fa, dups[i].from, dups[i].to);
    posix_spawnattr_t sa;
    posix_spawnattr_init(&sa);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&sa, &def);
    posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawnp(pid, file, &fa, &sa, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&sa);
    return rc;
}
