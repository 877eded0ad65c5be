// Passes and the drivers of a live session. The engine ends each TeX pass
// with "ENDP" and waits; the session runs BibTeX when its inputs changed,
// answers "RERN" 0 while a pass saw stale data (at most five passes), then
// one warm pass with "RERN" 1 that preloads the document's fonts, and leaves
// that pass's "ENDP" unanswered: the engine waits there for the next edit.
// The background drivers take a stop test that is asked between engine
// requests and after every wait of at most 5 ms.
#include "swiftleaf/live/live.hpp"
#include "live/live_private.hpp"
#include "swiftleaf/live/handover.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/processes.hpp"
#include "swiftleaf/live/schedule.hpp"
#include "swiftleaf/live/tracing.hpp"
#include "swiftleaf/live/written_pages.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "orvanite/staged_file.hpp"
#include "records/compile_passes.hpp"

namespace swiftleaf {

namespace fs = std::filesystem;
using emberset::Message;

namespace {

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// What an editor is told when the engine of a pass is lost.
constexpr const char* kEngineEnded = "the TeX engine ended unexpectedly";
constexpr const char* kEngineStalled = "the TeX engine stopped answering and was ended";

// How long the author must pause before a background settle starts the
// engine again for fonts that changed under the snapshots. A citation typed
// key by key is a new undefined one at every key, its bold "?" a font the
// snapshots never loaded: restarting at each key would leave the next one
// nothing to resume but the first page. Typing keeps the snapshots; a pause
// (or a settled compile, which does not wait) makes the pages final.
constexpr std::chrono::milliseconds kFontRestartPause{400};

// Whether `stop` stayed false for `pause`, waiting on what would make it
// true rather than asking it again and again.
bool paused_for(const StopTest& stop, std::chrono::milliseconds pause) {
    if (!stop) return true;
    return stop.quiet_until(std::chrono::steady_clock::now() + pause);
}

} // namespace

bool StopTest::quiet_until(Clock::time_point until) const {
    for (;;) {
        if (test_()) return false;
        if (Clock::now() >= until) return true;
        if (wait_) wait_(until);
        else std::this_thread::sleep_until(until);
    }
}

// Why a step failed, as an editor is told. The write limit's message says
// it all; any other failure is an engine that was given up on, or one that
// ended or answered nonsense.
std::string Live::lost_reason(const orvanite::Error& e) const {
    std::string why = e.full_message();
    if (pass.lost_for_good) return why;
    if (why == live::kNotAnswering) return kEngineStalled;
    return why.empty() ? std::string(kEngineEnded) : std::string(kEngineEnded) + " (" + why + ")";
}

void Live::give_up(const live::GaveUp& verdict) {
    if (!verdict.waited) {
        lose_engine(kEngineStalled);
        return;
    }
    // A new engine would wait for the same thing: the pass fails, saying
    // what the engine waited for, as a build's log says it too.
    std::string why = "the TeX engine " + verdict.why + " and was ended";
    kept.told.emplace_back(2, why);
    lose_engine(why);
    pass.lost_for_good = true;
}

bool Live::ready(const StopTest& stop) {
    if (running.chan->buffered() > 0) {
        running.chan->heard();
        return true;
    }
    // A request that arrives while the engine works stops the work at once,
    // not at the end of the wait: the keystroke it brings waits for it.
    constexpr auto kWait = std::chrono::milliseconds(5);
    const int wake = stop ? stop.wake_fd() : -1;
    const auto until = std::chrono::steady_clock::now() + kWait;
    struct pollfd p[2] = {{running.chan->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(kWait.count()));
    if (r > 0 && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (stop()) return false;
        // The request lets the work go on (it stays readable while it
        // waits): the rest of the wait is for the engine alone.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        r = ::poll(p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    }
    if (r > 0) {
        running.chan->seen_readable();
        return true;
    }
    bool gone;
    if (running.child.running() && running.child.id() == running.pid) gone = running.child.try_wait();
    else if (running.pid == first_pid_) gone = true; // the started child, already reaped
    else gone = !live::alive(running.pid);
    if (gone) {
        // A pass whose engine vanished did not succeed, even though no
        // request failed. What it wrote stays out of `outputs` (see
        // lose_engine).
        running.chan.reset();
        kept.failed = true;
        pass.lost = kEngineEnded;
    } else if (auto verdict = running.chan->stalled()) {
        // Nothing comes while the engine does nothing: it was stopped from
        // outside, or waits for an answer it will never get (a new one
        // takes its place: the drivers' callers start it), or it waited
        // in the system past the wait limit.
        give_up(*verdict);
    }
    return false;
}

void Live::lose_engine(std::string why) {
    if (running.chan) {
        end_process(running.pid);
        running.chan.reset();
    }
    pass.lost = std::move(why);
    // Only an ended pass replaces `outputs`: one cut off between
    // \tableofcontents opening .toc (emptying it) and \end{document} filling
    // it would leave the next pass from the start an empty contents page,
    // and a .aux cut short would lose its labels.
    kept.failed = true;
}

void Live::step_once(records::FontStore& fonts, const StopTest& stop) {
    auto t0 = std::chrono::steady_clock::now();
    std::size_t taken = snapshots_taken_;
    if (ready(stop))
        if (auto stepped = step(fonts); !stepped) {
            if (running.chan && running.chan->gave_up()) give_up(*running.chan->gave_up());
            else lose_engine(lost_reason(stepped.error()));
        }
    // A snapshot restarts the count of work; the fork itself is not work
    // that a later snapshot would save.
    if (snapshots_taken_ == taken) pass.busy += std::chrono::steady_clock::now() - t0;
}

void Live::drop_ended_pass() {
    if (!running.ended) return;
    Pass p = std::move(*running.ended);
    running.ended.reset();
    while (!p.snapshots.empty()) {
        end_snapshot(p.snapshots.back());
        p.snapshots.pop_back();
    }
}

void Live::next_pass(uint32_t value) {
    end_retired();
    drop_ended_pass();
    Pass p;
    p.snapshots = std::move(running.snapshots);
    running.snapshots.clear();
    p.written = std::move(pass.written);
    p.reader = std::move(pass.reader);
    p.sync = std::move(pass.sync);
    p.readings = std::move(pass.readings);
    p.preload_fonts = pass.preload_fonts;
    running.ended = std::move(p);
    running.opens.clear();
    run.new_citations = false;
    for (const auto& [name, bytes] : kept.tools) {
        auto read = pass.reads.find(name);
        if (read != pass.reads.end() && !read->second && bytes.find("\\bibitem") != std::string::npos)
            run.new_citations = true;
    }
    pass = {};
    pass.preload_fonts = value != 0;
    trace_pass_begins();
    if (running.chan) {
        Message m;
        m.u32(emberset::RERN).u32(value);
        if (!running.chan->send(m)) {
            running.chan.reset();
            pass.lost = kEngineEnded;
        }
    }
}

std::optional<bool> Live::more_passes(const StopTest& stop) {
    if (!run_bibtex(stop)) return std::nullopt;
    if (fonts_changed()) return true;
    return rerun_due();
}

bool Live::fonts_changed() const {
    // Only a resumed pass typesets on top of a snapshot of another: a pass
    // from the first page sets its fonts up afresh, as any rerun does.
    return kept.edited && pass.resumed && kept.fingerprint && *kept.fingerprint != kept.carried;
}

bool Live::rerun_due() {
    // What the next pass would read in place of what this one read: the
    // bibliography BibTeX left, and what this pass wrote after reading it.
    std::vector<records::HeldRead> bibliography, rewritten;
    for (const auto& [name, bytes] : kept.tools)
        if (auto r = pass.reads.find(name); r != pass.reads.end())
            bibliography.push_back({name, r->second, content_key(bytes)});
    for (const auto& [name, key] : pass.reads)
        if (auto w = pass.written.find(name); w != pass.written.end())
            rewritten.push_back({name, key, content_key(w->second)});
    bool tools_changed = records::reads_changed(bibliography);
    // A bibliography BibTeX changed (its inputs changed while a pass ran,
    // as a chapter saved during the warm pass) is read by the next pass,
    // and its labels by the one after: those two may come past the limit
    // (see rerun_allowed).
    if (tools_changed && run.passes < max_bibliography_pass) run.bibliography_changed = run.passes;
    records::CompilePass facts;
    facts.passes = static_cast<int>(run.passes) + 1;
    facts.max_passes = static_cast<int>(max_passes());
    facts.bibliography_changed = tools_changed;
    facts.held_reads = std::move(rewritten);
    return records::after_compile_pass(facts) == records::CompileStep::Rerun;
}

bool Live::rerun_allowed() const { return run.passes + 1 < max_passes(); }

std::size_t Live::max_passes() const {
    // The passes up to `last_rerun_pass` (counting from 0) may each be
    // followed by another.
    std::size_t limit = last_rerun_pass;
    if (run.bibliography_changed && *run.bibliography_changed <= run.passes)
        limit = std::max(limit, *run.bibliography_changed + 2);
    return limit + 2;
}

bool Live::inputs_changed() const {
    // BibTeX's databases and styles are read by BibTeX alone; a round that
    // did not finish left the pages on an older bibliography.
    if (bib_inputs_changed() || kept.bib_unfinished) return true;
    for (const auto& [name, bytes] : kept.tools) {
        auto o = kept.outputs.find(name);
        if (o == kept.outputs.end() || o->second != bytes) return true;
        // The pages were made from another bibliography than the kept one.
        if (auto r = pass.reads.find(name); r != pass.reads.end() && r->second != content_key(bytes)) return true;
    }
    for (const auto& [name, key] : pass.reads) {
        if (key) {
            if (!run.first_open.count(project_key(name))) continue;
            auto open = resolve(name);
            if (!open || open->key() != key) return true;
        } else {
            // The main file is served from the text the session holds, never
            // from the disk: its copy there (the editor's last save) says
            // nothing about what the engine read.
            if (name == main || kept.outputs.count(name)) continue;
            if (extra.count(project_key(name)) || regular_file(project / name)) return true;
        }
    }
    return false;
}

bool Live::written_after(int64_t t) const {
    auto after = [&](const std::string& name) {
        if (name == main || extra.count(project_key(name))) return false;
        struct stat st;
        if (::stat((project / name).c_str(), &st) != 0) return false;
        int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        return ms > t;
    };
    // BibTeX's databases and styles are read from the project too.
    for (const auto& [name, key] : pass.reads)
        if (after(name)) return true;
    for (const auto& [name, stamp] : kept.bib_inputs)
        if (after(name)) return true;
    return false;
}

void Live::dump_pass() const {
    const char* dir = std::getenv("SWIFTLEAF_PASSDUMP");
    if (!dir) return;
    for (const auto& [name, bytes] : pass.written) {
        fs::path file = fs::path(dir) / ("pass" + std::to_string(run.passes) + "." + name);
        (void)orvanite::write_atomically(file, bytes);
    }
}

AfterPass after_pass(const PassFacts& f) {
    using Step = AfterPass::Step;
    AfterPass next;
    if (f.seeded) {
        // A seeded run stands or falls by its first pass, whatever else
        // holds: a record it does not reproduce is no longer this
        // document's, nor is anything made from it.
        if (!f.seed_reproduced) return {Step::StartOver};
        next.settle = true;
    } else if (!f.engine || f.settled || (f.compile && f.failed)) {
        // Finished as it stands.
    } else if (f.compile && f.wrote_bcf) {
        next.needs_biber = true;
    } else if (f.failed) {
        // TeX gave up on the pass: its carried value holds only the fonts
        // up to the error, and another pass would stop there again. The
        // session stays on the last good pass's carried value and outputs,
        // which the pass that mends the error is judged against.
        next.settle = true;
    } else if (f.fonts_changed) {
        return {Step::RestartForFonts};
    } else if (!f.more) {
        return {Step::Judge};
    } else {
        next.merge_tools = f.merge_tools;
        if (*f.more) {
            next.step = Step::NextPass;
            return next;
        }
        next.settle = true;
    }
    // Finished: a warm pass once, then the idle work of a settled session.
    bool settled = f.settled || next.settle;
    if (f.warm && f.engine && !f.preload_fonts) next.step = Step::WarmPass;
    else if (f.warm && f.engine && settled && f.pass_ended) next.step = Step::Idle;
    else next.step = Step::Done;
    return next;
}

PassFacts Live::pass_facts(bool warm) const {
    PassFacts f;
    f.engine = running.chan.has_value();
    f.pass_ended = pass.pass_ended;
    f.settled = pass.settled;
    f.failed = kept.failed;
    f.compile = compile;
    f.wrote_bcf =
        std::any_of(pass.written.begin(), pass.written.end(), [](const auto& w) { return w.first.ends_with(".bcf"); });
    f.fonts_changed = fonts_changed();
    f.merge_tools = run.merge_tools;
    f.warm = warm;
    f.preload_fonts = pass.preload_fonts;
    return f;
}

bool Live::run_pass(records::FontStore& fonts, const StopTest& stop) {
    running.snapshot_anywhere = true;
    if (stop && stop()) return false;
    while (running.chan && !pass.pass_ended) {
        step_once(fonts, stop);
        if (stop && stop()) return false;
    }
    if (pass.pass_ended) kept.pages = pass.reader.pages().size();
    return true;
}

std::optional<AfterPass> Live::judge_pass(const StopTest& stop, bool warm) {
    // The seed serves one pass only. Asking for more passes runs BibTeX,
    // so only a pass that ended without failing is asked.
    bool seeded = kept.seed.has_value(), reproduced = false;
    if (seeded) {
        records::Auxiliary seed = std::move(*kept.seed);
        kept.seed.reset();
        if (pass.pass_ended && !kept.failed) {
            auto more = more_passes(stop);
            if (!more) {
                // Given up: the pass is judged when the loop goes on.
                kept.seed = std::move(seed);
                return std::nullopt;
            }
            if (!*more) {
                auto now = auxiliary();
                reproduced = now && *now == seed;
            }
        }
    }
    PassFacts facts = pass_facts(warm);
    facts.seeded = seeded;
    facts.seed_reproduced = reproduced;
    AfterPass next = after_pass(facts);
    if (next.step != AfterPass::Step::Judge) return next;
    kept.edited = false;
    kept.fingerprint = kept.carried;
    drop_ended_pass();
    dump_pass();
    auto more = more_passes(stop);
    // Given up while BibTeX ran: judged again when the loop goes on.
    if (!more) return std::nullopt;
    // BibTeX may have failed the build; the rest stands as it was.
    facts = pass_facts(warm);
    facts.more = *more;
    return after_pass(facts);
}

void Live::apply_marks(const AfterPass& next) {
    if (next.merge_tools) {
        for (const auto& [name, bytes] : kept.tools) kept.outputs[name] = bytes;
        run.merge_tools = false;
    }
    if (next.settle) {
        pass.settled = true;
        // Settled, no edit goes back to an earlier pass.
        drop_ended_pass();
    }
    if (next.needs_biber) kept.needs_biber = true;
}

void Live::start_over() {
    kept.tools.clear();
    kept.bib_key.reset();
    kept.bib_unfinished.reset();
    kept.bib_inputs.clear();
    kept.console.clear();
    kept.told.clear();
    kept.bib_told.clear();
    kept.failed = false;
    kept.outputs.clear();
    pass.written.clear();
    restart();
}

bool Live::settling_loop(records::FontStore& fonts, const StopTest& stop, bool warm) {
    using Step = AfterPass::Step;
    // The caller has answered the last edit: what it dropped ends now.
    end_retired();
    // A BibTeX round that did not finish runs again, once in each settle:
    // a settled pass is judged again for it.
    bib_retry_spent_ = false;
    if (kept.bib_unfinished && pass.settled && pass.pass_ended && running.chan) pass.settled = false;
    for (;;) {
        if (!run_pass(fonts, stop)) return false;
        std::optional<AfterPass> next = judge_pass(stop, warm);
        if (!next) return false;
        apply_marks(*next);
        switch (next->step) {
        case Step::StartOver: start_over(); continue;
        case Step::RestartForFonts:
            // The fonts or protrusion set-up changed under the resumed
            // snapshots: what they carry is no longer this document's. A
            // new citation is the usual cause (its "?" is set in bold):
            // BibTeX runs first, and while another pass is due anyway (for
            // the new bibliography or labels) it runs on this engine from
            // the first page, which sets its fonts up afresh. Otherwise a
            // new engine starts; the outputs are the document's all the
            // same, and its first pass reads them, as a compile after an
            // earlier one does.
            // In the background this waits for the author to pause (see
            // kFontRestartPause); a keystroke meanwhile resumes the
            // snapshots as they are, and this pass is judged again later.
            if (warm && !paused_for(stop, kFontRestartPause)) return false;
            if (!run_bibtex(stop)) return false;
            if (rerun_due()) {
                run.passes++;
                next_pass(0);
                continue;
            }
            kept.edited = false;
            kept.fingerprint.reset();
            restarts_++;
            restart();
            continue;
        case Step::NextPass:
            if (compile) {
                kept.told.clear();
                kept.console += "\nnote: Rerunning TeX because references changed ...\n";
            }
            run.passes++;
            next_pass(0);
            continue;
        case Step::WarmPass:
            run.passes++;
            next_pass(1);
            continue;
        case Step::Idle:
            if (stop && stop()) return false;
            if (reroot()) continue;
            make_spare();
            if (live::tracing()) std::fprintf(stderr, "trace: settled, %zu snapshots\n", running.snapshots.size());
            return true;
        case Step::Judge: // never twice: with `more` known the decision is final
            assert(false);
            return true;
        case Step::Done: return true;
        }
    }
}

bool Live::reroot() {
    if (compile || depth() <= reroot_depth || running.snapshots.size() < 2) return false;
    // The newest of the shallowest snapshots: usually the last one the
    // first engine took in front of the first edit.
    uint32_t least = UINT32_MAX;
    for (const auto& s : running.snapshots) least = std::min(least, s.generation);
    std::size_t index = 0;
    for (std::size_t i = 0; i < running.snapshots.size(); i++)
        if (running.snapshots[i].generation == least) index = i;
    if (least + 2 > reroot_depth) {
        restart();
        reroots_++;
        return true;
    }
    drop_ended_pass();
    run.limit = bound_at(running.snapshots[index].readings);
    run.passes = 0;
    kept.edited = true;
    if (!resume(index)) restart();
    reroots_++;
    return true;
}

std::size_t Live::spare_index() const {
    std::size_t index = 0;
    for (std::size_t i = 0; i < running.snapshots.size(); i++)
        if (reads_unchanged(running.snapshots[i].readings, *run.limit)) index = i;
    return index;
}

void Live::ask_spare() {
    if (compile || !run.limit || running.snapshots.empty()) return;
    std::size_t index = spare_index();
    for (std::size_t i = 0; i < running.snapshots.size(); i++) {
        if (i == index) continue;
        take_spare(running.snapshots[i]);
        if (!running.snapshots[i].spare) continue;
        end_process(running.snapshots[i].spare->pid);
        running.snapshots[i].spare.reset();
    }
    Snapshot& s = running.snapshots[index];
    if (s.spare || s.spare_asked || s.generation + 2 > depth_limit) return;
    if (auto pages = running.written_scan.take()) running.last_written = std::move(*pages);
    s.spare_asked = static_cast<bool>(live::ask_prefaulted_fork(s.chan, running.last_written));
}

void Live::prepare_next(bool wait) {
    answered_ = std::chrono::steady_clock::now();
    if (wait) make_spare();
    else ask_spare();
}

void Live::make_spare() {
    live::reap();
    if (!run.limit) {
        // No edit yet: the first one may land anywhere.
        spare_ahead();
        return;
    }
    ask_spare();
    if (compile || running.snapshots.empty()) return;
    take_spare(running.snapshots[spare_index()]);
}

void Live::spare_ahead() {
    if (compile) return;
    std::vector<std::size_t> body;
    for (std::size_t i = 0; i < running.snapshots.size(); i++)
        if (!preamble_end || running.snapshots[i].position >= *preamble_end) body.push_back(i);
    if (body.empty()) return;
    // The next edit most likely lands on the pages the editor shows: the
    // copies go to the snapshots taken there (the newest ones, should there
    // be more), and to the last one in front of them.
    if (auto shown = shown_pages()) {
        std::vector<std::size_t> near;
        for (std::size_t i : body) {
            std::size_t pages = running.snapshots[i].pages;
            if (shown->near(pages)) near.push_back(i);
            else if (pages + 1 < shown->first) near.assign(1, i);
        }
        if (near.size() > ahead_spares) near.erase(near.begin(), near.end() - static_cast<std::ptrdiff_t>(ahead_spares));
        if (!near.empty()) body = std::move(near);
    }
    // No resumed engine has shown yet which pages one writes. The running
    // engine's own since its last fork come closest: it wrote them
    // typesetting the pages after the last snapshot and the document's end.
    if (running.last_written.empty() && running.chan)
        running.last_written = live::written_pages(running.pid, kPrefaultPages);
    // Evenly spread, the last body snapshot among them.
    std::size_t want = std::min(body.size(), ahead_spares);
    for (std::size_t k = 1; k <= want; k++) {
        Snapshot& s = running.snapshots[body[(k * body.size() + want - 1) / want - 1]];
        if (s.spare || s.spare_asked || s.generation + 2 > depth_limit) continue;
        s.spare_asked = static_cast<bool>(live::ask_prefaulted_fork(s.chan, running.last_written));
    }
}

void Live::converge(records::FontStore& fonts) {
    kept.outputs.clear();
    pass.written.clear();
    restart();
    settling_loop(fonts, {}, true);
}

bool Live::settle(records::FontStore& fonts, const StopTest& stop) { return settling_loop(fonts, stop, true); }

bool Live::settle_pages(records::FontStore& fonts, const StopTest& stop) { return settling_loop(fonts, stop, false); }

bool Live::run_until(records::FontStore& fonts, const StopTest& stop) {
    end_retired();
    if (stop && stop()) return true;
    for (;;) {
        if (!running.chan || pass.pass_ended) return false;
        step_once(fonts, stop);
        if (stop && stop()) return true;
    }
}

bool Live::keystroke(std::string_view new_text, const FileMap& files, records::FontStore& fonts, const StopTest& stop,
                     const std::function<void(std::size_t)>& resumed) {
    auto t0 = std::chrono::steady_clock::now();
    live::PromptScope prompt;
    bool quick = answered_ && t0 - *answered_ < quick_keys;
    last_key_ = KeyTiming{};
    std::size_t taken = snapshots_taken_;
    // The change ends at the last changed line of the main text, and in
    // each changed file the engine read, at its last changed line there:
    // the reply goes on to the pages that show all of them.
    // The edit is measured once: what it resumes, and where the pages that
    // show it end.
    SourceEdit change = measure(new_text, files);
    mark_changes(change);
    std::size_t kept_pages = edit(change, new_text, files);
    key_edit_ = std::move(change);
    auto t1 = std::chrono::steady_clock::now();
    running.snapshot_anywhere = false;
    if (resumed) resumed(kept_pages);
    // Typed back to back, the next keystroke comes before a copy asked
    // once this one is answered would be made: it would wait for the fork,
    // and its engine for the faulting. Asked now, the snapshot (idle while
    // its copy typesets) makes it beside this keystroke's work.
    if (quick) ask_spare();
    start_page_ = kept_pages;
    bool stopped = false;
    while (!changed_page() && running.chan && !pass.pass_ended) {
        step_once(fonts, stop);
        if (stop && stop()) {
            stopped = true;
            break;
        }
    }
    // The author types there: the background passes space their snapshots
    // around it, unless the editor says which pages it shows.
    if (auto page = changed_page()) typed_page_ = *page;
    // Keystrokes at one place write nearly the same pages, which the spare
    // copies of later keystrokes then fault in ahead of time. The engine
    // waits for the driver now, so its page map holds still while it is read.
    if (!stopped && running.chan && running.generation > 0 && !compile && !last_key_.restarted) {
        if (running.rescans.due(running.resumed_progress) && running.written_scan.start(running.pid, kPrefaultPages))
            running.rescans.scanned(running.resumed_progress);
        else running.rescans.passed();
    }
    auto t2 = std::chrono::steady_clock::now();
    last_key_.edit_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    last_key_.tex_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    if (live::tracing())
        std::fprintf(stderr,
                     "trace: keystroke edit %.2f ms%s%s, TeX %.2f ms from page %zu (%s:%llu) to %s, %zu snapshots\n",
                     last_key_.edit_ms, last_key_.forked ? " (forked)" : "", last_key_.restarted ? " (restarted)" : "",
                     last_key_.tex_ms, kept_pages + 1,
                     last_key_.resumed_file.empty() ? main.c_str() : last_key_.resumed_file.c_str(),
                     static_cast<unsigned long long>(last_key_.resumed_line),
                     changed_page() ? std::to_string(*changed_page() + 1).c_str() : "-", snapshots_taken_ - taken);
    return !stopped;
}

} // namespace swiftleaf
