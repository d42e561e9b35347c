// Feeds random item bytes and texts through the item value codec: every
// reader, writer and text conversion must stay inside its buffers and
// give 0, 1 or -1; values read from an item must write back into an item
// of the same size.
#include "typeutils.h"
#include "modinit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void check(int r)
{
    if (r < -1 || r > 1)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    if (size < 2)
        return 0;
    int sel = data[0];
    int out_size = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    int n = (int)(size > 200 ? 200 : size);
    if (n < 1)
        return 0;
    std::vector<uint8_t> item(data, data + n);
    const char* text = (const char*)data;
    std::vector<char> buf((size_t)out_size);
    std::vector<uint8_t> out((size_t)n);
    DEC d;
    int32_t v;

    check(tu_int_to_str(item.data(), n, buf.data(), out_size));
    check(tu_uint_to_str(item.data(), n, buf.data(), out_size));
    check(tu_real_to_str(item.data(), n, buf.data(), out_size));
    check(tu_packed_to_str(item.data(), n, buf.data(), out_size));
    check(tu_zoned_to_str(item.data(), n, buf.data(), out_size));
    check(tu_bin_to_hex(item.data(), n, buf.data(), out_size));
    int m = 1 + sel % n;  // item size for the text readers
    int end = 0;
    check(tu_str_to_int(text, n, out.data(), m, &end));
    check(tu_str_to_uint(text, n, out.data(), m, &end));
    check(tu_str_to_real(text, n, out.data(), m, &end));
    check(tu_str_to_packed(text, n, out.data(), m, &end));
    check(tu_str_to_zoned(text, n, out.data(), m, &end));
    check(tu_hex_to_bin(text, n, out.data(), m, &end));
    if (end < 0 || end > n)
        std::abort();

    if (n <= 4) {
        check(cv_signed_int_to_ival(item.data(), n, &v));
        check(cv_ival_to_signed_int(v, out.data(), n));
    }
    if (n <= 3) {
        check(cv_unsigned_int_to_ival(item.data(), n, &v));
        check(cv_ival_to_unsigned_int(v, out.data(), n));
    }
    if (n <= 5 && cv_packed_to_ival(item.data(), n, &v) == 0 && cv_ival_to_packed(v, out.data(), n) != 0)
        std::abort();
    if (n <= 9 && cv_zoned_to_ival(item.data(), n, &v) == 0 && cv_ival_to_zoned(v, out.data(), n) != 0)
        std::abort();
    // Decimal readers and writers; a value read from an item of up to 8
    // bytes (exact in 16 digits) fits an item of the same size again.
    if (cv_signed_int_to_real(item.data(), n, &d) == 0) {
        int r = cv_real_to_signed_int(&d, out.data(), n);
        if (n <= 6 && r != 0)
            std::abort();
    }
    if (cv_unsigned_int_to_real(item.data(), n, &d) == 0) {
        int r = cv_real_to_unsigned_int(&d, out.data(), n);
        if (n <= 6 && r != 0)
            std::abort();
    }
    if (cv_packed_to_real(item.data(), n, &d) == 0)
        check(cv_real_to_packed(&d, out.data(), n));
    if (cv_zoned_to_real(item.data(), n, &d) == 0)
        check(cv_real_to_zoned(&d, out.data(), n));
    return 0;
}
