// The report writer: paged reports with control breaks, described by a
// report description section and driven by DETAIL LINE.
#pragma once

#include <cstdint>

struct RES;
struct SEGMENT;

// Services for other modules by op: -1 end the report writer; 0 a line was
// printed on select code selcd (may raise 260); 1 the subprogram
// environment of seg ends; 2 PRINTER IS is about to run (270 while a
// report runs). Returns 0 or an error number.
int rwutil(int op, int selcd, SEGMENT* seg);

// Run reset: ends a running report.
void rw_reset();

// Statement handlers.
int xbegin_report(int code);
int xdetail_line(int code);
int xend_report(int code);
int xstop_report(int code);
int xtrigger_break(int code);
int xtrigger_page_break(int code);
int xnumpage_set(int code);
int xrw_desc(int code);

// Functions.
void numpage_fn(RES* r);
void numline_fn(RES* r);
void last_break_fn(RES* r);
void numbreak_fn(RES* r);
void numdetail_fn(RES* r);
void oldcv_fn(RES* r);
void oldcv_str_fn(RES* r);
void rwinfo_fn(RES* r);
void total_fn(RES* r);
void avg_fn(RES* r);
