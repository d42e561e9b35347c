// Runs random images against a few numbers and strings: no image may crash
// or hang the formatter; refused images come back as error numbers.
#include "dec.h"
#include "decmath.h"
#include "using.h"
#include "modinit.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct feed {
    int left;
    int n;
    DEC d[3];
    size_t out;
};

int next_item(void* arg, using_item* it, int peek)
{
    feed* f = (feed*)arg;
    if (f->left <= 0)
        return 0;
    if (peek)
        return 1;
    int k = f->n++ % 4;
    f->left--;
    if (k == 3) {
        it->is_str = 1;
        it->s = "AB\x81" "CD";
        it->slen = 5;
    } else {
        it->is_str = 0;
        it->num = &f->d[k];
    }
    return 1;
}

void put_out(void* arg, const char*, int len, int)
{
    ((feed*)arg)->out += (size_t)(len > 0 ? len : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    if (size > 256)
        return 0;
    std::string img((const char*)data, size);
    // Nested repeat counts multiply; keep each run short.
    int digits = 0;
    for (char c : img)
        if (c >= '0' && c <= '9' && ++digits > 6)
            return 0;
    feed f{};
    f.left = 6;
    m_from_text("-1234.5678", 10, &f.d[0]);
    m_from_text("0", 1, &f.d[1]);
    m_from_text("9.99E20", 7, &f.d[2]);
    using_format(img.data(), (int)img.size(), next_item, put_out, &f);
    return 0;
}
