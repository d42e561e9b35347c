// Configuration files: the per-user file and the system file, read once at
// start-up into tables that stay for the whole process.
#pragma once

#include <cstddef>
#include <cstdio>

#define CFG_LABEL_SZ 9    // volume label: 8 characters and the terminator
#define CFG_DIR_SZ 128    // volume directory or device text
#define CFG_MAP_SZ 1024   // a mapped volume directory (map_device buffer)

// Printer kinds.
enum { CFG_PIPE = 0, CFG_FILE = 1, CFG_PORT = 3, CFG_SYSTEM = 4 };

struct cfg_volume {
    char label[CFG_LABEL_SZ];
    char dir[CFG_DIR_SZ];  // may hold $NAME references, resolved at use
};

struct cfg_printer_entry {
    int select_code;  // -2 .. 999
    int pcl;          // 1 after PCL or no word, 0 after OTHER
    int kind;         // CFG_PIPE, CFG_FILE, CFG_PORT, CFG_SYSTEM
    char device[CFG_DIR_SZ];
};

// Reads both files. 1 on success, -1 when a file could not be opened for a
// reason other than its absence, or could not be parsed. The checks after
// reading (no volume, unknown MSI volume, collating sequence) end the
// process with status 1 themselves.
int cfg_read();

// One file: 1 read, 0 skipped (absent, or unreadable when skip_denied),
// -1 failed (message written).
int cfg_read_file(const char* path, int skip_denied);

// One open stream: 1 parsed, -1 after a reported syntax error.
int cfg_read_stream(FILE* fp);

// The checks after reading; they end the process on failure.
void cfg_check();

const char* cfg_date_fmt();
const char* cfg_time_fmt();
const char* cfg_sysid();
int cfg_memsize();
const char* cfg_path();
const char* cfg_clspath();
const char* cfg_sortorder();
const char* cfg_get_option(const char* name, const char* dflt);
int cfg_printer(int select_code, int* kind, const char** device);
int get_device(int index, char* label);
int map_device(const char* label, char* dir, int* index);

// Inspection, for the file-name layer and tests.
int cfg_volume_count();
const cfg_volume* cfg_volume_at(int index);
int cfg_printer_count();
const cfg_printer_entry* cfg_printer_at(int index);
const char* cfg_msi_name();

// Where syntax errors are reported (the standard error stream by default).
void cfg_set_error_stream(FILE* fp);

// Forgets everything read (tests read several configurations).
void cfg_reset();
