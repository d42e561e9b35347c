// Builds schema root images for the client tests: the words and names of
// a root object as a server sends it, in either byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct root_img {
    std::vector<uint8_t> b;
    bool big = false;

    void w(int32_t v)
    {
        uint32_t u = (uint32_t)v;
        uint8_t x[4] = {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
        if (big)
            std::swap(x[0], x[3]), std::swap(x[1], x[2]);
        b.insert(b.end(), x, x + 4);
    }
    void name(const char* n)
    {
        char s[16];
        std::memset(s, ' ', 16);
        std::memcpy(s, n, std::strlen(n) < 16 ? std::strlen(n) : 16);
        b.insert(b.end(), s, s + 16);
    }
    void text(const std::string& t) { b.insert(b.end(), t.begin(), t.end()); }
};

// A small current-version (10) schema:
//   items 1 CUST-NO X6, 2 NAME X20, 3 BALANCE I4, 4 CODES I2 x3, 5 AMOUNT E8
//   index 6 BYNAME on NAME
//   sets 1 CUSTOMERS manual master (CUST-NO, NAME, BALANCE), write,
//        path to ORDERS (search CUST-NO of ORDERS), key CUST-NO
//        2 ORDERS detail (CUST-NO, CODES, AMOUNT), write, path to CUSTOMERS
//        search CUST-NO, sort AMOUNT; index BYNAME
//        3 CODES-A automatic master (CODES), read only
//   one property "owner" = "sales"
//   one full-text field NOTES on ORDERS (segment NAME)
inline root_img demo_root(int version = 10, bool big = false)
{
    root_img r;
    r.big = big;
    int v = version;
    r.w(v * 256);
    r.w(5);  // items
    r.w(1);  // indexes
    r.w(3);  // sets
    if (v >= 8) {
        r.w(0);
        r.w(1);  // properties
    }
    if (v >= 10)
        r.w(1);  // full-text fields
    auto item = [&](const char* n, char t, int cnt, int sz) {
        r.name(n);
        r.w(t);
        r.w(cnt);
        r.w(sz);
        r.w(0);
    };
    item("CUST-NO", 'X', 1, 6);
    item("NAME", 'X', 1, 20);
    item("BALANCE", 'I', 1, 4);
    item("CODES", 'I', 3, 2);
    item("AMOUNT", 'E', 1, 8);
    r.name("BYNAME");
    r.w(0);
    r.w(1);
    for (int k = 0; k < 8; k++) {
        r.w(k == 0 ? 1 : 0);
        if (v >= 8)
            r.w(0);
        r.w(k == 0 ? 20 : 0);
        r.w(0);
    }
    auto set = [&](const char* n, char t, std::vector<int> items, std::vector<std::vector<int>> paths,
                   std::vector<int> idx, int access, int key) {
        r.name(n);
        r.w(t);
        r.w((int)items.size());
        r.w((int)paths.size());
        r.w((int)idx.size());
        r.w(access);
        if (v >= 8) {
            r.w(key);
            r.w(0);
        }
        for (int i : items) {
            r.w(i);
            if (v >= 9)
                r.w(i + 100);
        }
        for (auto& p : paths) {
            r.w(p[0]);
            r.w(0);
            r.w(p[1]);
            if (v >= 7)
                r.w(p[2]);
        }
        for (int x : idx) {
            r.w(x);
            r.w(0);
        }
    };
    set("CUSTOMERS", 'M', {0, 1, 2}, {{1, 0, -1}}, {}, 3, 0);
    set("ORDERS", 'D', {0, 3, 4}, {{0, 0, 2}}, {5}, 3, -1);
    set("CODES-A", 'A', {3}, {}, {}, 1, 0);
    if (v >= 8) {
        r.w(7);
        r.w(5);
        r.w(5);
        r.text("ownersales");
        r.b.push_back(0), r.b.push_back(0);
    }
    if (v >= 10) {
        r.w(1);   // set ORDERS
        r.w(-1);  // no master
        r.w(0);
        r.name("NOTES");
        for (int k = 7; k < 15; k++)
            r.w(k);
        r.w(1);
        r.w(1);
        r.w(0);
        r.w(0);
    }
    return r;
}
