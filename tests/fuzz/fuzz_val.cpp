// The number scanner of VAL on arbitrary bytes: it must give 0 with a REAL
// of at most 14 digits or 32, and read the same number back from the text
// the number formats make of it.
#include "decmath.h"
#include "kvstring.h"
#include "modinit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    if (size > 4096)
        return 0;
    DEC d;
    int rc = str_to_real(reinterpret_cast<const char*>(data), (int)size, &d);
    if (rc != 0 && rc != 32)
        abort();
    if (rc == 0) {
        DEC t = d;
        if (m_round_digits(&t, m_real_precision) || m_cmp(&t, &d) != 0)
            abort();  // more than 14 digits
        char buf[64];
        m_to_text(&d, 16, buf);
        DEC back;
        if (str_to_real(buf, (int)strlen(buf), &back) != 0 || m_cmp(&back, &d) != 0)
            abort();
    }
    return 0;
}
