// A page of another PDF file becomes a form XObject of the output, with its
// box, the matrix that undoes its rotation and its content; the store places
// it on a page. The image store is called directly, as the image specials
// will call it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "letter_document.hpp"
#include "pdfdoc_harness.hpp"
#include "xdv_builder.hpp"

#include "src/device/pdfdev.h"
#include "src/document/pdfdoc.h"
#include "src/pdf/pdfobj.h"
#include "src/images/pdfximage.h"
#include "src/vdd_utils.h"

using namespace xdvtest;

namespace {

struct IncludeJob {
  const char *file;
  int page_no;
  int times; // placements, each loading the file again
};

// Starts from the shared letter settings and turns off object streams, predictor and compression,
// because the tests look for dictionaries and drawing operators as plain text in the output.
doc_settings test_settings() {
  doc_settings s = vddtest::letter_settings();
  s.enable_objstm = 0;
  s.enable_predictor = 0;
  s.compression_level = 0; // readable output
  return s;
}

// Places the requested page job->times times on a single output page. The resets come before the
// document is opened because the converter's state is global, and a run that failed in an earlier
// case jumped out before it reached pdf_close_document.
void include_body(void *data) {
  auto *job = static_cast<IncludeJob *>(data);
  vdd_messages_new_run();
  pdf_dev_reset_global_state();
  pdf_obj_reset_global_state();
  pdf_doc_release_leftovers();
  shut_up(0);
  ovpi_source_date_epoch = 0;
  unsigned char id[16] = {0};
  pdf_open_document("out.pdf", "include test", id, id, test_settings());
  pdf_rect box = {0, 0, 612, 792};
  pdf_doc_set_mediabox(0, &box);
  // Sets the page origin to (72, 600), the point from which the placements below are measured.
  pdf_doc_begin_page(1.0, 72.0, 600.0);
  for (int i = 0; i < job->times; i++) {
    load_options o = {job->page_no, 0, nullptr};
    // Loads the file anew on each pass instead of keeping the first id, so that the store has to
    // notice the repeat itself.
    int xobj = pdf_ximage_load_image(nullptr, job->file, o);
    transform_info ti;
    // The struct is an uninitialised local, so it must be cleared before use; left cleared, it
    // asks for no size or scaling of its own.
    transform_info_clear(&ti);
    // Each placement sits 100 points right of the last: the first at page x 72, the second at 172.
    pdf_dev_put_image(xobj, &ti, 100.0 * i, 0.0, nullptr);
  }
  pdf_doc_end_page();
  pdf_close_document();
}

struct Included {
  bool ok;
  std::string error;
  std::string pdf;
  std::vector<std::string> warnings;
};

// Runs one inclusion in its own memory file system. On failure, error holds the message that ended
// the run; pdf stays empty if no output was recorded.
Included include(const Bytes &input_pdf, int page_no, int times = 1) {
  MemoryHooks hooks;
  hooks.memory.files["in.pdf"] = std::make_shared<const Bytes>(input_pdf);
  IncludeJob job{"in.pdf", page_no, times};
  Included r;
  r.ok = run_engine(hooks, include_body, &job, &r.error);
  if (auto it = hooks.memory.outputs.find("out.pdf"); it != hooks.memory.outputs.end())
    r.pdf.assign(it->second->begin(), it->second->end());
  return r;
}

int count(const std::string &text, const std::regex &re) {
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

} // namespace

TEST(pdfdoc_include, page_becomes_a_form_with_its_box_matrix_and_content) {
  struct Case {
    const char *what;
    std::vector<PdfPageSpec> pages;
    int page_no;
    const char *bbox;    // regex
    // For the page turned by 90 degrees, the matrix 0 -1 1 0 0 200 sends (x, y) to (y, 200 - x).
    // Corner (0, 0) goes to (0, 200) and (200, 100) to (100, 0), so the 200 by 100 box shows as
    // 100 by 200 while /BBox keeps the unturned numbers.
    const char *matrix;  // regex
    // For the content array the two pieces must follow each other in one stream, in order, with
    // only white space and no trace of the null element between or after them.
    const char *content; // regex the form's stream must hold
  };
  const Case cases[] = {
      {"page 0 is the first page",
       {{"0 0 1 rg 10 10 50 50 re f"}, {"1 0 0 rg 5 5 5 5 re f"}},
       0,
       R"(/BBox\s*\[\s*0\s+0\s+200\s+100\s*\])",
       R"(/Matrix\s*\[\s*1\s+0\s+0\s+1\s+0\s+0\s*\])",
       "0 0 1 rg 10 10 50 50 re f"},
      {"second page",
       {{"0 0 1 rg 10 10 50 50 re f"}, {"1 0 0 rg 5 5 5 5 re f"}},
       2,
       R"(/BBox\s*\[\s*0\s+0\s+200\s+100\s*\])",
       R"(/Matrix\s*\[\s*1\s+0\s+0\s+1\s+0\s+0\s*\])",
       "1 0 0 rg 5 5 5 5 re f"},
      {"rotated page",
       {{"0 0 1 rg 10 10 50 50 re f", "/MediaBox [0 0 200 100] /Rotate 90"}},
       1,
       R"(/BBox\s*\[\s*0\s+0\s+200\s+100\s*\])",
       R"(/Matrix\s*\[\s*0\s+-1\s+1\s+0\s+0\s+200\s*\])",
       "10 10 50 50 re f"},
      {"crop box wins",
       {{"0 g 1 1 2 2 re f", "/MediaBox [0 0 200 100] /CropBox [10 20 110 90]"}},
       1,
       R"(/BBox\s*\[\s*10\s+20\s+110\s+90\s*\])",
       R"(/Matrix\s*\[\s*1\s+0\s+0\s+1\s+0\s+0\s*\])",
       "1 1 2 2 re f"},
      {"content array",
       {{"0 g 1 1 2 2 re f|0 g 3 3 4 4 re f"}},
       1,
       R"(/BBox\s*\[\s*0\s+0\s+200\s+100\s*\])",
       R"(/Matrix\s*\[\s*1\s+0\s+0\s+1\s+0\s+0\s*\])",
       R"(1 1 2 2 re f\s*0 g 3 3 4 4 re f)"},
  };
  for (const auto &k : cases) {
    auto r = include(make_pdf(k.pages), k.page_no);
    ASSERT_TRUE(r.ok) << k.what << ": " << r.error;
    // One form, even when the input has two pages: only the requested page may be copied.
    EXPECT_EQ(count(r.pdf, std::regex(R"(/Subtype\s*/Form)")), 1) << k.what;
    EXPECT_TRUE(std::regex_search(r.pdf, std::regex(k.bbox))) << k.what;
    EXPECT_TRUE(std::regex_search(r.pdf, std::regex(k.matrix))) << k.what;
    EXPECT_TRUE(std::regex_search(r.pdf, std::regex(k.content))) << k.what;
    EXPECT_TRUE(std::regex_search(r.pdf, std::regex(R"(/Fm0\s+Do)"))) << k.what;
  }
}

// Checks the sharing of the form in the file's text first, then validity with qpdf, then the
// placement in rendered pixels. The later steps depend on tools that may not be installed.
TEST(pdfdoc_include, the_same_page_twice_is_one_xobject_and_the_output_is_valid) {
  auto r = include(make_pdf({{"0 0 1 rg 10 10 50 50 re f"}}), 1, 2);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(count(r.pdf, std::regex(R"(/Subtype\s*/Form)")), 1);
  EXPECT_EQ(count(r.pdf, std::regex(R"(/Fm0\s+Do)")), 2);
  if (run_command("command -v qpdf >/dev/null").status != 0)
    GTEST_SKIP() << "qpdf is needed";
  TempDir dir;
  auto path = dir.write("out.pdf", Bytes(r.pdf.begin(), r.pdf.end()));
  auto check = run_command("qpdf --check '" + path.string() + "'");
  EXPECT_EQ(check.status, 0) << check.out;
  // Returns without marking the test skipped, since the checks up to here have already run and
  // only the pixel check is left out.
  if (run_command("command -v pdftoppm >/dev/null").status != 0)
    return;
  // The blue square (10..60 of the form) at page origin (72, 600) and at (172, 600).
  run_command("pdftoppm -gray -r 72 -singlefile '" + path.string() + "' '" +
              (dir.path() / "r").string() + "'");
  std::ifstream in((dir.path() / "r.pgm").string(), std::ios::binary);
  std::string magic;
  // The zeros matter when rendering fails: the reads then leave w at 0, px is empty, and the
  // assertion on w stops the test before any pixel is looked up.
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  // A single white space byte separates the PGM header from the pixels; leaving it in would shift
  // each pixel by one.
  in.get();
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  in.read(reinterpret_cast<char *>(px.data()), static_cast<std::streamsize>(px.size()));
  ASSERT_EQ(w, 612);
  // At 72 dpi one pixel is one point, and rows are stored from the top, so a PDF height has to be
  // flipped before it is used as y.
  auto at = [&](int x, int y) { return px[static_cast<size_t>(y) * w + x]; };
  // Row 157, the middle of the square, which covers heights 610 to 660 on the page.
  int y = 792 - (600 + 35);
  EXPECT_LT(at(72 + 35, y), 128);
  EXPECT_LT(at(172 + 35, y), 128);
  // x = 152 lies in the gap between the squares, which cover 82 to 132 and 182 to 232, so it must
  // stay white.
  EXPECT_GT(at(72 + 80, y), 200);
}

TEST(pdfdoc_include, broken_or_missing_pages_end_the_run_with_the_image_message) {
  struct Case {
    const char *what;
    Bytes pdf;
    int page_no;
    std::string error;
  };
  // The startxref offset points far past the end of the file, and /Pages refers back to the
  // catalog itself.
  auto garbage = [] {
    std::string s =
        "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 1 0 R >> endobj\nstartxref\n999999\n%%EOF\n";
    return Bytes(s.begin(), s.end());
  };
  // The message names the page when the file is taken for a PDF but the page cannot be included;
  // for bytes that are no image the page is left out.
  const Case cases[] = {
      {"page beyond the count", make_pdf({{"0 g"}}), 3,
       "pdf: image inclusion failed for \"in.pdf\" (page=3)."},
      {"marked is not a boolean", make_pdf({{"0 g"}}, "/MarkInfo << /Marked 5 >> "), 1,
       "pdf: image inclusion failed for \"in.pdf\" (page=1)."},
      {"broken cross-reference", garbage(), 1,
       "pdf: image inclusion failed for \"in.pdf\" (page=1)."},
      {"not an image at all", Bytes{'h', 'e', 'l', 'l', 'o'}, 1,
       "pdf: image inclusion failed for \"in.pdf\"."},
  };
  for (const auto &k : cases) {
    auto r = include(k.pdf, k.page_no);
    EXPECT_FALSE(r.ok) << k.what;
    // The whole message is compared, so a change in its wording or in the page number shows up
    // here.
    EXPECT_EQ(r.error, k.error) << k.what;
  }
  // A tagged file is included, tags ignored.
  auto tagged = include(make_pdf({{"0 g"}}, "/MarkInfo << /Marked true >> "), 1);
  EXPECT_TRUE(tagged.ok) << tagged.error;
}
