// User types at run time: class records and member tables, instances in the
// heap, and the object operations of the evaluator and the statements.
#include "class.h"
#include "errcodes.h"
#include "kwcodes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basic.h"
#include "classld.h"
#include "control.h"
#include "exec.h"
#include "gdebug.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "progseg.h"
#include "segment.h"
#include "trace.h"
#include "xpxa.h"
#include "modinit.h"

// The program's own classes, chained through next. They outlive calls: env_classes_pop frees only
// l_class_local, while this list goes through free_classes.
CLS* l_class_def = nullptr;
// Records already taken off their list whose ref_cnt is still above 0. cls_free_single parks them
// here and cls_purge deletes them once the count has dropped to 0.
CLS* l_class_pending = nullptr;
// While nonzero, cls_def_list hands out the program's list even inside a call.
int cls_to_program = 0;

// Class lists of the active calls: the callee's own (l_class_local) and
// those of its callers, innermost last.
// A call saves the caller's list only when it has one: saved_local holds
// the lists of the calls whose part was saved (a list on it for each, in
// call order), a call made with an empty list saves nothing.
static CLS* l_class_local = nullptr;
static std::vector<CLS*> saved_local;
// The lists' bit of env_parts_busy: set while l_class_local may be non-empty.
static uint32_t classes_bit = 0;
static char caller_list_saved;   // what a push returns: the list is on saved_local

// Returns the address of the list head, so that the caller can insert through it. The busy bit is
// set before any class is added; if none is, at worst an empty list gets saved at the next call,
// which env_classes_pop restores like any other.
CLS** cls_def_list(void)
{
    if (env && !cls_to_program) {
        // The caller may add a class to the call's own list.
        env_part_busy(classes_bit, true);
        return &l_class_local;
    }
    return &l_class_def;
}

// Moves the caller's list to saved_local and starts the callee with an empty one. The pointer
// returned carries no data: env_classes_pop only tests it for null and takes the list itself from
// the back of saved_local, so pushes and pops must nest strictly.
static void* env_classes_push(ENV*)
{
    saved_local.push_back(l_class_local);
    l_class_local = nullptr;
    env_part_busy(classes_bit, false);
    return &caller_list_saved;
}

// saved: null when the caller's list was empty and nothing was saved.
static void env_classes_pop(ENV*, void* saved)
{
    // The callee's classes go before l_class_local is overwritten, otherwise their records would
    // be lost. Those still referenced move to l_class_pending.
    cls_free_list(&l_class_local);
    if (saved) {
        KV_ASSERT(saved == &caller_list_saved && !saved_local.empty());
        l_class_local = saved_local.back();
        saved_local.pop_back();
    }
    env_part_busy(classes_bit, l_class_local != nullptr);
}

// Hands c and its base classes from the running call's list to the caller's, so that
// env_classes_pop does not free them when the call ends. Outside a call there is nothing to move.
void cls_return_obj(CLS* c)
{
    if (!env)
        return;
    // The caller's list: the saved local one, or the program's at top level.
    CLS** to = &l_class_def;
    if (env->parent_env) {
        // Without this test saved_local.back() could be the list of a call further out, because a
        // call made with an empty list pushed nothing.
        if (!env_part_saved(env, classes_bit)) {
            // The caller's list was empty: it is saved now, to take c.
            saved_local.push_back(nullptr);
            env_part_saved_late(env, classes_bit, &caller_list_saved);
        }
        // This points into the vector, so it holds only until the next push_back; the loop below
        // makes none.
        to = &saved_local.back();
    }
    // Each record is put at the head of the target, so a local class D with a local base B ends up
    // as B, D. A base that is not on the local list stays where it is, and the walk goes on to the
    // next base.
    for (; c; c = c->base) {
        if (cls_unlink(c, &l_class_local)) {
            c->next = *to;
            *to = c;
        } else if (trace_level) {
            std::fprintf(stderr, "return_obj: class %p (%s) is not local\n", (void*)c, c->name);
        }
    }
}

// Token codes of the object operations.

// ---- records ---------------------------------------------------------------------

int cls_name_hash(const char* name)
{
    // Only the low four bits of each character count, and the result is a bucket from 0 to 15. For
    // "AB", 'A' gives 1, then 'B' gives 2 ^ 2 = 0, so bucket 0; "AC" gives 3 ^ 2 = 1. Different
    // names often share a bucket, so users of the hash must still compare the names.
    unsigned h = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++)
        h = ((*p & 15) ^ (h * 2)) & 0xff;
    return (int)(h & 15);
}

static void copy_name(char* dst, const char* src)
{
    // dst must have room for 28 bytes: up to 27 characters and the terminator.
    std::snprintf(dst, 28, "%s", src);
}

// The copy comes from malloc and belongs to the caller; for base_name it is released by
// cls_initialize or cls_delete.
static char* dup_text(const char* s)
{
    size_t n = std::strlen(s) + 1;
    char* d = (char*)std::malloc(n);
    if (!d)
        raise_error(ERR_MEMORY);
    std::memcpy(d, s, n);
    return d;
}

static void check(const CLS* c)
{
    // cls_delete overwrites the magic before it frees the record, which helps this assertion to
    // catch a stale pointer.
    KV_ASSERT(c && c->magic == CLS_MAGIC);
}

// Makes a record that is on no list yet and has no references; linking it is left to the caller.
// value_sz is -1 until the first instance is laid out, and the handle is what objects store to
// name their class.
CLS* cls_new(const char* name, SEGMENT* seg, int base_id, int exported)
{
    CLS* c = (CLS*)std::calloc(1, sizeof(CLS));
    if (!c)
        raise_error(ERR_MEMORY);
    c->magic = CLS_MAGIC;
    copy_name(c->name, name);
    c->exported = exported;
    c->value_sz = -1;
    c->def_seg = seg;
    c->handle = hnd_new(c, HND_CLASS);
    if (base_id) {
        char bname[40];
        symid_to_text(seg, (uint16_t)base_id, bname);
        // The base is looked up without loading anything. When it is not known yet, only its name
        // is kept, and cls_initialize resolves it on first use.
        c->base = cls_find_by_name(bname, 0);
        if (!c->base)
            c->base_name = dup_text(bname);
    }
    return c;
}

// Searches the base chain from the root down before the class's own members. It follows only bases
// already resolved, so the members of a base known just by name are not seen; cls_initialize
// repeats the duplicate check for those.
CLS_MEMBER* cls_find_member_def(CLS* c, const char* name)
{
    if (!c)
        return nullptr;
    check(c);
    if (CLS_MEMBER* m = cls_find_member_def(c->base, name))
        return m;
    for (int i = 0; i < c->d_member_cnt; i++)
        if (std::strcmp(c->d_member[i].name, name) == 0)
            return &c->d_member[i];
    return nullptr;
}

// Returns the new zeroed member with only its name set, or null with the reason in *err. The table
// may move when it grows, so a member pointer from an earlier call must not be kept across this
// one.
CLS_MEMBER* cls_add_member(CLS* c, const char* name, int* err)
{
    check(c);
    *err = 0;
    if (cls_find_member_def(c, name)) {
        *err = ERR_DUPLICATE_MEMBER;
        return nullptr;
    }
    if (c->d_member_cnt == c->d_member_max) {
        // Capacity doubles: 1, 2, 4, 8. The old table stays valid and owned by c when realloc
        // fails.
        int n = c->d_member_max ? c->d_member_max * 2 : 1;
        CLS_MEMBER* m = (CLS_MEMBER*)std::realloc(c->d_member, n * sizeof(CLS_MEMBER));
        if (!m) {
            *err = ERR_MEMORY;
            return nullptr;
        }
        c->d_member = m;
        c->d_member_max = n;
    }
    CLS_MEMBER* m = &c->d_member[c->d_member_cnt++];
    std::memset(m, 0, sizeof *m);
    copy_name(m->name, name);
    return m;
}

CLS_MEMBER* cls_add_member_by_id(CLS* c, SEGMENT* seg, int id, int* err)
{
    char name[40];
    symid_to_text(seg, (uint16_t)id, name);
    return cls_add_member(c, name, err);
}

CLS* cls_find_by_name(const char* name, int autoload)
{
    // The second pass runs only when autoload is set and cls_autoload returned 0. A class of the
    // running call hides one of the same name in a caller or in the program, because the first
    // match wins.
    for (int pass = 0; pass < 2; pass++) {
        // The running call's classes, its callers' innermost first, then
        // the program's.
        for (CLS* c = l_class_local; c; c = c->next)
            if (std::strcmp(c->name, name) == 0)
                return c;
        // The newest list is at the back, hence the backward walk; with an empty vector the loop
        // body never runs.
        for (size_t i = saved_local.size(); i-- > 0;)
            for (CLS* c = saved_local[i]; c; c = c->next)
                if (std::strcmp(c->name, name) == 0)
                    return c;
        for (CLS* c = l_class_def; c; c = c->next)
            if (std::strcmp(c->name, name) == 0)
                return c;
        // One automatic load along the class path, then a second search.
        if (!autoload || pass == 1 || cls_autoload(name) != 0)
            break;
    }
    return nullptr;
}

CLS* cls_find_by_id(SEGMENT* seg, int id, int autoload)
{
    char name[40];
    symid_to_text(seg, (uint16_t)id, name);
    return cls_find_by_name(name, autoload);
}

// For handles whose class must still exist: an unknown handle trips the assertion in check.
// instance_class is the one to use for an object that may have outlived its class.
CLS* obj_class(uint32_t handle)
{
    CLS* c = (CLS*)hnd_get(handle, HND_CLASS);
    check(c);
    return c;
}

CLS* instance_class(int32_t hdr)
{
    KV_ASSERT(var_type(memory[hdr]) == VT_UTYPE);
    // The class of an object may have been unloaded (DEL CLASS) while the
    // object lives on: its type is then undefined.
    CLS* c = (CLS*)hnd_get(memory[hdr + 2], HND_CLASS);
    if (!c)
        raise_error(ERR_UNDEFINED_TYPE);
    check(c);
    return c;
}

// Initializing first matters, since until then the base may exist only as base_name and c->base
// would be null.
CLS* cls_base_of(CLS* c)
{
    check(c);
    cls_initialize(c);
    return c->base;
}

// A class counts as derived from itself, and a null c gives 0. Only resolved bases are followed.
int cls_derives(CLS* c, const CLS* cls)
{
    for (; c; c = c->base)
        if (c == cls)
            return 1;
    return 0;
}

// ---- reference counts and lists ---------------------------------------------------

void cls_referenced(CLS* c)
{
    check(c);
    // However many references a class has, it holds just one on its base: two calls for D, derived
    // from B, leave D at 2 and B at 1. cls_unreferenced gives that one back when D returns to 0.
    if (c->ref_cnt++ == 0 && c->base)
        cls_referenced(c->base);
}

void cls_unreferenced(CLS* c)
{
    check(c);
    KV_ASSERT(c->ref_cnt > 0);
    if (--c->ref_cnt == 0 && c->base)
        cls_unreferenced(c->base);
}

// Walking the links rather than the records makes the head no special case. Returns 0 and leaves
// c->next alone when c is not on the list.
int cls_unlink(CLS* c, CLS** list)
{
    for (CLS** p = list; *p; p = &(*p)->next)
        if (*p == c) {
            *p = c->next;
            c->next = nullptr;
            return 1;
        }
    return 0;
}

int cls_unlink_def(CLS* c) { return cls_unlink(c, &l_class_def); }
int cls_unlink_pending(CLS* c) { return cls_unlink(c, &l_class_pending); }

// Covers the lists of the running call and of its callers. A class on the program's list or the
// pending list gives 0.
int cls_in_env(CLS* c)
{
    for (CLS* p = l_class_local; p; p = p->next)
        if (p == c)
            return 1;
    for (CLS* l : saved_local)
        for (CLS* p = l; p; p = p->next)
            if (p == c)
                return 1;
    return 0;
}

// Does not unlink the record or touch the count of its base; both must be settled before. Freeing
// i_member also ends the i_hash chains, which point into that table.
void cls_delete(CLS* c)
{
    check(c);
    std::free(c->fname);
    std::free(c->base_name);
    std::free(c->d_member);
    std::free(c->i_member);
    if (c->m_hash) {
        for (int i = 0; i < 16; i++)
            for (CLS_METHOD* m = c->m_hash[i]; m;) {
                // The successor is read first because m is gone after the free.
                CLS_METHOD* n = m->next;
                std::free(m);
                m = n;
            }
        std::free(c->m_hash);
    }
    hnd_free(c->handle);
    c->magic = CLS_FREED;
    std::free(c);
}

void cls_free_anywhere(CLS* c)
{
    CLS** list = &l_class_def;
    for (CLS* p = l_class_local; p; p = p->next)
        if (p == c)
            list = &l_class_local;
    // The loop variable has to be a reference: list keeps its address, and cls_free_single must
    // change the element in saved_local, not a copy.
    for (CLS*& l : saved_local)
        for (CLS* p = l; p; p = p->next)
            if (p == c)
                list = &l;
    cls_free_single(list, c);
}

// Takes c off the list and gives up at most one reference. With ref_cnt 1 it drops to 0 and the
// record is deleted at once; with ref_cnt 2 it drops to 1 and the record waits on l_class_pending.
void cls_free_single(CLS** list, CLS* c)
{
    cls_unlink(c, list);
    if (c->ref_cnt > 0)
        cls_unreferenced(c);
    if (c->ref_cnt == 0) {
        cls_delete(c);
    } else {
        c->next = l_class_pending;
        l_class_pending = c;
    }
}

void cls_purge(void)
{
    // Freeing one record may release its base: repeat until nothing moves.
    for (bool again = true; again;) {
        again = false;
        for (CLS** p = &l_class_pending; *p;) {
            CLS* c = *p;
            if (c->ref_cnt == 0) {
                *p = c->next;
                cls_delete(c);
                again = true;
            } else {
                p = &c->next;
            }
        }
    }
}

// Each turn unlinks the head, even when the record only moves to the pending list, so the loop
// ends with *list null. The purge then deletes whatever pending records have lost their last
// reference.
void cls_free_list(CLS** list)
{
    while (*list)
        cls_free_single(list, *list);
    cls_purge();
}

// Finds the entry or creates it. Name and kind together form the key, so one name can have an
// entry for each kind. After an unsuccessful search p rests on the null link at the end of the
// chain, which is where the new entry is attached.
CLS_METHOD* cls_method_entry(CLS* c, const char* name, int kind)
{
    check(c);
    if (!c->m_hash) {
        c->m_hash = (CLS_METHOD**)std::calloc(16, sizeof(CLS_METHOD*));
        if (!c->m_hash)
            raise_error(ERR_MEMORY);
    }
    CLS_METHOD** p = &c->m_hash[cls_name_hash(name)];
    for (; *p; p = &(*p)->next)
        if ((*p)->kind == kind && std::strcmp((*p)->name, name) == 0)
            return *p;
    CLS_METHOD* m = (CLS_METHOD*)std::calloc(1, sizeof(CLS_METHOD));
    if (!m)
        raise_error(ERR_MEMORY);
    copy_name(m->name, name);
    m->kind = kind;
    *p = m;
    c->i_method_cnt++;
    return m;
}

// ---- member table ----------------------------------------------------------------

void cls_initialize(CLS* c)
{
    check(c);
    if (c->initialized)
        return;
    // The base must be complete first, because its member table is copied to the front of this
    // one. An error raised on the way leaves initialized at 0, so the next use tries again.
    if (c->base) {
        cls_initialize(c->base);
    } else if (c->base_name) {
        CLS* b = cls_find_by_name(c->base_name, 1);
        if (!b)
            raise_error(ERR_UNDEFINED_TYPE);
        cls_initialize(b);
        // cls_add_member could not see these clashes while the base was known only by name.
        for (int i = 0; i < c->d_member_cnt; i++)
            if (cls_find_member_def(b, c->d_member[i].name))
                raise_error(ERR_DUPLICATE_MEMBER);
        // A counted class holds its base through its own count.
        if (c->ref_cnt > 0)
            cls_referenced(b);
        c->base = b;
        std::free(c->base_name);
        c->base_name = nullptr;
    }
    // With 3 inherited and 2 own members, n is 5 and the own ones take indexes 3 and 4. The
    // inherited members thus keep their index and come first in storage, which cls_set_offset and
    // struct_copy rely on.
    int nb = c->base ? c->base->i_member_cnt : 0;
    int n = nb + c->d_member_cnt;
    // At least one entry is requested, since calloc of zero bytes may return null and a class
    // without members would look like a memory failure.
    CLS_MEMBER_ENT* t = (CLS_MEMBER_ENT*)std::calloc(n ? n : 1, sizeof(CLS_MEMBER_ENT));
    if (!t)
        raise_error(ERR_MEMORY);
    for (int i = 0; i < nb; i++) {
        t[i].def = c->base->i_member[i].def;
        t[i].ofs = c->base->i_member[i].ofs;
        t[i].size = c->base->i_member[i].size;
    }
    for (int i = 0; i < c->d_member_cnt; i++) {
        // The definition is copied, so the table does not depend on where d_member lies. Offset
        // and size stay -1 until an instance is built or linked.
        t[nb + i].def = c->d_member[i];
        t[nb + i].ofs = -1;
        t[nb + i].size = -1;
    }
    std::memset(c->i_hash, 0, sizeof c->i_hash);
    // The hash chains run through the table's own entries, so the table must not be moved after
    // this.
    for (int i = 0; i < n; i++) {
        CLS_MEMBER_ENT** p = &c->i_hash[cls_name_hash(t[i].def.name)];
        while (*p)
            p = &(*p)->next;
        *p = &t[i];
    }
    c->i_member = t;
    c->i_member_cnt = n;
    c->value_sz = -1;
    c->initialized = 1;
}

CLS_MEMBER_ENT* cls_find_member(CLS* c, const char* name)
{
    check(c);
    // The hash is filled by cls_initialize, which has to run before any lookup.
    KV_ASSERT(c->initialized);
    for (CLS_MEMBER_ENT* e = c->i_hash[cls_name_hash(name)]; e; e = e->next)
        if (std::strcmp(e->def.name, name) == 0)
            return e;
    return nullptr;
}

CLS_MEMBER_ENT* cls_find_member_by_id(CLS* c, SEGMENT* seg, int id)
{
    const SYMTAB_ENTRY* s = sym_entry(seg, (uint16_t)id);
    int sc = sym_ptype(s->info);
    char name[40];
    symid_to_text(seg, (uint16_t)id, name);
    CLS_MEMBER_ENT* e = cls_find_member(c, name);
    if (!e)
        return nullptr;
    // The symbol's type is checked against the member's: a string member needs a string symbol, an
    // object member takes any symbol but a string, and a numeric member takes any numeric one,
    // whatever its precise type. Scalar and array must agree too. A mismatch returns null just
    // like an unknown name, so u_member_op reports ERR_NO_MEMBER for both.
    int t = e->def.type;
    bool fits;
    if (t == VT_STRING)
        fits = sc == VT_STRING;
    else if (t == VT_UTYPE)
        fits = sc != VT_STRING;
    else
        fits = sc >= VT_DINTEGER && sc <= VT_INTEGER && sc != VT_STRING;
    if (!fits || (sym_dims(s->info) != 0) != (e->def.dims != 0))
        return nullptr;
    return e;
}

// ---- instances ------------------------------------------------------------------------

void cls_set_offset(CLS* c, int i, int32_t o)
{
    // Records that member i starts at o, for c and for each base that has that index; i equal to
    // the member count marks the end of the value. Take two members, the first inherited, with
    // calls (0,0), (1,2), (2,5): the sizes become 2 and 3, value_sz is 5, and the base gets
    // value_sz 2. Calls must come in ascending order, as each one closes member i - 1. Later
    // instances must yield the same numbers.
    for (; c; c = c->base) {
        if (i > c->i_member_cnt)
            continue;
        if (i == c->i_member_cnt) {
            if (c->value_sz < 0)
                c->value_sz = o;
            KV_ASSERT(c->value_sz == o);
        } else {
            if (c->i_member[i].ofs < 0)
                c->i_member[i].ofs = o;
            KV_ASSERT(c->i_member[i].ofs == o);
        }
        if (i > 0)
            c->i_member[i - 1].size = o - c->i_member[i - 1].ofs;
    }
}

// The words one member takes in the heap: a header, two words per dimension, the elements, one
// more word for an array's total size and one for a string's maximum length. A 3 by 4 array with
// one-word elements takes 1 + 4 + 12 + 1 = 18. This must match what build_var lays out, or the
// size assertion in allocate_class fails.
static int64_t member_cells(const CLS_MEMBER* m)
{
    int64_t n = 1;
    for (int i = 0; i < m->dims; i++) {
        n *= m->pairs[2 * i + 1];
        if (n > INT32_MAX)
            raise_error(ERR_MEMORY);
    }
    int64_t cells = 1 + 2 * m->dims + n * element_size(m->type, m->maxlen);
    if (m->dims)
        cells++;
    if (m->type == VT_STRING)
        cells++;
    return cells;
}

// Worked out from the definitions, so it is usable before any instance has set value_sz.
int32_t cls_value_cells(CLS* c)
{
    cls_initialize(c);
    int64_t n = 0;
    for (int i = 0; i < c->i_member_cnt; i++)
        n += member_cells(&c->i_member[i].def);
    if (n > INT32_MAX)
        raise_error(ERR_MEMORY);
    return (int32_t)n;
}

// Builds an object of the class, or an array of them, and returns the index of its header. The
// words are: header, total size, class handle, the dimension pairs, then the elements one after
// another. Without dimensions there is one element; a 2 by 3 array of a 5-word class takes 3 + 4 +
// 30 = 37 words. No symbol is bound here; cls_bind_object does that.
int32_t allocate_class(CLS* c, int dims, const int32_t* pairs)
{
    cls_initialize(c);
    int32_t vs = cls_value_cells(c);
    int64_t count = 1;
    for (int i = 0; i < dims; i++) {
        // Testing after each factor keeps the 64-bit product from overflowing before the limit is
        // noticed.
        count *= pairs[2 * i + 1];
        if (count > INT32_MAX)
            raise_error(ERR_MEMORY);
    }
    int64_t total = 3 + 2 * dims + count * vs;
    // Checked before anything is allocated, so a lack of room does not leave a half-built object
    // behind.
    if (total > heap.avail)
        raise_error(ERR_MEMORY);
    int32_t hdr = heap_alloc(3 + 2 * dims);
    memory[hdr] = var_header(VT_UTYPE, dims) | (c->i_member_cnt == 0 ? 1u : 0u);
    sym_bind_gen++;
    memory[hdr + 2] = c->handle;
    for (int i = 0; i < 2 * dims; i++)
        memory[hdr + 3 + i] = (MEMTYPE)pairs[i];
    for (int64_t e = 0; e < count; e++) {
        // build_var puts each member at the top of the heap, so the offsets are simply distances
        // from this point. Nothing else may allocate from the heap inside these loops.
        int32_t data = heap.used;
        for (int i = 0; i < c->i_member_cnt; i++) {
            const CLS_MEMBER* m = &c->i_member[i].def;
            int32_t o = build_var(m->type, m->dims, m->dims ? m->pairs : nullptr,
                                  m->type == VT_STRING ? m->maxlen : 0);
            cls_set_offset(c, i, o - data);
        }
        cls_set_offset(c, c->i_member_cnt, heap.used - data);
    }
    // The total can be stored only now that the members exist. object_copy_tmp, xnew and xdelete
    // all take the object's length from this word.
    memory[hdr + 1] = (MEMTYPE)(heap.used - hdr);
    KV_ASSERT(heap.used - hdr == total);
    if (trace_level >= 5)
        std::fprintf(stderr, "allocate_class: %s at %d, %d words\n", c->name, hdr, (int)total);
    return hdr;
}

// Lays the class over variables already in the heap from ofs on, instead of building new ones.
// Returns the number of words covered, or -1 with *diag telling the first mismatch: 1 for type or
// dimension count, 2 for a string's maximum length, 3 for an array's total size. On success *diag
// is not written.
int32_t link_class(CLS* c, int32_t ofs, int* diag)
{
    cls_initialize(c);
    int32_t data = ofs;
    int32_t p = ofs;
    for (int i = 0; i < c->i_member_cnt; i++) {
        const CLS_MEMBER* m = &c->i_member[i].def;
        MEMTYPE h = memory[p];
        if (var_type(h) != m->type || var_dims(h) != m->dims) {
            *diag = 1;
            return -1;
        }
        // An array has its total size in the word after the header, which moves the maximum length
        // of a string array one word further.
        if (m->type == VT_STRING && (int)memory[p + (m->dims ? 2 : 1)] != m->maxlen) {
            *diag = 2;
            return -1;
        }
        int64_t cells = member_cells(m);
        if (m->dims && (int64_t)memory[p + 1] != cells) {
            *diag = 3;
            return -1;
        }
        cls_set_offset(c, i, p - data);
        p += (int32_t)cells;
    }
    cls_set_offset(c, c->i_member_cnt, p - data);
    return p - ofs;
}

static int member_bytes_1(int type, int maxlen)
{
    switch (type) {
    case VT_DINTEGER:
    case VT_SHORT:
        return 4;
    case VT_REAL:
        return 8;
    case VT_INTEGER:
        return 2;
    case VT_STRING:
        return maxlen;
    }
    KV_ASSERT(!"member_bytes: type");
    return 0;
}

// Counts the bytes of the data alone, not heap words or headers. An INTEGER, a REAL array of 10
// and a string of maximum length 20 give 2 + 80 + 20 = 102.
int64_t cls_obj_bytes(CLS* c)
{
    cls_initialize(c);
    int64_t n = 0;
    for (int i = 0; i < c->i_member_cnt; i++) {
        const CLS_MEMBER* m = &c->i_member[i].def;
        int64_t k = member_bytes_1(m->type, m->maxlen);
        for (int d = 0; d < m->dims; d++)
            k *= m->pairs[2 * d + 1];
        n += k;
    }
    return n;
}

// ---- object operands ----------------------------------------------------------------

// The object named by operand word w: a user-type variable or an object
// temporary. A variable without storage raises 13.
void cls_object_operand(int w, RES* r)
{
    // Bit 15 tells a symbol id from the operand word of a temporary.
    if (w & 0x8000) {
        const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
        KV_ASSERT(sym_ptype(e->info) == VT_UTYPE);
        if (e->value == 0)
            raise_error(ERR_NO_DIMENSIONS);
        int32_t hdr = var_slots[e->value];
        int dims = var_dims(memory[hdr]);
        r->type = RES_OBJECT;
        r->id = w;
        r->v.obj.cls = instance_class(hdr);
        r->v.obj.dim = dims;
        // The pairs begin three words after the header. Other functions go back from pairs - 3 to
        // the header, so each object result must keep this distance.
        r->v.obj.pairs = hdr + 3;
        r->v.obj.data = hdr + 3 + 2 * dims;
        return;
    }
    xpxa_tmp(w, r);
    if (!(r->type & RES_OBJECT) || (r->type & RES_METHOD))
        raise_error(ERR_INCOMPATIBLE_TYPES);
    // The instance names its class by handle; a record seen through a
    // temporary (SUPER: a base) must still be on that chain, else the class
    // went away meanwhile and the object's own class is taken.
    CLS* real = instance_class(r->v.obj.pairs - 3);
    CLS* c = real;
    while (c && c != r->v.obj.cls)
        c = c->base;
    if (!c)
        r->v.obj.cls = real;
}

// The member of entry m of object o as a value or reference.
static void member_res(const RES* o, const CLS_MEMBER_ENT* m, int mid, RES* r)
{
    // The offset is known only after allocate_class or link_class has laid out an instance; an
    // object in hand implies that.
    KV_ASSERT(m->ofs >= 0);
    MEMTYPE *ip, *vp;
    mem_ptrs(memory + o->v.obj.data + m->ofs, &ip, &vp);
    int t = m->def.type;
    // The object's id goes into the high half and the member's symbol into the low half.
    r->id = (o->id & 0xffff) << 16 | (mid & 0xffff);
    if (m->def.dims) {
        int64_t count = 1;
        for (int i = 0; i < m->def.dims; i++)
            count *= m->def.pairs[2 * i + 1];
        r->type = t | ARRAY;
        r->v.a.dim = m->def.dims;
        r->v.a.count = (int32_t)count;
        r->v.a.esize = element_size(t, m->def.maxlen);
        r->v.a.slen = t == VT_STRING ? m->def.maxlen : 0;
        // In a string array the maximum length stands before the dimension pairs and is skipped
        // here.
        r->v.a.pairs = (int32_t)(ip - memory) + (t == VT_STRING ? 1 : 0);
        r->v.a.data = (int32_t)(vp - memory);
    } else if (t == VT_STRING) {
        r->type = VT_STRING;
        r->v.s.plen = m->def.maxlen;
        r->v.s.cell = (int32_t)(vp - memory);
        r->v.s.len = (int32_t)*vp;
        r->v.s.bofs = 0;
    } else {
        // A numeric scalar is returned as a reference to its cell, not as its value.
        r->type = t | POINTER;
        r->v.cell = (int32_t)(vp - memory);
    }
}

int cls_member_count(const RES* o)
{
    return o->v.obj.cls->i_member_cnt;
}

void cls_member_res(const RES* o, int i, RES* r)
{
    CLS* c = o->v.obj.cls;
    check(c);
    KV_ASSERT(i >= 0 && i < c->i_member_cnt);
    // The member is chosen by index, so there is no symbol to name it and the id's low half is 0.
    member_res(o, &c->i_member[i], 0, r);
}

static void u_member_op(RES* r)
{
    RES o;
    cls_object_operand(*line++, &o);
    int mid = *line++;
    KV_ASSERT(mid & 0x8000);
    if (trace_level >= 4 && (o.id & 0x8000)) {
        char name[40];
        symid_to_text(cur_segment, (uint16_t)o.id, name);
        std::fprintf(stderr, "u_member: STRUCT %s at %d\n", name, o.v.obj.pairs - 3);
    }
    CLS_MEMBER_ENT* m = cls_find_member_by_id(o.v.obj.cls, cur_segment, mid);
    if (!m)
        raise_error(ERR_NO_MEMBER);
    member_res(&o, m, mid, r);
}

// A copy of the object at the top of the heap.
static void object_copy_tmp(RES* r)
{
    // Copies the whole object, header included, so the copy carries its own class handle and
    // dimensions. The id is cleared because the result no longer stands for the variable.
    int32_t hdr = r->v.obj.pairs - 3;
    int32_t n = (int32_t)memory[hdr + 1];
    int32_t t = heap_alloc_tmp(n);
    std::memcpy(memory + t, memory + hdr, n * sizeof(MEMTYPE));
    r->v.obj.pairs = t + 3;
    r->v.obj.data = t + 3 + 2 * r->v.obj.dim;
    r->id = 0;
}

// Binds a new object at header hdr to symbol e.
void cls_bind_object(SYMTAB_ENTRY* e, int32_t hdr)
{
    need_slot();
    int slot = add_var(hdr);
    e->value = (uint16_t)slot;
    // Keeps the low nine bits of info, puts the dimension count from bit 9 up and sets bit 15.
    // With low bits 0x005 and two dimensions the result is 0x8405.
    e->info = (uint16_t)(0x8000 | var_dims(memory[hdr]) << 9 | (e->info & 0x1ff));
    sym_rebound(e);
}

// Assigns one object to another and returns the target as the result. A target without storage is
// first created with the class of the source, so it then receives the full value.
static void struct_copy(RES* r)
{
    int tw = *line++;
    int sw = *line++;
    KV_ASSERT(tw & 0x8000);
    RES src;
    cls_object_operand(sw, &src);
    KV_ASSERT(src.v.obj.dim == 0);
    SYMTAB_ENTRY* te = sym_entry(cur_segment, (uint16_t)tw);
    KV_ASSERT(sym_ptype(te->info) == VT_UTYPE);
    if (te->value == 0) {
        if (trace_level >= 4)
            std::fprintf(stderr, "u_struct_cpy: allocate target\n");
        need_slot();
        cls_bind_object(te, allocate_class(src.v.obj.cls, 0, nullptr));
    }
    RES dst;
    cls_object_operand(tw, &dst);
    int32_t words;
    CLS* sc = src.v.obj.cls;
    CLS* dc = dst.v.obj.cls;
    // Equal data positions mean that both operands are the same object.
    if (dst.v.obj.data == src.v.obj.data) {
        if (trace_level >= 4)
            std::fprintf(stderr, "u_struct_cpy: copy to self -- ignored\n");
        *r = dst;
        return;
    }
    // The size copied is that of the base-most of the two classes, whose members lie first in both
    // objects. If B takes 5 words and D, derived from B, takes 8, either direction copies 5, and a
    // D target keeps its last 3 words. Unrelated classes raise an error.
    if (sc == dc || cls_derives(sc, dc))
        words = cls_value_cells(dc);
    else if (cls_derives(dc, sc))
        words = cls_value_cells(sc);
    else
        raise_error(ERR_INCOMPATIBLE_TYPES);
    std::memmove(memory + dst.v.obj.data, memory + src.v.obj.data, words * sizeof(MEMTYPE));
    if (trace_vars_hook)
        trace_vars_hook(&dst);
    *r = dst;
}

// A method of the object: the loaded method segments of its class and then
// of each base class in turn. Not found in the whole chain: 7.
static void u_method_op(RES* r)
{
    RES o;
    cls_object_operand(*line++, &o);
    int mid = *line++;
    KV_ASSERT(mid & 0x8000);
    const SYMTAB_ENTRY* me = sym_entry(cur_segment, (uint16_t)mid);
    KV_ASSERT(sym_ptype(me->info) == SYM_LREF);
    char mname[40];
    symid_to_text(cur_segment, (uint16_t)mid, mname);
    SEGMENT* seg = nullptr;
    // Starting at the object's class lets a method there override one of the same name in a base.
    for (CLS* c = o.v.obj.cls; c && !seg; c = c->base) {
        cls_initialize(c);
        seg = seg_find_method(c->name, me);
        if (!seg) {
            // Not loaded (or evicted from the segment cache): the class file.
            int rc = load_method(c, sym_lref_type(me->info), mname);
            if (rc == 0)
                seg = seg_find_method(c->name, me);
            else if (rc != 7)
                raise_error(rc);
        }
    }
    if (!seg)
        raise_error(ERR_UNDEFINED_SUB);
    r->type = RES_OBJECT | RES_METHOD;
    r->id = (o.id & 0xffff) << 16 | (mid & 0xffff);
    // This is the class of the object, not the base in which the method was found.
    r->v.m.cls = o.v.obj.cls;
    r->v.m.seg = seg;
    r->v.m.pairs = o.v.obj.pairs;
    r->v.m.data = o.v.obj.data;
}

// Evaluates one object operation, reading its operands from line. KW_STRUCT yields the object in
// place, while KW_STRUCT_REF yields a temporary copy, so changes through that result do not reach
// the original.
static void obj_member(int token, RES* r)
{
    switch (token) {
    case KW_MEMBER:
        u_member_op(r);
        return;
    case KW_STRUCT:
        cls_object_operand(*line++, r);
        return;
    case KW_STRUCT_REF:
        cls_object_operand(*line++, r);
        object_copy_tmp(r);
        return;
    case KW_UASSIGN:
        struct_copy(r);
        return;
    case KW_METHOD:
        u_method_op(r);
        return;
    }
    KV_ASSERT(!"obj_member: token");
}

// ---- functions -------------------------------------------------------------------------

static void string_result(RES* r, const char* s)
{
    int n = (int)std::strlen(s);
    int32_t cell = mkstrtmp(n, s);
    r->type = VT_STRING;
    r->id = 0;
    r->v.s.plen = n;
    r->v.s.cell = cell;
    r->v.s.len = n;
    r->v.s.bofs = 0;
}

void typeof_fn(RES* r)
{
    RES o;
    cls_object_operand(*line++, &o);
    // The name is that of the class the operand is seen as, so a temporary that views the object
    // as one of its bases gives the base's name.
    string_result(r, o.v.obj.cls->name);
}

void isa_op(RES* r)
{
    RES o;
    cls_object_operand(*line++, &o);
    int tw = *line++;
    KV_ASSERT(tw & 0x8000);
    // Nothing is loaded for the test; a type name that is not known gives 0 rather than an error.
    CLS* c = cls_find_by_id(cur_segment, tw, 0);
    int yes = c && cls_derives(o.v.obj.cls, c);
    r->type = VT_INTEGER;
    r->id = 0;
    r->v.i = yes;
}

static int64_t shape_bytes(int type, int maxlen, int dims, int32_t pairs)
{
    int64_t n = member_bytes_1(type, maxlen);
    for (int i = 0; i < dims; i++)
        n *= (int32_t)memory[pairs + 2 * i + 1];
    return n;
}

// The variable with storage named like the plain variable symbol w, or 0.
// The compiler takes an undecorated name in a function argument for a REAL
// scalar; SIZEOF of an object or an array written so means that variable.
static int utype_alias(int w)
{
    const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
    // A scalar that has storage of its own is meant as written and is left alone.
    if (sym_ptype(e->info) != VT_REAL || sym_dims(e->info) != 0 || e->value != 0)
        return 0;
    int nw = sym_name_words(e->info);
    int ofs = 0;
    // Symbol entries vary in length, so the walk advances by each entry's own length in words. The
    // first non-string entry with the same name and with storage wins.
    while (ofs < cur_segment->symsz) {
        const SYMTAB_ENTRY* u = (const SYMTAB_ENTRY*)(cur_segment->symtab + ofs);
        int len = sym_len(u->info);
        KV_ASSERT(len >= 2);
        int uc = sym_ptype(u->info);
        if (uc >= VT_DINTEGER && uc <= VT_UTYPE && uc != VT_STRING && sym_name_words(u->info) == nw &&
            std::memcmp(u->data, e->data, nw * sizeof(uint16_t)) == 0 && u->value != 0)
            return make_symid(ofs);
        ofs += len;
    }
    return 0;
}

void sizeof_fn(RES* r)
{
    int w = *line++;
    int64_t n = 0;
    if (w & 0x8000) {
        if (int u = utype_alias(w))
            w = u;
        const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
        int c = sym_ptype(e->info);
        if (c < VT_DINTEGER || c > VT_UTYPE)
            raise_error(ERR_VALUE);
        if (e->value == 0)
            raise_error(ERR_NO_DIMENSIONS);
        int32_t hdr = var_slots[e->value];
        MEMTYPE h = memory[hdr];
        int t = var_type(h), dims = var_dims(h);
        MEMTYPE *ip, *vp;
        mem_ptrs(memory + hdr, &ip, &vp);
        if (t == VT_UTYPE) {
            n = cls_obj_bytes(instance_class(hdr));
            for (int i = 0; i < dims; i++)
                n *= (int32_t)memory[hdr + 3 + 2 * i + 1];
        } else {
            int32_t pairs = (int32_t)(ip - memory) + (t == VT_STRING ? 1 : 0);
            int maxlen = t == VT_STRING ? (int)*ip : 0;
            // An indirect variable is measured as a single element.
            if (h & VAR_INDIRECT)
                dims = 0;
            n = shape_bytes(t, maxlen, dims, pairs);
        }
    } else {
        RES t;
        xpxa_tmp(w, &t);
        int bt = RES_BASETYPE(t.type);
        if (t.type & RES_OBJECT) {
            if (t.type & RES_METHOD)
                raise_error(ERR_VALUE);
            n = cls_obj_bytes(t.v.obj.cls);
            for (int i = 0; i < t.v.obj.dim; i++)
                n *= (int32_t)memory[t.v.obj.pairs + 2 * i + 1];
        } else if (t.type & ARRAY) {
            n = (int64_t)member_bytes_1(bt, t.v.a.slen) * t.v.a.count;
        } else if (t.type & POINTER) {
            n = member_bytes_1(bt, 0);
        } else if ((bt == VT_STRING || bt == RSTRING) && t.id != 0) {
            // A string variable counts with its maximum length, not its current one. A string
            // result without an id belongs to no variable and raises ERR_VALUE.
            n = t.v.s.plen;
        } else {
            raise_error(ERR_VALUE);
        }
    }
    r->type = VT_INTEGER;
    r->id = 0;
    // A size too large for the result is cut to INT32_MAX, 2147483647.
    r->v.i = n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

// ---- statements ---------------------------------------------------------------------------

int xnew(int)
{
    // Two forms share this handler: KW_UASSIGN followed by target and source clones an object, the
    // other two tokens are followed by a type and the object to create. In both, a target that
    // already has storage gives error 12 before anything is allocated.
    int w = *line++;
    if (w == KW_UASSIGN) {
        int tw = *line++;
        int sw = *line++;
        SYMTAB_ENTRY* te = sym_entry(cur_segment, (uint16_t)tw);
        KV_ASSERT(sym_ptype(te->info) == VT_UTYPE);
        if (te->value != 0)
            return 12;
        RES src;
        cls_object_operand(sw, &src);
        int32_t shdr = src.v.obj.pairs - 3;
        // The clone takes every word of the source, so dimensions and class handle come along
        // without a call to allocate_class.
        int32_t n = (int32_t)memory[shdr + 1];
        need_slot();
        int32_t hdr = heap_alloc(n);
        std::memcpy(memory + hdr, memory + shdr, n * sizeof(MEMTYPE));
        cls_bind_object(te, hdr);
        if (trace_vars_hook) {
            RES t;
            cls_object_operand(tw, &t);
            trace_vars_hook(&t);
        }
    } else {
        KV_ASSERT(w == KW_AS || w == KW_TYPE_COLON);
        int tyw = *line++;
        int ow = *line++;
        // Here the class may be loaded from its file, unlike in isa_op.
        CLS* c = cls_find_by_id(cur_segment, tyw, 1);
        if (!c)
            return ERR_UNDEFINED_TYPE;
        SYMTAB_ENTRY* oe = sym_entry(cur_segment, (uint16_t)ow);
        KV_ASSERT(sym_ptype(oe->info) == VT_UTYPE);
        if (oe->value != 0)
            return 12;
        need_slot();
        cls_bind_object(oe, allocate_class(c, 0, nullptr));
    }
    KV_ASSERT(*line == EOL);
    line++;
    return 0;
}

int xdelete(int)
{
    int w = *line++;
    KV_ASSERT(w & 0x8000);
    SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)w);
    KV_ASSERT(sym_ptype(e->info) == VT_UTYPE);
    // Deleting an object that has no storage is not an error.
    if (e->value == 0)
        return 0;
    int slot = e->value;
    if (is_com_adr(slot))
        return ERR_DB_VARIABLE_IN_COM;
    int32_t hdr = var_slots[slot];
    int32_t n = (int32_t)memory[hdr + 1];
    // env->heap.used is the heap level at the call. With a level of 500, a header at 320 was there
    // before the call and its words must stay, while one at 500 or above was made by the call and
    // can be given back.
    if (env && hdr < env->heap.used) {
        // A formal bound to the caller's object: only the binding goes.
        release_var(slot);
        e->value = 0;
        sym_rebound(e);
        return 0;
    }
    // When the words or the slot cannot be given back this is only logged; the symbol is unbound
    // all the same.
    if (!heap_give_back(hdr, n))
        gdebug_printf('K', 1, "del_obj: memory leak %d words\n", n);
    if (!release_var(slot))
        gdebug_printf('K', 1, "del_obj: varptr leak\n");
    e->value = 0;
    sym_rebound(e);
    return 0;
}

// ---- set-up ----------------------------------------------------------------------------------

static void free_classes(void)
{
    // Only the program's list is freed here; the lists of active calls go with their environments.
    cls_free_list(&l_class_def);
}

// Installs the hooks through which the evaluator and the heap reach this code. It has to run
// before the first call is made, since classes_bit is 0 until the push and pop functions are
// registered.
void class_init()
{
    obj_member_hook = obj_member;
    heap_free_classes = free_classes;
    classes_bit = env_register_quiet_part(env_classes_push, env_classes_pop, nullptr);
    env_part_busy(classes_bit, l_class_local != nullptr);
}
