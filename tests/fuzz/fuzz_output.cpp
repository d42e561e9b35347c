// Output requests of any mode, length, flag and bytes, on a screen with
// form lines and on a printer with a width and margin, never crash the
// handlers, never leave the cursor outside what the buffer can hold and
// never corrupt the buffer's ring of lines.
#include "crthnd.h"
#include "device.h"
#include "output.h"
#include "screen.h"
#include "modinit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void check_ring()
{
    int n = 0;
    scr_line* hp = curbp->b_linep;
    bool dot_seen = curbp->b_dotp == hp;
    for (scr_line* lp = hp->l_fp; lp != hp; lp = lp->l_fp) {
        if (lp->l_fp->l_bp != lp || lp->l_used > lp->l_size)
            abort();
        if (lp == curbp->b_dotp)
            dot_seen = true;
        if (++n > 100000)
            abort();
    }
    if (!dot_seen || curbp->b_doto < 0 || curbp->b_doto > LINE_MAX_CELLS)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static bool ready = [] {
        prt_target t{0, SC_INTERNAL, nullptr, 0, PRT_NOOPT, PRT_NOOPT, 0};
        set_printer(SC_PRINTER_IS, &t);
        return true;
    }();
    (void)ready;
    if (size < 2 || size > 8192)
        return 0;
    scr_buffer* bp = buf_create();
    curbp = bp;
    bp->w_nrows = 24;
    crthnd_reset();
    crthnd_width = (data[0] & 1) ? -1 : 20 + data[0] % 60;
    PSTAT_INTERNAL->width = (data[1] & 1) ? -1 : 20 + data[1] % 100;
    PSTAT_INTERNAL->margin = data[1] % 7;
    size_t i = 2;
    while (i + 3 <= size) {
        int op = data[i], len = data[i + 1], extra = data[i + 2];
        i += 3;
        int mode = op & 7;
        int flag = (op >> 3) & 1;
        int wrap = (op >> 4) & 1;
        if ((op >> 5) == 7) {
            // A protected form line with an output field of `len % 30` cells.
            if (bp->b_dotp == bp->b_linep)
                bp->b_doto = 0;
            for (int k = 0; k < 40; k++)
                ln_put_char(' ');
            scr_line* lp = bp->b_dotp;
            if (lp != bp->b_linep) {
                for (int k = extra % 10; k < extra % 10 + len % 30 && k < lp->l_used; k++)
                    lp->l_text[k] |= CF_OUTPUT;
                lp->l_flags = LF_PROTECTED;
            }
            bp->b_doto = 0;
            continue;
        }
        if (mode == OM_SPA || mode == OM_TAB) {
            output(nullptr, len * (extra % 3 + 1), (op & 0x20) ? SC_PRINTER_IS : CRT, mode, 0, flag);
            continue;
        }
        if ((size_t)len > size - i)
            len = (int)(size - i);
        const char* text = (const char*)data + i;
        i += len;
        if (op & 0x40)
            out_message(text, (op & 0x80) ? -len : len);
        else
            output(text, len, (op & 0x20) ? SC_PRINTER_IS : CRT, mode, wrap, flag);
        check_ring();
    }
    check_ring();
    buf_clear(bp);
    std::free(bp->b_linep);
    std::free(bp);
    curbp = nullptr;
    return 0;
}
