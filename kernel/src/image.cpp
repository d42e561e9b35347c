// Database statements: the table of open databases.
//
// The database client library is not part of this build, so no database
// can be opened: start-up marks every entry free and the close-down finds
// nothing to close.
#include "image.h"

struct db_entry {
    int open;
};

static db_entry db_table[DB_MAX];

void db_setup()
{
    for (db_entry& e : db_table)
        e.open = 0;
}

void db_exit() {}
