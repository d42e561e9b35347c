// Database statements: the table of open databases, the status array
// conventions and the session and transaction statements (DBLOGON,
// DBOPEN, DBCLOSE, DBASE IS, CURRDB$, DBEXPLAIN$, DBBEGIN, DBCOMMIT,
// DBROLLBACK), with the start-up, reset and close-down steps.
#include "image.h"
#include "sort.h"

#include "errcodes.h"
#include "charset.h"
#include "control.h"
#include "exec.h"
#include "fileio.h"
#include "heap.h"
#include "idle.h"
#include "modinit.h"
#include "idbapi.h"
#include "idbctl.h"
#include "client.h"
#include "idbschema.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kvstring.h"
#include "kwcodes.h"
#include "nutil.h"
#include "path.h"
#include "segment.h"
#include "sutil.h"
#include "uconfig.h"
#include "globals.h"
#include "basic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A slot is free while its global is null. The slot's index is also the program's handle: xdbopen
// writes it as two decimal digits over the start of the base operand and db_ref decodes it, so
// this scheme can address at most 100 slots.
db_entry db_table[KV_MAX_DB];
// Null or a pointer into db_table. free_entry clears it when the entry it points to is freed, so
// that it is not left on a free slot.
db_entry* curr_db = nullptr;
uint8_t db_recbuf[DB_RECBUF];
// Handed to the client by db_setup. set_qual and set_item_qual fold names with the ROMAN8 table
// whatever is set here.
int db_charset = CHARSET_ROMAN8;

// ---- operands ---------------------------------------------------------------------

bool db_is_str(const RES* v) { return v->type == VT_STRING || v->type == RSTRING; }

// Works in place: a pointer operand is replaced in *v by the value it refers to. Callers that hold
// a const operand therefore pass a copy. Strings and whole arrays must be ruled out beforehand, as
// they fail the assertion.
int32_t db_int(RES* v)
{
    if (v->type & POINTER)
        u_load(RES_BASETYPE(v->type), v->v.cell, v);
    KV_ASSERT(!db_is_str(v) && !(v->type & ARRAY));
    return mkint(v);
}

int db_line_no() { return line_no; }

// Copies only the array's descriptor to *st, so later put_word calls write straight into the
// program's own array. Statements call this before they touch the database, so a bad status
// operand raises an error with nothing opened, closed or committed.
void db_status_arg(const RES* r, RES_ARR* st)
{
    int t = RES_BASETYPE(r->type);
    if (!(r->type & ARRAY) || (t != VT_INTEGER && t != VT_DINTEGER) || r->v.a.count < IDB_STATUS_WORDS)
        raise_error(ERR_DB_STATUS_ARRAY);
    *st = r->v.a;
}

static void put_word(const RES_ARR* st, int i, int32_t v)
{
    memory[st->data + i * st->esize] = (MEMTYPE)v;
}

static int32_t get_word(const RES_ARR* st, int i)
{
    return (int32_t)memory[st->data + i * st->esize];
}

// Turns the client's status cs into the words the program sees. On failure words 5 to 9 are
// rebuilt here and words 1 to 4 stay as the client left them; on success only word 6 changes, and
// only for the procedures listed in the switch.
void db_set_status(const RES_ARR* st, const int32_t* cs, int proc, int mode)
{
    int32_t w[IDB_STATUS_WORDS];
    std::memcpy(w, cs, sizeof w);
    // For DBOPEN the client's -2 is reported to the program as -1.
    if (proc == P_DBOPEN && w[0] == -2)
        w[0] = -1;
    if (w[0] != 0) {
        // Reads cs, not w, because words 5 and 9 of w are about to be overwritten. The client's
        // own subcode wins; without one, word 5 is used if it names a procedure other than proc;
        // otherwise the subcode is 0.
        int32_t sub = cs[9] != 0 ? cs[9] : (cs[5] != proc ? cs[5] : 0);
        w[5] = proc;
        w[6] = db_line_no();
        w[7] = 0;
        w[8] = mode;
        w[9] = sub;
    } else {
        switch (proc) {
        case P_DBOPEN: case P_DBINFO: case P_DBCLOSE: case P_DBUNLOCK:
            w[6] = db_line_no();
            break;
        case P_DBGET: case P_DBUPDATE: case P_DBPUT: case P_DBDELETE:
            // Word 6 is halved for the record statements, so a client value of 12 reaches the
            // program as 6.
            w[6] = cs[6] / 2;
            break;
        }
    }
    for (int i = 0; i < IDB_STATUS_WORDS; i++)
        put_word(st, i, w[i]);
}

// Status for a failure found here, without a client status to pass on. Words 1 to 3 are not
// written and keep what the program had there; xdbopen adds word 1 itself after this call when a
// record is too long.
void db_local_status(const RES_ARR* st, int code, int proc, int mode)
{
    put_word(st, 0, code);
    put_word(st, 4, 0);
    put_word(st, 5, proc);
    put_word(st, 6, db_line_no());
    put_word(st, 7, 0);
    put_word(st, 8, mode);
    put_word(st, 9, -1);
}

// The status completion of the transaction statements: words as the
// client left them on success.
static void tx_status(const RES_ARR* st, const int32_t* cs, int proc, int mode)
{
    // Only a failed call goes through db_set_status, which fills in the procedure, line, mode and
    // subcode.
    if (cs[0] == 0) {
        for (int i = 0; i < IDB_STATUS_WORDS; i++)
            put_word(st, i, cs[i]);
        return;
    }
    db_set_status(st, cs, proc, mode);
}

// Finds the open database whose slot number stands in the first two characters of base: "03SALES"
// gives db_table[3]. What follows the digits is not looked at. Returns null for a short string, a
// non-digit or a slot that is not open; *chars is set even then.
db_entry* db_ref(const RES* base, char** chars)
{
    KV_ASSERT(db_is_str(base));
    if (chars)
        *chars = res_chars(base);
    if (base->v.s.len < 2)
        return nullptr;
    const char* c = res_chars(base);
    if (c[0] < '0' || c[0] > '9' || c[1] < '0' || c[1] > '9')
        return nullptr;
    int i = (c[0] - '0') * 10 + (c[1] - '0');
    // Two digits can give up to 99, so the range test must come before the table is indexed.
    if (i >= KV_MAX_DB || !db_table[i].global)
        return nullptr;
    return &db_table[i];
}

// Builds a 16-byte qualifier in q, which must have that much room. A name is upshifted, cut at the
// first blank or semicolon and padded with blanks: "abc;x" becomes "ABC" and 13 blanks. A number
// fills the first 4 bytes in native order and leaves 12 blanks.
void set_qual(const RES* v, char* q)
{
    std::memset(q, ' ', 16);
    if (db_is_str(v)) {
        const unsigned char* up = charset_upper_map(CHARSET_ROMAN8);
        const char* s = res_chars(v);
        for (int i = 0; i < v->v.s.len && i < 16; i++) {
            if (s[i] == ' ' || s[i] == ';')
                break;
            q[i] = (char)up[(unsigned char)s[i]];
        }
        return;
    }
    // db_int may load through a pointer in place, so it gets a copy and the caller's operand stays
    // as it was.
    RES t = *v;
    int32_t n = db_int(&t);
    std::memcpy(q, &n, 4);
}

// Builds a 32-byte qualifier of two 16-byte halves, each of which may hold a name or a number. A
// numeric operand goes into the second half, and the first 4 bytes of the first half are set to
// zero.
void set_item_qual(const RES* v, char* q)
{
    std::memset(q, ' ', 32);
    if (!db_is_str(v)) {
        RES t = *v;
        int32_t n = db_int(&t);
        std::memcpy(q + 16, &n, 4);
        std::memset(q, 0, 4);
        return;
    }
    const char* s = res_chars(v);
    int len = v->v.s.len;
    const unsigned char* up = charset_upper_map(CHARSET_ROMAN8);
    for (int part = 0; part < 2; part++) {
        int from = part * 16;
        int n = len - from;
        if (n <= 0)
            break;
        if (n > 16)
            n = 16;
        const unsigned char* p = (const unsigned char*)s + from;
        // Reads the first two bytes as a low-byte-first 16-bit number. Bytes 5 and 0 give 5, taken
        // as a number; "AB" gives 0x4241 = 16961, above both limits, so it is a name. Two
        // printable characters give at least 0x2020 = 8224, so they cannot be mistaken for a
        // number.
        int32_t num = n >= 2 ? (int16_t)(p[0] | p[1] << 8) : 0;
        if (n >= 2 && num >= 1 && num <= (part ? 4096 : 500)) {
            std::memcpy(q + from, &num, 4);
            continue;
        }
        // A name that ends early leaves the rest of its half blank. The second half still starts
        // at byte 16 of the operand, not after the terminator.
        for (int i = 0; i < n; i++) {
            if (p[i] == ' ' || p[i] == ';')
                break;
            q[from + i] = (char)up[p[i]];
        }
    }
}

// Returns 0 when the first character that is not a blank is '@', otherwise -52, which also covers
// an empty or all-blank string.
int db_list_arg(const RES* v)
{
    KV_ASSERT(db_is_str(v));
    const char* s = res_chars(v);
    int i = 0;
    while (i < v->v.s.len && s[i] == ' ')
        i++;
    return i < v->v.s.len && s[i] == '@' ? 0 : -52;
}

// The text of a string operand.
static std::string str_arg(const RES* v)
{
    KV_ASSERT(db_is_str(v));
    // The length comes from the operand, so trailing blanks are kept; callers trim where they need
    // to.
    return std::string(res_chars(v), (size_t)v->v.s.len);
}

// ---- the table ----------------------------------------------------------------------

static void free_entry(db_entry* e)
{
    // Both calls take the entry, so they run while its use array and global are still in place.
    // Clearing global afterwards is what makes the slot available to xdbopen.
    wf_close_db(e);
    use_free(e, 1);
    delete[] e->use;
    e->use = nullptr;
    e->set_cnt = 0;
    e->global = nullptr;
    e->dbid = -1;
    if (curr_db == e)
        curr_db = nullptr;
}

// A null callee means that there is no segment whose records could be dropped.
static void env_use_pop(ENV* e, void*)
{
    if (e->callee)
        use_drop_segment(e->callee);
}

// Start-up of the client library, then its settings, then the table. A failed idb_init ends the
// program through fatal_stop.
void db_setup()
{
    if (idb_init(0, 0, 0, 0) < 0) {
        fatal_stop(1, "corvcore: Unable to setup database system");
    }
    int compat = idb_ctl(IDBCTL_GET_API_COMPAT, 0);
    KV_ASSERT(compat >= 0 && "idb_ctl(IDBCTL_GET_API_COMPAT) failed");
    // Only a level of 0 is replaced; a level that is already set stays.
    if (compat == 0)
        KV_ASSERT(idb_ctl(IDBCTL_SET_API_COMPAT, 9000) == 0 && "idb_ctl(IDBCTL_SET_API_COMPAT) failed");
    db_charset = CHARSET_ROMAN8;
    // An unknown name is reported on standard error and otherwise ignored: db_charset keeps ROMAN8
    // and start-up goes on.
    const char* cs = cfg_get_option("DBCHARSET", nullptr);
    if (cs) {
        int id = charset_lookup(cs);
        if (id < 0)
            std::fprintf(stderr, "bad DBCHARSET option '%s' ignored\n", cs);
        else
            db_charset = id;
    }
    KV_ASSERT(idb_ctl(IDBCTL_SET_CHARSET, db_charset) == 0 && "idb_ctl(IDBCTL_SET_CHARSET) failed");
    // Overwrites the entries without releasing anything they hold, so this belongs before the
    // first DBOPEN.
    for (db_entry& e : db_table)
        e = {-1, nullptr, nullptr, 0};
    curr_db = nullptr;
}

void image_init()
{
    db_reset_hook = db_reset;
    // A return drops the callee's USE records: nothing to do while none exist.
    use_env_bit = env_register_quiet_part(nullptr, env_use_pop, nullptr);
}

void db_exit()
{
    idb__exit();
}

// With op -1 the open transaction is rolled back and every database is closed and its slot freed.
// With op 0 the databases stay open and only their USE records go. With op 1 nothing changes.
void db_reset(int op)
{
    KV_ASSERT(op == -1 || op == 0 || op == 1);
    idb_status st{};
    if (op == -1) {
        // Comes before the closes below. S_NOTRANS is left out of the trace because having no
        // transaction to roll back is an ordinary case here.
        idb_rollback(0, 3, st);
        if (trace_level > 1 && st[0] != 0 && st[0] != S_NOTRANS)
            std::fprintf(stderr, "db_reset: idb_rollback status %d/%d\n", st[0], st[9]);
        curr_db = nullptr;
    }
    for (db_entry& e : db_table) {
        if (!e.global)
            continue;
        if (op == -1) {
            int32_t q = 0;
            // The result is only traced: the entry is freed even when the close fails, so the
            // table ends up empty.
            idb_close(e.dbid, &q, 1, st);
            if (trace_level > 1 && st[0] != 0)
                std::fprintf(stderr, "db_reset: idb_close status %d/%d\n", st[0], st[9]);
            free_entry(&e);
        } else if (op == 0) {
            use_free(&e, 1);
        }
    }
}

// ---- statements -----------------------------------------------------------------------

// Evaluates the next operand and checks the delimiter that ended it.
static int next(RES* r)
{
    // Each call takes one operand from the statement, so handlers must call it in the order in
    // which the operands are written.
    return xpxa_eval(r);
}

int xdblogon(int)
{
    RES u, p;
    next(&u);
    next(&p);
    // Both operands are cut to 64 characters without an error.
    std::string user = str_arg(&u).substr(0, 64), pass = str_arg(&p).substr(0, 64);
    int r = idb_logon(user.c_str(), pass.c_str());
    // Overwrites this copy of the password before the result is tested, because raise_error would
    // leave the function first.
    std::fill(pass.begin(), pass.end(), '\xff');
    if (r < 0)
        raise_error(ERR_MEMORY);
    return 0;
}

// A database name with a comma names a file by its volume
// label: its host path; otherwise the name as written. False when the
// mapping raised an error.
static bool map_db_name(const std::string& name, std::string* out)
{
    if (name.find(',') == std::string::npos) {
        *out = name;
        return true;
    }
    char path[FNAME_SZ];
    // Keeps the error state from before the mapping. If map_fname raises an error it is put back,
    // and the failure reaches the program only as a DBOPEN status.
    err_keep saved;
    jmp_frame f("dbname");
    int n;
    {
        jmp_save keep(cur_jmp, &f);
        // The frame catches an error raised inside map_fname and makes n nonzero. The enclosing
        // block limits the replaced cur_jmp to this one call.
        n = frame_run(f, [&] { map_fname(path, name.c_str(), sizeof path); });
    }
    if (n) {
        saved.restore();
        return false;
    }
    *out = path;
    return true;
}

// Opens a database and enters it in the table. The entry is filled in only after every check has
// passed, so each failure path leaves the slot free, and those after a successful idb_open close
// the database again.
int xdbopen(int)
{
    RES base, pw, md, sa;
    RES_ARR st;
    next(&base);
    next(&pw);
    next(&md);
    int mode = db_int(&md);
    next(&sa);
    db_status_arg(&sa, &st);
    // Takes the lowest free slot. Looking before the open means that a full table gives -10 with
    // nothing to undo.
    int slot = -1;
    for (int i = 0; i < KV_MAX_DB && slot < 0; i++)
        if (!db_table[i].global)
            slot = i;
    if (slot < 0) {
        db_local_status(&st, -10, P_DBOPEN, mode);
        return 0;
    }
    char* chars = res_chars(&base);
    int len = base.v.s.len;
    // The name must follow two blanks, which make room for the slot digits, and the whole operand
    // must be 3 to 255 characters long. A base string that already holds a slot number is refused
    // here, so it cannot be opened twice.
    if (len <= 2 || len >= 256 || chars[0] != ' ' || chars[1] != ' ') {
        db_local_status(&st, S_BADID, P_DBOPEN, mode);
        return 0;
    }
    std::string name;
    if (!map_db_name(std::string(chars + 2, (size_t)len - 2), &name)) {
        db_local_status(&st, -1, P_DBOPEN, mode);
        return 0;
    }
    std::string pass = str_arg(&pw);
    // Leading blanks are dropped first, then at most 16 characters are taken; an all-blank
    // password becomes an empty one.
    size_t b = pass.find_first_not_of(' ');
    pass = b == std::string::npos ? std::string() : pass.substr(b, 16);
    idb_status cs{};
    int id = idb_open(name.c_str(), pass.c_str(), mode, cs);
    std::fill(pass.begin(), pass.end(), '\xff');
    if (id < 0) {
        db_set_status(&st, cs, P_DBOPEN, mode);
        return 0;
    }
    db_entry* e = &db_table[slot];
    const idb_global* g = idb__get_global(id, IDB_IFACE_CORV);
    KV_ASSERT(g);
    // Every record of the database must fit the record buffer that the
    // statements share.
    int need = 0;
    for (const idb_set& s : g->sets)
        if (s.reclen > need)
            need = s.reclen;
    if (need > DB_RECBUF) {
        int32_t q = 0;
        idb_status cl{};
        idb_close(id, &q, 1, cl);
        db_local_status(&st, S_BUFFER, P_DBOPEN, mode);
        // Tells the program the record length that would have been needed. It must follow
        // db_local_status, which leaves word 1 alone.
        put_word(&st, 1, need);
        return 0;
    }
    // One element more than there are sets, so set_cnt itself is a valid index; the parentheses
    // value-initialise the elements.
    e->use = new (std::nothrow) use_elem[(size_t)g->set_cnt + 1]();
    if (!e->use) {
        int32_t q = 0;
        idb_status cl{};
        idb_close(id, &q, 1, cl);
        db_local_status(&st, -1, P_DBOPEN, mode);
        return 0;
    }
    e->dbid = id;
    e->global = g;
    e->set_cnt = g->set_cnt;
    // Marks the program's own string as open: in slot 3, "  SALES" becomes "03SALES", which db_ref
    // then accepts.
    chars[0] = (char)('0' + slot / 10);
    chars[1] = (char)('0' + slot % 10);
    db_set_status(&st, cs, P_DBOPEN, mode);
    return 0;
}

// Mode 1 closes the database and gives up its slot; after any other mode the entry and the digits
// in the base string stay valid.
int xdbclose(int)
{
    RES base, set, md, sa;
    RES_ARR st;
    next(&base);
    next(&set);
    next(&md);
    int mode = db_int(&md);
    next(&sa);
    db_status_arg(&sa, &st);
    char* chars;
    db_entry* e = db_ref(&base, &chars);
    if (!e) {
        db_local_status(&st, S_BADID, P_DBCLOSE, mode);
        return 0;
    }
    char q[16];
    set_qual(&set, q);
    idb_status cs{};
    idb_close(e->dbid, q, mode, cs);
    // A failed close in mode 1 may still have dropped the database (its
    // connection failed): the entry must not keep its schema then.
    if (mode == 1 && (cs[0] == 0 || !idb__dbid_exists(e->dbid))) {
        free_entry(e);
        // Puts back the two blanks that xdbopen asks for, so the same string can be opened again
        // and db_ref no longer accepts it.
        chars[0] = chars[1] = ' ';
    }
    db_set_status(&st, cs, P_DBCLOSE, mode);
    return 0;
}

// This statement has no status array, so a base that is not open raises an error instead of
// setting a status.
int xdbase_is(int)
{
    RES base;
    next(&base);
    db_entry* e = db_ref(&base, nullptr);
    if (!e)
        raise_error(ERR_DB_NO_DBASE);
    curr_db = e;
    return 0;
}

// Gives an empty string when no database is current, otherwise just the two slot digits, such as
// "03". db_ref needs no more than these, so the result can serve as a base operand.
void currdb_fn(RES* r)
{
    if (!curr_db) {
        str_new(r, 0);
        return;
    }
    int i = (int)(curr_db - db_table);
    char* p = str_new(r, 2);
    p[0] = (char)('0' + i / 10);
    p[1] = (char)('0' + i % 10);
}

void dbexplain_fn(RES* r)
{
    idb_status s{};
    int w = *line;
    int dims = 0;
    // Looks at the next word without consuming it. A variable with dimensions is read as a whole
    // status array; anything else is evaluated as an integer that becomes word 0, with the other
    // words zero. The comma expression lets sym_info set dims before it is tested.
    if ((w & 0x8000) && !IS_TMP_WORD(w) && (sym_info(w, &dims, nullptr), dims > 0)) {
        ARRAY_INFO a;
        get_ainfo(&a);
        if ((a.type != VT_INTEGER && a.type != VT_DINTEGER) || a.count < IDB_STATUS_WORDS)
            raise_error(ERR_DB_STATUS_ARRAY);
        for (int i = 0; i < IDB_STATUS_WORDS; i++)
            s[i] = (int32_t)memory[a.data + i * a.esize];
    } else {
        RES t;
        s[0] = u_getint(&t);
    }
    char text[IDB_ERROR_TEXT];
    int len = 0;
    idb_error(s, text, &len);
    // Replaces square brackets by round ones, one character for one, so len still holds for the
    // copy below.
    for (int i = 0; i < len; i++) {
        if (text[i] == '[')
            text[i] = '(';
        else if (text[i] == ']')
            text[i] = ')';
    }
    char* p = str_new(r, len);
    std::memcpy(p, text, (size_t)len);
}

int xdbbegin(int)
{
    RES tx, md, sa;
    RES_ARR st;
    next(&tx);
    next(&md);
    int mode = db_int(&md);
    next(&sa);
    db_status_arg(&sa, &st);
    std::string c = str_arg(&tx);
    // A wrong mode or a text of DB_RECBUF characters or more is answered with S_BAD, and no
    // transaction is begun.
    if (mode != 1 || c.size() >= DB_RECBUF) {
        db_local_status(&st, S_BAD, P_DBBEGIN, mode);
        return 0;
    }
    idb_status cs{};
    idb_begin(c.c_str(), 1, cs);
    tx_status(&st, cs, P_DBBEGIN, mode);
    return 0;
}

int xdbcommit(int)
{
    RES md, sa;
    RES_ARR st;
    next(&md);
    int mode = db_int(&md);
    next(&sa);
    db_status_arg(&sa, &st);
    // Modes other than 1 and 2 are refused before the client is called, so the transaction stays
    // as it was.
    if (mode != 1 && mode != 2) {
        db_local_status(&st, S_BAD, P_DBCOMMIT, mode);
        return 0;
    }
    idb_status cs{};
    idb_commit(mode, cs);
    tx_status(&st, cs, P_DBCOMMIT, mode);
    return 0;
}

// The first operand is the transaction id, handed to the client as unsigned. Modes 1 to 3 are
// passed on; others give S_BAD without a rollback.
int xdbrollback(int)
{
    RES id, md, sa;
    RES_ARR st;
    next(&id);
    int32_t txid = db_int(&id);
    next(&md);
    int mode = db_int(&md);
    next(&sa);
    db_status_arg(&sa, &st);
    if (mode < 1 || mode > 3) {
        db_local_status(&st, S_BAD, P_DBROLLBACK, mode);
        return 0;
    }
    idb_status cs{};
    idb_rollback((uint32_t)txid, mode, cs);
    tx_status(&st, cs, P_DBROLLBACK, mode);
    return 0;
}

// READ DBPASSWORD, WRITE DBPASSWORD, DBMAINT, DBPASS, DBSTORE and
// DBRESTORE: the operands are checked, then the database says it does not
// support them.
int xdb_unsupported(int code)
{
    // Evaluates operands until one ends at the end of the line, so an operand error is raised
    // before the general refusal is returned.
    for (;;) {
        RES v;
        int d = xpxa_eval(&v);
        if (v.type & ARRAY) {
            if (code == (int)KW_READ_DBPASSWORD || code == (int)KW_WRITE_DBPASSWORD) {
                // The password array must have at least 31 elements and, if it holds strings, room
                // for 8 characters in each.
                if (v.v.a.count <= 30)
                    raise_error(ERR_ARRAY_COUNT);
                if (RES_BASETYPE(v.type) == VT_STRING && v.v.a.slen < 8)
                    raise_error(ERR_SUBSTRING);
            }
        } else if (code == (int)KW_DBPASS && !db_is_str(&v)) {
            RES t = v;
            int n = db_int(&t);
            // A numeric DBPASS operand must lie in 1 to 31; string operands are not checked.
            if (n < 1 || n > 31)
                raise_error(ERR_VALUE);
        }
        if (d == (int)KW_EOL)
            break;
    }
    return ERR_DB_INCOMPATIBLE;
}

// Keeps `get_word` for the statements that read status words back.
int32_t db_status_word(const RES_ARR* st, int i) { return get_word(st, i); }
