// The `live` and `suite` commands: benchmarks and correctness probes in one.
// Both compile a document with the outside compiler (the reference) and in a
// live session, replay keystrokes, time each until its PDF exists, and
// compare the live pages with the reference's glyph by glyph. Timings cover
// only applying a text and converting its pages; every reference compile of
// a suite document runs before its first timed keystroke.
#include "swiftleaf/service/commands.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "swiftleaf/service/edits.hpp"
#include "swiftleaf/live/paper.hpp"
#include "swiftleaf/service/sites.hpp"
#include "records/bundle.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/tracing.hpp"
#include "orvanite/host_env.hpp"
#include "orvanite/staged_file.hpp"

namespace swiftleaf {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEpoch = "1781000000";
// Eleven ASCII bytes, counting the trailing space. with_word cuts the word by byte count, so each
// byte must be a whole character. A suite row gets eleven typed keys and then eleven deletions
// from it, 22 timings in all.
constexpr std::string_view kTypedWord = "remarkably ";
// The limit itself is within bounds: a key of exactly 10.0 ms counts as fast, and SiteRow::over
// needs a strictly larger value.
constexpr double kThresholdMs = 10.0;
// The corpus list names documents one a line: far more than any corpus.
constexpr std::size_t kCorpusListLimit = std::size_t(16) << 20;

// Ends the program at once, also from a reference worker: engine children
// notice their channels closing and end themselves.
[[noreturn]] void stop(const std::string& what) {
    // std::_Exit does not flush stdio, so both streams are flushed by hand. Without this, result
    // lines already printed to a pipe or file would be lost.
    std::fflush(stdout);
    std::fprintf(stderr, "swiftleaf: %s\n", what.c_str());
    std::fflush(stderr);
    // Skipping destructors and exit handlers matters when a worker in references calls this,
    // because the other workers are still running and using objects that a normal exit would tear
    // down.
    std::_Exit(1);
}

// Engine processes inherit the environment, so this has to run before one is started. It must also
// precede the worker threads, since setenv may not run alongside getenv in another thread. A value
// set by the user wins.
void default_epoch() {
    if (!std::getenv("SOURCE_DATE_EPOCH")) ::setenv("SOURCE_DATE_EPOCH", kEpoch, 1);
}

std::optional<std::string> option(int argc, char** argv, const char* name) {
    // The first match decides. A name that stands last has no value and reads the same as an
    // absent option; otherwise the next word is taken as it is, even if it begins with dashes.
    for (int i = 0; i < argc; i++)
        if (std::strcmp(argv[i], name) == 0)
            return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    return std::nullopt;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 0; i < argc; i++)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// An unsigned decimal number with an optional leading "+".
orvanite::Expected<uint64_t> parse_unsigned(std::string_view s) {
    // One sign is dropped, so "+7" gives 7. A lone "+" becomes empty and gets the empty-string
    // error, and a second "+" fails as an invalid digit.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return orvanite::Error::msg("cannot parse integer from empty string");
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return orvanite::Error::msg("invalid digit found in string");
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the bound to 1844674407370955160 and is rejected.
        if (v > (UINT64_MAX - d) / 10) return orvanite::Error::msg("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

// Staged and renamed over the name: a link found there is replaced, never
// written through.
void write_or_stop(const fs::path& path, std::string_view bytes) {
    if (auto r = orvanite::write_atomically(path, bytes); !r) stop(r.error().full_message());
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The smaller of the decoded XDV and SyncTeX page counts: a page counts
// once both readers have it.
std::size_t page_count(const Live& live) { return live.committed_pages(); }

records::MarkSet live_marks(const Live& live, std::optional<std::size_t> page) {
    return records::page_marks(live.pass_state().reader.pages(), live.pass_state().reader.fonts(), page);
}

// Walks the smaller set and looks its marks up in the larger one, so the number of lookups is
// bounded by the smaller page.
std::size_t common(const records::MarkSet& a, const records::MarkSet& b) {
    const records::MarkSet& small = a.size() <= b.size() ? a : b;
    const records::MarkSet& large = a.size() <= b.size() ? b : a;
    std::size_t n = 0;
    for (const auto& m : small) n += large.count(m);
    return n;
}

// The argument order carries the meaning: suite passes (reference, live) to count missing glyphs
// and (live, reference) to count extra ones.
std::size_t only_in(const records::MarkSet& a, const records::MarkSet& b) {
    std::size_t n = 0;
    for (const auto& m : a) n += b.count(m) == 0;
    return n;
}

// Hands the pages committed so far, with the session's preamble, to the converter. An empty result
// means that this state has no PDF, which Probe counts as a refused keystroke. Callers pass
// complete as true after a first compile or a settle, and false for a timed key.
std::optional<std::string> convert(Live& live, Paper& paper, bool complete) {
    auto sheets = live.sheets(page_count(live));
    return paper.pdf(live.preamble(), sheets, complete);
}

// Only a compile that yields no result at all ends the program here. A result whose ok flag is
// false is passed on, and suite tests that flag for the unedited document.
RefOutput reference_or_stop(const std::shared_ptr<records::Bundle>& bundle, const records::Doc& doc, std::string_view text) {
    auto r = reference::reference(bundle->compiler(), doc.dir, doc.name, text);
    if (!r) stop("reference compile: " + r.error().full_message());
    return std::move(*r);
}

// Left-aligns in `width` characters (not bytes).
std::string pad(std::string_view s, std::size_t width) {
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" is two bytes but
    // one character, and padding it to 3 adds two spaces. Text already wider than the column is
    // left whole.
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    std::string out(s);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The affinity mask comes first because it reflects a restriction to some processors, which the
// online count ignores. The result is at least 1 on each path; with 0 the pool in references would
// start no worker and no text would be compiled.
std::size_t available_parallelism() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 4;
}

} // namespace

const char commands::kUsage[] =
    "usage: swiftleaf serve | suite [--only name] | live <main.tex> --edit <session> | xdvcmp <a> <b>\n";

fs::path engine() { return records::bundle::find_engine(records::bundle::running_program()); }

std::string engine_not_started(const std::string& why) {
    return why + "; set " + records::bundle::kEngineVariable + " to the emberset program";
}

std::unique_ptr<Live> start(const records::Doc& doc, std::shared_ptr<records::Bundle> bundle, records::FontStore& fonts, const RefOutput& ref,
                            live::PatienceBudget& patience) {
    auto live = Live::start(engine(), std::move(bundle), doc.dir, doc.name, doc.text, false, &patience);
    // Checked before anything else uses the session, so that a wrong engine path ends with a
    // message naming the variable to set.
    if (live->pass_state().unstarted) stop(engine_not_started(live->pass_state().lost));
    // The bibliography made by the reference compile is handed to the session before converge, so
    // that its passes can read it. A document that has no such file, or one that cannot be read,
    // goes on without it.
    std::string bbl = ref.stem + ".bbl";
    if (auto bytes = orvanite::read_whole_file(ref.directory / bbl, kMaxPassOutput))
        live->tool_output(bbl, std::move(*bytes));
    live->converge(fonts);
    return live;
}

// Sorts its own copy and picks the nearest rank without averaging: for four values and q = 0.5,
// 0.5 * 3 = 1.5 rounds to index 2, the third smallest. The list must not be empty, as size() - 1
// would wrap around; live tests for that before calling.
double quantile(double q, std::vector<double> values) {
    std::sort(values.begin(), values.end(), [](double a, double b) {
        // A total order, so that a stray NaN cannot break the sort.
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
        return a < b;
    });
    auto i = static_cast<std::size_t>(std::round(q * static_cast<double>(values.size() - 1)));
    return values[std::min(i, values.size() - 1)];
}

// ---------------------------------------------------------------- live

int commands::live(int argc, char** argv) {
    // The main file is read from argv[2], so three arguments are the least that will do. A usage
    // error returns 2, while failures that go through stop exit with 1.
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    default_epoch();
    auto opened = records::Doc::open(argv[2]);
    if (!opened) stop("read main file: " + opened.error().full_message());
    const records::Doc doc = std::move(*opened);

    std::shared_ptr<records::Bundle> bundle = records::Bundle::open();
    records::FontStore fonts(bundle);
    // Compiled before the clock starts, so the reference does not count in the reported compile
    // time. It has to come before start in any case, which takes the bibliography from its
    // directory.
    RefOutput ref = reference_or_stop(bundle, doc, doc.text);
    records::Xdv ref_xdv = ref.xdv(fonts);

    // The first compile and its conversion are one request; each keystroke
    // below opens its own.
    live::PatienceBudget budget;
    live::PatienceBudget::Request first_compile(budget);
    auto t0 = std::chrono::steady_clock::now();
    auto session = start(doc, bundle, fonts, ref, budget);
    records::MarkSet l = live_marks(*session, std::nullopt), r = records::marks(ref_xdv, std::nullopt);
    // Read after both mark sets are built, so the printed time covers starting the session,
    // converging and collecting the glyphs.
    double compiled_ms = ms_since(t0);
    std::fprintf(stderr, "compiled in %.0f ms with %zu snapshots, %zu pages; %zu of %zu glyphs as Orvanite's\n",
                 compiled_ms, session->snapshots_taken(), page_count(*session), common(l, r), r.size());

    if (auto dir = option(argc, argv, "--dump")) {
        // Each trailing ".tex" is stripped, not just one: "paper.tex" and "paper.tex.tex" both
        // give "paper", so the session is asked for "paper.xdv" and so on. Outputs the session
        // does not have are skipped.
        std::string stem = doc.name;
        while (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".tex") == 0) stem.resize(stem.size() - 4);
        for (const char* ext : {"xdv", "log", "aux", "synctex"})
            if (auto bytes = session->output(stem + "." + ext))
                write_or_stop(fs::path(*dir) / (std::string("live.") + ext), *bytes);
        std::fprintf(stderr, "Orvanite's XDV: %s\n", (ref.directory / (ref.stem + ".xdv")).c_str());
    }

    auto session_name = option(argc, argv, "--edit");
    // Without a session name the command ends here, having measured the first compile and perhaps
    // dumped its outputs.
    if (!session_name) return 0;
    // Each entry is the complete document after one key, prepared up front so that building the
    // texts costs no measured time. An unknown session name and an anchor that is not found both
    // come back empty and stop the run.
    auto keys = edits::keystrokes(doc.text, *session_name);
    if (!keys) stop("edit applies");
    // Zero means that no keystroke is compared with a reference, whether --check is absent or
    // given as 0.
    uint64_t every = 0;
    if (auto check = option(argc, argv, "--check")) {
        auto n = parse_unsigned(*check);
        if (!n) stop("--check: " + n.error().full_message());
        every = *n;
    }
    auto pdf_prefix = option(argc, argv, "--pdf");
    bool diff = flag(argc, argv, "--diff");

    // One complete conversion follows at once, with its result dropped, so that the first timed
    // keystroke does not carry the converter's initial work.
    Paper paper(engine(), bundle, doc.dir, &budget);
    (void)convert(*session, paper, true);

    std::vector<double> timings;
    std::size_t checked = 0, exact = 0;
    uint64_t cycle = 0;
    // Counts from 1 because the number appears in messages and PDF names; the list itself is
    // indexed with i - 1.
    for (std::size_t i = 1; i <= keys->size(); i++) {
        const std::string& text = (*keys)[i - 1];
        live::PatienceBudget::Request patience(budget);
        auto t = std::chrono::steady_clock::now();
        session->keystroke(text, doc.files, fonts);
        auto pdf = convert(*session, paper, false);
        // The clock is read before the two prepare_next calls, so work done ahead for the next key
        // is not charged to this one.
        double ms = ms_since(t);
        session->prepare_next(true);
        paper.prepare_next(true);
        timings.push_back(ms);
        // The prefix is plain text, not a folder: "out/k" gives "out/k1.pdf", "out/k2.pdf" and so
        // on. A key without a PDF leaves a gap in the numbers.
        if (pdf_prefix && pdf) write_or_stop(*pdf_prefix + std::to_string(i) + ".pdf", *pdf);
        auto changed = session->changed_page();
        // Checks the first key, then one in each `every`, and the last key in any case. With every
        // = 3 and eight keys, cycle runs 0, 1, 2, 0 and so on, so keys 1, 4, 7 and 8 are checked.
        if (every != 0 && (cycle == 0 || i == keys->size())) {
            // This full compile runs after the key's time was taken, so checking makes the run
            // longer but leaves the timings alone.
            RefOutput kref = reference_or_stop(bundle, doc, text);
            records::Xdv kxdv = kref.xdv(fonts);
            // Both sides are cut down to the page the session reports as changed, so a difference
            // elsewhere in the document does not show in this check.
            records::MarkSet kr = records::marks(kxdv, changed), kl = live_marks(*session, changed);
            checked++;
            if (kl == kr) exact++;
            if (diff) {
                // Collects the marks found on one side alone; the flag is true for those of the
                // live page.
                std::vector<std::pair<records::PageMark, bool>> odd;
                for (const auto& m : kl)
                    if (!kr.count(m)) odd.emplace_back(m, true);
                for (const auto& m : kr)
                    if (!kl.count(m)) odd.emplace_back(m, false);
                // Ordered by height and then from left to right, so that differences belonging to
                // the same line of text are listed together.
                std::sort(odd.begin(), odd.end(), [](const auto& a, const auto& b) {
                    return std::tie(a.first.y, a.first.x) < std::tie(b.first.y, b.first.x);
                });
                // Positions are in TeX's scaled points, 65536 to the point, so an x of 655360
                // prints as 10.0.
                for (const auto& [m, live_only] : odd)
                    std::fprintf(stderr, "  %s at (%.1f, %.1f) pt: glyph %llx, color %06x\n",
                                 live_only ? "live only" : "Orvanite only", m.x / 65536.0, m.y / 65536.0,
                                 static_cast<unsigned long long>(m.key), m.color);
            }
            // Page indexes start at zero and are shown from one: index 2 prints as "Some(3)".
            std::string page = changed ? "Some(" + std::to_string(*changed + 1) + ")" : "None";
            std::fprintf(stderr, "key %zu: page %s %zu of %zu glyphs as Orvanite's (%zu there), %.1f ms\n", i,
                         page.c_str(), common(kl, kr), kl.size(), kr.size(), ms);
        }
        cycle = cycle + 1 == every ? 0 : cycle + 1;
    }
    // A valid session can hold no keys, for example "backspace:word|0" or an insertion with
    // nothing after the bar. quantile must not see the empty list, hence the separate message.
    if (timings.empty())
        std::printf("0 keystrokes to PDF; %zu of %zu checked pages exactly Orvanite's\n", exact, checked);
    else
        std::printf("%zu keystrokes to PDF: median %.1f ms, p90 %.1f ms, max %.1f ms; %zu of %zu checked pages exactly "
                    "Orvanite's\n",
                    timings.size(), quantile(0.5, timings), quantile(0.9, timings), quantile(1.0, timings), exact,
                    checked);
    return 0;
}

// ---------------------------------------------------------------- suite

namespace {

// The result for one place in one document. Probe appends the times, phases and refusals, one key
// at a time; suite fills in the rest. The glyph counts and `exact` describe the page just after
// the whole word was typed, while ms also covers the deletions that follow.
struct SiteRow {
    std::string doc;
    std::string kind;
    uint64_t line = 0;
    // Counted from one; empty when the session reported no changed page for the last typed key.
    std::optional<uint64_t> page;
    std::vector<double> ms;
    // Per keystroke: edit, TeX, converter start, resume, pages and close (ms).
    std::vector<std::vector<double>> phases;
    uint64_t refused = 0;
    bool exact = false;
    uint64_t missing = 0;
    uint64_t extra = 0;
    // Set without further passes when the row is already exact and no pages were asked for, in
    // which case converge_ms stays 0. Otherwise it tells whether the page matched once the session
    // had settled.
    bool converged = false;
    double converge_ms = 0;
    // With --pages, three paths in this order: the page as shown after typing, the settled page,
    // and the reference's PDF.
    std::optional<std::vector<std::string>> pdfs;

    // The ordered type writes keys in the order they are assigned here, where the plain one would
    // sort them. Empty optionals become null rather than dropping out, so readers find the same
    // keys in each row.
    nlohmann::ordered_json json() const {
        nlohmann::ordered_json j;
        j["doc"] = doc;
        j["kind"] = kind;
        j["line"] = line;
        j["page"] = page ? nlohmann::ordered_json(*page) : nlohmann::ordered_json(nullptr);
        j["ms"] = ms;
        j["refused"] = refused;
        j["exact"] = exact;
        j["missing"] = missing;
        j["extra"] = extra;
        j["converged"] = converged;
        j["converge_ms"] = converge_ms;
        j["pdfs"] = pdfs ? nlohmann::ordered_json(*pdfs) : nlohmann::ordered_json(nullptr);
        // Only when tracing: the rows keep their documented keys otherwise.
        if (live::tracing()) j["phases"] = phases;
        return j;
    }
    // The empty case needs its own answer, since max_element would return the end iterator and
    // reading through it is undefined.
    double slowest() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }
    bool over() const {
        return std::any_of(ms.begin(), ms.end(), [](double v) { return v > kThresholdMs; });
    }
};

fs::path corpus_dir() {
    // An empty variable counts as unset, so the directory built into the program is used instead
    // of an empty path.
    if (const char* d = std::getenv("SWIFTLEAF_CORPUS"); d && *d) return d;
    return SWIFTLEAF_CORPUS_DIR;
}

// Names a document after its folder when the file is just "main.tex", since many would otherwise
// share one label: "a/thesis/main.tex" gives "thesis", "a/notes.tex" gives "notes.tex", and a bare
// "main.tex" has no folder to borrow from and stays as it is.
std::string label_of(const fs::path& main) {
    if (main.filename() == "main.tex" && main.has_parent_path() && !main.parent_path().filename().empty())
        return main.parent_path().filename().string();
    return main.filename().string();
}

std::string trim(std::string_view s) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Builds the text from the original, with the first k bytes of the word at `at`. k = 0 returns the
// document unchanged, so the same call serves for typing and for deleting.
std::string with_word(const std::string& text, std::size_t at, std::size_t k) {
    std::string t;
    t.reserve(text.size() + k);
    t.append(text, 0, at);
    t.append(kTypedWord.substr(0, k));
    t.append(text, at, std::string::npos);
    return t;
}

// The reference of every text, compiled by a pool of workers before any
// keystroke is timed. Equal texts share one compile, since two compiles of
// one project state must not run at once.
std::vector<RefOutput> references(const std::shared_ptr<records::Bundle>& bundle, const records::Doc& doc,
                                  const std::vector<std::string>& texts) {
    // For each text, the index of the first one equal to it. Texts {A, B, A} give first = {0, 1,
    // 0} and work = {0, 1}, so A is compiled once and its result is read twice.
    std::vector<std::size_t> first(texts.size());
    std::vector<std::size_t> work;
    // The keys are views into `texts`, which must stay unchanged while this map is in use.
    std::map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < texts.size(); i++) {
        auto [it, fresh] = seen.emplace(texts[i], i);
        first[i] = it->second;
        if (fresh) work.push_back(i);
    }
    std::vector<std::optional<RefOutput>> slots(texts.size());
    std::mutex slots_mutex;
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::thread> pool;
        std::size_t workers = available_parallelism();
        for (std::size_t w = 0; w < workers; w++) {
            try {
                pool.emplace_back([&] {
                    for (;;) {
                        // The shared counter gives each work item to exactly one worker, and a
                        // worker that draws a number past the end is done. Surplus workers
                        // therefore do no harm when there are fewer texts than processors.
                        std::size_t k = next.fetch_add(1);
                        if (k >= work.size()) return;
                        std::size_t i = work[k];
                        auto r = reference::reference(bundle->compiler(), doc.dir, doc.name, texts[i]);
                        if (!r) stop("reference compile: " + r.error().full_message());
                        // Taken after the compile has finished, so the lock covers just the store
                        // and the compiles run side by side.
                        std::lock_guard<std::mutex> lock(slots_mutex);
                        slots[i] = std::move(*r);
                    }
                });
            } catch (const std::system_error& e) {
                // Letting the exception go on would destroy the threads already in the pool while
                // still joinable, which ends in std::terminate without this message.
                stop(std::string("cannot start a reference worker: ") + e.what());
            }
        }
        // After the joins no worker is left, so the slots below are read without the lock.
        for (auto& t : pool) t.join();
    }
    std::vector<RefOutput> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); i++) {
        if (!slots[first[i]]) stop("a reference compile left no result");
        // Copied rather than moved, because several equal texts can point at the same slot.
        out.push_back(*slots[first[i]]);
    }
    return out;
}

// Plays one keystroke and appends its figures to a row. It holds references alone, so the session,
// paper, files, fonts and budget must outlive it; suite declares them all before it.
struct Probe {
    Live& live;
    Paper& paper;
    const FileMap& files;
    records::FontStore& fonts;
    live::PatienceBudget& budget;

    std::optional<std::string> operator()(const std::string& text, SiteRow& row) {
        live::PatienceBudget::Request patience(budget);
        auto t = std::chrono::steady_clock::now();
        live.keystroke(text, files, fonts);
        auto pdf = convert(live, paper, false);
        // A refused key still gets a time and a phase entry, so ms and phases stay equally long
        // and the share of fast keys includes it.
        if (!pdf) row.refused++;
        row.ms.push_back(ms_since(t));
        live.prepare_next(true);
        paper.prepare_next(true);
        const KeyTiming& k = live.last_key();
        const paper::Timing& c = paper.last_timing();
        // Rounds to hundredths of a millisecond: 1.2375 becomes 1.24.
        auto round = [](double v) { return std::round(v * 100) / 100; };
        row.phases.push_back({round(k.edit_ms), round(k.tex_ms), round(c.start_ms), round(c.resume_ms),
                              round(c.pages_ms), round(c.close_ms)});
        return pdf;
    }
};

} // namespace

int commands::suite(int argc, char** argv) {
    default_epoch();
    fs::path corpus = corpus_dir();
    fs::path list_file = corpus / "corpus.txt";
    auto list = orvanite::read_whole_file(list_file, kCorpusListLimit);
    if (!list) stop("cannot read `" + list_file.string() + "`: " + std::strerror(errno ? errno : ENOENT));
    std::vector<fs::path> docs;
    auto only = option(argc, argv, "--only");
    std::istringstream lines(*list);
    for (std::string line; std::getline(lines, line);) {
        std::string name = trim(line);
        if (name.empty()) continue;
        fs::path p = corpus / name;
        // Matches anywhere in the full path, including the corpus folder, so a word that occurs in
        // the folder's own name keeps every document.
        if (only && p.string().find(*only) == std::string::npos) continue;
        docs.push_back(p);
    }
    // Replaces the whole list, whatever --only kept. The corpus list has been read by then, so it
    // must be readable even for a single document.
    if (auto d = option(argc, argv, "--doc")) docs = {fs::path(*d)};
    std::size_t per_kind = 3;
    if (auto k = option(argc, argv, "--per-kind")) {
        auto n = parse_unsigned(*k);
        if (!n) stop("--per-kind: " + n.error().full_message());
        per_kind = static_cast<std::size_t>(*n);
    }
    auto pages_dir = option(argc, argv, "--pages");
    // The folders made for the pages lead through no link.
    if (pages_dir)
        if (auto made = orvanite::OwnFolder::make(*pages_dir); !made) stop(made.error().full_message());

    std::shared_ptr<records::Bundle> bundle = records::Bundle::open();
    records::FontStore fonts(bundle);
    std::vector<SiteRow> rows;
    std::size_t starts_from_nothing = 0;

    for (const auto& path : docs) {
        auto opened = records::Doc::open(path);
        if (!opened) continue;
        const records::Doc doc = std::move(*opened);
        std::string label = label_of(path);
        auto found = sites::sites(doc.text, per_kind);
        // Entry 0 is the unedited document and entry s + 1 is site s with the whole word typed.
        // The references come back in the same order, which is why refs[0] feeds start and refs[s
        // + 1] is compared with site s.
        std::vector<std::string> texts = {doc.text};
        for (const auto& s : found) texts.push_back(with_word(doc.text, s.offset, kTypedWord.size()));
        auto refs = references(bundle, doc, texts);
        // Without a reference for the plain document there is nothing to compare with, so it gets
        // a printed line but no rows.
        if (!refs[0].ok) {
            std::printf("%s Orvanite fails on it\n", pad(label, 28).c_str());
            std::fflush(stdout);
            continue;
        }

        // Rows of all documents share one list; this marks where the current one begins, for the
        // summary after the block.
        std::size_t first_row = rows.size();
        {
            // Declared first and so destroyed last, after the paper and the session that were
            // given its address. The block also ends both before the next document's references
            // are compiled.
            live::PatienceBudget budget;
            live::PatienceBudget::Request first_compile(budget);
            auto session = start(doc, bundle, fonts, refs[0], budget);
            Paper paper(engine(), bundle, doc.dir, &budget);
            Probe probe{*session, paper, doc.files, fonts, budget};
            for (std::size_t s = 0; s < found.size(); s++) {
                const auto& site = found[s];
                // The settles of a site's document are one request; each
                // typed key opens its own.
                live::PatienceBudget::Request site_settle(budget);
                // Each site starts from the unedited, settled document, so its figures do not
                // depend on what the site before it left behind.
                session->edit(doc.text, doc.files);
                session->settle(fonts);
                (void)convert(*session, paper, true);

                SiteRow row;
                row.doc = label;
                row.kind = std::string(site.kind);
                row.line =
                    1 + static_cast<uint64_t>(std::count(
                            doc.text.begin(), doc.text.begin() + static_cast<std::ptrdiff_t>(site.offset), '\n'));
                std::optional<std::string> shown;
                std::optional<std::size_t> changed;
                // Both values are overwritten by each key, so after the loop they describe the
                // complete word. If the last key was refused, `shown` is empty even though earlier
                // keys had a PDF.
                for (std::size_t k = 1; k <= kTypedWord.size(); k++) {
                    shown = probe(with_word(doc.text, site.offset, k), row);
                    changed = session->changed_page();
                }
                if (changed) row.page = *changed + 1;

                records::Xdv ref_xdv = refs[s + 1].xdv(fonts);
                records::MarkSet l = live_marks(*session, changed), r = records::page_marks(ref_xdv.pages, ref_xdv.fonts, changed);
                row.missing = only_in(r, l);
                row.extra = only_in(l, r);
                // Two empty sets would also show no difference, so a page on which the reference
                // has no glyphs is not accepted as a match.
                row.exact = row.missing == 0 && row.extra == 0 && !r.empty();
                // With --pages even an exact row goes through the settle below, because its
                // settled PDF is to be written too.
                if (row.exact && !pages_dir) {
                    row.converged = true;
                } else {
                    auto t = std::chrono::steady_clock::now();
                    session->settle(fonts);
                    row.converge_ms = ms_since(t);
                    // Further passes may move the text to another page, so the page is looked up
                    // again from the line instead of reusing `changed`.
                    auto page = session->page_of_line(0, row.line);
                    records::MarkSet l2 = live_marks(*session, page), r2 = records::page_marks(ref_xdv.pages, ref_xdv.fonts, page);
                    row.converged = l2 == r2 && !r.empty();
                    if (pages_dir) {
                        std::string stem = label;
                        std::replace(stem.begin(), stem.end(), '.', '_');
                        stem += "-" + row.kind + "-" + std::to_string(row.line);
                        fs::path shown_path = fs::path(*pages_dir) / (stem + "-shown.pdf");
                        fs::path settled_path = fs::path(*pages_dir) / (stem + "-settled.pdf");
                        // A refused last key writes an empty file, so the path recorded in the row
                        // exists in that case too.
                        write_or_stop(shown_path, shown.value_or(""));
                        write_or_stop(settled_path, convert(*session, paper, true).value_or(""));
                        row.pdfs = std::vector<std::string>{shown_path.string(), settled_path.string(),
                                                            refs[s + 1].pdf().string()};
                    }
                }
                // Takes the word back one letter at a time, k running from 10 down to 0, so the
                // last text is the unedited document. It comes after the comparison, so these keys
                // add to the times and refusals but not to the glyph counts.
                for (std::size_t k = kTypedWord.size(); k-- > 0;) probe(with_word(doc.text, site.offset, k), row);
                rows.push_back(std::move(row));
            }
            starts_from_nothing += session->restarts();
        }

        std::size_t n = rows.size() - first_row, exact = 0, over = 0;
        double slowest = 0;
        for (std::size_t i = first_row; i < rows.size(); i++) {
            exact += rows[i].exact;
            over += rows[i].over();
            slowest = std::max(slowest, rows[i].slowest());
        }
        std::printf("%s %2zu sites  %2zu exact  %2zu over %d ms  slowest %7.1f ms\n", pad(label, 28).c_str(), n, exact,
                    over, static_cast<int>(kThresholdMs), slowest);
        // Lists just the sites with something to report: a glyph difference, a refused key or a
        // slow one.
        for (std::size_t i = first_row; i < rows.size(); i++) {
            const SiteRow& row = rows[i];
            if (row.exact && row.refused == 0 && !row.over()) continue;
            std::string prefix = row.refused ? std::to_string(row.refused) + " keystrokes with no preview; " : "";
            std::string status = row.exact
                                     ? prefix + "exact"
                                     : prefix + std::to_string(row.missing) + " missing, " + std::to_string(row.extra) +
                                           " extra; " + (row.converged ? "exact" : "still not") + " after " +
                                           fixed(row.converge_ms, 0) + " ms of passes";
            std::string page = row.page ? std::to_string(*row.page) : "-";
            std::printf("    %s line %s page %s %s  %7.1f ms\n", pad(row.kind, 10).c_str(),
                        pad(std::to_string(row.line), 5).c_str(), pad(page, 4).c_str(), status.c_str(), row.slowest());
            if (row.slowest() > kThresholdMs) {
                // The times stand in the order played, typing first and deletions after, in whole
                // milliseconds: 12.6 prints as 13.
                std::string all;
                // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
                for (double v : row.ms) all += (all.empty() ? "" : " ") + fixed(v, 0);
#pragma GCC diagnostic pop
                std::printf("      keystrokes: %s\n", all.c_str());
            }
        }
        std::fflush(stdout);
    }

    std::size_t exact = 0, converged = 0, fast = 0, all = 0, refused = 0, refused_rows = 0;
    for (const auto& row : rows) {
        exact += row.exact;
        converged += row.converged;
        // The exact counterpart of the test in SiteRow::over, so each key is either fast or over
        // the limit.
        for (double v : row.ms) fast += v <= kThresholdMs;
        all += row.ms.size();
        refused += row.refused;
        refused_rows += row.refused > 0;
    }
    std::printf("%zu sites: %zu exact, %zu after Orvanite's next passes; %zu of %zu keystrokes within %d ms; %zu "
                "starts from nothing; "
                "%zu keystrokes at %zu sites with no preview\n",
                rows.size(), exact, converged, fast, all, static_cast<int>(kThresholdMs), starts_from_nothing, refused,
                refused_rows);

    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : rows) out.push_back(row.json());
    fs::path out_path;
    if (auto o = option(argc, argv, "--out")) {
        out_path = *o;
    } else {
        // The error code is not looked at here: if the folder cannot be made, the write below
        // fails and stops the program with its own message.
        std::error_code ec;
        fs::create_directories(records::bundle::cache_dir(), ec);
        out_path = records::bundle::cache_dir() / "suite.json";
    }
    // Labels come from file names, which need not be valid UTF-8. The default handler would throw
    // on such bytes and lose the finished run; this one writes a replacement character.
    write_or_stop(out_path, out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    std::printf("results in %s\n", out_path.c_str());
    // The exit status says that the suite ran to its end, not that its pages matched; that has to
    // be read from the rows.
    return 0;
}

} // namespace swiftleaf
