// Softkeys: the function keys F1 to F8 are keys k0 to k7 of the label set
// shown; a pressed user softkey raises softkey event k + 8 x set.
//
// What stands here is the key side that event dispatch needs: the user
// sets and the press of a user softkey. The label area itself (drawing,
// the system labels) is not part of this build; without it no labels are
// drawn and the system set keys beep.
#pragma once

// A function key KEY_F(1)..KEY_F(8).
void sfk_press(int key);
// The next user set (modulo 3).
void sfk_next_set();
// Shows user set 1..3.
void sfk_select_set(int set);
// The user set shown, 0..2.
int sfk_user_set();
