// Variable types.
//
// One set of codes serves three places: the class of a symbol-table entry
// (bits 12-15 of its info word, stored in program files), the type in the
// header of a heap variable, and the numeric and string result types of
// the evaluator. The codes are fixed by the program-file format.
#pragma once

constexpr int VT_DINTEGER = 3;
constexpr int VT_STRING = 4;
constexpr int VT_REAL = 5;
constexpr int VT_SHORT = 6;
constexpr int VT_INTEGER = 7;
constexpr int VT_UTYPE = 8;
