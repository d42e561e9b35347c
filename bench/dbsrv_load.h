// The load the server benchmarks put on corvdbd: clients spread over
// servers, each doing rounds of put a customer, put its order, get the
// customer by key, find its chain.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/dbsrv_wire.h"

enum { LOAD_CUSTOMERS = 1, LOAD_ORDERS = 3, LOAD_I_CUSTNO = 1, LOAD_CUST_LEN = 36 };

// An order of the load: its part one of thirteen.
inline std::string load_order(int no, int cust) { return shop_order(no, cust, "P" + std::to_string(no % 13)); }

// Connects n clients, one after the other to each of the ports, each with
// the shop open; false when one failed.
inline bool load_connect(const std::vector<int>& ports, int n, std::vector<std::unique_ptr<wire_client>>* cl,
                         std::vector<int>* dbs)
{
    dbs->assign(n, 0);
    for (int i = 0; i < n; i++) {
        cl->push_back(std::make_unique<wire_client>());
        if (!cl->back()->connect(ports[i % ports.size()]) || cl->back()->open("shop", 1, &(*dbs)[i]) != 0)
            return false;
    }
    return true;
}

// Request k of client i (its database db; *cust is the customer of its
// round); the status word 0.
inline int load_request(wire_client& c, int db, int i, int k, int* cust, std::string* rec)
{
    switch (k % 4) {
    case 0: *cust = i * 100000 + k / 4 + 1; return c.put(db, LOAD_CUSTOMERS, shop_customer(*cust));
    case 1: return c.put(db, LOAD_ORDERS, load_order(k, *cust));
    case 2: return c.get(db, LOAD_CUSTOMERS, 7, LOAD_CUST_LEN, rec, 0, le32(*cust));
    default: return c.find(db, LOAD_ORDERS, LOAD_I_CUSTNO, le32(*cust));
    }
}

// Runs the load: each client on a thread of its own, `requests` requests
// each. The seconds it took, the failed requests in *failures and, with lat
// given, the latency of every request in microseconds, sorted.
inline double load_run(const std::vector<std::unique_ptr<wire_client>>& cl, const std::vector<int>& dbs,
                       int requests, int* failures, std::vector<double>* lat)
{
    int n = static_cast<int>(cl.size());
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> each(n);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            wire_client& c = *cl[i];
            std::string rec;
            int cust = 0;
            if (lat)
                each[i].reserve(requests);
            for (int k = 0; k < requests; k++) {
                auto s = lat ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
                int rc = load_request(c, dbs[i], i, k, &cust, &rec);
                if (lat)
                    each[i].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
                if (rc)
                    failed++;
            }
        });
    for (std::thread& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *failures = failed;
    if (lat) {
        for (const std::vector<double>& v : each)
            lat->insert(lat->end(), v.begin(), v.end());
        std::sort(lat->begin(), lat->end());
    }
    return secs;
}
