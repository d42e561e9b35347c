// The cached schema of an open database (the "root" the server sends with
// the open) and the look-up of set, item, index and full-text names in it.
//
// The root is unpacked once per open from the reply's bytes and never
// changes until the database is closed. Positions count from 0; the
// numbers a program uses count from 1 (index numbers follow the items,
// full-text field numbers follow the indexes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define IDB_NAME 16      // bytes of a name, blank-padded
#define IDB_MAX_KEYS 8   // key elements of an index

struct idb_item {
    char name[IDB_NAME];
    int32_t type;    // letter B E I K P U X Z
    int32_t count;   // elements
    int32_t size;    // bytes per element
    int32_t word4;
};

struct idb_key {
    int32_t item;    // item position
    int32_t word2;
    int32_t size;
};

struct idb_index {
    char name[IDB_NAME];
    int32_t word4;
    int32_t nkeys;
    idb_key key[IDB_MAX_KEYS];
};

struct idb_path {
    int32_t set;     // related set position
    int32_t word2;
    int32_t search;  // search item position: in this set's item list for a
                     // detail set, in the related set's list for a master
    int32_t sort;    // sort item position or -1
};

struct idb_set_index {
    int32_t index;   // global index number - 1 (item count + position)
    int32_t word2;
};

struct idb_set {
    char name[IDB_NAME];
    int32_t type;       // 'A' automatic master, 'D' detail, else manual master
    int32_t key_pos;    // key item position in the item list
    int32_t word10;
    int32_t access;     // flags: 1 read, 2 write
    int32_t reclen;     // bytes of a record
    std::vector<int32_t> items;    // item positions in record order
    std::vector<int32_t> item2;    // second word of each item entry
    std::vector<int32_t> offsets;  // byte offset of each item in the record
    std::vector<idb_path> paths;
    std::vector<idb_set_index> indexes;
    int32_t fts_count;  // full-text fields of the set
    int32_t fts_first;  // position of its first field
};

struct idb_prop {
    int32_t id;
    std::string name;
    std::string value;
};

struct idb_fts_seg {
    int32_t item;
    int32_t w1, w2;
};

struct idb_fts {
    int32_t w[16];              // the record as sent (w[15] segment count)
    char name[IDB_NAME];        // words 3 to 6; blank when unnamed
    std::vector<idb_fts_seg> segs;
};

// A name hash table: as many slots as entries; each slot names an entry
// and links to the next slot of its chain (-1 ends it).
struct idb_hash {
    std::vector<int32_t> entry;  // entry position, -1 for an empty slot
    std::vector<int32_t> link;
};

struct idb_global {
    int32_t version;     // the whole version word (root version = word / 256)
    int32_t item_cnt;
    int32_t iitem_cnt;   // indexes
    int32_t set_cnt;
    int32_t prop_cnt;
    std::vector<idb_item> items;
    idb_hash item_hash;
    std::vector<idb_index> indexes;
    idb_hash index_hash;
    std::vector<idb_set> sets;
    idb_hash set_hash;
    std::vector<idb_prop> props;
    int32_t fts_cnt;
    std::vector<idb_fts> fts;
};

// Unpacks the root object (its bytes after the size word) into g. swap:
// the root's words are in the other byte order; names are converted from
// the remote to the local charset. 0, or -1 when the root is inconsistent
// (g is then freed).
int idb__unpack_root(const uint8_t* data, size_t size, int swap, int remote_cs, int local_cs, idb_global* g);
void idb__free_root(idb_global* g);

int idb__name_hash(const char* name, int len, int size);
void idb__upcase_name(int len, char* name);

// Positions from a qualifier (a pointer to a 32-bit number or a name);
// negative when unknown. Indexes answer the global number - 1.
int idb__lookup_set(const idb_global* g, const void* qual);
int idb__lookup_item(const idb_global* g, const void* qual);
int idb__lookup_index(const idb_global* g, const void* qual);
// Full-text field position, within set position `set` or over all (-1).
int idb__lookup_fts_field(const idb_global* g, int set, const void* qual);
int idb__find_set_name(const idb_global* g, const void* qual);
int idb__find_item_name(const idb_global* g, const void* qual);
int idb__find_index_name(const idb_global* g, const void* qual);
int idb__find_fts_field_name(const idb_global* g, int set, const void* qual);
// The qualifier as an item position (0..), a field position (item count +
// index count + position), -1 unknown, or -2 with out the upper-case name.
int idb__normalize_name(const idb_global* g, const void* qual, char* out);
// -1 write, 1 read only, 0 none.
int idb__set_access(const idb_global* g, int set);
// Reads a qualifier's name part into 16 upper-case blank-padded bytes;
// false for an empty name.
bool idb__qual_name(const void* qual, char* out);
// The qualifier's first 32-bit word.
int32_t idb__qual_number(const void* qual);
