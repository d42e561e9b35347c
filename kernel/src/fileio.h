// Data-file record I/O: READ # and PRINT #, the typed items of files with
// records and the plain items of headerless files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "exec.h"

// Item type words (AND 0x3E).
#define IT_INTEGER 0x0A
#define IT_DINTEGER 0x2A
#define IT_REAL 0x1A
#define IT_STRING 0x3C
#define IT_SPLIT_FIRST 0x1C
#define IT_SPLIT_MID 0x0C
#define IT_SPLIT_LAST 0x2C
#define IT_EOR 0x1E
#define IT_EOF 0x3E

int xread_hash(int code);

// The value of the digit bytes of a REAL (nbytes 6) or SHORT (3) item
// with exponent e, d1.d2... x 10^e: the number that reading the text
// "d1.d2...Ee" gives. 0, or -1 where it cannot be built straight from the
// digits (zero, beyond the range of a number, a byte that is no digit
// pair); *d is then undefined.
struct DEC;
int item_digits_dec(const uint8_t* p, int nbytes, int e, int neg, DEC* d);
// The digit bytes (ndig digits, ndig / 2 bytes), exponent and sign of the
// REAL (ndig 12) or SHORT (6) item that holds d, rounded to ndig
// significant digits; zero gives all digits 0 and exponent 0.
void item_encode_digits(const DEC* d, int ndig, uint8_t* out, int* e, int* neg);
int xprint_hash(int code);

// The kind of the next item of slot (the TYP codes 1 to 10) without moving
// the position; skip_eor moves the slot's position past end-of-record
// marks first. *slen receives the SLEN value (-1 when no string). An end
// of file gives 3.
int io_peek(int slot, int skip_eor, int* slen);

// Reads the string item at *rec, *wrd of a file with records of recl
// bytes into buf (size bytes; no terminator is added) and moves the
// position past it. Returns its length, or -1 at the end of the file
// (physical end or an end-of-file mark). Raises 18 for a string longer
// than size, 65 for an item that is no string, 95 for a damaged string.
int read_str_item(FILE* fp, int recl, int32_t* rec, int32_t* wrd, char* buf, int size);

// The error state (ERRN, ERRL, ERRM$, pending) around work whose errors are
// caught and handled here: raising records them, handling undoes that.
struct err_keep {
    int no = err_no, ln = err_line, pending = err_pending;
    char text[ERR_TEXT_SIZE];
    err_keep() { std::memcpy(text, err_text, sizeof text); }
    void restore()
    {
        err_no = no;
        err_line = ln;
        err_pending = pending;
        std::memcpy(err_text, text, sizeof text);
    }
};
