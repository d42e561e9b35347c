// Schema text parser, validator and root object builder.
#include "schema.h"

#include <cctype>
#include <cstring>
#include <sstream>

namespace {

// Item, set and index names are stored and compared in upper case. The cast to unsigned char is
// needed because toupper is undefined for negative values other than EOF.
std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first character must be a letter, so neither a number nor "*" passes; the USER line tests
// for "*" on its own.
bool valid_name(const std::string& s)
{
    if (s.empty() || s.size() > SCH_MAX_NAME || !std::isalpha(static_cast<unsigned char>(s[0])))
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// Splits a line into words; commas separate like blanks.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        // The comment sign ends the line even inside a word: "KEY a#b" gives KEY and a.
        if (c == '#')
            break;
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            // Skips empty words, so a comma followed by a blank counts as one separator: "a, b"
            // gives two words.
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Accepts digits only, so a sign fails. At most 12 digits keep x below 10^12, far from overflowing
// 64 bits. On failure *v is left as it was.
bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* v)
{
    if (s.empty() || s.size() > 12)
        return false;
    int64_t x = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        x = x * 10 + (c - '0');
    }
    if (x < lo || x > hi)
        return false;
    *v = x;
    return true;
}

// Element sizes each type accepts.
const char* check_type(char t, int size)
{
    // Null means the size is accepted, otherwise the text is the start of the error message. The
    // lower bound of 1 was already enforced by parse_int.
    switch (t) {
    case 'B': case 'U': case 'X': case 'Z': case 'P':
        return nullptr;
    case 'I': case 'K':
        return size <= 8 ? nullptr : "integer items take 1 to 8 bytes";
    case 'E':
        return size == 4 || size == 8 ? nullptr : "real items take 4 or 8 bytes";
    default:
        return "unknown item type (B E I K P U X Z)";
    }
}

// A set as written, its names not yet looked up, because a path may name a master declared further
// down. Lines are kept beside the names so that an error found in a later pass still points at the
// right place.
struct pending_set {
    int line;
    sch_set set;
    std::vector<std::pair<std::string, int>> item_names;  // name, line
    std::string key;
    int key_line = 0;
    struct pp { std::string item, master, sort; int line; };
    std::vector<pp> paths;
    struct pi { std::string name; std::vector<std::string> items; int line; };
    std::vector<pi> indexes;
    // An empty name means the field goes by its first item's name, and an empty master means no TO
    // was given.
    struct pf { std::string name; std::vector<std::string> items; std::string master; int line; };
    std::vector<pf> fields;
};

// Set names are looked up after the whole text is read, so a USERS section may stand before SETS.
struct pending_user {
    int line;
    std::string name;
    std::vector<std::pair<std::string, int>> read, write;  // set name, line
};

// Holds the source name and the error text for one run of sch_parse; the parsing itself is done
// there.
class parser {
public:
    parser(const std::string& src) : src_(src) {}
    // Keeps the first message only, as "source:12: message", and returns false so that a caller
    // can report and leave in one statement.
    bool fail(int line, const std::string& msg)
    {
        if (err_.empty())
            err_ = src_ + ":" + std::to_string(line) + ": " + msg;
        return false;
    }
    std::string src_, err_;
};

}  // namespace

// Reads the lines into pending records, then resolves sets, paths, indexes, full-text fields and
// users in that order, each pass using numbers the earlier ones assigned. The work is done on a
// local schema that is moved to *out at the very end, so a failed parse leaves *out untouched. The
// first error ends the parse.
bool sch_parse(const std::string& text, const std::string& source, sch_schema* out,
               std::string* err)
{
    parser p(source);
    sch_schema s;
    enum { NONE, ITEMS, SETS, USERS } section = NONE;
    std::vector<pending_set> sets;
    std::vector<pending_user> users;
    std::vector<int> item_line;
    bool have_db = false;

    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    // Every exit goes through here, which hands the message over on failure. err may be null, and
    // on success it is not written.
    auto done = [&](bool ok) {
        if (!ok && err)
            *err = p.err_;
        return ok;
    };
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number matches the line in
        // the source, starting at 1.
        ++lineno;
        // getline stops only at line ends, so a NUL would otherwise pass as an ordinary character
        // of a word.
        if (line.find('\0') != std::string::npos)
            return done(p.fail(lineno, "NUL byte in schema text"));
        std::vector<std::string> w = words(line);
        if (w.empty())
            continue;
        // Keywords are matched in any case, while w[0] stays as typed for the error messages.
        std::string kw = upper(w[0]);
        if (kw == "DATABASE") {
            if (have_db)
                return done(p.fail(lineno, "second DATABASE line"));
            if (w.size() != 2 || !valid_name(w[1]))
                return done(p.fail(lineno, "DATABASE takes one name (letters, digits, - and _, at most 16)"));
            // Kept as typed, unlike item and set names, which are turned to upper case.
            s.dbname = w[1];
            have_db = true;
            continue;
        }
        // Inside SETS a line with just ITEMS is not a heading but the set attribute, and fails
        // there for want of a name. So the item section normally comes before the sets.
        if (kw == "ITEMS" && w.size() == 1 && section != SETS) {
            section = ITEMS;
            continue;
        }
        // The headings count only when they stand alone on the line: "SETS X 4" within ITEMS still
        // declares an item called SETS.
        if (kw == "SETS" && w.size() == 1) {
            section = SETS;
            continue;
        }
        if (kw == "USERS" && w.size() == 1) {
            section = USERS;
            // Set by the heading itself. A USERS section without any user line therefore gives
            // nobody access, whereas leaving the section out gives everybody full access.
            s.has_users = true;
            continue;
        }
        // Nothing after END is read, so the text there is not checked either.
        if (kw == "END" && w.size() == 1)
            break;
        switch (section) {
        case NONE:
            return done(p.fail(lineno, "expected DATABASE, ITEMS, SETS or USERS, found '" + w[0] + "'"));
        case ITEMS: {
            if (w.size() < 3 || w.size() > 4)
                return done(p.fail(lineno, "an item is: name type size [count]"));
            sch_item it;
            it.name = upper(w[0]);
            if (!valid_name(it.name))
                return done(p.fail(lineno, "bad item name '" + w[0] + "'"));
            if (w[1].size() != 1)
                return done(p.fail(lineno, "item type is one letter, found '" + w[1] + "'"));
            it.type = static_cast<char>(std::toupper(static_cast<unsigned char>(w[1][0])));
            int64_t v;
            if (!parse_int(w[2], 1, SCH_MAX_RECORD, &v))
                return done(p.fail(lineno, "item size must be 1 to 5120 bytes, found '" + w[2] + "'"));
            it.size = static_cast<int>(v);
            it.count = 1;
            if (w.size() == 4) {
                if (!parse_int(w[3], 1, SCH_MAX_RECORD, &v))
                    return done(p.fail(lineno, "element count must be 1 to 5120, found '" + w[3] + "'"));
                it.count = static_cast<int>(v);
            }
            if (const char* m = check_type(it.type, it.size))
                return done(p.fail(lineno, std::string(m) + " ('" + w[1] + " " + w[2] + "')"));
            // Size and count can each pass alone and still be too much together: 100 bytes times
            // 60 elements is 6000, over the limit of 5120.
            if (static_cast<int64_t>(it.size) * it.count > SCH_MAX_RECORD)
                return done(p.fail(lineno, "item longer than a record may be (5120 bytes)"));
            for (const sch_item& o : s.items)
                if (o.name == it.name)
                    return done(p.fail(lineno, "item " + it.name + " declared twice"));
            if (s.items.size() >= SCH_MAX_ITEMS)
                return done(p.fail(lineno, "more than 2048 items"));
            s.items.push_back(it);
            item_line.push_back(lineno);
            break;
        }
        case SETS: {
            if (kw == "MASTER" || kw == "AUTOMATIC" || kw == "DETAIL") {
                if (w.size() != 2 || !valid_name(w[1]))
                    return done(p.fail(lineno, kw + " takes one set name"));
                pending_set ps;
                ps.line = lineno;
                ps.set.name = upper(w[1]);
                ps.set.kind = kw == "MASTER" ? SCH_MANUAL : kw == "AUTOMATIC" ? SCH_AUTOMATIC : SCH_DETAIL;
                for (const pending_set& o : sets)
                    if (o.set.name == ps.set.name)
                        return done(p.fail(lineno, "set " + ps.set.name + " declared twice"));
                if (sets.size() >= SCH_MAX_SETS)
                    return done(p.fail(lineno, "more than 500 sets"));
                sets.push_back(ps);
                break;
            }
            // Attribute lines belong to the set declared last, so there must be one. The reference
            // taken next is good only until another set is added to the vector.
            if (sets.empty())
                return done(p.fail(lineno, "'" + w[0] + "' before the first MASTER, AUTOMATIC or DETAIL line"));
            pending_set& cur = sets.back();
            if (kw == "KEY") {
                if (cur.set.kind == SCH_DETAIL)
                    return done(p.fail(lineno, "a detail set has no KEY; it has PATHs"));
                // A key that is already filled in shows that KEY was seen before. The item is
                // looked up later, since ITEMS may follow KEY.
                if (w.size() != 2 || !cur.key.empty())
                    return done(p.fail(lineno, "KEY takes one item, once"));
                cur.key = upper(w[1]);
                cur.key_line = lineno;
            } else if (kw == "ITEMS") {
                if (w.size() < 2)
                    return done(p.fail(lineno, "ITEMS lists at least one item"));
                // Several ITEMS lines add up. The order of the names becomes the order of the
                // items in the record.
                for (size_t i = 1; i < w.size(); i++)
                    cur.item_names.push_back({upper(w[i]), lineno});
            } else if (kw == "PATH") {
                if (cur.set.kind != SCH_DETAIL)
                    return done(p.fail(lineno, "only detail sets have PATHs"));
                // Four words make a plain path and six a sorted one. The counts are tested first,
                // so that w[2] and w[4] exist when they are read.
                if (!((w.size() == 4 || w.size() == 6) && upper(w[2]) == "TO" &&
                      (w.size() == 4 || upper(w[4]) == "SORT")))
                    return done(p.fail(lineno, "a path is: PATH item TO master [SORT item]"));
                cur.paths.push_back({upper(w[1]), upper(w[3]), w.size() == 6 ? upper(w[5]) : "", lineno});
            } else if (kw == "INDEX") {
                if (w.size() < 3 || !valid_name(w[1]))
                    return done(p.fail(lineno, "an index is: INDEX name item, item ..."));
                // The test above guarantees at least 3 words, so this unsigned subtraction cannot
                // wrap.
                if (w.size() - 2 > SCH_MAX_KEYS)
                    return done(p.fail(lineno, "an index has at most 8 items"));
                pending_set::pi x{upper(w[1]), {}, lineno};
                for (size_t i = 2; i < w.size(); i++)
                    x.items.push_back(upper(w[i]));
                cur.indexes.push_back(x);
            } else if (kw == "FULLTEXT") {
                // FULLTEXT name item, item ... [TO master], or FULLTEXT item
                pending_set::pf f{"", {}, "", lineno};
                std::vector<std::string> rest(w.begin() + 1, w.end());
                // TO is recognised only as the last word but one. "FULLTEXT notes a, b TO m" gives
                // master M and leaves notes, a, b in rest.
                if (rest.size() >= 2 && upper(rest[rest.size() - 2]) == "TO") {
                    f.master = upper(rest.back());
                    rest.resize(rest.size() - 2);
                }
                if (rest.empty() || !valid_name(rest[0]))
                    return done(p.fail(lineno, "a full-text field is: FULLTEXT name item, item ... [TO master]"));
                // A single word left is the item itself and the field stays unnamed; with more
                // words the first one is the field's name.
                if (rest.size() == 1) {
                    f.items.push_back(upper(rest[0]));
                } else {
                    f.name = upper(rest[0]);
                    for (size_t i = 1; i < rest.size(); i++)
                        f.items.push_back(upper(rest[i]));
                }
                if (f.items.size() > SCH_MAX_SEGMENTS)
                    return done(p.fail(lineno, "a full-text field has at most 8 items"));
                if (cur.fields.size() >= SCH_MAX_FIELDS)
                    return done(p.fail(lineno, "more than 16 full-text fields in set " + cur.set.name));
                cur.fields.push_back(f);
            } else if (kw == "CAPACITY") {
                int64_t v;
                if (w.size() != 2 || !parse_int(w[1], 1, 2147483647, &v))
                    return done(p.fail(lineno, "CAPACITY takes a number of 1 to 2147483647"));
                // A repeated CAPACITY line replaces the earlier number.
                cur.set.capacity = v;
            } else {
                return done(p.fail(lineno, "unknown set attribute '" + w[0] + "' (KEY, ITEMS, PATH, INDEX, FULLTEXT, CAPACITY)"));
            }
            break;
        }
        case USERS: {
            if (kw != "USER" || w.size() < 2)
                return done(p.fail(lineno, "a user line is: USER name READ set ... WRITE set ..."));
            pending_user u;
            u.line = lineno;
            // Kept as typed, since sch_access compares user names exactly. The name "*" stands for
            // users without a line of their own.
            u.name = w[1];
            if (u.name != "*" && !valid_name(u.name))
                return done(p.fail(lineno, "bad user name '" + w[1] + "'"));
            // READ and WRITE switch the mode for the names after them and may alternate: "USER
            // clerk READ a, b WRITE c" puts A and B in read, C in write. A set called READ or
            // WRITE cannot be listed, as the word is taken as the switch.
            int mode = 0;
            for (size_t i = 2; i < w.size(); i++) {
                std::string x = upper(w[i]);
                if (x == "READ")
                    mode = 1;
                else if (x == "WRITE")
                    mode = 3;
                else if (mode == 0)
                    return done(p.fail(lineno, "READ or WRITE must come before the set names"));
                else
                    (mode == 1 ? u.read : u.write).push_back({x, lineno});
            }
            for (const pending_user& o : users)
                if (o.name == u.name)
                    return done(p.fail(lineno, "user " + u.name + " listed twice"));
            users.push_back(u);
            break;
        }
        }
    }
    if (!have_db)
        return done(p.fail(lineno ? lineno : 1, "no DATABASE line"));
    if (s.items.empty())
        return done(p.fail(lineno ? lineno : 1, "no items declared"));
    if (sets.empty())
        return done(p.fail(lineno ? lineno : 1, "no sets declared"));

    // Resolve the sets: item lists, keys, offsets.
    for (pending_set& ps : sets) {
        sch_set& set = ps.set;
        if (set.kind != SCH_DETAIL) {
            if (ps.key.empty())
                return done(p.fail(ps.line, "master set " + set.name + " needs a KEY"));
            int key = sch_find_item(s, ps.key);
            if (key < 0)
                return done(p.fail(ps.key_line, "unknown item " + ps.key));
            if (s.items[key].count != 1)
                return done(p.fail(ps.key_line, "key item " + ps.key + " must have one element"));
            // A master without ITEMS gets a record of just its key item.
            if (ps.item_names.empty())
                ps.item_names.push_back({ps.key, ps.key_line});
        } else if (ps.item_names.empty()) {
            return done(p.fail(ps.line, "detail set " + set.name + " needs ITEMS"));
        }
        for (auto& [name, ln] : ps.item_names) {
            int it = sch_find_item(s, name);
            if (it < 0)
                return done(p.fail(ln, "unknown item " + name));
            // An item may appear once per set, so that sch_item_pos has one clear answer for it.
            if (sch_item_pos(set, it) >= 0)
                return done(p.fail(ln, "item " + name + " listed twice in set " + set.name));
            // Items are packed without gaps, each starting where the one before ended. With reclen
            // at 0, items of 4, 10 and 2 bytes get offsets 0, 4 and 14, and reclen ends at 16.
            set.offsets.push_back(set.reclen);
            set.items.push_back(it);
            set.reclen += s.items[it].bytes();
            if (set.reclen > SCH_MAX_RECORD)
                return done(p.fail(ln, "record of set " + set.name + " longer than 5120 bytes"));
        }
        if (set.kind != SCH_DETAIL) {
            // The key is kept as a position within the set, not as an item number. It is searched
            // again because an explicit ITEMS list may have left it out.
            set.key_pos = sch_item_pos(set, sch_find_item(s, ps.key));
            if (set.key_pos < 0)
                return done(p.fail(ps.key_line, "key item " + ps.key + " is not in the set's ITEMS"));
            // The key is known to be in the list by now, so a size of 1 means that the key is the
            // only item.
            if (set.kind == SCH_AUTOMATIC && set.items.size() != 1)
                return done(p.fail(ps.line, "automatic master " + set.name + " holds only its key item"));
        }
        // One entry per pending set, in the same order, so the index si means the same set in sets
        // and in s.sets throughout the later passes.
        s.sets.push_back(set);
    }
    // Paths, now that every set is known.
    for (size_t si = 0; si < sets.size(); si++) {
        // s.sets no longer grows from here on, so references to two of its sets can be held
        // together while their path lists are extended.
        sch_set& set = s.sets[si];
        for (auto& pp : sets[si].paths) {
            int it = sch_find_item(s, pp.item);
            int pos = it < 0 ? -1 : sch_item_pos(set, it);
            if (pos < 0)
                return done(p.fail(pp.line, "path item " + pp.item + " is not an item of " + set.name));
            if (s.items[it].count != 1)
                return done(p.fail(pp.line, "search item " + pp.item + " must have one element"));
            int m = sch_find_set(s, pp.master);
            if (m < 0)
                return done(p.fail(pp.line, "unknown set " + pp.master));
            sch_set& ms = s.sets[m];
            if (ms.kind == SCH_DETAIL)
                return done(p.fail(pp.line, "a path leads to a master set, " + pp.master + " is a detail"));
            // Goes from key position to item number to item. The search item may have another name
            // than the key, but type and size must agree.
            const sch_item& key = s.items[ms.items[ms.key_pos]];
            if (key.type != s.items[it].type || key.size != s.items[it].size)
                return done(p.fail(pp.line, "search item " + pp.item + " differs in type or size from the key of " + pp.master));
            for (const sch_path& o : set.paths)
                if (o.search_pos == pos)
                    return done(p.fail(pp.line, "item " + pp.item + " is the search item of two paths"));
            // -1 stands for an unsorted path and is written out as such by sch_root.
            int sort = -1;
            if (!pp.sort.empty()) {
                int sit = sch_find_item(s, pp.sort);
                sort = sit < 0 ? -1 : sch_item_pos(set, sit);
                if (sort < 0)
                    return done(p.fail(pp.line, "sort item " + pp.sort + " is not an item of " + set.name));
                if (sort == pos)
                    return done(p.fail(pp.line, "the sort item must differ from the search item"));
            }
            // A path is recorded at both of its ends, so the limit is checked for the detail set
            // and for the master.
            if (set.paths.size() >= SCH_MAX_PATHS)
                return done(p.fail(pp.line, "more than 16 paths in set " + set.name));
            if (ms.mpaths.size() >= SCH_MAX_PATHS)
                return done(p.fail(pp.line, "more than 16 paths end at " + ms.name));
            // The two entries belong together: the detail names the master, and the master names
            // the detail and the path's place in it. The detail's entry must be pushed first, as
            // size() - 1 then is its index.
            set.paths.push_back({m, pos, sort});
            ms.mpaths.push_back({static_cast<int>(si), static_cast<int>(set.paths.size() - 1)});
        }
        if (set.kind == SCH_DETAIL && set.paths.empty())
            (void)0;  // a detail set without paths is a plain file
    }
    // Indexes, numbered over the whole schema in declaration order.
    for (size_t si = 0; si < sets.size(); si++) {
        for (auto& pi : sets[si].indexes) {
            // Index names must be unique in the whole schema, not just within their set.
            for (const sch_index& o : s.indexes)
                if (o.name == pi.name)
                    return done(p.fail(pi.line, "index " + pi.name + " declared twice"));
            if (s.indexes.size() >= SCH_MAX_INDEXES)
                return done(p.fail(pi.line, "more than 64 indexes"));
            sch_index x{pi.name, static_cast<int>(si), {}};
            for (const std::string& name : pi.items) {
                int it = sch_find_item(s, name);
                int pos = it < 0 ? -1 : sch_item_pos(s.sets[si], it);
                if (pos < 0)
                    return done(p.fail(pi.line, "index item " + name + " is not an item of " + s.sets[si].name));
                if (s.items[it].count != 1)
                    return done(p.fail(pi.line, "index item " + name + " must have one element"));
                // Keys are positions within the set's item list; sch_root turns them back into
                // item numbers.
                x.keys.push_back(pos);
            }
            // The size before the push is the number the new index is about to get, so this line
            // must stay ahead of the next one.
            s.sets[si].indexes.push_back(static_cast<int>(s.indexes.size()));
            s.indexes.push_back(x);
        }
    }
    // Full-text fields, numbered over the whole schema in set order.
    for (size_t si = 0; si < sets.size(); si++) {
        sch_set& set = s.sets[si];
        for (auto& pf : sets[si].fields) {
            if (set.kind == SCH_AUTOMATIC)
                return done(p.fail(pf.line, "an automatic master has no full-text fields"));
            sch_field f;
            f.name = pf.name;
            f.set = static_cast<int>(si);
            for (const std::string& name : pf.items) {
                int it = sch_find_item(s, name);
                if (it < 0)
                    return done(p.fail(pf.line, "unknown item " + name));
                int pos = sch_item_pos(set, it);
                if (pos < 0)
                    return done(p.fail(pf.line, "full-text item " + name + " is not an item of " + set.name));
                if (s.items[it].type != 'X' && s.items[it].type != 'U')
                    return done(p.fail(pf.line, "full-text item " + name + " must be a text item (X or U), it is " +
                                                    std::string(1, s.items[it].type)));
                for (int o : f.segs)
                    if (o == pos)
                        return done(p.fail(pf.line, "item " + name + " listed twice in a full-text field"));
                f.segs.push_back(pos);
            }
            if (!pf.master.empty()) {
                int m = sch_find_set(s, pf.master);
                if (m < 0)
                    return done(p.fail(pf.line, "unknown set " + pf.master));
                // Takes the first path to the named master when the set has several.
                for (size_t k = 0; k < set.paths.size(); k++)
                    if (set.paths[k].master == m) {
                        f.master = m;
                        f.path = static_cast<int>(k);
                        break;
                    }
                // Only the loop above sets the master, so this test relies on a new sch_field
                // starting out with a negative one.
                if (f.master < 0)
                    return done(p.fail(pf.line, "set " + set.name + " has no path to " + pf.master));
            }
            // Compares the names the fields go by, so an unnamed field on item TITLE clashes with
            // another field named TITLE in the same set. The set number and segments must be
            // filled in before this call.
            std::string known = sch_field_name(s, f);
            for (int o : set.fields)
                if (sch_field_name(s, s.fields[o]) == known)
                    return done(p.fail(pf.line, "full-text field " + known + " declared twice in set " + set.name));
            set.fields.push_back(static_cast<int>(s.fields.size()));
            s.fields.push_back(f);
        }
    }
    // Can be checked only after all path lines are resolved, because the detail sets that lead
    // here may be declared later.
    for (size_t si = 0; si < s.sets.size(); si++)
        if (s.sets[si].kind == SCH_AUTOMATIC && s.sets[si].mpaths.empty())
            return done(p.fail(sets[si].line, "automatic master " + s.sets[si].name + " has no path from a detail set"));
    // Users.
    for (pending_user& pu : users) {
        sch_user u;
        u.name = pu.name;
        // One access value per set, indexed by set number; a set that no list mentions stays at 0.
        u.access.assign(s.sets.size(), 0);
        // Rights are combined as bits, 1 for reading and 3 for reading and writing, so a set in
        // both lists ends at 1 | 3 = 3 in either order. A "*" in the list applies the mode to all
        // sets.
        auto grant = [&](std::vector<std::pair<std::string, int>>& list, uint8_t mode) {
            for (auto& [name, ln] : list) {
                if (name == "*") {
                    for (auto& a : u.access)
                        a |= mode;
                    continue;
                }
                int si = sch_find_set(s, name);
                if (si < 0)
                    return p.fail(ln, "unknown set " + name);
                u.access[si] |= mode;
            }
            return true;
        };
        // grant has already recorded the message through fail, so passing false is enough to
        // deliver it.
        if (!grant(pu.read, 1) || !grant(pu.write, 3))
            return done(false);
        s.users.push_back(u);
    }
    *out = std::move(s);
    return done(true);
}

// Returns 0 for no access, 1 for reading, 3 for reading and writing. A set number out of range
// gives 0.
int sch_access(const sch_schema& s, const std::string& user, int set)
{
    if (set < 0 || set >= static_cast<int>(s.sets.size()))
        return 0;
    if (!s.has_users)
        return 3;
    const sch_user* any = nullptr;
    for (const sch_user& u : s.users) {
        // A line for the user's own name wins over "*" even when it grants less, and wherever it
        // stands. That is why the loop goes on after it meets "*".
        if (u.name == user)
            return u.access[set];
        if (u.name == "*")
            any = &u;
    }
    return any ? any->access[set] : 0;
}

// Accepts the name in any case, since stored names are in upper case. Returns the set's number, or
// -1.
int sch_find_set(const sch_schema& s, const std::string& name)
{
    std::string n = upper(name);
    for (size_t i = 0; i < s.sets.size(); i++)
        if (s.sets[i].name == n)
            return static_cast<int>(i);
    return -1;
}

int sch_find_item(const sch_schema& s, const std::string& name)
{
    std::string n = upper(name);
    for (size_t i = 0; i < s.items.size(); i++)
        if (s.items[i].name == n)
            return static_cast<int>(i);
    return -1;
}

// For an unnamed field, segs[0] is a position in the set, which leads to the item number and then
// to its name. Such a field needs at least one segment; the parser sees to that.
std::string sch_field_name(const sch_schema& s, const sch_field& f)
{
    if (!f.name.empty())
        return f.name;
    return s.items[s.sets[f.set].items[f.segs[0]]].name;
}

// Turns an item number into a position within the set: for a set with items 7, 2, 9, item 2 gives
// 1. -1 means the set does not hold the item.
int sch_item_pos(const sch_set& set, int item)
{
    for (size_t i = 0; i < set.items.size(); i++)
        if (set.items[i] == item)
            return static_cast<int>(i);
    return -1;
}

// Fills all 16 bytes without a terminating NUL: "ORDERS" becomes 6 letters and 10 blanks. A longer
// name is cut at 16.
void sch_name16(const std::string& name, char out[16])
{
    std::memset(out, ' ', 16);
    std::memcpy(out, name.data(), name.size() < 16 ? name.size() : 16);
}

// Writes seven header words, then items, indexes, sets and full-text fields, each in the order of
// their numbers, since entries refer to one another by number. An item entry is a 16-byte name and
// four words, 32 bytes, so item 2 starts at 28 + 2 * 32 = 92. The user affects only the access
// word of the sets.
std::vector<uint8_t> sch_root(const sch_schema& s, const std::string& user)
{
    std::vector<uint8_t> r;
    // Appends the value in the host's own byte order, with no conversion.
    auto word = [&](int32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        r.insert(r.end(), b, b + 4);
    };
    auto name = [&](const std::string& n) {
        char b[16];
        sch_name16(n, b);
        r.insert(r.end(), b, b + 16);
    };
    // The version stands above a low byte of 0, so a version of 2 would be written as 512.
    word(SCH_ROOT_VERSION * 256);
    word(static_cast<int32_t>(s.items.size()));
    word(static_cast<int32_t>(s.indexes.size()));
    word(static_cast<int32_t>(s.sets.size()));
    word(0);
    word(0);  // named properties
    word(static_cast<int32_t>(s.fields.size()));
    for (const sch_item& it : s.items) {
        name(it.name);
        // The type goes out as its character code, 73 for 'I'.
        word(it.type);
        word(it.count);
        word(it.size);
        word(0);
    }
    for (const sch_index& x : s.indexes) {
        const sch_set& set = s.sets[x.set];
        name(x.name);
        word(0);
        word(static_cast<int32_t>(x.keys.size()));
        // Writes the same number of key slots for each index, so that its entries have one fixed
        // length. Unused slots are zero, and since 0 is also a valid item number, the key count
        // written before must be used to tell them apart.
        for (int k = 0; k < SCH_MAX_KEYS; k++) {
            bool used = k < static_cast<int>(x.keys.size());
            int item = used ? set.items[x.keys[k]] : 0;
            word(used ? item : 0);
            word(0);
            word(used ? s.items[item].size : 0);
            word(0);
        }
    }
    for (size_t si = 0; si < s.sets.size(); si++) {
        const sch_set& set = s.sets[si];
        name(set.name);
        word(set.kind);
        word(static_cast<int32_t>(set.items.size()));
        // Must match the number of path entries written below: a detail counts its own paths, a
        // master those that end at it.
        word(static_cast<int32_t>(set.kind == SCH_DETAIL ? set.paths.size() : set.mpaths.size()));
        word(static_cast<int32_t>(set.indexes.size()));
        int acc = sch_access(s, user, static_cast<int>(si));
        // A set the user may not touch is still written, with access 0, because leaving it out
        // would shift the numbers of the sets after it.
        word(acc);
        word(set.key_pos);
        word(0);
        for (int it : set.items) {
            word(it);
            word(0);
        }
        if (set.kind == SCH_DETAIL) {
            for (const sch_path& p : set.paths) {
                word(p.master);
                word(0);
                word(p.search_pos);
                word(p.sort_pos);
            }
        } else {
            // Same four words as for a detail, but the first names the set at the other end, the
            // detail. Search and sort positions are looked up in the detail's path and count
            // within the detail's items.
            for (const sch_master_path& mp : set.mpaths) {
                const sch_path& p = s.sets[mp.detail].paths[mp.detail_path];
                word(mp.detail);
                word(0);
                word(p.search_pos);
                word(p.sort_pos);
            }
        }
        for (int x : set.indexes) {
            // Indexes are numbered on from the items here: with 10 items, index 2 is written as
            // 12.
            word(static_cast<int32_t>(s.items.size()) + x);
            word(0);
        }
    }
    // Full-text fields: set, master (-1 none), path, name (blank when the
    // field takes its item's name), eight words kept for the client, the
    // segments (item index and two words).
    for (const sch_field& f : s.fields) {
        const sch_set& set = s.sets[f.set];
        word(f.set);
        word(f.master);
        word(f.path);
        name(f.name);
        // k is the word's place in the entry: set, master and path are words 0 to 2 and the name
        // fills 3 to 6, so these are 7 to 14 and the segment count is word 15.
        for (int k = 7; k <= 14; k++)
            word(0);
        word(static_cast<int32_t>(f.segs.size()));
        for (int pos : f.segs) {
            // Segments are held as positions in the set and written as item numbers.
            word(set.items[pos]);
            word(0);
            word(0);
        }
    }
    return r;
}
