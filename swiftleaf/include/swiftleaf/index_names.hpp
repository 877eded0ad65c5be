// The names a bundle index lists, each kept as a slice of the index text:
// the index of the data with the large font collection names 130,000 files,
// and one string per name cost more than the rest of a one-page compile.
// Read by `velotype-compile`'s bundle-cache layer and by `swiftleaf`'s
// bundle lookup, which differ only in what a line without a name means.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/name_table.hpp"

namespace swiftleaf {

class IndexNames {
public:
    // What a line that names nothing (one without a space) means.
    enum class Unnamed { Skipped, Malformed };

    // The names of `text`: for each line (lines end at a line feed; one at
    // the very end starts no other line), the text before its first space.
    // None when a line names nothing and `unnamed` is Malformed, or when
    // `unnamed` is Malformed and the text has no lines at all.
    static std::optional<IndexNames> parse(std::string text, Unnamed unnamed);

    bool contains(std::string_view name) const { return names_.find(name) != nullptr; }
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.size() == 0; }
    // The distinct names, in no particular order.
    std::vector<std::string_view> names() const;

private:
    struct Present {};
    // Held behind a pointer so that moving the set keeps its slices valid.
    std::unique_ptr<const std::string> text_;
    orvanite::NameTable<Present> names_;
};

} // namespace swiftleaf
