// Message catalogue files of any content open or fail, and every look-up
// in an opened one gives a text that ends inside what was loaded.
#include "msgcat.h"
#include "modinit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static std::string path = "/tmp/fuzz_msgcat." + std::to_string(getpid());
    static FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull)
        msgcat_err = devnull;
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp)
        return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    for (int mode : {MC_LOAD_ALL, MC_LOAD_LAZY}) {
        int h = msgcat_open(path.c_str(), mode);
        if (h < 0)
            continue;
        for (int set = 0; set <= 4; set++)
            for (int msg = -1; msg <= 6; msg++) {
                const char* t = msgcat_get(h, set, msg, "");
                if (!t || std::strlen(t) > size)
                    std::abort();
            }
        if (!msgcat_get(h, INT32_MIN, INT32_MAX, "") || !msgcat_get(h, INT32_MAX, INT32_MIN, ""))
            std::abort();
        msgcat_close(h);
    }
    return 0;
}
