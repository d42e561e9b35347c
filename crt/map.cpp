// Character tables and code-page map files.
//
// A map file is a list of blocks:
//
//   ROMAN8 OUTPUT {          # or SYSCTRL / LDRAW, INPUT / OUTPUT
//     0x80, 0x81 = ALT 'q';  # sources = [ALT] target ;
//   }
//
// Values are numbers (decimal, 0x hex, leading-0 octal) or a character in
// single quotes; only their low 8 bits count.
#include "map.h"
#include "hexdigit.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>

int map_base_in[256];
int map_base_out[256];
int map_fncs_in[128];
int map_fncs_out[128];
int map_ldraw_in[128];
int map_ldraw_out[128];

void scr_tables_default(int kind)
{
    if (kind == 0) {
        for (int i = 0; i < 256; i++) {
            map_base_in[i] = i;
            map_base_out[i] = (i <= 32 || (i >= 128 && i <= 160)) ? ' ' : i;
        }
        return;
    }
    map_base_out[127] = 252;
    map_base_out[255] = 252;
}

static void ldraw_copies()
{
    static const struct { int to, from; } copies[] = {
        {96, 58}, {106, 58}, {109, 58}, {110, 58}, {114, 58}, {115, 58},
        {97, 80}, {99, 46}, {100, 46}, {102, 46}, {107, 46}, {108, 46},
        {104, 41}, {111, 41}, {112, 95}, {113, 93},
        {98, 32}, {101, 32}, {103, 32}, {105, 32},
    };
    for (auto& c : copies)
        map_ldraw_out[c.to] = map_ldraw_out[c.from];
    for (int i = 116; i < 128; i++)
        map_ldraw_out[i] = map_ldraw_out[32];
}

void scr_ldraw_default(int kind)
{
    if (kind == 0) {
        for (int i = 0; i < 128; i++)
            map_ldraw_out[i] = i;
        return;
    }
    if (kind == 1) {
        static const int dash[] = {35, 36, 39, 40, 44, 51, 52, 55, 56, 57, 59, 72, 74,
                                   75, 76, 88, 90, 92, 93, 94, 95};
        static const int plus[] = {42, 43, 47, 48, 60, 62, 63, 65, 66, 67, 68, 69, 70,
                                   71, 77, 78, 81, 82, 83, 84, 87};
        for (int i = 0; i < 128; i++)
            map_ldraw_out[i] = ' ';
        for (int i = 33; i <= 95; i++)
            map_ldraw_out[i] = '|';
        for (int c : dash)
            map_ldraw_out[c] = '-';
        for (int c : plus)
            map_ldraw_out[c] = '+';
    }
    ldraw_copies();
}

int map_ldraw_for_unicode(uint32_t u)
{
    static const struct { uint32_t uc; int acs; } box[] = {
        {0x2500, 'q'}, {0x2502, 'x'}, {0x250C, 'l'}, {0x2510, 'k'}, {0x2514, 'm'}, {0x2518, 'j'},
        {0x253C, 'n'}, {0x251C, 't'}, {0x2524, 'u'}, {0x2534, 'v'}, {0x252C, 'w'},
    };
    int acs = 0;
    for (auto& b : box)
        if (b.uc == u)
            acs = b.acs;
    if (!acs)
        return -1;
    // The pieces of the frames first, then any other code that shows it.
    static const int frames[] = {44, 46, 82, 84, 70, 71, 55};
    for (int c : frames)
        if (map_ldraw_out[c] == (MAP_ALT | acs))
            return c;
    for (int c = 33; c < 96; c++)
        if (map_ldraw_out[c] == (MAP_ALT | acs))
            return c;
    return -1;
}

void scr_tables_init()
{
    for (int i = 0; i < 128; i++) {
        map_ldraw_in[i] = i;
        map_fncs_in[i] = i;
        map_fncs_out[i] = (i >= 33 && i <= 63) ? '~' : ' ';
    }
    scr_ldraw_default(0);
    scr_tables_default(0);
}

// ---------------------------------------------------------------------------
// Map file reader

static int cpmap_lineno;          // lines read so far
static char cpmap_line[257];      // the line last read
static char* cpmap_pos;           // read position in it

char* cpmap_next_line(FILE* fp)
{
    for (;;) {
        if (!std::fgets(cpmap_line, 256, fp))
            return nullptr;
        cpmap_lineno++;
        size_t n = std::strlen(cpmap_line);
        // A line longer than the buffer is read on as the next line; the
        // grammar then finds what it finds there.
        while (n && (cpmap_line[n - 1] == '\n' || cpmap_line[n - 1] == '\r'))
            cpmap_line[--n] = 0;
        char* p = cpmap_line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == 0 || *p == '#')
            continue;
        return p;
    }
}

static void skip_blanks()
{
    while (*cpmap_pos == ' ' || *cpmap_pos == '\t')
        cpmap_pos++;
}

// The next token position: skips blanks and, when the line is used up or
// only a comment remains, reads the next line. False at end of file.
static bool need_more(FILE* fp)
{
    skip_blanks();
    while (*cpmap_pos == 0 || *cpmap_pos == '#') {
        char* p = cpmap_next_line(fp);
        if (!p)
            return false;
        cpmap_pos = p;
        skip_blanks();
    }
    return true;
}

static bool take_word(const char* a, const char* b)
{
    size_t n = std::strlen(a);
    if (std::strncmp(cpmap_pos, a, n) == 0 || std::strncmp(cpmap_pos, b, n) == 0) {
        cpmap_pos += n;
        return true;
    }
    return false;
}

// What strtoul with base 0 makes of the two forms map files use, "0x" and
// hex digits or decimal digits from 1 to 9 on: the value and the end. False
// for anything else (a leading 0 alone or before octal digits, or more
// digits than are sure to fit), which goes to strtoul itself.
static bool quick_number(const char* s, unsigned long* n, char** end)
{
    unsigned long v = 0;
    const char* p = s;
    int k = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) {
        for (p += 2; hex_digit(*p) >= 0; p++) {
            if (++k > 15)
                return false;
            v = v * 16 + (unsigned long)hex_digit(*p);
        }
    } else if (p[0] >= '1' && p[0] <= '9') {
        for (; *p >= '0' && *p <= '9'; p++) {
            if (++k > 18)
                return false;
            v = v * 10 + (unsigned long)(*p - '0');
        }
    } else {
        return false;
    }
    *n = v;
    *end = (char*)p;
    return true;
}

// A value: number or quoted character. False on a syntax error.
static bool take_value(int* v)
{
    skip_blanks();
    if (*cpmap_pos == '\'') {
        if (cpmap_pos[1] == 0 || cpmap_pos[2] != '\'')
            return false;
        *v = (unsigned char)cpmap_pos[1];
        cpmap_pos += 3;
        return true;
    }
    if (!std::isdigit((unsigned char)*cpmap_pos))
        return false;
    char* end;
    errno = 0;
    unsigned long n;
    if (!quick_number(cpmap_pos, &n, &end))
        n = std::strtoul(cpmap_pos, &end, 0);
    if (end == cpmap_pos)
        return false;
    cpmap_pos = end;
    *v = (int)(n & 0xFF);
    return true;
}

int cpmap_block(FILE* fp, int* table, int size, int output)
{
    // The rest of the line after '{' is ignored; entries start on the next.
    for (;;) {
        char* p = cpmap_next_line(fp);
        if (!p)
            return -1;
        cpmap_pos = p;
        if (*cpmap_pos == '}') {
            cpmap_pos++;
            return 0;
        }
        // Entries of this line.
        while (*cpmap_pos && *cpmap_pos != '#') {
            int src[80];
            int nsrc = 0;
            for (;;) {
                int v;
                if (!take_value(&v))
                    return -1;
                if (v >= size || nsrc == 80)
                    return -1;
                src[nsrc++] = v;
                skip_blanks();
                if (*cpmap_pos == ',') {
                    cpmap_pos++;
                    skip_blanks();
                    // A source list may go on on the next line.
                    if (*cpmap_pos == 0 || *cpmap_pos == '#') {
                        char* q = cpmap_next_line(fp);
                        if (!q)
                            return -1;
                        cpmap_pos = q;
                    }
                    continue;
                }
                break;
            }
            if (*cpmap_pos != '=')
                return -1;
            cpmap_pos++;
            skip_blanks();
            int alt = 0;
            if (take_word("ALT", "alt")) {
                if (!output)
                    return -1;
                alt = MAP_ALT;
            }
            int target;
            if (!take_value(&target))
                return -1;
            skip_blanks();
            if (*cpmap_pos != ';')
                return -1;
            cpmap_pos++;
            for (int i = 0; i < nsrc; i++)
                table[src[i]] = target | alt;
            skip_blanks();
        }
    }
}

const char* cpmap_parse(FILE* fp)
{
    int blocks = 0;
    cpmap_pos = (char*)"";
    for (;;) {
        if (!need_more(fp))
            return blocks ? nullptr : "unexpected eof";
        int kind;
        if (take_word("ROMAN8", "roman8"))
            kind = 0;
        else if (take_word("SYSCTRL", "sysctrl"))
            kind = 1;
        else if (take_word("LDRAW", "ldraw"))
            kind = 2;
        else
            return "characterset name expected";
        if (!need_more(fp))
            return "'input' or 'output' expected";
        int output;
        if (take_word("INPUT", "input"))
            output = 0;
        else if (take_word("OUTPUT", "output"))
            output = 1;
        else
            return "'input' or 'output' expected";
        if (!need_more(fp) || *cpmap_pos != '{')
            return "'{' expected";
        int* table;
        int size = 128;
        switch (kind) {
        case 0: table = output ? map_base_out : map_base_in; size = 256; break;
        case 1: table = output ? map_fncs_out : map_fncs_in; break;
        default: table = output ? map_ldraw_out : map_ldraw_in; break;
        }
        if (cpmap_block(fp, table, size, output) < 0)
            return "syntax error";
        blocks++;
    }
}

int cpmap_load(const char* path, int* lineno, const char** err, char* line, int linesz)
{
    FILE* fp = std::fopen(path, "r");
    if (!fp)
        return 0;
    // The stream is this function's own: its reads need no locking.
    __fsetlocking(fp, FSETLOCKING_BYCALLER);
    cpmap_lineno = 0;
    cpmap_line[0] = 0;
    const char* e = cpmap_parse(fp);
    std::fclose(fp);
    if (!e)
        return 1;
    if (lineno)
        *lineno = cpmap_lineno;
    if (err)
        *err = e;
    if (line && linesz > 0)
        std::snprintf(line, (size_t)linesz, "%s", cpmap_line);
    return -1;
}
