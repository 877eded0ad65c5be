// Run time of one BibTeX job with plain.bst over a generated database of
// 5,000 entries, all cited with \citation{*}. Needs ORVANITE_TEXDATA (a flat
// directory holding plain.bst).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mem_io.hpp"

using orvanite::bibtex::testing::MemIo;
using orvanite::bibtex::testing::run_job;

// Times complete in-memory jobs over a generated database that is the same on every run. Entries
// rotate through three types, so the job meets macros, braced titles, accents and both orders of
// writing a name. The style text and the database are prepared once, ahead of the timed loop.
static std::string generated_database(int entries) {
    static const char *const first[] = {"Ada", "Alan", "Grace", "Donald E.", "Edsger W.", "Barbara", "John", "Niklaus"};
    static const char *const last[] = {"Lovelace", "Turing", "Hopper",      "Knuth",
                                       "Dijkstra", "Liskov", "von Neumann", "Wirth"};
    std::ostringstream o;
    o << "@string{jacm = \"Journal of the ACM\"}\n";
    for (int i = 0; i < entries; ++i) {
        // The two indices pair the names in changing ways: entry 33 has a = 1 and c = 4 and, as 33
        // % 3 is 0, is an article by authors 1 and 4.
        int a = i % 8, c = (i / 8) % 8;
        switch (i % 3) {
        case 0:
            o << "@article{key" << i << ",\n  author = {" << first[a] << " " << last[a] << " and " << first[c] << " "
              << last[c] << "},\n  title = {On the {Theory} of Things, part " << i << "},\n  journal = jacm,\n"
              << "  volume = " << (i % 40) << ",\n  pages = {" << i << "--" << i + 9 << "},\n  year = " << 1950 + i % 70
              << "\n}\n\n";
            break;
        case 1:
            o << "@book{key" << i << ",\n  author = {" << last[a] << ", " << first[a] << "},\n  title = {A Book About "
              << "{\\\"U}ber-Things " << i << "},\n  publisher = {Addison-Wesley},\n  address = {Reading, MA},\n"
              << "  year = " << 1960 + i % 60 << "\n}\n\n";
            break;
        default:
            o << "@inproceedings{key" << i << ",\n  author = {" << first[c] << " " << last[c] << "},\n"
              << "  title = {Proceedings Paper Number " << i << "},\n  booktitle = {Proc. Symposium " << i % 30
              << "},\n  pages = {1--" << i % 90 + 2 << "},\n  year = " << 1970 + i % 50 << "\n}\n\n";
            break;
        }
    }
    return o.str();
}

static void BM_plain_5000_entries(benchmark::State &state) {
    const char *dir = std::getenv("ORVANITE_TEXDATA");
    std::ifstream bst(std::string(dir ? dir : "") + "/plain.bst", std::ios::binary);
    // Without the variable the path becomes "/plain.bst", so dir is tested too and a file that
    // happens to be there is not used.
    if (!dir || !bst) {
        state.SkipWithError("ORVANITE_TEXDATA with plain.bst is needed");
        return;
    }
    std::string style((std::istreambuf_iterator<char>(bst)), {});
    std::string db = generated_database(5000);
    for (auto _ : state) {
        // A fresh set of files per iteration keeps earlier outputs out of the job; copying the two
        // inputs is part of the measured time.
        MemIo io;
        io.files["plain.bst"] = style;
        io.files["big.bib"] = db;
        io.files["job.aux"] = "\\citation{*}\n\\bibstyle{plain}\n\\bibdata{big}\n";
        auto r = run_job(io, "job.aux");
        // A history of 0 or 1 is accepted, and anything higher marks the measurement as failed.
        if (r.history > 1) state.SkipWithError("the job reported errors");
        // Uses the result so that the compiler cannot discard the work that produced it.
        benchmark::DoNotOptimize(io.outputs["job.bbl"].size());
    }
}
BENCHMARK(BM_plain_5000_entries)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
