// Remote debugger, interpreter side.
#include "rdebug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "block.h"
#include "class.h"
#include "control.h"
#include "decmath.h"
#include "exec.h"
#include "gdebug.h"
#include "heap.h"
#include "kwcodes.h"
#include "list.h"
#include "progseg.h"
#include "rdauth.h"
#include "rdserver.h"
#include "registry.h"
#include "segment.h"
#include "trace.h"
#include "xpxa.h"


// Lets a remote debugger stop, step and inspect the running program. The line hook passes each
// line about to run to rdebug_notify; when that asks for a stop, rdebug_enter serves the debugger
// until it lets the program go on. Requests come back through the callback table: they set the
// step state, replace the breakpoint list, or read and change variables of the current segment.
// Breakpoints are kept by file, segment and line number and bound to code addresses once a
// matching segment exists, then follow code that moves. rdebug_setup has to run before a
// connection is set up, since it resets the shared state and installs the hooks.
int rdebug_report_flags = 0;

// ---- stop state ----------------------------------------------------------------

enum { STEP_INTO = 2, STEP_OVER = 4, STEP_OUT = 8 };

// Zero when no step is under way; otherwise one of the STEP_ values, set by cont_cb and cleared
// when the program next stops.
static int step_flags;
static uint32_t step_seg;       // handle of the segment a step started in
static uint64_t step_level;     // call level a step started at
// Asks for a stop at the next line notified. It stays set until rdebug_enter clears it, so a
// request made between two lines is not lost.
static int pending_stop;
static int forward_output;
static uint16_t* cur_line;      // the line the program stopped before

// ---- breakpoints ------------------------------------------------------------------

enum { BP_PENDING = 0, BP_ACTIVE = 1, BP_DISABLED = 2 };

struct BRKPT {
    std::string file;    // program file without ".PROG", slashes only
    int segno;           // segment number in the file
    int line;            // line index within the segment
    // A handle and not a pointer, so that seg_from_handle can tell when the segment is gone.
    uint32_t seg;        // bound segment (handle)
    // Points straight into the segment's code, so it has a meaning only in state BP_ACTIVE and has
    // to be updated whenever that code moves.
    uint16_t* bline;     // bound line
    int state;
};

static std::vector<BRKPT> bps;
// Number of entries of bps in state BP_ACTIVE. At zero, rdebug_notify and bp_code_moved skip the
// list, so it must be recounted after any change of state.
static int n_active;

static void count_active()
{
    n_active = 0;
    for (const BRKPT& b : bps)
        n_active += b.state == BP_ACTIVE;
}

// Brings a name into the form that is compared with SEGMENT::fname: "SUB\TEST.prog" becomes
// "SUB/TEST". The suffix is matched without regard to case and removed once.
static std::string bp_file_name(const std::string& given)
{
    std::string f = given;
    for (char& c : f)
        if (c == '\\')
            c = '/';
    if (f.size() >= 5 && strcasecmp(f.c_str() + f.size() - 5, ".PROG") == 0)
        f.resize(f.size() - 5);
    return f;
}

// The line with index idx of a segment, or null when it has fewer lines.
static uint16_t* nth_line(SEGMENT* s, int idx)
{
    uint16_t* p = s->code;
    uint16_t* end = s->code + s->codesz;
    // At least two words must be left before ln_length may look at the line.
    for (int i = 0; p && p + 2 <= end; i++) {
        int n = ln_length(p);
        // A length below 2 would keep the walk from advancing, and one past the end would leave
        // the code; either ends the search without a line.
        if (n < 2 || p + n > end)
            return nullptr;
        if (i == idx)
            return p;
        p += n;
    }
    return nullptr;
}

// Lines before ln in its segment (-1 when ln is not a line of s).
static int line_index(const SEGMENT* s, const uint16_t* ln)
{
    const uint16_t* p = s->code;
    const uint16_t* end = s->code + s->codesz;
    for (int i = 0; p && p + 2 <= end; i++) {
        if (p == ln)
            return i;
        int n = ln_length(p);
        if (n < 2 || p + n > end)
            return -1;
        p += n;
    }
    return -1;
}

// Works in two passes: active breakpoints whose segment is gone fall back to pending, then pending
// ones are matched against the chain starting at first. Because the first pass comes first, a
// breakpoint of a segment that was dropped and loaded again can be bound again in the same call.
void rdebug_activate_breakpoints(SEGMENT* first)
{
    if (bps.empty())
        return;
    for (size_t i = 0; i < bps.size(); i++)
        if (bps[i].state == BP_ACTIVE && !seg_from_handle(bps[i].seg)) {
            gdebug_printf('D', 1, "disable breakpoint #%d, segment does no longer exists", (int)i);
            bps[i].state = BP_PENDING;
            bps[i].seg = 0;
            bps[i].bline = nullptr;
        }
    for (SEGMENT* s = first; s; s = s->link) {
        if (!s->fname || !s->code)
            continue;
        for (size_t i = 0; i < bps.size(); i++) {
            BRKPT& b = bps[i];
            // Only pending entries are tried, so a breakpoint binds to the first matching segment
            // of the chain and not to later ones of the same file and number.
            if (b.state != BP_PENDING || b.segno != s->segno || strcasecmp(b.file.c_str(), s->fname) != 0)
                continue;
            uint16_t* ln = nth_line(s, b.line);
            if (ln) {
                gdebug_printf('D', 1, "activating breakpoint #%d", (int)i);
                b.state = BP_ACTIVE;
                b.seg = s->handle;
                b.bline = ln;
            } else {
                gdebug_printf('D', 1, "ignoring breakpoint #%d, unable to find line", (int)i);
                // The segment exists but is too short. The entry stays disabled and is not tried
                // again until the debugger sends a new list.
                b.state = BP_DISABLED;
            }
        }
    }
    count_active();
}

// Code moved: bound lines move with it; a deleted line disables its
// breakpoints.
static void bp_code_moved(const CODE_MOVE& mv)
{
    if (!n_active)
        return;
    for (size_t i = 0; i < bps.size(); i++) {
        BRKPT& b = bps[i];
        if (b.state != BP_ACTIVE || b.seg != mv.seg->handle)
            continue;
        uintptr_t a = (uintptr_t)b.bline;
        // Offset in 16-bit words from the old start of the code; bline still holds the address
        // from before the move.
        int32_t ofs = (int32_t)((a - mv.old_code) / 2);
        // A negative delta removes -delta words from mv.ofs on. With ofs 20 and delta -5, a line
        // at word 20 to 24 is deleted, while one at 25 survives and is moved below.
        bool deleted = mv.delta < 0 && ofs >= mv.ofs && ofs < mv.ofs - mv.delta;
        if (deleted || !mv.seg->code) {
            gdebug_printf('D', 1, "disable breakpoint #%d, line does no longer exists", (int)i);
            b.state = BP_DISABLED;
            b.bline = nullptr;
            continue;
        }
        b.bline = seg_moved_pos(mv, b.bline);
    }
    count_active();
}

// The list received replaces the old one as a whole, and its entries start out pending. They are
// bound at once to segments already present; the others wait for a later
// rdebug_activate_breakpoints. If memory runs out no breakpoint is kept, rather than part of the
// list.
static int breakpt_cb(const std::vector<rdebug_bp>& list)
{
    bps.clear();
    n_active = 0;
    try {
        for (const rdebug_bp& in : list)
            bps.push_back(BRKPT{bp_file_name(in.file), in.segno, in.line, 0, nullptr, BP_PENDING});
    } catch (const std::bad_alloc&) {
        bps.clear();
        return -1;
    }
    gdebug_printf('D', 2, "rdebug_breakpt_callback(): %d breakpoints", (int)bps.size());
    rdebug_activate_breakpoints(root_segment);
    return 0;
}

// ---- the stop decision --------------------------------------------------------------

// Call level: environments above, GOSUBs on the block stack below.
static uint64_t call_level()
{
    uint64_t envs = 0, subs = 0;
    for (ENV* e = env; e; e = e->parent_env)
        envs++;
    for (BLOCK* b = block_stack; b; b = b->next)
        subs += b->kind == BLK_GOSUB;
    // The environment count takes the upper half, so one more environment outweighs any number of
    // GOSUBs: 2 environments with no GOSUB compare greater than 1 environment with 5 GOSUBs.
    return envs << 32 | subs;
}

static bool is_comment(const uint16_t* ln)
{
    int code = line_stmt_code(ln);
    return code == (int)KW_BANG || code == (int)KW_REM;
}

// Returns nonzero when the program has to stop before ln. Breakpoints are checked first and in
// every mode, steps only for RDN_LINE, and the connection is polled only when nothing else has
// asked for a stop.
int rdebug_notify(uint16_t* ln, int mode)
{
    cur_line = ln;
    // The segment handle is compared along with the address, so the line counts only while its own
    // segment is the current one.
    if (n_active && cur_segment)
        for (const BRKPT& b : bps)
            if (b.state == BP_ACTIVE && b.bline == ln && b.seg == cur_segment->handle) {
                pending_stop = 1;
                break;
            }
    // Steps pass over comment lines; a breakpoint set on one still stops there.
    if (step_flags && mode == RDN_LINE && !is_comment(ln)) {
        if (step_flags & STEP_INTO)
            return 1;
        uint64_t lv = call_level();
        // The same level is the next line of the same routine. A lower one means the routine has
        // returned, which must stop too, or stepping over its last line would let the program run
        // away.
        if ((step_flags & STEP_OVER) && lv <= step_level)
            return 1;
        // Strictly lower: the routine or GOSUB in which the step began has been left.
        if ((step_flags & STEP_OUT) && lv < step_level)
            return 1;
    }
    if (pending_stop)
        return 1;
    // Any nonzero poll result stops the program, errors included; rdebug_enter then finds out
    // whether the debugger can still be served.
    return remote_debug_poll() != 0;
}

// Drops whatever could stop the program again or send it output, so that it runs on as if no
// debugger had been connected.
static void forget_debugger()
{
    bps.clear();
    n_active = 0;
    step_flags = 0;
    pending_stop = 0;
    forward_output = 0;
    rdebug_report_flags = 0;
    trace_to_debugger(nullptr);
}

static int send_trace(const char* text)
{
    return remote_debug_output(text);
}

void rdebug_enter()
{
    pending_stop = 0;
    // Cleared before serving, because cont_cb sets the next step while requests are served. A
    // plain continue sets none and so leaves the program running.
    step_flags = 0;
    step_seg = 0;
    if (remote_debug_serve() < 0) {
        // The debugger is gone: the program runs on by itself.
        forget_debugger();
        return;
    }
    forward_output = 1;
    remote_debug_forward(1);
    // Set anew after each stop, since the request to continue may have changed the report flags;
    // without flags the trace is detached.
    trace_to_debugger(rdebug_report_flags ? send_trace : nullptr);
}

static void line_hook_fn()
{
    // nextline may be null, and then there is no line to report.
    if (nextline && rdebug_notify(nextline, RDN_LINE))
        rdebug_enter();
}

// Handles the request to go on: op 0 runs freely, 1 steps into, 2 steps over and 3 steps out. An
// unknown op is refused before the report flags are touched.
static int cont_cb(int op, int flags)
{
    switch (op) {
    case 0:
        break;
    case 1:
        step_flags = STEP_INTO;
        break;
    case 2:
    case 3:
        step_flags = op == 2 ? STEP_OVER : STEP_OUT;
        step_seg = cur_segment ? cur_segment->handle : 0;
        // The level is taken while the program stands still; rdebug_notify compares the level of
        // later lines with it.
        step_level = call_level();
        break;
    default:
        return -1;
    }
    rdebug_report_flags = flags;
    return 0;
}

// ---- locations and the call stack -------------------------------------------------------

static void locate(SEGMENT* s, const uint16_t* ln, rdebug_location* loc)
{
    loc->file = s->fname ? std::string(s->fname) + ".PROG" : "*unknown*";
    loc->segname = segname(s);
    loc->segno = s->segno;
    int i = line_index(s, ln);
    loc->line = i < 0 ? 0 : i;
}

// Checks only that ln lies within the code with two words to spare, not that a line starts there;
// line_index finds that out.
static bool in_code(const SEGMENT* s, const uint16_t* ln)
{
    return s && s->code && ln && ln >= s->code && ln + 2 <= s->code + s->codesz;
}

static int location_cb(rdebug_location* loc)
{
    if (!in_code(cur_segment, cur_line))
        return -1;
    locate(cur_segment, cur_line, loc);
    return 0;
}

// Lists the innermost frame first: the stopped line, then the calling line of each environment
// outwards. Without a valid stopped line the list stays empty.
static void stack_cb(std::vector<rdebug_frame>* frames)
{
    if (!in_code(cur_segment, cur_line))
        return;
    rdebug_frame f;
    locate(cur_segment, cur_line, &f.loc);
    f.text = list_line(cur_segment, cur_line, 0);
    frames->push_back(f);
    // The limit counts frames pushed, so environments skipped below do not use it up.
    for (ENV* e = env; e && frames->size() < (size_t)RD_MAX_FRAMES; e = e->parent_env) {
        // A CALL typed at the keyboard has no line of its own.
        if (!in_code(e->caller, e->thisline))
            continue;
        rdebug_frame g;
        locate(e->caller, e->thisline, &g.loc);
        g.text = list_line(e->caller, e->thisline, 0);
        frames->push_back(g);
    }
}

// ---- variables ------------------------------------------------------------------------

// What an id path names: a descriptor as the evaluator makes them (a
// numeric reference, a string, a whole array or an object).
struct VNODE {
    // r.type tells which part of r.v is filled: RES_OBJECT the obj part, ARRAY the a part,
    // VT_STRING alone the s part, and POINTER the cell of a number.
    RES r;
    int vtype;      // VT_ type of the value (of the elements for arrays)
};

static char type_letter(int vtype)
{
    switch (vtype) {
    case VT_DINTEGER: return 'D';
    case VT_STRING: return 'X';
    case VT_REAL: return 'L';
    case VT_SHORT: return 'S';
    case VT_INTEGER: return 'I';
    case VT_UTYPE: return 'T';
    }
    return '?';
}

// The symbol entry of id in the current segment when id starts an entry of
// a variable with storage.
static SYMTAB_ENTRY* var_entry(uint16_t id)
{
    if (!cur_segment || !is_symtab_id(id) || !cur_segment->symtab)
        return nullptr;
    int32_t want = symid_offset(id);
    int32_t ofs = 0;
    // Walks from the start of the table instead of going straight to the offset, because an id
    // from the debugger may point into the middle of an entry. With entries at 0, 4 and 10, offset
    // 5 is passed over and yields null.
    while (ofs + 2 <= cur_segment->symsz && ofs <= want) {
        int len = sym_len(cur_segment->symtab[ofs + 1]);
        if (len < 2 || ofs + len > cur_segment->symsz)
            return nullptr;
        if (ofs == want) {
            SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(cur_segment->symtab + ofs);
            if (!sym_is_var(e->info) || e->value == 0 || e->value >= VARSIZE)
                return nullptr;
            // The entry's value is an index into var_slots, which holds the heap position of the
            // header. Zero and positions outside the heap mean there is no storage to read.
            int32_t hdr = var_slots[e->value];
            if (hdr <= 0 || hdr >= heapwords)
                return nullptr;
            return e;
        }
        ofs += len;
    }
    return nullptr;
}

static int64_t elements_of(const MEMTYPE* pairs, int dims)
{
    // Each pair is a lower bound and a count, so (1,3),(0,4) gives 3 * 4 = 12. The product is kept
    // in 64 bits.
    int64_t n = 1;
    for (int i = 0; i < dims; i++)
        n *= (int32_t)pairs[2 * i + 1];
    return n;
}

// The descriptor of the heap variable whose header is at hdr; false when
// it holds nothing that can be shown.
static bool var_node(int32_t hdr, uint16_t id, VNODE* n)
{
    std::memset(n, 0, sizeof *n);
    MEMTYPE h = memory[hdr];
    int t = var_type(h), dims = var_dims(h);
    n->vtype = t;
    n->r.id = id;
    if (t == VT_UTYPE) {
        n->r.type = RES_OBJECT;
        // For an object the class handle is at hdr + 2, the bound pairs start at hdr + 3 and the
        // data follows them: with two dimensions the data starts at hdr + 7.
        n->r.v.obj.cls = (CLS*)hnd_get(memory[hdr + 2], HND_CLASS);
        n->r.v.obj.dim = dims;
        n->r.v.obj.pairs = hdr + 3;
        n->r.v.obj.data = hdr + 3 + 2 * dims;
        return true;
    }
    if (t < VT_DINTEGER || t > VT_INTEGER)
        return false;
    MEMTYPE *ip, *vp;
    mem_ptrs(memory + hdr, &ip, &vp);
    if (!vp)
        return false;
    int slen = t == VT_STRING ? (int)ip[0] : 0;
    if (dims) {
        // For strings ip[0] is the maximum length, so the bound pairs start one word later than
        // for numbers.
        MEMTYPE* pairs = ip + (t == VT_STRING ? 1 : 0);
        n->r.type = t | ARRAY;
        n->r.v.a.dim = dims;
        n->r.v.a.count = (int32_t)elements_of(pairs, dims);
        n->r.v.a.esize = element_size(t, slen);
        n->r.v.a.slen = slen;
        n->r.v.a.pairs = (int32_t)(pairs - memory);
        n->r.v.a.data = (int32_t)(vp - memory);
    } else if (t == VT_STRING) {
        n->r.type = VT_STRING;
        n->r.v.s.plen = slen;
        n->r.v.s.cell = (int32_t)(vp - memory);
        n->r.v.s.len = (int32_t)*vp;
    } else {
        n->r.type = t | POINTER;
        n->r.v.cell = (int32_t)(vp - memory);
    }
    return true;
}

// Element idx of an array node as a scalar node.
static void element_node(const VNODE& a, int32_t idx, VNODE* n)
{
    *n = a;
    // idx counts from 0 over the whole array and is not checked here; callers keep it below the
    // element count. With data at 100 and 4 words per element, element 2 is at 108.
    int32_t cell = a.r.v.a.data + idx * a.r.v.a.esize;
    if (a.vtype == VT_STRING) {
        n->r.type = VT_STRING;
        n->r.v.s.plen = a.r.v.a.slen;
        n->r.v.s.cell = cell;
        n->r.v.s.len = (int32_t)memory[cell];
        n->r.v.s.bofs = 0;
    } else {
        n->r.type = a.vtype | POINTER;
        n->r.v.cell = cell;
    }
}

// True for a single object whose class is still valid. An array of objects fails, so member_count
// gives 0 for it and its members cannot be reached.
static bool object_ready(const VNODE& o)
{
    CLS* c = o.r.v.obj.cls;
    return c && c->magic == CLS_MAGIC && o.r.v.obj.dim == 0;
}

static int member_count(const VNODE& o)
{
    return object_ready(o) ? o.r.v.obj.cls->i_member_cnt : 0;
}

// Member i of an object node.
static bool member_node(const VNODE& o, int i, VNODE* n)
{
    if (!object_ready(o) || i < 0 || i >= member_count(o))
        return false;
    const CLS_MEMBER_ENT& m = o.r.v.obj.cls->i_member[i];
    if (m.ofs < 0)
        return false;
    // The offset counts from the object's data and leads to a header like that of a variable,
    // which is why var_node can read members too.
    int32_t hdr = o.r.v.obj.data + m.ofs;
    if (hdr <= 0 || hdr >= heapwords || !var_node(hdr, 0, n))
        return false;
    // The object's symbol id goes into the upper half; the lower half is left 0 for the member's
    // own id, which vset_cb fills in.
    n->r.id = (o.r.id & 0xffff) << 16;
    return true;
}

static std::string member_name(const VNODE& o, int i)
{
    const CLS_MEMBER& d = o.r.v.obj.cls->i_member[i].def;
    std::string s = d.name;
    if (d.type == VT_STRING && (s.empty() || s.back() != '$'))
        s += '$';
    return s;
}

static std::string bounds_text(const MEMTYPE* pairs, int dims)
{
    std::string s = "(";
    for (int i = 0; i < dims; i++) {
        int32_t lo = (int32_t)pairs[2 * i], n = (int32_t)pairs[2 * i + 1];
        char buf[32];
        // The pair holds a count, not an upper bound: (1,3),(0,4) is shown as "(1:3,0:3)".
        std::snprintf(buf, sizeof buf, "%s%d:%d", i ? "," : "", lo, lo + n - 1);
        s += buf;
    }
    return s + ")";
}

static std::string value_text(const VNODE& n)
{
    if (n.r.type & RES_OBJECT) {
        CLS* c = n.r.v.obj.cls;
        if (!c || c->magic != CLS_MAGIC)
            return "???";
        // An array of objects shows its bounds, a single object the name of its class.
        if (n.r.v.obj.dim)
            return bounds_text(memory + n.r.v.obj.pairs, n.r.v.obj.dim);
        return c->name;
    }
    if (n.r.type & ARRAY)
        return bounds_text(memory + n.r.v.a.pairs, n.r.v.a.dim);
    char buf[64];
    switch (n.vtype) {
    case VT_INTEGER:
    case VT_DINTEGER:
        std::snprintf(buf, sizeof buf, "%d", (int)(int32_t)memory[n.r.v.cell]);
        return buf;
    case VT_REAL:
    case VT_SHORT: {
        DEC d;
        std::memcpy(&d, memory + n.r.v.cell, sizeof d);
        if (m_to_text(&d, 14, buf))
            return "???";
        return buf;
    }
    case VT_STRING: {
        int32_t len = (int32_t)memory[n.r.v.s.cell];
        if (len < 0 || len > n.r.v.s.plen)
            return "???";
        return std::string(str_chars(n.r.v.s.cell), (size_t)len);
    }
    }
    return "???";
}

// The high bit marks a node with contents of its own: an array of reals is sent as 'L' | 0x80,
// which is 0xCC. For a single object the caller decides through openable.
static uint8_t node_letter(const VNODE& n, bool openable)
{
    uint8_t l = (uint8_t)type_letter(n.vtype);
    if ((n.r.type & ARRAY) || ((n.r.type & RES_OBJECT) && (openable || n.r.v.obj.dim)))
        l |= 0x80;
    return l;
}

// The subscripts of element idx, each counted from its lower bound.
static std::string subscripts_text(const MEMTYPE* pairs, int dims, int64_t idx)
{
    int64_t sub[6];
    // The last subscript varies fastest, so it is split off first. With pairs (1,3),(0,4), index 6
    // gives 0 + 6 % 4 = 2, then 1 + 6 / 4 = 2, shown as "(2,2)". A count of 0 is kept out of the
    // division. dims may be at most 6, the size of sub.
    for (int i = dims - 1; i >= 0; i--) {
        int64_t cnt = (int32_t)pairs[2 * i + 1];
        sub[i] = (int32_t)pairs[2 * i] + (cnt > 0 ? idx % cnt : 0);
        idx = cnt > 0 ? idx / cnt : 0;
    }
    std::string s = "(";
    for (int i = 0; i < dims; i++)
        s += (i ? "," : "") + std::to_string((long long)sub[i]);
    return s + ")";
}

static void push_element(std::vector<rdebug_element>* out, uint16_t id, const std::string& name, const VNODE& n,
                         bool openable)
{
    out->push_back(rdebug_element{id, name, node_letter(n, openable), value_text(n)});
}

// The contents of a node: the elements of an array, the members of an
// object, or the variable itself.
static void list_node(const VNODE& n, const std::string& name, uint16_t id, std::vector<rdebug_element>* out)
{
    if (n.r.type & ARRAY) {
        int64_t count = n.r.v.a.count;
        // Element numbers are sent as 16-bit ids, so the list ends after 65535 elements.
        if (count > 0xffff)
            count = 0xffff;
        for (int64_t i = 0; i < count; i++) {
            VNODE e;
            element_node(n, (int32_t)i, &e);
            push_element(out, (uint16_t)i, subscripts_text(memory + n.r.v.a.pairs, n.r.v.a.dim, i), e, false);
        }
        return;
    }
    if (n.r.type & RES_OBJECT) {
        int cnt = member_count(n);
        for (int i = 0; i < cnt; i++) {
            VNODE m;
            // A member that cannot be shown is left out, but the others keep their index as id,
            // since vlist_cb and vset_cb take that id as the member number.
            if (member_node(n, i, &m))
                push_element(out, (uint16_t)i, member_name(n, i), m, true);
        }
        return;
    }
    push_element(out, id, name, n, false);
}

// Without ids it lists the variables of the current segment that have storage and hands out its
// handle as the context. With ids it lists the contents of the variable, or of one member of an
// object, and the context must still match: symbol ids mean nothing in another segment.
static int vlist_cb(uint32_t* context, int nids, const uint16_t* ids, std::vector<rdebug_element>* out)
{
    if (!cur_segment || nids > RD_MAX_IDS)
        return 0;
    if (nids == 0) {
        *context = cur_segment->handle;
        int32_t ofs = 0;
        while (ofs + 2 <= cur_segment->symsz) {
            int len = sym_len(cur_segment->symtab[ofs + 1]);
            if (len < 2 || ofs + len > cur_segment->symsz)
                break;
            uint16_t id = make_symid(ofs);
            SYMTAB_ENTRY* e = var_entry(id);
            VNODE n;
            if (e && var_node(var_slots[e->value], id, &n)) {
                char name[40];
                symid_to_text(cur_segment, id, name);
                push_element(out, id, name, n, true);
            }
            ofs += len;
        }
        return 0;
    }
    if (*context != cur_segment->handle)
        return -1;
    SYMTAB_ENTRY* e = var_entry(ids[0]);
    VNODE n;
    if (!e || !var_node(var_slots[e->value], ids[0], &n))
        return -1;
    char name[40];
    symid_to_text(cur_segment, ids[0], name);
    if (nids >= 2 && (n.r.type & RES_OBJECT)) {
        // Arrays of objects are turned away here too, as their member count is 0.
        if (ids[1] >= member_count(n))
            return -1;
        VNODE m;
        if (!member_node(n, ids[1], &m))
            return -1;
        list_node(m, member_name(n, ids[1]), ids[1], out);
        return 0;
    }
    list_node(n, name, ids[0], out);
    return 0;
}

static int refuse(const char* why)
{
    gdebug_printf('K', 2, "rdebug_vset_callback(): %s", why);
    return -1;
}

// A member's symbol id in the current segment (for the TRACE report), 0
// when the segment has no symbol of that name.
static uint16_t member_symid(const VNODE& o, int i)
{
    const char* want = o.r.v.obj.cls->i_member[i].def.name;
    int32_t ofs = 0;
    while (ofs + 2 <= cur_segment->symsz) {
        uint16_t info = cur_segment->symtab[ofs + 1];
        int len = sym_len(info);
        if (len < 2 || ofs + len > cur_segment->symsz)
            break;
        if (sym_is_var(info) && len > 2) {
            char name[40];
            wordname_to_str(name, cur_segment->symtab + ofs + 2, len - 2);
            if (strcasecmp(name, want) == 0)
                return make_symid(ofs);
        }
        ofs += len;
    }
    return 0;
}

// Follows the id path to a single value, converts the text and stores it. The path is the
// variable, then a member number for an object, then an element number for an array: three ids for
// an element of an array member. A refused value leaves the variable unchanged, because the store
// comes after the last check.
static int vset_cb(uint32_t context, int nids, const uint16_t* ids, const std::string& value)
{
    if (!cur_segment || context != cur_segment->handle)
        return refuse("Bad context");
    if (nids < 1 || nids > RD_MAX_IDS)
        return refuse("Inconsistent id_list");
    SYMTAB_ENTRY* e = var_entry(ids[0]);
    VNODE n;
    if (!e || !var_node(var_slots[e->value], ids[0], &n))
        return refuse("Unallocated variable");
    // k counts the ids used up so far.
    int k = 1;
    if (n.r.type & RES_OBJECT) {
        if (nids < 2 || n.r.v.obj.dim)
            return refuse("Can't assign struct");
        if (ids[1] >= member_count(n))
            return refuse("bad member id");
        VNODE m;
        if (!member_node(n, ids[1], &m))
            return refuse("Unallocated variable");
        uint16_t mid = member_symid(n, ids[1]);
        // The object's id is in the upper half and the member's in the lower. Without a symbol for
        // the member the whole id is 0.
        m.r.id = mid ? (int32_t)((uint32_t)ids[0] << 16 | mid) : 0;
        n = m;
        k = 2;
        if (n.r.type & RES_OBJECT)
            return refuse("Can't assign struct");
    }
    if (n.r.type & ARRAY) {
        // k is checked first, so ids is not read past its end when the element number is lacking.
        if (k >= nids || ids[k] >= n.r.v.a.count)
            return refuse("Inconsistent id_list");
        VNODE el;
        element_node(n, ids[k], &el);
        n = el;
        k++;
    }
    // Ids left over, such as an element number for a plain variable, refuse the whole request.
    if (k != nids)
        return refuse("Inconsistent id_list");

    if (n.vtype == VT_STRING) {
        size_t len = value.size();
        // A longer text is cut to the maximum length: 12 bytes for a string of at most 10 store
        // the first 10.
        if (len > (size_t)n.r.v.s.plen)
            len = (size_t)n.r.v.s.plen;
        memory[n.r.v.s.cell] = (MEMTYPE)len;
        if (len)
            std::memcpy(str_chars(n.r.v.s.cell), value.data(), len);
        n.r.v.s.len = (int32_t)len;
    } else {
        DEC d;
        if (m_from_text(value.data(), (int)value.size(), &d) || m_round_digits(&d, 14))
            return refuse("Bad number");
        switch (n.vtype) {
        case VT_REAL:
            std::memcpy(memory + n.r.v.cell, &d, sizeof d);
            break;
        case VT_SHORT:
            // The value has already been rounded to 14 digits and is now brought down to the 6
            // this type keeps; it is stored in the same DEC form as a VT_REAL.
            if (m_round_digits(&d, 6))
                return refuse("Bad number");
            std::memcpy(memory + n.r.v.cell, &d, sizeof d);
            break;
        case VT_INTEGER:
        case VT_DINTEGER: {
            DEC t;
            int32_t v = 0;
            // Rounded to a whole number first, so 2.6 is stored as 3; a number that m_to_int
            // cannot convert is refused.
            if (m_round(&d, 0, &t) || m_to_int(&t, &v))
                return refuse("Bad number");
            memory[n.r.v.cell] = (MEMTYPE)v;
            break;
        }
        default: {
            char why[48];
            std::snprintf(why, sizeof why, "Can't handle type %d", n.vtype);
            return refuse(why);
        }
        }
    }
    // The hook gets the finished descriptor, so a change made from the debugger is reported to it
    // as well.
    if (trace_vars_hook)
        trace_vars_hook(&n.r);
    return 0;
}

// ---- set-up ---------------------------------------------------------------------------

static const rdebug_callbacks callbacks = {cont_cb, location_cb, stack_cb, vlist_cb, vset_cb, breakpt_cb};

// A whole number of seconds from the settings, or dflt.
static int setting_seconds(const char* name, int dflt)
{
    char buf[32];
    if (reg_query_value("RemoteDebug", name, buf, sizeof buf) <= 0)
        return dflt;
    char* end;
    long v = std::strtol(buf, &end, 10);
    // Text after the digits, as in "10s", a negative number or more than 30 days gives the
    // default.
    if (*end || v < 0 || v > 86400 * 30) {
        gdebug_printf('D', 1, "RemoteDebug %s: bad value ignored", name);
        return dflt;
    }
    return (int)v;
}

int rdebug_setup()
{
    step_flags = 0;
    step_seg = 0;
    pending_stop = 0;
    forward_output = 0;
    rdebug_report_flags = 0;
    bps.clear();
    n_active = 0;
    rdebug_options opt;
    char addr[64];
    if (reg_query_value("RemoteDebug", "Address", addr, sizeof addr) > 0)
        opt.listen_addr = addr;
    opt.read_timeout_ms = setting_seconds("ReadTimeout", opt.read_timeout_ms / 1000) * 1000;
    if (opt.read_timeout_ms <= 0)
        opt.read_timeout_ms = 10000;   // a message is always read in limited time
    opt.idle_timeout_ms = setting_seconds("IdleTimeout", opt.idle_timeout_ms / 1000) * 1000;
    if (remote_debug_init(&callbacks, &opt) < 0)
        return -1;
    // The hooks are installed only after remote_debug_init has succeeded; on failure the
    // interpreter runs without them.
    seg_on_code_moved(bp_code_moved);
    line_hook = line_hook_fn;
    line_watch |= LW_HOOK;
    line_attention();
    return 0;
}

int rdebug_setup_listen()
{
    char token[4096];
    int n = reg_query_value("RemoteDebug", "Token", token, sizeof token);
    int r = rd_auth_setup(n > 0 ? token : nullptr);
    std::memset(token, 0, sizeof token);
    // Listening starts only once the authentication is set up, so a failure here leaves no port
    // open.
    if (r < 0)
        return -1;
    return remote_debug_listen();
}

void rdebug_exit()
{
    rd_auth_cleanup();
}

int rdebug_setup_fd(int fd)
{
    // Makes the program stop at the first line it reaches, so the debugger has control before
    // anything runs. rdebug_setup clears this flag and so has to be called earlier.
    pending_stop = 1;
    forward_output = 1;
    remote_debug_forward(1);
    return remote_debug_attach(fd);
}

int rdebug_setup_addr(const char* addr)
{
    pending_stop = 1;
    forward_output = 1;
    remote_debug_forward(1);
    const char* colon = std::strrchr(addr, ':');
    // The host must have 1 to 15 characters, enough for an IPv4 address in dotted form.
    if (!colon || colon == addr || colon - addr > 15)
        return -1;
    std::string host(addr, (size_t)(colon - addr));
    char* end;
    long port = std::strtol(colon + 1, &end, 10);
    // With nothing after the colon strtol gives 0, which the range check refuses; text after the
    // number is refused as well.
    if (*end || port < 1 || port > 65535)
        return -1;
    return remote_debug_connect(host.c_str(), (int)port);
}
