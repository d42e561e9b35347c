// Printer selection: the PRINTER IS, SYSTEM PRINTER IS and PRINT ALL IS
// selections, the printer records that they share with the printer handler,
// and opening, sharing and closing of the devices.
#pragma once

#include <cstdint>
#include <cstdio>

#define MAX_PSTATUS 3

// Printer kinds.
enum prt_type {
    PT_STREAM = -1,  // standard output or error stream, SC_INTERNAL
    PT_PIPE = 0,
    PT_FILE = 1,     // a file or device opened for writing
    PT_SPOOL = 2,
    PT_PORT = 3,
    PT_SYSTEM = 4,   // the system print spooler
    PT_DLG = 5,
};

struct sysprt_job;

struct pstatus {
    int32_t selcd;
    int32_t in_use;       // how many selectors use the record; 0 = free
    int32_t type;         // prt_type
    int32_t zero;         // always 0
    int32_t transparent;  // bytes 0x80 and above pass unchanged
    int32_t underline;    // 0 or 1
    int32_t charset;      // 0x94 normal, 0x93 alternate, 0 other
    FILE* fp;             // stream of PT_STREAM, PT_PIPE, PT_FILE, PT_SPOOL
    sysprt_job* job;      // PT_SYSTEM
    int32_t width;        // -1 = no limit
    int32_t margin;       // left margin, set by the report writer
    int32_t column;       // output column including the margin
};

// MAX_PSTATUS records, then the fixed record of SC_INTERNAL.
extern pstatus pstat[MAX_PSTATUS + 1];
#define PSTAT_INTERNAL (&pstat[MAX_PSTATUS])

// The record in use for a select code (9: the SC_INTERNAL record), or null.
pstatus* prt_find(int selcd);

// Operand of a selection statement.
struct prt_target {
    int is_string;       // 1: text/len is a pipe ("|command") or spool file name
    int selcd;           // numeric select code or SC_STDOUT ... SC_CONSOLE
    const char* text;
    int len;
    int width;           // WIDTH option; PRT_NOOPT when not given
    int size;            // SIZE option; PRT_NOOPT when not given
    int transparent;     // 1 when TRANSPARENT was given
};
#define PRT_NOOPT INT32_MIN

// Body of the three selection statements (selector SC_PRINTER_IS,
// SC_SYSTEM_PRINTER_IS or SC_PRINT_ALL_IS). Returns 0 or an error; on an
// error the selector keeps its previous device.
int set_printer(int selector, const prt_target* t);
// Releases the selector's device (the selection itself is not changed).
int res_printer(int selector);

// Printer part of the device start-up: the three selections CRT, the CRT
// width 80, the SC_INTERNAL record cleared.
void setup_printers();
// Releases the three selections, then as setup_printers.
void reset_printers();
// Returns every selection of the dialog printer to the screen, closing it
// (a dialog driver is about to go).
void dev_release_dlg_printer();
// Releases the three selections as the process ends: what is buffered
// reaches its device and each device is closed once. Called by the orderly
// stop before the file table is closed; safe to call again.
void dev_exit();
// A spool file's stream keeps a buffer of its own: the lines the printer
// handler writes out collect there and reach the file when it fills, on
// PRINTER SYNC, release and reset, and through this call, made before the
// program opens a file or starts a command, so that whatever reads the file
// next finds every line written. A failed write stays marked on the stream
// and is reported by the spool's next request, sync or close.
void dev_flush_spools();
// The termination routine's device reset: reset_printers and the MSI volume.
void reset_device();

// PRINTER SYNC: flushes the PRINTER IS device.
int printer_sync();
// REQUEST n: 0, 130 (bad code) or 132 (no such device).
int dev_request(int n);
// RELEASE n: 0 or 130.
int dev_release(int n);
// PNTR: the select code of PRINTER IS (the dialog printer as 10).
int dev_pntr();
// MAPPNTR$(n): 0 and the text in buf, or 130.
int dev_mappntr(int n, char* buf, int size);

// SIZE of the last selection (stored only).
extern int prt_size;

// Statement and function handlers.
int xprinter_is(int code);
int xsystem_printer_is(int code);
int xprint_all_is(int code);
int xprinter_sync(int code);
int xrequest(int code);
int xrelease(int code);
struct RES;
void pntr_fn(RES* r);
void mappntr_fn(RES* r);
