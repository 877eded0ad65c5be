// Which page shows a keystroke's change: the SyncTeX records tie the main
// text's lines, and those of every file it reads, to the pages they lie
// on. The keystroke's engine runs until the page that shows the last place
// its change ends exists, wherever the edited text lands: in the main text,
// in a file it \input's or \include's (sent by the editor under any
// spelling of its name), or inside a line that runs over several pages.
#include "swiftleaf/live.hpp"

#include <algorithm>

namespace swiftleaf {

std::vector<std::pair<std::string, std::size_t>> Live::changed_file_opens(const FileMap& files) const {
    // A file the editor stopped sending is read from the project again, and
    // one it starts sending replaces the project's copy: either may differ
    // from what the engine read.
    auto changed = [&](const std::string& name) {
        auto a = files.find(name);
        auto b = extra.find(name);
        return a == files.end() || b == extra.end() || *a->second != *b->second;
    };
    std::vector<std::pair<std::string, std::size_t>> reads;
    auto note = [&](const std::string& name) {
        if (!changed(name)) return;
        if (auto f = run.first_open.find(name); f != run.first_open.end()) reads.emplace_back(name, f->second);
    };
    for (const auto& [name, bytes] : files) note(name);
    for (const auto& [name, bytes] : extra)
        if (!files.count(name)) note(name);
    return reads;
}

void Live::mark_changes(std::string_view new_text, const FileMap& files, std::optional<uint64_t> line) {
    // Where the changed lines were shown before: a line that ran on over
    // several pages may still do.
    const Sync& shown = running.ended ? running.ended->sync : pass.sync;
    changed_shown_until.reset();
    if (auto old_line = line ? changed_line(new_text, *text) : std::nullopt)
        changed_shown_until = shown.last_page_of(SyncChange{true, {}, *old_line, std::nullopt, std::nullopt});
    changed_files.clear();
    auto held_or_saved = [this](const FileMap& held, const std::string& name) -> std::shared_ptr<const std::string> {
        if (auto it = held.find(name); it != held.end()) return it->second;
        auto file = open_project_file(project / name);
        return file ? file->held : nullptr;
    };
    for (const auto& [name, read] : changed_file_opens(files)) {
        auto before = held_or_saved(extra, name), after = held_or_saved(files, name);
        // A file not held whole is taken as changed from its first line.
        uint64_t in_file = before && after ? changed_line(*before, *after).value_or(1) : 1;
        uint64_t was = before && after ? changed_line(*after, *before).value_or(1) : 1;
        FileChange f{name, was, line_after_edit(*text, new_text, read), std::nullopt};
        f.shown_until = shown.last_page_of(sync_change(shown, f));
        f.line = in_file;
        changed_files.push_back(std::move(f));
    }
    // A page that equals what the edited pass showed there shows no change.
    shown_before = running.ended ? running.ended->reader.hashes() : pass.reader.hashes();
}

std::optional<std::size_t> Live::page_of_line(std::size_t start, uint64_t line) const {
    std::size_t limit_pages = std::min(pass.sync.pages().size(), pass.reader.pages().size());
    return pass.sync.page_of_line(start, limit_pages, line);
}

std::optional<std::size_t> Live::page_of_change(const SyncChange& change) const {
    std::size_t limit_pages = std::min(pass.sync.pages().size(), pass.reader.pages().size());
    return pass.sync.page_of_change(change, start_page, limit_pages, pass.reader.hashes(), shown_before);
}

std::optional<std::size_t> Live::changed_page() const {
    std::size_t limit_pages = std::min(pass.sync.pages().size(), pass.reader.pages().size());
    if (!changed && changed_files.empty()) {
        if (start_page < limit_pages) return start_page;
        return std::nullopt;
    }
    std::optional<std::size_t> last;
    auto take = [&last](std::optional<std::size_t> page) {
        if (!page) return false;
        last = std::max(last.value_or(0), *page);
        return true;
    };
    if (changed && !take(page_of_change(SyncChange{true, {}, *changed, std::nullopt, changed_shown_until})))
        return std::nullopt;
    for (const FileChange& f : changed_files)
        if (!take(page_of_change(sync_change(pass.sync, f)))) return std::nullopt;
    return last;
}

SyncChange Live::sync_change(const Sync& sync, const FileChange& f) const {
    // A file that has no tags yet (not opened again so far, or no TeX
    // source) is passed once the main text goes on after the line that
    // read it.
    SyncChange c{false, {}, f.line, f.read_at, f.shown_until};
    auto add = [&](const std::string& path) {
        for (uint32_t tag : sync.tags_of(path)) c.tags.push_back(tag);
    };
    add(f.name);
    for (const auto& [spelled, key] : spelled_)
        if (key == f.name) add(spelled);
    return c;
}

} // namespace swiftleaf
