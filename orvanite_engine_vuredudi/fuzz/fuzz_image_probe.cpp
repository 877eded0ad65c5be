// libFuzzer target for the BMP and JPEG readers: the probes that size a
// picture (as the TeX engine calls them) and the inclusion into a document
// (as the image store calls it), on one input file held in memory.
//
// An image the converter refuses ends the conversion through its abort
// path, exactly as in a real run; the next input starts a fresh run. Run with
// ASAN_OPTIONS=detect_leaks=0, since an aborted run leaves its document
// tables to the next run's reset.

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"
#include "test_support/memory_io.hpp"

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
  doc_settings s{};
  s.ver_major = 1;
  s.ver_minor = 5;
  s.media_width = 612;
  s.media_height = 792;
  s.check_gotos = 1;
  s.key_bits = 40;
  s.permission = 0x3c;
  s.uplain = "";
  s.oplain = "";
  s.dvi2pts = 72.0 / 72.27 / 65536.0;
  s.precision = 5;
  s.enable_predictor = 1;
  s.compression_level = 1;
  static const unsigned char id[16] = {0};
  pdf_open_document("out.pdf", nullptr, id, id, s);
  pdf_doc_begin_page(1.0, 0.0, 0.0);
  load_options options = {1, 0, nullptr};
  int xobj = pdf_ximage_load_image("image", "image", options);
  transform_info ti;
  transform_info_clear(&ti);
  pdf_dev_put_image(xobj, &ti, 0, 0, nullptr);
  pdf_doc_end_page();
  pdf_close_document();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  test_support::MemoryIo io;
  io.files["image"] = test_support::Contents(data, size);
  orvanite::NoopStatusBackend status;
  test_support::ProviderHooks hooks(io);
  orvanite::CoreBridgeLauncher launcher(hooks, status);
  (void)launcher.with_global_lock([&](orvanite::CoreBridgeState &state) -> orvanite::Expected<int> {
    if (setjmp(*ovbc_global_engine_enter(orvanite::to_c(state)))) {
      ovbc_global_engine_exit();
      return 99;
    }
    probe_and_include();
    ovbc_global_engine_exit();
    return 0;
  });
  return 0;
}
