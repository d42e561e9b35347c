// Status texts: a status array as one line for the user, naming the
// procedure and mode, the category of a communication or server failure,
// the text of the status and the status numbers.
#include "idbapi.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns a status array into one line of text. Word 0 selects the branch, word 9 refines it, and
// words 5 and 8 supply the procedure and mode put in front. idb_error calls idb__status_text,
// which finds its fixed wording in tables scanned by lookup and builds the rest with fmt and
// strerror. The tables are constant and no state is kept between calls, so a text depends only on
// the array passed in and on what strerror returns.
struct code_text {
    int32_t code;
    const char* text;
};

// Each table ends with a row of code 0.
const code_text proc_names[] = {
    {401, "DBOPEN"}, {402, "DBINFO"}, {403, "DBCLOSE"}, {404, "DBFIND"}, {405, "DBGET"},
    {406, "DBUPDATE"}, {407, "DBPUT"}, {408, "DBDELETE"}, {409, "DBLOCK"}, {410, "DBUNLOCK"},
    {411, "DBCREATE"}, {412, "DBERASE"}, {413, "DBPURGE"}, {420, "DBLOGON"}, {421, "DBBEGIN"},
    {422, "DBROLLBACK"}, {423, "DBCOMMIT"}, {425, "DBAUDIT"}, {450, "FTCFIND"}, {451, "FTCGET"},
    {452, "FTCGETW"}, {0, nullptr},
};

// Codes of 100 and above stand by their hundred; their text is a format
// that receives the code modulo 100.
const code_text status_texts[] = {
    {-1, "Unable to open database"},
    {-2, "Database in use"},
    {-3, "User name not recognized"},
    {-4, "Password does not match"},
    {-5, "Permission denied"},
    {-10, "No empty database slot"},
    {-11, "Bad database id"},
    {-12, "Conflicting lock request on write attempt"},
    {-14, "Database opened in readonly mode"},
    {-21, "Bad parameter value"},
    {-23, "No write access to data set"},
    {-24, "Bad write attempt on automatic master"},
    {-31, "Bad mode"},
    {-35, "A deadlock condition has been detected"},
    {-52, "Item not an accessible search item"},
    {-54, "Invalid search argument"},
    {-55, "No search result"},
    {-91, "Incompatible database version"},
    {-92, "Database requires creation"},
    {-94, "Database may be corrupt"},
    {-95, "No master set entry for current detail"},
    {-96, "Corrupt pointer value detected"},
    {-120, "Not enough memory to perform DBLOCK"},
    {-122, "Descriptor list bad"},
    {-123, "Illegal relational operator"},
    {-124, "Descriptor too short"},
    {-125, "Bad set name/number"},
    {-126, "Bad item name/number"},
    {-127, "Attempt to lock using a compound item"},
    {-128, "Bad descriptor length for numeric item"},
    {-134, "Two descriptors conflict"},
    {-135, "Second lock not with wait option"},
    {-136, "descriptor length exceeds maximum"},
    {-137, "qualifier parameter of wrong type"},
    {11, "End of file reached"},
    {12, "Directed beginning of file"},
    {13, "Directed end of file"},
    {15, "End of chain reached"},
    {17, "No current record or record/key not found"},
    {18, "Broken chain"},
    {20, "Database locked or contains locks"},
    {22, "Dataset locked"},
    {23, "Entries locked within set"},
    {24, "Item conflicts with current locks"},
    {25, "Entry or entries already locked"},
    {27, "Relational operator type conflict"},
    {32, "Transaction nesting exceeds maximum"},
    {33, "No transaction active"},
    {34, "Server transaction level out of sync"},
    {36, "Timeout occured during execution"},
    {41, "Cant alter search item"},
    {43, "Duplicate key value"},
    {44, "Can't delete master with non-empty chains"},
    {50, "Insufficient user buffer"},
    {53, "Bad argument type"},
    {80, "Set not created/not online"},
    {94, "Corrupt data base opened in mode 8"},
    {100, "No chain head for path %d"},
    {-812, "Encrypted database not available"},
    {0, nullptr},
};

// Sub codes for status -54, added in parentheses after the main text. A sub code without a row
// adds nothing, and the main text still appears.
const code_text detail_54[] = {
    {4, "syntax error"}, {5, "unmatched quote"}, {7, "bad range"}, {8, "bad number"},
    {9, "bad relop"}, {10, "not available"}, {12, "no soundex"}, {16, "bad item"}, {0, nullptr},
};

const code_text detail_55[] = {
    {13, "no last result"}, {14, "no undo"}, {15, "incompatible result"}, {0, nullptr},
};

// Sub codes of status -700 that are not positive; positive ones are treated as errno values. The
// same number means something else in daemon_texts: -10 is a missing capability here, but
// exhausted sessions there.
const code_text remote_texts[] = {
    {-2, "Unable to connect server"},
    {-3, "Init failed"},
    {-4, "Argument buffer overflow"},
    {-5, "Problem during send"},
    {-6, "Problem during receive"},
    {-7, "Inconsistent ROOT structures detected"},
    {-8, "Inconsistent buffer size detected"},
    {-9, "Unknown server identifier"},
    {-10, "Server does not have required capabilities"},
    {-11, "Thread lock/unlock failed"},
    {0, nullptr},
};

// Sub codes of status -900.
const code_text daemon_texts[] = {
    {-1, "Bad parameter"},
    {-2, "Internal error"},
    {-10, "No more sessions"},
    {-11, "No more database may be accessed"},
    {-12, "Database not found or not accessible"},
    {-13, "No more database access"},
    {-14, "Conflicting open mode"},
    {-15, "No more locks"},
    {-16, "Secondary lock with odd mode"},
    {-17, "No more files"},
    {-20, "Concurrent lock exists"},
    {-30, "Database is on remote filesystem"},
    {-31, "No permission to open the database"},
    {0, nullptr},
};

// The text serves as the category, and the sub code is rendered separately by status. Codes -800,
// -807 and -812 have no row because idb__status_text handles them further down; a row here would
// take them away from those branches.
const code_text server_failures[] = {
    {-801, "Storage handler failure"},
    {-802, "Node operation failed"},
    {-803, "FixRec operation failed"},
    {-804, "BTree operation failed"},
    {-805, "Catalog failure"},
    {-806, "OS operation failed"},
    {-808, "Server management failure"},
    {-809, "Internal IMAGE failure"},
    {-810, "Server replication call failed"},
    {-811, "Server SECURE API call failed"},
    {-813, "FTS operation failed"},
    {0, nullptr},
};

// ISAM error names for sub codes 100 to 118, in order.
const char* const isam_names[] = {
    "EDUPL", "ENOTOPEN", "EBADARG", "EBADKEY", "ETOOMANY", "EBADFILE", "ENOTEXCL",
    "ELOCKED", "EKEXISTS", "EPRIMKEY", "EENDFILE", "ENOREC", "ENOCURR", "EFLOCKED",
    "EFNAME", "ENOLOK", "EBADMEM", "EBADCOLL", "EVIRTUAL",
};

// Linear scan that returns the first match. It stops at a null text, not at code 0, so a table
// without its closing row would be read past its end. Looking up code 0 yields null.
const char* lookup(const code_text* t, int32_t code)
{
    for (; t->text; t++)
        if (t->code == code)
            return t->text;
    return nullptr;
}

// Here f is a real format string, so a text passed in must not contain a stray percent sign.
// Output beyond 159 characters is cut.
std::string fmt(const char* f, long a)
{
    char b[160];
    std::snprintf(b, sizeof b, f, a);
    return b;
}

std::string os_text(int e)
{
    return fmt("#%d: ", e) + std::strerror(e);
}

}  // namespace

// The coded file reference of a storage failure: volume, B-tree or
// sequential file, its kind and its number.
static std::string idb__file_ref_text(int32_t ref)
{
    if (ref == -1)
        return "** unknown **";
    // Bits 10 to 15 hold the class, bits 8 and 9 the kind, and the low byte the number. For
    // example, 0x0503 gives class 1, kind 1 and number 3, hence "BTR003".
    int cls = (ref >> 10) & 0x3f;
    int kind = (ref >> 8) & 3;
    const char* c = cls == 0 ? "VOL" : cls == 1 ? "BT" : cls == 2 ? "SC" : "?";
    const char* k = kind == 0 ? "E" : kind == 1 ? "R" : "?";
    char b[32];
    std::snprintf(b, sizeof b, "%s%s%03d", c, k, ref & 0xff);
    return b;
}

static const char* idb__daemon_text(int32_t sub) { return lookup(daemon_texts, sub); }
static const char* idb__remote_text(int32_t sub) { return lookup(remote_texts, sub); }
static const char* idb__server_failure_text(int32_t st) { return lookup(server_failures, st); }

static std::string idb__isam_text(int32_t sub)
{
    // The bounds must match the 19 entries of isam_names: 107 takes index 7 and reads "#107:
    // ELOCKED". Values outside the range are read as errno numbers.
    if (sub >= 100 && sub <= 118)
        return fmt("#%d: ", sub) + isam_names[sub - 100];
    return os_text(sub);
}

// The status table's text; a code of 100 and above by its hundred.
static bool idb__lookup_status_text(int32_t st, std::string* out)
{
    if (st >= 100) {
        // Integer division drops the last two digits, so 107 finds the row for 100 and formats 7
        // into it: "No chain head for path 7". With 203 the search is for 200, which has no row,
        // and the call fails.
        const char* f = lookup(status_texts, st / 100 * 100);
        if (!f)
            return false;
        *out = fmt(f, st % 100);
        return true;
    }
    const char* t = lookup(status_texts, st);
    if (!t)
        return false;
    *out = t;
    return true;
}

// Status 17 with word 5 at 405 and word 8 at 7 gives "DBGET(7): No current record or record/key
// not found [17]". Status 0 gives an empty string of length 0.
int idb__status_text(char* text, const int32_t* status, int n, int* len)
{
    int32_t st = status[0], sub = status[9];
    std::string out;
    if (st != 0) {
        const char* cat = nullptr;
        std::string msg;
        bool have = true;
        if (st == -900) {
            cat = "DAEMON";
            const char* t = idb__daemon_text(sub);
            have = t != nullptr;
            if (t)
                msg = t;
        } else if (const char* sf = idb__server_failure_text(st)) {
            cat = sf;
            switch (st) {
            case -806: msg = fmt("errno %d", sub); break;
            case -808: msg = fmt("MGMT %d", sub); break;
            case -810: msg = fmt("REPL %d", sub); break;
            case -811: msg = fmt("SECAPI %d", sub); break;
            // No message is made for these two; the sub code shows up only in the bracketed
            // suffix.
            case -809: case -813: break;
            default: msg = idb__file_ref_text(sub); break;
            }
        } else if (st == -807) {
            cat = "LOCK";
            msg = fmt("Internal failure (%d)", sub);
        } else if (st == -800) {
            cat = "ISAM";
            msg = idb__isam_text(sub);
        } else if (st == -700) {
            cat = "REMOTE";
            // Zero goes to the table too, finds no row, and ends as an unknown status.
            if (sub > 0) {
                msg = os_text(sub);
            } else {
                const char* t = idb__remote_text(sub);
                have = t != nullptr;
                if (t)
                    msg = t;
            }
        } else {
            // Also reached by -812, which therefore prints its text without a category.
            have = idb__lookup_status_text(st, &msg);
            // For example, -54 with sub code 7 reads "Invalid search argument (bad range)".
            const char* d = st == -54 ? lookup(detail_54, sub) : st == -55 ? lookup(detail_55, sub) : nullptr;
            if (have && d)
                msg += std::string(" (") + d + ")";
        }
        // An unknown code drops the procedure, mode and category, but the numbers are still
        // appended below.
        if (!have) {
            out = "Unknown status code";
        } else if (status[5] != 0) {
            // Only the low 12 bits name the procedure, though the test above looks at the whole
            // word. A word with just higher bits set looks up 0, finds nothing, and is reported as
            // inconsistent.
            const char* proc = lookup(proc_names, status[5] & 0xfff);
            if (!proc) {
                out = "Inconsistent status information";
            } else {
                out = std::string(proc) + fmt("(%d): ", status[8]);
                if (cat)
                    out += std::string(cat) + ": ";
                out += msg;
            }
        } else {
            out = cat ? std::string(cat) + ": " + msg : msg;
        }
        char sfx[48];
        // The sub code is printed only for codes of -700 and below and for -54. A -55 shows its
        // detail in words alone.
        if (st < -699 || st == -54)
            std::snprintf(sfx, sizeof sfx, " [%d:%d]", st, sub);
        else
            std::snprintf(sfx, sizeof sfx, " [%d]", st);
        out += sfx;
    }
    // Cutting happens last, so a long message loses its bracketed numbers first. With n of 0 or
    // less nothing is cut, and the caller's buffer must hold the whole line.
    if (n > 0 && (int)out.size() > n - 1)
        out.resize((size_t)(n - 1));
    // The extra byte copies the terminating null; the length reported through len leaves it out.
    std::memcpy(text, out.c_str(), out.size() + 1);
    if (len)
        *len = (int)out.size();
    return 0;
}

// The caller's buffer must have IDB_ERROR_TEXT bytes, since that is the limit passed on; len may
// be null.
int idb_error(const int32_t* status, char* text, int* len)
{
    return idb__status_text(text, status, IDB_ERROR_TEXT, len);
}
