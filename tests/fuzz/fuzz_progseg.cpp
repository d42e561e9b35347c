// Segments from arbitrary words: whatever passes the structure check must
// name, list, search, edit and dump without a failed internal check.
#include "progseg.h"
#include "segment.h"
#include "jmpframe.h"
#include "modinit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    if (size < 2)
        return 0;
    size_t nwords = (size - 2) / 2;
    size_t ncode = ((size_t)data[0] << 8 | data[1]) % (nwords + 1);
    if (nwords > 4096)
        return 0;
    const uint8_t* p = data + 2;
    auto word = [&](size_t i) { return (uint16_t)(p[2 * i] << 8 | p[2 * i + 1]); };

    SEGMENT* m = seg_new(nullptr);
    SEGMENT* s = seg_new(nullptr);
    if (!m || !s)
        return 0;
    seg_make_current(m);
    s->codesz = s->codemax = (int32_t)ncode;
    s->symsz = (int32_t)(nwords - ncode);
    s->symmax = (uint32_t)s->symsz;
    s->code = (uint16_t*)std::malloc(ncode * 2 + 2);
    s->symtab = (uint16_t*)std::malloc((nwords - ncode) * 2 + 2);
    for (size_t i = 0; i < ncode; i++)
        s->code[i] = word(i);
    for (size_t i = ncode; i < nwords; i++)
        s->symtab[i - ncode] = word(i);

    if (seg_verify(s) == 0) {
        char buf[64];
        segname(s);
        for (int ofs = 0; ofs < s->symsz; ofs += sym_len(s->symtab[ofs + 1]))
            symid_to_text(s, make_symid(ofs), buf);
        uint16_t* line;
        SEGMENT* f;
        for (int ln = 0; ln < 40000; ln += 997) {
            seg_find_line(s, ln, &line);
            prog_find_line(ln, &f, &line, ln & 1);
        }
        FILE* keep = stderr;
        stderr = std::fopen("/dev/null", "w");
        dump_segments("fuzz");
        std::fclose(stderr);
        stderr = keep;
        jmp_frame fr("fuzz");
        jmp_save save(cur_jmp, &fr);
        uint32_t h = s->handle;
        frame_run(fr, [&] {
            // Delete the second line while there is one, then the first;
            // the emptied segment goes away with the last clean delete.
            while (seg_from_handle(h) && s->codesz > 0) {
                int first = ln_length(s->code);
                del_codeln(s, first < s->codesz ? first : 0, s->codesz & 1);
            }
        });
    }
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
    return 0;
}
