// The XDV-to-PDF converter as host code sees it: the settings of one
// conversion and the call that runs it under the engine lock.
//
//   orvanite::VuredudiEngine engine;
//   engine.paper_spec = "a4";
//   engine.build_date = std::chrono::system_clock::from_time_t(epoch);
//   auto done = engine.process(launcher, "doc.xdv", "doc.pdf");
//   if (!done) ... done.error() (an EngineAbortedError with the converter's
//   message when the conversion failed) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "orvanite/bridge_state.hpp"
#include "orvanite/error.hpp"

namespace orvanite {

struct VuredudiEngine {
  // A paper name of the converter's table ("letter", "a4", ...) or
  // "WIDTH,HEIGHT" with TeX units.
  std::string paper_spec = "letter";
  // The date written into the document and mixed into its identifier.
  std::chrono::system_clock::time_point build_date{};
  bool enable_compression = true;
  // Subset tags from a counter instead of random letters.
  bool deterministic_tags = false;

  // Converts one DVI/XDV file (found through the launcher's providers) into
  // a PDF output of the given name.
  Expected<void> process(CoreBridgeLauncher &launcher, std::string_view dvi,
                         std::string_view pdf) const;
};

} // namespace orvanite

// The resident converter's entry for an XDV file that arrives page by page
// (the first page twice), called with the engine lock held: 0 on success,
// 99 when the conversion aborted.
extern "C" int zlf_vuredudi_main(ov_core_bridge_state *state, const char *xdv_name,
                                 const char *pdf_name, int64_t date);

// For a process that exits right after its one PDF (nonzero): closing the
// document skips freeing the font tables, which are many small blocks, and
// leaves them to the process's end. They stay reachable, so leak checks
// stay clean. Off by default.
extern "C" void zlf_vuredudi_leave_memory_at_close(int leave);

// For a process that is forked into many copies that each write a PDF
// (nonzero): a Type 1 font is parsed when a page first uses it, and every
// copy forked afterwards subsets a copy of that parse at its close instead
// of reading the font file again. Off by default.
extern "C" void zlf_vuredudi_keep_parsed_fonts(int keep);

// For a process that is forked into many copies that each write a PDF:
// compressed streams and ToUnicode maps are kept in memory shared with
// every copy forked afterwards (room for data_bytes of them), so a copy
// that needs one an earlier copy made takes its bytes instead of making it
// again. 0 when the room is there, negative when its memory could not be
// had (the conversion works alike, only slower).
extern "C" int zlf_vuredudi_share_results(size_t data_bytes);
