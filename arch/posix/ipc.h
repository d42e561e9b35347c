// Shared memory, events and helper processes for the DLL hosts.
//
// A shared block is an anonymous memory file (memfd) mapped into this
// process; a helper process inherits its descriptor and maps it too. An
// event is an eventfd used as an auto-reset event: signalling adds to its
// counter, and the waiter that sees it resets it by reading. A started
// process is watched through a process descriptor, so a wait for an event
// also ends when the process is gone.
//
// Every call returns 0 on success or an errno value; none of them prints.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct ipc_shm {
    int fd = -1;
    void* addr = nullptr;
    size_t size = 0;
};

// A shared block of size bytes, zero-filled, close-on-exec.
int ipc_shm_create(size_t size, ipc_shm* out);
void ipc_shm_close(ipc_shm* shm);

// An auto-reset event (close-on-exec); *fd is -1 after a failure.
int ipc_event_create(int* fd);
int ipc_event_signal(int fd);
// Clears the event without waiting.
int ipc_event_reset(int fd);
void ipc_event_close(int* fd);

struct ipc_proc {
    pid_t pid = -1;
    int pidfd = -1;  // -1 where the kernel has no process descriptors
};

// Starts path with argv in a session of its own, with its standard input
// and output on /dev/null and the descriptors in keep (and the standard
// error stream) inherited; every other descriptor of ours stays closed to
// it. The child is ended with SIGTERM should this process die first.
int ipc_spawn(const char* path, char* const argv[], const int* keep, int nkeep, ipc_proc* out);

// Waits without time limit until the event is signalled (1) or the process
// has ended (0); -1 with errno set when the wait itself fails. A signalled
// event is reset.
int ipc_wait_event_or_exit(int efd, const ipc_proc* p);

// Collects an ended process and closes its descriptor. With end set the
// process has been asked to end: it gets half a second, then SIGTERM, then
// SIGKILL.
void ipc_proc_release(ipc_proc* p, bool end);
