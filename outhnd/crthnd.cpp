// CRT output handler.
//
// Writes the current request (out_req) into the current screen buffer.
// Statement output (flag 1) keeps the CRT width and the 20-column zones and
// honours form output fields; plain text (flag 0) goes where the cursor is.
// State kept between requests: the previous mode and flag (an item ended by
// ';' continues where it stopped, with its enhancement still on), the
// character-set and enhancement bits and the wrapped flag.
#include "crthnd.h"
#include "errcodes.h"

#include "jmpframe.h"
#include "kvassert.h"
#include "line.h"
#include "output.h"
#include "screen.h"
#include "formutil.h"
#include "console.h"
#include "globals.h"
#include "map.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int crthnd_width = 80;

static int prev_mode = OM_NEWLINE;
static int prev_flag = 0;
static scr_cell set_bits = 0;
static scr_cell enh_bits = 0;
static bool wrapped = false;
static jmp_frame* crt_frame;

void crthnd_reset()
{
    prev_mode = OM_NEWLINE;
    prev_flag = 0;
    set_bits = enh_bits = 0;
    wrapped = false;
}

void crthnd_forget_mode() { prev_mode = OM_NEWLINE; }

[[noreturn]] static void crt_fail(int e)
{
    jump_to(crt_frame, e);
}

static inline bool at_end() { return curbp->b_dotp == curbp->b_linep; }
static inline bool dot_protected() { return !at_end() && (curbp->b_dotp->l_flags & LF_PROTECTED); }
static inline bool continues(int mode) { return mode == OM_TEXT || mode == OM_SPA || mode == OM_TAB; }

// The forms engine (formutil.h): FU_NEXT on the output-field list moves
// the cursor and the list pointer to the next output field; FU_GIVEN with 0
// resets a list's pointer. Statement output follows the form while one is
// loaded, wherever the cursor stands: a CURSOR or an LDISP that left the
// form's lines does not send the next item over ordinary screen lines.

static inline bool form_active() { return form.active != 0; }
static inline bool form_has_output() { return form.active && form.out_count > 0; }

// ---- the standard-output mirror ------------------------------------------
//
// Without a terminal on standard output nobody sees the screen, so what this
// handler writes into it goes to standard output as well, one plain line
// (characters as the screen shows them, no attributes, LF) for each screen
// line it wrote: a line is written when the handler starts a new line or
// goes on writing on another one, and at exit. A session that sends output
// to STDOUT itself (PRINTER IS STDOUT and the like) gets no mirror beside it.

int crthnd_mirror_off = 0;

static std::vector<scr_cell> mirror_cells;   // the pending line, by column
static bool mirror_pending;                  // a line is pending
static int32_t mirror_id;                    // its screen line (lines move as they grow)

static bool mirror_on() { return !stdout_is_tty && !crthnd_mirror_off; }

static void put_utf8(std::string& out, uint32_t u)
{
    if (u < 0x80) {
        out += (char)u;
    } else if (u < 0x800) {
        out += (char)(0xC0 | (u >> 6));
        out += (char)(0x80 | (u & 0x3F));
    } else {
        out += (char)(0xE0 | (u >> 12));
        out += (char)(0x80 | ((u >> 6) & 0x3F));
        out += (char)(0x80 | (u & 0x3F));
    }
}

// The character of a glyph table entry in the terminal's character set.
static void put_glyph(std::string& out, int g)
{
    if (g & MAP_ALT) {
        // The terminal's line-drawing letters, as the characters they draw.
        static const char acs[] = "qxlkmjtuvwn";
        static const uint16_t box[] = {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518,
                                       0x251C, 0x2524, 0x2534, 0x252C, 0x253C};
        const char* p = std::strchr(acs, g & 0x7F);
        int ch = g & 0x7F;
        if (!p || !ch)
            out += '+';
        else if (con_term_utf8)
            put_utf8(out, box[p - acs]);
        else
            out += ch == 'q' ? '-' : ch == 'x' ? '|' : '+';
        return;
    }
    int b = g & 0xFF;
    if (b < 32) {
        out += ' ';
    } else if (b < 128 || !con_term_utf8) {
        out += (char)b;
    } else {
        uint32_t u = con_cp_unicode[b];
        put_utf8(out, u ? u : '?');
    }
}

static void put_cell(std::string& out, scr_cell c)
{
    if (c & CS_FNCS)
        put_glyph(out, map_fncs_out[c & 0x7F]);
    else if (c & CS_LDRAW)
        put_glyph(out, map_ldraw_out[c & 0x7F]);
    else
        put_glyph(out, map_base_out[c & CELL_CHAR]);
}

std::string crthnd_plain(const char* text, int len)
{
    std::string out;
    scr_cell set = 0;
    for (int i = 0; i < len; i++) {
        unsigned char b = (unsigned char)text[i];
        if (b >= 0x80 && b <= 0x8F)
            continue;
        if (b >= 0x90 && b <= 0x9F) {
            set = b == ESC_FNCS ? CS_FNCS : b == ESC_LDRAW ? CS_LDRAW : 0;
            continue;
        }
        put_cell(out, (scr_cell)(b | (b >= 0xA0 ? set : 0)));
    }
    return out;
}

bool crthnd_mirror_line(const char* text, int len)
{
    if (!mirror_on())
        return false;
    crthnd_mirror_flush();
    std::string out = crthnd_plain(text, len) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return true;
}

static void mirror_write_line()
{
    std::string out;
    for (scr_cell c : mirror_cells)
        put_cell(out, c);
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    mirror_cells.clear();
    mirror_pending = false;
}

void crthnd_mirror_flush()
{
    if (mirror_pending)
        mirror_write_line();
}

static void mirror_atexit() { crthnd_mirror_flush(); }

// Cell c was written at column col of the dot line.
static void mirror_put(scr_cell c, int col)
{
    if (!mirror_on())
        return;
    scr_line* lp = curbp->b_dotp;
    if (mirror_pending && mirror_id != lp->l_id)
        mirror_write_line();
    if (!mirror_pending) {
        static bool registered;
        if (!registered && std::atexit(mirror_atexit) == 0)
            registered = true;
        mirror_pending = true;
        mirror_id = lp->l_id;
    }
    size_t at = (size_t)col;
    if (mirror_cells.size() <= at)
        mirror_cells.resize(at + 1, ' ');
    mirror_cells[at] = c;
}

// The rest of the line from the cursor is cleared.
static void mirror_clear_to_eol()
{
    if (mirror_pending && mirror_id == curbp->b_dotp->l_id && (size_t)curbp->b_doto < mirror_cells.size())
        mirror_cells.resize((size_t)curbp->b_doto);
}

// The handler ends the line it writes on: the pending line goes out, or an
// empty one when nothing was written on it.
static void mirror_end_line()
{
    if (!mirror_on())
        return;
    if (!mirror_pending) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    mirror_write_line();
}

static void new_line()
{
    mirror_end_line();
    mv_bol();
    if (!mv_next_line())
        crt_fail(ERR_MEMORY);
    out_count_line(CRT);
}

// Cell at the cursor, 0 past the end of the text.
static inline scr_cell cur_cell()
{
    scr_line* lp = curbp->b_dotp;
    if (at_end() || curbp->b_doto >= lp->l_used)
        return 0;
    return lp->l_text[curbp->b_doto];
}

// On a protected line: unless the cursor is on an output-field cell, finds
// the next one along this and the following protected lines.
static void to_output_field()
{
    if (cur_cell() & CF_OUTPUT)
        return;
    while (dot_protected()) {
        scr_line* lp = curbp->b_dotp;
        for (int i = curbp->b_doto; i < lp->l_used; i++)
            if (lp->l_text[i] & CF_OUTPUT) {
                curbp->b_doto = i;
                curbp->w_flag |= WF_MOVE;
                return;
            }
        mv_bol();
        if (!mv_next_line())
            crt_fail(ERR_MEMORY);
    }
}

// Consecutive output-field cells from the cursor.
static int field_len()
{
    scr_line* lp = curbp->b_dotp;
    int n = 0;
    for (int i = curbp->b_doto; i < lp->l_used && (lp->l_text[i] & CF_OUTPUT); i++)
        n++;
    return n;
}

static void crthnd_putc(scr_cell c, int flag)
{
    if (dot_protected()) {
        if (!(cur_cell() & CF_OUTPUT))
            crt_fail(ERR_OUTPUT_FIELD);
    } else {
        int o = curbp->b_doto;
        if (flag == 1 && crthnd_width != -1 && o != 0 && !at_end() &&
            o == curbp->b_dotp->l_used && o % crthnd_width == 0)
            new_line();
        if (at_end() && curbp->b_doto > 0) {
            // Past the last line at a column: the line is made first.
            o = curbp->b_doto;
            if (!ln_new_line())
                crt_fail(ERR_MEMORY);
            curbp->b_doto = o;
        }
    }
    int col = curbp->b_doto;
    if (!ln_put_char(c))
        crt_fail(ERR_MEMORY);
    // After the put: at the end of the buffer the put makes the line.
    mirror_put(c, col);
    wrapped = false;
}

// Blanks the rest of the output field from the cursor, keeping each cell's
// field and enhancement bits.
static void blank_field_rest()
{
    scr_line* lp = curbp->b_dotp;
    int o = curbp->b_doto, i = o;
    for (; i < lp->l_used && (lp->l_text[i] & CF_OUTPUT); i++)
        lp->l_text[i] = (scr_cell)((lp->l_text[i] & CELL_KEEP) | ' ');
    if (i > o) {
        ln_mark_changed(lp, o, i - 1);
        curbp->w_flag |= WF_EDIT;
    }
}

// Line end on a protected line: after text the field's rest is blanked,
// without text the cursor moves past the field.
static void field_end(bool had_text)
{
    if (had_text) {
        blank_field_rest();
        return;
    }
    int n = field_len();
    curbp->b_doto += n > 0 ? n - 1 : 0;
    mv_right(1);
}

static void zone_pad(int flag)
{
    while (curbp->b_doto % 20 != 0 &&
           !(flag == 1 && crthnd_width != -1 && curbp->b_doto >= crthnd_width))
        crthnd_putc(' ', flag);
}

static void crt_request()
{
    const unsigned char* p = (const unsigned char*)out_req.data;
    int len = out_req.len;
    int mode = out_req.mode;
    int flag = out_req.flag;
    bool msg = out_req.message != 0;
    KV_ASSERT(mode >= OM_NEWLINE && mode <= OM_TAB);

    wrapped = false;

    // Plain text goes below a form; a message gets a line of its own.
    if (flag == 0) {
        while (dot_protected()) {
            mv_bol();
            if (!mv_next_line())
                crt_fail(ERR_MEMORY);
            out_count_line(CRT);
        }
        if (msg && !edit_ins_line())
            crt_fail(ERR_MEMORY);
    }

    bool positions = flag == 1 && !(mode >= OM_CR && mode <= OM_TAB);
    if (positions && !(prev_flag == 1 && continues(prev_mode))) {
        set_bits = enh_bits = 0;
        if (form_has_output()) {
            int e = formutil(FU_NEXT, FU_OF, FU_CSR | FU_FPTR, 0);
            if (e)
                crt_fail(e);
        } else if (dot_protected()) {
            to_output_field();
        } else {
            while (crthnd_width != -1 && curbp->b_doto >= crthnd_width) {
                new_line();
                wrapped = true;
                if (dot_protected()) {
                    to_output_field();
                    break;
                }
            }
        }
    }

    if (positions && out_req.wrap == 1 && len > 0 && mode != OM_SPA) {
        if (dot_protected()) {
            int room = field_len();
            if (len > room && p[len - 1] == ' ')
                len--;
            if (len > room && p[0] == ' ') {
                p++;
                len--;
            }
            if (len > room) {
                scr_line* lp = curbp->b_dotp;
                for (int i = curbp->b_doto; i < curbp->b_doto + room; i++)
                    lp->l_text[i] = (scr_cell)((lp->l_text[i] & CELL_KEEP) | '*');
                if (room > 0)
                    ln_mark_changed(lp, curbp->b_doto, curbp->b_doto + room - 1);
                curbp->w_flag |= WF_EDIT;
                crt_fail(ERR_OUTPUT_FIELD);
            }
        } else if (crthnd_width != -1 && curbp->b_doto > 0 &&
                   curbp->b_doto + len >= crthnd_width) {
            new_line();
            wrapped = true;
        }
    }

    if (!continues(prev_mode))
        set_bits = enh_bits = 0;

    bool had_text = len > 0 && mode != OM_SPA && mode != OM_TAB;
    if (had_text) {
        if (flag == 0) {
            edit_clear_to_eol();
            mirror_clear_to_eol();
        }
        for (int i = 0; i < len; i++) {
            unsigned char b = p[i];
            if (b >= 0x80 && b <= 0x8F) {
                enh_bits = (scr_cell)(((b & 1) ? CA_INVERSE : 0) | ((b & 2) ? CA_BLINK : 0) |
                                      ((b & 4) ? CA_UNDERL : 0) | ((b & 8) ? CA_HALF : 0));
            } else if (b >= 0x90 && b <= 0x9F) {
                set_bits = b == ESC_FNCS ? CS_FNCS : b == ESC_LDRAW ? CS_LDRAW : 0;
            } else if (b >= 0xA0 && set_bits) {
                if (set_bits == CS_FNCS && flag == 1) {
                    if (!dspctrl(b & 0x7F))
                        break;
                } else {
                    crthnd_putc((scr_cell)(b | enh_bits | set_bits), flag);
                }
            } else {
                crthnd_putc((scr_cell)(b | enh_bits), flag);
            }
        }
    }

    prev_mode = mode;
    prev_flag = flag;
    switch (mode) {
    case OM_NEWLINE:
        if (flag == 0) {
            if (msg && !at_end())
                curbp->b_dotp->l_flags = LF_MESSAGE;
            new_line();
        } else if (dot_protected()) {
            field_end(had_text);
        } else {
            if (had_text)
                zone_pad(flag);
            if (!wrapped)
                new_line();
        }
        break;
    case OM_ZONE:
        if (dot_protected()) {
            field_end(had_text);
        } else if (had_text) {
            zone_pad(flag);
        } else {
            int next = (curbp->b_doto / 20 + 1) * 20;
            if (flag == 1 && crthnd_width != -1 && next >= crthnd_width) {
                new_line();
                wrapped = true;
            } else {
                if (next > LINE_MAX_CELLS)
                    crt_fail(ERR_MEMORY);  // past the longest line the buffer holds
                curbp->b_doto = next;
                curbp->w_flag |= WF_MOVE;
            }
        }
        break;
    case OM_TEXT:
        if (msg && !at_end())
            curbp->b_dotp->l_flags = LF_MESSAGE;
        break;
    case OM_SPA:
        if (dot_protected()) {
            for (int i = 0; i < len; i++)
                crthnd_putc(' ', flag);
        } else {
            int n = len;
            if (flag == 1 && crthnd_width != -1) {
                int left = crthnd_width - curbp->b_doto;
                if (left <= 0) {
                    new_line();
                    break;
                }
                if (n > left)
                    n = left;
            }
            for (int i = 0; i < n; i++)
                crthnd_putc(' ', flag);
        }
        break;
    case OM_CR:
        mv_bol();
        break;
    case OM_LF:
        crthnd_mirror_flush();
        if (!mv_next_line())
            crt_fail(ERR_MEMORY);
        out_count_line(CRT);
        break;
    case OM_FF:
        crthnd_mirror_flush();
        if (form_active()) {
            formutil(FU_GIVEN, FU_IF, FU_FPTR, 0);
            formutil(FU_GIVEN, FU_CF, FU_FPTR, 0);
            formutil(FU_GIVEN, FU_OF, FU_FPTR, 0);
            curbp->b_dotp = curbp->w_linep;
            curbp->b_doto = 0;
            curbp->w_flag |= WF_MOVE;
        } else if (!mv_next_page()) {
            crt_fail(ERR_MEMORY);
        }
        break;
    case OM_TAB: {
        int n = len;
        if (n <= 0 || (flag == 1 && form_active()))
            break;
        if (flag == 1 && crthnd_width != -1) {
            n %= crthnd_width;
            if (n == 0)
                n = crthnd_width;
        }
        if (curbp->b_doto + 1 > n) {
            new_line();
            prev_mode = OM_NEWLINE;
        }
        if (!mv_column(n))
            crt_fail(ERR_MEMORY);
        break;
    }
    }
}

// Before the screen is set up there is no buffer to write into: the text
// goes to the standard output as lines, so nothing shown that early is lost.
static int crt_no_screen()
{
    int mode = out_req.mode;
    if (out_req.len > 0 && mode != OM_SPA && mode != OM_TAB)
        std::fwrite(out_req.data, 1, out_req.len, stdout);
    if (mode == OM_NEWLINE || mode == OM_LF)
        std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

int crthnd()
{
    if (!curbp)
        return crt_no_screen();
    jmp_frame f("crthnd");
    jmp_save keep(crt_frame, &f);
    return frame_run(f, crt_request);
}
