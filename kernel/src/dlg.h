// Dialog switch: start-up entries of the dialog system.
#pragma once

int dlg_init();
int dlg_attach(int fd);
int dlg_connect(const char* fspec);
