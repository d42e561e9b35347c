// Feeds random and mutated forms files to the forms engine: loading in
// form mode, then navigation, TAB, clearing and release on what loaded.
// No file may crash or hang the loader; 999 and the like are fine.
#include "formutil.h"
#include "screen.h"
#include "modinit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static bool ready;
    if (!ready) {
        scr_cols = 80;
        scr_lines = 24;
        curbp = buf_create();
        curbp->w_nrows = 24;
        ready = true;
    }
    if (size > 1 << 18)
        return 0;
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!fp)
        return 0;
    if (form_load_stream(fp) == 0) {
        for (int kind = FU_IF; kind <= FU_OF; kind++)
            for (int action = FU_NEXT; action <= FU_ATCSR; action++)
                formutil(action, kind, FU_CSR | FU_FPTR | FU_SETCF, 1);
        form_tab(FU_IF, 1);
        form_tab(FU_OF, 0);
        form_set_ifld(1);
        form_goto_ifld(1);
        form_set_ofld(1);
        form_clear_fields();
        form_release();
    }
    std::fclose(fp);
    buf_clear(curbp);
    return 0;
}
