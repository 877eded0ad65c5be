// Interpreter benchmarks, run in process through an in-memory host.
//
// macro_loop: a format run that expands ten levels of macros, each calling
// the next ten times, down to \relax; its time less the time of an empty
// format run is the expansion time, reported as tokens per second.
// format_load: a format run of "\end" over a large format (many macros and
// registers), which is dominated by loading the format.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "scan_memory_host.h"

namespace {

// \xa reads one token; \xb..\xg each read ten tokens of the level below, so
// one \xg reads 1,111,110 tokens in macro bodies plus 1,000,000 in \xa
// bodies (and the main loop performs a million \relax).
constexpr double kLoopTokens = 10 * 2111111.0; // \xg ten times

std::string loop_format_source()
{
    std::string s = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n\\def\\xa{\\relax}\n";
    const char *names = "abcdefg";
    for (int k = 1; k < 7; k++) {
        s += "\\def\\x";
        s += names[k];
        s += "{";
        for (int i = 0; i < 10; i++) {
            s += "\\x";
            s += names[k - 1];
        }
        s += "}\n";
    }
    return s;
}

std::string large_format_source()
{
    std::string s = loop_format_source();
    for (int i = 0; i < 20000; i++) {
        std::string n = std::to_string(i);
        s += "\\expandafter\\def\\csname m" + n + "\\endcsname#1{body " + n + " of #1 with some words}";
        s += "\\count" + std::to_string(256 + i) + "=" + n + "\n";
    }
    return s + "\\dump\n";
}

struct Fixture {
    ovtest::MemoryHooks hooks;
    bool ready = false;
    void prepare(const std::string &format_source)
    {
        if (ready)
            return;
        hooks.fs.put("fmt.tex", format_source);
        auto r = ovtest::run_in_memory(hooks, "fmt.tex", true);
        if (!r.has_value())
            throw std::runtime_error(r.error().message());
        hooks.fs.put("empty.tex", "\\end\n");
        hooks.fs.put("loop.tex", "\\xg\\xg\\xg\\xg\\xg\\xg\\xg\\xg\\xg\\xg\\end\n");
        ready = true;
    }
    double run_seconds(const char *input)
    {
        auto start = std::chrono::steady_clock::now();
        auto r = ovtest::run_in_memory(hooks, input, false, "fmt.fmt");
        auto end = std::chrono::steady_clock::now();
        if (!r.has_value())
            throw std::runtime_error(r.error().message());
        return std::chrono::duration<double>(end - start).count();
    }
};

void macro_loop(benchmark::State &state)
{
    static Fixture f;
    f.prepare(loop_format_source() + "\\dump\n");
    double total = 0;
    for (auto _ : state) {
        double loop = f.run_seconds("loop.tex");
        double empty = f.run_seconds("empty.tex");
        double t = loop > empty ? loop - empty : 1e-9;
        total += t;
        state.SetIterationTime(t);
    }
    state.counters["tokens_per_second"] = benchmark::Counter(kLoopTokens * (double) state.iterations() / total);
}
BENCHMARK(macro_loop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void format_load(benchmark::State &state)
{
    static Fixture f;
    f.prepare(large_format_source());
    state.counters["format_bytes"] = (double) f.hooks.fs.get("fmt.fmt").size();
    for (auto _ : state)
        state.SetIterationTime(f.run_seconds("empty.tex"));
}
BENCHMARK(format_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
