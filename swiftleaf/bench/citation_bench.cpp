// What a citation costs in the live preview, through `swiftleaf serve` as
// an editor drives it and `velotype-compile` as a user runs it:
//
// - typing ` \cite{Knuth}` key by key at the end of the last page of a
//   12-page article with a bibliography, 150 ms apart, against typing a
//   plain word of as many keys at the same place (each reply carries its
//   page's PDF; a settled compile follows each series, as an editor asks
//   for one when typing pauses);
// - on a 4-page natbib article, the settled compile of a text that adds a
//   citation of a key the database has, against a clean velotype-compile
//   of the same text.
//
// Every program runs as a process and is spoken to only through its
// command line and the serve protocol, so the same file measures older
// builds: SWIFTLEAF_BENCH_PROGRAMS names the build directory whose
// swiftleaf/, emberset/, compile/ and orvanite/ programs are run (default:
// this build). Medians are reported as counters (milliseconds) with the
// ratios, and the machine's load. CITATION_BENCH_ROUNDS sets the rounds
// (default 3). Needs ORVANITE_TEXDATA; the cache lives in this build
// directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/piped_child.hpp"
#include "timed_requests.hpp"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using swiftleaf_bench::median;
using swiftleaf_bench::programs;
using swiftleaf_bench::shell_quote;

int rounds() { return test_support::rounds_from("CITATION_BENCH_ROUNDS", 3); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string env() { return test_support::env_prefix(fs::path(ORVANITE_BINARY_DIR) / "bench-cache"); }

std::string sentence(int s, int p) {
    return "Paragraph " + std::to_string(p) + " of section " + std::to_string(s) +
           " discusses the typesetting of documents at interactive speed, the breaking of paragraphs into lines "
           "and the cost of every pass over the document when the author changes a single word. ";
}

// A bibliography of `n` books keyed ref0.., and the book `Knuth`, which
// the documents do not cite until the benchmark types it.
std::string database(int n) {
    std::string b;
    for (int i = 0; i < n; i++)
        b += "@book{ref" + std::to_string(i) + ", author={Author " + std::string(1, static_cast<char>('A' + i)) +
             ". Writer}, title={On Typesetting, Volume " + std::to_string(i + 1) +
             "}, publisher={Example Press}, year=" + std::to_string(1980 + i) + "}\n";
    return b + "@book{Knuth, author={Donald E. Knuth}, title={The {\\TeX}book}, publisher={Addison-Wesley}, "
               "year=1984}\n";
}

// About 12 pages: 12 sections of 5 paragraphs, each citing a book; the
// last paragraph ends with "LAST." where the typing happens.
std::string long_article() {
    std::string t = "\\documentclass{article}\n\\begin{document}\n";
    for (int s = 1; s <= 12; s++) {
        t += "\\section{Section " + std::to_string(s) + "}\\label{sec:" + std::to_string(s) + "}\n\n";
        for (int p = 1; p <= 5; p++) {
            std::string x = sentence(s, p);
            t += x + x + "See \\cite{ref" + std::to_string((s * 5 + p) % 12) + "} and Section~\\ref{sec:" +
                 std::to_string(s % 12 + 1) + "}. " + x + "\n\n";
        }
    }
    return t + "The end of the text. LAST.\n\n\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
}

// About 4 pages with natbib's author-year citations.
std::string natbib_article() {
    std::string t = "\\documentclass{article}\n\\usepackage[round]{natbib}\n\\begin{document}\n";
    for (int s = 1; s <= 4; s++) {
        t += "\\section{Section " + std::to_string(s) + "}\n\n";
        for (int p = 1; p <= 4; p++) {
            std::string x = sentence(s, p);
            t += x + x + "As \\citet{ref" + std::to_string((s * 4 + p) % 10) + "} shows \\citep[see][]{ref" +
                 std::to_string((s + p) % 10) + "}. " + x + "\n\n";
        }
    }
    return t + "The end of the text. LAST.\n\n\\bibliographystyle{plainnat}\n\\bibliography{refs}\n\\end{document}\n";
}

struct Project {
    fs::path dir;
    std::string main;
    std::string text;
    Project() = default;
    Project(Project&& o) noexcept : dir(std::exchange(o.dir, {})), main(std::move(o.main)), text(std::move(o.text)) {}
    ~Project() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// A project directory holding `text` as main.tex and the database; the
// cache is filled (format, bundle files) by a compile of it.
std::optional<Project> project(const std::string& name, const std::string& text, int books) {
    if (!std::getenv("ORVANITE_TEXDATA")) return std::nullopt;
    Project p;
    p.dir = fs::path(ORVANITE_BINARY_DIR) / ("citation-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p.dir);
    fs::create_directories(p.dir / "out");
    p.text = text;
    p.main = (p.dir / "main.tex").string();
    std::ofstream(p.dir / "main.tex") << text;
    std::ofstream(p.dir / "refs.bib") << database(books);
    int rc = std::system(("cd " + shell_quote(p.dir) + " && " + env() + shell_quote(programs() / "orvanite" / "orvanite") +
                          " -X compile main.tex --outdir " + shell_quote(p.dir / "filled") + " >/dev/null 2>&1")
                             .c_str());
    if (rc != 0) return std::nullopt;
    return p;
}

// `swiftleaf serve` over one project, asked one request at a time.
struct Server {
    test_support::PipedChild child;
    const Project& p;
    swiftleaf_bench::TimedRequests requests;

    explicit Server(const Project& project)
        : child((programs() / "swiftleaf" / "swiftleaf").string(), {"serve"}, swiftleaf_bench::program_options()), p(project),
          requests(child, project.main) {}

    // Sends a request; the wall time to its reply.
    double ask(json j) { return requests.ask(std::move(j)).first; }
    double learn(const std::string& text) { return ask({{"op", "learn"}, {"text", text}}); }
    double keystroke(const std::string& text) {
        return ask({{"op", "compile"}, {"text", text}, {"out", (p.dir / "out/").string()}});
    }
    double settled(const std::string& text) {
        return ask({{"op", "compile"},
                    {"text", text},
                    {"out", (p.dir / "out/").string()},
                    {"complete", true},
                    {"settled", true}});
    }
};

// The texts an editor holds as `typed` is entered key by key: each key adds
// a letter, and an opening brace comes with its closing one, as editors
// insert them (so every key of a citation after its brace cites a key).
std::vector<std::string> keys_of(const std::string& typed) {
    std::vector<std::string> keys;
    std::string now;
    for (char c : typed) {
        if (c == '}' && now.ends_with("}")) continue;
        std::size_t close = now.rfind('}');
        if (close != std::string::npos && now.find('{') != std::string::npos && close + 1 == now.size())
            now.insert(close, 1, c);
        else now += c;
        if (c == '{') now += '}';
        keys.push_back(now);
    }
    return keys;
}

// Types `typed` key by key in front of "LAST." of `text`, 150 ms from one
// keystroke to the next; each key's time goes to `into`. Then the settled
// compile an editor asks for when typing pauses. The text typed.
// The keys that hold a brace go to `braced` as well: for a citation, the
// keys that cite something.
std::string type_in(Server& server, std::string text, const std::string& typed, std::vector<double>& into,
                    std::vector<double>* braced = nullptr) {
    std::size_t at = text.find("LAST.");
    for (const std::string& key : keys_of(typed)) {
        std::string now = text;
        now.insert(at, key);
        auto sent = Clock::now();
        into.push_back(server.keystroke(now));
        if (braced && key.find('{') != std::string::npos) braced->push_back(into.back());
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(150));
    }
    text.insert(at, typed);
    server.settled(text);
    return text;
}

void add_load(benchmark::State& state) {
    test_support::count_load(state);
}

// Keys of a citation against keys of a plain word, typed at the end of the
// last page. The rounds alternate which is typed first, each on a new
// server that has learned the article.
void BM_citation_keystroke_vs_word(benchmark::State& state) {
    static const std::optional<Project> p = project("long", long_article(), 12);
    if (!p) return state.SkipWithError("needs ORVANITE_TEXDATA and a compile of the article");
    // As many keys each: the brace's closing one comes with it.
    const std::string cite = " \\cite{Knuth}", word = " typographer";
    std::vector<double> cite_ms, cited_ms, word_ms;
    std::size_t refused = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); round++) {
            Server server(*p);
            server.learn(p->text);
            // A few keys elsewhere first, so that neither series is the
            // first typing after the learn.
            std::vector<double> warming;
            std::string text = type_in(server, p->text, " warm", warming);
            if (round % 2 == 0) {
                text = type_in(server, text, word, word_ms);
                type_in(server, text, cite, cite_ms, &cited_ms);
            } else {
                text = type_in(server, text, cite, cite_ms, &cited_ms);
                type_in(server, text, word, word_ms);
            }
            refused += server.requests.refused;
        }
        state.SetIterationTime(1);
    }
    double c = median(cite_ms), w = median(word_ms);
    state.counters["cite_key_ms"] = c;
    // The keys from the brace on, each a citation of a key.
    state.counters["cite_braced_key_ms"] = median(cited_ms);
    state.counters["word_key_ms"] = w;
    state.counters["cite_over_word"] = w > 0 ? c / w : 0;
    state.counters["cite_key_max_ms"] = cite_ms.empty() ? 0 : *std::max_element(cite_ms.begin(), cite_ms.end());
    state.counters["refused"] = static_cast<double>(refused);
    add_load(state);
}
BENCHMARK(BM_citation_keystroke_vs_word)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The settled compile of a text that cites a book of the database for the
// first time, on a server that has learned the article, against a clean
// velotype-compile of that text; interleaved round by round.
void BM_settled_compile_after_new_citation(benchmark::State& state) {
    static const std::optional<Project> p = project("natbib", natbib_article(), 10);
    if (!p) return state.SkipWithError("needs ORVANITE_TEXDATA and a compile of the article");
    std::string cited = p->text;
    cited.insert(cited.find("LAST."), "As \\citet{Knuth} shows. ");
    const fs::path compiled = p->dir / "velotype";
    std::vector<double> settled_ms, compile_ms;
    std::size_t refused = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); round++) {
            Server server(*p);
            server.learn(p->text);
            settled_ms.push_back(server.settled(cited));
            refused += server.requests.refused;

            std::ofstream(p->dir / "cited.tex") << cited;
            fs::remove_all(compiled);
            fs::create_directories(compiled);
            auto t = Clock::now();
            int rc = std::system(("cd " + shell_quote(p->dir) + " && " + env() +
                                  shell_quote(programs() / "compile" / "velotype-compile") + " cited.tex --outdir " +
                                  shell_quote(compiled) + " --orvanite /bin/false >/dev/null 2>&1")
                                     .c_str());
            if (rc != 0) return state.SkipWithError("velotype-compile failed");
            compile_ms.push_back(ms(Clock::now() - t));
        }
        state.SetIterationTime(1);
    }
    double s = median(settled_ms), c = median(compile_ms);
    state.counters["settled_ms"] = s;
    state.counters["compile_ms"] = c;
    state.counters["settled_over_compile"] = c > 0 ? s / c : 0;
    state.counters["refused"] = static_cast<double>(refused);
    add_load(state);
}
BENCHMARK(BM_settled_compile_after_new_citation)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
