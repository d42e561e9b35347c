// Database statements: start-up and close-down of the database table.
#pragma once

#define DB_MAX 50  // open databases at one time

void db_setup();
void db_exit();
