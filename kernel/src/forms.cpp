// Forms statements: GET FORM, LOAD FORM, STORE FORM, EXIT FORM, DELETE
// FORM, CLEAR FORM and TFNUM, and the writing of forms files.
//
// A forms file holds three blocks of big-endian 16-bit words, each padded
// to 256 bytes: the form array, a line table (offset, length, flags per
// stored line) and the encoded screen lines.

#include "forms.h"
#include "errcodes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "basic.h"
#include "crthnd.h"
#include "exec.h"
#include "fileutil.h"
#include "formutil.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "edit.h"
#include "line.h"
#include "path.h"
#include "screen.h"
#include "sutil.h"
#include "update.h"

int form_field_sel = 0;
#define ENC_BUF_SIZE 8192  // work buffer of one encoded line
#define ENC_MAX 65535      // bytes of all encoded lines
#define BLOCK_BYTES 256

static std::string eval_name()
{
    RES r;
    int d = xpxa_eval(&r);
    (void)d;
    int t = RES_BASETYPE(r.type);
    if (t != VT_STRING && t != RSTRING)
        raise_error(ERR_BAD_NUMBER);
    return std::string(res_chars(&r), (size_t)r.v.s.len);
}

static std::string form_path(const std::string& fspec)
{
    char buf[FNAME_SZ];
    map_fname(buf, fspec.data(), fspec.size());
    return std::string(buf) + ".FORM";
}

// The INTEGER array operand.
static void eval_int_array(RES* r)
{
    xpxa_eval(r);
    if (!(r->type & ARRAY) || RES_BASETYPE(r->type) != VT_INTEGER)
        raise_error(ERR_INTEGER_EXPECTED);
}

static int32_t aget(const RES* a, int i) { return (int32_t)memory[a->v.a.data + i]; }
static void aset(const RES* a, int i, int32_t v) { memory[a->v.a.data + i] = (MEMTYPE)v; }

static int32_t round_block(int32_t bytes) { return (bytes + BLOCK_BYTES - 1) / BLOCK_BYTES * BLOCK_BYTES; }

static void put16(std::vector<uint8_t>& b, size_t at, uint32_t w)
{
    b[at] = (uint8_t)(w >> 8);
    b[at + 1] = (uint8_t)w;
}

// ---- encoding a screen line -----------------------------------------------------

// Appends the encoding of lp to out; the length before the end byte, or -1
// when it does not fit the work buffer.
int form_encode_line(const scr_line* lp, std::vector<uint8_t>& out)
{
    uint8_t buf[ENC_BUF_SIZE];
    int n = 0;
    bool over = false;
    auto put = [&](int b) {
        if (n >= ENC_BUF_SIZE)
            over = true;
        else
            buf[n++] = (uint8_t)b;
    };
    put(0xFC);
    put(0xFE);
    int field = 0, attr = 0;
    bool run = false;
    for (int i = 0; i < lp->l_used && !over; i++) {
        scr_cell c = lp->l_text[i];
        int ch = c & CELL_CHAR;
        int f = ((c & CF_OUTPUT) ? 1 : 0) | ((c & CF_INPUT) ? 2 : 0);
        int enh = (c & CA_MASK) >> 8;
        int set, stored;
        // Cells the format cannot hold keep what it can: a display-functions
        // or line-draw cell outside its stored range is written as a base-set
        // character, a cell in both sets as line-draw (as the screen shows
        // it), a base-set 0x80 to 0x9F as a blank.
        int cs = c & CS_MASK;
        if (cs == CS_MASK)
            cs = CS_LDRAW;
        if ((cs == CS_FNCS && (ch < 0xA0 || ch > 0xBF)) || (cs == CS_LDRAW && ch < 0xA0))
            cs = 0;
        if (cs == CS_FNCS) {
            set = 1;
            stored = ch - 0xA0;
        } else if (cs == CS_LDRAW) {
            set = 1;
            stored = ch - 0x80;
        } else if (ch < 0x80) {
            set = 0;
            stored = ch;
        } else if (ch >= 0xA0) {
            set = 2;
            stored = ch < 0xC0 ? ch - 0xA0 : ch - 0x60;
        } else {
            set = 3;
            stored = ' ';
        }
        if (f != field) {
            if (run)
                put(0xFC);
            run = false;
            put(0x84 + f);
            field = f;
        }
        int a = enh * 8 + set;
        if (a != attr) {
            if (run)
                put(0xFC);
            run = false;
            put(0x80 + a);
            attr = a;
        }
        if (!run)
            put(0xFD);
        run = true;
        put(stored);
    }
    if (run)
        put(0xFC);
    if (field)
        put(0x84);
    if (attr)
        put(0x80);
    put(0xFF);
    if (over)
        return -1;
    out.insert(out.end(), buf, buf + n);
    if (n & 1)
        out.push_back(0);
    return n - 1;
}

// ---- STORE FORM -------------------------------------------------------------------

int xstore_form(int)
{
    std::string path = form_path(eval_name());
    RES a;
    eval_int_array(&a);
    int32_t n = a.v.a.count;
    if (n < 7)
        return ERR_ARRAY_COUNT;
    int32_t a4 = aget(&a, 4), a5 = aget(&a, 5), a6 = aget(&a, 6);
    if (a4 < 6 || a4 * 2 != a5 + 6 || a6 < a5)
        return ERR_FORM_FIELDS;
    if (n < a6 + 1)
        return ERR_ARRAY_COUNT;
    if (n > 0xFFFF)
        return ERR_ARRAY_COUNT;  // N must fit its header word

    std::vector<uint8_t> enc;
    std::vector<uint32_t> ltab;
    for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp) {
        size_t off = enc.size();
        int len = form_encode_line(lp, enc);
        if (len < 0)
            return ERR_ENCODE_BUFFER;
        if (enc.size() > ENC_MAX)
            return ERR_SCREEN_BUFFER_SIZE;
        int rows = (lp->l_used + 79) / 80;
        ltab.push_back((uint32_t)(off / 2));
        ltab.push_back((uint32_t)len);
        ltab.push_back(((lp->l_flags & LF_PROTECTED) ? 0x8000u : 0) | (uint32_t)(rows < 1 ? 1 : rows));
    }
    if (ltab.size() > 0xFFFF)
        return ERR_SCREEN_BUFFER_SIZE;  // 3 x the line count must fit its header word

    // What the system fills in.
    aset(&a, 0, (int32_t)ltab.size());
    aset(&a, 1, (int32_t)(enc.size() / 2));
    aset(&a, 2, n);
    aset(&a, 3, 0);

    std::vector<uint8_t> out;
    try {
        size_t b1 = (size_t)round_block(2 * n), b2 = (size_t)round_block(2 * (int32_t)ltab.size()),
               b3 = (size_t)round_block((int32_t)enc.size());
        out.assign(b1 + b2 + b3, 0);
        for (int32_t i = 0; i < n; i++)
            put16(out, 2 * (size_t)i, (uint32_t)aget(&a, i));
        for (size_t i = 0; i < ltab.size(); i++)
            put16(out, b1 + 2 * i, ltab[i]);
        std::memcpy(out.data() + b1 + b2, enc.data(), enc.size());
    } catch (const std::bad_alloc&) {
        return ERR_MEMORY;
    }

    // Written beside the target and linked into place when complete: an
    // existing form file is never touched (ERR_DUPLICATE_FILE), and an interrupted write
    // leaves no partial form file.
    safe_file f;
    if (int rc = f.open(path.c_str(), 0, ERR_NO_ACCESS))
        return rc;
    if (std::fwrite(out.data(), 1, out.size(), f.fp) != out.size()) {
        int e = errno;
        f.abandon();
        return errno2err(e, ERR_MEDIUM_OVERFLOW);
    }
    return f.commit(0);
}

// ---- LOAD FORM --------------------------------------------------------------------

int xload_form(int)
{
    std::string path = form_path(eval_name());
    RES a;
    eval_int_array(&a);
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return ERR_FILE_UNDEFINED;
    form_file ff;
    int e = form_read_header(fp, &ff);
    if (!e && a.v.a.count < (int32_t)ff.hdr[2])
        e = ERR_ARRAY_COUNT;
    if (!e)
        e = form_read_blocks(fp, &ff);
    std::fclose(fp);
    if (!e) {
        for (int i = 0; i < 7; i++)
            aset(&a, i, ff.hdr[i]);
        int np = 2 * ff.in_count + ff.out_count;
        for (int i = 0; i < np; i++)
            aset(&a, 7 + i, ff.arr[7 + i]);
        for (int i = 0; i < ff.nlines && !e; i++)
            e = form_decode(&ff, i, i + 1, 0);
        scr_update_flush();
    }
    form_file_free(&ff);
    return e;
}

// ---- GET FORM, EXIT FORM, DELETE FORM, CLEAR FORM -----------------------------------

int xget_form(int)
{
    std::string name = eval_name();
    if (name.size() > 256)
        name.resize(256);
    name += ".FORM";
    int state = 0;
    char out[FNAME_SZ];
    struct stat st;
    while (path_find(out, name.c_str(), &state) == 0) {
        if (::stat(out, &st) == 0) {
            form_field_sel = 0;
            crthnd_forget_mode();
            return form_load(out);
        }
    }
    return ERR_FILE_UNDEFINED;
}

int xexit_form(int)
{
    form_release();
    return 0;
}

int xdelete_form(int)
{
    if (!form.active)
        return 0;
    int first = form_first_line();
    int count = form.line_count;
    form_release();
    mv_goto_line(first);
    for (int i = 0; i < count && curbp->b_dotp != curbp->b_linep; i++)
        ln_del_line();
    scr_update();
    return 0;
}

int xclear_form(int)
{
    form_clear_fields();
    form_field_sel = 0;
    return 0;
}

void tfnum_fn(RES* r)
{
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = form.active ? form.cur_field : 0;
    if (trace_level)
        std::fprintf(stderr, "TFNUM = %d\n", r->v.i);
}
