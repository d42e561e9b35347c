// Program loading.
#include "load.h"

#include "gdebug.h"
#include "path.h"

#include <cstdio>
#include <cstring>
#include <string>

// Finds the program file along the program search path: each candidate
// path of the name with ".PROG" appended. 1 and the path when one opens
// for reading, else 0.
static int find_prog(const char* name, char* out)
{
    int state = 0;
    while (path_find(out, name, &state) == 0) {
        size_t n = strlen(out);
        if (n + 5 >= FNAME_SZ)
            continue;
        memcpy(out + n, ".PROG", 6);
        FILE* fp = fopen(out, "rb");
        if (fp) {
            fclose(fp);
            return 1;
        }
    }
    return 0;
}

// Replaces the program with the one in file NAME.PROG. The file is found
// along the search path; 56 when no candidate opens. The program file
// reader is not part of this build, so a file that is found cannot be
// read: that is reported as a feature this build does not have.
int ld_prog(const char* name, size_t len, const char* key)
{
    (void)key;
    std::string n(name, len);
    gdebug_printf('K', 1, "loading program %s", n.c_str());
    char path[FNAME_SZ];
    if (!find_prog(n.c_str(), path))
        return 56;
    fprintf(stderr, "%s: program files cannot be read by this build\n", path);
    return 1004;
}
