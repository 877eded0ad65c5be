// The records of what a pass read, and the one test a snapshot passes to
// serve an edit.
#include "swiftleaf/live/readings.hpp"

#include <algorithm>
#include <cstring>

namespace swiftleaf {

bool reads_unchanged(std::span<const Reading> readings, const EditBound& bound) {
    for (const Reading& r : readings) {
        auto source = bound.find(r.name);
        if (source == bound.end()) continue;
        auto version = source->second.find(r.key);
        if (version == source->second.end()) return false;
        const Unchanged& u = version->second;
        // An engine that reached the end saw where the text ends: bytes
        // added there are new to it.
        if (r.to_end ? !u.whole : u.prefix < r.read_to) return false;
    }
    return true;
}

uint64_t read_progress(std::span<const Reading> readings) {
    uint64_t n = 0;
    for (const Reading& r : readings) n += r.read_to;
    return n;
}

Unchanged unchanged(std::string_view was, std::string_view now) {
    // A block at a time at memory speed: a keystroke's text is the whole
    // document.
    constexpr std::size_t block = 256;
    std::size_t n = std::min(was.size(), now.size()), i = 0;
    while (n - i >= block && std::memcmp(was.data() + i, now.data() + i, block) == 0) i += block;
    while (i < n && was[i] == now[i]) i++;
    return {i, i == was.size() && i == now.size()};
}

std::optional<std::map<uint64_t, Unchanged>> source_bound(const ReadVersions& read, std::optional<std::string_view> now,
                                                          uint64_t now_key, std::optional<std::string_view> current) {
    std::map<uint64_t, Unchanged> kept;
    // The edit's place: the first byte it changes of any text read, or of
    // the one the editor had sent.
    std::optional<uint64_t> place;
    if (now && current) {
        Unchanged c = unchanged(*current, *now);
        if (!c.whole) place = c.prefix;
    }
    bool lost = false; // a version of unknown text, or a source that is gone
    for (const auto& [key, was] : read) {
        if (!was || !now) {
            lost = true;
            continue;
        }
        Unchanged u = unchanged(*was, *now);
        kept[key] = u;
        if (!u.whole) place = std::min(place.value_or(u.prefix), u.prefix);
    }
    if (!place && !lost && now) return std::nullopt;
    // An engine that goes on in the new text stands in front of the edit
    // while it reads no further than its place (a version read that the
    // edit brings back is unchanged whole, as it is).
    if (now) kept.emplace(now_key, Unchanged{place.value_or(now->size()), false});
    return kept;
}

EditBound bound_at(std::span<const Reading> readings) {
    EditBound bound;
    for (const Reading& r : readings) {
        Unchanged& u = bound[r.name][r.key];
        u.prefix = std::max(u.prefix, r.read_to);
        u.whole = u.whole || r.to_end;
    }
    return bound;
}

} // namespace swiftleaf
