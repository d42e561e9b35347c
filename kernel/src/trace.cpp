// TRACE statements: branch reports, variable reports and the pause line.
//
// Reports are lines on the SYSTEM PRINTER IS device. The statement loop
// calls trace_line_hook only while a flag is set, and the assignment
// routines reach trace_vars only while variables are traced, so a run
// without TRACE pays one test per line and one per assignment.
#include "trace.h"
#include "errcodes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "block.h"
#include "dec.h"
#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "nutil.h"
#include "output.h"
#include "progseg.h"
#include "segment.h"
#include "update.h"

int trace_flags = 0;

#define MAX_TRACE_VARS 5
#define MAX_TRACE_TEXT 120   // longer strings report " CHANGED VALUE"

static int nvars;                      // TRACE VARIABLES list
static uint16_t vars[MAX_TRACE_VARS];
static uint32_t vars_seg;              // segment handle the ids belong to

static uint16_t pause_id;              // TRACE PAUSE line reference
static uint32_t pause_seg;
static int pause_count;

static int report_lines;               // report lines since the last line
static int (*debugger_send)(const char* text);  // variable reports to a debugger

// The loop's word and the assignment hook follow the flags.
static void flags_changed()
{
    if (trace_flags) {
        line_watch |= LW_TRACE;
        line_attention();
    } else
        line_watch &= ~LW_TRACE;
    trace_vars_hook = ((trace_flags & (TRF_ALLVARS | TRF_VARS)) || debugger_send) ? trace_vars : nullptr;
}

void trace_to_debugger(int (*send)(const char* text))
{
    debugger_send = send;
    flags_changed();
}

static void report(const char* text)
{
    output_line(text, (int)std::strlen(text), SC_SYSTEM_PRINTER_IS);
    report_lines++;
}

// ---- the per-line hook -------------------------------------------------------------

void trace_line_hook()
{
    if (report_lines) {
        report_lines = 0;
        if (sysprsc == CRT)
            scr_update();
    }
    if (!(trace_flags & TRF_PAUSE))
        return;
    SEGMENT* s = seg_from_handle(pause_seg);
    if (!s || s != cur_segment || !thisline || (pause_id & 0x7fff) >= s->symsz)
        return;
    const SYMTAB_ENTRY* e = sym_entry(s, pause_id);
    if (sym_ptype(e->info) != SYM_LREF || e->value == 0xffff)
        return;
    uint16_t k = sym_lref_type(e->info);
    if ((k != LREF && k != LLABEL) || s->code + e->value != thisline)
        return;
    // The count-th pass halts, and so does every pass after it.
    if (pause_count > 0)
        pause_count--;
    if (pause_count == 0) {
        stop_request = 1;
        line_attention();
    }
}

// ---- branches ----------------------------------------------------------------------

void trace_branch(int from, int to)
{
    if (!(trace_flags & TRF_BRANCH))
        return;
    char a[16], b[16], text[64];
    if (from)
        std::snprintf(a, sizeof a, "%d", from);
    else
        std::strcpy(a, "KEYBOARD");
    if (to)
        std::snprintf(b, sizeof b, "%d", to);
    else
        std::strcpy(b, "KEYBOARD");
    std::snprintf(text, sizeof text, "TRACE--FROM %s TO %s", a, b);
    report(text);
}

void trace_branch_at(int from, const uint16_t* p)
{
    if (!(trace_flags & TRF_BRANCH) || !cur_segment || !cur_code || p < cur_code ||
        p >= cur_code + cur_segment->codesz)
        return;
    trace_branch(from, ln_number(p));
}

// ---- variables ---------------------------------------------------------------------

// A symbol id of the current segment that names an entry inside its table.
static bool id_in_table(int id)
{
    if (!(id & 0x8000) || !cur_segment || !cur_segment->symtab)
        return false;
    int ofs = id & 0x7fff;
    if (ofs + 2 > cur_segment->symsz)
        return false;
    int len = sym_len(cur_segment->symtab[ofs + 1]);
    return len >= 2 && ofs + len <= cur_segment->symsz;
}

static void cat(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void cat(char* buf, size_t size, const char* fmt, ...)
{
    size_t n = std::strlen(buf);
    if (n + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf + n, size - n, fmt, ap);
    va_end(ap);
}

// The value part of a numeric or string variable at the descriptor's cell.
static void value_part(const RES* ref, char* buf, size_t size)
{
    int t = RES_BASETYPE(ref->type);
    switch (t) {
    case VT_INTEGER:
    case VT_DINTEGER:
        cat(buf, size, " = %d", (int)(int32_t)memory[ref->v.cell]);
        return;
    case VT_REAL:
    case VT_SHORT: {
        RES v;
        u_load(t, ref->v.cell, &v);
        char num[64];
        m_to_text(&v.v.d, 14, num);
        cat(buf, size, " = %s", num);
        return;
    }
    case VT_STRING:
    case RSTRING: {
        int len = (int)memory[ref->v.s.cell];
        if (len < 0 || len > MAX_TRACE_TEXT)
            cat(buf, size, " CHANGED VALUE");
        else
            cat(buf, size, " = \"%.*s\"", len, str_chars(ref->v.s.cell));
        return;
    }
    default:
        cat(buf, size, " INCONSISTENT TYPE (0x%04x)", (unsigned)ref->type & 0xffff);
    }
}

// The subscripts of the element at `cell` of the array symbol e, counted
// from each dimension's lower bound; false when the cell lies outside.
static bool subscripts(const SYMTAB_ENTRY* e, int32_t cell, char* buf, size_t size)
{
    int cls = sym_ptype(e->info);
    MEMTYPE *ip, *vp;
    if (!adr_ptrs(e->value, &ip, &vp) || !vp)
        return false;
    int dims = var_dims(memory[var_slots[e->value]]);
    if (dims < 1 || dims > 6)
        return false;
    int slen = cls == VT_STRING ? (int)ip[0] : 0;
    MEMTYPE* pairs = ip + (cls == VT_STRING ? 1 : 0);
    int esize = element_size(cls, slen);
    int64_t ofs = cell - (int32_t)(vp - memory);
    if (esize <= 0 || ofs < 0 || ofs % esize)
        return false;
    int64_t idx = ofs / esize;
    int64_t sub[6];
    for (int i = dims - 1; i >= 0; i--) {
        int64_t n = (int32_t)pairs[2 * i + 1];
        if (n <= 0)
            return false;
        sub[i] = (int32_t)pairs[2 * i] + idx % n;
        idx /= n;
    }
    if (idx)
        return false;
    cat(buf, size, "(");
    for (int i = 0; i < dims; i++)
        cat(buf, size, "%s%lld", i ? "," : "", (long long)sub[i]);
    cat(buf, size, ")");
    return true;
}

// Whether object word obj of a member is the object of the running method
// (whose context names the method, not a variable of this segment).
static bool is_this(int obj)
{
    for (const BLOCK* b = block_stack; b; b = b->next)
        if (b->kind == BLK_METHOD || b->kind == BLK_WITH)
            return b->kind == BLK_METHOD && (b->id & 0xffff) == obj;
    return false;
}

// The member part: object name (or THIS), ".", member name.
static void member_part(const RES* ref, char* buf, size_t size)
{
    int obj = (ref->id >> 16) & 0xffff;
    int mid = ref->id & 0xffff;
    char name[40];
    if (!obj || is_this(obj)) {
        cat(buf, size, "THIS");
    } else if (!id_in_table(obj)) {
        cat(buf, size, "BAD OBJ ID (%08x)", (unsigned)ref->id);
        return;
    } else {
        const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)obj);
        if (sym_ptype(e->info) != VT_UTYPE) {
            cat(buf, size, "INCONSISTENT ID (%08x), SYMBOL TYPE IS %04x", (unsigned)ref->id, e->info);
            return;
        }
        if (e->value == 0) {
            cat(buf, size, "INCONSISTENT ID (%08x), UNALLOCATED", (unsigned)ref->id);
            return;
        }
        symid_to_text(cur_segment, (uint16_t)obj, name);
        cat(buf, size, "%s", name);
    }
    if (!id_in_table(mid)) {
        cat(buf, size, "INCONSISTENT ID (%08x), BAD MEMBER ID", (unsigned)ref->id);
        return;
    }
    const SYMTAB_ENTRY* m = sym_entry(cur_segment, (uint16_t)mid);
    if (sym_ptype(m->info) < VT_DINTEGER || sym_ptype(m->info) > VT_UTYPE) {
        cat(buf, size, "INCONSISTENT ID (%08x), BAD MEMBER", (unsigned)ref->id);
        return;
    }
    symid_to_text(cur_segment, (uint16_t)mid, name);
    int t = RES_BASETYPE(ref->type);
    bool str = t == VT_STRING || t == RSTRING;
    size_t n = std::strlen(name);
    if (str && (n == 0 || name[n - 1] != '$'))
        std::strcat(name, "$");
    cat(buf, size, ".%s", name);
    if (ref->type & ARRAY)
        cat(buf, size, "(*) CHANGED VALUE");
    else if (ref->type & RES_OBJECT)
        cat(buf, size, " CHANGED VALUE");
    else
        value_part(ref, buf, size);
}

// Whether the variable of symbol id `key` is in the TRACE VARIABLES list.
// The list names an object by a plain name, which the compiler enters as
// a numeric symbol: an object symbol matches a listed symbol of its name.
static bool listed(int key)
{
    for (int i = 0; i < nvars; i++)
        if (vars[i] == key)
            return true;
    if (!id_in_table(key) || sym_ptype(sym_entry(cur_segment, (uint16_t)key)->info) != VT_UTYPE)
        return false;
    char name[40], other[40];
    symid_to_text(cur_segment, (uint16_t)key, name);
    for (int i = 0; i < nvars; i++) {
        if (!id_in_table(vars[i]))
            continue;
        symid_to_text(cur_segment, vars[i], other);
        if (std::strcmp(name, other) == 0)
            return true;
    }
    return false;
}

// A variable report goes to the debugger when it asked for them.
static void report_var(const char* text)
{
    if (!debugger_send) {
        report(text);
        return;
    }
    if (debugger_send(text) < 0) {
        debugger_send = nullptr;
        flags_changed();
    }
}

void trace_vars(const RES* ref)
{
    if (!ref->id)
        return;
    if (!debugger_send && !(trace_flags & (TRF_ALLVARS | TRF_VARS)))
        return;
    if (!debugger_send && (trace_flags & TRF_VARS)) {
        // A member belongs to the traced object that holds it.
        int key = (ref->id >> 16) ? (ref->id >> 16) & 0xffff : ref->id & 0xffff;
        if (!cur_segment || cur_segment->handle != vars_seg)
            return;
        if (!listed(key))
            return;
    }
    char buf[256];
    if (line_no)
        std::snprintf(buf, sizeof buf, "TRACE--LINE %d ", line_no);
    else
        std::snprintf(buf, sizeof buf, "TRACE--KEYBOARD ");
    if (ref->id >> 16) {
        member_part(ref, buf, sizeof buf);
        report_var(buf);
        return;
    }
    int id = ref->id & 0xffff;
    if (!id_in_table(id)) {
        cat(buf, sizeof buf, "BAD ID (0x%04x)", (unsigned)id);
        report_var(buf);
        return;
    }
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    int cls = sym_ptype(e->info);
    char name[40];
    if (cls < VT_DINTEGER || cls > VT_UTYPE) {
        cat(buf, sizeof buf, "INCONSISTENT ID (%08x), SYMBOL TYPE IS %04x", (unsigned)ref->id, e->info);
        report_var(buf);
        return;
    }
    if (e->value == 0) {
        cat(buf, sizeof buf, "INCONSISTENT ID (%08x), UNALLOCATED", (unsigned)ref->id);
        report_var(buf);
        return;
    }
    symid_to_text(cur_segment, (uint16_t)id, name);
    if (ref->type & RES_OBJECT) {
        cat(buf, sizeof buf, "STRUCT %s CHANGED VALUE", name);
    } else if (ref->type & ARRAY) {
        cat(buf, sizeof buf, "%s(*) CHANGED VALUE", name);
    } else if (cls == VT_UTYPE) {
        cat(buf, sizeof buf, " INCONSISTENT PTYPE (0x%04x)", e->info);
    } else {
        cat(buf, sizeof buf, "%s", name);
        int t = RES_BASETYPE(ref->type);
        int32_t cell = (t == VT_STRING || t == RSTRING) ? ref->v.s.cell : ref->v.cell;
        if (sym_dims(e->info) && !subscripts(e, cell, buf, sizeof buf)) {
            cat(buf, sizeof buf, " INCONSISTENT SYMTAB");
            report_var(buf);
            return;
        }
        value_part(ref, buf, sizeof buf);
    }
    report_var(buf);
}

// ---- statements ----------------------------------------------------------------------

// Skips a count word and that many line references.
static void skip_counted()
{
    int n = *line++;
    line += n;
}

int xnormal(int)
{
    trace_flags = 0;
    flags_changed();
    return 0;
}

int xtrace(int)
{
    skip_counted();
    trace_flags |= TRF_BRANCH;
    flags_changed();
    return 0;
}

int xtrace_all(int)
{
    trace_flags |= TRF_BRANCH | TRF_ALLVARS;
    flags_changed();
    return 0;
}

int xtrace_allvars(int)
{
    skip_counted();
    trace_flags |= TRF_ALLVARS;
    flags_changed();
    return 0;
}

int xtrace_vars(int)
{
    int n = *line++;
    if (n < 1 || n > MAX_TRACE_VARS)
        return 1;  // the compiler writes 1 to 5
    for (int i = 0; i < n; i++)
        vars[i] = *line++;
    nvars = n;
    vars_seg = cur_segment ? cur_segment->handle : 0;
    trace_flags |= TRF_VARS;
    flags_changed();
    return 0;
}

int xtrace_pause(int)
{
    if (*line == EOL) {
        stop_request = 1;
        line_attention();
        return 0;
    }
    uint16_t id = *line++;
    int count = 1;
    if (*line != EOL) {
        RES r;
        xpxa_eval(&r);
        count = mkint(&r);
        if (count < 1)
            return ERR_VALUE;
    }
    pause_id = id;
    pause_seg = cur_segment ? cur_segment->handle : 0;
    pause_count = count;
    trace_flags |= TRF_PAUSE;
    flags_changed();
    return 0;
}

int xtrace_wait(int)
{
    // The count is taken (a negative one counts as 0) and has no effect.
    RES r;
    xpxa_eval(&r);
    mkint(&r);
    return 0;
}
