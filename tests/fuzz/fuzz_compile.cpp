// Feeds random and mutated source lines through the compiler: every scan
// mode and syntax, and enter_line against a small program. No input may
// crash or hang the compiler; syntax errors and raised errors are fine.
#include "codegen.h"
#include "heap.h"
#include "jmpframe.h"
#include "progseg.h"
#include "segment.h"
#include "modinit.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static void clear_program()
{
    while (root_segment && root_segment->link)
        kv__del_segment(root_segment->link);
    if (root_segment)
        kv__del_segment(root_segment);
    cur_segment = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static bool ready;
    if (!ready) {
        heap_init(0);
        ready = true;
    }
    // Only the compiler is under test: compiled statements are not run.
    cg_exec_hook = [](uint16_t*, uint16_t*) { return 0; };
    cg_eval_hook = nullptr;
    if (size > 4096)
        return 0;
    std::string text((const char*)data, size);

    // every mode and syntax on the whole text as one line
    static const int modes[] = {0, 1, 2, 3, -1};
    for (int m : modes)
        for (int syn = 0; syn < 3; syn++)
            cg_compile(m, text.data(), (int)text.size(), syn);

    // the lines of the text typed in, as a program
    clear_program();
    size_t start = 0;
    int n = 0;
    while (start <= text.size() && n < 8) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::string ln = text.substr(start, nl - start);
        jmp_frame f("fuzz");
        jmp_save keep(cur_jmp, &f);
        frame_run(f, [&] { enter_line(ln.data(), (int)ln.size(), n & 1); });
        frame_run(f, [&] { exec_text_stmt(ln.data(), (int)ln.size(), 1, nullptr); });
        start = nl + 1;
        n++;
    }
    clear_program();
    return 0;
}
