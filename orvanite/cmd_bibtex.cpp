// `orvanite -X bibtex [--bundle DIR]... [--outdir DIR] FILE.aux`: one BibTeX
// run. The style and database files are found in the .aux file's directory,
// then in each bundle directory; the .bbl and .blg go to the output
// directory (default: the current one). Exit status 0 for a spotless run or
// one with warnings, 1 when errors were reported, 3 when the run was fatal.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host.hpp"
#include "orvanite/bibtex.hpp"

namespace fs = std::filesystem;

namespace {
constexpr int exit_bibtex_errors = 1;
constexpr int exit_bibtex_aborted = 3;
} // namespace

int orvanite_cmd_bibtex(int argc, char** argv) {
    CLI::App app{"Build a bibliography (.bbl) from an .aux file", "orvanite -X bibtex"};
    std::string input;
    std::string outdir = ".";
    std::vector<std::string> bundles;
    app.add_option("input", input, "the .aux file")->required();
    app.add_option("--outdir", outdir, "where the .bbl and .blg files are written")->capture_default_str();
    app.add_option("--bundle", bundles, "a directory searched for .bst and .bib files");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? orvanite::exit_success : orvanite::exit_usage;
    }

    fs::path in_path(input);
    if (!in_path.has_filename()) {
        std::fprintf(stderr, "error: the input must name a file: %s\n", in_path.c_str());
        return orvanite::exit_usage;
    }
    orvanite::OrvaniteHostOptions options;
    options.primary_input = in_path;
    for (const auto& b : bundles) options.bundles.emplace_back(b);
    options.outdir = outdir;
    orvanite::OrvaniteHost host(std::move(options));

    // The engine asks for the file by its bare name; the host finds it in
    // the input's directory.
    orvanite::BibtexEngine engine;
    auto launcher = host.launcher();
    auto outcome = engine.process(launcher, in_path.filename().string());
    std::fflush(stdout);
    if (!outcome) {
        host.exit_code(outcome);
        return exit_bibtex_aborted;
    }
    return *outcome == orvanite::BibtexOutcome::WithErrors ? exit_bibtex_errors : orvanite::exit_success;
}
