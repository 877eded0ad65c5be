// One live editing session over one LaTeX document: the main text and the
// files an editor holds in memory, one resident emberset engine child that
// typesets them, paused snapshots of that engine taken while it read the
// main text and the project's .tex files, and everything the engine wrote,
// pass by pass.
//
// The session answers every file request of its engine from memory, the
// project directory or the bundle (nothing is ever written into the project
// directory), decides whether another TeX pass is needed (BibTeX in between),
// and after an edit resumes the last snapshot that read nothing the edit
// changed (`SourceEdit`, `Reading`) instead of typesetting the document again. An engine that
// dies, however it dies, marks the pass failed and records why (`pass_state().lost`);
// its partial pages are never the document's, and the next compile starts
// it again from nothing. What a lost pass or one TeX stopped on an error
// wrote never replaces the outputs: every later pass, on whatever engine,
// reads the auxiliary files of the last pass TeX finished.
//
// Typical use:
//
//     auto live = Live::start(engine, bundle, project, "main.tex", text);
//     FontStore fonts(bundle);
//     live->settle(fonts);                       // compile, rerun, warm pass
//     live->keystroke(new_text, files, fonts);   // page of the change exists
//     live->settle(fonts, stop);                 // finish in the background
//     auto sheets = live->sheets(SIZE_MAX);      // or live->pass_state().reader.pages()
//
// A session is owned by one thread; nothing in it is locked.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanite/error.hpp"
#include "records/auxiliary.hpp"
#include "records/bundle.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/handover.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/written_pages.hpp"
#include "records/doc.hpp"
#include "swiftleaf/live/pass_output.hpp"
#include "swiftleaf/live/project_files.hpp"
#include "swiftleaf/live/readings.hpp"
#include "records/xdv.hpp"
#include "tex_diagnostics/diagnostics.hpp"

namespace swiftleaf {

// Files an editor holds in memory, by name.
using FileMap = std::map<std::string, std::shared_ptr<const std::string>>;
// Asked between engine requests by the background drivers: true stops
// them. A test that can also wait for what would make it answer true (a
// request arriving) lets a driver that pauses wait on that instead of
// asking again and again.
class StopTest {
public:
    using Clock = std::chrono::steady_clock;
    StopTest() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, StopTest> &&
                                                std::is_invocable_r_v<bool, F&>>>
    StopTest(F test) : test_(std::move(test)) {}
    // `wait` returns at the time it is given, or earlier once the test may
    // answer otherwise.
    // `wake`, when not -1, is a descriptor that becomes readable when the
    // test may answer otherwise, for waits on a child's channel.
    StopTest(std::function<bool()> test, std::function<void(Clock::time_point)> wait, int wake = -1)
        : test_(std::move(test)), wait_(std::move(wait)), wake_(wake) {}
    explicit operator bool() const { return static_cast<bool>(test_); }
    bool operator()() const { return test_(); }
    int wake_fd() const { return wake_; }
    // Whether the test stayed false until `until`: it is asked, then the
    // event waited for, and asked again once it came or the time is up.
    // Without an event to wait on, the time passes and it is asked once
    // more at the end.
    bool quiet_until(Clock::time_point until) const;

private:
    std::function<bool()> test_;
    std::function<void(Clock::time_point)> wait_;
    int wake_ = -1;
};

// How one file id of the running engine is served.
struct Open {
    // Large: a project file too large to hold, read a range at a time.
    enum class Kind { Main, Ours, Large, Disk, Written };
    Kind kind = Kind::Main;
    uint32_t mtime = 0;                       // Ours, Large: seconds since 1970
    std::shared_ptr<const std::string> bytes; // Ours
    std::shared_ptr<const OpenFile> file;     // Large
    std::filesystem::path path;               // Disk: the engine reads it itself
    std::string name;                         // the name it was opened under
    // A source (the main text, a project file that is not an output): its
    // record in the pass's `readings`.
    std::optional<std::size_t> reading;
    // A project .tex file served a line at a time, as the main text is, so
    // that its line starts can become snapshot points: its project key.
    std::string by_line;
    // Just after the bytes last served, and the 1-based line there.
    uint64_t served_to = 0;
    uint64_t served_line = 1;

    static Open main() { return Open{}; }
    static Open ours(uint32_t mtime, std::shared_ptr<const std::string> bytes);
    static Open large(std::shared_ptr<const OpenFile> file);
    static Open disk(std::filesystem::path path);
    static Open written(std::string name);
    // The key the session records for an input served so: the content key
    // of held bytes, the file's own key for a large file; none otherwise.
    std::optional<uint64_t> key() const;
    // The bytes a read of `size` at `position` is answered with (for a
    // large file, valid until the next read of one on this thread).
    std::string_view read(uint64_t position, std::size_t size) const;
    // The size a "SIZE" request is answered with (0 for what has none).
    uint64_t size() const;
};

// What a pass read of the files an earlier pass wrote, by name, and which
// of them it has since written otherwise than it read them: while what it
// wrote under such a name is still a prefix of what it read, the next pass
// may find the same there; once not, the next pass is sure to come (see
// `Live::rerun_certain`), unless the pass opens the name for writing again.
struct OutputsRead {
    std::map<std::string, std::shared_ptr<const std::string>> read;
    std::set<std::string> departed;
};

// A paused copy of the engine, taken at a line start of the main text or
// of a project file served a line at a time. It stays paused for as long as
// it is kept: an edit resumes a copy of it, so the same snapshot serves
// every later edit after its position.
struct Snapshot {
    Chan chan;
    records::Sync sync;
    std::map<uint32_t, Open> opens;
    std::vector<std::pair<std::string, std::size_t>> written_lengths;
    std::map<std::string, std::optional<uint64_t>> reads;
    // The main-text offset of the read it waits to repeat; for one taken in
    // a file, how far the main text had been read.
    std::size_t position = 0;
    std::size_t pages = 0; // committed XDV pages at that moment
    // Where it waits: the file (its project key; empty for the main text),
    // the offset there and its 1-based line.
    std::string file;
    uint64_t offset = 0;
    uint64_t line = 1;
    // What had been read before the read it waits to repeat, and the bytes
    // of it in all (`read_progress`).
    std::vector<Reading> readings;
    uint64_t progress = 0;
    pid_t pid = -1;
    uint32_t generation = 0; // forks between the started engine and it
    // A paused copy made ahead of the next resumption (idle time), so that
    // a keystroke does not wait for the fork.
    std::optional<Chan::Forked> spare;
    // "FORK" was sent for `spare` and its "CHLD" is not taken yet: the copy
    // is being made while the driver does other work (take_spare).
    bool spare_asked = false;
    OutputsRead outputs_read;
};

// Bounds of one session's engine processes: snapshots are never copied
// past `max_fork_depth` (handover.hpp), and in idle time a session whose
// snapshots passed `reroot_fork_depth` typesets the rest of its document
// again from a shallow one.
inline constexpr uint32_t reroot_fork_depth = 40;
// Paused snapshots of one pass, counting those an edit dropped and not yet
// ended; past this the snapshots between the oldest and the newest are
// thinned out.
inline constexpr std::size_t max_snapshots = 96;
// See `Live::quick_keys`: a pause the author takes between two keys is
// longer; the copy and its faulting take a few milliseconds.
inline constexpr std::chrono::milliseconds quick_keystrokes{50};

// Where the last keystroke's time went, in milliseconds: applying the edit
// (ending the running engine, resuming a copy of a snapshot; `forked` when
// no spare copy was ready and one had to be made) and TeX up to the page
// that shows the change. Kept always (two clock reads); printed on standard
// error when SWIFTLEAF_TRACE is set.
struct KeyTiming {
    double edit_ms = 0;
    double tex_ms = 0;
    bool forked = false;
    bool restarted = false;
    // Where the resumed snapshot waited (its file, empty for the main text,
    // and line).
    std::string resumed_file;
    uint64_t resumed_line = 0;
};

// A pass that has ended, kept while the next one runs so that an edit
// arriving during a rerun can go back to it.
struct Pass {
    std::vector<Snapshot> snapshots;
    records::Reader reader;
    records::Sync sync;
    std::map<std::string, std::string> written;
    std::vector<Reading> readings;
    bool preload_fonts = false;
};

// The settling loop's facts and decision after a pass, whether a read is a
// snapshot point, and how a read of a text served a line at a time is
// answered (live_private.hpp).
struct SnapshotFacts;
struct PassFacts;
struct AfterPass;
enum class Serving;

class Live {
public:
    // A session with a running, greeted engine. `compile` makes a one-shot
    // build session: the child runs with "--compile", takes no snapshots,
    // and input keys are recorded for the auxiliary record. An engine that
    // cannot be started leaves the session without one, its pass lost
    // (`pass_state().unstarted`, `lost` says why). `patience`, when given, is
    // the driver's budget with stopped children (it outlives the session).
    static std::unique_ptr<Live> start(std::filesystem::path engine, std::shared_ptr<records::Bundle> bundle,
                                       std::filesystem::path project, std::string main, std::string_view text,
                                       bool compile = false, live::PatienceBudget* patience = nullptr);
    // Closes the channel, lets the engine end (killing it after 2 s).
    ~Live();
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    // ---- start and restart ----
    // A new engine from nothing; keeps outputs, tools, extra files, seed.
    // When it cannot be started the pass is lost (see `start`).
    void restart();
    // Forgets every output, then restarts.
    void reset();

    // ---- the file-request service ----
    // A source file as a transcript names it ("chap", or "./chap.tex"):
    // the name the engine read it under and its text as the engine would
    // read it now, held by the editor, else saved in the project. None for
    // anything else.
    std::optional<tex_diagnostics::SourceFile> source_text(std::string_view shown) const;
    // Bytes written under `name` in the current pass.
    std::optional<std::string_view> output(const std::string& name) const;
    // Bytes under `name` in the ended passes' outputs, else the tools.
    std::optional<std::string_view> output_or_tool(const std::string& name) const;
    // Stores a tool output (for instance a .bbl the caller hands in).
    void tool_output(const std::string& name, std::string bytes);
    // The current pass's XDV bytes before its first page (empty without one).
    std::span<const uint8_t> preamble() const;
    // Page sheets of the current pass's XDV output, at most `count`. The
    // spans point into `written`: valid until the next step or edit.
    std::vector<records::Sheet> sheets(std::size_t count) const;

    // ---- snapshots and edits ----
    // Applies a new main text and extra files; the number of XDV pages that
    // are still valid.
    std::size_t edit(std::string_view text, const FileMap& files);
    // Whether the session holds exactly this text and these files.
    bool has_source(std::string_view text, const FileMap& files) const;
    // Asks spare copies of up to `ahead_spares` body snapshots (the one at
    // "\begin{document}" among them), spread over the body, without
    // waiting for them: the next edit may land anywhere
    // (an editor's "learn" comes as its author is about to type), and one
    // that finds a copy ready near its place does not wait for a fork of a
    // large engine. The copies are made while the caller goes on; the first
    // keystroke keeps only the one it will resume again.
    void spare_ahead();
    // Once a keystroke is answered: asks the snapshot that the next
    // keystroke at its place resumes for a copy, faulted in on the pages
    // the last scanned engine wrote. It is made while the author pauses;
    // made while the keystroke typeset and converted, its fork and faults
    // took the keystroke's processors on a busy machine. `wait` also takes
    // the copy, so that nothing is left on its way.
    void prepare_next(bool wait = false);

    // ---- passes and drivers ----
    // Whether the engine of the current pass was lost before the pass
    // ended: its pages and files are partial, never the document's.
    bool engine_lost() const { return !running.chan && !pass.pass_ended; }
    // Whether another pass is needed; runs BibTeX first when its inputs
    // changed. Nothing when the stop test interrupted the BibTeX round,
    // which the next call goes on with.
    std::optional<bool> more_passes(const StopTest& stop = {});
    bool inputs_changed() const;
    // Whether a project file read in this pass changed on disk after `t`
    // (milliseconds since 1970).
    bool written_after(int64_t t) const;
    // Compile from nothing until settled, with the warm pass.
    void converge(records::FontStore& fonts);
    // Run passes until settled, then the warm pass, then the idle work that
    // keeps the snapshots shallow and a spare copy ready. With a stop test:
    // false when it stopped the run.
    bool settle(records::FontStore& fonts, const StopTest& stop = {});
    // As settle, without the warm pass.
    bool settle_pages(records::FontStore& fonts, const StopTest& stop);
    // Steps until the pass ends or the engine is gone; true when stopped.
    bool run_until(records::FontStore& fonts, const StopTest& stop);
    // Applies an edit and steps until the page that shows it exists (or the
    // pass ends, or the engine is gone). A stop test, asked after every
    // step, can end the wait early: false then. A document that loops never
    // makes its page, so a caller that must stay responsive passes one.
    // `resumed`, when given, hears the number of pages still valid as soon
    // as the edit is applied, before TeX typesets (a converter can make
    // ready what the page after them will need meanwhile).
    bool keystroke(std::string_view text, const FileMap& files, records::FontStore& fonts, const StopTest& stop = {},
                   const std::function<void(std::size_t)>& resumed = {});

    // ---- resources ----
    // Engine processes of this session: the running one, the paused
    // snapshots of this and the ended pass, and their spare copies.
    std::size_t processes() const;
    // The deepest fork depth among them.
    uint32_t depth() const;
    // The process group of the engine line (the started child's id).
    pid_t group() const { return first_pid_; }
    // Sends SIGKILL to every engine process of this session without
    // waiting; the destructor reaps them.
    void signal_all() const;

    // ---- page lookup ----
    std::optional<std::size_t> page_of_line(std::size_t start, uint64_t line) const;
    // The page that shows where the last keystroke's change ends, once the
    // engine has made it (the first page it typeset when nothing changed).
    std::optional<std::size_t> changed_page() const;

    // ---- auxiliary reuse ----
    void use_auxiliary(records::Auxiliary record);
    std::optional<records::Auxiliary> auxiliary() const;

    // ---- the record ----
    // Configuration.
    std::filesystem::path engine;
    std::shared_ptr<records::Bundle> bundle;
    std::filesystem::path project;
    std::filesystem::path project_root; // project_root(project)
    std::string main;
    bool compile = false;
    // What the children's channels wait with (`live::PatienceBudget`).
    live::PatienceBudget* patience = nullptr;

    // Document.
    std::shared_ptr<const std::string> text;
    FileMap extra;

    // The running engine, its paused copies and the pass kept behind it.
    // Replaced piece by piece: processes must end in a set order.
    struct EngineState {
        std::optional<Chan> chan;
        pid_t pid = -1;
        uint32_t generation = 0; // the running engine's fork depth
        Child child;
        std::map<uint32_t, Open> opens;
        std::vector<Snapshot> snapshots;
        // Snapshots an edit dropped, still paused. Each one's end tears down
        // a large copy, which takes milliseconds of the machine's time: they
        // are ended when the session next does background work (its caller
        // has answered the keystroke by then), not while the resumed engine
        // typesets the edit.
        std::vector<Snapshot> retired;
        // Engines an edit replaced, stopped where they were (SIGSTOP) and
        // ended with the retired snapshots: tearing one down costs the
        // machine as much as a snapshot's end, and a pass that was still
        // running (the warm pass an edit overtook) would otherwise take
        // processor time from the keystroke's engine.
        std::vector<pid_t> set_aside;
        std::optional<Pass> ended;
        // Pages the last resumed engine wrote in its pass, faulted into the
        // next spare copy ahead of the keystroke that resumes it. A
        // keystroke's engine is scanned while the caller makes its PDF; the
        // next spare after the scan gets its pages.
        std::vector<live::PageRange> last_written;
        live::WrittenScan written_scan;
        // By the snapshot each keystroke's engine copies (its progress):
        // keystrokes at one place write nearly the same pages, so their
        // engines are scanned now and then.
        live::Rescans rescans;
        std::size_t resumed_progress = 0; // of the snapshot the running engine copies
        bool snapshot_anywhere = true;    // snapshots not bounded by `limit`
        bool force_snapshot = false;      // the next main-text read is a snapshot point
    };

    // The pass the engine runs now. A restart starts it afresh, and so does
    // `next_pass` once it has moved what an edit can go back to into `ended`.
    struct PassState {
        std::map<std::string, std::string> written;
        std::map<std::string, std::optional<uint64_t>> reads;
        records::Reader reader;
        records::Sync sync;
        std::chrono::nanoseconds busy{0}; // work since the last snapshot
        bool pass_ended = false;          // "ENDP" came; its answer is pending
        bool preload_fonts = false;       // started with "RERN" 1
        bool resumed = false;             // went on from a snapshot, not from the first page
        bool settled = false;
        // Why the engine was lost before the pass ended (empty while it
        // runs and once the pass ended), and whether a new engine would be
        // lost the same way: the document itself caused it (it wrote past
        // `write_limit`), or the engine waited past the wait limit.
        std::string lost;
        bool lost_for_good = false;
        // The engine could not be started at all (`lost` says why).
        bool unstarted = false;
        // How far the engine of this pass has read each project file the
        // session serves, by name (the main text: its readings; see
        // `read_on`).
        std::map<std::string, uint64_t> read_to;
        // What it has read of the sources, one record per open: what a
        // snapshot taken now would have read; and the bytes of it in all.
        std::vector<Reading> readings;
        uint64_t progress = 0;
        OutputsRead outputs_read;
        // For the trace: when the pass began or was resumed in a copy, and
        // the snapshots taken and the engine's CPU time and minor faults by
        // then (a copy's own counts start at its fork).
        std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
        std::size_t taken_before = 0;
        uint64_t cpu_ticks_before = 0, faults_before = 0;
    };

    // The passes since the engine was last started from nothing; a restart
    // starts them afresh.
    struct RunState {
        // The project files the run's engines opened.
        std::set<std::string> first_open;
        std::map<std::string, records::InputKey> keys;
        // The place of the last edit: no snapshot past it.
        std::optional<EditBound> limit;
        // The line starts in front of `limit` that get a snapshot while the
        // edit is answered, ascending, in the text `points_in` names (the
        // main text when empty): at most `edit_snapshots`, spaced at least
        // `edit_snapshot_spacing` bytes apart and from the snapshot the edit
        // resumed.
        std::vector<std::size_t> edit_points;
        std::string points_in;
        std::size_t passes = 0;
        bool merge_tools = true; // `tools` not yet merged into `outputs`
        // The running pass reads a bibliography with entries that the pass
        // before it found missing (see rerun_certain).
        bool new_citations = false;
        // The pass after which BibTeX last changed the bibliography: the
        // passes that take it in come even past the pass limit.
        std::optional<std::size_t> bibliography_changed;
    };

    // Kept across passes and restarts; the drivers clear what they need.
    struct KeptState {
        std::map<std::string, std::string> outputs; // what the passes TeX finished wrote
        std::map<std::string, std::string> tools;
        std::map<std::tuple<std::string, uint32_t, uint32_t>, std::string> pictures;
        std::optional<records::Auxiliary> seed;
        std::vector<std::pair<uint32_t, std::string>> told;
        // What the last BibTeX round told: everything in a build, its
        // errors and warnings of ours in a live session.
        std::vector<std::pair<uint32_t, std::string>> bib_told;
        std::string console;
        // The databases and styles the last BibTeX round read, each as it
        // was read (`bib_stamp`).
        std::map<std::string, std::string> bib_inputs;
        std::optional<uint64_t> bib_key;
        // The key of the last round when one of its runs did not finish
        // (its child was killed, crashed or was given up on): the pages
        // stand on an older bibliography, and each settle runs it again.
        std::optional<uint64_t> bib_unfinished;
        std::optional<uint64_t> fingerprint;
        uint64_t carried = 0;
        std::size_t pages = 0;    // pages of the last pass that ended: spaces body snapshots
        bool failed = false;      // the run failed: an engine error, a lost engine, BibTeX in a build
        bool edited = false;      // an edit since the last settled pass
        bool needs_biber = false; // a build wrote a .bcf file
    };

    // ---- the session's state, as its callers read it ----
    const PassState& pass_state() const { return pass; }
    const KeptState& kept_state() const { return kept; }
    // Whether the current pass is sure to be followed by another: as a
    // background pass it takes no snapshots then, and its pages are not
    // converted ahead while it runs.
    bool rerun_certain() const;
    // Pages of the current pass that both its XDV and its SyncTeX hold whole.
    std::size_t committed_pages() const { return std::min(pass.reader.pages().size(), pass.sync.pages().size()); }
    // Over the session's life: engines started from nothing, snapshots
    // taken, and idle passes resumed from a shallow snapshot (`reroot`).
    std::size_t restarts() const { return restarts_; }
    std::size_t snapshots_taken() const { return snapshots_taken_; }
    std::size_t reroots() const { return reroots_; }
    const KeyTiming& last_key() const { return last_key_; }
    // When the engine last read some of the document it had not read in
    // its pass.
    std::chrono::steady_clock::time_point read_on() const { return read_on_; }

    // ---- what callers change ----
    // The running pass takes snapshots wherever it reads, not only in front
    // of the last edit's place (an engine started again for an edit).
    void snapshot_anywhere() { running.snapshot_anywhere = true; }
    // The pages the editor shows (none: it did not say). Background passes
    // take snapshots densely there, and a learned session's spare copies go
    // there; without it the page of the last keystroke stands for them.
    void show_pages(std::optional<PageSpan> pages) { shown_ = pages; }
    std::optional<PageSpan> shown_pages() const;
    // Drops what the current pass and the finished passes wrote, once
    // nothing needs it any more.
    void drop_outputs() {
        pass.written.clear();
        kept.outputs.clear();
    }
    // What the engine printed since it was last taken, leaving none.
    std::string take_console() {
        std::string console = std::move(kept.console);
        kept.console.clear();
        return console;
    }
    // Forgets what the engine printed and what the session told of it.
    void forget_told() {
        kept.told.clear();
        kept.console.clear();
    }

private:
    // What the tests reach of the inside (live_private.hpp).
    friend class LiveDoor;

    std::string aux() const;        // stem + ".aux"
    std::string fonts_file() const; // stem + ".zlff"
    std::string xdv_name() const;   // stem + ".xdv"

    // Reads and answers one request of the running engine (`chan` present).
    orvanite::Expected<void> step(records::FontStore& fonts);
    // How an input of that name would be served now; never Written.
    std::optional<Open> resolve(const std::string& name) const;
    // The name a file is keyed under in `extra` and `run.first_open`: the
    // engine's name for it ("/path/proj/chap.tex", "./chap.tex") as
    // `project_name` gives it, else the name itself.
    std::string project_key(std::string_view name) const;

    // The current pass's XDV bytes (empty when none was written).
    std::string_view xdv() const;

    // Whether a read of file `id` at `position` is a snapshot point: a line
    // start of the main text or of a project file served a line at a time.
    bool wants_snapshot(uint32_t id, std::size_t position) const;
    orvanite::Expected<void> snapshot(uint32_t id, std::size_t position);

    // What a new main text and extra files change against what the session
    // holds: the main text's unchanged ends and changed lines, and each
    // file the engine read in this run that they change (sent with other
    // text, no longer sent, or newly sent in place of the project's copy).
    SourceEdit measure(std::string_view text, const FileMap& files) const;

    // Whether an engine request can be read now (waits at most 5 ms, and
    // no longer once `stop`'s event has come and it answers true).
    bool ready(const StopTest& stop);
    void next_pass(uint32_t value);
    void drop_ended_pass();

    // The .aux files of the current pass that name a database, the main
    // one first; none when the main one names none.
    std::vector<std::string> bib_auxs() const;
    // The lines of those .aux files, and of every .aux they \@input (an
    // \include'd chapter's), that decide what BibTeX writes.
    std::vector<std::string> bib_lines(const std::vector<std::string>& auxs) const;
    // The key of BibTeX's inputs as they stand: those lines, and the
    // databases and styles the last round read.
    uint64_t bib_key_of(const std::vector<std::string>& auxs) const;
    // Whether a database or style the last round read has changed since.
    bool bib_inputs_changed() const;
    // How an input is recorded for the key: its content key, the path of a
    // bundle file, empty when nothing would serve it.
    std::string bib_stamp(const std::string& name) const;
    static std::string stamp_of(const std::optional<Open>& open);
    // Runs BibTeX for each .aux that names a database, when their inputs
    // changed; false when the stop test (asked between the requests of a
    // child) interrupted the round: nothing of it is kept yet, and the next
    // call goes on with it where it stopped. A run that fails (BibTeX
    // reports an error, or its child dies) leaves the last bibliography
    // in place, and what it reported in `kept_state().bib_told`.
    bool run_bibtex(const StopTest& stop = {});
    // A round of BibTeX runs, one per .aux that names a database.
    struct BibRound;

    // Where `text`'s preamble ends: its first "\begin{document}", if any.
    std::optional<std::size_t> preamble_end;

    // Keystrokes that come closer together than this, from one's answer
    // (`prepare_next`) to the next one's arrival, leave no pause to make
    // the next copy in: it is then asked as soon as the keystroke has
    // resumed its own, and made while the keystroke is typeset and
    // converted, instead of on the next keystroke's way.
    std::chrono::milliseconds quick_keys = quick_keystrokes;

    // Resource bounds (lower ones, set through LiveDoor, make tests reach
    // them quickly).
    uint32_t depth_limit = max_fork_depth;
    uint32_t reroot_depth = reroot_fork_depth;
    std::size_t snapshot_limit = max_snapshots;

    // The most the engine may write in one pass, over all its files and
    // with what the session keeps of its pages; past it the pass fails
    // with an error message and the engine is ended.
    std::size_t write_limit = pass_memory_limit();

    EngineState running;
    PassState pass;
    RunState run;
    KeptState kept;
    // When the engine last read some of the document it had not read in
    // its pass: a document, however long, moves on from line to line,
    // while one that ships pages for ever or loops reads nothing new.
    std::chrono::steady_clock::time_point read_on_{};
    // Counters.
    std::size_t restarts_ = 0;
    std::size_t snapshots_taken_ = 0;
    std::size_t reroots_ = 0;
    KeyTiming last_key_;
    // When the last keystroke was answered (`prepare_next`; see `quick_keys`).
    std::optional<std::chrono::steady_clock::time_point> answered_;
    // The round of BibTeX runs under way, if one was interrupted.
    std::shared_ptr<BibRound> bib_round_;
    // This settle has run the round that did not finish once more (see
    // `KeptState::bib_unfinished`); cleared when a settle begins.
    bool bib_retry_spent_ = false;
    // The BibTeX child for the main .aux, launched while the pass that is to
    // be followed by its first run went on (`launch_bibtex_ahead`).
    std::optional<live::Launched> bib_ahead_;

    Live() = default;
    // Applies a measured edit (`measure` of this text and these files).
    std::size_t edit(const SourceEdit& change, std::string_view text, const FileMap& files);
    // How a read of a text served a line at a time is answered
    // (`serving_for`, from the facts of the pass).
    Serving serving(const Open& open) const;
    // How far the main text's latest read has come.
    std::size_t main_read_to() const;
    // The version of the main text `text` holds: a new text is a new one.
    uint64_t text_version_ = 0;
    std::size_t start_page_ = 0;
    // What `show_pages` was told, and the page the last keystroke's change
    // showed on.
    std::optional<PageSpan> shown_;
    std::optional<std::size_t> typed_page_;
    // The facts `snapshot_point` judges a read of `open` at `position` by.
    SnapshotFacts snapshot_facts(const Open& open, std::size_t position) const;
    // The last keystroke's change, none before the first; page lookup goes
    // on to where it ends in each text.
    std::optional<SourceEdit> key_edit_;
    // The page hashes of the pass the last keystroke edited, as shown
    // before it: a page that equals its old self shows no change yet.
    std::vector<uint64_t> shown_before_;
    // SIGKILL to an engine process of this session; the started child goes
    // through its handle, so an id it has reaped is never signalled.
    void end_process(pid_t process);
    // Ends the running engine (SIGKILL), dropping its channel.
    void kill_running();
    // Stops the running engine and drops its channel; it ends with the
    // retired snapshots (`set_aside`).
    void set_running_aside();
    // Ends a snapshot's process and its spare copy.
    void end_snapshot(Snapshot& s);
    // Moves the newest snapshot to `retired`, or ends it at once when the
    // snapshots and the retired ones would pass `snapshot_limit`.
    void retire_newest();
    // Ends the retired snapshots and the engines set aside.
    void end_retired();
    // Keeps the snapshot list within `max_snapshots`.
    void thin_snapshots();
    // Pages between two body snapshots of a background pass.
    std::size_t body_spacing() const;
    // Pages whose worth of text makes a paragraph a long one, and whether
    // the one starting at `position` of the main text `t` is one (see
    // `SnapshotFacts::long_paragraph`).
    std::size_t long_paragraph_pages() const;
    bool long_paragraph_at(std::string_view t, std::size_t position) const;
    // Whether the current pass may be followed by another: within
    // `last_rerun_pass`, or one of the two passes that take in a bibliography
    // BibTeX changed.
    bool rerun_allowed() const;
    // The most passes the run may have, counting from 1, as `rerun_allowed`
    // bounds them.
    std::size_t max_passes() const;
    // Whether the pass just ended is to be followed by another for what it
    // read: a bibliography BibTeX changed, or a file it wrote itself, within
    // `rerun_allowed` (`records::after_compile_pass`, as the compilers ask).
    bool rerun_due();
    // Whether an edited pass that resumed a snapshot ended with other fonts
    // or protrusion set-up than the last settled pass.
    bool fonts_changed() const;
    // Resumes `snapshots[index]` with the session's current text, dropping
    // every later snapshot; false when it could not be resumed.
    // The sources an edit changed are read on in their new text.
    bool resume(std::size_t index);
    // Idle work of a settled session (end of `settle`): when its snapshots
    // grew deeper than `reroot_fork_depth`, resumes the newest of the
    // shallowest ones to typeset the rest again (true: a pass is running).
    bool reroot();
    // Idle work of a settled session: a spare copy of the snapshot that an
    // edit at the last edit's place resumes: `ask_spare`, then the copy
    // taken, so that nothing is left on its way while the session idles.
    void make_spare();
    // Asks that snapshot for a spare copy without waiting for it (see
    // `prepare_next`), so that the next keystroke there does not wait for
    // a fork.
    void ask_spare();
    // Takes a spare copy asked of `s` (waiting for it); every use of the
    // snapshot's channel, and its end, comes after this. A snapshot that
    // does not hand it over is ended and left unusable.
    void take_spare(Snapshot& s);
    static bool unusable(const Snapshot& s);
    void take_spares();
    // The newest snapshot at or before the last edit's place.
    std::size_t spare_index() const;
    // After a step failed: drop the engine and mark the pass failed; the
    // outputs of the last ended pass stay (what the lost one wrote is
    // partial).
    void lose_engine(std::string why);
    // Ends an engine its channel gave up on (`Chan::stalled`): one that
    // stopped answering is lost as any other; one that waited past the wait
    // limit fails the pass for good, saying what it waited for.
    void give_up(const live::GaveUp& verdict);
    std::string lost_reason(const orvanite::Error& e) const;
    // One round of the stepping loop: waits at most 5 ms for a request,
    // less when `stop` ends the work.
    void step_once(records::FontStore& fonts, const StopTest& stop);
    // The trace of a pass: where it begins, and what it cost when it ends.
    void trace_pass_begins();
    void trace_pass_ended() const;
    // The facts of the pass as they stand, without the seed's and `more`.
    PassFacts pass_facts(bool warm) const;
    // The drivers' loop: a pass run to its end, judged, its marks applied,
    // then the step after it, until the document settles or `stop` holds.
    bool settling_loop(records::FontStore& fonts, const StopTest& stop, bool warm);
    // Steps the running pass until it ends or its engine is gone; false when
    // the stop test stopped it.
    bool run_pass(records::FontStore& fonts, const StopTest& stop);
    // The decision after the pass, with the seed's check and the question of
    // another pass (BibTeX first) where `after_pass` asks for them; none
    // when the stop test interrupted BibTeX: the pass is judged again on the
    // next call.
    std::optional<AfterPass> judge_pass(const StopTest& stop, bool warm);
    // Applies what the decision marks: tools merged, settled, needs Biber.
    void apply_marks(const AfterPass& next);
    // Forgets everything carried from a seed that was not reproduced, and
    // starts a new engine.
    void start_over();
    orvanite::Expected<void> open_read(uint32_t id, const std::string& name);
    orvanite::Expected<void> serve_read(uint32_t id, uint64_t position, uint32_t size);
    orvanite::Expected<void> append(uint32_t id, std::string_view data, records::FontStore& fonts);
    void dump_pass() const;
    // The steps of a BibTeX round (run_bibtex).
    BibRound& bib_round_for(const std::vector<std::string>& auxs, std::vector<std::string> lines, uint64_t key);
    bool run_bib_aux(BibRound& round, const StopTest& stop);
    orvanite::Expected<bool> serve_bibtex(Chan& chan, BibRound& bib, const StopTest& stop);
    void take_bib_output(BibRound& round, const std::string& aux, const orvanite::Expected<void>& ended);
    void keep_bib_round(BibRound& round);
    void launch_bibtex_ahead(const std::string& name, std::string_view bytes, std::size_t appended);
    orvanite::Expected<live::Started> start_bibtex(const std::string& aux);
    // A project file as the editor holds it, else as saved; none when it
    // is neither, or too large to hold.
    std::optional<std::string> project_file(const std::string& name) const;

    // Notes where the pages showed a keystroke's change before it.
    void mark_changes(SourceEdit& change);
    // The page that shows one place where the last keystroke's change ends.
    std::optional<std::size_t> page_of_change(const records::SyncChange& change) const;
    // A changed file's line as `sync` knows it, once for every place that
    // read it: by that place's tag among those of every name the engine
    // read the file under.
    static std::vector<records::SyncChange> sync_changes(const records::Sync& sync, const SourceEdit::File& f, uint64_t line);
    // The input names the engine spelled otherwise than their project key.
    std::map<std::string, std::string> spelled_;
    pid_t first_pid_ = -1; // the started child's id
};

} // namespace swiftleaf
