// The room left on the interpreter thread's stack.
#include "stackroom.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

const char* stack_limit = nullptr;

// What reporting an error takes from the deepest frame: the error
// routine, the screen update, the unwinding to the statement frame and the
// termination routine's message. The sanitizer's frames are several times
// larger.
#if defined(__SANITIZE_ADDRESS__)
static const size_t RESERVE = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
static const size_t RESERVE = 1024 * 1024;
#else
static const size_t RESERVE = 256 * 1024;
#endif
#else
static const size_t RESERVE = 256 * 1024;
#endif

// The lowest address of the main thread's stack as the C library reports
// it, worked out without reading the process's memory map: the stack's
// mapping ends just above the executable's name the kernel put at its very
// top, and it may grow down to the resource limit below that end. The C
// library takes the stack to start at the page above its recorded entry
// address and gives it the limit less what lies above that page, in whole
// pages. Null when the figures do not show that layout (a loader that
// placed the strings elsewhere) or when the limit is unlimited or so large
// that the room might end at another mapping first: the caller asks the C
// library then.
extern "C" void* __libc_stack_end;

const char* stack_low_from_limit()
{
    const char* here = (const char*)__builtin_frame_address(0);
    rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > (rlim_t)1 << 30)
        return nullptr;
    const char* fn = (const char*)getauxval(AT_EXECFN);
    uintptr_t entry = (uintptr_t)__libc_stack_end;
    if (!fn || !entry)
        return nullptr;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t to = (uintptr_t)fn + strlen(fn) + 1 + sizeof(void*);
    uintptr_t start = (entry & -page) + page;
    if (to % page != 0 || to < start || (uintptr_t)here >= entry || to - start >= rl.rlim_cur)
        return nullptr;
    uintptr_t size = (rl.rlim_cur - (to - start)) & -page;
    if (size > start)
        return nullptr;
    return (const char*)(start - size);
}

const char* stack_low_reported()
{
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0)
        return nullptr;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&a, &low, &size);
    pthread_attr_destroy(&a);
    if (rc != 0 || !low || size == 0)
        return nullptr;
    return (const char*)low;
}

void stack_limit_init()
{
    // For the main thread the end is its resource limit (or the room up to
    // the next mapping), into which the stack grows on demand.
    const char* end = getpid() == gettid() ? stack_low_from_limit() : nullptr;
    if (!end)
        end = stack_low_reported();
    const char* here = (const char*)__builtin_frame_address(0);
    if (!end || here <= end)
        return;
    // A small stack keeps half of what is left for the error.
    size_t left = (size_t)(here - end);
    size_t reserve = RESERVE < left / 2 ? RESERVE : left / 2;
    stack_limit = end + reserve;
}
