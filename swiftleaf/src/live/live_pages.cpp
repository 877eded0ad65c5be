// Which page shows a keystroke's change: the SyncTeX records tie the main
// text's lines, and those of every file it reads, to the pages they lie
// on. The keystroke's engine runs until the page that shows the last place
// its change ends exists, wherever the edited text lands: in the main text,
// in a file it \input's or \include's (sent by the editor under any
// spelling of its name), or inside a line that runs over several pages.
#include "swiftleaf/live/live.hpp"

#include <algorithm>

namespace swiftleaf {

void Live::mark_changes(SourceEdit& change) {
    // Where the changed lines were shown before: a line that ran on over
    // several pages may still do.
    const records::Sync& shown = running.ended ? running.ended->sync : pass.sync;
    change.shown_until.reset();
    if (change.old_line)
        change.shown_until = shown.last_page_of(records::SyncChange{true, {}, *change.old_line, std::nullopt, std::nullopt});
    for (auto& f : change.files) {
        f.inputs = 0;
        for (const std::string& name : f.spellings) f.inputs += shown.tags_of(name).size();
        std::vector<records::SyncChange> places = sync_changes(shown, f, f.old_line);
        for (std::size_t k = 0; k < f.reads.size(); k++) {
            std::optional<std::size_t> last;
            for (const auto& c : places)
                if (c.read_at == f.reads[k].read_at)
                    if (auto p = shown.last_page_of(c)) last = std::max(last.value_or(0), *p);
            f.reads[k].shown_until = last;
        }
    }
    // A page that equals what the edited pass showed there shows no change.
    shown_before_ = running.ended ? running.ended->reader.hashes() : pass.reader.hashes();
}

std::optional<std::size_t> Live::page_of_line(std::size_t start, uint64_t line) const {
    std::size_t limit_pages = committed_pages();
    return pass.sync.page_of_line(start, limit_pages, line);
}

std::optional<std::size_t> Live::page_of_change(const records::SyncChange& change) const {
    std::size_t limit_pages = committed_pages();
    return pass.sync.page_of_change(change, start_page_, limit_pages, pass.reader.hashes(), shown_before_);
}

std::optional<std::size_t> Live::changed_page() const {
    std::size_t limit_pages = committed_pages();
    if (!key_edit_ || (!key_edit_->line && key_edit_->files.empty())) {
        if (start_page_ < limit_pages) return start_page_;
        return std::nullopt;
    }
    const SourceEdit& e = *key_edit_;
    std::optional<std::size_t> last;
    auto take = [&last](std::optional<std::size_t> page) {
        if (!page) return false;
        last = std::max(last.value_or(0), *page);
        return true;
    };
    if (e.line && !take(page_of_change(records::SyncChange{true, {}, *e.line, std::nullopt, e.shown_until})))
        return std::nullopt;
    // A file read in several places shows the change in each of them.
    for (const auto& f : e.files)
        for (const records::SyncChange& c : sync_changes(pass.sync, f, f.line))
            if (!take(page_of_change(c))) return std::nullopt;
    return last;
}

std::vector<records::SyncChange> Live::sync_changes(const records::Sync& sync, const SourceEdit::File& f, uint64_t line) {
    // SyncTeX names the file once for every place that inputs it, its tags
    // growing in the order the engine read them: the k-th tag is the k-th
    // place (the last place takes any tags beyond), and there are as many
    // as the pass before the edit had (`inputs`), at least. A place that has no
    // tag yet (not read again so far, or no TeX source) is passed once the
    // main text goes on after the line that read it.
    std::vector<uint32_t> tags;
    for (const std::string& name : f.spellings)
        for (uint32_t tag : sync.tags_of(name)) tags.push_back(tag);
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    std::vector<records::SyncChange> out;
    std::size_t places = f.reads.size();
    for (std::size_t j = 0; j < std::max({tags.size(), places, f.inputs}); j++) {
        const auto& place = f.reads[std::min(j, places - 1)];
        records::SyncChange c{false, {}, line, place.read_at, place.shown_until};
        if (j < tags.size()) c.tags.push_back(tags[j]);
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace swiftleaf
