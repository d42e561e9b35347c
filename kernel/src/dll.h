// DLL host processes: start-up and process-exit entries.
#pragma once

int dll_setup();
void dll_unload_all();
