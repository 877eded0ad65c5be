// The main document, the content hash and the SyncTeX reader.
#include "records/doc.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orvanite/text.hpp"
#include "records/xdv.hpp"

namespace records {

namespace fs = std::filesystem;

uint64_t hash(const std::vector<std::string_view>& parts) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (auto p : parts) {
        for (unsigned char c : p) h = (h ^ c) * 0x100000001b3ULL;
        h = (h ^ 0xFFu) * 0x100000001b3ULL;
    }
    return h;
}

orvanite::Expected<Doc> Doc::open(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return orvanite::Error::from_errno(errno ? errno : ENOENT).context("cannot read `" + path.string() + "`");
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (!orvanite::is_valid_utf8(text))
        return orvanite::Error::io(orvanite::IoKind::InvalidData, "stream did not contain valid UTF-8");
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return orvanite::Error::from_errno(ec.value());
    Doc d;
    d.dir = canonical.has_parent_path() ? canonical.parent_path() : fs::path(".");
    d.name = orvanite::from_utf8_lossy(canonical.filename().string());
    d.text = std::move(text);
    return d;
}

namespace {

template <class T>
std::optional<T> read_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        T d = static_cast<T>(c - '0');
        if (v > (static_cast<T>(~T(0)) - d) / 10) return std::nullopt;
        v = static_cast<T>(v * 10 + d);
    }
    return v;
}

} // namespace

void Sync::feed(std::string_view data, std::string_view main) {
    while (consumed_ < data.size()) {
        std::size_t nl = data.find('\n', consumed_);
        if (nl == std::string_view::npos) return;
        std::string_view l = data.substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        // Only a path can hold bytes that are not ASCII: the records are
        // read as they stand, thousands a page.
        if (l.size() >= 6 && l.substr(0, 6) == "Input:") {
            std::string line = orvanite::from_utf8_lossy(l);
            std::string_view rest = std::string_view(line).substr(6);
            std::size_t colon = rest.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view path = rest.substr(colon + 1);
            bool matches =
                path == main || (path.size() > main.size() && path.substr(path.size() - main.size()) == main &&
                                 path[path.size() - main.size() - 1] == '/');
            auto tag = read_number<uint32_t>(rest.substr(0, colon));
            if (tag) tags_[std::string(path)].push_back(*tag);
            if (matches) main_tag_ = tag;
            continue;
        }
        if (l.empty()) continue;
        if (l.front() == '}') {
            std::vector<uint64_t> lines = open_ ? std::move(*open_) : std::vector<uint64_t>();
            open_.reset();
            std::sort(lines.begin(), lines.end());
            lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
            std::sort(open_others_.begin(), open_others_.end());
            open_others_.erase(std::unique(open_others_.begin(), open_others_.end()), open_others_.end());
            // Each heap block costs about two words beside its bytes.
            held_ += 2 * sizeof(std::vector<uint64_t>) + 4 * sizeof(void*) + lines.capacity() * sizeof(uint64_t) +
                     open_others_.capacity() * sizeof(std::pair<uint32_t, uint64_t>);
            pages_.push_back(std::move(lines));
            others_.push_back(std::move(open_others_));
            open_others_.clear();
            continue;
        }
        if (l.front() == '{') {
            open_.emplace();
            open_others_.clear();
            continue;
        }
        if (!open_ || std::string_view("hx$([gkv").find(l.front()) == std::string_view::npos) continue;
        std::string_view rest = l.substr(1);
        std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) continue;
        auto tag = read_number<uint32_t>(rest.substr(0, comma));
        std::string_view num = rest.substr(comma + 1);
        num = num.substr(0, num.find_first_of(":,"));
        auto n = read_number<uint64_t>(num);
        if (!n) continue;
        if (tag == main_tag_) open_->push_back(*n);
        else if (tag) open_others_.emplace_back(*tag, *n);
    }
}

std::optional<std::size_t> Sync::page_of_line(std::size_t start, std::size_t limit, uint64_t line) const {
    limit = std::min(limit, pages_.size());
    for (std::size_t p = start; p < limit; p++) {
        const auto& lines = pages_[p];
        if (lines.empty()) continue;
        auto it = std::upper_bound(lines.begin(), lines.end(), line);
        uint64_t entry = it == lines.begin() ? lines.front() : *(it - 1);
        if (entry == line || line < lines.front()) return p;
    }
    return std::nullopt;
}

std::span<const uint32_t> Sync::tags_of(const std::string& path) const {
    auto it = tags_.find(path);
    if (it == tags_.end()) return {};
    return it->second;
}

const std::vector<uint64_t>& Sync::lines_of(const SyncChange& change, std::size_t page,
                                            std::vector<uint64_t>& merged) const {
    if (change.main) return pages_[page];
    merged.clear();
    for (const auto& [tag, line] : others_[page])
        if (std::find(change.tags.begin(), change.tags.end(), tag) != change.tags.end()) merged.push_back(line);
    // A file read more than once has its tags' lines interleaved.
    if (change.tags.size() > 1) {
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    }
    return merged;
}

std::optional<std::size_t> Sync::last_page_of(const SyncChange& change) const {
    SyncChange first = change;
    first.shown_until.reset();
    return page_of_change(first, 0, pages_.size(), {}, {});
}

bool Sync::carries(const SyncChange& change, std::size_t page, uint64_t line, std::vector<uint64_t>& merged) const {
    const std::vector<uint64_t>& lines = lines_of(change, page, merged);
    return std::binary_search(lines.begin(), lines.end(), line);
}

std::optional<std::size_t> Sync::page_of_change(const SyncChange& change, std::size_t start, std::size_t limit,
                                                std::span<const uint64_t> now,
                                                std::span<const uint64_t> before) const {
    limit = std::min(limit, pages_.size());
    std::vector<uint64_t> merged;
    // Every page of a run that carries the line the change shows under
    // may hold it: a paragraph or source line that runs over pages, and the
    // overlays of a Beamer frame, whose body is typeset once per overlay
    // from the tokens read up to the frame's end, so that every overlay
    // carries the same lines. The answer is the run's last page; when the
    // run reaches the last page there so far and ran on further before the
    // edit, the next page is waited for.
    auto follow = [&](std::size_t p, uint64_t line) -> std::optional<std::size_t> {
        while (p + 1 < limit && carries(change, p + 1, line, merged)) p++;
        if (p + 1 == limit && change.shown_until && p < *change.shown_until) return std::nullopt;
        return p;
    };
    for (std::size_t p = start; p < limit; p++) {
        const std::vector<uint64_t>& lines = lines_of(change, p, merged);
        if (!lines.empty()) {
            auto it = std::upper_bound(lines.begin(), lines.end(), change.line);
            uint64_t entry = it == lines.begin() ? lines.front() : *(it - 1);
            // Everything the page shows comes after the line: the change
            // shows under the first of those lines.
            if (change.line < lines.front()) return follow(p, lines.front());
            // A page that shows the line holds the change when it differs
            // from what it showed before the edit.
            bool as_before = p < now.size() && p < before.size() && now[p] == before[p];
            if (entry == change.line && !as_before) return follow(p, change.line);
        }
        if (change.read_at && !pages_[p].empty() && pages_[p].back() > *change.read_at) return p;
    }
    return std::nullopt;
}

} // namespace records
