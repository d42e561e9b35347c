// Number texts and packed values from outside (program files, data files,
// input) never crash the decimal library, and what it accepts is a
// well-formed value that survives its own text and packed forms.
#include "dec.h"
#include "decmath.h"
#include "modinit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void well_formed(const DEC& d)
{
    if (d.dec_sign == DEC_NULL_SIGN) return;
    if (d.dec_sign > 1 || d.dec_ndgts > 8) abort();
    if (d.dec_exp < DEC_MIN_EXP || d.dec_exp > DEC_MAX_EXP) abort();
    for (int i = 0; i < d.dec_ndgts; i++)
        if (d.dec_dgts[i] > 99) abort();
    if (d.dec_ndgts && (d.dec_dgts[0] == 0 || d.dec_dgts[d.dec_ndgts - 1] == 0)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    if (size > 4096) return 0;
    DEC d;
    int rc = deccvasc((const char*)data, (int)size, &d);
    if (rc == 0 && !dec_is_null(&d)) {
        well_formed(d);
        // sixteen digits hold every DEC exactly
        char buf[64];
        m_to_text(&d, 16, buf);
        DEC back;
        if (m_from_text(buf, (int)strlen(buf), &back) != 0 || deccmp(&d, &back) != 0) abort();
        DEC s;
        decsub(&d, &d, &s);
        if (s.dec_ndgts != 0) abort();
        uint8_t p[8];
        m_to_packed(&d, p, 8);
        DEC u;
        if (dec_from_packed(p, 8, &u) != 0) abort();
        well_formed(u);
    }
    DEC m;
    m_from_text((const char*)data, (int)size, &m);
    well_formed(m);
    if (size >= 8) {
        DEC u;
        if (dec_from_packed(data, 8, &u) == 0) {
            well_formed(u);
            DEC r;
            decmul(&u, &u, &r);
            decdiv(&u, &u, &r);
            decadd(&u, &u, &r);
        }
    }
    return 0;
}
