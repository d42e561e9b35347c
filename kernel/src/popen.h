// Pipes to commands: a buffered stream on a pipe to or from a command run
// through the command shell, and the command's exit code when it is closed.
#pragma once

#include <cstdio>

// Starts command through the shell with a pipe on its standard input (mode
// "w") or standard output (mode "r"); a 'b' after the letter asks for a
// binary stream (the same thing here). flags bit 0 also connects the
// command's standard error stream in "r" mode. Returns the parent's stream,
// or null with errno set: EINVAL for a missing command or bad mode, ENOSPC
// when the pipe or the process cannot be made.
FILE* x_popen(const char* command, const char* mode, int flags);
FILE* x_popen_std(const char* command, const char* mode);

// Closes a stream made by x_popen, waits for the command and returns its
// exit code (128 + the signal number when a signal ended it). -1 with errno
// ECHILD when waiting fails, EINVAL when fp did not come from x_popen.
int x_pclose(FILE* fp);

// The shell that x_popen runs: the "Shell" setting, else $SHELL when set and
// not empty, else /bin/sh. Written into buf (size bytes).
void x_popen_shell(char* buf, size_t size);
