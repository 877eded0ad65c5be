// libFuzzer target for the CMap file parser and the PostScript tokenizer:
// parses the data as a CMap file, then decodes bytes through the CMap and
// writes it as a CMap stream. A fatal error of the converter is an accepted
// outcome; a crash, a hang or a sanitizer report is not. A fatal error
// abandons what the run allocated, as in a real conversion: run with
// ASAN_OPTIONS=detect_leaks=0.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/fonts/cmap.h"
#include "src/fonts/cmap_read.h"
#include "src/fonts/cmap_write.h"
#include "src/pdf/pdfobj.h"
#include "src/vdd_utils.h"

namespace {

ov_input_handle held_handle;
CMap *held_cmap;
pdf_obj *held_stream;

void release_held(void) {
  pdf_release_obj(held_stream);
  CMap_release(held_cmap);
  if (held_handle)
    ovstub_input_close(held_handle);
  held_stream = nullptr;
  held_cmap = nullptr;
  held_handle = 0;
  CMap_cache_reset_global_state();
}

void exercise(void) {
  pdf_obj_reset_global_state();
  CMap_cache_init();
  held_handle = ovstub_input_open("Fuzz-CMap", OV_INPUT_FORMAT_CMAP, 0);
  if (!held_handle)
    return;
  held_cmap = CMap_new();
  /* The signature check is skipped so that the parser sees every input. */
  if (CMap_parse(held_cmap, held_handle) >= 0 && CMap_is_valid(held_cmap)) {
    static const unsigned char input[] = {0x00, 0x41, 0x81, 0x40, 0xff, 0xfe, 0x20, 0x00};
    const unsigned char *p = input;
    size_t inleft = sizeof input;
    unsigned char out[64], *q = out;
    size_t outleft = sizeof out;
    if (CMap_get_profile(held_cmap, CMAP_PROF_TYPE_OUTBYTES_MAX) <= 16)
      CMap_decode(held_cmap, &p, &inleft, &q, &outleft);
    if (!held_cmap->useCMap)
      held_stream = CMap_create_stream(held_cmap);
  }
  release_held();
}

void quiet_exercise(void) {
  shut_up(2);
  exercise();
}

void drop_held(void) {
  /* The run's input handles go with the run. */
  held_handle = 0;
  release_held();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::run_on_input("Fuzz-CMap", bytes, size, quiet_exercise, drop_held);
  return 0;
}
