/* The interface between the DLL host and the libraries it loads.
 *
 * corvcore runs library code in a separate host process, corvdllhost,
 * which loads a shared library and calls its entry point once for every
 * CALL DLL of the program:
 *
 *     int corvdll_call(struct corvdll_ctx *ctx);
 *
 * The entry point returns 0, or a language error number that CALL DLL
 * then raises; on 0 the by-reference arguments are copied back into the
 * program's variables.
 *
 * The shared block (all fields 32-bit little-endian; every "address" is a
 * byte offset from the start of the block):
 *
 *     0   8  magic "KV.DLL", NUL-padded       32  4  result
 *     8   4  version 0x0101                   36  4  block size
 *    12   4  process id of the interpreter    40  4  data offset
 *    16   4  exit event                       44  4  callback code
 *    20   4  parent event                     48  4  argument count n
 *    24   4  DLL event                        52  24 * n  descriptors
 *    28   4  base offset (always 0)           then the argument data
 *
 * A descriptor: kind (1 integer, 2 real, 3 string), by reference (1/0),
 * data offset, maximum string length, element size in 32-bit words,
 * element count. An integer element is one signed 32-bit word; a real is
 * the 12-byte decimal value of the language; a string is a 32-bit length
 * followed by its bytes. A library may change element values (a string's
 * length up to its maximum); changing a descriptor makes CALL DLL fail
 * with "DLL return area destroyed" and leaves every variable as it was.
 */
#ifndef CORVDLL_H
#define CORVDLL_H

#include <stdint.h>
#include <string.h>

#define CORVDLL_HDR 52
#define CORVDLL_ARGSZ 24

enum {
    CORVDLL_INTEGER = 1,
    CORVDLL_REAL = 2,
    CORVDLL_STRING = 3
};

/* Callback codes a library may ask for through ctx->callback. */
enum {
    CORVDLL_CB_PRINTER = 1000,  /* text to the PRINTER IS device */
    CORVDLL_CB_SYSPRT = 1001,   /* text to the SYSTEM PRINTER IS device */
    CORVDLL_CB_CRT = 1002,      /* text on the screen */
    CORVDLL_CB_MESSAGE = 1003,  /* text on the screen as a message */
    CORVDLL_CB_EXEC = 1100,     /* text run as one statement */
    CORVDLL_CB_BEEP = 2045
};

struct corvdll_ctx {
    unsigned char *block;
    uint32_t size;
    /* Asks the interpreter for a callback; a negative len writes the text
     * (of -len bytes) without a line end. Returns the interpreter's result,
     * or -1 when the text does not fit in the block. */
    int (*callback)(struct corvdll_ctx *ctx, int code, const char *text, int32_t len);
};

static inline uint32_t corvdll_get(const struct corvdll_ctx *c, uint32_t ofs)
{
    uint32_t v = 0;
    if (ofs <= c->size && c->size - ofs >= 4)
        memcpy(&v, c->block + ofs, 4);
    return v;
}

static inline void corvdll_put(struct corvdll_ctx *c, uint32_t ofs, uint32_t v)
{
    if (ofs <= c->size && c->size - ofs >= 4)
        memcpy(c->block + ofs, &v, 4);
}

static inline int corvdll_argc(const struct corvdll_ctx *c)
{
    return (int)corvdll_get(c, 48);
}

/* Field f (0 kind ... 5 count) of argument i. */
static inline uint32_t corvdll_arg(const struct corvdll_ctx *c, int i, int f)
{
    return corvdll_get(c, CORVDLL_HDR + CORVDLL_ARGSZ * (uint32_t)i + 4 * (uint32_t)f);
}

/* Element e of argument i, or a null pointer when it lies outside the block. */
static inline unsigned char *corvdll_elem(const struct corvdll_ctx *c, int i, int e)
{
    uint64_t ofs = (uint64_t)corvdll_arg(c, i, 2) + (uint64_t)e * 4u * corvdll_arg(c, i, 4);
    uint64_t sz = 4u * (uint64_t)corvdll_arg(c, i, 4);
    if (sz == 0 || ofs + sz > c->size)
        return 0;
    return c->block + ofs;
}

#endif
