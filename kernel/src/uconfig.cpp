// Configuration files.
//
// Grammar: one keyword per line, then its values; '#' starts a comment.
// A keyword only has to begin the line and matches in either case. Values
// are bare words or quoted with ' or ". Settings that are set once (MSI,
// DATE, TIME, SYSID, MEMSIZE, SORTORDER, PATH, CLSPATH) keep their first
// definition, so the per-user file, read first, wins; OPTION keeps the last,
// so the system file wins; volumes and printers are looked up in file order.
#include "uconfig.h"

#include "jmpframe.h"
#include "nls.h"
#include "registry.h"
#include "basic.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

// Zero is left out of the ids because match_keyword returns it for no match. PCL, OTHER, PIPE,
// FILE and SYSTEM have a meaning only inside a PRINTER line; one that begins a line ends in the
// default case of cfg_statement.
enum {
    CK_MSI = 1, CK_VOLUME = 2, CK_PRINTER = 3, CK_PCL = 4, CK_OTHER = 5, CK_PIPE = 6,
    CK_FILE = 7, CK_PORT = 8, CK_SYSTEM = 9, CK_DATE = 10, CK_TIME = 11, CK_OPTION = 12,
    CK_SYSID = 13, CK_MEMSIZE = 14, CK_SORTORDER = 15, CK_PATH = 16, CK_CLSPATH = 17
};

struct cfg_keyword {
    int id;
    const char* name;
};

// Matched in this order; the first keyword that begins the text wins.
static const cfg_keyword cfg_keywords[] = {
    {CK_MSI, "MSI"},         {CK_VOLUME, "VOLUME"},   {CK_PRINTER, "PRINTER"},
    {CK_PCL, "PCL"},         {CK_OTHER, "OTHER"},     {CK_FILE, "FILE"},
    {CK_PIPE, "PIPE"},       {CK_PORT, "PORT"},       {CK_SYSTEM, "SYSTEM"},
    {CK_DATE, "DATE"},       {CK_TIME, "TIME"},       {CK_OPTION, "OPTION"},
    {CK_SYSID, "SYSID"},     {CK_MEMSIZE, "MEMSIZE"}, {CK_SORTORDER, "SORTORDER"},
    {CK_PATH, "PATH"},       {CK_CLSPATH, "CLSPATH"}, {0, nullptr},
};

static std::vector<cfg_volume> volumes;
static std::vector<cfg_printer_entry> printers;
// In these arrays an empty string means not defined yet, so a quoted empty value such as MSI ""
// leaves the setting open for a later line.
static char msi_name[CFG_LABEL_SZ];
static char sysid[21];
static char date_fmt[80];
static char time_fmt[80];
// In kilobytes; 0 means not defined, which cannot clash with a real value because MEMSIZE refuses
// numbers below 1.
static int memsize_kb;
// These three are heap copies owned by this module, and null means not defined. Unlike the arrays
// above, an empty quoted value counts as a definition here and blocks later ones.
static char* sortorder;
static char* path_text;
static char* clspath_text;
// Parallel lists: the value at an index belongs to the name at the same index, so both must grow
// and be cleared together.
static std::vector<std::string> opt_names, opt_values;

// Returns the settings to undefined. The readers only add to what is stored, so without this call
// a second read would append its volumes and printers after the old ones and lose to the old
// set-once values.
void cfg_reset()
{
    volumes.clear();
    printers.clear();
    msi_name[0] = sysid[0] = date_fmt[0] = time_fmt[0] = '\0';
    memsize_kb = 0;
    free(sortorder);
    free(path_text);
    free(clspath_text);
    sortorder = path_text = clspath_text = nullptr;
    opt_names.clear();
    opt_values.clear();
}

// ---------------------------------------------------------------------------
// Parser state of the file being read.

#define CFG_LINE_SZ 256

static FILE* cfg_fp;
static char cfg_line[CFG_LINE_SZ];
static int cfg_pos;  // cursor into cfg_line
// Where cfg_error jumps to. It points at a local of cfg_parse and so is valid only while a parse
// runs; the parser helpers must not be called outside one.
static jmp_frame* cfg_frame;
static FILE* cfg_errfp;  // null: the standard error stream

void cfg_set_error_stream(FILE* fp) { cfg_errfp = fp; }

// Reports a syntax error with the line and a caret under the cursor and
// ends the parse of this file.
[[noreturn]] static void cfg_error(const char* msg)
{
    FILE* ep = cfg_errfp ? cfg_errfp : stderr;
    fprintf(ep, "%s\n", cfg_line);
    fprintf(ep, "%*s^\n", cfg_pos, "");
    fprintf(ep, "Invalid config file: %s\n", msg);
    // Nonzero, so that cfg_parse returns -1. Settings stored from earlier lines of the file stay
    // stored.
    jump_to(cfg_frame, 1);
}

static void skip_blanks()
{
    while (cfg_line[cfg_pos] == ' ' || cfg_line[cfg_pos] == '\t')
        cfg_pos++;
}

static int at_end()
{
    return cfg_line[cfg_pos] == '\0' || cfg_line[cfg_pos] == '#';
}

// The next line that is neither empty nor a comment; 0 at end of file.
static int cfg_next_line()
{
    for (;;) {
        if (!fgets(cfg_line, sizeof cfg_line, cfg_fp))
            return 0;
        size_t n = strlen(cfg_line);
        // A last line without a newline is accepted, since fgets has then already met the end of
        // the file.
        if (n && cfg_line[n - 1] == '\n') {
            cfg_line[--n] = '\0';
        } else if (!feof(cfg_fp)) {
            // A line that does not fit the buffer would be read as two
            // lines; refuse it instead of guessing.
            cfg_pos = (int)n;
            cfg_error("Line too long");
        }
        // Files with CR LF line ends would otherwise carry the CR into the last bare value of a
        // line.
        if (n && cfg_line[n - 1] == '\r')
            cfg_line[--n] = '\0';
        cfg_pos = 0;
        // Leaves the cursor on the first word, as match_keyword does not skip blanks itself.
        skip_blanks();
        if (!at_end())
            return 1;
    }
}

// The keyword at the cursor (either case), or 0.
static int match_keyword()
{
    // Only the input is raised to upper case, so the table must hold upper-case names. No name
    // there begins another one; a new keyword that extends an existing one would have to stand
    // before it, or the shorter one would match first.
    for (const cfg_keyword* k = cfg_keywords; k->name; k++) {
        int i = 0;
        while (k->name[i]) {
            int c = (unsigned char)cfg_line[cfg_pos + i];
            // The terminator of the line differs from every keyword letter, so the comparison
            // stops there and does not run past the text.
            if (c != k->name[i] && toupper(c) != k->name[i])
                break;
            i++;
        }
        if (!k->name[i]) {
            // The cursor moves only on a match; after a failure it still marks the unknown word
            // for the caret of cfg_error.
            cfg_pos += i;
            return k->id;
        }
    }
    return 0;
}

// A value of at most n - 1 characters into out (n bytes).
static void cfg_string(char* out, size_t n)
{
    skip_blanks();
    if (at_end())
        cfg_error("String value expected");
    int start = cfg_pos, end;
    char q = cfg_line[cfg_pos];
    // Quotes let a value hold blanks or '#', or be empty. There is no escape character: a value
    // containing one kind of quote has to be enclosed in the other.
    if (q == '"' || q == '\'') {
        cfg_pos++;
        start = cfg_pos;
        while (cfg_line[cfg_pos] && cfg_line[cfg_pos] != q)
            cfg_pos++;
        if (!cfg_line[cfg_pos])
            cfg_error("Missing quote");
        // The end excludes the closing quote while the cursor steps past it, ready for the next
        // value.
        end = cfg_pos++;
    } else {
        while (cfg_line[cfg_pos] && cfg_line[cfg_pos] != ' ' && cfg_line[cfg_pos] != '\t' &&
               cfg_line[cfg_pos] != '#')
            cfg_pos++;
        end = cfg_pos;
    }
    size_t len = (size_t)(end - start);
    // Equality is refused too, because the terminator needs the last byte of out.
    if (len >= n)
        cfg_error("String length exceeds maximum");
    memcpy(out, cfg_line + start, len);
    out[len] = '\0';
}

static int cfg_number()
{
    skip_blanks();
    // Works on a copy of the cursor, so that the caret for a bad number points at its start, sign
    // included.
    int p = cfg_pos, neg = 0;
    if (cfg_line[p] == '+' || cfg_line[p] == '-')
        neg = cfg_line[p++] == '-';
    if (!isdigit((unsigned char)cfg_line[p]))
        cfg_error("Invalid numeric value");
    long long v = 0;
    while (isdigit((unsigned char)cfg_line[p])) {
        // Further digits are consumed but no longer added, which keeps v below 10^12 and clear of
        // overflow. The result is then clamped, so 99999999999999 reads as 2147483647 and the same
        // number with a minus sign as -2147483647.
        if (v < 100000000000LL)
            v = v * 10 + (cfg_line[p] - '0');
        p++;
    }
    cfg_pos = p;
    if (v > 2147483647LL)
        v = 2147483647LL;
    return (int)(neg ? -v : v);
}

// Statements call this before they store anything, so a line with surplus text is rejected whole.
static void cfg_eol()
{
    skip_blanks();
    if (!at_end())
        cfg_error("EOL or '#' expected");
}

static char* heap_copy(const char* s)
{
    char* p = strdup(s);
    if (!p)
        cfg_error("Memory overflow");
    return p;
}

static void set_option(const char* name, const char* value)
{
    for (size_t i = 0; i < opt_names.size(); i++) {
        // Replacing in place keeps one entry per name, whatever its case, and is what makes the
        // last definition win.
        if (strcasecmp(opt_names[i].c_str(), name) == 0) {
            opt_values[i] = value;
            return;
        }
    }
    opt_names.emplace_back(name);
    opt_values.emplace_back(value);
}

static void cfg_printer_line(int kind_keyword)
{
    cfg_printer_entry e{};
    e.select_code = cfg_number();
    if (e.select_code < -2 || e.select_code > 999)
        cfg_error("Bad value");
    if (kind_keyword == CK_PORT) {
        e.kind = CFG_PORT;
        e.pcl = 0;
    } else {
        if (e.select_code >= 8 && e.select_code <= 10)
            cfg_error("Printer select codes 8 .. 10 are reserved");
        // PCL is assumed when neither PCL nor OTHER is given. For "PRINTER 701 OTHER FILE out" the
        // first match clears pcl and the second one supplies the kind; for "PRINTER 701 FILE out"
        // the first match is already the kind.
        e.pcl = 1;
        skip_blanks();
        int w = match_keyword();
        if (w == CK_PCL || w == CK_OTHER) {
            e.pcl = w == CK_PCL;
            skip_blanks();
            w = match_keyword();
        }
        switch (w) {
        case CK_PIPE: e.kind = CFG_PIPE; break;
        case CK_FILE: e.kind = CFG_FILE; break;
        case CK_SYSTEM: e.kind = CFG_SYSTEM; break;
        default: cfg_error("'PIPE', 'SYSTEM' or 'FILE' expected");
        }
    }
    // The device is a single value, so a pipe command with arguments has to be quoted; cfg_eol
    // would reject its second bare word.
    cfg_string(e.device, sizeof e.device);
    cfg_eol();
    printers.push_back(e);
}

static void cfg_statement()
{
    int kw = match_keyword();
    if (!kw)
        cfg_error("token expected");
    char a[512], b[512];
    switch (kw) {
    case CK_MSI:
        // The limit is the size of the destination, not of a, so that the strcpy below fits. DATE,
        // TIME and SYSID do the same.
        cfg_string(a, CFG_LABEL_SZ);
        cfg_eol();
        if (!msi_name[0])
            strcpy(msi_name, a);
        break;
    case CK_VOLUME: {
        cfg_volume v{};
        cfg_string(v.label, sizeof v.label);
        cfg_string(v.dir, sizeof v.dir);
        skip_blanks();
        // An optional third value replaces the second as the directory: "VOLUME A x /data" stores
        // /data.
        if (!at_end())
            cfg_string(v.dir, sizeof v.dir);
        cfg_eol();
        volumes.push_back(v);
        break;
    }
    case CK_PRINTER:
    case CK_PORT:
        cfg_printer_line(kw);
        break;
    case CK_DATE:
        cfg_string(a, sizeof date_fmt);
        cfg_eol();
        if (!date_fmt[0]) {
            // Two familiar spellings are translated to strftime form; other text is stored
            // unchanged.
            if (strcmp(a, "MM/DD/YY") == 0)
                strcpy(date_fmt, "%m/%d/%y");
            else if (strcmp(a, "DD.MM.YY") == 0)
                strcpy(date_fmt, "%d.%m.%y");
            else
                strcpy(date_fmt, a);
        }
        break;
    case CK_TIME:
        cfg_string(a, sizeof time_fmt);
        cfg_eol();
        if (!time_fmt[0])
            strcpy(time_fmt, a);
        break;
    case CK_OPTION:
        cfg_string(a, 32);
        // An option without a value is stored as empty, and cfg_get_option answers its default for
        // it. Such a line in the system file therefore cancels a value from the user file.
        b[0] = '\0';
        skip_blanks();
        if (!at_end())
            cfg_string(b, 80);
        cfg_eol();
        set_option(a, b);
        break;
    case CK_SYSID:
        cfg_string(a, sizeof sysid);
        cfg_eol();
        if (!sysid[0])
            strcpy(sysid, a);
        break;
    case CK_MEMSIZE: {
        int n = cfg_number();
        // The range applies to the number as written, before the unit: 4M gives 4096, 512 or 512K
        // gives 512, and the largest setting is 1000M, or 1024000.
        if (n < 1 || n > 1000)
            cfg_error("Bad value");
        skip_blanks();
        int c = cfg_line[cfg_pos];
        if (c == 'K' || c == 'k') {
            cfg_pos++;
        } else if (c == 'M' || c == 'm') {
            cfg_pos++;
            n *= 1024;
        } else if (!at_end()) {
            cfg_error("K/M, EOL or '#' expected");
        }
        cfg_eol();
        if (!memsize_kb)
            memsize_kb = n;
        break;
    }
    case CK_SORTORDER:
        cfg_string(a, 32);
        cfg_eol();
        if (!sortorder)
            sortorder = heap_copy(a);
        break;
    case CK_PATH:
    case CK_CLSPATH: {
        cfg_string(a, 512);
        cfg_eol();
        char*& slot = kw == CK_PATH ? path_text : clspath_text;
        if (!slot)
            slot = heap_copy(a);
        break;
    }
    default:
        cfg_error("Bad config token");
    }
}

// Parses the open stream; 1 on success, -1 after a reported error.
static int cfg_parse(FILE* fp)
{
    jmp_frame f("config");
    // Restored after the run on success and on error alike, so cfg_frame does not keep pointing at
    // the dead local frame.
    jmp_frame* saved = cfg_frame;
    cfg_frame = &f;
    cfg_fp = fp;
    int rc = frame_run(f, [&] {
        // Growing the lists and strings may throw; the exception is turned into an ordinary
        // configuration error with a line and a caret.
        try {
            while (cfg_next_line())
                cfg_statement();
        } catch (const std::bad_alloc&) {
            cfg_error("Memory overflow");
        }
    });
    cfg_frame = saved;
    return rc ? -1 : 1;
}

// The caller keeps ownership of fp, which is not closed here.
int cfg_read_stream(FILE* fp)
{
    return cfg_parse(fp);
}

// Returns 1 when the file was parsed, 0 when it is absent or, with skip_denied, unreadable for
// lack of permission, and -1 after a reported error.
int cfg_read_file(const char* path, int skip_denied)
{
    errno = 0;
    FILE* fp = fopen(path, "r");
    if (!fp) {
        if (errno == ENOENT || (skip_denied && errno == EACCES))
            return 0;
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return -1;
    }
    int rc = cfg_parse(fp);
    // A file that opens but cannot be read (a directory, an I/O error) must
    // not pass for an empty one.
    if (rc > 0 && ferror(fp)) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno ? errno : EIO));
        rc = -1;
    }
    fclose(fp);
    return rc;
}

// The first nonempty variable decides; an empty one counts as unset. An empty result means that
// there is no user file.
static std::string user_file()
{
    const char* v = getenv("KV_CORVRC");
    if (v && *v)
        return v;
    v = getenv("CORVRC");
    if (v && *v)
        return v;
    v = getenv("HOME");
    if (!v || !*v)
        return "";
    std::string s(v);
    if (s.back() != '/')
        s += '/';
    return s + "corv.rc";
}

void cfg_check()
{
    if (volumes.empty()) {
        fatal_stop(1, "Invalid configuration: No VOLUMEs defined at all");
    }
    char dir[CFG_MAP_SZ];
    // The empty label selects the MSI volume, or the first volume without an MSI line. Its
    // directory is expanded as well, so an unset $NAME in it also fails this check.
    if (map_device("", dir, nullptr) < 0) {
        fatal_stop(1, "Invalid configuration: Specified MSI device is undefined");
    }
    if (sortorder && *sortorder && nls_load_collate(sortorder) < 0) {
        std::string text = std::string("Invalid configuration: Failed to read collating sequence '") +
                           sortorder + "'";
        fatal_stop(1, text.c_str());
    }
    // The name is needed only for loading, so cfg_sortorder returns null from here on.
    free(sortorder);
    sortorder = nullptr;
}

// The user file must be read first for the set-once rule to favour it. Either file may be missing,
// but only the user file may be denied; cfg_check then judges the combined settings.
int cfg_read()
{
    std::string u = user_file();
    if (!u.empty() && cfg_read_file(u.c_str(), 1) < 0)
        return -1;
    std::string s = get_etc_dir();
    if (s.empty() || s.back() != '/')
        s += '/';
    s += "corv.config";
    if (cfg_read_file(s.c_str(), 0) < 0)
        return -1;
    cfg_check();
    return 1;
}

// ---------------------------------------------------------------------------
// Accessors.

const char* cfg_date_fmt() { return date_fmt[0] ? date_fmt : "%m/%d/%y"; }
const char* cfg_time_fmt() { return time_fmt[0] ? time_fmt : "%H:%M:%S"; }
const char* cfg_sysid() { return sysid[0] ? sysid : nullptr; }
int cfg_memsize() { return memsize_kb; }
const char* cfg_path() { return path_text; }
const char* cfg_clspath() { return clspath_text; }
const char* cfg_sortorder() { return sortorder; }
const char* cfg_msi_name() { return msi_name; }
int cfg_volume_count() { return (int)volumes.size(); }
int cfg_printer_count() { return (int)printers.size(); }

const cfg_volume* cfg_volume_at(int i)
{
    return i >= 0 && i < (int)volumes.size() ? &volumes[i] : nullptr;
}

const cfg_printer_entry* cfg_printer_at(int i)
{
    return i >= 0 && i < (int)printers.size() ? &printers[i] : nullptr;
}

const char* cfg_get_option(const char* name, const char* dflt)
{
    for (size_t i = 0; i < opt_names.size(); i++)
        if (strcasecmp(opt_names[i].c_str(), name) == 0)
            return opt_values[i].empty() ? dflt : opt_values[i].c_str();
    return dflt;
}

// The first entry with the code wins, so the user file goes before the system file. PORT entries
// are found here too, with kind CFG_PORT. The device pointer refers to the stored entry and does
// not outlast cfg_reset.
int cfg_printer(int select_code, int* kind, const char** device)
{
    for (const cfg_printer_entry& e : printers) {
        if (e.select_code == select_code) {
            if (kind)
                *kind = e.kind;
            if (device)
                *device = e.device;
            return 1;
        }
    }
    return -1;
}

int get_device(int index, char* label)
{
    if (index < 0 || index >= (int)volumes.size())
        return -1;
    if (label)
        strcpy(label, volumes[index].label);
    return 0;
}

// Copies a volume's directory text with every $NAME replaced by the value of
// the environment variable NAME (letters and digits). A variable that is
// unset or empty fails the mapping rather than leave "$NAME" in a path.
static int expand_dir(const char* text, char* out)
{
    size_t n = 0;
    for (const char* p = text; *p;) {
        // A '$' without a letter or digit after it is copied as it is. The name ends at the first
        // other character, so "$HOME_x" reads HOME and keeps "_x". The inserted value is not
        // scanned again for '$'.
        if (*p == '$' && isalnum((unsigned char)p[1])) {
            char name[80];
            size_t k = 0;
            p++;
            while (isalnum((unsigned char)*p)) {
                if (k >= sizeof name - 1)
                    return -1;
                name[k++] = *p++;
            }
            name[k] = '\0';
            const char* v = getenv(name);
            if (!v || !*v)
                return -1;
            size_t vl = strlen(v);
            // With at most 1022 characters here, the slash and the terminator added below bring
            // the need to 1024 bytes, which out must provide.
            if (n + vl > 1022)
                return -1;
            memcpy(out + n, v, vl);
            n += vl;
        } else {
            if (n + 1 > 1022)
                return -1;
            out[n++] = *p++;
        }
    }
    // The result ends in '/' so that a file name can be appended directly: "$HOME/kv" with
    // HOME=/u/a becomes "/u/a/kv/". An empty text stays empty rather than becoming the root
    // directory.
    if (n && out[n - 1] != '/')
        out[n++] = '/';
    out[n] = '\0';
    return 0;
}

// A null label means the first volume, an empty one the MSI volume, and other labels must match
// exactly, including case. The first volume of a label wins.
int map_device(const char* label, char* dir, int* index)
{
    int idx = -1;
    if (!label) {
        idx = 0;
    } else if (!*label) {
        if (msi_name[0]) {
            for (size_t i = 0; i < volumes.size() && idx < 0; i++)
                if (strcmp(volumes[i].label, msi_name) == 0)
                    idx = (int)i;
        } else {
            idx = 0;
        }
    } else {
        for (size_t i = 0; i < volumes.size() && idx < 0; i++)
            if (strcmp(volumes[i].label, label) == 0)
                idx = (int)i;
    }
    // Also catches index 0 when no volume is defined.
    if (idx < 0 || idx >= (int)volumes.size())
        return -1;
    // Without dir nothing is expanded, so a lookup of the index alone succeeds even if the
    // directory names an unset variable. When the expansion fails, index is left untouched but dir
    // may hold partial text.
    if (dir && expand_dir(volumes[idx].dir, dir) < 0)
        return -1;
    if (index)
        *index = idx;
    return 0;
}
