// A keystroke in a document that writes no .aux (\nofiles in its preamble)
// against the same keystroke in the same document without it: a generated
// article of 39 sections with formulas, driven through `swiftleaf serve` as
// an editor drives it. Each round starts a server over one of the two
// variants (they alternate, so that both see the same machine), learns
// the text, asks for a settled compile, pauses a second for the idle work,
// then types a word into the middle of the article, one keystroke 200 ms
// after the last. The time of a keystroke is the wall time from sending the
// request to its reply (which carries its page's PDF). Medians over the
// rounds, in milliseconds, and the ratio of the two.
//
// Only programs are run (swiftleaf, its emberset children and orvanite, to
// fill the cache), so the file measures any build tree's programs:
// SWIFTLEAF_BENCH_PROGRAMS names that build tree (default: this one).
// SWIFTLEAF_NOFILES_ROUNDS sets the rounds per variant (default 3). Needs
// ORVANITE_TEXDATA; the cache lives in this build directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support/piped_child.hpp"
#include "timed_requests.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kBin = ORVANITE_BINARY_DIR;

using swiftleaf_bench::median;
using swiftleaf_bench::programs;

// 39 sections of four paragraphs, a formula in each: about 40 pages.
std::string article(bool nofiles) {
    std::string t = "\\documentclass{article}\n\\usepackage{amsmath}\n";
    if (nofiles) t += "\\nofiles\n";
    t += "\\begin{document}\n";
    for (int s = 1; s <= 39; s++) {
        t += "\\section{Section " + std::to_string(s) + "}\\label{sec:" + std::to_string(s) + "}\n\n";
        for (int p = 1; p <= 4; p++) {
            std::string words = "Paragraph " + std::to_string(p) + " of section " + std::to_string(s) +
                                " is about typesetting at the speed of typing, where a changed word costs the "
                                "pages from the change on and the ones before it stay as they were. ";
            t += words + words + "It sets $x_" + std::to_string(p) + "^2 + y^2 = z^2$ inline. " + words + "\n\n";
        }
    }
    return t + "\\end{document}\n";
}

struct Work {
    fs::path dir;
    ~Work() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// The keystroke times of one round over one variant; none when the server
// could not be driven.
std::optional<std::vector<double>> round(const fs::path& dir, bool nofiles) {
    const std::string name = nofiles ? "nofiles.tex" : "aux.tex";
    std::string text = article(nofiles);
    std::ofstream(dir / name) << text;
    test_support::PipedChild server((programs() / "swiftleaf" / "swiftleaf").string(), {"serve"},
                                    swiftleaf_bench::program_options());
    const std::string main = (dir / name).string(), out = (dir / "out/").string();
    swiftleaf_bench::TimedRequests requests(server, main);
    auto ask = [&](json j) { return requests.ask(std::move(j)); };
    ask({{"op", "learn"}, {"text", text}});
    ask({{"op", "compile"}, {"text", text}, {"out", out}, {"complete", true}, {"settled", true}});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string anchor = "Paragraph 2 of section 20 ";
    std::size_t at = text.find(anchor) + anchor.size();
    std::vector<double> keys;
    const std::string word = "quickly ";
    for (std::size_t i = 0; i < word.size(); i++) {
        text.insert(at + i, 1, word[i]);
        auto [took, sent] = ask({{"op", "compile"}, {"text", text}, {"out", out}});
        keys.push_back(took);
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(200));
    }
    if (requests.refused > 0) return std::nullopt;
    return keys;
}

void BM_keystroke_with_and_without_nofiles(benchmark::State& state) {
    if (!std::getenv("ORVANITE_TEXDATA")) {
        state.SkipWithError("needs ORVANITE_TEXDATA");
        return;
    }
    Work work{kBin / ("nofiles-bench-work-" + std::to_string(::getpid()))};
    fs::remove_all(work.dir);
    fs::create_directories(work.dir / "out");
    // The outside compiler fills the cache (format and bundle files).
    std::ofstream(work.dir / "fill.tex") << article(false);
    {
        auto options = swiftleaf_bench::program_options();
        options.err = "/dev/null";
        test_support::PipedChild fill((programs() / "orvanite" / "orvanite").string(),
                                      {"-X", "compile", (work.dir / "fill.tex").string(), "--outdir",
                                       (work.dir / "fill").string()},
                                      options);
        while (fill.read_line()) {
        }
        fill.finish();
    }
    const int rounds = test_support::rounds_from("SWIFTLEAF_NOFILES_ROUNDS", 3);
    std::vector<double> nofiles_ms, aux_ms;
    for (auto _ : state) {
        for (int r = 0; r < rounds; r++)
            for (bool nofiles : {true, false}) {
                auto keys = round(work.dir, nofiles);
                if (!keys) return state.SkipWithError("a request was refused or the server ended");
                auto& into = nofiles ? nofiles_ms : aux_ms;
                into.insert(into.end(), keys->begin(), keys->end());
            }
        state.SetIterationTime(1);
    }
    double with = median(nofiles_ms), without = median(aux_ms);
    state.counters["nofiles_key_ms"] = with;
    state.counters["aux_key_ms"] = without;
    state.counters["nofiles_over_aux"] = without > 0 ? with / without : 0;
    test_support::count_load(state);
}
BENCHMARK(BM_keystroke_with_and_without_nofiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
