// Database statements: the table of open databases.
//
// The database client library is not part of this build, so no database
// can be opened: start-up takes the character set of database text from
// the configuration and marks every entry free, and the close-down finds
// nothing to close.
#include "image.h"

#include "charset.h"
#include "uconfig.h"

#include <cstdio>

struct db_entry {
    int open;
};

static db_entry db_table[DB_MAX];
int db_charset = CHARSET_ROMAN8;

void db_setup()
{
    db_charset = CHARSET_ROMAN8;
    const char* cs = cfg_get_option("DBCHARSET", nullptr);
    if (cs) {
        int id = charset_lookup(cs);
        if (id < 0)
            fprintf(stderr, "bad DBCHARSET option '%s' ignored\n", cs);
        else
            db_charset = id;
    }
    for (db_entry& e : db_table)
        e.open = 0;
}

void db_exit() {}
