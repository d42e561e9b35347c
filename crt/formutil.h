// The forms engine: one form at a time, loaded from a forms file into the
// screen buffer. Form lines are protected; the input and output fields are
// known by position, so that input moves from field to field and output
// with the field functions lands in output fields.
#pragma once

#include "errcodes.h"

#include <cstdint>
#include <cstdio>

// formutil actions.
enum { FU_NEXT = 1, FU_PREV = 2, FU_FIRST = 3, FU_LAST = 4, FU_CUR = 5, FU_GIVEN = 6, FU_ATCSR = 7 };
// List kinds.
enum { FU_IF = 1, FU_CF = 2, FU_OF = 3 };
// Mode bits.
#define FU_CSR   1  // move the cursor to the field
#define FU_FPTR  2  // store the position as the list's pointer
#define FU_SETCF 4  // make it the current field

// Field flags.
#define FLD_OUTPUT 1
#define FLD_INPUT  2

struct form_field {
    uint16_t flags;  // FLD_OUTPUT, FLD_INPUT or both
    uint16_t line;   // from 1 within the form
    uint16_t col;    // from 1
    uint16_t len;    // cells
};

struct form_state {
    int32_t active;
    int32_t first_line;   // buffer line number (from 1) of the first form line
    int32_t line_count;
    form_field* fields;   // capacity in_count + out_count + 1
    int32_t nfields;
    int32_t* if_list;     // field index + 1 each, in input order
    int32_t* cf_list;     // the same fields in tab order
    int32_t* of_list;
    int32_t in_count, out_count;
    int32_t if_ptr, cf_ptr, of_ptr;  // 1-based, 0: none yet
    int32_t cur_field;    // position in the CF list, 0: none
    int32_t first_id;     // l_id of the first form line, to find it again
};

extern form_state form;

// A forms file read into memory: header, form array block, line table
// (host order) and the encoded lines. Every size is checked against the
// blocks actually read.
struct form_file {
    uint16_t hdr[7];
    uint16_t* arr;       // the whole form array block, words
    int32_t arr_words;
    uint16_t* ltab;      // line table, 3 words per line
    int32_t ltab_words;
    uint8_t* enc;        // encoded lines
    int32_t enc_bytes;
    int32_t nlines;      // word 0 / 3
    int32_t in_count, out_count;
};

// Reads the 7 header words; 0 or 999.
int form_read_header(FILE* fp, form_file* ff);
// Reads the rest of the three blocks after the header; 0, 999 or 2.
int form_read_blocks(FILE* fp, form_file* ff);
void form_file_free(form_file* ff);
// Decodes stored line i of ff at the dot: 0 or 999 (2 out of memory).
// With use_fields the field bits come from the form's field table (form
// line fline), else from the stored markers.
int form_decode(const form_file* ff, int i, int fline, int use_fields);

int formutil(int action, int kind, int mode, int n);
int form_load(const char* path);
// The same from an open stream (the caller closes it).
int form_load_stream(FILE* fp);
int form_parse(int fline, const uint8_t* enc, int len);
void form_release();
void form_clear_fields();
int form_set_ifld(int n);
int form_goto_ifld(int n);
int form_set_ofld(int n);
int form_add_fields(int count, int32_t* list, const uint16_t* positions, int flag);

// The tab-order position (from 1) of the input field that holds the
// cursor or that the cursor just follows; 0 when none.
int form_input_at_cursor();

// TAB and back tab in a form: with kind FU_IF, through the input fields
// in tab order (cursor, pointer and current field); with FU_OF, through
// the output fields. Wraps around. 0 when no form with such fields is
// active (the caller uses the tab stops), else 1.
int form_tab(int kind, int forward);

// Number of the first form line now (it follows lines inserted or deleted
// above it).
int form_first_line();
