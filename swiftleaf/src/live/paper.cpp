// The resident converter child: feeding it the XDV stream page by page,
// serving its file requests from the project directory and the bundle,
// forking it at page boundaries and resuming the last snapshot before the
// first changed page.
//
// One converter process sees: the preamble, the first page (its set-up
// scan), possibly font definitions, the first page again, further font
// definitions and pages in order, possibly a "KNOW" before each fork and,
// when a PDF is wanted, the postamble and end of file. Each snapshot is a
// paused copy of the line that took it; a conversion resumes a copy of a
// snapshot (made then, or ahead of time while idle), so the snapshot stays
// for the next one, and the lines stay shallow. A conversion whose PDF is
// waited for takes snapshots at its last few pages; building ahead takes
// them at a few pages after the resumed one, then on a grid that keeps a
// whole document's within `max_paper_snapshots`.
#include "swiftleaf/live/paper.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "emberset/wire.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/handover.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/processes.hpp"
#include "swiftleaf/live/project_files.hpp"
#include "swiftleaf/live/schedule.hpp"
#include "swiftleaf/live/tracing.hpp"
#include "swiftleaf/live/written_pages.hpp"

namespace swiftleaf {

using emberset::Message;
using orvanite::Error;
using orvanite::Expected;
using paper::Open;
using paper::Reading;
using paper::Served;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kXdvName = "swiftleaf.xdv";
constexpr std::string_view kPdfEnd = "%%EOF\n";
constexpr const char* kAbandoned = "the conversion was abandoned";
// Pages that get a snapshot each, at the end of a conversion whose PDF is
// waited for or after the resumed page when building ahead; past them, and
// away from the pages the editor shows, the snapshots of a document lie on
// a grid of about this many: each one costs a learn a fork on its way.
constexpr std::size_t kDensePages = 4;
constexpr std::size_t kGridSnapshots = 8;

bool debugging() { return std::getenv("SWIFTLEAF_LIVEDEBUG") != nullptr; }

bool finished(const std::string& pdf) { return pdf.size() > 5 && pdf.ends_with(kPdfEnd); }

std::string_view text(std::span<const uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace

std::size_t paper::spare_page(std::size_t kept, const std::optional<KeyResume>& last) {
    return last && last->kept == kept && last->converted_from > kept ? last->converted_from : kept;
}

Paper::Paper(fs::path engine, std::shared_ptr<records::Bundle> bundle, fs::path project, live::PatienceBudget* patience)
    : engine_(std::move(engine)), project_(std::move(project)), patience_(patience), bundle_(std::move(bundle)) {}

Paper::~Paper() { stop(); }

void Paper::take_spare(paper::Snapshot& s) {
    if (!s.spare_asked) return;
    s.spare_asked = false;
    if (auto copy = s.reading.chan.take_fork()) {
        s.spare.emplace(std::move(*copy));
        return;
    }
    // A snapshot that does not hand its copy over has stopped answering, or
    // its channel is out of step: it is ended, and resuming it fails. Its
    // id is forgotten, so that no later end signals another process given it.
    kill_snapshot(s);
    s.reading.pid = -1;
}

void Paper::take_spares() {
    for (auto& s : snapshots_) take_spare(s);
    for (auto& s : retired_) take_spare(s);
}

void Paper::kill_snapshot(paper::Snapshot& s) {
    // A copy on its way is taken first: once made, it is ours to end.
    take_spare(s);
    if (s.spare) {
        live::kill_member(s.spare->pid, group_);
        s.spare.reset();
    }
    // The first snapshot of a line may be the started child: reap it at once.
    if (s.reading.pid == child_.id()) child_.kill_and_wait();
    else live::kill_member(s.reading.pid, group_);
    s.reading.chan = Chan(-1);
}

void Paper::stop() {
    // The whole line at once while its group id is surely ours (the started
    // child not yet reaped), then each snapshot by id.
    take_spares();
    scanned_.reset();
    // Closing a parked line's channel ends it, as for any fed line.
    parked_.reset();
    if (child_.running()) live::kill_group(group_);
    end_retired();
    while (!snapshots_.empty()) {
        kill_snapshot(snapshots_.back());
        snapshots_.pop_back();
    }
    started_.reset();
    primed_.reset();
    part_.reset();
    live::end_line(child_, group_);
    pdf_.clear();
    // A new line has fed no page yet.
    converted_.clear();
    reply_changed_ = SIZE_MAX;
    key_kept_.reset();
    last_key_.reset();
}

void Paper::signal_all() const {
    if (child_.running()) live::kill_group(group_);
    for (const auto* list : {&snapshots_, &retired_})
        for (const auto& s : *list) {
            if (s.spare) live::kill_member(s.spare->pid, group_);
            if (s.reading.pid != child_.id()) live::kill_member(s.reading.pid, group_);
        }
    if (scanned_) live::kill_member(scanned_->pid, group_);
}

std::size_t Paper::processes() const {
    std::size_t n = 0;
    for (const auto* list : {&snapshots_, &retired_})
        for (const auto& s : *list) n += s.spare || s.spare_asked ? 2 : 1;
    return n + (scanned_ ? 1 : 0) + (started_ ? 1 : 0) + (parked_ ? 1 : 0);
}

uint32_t Paper::depth() const {
    uint32_t d = 0;
    for (const auto* list : {&snapshots_, &retired_})
        for (const auto& s : *list)
            d = std::max(d, s.spare ? s.spare->generation : s.reading.generation + (s.spare_asked ? 1 : 0));
    if (scanned_) d = std::max(d, scanned_->generation);
    if (parked_) d = std::max(d, parked_->line.generation);
    return d;
}

Expected<void> Paper::open_request(Reading& reading, uint32_t tag) {
    auto id = reading.chan.u32();
    if (!id) return id.error();
    auto name = reading.chan.cstr();
    if (!name) return name.error();
    if (auto other = reading.chan.u32(); !other) return other.error();
    if (debugging()) std::fprintf(stderr, "  pdf opens %s\n", name->c_str());
    Message m;
    if (tag == emberset::OPWR) {
        reading.files[*id] = Open{Open::Output, nullptr, nullptr};
        return reading.chan.send(m.u32(emberset::OPEN).block(*name));
    }
    if (*name == kXdvName) {
        reading.files[*id] = Open{Open::Xdv, nullptr, nullptr};
        return reading.chan.send(m.u32(emberset::OPEN).block(*name));
    }
    std::error_code ec;
    fs::path local = project_ / *name;
    if (!name->empty() && fs::is_regular_file(local, ec)) {
        auto time = fs::last_write_time(local, ec);
        if (!ec) {
            std::shared_ptr<const std::string> bytes;
            std::shared_ptr<const OpenFile> large;
            auto it = cache_.find(*name);
            if (it != cache_.end() && it->second.first == time) {
                bytes = it->second.second;
            } else if (auto file = open_project_file(local)) {
                // A file too large to hold is read as the converter asks.
                bytes = std::move(file->held);
                large = std::move(file->large);
                if (bytes) cache_[*name] = {time, bytes};
            }
            if (bytes || large) {
                reading.files[*id] = bytes ? Open{Open::Memory, std::move(bytes), nullptr}
                                           : Open{Open::Large, nullptr, std::move(large)};
                return reading.chan.send(m.u32(emberset::OPEN).block(*name));
            }
        }
    }
    std::optional<fs::path> path;
    if (bundle_) path = bundle_->path(*name);
    files_.emplace_back(*name, path);
    if (path) {
        reading.files[*id] = Open{Open::Local, nullptr, nullptr};
        return reading.chan.send(m.u32(emberset::OPEN).block("file:" + path->string()));
    }
    return reading.chan.send(m.u32(emberset::PASS));
}

Expected<Served> Paper::serve(Reading& reading, bool only_ready) {
    // A conversion abandoned while the converter is at work is given up
    // within the wait, not only once the converter answers.
    reading.chan.set_stop(abandon_);
    for (;;) {
        if (only_ready && !reading.chan.ready_now()) return Served::Waiting;
        auto tag = reading.chan.request();
        if (!tag) {
            if (tag.error().io_kind() == orvanite::IoKind::UnexpectedEof) return Served::Ended;
            return tag.error();
        }
        switch (*tag) {
        case emberset::OPRD:
        case emberset::OPWR:
            if (auto r = open_request(reading, *tag); !r) return r.error();
            break;
        case emberset::READ: {
            auto id = reading.chan.u32();
            if (!id) return id.error();
            auto pos = reading.chan.u64();
            if (!pos) return pos.error();
            auto size = reading.chan.u32();
            if (!size) return size.error();
            auto it = reading.files.find(*id);
            if (it != reading.files.end() && it->second.kind == Open::Xdv) return Served::WantsData;
            std::string_view data;
            if (it != reading.files.end() && it->second.kind == Open::Memory) {
                const std::string& all = *it->second.bytes;
                std::size_t from = static_cast<std::size_t>(std::min<uint64_t>(*pos, all.size()));
                std::size_t to = static_cast<std::size_t>(std::min<uint64_t>(from + uint64_t(*size), all.size()));
                data = std::string_view(all).substr(from, to - from);
            } else if (it != reading.files.end() && it->second.kind == Open::Large) {
                data = it->second.file->read(*pos, *size);
            }
            if (auto r = reading.chan.send_block(emberset::READ, data); !r) return r.error();
            break;
        }
        case emberset::SIZE: {
            auto id = reading.chan.u32();
            if (!id) return id.error();
            auto it = reading.files.find(*id);
            uint64_t n = 0;
            if (it != reading.files.end() && it->second.kind == Open::Memory) n = it->second.bytes->size();
            else if (it != reading.files.end() && it->second.kind == Open::Large) n = it->second.file->size();
            Message m;
            if (auto r = reading.chan.send(m.u32(emberset::SIZE).u64(n)); !r) return r.error();
            break;
        }
        case emberset::MTIM: {
            if (auto id = reading.chan.u32(); !id) return id.error();
            Message m;
            if (auto r = reading.chan.send(m.u32(emberset::MTIM).u32(0)); !r) return r.error();
            break;
        }
        case emberset::CLOS: {
            auto id = reading.chan.u32();
            if (!id) return id.error();
            reading.files.erase(*id);
            Message m;
            if (auto r = reading.chan.send(m.u32(emberset::DONE)); !r) return r.error();
            break;
        }
        case emberset::APND: {
            auto id = reading.chan.u32();
            if (!id) return id.error();
            auto data = reading.chan.block();
            if (!data) return data.error();
            auto it = reading.files.find(*id);
            if (it != reading.files.end() && it->second.kind == Open::Output) pdf_ += *data;
            // The converter waits for the answer to its last write, so its
            // page map holds still while a thread reads it; its channel is
            // kept here, unanswered, until then.
            // Only a copy that converted pages writes what a keystroke's
            // does: the close alone of a complete PDF leaves out most of it.
            if (finished(pdf_) && reading.generation > 0 && !scanned_ && timing_.pages > 0) {
                if (rescans_.due(last_resumed_) && written_scan_.start(reading.pid, kPrefaultPages)) {
                    rescans_.scanned(last_resumed_);
                    scanned_.emplace(Scanned{std::move(reading.chan), reading.pid, reading.generation});
                    return Served::Ended;
                }
                rescans_.passed();
            }
            Message m;
            if (auto r = reading.chan.send(m.u32(emberset::DONE)); !r) return r.error();
            if (finished(pdf_)) return Served::Ended;
            break;
        }
        case emberset::TOLD: {
            auto told = reading.chan.report();
            if (!told) return told.error();
            if (reply_) messages_.push_back(std::move(*told));
            break;
        }
        default: return Error::msg("vuredudi sent " + emberset::tag_text(*tag));
        }
    }
}

Expected<void> Paper::feed(Reading& reading, std::span<const uint8_t> data) {
    Message m;
    return reading.chan.send(m.u32(emberset::READ).block(text(data)));
}

Expected<void> Paper::feed_page(Reading& reading, std::size_t k, const records::Sheet& sheet) {
    if (auto r = feed(reading, sheet.bytes); !r) return r;
    if (converted_.size() <= k) converted_.resize(k + 1);
    converted_[k] = sheet.hash;
    return {};
}

Expected<bool> Paper::tell_for_snapshot(Reading& reading, std::span<const uint8_t> fonts) {
    if (!fonts.empty() && reading.fonts.find(text(fonts)) == std::string::npos) {
        if (auto r = feed(reading, fonts); !r) return r.error();
        reading.fonts += text(fonts);
        return true;
    }
    if (files_.size() <= reading.known) return false;
    Message m;
    m.u32(emberset::KNOW).u32(static_cast<uint32_t>(files_.size() - reading.known));
    for (std::size_t i = reading.known; i < files_.size(); i++)
        m.block(files_[i].first).block(files_[i].second ? files_[i].second->string() : std::string());
    if (auto r = reading.chan.send(m); !r) return r.error();
    reading.known = files_.size();
    return true;
}

Expected<void> Paper::keep_snapshot(Reading& reading, std::size_t page, uint64_t page_hash) {
    // The paused copy is the fork's child and the line goes on, so the line
    // never gets deeper by taking snapshots.
    auto forked = reading.chan.take_fork();
    if (!forked) return forked.error();
    Reading copy{std::move(forked->chan), reading.files, reading.fonts, reading.known, forked->pid, forked->generation};
    snapshots_.push_back(paper::Snapshot{std::move(copy), page, page_hash, pdf_.size(), std::nullopt});
    thin();
    return {};
}

Expected<Reading> Paper::snapshot(Reading& reading, std::size_t page, uint64_t page_hash,
                                  std::span<const uint8_t> fonts) {
    for (;;) {
        auto told = tell_for_snapshot(reading, fonts);
        if (!told) return told.error();
        if (!*told) break;
        auto s = serve(reading);
        if (!s) return s.error();
        if (*s != Served::WantsData) return Error::msg("a snapshot ended");
    }
    if (auto r = reading.chan.ask_fork(); !r) return r.error();
    if (auto r = keep_snapshot(reading, page, page_hash); !r) return r.error();
    auto s = serve(reading);
    if (!s) return s.error();
    if (*s != Served::WantsData) return Error::msg("a snapshot's child ended");
    return std::move(reading);
}

Expected<void> Paper::resume(std::size_t index, std::optional<Reading>& cur) {
    paper::Snapshot& snap = snapshots_[index];
    take_spare(snap);
    std::optional<Chan::Forked> spare = std::move(snap.spare);
    snap.spare.reset();
    // A spare copy whose snapshot has died would end at once when resumed.
    if (spare && !live::alive(snap.reading.pid)) spare.reset();
    timing_.forked = !spare;
    auto running = live::resume(snap.reading.chan, std::move(spare));
    if (!running) return running.error();
    cur.emplace(Reading{std::move(running->chan), snap.reading.files, snap.reading.fonts, snap.reading.known,
                        running->pid, running->generation});
    return {};
}

void Paper::retire_after(std::size_t index) {
    while (snapshots_.size() > index + 1) {
        if (snapshots_.size() + retired_.size() > max_paper_snapshots) kill_snapshot(snapshots_.back());
        else retired_.push_back(std::move(snapshots_.back()));
        snapshots_.pop_back();
    }
}

void Paper::end_retired() {
    for (auto& s : retired_) kill_snapshot(s);
    retired_.clear();
}

void Paper::thin() {
    // The retired ones go first. Then drop the snapshot whose neighbours
    // lie closest together, never the first, the newest, nor the one the
    // conversion resumed (the next one most likely resumes it again).
    if (snapshots_.size() + retired_.size() > max_paper_snapshots) end_retired();
    while (snapshots_.size() > max_paper_snapshots) {
        std::size_t keep = resumed_index(), best = 1, gap = SIZE_MAX;
        for (std::size_t i = 1; i + 1 < snapshots_.size(); i++) {
            std::size_t g = snapshots_[i + 1].page - snapshots_[i - 1].page;
            if (i != keep && g < gap) {
                gap = g;
                best = i;
            }
        }
        kill_snapshot(snapshots_[best]);
        snapshots_.erase(snapshots_.begin() + static_cast<std::ptrdiff_t>(best));
    }
}

std::size_t Paper::resumed_index() const { return index_at(last_resumed_); }

void Paper::end_scanned(bool wait) {
    if (wait) written_scan_.wait();
    if (written_scan_.running()) return;
    if (auto pages = written_scan_.take()) last_written_ = std::move(*pages);
    scanned_.reset();
}

void Paper::ask_spare(std::size_t index) {
    end_scanned();
    for (std::size_t i = 0; i < snapshots_.size(); i++) {
        if (i == index) continue;
        take_spare(snapshots_[i]);
        if (!snapshots_[i].spare) continue;
        live::kill_member(snapshots_[i].spare->pid, group_);
        snapshots_[i].spare.reset();
    }
    if (index >= snapshots_.size()) return;
    paper::Snapshot& snap = snapshots_[index];
    if (snap.spare || snap.spare_asked || snap.reading.generation + 2 > max_fork_depth) return;
    snap.spare_asked = static_cast<bool>(live::ask_prefaulted_fork(snap.reading.chan, last_written_));
}

std::size_t Paper::index_at(std::size_t page) const {
    std::size_t index = 0;
    for (std::size_t i = 0; i < snapshots_.size() && snapshots_[i].page <= page; i++) index = i;
    return index;
}

void Paper::expect_page(std::size_t page) {
    if (no_snapshots_ || snapshots_.empty()) return;
    key_kept_ = page;
    ask_spare(index_at(paper::spare_page(page, last_key_)));
}

void Paper::prepare_next(bool wait) {
    if (no_snapshots_) return;
    // The next conversion most likely resumes where the last one did.
    if (wait) spare(resumed_index());
    else ask_spare(resumed_index());
}

void Paper::spare(std::size_t index) {
    ask_spare(index);
    if (index < snapshots_.size()) take_spare(snapshots_[index]);
}

Expected<void> Paper::launch() {
    if (abandon_ && abandon_()) return Error::msg(kAbandoned);
    auto started =
        live::start(engine_, bundle_, project_, {"--pdf", std::string(kXdvName)}, "SWIFTLEAF_PDF_LOG", patience_);
    if (!started) return started.error();
    child_ = std::move(started->child);
    group_ = child_.id();
    files_.clear();
    pdf_.clear();
    started_.emplace(Reading{std::move(started->chan), {}, {}, 0, child_.id(), 0});
    auto r = serve(*started_);
    if (!r) return r.error();
    if (*r != Served::WantsData) return Error::msg("vuredudi ended");
    return {};
}

void Paper::start_line() {
    if (no_snapshots_ || !snapshots_.empty() || started_) return;
    // Whatever fails here fails again, and is told, when the line is used.
    if (!launch()) {
        started_.reset();
        live::end_line(child_, group_);
    }
}

void Paper::set_up(std::span<const uint8_t> preamble, const records::Sheet& first) {
    if (!started_ || primed_) return;
    // The preamble is taken at once; the set-up that the first page starts
    // is what the line does on its own, and its requests wait for the
    // conversion that uses it.
    auto fed = [&]() -> Expected<void> {
        if (auto e = feed(*started_, preamble); !e) return e;
        auto r = serve(*started_);
        if (!r) return r.error();
        if (*r != Served::WantsData) return Error::msg("vuredudi ended");
        return feed(*started_, first.bytes);
    }();
    if (!fed) {
        started_.reset();
        live::end_line(child_, group_);
        return;
    }
    primed_.emplace(Primed{std::string(text(preamble)), first.setting});
}

void Paper::tend() {
    if (!started_ || !primed_ || primed_->ready) return;
    auto r = serve(*started_, true);
    if (r && *r == Served::Waiting) return;
    if (r && *r == Served::WantsData) {
        primed_->ready = true;
        return;
    }
    // The conversion that comes starts a line of its own, and tells why
    // that fails if it does.
    started_.reset();
    primed_.reset();
    live::end_line(child_, group_);
}

Expected<std::optional<std::string>> Paper::convert(std::span<const uint8_t> preamble, std::span<const records::Sheet> s,
                                                    bool complete, const std::function<bool()>& stop_test,
                                                    std::optional<Reading>& cur) {
    const std::size_t n = s.size();
    auto abandoned = [&] { return abandon_ && abandon_(); };
    auto want_data = [&](Reading& rd, const char* otherwise) -> Expected<void> {
        if (abandoned()) return Error::msg(kAbandoned);
        auto r = serve(rd);
        if (!r) return r.error();
        if (*r != Served::WantsData) return Error::msg(otherwise);
        return {};
    };
    auto take = [&](std::size_t page, uint64_t page_hash, std::span<const uint8_t> fonts) -> Expected<void> {
        if (abandoned()) return Error::msg(kAbandoned);
        auto next = snapshot(*cur, page, page_hash, fonts);
        if (!next) return next.error();
        cur = std::move(*next);
        timing_.snapshots++;
        return {};
    };

    using Clock = std::chrono::steady_clock;
    auto t_start = Clock::now();
    std::size_t r = 0;
    bool fresh_line = false;
    // A line whose first snapshot is too deep to copy again starts anew.
    if (!snapshots_.empty() && snapshots_[0].reading.generation + 2 > max_fork_depth) stop();
    if (abandoned()) return Error::msg(kAbandoned);
    // The line that building ahead parked goes on where it is when the
    // pages it was fed are these; otherwise it ends.
    std::optional<Parked> going;
    if (parked_) {
        if (!reply_ && !unread_close_ && parked_->next <= n && first_changed_page(s) >= parked_->next)
            going = std::move(parked_);
        parked_.reset();
    }
    if (!going && snapshots_.empty()) {
        // A line set up on another preamble or setting would write
        // another document.
        if (primed_ && !primed_->fits(preamble, s[0].setting)) {
            started_.reset();
            live::end_line(child_, group_);
        }
        const bool primed = started_ && primed_, ready = primed && primed_->ready;
        primed_.reset();
        if (!started_)
            if (auto e = launch(); !e) return e.error();
        cur = std::move(started_);
        started_.reset();
        if (!primed) {
            if (auto e = feed(*cur, preamble); !e) return e.error();
            if (auto e = want_data(*cur, "vuredudi ended"); !e) return e.error();
            if (auto e = feed(*cur, s[0].bytes); !e) return e.error();
        }
        if (!primed || !ready)
            if (auto e = want_data(*cur, "vuredudi ended"); !e) return e.error();
        setting_ = s[0].setting;
        if (no_snapshots_) {
            fresh_line = true;
        } else {
            if (auto e = take(0, 0, {}); !e) return e.error();
            // The started child goes; its paused copy stays as snapshot 0.
            cur.reset();
            child_.kill_and_wait();
        }
        timing_.start_ms = live::ms_since(t_start);
    }

    // The grid lies on the pages of the whole document: the last
    // conversion may have seen more pages than this one.
    const std::size_t known = std::max({n, grid_pages_, snapshots_.empty() ? 0 : snapshots_.back().page});
    const std::size_t grid = std::max<std::size_t>(1, (known + kGridSnapshots - 1) / kGridSnapshots);
    // Each snapshot costs the line a fork and the copy-on-write faults
    // after it. A PDF being waited for takes them only in front of its
    // last pages, where the next edit most likely lands; building ahead,
    // a few after the resumed page and then the grid.
    // The pages from the first one that changed since the line last saw
    // them are the ones being typed on, and so are those from where the last
    // PDF waited for had its first change (a paragraph typed across a page
    // break changes now the one page, now the next): a snapshot after one
    // of them would hold a page the next keystroke changes again. A PDF
    // being waited for takes none there; building ahead, once the pages
    // have settled, does.
    const std::size_t changed = first_changed_page(s);
    const std::size_t typed = std::min(changed, reply_changed_);
    if (reply_ && !unread_close_) reply_changed_ = changed;
    // Building ahead the rest of what an earlier call built in part goes
    // on as that call would have: its pages after the resumed one are
    // behind.
    std::size_t dense_from = 0;
    auto wanted = [&](std::size_t k) {
        if (reply_) return k + kDensePages >= n && k <= typed;
        return ahead_wanted(k, dense_from, grid);
    };
    // Where the line goes on from, and whether the snapshot in front of
    // that page is taken already, or due although the line resumed there.
    std::size_t next = 0;
    bool taken = false, replace = false;
    auto t_resume = Clock::now();
    if (going) {
        r = going->from;
        dense_from = going->dense_from;
        next = going->next;
        taken = going->taken;
        replace = going->replace;
        cur.emplace(std::move(going->line));
        timing_.arrived = next - r;
        if (going->forking) {
            if (auto e = keep_snapshot(*cur, next, next > 0 ? s[next - 1].hash : 0); !e) return e.error();
            taken = true;
        }
        if (going->busy || going->forking)
            if (auto e = want_data(*cur, "a parked line ended"); !e) return e.error();
    } else if (!fresh_line) {
        // The last snapshot whose pages before it are unchanged: page
        // hashes chain, so the page before it stands for all of them.
        std::size_t i = 0;
        while (i + 1 < snapshots_.size()) {
            const paper::Snapshot& next = snapshots_[i + 1];
            // A close nobody reads converts at least its last page.
            if (next.page > n || (unread_close_ && next.page == n) || s[next.page - 1].hash != next.page_hash) break;
            i++;
        }
        if (!reply_ && snapshots_[i].page == n) return std::optional<std::string>();
        // A snapshot whose copies would be too deep is given up together
        // with the later ones: the pages before it are converted again.
        while (i > 0 && snapshots_[i].reading.generation + 2 > max_fork_depth) i--;
        // A close nobody reads changes no page: the snapshots after it stay,
        // and one whose fonts it would replace is not worth it.
        if (unread_close_ && resumed_fonts(i, s, n)) return std::optional<std::string>();
        if (!unread_close_) retire_after(i);
        r = snapshots_[i].page;
        last_resumed_ = r;
        if (reply_ && !unread_close_) {
            last_key_.reset();
            if (key_kept_) last_key_ = paper::KeyResume{*key_kept_, r};
            key_kept_.reset();
        }
        dense_from = part_ && part_->first == r && !reply_ ? part_->second : r;
        if (resumed_fonts(i, s, n)) {
            // The snapshot has not seen the fonts of page r: a copy takes
            // them and replaces it, so the next resumption here loads none.
            if (auto e = resume(i, cur); !e) return e.error();
            if (auto e = want_data(*cur, "a snapshot ended"); !e) return e.error();
            paper::Snapshot old = std::move(snapshots_.back());
            snapshots_.pop_back();
            kill_snapshot(old);
            if (old.pdf_len < pdf_.size()) pdf_.resize(old.pdf_len);
            // Pages arriving wait for no font to load: the line takes it
            // while the pass goes on.
            if (arriving_) replace = true;
            else if (auto e = take(r, old.page_hash, s[r].fonts); !e) return e.error();
        } else {
            if (snapshots_[i].pdf_len < pdf_.size()) pdf_.resize(snapshots_[i].pdf_len);
            if (auto e = resume(i, cur); !e) return e.error();
            if (auto e = want_data(*cur, "a snapshot ended"); !e) return e.error();
        }
        timing_.resume_ms = live::ms_since(t_resume);
        next = r;
    }
    if (arriving_) {
        parked_.emplace(Parked{std::move(*cur), next, r, dense_from, grid, false, false, false, replace});
        cur.reset();
        return std::optional<std::string>();
    }

    auto t_pages = Clock::now();
    timing_.from_page = r;
    timing_.pages = n - r;
    for (std::size_t k = next; k < n; k++) {
        if (abandoned()) return Error::msg(kAbandoned);
        if ((!reply_ || unread_close_) && stop_test && stop_test()) return std::optional<std::string>();
        const bool due = k > r ? wanted(k) : replace;
        if (due && !(k == next && taken) && !no_snapshots_ && !unread_close_)
            if (auto e = take(k, k > 0 ? s[k - 1].hash : 0, s[k].fonts); !e) return e.error();
        if (auto e = feed_page(*cur, k, s[k]); !e) return e.error();
        auto got = serve(*cur);
        if (!got) return got.error();
        if (*got == Served::Ended) return std::optional<std::string>();
    }
    // With no snapshots there is no entry at page 0, which every resumption
    // falls back on: take none after the last page either.
    if (complete && r < n && !no_snapshots_)
        if (auto e = take(n, s[n - 1].hash, {}); !e) return e.error();
    timing_.pages_ms = live::ms_since(t_pages);

    if (!reply_) return std::optional<std::string>();
    auto t_close = Clock::now();
    std::string post(35, '\0');
    post[0] = static_cast<char>(248);
    post[29] = static_cast<char>(249);
    post[34] = static_cast<char>(preamble.size() >= 2 ? preamble[1] : 7);
    Message m;
    if (auto e = cur->chan.send(m.u32(emberset::READ).block(post)); !e) return e.error();
    for (;;) {
        if (abandoned()) return Error::msg(kAbandoned);
        // A close nobody reads gives way to a request; the line it closes
        // ends with the conversion.
        if (unread_close_ && stop_test && stop_test()) return std::optional<std::string>();
        auto got = serve(*cur);
        if (!got) return got.error();
        if (*got == Served::Ended) break;
        if (auto e = feed(*cur, {}); !e) return e.error();
    }
    timing_.close_ms = live::ms_since(t_close);
    if (live::tracing())
        std::fprintf(stderr,
                     "trace: pdf start %.2f ms, resume %.2f ms%s at page %zu, %zu pages %.2f ms, %zu snapshots, close %.2f ms\n",
                     timing_.start_ms, timing_.resume_ms, timing_.forked ? " (forked)" : "", r + 1, n - r,
                     timing_.pages_ms, timing_.snapshots, timing_.close_ms);
    if (!finished(pdf_)) return std::optional<std::string>();
    return std::optional<std::string>(pdf_);
}

std::optional<std::string> Paper::run(std::span<const uint8_t> preamble, std::span<const records::Sheet> sheets, bool complete,
                                      const std::function<bool()>& stop_test) {
    failure_.clear();
    if (sheets.empty()) {
        failure_ = "there are no pages to convert";
        return std::nullopt;
    }
    // A started line has been fed nothing yet: it takes any setting.
    if (setting_ != sheets[0].setting && !started_) stop();
    timing_ = paper::Timing{};
    std::optional<Reading> cur;
    converting_ = true;
    auto result = convert(preamble, sheets, complete, stop_test, cur);
    converting_ = false;
    if (!result) {
        failure_ = "the PDF converter failed: " + result.error().full_message();
        if (debugging()) std::fprintf(stderr, "  pdf failed: %s\n", result.error().full_message().c_str());
        // Closing the fed line's channel ends it; its id is not killed, as
        // its parent snapshot may already have reaped it.
        cur.reset();
        stop();
        return std::nullopt;
    }
    cur.reset();
    live::reap();
    if (!snapshots_.empty() && snapshots_.back().pdf_len < pdf_.size()) pdf_.resize(snapshots_.back().pdf_len);
    if (reply_ && !*result) {
        for (const auto& [kind, text] : messages_)
            if (kind >= 2) failure_ += (failure_.empty() ? "" : "; ") + text;
        if (failure_.empty()) failure_ = "the PDF converter ended without a complete PDF";
    }
    return std::move(*result);
}

std::size_t Paper::first_changed_page(std::span<const records::Sheet> s) const {
    // Page hashes chain: the first that differs is the first changed page.
    for (std::size_t k = 0; k < s.size() && k < converted_.size(); k++)
        if (s[k].hash != converted_[k]) return k;
    return SIZE_MAX;
}

bool Paper::resumed_fonts(std::size_t index, std::span<const records::Sheet> s, std::size_t n) const {
    std::size_t r = snapshots_[index].page;
    if (r >= n || s[r].fonts.empty()) return false;
    return snapshots_[index].reading.fonts.find(text(s[r].fonts)) == std::string::npos;
}

std::optional<std::string> Paper::pdf(std::span<const uint8_t> preamble, std::span<const records::Sheet> sheets, bool complete) {
    messages_.clear();
    live::PromptScope prompt;
    reply_ = true;
    auto out = run(preamble, sheets, complete, [] { return false; });
    reply_ = false;
    // The PDF is made: the snapshots it dropped may end now.
    end_retired();
    return out;
}

void Paper::snapshots(std::span<const uint8_t> preamble, std::span<const records::Sheet> all,
                      const std::function<bool()>& stop_test, std::size_t now) {
    // The grid is that of all the pages, however many are converted now.
    std::span<const records::Sheet> sheets = all.first(std::min(now, all.size()));
    grid_pages_ = all.size();
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    end_retired();
    bool stopped = false;
    (void)run(preamble, sheets, true, [&] { return stopped = stop_test(); });
    grid_pages_ = 0;
    part_.reset();
    if (!stopped && sheets.size() < all.size() && !snapshots_.empty() && snapshots_.back().page == sheets.size())
        part_.emplace(sheets.size(), timing_.from_page);
    const paper::Timing ahead = timing_;
    end_retired();
    double run_ms = live::ms_since(t0);
    if (stopped) return;
    auto t1 = Clock::now();
    // Which pages a keystroke's conversion writes (a page, its fonts, the
    // cross-reference table) is known once a copy has converted one and
    // closed the PDF: the first time, a copy of the snapshot in front of
    // the first page the editor shows (else of the last page) converts that
    // page and closes a PDF that nobody reads, so that the first PDF waited
    // for is made by a copy with those pages faulted in ahead, as every
    // later one is. The line's PDF bytes are those of its snapshots again
    // afterwards.
    // A request that comes meanwhile stops it; the next time the snapshots
    // are built ahead it is tried again.
    if (last_written_.empty() && !scanned_ && !no_snapshots_ && !snapshots_.empty() && !sheets.empty()) {
        const std::size_t page = std::min(shown_ ? shown_->first : sheets.size(), sheets.size() - 1);
        std::string kept = pdf_;
        reply_ = true;
        unread_close_ = true;
        (void)run(preamble, sheets.first(page + 1), false, stop_test);
        unread_close_ = false;
        reply_ = false;
        messages_.clear();
        if (!snapshots_.empty()) pdf_ = std::move(kept);
    }
    // The spare asked next is the first made with those pages in its list:
    // the scan of a few milliseconds is waited for here, while no keystroke
    // waits, rather than leave the first keystroke's copy to fault them in.
    double close_ms = live::ms_since(t1);
    auto t2 = Clock::now();
    if (scanned_) end_scanned(true);
    double scan_ms = live::ms_since(t2);
    auto t3 = Clock::now();
    // The next conversion most likely resumes where the last one did when
    // that was on the pages the editor shows, else in front of the first.
    spare(shown_ && !shown_->near(last_resumed_) ? index_at(shown_->first) : resumed_index());
    if (live::tracing())
        std::fprintf(stderr,
                     "trace: ahead from page %zu, %zu pages (%zu converted as they arrived), %zu snapshots, start %.2f "
                     "ms, %.2f ms in all; unread close %.2f ms, scan waited %.2f ms, spare %.2f ms\n",
                     ahead.from_page + 1, ahead.pages, ahead.arrived, ahead.snapshots, ahead.start_ms, run_ms, close_ms,
                     scan_ms,
                     live::ms_since(t3));
}

bool Paper::ahead_wanted(std::size_t k, std::size_t dense_from, std::size_t grid) const {
    return k - dense_from <= kDensePages || k % grid == 0 || (shown_ && shown_->near(k, 1));
}

Expected<bool> Paper::move_parked(std::span<const records::Sheet> s) {
    Parked& p = *parked_;
    Reading& line = p.line;
    for (;;) {
        if (abandon_ && abandon_()) return Error::msg(kAbandoned);
        if (p.forking) {
            if (!line.chan.ready_now()) return true;
            if (auto e = keep_snapshot(line, p.next, p.next > 0 ? s[p.next - 1].hash : 0); !e) return e.error();
            p.forking = false;
            p.taken = true;
            p.busy = true;
        }
        if (p.busy) {
            auto got = serve(line, true);
            if (!got) return got.error();
            if (*got == Served::Waiting) return true;
            if (*got == Served::Ended) return false;
            p.busy = false;
        }
        if (p.next >= s.size()) return true;
        const std::size_t k = p.next;
        const bool due = k > p.from ? ahead_wanted(k, p.dense_from, p.grid) : p.replace;
        if (due && !p.taken) {
            // The fonts and files it needs first, then the fork: each is
            // waited for by the calls to come, not here.
            auto told = tell_for_snapshot(line, s[k].fonts);
            if (!told) return told.error();
            if (*told) {
                p.busy = true;
                continue;
            }
            if (auto e = line.chan.ask_fork(); !e) return e.error();
            p.forking = true;
            continue;
        }
        if (auto e = feed_page(line, k, s[k]); !e) return e.error();
        p.next++;
        p.taken = false;
        p.busy = true;
    }
}

bool Paper::wants_arriving(std::size_t committed, std::size_t pages) const {
    // The grid lies on the pages of the whole document: a first pass does
    // not know how many there are.
    if (converting_ || no_snapshots_ || committed == 0 || pages == 0) return false;
    if (parked_)
        return parked_->next < committed || ((parked_->busy || parked_->forking) && parked_->next <= committed);
    // Only a line set up while the pass went on starts without a wait.
    return snapshots_.empty() && started_ && primed_ && primed_->ready;
}

void Paper::snapshots_arriving(std::span<const uint8_t> preamble, std::span<const records::Sheet> sheets,
                               std::size_t pages) {
    if (!wants_arriving(sheets.size(), pages)) return;
    if (parked_ && first_changed_page(sheets) < parked_->next) {
        // Pages changed under it: the pass's end builds them ahead.
        parked_.reset();
        return;
    }
    if (!parked_) {
        if (!primed_->fits(preamble, sheets[0].setting)) return;
        // The timing told is that of the last conversion run.
        const paper::Timing told = timing_;
        arriving_ = true;
        grid_pages_ = pages;
        std::optional<Reading> cur;
        auto started = convert(preamble, sheets, false, {}, cur);
        arriving_ = false;
        grid_pages_ = 0;
        timing_ = told;
        cur.reset();
        // As after any conversion that failed, the next one starts a new line.
        if (!started) return stop();
        if (!parked_) return;
    }
    auto moved = move_parked(sheets);
    if (!moved) stop();
    else if (!*moved) parked_.reset();
}

} // namespace swiftleaf
