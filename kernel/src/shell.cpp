// The DLG statements: operands, the dialog switch, and the mapping of a
// dialog status to a language error (status + 649), which goes into the
// optional status variable instead when one is given.
#include "shell.h"
#include "errcodes.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "basic.h"
#include "dlg.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "output.h"
#include "path.h"
#include "sfa.h"
#include "sutil.h"
#include "termio.h"
#include "update.h"
#include "xpxa.h"

// Runs the statements that load, build, change, query, draw and run dialogs. Apart from the stop
// statement, each handler reads its operands from the token stream with xpxa_eval, whose result is
// the delimiter that decides what is read next, so operands must be taken in program order. The
// handler then calls a dlg_ function and turns its status into an error number with err_of. finish
// either stores that number in the status variable or returns it. Errors raised with raise_error
// bypass finish, so the status variable does not receive them.
#define DLG_PATH_MAX 1024
#define DLG_ARGS_MAX 8

// ---- operands ---------------------------------------------------------------

static bool is_str(const RES& r)
{
    int t = RES_BASETYPE(r.type);
    // A whole string array has the same base type as a string, so the ARRAY bit has to be ruled
    // out separately.
    return (t == VT_STRING || t == RSTRING) && !(r.type & ARRAY);
}

// Copies the bytes out by length, so the caller keeps its text while later operands are evaluated.
static std::string str_of(const RES& r)
{
    KV_ASSERT(is_str(r));
    return std::string(res_chars(&r), (size_t)r.v.s.len);
}

// A string operand; *delim gets the delimiter after it.
static std::string str_operand(int* delim)
{
    RES r;
    *delim = xpxa_eval(&r);
    if (!is_str(r))
        raise_error(ERR_BAD_NUMBER);
    return str_of(r);
}

static std::string path_operand(int* delim, size_t limit = DLG_PATH_MAX)
{
    std::string s = str_operand(delim);
    if (s.size() > limit)
        raise_error(ERR_SUBSTRING);
    return s;
}

// The optional status variable after the semicolon (at the delimiter d).
struct status_var {
    RES ref{};
    bool have = false;
    void read(int d)
    {
        // Any other delimiter means that no variable was given; have stays false and finish
        // returns the error instead.
        if (d != (int)KW_SEMICOLON)
            return;
        xpxa_eval(&ref);
        have = true;
    }
};

// The statement's result for an error number e (0: success).
static int finish(int e, status_var& sv, bool ignore_notopic = false)
{
    // With a status variable the statement itself succeeds: the number is stored, 0 included, so
    // an old error does not linger there.
    if (sv.have) {
        ass_ival(&sv.ref, e);
        return 0;
    }
    // Only callers that pass ignore_notopic drop status 14 (error 663), and only without a status
    // variable; with one, 663 has already been stored above.
    if (ignore_notopic && e == 14 + 649)
        return 0;
    return e;
}

// Zero must stay zero, as it means success; status 14, for example, becomes 663.
static int err_of(dlg_status st) { return st ? st + 649 : 0; }

// Elements of a whole string array as string references.
static RES element(const RES& arr, int i)
{
    RES e;
    e.type = VT_STRING;
    e.id = 0;
    e.v.s.plen = arr.v.a.slen;
    // Elements lie esize apart and begin with their length word: with data 100 and esize 5,
    // element 2 is at cell 110 and its length is read from there.
    e.v.s.cell = arr.v.a.data + i * arr.v.a.esize;
    e.v.s.len = (int32_t)memory[e.v.s.cell];
    e.v.s.bofs = 0;
    return e;
}

// ---- statements -------------------------------------------------------------

int xdlg_load(int)
{
    int d;
    std::string name = str_operand(&d);
    // An overlong name is cut here without an error, unlike the other operands with a limit.
    if (name.size() > 256)
        name.resize(256);
    status_var sv;
    sv.read(d);
    char found[FNAME_SZ];
    bool have = false;
    int state = 0;
    // state carries the search from one call to the next, so a candidate that cannot be opened is
    // passed over and the next one tried.
    while (path_find(found, name.c_str(), &state) == 0) {
        if (FILE* fp = std::fopen(found, "r")) {
            std::fclose(fp);
            have = true;
            break;
        }
    }
    // When no candidate opens, dlg_load still needs a name to work on, and its status then becomes
    // the result of the statement.
    if (!have)
        map_fname(found, name.c_str(), name.size());
    std::string msg;
    int ln = 0;
    dlg_status st = dlg_load(found, &msg, &ln);
    if (st && !(st == 2 && ln == 0)) {
        char text[600];
        // snprintf returns the untruncated length, so n is brought back to the 599 characters that
        // text really holds.
        int n = std::snprintf(text, sizeof text, "LINE #%d: %s", ln, msg.c_str());
        if (n >= (int)sizeof text)
            n = (int)sizeof text - 1;
        if (trace_level > 0)
            std::fprintf(stderr, "%s\n", text);
        if (!line_no)
            out_message(text, n);
    }
    return finish(err_of(st), sv);
}

int xdlg_new(int)
{
    int d;
    std::string path = path_operand(&d, DLG_PATH_MAX + 1);
    std::string cls = str_operand(&d);
    if (cls.size() > 32)
        raise_error(ERR_SUBSTRING);
    status_var sv;
    sv.read(d);
    return finish(err_of(dlg_new(path.c_str(), cls.c_str())), sv);
}

int xdlg_del(int)
{
    int d;
    std::string path = path_operand(&d);
    status_var sv;
    sv.read(d);
    return finish(err_of(dlg_del(path.c_str())), sv);
}

int xdlg_set(int)
{
    int d;
    std::string path = path_operand(&d);
    RES v;
    d = xpxa_eval(&v);
    dlg_value val;
    int t = RES_BASETYPE(v.type);
    if (v.type & ARRAY) {
        if (t != VT_STRING)
            raise_error(ERR_BAD_NUMBER);
        std::string joined;
        for (int i = 0; i < v.v.a.count; i++) {
            RES e = element(v, i);
            joined.append(res_chars(&e), (size_t)e.v.s.len);
            joined += '\n';
        }
        // Trailing empty elements vanish with their separators, while inner ones stay: "a", "",
        // "b", "" gives "a\n\nb".
        while (!joined.empty() && joined.back() == '\n')
            joined.pop_back();
        val = dlg_value::str(std::move(joined));
    } else if (t == VT_STRING || t == RSTRING) {
        val = dlg_value::str(str_of(v));
    } else {
        // A numeric variable arrives as a reference to its cell, so its value is loaded before
        // mkint converts it.
        if (v.type & POINTER) {
            RES n;
            u_load(t, v.v.cell, &n);
            v = n;
        }
        val = dlg_value::num(mkint(&v));
    }
    status_var sv;
    sv.read(d);
    return finish(err_of(dlg_set(path.c_str(), val)), sv);
}

// Stores a dialog value into the variable ref; 0 or an error number.
static int store_value(RES& ref, const dlg_value& v)
{
    int t = RES_BASETYPE(ref.type);
    if (ref.type & ARRAY) {
        if (t != VT_STRING)
            return err_of(DS_BADTYPE);
        if (v.type != DV_VOID && v.type != DV_STRING)
            return err_of(DS_BADTYPE);
        std::vector<std::string> lines;
        const std::string& s = v.s;
        size_t a = 0;
        // Splits at newlines, the reverse of the joining in xdlg_set. A final newline adds no
        // empty line: "a\n\nb\n" gives "a", "" and "b".
        while (a < s.size()) {
            size_t b = s.find('\n', a);
            if (b == std::string::npos) {
                lines.push_back(s.substr(a));
                break;
            }
            lines.push_back(s.substr(a, b - a));
            a = b + 1;
        }
        // Line lengths and the line count are checked before the first assignment, so a value that
        // does not fit leaves the array unchanged.
        for (auto& l : lines)
            if ((int)l.size() > ref.v.a.slen)
                raise_error(ERR_SUBSTRING);
        if ((int)lines.size() > ref.v.a.count)
            raise_error(ERR_ARRAY_COUNT);
        // Runs over the whole array, not just the lines, so elements beyond the last line become
        // empty.
        for (int i = 0; i < ref.v.a.count; i++) {
            RES e = element(ref, i);
            const std::string& l = i < (int)lines.size() ? lines[(size_t)i] : std::string();
            ass_sval(&e, l.data(), (int)l.size());
        }
        return 0;
    }
    if (t == VT_STRING || t == RSTRING) {
        // s stays empty for a DV_VOID value, which therefore clears the variable.
        std::string s;
        if (v.type == DV_INT)
            s = std::to_string(v.i);
        else if (v.type == DV_STRING)
            s = v.s;
        else if (v.type == DV_RAW)
            return err_of(DS_BADTYPE);
        ass_sval(&ref, s.data(), (int)s.size());
        return 0;
    }
    if (v.type == DV_VOID) {
        ass_ival(&ref, 0);
        return 0;
    }
    if (v.type != DV_INT)
        return err_of(DS_BADTYPE);
    ass_ival(&ref, v.i);
    return 0;
}

int xdlg_get(int)
{
    int d;
    std::string path = path_operand(&d);
    dlg_value v;
    dlg_status st = dlg_get(path.c_str(), &v);
    RES ref;
    d = xpxa_eval(&ref);
    status_var sv;
    sv.read(d);
    int e = err_of(st);
    // After a failed dlg_get the variable keeps its old value; a type mismatch found by
    // store_value reaches finish like a dialog status.
    if (!e)
        e = store_value(ref, v);
    return finish(e, sv);
}

int xdlg_draw(int)
{
    int d;
    std::string path = path_operand(&d);
    status_var sv;
    sv.read(d);
    dlg_preamble();
    return finish(err_of(dlg_draw(path.c_str())), sv);
}

int xdlg_do(int)
{
    int d;
    std::string path = path_operand(&d);
    dlg_preamble();
    int rule = 0;
    std::string opath;
    dlg_status st;
    {
        // The block ends before the result variables are evaluated: leaving it switches
        // asynchronous input on again first and then resumes the line timer.
        sfa_pause pause;
        struct async_off {
            async_off() { tt_set_async(0); }
            ~async_off() { tt_set_async(1); }
        } guard;
        st = dlg_do(path.c_str(), &rule, &opath);
    }
    tt_cursor_mode(0);
    // The variables are taken only now: the dialog may have run program
    // code through callbacks.
    RES a{}, b{};
    int n = 0;
    // Takes at most two variables; d ends as the delimiter after the last one, which sv.read
    // needs.
    while (d == (int)KW_COMMA && n < 2) {
        d = xpxa_eval(n == 0 ? &a : &b);
        n++;
    }
    status_var sv;
    sv.read(d);
    if (st)
        return finish(err_of(st), sv);
    if (n >= 1) {
        // The type of the first variable decides: a string takes the path, a number takes the
        // rule, and only then does a second variable take the path.
        if (is_str(a)) {
            ass_sval(&a, opath.data(), (int)opath.size());
        } else {
            ass_ival(&a, rule);
            if (n == 2)
                ass_sval(&b, opath.data(), (int)opath.size());
        }
    }
    return finish(0, sv);
}

int xdlg_stop(int)
{
    dlg_stop();
    dlg_active = 0;
    return 0;
}

int xdlg_help(int)
{
    int d;
    std::string tag = str_operand(&d);
    if (tag.size() > 256)
        raise_error(ERR_SUBSTRING);
    status_var sv;
    sv.read(d);
    dlg_preamble();
    dlg_status st;
    {
        struct async_off {
            async_off() { tt_set_async(0); }
            ~async_off() { tt_set_async(1); }
        } guard;
        st = dlg_help(tag.c_str());
    }
    tt_cursor_mode(0);
    return finish(err_of(st), sv, true);
}

// Operands are the name, a path unless the call is a function, arguments in parentheses, a result
// variable after a comma and the status variable.
int xdlg_call(int)
{
    if (*line == KW_SDROM)
        line++;
    int sub = *line++;
    int d;
    std::string name = str_operand(&d);
    std::string path;
    if (sub != (int)KW_DC_FUNCTION) {
        KV_ASSERT(d == (int)KW_COMMA);
        path = str_operand(&d);
    }
    std::vector<dlg_value> args;
    if (d == (int)KW_ARG_LPAREN) {
        // Empty parentheses hold no expression to evaluate, so the closing one is skipped by hand
        // and the delimiter after it fetched.
        if (*line == KW_RPAREN) {
            line++;
            d = *line++;
        } else {
            do {
                RES r;
                d = xpxa_eval(&r);
                if (is_str(r)) {
                    args.push_back(dlg_value::str(str_of(r)));
                } else {
                    if (r.type & POINTER) {
                        RES n;
                        u_load(RES_BASETYPE(r.type), r.v.cell, &n);
                        r = n;
                    }
                    args.push_back(dlg_value::num(mkint(&r)));
                }
                // Tested after the push, so eight arguments pass and the ninth raises the error.
                if ((int)args.size() > DLG_ARGS_MAX)
                    raise_error(ERR_LINE_ORDER);
            } while (d == (int)KW_COMMA);
            KV_ASSERT(d == (int)KW_RPAREN);
            d = *line++;
        }
    }
    RES res{};
    bool have_res = false;
    if (d == (int)KW_COMMA) {
        d = xpxa_eval(&res);
        have_res = true;
    }
    status_var sv;
    sv.read(d);
    // The method form ends in error 1004, but only after its operands have been read, so that a
    // status variable can receive it.
    if (sub == (int)KW_DC_METHOD)
        return finish(1004, sv);
    dlg_value out;
    int e = sub == (int)KW_DC_FUNCTION
                ? dlg_func(name.c_str(), (int)args.size(), args.data(), &out)
                : dlg_rule(name.c_str(), path.c_str(), (int)args.size(), args.data(), &out);
    // The result variable is assigned only on success. A number gets 0 for a DV_VOID value, and a
    // value of the wrong type becomes an error instead of being converted.
    if (!e && have_res) {
        int t = RES_BASETYPE(res.type);
        if (t == VT_STRING || t == RSTRING) {
            if (out.type == DV_VOID || out.type == DV_STRING)
                ass_sval(&res, out.s.data(), (int)out.s.size());
            else
                e = err_of(DS_BADTYPE);
        } else {
            if (out.type == DV_VOID || out.type == DV_INT)
                ass_ival(&res, out.type == DV_INT ? out.i : 0);
            else
                e = err_of(DS_BADTYPE);
        }
    }
    return finish(e, sv, true);
}
