// Sessions, dispatch, logon, opens, transactions and maintenance of the
// database engine.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "buffer.h"
#include "enc_passwd.h"
#include "engine_int.h"

namespace {

// The revision goes out in the hello reply and again in the answer to control-class requests,
// while the capabilities and the suggested buffer size are sent in the hello reply.
enum {
    SRV_REVISION = 20,
    // transactions, logon, scans, open redirects, audit, bulk reads, FTCGETW
    SRV_CAPABILITIES = 0x02 | 0x08 | 0x10 | 0x80 | 0x100 | 0x200 | 0x4000,
    SRV_SUGGESTED_BUF = 32768,
};

// The attribute lets the compiler check the arguments from position 4 on against the format in
// position 3. It sits on a separate declaration because GCC does not take it on a function
// definition.
void log_line(srv_server* s, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_line(srv_server* s, int level, const char* fmt, ...)
{
    // With verbose at 1 the level 1 session messages are printed and the level 2 line for each
    // request is dropped.
    if (s->cfg.verbose < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "corvdbd: ");
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

// Goes through unsigned char because tolower() is undefined for a negative char, which a byte
// above 127 can be. Only bytes the current locale knows as capitals change.
std::string lower(std::string v)
{
    for (char& ch : v)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return v;
}

// The first line of a settings file that is neither blank nor a comment
// ("#"), without the blanks around it; false when there is none.
static bool setting_line(std::istream& in, std::string* out)
{
    std::string line;
    while (std::getline(in, line)) {
        // Counting '\r' as a blank lets files with CRLF line ends work. For a line of blanks alone
        // the first search gives npos, and the test below stops there before it indexes the line.
        // A line of two blanks, "x y", a blank and '\r' gives a=2 and b=4, so three characters are
        // kept.
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#')
            continue;
        *out = line.substr(a, b - a + 1);
        return true;
    }
    return false;
}

// The reply frame in the buffer, with its length word, to the session.
void send_reply(srv_server* s, int sid, bool end)
{
    Buffer_SetLength(s->out);
    // The frame is copied out because the one output buffer serves all sessions and is started
    // over by the next reply.
    std::string frame(reinterpret_cast<const char*>(Buffer_SendData(s->out)), Buffer_SendSize(s->out));
    if (Buffer_SendFailed(s->out)) {
        // The reply could not be built (out of memory): tell the client.
        req_reply_fail(s->out, 0, "server out of memory");
        Buffer_SetLength(s->out);
        frame.assign(reinterpret_cast<const char*>(Buffer_SendData(s->out)), Buffer_SendSize(s->out));
        end = true;
    }
    // During a batch the answer waits in held until srv_batch_end has committed, so no client
    // hears of a success that the commit could still undo.
    if (s->batching) {
        s->held.push_back({sid, frame, end});
        return;
    }
    s->reply(s->reply_ctx, sid, frame, end);
}

// The remote order is what differs between calls. The hello reply goes out big endian because the
// client learns the host's order from that very reply; later replies use the host's own order.
void set_buffer_order(Buffer* b, int remote)
{
    Buffer_SetLocalByteOrder(b, Buffer_HostByteOrder());
    Buffer_SetRemoteByteOrder(b, remote);
    Buffer_SetLocalCharset(b, -1);
    Buffer_SetRemoteCharset(b, -1);
}

// ---- hello and logon ---------------------------------------------------------

std::string new_challenge()
{
    unsigned char raw[12];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        // Without the kernel's generator take what varies; the challenge
        // only has to differ between connections.
        uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
        std::memcpy(raw, &t, 8);
    }
    static const char hex[] = "0123456789abcdef";
    std::string c;
    // Each byte becomes two digits, high half first, so 0xa7 gives "a7" and the 12 bytes give a
    // text of 24 characters. do_logon uses that text as the key for its check.
    for (unsigned char b : raw) {
        c += hex[b >> 4];
        c += hex[b & 15];
    }
    return c;
}

// Takes the first payload of a session. Only a hello that decodes sets hello_done, and until then
// srv_handle sends whatever arrives here.
void do_hello(srv_server* s, srv_session* ss, const uint8_t* p, uint32_t n)
{
    srv_hello h;
    if (req_decode_hello(p, n, &h) != 0) {
        log_line(s, 1, "session %d: not a client of this protocol", ss->id);
        // Calls the reply function directly with an empty frame and the end flag, so the closing
        // is not held back by a batch as send_reply would do.
        s->reply(s->reply_ctx, ss->id, std::string(), true);
        return;
    }
    ss->hello_done = true;
    ss->revision = h.revision;
    ss->os_user = h.user;
    ss->challenge = new_challenge();
    set_buffer_order(s->out, BUFFER_BIG_ENDIAN);
    req_reply_start(s->out, 0);
    Buffer_Put_int16(s->out, SRV_REVISION);
    Buffer_Put_int16(s->out, Buffer_HostByteOrder());
    Buffer_Put_str(s->out, "POSIX");
    Buffer_Put_str(s->out, "ISO8859/1");
    // With scans switched off, masking out 0x10 withdraws just that capability and leaves the
    // others announced.
    Buffer_Put_int32(s->out, s->cfg.no_scans ? SRV_CAPABILITIES & ~0x10 : SRV_CAPABILITIES);
    Buffer_Put_int32(s->out, SRV_SUGGESTED_BUF);
    Buffer_Put_int32(s->out, REQ_MAX_FRAME);
    Buffer_Put_str(s->out, ss->challenge.c_str());
    send_reply(s, ss->id, false);
    log_line(s, 1, "session %d: hello, revision %d, os user \"%.40s\"", ss->id, h.revision, h.user.c_str());
}

// Compares two texts in time that does not depend on where they differ.
bool same_text(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Differing bits of all positions collect in d, so the loop always runs to the end. Case is
    // ignored: 'A' and 'a' add nothing, while '1' (0x31) against '3' (0x33) sets 0x02, which no
    // later character can clear again.
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); i++)
        d |= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])) ^
                                        std::tolower(static_cast<unsigned char>(b[i])));
    return d == 0;
}

// Overwrites the characters first, because clear() by itself only sets the length to zero.
void wipe(std::string& v)
{
    std::fill(v.begin(), v.end(), '\xff');
    v.clear();
}

// The password of a user from the users file ("name:password" lines, mode
// 0600). False when the user is not listed or the file is unusable.
bool user_password(srv_server* s, const std::string& user, std::string* pw)
{
    std::string path = s->cfg.datadir + "/users";
    // O_NOFOLLOW makes the open fail if the file itself is a symbolic link. The checks that follow
    // use fstat on this descriptor, so the file examined is the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat stt;
    // The mask 077 covers all group and other permission bits: 0640 leaves 040 and is refused,
    // while 0600 and 0400 leave 0 and pass.
    if (fstat(fd, &stt) != 0 || !S_ISREG(stt.st_mode) || (stt.st_mode & 077) != 0) {
        std::fprintf(stderr, "corvdbd: %s must be a file readable by its owner only (mode 0600); logons refused\n",
                     path.c_str());
        close(fd);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t r;
    // Reading stops once the text has reached 1 MiB, so entries that lie beyond that are not
    // found.
    while ((r = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
        text.append(buf, r);
    std::memset(buf, 0xff, sizeof buf);
    close(fd);
    bool found = false;
    size_t at = 0;
    while (at < text.size() && !found) {
        size_t e = text.find('\n', at);
        if (e == std::string::npos)
            e = text.size();
        std::string line = text.substr(at, e - at);
        // When the last line has no newline, e is the text size and this steps past the end, so
        // that line is still examined and then the loop stops.
        at = e + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Splitting at the first colon lets a password hold colons itself: "ann:a:b" gives the
        // password "a:b" for ann. The name must match exactly, case included, and the first
        // matching line wins.
        size_t colon = line.find(':');
        if (colon != std::string::npos && line.compare(0, colon, user) == 0 && colon == user.size()) {
            *pw = line.substr(colon + 1);
            found = true;
        }
        wipe(line);
    }
    wipe(text);
    return found;
}

int do_logon(srv_ctx& c)
{
    const srv_request& r = *c.req;
    srv_session* ss = c.sess;
    // Cleared before anything is checked, so a failed second logon also takes away an earlier
    // successful one.
    ss->logged_on = false;
    std::string pw;
    bool ok = false;
    if (r.name.size() <= 255 && user_password(c.srv, r.name, &pw)) {
        // The session's challenge is the key: the stored password is encrypted under it, and the
        // hex result must equal the text the client sent. The password itself is not part of the
        // request. A missing key or a failed encryption leaves ok false.
        kv__des_key* k = kv__des_new_key(ss->challenge.c_str());
        char* resp = nullptr;
        if (k && kv__des_encrypt_hex(k, pw.data(), pw.size(), &resp) > 0)
            ok = same_text(resp, r.text);
        if (resp) {
            std::memset(resp, 0, std::strlen(resp));
            std::free(resp);
        }
        kv__des_free_key(k);
    }
    wipe(pw);
    log_line(c.srv, 1, "session %d: logon of \"%.40s\" %s", ss->id, r.name.c_str(), ok ? "accepted" : "refused");
    if (!ok) {
        // An unknown user and a wrong password count alike and get the same code, so the answer
        // does not tell them apart. A later success does not reset the counter.
        ss->logon_failures++;
        return eng_reply_code(c, ST_BAD_PASSWORD);
    }
    ss->logged_on = true;
    // do_open passes this name to the schema to decide which sets the user may reach.
    ss->user = r.name;
    return eng_reply_code(c, ST_OK);
}

// ---- databases ---------------------------------------------------------------

srv_dbfile* file_get(srv_server* s, const std::string& name, int* status)
{
    // Files are kept under the lower-case name, so "Sales" and "SALES" share one srv_dbfile with
    // its opens, locks and writer. Callers must judge by the returned pointer: status stays at
    // ST_NO_OPEN even when a load succeeds, and a file already loaded leaves it untouched.
    std::string key = lower(name);
    auto it = s->files.find(key);
    if (it != s->files.end())
        return it->second.get();
    std::string where = srv_db_location(s->cfg.datadir, s->cfg.storage, key);
    *status = ST_NO_OPEN;
    // The access check applies to plain files only, since a PostgreSQL location is no path. A file
    // that cannot be both read and written is refused here.
    if (where.empty() || (!sto_is_pg(where) && access(where.c_str(), R_OK | W_OK) != 0))
        return nullptr;
    auto f = std::make_unique<srv_dbfile>();
    f->name = key;
    f->where = where;
    f->path = sto_shown(where);
    std::string err;
    // The steps depend on each other: the schema text is read, then parsed, then the storage is
    // opened with the parsed schema. The object is on the heap, so the address of its schema stays
    // the same when the pointer moves into the map. A second handle for locks is opened only where
    // the storage shares locks.
    if (!sto_read_schema(where, &f->schema_text, &err) ||
        !sch_parse(f->schema_text, f->path, &f->schema, &err) ||
        !(f->shared = sto_open(where, &f->schema, &err)) ||
        (sto_shares_locks(where) && !(f->lockdb = sto_open(where, &f->schema, &err)))) {
        std::fprintf(stderr, "corvdbd: %s\n", err.c_str());
        return nullptr;
    }
    f->created.assign(f->schema.sets.size(), true);
    for (size_t i = 0; i < f->schema.sets.size(); i++) {
        // Starting from true means that a query which leaves the value alone counts the set as
        // created. do_maintenance later skips erasing or purging sets that are marked as not
        // created.
        bool cr = true;
        sto_set_created(f->shared, static_cast<int>(i), &cr);
        f->created[i] = cr;
    }
    srv_dbfile* fp = f.get();
    s->files[key] = std::move(f);
    return fp;
}

bool in_batch(srv_server* s, srv_dbfile* f)
{
    return std::find(s->batch_files.begin(), s->batch_files.end(), f) != s->batch_files.end();
}

// Forgets a file nobody uses (no open, lock, transaction, nor a commit of
// the current round).
void file_release(srv_server* s, srv_dbfile* f)
{
    // The file may be destroyed here, so a caller must not touch f afterwards.
    if (f->opens.empty() && f->locks.empty() && f->writer == 0 && !in_batch(s, f))
        s->files.erase(f->name);
}

// A session has one connection per database, shared by all its opens of it. No storage handle is
// opened yet: eng_write_begin does that at the first write inside a transaction. The caller raises
// refs itself.
srv_conn* conn_get(srv_session* ss, srv_dbfile* f, std::string* err)
{
    for (auto& cp : ss->conns)
        if (cp->file == f)
            return cp.get();
    (void)err;
    auto cn = std::make_unique<srv_conn>();
    cn->file = f;
    ss->conns.push_back(std::move(cn));
    return ss->conns.back().get();
}

// Closes the connections no open and no transaction needs any more.
void conns_tidy(srv_server* s, srv_session* ss)
{
    for (auto it = ss->conns.begin(); it != ss->conns.end();) {
        srv_conn* cn = it->get();
        // A connection with a started transaction stays even after its last open is closed,
        // because the later commit or rollback still has to reach its handle.
        if (cn->refs == 0 && !cn->started) {
            // The file pointer is saved first because erasing the entry destroys the connection,
            // and file_release may run only once this session no longer points at the file.
            srv_dbfile* f = cn->file;
            sto_close(cn->h);
            cn->h = nullptr;
            it = ss->conns.erase(it);
            file_release(s, f);
        } else {
            ++it;
        }
    }
}

// Only opens of other sessions count. Modes 3 and 13 are exclusive and clash with whatever another
// session has open; modes 8 and 9 clash with nothing else.
bool open_conflicts(const srv_dbfile& f, int sid, int mode)
{
    for (auto& [osid, omode] : f.opens) {
        if (osid == sid)
            continue;
        if (mode == 3 || mode == 13 || omode == 3 || omode == 13)
            return true;
        // Mode 4 tolerates no other session in mode 1 or 4, while two sessions in mode 1 get
        // along. Asking for 4 while another holds 1 makes ow true and conflicts; asking for 4
        // against an open in mode 8 passes.
        bool w = mode == 1 || mode == 4, ow = omode == 1 || omode == 4;
        if ((mode == 4 && ow) || (omode == 4 && w))
            return true;
    }
    return false;
}

// Whether a text is a database name another server can be asked for:
// host[:service]/NAME, the host a name or dotted address, the service a
// name or number, NAME a plain database name.
bool redirect_text_ok(const std::string& t)
{
    size_t slash = t.find('/');
    if (slash == std::string::npos || slash == 0 || t.size() > 200)
        return false;
    std::string where = t.substr(0, slash), name = t.substr(slash + 1);
    size_t colon = where.find(':');
    std::string host = where.substr(0, colon);
    // Without a colon the service is set to a text that passes the check, since the service is
    // optional. A colon with nothing after it, as in "db:/SALES", gives an empty service and is
    // refused.
    std::string service = colon == std::string::npos ? "x" : where.substr(colon + 1);
    auto all = [](const std::string& v, const char* extra) {
        if (v.empty())
            return false;
        for (char ch : v)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && !std::strchr(extra, ch))
                return false;
        return true;
    };
    // srv_db_path is called just for its rules on names; the path it builds is not used. A second
    // slash in the text lands in the name and is refused by them.
    return host.size() < 128 && all(host, ".-") && all(service, "_-") && !srv_db_path("/", name).empty();
}

// A database declared as living on another server: NAME.redirect in the
// data directory holds host[:service]/NAME (comment lines start with "#").
// 1 with the text, 0 when there is no such file, -1 when it is unusable.
int open_redirect(srv_server* s, const std::string& name, std::string* to)
{
    // The name is checked before it becomes part of a path, so one with slashes or dots never
    // reaches the file system. The result 0 sends do_open on to file_get, which refuses the same
    // name.
    if (srv_db_path(s->cfg.datadir, name).empty())
        return 0;
    std::string path = s->cfg.datadir + "/" + lower(name) + ".redirect";
    std::ifstream in(path);
    if (!in)
        return 0;
    // A redirect file without a usable line gives -1, and do_open then refuses the open instead of
    // falling back to a local database of the same name.
    if (setting_line(in, to) && redirect_text_ok(*to))
        return 1;
    std::fprintf(stderr, "corvdbd: %s holds no host[:service]/NAME\n", path.c_str());
    return -1;
}

int do_open(srv_ctx& c)
{
    const srv_request& r = *c.req;
    srv_session* ss = c.sess;
    int32_t st[10] = {};
    auto answer = [&](int code) {
        st[0] = code;
        eng_status(c, st, false);
        return H_REPLY;
    };
    // The answer starts with where the database lives when it is not
    // here ("" when it is).
    std::string to;
    int redirected = open_redirect(c.srv, r.name, &to);
    // This text comes before the status words on every path, refusals included, so the client can
    // read any open reply the same way. dispatch writes an empty one for the same reason when the
    // session is not logged on.
    Buffer_Put_str(c.out, redirected > 0 ? to.c_str() : "");
    if (redirected > 0) {
        log_line(c.srv, 1, "session %d: open %s sent to %s", ss->id, r.name.c_str(), to.c_str());
        return answer(ST_OK);
    }
    if (redirected < 0)
        return answer(ST_NO_OPEN);
    if (!(r.mode == 1 || r.mode == 3 || r.mode == 4 || r.mode == 8 || r.mode == 9 || r.mode == 13))
        return answer(ST_BAD_MODE);
    if (ss->opens.size() >= SRV_MAX_OPENS)
        return answer(ST_NO_SLOT);
    int status = ST_NO_OPEN;
    srv_dbfile* f = file_get(c.srv, r.name, &status);
    if (!f)
        return answer(status);
    // Access to a single set is enough to open the database; a user with none is refused.
    bool any = false;
    for (size_t i = 0; i < f->schema.sets.size(); i++)
        any = any || sch_access(f->schema, ss->user, static_cast<int>(i)) != 0;
    if (!any) {
        // file_get may have loaded the file just for this request, so each refusal from here on
        // offers it for release again.
        file_release(c.srv, f);
        return answer(ST_PERMISSION);
    }
    if (open_conflicts(*f, ss->id, r.mode)) {
        file_release(c.srv, f);
        return answer(ST_IN_USE);
    }
    std::string err;
    srv_conn* cn = conn_get(ss, f, &err);
    if (!cn) {
        std::fprintf(stderr, "corvdbd: %s\n", err.c_str());
        file_release(c.srv, f);
        return answer(ST_NO_OPEN);
    }
    cn->refs++;
    srv_open op;
    op.dbid = ss->next_dbid++;
    if (ss->next_dbid > 32767)
        ss->next_dbid = 1;
    while (ss->opens.count(op.dbid))
        op.dbid = ss->next_dbid++;
    op.mode = r.mode;
    op.conn = cn;
    op.pos.assign(f->schema.sets.size(), srv_setpos());
    // An open is recorded twice: here with session and mode, for the conflict check of other
    // sessions, and in the session under its id, where later requests find it. close_open has to
    // undo both.
    f->opens.push_back({ss->id, r.mode});
    ss->opens[op.dbid] = op;
    log_line(c.srv, 1, "session %d: open %s mode %d as %d", ss->id, f->name.c_str(), r.mode, op.dbid);
    st[9] = op.dbid;
    eng_status(c, st, false);
    Buffer_Put_align(c.out, 4);
    std::vector<uint8_t> root = sch_root(f->schema, ss->user);
    unsigned char* area = Buffer_Put_object(c.out, static_cast<uint32_t>(root.size()));
    if (area)
        std::memcpy(area, root.data(), root.size());
    return H_REPLY;
}

// Undoes what do_open set up and drops the locks and scans of this one open. An unknown id is
// ignored.
void close_open(srv_server* s, srv_session* ss, int dbid)
{
    auto it = ss->opens.find(dbid);
    if (it == ss->opens.end())
        return;
    srv_open& op = it->second;
    srv_dbfile* f = op.conn->file;
    // Removes a single entry, because a session may have the same database open several times in
    // the same mode and the other opens must still count.
    for (auto i = f->opens.begin(); i != f->opens.end(); ++i)
        if (i->first == ss->id && i->second == op.mode) {
            f->opens.erase(i);
            break;
        }
    lck_release(*f, ss->id, dbid);
    for (auto sc = ss->scans.begin(); sc != ss->scans.end();)
        sc = sc->second.dbid == dbid ? ss->scans.erase(sc) : std::next(sc);
    // The count must drop and the open must go before conns_tidy runs, as that may destroy the
    // connection and the file. Pointers to the open are invalid after the erase.
    op.conn->refs--;
    ss->opens.erase(it);
    conns_tidy(s, ss);
}

// Mode 1 ends the open, mode 3 resets the position in one set and mode 4 the positions in all
// sets; the last two leave the open in place.
int do_close(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    const srv_request& r = *c.req;
    if (r.mode == 1) {
        close_open(c.srv, c.sess, op->dbid);
        // Closing can free locks that other sessions wait for. The flag makes srv_handle run wake
        // after this request.
        c.srv->wake_again = true;
        return eng_reply_code(c, ST_OK);
    }
    if (r.mode == 3) {
        // Set numbers count from 1: with three sets, 1 to 3 are valid and map to positions 0 to 2.
        if (r.set < 1 || r.set > static_cast<int>(op->pos.size()))
            return eng_reply_code(c, ST_BAD_PARAM);
        op->pos[r.set - 1] = srv_setpos();
        return eng_reply_code(c, ST_OK);
    }
    if (r.mode == 4) {
        for (auto& p : op->pos)
            p = srv_setpos();
        return eng_reply_code(c, ST_OK);
    }
    return eng_reply_code(c, ST_BAD_MODE);
}

// ---- transactions ------------------------------------------------------------

// Ends the transaction hold of every connection of the session: commit or
// roll back, then give the write lock free.
int tx_finish(srv_server* s, srv_session* ss, bool commit)
{
    // One failure does not stop the loop. That connection is rolled back and the result becomes
    // ST_OS_FAILED, while the others are still finished, so with several databases some can be
    // committed and others not. The level and the transaction ids are left to the callers.
    int status = ST_OK;
    for (auto& cp : ss->conns) {
        srv_conn* cn = cp.get();
        if (!cn->started)
            continue;
        int rc = commit ? sto_commit(cn->h) : sto_rollback(cn->h);
        if (rc != STO_OK) {
            std::fprintf(stderr, "corvdbd: %s of %s failed: %s\n", commit ? "commit" : "rollback",
                         cn->file->path.c_str(), sto_errmsg(cn->h));
            sto_rollback(cn->h);
            status = ST_OS_FAILED;
        }
        cn->started = false;
        // The writer is compared first because writer_lost may have freed the lock, and another
        // session may have taken it since.
        if (cn->file->writer == ss->id)
            cn->file->writer = 0;
    }
    ss->prepared = false;
    s->wake_again = true;
    // Runs after the loop because it erases from the same list of connections.
    conns_tidy(s, ss);
    return status;
}

// Rolls back the levels above new_level.
int tx_rollback_to(srv_server* s, srv_session* ss, int new_level)
{
    int status = ST_OK;
    for (auto& cp : ss->conns) {
        srv_conn* cn = cp.get();
        if (!cn->started)
            continue;
        // A connection that first wrote above new_level has nothing to keep, so its whole storage
        // transaction goes. Others return to the savepoint do_begin set on entering level
        // new_level + 1. Going from level 3 to 1, a connection started at level 2 is rolled back
        // entirely, and one started at level 1 returns to savepoint 2.
        if (cn->start_level > new_level) {
            if (sto_rollback(cn->h) != STO_OK)
                status = ST_OS_FAILED;
            cn->started = false;
            if (cn->file->writer == ss->id)
                cn->file->writer = 0;
            s->wake_again = true;
        } else if (sto_rollback_to(cn->h, new_level + 1) != STO_OK) {
            status = ST_OS_FAILED;
        }
    }
    ss->level = new_level;
    ss->txids.resize(new_level);
    conns_tidy(s, ss);
    return status;
}

// All transaction replies have this shape: the code, one extra word, and the level the session is
// at afterwards. do_begin puts the transaction id in the extra word, the others 0.
int tx_status(srv_ctx& c, int code, int32_t w1, int32_t w2)
{
    int32_t st[10] = {};
    st[0] = code;
    st[1] = w1;
    st[2] = w2;
    eng_status(c, st, false);
    return H_REPLY;
}

int do_begin(srv_ctx& c)
{
    const srv_request& r = *c.req;
    srv_session* ss = c.sess;
    if (r.mode != 1)
        return tx_status(c, ST_BAD_MODE, 0, ss->level);
    if (ss->prepared)
        return tx_status(c, ST_TX_SYNC, 0, ss->level);
    // The client sends the level it believes it is at. A mismatch is answered with the server's
    // level, and nothing changes.
    if (r.level != ss->level)
        return tx_status(c, ST_TX_SYNC, 0, ss->level);
    if (ss->level >= SRV_MAX_LEVELS)
        return tx_status(c, ST_TX_MAX, 0, ss->level);
    ss->txids.push_back(r.txid);
    ss->level++;
    // Only connections that have already written get a savepoint, numbered like the new level. The
    // others start their storage transaction at their first write, which then records the level it
    // began at.
    for (auto& cp : ss->conns)
        if (cp->started && sto_savepoint(cp->h, ss->level) != STO_OK) {
            tx_rollback_to(c.srv, ss, ss->level - 1);
            return tx_status(c, ST_OS_FAILED, 0, ss->level);
        }
    return tx_status(c, ST_OK, r.txid, ss->level);
}

int do_rollback(srv_ctx& c)
{
    const srv_request& r = *c.req;
    srv_session* ss = c.sess;
    // After a two-phase precommit the levels are gone, so a rollback ends everything whatever mode
    // or level the request names.
    if (ss->prepared) {
        int rc = tx_finish(c.srv, ss, false);
        ss->level = 0;
        ss->txids.clear();
        return tx_status(c, rc, 0, 0);
    }
    if (ss->level == 0)
        return tx_status(c, ST_NO_TX, 0, 0);
    if (r.level != ss->level)
        return tx_status(c, ST_TX_SYNC, 0, ss->level);
    int target;
    switch (r.mode) {
    case 1:
        target = ss->level - 1;
        break;
    case 2: {
        target = -1;
        // Searching from the innermost level makes the newest of several equal ids win. With ids
        // {7, 9, 7}, id 9 is found at index 1, so the target is level 1 and levels 2 and 3 are
        // undone; id 7 gives target 2 and undoes level 3 alone.
        for (int i = ss->level - 1; i >= 0; i--)
            if (ss->txids[i] == r.txid) {
                target = i;
                break;
            }
        if (target < 0)
            return tx_status(c, ST_BAD_PARAM, 0, ss->level);
        break;
    }
    case 3:
        target = 0;
        break;
    default:
        return tx_status(c, ST_BAD_MODE, 0, ss->level);
    }
    // Level 0 means no transaction at all, so tx_finish ends the storage transactions and frees
    // the write locks. It does not set the level, hence the two assignments below.
    int rc = target == 0 ? tx_finish(c.srv, ss, false) : tx_rollback_to(c.srv, ss, target);
    ss->level = target;
    ss->txids.resize(target);
    return tx_status(c, rc, 0, target);
}

int do_precommit(srv_ctx& c)
{
    const srv_request& r = *c.req;
    srv_session* ss = c.sess;
    if (ss->level == 0)
        return tx_status(c, ST_NO_TX, 0, 0);
    if (r.level != ss->level)
        return tx_status(c, ST_TX_SYNC, 0, ss->level);
    if (r.mode != 1 && r.mode != 2 && r.mode != 12)
        return tx_status(c, ST_BAD_MODE, 0, ss->level);
    if (r.mode == 1 && ss->level > 1) {
        // The innermost level joins the one below it.
        int L = ss->level;
        for (auto& cp : ss->conns) {
            if (!cp->started)
                continue;
            // A connection started at L has no savepoint of that number, so only its start level
            // moves down; otherwise a rollback of the level below would miss its changes. One
            // started earlier does have savepoint L, which is released so that its changes belong
            // to the level below.
            if (cp->start_level == L)
                cp->start_level = L - 1;
            else if (sto_release(cp->h, L) != STO_OK)
                return tx_status(c, ST_OS_FAILED, 0, ss->level);
        }
        ss->level--;
        ss->txids.pop_back();
        return tx_status(c, ST_OK, 0, ss->level);
    }
    // Reached by mode 2 or 12 at any depth and by mode 1 at level 1: all levels end together. Mode
    // 12 commits at once, the others leave the session prepared.
    ss->level = 0;
    ss->txids.clear();
    if (r.mode == 12)
        return tx_status(c, tx_finish(c.srv, ss, true), 0, 0);
    // Two phases: the changes stay held until the final commit, prepared
    // where the storage can prepare them.
    ss->prepared = true;
    for (auto& cp : ss->conns)
        if (cp->started && sto_prepare(cp->h) != STO_OK) {
            std::fprintf(stderr, "corvdbd: prepare of %s failed: %s\n", cp->file->path.c_str(), sto_errmsg(cp->h));
            // One failed prepare undoes all connections, including those prepared already.
            // tx_finish may erase connections from the list being walked, so the loop must be left
            // right after it.
            tx_finish(c.srv, ss, false);
            return tx_status(c, ST_OS_FAILED, 0, 0);
        }
    return tx_status(c, ST_OK, 0, 0);
}

int do_commit(srv_ctx& c)
{
    srv_session* ss = c.sess;
    // A commit is valid only after a precommit that left the session prepared; an open level by
    // itself does not count.
    if (!ss->prepared)
        return tx_status(c, ST_NO_TX, 0, ss->level);
    return tx_status(c, tx_finish(c.srv, ss, true), 0, 0);
}

// ---- maintenance -------------------------------------------------------------

int do_maintenance(srv_ctx& c)
{
    srv_open* op = eng_find_open(c);
    if (!op)
        return H_REPLY;
    const srv_request& r = *c.req;
    int dbid = op->dbid;
    srv_conn* cn = op->conn;
    srv_dbfile* f = cn->file;
    int status = ST_OK;
    int nsets = static_cast<int>(f->schema.sets.size());
    std::vector<bool> chosen(nsets, false);
    // No data means all sets. Otherwise the data holds one 32-bit word per set, and a nonzero word
    // selects it: with three sets it must be exactly 12 bytes, and 8 bytes give ST_BAD_PARAM.
    bool all = r.data.empty();
    if (!all) {
        if (r.data.size() % 4 != 0 || static_cast<int>(r.data.size() / 4) != nsets)
            status = ST_BAD_PARAM;
        for (int i = 0; status == ST_OK && i < nsets; i++) {
            int32_t w;
            std::memcpy(&w, r.data.data() + 4 * i, 4);
            chosen[i] = w != 0;
        }
    }
    // Each later check runs only while status is still ST_OK, so the first error found is the one
    // reported. Whatever it is, the open is closed at the end.
    if (status == ST_OK && op->mode != 13)
        status = ST_BAD_MODE;
    // Purge alone knows mode 2, which selects all sets whatever the data says.
    int valid_modes = r.code == REQ_PURGE ? 2 : 1;
    if (status == ST_OK && (r.mode < 1 || r.mode > valid_modes))
        status = ST_BAD_MODE;
    if (status == ST_OK && r.code == REQ_PURGE && r.mode == 2)
        all = true;
    if (status == ST_OK) {
        int rc = eng_write_begin(c, cn);
        // Parking leaves the open in place, because the whole request is run again later and looks
        // it up anew.
        if (rc == W_PARK)
            return H_PARK;
        if (rc == W_ANSWERED) {
            // the status is written; the open ends all the same
            close_open(c.srv, c.sess, dbid);
            c.srv->wake_again = true;
            return H_REPLY;
        }
        bool ok = true;
        for (int i = 0; ok && i < nsets; i++) {
            if (!all && !chosen[i])
                continue;
            // Creation always goes to the storage, whereas erasing or purging a set that is not
            // created is skipped and counts as done. The first failure stops the loop.
            int x = r.code == REQ_CREATE ? sto_create_set(eng_handle(cn), i)
                    : r.code == REQ_ERASE ? (f->created[i] ? sto_erase_set(eng_handle(cn), i) : STO_OK)
                                          : (f->created[i] ? sto_purge_set(eng_handle(cn), i) : STO_OK);
            ok = x == STO_OK;
        }
        if (!ok)
            std::fprintf(stderr, "corvdbd: maintenance of %s failed: %s\n", f->path.c_str(), sto_errmsg(eng_handle(cn)));
        // Called after a failure too, as it then undoes what the sets before it changed. A failure
        // in here turns a success into ST_OS_FAILED.
        if (eng_write_end(c, cn, ok) != 0)
            ok = false;
        if (ok) {
            // The flags in memory change only after eng_write_end has succeeded. Erase leaves them
            // alone, since an erased set still exists.
            for (int i = 0; i < nsets; i++) {
                if (!all && !chosen[i])
                    continue;
                if (r.code == REQ_CREATE)
                    f->created[i] = true;
                else if (r.code == REQ_PURGE)
                    f->created[i] = false;
            }
        }
        status = ok ? ST_OK : ST_OS_FAILED;
    }
    // The client forgets a maintenance open after this one call.
    close_open(c.srv, c.sess, dbid);
    c.srv->wake_again = true;
    return eng_reply_code(c, status);
}

int do_audit(srv_ctx& c)
{
    const srv_request& r = *c.req;
    if (r.mode < 0 || r.mode > 2)
        return eng_reply_code(c, ST_BAD_MODE);
    c.sess->audit = r.data.substr(0, 1024);
    std::string shown;
    // Unprintable characters become dots, so text from the client cannot break the log line or
    // send control codes to a terminal. A newline, for example, is shown as '.'.
    for (char ch : c.sess->audit.substr(0, 200))
        shown += std::isprint(static_cast<unsigned char>(ch)) ? ch : '.';
    log_line(c.srv, 1, "session %d: audit %s", c.sess->id, shown.c_str());
    return eng_reply_code(c, ST_OK);
}

// ---- dispatch ----------------------------------------------------------------

int dispatch(srv_ctx& c)
{
    const srv_request& r = *c.req;
    // Control requests are answered ahead of the logon check; the request's mode is returned as
    // the last word.
    if (r.cls == REQ_CLASS_CTL) {
        req_reply_start(c.out, r.seq);
        Buffer_Put_int16(c.out, 0);
        Buffer_Put_int16(c.out, SRV_REVISION);
        Buffer_Put_int16(c.out, r.mode);
        return H_REPLY;
    }
    if (r.cls == REQ_CLASS_DB && r.code == REQ_LOGON)
        return do_logon(c);
    if (r.cls == REQ_CLASS_DB && r.code == REQ_AUDIT)
        return do_audit(c);
    if (!c.sess->logged_on) {
        if (r.cls == REQ_CLASS_SCAN) {
            // Scan replies have a layout of their own, a status, a count word and a text, so the
            // usual status words would not fit here.
            req_reply_start(c.out, r.seq);
            Buffer_Put_int32(c.out, ST_PERMISSION);
            Buffer_Put_int32(c.out, 0);
            Buffer_Put_str(c.out, "not logged on");
            return H_REPLY;
        }
        if (r.code == REQ_OPEN)
            Buffer_Put_str(c.out, "");  // not sent elsewhere
        return eng_reply_code(c, ST_PERMISSION);
    }
    if (r.cls == REQ_CLASS_SCAN)
        return rec_scan(c);
    switch (r.code) {
    case REQ_OPEN: return do_open(c);
    case REQ_CLOSE: return do_close(c);
    case REQ_INFO: return rec_info202(c);
    case REQ_LOCK: return lck_lock(c);
    case REQ_UNLOCK: return lck_unlock(c);
    case REQ_PUT: return rec_put(c);
    case REQ_FIND: return rec_find(c);
    case REQ_GET: case REQ_GET_AT: return rec_get(c);
    case REQ_UPDATE: case REQ_UPDATE_AT: return rec_update(c);
    case REQ_DELETE: case REQ_DELETE_AT: return rec_delete(c);
    case REQ_CREATE: case REQ_ERASE: case REQ_PURGE: return do_maintenance(c);
    case REQ_BEGIN: return do_begin(c);
    case REQ_ROLLBACK: return do_rollback(c);
    case REQ_PRECOMMIT: return do_precommit(c);
    case REQ_COMMIT: return do_commit(c);
    case REQ_BULKGET: return rec_bulk_get(c);
    case REQ_FTCGETW: return fts_words(c);
    }
    // H_FAIL makes run_request send this text and end the session.
    c.fail = "unknown request";
    return H_FAIL;
}

// Runs one request payload of a session: reply, park or fail.
void run_request(srv_server* s, srv_session* ss, const std::string& payload)
{
    srv_request r;
    // Requests are read in the host's byte order, which the hello reply announced, so converting
    // is up to the client.
    int byteorder = Buffer_HostByteOrder();
    set_buffer_order(s->out, byteorder);
    int rc = req_decode(reinterpret_cast<const uint8_t*>(payload.data()),
                        static_cast<uint32_t>(payload.size()), byteorder, &r);
    if (rc != 0) {
        log_line(s, 1, "session %d: %s request (class %d, code %d); closing", ss->id,
                 rc == -2 ? "unknown" : "malformed", r.cls, r.code);
        req_reply_fail(s->out, r.seq, rc == -2 ? "unknown request" : "malformed request");
        send_reply(s, ss->id, true);
        return;
    }
    log_line(s, 2, "session %d: request %d/%d seq %u", ss->id, r.cls, r.code, r.seq);
    srv_ctx c{s, ss, &r, s->out, {}, {}};
    req_reply_start(s->out, r.seq);
    int h;
    try {
        h = dispatch(c);
    } catch (const std::exception& e) {
        // Out of memory or a damaged database: this session ends, the
        // server goes on.
        std::fprintf(stderr, "corvdbd: session %d: request %d/%d failed: %s\n", ss->id, r.cls, r.code, e.what());
        c.fail = "server failure";
        h = H_FAIL;
    }
    if (h == H_PARK) {
        // The cycle check comes before parking. If session 2 is parked waiting for 1, and 1 would
        // now wait for 2, parking would leave both stuck, so session 1 gets ST_DEADLOCK and stays
        // open.
        if (eng_deadlock(s, ss->id, c.waits)) {
            ss->parked = false;
            req_reply_start(s->out, r.seq);
            eng_reply_code(c, ST_DEADLOCK);
            send_reply(s, ss->id, false);
            return;
        }
        // A request that parks again keeps its old number and so its place in the queue; only a
        // newly parked one goes to the end.
        if (!ss->parked)
            ss->parked_order = ++s->park_counter;
        ss->parked = true;
        // No reply is sent. The complete payload is kept and wake runs it from the start, so a
        // handler must park before it has changed anything that a second run would repeat.
        ss->parked_payload = payload;
        ss->waits_for = c.waits;
        return;
    }
    ss->parked = false;
    ss->parked_payload.clear();
    ss->waits_for.clear();
    if (h == H_FAIL) {
        req_reply_fail(s->out, r.seq, c.fail.c_str());
        send_reply(s, ss->id, true);
        return;
    }
    send_reply(s, ss->id, false);
}

// Gives parked requests another go, oldest first, until none moves.
void wake(srv_server* s)
{
    // Ending a session from within a reply can lead back here. The inner call returns at once, and
    // the wake_again flag that ending the session sets keeps the outer loop going.
    if (s->waking)
        return;
    s->waking = true;
    do {
        s->wake_again = false;
        // Works on a list of ids, not on the map, because running a request can end sessions. Each
        // id is therefore looked up again before use.
        std::vector<std::pair<uint64_t, int>> order;
        for (auto& [sid, ss] : s->sessions)
            if (ss->parked)
                order.push_back({ss->parked_order, sid});
        std::sort(order.begin(), order.end());
        for (auto& [ord, sid] : order) {
            auto it = s->sessions.find(sid);
            if (it == s->sessions.end() || !it->second->parked)
                continue;
            // A copy is needed because run_request clears the session's parked_payload while its
            // argument is still in use.
            std::string payload = it->second->parked_payload;
            run_request(s, it->second.get(), payload);
        }
    } while (s->wake_again);
    s->waking = false;
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------

void eng_status(srv_ctx& c, const int32_t st[10], bool all)
{
    // Ten bits stand for the ten status words. Without all, words 5 and 8 are left out, which
    // gives the mask 0x2DF.
    req_put_status(c.out, st, all ? 0x3FF : 0x3FF & ~((1 << 5) | (1 << 8)));
}

int eng_reply_code(srv_ctx& c, int code, int sub)
{
    int32_t st[10] = {};
    st[0] = code;
    st[9] = sub;
    eng_status(c, st, false);
    return H_REPLY;
}

// On an unknown id the ST_BAD_DBID answer is already written, so the caller has only to return
// H_REPLY.
srv_open* eng_find_open(srv_ctx& c)
{
    auto it = c.sess->opens.find(c.req->dbid);
    if (it == c.sess->opens.end()) {
        eng_reply_code(c, ST_BAD_DBID);
        return nullptr;
    }
    return &it->second;
}

// The data starts with a 4-byte length followed by that many bytes. Of 10 bytes in total, a length
// of 0 to 6 is accepted. The size test comes first so that the subtraction cannot wrap.
bool eng_data_length(const srv_request& r, int32_t* len)
{
    if (r.data.size() < 4)
        return false;
    std::memcpy(len, r.data.data(), 4);
    return *len >= 0 && static_cast<size_t>(*len) <= r.data.size() - 4;
}

// Walks a list of record numbers from index at, forward for modes 5 and 15 and backward for the
// rest, and passes over records that are gone. rec and index are set only on STO_OK.
int eng_list_step(srv_open* op, int set, const std::vector<int64_t>& recs, int64_t at, bool fresh, int mode,
                  int64_t* rec, std::string* data, int64_t* index)
{
    bool fwd = mode == 5 || mode == 15;
    int64_t n = static_cast<int64_t>(recs.size());
    int64_t k = at;
    // A fresh list stands before its first entry at -1. Forward, the first step gives 0; backward
    // has to start behind the end, so with three records k becomes 3 and the first step gives 2.
    if (!fwd && fresh && k < 0)
        k = n;
    for (;;) {
        k += fwd ? 1 : -1;
        if (k < 0 || k >= n)
            return STO_NOTFOUND;
        int rc = sto_get(eng_handle(op->conn), set, recs[k], data);
        if (rc == STO_NOTFOUND)
            continue;  // deleted since the find
        if (rc == STO_OK) {
            *rec = recs[k];
            *index = k;
        }
        return rc;
    }
}

static bool s_batch_has(srv_server* s, srv_dbfile* f)
{
    return s->batching && std::find(s->batch_files.begin(), s->batch_files.end(), f) != s->batch_files.end();
}

// Whether the transaction that holds a file's write lock was lost with
// its storage connection: the lock is then free for others (the session
// hears of the loss at its next request).
static bool writer_lost(srv_server* s, srv_dbfile* f)
{
    for (auto& [sid, ss] : s->sessions) {
        if (sid != f->writer)
            continue;
        for (auto& cp : ss->conns)
            if (cp->file == f && cp->started && sto_broken(cp->h)) {
                std::fprintf(stderr, "corvdbd: the transaction of session %d in %s was lost with its connection\n",
                             sid, f->path.c_str());
                f->writer = 0;
                return true;
            }
    }
    return false;
}

// Prepares the handle for one write request. W_GO obliges the caller to finish with eng_write_end;
// W_PARK means run the request again later; W_ANSWERED means the error status is already in the
// reply.
int eng_write_begin(srv_ctx& c, srv_conn* cn)
{
    srv_session* ss = c.sess;
    bool tx = ss->level > 0 || ss->prepared;
    if (!cn->started) {
        if (cn->file->writer != 0 && cn->file->writer != ss->id && !writer_lost(c.srv, cn->file)) {
            c.waits.insert(cn->file->writer);
            return W_PARK;
        }
        std::string err;
        // Writes in a transaction need a handle of the session's own, because the shared one also
        // serves other sessions' single writes. It is opened at the first such write and kept in
        // the connection.
        if (tx && !cn->h && !(cn->h = sto_open(cn->file->where, &cn->file->schema, &err))) {
            std::fprintf(stderr, "corvdbd: %s\n", err.c_str());
            eng_reply_code(c, ST_OS_FAILED, 5);
            return W_ANSWERED;
        }
        sto_db* h = tx ? cn->h : cn->file->shared;
        // An earlier request of the same round has already begun the storage transaction on the
        // shared handle, so a second begin is left out.
        bool in_batch = !tx && s_batch_has(c.srv, cn->file);
        int rc = in_batch ? STO_OK : sto_begin(h);
        // Busy means that something outside this server holds the database. No session is added to
        // waits, which is how eng_waits_outside recognises the case.
        if (rc == STO_BUSY)
            return W_PARK;
        if (rc != STO_OK) {
            std::fprintf(stderr, "corvdbd: begin on %s failed: %s\n", cn->file->path.c_str(), sto_errmsg(h));
            eng_reply_code(c, ST_OS_FAILED, 5);
            return W_ANSWERED;
        }
        if (!tx && c.srv->batching) {
            if (!in_batch)
                c.srv->batch_files.push_back(cn->file);
            // Savepoint 0 surrounds this one request, so its failure can be undone without losing
            // the writes of others in the same round.
            if (sto_savepoint(h, 0) != STO_OK) {
                std::fprintf(stderr, "corvdbd: savepoint on %s failed: %s\n", cn->file->path.c_str(), sto_errmsg(h));
                eng_reply_code(c, ST_OS_FAILED, 5);
                return W_ANSWERED;
            }
        }
        if (tx) {
            cn->started = true;
            // Recorded so that a later rollback can tell whether this connection's whole
            // transaction lies above the target level.
            cn->start_level = ss->level;
            cn->file->writer = ss->id;
        }
    }
    if (cn->started && sto_savepoint(cn->h, 0) != STO_OK) {
        std::fprintf(stderr, "corvdbd: savepoint on %s failed: %s\n", cn->file->path.c_str(), sto_errmsg(cn->h));
        eng_reply_code(c, ST_OS_FAILED, 5);
        return W_ANSWERED;
    }
    return W_GO;
}

int eng_write_end(srv_ctx& c, srv_conn* cn, bool ok)
{
    int rc;
    sto_db* h = eng_handle(cn);
    // Inside a transaction or a batch only savepoint 0 is closed; the real commit comes from
    // tx_finish or srv_batch_end. A write outside both is committed right here.
    if (cn->started || s_batch_has(c.srv, cn->file)) {
        rc = ok ? sto_release(h, 0) : sto_rollback_to(h, 0);
    } else {
        rc = ok ? sto_commit(h) : sto_rollback(h);
        if (rc != STO_OK)
            sto_rollback(h);
    }
    if (rc != STO_OK) {
        std::fprintf(stderr, "corvdbd: %s on %s failed: %s\n", ok ? "commit" : "rollback",
                     cn->file->path.c_str(), sto_errmsg(h));
        return -1;
    }
    return 0;
}

// Follows who waits for whom, starting from w, and reports whether the chain leads back to sid.
// The set is passed in because the request is not parked yet and its waits are not stored in the
// session.
bool eng_deadlock(srv_server* s, int sid, const std::set<int>& w)
{
    std::set<int> seen;
    std::vector<int> todo(w.begin(), w.end());
    while (!todo.empty()) {
        int x = todo.back();
        todo.pop_back();
        if (x == sid)
            return true;
        // Visiting a session once keeps the walk finite even when others form a cycle without sid.
        if (!seen.insert(x).second)
            continue;
        auto it = s->sessions.find(x);
        if (it != s->sessions.end() && it->second->parked)
            todo.insert(todo.end(), it->second->waits_for.begin(), it->second->waits_for.end());
    }
    return false;
}

// ---- public interface --------------------------------------------------------

std::string srv_db_path(const std::string& datadir, const std::string& name)
{
    // Accepts 1 to 64 letters, digits, '_' and '-'. With no dot or slash allowed, the path stays
    // directly inside the data directory: "Sales" under "/data" gives "/data/sales.corvdb". An
    // empty result means a bad name.
    if (name.empty() || name.size() > 64)
        return std::string();
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-')
            return std::string();
    return datadir + "/" + lower(name) + ".corvdb";
}

std::string srv_db_location(const std::string& datadir, const std::string& storage, const std::string& name)
{
    std::string path = srv_db_path(datadir, name);
    if (path.empty())
        return path;
    // The database's own .storage file comes first, then the server-wide storage setting, then a
    // plain file. A .storage file with no setting in it counts as absent, but one naming something
    // other than PostgreSQL yields an empty location, and the open fails.
    std::ifstream in(datadir + "/" + lower(name) + ".storage");
    std::string conninfo;
    if (setting_line(in, &conninfo)) {
        if (!sto_is_pg(conninfo)) {
            std::fprintf(stderr, "corvdbd: %s.storage names no PostgreSQL database\n", lower(name).c_str());
            return std::string();
        }
        return sto_pg_location(conninfo, lower(name));
    }
    if (!storage.empty())
        return sto_pg_location(storage, lower(name));
    return path;
}

// The caller owns the result and gives it back with srv_free. The reply function gets ctx with
// every frame, so ctx must outlive the server.
srv_server* srv_new(const srv_config& cfg, srv_reply_fn reply, void* ctx)
{
    srv_server* s = new srv_server;
    s->cfg = cfg;
    s->reply = reply;
    s->reply_ctx = ctx;
    s->out = Buffer_New();
    return s;
}

void srv_free(srv_server* s)
{
    if (!s)
        return;
    // The ids are collected first because ending a session erases it from the map. The buffer is
    // freed last, since ending one session can wake others, whose replies are built in it.
    std::vector<int> ids;
    for (auto& [sid, ss] : s->sessions)
        ids.push_back(sid);
    for (int sid : ids)
        srv_session_end(s, sid);
    Buffer_Free(s->out);
    delete s;
}

int srv_session_new(srv_server* s)
{
    auto ss = std::make_unique<srv_session>();
    // Id 0 is never given out: a writer of 0 means that the lock is free, and a wait for 0 means a
    // session of another server.
    while (s->next_sid == 0 || s->sessions.count(s->next_sid))
        s->next_sid++;
    ss->id = s->next_sid++;
    int id = ss->id;
    s->sessions[id] = std::move(ss);
    return id;
}

void srv_session_end(srv_server* s, int sid)
{
    auto it = s->sessions.find(sid);
    if (it == s->sessions.end())
        return;
    srv_session* ss = it->second.get();
    // Clearing this first keeps wake from running the request of a session that is going away. The
    // rollback follows, then the opens close, and only after the session has left the map do
    // others get their turn.
    ss->parked = false;
    tx_finish(s, ss, false);
    std::vector<int> dbids;
    for (auto& [dbid, op] : ss->opens)
        dbids.push_back(dbid);
    for (int dbid : dbids)
        close_open(s, ss, dbid);
    for (auto& [name, f] : s->files)
        lck_release(*f, sid, 0);
    conns_tidy(s, ss);
    log_line(s, 1, "session %d: ended", sid);
    s->sessions.erase(it);
    // Files that only this session kept.
    std::vector<srv_dbfile*> idle;
    for (auto& [name, f] : s->files)
        if (f->opens.empty() && f->locks.empty() && f->writer == 0 && !in_batch(s, f.get()))
            idle.push_back(f.get());
    for (srv_dbfile* f : idle) {
        bool used = false;
        // A file that some session's connection still points to must stay, or that pointer would
        // dangle.
        for (auto& [id2, s2] : s->sessions)
            for (auto& cp : s2->conns)
                used = used || cp->file == f;
        if (!used)
            s->files.erase(f->name);
    }
    wake(s);
}

// A parked request that waits for no session of this server (or for
// session 0, a session of another server) waits outside.
bool eng_waits_outside(srv_server* s)
{
    for (auto& [sid, ss] : s->sessions)
        if (ss->parked && (ss->waits_for.empty() || ss->waits_for.count(0)))
            return true;
    return false;
}

// When this is true, no event inside this server will free the waiting request, so the caller has
// to try again with srv_retry_parked.
bool srv_retry_soon(srv_server* s) { return eng_waits_outside(s); }

bool srv_session_parked(srv_server* s, int sid)
{
    auto it = s->sessions.find(sid);
    return it != s->sessions.end() && it->second->parked;
}

static srv_session* session_of(srv_server* s, int sid)
{
    auto it = s->sessions.find(sid);
    return it == s->sessions.end() ? nullptr : it->second.get();
}

// The limit grows in steps: smallest before the hello, then one for the logon, and the full frame
// size once logged on. A failed later logon brings it back down. An unknown session gets the
// smallest.
uint32_t srv_session_frame_limit(srv_server* s, int sid)
{
    srv_session* ss = session_of(s, sid);
    if (!ss || !ss->hello_done)
        return SRV_HELLO_FRAME;
    return ss->logged_on ? static_cast<uint32_t>(REQ_MAX_FRAME) : static_cast<uint32_t>(SRV_LOGON_FRAME);
}

bool srv_session_logged_on(srv_server* s, int sid)
{
    srv_session* ss = session_of(s, sid);
    return ss && ss->logged_on;
}

int srv_session_logon_failures(srv_server* s, int sid)
{
    srv_session* ss = session_of(s, sid);
    return ss ? ss->logon_failures : 0;
}

// Must not be called for a session that is parked, as the new request would take the place of the
// one waiting; srv_session_parked tells.
void srv_handle(srv_server* s, int sid, const uint8_t* p, uint32_t n)
{
    auto it = s->sessions.find(sid);
    if (it == s->sessions.end())
        return;
    srv_session* ss = it->second.get();
    if (!ss->hello_done) {
        do_hello(s, ss, p, n);
        return;
    }
    run_request(s, ss, std::string(reinterpret_cast<const char*>(p), n));
    // Waiting requests run only after this one is finished, because they share its output buffer.
    if (s->wake_again)
        wake(s);
}

// Until srv_batch_end, writes outside transactions share one storage transaction per database, and
// all replies sent through send_reply are held.
void srv_batch_begin(srv_server* s)
{
    s->batching = true;
}

void srv_batch_end(srv_server* s)
{
    bool failed = false;
    for (srv_dbfile* f : s->batch_files) {
        if (sto_commit(f->shared) != STO_OK) {
            std::fprintf(stderr, "corvdbd: commit of %s failed: %s\n", f->path.c_str(), sto_errmsg(f->shared));
            sto_rollback(f->shared);
            failed = true;
        }
    }
    bool wrote = !s->batch_files.empty();
    std::vector<srv_dbfile*> files;
    // The list is emptied and batching switched off before the files are released and the replies
    // sent; file_release would otherwise keep the files, and later replies would be held again.
    files.swap(s->batch_files);
    s->batching = false;
    for (srv_dbfile* f : files) {
        bool used = false;
        for (auto& [sid, ss] : s->sessions)
            for (auto& cp : ss->conns)
                used = used || cp->file == f;
        if (!used)
            file_release(s, f);
    }
    std::vector<srv_server::held_reply> held;
    held.swap(s->held);
    for (srv_server::held_reply& h : held) {
        // One failed commit replaces all held answers, even those for databases that did commit or
        // for requests that only read.
        if (failed && wrote) {
            // The changes of this round are lost: no answer of it may
            // stand, so every session of the round ends.
            req_reply_fail(s->out, 0, "server storage failure");
            Buffer_SetLength(s->out);
            h.frames.assign(reinterpret_cast<const char*>(Buffer_SendData(s->out)), Buffer_SendSize(s->out));
            h.end = true;
        }
        s->reply(s->reply_ctx, h.sid, h.frames, h.end);
    }
    // Requests that found the write lock taken by the round go on now.
    if (wrote)
        srv_retry_parked(s);
}

// Runs all parked requests, oldest first, even if no lock was freed here. That is what requests
// waiting for another server depend on.
void srv_retry_parked(srv_server* s)
{
    s->wake_again = false;
    wake(s);
}
