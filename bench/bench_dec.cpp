// Speed of the decimal library's inner-loop operations. Operands are drawn
// from a small ring of typical values (full-length fractions, integers,
// money amounts) so the branches are not all predicted from one pair.
#include "dec.h"
#include "decmath.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static std::vector<DEC> operands()
{
    const char* texts[] = {"123.45",   "0.3333333333333333", "-98765.4321", "1",
                           "2.5E+40",  "-7.125E-12",         "99999999.99", "0.0001",
                           "42",       "-3.1415926535898",   "1000000",     "17.6"};
    std::vector<DEC> v;
    for (const char* t : texts) {
        DEC d;
        deccvasc(t, (int)strlen(t), &d);
        v.push_back(d);
    }
    return v;
}

template <int (*Op)(const DEC*, const DEC*, DEC*)>
static void binary(benchmark::State& st)
{
    std::vector<DEC> v = operands();
    size_t n = v.size(), i = 0;
    DEC r;
    for (auto _ : st) {
        Op(&v[i], &v[(i + 5) % n], &r);
        benchmark::DoNotOptimize(r);
        if (++i == n) i = 0;
    }
}
BENCHMARK(binary<decadd>)->Name("decadd");
BENCHMARK(binary<decsub>)->Name("decsub");
BENCHMARK(binary<decmul>)->Name("decmul");
BENCHMARK(binary<decdiv>)->Name("decdiv");
BENCHMARK(binary<m_add>)->Name("m_add");
BENCHMARK(binary<m_mul>)->Name("m_mul");
BENCHMARK(binary<m_div>)->Name("m_div");

static void cmp(benchmark::State& st)
{
    std::vector<DEC> v = operands();
    size_t n = v.size(), i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(deccmp(&v[i], &v[(i + 5) % n]));
        if (++i == n) i = 0;
    }
}
BENCHMARK(cmp)->Name("deccmp");

static void text_to_dec(benchmark::State& st)
{
    const char* texts[] = {"123.45", "-98765.4321", "0.3333333333333333", "2.5E+40", "42", "17.6"};
    size_t lens[6];
    for (int k = 0; k < 6; k++) lens[k] = strlen(texts[k]);
    size_t i = 0;
    DEC r;
    for (auto _ : st) {
        deccvasc(texts[i], (int)lens[i], &r);
        benchmark::DoNotOptimize(r);
        if (++i == 6) i = 0;
    }
}
BENCHMARK(text_to_dec)->Name("deccvasc");

static void dec_to_text(benchmark::State& st)
{
    std::vector<DEC> v = operands();
    size_t n = v.size(), i = 0;
    char buf[40];
    for (auto _ : st) {
        m_to_text(&v[i], m_real_precision, buf);
        benchmark::DoNotOptimize(buf);
        if (++i == n) i = 0;
    }
}
BENCHMARK(dec_to_text)->Name("m_to_text");

static void round_digits(benchmark::State& st)
{
    std::vector<DEC> v = operands();
    size_t n = v.size(), i = 0;
    for (auto _ : st) {
        DEC d = v[i];
        m_round_digits(&d, m_real_precision);
        benchmark::DoNotOptimize(d);
        if (++i == n) i = 0;
    }
}
BENCHMARK(round_digits)->Name("m_round_digits");

static void pack(benchmark::State& st)
{
    std::vector<DEC> v = operands();
    size_t n = v.size(), i = 0;
    uint8_t out[8];
    DEC r;
    for (auto _ : st) {
        dec_to_packed(&v[i], out, 8);
        dec_from_packed(out, 8, &r);
        benchmark::DoNotOptimize(r);
        if (++i == n) i = 0;
    }
}
BENCHMARK(pack)->Name("pack+unpack");

BENCHMARK_MAIN();
