// `orvanite -X compile MAIN.tex`: the full compiler. TeX passes with the
// cache's prepared LaTeX format until the files TeX writes for itself stop
// changing (at most five), BibTeX after a pass whenever what it reads has
// changed since it last ran, then the converter. Everything is made in a private work
// directory and moved into the output directory only after success, so a
// failed compile leaves the previous output untouched.
//
//   orvanite -X compile MAIN.tex [--outdir DIR] [--outfmt pdf|xdv]
//            [--keep-intermediates] [--keep-logs] [--print] [-Z search-path=DIR]...
//
// Every bundle file a compile read is copied into the cache's data directory
// afterwards, as a download would leave it: velotype-compile reads only what
// is there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cache.hpp"
#include "host.hpp"
#include "orvanite/bibtex.hpp"
#include "orvanite/bibtex_transcript.hpp"
#include "orvanite/vuredudi.hpp"
#include "orvanite/xetex.hpp"
#include "orvanite/host_env.hpp"
#include "orvanite/staged_file.hpp"
#include "records/auxiliary.hpp"
#include "records/bibtex_inputs.hpp"
#include "records/chapter_files.hpp"
#include "records/compile_passes.hpp"
#include "tex_diagnostics/diagnostics.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxPasses = 5;

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The most of a transcript read to find its first error: a document that
// says a great deal gets its error without its location.
constexpr std::size_t kTranscriptMax = 64 * 1024 * 1024;

// Whether a file holds `text`, read piece by piece: an .aux may be larger
// than what is worth holding in memory.
bool file_holds(const fs::path& path, std::string_view text) {
    std::ifstream in(path, std::ios::binary);
    std::string window;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        window.append(buf, static_cast<std::size_t>(in.gcount()));
        if (window.find(text) != std::string::npos) return true;
        // Keep what could be the start of a match across pieces.
        if (window.size() >= text.size()) window.erase(0, window.size() - text.size() + 1);
    }
    return false;
}

constexpr std::string_view kWorkPrefix = "orvanite-compile-";

// A private directory for one compile, removed when it ends. One that a
// killed compile left behind is removed by a later one.
class WorkDir {
public:
    WorkDir() {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) return;
        orvanite::remove_leftovers(temp, kWorkPrefix);
        std::string tmpl = (temp / orvanite::temp_template(kWorkPrefix)).string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~WorkDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool build_date_from_environment(std::chrono::system_clock::time_point& out) {
    const char* env = std::getenv(orvanite::kSourceDateEpoch);
    if (env == nullptr || *env == '\0') {
        out = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        return true;
    }
    auto secs = orvanite::parse_source_date_epoch(env, orvanite::EpochSyntax::CDecimal);
    if (!secs || *secs > orvanite::kMaxClockSeconds) return false;
    out = std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
    return true;
}

// The TeX passes' reporter. Every pass says the same things, so a pass's
// warnings and errors are held back and shown only for the last pass (or
// the one that failed); notes go out at once. The warning the engine gives
// for every byte of a source that is not UTF-8 is gathered too: an older
// document saved as Latin-1 has one in each accented letter and would bury
// the other messages; the compile shows one warning for them all, naming
// the first place and the count of the pass that had the most.
class TexPassStatus final : public orvanite::StatusBackend {
public:
    explicit TexPassStatus(unsigned verbosity) : held_(verbosity) {}

    void report(orvanite::MessageKind kind, std::string_view message, const orvanite::Error* error) override {
        if (kind == orvanite::MessageKind::Warning && error == nullptr &&
            message.find(kInvalidUtf8) != std::string_view::npos) {
            if (first_invalid_.empty()) {
                // "doc.tex:2: " and then, on a line of its own, the text.
                for (char ch : message)
                    if (ch != '\n') first_invalid_ += ch;
            }
            invalid_in_pass_++;
            return;
        }
        held_.report(kind, message, error);
    }
    void report_error(const orvanite::Error& error) override { held_.report_error(error); }
    void note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) override {
        held_.note_highlighted(before, highlighted, after);
    }
    void dump_error_logs(std::span<const uint8_t> output) override { held_.dump_error_logs(output); }

    // The held errors go unsaid: the caller shows them as the transcript
    // places them.
    void drop_errors() { held_.drop_errors(); }
    // A new pass says again what the one before said.
    void start_pass() {
        count_invalid();
        held_.drop();
    }
    // Shows the last pass's messages, then the one warning for the bytes
    // that are not UTF-8, if there were any.
    void finish() {
        count_invalid();
        held_.release();
        if (first_invalid_.empty()) return;
        while (!first_invalid_.empty() && (first_invalid_.back() == '.' || first_invalid_.back() == ' '))
            first_invalid_.pop_back();
        held_.warning(first_invalid_ + " (" + std::to_string(invalid_most_) + " in all: the source is not UTF-8 text)");
        held_.release();
        first_invalid_.clear();
    }

private:
    void count_invalid() {
        invalid_most_ = std::max(invalid_most_, invalid_in_pass_);
        invalid_in_pass_ = 0;
    }

    static constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 byte or sequence";
    orvanite::HeldStatusBackend held_;
    std::string first_invalid_;
    std::size_t invalid_in_pass_ = 0, invalid_most_ = 0;
};

struct Compile {
    fs::path main;
    fs::path project;
    fs::path outdir;
    std::vector<fs::path> search;
    bool print = false;
    std::chrono::system_clock::time_point build_date;
    const orvanite::OrvaniteCache* cache = nullptr;
    fs::path work;
    std::set<std::string> used; // names of every input read
    // The files the compile read from outside its work directory, and the
    // names it read back from there (files it wrote and read again).
    std::set<orvanite::FileId> sources;
    std::set<std::string> read_back;
    TexPassStatus* tex_status = nullptr;
    // The output directory, when it is not the project's: the chapter .aux
    // files an earlier compile kept there are read back, after what this
    // compile wrote.
    mutable std::optional<records::ChapterReadBack> kept;
    // The databases and styles BibTeX last read, by the digest of what it
    // read (empty for a file read without one).
    std::map<std::string, std::string> bib_read;
    // What the last BibTeX run said: a run again says it again, so only
    // the last one's messages are shown.
    orvanite::HeldStatusBackend* bib_status = nullptr;
    std::vector<std::string> bib_warnings;

    // The places inputs are searched after the work directory's outputs and
    // the project: the -Z search paths, the format's directory, the bundle.
    std::vector<fs::path> bundles() const {
        std::vector<fs::path> b = search;
        b.push_back(cache->bundle().format_file.parent_path());
        b.push_back(cache->source());
        return b;
    }

    orvanite::OrvaniteHostOptions host_options(std::optional<fs::path> primary, fs::path input_dir) const {
        orvanite::OrvaniteHostOptions o;
        o.primary_input = std::move(primary);
        o.input_dir = std::move(input_dir);
        o.outdir = work;
        if (kept) o.read_back = &*kept;
        o.bundles = bundles();
        o.folder_names = [cache = cache](std::string_view name) { return cache->bundle_name(name); };
        o.folder_dir = cache->source();
        o.verbosity = print ? orvanite::PlainStatusBackend::normal_verbosity : 0;
        return o;
    }

    void note_inputs(const orvanite::OrvaniteHost& host) {
        for (const auto& [name, digest] : host.inputs_closed()) used.insert(name);
        for (const auto& r : host.inputs_read()) {
            if (r.from_outdir) read_back.insert(fs::path(r.name).lexically_normal().string());
            else sources.insert(r.file);
        }
    }

    // Whether a file the compile made may replace out/NAME. Not when that is
    // the main file, nor when it is another file the compile read before
    // TeX wrote it: it is one of the document's sources, and a name TeX
    // wrote (through a bug or by design) must not destroy it, even when a
    // later pass read the written text back in its place. What a document
    // writes before anything reads it (a file it makes the way
    // `filecontents` does) was never read from beside it, and is kept.
    // The one exception is what an earlier compile left under the job's own
    // name, such as the .aux or the .bbl, or as an \include'd chapter's
    // .aux: it is read first and rewritten in every compile, and is
    // replaced once a pass has read back the new one.
    // The product replaces whatever it is named after, except the main file.
    bool may_replace(const fs::path& out, const std::string& name, bool product) const {
        auto there = orvanite::entry_id(out / name);
        if (!there) return true;
        if (there == orvanite::entry_id(main)) return false;
        if (!sources.count(*there) || product) return true;
        const std::string stem = main.stem().string(), job = stem + ".";
        bool own = (name.size() > job.size() && name.compare(0, job.size(), job) == 0) ||
                   records::chapter_aux(name, stem);
        return own && read_back.count(name);
    }

    // What the last TeX pass asked of the work directory, read and wrote.
    std::vector<records::PassRead> reads;

    orvanite::Expected<orvanite::TexOutcome> tex_pass() {
        auto opts = host_options(main, project);
        opts.status = tex_status;
        tex_status->start_pass();
        orvanite::OrvaniteHost host(std::move(opts));
        auto launcher = host.launcher();
        orvanite::TexEngine engine;
        engine.build_date = build_date;
        std::optional<orvanite::QuietStdout> quiet;
        if (!print) quiet.emplace();
        auto outcome =
            engine.process(launcher, cache->bundle().format_file.filename().string(), main.filename().string());
        // All of TeX's terminal output is out before anything follows it
        // on standard error, which is not buffered, and it ends its line:
        // TeX can stop inside one (at a prompt, or at an error after text
        // it flushed only in part).
        if (print) orvanite::end_stdout_line();
        note_inputs(host);
        auto normal = [](const std::string& name) { return fs::path(name).lexically_normal().generic_string(); };
        std::map<std::string, orvanite::DigestData> read, wrote;
        for (const auto& [name, digest] : host.inputs_closed())
            if (digest) read.try_emplace(normal(name), *digest);
        for (const auto& [name, digest] : host.outputs_closed()) wrote[normal(name)] = digest;
        const auto& asked = host.asked_outdir();
        reads = records::pass_reads(asked.held, read, wrote, asked.written_first);
        return outcome;
    }

    orvanite::Expected<orvanite::BibtexOutcome> bibtex(const std::string& aux) {
        auto opts = host_options(work / aux, work);
        opts.bundles.insert(opts.bundles.begin(), project);
        bib_status->drop();
        bib_warnings.clear();
        opts.status = bib_status;
        orvanite::OrvaniteHost host(std::move(opts));
        auto launcher = host.launcher();
        orvanite::BibtexEngine engine;
        std::optional<orvanite::QuietStdout> quiet;
        if (!print) quiet.emplace();
        auto outcome = engine.process(launcher, aux);
        if (print) orvanite::end_stdout_line();
        note_inputs(host);
        bib_read = records::bibtex_read_map(host.inputs_closed());
        return outcome;
    }

    // The lines of the .aux files BibTeX would read now.
    std::vector<std::string> bibtex_lines(const std::string& aux) const {
        return records::bibtex_aux_lines(
            aux, [&](const std::string& name) { return orvanite::read_whole_file(work / name, kTranscriptMax); },
            kept ? &*kept : nullptr, project);
    }

    // What BibTeX last read, as it stands now.
    std::map<std::string, std::string> bib_stamps() const {
        return records::bibtex_restamp(bib_read, [&](const std::string& name) -> std::optional<orvanite::DigestData> {
            auto text = orvanite::read_whole_file(work / name, kTranscriptMax);
            if (!text) return std::nullopt;
            return orvanite::digest::of_bytes(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
        });
    }

    orvanite::Expected<void> convert(const std::string& xdv, const std::string& pdf) {
        auto opts = host_options(work / xdv, work);
        opts.bundles.insert(opts.bundles.begin(), project);
        orvanite::OrvaniteHost host(std::move(opts));
        auto launcher = host.launcher();
        orvanite::VuredudiEngine engine;
        engine.build_date = build_date;
        std::optional<orvanite::QuietStdout> quiet;
        if (!print) quiet.emplace();
        auto done = engine.process(launcher, xdv, pdf);
        if (print) orvanite::end_stdout_line();
        note_inputs(host);
        return done;
    }
};

int fail(const orvanite::Error& e) {
    orvanite::print_error_chain(e);
    return orvanite::exit_failure;
}

} // namespace

int orvanite_cmd_compile(int argc, char** argv) {
    CLI::App app{"Compile a LaTeX project to PDF (or XDV)", "orvanite -X compile"};
    std::string input, outdir, outfmt = "pdf";
    bool keep_intermediates = false, keep_logs = false, print = false;
    std::vector<std::string> zopts;
    app.add_option("input", input, "the main .tex file")->required();
    app.add_option("--outdir", outdir, "where the results go (default: the main file's directory)");
    app.add_option("--outfmt", outfmt, "pdf or xdv")->check(CLI::IsMember({"pdf", "xdv"}));
    app.add_flag("--keep-intermediates", keep_intermediates, "also keep .aux, .bbl, .toc and the like");
    app.add_flag("--keep-logs", keep_logs, "also keep the .log and .blg transcripts");
    app.add_flag("--print", print, "show the engines' terminal output");
    app.add_option("-Z", zopts, "search-path=DIR: another directory to search for inputs")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? orvanite::exit_success : orvanite::exit_usage;
    }

    Compile c;
    c.print = print;
    for (const auto& z : zopts) {
        if (z.rfind("search-path=", 0) != 0) {
            std::fprintf(stderr, "error: unknown -Z option `%s` (known: search-path=DIR)\n", z.c_str());
            return orvanite::exit_usage;
        }
        c.search.push_back(fs::absolute(z.substr(12)));
    }
    if (!build_date_from_environment(c.build_date)) {
        std::fprintf(stderr, "error: SOURCE_DATE_EPOCH is not a number of seconds since 1970\n");
        return orvanite::exit_usage;
    }

    std::error_code ec;
    c.main = fs::absolute(input);
    if (!fs::is_regular_file(c.main, ec))
        return fail(orvanite::Error::io(orvanite::IoKind::NotFound, "cannot find the main file `" + input + "`"));
    if (auto refusal = orvanite::main_file_name_refusal(input)) return fail(orvanite::Error::msg(*refusal));
    // A main file that is not UTF-8 (an older document saved as Latin-1) is
    // read by TeX's own rules: each byte that does not fit is read as U+FFFD
    // with a warning, which the passes' reporter gathers into one.
    if (!orvanite::try_open_file(c.main).is_ok())
        return fail(orvanite::Error::msg("cannot read the main file `" + input + "`"));
    c.project = c.main.parent_path();
    fs::path out = outdir.empty() ? c.project : fs::absolute(outdir);
    // Made as the outputs' folders are, never through a link on the way.
    if (auto made = orvanite::OwnFolder::make(out); !made)
        return fail(std::move(made).error().context("cannot use the output directory `" + out.string() + "`"));
    if (std::error_code same; !fs::equivalent(out, c.project, same)) c.kept.emplace(out, c.main.stem().string());

    orvanite::PlainStatusBackend status;
    auto cache = orvanite::OrvaniteCache::prepare(true, status);
    if (!cache) return fail(cache.error().context("cannot prepare the support bundle"));
    c.cache = &*cache;
    // Whatever the compile ends in, the bundle files it read are in the
    // cache afterwards: a document that failed is compiled by
    // velotype-compile next time, which then meets the error that stopped
    // it rather than a file missing from the cache.
    struct FetchUsed {
        const Compile& c;
        const orvanite::OrvaniteCache& cache;
        ~FetchUsed() {
            for (const auto& name : c.used)
                if (cache.lists(name)) (void)cache.fetch(name);
        }
    } fetch_used{c, *cache};
    WorkDir work;
    if (work.path().empty()) return fail(orvanite::Error::msg("cannot create a work directory"));
    c.work = work.path();
    TexPassStatus tex_status(c.print ? orvanite::PlainStatusBackend::normal_verbosity : 0);
    c.tex_status = &tex_status;
    orvanite::HeldStatusBackend bib_status(c.print ? orvanite::PlainStatusBackend::normal_verbosity : 0);
    c.bib_status = &bib_status;
    // BibTeX's messages come before the last TeX pass's, as they came.
    auto finish_messages = [&] {
        bib_status.release();
        for (const auto& w : c.bib_warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
        c.bib_warnings.clear();
        tex_status.finish();
    };

    const std::string stem = c.main.stem().string();
    // A kept file as the user can find it: under the output directory as
    // they named it (or the main file's directory).
    const fs::path shown_out = outdir.empty() ? fs::path(input).parent_path() : fs::path(outdir);
    auto shown = [&](const std::string& name) { return (shown_out / name).string(); };
    // A file TeX wrote that is not kept, for the reason `may_replace` gives.
    auto refuse = [&](const std::string& name) {
        std::fprintf(stderr, "warning: `%s` is not kept: TeX wrote it, and it would replace a file this compile read\n",
                     shown(name).c_str());
    };
    // A failed compile keeps the transcripts it has in the output directory,
    // so that the messages that point at them can be followed. Gives whether
    // `name` is there now.
    auto keep_transcripts = [&](const std::string& name) {
        bool kept = false;
        for (const auto& t : {stem + ".log", stem + ".blg"}) {
            std::error_code missing;
            if (!fs::is_regular_file(c.work / t, missing)) continue;
            if (!c.may_replace(out, t, false)) {
                refuse(t);
                continue;
            }
            bool ok = orvanite::copy_atomically(c.work / t, out / t).has_value();
            if (t == name) kept = ok;
        }
        return kept;
    };
    std::optional<uint64_t> bib_last;
    bool format_rebuilt = false;
    for (int pass = 1;; pass++) {
        auto outcome = c.tex_pass();
        // A format the engine could not load (damaged or truncated) is
        // rebuilt once rather than trusted.
        bool format_trouble = !outcome && (outcome.error().full_message().find("format") != std::string::npos ||
                                           outcome.error().full_message().find(".fmt") != std::string::npos);
        if (format_trouble && !format_rebuilt) {
            format_rebuilt = true;
            if (auto r = cache->rebuild_format(); !r) return fail(r.error());
            pass--;
            continue;
        }
        if (!outcome || *outcome == orvanite::TexOutcome::Errors) {
            auto log = orvanite::read_whole_file(c.work / (stem + ".log"), kTranscriptMax);
            auto main_text = orvanite::read_whole_file(c.main, kTranscriptMax);
            std::vector<std::string> errors;
            if (log)
                errors = tex_diagnostics::placed_errors(*log, c.main.filename().string(),
                                                        main_text ? *main_text : std::string(),
                                                        [&c](std::string_view f) {
                                                            return tex_diagnostics::project_source(c.project, f,
                                                                                                   kTranscriptMax);
                                                        });
            // Each error once, placed as the transcript shows it: the
            // engine's own reports of the same errors are not repeated.
            if (!errors.empty()) tex_status.drop_errors();
            finish_messages();
            for (const auto& e : errors) std::fprintf(stderr, "error: %s\n", e.c_str());
            bool kept = keep_transcripts(stem + ".log");
            // The engine's own reason (a prompt it could not put to the
            // terminal) is said of the error it stopped on.
            if (!outcome && !errors.empty()) std::fprintf(stderr, "error: TeX stopped there: %s\n", outcome.error().full_message().c_str());
            else if (!outcome) orvanite::print_error_chain(outcome.error());
            if (kept) std::fprintf(stderr, "error: TeX reported errors; see %s\n", shown(stem + ".log").c_str());
            else if (outcome) std::fprintf(stderr, "error: TeX reported errors\n");
            return orvanite::exit_failure;
        }
        // A citation of an entry set names its members only in the pass
        // after BibTeX's first run: BibTeX runs again whenever what it
        // reads has changed since it last ran.
        std::vector<std::string> bib_lines = c.bibtex_lines(stem + ".aux");
        records::BibtexState bib_state;
        bib_state.names_database = file_holds(c.work / (stem + ".aux"), "\\bibdata");
        bib_state.last = bib_last;
        bib_state.now = records::bibtex_key(bib_lines, c.bib_stamps());
        records::CompilePass facts;
        facts.passes = pass;
        facts.max_passes = kMaxPasses;
        facts.bibtex_due = records::bibtex_step(bib_state) == records::BibtexStep::Run;
        facts.reads = std::move(c.reads);
        if (records::after_compile_pass(facts) == records::CompileStep::Bibtex) {
            auto bib = c.bibtex(stem + ".aux");
            bib_last = records::bibtex_key(bib_lines, c.bib_read);
            if (!bib) {
                finish_messages();
                orvanite::print_error_chain(bib.error().context("BibTeX failed"));
                if (keep_transcripts(stem + ".blg"))
                    std::fprintf(stderr, "error: see %s\n", shown(stem + ".blg").c_str());
                return orvanite::exit_failure;
            }
            // BibTeX skips what it cannot read (a malformed database
            // entry, say) and still writes the bibliography: the
            // compile goes on with it, and shows what was skipped.
            // Without any database it writes an empty one; a project
            // that carries its .bbl and not its .bib (as a paper sent
            // to a journal does) is typeset with the .bbl it has, and
            // that file is neither replaced nor copied.
            if (*bib == orvanite::BibtexOutcome::WithErrors) {
                auto blg = orvanite::read_whole_file(c.work / (stem + ".blg"), kTranscriptMax);
                const std::string bbl = stem + ".bbl";
                std::error_code missing;
                auto choice = orvanite::choose_bibliography(blg ? *blg : std::string(), bbl,
                                                            fs::is_regular_file(c.project / bbl, missing));
                if (choice.keep_project_bbl) fs::remove(c.work / bbl, missing);
                c.bib_warnings = choice.warnings;
                if (choice.skipped)
                    c.bib_warnings.push_back(
                        std::string("BibTeX reported errors; the bibliography leaves out what it skipped") +
                        (keep_logs ? "; see " + shown(stem + ".blg") : ""));
            }
            facts.bibtex_ran = true;
        }
        // Past the last pass the compile goes on with what it has, as
        // LaTeX's own runs would.
        if (records::after_compile_pass(facts) != records::CompileStep::Rerun) break;
    }

    finish_messages();

    // TeX ends without error and without an XDV when the document shipped
    // out no page: there is nothing to convert or to give.
    if (std::error_code none; !fs::is_regular_file(c.work / (stem + ".xdv"), none)) {
        auto log = orvanite::read_whole_file(c.work / (stem + ".log"), kTranscriptMax);
        std::string why = log && log->find(orvanite::kTexNoPages) != std::string::npos
                              ? std::string(orvanite::kNoPagesError)
                              : "TeX wrote no " + stem + ".xdv";
        std::fprintf(stderr, "error: %s\n", why.c_str());
        if (keep_transcripts(stem + ".log")) std::fprintf(stderr, "error: see %s\n", shown(stem + ".log").c_str());
        return orvanite::exit_failure;
    }

    const std::string product = stem + "." + outfmt;
    if (outfmt == "pdf") {
        auto done = c.convert(stem + ".xdv", product);
        if (!done) {
            (void)keep_transcripts("");
            return fail(done.error().context("converting to PDF failed"));
        }
    }

    std::vector<std::string> deliver = {product};
    for (auto& entry : fs::directory_iterator(c.work, ec)) {
        std::string name = entry.path().filename().string();
        if (name == product || !entry.is_regular_file()) continue;
        bool is_log = ends_with(name, ".log") || ends_with(name, ".blg");
        bool is_other_product = ends_with(name, ".xdv") || ends_with(name, ".pdf");
        if ((is_log && keep_logs) || (!is_log && !is_other_product && keep_intermediates)) deliver.push_back(name);
    }
    // The .aux of a chapter in a folder (\include{chap/one}) is kept under
    // that folder, where the next compile reads it back; only a chapter's,
    // one the main .aux reads: any other file TeX wrote in a folder is not
    // the document's to keep.
    if (keep_intermediates) {
        auto main_aux = orvanite::read_whole_file(c.work / (stem + ".aux"), kTranscriptMax);
        for (auto it = fs::recursive_directory_iterator(c.work, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().lexically_relative(c.work).generic_string();
            if (it.depth() > 0 && it->is_regular_file() && main_aux &&
                records::reads_chapter_aux(*main_aux, name, stem))
                deliver.push_back(name);
        }
    }
    // Temporaries of earlier compiles that were killed while they delivered.
    orvanite::remove_staged_leftovers(out);
    orvanite::OutputFolders folders(shown_out);
    for (const auto& name : deliver) {
        if (!c.may_replace(out, name, name == product)) {
            if (name == product)
                return fail(orvanite::Error::msg("the result `" + shown(name) + "` would replace the main file"));
            refuse(name);
            continue;
        }
        // Into a folder of the output directory only through one that is
        // its own: a link or a file in the way costs the chapter's .aux
        // (the next \includeonly compile numbers that chapter afresh), not
        // the compile. The folder is reached by the name the user gave, so
        // that the warning names it so.
        auto delivery = folders.stage(name);
        if (!delivery) return fail(delivery.error());
        if (!delivery->file) {
            std::fprintf(stderr, "warning: %s\n", delivery->not_kept.c_str());
            continue;
        }
        auto& staged = delivery->file;
        if (auto r = staged->copy_from(c.work / name); !r) return fail(r.error());
        if (auto r = staged->place(); !r) return fail(r.error());
    }
    return orvanite::exit_success;
}
