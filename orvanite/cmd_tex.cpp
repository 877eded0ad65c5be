// `orvanite -X tex`: one TeX pass over an input file.
//
//   orvanite -X tex [--ini] [--format FILE.fmt] [--bundle DIR]... [--outdir DIR]
//                   [--synctex] [--halt-on-error] INPUT.tex
//
// Files are found in the input's directory, then the output directory, then
// each bundle directory; every output (the transcript, a dumped format, XDV)
// goes to the output directory. Exit status: 0 for a spotless run or one
// with warnings, 1 when the run had errors, 3 when it was aborted (the abort
// message and its causes are printed on standard error).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "host.hpp"
#include "orvanite/staged_file.hpp"
#include "orvanite/xetex.hpp"
#include "orvanite/host_env.hpp"

namespace {

constexpr int exit_aborted = 3;

// SOURCE_DATE_EPOCH when set (whole seconds since 1970), else now.
bool build_date_from_environment(std::chrono::system_clock::time_point& out) {
    const char* env = std::getenv(orvanite::kSourceDateEpoch);
    if (env == nullptr || *env == '\0') {
        out = std::chrono::system_clock::now();
        return true;
    }
    auto secs = orvanite::parse_source_date_epoch(env, orvanite::EpochSyntax::CDecimal);
    // Beyond what the clock holds is as malformed as letters.
    if (!secs || *secs > orvanite::kMaxClockSeconds) return false;
    out = std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
    return true;
}

} // namespace

int orvanite_cmd_tex(int argc, char** argv) {
    namespace fs = std::filesystem;

    CLI::App app{"Run one TeX pass over INPUT.tex", "orvanite -X tex"};
    bool ini = false, synctex = false, halt_on_error = false;
    std::string format = "xelatex.fmt";
    std::vector<std::string> bundles;
    std::string outdir = ".";
    std::string input;
    app.add_flag("--ini", ini, "run the initial-format program (INITEX); \\dump writes JOB.fmt");
    app.add_option("--format", format, "the format file to load (not with --ini)");
    app.add_option("--bundle", bundles, "a directory of support files (repeatable, searched in order)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--outdir", outdir, "the directory for every output (default: the current one)");
    app.add_flag("--synctex", synctex, "write SyncTeX data");
    app.add_flag("--halt-on-error", halt_on_error, "stop at the first error");
    app.add_option("input", input, "the input file")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? orvanite::exit_success : orvanite::exit_usage;
    }

    std::chrono::system_clock::time_point build_date;
    if (!build_date_from_environment(build_date)) {
        std::fprintf(stderr, "error: SOURCE_DATE_EPOCH is not a number of seconds since 1970\n");
        return orvanite::exit_usage;
    }

    // Made as the outputs' folders are, never through a link on the way.
    if (auto made = orvanite::OwnFolder::make(outdir); !made) {
        orvanite::print_error_chain(std::move(made).error().context("cannot use the output directory " + outdir));
        return orvanite::exit_usage;
    }

    fs::path input_path(input);

    orvanite::OrvaniteHostOptions options;
    options.primary_input = input_path;
    options.outdir = outdir;
    // A format named with a directory is found in that directory first.
    fs::path format_path(format);
    std::string format_name = format;
    if (!ini && format_path.has_parent_path()) {
        options.bundles.push_back(format_path.parent_path());
        format_name = format_path.filename().string();
    }
    for (const auto& b : bundles) options.bundles.emplace_back(b);

    orvanite::OrvaniteHost host(std::move(options));
    auto launcher = host.launcher();

    orvanite::TexEngine engine;
    engine.build_date = build_date;
    engine.initex_mode = ini;
    engine.synctex = synctex;
    engine.halt_on_error = halt_on_error;

    auto outcome = engine.process(launcher, ini ? std::string() : format_name, input_path.filename().string());
    if (!outcome) {
        orvanite::print_error_chain(outcome.error());
        return outcome.error().is<orvanite::EngineAbortedError>() ? exit_aborted : orvanite::exit_failure;
    }
    switch (*outcome) {
    case orvanite::TexOutcome::Spotless:
    case orvanite::TexOutcome::Warnings: return orvanite::exit_success;
    case orvanite::TexOutcome::Errors: return orvanite::exit_failure;
    }
    return orvanite::exit_failure;
}
