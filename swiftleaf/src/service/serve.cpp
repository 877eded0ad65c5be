// The main thread of `swiftleaf serve`: the server state (the live document
// with its converter, the build in progress, a complete compile waiting for
// its pass, the requests waiting behind a learn, the auxiliary record kept
// from the last build), the processing of each request and the background
// work between requests. Everything the
// editor sent is outside input: a request that cannot be served gets its
// reply and the server goes on. Engines that die show in the replies, never
// as a failure of the server.
#include "swiftleaf/serve.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <csignal>
#include <deque>
#include <memory>
#include <set>
#include <thread>

#include <unistd.h>

#include "orvanite/staged_file.hpp"
#include "orvanite/text.hpp"
#include "swiftleaf/commands.hpp"
#include "swiftleaf/live.hpp"
#include "swiftleaf/paper.hpp"

namespace swiftleaf::serve {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a keystroke compile may keep a newer request or the end of the
// input waiting. An ordinary keystroke is answered well within it; a
// document that loops (or takes far longer than the editor's typing) is
// given up on after it, so that the server never stops answering.
constexpr auto kKeystrokePatience = std::chrono::seconds(1);

// How long requests wait behind a learn whose typesetting and converting
// make no progress (no page is added or converted). A long document keeps
// them waiting as long as it takes; a document that loops, or a
// bibliography style that works for minutes, must not keep the server from
// answering.
constexpr auto kLearnPatience = std::chrono::seconds(10);

// Why a request waiting on a lost engine is refused: the reason of the
// last loss, and that a new engine was lost as well when one was tried. An
// engine that could not be started at all is named with the setting that
// chooses it, since a missing program is what the editor's user can mend.
std::string lost_error(const Live& live, bool revived) {
    if (live.pass.unstarted) return engine_not_started(live.pass.lost);
    std::string why = live.pass.lost.empty() ? std::string("the TeX engine ended unexpectedly") : live.pass.lost;
    if (revived) why += "; a new engine was lost as well";
    return why;
}

// An error the log does not place: no file, no line.
tex_diagnostics::TexDiagnostic unplaced_error(std::string message) {
    return {tex_diagnostics::Severity::Error, std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

// Whether TeX ended the current pass on an error it could not go on from
// (a live engine stops only for such errors; others are in its transcript).
bool stopped_on_error(const Live& live) { return live.pass.pass_ended && live.kept.failed; }

// The errors of the current pass's transcript, placed in the main file
// where TeX gave no line (a package that is not found gets the line that
// loads it); a transcript that names none gives one error saying TeX
// stopped.
std::vector<tex_diagnostics::TexDiagnostic> pass_errors(const Live& live) {
    std::string_view log = live.output(live.main.substr(0, live.main.rfind('.')) + ".log").value_or("");
    auto list = tex_diagnostics::parse_tex_diagnostics(log);
    tex_diagnostics::locate_in_main(list, log, live.main, *live.text,
                                    [&live](std::string_view file) { return live.source_text(file); });
    std::erase_if(list, [](const auto& d) { return d.severity != tex_diagnostics::Severity::Error; });
    if (list.empty()) list.push_back(unplaced_error("TeX stopped on an error before the end of the document"));
    return list;
}

// What the last BibTeX round of a live session told, unplaced.
nlohmann::json bib_diagnostics(const Live& live) {
    std::vector<tex_diagnostics::TexDiagnostic> list;
    for (const auto& [kind, text] : live.kept.bib_told)
        list.push_back({kind >= 2 ? tex_diagnostics::Severity::Error : tex_diagnostics::Severity::Warning, text,
                        std::nullopt, std::nullopt, std::nullopt});
    return diagnostics_json(list, live.project);
}

// Whether a lost engine is worth starting again: not when the document
// itself ends every engine at the same place.
bool worth_reviving(const Live& live) { return !live.pass.lost_for_good; }

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

FileMap file_map(std::map<std::string, std::string>& files) {
    FileMap m;
    for (auto& [name, text] : files) m.emplace(name, std::make_shared<const std::string>(std::move(text)));
    return m;
}

// Replaces `path` with `bytes`; false on any failure, with its reason in
// `why` when given. The bytes are staged beside the name and renamed over
// it, so a link found there (a cloned project can carry one) is replaced,
// never written through, and a reader never sees half a PDF. A name with a
// NUL byte would silently name another file, so it is a failure too.
bool write_file(const std::string& path, const std::string& bytes, std::string* why = nullptr) {
    auto fail = [&](int code) {
        if (why) *why = "cannot write " + orvanite::from_utf8_lossy(path) + ": " + std::strerror(code);
        return false;
    };
    if (path.empty() || path.find('\0') != std::string::npos) return fail(EINVAL);
    auto written = orvanite::write_atomically(fs::path(path), bytes);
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
    Server(fs::path engine, Output& out, Queue& queue, std::atomic<uint64_t>& pending)
        : engine_(std::move(engine)), out_(out), queue_(queue), pending_(pending) {
        renew();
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
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void run() {
        // At the end of the input nothing more is answered (the output is
        // sealed): requests still queued are not even taken.
        while (!queue_.closed()) {
            if (!held_.empty() && !learning()) {
                serve_held();
                continue;
            }
            Request r;
            auto took = queue_.try_take(r);
            if (took == Queue::Take::Got) {
                take(std::move(r));
                continue;
            }
            if (took == Queue::Take::Closed) return;
            if (!idle()) return;
        }
    }

private:
    // A request taken off the queue, and when.
    struct Held {
        Request request;
        Clock::time_point taken;
    };

    bool queued() const { return pending_.load() != 0; }
    // The stop test of all engine work: a newer request waits, or the input
    // has ended and the server is to end without finishing that work.
    bool interrupted() const { return queued() || queue_.closed(); }
    // A newer request waits, taken or not.
    bool waiting() const { return queued() || !held_.empty(); }
    // A learn waits for its text to settle.
    bool learning() const { return document_ && document_->learned; }
    // The first request held behind a waiting learn has waited long enough
    // without seeing the learn make progress.
    bool learn_overdue() const {
        return !held_.empty() && Clock::now() - std::max(held_.front().taken, learn_progress_.second) > kLearnPatience;
    }
    // Notes whether the waiting learn's pass or conversion has moved on.
    void note_learn_progress() {
        Document& d = *document_;
        std::pair<std::size_t, std::size_t> now{d.live->pass.reader.pages().size(), d.paper->snapshot_count()};
        if (now == learn_progress_.first) return;
        learn_progress_ = {now, Clock::now()};
    }

    void renew() {
        build_.reset();
        preview_.reset();
        document_.reset();
        saved_.reset();
        bundle_ = Bundle::open();
        fonts_ = std::make_unique<FontStore>(bundle_);
    }

    // A request taken off the queue. While a learn waits, the requests
    // after it wait too (held, in order), so that keystrokes typed while a
    // document opens are served against it rather than refused: only a
    // newer learn or a request for another document overtakes the learn,
    // which is then refused first. A stop is not held (it has no reply to
    // keep in order) unless a build it may stop is.
    void take(Request r) {
        pending_.fetch_sub(1);
        Held h{std::move(r), Clock::now()};
        if (learning()) {
            const Request& q = h.request;
            if (q.op == "stop" && !holds_build()) {
                stop_build();
                return;
            }
            if (overtakes_learn(q)) {
                out_.write(refusal(document_->learned->id));
                document_->learned.reset();
            }
            held_.push_back(std::move(h));
            return;
        }
        if (!held_.empty()) {
            held_.push_back(std::move(h));
            return;
        }
        dispatch(std::move(h));
    }

    bool overtakes_learn(const Request& r) const {
        if (r.op == "learn") return true;
        return r.op == "compile" && r.out && fs::path(r.main) != fs::path(document_->main);
    }

    bool holds_build() const {
        return std::any_of(held_.begin(), held_.end(), [](const Held& h) { return h.request.op == "build"; });
    }

    // A plain keystroke (a compile that does not wait for its whole pass).
    static bool keystroke(const Request& r) { return r.op == "compile" && r.out && !r.complete; }

    // Serves what was held while a learn waited, in the order it came.
    // Plain keystrokes in a row for one document are typeset once, with
    // the text of the last of them: the earlier ones are answered with the
    // same reply (their own id and time), since the editor shows only the
    // newest pages and typesetting texts it no longer holds would only
    // keep the newest waiting.
    void serve_held() {
        Held h = std::move(held_.front());
        held_.pop_front();
        while (keystroke(h.request) && !held_.empty() && keystroke(held_.front().request) &&
               fs::path(held_.front().request.main) == fs::path(h.request.main)) {
            riders_.push_back(std::move(h));
            h = std::move(held_.front());
            held_.pop_front();
        }
        held_served_ = true;
        dispatch(std::move(h));
        held_served_ = false;
        // Left unanswered only at the end of the input.
        riders_.clear();
    }

    // Serves a request, with a patience budget of its own that lasts
    // until the next request is served: a complete compile still waiting
    // is overtaken and gets its refusal first, so that replies keep the
    // order of the requests.
    void dispatch(Held h) {
        patience_.reset();
        patience_.emplace();
        if (preview_) {
            out_.write(refusal(preview_->id));
            preview_.reset();
        }
        handle(std::move(h.request), h.taken);
    }

    // Writes the reply to the request being served, after the same reply
    // to each keystroke riding on it (see serve_held).
    void answer(const json& reply) {
        for (const Held& h : riders_) {
            json copy = reply;
            copy["id"] = h.request.id;
            if (copy.contains("ms")) copy["ms"] = milliseconds(ms_since(h.taken));
            out_.write(copy);
        }
        riders_.clear();
        out_.write(reply);
    }

    void stop_build() {
        if (!build_) return;
        out_.write(refusal(build_->id));
        build_.reset();
    }

    std::unique_ptr<Paper> new_paper(const fs::path& project, bool snapshots) {
        auto p = std::make_unique<Paper>(engine_, bundle_, project);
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
        bool new_document = r.op != "build" && (!document_ || fs::path(document_->main) != fs::path(r.main));
        std::optional<std::pair<fs::path, std::string>> where;
        if (r.op == "build" || new_document) {
            where = project_of(r.main);
            if (!where || (r.op == "build" && !r.out)) {
                answer(error_reply(r.id, "no main file"));
                return;
            }
        }
        if (r.op == "build") start_build(r, *where);
        else document_request(r, where, taken);
    }

    void start_build(Request& r, const std::pair<fs::path, std::string>& where) {
        stop_build();
        auto b = std::make_unique<Build>();
        b->fetch_failures = bundle_->fetch_failures();
        b->live = Live::start(engine_, bundle_, where.first, where.second, r.text, true);
        if (!r.files.empty()) b->live->edit(r.text, file_map(r.files));
        if (r.project) {
            auto saved = std::move(saved_);
            saved_.reset();
            if (saved && !r.clean && saved->first == *r.project) b->live->use_auxiliary(std::move(saved->second));
        }
        b->paper = new_paper(where.first, false);
        b->out = *r.out;
        b->project = r.project;
        b->started = Clock::now();
        b->id = r.id;
        build_ = std::move(b);
    }

    void document_request(Request& r, const std::optional<std::pair<fs::path, std::string>>& where,
                          Clock::time_point taken) {
        if (where) {
            // The old document's session and converter end before the new
            // ones start.
            document_.reset();
            auto d = std::make_unique<Document>();
            d->live = Live::start(engine_, bundle_, where->first, where->second, r.text, false);
            if (!r.files.empty()) d->live->edit(r.text, file_map(r.files));
            d->paper = new_paper(where->first, true);
            d->main = r.main;
            document_ = std::move(d);
        }
        if (r.op == "compile") compile(r, taken);
        else learn(r);
    }

    void compile(Request& r, Clock::time_point taken) {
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
        FileMap files = file_map(r.files);
        if (!r.complete) {
            auto started = Clock::now();
            // Keystrokes that waited behind a learn are the first the editor
            // sees after it: given up for a newer one, they would leave it
            // waiting for the first keystroke's costs once more.
            auto patience = held_served_ ? std::chrono::duration_cast<Clock::duration>(kLearnPatience)
                                         : std::chrono::duration_cast<Clock::duration>(kKeystrokePatience);
            // At the end of the input nobody waits for the page: give up at
            // once, so that the server ends promptly.
            auto impatient = [this, started, patience] {
                return queue_.closed() || (Clock::now() - started > patience && waiting());
            };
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
                d.live->running.snapshot_anywhere = true;
                stopped = d.live->run_until(*fonts_, impatient);
            }
            // Given up for a newer request, the keystroke is refused; at the
            // end of the input nobody waits for it.
            if (stopped) {
                if (waiting()) answer(refusal(p.id));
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

    void learn(Request& r) {
        Document& d = *document_;
        if (r.bbl) {
            auto split = split_main(r.main);
            if (split) d.live->tool_output(file_stem(split->second) + ".bbl", *r.bbl);
        }
        // The session takes the learned source whatever it held: the
        // compiles that could bring it there wait behind the learn.
        FileMap files = file_map(r.files);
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
            d.live->pass.written.clear();
            d.live->kept.outputs.clear();
            d.live->restart();
            d.paper = new_paper(d.live->project, true);
            d.settled = false;
        }
        learn_progress_ = {{}, Clock::now()};
        Learned l;
        l.since = r.since;
        l.text = std::move(r.text);
        l.files = std::move(files);
        l.id = r.id;
        l.pages = r.pages;
        d.learned = std::move(l);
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
        std::vector<uint64_t> hashes;
        if (l.pages) {
            int64_t since = l.since ? static_cast<int64_t>(std::min<uint64_t>(*l.since, INT64_MAX)) : 0;
            if (!l.since || !d.live->written_after(since)) hashes = d.live->pass.reader.hashes();
        }
        d.adopted = std::make_pair(std::move(hashes), l.id);
        answer(learned_reply(l.id, l.text.size()));
    }

    // Runs the waiting complete compile on; answers it when its pass ended
    // (or the document settled, when it asked for that).
    void advance_preview() {
        Document& d = *document_;
        auto stop = [this] { return interrupted(); };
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
        std::size_t count = std::min(d.live->pass.reader.pages().size(), d.live->pass.sync.pages().size());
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
            auto due = live.more_passes([this] { return interrupted(); });
            if (!due) {
                if (queued()) answer(refusal(p.id));
                return;
            }
            more = *due;
        }
        std::vector<Sheet> sheets = live.sheets(complete ? count : SIZE_MAX);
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
        if (p.settled && !live.kept.bib_told.empty()) reply["diagnostics"] = bib_diagnostics(live);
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
            if (!bytes) why = d.paper->failure();
            else write_pdf(name, *bytes, &why);
            if (!why.empty()) {
                // The editor shows the reason; the document stays as it is.
                d.paper->stop();
                answer(error_reply(p.id, why));
                return;
            }
            reply["pdf"] = name;
        }
        reply["pages"] = std::move(list.pages);
        reply["ms"] = milliseconds(ms_since(p.started));
        answer(reply);
    }

    // Answers a finished build; the record worth keeping for the next build
    // of the same project, if any.
    std::optional<std::pair<std::string, Auxiliary>> build_reply(Build& b) {
        Live& live = *b.live;
        std::string log = console_log(live);
        std::optional<std::string> bytes;
        bool converted = !live.kept.failed && !live.kept.needs_biber && !live.engine_lost();
        if (converted) bytes = b.paper->pdf(live.preamble(), live.sheets(live.pass.reader.pages().size()), false);
        else b.paper->clear_messages();
        // Abandoned at the end of the input: no reply.
        if (!bytes && queue_.closed()) return std::nullopt;
        append_told(log, live.kept.told);
        // Where the reports relayed for the other tools and the server begin.
        std::size_t relayed = log.size();
        std::string name = b.out + std::to_string(b.id) + ".pdf";
        bool written = relay_and_write(b, converted, bytes, name, log);
        std::size_t relayed_end = log.size();
        if (!written && !live.kept.needs_biber) log += "error: halted on potentially-recoverable error as specified\n";
        auto diagnostics = build_diagnostics(live, log, relayed, relayed_end);
        auto bbl = live.output_or_tool(live.main.substr(0, live.main.rfind('.')) + ".bbl");
        json reply;
        reply["bbl"] = bbl ? json(std::string(*bbl)) : json(nullptr);
        reply["biber"] = live.kept.needs_biber;
        reply["diagnostics"] = diagnostics_json(diagnostics, live.project);
        reply["id"] = b.id;
        reply["log"] = std::move(log);
        reply["ms"] = milliseconds(ms_since(b.started));
        reply["ok"] = written;
        reply["pdf"] = written ? json(name) : json(nullptr);
        std::optional<std::pair<std::string, Auxiliary>> kept;
        if (written && b.project) {
            if (auto record = live.auxiliary(); record && record->reusable())
                kept = std::make_pair(*b.project, std::move(*record));
        }
        // Nothing the pass wrote is needed any more; held while the reply is
        // written, a long transcript would be in memory three times.
        live.pass.written.clear();
        live.kept.outputs.clear();
        out_.write(reply);
        return kept;
    }

    // A finished build's terminal output, which becomes the start of its
    // log instead of being copied, since a document that prints in a loop
    // leaves hundreds of megabytes of it.
    static std::string console_log(Live& live) {
        std::string log = std::move(live.kept.console);
        live.kept.console.clear();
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
        append_told(log, live.kept.bib_told);
        append_told(log, b.paper->messages());
        if (live.engine_lost() && (worth_reviving(live) || live.pass.unstarted))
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
        auto diagnostics = tex_diagnostics::parse_tex_diagnostics(log);
        for (auto& d :
             tex_diagnostics::parse_tex_diagnostics(std::string_view(log).substr(relayed, relayed_end - relayed)))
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

    // One step of background work; false when the input has ended and
    // nothing is left to wait for. A waiting learn goes first: the
    // requests held behind it wait for it.
    bool idle() {
        if (learning()) {
            settle_learn();
            return true;
        }
        if (build_) {
            advance_build();
            return true;
        }
        if (preview_) {
            advance_preview();
            return true;
        }
        if (!document_ || (document_->settled && document_->prerendered)) {
            auto r = queue_.take();
            if (!r) return false;
            take(std::move(*r));
            return true;
        }
        advance_document();
        return true;
    }

    // Runs the build on; answers it once it has settled, after a pass on a
    // new engine if it lost its engine.
    void advance_build() {
        Live& live = *build_->live;
        if (!live.settle_pages(*fonts_, [this] { return interrupted(); })) return;
        if (live.engine_lost() && !build_->revived && worth_reviving(live)) {
            // Once more from a new engine; what the lost pass said
            // would otherwise be told twice.
            build_->revived = true;
            live.kept.told.clear();
            live.kept.console.clear();
            live.restart();
            return;
        }
        auto b = std::move(build_);
        if (auto kept = build_reply(*b)) saved_ = std::move(kept);
    }

    // A waiting "learn" is answered once the pages have settled and have
    // been converted ahead: the editor's first keystroke is answered with
    // the PDF of every page up to it, which would otherwise start a
    // converter and convert them all. The warm pass and the idle work that
    // follow only speed up later keystrokes, so the editor does not wait
    // for them.
    // A learn whose text has not settled when the requests behind it have
    // waited long enough is refused, and they are served: the document goes
    // on settling in the background.
    void settle_learn() {
        Document& d = *document_;
        auto stop = [this] {
            note_learn_progress();
            return interrupted() || learn_overdue();
        };
        bool done = d.live->settle_pages(*fonts_, stop);
        if (done && d.live->engine_lost()) {
            after_lost_settle();
            return;
        }
        // The author is about to type, anywhere: copies of snapshots over
        // the body are made while the pages are converted ahead.
        if (done) d.live->spare_ahead();
        // Nothing but the learn itself moves the session while it waits;
        // should it have moved, adopting fails and the learn is not left
        // waiting for ever.
        if (done && convert_ahead(stop)) adopt();
        else if (!learn_overdue()) return;
        if (d.learned) {
            out_.write(refusal(d.learned->id));
            d.learned.reset();
        }
    }

    // Settles the document after a keystroke or a learn (the warm pass
    // included), then converts its pages ahead.
    void advance_document() {
        Document& d = *document_;
        if (d.settled) {
            if (convert_ahead([this] { return interrupted(); })) d.prerendered = true;
            return;
        }
        if (!d.live->settle(*fonts_, [this] { return interrupted(); })) return;
        if (d.live->engine_lost()) {
            after_lost_settle();
            return;
        }
        d.settled = true;
        d.prerendered = false;
    }

    // Builds the converter's snapshots of the document's committed pages;
    // false when the stop test stopped it.
    bool convert_ahead(const std::function<bool()>& stop) {
        Document& d = *document_;
        std::size_t count = std::min(d.live->pass.reader.pages().size(), d.live->pass.sync.pages().size());
        std::vector<Sheet> sheets = d.live->sheets(count);
        bool went_on = true;
        d.paper->snapshots(d.live->preamble(), sheets, [&] {
            went_on = !stop();
            return !went_on;
        });
        return went_on;
    }

    // Writes a PDF the editor asked for (see write_file). A server that was
    // killed while it wrote leaves its temporaries beside the PDFs: the
    // first write into a folder removes those of runs that are gone, as a
    // compile does in its output folder, and later writes leave it alone.
    bool write_pdf(const std::string& path, const std::string& bytes, std::string* why) {
        fs::path folder = fs::path(path).parent_path();
        if (folder.empty()) folder = ".";
        std::error_code ec;
        if (!swept_.count(folder) && fs::is_directory(folder, ec)) {
            orvanite::remove_staged_leftovers(folder);
            swept_.insert(folder);
        }
        return write_file(path, bytes, why);
    }

    fs::path engine_;
    Output& out_;
    Queue& queue_;
    std::atomic<uint64_t>& pending_;
    std::shared_ptr<Bundle> bundle_;
    std::unique_ptr<FontStore> fonts_;
    std::unique_ptr<Document> document_;
    std::unique_ptr<Build> build_;
    std::optional<Preview> preview_;
    std::optional<std::pair<std::string, Auxiliary>> saved_;
    // Requests taken while a learn waited, in order (see take).
    std::deque<Held> held_;
    // The waiting learn's pages and converted snapshots when they last
    // changed, and when.
    std::pair<std::pair<std::size_t, std::size_t>, Clock::time_point> learn_progress_;
    // Earlier keystrokes answered with the reply of the one being served.
    std::vector<Held> riders_;
    // The request being served was held behind a learn.
    bool held_served_ = false;
    // The patience with stopped children of the request served last.
    std::optional<live::PatienceBudget> patience_;
    // The folders whose leftovers write_pdf has removed.
    std::set<fs::path> swept_;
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
    auto shared = std::make_shared<Shared>();
    std::thread([shared] { read_requests(STDIN_FILENO, shared->queue, shared->pending, shared->out); }).detach();
    {
        Server server(engine, shared->out, shared->queue, shared->pending);
        server.run();
    }
    return 0;
}

} // namespace swiftleaf::serve
