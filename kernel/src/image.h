// Database statements: the table of open databases, the status array, the
// record buffer they share, and the session and transaction statements.
//
// A program names an open database by the two-digit index that DBOPEN
// writes into the first two characters of its base$ string. Database
// failures never raise language errors: they end in the status array,
// which the program tests; only malformed operands raise.
#pragma once

#include <cstdint>
#include <vector>

#include "xpxa.h"

struct idb_global;
struct SEGMENT;

#define KV_MAX_DB 50      // open databases at one time
#define DB_MAX KV_MAX_DB
#define DB_RECBUF 5120    // the record buffer of all database statements

// Character set of database text (OPTION DBCHARSET), handed to the client.
extern int db_charset;

// One bound item of a USE list.
struct use_item {
    int32_t id;     // the variable's symbol id (bit 15 set), 0 unbound
    int32_t cell;   // value cell; 0: the item is not bound
    int32_t elen;   // cells from one element to the next, 0 for a scalar
    int32_t type;   // VT_STRING, VT_INTEGER, VT_DINTEGER, VT_REAL or VT_SHORT
    int32_t slen;   // dimensioned length of a string
};

struct use_rec {
    use_rec* next;         // the older USE record of the set
    SEGMENT* owner;        // the segment that made it
    std::vector<use_item> list;  // one per item of the set, in set order
};

struct use_elem {
    int32_t in_com;        // the head record came from an IN COM list
    use_rec* chain;
};

struct db_entry {
    int32_t dbid;                 // the client's id, -1 when free
    const idb_global* global;     // cached schema; null marks a free entry
    use_elem* use;                // one per data set
    int32_t set_cnt;
};

extern db_entry db_table[KV_MAX_DB];
extern db_entry* curr_db;
extern uint8_t db_recbuf[DB_RECBUF];

void db_setup();
void db_exit();
// -1 closes everything, 0 frees the USE records, 1 does nothing.
void db_reset(int op);

// ---- helpers of every database statement ----------------------------------------

// Reads the status array operand (an VT_INTEGER or VT_DINTEGER array of at least
// ten elements, else 210).
void db_status_arg(const RES* r, RES_ARR* st);
// Completes a client status into the program's array.
void db_set_status(const RES_ARR* st, const int32_t* cs, int proc, int mode);
// A failure found by the statement itself.
void db_local_status(const RES_ARR* st, int code, int proc, int mode);
// The entry base$ names, or null. pos (may be null) gets base$'s chars.
db_entry* db_ref(const RES* base, char** chars);
// A set or item qualifier of 16 bytes from a value.
void set_qual(const RES* v, char* q);
// The pair (set, item) of 32 bytes.
void set_item_qual(const RES* v, char* q);
// 0 when the list operand is "@", else -52.
int db_list_arg(const RES* v);
// The integer of a numeric operand, rounded.
int32_t db_int(RES* v);
bool db_is_str(const RES* v);
// The number of the current program line.
int db_line_no();

// ---- USE lists (imageu) ---------------------------------------------------------

// The USE record that applies to the statement being executed, or null.
use_rec* use_current(db_entry* e, int set);
// Packs the bound variables into buf from its start; 0 without a USE list.
int use_pack(db_entry* e, int set, uint8_t* buf);
int use_unpack(db_entry* e, int set, const uint8_t* buf);
void use_free(db_entry* e, int all);
void use_drop_segment(SEGMENT* seg);
extern uint32_t use_env_bit;   // set in env_parts_busy while USE records exist

// ---- conversions (imagecv) --------------------------------------------------------

// The item's bytes for a value into out (item size bytes); 0 or -1.
int get_item_valp(const idb_global* g, int item, RES* v, uint8_t* out);
// An index key as a counted argument (int32 length then bytes) into out;
// 0 or -1.
int get_iitem_valp(const idb_global* g, int index, RES* v, uint8_t* out, int room);
// A PREDICATE string into a lock descriptor list; 0 or a negative status.
int db_lock_list(const char* s, int len, db_entry* e, uint8_t* out, int room);

// Statement handlers.
int xdbopen(int code);
int xdbclose(int code);
int xdbase_is(int code);
int xdblogon(int code);
int xdbbegin(int code);
int xdbcommit(int code);
int xdbrollback(int code);
int xdbfind(int code);
int xdbget(int code);
int xdbput(int code);
int xdbupdate(int code);
int xdbdelete(int code);
int xdblock(int code);
int xdbunlock(int code);
int xdbinfo(int code);
int xdbcreate(int code);
int xdberase(int code);
int xdbpurge(int code);
int xin_data_set(int code);
int xpredicate(int code);
int xdb_unsupported(int code);
void currdb_fn(RES* r);
void dbexplain_fn(RES* r);
