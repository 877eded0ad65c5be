// Test support for the special families: runs specials on a page of a test
// document, with the special hooks around it as the converter entry calls
// them.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pdfgfx_harness.hpp"
#include "png_builder.hpp"
#include "src/specials/specials.h"

namespace spctest {

using Bytes = std::vector<uint8_t>;

// Runs one special at (x, y) in points; the dispatcher's result.
inline int exec(const std::string &text, double x = 0.0, double y = 0.0, double mag = 1.0) {
  return spc_exec_special(text.data(), (int32_t)text.size(), x, y, mag, nullptr, nullptr);
}

// The warnings of a run that come from the specials, without those of the
// document set-up (font maps and glyph lists the test data does not have).
inline std::vector<std::string> special_warnings(const pdfgfx::RunResult &run) {
  std::vector<std::string> r;
  for (const auto &w : run.warnings)
    if (w.rfind("Couldn't open font map file", 0) != 0 &&
        w.rfind("Failed to load AGL file", 0) != 0)
      r.push_back(w);
  return r;
}

// fn runs on page 1 of a document with the special families' document and
// page hooks around it; the PDF is written to io.outdir/out.pdf.
inline pdfgfx::RunResult run_specials(pdfgfx::TestIo &io, const std::function<void()> &fn,
                                      const pdfgfx::DocOptions &opt = pdfgfx::DocOptions()) {
  return pdfgfx::run_engine(io, [&] {
    pdfgfx::open_test_document("out.pdf", opt);
    spc_exec_at_begin_document();
    pdf_doc_begin_page(1.0, 0.0, 0.0);
    spc_exec_at_begin_page();
    fn();
    spc_exec_at_end_page();
    pdf_doc_end_page();
    spc_exec_at_end_document();
    pdf_close_document();
  });
}

} // namespace spctest
