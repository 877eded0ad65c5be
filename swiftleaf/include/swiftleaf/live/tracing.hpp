// The switch for the timing traces of the live session and the converter.
#pragma once

#include <chrono>

namespace swiftleaf {

namespace live {

// Whether SWIFTLEAF_TRACE is set: the live session and the converter then
// print where each keystroke's time went on standard error.
bool tracing();

// Milliseconds from `start` to now, as the traces and replies give them.
double ms_since(std::chrono::steady_clock::time_point start);

} // namespace live

} // namespace swiftleaf
