// String operands and string assignment.
#include "sutil.h"
#include "errcodes.h"

#include <cstring>

#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "trace.h"

// The TRACE VARIABLES hook (nutil.cpp).

char* res_chars(const RES* r)
{
    return str_chars(r->v.s.cell) + r->v.s.bofs;
}

// The whole string or an open substring A$[i] (a STRING reference) given
// len bytes: 18 when they are more than it holds. The source may lie in
// the very string assigned to: the bytes are moved before anything else
// is written.
static inline void assign_open(RES* tgt, const char* bytes, int len)
{
    char* at = str_chars(tgt->v.s.cell) + tgt->v.s.bofs;
    if (len > tgt->v.s.plen)
        raise_error(ERR_SUBSTRING);
    if (bytes != at)  // else in place already (A$=A$&x)
        str_move(at, bytes, (size_t)len);
    memory[tgt->v.s.cell] = (MEMTYPE)(tgt->v.s.bofs + len);
    tgt->v.s.len = len;
}

void ass_sval(RES* tgt, const char* bytes, int len)
{
    KV_ASSERT(tgt->type == VT_STRING || tgt->type == RSTRING);
    if (tgt->type == VT_STRING) {
        assign_open(tgt, bytes, len);
    } else {
        // A fixed range A$[i,j]: cut or padded with blanks to its length.
        char* base = str_chars(tgt->v.s.cell);
        int ofs = tgt->v.s.bofs;
        MEMTYPE* lenp = memory + tgt->v.s.cell;
        int plen = tgt->v.s.plen;
        int n = len < plen ? len : plen;
        if ((int32_t)*lenp < ofs + plen)
            *lenp = (MEMTYPE)(ofs + plen);
        std::memmove(base + ofs, bytes, n);
        std::memset(base + ofs + n, ' ', plen - n);
        tgt->v.s.len = plen;
    }
    if (trace_vars_hook)
        trace_vars_hook(tgt);
}

void do_sass(RES* tgt, const RES* src)
{
    KV_ASSERT(src->type == VT_STRING || src->type == RSTRING);
    ass_sval(tgt, res_chars(src), src->v.s.len);
}

STR_APPENDED str_appended = {nullptr, {}};

void u_sassign(RES* r)
{
    if (line == str_appended.at) {
        // Assigned in place by the concatenation just before.
        str_appended.at = nullptr;
        const RES& t = str_appended.tgt;
        KV_ASSERT(line[0] == (uint16_t)t.id && line[1] == (uint16_t)TMP_WORD(nxtmp - 1) &&
                  (int32_t)memory[t.v.s.cell] == t.v.s.len);
        line += 2;
        *r = t;
        if (trace_vars_hook)
            trace_vars_hook(r);
        return;
    }
    RES tgt, ss;
    u_getstr(&tgt);
    const RES* src = u_strop_in_line(&ss);
    KV_ASSERT(src->type == VT_STRING || src->type == RSTRING);
    if (tgt.type == VT_STRING) {
        assign_open(&tgt, res_chars(src), src->v.s.len);
        if (trace_vars_hook)
            trace_vars_hook(&tgt);
    } else {
        do_sass(&tgt, src);
    }
    *r = tgt;
}

int str_text(std::string& out)
{
    RES r;
    int d = xpxa_eval(&r);
    int t = RES_BASETYPE(r.type);
    if (t != VT_STRING && t != RSTRING)
        raise_error(ERR_BAD_NUMBER);
    out.assign(res_chars(&r), (size_t)r.v.s.len);
    return d;
}
