// The TeX engine, host side: one `TexEngine` describes how runs are made
// (build date, INITEX or format run, error handling, SyncTeX, semantic
// pagination, shell escape); `process` performs one run under the engine
// lock through a host's launcher and maps the run's history to an outcome.
//
//   orvanite::TexEngine engine;
//   engine.initex_mode = true;
//   auto outcome = engine.process(launcher, "", "plain.tex");
//   // outcome: Spotless / Warnings / Errors, or an error (an aborted run
//   // carries the engine's abort message as an EngineAbortedError).
#pragma once

#include <chrono>
#include <string_view>

#include "orvanite/bridge_state.hpp"
#include "orvanite/error.hpp"

namespace orvanite {

enum class TexOutcome { Spotless, Warnings, Errors };

struct TexEngine {
    // The moment the run treats as the present for every date it prints; not
    // before 1970-01-01T00:00:00 UTC.
    std::chrono::system_clock::time_point build_date = std::chrono::system_clock::now();
    bool halt_on_error = false;
    bool initex_mode = false;
    bool synctex = false;
    bool semantic_pagination = false;
    bool shell_escape = false;

    // One run: the format file (ignored in INITEX runs) and the primary
    // input's name (the host's launcher supplies the file itself).
    Expected<TexOutcome> process(CoreBridgeLauncher &launcher, std::string_view format_file_name,
                                 std::string_view input_file_name) const;
};

} // namespace orvanite

// Keeps the equivalents-table block allocated between passes (1) or frees a
// kept block and stops keeping it (0); a multi-pass host turns it on before
// its first pass and off after its last.
void swiftleaf_reuse_eqtb(int flag);

// The C entry and the switches of the engine (for hosts that drive it
// directly).
extern "C" {
int ov_xetex_set_int_variable(const char *name, int value);
int ov_engine_xetex_main(ov_core_bridge_state *state, const char *format_name, const char *input_name,
                         int64_t build_date);
// The resident engine's pass hooks: whether the next run starts early (with
// the previous run's font keys kept), and the ended run's carried value
// (its font-key and protrusion-code fingerprints combined).
unsigned swiftleaf_next_pass_early(unsigned flag);
uint64_t swiftleaf_pass_carried(void);
// Called by a resident engine before it forks a paused copy of itself:
// work every copy would otherwise repeat is done once, here.
void swiftleaf_before_fork(void);
}
