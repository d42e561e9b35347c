// Dialog description files: nested object blocks with attribute
// assignments, named constants and included files.
#pragma once

#include <string>

#include "dmobj.h"

// Loads a description file into the local dialog manager. On failure the
// dialogs this load created are deleted again; the message and the number
// of lines read come back in every case.
dlg_status dm_load(const char* file, std::string* msg, int* line);
