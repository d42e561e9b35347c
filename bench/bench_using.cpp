// PRINT USING's formatter alone: one amount through a numeric image per
// run, with the image kept from the run before and worked out afresh, and
// the text handed to a sink that only counts it.
#include "dec.h"
#include "decmath.h"
#include "using.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

struct feed {
    DEC d;
    int left = 0;
    size_t bytes = 0;
};

int next_item(void* arg, using_item* it, int peek)
{
    feed* f = (feed*)arg;
    if (f->left == 0)
        return 0;
    if (!peek) {
        f->left--;
        it->is_str = 0;
        it->num = &f->d;
    }
    return 1;
}

void sink(void* arg, const char*, int len, int)
{
    ((feed*)arg)->bytes += (size_t)(len > 0 ? len : 2);
}

void run_amounts(benchmark::State& st, const char* image, bool kept)
{
    using_cache_on = kept;
    using_plain_fields = kept;
    std::string img = image;
    const char* amounts[] = {"-9920.81", "1234567.99", "0.125", "-0.005", "99999.995"};
    feed f;
    size_t k = 0;
    for (auto _ : st) {
        const char* a = amounts[k++ % 5];
        m_from_text(a, (int)std::char_traits<char>::length(a), &f.d);
        f.left = 1;
        benchmark::DoNotOptimize(using_format(img.data(), (int)img.size(), next_item, sink, &f));
    }
    using_cache_on = 1;
    using_plain_fields = 1;
    st.SetItemsProcessed(st.iterations());
}

void BM_UsingAmountKept(benchmark::State& st) { run_amounts(st, "7D.DD", true); }
void BM_UsingAmountFresh(benchmark::State& st) { run_amounts(st, "7D.DD", false); }
void BM_UsingSignedKept(benchmark::State& st) { run_amounts(st, "\"$\",SDCDDDCDDD.DD,X,K", true); }
void BM_UsingSignedFresh(benchmark::State& st) { run_amounts(st, "\"$\",SDCDDDCDDD.DD,X,K", false); }

}  // namespace

BENCHMARK(BM_UsingAmountKept);
BENCHMARK(BM_UsingAmountFresh);
BENCHMARK(BM_UsingSignedKept);
BENCHMARK(BM_UsingSignedFresh);

BENCHMARK_MAIN();
