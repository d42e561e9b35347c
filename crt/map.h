// Character tables of the screen and the code-page map files that may
// redefine them.
//
// Input maps turn typed characters into stored ones; output tables turn
// stored characters into what the terminal shows. An output entry is a
// character of the console code page, with MAP_ALT when it is to be shown
// from the terminal's alternate (line-drawing) character set.
#pragma once

#include <cstdint>
#include <cstdio>

#define MAP_ALT 0x10000

extern int map_base_in[256];    // typed character to stored (base set)
extern int map_base_out[256];   // stored base-set character to screen
extern int map_fncs_in[128];    // display-functions input map
extern int map_fncs_out[128];   // display-functions glyphs
extern int map_ldraw_in[128];   // typed character to line-draw character
extern int map_ldraw_out[128];  // line-draw glyphs

// Default tables: kind 0 the base maps, 1 the two extra output entries
// used when no map file was read (127 and 255 shown as 252).
void scr_tables_default(int kind);
// Line-draw glyphs: 0 identity, 1 the built-in glyphs and the copies,
// 2 the copies only.
void scr_ldraw_default(int kind);
// All six tables to their start-up state.
void scr_tables_init();
// The line-draw character whose glyph is the box-drawing character u (a
// Unicode value) through the terminal's line-drawing set, or -1: how a
// typed box-drawing character that the base set lacks is kept.
int map_ldraw_for_unicode(uint32_t u);

// Reads a map file: 1 read, 0 no such file, -1 error (with the number of
// the line last read, the error text and that line's text).
int cpmap_load(const char* path, int* lineno, const char** err, char* line, int linesz);
// Parses every block of a stream: null, or the error text.
const char* cpmap_parse(FILE* fp);
// Parses the entries of one block into a table: 0 or -1.
int cpmap_block(FILE* fp, int* table, int size, int output);
// The next line that is not empty or a comment, past leading blanks and
// tabs (at most 255 characters); counts every line read.
char* cpmap_next_line(FILE* fp);
