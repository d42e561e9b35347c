// Requests per second of the database server under the load of the load
// test (50 clients, each a mix of put, get by key and chain find), beside
// the same operations done directly on SQLite through the storage module
// in one process, each write its own transaction as in the server.
//
//   build/bench/bench_dbsrv                      data on /dev/shm and on /tmp
//   build/bench/bench_dbsrv --benchmark_filter=Shm
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../tests/unit/dbsrv_support.h"
#include "../tests/unit/dbsrv_wire.h"
#include "dbsrv_load.h"
#include "schema.h"
#include "storage.h"

namespace {

enum { CLIENTS = 50, REQUESTS = 2000 };

void server_load(benchmark::State& state, const char* base)
{
    for (auto _ : state) {
        dbsrv_harness h("test:secret\n", base);
        if (!h.create(dbsrv_shop_schema()) || !h.start()) {
            state.SkipWithError("cannot start corvdbd");
            return;
        }
        std::vector<std::unique_ptr<wire_client>> cl;
        std::vector<int> dbs;
        if (!load_connect({h.port()}, CLIENTS, &cl, &dbs)) {
            state.SkipWithError("cannot connect");
            return;
        }
        int failures = 0;
        double secs = load_run(cl, dbs, REQUESTS, &failures, nullptr);
        if (failures)
            state.SkipWithError("requests failed");
        state.counters["requests_per_s"] = CLIENTS * REQUESTS / secs;
        state.SetIterationTime(secs);
    }
}

// The same mix, one process, straight into SQLite through the storage
// module: master put, detail put (with its master looked up), master read
// by key, chain count.
void direct_load(benchmark::State& state, const char* base)
{
    for (auto _ : state) {
        dbsrv_harness h("", base);
        sch_schema s;
        std::string err, path = h.dir() + "/direct.corvdb";
        if (!sch_parse(dbsrv_shop_schema(), "shop", &s, &err) || !sto_create(path, dbsrv_shop_schema(), s, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        sto_db* db = sto_open(path, &s, &err);
        auto t0 = std::chrono::steady_clock::now();
        int failures = 0;
        std::string data;
        for (int i = 0; i < CLIENTS; i++) {
            int cust = 0;
            for (int k = 0; k < REQUESTS; k++) {
                int64_t rec = 0, count = 0, first = 0, last = 0;
                int rc = 0;
                switch (k % 4) {
                case 0: {
                    cust = i * 100000 + k / 4 + 1;
                    std::string r = shop_customer(cust);
                    rc = sto_begin(db) | sto_insert(db, 0, 0, r, {r.substr(0, 4)}, {}, &rec) | sto_commit(db);
                    break;
                }
                case 1: {
                    std::string r = load_order(k, cust), part = r.substr(8, 8);
                    rc = sto_begin(db) | sto_master_find(db, 0, r.substr(4, 4), &rec, nullptr);
                    if (sto_master_find(db, 1, part, &rec, nullptr) == STO_NOTFOUND)
                        rc |= sto_insert(db, 1, 0, part, {part}, {}, &rec);
                    rc |= sto_insert(db, 2, 0, r, {r.substr(4, 4), part}, {r.substr(0, 4), ""}, &rec);
                    rc |= sto_commit(db);
                    break;
                }
                case 2: rc = sto_master_find(db, 0, le32(cust), &rec, &data); break;
                case 3:
                    rc = sto_master_find(db, 0, le32(cust), &rec, nullptr) |
                         sto_chain_info(db, 2, 0, le32(cust), &count, &first, &last);
                    break;
                }
                if (rc)
                    failures++;
            }
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sto_close(db);
        if (failures)
            state.SkipWithError("operations failed");
        state.counters["requests_per_s"] = CLIENTS * REQUESTS / secs;
        state.SetIterationTime(secs);
    }
}

void BM_ServerShm(benchmark::State& s) { server_load(s, "/dev/shm"); }
void BM_DirectShm(benchmark::State& s) { direct_load(s, "/dev/shm"); }
void BM_ServerDisk(benchmark::State& s) { server_load(s, "/tmp"); }
void BM_DirectDisk(benchmark::State& s) { direct_load(s, "/tmp"); }

BENCHMARK(BM_ServerShm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectShm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
