// The lister on arbitrary token code: any line of any words against any
// symbol table lists as text or as an error line, never beyond its buffers
// and never through a failed internal check.
#include "list.h"
#include "pkeywd.h"
#include "progseg.h"
#include "skeywd.h"
#include "modinit.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static bool ready = [] {
        skeywd_init();
        pkeywd_init();
        return true;
    }();
    (void)ready;
    if (size < 4 || size > 2048)
        return 0;
    size_t nwords = (size - 2) / 2;
    auto word = [&](size_t i) { return (uint16_t)(data[2 + 2 * i] << 8 | data[3 + 2 * i]); };
    // The first byte splits the words between the symbol table and the line;
    // the second chooses the segment's flags and character set.
    size_t nsym = data[0] % (nwords + 1);
    std::vector<uint16_t> sym(nsym + 1), code(nwords - nsym + 2);
    for (size_t i = 0; i < nsym; i++)
        sym[i] = word(i);
    for (size_t i = nsym; i < nwords; i++)
        code[i - nsym] = word(i);
    SEGMENT seg{};
    seg.magic = SEGMENT_MAGIC;
    seg.symtab = sym.data();
    seg.symsz = (int32_t)nsym;
    seg.code = code.data();
    seg.codesz = (int32_t)(nwords - nsym);
    seg.flags = data[1] & 3;
    seg.charset = (data[1] >> 2) % 3 - 1;
    if (seg.codesz < 2)
        return 0;
    const char* t = list_line(&seg, code.data(), (data[1] >> 4) & 7);
    if (std::strlen(t) >= (size_t)LBUF_SIZE)
        __builtin_trap();
    return 0;
}
