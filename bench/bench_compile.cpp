// Compiling speed: a program of 10,000 lines typed in through enter_line,
// and the same lines compiled without a segment. Reports lines per second.
#include "codegen.h"
#include "heap.h"
#include "jmpframe.h"
#include "progseg.h"
#include "segment.h"
#include "modinit.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Ten kinds of lines, cycled, with variables and line numbers that vary.
// A segment holds at most 65279 words, so every 1,000 lines a subprogram
// starts a new segment.
std::vector<std::string> make_program(int n)
{
    // Measures two paths over the same generated text: entering lines into a program held in
    // segments, and calling the compiler alone. The gap between the rates shows what storing the
    // lines costs. The text depends only on the line index, so runs are comparable. Each form
    // takes the line number first and up to three varying numbers; surplus snprintf arguments are
    // ignored.
    static const char* const forms[] = {
        "%d A%d=B%d*2+C(%d,1)-FNF(X,Y$)",
        "%d PRINT \"Total\";T%d,TAB(10);A$[1,3]",
        "%d IF X%d>=10 AND Y<>2 THEN %d",
        "%d FOR I%d=1 TO 100 STEP 2",
        "%d NEXT I%d",
        "%d GOSUB %d",
        "%d ON K%d GOTO 10,20,30",
        "%d CALL Proc(A%d,(B),C$,D(*))",
        "%d A$=B$&UPC$(C$)&CHR$(%d)",
        "%d X%d=SQR(ABS(Y)^2+Z^2)/MAX(1,2,3) ! comment",
    };
    std::vector<std::string> v;
    char buf[160];
    for (int i = 0; i < n; i++) {
        int ln = i + 1;
        // Index 999 gives "1000 SUB Part0(A,B$,C(*))" in place of its usual form.
        if (i % 1000 == 999)
            std::snprintf(buf, sizeof buf, "%d SUB Part%d(A,B$,C(*))", ln, i / 1000);
        else
            std::snprintf(buf, sizeof buf, forms[i % 10], ln, i % 50, (i % 40) + 1, i % 7);
        v.push_back(buf);
    }
    return v;
}

void clear_program()
{
    // Removes the segments behind the root first and the root last. The loop relies on each
    // deletion changing root_segment->link.
    while (root_segment && root_segment->link)
        kv__del_segment(root_segment->link);
    if (root_segment)
        kv__del_segment(root_segment);
    // Must not keep pointing at a deleted segment when the next line is entered.
    cur_segment = nullptr;
}

void BM_EnterProgram(benchmark::State& state)
{
    // The benchmark library may call this function several times while it settles the iteration
    // count, but the heap is set up once per process.
    static bool heap;
    if (!heap) {
        heap_init(0);
        heap = true;
    }
    auto prog = make_program(10000);
    for (auto _ : state) {
        // Each pass starts from an empty program, otherwise later passes would replace existing
        // lines instead of adding them. The clearing is part of the measured time.
        clear_program();
        jmp_frame f("bench");
        jmp_save keep(cur_jmp, &f);
        // An error raised while entering lines comes back as a nonzero result here instead of
        // leaving the benchmark.
        int e = frame_run(f, [&] {
            for (const auto& l : prog)
                if (enter_line(l.data(), (int)l.size(), 0) != 1)
                    state.SkipWithError("a line did not compile");
        });
        if (e)
            state.SkipWithError("entering the program raised an error");
    }
    clear_program();
    state.counters["lines/s"] =
        benchmark::Counter((double)prog.size() * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnterProgram)->Unit(benchmark::kMillisecond);

void BM_CompileLines(benchmark::State& state)
{
    auto prog = make_program(10000);
    // Nothing is stored, so no clearing is needed between passes. DoNotOptimize keeps the compiler
    // from discarding the unused results.
    for (auto _ : state)
        for (const auto& l : prog)
            benchmark::DoNotOptimize(cg_compile(3, l.data(), (int)l.size(), 0));
    state.counters["lines/s"] =
        benchmark::Counter((double)prog.size() * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompileLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The interpreter's modules must be ready before any benchmark runs, which is why main is
    // written out here.
    modules_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
