// The PDF mode's conversion: the converter's streaming entry, run with the
// engine lock held, over the XDV file the driver serves page by page.
#include "stream_pdf.hpp"

#include "orvanite/vuredudi.hpp"

namespace emberset {

orvanite::Expected<void> stream_pdf(orvanite::DriverHooks& hooks, orvanite::StatusBackend& status,
                                    const std::string& xdv, const std::string& pdf) {
    orvanite::CoreBridgeLauncher launcher(hooks, status);
    return launcher.with_global_lock([&](orvanite::CoreBridgeState& state) -> orvanite::Expected<void> {
        if (zlf_vuredudi_main(orvanite::to_c(state), xdv.c_str(), pdf.c_str(), 0) != 0)
            return orvanite::Error(orvanite::EngineAbortedError::new_abort_indicator());
        return {};
    });
}

} // namespace emberset
