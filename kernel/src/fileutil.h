// Host-file helpers of the file table: error mapping, the data-file header,
// creating, deleting and copying files.
#pragma once

#include <cstdint>
#include "errcodes.h"
#include <cstdio>
#include <string>

#define DF_HDR_SZ 32
#define DF_MAGIC "$$HP250$$\n"
#define DF_MAX_FIELD 999999  // largest record length or record count

// Host error to language error; dflt for errors without their own number.
int errno2err(int err, int dflt);

// Parses the first n bytes of a file: 1 when they are a data-file header
// (fields set), 0 when they are none, -1 when they are one whose fields are
// impossible (a damaged header).
int df_parse_hdr(const char* head, int n, int32_t* recl, int32_t* maxrec, int32_t* created);
// The 32-byte header, cleared to NUL around the text.
void df_format_hdr(char* head, int32_t recl, int32_t maxrec, int32_t created);
// True when the n bytes read from a file are exactly the header formatted
// from the fields parsed out of them and its count has six digits at most,
// so that the count alone can be rewritten in place at offset 17.
bool df_hdr_count_fixed(const char* head, int n, int32_t recl, int32_t maxrec, int32_t created);

// Creates path exclusively, with a header when recl is not 0; 0 or error.
int fcreate_hdr(const char* path, int recl, int records);
// Deletes path; 0 or the mapped error (default 83).
int fpurge(const char* path);
// Copies src to a new file dst (created exclusively); a failed copy removes
// dst. 0 or error (open 62, create 83, read/write 90).
int fcopy(const char* src, const char* dst);

// A file written whole or not at all: the data goes to a temporary file in
// the target's directory, is flushed and synced, and only then takes the
// target's name. Without replace an existing target is never touched
// (error 54); with replace the old file stays as it was until the new one
// is complete. An interrupted write leaves at most the temporary file,
// which names its host and process; the next write of the same target
// removes it once that process is gone.
struct safe_file {
    std::string target, tmp;
    FILE* fp = nullptr;

    // Opens the temporary file for path; 0 or an error number (open_err
    // for failures without a number of their own).
    int open(const char* path, int replace, int open_err = ERR_FILES_TABLE_FULL);
    // Flushes, syncs and renames; 0 or an error number (the temporary
    // file is removed on failure).
    int commit(int replace);
    // Drops the temporary file.
    void abandon();
};
