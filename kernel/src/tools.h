// Small statements and functions that reach the terminal layer.
#pragma once

struct RES;

int xsoftkeyset(int code);
int xsoftkeyset_on(int code);
int xsoftkeyset_off(int code);
void keylabel_fn(RES* r);
