// How long requests wait for one another in `swiftleaf serve`, as an
// editor sees it:
// - typing backlog: a page that takes TeX about 400 ms, 20 keystrokes sent
//   200 ms apart without waiting for replies; the last key's reply against
//   one keystroke's time alone (the target is within twice);
// - a keystroke behind the learn of a document that ships pages for ever:
//   its reply against the learn's patience (10 s; the target is within the
//   patience and one second);
// - a keystroke behind a held settled compile whose BibTeX round takes
//   seconds: its reply against one keystroke's time.
// Medians over the rounds (SCHEDULE_BENCH_ROUNDS, default 3), in ms; a
// reply that does not come within 60 s counts as 60 s and is counted in
// "late". Needs ORVANITE_TEXDATA; the cache lives in the build directory,
// and SWIFTLEAF_BENCH_PROGRAMS measures the programs of another build.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/piped_child.hpp"
#include "timed_requests.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using swiftleaf_bench::median;
using swiftleaf_bench::programs;

constexpr auto kLate = std::chrono::seconds(60);

int rounds() { return test_support::rounds_from("SCHEDULE_BENCH_ROUNDS", 3); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using swiftleaf_bench::shell_quote;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A two-page article whose first page takes TeX a while: `boxes` boxes
// are made and thrown away before its text.
std::string heavy_article(int boxes) {
    return "\\documentclass{article}\n\\begin{document}\n"
           "\\newcount\\n\\loop\\ifnum\\n<" +
           std::to_string(boxes) +
           " \\setbox0\\hbox{x}\\advance\\n by 1 \\repeat\n"
           "Alpha text on the first page, where the author types.\n\n\\newpage\n"
           "Beta text on the second page.\n\\end{document}\n";
}

const std::string kPlain = heavy_article(0);

struct Project {
    fs::path dir;
    std::string main;
    Project() = default;
    Project(Project&& o) noexcept : dir(std::exchange(o.dir, {})), main(std::move(o.main)) {}
    ~Project() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// A project of `text` with a database and a style whose BibTeX run works
// for a few seconds; the cache is filled by a compile of it.
std::optional<Project> project(const std::string& name, const std::string& text) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (!texdata) return std::nullopt;
    Project p;
    p.dir = fs::path(ORVANITE_BINARY_DIR) / ("schedule-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p.dir);
    fs::create_directories(p.dir / "out");
    p.main = (p.dir / "main.tex").string();
    std::ofstream(p.dir / "main.tex") << text;
    std::ofstream(p.dir / "refs.bib")
        << "@book{one, author={Ann Alpha}, title={First Book}, publisher={P}, year=1984}\n"
           "@book{two, author={Bob Beta}, title={Second Book}, publisher={P}, year=1985}\n";
    std::stringstream style;
    style << std::ifstream(fs::path(texdata) / "plain.bst").rdbuf();
    std::string bst = style.str();
    auto read = bst.find("\nREAD\n");
    if (read != std::string::npos)
        bst.insert(read + 6, "FUNCTION{slow}{ #20000000 { duplicate$ #0 > } { #1 - } while$ pop$ }\nEXECUTE{slow}\n");
    std::ofstream(p.dir / "slow.bst") << bst;
    auto o = swiftleaf_bench::program_options();
    std::string env;
    for (const auto& [k, v] : o.env) env += k + "=" + shell_quote(v) + " ";
    int rc = std::system(("cd " + shell_quote(p.dir) + " && " + env + shell_quote(programs() / "orvanite" / "orvanite") +
                          " -X compile main.tex --outdir " + shell_quote(p.dir / "filled") + " >/dev/null 2>&1")
                             .c_str());
    if (rc != 0) return std::nullopt;
    return p;
}

// `swiftleaf serve` over one project; requests are sent without waiting
// and replies read by id.
struct Server {
    test_support::PipedChild child{
        (programs() / "swiftleaf" / "swiftleaf").string(), {"serve"}, swiftleaf_bench::program_options()};
    const Project& p;
    uint64_t id = 0;
    explicit Server(const Project& project) : p(project) {}

    uint64_t send(json j) {
        j["id"] = ++id;
        j["main"] = p.main;
        if (j["op"] == "compile") j["out"] = (p.dir / "out/").string();
        child.write_line(j.dump());
        return id;
    }
    // Reads replies until the one of `want`; the wall time from `since`
    // (the late bound when it does not come), and whether it was ok.
    std::pair<double, bool> until(uint64_t want, Clock::time_point since) {
        for (;;) {
            auto left = kLate - (Clock::now() - since);
            if (left <= Clock::duration::zero()) break;
            auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(left));
            if (!line) break;
            json r = json::parse(*line);
            if (r.value("id", uint64_t(0)) == want) return {ms_since(since), r.value("ok", false)};
        }
        return {std::chrono::duration<double, std::milli>(kLate).count(), false};
    }
    // Sends and waits: the wall time to the reply.
    std::pair<double, bool> ask(json j) {
        auto t = Clock::now();
        return until(send(std::move(j)), t);
    }
};

json learn(const std::string& text) { return json{{"op", "learn"}, {"text", text}}; }
json key(const std::string& text) { return json{{"op", "compile"}, {"text", text}}; }

// The text with `n` letters typed after "Alpha".
std::string typed(const std::string& text, int n) {
    return replaced(text, "Alpha text", "Alpha " + std::string("typingfastwhileitworks").substr(0, n) + " text");
}

// One keystroke's time on the learned text, alone.
double one_keystroke(Server& s, const std::string& text) {
    s.ask(key(typed(text, 1)));
    s.ask(learn(typed(text, 1)));
    double took = s.ask(key(typed(text, 2))).first;
    s.ask(learn(typed(text, 2)));
    return took;
}

// The rounds of one figure: each a new server over the project that learns
// `text`, measures one keystroke alone, then `waited` (the time the
// benchmark is about, and whether that reply was ok); medians as counters.
template <class Waited>
void measure(benchmark::State& state, const std::string& name, const std::string& text, const char* waited_name,
             Waited waited) {
    auto p = project(name, text);
    if (!p) return state.SkipWithError("needs ORVANITE_TEXDATA and a filled cache");
    std::vector<double> one, times;
    int late = 0;
    for (auto _ : state) {
        for (int r = 0; r < rounds(); r++) {
            Server s(*p);
            s.ask(learn(text));
            one.push_back(one_keystroke(s, text));
            auto [took, ok] = waited(s);
            times.push_back(took);
            late += !ok;
        }
        state.SetIterationTime(1);
    }
    state.counters["keystroke_ms"] = median(one);
    state.counters[waited_name] = median(times);
    state.counters["ratio"] = median(one) > 0 ? median(times) / median(one) : 0;
    state.counters["late"] = late;
    test_support::count_load(state);
}

void BM_typing_backlog(benchmark::State& state) {
    const std::string text = heavy_article(static_cast<int>(state.range(0)));
    measure(state, "backlog", text, "last_key_ms", [&](Server& s) {
        uint64_t last = 0;
        Clock::time_point sent;
        for (int k = 3; k <= 22; k++) {
            sent = Clock::now();
            last = s.send(key(typed(text, k)));
            if (k < 22) std::this_thread::sleep_until(sent + std::chrono::milliseconds(200));
        }
        return s.until(last, sent);
    });
}

void BM_keystroke_behind_an_endless_learn(benchmark::State& state) {
    const std::string endless = replaced(kPlain, "Beta text on the second page.\n",
                                         "Beta text on the second page.\n\\loop Page.\\newpage\\iftrue\\repeat\n");
    measure(state, "endless", kPlain, "behind_learn_ms", [&](Server& s) {
        s.send(learn(endless));
        auto sent = Clock::now();
        return s.until(s.send(key(typed(kPlain, 3))), sent);
    });
}

void BM_keystroke_behind_a_held_settled_compile(benchmark::State& state) {
    const std::string citing = replaced(kPlain, "\\end{document}",
                                        "\\cite{one}\\bibliographystyle{slow}\\bibliography{refs}\n\\end{document}");
    // A citation more: the settled compile waits for a BibTeX round.
    const std::string cited = replaced(citing, "\\cite{one}", "\\cite{one,two}");
    measure(state, "settled", kPlain, "behind_settled_ms", [&](Server& s) {
        uint64_t learned = s.send(learn(citing));
        json settled = key(cited);
        settled["complete"] = settled["settled"] = true;
        s.send(settled);
        uint64_t k = s.send(key(typed(cited, 3)));
        // From the learn's reply, when the held requests are served.
        s.until(learned, Clock::now());
        return s.until(k, Clock::now());
    });
}

} // namespace

BENCHMARK(BM_typing_backlog)->Arg(160000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keystroke_behind_an_endless_learn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keystroke_behind_a_held_settled_compile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
