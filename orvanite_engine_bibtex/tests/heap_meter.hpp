// The most heap the process held at once since a mark: the test binary
// replaces the global allocation functions with ones that count, so that a
// test can state how much memory a job took, whatever part of it took it.
#pragma once

#include <cstdint>

namespace orvanite::bibtex::testing {

// Starts a new measure from what is held now.
void heap_mark();
// Bytes held at most since the mark, beyond what was held at it.
uint64_t heap_peak_since_mark();
// Bytes held now beyond what was held at the mark.
int64_t heap_held_since_mark();

}  // namespace orvanite::bibtex::testing
