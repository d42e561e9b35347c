// corvdbd: the database server of corvcore, and its schema tool.
#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "netloop.h"
#include "schema.h"
#include "storage.h"

namespace {

// Used when no port is given and the system's service list has no corvdb entry. The usage text
// spells the number out as well, so change both together.
enum { DEFAULT_PORT = 6102 };

// Goes to standard output for -h and to standard error, with exit status 2, for a wrong command
// line.
const char usage[] =
    "usage: corvdbd [-d DIR] [-p PORT] [--storage CONNINFO] [--listen ADDR] [--port-file FILE] [-v]\n"
    "       corvdbd create [-d DIR] [--storage CONNINFO] SCHEMA-FILE\n"
    "       corvdbd check SCHEMA-FILE\n"
    "       corvdbd passwd [-d DIR] USER     (the password is read from standard input)\n"
    "  -d, --data DIR     data directory (default $XDG_DATA_HOME/corvdbd or ~/.local/share/corvdbd)\n"
    "  -p, --port PORT    TCP port, 0 for any free one (default: service corvdb, else 6102)\n"
    "  --storage CONNINFO keep the databases in PostgreSQL (postgresql://user@host/dbname,\n"
    "                     or libpq keyword=value pairs), not in files; DIR/NAME.storage\n"
    "                     may name the connection of one database\n"
    "  --listen ADDR      IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port-file FILE   write the port in use to FILE\n"
    "  --stall-seconds N  end a session that stops in the middle of a request (default 120)\n"
    "  --logon-seconds N  end a connection that has not logged on within N seconds (default 30)\n"
    "  --idle-seconds N   end a logged-on session that sends nothing for N seconds\n"
    "                     (default 0: never)\n"
    "  --keepalive-seconds N  TCP keep-alive after N idle seconds, so that sessions of\n"
    "                     peers that are gone end (default 300, 0: off)\n"
    "  --max-sessions N   sessions in all (default 4096)\n"
    "  --max-sessions-per-address N  sessions from one client address (default 512)\n"
    "  --max-logon-failures N  end a connection after N failed logons (default 3); each\n"
    "                     failed logon of an address is answered later than the one before\n"
    "  --no-scans         do not offer server scans (clients read record by record)\n"
    "  -v                 log sessions (twice: every request) on the standard error stream\n";

// An empty variable counts as unset. With neither variable set, the path starts at the current
// directory: "./.local/share/corvdbd".
std::string default_datadir()
{
    const char* x = std::getenv("XDG_DATA_HOME");
    if (x && *x)
        return std::string(x) + "/corvdbd";
    const char* h = std::getenv("HOME");
    return std::string(h && *h ? h : ".") + "/.local/share/corvdbd";
}

// mkdir -p with mode 0700 for what it makes.
bool make_dirs(const std::string& dir)
{
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    // getline yields an empty first part for an absolute path, and the loop skips empty parts, so
    // the leading slash has to be put in beforehand. "/a//b" then makes "/a/" and "/a/b/".
    if (!dir.empty() && dir[0] == '/')
        cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += part;
        cur += '/';
        // A directory that is already there is no failure and keeps the mode it has.
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "corvdbd: cannot make %s: %s\n", cur.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool read_file(const std::string& path, std::string* text)
{
    // Binary mode hands the bytes on unchanged, and cmd_create passes this same text on to
    // sto_create.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "corvdbd: cannot read %s\n", path.c_str());
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

// Returns the exit status, 0 or 1, after printing the reason for a failure. The parsed schema and
// its source text both go back to the caller, since cmd_create needs the two together.
int cmd_check(const std::string& file, sch_schema* s, std::string* text)
{
    if (!read_file(file, text))
        return 1;
    std::string err;
    if (!sch_parse(*text, file, s, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    return 0;
}

int cmd_create(const std::string& datadir, const std::string& storage, const std::string& file)
{
    sch_schema s;
    std::string text;
    // The schema is parsed before the data directory is made, so a faulty one leaves nothing
    // behind on disk.
    if (cmd_check(file, &s, &text))
        return 1;
    if (!make_dirs(datadir))
        return 1;
    std::string where = srv_db_location(datadir, storage, s.dbname);
    // An empty location means the schema's database name cannot be used as the name of a stored
    // database.
    if (where.empty()) {
        std::fprintf(stderr, "%s: database name %s cannot name a database\n", file.c_str(), s.dbname.c_str());
        return 1;
    }
    std::string err;
    if (!sto_create(where, text, s, &err)) {
        std::fprintf(stderr, "corvdbd: %s\n", err.c_str());
        return 1;
    }
    std::printf("corvdbd: created %s (%zu sets) in %s\n", s.dbname.c_str(), s.sets.size(), sto_shown(where).c_str());
    return 0;
}

// Sets a user's password in the users file (mode 0600), keeping the other
// lines.
int cmd_passwd(const std::string& datadir, const std::string& user)
{
    // In the users file the first ':' ends the name and a line end closes the entry, so a name
    // holding either would be read back as something else.
    if (user.empty() || user.find_first_of(":\n\r") != std::string::npos) {
        std::fprintf(stderr, "corvdbd: a user name holds no ':' and no line end\n");
        return 1;
    }
    std::string pw;
    if (!std::getline(std::cin, pw)) {
        std::fprintf(stderr, "corvdbd: no password on standard input\n");
        return 1;
    }
    // getline takes off the line feed only; input with CR LF line ends would otherwise leave a
    // carriage return as part of the password.
    if (!pw.empty() && pw.back() == '\r')
        pw.pop_back();
    if (pw.size() > 255) {
        std::fprintf(stderr, "corvdbd: a password has at most 255 characters\n");
        return 1;
    }
    if (!make_dirs(datadir))
        return 1;
    std::string path = datadir + "/users";
    std::string old, out;
    std::ifstream in(path);
    std::string line;
    // The comparison includes the ':', so setting the password of "bob" drops the line "bob:..."
    // but keeps "bobby:...". When the file does not exist yet, the loop ends at once and the new
    // entry becomes the only one.
    while (std::getline(in, line))
        if (line.compare(0, user.size() + 1, user + ":") != 0)
            out += line + "\n";
    out += user + ":" + pw + "\n";
    // The new content goes to a file beside the old one and takes its name only when complete, so
    // a reader finds either the old users file or the new one, never half of it.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The order matters: the data is forced to disk before the rename, and the first step that
    // fails stops the rest, leaving the existing users file as it was.
    if (fd < 0 || write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()) || fsync(fd) != 0 ||
        close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "corvdbd: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::fill(out.begin(), out.end(), '\xff');
    std::fill(pw.begin(), pw.end(), '\xff');
    return 0;
}

}  // namespace

// Exit status 2 stands for a wrong command line and 1 for a command that failed. Without a
// subcommand the process becomes the server.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string cmd;
    // A subcommand counts only as the very first argument. In "corvdbd -d DIR create FILE" the
    // word "create" lands in rest and is refused as unexpected.
    if (!args.empty() && (args[0] == "create" || args[0] == "check" || args[0] == "passwd")) {
        cmd = args[0];
        args.erase(args.begin());
    }
    net_config net;
    srv_config cfg;
    cfg.datadir = default_datadir();
    // Marks the port as not given; 0 cannot serve for that, because it asks for any free port.
    net.port = -1;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. The reference a stays on the option's own name, which the messages after a call
        // still use.
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "corvdbd: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            *v = args[++i];
        };
        std::string v;
        if (a == "-d" || a == "--data") {
            value(&cfg.datadir);
        } else if (a == "-p" || a == "--port") {
            value(&v);
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            // *end must be the terminating zero, so "80x" is refused rather than read as 80.
            if (v.empty() || *end || p < 0 || p > 65535) {
                std::fprintf(stderr, "corvdbd: bad port %s\n", v.c_str());
                return 2;
            }
            net.port = static_cast<int>(p);
        } else if (a == "--storage") {
            value(&cfg.storage);
            // Checked at once, so that a file path given by mistake ends the start here and is not
            // taken for a place to store databases.
            if (!sto_is_pg(cfg.storage)) {
                std::fprintf(stderr, "corvdbd: --storage takes a PostgreSQL connection string\n");
                return 2;
            }
        } else if (a == "--listen") {
            value(&net.address);
        } else if (a == "--port-file") {
            value(&net.port_file);
        } else if (a == "--no-scans") {
            cfg.no_scans = true;
        } else if (a == "--stall-seconds") {
            value(&v);
            net.stall_seconds = std::atoi(v.c_str());
            // atoi gives 0 for a word that is no number, which this check turns away too.
            if (net.stall_seconds < 1) {
                std::fprintf(stderr, "corvdbd: bad --stall-seconds %s\n", v.c_str());
                return 2;
            }
        } else if (a == "--logon-seconds" || a == "--idle-seconds" || a == "--keepalive-seconds" ||
                   a == "--max-sessions" || a == "--max-sessions-per-address" || a == "--max-logon-failures") {
            value(&v);
            char* end = nullptr;
            long x = std::strtol(v.c_str(), &end, 10);
            bool zero_ok = a == "--idle-seconds" || a == "--keepalive-seconds";
            // Zero is accepted just for the two options where it switches something off; for the
            // limits it would let nobody in. The upper bound keeps the value within an int for the
            // cast below.
            if (v.empty() || *end || x < (zero_ok ? 0 : 1) || x > 100000000) {
                std::fprintf(stderr, "corvdbd: bad %s %s\n", a.c_str(), v.c_str());
                return 2;
            }
            int n = static_cast<int>(x);
            if (a == "--logon-seconds")
                net.logon_seconds = n;
            else if (a == "--idle-seconds")
                net.idle_seconds = n;
            else if (a == "--keepalive-seconds")
                net.keepalive_seconds = n;
            else if (a == "--max-sessions")
                net.max_sessions = n;
            else if (a == "--max-sessions-per-address")
                net.max_per_address = n;
            else
                net.max_logon_failures = n;
        } else if (a == "-v") {
            cfg.verbose++;
        } else if (a == "-vv") {
            cfg.verbose += 2;
        } else if (a == "-h" || a == "--help") {
            // Help ends the program as soon as it is reached, whatever arguments follow.
            std::fputs(usage, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "corvdbd: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        } else {
            rest.push_back(a);
        }
    }
    // Checking reads only the schema file; neither the data directory nor the storage is touched.
    if (cmd == "check") {
        if (rest.size() != 1) {
            std::fputs(usage, stderr);
            return 2;
        }
        sch_schema s;
        std::string text;
        int rc = cmd_check(rest[0], &s, &text);
        if (rc == 0)
            std::printf("corvdbd: %s: database %s, %zu items, %zu sets\n", rest[0].c_str(), s.dbname.c_str(),
                        s.items.size(), s.sets.size());
        return rc;
    }
    if (cmd == "create") {
        if (rest.size() != 1) {
            std::fputs(usage, stderr);
            return 2;
        }
        return cmd_create(cfg.datadir, cfg.storage, rest[0]);
    }
    if (cmd == "passwd") {
        if (rest.size() != 1) {
            std::fputs(usage, stderr);
            return 2;
        }
        // The users file is kept in the data directory even when --storage is given, so that
        // option has no effect here.
        return cmd_passwd(cfg.datadir, rest[0]);
    }
    if (!rest.empty()) {
        std::fprintf(stderr, "corvdbd: unexpected argument %s\n%s", rest[0].c_str(), usage);
        return 2;
    }
    if (net.port < 0) {
        // The service entry holds the port in network byte order, hence ntohs.
        servent* se = getservbyname("corvdb", "tcp");
        net.port = se ? ntohs(static_cast<uint16_t>(se->s_port)) : static_cast<int>(DEFAULT_PORT);
    }
    // The directory is made for PostgreSQL storage as well, since the users file is kept there.
    if (!make_dirs(cfg.datadir))
        return 1;
    // The result of net_serve becomes the exit status of the process.
    return net_serve(net, cfg);
}
