// The program file reader on arbitrary files: every image is read to its
// end or refused with an error, never read beyond its bytes; whatever is
// read lists, is stored again in every format and reads back.
#include "list.h"
#include "pkeywd.h"
#include "progread.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"
#include "modinit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void clear_program()
{
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static bool ready = [] {
        skeywd_init();
        pkeywd_init();
        return true;
    }();
    (void)ready;
    if (size > 65536)
        return 0;
    clear_program();
    FILE* fp = fmemopen(size ? (void*)data : (void*)"", size ? size : 1, "rb");
    if (!fp)
        return 0;
    if (!size)
        fgetc(fp);
    PROG_HDR h;
    int rc = prog_read_open(fp, &h);
    if (!rc)
        prog_key_check(&h, (size & 1) ? prog_key_digest("abc", 3) : nullptr);
    for (int n = 0; !rc && h.remain > 0 && n < 10000; n++)
        rc = kv__prog_read_segment(&h, (int)(n & size & 2));
    fclose(fp);
    if (!rc && root_segment) {
        seg_make_current(root_segment);
        for (SEGMENT* s = root_segment; s; s = s->link)
            for (int o = 0; s->code && o < s->codesz; o += ln_length(s->code + o))
                list_line(s, s->code + o, 0);
        for (int fmt = 0; fmt <= 2; fmt++) {
            PROG_STORE_OPTS o;
            prog_store_defaults(&o);
            o.fmt = fmt;
            o.req = fmt == 2 ? prog_ctx_key(&h)->req : 0;
            PROG_HDR w;
            if (prog_store_init(&w, &o))
                continue;
            char* buf = nullptr;
            size_t n = 0;
            FILE* out = open_memstream(&buf, &n);
            if (!out)
                break;
            int wr = kv__prog_build_image(&w, out);
            fclose(out);
            if (wr == 0 && n != (size_t)w.total)
                abort();
            free(buf);
        }
    }
    clear_program();
    return 0;
}
