// Format loading benchmarks: a format run that ends at once, over the plain
// format and over xelatex.fmt, both made once in the setup from the TeX data
// directory (env ORVANITE_TEXDATA). The format is served from memory and
// opened read-only, as the compile driver and the resident engine open it
// (no digest is taken of it); the other inputs come from the data directory.
//
// load_plain_fmt / load_xelatex_fmt: the first pass of a process, with the
// equivalents table allocated afresh. The /rerun variants keep the table of
// the previous pass, as the compile driver does between its passes.
// Times are the CPU time (user and system) of the process during one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scan_memory_host.h"

namespace {

std::string texdata_dir()
{
    const char *d = std::getenv("ORVANITE_TEXDATA");
    return d ? d : "";
}

// Formats, opened read-only; nothing else.
class FormatFiles final : public orvanite::IoProvider {
public:
    std::map<std::string, ovtest::Bytes> files;
    orvanite::OpenResult<orvanite::InputHandle> input_open_format(std::string_view name,
                                                                  orvanite::StatusBackend &) override
    {
        auto it = files.find(std::string(name));
        if (it == files.end())
            return orvanite::NotAvailable{};
        return orvanite::InputHandle::new_read_only(std::string(name),
                                                    std::make_unique<orvanite::MemorySource>(it->second));
    }
};

class FormatHooks final : public orvanite::DriverHooks {
public:
    FormatFiles formats;
    ovtest::MemoryFiles mem;
    orvanite::FilesystemIo data{texdata_dir(), false, false};
    orvanite::IoStack stack{{&formats, &mem, &data}};
    orvanite::IoProvider &io() override { return stack; }
};

double process_cpu_seconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// One run; a negative time when it did not end cleanly.
double run(FormatHooks &hooks, const std::string &input, bool ini, const std::string &format = {})
{
    static orvanite::PlainStatusBackend status(0);
    hooks.mem.primary = input;
    hooks.mem.terminal->clear();
    orvanite::CoreBridgeLauncher launcher(hooks, status);
    orvanite::TexEngine engine;
    engine.build_date = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    engine.initex_mode = ini;
    double start = process_cpu_seconds();
    auto r = engine.process(launcher, format, input);
    double end = process_cpu_seconds();
    return r.has_value() && *r != orvanite::TexOutcome::Errors ? end - start : -1;
}

// A format made in the setup: its file name, or why it could not be made.
struct Format {
    std::string name;
    std::string error;
};

FormatHooks &hooks()
{
    static FormatHooks h;
    return h;
}

// Makes `name`.fmt from `ini_source` once and moves it to the read-only
// formats; `name`-end.tex, holding `end_source`, is the run that ends at once.
const Format &prepare(const std::string &name, const std::string &ini_source, const std::string &end_source)
{
    static std::map<std::string, Format> made;
    auto it = made.find(name);
    if (it != made.end())
        return it->second;
    Format &f = made[name];
    f.name = name + ".fmt";
    FormatHooks &h = hooks();
    h.mem.put(name + ".ini", ini_source);
    run(h, name + ".ini", true);
    auto dumped = h.mem.files.find(f.name);
    if (dumped == h.mem.files.end() || dumped->second->empty()) {
        f.error = "cannot make " + f.name;
        return f;
    }
    h.formats.files[f.name] = dumped->second;
    h.mem.files.erase(dumped);
    h.mem.put(name + "-end.tex", end_source);
    return f;
}

void load(benchmark::State &state, const Format &f, const std::string &end_input)
{
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const bool rerun = state.range(0) != 0;
    swiftleaf_reuse_eqtb(rerun ? 1 : 0);
    if (rerun && run(hooks(), end_input, false, f.name) < 0) {
        state.SkipWithError(("cannot load " + f.name).c_str());
        return;
    }
    for (auto _ : state) {
        double t = run(hooks(), end_input, false, f.name);
        if (t < 0) {
            state.SkipWithError(("cannot load " + f.name).c_str());
            break;
        }
        state.SetIterationTime(t);
    }
    swiftleaf_reuse_eqtb(0);
    state.counters["format_bytes"] = (double) hooks().formats.files[f.name]->size();
}

// On a shared machine the least time of the repetitions is the one least
// disturbed by other processes.
double least(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::string read_data_file(const std::string &name)
{
    std::ifstream in(texdata_dir() + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void load_plain_fmt(benchmark::State &state)
{
    if (texdata_dir().empty()) {
        state.SkipWithError("ORVANITE_TEXDATA is not set");
        return;
    }
    load(state, prepare("plain", "\\input plain \\dump\n", "\\end\n"), "plain-end.tex");
}
BENCHMARK(load_plain_fmt)
    ->ArgName("rerun")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ComputeStatistics("min", least);

void load_xelatex_fmt(benchmark::State &state)
{
    if (texdata_dir().empty()) {
        state.SkipWithError("ORVANITE_TEXDATA is not set");
        return;
    }
    load(state, prepare("xelatex", read_data_file("xelatex.ini"), "\\csname @@end\\endcsname\n"), "xelatex-end.tex");
}
BENCHMARK(load_xelatex_fmt)
    ->ArgName("rerun")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ComputeStatistics("min", least);

} // namespace

BENCHMARK_MAIN();
