// The statement keyword index: code buckets and name chains.
#include "pkeywd.h"
#include "errcodes.h"

#include "kvassert.h"
#include "kwcodes.h"

enum { PK_BUCKETS = 512, PK_CHAINS = 32 };

static PRIMARY_KEYWORD *code_head[PK_BUCKETS];
static PRIMARY_KEYWORD *name_head[PK_CHAINS];
static PRIMARY_KEYWORD *name_cursor;  // row returned last by first/next
static bool chains_built;
// Every statement and operation is looked up by its code, so the codes of
// token words (16 bits) also index a constant table of the first row of
// each code (generated with the rows); the buckets stay for any other code.

static unsigned code_bucket(uint32_t code) { return (code >> 2) & (PK_BUCKETS - 1); }
static unsigned name_chain(const char *s) { return (unsigned char)s[0] & (PK_CHAINS - 1); }

static PRIMARY_KEYWORD *implied_let()
{
    for (PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
        if (p->code == KW_IMPLIED_LET)
            return p;
    return nullptr;
}

void pkeywd_init()
{
    PRIMARY_KEYWORD *let = implied_let();
    KV_ASSERT(let != nullptr);

    // Code buckets: every row, escape row included, in table order.
    for (auto &h : code_head)
        h = nullptr;
    PRIMARY_KEYWORD *tail[PK_BUCKETS] = {};
    for (PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++) {
        unsigned b = code_bucket(p->code);
        p->next_code = nullptr;
        if (tail[b])
            tail[b]->next_code = p;
        else
            code_head[b] = p;
        tail[b] = p;
    }

    // Name chains: extended rows first, then the classic ones, each in table
    // order; rows without a name are not in any chain.
    // Each chain's last link is kept, so a row goes on at the tail at once.
    PRIMARY_KEYWORD **name_tail[PK_CHAINS];
    for (unsigned c = 0; c < PK_CHAINS; c++) {
        name_head[c] = nullptr;
        name_tail[c] = &name_head[c];
    }
    for (PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++)
        p->next_name = nullptr;
    for (int pass = 0; pass < 2; pass++) {
        for (PRIMARY_KEYWORD *p = pkeywd_table; p->code; p++) {
            if (p == let || !p->name[0] || kw_extended(p->code) != (pass == 0))
                continue;
            unsigned c = name_chain(p->name);
            *name_tail[c] = p;
            name_tail[c] = &p->next_name;
        }
    }
    // IMPLIED_LET ends every chain; its own link stays empty.
    for (unsigned c = 0; c < PK_CHAINS; c++)
        *name_tail[c] = let;
    name_cursor = nullptr;
    chains_built = true;
}

bool pkeywd_ready()
{
    return chains_built;
}

PRIMARY_KEYWORD *pkeywd_find_wide(uint32_t code)
{
    for (PRIMARY_KEYWORD *p = code_head[code_bucket(code)]; p; p = p->next_code)
        if (p->code == code)
            return p;
    return nullptr;
}

PRIMARY_KEYWORD *pkeywd_first(const char *text)
{
    name_cursor = name_head[name_chain(text)];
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
