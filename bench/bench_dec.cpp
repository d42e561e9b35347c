// Speed of the decimal library's inner-loop operations. Operands are drawn
// from a small ring of typical values (full-length fractions, integers,
// money amounts) so the branches are not all predicted from one pair.
#include "dec.h"
#include "decmath.h"

#include <benchmark/benchmark.h>
#include <decimal/decimal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Times the arithmetic, comparison, text, rounding, packing and double conversions of DEC, then
// repeats the four basic operations and the comparison on decimal64. Each case builds its operands
// before the timed loop and hands its results to DoNotOptimize so that the work is not removed.
// The array cases come in pairs, one call per element against one call per run of elements. main
// gives the benchmark runner a ratio_reporter, which records CPU times by case name and, after the
// last run, divides a library figure by its decimal64 partner. The registered names are therefore
// the keys that join the two halves.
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

// Op is a template argument, so every operation gets its own instantiation and can be called
// directly instead of through a run-time pointer.
template <int (*Op)(const DEC*, const DEC*, DEC*)>
static void binary(benchmark::State& st)
{
    std::vector<DEC> v = operands();
    size_t n = v.size(), i = 0;
    DEC r;
    for (auto _ : st) {
        // The right operand sits five places further round the ring. With 12 values, each serves
        // once as left and once as right operand per round: i = 0 pairs 123.45 with -7.125E-12, i
        // = 7 pairs 0.0001 with 123.45. None is zero, so decdiv and m_div never get a zero
        // divisor.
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

// Whole arrays: a thousand elements of the shapes MAT statements meet
// (small whole numbers and halves, sums that grow), worked element by
// element through the layer and as runs over the records.
static std::vector<DEC> array_operands(int n, int seed)
{
    std::vector<DEC> v(n);
    for (int i = 0; i < n; i++) {
        char t[32];
        // Whole parts run from -200 to 1199, and the fraction is .5 when i + seed is odd. For seed
        // 1, i = 0 gives -199.5 and i = 1 gives -162.0. Seeds 1 and 2 differ in parity, so exactly
        // one operand of each pair in array_op carries a half.
        std::snprintf(t, sizeof t, "%d.%d", (i * 37 + seed) % 1400 - 200, (i + seed) % 2 ? 5 : 0);
        deccvasc(t, (int)strlen(t), &v[i]);
    }
    return v;
}

// OP picks the operation and RUNS the way through the arrays. Both ways fill r from the same a and
// b, so their figures can be set side by side.
template <int OP, bool RUNS>
static void array_op(benchmark::State& st)
{
    const int n = 1000;
    std::vector<DEC> a = array_operands(n, 1), b = array_operands(n, 2), r(n);
    // Indexed by the M_VEC_ code, so the order here must follow the values of those constants.
    int (*ops[4])(const DEC*, const DEC*, DEC*) = {m_sub, m_add, m_mul, m_div};
    for (auto _ : st) {
        if (RUNS) {
            int i = 0;
            while (i < n) {
                DEC last;
                int code;
                // The return value counts the elements done in this run. The remaining length n -
                // i shrinks with i, so a later call cannot run past the arrays.
                i += m_vec_op(OP, &a[i], sizeof(DEC), &b[i], sizeof(DEC), &r[i], sizeof(DEC), n - i, 7, &last, &code);
                // A run that stops early leaves the result of the element it stopped at in last. A
                // return of 10 from i = 0 stores last in r[10] and resumes at 11. A return of 0
                // still advances by one, so the loop ends.
                if (i < n) r[i++] = last;
            }
        } else {
            for (int i = 0; i < n; i++) ops[OP](&a[i], &b[i], &r[i]);
        }
        benchmark::DoNotOptimize(r.data());
    }
    // Counts elements, not passes, which makes the reported rate comparable with single
    // operations: 500 iterations count as 500,000 items.
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(array_op<M_VEC_ADD, false>)->Name("array_add_each");
BENCHMARK(array_op<M_VEC_ADD, true>)->Name("array_add_runs");
BENCHMARK(array_op<M_VEC_MUL, false>)->Name("array_mul_each");
BENCHMARK(array_op<M_VEC_MUL, true>)->Name("array_mul_runs");

template <bool RUNS>
static void array_sum(benchmark::State& st)
{
    const int n = 1000;
    std::vector<DEC> a = array_operands(n, 3);
    for (auto _ : st) {
        DEC sum;
        // The total starts from zero in every iteration; otherwise it would keep growing and later
        // iterations would add to ever larger numbers.
        m_zero(&sum);
        if (RUNS) {
            int code;
            m_vec_sum(&sum, a.data(), sizeof(DEC), n, &code);
        } else {
            // The running total is both an operand and the destination, so m_add has to cope with
            // its result overlapping its first argument.
            for (int i = 0; i < n; i++) m_add(&sum, &a[i], &sum);
        }
        benchmark::DoNotOptimize(sum);
    }
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(array_sum<false>)->Name("array_sum_each");
BENCHMARK(array_sum<true>)->Name("array_sum_runs");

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
    // Lengths are taken before the timed loop, so strlen is not part of the figure.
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
        // No buffer size is passed, so buf must have room for the longest text m_real_precision
        // can produce.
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
        // Rounding works in place, so each iteration takes a fresh copy. Without it, the second
        // round would only meet values already rounded. The copy is part of the measured time.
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
        // One iteration covers both directions, so the figure is the sum of packing and unpacking.
        dec_to_packed(&v[i], out, 8);
        dec_from_packed(out, 8, &r);
        benchmark::DoNotOptimize(r);
        if (++i == n) i = 0;
    }
}
BENCHMARK(pack)->Name("pack+unpack");

// Doubles both ways (the functions SQR, ^, EXP, LOG and the trigonometry
// go through them), by the route the library takes and by the digit-string
// route every value can take.
template <int (*Conv)(const DEC*, double*)>
static void to_double(benchmark::State& st)
{
    std::vector<DEC> v = operands();
    size_t n = v.size(), i = 0;
    double x;
    for (auto _ : st) {
        Conv(&v[i], &x);
        benchmark::DoNotOptimize(x);
        if (++i == n) i = 0;
    }
}
BENCHMARK(to_double<m_to_double>)->Name("m_to_double");
BENCHMARK(to_double<m_to_double_text>)->Name("m_to_double_text");

template <int (*Conv)(double, int, DEC*)>
static void from_double(benchmark::State& st)
{
    // Mixes values without a short decimal form, such as 1.0 / 3, with whole numbers and short
    // fractions.
    const double xs[] = {1.4142135623730951, 123.45, -98765.4321, 1.0 / 3, 2.5e40, 42, 1e6, 17.6, 0.0001};
    size_t n = sizeof xs / sizeof xs[0], i = 0;
    DEC r;
    for (auto _ : st) {
        Conv(xs[i], 15, &r);
        benchmark::DoNotOptimize(r);
        if (++i == n) i = 0;
    }
}
BENCHMARK(from_double<dec_from_double_n>)->Name("dec_from_double");
BENCHMARK(from_double<dec_from_double_digits>)->Name("dec_from_double_digits");

// The same operations with GCC's decimal floating point (decimal64, 16
// digits) on the same operands, as the figure to measure against.
using std::decimal::decimal64;

static std::vector<decimal64> operands64()
{
    // Must keep the same texts in the same order as operands(), or the ratios would compare
    // different pairs.
    const char* texts[] = {"123.45",   "0.3333333333333333", "-98765.4321", "1",
                           "2.5E+40",  "-7.125E-12",         "99999999.99", "0.0001",
                           "42",       "-3.1415926535898",   "1000000",     "17.6"};
    std::vector<decimal64> v;
    for (const char* t : texts) {
        // Digits and exponent of the text: coefficient * 10^exp.
        long long coeff = 0;
        int exp = 0, neg = 0;
        const char* p = t;
        if (*p == '-') {
            neg = 1;
            p++;
        }
        bool frac = false;
        // The point only switches on the counting of fraction digits. "-98765.4321" becomes
        // coefficient 987654321 with exponent -4, the sign being kept apart in neg.
        for (; *p && *p != 'E'; p++) {
            if (*p == '.') {
                frac = true;
                continue;
            }
            coeff = coeff * 10 + (*p - '0');
            if (frac)
                exp--;
        }
        // The written exponent is added to the one from the fraction: "-7.125E-12" has coefficient
        // 7125 and exponent -3 - 12 = -15.
        if (*p == 'E')
            exp += atoi(p + 1);
        v.push_back(std::decimal::make_decimal64(neg ? -coeff : coeff, exp));
    }
    return v;
}

enum { D64_ADD, D64_SUB, D64_MUL, D64_DIV };

template <int Op>
static void binary64(benchmark::State& st)
{
    std::vector<decimal64> v = operands64();
    size_t n = v.size(), i = 0;
    decimal64 r;
    for (auto _ : st) {
        const decimal64 &a = v[i], &b = v[(i + 5) % n];
        switch (Op) {
        case D64_ADD: r = a + b; break;
        case D64_SUB: r = a - b; break;
        case D64_MUL: r = a * b; break;
        case D64_DIV: r = a / b; break;
        }
        benchmark::DoNotOptimize(r);
        if (++i == n) i = 0;
    }
}
BENCHMARK(binary64<D64_ADD>)->Name("decimal64_add");
BENCHMARK(binary64<D64_SUB>)->Name("decimal64_sub");
BENCHMARK(binary64<D64_MUL>)->Name("decimal64_mul");
BENCHMARK(binary64<D64_DIV>)->Name("decimal64_div");

static void cmp64(benchmark::State& st)
{
    std::vector<decimal64> v = operands64();
    size_t n = v.size(), i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(v[i] < v[(i + 5) % n]);
        if (++i == n) i = 0;
    }
}
BENCHMARK(cmp64)->Name("decimal64_cmp");

// After the runs: each operation of the library beside its decimal64
// figure, as a ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Keyed by name, so when a case is reported more than once the last time replaces the
        // earlier ones.
        for (const Run& r : runs)
            times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char* pairs[][2] = {{"decadd", "decimal64_add"}, {"decsub", "decimal64_sub"},
                                  {"decmul", "decimal64_mul"}, {"decdiv", "decimal64_div"},
                                  {"deccmp", "decimal64_cmp"}};
        std::printf("\nratio to decimal64 (lower is faster):\n");
        for (auto& p : pairs) {
            auto a = times_.find(p[0]), b = times_.find(p[1]);
            // A filter on the command line can leave out either half of a pair; such a pair is
            // skipped. A library time of 30 against 12 prints 2.50, and below 1.00 the library is
            // the faster one.
            if (a != times_.end() && b != times_.end() && b->second > 0)
                std::printf("  %-8s %6.2f\n", p[0], a->second / b->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    // Passing rep replaces the default display reporter; it still prints the usual table through
    // its ConsoleReporter base.
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    return 0;
}
