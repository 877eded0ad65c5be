// libFuzzer target for the BMP and JPEG readers: the probes that size a
// picture (as the TeX engine calls them) and the inclusion into a document
// (as the image store calls it), on one input file held in memory.
//
// An image the converter refuses ends the conversion through its abort
// path, exactly as in a real run; the next input starts a fresh run. Run with
// ASAN_OPTIONS=detect_leaks=0, since an aborted run leaves its document
// tables to the next run's reset.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/images/bmpimage.h"
#include "src/images/jpegimage.h"
#include "src/device/mpost.h"
#include "src/device/pdfdev.h"
#include "src/document/pdfdoc.h"
#include "src/pdf/pdfobj.h"
#include "src/images/pdfximage.h"
#include "src/vdd_utils.h"

namespace {

void probe_and_include(void) {
  // Quiet: the converter's message output is per run, and nothing here reads it.
  shut_up(2);
  unsigned width, height;
  double xd, yd;
  ov_input_handle h = ovstub_input_open("image", OV_INPUT_FORMAT_PICT, 0);
  if (!h)
    return;
  int is_bmp = check_for_bmp(h);
  int is_jpeg = check_for_jpeg(h);
  int probed = -1;
  if (is_bmp)
    probed = bmp_get_bbox(h, &width, &height, &xd, &yd);
  else if (is_jpeg)
    probed = jpeg_get_bbox(h, &width, &height, &xd, &yd);
  ovstub_input_close(h);
  if (probed < 0)
    return;

  pdf_obj_reset_global_state();
  pdf_dev_reset_global_state();
  mps_reset_global_state();
  fuzz::include_picture("image", 5);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_on_input("image", data, size, probe_and_include);
  return 0;
}
