// Screen buffer and line records: the primitive edits at the cursor.
#include "screen.h"
#include "errcodes.h"

#include <cstdlib>
#include <cstring>

#include "kvassert.h"

// Keeps the screen text as a ring of line records closed by a textless header, and edits it at the
// cursor of curbp. Text enters through ln_put_text, which decodes the escapes and hands cell after
// cell to ln_put_char; that one pads up to the cursor, then picks the free edits ln_insert and
// ln_delete or, on a protected line, the in-place field edits. A growing line may move to a new
// record, so a pointer to the dot line must be read again from b_dotp after an insert. Edits widen
// the line's changed range and raise bits in w_flag for the screen update. curbp must be set
// before any edit.
scr_buffer* curbp = nullptr;
scr_buffer* main_bp = nullptr;
scr_callbacks scr_kernel = {};

int scr_cols = 80;
int scr_lines = 24;

// Ids start at 1. ln_alloc_copy takes none, so a line that is only reallocated keeps its identity
// for the update.
static int32_t line_id_counter = 0;

// Rounds up: at 80 columns 80 cells need 1 row and 81 need 2. An empty line still takes one row.
int scr_rows_for(int cells)
{
    int w = scr_cols > 0 ? scr_cols : 80;
    int r = (cells + w - 1) / w;
    return r < 1 ? 1 : r;
}

int scr_row_of(int offset) { return offset / (scr_cols > 0 ? scr_cols : 80); }
int scr_col_of(int offset) { return offset % (scr_cols > 0 ? scr_cols : 80); }

// Rounds up to a multiple of 16, so that small inserts seldom reallocate: 0 gives 16, 16 stays 16,
// 17 gives 32.
static int cap_for(int n)
{
    return n <= 0 ? 16 : (n + 15) & ~15;
}

// A bare record of n used cells; the caller sets id, flags and range.
static scr_line* raw_alloc(int n)
{
    // The limit is itself a multiple of 16, so the rounded capacity still fits l_size and a cell
    // index still fits the signed 16-bit change range.
    if (n < 0 || n > LINE_MAX_CELLS)
        return nullptr;
    int cap = cap_for(n);
    auto* lp = (scr_line*)std::malloc(sizeof(scr_line) + (size_t)cap * sizeof(scr_cell));
    if (!lp)
        return nullptr;
    lp->l_fp = lp->l_bp = lp;
    lp->l_size = (uint16_t)cap;
    lp->l_used = (uint16_t)n;
    return lp;
}

scr_line* ln_alloc(int n)
{
    scr_line* lp = raw_alloc(n);
    if (!lp)
        return nullptr;
    lp->l_id = ++line_id_counter;
    lp->l_flags = 0;
    lp->l_chg_lo = -1;
    lp->l_chg_hi = -1;
    return lp;
}

// Leaves id, flags and change range unset, and the cells too; ln_realloc fills in the first three
// from the old record.
scr_line* ln_alloc_copy(int n)
{
    return raw_alloc(n);
}

// An empty buffer is the header alone, linked to itself, with dot and window top both on it.
// calloc has already cleared the mode, offsets and window position.
scr_buffer* buf_create()
{
    auto* bp = (scr_buffer*)std::calloc(1, sizeof(scr_buffer));
    if (!bp)
        return nullptr;
    scr_line* hp = ln_alloc(0);
    if (!hp) {
        std::free(bp);
        return nullptr;
    }
    hp->l_fp = hp->l_bp = hp;
    bp->b_linep = bp->b_dotp = bp->w_linep = hp;
    bp->w_nrows = scr_lines;
    bp->w_flag = WF_HARD;
    return bp;
}

static void unlink_line(scr_line* lp)
{
    lp->l_bp->l_fp = lp->l_fp;
    lp->l_fp->l_bp = lp->l_bp;
}

// Links lp in front of before.
static void link_before(scr_line* lp, scr_line* before)
{
    lp->l_fp = before;
    lp->l_bp = before->l_bp;
    before->l_bp->l_fp = lp;
    before->l_bp = lp;
}

// Frees every line but the header, which is reused, so the buffer pointer stays valid. Dot and
// window top must go back to the header because their lines are gone. The mode and the window's
// size are kept.
int buf_clear(scr_buffer* bp)
{
    scr_line* hp = bp->b_linep;
    scr_line* lp = hp->l_fp;
    while (lp != hp) {
        scr_line* next = lp->l_fp;
        std::free(lp);
        lp = next;
    }
    hp->l_fp = hp->l_bp = hp;
    bp->b_dotp = bp->w_linep = hp;
    bp->b_doto = 0;
    bp->w_offset = 0;
    bp->w_flag |= WF_HARD;
    return 1;
}

// Moves the dot and the window top of curbp to the following line before freeing, so neither
// dangles; that may be the header. lp must therefore belong to curbp and must not be its header.
void ln_free(scr_line* lp)
{
    KV_ASSERT(lp != curbp->b_linep);
    if (curbp->b_dotp == lp) {
        curbp->b_dotp = lp->l_fp;
        curbp->b_doto = 0;
    }
    if (curbp->w_linep == lp) {
        curbp->w_linep = lp->l_fp;
        curbp->w_offset = 0;
    }
    unlink_line(lp);
    std::free(lp);
}

// Puts a record of n used cells in the place of lp in the ring, with the same id, flags and change
// range. The cells are not copied and lp is not freed: the caller still needs the old text, as
// ln_insert does, and must free lp afterwards. On failure the ring is unchanged.
scr_line* ln_realloc(scr_line* lp, int n)
{
    KV_ASSERT(lp != curbp->b_linep);
    scr_line* np = ln_alloc_copy(n);
    if (!np)
        return nullptr;
    np->l_id = lp->l_id;
    np->l_flags = lp->l_flags;
    np->l_chg_lo = lp->l_chg_lo;
    np->l_chg_hi = lp->l_chg_hi;
    np->l_fp = lp->l_fp;
    np->l_bp = lp->l_bp;
    lp->l_bp->l_fp = np;
    lp->l_fp->l_bp = np;
    if (curbp->b_dotp == lp)
        curbp->b_dotp = np;
    if (curbp->w_linep == lp)
        curbp->w_linep = np;
    return np;
}

// Keeps one range per line, the hull of all changes: 5..7 followed by 2..3 gives 2..7, with the
// untouched cell 4 included. A negative l_chg_lo means clean, so the first change sets both ends.
void ln_mark_changed(scr_line* lp, int lo, int hi)
{
    if (lo < 0)
        lo = 0;
    if (hi < lo)
        hi = lo;
    if (lp->l_chg_lo < 0) {
        lp->l_chg_lo = (int16_t)lo;
        lp->l_chg_hi = (int16_t)hi;
        return;
    }
    if (lo < lp->l_chg_lo)
        lp->l_chg_lo = (int16_t)lo;
    if (hi > lp->l_chg_hi)
        lp->l_chg_hi = (int16_t)hi;
}

// Pads the dot line with blanks up to `upto` cells without moving the
// cursor.
static int pad_to(int upto)
{
    scr_line* lp = curbp->b_dotp;
    int used = lp->l_used;
    if (upto <= used)
        return 1;
    // ln_insert writes at the cursor and moves it, so the cursor goes to the end of the text for
    // the call and back afterwards. On the header this creates a new line of blanks and makes it
    // the dot line.
    int keep = curbp->b_doto;
    curbp->b_doto = used;
    int ok = ln_insert(upto - used, ' ');
    curbp->b_doto = keep;
    return ok;
}

// Inserts n copies of c at the cursor and leaves the cursor behind them. Protection is not looked
// at here; ln_put_char sends protected lines elsewhere.
int ln_insert(int n, scr_cell c)
{
    if (n < 0)
        return 0;
    if (n == 0)
        return 1;
    scr_buffer* bp = curbp;
    bp->w_flag |= WF_EDIT;
    scr_line* lp = bp->b_dotp;
    // The header can't hold text, so inserting after the last line creates a line in front of it.
    // The cursor must be at 0 here; pad_to and ln_put_char see to that.
    if (lp == bp->b_linep) {
        KV_ASSERT(curbp->b_doto == 0);
        scr_line* np = ln_alloc(n);
        if (!np)
            return 0;
        for (int i = 0; i < n; i++)
            np->l_text[i] = c;
        link_before(np, lp);
        ln_mark_changed(np, 0, n - 1);
        bp->b_dotp = np;
        bp->b_doto = n;
        // The header was the first line shown, so without this the new line would lie above the
        // window.
        if (bp->w_linep == lp)
            bp->w_linep = np;
        bp->w_flag |= WF_HARD;
        return 1;
    }
    if (bp->b_doto > lp->l_used) {
        if (!pad_to(bp->b_doto))
            return 0;
        // Padding may have moved the line to a larger record, and the old pointer would then be
        // freed memory.
        lp = bp->b_dotp;
    }
    int used = lp->l_used;
    int doto = bp->b_doto < 0 ? 0 : bp->b_doto;
    if (used + n > LINE_MAX_CELLS)
        return 0;
    if (lp->l_size < used + n) {
        scr_line* np = ln_realloc(lp, used + n);
        if (!np)
            return 0;
        // Copies the text in two parts and leaves the gap of n cells between them. l_used is
        // already used + n, set when the record was allocated.
        std::memcpy(np->l_text, lp->l_text, (size_t)doto * sizeof(scr_cell));
        std::memcpy(np->l_text + doto + n, lp->l_text + doto, (size_t)(used - doto) * sizeof(scr_cell));
        std::free(lp);
        lp = np;
    } else {
        std::memmove(lp->l_text + doto + n, lp->l_text + doto, (size_t)(used - doto) * sizeof(scr_cell));
        lp->l_used = (uint16_t)(used + n);
    }
    for (int i = 0; i < n; i++)
        lp->l_text[doto + i] = c;
    bp->b_doto = doto + n;
    // All cells from the cursor on have shifted, so the range runs to the new end: 2 cells put at
    // offset 1 of a 4-cell line mark 1..5.
    ln_mark_changed(lp, doto, lp->l_used - 1);
    return 1;
}

// Length of the field run that starts at offset o of lp (0 when the cell
// there is no field cell).
static int field_run(scr_line* lp, int o)
{
    int k = o;
    while (k < lp->l_used && lp->l_text[k] >= CF_INPUT)
        k++;
    return k - o;
}

// Deletes up to n cells at the cursor. With nothing to delete, as on the header or past the text,
// it succeeds unchanged. A free line gets shorter; a protected line keeps its length and changes
// only inside the field run at the cursor, and outside a field the call is refused.
int ln_delete(int n)
{
    scr_buffer* bp = curbp;
    scr_line* lp = bp->b_dotp;
    int doto = bp->b_doto;
    int avail = lp->l_used - doto;
    if (avail < 0)
        avail = 0;
    int count = n < avail ? n : avail;
    if (count < 0)
        return 0;
    if (count == 0)
        return 1;
    bp->w_flag |= WF_EDIT;
    if (!(lp->l_flags & LF_PROTECTED)) {
        if (lp->l_flags & LF_MESSAGE)
            lp->l_flags = 0;
        // Marked before l_used shrinks, so that the cells vacated at the end are repainted too.
        ln_mark_changed(lp, doto, lp->l_used - 1);
        std::memmove(lp->l_text + doto, lp->l_text + doto + count,
                     (size_t)(lp->l_used - doto - count) * sizeof(scr_cell));
        lp->l_used = (uint16_t)(lp->l_used - count);
        return 1;
    }
    int run = field_run(lp, doto);
    if (run == 0)
        return 0;
    if (count > run)
        count = run;
    scr_cell* f = lp->l_text + doto;
    // Only character and set bits move left; enhancement and field bits stay with their cell.
    // Deleting 1 from the field "abcd" gives "bcd" and a blank.
    for (int i = 0; i + count < run; i++)
        f[i] = (scr_cell)((f[i] & ~CELL_SHIFT) | (f[i + count] & CELL_SHIFT));
    for (int i = run - count; i < run; i++)
        f[i] = (scr_cell)((f[i] & ~CELL_SHIFT) | ' ');
    ln_mark_changed(lp, doto, doto + run - 1);
    return 1;
}

int ln_field_insert(int n, scr_cell c)
{
    scr_buffer* bp = curbp;
    scr_line* lp = bp->b_dotp;
    int doto = bp->b_doto;
    if (n < 0 || doto < 0 || doto >= lp->l_used)
        return 0;
    int run = field_run(lp, doto);
    if (run == 0)
        return 0;
    if (n > run)
        n = run;
    bp->w_flag |= WF_EDIT;
    scr_cell* f = lp->l_text + doto;
    // The run's characters move right by n; each cell keeps its own
    // enhancement and field bits.
    for (int i = run - 1; i >= n; i--)
        f[i] = (scr_cell)((f[i] & CELL_KEEP) | (f[i - n] & CELL_SHIFT));
    for (int i = 0; i < n; i++)
        f[i] = (scr_cell)((f[i] & CELL_KEEP) | (c & CELL_SHIFT));
    bp->b_doto = doto + n;
    ln_mark_changed(lp, doto, doto + run - 1);
    return 1;
}

int ln_field_overwrite(int n, scr_cell c)
{
    scr_buffer* bp = curbp;
    scr_line* lp = bp->b_dotp;
    int doto = bp->b_doto;
    // Only existing cells are replaced; the line never grows here.
    if (n < 0 || doto < 0 || doto + n > lp->l_used)
        return 0;
    if (n == 0)
        return 1;
    bp->w_flag |= WF_EDIT;
    for (int i = 0; i < n; i++) {
        scr_cell& d = lp->l_text[doto + i];
        d = (scr_cell)((d & CELL_KEEP) | (c & CELL_SHIFT));
    }
    bp->b_doto = doto + n;
    ln_mark_changed(lp, doto, doto + n - 1);
    return 1;
}

// Puts one character at the cursor, inserting or replacing according to BM_INSERT, and moves the
// cursor on. Writing into a message line first makes it an ordinary line.
int ln_put_char(scr_cell c)
{
    scr_buffer* bp = curbp;
    scr_line* lp = bp->b_dotp;
    if (lp != bp->b_linep && (lp->l_flags & LF_MESSAGE))
        lp->l_flags = 0;
    if (bp->b_doto > lp->l_used) {
        // Past the end of the text (after the last line too): blanks up to
        // the cursor first.
        if (lp != bp->b_linep && (lp->l_flags & LF_PROTECTED))
            return 0;
        if (!pad_to(bp->b_doto))
            return 0;
        lp = bp->b_dotp;
    }
    if (lp != bp->b_linep && bp->b_doto < lp->l_used) {
        scr_cell old = lp->l_text[bp->b_doto];
        // The enhancement and field bits of the cell under the cursor win over those in c, in
        // insert mode too. The enhancement carried by c counts only at the end of the text.
        c = (scr_cell)((c & ~CELL_KEEP) | (old & CELL_KEEP));
    }
    if (lp != bp->b_linep && (lp->l_flags & LF_PROTECTED)) {
        if (bp->b_mode & BM_INSERT)
            return ln_field_insert(1, c);
        return ln_field_overwrite(1, c);
    }
    if (!(bp->b_mode & BM_INSERT) && lp != bp->b_linep && bp->b_doto < lp->l_used) {
        // Replacing on a free line is delete plus insert, which leaves the length as it was.
        if (!ln_delete(1))
            return 0;
    }
    return ln_insert(1, c);
}

int ln_set_attr(int set, scr_cell bits, int n)
{
    if (n < 1)
        return 0;
    scr_buffer* bp = curbp;
    // Enhancements may reach past the text, so blanks are added first to carry them. The dot line
    // is read only afterwards, as padding may replace it.
    if (!pad_to(bp->b_doto + n))
        return 0;
    scr_line* lp = bp->b_dotp;
    if (lp->l_flags & LF_MESSAGE)
        lp->l_flags = 0;
    for (int i = bp->b_doto; i < bp->b_doto + n; i++) {
        if (set)
            lp->l_text[i] = (scr_cell)(lp->l_text[i] | bits);
        else
            lp->l_text[i] = (scr_cell)(lp->l_text[i] & ~bits);
    }
    ln_mark_changed(lp, bp->b_doto, bp->b_doto + n - 1);
    bp->w_flag |= WF_EDIT;
    return 1;
}

// Adds an empty line in front of the dot line and moves there; from the header this appends at the
// end. If the dot line was the first one shown, the window starts at the new line so that it is
// visible.
int ln_new_line()
{
    scr_buffer* bp = curbp;
    scr_line* np = ln_alloc(0);
    if (!np)
        return 0;
    scr_line* dot = bp->b_dotp;
    link_before(np, dot);
    if (bp->w_linep == dot) {
        bp->w_linep = np;
        bp->w_offset = 0;
    }
    bp->b_dotp = np;
    bp->b_doto = 0;
    ln_mark_changed(np, 0, 0);
    bp->w_flag |= WF_HARD;
    return 1;
}

int ln_del_line()
{
    scr_buffer* bp = curbp;
    if (bp->b_dotp == bp->b_linep)
        return 1;
    ln_free(bp->b_dotp);
    bp->w_flag |= WF_HARD;
    return 1;
}

// Turns cells back into bytes, with an escape wherever set or enhancement changes, and closes what
// is still open at the end. An inverse A before a plain B gives 0x81 A 0x80 B. Returns the length,
// or -1 when size is too small; the closing NUL is written only if there is room for it.
int ln_get_text(char* buf, int size, int offset, int with_attr)
{
    scr_line* lp = curbp->b_dotp;
    int len = 0;
    int set = 0, enh = 0;
    auto put = [&](int b) {
        if (len >= size)
            return false;
        buf[len++] = (char)b;
        return true;
    };
    if (offset < 0)
        offset = 0;
    for (int i = offset; i < lp->l_used; i++) {
        scr_cell c = lp->l_text[i];
        int s = c & CS_MASK;
        if (s != set) {
            int b = s == CS_FNCS ? ESC_FNCS : s == CS_LDRAW ? ESC_LDRAW : ESC_BASE;
            // Both set bits at once is no valid set: shown as the line-draw set.
            if (s == CS_MASK)
                b = ESC_LDRAW;
            if (!put(b))
                return -1;
            set = s;
        }
        if (with_attr && (c & CA_MASK) != enh) {
            enh = c & CA_MASK;
            if (!put(ESC_ENH | (enh >> 8)))
                return -1;
        }
        if (!put(c & CELL_CHAR))
            return -1;
    }
    if (set && !put(ESC_BASE))
        return -1;
    if (with_attr && enh && !put(ESC_ENH))
        return -1;
    if (len < size)
        buf[len] = 0;
    return len;
}

int ln_put_text(const char* text)
{
    scr_buffer* bp = curbp;
    int enh = 0, set = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        unsigned b = *p;
        if (b == '\n') {
            bp->b_doto = 0;
            // A newline moves to the next line and doesn't split the current one. On the header a
            // line is made first, and the step after it leads back to the header.
            if (bp->b_dotp == bp->b_linep && !ln_new_line())
                return 0;
            bp->b_dotp = bp->b_dotp->l_fp;
            bp->b_doto = 0;
            bp->w_flag |= WF_MOVE;
            enh = set = 0;
            continue;
        }
        if (b >= 0x80 && b <= 0x8F) {
            enh = ((b & 1) ? CA_INVERSE : 0) | ((b & 2) ? CA_BLINK : 0) |
                  ((b & 4) ? CA_UNDERL : 0) | ((b & 8) ? CA_HALF : 0);
            continue;
        }
        if (b >= 0x90 && b <= 0x9F) {
            set = b == ESC_FNCS ? CS_FNCS : b == ESC_LDRAW ? CS_LDRAW : 0;
            continue;
        }
        scr_cell c;
        // Bytes 0x80 to 0x9F were taken as escapes above, so a set applies only to 0xA0 and up.
        // Control bytes become blanks.
        if (set && b >= 0x80)
            c = (scr_cell)(b | enh | set);
        else
            c = (scr_cell)((b < 32 ? ' ' : b) | enh);
        if (!ln_put_char(c))
            return 0;
    }
    return 1;
}
