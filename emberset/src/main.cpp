// emberset: the resident engine of the live tool. One process per job, the
// driver on descriptor 3: live TeX passes (as many as the driver asks for,
// forking snapshots on request), a compiling TeX run, a BibTeX run, or the
// PDF conversion of an XDV file that grows page by page. Every file comes
// from the driver and every output goes back to it; only the prepared
// format is read directly from EMBERSET_FORMAT, and the font lookup by name
// sees the bundle's fonts in the folder EMBERSET_FONTS names.
#include <malloc.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "channel.hpp"
#include "channel_io.hpp"
#include "orvanite/bibtex.hpp"
#include "orvanite/text.hpp"
#include "orvanite/vuredudi.hpp"
#include "orvanite/xetex.hpp"
#include "orvanite/xetex_layout.h"
#include "stream_pdf.hpp"
#include "orvanite/host_env.hpp"

namespace {

enum class Mode { Live, Compile, Pdf, Bibtex };

// Room for the results a converter line shares (compressed streams,
// ToUnicode maps): a few hundred keystrokes' worth of changed pages
// besides every font, touched only as it fills.
constexpr std::size_t kSharedResultBytes = 48u << 20;

std::chrono::system_clock::time_point build_date() {
    const char* env = std::getenv(orvanite::kSourceDateEpoch);
    auto now = std::chrono::system_clock::now();
    if (!env || !orvanite::is_valid_utf8(env)) return now;
    auto secs = orvanite::parse_source_date_epoch(env);
    if (!secs || *secs > orvanite::kMaxClockSeconds) return now;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
}

int tex_passes(Mode mode, const std::string& file, const std::string& format) {
    emberset::unanswered_writes();
    emberset::before_fork(swiftleaf_before_fork);
    // Every pass loads the format again: its equivalents (tens of megabytes)
    // go into the table the last pass left, whose pages are mapped already
    // and may still be shared with that pass's snapshots.
    swiftleaf_reuse_eqtb(1);
    emberset::Io io(file, format, mode == Mode::Compile);
    emberset::Hooks hooks(io);
    emberset::Told told;
    orvanite::NoopStatusBackend silent;
    orvanite::StatusBackend& status = mode == Mode::Live ? static_cast<orvanite::StatusBackend&>(silent) : told;
    orvanite::TexEngine engine;
    engine.build_date = build_date();
    engine.halt_on_error = mode == Mode::Compile;
    engine.synctex = mode == Mode::Live;
    bool early = false;
    for (;;) {
        swiftleaf_next_pass_early(early ? 1 : 0);
        orvanite::CoreBridgeLauncher launcher(hooks, status);
        auto outcome = engine.process(launcher, "latex.fmt", file);
        // The transcript of a run the system refused memory says nothing
        // of it: the driver is told.
        if (!outcome && orvanite::out_of_memory(outcome.error())) emberset::told(2, outcome.error().full_message());
        auto answer = emberset::end_pass(outcome.has_value(), swiftleaf_pass_carried());
        if (!answer) return 0;
        emberset::clear_known();
        early = *answer;
    }
}

int bibtex(const std::string& file) {
    emberset::Io io(file, "", true);
    emberset::Hooks hooks(io);
    emberset::Told told;
    orvanite::CoreBridgeLauncher launcher(hooks, told);
    orvanite::BibtexEngine engine;
    auto outcome = engine.process(launcher, file);
    if (!outcome) emberset::told(2, "BibTeX failed: " + outcome.error().message());
    else if (*outcome == orvanite::BibtexOutcome::WithWarnings) emberset::told(1, "warnings were issued by BibTeX");
    else if (*outcome == orvanite::BibtexOutcome::WithErrors)
        emberset::told(1, "errors were issued by BibTeX, but were ignored");
    emberset::flush();
    return 0;
}

int pdf(const std::string& file) {
    emberset::Io io(file, "", false);
    emberset::Hooks hooks(io);
    emberset::Told told;
    std::filesystem::path out(file);
    out.replace_extension("pdf");
    std::string out_name = orvanite::from_utf8_lossy(out.string());
    auto done = emberset::stream_pdf(hooks, told, file, out_name);
    if (!done) {
        if (std::getenv("SWIFTLEAF_PDF_LOG")) std::fprintf(stderr, "vuredudi: %s\n", done.error().message().c_str());
        emberset::told(2, "vuredudi failed: " + done.error().message());
    }
    emberset::flush();
    if (emberset::profiling_on()) {
        const auto& p = emberset::io_profile();
        std::fprintf(stderr, "pdf: %u opens %.2f ms, reads %.2f ms\n", p.opens, p.open_ns / 1e6, p.read_ns / 1e6);
    }
    return 0;
}

} // namespace

int emberset_main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: emberset [--compile | --pdf | --bibtex] <file>\n", stderr);
        return 2;
    }
    std::string file = argv[argc - 1];
    Mode mode = Mode::Live;
    if (argc >= 3) {
        std::string_view word = argv[1];
        if (word == "--bibtex") mode = Mode::Bibtex;
        else if (word == "--pdf") mode = Mode::Pdf;
        else if (word == "--compile") mode = Mode::Compile;
    }
    const char* format = std::getenv("EMBERSET_FORMAT");
    if (!format && (mode == Mode::Live || mode == Mode::Compile)) {
        std::fputs("emberset: no Orvanite LaTeX format in its cache (run orvanite once)\n", stderr);
        return 1;
    }
    if (const char* fonts = std::getenv("EMBERSET_FONTS"); fonts && *fonts) ovxl_set_data_fonts(fonts);
    // Snapshots are forked copies that the driver ends with SIGKILL; the
    // system reaps them at once, so none is left waiting as a zombie.
    std::signal(SIGCHLD, SIG_IGN);
    if (mode == Mode::Pdf) {
        // A converter lives for one PDF: giving memory back to the system
        // while it closes its fonts only costs time on the way to the end.
        ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
        ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        // Nor does freeing the font tables one block at a time.
        zlf_vuredudi_leave_memory_at_close(1);
        // Every conversion is a copy of a snapshot of this process and writes
        // the whole PDF again: what one copy worked out, the next one reuses.
        (void)zlf_vuredudi_share_results(kSharedResultBytes);
        // Nor parse the same Type 1 fonts at every close.
        zlf_vuredudi_keep_parsed_fonts(1);
    }
    // A BibTeX run is mostly started while the TeX pass before it goes on,
    // and waits at its greeting until that pass ends: the digest library's
    // set-up (reading its configuration, a millisecond or two), which its
    // first file would pay for, is done before it.
    if (mode == Mode::Bibtex) (void)orvanite::digest::of_bytes({});
    emberset::greet();
    switch (mode) {
    case Mode::Live:
    case Mode::Compile: return tex_passes(mode, file, format);
    case Mode::Bibtex: return bibtex(file);
    case Mode::Pdf: return pdf(file);
    }
    return 0;
}
