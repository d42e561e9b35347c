// Printed output through the output entry to a printer device: the path of
// PRINT with PRINTER IS STDOUT or a pipe, without the evaluator.
#include "device.h"
#include "output.h"

#include <benchmark/benchmark.h>

#include <string>

static void select_pipe()
{
    static std::string cmd = "|cat > /dev/null";
    prt_target t{1, 0, cmd.data(), (int)cmd.size(), PRT_NOOPT, PRT_NOOPT, 0};
    set_printer(SC_PRINTER_IS, &t);
}

// PRINT 1,2 : a number, a zone, a number and a line end per iteration.
static void BM_PrintNumbersLine(benchmark::State& st)
{
    select_pipe();
    for (auto _ : st) {
        output(" 1 ", 3, SC_PRINTER_IS, OM_ZONE, 1, 1);
        output(" 2 ", 3, SC_PRINTER_IS, OM_NEWLINE, 1, 1);
    }
    reset_printers();
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PrintNumbersLine);

// One 60-character string item per line.
static void BM_PrintTextLine(benchmark::State& st)
{
    select_pipe();
    std::string s(60, 'x');
    for (auto _ : st)
        output(s.data(), (int)s.size(), SC_PRINTER_IS, OM_NEWLINE, 0, 1);
    reset_printers();
    st.SetBytesProcessed(st.iterations() * 62);
}
BENCHMARK(BM_PrintTextLine);

// Items ended by ';' stay in the buffer until it is full.
static void BM_PrintTextNoLineEnd(benchmark::State& st)
{
    select_pipe();
    std::string s(20, 'y');
    for (auto _ : st)
        output(s.data(), (int)s.size(), SC_PRINTER_IS, OM_TEXT, 0, 1);
    reset_printers();
    st.SetBytesProcessed(st.iterations() * 20);
}
BENCHMARK(BM_PrintTextNoLineEnd);

BENCHMARK_MAIN();
