// Database statements: USE lists (IN DATA SET), the packing and unpacking
// of records through them, and PREDICATE.
//
// A USE record binds the items of a data set to variables of the program
// segment that made it: the value cell of each variable is kept, so the
// record is dropped when that segment's invocation ends (or by FREE, a new
// list of the same segment, DBCLOSE and the database reset).
#include "image.h"

#include "errcodes.h"
#include "charset.h"
#include "class.h"
#include "control.h"
#include "decmath.h"
#include "exec.h"
#include "heap.h"
#include "idbapi.h"
#include "idbschema.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "pack.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "typeutils.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// ---- records --------------------------------------------------------------------------

// USE records alive in all data-set tables: every return from a call drops
// the callee's, which is nothing to look for while there are none.
static int n_use_recs;
// The USE records' bit of env_parts_busy: set while there are any.
uint32_t use_env_bit = 0;

// The caller takes r->next before the call, as the record is gone afterwards. Deleting records
// only through here keeps n_use_recs and the busy bit in step.
static void use_rec_delete(use_rec* r)
{
    KV_ASSERT(n_use_recs > 0);
    if (--n_use_recs == 0)
        env_part_busy(use_env_bit, false);
    delete r;
}

// Only the head of the chain is looked at, as the records below it belong to earlier lists. The
// head counts for its owner segment, or for every segment when it is IN COM. Otherwise the result
// is null, as it is for a set number out of range.
use_rec* use_current(db_entry* e, int set)
{
    if (!e->use || set < 0 || set >= e->set_cnt)
        return nullptr;
    use_elem& u = e->use[set];
    if (u.chain && (u.in_com || u.chain->owner == cur_segment))
        return u.chain;
    return nullptr;
}

// With all set, the chain of each set is emptied. Without it only the head of each chain goes and
// the next record moves up. The owner is not checked, and the IN COM mark is cleared either way.
void use_free(db_entry* e, int all)
{
    if (!e->use)
        return;
    for (int s = 0; s < e->set_cnt; s++) {
        use_elem& u = e->use[s];
        while (u.chain) {
            use_rec* r = u.chain;
            u.chain = r->next;
            use_rec_delete(r);
            if (!all)
                break;
        }
        u.in_com = 0;
    }
}

void use_drop_segment(SEGMENT* seg)
{
    // This keeps the common case cheap, since the walk below visits every set of every open base.
    if (n_use_recs == 0)
        return;
    for (db_entry& e : db_table) {
        if (!e.global || !e.use)
            continue;
        for (int s = 0; s < e.set_cnt; s++) {
            use_elem& u = e.use[s];
            // Records are stacked per set, so testing the head is enough, and a record of another
            // segment beneath it becomes current again. IN COM records outlive the segment's
            // return.
            if (u.chain && !u.in_com && u.chain->owner == seg) {
                use_rec* r = u.chain;
                u.chain = r->next;
                use_rec_delete(r);
            }
        }
    }
}

// The RES of element k of a bound item.
static RES bound_ref(const use_item& b, int k)
{
    RES r{};
    // elen is the distance between elements in memory cells: with cell 100 and elen 5, element 2
    // is at cell 110. A scalar has elen 0 and is used with k = 0 only.
    int32_t cell = b.cell + k * b.elen;
    if (b.type == VT_STRING) {
        r.type = VT_STRING;
        r.id = b.id;
        r.v.s.plen = b.slen;
        r.v.s.cell = cell;
        // The first cell of a string holds its current length, so it is read afresh on each call
        // and follows later assignments to the variable.
        r.v.s.len = (int32_t)memory[cell];
        r.v.s.bofs = 0;
    } else {
        r.type = b.type | POINTER;
        r.id = b.id;
        r.v.cell = cell;
    }
    return r;
}

// Returns 0 when the segment has no list for the set, and 1 once the list has been applied. Bytes
// of items without a variable are not written, so their contents are up to the caller.
int use_pack(db_entry* e, int set, uint8_t* buf)
{
    use_rec* u = use_current(e, set);
    if (!u)
        return 0;
    const idb_global* g = e->global;
    const idb_set& s = g->sets[(size_t)set];
    for (size_t i = 0; i < s.items.size(); i++) {
        const use_item& b = u->list[i];
        // Cell 0 marks an item that was skipped or found no variable.
        if (!b.cell)
            continue;
        const idb_item& it = g->items[(size_t)s.items[i]];
        item_type t{(char)it.type, it.size};
        for (int k = 0; k < it.count; k++) {
            RES r = bound_ref(b, k);
            // The variable may be longer than the item, so a longer value is cut to the item size.
            // Only the local r changes, not the variable.
            if (r.type == VT_STRING && r.v.s.len > it.size)
                r.v.s.len = it.size;
            // Elements lie side by side in the record: with offset 20 and size 4, element 2 goes
            // to byte 28.
            int rc = pack_item(&r, &t, buf + s.offsets[i] + k * it.size);
            if (rc)
                raise_error(rc);
        }
    }
    return 1;
}

// The reverse of use_pack, with the same return values. An error in one item is raised at once,
// and variables filled before it keep their new values.
int use_unpack(db_entry* e, int set, const uint8_t* buf)
{
    use_rec* u = use_current(e, set);
    if (!u)
        return 0;
    const idb_global* g = e->global;
    const idb_set& s = g->sets[(size_t)set];
    for (size_t i = 0; i < s.items.size(); i++) {
        // u->list runs parallel to s.items, so entry i always describes the i-th item of the set.
        const use_item& b = u->list[i];
        if (!b.cell)
            continue;
        const idb_item& it = g->items[(size_t)s.items[i]];
        item_type t{(char)it.type, it.size};
        for (int k = 0; k < it.count; k++) {
            RES r = bound_ref(b, k);
            int rc = unpk_item(&r, &t, buf + s.offsets[i] + k * it.size);
            if (rc)
                raise_error(rc);
        }
    }
    return 1;
}

// ---- binding --------------------------------------------------------------------------

namespace {

// The language type of a variable as the RES types name it.
int lang_type(int letter, int size) { return map_item_type(letter, size); }

// Binds one variable (RES of a scalar or a whole array) to item it with
// the rule for explicit variables.
void bind_explicit(const idb_item& it, const RES& v, use_item* b)
{
    // The variable's type must be exactly the one that lang_type gives for the item. USE ALL is
    // more lenient, see accepted_by_name.
    int want = lang_type(it.type, it.size);
    int t = RES_BASETYPE(v.type);
    // A whole object cannot take a single item; bind_list hands over its members one at a time
    // instead.
    if (v.type & RES_OBJECT)
        raise_error(ERR_DB_FIELD_TYPE);
    bool arr = (v.type & ARRAY) != 0;
    if (t == RSTRING)
        t = VT_STRING;
    // An item with several elements needs an array and a single one a scalar. An array of one
    // element does not match an item whose count is 1.
    if (t != want || arr != (it.count > 1))
        raise_error(ERR_DB_FIELD_TYPE);
    if (arr && v.v.a.count != it.count)
        raise_error(ERR_DB_ELEMENT_COUNT);
    if (t == VT_STRING) {
        int slen = arr ? v.v.a.slen : v.v.s.plen;
        // A longer string is accepted but a shorter one is not, so that a full item fits when a
        // record is unpacked: an item of 20 bytes needs room for at least 20.
        if (slen < it.size)
            raise_error(ERR_DB_STRING_LENGTH);
        // The binding keeps only the cell of the string, with no start position, so a reference
        // that begins inside the string cannot be bound.
        if (!arr && (v.type != VT_STRING || v.v.s.bofs != 0))
            raise_error(ERR_DB_FIELD_TYPE);
        b->slen = slen;
    }
    b->id = v.id;
    b->type = t;
    if (arr) {
        b->cell = v.v.a.data;
        b->elen = v.v.a.esize;
    } else {
        b->cell = t == VT_STRING ? v.v.s.cell : v.v.cell;
        b->elen = 0;
        // Without POINTER the operand is a mere value and has no cell to write to.
        if (t != VT_STRING && !(v.type & POINTER))
            raise_error(ERR_DB_FIELD_TYPE);
    }
}

// The variable name of an item: the first character as it is, the rest in
// lower case with "-" as "_", up to a blank, at most 15 characters.
std::string item_var_name(const idb_item& it)
{
    // For example, CUST-NO becomes Cust_no.
    std::string n;
    for (int i = 0; i < IDB_NAME && (int)n.size() < 15; i++) {
        char c = it.name[i];
        if (c == ' ')
            break;
        if (i > 0) {
            c = c == '-' ? '_' : (char)std::tolower((unsigned char)c);
        }
        n += c;
    }
    return n;
}

// The symbol of cur_segment named name with a string or numeric class.
int find_symbol(const std::string& name, bool string_class, int* cls, int* dims)
{
    const uint16_t* tab = cur_segment->symtab;
    int size = cur_segment->symsz;
    // The table is walked in 16-bit words, each entry giving its own length. A length below 2
    // cannot be a real entry and ends the walk, which would otherwise not advance on 0.
    for (int ofs = 0; ofs < size;) {
        const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(tab + ofs);
        int len = sym_len(e->info);
        if (len < 2)
            break;
        int c = sym_ptype(e->info);
        int nw = sym_name_words(e->info);
        // The string class is part of the match, so a string and a number with the same name are
        // kept apart.
        if (nw > 0 && c >= VT_DINTEGER && c <= VT_INTEGER && (c == VT_STRING) == string_class) {
            char buf[2 * 16 + 2];
            // Longer names are passed over, as buf has room for 16 words of two characters.
            if (nw <= 16) {
                wordname_to_str(buf, e->data, nw);
                if (name == buf) {
                    *cls = c;
                    *dims = sym_dims(e->info);
                    // The id is made from the entry's word offset. Callers take 0 as "not found".
                    return make_symid(ofs);
                }
            }
        }
        ofs += len;
    }
    return 0;
}

// Wider than the rule for explicit variables: some numeric items may go to either of two numeric
// types.
bool accepted_by_name(const idb_item& it, int cls)
{
    switch (it.type) {
    case 'B': case 'U': case 'X': return cls == VT_STRING;
    case 'I': return cls == (it.size == 2 ? VT_INTEGER : it.size == 4 ? VT_DINTEGER : VT_REAL);
    case 'E': return cls == (it.size == 4 ? VT_SHORT : VT_REAL);
    case 'K': return cls == VT_REAL || (it.size == 2 && cls == VT_DINTEGER);
    // Five packed bytes hold 9 digits, as 9 zoned bytes do at one digit each. The largest such
    // value, 999999999, still fits a 32-bit integer; longer items need VT_REAL.
    case 'P': return cls == VT_REAL || (it.size <= 5 && cls == VT_DINTEGER);
    case 'Z': return cls == VT_REAL || (it.size <= 9 && cls == VT_DINTEGER);
    }
    return false;
}

// USE ALL: every item to the existing variable of its name.
void bind_by_name(const idb_global* g, const idb_set& s, use_rec* u)
{
    // An item without a matching variable is left unbound without an error. A variable that has
    // the name but the wrong type, count or length does raise one.
    for (size_t i = 0; i < s.items.size(); i++) {
        const idb_item& it = g->items[(size_t)s.items[i]];
        bool text = it.type == 'B' || it.type == 'U' || it.type == 'X';
        int cls = 0, dims = 0;
        int id = find_symbol(item_var_name(it), text, &cls, &dims);
        // A scalar where the item needs an array, or the reverse, counts as no match and not as an
        // error.
        if (!id || (dims > 0) != (it.count > 1))
            continue;
        const SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
        if (dims > 0 && e->value == 0)
            continue;  // an array that was never dimensioned
        if (!accepted_by_name(it, cls))
            raise_error(ERR_DB_FIELD_TYPE);
        SYM_ACCESS sa;
        sym_access(id, dims, &sa);
        use_item& b = u->list[i];
        b.id = id;
        b.type = cls == VT_SHORT ? VT_SHORT : cls;
        if (dims > 0) {
            // sa.info points at the description of the array: for strings first the maximum
            // length, then a pair of cells per dimension, its lower bound and its extent.
            MEMTYPE* ip = memory + sa.info;
            int slen = cls == VT_STRING ? (int)ip[0] : 0;
            int pairs = sa.info + (cls == VT_STRING ? 1 : 0);
            int count = 1;
            // Only the total number of elements has to agree, so an array of 3 by 4 can take an
            // item with a count of 12.
            for (int k = 0; k < dims; k++)
                count *= (int)memory[pairs + 2 * k + 1];
            if (count != it.count)
                raise_error(ERR_DB_ELEMENT_COUNT);
            if (cls == VT_STRING && slen < it.size)
                raise_error(ERR_DB_STRING_LENGTH);
            b.slen = slen;
            b.cell = sa.val;
            b.elen = element_size(cls, slen);
        } else {
            if (cls == VT_STRING) {
                // For a scalar string the description holds the maximum length, which must cover
                // the whole item.
                b.slen = (int)memory[sa.info];
                if (b.slen < it.size)
                    raise_error(ERR_DB_STRING_LENGTH);
            }
            b.cell = sa.val;
            b.elen = 0;
        }
        if (trace_level > 4)
            std::fprintf(stderr, "use_it: %.16s %c\n", it.name, (char)it.type);
    }
}

// An explicit list: variables, typed records, SKP n and nX skips; next is
// the position of the next item (a remote list goes on where the previous
// line stopped).
void bind_list(const idb_global* g, const idb_set& s, use_rec* u, size_t& next)
{
    // Gives the item at the current position without moving on; callers advance next themselves.
    // It raises the error when the list asks for more items than the set has.
    auto item = [&]() -> const idb_item& {
        if (next >= s.items.size())
            raise_error(ERR_DB_TOO_MANY_VARS);
        return g->items[(size_t)s.items[next]];
    };
    for (;;) {
        int d;
        // The two skip forms are stored as a marker word, a code and the count, followed by the
        // separator that other operands get from xpxa_eval.
        if (*line == KW_SDROM && (line[1] == KW_DL_SKP || line[1] == KW_PACK_SKIP)) {
            bool bytes = line[1] == KW_PACK_SKIP;
            int n = line[2];
            line += 3;
            d = *line++;
            if (bytes) {
                // A skip in bytes has to end exactly between two items. With items of 4 and 6
                // bytes, 10 skips both, while 7 runs on to 10 and is refused.
                int sum = 0;
                while (sum < n) {
                    const idb_item& it = item();
                    sum += it.count * it.size;
                    next++;
                }
                if (sum != n)
                    raise_error(ERR_DB_TOO_MANY_VARS);
            } else {
                for (int k = 0; k < n; k++) {
                    item();
                    next++;
                }
            }
        } else {
            RES v;
            d = xpxa_eval(&v);
            if (v.type & RES_OBJECT) {
                // Only a single object is allowed here, no method and no array of objects. Its
                // members then take one item each, in order.
                if ((v.type & RES_METHOD) || v.v.obj.dim != 0)
                    raise_error(ERR_DB_FIELD_TYPE);
                for (int i = 0, n = cls_member_count(&v); i < n; i++) {
                    RES m;
                    cls_member_res(&v, i, &m);
                    bind_explicit(item(), m, &u->list[next]);
                    next++;
                }
            } else if (!(v.type & ARRAY) && !(v.type & POINTER) && !db_is_str(&v) && v.type == VT_INTEGER && v.id == 0) {
                // An integer that belongs to no variable is a skip count: 3 passes over three
                // items, and zero or less over none.
                for (int k = 0; k < v.v.i; k++) {
                    item();
                    next++;
                }
            } else {
                bind_explicit(item(), v, &u->list[next]);
                next++;
            }
        }
        // Items after the last variable stay unbound, which is not an error.
        if (d == (int)KW_EOL)
            return;
        KV_ASSERT(d == (int)KW_COMMA && "db_use: Invalid token");
    }
}


// The IN DATA SET LIST lines of USE REMOTE LISTS, each list continuing
// where the previous one stopped.
void bind_remote_lists(const idb_global* g, const idb_set& s, use_rec* u)
{
    // The lines are gathered first, because bind_list moves line through the list it reads while
    // the operands of this statement are still needed.
    std::vector<uint16_t*> lines;
    for (;;) {
        lines.push_back(seg_stmt_operands(*line++, KW_IN_DATA_SET_LIST, ERR_DB_NOT_DATA_SET_LIST));
        if (*line == KW_COMMA) {
            line++;
            continue;
        }
        break;
    }
    uint16_t* saved = line;
    // Puts line back behind this statement when the function is left, whichever list it was
    // reading.
    struct keep {
        uint16_t* p;
        ~keep() { line = p; }
    } k{saved};
    // Shared by all the lists: after a first list of three variables, the second starts with the
    // fourth item.
    size_t next = 0;
    for (uint16_t* p : lines) {
        line = p;
        bind_list(g, s, u, next);
    }
}

// USE record AS type: the members that the named type itself declares,
// one item each.
void bind_record(const idb_global* g, const idb_set& s, use_rec* u)
{
    line++;  // AS or ":"
    int tid = *line++;
    int vid = *line++;
    CLS* type = cls_find_by_id(cur_segment, tid, 1);
    if (!type)
        raise_error(ERR_UNDEFINED_TYPE);
    RES obj;
    cls_object_operand(vid, &obj);
    // The record must be one object, not an array, of the named type or a type derived from it.
    if (obj.v.obj.dim != 0 || !cls_derives(obj.v.obj.cls, type))
        raise_error(ERR_PARAM_MATCH);
    CLS* oc = obj.v.obj.cls;
    int n = cls_member_count(&obj);
    size_t next = 0;
    // The order of the named type's own members decides which item each gets. They are looked up
    // by name in the object's class, where their index may differ.
    for (int i = 0; i < type->d_member_cnt; i++) {
        const char* want = type->d_member[i].name;
        int k = 0;
        while (k < n && std::strcmp(oc->i_member[k].def.name, want) != 0)
            k++;
        KV_ASSERT(k < n);
        if (next >= s.items.size())
            raise_error(ERR_DB_TOO_MANY_VARS);
        RES m;
        cls_member_res(&obj, k, &m);
        bind_explicit(g->items[(size_t)s.items[next]], m, &u->list[next]);
        next++;
    }
}

int base_of_option() { return option_base < 0 ? 0 : option_base; }

// A new variable of the current segment for DIM ALL: a symbol entry and
// its storage.
int make_variable(const std::string& name, int cls, int dims)
{
    // Two header words and up to 16 words of name. The first word is the value; left at 0 it tells
    // dim_all that storage is still to be allocated.
    uint16_t words[2 + 16];
    int nw = str_to_wordname(words + 2, name.c_str());
    words[0] = 0;
    // The class sits from bit 12, the dimensions from bit 9, and the entry length in the low nine
    // bits. One dimension and a name of 3 words give 512 + 5 = 517, plus the class.
    words[1] = (uint16_t)(cls << 12 | dims << 9 | (2 + nw));
    // The new entry is placed at the old end of the table, so the offset is taken before
    // seg_add_syms enlarges it.
    int32_t ofs = cur_segment->symsz;
    seg_add_syms(cur_segment, words, 2 + nw);
    return make_symid(ofs);
}

// DIM ALL: USE ALL, creating what is missing with the item's type.
void dim_all(const idb_global* g, const idb_set& s)
{
    for (size_t i = 0; i < s.items.size(); i++) {
        const idb_item& it = g->items[(size_t)s.items[i]];
        bool text = it.type == 'B' || it.type == 'U' || it.type == 'X';
        int cls = 0, dims = 0;
        std::string name = item_var_name(it);
        int id = find_symbol(name, text, &cls, &dims);
        int want = lang_type(it.type, it.size);
        int wdims = it.count > 1 ? 1 : 0;
        if (!id)
            id = make_variable(name, want, wdims);
        SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
        // Only variables without storage are set up here. One that already has storage is left as
        // it is, and bind_by_name checks it afterwards.
        if (e->value == 0) {
            int c = sym_ptype(e->info);
            if ((c == VT_STRING) != text)
                continue;
            // Lower bound and extent for an array: base 1 and 12 elements give {1, 12}.
            int32_t pairs[2] = {base_of_option(), it.count};
            // Dimensions already declared take precedence over the item's. With more than one
            // there is no way to derive the extents, so the array stays without storage.
            int d = sym_dims(e->info) ? sym_dims(e->info) : wdims;
            if (d > 1)
                continue;
            // A numeric variable takes the type of the item even if its entry had another numeric
            // class, so the class bits have to be rewritten along with the dimensions. The low
            // nine bits, the entry length, must stay.
            int t = c == VT_STRING ? VT_STRING : want;
            e->value = (uint16_t)alloc_var(e, t, d, d ? pairs : nullptr, t == VT_STRING ? it.size : 0);
            e->info = (uint16_t)((e->info & 0x01ff) | t << 12 | d << 9);
            sym_rebound(e);
        }
    }
}

// DEFINE TYPE / EXPORT TYPE name [EXTENDS base]: a type with one member
// per item.
void define_type(const idb_global* g, const idb_set& s, bool exported)
{
    int tid = *line++;
    int base = 0;
    if (*line == KW_SDROM && line[1] == KW_DL_EXTENDS) {
        line += 2;
        base = *line++;
    }
    char tname[40];
    symid_to_text(cur_segment, (uint16_t)tid, tname);
    CLS** list = cls_def_list();
    // The name is checked against the whole list of types before anything is created.
    for (CLS* old = *list; old; old = old->next)
        if (std::strcmp(old->name, tname) == 0)
            raise_error(ERR_REDECLARED);
    CLS* c = cls_new(tname, cur_segment, base, exported ? 1 : 0);
    // Deletes the unfinished type if adding a member fails. Clearing gd.c after the loop hands the
    // type over to the list.
    struct guard {
        CLS* c;
        ~guard() { if (c) cls_delete(c); }
    } gd{c};
    for (size_t i = 0; i < s.items.size(); i++) {
        const idb_item& it = g->items[(size_t)s.items[i]];
        int err = 0;
        int type = lang_type(it.type, it.size);
        // Members are named as the language writes them: strings with "$".
        std::string mname = item_var_name(it) + (type == VT_STRING ? "$" : "");
        CLS_MEMBER* m = cls_add_member(c, mname.c_str(), &err);
        if (!m)
            raise_error(err);
        m->type = type;
        m->maxlen = m->type == VT_STRING ? it.size : 0;
        // A repeated item becomes an array member of one dimension that starts at the current
        // option base.
        if (it.count > 1) {
            m->dims = 1;
            m->pairs[0] = base_of_option();
            m->pairs[1] = it.count;
        }
    }
    gd.c = nullptr;
    cls_referenced(c);
    c->next = *list;
    *list = c;
}

// Moves line past the word only when it matches, so several words can be tried one after the
// other.
bool next_word(unsigned code)
{
    if (line[0] == KW_SDROM && line[1] == code) {
        line += 2;
        return true;
    }
    return false;
}

}  // namespace

// The new record is built completely in u before the chain is touched, so an error while binding
// leaves the previous list in force.
int xin_data_set(int)
{
    if (!curr_db)
        raise_error(ERR_DB_NO_DBASE);
    db_entry* e = curr_db;
    RES set;
    int d = xpxa_eval(&set);
    char q[16];
    set_qual(&set, q);
    idb_status cs{};
    int32_t n = 0;
    if (idb_info_nolen(e->dbid, q, 201, cs, &n) != 0)
        raise_error(ERR_DB_NO_DATA_SET);
    // Set numbers start at 1 and may come back negative, while the tables start at 0: both 3 and
    // -3 give index 2.
    int sp = (n < 0 ? -n : n) - 1;
    const idb_global* g = e->global;
    const idb_set& s = g->sets[(size_t)sp];
    use_elem& ue = e->use[sp];
    bool in_com = false;
    // IN COM stands between the set and the action, so the action has to be read as a further
    // word.
    if (d == (int)KW_DL_IN_COM) {
        in_com = true;
        if (next_word(KW_DL_FREE))
            d = KW_DL_FREE;
        else if (next_word(KW_DL_USE_ALL))
            d = KW_DL_USE_ALL;
        else if (next_word(KW_DL_DIM_ALL))
            d = KW_DL_DIM_ALL;
        else if (next_word(KW_DL_USE))
            d = KW_DL_USE;
        else if (next_word(KW_DL_USE_REMOTE_LISTS))
            d = KW_DL_USE_REMOTE_LISTS;
    }
    if (d == (int)KW_DL_FREE) {
        bool was = ue.in_com != 0;
        ue.in_com = 0;
        // An IN COM list can be freed from any segment, any other list only by the segment that
        // owns it. With nothing to free the statement does nothing.
        if (ue.chain && (was || ue.chain->owner == cur_segment)) {
            use_rec* r = ue.chain;
            ue.chain = r->next;
            use_rec_delete(r);
        }
        return 0;
    }
    if (d == (int)KW_DL_DEFINE_TYPE || d == (int)KW_DL_EXPORT_TYPE) {
        define_type(g, s, d == (int)KW_DL_EXPORT_TYPE);
        return 0;
    }
    if (ue.in_com && ue.chain && ue.chain->owner != cur_segment)
        raise_error(ERR_DB_IN_DATA_SET_ACTIVE);
    std::unique_ptr<use_rec> u(new (std::nothrow) use_rec{});
    if (!u)
        raise_error(ERR_MEMORY);
    // One entry per item, all with cell 0, so whatever the binding passes over counts as unbound.
    u->list.assign(s.items.size(), use_item{0, 0, 0, 0, 0});
    switch (d) {
    case KW_DL_DIM_ALL:
        // With IN COM no variables are created, and DIM ALL binds just what USE ALL would.
        if (!in_com)
            dim_all(g, s);
        bind_by_name(g, s, u.get());
        break;
    case KW_DL_USE_ALL:
        bind_by_name(g, s, u.get());
        break;
    case KW_DL_USE:
        if (*line == KW_AS || *line == KW_TYPE_COLON) {
            bind_record(g, s, u.get());
        } else {
            size_t next = 0;
            bind_list(g, s, u.get(), next);
        }
        break;
    case KW_DL_USE_REMOTE_LISTS:
        bind_remote_lists(g, s, u.get());
        break;
    default:
        KV_ASSERT(!"db_use: Invalid token");
    }
    // An IN COM list binds variables of the COM area only.
    if (in_com && cur_segment == root_segment)
        for (const use_item& b : u->list)
            if (b.cell && b.cell >= heap.com)
                raise_error(ERR_DB_VARIABLE_IN_COM);
    // IN COM counts only in the main program.
    bool com = in_com && cur_segment == root_segment;
    u->owner = cur_segment;
    // A segment's new list replaces its own at the head. A list of another segment stays
    // underneath and is current again once this one is dropped.
    if (ue.chain && ue.chain->owner == cur_segment) {
        use_rec* old = ue.chain;
        u->next = old->next;
        use_rec_delete(old);
    } else {
        u->next = ue.chain;
    }
    // From here on the chain owns the record. Count and busy bit are raised only now, so a binding
    // that failed earlier leaves both unchanged.
    ue.chain = u.release();
    n_use_recs++;
    env_part_busy(use_env_bit, true);
    ue.in_com = com ? 1 : 0;
    return 0;
}

// ---- PREDICATE ----------------------------------------------------------------------

namespace {

// A set or item operand as a 16-byte qualifier.
void pred_qual(RES* v, uint8_t* out)
{
    // Names are padded with blanks, so "cust;" gives CUST and 12 blanks. A blank or ";" ends the
    // name and at most 16 characters are taken.
    std::memset(out, ' ', 16);
    if (db_is_str(v)) {
        const unsigned char* up = charset_upper_map(CHARSET_ROMAN8);
        const unsigned char* s = (const unsigned char*)res_chars(v);
        int n = 0;
        while (n < v->v.s.len && n < 16 && s[n] != ' ' && s[n] != ';')
            n++;
        for (int i = 0; i < n; i++) {
            unsigned char c = up[s[i]];
            bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c > 0xa0;
            // The first character must be a letter or lie above 0xa0; digits and "-" are allowed
            // only after it.
            if (!ok || (i == 0 && !((c >= 'A' && c <= 'Z') || c > 0xa0)))
                raise_error(ERR_DB_SET_ITEM);
            out[i] = c;
        }
        if (n == 0)
            raise_error(ERR_DB_SET_ITEM);
        return;
    }
    // Works on a copy, so that loading the value of a variable does not change the operand itself.
    RES t = *v;
    if (t.type & POINTER)
        u_load(RES_BASETYPE(t.type), t.v.cell, &t);
    int32_t n;
    if (t.type == VT_INTEGER || t.type == VT_DINTEGER)
        n = (int16_t)t.v.i;
    else
        n = real2int(&t.v.d);
    // A number fills the first four bytes and the remaining 12 stay blank, the same form that
    // parse_sets uses.
    std::memcpy(out, &n, 4);
}

}  // namespace

int xpredicate(int)
{
    RES dest;
    int d = xpxa_eval(&dest);
    KV_ASSERT(d == (int)KW_DL_FROM);
    std::vector<std::string> groups;
    for (;;) {
        RES set;
        d = xpxa_eval(&set);
        // Two bytes are kept free for the group's length, which is known only at the end. Set,
        // item, operator and value follow in that order.
        std::string gbytes(2, '\0');
        uint8_t q[16];
        pred_qual(&set, q);
        gbytes.append((const char*)q, 16);
        // After the set comes either a comma with item, operator and value, all three required, or
        // the end of the group.
        if (d == (int)KW_COMMA) {
            RES item, relop, value;
            d = xpxa_eval(&item);
            pred_qual(&item, q);
            gbytes.append((const char*)q, 16);
            if (d != (int)KW_COMMA)
                raise_error(ERR_DB_PREDICATE);
            d = xpxa_eval(&relop);
            if (d != (int)KW_COMMA)
                raise_error(ERR_DB_PREDICATE);
            if (!db_is_str(&relop))
                raise_error(ERR_DB_RELOP);
            std::string r(res_chars(&relop), (size_t)relop.v.s.len);
            size_t b = r.find_first_not_of(' '), e = r.find_last_not_of(' ');
            // Blanks around the operator are dropped. One that is all blank becomes empty and then
            // matches none of the list; mixed case such as "Eq" is refused as well.
            r = b == std::string::npos ? "" : r.substr(b, e - b + 1);
            static const char* const ops[] = {"=", ">=", "<=", "EQ", "eq", "GE", "ge", "LE", "le"};
            bool ok = false;
            for (const char* o : ops)
                ok = ok || r == o;
            if (!ok)
                raise_error(ERR_DB_RELOP);
            // The operator always takes two bytes, so "=" is stored with a blank after it.
            if (r.size() == 1)
                r += ' ';
            gbytes += r;
            d = xpxa_eval(&value);
            if (db_is_str(&value)) {
                std::string v(res_chars(&value), (size_t)value.v.s.len);
                // Evened out because the group length counts 16-bit words.
                if (v.size() & 1)
                    v += ' ';
                gbytes += v;
            } else {
                RES t = value;
                if (t.type & POINTER)
                    u_load(RES_BASETYPE(t.type), t.v.cell, &t);
                // A whole number that fits 16 bits travels as one; any
                // other number as a double.
                bool isint = t.type == VT_INTEGER || t.type == VT_DINTEGER;
                int32_t iv = isint ? t.v.i : 0;
                if (!isint) {
                    DEC r;
                    // A number is whole if rounding to no decimals leaves it unchanged: 12.0
                    // becomes the integer 12, while 12.5 stays as it is.
                    m_round(&t.v.d, 0, &r);
                    int32_t x;
                    if (m_cmp(&r, &t.v.d) == 0 && m_to_int(&r, &x) == 0) {
                        isint = true;
                        iv = x;
                    }
                }
                // 32767 travels in two bytes. 40000 is whole too, but too large, and takes eight
                // bytes as a double.
                bool small = isint && iv >= -32768 && iv <= 32767;
                if (small) {
                    int16_t s16 = (int16_t)iv;
                    gbytes.append((const char*)&s16, 2);
                } else {
                    DEC dv;
                    if (t.type == VT_INTEGER || t.type == VT_DINTEGER)
                        m_from_int(t.v.i, &dv);
                    else
                        dv = t.v.d;
                    char txt[40];
                    // The decimal number becomes a double by way of its text form, which strtod
                    // reads back.
                    m_to_text(&dv, 14, txt);
                    double x = std::strtod(txt, nullptr);
                    gbytes.append((const char*)&x, 8);
                }
            }
        } else {
            // A group that names no item gets "@" in the item's place, and neither operator nor
            // value.
            gbytes.append("@               ", 16);
        }
        // The length counts its own word. Set and "@" give 2 + 16 + 16 = 34 bytes, 17 words; an
        // operator and a 16-bit value make it 38 bytes, 19 words.
        int16_t words = (int16_t)(gbytes.size() / 2);
        std::memcpy(&gbytes[0], &words, 2);
        groups.push_back(gbytes);
        if (groups.size() > 16)
            raise_error(ERR_DB_PREDICATE_GROUPS);
        if (d == (int)KW_EOL)
            break;
        if (d != (int)KW_SEMICOLON)
            raise_error(ERR_DB_PREDICATE);
    }
    std::string all;
    // The groups are joined in reverse, the last one written coming first. The test before the
    // decrement lets the unsigned index stop at 0.
    for (size_t i = groups.size(); i-- > 0;)
        all += groups[i];
    ass_sval(&dest, all.data(), (int)all.size());
    return 0;
}
