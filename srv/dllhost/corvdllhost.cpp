// corvdllhost: runs the functions of one shared library for corvcore.
//
//   corvdllhost BLOCK-FD LIBRARY
//
// corvcore starts one host per LOAD DLL, passing the descriptor of the
// shared block (see corvdll.h) and the library to load. The host waits on
// the block's DLL event for calls and on its exit event for the end; each
// call runs the library's corvdll_call, stores the result in the block and
// signals the parent event. Nothing here trusts the block beyond its size.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvdll.h"

namespace {

int exit_ev = -1, parent_ev = -1, dll_ev = -1;

void signal_event(int fd)
{
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Waits for the DLL event (1) or the exit event (0).
int wait_call()
{
    for (;;) {
        struct pollfd fds[2] = {{dll_ev, POLLIN, 0}, {exit_ev, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            return 0;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            if (::read(dll_ev, &v, sizeof v) < 0 && errno != EAGAIN)
                return 0;
            return 1;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return 0;
    }
}

// The callback data goes after the argument data (the data offset when the
// call started), aligned to a word.
uint32_t call_data_end = 0;

int callback(corvdll_ctx* c, int code, const char* text, int32_t len)
{
    uint32_t n = len < 0 ? (uint32_t)(-(int64_t)len) : (uint32_t)len;
    uint32_t at = (call_data_end + 3) & ~3u;
    if (at < CORVDLL_HDR || at > c->size || c->size - at < 4 || c->size - at - 4 < n)
        return -1;
    std::memcpy(c->block + at, &len, 4);
    if (n)
        std::memcpy(c->block + at + 4, text, n);
    corvdll_put(c, 40, at);
    corvdll_put(c, 44, (uint32_t)code);
    signal_event(parent_ev);
    if (!wait_call())
        std::_Exit(0);
    corvdll_put(c, 40, call_data_end);
    return (int)corvdll_get(c, 32);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: corvdllhost BLOCK-FD LIBRARY\n");
        return 2;
    }
    char* end = nullptr;
    long fd = std::strtol(argv[1], &end, 10);
    struct stat st;
    if (!end || *end || fd < 0 || fd > 1 << 20 || ::fstat((int)fd, &st) != 0 || st.st_size < 76) {
        std::fprintf(stderr, "corvdllhost: bad block descriptor %s\n", argv[1]);
        return 2;
    }
    corvdll_ctx ctx;
    ctx.size = (uint32_t)st.st_size;
    void* a = ::mmap(nullptr, ctx.size, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    if (a == MAP_FAILED) {
        std::perror("corvdllhost: mmap");
        return 2;
    }
    ctx.block = (unsigned char*)a;
    ctx.callback = callback;
    if (std::memcmp(ctx.block, "KV.DLL\0\0", 8) != 0 || corvdll_get(&ctx, 8) != 0x0101 ||
        corvdll_get(&ctx, 36) != ctx.size) {
        std::fprintf(stderr, "corvdllhost: not a DLL block\n");
        return 2;
    }
    exit_ev = (int)corvdll_get(&ctx, 16);
    parent_ev = (int)corvdll_get(&ctx, 20);
    dll_ev = (int)corvdll_get(&ctx, 24);
    void* lib = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "corvdllhost: %s\n", ::dlerror());
        return 3;
    }
    auto entry = (int (*)(corvdll_ctx*))::dlsym(lib, "corvdll_call");
    if (!entry) {
        std::fprintf(stderr, "corvdllhost: %s has no corvdll_call\n", argv[2]);
        return 3;
    }
    while (wait_call()) {
        call_data_end = corvdll_get(&ctx, 40);
        int rc = entry(&ctx);
        corvdll_put(&ctx, 44, 0);
        corvdll_put(&ctx, 32, (uint32_t)rc);
        signal_event(parent_ev);
    }
    return 0;
}
