// MAT statements and the array functions SUM, ROW and COL.
//
// MAT works on whole arrays: copying, element-wise arithmetic with a scalar
// or a second array, element-wise functions, initialisation and column and
// row sums. One exec handler takes the kind word that follows the MAT code
// and dispatches; the forms that print, read or input whole arrays are the
// plain PRINT, READ and INPUT statements.
#pragma once

#include "xpxa.h"

// The MAT statement.
int mat(int code);

// SUM(array), ROW(array), COL(array).
void mat_sum(RES* r);
void mat_row(RES* r);
void mat_col(RES* r);
