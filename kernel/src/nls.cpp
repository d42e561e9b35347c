// Collating sequence.
//
// A collating-sequence file is an 88-byte header ("KV", the byte order of
// the size 'B' or 'L', the version '1', an 80-byte name, the map size) and
// a map of 256 weight strings in byte order, each a length byte and that
// many weights, filling the map exactly.
#include "nls.h"

#include "charset.h"
#include "registry.h"
#include "xpxa.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

COLL_SEQ* kv__coll_seq = nullptr;

#define COLL_HDR 88
#define COLL_MAP_MAX 8192

void nls_unload_collate()
{
    if (kv__coll_seq) {
        free(kv__coll_seq->map);
        delete kv__coll_seq;
        kv__coll_seq = nullptr;
    }
    nls_collate_hook = nullptr;
}

static int lex_collate(const char* a, int la, const char* b, int lb)
{
    return nls_collate(a, la, b, lb, 0);
}

int nls_load_collate_file(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (!fp) {
        int e = errno;
        fprintf(stderr, "Unable to open collating sequence '%s': %s (errno %d)\n", path,
                strerror(e), e);
        return -1;
    }
    unsigned char h[COLL_HDR];
    uint8_t* map = nullptr;
    COLL_SEQ* cs = nullptr;
    const char* fail = nullptr;
    uint32_t size = 0;
    char why[128];
    if (fread(h, 1, sizeof h, fp) != sizeof h) {
        fail = "incomplete file header";
    } else if (h[0] != 'K' || h[1] != 'V' || (h[2] != 'B' && h[2] != 'L') || h[3] != '1') {
        fail = "invalid file header";
    } else {
        size = h[2] == 'B' ? (uint32_t)h[84] << 24 | (uint32_t)h[85] << 16 | (uint32_t)h[86] << 8 | h[87]
                           : (uint32_t)h[87] << 24 | (uint32_t)h[86] << 16 | (uint32_t)h[85] << 8 | h[84];
        if (size > COLL_MAP_MAX)
            fail = "invalid map size";
    }
    if (!fail) {
        map = static_cast<uint8_t*>(malloc(size ? size : 1));
        cs = new (std::nothrow) COLL_SEQ;
        if (!map || !cs) {
            snprintf(why, sizeof why, "memory allocation failed (%u bytes)",
                     (unsigned)(sizeof *cs + size));
            fail = why;
        } else if (fread(map, 1, size, fp) != size) {
            fail = "incomplete map data";
        }
    }
    if (!fail) {
        // 256 weight strings must fill the map exactly.
        uint32_t at = 0;
        for (int i = 0; i < 256 && !fail; i++) {
            if (at >= size || at + 1 + map[at] > size)
                fail = "inconsistent map data";
            else {
                cs->weights[i] = map + at;
                at += 1u + map[at];
            }
        }
        if (!fail && at != size)
            fail = "inconsistent map data";
    }
    fclose(fp);
    if (fail) {
        fprintf(stderr, "Failed to read collating sequence '%s': %s\n", path, fail);
        free(map);
        delete cs;
        return -1;
    }
    memcpy(cs->name, h + 4, sizeof cs->name);
    cs->name[sizeof cs->name - 1] = '\0';
    cs->map = map;
    cs->size = size;
    nls_unload_collate();
    kv__coll_seq = cs;
    nls_collate_hook = lex_collate;
    return 0;
}

int nls_load_collate(const char* name)
{
    std::string lib = get_lib_dir();
    const char* at = strchr(name, '@');
    std::string path = lib + "/nls/collate/";
    if (at)
        path += std::string(name, at - name) + ".roman8" + at;
    else
        path += std::string(name) + ".roman8";
    return nls_load_collate_file(path.c_str());
}

// Reads the weights of a string from byte position `pos` on, one weight at
// a time across the bytes' weight strings.
struct weight_reader {
    const unsigned char* s;
    int len, pos;
    const uint8_t* w;  // current weight string
    int wi;            // next weight in it
    const unsigned char* up;
    int next(int* out)
    {
        for (;;) {
            if (w && wi < w[0]) {
                *out = w[1 + wi++];
                return 1;
            }
            if (pos >= len)
                return 0;
            int c = s[pos++];
            if (up)
                c = up[c];
            w = kv__coll_seq->weights[c];
            wi = 0;
        }
    }
};

// Without a collating sequence: the locale's collation over the shorter
// length, piece by piece across NUL bytes (strcoll stops at one); equal
// pieces leave the decision to the lengths.
static int pieces_collate(const char* a, int la, const char* b, int lb, int upshift)
{
    const unsigned char* up = upshift ? charset_upper_map(CHARSET_ROMAN8) : nullptr;
    int n = la < lb ? la : lb;
    std::string x(a, (size_t)n), y(b, (size_t)n);
    if (up) {
        for (char& c : x)
            c = (char)up[(unsigned char)c];
        for (char& c : y)
            c = (char)up[(unsigned char)c];
    }
    for (int i = 0; i < n;) {
        int r = strcoll(x.c_str() + i, y.c_str() + i);
        if (r)
            return r;
        size_t px = strlen(x.c_str() + i), py = strlen(y.c_str() + i);
        if (px != py)
            return px < py ? -1 : 1;
        i += (int)px + 1;
    }
    return la - lb;
}

int nls_collate(const char* a, int la, const char* b, int lb, int upshift)
{
    if (!kv__coll_seq)
        return pieces_collate(a, la, b, lb, upshift);
    const unsigned char* up = upshift ? charset_upper_map(CHARSET_ROMAN8) : nullptr;
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    int n = la < lb ? la : lb;
    int i = 0;
    for (; i < n; i++) {
        int ca = up ? up[pa[i]] : pa[i], cb = up ? up[pb[i]] : pb[i];
        if (ca != cb)
            break;
    }
    if (i == n)
        return la - lb;
    weight_reader ra{pa, la, i, nullptr, 0, up}, rb{pb, lb, i, nullptr, 0, up};
    for (;;) {
        int wa, wb;
        int ha = ra.next(&wa), hb = rb.next(&wb);
        if (!ha || !hb)
            return ha - hb;  // the one that ran out of weights first is smaller
        if (wa != wb)
            return wa - wb;
    }
}
