// velotype-compile: one process compiles a LaTeX project to PDF. TeX passes,
// BibTeX and the converter run in this process over in-memory outputs; the
// output directory is written once, after success. A saved state file lets
// an unchanged project compile in one pass. Whatever it does not handle, it
// hands to the outside Orvanite compiler by replacing its own process; a
// single pass from a saved state that does not reproduce the saved record
// retries as a fresh instance of itself with --clean.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "inputs.hpp"
#include "messages.hpp"
#include "orvanite/bibtex.hpp"
#include "orvanite/bibtex_transcript.hpp"
#include "orvanite/vuredudi.hpp"
#include "orvanite/xetex.hpp"
#include "orvanite/xetex_layout.h"
#include "outputs.hpp"
#include "publish.hpp"
#include "references.hpp"
#include "records/bibtex_inputs.hpp"
#include "records/chapter_files.hpp"
#include "records/compile_passes.hpp"
#include "records/structural.hpp"
#include "records/bundle.hpp"
#include "orvanite/host_env.hpp"
#include "tex_diagnostics/diagnostics.hpp"

namespace fs = std::filesystem;
using orvanite::Error;

namespace {

constexpr int kMaxPasses = 5;
// The longest main file read whole for its key: a longer one is not a
// document this program keeps in memory, and goes to the outside compiler.
constexpr std::size_t kMainMax = 256 * 1024 * 1024;

struct Compile {
    fs::path input;
    fs::path outdir;
    std::optional<fs::path> state;
    bool clean = false;
    bool log_records = false;
    std::string orvanite; // empty: default_orvanite()
};

// Done: the PDF is made. Fails: the document itself gives no PDF, and the
// outside compiler would fail the same way. FallBack and Retry hand over.
enum class Ending { Done, Fails, FallBack, Retry };

struct Attempt {
    Ending ending = Ending::FallBack;
    // Why the attempt hands over (for the note that says so) or fails.
    std::string reason;
    std::optional<records::Auxiliary> record;
    velotype::Messages messages;
    std::vector<uint8_t> pdf;
};

int report_and_exit(const Error& e) {
    orvanite::PlainStatusBackend plain;
    plain.report_error(e);
    return 1;
}

// SOURCE_DATE_EPOCH: unset (or not text) means now; otherwise an optional
// "+" and decimal digits within range, or the compile falls back.
std::optional<std::chrono::system_clock::time_point> build_date() {
    const char* env = std::getenv(orvanite::kSourceDateEpoch);
    if (env == nullptr || !records::valid_utf8(env))
        return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    auto secs = orvanite::parse_source_date_epoch(env);
    // The time type counts nanoseconds in 64 bits.
    if (!secs || *secs > orvanite::kMaxClockSeconds) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
}

// The reason a TeX pass is not usable, for the hand-over note: its first
// error, or what else went wrong.
std::string unusable_pass(const orvanite::Expected<orvanite::TexOutcome>& outcome, const velotype::Messages& messages,
                          const velotype::Cache& cache, const std::string& xdv_name, const std::optional<std::string>& log_error) {
    if (cache.failed()) return "`" + cache.failed_name() + "` is not in the support-file cache yet";
    // The error of the transcript, read as the outside compiler and the
    // live preview read it, names what TeX stopped on with its place (a
    // package that does not exist, with the line that loads it); the
    // engine's own reason says only that it could not ask for another name.
    auto reported = messages.first_error();
    if (reported) return "TeX reported an error: " + (log_error ? *log_error : *reported);
    if (log_error)
        return "TeX stopped on an error: " + *log_error + (outcome ? "" : " (" + outcome.error().full_message() + ")");
    if (!outcome) return "TeX stopped: " + outcome.error().full_message();
    if (*outcome == orvanite::TexOutcome::Errors) return "TeX reported errors";
    return "TeX wrote no " + xdv_name;
}

// The first error of a pass, placed where it began.
std::optional<std::string> log_error(const velotype::Outputs& outputs, const std::string& stem,
                                     const std::string& main_name, std::string_view main_text, const fs::path& project) {
    // A run that TeX ended at a prompt leaves its transcript unfinished;
    // what it printed on the terminal says the same.
    std::string_view log = outputs.held_terminal();
    if (auto g = outputs.generated().find(stem + ".log"); g != outputs.generated().end() && !g->second.data.empty())
        log = {reinterpret_cast<const char*>(g->second.data.data()), g->second.data.size()};
    return tex_diagnostics::first_error(log, main_name, main_text, [&project](std::string_view shown) {
        return tex_diagnostics::project_source(project, shown, kMainMax);
    });
}

// Why a BibTeX run that reported errors hands the compile over.
std::string bibtex_errors_reason(const velotype::Outputs& outputs, const fs::path& project, const std::string& stem) {
    std::string_view blg;
    if (auto g = outputs.generated().find(stem + ".blg"); g != outputs.generated().end())
        blg = {reinterpret_cast<const char*>(g->second.data.data()), g->second.data.size()};
    std::error_code ec;
    auto choice = orvanite::choose_bibliography(blg, stem + ".bbl", fs::is_regular_file(project / (stem + ".bbl"), ec));
    if (choice.warnings.empty()) return "BibTeX reported errors";
    return "BibTeX reported errors: " + choice.warnings.front();
}

Attempt run_attempt(const Compile& c, velotype::Cache& cache) {
    Attempt attempt;
    auto fall_back = [&attempt](std::string reason) -> Attempt& {
        attempt.reason = std::move(reason);
        return attempt;
    };
    // The outside compiler would run under the same limit: the compile
    // ends here, saying why.
    auto out_of_memory = [&attempt](const Error& e) -> Attempt& {
        attempt.ending = Ending::Fails;
        attempt.reason = e.full_message();
        return attempt;
    };
    // The name is UTF-8 (main() refused it otherwise).
    std::string input_name = c.input.filename().string();
    std::string stem = c.input.stem().string();
    if (input_name.empty() || stem.empty()) return fall_back("the main file has no name of its own");
    const std::string aux_name = stem + ".aux", xdv_name = stem + ".xdv", pdf_name = stem + ".pdf";
    auto date = build_date();
    if (!date) return fall_back("SOURCE_DATE_EPOCH is not a number of seconds");
    fs::path project = c.input.parent_path();
    velotype::Project project_layer(project.empty() ? fs::path(".") : project);
    auto main_text = orvanite::read_whole_file(c.input, kMainMax);
    if (!main_text) return fall_back("cannot read " + c.input.string() + ", or it is longer than 256 MiB");
    fs::path project_dir = project.empty() ? fs::path(".") : project;
    records::InputKey source = records::InputKey::main(*main_text, project_dir);

    std::optional<records::Auxiliary> saved;
    if (c.state && !c.clean) {
        saved = velotype::References::load(*c.state, c.input, cache.digest());
        auto exists = [&](const std::string& name) {
            std::error_code ec;
            return fs::is_regular_file(project_dir / name, ec);
        };
        auto tex_key = [&](const std::string& name) -> std::optional<uint64_t> {
            auto k = velotype::chapter(project_dir, name, std::nullopt);
            if (!k || k->kind() != records::InputKey::Kind::File) return std::nullopt;
            return k->value();
        };
        if (saved && !saved->matches(source, exists, tex_key)) saved.reset();
    }
    const bool from_state = saved.has_value();
    if (from_state) cache.dependencies() = saved->misses();
    else swiftleaf_reuse_eqtb(1);
    struct ReleaseEqtb {
        bool fresh;
        ~ReleaseEqtb() {
            if (fresh) swiftleaf_reuse_eqtb(0);
        }
    } release{!from_state};

    velotype::Outputs outputs(saved);
    records::ChapterReadBack kept(c.outdir, stem);
    velotype::Messages last_pass;
    // What BibTeX read when it last ran: the key of its inputs, and each
    // database and style by the digest of what it read.
    std::optional<uint64_t> bib_last;
    std::map<std::string, std::string> bib_read;
    // What the last BibTeX run said: a run again says it again.
    velotype::Messages bib_messages;
    for (int pass = 0;; pass++) {
        orvanite::FilesystemPrimaryInputIo primary(c.input);
        velotype::Driver driver({&primary, &outputs, &kept, &project_layer, &cache});
        velotype::Messages pass_messages;
        outputs.start_pass();
        velotype::Messages::note_now(pass == 0 ? "Running TeX ..." : "Rerunning TeX because references changed ...");
        orvanite::TexEngine engine;
        engine.build_date = *date;
        engine.halt_on_error = true;
        orvanite::CoreBridgeLauncher launcher(driver, pass_messages);
        auto outcome = engine.process(launcher, "latex", input_name);
        if (outcome && *outcome != orvanite::TexOutcome::Errors && !cache.failed() && !driver.outputs.count(xdv_name) &&
            outputs.says(stem + ".log", orvanite::kTexNoPages)) {
            outputs.release_terminal();
            attempt.messages.append(pass_messages);
            attempt.ending = Ending::Fails;
            attempt.reason = std::string(orvanite::kNoPagesError);
            return attempt;
        }
        if (!outcome && orvanite::out_of_memory(outcome.error())) return out_of_memory(outcome.error());
        if (!outcome || *outcome == orvanite::TexOutcome::Errors || cache.failed() || !driver.outputs.count(xdv_name))
            return fall_back(unusable_pass(outcome, pass_messages, cache, xdv_name,
                                           log_error(outputs, stem, input_name, *main_text, project_dir)));
        outputs.release_terminal();

        // A citation of an entry set names its members only in the pass
        // after BibTeX's first run: BibTeX runs again whenever what it
        // reads has changed since it last ran.
        auto own_text = [&outputs](const std::string& name) -> std::optional<std::string> {
            auto g = outputs.generated().find(name);
            if (g == outputs.generated().end()) return std::nullopt;
            return std::string(g->second.data.begin(), g->second.data.end());
        };
        auto own_digest = [&outputs](const std::string& name) -> std::optional<orvanite::DigestData> {
            auto g = outputs.generated().find(name);
            if (g == outputs.generated().end()) return std::nullopt;
            return orvanite::digest::of_bytes(g->second.data);
        };
        std::vector<std::string> bib_lines = records::bibtex_aux_lines(aux_name, own_text, &kept, project_dir);
        records::BibtexState bib_state;
        bib_state.names_database = outputs.needs_bibtex(aux_name);
        bib_state.last = bib_last;
        bib_state.now = records::bibtex_key(bib_lines, records::bibtex_restamp(bib_read, own_digest));
        records::CompilePass facts;
        facts.passes = pass + 1;
        facts.max_passes = kMaxPasses;
        facts.bibtex_due = records::bibtex_step(bib_state) == records::BibtexStep::Run;
        facts.from_saved_state = from_state;
        facts.reads = outputs.take_reads(driver.inputs, driver.outputs);
        if (records::after_compile_pass(facts) == records::CompileStep::Bibtex) {
            velotype::Messages::note_now("Running BibTeX on " + aux_name + " ...");
            velotype::Driver bib_driver({&outputs, &kept, &project_layer, &cache});
            bib_messages = velotype::Messages();
            orvanite::CoreBridgeLauncher bib_launcher(bib_driver, bib_messages);
            orvanite::BibtexEngine bibtex;
            bibtex.crossref_threshold = 2;
            bibtex.verbose = false;
            // The bibliography is held here until the compile is done.
            bibtex.limits.output = kMainMax;
            auto bib = bibtex.process(bib_launcher, aux_name);
            if (!bib && orvanite::out_of_memory(bib.error())) return out_of_memory(bib.error());
            if (cache.failed()) return fall_back("`" + cache.failed_name() + "` is not in the support-file cache yet");
            if (!bib) return fall_back("BibTeX stopped: " + bib.error().full_message());
            // The outside compiler shows what BibTeX skipped with its place,
            // and chooses the bibliography as every compiler does; the note
            // says the first reason.
            if (*bib == orvanite::BibtexOutcome::WithErrors)
                return fall_back(bibtex_errors_reason(outputs, project_dir, stem));
            outputs.release_terminal();
            if (*bib == orvanite::BibtexOutcome::WithWarnings)
                velotype::Messages::note_now("warnings were issued by BibTeX.");
            for (const auto& [name, digest] : bib_driver.outputs) driver.outputs[name] = digest;
            bib_read = records::bibtex_read_map({bib_driver.inputs.begin(), bib_driver.inputs.end()});
            bib_last = records::bibtex_key(bib_lines, bib_read);
            facts.bibtex_ran = true;
        }

        outputs.drop_generated(driver.inputs);
        for (const auto& [name, digest] : driver.inputs)
            records::InputKey::record(velotype::project_key(project_dir, name, digest), cache.dependencies(), name);
        auto record = outputs.auxiliary(c.input, xdv_name, source, cache.dependencies());
        if (!record) return fall_back("the files TeX wrote cannot be kept in a record");
        facts.reproduces_saved = from_state && *record == *saved;
        switch (records::after_compile_pass(facts)) {
        case records::CompileStep::Rerun: continue;
        case records::CompileStep::TooMany: return fall_back("references still changed after five TeX passes");
        case records::CompileStep::Retry:
            attempt.ending = Ending::Retry;
            return fall_back("the project no longer matches the saved state");
        case records::CompileStep::Bibtex: // asked for above, and run
        case records::CompileStep::Done: break;
        }
        attempt.record = std::move(record);
        last_pass = std::move(pass_messages);
        break;
    }
    if (!from_state) {
        swiftleaf_reuse_eqtb(0);
        release.fresh = false;
    }
    attempt.messages.append(bib_messages);
    attempt.messages.append(last_pass);

    velotype::Messages::note_now("Running vuredudi ...");
    velotype::Driver pdf_driver({&outputs, &project_layer, &cache});
    orvanite::CoreBridgeLauncher pdf_launcher(pdf_driver, attempt.messages);
    orvanite::VuredudiEngine converter;
    converter.build_date = *date;
    auto converted = converter.process(pdf_launcher, xdv_name, pdf_name);
    if (!converted && orvanite::out_of_memory(converted.error())) return out_of_memory(converted.error());
    if (cache.failed()) return fall_back("`" + cache.failed_name() + "` is not in the support-file cache yet");
    if (!converted) return fall_back("the converter stopped: " + converted.error().full_message());
    auto pdf = outputs.take(pdf_name);
    if (!pdf || pdf->empty()) return fall_back("the converter wrote no PDF");
    outputs.release_terminal();
    attempt.pdf = std::move(*pdf);
    attempt.ending = Ending::Done;
    return attempt;
}

int finish_done(const Compile& c, const velotype::Cache& cache, Attempt& a) {
    std::vector<velotype::OutputFile> files;
    for (const auto& [name, text] : a.record->files)
        if (!text.empty()) files.push_back({name, text});
    files.push_back({fs::path(c.input.filename()).replace_extension("pdf").string(),
                     std::string_view(reinterpret_cast<const char*>(a.pdf.data()), a.pdf.size())});
    auto published = velotype::publish(c.outdir, files);
    if (!published) return report_and_exit(published.error());
    for (const auto& w : *published) a.messages.warning(w);
    const std::string& msgs = a.messages.buffer();
    if (!msgs.empty() && std::fwrite(msgs.data(), 1, msgs.size(), stderr) != msgs.size())
        return report_and_exit(Error::msg("cannot write the run messages"));
    std::fflush(stderr);
    if (c.state) (void)velotype::References::save(*c.state, cache.digest(), *a.record);
    return 0;
}

std::string self_path() { return records::bundle::running_program().string(); }

// Without --orvanite, the compiler `swiftleaf` would run too: the setting,
// then this installation's (beside this program or in the build tree), then
// the search path.
std::string default_orvanite() {
    return records::bundle::find_orvanite(records::bundle::running_program()).string();
}

// Says once why the compile goes on elsewhere; the abandoned attempt's own
// terminal output and messages are dropped. With --log-records the note
// follows the separator, so it opens the log of the attempt it announces.
int hand_over(const Compile& c, Ending ending, const std::string& reason, bool separator, int argc, char** argv) {
    if (separator && c.log_records) {
        std::fflush(stdout);
        if (std::fputc(0, stdout) == EOF || std::fflush(stdout) != 0)
            return report_and_exit(Error::msg("cannot write the attempt separator"));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<std::string> args;
    std::string program;
    if (ending == Ending::FallBack) {
        if (c.state) {
            std::error_code ec;
            fs::remove(*c.state, ec);
        }
        program = c.orvanite.empty() ? default_orvanite() : c.orvanite;
        velotype::Messages::note_now("handing the compile to " + fs::path(program).filename().string() + ": " + reason);
        args = {program,          "-X", "compile", c.input.string(), "--print", "--keep-intermediates", "--outdir",
                c.outdir.string()};
    } else {
        program = self_path();
        if (program.empty()) return report_and_exit(Error::msg("cannot determine this program's own path"));
        velotype::Messages::note_now("compiling again without the saved state: " + reason);
        args.push_back(program);
        for (int i = 1; i < argc; i++) args.push_back(argv[i]);
        args.push_back("--clean");
    }
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execvp(program.c_str(), cargs.data());
    int err = errno;
    return report_and_exit(Error::from_errno(err).context("cannot run `" + program + "`"));
}

} // namespace

static int compile_main(int argc, char** argv) {
    Compile c;
    CLI::App app{"Compile a LaTeX project to PDF", "velotype-compile"};
    std::string input, outdir, state;
    app.add_option("INPUT", input, "the main .tex file")->required();
    app.add_option("--outdir", outdir, "directory that receives the PDF and the kept intermediate files")
        ->option_text("OUTDIR")
        ->required();
    app.add_option("--state", state, "state file that lets an unchanged project compile in one pass")
        ->option_text("STATE");
    app.add_flag("--clean", c.clean, "ignore and delete the state file");
    app.add_flag("--log-records", c.log_records,
                 "Separate attempts on stdout with NUL so a caller can keep a bounded log of the current attempt "
                 "even when this one retries");
    app.add_option("--orvanite", c.orvanite,
                   "the outside compiler to hand over to (default: $VELOTYPE_ORVANITE_BIN, else the orvanite beside "
                   "this program or in its build tree, else on the search path)")
        ->option_text("ORVANITE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    c.input = input;
    c.outdir = outdir;
    if (!state.empty()) c.state = fs::path(state);

    std::error_code ec;
    if (!fs::is_directory(c.outdir, ec)) return report_and_exit(Error::msg("Missing output directory"));
    if (auto refusal = orvanite::main_file_name_refusal(c.input)) return report_and_exit(Error::msg(*refusal));
    if (c.clean && c.state) fs::remove(*c.state, ec);

    auto cache = velotype::Cache::open();
    if (!cache && orvanite::out_of_memory(cache.error())) return report_and_exit(cache.error());
    if (!cache) return hand_over(c, Ending::FallBack, cache.error().full_message(), false, argc, argv);
    ovxl_set_data_fonts(cache->fonts_dir().c_str());
    Attempt a = run_attempt(c, *cache);
    if (a.ending == Ending::Done) return finish_done(c, *cache, a);
    if (a.ending == Ending::Fails) {
        const std::string& msgs = a.messages.buffer();
        std::fwrite(msgs.data(), 1, msgs.size(), stderr);
        if (c.state) fs::remove(*c.state, ec);
        return report_and_exit(Error::msg(a.reason));
    }
    return hand_over(c, a.ending, a.reason, true, argc, argv);
}

int main(int argc, char** argv) {
    // An allocation the system refuses outside the engines' runs (which
    // end on it with an error of their own) ends the compile with the
    // same words.
    try {
        return compile_main(argc, argv);
    } catch (const std::bad_alloc&) {
        return report_and_exit(orvanite::out_of_memory_error());
    }
}
