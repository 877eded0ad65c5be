// libFuzzer target for the PNG reader: the probes that size a picture (as
// the TeX engine calls them) and the inclusion into a document (as the image
// store calls it), on one input file held in memory, at two output PDF
// versions so that both the full and the reduced transparency paths run.
// A refused image ends the conversion through its abort path, as in a real
// run. Run with ASAN_OPTIONS=detect_leaks=0.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/device/mpost.h"
#include "src/device/pdfdev.h"
#include "src/document/pdfdoc.h"
#include "src/images/pdfximage.h"
#include "src/images/pngimage.h"
#include "src/pdf/pdfobj.h"
#include "src/vdd_utils.h"

namespace {

int g_minor;

void probe_and_include(void) {
  shut_up(2);
  ov_input_handle h = ovstub_input_open("image", OV_INPUT_FORMAT_PICT, 0);
  if (!h)
    return;
  int is_png = check_for_png(h);
  uint32_t width, height;
  double xd, yd;
  int probed = is_png ? png_get_bbox(h, &width, &height, &xd, &yd) : -1;
  ovstub_input_close(h);
  if (probed < 0)
    return;

  pdf_obj_reset_global_state();
  pdf_dev_reset_global_state();
  mps_reset_global_state();
  fuzz::include_picture("image", g_minor);
}

void run_once(test_support::MemoryIo &io, int minor) {
  g_minor = minor;
  fuzz::run_converter(io, probe_and_include);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  test_support::MemoryIo io;
  io.files["image"] = test_support::Contents(data, size);
  run_once(io, 5);
  run_once(io, 3);
  return 0;
}
