// Database statements: DBINFO, with its answers in 16-bit words, and the
// maintenance statements DBCREATE, DBPURGE and DBERASE.
#include "image.h"

#include "errcodes.h"
#include "exec.h"
#include "fileio.h"
#include "heap.h"
#include "idbapi.h"
#include "idbschema.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "nutil.h"
#include "path.h"
#include "sutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The answer being built, as bytes.
struct answer {
    std::string b;
    void w16(int32_t v)
    {
        int16_t x = (int16_t)v;
        b.append((const char*)&x, 2);
    }
    void w32(int32_t v) { b.append((const char*)&v, 4); }
    void bytes(const void* p, size_t n) { b.append((const char*)p, n); }
};

// An index past the end reads as 0, so the loops below that are driven by a count inside the
// answer cannot read outside the vector.
int32_t word_at(const std::vector<int32_t>& a, size_t i) { return i < a.size() ? a[i] : 0; }

// A count word followed by that many words, as 16-bit values.
void list16(answer* out, const std::vector<int32_t>& a)
{
    // Word 0 is the count and the values start at index 1, so {2, 7, 9} goes out as the three
    // 16-bit words 2, 7, 9. A count of zero or less writes the count word alone.
    int32_t n = word_at(a, 0);
    out->w16(n);
    for (int32_t i = 0; i < n; i++)
        out->w16(word_at(a, (size_t)i + 1));
}

// These modes go to the client unchanged, and the default case of the layout switch in xdbinfo
// writes their answers with list16, so both places depend on this table.
bool is_list_mode(int m)
{
    switch (m) {
    case 103: case 104: case 114: case 203: case 204: case 503: case 504: case 505:
    case 513: case 514: case 515: case 522: case 523:
        return true;
    }
    return false;
}

}  // namespace

int xdbinfo(int)
{
    RES base, q, md, sa, buf;
    RES_ARR st;
    // Each xpxa_eval takes the next operand of the statement, so the order base, qualifier, mode,
    // status, buffer is fixed.
    xpxa_eval(&base);
    xpxa_eval(&q);
    xpxa_eval(&md);
    int mode = db_int(&md);
    xpxa_eval(&sa);
    // The status array must be resolved before the base is checked, because a bad base is reported
    // through it and not raised as an error.
    db_status_arg(&sa, &st);
    xpxa_eval(&buf);
    // When 303 was asked, a bad base and errors from the client are reported under 301. The buffer
    // check and the final success status use the mode as it was given.
    int asked = mode == 303 ? 301 : mode;
    db_entry* e = db_ref(&base, nullptr);
    if (!e) {
        db_local_status(&st, S_BADID, P_DBINFO, asked);
        return 0;
    }
    char qual[32];
    // For these two modes the qualifier has two halves of 16 bytes each, the set in qual[0..15]
    // and the item in qual[16..31].
    if (mode == 511 || mode == 512) {
        set_item_qual(&q, qual);
        // The client takes the set as a number in the first word and the
        // field's qualifier in the following bytes.
        int32_t setno;
        std::memcpy(&setno, qual, 4);
        char pair[32];
        std::memset(pair, ' ', sizeof pair);
        char sname[16];
        std::memcpy(sname, qual, 16);
        int32_t n = 0;
        // The first four bytes are tried as a number. Printable name characters are 0x20 or more,
        // so a name of four or more characters read this way is far above 500 and fails the range
        // test.
        std::memcpy(&n, sname, 4);
        idb_status cs0{};
        int32_t setans = 0;
        bool numbered = n >= 1 && n <= 500;
        if (!numbered && sname[0] != ' ' && sname[0] != ';' && sname[0] != 0) {
            // A name is turned into its set number with mode 201, whose answer may be negative, so
            // the sign is dropped. An unknown name becomes -1 and is passed on, which leaves the
            // verdict to the main idb_info call.
            if (idb_info_nolen(e->dbid, sname, 201, cs0, &setans) == 0)
                n = setans < 0 ? -setans : setans;
            else
                n = -1;
        } else if (!numbered) {
            // A set part that is blank or starts with ";" or a zero byte means that no set was
            // named, which is passed as 0.
            n = 0;
        }
        // Bytes 0 to 3 now hold the set number and bytes 4 to 19 the item. Only these 20 bytes of
        // qual are replaced.
        std::memcpy(pair, &n, 4);
        std::memcpy(pair + 4, qual + 16, 16);
        std::memcpy(qual, pair, 20);
    } else {
        set_qual(&q, qual);
    }
    const idb_global* g = e->global;
    // Room for the largest answer: four words per schema entry plus 64 spare, and the property
    // texts on top. With 15 entries and no properties that is 64 + 60 = 124 words, or 496 bytes.
    // The 64 also keep the fixed indexes used below in range.
    size_t words = 64 + 4 * (size_t)(g->item_cnt + g->iitem_cnt + g->set_cnt + g->fts_cnt + g->prop_cnt);
    for (const idb_prop& p : g->props)
        words += p.value.size() / 4 + 1;
    std::vector<int32_t> a(words, 0);
    int buflen = (int)(words * 4);
    idb_status cs{};
    int cmode;
    // cmode is the mode put to the client, while mode goes on choosing the layout. 0 means that
    // the answer needs no client call, and -1 that there is no layout for the mode.
    switch (mode) {
    case 102: case -102: cmode = 102; break;
    case 202: case -202: cmode = 202; break;
    case 301: case 303: cmode = 303; break;
    case 401: cmode = 201; break;
    case 402: case 403: cmode = 0; break;
    case 404: cmode = 203; break;
    case 101: case 201: case 501: case 511: case 302: case 502: case 512: case 521: case 602:
        cmode = mode;
        break;
    default:
        cmode = is_list_mode(mode) ? mode : -1;
        break;
    }
    if (cmode < 0) {
        // A mode the client has no answer for is a bad mode; one it
        // answers but that has no layout here is a bad parameter.
        int r = idb_info(e->dbid, qual, mode, cs, a.data(), buflen);
        if (r != 0 && cs[0] == S_BADMODE) {
            db_set_status(&st, cs, P_DBINFO, asked);
            return 0;
        }
        db_local_status(&st, S_BAD, P_DBINFO, mode);
        return 0;
    }
    bool from301 = false;
    if (cmode > 0) {
        int r = idb_info(e->dbid, qual, cmode, cs, a.data(), buflen);
        // A client that does not know 303 is asked again with 301. Its entries have two words
        // instead of three, which from301 tells the layout code.
        if (r != 0 && cs[0] == S_BADMODE && cmode == 303) {
            from301 = true;
            r = idb_info(e->dbid, qual, 301, cs, a.data(), buflen);
        }
        if (r != 0) {
            db_set_status(&st, cs, P_DBINFO, asked);
            return 0;
        }
    } else {
        cs[5] = P_DBINFO;
    }
    const char* ab = (const char*)a.data();
    answer out;
    switch (mode) {
    case 101: case 201: case 501: case 511: case 401:
        // 401 answers 0, but gets here only if the client accepted the qualifier in mode 201.
        out.w16(mode == 401 ? 0 : a[0]);
        break;
    case 102: case -102: {
        // The name fills bytes 0 to 15 and the type is byte 16, which lies in word 4, so the
        // numbers start at word 5.
        int32_t esize = a[5], count = a[6], w4 = a[7];
        char type = ab[16];
        out.bytes(ab, 16);
        if (mode == 102) {
            out.bytes(&type, 1);
            out.bytes(" ", 1);
            // Mode 102 gives the element size in 16-bit words, so 8 bytes become 4. Mode -102
            // gives it in bytes.
            out.w16(esize / 2);
        } else {
            // Mode -102 folds D into I, and L and S into E. The top byte of w4 becomes the second
            // type character, or a blank when it is zero.
            char t = type == 'D' ? 'I' : (type == 'L' || type == 'S') ? 'E' : type;
            char sub = (char)((uint32_t)w4 >> 24);
            if (sub == 0)
                sub = ' ';
            out.bytes(&t, 1);
            out.bytes(&sub, 1);
            out.w16(esize);
        }
        out.w16(count);
        // w4 is split into its high and low halves: 0x00010002 goes out as 1, then 2. The whole
        // answer is 26 bytes, 13 words.
        out.w16((int32_t)((uint32_t)w4 >> 16));
        out.w16(w4 & 0xffff);
        break;
    }
    case 202: case -202:
        out.bytes(ab, 16);
        out.bytes(ab + 16, 1);
        out.bytes(" ", 1);
        out.w16(a[5] / 2);
        // These zero fields hold the place of values not supplied here and keep the two 32-bit
        // values at bytes 26 and 30. The answer is 34 bytes, 17 words.
        out.w16(0);
        out.w32(0);
        out.w32(a[6]);
        out.w32(a[7]);
        break;
    case 301: case 303: {
        int32_t n = a[0];
        out.w16(n);
        int per = from301 ? 2 : 3;
        for (int32_t i = 0; i < n; i++) {
            // Entry i starts at word 1 + i * per. Entry 2 is at words 7 to 9 with three words per
            // entry, and at words 5 and 6 with two, where the third value is written as 0.
            out.w16(word_at(a, 1 + (size_t)(i * per)));
            out.w16(word_at(a, 2 + (size_t)(i * per)));
            out.w16(from301 ? 0 : word_at(a, 3 + (size_t)(i * per)));
        }
        break;
    }
    case 302:
        out.w16(a[0]);
        out.w16(a[1]);
        break;
    case 402:
        out.bytes("  ", 2);
        break;
    case 403:
        out.w16(1);
        out.w16(0);
        break;
    case 502: {
        out.bytes(ab, 16);
        int32_t n = a[4];
        out.w16(n);
        // Eight pairs are written whatever n says, so the answer is always 16 + 2 + 32 = 50 bytes.
        for (int k = 0; k < 8; k++) {
            out.w16(word_at(a, 5 + (size_t)k * 2));
            out.w16(word_at(a, 6 + (size_t)k * 2));
        }
        break;
    }
    case 512: {
        out.bytes(ab, 16);
        for (int k = 0; k < 9; k++)
            out.w16(a[4 + (size_t)k]);
        // Word 11 is both the eighth of the nine words just written and the number of segments.
        // Segments follow from word 13, four words each, so segment 1 starts at word 17. At most
        // 64 are copied.
        int32_t segs = a[11];
        for (int32_t s = 0; s < segs && s < 64; s++)
            for (int k = 0; k < 4; k++)
                out.w16(word_at(a, 13 + (size_t)(s * 4 + k)));
        break;
    }
    case 521: {
        for (int k = 0; k < 5; k++)
            out.w16(a[(size_t)k]);
        int32_t n = a[4];
        for (int32_t f = 0; f < n; f++) {
            out.w16(word_at(a, 5 + (size_t)f * 2));
            out.w16(word_at(a, 6 + (size_t)f * 2));
        }
        break;
    }
    case 602: {
        out.w16(a[0]);
        // The text starts after the first word and runs to its zero byte. A blank evens out an odd
        // length, so that the word count in the status covers it: 5 characters become 6 bytes, 3
        // words.
        std::string v(ab + 4);
        if (v.size() & 1)
            v += ' ';
        out.b += v;
        break;
    }
    default:
        list16(&out, a);
        break;
    }
    // plen is the room in the caller's string. An answer that does not fit is refused whole, and
    // the buffer keeps its old contents.
    if ((int)out.b.size() > buf.v.s.plen) {
        db_local_status(&st, S_BUFFER, P_DBINFO, mode);
        return 0;
    }
    ass_sval(&buf, out.b.data(), (int)out.b.size());
    int32_t ws[IDB_STATUS_WORDS];
    std::memcpy(ws, cs, sizeof ws);
    ws[0] = 0;
    // The length is reported in 16-bit words, so 34 bytes give 17.
    ws[1] = mode == 402 ? 1 : (int32_t)(out.b.size() / 2);
    db_set_status(&st, ws, P_DBINFO, mode);
    return 0;
}

// ---- DBCREATE, DBPURGE, DBERASE -------------------------------------------------------

namespace {

// Parses the set list into set numbers; false when it is malformed or a
// set is unknown. *star: "*" was given (DBPURGE only).
bool parse_sets(const std::string& text, int dbid, bool purge, std::vector<int>* out, bool* star)
{
    size_t i = 0, n = text.size();
    while (i < n && text[i] == ' ')
        i++;
    if (i < n && (text[i] == ',' || text[i] == ':'))
        return false;
    while (i < n) {
        // This also runs after a comma. "A," therefore ends here with one set, while in "A,,B" the
        // second comma reaches the last branch and is refused.
        while (i < n && text[i] == ' ')
            i++;
        if (i >= n)
            break;
        char c = text[i];
        if (c == '*') {
            if (!purge)
                return false;
            *star = true;
            i++;
        } else if (c >= '0' && c <= '9') {
            int v = 0;
            // Blanks inside a number are skipped, so "1 2" reads as 12. Testing the limit after
            // each digit keeps v from overflowing, as it can reach 1000009 at most.
            while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == ' ')) {
                if (text[i] != ' ')
                    v = v * 10 + (text[i] - '0');
                if (v > 100000)
                    return false;
                i++;
            }
            char q[16];
            std::memset(q, ' ', 16);
            std::memcpy(q, &v, 4);
            idb_status cs{};
            int32_t a = 0;
            if (idb_info_nolen(dbid, q, 201, cs, &a) != 0)
                return false;
            out->push_back(a < 0 ? -a : a);
        } else if (std::toupper((unsigned char)c) >= 'A' && std::toupper((unsigned char)c) <= 'Z') {
            std::string name;
            // Blanks are dropped here too and letters raised, so "my set" is looked up as MYSET.
            // The first other character ends the name and must be a comma, which is checked after
            // the branches.
            while (i < n) {
                unsigned char ch = (unsigned char)text[i];
                if (ch == ' ') {
                    i++;
                    continue;
                }
                if (!(std::isalnum(ch) || ch == '-' || ch > 0xa0))
                    break;
                name += (char)std::toupper(ch);
                i++;
            }
            if (name.size() > 16)
                return false;
            char q[17];
            std::memset(q, ' ', 16);
            std::memcpy(q, name.data(), name.size());
            q[16] = 0;
            idb_status cs{};
            int32_t a = 0;
            if (idb_info_nolen(dbid, q, 201, cs, &a) != 0)
                return false;
            out->push_back(a < 0 ? -a : a);
        } else {
            return false;
        }
        while (i < n && text[i] == ' ')
            i++;
        if (i < n) {
            if (text[i] != ',')
                return false;
            i++;
        }
        if (out->size() > 500)
            return false;
    }
    return true;
}

// which is 0 for create, 1 for erase and 2 for purge. An error raised inside the frame comes back
// as rc, which goes to the result variable if one was given and to the caller otherwise.
int maint(int which)
{
    RES base;
    int d = xpxa_eval(&base);
    std::string pass, sets;
    bool have_sets = false;
    RES result{};
    bool have_result = false;
    if (d == (int)KW_SEMICOLON) {
        RES p;
        d = xpxa_eval(&p);
        pass.assign(res_chars(&p), (size_t)p.v.s.len);
    }
    // The operands after the commas are told apart by type, not by position: a string is the set
    // list, anything else the result variable. The last of each kind counts.
    while (d == (int)KW_COMMA) {
        RES v;
        d = xpxa_eval(&v);
        if (db_is_str(&v)) {
            sets.assign(res_chars(&v), (size_t)v.v.s.len);
            have_sets = true;
        } else {
            result = v;
            have_result = true;
        }
    }
    std::string name(res_chars(&base), (size_t)base.v.s.len);
    // base$ as DBOPEN takes it: two blanks, then the name.
    if (name.compare(0, 2, "  ") == 0)
        name.erase(0, 2);
    pass = pass.substr(0, 16);
    int rc = 0;
    err_keep saved;
    jmp_frame f("dbmaint");
    {
        jmp_save keep(cur_jmp, &f);
        rc = frame_run(f, [&] {
            std::string mapped = name;
            if (name.find(',') != std::string::npos) {
                char path[FNAME_SZ];
                map_fname(path, name.c_str(), sizeof path);
                mapped = path;
            }
            idb_status cs{};
            int id = idb_open(mapped.c_str(), pass.c_str(), 13, cs);
            if (id < 0) {
                // The cases have no break because raise_error does not return.
                switch (cs[0]) {
                case -91: raise_error(ERR_DB_INCOMPATIBLE);
                case -21: case -4: case -3: raise_error(ERR_DB_MAINT_WORD);
                case -2: raise_error(ERR_NO_EXCLUSIVE);
                default: raise_error(ERR_FILE_UNDEFINED);
                }
            }
            std::vector<int> list;
            bool star = false;
            // A blank list counts as given: purge then runs with mode 1 and no sets, while a
            // missing list selects mode 2. Create and erase do not use pmode.
            bool blank = sets.find_first_not_of(' ') == std::string::npos;
            int pmode = have_sets ? 1 : 2;
            if (have_sets && !blank) {
                if (!parse_sets(sets, id, which == 2, &list, &star)) {
                    int32_t q = 0;
                    // The base is open by now, so it is closed before the error leaves the frame.
                    idb_close(id, &q, 1, cs);
                    raise_error(ERR_DB_NO_DATA_SET);
                }
                if (star)
                    pmode = 2;
            }
            // "*" outweighs names given beside it: the list is emptied and purge runs with mode 2.
            if (star)
                list.clear();
            int r;
            if (which == 0)
                r = idb_create(id, 1, cs, (int)list.size(), list.data());
            else if (which == 1)
                r = idb_erase(id, 1, cs, (int)list.size(), list.data());
            else
                r = idb_purge(id, pmode, cs, (int)list.size(), list.data());
            if (r != 0)
                raise_error(ERR_DB_CORRUPT);
        });
    }
    // The error of the frame is the statement's result, not yet an error.
    if (rc)
        saved.restore();
    // With a result operand the statement itself succeeds and the program has to test the
    // variable. A plain value there receives nothing, but still keeps the error from being
    // returned.
    if (have_result) {
        if (result.type & POINTER)
            ass_ival(&result, rc);
        return 0;
    }
    return rc;
}

}  // namespace

int xdbcreate(int) { return maint(0); }
int xdberase(int) { return maint(1); }
int xdbpurge(int) { return maint(2); }
