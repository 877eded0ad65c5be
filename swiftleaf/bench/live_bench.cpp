// A live session over a generated 50-page article (sections, labels,
// references, a table of contents, citations and a bibliography): the time
// from a keystroke to the page that shows it, and to that page's PDF from
// the resident converter child, over a keep-typing series of one-character
// edits in the middle of the document; a replay of 1,000 keystrokes at 20
// places (forward, backward, far apart) with the idle work an editor's
// pauses leave, reporting the latency distribution, the engine processes,
// the fork depth and the memory they hold; the first keystroke after a
// settled compile beside the keystrokes while typing; through `swiftleaf
// serve`, "learn" and the first keystroke after it, and the keystroke a
// pause after a settled compile; the keystroke's page PDF through `serve`
// on the article and on one eight times as long; learning the document; and, for
// comparison, the same article compiled from scratch by velotype-compile.
// Then two long generated documents: the processes and
// memory of a session over 1,500 pages, and a far jump forward in a
// 174-page one against a clean compile of it; and a far keystroke in a
// two-page reference card of tables and lists against a clean compile;
// and a keystroke in a file the body \input's against the same keystroke
// in the main text; and learning and a keystroke session of a project of
// several files against the same text inline; and the CPU of one live
// TeX pass, server and engines, against a one-shot pass of the same text.
// Medians and percentiles over a series are reported as counters
// (milliseconds).
// Needs ORVANITE_TEXDATA; the cache lives in the build directory.
// SWIFTLEAF_REPLAY_KEYS sets the replay's length (default 1,000).
// SWIFTLEAF_BENCH_PROGRAMS names a build tree whose emberset the keep-typing
// session runs (the session itself is this build's). BENCH_PERF_CTL,
// BENCH_PERF_ACK and BENCH_PERF_PHASE confine a `perf record` or `perf stat`
// to one phase: "wait" (a keystroke to its PDF) or "pause" (the copies made
// after it) of the keep-typing series, "learn", "settle" or "compile" of the
// settle after an edit on page 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "swiftleaf/service/edits.hpp"
#include "swiftleaf/live/live.hpp"
#include "swiftleaf/live/paper.hpp"
#include "test_support/piped_child.hpp"
#include "timed_requests.hpp"
#include "test_support/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace swiftleaf;

namespace {

const fs::path kBin = ORVANITE_BINARY_DIR;

using swiftleaf_bench::shell_quote;

std::string paragraph(int s, int p) {
    std::string t = "Paragraph " + std::to_string(p) + " of section~\\ref{sec:" + std::to_string(s) + "} \\cite{ref" +
                    std::to_string((s * 8 + p) % 12) +
                    "} discusses the typesetting of documents at interactive speed, the breaking of paragraphs "
                    "into lines, the placement of floats and footnotes, and the cost of every pass over the "
                    "document when the author changes a single word somewhere in the middle of it. ";
    return t + t + t + "\n\n";
}

// Displays of amsmath's environments, numbered and labelled after the
// paragraph `p` of section `s`.
std::string displays(int s, int p) {
    std::string n = std::to_string(s) + "-" + std::to_string(p);
    return "\\begin{align}\n  a_{" + n + "} &= b + c \\label{eq:" + n +
           "}\\\\\n  d &= \\frac{e}{f} + \\sum_{i=1}^{n} x_i\n\\end{align}\n"
           "\\begin{gather}\n  x^2 + y^2 = z^2 \\\\\n  \\int_0^1 f(t)\\,dt = F(1) - F(0)\n\\end{gather}\n"
           "\\begin{multline}\n  p(x) = a_0 + a_1 x + a_2 x^2 \\\\\n  + a_3 x^3 + a_4 x^4\n\\end{multline}\n"
           "\\begin{equation}\n  \\begin{split} g &= h + i \\\\ &= j \\end{split}\n\\end{equation}\n"
           "\\[ |x| = \\begin{cases} x & x \\ge 0 \\\\ -x & x < 0 \\end{cases} \\]\n"
           "See equation~\\eqref{eq:" + n + "}.\n\n";
}

// About 50 pages: 24 sections of 8 paragraphs (about 2.1 pages each); with
// `math`, 20 sections of 4 paragraphs, each followed by displays of
// amsmath's environments (about 60 pages). `sections` makes it longer.
std::string article(int sections = 24, bool math = false) {
    std::string t = "\\documentclass{article}\n\\usepackage{amsmath}\n\\title{A Generated Article}\n\\author{Bench}\n"
                    "\\begin{document}\n\\maketitle\n\\tableofcontents\n\n";
    for (int s = 1; s <= (math ? 20 : sections); s++) {
        t += "\\section{Section " + std::to_string(s) + "}\\label{sec:" + std::to_string(s) + "}\n\n";
        for (int p = 1; p <= (math ? 4 : 8); p++) t += paragraph(s, p) + (math ? displays(s, p) : "");
    }
    return t + "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
}

std::string bibliography() {
    std::string b;
    for (int i = 0; i < 12; i++)
        b += "@book{ref" + std::to_string(i) + ", author={Author " + std::string(1, static_cast<char>('A' + i)) +
             ". Writer}, title={On Typesetting, Volume " + std::to_string(i + 1) +
             "}, publisher={Example Press}, year=" + std::to_string(1980 + i) + "}\n";
    return b;
}

using swiftleaf_bench::quantile;

// Rounds of a benchmark through `serve`: the variable's number, else 3.
int rounds_from(const char* variable) { return test_support::rounds_from(variable, 3); }

struct Setup {
    fs::path dir;
    std::string text;
    std::shared_ptr<records::Bundle> bundle;
    std::unique_ptr<records::FontStore> fonts;
    std::unique_ptr<Live> live;
    std::unique_ptr<Paper> paper;
    std::vector<std::string> keys;

    ~Setup() {
        live.reset();
        paper.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }
};

std::string env() { return test_support::env_prefix(kBin / "bench-cache"); }

Setup* setup() {
    static std::unique_ptr<Setup> s = [] {
        auto r = std::make_unique<Setup>();
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata) return std::unique_ptr<Setup>();
        ::setenv("ORVANITE_BUNDLE_DIR", texdata, 1);
        ::setenv("ORVANITE_CACHE_DIR", (kBin / "bench-cache").c_str(), 1);
        ::setenv("VELOTYPE_ORVANITE_BIN", (kBin / "orvanite" / "orvanite").c_str(), 1);
        ::setenv("SOURCE_DATE_EPOCH", test_support::kBenchDate, 1);
        r->dir = kBin / ("live-bench-work-" + std::to_string(::getpid()));
        fs::remove_all(r->dir);
        fs::create_directories(r->dir);
        r->text = article();
        std::ofstream(r->dir / "article.tex") << r->text;
        std::ofstream(r->dir / "refs.bib") << bibliography();
        // The outside compiler fills the cache (format and bundle files).
        std::system(("cd " + shell_quote(r->dir) + " && " + env() + shell_quote(kBin / "orvanite" / "orvanite") +
                     " -X compile article.tex --outdir " + shell_quote(r->dir / "ref") + " >/dev/null 2>&1")
                        .c_str());
        r->bundle = records::Bundle::open();
        r->fonts = std::make_unique<records::FontStore>(r->bundle);
        if (auto keys = edits::keystrokes(r->text, "keep-typing")) r->keys = std::move(*keys);
        return r;
    }();
    return s.get();
}

// The keep-typing session, made when first asked for (the replay runs its
// own, with nothing else alive).
Setup* session() {
    Setup* r = setup();
    if (!r || r->live) return r;
    // The engine of SWIFTLEAF_BENCH_PROGRAMS when set: an older engine and
    // converter under this build's session.
    const fs::path engine = swiftleaf_bench::programs() / "emberset" / "emberset";
    r->live = Live::start(engine, r->bundle, r->dir, "article.tex", r->text);
    r->live->converge(*r->fonts);
    r->paper = std::make_unique<Paper>(engine, r->bundle, r->dir);
    auto sheets = r->live->sheets(SIZE_MAX);
    r->paper->pdf(r->live->preamble(), sheets, true);
    return r;
}

void BM_keystroke_to_page_and_pdf(benchmark::State& state) {
    Setup* s = session();
    if (!s || s->keys.empty()) {
        state.SkipWithError("needs ORVANITE_TEXDATA and a keep-typing session");
        return;
    }
    // 1: the next key comes right after the reply, before the copies asked
    // after it are made; 0: the pause waits for them; 2: typing pace, the
    // next key 0.2 s after the reply, with the copies asked and not waited
    // for (as `serve` does).
    const bool right_after = state.range(0) != 0;
    const bool typing_pace = state.range(0) == 2;
    std::vector<double> page_ms, pdf_ms, edit_ms;
    std::size_t k = 0, pages = 0, missing = 0;
    test_support::PerfPhases perf;
    for (auto _ : state) {
        const std::string& text = s->keys[k++ % s->keys.size()];
        perf.enter("wait");
        auto t0 = std::chrono::steady_clock::now();
        s->live->keystroke(text, {}, *s->fonts);
        auto t1 = std::chrono::steady_clock::now();
        edit_ms.push_back(s->live->last_key().edit_ms);
        std::size_t count = s->live->committed_pages();
        auto sheets = s->live->sheets(count);
        auto pdf = s->paper->pdf(s->live->preamble(), sheets, false);
        auto t2 = std::chrono::steady_clock::now();
        if (!pdf) missing++;
        pages = count;
        page_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        pdf_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        // The author's pause before the next key, as short as it may be:
        // the copies the next keystroke resumes are made in it.
        perf.enter("pause");
        s->live->prepare_next(!right_after);
        s->paper->prepare_next(!right_after);
        if (typing_pace) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    perf.enter("");
    state.counters["edit_p50_ms"] = quantile(edit_ms, 0.5);
    state.counters["edit_max_ms"] = quantile(edit_ms, 1.0);
    state.counters["page_p50_ms"] = quantile(page_ms, 0.5);
    state.counters["page_p90_ms"] = quantile(page_ms, 0.9);
    state.counters["pdf_p50_ms"] = quantile(pdf_ms, 0.5);
    state.counters["pdf_p90_ms"] = quantile(pdf_ms, 0.9);
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["no_pdf"] = static_cast<double>(missing);
}
// One iteration per keystroke of the first 60 of the series; 2 is the
// typing pace.
BENCHMARK(BM_keystroke_to_page_and_pdf)
    ->ArgName("right_after_reply")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A field of /proc/meminfo in kB.
long meminfo(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string k;
    long v = 0;
    std::string unit;
    while (in >> k >> v) {
        std::getline(in, unit);
        if (k == key + ":") return v;
    }
    return 0;
}

struct Census {
    std::size_t processes = 0; // engine processes alive (not zombies)
    std::size_t zombies = 0;
    std::size_t chain = 0; // the longest line of live engine ancestors
    long pss_kb = 0;       // their proportional set size, and ours
};

// What the session reports about itself, where it can (the figures are
// read from /proc otherwise).
template <typename L>
uint32_t depth_of(const L& l) {
    if constexpr (requires { l.depth(); }) return l.depth();
    else return 0;
}
template <typename L>
pid_t group_of(const L& l) {
    if constexpr (requires { l.group(); }) return l.group();
    else return ::getpgrp();
}
template <typename L>
std::size_t reroots_of(const L& l) {
    if constexpr (requires { l.reroots(); }) return l.reroots();
    else return 0;
}

// The engine processes of the given process groups, from /proc.
Census census(const std::vector<pid_t>& groups, bool memory) {
    Census c;
    // A process may end between listing and reading: its files then read
    // as what was read before (the shared reader never throws).
    auto pss = [](const fs::path& dir) {
        std::istringstream in(test_support::slurp(dir / "smaps_rollup"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
        return 0L;
    };
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test_support::slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        auto open = stat.find('(');
        if (open == std::string::npos || stat.substr(open + 1, close - open - 1) != "emberset") continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (std::find(groups.begin(), groups.end(), static_cast<pid_t>(pgrp)) == groups.end()) continue;
        if (state == "Z") {
            c.zombies++;
            continue;
        }
        c.processes++;
        parents[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(parent);
        if (memory) c.pss_kb += pss(e.path());
    }
    for (const auto& [pid, parent] : parents) {
        std::size_t n = 1;
        for (auto it = parents.find(parent); it != parents.end() && n <= parents.size(); it = parents.find(it->second))
            n++;
        c.chain = std::max(c.chain, n);
    }
    if (memory) c.pss_kb += pss("/proc/self");
    return c;
}

// 1,000 keystrokes at 20 places of the article, in an order that jumps
// forward, backward and far: at each place five characters are typed and
// one is deleted, in turn, 50 keystrokes in all. Between keystrokes at one
// place the idle work gets 100 ms (a quick typist); moving to another place
// the author pauses and the idle work finishes. Each keystroke is answered
// with the page (keystroke) and that page's PDF (converter), as `serve`
// answers a compile.
void BM_replay_keystrokes_at_20_places(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    std::size_t total = 1000;
    if (const char* n = std::getenv("SWIFTLEAF_REPLAY_KEYS")) total = std::max(20, std::atoi(n));
    const int places[] = {12, 3, 18, 7, 22, 1, 15, 10, 5, 20, 2, 14, 9, 17, 4, 11, 23, 6, 13, 8};
    const std::size_t per_place = std::max<std::size_t>(1, total / 20);
    long slab0 = meminfo("Slab"), tables0 = meminfo("PageTables");

    auto t_learn = Clock::now();
    auto live = Live::start(kBin / "emberset" / "emberset", s->bundle, s->dir, "article.tex", s->text);
    auto paper = std::make_unique<Paper>(kBin / "emberset" / "emberset", s->bundle, s->dir);
    auto idle = [&](std::optional<Clock::duration> budget) {
        auto until = Clock::now() + budget.value_or(std::chrono::hours(1));
        auto stop = [&] { return Clock::now() >= until; };
        if (!live->settle(*s->fonts, stop)) return;
        std::size_t count = live->committed_pages();
        auto sheets = live->sheets(count);
        paper->snapshots(live->preamble(), sheets, stop);
    };
    idle(std::nullopt);
    double learn_ms = ms(Clock::now() - t_learn);

    std::vector<double> page_ms, pdf_ms, first_ms;
    std::size_t max_processes = 0, zombies = 0, missing = 0;
    uint32_t max_depth = 0;
    std::size_t max_chain = 0;
    long max_added_kb = 0, max_pss_kb = 0;
    bool aborted = false;
    auto sample = [&](bool memory) {
        Census c = census({group_of(*live), group_of(*paper)}, memory);
        max_processes = std::max(max_processes, c.processes);
        zombies = std::max(zombies, c.zombies);
        max_depth = std::max({max_depth, depth_of(*live), depth_of(*paper)});
        max_chain = std::max(max_chain, c.chain);
        long kernel = (meminfo("Slab") - slab0) + (meminfo("PageTables") - tables0);
        // A guard for shared machines: an unbounded session stops here.
        if (kernel > 2000L * 1024) aborted = true;
        if (memory) {
            long added = c.pss_kb + kernel;
            max_added_kb = std::max(max_added_kb, added);
            max_pss_kb = std::max(max_pss_kb, c.pss_kb);
            if (added > 2600L * 1024 || c.processes > 3000) aborted = true;
        }
    };

    std::string text = s->text;
    std::size_t done = 0;
    for (auto _ : state) {
        for (int place : places) {
            if (aborted) break;
            std::string anchor = "Paragraph 4 of section~\\ref{sec:" + std::to_string(place) + "}";
            std::size_t at = text.find(anchor);
            if (at == std::string::npos) continue;
            at += anchor.size() + 1;
            const std::string word = "typing ";
            std::size_t typed = 0;
            for (std::size_t k = 0; k < per_place && !aborted; k++) {
                if (k % 6 == 5 && typed > 0) text.erase(at + --typed, 1);
                else text.insert(at + typed++, 1, word[k % word.size()]);
                auto t0 = Clock::now();
                live->keystroke(text, {}, *s->fonts);
                auto t1 = Clock::now();
                std::size_t count = live->committed_pages();
                auto sheets = live->sheets(count);
                auto pdf = sheets.empty() ? std::nullopt : paper->pdf(live->preamble(), sheets, false);
                auto t2 = Clock::now();
                if (!pdf) missing++;
                live->prepare_next();
                paper->prepare_next();
                page_ms.push_back(ms(t1 - t0));
                pdf_ms.push_back(ms(t2 - t0));
                if (k == 0) first_ms.push_back(ms(t1 - t0));
                if (++done % 25 == 0) sample(true);
                else sample(false);
                idle(k + 1 < per_place ? std::optional<Clock::duration>(std::chrono::milliseconds(100)) : std::nullopt);
            }
        }
        state.SetIterationTime(1);
    }
    sample(true);
    auto within = [&](double limit) {
        std::size_t n = 0;
        for (double v : page_ms) n += v <= limit;
        return page_ms.empty() ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(page_ms.size());
    };
    state.counters["keys"] = static_cast<double>(page_ms.size());
    state.counters["learn_ms"] = learn_ms;
    state.counters["page_p50_ms"] = quantile(page_ms, 0.5);
    state.counters["page_p90_ms"] = quantile(page_ms, 0.9);
    state.counters["page_p99_ms"] = quantile(page_ms, 0.99);
    state.counters["page_max_ms"] = quantile(page_ms, 1.0);
    state.counters["page_le10ms_pct"] = within(10);
    state.counters["pdf_p50_ms"] = quantile(pdf_ms, 0.5);
    state.counters["pdf_p90_ms"] = quantile(pdf_ms, 0.9);
    state.counters["pdf_max_ms"] = quantile(pdf_ms, 1.0);
    state.counters["first_key_max_ms"] = quantile(first_ms, 1.0);
    state.counters["processes_max"] = static_cast<double>(max_processes);
    state.counters["zombies_max"] = static_cast<double>(zombies);
    state.counters["fork_depth_max"] = static_cast<double>(std::max<std::size_t>(max_depth, max_chain));
    state.counters["live_chain_max"] = static_cast<double>(max_chain);
    state.counters["added_mb_max"] = static_cast<double>(max_added_kb) / 1024.0;
    state.counters["pss_mb_max"] = static_cast<double>(max_pss_kb) / 1024.0;
    state.counters["reroots"] = static_cast<double>(reroots_of(*live));
    state.counters["no_pdf"] = static_cast<double>(missing);
    state.counters["aborted"] = aborted ? 1 : 0;
    paper.reset();
    live.reset();
}
BENCHMARK(BM_replay_keystrokes_at_20_places)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The keystroke after a settled compile. At one place in the middle of
// the article (page 25), rounds of five keystrokes 0.2 s apart, the idle
// work running in between as `serve` runs it; then the settled compile an
// editor asks for when the author pauses (the pass run to its end and the
// whole PDF), the idle work to its end, and a pause of 0.6 s before the
// next round's first keystroke. That keystroke is reported beside the
// others: keystroke to page, to its PDF, and the TeX phase alone.
// SWIFTLEAF_SETTLED_ROUNDS sets the number of rounds (default 20).
void BM_replay_keystroke_after_settled_compile(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    int rounds = 20;
    rounds = test_support::rounds_from("SWIFTLEAF_SETTLED_ROUNDS", rounds, 2);
    auto live = Live::start(kBin / "emberset" / "emberset", s->bundle, s->dir, "article.tex", s->text);
    auto paper = std::make_unique<Paper>(kBin / "emberset" / "emberset", s->bundle, s->dir);
    auto committed = [&] { return live->committed_pages(); };
    auto idle = [&](std::optional<Clock::time_point> until) {
        auto stop = [&] { return until && Clock::now() >= *until; };
        if (!live->settle(*s->fonts, stop)) return;
        auto sheets = live->sheets(committed());
        paper->snapshots(live->preamble(), sheets, stop);
    };
    idle(std::nullopt);

    struct Series {
        std::vector<double> page, pdf, tex;
        std::size_t forked = 0;
    } typing, after;
    std::size_t missing = 0;
    std::string text = s->text;
    const std::string anchor = "Paragraph 4 of section~\\ref{sec:12}";
    std::size_t at = text.find(anchor) + anchor.size() + 1;
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            for (int k = 0; k < 5; k++) {
                text.insert(at++, 1, "typing"[k]);
                Series& into = k == 0 && round > 0 ? after : typing;
                auto t0 = Clock::now();
                live->keystroke(text, {}, *s->fonts);
                auto t1 = Clock::now();
                auto sheets = live->sheets(committed());
                auto pdf = sheets.empty() ? std::nullopt : paper->pdf(live->preamble(), sheets, false);
                auto t2 = Clock::now();
                if (!pdf) missing++;
                live->prepare_next();
                paper->prepare_next();
                into.page.push_back(ms(t1 - t0));
                into.pdf.push_back(ms(t2 - t0));
                into.tex.push_back(live->last_key().tex_ms);
                into.forked += live->last_key().forked;
                if (k < 4) {
                    idle(t2 + std::chrono::milliseconds(200));
                    std::this_thread::sleep_until(t2 + std::chrono::milliseconds(200));
                }
            }
            // The settled compile, then the idle work to its end and the pause.
            live->settle_pages(*s->fonts, {});
            auto sheets = live->sheets(committed());
            if (sheets.empty() || !paper->pdf(live->preamble(), sheets, true)) missing++;
            idle(std::nullopt);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        state.SetIterationTime(1);
    }
    auto report = [&](const std::string& name, const Series& v) {
        state.counters[name + "_page_p50_ms"] = quantile(v.page, 0.5);
        state.counters[name + "_page_p90_ms"] = quantile(v.page, 0.9);
        state.counters[name + "_pdf_p50_ms"] = quantile(v.pdf, 0.5);
        state.counters[name + "_pdf_p90_ms"] = quantile(v.pdf, 0.9);
        state.counters[name + "_tex_p50_ms"] = quantile(v.tex, 0.5);
        state.counters[name + "_tex_p90_ms"] = quantile(v.tex, 0.9);
        state.counters[name + "_forked"] = static_cast<double>(v.forked);
    };
    report("key", typing);
    report("settled_key", after);
    state.counters["no_pdf"] = static_cast<double>(missing);
    test_support::count_load(state);
    paper.reset();
    live.reset();
}
BENCHMARK(BM_replay_keystroke_after_settled_compile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The keystrokes around "learn" and settling, through `swiftleaf serve` as
// an editor drives it. Each round starts a new server over the article and
// compiles it from scratch with velotype-compile beside it; then "learn",
// and a keystroke on page 25, at once or after the pause of the argument
// (ms: the author reads before typing); keystrokes 0.2 s apart there (the
// typing ones); then cycles of a settled compile, a pause of 1 s, a
// keystroke, and typing again. Every time is the wall time from sending a
// request to its reply (a keystroke's reply carries its page's PDF).
// Medians over the rounds, and the ratios the preview is held to: the
// first keystroke after "learn" and the one after a settled compile and a
// pause, each over a typing keystroke, and "learn" over the clean compile.
// SWIFTLEAF_SERVE_ROUNDS sets the number of rounds (default 3);
// SWIFTLEAF_BENCH_PROGRAMS names another build tree whose programs are
// measured instead, so that one run interleaves an older build with this.
void BM_serve_keystrokes_around_learn_and_settle(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    using nlohmann::json;
    const int rounds = rounds_from("SWIFTLEAF_SERVE_ROUNDS");
    const auto pause_ms = static_cast<int>(state.range(0));
    // The programs of SWIFTLEAF_BENCH_PROGRAMS when set, so that an older
    // build is measured beside this one.
    const fs::path programs = swiftleaf_bench::programs();
    const test_support::PipedChild::Options options = swiftleaf_bench::program_options();
    const std::string main = (s->dir / "article.tex").string(), out = (s->dir / "serve-out/").string();
    fs::create_directories(s->dir / "serve-out");
    const std::string anchor = "Paragraph 4 of section~\\ref{sec:12}";
    // The editor shows the page it types on (an older server ignores it).
    const json shows = json::array({25});
    const fs::path compiled = s->dir / "velotype";
    std::vector<double> compile_ms, learn_ms, first_ms, typing_ms, settled_ms;
    std::size_t refused = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            fs::remove_all(compiled);
            fs::create_directories(compiled);
            auto c0 = Clock::now();
            int rc = std::system(("cd " + shell_quote(s->dir) + " && " + env() + shell_quote(programs / "compile" / "velotype-compile") +
                                  " article.tex --outdir " + shell_quote(compiled) + " --orvanite /bin/false >/dev/null 2>&1")
                                     .c_str());
            if (rc != 0) return state.SkipWithError("velotype-compile failed");
            compile_ms.push_back(ms(Clock::now() - c0));

            test_support::PipedChild server((programs / "swiftleaf" / "swiftleaf").string(), {"serve"}, options);
            std::string text = s->text;
            std::size_t at = text.find(anchor) + anchor.size() + 1;
            swiftleaf_bench::TimedRequests requests(server, main);
            auto ask = [&](json j) { return requests.ask(std::move(j)); };
            // A keystroke typed at the place; the next one 0.2 s after it.
            std::size_t typed = 0;
            auto key = [&](std::vector<double>& into) {
                text.insert(at + typed, 1, "typing"[typed % 6]);
                typed++;
                auto [took, sent] = ask({{"op", "compile"}, {"text", text}, {"out", out}, {"shows", shows}});
                into.push_back(took);
                std::this_thread::sleep_until(sent + std::chrono::milliseconds(200));
            };
            learn_ms.push_back(ask({{"op", "learn"}, {"text", text}, {"shows", shows}}).first);
            if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            key(first_ms);
            for (int k = 0; k < 4; k++) key(typing_ms);
            for (int cycle = 0; cycle < 3; cycle++) {
                ask({{"op", "compile"}, {"text", text}, {"out", out}, {"complete", true}, {"settled", true}});
                std::this_thread::sleep_for(std::chrono::seconds(1));
                key(settled_ms);
                for (int k = 0; k < 4; k++) key(typing_ms);
            }
            refused += requests.refused;
        }
        state.SetIterationTime(1);
    }
    double typing = quantile(typing_ms, 0.5), compile = quantile(compile_ms, 0.5);
    state.counters["compile_ms"] = compile;
    state.counters["learn_ms"] = quantile(learn_ms, 0.5);
    state.counters["first_key_ms"] = quantile(first_ms, 0.5);
    state.counters["key_ms"] = typing;
    state.counters["settled_key_ms"] = quantile(settled_ms, 0.5);
    state.counters["learn_over_compile"] = compile > 0 ? quantile(learn_ms, 0.5) / compile : 0;
    state.counters["first_over_key"] = typing > 0 ? quantile(first_ms, 0.5) / typing : 0;
    state.counters["settled_over_key"] = typing > 0 ? quantile(settled_ms, 0.5) / typing : 0;
    state.counters["refused"] = static_cast<double>(refused);
    test_support::count_load(state);
}
BENCHMARK(BM_serve_keystrokes_around_learn_and_settle)
    ->Arg(0)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Keystroke to its page's PDF through `swiftleaf serve` against the
// document's length: the 50-page article and one of the same sections
// eight times as long (about 420 pages), each learned by a server of its
// own, then typed into on page 25 (the same page, so that TeX and the
// converter have the same work), keystrokes 0.2 s apart, in interleaved
// rounds. The client costs nothing per byte of text: the request's JSON
// is encoded once and each keystroke only inserts its letter into it.
// What grows with the length is the request's way in (the pipe, reading
// and checking the JSON, comparing the text with the one before) and out.
// Medians over the rounds (SWIFTLEAF_LENGTH_ROUNDS, default 3, of 8
// keystrokes, the first 2 of each left out), in ms, and the long one's over
// the short one's. SWIFTLEAF_BENCH_PROGRAMS measures another build tree's
// programs.
void BM_serve_keystroke_pdf_by_document_length(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    using nlohmann::json;
    const int rounds = rounds_from("SWIFTLEAF_LENGTH_ROUNDS");
    const fs::path programs = swiftleaf_bench::programs();
    const test_support::PipedChild::Options options = swiftleaf_bench::program_options();
    const std::string out = (s->dir / "length-out/").string();
    fs::create_directories(s->dir / "length-out");
    const std::string anchor = "Paragraph 4 of section~\\ref{sec:12}";
    struct Document {
        std::string main, text, encoded; // `encoded`: the text as a JSON string
        std::size_t at = 0;              // where keystrokes go, in `encoded`
        std::unique_ptr<test_support::PipedChild> server;
        std::vector<double> key_ms;
        uint64_t id = 0;
        std::size_t typed = 0;
    };
    Document docs[2];
    const int sections[2] = {24, 24 * 8};
    for (int i = 0; i < 2; i++) {
        Document& d = docs[i];
        d.main = (s->dir / ("length" + std::to_string(sections[i]) + ".tex")).string();
        d.text = article(sections[i]);
        std::ofstream(d.main) << d.text;
        d.encoded = json(d.text).dump();
        d.at = json(d.text.substr(0, d.text.find(anchor) + anchor.size() + 1)).dump().size() - 1;
        d.server = std::make_unique<test_support::PipedChild>((programs / "swiftleaf" / "swiftleaf").string(),
                                                              std::vector<std::string>{"serve"}, options);
        d.server->write_line(json{{"id", ++d.id}, {"op", "learn"}, {"main", d.main}, {"text", d.text}}.dump());
        auto learned = d.server->read_line();
        if (!learned || json::parse(*learned).value("ok", false) != true)
            return state.SkipWithError("the learn was refused");
    }
    const std::string head_end = "\",\"op\":\"compile\",\"out\":" + json(out).dump() + ",\"text\":";
    std::size_t refused = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++)
            for (Document& d : docs)
                for (int k = 0; k < 8; k++) {
                    d.encoded.insert(d.at + d.typed, 1, "typing"[d.typed % 6]);
                    d.typed++;
                    std::string line = "{\"id\":" + std::to_string(++d.id) + ",\"main\":\"" + d.main + head_end;
                    line.reserve(line.size() + d.encoded.size() + 1);
                    line += d.encoded;
                    line += '}';
                    auto sent = Clock::now();
                    std::optional<std::string> reply;
                    if (d.server->write_line(line)) reply = d.server->read_line();
                    double took = ms(Clock::now() - sent);
                    if (!reply || json::parse(*reply).value("ok", false) != true) refused++;
                    else if (k >= 2) d.key_ms.push_back(took);
                    std::this_thread::sleep_until(sent + std::chrono::milliseconds(200));
                }
        state.SetIterationTime(1);
    }
    double short_ms = quantile(docs[0].key_ms, 0.5), long_ms = quantile(docs[1].key_ms, 0.5);
    state.counters["key_pdf_ms_50_pages"] = short_ms;
    state.counters["key_pdf_ms_420_pages"] = long_ms;
    state.counters["long_over_short"] = short_ms > 0 ? long_ms / short_ms : 0;
    state.counters["text_kb_long"] = static_cast<double>(docs[1].text.size()) / 1024.0;
    state.counters["refused"] = static_cast<double>(refused);
    test_support::count_load(state);
}
BENCHMARK(BM_serve_keystroke_pdf_by_document_length)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A long generated document: `count` numbered paragraphs of `words`
// filler words each (every third six more), with a page break after each
// one when `page_each`.
std::string long_document(int count, int words, bool page_each) {
    std::string t = "\\documentclass{article}\n\\begin{document}\n\n";
    for (int i = 1; i <= count; i++) {
        t += "Paragraph " + std::to_string(i) + " of the long document";
        int n = words + (i % 3 == 0 ? 6 : 0);
        for (int w = 1; w <= n; w++) t += w % 9 == 0 ? " typesetting." : " words";
        t += page_each ? "\n\\newpage\n\n" : "\n\n";
    }
    return t + "\\end{document}\n";
}

// Types `c` into paragraph `n`, after its first words.
void type_at(std::string& text, int n, char c) {
    std::string anchor = "Paragraph " + std::to_string(n) + " of";
    text.insert(text.find(anchor) + anchor.size(), 1, c);
}

// A session over a long document in a project directory of its own, with
// the processes and memory it holds sampled as it goes.
struct LongSession {
    fs::path dir;
    std::string text;
    Setup* s = nullptr;
    std::unique_ptr<Live> live;
    std::unique_ptr<Paper> paper;
    long slab0 = meminfo("Slab"), tables0 = meminfo("PageTables");
    std::size_t max_processes = 0;
    long max_added_kb = 0, max_pss_kb = 0;

    LongSession(Setup* setup, const std::string& name, std::string body) : text(std::move(body)), s(setup) {
        dir = kBin / (name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "long.tex") << text;
    }
    ~LongSession() {
        paper.reset();
        live.reset();
        fs::remove_all(dir);
    }
    std::size_t committed() const { return live->committed_pages(); }
    // What `serve` does between requests: settle, then convert ahead.
    void idle() {
        if (!live->settle(*s->fonts)) return;
        paper->snapshots(live->preamble(), live->sheets(committed()), [] { return false; });
    }
    void learn() {
        live = Live::start(kBin / "emberset" / "emberset", s->bundle, dir, "long.tex", text);
        paper = std::make_unique<Paper>(kBin / "emberset" / "emberset", s->bundle, dir);
        idle();
    }
    // A keystroke answered with its page's PDF, as `serve` answers it:
    // milliseconds to the page and to the PDF.
    std::pair<double, double> keystroke() {
        auto t0 = Clock::now();
        live->keystroke(text, {}, *s->fonts);
        auto t1 = Clock::now();
        auto sheets = live->sheets(committed());
        if (!sheets.empty()) paper->pdf(live->preamble(), sheets, false);
        auto t2 = Clock::now();
        live->prepare_next();
        paper->prepare_next();
        return {ms(t1 - t0), ms(t2 - t0)};
    }
    // The processes now, and the memory they and the kernel's records of
    // them add (kB).
    std::pair<std::size_t, long> sample() {
        Census c = census({group_of(*live), group_of(*paper)}, true);
        max_processes = std::max(max_processes, c.processes);
        long added = c.pss_kb + (meminfo("Slab") - slab0) + (meminfo("PageTables") - tables0);
        max_added_kb = std::max(max_added_kb, added);
        max_pss_kb = std::max(max_pss_kb, c.pss_kb);
        return {c.processes, added};
    }
    // A clean velotype-compile of the document, in milliseconds.
    double compile() {
        fs::path out = dir / "velotype";
        fs::remove_all(out);
        fs::create_directories(out);
        auto t0 = Clock::now();
        int rc = std::system(("cd " + shell_quote(dir) + " && " + env() + shell_quote(kBin / "compile" / "velotype-compile") +
                              " long.tex --outdir " + shell_quote(out) + " --orvanite /bin/false >/dev/null 2>&1")
                                 .c_str());
        return rc == 0 ? ms(Clock::now() - t0) : -1;
    }
};

// A 1,500-page document (a short paragraph on each page): learning it
// (settled, and every page converted ahead), then typing in its middle,
// with a settled compile at the end. Reports the engine processes of the
// session (TeX and converter) and the memory they and the kernel's
// records of them hold, after learning and at most.
void BM_long_document_1500_pages(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    LongSession l(s, "long-pages", long_document(1500, 30, true));
    double learn_ms = 0;
    std::vector<double> page_ms, pdf_ms;
    std::pair<std::size_t, long> learned;
    for (auto _ : state) {
        auto t0 = Clock::now();
        l.learn();
        learn_ms = ms(Clock::now() - t0);
        learned = l.sample();
        for (int k = 0; k < 10; k++) {
            type_at(l.text, 750, "typing"[k % 6]);
            auto [page, pdf] = l.keystroke();
            page_ms.push_back(page);
            pdf_ms.push_back(pdf);
            l.sample();
        }
        l.idle();
        l.sample();
        state.SetIterationTime(1);
    }
    state.counters["pages"] = static_cast<double>(l.committed());
    state.counters["learn_ms"] = learn_ms;
    state.counters["learned_processes"] = static_cast<double>(learned.first);
    state.counters["learned_added_mb"] = static_cast<double>(learned.second) / 1024.0;
    state.counters["processes_max"] = static_cast<double>(l.max_processes);
    state.counters["added_mb_max"] = static_cast<double>(l.max_added_kb) / 1024.0;
    state.counters["pss_mb_max"] = static_cast<double>(l.max_pss_kb) / 1024.0;
    state.counters["page_p50_ms"] = quantile(page_ms, 0.5);
    state.counters["pdf_p50_ms"] = quantile(pdf_ms, 0.5);
}
BENCHMARK(BM_long_document_1500_pages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A far jump in a 1,500-paragraph (about 174-page) document: a keystroke
// at paragraph 3, then at once one at paragraph 1,497, each answered with
// its page's PDF; then the idle work to its end, three times. The far
// keystroke is compared with a clean velotype-compile of the document.
void BM_far_jump_174_pages(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    LongSession l(s, "far-jump", long_document(1500, 48, false));
    std::vector<double> compile_ms, far_page_ms, far_pdf_ms, near_pdf_ms, forks;
    for (int i = 0; i < 3; i++) compile_ms.push_back(l.compile());
    for (auto _ : state) {
        l.learn();
        l.sample();
        for (int round = 0; round < 3; round++) {
            type_at(l.text, 3, 'x');
            near_pdf_ms.push_back(l.keystroke().second);
            type_at(l.text, 1497, 'y');
            std::size_t taken = l.live->snapshots_taken();
            auto [page, pdf] = l.keystroke();
            forks.push_back(static_cast<double>(l.live->snapshots_taken() - taken));
            far_page_ms.push_back(page);
            far_pdf_ms.push_back(pdf);
            l.sample();
            l.idle();
            l.sample();
        }
        state.SetIterationTime(1);
    }
    double compile = quantile(compile_ms, 0.5);
    state.counters["pages"] = static_cast<double>(l.committed());
    state.counters["compile_ms"] = compile;
    state.counters["near_pdf_p50_ms"] = quantile(near_pdf_ms, 0.5);
    state.counters["far_page_p50_ms"] = quantile(far_page_ms, 0.5);
    state.counters["far_pdf_p50_ms"] = quantile(far_pdf_ms, 0.5);
    state.counters["far_pdf_max_ms"] = quantile(far_pdf_ms, 1.0);
    state.counters["far_over_compile"] = compile > 0 ? quantile(far_pdf_ms, 0.5) / compile : 0;
    state.counters["far_tex_forks"] = quantile(forks, 0.5);
    state.counters["processes_max"] = static_cast<double>(l.max_processes);
    state.counters["added_mb_max"] = static_cast<double>(l.max_added_kb) / 1024.0;
}
BENCHMARK(BM_far_jump_174_pages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A two-page reference card: two columns of small tables and short lists
// under headings, nearly every line of them a table row or a list item,
// each with " text" in it.
std::string reference_card() {
    std::string t = "\\documentclass[twocolumn]{article}\n\\usepackage[margin=7mm]{geometry}\n"
                    "\\usepackage{enumitem}\n\\setlist{nosep}\n\\pagestyle{empty}\n\\begin{document}\n\\scriptsize\n";
    for (int g = 1; g <= 20; g++) {
        std::string n = std::to_string(g);
        t += "\\subsection*{Group " + n + "}\n\\begin{tabular}{@{}ll@{}}\n";
        for (int r = 1; r <= 8; r++)
            t += "\\texttt{\\textbackslash name" + n + "\\{arg\\}} & the text of row " + std::to_string(r) +
                 " \\textit{(see p.~" + std::to_string(g + r) + ")}\\\\\n";
        t += "\\end{tabular}\n\\begin{itemize}\n";
        for (int i = 1; i <= 6; i++)
            t += "\\item the text of item \\textbf{" + std::to_string(i) + "}: \\emph{short} and to the point\n";
        t += "\\end{itemize}\n";
    }
    return t + "\\end{document}\n";
}

// Where line `line` (1-based) starts.
std::size_t line_start(const std::string& text, int line) {
    std::size_t at = 0;
    for (int l = 1; l < line; l++) at = text.find('\n', at) + 1;
    return at;
}

// The far keystroke of issue-sized dense text: a word typed at line 46 of
// the reference card, a pause (the idle work), then Backspace at line 345,
// answered with its page's PDF; then the word typed again at line 46, a
// pause, and the deleted space typed back at line 345. Five rounds, each
// with a clean velotype-compile of the card; the far keystrokes are
// compared with the clean compile.
void BM_far_keystroke_in_reference_card(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    LongSession l(s, "card", reference_card());
    std::vector<double> compile_ms, near_pdf_ms, far_page_ms, far_pdf_ms, forks;
    auto type_word = [&] {
        std::size_t at = l.text.find(" text", line_start(l.text, 46));
        for (char c : std::string(" word")) {
            l.text.insert(++at, 1, c);
            near_pdf_ms.push_back(l.keystroke().second);
        }
        l.idle();
    };
    auto far = [&] {
        std::size_t taken = l.live->snapshots_taken();
        auto [page, pdf] = l.keystroke();
        forks.push_back(static_cast<double>(l.live->snapshots_taken() - taken));
        far_page_ms.push_back(page);
        far_pdf_ms.push_back(pdf);
        l.sample();
        l.idle();
    };
    for (auto _ : state) {
        l.learn();
        l.sample();
        for (int round = 0; round < 5; round++) {
            type_word();
            std::size_t column = l.text.find(" text", line_start(l.text, 345)) - line_start(l.text, 345);
            l.text.erase(line_start(l.text, 345) + column, 1);
            far();
            type_word();
            l.text.insert(line_start(l.text, 345) + column, 1, ' ');
            far();
            compile_ms.push_back(l.compile());
        }
        state.SetIterationTime(1);
    }
    double compile = quantile(compile_ms, 0.5);
    state.counters["pages"] = static_cast<double>(l.committed());
    state.counters["compile_ms"] = compile;
    state.counters["near_pdf_p50_ms"] = quantile(near_pdf_ms, 0.5);
    state.counters["far_page_p50_ms"] = quantile(far_page_ms, 0.5);
    state.counters["far_pdf_p50_ms"] = quantile(far_pdf_ms, 0.5);
    state.counters["far_pdf_max_ms"] = quantile(far_pdf_ms, 1.0);
    state.counters["far_over_compile"] = compile > 0 ? quantile(far_pdf_ms, 0.5) / compile : 0;
    state.counters["far_tex_forks"] = quantile(forks, 0.5);
    state.counters["processes_max"] = static_cast<double>(l.max_processes);
}
BENCHMARK(BM_far_keystroke_in_reference_card)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A settled compile after a word pasted on page 2, against a clean
// velotype-compile of the same text: the settle typesets from the edit to
// the end through the live session's passes, and converts every page from
// the edited one on. Arg 0: the 50-page article; arg 1: one with displays
// of every amsmath environment (about 60 pages). Three rounds, each: learn
// (settled and converted ahead), paste, settle and the whole PDF; then the
// clean compile of the pasted text.
void BM_settle_after_an_edit_on_page_2(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    const bool math = state.range(0) != 0;
    std::string original = article(24, math);
    LongSession l(s, math ? "settle-math" : "settle-article", original);
    std::ofstream(l.dir / "refs.bib") << bibliography();
    std::vector<double> settle_ms, compile_ms;
    std::size_t pages = 0;
    const std::string anchor = "Paragraph 2 of section~\\ref{sec:1}";
    // Phases a perf profile may be confined to: "learn", "settle" and
    // "compile" (see PerfPhases).
    test_support::PerfPhases perf;
    for (auto _ : state) {
        for (int round = 0; round < 3; round++) {
            l.text = original;
            std::ofstream(l.dir / "long.tex") << l.text;
            perf.enter("learn");
            l.learn();
            l.text.insert(l.text.find(anchor) + anchor.size(), " pasted");
            perf.enter("settle");
            auto t0 = Clock::now();
            l.live->edit(l.text, {});
            l.live->settle_pages(*s->fonts, {});
            auto sheets = l.live->sheets(l.committed());
            bool pdf = !sheets.empty() && l.paper->pdf(l.live->preamble(), sheets, true);
            settle_ms.push_back(pdf ? ms(Clock::now() - t0) : -1);
            pages = l.committed();
            std::ofstream(l.dir / "long.tex") << l.text;
            perf.enter("compile");
            compile_ms.push_back(l.compile());
            perf.enter("");
        }
        state.SetIterationTime(1);
    }
    double compile = quantile(compile_ms, 0.5);
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["settle_ms"] = quantile(settle_ms, 0.5);
    state.counters["compile_ms"] = compile;
    state.counters["settle_over_compile"] = compile > 0 ? quantile(settle_ms, 0.5) / compile : 0;
    test_support::count_load(state);
}
BENCHMARK(BM_settle_after_an_edit_on_page_2)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A keystroke in a file the body \input's against the same keystroke in
// the main text: the article's body inline in one session, and read by
// one \input from `body.tex` (sent by the editor) in the other, typed into
// the same paragraph in the middle. Rounds of 20 keystrokes alternate
// between the two (SWIFTLEAF_INPUT_ROUNDS, default 3), each keystroke
// followed by the author's pause that makes the next copy ready; medians
// of the time to the page that shows the change.
void BM_keystroke_in_input_file_vs_main_text(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    const std::string inline_text = article(12);
    const std::size_t body_start = inline_text.find("\\maketitle");
    const std::size_t body_end = inline_text.find("\\bibliographystyle");
    const std::string before = inline_text.substr(0, body_start), after = inline_text.substr(body_end);
    const std::string main_text = before + "\\input{body}\n" + after;
    auto keys = edits::keystrokes(inline_text, "keep-typing");
    if (!keys || keys->size() < 20) {
        state.SkipWithError("no keep-typing session");
        return;
    }
    auto body_of = [&](const std::string& t) {
        return std::make_shared<const std::string>(t.substr(body_start, t.size() - body_start - after.size()));
    };
    LongSession in_main(s, "input-vs-main-inline", inline_text);
    LongSession in_file(s, "input-vs-main-input", main_text);
    std::ofstream(in_main.dir / "refs.bib") << bibliography();
    std::ofstream(in_file.dir / "refs.bib") << bibliography();
    std::ofstream(in_file.dir / "body.tex") << *body_of(inline_text);
    in_main.learn();
    in_file.live = Live::start(kBin / "emberset" / "emberset", s->bundle, in_file.dir, "long.tex", main_text);
    in_file.live->edit(main_text, FileMap{{"body.tex", body_of(inline_text)}});
    in_file.live->settle(*s->fonts);
    std::vector<double> main_ms, file_ms;
    std::size_t k = 0, restarts = 0;
    const int rounds = rounds_from("SWIFTLEAF_INPUT_ROUNDS");
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            for (int which = 0; which < 2; which++) {
                for (int i = 0; i < 20; i++) {
                    const std::string& key = (*keys)[(k + static_cast<std::size_t>(i)) % keys->size()];
                    Live& live = which == 0 ? *in_main.live : *in_file.live;
                    auto t0 = Clock::now();
                    if (which == 0) live.keystroke(key, {}, *s->fonts);
                    else live.keystroke(main_text, FileMap{{"body.tex", body_of(key)}}, *s->fonts);
                    (which == 0 ? main_ms : file_ms).push_back(ms(Clock::now() - t0));
                    restarts += live.last_key().restarted;
                    live.prepare_next(true);
                }
            }
            k += 20;
        }
        state.SetIterationTime(1);
    }
    double m = quantile(main_ms, 0.5), f = quantile(file_ms, 0.5);
    state.counters["main_p50_ms"] = m;
    state.counters["input_p50_ms"] = f;
    state.counters["input_over_main"] = m > 0 ? f / m : 0;
    state.counters["restarts"] = static_cast<double>(restarts);
    test_support::count_load(state);
}
BENCHMARK(BM_keystroke_in_input_file_vs_main_text)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A project of several files against the same text inline. Learning
// (the session started, settled and warm): 60,000 short \def lines, read by
// an \input in the preamble and inline; a 30,000-line prose chapter read by
// an \input in the body and inline (rounds alternate, SWIFTLEAF_FILES_ROUNDS,
// default 3; medians). Then a session of keystrokes over the article of
// `article(20)` (about 43 pages) with its body split over 8 \input files
// sent by the editor, against the same article inline: keystrokes at 8
// places, one in each file, each followed by the idle work to its end
// (SWIFTLEAF_FILES_KEYS keystrokes, default 160); the most engine processes
// and the most PSS (engines and this process) of each.
void BM_project_of_files_vs_inline(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    // Macro names of letters only, as TeX reads them.
    auto defs = [] {
        std::string out;
        for (int i = 0; i < 60000; i++) {
            std::string name;
            for (int n = i; name.size() < 4; n /= 26) name += static_cast<char>('a' + n % 26);
            out += "\\def\\zz" + name + "{x}\n";
        }
        return out;
    }();
    std::string chapter;
    for (int i = 0; i < 30000; i++)
        chapter += (i % 12 == 11) ? "\n" : "Prose of a long chapter, line " + std::to_string(i) + " of it.\n";
    const std::string head = "\\documentclass{article}\n";
    struct Pair {
        const char* name;
        std::string inline_text, main_text, file;
    } pairs[] = {
        {"defs", head + defs + "\\begin{document}\nText.\n\\end{document}\n",
         head + "\\input{part}\n\\begin{document}\nText.\n\\end{document}\n", defs},
        {"prose", head + "\\begin{document}\n" + chapter + "\\end{document}\n",
         head + "\\begin{document}\n\\input{part}\n\\end{document}\n", chapter},
    };
    const int rounds = rounds_from("SWIFTLEAF_FILES_ROUNDS");
    std::map<std::string, std::vector<double>> learn_ms;
    auto learn = [&](const std::string& text, const FileMap& files, const std::string& tag) {
        LongSession l(s, "files-vs-inline-" + tag, text);
        auto t0 = Clock::now();
        l.live = Live::start(kBin / "emberset" / "emberset", s->bundle, l.dir, "long.tex", text);
        if (!files.empty()) l.live->edit(text, files);
        l.live->settle(*s->fonts);
        learn_ms[tag].push_back(ms(Clock::now() - t0));
    };

    std::size_t keys = 160;
    if (const char* n = std::getenv("SWIFTLEAF_FILES_KEYS")) keys = std::max(8, std::atoi(n));
    const std::string whole = article(20);
    const std::size_t body_start = whole.find("\\section{Section 1}");
    const std::size_t body_end = whole.find("\\bibliographystyle");
    // Eight files of whole sections.
    std::vector<std::size_t> cuts{body_start};
    for (int f = 1; f < 8; f++) {
        std::size_t at = whole.find("\\section{Section " + std::to_string(1 + f * 20 / 8) + "}");
        cuts.push_back(at == std::string::npos ? body_end : at);
    }
    cuts.push_back(body_end);
    std::string split_main = whole.substr(0, body_start);
    for (int f = 0; f < 8; f++) split_main += "\\input{part" + std::to_string(f) + "}\n";
    split_main += whole.substr(body_end);
    struct Kept {
        std::size_t processes = 0;
        long pss_kb = 0;
        std::size_t snapshots = 0;
    };
    auto session = [&](bool split) {
        LongSession l(s, split ? "files-article-split" : "files-article-inline", split ? split_main : whole);
        std::ofstream(l.dir / "refs.bib") << bibliography();
        std::vector<std::string> parts;
        for (int f = 0; f < 8; f++) parts.push_back(whole.substr(cuts[f], cuts[f + 1] - cuts[f]));
        auto files = [&] {
            FileMap m;
            for (int f = 0; f < 8; f++) m["part" + std::to_string(f) + ".tex"] = std::make_shared<const std::string>(parts[f]);
            return m;
        };
        l.live = Live::start(kBin / "emberset" / "emberset", s->bundle, l.dir, "long.tex", l.text);
        l.paper = std::make_unique<Paper>(kBin / "emberset" / "emberset", s->bundle, l.dir);
        if (split) l.live->edit(l.text, files());
        l.idle();
        Kept k;
        for (std::size_t i = 0; i < keys; i++) {
            // A word typed in the middle of one file's second paragraph, a
            // letter at a time, then the next file.
            int f = static_cast<int>(i * 8 / keys);
            std::string& part = parts[f];
            std::size_t at = part.find("Paragraph 2 of section");
            if (at == std::string::npos) continue;
            part.insert(at, 1, "typing "[i % 7]);
            std::string main_text = split_main;
            if (!split) {
                main_text = whole.substr(0, body_start);
                for (const auto& p : parts) main_text += p;
                main_text += whole.substr(body_end);
            }
            l.live->keystroke(main_text, split ? files() : FileMap{}, *s->fonts);
            auto sheets = l.live->sheets(l.committed());
            if (!sheets.empty()) l.paper->pdf(l.live->preamble(), sheets, false);
            l.live->prepare_next();
            l.paper->prepare_next();
            l.idle();
            Census c = census({group_of(*l.live), group_of(*l.paper)}, i % 8 == 7);
            k.processes = std::max(k.processes, c.processes);
            k.pss_kb = std::max(k.pss_kb, c.pss_kb);
        }
        k.snapshots = l.live->snapshots_taken();
        return k;
    };

    Kept inline_kept, split_kept;
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++)
            for (const Pair& p : pairs) {
                learn(p.inline_text, {}, std::string(p.name) + "-inline");
                learn(p.main_text, FileMap{{"part.tex", std::make_shared<const std::string>(p.file)}},
                      std::string(p.name) + "-input");
            }
        inline_kept = session(false);
        split_kept = session(true);
        state.SetIterationTime(1);
    }
    for (const Pair& p : pairs) {
        double i = quantile(learn_ms[std::string(p.name) + "-inline"], 0.5);
        double f = quantile(learn_ms[std::string(p.name) + "-input"], 0.5);
        state.counters[std::string(p.name) + "_inline_ms"] = i;
        state.counters[std::string(p.name) + "_input_ms"] = f;
        state.counters[std::string(p.name) + "_input_over_inline"] = i > 0 ? f / i : 0;
    }
    state.counters["inline_processes_max"] = static_cast<double>(inline_kept.processes);
    state.counters["files_processes_max"] = static_cast<double>(split_kept.processes);
    state.counters["inline_pss_mb_max"] = static_cast<double>(inline_kept.pss_kb) / 1024.0;
    state.counters["files_pss_mb_max"] = static_cast<double>(split_kept.pss_kb) / 1024.0;
    state.counters["inline_snapshots"] = static_cast<double>(inline_kept.snapshots);
    state.counters["files_snapshots"] = static_cast<double>(split_kept.snapshots);
    test_support::count_load(state);
}
BENCHMARK(BM_project_of_files_vs_inline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU of the live session's TeX passes against one-shot passes over the
// same text with the same files: the session settles a document from
// nothing (`settle_pages`, no warm pass), and each of its passes is
// measured from the moment it starts to the "ENDP" that ends it: the
// server's own CPU (this process) and that of every engine process of the
// session (the started child, its paused snapshots and running copies,
// the copies reaped since). Then as many passes of `orvanite -X tex`
// (SyncTeX on, as the live engine always writes it), with BibTeX after the
// first when the .aux names a database, as the live session runs it. Both
// sides load the format at every pass. Arg 0: the article; arg 1: the
// corpus's handbook. Medians of SWIFTLEAF_PASS_ROUNDS (default 5)
// interleaved rounds, the first one left out, in ms of CPU, and the
// median of the rounds' ratios: `live_over_oneshot` for the passes
// together, `first_` for the first
// pass (it reads no .aux, is sure to be followed by another and takes no
// snapshot), `last_` for the last one (an edit may resume it: it takes its
// snapshots). SWIFTLEAF_BENCH_PROGRAMS measures another build tree's
// engine and compiler under this build's session.
double cpu_ms(const struct timeval& user, const struct timeval& sys) {
    return static_cast<double>(user.tv_sec + sys.tv_sec) * 1e3 + static_cast<double>(user.tv_usec + sys.tv_usec) / 1e3;
}

double rusage_ms(int who) {
    struct rusage u {};
    ::getrusage(who, &u);
    return cpu_ms(u.ru_utime, u.ru_stime);
}

// CPU of every process in the process group `group` not yet reaped
// (zombies too).
double group_cpu_ms(pid_t group) {
    double total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test_support::slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, ppid, pgrp.
        std::istringstream fields(stat.substr(close + 2));
        std::string state_, ppid, pgrp;
        if (!(fields >> state_ >> ppid >> pgrp) || std::atoll(pgrp.c_str()) != group) continue;
        std::error_code tasks_ec;
        for (const auto& t : fs::directory_iterator(e.path() / "task", tasks_ec))
            total += std::atof(test_support::slurp(t.path() / "schedstat").c_str()) / 1e6;
    }
    return total;
}

// CPU of this process, of the children it reaped and of the engine
// processes of `group` it has not: this process's first, so that reading
// the rest counts after it; the rest again until no child was reaped while
// the group was read, so that none is counted twice or not at all.
double session_cpu_ms(pid_t group) {
    double self = rusage_ms(RUSAGE_SELF);
    for (;;) {
        double reaped = rusage_ms(RUSAGE_CHILDREN);
        double engines = group_cpu_ms(group);
        if (rusage_ms(RUSAGE_CHILDREN) == reaped) return self + reaped + engines;
    }
}

// Runs `argv` in `dir` with this process's environment, its output
// dropped; its CPU in ms, or -1 when it failed.
double run_cpu_ms(const fs::path& dir, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(dir.c_str()) == 0) ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage u {};
    if (child < 0 || ::wait4(child, &status, 0, &u) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return cpu_ms(u.ru_utime, u.ru_stime);
}

void BM_live_pass_cpu(benchmark::State& state) {
    Setup* s = setup();
    if (!s || !s->bundle || !s->bundle->files()) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    const bool handbook = state.range(0) != 0;
    const std::string name = handbook ? "main" : "article";
    const fs::path programs = swiftleaf_bench::programs();
    const std::string orvanite = (programs / "orvanite" / "orvanite").string();
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    const fs::path base = s->dir / ("pass-cpu-" + name);
    fs::remove_all(base);
    fs::create_directories(base / "live");
    std::string text = handbook ? test_support::slurp(fs::path(SWIFTLEAF_CORPUS_DIR) / "handbook" / "main.tex") : s->text;
    std::ofstream(base / "live" / (name + ".tex")) << text;
    if (!handbook) std::ofstream(base / "live" / "refs.bib") << bibliography();
    // The outside compiler puts what the document needs in the cache.
    if (handbook) run_cpu_ms(base / "live", {orvanite, "-X", "compile", "main.tex", "--outdir", (base / "fill").string()});
    const std::string format = s->bundle->files()->format_file.string();
    const std::vector<std::string> one_pass = {orvanite, "-X",    "tex",   "--synctex", "--format",
                                               format,   "--bundle", texdata, name + ".tex"};
    const int rounds = rounds_from("SWIFTLEAF_PASS_ROUNDS") + 1;
    std::vector<double> oneshot_ms, live_ms, server_ms, first_ms, first_oneshot_ms, last_ms, last_oneshot_ms;
    std::size_t snapshots = 0, passes = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            // The session's passes, each from its first step to its end.
            // What reading the processes costs this process is taken out
            // of the span it falls in.
            double server0 = rusage_ms(RUSAGE_SELF), start = server0 + rusage_ms(RUSAGE_CHILDREN), reading = 0;
            auto live = Live::start(programs / "emberset" / "emberset", s->bundle, base / "live", name + ".tex", text);
            const Live* l = live.get();
            const pid_t group = live->group();
            std::vector<double> pass_ms;
            bool in_pass = true;
            double read_since = 0; // of the span since `start`
            auto stop = [&] {
                bool ended = l->pass_state().pass_ended;
                if (ended == in_pass) {
                    double self = rusage_ms(RUSAGE_SELF), now = session_cpu_ms(group);
                    if (ended) pass_ms.push_back(now - start - read_since);
                    read_since = rusage_ms(RUSAGE_SELF) - self;
                    reading += read_since;
                    start = now;
                    in_pass = !ended;
                }
                return false;
            };
            bool settled = live->settle_pages(*s->fonts, StopTest(stop)) && !live->kept_state().failed;
            double server = rusage_ms(RUSAGE_SELF) - server0 - reading;
            snapshots = live->snapshots_taken();
            live->signal_all();
            live.reset();
            if (!settled || pass_ms.empty()) return state.SkipWithError("the live session did not settle");
            // As many one-shot passes, BibTeX after the first as above.
            fs::remove_all(base / "oneshot");
            fs::create_directories(base / "oneshot");
            std::ofstream(base / "oneshot" / (name + ".tex")) << text;
            if (!handbook) std::ofstream(base / "oneshot" / "refs.bib") << bibliography();
            std::vector<double> one_ms;
            for (std::size_t p = 0; p < pass_ms.size(); p++) {
                one_ms.push_back(run_cpu_ms(base / "oneshot", one_pass));
                if (one_ms.back() < 0) return state.SkipWithError("orvanite -X tex failed");
                if (p == 0 && test_support::slurp(base / "oneshot" / (name + ".aux")).find("\\bibdata") != std::string::npos)
                    run_cpu_ms(base / "oneshot", {orvanite, "-X", "bibtex", "--bundle", texdata, name + ".aux"});
            }
            if (round == 0) continue; // warms the caches of both sides
            passes = pass_ms.size();
            auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
            live_ms.push_back(sum(pass_ms));
            oneshot_ms.push_back(sum(one_ms));
            server_ms.push_back(server);
            first_ms.push_back(pass_ms.front());
            first_oneshot_ms.push_back(one_ms.front());
            last_ms.push_back(pass_ms.back());
            last_oneshot_ms.push_back(one_ms.back());
        }
        state.SetIterationTime(1);
    }
    // Each round's ratio, of the live and the one-shot passes run next to
    // each other, then their median: what else loads the machine changes
    // from round to round more than within one.
    auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size() && i < b.size(); i++)
            if (b[i] > 0) r.push_back(a[i] / b[i]);
        return r.empty() ? 0.0 : quantile(r, 0.5);
    };
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["snapshots"] = static_cast<double>(snapshots);
    state.counters["live_cpu_ms"] = quantile(live_ms, 0.5);
    state.counters["oneshot_cpu_ms"] = quantile(oneshot_ms, 0.5);
    state.counters["server_cpu_ms"] = quantile(server_ms, 0.5);
    state.counters["live_over_oneshot"] = ratio(live_ms, oneshot_ms);
    state.counters["first_live_ms"] = quantile(first_ms, 0.5);
    state.counters["first_oneshot_ms"] = quantile(first_oneshot_ms, 0.5);
    state.counters["first_over_oneshot"] = ratio(first_ms, first_oneshot_ms);
    state.counters["last_live_ms"] = quantile(last_ms, 0.5);
    state.counters["last_oneshot_ms"] = quantile(last_oneshot_ms, 0.5);
    state.counters["last_over_oneshot"] = ratio(last_ms, last_oneshot_ms);
    test_support::count_load(state);
}
BENCHMARK(BM_live_pass_cpu)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor of a keystroke's page PDF: what one more page costs a fresh
// process, typesetting it (one TeX pass, `orvanite -X tex`) and converting
// it (`orvanite -X pdf`). The article's first 6 sections against all 24,
// each compiled once beforehand for its .aux, .toc and .bbl; medians of 5
// interleaved runs, divided by the pages between them.
void BM_floor_one_page(benchmark::State& state) {
    Setup* s = setup();
    if (!s || !s->bundle || !s->bundle->files()) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    const fs::path orvanite = swiftleaf_bench::programs() / "orvanite" / "orvanite";
    const std::string format = s->bundle->files()->format_file.string();
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    std::string full = s->text;
    std::string part = full.substr(0, full.find("\\section{Section 7}")) +
                       "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
    struct Doc {
        std::string name;
        std::vector<double> tex_ms, pdf_ms;
        int pages = 0;
    } docs[] = {{"floor-part", {}, {}, 0}, {"floor-full", {}, {}, 0}};
    fs::path dir = s->dir / "floor";
    fs::create_directories(dir);
    std::ofstream(dir / "refs.bib") << bibliography();
    std::ofstream(dir / "floor-part.tex") << part;
    std::ofstream(dir / "floor-full.tex") << full;
    auto run = [&](const std::string& command) {
        auto t0 = Clock::now();
        int rc = std::system(("cd " + shell_quote(dir) + " && " + env() + command + " >/dev/null 2>&1").c_str());
        return rc == 0 ? ms(Clock::now() - t0) : -1.0;
    };
    auto tex = [&](const Doc& d) {
        return run(shell_quote(orvanite) + " -X tex --format " + shell_quote(format) + " --bundle " + shell_quote(texdata) + " " + d.name + ".tex");
    };
    auto pdf = [&](const Doc& d) {
        return run(shell_quote(orvanite) + " -X pdf --bundle " + shell_quote(texdata) + " -o " + d.name + ".pdf " + d.name + ".xdv");
    };
    for (Doc& d : docs) {
        // Its .aux and .toc, then its bibliography, then both read.
        tex(d);
        run(shell_quote(orvanite) + " -X bibtex --bundle " + shell_quote(texdata) + " " + d.name + ".aux");
        tex(d);
        tex(d);
        std::string log = test_support::slurp(dir / (d.name + ".log"));
        auto at = log.find("Output written on ");
        if (at != std::string::npos) d.pages = std::atoi(log.c_str() + log.find('(', at) + 1);
    }
    for (auto _ : state) {
        for (int i = 0; i < 5; i++)
            for (Doc& d : docs) {
                d.tex_ms.push_back(tex(d));
                d.pdf_ms.push_back(pdf(d));
            }
        state.SetIterationTime(1);
    }
    int between = docs[1].pages - docs[0].pages;
    if (between <= 0) return state.SkipWithError("the documents did not compile");
    double tex_page = (quantile(docs[1].tex_ms, 0.5) - quantile(docs[0].tex_ms, 0.5)) / between;
    double pdf_page = (quantile(docs[1].pdf_ms, 0.5) - quantile(docs[0].pdf_ms, 0.5)) / between;
    state.counters["pages_between"] = between;
    state.counters["tex_page_ms"] = tex_page;
    state.counters["pdf_page_ms"] = pdf_page;
    state.counters["floor_ms"] = tex_page + pdf_page;
    test_support::count_load(state);
}
BENCHMARK(BM_floor_one_page)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_velotype_compile_from_scratch(benchmark::State& state) {
    Setup* s = setup();
    if (!s) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    fs::path out = s->dir / "velotype";
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(("cd " + shell_quote(s->dir) + " && " + env() + shell_quote(kBin / "compile" / "velotype-compile") +
                              " article.tex --outdir " + shell_quote(out) + " --orvanite /bin/false >/dev/null 2>&1")
                                 .c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) state.SkipWithError("velotype-compile failed");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_velotype_compile_from_scratch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
