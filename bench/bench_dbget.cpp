// Serial DBGET through the client library against a scratch corvdbd on a
// loopback port: 100,000 records of a master set read one call at a time
// (the read-ahead cache turns runs into bulk reads), beside the rate at
// which the server answers bare bulk reads of full blocks.
//
// The server comes from CORVDBD, else from the stage directory beside the
// build (../stage/bin/corvdbd relative to this executable).
#include "idbapi.h"
#include "idbctx.h"

#include "client.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Compares reading records through the client library with asking the server for whole blocks
// directly. Both benchmarks call start, which on first use creates a scratch database, launches
// the server, connects and fills the set; later calls reuse that connection. The server object is
// static, so its destructor stops the server and deletes the directory at process exit. This
// constant sets both the number of records written and the number a serial pass must find.
constexpr int records = 100000;

struct server {
    pid_t pid = -1;
    std::string dir;
    int dbid = -1;
    ~server()
    {
        if (pid > 0) {
            // The server is stopped and waited for before its directory goes, so it cannot still
            // be writing there.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

std::string corvdbd_path()
{
    if (const char* p = std::getenv("CORVDBD"))
        return p;
    char exe[4096];
    // readlink does not terminate its result, so one byte is kept back for the zero added below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "corvdbd";
    exe[n] = 0;
    std::string d(exe);
    // Cuts the executable's own name: /x/build/bench_dbget leads to /x/build/../stage/bin/corvdbd.
    d = d.substr(0, d.rfind('/'));
    return d + "/../stage/bin/corvdbd";
}

int run(const std::string& cmd)
{
    return std::system(cmd.c_str());
}

server* start()
{
    static server s;
    // An open database means the set-up is complete, so the second benchmark skips it.
    if (s.dbid > 0)
        return &s;
    char tmpl[] = "/tmp/bench_dbget.XXXXXX";
    if (!mkdtemp(tmpl))
        return nullptr;
    s.dir = tmpl;
    std::string dbd = corvdbd_path();
    std::ofstream(s.dir + "/bench.schema") << "DATABASE BENCH\nITEMS\n  K I 4\n  NAME X 20\n  AMOUNT P 6\n"
                                              "  QTY I 2\nSETS\n  MASTER M\n    KEY K\n    ITEMS K, NAME, AMOUNT, QTY\n";
    if (run("'" + dbd + "' create -d '" + s.dir + "/data' '" + s.dir + "/bench.schema' >/dev/null 2>&1") != 0 ||
        run("echo pw | '" + dbd + "' passwd -d '" + s.dir + "/data' bench >/dev/null 2>&1") != 0)
        return nullptr;
    std::string portfile = s.dir + "/port";
    s.pid = fork();
    if (s.pid == 0) {
        std::string data = s.dir + "/data";
        execl(dbd.c_str(), dbd.c_str(), "-d", data.c_str(), "-p", "0", "--port-file", portfile.c_str(), (char*)nullptr);
        // Reached only when execl fails. _exit skips the static destructors, which would otherwise
        // delete the parent's directory from the child.
        _exit(127);
    }
    std::string port;
    // The server was given port 0 and reports the port it got through the file. It has up to 400
    // waits of 25 ms, about 10 seconds, to do so.
    for (int i = 0; i < 400 && port.empty(); i++) {
        usleep(25000);
        std::ifstream in(portfile);
        std::getline(in, port);
    }
    if (port.empty())
        return nullptr;
    // The settings go into the environment before the client library is started and the database
    // opened.
    setenv("KV_DBSERVER", ("127.0.0.1:" + port).c_str(), 1);
    setenv("KV_DBUSER", "bench", 1);
    setenv("KV_DBPASSWORD", "pw", 1);
    idb_init(nullptr, nullptr, nullptr, nullptr);
    idb_status st{};
    s.dbid = idb_open("/BENCH", "", 1, st);
    if (s.dbid < 0)
        return nullptr;
    // The records: put in one transaction.
    uint8_t rec[32];
    idb_begin("fill", 1, st);
    for (int32_t k = 1; k <= records; k++) {
        std::memset(rec, ' ', sizeof rec);
        std::memcpy(rec, &k, 4);
        // Writes exactly 20 characters, 7 of text and 13 for the padded number. The closing zero
        // lands on byte 24, which the AMOUNT copy then overwrites, so this order matters.
        std::snprintf((char*)rec + 4, 21, "record %-13d", k);
        std::memcpy(rec + 24, "\x00\x00\x00\x00\x01\x2f", 6);
        // QTY gets the low byte of the key: record 300 stores 44.
        rec[30] = (uint8_t)k;
        rec[31] = 0;
        if (idb_put(s.dbid, "M               ", 1, st, "@", rec) != 0)
            return nullptr;
    }
    idb_commit(1, st);
    return &s;
}

void BM_DbgetSerial(benchmark::State& state)
{
    server* s = start();
    if (!s) {
        state.SkipWithError("no database server");
        return;
    }
    uint8_t rec[64];
    int64_t n = 0;
    for (auto _ : state) {
        idb_status st{};
        // Returns the set to its beginning; without it a second pass would start at the end and
        // find nothing.
        idb_close(s->dbid, "M               ", 3, st);
        int got = 0;
        while (idb_get(s->dbid, "M               ", 2, st, "@", rec, nullptr) == 0)
            got++;
        // The read loop stops on any nonzero result, so the end-of-set status and the full count
        // together tell a complete pass from a failure partway.
        if (st[0] != 11 || got != records) {
            state.SkipWithError("serial read did not see every record");
            return;
        }
        n += got;
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_DbgetSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bare bulk reads of full blocks, the records decoded but not served.
void BM_ServerBulk(benchmark::State& state)
{
    server* s = start();
    if (!s) {
        state.SkipWithError("no database server");
        return;
    }
    idb_context* c = idb__find_context(s->dbid);
    int64_t n = 0;
    for (auto _ : state) {
        // Each pass starts at record 0, and each reply supplies the position for the next request.
        int32_t recno = 0;
        for (;;) {
            idb_status st{};
            // The fields must be added in this order, between opening the request and exchanging
            // it, because the message is built up sequentially.
            Buffer* b = idb__request(c, 3, 21, "bench");
            Buffer_Put_int16(b, c->server_dbid);
            Buffer_Put_int16(b, 1);
            Buffer_Put_int8(b, 2);
            Buffer_Put_str(b, "@");
            Buffer_Put_int32(b, 100000);
            Buffer_Put_int32(b, recno);
            Buffer_Put_int32(b, IDB_CACHE_BLOCK);
            if (idb__exchange(c, st) != 0) {
                state.SkipWithError("bulk read failed");
                return;
            }
            // A nonzero status ends the pass; until then st[2] is the number of records in the
            // block and st[3] the place to continue from.
            if (st[0] != 0)
                break;
            n += st[2];
            recno = st[3];
        }
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_ServerBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
