// The serial number of the engine's format files. The engine writes it into
// every format it dumps and refuses to load a format that carries another;
// the bundle cache names its prepared format and its default bundle URL by
// it, so a cached format always matches the engine that reads it. Change it
// whenever the layout of a format file changes.
#pragma once

#include <cstdint>

namespace orvanite {

inline constexpr int32_t kFormatSerial = 33;

} // namespace orvanite
