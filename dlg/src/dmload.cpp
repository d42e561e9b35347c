// The local reader of dialog description files.
#include "dmload.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gdebug.h"
#include "globals.h"

// Turns a dialog description file into calls that create objects and set attributes through the
// function table of a dl_target. dm_load_into opens the file and runs reader::statement until the
// end or the first failure; statement takes tokens from next, which takes lines from read_line and
// returns from an included file to its includer. The names of open objects are kept in levels,
// from which full paths are built, and constants stay in defs for the rest of the load. After a
// failure the dialogs listed in created are deleted again.
#define DL_LINE 256
#define DL_MAX_INCLUDE 3      // the main file and two included ones
#define DL_MAX_DEPTH 8
#define DL_MAX_PATH 1024

namespace {

enum { T_END, T_VALUE, T_IDENT, T_DOTTED, T_CHAR };

struct token {
    int kind;
    char ch;              // T_CHAR
    std::string text;     // identifiers
    dlg_value value;      // T_VALUE
};

struct define {
    std::string name;
    dlg_value value;
};

// State of one load. files is a stack whose last entry is being read, while defs and levels carry
// on across include boundaries, so an object opened in an included file may be closed in its
// includer.
struct reader {
    const dl_target* tg = nullptr;
    FILE* files[DL_MAX_INCLUDE] = {};
    int nfiles = 0;
    std::string dir;          // directory of the main file, with its "/"
    char buf[DL_LINE];
    const char* p = nullptr;  // position in the current line; null: read a line
    int lines = 0;
    std::vector<define> defs;
    std::vector<std::string> levels;   // names of the open objects
    std::vector<std::string> created;  // dialogs made by this load
    std::string msg;
    bool peeked = false;
    token peek_tok;

    ~reader()
    {
        for (int i = 0; i < nfiles; i++)
            std::fclose(files[i]);
    }

    // Hands back the status it was given, so a caller can store the message and leave in one
    // statement. Text beyond 511 characters is cut.
    dlg_status fail(dlg_status st, const char* fmt, ...)
    {
        char m[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(m, sizeof m, fmt, ap);
        va_end(ap);
        msg = m;
        return st;
    }

    // The next line that has something on it; false at the end of the
    // current file.
    bool read_line()
    {
        for (;;) {
            if (!std::fgets(buf, sizeof buf, files[nfiles - 1]))
                return false;
            // Counted before the blank and comment test, so skipped lines are included. With
            // included files this is the total over all files read, not a position in one of them.
            lines++;
            if (tg->driver) {
                size_t n = std::strlen(buf);
                gdebug_printf('G', 2, "%d: %.*s", lines, (int)(n ? n - 1 : 0), buf);
            } else if (trace_level > 2) {
                std::fprintf(stderr, "%d: %s", lines, buf);
            }
            const char* s = buf;
            while (*s == ' ' || *s == '\t')
                s++;
            if (*s == '\0' || *s == '\n' || *s == '\r' || *s == '#')
                continue;
            p = s;
            return true;
        }
    }

    // Blank and end-of-line handling; false at the end of the current file.
    bool skip_space()
    {
        // A null p asks for a new line, and p becomes null once the rest of the line is blank or a
        // comment, so a statement may run over several lines. A # inside a quoted string is kept,
        // because next consumes the string whole.
        for (;;) {
            if (!p) {
                if (!read_line())
                    return false;
            }
            while (*p == ' ' || *p == '\t' || *p == '\r')
                p++;
            if (*p == '\0' || *p == '\n' || *p == '#') {
                p = nullptr;
                continue;
            }
            return true;
        }
    }

    // Returns 0 with a token, or a status (a syntax error in a string).
    dlg_status next(token* t)
    {
        if (peeked) {
            *t = peek_tok;
            peeked = false;
            return 0;
        }
        for (;;) {
            if (skip_space())
                break;
            // End of an included file: back to the one that included it.
            if (nfiles > 1) {
                // Clearing p makes reading resume on the line after the include statement. Open
                // levels are checked only at the end of the main file.
                std::fclose(files[--nfiles]);
                p = nullptr;
                continue;
            }
            t->kind = T_END;
            return 0;
        }
        unsigned char c = (unsigned char)*p;
        if (std::isdigit(c) || c == '-') {
            char* end;
            // Base 0 accepts decimal, hexadecimal and octal: 0x1F gives 31 and 010 gives 8. A lone
            // minus converts nothing, leaves end at p and becomes a T_CHAR token.
            long v = std::strtol(p, &end, 0);
            if (end == p) {
                t->kind = T_CHAR;
                t->ch = *p++;
                return 0;
            }
            p = end;
            t->kind = T_VALUE;
            t->value = dlg_value::num((int32_t)v);
            return 0;
        }
        if (c == '"') {
            // The closing quote must be on the same line. There are no escapes: a backslash is an
            // ordinary character and a string cannot contain a quote.
            const char* e = std::strchr(p + 1, '"');
            if (!e)
                return fail(DS_SYNTAX, "Missing quote");
            t->kind = T_VALUE;
            t->value = dlg_value::str(std::string(p + 1, (size_t)(e - p - 1)));
            p = e + 1;
            return 0;
        }
        if (std::isalpha(c)) {
            const char* s = p;
            bool dotted = false;
            // Inner dots belong to the name, so main.ok is one T_DOTTED token, usable as a
            // template path. A leading dot never gets here; it is the T_CHAR that starts an
            // attribute.
            while (std::isalnum((unsigned char)*p) || *p == '_' || *p == '.') {
                if (*p == '.')
                    dotted = true;
                p++;
            }
            t->kind = dotted ? T_DOTTED : T_IDENT;
            t->text.assign(s, (size_t)(p - s));
            return 0;
        }
        t->kind = T_CHAR;
        t->ch = *p++;
        return 0;
    }

    void unread(const token& t)
    {
        peek_tok = t;
        peeked = true;
    }

    const define* lookup(const std::string& n) const
    {
        for (const define& d : defs)
            if (!str_casecmp(d.name.c_str(), n.c_str()))
                return &d;
        return nullptr;
    }

    std::string path() const
    {
        std::string s;
        for (const std::string& l : levels)
            s = s.empty() ? l : s + "." + l;
        return s;
    }

    dlg_status include(const std::string& file);
    dlg_status statement(bool* done);
};

static const char* token_code(const token& t)
{
    static char b[8];
    std::snprintf(b, sizeof b, "0x%02x", t.kind == T_CHAR ? (unsigned char)t.ch : 0);
    return b;
}

// The driver reader names the character of an unexpected token.
static dlg_status unexpected(reader& r, const char* what, const token& t, bool after_ident)
{
    if (!r.tg->driver)
        return r.fail(DS_SYNTAX, "%s: unexpected token %s", what, token_code(t));
    unsigned c = t.kind == T_CHAR ? (unsigned char)t.ch : 0;
    bool shown = c > ' ' && c < 127 && (after_ident || (c != '.' && c != '}'));
    if (shown)
        return r.fail(DS_SYNTAX, "%s: unexpected token '%c' (0x%x)", what, (int)c, c);
    return r.fail(DS_SYNTAX, "%s: unexpected token 0x%x", what, c);
}

// Pushes the included file on files, so the next token comes from it. A leading ? makes the
// include optional: a bad or undefined environment variable, or a file that cannot be opened, then
// counts as success and reading goes on in the current file. Too deep a nesting fails even then.
dlg_status reader::include(const std::string& file)
{
    bool optional = !file.empty() && file[0] == '?';
    std::string name;
    for (size_t i = optional ? 1 : 0; i < file.size();) {
        if (file[i] != '$') {
            name += file[i++];
            continue;
        }
        size_t j = i + 1;
        // The variable name ends at the first character that is neither letter nor digit: in
        // $LIB/std it is LIB, and /std is appended after its value.
        while (j < file.size() && std::isalnum((unsigned char)file[j]))
            j++;
        std::string var = file.substr(i + 1, j - i - 1);
        if (var.empty() || var.size() > 79) {
            if (optional)
                return 0;
            return fail(DS_SYNTAX, "%.20s: Bad environment variable", file.c_str() + i);
        }
        const char* v = std::getenv(var.c_str());
        if (!v) {
            if (optional)
                return 0;
            return fail(DS_SYNTAX, "%s: Environment variable not defined", var.c_str());
        }
        name += v;
        i = j;
    }
    bool absolute = !name.empty() && (name[0] == '$' || name[0] == '/' || name[0] == '\\');
    if (name.size() >= 3 && std::isalpha((unsigned char)name[0]) && name[1] == ':' &&
        (name[2] == '/' || name[2] == '\\'))
        absolute = true;
    // Relative names start at the directory of the main file, even when the include stands in a
    // file from another directory. Without a slash in the main file's name dir is empty, and the
    // working directory applies.
    if (!absolute)
        name = dir + name;
    if (nfiles >= DL_MAX_INCLUDE)
        return fail(DS_SYNTAX, "Include: File nesting too deep");
    FILE* fp = std::fopen(name.c_str(), "r");
    if (!fp) {
        if (optional)
            return 0;
        return fail(DS_NOFILE, "%.80s: Unable to open include file", name.c_str());
    }
    files[nfiles++] = fp;
    // The rest of the line after the include statement is dropped, since buf is about to be filled
    // from the new file.
    p = nullptr;
    return 0;
}

// Reads one value: a number, a string or the name of a constant.
static dlg_status value_of(reader& r, const token& t, dlg_value* v, const char* none_msg, bool* bad_ident)
{
    *bad_ident = false;
    if (t.kind == T_VALUE) {
        *v = t.value;
        return 0;
    }
    if (t.kind == T_IDENT) {
        const define* d = r.lookup(t.text);
        if (!d) {
            *bad_ident = true;
            return r.fail(DS_SYNTAX, "%s: Attribute value not defined", t.text.c_str());
        }
        *v = d->value;
        return 0;
    }
    return r.fail(DS_SYNTAX, "%s", none_msg);
}

// Handles one statement per call and picks its kind from the first token: end of input, closing
// brace, attribute, include, constant or object header. levels decides what is legal at this
// point. done is set only at the end of the main file with no level open.
dlg_status reader::statement(bool* done)
{
    token t;
    if (dlg_status st = next(&t))
        return st;
    if (t.kind == T_END) {
        if (!levels.empty())
            return fail(DS_SYNTAX, "Missing '}', level = %d", (int)levels.size());
        *done = true;
        return 0;
    }
    if (t.kind == T_CHAR && t.ch == '}') {
        if (levels.empty())
            return fail(DS_SYNTAX, "Extra '}'");
        levels.pop_back();
        return 0;
    }
    if (t.kind == T_CHAR && t.ch == '.') {
        if (levels.empty())
            return fail(DS_SYNTAX, "Not inside object");
        token a;
        if (dlg_status st = next(&a))
            return st;
        if (a.kind != T_IDENT)
            return fail(DS_SYNTAX, "Attribute expected");
        std::string attr = a.text;
        token n;
        if (dlg_status st = next(&n))
            return st;
        if (n.kind == T_CHAR && n.ch == '[') {
            token ix;
            if (dlg_status st = next(&ix))
                return st;
            if (ix.kind != T_VALUE || ix.value.type != DV_INT)
                return fail(DS_SYNTAX, "Attribute index expected");
            token rb;
            if (dlg_status st = next(&rb))
                return st;
            if (!(rb.kind == T_CHAR && rb.ch == ']'))
                return fail(DS_SYNTAX, "']' Expected");
            // The index is rewritten in decimal, so [0x0D] is sent on as [13].
            attr += "[" + std::to_string(ix.value.i) + "]";
            if (dlg_status st = next(&n))
                return st;
        }
        if (!(n.kind == T_CHAR && n.ch == '='))
            return fail(DS_SYNTAX, "'=' Expected");
        token vt;
        if (dlg_status st = next(&vt))
            return st;
        dlg_value v;
        bool bad;
        if (dlg_status st = value_of(*this, vt, &v, "Attribute value expected", &bad))
            return st;
        std::string full = path() + "." + attr;
        if (full.size() > DL_MAX_PATH)
            return fail(DS_NOSPACE, "Object path exceeds limit of %d", DL_MAX_PATH);
        dlg_status st = tg->set(tg->ctx, full.c_str(), v);
        // DS_NOSPACE from set is tolerated and reading goes on; any other nonzero status ends the
        // load.
        if (st && st != DS_NOSPACE)
            return fail(st, "DLG SET \"%s\",... failed", full.c_str());
        return 0;
    }
    if (t.kind != T_IDENT && t.kind != T_DOTTED)
        return unexpected(*this, "Identifier expected", t, false);
    // Tested before the constant and object forms, which reserves the word: include can name
    // neither a constant nor a class here, though it is still accepted as an object's own name.
    if (t.kind == T_IDENT && !str_casecmp(t.text.c_str(), "include")) {
        token f;
        if (dlg_status st = next(&f))
            return st;
        if (f.kind != T_VALUE || f.value.type != DV_STRING)
            return fail(DS_SYNTAX, "include: File name expected");
        return include(f.value.s);
    }
    token n;
    if (dlg_status st = next(&n))
        return st;
    if (n.kind == T_CHAR && n.ch == '=') {
        token vt;
        if (dlg_status st = next(&vt))
            return st;
        dlg_value v;
        bool bad;
        if (dlg_status st = value_of(*this, vt, &v, "define: attribute value expected", &bad))
            return st;
        // The first definition wins and a later one of the same name is ignored without an error.
        // A file can thus set a constant before including another that holds a default for it.
        if (!lookup(t.text))
            defs.push_back({t.text, v});
        return 0;
    }
    // The driver reader: inside an object, a name and "{" open a naming
    // level that only extends the path.
    if (tg->driver && t.kind == T_IDENT && n.kind == T_CHAR && n.ch == '{' && !levels.empty()) {
        std::string obj = path() + "." + t.text;
        if (obj.size() > DL_MAX_PATH)
            return fail(DS_NOSPACE, "Object path exceeds limit of %d", DL_MAX_PATH);
        levels.push_back(t.text);
        return 0;
    }
    if (n.kind != T_IDENT)
        return unexpected(*this, "Object name expected", n, true);
    token br;
    if (dlg_status st = next(&br))
        return st;
    if (!(br.kind == T_CHAR && br.ch == '{'))
        return fail(DS_SYNTAX, "'{' Expected");
    if (!tg->driver && (int)levels.size() >= DL_MAX_DEPTH)
        return fail(DS_NOSPACE, "Nesting to deep, MAX_DEPTH is %d", DL_MAX_DEPTH);
    // At the top level the name alone is the path: "dialog main {" calls new_ with main and
    // dialog, and "checkbox ok {" inside it calls new_ with main.ok and checkbox.
    std::string obj = levels.empty() ? n.text : path() + "." + n.text;
    if (obj.size() > DL_MAX_PATH)
        return fail(DS_NOSPACE, "Object path exceeds limit of %d", DL_MAX_PATH);
    if (dlg_status st = tg->new_(tg->ctx, obj.c_str(), t.text.c_str()))
        return fail(st, "DLG NEW \"%s\",\"%s\" failed", obj.c_str(), t.text.c_str());
    // Recorded only after new_ succeeded, so a dialog that existed before and made new_ fail is
    // not deleted in the clean-up.
    if (levels.empty())
        created.push_back(obj);
    levels.push_back(n.text);
    return 0;
}

}  // namespace

static dlg_status local_new(void*, const char* p, const char* c) { return dm_new(p, c); }
static dlg_status local_set(void*, const char* p, const dlg_value& v) { return dm_set(p, v); }
static dlg_status local_del(void*, const char* p) { return dm_delete(p); }

dlg_status dm_load(const char* file, std::string* msg, int* line)
{
    static const dl_target local = {false, local_new, local_set, local_del, nullptr};
    return dm_load_into(local, file, msg, line);
}

// msg and line must not be null, as both are written on every path. A null file is treated like
// one that cannot be opened.
dlg_status dm_load_into(const dl_target& tg, const char* file, std::string* msg, int* line)
{
    reader r;
    r.tg = &tg;
    msg->clear();
    *line = 0;
    FILE* fp = file ? std::fopen(file, "r") : nullptr;
    if (!fp) {
        r.fail(DS_NOFILE, "%.80s: Unable to open dialog file", file ? file : "");
        *msg = r.msg;
        return DS_NOFILE;
    }
    r.files[r.nfiles++] = fp;
    const char* slash = std::strrchr(file, '/');
    if (slash)
        r.dir.assign(file, (size_t)(slash - file + 1));
    dlg_status st = 0;
    for (bool done = false; !done && !st;)
        st = r.statement(&done);
    if (st) {
        // Newest first, so a dialog cloned from an earlier one goes before its template. The
        // status of del is ignored, and st still reports the original failure.
        for (auto it = r.created.rbegin(); it != r.created.rend(); ++it)
            tg.del(tg.ctx, it->c_str());
    }
    *msg = r.msg;
    *line = r.lines;
    return st;
}
