// libFuzzer target for the special dispatcher and every special family:
// the input is split at newlines into specials, each run through
// spc_exec_special on a page of an open document, at a position taken from
// the special's length; the document is then closed and written. A special
// the converter cannot survive ends the run through its abort path, as in a
// real conversion; the next input starts a fresh run. Run with
// ASAN_OPTIONS=detect_leaks=0, since an aborted run leaves its tables to the
// next run's reset.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/device/mpost.h"
#include "src/device/pdfcolor.h"
#include "src/device/pdfdev.h"
#include "src/document/pdfdoc.h"
#include "src/fonts/fontmap.h"
#include "src/fonts/tfm.h"
#include "src/fonts/vf.h"
#include "src/pdf/pdfobj.h"
#include "src/pdf/pdfparse.h"
#include "src/specials/specials.h"
#include "src/vdd_utils.h"

namespace {

const uint8_t *g_data;
size_t g_size;

void run_specials(void) {
  shut_up(2);
  pdf_obj_reset_global_state();
  pdf_dev_reset_global_state();
  pdf_parse_reset_global_state();
  mps_reset_global_state();
  vdd_conf.compat_mode = 2;
  tfm_reset_global_state();
  vf_reset_global_state();
  pdf_init_fontmaps();
  fuzz::open_document(5, 0);
  spc_exec_at_begin_document();
  pdf_doc_begin_page(1.0, 0.0, 0.0);
  spc_exec_at_begin_page();
  const char *p = (const char *)g_data, *end = p + g_size;
  int page = 1;
  while (p < end) {
    const char *q = (const char *)memchr(p, '\n', (size_t)(end - p));
    if (!q)
      q = end;
    double x = 72.0 + (double)((q - p) % 300), y = 72.0 + (double)((q - p) % 500);
    /* A lone form feed starts a new page, so page hooks and objects that
     * span pages are exercised too. */
    if (q - p == 1 && *p == '\f' && page < 3) {
      spc_exec_at_end_page();
      pdf_doc_end_page();
      pdf_doc_begin_page(1.0, 0.0, 0.0);
      spc_exec_at_begin_page();
      page++;
    } else {
      spc_exec_special(p, (int32_t)(q - p), x, y, 1.0, nullptr, nullptr);
    }
    p = q + 1;
  }
  spc_exec_at_end_page();
  pdf_doc_end_page();
  spc_exec_at_end_document();
  pdf_close_document();
  pdf_close_fontmaps();
  pdf_color_clear_stack();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One file, "f", for the specials that read files (its bytes are the
  // whole input, so fstream and header specials have something to read).
  test_support::MemoryIo io;
  io.files["f"] = test_support::Contents(data, size);
  g_data = data;
  g_size = size;
  fuzz::run_converter(io, run_specials);
  return 0;
}
