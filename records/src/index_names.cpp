// The name set of a bundle index over slices of the index text.
#include "records/index_names.hpp"

#include <cstdint>

namespace records {

namespace {
// Looks names up in an index text that the set keeps whole. parse notes where each named line
// starts. While the names rise strictly, paths_of searches those offsets by halving; otherwise
// parse fills a table and empties the offsets, so `sorted_` decides which of the two every lookup
// must use. resolve builds on paths_of to match names that carry a folder. The paths handed out
// are views into memory the set holds and must not outlive it.
constexpr std::string_view kHeaderStart = " orvanite index layout ";
}

std::string IndexNames::header() { return std::string(kHeaderStart) + std::to_string(kLayout) + "\n"; }

// A text without the header counts as layout 1, and a header whose number cannot be read gives 0.
int IndexNames::layout(std::string_view text) {
    if (text.substr(0, kHeaderStart.size()) != kHeaderStart) return 1;
    std::string_view rest = text.substr(kHeaderStart.size());
    rest = rest.substr(0, rest.find('\n'));
    int n = 0;
    // Six digits at most keep the sum below within an int: the largest is 999999.
    if (rest.empty() || rest.size() > 6) return 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::optional<std::string> IndexNames::layout_mismatch(std::string_view text) {
    const int found = layout(text);
    if (found == kLayout) return std::nullopt;
    return "the support-file index is of layout " + std::to_string(found) + ", and this program reads layout " +
           std::to_string(kLayout);
}

namespace {

// The tree paths of a line `NAME SIZE [PATH]...`, after the second space.
std::string_view paths_of_line(std::string_view line) {
    // The line must hold a space, which parse checks before it records one. `a.sty 120 tex/a.sty`
    // gives `tex/a.sty`, and `a.sty 120` gives an empty view.
    const std::size_t space = line.find(' ');
    const std::string_view rest = line.substr(space + 1);
    const std::size_t second = rest.find(' ');
    return second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);
}

} // namespace

std::string_view IndexNames::name_at(std::size_t line) const {
    const std::string_view all = *text_;
    const std::string_view rest = all.substr(lines_[line]);
    return rest.substr(0, rest.find(' '));
}

// No value means the name is unknown; an empty view means it is known but has no paths listed.
std::optional<std::string_view> IndexNames::paths_of(std::string_view name) const {
    if (!sorted_) {
        const Entry* e = names_.find(name);
        if (!e) return std::nullopt;
        return e->paths;
    }
    // Finds the first line whose name is not less than the one sought. With a, c, e and c sought,
    // `high` drops to 1, then `low` rises to 1, and the name there matches.
    std::size_t low = 0, high = lines_.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (name_at(mid) < name) low = mid + 1;
        else high = mid;
    }
    if (low == lines_.size() || name_at(low) != name) return std::nullopt;
    const std::string_view rest = std::string_view(*text_).substr(lines_[low]);
    return paths_of_line(rest.substr(0, rest.find('\n')));
}

// Returns a view into the caller's `name`, not into the index: the whole name when it has no
// folder, else its base name.
std::optional<std::string_view> IndexNames::resolve(std::string_view name) const {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) {
        if (!paths_of(name)) return std::nullopt;
        return name;
    }
    // Only a plain relative name with a folder: no empty, `.` or `..` part.
    for (std::size_t pos = 0; pos <= name.size();) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        pos = end + 1;
    }
    const std::string_view base = name.substr(slash + 1);
    const auto paths = paths_of(base);
    if (!paths) return std::nullopt;
    for (std::string_view rest = *paths; !rest.empty();) {
        const std::size_t sp = rest.find(' ');
        const std::string_view path = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        // The path ends with the folder and the base name, and the folder
        // starts the path or follows a slash.
        if (path.size() < name.size() || path.substr(path.size() - name.size()) != name) continue;
        // For `base/a.sty`, the path `tex/base/a.sty` matches and `tex/mybase/a.sty` does not, as
        // no slash comes before the folder.
        if (path.size() == name.size() || path[path.size() - name.size() - 1] == '/') return base;
    }
    return std::nullopt;
}

std::optional<IndexNames> IndexNames::parse(std::string text, Unnamed unnamed) {
    IndexNames set;
    // The text lives on the heap so that its bytes stay put when the set is moved. A short string
    // held directly would carry its characters along and leave the table's views dangling.
    set.text_ = std::make_unique<const std::string>(std::move(text));
    const std::string_view all = *set.text_;
    if (all.empty() && unnamed == Unnamed::Malformed) return std::nullopt;
    // Offsets of 32 bits: the index is read whole, at most 64 MiB.
    if (all.size() > UINT32_MAX) return std::nullopt;
    set.lines_.reserve(all.size() / 32 + 1);
    std::string_view previous;
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t start = pos;
        std::size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        // The layout line names no file.
        if (line.substr(0, kHeaderStart.size()) == kHeaderStart) continue;
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            // A line without a space, a blank one included, either fails the whole parse or is
            // skipped, as the caller chose.
            if (unnamed == Unnamed::Malformed) return std::nullopt;
            continue;
        }
        const std::string_view name = line.substr(0, space);
        // The order must be strict: two equal names in a row also send the set to the table.
        if (!set.lines_.empty() && !(previous < name)) set.sorted_ = false;
        previous = name;
        set.lines_.push_back(static_cast<uint32_t>(start));
    }
    if (!set.sorted_) {
        // Room for one name per 32 bytes of text; a denser index grows the set.
        set.names_ = orvanite::NameTable<Entry>(all.size() / 32 + 1);
        for (uint32_t start : set.lines_) {
            const std::string_view rest = all.substr(start);
            const std::string_view line = rest.substr(0, rest.find('\n'));
            set.names_.emplace(line.substr(0, line.find(' ')), Entry{paths_of_line(line)});
        }
        set.lines_ = {};
    }
    return set;
}

// Sorted names come out in index order, the others in whatever order the table walks them.
std::vector<std::string_view> IndexNames::names() const {
    std::vector<std::string_view> out;
    if (sorted_) {
        out.reserve(lines_.size());
        for (std::size_t i = 0; i < lines_.size(); i++) out.push_back(name_at(i));
        return out;
    }
    out.reserve(names_.size());
    names_.for_each([&](std::string_view name, const Entry&) { out.push_back(name); });
    return out;
}

} // namespace records
