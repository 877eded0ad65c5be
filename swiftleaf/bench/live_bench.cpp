// A live session over a generated 50-page article (sections, labels,
// references, a table of contents): the time from a keystroke to the page
// that shows it, and to that page's PDF from the resident converter child,
// over a keep-typing series of one-character edits in the middle of the
// document; and, for comparison, the same article compiled from scratch by
// velotype-compile. Each keystroke is one iteration; the median and 90th
// percentile over the series are reported as counters (milliseconds).
// Needs ORVANITE_TEXDATA; the cache lives in the build directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "swiftleaf/edits.hpp"
#include "swiftleaf/live.hpp"
#include "swiftleaf/paper.hpp"

namespace fs = std::filesystem;
using namespace swiftleaf;

namespace {

const fs::path kBin = ORVANITE_BINARY_DIR;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string paragraph(int s, int p) {
    std::string t = "Paragraph " + std::to_string(p) + " of section~\\ref{sec:" + std::to_string(s) +
                    "} discusses the typesetting of documents at interactive speed, the breaking of paragraphs "
                    "into lines, the placement of floats and footnotes, and the cost of every pass over the "
                    "document when the author changes a single word somewhere in the middle of it. ";
    return t + t + t + "\n\n";
}

// About 50 pages: 24 sections of 8 paragraphs.
std::string article() {
    std::string t = "\\documentclass{article}\n\\usepackage{amsmath}\n\\title{A Generated Article}\n\\author{Bench}\n"
                    "\\begin{document}\n\\maketitle\n\\tableofcontents\n\n";
    for (int s = 1; s <= 24; s++) {
        t += "\\section{Section " + std::to_string(s) + "}\\label{sec:" + std::to_string(s) + "}\n\n";
        for (int p = 1; p <= 8; p++) t += paragraph(s, p);
    }
    return t + "\\end{document}\n";
}

double quantile(std::vector<double> v, double f) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::llround(f * static_cast<double>(v.size() - 1)))];
}

struct Setup {
    fs::path dir;
    std::string text;
    std::shared_ptr<Bundle> bundle;
    std::unique_ptr<FontStore> fonts;
    std::unique_ptr<Live> live;
    std::unique_ptr<Paper> paper;
    std::vector<std::string> keys;

    ~Setup() {
        live.reset();
        paper.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }
};

std::string env() {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    return std::string("ORVANITE_BUNDLE_DIR=") + (texdata ? texdata : "") + " ORVANITE_CACHE_DIR=" +
           q(kBin / "bench-cache") + " SOURCE_DATE_EPOCH=1781000000 ";
}

Setup* setup() {
    static std::unique_ptr<Setup> s = [] {
        auto r = std::make_unique<Setup>();
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata) return std::unique_ptr<Setup>();
        ::setenv("ORVANITE_BUNDLE_DIR", texdata, 1);
        ::setenv("ORVANITE_CACHE_DIR", (kBin / "bench-cache").c_str(), 1);
        ::setenv("VELOTYPE_ORVANITE_BIN", (kBin / "orvanite" / "orvanite").c_str(), 1);
        ::setenv("SOURCE_DATE_EPOCH", "1781000000", 1);
        r->dir = kBin / ("live-bench-work-" + std::to_string(::getpid()));
        fs::remove_all(r->dir);
        fs::create_directories(r->dir);
        r->text = article();
        std::ofstream(r->dir / "article.tex") << r->text;
        // The outside compiler fills the cache (format and bundle files).
        std::system(("cd " + q(r->dir) + " && " + env() + q(kBin / "orvanite" / "orvanite") +
                     " -X compile article.tex --outdir " + q(r->dir / "ref") + " >/dev/null 2>&1").c_str());
        r->bundle = Bundle::open();
        r->fonts = std::make_unique<FontStore>(r->bundle);
        r->live = Live::start(kBin / "emberset" / "emberset", r->bundle, r->dir, "article.tex", r->text);
        r->live->converge(*r->fonts);
        r->paper = std::make_unique<Paper>(kBin / "emberset" / "emberset", r->bundle, r->dir);
        auto sheets = r->live->sheets(SIZE_MAX);
        r->paper->pdf(r->live->preamble(), sheets, true);
        if (auto keys = edits::keystrokes(r->text, "keep-typing")) r->keys = std::move(*keys);
        return r;
    }();
    return s.get();
}

void BM_keystroke_to_page_and_pdf(benchmark::State& state) {
    Setup* s = setup();
    if (!s || s->keys.empty()) {
        state.SkipWithError("needs ORVANITE_TEXDATA and a keep-typing session");
        return;
    }
    std::vector<double> page_ms, pdf_ms;
    std::size_t k = 0, pages = 0, missing = 0;
    for (auto _ : state) {
        const std::string& text = s->keys[k++ % s->keys.size()];
        auto t0 = std::chrono::steady_clock::now();
        s->live->keystroke(text, {}, *s->fonts);
        auto t1 = std::chrono::steady_clock::now();
        std::size_t count = std::min(s->live->reader.pages().size(), s->live->sync.pages().size());
        auto sheets = s->live->sheets(count);
        auto pdf = s->paper->pdf(s->live->preamble(), sheets, false);
        auto t2 = std::chrono::steady_clock::now();
        if (!pdf) missing++;
        pages = count;
        page_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        pdf_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    state.counters["page_p50_ms"] = quantile(page_ms, 0.5);
    state.counters["page_p90_ms"] = quantile(page_ms, 0.9);
    state.counters["pdf_p50_ms"] = quantile(pdf_ms, 0.5);
    state.counters["pdf_p90_ms"] = quantile(pdf_ms, 0.9);
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["no_pdf"] = static_cast<double>(missing);
}
// One iteration per keystroke of the first 60 of the series.
BENCHMARK(BM_keystroke_to_page_and_pdf)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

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
        int rc = std::system(("cd " + q(s->dir) + " && " + env() + q(kBin / "compile" / "velotype-compile") +
                              " article.tex --outdir " + q(out) + " --orvanite /bin/false >/dev/null 2>&1").c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) state.SkipWithError("velotype-compile failed");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_velotype_compile_from_scratch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
