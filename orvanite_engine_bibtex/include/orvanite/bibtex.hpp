// The BibTeX engine's public face: one job turns the .aux file of a LaTeX
// pass into a bibliography (.bbl) and a transcript (.blg), reading the style
// (.bst) and database (.bib) files the .aux names. Every file goes through the
// engine bridge of the run, under the process-wide engine lock.
//
//   BibtexEngine engine;                       // crossref_threshold 2, quiet
//   auto outcome = engine.process(launcher, "paper.aux");
//   // Clean / WithWarnings / WithErrors, or an error for a fatal run
#pragma once

#include <cstdint>
#include <string_view>

#include "orvanite/bridge_state.hpp"
#include "orvanite/error.hpp"

namespace orvanite {

enum class BibtexOutcome { Clean, WithWarnings, WithErrors };

struct BibtexEngine {
    // An entry that is not cited but is cross-referenced by at least this
    // many cited entries is put into the bibliography.
    int32_t crossref_threshold = 2;
    // Also show the banner and the file names on the terminal.
    bool verbose = false;

    Expected<BibtexOutcome> process(CoreBridgeLauncher &launcher, std::string_view aux_name) const;
};

// The history (0 spotless, 1 warnings, 2 errors, 3 fatal) and message count
// of one job run with the bridge state directly; the caller holds the engine
// lock.
struct BibtexRunResult {
    uint32_t history;
    uint32_t error_count;
};
BibtexRunResult bibtex_run(CoreBridgeState &state, const char *aux_name, int32_t crossref_threshold, bool verbose);

}  // namespace orvanite
