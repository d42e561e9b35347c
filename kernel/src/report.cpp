// The report writer.
//
// BEGIN REPORT reads the report description (REPORT HEADER up to END REPORT
// DESCRIPTION) into one report record; the sections of program lines that
// follow the section statements run as nested statement loops whenever the
// report needs a header, trailer or page break. A section ends when its
// lines reach the next description statement, which jumps back to the
// section's frame. END REPORT or STOP REPORT met inside a section is
// remembered and done once the statement that ran the outermost section
// regains control.
#include "report.h"
#include "errcodes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "basic.h"
#include "block.h"
#include "control.h"
#include "crthnd.h"
#include "device.h"
#include "dvpedit.h"
#include "exec.h"
#include "input.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kvstring.h"
#include "kwcodes.h"
#include "nutil.h"
#include "output.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "using.h"
#include "xpxa.h"
#include "modinit.h"

// Holds one report at a time in a single record, rw, mostly as positions in the program's code
// that are evaluated again when needed. BEGIN REPORT fills the record, and DETAIL LINE and the
// trigger statements then compare control values, run trailers from level 9 upward to the break
// and headers back down, and reserve room on the page. The output code calls back through rwutil
// for lines written, which advances the line count that page breaks depend on. Ending the report
// clears the whole record, so nothing in it may be used afterwards. Code moves must relocate the
// kept positions.
#define MAX_TOTAL 50
// Level 0 stands for the whole report (report header and trailer, grand totals); levels 1 to 9 are
// the break levels.
#define NLEVELS 10

// Section kinds (the statement of the section).
enum { S_RH = 0, S_RT, S_PH, S_PT, S_HDR, S_TRL, S_EXIT, S_COUNT };

struct SECT {
    uint16_t* line;        // the section statement's line; null: none
    uint16_t* using_pos;   // its USING image, or null
    int with;              // WITH n LINES; -1 when not given
};

// In level 0 only the totals and the detail count are used: its sections are rw.rh and rw.rt, and
// BREAK 0 or HEADER 0 is accepted but not stored.
struct REPORT_LEVEL {
    uint16_t* brk;         // BREAK control expression, null: no break
    int ctype;             // INTEGER, REAL or STRING
    int csize;             // 4, 12, or 4 + the string length
    DEC old_d;             // old control value (numbers)
    std::string old_s;     // old control value (strings)
    DEC new_d;
    std::string new_s;
    uint16_t* by;          // BY divisor expression, null: none
    DEC by_d;
    DEC old_q, new_q;      // quotients for BY
    SECT hdr, trl;
    int ntot;
    uint16_t* tot;         // TOTALS ON list (after its count word)
    DEC acc[MAX_TOTAL];
    int cnt[MAX_TOTAL];
    // numbreak counts the headers since BEGIN REPORT, the first one included; numdetail goes back
    // to zero at each header of the level.
    int numbreak, numdetail;
};

// A value-initialised record means "no report": active is 0, and the positions are null. Positions
// added here must also be handled in rw_code_moved, and those that protect a line in busy.
struct REPORT {
    int active;
    SEGMENT* unit;
    int sc;                // PRINTER IS select code at BEGIN REPORT
    int discarding;        // output goes to select code 9
    // Stays 0 until the first DETAIL LINE or trigger statement; a report that ends before that
    // runs no trailers.
    int started;
    // pagelen 0 turns paging off: reserve_lines then never breaks a page and rwutil checks no
    // limit.
    int pagelen, top, bottom, ff;
    int eff;
    int ph_lines, pt_lines;
    // Lines written on the current page, the blank lines at the top included; 0 means that nothing
    // has been put on the page yet.
    int linenum;
    // The program can set pagenum, while pagecount keeps the true number of pages, which the pause
    // and the first-page test depend on.
    int pagenum, pagecount;
    // 2 while the end of a page is written, which lets output go on into the trailer and bottom
    // lines; 0 otherwise.
    int pstate;
    int lastbreak;
    int curlevel;
    // 1 while a page break caused by a detail line is under way, so that the page trailer and
    // header can tell it from other breaks.
    int dflag;
    // Levels from this one up lose their headers and trailers, and detail lines are not printed; 0
    // suppresses nothing.
    int sup_at;
    uint16_t* pdi;         // PRINT DETAIL IF expression
    int lmargin;
    int pause_n;
    // Pages still to be discarded, counted down as each page ends.
    int sup_for;
    int page_pending;
    int stopping;
    int ending;
    SECT rh, rt, ph, pt, rexit;
    uint16_t* rexit_expr;
    REPORT_LEVEL lv[NLEVELS];
    int term_req;          // 1 END REPORT, 2 STOP REPORT
    uint16_t* term_line;
    int running[S_COUNT];  // bit per level of sections that run
};

static REPORT rw;
// The writer's bit of env_parts_busy: set while a report is active.
static uint32_t rw_env_bit = 0;
static int rep_depth;             // sections running
static jmp_frame* rep_jmp;        // frame of the innermost running section
static SEGMENT* rep_seg;          // the segment of its code
static jmp_frame* stmt_jmp;       // frame of the statement that ran the outermost section

// ---- helpers -----------------------------------------------------------------------

static int stmt_code(uint16_t* l, uint16_t** ops)
{
    // The statement code comes after two leading words and, if present, one more word with its top
    // bit set. A code behind the PDROM escape is taken from the word after it. ops receives the
    // position of the first operand.
    uint16_t* q = l + 2;
    if (*q & 0x8000)
        q++;
    int c = *q++;
    if (c == PDROM)
        c = *q++;
    if (ops)
        *ops = q;
    return c;
}

// Depends on the current segment, so it bounds a scan only while that segment's own code is being
// walked.
static uint16_t* code_end() { return cur_code + cur_segment->codesz; }

// Evaluates at `line` and leaves it behind the expression. The delimiter tells the caller what
// follows, such as a comma or WITH. Strings are refused before mkint gets the value.
static int eval_int(int* delim)
{
    RES r;
    int d = xpxa_eval(&r);
    if (delim)
        *delim = d;
    if (RES_BASETYPE(r.type) == VT_STRING || RES_BASETYPE(r.type) == RSTRING)
        raise_error(ERR_BAD_NUMBER);
    return mkint(&r);
}

static void set_int(RES* r, int32_t v)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = v;
}

// The secondary word at `line` (behind its escape word), and stepping over it.
static int peek_word() { return *line == SDROM ? line[1] : *line; }
static void skip_word() { line += *line == SDROM ? 2 : 1; }

// The statements that read_description interprets. Other lines inside a description are bodies of
// sections and are passed over there.
static bool is_desc(int c)
{
    switch (c) {
    case KW_REPORT_HEADER: case KW_REPORT_TRAILER: case KW_PAGE_HEADER: case KW_PAGE_TRAILER:
    case KW_HEADER: case KW_TRAILER: case KW_REPORT_EXIT: case KW_BREAK: case KW_TOTALS_ON:
    case KW_GRAND_TOTALS_ON: case KW_PAGE_LENGTH: case KW_LEFT_MARGIN: case KW_SUPPRESS_PRINT_AT:
    case KW_PRINT_DETAIL_IF: case KW_PAUSE_AFTER: case KW_SUPPRESS_PRINT_FOR:
    case KW_END_REPORT_DESCRIPTION:
        return true;
    }
    return false;
}

// The WITH and USING options at `line`; d is the delimiter that ended a
// leading expression (0: none).
static void parse_opts(int d, SECT* s)
{
    // When the level expression was ended by WITH or USING, that word is already consumed and
    // arrives in d; otherwise it is still at `line` and is looked for there. In HEADER 1 WITH 3
    // USING, d is WITH, 3 is evaluated, and the USING word is then found by peeking. The image
    // itself is not evaluated here, only its position is kept.
    s->with = -1;
    s->using_pos = nullptr;
    if (d == 0 || d == (int)EOL) {
        int w = peek_word();
        if (w == (int)KW_RW_WITH || w == (int)KW_RW_USING) {
            skip_word();
            d = w;
        }
    }
    if (d == (int)KW_RW_WITH) {
        int n = eval_int(nullptr);
        if (n < 0)
            raise_error(ERR_RW_WITH_LINES);
        s->with = n;
        if (peek_word() == (int)KW_RW_USING) {
            skip_word();
            d = KW_RW_USING;
        }
    }
    if (d == (int)KW_RW_USING)
        s->using_pos = line;
}

// The device of the report. rwutil compares against the same value, so discarded lines are counted
// too and pages break as if they were printed.
static int out_sc() { return !rw.active ? stprsc : rw.discarding ? SC_INTERNAL : rw.sc; }

static void set_discard(int on)
{
    // Repeating the current state must do nothing, or the in_use count of the discarding record
    // would be raised or lowered twice.
    if (on == rw.discarding)
        return;
    rw.discarding = on;
    // The discarding record takes output only while it is in use. A device
    // reset may have come first: then nothing is left to give back.
    if (on) {
        PSTAT_INTERNAL->in_use++;
        stprsc = SC_INTERNAL;
    } else {
        if (PSTAT_INTERNAL->in_use > 0)
            PSTAT_INTERNAL->in_use--;
        // If the program's printer is no longer the discarding one, something else has changed it,
        // and that choice is kept.
        if (stprsc == SC_INTERNAL)
            stprsc = rw.sc;
    }
}

static void set_margin(int cols)
{
    // cols is the number of blank columns, so LEFT MARGIN 10 passes 9, and 0 removes the margin.
    pstatus* ps = prt_find(rw.sc);
    if (ps && rw.sc != CRT)
        ps->margin = cols;
}

// Blank lines up to line k of the page.
static void advance(int k)
{
    // Already at or past line k: nothing is written, not even the carriage return. advance(2) on
    // an empty page writes two line feeds, and linenum ends at 2.
    if (rw.linenum >= k)
        return;
    output(nullptr, 0, out_sc(), OM_CR, 0, 0);
    while (rw.linenum < k) {
        // Normally the output call raises linenum through rwutil. If it did not, the count is
        // raised by hand, as the loop would otherwise not end.
        int before = rw.linenum;
        output(nullptr, 0, out_sc(), OM_LF, 0, 0);
        if (rw.linenum == before)
            rw.linenum++;   // a device that does not count its lines
    }
}

// ---- sections ------------------------------------------------------------------

static void reserve(int n, int dflag);

// Puts back the run position and the section bookkeeping however the
// section is left.
// The guards of the running sections are chained, so that an edit while a
// section is paused moves their saved positions too.
struct section_guard;
static section_guard* guards;

// do_block initialises this by position, so the order of the members matters. b stays null until
// the block has been pushed, and the destructor then leaves the block stack alone.
struct section_guard {
    uint16_t *tl, *nl, *ln;
    int lno, kind, bit, level;
    BLOCK* b;
    jmp_frame* oldjmp;
    section_guard* prev;
    SEGMENT* seg;
    ~section_guard()
    {
        guards = prev;
        rep_jmp = oldjmp;
        rep_seg = seg;
        rep_depth--;
        rw.running[kind] &= ~bit;
        rw.curlevel = level;
        if (b) {
            // Entries a section left behind (an open GOSUB) go with it.
            BLOCK* p = block_stack;
            // The block may have been removed already by whatever left the section, so it is
            // popped only when it is still found on the stack.
            bool found = false;
            for (; p; p = p->next)
                if (p == b)
                    found = true;
            if (found) {
                block_pop(b, 1);
                block_pop(b, 0);
            }
        }
        // These come from the guard and not from locals of do_block because rw_code_moved updates
        // the guard when the code moves during the section.
        thisline = tl;
        nextline = nl;
        line = ln;
        line_no = lno;
    }
};

// Runs one section as a nested statement loop. Room is reserved first, then the state is saved in
// the guard, the USING image is written, and the lines after the section statement run until a
// jump to rep_jmp ends them. A section that was not described costs nothing, not even a
// reservation.
static void do_block(SECT* s, int kind, int level)
{
    if (!s->line)
        return;
    // One bit per level for each kind, so different levels may nest but a section cannot be
    // entered again while it runs. TRIGGER PAGE BREAK inside the page header, for example, ends
    // here when page_start comes back for the same header.
    int bit = 1 << level;
    if (rw.running[kind] & bit)
        raise_error(ERR_RW_RECURSIVE);
    // Page header and trailer are run by the page break itself; a reservation here could break the
    // page again from within the break. Other sections reserve one line unless WITH says
    // otherwise.
    if (kind != S_PH && kind != S_PT) {
        int n = s->with < 0 ? 1 : s->with;
        if (rw.pagelen && n > rw.eff)
            raise_error(ERR_RW_WITH_LINES);
        // This may run the page trailer and header as complete sections, so it has to come before
        // the guard takes the state for this one.
        reserve(n, 0);
    }
    if (trace_level > 3)
        std::fprintf(stderr, "do_block(stmt=%d, level=%d) -> call\n", kind, level);
    // Declared before the guard, so it is destroyed after it: rep_jmp is back at the outer frame
    // before this frame goes away.
    jmp_frame f("report section");
    section_guard g{thisline, nextline, line, line_no, kind, bit, rw.curlevel, nullptr, rep_jmp, guards, rep_seg};
    guards = &g;
    // Lets xrw_desc tell a description statement of the section's own code from one met in a
    // called segment.
    rep_seg = cur_segment;
    rep_depth++;
    rw.running[kind] |= bit;
    rw.curlevel = level;
    BLOCK* b = block_push(BLK_REPORT);
    b->saveline = thisline;
    b->stmt = kind;
    b->rlevel = level;
    b->rline_no = line_no;
    g.b = b;
    if (s->using_pos) {
        line = s->using_pos;
        out_using(out_sc());
    }
    if (trace_level > 3)
        std::fprintf(stderr, "rep_jmp = 0x%8p, oldjmp = 0x%8p\n", (void*)&f, (void*)rep_jmp);
    rep_jmp = &f;
    // The body starts on the line after the section statement. The loop does not know where the
    // section ends; the next description statement jumps to f through xrw_desc.
    nextline = s->line + ln_length(s->line);
    frame_run(f, [] { run_loop(); });
    if (trace_level > 3)
        std::fprintf(stderr, "do_block(stmt=%d, level=%d) -> return\n", kind, level);
    // A termination, or a report ended from another unit, leaves the
    // statement that ran the section.
    if ((rw.term_req || !rw.active) && stmt_jmp)
        jump_to(stmt_jmp, 1);
}

// ---- pages -----------------------------------------------------------------------

static void page_start()
{
    // While STOP REPORT is being done no new page is opened, so neither blank lines nor a page
    // header follow the last page.
    if (rw.stopping) {
        rw.page_pending = 1;
        return;
    }
    rw.page_pending = 0;
    // Counted before the header runs, so that the header prints the number of its own page.
    rw.pagenum++;
    rw.pagecount++;
    if (rw.pagelen)
        advance(rw.top);
    do_block(&rw.ph, S_PH, 0);
    // Cleared after the header, which can therefore still see why the page was broken.
    rw.dflag = 0;
}

static void page_end()
{
    // Set before the trailer runs: rwutil would otherwise raise an error for the first line beyond
    // the body.
    rw.pstate = 2;
    if (rw.pagelen && rw.linenum > 0)
        advance(rw.pagelen - rw.pt_lines - rw.bottom);
    do_block(&rw.pt, S_PT, 0);
    if (rw.pagelen && rw.linenum > 0) {
        if (rw.ff)
            output(nullptr, 0, out_sc(), OM_FF, 0, 0);
        else
            advance(rw.pagelen);
    }
    // Reset only after the form feed or the blank lines, which still belong to the old page and
    // may be counted.
    rw.pstate = 0;
    rw.linenum = 0;
    // An event or HALT during the wait is taken at the end of the line.
    if (rw.pause_n > 0 && rw.sup_for <= 0 && rw.pagecount % rw.pause_n == 0)
        waitcr();
    // With SUPPRESS PRINT FOR 2 the count reaches 0 at the end of the second page, and output
    // starts with the third. Discarding ends here, before page_start writes the top of the next
    // page.
    if (rw.sup_for > 0) {
        rw.sup_for--;
        if (rw.sup_for == 0 && rw.discarding)
            set_discard(0);
    }
}

// Returns 1 when the reservation broke the page.
static int reserve_lines(int n, int dflag)
{
    // Without a page length there is no limit to reserve against.
    if (!rw.pagelen)
        return 0;
    if (rw.page_pending)
        page_start();
    // The blank lines at the top are not part of eff, so they are taken off; before they are
    // written the difference is negative and counts as 0. With eff 62, top 2 and linenum 60, 58
    // lines are used and 4 are left: a request for 4 fits, one for 5 breaks the page.
    int used = rw.linenum - rw.top;
    int left = rw.eff - (used > 0 ? used : 0);
    if (trace_level > 3)
        std::fprintf(stderr, "REQ: cnt = %d, numline = %d, left = %d\n", n, rw.linenum, left);
    if (left < n) {
        // Set before page_end, so that the page trailer sees it as well.
        rw.dflag = dflag;
        page_end();
        page_start();
        return 1;
    }
    return 0;
}

static void reserve(int n, int dflag) { reserve_lines(n, dflag); }

// ---- control values and levels -----------------------------------------------

// Evaluates level i's control expression into its new value.
static void eval_control(int i, int first)
{
    // Works on L.brk and puts `line` back. With first set, as BREAK does, one evaluation settles
    // the type and size and a second one then produces the value; later calls only check against
    // that type and size.
    REPORT_LEVEL& L = rw.lv[i];
    uint16_t* keep = line;
    line = L.brk;
    RES r;
    if (first) {
        // The first evaluation fixes the type and size of the value.
        jmp_frame f("report control");
        // An error caught below overwrites the program's error state, so it is saved in case the
        // error is to be ignored.
        int keep_no = err_no, keep_line = err_line, keep_pending = err_pending;
        char keep_text[ERR_TEXT_SIZE];
        std::memcpy(keep_text, err_text, sizeof keep_text);
        int e;
        {
            // Errors land in f only inside this block. Once it is left, the raise_error below goes
            // to the frame that was current before.
            jmp_save k(cur_jmp, &f);
            e = frame_run(f, [&] { xpxa_eval(&r); });
        }
        // Error 18 does not fail the BREAK statement: the control is taken as a string of the
        // default length, blank for now, and is evaluated again when the report starts.
        if (e == 18) {
            // Taken here: the error is not the statement's.
            err_no = keep_no;
            err_line = keep_line;
            err_pending = keep_pending;
            std::memcpy(err_text, keep_text, sizeof err_text);
            L.ctype = VT_STRING;
            L.csize = 4 + def_str_sz;
            L.old_s.assign((size_t)def_str_sz, ' ');
            line = keep;
            return;
        }
        if (e)
            raise_error(e);
        int t = RES_BASETYPE(r.type);
        if (t == VT_STRING || t == RSTRING) {
            L.ctype = VT_STRING;
            // Room for later values: the declared length when the result has an id, the default
            // length otherwise, but at least the present length. A 5-character value with plen 20
            // gives csize 24, and a later value of 21 characters raises ERR_RW_BREAK_LENGTH.
            int n = r.id ? r.v.s.plen : def_str_sz;
            if (n < r.v.s.len)
                n = r.v.s.len;
            L.csize = 4 + n;
            L.old_s.assign((size_t)n, ' ');
        } else {
            L.ctype = (t == VT_INTEGER || t == VT_DINTEGER) ? VT_INTEGER : VT_REAL;
            L.csize = t == VT_INTEGER || t == VT_DINTEGER ? 4 : 12;
        }
        // The first evaluation moved `line` past the expression, so the second has to start over.
        line = L.brk;
    }
    xpxa_eval(&r);
    int t = RES_BASETYPE(r.type);
    if (L.ctype == VT_STRING) {
        if (t != VT_STRING && t != RSTRING)
            raise_error(ERR_SUBSTRING);
        if (r.v.s.len > L.csize - 4)
            raise_error(ERR_RW_BREAK_LENGTH);
        L.new_s.assign(res_chars(&r), (size_t)r.v.s.len);
    } else {
        if (t == VT_STRING || t == RSTRING)
            raise_error(ERR_SUBSTRING);
        mkreal(&r);
        L.new_d = r.v.d;
        // With BY the break depends on the whole part of the quotient. For BY 10, going from 27 to
        // 29 keeps the quotient 2 and causes no break, while 30 gives 3 and does.
        if (L.by) {
            DEC q;
            if (decdiv(&L.new_d, &L.by_d, &q))
                raise_error(num_error(ERR_REAL_OVERFLOW) ? ERR_REAL_OVERFLOW : 0);
            dec_trunc(&q, 0);
            L.new_q = q;
        }
    }
    line = keep;
}

// Compares what eval_control stored last with what header kept at the last break, so eval_control
// must have run first.
static bool control_changed(int i)
{
    REPORT_LEVEL& L = rw.lv[i];
    if (L.ctype == VT_STRING)
        return L.new_s != L.old_s;
    if (L.by)
        return deccmp(&L.new_q, &L.old_q) != 0;
    return deccmp(&L.new_d, &L.old_d) != 0;
}

// Level 0 is not suppressed for any setting, so the report header and trailer still run.
static bool suppressed(int level) { return rw.sup_at > 0 && level >= rw.sup_at; }

static void header(int i)
{
    if (trace_level > 3)
        std::fprintf(stderr, "header(lvl = %d)\n", i);
    REPORT_LEVEL& L = rw.lv[i];
    // The old value is replaced only here, after the trailers, so a trailer can still ask for the
    // control value of the group it closes.
    if (L.brk) {
        L.old_d = L.new_d;
        L.old_s = L.new_s;
        L.old_q = L.new_q;
    }
    // Totals are cleared when the new group begins, which leaves them readable in the trailers
    // that run before.
    for (int t = 0; t < MAX_TOTAL; t++) {
        dec_set_zero(&L.acc[t]);
        L.cnt[t] = 0;
    }
    L.numdetail = 0;
    L.numbreak++;
    // Suppression drops the section alone; counters, totals and old values have already been
    // updated.
    if (!suppressed(i))
        do_block(&L.hdr, S_HDR, i);
}

static void trailer(int i)
{
    if (trace_level > 3)
        std::fprintf(stderr, "trailer(): lvl = %d\n", i);
    if (!suppressed(i))
        do_block(i ? &rw.lv[i].trl : &rw.rt, i ? S_TRL : S_RT, i);
}

static void start_report()
{
    // Old and new values are made equal, so the first detail line is not taken for a break.
    for (int i = 1; i < NLEVELS; i++)
        if (rw.lv[i].brk) {
            eval_control(i, 0);
            rw.lv[i].old_d = rw.lv[i].new_d;
            rw.lv[i].old_s = rw.lv[i].new_s;
            rw.lv[i].old_q = rw.lv[i].new_q;
        }
    // Set before any section runs, so that a report statement inside one does not start the report
    // a second time.
    rw.started = 1;
    rw.curlevel = 1;
    if (rw.pagelen)
        advance(rw.top);
    if (!suppressed(0))
        do_block(&rw.rh, S_RH, 0);
    rw.pagenum++;
    rw.pagecount++;
    // If the report header overflowed its page, page_start has already counted a page and run the
    // page header; the count is then above 1 here and the header is not run again.
    if (rw.pagecount == 1) {
        // A reservation that breaks the page runs the page header through page_start, so it is run
        // here only when nothing broke.
        if (!reserve_lines(rw.ph_lines, 0))
            do_block(&rw.ph, S_PH, 0);
    }
    for (int i = 1; i < NLEVELS; i++)
        header(i);
}

// The accumulation of one detail line at every level with totals.
static void accumulate()
{
    // Detail lines are counted at all levels, with or without totals. The expressions of a TOTALS
    // list stand one after another, so each evaluation leaves `line` at the next one.
    for (int i = 0; i < NLEVELS; i++) {
        REPORT_LEVEL& L = rw.lv[i];
        L.numdetail++;
        if (!L.ntot)
            continue;
        uint16_t* keep = line;
        line = L.tot;
        for (int t = 0; t < L.ntot; t++) {
            RES r;
            xpxa_eval(&r);
            if (RES_BASETYPE(r.type) == VT_STRING || RES_BASETYPE(r.type) == RSTRING)
                raise_error(ERR_SUBSTRING);
            mkreal(&r);
            DEC s;
            num_error(decadd(&L.acc[t], &r.v.d, &s));
            L.acc[t] = s;
            L.cnt[t]++;
        }
        line = keep;
    }
}

// ---- ending ---------------------------------------------------------------------

static void rw_end()
{
    if (!rw.active)
        return;
    // The printer and the margin are put back while rw.sc is still known; clearing the record
    // first would lose the device.
    if (rw.discarding)
        set_discard(0);
    set_margin(0);
    // Running sections put their own state back as they are left.
    rw = REPORT();
    env_part_busy(rw_env_bit, false);
}

static void do_end_report()
{
    // END REPORT again from the trailers it runs: no second round.
    if (rw.ending) {
        rw_end();
        return;
    }
    rw.ending = 1;
    // Tells the trailers that the report is ending, since 10 is above every real break level.
    rw.lastbreak = 10;
    if (rw.started) {
        // Innermost level first; level 0 runs the report trailer, and the page is completed after
        // it. A report that printed nothing skips both.
        for (int i = NLEVELS - 1; i >= 0; i--)
            trailer(i);
        page_end();
    }
    rw_end();
}

static void do_stop_report()
{
    // STOP REPORT again from the REPORT EXIT section: just end.
    if (rw.stopping) {
        rw_end();
        return;
    }
    // Set first, because a page break caused by the exit section must not open another page.
    rw.stopping = 1;
    // The condition is evaluated now, not taken from BEGIN REPORT. No trailers run on this path,
    // and the page trailer is not run for the last page either: the page is only filled up or
    // ejected.
    if (rw.rexit.line && rw.rexit_expr) {
        uint16_t* keep = line;
        line = rw.rexit_expr;
        RES r;
        xpxa_eval(&r);
        line = keep;
        if (is_not_zero(&r)) {
            SECT s = rw.rexit;
            do_block(&s, S_EXIT, 0);
            if (rw.started && rw.pagelen) {
                rw.pstate = 2;
                if (rw.ff)
                    output(nullptr, 0, out_sc(), OM_FF, 0, 0);
                else
                    advance(rw.pagelen);
            }
        }
    }
    rw_end();
}

// Runs body as a report statement: a termination requested by a section it
// runs is done when body is left, and the run goes on after the END REPORT
// or STOP REPORT statement that asked for it.
template <class Body>
static int rw_stmt(Body&& body)
{
    // Inside a section the outermost report statement already has a frame that will handle a
    // termination, so the body runs directly.
    if (rep_depth > 0) {
        body();
        return 0;
    }
    jmp_frame f("report statement");
    struct restore {
        jmp_frame* k;
        ~restore() { stmt_jmp = k; }
    } rs{stmt_jmp};
    // do_block jumps here after a section that asked for a termination or whose report is gone,
    // which abandons the rest of body.
    stmt_jmp = &f;
    frame_run(f, body);
    // The termination runs sections too, which may ask for another one
    // (STOP REPORT in a trailer run by END REPORT).
    uint16_t* at = nullptr;
    while (rw.active && rw.term_req) {
        int req = rw.term_req;
        at = rw.term_line;
        // Cleared before the work, so that a request made by the sections run now is seen by the
        // next turn. END REPORT inside a trailer that END REPORT is running gives a second turn,
        // where rw.ending is set and the report just ends.
        rw.term_req = 0;
        frame_run(f, [req] {
            if (req == 1)
                do_end_report();
            else
                do_stop_report();
        });
    }
    // Without this the program would continue after the statement that ran the section, not after
    // the END or STOP REPORT that was carried out.
    if (at) {
        thisline = at;
        nextline = at + ln_length(at);
        line_no = ln_number(at);
    }
    return 0;
}

// A report can be driven only from the segment that ran its BEGIN REPORT.
static void check_unit()
{
    if (!rw.active || cur_segment != rw.unit)
        raise_error(ERR_RW_OUT_OF_SCOPE);
}

// ---- BEGIN REPORT ----------------------------------------------------------------

static void dup(bool seen)
{
    if (seen)
        raise_error(ERR_RW_DUP_SECTION);
}

// Walks the description once, evaluating levels, line counts and page values now and keeping
// positions for what must be evaluated later. Errors are raised to the frame that xbegin_report
// sets up. `line` is moved to each statement's operands and back, as the evaluator reads from
// there.
static void read_description(uint16_t* l)
{
    uint16_t* end = code_end();
    int prev = -1;   // level of the section statement before, -1: another statement
    bool seen_pl = false, seen_lm = false, seen_sa = false, seen_pdi = false, seen_pa = false,
         seen_sf = false;
    for (uint16_t* p = l; p < end; p += ln_length(p)) {
        uint16_t* ops;
        int c = stmt_code(p, &ops);
        if (c == (int)KW_DETAIL_LINE)
            raise_error(ERR_RW_DETAIL_LINE);
        // prev is left as it is, so lines of a section's body may stand between HEADER and its
        // TOTALS ON.
        if (!is_desc(c))
            continue;
        uint16_t* keep = line;
        line = ops;
        int d = 0, n;
        SECT s;
        // Statements that do not set this cut the link to the header above: TOTALS ON after BREAK
        // is refused, so it has to come before it.
        int this_prev = -1;
        switch (c) {
        case KW_REPORT_HEADER:
            // Only the line that BEGIN REPORT names may be a REPORT HEADER.
            if (p != l)
                raise_error(ERR_RW_DUP_SECTION);
            parse_opts(0, &rw.rh);
            rw.rh.line = p;
            this_prev = 0;
            break;
        case KW_REPORT_TRAILER:
            dup(rw.rt.line != nullptr);
            parse_opts(0, &rw.rt);
            rw.rt.line = p;
            break;
        case KW_PAGE_HEADER:
            dup(rw.ph.line != nullptr);
            parse_opts(0, &rw.ph);
            rw.ph.line = p;
            rw.ph_lines = rw.ph.with < 0 ? 0 : rw.ph.with;
            break;
        case KW_PAGE_TRAILER:
            dup(rw.pt.line != nullptr);
            parse_opts(0, &rw.pt);
            rw.pt.line = p;
            rw.pt_lines = rw.pt.with < 0 ? 0 : rw.pt.with;
            break;
        case KW_HEADER:
        case KW_TRAILER:
            n = eval_int(&d);
            parse_opts(d, &s);
            if (n < 0 || n > 9)
                raise_error(ERR_RW_LEVEL);
            // Level 0 is checked and then ignored. HEADER 0 leaves the mark 100, so that a TOTALS
            // ON after it is ignored too and not reported as misplaced.
            if (n == 0) {
                this_prev = c == KW_HEADER ? 100 : -1;
                break;
            }
            s.line = p;
            if (c == KW_HEADER) {
                dup(rw.lv[n].hdr.line != nullptr);
                rw.lv[n].hdr = s;
                this_prev = n;
            } else {
                dup(rw.lv[n].trl.line != nullptr);
                rw.lv[n].trl = s;
            }
            break;
        case KW_REPORT_EXIT:
            dup(rw.rexit.line != nullptr);
            // The start of the condition is kept for STOP REPORT; it is evaluated here to find the
            // options behind it.
            rw.rexit_expr = line;
            {
                RES r;
                d = xpxa_eval(&r);
            }
            parse_opts(d, &rw.rexit);
            rw.rexit.line = p;
            break;
        case KW_BREAK: {
            n = eval_int(&d);
            if (n < 0 || n > 9)
                raise_error(ERR_RW_LEVEL);
            if (n == 0)
                break;
            REPORT_LEVEL& L = rw.lv[n];
            dup(L.brk != nullptr);
            L.brk = line;
            RES r;
            // The value is needed only for its type; the evaluation also brings `line` to a
            // possible BY.
            d = xpxa_eval(&r);   // up to CHANGES
            if (peek_word() == (int)KW_RW_BY) {
                int t = RES_BASETYPE(r.type);
                KV_ASSERT(t != VT_STRING && t != RSTRING);
                skip_word();
                L.by = line;
                RES b;
                xpxa_eval(&b);
                mkreal(&b);
                // The divisor is evaluated once and used for every later comparison, so zero is
                // refused here.
                if (dec_is_zero(&b.v.d))
                    raise_error(ERR_RW_VALUE);
                L.by_d = b.v.d;
            }
            line = keep;
            // Has to come after BY is stored, as it also computes the first quotient.
            eval_control(n, 1);
            break;
        }
        case KW_TOTALS_ON:
        case KW_GRAND_TOTALS_ON: {
            // The count is stored with 0x8000 added. GRAND TOTALS ON needs the REPORT HEADER
            // before it, TOTALS ON a HEADER.
            int cnt = *line++ - 0x8000;
            if (c == KW_GRAND_TOTALS_ON ? prev != 0 : (prev < 1 || prev > 100))
                raise_error(ERR_RW_TOTALS_POS);
            if (prev == 100)
                break;   // after HEADER 0: ignored
            // acc and cnt have MAX_TOTAL entries, so a larger count would write beyond them.
            if (cnt > MAX_TOTAL)
                raise_error(ERR_PROGRAM_FORMAT);
            int lvl = c == KW_GRAND_TOTALS_ON ? 0 : prev;
            dup(rw.lv[lvl].tot != nullptr);
            rw.lv[lvl].tot = line;
            rw.lv[lvl].ntot = cnt;
            // Keeps the link to the header, so a second TOTALS ON is reported as a duplicate.
            this_prev = prev;
            break;
        }
        case KW_PAGE_LENGTH: {
            dup(seen_pl);
            seen_pl = true;
            // Each part is read only if its delimiter came before it. PAGE LENGTH 60,3;1 gives
            // length 60, top 3 and form feed on, and the bottom keeps its 2 because the delimiter
            // after 3 is the semicolon.
            int pl = eval_int(&d), top = 2, bot = 2, ff = 0;
            if (d == (int)KW_COMMA)
                top = eval_int(&d);
            if (d == (int)KW_COMMA)
                bot = eval_int(&d);
            if (d == (int)KW_SEMICOLON)
                ff = eval_int(&d);
            if (pl < 0)
                raise_error(ERR_RW_VALUE);
            if (top < 0 || bot < 0 || (pl > 0 && pl < top + bot))
                raise_error(ERR_RW_BLANK_LINES);
            rw.pagelen = pl;
            rw.top = top;
            rw.bottom = bot;
            rw.ff = ff != 0;
            break;
        }
        case KW_LEFT_MARGIN: {
            dup(seen_lm);
            seen_lm = true;
            n = eval_int(nullptr);
            // The margin must leave room on the printer's line (for the
            // CRT only its width is checked).
            pstatus* ps = rw.sc == CRT ? nullptr : prt_find(rw.sc);
            // -1 when the printer is not found; then only the range 1 to 132 is checked.
            int width = rw.sc == CRT ? crthnd_width : (ps ? ps->width : -1);
            if (n < 1 || n > 132 || (width > 0 && n > width))
                raise_error(ERR_RW_MARGIN);
            rw.lmargin = n;
            set_margin(n - 1);
            break;
        }
        case KW_SUPPRESS_PRINT_AT:
            dup(seen_sa);
            seen_sa = true;
            n = eval_int(nullptr);
            if (n < 0 || n > 9)
                raise_error(ERR_RW_LEVEL);
            rw.sup_at = n;
            break;
        case KW_PRINT_DETAIL_IF:
            dup(seen_pdi);
            seen_pdi = true;
            // Not evaluated here: DETAIL LINE does so for each line it might print.
            rw.pdi = line;
            break;
        case KW_PAUSE_AFTER:
            dup(seen_pa);
            seen_pa = true;
            n = eval_int(nullptr);
            if (n < 0)
                raise_error(ERR_RW_VALUE);
            rw.pause_n = n;
            break;
        case KW_SUPPRESS_PRINT_FOR:
            dup(seen_sf);
            seen_sf = true;
            n = eval_int(nullptr);
            if (n < 0)
                raise_error(ERR_RW_VALUE);
            rw.sup_for = n;
            // Discarding starts at once, so the first page is covered from its first line.
            if (n > 0)
                set_discard(1);
            break;
        case KW_END_REPORT_DESCRIPTION:
            line = keep;
            if (!seen_pl) {
                rw.pagelen = 66;
                rw.top = 2;
                rw.bottom = 2;
            }
            if (rw.pagelen) {
                // Computed at the end because PAGE LENGTH and PAGE TRAILER may come in either
                // order. Fewer than 3 body lines are refused.
                rw.eff = rw.pagelen - rw.pt_lines - rw.top - rw.bottom;
                if (rw.eff < 3)
                    raise_error(ERR_RW_PAGE_LENGTH);
            }
            if (trace_level > 3) {
                std::fprintf(stderr, "page = %d, top = %d, botm = %d\n", rw.pagelen, rw.top, rw.bottom);
                std::fprintf(stderr, "eff_pg = %d, hd_lines = %d, tr_lines = %d\n", rw.eff, rw.ph_lines,
                             rw.pt_lines);
            }
            return;
        }
        line = keep;
        prev = this_prev;
    }
    // The scan ran off the segment without meeting END REPORT DESCRIPTION.
    raise_error(ERR_RW_NO_END);
}

int xbegin_report(int)
{
    int id = *line++;
    if (rw.active)
        return ERR_RW_ACTIVE;
    // The symbol's value is the offset of the named line in the segment's code, with 0xffff for a
    // line that does not exist.
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    if (e->value == 0xffff)
        return ERR_LINE_NOT_FOUND;
    uint16_t* l = cur_code + e->value;
    if (stmt_code(l, nullptr) != (int)KW_REPORT_HEADER)
        return ERR_RW_NO_HEADER;
    rw = REPORT();
    for (auto& L : rw.lv) {
        for (auto& a : L.acc)
            dec_set_zero(&a);
        dec_set_zero(&L.old_d);
        dec_set_zero(&L.new_d);
        dec_set_zero(&L.old_q);
        dec_set_zero(&L.new_q);
    }
    rw.unit = cur_segment;
    rw.sc = stprsc;
    rw.active = 1;
    env_part_busy(rw_env_bit, true);
    rw.lmargin = 1;
    jmp_frame f("begin report");
    int err;
    uint16_t* keep = line;
    {
        // Errors in the description come back here, so the half-built report is ended, with margin
        // and discarding undone, before the error is returned.
        jmp_save k(cur_jmp, &f);
        err = frame_run(f, [&] { read_description(l); });
    }
    line = keep;
    if (err) {
        rw_end();
        return err;
    }
    return 0;
}

// ---- run-time statements ---------------------------------------------------------------

int xdetail_line(int)
{
    check_unit();
    return rw_stmt([] {
        int d;
        int n = eval_int(&d);
        if (n < 0 || n > 9)
            raise_error(ERR_RW_LEVEL);
        SECT s;
        parse_opts(d, &s);
        int m = s.with < 0 ? 1 : s.with;
        if (rw.pagelen && m > rw.eff)
            raise_error(ERR_RW_WITH_LINES);
        if (!rw.started)
            start_report();
        if (n > 0) {
            int brk = 0;
            // Evaluation goes on after the first change, because the headers below take over the
            // new values of all inner levels. The lowest changed level wins: a change at level 2
            // runs trailers 9 to 2, then headers 2 to 9.
            for (int i = 1; i < NLEVELS; i++) {
                if (!rw.lv[i].brk)
                    continue;
                eval_control(i, 0);
                if (!brk && control_changed(i))
                    brk = i;
            }
            if (brk) {
                rw.lastbreak = brk;
                for (int i = NLEVELS - 1; i >= brk; i--)
                    trailer(i);
                for (int i = brk; i < NLEVELS; i++)
                    header(i);
            }
        }
        bool print = true;
        if (rw.sup_at > 0) {
            print = false;
        } else if (rw.pdi) {
            uint16_t* keep = line;
            line = rw.pdi;
            RES r;
            xpxa_eval(&r);
            line = keep;
            print = is_not_zero(&r) != 0;
        }
        // Comes before accumulate, so a page trailer run by this reservation shows totals without
        // the line that did not fit.
        if (print)
            reserve(m, 1);
        if (n > 0)
            accumulate();
        if (print && s.using_pos) {
            line = s.using_pos;
            out_using(out_sc());
        }
    });
}

int xtrigger_break(int)
{
    check_unit();
    return rw_stmt([] {
        int n = eval_int(nullptr);
        if (n < 1 || n > 9)
            raise_error(ERR_RW_LEVEL);
        // Starting the report runs all headers already, so there is no group to close yet.
        if (!rw.started) {
            start_report();
            return;
        }
        // The break happens whether or not a value changed; the controls are evaluated so that the
        // headers store current values.
        for (int i = 1; i < NLEVELS; i++)
            if (rw.lv[i].brk)
                eval_control(i, 0);
        rw.lastbreak = n;
        for (int i = NLEVELS - 1; i >= n; i--)
            trailer(i);
        for (int i = n; i < NLEVELS; i++)
            header(i);
    });
}

int xtrigger_page_break(int)
{
    check_unit();
    return rw_stmt([] {
        if (!rw.started) {
            start_report();
            return;
        }
        page_end();
        page_start();
    });
}

int xnumpage_set(int)
{
    check_unit();
    // page_start adds one, so a number set in the middle of a page is that page's number and the
    // next page gets one more.
    rw.pagenum = eval_int(nullptr);
    return 0;
}

int xend_report(int)
{
    check_unit();
    // The statement runs in the nested loop of a section and cannot end the report from there. It
    // leaves its request and jumps to the section's frame; do_block unwinds to the outermost
    // report statement, and rw_stmt carries the request out.
    if (rep_depth > 0) {
        rw.term_req = 1;
        rw.term_line = thisline;
        jump_to(rep_jmp, 1);
    }
    return rw_stmt([] { do_end_report(); });
}

int xstop_report(int)
{
    if (!rw.active)
        return 0;
    // From another segment the report is dropped without its REPORT EXIT section. Sections still
    // running notice the cleared record when they return.
    if (cur_segment != rw.unit) {
        rw_end();
        return 0;
    }
    if (rep_depth > 0) {
        rw.term_req = 2;
        rw.term_line = thisline;
        jump_to(rep_jmp, 1);
    }
    return rw_stmt([] { do_stop_report(); });
}

// A description statement met in the flow of the program ends the running
// section; REPORT HEADER is stepped over up to END REPORT DESCRIPTION.
int xrw_desc(int code)
{
    // The segment test keeps a description statement in a called subprogram from ending the
    // caller's section.
    if (rep_depth > 0 && rep_jmp && cur_segment == rep_seg)
        jump_to(rep_jmp, 1);
    if (code == (int)KW_REPORT_HEADER) {
        for (uint16_t* p = nextline; p && p < code_end(); p += ln_length(p))
            if (stmt_code(p, nullptr) == (int)KW_END_REPORT_DESCRIPTION) {
                nextline = p + ln_length(p);
                return 0;
            }
        return ERR_RW_NO_END;
    }
    return ERR_RW_DESCRIPTION;
}

// ---- functions -------------------------------------------------------------------------

static int fn_level(int lo)
{
    // The argument is read before the report is checked, so ERR_RW_OUT_OF_SCOPE comes after any
    // error of the argument itself.
    RES t;
    int n = u_getint(&t);
    if (!rw.active)
        raise_error(ERR_RW_OUT_OF_SCOPE);
    if (n < lo || n > 9)
        raise_error(ERR_RW_LEVEL);
    return n;
}

void numpage_fn(RES* r)
{
    if (!rw.active)
        raise_error(ERR_RW_OUT_OF_SCOPE);
    set_int(r, rw.pagenum);
}

void numline_fn(RES* r)
{
    if (!rw.active)
        raise_error(ERR_RW_OUT_OF_SCOPE);
    set_int(r, rw.linenum);
}

void last_break_fn(RES* r)
{
    if (!rw.active)
        raise_error(ERR_RW_OUT_OF_SCOPE);
    set_int(r, rw.lastbreak);
}

void numbreak_fn(RES* r) { set_int(r, rw.lv[fn_level(1)].numbreak); }
void numdetail_fn(RES* r) { set_int(r, rw.lv[fn_level(0)].numdetail); }

void oldcv_fn(RES* r)
{
    REPORT_LEVEL& L = rw.lv[fn_level(1)];
    if (!L.brk)
        raise_error(ERR_RW_OLDCV_LEVEL);
    if (L.ctype == VT_STRING)
        raise_error(ERR_RW_OLDCV_TYPE);
    r->type = VT_REAL;
    r->id = 0;
    r->v.d = L.old_d;
    // Control values are kept as decimals, so an integer control is turned back to give an integer
    // result.
    if (L.ctype == VT_INTEGER) {
        int32_t v;
        dec_to_int(&L.old_d, &v);
        set_int(r, v);
    }
}

void oldcv_str_fn(RES* r)
{
    REPORT_LEVEL& L = rw.lv[fn_level(1)];
    if (!L.brk)
        raise_error(ERR_RW_OLDCV_LEVEL);
    if (L.ctype != VT_STRING)
        raise_error(ERR_RW_OLDCV_TYPE);
    char* p = str_new(r, (int64_t)L.old_s.size());
    if (!L.old_s.empty())
        std::memcpy(p, L.old_s.data(), L.old_s.size());
}

static void total_avg(RES* r, bool avg)
{
    int count = *line++;
    if (count != 2)
        raise_error(ERR_PARAM_COUNT);
    RES t;
    int l = u_getint(&t);
    int s = u_getint(&t);
    if (!rw.active)
        raise_error(ERR_RW_OUT_OF_SCOPE);
    if (l < 0 || l > 9)
        raise_error(ERR_RW_LEVEL);
    REPORT_LEVEL& L = rw.lv[l];
    if (!L.ntot)
        raise_error(ERR_RW_TOTALS_LEVEL);
    if (s < 1 || s > L.ntot)
        raise_error(ERR_RW_SEQUENCE);
    DEC v = L.acc[s - 1];
    if (avg) {
        // No detail line since the header: the average is 0 instead of a division by zero.
        if (L.cnt[s - 1] == 0) {
            dec_set_zero(&v);
        } else {
            DEC c, q;
            dec_from_int(L.cnt[s - 1], &c);
            num_error(decdiv(&v, &c, &q));
            v = q;
        }
    }
    r->type = VT_REAL;
    r->id = 0;
    r->v.d = v;
}

void total_fn(RES* r) { total_avg(r, false); }
void avg_fn(RES* r) { total_avg(r, true); }

void rwinfo_fn(RES* r)
{
    RES t;
    int n = u_getint(&t);
    // Unlike the other report functions, this one answers -1 without a report, so a program can
    // use it to ask whether one is active.
    if (!rw.active) {
        set_int(r, -1);
        return;
    }
    if (n < 0 || n > 12)
        raise_error(ERR_RW_VALUE);
    int v = 0;
    int limit = rw.pagelen - rw.pt_lines - rw.bottom;
    switch (n) {
    case 1: v = rw.pagelen; break;
    case 2: v = rw.pagelen ? rw.eff : 0; break;
    case 3: v = rw.linenum; break;
    case 4: v = rw.pagelen ? rw.pagelen - rw.linenum : 0; break;
    case 5: v = rw.pagelen ? limit - rw.linenum : 0; break;
    case 6: v = rw.dflag; break;
    case 7: v = rw.pagenum; break;
    case 8: v = rw.sup_for; break;
    case 9: v = rw.pagecount; break;
    case 10: v = rw.lastbreak; break;
    case 11: v = rw.lmargin; break;
    case 12: v = rw.curlevel; break;
    default: v = 0; break;
    }
    set_int(r, v);
}

// ---- services ----------------------------------------------------------------------

static bool busy(const uint16_t* l)
{
    if (!rw.active || !l)
        return false;
    // True when a kept position lies anywhere within the words of line l. USING positions need no
    // test of their own, as they lie in a section statement that is tested.
    auto in = [&](const uint16_t* p) { return p && p >= l && p < l + ln_length(l); };
    if (in(rw.rh.line) || in(rw.rt.line) || in(rw.ph.line) || in(rw.pt.line) || in(rw.rexit.line) ||
        in(rw.pdi) || in(rw.rexit_expr) || in(rw.term_line))
        return true;
    for (auto& L : rw.lv)
        if (in(L.brk) || in(L.by) || in(L.tot) || in(L.hdr.line) || in(L.trl.line))
            return true;
    return false;
}

int rwutil(int op, int selcd, SEGMENT* seg)
{
    // op -1 ends the report, 0 counts a line written to selcd, 1 ends the report if it belongs to
    // seg, and 2 tells whether PRINTER IS is refused.
    switch (op) {
    case -1:
        rw_end();
        return 0;
    case 0:
        // Output to other devices does not use up the page.
        if (!rw.active || selcd != out_sc())
            return 0;
        rw.linenum++;
        if (trace_level > 3)
            std::fprintf(stderr, "INC: numline = %d\n", rw.linenum);
        if (rw.pagelen) {
            // The body must stop above the trailer, while the end of the page may use the full
            // length. With a limit of 61 the 62nd line raises the error.
            int limit = rw.pstate == 2 ? rw.pagelen : rw.pagelen - rw.pt_lines - rw.bottom;
            if (rw.linenum > limit) {
                // Set before the error is raised, as raise_error does not come back; the line just
                // written then counts as the first one.
                rw.linenum = 1;
                raise_error(ERR_RW_PAGE_SPACE);
            }
        }
        return 0;
    case 1:
        if (rw.active && seg == rw.unit) {
            if (trace_level > 3)
                std::fprintf(stderr, "rwutil() - terminating report writer\n");
            rw_end();
        }
        return 0;
    case 2:
        return rw.active ? ERR_RW_PRINTER_IS : 0;
    default:
        KV_ASSERT(!"rwutil: illegal op");
        return 0;
    }
}

void rw_reset() { rw_end(); }

static int rw_out_hook(int op, int selcd) { return rwutil(op, selcd, nullptr); }

static int rw_busy_hook(SEGMENT* seg, const uint16_t* l)
{
    // Refuses an edit of a line that the active report still refers to.
    if (rw.active && seg == rw.unit && busy(l))
        return ERR_BUSY_LINE;
    return 0;
}

// All kept positions belong to existing lines, so a line inserted at a
// position goes before it (the plain rule would make it name the new line).
static void move_pos(const CODE_MOVE& mv, uint16_t** c)
{
    // Taken before reloc_ptr changes the position. For a line inserted exactly at ofs, the
    // position is moved on by delta so that it still names the old line.
    intptr_t off = *c - (uint16_t*)mv.old_code;
    reloc_ptr(mv, c);
    if (mv.delta > 0 && off == mv.ofs && *c)
        *c += mv.delta;
}

static void rw_code_moved(const CODE_MOVE& mv)
{
    if (!rw.active || mv.seg != rw.unit)
        return;
    // Handles the outer sections as well as the innermost. nextline follows the plain rule, so a
    // line inserted there is the next one to run.
    for (section_guard* g = guards; g; g = g->prev) {
        if (g->tl)
            move_pos(mv, &g->tl);
        if (g->ln)
            move_pos(mv, &g->ln);
        if (g->nl)
            reloc_ptr(mv, &g->nl);
    }
    uint16_t** cells[] = {&rw.rh.line, &rw.rh.using_pos, &rw.rt.line, &rw.rt.using_pos,
                          &rw.ph.line, &rw.ph.using_pos, &rw.pt.line, &rw.pt.using_pos,
                          &rw.rexit.line, &rw.rexit.using_pos, &rw.rexit_expr, &rw.pdi,
                          &rw.term_line};
    for (uint16_t** c : cells)
        if (*c)
            move_pos(mv, c);
    for (auto& L : rw.lv) {
        uint16_t** lc[] = {&L.brk, &L.by, &L.tot, &L.hdr.line, &L.hdr.using_pos, &L.trl.line,
                           &L.trl.using_pos};
        for (uint16_t** c : lc)
            if (*c)
                move_pos(mv, c);
    }
}

// A call environment ends: when it ran the report's unit, the report ends.
static void rw_env_pop(ENV* e, void*)
{
    // Without a recorded callee the segment being left is the current one.
    SEGMENT* callee = e->callee ? e->callee : cur_segment;
    rwutil(1, 0, callee);
}

void report_init()
{
    // A return ends the callee's report: nothing to do while none is active.
    rw_env_bit = env_register_quiet_part(nullptr, rw_env_pop, nullptr);
    out_rw_hook = rw_out_hook;
    dvp_busy_hook = rw_busy_hook;
    seg_on_code_moved(rw_code_moved);
}
