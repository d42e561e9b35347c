// The secondary keyword index: code buckets over all sixteen tables and
// name chains over the function table.
#include "skeywd.h"
#include "errcodes.h"

#include "jmpframe.h"
#include "kvassert.h"

enum { SK_BUCKETS = 256, SK_CHAINS = 32 };

// The code buckets (tables in index order, rows in table order) and the
// function name chains (extended rows first, each kind in table order) are
// generated with the rows: the links are in the rows, the heads in
// skeywd_code_head and skeywd_name_head, and a start writes none of them.
// Every statement and operation is looked up by its code, so the codes of
// token words (16 bits) also index a constant table of the first row of
// each code; the buckets stay for any other code.
static SECONDARY_KEYWORD *name_cursor;

static unsigned code_bucket(uint32_t code) { return code & (SK_BUCKETS - 1); }
static unsigned name_chain(const char *s) { return (unsigned char)s[0] & (SK_CHAINS - 1); }

void skeywd_init()
{
    for (SECONDARY_KEYWORD *t : skeywd_tables)
        for (SECONDARY_KEYWORD *p = t; p->code; p++)
            KV_ASSERT(p->exec);
    name_cursor = nullptr;
}

SECONDARY_KEYWORD *skeywd_find_wide(uint32_t code)
{
    for (SECONDARY_KEYWORD *p = skeywd_code_head[code_bucket(code)]; p; p = p->next_code)
        if (p->code == code)
            return p;
    return nullptr;
}

SECONDARY_KEYWORD *skeywd_first(const char *text)
{
    name_cursor = skeywd_name_head[name_chain(text)];
    return name_cursor;
}

SECONDARY_KEYWORD *skeywd_next()
{
    if (name_cursor)
        name_cursor = name_cursor->next_name;
    return name_cursor;
}

void skw_exec_none(RES *)
{
    raise_error(ERR_KEYWORD);
}

void skw_exec_unlisted(RES *)
{
    KV_ASSERT(!"a token word without a secondary keyword row");
}

SECONDARY_KEYWORD skw_unlisted_row = {0, "", 0, nullptr, skw_exec_unlisted, nullptr, nullptr};
