// Placeholder until the converter has its streaming entry: the conversion
// of a growing XDV file is reported as not available, so the driver sees a
// clear failure instead of a wrong PDF.
#include "stream_pdf.hpp"

namespace emberset {

orvanite::Expected<void> stream_pdf(orvanite::DriverHooks&, orvanite::StatusBackend&, const std::string&,
                                    const std::string&) {
    return orvanite::Error::msg("the streamed XDV-to-PDF conversion is not built yet");
}

} // namespace emberset
