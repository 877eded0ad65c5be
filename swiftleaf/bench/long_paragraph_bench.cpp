// What one long paragraph costs against the same words in short ones, as
// an author meets it:
// - compiled: `orvanite -X compile --outfmt xdv` over LONG_PARAGRAPH_WORDS
//   (default 40,000) generated words in Latin Modern, set as one paragraph
//   and as paragraphs of 100 words; medians of the wall times and their
//   ratio;
// - typed into: `swiftleaf serve` over a document of short paragraphs
//   around one of LONG_PARAGRAPH_KEY_WORDS words (default 10,000); after a learn and a settled compile, a word
//   typed one keystroke every 200 ms into the middle of the long paragraph,
//   into a short paragraph before it and into one after it; medians of the
//   keystroke times (request to reply) and their ratios;
// - run away: a macro that appends text to one paragraph and calls itself
//   again, compiled until the engine's memory limit stops it; the time that
//   takes.
//
// Only programs are run, so the file measures any build tree:
// SWIFTLEAF_BENCH_PROGRAMS names it (default: this one). When
// SWIFTLEAF_BENCH_BASELINE names another build tree, its programs run in
// the same rounds, interleaved with these, and their figures are reported
// beside them with a "base_" prefix. LONG_PARAGRAPH_ROUNDS sets the rounds
// (default 3). Needs ORVANITE_TEXDATA; the caches live in this build
// directory. SWIFTLEAF_BENCH_ERR names a file for the servers' standard
// error (with SWIFTLEAF_TRACE, where each keystroke's time went).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support/piped_child.hpp"
#include "timed_requests.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBin = ORVANITE_BINARY_DIR;

using swiftleaf_bench::median;

// A build tree measured, and the prefix of its counters.
struct Tree {
    std::string prefix;
    fs::path dir;
};

std::vector<Tree> trees() {
    std::vector<Tree> t{{"", swiftleaf_bench::programs()}};
    if (const char* base = std::getenv("SWIFTLEAF_BENCH_BASELINE"); base && *base) t.push_back({"base_", base});
    return t;
}

// The environment of a tree's programs: the shared one, with the engine and
// the compiler of that tree and caches of its own, so that two versions
// never read each other's formats.
test_support::PipedChild::Options options_of(const Tree& tree) {
    auto o = swiftleaf_bench::program_options();
    o.env["SWIFTLEAF_ENGINE"] = (tree.dir / "emberset" / "emberset").string();
    o.env["VELOTYPE_ORVANITE_BIN"] = (tree.dir / "orvanite" / "orvanite").string();
    o.env["ORVANITE_CACHE_DIR"] = (kBin / ("bench-cache" + tree.prefix)).string();
    o.env["SWIFTLEAF_CACHE"] = (kBin / ("bench-tool-cache" + tree.prefix)).string();
    // The server's trace lines, where SWIFTLEAF_BENCH_ERR names a file for them.
    const char* err = std::getenv("SWIFTLEAF_BENCH_ERR");
    o.err = err && *err ? err : "/dev/null";
    return o;
}

int rounds() { return test_support::rounds_from("LONG_PARAGRAPH_ROUNDS", 3); }

// Deterministic words drawn by a small LCG from a fixed list.
class Words {
public:
    std::string next() {
        static const char* list[] = {"the",      "of",       "paragraph", "measure", "justified", "glue",
                                     "and",      "between",  "words",     "line",    "breaking",  "office",
                                     "page",     "footnote", "box",       "which",   "shrink",    "stretch",
                                     "ligature", "kerning",  "baseline",  "width",   "to",        "with",
                                     "for",      "document", "quality",   "reader",  "spacing",   "affine"};
        state_ = state_ * 1103515245u + 12345u;
        return list[(state_ >> 16) % (sizeof list / sizeof *list)];
    }
    // `n` words, a full stop after every seventeenth, a line feed after
    // every twentieth (input lines stay short) and a blank line after every
    // `per`.
    std::string text(int n, int per) {
        std::string s;
        for (int k = 1; k <= n; k++) {
            s += next();
            s += k % per == 0 ? ".\n\n" : k % 17 == 0 ? ". " : k % 20 == 0 ? "\n" : " ";
        }
        return s;
    }

private:
    uint32_t state_ = 2024;
};

std::string latex(const std::string& body) {
    return "\\documentclass{article}\n\\usepackage{fontspec}\n\\begin{document}\n" + body + "\n\\end{document}\n";
}

struct Work {
    fs::path dir;
    explicit Work(const std::string& name) : dir(kBin / (name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Work() { fs::remove_all(dir); }
};

// Wall time of one `orvanite -X compile --outfmt xdv` of `main` in ms, and
// whether it succeeded.
std::pair<double, bool> compile(const Tree& tree, const fs::path& main, const fs::path& out) {
    auto t = Clock::now();
    test_support::PipedChild c((tree.dir / "orvanite" / "orvanite").string(),
                               {"-X", "compile", "--outfmt", "xdv", main.string(), "--outdir", out.string()},
                               options_of(tree));
    while (c.read_line()) {}
    int status = c.finish();
    return {std::chrono::duration<double, std::milli>(Clock::now() - t).count(), status == 0};
}

void BM_long_paragraph_compile(benchmark::State& state) {
    if (!std::getenv("ORVANITE_TEXDATA")) return state.SkipWithError("needs ORVANITE_TEXDATA");
    int words = 40000;
    if (const char* n = std::getenv("LONG_PARAGRAPH_WORDS")) words = std::max(100, std::atoi(n));
    Work work("long-paragraph-compile");
    {
        Words one, split;
        std::ofstream(work.dir / "one.tex") << latex(one.text(words, words));
        std::ofstream(work.dir / "split.tex") << latex(split.text(words, 100));
    }
    const auto measured = trees();
    // A first compile per tree fills its cache (format and bundle files).
    for (const auto& tree : measured)
        if (!compile(tree, work.dir / "split.tex", work.dir / "fill").second)
            return state.SkipWithError(("cannot compile with " + tree.dir.string()).c_str());
    std::vector<std::vector<double>> one_ms(measured.size()), split_ms(measured.size());
    for (auto _ : state) {
        for (int r = 0; r < rounds(); r++)
            for (std::size_t i = 0; i < measured.size(); i++) {
                // Alternate the order, so that neither document nor tree
                // always runs right after the other.
                std::size_t k = (i + static_cast<std::size_t>(r)) % measured.size();
                for (bool whole : {r % 2 == 0, r % 2 != 0}) {
                    auto [ms, ok] = compile(measured[k], work.dir / (whole ? "one.tex" : "split.tex"),
                                            work.dir / ("out" + measured[k].prefix));
                    if (!ok) return state.SkipWithError("a compile failed");
                    (whole ? one_ms : split_ms)[k].push_back(ms);
                }
            }
        state.SetIterationTime(1);
    }
    for (std::size_t k = 0; k < measured.size(); k++) {
        const std::string& p = measured[k].prefix;
        double one = median(one_ms[k]), split = median(split_ms[k]);
        state.counters[p + "one_paragraph_ms"] = one;
        state.counters[p + "paragraphs_of_100_ms"] = split;
        state.counters[p + "one_over_split"] = split > 0 ? one / split : 0;
    }
    state.counters["words"] = words;
    test_support::count_load(state);
}
BENCHMARK(BM_long_paragraph_compile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Short paragraphs before and after one of LONG_PARAGRAPH_KEY_WORDS words
// (default 10,000), each short one opening with a mark the keystrokes find.
std::string typing_document() {
    int words = 10000;
    if (const char* n = std::getenv("LONG_PARAGRAPH_KEY_WORDS")) words = std::max(100, std::atoi(n));
    Words w;
    std::string body;
    for (int p = 1; p <= 6; p++) body += "Short paragraph " + std::to_string(p) + " " + w.text(80, 1000) + "\n\n";
    body += "The long paragraph " + w.text(words / 2, words + 1) + " middle of the long paragraph " +
            w.text(words / 2, words + 1) + "\n\n";
    for (int p = 7; p <= 12; p++) body += "Short paragraph " + std::to_string(p) + " " + w.text(80, 1000) + "\n\n";
    return latex(body);
}

const char* const kSites[] = {"Short paragraph 3 ", "middle of the long paragraph ", "Short paragraph 10 "};
const char* const kSiteNames[] = {"short_before", "long", "short_after"};

// One server per tree over its own copy of the document, driven in turns:
// each keystroke goes to every server before the next one is typed.
void BM_long_paragraph_keystroke(benchmark::State& state) {
    if (!std::getenv("ORVANITE_TEXDATA")) return state.SkipWithError("needs ORVANITE_TEXDATA");
    Work work("long-paragraph-keys");
    const auto measured = trees();
    const std::string start = typing_document();
    for (const auto& tree : measured) {
        fs::create_directories(work.dir / ("p" + tree.prefix) / "out");
        std::ofstream(work.dir / ("p" + tree.prefix) / "main.tex") << start;
        if (!compile(tree, work.dir / ("p" + tree.prefix) / "main.tex", work.dir / ("fill" + tree.prefix)).second)
            return state.SkipWithError(("cannot compile with " + tree.dir.string()).c_str());
    }
    const std::size_t sites = std::size(kSites);
    std::vector<std::vector<std::vector<double>>> keys(measured.size(), std::vector<std::vector<double>>(sites));
    const std::string word = "quickly ";
    for (auto _ : state) {
        for (int r = 0; r < rounds(); r++) {
            struct Session {
                std::string text, main, out;
                std::unique_ptr<test_support::PipedChild> server;
                std::unique_ptr<swiftleaf_bench::TimedRequests> requests;
            };
            std::vector<Session> sessions(measured.size());
            for (std::size_t k = 0; k < measured.size(); k++) {
                Session& s = sessions[k];
                fs::path dir = work.dir / ("p" + measured[k].prefix);
                s.text = start;
                s.main = (dir / "main.tex").string();
                s.out = (dir / "out/").string();
                s.server = std::make_unique<test_support::PipedChild>(
                    (measured[k].dir / "swiftleaf" / "swiftleaf").string(), std::vector<std::string>{"serve"},
                    options_of(measured[k]));
                s.requests = std::make_unique<swiftleaf_bench::TimedRequests>(*s.server, s.main);
                s.requests->ask({{"op", "learn"}, {"text", s.text}});
                s.requests->ask(
                    {{"op", "compile"}, {"text", s.text}, {"out", s.out}, {"complete", true}, {"settled", true}});
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (std::size_t site = 0; site < sites; site++)
                for (std::size_t i = 0; i < word.size(); i++)
                    for (std::size_t k = 0; k < measured.size(); k++) {
                        Session& s = sessions[k];
                        std::size_t at = s.text.find(kSites[site]) + std::char_traits<char>::length(kSites[site]);
                        s.text.insert(at + i, 1, word[i]);
                        auto [took, sent] = s.requests->ask({{"op", "compile"}, {"text", s.text}, {"out", s.out}});
                        // The first keystroke at a site moves the session
                        // there; the typing after it is what is measured.
                        if (i > 0) keys[k][site].push_back(took);
                        std::this_thread::sleep_until(sent + std::chrono::milliseconds(200));
                    }
            for (auto& s : sessions)
                if (s.requests->refused > 0) return state.SkipWithError("a request was refused or a server ended");
        }
        state.SetIterationTime(1);
    }
    for (std::size_t k = 0; k < measured.size(); k++) {
        const std::string& p = measured[k].prefix;
        for (std::size_t site = 0; site < sites; site++)
            state.counters[p + kSiteNames[site] + "_key_ms"] = median(keys[k][site]);
        double before = median(keys[k][0]), after = median(keys[k][2]), long_key = median(keys[k][1]);
        state.counters[p + "long_over_short_before"] = before > 0 ? long_key / before : 0;
        state.counters[p + "long_over_short_after"] = after > 0 ? long_key / after : 0;
    }
    test_support::count_load(state);
}
BENCHMARK(BM_long_paragraph_keystroke)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A macro that appends a sentence and calls itself: one paragraph grows
// until the engine's memory is full. The compile fails; the time is what
// counts. Each tree runs it once per round.
void BM_runaway_paragraph(benchmark::State& state) {
    if (!std::getenv("ORVANITE_TEXDATA")) return state.SkipWithError("needs ORVANITE_TEXDATA");
    Work work("long-paragraph-runaway");
    std::ofstream(work.dir / "runaway.tex")
        << latex("\\def\\again{The text of a macro that calls itself at its end and so never stops. \\again}\n"
                 "\\again");
    std::ofstream(work.dir / "fill.tex") << latex("A short paragraph.");
    const auto measured = trees();
    for (const auto& tree : measured) compile(tree, work.dir / "fill.tex", work.dir / "fill");
    std::vector<std::vector<double>> ms(measured.size());
    for (auto _ : state) {
        for (int r = 0; r < rounds(); r++)
            for (std::size_t k = 0; k < measured.size(); k++)
                ms[k].push_back(compile(measured[k], work.dir / "runaway.tex", work.dir / "out").first);
        state.SetIterationTime(1);
    }
    for (std::size_t k = 0; k < measured.size(); k++)
        state.counters[measured[k].prefix + "until_memory_full_ms"] = median(ms[k]);
    test_support::count_load(state);
}
BENCHMARK(BM_runaway_paragraph)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
