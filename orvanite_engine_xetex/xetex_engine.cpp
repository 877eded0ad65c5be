// The host side of a TeX run: checks and converts the names, holds the
// engine lock for the run, sets the engine's switches and maps the run's
// history to an outcome.
#include "orvanite/xetex.hpp"

#include <string>

#include "orvanite/text.hpp"

namespace orvanite {

Expected<TexOutcome> TexEngine::process(CoreBridgeLauncher &launcher, std::string_view format_file_name,
                                        std::string_view input_file_name) const
{
    auto format = to_c_string(format_file_name);
    if (!format)
        return format.error();
    auto input = to_c_string(input_file_name);
    if (!input)
        return input.error();

    return launcher.with_global_lock([&](CoreBridgeState &state) -> Expected<TexOutcome> {
        ov_xetex_set_int_variable("shell_escape_enabled", shell_escape ? 1 : 0);
        ov_xetex_set_int_variable("halt_on_error_p", halt_on_error ? 1 : 0);
        ov_xetex_set_int_variable("in_initex_mode", initex_mode ? 1 : 0);
        ov_xetex_set_int_variable("synctex_enabled", synctex ? 1 : 0);
        ov_xetex_set_int_variable("semantic_pagination_enabled", semantic_pagination ? 1 : 0);

        auto since_epoch = build_date.time_since_epoch();
        if (since_epoch.count() < 0)
            return Error::msg("invalid build date");
        int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

        int history = ov_engine_xetex_main(to_c(state), format->c_str(), input->c_str(), seconds);
        switch (history) {
        case 0: return TexOutcome::Spotless;
        case 1: return TexOutcome::Warnings;
        case 2: return TexOutcome::Errors;
        case 3: return Error(EngineAbortedError::new_abort_indicator());
        default: return Error::msg("internal error: unexpected 'history' value " + std::to_string(history));
        }
    });
}

} // namespace orvanite
