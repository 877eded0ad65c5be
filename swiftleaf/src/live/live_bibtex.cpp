// BibTeX runs of a live session. Between two TeX passes, when the main .aux
// of the pass names a database, each .aux that names one gets a BibTeX run
// in an emberset child of its own, served from the session's memory like the
// TeX engine; the .bbl it writes becomes a tool output. A key over the
// citation lines and the databases and styles read keeps BibTeX from
// running again while none of them changed.
#include "swiftleaf/live/live.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/tracing.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "orvanite/bibtex_transcript.hpp"
#include "orvanite/text.hpp"
#include "records/bibtex_inputs.hpp"

namespace swiftleaf {

using emberset::Message;
using orvanite::Error;
using orvanite::Expected;

// A round of BibTeX runs, one per .aux that names a database. What a run
// wrote and told is kept here until every run of the round has finished;
// a round the stop test interrupted keeps its child at work and goes on
// with it at the next call, as long as its inputs stay as they were.
struct Live::BibRound {
    uint64_t key = 0;               // the inputs as they stood when it began
    std::vector<std::string> lines; // the citation lines it runs on
    std::vector<std::string> auxs;
    std::size_t next = 0;               // the .aux whose run is due or at work
    std::optional<live::Started> child; // the run at work
    // The conversation with the child: its open files and what it wrote.
    std::map<uint32_t, Open> opens;
    std::map<std::string, std::string> written;
    // A report of the run at work was an error; where its reports begin.
    bool run_failed = false;
    // The session broke the conversation off: the child sent nonsense or
    // wrote past the limit.
    bool broken_off = false;
    std::size_t run_told = 0;
    // What the runs told (everything in a build, errors in a live session),
    // and whether one failed.
    std::vector<std::pair<uint32_t, std::string>> told;
    bool failed = false;
    // A run ended before it finished (killed, crashed, given up on): the
    // round does not count as done, and runs again at the next settle.
    bool unfinished = false;
    // The inputs the runs read, each as it was read (see `bib_stamp`).
    std::map<std::string, std::string> read;
    std::string console;
    std::map<std::string, std::string> bbls;
};

std::vector<std::string> Live::bib_auxs() const {
    auto main_aux = pass.written.find(aux());
    if (main_aux == pass.written.end() || main_aux->second.find("\\bibdata") == std::string::npos) return {};
    std::vector<std::string> list{aux()};
    for (const auto& [name, bytes] : pass.written) // byte-wise order already
        if (name != aux() && name.ends_with(".aux") && bytes.find("\\bibdata") != std::string::npos)
            list.push_back(name);
    return list;
}

std::vector<std::string> Live::bib_lines(const std::vector<std::string>& auxs) const {
    return records::bibtex_lines(auxs, [this](const std::string& name) -> records::AuxText {
        if (auto w = pass.written.find(name); w != pass.written.end()) return {w->second, {}};
        auto open = resolve(name);
        if (open && open->kind == Open::Kind::Ours) return {*open->bytes, {}};
        return {std::nullopt, stamp_of(open)};
    });
}

std::string Live::bib_stamp(const std::string& name) const { return stamp_of(resolve(name)); }

std::string Live::stamp_of(const std::optional<Open>& open) {
    if (!open) return {};
    if (auto key = open->key()) return "key " + std::to_string(*key);
    return "path " + orvanite::from_utf8_lossy(open->path.string());
}

uint64_t Live::bib_key_of(const std::vector<std::string>& auxs) const {
    std::map<std::string, std::string> inputs;
    for (const auto& [name, stamp] : kept.bib_inputs) inputs[name] = bib_stamp(name);
    return records::bibtex_key(bib_lines(auxs), inputs);
}

bool Live::bib_inputs_changed() const {
    for (const auto& [name, stamp] : kept.bib_inputs)
        if (bib_stamp(name) != stamp) return true;
    return false;
}

namespace {

// Waits for the child's next request: true when one can be read, false
// when the stop test answered true first. The test is asked when its event
// comes (a request for the server) and, for the tests that depend on time
// too, every look at the child; a test without an event is asked every
// 5 ms. A child that makes no progress is given up, saying why.
Expected<bool> await_request(Chan& chan, const StopTest& stop) {
    if (chan.buffered() > 0) return true;
    if (stop.wake_fd() >= 0) return chan.wait_for_input(stop, live::kLookEvery, stop.wake_fd());
    return chan.wait_for_input(stop, std::chrono::milliseconds(5));
}

} // namespace

// Serves the round's BibTeX child until it closes its channel (true) or the
// stop test, asked between requests, interrupts it (false); the error of a
// broken conversation, if any.
Expected<bool> Live::serve_bibtex(Chan& chan, BibRound& bib, const StopTest& stop) {
    for (;;) {
        if (stop) {
            auto ready = await_request(chan, stop);
            if (!ready) return ready.error();
            if (!*ready) return false;
        }
        auto tag = chan.u32();
        if (!tag) {
            if (tag.error().io_kind() == orvanite::IoKind::UnexpectedEof) return true;
            return tag.error();
        }
        if (auto zero = chan.u32(); !zero) return zero.error();
        Message m;
        Expected<void> sent;
        switch (*tag) {
        case emberset::OPRD:
        case emberset::OPWR: {
            auto id = chan.u32();
            if (!id) return id.error();
            auto name = chan.cstr();
            if (!name) return name.error();
            if (auto w = chan.u32(); !w) return w.error();
            if (*tag == emberset::OPRD) {
                auto open = resolve(*name);
                if (!name->ends_with(".aux")) {
                    // A file read twice differently (changed between two
                    // runs of the round) leaves the round out of date.
                    std::string stamp = Live::stamp_of(open);
                    auto [it, fresh] = bib.read.emplace(*name, stamp);
                    if (!fresh && it->second != stamp) it->second = "changed while read";
                }
                if (!open) {
                    m.u32(emberset::PASS);
                } else {
                    std::string answer = open->kind == Open::Kind::Disk ? "file:" + open->path.string() : *name;
                    bib.opens[*id] = std::move(*open);
                    m.u32(emberset::OPEN).block(answer);
                }
            } else if (!compile && *name == "<stdout>") {
                m.u32(emberset::PASS);
            } else {
                bib.written[*name].clear();
                bib.opens[*id] = Open::written(*name);
                m.u32(emberset::OPEN).block(*name);
            }
            sent = chan.send(m);
            break;
        }
        case emberset::READ: {
            auto id = chan.u32();
            if (!id) return id.error();
            auto position = chan.u64();
            if (!position) return position.error();
            auto size = chan.u32();
            if (!size) return size.error();
            std::string_view data;
            if (auto it = bib.opens.find(*id); it != bib.opens.end()) data = it->second.read(*position, *size);
            sent = chan.send_block(emberset::READ, data);
            break;
        }
        case emberset::SIZE: {
            auto id = chan.u32();
            if (!id) return id.error();
            uint64_t size = 0;
            if (auto it = bib.opens.find(*id); it != bib.opens.end()) size = it->second.size();
            m.u32(emberset::SIZE).u64(size);
            sent = chan.send(m);
            break;
        }
        case emberset::MTIM: {
            if (auto id = chan.u32(); !id) return id.error();
            m.u32(emberset::MTIM).u32(0);
            sent = chan.send(m);
            break;
        }
        case emberset::CLOS: {
            auto id = chan.u32();
            if (!id) return id.error();
            m.u32(emberset::DONE);
            sent = chan.send(m);
            bib.opens.erase(*id);
            break;
        }
        case emberset::APND: {
            auto id = chan.u32();
            if (!id) return id.error();
            auto data = chan.block();
            if (!data) return data.error();
            m.u32(emberset::DONE);
            sent = chan.send(m);
            if (auto it = bib.opens.find(*id); it != bib.opens.end() && it->second.kind == Open::Kind::Written) {
                // A style that writes in an endless loop is stopped as the
                // TeX engine is.
                std::size_t total = data->size();
                for (const auto& [n, bytes] : bib.written) total += bytes.size();
                if (total > write_limit) {
                    bib.broken_off = true;
                    return Error::msg("BibTeX wrote more than " + std::to_string(write_limit >> 20) +
                                      " MiB; it was stopped");
                }
                bib.written[it->second.name] += *data;
            }
            break;
        }
        case emberset::TOLD: {
            auto r = chan.report();
            if (!r) return r.error();
            if (r->first >= 2) bib.run_failed = true;
            if (compile || r->first >= 2) bib.told.push_back(std::move(*r));
            break;
        }
        default:
            bib.broken_off = true;
            return Error::io(orvanite::IoKind::Other, "bibtex sent " + emberset::tag_text(*tag));
        }
        if (!sent) return sent.error();
    }
}

namespace {

// After the conversation with a BibTeX child: one the session broke off
// with, or gave up on for waiting, may still be at work, and is ended; one
// whose channel closed or broke must have exited cleanly, or it died before
// it finished (killed, as by the system when memory runs short, or crashed)
// and what it wrote is cut short.
Expected<void> end_child(live::Started& started, const Expected<bool>& served, bool broken_off, bool compile) {
    if (!served && started.chan.gave_up()) {
        started.child.kill_and_wait();
        // Which child, and what comes of it.
        return Error::msg("BibTeX " + started.chan.gave_up()->why + " and was ended; " +
                          (compile ? "building again runs it anew"
                                   : "the bibliography it last finished stays until the next settled compile runs "
                                     "BibTeX again"));
    }
    if (!served && broken_off) {
        started.child.kill_and_wait();
        return served.error();
    }
    // A channel that broke in the middle of a request (the peer reset it,
    // or it ended) is a child that ended; one that is still there is ended.
    if (!served) started.child.kill();
    int status = started.child.wait();
    if (status == 0) return served ? Expected<void>{} : Expected<void>(served.error());
    if (status < 0) return Error::msg("BibTeX ended before it finished: it was killed or crashed");
    return Error::msg("BibTeX ended before it finished, with exit status " + std::to_string(status));
}

std::string bbl_of(std::string aux) {
    while (aux.ends_with(".aux")) aux.resize(aux.size() - 4);
    return aux + ".bbl";
}

} // namespace

std::optional<std::string> Live::project_file(const std::string& name) const {
    if (auto e = extra.find(name); e != extra.end()) return *e->second;
    auto file = open_project_file(project / name);
    if (!file || !file->held) return std::nullopt;
    return *file->held;
}

Live::BibRound& Live::bib_round_for(const std::vector<std::string>& auxs, std::vector<std::string> lines,
                                    uint64_t key) {
    // A round given up part way goes on where it stopped, unless its inputs
    // changed meanwhile: then it starts again (its child is ended).
    if (!bib_round_ || bib_round_->key != key || bib_round_->auxs != auxs) {
        bib_round_ = std::make_shared<BibRound>();
        bib_round_->key = key;
        bib_round_->lines = std::move(lines);
        bib_round_->auxs = auxs;
    }
    return *bib_round_;
}

bool Live::run_bib_aux(BibRound& round, const StopTest& stop) {
    const std::string& a = round.auxs[round.next];
    Expected<bool> served = true;
    auto t0 = std::chrono::steady_clock::now();
    double start_ms = 0;
    if (!round.child) {
        round.opens.clear();
        round.written.clear();
        round.run_failed = false;
        round.broken_off = false;
        round.run_told = round.told.size();
        auto started = start_bibtex(a);
        if (started) round.child.emplace(std::move(*started));
        else served = started.error();
        start_ms = live::ms_since(t0);
    }
    Expected<void> ended = served ? Expected<void>{} : Expected<void>(served.error());
    if (round.child) {
        // A style that loops keeps its child at work until the child's
        // own bounds end it; meanwhile the stop test interrupts the round.
        auto t_serve = std::chrono::steady_clock::now();
        served = serve_bibtex(round.child->chan, round, stop);
        if (served && !*served) return false;
        double serve_ms = live::ms_since(t_serve);
        auto t_end = std::chrono::steady_clock::now();
        ended = end_child(*round.child, served, round.broken_off, compile);
        round.child.reset();
        if (live::tracing())
            std::fprintf(stderr, "trace: bibtex %s: start %.2f ms, served %.2f ms, ended %.2f ms\n", a.c_str(), start_ms,
                         serve_ms, live::ms_since(t_end));
    }
    take_bib_output(round, a, ended);
    return true;
}

void Live::take_bib_output(BibRound& round, const std::string& a, const Expected<void>& ended) {
    std::string bbl = bbl_of(a);
    if (compile) {
        round.console += "\nnote: Running BibTeX on " + a + " ...\n";
        if (auto s = round.written.find("<stdout>"); s != round.written.end()) round.console += s->second;
    }
    auto out = round.written.find(bbl);
    if (!ended) round.told.emplace_back(2, ended.error().full_message());
    else if (out == round.written.end()) round.told.emplace_back(2, "BibTeX did not produce " + bbl);
    if (!ended || out == round.written.end() || round.run_failed) {
        // The bibliography of the last run that finished stays.
        round.failed = true;
        if (!ended) round.unfinished = true;
        return;
    }
    // A database BibTeX could not read leaves a bibliography without its
    // entries. A paper is often handed on with its .bbl and without its
    // database: when BibTeX read none, the bibliography the project keeps
    // is typeset instead.
    std::string_view blg;
    if (auto b = round.written.find(bbl.substr(0, bbl.size() - 4) + ".blg"); b != round.written.end()) blg = b->second;
    std::optional<std::string> own = project_file(bbl);
    auto choice = orvanite::choose_bibliography(blg, bbl, own.has_value());
    if (!choice.warnings.empty()) {
        // They say what BibTeX's own warning of errors says, and where.
        round.told.resize(round.run_told);
        for (auto& w : choice.warnings) round.told.emplace_back(1, std::move(w));
    }
    if (choice.keep_project_bbl) {
        round.bbls[bbl] = std::move(*own);
        return;
    }
    round.bbls[bbl] = std::move(out->second);
}

void Live::keep_bib_round(BibRound& round) {
    kept.console += round.console;
    // What the last round told replaces what earlier ones did: it is what
    // the bibliography now stands on.
    kept.bib_told = std::move(round.told);
    if (round.failed && compile) kept.failed = true;
    for (auto& [name, bytes] : round.bbls) {
        if (!run.merge_tools) kept.outputs[name] = bytes;
        kept.tools[name] = std::move(bytes);
    }
    // Keyed by the inputs as the runs read them: a database saved while
    // they ran no longer matches, and BibTeX runs again. A round a run of
    // which did not finish is not done: it runs again at the next settle,
    // once, so that a style whose child dies every time costs one attempt
    // per settle.
    uint64_t key = records::bibtex_key(round.lines, round.read);
    if (round.unfinished) {
        kept.bib_key.reset();
        kept.bib_unfinished = key;
        bib_retry_spent_ = true;
    } else {
        kept.bib_key = key;
        kept.bib_unfinished.reset();
    }
    kept.bib_inputs = std::move(round.read);
    bib_round_.reset();
}

void Live::launch_bibtex_ahead(const std::string& name, std::string_view bytes, std::size_t appended) {
    // A pass whose .aux names a database, in a run where BibTeX has not run
    // yet, is followed by its first run (a learn's first pass, a build's):
    // the child loads its program (several milliseconds) while the pass
    // goes on, instead of after it. Runs that follow an edit wait for the
    // key of their inputs, known only once the pass has ended.
    if (bib_ahead_ || kept.bib_key || bib_round_ || !name.ends_with(".aux") || name != aux()) return;
    constexpr std::string_view kBibdata = "\\bibdata";
    std::size_t from = bytes.size() - appended;
    from = from > kBibdata.size() ? from - kBibdata.size() : 0;
    if (bytes.find(kBibdata, from) == std::string_view::npos) return;
    auto launched = live::launch(engine, bundle, project, {"--bibtex", aux()}, "SWIFTLEAF_BIBTEX_LOG", patience);
    if (launched) bib_ahead_.emplace(std::move(*launched));
}

Expected<live::Started> Live::start_bibtex(const std::string& a) {
    std::optional<live::Launched> ahead = std::move(bib_ahead_);
    bib_ahead_.reset();
    if (ahead && a == aux()) {
        // One that died meanwhile is started again, as if none had been.
        if (auto started = live::greet(std::move(*ahead), patience)) return started;
    }
    return live::start(engine, bundle, project, {"--bibtex", a}, "SWIFTLEAF_BIBTEX_LOG", patience);
}

bool Live::run_bibtex(const StopTest& stop) {
    // A database saved while a round ran leaves that round's bibliography
    // out of date at once: the round is run again, a few times at most.
    for (int round = 0; round < 3; round++) {
        std::vector<std::string> auxs = bib_auxs();
        if (auxs.empty()) break;
        uint64_t key = bib_key_of(auxs);
        records::BibtexState state{true, kept.bib_key, key, kept.bib_unfinished, bib_retry_spent_};
        if (records::bibtex_step(state) == records::BibtexStep::Skip) break;
        BibRound& r = bib_round_for(auxs, bib_lines(auxs), key);
        for (; r.next < r.auxs.size(); r.next++)
            if (!run_bib_aux(r, stop)) return false;
        keep_bib_round(r);
    }
    bib_round_.reset();
    // Launched for a run that did not come (its inputs were BibTeX's last).
    bib_ahead_.reset();
    return true;
}

} // namespace swiftleaf
