// The line editor.
//
// The screen works like a full-screen terminal: the user moves anywhere in
// the screen buffer and Return takes the whole line under the cursor as the
// input. Keys come from tt_getkey, so the same loop serves a terminal, a
// playback file and redirected standard input (where nothing is drawn).
#include "edit.h"
#include "formutil.h"

#include <atomic>
#include <cstring>

#include "console.h"
#include "keycode.h"
#include "line.h"
#include "map.h"
#include "scrinit.h"
#include "screen.h"
#include "sfk.h"
#include "termio.h"
#include "update.h"

// Services of the event layer and the softkeys (stand-ins in crtextern).

int edit_fncs_mode = 0;
// Nonzero makes typed characters go in as line-draw characters: edit_loop maps the key through
// map_ldraw_in and edit_put_typed_char adds the character set bits.
int edit_ldraw_mode = 0;
// Nonzero turns key 9 into key 13 before edit_loop looks at it any further.
int edit_tab_return = 0;
// Cell bits ORed into every character that edit_put_typed_char stores.
int edit_video = 0;

// Request to leave edit_loop. edit_interrupt sets it, edit_loop takes it with an exchange so that
// it counts once, and edit_input_line clears it on entry.
static std::atomic<int> edit_intr{0};
// Set by key 27 and used up by the next key, which it turns into another key or command.
static int esc_prefix;
// One flag per column 0 to 159; columns beyond that cannot hold a stop.
static unsigned char tabs[160];
// edit_input_line hands out a pointer to this buffer, so a result lasts only until the next call.
// The extra byte holds the terminating zero.
static char line_buf[EDIT_LINE_MAX + 1];

// The lines form a ring closed by the marker b_linep; a dot on the marker stands past the last
// line.
static inline bool at_end() { return curbp->b_dotp == curbp->b_linep; }
static inline int width() { return scr_cols > 0 ? scr_cols : 80; }
// False at the end marker, whose flags are not looked at. Loops that skip protected lines rely on
// this to stop there.
static inline bool dot_protected() { return !at_end() && (curbp->b_dotp->l_flags & LF_PROTECTED); }

// ---- key map -----------------------------------------------------------------

int key_to_dspctrl(int key, int* out)
{
    int c;
    // Several keys can share one code: 8 and KEY_BACKSPACE both give 40. edit_loop either carries
    // the code out through dspctrl or, with edit_fncs_mode set, stores it as a visible character.
    switch (key) {
    case 24: c = 33; break;
    case 13: c = 34; break;
    case KEY_STAB: c = 36; break;
    case KEY_CLEAR: c = 37; break;
    case KEY_LL: c = 38; break;
    case KEY_CTAB: c = 39; break;
    case 8: case KEY_BACKSPACE: c = 40; break;
    case 9: c = 41; break;
    case 10: c = 42; break;
    case KEY_BTAB: case KEY_A1: c = 43; break;
    case 1: case KEY_BEG: c = 44; break;
    case 23: c = 46; break;
    case KEY_HOME: c = 47; break;
    case KEY_UP: c = 48; break;
    case KEY_DOWN: c = 49; break;
    case KEY_PPAGE: c = 50; break;
    case KEY_NPAGE: c = 51; break;
    case KEY_LEFT: c = 52; break;
    case KEY_RIGHT: c = 53; break;
    case KEY_SEOL: case KEY_A3: c = 56; break;
    case KEY_EOS: c = 57; break;
    case KEY_EOL: c = 58; break;
    case 5: case KEY_END: c = 59; break;
    case KEY_DC: c = 60; break;
    case KEY_DL: c = 61; break;
    case KEY_IC: case KEY_EIC: c = 62; break;
    case KEY_IL: c = 63; break;
    // Not a control key: it comes back unchanged, and the 0 tells the caller to treat it
    // otherwise.
    default:
        *out = key;
        return 0;
    }
    *out = c;
    return 1;
}

// ---- movements -----------------------------------------------------------------

int edit_dot_col() { return curbp->b_doto + 1; }

// Steps left and deletes the character now under the cursor. At column 0 it fails instead of
// joining the line to the one above.
int edit_backspace()
{
    if (curbp->b_doto == 0)
        return 0;
    curbp->b_doto--;
    curbp->w_flag |= WF_MOVE;
    return edit_del_char();
}

// ---- tab stops ---------------------------------------------------------------------

int tab_is_set(int col) { return col >= 0 && col < 160 && tabs[col]; }

int tab_set()
{
    if (curbp->b_doto > 159)
        return 0;
    tabs[curbp->b_doto] = 1;
    return 1;
}

int tab_clear()
{
    if (curbp->b_doto > 159)
        return 0;
    tabs[curbp->b_doto] = 0;
    return 1;
}

void tab_clear_all() { std::memset(tabs, 0, sizeof tabs); }

static inline bool field_cell(scr_line* lp, int i, scr_cell bits)
{
    // The bounds are part of the test, so the tab scans may step to -1 or l_used and simply get
    // false.
    return i >= 0 && i < lp->l_used && (lp->l_text[i] & bits);
}

// Moves to the next tab stop on an unprotected line, or to the next input field on a protected
// one. With nothing further right it goes on to column 0 of the next line. It fails only when a
// new line cannot be made.
int tab_forward()
{
    scr_buffer* bp = curbp;
    bool skip = true;   // on the first line, leave the field under the cursor first
    for (;;) {
        if (at_end() || !(bp->b_dotp->l_flags & LF_PROTECTED)) {
            for (int c = bp->b_doto + 1; c < 160; c++)
                if (tabs[c]) {
                    bp->b_doto = c;
                    bp->w_flag |= WF_MOVE;
                    return 1;
                }
        } else {
            scr_line* lp = bp->b_dotp;
            int i = bp->b_doto;
            // With fields at columns 5-9 and 20-24 and the cursor at 7, this stops at 10 and the
            // search below finds 20. Without it the cursor would stay in its own field.
            if (skip)
                while (field_cell(lp, i, CF_INPUT))
                    i++;
            for (; i < lp->l_used; i++)
                if (lp->l_text[i] & CF_INPUT) {
                    bp->b_doto = i;
                    bp->w_flag |= WF_MOVE;
                    return 1;
                }
        }
        // On from column 0 of the next line, appended after the last one.
        bp->b_doto = 0;
        if (at_end()) {
            if (!ln_new_line())
                return 0;
            bp->w_flag |= WF_MOVE;
            return 1;
        }
        bp->b_dotp = bp->b_dotp->l_fp;
        bp->w_flag |= WF_MOVE;
        // The step down may have reached the end marker, which holds no text, so a line is added
        // before its flags and cells are read.
        if (at_end() && !ln_new_line())
            return 0;
        if (!(bp->b_dotp->l_flags & LF_PROTECTED))
            return 1;
        if (bp->b_dotp->l_used > 0 && (bp->b_dotp->l_text[0] & CF_INPUT))
            return 1;
        skip = false;
    }
}

// The reverse of tab_forward. On unprotected lines column 0 counts as a stop, so a line without
// tab stops still takes the cursor to its start before the line above is tried.
int tab_backward()
{
    scr_buffer* bp = curbp;
    // Bounds the walk upwards, so that a long stretch of protected lines without fields ends in
    // failure rather than going on without limit.
    for (int guard = 0; guard < 100000; guard++) {
        if (dot_protected()) {
            scr_line* lp = bp->b_dotp;
            int i = bp->b_doto;
            // Leaves the current field, crosses the gap, then runs to the start of the field
            // before it. With fields at 5-9 and 20-24 and the cursor at 22, i goes to 19, then 9,
            // then 5.
            while (field_cell(lp, i, CF_INPUT))
                i--;
            while (i >= 0 && !field_cell(lp, i, CF_INPUT))
                i--;
            if (i >= 0) {
                while (field_cell(lp, i - 1, CF_INPUT))
                    i--;
                bp->b_doto = i;
                bp->w_flag |= WF_MOVE;
                return 1;
            }
        } else {
            // Clamped so that the search starts at column 159 at the latest, the last entry of
            // tabs. From column 10 with a stop at 8 the result is 8.
            int c = bp->b_doto > 160 ? 160 : bp->b_doto;
            if (c > 0) {
                for (c--; c > 0; c--)
                    if (c < 160 && tabs[c])
                        break;
                bp->b_doto = c;
                bp->w_flag |= WF_MOVE;
                return 1;
            }
        }
        // On from the end of the previous line.
        if (!mv_prev_line())
            return 0;
        scr_line* lp = bp->b_dotp;
        // Starts just past the end, so that the next pass searches the whole line. A line of one
        // row at width 80 gives 80, and the search begins at 79.
        bp->b_doto = (lp->l_flags & LF_PROTECTED) ? lp->l_used : scr_rows_for(lp->l_used) * width();
    }
    return 0;
}

// ---- message line ---------------------------------------------------------------

// Moves down at least one line and past protected lines.
static int below_dot()
{
    if (!mv_next_line())
        return 0;
    while (dot_protected())
        if (!mv_next_line())
            return 0;
    return 1;
}

// Puts the text on a line of its own below the cursor line and any protected lines after it, then
// brings the cursor back to column col. The LF_MESSAGE flag is what lets edit_drop_message find
// the line again.
int edit_message(const char* text, int col)
{
    scr_line* keep = curbp->b_dotp;
    bool keep_end = at_end();
    if (!below_dot())
        return 0;
    if (!ln_new_line())
        return 0;
    // Held before the text goes in, because writing it can move the dot off this line.
    scr_line* msg = curbp->b_dotp;
    if (!ln_put_text(text))
        return 0;
    msg->l_flags |= LF_MESSAGE;
    // After the last line the dot came back to the end marker, which the
    // message now precedes; a message must never become the input line.
    curbp->b_dotp = keep_end ? msg->l_bp : keep;
    if (curbp->b_dotp == curbp->b_linep)
        curbp->b_dotp = msg->l_bp;
    curbp->b_doto = col > 0 ? col : 0;
    curbp->w_flag |= WF_MOVE | WF_HARD;
    return 1;
}

// Looks where edit_message puts its line, past the protected lines below the cursor, and deletes
// that line only if it is flagged as a message. Having none to delete also counts as success.
int edit_drop_message()
{
    scr_line* keep = curbp->b_dotp;
    int o = curbp->b_doto;
    if (at_end())
        return 1;
    scr_line* lp = keep->l_fp;
    while (lp != curbp->b_linep && (lp->l_flags & LF_PROTECTED))
        lp = lp->l_fp;
    if (lp != curbp->b_linep && (lp->l_flags & LF_MESSAGE)) {
        // ln_del_line works on the line of the dot, so the dot goes there and is put back
        // afterwards.
        curbp->b_dotp = lp;
        ln_del_line();
    }
    curbp->b_dotp = keep;
    curbp->b_doto = o;
    curbp->w_flag |= WF_MOVE;
    return 1;
}

// ---- the editor loop ------------------------------------------------------------------

void edit_interrupt()
{
    // The flag is set before the wake-up, so that the loop finds it when tt_getkey returns.
    edit_intr.store(1);
    con_wake_input();
}

int edit_interrupted() { return edit_intr.load(); }

int edit_put_typed_char(int c)
{
    scr_cell cell = (scr_cell)c | (scr_cell)edit_video;
    // Display-function characters keep their own set. For others, 'q' (0x71) becomes 0x20F1, and
    // when tt_cursor_get() is nonzero the 0x20 bit of a letter a to z is cleared as well, giving
    // 0x20D1.
    if (edit_ldraw_mode && !(c & CS_FNCS)) {
        cell |= 0x2080;
        if (tt_cursor_get() != 0 && (c & 0x7F) >= 97 && (c & 0x7F) <= 122)
            cell &= (scr_cell)~0x20;
    }
    if (at_end() && curbp->b_doto > 0) {
        // Past the last line at a column other than 0: a line first.
        int o = curbp->b_doto;
        if (!ln_new_line())
            return 0;
        curbp->b_doto = o;
    }
    return ln_put_char(cell);
}

// Whether a typed character may go at the cursor: not on a protected line
// outside an input field.
static bool may_type()
{
    if (!dot_protected())
        return true;
    scr_line* lp = curbp->b_dotp;
    // Beyond the text of a protected line there is no cell to mark as input, so typing there is
    // refused.
    return curbp->b_doto < lp->l_used && (lp->l_text[curbp->b_doto] & CF_INPUT);
}

static void fail_beep(int ok)
{
    if (!ok)
        tt_beep();
}

// Handles keys until one ends the input and returns the EL_ code for it; text goes to put. In the
// switch, break leads to the insert mode check at the bottom, while continue skips it and reads
// the next key.
int edit_loop(int (*put)(int c))
{
    for (;;) {
        scr_set_update(1);
        scr_update();
        // Tested before each wait for a key, so a request that arrives while a key is being
        // handled is not left until the next one.
        if (edit_intr.exchange(0))
            return EL_INTERRUPTED;
        // A negative value carries no key; going round again lets the interrupt test run.
        int key = tt_getkey();
        if (key < 0)
            continue;
        sfk_expand_reset();
        scr_line* before = curbp->b_dotp;

        if (key == 9 && edit_tab_return)
            key = 13;
        if (esc_prefix) {
            // Cleared first, so an unknown second key costs one beep and leaves no prefix behind.
            // The keys replaced here go on through the normal handling below.
            esc_prefix = 0;
            switch (key) {
            case 9: key = KEY_A1; break;
            case KEY_LEFT: key = 1; break;
            case KEY_RIGHT: key = 5; break;
            case KEY_HOME: key = 23; break;
            case 14: case KEY_F(9): case KEY_SELECT:
                sfk_toggle_system();
                continue;
            case 24:
                scr_dump();
                continue;
            default:
                tt_beep();
                continue;
            }
        }
        if (edit_fncs_mode) {
            int code;
            // Here Return does not end the input: 13 gives code 34 and is stored as 0x10A2. Keys
            // without a code, such as 7 and 27, still reach the switch below.
            if (key_to_dspctrl(key, &code)) {
                // Entered as a visible display-function character.
                int c = (code & 0x7F) | 0x1080;
                if (may_type())
                    fail_beep(put(c));
                else
                    tt_beep();
                continue;
            }
        } else if (int slot = tt_special_key(key)) {
            // The hook may be unset; the key is used up either way.
            if (scr_kernel.special_key)
                scr_kernel.special_key(key, slot);
            continue;
        }

        switch (key) {
        case 0: case KEY_BREAK: case KEY_F(13):
            if (scr_kernel.halt)
                scr_kernel.halt();
            continue;
        case 7: case KEY_F(14):
            return EL_CANCELLED;
        case 8: case KEY_BACKSPACE:
            fail_beep(edit_backspace());
            break;
        case 9:
            // form_tab gets the first try; the tab stops count only when it returns 0.
            fail_beep(form_tab(FU_IF, 1) ? 1 : tab_forward());
            break;
        case 12: case KEY_REFRESH:
            scr_redraw();
            continue;
        case 13:
            return EL_RETURN;
        case 14: case KEY_F(9): case KEY_SELECT:
            sfk_next_set();
            continue;
        case 24:
            return EL_CTRL_X;
        case 27:
            esc_prefix = 1;
            continue;
        case KEY_CLEAR:
            fail_beep(mv_home_disp() && edit_clear_to_end());
            break;
        case KEY_EOS:
            fail_beep(edit_clear_to_end());
            break;
        case KEY_EOL:
            fail_beep(edit_clear_to_eol());
            break;
        case KEY_SF:
            // Scrolls until the last line is at the top of the window, so the end marker never
            // becomes the top line through this key.
            if (curbp->w_linep != curbp->b_linep && curbp->w_linep->l_fp != curbp->b_linep) {
                curbp->w_linep = curbp->w_linep->l_fp;
                curbp->w_offset = 0;
            }
            curbp->w_flag |= WF_MOVE | WF_HARD;
            break;
        case KEY_SR:
            if (curbp->w_linep->l_bp != curbp->b_linep) {
                curbp->w_linep = curbp->w_linep->l_bp;
                curbp->w_offset = 0;
            }
            curbp->w_flag |= WF_MOVE | WF_HARD;
            break;
        case KEY_STAB:
            fail_beep(tab_set());
            break;
        case KEY_CTAB:
            fail_beep(tab_clear());
            break;
        case KEY_CATAB:
            tab_clear_all();
            break;
        case KEY_BTAB: case KEY_A1:
            fail_beep(form_tab(FU_IF, 0) ? 1 : tab_backward());
            break;
        case KEY_SEOL: case KEY_A3:
            fail_beep(edit_clear_line());
            break;
        default:
            if (key >= KEY_F(1) && key <= KEY_F(8)) {
                sfk_press(key);
                continue;
            }
            int code;
            if (key_to_dspctrl(key, &code)) {
                fail_beep(dspctrl(code));
                break;
            }
            int c = key;
            if (key >= 0 && key < 256)
                c = edit_ldraw_mode ? map_ldraw_in[key & 0x7F] : map_base_in[key];
            // A box-drawing character of the code page that the base set
            // lacks goes in as the line-draw character that shows it.
            int ld = -1;
            // Tried only for keys 128 to 255 whose base mapping is not printable. If no line-draw
            // character is found, ld stays negative and the key ends in a beep.
            if (!edit_ldraw_mode && key >= 128 && key < 256 && !(c >= 32 && c <= 255 && !(c >= 128 && c <= 160)))
                ld = map_ldraw_for_unicode(con_cp_unicode[key]);
            if (ld >= 0)
                c = CS_LDRAW | 0x80 | ld;
            // Accepts 32 to 127 and 161 to 255. Key codes of 256 and above were left unmapped and
            // fail here.
            if (ld >= 0 || (c >= 32 && c <= 255 && !(c >= 128 && c <= 160))) {
                if (may_type())
                    fail_beep(put(c));
                else
                    tt_beep();
            } else {
                tt_beep();
            }
        }
        // A move to another line switches insert mode off.
        if (curbp->b_dotp != before)
            curbp->b_mode &= ~BM_INSERT;
    }
}

// Nonzero lets a terminal, too, give up an overlong line when more keys are already waiting.
int edit_leave_refused;

// Returns the length of the line, with *res pointing into line_buf, or -1 when interrupted, -2
// when cancelled and -3 for EL_CTRL_X. For -3 the text is in line_buf, but *res is not set and the
// cursor stays.
int edit_input_line(char** res, int max)
{
    edit_intr.store(0);
    int size = max < EDIT_LINE_MAX ? max : EDIT_LINE_MAX;
    if (size < 0)
        size = 0;
    for (;;) {
        tt_cursor_mode(1);
        tt_set_async(0);
        int r = edit_loop(edit_put_typed_char);
        // Both settings are switched back before r is examined, so every return leaves them
        // restored.
        tt_set_async(1);
        tt_cursor_mode(0);
        if (r == EL_INTERRUPTED)
            return -1;
        if (r == EL_CANCELLED)
            return -2;
        // Removed before the text is read, so a complaint about the previous attempt is gone once
        // the user enters the line again.
        edit_drop_message();
        int n = ln_get_text(line_buf, size, 0, 1);
        if (n < 0) {
            tt_beep();
            if ((!stdin_is_tty && !playback_fp) || (edit_leave_refused && tt_input_follows(TT_TYPED_AHEAD_MS))) {
                // Redirected input has no one to shorten the line, and keys
                // typed or pasted ahead must not edit it: it is reported
                // like an error of a typed line, left, and the next line is
                // read afresh.
                mv_bol();
                mv_next_line();
                if (scr_kernel.message)
                    scr_kernel.message("LINE TOO LONG", 13);
                continue;
            }
            edit_message("LINE TOO LONG", 0);
            continue;
        }
        line_buf[n] = 0;
        if (r == EL_CTRL_X)
            return -3;
        // Without res only the length is wanted and the cursor stays; otherwise it moves on to the
        // line below.
        if (res) {
            *res = line_buf;
            mv_bol();
            mv_next_line();
        }
        return n;
    }
}
