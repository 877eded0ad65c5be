// Host side of the converter: turns the settings into the C run
// configuration and runs one conversion under the global engine lock.
#include "orvanite/vuredudi.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvanite/text.hpp"
#include "vuredudi.h"

namespace orvanite {

// Validates every setting before taking the lock, so an embedded NUL or a build date a second or
// more before the epoch returns an error without involving the shared bridge state. The converted
// strings are locals of this function and outlive the locked callback, which passes their raw
// pointers to the C entry point.
Expected<void> VuredudiEngine::process(CoreBridgeLauncher &launcher, std::string_view dvi,
                                       std::string_view pdf) const {
  auto paper = to_c_string(paper_spec);
  if (!paper)
    return paper.error().context("paper_spec may not contain internal NULs");

  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(build_date.time_since_epoch()).count();
  if (seconds < 0)
    return Error::msg("invalid build date");

  auto dvi_name = to_c_string(dvi);
  if (!dvi_name)
    return dvi_name.error();
  auto pdf_name = to_c_string(pdf);
  if (!pdf_name)
    return pdf_name.error();

  return launcher.with_global_lock([&](CoreBridgeState &state) -> Expected<void> {
    vdd_run_config config{};
    config.paper_spec = paper->c_str();
    config.enable_compression = enable_compression ? 1 : 0;
    config.deterministic_tags = deterministic_tags ? 1 : 0;
    config.build_date = static_cast<int64_t>(seconds);
    int result =
        ov_engine_vuredudi_main(to_c(state), &config, dvi_name->c_str(), pdf_name->c_str());
    // A return value of 99 marks an aborted run and becomes the abort indicator error, not a plain
    // message.
    if (result == 99)
      return Error(EngineAbortedError::new_abort_indicator());
    return ok();
  });
}

} // namespace orvanite
