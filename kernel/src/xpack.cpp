// XPACK and XUNPACK: variables as self-describing text.
//
// XPACK writes each variable of a list as an element
//     kind name "~" element "~" length "~" value
// (kind N for numbers, X for strings; element 0 for a scalar, else the
// position in storage order from 1) and ends the text with "$". XUNPACK
// reads such a text back and stores each value into the variable of the
// same name, kind and array-ness, skipping values nobody wants. The lists
// come from FROM, from a line of source text (USING text$) or from IN DATA
// SET LIST lines (USING REMOTE LISTS).
//
// The text XUNPACK reads comes from another program, a file or the network:
// every number and length in it is checked against what is left of the
// text before it is used.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "class.h"
#include "codegen.h"
#include "decmath.h"
#include "errcodes.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "progseg.h"
#include "segment.h"
#include "sutil.h"
#include "trace.h"
#include "xpxa.h"

namespace {

constexpr int MAX_HEADER = 79;  // a header this long or longer does not fit
constexpr int MAX_NAME = 26;

// One entry of a variable list.
struct xp_item {
    std::string name;  // as the program spells it, without "$"
    bool str = false;  // a string variable
    bool array = false;
    int elem = 0;      // a single element of an array: its number from 1
    bool field = false;
    RES ref{};         // POINTER, STRING, RSTRING or a whole ARRAY
};

// Puts the token pointer back on every way out.
struct line_keep {
    uint16_t* saved = line;
    ~line_keep() { line = saved; }
};

std::string strip_dollar(std::string n)
{
    if (!n.empty() && n.back() == '$')
        n.pop_back();
    return n;
}

std::string symbol_name(int id)
{
    char buf[64];
    symid_to_text(cur_segment, (uint16_t)id, buf);
    return strip_dollar(buf);
}

// Names compare with the first character in upper case and the others in
// lower case.
std::string folded(const std::string& n)
{
    std::string r(n);
    for (size_t i = 0; i < r.size(); i++)
        r[i] = (char)(i == 0 ? std::toupper((unsigned char)r[i]) : std::tolower((unsigned char)r[i]));
    return r;
}

bool is_num_type(int t)
{
    return t == VT_INTEGER || t == VT_DINTEGER || t == VT_REAL || t == VT_SHORT;
}

// The array behind symbol id: its data cell, element size and count.
struct arr_info {
    int32_t data, esize, count;
    int type, slen;
};

bool array_of(int id, arr_info* a)
{
    if (!(id & 0x8000) || id > 0xffff)
        return false;
    SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    int cls = sym_ptype(e->info);
    if (cls < VT_DINTEGER || cls > VT_INTEGER || sym_dims(e->info) == 0)
        return false;
    SYM_ACCESS sa;
    sym_access(id, sym_dims(e->info), &sa);
    if (sa.dim == 0 || sa.val == 0)
        return false;
    int32_t pairs = sa.info + (cls == VT_STRING ? 1 : 0);
    a->slen = cls == VT_STRING ? (int)memory[sa.info] : 0;
    a->type = cls;
    a->esize = element_size(cls, a->slen);
    a->data = sa.val;
    int64_t n = 1;
    for (int k = 0; k < sa.dim; k++)
        n *= (int32_t)memory[pairs + 2 * k + 1];
    a->count = (int32_t)n;
    return true;
}

// Element i (from 0) of a whole array as a reference.
RES element_ref(const RES_ARR& a, int type, int i)
{
    RES e{};
    int32_t cell = a.data + i * a.esize;
    if (type == VT_STRING) {
        e.type = VT_STRING;
        e.v.s.plen = a.slen;
        e.v.s.cell = cell;
        e.v.s.len = (int32_t)memory[cell];
        e.v.s.bofs = 0;
    } else {
        e.type = type | POINTER;
        e.v.cell = cell;
    }
    return e;
}

static void add_record(std::vector<xp_item>& list, const RES& o);

// Adds what one list operand names.
void add_operand(std::vector<xp_item>& list, const RES& v)
{
    if (v.type & RES_OBJECT) {
        if (v.type & RES_METHOD)
            raise_error(ERR_PARAM_MATCH);
        add_record(list, v);
        return;
    }
    int bt = RES_BASETYPE(v.type);
    bool ref = (v.type & (POINTER | ARRAY)) || bt == VT_STRING || bt == RSTRING;
    if (!ref || v.id == 0)
        return;  // a value, such as the integer of a skip item
    xp_item it;
    it.ref = v;
    it.str = bt == VT_STRING || bt == RSTRING;
    if ((uint32_t)v.id > 0xffff) {
        // A field of a typed record: its member symbol names it.
        it.field = true;
        it.name = symbol_name(v.id & 0xffff);
        it.array = (v.type & ARRAY) != 0;
        list.push_back(it);
        return;
    }
    it.name = symbol_name(v.id);
    if (v.type & ARRAY) {
        it.array = true;
    } else {
        arr_info a;
        int32_t cell = it.str ? v.v.s.cell : v.v.cell;
        if (array_of(v.id, &a) && cell >= a.data && a.esize > 0)
            it.elem = (cell - a.data) / a.esize + 1;
    }
    list.push_back(it);
}

// Every member of a typed record, in member order.
static void add_record(std::vector<xp_item>& list, const RES& o)
{
    if (o.v.obj.dim != 0)
        raise_error(ERR_PARAM_MATCH);
    CLS* c = o.v.obj.cls;
    for (int i = 0, n = cls_member_count(&o); i < n; i++) {
        RES m;
        cls_member_res(&o, i, &m);
        if (m.type & RES_OBJECT) {
            add_record(list, m);
            continue;
        }
        xp_item it;
        it.ref = m;
        it.field = true;
        it.name = strip_dollar(c->i_member[i].def.name);
        int bt = RES_BASETYPE(m.type);
        it.str = bt == VT_STRING || bt == RSTRING;
        it.array = (m.type & ARRAY) != 0;
        list.push_back(it);
    }
}

// The operands at `line` up to the end of the line (or of the list).
void add_operands(std::vector<xp_item>& list)
{
    for (;;) {
        int d;
        if (*line == KW_SDROM && (line[1] == KW_DL_SKP || line[1] == KW_PACK_SKIP)) {
            line += 3;  // a skip item: nothing to exchange
            d = *line++;
        } else {
            RES v;
            d = xpxa_eval(&v);
            add_operand(list, v);
        }
        if (d == (int)KW_EOL)
            return;
        if (d != (int)KW_COMMA)
            raise_error(ERR_CONVERSION);
    }
}

// USING text$: the text compiled as one line of variables.
void add_text_list(std::vector<xp_item>& list, const RES& t)
{
    int bt = RES_BASETYPE(t.type);
    if (bt != VT_STRING && bt != RSTRING)
        raise_error(ERR_BAD_NUMBER);
    std::string text(res_chars(&t), (size_t)t.v.s.len);
    line_keep keep;
    if (compile_text_line(text.data(), (int)text.size()) != 1)
        raise_error(ERR_COMMAND_STMT);
    add_operands(list);
}

// USING REMOTE LISTS line, ...: the variables of IN DATA SET LIST lines.
void add_remote_lists(std::vector<xp_item>& list)
{
    std::vector<uint16_t*> lines;
    for (;;) {
        uint16_t* p = seg_stmt_operands(*line++, KW_IN_DATA_SET_LIST, ERR_DB_NOT_DATA_SET_LIST);
        lines.push_back(p);
        if (*line == KW_COMMA) {
            line++;
            continue;
        }
        break;
    }
    line_keep keep;
    for (uint16_t* p : lines) {
        line = p;
        add_operands(list);
    }
}

// The operands after the string: the list, or none (false).
bool read_list(std::vector<xp_item>& list, int d)
{
    if (d == (int)KW_EOL)
        return false;
    if (d == (int)KW_XF_FROM) {
        add_operands(list);
        return true;
    }
    KV_ASSERT(d == (int)KW_XF_USING);
    if (*line == KW_SDROM && line[1] == KW_XF_REMOTE_LISTS) {
        line += 2;
        add_remote_lists(list);
        return true;
    }
    if (*line == KW_XF_REMOTE_LISTS) {
        line++;
        add_remote_lists(list);
        return true;
    }
    RES t;
    int e = xpxa_eval(&t);
    KV_ASSERT(e == (int)KW_EOL);
    add_text_list(list, t);
    return true;
}

// ---- XPACK ---------------------------------------------------------------------

std::string number_text(const RES& ref)
{
    int t = RES_BASETYPE(ref.type);
    int32_t cell = ref.v.cell;
    char buf[64];
    if (t == VT_INTEGER || t == VT_DINTEGER) {
        std::snprintf(buf, sizeof buf, "%d", (int32_t)memory[cell]);
        return buf;
    }
    DEC d;
    std::memcpy(&d, memory + cell, sizeof d);
    int saved = num_format;
    num_format = NF_STANDARD;
    nformat(buf, &d);
    num_format = saved;
    return buf[0] == ' ' ? std::string(buf + 1) : std::string(buf);
}

struct packer {
    std::string text;
    size_t room;

    void element(const xp_item& it, int elem, const RES& ref)
    {
        std::string head = (it.str ? "X" : "N") + it.name + "~" + std::to_string(elem) + "~";
        if (head.size() >= (size_t)MAX_HEADER)
            raise_error(ERR_PACK_LENGTH);
        std::string value;
        if (it.str)
            value.assign(res_chars(&ref), (size_t)ref.v.s.len);
        else
            value = number_text(ref);
        std::string part = head + std::to_string(value.size()) + "~" + value;
        if (part.size() > room - text.size())
            raise_error(ERR_PACK_LENGTH);
        text += part;
    }

    void item(const xp_item& it)
    {
        if (!it.array) {
            RES r = it.ref;
            if (RES_BASETYPE(r.type) == VT_STRING && r.v.s.bofs == 0)
                r.v.s.len = (int32_t)memory[r.v.s.cell];
            element(it, it.elem, r);
            return;
        }
        int bt = RES_BASETYPE(it.ref.type);
        for (int i = 0; i < it.ref.v.a.count; i++)
            element(it, i + 1, element_ref(it.ref.v.a, bt, i));
    }
};

// ---- XUNPACK ------------------------------------------------------------------

struct reader {
    const std::string& t;
    size_t pos = 0;

    [[noreturn]] static void bad() { raise_error(ERR_CONVERSION); }
    char peek() const { return pos < t.size() ? t[pos] : 0; }
    void want(char c)
    {
        if (pos >= t.size() || t[pos] != c)
            bad();
        pos++;
    }
    int64_t number()
    {
        size_t start = pos;
        int64_t v = 0;
        while (pos < t.size() && std::isdigit((unsigned char)t[pos])) {
            v = v * 10 + (t[pos] - '0');
            if (v > (int64_t)t.size() + 1000000000LL)
                bad();
            pos++;
        }
        if (pos == start)
            bad();
        return v;
    }
};

// A number as XUNPACK reads it: blanks anywhere are ignored.
void read_number(const std::string& v, DEC* d)
{
    std::string s;
    for (char c : v)
        if (c != ' ')
            s += c;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        i++;
    size_t digits = 0;
    while (i < s.size() && std::isdigit((unsigned char)s[i]))
        i++, digits++;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && std::isdigit((unsigned char)s[i]))
            i++, digits++;
    }
    if (digits == 0)
        raise_error(ERR_BAD_NUMBER);
    if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            j++;
        size_t ed = 0;
        while (j < s.size() && std::isdigit((unsigned char)s[j]))
            j++, ed++;
        if (ed == 0)
            raise_error(ERR_BAD_NUMBER);
        i = j;
    }
    if (i != s.size())
        raise_error(ERR_BAD_NUMBER);
    DEC raw;
    if (m_from_text(s.data(), (int)s.size(), &raw) != 0)
        raise_error(ERR_CONVERSION);
    round_real(&raw, d);
}

void store(RES ref, bool str, const std::string& value)
{
    if (str) {
        ass_sval(&ref, value.data(), (int)value.size());
        return;
    }
    RES v{};
    v.type = VT_REAL;
    read_number(value, &v.v.d);
    do_nass(&ref, &v);
}

// A variable of the current segment with this name, kind and array-ness.
bool segment_variable(const std::string& want, bool str, bool array, int* id)
{
    SEGMENT* seg = cur_segment;
    for (int32_t ofs = 0; ofs < seg->symsz;) {
        const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(seg->symtab + ofs);
        int len = sym_len(e->info);
        if (len < 2)
            break;
        int cls = sym_ptype(e->info);
        bool ok = str ? cls == VT_STRING : is_num_type(cls);
        if (ok && (sym_dims(e->info) > 0) == array && folded(symbol_name(make_symid(ofs))) == want) {
            *id = make_symid(ofs);
            return true;
        }
        ofs += len;
    }
    return false;
}

// The reference to store element `elem` (0 for a scalar) of the variable
// with symbol id, or false when there is none.
RES variable_ref(int id, bool str, int elem)
{
    SYMTAB_ENTRY* e = sym_entry(cur_segment, (uint16_t)id);
    SYM_ACCESS sa;
    sym_access(id, sym_dims(e->info), &sa);
    RES r{};
    r.id = id;
    if (elem == 0) {
        if (str) {
            r.type = VT_STRING;
            r.v.s.plen = (int32_t)memory[sa.info];
            r.v.s.cell = sa.val;
            r.v.s.len = (int32_t)memory[sa.val];
        } else {
            r.type = sa.cls | POINTER;
            r.v.cell = sa.val;
        }
        return r;
    }
    arr_info a;
    if (!array_of(id, &a))
        raise_error(ERR_SUBSCRIPT);
    if (elem < 1 || elem > a.count)
        raise_error(ERR_SUBSCRIPT);
    RES_ARR arr{};
    arr.data = a.data;
    arr.esize = a.esize;
    arr.slen = a.slen;
    r = element_ref(arr, a.type, elem - 1);
    r.id = id;
    return r;
}

}  // namespace

// XPACK s$ FROM ... | USING text$ | USING REMOTE LISTS ...
int xxpack(int)
{
    RES s;
    int d = xpxa_eval(&s);
    int bt = RES_BASETYPE(s.type);
    if (bt != VT_STRING && bt != RSTRING)
        raise_error(ERR_CONVERSION);
    // The string is emptied first (a substring filled with blanks), so a
    // list that names it packs it empty.
    MEMTYPE* lenp = memory + s.v.s.cell;
    size_t room = (size_t)s.v.s.plen;
    if (bt == VT_STRING && s.v.s.bofs == 0) {
        *lenp = 0;
    } else {
        std::memset(str_chars(s.v.s.cell) + s.v.s.bofs, ' ', room);
        if ((int32_t)*lenp < s.v.s.bofs + s.v.s.plen)
            *lenp = (MEMTYPE)(s.v.s.bofs + s.v.s.plen);
    }
    std::vector<xp_item> list;
    read_list(list, d);
    packer p{{}, room};
    for (const xp_item& it : list)
        p.item(it);
    if (p.text.size() + 1 > room)
        raise_error(ERR_PACK_LENGTH);
    p.text += '$';
    std::memcpy(str_chars(s.v.s.cell) + s.v.s.bofs, p.text.data(), p.text.size());
    if (bt == VT_STRING && s.v.s.bofs == 0) {
        *lenp = (MEMTYPE)p.text.size();
        s.v.s.len = (int32_t)p.text.size();
    }
    if (trace_vars_hook)
        trace_vars_hook(&s);
    return 0;
}

// XUNPACK s$ [FROM ... | USING text$ | USING REMOTE LISTS ...]
int xxunpack(int)
{
    RES s;
    int d = xpxa_eval(&s);
    int bt = RES_BASETYPE(s.type);
    if (bt != VT_STRING && bt != RSTRING)
        raise_error(ERR_CONVERSION);
    // A copy: the variables stored into may include the string itself.
    std::string text(res_chars(&s), (size_t)(s.v.s.len < 0 ? 0 : s.v.s.len));
    std::vector<xp_item> list;
    bool have_list = read_list(list, d);

    reader r{text};
    for (;;) {
        if (r.pos >= text.size())
            reader::bad();  // the text ends before "$"
        if (r.peek() == '$')
            return 0;
        char kind = (char)std::toupper((unsigned char)r.peek());
        if (kind != 'N' && kind != 'X')
            reader::bad();
        r.pos++;
        size_t n0 = r.pos;
        if (!std::isalpha((unsigned char)r.peek()))
            reader::bad();
        while (std::isalnum((unsigned char)r.peek()) || r.peek() == '_')
            r.pos++;
        if (r.pos - n0 > (size_t)MAX_NAME)
            reader::bad();
        std::string name = folded(text.substr(n0, r.pos - n0));
        r.want('~');
        int64_t elem = r.number();
        r.want('~');
        int64_t len = r.number();
        r.want('~');
        // The value must be followed by at least one more character.
        if (len >= (int64_t)(text.size() - r.pos))
            reader::bad();
        std::string value = text.substr(r.pos, (size_t)len);
        r.pos += (size_t)len;
        bool str = kind == 'X';
        bool array = elem != 0;
        if (elem > INT32_MAX)
            raise_error(ERR_SUBSCRIPT);

        // The target: a field of the list, else a variable of the segment
        // (with a list, one that the list names).
        const xp_item* hit = nullptr;
        for (const xp_item& it : list) {
            if (it.str != str || folded(it.name) != name)
                continue;
            if (it.field ? it.array == array : (array ? it.array || it.elem == elem : !it.array && it.elem == 0)) {
                hit = &it;
                break;
            }
        }
        if (hit && hit->field) {
            RES ref = hit->ref;
            if (array) {
                if (elem < 1 || elem > ref.v.a.count)
                    raise_error(ERR_SUBSCRIPT);
                ref = element_ref(ref.v.a, RES_BASETYPE(ref.type), (int)elem - 1);
            }
            store(ref, str, value);
            continue;
        }
        if (have_list && !hit)
            continue;
        int id;
        if (!segment_variable(name, str, array, &id))
            continue;
        store(variable_ref(id, str, (int)elem), str, value);
    }
}
