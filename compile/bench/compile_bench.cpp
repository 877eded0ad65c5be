// velotype-compile on a generated 30-page article with sections,
// cross-references, a table of contents and a 200-entry bibliography:
// the compile from scratch (the pass count is reported as a counter), the
// same passes run as separate orvanite engine invocations, and a compile
// from a saved state. A .bib input is not keyable, so the saved-state case
// uses the same article with its bibliography written out in the document.
// Needs ORVANITE_TEXDATA; the cache lives in the build directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "test_support/shell_quote.hpp"
#include "test_support/bench_stats.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kBin = ORVANITE_BINARY_DIR;

using test_support::shell_quote;

std::string env() { return test_support::env_prefix(kBin / "bench-cache"); }

std::string paragraph(int s, int p) {
    std::string t = "Paragraph " + std::to_string(p) + " of section~\\ref{sec:" + std::to_string(s) +
                    "} discusses the typesetting of documents at interactive speed, the breaking of paragraphs "
                    "into lines, the placement of floats and footnotes, and the cost of every pass over the "
                    "document when the author changes a single word somewhere in the middle of it. ";
    return t + t + "\n\n";
}

// The article: 12 sections of 7 paragraphs each (about 30 pages), citing
// every entry once; with `inline_bib` the bibliography is in the document.
void write_article(const fs::path& dir, bool inline_bib) {
    fs::create_directories(dir);
    std::ofstream tex(dir / "article.tex");
    tex << "\\documentclass{article}\n\\usepackage{amsmath}\n\\title{A Generated Article}\n\\author{Bench}\n"
           "\\begin{document}\n\\maketitle\n\\tableofcontents\n";
    int cite = 0;
    for (int s = 1; s <= 12; s++) {
        tex << "\\section{Section " << s << "}\\label{sec:" << s << "}\n";
        for (int p = 1; p <= 7; p++) {
            tex << paragraph(s, p);
            for (int k = 0; k < 3 && cite < 200; k++) tex << "See~\\cite{ref" << cite++ << "}. ";
            tex << "\n\n";
        }
    }
    while (cite < 200) tex << "\\cite{ref" << cite++ << "} ";
    if (inline_bib) {
        tex << "\\begin{thebibliography}{999}\n";
        for (int i = 0; i < 200; i++)
            tex << "\\bibitem{ref" << i << "} Author " << i << ". \\emph{Title " << i << "}. Publisher, " << 1900 + i
                << ".\n";
        tex << "\\end{thebibliography}\n";
    } else {
        tex << "\\bibliographystyle{plain}\n\\bibliography{refs}\n";
        std::ofstream bib(dir / "refs.bib");
        for (int i = 0; i < 200; i++)
            bib << "@book{ref" << i << ", author={Author " << i << "}, title={Title " << i
                << "}, publisher={Publisher}, year=" << 1900 + i << "}\n";
    }
    tex << "\\end{document}\n";
}

fs::path work() {
    static fs::path w = [] {
        fs::path d = fs::temp_directory_path() / ("velotype-bench-" + std::to_string(::getpid()));
        fs::remove_all(d);
        write_article(d / "bib", false);
        write_article(d / "inline", true);
        // Fill the cache once (format included) outside the measurements.
        std::system(("cd " + shell_quote(d / "bib") + " && " + env() + shell_quote(kBin / "orvanite" / "orvanite") +
                     " -X compile article.tex --outdir warm >/dev/null 2>&1")
                        .c_str());
        return d;
    }();
    return w;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

void BM_from_scratch(benchmark::State& state) {
    fs::path dir = work() / "bib";
    for (auto _ : state) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        if (run("cd " + shell_quote(dir) + " && " + env() + shell_quote(kBin / "compile" / "velotype-compile") +
                " article.tex --outdir out --orvanite /bin/false") != 0)
            state.SkipWithError("velotype-compile failed");
    }
}

// The same TeX passes, BibTeX run and conversion as separate programs, each
// loading the format again: what one process saves.
void BM_separate_invocations(benchmark::State& state) {
    fs::path dir = work() / "bib";
    std::string fmt;
    for (auto& e : fs::directory_iterator(kBin / "bench-cache" / "formats"))
        if (e.path().extension() == ".fmt") fmt = e.path().string();
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    std::string o = "cd " + shell_quote(dir) + " && " + shell_quote(kBin / "orvanite" / "orvanite");
    std::string tex =
        o + " -X tex --format " + shell_quote(fmt) + " --bundle " + shell_quote(texdata ? texdata : "") + " --outdir sep article.tex";
    for (auto _ : state) {
        fs::remove_all(dir / "sep");
        run(tex);
        run(o + " -X bibtex --bundle " + shell_quote(texdata ? texdata : "") + " --outdir sep sep/article.aux");
        run(tex);
        run(tex);
        run(o + " -X pdf --bundle " + shell_quote(texdata ? texdata : "") + " -o sep/article.pdf sep/article.xdv");
    }
}

void BM_with_state_file(benchmark::State& state) {
    fs::path dir = work() / "inline";
    fs::create_directories(dir / "out");
    std::string cmd = "cd " + shell_quote(dir) + " && " + env() + shell_quote(kBin / "compile" / "velotype-compile") +
                      " article.tex --outdir out --state state.json --orvanite /bin/false";
    run(cmd); // writes the state file
    for (auto _ : state)
        if (run(cmd) != 0) state.SkipWithError("velotype-compile failed");
}

void BM_inline_from_scratch(benchmark::State& state) {
    fs::path dir = work() / "inline";
    fs::create_directories(dir / "out");
    for (auto _ : state)
        if (run("cd " + shell_quote(dir) + " && " + env() + shell_quote(kBin / "compile" / "velotype-compile") +
                " article.tex --outdir out --orvanite /bin/false") != 0)
            state.SkipWithError("velotype-compile failed");
}

} // namespace

BENCHMARK(BM_from_scratch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_separate_invocations)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_inline_from_scratch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_with_state_file)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
