// Data files from outside: the header is parsed, then the string items are
// read to the end of the file or to an error, and the next item's kind is
// peeked the way TYP and SLEN do. Nothing may read past the file's bytes.
#include "exec.h"
#include "file.h"
#include "fileio.h"
#include "fileutil.h"
#include "jmpframe.h"
#include "modinit.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    if (size > 65536)
        return 0;
    FILE* fp = std::tmpfile();
    if (!fp)
        return 0;
    std::fwrite(data, 1, size, fp);
    std::rewind(fp);
    int32_t recl = 0, maxrec = 0, created = 0;
    int h = df_parse_hdr((const char*)data, (int)size, &recl, &maxrec, &created);
    if (h <= 0) {
        // Arbitrary bytes read as records of a length taken from them.
        recl = 6 + 2 * (size ? data[0] % 64 : 0);
    }
    const int slot = SYSFT_SLOTS - 1;
    sysft[slot].fp = fp;
    sysft[slot].mode = FM_READONLY;
    sysft[slot].recl = recl;
    sysft[slot].rec = sysft[slot].wrd = 0;
    jmp_frame fr("fuzz");
    {
        jmp_save keep(cur_jmp, &fr);
        frame_run(fr, [&] {
            int len;
            io_peek(slot, size & 1, &len);
            int32_t rec = 0, wrd = 0;
            char buf[512];
            for (int n = 0; n < 100000; n++)
                if (read_str_item(fp, recl, &rec, &wrd, buf, sizeof buf) < 0)
                    break;
        });
    }
    err_pending = 0;
    sysft[slot].fp = nullptr;
    std::fclose(fp);
    return 0;
}
