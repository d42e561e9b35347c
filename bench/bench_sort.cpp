// SORT BY of a workfile of 10,000 records on two keys (a text key
// ascending, a number descending), through the real corvcore against a
// scratch corvdbd on a loopback port.
//
// One corvcore run fills the set, FINDs ALL into a workfile and then sorts
// it again and again, the two key orders taking turns so that every sort
// moves the records; it prints the milliseconds of each SORT BY (CLOCK),
// which are reported as the iteration times.
//
// The binaries come from CORVCORE and CORVDBD, else from the stage
// directory beside the build (../stage/bin relative to this executable).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int records = 10000;
constexpr int sorts = 20;

std::string stage_bin(const char* env, const char* name)
{
    if (const char* p = std::getenv(env))
        return p;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return name;
    exe[n] = 0;
    std::string d(exe);
    d = d.substr(0, d.rfind('/'));
    return d + "/../stage/bin/" + name;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The milliseconds of each sort, measured once; empty on failure.
const std::vector<double>& sort_times()
{
    static std::vector<double> times;
    static bool done = false;
    if (done)
        return times;
    done = true;
    char tmpl[] = "/tmp/bench_sort.XXXXXX";
    if (!mkdtemp(tmpl))
        return times;
    std::string dir = tmpl;
    std::string dbd = stage_bin("CORVDBD", "corvdbd"), corv = stage_bin("CORVCORE", "corvcore");
    std::ofstream(dir + "/bench.schema") << "DATABASE BENCH\nITEMS\n  K I 4\n  PART X 8\n  QTY I 2\nSETS\n"
                                            "  MASTER M\n    KEY K\n    ITEMS K, PART, QTY\n";
    if (run("'" + dbd + "' create -d '" + dir + "/data' '" + dir + "/bench.schema' >/dev/null 2>&1") != 0 ||
        run("echo pw | '" + dbd + "' passwd -d '" + dir + "/data' bench >/dev/null 2>&1") != 0)
        return times;
    std::string portfile = dir + "/port";
    pid_t pid = fork();
    if (pid == 0) {
        std::string data = dir + "/data";
        execl(dbd.c_str(), dbd.c_str(), "-d", data.c_str(), "-p", "0", "--port-file", portfile.c_str(),
              (char*)nullptr);
        _exit(127);
    }
    std::string port;
    for (int i = 0; i < 400 && port.empty(); i++) {
        usleep(25000);
        std::ifstream in(portfile);
        std::getline(in, port);
    }
    std::ostringstream prog;
    prog << "PRINTER IS STDOUT\n"
            "10 INTEGER S(9),Qty\n"
            "20 DIM B$[20],R$[64],Part$[8]\n"
            "30 DINTEGER K\n"
            "40 B$=\"  /BENCH\"\n"
            "50 DBOPEN (B$,\"\",1,S(*))\n"
            "60 DBASE IS B$\n"
            "70 IN DATA SET \"M\" USE ALL\n"
            "80 DBBEGIN (\"fill\",1,S(*))\n"
            "90 FOR I=1 TO "
         << records
         << "\n"
            "100 K=I\n"
            "110 Part$=\"P\"&VAL$((I*7919) MOD 997)\n"
            "120 Qty=(I*31) MOD 1000\n"
            "130 DBPUT (B$,\"M\",1,S(*),\"@\",R$)\n"
            "140 NEXT I\n"
            "150 DBCOMMIT (1,S(*))\n"
            "160 CREATE \"WF\",0\n"
            "170 ASSIGN #1 TO \"WF\";EXCLUSIVE\n"
            "180 WORKFILE IS #1;THREAD IS \"M\"\n"
            "190 FIND ALL\n"
            "200 FOR I=1 TO "
         << sorts / 2
         << "\n"
            "210 T=CLOCK\n"
            "220 SORT BY Part$,Qty DES\n"
            "230 PRINT \"ms\";CLOCK-T;WFLEN(1)\n"
            "240 T=CLOCK\n"
            "250 SORT BY Qty,Part$\n"
            "260 PRINT \"ms\";CLOCK-T;WFLEN(1)\n"
            "270 NEXT I\n"
            "280 END\n"
            "RUN\n"
            "QQUIT\n";
    std::ofstream(dir + "/prog.txt") << prog.str();
    if (!port.empty()) {
        std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' KV_DBSERVER=127.0.0.1:" + port +
                          " KV_DBUSER=bench KV_DBPASSWORD=pw '" + corv + "' -q < prog.txt 2>/dev/null";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, p)) {
                double ms;
                int n;
                if (std::sscanf(line, "ms %lf %d", &ms, &n) == 2 && n == records)
                    times.push_back(ms);
            }
            pclose(p);
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    run("rm -rf '" + dir + "'");
    if ((int)times.size() != sorts)
        times.clear();
    return times;
}

void BM_SortBy10k(benchmark::State& state)
{
    const std::vector<double>& t = sort_times();
    if (t.empty()) {
        state.SkipWithError("corvcore or corvdbd did not run the sorts");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        state.SetIterationTime(t[i++ % t.size()] / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_SortBy10k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(sorts);

}  // namespace
BENCHMARK_MAIN();
