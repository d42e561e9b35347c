// Screen buffer: a ring of lines of 16-bit cells, and the primitive edits
// on the line under the cursor (the dot line). All text shown on the screen
// lives here; the screen update paints it.
#pragma once

#include <cstdint>

typedef uint16_t scr_cell;

// Cell bits.
#define CA_INVERSE  0x0100
#define CA_BLINK    0x0200
#define CA_UNDERL   0x0400
#define CA_HALF     0x0800
#define CS_FNCS     0x1000  // display-functions set
#define CS_LDRAW    0x2000  // line-draw set
#define CF_INPUT    0x4000  // input-field cell
#define CF_OUTPUT   0x8000  // output-field cell
#define CA_MASK     0x0F00
#define CS_MASK     0x3000
#define CF_MASK     0xC000
#define CELL_CHAR   0x00FF
#define CELL_KEEP   0xCF00  // bits a replacing character takes over
#define CELL_SHIFT  0x30FF  // bits that shift inside a field

// Text escape bytes.
#define ESC_ENH     0x80    // 0x80..0x8F: enhancements (low nibble)
#define ESC_FNCS    0x92
#define ESC_LDRAW   0x93
#define ESC_BASE    0x94

// Line flags.
#define LF_PROTECTED 1
#define LF_MESSAGE   2

// Update flags of a buffer.
#define WF_MOVE  1   // cursor moved
#define WF_EDIT  2   // cells edited
#define WF_HARD  4   // lines inserted or deleted: reframe

#define LINE_MAX_CELLS 32752

struct scr_line {
    scr_line* l_fp;      // next line in the ring
    scr_line* l_bp;      // previous line
    int32_t l_id;        // running number; the update recognises moved lines by it
    uint16_t l_size;     // allocated cells (multiple of 16)
    uint16_t l_used;     // cells in use
    uint32_t l_flags;    // LF_PROTECTED, LF_MESSAGE
    int16_t l_chg_lo;    // first changed cell, -1 clean
    int16_t l_chg_hi;    // last changed cell
    scr_cell l_text[];   // the cells
};

struct scr_buffer {
    scr_line* b_linep;   // header line: marks the end; the first line is its l_fp
    scr_line* b_dotp;    // dot line (may be the header: after the last line)
    int32_t b_doto;      // cursor cell offset; may stand past the used cells
    uint32_t b_mode;     // bit 0: insert mode
    uint32_t b_res1, b_res2;
    int32_t w_toprow;    // first screen row of the window
    int32_t w_nrows;     // rows of the window
    scr_line* w_linep;   // first line shown
    int32_t w_offset;    // cell offset at which the top line starts on the screen
    uint32_t w_flag;     // WF_ update flags
    int32_t w_force;     // negative: put the dot line at the top at the next update
};

#define BM_INSERT 1

extern scr_buffer* curbp;   // the buffer all operations work on
extern scr_buffer* main_bp; // the main screen buffer made at start-up

// Screen size in character cells: the terminal's, or 80 by 24 without one.
extern int scr_cols;
extern int scr_lines;

scr_buffer* buf_create();
int buf_clear(scr_buffer* bp);
scr_line* ln_alloc(int n);
scr_line* ln_alloc_copy(int n);
void ln_free(scr_line* lp);
scr_line* ln_realloc(scr_line* lp, int n);
void ln_mark_changed(scr_line* lp, int lo, int hi);
int ln_insert(int n, scr_cell c);
int ln_delete(int n);
int ln_field_insert(int n, scr_cell c);
int ln_field_overwrite(int n, scr_cell c);
int ln_put_char(scr_cell c);
int ln_set_attr(int set, scr_cell bits, int n);
int ln_new_line();
int ln_del_line();
int ln_get_text(char* buf, int size, int offset, int with_attr);
int ln_put_text(const char* text);

// Rows a count of cells needs on the screen (at least 1), and where an
// offset of a line lies.
int scr_rows_for(int cells);
int scr_row_of(int offset);
int scr_col_of(int offset);

// What the screen asks of the interpreter while it waits for keys: the
// break key, an ON KEY special key, a softkey event (returns 1 when a
// program handles it), a message line. The kernel fills the record in at
// start-up (modules_init); an empty entry does nothing.
struct scr_callbacks {
    void (*halt)();
    int (*special_key)(int key, int slot);
    int (*softkey_event)(int key);
    int (*message)(const char* text, int len);
};
extern scr_callbacks scr_kernel;
