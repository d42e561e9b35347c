// Scanner: one source line to the parser's tokens.
//
// The scanner starts a line (line number, label, statement keyword, the
// line header of the token code) and then hands the parser one token at a
// time. The token numbers below are the interface between scanner and
// parser; the keyword classes (283-291 words, 293-308 functions, 328-489
// statements) are the parser tokens of the keyword tables.
#pragma once

#include <cstdint>

enum {
    YT_EOL = 257,        // end of line
    YT_EXPR = 258,       // start of an expression line (mode 0)
    YT_P259 = 259,       // reserved for the parser
    YT_P260 = 260,
    YT_VLIST = 261,      // start of a variable-list line (mode -1)
    YT_STMT = 262,       // statement marker, before the keyword's own token
    YT_FUNC = 263,       // function marker, before the function's own token
    YT_NAME = 264,
    YT_NAMEDOT = 265,    // a name followed by "."
    YT_STRING = 266,
    YT_DATAITEM = 267,
    YT_REAL = 268,
    YT_INT = 269,
    YT_OR = 270, YT_EXOR = 271, YT_AND = 272,
    YT_GT = 273, YT_GE = 274, YT_LT = 275, YT_LE = 276, YT_NE = 277,
    YT_MOD = 278, YT_DIV = 279, YT_NOT = 281,
    YT_WORD1 = 283,      // 283..291 word classes of the current word table
    YT_WORD9 = 291,
    YT_FN_FIRST = 293,   // 293..308 function classes
    YT_FN_LAST = 308,
    YT_END = 309, YT_TO = 310, YT_OF = 311, YT_ON = 312, YT_THEN = 313,
    YT_STEP = 314, YT_GOTO = 315, YT_GOSUB = 316, YT_CALL = 317,
    YT_REALW = 318, YT_INTEGERW = 319, YT_DINTEGERW = 320, YT_SHORTW = 321,
    YT_NUMERICW = 322, YT_AS = 323, YT_ISA = 324, YT_STRUCT = 325,
    YT_THIS = 326, YT_SUPER = 327,
    YT_STMT_FIRST = 328, // 328..489 statement classes
    YT_STMT_LAST = 489
};

// Word tables the parser can make current (in the order of the keyword
// tables).
enum {
    WT_NONE = -1,
    WT_HANDLER = 0, WT_BRANCH, WT_PRINT, WT_DEVICE, WT_DISPLAY, WT_FILETYPE,
    WT_OPEN, WT_WORKFILE, WT_REPORT, WT_DATALIST, WT_MAT, WT_TRANSFER,
    WT_DIALOG, WT_TYPEEXT, WT_COUNT
};

// The token value (the parser's semantic value).
struct scan_value {
    int col;             // 0-based column of the token start
    char name[27];       // names
    int pos, len;        // literals, DATA items, raw text: place in the line
    int ival;            // integer constants
    uint8_t packed[8];   // real constants
    int group;           // keywords: group of an extended code, else 0
    uint32_t code;
    uint32_t flags;
    int token;
    const char* kwname;
};

extern int scan_syntax;        // 0 classic, 1 blank-separated, 2 free case
extern scan_value yylval;      // value of the token yylex returned last
extern const char* scan_text;  // the line being compiled
extern int scan_len;

// Label of the line just started (scan_line_start): its name, or "" when
// the line has none.
extern char scan_label[27];
extern int scan_lineno;        // line number read, 0 when none

int scan_line_start(int mode, const char* text, int len);
int scan_next_stmt();
int yylex();
int scan_token();
void pb_push(int token, const scan_value& v);
void scan_set_words(int table);   // WT_NONE or one of the tables
int scan_get_words();
// Raw text of DATA (submode 1) or IMAGE (submode 2): emits the text block
// and returns 1, or 0 for an empty text.
int scan_raw_text(int submode);
// Comment reader: the rest of the line from the current position as the
// comment's text block (REM and "!").
void scan_rest_comment();
bool stmt_end_token(int tok);

[[noreturn]] void scan_error(const char* msg);
[[noreturn]] void scan_error_at(int col, const char* msg);

// Packs a small integer as an 8-byte REAL constant.
void scan_pack_int(int v, uint8_t out[8]);
// Scans the number at the start of text as a line's number token would be
// scanned: YT_INT with *ival, YT_REAL with the packed value, and in *used
// the characters it took; 0 when no number starts there or it is improper.
int scan_number_text(const char* text, int len, int* ival, uint8_t packed[8], int* used);
