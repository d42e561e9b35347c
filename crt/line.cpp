// Cursor movement, clearing and display functions.
//
// Every operation works on curbp at its dot line and offset. The end marker
// (the header line of the ring) stands after the last line; moving onto it
// is allowed, and operations that need a real line append one first.
#include "line.h"

#include "edit.h"
#include "formutil.h"
#include "screen.h"
#include "globals.h"

#include <cstdio>


// Moves the dot of the current screen buffer, clears text at it and maps display function codes
// onto these operations. dspctrl calls the mv_ and edit_ functions, which set b_dotp and b_doto
// directly and leave making and deleting lines to the ln_ functions. The lines form a ring closed
// by the header b_linep, so a walk in either direction ends when it meets that header. Nothing is
// painted here: changes are noted as bits in w_flag, with w_force as a scroll hint. The offset may
// lie past the line's text, so code that reads cells checks l_used first.
static inline bool at_end() { return curbp->b_dotp == curbp->b_linep; }
static inline bool protected_dot() { return !at_end() && (curbp->b_dotp->l_flags & LF_PROTECTED); }
// The fallback keeps the divisor above zero for the / and % steps in mv_right, mv_up and mv_down
// when scr_cols is 0 or less.
static inline int width() { return scr_cols > 0 ? scr_cols : 80; }

static void moved() { curbp->w_flag |= WF_MOVE; }

// Past the last line at a column other than 0 a line is made first, since
// cells can only be put on a real line there.
static int put_cell(scr_cell c)
{
    if (at_end() && curbp->b_doto > 0) {
        int o = curbp->b_doto;
        if (!ln_new_line())
            return 0;
        // ln_new_line makes the new line the dot line; the offset is put back because the cell
        // belongs in the column where the cursor stood on the marker.
        curbp->b_doto = o;
    }
    return ln_put_char(c);
}

int mv_bol()
{
    curbp->b_doto = 0;
    moved();
    return 1;
}

int mv_eol()
{
    curbp->b_doto = at_end() ? 0 : curbp->b_dotp->l_used;
    moved();
    return 1;
}

int mv_next_line()
{
    if (at_end()) {
        int o = curbp->b_doto;
        if (!ln_new_line())
            return 0;
        // The dot goes back from the appended line to the marker, so the cursor ends up below the
        // new line, in the column it had before.
        curbp->b_dotp = curbp->b_linep;
        curbp->b_doto = o;
    } else {
        curbp->b_dotp = curbp->b_dotp->l_fp;
    }
    moved();
    return 1;
}

// Fails on the first line, whose l_bp is the header, and in an empty buffer, where the header
// links to itself. From the marker it reaches the last line. The offset is kept even if the line
// reached is shorter.
int mv_prev_line()
{
    scr_line* bp = curbp->b_dotp->l_bp;
    if (bp == curbp->b_linep)
        return 0;
    curbp->b_dotp = bp;
    moved();
    return 1;
}

int mv_column(int n)
{
    if (n < 1)
        return 0;
    // Column 1 is allowed on the marker itself; a column further right needs a real line, which
    // then becomes the dot line.
    if (at_end() && n > 1 && !ln_new_line())
        return 0;
    curbp->b_doto = n - 1;
    moved();
    return 1;
}

int mv_left(int n)
{
    if (n < 0)
        return mv_right(-n);
    while (n-- > 0) {
        if (curbp->b_doto > 0) {
            curbp->b_doto--;
        } else {
            if (!mv_prev_line())
                return 0;
            int used = curbp->b_dotp->l_used;
            int rows = scr_rows_for(used);
            // Stepping left from offset 0 lands on the last cell of the previous line's last
            // screen row, not on its last character. With width 80 and a line taking two rows, the
            // offset becomes 2 * 80 - 1 = 159.
            curbp->b_doto = rows * width() - 1;
        }
    }
    moved();
    return 1;
}

int mv_right(int n)
{
    if (n < 0)
        return mv_left(-n);
    while (n-- > 0) {
        int o = curbp->b_doto + 1;
        int used = at_end() ? 0 : curbp->b_dotp->l_used;
        // A step stays on the line unless it reaches a row boundary with no text beyond it. With
        // width 80, going from 79 to 80 stays on the line if l_used is 81, but moves to column 0
        // of the next line if l_used is 80.
        if (o % width() != 0 || o < used) {
            curbp->b_doto = o;
        } else {
            curbp->b_doto = 0;
            if (!mv_next_line())
                return 0;
        }
    }
    moved();
    return 1;
}

int mv_next_page()
{
    scr_buffer* bp = curbp;
    scr_line* lp = bp->w_linep;
    int rows = 0;
    // Only the top line can start part way in, at w_offset, so only its hidden cells are left out
    // of the row count; first is 0 for the lines after it.
    int first = bp->w_offset;
    while (rows < bp->w_nrows) {
        if (lp == bp->b_linep) {
            // Append lines at the end until the page is full.
            bp->b_dotp = lp;
            bp->b_doto = 0;
            if (!ln_new_line())
                return 0;
            lp = bp->b_dotp;
        }
        int used = lp->l_used - first;
        rows += scr_rows_for(used < 0 ? 0 : used);
        first = 0;
        lp = lp->l_fp;
    }
    bp->w_linep = lp;
    bp->w_offset = 0;
    bp->b_dotp = lp;
    bp->b_doto = 0;
    bp->w_flag |= WF_HARD;
    return 1;
}

int mv_home_disp()
{
    curbp->b_dotp = curbp->b_linep->l_fp;
    curbp->b_doto = 0;
    moved();
    return 1;
}

// Counts from the first line on, so the cost grows with the buffer. On the marker the result is
// the number of lines plus one, and 1 in an empty buffer.
int edit_dot_line_no()
{
    int n = 1;
    for (scr_line* lp = curbp->b_linep->l_fp; lp != curbp->b_dotp && lp != curbp->b_linep; lp = lp->l_fp)
        n++;
    return n;
}

int mv_goto_line(int n)
{
    if (n < 1)
        return 0;
    int old = edit_dot_line_no();
    scr_line* lp = curbp->b_linep->l_fp;
    for (int i = 1; i <= n; i++) {
        if (lp == curbp->b_linep) {
            // Past the last line: line i is appended.
            curbp->b_dotp = curbp->b_linep;
            if (!ln_new_line())
                return 0;
            lp = curbp->b_dotp;
        }
        if (i < n)
            lp = lp->l_fp;
    }
    curbp->b_dotp = lp;
    curbp->b_doto = 0;
    // The line goes to the window's top when it lies before the old dot
    // line (or is the first), else the cursor row goes to the bottom.
    curbp->w_force = (n < old || n == 1) ? -curbp->w_nrows : curbp->w_nrows;
    curbp->w_flag |= WF_MOVE | WF_HARD;
    return 1;
}

int mv_up()
{
    int w = width();
    int o = curbp->b_doto;
    if (o >= w) {
        curbp->b_doto = o - w;
    } else {
        if (!mv_prev_line())
            return 0;
        int rows = scr_rows_for(curbp->b_dotp->l_used);
        // The cursor keeps its column and enters the previous line at its last row. With width 80,
        // offset 5 and a line of three rows above, the new offset is 2 * 80 + 5 = 165.
        curbp->b_doto = (rows - 1) * w + o % w;
    }
    curbp->w_force = -curbp->w_nrows;
    curbp->w_flag |= WF_MOVE;
    return 1;
}

int mv_down()
{
    int w = width();
    int o = curbp->b_doto;
    int used = at_end() ? 0 : curbp->b_dotp->l_used;
    // Goes down inside the line while it has another row. With width 80 and a line of two rows,
    // offset 5 becomes 85; from 85 the next line is entered at 85 % 80 = 5.
    if (!at_end() && o / w + 1 < scr_rows_for(used)) {
        curbp->b_doto = o + w;
    } else {
        if (!mv_next_line())
            return 0;
        curbp->b_doto = o % w;
    }
    curbp->w_force = curbp->w_nrows;
    curbp->w_flag |= WF_MOVE;
    return 1;
}

int mv_prev_page()
{
    scr_buffer* bp = curbp;
    scr_line* lp = bp->w_linep;
    int rows = 0;
    // Walks back until the lines passed fill the window or the first line is reached. Already at
    // the first line, the top stays there, the dot goes to it and the call still succeeds; only an
    // empty buffer fails.
    while (rows < bp->w_nrows) {
        scr_line* prev = lp->l_bp;
        if (prev == bp->b_linep)
            break;
        lp = prev;
        rows += scr_rows_for(lp->l_used);
    }
    if (lp == bp->b_linep)
        return 0;
    bp->w_linep = lp;
    bp->w_offset = 0;
    bp->b_dotp = lp;
    bp->b_doto = 0;
    bp->w_flag |= WF_MOVE | WF_HARD;
    return 1;
}

int mv_end_disp()
{
    scr_buffer* bp = curbp;
    for (scr_line* lp = bp->b_linep->l_bp; lp != bp->b_linep; lp = lp->l_bp) {
        // Scans backwards, so the first hit is the last non-blank cell. CELL_CHAR masks off the
        // other bits, so a blank with attributes still counts as blank; if nothing is found, the
        // dot goes to the marker.
        for (int i = lp->l_used - 1; i >= 0; i--)
            if ((lp->l_text[i] & CELL_CHAR) != ' ') {
                bp->b_dotp = lp;
                bp->b_doto = i + 1;
                bp->w_flag |= WF_MOVE | WF_HARD;
                return 1;
            }
    }
    bp->b_dotp = bp->b_linep;
    bp->b_doto = 0;
    bp->w_flag |= WF_MOVE | WF_HARD;
    return 1;
}

int mv_home_page()
{
    curbp->b_dotp = curbp->w_linep;
    curbp->b_doto = curbp->w_offset;
    curbp->w_flag |= WF_MOVE | WF_HARD;
    return 1;
}

int edit_ins_line()
{
    if (protected_dot())
        return 0;
    // Insert mode ends only after the protection check, so a refused call leaves the mode as it
    // was.
    curbp->b_mode &= ~BM_INSERT;
    return ln_new_line();
}

int edit_del_line()
{
    if (protected_dot())
        return 0;
    curbp->b_mode &= ~BM_INSERT;
    return ln_del_line();
}

int edit_del_char()
{
    // Nothing under the cursor to delete counts as success, so dspctrl does not report a failure
    // past the end of the text.
    if (at_end() || curbp->b_doto >= curbp->b_dotp->l_used)
        return 1;
    return ln_delete(1);
}

// Clears the field cells from offset o to the end of that field.
static void clear_field_from(scr_line* lp, int o)
{
    int i = o;
    // The run ends at the first cell with neither field bit, so two fields that touch are cleared
    // as one. Each cell keeps its CELL_KEEP bits and only the rest becomes a blank.
    while (i < lp->l_used && (lp->l_text[i] & (CF_INPUT | CF_OUTPUT))) {
        lp->l_text[i] = (scr_cell)((lp->l_text[i] & CELL_KEEP) | ' ');
        i++;
    }
    if (i > o) {
        ln_mark_changed(lp, o, i - 1);
        curbp->w_flag |= WF_EDIT;
    }
}

int edit_clear_to_eol()
{
    if (at_end())
        return 1;
    scr_line* lp = curbp->b_dotp;
    int o = curbp->b_doto;
    if (o >= lp->l_used)
        return 1;
    // On a protected line the cells are blanked in place and only from inside a field, so the
    // layout keeps its length. Other lines are cut off at the cursor.
    if (lp->l_flags & LF_PROTECTED) {
        if (lp->l_text[o] & (CF_INPUT | CF_OUTPUT))
            clear_field_from(lp, o);
        return 1;
    }
    return ln_delete(lp->l_used - o);
}

int edit_clear_line()
{
    if (at_end())
        return 1;
    scr_line* lp = curbp->b_dotp;
    if (lp->l_flags & LF_PROTECTED) {
        int o = curbp->b_doto;
        // Looks at the cell before the offset to find the start of the field, so a cursor just
        // behind a field clears that field too: with a field at 10 to 19 and offset 20, o goes
        // back to 10. The test against l_used keeps the read inside the text.
        while (o > 0 && o <= lp->l_used && (lp->l_text[o - 1] & (CF_INPUT | CF_OUTPUT)))
            o--;
        if (o < lp->l_used)
            clear_field_from(lp, o);
        return 1;
    }
    curbp->b_doto = 0;
    return ln_delete(lp->l_used);
}

int edit_clear_to_end()
{
    if (!edit_clear_to_eol())
        return 0;
    scr_line* keep = curbp->b_dotp;
    int o = curbp->b_doto;
    scr_line* lp = at_end() ? keep : keep->l_fp;
    while (lp != curbp->b_linep) {
        // The successor is fetched first because ln_del_line may remove lp. That call works on the
        // dot line, which is why the dot is moved along and put back after the loop.
        scr_line* next = lp->l_fp;
        curbp->b_dotp = lp;
        curbp->b_doto = 0;
        if (lp->l_flags & LF_PROTECTED) {
            for (int i = 0; i < lp->l_used; i++)
                if (lp->l_text[i] & (CF_INPUT | CF_OUTPUT)) {
                    clear_field_from(lp, i);
                    break;
                }
        } else {
            ln_del_line();
        }
        lp = next;
    }
    curbp->b_dotp = keep;
    curbp->b_doto = o;
    curbp->w_flag |= WF_HARD;
    return 1;
}

// Indexed by code - 32, so the order must match the cases in dspctrl: code 48 is index 16, "Up",
// and runs mv_up.
static const char* const dsp_names[32] = {
    "",         "EXECUTE",  "Return",   "E_ ?????", "Set_Tab",  "Clr_Disp", "EndDisp",  "Clr_Tab",
    "Bckspace", "Tab -->",  "LF",       "Tab <--",  "CR",       "CR+",      "HomePage", "HomeDisp",
    "Up",       "Down",     "PrevPage", "NextPage", "<---",     "--->",     "<<--",     "-->>",
    "Clr_Line", "Clr_Di->", "Clr_Li->", "->EndLin", "Del_Char", "Del_Line", "Ins_Char", "Ins_Line",
};

const char* dspctrl_name(int code)
{
    if (code < 32 || code > 63 || code == 35)
        return "E_ ?????";
    return dsp_names[code - 32];
}

// Runs one display function; tab stops, the row moves and the paging
// backwards come from the line editor.
int dspctrl(int code)
{
    int ok;
    switch (code) {
    case 32:
        ok = put_cell(' ');
        break;
    case 33:
    case 34:
        // The chain stops at the first step that fails. The column is reset first because
        // mv_next_line keeps the offset.
        ok = mv_bol() && mv_next_line() && edit_drop_message();
        break;
    case 35:
        ok = 1;
        break;
    case 36:
        ok = tab_set();
        break;
    case 37:
        ok = mv_home_disp() && edit_clear_to_end();
        break;
    case 38:
        ok = mv_end_disp();
        break;
    case 39:
        ok = tab_clear();
        break;
    case 41:
        // Form fields take precedence: the tab stops of the line editor are used only when
        // form_tab returns 0.
        ok = form_tab(FU_OF, 1) ? 1 : tab_forward();
        break;
    case 43:
        ok = form_tab(FU_OF, 0) ? 1 : tab_backward();
        break;
    case 48:
        ok = mv_up();
        break;
    case 49:
        ok = mv_down();
        break;
    case 50:
        ok = mv_prev_page();
        break;
    case 40:
        // Unlike code 52, this does not go back to the previous line; at offset 0 it fails and the
        // cursor stays.
        ok = curbp->b_doto > 0 && mv_left(1);
        break;
    case 42:
        ok = mv_next_line();
        break;
    case 44:
    case 45:
        ok = mv_bol();
        break;
    case 46:
        curbp->b_dotp = curbp->w_linep;
        curbp->b_doto = curbp->w_offset;
        moved();
        ok = 1;
        break;
    case 47:
        ok = mv_home_disp();
        break;
    case 51:
        ok = mv_next_page();
        break;
    case 52:
        ok = mv_left(1);
        break;
    case 53:
        ok = mv_right(1);
        break;
    case 54:
        ok = mv_left(5);
        break;
    case 55:
        ok = mv_right(5);
        break;
    case 56:
        ok = edit_clear_line();
        break;
    case 57:
        ok = edit_clear_to_end();
        break;
    case 58:
        ok = edit_clear_to_eol();
        break;
    case 59:
        ok = mv_eol();
        break;
    case 60:
        ok = edit_del_char();
        break;
    case 61:
        ok = edit_del_line();
        break;
    case 62:
        curbp->b_mode ^= BM_INSERT;
        ok = 1;
        break;
    case 63:
        ok = edit_ins_line();
        break;
    default:
        ok = 0;
    }
    if (trace_level > 3)
        std::fprintf(stderr, "dspctrl(%d) = %d\n", code, ok);
    return ok;
}
