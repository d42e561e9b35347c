// Settings store of the product: the stand-in for the registry key with the
// install directories and the command interpreter of pipes.
//
// Values live in plain text settings files, looked up in this order:
//   1. the per-user file  $XDG_CONFIG_HOME/corvanta/settings
//                         (or $HOME/.config/corvanta/settings)
//   2. the install tree's own entry beside the binary: <bindir>/corvcore.settings
//   3. the system-wide file /etc/corvanta/settings
// A file holds "name = value" lines; values before any "[section]" line
// belong to the product key itself, values after "[Directories]" to that
// subkey. Names and sections compare without regard to case; '#' starts a
// comment line. In a value, "$ORIGIN" stands for the directory that holds
// the file, so an install tree can be moved as a whole.
#pragma once

#include <cstddef>

#define INSTALL_DIR_SZ 1024

// Copies the value into buf (size bytes, always terminated) and returns its
// length without the terminator, or -1 when no file has it or it does not fit.
int reg_query_value(const char* subkey, const char* name, char* buf, size_t size);

// Install directory "name": the value of that name in the subkey
// "Directories", else its "BaseDirectory" followed by "/" and the name.
// Neither: a message and exit status 2.
void get_install_dir(const char* name, char* buf);

// All four return the same static buffer, which the next call overwrites.
const char* get_lib_dir();
const char* get_dll_dir();
const char* get_terminfo_dir();
const char* get_etc_dir();

// The settings files in lookup order (null where there is none); for tests
// and diagnostics.
const char* reg_user_file();
const char* reg_beside_file();
const char* reg_system_file();
// Finds the files again from the environment (tests change it).
void reg_reset();

// While the process starts, the same few values (the install directories)
// are asked for several times within microseconds: between
// reg_startup_begin and reg_startup_end each file is read once and each
// answer kept; outside that window every lookup reads the files again, so
// a settings file changed while a program runs is seen.
void reg_startup_begin();
void reg_startup_end();
