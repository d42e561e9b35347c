// Compile, list and compile again on arbitrary program lines, in every
// syntax: every line that compiles lists as text that compiles without new
// symbols; a line in its listed form compiles back to the same token words,
// and any listing lists again unchanged. The lines of one input share a
// symbol table, as the lines of a program do.
#include "codegen.h"
#include "list.h"
#include "parser.h"
#include "pkeywd.h"
#include "progseg.h"
#include "skeywd.h"
#include "modinit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static void fail(const char* what, const std::string& line, const char* listed)
{
    std::fprintf(stderr, "round trip: %s\n  line:   %s\n  listed: %s\n", what, line.c_str(), listed);
    __builtin_trap();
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
    if (size > 4096)
        return 0;
    std::string text((const char*)data, size);
    std::vector<uint16_t> sym, first, code;
    size_t start = 0;
    for (int n = 0; start <= text.size() && n < 16; n++) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // A byte 0 in a literal lists as CHR$(0): the same string, other words.
        if (line.find('\0') != std::string::npos)
            continue;
        for (int syn = 0; syn < 3; syn++) {
            // as a line of the main program, else of a subprogram
            for (int sub = 0; sub < 2; sub++) {
                parse_in_sub = sub;
                if (sym.size() > 30000)
                    sym.clear();
                int r = cg_compile(3, line.data(), (int)line.size(), syn, sym.data(), (int)sym.size());
                if (r < 0)
                    continue;
                if (r != 2)
                    break;  // empty, or a line number alone
                first.assign(cg_line, cg_line + cg_nline);
                sym.insert(sym.end(), cg_newsyms, cg_newsyms + cg_nnewsyms);
                code = first;
                SEGMENT seg{};
                seg.magic = SEGMENT_MAGIC;
                seg.code = code.data();
                seg.codesz = (int32_t)code.size();
                seg.symtab = sym.data();
                seg.symsz = (int32_t)sym.size();
                std::string listed = list_line(&seg, code.data(), 0);
                r = cg_compile(3, listed.data(), (int)listed.size(), 0, sym.data(), (int)sym.size());
                if (r < 0)
                    fail(cg_errmsg, line, listed.c_str());
                if (cg_nnewsyms)
                    fail("new symbols", line, listed.c_str());
                std::vector<uint16_t> again(cg_line, cg_line + cg_nline);
                // A line in its listed form compiles back to its own words.
                // One written otherwise (10PRINT, A#B, extra parentheses) may
                // get other columns; its listing must then be a fixed point.
                if (listed == line) {
                    if (again != first)
                        fail("other words", line, listed.c_str());
                } else {
                    code = again;
                    seg.code = code.data();
                    seg.codesz = (int32_t)code.size();
                    std::string relisted = list_line(&seg, code.data(), 0);
                    if (relisted != listed)
                        fail("listing changes", line, relisted.c_str());
                }
                break;
            }
        }
    }
    parse_in_sub = 0;
    return 0;
}
