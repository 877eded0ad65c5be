// The names a bundle index lists, each kept as a slice of the index text:
// the index of the data with the large font collection names 130,000 files,
// and one string per name cost more than the rest of a one-page compile.
// Read by `velotype-compile`'s bundle-cache layer, by `swiftleaf`'s bundle
// lookup, which differ only in what a line without a name means, and by
// `orvanite` for names with a folder.
//
// A line is `NAME SIZE [PATH]...`: the file's base name, its size, and the
// paths in the TeX tree the file had (`tex/latex/pgfornament-han/han/
// han56.pgf`), so that a name with a folder (`han/han56.pgf`) finds the file
// whose path it ends, as a search of the tree's sub-folders does. The first
// line, ` orvanite index layout N` (it names the empty file, which nothing
// asks for), gives the layout; an index without it is of layout 1, which
// had no paths.
//
// An index whose names come in strictly ascending byte order, as `orvanite`
// writes it, is searched where it lies (a binary search over its lines), so
// that a compile pays a scan of the text for it and no table of 130,000
// names; any other index is read into a table. Both answer alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/name_table.hpp"

namespace records {

class IndexNames {
public:
    // What a line that names nothing (one without a space) means.
    enum class Unnamed { Skipped, Malformed };

    // The names of `text`: for each line (lines end at a line feed; one at
    // the very end starts no other line), the text before its first space.
    // None when a line names nothing and `unnamed` is Malformed, or when
    // `unnamed` is Malformed and the text has no lines at all.
    static std::optional<IndexNames> parse(std::string text, Unnamed unnamed);

    // The layout this build writes and reads, and the first line that says so.
    static constexpr int kLayout = 2;
    static std::string header();
    // The layout of an index text: the number its first line gives, else 1.
    static int layout(std::string_view text);
    // Why an index text is not one this build reads (of another layout,
    // naming both), or none when it is of this build's layout. Every
    // program that reads the index refuses it with this message.
    static std::optional<std::string> layout_mismatch(std::string_view text);

    bool contains(std::string_view name) const { return paths_of(name).has_value(); }
    // The base name of the file `name` names (a slice of `name`): `name`
    // itself when the index lists it and it has no folder; for a name with
    // a folder (relative, without empty, `.` or `..` parts), its base name
    // when one of that name's tree paths ends with the whole of `name` at a
    // folder boundary. None otherwise.
    std::optional<std::string_view> resolve(std::string_view name) const;
    std::size_t size() const { return sorted_ ? lines_.size() : names_.size(); }
    bool empty() const { return size() == 0; }
    // The distinct names, in no particular order.
    std::vector<std::string_view> names() const;

private:
    // The tree paths of a name: the rest of its line after the size, paths
    // separated by spaces (empty for a layout-1 line).
    struct Entry {
        std::string_view paths;
    };
    // The tree paths of `name`, when the index lists it.
    std::optional<std::string_view> paths_of(std::string_view name) const;
    std::string_view name_at(std::size_t line) const;

    // Held behind a pointer so that moving the set keeps its slices valid.
    std::unique_ptr<const std::string> text_;
    // Whether the naming lines are in strictly ascending order of their
    // names; then `lines_` holds where each starts, else `names_` the names.
    bool sorted_ = true;
    std::vector<uint32_t> lines_;
    orvanite::NameTable<Entry> names_;
};

} // namespace records
