// Starting a helper command with its standard streams on our pipes.
#pragma once

#include <sys/types.h>

// One descriptor the child gets: from (ours) becomes to (0, 1 or 2).
struct spawn_dup {
    int from;
    int to;
};

// Starts file, searched along PATH, with argv and the current environment.
// The child sees each from descriptor as its to descriptor; every other
// descriptor of ours is close-on-exec and so stays out of it. The child
// gets the default disposition of SIGPIPE back (we ignore it), so a
// command writing into a pipe nobody reads ends as it would from a shell.
// Returns 0 and sets *pid, or the errno value of the failure.
int spawn_command(const char* file, char* const argv[], const spawn_dup* dups, int ndups,
                  pid_t* pid);
