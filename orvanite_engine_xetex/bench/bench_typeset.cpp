// Typesetting benchmarks, run in process: the engine reads the TeX data
// directory (env ORVANITE_TEXDATA) through a file-system provider and writes
// its outputs (formats, XDV files, logs) into memory.
//
// plain_pages: a generated plain TeX document of about 100 pages of running
// text with footnotes, inline and display math; pages per second, and the
// peak resident memory of one run made in a child process.
// plain_format_make / plain_format_load: INITEX "\input plain \dump", and a
// format run of "\end" over the resulting format.
// native_words: a generated article of about 50 pages set in Latin Modern
// OpenType; words per second (the same text in the TFM font cmr10 is
// tfm_words, for comparison).
// latex_format_load: a format run that ends at once over xelatex.fmt, made
// from xelatex.ini once in the setup.
// Times are the engine thread's CPU time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "scan_memory_host.h"
#include "typeset_output_xdv_reader.h"

namespace {

std::string texdata_dir()
{
    const char *d = std::getenv("ORVANITE_TEXDATA");
    return d ? d : "";
}

// Memory first (the generated inputs and every output), then the data files.
class DataHooks final : public orvanite::DriverHooks {
public:
    ovtest::MemoryFiles mem;
    orvanite::FilesystemIo data{texdata_dir(), false, false};
    orvanite::IoStack stack{{&mem, &data}};
    orvanite::IoProvider &io() override { return stack; }
};

// Runs are timed in CPU time of the process (the engine runs in this thread):
// on a shared machine wall-clock time mostly measures the other processes.
double thread_cpu_seconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

struct RunResult {
    bool ok = false;
    std::string message;
    double seconds = 0;
};

RunResult run(DataHooks &hooks, const std::string &input, bool ini, const std::string &format = {})
{
    static orvanite::PlainStatusBackend status(0);
    hooks.mem.primary = input;
    hooks.mem.terminal->clear();
    orvanite::CoreBridgeLauncher launcher(hooks, status);
    orvanite::TexEngine engine;
    engine.build_date = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    engine.initex_mode = ini;
    double start = thread_cpu_seconds();
    auto r = engine.process(launcher, format, input);
    double end = thread_cpu_seconds();
    RunResult out;
    out.seconds = end - start;
    if (!r.has_value())
        out.message = r.error().message();
    else if (*r == orvanite::TexOutcome::Errors)
        out.message = "the run reported TeX errors";
    else
        out.ok = true;
    return out;
}

int xdv_pages(const DataHooks &hooks, const std::string &name)
{
    std::string bytes = hooks.mem.get("w1-" + name);
    xdvtest::File f = xdvtest::decode(bytes);
    return f.error.empty() ? f.total_pages : -1;
}

// Deterministic running text: words drawn by a small LCG from a fixed list.
class TextGen {
public:
    std::string word()
    {
        static const char *words[] = {
            "the",         "of",       "typesetting", "paragraph", "measure",  "justified",  "glue",      "penalty",
            "and",         "a",        "between",     "words",     "line",     "breaking",   "algorithm", "demerits",
            "page",        "footnote", "insertion",   "box",       "which",    "is",         "shrink",    "stretch",
            "hyphenation", "pattern",  "output",      "routine",   "vertical", "horizontal", "list",      "mode",
            "font",        "metric",   "character",   "ligature",  "kerning",  "baseline",   "depth",     "height",
            "width",       "in",       "to",          "with",      "for",      "that",       "document",  "quality",
            "reader",      "spacing"};
        state_ = state_ * 1103515245u + 12345u;
        return words[(state_ >> 16) % (sizeof words / sizeof *words)];
    }
    std::string words(int n, int *count)
    {
        std::string s;
        for (int k = 0; k < n; k++) {
            s += word();
            s += k % 17 == 16 ? ". " : " ";
        }
        *count += n;
        return s;
    }

private:
    uint32_t state_ = 12345;
};

// About five pages per twelve paragraphs in plain's layout.
std::string plain_document(int paragraphs)
{
    TextGen g;
    int count = 0;
    std::string s;
    for (int p = 0; p < paragraphs; p++) {
        s += g.words(40, &count);
        s += "$x_{i}^2+y_{j}^2=\\sqrt{a+b\\over c}$ ";
        s += g.words(40, &count);
        if (p % 3 == 0)
            s += "\\footnote{$^{" + std::to_string(p) + "}$}{" + g.words(30, &count) + "}";
        s += g.words(40, &count);
        if (p % 5 == 0)
            s += "$$\\sum_{k=1}^{n} k^2 = {n(n+1)(2n+1)\\over 6}.\\eqno(" + std::to_string(p) + ")$$";
        s += g.words(20, &count) + "\n\n";
    }
    return s;
}

std::string article(const std::string &font_setup, int paragraphs, int *words)
{
    TextGen g;
    *words = 0;
    std::string s = font_setup + "\\baselineskip=12pt \\parskip=2pt\n";
    for (int p = 0; p < paragraphs; p++)
        s += g.words(150, words) + "\n\n";
    return s;
}

// The plain format, made once for all benchmarks of the process.
DataHooks &plain_hooks()
{
    static DataHooks hooks;
    static bool made = false;
    if (!made) {
        hooks.mem.put("plain-ini.tex", "\\input plain \\dump\n");
        RunResult r = run(hooks, "plain-ini.tex", true);
        if (!r.ok)
            throw std::runtime_error("cannot make the plain format: " + r.message);
        hooks.mem.put("end.tex", "\\end\n");
        hooks.mem.put("plain-end.tex", "\\input plain \\end\n");
        made = true;
    }
    return hooks;
}

// Whether a format run over the plain format works in this build; when it
// does not, documents are measured in INITEX runs that read plain.tex first,
// less the time of an INITEX run that reads plain.tex and ends.
bool plain_format_loads()
{
    static int loads = -1;
    if (loads < 0)
        loads = run(plain_hooks(), "end.tex", false, "plain-ini.fmt").ok ? 1 : 0;
    return loads == 1;
}

// The time of one pass over the document body in `name` (which has no
// \bye): a run that reads it `repeats` + 1 times less a run that reads it
// once, so that neither the format nor plain.tex counts.
constexpr int repeats = 5;

RunResult wrapped_run(DataHooks &hooks, const std::string &name, int times)
{
    std::string stem = name.substr(0, name.rfind('.'));
    std::string wrapper = "w" + std::to_string(times) + "-" + name;
    std::string s = plain_format_loads() ? "" : "\\input plain ";
    for (int k = 0; k < times; k++)
        s += "\\input " + stem + " ";
    hooks.mem.put(wrapper, s + "\\bye\n");
    return run(hooks, wrapper, !plain_format_loads(), plain_format_loads() ? "plain-ini.fmt" : "");
}

RunResult typeset(DataHooks &hooks, const std::string &name)
{
    RunResult once = wrapped_run(hooks, name, 1);
    RunResult more = wrapped_run(hooks, name, repeats + 1);
    if (!once.ok)
        return once;
    more.seconds = (more.seconds - once.seconds) / repeats;
    return more;
}

// Peak resident set of one run in a child process, in megabytes. The child
// starts with the benchmark process's pages; an empty input measures that
// starting point.
double child_peak_mb(DataHooks &hooks, const std::string &input, const std::string &format, bool ini)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (input.empty())
            _exit(0);
        RunResult r = run(hooks, input, ini, format);
        _exit(r.ok ? 0 : 1);
    }
    if (pid < 0)
        return -1;
    int st = 0;
    struct rusage ru {};
    if (wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    return (double) ru.ru_maxrss / 1024.0;
}

void plain_pages(benchmark::State &state)
{
    if (texdata_dir().empty()) {
        state.SkipWithError("ORVANITE_TEXDATA is not set");
        return;
    }
    DataHooks *hooks;
    try {
        hooks = &plain_hooks();
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    // Size the document to about 100 pages from a first run.
    static int paragraphs = 0;
    static int pages = 0;
    static double peak = 0;
    static double at_fork = 0;
    if (paragraphs == 0) {
        hooks->mem.put("doc.tex", plain_document(60));
        RunResult r = typeset(*hooks, "doc.tex");
        int n = xdv_pages(*hooks, "doc.xdv");
        if (!r.ok || n <= 0) {
            state.SkipWithError(("cannot typeset the document: " + r.message).c_str());
            return;
        }
        paragraphs = (60 * 100 + n - 1) / n;
        hooks->mem.put("doc.tex", plain_document(paragraphs));
        typeset(*hooks, "doc.tex");
        pages = xdv_pages(*hooks, "doc.xdv");
        peak = plain_format_loads() ? child_peak_mb(*hooks, "w1-doc.tex", "plain-ini.fmt", false)
                                    : child_peak_mb(*hooks, "w1-doc.tex", "", true);
        at_fork = child_peak_mb(*hooks, "", "", false);
    }
    double total = 0;
    for (auto _ : state) {
        RunResult r = typeset(*hooks, "doc.tex");
        if (!r.ok) {
            state.SkipWithError(r.message.c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
        total += r.seconds;
    }
    state.counters["pages"] = pages;
    state.counters["pages_in_repeat_run"] = xdvtest::decode(hooks->mem.get("w6-doc.xdv")).total_pages;
    state.counters["pages_per_second"] = pages * (double) state.iterations() / total;
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_at_fork_MB"] = at_fork;
    state.counters["initex"] = plain_format_loads() ? 0 : 1;
}
BENCHMARK(plain_pages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void plain_format_make(benchmark::State &state)
{
    if (texdata_dir().empty()) {
        state.SkipWithError("ORVANITE_TEXDATA is not set");
        return;
    }
    static DataHooks hooks;
    hooks.mem.put("dump.tex", "\\input plain \\dump\n");
    hooks.mem.put("nodump.tex", "\\input plain \\end\n");
    double dump_only = 0;
    for (auto _ : state) {
        RunResult with = run(hooks, "dump.tex", true);
        RunResult without = run(hooks, "nodump.tex", true);
        if (!with.ok || !without.ok) {
            state.SkipWithError((with.message + without.message).c_str());
            return;
        }
        state.SetIterationTime(with.seconds);
        dump_only += with.seconds - without.seconds;
    }
    state.counters["dump_only_ms"] = 1000 * dump_only / (double) state.iterations();
    state.counters["format_bytes"] = (double) hooks.mem.get("dump.fmt").size();
}
BENCHMARK(plain_format_make)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void plain_format_load(benchmark::State &state)
{
    if (texdata_dir().empty()) {
        state.SkipWithError("ORVANITE_TEXDATA is not set");
        return;
    }
    DataHooks *hooks;
    try {
        hooks = &plain_hooks();
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state) {
        RunResult r = run(*hooks, "end.tex", false, "plain-ini.fmt");
        if (!r.ok) {
            state.SkipWithError(("cannot load the plain format: " + r.message).c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
    }
}
BENCHMARK(plain_format_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

void native_words(benchmark::State &state)
{
    if (texdata_dir().empty()) {
        state.SkipWithError("ORVANITE_TEXDATA is not set");
        return;
    }
    DataHooks *hooks;
    try {
        hooks = &plain_hooks();
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    const bool native = state.range(0) != 0;
    const std::string font = native ? "\\font\\lm=\"[lmroman10-regular.otf]\" at 10pt \\lm\n" : "\\tenrm\n";
    const std::string name = native ? "lm.tex" : "cm.tex";
    const std::string xdv = native ? "lm.xdv" : "cm.xdv";
    // About four paragraphs of 150 words per page: some 50 pages in the
    // OpenType font.
    int words = 0;
    hooks->mem.put(name, article(font, 205, &words));
    double total = 0;
    for (auto _ : state) {
        RunResult r = typeset(*hooks, name);
        if (!r.ok) {
            state.SkipWithError(r.message.c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
        total += r.seconds;
    }
    state.counters["pages"] = xdv_pages(*hooks, xdv);
    state.counters["words"] = words;
    state.counters["words_per_second"] = words * (double) state.iterations() / total;
    state.counters["initex"] = plain_format_loads() ? 0 : 1;
}
BENCHMARK(native_words)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("native")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

void latex_format_load(benchmark::State &state)
{
    if (texdata_dir().empty()) {
        state.SkipWithError("ORVANITE_TEXDATA is not set");
        return;
    }
    static DataHooks hooks;
    static std::string made_error;
    static std::string made_note;
    static bool made = false;
    if (!made) {
        made = true;
        std::ifstream in(texdata_dir() + "/xelatex.ini", std::ios::binary);
        std::ostringstream ini;
        ini << in.rdbuf();
        hooks.mem.put("xelatex.ini", ini.str());
        RunResult r = run(hooks, "xelatex.ini", true);
        made_note = "xelatex.fmt made in " + std::to_string((int) (r.seconds * 1000)) + " ms, " +
                    std::to_string(hooks.mem.get("xelatex.fmt").size()) + " bytes";
        if (hooks.mem.get("xelatex.fmt").empty())
            made_error = "cannot make xelatex.fmt: " + r.message;
        hooks.mem.put("latex-end.tex", "\\csname @@end\\endcsname\n");
    }
    if (!made_error.empty()) {
        state.SkipWithError(made_error.c_str());
        return;
    }
    for (auto _ : state) {
        RunResult r = run(hooks, "latex-end.tex", false, "xelatex.fmt");
        if (!r.ok) {
            state.SkipWithError(("cannot load xelatex.fmt (" + made_note + "): " + r.message).c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
    }
    state.counters["format_bytes"] = (double) hooks.mem.get("xelatex.fmt").size();
    state.SetLabel(made_note);
}
BENCHMARK(latex_format_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

} // namespace

BENCHMARK_MAIN();
