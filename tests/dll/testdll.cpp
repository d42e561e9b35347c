// A library for the DLL host tests. Its behaviour is chosen by the value of
// the first argument when that is an integer:
//   -1  the host process ends in the middle of the call
//   -2  the element count of the second argument is changed
//   -3  the length of the string in the second argument is made too long
//   -4  asks for callbacks: a message without line end, a statement, a beep
//   -5  returns error 31
//   -6  runs a failing statement (X=1/0) as a callback and returns 0 when
//       it gets that statement's error 31 back, else 999
// Otherwise every integer element is doubled and "!" is appended to every
// string that has room; reals are left as they are.
#include <unistd.h>

#include <cstring>

#include "corvdll.h"

extern "C" int corvdll_call(corvdll_ctx* c)
{
    int n = corvdll_argc(c);
    if (n > 0 && corvdll_arg(c, 0, 0) == CORVDLL_INTEGER) {
        int32_t mode;
        unsigned char* p = corvdll_elem(c, 0, 0);
        if (!p)
            return 605;
        std::memcpy(&mode, p, 4);
        switch (mode) {
        case -1:
            ::_exit(9);
        case -2:
            corvdll_put(c, 52 + 24 + 20, corvdll_arg(c, 1, 5) + 1);
            return 0;
        case -3: {
            unsigned char* s = corvdll_elem(c, 1, 0);
            uint32_t bad = corvdll_arg(c, 1, 3) + 1;
            if (s)
                std::memcpy(s, &bad, 4);
            return 0;
        }
        case -4: {
            const char msg[] = "from the library";
            c->callback(c, CORVDLL_CB_MESSAGE, msg, -(int32_t)(sizeof msg - 1));
            const char stmt[] = "PRINT \"run by the library\"";
            int rc = c->callback(c, CORVDLL_CB_EXEC, stmt, (int32_t)(sizeof stmt - 1));
            c->callback(c, CORVDLL_CB_BEEP, "", 0);
            return rc;
        }
        case -5:
            return 31;
        case -6: {
            const char stmt[] = "X=1/0";
            int rc = c->callback(c, CORVDLL_CB_EXEC, stmt, (int32_t)(sizeof stmt - 1));
            return rc == 31 ? 0 : 999;
        }
        }
    }
    for (int i = 0; i < n; i++) {
        uint32_t kind = corvdll_arg(c, i, 0), count = corvdll_arg(c, i, 5);
        for (uint32_t e = 0; e < count; e++) {
            unsigned char* p = corvdll_elem(c, i, (int)e);
            if (!p)
                return 605;
            if (kind == CORVDLL_INTEGER) {
                int32_t v;
                std::memcpy(&v, p, 4);
                v *= 2;
                std::memcpy(p, &v, 4);
            } else if (kind == CORVDLL_STRING) {
                uint32_t len;
                std::memcpy(&len, p, 4);
                if (len < corvdll_arg(c, i, 3)) {
                    p[4 + len] = '!';
                    len++;
                    std::memcpy(p, &len, 4);
                }
            }
        }
    }
    return 0;
}
