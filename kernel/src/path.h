// File names, volumes and search paths.
//
// A file specifier is a name, optionally followed by a comma and a
// volume label; a label stands for a host directory of the configuration.
// Names without a label are relative to the current mass-storage (MSI)
// directory. PATH and CLSPATH are lists of directories along which program
// and class files are looked up.
#pragma once

#include <cstddef>

#define FNAME_SZ 1024  // result buffer of map_fname and friends
#define FSPEC_MAX 255  // longest file specifier

// Kinds of search path entries.
enum { PATH_ABS = 1, PATH_DOT = 2, PATH_VOL = 3, PATH_MSI = 4 };

struct PATH_ENTRY {
    PATH_ENTRY* next;
    int kind;
    char* dir;  // ends in "/" (kind 4 may be empty: the MSI directory itself)
};

extern int msi_idx;        // volume index of the MSI directory
extern int prog_ld_idx;    // volume of the last loaded program file
extern int last_vol_idx;   // volume used by the latest map_fname

const char* get_msi_dir();

// Host path of a file specifier (raises 52, 53, 77).
void map_fname(char* out, const char* fspec, size_t len);
// The same for directories; ",LABEL" alone names the volume's directory.
void map_dirname(char* out, const char* fspec, size_t len);

int path_init(const char* cfg_text);
int clspath_init(const char* cfg_text);
// One candidate per call; start with *state = 0; 1 when none is left.
int path_find(char* out, const char* name, int* state);
int clspath_find(char* out, const char* name, int* state);

// PATH / CLSPATH statement: 0, 19 or 2; an empty text removes the list.
int path_set(int cls, const char* text, size_t len);
// Text of the list, empty when none.
const char* path_text(int cls);
const PATH_ENTRY* path_list(int cls);

// Functions without operands: PATH$, CLSPATH$, MMSPEC$ (",LABEL" of the
// MSI volume) and LDSPEC$ (",LABEL" of the program-load volume).
struct RES;
void path_fn(RES* res);
void clspath_fn(RES* res);
void mmspec_fn(RES* res);
void ldspec_fn(RES* res);

// Functions with a string operand: MAPFNAME$ and MAPVOL$.
void mapfname_fn(RES* res);
void mapvol_fn(RES* res);

// Statements: MASS STORAGE IS and MSI, READ LABEL, PATH, CLSPATH.
int set_msi(int code);
int rd_labl(int code);
int xpath(int code);
int xclspath(int code);

// Volume operand of MASS STORAGE IS, READ LABEL ... ON, MAPVOL$: index of
// the volume or a raised 52/77; blank text selects the default volume when
// allow_default is set.
int vol_lookup(const char* text, size_t len, int allow_default);
// MASS STORAGE IS.
void msi_select(const char* text, size_t len);
// Selects the configuration's MSI volume (start-up and device reset).
void msi_reset();
// Device start-up: output selections and the MSI volume.
void setup_dev(int stdout_tty);
