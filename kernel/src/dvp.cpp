// Run control and diagnostic commands: RUN, CONT, HOP, FORCE ERROR and the
// DUMP statements.
#include "dvp.h"
#include "errcodes.h"
#include "kwcodes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "block.h"
#include "control.h"
#include "eol.h"
#include "exec.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "load.h"
#include "nutil.h"
#include "output.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "xpxa.h"

// Starts, resumes and steps the program, and prints its internal state. The run commands settle
// where execution goes on by setting nextline, prepare a fresh run with system calls where one is
// needed, and leave through start_at, which jumps into the interpreter and doesn't come back. HOP
// adds a stop line kept in hop_line: hop_prepare sets it, hop_watch mirrors it into line_watch,
// and hop_check tests it between lines and asks for a stop. The DUMP commands walk the segment
// list, symbol table, block stack, saved environments and handler records, and give up at the
// first output error.
static int hop_line = 0;   // line number HOP stops before, 0 none

// The statement loop checks for the HOP line after each line while HOP runs.
static void hop_watch()
{
    // Must be called after each change of hop_line, because the LW_HOP bit is what makes the
    // statement loop call for the check. The other bits of line_watch are left as they are.
    if (hop_line) {
        line_watch |= LW_HOP;
        line_attention();
    } else {
        line_watch &= ~(uint32_t)LW_HOP;
    }
}

// codesz counts 16-bit words, so it adds directly to the code pointer. Without a segment the end
// equals cur_code, which makes the range empty.
static inline uint16_t* code_end() { return cur_code + (cur_segment ? cur_segment->codesz : 0); }

// Accepts cur_code up to, but not including, code_end(). Null, or no current segment or code,
// gives false, so callers can pass nextline unchecked.
static bool in_code(const uint16_t* p)
{
    return cur_segment && cur_code && p && p >= cur_code && p < code_end();
}

// The line numbered exactly ln in the current segment, or null.
static uint16_t* exact_line(int ln)
{
    // seg_find_line can set p without an exact match, so its result decides and p alone is not
    // enough. The range check then also rejects a position at the end of the code.
    uint16_t* p = nullptr;
    if (!cur_segment || !cur_code || !seg_find_line(cur_segment, ln, &p) || !in_code(p))
        return nullptr;
    return p;
}

// Control leaves through the jump frame, so nextline, hop_line and stop_request must be final
// before this is called. Statements after a call are reached only if the call was not made.
[[noreturn]] static void start_at(jmp_frame* f)
{
    prog_running = 1;
    jump_to(f, 1);
}

// RUN "file" [, line]: loads the program file in place of the program and
// starts it, at the line (a number or a label) when one is given.
static int run_file()
{
    // The operands are read completely and copied into locals first, since loading replaces the
    // segment they come from. Errors found up to that point leave the present program loaded; a
    // missing line or label in the new file is noticed only after the load.
    RES r;
    int d = xpxa_eval(&r);
    if (r.type != VT_STRING && r.type != RSTRING)
        return ERR_BAD_NUMBER;
    std::string name(res_chars(&r), (size_t)r.v.s.len);
    int start_ln = 0;
    char label[32] = "";
    if (d == KW_COMMA && *line == KW_LINEREF) {
        line++;
        uint16_t w = *line++;
        // A label arrives as a symbol id that has meaning only in the old segment's table, so its
        // text is kept and looked up again in the new one. A plain number needs no such step.
        if (is_symtab_id(w)) {
            const SYMTAB_ENTRY* e = sym_entry(cur_segment, w);
            int nw = sym_name_words(e->info);
            // The limit of 13 name words keeps the text within the 32 bytes of label; the search
            // below applies the same limit to its own buffer.
            if (nw < 1 || nw > 13)
                return ERR_LINE_NOT_FOUND;
            wordname_to_str(label, e->data, nw);
        } else {
            start_ln = w;
        }
    }
    sys_call(TC_SCRATCHC_RUN);
    int rc = ld_prog(name.data(), name.size(), nullptr);
    if (rc)
        return rc;
    sys_call(TC_PRERUN_LOAD);
    // With no line given the run starts at the first code word. A program without code leaves
    // target null and ends in ERR_ABNORMAL_END below.
    uint16_t* target = in_code(cur_code) ? cur_code : nullptr;
    if (label[0]) {
        target = nullptr;
        for (int32_t ofs = 0; ofs < cur_segment->symsz;) {
            const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(cur_segment->symtab + ofs);
            // An entry's length includes two words ahead of the name, so an entry of length 6 has
            // a 4-word name. A length below 2 ends the scan, as a zero length would never advance
            // ofs.
            int len = sym_len(e->info);
            if (len < 2)
                break;
            char nm[32];
            // The symbol must be a label reference with the same name, and its value must be an
            // offset inside the code. The scan goes on after a hit, so a later matching entry
            // would win.
            if (sym_ptype(e->info) == SYM_LREF && sym_lref_type(e->info) == LLABEL && len - 2 <= 13 &&
                std::strcmp(wordname_to_str(nm, e->data, len - 2), label) == 0 && e->value != 0xffff &&
                e->value < cur_segment->codesz)
                target = cur_code + e->value;
            ofs += len;
        }
        if (!target)
            return ERR_LINE_NOT_FOUND;
    } else if (start_ln) {
        target = exact_line(start_ln);
        if (!target)
            return ERR_LINE_NOT_FOUND;
    }
    if (!target)
        return ERR_ABNORMAL_END;
    nextline = target;
    data_line = nullptr;
    start_at(run_jmp);
}

// A nonzero first word means a file operand follows. Otherwise that zero word is skipped and the
// next word is the line number, with 0 for none.
int xrun(int)
{
    if (*line != 0)
        return run_file();
    line++;
    int ln = *line++;
    sys_call(TC_SCRATCHC_RUN);
    sys_call(TC_PRERUN);
    // The lookup comes after the preparing calls, so a wrong line number is reported when the old
    // run state has already been dealt with. Without a number, nextline must point into the code
    // once those calls are done.
    if (ln) {
        uint16_t* p = exact_line(ln);
        if (!p)
            return ERR_LINE_NOT_FOUND;
        nextline = p;
    } else if (!in_code(nextline)) {
        return ERR_ABNORMAL_END;
    }
    start_at(run_jmp);
}

// The line is looked up before anything changes, so an unknown number leaves a stopped program
// able to continue. A nonnull nextline means there is a run to resume through restart_jmp;
// otherwise a new run is prepared and entered through run_jmp.
int xcont(int)
{
    int ln = *line++;
    uint16_t* p = nullptr;
    if (ln) {
        p = exact_line(ln);
        if (!p)
            return ERR_LINE_NOT_FOUND;
    } else if (!in_code(nextline)) {
        return ERR_ABNORMAL_END;
    }
    stop_request = 0;
    if (nextline) {
        if (p)
            nextline = p;
        start_at(restart_jmp);
    }
    // Reached only with a line number given: without one, a null nextline has already returned
    // ERR_ABNORMAL_END above. The saved p is stored after the preparing calls, and so replaces
    // whatever they left in nextline.
    sys_call(TC_SCRATCHC_RUN);
    sys_call(TC_PRERUN);
    nextline = p;
    if (!in_code(nextline))
        return ERR_ABNORMAL_END;
    start_at(run_jmp);
}

// Gives the line after the one due to run, so a plain HOP executes a single line. On the last line
// the result is null, which hop_prepare takes as no stop line. With nothing stopped it is the
// first line of the segment, if that has code.
uint16_t* hop_default_target()
{
    if (in_code(nextline)) {
        uint16_t* n = nextline + ln_length(nextline);
        return in_code(n) ? n : nullptr;
    }
    return cur_segment && cur_code && cur_segment->codesz ? cur_code : nullptr;
}

int hop_prepare(SEGMENT* seg, uint16_t* target)
{
    (void)seg;
    hop_line = target ? ln_number(target) : 0;
    // Needed before the jump just below, which would otherwise resume the program with the watch
    // bit out of step with hop_line.
    hop_watch();
    stop_request = 0;
    if (nextline)
        start_at(restart_jmp);
    sys_call(TC_SCRATCHC_RUN);
    sys_call(TC_PRERUN);
    if (!in_code(nextline))
        return ERR_ABNORMAL_END;
    // A target at the first line is reached without running anything.
    if (hop_line && ln_number(nextline) == hop_line)
        hop_line = 0;
    hop_watch();
    if (hop_line)
        start_at(run_jmp);
    idle_list_line(nextline);
    return 0;
}

int xhop(int)
{
    int ln = *line++;
    uint16_t* target;
    if (ln) {
        SEGMENT* s = cur_segment;
        uint16_t* p = nullptr;
        if (!cur_segment)
            return ERR_LINE_NOT_FOUND;
        int exact;
        // A segment with a nonzero type, or one that seg_is_nln accepts, is searched by itself;
        // for others prog_find_line does the search. Either way an inexact match is refused.
        if (cur_segment->type != 0 || seg_is_nln(cur_segment))
            exact = seg_find_line(cur_segment, ln, &p);
        else
            exact = prog_find_line(ln, &s, &p, 1);
        if (!exact || !p)
            return ERR_LINE_NOT_FOUND;
        target = p;
    } else {
        target = hop_default_target();
    }
    return hop_prepare(cur_segment, target);
}

void hop_reset()
{
    hop_line = 0;
    hop_watch();
}

void hop_check()
{
    if (!hop_line)
        return;
    if (!in_code(nextline)) {
        hop_reset();
        return;
    }
    if (ln_number(nextline) == hop_line) {
        stop_request = 1;
        hop_reset();
    }
}

// The operand's value is returned as the statement's own result, so FORCE ERROR 50 ends just as a
// statement that failed with error 50.
int xforce_error(int)
{
    RES r;
    xpxa_eval(&r);
    return mkint(&r);
}

// ---- DUMP ------------------------------------------------------------------------

static int put(const char* text)
{
    return output_text(text, (int)std::strlen(text), SC_SYSTEM_PRINTER_IS);
}

// Needs a local char array named buf, since sizeof must see the array and not a pointer, and a
// function returning int, because an output error returns from the caller. Text longer than buf is
// cut.
#define PUT(...)                                          \
    do {                                                  \
        std::snprintf(buf, sizeof buf, __VA_ARGS__);      \
        int e_ = put(buf);                                \
        if (e_)                                           \
            return e_;                                    \
    } while (0)

// The optional operand [n]: -1 when absent.
static int optional_count()
{
    // The end-of-line word is consumed here when the operand is missing, so line is left past it.
    // A negative operand can't be told apart from a missing one.
    if (*line == EOL) {
        line++;
        return -1;
    }
    RES r;
    xpxa_eval(&r);
    return mkint(&r);
}

int dump_seg_cmd(int)
{
    int n = optional_count();
    // An empty root segment with nothing linked behind it counts as no program, and prints not
    // even the headings.
    if (!root_segment || (!root_segment->link && root_segment->codesz == 0))
        return 0;
    char buf[1200];
    PUT("Type/Name                      Line  Exec CodeSz SymSz  Fl A");
    PUT("------------------------------ ----- ---- ------ ------ -- -");
    long code = 0, sym = 0;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        int first = s->code && s->codesz ? ln_number(s->code) : 0;
        char kind = s->type != 0 ? 'A' : s->nln ? 'N' : ' ';
        // Sizes are held in 16-bit words and shown in bytes, so a codesz of 100 prints as 200. The
        // totals use the same unit.
        PUT("%-30s %5d %4d %6d %6d %2d %c", segname(s), first, s->active, s->codesz * 2, s->symsz * 2,
            (int)s->flags, kind);
        if (n > 0 && s->fname)
            PUT(" %s (#%d)", s->fname, s->segno);
        code += s->codesz * 2;
        sym += s->symsz * 2;
    }
    PUT("** Total = %7ld %21s %7ld %6ld", code + sym, "", code, sym);
    PUT("Current Segment = %s", cur_segment ? segname(cur_segment) : "");
    return 0;
}

// Null marks a symbol that is not a variable, such as a constant or a line reference; dump_vars
// uses it to skip the entry.
static const char* type_word(int cls)
{
    switch (cls) {
    case VT_DINTEGER: return "DINTEGER";
    case VT_STRING: return "STRING";
    case VT_REAL: return "REAL";
    case VT_SHORT: return "SHORT";
    case VT_INTEGER: return "INTEGER";
    case VT_UTYPE: return "STRUCT";
    default: return nullptr;
    }
}

int dump_vars(int)
{
    if (!cur_segment)
        return 0;
    char buf[512];
    PUT("Size=%d, Avail=%d, Used=%d, Com=%d, Temp=%d", heap.size, heap.avail, heap.used, heap.com, heap.temp);
    PUT("vSize=%d, vAvail=%d, vUsed=%d, vTemp=%d", heap.v_size, heap.v_avail, heap.v_used, heap.v_temp);
    PUT("Name             Type     vIdx Adr      Dimension");
    PUT("---------------- -------- ---- -------- ------------------------------");
    PUT("Current Segment = %s", segname(cur_segment));
    SEGMENT* seg = cur_segment;
    for (int32_t ofs = 0; ofs < seg->symsz;) {
        SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + ofs);
        int len = sym_len(e->info);
        if (len < 2)
            break;
        int cls = sym_ptype(e->info);
        const char* tw = type_word(cls);
        if (tw) {
            char name[40];
            symid_to_text(seg, make_symid(ofs), name);
            int slot = e->value;
            // A slot outside 1 to VARSIZE - 1 is treated as having no storage. Cell 0 then prints
            // as zeros and no header is read.
            int32_t cell = (slot > 0 && slot < VARSIZE) ? var_slots[slot] : 0;
            int n = std::snprintf(buf, sizeof buf, "%-16s %-8s %04x %08x ", name, tw, slot, (unsigned)cell);
            if (cell) {
                MEMTYPE* h = memory + cell;
                int dims = var_dims(h[0]);
                // The header's layout depends on the variable: dimensions first, a total for
                // arrays and structures, a maximum length for strings, one skipped cell for
                // structures, then a lower bound and count for each dimension. A one-dimensional
                // string array thus has its total in h[1], length in h[2] and bounds from h[3].
                // Reading these out of order would shift every later field.
                int idx = 1;
                int32_t total = 0, maxlen = 0;
                if (dims > 0 || cls == VT_UTYPE)
                    total = (int32_t)h[idx++];
                if (cls == VT_STRING)
                    maxlen = (int32_t)h[idx++];
                if (cls == VT_UTYPE)
                    idx++;
                if (dims > 0) {
                    n += std::snprintf(buf + n, sizeof buf - n, "(");
                    // Each dimension adds at most 24 characters, so stopping 32 short of the end
                    // keeps n inside buf. snprintf returns the length it wanted, and n would
                    // otherwise run past the array.
                    for (int d = 0; d < dims && n < (int)sizeof buf - 32; d++) {
                        int32_t lo = (int32_t)h[idx + 2 * d], cnt = (int32_t)h[idx + 2 * d + 1];
                        // The pair holds a count, not an upper bound: lower bound 0 and count 11
                        // print as 0:10.
                        n += std::snprintf(buf + n, sizeof buf - n, "%s%d:%d", d ? "," : "", lo, lo + cnt - 1);
                    }
                    n += std::snprintf(buf + n, sizeof buf - n, ")");
                }
                if (cls == VT_STRING && n < (int)sizeof buf - 16)
                    std::snprintf(buf + n, sizeof buf - n, "[%d]", maxlen);
                else if (cls == VT_UTYPE && n < (int)sizeof buf - 16)
                    std::snprintf(buf + n, sizeof buf - n, "=%d", total * 4);
            }
            // The row was built up in buf piece by piece, so it goes out directly; PUT would
            // format buf anew.
            int e_ = put(buf);
            if (e_)
                return e_;
        }
        ofs += len;
    }
    return 0;
}

static const char* block_kind(int kind)
{
    switch (kind) {
    case BLK_GOSUB: return "GOSUB";
    case BLK_FOR: return "FOR";
    case BLK_WHILE: return "WHILE";
    case BLK_REPEAT: return "REPEAT";
    case BLK_LOOP: return "LOOP";
    case BLK_REPORT: return "REPORT";
    case BLK_WITH: return "WITH";
    case BLK_METHOD: return "METHOD";
    default: return "???";
    }
}

// Lets blocks without a saved or end line print 0 instead of reading through null.
static inline int line_of(const uint16_t* p) { return p ? ln_number(p) : 0; }

// The block-stack entries from top down, newest first.
static int dump_blocks(const BLOCK* top)
{
    char buf[256];
    // What follows the starting line depends on the kind: the end line where the block has one,
    // the low 16 bits of the symbol id for FOR and WITH, and restart flag and level for a GOSUB
    // entered by an event.
    for (const BLOCK* b = top; b; b = b->next) {
        const char* k = block_kind(b->kind);
        switch (b->kind) {
        case BLK_GOSUB:
            if (b->event)
                PUT("%3s %20s %-8s %5d %5s R:%d L:%d", "", "", k, line_of(b->saveline), "", b->restart, b->level);
            else
                PUT("%3s %20s %-8s %5d", "", "", k, line_of(b->saveline));
            break;
        case BLK_FOR:
            PUT("%3s %20s %-8s %5d %5s (%04x)", "", "", k, line_of(b->saveline), "", b->id & 0xffff);
            break;
        case BLK_REPORT:
            // The report writer names its sections; without it the
            // section is unknown.
            PUT("%3s %20s %-8s %5d %5s %s", "", "", k, line_of(b->saveline), "", "???");
            break;
        case BLK_WITH:
            PUT("%3s %20s %-8s %5d %5d (%04x)", "", "", k, line_of(b->saveline), line_of(b->endline), b->id & 0xffff);
            break;
        case BLK_METHOD:
            // The calling line, and the object and method symbols.
            PUT("%3s %20s %-8s %5d %5s (%04x:%04x)", "", "", k, line_of(b->saveline), "", (b->id >> 16) & 0xffff,
                b->id & 0xffff);
            break;
        default:
            PUT("%3s %20s %-8s %5d %5d", "", "", k, line_of(b->saveline), line_of(b->endline));
        }
    }
    return 0;
}

// Up to n saved call environments (all when n < 0), innermost first, each
// with the block stack it keeps.
static int dump_calls(int n)
{
    char buf[256];
    // Numbering starts at 1 because xdump_stack prints the running segment as level 0. With n = 2
    // levels 1 and 2 appear, and with n = 0 none.
    int level = 1;
    for (const ENV* e = env; e && (n < 0 || level <= n); e = e->parent_env, level++) {
        const char* name = e->caller ? segname(e->caller) : "";
        // An environment saved by a call shows the heap figures it kept, with used cells times 4
        // as bytes. Other kinds show the restart flag and interrupt level in those columns.
        if (e->kind != ENV_CALL)
            PUT("%3d %-20s %8s %5d %5s R:%d L:%d", level, name, "", e->line_no, "", e->restart_flag, e->intr_level);
        else
            PUT("%3d %-20s %8s %5d %5s %5d %8d", level, name, "", e->line_no, "", e->heap.v_used, e->heap.used * 4);
        int r = dump_blocks(e->blocks);
        if (r)
            return r;
    }
    return 0;
}

int xdump_stack(int)
{
    // Read before the segment test, so the operand is consumed even when there is nothing to
    // print.
    int n = optional_count();
    if (!cur_segment)
        return 0;
    char buf[256];
    PUT("Lvl Segment              Type     SLine Eline");
    PUT("--- -------------------- -------- ----- ----- --------------");
    PUT("%3d %-20s %8s %5d %5s %5d %8d", 0, segname(cur_segment), "", line_no, "", heap.v_used, heap.used * 4);
    int r = dump_blocks(block_stack);
    if (r)
        return r;
    return dump_calls(n);
}

static const char* hnd_word(int token)
{
    switch (token) {
    case KW_HND_GOSUB: return "GOSUB";
    case KW_HND_GOTO: return "GOTO";
    case KW_HND_CALL: return "CALL";
    default: return "???";
    }
}

// One row of DUMP INTR: a handler (token 0: none), pending or not.
static int intr_row(const char* source, int token, uint16_t target, SEGMENT* seg, int pending)
{
    char buf[160];
    if (!token) {
        PUT("%-10s   NOT ACTIVE", source);
        return 0;
    }
    char name[64] = "";
    // The tests run in this order so that seg is read only when present, and the symbol table only
    // for a target with the symbol bit set and an offset inside the table. Otherwise the
    // destination stays blank.
    if (seg && seg->magic == SEGMENT_MAGIC && (target & 0x8000) && symid_offset(target) < seg->symsz)
        symid_to_text(seg, target, name);
    PUT("%-10s %c %-5s %-15s %s", source, pending ? '*' : ' ', hnd_word(token), name, seg ? segname(seg) : "");
    return 0;
}

// Passes an output error from the row straight out of the calling function, as PUT does.
#define ROW(...)                            \
    do {                                    \
        int e_ = intr_row(__VA_ARGS__);     \
        if (e_)                             \
            return e_;                      \
    } while (0)

int xdump_intr(int)
{
    char buf[128];
    PUT("Source       Act   Destination     Defined in");
    PUT("---------- - ----- --------------- --------------------");
    ROW("HALT", intr.on_halt.token, intr.on_halt.target, intr.on_halt.seg, intr.halt);
    ROW("ERROR", on_error_rec.token, (uint16_t)on_error_rec.target, on_error_rec.seg, err_pending);
    ROW("SIGNAL", intr.on_signal.token, intr.on_signal.target, intr.on_signal.seg, intr.signal);
    char src[16];
    for (int k = 0; k < MAX_SFK; k++) {
        const INTR_SLOT& sl = intr.slots[k];
        // Slots count from 0 but keys from 1, so slot 0 is shown as KEY #1.
        std::snprintf(src, sizeof src, "KEY #%d", k + 1);
        ROW(src, sl.token, sl.target, sl.seg, sl.pending);
    }
    for (int p = 11; p <= 20; p++) {
        // Port numbers are not slot indexes; port_slot does the conversion for 11 to 20.
        const INTR_SLOT& sl = intr.slots[port_slot(p)];
        std::snprintf(src, sizeof src, "INPUT #%d", p);
        ROW(src, sl.token, sl.target, sl.seg, sl.pending);
    }
    const INTR_SLOT& d = intr.slots[INTR_DELAY];
    ROW("DELAY", d.token, d.target, d.seg, d.pending);
    for (int i = 0; i < MAX_KBD_SPECIAL; i++) {
        const INTR_SLOT& sl = intr.slots[INTR_KEYBD + i];
        // Unset keyboard slots are left out, whereas the sources above get a NOT ACTIVE row.
        if (!sl.token)
            continue;
        std::snprintf(src, sizeof src, "KEYBD #%d", intr.keybd[i]);
        ROW(src, sl.token, sl.target, sl.seg, sl.pending);
    }
    return 0;
}
