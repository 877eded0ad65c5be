// What every converter fuzz target does around its reader: one input held in
// memory under one name, a converter run around the work, and a letter-size
// document for the targets that write pages.
//
// A fatal error of the converter ends the run through its abort path, exactly
// as in a real conversion, and is an accepted outcome; the next input starts
// a fresh run. An aborted run abandons what it allocated: run with
// ASAN_OPTIONS=detect_leaks=0.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"
#include "test_support/memory_io.hpp"

#include "src/device/pdfdev.h"
#include "src/document/pdfdoc.h"
#include "src/images/pdfximage.h"
#include "src/vdd_utils.h"

#include "../tests/letter_document.hpp"

namespace fuzz {

// Runs `body` as one converter run over `io`. On an abort, `on_abort` (if
// any) drops what the run's globals still hold, before the run ends.
inline void run_converter(test_support::MemoryIo &io, void (*body)(),
                          void (*on_abort)() = nullptr) {
  orvanite::NoopStatusBackend status;
  test_support::ProviderHooks hooks(io);
  orvanite::CoreBridgeLauncher launcher(hooks, status);
  (void)launcher.with_global_lock([&](orvanite::CoreBridgeState &state) -> orvanite::Expected<int> {
    if (setjmp(*ovbc_global_engine_enter(orvanite::to_c(state)))) {
      if (on_abort)
        on_abort();
      ovbc_global_engine_exit();
      return 99;
    }
    body();
    ovbc_global_engine_exit();
    return 0;
  });
}

// One input under `name`, then one run of `body`.
inline void run_on_input(const char *name, const uint8_t *data, size_t size, void (*body)(),
                         void (*on_abort)() = nullptr) {
  test_support::MemoryIo io;
  io.files[name] = test_support::Contents(data, size);
  run_converter(io, body, on_abort);
}

// Opens "out.pdf": letter size, DVI units scaled to bp as TeX output is,
// with a fixed document id so that runs repeat.
inline void open_document(int minor, int compression) {
  doc_settings s = vddtest::letter_settings(minor);
  s.enable_predictor = 1;
  s.compression_level = compression;
  static const unsigned char id[16] = {0};
  pdf_open_document("out.pdf", nullptr, id, id, s);
}

// A one-page document that places the picture held under `name`, as the
// image store includes it for a real `\includegraphics`.
inline void include_picture(const char *name, int minor) {
  open_document(minor, 1);
  pdf_doc_begin_page(1.0, 0.0, 0.0);
  load_options options = {1, 0, nullptr};
  int xobj = pdf_ximage_load_image(name, name, options);
  transform_info ti;
  transform_info_clear(&ti);
  pdf_dev_put_image(xobj, &ti, 0, 0, nullptr);
  pdf_doc_end_page();
  pdf_close_document();
}

} // namespace fuzz
