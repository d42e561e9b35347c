// Key name table: names of the special keys for redirected input.
#include "keycode.h"

#include <cstring>

// Turns the written name of a special key into its code by searching a fixed table from the top.
// The order of rows matters, since the search stops at the first name that begins the text, and
// the row with a null name ends it.
const key_name_entry key_name_table[] = {
    {"KEY_BREAK", 257}, {"KEY_DOWN", 258}, {"KEY_UP", 259}, {"KEY_LEFT", 260},
    {"KEY_RIGHT", 261}, {"KEY_HOME", 262}, {"KEY_BACKSPACE", 263}, {"KEY_F0", 264},
    {"KEY_F(1)", 265}, {"KEY_F(2)", 266}, {"KEY_F(3)", 267}, {"KEY_F(4)", 268},
    {"KEY_F(5)", 269}, {"KEY_F(6)", 270}, {"KEY_F(7)", 271}, {"KEY_F(8)", 272},
    {"KEY_F(9)", 273}, {"KEY_F(10)", 274}, {"KEY_F(11)", 275}, {"KEY_F(12)", 276},
    {"KEY_F(13)", 277}, {"KEY_F(14)", 278}, {"KEY_F(15)", 279}, {"KEY_F(16)", 280},
    {"KEY_F(17)", 281}, {"KEY_F(18)", 282}, {"KEY_F(19)", 283}, {"KEY_DL", 328},
    {"KEY_IL", 329}, {"KEY_DC", 330}, {"KEY_IC", 331}, {"KEY_EIC", 332},
    {"KEY_CLEAR", 333}, {"KEY_EOS", 334}, {"KEY_EOL", 335}, {"KEY_SF", 336},
    {"KEY_SR", 337}, {"KEY_NPAGE", 338}, {"KEY_PPAGE", 339}, {"KEY_STAB", 340},
    {"KEY_CTAB", 341}, {"KEY_CATAB", 342}, {"KEY_ENTER", 343}, {"KEY_SRESET", 344},
    {"KEY_RESET", 345}, {"KEY_PRINT", 346}, {"KEY_LL", 347}, {"KEY_A1", 449},
    {"KEY_A3", 451}, {"KEY_B2", 453}, {"KEY_C1", 455}, {"KEY_C3", 457},
    {"KEY_BTAB", 351}, {"KEY_SEOL", 385}, {"KEY_BEG", 352}, {"KEY_END", 358},
    {"KEY_REFRESH", 371}, {"KEY_SELECT", 383}, {nullptr, 0},
};

// Text after the name is ignored, so "KEY_UP,x" gives 259. The closing parenthesis is part of a
// name: "KEY_F(12)" does not match "KEY_F(1)" and goes on to 276. Case counts, and an empty text
// gives 0.
key_code key_lookup_name(const char* text)
{
    for (const key_name_entry* k = key_name_table; k->name; k++)
        if (std::strncmp(text, k->name, std::strlen(k->name)) == 0)
            return k->code;
    return 0;
}
