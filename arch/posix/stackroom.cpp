// The room left on the interpreter thread's stack.
#include "stackroom.h"

#include <pthread.h>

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

void stack_limit_init()
{
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0)
        return;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&a, &low, &size);
    pthread_attr_destroy(&a);
    if (rc != 0 || !low || size == 0)
        return;
    // For the main thread this is its resource limit (or the room up to
    // the next mapping), into which the stack grows on demand.
    const char* here = (const char*)__builtin_frame_address(0);
    const char* end = (const char*)low;
    if (here <= end)
        return;
    // A small stack keeps half of what is left for the error.
    size_t left = (size_t)(here - end);
    size_t reserve = RESERVE < left / 2 ? RESERVE : left / 2;
    stack_limit = end + reserve;
}
