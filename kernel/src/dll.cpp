// DLL host processes: LOAD DLL, DEL DLL, CALL DLL.
//
// A library runs in a host process of its own (corvdllhost in the install
// tree's dll directory) so that a crash of library code can never take the
// interpreter with it. Interpreter and host share one block of memory (the
// layout is in corvdll.h) and three events: the interpreter signals the DLL
// event to start a call or to resume after a callback, the host signals the
// parent event when the call is done or it wants a callback, and the exit
// event tells the host to end.
//
// Every position inside the block is an offset from its start, never an
// address of either process, and every offset the host hands back is
// checked against the block's size before it is used. The results of a
// call are checked in full before the first variable changes, so a call
// that fails leaves every variable as it was.
#include "dll.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basic.h"
#include "codegen.h"
#include "control.h"
#include "errcodes.h"
#include "exec.h"
#include "fileio.h"
#include "gdebug.h"
#include "heap.h"
#include "ipc.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "output.h"
#include "path.h"
#include "progseg.h"
#include "registry.h"
#include "segment.h"
#include "sutil.h"
#include "termio.h"
#include "trace.h"
#include "xpxa.h"

namespace {

// Block fields (byte offsets).
enum {
    B_MAGIC = 0, B_VERSION = 8, B_PID = 12, B_EXIT_EV = 16, B_PARENT_EV = 20,
    B_DLL_EV = 24, B_BASE = 28, B_RESULT = 32, B_SIZE = 36, B_DATA = 40,
    B_CBCODE = 44, B_ARGC = 48, B_ARGS = 52
};
constexpr uint32_t DLL_VERSION = 0x0101;
constexpr int ARG_SIZE = 24;
constexpr int HDR_CLEARED = 76;  // cleared when the block is made
constexpr int MAX_DLL = 5;
constexpr int NAME_MAX_BYTES = 16;
constexpr const char* HOST_PROGRAM = "corvdllhost";

enum { K_INTEGER = 1, K_REAL = 2, K_STRING = 3 };

struct DLL_SLOT {
    int in_use;
    ipc_proc proc;
    int exit_ev, parent_ev, dll_ev;
    ipc_shm shm;
    char name[NAME_MAX_BYTES + 1];
    int32_t size;
};

DLL_SLOT slots[MAX_DLL];

uint32_t get32(const DLL_SLOT& s, uint32_t ofs)
{
    uint32_t v;
    KV_ASSERT(ofs + 4 <= (uint32_t)s.size);
    std::memcpy(&v, (unsigned char*)s.shm.addr + ofs, 4);
    return v;
}

void put32(DLL_SLOT& s, uint32_t ofs, uint32_t v)
{
    KV_ASSERT(ofs + 4 <= (uint32_t)s.size);
    std::memcpy((unsigned char*)s.shm.addr + ofs, &v, 4);
}

unsigned char* at(DLL_SLOT& s, uint32_t ofs) { return (unsigned char*)s.shm.addr + ofs; }

// Messages of failed system calls go to the standard error stream while
// tracing or while the kernel's debug class is on.
bool chatty() { return trace_level != 0 || gdebug_enabled('K', 1); }

void sys_msg(const char* text, int err)
{
    if (chatty())
        std::fprintf(stderr, "%s, [%u] %s\n", text, (unsigned)err, std::strerror(err));
}

__attribute__((format(printf, 1, 2))) static void plain_msg(const char* fmt, ...)
{
    if (!chatty())
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void release_slot(DLL_SLOT& s)
{
    if (s.exit_ev >= 0)
        ipc_event_signal(s.exit_ev);
    ipc_proc_release(&s.proc, true);
    ipc_event_close(&s.exit_ev);
    ipc_event_close(&s.parent_ev);
    ipc_event_close(&s.dll_ev);
    ipc_shm_close(&s.shm);
    s.in_use = 0;
    s.name[0] = 0;
    s.size = 0;
}

// The DLL name of a statement: the text of its SUB reference, cut to the
// bytes a slot keeps.
std::string dll_name(int id)
{
    char buf[256];
    sym_name(cur_segment, id, buf);
    std::string n(buf);
    if (n.size() > NAME_MAX_BYTES)
        n.resize(NAME_MAX_BYTES);
    return n;
}

DLL_SLOT* find_slot(const std::string& name)
{
    for (auto& s : slots)
        if (s.in_use && name == s.name)
            return &s;
    return nullptr;
}

bool is_file(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Starts the host of library lib in slot s; 0 or 600 with everything made
// so far given back.
int start_host(DLL_SLOT& s, const std::string& lib, int32_t size)
{
    s.exit_ev = s.parent_ev = s.dll_ev = -1;
    if (int e = ipc_shm_create((size_t)size, &s.shm)) {
        sys_msg("LOAD DLL: CreateFileMapping() failed", e);
        return ERR_DLL_LOAD;
    }
    s.size = size;
    std::memset(s.shm.addr, 0, HDR_CLEARED);
    int e;
    if ((e = ipc_event_create(&s.exit_ev))) {
        sys_msg("LOAD DLL: CreateEvent(hExitEvent) failed", e);
        release_slot(s);
        return ERR_DLL_LOAD;
    }
    if ((e = ipc_event_create(&s.parent_ev))) {
        sys_msg("LOAD DLL: CreateEvent(hParentEvent) failed", e);
        release_slot(s);
        return ERR_DLL_LOAD;
    }
    if ((e = ipc_event_create(&s.dll_ev))) {
        sys_msg("LOAD DLL: CreateEvent(hDLLEvent) failed", e);
        release_slot(s);
        return ERR_DLL_LOAD;
    }
    std::memcpy(at(s, B_MAGIC), "KV.DLL\0\0", 8);
    put32(s, B_VERSION, DLL_VERSION);
    put32(s, B_PID, (uint32_t)::getpid());
    put32(s, B_EXIT_EV, (uint32_t)s.exit_ev);
    put32(s, B_PARENT_EV, (uint32_t)s.parent_ev);
    put32(s, B_DLL_EV, (uint32_t)s.dll_ev);
    put32(s, B_BASE, 0);
    put32(s, B_SIZE, (uint32_t)size);

    std::string host = std::string(get_dll_dir()) + "/" + HOST_PROGRAM;
    std::string fdtext = std::to_string(s.shm.fd);
    char* argv[] = {host.data(), fdtext.data(), const_cast<char*>(lib.c_str()), nullptr};
    int keep[] = {s.shm.fd, s.exit_ev, s.parent_ev, s.dll_ev};
    if ((e = ipc_spawn(host.c_str(), argv, keep, 4, &s.proc))) {
        sys_msg("LOAD DLL: CreateProcess() failed", e);
        release_slot(s);
        return ERR_DLL_LOAD;
    }
    return 0;
}

// ---- arguments ---------------------------------------------------------------------

// One argument as it is passed: by reference it names the variable's cells,
// by value it carries its value.
struct dll_arg {
    int kind = 0;
    int byref = 0;
    int vtype = 0;        // VT_REAL, VT_SHORT, VT_INTEGER, VT_DINTEGER or VT_STRING
    int32_t cell = 0;     // by reference: the first element's cell
    uint32_t count = 1;
    uint32_t maxlen = 0;
    uint32_t elsz = 0;    // words of one element
    RES var{};            // by reference: the variable, for traces
    DEC d{};              // by value
    int32_t i = 0;
    std::string s;
    uint32_t desc = 0, data = 0;  // offsets in the block
};

int kind_of(int vtype)
{
    switch (vtype) {
    case VT_INTEGER:
    case VT_DINTEGER:
        return K_INTEGER;
    case VT_REAL:
    case VT_SHORT:
        return K_REAL;
    case VT_STRING:
        return K_STRING;
    }
    raise_error(ERR_PARAM_MATCH);
}

uint32_t words_of(int kind, uint32_t maxlen)
{
    return kind == K_INTEGER ? 1 : kind == K_REAL ? 3 : (maxlen + 3) / 4 + 1;
}

void by_value_number(dll_arg& a, RES& v)
{
    int t = RES_BASETYPE(v.type);
    if (t == VT_INTEGER || t == VT_DINTEGER) {
        a.vtype = t;
        a.i = v.v.i;
    } else {
        mkreal(&v);
        a.vtype = VT_REAL;
        a.d = v.v.d;
    }
}

// The element count of an array whose {lower bound, count} pairs start at
// cell pairs.
uint32_t element_count(int32_t pairs, int dims)
{
    uint64_t n = 1;
    for (int k = 0; k < dims; k++)
        n *= (uint32_t)memory[pairs + 2 * k + 1];
    return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

void array_arg(dll_arg& a, int vtype, const RES_ARR& arr, int id)
{
    a.byref = 1;
    a.vtype = vtype;
    a.kind = kind_of(vtype);
    a.cell = arr.data;
    a.count = (uint32_t)arr.count;
    a.maxlen = vtype == VT_STRING ? (uint32_t)arr.slen : 0;
    a.var.type = vtype | ARRAY;
    a.var.id = id;
    a.var.v.a = arr;
}

// An argument given as a symbol of the calling segment.
void symbol_arg(int w, dll_arg& a)
{
    SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
    int cls = sym_ptype(e->info);
    if (cls == SYM_CONST) {
        RES v;
        seg_const_value(e->data, &v.v.d);
        v.type = VT_REAL;
        by_value_number(a, v);
        a.kind = K_REAL;
        return;
    }
    if (cls < VT_DINTEGER || cls > VT_INTEGER)
        raise_error(ERR_PARAM_MATCH);
    SYM_ACCESS sa;
    sym_access(w, sym_dims(e->info), &sa);
    int vtype = sa.cls == VT_STRING ? VT_STRING : sa.cls;
    if (sa.dim > 0) {
        RES_ARR arr{};
        int32_t p = sa.info + (vtype == VT_STRING ? 1 : 0);
        arr.dim = sa.dim;
        arr.pairs = p;
        arr.count = (int32_t)element_count(p, sa.dim);
        arr.slen = vtype == VT_STRING ? (int32_t)memory[sa.info] : 0;
        arr.esize = element_size(sa.cls, arr.slen);
        arr.data = sa.val;
        array_arg(a, vtype, arr, w);
        return;
    }
    a.byref = 1;
    a.vtype = vtype;
    a.kind = kind_of(vtype);
    a.cell = sa.val;
    a.var.id = w;
    if (vtype == VT_STRING) {
        a.maxlen = memory[sa.info];
        a.var.type = VT_STRING;
        a.var.v.s.plen = (int32_t)a.maxlen;
        a.var.v.s.cell = sa.val;
        a.var.v.s.len = (int32_t)memory[sa.val];
        a.var.v.s.bofs = 0;
    } else {
        a.var.type = vtype | POINTER;
        a.var.v.cell = sa.val;
    }
}

// An argument that the evaluator left as a temporary: a whole array, a
// reference to a numeric variable or element, a whole string variable, or a
// value.
void temp_arg(int w, dll_arg& a)
{
    RES t;
    xpxa_tmp(w, &t);
    if (t.type & RES_OBJECT)
        raise_error(ERR_PARAM_MATCH);
    int bt = RES_BASETYPE(t.type);
    if (t.type & ARRAY) {
        array_arg(a, bt == VT_STRING ? VT_STRING : bt, t.v.a, t.id);
        return;
    }
    if (t.type & POINTER) {
        a.byref = 1;
        a.vtype = bt;
        a.kind = kind_of(bt);
        a.cell = t.v.cell;
        a.var = t;
        return;
    }
    if (bt == VT_STRING && t.id != 0 && t.v.s.bofs == 0 && t.v.s.cell > 0) {
        a.byref = 1;
        a.vtype = VT_STRING;
        a.kind = K_STRING;
        a.cell = t.v.s.cell;
        a.maxlen = (uint32_t)t.v.s.plen;
        a.var = t;
        return;
    }
    if (bt == VT_STRING || bt == RSTRING) {
        a.vtype = VT_STRING;
        a.kind = K_STRING;
        a.s.assign(res_chars(&t), (size_t)t.v.s.len);
        a.maxlen = (uint32_t)(t.v.s.plen > t.v.s.len ? t.v.s.plen : t.v.s.len);
        return;
    }
    by_value_number(a, t);
    a.kind = kind_of(a.vtype);
}

// Copies one argument's descriptor and data into the block at *next.
int place_arg(DLL_SLOT& s, int k, dll_arg& a, uint32_t* next)
{
    a.elsz = words_of(a.kind, a.maxlen);
    uint64_t bytes = (uint64_t)a.elsz * 4 * a.count;
    if (bytes > (uint64_t)s.size - *next)
        return ERR_DLL_MEMORY;
    a.desc = B_ARGS + ARG_SIZE * (uint32_t)k;
    a.data = *next;
    put32(s, a.desc + 0, (uint32_t)a.kind);
    put32(s, a.desc + 4, (uint32_t)a.byref);
    put32(s, a.desc + 8, a.data);
    put32(s, a.desc + 12, a.maxlen);
    put32(s, a.desc + 16, a.elsz);
    put32(s, a.desc + 20, a.count);
    unsigned char* p = at(s, a.data);
    if (a.byref) {
        // Heap elements have the block's element layout: one cell for an
        // integer, three for a decimal, a length cell and the characters
        // for a string.
        std::memcpy(p, memory + a.cell, (size_t)bytes);
    } else if (a.kind == K_INTEGER) {
        std::memcpy(p, &a.i, 4);
    } else if (a.kind == K_REAL) {
        std::memcpy(p, &a.d, sizeof(DEC));
    } else {
        std::memset(p, 0, (size_t)bytes);
        uint32_t len = (uint32_t)a.s.size();
        std::memcpy(p, &len, 4);
        std::memcpy(p + 4, a.s.data(), a.s.size());
    }
    *next += (uint32_t)bytes;
    gdebug_printf('K', 3, "dll_pass_%s: type=%x, elcnt=%u, maxlen=%u", a.byref ? "var" : "res",
                  (unsigned)a.vtype, a.count, a.maxlen);
    return 0;
}

// A decimal value as the library left it must be one the arithmetic can
// work with.
bool dec_sound(const DEC& d)
{
    if (d.dec_sign == DEC_NULL_SIGN)
        return true;
    if (d.dec_sign > 1 || d.dec_ndgts > DEC_NDIGITS)
        return false;
    if (d.dec_exp < DEC_MIN_EXP || d.dec_exp > DEC_MAX_EXP)
        return false;
    for (int i = 0; i < d.dec_ndgts; i++)
        if (d.dec_dgts[i] > 99)
            return false;
    return d.dec_ndgts == 0 || d.dec_dgts[0] != 0;
}

// Checks every by-reference argument as the host left it: descriptors as
// they were, string lengths within their maximum, decimals well formed.
int check_results(DLL_SLOT& s, const std::vector<dll_arg>& args)
{
    for (const dll_arg& a : args) {
        if (!a.byref)
            continue;
        uint32_t v;
        if ((v = get32(s, a.desc + 12)) != a.maxlen) {
            gdebug_printf('K', 2, "dll_return_var: maxlen %u/%u", v, a.maxlen);
            return ERR_DLL_RETURN_AREA;
        }
        if ((v = get32(s, a.desc + 16)) != a.elsz) {
            gdebug_printf('K', 2, "dll_return_var: elsz %u/%u", v, a.elsz);
            return ERR_DLL_RETURN_AREA;
        }
        if ((v = get32(s, a.desc + 20)) != a.count) {
            gdebug_printf('K', 2, "dll_return_var: elcnt %u/%u", v, a.count);
            return ERR_DLL_RETURN_AREA;
        }
        for (uint32_t e = 0; e < a.count; e++) {
            const unsigned char* p = at(s, a.data + e * a.elsz * 4);
            if (a.kind == K_STRING) {
                int32_t len;
                std::memcpy(&len, p, 4);
                if (len < 0 || (uint32_t)len > a.maxlen)
                    return ERR_DLL_RETURN_AREA;
            } else if (a.kind == K_REAL) {
                DEC d;
                std::memcpy(&d, p, sizeof d);
                if (!dec_sound(d))
                    return ERR_DLL_RETURN_AREA;
            }
        }
    }
    return 0;
}

// Copies the checked results into the variables.
void copy_back(DLL_SLOT& s, std::vector<dll_arg>& args)
{
    for (dll_arg& a : args) {
        if (!a.byref)
            continue;
        for (uint32_t e = 0; e < a.count; e++) {
            const unsigned char* p = at(s, a.data + e * a.elsz * 4);
            MEMTYPE* dst = memory + a.cell + e * a.elsz;
            if (a.kind == K_STRING) {
                uint32_t len;
                std::memcpy(&len, p, 4);
                dst[0] = len;
                std::memcpy((char*)(dst + 1), p + 4, len);
            } else if (a.kind == K_REAL) {
                DEC d, r;
                std::memcpy(&d, p, sizeof d);
                if (a.vtype == VT_SHORT)
                    round_short(&d, &r);
                else
                    round_real(&d, &r);
                std::memcpy(dst, &r, sizeof r);
            } else {
                std::memcpy(dst, p, 4);
            }
        }
        if (trace_vars_hook) {
            if (a.var.type == VT_STRING)
                a.var.v.s.len = (int32_t)memory[a.cell];
            trace_vars_hook(&a.var);
        }
    }
}

// Serves the callback the host asked for; the result goes to the block.
int serve_callback(DLL_SLOT& s, int code)
{
    uint32_t ofs = get32(s, B_DATA);
    if (ofs < B_ARGS || ofs > (uint32_t)s.size - 4)
        return ERR_DLL_RETURN_AREA;
    int32_t len;
    std::memcpy(&len, at(s, ofs), 4);
    int64_t n = len < 0 ? -(int64_t)len : len;
    if (n > (int64_t)s.size - ofs - 4)
        return ERR_DLL_RETURN_AREA;
    const char* text = (const char*)at(s, ofs + 4);
    std::string copy(text, (size_t)n);  // the host may not change it under us, but be sure
    int32_t rc;
    switch (code) {
    case 1000:
        rc = output_text(copy.data(), len < 0 ? -(int)n : (int)n, -3);
        break;
    case 1001:
        rc = output_text(copy.data(), len < 0 ? -(int)n : (int)n, -4);
        break;
    case 1002:
        rc = out_crt_plain(copy.data(), len < 0 ? -(int)n : (int)n);
        break;
    case 1003:
        rc = out_message(copy.data(), len < 0 ? -(int)n : (int)n);
        break;
    case 1100: {
        // The statement's error is the callback's result and nothing more:
        // the host decides what it means, and the call goes on.
        err_keep saved;
        rc = exec_text_stmt(copy.data(), (int)n, 0, nullptr);
        saved.restore();
        break;
    }
    case 2045:
        tt_beep();
        rc = 0;
        break;
    case 2100:
        put32(s, ofs, (uint32_t)-1);
        rc = 0;
        break;
    case 2101:
    case 2102:
        rc = 0;
        break;
    default:
        rc = -1;
    }
    put32(s, B_RESULT, (uint32_t)rc);
    put32(s, B_CBCODE, 0);
    return 0;
}

// The host is gone in the middle of a call: its slot is free again.
int host_gone(DLL_SLOT& s)
{
    gdebug_printf('K', 2, "call_dll: DLL process disappeared");
    release_slot(s);
    return ERR_DLL_PROCESS;
}

// Runs the call whose arguments are in the block and serves its callbacks.
int run_call(DLL_SLOT& s, std::vector<dll_arg>& args)
{
    for (;;) {
        if (int e = ipc_event_signal(s.dll_ev)) {
            sys_msg("CALL DLL: SetEvent(hDLLEvent) failed", e);
            return ERR_DLL_PROCESS;
        }
        gdebug_printf('K', 2, "call_dll: Waiting for DLL response");
        int w = ipc_wait_event_or_exit(s.parent_ev, &s.proc);
        if (w < 0) {
            sys_msg("CALL DLL: WaitForMultipleObjects() failed", errno);
            return ERR_DLL_PROCESS;
        }
        if (w == 0)
            return host_gone(s);
        int code = (int)get32(s, B_CBCODE);
        if (code != 0) {
            if (int e = serve_callback(s, code))
                return e;
            continue;
        }
        int32_t rc = (int32_t)get32(s, B_RESULT);
        if (rc != 0) {
            gdebug_printf('K', 3, "call_dll: err=%d", rc);
            return rc > 0 ? rc : ERR_DLL_RETURN_AREA;
        }
        if (int e = check_results(s, args))
            return e;
        copy_back(s, args);
        return 0;
    }
}

// CALL DLL with `line` at the name's reference: the argument count and one
// word per argument follow.
int do_call_dll()
{
    int w = *line++;
    int n = *line++;
    DLL_SLOT* s = find_slot(dll_name(w));
    if (!s)
        return ERR_DLL_NOT_LOADED;
    std::vector<dll_arg> args;
    try {
        args.resize((size_t)n);
    } catch (const std::bad_alloc&) {
        plain_msg("CALL DLL: memory allocation failed (%d bytes)\n", (int)(n * sizeof(dll_arg)));
        return ERR_MEMORY;
    }
    for (int k = 0; k < n; k++) {
        int aw = line[k];
        if (aw & 0x8000)
            symbol_arg(aw, args[(size_t)k]);
        else
            temp_arg(aw, args[(size_t)k]);
        gdebug_printf('K', 3, "call_dll: arg=%d, id=%x, type=%x", k, (unsigned)aw,
                      (unsigned)args[(size_t)k].vtype);
    }
    line += n;
    uint64_t start = (uint64_t)B_ARGS + (uint64_t)ARG_SIZE * (uint64_t)n;
    if (start > (uint64_t)s->size)
        return ERR_DLL_MEMORY;
    put32(*s, B_ARGC, (uint32_t)n);
    put32(*s, B_RESULT, ERR_DLL_RETURN_AREA);
    uint32_t next = (uint32_t)start;
    for (int k = 0; k < n; k++)
        if (int e = place_arg(*s, k, args[(size_t)k], &next))
            return e;
    put32(*s, B_DATA, next);
    put32(*s, B_CBCODE, 0);
    return run_call(*s, args);
}

}  // namespace

// ---- statements ----------------------------------------------------------------------

// LOAD DLL name [, path$], size
int xload_dll(int)
{
    std::string name = dll_name(*line++);
    if (*line == KW_COMMA)
        line++;
    RES r;
    int d = xpxa_eval(&r);
    std::string path;
    bool have_path = false;
    int bt = RES_BASETYPE(r.type);
    if (bt == VT_STRING || bt == RSTRING) {
        path.assign(res_chars(&r), (size_t)r.v.s.len);
        have_path = true;
        KV_ASSERT(d == (int)KW_COMMA);
        d = xpxa_eval(&r);
    }
    int32_t size = mkint(&r);
    if (find_slot(name))
        return 0;

    // The library: the file path$ names, else the name in the install
    // tree's dll directory, tried as it is, with ".DLL" and with ".so".
    std::string lib;
    if (have_path) {
        char buf[FNAME_SZ];
        map_fname(buf, path.c_str(), path.size());
        lib = buf;
        if (!is_file(lib))
            return ERR_FILE_UNDEFINED;
    } else {
        std::string base = std::string(get_dll_dir()) + "/" + name;
        for (const char* ext : {"", ".DLL", ".so"})
            if (is_file(base + ext)) {
                lib = base + ext;
                break;
            }
        if (lib.empty())
            return ERR_FILE_UNDEFINED;
    }
    // The host runs in a directory of its own choosing: it gets the full path.
    if (char* full = ::realpath(lib.c_str(), nullptr)) {
        lib = full;
        std::free(full);
    }
    if (size <= HDR_CLEARED) {
        plain_msg("LOAD DLL: %d: bad size\n", size);
        return ERR_DLL_MEMORY_SIZE;
    }
    DLL_SLOT* s = nullptr;
    for (auto& x : slots)
        if (!x.in_use) {
            s = &x;
            break;
        }
    if (!s) {
        plain_msg("LOAD DLL: all DLL slots are in use\n");
        return ERR_DLL_LOAD;
    }
    if (int e = start_host(*s, lib, size))
        return e;
    s->in_use = 1;
    std::snprintf(s->name, sizeof s->name, "%s", name.c_str());
    return 0;
}

// DEL DLL name
int xdel_dll(int)
{
    DLL_SLOT* s = find_slot(dll_name(*line++));
    if (s)
        release_slot(*s);
    return 0;
}

// CALL DLL name [(arguments)]
int xcall_dll(int)
{
    return call_with_args(do_call_dll);
}

int dll_setup()
{
    for (auto& s : slots) {
        s = DLL_SLOT{};
        s.exit_ev = s.parent_ev = s.dll_ev = -1;
    }
    return 1;
}

void dll_unload_all()
{
    for (auto& s : slots)
        if (s.in_use)
            release_slot(s);
}
