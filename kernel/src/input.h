// Keyboard input statements: INPUT, ENTER, LENTER, XLENTER, LINPUT, EDIT
// and PAUSE, and the cursor functions XPOS and YPOS. Input is edited on the
// screen with the line editor and taken from the screen after Return.
#pragma once

struct RES;

#define INPUT_MAX 160   // bytes one input takes from a screen line
#define XLENTER_MAX 512

// The INPUT item loop: mode 0 starts at the first item, 3 resumes the item
// that an event interrupted.
void input_items(int mode);
// Waits for Return while the screen shows; other terminating keys beep.
// Returns 0, or -1 when an event interrupted the wait.
int wait_key();
// The report writer's wait for Return: 0, or -1 when interrupted.
int waitcr();

int xinput(int code);
int xenter(int code);
int xlenter(int code);
int xxlenter(int code);
int xlinput(int code);
int xedit(int code);
int xpause(int code);

void xpos_fn(RES* r);
void ypos_fn(RES* r);

int xcursor(int code);
void iflen_fn(RES* r);
void oflen_fn(RES* r);
