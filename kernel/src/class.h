// User types at run time: class records, their member tables, instances in
// the variable heap, and NEW, DELETE, TYPEOF$, IS A and SIZEOF.
//
// A class record lives outside the heap pool. Instances name it by a 32-bit
// handle (hnd_new) in their third cell, never by a pointer, so the cell
// layout of an instance is the same on every machine. An instance:
//   0x8000 | dims << 9 (bit 0: the class has no members), total cells,
//   class handle, {lower bound, element count} per dimension, then element
//   after element the members, each laid out as a heap variable of its type.
#pragma once

#include <cstdint>

struct SEGMENT;
struct RES;

constexpr uint32_t CLS_MAGIC = 0x434C5344;
constexpr uint32_t CLS_FREED = 0xBCB3ACBC;
// Names are at most MAX_SYMBOL_NAME (26) characters (progseg.h).

struct CLS_MEMBER {
    char name[28];
    int type;          // 3 DINTEGER, 4 STRING, 5 REAL, 6 SHORT, 7 INTEGER, 8 object
    int maxlen;        // strings: maximum length
    int dims;          // 0..6
    int32_t pairs[12]; // {lower bound, element count} per dimension
};

struct CLS_MEMBER_ENT {
    CLS_MEMBER_ENT* next;  // next in the same hash bucket
    CLS_MEMBER def;
    int32_t ofs;           // offset of the member's value in an instance, -1 unknown
    int32_t size;          // cells up to the next member, -1 unknown
};

struct CLS_METHOD {
    CLS_METHOD* next;
    char name[28];
    int kind;              // LSUB, LNFUN or LSFUN
    int state;             // 0 not looked up, 1 in the class file, -1 not there
};

struct CLS {
    uint32_t magic;
    CLS* next;
    char name[28];
    char* fname;           // defining program file (null: the main program)
    CLS* base;
    char* base_name;       // base not yet resolved
    int exported;
    int32_t ref_cnt;
    int d_member_cnt, d_member_max;
    CLS_MEMBER* d_member;
    int initialized;
    int i_member_cnt;
    CLS_MEMBER_ENT* i_member;
    int32_t value_sz;      // cells of one instance's members, -1 unknown
    CLS_MEMBER_ENT* i_hash[16];
    int i_method_cnt;
    CLS_METHOD** m_hash;
    uint32_t handle;       // the name of this record in heap cells
    SEGMENT* def_seg;      // the segment whose TYPE defined it
};

extern CLS* l_class_def;     // classes of the running program
// Classes that TYPE definitions of a called subprogram or FN define live in
// a list of that call, freed when it returns; the main program's (and class
// files') go to l_class_def. Set while a class file is read.
extern int cls_to_program;
// The list that a TYPE definition now joins.
CLS** cls_def_list(void);
// An object returned by an FN: the classes of its chain that are local to
// the FN move to the caller's list, so that they outlive the call.
void cls_return_obj(CLS* c);
extern CLS* l_class_pending; // removed from their list while still referenced

int cls_name_hash(const char* name);

CLS* cls_new(const char* name, SEGMENT* seg, int base_id, int exported);
CLS_MEMBER* cls_add_member(CLS* c, const char* name, int* err);
CLS_MEMBER* cls_add_member_by_id(CLS* c, SEGMENT* seg, int id, int* err);
CLS* cls_find_by_name(const char* name, int autoload);
CLS* cls_find_by_id(SEGMENT* seg, int id, int autoload);
CLS* obj_class(uint32_t handle);
void cls_initialize(CLS* c);
CLS_MEMBER_ENT* cls_find_member(CLS* c, const char* name);
CLS_MEMBER_ENT* cls_find_member_by_id(CLS* c, SEGMENT* seg, int id);
CLS_MEMBER* cls_find_member_def(CLS* c, const char* name);
void cls_referenced(CLS* c);
void cls_unreferenced(CLS* c);
int cls_unlink(CLS* c, CLS** list);
int cls_unlink_def(CLS* c);
int cls_unlink_pending(CLS* c);
int cls_in_env(CLS* c);
void cls_free_single(CLS** list, CLS* c);
void cls_free_list(CLS** list);
// cls_free_single on whichever list holds c.
void cls_free_anywhere(CLS* c);
void cls_purge(void);
void cls_delete(CLS* c);
CLS_METHOD* cls_method_entry(CLS* c, const char* name, int kind);
int32_t allocate_class(CLS* c, int dims, const int32_t* pairs);
int32_t link_class(CLS* c, int32_t ofs, int* diag);
void cls_set_offset(CLS* c, int i, int32_t o);
// The base class of c (resolved), or null.
CLS* cls_base_of(CLS* c);
// 1 when c is cls or derives from it.
int cls_derives(CLS* c, const CLS* cls);

// The object named by operand word w (a user-type variable or an object
// temporary) as RES_OBJECT; a variable without storage raises 13.
void cls_object_operand(int w, RES* r);
// Members of an object result in table order, as references.
int cls_member_count(const RES* o);
void cls_member_res(const RES* o, int i, RES* r);
// Binds the object whose header is at hdr to the user-type symbol e
// (a permanent slot; none free raises 2).
struct SYMTAB_ENTRY;
void cls_bind_object(SYMTAB_ENTRY* e, int32_t hdr);

// Class of the object whose header is at cell hdr.
CLS* instance_class(int32_t hdr);
// Cells of one element's members of a class (its member layout).
int32_t cls_value_cells(CLS* c);
// Byte size of a variable's or member's value by its type and shape.
int64_t cls_obj_bytes(CLS* c);
