// Numeric operators, relations, logical operators and the numeric built-in
// functions; RANDOMIZE and the random-number generator.
//
// Each handler fetches its operands from the token code (symbol ids or
// temporaries), computes through the numeric layer and leaves its result in
// the RES it is given: REAL for arithmetic, INTEGER for relations, logical
// operators and a few functions.
#pragma once

#include "xpxa.h"

// Operators (left operand first).
void num_neg(RES* r);
void num_sub(RES* r);
void num_add(RES* r);
void num_mul(RES* r);
void num_div(RES* r);
void num_pow(RES* r);
void num_idiv(RES* r);
void num_mod(RES* r);
void num_lt(RES* r);
void num_le(RES* r);
void num_gt(RES* r);
void num_ge(RES* r);
void num_eq(RES* r);
void num_ne(RES* r);
// The order of a relation's two operands at `line`, which it passes: below
// 0 when the first is less, 0 when equal, above 0 when greater.
int num_order(void);
void num_not(RES* r);
void num_and(RES* r);
void num_or(RES* r);
void num_exor(RES* r);

// Functions.
void abs_fn(RES* r);
void sgn_fn(RES* r);
void sqr_fn(RES* r);
void exp_fn(RES* r);
void int_fn(RES* r);
void fract_fn(RES* r);
void lgt_fn(RES* r);
void log_fn(RES* r);
void pround_fn(RES* r);
void dround_fn(RES* r);
void max_fn(RES* r);
void min_fn(RES* r);
void rnd_fn(RES* r);
void pi_fn(RES* r);
void res_fn(RES* r);
void avail_fn(RES* r);     // AVAIL and HOLE
void revision_fn(RES* r);
void taskid_fn(RES* r);    // TASKID and USRID

// RANDOMIZE [seed].
int xrandomize(int code);

// The generator: a linear congruential sequence whose values are 15 bits
// (0 to 32767); seeded with 1 until RANDOMIZE.
void rnd_seed(uint32_t seed);
int rnd_next();
