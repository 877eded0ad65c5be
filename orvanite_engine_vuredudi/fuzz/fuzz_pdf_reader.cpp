// libFuzzer target for the input-PDF reader: opens the data as a PDF file,
// reads the page tree and the first page with its resources, decodes the
// page contents and imports the page's objects as page inclusion does.
// A fatal error of the converter is an accepted outcome; a crash, a hang or
// a sanitizer report is not.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/pdf/pdfobj.h"
#include "src/vdd_utils.h"

namespace {

void exercise(void) {
  pdf_obj_reset_global_state();
  pdf_files_init();
  ov_input_handle h = ovstub_input_open("fuzz.pdf", OV_INPUT_FORMAT_PICT, 0);
  pdf_file *pf = h ? pdf_open("fuzz.pdf", h) : nullptr;
  if (pf) {
    int count = pdf_doc_get_page_count(pf);
    pdf_rect box;
    pdf_tmatrix m;
    pdf_obj *resources = nullptr;
    pdf_obj *page = pdf_doc_get_page(pf, count > 0 ? 1 : 1, 0, &box, &m, &resources);
    if (page) {
      pdf_obj *contents = pdf_deref_obj(pdf_lookup_dict(page, "Contents"));
      if (pdf_obj_typeof(contents) == PDF_STREAM) {
        pdf_obj *plain = pdf_stream_uncompress(contents);
        pdf_release_obj(plain);
      }
      pdf_release_obj(contents);
      pdf_obj *imported = pdf_import_object(resources);
      pdf_release_obj(imported);
    }
    pdf_release_obj(resources);
    pdf_release_obj(page);
  }
  pdf_files_close();
}

void quiet_exercise(void) {
  shut_up(2);
  exercise();
}

void drop_held(void) {
  // What the aborted run held is dropped with the table of files.
  pdf_files_close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::run_on_input("fuzz.pdf", bytes, size, quiet_exercise, drop_held);
  return 0;
}
