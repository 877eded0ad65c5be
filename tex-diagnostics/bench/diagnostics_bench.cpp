// The transcript reader over generated transcripts of 1, 10 and 100 MB:
// one package error that goes on for the whole transcript in its
// continuation lines (a \PackageError with a \MessageBreak per line), and
// an ordinary log of files, font notes, boxes, warnings and pages. The
// reader's time is linear in the transcript: ten times the bytes, about ten
// times the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tex_diagnostics/diagnostics.hpp"

namespace {

constexpr std::string_view kMain = "\\documentclass{article}\n\\usepackage{mine}\n\\begin{document}\nx\n"
                                   "\\end{document}\n";

// One report whose message grows with the transcript, as the reader joins each "(mine)" line to
// it. It shows whether joining and searching a long message stays linear.
std::string continued_error(std::size_t bytes) {
    std::string log = "note: Running TeX ...\n(./main.tex (./mine.sty\n! Package mine Error: The first line.\n";
    // Stops at the first line that reaches `bytes`; the tail comes on top, so the log is slightly
    // longer than asked.
    for (uint64_t i = 0; log.size() < bytes; i++)
        log += "(mine)                continuation line " + std::to_string(i) + " of the report.\n";
    log += "\nSee the mine package documentation for explanation.\nType  H <return>  for immediate help.\n ...\n\n"
           "l.12 \\ProcessOptions\\relax\n\n";
    return log;
}

// Many short reports instead of one long one. The log holds warnings but no errors, so
// placed_errors reads all of it and returns an empty list.
std::string ordinary_log(std::size_t bytes) {
    std::string log = "note: Running TeX ...\n(./main.tex\nLaTeX2e <2022-11-01> patch level 1\n"
                      "(/usr/share/texmf/tex/latex/base/article.cls\nDocument Class: article 2022/07/02 v1.4n\n"
                      "(/usr/share/texmf/tex/latex/base/size10.clo))\n";
    for (uint64_t i = 0; log.size() < bytes; i++) {
        // The number makes the warnings of each round differ from those of other rounds. They are
        // not merged as repeats, and the set of kept diagnostics grows with the log.
        std::string n = std::to_string(i);
        // Parentheses balance within a round: the chapter and font files are closed again, and
        // "(Font)" or "(with a parenthesis)" pairs with itself. The file stack therefore stays
        // shallow at any size.
        log += "(./chapter" + n + ".tex\nLaTeX Font Info:    Trying to load font information for TS1+cmr on input line " +
               n + ".\n(ts1cmr.fd\nFile: ts1cmr.fd 2022/07/10 v2.5l Standard LaTeX font definitions\n)\n"
               "LaTeX Font Warning: Font shape `TU/lmr/m/sc' undefined\n(Font)              using `TU/lmr/m/n' "
               "instead on input line " + n + ".\n\nOverfull \\hbox (1.2" + n + "pt too wide) in paragraph at lines " +
               n + "--" + n + "\n[]\\TU/lmr/m/n/10 Some text (with a parenthesis) that ran over the measure of the "
               "co-\n []\n\nLaTeX Warning: Reference `sec:" + n + "' on page " + n + " undefined on input line " + n +
               ".\n\nPackage hyperref Warning: Token not allowed in a PDF string (Unicode):\n(hyperref)                "
               "removing `\\textbf' on input line " + n + ".\n\nLaTeX Warning: Citation `averyveryverylongcitationkey" +
               n + "' on page 1 unde\nfined on input line " + n + ".\n\n[" + n + "] [" + n + "\n\n]\n)\n";
    }
    log += "(./main.aux) )\nOutput written on main.xdv (10 pages, 20000 bytes).\n";
    return log;
}

template <std::string (*Make)(std::size_t)>
void read_transcript(benchmark::State& state) {
    // Built before the timed loop, so generating the text is not measured. The shift turns the
    // argument into bytes: 10 gives 10 << 20 = 10485760.
    const std::string log = Make(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        auto errors = tex_diagnostics::placed_errors(log, "main.tex", kMain);
        benchmark::DoNotOptimize(errors);
    }
    // With linear time the reported bytes per second stay about level from 1 to 100.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
}

BENCHMARK(read_transcript<continued_error>)->Name("placed_errors/continued_error_MB")->Arg(1)->Arg(10)->Arg(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_transcript<ordinary_log>)->Name("placed_errors/ordinary_log_MB")->Arg(1)->Arg(10)->Arg(100)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
