// Class files: a type's program file NAME.PROG along the class search path,
// loaded by LOAD CLASS or when a type is not known, unloaded by DEL CLASS.
// Its main segment holds the TYPE definitions; its other segments are the
// methods and stay as separately loaded segments.
#pragma once

#include <cstdio>

struct CLS;

// LOAD CLASS "name": 0, 900 when no file opens, or the error of the load.
int load_class(const char* name);
// Automatic load of an unknown type: 0 when loaded; 900 when CLSLOAD is off
// or no file is found; other load errors are raised.
int cls_autoload(const char* name);
// Loads an open class file (fname without ".PROG"): 0 or an error number.
int cls_load_file(FILE* fp, const char* fname, int all);
// DEL CLASS: 0 (also for an unknown type), 42 while a method is active.
int del_class(const char* name);

// The method segment of class c with name mname (as its symbol reads, FN$
// names with "$") and reference kind (LSUB, LNFUN, LSFUN) from the class's
// file: 0 when loaded, 7 when the file lacks it (remembered), 56 when the
// file does not open, or another load error.
int load_method(CLS* c, int kind, const char* mname);
int load_method_seg(FILE* fp, const char* fname, const char* cname, int kind, const char* mname);

// Statements.
int xload_class(int code);
int xdel_class(int code);
