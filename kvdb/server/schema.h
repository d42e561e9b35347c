// Database schema of the server: the text format an administrator writes,
// its validation with line-numbered messages, and the root object that an
// open hands to the client (root version 10).
//
// Schema text, one declaration per line, "#" starts a comment, keywords in
// any case, names of up to 16 letters, digits, "-" and "_" starting with a
// letter (kept upper case):
//
//   DATABASE name
//   ITEMS
//     name type size [count]          type B E I K P U X Z, size in bytes
//   SETS
//     MASTER name | AUTOMATIC name | DETAIL name
//       KEY item                      masters: the key item
//       ITEMS item, item ...          the record's items in order
//       PATH item TO master [SORT item]   details: a chain to a master
//       INDEX name item, item ...     an ordered index over up to 8 items
//       CAPACITY n                    informative, reported by DBINFO 202
//       FULLTEXT name item, item ... [TO master]
//                                     a full-text field over up to 8 text
//                                     items (X or U) of the set; a field
//                                     over one item may be named by that
//                                     item alone ("FULLTEXT item"); TO names
//                                     the master a detail's field refers to
//                                     (through the set's path to it)
//   USERS
//     USER name READ set ... WRITE set ...   "*" for every set / every user
//
// Without a USERS section every user that logs on may write every set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum {
    SCH_MAX_NAME = 16,
    SCH_MAX_ITEMS = 2048,
    SCH_MAX_SETS = 500,
    SCH_MAX_PATHS = 16,
    SCH_MAX_INDEXES = 64,
    SCH_MAX_KEYS = 8,     // key elements of an index
    SCH_MAX_RECORD = 5120,  // the client's record buffer
    SCH_ROOT_VERSION = 10,
    SCH_MAX_SEGMENTS = 8,   // items of a full-text field
    SCH_MAX_FIELDS = 16,    // full-text fields of one set
};

enum sch_set_kind { SCH_MANUAL = 'M', SCH_AUTOMATIC = 'A', SCH_DETAIL = 'D' };

struct sch_item {
    std::string name;  // upper case, at most 16 characters
    char type;         // B E I K P U X Z
    int size;          // element size in bytes
    int count;         // element count
    int bytes() const { return size * count; }
};

// A path of a detail set: its search item leads to the key of a master;
// the chain of one key value is kept in sort item order (then in order of
// arrival).
struct sch_path {
    int master;       // set index of the master
    int search_pos;   // position of the search item in the detail's list
    int sort_pos;     // position of the sort item, or -1
};

// The same path seen from the master.
struct sch_master_path {
    int detail;       // set index of the detail
    int detail_path;  // index into the detail's paths
};

// An index of one set: its key is the set's items at these positions, in
// order.
struct sch_index {
    std::string name;
    int set;
    std::vector<int> keys;  // positions in the set's item list
};

// A full-text field: the words of some text items of one set's records.
struct sch_field {
    std::string name;        // empty: the field takes its single item's name
    int set;
    int master = -1;         // set index of the master it refers to, or -1
    int path = -1;           // the set's path to that master
    std::vector<int> segs;   // positions in the set's item list
};

struct sch_set {
    std::string name;
    char kind;                       // sch_set_kind
    std::vector<int> items;          // item indexes in record order
    std::vector<int> offsets;        // byte offset of each item
    int reclen = 0;
    int key_pos = -1;                // masters: position of the key item
    std::vector<sch_path> paths;     // details
    std::vector<sch_master_path> mpaths;  // masters: paths that end here
    std::vector<int> indexes;        // numbers into sch_schema::indexes
    std::vector<int> fields;         // numbers into sch_schema::fields
    int64_t capacity = 0;
};

struct sch_user {
    std::string name;          // "*" stands for every user
    std::vector<uint8_t> access;  // per set: 0 none, 1 read, 3 read and write
};

struct sch_schema {
    std::string dbname;
    std::vector<sch_item> items;
    std::vector<sch_set> sets;
    std::vector<sch_index> indexes;
    std::vector<sch_field> fields;  // ordered by set
    std::vector<sch_user> users;  // empty: everyone writes everything
    bool has_users = false;
};

// Parses and validates a schema text. On failure returns false and sets
// *err to "<source>:<line>: <message>".
bool sch_parse(const std::string& text, const std::string& source, sch_schema* out,
               std::string* err);

// Access of a user to a set: 0 none, 1 read, 3 read and write.
int sch_access(const sch_schema& s, const std::string& user, int set);

// Index of a set or item by name (any case), -1 when unknown.
int sch_find_set(const sch_schema& s, const std::string& name);
int sch_find_item(const sch_schema& s, const std::string& name);

// The name a full-text field is known by: its own, else its item's.
std::string sch_field_name(const sch_schema& s, const sch_field& f);

// Position of an item (index) in a set's item list, -1 when absent.
int sch_item_pos(const sch_set& set, int item);

// The root object for the client, 32-bit words in this machine's byte
// order, with the access flags of the given user.
std::vector<uint8_t> sch_root(const sch_schema& s, const std::string& user);

// A name as 16 blank-padded bytes.
void sch_name16(const std::string& name, char out[16]);
