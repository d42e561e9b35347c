// Remote debugger, interpreter side: start-up entries.
#pragma once

int rdebug_setup();
int rdebug_setup_listen();
int rdebug_setup_fd(int fd);
int rdebug_setup_addr(const char* addr);
