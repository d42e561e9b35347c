// The database server on its two storage back ends in one run: single
// requests of one client (put, get serial, get chained, find, get keyed)
// on SQLite and on PostgreSQL side by side, then 2 and 4 corvdbd processes
// on one PostgreSQL database under 50 concurrent clients (one SQLite
// server under the same load beside them): throughput and the 50th and
// 99th percentile of the request latency.
//
//   build/bench/bench_dbsrv_pg
//   build/bench/bench_dbsrv_pg --benchmark_filter=Single
//
// It starts a scratch PostgreSQL cluster of its own (tools/pgscratch) and
// stops it at the end; the SQLite data goes to /dev/shm.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "../tests/unit/dbsrv_support.h"
#include "../tests/unit/dbsrv_wire.h"
#include "dbsrv_load.h"

namespace {

enum { CUSTOMERS = 1, ORDERS = 3, I_CUSTNO = 1, CUST_LEN = 36, ORDER_LEN = 24 };
enum { FILL_CUSTOMERS = 500, ORDERS_EACH = 8 };

std::string g_pgenv;  // the env file of the scratch cluster, "" when none


// A harness on the chosen back end (the harness picks PostgreSQL when
// CORVDBD_TEST_PG names a cluster).
std::unique_ptr<dbsrv_harness> harness(bool pg)
{
    if (pg)
        setenv("CORVDBD_TEST_PG", g_pgenv.c_str(), 1);
    else
        unsetenv("CORVDBD_TEST_PG");
    return std::make_unique<dbsrv_harness>("test:secret\n", "/dev/shm");
}

// A started server with customers and their orders put; false when
// something failed (the state is then skipped).
bool filled(benchmark::State& state, bool pg, std::unique_ptr<dbsrv_harness>* h, wire_client* c, int* db)
{
    if (pg && g_pgenv.empty()) {
        state.SkipWithError("no PostgreSQL cluster");
        return false;
    }
    *h = harness(pg);
    if (!(*h)->create(dbsrv_shop_schema()) || !(*h)->start() || !c->connect((*h)->port()) ||
        c->open("shop", 1, db) != 0) {
        state.SkipWithError("cannot start corvdbd");
        return false;
    }
    int n = 0;
    for (int cust = 1; cust <= FILL_CUSTOMERS; cust++) {
        if (c->put(*db, CUSTOMERS, shop_customer(cust)) != 0) {
            state.SkipWithError("fill failed");
            return false;
        }
        for (int k = 0; k < ORDERS_EACH; k++)
            if (c->put(*db, ORDERS, load_order(++n, cust)) != 0) {
                state.SkipWithError("fill failed");
                return false;
            }
    }
    return true;
}

enum op { PUT, GET_SERIAL, GET_CHAINED, FIND, GET_KEYED };

void single(benchmark::State& state, op what, bool pg)
{
    std::unique_ptr<dbsrv_harness> h;
    wire_client c;
    int db = 0;
    if (!filled(state, pg, &h, &c, &db))
        return;
    std::string rec;
    int n = 0, failures = 0;
    if (what == GET_CHAINED && c.find(db, ORDERS, I_CUSTNO, le32(1)) != 0)
        failures++;
    for (auto _ : state) {
        int rc = 0;
        n++;
        int cust = 1 + n % FILL_CUSTOMERS;
        switch (what) {
        case PUT: rc = c.put(db, CUSTOMERS, shop_customer(FILL_CUSTOMERS + n)); break;
        case GET_SERIAL:
            rc = c.get(db, CUSTOMERS, 2, CUST_LEN, &rec);
            if (rc == 11)
                rc = c.close_db(db, 3, CUSTOMERS);
            break;
        case GET_CHAINED:
            rc = c.get(db, ORDERS, 5, ORDER_LEN, &rec);
            if (rc == 15)
                rc = c.find(db, ORDERS, I_CUSTNO, le32(cust));
            break;
        case FIND: rc = c.find(db, ORDERS, I_CUSTNO, le32(cust)); break;
        case GET_KEYED: rc = c.get(db, CUSTOMERS, 7, CUST_LEN, &rec, 0, le32(cust)); break;
        }
        if (rc != 0)
            failures++;
    }
    if (failures)
        state.SkipWithError("requests failed");
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// Clients spread over `servers` corvdbd processes on one database, each
// doing rounds of: put a customer, put its order, get it by key, find its
// chain.
void shared_load(benchmark::State& state, bool pg, int servers)
{
    enum { CLIENTS = 50, REQUESTS = 400 };
    if (pg && g_pgenv.empty()) {
        state.SkipWithError("no PostgreSQL cluster");
        return;
    }
    for (auto _ : state) {
        auto h = harness(pg);
        if (!h->create(dbsrv_shop_schema()) || !h->start()) {
            state.SkipWithError("cannot start corvdbd");
            return;
        }
        std::vector<int> ports = {h->port()};
        for (int i = 1; i < servers; i++) {
            int p = 0;
            if (h->start_other(&p) <= 0) {
                state.SkipWithError("cannot start another corvdbd");
                return;
            }
            ports.push_back(p);
        }
        std::vector<std::unique_ptr<wire_client>> cl;
        std::vector<int> dbs;
        if (!load_connect(ports, CLIENTS, &cl, &dbs)) {
            state.SkipWithError("cannot connect");
            return;
        }
        int failures = 0;
        std::vector<double> all;
        double secs = load_run(cl, dbs, REQUESTS, &failures, &all);
        if (failures)
            state.SkipWithError("requests failed");
        state.counters["requests_per_s"] = CLIENTS * REQUESTS / secs;
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[all.size() * 99 / 100];
        state.SetIterationTime(secs);
    }
}

void BM_Single_Put_SQLite(benchmark::State& s) { single(s, PUT, false); }
void BM_Single_Put_PostgreSQL(benchmark::State& s) { single(s, PUT, true); }
void BM_Single_GetSerial_SQLite(benchmark::State& s) { single(s, GET_SERIAL, false); }
void BM_Single_GetSerial_PostgreSQL(benchmark::State& s) { single(s, GET_SERIAL, true); }
void BM_Single_GetChained_SQLite(benchmark::State& s) { single(s, GET_CHAINED, false); }
void BM_Single_GetChained_PostgreSQL(benchmark::State& s) { single(s, GET_CHAINED, true); }
void BM_Single_Find_SQLite(benchmark::State& s) { single(s, FIND, false); }
void BM_Single_Find_PostgreSQL(benchmark::State& s) { single(s, FIND, true); }
void BM_Single_GetKeyed_SQLite(benchmark::State& s) { single(s, GET_KEYED, false); }
void BM_Single_GetKeyed_PostgreSQL(benchmark::State& s) { single(s, GET_KEYED, true); }

void BM_Clients50_1Server_SQLite(benchmark::State& s) { shared_load(s, false, 1); }
void BM_Clients50_1Server_PostgreSQL(benchmark::State& s) { shared_load(s, true, 1); }
void BM_Clients50_2Servers_PostgreSQL(benchmark::State& s) { shared_load(s, true, 2); }
void BM_Clients50_4Servers_PostgreSQL(benchmark::State& s) { shared_load(s, true, 4); }

#define SINGLE(f) BENCHMARK(f)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond)
SINGLE(BM_Single_Put_SQLite);
SINGLE(BM_Single_Put_PostgreSQL);
SINGLE(BM_Single_GetSerial_SQLite);
SINGLE(BM_Single_GetSerial_PostgreSQL);
SINGLE(BM_Single_GetChained_SQLite);
SINGLE(BM_Single_GetChained_PostgreSQL);
SINGLE(BM_Single_Find_SQLite);
SINGLE(BM_Single_Find_PostgreSQL);
SINGLE(BM_Single_GetKeyed_SQLite);
SINGLE(BM_Single_GetKeyed_PostgreSQL);
#define LOAD(f) BENCHMARK(f)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
LOAD(BM_Clients50_1Server_SQLite);
LOAD(BM_Clients50_1Server_PostgreSQL);
LOAD(BM_Clients50_2Servers_PostgreSQL);
LOAD(BM_Clients50_4Servers_PostgreSQL);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/corvbench-pg-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        close(fd);
        std::string cmd = std::string("'") + PGSCRATCH + "' start '" + tmpl + "' >&2";
        if (std::system(cmd.c_str()) == 0)
            g_pgenv = tmpl;
        else
            std::fprintf(stderr, "no scratch PostgreSQL cluster: the PostgreSQL figures are skipped\n");
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (fd >= 0) {
        std::string cmd = std::string("'") + PGSCRATCH + "' stop '" + tmpl + "' >&2";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "cannot stop the scratch cluster of %s\n", tmpl);
        unlink(tmpl);
    }
    return 0;
}
