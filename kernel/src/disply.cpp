// PRINT, DISP and LDISP.
//
// An item list is token code: each item an expression ended by its
// delimiter, or a print function (TAB, SPA, LIN with a number ended by a
// delimiter; PAGE followed by its delimiter word), or the word of an extra
// comma. The delimiter after an item chooses its mode: the end of the
// statement a new line, a comma the next zone, anything else (the
// semicolon) nothing.
#include "disply.h"
#include "errcodes.h"

#include "class.h"

#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "progseg.h"
#include "output.h"
#include "sutil.h"
#include "update.h"

#include <cstdio>
#include <cstring>


// Writes values as text through output(), each with a mode that says what follows it. print_list
// walks the token pointer line, has xpxa_eval evaluate an item and return its delimiter, and picks
// a routine by the item's type. Records and arrays are taken apart into single values, and the
// delimiter travels down with them until mode_of turns it into a mode. The statement entries
// differ only in select code and flag; idisp uses the same item routines without a token list.
static inline int mode_of(int d)
{
    return d == (int)KW_EOL ? OM_NEWLINE : d == (int)KW_COMMA ? OM_ZONE : OM_TEXT;
}

// Raises a nonzero status of output(), so the item routines need no status of their own.
static inline void out_or_raise(const char* data, int len, int selcd, int mode, int wrap, int flag)
{
    int e = output(data, len, selcd, mode, wrap, flag);
    if (e)
        raise_error(e);
}

void out_str(const RES* r, int d, int selcd, int flag)
{
    out_or_raise(res_chars(r), r->v.s.len, selcd, mode_of(d), 0, flag);
}

static void out_dec(const DEC* v, int d, int selcd, int flag)
{
    char tmp[NFORMAT_BUF];
    nformat(tmp, v);
    size_t cnt = std::strlen(tmp);
    KV_ASSERT(cnt <= (size_t)NFORMAT_MAX);
    // The space takes the place of the terminating null, so the length has to go along: 3
    // characters from nformat are sent as 4.
    tmp[cnt++] = ' ';
    out_or_raise(tmp, (int)cnt, selcd, mode_of(d), 1, flag);
}

// Converts r in place, so the caller's value is a real afterwards; pass a copy where its former
// type still matters.
void out_num(RES* r, int d, int selcd, int flag)
{
    mkreal(r);
    out_dec(&r->v.d, d, selcd, flag);
}

void out_res(RES* r, int d, int selcd, int flag)
{
    // The switch below compares the whole type word, so a pointer must first be replaced in r by
    // the number in its cell.
    if (r->type & POINTER) {
        int t = RES_BASETYPE(r->type);
        KV_ASSERT((t == VT_INTEGER || t == VT_DINTEGER || t == VT_REAL || t == VT_SHORT) &&
                  "out_res: Invalid POINTER type");
        u_load(t, r->v.cell, r);
    }
    switch (r->type) {
    case VT_STRING:
    case RSTRING:
        out_str(r, d, selcd, flag);
        break;
    case VT_INTEGER:
    case VT_DINTEGER:
    case VT_REAL:
    case VT_SHORT:
        out_num(r, d, selcd, flag);
        break;
    default:
        KV_ASSERT(!"out_expr_res: RES type");
    }
}

void out_array(RES* r, int d, int selcd, int flag)
{
    // With a comma each element gets its own line instead of the next zone. An array without
    // elements writes nothing, not even a new line.
    if (d == (int)KW_COMMA)
        d = KW_EOL;
    int t = RES_BASETYPE(r->type);
    int32_t cell = r->v.a.data;
    for (int32_t i = 0; i < r->v.a.count; i++, cell += r->v.a.esize) {
        RES e;
        switch (t) {
        case VT_INTEGER:
        case VT_DINTEGER:
        case VT_REAL:
        case VT_SHORT:
            // Loaded into a temporary, so the conversion in out_num leaves the array's own cells
            // as they are.
            u_load(t, cell, &e);
            out_num(&e, d, selcd, flag);
            break;
        case VT_STRING:
            out_or_raise(str_chars(cell), (int)memory[cell], selcd, mode_of(d), 0, flag);
            break;
        default:
            KV_ASSERT(!"out_array: Illegal type");
        }
    }
}

// A typed record: every member in declaration order with the item's
// delimiter (a comma ends the statement, as for arrays).
static void out_struct(RES* r, int d, int selcd, int flag)
{
    KV_ASSERT(!(r->type & RES_METHOD) && r->v.obj.dim == 0);
    if (d == (int)KW_COMMA)
        d = KW_EOL;
    for (int i = 0, n = cls_member_count(r); i < n; i++) {
        RES m;
        cls_member_res(r, i, &m);
        if (m.type & ARRAY)
            out_array(&m, d, selcd, flag);
        else
            out_res(&m, d, selcd, flag);
    }
}

// Sends no characters; n travels in the length argument, as the number given to TAB or SPA.
static void out_empty(int selcd, int mode, int n, int flag)
{
    out_or_raise(nullptr, n, selcd, mode, 0, flag);
}

void print_list(int selcd, int plain)
{
    int flag = plain ? 0 : 1;
    if (*line == KW_EOL) {
        line++;
        out_empty(selcd, OM_NEWLINE, 0, flag);
    } else {
        for (;;) {
            int w = *line;
            if (w == (int)KW_EOL) {  // a trailing separator: no new line
                line++;
                break;
            }
            int d;
            bool fn = true;
            RES r;
            switch (w) {
            case KW_PF_TAB:
            case KW_PF_SPA: {
                line++;
                d = xpxa_eval(&r);
                int32_t n = mkint(&r);
                if (n < 0)
                    raise_error(ERR_VALUE);
                out_empty(selcd, w == (int)KW_PF_TAB ? OM_TAB : OM_SPA, n, flag);
                break;
            }
            case KW_PF_LIN: {
                line++;
                d = xpxa_eval(&r);
                int32_t n = mkint(&r);
                // LIN 3 sends a carriage return and three line feeds, LIN 0 the carriage return
                // alone, and LIN -3 three line feeds without it, so the column is kept.
                if (n >= 0)
                    out_empty(selcd, OM_CR, 0, flag);
                for (int32_t i = n < 0 ? -n : n; i > 0; i--)
                    out_empty(selcd, OM_LF, 0, flag);
                break;
            }
            case KW_PF_PAGE:
                line++;
                out_empty(selcd, OM_FF, 0, flag);
                d = *line++;
                break;
            case KW_PRINT_COMMA:
                line++;
                out_empty(selcd, OM_ZONE, 0, flag);
                // The extra comma has no delimiter of its own, so d is not set here and the test
                // after the switch must be skipped.
                continue;
            default:
                fn = false;
                d = xpxa_eval(&r);
                if (r.type & RES_OBJECT)
                    out_struct(&r, d, selcd, flag);
                else if (r.type & ARRAY)
                    out_array(&r, d, selcd, flag);
                else
                    out_res(&r, d, selcd, flag);
            }
            // A value that ended the statement already got its new line through mode_of; a print
            // function wrote with a mode of its own and still needs one.
            if (d == (int)KW_EOL) {
                if (fn)
                    out_empty(selcd, OM_NEWLINE, 0, flag);
                break;
            }
        }
    }
    // The screen is brought up to date once for the whole list, not after each item.
    if (selcd == CRT)
        scr_update();
}

void idisp(RES* r)
{
    if (r->type & RES_OBJECT) {
        out_struct(r, KW_EOL, CRT, 0);
        return;
    }
    // A pointer's type word matches no case of the switch; out_res loads the cell first.
    if (r->type & POINTER)
        out_res(r, KW_EOL, CRT, 0);
    else
        switch (r->type) {
        case VT_INTEGER:
        case VT_DINTEGER:
        case VT_REAL:
        case VT_SHORT:
            out_num(r, KW_EOL, CRT, 0);
            break;
        case VT_STRING:
        case RSTRING:
            out_str(r, KW_EOL, CRT, 0);
            break;
        default:
            KV_ASSERT(!"idisp: RES type");
        }
    scr_update();
}

int print_stmt(int)
{
    print_list(stprsc, 0);
    return 0;
}

int disp_stmt(int)
{
    print_list(CRT, 0);
    return 0;
}

int ldisp_stmt(int)
{
    print_list(CRT, 1);
    return 0;
}
