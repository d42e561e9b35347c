// Loading speed by segment count: a program file of a main program and N
// subprograms of three lines each is read from memory (as LOAD reads it,
// every line checked) and the program deleted again. Time per segment must
// stay flat from 4,000 to 400,000 segments; appending a segment or deleting
// one must not walk the list.
#include "codegen.h"
#include "heap.h"
#include "jmpframe.h"
#include "modinit.h"
#include "pkeywd.h"
#include "progread.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void init()
{
    static bool ready = false;
    if (ready)
        return;
    heap_init(0);
    skeywd_init();
    pkeywd_init();
    ready = true;
}

void clear_program()
{
    seg_make_current(nullptr);
    while (root_segment)
        kv__del_segment(root_segment);
}

void enter(const char* l)
{
    jmp_frame fr("bench");
    jmp_save keep(cur_jmp, &fr);
    frame_run(fr, [&] {
        if (enter_line(l, (int)std::strlen(l), 0) != 1)
            std::abort();
    });
}

// The program in memory as STORE writes it (tagged), which is then cleared.
std::vector<uint8_t> stored_image()
{
    PROG_STORE_OPTS o;
    prog_store_defaults(&o);
    o.fmt = PROG_FMT_TAG;
    PROG_HDR h;
    if (prog_store_init(&h, &o))
        std::abort();
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    if (kv__prog_build_image(&h, fp))
        std::abort();
    std::fclose(fp);
    std::vector<uint8_t> img(buf, buf + len);
    std::free(buf);
    clear_program();
    return img;
}

// The image of a program with n subprograms, built once per n.
std::vector<uint8_t> image(int n)
{
    clear_program();
    enter("10 CALL S1(1)");
    enter("20 END");
    enter("100 SUB S1(X)");
    enter("110 PRINT X*2+1;\"DONE\"");
    enter("120 SUBEND");
    SEGMENT* tmpl = root_segment->link;
    for (int i = 1; i < n; i++) {
        SEGMENT* s = seg_new(nullptr);
        if (!s)
            std::abort();
        s->code = (uint16_t*)std::malloc(2 * (size_t)tmpl->codesz);
        s->symtab = (uint16_t*)std::malloc(2 * (size_t)tmpl->symsz);
        std::memcpy(s->code, tmpl->code, 2 * (size_t)tmpl->codesz);
        std::memcpy(s->symtab, tmpl->symtab, 2 * (size_t)tmpl->symsz);
        s->codesz = s->codemax = tmpl->codesz;
        s->symsz = tmpl->symsz;
        s->symmax = (uint32_t)tmpl->symsz;
    }
    return stored_image();
}

void BM_LoadSegments(benchmark::State& state)
{
    init();
    int n = (int)state.range(0);
    std::vector<uint8_t> img = image(n);
    for (auto _ : state) {
        FILE* fp = fmemopen(img.data(), img.size(), "rb");
        PROG_HDR h;
        int rc = prog_read_open(fp, &h);
        while (!rc && h.remain > 0)
            rc = kv__prog_read_segment(&h, 0);
        std::fclose(fp);
        if (rc)
            std::abort();
        clear_program();
    }
    state.counters["segments"] = n;
    state.counters["bytes"] = (double)img.size();
    state.counters["us_per_segment"] =
        benchmark::Counter((double)n * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadSegments)->Arg(4000)->Arg(16000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

// A program of n subprograms as programs are written: every one with a
// name, numbers, a literal and a comment of its own, read under the memo a
// loader keeps (lines of one shape are checked without being compiled
// again) and without it (every line listed and compiled again).
std::vector<uint8_t> distinct_image(int n)
{
    clear_program();
    enter("10 CALL S1(1)");
    enter("20 END");
    char l[160];
    int ln = 100, step = 31800 / n > 6 ? 31800 / n : 6;
    for (int i = 1; i <= n; i++) {
        std::snprintf(l, sizeof l, "%d SUB S%d(X,N$)  ! part %d", ln, i, i);
        enter(l);
        std::snprintf(l, sizeof l, "%d X=X*%d+%d.5", ln + 1, i % 97, i % 13);
        enter(l);
        std::snprintf(l, sizeof l, "%d N$=\"Item %d\"", ln + 2, i);
        enter(l);
        std::snprintf(l, sizeof l, "%d IF X>%d THEN %d", ln + 3, 1000 + i, ln + 5);
        enter(l);
        std::snprintf(l, sizeof l, "%d PRINT X;N$", ln + 4);
        enter(l);
        std::snprintf(l, sizeof l, "%d SUBEND", ln + 5);
        enter(l);
        ln += step;
        if (ln > 32760)
            std::abort();
    }
    return stored_image();
}

void BM_LoadDistinctSubs(benchmark::State& state)
{
    init();
    int n = (int)state.range(0);
    bool memo = state.range(1) != 0;
    std::vector<uint8_t> img = distinct_image(n);
    for (auto _ : state) {
        cg_verify_memo* m = memo ? new cg_verify_memo : nullptr;
        PROG_HDR h;
        int rc = prog_read_open_mem(img.data(), img.size(), &h);
        while (!rc && h.remain > 0)
            rc = kv__prog_read_segment(&h, 0);
        if (rc)
            std::abort();
        delete m;
        clear_program();
    }
    state.counters["segments"] = n;
    state.counters["us_per_segment"] =
        benchmark::Counter((double)n * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadDistinctSubs)->Args({1000, 1})->Args({1000, 0})->Args({4000, 1})->Args({4000, 0})->Unit(benchmark::kMillisecond);

// Deleting the segments from the last one back, the order in which a
// failed LOAD SUB drops what it added.
void BM_DeleteFromTheEnd(benchmark::State& state)
{
    init();
    int n = (int)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        clear_program();
        for (int i = 0; i <= n; i++)
            seg_new(nullptr);
        state.ResumeTiming();
        while (root_segment)
            kv__del_segment(seg_last());
    }
    state.counters["segments"] = n;
}
BENCHMARK(BM_DeleteFromTheEnd)->Arg(4000)->Arg(16000)->Arg(400000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    modules_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
