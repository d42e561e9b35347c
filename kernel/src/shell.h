// The DLG statements.
#pragma once

// Declares the statement handlers, which return 0 or the error number to report.
int xdlg_load(int code);
int xdlg_new(int code);
int xdlg_del(int code);
int xdlg_set(int code);
int xdlg_get(int code);
int xdlg_draw(int code);
int xdlg_do(int code);
int xdlg_stop(int code);
int xdlg_help(int code);
int xdlg_call(int code);
