// Code-page map files of any content parse to a result or an error text,
// never crash, and never write outside the character tables.
#include "map.h"
#include "modinit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    scr_tables_init();
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!fp)
        return 0;
    const char* err = cpmap_parse(fp);
    std::fclose(fp);
    if (err && !*err)
        std::abort();
    for (int i = 0; i < 256; i++)
        if ((map_base_in[i] & ~0xFF) || (map_base_out[i] & ~(0xFF | MAP_ALT)))
            std::abort();
    for (int i = 0; i < 128; i++)
        if ((map_ldraw_in[i] & ~0xFF) || (map_fncs_in[i] & ~0xFF))
            std::abort();
    return 0;
}
