// Any byte stream from a terminal decodes into valid key codes (0 to 529),
// with no key lost inside an unbounded pending sequence.
#include "keyread.h"
#include "modinit.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    key_decoder kd;
    kd_init(&kd);
    kd.utf8 = size > 0 && (data[0] & 1);
    kd_add(&kd, "\x1b[11~", 265);
    kd_add(&kd, "\x1bOw", 449);
    int out[8];
    for (size_t i = 0; i < size; i++) {
        int n = kd_feed(&kd, data[i], out);
        if (n < 0 || n > 4)
            std::abort();
        for (int k = 0; k < n; k++)
            if (out[k] < 0 || out[k] > 529)
                std::abort();
        if (kd.len < 0 || kd.len >= (int)sizeof kd.buf)
            std::abort();
    }
    int n = kd_timeout(&kd, out);
    if (n < 0 || n > 4 || kd_pending(&kd))
        std::abort();
    return 0;
}
