// The line editor: the key map, the editor loop that reads keys until a
// terminating key, the input line of the command loop and the input
// statements, tab stops, the message line, and the editor's modes.
#pragma once

#define EDIT_LINE_MAX 512   // bytes of one input line

// Editor modes, switched by the system softkeys.
extern int edit_fncs_mode;     // display functions are entered as characters
extern int edit_ldraw_mode;    // typed characters come from the line-draw set
extern int edit_tab_return;    // TAB ends the input like Return
extern int edit_video;         // active video toggles (CA_ bits of screen.h)

// Results of edit_loop.
enum { EL_RETURN = 0, EL_CTRL_X = 1, EL_INTERRUPTED = 2, EL_CANCELLED = 3 };

// Reads keys and edits the buffer until Return (0), Ctrl-X (1), an
// interrupt (2) or Ctrl-G (3). Typed characters go through put.
int edit_loop(int (*put)(int c));
// Reads one input line: its length; -1 interrupted, -2 cancelled, -3
// ended by Ctrl-X (the line is taken). *res points at the line (NUL
// terminated) until the next call; the cursor then stands at column 0 of
// the next line.
int edit_input_line(char** res, int max);
// Set by the command loop while it reads a line: a line too long to take,
// with more keys already waiting, is reported and left on the screen, and
// the waiting keys go on a fresh line instead of editing it.
extern int edit_leave_refused;
int edit_put_typed_char(int c);
// Ends a waiting edit_loop with 2 at its next turn (event layer); may be
// called from another thread.
void edit_interrupt();
int edit_interrupted();

// 1 when key is a display-function key (*out the code), else 0 (*out key).
int key_to_dspctrl(int key, int* out);

int edit_message(const char* text, int col);
int edit_drop_message();
int edit_dot_col();
int edit_backspace();

int tab_set();
int tab_clear();
void tab_clear_all();
int tab_forward();
int tab_backward();
int tab_is_set(int col);
