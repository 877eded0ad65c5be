// Resuming a paused snapshot so that it stays reusable, and having a paused
// copy fault pages in before it is resumed; how deep a line of copies may
// fork.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanite/error.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/written_pages.hpp"

namespace swiftleaf {

// The deepest fork chain an engine line may reach. The kernel links every
// private mapping of a process to the copy-on-write records of all its
// ancestors, so kernel memory grows with the square of the depth: no copy
// is made of a snapshot whose copies' own snapshots would pass it.
inline constexpr uint32_t max_fork_depth = 64;

namespace live {

// Resumes the paused snapshot on `snapshot` the way that keeps it
// reusable: a copy of it (or `spare`, a copy made earlier) is told "DONE"
// and becomes the running engine, which repeats its "READ" on the result's
// channel.
orvanite::Expected<Chan::Forked> resume(Chan& snapshot, std::optional<Chan::Forked> spare = std::nullopt);

// Asks the paused copy on `copy` to fault `pages` in ahead of its
// resumption ("PREF"); it does so while it waits, without an answer.
orvanite::Expected<void> prefault(Chan& copy, const std::vector<PageRange>& pages);

// The first half of a fork of the paused process on `snapshot` (see
// `Chan::ask_fork`), whose copy faults `pages` in before it waits ("FRKP";
// a plain "FORK" when there are none). `Chan::take_fork` takes the copy.
orvanite::Expected<void> ask_prefaulted_fork(Chan& snapshot, const std::vector<PageRange>& pages);

} // namespace live

} // namespace swiftleaf
