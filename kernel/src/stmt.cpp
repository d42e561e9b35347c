// Statements of the engine: READ, DATA and RESTORE, LET, the single-line IF,
// COMMAND, REDIM, TYPE at run time, BEEP, the unsupported keywords, and the
// ERRN, ERRL and ERRM$ functions.
#include <cstdio>
#include <cstring>
#include <string>

#include "codegen.h"
#include "errcodes.h"
#include "kwcodes.h"
#include "disply.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "decmath.h"
#include "nutil.h"
#include "output.h"
#include "popen.h"
#include "prerun.h"
#include "class.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "termio.h"
#include "modinit.h"
#include "xpxa_loop.h"
#define W_REDIM_SEP 0x2c

// The statement code of a line, seen through a label and the escape word.
int line_stmt_code(const uint16_t* ln)
{
    const uint16_t* p = ln + 2;
    if (*p & 0x8000)
        p++;
    if (*p == PDROM)
        p++;
    return *p;
}

// ---- DATA and READ -------------------------------------------------------------

static const uint16_t* code_end() { return cur_code + cur_segment->codesz; }

// The DATA text of a DATA line: its length, and the packed words after the
// length word. The layout comes from program files: a text block that does
// not fit in its line is bad input (32).
static const uint16_t* data_text(const uint16_t* ln, int* n)
{
    const uint16_t* p = ln + 2;
    const uint16_t* end = ln + ln_length(ln);
    if (*p & 0x8000)
        p++;
    p++;  // the DATA code
    if (p >= end || (*p & 0xff00) != 0xff00)
        raise_error(ERR_BAD_NUMBER);
    *n = *p & 0xff;
    if (p + 1 + (*n + 1) / 2 > end)
        raise_error(ERR_BAD_NUMBER);
    return p + 1;
}

// Finds the next DATA line from data_line on (itself included) and enters
// its text.
static void next_data_line()
{
    const uint16_t* end = code_end();
    uint16_t* ln = data_line;
    while (ln < end) {
        int len = ln_length(ln);
        if (len < 3 || ln + len > end)
            raise_error(ERR_BAD_NUMBER);
        if (line_stmt_code(ln) == KW_DATA) {
            int n;
            data_text(ln, &n);
            data_line = ln;
            dataptr = 0;
            datacnt = n;
            return;
        }
        ln += len;
    }
    raise_error(ERR_OUT_OF_DATA);
}

void data_pos_moved(const CODE_MOVE& mv, uint16_t** dl, int* ptr, int* cnt)
{
    uintptr_t a = (uintptr_t)*dl;
    if (!a || a < mv.old_code || a >= mv.old_code + 2 * (uintptr_t)mv.old_size)
        return;
    int32_t ofs = (int32_t)((a - mv.old_code) / 2);
    if (mv.delta < 0 && ofs >= mv.ofs && ofs < mv.ofs - mv.delta) {
        *dl = mv.seg->code ? mv.seg->code + mv.ofs : nullptr;
        *ptr = -1;
        *cnt = DATA_PLACE;
        return;
    }
    if (*ptr < 0 && *cnt == DATA_PLACE)
        reloc_ptr(mv, dl);
    else
        reloc_line(mv, dl);
}

void data_item(RES* res)
{
    if (!data_line) {
        data_line = cur_code;
        dataptr = -1;
    }
    if (dataptr >= 0 && datacnt == 0) {
        data_line += ln_length(data_line);
        dataptr = -1;
    }
    if (dataptr < 0)
        next_data_line();

    int n;
    const uint16_t* words = data_text(data_line, &n);
    char text[256];
    text_unpack(text, words, n);
    // Every read is bounded by the characters that remain.
    if (dataptr > n || datacnt != n - dataptr)
        raise_error(ERR_BAD_NUMBER);
    int p = dataptr, end = n;
    while (p < end && text[p] == ' ')
        p++;
    const char* item;
    int ilen;
    int t = RES_BASETYPE(res->type);
    if (p < end && text[p] == '"') {
        if (t != VT_STRING && t != RSTRING)
            raise_error(ERR_BAD_NUMBER);
        int q = p + 1;
        while (q < end && text[q] != '"')
            q++;
        if (q >= end)
            raise_error(ERR_BAD_NUMBER);  // no closing quote
        item = text + p + 1;
        ilen = q - p - 1;
        p = q + 1;
        while (p < end && text[p] == ' ')
            p++;
    } else {
        int q = p;
        while (q < end && text[q] != ',')
            q++;
        item = text + p;
        ilen = q - p;
        while (ilen > 0 && item[ilen - 1] == ' ')
            ilen--;
        p = q;
    }
    if (trace_level >= 3)
        std::fprintf(stderr, "READ (%d): '%.*s'\n", ln_number(data_line), ilen, item);
    if (p < end) {
        if (text[p] != ',')
            raise_error(ERR_BAD_NUMBER);
        p++;
    }
    dataptr = p;
    datacnt = end - p;

    if (t == VT_STRING || t == RSTRING) {
        ass_sval(res, item, ilen);
    } else {
        DEC d;
        num_error(m_from_text(item, ilen, &d));
        ass_rval(res, &d);
    }
}

// One DATA item for each element of a whole array, in storage order.
static void read_array(const RES* a)
{
    int t = RES_BASETYPE(a->type);
    for (int i = 0; i < a->v.a.count; i++) {
        RES e;
        int32_t cell = a->v.a.data + i * a->v.a.esize;
        e.id = a->id;
        if (t == VT_STRING) {
            e.type = VT_STRING;
            e.v.s.plen = a->v.a.slen;
            e.v.s.cell = cell;
            e.v.s.len = (int32_t)memory[cell];
            e.v.s.bofs = 0;
        } else {
            e.type = t | POINTER;
            e.v.cell = cell;
        }
        data_item(&e);
    }
}

// Reads one item per member of a user-type variable; set by the class module.
void (*read_object_hook)(RES* obj) = nullptr;

int xread(int)
{
    for (;;) {
        RES r;
        int d = xpxa_eval(&r);
        if (r.type & RES_OBJECT) {
            if (read_object_hook) {
                read_object_hook(&r);
            } else {
                // A typed record: one item per member, arrays element by
                // element.
                KV_ASSERT(!(r.type & RES_METHOD) && r.v.obj.dim == 0);
                for (int i = 0, n = cls_member_count(&r); i < n; i++) {
                    RES m;
                    cls_member_res(&r, i, &m);
                    if (m.type & ARRAY)
                        read_array(&m);
                    else
                        data_item(&m);
                }
            }
        } else if (r.type & ARRAY) {
            read_array(&r);
        } else {
            data_item(&r);
        }
        if (d == EOL)
            return 0;
        KV_ASSERT(d == KW_COMMA);
    }
}

int restore(int)
{
    if (*line == EOL) {
        line++;
        data_line = nullptr;
        return 0;
    }
    int w = *line++;
    KV_ASSERT(w & 0x8000);
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
    KV_ASSERT(sym_ptype(e->info) == SYM_LREF);
    if (e->value == 0xffff)
        return ERR_LINE_NOT_FOUND;
    data_line = cur_code + e->value;
    dataptr = -1;
    datacnt = 0;
    return 0;
}

// ---- LET and IF --------------------------------------------------------------

// What LET shows besides assigning: the trace of the value, and the
// value of a numeric LET typed at the keyboard.
[[gnu::noinline]] static void let_shown(RES& r)
{
    int t = RES_BASETYPE(r.type);
    if (trace_level >= 2) {
        if (t == VT_STRING || t == RSTRING)
            std::fprintf(stderr, "LET: '%*.*s'\n", r.v.s.len, r.v.s.len, res_chars(&r));
        else if (r.type & RES_OBJECT)
            std::fprintf(stderr, "LET: struct changed value\n");
        else if (!(r.type & ARRAY)) {
            RES v = r;
            mkreal(&v);
            char buf[64];
            m_to_text(&v.v.d, 14, buf);
            std::fprintf(stderr, "LET: %s\n", buf);
        }
    }
    if (line_no == 0) {
        if (t == VT_INTEGER || t == VT_DINTEGER || t == VT_REAL || t == VT_SHORT)
            last_kbd_res = r;
        idisp(&r);
    }
}

int xlet(int)
{
    RES r;
    xpxa_eval(&r);
    if (trace_level >= 2 || line_no == 0) [[unlikely]]
        let_shown(r);
    return 0;
}

// A plain jump to a line or label of the current segment. The control-flow
// module may install its own (leaving blocks and so on).
int (*do_goto_hook)(int id) = nullptr;

int do_goto(int id)
{
    if (do_goto_hook)
        return do_goto_hook(id);
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    KV_ASSERT(sym_ptype(e->info) == SYM_LREF);
    if (e->value == 0xffff)
        return ERR_LINE_NOT_FOUND;
    nextline = cur_code + e->value;
    return 0;
}

// The condition is decided here in line, without a call of its own.
int xif(int)
{
    int d;
    int holds = xpxa_truth_in_line(&d);
    KV_ASSERT(d == KW_THEN);
    return if_then_part(holds);
}

// ---- ON ERROR ------------------------------------------------------------------
//
// The ON ERROR handler: branch token, target symbol and the segment that
// armed it. The statement loop hands an error to it through on_error_hook.

ON_ERROR_REC on_error_rec = {0, 0, nullptr};
int (*on_intr_hook)(int token, int target, SEGMENT* seg, int level) = nullptr;

int xon_error(int)
{
    int tok = *line++;
    int target = *line++;
    KV_ASSERT(tok == KW_HND_GOTO || tok == KW_HND_GOSUB || tok == KW_HND_CALL);
    KV_ASSERT(target & 0x8000);
    on_error_rec.token = tok;
    on_error_rec.target = target;
    on_error_rec.seg = cur_segment;
    return 0;
}

int xoff_error(int)
{
    on_error_rec.token = 0;
    return 0;
}

// Branches to an event handler: 0, or 49 when its target is missing. GOSUB
// and CALL need the control-flow module (on_intr_hook); a plain GOTO within
// the arming segment is done here.
int on_intr(int token, int target, SEGMENT* seg, int level)
{
    if (on_intr_hook)
        return on_intr_hook(token, target, seg, level);
    KV_ASSERT(token == KW_HND_GOTO || token == KW_HND_GOSUB || token == KW_HND_CALL);
    if (token != KW_HND_GOTO || seg != cur_segment)
        return ERR_ON_LINE;
    return do_goto(target) ? ERR_ON_LINE : 0;
}

static int dispatch_on_error()
{
    if (!on_error_rec.token || seg_from_handle(on_error_rec.seg ? on_error_rec.seg->handle : 0) != on_error_rec.seg)
        return -1;
    return on_intr(on_error_rec.token, on_error_rec.target, on_error_rec.seg, 0);
}

void stmt_init()
{
    on_error_hook = dispatch_on_error;
}

// ---- COMMAND -----------------------------------------------------------------

// The output of a command into a string target. A STRING target (a whole
// string or an open substring) is cut to its start and must keep room for
// the output; an RSTRING range is blank-filled and takes what fits.
static int command_to_string(FILE* fp, RES* out)
{
    char* base = str_chars(out->v.s.cell);
    MEMTYPE* lenp = memory + out->v.s.cell;
    int ofs = out->v.s.bofs, cap = out->v.s.plen, n = 0, c;
    bool fixed = out->type == RSTRING;
    if (fixed) {
        std::memset(base + ofs, ' ', cap);
        if ((int)*lenp < ofs + cap)
            *lenp = (MEMTYPE)(ofs + cap);
    } else {
        *lenp = (MEMTYPE)ofs;
    }
    while ((c = std::fgetc(fp)) != EOF) {
        if (n < cap) {
            base[ofs + n] = (char)c;
            if (!fixed)
                *lenp = (MEMTYPE)(ofs + n + 1);
        }
        n++;
    }
    return !fixed && n >= cap ? ERR_SUBSTRING : 0;
}

// The output of a command line by line to the SYSTEM PRINTER IS device.
#define CMD_PIECE 1044
static int command_to_output(FILE* fp)
{
    char buf[CMD_PIECE];
    int n = 0, c;
    while ((c = std::fgetc(fp)) != EOF) {
        if (c == '\n') {
            if (n == CMD_PIECE) {
                if (int e = out_request(buf, n, SC_SYSTEM_PRINTER_IS, OM_TEXT, 0, 1))
                    return e;
                n = 0;
            }
            if (int e = out_request(buf, n, SC_SYSTEM_PRINTER_IS, OM_NEWLINE, 0, 1))
                return e;
            n = 0;
            continue;
        }
        if (n == CMD_PIECE) {
            if (int e = out_request(buf, n, SC_SYSTEM_PRINTER_IS, OM_TEXT, 0, 1))
                return e;
            n = 0;
        }
        buf[n++] = (char)c;
    }
    if (n)
        return out_request(buf, n, SC_SYSTEM_PRINTER_IS, OM_TEXT, 0, 1);
    return 0;
}

namespace {
struct depth_guard {
    depth_guard() { command_depth++; }
    ~depth_guard() { command_depth--; }
};
}  // namespace

int xcommand(int)
{
    if (command_depth > 1)
        raise_error(ERR_COMMAND_RECURSION);
    depth_guard depth;
    RES t, out{}, status{};
    bool has_out = false, has_status = false;
    int d = xpxa_eval(&t);
    // The text is copied: evaluating the targets may reuse its storage.
    std::string copy(res_chars(&t), (size_t)t.v.s.len);
    char* text = copy.data();
    int len = (int)copy.size();
    if (d == KW_COMMA) {
        RES o;
        d = xpxa_eval(&o);
        int ot = RES_BASETYPE(o.type);
        if (ot == VT_STRING || ot == RSTRING) {
            out = o;
            has_out = true;
        } else {
            status = o;
            has_status = true;
        }
        if (d == KW_COMMA) {
            xpxa_eval(&status);
            has_status = true;
        }
    }
    int p = 0;
    while (p < len && text[p] == ' ')
        p++;
    if (p == len)
        return 0;
    if (text[p] != '!' && text[p] != ':') {
        if (trace_level >= 2)
            std::fprintf(stderr, "COMMAND: '%*.*s'\n", len - p, len - p, text + p);
        uint16_t buf[CG_MAX_WORDS + 1];
        return exec_text_stmt(text + p, len - p, 0, buf);
    }
    if (trace_level >= 2)
        std::fprintf(stderr, "COMMAND: '%*.*s'\n", len - p, len - p, text + p);
    if (len - p > 1024)
        return ERR_COMMAND_STMT;
    if (text[p] == ':') {
        if (has_status) {
            ass_ival(&status, 170);
            return 0;
        }
        return ERR_OS_COMMAND;
    }
    FILE* fp = x_popen(text + p + 1, "r", 0);
    if (!fp)
        return ERR_OS_COMMAND;
    int err = has_out ? command_to_string(fp, &out) : command_to_output(fp);
    int rc = x_pclose(fp);
    if (err)
        return err;
    if (has_status) {
        ass_ival(&status, rc);
        return 0;
    }
    return rc ? ERR_OS_COMMAND : 0;
}

// ---- REDIM and array info ------------------------------------------------------

void get_ainfo(ARRAY_INFO* a)
{
    int w = *line++;
    if (w & 0x8000) {
        const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
        if (e->value == 0)
            raise_error(ERR_NO_DIMENSIONS);
        MEMTYPE *ip, *vp;
        adr_ptrs(e->value, &ip, &vp);
        MEMTYPE hdr = ip[-2];
        a->id = w;
        a->type = var_type(hdr);
        a->dim = var_dims(hdr);
        KV_ASSERT(a->dim >= 1 && a->dim <= 6);
        a->slen = a->type == VT_STRING ? (int32_t)ip[0] : 0;
        a->pairs = (int32_t)(ip - memory) + (a->type == VT_STRING ? 1 : 0);
        a->data = (int32_t)(vp - memory);
    } else {
        RES t;
        if (IS_TMP_WORD(w)) {
            xpxa_tmp(w, &t);
        } else {
            // A member path (from WITH or THIS) ends where the bounds begin.
            line--;
            xpxa_eval_until(&t, KW_DIM_LPAREN);
        }
        KV_ASSERT(t.type & ARRAY);
        a->id = 0;
        a->type = RES_BASETYPE(t.type);
        a->dim = t.v.a.dim;
        a->slen = t.v.a.slen;
        a->pairs = t.v.a.pairs;
        a->data = t.v.a.data;
    }
    a->esize = element_size(a->type, a->slen);
    a->count = 1;
    for (int i = 0; i < a->dim; i++)
        a->count *= (int32_t)memory[a->pairs + 2 * i + 1];
}

int chk_redim(ARRAY_INFO* a)
{
    if (*line != KW_DIM_LPAREN)
        return 0;
    line++;
    int32_t pairs[12];
    int nb = eval_bounds(pairs, 16);
    if (nb != a->dim)
        raise_error(ERR_BAD_DIMENSIONS);
    set_adims(a, pairs);
    return 1;
}

void set_adims(ARRAY_INFO* a, const int* pairs)
{
    int32_t hcell = a->pairs - (a->type == VT_STRING ? 1 : 0) - 2;
    MEMTYPE hdr = memory[hcell];
    KV_ASSERT(var_type(hdr) == a->type && var_dims(hdr) == a->dim);
    int64_t count = 1;
    for (int i = 0; i < a->dim; i++)
        count *= pairs[2 * i + 1];
    int64_t need = count * a->esize + (a->pairs - hcell) + 2 * a->dim;
    if (need > (int32_t)memory[hcell + 1])
        raise_error(ERR_BAD_DIMENSIONS);
    for (int i = 0; i < 2 * a->dim; i++)
        memory[a->pairs + i] = (MEMTYPE)pairs[i];
    a->count = (int)count;
}

int xredim(int)
{
    for (;;) {
        get_ainfo(&ai);
        chk_redim(&ai);
        int w = *line++;
        if (w == EOL)
            return 0;
        KV_ASSERT(w == W_REDIM_SEP);
    }
}

// ---- TYPE, BEEP, unsupported ---------------------------------------------------

uint16_t* find_end_type()
{
    const uint16_t* end = code_end();
    int level = 0;
    for (uint16_t* ln = nextline; ln && ln < end; ln += ln_length(ln)) {
        if (ln_length(ln) < 3)
            return nullptr;
        int c = line_stmt_code(ln);
        if (c == KW_TYPE || c == KW_EXPORT_TYPE)
            level++;
        else if (c == KW_END_TYPE && level-- == 0)
            return ln;
    }
    return nullptr;
}

int xtype(int)
{
    uint16_t* e = find_end_type();
    if (!e)
        return ERR_TYPE_DEFINITION;
    nextline = e + ln_length(e);
    return 0;
}

int xbeep(int)
{
    tt_beep();
    return 0;
}

int xcatalog(int) { return 170; }
int xsetdate(int) { return 302; }
int xunsupported(int) { raise_error(ERR_KEYWORD); }
int kw_not_recognized(int) { return 1004; }
int no_op(int) { return 0; }

// ---- functions -------------------------------------------------------------------

void errn_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = err_no;
}

void errl_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = err_line;
}

void errm_fn(RES* r)
{
    int n = (int)strnlen(err_text, sizeof err_text);
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = n;
    r->v.s.cell = mkstrtmp(n, err_text);
    r->v.s.len = n;
    r->v.s.bofs = 0;
}

void fn_not_recognized(RES*) { raise_error(ERR_KEYWORD); }
void fn_unsupported(RES*) { raise_error(ERR_KEYWORD); }
