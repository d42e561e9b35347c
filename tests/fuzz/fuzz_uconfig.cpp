// Configuration text from arbitrary bytes: the reader reports errors but
// never crashes; whatever it accepts maps file names and search paths
// within bounds.
#include "jmpframe.h"
#include "path.h"
#include "uconfig.h"
#include "modinit.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static FILE* sink = fopen("/dev/null", "w");
    cfg_set_error_stream(sink);
    // The first line after a NUL byte, if any, is a file name to map.
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t cfg_len = nul ? (size_t)(nul - data) : size;
    const char* name = nul ? reinterpret_cast<const char*>(nul + 1) : "FILE";
    size_t name_len = nul ? size - cfg_len - 1 : 4;

    cfg_reset();
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), cfg_len ? cfg_len : 1, "r");
    if (!fp)
        return 0;
    int rc = cfg_len ? cfg_read_stream(fp) : 1;
    fclose(fp);
    if (rc < 0 || cfg_volume_count() == 0)
        return 0;
    char dir[CFG_MAP_SZ];
    // An MSI directory too long for a file specifier ends the start-up with
    // its message (msi_reset exits): nothing to go on with here.
    if (map_device("", dir, nullptr) < 0 || strlen(dir) > FSPEC_MAX)
        return 0;
    msi_reset();
    jmp_frame f("fuzz");
    jmp_save keep(cur_jmp, &f);
    char out[FNAME_SZ];
    frame_run(f, [&] { map_fname(out, name, name_len); });
    frame_run(f, [&] { map_dirname(out, name, name_len); });
    if (cfg_path())
        path_set(0, cfg_path(), strlen(cfg_path()));
    std::string n(name, strnlen(name, name_len));
    int state = 0;
    frame_run(f, [&] {
        while (path_find(out, n.c_str(), &state) == 0) {
        }
    });
    path_set(0, "", 0);
    return 0;
}
