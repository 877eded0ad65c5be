// The switch for the timing traces of the live session and the converter.
#pragma once

namespace swiftleaf {

namespace live {

// Whether SWIFTLEAF_TRACE is set: the live session and the converter then
// print where each keystroke's time went on standard error.
bool tracing();

} // namespace live

} // namespace swiftleaf
