// The forms engine: form state, loading a forms file into form mode,
// field navigation, clearing and release of the form.
//
// A forms file is outside input: every count, size and offset it gives is
// checked against what was read, and a damaged file ends the load with 999.

#include "formutil.h"
#include "errcodes.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "edit.h"
#include "kvassert.h"
#include "line.h"
#include "screen.h"
#include "update.h"
#include "globals.h"


// Turns a stored form into protected screen lines and lets callers step through its fields by
// position. Loading checks the header, reads three blocks, builds one field table from the
// position lists and only then decodes the lines, because decoding looks its markers up in that
// table and fills in the field lengths. Everything lives in the single global form, which counts
// as usable once active is set. The navigation wrappers all end in formutil, which moves the
// cursor and updates the list pointers. Form lines are found again by line id, so edits above the
// form do not upset positions.
form_state form;

#define BLOCK_BYTES 256

// Rounds up to whole blocks, since the file pads each part: 300 bytes become 512, 256 stay 256 and
// 0 stays 0.
static int32_t round_block(int32_t bytes) { return (bytes + BLOCK_BYTES - 1) / BLOCK_BYTES * BLOCK_BYTES; }

static uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// ---- reading a forms file -----------------------------------------------------

int form_read_header(FILE* fp, form_file* ff)
{
    // Clearing first leaves the block pointers null, so form_file_free can be called after
    // form_read_blocks fails halfway.
    std::memset(ff, 0, sizeof *ff);
    uint8_t b[14];
    if (std::fread(b, 1, sizeof b, fp) != sizeof b)
        return ERR_PROGRAM_FORMAT;
    for (int i = 0; i < 7; i++)
        ff->hdr[i] = be16(b + 2 * i);
    // The counts come from differences between header words. With word 4 = 8, word 5 = 10 and word
    // 6 = 11 there are 2 input fields and 1 output field, and the array needs 7 + 2 * 2 + 1 = 12
    // words: the header, the input list, the tab-order list and the output list. Word 2 must be at
    // least 7, which also keeps the later read of the array block from getting a negative size.
    ff->nlines = ff->hdr[0] / 3;
    ff->in_count = (int)ff->hdr[4] - 6;
    ff->out_count = (int)ff->hdr[6] - (int)ff->hdr[5];
    // The lists must lie inside the array the header describes.
    if (ff->hdr[0] % 3 || ff->hdr[2] < 7 || ff->in_count < 0 || ff->out_count < 0 ||
        7 + 2 * ff->in_count + ff->out_count > (int)ff->hdr[2])
        return ERR_PROGRAM_FORMAT;
    return 0;
}

static int read_exact(FILE* fp, void* buf, size_t n)
{
    return std::fread(buf, 1, n, fp) == n ? 0 : ERR_PROGRAM_FORMAT;
}

// Blocks follow each other in the stream, so they must be read in this order, padding included. On
// failure the blocks already allocated stay in ff, and the caller releases them with
// form_file_free.
int form_read_blocks(FILE* fp, form_file* ff)
{
    int32_t ab = round_block(2 * (int32_t)ff->hdr[2]);
    int32_t lb = round_block(2 * (int32_t)ff->hdr[0]);
    int32_t eb = round_block(2 * (int32_t)ff->hdr[1]);
    ff->arr_words = ab / 2;
    ff->ltab_words = lb / 2;
    ff->enc_bytes = eb;
    // The extra element keeps a block of size 0 from asking calloc for nothing, where a null
    // result would look like lack of memory.
    ff->arr = (uint16_t*)std::calloc((size_t)ab / 2 + 1, 2);
    ff->ltab = (uint16_t*)std::calloc((size_t)lb / 2 + 1, 2);
    ff->enc = (uint8_t*)std::calloc((size_t)eb + 1, 1);
    if (!ff->arr || !ff->ltab || !ff->enc)
        return ERR_MEMORY;
    std::vector<uint8_t> raw((size_t)(ab > lb ? ab : lb));
    // The header is the start of the array block and has already been consumed from the stream.
    // Its 7 words are copied in, and the read below takes only the remaining ab - 14 bytes.
    for (int i = 0; i < 7; i++)
        ff->arr[i] = ff->hdr[i];
    if (read_exact(fp, raw.data(), (size_t)ab - 14))
        return ERR_PROGRAM_FORMAT;
    for (int32_t i = 7; i < ab / 2; i++)
        ff->arr[i] = be16(raw.data() + 2 * (i - 7));
    if (read_exact(fp, raw.data(), (size_t)lb))
        return ERR_PROGRAM_FORMAT;
    for (int32_t i = 0; i < lb / 2; i++)
        ff->ltab[i] = be16(raw.data() + 2 * i);
    if (read_exact(fp, ff->enc, (size_t)eb))
        return ERR_PROGRAM_FORMAT;
    return 0;
}

void form_file_free(form_file* ff)
{
    std::free(ff->arr);
    std::free(ff->ltab);
    std::free(ff->enc);
    // Nulling the pointers makes a second call harmless.
    ff->arr = ff->ltab = nullptr;
    ff->enc = nullptr;
}

// ---- decoding one stored line ---------------------------------------------------

static form_field* find_field(int fline, int col)
{
    for (int i = 0; i < form.nfields; i++)
        if (form.fields[i].line == fline && form.fields[i].col == col)
            return &form.fields[i];
    return nullptr;
}

// Marker codes 0x85, 0x86 and 0x87 carry 1, 2 and 3 in their low two bits, the same values as
// FLD_OUTPUT, FLD_INPUT and both together. 0x84 gives 0 and ends a field.
static scr_cell marker_bits(int b)
{
    switch (b & 3) {
    case 1: return CF_OUTPUT;
    case 2: return CF_INPUT;
    case 3: return CF_INPUT | CF_OUTPUT;
    }
    return 0;
}

// Decodes len bytes at enc into a new line inserted at the dot.
static int decode_line(const uint8_t* enc, int len, int fline, int use_fields)
{
    if (len < 2 || enc[0] != 0xFC || enc[1] != 0xFE)
        return ERR_PROGRAM_FORMAT;
    // Cells are collected here first and the screen buffer is touched only after the whole line
    // has proved valid, so a damaged line inserts nothing.
    std::vector<scr_cell> cells;
    scr_cell fbits = 0, abits = 0;
    int set = 0;
    form_field* open = nullptr;
    int open_col = 0;
    bool ended = false;
    int i = 2;
    while (i < len && !ended) {
        int b = enc[i++];
        if (b == 0xFF) {
            ended = true;
        } else if (b >= 0x84 && b <= 0x87) {
            // Column, from 1, of the next cell to be stored. After 4 cells a marker opens a field
            // at column 5; if the next marker comes after 12 cells, col is 13 and the length
            // becomes 13 - 5 = 8. Any marker closes the open field, even one that opens another.
            int col = (int)cells.size() + 1;
            if (open) {
                open->len = (uint16_t)(col - open_col);
                open = nullptr;
            }
            if (b == 0x84) {
                fbits = 0;
            } else if (use_fields) {
                // The marker must agree with the field table. One at a position the table does not
                // list leaves the text plain, while one whose kind differs from the listed flags
                // rejects the line.
                form_field* f = find_field(fline, col);
                fbits = 0;
                if (f) {
                    if (f->flags != (b & 3))
                        return ERR_PROGRAM_FORMAT;
                    fbits = marker_bits(b);
                    open = f;
                    open_col = col;
                }
            } else {
                fbits = marker_bits(b);
            }
        } else if (b == 0xFD) {
            // A text run lasts until 0xFC. The attributes and character set chosen before it stay
            // in force for later runs too, until another control byte changes them.
            for (;;) {
                if (i >= len)
                    return ERR_PROGRAM_FORMAT;
                int c = enc[i++];
                if (c == 0xFC)
                    break;
                if (c >= 0xFD)
                    return ERR_PROGRAM_FORMAT;
                // Only what the writer can store: anything else is damage.
                scr_cell cell;
                switch (set) {
                case 0:
                    if (c >= 0x80)
                        return ERR_PROGRAM_FORMAT;
                    cell = (scr_cell)c;
                    break;
                case 1:
                    if (c >= 0x80)
                        return ERR_PROGRAM_FORMAT;
                    cell = c < 32 ? (scr_cell)(CS_FNCS | (0xA0 + c)) : (scr_cell)(CS_LDRAW | (0x80 + c));
                    break;
                case 2:
                    if ((c >= 32 && c < 0x60) || c >= 0xA0)
                        return ERR_PROGRAM_FORMAT;
                    // Two stored ranges join into one: 0 to 31 become 0xA0 to 0xBF, and 0x60 to
                    // 0x9F become 0xC0 to 0xFF. The gap between them is refused above.
                    cell = (scr_cell)(c < 32 ? 0xA0 + c : c + 0x60);
                    break;
                default:
                    cell = ' ';
                    break;
                }
                if (cells.size() >= LINE_MAX_CELLS)
                    return ERR_PROGRAM_FORMAT;
                cells.push_back((scr_cell)(cell | abits | fbits));
            }
        } else if (b >= 0x80) {
            // One byte sets both attributes and character set: 0x8A gives attribute bits 0x100 and
            // set 2. The marker range 0x84 to 0x87 was tested earlier and never gets here.
            abits = (scr_cell)(((b >> 3) & 0xF) << 8);
            set = b & 3;
        } else {
            return ERR_PROGRAM_FORMAT;
        }
    }
    if (!ended)
        return ERR_PROGRAM_FORMAT;
    // A field still open at the end of the line runs to its last cell.
    if (open)
        open->len = (uint16_t)((int)cells.size() + 1 - open_col);
    if (!ln_new_line())
        return ERR_MEMORY;
    scr_line* lp = curbp->b_dotp;
    int n = (int)cells.size();
    if (n > 0) {
        scr_line* np = ln_realloc(lp, n);
        if (!np)
            return ERR_MEMORY;
        // The resized line replaces the old one, which is freed here; lp must point at the new
        // line before anything below uses it.
        std::free(lp);
        lp = np;
        std::memcpy(lp->l_text, cells.data(), (size_t)n * sizeof(scr_cell));
        lp->l_used = (uint16_t)n;
        ln_mark_changed(lp, 0, n - 1);
    }
    lp->l_flags = LF_PROTECTED;
    curbp->w_flag |= WF_EDIT | WF_HARD;
    // Column 0 of the next line.
    curbp->b_dotp = lp->l_fp;
    curbp->b_doto = 0;
    return 0;
}

// Decodes a line handed over directly, without a line table. Markers are resolved against
// form.fields, so the field table has to be filled beforehand.
int form_parse(int fline, const uint8_t* enc, int len)
{
    return decode_line(enc, len, fline, 1);
}

int form_decode(const form_file* ff, int i, int fline, int use_fields)
{
    if (i < 0 || 3 * i + 2 >= ff->ltab_words)
        return ERR_PROGRAM_FORMAT;
    // Each line has three table words, of which the first is its offset in words: 5 means byte 10.
    // No length is taken from the table; the decoder gets all the remaining bytes and stops at the
    // 0xFF end code.
    int32_t off = 2 * (int32_t)ff->ltab[3 * i];
    if (off >= ff->enc_bytes)
        return ERR_PROGRAM_FORMAT;
    return decode_line(ff->enc + off, ff->enc_bytes - off, fline, use_fields);
}

// ---- loading --------------------------------------------------------------------

static void free_tables()
{
    std::free(form.fields);
    std::free(form.if_list);
    std::free(form.cf_list);
    std::free(form.of_list);
    // Zeroing the whole state also clears active, the counts and the pointers, so nothing can
    // reach the freed lists.
    std::memset(&form, 0, sizeof form);
}

int form_add_fields(int count, int32_t* list, const uint16_t* positions, int flag)
{
    for (int k = 0; k < count; k++) {
        int ln = positions[k] >> 8, col = positions[k] & 0xFF;
        int idx = -1;
        for (int i = 0; i < form.nfields; i++)
            if (form.fields[i].line == ln && form.fields[i].col == col) {
                idx = i;
                break;
            }
        if (idx < 0) {
            idx = form.nfields++;
            form.fields[idx] = form_field{0, (uint16_t)ln, (uint16_t)col, 0};
        }
        form.fields[idx].flags |= (uint16_t)flag;
        list[k] = idx + 1;
    }
    return 0;
}

// Searches the buffer for the stored line id and refreshes form.first_line. If the id is no longer
// found, the last known number is returned.
int form_first_line()
{
    int n = 1;
    for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_linep; lp = lp->l_fp, n++)
        if (lp->l_id == form.first_id) {
            form.first_line = n;
            return n;
        }
    return form.first_line;
}

static int load(FILE* fp)
{
    form_file ff;
    int e = form_read_header(fp, &ff);
    if (e)
        return e;
    int ni = ff.in_count, no = ff.out_count;
    // A damaged file may list tab-order positions that are no input field:
    // room for every position listed.
    form.fields = (form_field*)std::calloc((size_t)(2 * ni + no + 1), sizeof(form_field));
    form.if_list = (int32_t*)std::calloc((size_t)ni + 1, sizeof(int32_t));
    form.cf_list = (int32_t*)std::calloc((size_t)ni + 1, sizeof(int32_t));
    form.of_list = (int32_t*)std::calloc((size_t)no + 1, sizeof(int32_t));
    if (!form.fields || !form.if_list || !form.cf_list || !form.of_list)
        return ERR_MEMORY;
    e = form_read_blocks(fp, &ff);
    if (!e) {
        form.in_count = ni;
        form.out_count = no;
        // The tables must be complete before the first line is decoded. The input list and the
        // tab-order list name positions separately but share entries wherever the positions match.
        form_add_fields(ni, form.if_list, ff.arr + 7, FLD_INPUT);
        form_add_fields(ni, form.cf_list, ff.arr + 7 + ni, FLD_INPUT);
        form_add_fields(no, form.of_list, ff.arr + 7 + 2 * ni, FLD_OUTPUT);
        form.first_line = edit_dot_line_no();
        form.line_count = 0;
        for (int i = 0; i < ff.nlines && !e; i++) {
            scr_line* before = curbp->b_dotp;
            e = form_decode(&ff, i, i + 1, 1);
            if (!e) {
                if (i == 0)
                    form.first_id = before->l_bp->l_id;
                // Counted only after a successful decode, so a failed load unprotects exactly the
                // lines it inserted.
                form.line_count++;
            }
        }
    }
    form_file_free(&ff);
    return e;
}

// Makes the first n lines from line first plain again; the line after
// them.
static scr_line* unprotect_lines(int first, int n)
{
    scr_line* lp = curbp->b_linep->l_fp;
    for (int i = 1; i < first && lp != curbp->b_linep; i++)
        lp = lp->l_fp;
    for (int i = 0; i < n && lp != curbp->b_linep; i++, lp = lp->l_fp)
        lp->l_flags &= ~LF_PROTECTED;
    return lp;
}

// Ends form mode with the cursor where it is.
static void release_keep_dot()
{
    if (!form.active)
        return;
    scr_line* dot = curbp->b_dotp;
    int doto = curbp->b_doto, off = curbp->w_offset;
    scr_line* top = curbp->w_linep;
    // Has to come before free_tables, which wipes the line id and the count that locate the form.
    unprotect_lines(form_first_line(), form.line_count);
    curbp->w_flag |= WF_EDIT;
    free_tables();
    curbp->b_dotp = dot;
    curbp->b_doto = doto;
    curbp->w_linep = top;
    curbp->w_offset = off;
}

int form_load(const char* path)
{
    // The current form is released before the file is opened, so a missing file also ends form
    // mode.
    release_keep_dot();
    FILE* fp = std::fopen(path, "rb");
    if (!fp)
        return ERR_FILE_UNDEFINED;
    int e = form_load_stream(fp);
    std::fclose(fp);
    return e;
}

int form_load_stream(FILE* fp)
{
    release_keep_dot();
    int e = load(fp);
    if (e) {
        // The lines decoded so far stay as plain text.
        if (form.line_count)
            unprotect_lines(form.first_line, form.line_count);
        free_tables();
        return e;
    }
    form.active = 1;
    mv_goto_line(form.first_line);
    scr_update_flush();
    // Pointer 0 means no field has been used yet, so the first FU_NEXT gives position 1.
    form.if_ptr = form.cf_ptr = form.of_ptr = form.cur_field = 0;
    return 0;
}

// ---- navigation -----------------------------------------------------------------

static int dot_in_form()
{
    int first = form_first_line();
    int dot = edit_dot_line_no();
    return curbp->b_dotp != curbp->b_linep && dot >= first && dot < first + form.line_count;
}

static void cursor_to_field(const form_field* f)
{
    mv_goto_line(form_first_line() + f->line - 1);
    mv_column(f->col);
}

// A negative action releases the form, 0 asks whether the cursor is inside it, and the others pick
// a position in the chosen list and apply the mode bits. A request that fails returns before the
// cursor, the pointers or the current field change. Nothing wraps here; form_tab does that by its
// choice of action.
int formutil(int action, int kind, int mode, int n)
{
    if (action < 0) {
        release_keep_dot();
        return 0;
    }
    if (action == 0)
        return form.active && dot_in_form() ? 1 : 0;
    if (!form.active)
        return ERR_FORM_NOT_ACTIVE;
    int32_t* list;
    int32_t* ptr;
    int count;
    const char* name;
    switch (kind) {
    case FU_IF: list = form.if_list; ptr = &form.if_ptr; count = form.in_count; name = "IF"; break;
    case FU_CF: list = form.cf_list; ptr = &form.cf_ptr; count = form.in_count; name = "CF"; break;
    case FU_OF: list = form.of_list; ptr = &form.of_ptr; count = form.out_count; name = "OF"; break;
    default: KV_ASSERT(!"formutil: illegal type"); return ERR_FORM_NOT_ACTIVE;
    }
    KV_ASSERT((mode & ~(FU_CSR | FU_FPTR | FU_SETCF)) == 0);
    int fail = kind == FU_OF ? ERR_FORM_OUTPUT_END : ERR_FORM_INPUT_END;
    int a = 0;
    switch (action) {
    case FU_NEXT:
        a = *ptr + 1;
        if (a > count)
            return fail;
        break;
    case FU_PREV:
        a = *ptr - 1;
        if (a < 1)
            return fail;
        break;
    case FU_FIRST:
    case FU_LAST:
        if (count == 0)
            return fail;
        a = action == FU_FIRST ? 1 : count;
        break;
    case FU_CUR:
        // An unused pointer counts as position 1, which the check below still refuses when the
        // list is empty.
        a = *ptr ? *ptr : 1;
        if (a > count)
            return fail;
        break;
    case FU_GIVEN:
        // 0 is accepted and resets the pointer to none yet; with FU_CSR the cursor then goes to
        // the first field.
        if (n < 0 || n > count)
            return fail;
        a = n;
        break;
    case FU_ATCSR: {
        int first = form_first_line();
        int dot = edit_dot_line_no(), col = curbp->b_doto + 1;
        a = -1;
        for (int i = 0; i < count; i++) {
            const form_field* f = &form.fields[list[i] - 1];
            if (f->line + first - 1 == dot && f->col == col) {
                a = i;
                break;
            }
        }
        if (a < 0)
            return fail;
        break;
    }
    default:
        KV_ASSERT(!"formutil: illegal mode");
        return fail;
    }
    if ((mode & FU_CSR) && count > 0)
        cursor_to_field(&form.fields[list[(a ? a : 1) - 1] - 1]);
    if (mode & FU_FPTR) {
        *ptr = a;
        if (trace_level > 3)
            std::fprintf(stderr, "%sld = %d\n", name, a);
    }
    if (mode & FU_SETCF) {
        if (kind == FU_IF) {
            // Translates an input-order position into a tab-order one by looking for the same
            // field. With if_list 1, 2 and cf_list 2, 1, input field 1 gets current-field number
            // 2.
            int cfno = 0;
            if (a > 0) {
                while (cfno < form.in_count && form.cf_list[cfno] != list[a - 1])
                    cfno++;
                // A field missing from the tab order (a damaged file) has no
                // current-field number.
                cfno = cfno < form.in_count ? cfno + 1 : 0;
            }
            form.cf_ptr = form.cur_field = cfno;
            if (trace_level > 3)
                std::fprintf(stderr, "CFld = %d\n", cfno);
        } else {
            // For FU_CF this relies on FU_FPTR in the same call having just stored the new
            // position in cf_ptr.
            form.cur_field = form.cf_ptr;
        }
    }
    return 0;
}

int form_set_ifld(int n)
{
    if (!form.active)
        return ERR_FORM_NOT_ACTIVE;
    // 0 is refused here, although FU_GIVEN itself would take it as a reset.
    if (n < 1 || n > form.in_count)
        return ERR_FORM_INPUT_END;
    return formutil(FU_GIVEN, FU_IF, FU_CSR | FU_FPTR | FU_SETCF, n);
}

int form_goto_ifld(int n)
{
    if (!form.active)
        return ERR_FORM_NOT_ACTIVE;
    if (n < 0 || n > form.in_count || form.in_count == 0)
        return ERR_FORM_INPUT_END;
    // n counts in tab order, unlike in form_set_ifld, and 0 stands for the first field.
    return formutil(FU_GIVEN, FU_CF, FU_CSR | FU_FPTR | FU_SETCF, n ? n : 1);
}

int form_set_ofld(int n)
{
    if (!form.active)
        return ERR_FORM_NOT_ACTIVE;
    if (n < 1 || n > form.out_count)
        return ERR_FORM_OUTPUT_END;
    // Without FU_SETCF, choosing an output field leaves the current input field as it was.
    return formutil(FU_GIVEN, FU_OF, FU_CSR | FU_FPTR, n);
}

int form_input_at_cursor()
{
    if (!form.active)
        return 0;
    // Both values count from 1, like the field table. A field at column 5 with length 3 holds
    // columns 5 to 7 and also matches at 8, but only in the second pass, so a field starting at 8
    // takes precedence.
    int fl = edit_dot_line_no() - form_first_line() + 1, x = curbp->b_doto + 1;
    // Inside a field first, then just after one (a field typed full).
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < form.in_count; i++) {
            const form_field* f = &form.fields[form.cf_list[i] - 1];
            int end = f->col + f->len;
            if (f->line == fl && (f->flags & FLD_INPUT) && x >= f->col && (pass ? x == end : x < end))
                return i + 1;
        }
    return 0;
}

int form_tab(int kind, int forward)
{
    if (!form.active)
        return 0;
    int count = kind == FU_OF ? form.out_count : form.in_count;
    if (count == 0)
        return 0;
    if (kind == FU_OF) {
        int p = form.of_ptr;
        // With 3 fields, forward from 3 gives 1 and back from 1 gives 3. From 0, forward starts at
        // the first field and back at the last.
        int a = forward ? (p >= count ? 1 : p + 1) : (p <= 1 ? count : p - 1);
        formutil(FU_GIVEN, FU_OF, FU_CSR | FU_FPTR, a);
        return 1;
    }
    int action;
    // Without a current field, or at the end of the list, the move starts over from the other end,
    // so FU_NEXT and FU_PREV are not asked to step outside the list.
    if (forward)
        action = form.cur_field == 0 || form.cf_ptr >= count ? FU_FIRST : FU_NEXT;
    else
        action = form.cur_field == 0 || form.cf_ptr <= 1 ? FU_LAST : FU_PREV;
    formutil(action, FU_CF, FU_CSR | FU_FPTR | FU_SETCF, 0);
    return 1;
}

// ---- release and clearing -------------------------------------------------------

void form_release()
{
    if (!form.active)
        return;
    // The first line must be looked up while the form state still exists. Unlike release_keep_dot,
    // this release moves the cursor.
    int first = form_first_line();
    mv_goto_line(first);
    // The cursor goes down over the form lines: it ends below the form.
    curbp->b_dotp = unprotect_lines(first, form.line_count);
    curbp->b_doto = 0;
    curbp->w_flag |= WF_EDIT | WF_MOVE;
    free_tables();
}

void form_clear_fields()
{
    if (!form.active)
        return;
    int first = form_first_line();
    mv_goto_line(first);
    scr_line* lp = curbp->b_dotp;
    for (int i = 0; i < form.line_count && lp != curbp->b_linep; i++, lp = lp->l_fp) {
        int lo = -1, hi = -1;
        for (int k = 0; k < lp->l_used; k++)
            if (lp->l_text[k] & CF_MASK) {
                // Keeps the attribute and field bits and replaces the character, with its
                // character-set bits, by a blank, so the field stays visible and usable. Cells are
                // chosen by their field bits, so output fields are cleared too.
                lp->l_text[k] = (scr_cell)((lp->l_text[k] & (CA_MASK | CF_MASK)) | ' ');
                if (lo < 0)
                    lo = k;
                hi = k;
            }
        // One range from the first to the last cleared cell is reported, including any plain cells
        // in between.
        if (lo >= 0)
            ln_mark_changed(lp, lo, hi);
    }
    mv_goto_line(first);
    curbp->w_flag |= WF_HARD;
    scr_update();
    form.if_ptr = form.cf_ptr = form.of_ptr = form.cur_field = 0;
}
