// Screen start-up, reset, redraw and the buffer dump.
#include "crtcurses.h"

#include "scrinit.h"

#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "console.h"
#include "kvassert.h"
#include "map.h"
#include "screen.h"
#include "termio.h"
#include "update.h"
#include "registry.h"
#include "sfk.h"
#include "formutil.h"
#include "edit.h"


// Starts, resets, repaints and dumps the screen. scr_init sets up the console, character tables,
// labels and main buffer in that order and paints once; scr_reset later empties the same buffer
// and gives the window all rows again. scr_redraw repaints whatever lies on top, which it learns
// from scr_msgbox_win and the dialog flags.
WINDOW* scr_msgbox_win = nullptr;

static int crt_initialised;
static char map_path[1100];

int scr_initialised() { return crt_initialised; }
const char* scr_map_path() { return map_path; }

void scr_init()
{
    // Stays 0 until the last line, so a start-up that ends halfway never counts as done.
    crt_initialised = 0;
    scr_tables_init();
    if (con_setup() < 0)
        terminate(1, "Unable to setup i/o system");
    std::snprintf(map_path, sizeof map_path, "%s/cp%u.map", get_etc_dir(), console_param.codepage);
    int lineno = 0;
    const char* err = nullptr;
    char line[260];
    // Loaded before tt_init, so that an error can be printed as plain text once the console is
    // restored.
    int rc = cpmap_load(map_path, &lineno, &err, line, sizeof line);
    if (rc < 0) {
        if (tt_is_setup())
            tt_reset();
        con_restore();
        std::fprintf(stderr, "Error processing map file: %s\n", map_path);
        std::fprintf(stderr, "-> %s in line %d\n", err, lineno);
        std::fprintf(stderr, "%s\n", line);
        terminate(1, nullptr);
    }
    tt_init();
    if (rc == 0) {
        scr_ldraw_default(1);
        scr_tables_default(1);
    } else {
        scr_ldraw_default(2);
    }
    // Nothing is drawn by this call: the buffer that drawing needs doesn't exist yet.
    sfk_init_labels();
    scr_buffer* bheadp = buf_create();
    KV_ASSERT(bheadp != NULL);
    main_bp = curbp = bheadp;
    curbp->w_toprow = 0;
    curbp->w_nrows = scr_lines;
    curbp->w_offset = 0;
    curbp->w_force = 0;
    scr_set_update(1);
    scr_update();
    crt_initialised = 1;
}

void scr_reset()
{
    formutil(-1, 0, 0, 0);
    buf_clear(curbp);
    tab_clear_all();
    if (scr_msgbox_win) {
        delwin(scr_msgbox_win);
        // scr_redraw would otherwise refresh a deleted window.
        scr_msgbox_win = nullptr;
    }
    sfk_init_labels();
    curbp->w_toprow = 0;
    // sfk_init_labels has switched the label area off, so the window takes its three rows back.
    curbp->w_nrows = scr_lines;
    curbp->w_force = 0;
    curbp->w_offset = 0;
    curbp->w_flag |= WF_HARD;
    scr_set_update(1);
    scr_update();
}

// Repaints the message box if one is open, else an undamaged dialog, else the buffer's screen.
// clearok makes curses send the whole window at its next refresh, not just the differences.
void scr_redraw()
{
    if (!stdout_is_tty || !curbp)
        return;
    locale_t old = tt_paint_enter();
    WINDOW* box = scr_msgbox_win;
    WINDOW* w = box ? box : stdscr;
    clearok(w, TRUE);
    tt_cursor_off();
    if (box) {
        wrefresh(box);
    } else if (dlg_active && !dlg_damaged && scr_dialog_hook) {
        if (!scr_dialog_hook(0)) {
            // The hook could not paint the dialog, so it is given up and the screen is shown in
            // its place.
            dlg_active = 0;
            wrefresh(stdscr);
        }
    } else {
        wrefresh(stdscr);
    }
    // The cursor was switched off for painting. It returns in its former state, more visible (2)
    // in insert mode.
    int m = tt_cursor_get();
    if (m == 0)
        curs_set(0);
    else
        curs_set((curbp->b_mode & BM_INSERT) ? 2 : 1);
    tt_paint_leave(old);
}

// Prints the lines in ring order to stderr and the header last, so an empty buffer still gives one
// row.
void scr_dump()
{
    scr_buffer* bp = curbp;
    std::fprintf(stderr, "\r\nCRT SCREEN DUMP\r\n\n");
    std::fprintf(stderr, "b_linep = 0x%8p\r\n", (void*)bp->b_linep);
    std::fprintf(stderr, "b_dotp  = 0x%8p\r\n", (void*)bp->b_dotp);
    std::fprintf(stderr, "w_linep = 0x%8p\r\n\n", (void*)bp->w_linep);
    std::fprintf(stderr, "#    ADR      L_FP     L_BP      L_ID    ALLOC USED  FL\r\n");
    std::fprintf(stderr, "---- -------- -------- -------- -------- ----- ----- --\r\n");
    int n = 0;
    scr_line* lp = bp->b_linep->l_fp;
    for (;;) {
        char f1 = (lp->l_flags & LF_MESSAGE) ? 'E' : (lp->l_flags & LF_PROTECTED) ? 'P' : ' ';
        // One column for three marks: the window top hides the dot, and the dot hides the header.
        // In an empty buffer the header therefore shows W.
        char f2 = lp == bp->w_linep ? 'W' : lp == bp->b_dotp ? '<' : lp == bp->b_linep ? 'B' : ' ';
        std::fprintf(stderr, "%4d %8p %8p %8p %08x %5d %5d %c%c\r\n", n++, (void*)lp, (void*)lp->l_fp,
                     (void*)lp->l_bp, (unsigned)lp->l_id, lp->l_size, lp->l_used, f1, f2);
        for (int i = 0; i < lp->l_used && i < 256; i++)
            std::fprintf(stderr, "%c", lp->l_text[i] & 0xFF);
        std::fprintf(stderr, "\r\n");
        if (lp == bp->b_linep)
            break;
        lp = lp->l_fp;
    }
}
