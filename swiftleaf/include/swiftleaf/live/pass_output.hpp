// The most one TeX pass may write, over all its files (XDV, SyncTeX,
// transcript, .aux, terminal): far more than a book needs. The live session
// holds a pass's outputs in memory up to it, and what is read back of a
// compile's outputs, a reference state or a .bbl, is bounded by it too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace swiftleaf {

inline constexpr std::size_t kMaxPassOutput = std::size_t(256) << 20;

// Pages of a pass's output, 0-based and inclusive: those an editor shows.
struct PageSpan {
    std::size_t first = 0, last = 0;
    // Whether work done while page `page` is open may land on a shown page:
    // the page before the first one counts too (its text may flow on), and
    // `after` pages past the last.
    bool near(std::size_t page, std::size_t after = 0) const { return page + 1 >= first && page <= last + after; }
};

// What one pass of a live session may hold of the server's memory:
// SWIFTLEAF_PASS_MEMORY (MiB, a whole number from 1 up to the default),
// else kMaxPassOutput. A value not taken adds a line to `complaints`.
std::size_t pass_memory_limit(std::vector<std::string>* complaints = nullptr);

} // namespace swiftleaf
