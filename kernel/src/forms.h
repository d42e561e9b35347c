// Forms statements and the forms files they read and write.
#pragma once

#include <cstdint>
#include <vector>

struct RES;
struct scr_line;

// Set by IF# and CF#: the next input statement uses the field just
// selected. GET FORM, CLEAR FORM and the end of an INPUT clear it.
extern int form_field_sel;

int xget_form(int code);
int xload_form(int code);
int xstore_form(int code);
int xexit_form(int code);
int xdelete_form(int code);
int xclear_form(int code);
void tfnum_fn(RES* r);

// Appends the stored form of a screen line (padded to an even length) to
// out: the length before its end byte, or -1 when it does not fit the work
// buffer of one line.
int form_encode_line(const scr_line* lp, std::vector<uint8_t>& out);
