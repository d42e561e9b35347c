// Key codes: the one value in which a key travels through the system.
//
//   0 .. 255   a character of the console code page (13 is Return, 0 break)
//   256 ..     special keys in the numbering below, which programs see
//              through KBCODE and ON KEYBD, so the numbers are fixed
//   -1         no key (an interrupted wait)
//
// The numbers follow the classic curses numbering up to KEY_LL and differ
// from the numbering of current ncurses from KEY_A1 on. This header defines
// its own KEY_ names; include it after <curses.h> (crtcurses.h does) so
// that ncurses' own values never reach the rest of the system.
#pragma once

typedef int key_code;

#undef KEY_BREAK
#undef KEY_DOWN
#undef KEY_UP
#undef KEY_LEFT
#undef KEY_RIGHT
#undef KEY_HOME
#undef KEY_BACKSPACE
#undef KEY_F0
#undef KEY_F
#undef KEY_DL
#undef KEY_IL
#undef KEY_DC
#undef KEY_IC
#undef KEY_EIC
#undef KEY_CLEAR
#undef KEY_EOS
#undef KEY_EOL
#undef KEY_SF
#undef KEY_SR
#undef KEY_NPAGE
#undef KEY_PPAGE
#undef KEY_STAB
#undef KEY_CTAB
#undef KEY_CATAB
#undef KEY_ENTER
#undef KEY_SRESET
#undef KEY_RESET
#undef KEY_PRINT
#undef KEY_LL
#undef KEY_A1
#undef KEY_A3
#undef KEY_B2
#undef KEY_C1
#undef KEY_C3
#undef KEY_BTAB
#undef KEY_SEOL
#undef KEY_BEG
#undef KEY_END
#undef KEY_REFRESH
#undef KEY_SELECT

#define KEY_BREAK     257
#define KEY_DOWN      258
#define KEY_UP        259
#define KEY_LEFT      260
#define KEY_RIGHT     261
#define KEY_HOME      262
#define KEY_BACKSPACE 263
#define KEY_F0        264
#define KEY_F(n)      (264 + (n))
#define KEY_DL        328
#define KEY_IL        329
#define KEY_DC        330
#define KEY_IC        331
#define KEY_EIC       332
#define KEY_CLEAR     333
#define KEY_EOS       334
#define KEY_EOL       335
#define KEY_SF        336
#define KEY_SR        337
#define KEY_NPAGE     338
#define KEY_PPAGE     339
#define KEY_STAB      340
#define KEY_CTAB      341
#define KEY_CATAB     342
#define KEY_ENTER     343
#define KEY_SRESET    344
#define KEY_RESET     345
#define KEY_PRINT     346
#define KEY_LL        347
#define KEY_BTAB      351
#define KEY_BEG       352
#define KEY_END       358
#define KEY_REFRESH   371
#define KEY_SELECT    383
#define KEY_SEOL      385
#define KEY_A1        449
#define KEY_A3        451
#define KEY_B2        453
#define KEY_C1        455
#define KEY_C3        457

// One row of the key name table; the table ends with code 0.
struct key_name_entry {
    const char* name;
    key_code code;
};

// 58 names in lookup order: the first name that is a prefix of a text wins.
extern const key_name_entry key_name_table[];

// The code of the first table name that is a prefix of text, or 0.
key_code key_lookup_name(const char* text);
