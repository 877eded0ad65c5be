// The BibTeX engine's public face: one job turns the .aux file of a LaTeX
// pass into a bibliography (.bbl) and a transcript (.blg), reading the style
// (.bst) and database (.bib) files the .aux names. Every file goes through the
// engine bridge of the run, under the process-wide engine lock.
//
//   BibtexEngine engine;                       // crossref_threshold 2, quiet
//   auto outcome = engine.process(launcher, "paper.aux");
//   // Clean / WithWarnings / WithErrors, or an error for a fatal run
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvanite/bridge_state.hpp"
#include "orvanite/error.hpp"

namespace orvanite {

enum class BibtexOutcome { Clean, WithWarnings, WithErrors };

// Bounds of one job. A style program is a program: one that loops, or
// builds ever longer strings, is stopped with a fatal error naming the style
// instead of holding its caller for ever. Every bound holds inside one step
// of the program too: a built-in that would pass one stops there. Real
// styles stay far below them.
struct BibtexLimits {
    // Steps (function calls and literal pushes) of one function run that a
    // style command starts: EXECUTE's one run, or one entry's run under
    // ITERATE and REVERSE. The per-entry functions of common styles take
    // thousands.
    uint64_t operations = 100'000'000;
    // Bytes the job holds: its string pool, literal stack, work buffers,
    // tables and working copies, whatever it is reading or running.
    uint64_t memory = uint64_t(256) << 20;
    // Bytes it writes to the bibliography (.bbl).
    uint64_t output = uint64_t(1) << 30;
    // Bytes of messages it writes to its transcript (.blg), and again to the
    // terminal; the message that it was stopped comes on top.
    uint64_t transcript = uint64_t(16) << 20;
    // Time of the whole job from its start.
    std::chrono::milliseconds time = std::chrono::seconds(60);
};

struct BibtexEngine {
    // An entry that is not cited but is cross-referenced by at least this
    // many cited entries is put into the bibliography.
    int32_t crossref_threshold = 2;
    // Also show the banner and the file names on the terminal.
    bool verbose = false;
    BibtexLimits limits;

    // A job stopped by one of `limits` gives an error that names the style
    // and the bound; any other fatal job "unspecified fatal bibtex error".
    Expected<BibtexOutcome> process(CoreBridgeLauncher &launcher, std::string_view aux_name) const;
};

// The history (0 spotless, 1 warnings, 2 errors, 3 fatal) and message count
// of one job run with the bridge state directly, and why a bound stopped it
// (empty otherwise); the caller holds the engine lock.
struct BibtexRunResult {
    uint32_t history;
    uint32_t error_count;
    std::string stopped;
};
BibtexRunResult bibtex_run(CoreBridgeState &state, const char *aux_name, int32_t crossref_threshold, bool verbose,
                           const BibtexLimits &limits = {});

}  // namespace orvanite
