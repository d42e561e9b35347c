// Feeds mutated schema roots to the client's root reader, in both byte
// orders, and looks every set, item and index of an accepted root up by
// number and by name: no root may crash the reader or leave tables that
// a look-up indexes out of bounds.
#include "charset.h"
#include "idbschema.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (int swap = 0; swap < 2; swap++) {
        idb_global g;
        if (idb__unpack_root(data, size, swap, CHARSET_ISO88591, CHARSET_ROMAN8, &g) != 0)
            continue;
        char q[20];
        for (int32_t n = 0; n <= g.set_cnt + 1; n++) {
            std::memset(q, ' ', sizeof q);
            std::memcpy(q, &n, 4);
            idb__lookup_set(&g, q);
        }
        for (const idb_set& s : g.sets) {
            std::memcpy(q, s.name, 16);
            q[16] = 0;
            idb__lookup_set(&g, q);
            for (const idb_path& p : s.paths)
                (void)g.sets[(size_t)p.set].items.size();
        }
        for (const idb_item& it : g.items) {
            std::memcpy(q, it.name, 16);
            q[16] = 0;
            idb__lookup_item(&g, q);
            idb__lookup_fts_field(&g, -1, q);
        }
        for (const idb_index& ix : g.indexes) {
            std::memcpy(q, ix.name, 16);
            q[16] = 0;
            idb__lookup_index(&g, q);
        }
    }
    return 0;
}
