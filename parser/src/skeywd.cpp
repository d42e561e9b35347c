// The secondary keyword index: code buckets over all sixteen tables and
// name chains over the function table.
#include "skeywd.h"
#include "errcodes.h"

#include "jmpframe.h"
#include "kvassert.h"

enum { SK_BUCKETS = 256, SK_CHAINS = 32 };

static SECONDARY_KEYWORD *code_head[SK_BUCKETS];
static SECONDARY_KEYWORD *name_head[SK_CHAINS];
static SECONDARY_KEYWORD *name_cursor;
// Every statement and operation is looked up by its code, so the codes of
// token words (16 bits) also index a constant table of the first row of
// each code (generated with the rows); the buckets stay for any other code.

static unsigned code_bucket(uint32_t code) { return code & (SK_BUCKETS - 1); }
static unsigned name_chain(const char *s) { return (unsigned char)s[0] & (SK_CHAINS - 1); }

void skeywd_init()
{
    for (auto &h : code_head)
        h = nullptr;
    for (auto &h : name_head)
        h = nullptr;

    // Code buckets: tables in index order, rows in table order, each row
    // appended at the tail of its bucket.
    SECONDARY_KEYWORD *tail[SK_BUCKETS] = {};
    for (SECONDARY_KEYWORD *t : skeywd_tables) {
        for (SECONDARY_KEYWORD *p = t; p->code; p++) {
            KV_ASSERT(p->exec);
            unsigned b = code_bucket(p->code);
            p->next_code = nullptr;
            p->next_name = nullptr;
            if (tail[b])
                tail[b]->next_code = p;
            else
                code_head[b] = p;
            tail[b] = p;
        }
    }

    // Function name chains: extended rows first, then the others.
    SECONDARY_KEYWORD *ntail[SK_CHAINS] = {};
    for (int pass = 0; pass < 2; pass++) {
        for (SECONDARY_KEYWORD *p = skw_func; p->code; p++) {
            if (!p->name[0] || ((p->code & 0x8000) != 0) != (pass == 0))
                continue;
            unsigned c = name_chain(p->name);
            if (ntail[c])
                ntail[c]->next_name = p;
            else
                name_head[c] = p;
            ntail[c] = p;
        }
    }
    name_cursor = nullptr;
}

SECONDARY_KEYWORD *skeywd_find_wide(uint32_t code)
{
    for (SECONDARY_KEYWORD *p = code_head[code_bucket(code)]; p; p = p->next_code)
        if (p->code == code)
            return p;
    return nullptr;
}

SECONDARY_KEYWORD *skeywd_first(const char *text)
{
    name_cursor = name_head[name_chain(text)];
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
