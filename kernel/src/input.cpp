// INPUT, ENTER, LENTER, XLENTER, LINPUT, EDIT, PAUSE, XPOS and YPOS.
//
// The user edits on the screen; Return ends the edit and the statement takes
// its text from the screen line. INPUT splits a typed line into values at
// commas (double quotes keep a comma in a value) and keeps the rest for its
// next item; a value that does not fit its item shows the improper-response
// message and the same item is asked again. An event that interrupts the
// wait ends the statement with its restart code; after the handler returns
// the statement goes on with the item it waited for.
#include "input.h"
#include "errcodes.h"

#include "basic.h"
#include "codegen.h"
#include "control.h"
#include "crthnd.h"
#include "edit.h"
#include "exec.h"
#include "forms.h"
#include "formutil.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "line.h"
#include "nutil.h"
#include "progseg.h"
#include "output.h"
#include "screen.h"
#include "sfa.h"
#include "sutil.h"
#include "termio.h"
#include "update.h"
#include "xpxa.h"
#include "modinit.h"

#include <cstdio>
#include <cstring>
#include <string>
#define MSG_IMPROPER 200

// Input state kept between the items of one INPUT and across an event.
static struct {
    int have_rest;          // a typed line is not used up
    std::string rest;       // its text after the last value taken
    int start_line;         // where the current input began (1-based)
    int start_col;          // 0-based cell offset
    // an array item being filled
    int atype;
    int32_t acell, aleft, aesize, aslen, aid;
    int afirst;             // no element taken yet
    int adelim;             // the delimiter after the array item
    int field;              // the input is an input field of a protected line
    int end_line, end_col;  // the field the previous INPUT read
    // the prompt of the current item
    int has_prompt;
    std::string prompt;
    int prompt_delim;
} in;

static void out_or_raise(const char* s, int len, int mode)
{
    int e = output(s, len, CRT, mode, 0, 1);
    if (e)
        raise_error(e);
}

static bool dot_protected()
{
    return curbp->b_dotp != curbp->b_linep && (curbp->b_dotp->l_flags & LF_PROTECTED);
}

// What an input statement takes from the dot line: from cell offset col,
// at most max bytes.
struct line_fit {
    int col;
    int max;
    int with_attr;
    int moved;   // set when the input went on to the next line
};

// The wait of every input statement: Ctrl-G and Ctrl-X beep and the wait
// goes on. A line longer than the statement takes is no error: as in the
// command loop, the editor shows "LINE TOO LONG" and the user goes on
// editing it. Returns 0 after Return, -1 when an event interrupted.
// Redirected input has no one to shorten the line: it is reported, left,
// and the input is read afresh from column 0 of the next line (fit->col).
static int wait_line(line_fit* fit = nullptr)
{
    sfa_pause waiting;
    scr_set_update(1);
    scr_update();
    for (;;) {
        int n = edit_input_line(nullptr, EDIT_LINE_MAX);
        if (n == -1)
            return -1;
        if (n == -2 || n == -3) {
            tt_beep();
            continue;
        }
        if (fit && !dot_protected()) {
            char buf[XLENTER_MAX + 1];
            if (ln_get_text(buf, fit->max, fit->col, fit->with_attr) < 0) {
                tt_beep();
                if (!stdin_is_tty && !playback_fp) {
                    mv_bol();
                    mv_next_line();
                    // asked again: no error of the program or the session
                    out_message("LINE TOO LONG", 13);
                    fit->col = curbp->b_doto;
                    fit->moved = 1;
                } else {
                    edit_message("LINE TOO LONG", curbp->b_doto);
                }
                continue;
            }
        }
        return 0;
    }
}

// Prints a prompt: followed by a comma with a line end, by a semicolon
// without one (nothing when empty); no prompt prints "?" with a line end.
static void print_prompt(int has, const std::string& text, int delim)
{
    if (!has)
        out_or_raise("?", 1, OM_NEWLINE);
    else if (delim == (int)KW_COMMA)
        out_or_raise(text.data(), (int)text.size(), OM_NEWLINE);
    else if (!text.empty())
        out_or_raise(text.data(), (int)text.size(), OM_TEXT);
}

// The text of the dot line from cell offset col, at most max bytes; a
// longer line raises 38. The cursor then goes to column 0 of the next line.
static std::string take_line(int col, int max, int with_attr)
{
    char buf[XLENTER_MAX + 1];
    int n = ln_get_text(buf, max, col, with_attr);
    if (n < 0)
        raise_error(ERR_ENTER_SYNTAX);
    mv_bol();
    mv_next_line();
    return std::string(buf, (size_t)n);
}

// One value from the front of s: quoted up to the next quote (then blanks
// and a comma or the end), else up to the next comma without trailing
// blanks. *more tells whether a comma followed; s keeps the rest.
static std::string extract(std::string& s, int* more)
{
    size_t p = 0;
    while (p < s.size() && s[p] == ' ')
        p++;
    std::string v;
    *more = 0;
    if (p < s.size() && s[p] == '"') {
        size_t q = s.find('"', p + 1);
        if (q == std::string::npos)
            raise_error(ERR_ENTER_SYNTAX);
        v = s.substr(p + 1, q - p - 1);
        p = q + 1;
        while (p < s.size() && s[p] == ' ')
            p++;
        if (p < s.size()) {
            if (s[p] != ',')
                raise_error(ERR_ENTER_SYNTAX);
            p++;
            *more = 1;
        }
    } else {
        size_t q = s.find(',', p);
        size_t e = q == std::string::npos ? s.size() : q;
        v = s.substr(p, e - p);
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        p = e;
        if (q != std::string::npos) {
            p++;
            *more = 1;
        }
    }
    s.erase(0, p);
    return v;
}

// Assigns a value's text to an item: a string as it is, a number as the
// value of the text taken as an expression (38 when it is none). An empty
// value leaves a numeric item unchanged.
static void assign_text(RES* item, const std::string& v)
{
    int t = RES_BASETYPE(item->type);
    if (t == VT_STRING || t == RSTRING) {
        ass_sval(item, v.data(), (int)v.size());
        return;
    }
    size_t k = v.find_first_not_of(' ');
    if (k == std::string::npos)
        return;
    RES r;
    int ok = eval_text_expr(v.data(), (int)v.size(), 0, &r);
    if (ok <= 0)
        raise_error(ERR_ENTER_SYNTAX);
    if (r.type & POINTER)
        u_load(RES_BASETYPE(r.type), r.v.cell, &r);
    switch (r.type) {
    case VT_INTEGER:
    case VT_DINTEGER:
    case VT_REAL:
    case VT_SHORT:
        break;
    default:
        raise_error(ERR_ENTER_SYNTAX);
    }
    mkreal(&r);
    ass_rval(item, &r.v.d);
}

// The element of the array walk as an assignable item.
static void array_element(RES* e)
{
    e->id = in.aid;
    if (in.atype == VT_STRING) {
        e->type = VT_STRING;
        e->v.s.plen = in.aslen;
        e->v.s.cell = in.acell;
        e->v.s.len = (int32_t)memory[in.acell];
        e->v.s.bofs = 0;
    } else {
        e->type = in.atype | POINTER;
        e->v.cell = in.acell;
    }
}

static void show_input_error(int e)
{
    const char* text = e == ERR_ENTER_SYNTAX ? msg_text(MSG_IMPROPER) : err_text;
    out_message(text, (int)std::strlen(text));
    tt_beep();
}

static int field_search(scr_cell mark);
static int field_run(scr_cell mark);

// On a protected line: to the next input field, skipping the one that the
// previous INPUT read. 1 when the cursor stands on one.
static int input_field_pos()
{
    if (!field_search(CF_INPUT))
        return 0;
    if (edit_dot_line_no() == in.end_line && curbp->b_doto == in.end_col) {
        curbp->b_doto += field_run(CF_INPUT);
        if (!field_search(CF_INPUT))
            return 0;
    }
    return dot_protected() && field_run(CF_INPUT) > 0;
}

// The text of the input field where the input began; the cursor then goes
// to the end of the field.
static std::string take_field()
{
    mv_goto_line(in.start_line);
    curbp->b_doto = in.start_col;
    int n = field_run(CF_INPUT);
    if (n > INPUT_MAX)
        raise_error(ERR_ENTER_SYNTAX);
    // the field's cells without escapes: one byte each
    scr_line* lp = curbp->b_dotp;
    char buf[INPUT_MAX];
    int len = 0;
    for (int i = in.start_col; i < in.start_col + n && i < lp->l_used; i++)
        buf[len++] = (char)(lp->l_text[i] & CELL_CHAR);
    in.end_line = in.start_line;
    in.end_col = in.start_col;
    curbp->b_doto = in.start_col + n;
    curbp->w_flag |= WF_MOVE;
    std::string s(buf, (size_t)len);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// One item (or array element) of INPUT: 0 done, -1 interrupted.
static int input_one(RES* item, int element)
{
    for (;;) {
        if (!in.have_rest) {
            if (!form.active && !dot_protected()) {
                if (element)
                    out_or_raise("?", 1, OM_NEWLINE);
                else
                    print_prompt(in.has_prompt, in.prompt, in.prompt_delim);
            }
            in.field = 0;
            if (form.active && form.in_count > 0) {
                // the current input field of the form, or its first
                int e = formutil(FU_CUR, FU_CF, FU_CSR | FU_FPTR | FU_SETCF, 0);
                if (e)
                    raise_error(e);
                in.field = 1;
            } else if (dot_protected() && input_field_pos()) {
                in.field = 1;
            }
            in.start_line = edit_dot_line_no();
            in.start_col = curbp->b_doto;
        ask_again:
            line_fit fit{in.start_col, INPUT_MAX, 0, 0};
            if (wait_line(in.field ? nullptr : &fit) < 0)
                return -1;
            if (fit.moved) {
                in.start_line = edit_dot_line_no();
                in.start_col = fit.col;
            }
            if (in.field && form.active && form.in_count > 0) {
                // the field the user left the cursor in becomes the current one
                int cf = form_input_at_cursor();
                if (cf && formutil(FU_GIVEN, FU_CF, FU_CSR | FU_FPTR | FU_SETCF, cf) == 0) {
                    in.start_line = edit_dot_line_no();
                    in.start_col = curbp->b_doto;
                }
            }
            in.rest = in.field ? take_field() : take_line(in.start_col, INPUT_MAX, 0);
            in.have_rest = 1;
        }
        int e;
        // An error INPUT handles is no error of the program: the error
        // state is put back after its message was shown.
        int keep_no = err_no, keep_line = err_line, keep_pending = err_pending;
        char keep_text[ERR_TEXT_SIZE];
        std::memcpy(keep_text, err_text, sizeof keep_text);
        {
            jmp_frame f("input item");
            jmp_save keep(cur_jmp, &f);
            e = frame_run(f, [&] {
                int more;
                std::string v = extract(in.rest, &more);
                if (!more)
                    in.have_rest = 0;
                assign_text(item, v);
            });
        }
        if (!e) {
            if (form.active && form.in_count > 0) {
                // each item has a field of its own; the next one follows
                in.have_rest = 0;
                in.rest.clear();
                form.cf_ptr = form.cf_ptr % form.in_count + 1;
                form.cur_field = form.cf_ptr;
            }
            return 0;
        }
        show_input_error(e);
        err_no = keep_no;
        err_line = keep_line;
        err_pending = keep_pending;
        std::memcpy(err_text, keep_text, sizeof keep_text);
        in.have_rest = 0;
        in.rest.clear();
        mv_goto_line(in.start_line);
        mv_column(in.start_col + 1);
        if (!in.field)
            edit_clear_to_eol();  // the improper text goes
        goto ask_again;
    }
}

void input_items(int mode)
{
    if (mode == 0) {
        in.have_rest = 0;
        in.rest.clear();
        in.aleft = 0;
        in.has_prompt = 0;
    }
    for (;;) {
        if (in.aleft > 0) {
            RES e;
            array_element(&e);
            if (input_one(&e, !in.afirst) < 0) {
                restart_flag = RF_INPUT;
                return;
            }
            in.afirst = 0;
            in.acell += in.aesize;
            in.aleft--;
            if (in.aleft == 0) {
                in.has_prompt = 0;
                if (in.adelim == (int)KW_EOL)
                    break;
            }
            continue;
        }
        if (*line == KW_EOL) {
            line++;
            break;
        }
        uint16_t* at = line;
        RES r;
        int d = xpxa_eval(&r);
        int t = RES_BASETYPE(r.type);
        if (r.id == 0 && !(r.type & ARRAY) && (t == VT_STRING || t == RSTRING)) {
            // a prompt literal
            in.has_prompt = 1;
            in.prompt.assign(res_chars(&r), (size_t)r.v.s.len);
            in.prompt_delim = d;
            if (d == (int)KW_EOL)
                break;
            continue;
        }
        if (r.type & RES_OBJECT)
            raise_error(ERR_KEYWORD);  // typed records are read member by member elsewhere
        if (r.type & ARRAY) {
            in.atype = t;
            in.acell = r.v.a.data;
            in.aleft = r.v.a.count;
            in.aesize = r.v.a.esize;
            in.aslen = r.v.a.slen;
            in.aid = r.id;
            in.afirst = 1;
            in.adelim = d;
            if (in.aleft == 0 && d == (int)KW_EOL)
                break;
            continue;
        }
        if (input_one(&r, 0) < 0) {
            line = at;  // the item is evaluated again after the event
            restart_flag = RF_INPUT;
            return;
        }
        in.has_prompt = 0;
        if (d == (int)KW_EOL)
            break;
    }
    in.have_rest = 0;
    in.rest.clear();
    form_field_sel = 0;
}

int xinput(int)
{
    if (*line == KW_EOL) {
        line++;
        return 0;
    }
    input_items(0);
    return 0;
}

// ---- ENTER -----------------------------------------------------------------------

int xenter(int)
{
    std::string rest;
    int have = 0;
    for (;;) {
        RES r;
        int d = xpxa_eval(&r);
        if (r.type & RES_OBJECT)
            raise_error(ERR_KEYWORD);
        auto one = [&](RES* item) {
            if (!have) {
                // the next field of a form, an input field on a protected
                // line, else the dot line from the cursor
                if (form.active && form.in_count > 0) {
                    int e;
                    if (form_field_sel) {
                        // the field IF# or CF# selected
                        e = formutil(FU_CUR, FU_CF, FU_CSR | FU_FPTR | FU_SETCF, 0);
                        form.cf_ptr = form.cf_ptr % form.in_count + 1;
                        form_field_sel = 0;
                    } else {
                        e = formutil(FU_NEXT, FU_IF, FU_CSR | FU_FPTR, 0);
                    }
                    if (e)
                        raise_error(e);
                    in.start_line = edit_dot_line_no();
                    in.start_col = curbp->b_doto;
                    rest = take_field();
                    have = 0;  // one field per item
                    int more;
                    std::string v = extract(rest, &more);
                    if (trace_level > 1)
                        std::fprintf(stderr, "ENTER: (%d) '%s'\n", (int)v.size(), v.c_str());
                    if (!v.empty())
                        assign_text(item, v);
                    return;
                }
                if (dot_protected() && input_field_pos()) {
                    in.start_line = edit_dot_line_no();
                    in.start_col = curbp->b_doto;
                    rest = take_field();
                } else {
                    rest = take_line(curbp->b_doto, INPUT_MAX, 0);
                }
                have = 1;
            }
            int more;
            std::string v = extract(rest, &more);
            if (!more)
                have = 0;
            if (trace_level > 1)
                std::fprintf(stderr, "ENTER: (%d) '%s'\n", (int)v.size(), v.c_str());
            if (!v.empty())
                assign_text(item, v);
        };
        if (r.type & ARRAY) {
            in.atype = RES_BASETYPE(r.type);
            in.acell = r.v.a.data;
            in.aesize = r.v.a.esize;
            in.aslen = r.v.a.slen;
            in.aid = r.id;
            for (int32_t i = 0; i < r.v.a.count; i++, in.acell += in.aesize) {
                RES e;
                array_element(&e);
                one(&e);
            }
        } else {
            one(&r);
        }
        if (d == (int)KW_EOL)
            break;
    }
    scr_update();
    return 0;
}

// ---- LENTER and XLENTER ----------------------------------------------------------

static int lenter(int max, int refuse_protected)
{
    RES r;
    xpxa_eval(&r);
    if (refuse_protected && dot_protected())
        raise_error(ERR_ENTER_SYNTAX);
    std::string s = take_line(0, max, 1);
    if (trace_level > 1)
        std::fprintf(stderr, "LENTER: '%s'\n", s.c_str());
    ass_sval(&r, s.data(), (int)s.size());
    scr_update();
    return 0;
}

int xlenter(int) { return lenter(INPUT_MAX, 1); }
int xxlenter(int) { return lenter(XLENTER_MAX, 0); }

// ---- LINPUT and EDIT ---------------------------------------------------------------

static int line_input(int edit)
{
    uint16_t* at = line;
    int has = 0, delim = 0;
    std::string prompt;
    RES r;
    int d = xpxa_eval(&r);
    if (r.id == 0 && d != (int)KW_EOL) {
        has = 1;
        prompt.assign(res_chars(&r), (size_t)r.v.s.len);
        delim = d;
        xpxa_eval(&r);
    }
    if (edit && r.v.s.len > INPUT_MAX)
        return ERR_EDIT_TOO_LONG;
    if (!edit && dot_protected()) {
        mv_bol();
        while (dot_protected())
            mv_next_line();
    }
    print_prompt(has, prompt, delim);
    if (edit)
        out_or_raise(res_chars(&r), r.v.s.len, OM_TEXT);
    for (;;) {
        line_fit fit{0, INPUT_MAX, 1, 0};
        if (wait_line(&fit) < 0) {
            line = at;
            restart_flag = edit ? RF_EDIT : RF_LINPUT;
            return 0;
        }
        if (!edit && dot_protected()) {
            tt_beep();
            continue;
        }
        break;
    }
    std::string s = take_line(0, INPUT_MAX, 1);
    if (trace_level > 1)
        std::fprintf(stderr, edit ? "EDIT: '%s'\n" : "LINPUT : '%s'\n", s.c_str());
    ass_sval(&r, s.data(), (int)s.size());
    scr_update();
    return 0;
}

int xlinput(int) { return line_input(0); }
int xedit(int) { return line_input(1); }

// ---- PAUSE -------------------------------------------------------------------------

int wait_key()
{
    sfa_pause waiting;
    scr_set_update(1);
    scr_update();
    for (;;) {
        int n = edit_loop(edit_put_typed_char);
        if (n == EL_INTERRUPTED)
            return -1;
        if (n == EL_RETURN)
            return 0;
        tt_beep();
    }
}

int xpause(int)
{
    if (idle_mode) {
        sys_call(TC_HALT);
        return 0;
    }
    if (wait_key() < 0)
        restart_flag = RF_PAUSE;
    return 0;
}

// The report writer's wait for Return at a page end: 0 after Return (the
// cursor then at column 0 of the next line), -1 when an event or a HALT
// interrupted the wait; the caller ends its statement and the event is
// serviced at the end of the line.
int waitcr()
{
    if (trace_level > 3)
        std::fprintf(stderr, "waitcr(): *thisline = %d, *nextline = %d\n",
                     thisline ? ln_number(thisline) : 0, nextline ? ln_number(nextline) : 0);
    if (wait_key() < 0) {
        restart_flag = RF_WAITCR;
        return -1;
    }
    mv_bol();
    mv_next_line();
    return 0;
}

// ---- resuming after an event --------------------------------------------------------

static void (*other_restart)(int flag);

static void input_restart(int flag)
{
    switch (flag) {
    case RF_INPUT:
        restart_flag = RF_LINE;
        input_items(3);
        break;
    case RF_PAUSE:
        restart_flag = RF_LINE;
        if (wait_key() < 0)
            restart_flag = RF_PAUSE;
        break;
    case RF_LINPUT:
    case RF_EDIT: {
        restart_flag = RF_LINE;
        int e = line_input(flag == RF_EDIT);
        if (e)
            raise_error(e);
        break;
    }
    default:
        if (other_restart)
            other_restart(flag);
    }
}

void input_init()
{
    other_restart = restart_intr_hook;
    restart_intr_hook = input_restart;
}

// ---- XPOS and YPOS -------------------------------------------------------------------

void xpos_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = curbp->b_doto + 1;
}

void ypos_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = edit_dot_line_no();
}

// ---- CURSOR and the display items ----------------------------------------------------
#define CURSOR_CELLS_MAX 5000

static scr_cell cell_at(int i)
{
    scr_line* lp = curbp->b_dotp;
    return lp != curbp->b_linep && i < lp->l_used ? lp->l_text[i] : 0;
}

// Consecutive cells with the field mark from the cursor.
static int field_run(scr_cell mark)
{
    int n = 0;
    while (cell_at(curbp->b_doto + n) & mark)
        n++;
    return n;
}

// On a protected line: forward to the next cell with the mark, over lines
// as needed (1 found). Elsewhere: back to the start of the run under the
// cursor.
static int field_search(scr_cell mark)
{
    if (dot_protected()) {
        for (;;) {
            scr_line* lp = curbp->b_dotp;
            for (int i = curbp->b_doto; i < lp->l_used; i++)
                if (lp->l_text[i] & mark) {
                    curbp->b_doto = i;
                    curbp->w_flag |= WF_MOVE;
                    return 1;
                }
            mv_bol();
            if (!mv_next_line() || curbp->b_dotp == curbp->b_linep || !dot_protected())
                return 0;
        }
    }
    while (curbp->b_doto > 0 && (cell_at(curbp->b_doto - 1) & mark))
        curbp->b_doto--;
    curbp->w_flag |= WF_MOVE;
    return 1;
}

static int32_t cursor_arg(int* d, int max)
{
    RES r;
    *d = xpxa_eval(&r);
    int32_t n = mkint(&r);
    if (n <= 0 || (max && n > max))
        raise_error(ERR_CURSOR_VALUE);
    return n;
}

static void cursor_to(int col, int ln)
{
    if (ln)
        mv_goto_line(ln);
    if (col)
        mv_column(col);
}

// Protects (or frees) n lines from the dot line, appending the lines that
// are missing for PL; the cursor stays.
static void protect_lines(int32_t n, int on)
{
    scr_line* keep = curbp->b_dotp;
    int32_t keepo = curbp->b_doto;
    int first = edit_dot_line_no();
    if (on)
        mv_goto_line(first + n - 1);
    scr_line* lp = curbp->b_linep->l_fp;
    for (int i = 1; i < first && lp != curbp->b_linep; i++)
        lp = lp->l_fp;
    scr_line* start = lp;
    for (int32_t i = 0; i < n && lp != curbp->b_linep; i++, lp = lp->l_fp)
        if (on)
            lp->l_flags = (lp->l_flags & ~LF_MESSAGE) | LF_PROTECTED;
        else
            lp->l_flags &= ~LF_PROTECTED;
    curbp->b_dotp = keep == curbp->b_linep ? start : keep;
    curbp->b_doto = keepo;
    curbp->w_flag |= WF_MOVE;
}

static void protect_all(int on)
{
    if (on && curbp->b_linep->l_fp == curbp->b_linep) {
        scr_line* keep = curbp->b_dotp;
        mv_goto_line(1);
        curbp->b_dotp = keep == curbp->b_linep ? curbp->b_linep->l_fp : keep;
        curbp->b_doto = 0;
    }
    for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp)
        if (on)
            lp->l_flags = (lp->l_flags & ~LF_MESSAGE) | LF_PROTECTED;
        else
            lp->l_flags &= ~LF_PROTECTED;
}

int xcursor(int)
{
    for (;;) {
        int w = *line++;
        int d;
        switch (w) {
        case KW_DSP_PALL:
            protect_all(1);
            d = *line++;
            break;
        case KW_DSP_UPALL:
            if (form.active)
                raise_error(ERR_FORM_ACTIVE);
            protect_all(0);
            d = *line++;
            break;
        case KW_DSP_IF_STAR:
        case KW_DSP_OF_STAR: {
            int input = w == (int)KW_DSP_IF_STAR;
            field_search(input ? CF_INPUT : CF_OUTPUT);
            if (trace_level > 3)
                std::fprintf(stderr, input ? "IF* y=%d, x=%d\n" : "OF* y=%d, x=%d\n",
                             edit_dot_line_no(), curbp->b_doto + 1);
            if (form.active) {
                int e = formutil(FU_ATCSR, input ? FU_IF : FU_OF, FU_FPTR, 0);
                if (e)
                    raise_error(e);
            }
            d = *line++;
            break;
        }
        case KW_DSP_IF_HASH:
        case KW_DSP_OF_HASH:
        case KW_DSP_CF_HASH: {
            int32_t n = cursor_arg(&d, 0);
            int e = w == (int)KW_DSP_IF_HASH   ? form_set_ifld(n)
                    : w == (int)KW_DSP_OF_HASH ? form_set_ofld(n)
                                               : form_goto_ifld(n);
            if (e)
                raise_error(e);
            if (w != (int)KW_DSP_OF_HASH)
                form_field_sel = 1;  // the next input uses this field
            break;
        }
        case KW_DSP_IV:
        case KW_DSP_BL:
        case KW_DSP_UL:
        case KW_DSP_HB:
        case KW_DSP_RE: {
            int32_t n = cursor_arg(&d, CURSOR_CELLS_MAX);
            scr_cell bits = w == (int)KW_DSP_IV   ? CA_INVERSE
                            : w == (int)KW_DSP_BL ? CA_BLINK
                            : w == (int)KW_DSP_UL ? CA_UNDERL
                            : w == (int)KW_DSP_HB ? CA_HALF
                                                  : CA_MASK;
            if (!ln_set_attr(w != (int)KW_DSP_RE, bits, n))
                raise_error(ERR_MEMORY);
            break;
        }
        case KW_DSP_IF:
        case KW_DSP_OF:
        case KW_DSP_RIF:
        case KW_DSP_ROF: {
            int32_t n = cursor_arg(&d, CURSOR_CELLS_MAX);
            scr_cell bits = w == (int)KW_DSP_IF || w == (int)KW_DSP_RIF ? CF_INPUT : CF_OUTPUT;
            if (!ln_set_attr(w == (int)KW_DSP_IF || w == (int)KW_DSP_OF, bits, n))
                raise_error(ERR_MEMORY);
            break;
        }
        case KW_DSP_PL:
        case KW_DSP_UPL: {
            int32_t n = cursor_arg(&d, 0);
            if (w == (int)KW_DSP_UPL && form.active)
                raise_error(ERR_FORM_ACTIVE);
            protect_lines(n, w == (int)KW_DSP_PL);
            break;
        }
        case KW_CURPOS: {
            int32_t col = 0, ln = 0;
            if (*line == KW_COMMA) {
                line++;
                ln = cursor_arg(&d, 0);
            } else {
                col = cursor_arg(&d, 0);
                if (d == (int)KW_COMMA)
                    ln = cursor_arg(&d, 0);
            }
            cursor_to(col, ln);
            d = *line++;  // after the ')'
            break;
        }
        default:
            KV_ASSERT(!"xcursor: display item");
            return 0;
        }
        if (d != (int)KW_COMMA)
            break;
    }
    scr_update();
    crthnd_reset();
    return 0;
}

static void field_len_fn(RES* r, scr_cell mark, const char* fmt)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = field_run(mark);
    if (trace_level > 3)
        std::fprintf(stderr, fmt, (long)r->v.i);
}

void iflen_fn(RES* r) { field_len_fn(r, CF_INPUT, "IFLEN = %ld\n"); }
void oflen_fn(RES* r) { field_len_fn(r, CF_OUTPUT, "OFLEN = %ld\n"); }
