// The load the server benchmarks put on corvdbd: clients spread over
// servers, each doing rounds of put a customer, put its order, get the
// customer by key, find its chain.
#pragma once

#include <memory>
#include <string>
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
