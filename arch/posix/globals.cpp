// The process-wide settings (see globals.h) and their values before the
// start-up changes them.
#include "globals.h"

const char* progname = "corvcore";

int stdin_is_tty = 0;
int stdout_is_tty = 0;
int trace_level = 0;
int pause_line = -1;
int status_trace = 0;
int task_id = 0;
int sfa_mode = 0;
int rdebug_mode = 0;
int no_banner = 0;
int no_async = 0;
int nln_option = 0;
FILE* record_fp = nullptr;
FILE* playback_fp = nullptr;

int opt_nln = 0;
int opt_progfmtrev = 2;
int opt_autoload = 1;
int opt_clsload = 1;
int opt_popupbox = 0;
int def_str_sz = 18;
int auto_str_sz = 18;
