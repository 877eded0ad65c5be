// The main thread of `swiftleaf serve`: the server state (the live document
// with its converter, the build in progress, a complete compile waiting for
// its pass, the requests taken and not yet served, the auxiliary record
// kept from the last build), the processing of each request and the
// background work between requests. What is done next, and when work
// stops, the scheduler decides (serve_schedule.hpp); this file carries its
// actions out. Everything the editor sent is outside input: a request that
// cannot be served gets its reply and the server goes on. Engines that die
// show in the replies, never as a failure of the server.
#include "swiftleaf/service/serve.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

#include "orvanite/staged_file.hpp"
#include "orvanite/text.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/schedule.hpp"
#include "swiftleaf/live/tracing.hpp"
#include "swiftleaf/service/commands.hpp"
#include "swiftleaf/live/live.hpp"
#include "swiftleaf/live/paper.hpp"
#include "swiftleaf/service/reply_pdfs.hpp"
#include "swiftleaf/service/serve_schedule.hpp"

namespace swiftleaf::serve {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Why a request waiting on a lost engine is refused: the reason of the
// last loss, and that a new engine was lost as well when one was tried. An
// engine that could not be started at all is named with the setting that
// chooses it, since a missing program is what the editor's user can mend.
std::string lost_error(const Live& live, bool revived) {
    if (live.pass_state().unstarted) return engine_not_started(live.pass_state().lost);
    std::string why =
        live.pass_state().lost.empty() ? std::string("the TeX engine ended unexpectedly") : live.pass_state().lost;
    if (revived) why += "; a new engine was lost as well";
    return why;
}

// An error the log does not place: no file, no line.
tex_diagnostics::TexDiagnostic unplaced_error(std::string message) {
    return {tex_diagnostics::Severity::Error, std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

// The names of files the session's engine can open, as its transcript
// shows them.
tex_diagnostics::Openable live_sources(const Live& live) {
    return [&live](std::string_view name) { return live.source_text(name).has_value(); };
}

// Whether TeX ended the current pass on an error it could not go on from
// (a live engine stops only for such errors; others are in its transcript).
bool stopped_on_error(const Live& live) { return live.pass_state().pass_ended && live.kept_state().failed; }

// The errors of the current pass's transcript, placed in the main file
// where TeX gave no line (a package that is not found gets the line that
// loads it); a transcript that names none gives one error saying TeX
// stopped.
std::vector<tex_diagnostics::TexDiagnostic> pass_errors(const Live& live) {
    std::string_view log = live.output(live.main.substr(0, live.main.rfind('.')) + ".log").value_or("");
    auto list = tex_diagnostics::parse_tex_diagnostics(log, live_sources(live));
    tex_diagnostics::locate_in_main(list, log, live.main, *live.text,
                                    [&live](std::string_view file) { return live.source_text(file); });
    std::erase_if(list, [](const auto& d) { return d.severity != tex_diagnostics::Severity::Error; });
    // A run the system refused memory stops where it stood: that is the
    // cause, whatever the transcript got to say.
    for (const auto& [kind, text] : live.kept_state().told)
        if (kind >= 2 && orvanite::says_out_of_memory(text)) return {unplaced_error(text)};
    if (list.empty()) list.push_back(unplaced_error("TeX stopped on an error before the end of the document"));
    return list;
}

// What the last BibTeX round of a live session told, unplaced.
nlohmann::json bib_diagnostics(const Live& live) {
    std::vector<tex_diagnostics::TexDiagnostic> list;
    for (const auto& [kind, text] : live.kept_state().bib_told)
        list.push_back({kind >= 2 ? tex_diagnostics::Severity::Error : tex_diagnostics::Severity::Warning, text,
                        std::nullopt, std::nullopt, std::nullopt});
    return diagnostics_json(list, live.project);
}

// Whether a lost engine is worth starting again: not when the document
// itself ends every engine at the same place.
bool worth_reviving(const Live& live) { return !live.pass_state().lost_for_good; }

FileMap file_map(std::map<std::string, std::string>& files) {
    FileMap m;
    for (auto& [name, text] : files) m.emplace(name, std::make_shared<const std::string>(std::move(text)));
    return m;
}

// The span of the pages a request says the editor shows, 0-based; none
// when it names no page (page numbers start at 1).
std::optional<PageSpan> shown_pages(const std::vector<uint64_t>& shows) {
    std::optional<PageSpan> span;
    for (uint64_t page : shows) {
        if (page == 0 || page > SIZE_MAX) continue;
        std::size_t at = static_cast<std::size_t>(page - 1);
        if (!span) span = PageSpan{at, at};
        span->first = std::min(span->first, at);
        span->last = std::max(span->last, at);
    }
    return span;
}

// Replaces `path` with `bytes`; false on any failure, with its reason in
// `why` when given. The bytes are staged beside the name and renamed over
// it, so a link found there (a cloned project can carry one) is replaced,
// never written through, and a reader never sees half a PDF. A name with a
// NUL byte would silently name another file, so it is a failure too.
// With `file`, it also says which file it wrote (see `WrittenPdf`).
bool write_file(const std::string& path, const std::string& bytes, std::string* why = nullptr,
                WrittenPdf* file = nullptr) {
    auto fail = [&](int code) {
        if (why) *why = "cannot write " + orvanite::from_utf8_lossy(path) + ": " + std::strerror(code);
        return false;
    };
    if (path.empty() || path.find('\0') != std::string::npos) return fail(EINVAL);
    auto written = [&]() -> orvanite::Expected<void> {
        const fs::path named(path);
        auto folder = orvanite::OwnFolder::open(named.parent_path(), "", orvanite::OwnFolder::Make::Nothing);
        if (!folder) return std::move(folder).error();
        auto staged = orvanite::StagedFile::create(*folder, named.filename().string());
        if (!staged) return std::move(staged).error();
        if (auto r = staged->write(bytes); !r) return r;
        // The temporary becomes the file under the name: its identity is
        // the file's.
        struct stat in, st;
        if (file) {
            if (::fstat(folder->fd(), &in) != 0 || ::fstat(staged->fd(), &st) != 0)
                return orvanite::Error::from_errno(errno);
            *file = written_pdf(path, in, st);
        }
        return staged->place();
    }();
    if (written) return true;
    // The system's reason, wherever in the chain it was given.
    for (const orvanite::Error* e = &written.error(); e; e = e->cause())
        if (e->os_code() != 0) return fail(e->os_code());
    return fail(EIO);
}

// The file name before its last extension, as a stem: "a.b.tex" gives
// "a.b"; a name whose only dot leads it is its own stem.
std::string file_stem(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Where the project directory of a request must exist: an engine child
// cannot be started in a directory that is not there.
std::optional<std::pair<fs::path, std::string>> project_of(const std::string& main) {
    auto split = split_main(main);
    if (!split) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(split->first, ec)) return std::nullopt;
    return split;
}

// Names the buffers of "files" as the session looks them up: relative to
// the project, without "." or ".." steps (`project_name`). An editor names
// a buffer as it names "main" (an absolute path, "./chapter.tex", the real
// path of a linked project folder), and a buffer that were kept under such
// a name would never be read, the saved file being typeset instead without
// a word. A name outside the project, or two names of one file, refuse the
// request: the reason, or none.
std::optional<std::string> project_files(std::map<std::string, std::string>& files, const fs::path& project) {
    std::map<std::string, std::string> named;
    fs::path root = project_root(project);
    for (auto& [name, text] : files) {
        auto key = project_name(project, root, name);
        std::string shown = orvanite::from_utf8_lossy(name);
        if (!key) return "the file " + shown + " in \"files\" is not inside the project";
        if (!named.emplace(std::move(*key), std::move(text)).second)
            return "the file " + shown + " in \"files\" is named twice";
    }
    files = std::move(named);
    return std::nullopt;
}

struct Learned {
    std::optional<uint64_t> since;
    std::string text;
    FileMap files;
    uint64_t id = 0;
    bool pages = true;
};

struct Document {
    std::unique_ptr<Live> live;
    std::optional<Learned> learned;
    std::string main;
    std::unique_ptr<Paper> paper;
    std::optional<std::pair<std::vector<uint64_t>, uint64_t>> adopted;
    // What the editor holds at each page position: the pages the last
    // adopted learn left it, with those of every compile reply since over
    // them.
    std::vector<uint64_t> held_pages;
    bool settled = false;
    bool prerendered = false;
    // A new engine was started for the last request after its engine was
    // lost: once per request, so that a document that kills every engine
    // costs one more pass, never an endless series.
    bool revived = false;
};

struct Preview {
    std::string out;
    Clock::time_point started;
    std::set<std::string> have;
    uint64_t id = 0;
    bool settled = false;
    bool revived = false;
};

struct Build {
    std::unique_ptr<Live> live;
    std::string main;
    std::string out;
    std::unique_ptr<Paper> paper;
    std::optional<std::string> project;
    Clock::time_point started;
    uint64_t id = 0;
    uint64_t fetch_failures = 0; // the bundle's count when the build began
    bool revived = false;        // started again once after a lost engine
};

class Server {
public:
    Server(fs::path engine, Output& out, Queue& queue, std::atomic<uint64_t>& pending, Patience patience)
        : engine_(std::move(engine)), out_(out), queue_(queue), pending_(pending), patience_(patience) {
        renew();
        // The bundle's index (milliseconds to read and check, and every
        // learn and build needs it) is read while the first request is still
        // on its way in: the reader thread takes it meanwhile.
        (void)bundle_->files();
    }

    ~Server() {
        // Every engine and converter line is told to end before any is
        // waited for, so that they end side by side rather than one after
        // the other.
        auto signal = [](Live* live, Paper* paper) {
            if (live) live->signal_all();
            if (paper) paper->signal_all();
        };
        if (document_) signal(document_->live.get(), document_->paper.get());
        if (build_) signal(build_->live.get(), build_->paper.get());
        for (const WrittenPdf& pdf : reply_pdfs_.take_all()) remove_written(pdf);
        for (const WrittenPdf& pdf : old_pdfs_) remove_written(pdf);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Carries out what the scheduler decides, step by step. At the end of
    // the input nothing more is answered (the output is sealed): requests
    // still queued are not even taken.
    void run() {
        while (!queue_.closed()) {
            // Memory the system refuses ends the work it was refused for,
            // never the server.
            try {
                if (!step()) return;
            } catch (const std::bad_alloc&) {
                ran_out_of_memory();
            }
        }
    }

private:
    // One step of the loop; false once nothing more is to be done.
    bool step() {
        Request r;
        auto took = queue_.try_take(r);
        if (took == Queue::Take::Got) {
            take(std::move(r));
            return true;
        }
        switch (decide_step(scheduling())) {
        case StepAction::End: return false;
        case StepAction::RefuseLearn: refuse_learn(); break;
        case StepAction::RefuseComplete: refuse_complete(); break;
        case StepAction::RefuseHeld: refuse_held(); break;
        case StepAction::ServeHeld: serve_held(); break;
        case StepAction::SettleLearn: settle_learn(); break;
        case StepAction::AdvanceBuild: advance_build(); break;
        case StepAction::AdvanceComplete: advance_preview(); break;
        case StepAction::AdvanceDocument: advance_document(); break;
        case StepAction::WaitForRequest: {
            give_back_memory();
            auto next = queue_.take();
            if (!next) return false;
            take(std::move(*next));
            break;
        }
        }
        return true;
    }

    // What a step was doing when the system refused it memory is dropped,
    // and whoever waits for it is answered so: the request being served,
    // the learn, the build, the complete compile. The document goes too,
    // since its session may be half changed; the next learn makes it anew,
    // with the memory its old one held given back.
    void ran_out_of_memory() {
        // The ids first, then the work goes, and with it the memory it
        // held, so that the replies find room.
        const std::optional<uint64_t> served = serving_id_;
        const std::optional<uint64_t> waiting[] = {learning() ? std::optional(document_->learned->id) : std::nullopt,
                                                   build_ ? std::optional(build_->id) : std::nullopt,
                                                   preview_ ? std::optional(preview_->id) : std::nullopt};
        build_.reset();
        preview_.reset();
        document_.reset();
        give_back_memory();
        try {
            const std::string why(orvanite::kOutOfMemory);
            if (served) answer(error_reply(*served, why));
            for (const auto& id : waiting)
                if (id && id != served) out_.write(error_reply(*id, why));
        } catch (const std::bad_alloc&) {
            // Not even a reply fits: these requests go unanswered, and the
            // server goes on.
        }
        serving_ = Serving{};
        serving_id_.reset();
    }

    // With nothing left to do, the memory the work before freed goes back
    // to the system: the heap keeps what a long pass or a dropped document
    // freed (hundreds of megabytes after a document that shipped pages
    // for ever) unless it is trimmed. Only a sizeable amount is worth it:
    // what is trimmed is faulted in again when it is used.
    // The trace says how much went back, by the server's resident size.
    static void give_back_memory() {
        constexpr std::size_t kWorthTrimming = std::size_t(16) << 20;
        std::size_t free_bytes = ::mallinfo2().fordblks;
        if (free_bytes < kWorthTrimming) return;
        uint64_t before = live::tracing() ? resident_bytes() : 0;
        ::malloc_trim(0);
        if (live::tracing())
            std::fprintf(stderr, "trace: idle with %zu bytes of the heap free, resident %llu bytes, then %llu\n",
                         free_bytes, static_cast<unsigned long long>(before),
                         static_cast<unsigned long long>(resident_bytes()));
    }

    static uint64_t resident_bytes() {
        unsigned long long size = 0, resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }

    // A keystroke answered with the reply of a newer one (see take).
    struct Rider {
        uint64_t id = 0;
        Clock::time_point taken;
    };

    // A request taken off the queue and not yet served.
    struct Held {
        Request request;
        Waiting what;
        std::vector<Rider> riders;
        bool behind_learn = false;
    };

    // The request being served: the keystrokes its reply answers too, and
    // whether it waited behind a learn.
    struct Serving {
        std::vector<Rider> riders;
        bool behind_learn = false;
    };

    static Waiting waiting_of(const Request& r, Clock::time_point taken) {
        Ask ask = Ask::Other;
        if (r.op == "learn") ask = Ask::Learn;
        else if (r.op == "build") ask = Ask::Build;
        else if (r.op == "stop") ask = Ask::Stop;
        else if (r.op == "compile" && r.out)
            ask = !r.complete ? Ask::Keystroke : r.settled ? Ask::Settled : Ask::Complete;
        return {ask, r.main, taken};
    }

    bool queued() const { return pending_.load() != 0; }
    bool learning() const { return document_ && document_->learned; }

    // Everything the scheduler decides on, as it stands now.
    Scheduling scheduling() const {
        Scheduling s;
        s.held = held_.size();
        if (!held_.empty()) {
            s.first_held = held_.front().what;
            s.last_held = held_.back().what;
            // Keystrokes merged into one have waited since the first.
            if (!held_.front().riders.empty()) s.first_held->taken = held_.front().riders.front().taken;
        }
        for (std::size_t i = 0; i < held_.size(); i++) {
            s.build_held |= held_[i].what.ask == Ask::Build;
            s.overtaker_held |= i > 0 && held_[i].what.ask != Ask::Stop;
        }
        s.queued = queued();
        s.input_ended = queue_.closed();
        s.learn_waiting = learning();
        if (s.learn_waiting) s.learn_moved = std::max({learn_served_, learn_converted_, document_->live->read_on()});
        s.learn_overtaken = s.learn_waiting && learn_overtaken_;
        s.build_running = build_ != nullptr;
        s.complete_waiting = preview_.has_value();
        s.document_unsettled = document_ && !(document_->settled && document_->prerendered);
        s.now = Clock::now();
        s.patience = patience_;
        return s;
    }

    // The stop test of a piece of work: the scheduler's, asked about it.
    // What can change its answer while the work pauses is a request read
    // (or the end of the input): that is what a pause waits on.
    // `meanwhile`, when given, is done each time the test is asked, before
    // it answers.
    StopTest stop_for(Work work, Clock::time_point started = Clock::now(), bool behind_learn = false,
                      std::function<void()> meanwhile = {}) {
        Working w{work, started, behind_learn};
        return StopTest(
            [this, w, meanwhile = std::move(meanwhile)] {
                if (meanwhile) meanwhile();
                return decide_work(scheduling(), w) == WorkAction::Interrupt;
            },
            [this](Clock::time_point until) { queue_.wait_until(until); }, queue_.wake_fd());
    }

    void renew() {
        // A learn still waiting is answered before its document goes.
        refuse_learn();
        build_.reset();
        preview_.reset();
        document_.reset();
        saved_.reset();
        bundle_ = records::Bundle::open();
        fonts_ = std::make_unique<records::FontStore>(bundle_);
    }

    // A request taken off the queue: held in order, merged into the last
    // held keystroke, or (a stop) carried out at once.
    void take(Request r) {
        pending_.fetch_sub(1);
        Held h;
        h.what = waiting_of(r, Clock::now());
        h.request = std::move(r);
        h.behind_learn = learning();
        switch (decide_read(scheduling(), h.what)) {
        case ReadAction::StopBuild: stop_build(); return;
        case ReadAction::StopBuildAndHold: stop_build(); break;
        case ReadAction::OvertakeLearn: refuse_learn(); break;
        case ReadAction::Hold: break;
        case ReadAction::Merge: {
            // The earlier keystroke keeps only its id and time: its text is
            // never typeset.
            Held earlier = std::move(held_.back());
            held_.pop_back();
            h.riders = std::move(earlier.riders);
            h.riders.push_back({earlier.request.id, earlier.what.taken});
            h.behind_learn = h.behind_learn || earlier.behind_learn;
            break;
        }
        }
        held_.push_back(std::move(h));
    }

    // The waiting learn is answered {"id", "ok": false}; its text goes on
    // settling in the background.
    void refuse_learn() {
        if (!learning()) return;
        out_.write(refusal(document_->learned->id));
        document_->learned.reset();
    }

    // Refuses the first held request unstarted: it would be overtaken by
    // the one behind it at once.
    void refuse_held() {
        Held h = std::move(held_.front());
        held_.pop_front();
        learn_overtaken_ |= learning();
        serving_ = Serving{std::move(h.riders), h.behind_learn};
        answer(refusal(h.request.id));
        serving_ = Serving{};
    }

    // The waiting complete compile is answered {"id", "ok": false}: the
    // request after it is about to be answered.
    void refuse_complete() {
        out_.write(refusal(preview_->id));
        preview_.reset();
    }

    // Serves the first held request, with a patience budget of its own
    // with stopped children that lasts until the next request is served.
    void serve_held() {
        Held h = std::move(held_.front());
        held_.pop_front();
        learn_overtaken_ |= learning();
        if (h.what.ask == Ask::Stop) {
            stop_build();
            return;
        }
        request_patience_.reset();
        request_patience_.emplace(patience_budget_);
        serving_ = Serving{std::move(h.riders), h.behind_learn};
        serving_id_ = h.request.id;
        handle(std::move(h.request), h.what.taken);
        // Left unanswered only at the end of the input.
        serving_ = Serving{};
        serving_id_.reset();
    }

    // Writes the reply to the request being served, after the same reply
    // to each keystroke merged into it (with its own id and time).
    void answer(const json& reply) {
        for (const Rider& r : serving_.riders) {
            json copy = reply;
            copy["id"] = r.id;
            if (copy.contains("ms")) copy["ms"] = milliseconds(live::ms_since(r.taken));
            out_.write(copy);
        }
        serving_.riders.clear();
        out_.write(reply);
        // Answered: whatever fails after this is not said to it again.
        serving_id_.reset();
    }

    void stop_build() {
        if (!build_) return;
        out_.write(refusal(build_->id));
        build_.reset();
    }

    std::unique_ptr<Paper> new_paper(const fs::path& project, bool snapshots) {
        auto p = std::make_unique<Paper>(engine_, bundle_, project, &patience_budget_);
        p->set_no_snapshots(!snapshots);
        // Once the input has ended, no PDF is worth waiting for.
        p->set_abandon([this] { return queue_.closed(); });
        return p;
    }

    // A request is checked completely before it changes anything: one that
    // is refused leaves the document, its engine and a running build as
    // they were.
    void handle(Request r, Clock::time_point taken) {
        if (r.op == "stop") {
            stop_build();
            return;
        }
        if ((r.op == "learn" || r.op == "build") && bundle_->selection_changed()) {
            stop_build();
            renew();
        }
        auto files = bundle_->files();
        std::error_code ec;
        if (!files || !fs::is_regular_file(files->format_file, ec)) {
            std::string refused = files ? std::string() : bundle_->refusal();
            answer(error_reply(r.id, refused.empty() ? "Run Orvanite to prepare the LaTeX format first" : refused));
            return;
        }
        bool known = r.op == "build" || r.op == "learn" || (r.op == "compile" && r.out);
        if (!known) {
            answer(error_reply(r.id, "unknown op"));
            return;
        }
        // A build and a new document need the project directory; a request
        // for the current document does not look at it again.
        bool other_main = !document_ || fs::path(document_->main) != fs::path(r.main);
        // Only a learn makes a document: a compile of another main file
        // (another editor tab) is refused and leaves the learned one as it
        // is, since it has nothing to be compared with.
        if (r.op == "compile" && other_main) {
            if (!project_of(r.main)) answer(error_reply(r.id, "no main file"));
            else if (document_) answer(error_reply(r.id, "not the learned document: learn this main file first"));
            else answer(refusal(r.id));
            return;
        }
        bool new_document = r.op == "learn" && other_main;
        std::optional<std::pair<fs::path, std::string>> where;
        if (r.op == "build" || new_document) {
            where = project_of(r.main);
            if (!where || (r.op == "build" && !r.out)) {
                answer(error_reply(r.id, "no main file"));
                return;
            }
        }
        const fs::path& project = where ? where->first : document_->live->project;
        if (auto why = project_files(r.files, project)) {
            answer(error_reply(r.id, *why));
            return;
        }
        if (r.op == "build") start_build(r, *where);
        else document_request(r, where, taken);
    }

    void start_build(Request& r, const std::pair<fs::path, std::string>& where) {
        stop_build();
        auto b = std::make_unique<Build>();
        b->fetch_failures = bundle_->fetch_failures();
        b->live = Live::start(engine_, bundle_, where.first, where.second, r.text, true, &patience_budget_);
        if (!r.files.empty()) b->live->edit(r.text, file_map(r.files));
        if (r.project) {
            auto saved = std::move(saved_);
            saved_.reset();
            if (saved && !r.clean && saved->first == *r.project) b->live->use_auxiliary(std::move(saved->second));
        }
        b->paper = new_paper(where.first, false);
        b->main = r.main;
        b->out = *r.out;
        b->project = r.project;
        b->started = Clock::now();
        b->id = r.id;
        build_ = std::move(b);
    }

    void document_request(Request& r, const std::optional<std::pair<fs::path, std::string>>& where,
                          Clock::time_point taken) {
        // The buffers are taken out of the request once: the new
        // document's session and the learned state share them.
        FileMap files = file_map(r.files);
        if (where) {
            // The old document's session and converter end before the new
            // ones start; its editor may still show its PDFs.
            document_.reset();
            for (WrittenPdf& pdf : reply_pdfs_.take_all()) old_pdfs_.push_back(std::move(pdf));
            auto d = std::make_unique<Document>();
            d->live = Live::start(engine_, bundle_, where->first, where->second, r.text, false, &patience_budget_);
            if (!files.empty()) d->live->edit(r.text, files);
            d->paper = new_paper(where->first, true);
            d->paper->start_line();
            d->main = r.main;
            document_ = std::move(d);
        }
        if (auto shown = shown_pages(r.shows)) document_->live->show_pages(shown);
        if (r.op == "compile") compile(r, std::move(files), taken);
        else learn(r, std::move(files));
    }

    void compile(Request& r, FileMap files, Clock::time_point taken) {
        Document& d = *document_;
        if (!d.adopted) {
            answer(refusal(r.id));
            return;
        }
        d.settled = false;
        d.revived = false;
        Preview p;
        p.out = *r.out;
        p.started = taken;
        p.have = std::move(r.have);
        p.id = r.id;
        p.settled = r.settled && r.complete;
        if (!r.complete) {
            // The editor waits from here to the reply.
            live::PromptScope prompt;
            // Keystrokes that waited behind a learn are the first the editor
            // sees after it: given up for a newer one, they would leave it
            // waiting for the first keystroke's costs once more, so they
            // have the learn's patience.
            auto impatient = stop_for(Work::Keystroke, Clock::now(), serving_.behind_learn);
            // The converter's copy before the edited page is made while TeX
            // typesets it.
            auto expect = [&d](std::size_t kept) { d.paper->expect_page(kept); };
            bool stopped = !d.live->keystroke(r.text, files, *fonts_, impatient, expect);
            // An engine killed from outside can take the resumed snapshot
            // with it: the edit is then typeset again by a fresh engine, once,
            // instead of answering with the pages that existed before it.
            if (!stopped && d.live->engine_lost() && worth_reviving(*d.live)) {
                d.revived = true;
                d.live->restart();
                d.live->snapshot_anywhere();
                stopped = d.live->run_until(*fonts_, impatient);
            }
            // Given up for a newer request, the keystroke is refused; at the
            // end of the input nobody waits for it.
            if (stopped) {
                if (!queue_.closed()) answer(refusal(p.id));
                return;
            }
            // Lost again: the pages it left are partial, not the edit's.
            if (d.live->engine_lost()) {
                lost_reply(p.id);
                return;
            }
            // TeX gave up before the page of the change: the editor is told
            // why instead of being sent the pages that came before it.
            if (stopped_on_error(*d.live) && !d.live->changed_page()) {
                stopped_reply(p.id);
                return;
            }
            preview_reply(p, false, 0);
            return;
        }
        if (!(r.settled && d.live->has_source(r.text, files))) d.live->edit(r.text, files);
        preview_ = std::move(p);
        advance_preview();
    }

    void learn(Request& r, FileMap files) {
        Document& d = *document_;
        if (r.bbl) {
            auto split = split_main(r.main);
            if (split) d.live->tool_output(file_stem(split->second) + ".bbl", *r.bbl);
        }
        // The session takes the learned source whatever it held: the
        // compiles that could bring it there wait behind the learn.
        if (!d.live->has_source(r.text, files)) {
            d.live->edit(r.text, files);
            d.settled = false;
        }
        d.revived = false;
        if (d.live->engine_lost()) {
            // The last request gave up on a lost engine: a learn tries anew.
            d.live->restart();
            d.settled = false;
        }
        if (d.live->inputs_changed()) {
            d.live->drop_outputs();
            d.live->restart();
            d.paper = new_paper(d.live->project, true);
            d.paper->start_line();
            d.settled = false;
        }
        Learned l;
        l.since = r.since;
        l.text = std::move(r.text);
        l.files = std::move(files);
        l.id = r.id;
        l.pages = r.pages;
        d.learned = std::move(l);
        learn_served_ = Clock::now();
        learn_overtaken_ = false;
        if (d.settled) adopt();
    }

    // Records what the editor holds once the session's source is the one
    // it reported, and answers its "learn". A text on which TeX stops is
    // refused with the errors, as a compile of it is, and what the editor
    // held before stays adopted.
    void adopt() {
        Document& d = *document_;
        if (!d.learned || !d.live->has_source(d.learned->text, d.learned->files)) return;
        if (d.live->engine_lost()) return; // partial pages are nothing to compare with
        Learned l = std::move(*d.learned);
        d.learned.reset();
        if (stopped_on_error(*d.live)) {
            stopped_reply(l.id);
            return;
        }
        bool forget = !l.pages;
        if (!forget && l.since)
            forget = d.live->written_after(static_cast<int64_t>(std::min<uint64_t>(*l.since, INT64_MAX)));
        d.held_pages = learned_pages(d.live->pass_state().reader.hashes(), d.held_pages,
                                refused_builds_.count(fs::path(d.main)) > 0, forget);
        d.adopted = std::make_pair(d.held_pages, l.id);
        answer(learned_reply(l.id, l.text.size()));
    }

    // Runs the waiting complete compile on; answers it when its pass ended
    // (or the document settled, when it asked for that).
    void advance_preview() {
        Document& d = *document_;
        auto stop = stop_for(Work::Complete);
        bool done;
        if (!preview_->settled) done = !d.live->run_until(*fonts_, stop);
        else done = d.live->settle_pages(*fonts_, stop);
        if (!done) return;
        if (d.live->engine_lost()) {
            // The engine was lost before the pass ended: run it once more
            // from nothing rather than answer with a partial pass; lost
            // again, the editor is told why.
            if (!preview_->revived && worth_reviving(*d.live)) {
                preview_->revived = true;
                d.live->restart();
                return;
            }
            uint64_t id = preview_->id;
            d.revived = preview_->revived;
            preview_.reset();
            lost_reply(id);
            return;
        }
        Preview p = std::move(*preview_);
        preview_.reset();
        if (stopped_on_error(*d.live)) {
            stopped_reply(p.id);
            return;
        }
        std::size_t count = d.live->committed_pages();
        preview_reply(p, true, count);
    }

    // Refuses a compile whose pass TeX ended on an error before the pages
    // the reply was to carry, with the errors of its transcript.
    void stopped_reply(uint64_t id) {
        Live& live = *document_->live;
        answer(failure_reply(id, diagnostics_json(pass_errors(live), live.project)));
    }

    // Refuses a request whose engine was lost (again, or for good) with the
    // reason. The document's background work then stops until the next
    // request: it has had its new engine for this one.
    void lost_reply(uint64_t id) {
        Document& d = *document_;
        std::string why = lost_error(*d.live, d.revived);
        answer(failure_reply(id, diagnostics_json({unplaced_error(std::move(why))}, d.live->project)));
        d.revived = true;
    }

    void preview_reply(const Preview& p, bool complete, std::size_t count) {
        Document& d = *document_;
        Live& live = *d.live;
        if (!d.adopted) {
            answer(refusal(p.id));
            return;
        }
        bool more = false;
        if (complete && !p.settled) {
            // BibTeX tells whether another pass is due; a newer request
            // overtakes a reply that waits for it.
            auto due = live.more_passes(stop_for(Work::Complete));
            if (!due) {
                if (!queue_.closed()) answer(refusal(p.id));
                return;
            }
            more = *due;
        }
        std::vector<records::Sheet> sheets = live.sheets(complete ? count : SIZE_MAX);
        std::vector<uint64_t> hashes;
        for (const auto& s : sheets) hashes.push_back(s.hash);
        PageList list = page_list(hashes, d.adopted->first, p.have);
        json reply;
        reply["id"] = p.id;
        reply["ok"] = true;
        reply["compile"] = d.adopted->second;
        if (complete) {
            reply["count"] = static_cast<uint64_t>(count);
            reply["more"] = more;
        }
        // A settled document's bibliography is final: what BibTeX's last
        // round said against it (a run that failed, whose last good
        // bibliography the pages keep, or a database it could not read)
        // is said with the pages.
        if (p.settled && !live.kept_state().bib_told.empty()) reply["diagnostics"] = bib_diagnostics(live);
        if (list.missing) {
            auto bytes = d.paper->pdf(live.preamble(), sheets, complete);
            // Abandoned at the end of the input: no reply.
            if (!bytes && queue_.closed()) return;
            if (!bytes) {
                // A converter line can be left unable to finish (a snapshot
                // that died, a resumed state that fails): once more with a
                // fresh line, so that one bad line never stalls the preview.
                d.paper->stop();
                bytes = d.paper->pdf(live.preamble(), sheets, complete);
            }
            std::string name = p.out + token(sheets.back().hash) + ".pdf";
            std::string why;
            WrittenPdf file;
            if (!bytes) why = d.paper->failure();
            else write_pdf(name, *bytes, &why, &file);
            if (!why.empty()) {
                // The editor shows the reason; the document stays as it is.
                d.paper->stop();
                answer(error_reply(p.id, why));
                return;
            }
            reply["pdf"] = name;
            for (const WrittenPdf& replaced : reply_pdfs_.named(file, sheets.size())) remove_written(replaced);
        }
        reply["pages"] = std::move(list.pages);
        reply["ms"] = milliseconds(live::ms_since(p.started));
        answer(reply);
        // Each listed page is now the one the editor shows in its place:
        // sent, held by its token, or unchanged.
        if (d.held_pages.size() < hashes.size()) d.held_pages.resize(hashes.size());
        std::copy(hashes.begin(), hashes.end(), d.held_pages.begin());
        live.prepare_next();
        d.paper->prepare_next();
    }

    // Answers a finished build; the record worth keeping for the next build
    // of the same project, if any.
    std::optional<std::pair<std::string, records::Auxiliary>> build_reply(Build& b) {
        Live& live = *b.live;
        std::string log = console_log(live);
        std::optional<std::string> bytes;
        bool converted = !live.kept_state().failed && !live.kept_state().needs_biber && !live.engine_lost();
        if (converted)
            bytes = b.paper->pdf(live.preamble(), live.sheets(live.pass_state().reader.pages().size()), false);
        else b.paper->clear_messages();
        // Abandoned at the end of the input: no reply.
        if (!bytes && queue_.closed()) return std::nullopt;
        append_told(log, live.kept_state().told);
        // Where the reports relayed for the other tools and the server begin.
        std::size_t relayed = log.size();
        std::string name = b.out + std::to_string(b.id) + ".pdf";
        bool written = relay_and_write(b, converted, bytes, name, log);
        if (written) refused_builds_.erase(fs::path(b.main));
        else refused_builds_.insert(fs::path(b.main));
        std::size_t relayed_end = log.size();
        if (!written && !live.kept_state().needs_biber)
            log += "error: halted on potentially-recoverable error as specified\n";
        auto diagnostics = build_diagnostics(live, log, relayed, relayed_end);
        auto bbl = live.output_or_tool(live.main.substr(0, live.main.rfind('.')) + ".bbl");
        json reply;
        reply["bbl"] = bbl ? json(std::string(*bbl)) : json(nullptr);
        reply["biber"] = live.kept_state().needs_biber;
        reply["diagnostics"] = diagnostics_json(diagnostics, live.project);
        reply["id"] = b.id;
        reply["log"] = std::move(log);
        reply["ms"] = milliseconds(live::ms_since(b.started));
        reply["ok"] = written;
        reply["pdf"] = written ? json(name) : json(nullptr);
        std::optional<std::pair<std::string, records::Auxiliary>> kept;
        if (written && b.project) {
            if (auto record = live.auxiliary(); record && record->reusable())
                kept = std::make_pair(*b.project, std::move(*record));
        }
        // Nothing the pass wrote is needed any more; held while the reply is
        // written, a long transcript would be in memory three times.
        live.drop_outputs();
        out_.write(reply);
        return kept;
    }

    // A finished build's terminal output, which becomes the start of its
    // log instead of being copied, since a document that prints in a loop
    // leaves hundreds of megabytes of it.
    static std::string console_log(Live& live) {
        std::string log = live.take_console();
        log.insert(0, "note: Running TeX ...\n");
        // An engine stopped at a prompt leaves the line open; the messages
        // below must start lines of their own to be read as diagnostics.
        if (log.back() != '\n') log += '\n';
        return log;
    }

    static void append_told(std::string& log, const std::vector<std::pair<uint32_t, std::string>>& list) {
        for (const auto& [kind, text] : list) log += std::string(kind_word(kind)) + ": " + text + "\n";
    }

    // Adds what the other tools and the server have to say about a build to
    // its log, and writes its PDF as `name`: whether it was written.
    bool relay_and_write(Build& b, bool converted, const std::optional<std::string>& bytes, const std::string& name,
                         std::string& log) {
        Live& live = *b.live;
        append_told(log, live.kept_state().bib_told);
        append_told(log, b.paper->messages());
        if (live.engine_lost() && (worth_reviving(live) || live.pass_state().unstarted))
            log += "error: " + lost_error(live, b.revived) + "\n";
        bool converter_error = false;
        for (const auto& m : b.paper->messages()) converter_error |= m.first >= 2;
        // A converter that reported nothing (it could not be started, or
        // ended) still gives its reason.
        if (converted && !bytes && !converter_error) log += "error: " + b.paper->failure() + "\n";
        // Files the bundle could not fetch show as missing fonts or
        // packages; the reason behind them is said once.
        if (live.bundle->fetch_failures() != b.fetch_failures) log += "error: " + live.bundle->fetch_failure() + "\n";
        std::string why;
        bool written = bytes && !converter_error && write_pdf(name, *bytes, &why);
        // Said as a compile reply says it; the closing note of the log is
        // then not the only reason the build gives.
        if (!why.empty()) log += "error: " + why + "\n";
        return written;
    }

    // The diagnostics of a build's log. The log's reading keeps only what
    // came before the last TeX run or within it; the reports relayed
    // between `relayed` and `relayed_end` are read on their own too, so that
    // a BibTeX run that failed after it (a style that never ends, say) does
    // not leave the build without its reason.
    static std::vector<tex_diagnostics::TexDiagnostic> build_diagnostics(const Live& live, const std::string& log,
                                                                         std::size_t relayed,
                                                                         std::size_t relayed_end) {
        auto diagnostics = tex_diagnostics::parse_tex_diagnostics(log, live_sources(live));
        for (auto& d : tex_diagnostics::parse_tex_diagnostics(
                 std::string_view(log).substr(relayed, relayed_end - relayed), live_sources(live)))
            if (std::find(diagnostics.begin(), diagnostics.end(), d) == diagnostics.end())
                diagnostics.push_back(std::move(d));
        tex_diagnostics::locate_in_main(diagnostics, log, live.main, *live.text,
                                        [&live](std::string_view file) { return live.source_text(file); });
        return diagnostics;
    }

    // The document's settling stopped on a lost engine: what the lost pass
    // left is partial. Typesets again from a new engine once, else tells a
    // waiting learn why and waits for the next request with nothing to
    // convert ahead.
    void after_lost_settle() {
        Document& d = *document_;
        if (!d.revived && worth_reviving(*d.live)) {
            d.revived = true;
            d.live->restart();
            return;
        }
        if (d.learned) {
            uint64_t id = d.learned->id;
            d.learned.reset();
            lost_reply(id);
        }
        d.settled = true;
        d.prerendered = true;
    }

    // Runs the build on; answers it once it has settled, after a pass on a
    // new engine if it lost its engine.
    void advance_build() {
        Live& live = *build_->live;
        if (!live.settle_pages(*fonts_, stop_for(Work::Build))) return;
        if (live.engine_lost() && !build_->revived && worth_reviving(live)) {
            // Once more from a new engine; what the lost pass said
            // would otherwise be told twice.
            build_->revived = true;
            live.forget_told();
            live.restart();
            return;
        }
        auto b = std::move(build_);
        if (auto kept = build_reply(*b)) saved_ = std::move(kept);
    }

    // A waiting "learn" is answered once the pages have settled and have
    // been converted ahead, up to the page after those the editor shows
    // when it says which: the editor's first keystroke is answered with
    // the PDF of every page up to it, which would otherwise start a
    // converter and convert them all. The warm pass, the rest of the pages
    // and the idle work that follow only speed up later keystrokes, so the
    // editor does not wait for them.
    // A learn whose text has not settled when the requests behind it have
    // waited long enough is refused, and they are served: the document goes
    // on settling in the background.
    void settle_learn() {
        Document& d = *document_;
        // The converter's line is set up on the first page a pass ships,
        // while TeX goes on. A pass that may be the last has the pages the
        // learn waits for converted on that line as it commits them, while
        // TeX goes on: the learn then waits for little more than the pass.
        auto stop = stop_for(Work::Learn, Clock::now(), false, [&d] {
            d.paper->tend();
            const std::size_t committed = d.live->committed_pages();
            if (committed == 0) return;
            if (!d.paper->set_up_done()) {
                if (auto first = d.live->sheets(1); !first.empty()) d.paper->set_up(d.live->preamble(), first[0]);
                return;
            }
            auto shown = d.live->shown_pages();
            if (!shown) return;
            const std::size_t wanted = std::min(committed, learn_pages(*shown)), pages = d.live->kept_state().pages;
            if (!d.paper->wants_arriving(wanted, pages) || d.live->rerun_certain()) return;
            d.paper->show_pages(shown);
            d.paper->snapshots_arriving(d.live->preamble(), d.live->sheets(wanted), pages);
        });
        bool done = d.live->settle_pages(*fonts_, stop);
        if (done && d.live->engine_lost()) {
            after_lost_settle();
            return;
        }
        // The author is about to type, anywhere: copies of snapshots over
        // the body are made while the pages are converted ahead.
        const auto settled_at = Clock::now();
        if (done) d.live->spare_ahead();
        // Each page converted is the learn moving on.
        auto converting = [this, &stop] {
            learn_converted_ = Clock::now();
            return stop();
        };
        // Building ahead leaves the converter's copy for the page the editor
        // shows made, as after any keystroke.
        if (!done || !convert_ahead(converting, true)) return;
        if (live::tracing()) std::fprintf(stderr, "trace: learn answered %.2f ms after its pages settled\n", live::ms_since(settled_at));
        adopt();
        // Nothing but the learn itself moves the session while it waits;
        // should it have moved, adopting fails and the learn is not left
        // waiting for ever.
        refuse_learn();
    }

    // Settles the document after a keystroke or a learn (the warm pass
    // included), then converts its pages ahead.
    void advance_document() {
        Document& d = *document_;
        if (d.settled) {
            if (convert_ahead(stop_for(Work::Background))) d.prerendered = true;
            return;
        }
        if (!d.live->settle(*fonts_, stop_for(Work::Background))) return;
        if (d.live->engine_lost()) {
            after_lost_settle();
            return;
        }
        d.settled = true;
        d.prerendered = false;
    }

    // The pages a learn has converted before it is answered: up to the one
    // after those the editor shows (see `convert_ahead`).
    static std::size_t learn_pages(PageSpan shown) { return shown.last + 2; }

    // Builds the converter's snapshots of the document's committed pages;
    // false when the stop test stopped it. For a waiting learn, when the
    // editor's pages are known, only up to the page after them: the first
    // keystrokes land there, and the learn is answered without waiting for
    // the rest, which are built once the pages have settled.
    bool convert_ahead(const std::function<bool()>& stop, bool for_learn = false) {
        Document& d = *document_;
        std::size_t count = d.live->committed_pages();
        std::vector<records::Sheet> sheets = d.live->sheets(count);
        auto shown = d.live->shown_pages();
        d.paper->show_pages(shown);
        bool went_on = true;
        d.paper->snapshots(
            d.live->preamble(), sheets,
            [&] {
                went_on = !stop();
                return !went_on;
            },
            for_learn && shown ? learn_pages(*shown) : SIZE_MAX);
        return went_on;
    }

    // Writes a PDF the editor asked for (see write_file). A server that was
    // killed while it wrote leaves its temporaries beside the PDFs: the
    // first write into a folder removes those of runs that are gone, as a
    // compile does in its output folder, and later writes leave it alone.
    bool write_pdf(const std::string& path, const std::string& bytes, std::string* why, WrittenPdf* file = nullptr) {
        fs::path folder = fs::path(path).parent_path();
        if (folder.empty()) folder = ".";
        std::error_code ec;
        if (!swept_.count(folder) && fs::is_directory(folder, ec)) {
            orvanite::remove_staged_leftovers(folder);
            swept_.insert(folder);
        }
        return write_file(path, bytes, why, file);
    }

    fs::path engine_;
    Output& out_;
    Queue& queue_;
    std::atomic<uint64_t>& pending_;
    std::shared_ptr<records::Bundle> bundle_;
    // The patience with stopped children of the request being served; the
    // sessions below hold it, so it outlives them.
    live::PatienceBudget patience_budget_;
    std::unique_ptr<records::FontStore> fonts_;
    std::unique_ptr<Document> document_;
    std::unique_ptr<Build> build_;
    std::optional<Preview> preview_;
    std::optional<std::pair<std::string, records::Auxiliary>> saved_;
    Patience patience_;
    // Requests taken and not yet served, in order (see take).
    std::deque<Held> held_;
    // When the waiting learn was served, and when its converter last
    // converted a page ahead (see Scheduling::learn_moved).
    Clock::time_point learn_served_{}, learn_converted_{};
    // A request behind the waiting learn was answered without it.
    bool learn_overtaken_ = false;
    Serving serving_;
    // The id of the request being served until it is answered.
    std::optional<uint64_t> serving_id_;
    // The patience with stopped children of the request served last.
    // Closed first, so that the sessions end outside any request's budget.
    std::optional<live::PatienceBudget::Request> request_patience_;
    // The folders whose leftovers write_pdf has removed.
    std::set<fs::path> swept_;
    // The compile replies' PDFs of the document, and those of documents
    // replaced, which go when the server ends.
    ReplyPdfs reply_pdfs_;
    std::vector<WrittenPdf> old_pdfs_;
    // The main files whose last build gave the editor no PDF.
    std::set<fs::path> refused_builds_;
};

// What the reader thread shares with the main thread. The reader is never
// joined, so it holds its own reference.
struct Shared {
    Queue queue;
    std::atomic<uint64_t> pending{0};
    Output out{STDOUT_FILENO};
};

} // namespace

int serve(const fs::path& engine) {
    // A child that dies must show as an I/O error on its channel, and an
    // editor that closed our output must not end the server mid-work.
    std::signal(SIGPIPE, SIG_IGN);
    // A request carries the whole document: a pipe that holds more of it
    // at once takes it in fewer turns between the editor and the reader.
    // Where the system refuses (or the input is no pipe), it stays as it is.
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    auto shared = std::make_shared<Shared>();
    // A thread is refused for want of memory for its stack.
    try {
        std::thread([shared] { read_requests(STDIN_FILENO, shared->queue, shared->pending, shared->out); }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "swiftleaf serve: %s: cannot start the request reader: %s\n",
                     std::string(orvanite::kOutOfMemory).c_str(), e.what());
        return 1;
    }
    std::vector<std::string> complaints;
    Patience patience = patience_from_environment(&complaints);
    for (const auto& c : complaints) std::fprintf(stderr, "swiftleaf serve: %s\n", c.c_str());
    {
        Server server(engine, shared->out, shared->queue, shared->pending, patience);
        server.run();
    }
    return 0;
}

} // namespace swiftleaf::serve
