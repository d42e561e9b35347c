// The system print spooler back end: a print job is the "lp" command with
// the job's bytes on its standard input.
#pragma once

struct sysprt_job;

// Starts a job on printer name ("default", in any case, is the default
// destination). 0 and the job in *job, or 132 when the printer cannot be
// reached.
int sysprt_open(const char* name, sysprt_job** job);
// Writes bytes to the job: 0 or 133.
int sysprt_write(sysprt_job* job, const unsigned char* data, int len);
// Ends the job and waits for lp: 0, or 133 when the job failed.
int sysprt_close(sysprt_job* job);
// The name of the default printer into buf: 0, or 132 when there is none.
int sysprt_default(char* buf, int size);
