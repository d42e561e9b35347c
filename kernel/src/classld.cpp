// Class files: LOAD CLASS, the automatic load of unknown types, DEL CLASS.
#include "classld.h"
#include "errcodes.h"
#include "kwcodes.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "basic.h"
#include "class.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "output.h"
#include "path.h"
#include "prerun.h"
#include "progread.h"
#include "progseg.h"
#include "rdebug.h"
#include "segment.h"
#include "sfa.h"
#include "sutil.h"
#include "xpxa.h"

// The first candidate of the class search path that opens as NAME.PROG;
// found gets the file name without ".PROG".
static FILE* find_class_file(const char* name, std::string& found)
{
    // The search position lives in state between calls, so each pass goes on to the next candidate
    // instead of starting again.
    int state = 0;
    char out[FNAME_SZ];
    while (clspath_find(out, name, &state) == 0) {
        size_t n = std::strlen(out);
        // Room is needed for the five characters of ".PROG" and the terminating zero; a candidate
        // that is too long is skipped, not cut.
        if (n + 6 > FNAME_SZ)
            continue;
        std::memcpy(out + n, ".PROG", 6);
        if (FILE* fp = std::fopen(out, "rb")) {
            // Writing a zero at n cuts the suffix off again, because the loaders append ".PROG" to
            // this name themselves.
            out[n] = '\0';
            found = out;
            return fp;
        }
    }
    return nullptr;
}

// Must run before prog_ctx_clear, since the number and text come from h. Number 2 becomes
// ERR_MEMORY, any other number ERR_PROGRAM_FORMAT.
static int file_error(PROG_HDR* h, const char* what)
{
    const auto* e = prog_ctx_err(h);
    std::fprintf(stderr, "[%d] Unable to %s: %s\n", e->no, what, e->msg);
    out_message(e->msg, (int)std::strlen(e->msg));
    return e->no == 2 ? ERR_MEMORY : ERR_PROGRAM_FORMAT;
}

// Deletes first and every segment linked after it. The link is read before the deletion, and a
// current segment is replaced by the root first, so cur_segment never names a deleted one.
static void drop_from(SEGMENT* first)
{
    while (first) {
        SEGMENT* next = first->link;
        if (cur_segment == first)
            seg_make_current(root_segment);
        kv__del_segment(first);
        first = next;
    }
}

// New segments are appended behind the old tail, so last->link is the first of them and the handle
// for undoing a failed load. Returns 0 or an error code; fp stays open for the caller to close.
int cls_load_file(FILE* fp, const char* fname, int all)
{
    (void)all;
    if (!root_segment)
        return ERR_UNDEFINED_TYPE;  // class segments follow a main program
    PROG_HDR h;
    prog_ctx_clear(&h);
    int rc = 0;
    if (prog_read_open(fp, &h, (std::string(fname) + ".PROG").c_str())) {
        rc = file_error(&h, "scan program header");
        prog_ctx_clear(&h);
        return rc;
    }
    if (prog_ctx_key(&h)->req > 1) {
        static const char msg[] = "Program file uses unsupported features";
        out_message(msg, (int)sizeof msg - 1);
        prog_ctx_clear(&h);
        return ERR_PROGRAM_FORMAT;
    }
    seg_lru_trim(nullptr);
    // Taken after the trim, so that the anchor is the tail of the list as the trim leaves it.
    SEGMENT* last = seg_last();
    jmp_frame fr("cls_load_file");
    SEGMENT* saved_seg = cur_segment;
    uint16_t* saved_line = line;
    uint16_t* saved_this = thisline;
    uint16_t* saved_next = nextline;
    // Errors raised while reading segments or running the type definitions arrive here as rc, so
    // the cleanup below is reached in either case.
    rc = frame_run(fr, [&] {
        jmp_save keep(cur_jmp, &fr);
        while (h.remain > 0)
            if (kv__prog_read_segment(&h, 0))
                raise_error(file_error(&h, "read program segment"));
        // The first segment read is the class file's main segment. A file without segments leaves
        // this null and loads nothing.
        SEGMENT* main = last->link;
        if (!main)
            return;
        // The type definitions run with the class file's main segment current.
        struct restore {
            SEGMENT* s;
            uint16_t *l, *t, *n;
            ~restore()
            {
                seg_make_current(s);
                line = l;
                thisline = t;
                nextline = n;
            }
        } back{saved_seg, saved_line, saved_this, saved_next};
        init_symtab(main);
        seg_make_current(main);
        class_file_types(main, fname);
    });
    prog_ctx_clear(&h);
    if (rc) {
        drop_from(last->link);
        return rc;
    }
    // The main segment is needed only for its type definitions. Once it is gone, last->link is the
    // first method segment, which gets number 1 below.
    if (SEGMENT* main = last->link)
        kv__del_segment(main);
    int no = 1;
    for (SEGMENT* s = last->link; s; s = s->link) {
        // Each segment owns its own copy of the file name, hence the free and strdup per segment.
        // If a copy fails, the whole load is undone, including segments already set up.
        std::free(s->fname);
        s->fname = strdup(fname);
        if (!s->fname) {
            drop_from(last->link);
            return ERR_MEMORY;
        }
        s->segno = no++;
        if (sfa_check_file(s->fname) == 1 && sfa_init_segment(s) < 0) {
            drop_from(last->link);
            return ERR_MEMORY;
        }
        s->type = 1;
        seg_lru_touch(s);
        resolve_lrefs(s);
    }
    // Done after the loop, when all new segments have their file name and number.
    rdebug_activate_breakpoints(last->link);
    return 0;
}

int load_class(const char* name)
{
    std::string file;
    FILE* fp = find_class_file(name, file);
    if (!fp)
        return ERR_UNDEFINED_TYPE;
    int rc = cls_load_file(fp, file.c_str(), 1);
    std::fclose(fp);
    return rc;
}

// Unlike load_class, this raises load errors instead of returning them. Code 56 is the exception:
// like a missing file, it is returned as ERR_UNDEFINED_TYPE. The file is closed before raising, so
// no stream is left open.
int cls_autoload(const char* name)
{
    if (!opt_clsload)
        return ERR_UNDEFINED_TYPE;
    std::string file;
    FILE* fp = find_class_file(name, file);
    if (!fp)
        return ERR_UNDEFINED_TYPE;
    int rc = cls_load_file(fp, file.c_str(), 1);
    std::fclose(fp);
    if (rc && rc != 56)
        raise_error(rc);
    return rc ? ERR_UNDEFINED_TYPE : 0;
}

// The class named by a method segment's first statement, or "".
static void method_class(const SEGMENT* s, char* out)
{
    out[0] = '\0';
    const uint16_t* st = seg_first_stmt(s);
    if (!st || (st[0] != KW_SUB_2 && st[0] != KW_DEF_FN_2))
        return;
    // The symbol's offset plus 2 must lie within the segment's symbol table before sym_entry reads
    // it.
    if (!is_symtab_id(st[1]) || symid_offset(st[1]) + 2 > s->symsz)
        return;
    const SYMTAB_ENTRY* e = sym_entry(s, st[1]);
    if (sym_ptype(e->info) != VT_UTYPE)
        return;
    symid_to_text(s, st[1], out);
}

// Works in two passes: the first only looks for active methods, so ERR_BUSY_LINE is returned
// before anything is removed. An unknown class counts as success, and the lookup passes autoload
// 0.
int del_class(const char* name)
{
    CLS* c = cls_find_by_name(name, 0);
    if (!c || !root_segment)
        return 0;
    char cname[40];
    bool busy = false;
    for (SEGMENT* s = root_segment->link; s; s = s->link) {
        method_class(s, cname);
        if (std::strcmp(cname, name) == 0 && s->active)
            busy = true;
    }
    if (busy)
        return ERR_BUSY_LINE;
    for (SEGMENT* s = root_segment->link; s;) {
        // Fetched first, because s may be deleted in this pass.
        SEGMENT* next = s->link;
        method_class(s, cname);
        if (std::strcmp(cname, name) == 0 && s != cur_segment)
            kv__del_segment(s);
        s = next;
    }
    cls_free_anywhere(c);
    cls_purge();
    return 0;
}

// ---- statements ----------------------------------------------------------------

int xload_class(int)
{
    RES r;
    int d = xpxa_eval(&r);
    KV_ASSERT(d == EOL);
    int t = RES_BASETYPE(r.type);
    if (t != VT_STRING && t != RSTRING)
        return ERR_BAD_NUMBER;
    // The string is copied by its stored length, not up to a terminating zero.
    std::string name(res_chars(&r), (size_t)r.v.s.len);
    return load_class(name.c_str());
}

int xdel_class(int)
{
    int w = *line++;
    KV_ASSERT(w & 0x8000);
    char name[40];
    symid_to_text(cur_segment, (uint16_t)w, name);
    return del_class(name);
}

// ---- single methods ----------------------------------------------------------------

// 1 when segment s is the method mname of kind `kind` of class cname.
static bool is_method_seg(const SEGMENT* s, const char* cname, int kind, const char* mname)
{
    char buf[40];
    method_class(s, buf);
    if (std::strcmp(buf, cname) != 0)
        return false;
    // For a non-empty cname, the match above proves that a first statement exists, as method_class
    // leaves "" otherwise. Word 1 is the class, word 2 the method.
    const uint16_t* st = seg_first_stmt(s);
    if (!is_symtab_id(st[2]) || symid_offset(st[2]) + 2 > s->symsz)
        return false;
    const SYMTAB_ENTRY* e = sym_entry(s, st[2]);
    if (sym_ptype(e->info) != SYM_LREF || sym_lref_type(e->info) != kind)
        return false;
    symid_to_text(s, st[2], buf);
    return std::strcmp(buf, mname) == 0;
}

// Reads the file's segments one at a time, deletes those that do not match and stops at the first
// that does. ERR_UNDEFINED_SUB means the end was reached without a match.
int load_method_seg(FILE* fp, const char* fname, const char* cname, int kind, const char* mname)
{
    if (!root_segment)
        return ERR_UNDEFINED_SUB;
    PROG_HDR h;
    prog_ctx_clear(&h);
    int rc = ERR_UNDEFINED_SUB;
    if (prog_read_open(fp, &h, (std::string(fname) + ".PROG").c_str())) {
        rc = file_error(&h, "scan program header");
    } else if (prog_ctx_key(&h)->req > 1) {
        static const char msg[] = "Program file uses unsupported features";
        out_message(msg, (int)sizeof msg - 1);
        rc = ERR_PROGRAM_FORMAT;
    } else if (h.remain > 0 && kv__prog_read_segment(&h, 1)) {
        rc = file_error(&h, "skip program segment");
    } else {
        seg_lru_trim(nullptr);
        // Counts rejected segments too, so a method gets the same number as in a full load: the
        // third one after the main segment is 3 either way.
        for (int no = 1; h.remain > 0; no++) {
            if (kv__prog_read_segment(&h, 0)) {
                rc = file_error(&h, "read program segment");
                break;
            }
            SEGMENT* s = seg_last();
            if (!is_method_seg(s, cname, kind, mname)) {
                kv__del_segment(s);
                continue;
            }
            std::free(s->fname);
            s->fname = strdup(fname);
            if (!s->fname) {
                kv__del_segment(s);
                rc = ERR_MEMORY;
                break;
            }
            s->segno = no;
            // A method loaded on its own is profiled like the methods of a
            // whole class file.
            if (sfa_check_file(s->fname) == 1 && sfa_init_segment(s) < 0) {
                kv__del_segment(s);
                rc = ERR_MEMORY;
                break;
            }
            s->type = 1;
            seg_lru_touch(s);
            resolve_lrefs(s);
            rdebug_activate_breakpoints(s);
            rc = 0;
            break;
        }
    }
    prog_ctx_clear(&h);
    return rc;
}

int load_method(CLS* c, int kind, const char* mname)
{
    if (!opt_clsload || !c->fname)
        return ERR_UNDEFINED_SUB;
    CLS_METHOD* m = cls_method_entry(c, mname, kind);
    // Only a negative entry ends the search early; state 1 does not prevent the file from being
    // read again.
    if (m->state < 0) {
        if (trace_level)
            std::fprintf(stderr, "-> method %s:%s (%d) is negative cached\n", c->name, mname, kind);
        return ERR_UNDEFINED_SUB;
    }
    std::string path = std::string(c->fname) + ".PROG";
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return ERR_FILE_UNDEFINED;
    int rc = load_method_seg(fp, c->fname, c->name, kind, mname);
    std::fclose(fp);
    // Only code 7 is remembered as absent. After other failures, such as lack of memory, the state
    // is unchanged and the next call tries the file again.
    if (rc == 0)
        m->state = 1;
    else if (rc == 7)
        m->state = -1;
    return rc;
}
