// The request parser of `swiftleaf serve` on hostile and ordinary lines:
// a 10 MB line of opening brackets (refused at the nesting limit), a 10 MB
// request whose unknown key holds a long flat array (read, not kept), and a
// keystroke request carrying a 100 kB document. Peak memory shows in the
// process's maximum resident size, reported as a counter in MB.
#include <benchmark/benchmark.h>

#include <string>

#include <sys/resource.h>

#include "swiftleaf/serve.hpp"

namespace {

using swiftleaf::serve::parse_request;

double peak_mb() {
    struct rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, const std::string& line, bool expect_request) {
    for (auto _ : state) {
        auto parsed = parse_request(line);
        if (std::holds_alternative<swiftleaf::serve::Request>(parsed) != expect_request)
            state.SkipWithError("unexpected parse result");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
    state.counters["peak_mb"] = peak_mb();
}

void BM_refuse_deep_brackets(benchmark::State& state) { run(state, std::string(10 << 20, '['), false); }

void BM_skip_unknown_flat_array(benchmark::State& state) {
    std::string line = R"({"op":"stop","main":"m","text":"","extra":[)";
    while (line.size() < (10u << 20)) line += "[],";
    line += "[]]}";
    run(state, line, true);
}

void BM_keystroke_request(benchmark::State& state) {
    std::string text;
    while (text.size() < 100000) text += "A line of the document being edited, with \\\\emph{markup}.\\n";
    std::string line = R"({"id":7,"op":"compile","main":"/p/main.tex","out":"/o/","have":["00000000000000ab"],"text":")" +
                       text + "\"}";
    run(state, line, true);
}

} // namespace

BENCHMARK(BM_refuse_deep_brackets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_skip_unknown_flat_array)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keystroke_request)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
