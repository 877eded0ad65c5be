// What the size of the TeX data costs a one-page compile: `velotype-compile`
// and `orvanite -X compile` of a one-line article over two data directories,
// the default data and the data with the large font collection (four times
// the files, a font map ten times as long). Runs of the two are interleaved
// round by round, so that the machine's load falls on both alike; medians
// (milliseconds) of the time taken and of the processor time the run used
// (which a loaded machine stretches less), their ratios and the load are
// reported as counters.
//
// ORVANITE_TEXDATA_SMALL and ORVANITE_TEXDATA_LARGE name the two data
// directories; DATA_COST_BENCH_PROGRAMS names the build directory whose
// compile/ and orvanite/ programs run (default: this build), so the same
// benchmark measures an older build; DATA_COST_BENCH_ROUNDS sets the rounds
// (default 11). Each data directory has its own cache in this build
// directory, filled once before the rounds.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support/shell_quote.hpp"
#include "test_support/bench_stats.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using test_support::shell_quote;

fs::path programs() {
    const char* dir = std::getenv("DATA_COST_BENCH_PROGRAMS");
    return dir && *dir ? fs::path(dir) : fs::path(ORVANITE_BINARY_DIR);
}

int rounds() { return test_support::rounds_from("DATA_COST_BENCH_ROUNDS", 11); }

using test_support::median;

struct Data {
    fs::path dir;
    std::string env; // the data, its own cache, a fixed date
};

// The two data directories, each with a cache filled (format included) by
// the programs measured; none when either is not set or cannot be filled.
std::optional<std::vector<Data>> data() {
    static const std::optional<std::vector<Data>> d = []() -> std::optional<std::vector<Data>> {
        std::vector<Data> out;
        const fs::path work = fs::path(ORVANITE_BINARY_DIR) / "data-cost-bench";
        fs::create_directories(work / "doc" / "out");
        std::ofstream(work / "doc" / "one.tex")
            << "\\documentclass{article}\n\\begin{document}\nHello, world.\n\\end{document}\n";
        for (const char* var : {"ORVANITE_TEXDATA_SMALL", "ORVANITE_TEXDATA_LARGE"}) {
            const char* dir = std::getenv(var);
            if (!dir || !*dir) return std::nullopt;
            // A cache per data directory and per build measured: builds may
            // keep what they store in other layouts.
            std::string tag = std::string(var) + "-" + std::to_string(std::hash<std::string>{}(programs().string()));
            Data one{dir, test_support::env_prefix(work / ("cache-" + tag), dir)};
            if (std::system(("cd " + shell_quote(work / "doc") + " && " + one.env + shell_quote(programs() / "orvanite" / "orvanite") +
                             " -X compile one.tex --outdir warm >/dev/null 2>&1")
                                .c_str()) != 0)
                return std::nullopt;
            out.push_back(std::move(one));
        }
        return out;
    }();
    return d;
}

double cpu_ms_of_children() {
    struct rusage u;
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Run {
    double ms, cpu_ms; // negative when it failed
};

// One run of `program` over `d`.
Run run(const Data& d, const std::string& program) {
    const fs::path doc = fs::path(ORVANITE_BINARY_DIR) / "data-cost-bench" / "doc";
    std::string cmd = "cd " + shell_quote(doc) + " && " + d.env + program + " >/dev/null 2>&1";
    double cpu = cpu_ms_of_children();
    auto t = Clock::now();
    int rc = std::system(cmd.c_str());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    return rc == 0 ? Run{ms, cpu_ms_of_children() - cpu} : Run{-1, -1};
}

void compare(benchmark::State& state, const std::string& program) {
    auto d = data();
    if (!d)
        return state.SkipWithError("needs ORVANITE_TEXDATA_SMALL and ORVANITE_TEXDATA_LARGE, and a compile over each");
    std::vector<double> small, large, small_cpu, large_cpu;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); round++) {
            // Which one goes first alternates, so that neither always runs
            // on what the other left in the caches.
            for (int k = 0; k < 2; k++) {
                const bool large_now = (round + k) % 2 == 1;
                Run r = run((*d)[large_now ? 1 : 0], program);
                if (r.ms < 0) return state.SkipWithError("a compile failed");
                (large_now ? large : small).push_back(r.ms);
                (large_now ? large_cpu : small_cpu).push_back(r.cpu_ms);
            }
        }
        state.SetIterationTime(1);
    }
    double s = median(small), l = median(large);
    state.counters["small_ms"] = s;
    state.counters["large_ms"] = l;
    state.counters["large_over_small"] = s > 0 ? l / s : 0;
    double sc = median(small_cpu), lc = median(large_cpu);
    state.counters["small_cpu_ms"] = sc;
    state.counters["large_cpu_ms"] = lc;
    state.counters["large_over_small_cpu"] = sc > 0 ? lc / sc : 0;
    test_support::count_load(state);
}

void BM_velotype_compile_one_page(benchmark::State& state) {
    compare(state, shell_quote(programs() / "compile" / "velotype-compile") + " one.tex --outdir out --orvanite /bin/false");
}

void BM_orvanite_compile_one_page(benchmark::State& state) {
    compare(state, shell_quote(programs() / "orvanite" / "orvanite") + " -X compile one.tex --outdir out");
}

} // namespace

BENCHMARK(BM_velotype_compile_one_page)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_orvanite_compile_one_page)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
