// Edit sites: places in a LaTeX main text where the corpus suite types a
// word, spread over the kinds of text a document holds (paragraphs, list
// items, table cells, theorems, quotations, the abstract, title and author,
// headings, captions, footnotes, keywords). A light scanner walks the text
// once without expanding macros and collects word starts per construct.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace swiftleaf::sites {

struct Site {
    std::string_view kind; // one of the fixed kind names; static storage
    std::size_t offset;    // first letter of a word
};

// One construct's word starts, in text order.
struct Record {
    std::string_view kind;
    std::vector<std::size_t> offsets;
};

// How a scanning level ends.
struct Until {
    enum class Kind { Text, Brace, End } kind;
    std::string_view env; // for End: the environment name
};

struct Scan {
    std::string_view text;
    std::size_t pos = 0;
    std::size_t end = 0;
    std::vector<Record> records;

    explicit Scan(std::string_view t) : text(t), end(t.size()) {}

    // One level: walks from the cursor until the level ends, appending
    // records; `kind` opens a record on entry, `list` lets item commands
    // open records.
    void scan(Until until, std::optional<std::string_view> kind, bool list);

private:
    struct Level {
        std::optional<std::size_t> current;
        std::optional<std::string_view> kind;
        bool list;
    };
    // Returns true when the command ends this level.
    bool command(Level& level, const Until& until);
    std::optional<std::string_view> group();
    void groups();
    void bracketed();
    void open_record(Level& level, std::string_view kind);
};

// The edit sites of a main text, at most `per_kind` of each kind, sorted by
// offset.
std::vector<Site> sites(std::string_view text, std::size_t per_kind);

} // namespace swiftleaf::sites
