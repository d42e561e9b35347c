// Database statements: start-up and close-down of the database table.
#pragma once

#define DB_MAX 50  // open databases at one time

// Character set of database text (OPTION DBCHARSET), handed to the client.
extern int db_charset;

void db_setup();
void db_exit();
