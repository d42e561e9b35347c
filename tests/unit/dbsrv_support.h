// A database server for tests: a scratch data directory with a users file
// and databases made from schema texts, corvdbd started on a free loopback
// port (it writes the port to a file), stopped with SIGTERM (or killed) at
// the end. Other tests reuse it by including this header and linking like
// the test_dbsrv_* files (tests/CMakeLists.txt gives CORVDBD the path of the
// binary).
//
// With CORVDBD_TEST_PG naming the file that tools/pgscratch wrote, the
// server keeps its databases in that scratch PostgreSQL cluster instead:
// each harness gets a PostgreSQL database of its own, dropped at the end,
// so the same tests run against both back ends.
#pragma once

#include <libpq-fe.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// The scratch cluster of this run, or "" (the file back end).
inline std::string dbsrv_pg_conninfo()
{
    const char* f = std::getenv("CORVDBD_TEST_PG");
    if (!f || !*f)
        return std::string();
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("PGSCRATCH_CONNINFO=", 0) == 0) {
            std::string v = line.substr(19);
            if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    return std::string();
}

// Runs SQL text on a connection string; "" or the failure.
inline std::string dbsrv_pg_exec(const std::string& conninfo, const std::string& sql)
{
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
        err = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
            err = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    return err;
}

class dbsrv_harness {
public:
    // users: "name:password" lines for the users file; base: where the
    // scratch directory goes (/dev/shm for tests that need speed, not the
    // disk).
    explicit dbsrv_harness(const std::string& users = "test:secret\n", const std::string& base = "/tmp")
    {
        std::string t = base + "/corvdbd-test-XXXXXX";
        std::vector<char> tmpl(t.begin(), t.end());
        tmpl.push_back('\0');
        const char* d = mkdtemp(tmpl.data());
        dir_ = d ? d : "";
        admin_ = dbsrv_pg_conninfo();
        if (!admin_.empty() && !dir_.empty()) {
            pgdb_ = "corvtest_" + dir_.substr(dir_.rfind('-') + 1);
            for (char& ch : pgdb_)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string e = dbsrv_pg_exec(admin_, "CREATE DATABASE " + pgdb_);
            if (!e.empty())
                std::fprintf(stderr, "cannot create database %s: %s\n", pgdb_.c_str(), e.c_str());
            storage_ = admin_ + " dbname=" + pgdb_;
        }
        std::string path = dir_ + "/users";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            if (write(fd, users.data(), users.size()) < 0)
                users_ok_ = false;
            close(fd);
        }
    }
    ~dbsrv_harness()
    {
        stop();
        for (pid_t p : others_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!pgdb_.empty() && std::getenv("CORVDBD_KEEP") == nullptr)
            dbsrv_pg_exec(admin_, "DROP DATABASE IF EXISTS " + pgdb_ + " WITH (FORCE)");
        if (!dir_.empty() && std::getenv("CORVDBD_KEEP") == nullptr) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
        }
    }
    dbsrv_harness(const dbsrv_harness&) = delete;
    dbsrv_harness& operator=(const dbsrv_harness&) = delete;

    const std::string& dir() const { return dir_; }
    // The PostgreSQL connection string of the databases ("" on files).
    const std::string& storage() const { return storage_; }
    bool pg() const { return !storage_.empty(); }
    // SQL on the PostgreSQL database of the harness; "" or the failure.
    std::string sql(const std::string& text) const { return dbsrv_pg_exec(storage_, text); }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    pid_t pid() const { return pid_; }

    // Runs corvdbd with arguments, waits for it; its exit status, with its
    // standard error output in *err.
    int run(const std::vector<std::string>& args, std::string* err = nullptr, const std::string& in = "")
    {
        std::string errfile = dir_ + "/run.err", infile = dir_ + "/run.in";
        std::ofstream(infile) << in;
        std::string cmd = std::string(CORVDBD);
        for (const std::string& a : args)
            cmd += " '" + a + "'";
        cmd += " <'" + infile + "' >/dev/null 2>'" + errfile + "'";
        int rc = std::system(cmd.c_str());
        if (err) {
            std::ifstream f(errfile);
            std::stringstream ss;
            ss << f.rdbuf();
            *err = ss.str();
        }
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // Creates a database from a schema text; true on success.
    bool create(const std::string& schema, std::string* err = nullptr)
    {
        std::string file = dir_ + "/schema-" + std::to_string(++files_) + ".txt";
        std::ofstream(file) << schema;
        std::vector<std::string> args = {"create", "-d", dir_};
        if (pg()) {
            args.push_back("--storage");
            args.push_back(storage_);
        }
        args.push_back(file);
        return run(args, err) == 0;
    }

    // Starts the server; true once it listens.
    bool start(const std::vector<std::string>& extra = {})
    {
        std::string portfile = dir_ + "/port";
        pid_ = spawn(portfile, dir_ + "/server.log", extra);
        if (pid_ < 0)
            return false;
        bool died = false;
        port_ = wait_port(portfile, pid_, &died);
        if (died)
            pid_ = -1;
        return port_ > 0;
    }

    // Stops the server with SIGTERM (or SIGKILL when hard); its exit status
    // (-1 when it died of a signal).
    int stop(bool hard = false)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, hard ? SIGKILL : SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string log() const
    {
        std::ifstream f(dir_ + "/server.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    bool users_ok() const { return users_ok_; }

    // A second server on the same data directory and storage, on a port
    // of its own; its pid and port, or pid -1. Killed at the end.
    pid_t start_other(int* port, const std::vector<std::string>& extra = {})
    {
        std::string n = std::to_string(others_.size() + 2);
        std::string portfile = dir_ + "/port" + n;
        pid_t pid = spawn(portfile, dir_ + "/server" + n + ".log", extra);
        if (pid < 0)
            return -1;
        others_.push_back(pid);
        bool died = false;
        *port = wait_port(portfile, pid, &died);
        if (died)
            others_.pop_back();
        return *port > 0 ? pid : -1;
    }

private:
    // Spawns corvdbd on this directory and storage, on a free port that it
    // writes to portfile, its output going to log; its pid or -1.
    pid_t spawn(const std::string& portfile, const std::string& log, const std::vector<std::string>& extra)
    {
        unlink(portfile.c_str());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> args = {CORVDBD, "-d", dir_, "-p", "0", "--port-file", portfile};
        if (pg()) {
            args.push_back("--storage");
            args.push_back(storage_);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, CORVDBD, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }

    // The port a spawned server wrote, once it is there, or 0; a server
    // that exits before is reaped and *died set.
    int wait_port(const std::string& portfile, pid_t pid, bool* died)
    {
        // A guard, not a measure: a busy machine may take long to start it.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until;) {
            std::ifstream f(portfile);
            int p = 0;
            if (f >> p && p > 0)
                return p;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                *died = true;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    std::string dir_;
    std::string admin_, pgdb_, storage_;
    std::vector<pid_t> others_;
    pid_t pid_ = -1;
    int port_ = 0;
    int files_ = 0;
    bool users_ok_ = true;
};

// The schema the server tests share: a manual master, an automatic master
// and a detail set chained to both.
inline const char* dbsrv_shop_schema()
{
    return "DATABASE SHOP\n"
           "ITEMS\n"
           "  CUSTNO  I 4\n"
           "  NAME    X 20\n"
           "  CITY    U 12\n"
           "  PARTNO  X 8\n"
           "  ORDERNO I 4\n"
           "  AMOUNT  P 6\n"
           "  QTY     I 2\n"
           "SETS\n"
           "  MASTER CUSTOMERS\n"
           "    KEY CUSTNO\n"
           "    ITEMS CUSTNO, NAME, CITY\n"
           "  AUTOMATIC PARTS\n"
           "    KEY PARTNO\n"
           "  DETAIL ORDERS\n"
           "    ITEMS ORDERNO, CUSTNO, PARTNO, AMOUNT, QTY\n"
           "    PATH CUSTNO TO CUSTOMERS SORT ORDERNO\n"
           "    PATH PARTNO TO PARTS\n";
}
