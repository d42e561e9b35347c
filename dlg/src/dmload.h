// Dialog description files: nested object blocks with attribute
// assignments, named constants and included files.
#pragma once

#include <string>

#include "dmobj.h"

// Loads a description file into the local dialog manager. On failure the
// dialogs this load created are deleted again; the message and the number
// of lines read come back in every case.
dlg_status dm_load(const char* file, std::string* msg, int* line);

// Where a reader sends what it reads: the local manager, or a dialog
// driver (which also allows naming levels inside objects and any depth).
struct dl_target {
    bool driver;
    dlg_status (*new_)(void* ctx, const char* path, const char* cls);
    dlg_status (*set)(void* ctx, const char* path, const dlg_value& v);
    dlg_status (*del)(void* ctx, const char* path);
    void* ctx;
};
dlg_status dm_load_into(const dl_target& tg, const char* file, std::string* msg, int* line);
