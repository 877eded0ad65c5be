// PDF conversion through a resident emberset converter child. The child is
// never given a file: it opens "swiftleaf.xdv", and each read of it is
// answered with the next piece of a stream the driver chooses: the preamble,
// the first page (for the converter's set-up scan), then one page sheet at a
// time. Between pages the child is forked into paused snapshots at page
// boundaries, each remembering the page it is ready to read, the hash of
// the page before it and how many PDF bytes had been written up to it; a
// later conversion whose first pages are unchanged resumes the last
// snapshot before the first changed page, keeps the PDF bytes up to it and
// converts only the rest. On a long document the snapshots are spaced out,
// so that a session keeps a bounded number of processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanite/error.hpp"
#include "records/bundle.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/pass_output.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/written_pages.hpp"
#include "swiftleaf/live/project_files.hpp"
#include "records/xdv.hpp"

namespace swiftleaf {

namespace paper {

// What a converter's file id stands for.
struct Open {
    // Large: a project file too large to hold, read a range at a time.
    enum Kind : uint8_t { Xdv = 0, Memory = 1, Local = 2, Output = 3, Large = 4 };
    Kind kind;
    std::shared_ptr<const std::string> bytes; // Memory only
    std::shared_ptr<const OpenFile> file;     // Large only
};

// A converter line being fed, or (inside a Snapshot) a paused one.
struct Reading {
    Chan chan;
    std::map<uint32_t, Open> files;
    std::string fonts;     // font definitions already fed to this line
    std::size_t known = 0; // entries of Paper's file list this line was told about
    pid_t pid = -1;
    uint32_t generation = 0; // forks between the started converter and it
};

// Where the last keystroke's edit kept pages, and where its PDF's
// conversion resumed: at or after them.
struct KeyResume {
    std::size_t kept = 0;
    std::size_t converted_from = 0;
};

// The page whose snapshot gets the spare copy for a keystroke whose edit
// kept the pages before `kept`. Typing inside a paragraph that runs over
// several pages resumes TeX on the paragraph's first page each time, while
// the pages up to the edited one come out unchanged and the conversion
// resumes there: for a keystroke kept as the last one was, the copy goes
// where that one's conversion resumed.
std::size_t spare_page(std::size_t kept, const std::optional<KeyResume>& last);

struct Snapshot {
    Reading reading;
    std::size_t page = 0;              // the page it is ready to read
    uint64_t page_hash = 0;            // hash of the page before it; 0 for the first
    std::size_t pdf_len = 0;           // PDF bytes written when it was taken
    std::optional<Chan::Forked> spare; // a paused copy made ahead of time
    bool spare_asked = false;          // "FORK" sent for it, "CHLD" not taken
};

// Waiting: nothing to answer yet (only when serving what has come).
enum class Served { WantsData, Ended, Waiting };

// Where the last conversion's time went, in milliseconds: starting a new
// converter line (none when a snapshot was resumed), resuming a copy of the
// snapshot before the first changed page (`forked` when no spare copy was
// ready), converting the pages from there on, and closing the PDF.
struct Timing {
    double start_ms = 0;
    double resume_ms = 0;
    double pages_ms = 0;
    double close_ms = 0;
    std::size_t from_page = 0;
    std::size_t pages = 0;
    std::size_t snapshots = 0; // taken on the way
    std::size_t arrived = 0;   // of the pages, those converted while their pass went on
    bool forked = false;
};

} // namespace paper

// Paused snapshots of one converter line, counting those a conversion
// dropped and not yet ended. With the live session's own (two passes of
// `max_snapshots`, the `ahead_spares` copies of one of them and a spare
// copy, the running engine and the one an edit set aside) and the
// converter's running line, spare and finished copy, a session stays
// within 256 engine processes.
inline constexpr std::size_t max_paper_snapshots = 48;

class Paper {
public:
    // `patience`, when given, is the driver's budget with stopped children
    // (it outlives the converter).
    Paper(std::filesystem::path engine, std::shared_ptr<records::Bundle> bundle, std::filesystem::path project,
          live::PatienceBudget* patience = nullptr);
    ~Paper();
    Paper(const Paper&) = delete;
    Paper& operator=(const Paper&) = delete;

    // Converts with the reply flag set: the complete PDF, or none. `complete`
    // keeps one more snapshot after the last page. Empties `messages()`
    // first; the converter's reports of this run land there.
    std::optional<std::string> pdf(std::span<const uint8_t> preamble, std::span<const records::Sheet> sheets, bool complete);
    // Builds the snapshots of these sheets ahead of time (no PDF is
    // finished), with one after the last page; `stop` is asked before each
    // page and ends the work early when it answers true. The first time on a
    // converter line, a copy closes a PDF nobody reads, to learn which pages
    // a close writes (see `last_written_`). With `now` below the number of
    // sheets, only the first `now` pages are converted this time (with the
    // snapshot after them), their snapshots spaced as for all the pages: a
    // later call goes on from there.
    void snapshots(std::span<const uint8_t> preamble, std::span<const records::Sheet> sheets,
                   const std::function<bool()>& stop, std::size_t now = SIZE_MAX);
    // Builds ahead, while a pass goes on, the pages it has committed so far
    // (`sheets`, of a document of about `pages`, which a pass before it
    // gave), on the line set up for
    // them (see `set_up`), without waiting for the converter: a page is fed
    // once it has finished the one before, and its snapshots are those
    // building all of them ahead takes. The next `snapshots` of these pages
    // goes on with that line. Pages that changed under it end it.
    void snapshots_arriving(std::span<const uint8_t> preamble, std::span<const records::Sheet> sheets,
                            std::size_t pages);
    // Whether `snapshots_arriving` has anything to do with this many pages
    // committed, of a document of about `pages`.
    bool wants_arriving(std::size_t committed, std::size_t pages) const;
    // Starts the converter line of the next conversion now, unless one is
    // there: the child is started and answered until it asks for the XDV
    // stream, which then waits for the first pages. Its start-up is then
    // off the path of the conversion that uses it (a learn starts it before
    // its passes, while the TeX engine starts). A start that fails is tried
    // again, and told, by that conversion.
    void start_line();
    // Sets the started line up on this preamble and first page without
    // waiting for the converter to finish: a pass that has shipped its first
    // page can set up the line while it goes on. The conversion that uses
    // the line takes it only for the same preamble and setting key (the
    // set-up reads nothing else of the page), else starts another.
    void set_up(std::span<const uint8_t> preamble, const records::Sheet& first);
    // Whether no started line waits to be set up (see `set_up`).
    bool set_up_done() const { return !started_ || primed_; }
    // Answers what the line being set up has asked meanwhile, without
    // waiting for it: its set-up then goes on while the caller works.
    void tend();
    // The conversion itself; a PDF only with the reply flag set (by `pdf`).
    std::optional<std::string> run(std::span<const uint8_t> preamble, std::span<const records::Sheet> sheets, bool complete,
                                   const std::function<bool()>& stop);

    // Answers the line's requests until it asks for more XDV data or ends;
    // `only_ready`: only those that have come, then Waiting.
    orvanite::Expected<paper::Served> serve(paper::Reading& reading, bool only_ready = false);
    // Takes a snapshot at the line's pending XDV read, ready to read `page`:
    // `reading` becomes the paused snapshot (pushed on the snapshot list)
    // and the result is the forked child's line, already waiting for data
    // again.
    orvanite::Expected<paper::Reading> snapshot(paper::Reading& reading, std::size_t page, uint64_t page_hash,
                                                std::span<const uint8_t> fonts);
    // A conversion from about `page` on is coming (an edit kept the pages
    // before it): the copy of the snapshot at or before the page
    // `paper::spare_page` picks is made now, while the caller typesets,
    // unless it is ready already. It replaces the one spare copy this Paper
    // keeps.
    void expect_page(std::size_t page);
    // Once the PDF of a keystroke is out: asks the snapshot the last
    // conversion resumed for its copy, made while the author pauses (see
    // `Live::prepare_next`); `wait` also takes it.
    void prepare_next(bool wait = false);
    // Page maps of finished copies read so far.
    std::size_t scans() const { return rescans_.scans(); }
    // Runs of pages a spare copy asked now would fault in ahead.
    std::size_t prefault_ranges() const { return last_written_.size(); }
    // Ends every converter of this Paper.
    void stop();
    // Paused converter processes (snapshots and spare copies) and the
    // deepest fork depth among them.
    std::size_t processes() const;
    uint32_t depth() const;
    // The process group of the current converter line.
    pid_t group() const { return group_; }

    // Asked between every two exchanges with the converter, the start-up
    // included: true abandons the conversion at once (a PDF being made
    // too), ending the converter line. A program that is ending must not
    // wait for a PDF nobody will read.
    void set_abandon(std::function<bool()> test) { abandon_ = std::move(test); }
    // Sends SIGKILL to every converter process of this Paper without
    // waiting; `stop` (or the destructor) reaps them.
    void signal_all() const;
    // Builds take no page snapshots: every conversion starts a new child.
    void set_no_snapshots(bool on) { no_snapshots_ = on; }
    // The pages the editor shows: building ahead takes a snapshot in front
    // of each of them (and of the page after them), the grid elsewhere.
    void show_pages(std::optional<PageSpan> pages) { shown_ = pages; }
    bool no_snapshots() const { return no_snapshots_; }
    std::size_t snapshot_count() const { return snapshots_.size(); }
    // The converter's reports (kind 0 note, 1 warning, 2 error) collected
    // while a PDF was asked for.
    const std::vector<std::pair<uint32_t, std::string>>& messages() const { return messages_; }
    void clear_messages() { messages_.clear(); }
    // Why the last run gave no PDF (empty after a run that gave one): the
    // converter's own error reports, else what went wrong in talking to it.
    const std::string& failure() const { return failure_; }
    // PDF bytes of the current converter line kept for the next resumption.
    std::size_t kept_pdf_bytes() const { return pdf_.size(); }
    const paper::Timing& last_timing() const { return timing_; }

private:
    orvanite::Expected<std::optional<std::string>> convert(std::span<const uint8_t> preamble,
                                                           std::span<const records::Sheet> sheets, bool complete,
                                                           const std::function<bool()>& stop,
                                                           std::optional<paper::Reading>& cur);
    orvanite::Expected<void> feed(paper::Reading& reading, std::span<const uint8_t> data);
    // Feeds page `k` and keeps its hash as the page the converter has.
    orvanite::Expected<void> feed_page(paper::Reading& reading, std::size_t k, const records::Sheet& sheet);
    // Tells the line what a snapshot needs it to have seen first: fonts
    // not yet fed to it, else the files it does not know. True when it told
    // one, which the line answers with its next request for data.
    orvanite::Expected<bool> tell_for_snapshot(paper::Reading& reading, std::span<const uint8_t> fonts);
    // Takes the copy that a "FORK" sent on the line made, as the snapshot
    // ready to read `page`.
    orvanite::Expected<void> keep_snapshot(paper::Reading& reading, std::size_t page, uint64_t page_hash);
    // Whether building ahead takes a snapshot in front of page `k`, with
    // dense ones from `dense_from` on and the grid elsewhere.
    bool ahead_wanted(std::size_t k, std::size_t dense_from, std::size_t grid) const;
    // Moves the parked line on through these pages as far as it goes
    // without waiting for the converter; false when the line ended.
    orvanite::Expected<bool> move_parked(std::span<const records::Sheet> sheets);
    // Starts a new converter line into `started_`, answered until it asks
    // for the XDV stream.
    orvanite::Expected<void> launch();
    orvanite::Expected<void> open_request(paper::Reading& reading, uint32_t tag);
    void kill_snapshot(paper::Snapshot& s);
    // Moves the snapshots after `index` to `retired_`, or ends them at once
    // past `max_paper_snapshots`.
    void retire_after(std::size_t index);
    // Ends the retired snapshots.
    void end_retired();
    // Keeps the snapshots within `max_paper_snapshots`.
    void thin();
    // The snapshot at or before the page the last conversion resumed.
    std::size_t resumed_index() const;
    // The last snapshot ready to read this page or one before it.
    std::size_t index_at(std::size_t page) const;
    // A running copy of snapshot `index` in `cur`.
    orvanite::Expected<void> resume(std::size_t index, std::optional<paper::Reading>& cur);
    // Keeps a spare copy of snapshot `index` only: `ask_spare`, then the
    // copy taken.
    void spare(std::size_t index);
    // As `spare`, without waiting for the copy: it is made while the
    // caller goes on, and taken when it is used or its snapshot ends.
    void ask_spare(std::size_t index);
    void take_spare(paper::Snapshot& s);
    void take_spares();
    bool resumed_fonts(std::size_t index, std::span<const records::Sheet> s, std::size_t n) const;

    std::filesystem::path engine_;
    std::filesystem::path project_;
    live::PatienceBudget* patience_;
    std::vector<paper::Snapshot> snapshots_; // in page order, the first at page 0
    // Snapshots a conversion dropped, still paused: ended once the PDF it
    // made is out (or when building ahead), as tearing them down competes
    // with the conversion for the machine.
    std::vector<paper::Snapshot> retired_;
    std::string pdf_;
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> files_;
    std::vector<std::pair<uint32_t, std::string>> messages_;
    Child child_;
    std::shared_ptr<records::Bundle> bundle_;
    std::map<std::string, std::pair<std::filesystem::file_time_type, std::shared_ptr<const std::string>>> cache_;
    uint64_t setting_ = 0;
    pid_t group_ = -1;             // process group of the current line
    std::size_t last_resumed_ = 0; // page of the snapshot the last conversion resumed
    // The pages the keystroke being converted kept (told by `expect_page`),
    // and what the last keystroke's PDF showed of where it resumes.
    std::optional<std::size_t> key_kept_;
    std::optional<paper::KeyResume> last_key_;
    // Pages the last resumed converter wrote, faulted into the next spare.
    // They are read on a thread while the finished copy waits for the
    // answer to its last write, which it never gets: its page map holds
    // still until the scan has ended, and closing its channel then ends it.
    std::vector<live::PageRange> last_written_;
    live::WrittenScan written_scan_;
    struct Scanned {
        Chan chan;
        pid_t pid = -1;
        uint32_t generation = 0;
    };
    std::optional<Scanned> scanned_;
    // By the page of the snapshot each conversion resumed.
    live::Rescans rescans_;
    // Ends the scanned copy once its scan is over (`wait`: waits for that),
    // keeping what it found.
    void end_scanned(bool wait = false);
    // The index of the first sheet whose hash differs from the one this
    // Paper converted last at its place; SIZE_MAX when none does.
    std::size_t first_changed_page(std::span<const records::Sheet> sheets) const;
    // The hash of each page as last fed to a converter.
    std::vector<uint64_t> converted_;
    // The first changed page of the last PDF waited for (SIZE_MAX: none).
    std::size_t reply_changed_ = SIZE_MAX;
    std::string failure_;
    bool no_snapshots_ = false;
    std::optional<PageSpan> shown_;
    bool reply_ = false;
    // The close of a PDF that nobody reads (see `snapshots`): it stops for
    // a request.
    bool unread_close_ = false;
    std::function<bool()> abandon_;
    paper::Timing timing_;
    // A started line waiting for its first XDV read (see `start_line`).
    std::optional<paper::Reading> started_;
    // What the started line was set up on (see `set_up`).
    struct Primed {
        std::string preamble;
        uint64_t setting = 0;
        bool ready = false; // it has asked for the next XDV bytes
        bool fits(std::span<const uint8_t> p, uint64_t s) const {
            return s == setting && std::string_view(reinterpret_cast<const char*>(p.data()), p.size()) == preamble;
        }
    };
    std::optional<Primed> primed_;
    // Set while `snapshots_arriving` converts: the pages are fed as far as
    // the converter takes them without a wait, then the line is parked.
    bool arriving_ = false;
    // Set while a conversion runs: the stop tests it asks may ask for pages
    // arriving, which must wait for it.
    bool converting_ = false;
    // The line building ahead parked with the pages that had arrived.
    struct Parked {
        paper::Reading line;
        std::size_t next = 0; // the page it is fed next
        std::size_t from = 0; // the page it resumed at
        std::size_t dense_from = 0;
        std::size_t grid = 1;
        bool busy = false;    // it has not asked for more yet
        bool forking = false; // a snapshot at `next` is asked for, its copy not taken
        bool taken = false;   // the snapshot at `next` is taken
        // One at `from` is due: the snapshot resumed there had not seen the
        // fonts of its page, and was dropped.
        bool replace = false;
    };
    std::optional<Parked> parked_;
    // While building ahead part of the pages: how many the document has.
    std::size_t grid_pages_ = 0;
    // Where the last building ahead of part of the pages stopped, and the
    // page it had resumed at.
    std::optional<std::pair<std::size_t, std::size_t>> part_;
};

} // namespace swiftleaf
