// The storage entry points: each goes to the back end of its connection.
#include "storage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

bool sto_is_pg(const std::string& storage)
{
    if (storage.rfind("postgresql://", 0) == 0 || storage.rfind("postgres://", 0) == 0)
        return true;
    // keyword=value: a keyword of letters and "_" before the first "="
    size_t i = 0;
    while (i < storage.size() && std::isspace(static_cast<unsigned char>(storage[i])))
        i++;
    size_t k = i;
    while (i < storage.size() && (std::islower(static_cast<unsigned char>(storage[i])) || storage[i] == '_'))
        i++;
    if (i == k)
        return false;
    while (i < storage.size() && storage[i] == ' ')
        i++;
    return i < storage.size() && storage[i] == '=';
}

std::string sto_pg_location(const std::string& conninfo, const std::string& name)
{
    return conninfo + "#" + name;
}

const sto_ops* sto_backend(const std::string& where)
{
    return sto_is_pg(where) ? &sto_pg_ops : &sto_sqlite_ops;
}

std::string sto_shown(const std::string& where)
{
    if (!sto_is_pg(where))
        return where;
    // the name after the last "#" is shown as it is
    size_t hash = where.rfind('#');
    std::string s = where.substr(0, hash), tail = hash == std::string::npos ? "" : where.substr(hash);
    // postgresql://user:secret@host -> postgresql://user:***@host
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        size_t start = scheme + 3;
        size_t end = s.find_first_of("/?#", start);
        size_t at = s.rfind('@', end == std::string::npos ? s.size() : end);
        if (at != std::string::npos && at >= start) {
            size_t colon = s.find(':', start);
            if (colon != std::string::npos && colon < at)
                s.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=secret (keyword form, or a URI parameter)
    for (size_t at = 0; (at = s.find("password", at)) != std::string::npos;) {
        size_t i = at + 8;
        bool word_start = at == 0 || s[at - 1] == ' ' || s[at - 1] == '?' || s[at - 1] == '&';
        while (i < s.size() && s[i] == ' ')
            i++;
        if (!word_start || i >= s.size() || s[i] != '=') {
            at = i;
            continue;
        }
        i++;
        while (i < s.size() && s[i] == ' ')
            i++;
        size_t end = i;
        if (end < s.size() && s[end] == '\'') {
            end++;
            while (end < s.size() && s[end] != '\'')
                end += s[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, s.size());
        } else {
            while (end < s.size() && s[end] != ' ' && s[end] != '&')
                end++;
        }
        s.replace(i, end - i, "***");
        at = i + 3;
    }
    return s + tail;
}

const char* const sto_fts_unavailable = "full-text fields are not available on this storage";

bool sto_has_fts(const sto_ops* ops) { return ops->fts_put && ops->fts_remove && ops->fts_search; }

bool sto_record_ok(const sch_schema& s, int set, size_t size)
{
    if (static_cast<int>(size) == s.sets[set].reclen)
        return true;
    std::fprintf(stderr, "corvdbd: a record of set %d has %zu bytes instead of %d; the database is damaged\n", set + 1,
                 size, s.sets[set].reclen);
    return false;
}

namespace {

std::vector<std::string> key_column_names(const sch_set& st)
{
    std::vector<std::string> names;
    if (st.kind != SCH_DETAIL)
        names.push_back("k");
    for (size_t p = 0; p < st.paths.size(); p++) {
        names.push_back("k" + std::to_string(p + 1));
        names.push_back("o" + std::to_string(p + 1));
    }
    for (size_t x = 0; x < st.indexes.size(); x++)
        names.push_back("x" + std::to_string(x + 1));
    return names;
}

}  // namespace

std::string sto_key_columns(const sch_set& st)
{
    std::string cols;
    for (const std::string& n : key_column_names(st))
        cols += ", " + n;
    return cols;
}

std::string sto_key_assignments(const sch_set& st, const char* mark, int first)
{
    std::string sql;
    int i = first;
    for (const std::string& n : key_column_names(st))
        sql += ", " + n + " = " + mark + std::to_string(i++);
    return sql;
}

std::string sto_set_table(int set) { return "s" + std::to_string(set + 1); }

std::string sto_field_table(int field) { return "f" + std::to_string(field + 1); }

bool sto_sql_on_set(const sch_set& st, int set, const std::string& sql)
{
    const std::string t = sto_set_table(set);
    if (sql.find(" " + t + " ") != std::string::npos || sql.find(" " + t + "\n") != std::string::npos)
        return true;
    for (int f : st.fields)
        if (sql.find(" " + sto_field_table(f) + " ") != std::string::npos)
            return true;
    return false;
}

bool sto_word_char(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

namespace {

unsigned char fold(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<unsigned char>(c + 0x20);
    return c;
}

}  // namespace

std::string sto_utf8(const std::string& latin1)
{
    std::string out;
    out.reserve(latin1.size());
    for (char ch : latin1) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> sto_words(const std::string& latin1, size_t max_letters)
{
    std::vector<std::string> out;
    std::string cur;
    for (char ch : latin1) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (sto_word_char(c)) {
            if (cur.size() < max_letters)
                cur += static_cast<char>(fold(c));
        } else if (!cur.empty()) {
            out.push_back(sto_utf8(cur));
            cur.clear();
        }
    }
    if (!cur.empty())
        out.push_back(sto_utf8(cur));
    return out;
}

bool sto_create(const std::string& where, const std::string& schema_text, const sch_schema& s,
                std::string* err)
{
    const sto_ops* ops = sto_backend(where);
    if (!s.fields.empty() && !sto_has_fts(ops)) {
        *err = sto_shown(where);
        err->append(": ");
        err->append(sto_fts_unavailable);
        return false;
    }
    return ops->create(where, schema_text, s, err);
}

bool sto_read_schema(const std::string& where, std::string* text, std::string* err)
{
    return sto_backend(where)->read_schema(where, text, err);
}

sto_db* sto_open(const std::string& where, const sch_schema* s, std::string* err)
{
    return sto_backend(where)->open(where, s, err);
}

void sto_close(sto_db* db)
{
    if (db)
        db->ops->close(db);
}

const char* sto_errmsg(sto_db* db) { return db->ops->errmsg(db); }

int sto_begin(sto_db* db) { return db->ops->begin(db); }
int sto_commit(sto_db* db) { return db->ops->commit(db); }
int sto_rollback(sto_db* db) { return db->ops->rollback(db); }
int sto_savepoint(sto_db* db, int n) { return db->ops->savepoint(db, n); }
int sto_release(sto_db* db, int n) { return db->ops->release(db, n); }
int sto_rollback_to(sto_db* db, int n) { return db->ops->rollback_to(db, n); }
bool sto_in_transaction(sto_db* db) { return db->ops->in_transaction(db); }
int sto_prepare(sto_db* db) { return db->ops->prepare ? db->ops->prepare(db) : STO_OK; }

int sto_fts_put(sto_db* db, int field, int64_t rec, const std::string& text)
{
    return db->ops->fts_put ? db->ops->fts_put(db, field, rec, text) : STO_ERROR;
}

int sto_fts_remove(sto_db* db, int field, int64_t rec)
{
    return db->ops->fts_remove ? db->ops->fts_remove(db, field, rec) : STO_ERROR;
}

int sto_fts_search(sto_db* db, int field, const sto_fts_query& q, std::vector<int64_t>* recs)
{
    return db->ops->fts_search ? db->ops->fts_search(db, field, q, recs) : STO_ERROR;
}

bool sto_shares_locks(const std::string& where) { return sto_backend(where)->lock_add != nullptr; }
int sto_locks_begin(sto_db* db) { return db->ops->locks_begin(db); }
int sto_locks_list(sto_db* db, std::vector<sto_lock>* out) { return db->ops->locks_list(db, out); }
int sto_lock_add(sto_db* db, const sto_lock& l, int64_t* id) { return db->ops->lock_add(db, l, id); }
int sto_lock_drop(sto_db* db, int64_t id) { return db->ops->lock_drop(db, id); }
int sto_locks_end(sto_db* db, bool commit) { return db->ops->locks_end(db, commit); }
int sto_waits_set(sto_db* db, int sid, const std::vector<sto_wait>& on, bool* cycle)
{
    return db->ops->waits_set(db, sid, on, cycle);
}
int sto_waits_clear(sto_db* db, int sid) { return db->ops->waits_clear(db, sid); }
bool sto_broken(sto_db* db) { return db && db->ops->broken && db->ops->broken(db); }

int sto_set_created(sto_db* db, int set, bool* created) { return db->ops->set_created(db, set, created); }
int sto_create_set(sto_db* db, int set) { return db->ops->create_set(db, set); }
int sto_erase_set(sto_db* db, int set) { return db->ops->erase_set(db, set); }
int sto_purge_set(sto_db* db, int set) { return db->ops->purge_set(db, set); }

int sto_get(sto_db* db, int set, int64_t rec, std::string* data) { return db->ops->get(db, set, rec, data); }

int sto_get_block(sto_db* db, int set, const std::vector<int64_t>& recs, std::vector<sto_got>* out)
{
    if (db->ops->get_block)
        return db->ops->get_block(db, set, recs, out);
    out->assign(recs.size(), sto_got{});
    for (size_t i = 0; i < recs.size(); i++) {
        if (recs[i] <= 0)
            continue;
        int rc = db->ops->get(db, set, recs[i], &(*out)[i].data);
        if (rc == STO_OK)
            (*out)[i].found = true;
        else if (rc != STO_NOTFOUND)
            return rc;
    }
    return STO_OK;
}

sto_block_plan::sto_block_plan(const std::vector<int64_t>& numbers, std::vector<sto_got>* out)
{
    out->assign(numbers.size(), sto_got{});
    for (size_t i = 0; i < numbers.size(); i++)
        if (numbers[i] > 0)
            asked.push_back({numbers[i], i});
    if (!std::is_sorted(asked.begin(), asked.end()))
        std::sort(asked.begin(), asked.end());
    for (const auto& a : asked)
        if (recs.empty() || recs.back() != a.first)
            recs.push_back(a.first);
}

void sto_block_plan::found(std::vector<sto_got>* out, int64_t rec, const std::string& data)
{
    size_t i = next_;
    if (i >= asked.size() || asked[i].first != rec)
        i = (size_t)(std::lower_bound(asked.begin(), asked.end(), std::pair<int64_t, size_t>(rec, 0)) -
                     asked.begin());
    for (; i < asked.size() && asked[i].first == rec; i++) {
        (*out)[asked[i].second].found = true;
        (*out)[asked[i].second].data = data;
    }
    next_ = i;
}

int sto_serial(sto_db* db, int set, int64_t rec, bool forward, int64_t* out, std::string* data)
{
    return db->ops->serial(db, set, rec, forward, out, data);
}

int sto_count(sto_db* db, int set, int64_t* count, int64_t* maxrec)
{
    return db->ops->count(db, set, count, maxrec);
}

int sto_serial_block(sto_db* db, int set, int64_t after, int limit,
                     std::vector<std::pair<int64_t, std::string>>* out)
{
    return db->ops->serial_block(db, set, after, limit, out);
}

int sto_master_find(sto_db* db, int set, const std::string& key, int64_t* rec, std::string* data)
{
    return db->ops->master_find(db, set, key, rec, data);
}

int sto_chain_step(sto_db* db, int set, int path, const std::string& key, bool have_pos,
                   const std::string& pos_sort, int64_t pos_rec, bool forward, int64_t* out,
                   std::string* data, std::string* out_sort)
{
    return db->ops->chain_step(db, set, path, key, have_pos, pos_sort, pos_rec, forward, out, data, out_sort);
}

// The ends of a chain are two steps from its ends, the same on every back
// end.
int sto_chain_info(sto_db* db, int set, int path, const std::string& key, int64_t* count,
                   int64_t* first, int64_t* last)
{
    if (db->ops->chain_info)
        return db->ops->chain_info(db, set, path, key, count, first, last);
    int rc = db->ops->chain_count(db, set, path, key, count);
    if (rc != STO_OK)
        return rc;
    *first = *last = 0;
    if (*count == 0)
        return STO_OK;
    std::string ignore;
    rc = sto_chain_step(db, set, path, key, false, ignore, 0, true, first, nullptr, nullptr);
    if (rc == STO_OK)
        rc = sto_chain_step(db, set, path, key, false, ignore, 0, false, last, nullptr, nullptr);
    return rc == STO_NOTFOUND ? STO_OK : rc;
}

int sto_chain_block(sto_db* db, int set, int path, const std::string& key, bool have_pos,
                    const std::string& pos_sort, int64_t pos_rec, int limit, std::vector<sto_chain_rec>* out)
{
    if (db->ops->chain_block)
        return db->ops->chain_block(db, set, path, key, have_pos, pos_sort, pos_rec, limit, out);
    bool in = have_pos;
    std::string sort = pos_sort;
    int64_t rec = pos_rec;
    while (static_cast<int>(out->size()) < limit) {
        sto_chain_rec r;
        int rc = sto_chain_step(db, set, path, key, in, sort, rec, true, &r.rec, &r.data, &r.sort);
        if (rc == STO_NOTFOUND)
            break;
        if (rc != STO_OK)
            return rc;
        in = true;
        sort = r.sort;
        rec = r.rec;
        out->push_back(std::move(r));
    }
    return STO_OK;
}

int sto_chain_neighbours(sto_db* db, int set, int path, const std::string& key,
                         const std::string& sort, int64_t rec, int64_t* prev, int64_t* next)
{
    *prev = *next = 0;
    int rc = sto_chain_step(db, set, path, key, true, sort, rec, false, prev, nullptr, nullptr);
    if (rc != STO_OK && rc != STO_NOTFOUND)
        return rc;
    rc = sto_chain_step(db, set, path, key, true, sort, rec, true, next, nullptr, nullptr);
    return rc == STO_NOTFOUND ? STO_OK : rc;
}

int sto_insert(sto_db* db, int set, int64_t rec, const std::string& data,
               const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
               int64_t* out, const std::vector<std::string>& xkeys)
{
    return db->ops->insert(db, set, rec, data, keys, sorts, out, xkeys);
}

int sto_update(sto_db* db, int set, int64_t rec, const std::string& data,
               const std::vector<std::string>& keys, const std::vector<std::string>& sorts,
               const std::vector<std::string>& xkeys)
{
    return db->ops->update(db, set, rec, data, keys, sorts, xkeys);
}

int sto_delete(sto_db* db, int set, int64_t rec) { return db->ops->remove(db, set, rec); }

int sto_index_count(sto_db* db, int set, int idx, const std::string& lo, bool has_hi, const std::string& hi,
                    int64_t* count)
{
    return db->ops->index_count(db, set, idx, lo, has_hi, hi, count);
}

int sto_index_step(sto_db* db, int set, int idx, bool at_end, const std::string& key, int64_t rec,
                   bool forward, int64_t* out, std::string* data, std::string* out_key)
{
    return db->ops->index_step(db, set, idx, at_end, key, rec, forward, out, data, out_key);
}
