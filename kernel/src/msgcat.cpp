// Message catalogues and the CATOPEN, CATGETMSG and CATCLOSE statements.
//
// Catalogue files come from outside: every count, offset and length is
// checked against the file size before it is used, so a damaged file ends
// in "corrupt file" and never in a read outside what was loaded.
#include "msgcat.h"
#include "errcodes.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileutil.h"
#include "jmpframe.h"
#include "kwcodes.h"
#include "nutil.h"
#include "path.h"
#include "sutil.h"
#include "xpxa.h"

#define MC_MAGIC "*nazgul*"
#define MC_MAJOR 1
#define MC_HDR_SZ 28
#define MC_SET_SZ 28
#define MC_MSG_SZ 12
#define MC_MAX_CATS 16

static const char mc_sys[] = "Message Catalog System";

FILE* msgcat_err = stderr;

struct MC_MSG {
    int32_t id;
    const char* text;
};

struct MC_SET {
    int32_t id, next, msg_off, text_off, text_len, nmsgs;
    int loaded;              // the set's messages are in memory
    std::vector<char> text;  // text block, with a NUL appended
    std::vector<MC_MSG> msgs;
};

struct MC_CAT {
    int mode;
    FILE* fp;                // open in lazy mode only
    std::string name;
    std::vector<MC_SET> sets;
};

static MC_CAT* cats[MC_MAX_CATS];

static int32_t get32(const unsigned char* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

static int read_at(FILE* fp, long off, void* buf, size_t n)
{
    if (std::fseek(fp, off, SEEK_SET) != 0)
        return 0;
    return std::fread(buf, 1, n, fp) == n;
}

static void corrupt(void) { std::fprintf(msgcat_err, "%s: corrupt file.\n", mc_sys); }

// An area of n bytes at off lies inside a file of size fsize.
static int inside(int64_t off, int64_t n, int64_t fsize)
{
    return off >= 0 && n >= 0 && off <= fsize && n <= fsize - off;
}

// Reads the text block and the valid message headers of set s. The
// message texts become pointers into the block; an offset outside the
// block makes the set corrupt.
static int load_set(MC_CAT* c, MC_SET* s)
{
    s->text.assign((size_t)s->text_len + 1, 0);
    if (s->text_len > 0 && !read_at(c->fp, s->text_off, s->text.data(), (size_t)s->text_len))
        return 0;
    std::vector<unsigned char> mh((size_t)s->nmsgs * MC_MSG_SZ);
    if (s->nmsgs > 0 && !read_at(c->fp, s->msg_off, mh.data(), mh.size()))
        return 0;
    s->msgs.clear();
    for (int i = 0; i < s->nmsgs; i++) {
        const unsigned char* p = mh.data() + (size_t)i * MC_MSG_SZ;
        int32_t id = get32(p), off = get32(p + 4), bad = get32(p + 8);
        if (bad)
            continue;
        if (off < 0 || off >= s->text_len)
            return 0;
        s->msgs.push_back(MC_MSG{id, s->text.data() + off});
    }
    s->loaded = 1;
    return 1;
}

// Position of id in a table sorted by id: start at id - 1 (the usual
// dense numbering), or the middle beyond the end, then halve the range.
template <class T>
static int find_id(const std::vector<T>& v, int32_t id)
{
    int lo = 0, hi = (int)v.size() - 1;
    if (hi < 0)
        return -1;
    int64_t first = (int64_t)id - 1;
    int i = first >= 0 && first <= hi ? (int)first : (lo + hi) / 2;
    while (lo <= hi) {
        if (v[(size_t)i].id == id)
            return i;
        if (v[(size_t)i].id < id)
            lo = i + 1;
        else
            hi = i - 1;
        i = lo + (hi - lo) / 2;
    }
    return -1;
}

static void free_cat(MC_CAT* c)
{
    if (c->fp)
        std::fclose(c->fp);
    delete c;
}

// The file of a name: as given when it holds '/', else the first file
// along NLSPATH that exists.
static std::string find_file(const char* name)
{
    if (std::strchr(name, '/'))
        return access(name, F_OK) == 0 ? std::string(name) : std::string();
    const char* nls = std::getenv("NLSPATH");
    if (!nls || !*nls)
        nls = "/usr/share/nls/%L/%N.cat:/usr/share/nls/%N/%L:"
              "/usr/local/share/nls/%L/%N.cat:/usr/local/share/nls/%N/%L";
    const char* lang = std::getenv("LANG");
    if (!lang || !*lang || std::strchr(lang, '/'))
        lang = "C";
    for (const char* p = nls; *p;) {
        const char* e = std::strchr(p, ':');
        size_t n = e ? (size_t)(e - p) : std::strlen(p);
        std::string path;
        for (size_t i = 0; i < n; i++) {
            if (p[i] == '%' && i + 1 < n && (p[i + 1] == 'L' || p[i + 1] == 'N')) {
                path += p[i + 1] == 'L' ? lang : name;
                i++;
            } else {
                path += p[i];
            }
        }
        if (!path.empty() && access(path.c_str(), F_OK) == 0)
            return path;
        if (!e)
            break;
        p = e + 1;
    }
    return std::string();
}

int msgcat_open(const char* name, int mode)
{
    if (!name || !*name) {
        errno = ENOENT;
        return -1;
    }
    int h = 0;
    while (h < MC_MAX_CATS && cats[h])
        h++;
    if (h == MC_MAX_CATS) {
        errno = EMFILE;
        return -1;
    }
    std::string path = find_file(name);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Only a plain file: opening a pipe or a device could wait forever.
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return -1;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(fp);
        errno = EINVAL;
        return -1;
    }
    int64_t fsize = st.st_size;
    MC_CAT* c = new MC_CAT{mode, fp, path, {}};
    errno = 0;
    unsigned char hdr[MC_HDR_SZ];
    if (!read_at(fp, 0, hdr, sizeof hdr) || std::memcmp(hdr, MC_MAGIC, 8) != 0) {
        corrupt();
        free_cat(c);
        return -1;
    }
    int32_t major = get32(hdr + 8), nsets = get32(hdr + 20), first = get32(hdr + 24);
    if (major != MC_MAJOR) {
        std::fprintf(msgcat_err, "%s: %s is version %ld, we need %ld.\n", mc_sys, path.c_str(),
                     (long)major, (long)MC_MAJOR);
        free_cat(c);
        return -1;
    }
    if (nsets <= 0) {
        std::fprintf(msgcat_err, "%s: %s has %ld sets!\n", mc_sys, path.c_str(), (long)nsets);
        free_cat(c);
        return -1;
    }
    // Follow the chain until the header's count of sets is read: a set
    // marked invalid is passed over and not counted. The chain cannot hold
    // more headers than the file has room for, which also ends one that
    // loops.
    int64_t off = first, room = fsize / MC_SET_SZ;
    for (int64_t i = 0; (int64_t)c->sets.size() < nsets; i++) {
        unsigned char sh[MC_SET_SZ];
        if (!inside(off, MC_SET_SZ, fsize) || i >= room || !read_at(fp, (long)off, sh, sizeof sh)) {
            corrupt();
            free_cat(c);
            return -1;
        }
        MC_SET s{};
        s.id = get32(sh);
        s.next = get32(sh + 4);
        s.msg_off = get32(sh + 8);
        s.text_off = get32(sh + 12);
        s.text_len = get32(sh + 16);
        s.nmsgs = get32(sh + 20);
        int32_t bad = get32(sh + 24);
        if (!bad) {
            if (s.nmsgs < 0 || !inside(s.text_off, s.text_len, fsize) ||
                !inside(s.msg_off, (int64_t)s.nmsgs * MC_MSG_SZ, fsize) ||
                (!c->sets.empty() && s.id <= c->sets.back().id)) {
                corrupt();
                free_cat(c);
                return -1;
            }
            c->sets.push_back(std::move(s));
        }
        if (get32(sh + 4) == 0)
            break;
        off = get32(sh + 4);
    }
    if (mode == MC_LOAD_ALL) {
        for (MC_SET& s : c->sets)
            if (!load_set(c, &s)) {
                corrupt();
                free_cat(c);
                return -1;
            }
        std::fclose(c->fp);
        c->fp = nullptr;
    }
    cats[h] = c;
    return h;
}

const char* msgcat_get(int handle, int set, int msg, const char* dflt)
{
    if (handle < 0 || handle >= MC_MAX_CATS || !cats[handle])
        return dflt;
    MC_CAT* c = cats[handle];
    int si = find_id(c->sets, set);
    if (si < 0)
        return dflt;
    MC_SET& s = c->sets[(size_t)si];
    if (!s.loaded) {
        if (!c->fp || !load_set(c, &s)) {
            corrupt();
            s.msgs.clear();
            s.text.clear();
            return dflt;
        }
    }
    int mi = find_id(s.msgs, msg);
    return mi < 0 ? dflt : s.msgs[(size_t)mi].text;
}

void msgcat_close(int handle)
{
    if (handle < 0 || handle >= MC_MAX_CATS || !cats[handle])
        return;
    free_cat(cats[handle]);
    cats[handle] = nullptr;
}

// ---- the statements ----------------------------------------------------------

static int cur_cat = -1;  // the catalogue of CATOPEN

void msgcat_close_all()
{
    if (cur_cat >= 0)
        msgcat_close(cur_cat);
    cur_cat = -1;
}

int xcatclose(int)
{
    msgcat_close_all();
    return 0;
}

// CATOPEN f$: the mapped name; a name that is no file here is looked up
// along NLSPATH.
int xcatopen(int)
{
    RES t;
    xpxa_eval(&t);
    char fname[FNAME_SZ];
    map_fname(fname, res_chars(&t), (size_t)t.v.s.len);
    msgcat_close_all();
    std::string name = fname;
    int err = 0;
    struct stat st;
    errno = 0;
    if (access(fname, R_OK) == 0 && stat(fname, &st) == 0 && S_ISREG(st.st_mode)) {
        if (!std::strchr(fname, '/'))
            name = "./" + name;
    } else {
        err = errno ? errno : EISDIR;
        if (std::strchr(fname, '/'))
            return errno2err(err, ERR_FILE_PROTECTED);
    }
    int h = msgcat_open(name.c_str(), MC_LOAD_LAZY);
    if (h < 0)
        return errno2err(err ? err : errno, ERR_FILE_PROTECTED);
    cur_cat = h;
    return 0;
}

// CATGETMSG [set,] msg; s$
int xcatgetmsg(int)
{
    RES a, b, tgt;
    int32_t set = 1, msg;
    int d = xpxa_eval(&a);
    msg = mkint(&a);
    if (d == (int)KW_COMMA) {
        xpxa_eval(&b);
        set = msg;
        msg = mkint(&b);
    }
    xpxa_eval(&tgt);
    if (set < 1 || set > 255 || msg < 1 || msg > 32767)
        return ERR_VALUE;
    if (cur_cat < 0)
        return ERR_FILE_NOT_ASSIGNED;
    const char* s = msgcat_get(cur_cat, set, msg, "");
    ass_sval(&tgt, s, (int)std::strlen(s));
    return 0;
}
