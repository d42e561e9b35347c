// The printer of a connected dialog driver (select code 10): printed bytes
// go to the driver as values of its "application" attributes.
#pragma once

// Each returns 0, or 132 after a message on the standard error stream.
int dlgprt_open(const char* name);
int dlgprt_write(const unsigned char* data, int len);
int dlgprt_close();
