// Feeds random dialog description files to the local reader, then walks
// the objects it built with keys and attribute reads. No input may crash,
// hang or leak; failed loads must leave no dialog of their own behind.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "dmload.h"
#include "dmobj.h"

static void visit(dlg_object* o, int depth)
{
    static const int keys[] = {32, 13, 8, 65, 330, 334, 335, 328, 329, 258, 259, 338, 339, 262, 347};
    std::string p = dm_path(o);
    dlg_value v;
    dm_get((p + ".class").c_str(), &v);
    dm_get((p + ".line[1]").c_str(), &v);
    for (int k : keys)
        dm_set((p + ".kbcode").c_str(), dlg_value::num(k));
    if (depth < 12)
        for (dlg_object* c = o->first; c; c = c->next)
            visit(c, depth + 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char path[64];
    if (!path[0]) {
        std::snprintf(path, sizeof path, "/tmp/fuzz_dmload_%d.dlg", (int)getpid());
    }
    if (size > 8192)
        return 0;
    // The "writefile" attribute writes wherever its name says: not here.
    std::string text((const char*)data, size);
    for (char& c : text)
        c = (char)std::tolower((unsigned char)c);
    if (text.find("writefile") != std::string::npos)
        return 0;
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::string msg;
    int line = 0;
    dlg_status st = dm_load(path, &msg, &line);
    if (st == 0) {
        for (auto& s : dm_slots)
            if (s.top)
                visit(s.top, 0);
    }
    dm_delete_all();
    std::remove(path);
    return 0;
}
