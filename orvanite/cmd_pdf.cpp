// `orvanite -X pdf [--bundle DIR]... [-o OUT.pdf] [--paper NAME] IN.xdv`:
// one XDV-to-PDF conversion. Files the XDV names (images, PDF pages, fonts)
// are found in the XDV file's directory, then in each bundle directory. The
// output defaults to the input's name with ".pdf", beside the input.
// SOURCE_DATE_EPOCH, when set, is the build date (for reproducible output).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host.hpp"
#include "orvanite/vuredudi.hpp"
#include "orvanite/host_env.hpp"

namespace fs = std::filesystem;

namespace {

// SOURCE_DATE_EPOCH as whole seconds: unset gives nothing, anything but a
// complete non-negative decimal number is an error.
orvanite::Expected<std::optional<long long>> source_date_epoch() {
    const char* text = std::getenv(orvanite::kSourceDateEpoch);
    if (!text) return std::optional<long long>{};
    auto value = orvanite::parse_source_date_epoch(text, orvanite::EpochSyntax::CDecimal);
    if (!value) return orvanite::Error::msg(std::string("invalid SOURCE_DATE_EPOCH: \"") + text + "\"");
    return std::optional<long long>{*value};
}

} // namespace

int orvanite_cmd_pdf(int argc, char** argv) {
    CLI::App app{"Convert an XDV file to PDF", "orvanite -X pdf"};
    std::string input;
    std::string output;
    std::string paper = "letter";
    std::vector<std::string> bundles;
    app.add_option("input", input, "the XDV (or DVI) file")->required();
    app.add_option("-o,--output", output, "the PDF file to write (default: IN with .pdf)");
    app.add_option("--paper", paper, "paper name (letter, a4, ...) or WIDTH,HEIGHT")->capture_default_str();
    app.add_option("--bundle", bundles, "a directory searched for the files the XDV file names");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? orvanite::exit_success : orvanite::exit_usage;
    }

    fs::path in_path(input);
    fs::path out_path = output.empty() ? fs::path(in_path).replace_extension(".pdf") : fs::path(output);
    if (!out_path.has_filename()) {
        std::fprintf(stderr, "error: the output must name a file: %s\n", out_path.c_str());
        return orvanite::exit_usage;
    }

    orvanite::OrvaniteHostOptions options;
    options.primary_input = in_path;
    for (const auto& b : bundles) options.bundles.emplace_back(b);
    options.outdir = out_path.has_parent_path() ? out_path.parent_path() : fs::path(".");
    // A conversion that fails leaves no PDF behind, and no damaged one in
    // place of an earlier good one.
    options.replace_outputs_on_close = true;
    orvanite::OrvaniteHost host(std::move(options));

    auto epoch = source_date_epoch();
    if (!epoch) return host.exit_code(orvanite::Expected<void>(epoch.error()));

    orvanite::VuredudiEngine engine;
    engine.paper_spec = paper;
    engine.build_date = epoch->has_value()
                            ? std::chrono::system_clock::time_point(std::chrono::seconds(**epoch))
                            : std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    auto launcher = host.launcher();
    auto result = engine.process(launcher, in_path.filename().string(), out_path.filename().string());
    return host.exit_code(result);
}
