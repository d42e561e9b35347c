// File names, volumes and search paths.
#include "path.h"
#include "errcodes.h"

#include "basic.h"
#include "device.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "sutil.h"
#include "uconfig.h"
#include "xpxa.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns file specifiers into host paths, keeps the current mass-storage directory, and holds the
// two search lists for program and class files. Specifiers pass through map_spec, which picks
// between a path taken as given, a labelled volume's directory and msi_dir. Path text is parsed
// once into a linked list, which path_lookup then walks one candidate per call. The indices here,
// msi_dir and paths are shared by the statement and function handlers at the end, so msi_reset has
// to run before relative names are mapped.
int msi_idx = 0;
int prog_ld_idx = 0;
int last_vol_idx = 0;

// Kept in step with msi_idx: select_msi and msi_reset check the length against FSPEC_MAX first and
// then set both together.
static char msi_dir[FSPEC_MAX + 1];  // ends in "/" unless empty

// list and text are heap blocks owned here, and they are either both set or both null; text keeps
// the wording for path_text while list holds the parsed form.
struct search_path {
    PATH_ENTRY* list;
    char* text;
};
static search_path paths[2];  // 0 PATH, 1 CLSPATH

// Returns the live buffer, so the text behind the pointer changes with the next MSI selection.
const char* get_msi_dir() { return msi_dir; }

static int is_blank(int c) { return c == ' ' || c == '\t'; }

static int is_sep(int c) { return c == '/' || c == '\\'; }

// The file specifier without trailing and leading blanks.
static void trim_spec(const char*& s, size_t& len)
{
    while (len && is_blank((unsigned char)s[len - 1]))
        len--;
    while (len && is_blank((unsigned char)*s)) {
        s++;
        len--;
    }
}

// Joins a directory and a name into out (FNAME_SZ bytes); a result that
// does not fit is an improper file name.
static void join(char* out, const char* dir, const char* name)
{
    size_t a = strlen(dir), b = strlen(name);
    // The sum leaves out the terminator: 1000 + 23 characters just fit into the 1024 bytes, 1000 +
    // 24 raise.
    if (a + b >= FNAME_SZ)
        raise_error(ERR_FILE_NAME);
    // The name moves first, with memmove, so it may already lie in out; copying the directory
    // first could overwrite it.
    memmove(out + a, name, b + 1);
    memcpy(out, dir, a);
}

static void trace_fname(const char* out)
{
    if (trace_level >= 3)
        fprintf(stderr, "FNAME = %s\n", out);
}

// Shared body of map_fname and map_dirname for file specifiers that are not
// a volume alone. Returns the volume index used, or -1 for none.
static int map_spec(char* out, const char* fspec, size_t len)
{
    trim_spec(fspec, len);
    // Checked after trimming, and it bounds the name and label buffers below, which have no checks
    // of their own in the loop.
    if (len > FSPEC_MAX)
        raise_error(ERR_FILE_NAME);
    // A leading separator means a host path: backslashes become slashes, and neither a comma nor a
    // colon has a special meaning in it.
    if (len && is_sep((unsigned char)fspec[0])) {
        for (size_t i = 0; i < len; i++) {
            if (!fspec[i])
                raise_error(ERR_FILE_NAME);
            out[i] = fspec[i] == '\\' ? '/' : fspec[i];
        }
        out[len] = '\0';
        return -1;
    }
    char name[FSPEC_MAX + 1], label[FSPEC_MAX + 1];
    size_t nn = 0, nl = 0;
    int comma = 0, drive = 0;
    for (size_t i = 0; i < len; i++) {
        char c = fspec[i];
        if (!comma) {
            if (!c)
                raise_error(ERR_FILE_NAME);
            if (c == ',') {
                comma = 1;
                // Blanks before the comma belong to neither part, so "DATA ,SYS" gives the name
                // "DATA".
                while (nn && is_blank((unsigned char)name[nn - 1]))
                    nn--;
                continue;
            }
            // Only a colon before the comma is seen here, and it matters only when no comma
            // follows, because the comma case is decided first.
            if (c == ':')
                drive = 1;
            name[nn++] = c == '\\' ? '/' : c;
        } else {
            if (!c)
                raise_error(ERR_VOLUME_SPEC);
            // Blanks are dropped anywhere in the label, not just at its ends; a second comma would
            // become part of the label.
            if (!is_blank((unsigned char)c))
                label[nl++] = c;
        }
    }
    name[nn] = '\0';
    label[nl] = '\0';
    // With SYS standing for "/srv/", "A\B,SYS" becomes "/srv/A/B".
    if (comma) {
        if (nl == 0 || nl > CFG_LABEL_SZ - 1)
            raise_error(ERR_VOLUME_SPEC);
        char dir[CFG_MAP_SZ];
        int idx;
        if (map_device(label, dir, &idx) < 0)
            raise_error(ERR_VOLUME_NOT_FOUND);
        join(out, dir, name);
        return idx;
    }
    // A name with a colon is taken as a host path and is not placed under the MSI directory.
    if (drive) {
        memcpy(out, name, nn + 1);
        return -1;
    }
    join(out, msi_dir, name);
    return msi_idx;
}

void map_fname(char* out, const char* fspec, size_t len)
{
    int idx = map_spec(out, fspec, len);
    // Absolute and drive names use no volume and give -1, so the index of the last volume used
    // stays as it was.
    if (idx >= 0)
        last_vol_idx = idx;
    trace_fname(out);
}

void map_dirname(char* out, const char* fspec, size_t len)
{
    const char* s = fspec;
    size_t n = len;
    trim_spec(s, n);
    // Only a specifier that starts with the comma is handled here; "SUB,SYS" has a name part and
    // goes through map_spec.
    if (n && *s == ',') {
        char label[16];
        size_t nl = 0;
        for (size_t i = 1; i < n; i++) {
            if (!s[i])
                raise_error(ERR_VOLUME_SPEC);
            if (is_blank((unsigned char)s[i]))
                continue;
            if (nl >= 9)
                raise_error(ERR_VOLUME_SPEC);
            label[nl++] = s[i];
        }
        label[nl] = '\0';
        if (nl == 0)
            raise_error(ERR_VOLUME_SPEC);
        char dir[CFG_MAP_SZ];
        if (map_device(label, dir, nullptr) < 0)
            raise_error(ERR_VOLUME_NOT_FOUND);
        size_t dl = strlen(dir);
        // The directory is returned without its final slash, "/srv/data/" as "/srv/data".
        if (dl && dir[dl - 1] == '/')
            dir[--dl] = '\0';
        memcpy(out, dir, dl + 1);
    } else {
        map_spec(out, fspec, len);
    }
    trace_fname(out);
}

// The label may come with or without its leading comma, and blanks anywhere in it are ignored, so
// ", SYS" and "SYS" find the same volume.
int vol_lookup(const char* text, size_t len, int allow_default)
{
    char label[16];
    size_t nl = 0;
    for (size_t i = 0; i < len; i++) {
        if (!text[i])
            raise_error(ERR_VOLUME_SPEC);
        if (is_blank((unsigned char)text[i]))
            continue;
        // The count includes a leading comma, so ",ABCDEFGH" with its nine characters still
        // passes.
        if (nl >= 9)
            raise_error(ERR_VOLUME_SPEC);
        label[nl++] = text[i];
    }
    label[nl] = '\0';
    const char* l = label;
    // An empty label goes on to map_device, which answers with the volume that msi_reset also asks
    // for, not with the currently selected one.
    if (nl == 0) {
        if (!allow_default)
            raise_error(ERR_VOLUME_SPEC);
    } else if (*l == ',') {
        l++;
        if (!*l)
            raise_error(ERR_VOLUME_SPEC);
    }
    int idx;
    if (map_device(l, nullptr, &idx) < 0)
        raise_error(ERR_VOLUME_NOT_FOUND);
    return idx;
}

// Makes volume idx the current mass-storage directory.
static int select_msi(int idx)
{
    char dir[CFG_MAP_SZ];
    char label[CFG_LABEL_SZ];
    if (get_device(idx, label) < 0 || map_device(label, dir, nullptr) < 0)
        return ERR_VOLUME_NOT_FOUND;
    // Every check comes before the first write, so a failed selection leaves the old directory and
    // index in force.
    if (strlen(dir) > FSPEC_MAX)
        return ERR_FILE_NAME;
    strcpy(msi_dir, dir);
    msi_idx = idx;
    return 0;
}

void msi_select(const char* text, size_t len)
{
    int idx = vol_lookup(text, len, 1);
    int err = select_msi(idx);
    if (err)
        raise_error(err);
}

void msi_reset()
{
    char dir[CFG_MAP_SZ];
    int idx;
    // The configuration check has mapped this volume already.
    KV_ASSERT(map_device("", dir, &idx) == 0);
    if (strlen(dir) > FSPEC_MAX) {
        fatal_stop(1, "Invalid configuration: directory of the MSI volume too long");
    }
    strcpy(msi_dir, dir);
    msi_idx = idx;
    // Only a reset moves the program-load volume here; msi_select leaves it alone.
    prog_ld_idx = idx;
}

// Start-up: the printer selections, then the configuration's MSI volume
// becomes current and the program-load volume.
void setup_dev(int stdout_tty)
{
    (void)stdout_tty;
    setup_printers();
    msi_reset();
}

// ---------------------------------------------------------------------------
// Search paths.

static void free_list(PATH_ENTRY* e)
{
    while (e) {
        // The link is read before its node is freed.
        PATH_ENTRY* n = e->next;
        free(e->dir);
        free(e);
        e = n;
    }
}

static std::string strip(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && is_blank((unsigned char)s[a]))
        a++;
    while (b > a && is_blank((unsigned char)s[b - 1]))
        b--;
    return s.substr(a, b - a);
}

static int ends_sep(const std::string& s) { return !s.empty() && is_sep((unsigned char)s.back()); }

// The directory of a known volume label of 1 to 8 characters, or false.
static bool volume_dir(const std::string& label, std::string& dir)
{
    if (label.empty() || label.size() > CFG_LABEL_SZ - 1)
        return false;
    char buf[CFG_MAP_SZ];
    if (map_device(label.c_str(), buf, nullptr) < 0)
        return false;
    dir = buf;
    return true;
}

// Sorts one trimmed entry into a kind and its directory. Volume directories are looked up now and
// stored, while PATH_MSI entries stay relative until path_lookup joins them with the directory
// current at that time.
static void classify(const std::string& text, int& kind, std::string& dir)
{
    std::string vdir;
    if ((!text.empty() && is_sep((unsigned char)text[0])) ||
        (text.size() >= 3 && isalpha((unsigned char)text[0]) && text[1] == ':' &&
         is_sep((unsigned char)text[2]))) {
        kind = PATH_ABS;
        dir = text;
        if (dir.back() != '/')
            dir += '/';
        return;
    }
    // Any entry starting with a dot counts, and it is not joined to the MSI directory: "./lib"
    // becomes "./lib/".
    if (!text.empty() && text[0] == '.') {
        kind = PATH_DOT;
        dir = text;
        if (!ends_sep(dir))
            dir += '/';
        return;
    }
    // The last comma separates the label, so the directory part may contain commas itself. With
    // SYS at "/srv/", "LIB,SYS" gives "/srv/LIB/".
    size_t comma = text.rfind(',');
    if (comma != std::string::npos) {
        std::string before = strip(text.substr(0, comma));
        if (volume_dir(strip(text.substr(comma + 1)), vdir)) {
            kind = PATH_VOL;
            dir = vdir + before;
            if (!before.empty() && !ends_sep(before))
                dir += '/';
            return;
        }
    } else if (volume_dir(text, vdir)) {
        kind = PATH_VOL;
        dir = vdir;
        return;
    }
    // Also reached by an empty entry and by one whose label is unknown, which keeps its comma as
    // part of the directory name.
    kind = PATH_MSI;
    dir = text;
    if (!dir.empty() && !ends_sep(dir))
        dir += '/';
}

// Text to list; null for an empty text or when memory runs out.
static PATH_ENTRY* path_parse(const char* text)
{
    if (!text || !*text)
        return nullptr;
    PATH_ENTRY* head = nullptr;
    PATH_ENTRY** tail = &head;
    std::string all(text);
    size_t from = 0;
    for (;;) {
        size_t semi = all.find(';', from);
        // Empty entries are kept: "A;;B" has a middle entry with an empty directory, the MSI
        // directory itself, and a trailing semicolon adds such an entry at the end.
        std::string entry = strip(all.substr(from, semi == std::string::npos ? std::string::npos
                                                                             : semi - from));
        int kind;
        std::string dir;
        classify(entry, kind, dir);
        PATH_ENTRY* e = static_cast<PATH_ENTRY*>(malloc(sizeof *e));
        char* d = e ? strdup(dir.c_str()) : nullptr;
        // Covers a failure of either allocation; the entries linked so far are released, so the
        // caller gets a whole list or none.
        if (!d) {
            free(e);
            free_list(head);
            return nullptr;
        }
        e->next = nullptr;
        e->kind = kind;
        e->dir = d;
        *tail = e;
        tail = &e->next;
        if (semi == std::string::npos)
            break;
        from = semi + 1;
    }
    return head;
}

static int path_setup(int cls, const char* cfg_text, const char* env_name)
{
    const char* env = getenv(env_name);
    // A non-empty environment variable wins over the configuration; one that is set but empty is
    // ignored.
    const char* text = env && *env ? env : cfg_text;
    search_path& p = paths[cls];
    free_list(p.list);
    free(p.text);
    p.list = nullptr;
    p.text = nullptr;
    if (!text || !*text)
        return 0;
    p.text = strdup(text);
    p.list = path_parse(text);
    // Text and list stand or fall together, as the other functions rely on; freeing a null one
    // does nothing.
    if (!p.text || !p.list) {
        free(p.text);
        free_list(p.list);
        p.text = nullptr;
        p.list = nullptr;
        return -1;
    }
    return 0;
}

int path_init(const char* cfg_text) { return path_setup(0, cfg_text, "KVPATH"); }
int clspath_init(const char* cfg_text) { return path_setup(1, cfg_text, "KVCLSPATH"); }

// *state is 0 at the start, then the index of the next entry to try, and -1 once a name that
// bypasses the list has been delivered.
static int path_lookup(const PATH_ENTRY* list, char* out, const char* name, int* state)
{
    size_t nl = strlen(name);
    // Without a list, or for an absolute, drive or labelled name, there is exactly one candidate,
    // the plain mapping of the name.
    if (*state == 0 &&
        (!list || is_sep((unsigned char)name[0]) ||
         (nl >= 3 && name[1] == ':' && is_sep((unsigned char)name[2])) || strchr(name, ','))) {
        map_fname(out, name, nl);
        *state = -1;
        return 0;
    }
    if (*state < 0)
        return 1;
    const PATH_ENTRY* e = list;
    // The position is counted anew from the head on each call, so no pointer into the list is held
    // between calls and the list may be replaced meanwhile.
    for (int i = 0; e && i < *state; i++)
        e = e->next;
    if (!e)
        return 1;
    if (nl > FSPEC_MAX)
        raise_error(ERR_FILE_NAME);
    char dir[FNAME_SZ];
    dir[0] = '\0';
    // Joining here, not when parsing, lets a later MASS STORAGE IS affect these entries.
    if (e->kind == PATH_MSI)
        join(dir, msi_dir, e->dir);
    else
        join(dir, "", e->dir);
    join(out, dir, name);
    (*state)++;
    trace_fname(out);
    return 0;
}

int path_find(char* out, const char* name, int* state)
{
    return path_lookup(paths[0].list, out, name, state);
}

int clspath_find(char* out, const char* name, int* state)
{
    // Without a CLSPATH list, class files are looked for along PATH.
    const PATH_ENTRY* l = paths[1].list ? paths[1].list : paths[0].list;
    return path_lookup(l, out, name, state);
}

int path_set(int cls, const char* text, size_t len)
{
    while (len && is_blank((unsigned char)*text)) {
        text++;
        len--;
    }
    search_path& p = paths[cls ? 1 : 0];
    if (len == 0) {
        free_list(p.list);
        free(p.text);
        p.list = nullptr;
        p.text = nullptr;
        return 0;
    }
    // The list text ends at a null character, so one inside the operand is refused instead of
    // cutting the list short.
    if (len > 1024 || memchr(text, '\0', len))
        return ERR_VALUE;
    char* t = static_cast<char*>(malloc(len + 1));
    if (!t)
        return ERR_MEMORY;
    memcpy(t, text, len);
    t[len] = '\0';
    PATH_ENTRY* l = path_parse(t);
    // The text is known not to be empty here, so null can only mean that memory ran out.
    if (!l) {
        free(t);
        return ERR_MEMORY;
    }
    // The old list goes only after the new one is complete, so an error leaves the previous path
    // in use.
    free_list(p.list);
    free(p.text);
    p.list = l;
    p.text = t;
    return 0;
}

// The pointer belongs to the list and is good until that list is next set or removed.
const char* path_text(int cls)
{
    const char* t = paths[cls ? 1 : 0].text;
    return t ? t : "";
}

const PATH_ENTRY* path_list(int cls) { return paths[cls ? 1 : 0].list; }

// ---------------------------------------------------------------------------
// Functions.

// A string temporary holding the text.
static void str_result(RES* res, const char* text, size_t len)
{
    int32_t cell = mkstrtmp((int)len, text);
    res->type = VT_STRING;
    res->id = 0;
    res->v.s.plen = (int32_t)len;
    res->v.s.cell = cell;
    res->v.s.len = (int32_t)len;
    res->v.s.bofs = 0;
}

void path_fn(RES* res)
{
    const char* t = path_text(0);
    str_result(res, t, strlen(t));
}

void clspath_fn(RES* res)
{
    const char* t = path_text(1);
    str_result(res, t, strlen(t));
}

static void volume_spec(RES* res, int idx)
{
    // The label is written behind the comma, which the extra byte allows for; without a label the
    // result is just ",".
    char text[CFG_LABEL_SZ + 1] = ",";
    if (get_device(idx, text + 1) < 0)
        text[1] = '\0';
    str_result(res, text, strlen(text));
}

void mmspec_fn(RES* res) { volume_spec(res, msi_idx); }
void ldspec_fn(RES* res) { volume_spec(res, prog_ld_idx); }

// A string operand of a function.
static const char* str_arg(RES* a)
{
    u_getstr(a);
    return res_chars(a);
}

void mapfname_fn(RES* res)
{
    RES a;
    const char* t = str_arg(&a);
    char out[FNAME_SZ];
    // The directory form is used, so ",LABEL" alone is accepted and last_vol_idx does not change.
    map_dirname(out, t, (size_t)a.v.s.len);
    str_result(res, out, strlen(out));
}

void mapvol_fn(RES* res)
{
    RES a;
    const char* t = str_arg(&a);
    int idx = vol_lookup(t, (size_t)a.v.s.len, 1);
    char label[CFG_LABEL_SZ], dir[CFG_MAP_SZ];
    if (get_device(idx, label) < 0 || map_device(label, dir, nullptr) < 0)
        raise_error(ERR_VOLUME_NOT_FOUND);
    size_t n = strlen(dir);
    if (n && dir[n - 1] == '/')
        dir[--n] = '\0';
    str_result(res, dir, n);
}

// The string expression of a statement; returns its delimiter.
static int str_operand(RES* r)
{
    int d = xpxa_eval(r);
    int t = RES_BASETYPE(r->type);
    KV_ASSERT(t == VT_STRING || t == RSTRING);
    return d;
}

int set_msi(int)
{
    RES t;
    str_operand(&t);
    // Failures are raised inside msi_select, unlike xpath and xclspath, which return the error
    // number of path_set.
    msi_select(res_chars(&t), (size_t)t.v.s.len);
    return 0;
}

int xpath(int)
{
    RES t;
    str_operand(&t);
    return path_set(0, res_chars(&t), (size_t)t.v.s.len);
}

int xclspath(int)
{
    RES t;
    str_operand(&t);
    return path_set(1, res_chars(&t), (size_t)t.v.s.len);
}

// READ LABEL s$ [ON v$]: the label of the MSI volume or of volume v$.
// READ LABEL a$(*): element i gets the label of volume i, "*" marking the
// MSI volume; elements past the last volume are emptied.
int rd_labl(int)
{
    RES tgt;
    int d = xpxa_eval(&tgt);
    int idx = msi_idx;
    // The target has been evaluated by now; its delimiter tells whether a volume operand follows.
    if (d == KW_ON_WORD) {
        RES v;
        str_operand(&v);
        // A blank volume after ON is an error here, not the default volume.
        idx = vol_lookup(res_chars(&v), (size_t)v.v.s.len, 0);
    }
    // One byte more than a label needs, for the "*" appended below.
    char label[CFG_LABEL_SZ + 1];
    if (tgt.type & ARRAY) {
        KV_ASSERT(RES_BASETYPE(tgt.type) == VT_STRING);
        int esize = element_size(VT_STRING, tgt.v.a.slen);
        // Elements are counted from 0 in storage order, whatever the lower bound of the array, so
        // the first one gets volume 0.
        for (int i = 0; i < tgt.v.a.count; i++) {
            RES e;
            e.type = VT_STRING;
            e.id = 0;
            e.v.s.plen = tgt.v.a.slen;
            e.v.s.cell = tgt.v.a.data + i * esize;
            // The first cell of a string element holds its current length.
            e.v.s.len = (int32_t)memory[e.v.s.cell];
            e.v.s.bofs = 0;
            if (get_device(i, label) < 0)
                label[0] = '\0';
            else if (i == msi_idx)
                strcat(label, "*");
            ass_sval(&e, label, (int)strlen(label));
        }
        return 0;
    }
    KV_ASSERT(RES_BASETYPE(tgt.type) == VT_STRING || RES_BASETYPE(tgt.type) == RSTRING);
    if (get_device(idx, label) < 0)
        raise_error(ERR_VOLUME_NOT_FOUND);
    ass_sval(&tgt, label, (int)strlen(label));
    return 0;
}
