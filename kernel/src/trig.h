// Trigonometric functions and the angle mode of RAD, DEG and GRAD.
#pragma once

#include "xpxa.h"

// The angle mode of the run: TRIG_RAD (the default), TRIG_DEG, TRIG_GRAD.
// Run control sets it back to TRIG_RAD with the run state.
enum { TRIG_RAD = 0, TRIG_DEG = 1, TRIG_GRAD = 2 };
extern int trig_mode;
void trig_reset();

void sin_fn(RES* r);
void cos_fn(RES* r);
void tan_fn(RES* r);
void asn_fn(RES* r);
void acs_fn(RES* r);
void atn_fn(RES* r);

int xrad(int code);
int xdeg(int code);
int xgrad(int code);
