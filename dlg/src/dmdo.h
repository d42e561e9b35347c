// The dialog run loop: focus, key handling, rules and callbacks.
#pragma once

#include <cstdio>

#include "dmobj.h"

// Runs the dialog of the object named by path until a rule fires; the rule
// and the path of the object concerned come back.
dlg_status dm_do(const char* path, int* rule, std::string* opath);

// Whether o may take the focus.
int dm_focusable(const dlg_object* o);
// Moves the focus to o (callbacks run).
void dm_set_focus(dlg_object* o);
// Moves the focus from o: dir 0 o itself or after it, 1 next, -1 previous.
// The object focused, or null when the dialog has none.
dlg_object* dm_focus_move(dlg_object* o, int dir);
// The object's callback for event ev, or RULE_NONE.
int dm_callback_of(dlg_object* o, int ev);
// Writes the object tree in description-file syntax.
void dm_dump(dlg_object* o, FILE* fp);

// The program's callback: FN<name>("path", event); installed by the dialog
// switch.
extern int (*dm_callback)(const char* fn, const char* path, int ev);
// Insert mode of the edit fields, one for all dialogs.
extern int dm_insert_mode;

// Shows the help of topic (the local dialog manager's DLG HELP).
dlg_status dm_help(const char* topic);
