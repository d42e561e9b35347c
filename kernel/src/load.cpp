// Program loading.
#include "load.h"
#include "errcodes.h"

#include "basic.h"
#include "codegen.h"
#include "dvpedit.h"
#include "exec.h"
#include "gdebug.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "output.h"
#include "path.h"
#include "prerun.h"
#include "rdebug.h"
#include "progread.h"
#include "progseg.h"
#include "segment.h"
#include "sfa.h"
#include "sutil.h"
#include "modinit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

// Brings program files into the segment list. find_prog locates the file, read_image copies it
// whole into memory and open_image checks header, key and features; the segments are then built
// from that image and named after the file. ld_prog replaces the current program, while
// ld_sub_auto and ld_sub append behind the last segment and remove what follows it when an error
// lands on their frame. xload goes on to enter the loaded program through run_jmp. The image is
// dropped only after the last segment read.
static void empty_main()
{
    if (!root_segment)
        seg_new(nullptr);
    seg_make_current(root_segment);
}

// Finds the program file along the program search path: each candidate
// path of the name with ".PROG" appended, until one opens for reading. The
// open stream, and in `found` the path without ".PROG"; null when none opens.
static FILE* find_prog(const char* name, std::string& found)
{
    int state = 0;
    char out[FNAME_SZ];
    while (path_find(out, name, &state) == 0) {
        size_t n = strlen(out);
        // The 6 bytes are ".PROG" and its terminating zero; a candidate too long for them is
        // passed over and the search goes on.
        if (n + 6 > FNAME_SZ)
            continue;
        memcpy(out + n, ".PROG", 6);
        FILE* fp = fopen(out, "rb");
        if (fp) {
            out[n] = '\0';
            found = out;
            return fp;
        }
    }
    return nullptr;
}

// Shows a program file's own message and writes the loader's line.
static int file_error(PROG_HDR* h, const char* what)
{
    const auto* e = prog_ctx_err(h);
    fprintf(stderr, "[%d] Unable to %s: %s\n", e->no, what, e->msg);
    out_message(e->msg, (int)strlen(e->msg));
    // Number 2 is reported as lack of memory, all others as a bad program format.
    return e->no == 2 ? ERR_MEMORY : ERR_PROGRAM_FORMAT;
}

static int refuse_features(PROG_HDR* h)
{
    // Feature levels 0 and 1 load; from 2 on the file is refused.
    if (prog_ctx_key(h)->req > 1) {
        static const char msg[] = "Program file uses unsupported features";
        out_message(msg, (int)sizeof msg - 1);
        return ERR_PROGRAM_FORMAT;
    }
    return 0;
}

static void trace_header(PROG_HDR* h)
{
    if (trace_level <= 3)
        return;
    const PROG_STORE_OPTS* o = prog_ctx_key(h);
    fprintf(stderr, "Program format: %d\n", o->fmt);
    if (o->border != PROG_BORDER_BE)
        fprintf(stderr, "Byte order    : %d\n", o->border);
    fprintf(stderr, "Charset       : %d\n", o->charset);
    fprintf(stderr, "Secured       : %d\n", o->keyed);
    if (o->rev[0])
        fprintf(stderr, "Revision      : %s\n", o->rev);
    fprintf(stderr, "Features (REQ): %x\n", o->req);
    fprintf(stderr, "Features (OPT): %x\n", o->opt);
}

// The segment owns its copy of the name, so the old one is freed first. Returns 0 or ERR_MEMORY.
static int name_segment(SEGMENT* s, const std::string& file, int no)
{
    free(s->fname);
    s->fname = strdup(file.c_str());
    s->segno = no;
    if (!s->fname)
        return ERR_MEMORY;
    if (sfa_check_file(s->fname) == 1 && sfa_init_segment(s) < 0)
        return ERR_MEMORY;
    return 0;
}

// Deletes the segments from `first` to the end of the list.
static void drop_from(SEGMENT* first)
{
    while (first) {
        // The link is read before the segment that holds it is deleted.
        SEGMENT* next = first->link;
        // cur_segment must not be left on a deleted segment: it moves to the root, or to null when
        // the root itself goes.
        if (cur_segment == first)
            seg_make_current(root_segment == first ? nullptr : root_segment);
        kv__del_segment(first);
        first = next;
    }
}

// Reads the whole program file into memory: every pass over it (the
// checksum, the check of every segment, the build) reads that one copy.
// Closes the stream. 0, or an error number with the message shown.
static int read_image(FILE* fp, const std::string& file, std::vector<uint8_t>& img)
{
    struct stat st;
    size_t want = 65536;
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        want = (size_t)st.st_size + 1;  // one more: the end is seen at once
    size_t have = 0;
    for (;;) {
        img.resize(have + want);
        size_t n = fread(img.data() + have, 1, want, fp);
        have += n;
        if (n < want)
            break;
        // Asking for as much again as is already there doubles the buffer each round: 65536, then
        // 131072 bytes in all.
        want = have;  // a file that grew, or one of unknown size
    }
    img.resize(have);
    // The error flag has to be fetched before fclose ends the stream.
    bool bad = ferror(fp) != 0;
    fclose(fp);
    if (bad) {
        char msg[FNAME_SZ + 64];
        snprintf(msg, sizeof msg, "Unable to read program file %s.PROG", file.c_str());
        fprintf(stderr, "[%d] Unable to %s: %s\n", 999, "scan program header", msg);
        out_message(msg, (int)strlen(msg));
        return ERR_PROGRAM_FORMAT;
    }
    return 0;
}

static void drop_image(std::vector<uint8_t>& img)
{
    // explicit_bzero is not optimized away as a plain memset before a release could be. The swap
    // with an empty vector then gives the memory back, which clear() would not do.
    if (!img.empty())
        explicit_bzero(img.data(), img.size());
    std::vector<uint8_t>().swap(img);
}

// Reads the header (with its checksum) from the image, checks the key and
// the features.
static int open_image(const std::vector<uint8_t>& img, PROG_HDR* h, const std::string& file, const char* key)
{
    if (prog_read_open_mem(img.data(), img.size(), h, (file + ".PROG").c_str()))
        return file_error(h, "scan program header");
    trace_header(h);
    // A null key skips this comparison; the subprogram loaders pass null.
    if (key && !prog_key_check(h, prog_key_digest(key, (int)strlen(key)))) {
        static const char msg[] = "Wrong password";
        out_message(msg, (int)sizeof msg - 1);
        return ERR_FILE_PROTECTED;
    }
    return refuse_features(h);
}

// Reads (or, with `skip`, passes over) every remaining segment.
static int read_segments(PROG_HDR* h, bool skip)
{
    // The loop ends when remain has run down to 0 or at the first segment that fails.
    while (h->remain > 0)
        if (kv__prog_read_segment(h, skip ? 1 : 0))
            return file_error(h, "read program segment");
    return 0;
}

int ld_prog(const char* name, size_t len, const char* key)
{
    std::string n(name, len);
    gdebug_printf('K', 1, "loading program %s", n.c_str());
    std::string file;
    FILE* fp = find_prog(n.c_str(), file);
    if (!fp)
        return ERR_FILE_UNDEFINED;
    std::vector<uint8_t> img;
    if (int rc = read_image(fp, file, img))
        return rc;
    // A file that would be refused is refused before the current program
    // is deleted: the header, key and features are checked and every
    // segment's framing passed over first; the segments are then built
    // from the same point.
    PROG_HDR h, start;
    int rc = open_image(img, &h, file, key);
    if (!rc) {
        // Keeps the reading position just behind the header, because the checking pass moves h to
        // the end of the file.
        start = h;
        rc = read_segments(&h, true);
    }
    // Up to here the current program is untouched, so a refused file leaves it as it was.
    if (rc) {
        prog_ctx_clear(&h);
        drop_image(img);
        return rc;
    }
    // From here on the old program is gone; a later failure ends with an empty main program
    // instead.
    sys_call(TC_SCRATCHP_LOAD);
    h = start;
    prog_ctx_clear(&start);
    {
        cg_verify_memo memo;
        rc = read_segments(&h, false);
    }
    int no = 0;
    // Segments are numbered from 0 in file order, and the first naming error stops the loop
    // through rc.
    for (SEGMENT* s = root_segment; !rc && s; s = s->link)
        rc = name_segment(s, file, no++);
    prog_ctx_clear(&h);
    drop_image(img);
    // A file without segments also comes here and returns 0, with an empty main program in place.
    if (rc || !root_segment) {
        drop_from(root_segment);
        empty_main();
        return rc;
    }
    seg_make_current(root_segment);
    rdebug_activate_breakpoints(root_segment);
    return 0;
}

// Opens a file for the subprogram loaders and skips `skip` segments.
// 0 with the header read, or an error number; *ended is set when the file
// ended before all were skipped.
static int open_for_subs(const char* name, PROG_HDR* h, std::vector<uint8_t>& img, std::string& file, int skip,
                         bool* ended)
{
    *ended = false;
    FILE* fp = find_prog(name, file);
    if (!fp)
        return ERR_FILE_UNDEFINED;
    if (int rc = read_image(fp, file, img))
        return rc;
    if (int rc = open_image(img, h, file, nullptr))
        return rc;
    // With skip 1 and a file of one segment the loop passes over it, remain is 0 and the check
    // below sets *ended. With skip 2 the second round finds nothing left and sets it here.
    for (int i = 0; i < skip; i++) {
        if (h->remain <= 0) {
            *ended = true;
            return 0;
        }
        if (kv__prog_read_segment(h, 1))
            return file_error(h, "skip program segment");
    }
    if (h->remain <= 0)
        *ended = true;
    return 0;
}

int ld_sub_auto(const char* name)
{
    PROG_HDR h;
    // open_for_subs can return before it fills h, and the clear at the end runs in either case, so
    // h must be valid from the start.
    prog_ctx_clear(&h);
    std::vector<uint8_t> img;
    std::string file;
    bool ended;
    int rc = open_for_subs(name, &h, img, file, 1, &ended);
    SEGMENT* last = seg_last();
    if (!rc && !ended) {
        seg_lru_trim(nullptr);
        // Fetched again because the trim may change the end of the list.
        last = seg_last();
        cg_verify_memo memo;
        jmp_frame fr("ld_sub_auto");
        jmp_save keep(cur_jmp, &fr);
        // Errors raised while building land on fr and become rc, so the cleanup below still runs.
        rc = frame_run(fr, [&] {
            // Numbering starts at 1 because segment 0 of the file was skipped.
            int no = 1;
            while (h.remain > 0) {
                if (kv__prog_read_segment(&h, 0))
                    raise_error(file_error(&h, "read program segment"));
                SEGMENT* s = seg_last();
                s->type = 1;
                if (name_segment(s, file, no++))
                    raise_error(ERR_MEMORY);
                seg_lru_touch(s);
                resolve_lrefs(s);
            }
        });
        if (rc)
            drop_from(last ? last->link : nullptr);
        else
            rdebug_activate_breakpoints(last ? last->link : root_segment);
    }
    prog_ctx_clear(&h);
    drop_image(img);
    return rc;
}

// ---- statements -----------------------------------------------------------

int ld_sub(int)
{
    std::string name;
    int d = str_text(name);
    int lines[2] = {0, 0}, nlines = 0, segs[2] = {0, 0}, nsegs = 0;
    bool segpart = false;
    // Values before the semicolon are start line and step, those after it first and last segment:
    // 500,5;2,4 gives lines {500,5} and segs {2,4}. Further values are evaluated but ignored.
    while (d != KW_EOL) {
        if (d == KW_SEMICOLON)
            segpart = true;
        RES r;
        d = xpxa_eval(&r);
        int v = mkint(&r);
        if (segpart && nsegs < 2)
            segs[nsegs++] = v;
        else if (!segpart && nlines < 2)
            lines[nlines++] = v;
    }
    if (name.size() > 1024)
        return ERR_FILE_NAME;
    // Without renumbering the line values have no effect and the new segments are marked nln
    // instead.
    bool renum = !opt_nln && !(cur_segment && cur_segment->nln);
    int last_ln = last_line_no();
    if (renum) {
        if (nlines >= 1 && lines[0] <= last_ln)
            return ERR_REPLACE_DELETE;
        if (nlines >= 2 && lines[1] < 1)
            return ERR_REPLACE_DELETE;
    }
    int first = nsegs >= 1 ? segs[0] : 1;
    // Segments 2 to 4 give a count of 3; -1 stands for all up to the end of the file.
    int count = nsegs >= 2 ? segs[1] - first + 1 : -1;
    if (first < 1 || (nsegs >= 2 && count < 1))
        return ERR_LOAD_SUB_MISSING;

    PROG_HDR h;
    prog_ctx_clear(&h);
    std::vector<uint8_t> img;
    std::string file;
    bool ended;
    SEGMENT* last = seg_last();
    // Settled before the load: subprograms added from within a loaded segment become type 1
    // themselves and take part in the LRU order.
    bool loaded_kind = (cur_segment && cur_segment != root_segment && cur_segment->active) ||
                       (cur_segment && cur_segment->type != 0);
    int rc = open_for_subs(name.c_str(), &h, img, file, first, &ended);
    if (!rc && ended)
        rc = ERR_LOAD_SUB_MISSING;
    if (!rc) {
        cg_verify_memo memo;
        jmp_frame fr("ld_sub");
        jmp_save keep(cur_jmp, &fr);
        rc = frame_run(fr, [&] {
            int no = first;
            for (int k = 0; count < 0 ? h.remain > 0 : k < count; k++) {
                // An explicit range that runs past the end of the file is an error, and the
                // segments already added are taken off again.
                if (h.remain <= 0)
                    raise_error(ERR_LOAD_SUB_MISSING);
                if (kv__prog_read_segment(&h, 0))
                    raise_error(file_error(&h, "read program segment"));
                SEGMENT* s = seg_last();
                if (name_segment(s, file, no++))
                    raise_error(ERR_MEMORY);
            }
            SEGMENT* added = last ? last->link : root_segment;
            if (renum) {
                int step = nlines >= 2 ? lines[1] : 10;
                int start = nlines >= 1 ? lines[0] : 0;
                int first_new = added && added->codesz ? ln_number(added->code) : 0;
                if (!start && last_ln >= first_new)
                    start = last_ln + step;
                if (start) {
                    int e = renumber(added, start, step, 0);
                    if (e)
                        raise_error(e);
                }
            }
            // Runs after any renumbering, once the whole batch is in the list.
            for (SEGMENT* s = added; s; s = s->link) {
                if (!renum)
                    s->nln = 1;
                if (loaded_kind) {
                    s->type = 1;
                    seg_lru_touch(s);
                }
                resolve_lrefs(s);
            }
        });
        if (rc) {
            drop_from(last ? last->link : nullptr);
        } else {
            prog_modified = 1;
            rdebug_activate_breakpoints(last ? last->link : root_segment);
        }
    }
    prog_ctx_clear(&h);
    drop_image(img);
    return rc;
}

// LOAD "file" [, "key"] [, line]: loads and prepares the program; runs it
// from its start (when a program was running) or from the line given.
int xload(int code)
{
    std::string name, key;
    int d = str_text(name);
    bool have_key = false;
    // Only the KW_LOAD_2 form carries a key; in the other form the first comma already leads to
    // the line.
    if (code == KW_LOAD_2 && d == KW_COMMA) {
        d = str_text(key);
        have_key = true;
    }
    int start_ln = 0;
    char label[32] = "";
    if (d == KW_COMMA && *line == KW_LINEREF) {
        line++;
        uint16_t w = *line++;
        // A label is kept as text, because the symbol table it comes from belongs to the program
        // about to be replaced.
        if (is_symtab_id(w)) {
            const SYMTAB_ENTRY* e = sym_entry(cur_segment, w);
            int nw = sym_name_words(e->info);
            // Checked before the conversion, since the name goes into the fixed 32 bytes of label.
            if (nw < 1 || nw > 13)
                raise_error(ERR_LINE_NOT_FOUND);
            wordname_to_str(label, e->data, nw);
        } else {
            start_ln = w;
        }
    }
    // Remembered now, as replacing the program may change prog_running.
    bool running = prog_running != 0;
    int rc = ld_prog(name.data(), name.size(), have_key ? key.c_str() : nullptr);
    if (!key.empty()) {
        // Writing through a volatile pointer keeps the compiler from dropping the overwrite. It
        // comes before the test of rc, so the key text goes after a failed load too.
        volatile char* v = &key[0];
        for (size_t i = 0; i < key.size(); i++)
            v[i] = (char)0xff;
    }
    if (rc)
        return rc;
    sys_call(TC_PRERUN_LOAD);
    uint16_t* target = cur_code;
    if (label[0]) {
        target = nullptr;
        // Entries vary in length, so each step adds the length coded in the entry's second word.
        // The search does not stop at a match; the last fitting entry wins.
        for (int ofs = 0; ofs < cur_segment->symsz; ofs += sym_len(cur_segment->symtab[ofs + 1])) {
            const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(cur_segment->symtab + ofs);
            char nm[32];
            if (sym_lref_type(e->info) == LLABEL && sym_ptype(e->info) == SYM_LREF &&
                strcmp(wordname_to_str(nm, e->data, sym_len(e->info) - 2), label) == 0 &&
                e->value != 0xffff && e->value < cur_segment->codesz)
                target = cur_code + e->value;
        }
        if (!target)
            raise_error(ERR_LINE_NOT_FOUND);
    } else if (start_ln) {
        uint16_t* p;
        seg_find_line(cur_segment, start_ln, &p);
        // A position at or beyond the end of the code means that the line was not found.
        if (!cur_code || p >= cur_code + cur_segment->codesz)
            raise_error(ERR_LINE_NOT_FOUND);
        target = p;
    } else if (!running) {
        return 0;
    }
    if (!target || !run_jmp)
        return 0;
    // The state is set first because jump_to throws and does not return; the statement loop then
    // starts at nextline.
    nextline = target;
    data_line = nullptr;
    prog_running = 1;
    jump_to(run_jmp, 1);
}

// Makes ld_sub_auto the loader behind seg_load_hook, for the automatic load of undefined
// subprograms.
void load_init()
{
    seg_load_hook = ld_sub_auto;
}
