// The record of what the platform layer asks of the layers above it.
#include "platform.h"

#include <cstdio>
#include <cstdlib>

platform_callbacks platform = {};

void platform_fatal(int status, const char* text)
{
    if (platform.fatal)
        platform.fatal(status, text);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    std::exit(status);
}
