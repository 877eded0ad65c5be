// The live session record: creation, the restart of its engine, and the end
// of a session.
#include "swiftleaf/live/live.hpp"
#include "live/live_private.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "orvanite/text.hpp"
#include "records/settings.hpp"
#include "records/structural.hpp"

namespace swiftleaf {

namespace fs = std::filesystem;

Open Open::ours(uint32_t mtime, std::shared_ptr<const std::string> bytes) {
    Open o;
    o.kind = Kind::Ours;
    o.mtime = mtime;
    o.bytes = std::move(bytes);
    return o;
}

Open Open::large(std::shared_ptr<const OpenFile> file) {
    Open o;
    o.kind = Kind::Large;
    o.mtime = file->mtime();
    o.file = std::move(file);
    return o;
}

std::optional<uint64_t> Open::key() const {
    if (kind == Kind::Ours) return content_key(*bytes);
    if (kind == Kind::Large) return file->key();
    return std::nullopt;
}

std::string_view Open::read(uint64_t position, std::size_t size) const {
    if (kind == Kind::Ours) {
        std::size_t start = static_cast<std::size_t>(std::min<uint64_t>(position, bytes->size()));
        std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(position + size, bytes->size()));
        return std::string_view(*bytes).substr(start, end - start);
    }
    if (kind == Kind::Large) return file->read(position, size);
    return {};
}

uint64_t Open::size() const {
    if (kind == Kind::Ours) return bytes->size();
    if (kind == Kind::Large) return file->size();
    return 0;
}

Open Open::disk(fs::path path) {
    Open o;
    o.kind = Kind::Disk;
    o.path = std::move(path);
    return o;
}

Open Open::written(std::string name) {
    Open o;
    o.kind = Kind::Written;
    o.name = std::move(name);
    return o;
}

std::optional<std::size_t> find_preamble_end(std::string_view text) {
    auto at = text.find("\\begin{document}");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

uint64_t content_key(std::string_view bytes) {
    if (records::valid_utf8(bytes)) return records::hash({bytes});
    std::string text = orvanite::from_utf8_lossy(bytes);
    return records::hash({text});
}

std::unique_ptr<Live> Live::start(fs::path engine, std::shared_ptr<records::Bundle> bundle, fs::path project, std::string main,
                                  std::string_view text, bool compile, live::PatienceBudget* patience) {
    std::unique_ptr<Live> live(new Live());
    live->engine = std::move(engine);
    live->bundle = std::move(bundle);
    live->project = std::move(project);
    live->project_root = swiftleaf::project_root(live->project);
    live->main = std::move(main);
    live->compile = compile;
    live->patience = patience;
    live->text = std::make_shared<const std::string>(text);
    live->preamble_end = find_preamble_end(text);
    live->restart();
    return live;
}

std::size_t pass_memory_limit(std::vector<std::string>* complaints) {
    constexpr double most = static_cast<double>(kMaxPassOutput >> 20);
    const records::NumericSetting setting{"SWIFTLEAF_PASS_MEMORY", records::Numeral::Whole, "MiB", 1, most, most};
    return static_cast<std::size_t>(records::setting_from_environment(setting, complaints)) << 20;
}

namespace {

std::string stem_of(const std::string& main) {
    auto dot = main.rfind('.');
    return dot == std::string::npos ? main : main.substr(0, dot);
}

} // namespace

std::string Live::aux() const { return stem_of(main) + ".aux"; }
std::string Live::fonts_file() const { return stem_of(main) + ".zlff"; }
std::string Live::xdv_name() const { return stem_of(main) + ".xdv"; }

void Live::end_process(pid_t process) {
    if (process == first_pid_) {
        // The started child is ours to reap: reaped at once, it leaves no
        // zombie behind while the rest of the session goes on.
        running.child.kill_and_wait();
    } else {
        live::kill_member(process, first_pid_);
    }
}

void Live::take_spare(Snapshot& s) {
    if (!s.spare_asked) return;
    s.spare_asked = false;
    if (auto copy = s.chan.take_fork()) {
        s.spare.emplace(std::move(*copy));
        return;
    }
    // A snapshot that does not hand its copy over has stopped answering, or
    // its channel is out of step: it is ended, and an edit goes back to the
    // one before it (see `unusable`). Its id is forgotten, so that no later
    // end signals another process given it.
    end_process(s.pid);
    s.pid = -1;
    s.chan = Chan(-1);
}

bool Live::unusable(const Snapshot& s) { return s.chan.fd() < 0; }

void Live::take_spares() {
    for (auto& s : running.snapshots) take_spare(s);
    for (auto& s : running.retired) take_spare(s);
    if (running.ended)
        for (auto& s : running.ended->snapshots) take_spare(s);
}

void Live::end_snapshot(Snapshot& s) {
    // A copy on its way is taken first: once made, it is ours to end.
    take_spare(s);
    if (s.spare) {
        end_process(s.spare->pid);
        s.spare.reset();
    }
    end_process(s.pid);
}

std::size_t Live::processes() const {
    std::size_t n = running.chan ? 1 : 0;
    auto count = [&](const std::vector<Snapshot>& list) {
        for (const auto& s : list) n += s.spare || s.spare_asked ? 2 : 1;
    };
    count(running.snapshots);
    count(running.retired);
    if (running.ended) count(running.ended->snapshots);
    return n + running.set_aside.size();
}

uint32_t Live::depth() const {
    uint32_t d = running.chan ? running.generation : 0;
    auto deepest = [&](const std::vector<Snapshot>& list) {
        for (const auto& s : list)
            d = std::max(d, s.spare ? s.spare->generation : s.generation + (s.spare_asked ? 1 : 0));
    };
    deepest(running.snapshots);
    deepest(running.retired);
    if (running.ended) deepest(running.ended->snapshots);
    return d;
}

void Live::kill_running() {
    if (!running.chan) return;
    end_process(running.pid);
    running.chan.reset();
}

void Live::set_running_aside() {
    if (!running.chan) return;
    // Only a member of the line's group: an id the system reaped and gave
    // to another process is left alone.
    if (running.pid > 0 && ::getpgid(running.pid) == first_pid_) {
        ::kill(running.pid, SIGSTOP);
        running.set_aside.push_back(running.pid);
    }
    running.chan.reset();
}

void Live::restart() {
    // Every process of the old line at once, however deep its copies: the
    // ones not in the snapshot lists (a copy being made) included. The
    // group's id is ours only while the started child is not reaped.
    take_spares();
    if (running.child.running()) live::kill_group(first_pid_);
    kill_running();
    end_retired();
    while (!running.snapshots.empty()) {
        end_snapshot(running.snapshots.back());
        running.snapshots.pop_back();
    }
    drop_ended_pass();
    live::end_line(running.child, first_pid_);
    running.child = Child();

    std::vector<std::string> args;
    if (compile) args.push_back("--compile");
    args.push_back(main);
    auto started = live::start(engine, bundle, project, args, "SWIFTLEAF_ENGINE_LOG", patience);
    running.opens.clear();
    pass = {};
    run = {};
    running.generation = 0;
    if (!started) {
        // No engine: the pass is lost before it began, and trying again at
        // once would fare no better. The next restart tries anew.
        running.pid = -1;
        first_pid_ = -1;
        pass.lost = started.error().full_message();
        pass.lost_for_good = true;
        pass.unstarted = true;
        kept.failed = true;
        return;
    }
    running.child = std::move(started->child);
    running.pid = running.child.id();
    first_pid_ = running.pid;
    running.chan.emplace(std::move(started->chan));
    trace_pass_begins();
}

void Live::reset() {
    kept.outputs.clear();
    pass.written.clear();
    restart();
}

void Live::signal_all() const {
    // The group's id is ours only while the started child is not reaped;
    // the copies are signalled by id.
    if (running.child.running()) live::kill_group(first_pid_);
    live::signal_group(first_pid_);
}

Live::~Live() {
    // The whole line ends at once: the running engine wherever it was
    // forked, every paused snapshot and spare copy, all reaped here.
    take_spares();
    if (running.child.running()) live::kill_group(first_pid_);
    running.chan.reset();
    running.snapshots.clear();
    running.retired.clear();
    running.set_aside.clear();
    running.ended.reset();
    live::end_line(running.child, first_pid_);
}

} // namespace swiftleaf
