// The statement keyword index: code buckets and name chains.
#include "pkeywd.h"
#include "errcodes.h"

#include "kvassert.h"
#include "kwcodes.h"

enum { PK_BUCKETS = 512, PK_CHAINS = 32 };

// The code buckets and name chains are generated with the rows (the links
// are in the rows, the heads in pkeywd_code_head and pkeywd_name_head), so
// a start writes none of them: code buckets hold every row, escape row
// included, in table order; name chains hold the named rows of a first
// character, the extended rows first, each kind in table order, and all
// end in IMPLIED_LET. Every statement and operation is looked up by its
// code, so the codes of token words (16 bits) also index a constant table
// of the first row of each code; the buckets stay for any other code.
static PRIMARY_KEYWORD *name_cursor;  // row returned last by first/next
static bool chains_built;

static unsigned code_bucket(uint32_t code) { return (code >> 2) & (PK_BUCKETS - 1); }
static unsigned name_chain(const char *s) { return (unsigned char)s[0] & (PK_CHAINS - 1); }

void pkeywd_init()
{
    name_cursor = nullptr;
    chains_built = true;
}

bool pkeywd_ready()
{
    return chains_built;
}

PRIMARY_KEYWORD *pkeywd_find_wide(uint32_t code)
{
    for (PRIMARY_KEYWORD *p = pkeywd_code_head[code_bucket(code)]; p; p = p->next_code)
        if (p->code == code)
            return p;
    return nullptr;
}

PRIMARY_KEYWORD *pkeywd_first(const char *text)
{
    name_cursor = pkeywd_name_head[name_chain(text)];
    return name_cursor;
}

PRIMARY_KEYWORD *pkeywd_next()
{
    if (name_cursor)
        name_cursor = name_cursor->next_name;
    return name_cursor;
}

int kw_exec_none(int)
{
    return ERR_KEYWORD;
}

PRIMARY_KEYWORD pkw_unlisted_row = {0, "", 0, 0, nullptr, kw_exec_none, nullptr, nullptr};
