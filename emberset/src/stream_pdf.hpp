// The PDF mode's conversion of an XDV file that arrives page by page.
#pragma once

#include <string>

#include "orvanite/bridge_state.hpp"
#include "orvanite/error.hpp"

namespace emberset {

orvanite::Expected<void> stream_pdf(orvanite::DriverHooks& hooks, orvanite::StatusBackend& status,
                                    const std::string& xdv, const std::string& pdf);

} // namespace emberset
