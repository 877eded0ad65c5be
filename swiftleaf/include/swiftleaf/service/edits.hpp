// Simulated editing sessions: a short session name ("heading",
// "insert:anchor|text", "backspace:anchor|count", ...) expands into the
// full document texts an author produces one keystroke at a time. Pure
// functions over the main text; every mismatch is an empty result that the
// caller reports.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace swiftleaf::edits {

// A half-open byte range [first, second) of the main text.
using Range = std::pair<std::size_t, std::size_t>;

struct Insertion {
    std::size_t at;
    std::string text;
};

// The document after each keystroke of the session, in order.
std::optional<std::vector<std::string>> keystrokes(std::string_view text, std::string_view session);

// Where a typing session inserts and what it types.
std::optional<Insertion> typing(std::string_view text, std::string_view session);

// The paragraph at `fraction` of the way through the body.
std::optional<Range> pick(std::string_view text, double fraction);

// Body paragraphs of at least twelve words, in text order.
std::vector<Range> paragraphs(std::string_view text);

// The offset just after the (n+1)-th space in text[start, end).
std::optional<std::size_t> after_space(std::string_view text, std::size_t start, std::size_t end, std::size_t n);

} // namespace swiftleaf::edits
