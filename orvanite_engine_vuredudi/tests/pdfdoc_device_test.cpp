// What the output device writes into a page: rules as stroked lines or
// filled rectangles, and ActualText spans in PDFDocEncoding or UTF-16.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdfdoc_harness.hpp"

#include "src/device/pdfdev.h"
#include "src/document/pdfdoc.h"
#include "src/pdf/pdfobj.h"
#include "src/vdd_utils.h"

using namespace xdvtest;

namespace {

constexpr int32_t kBp = 65782; // DVI units per PDF point, near enough

struct DeviceJob {
  void (*draw)(void *);
  void *data;
};

void device_body(void *data) {
  auto *job = static_cast<DeviceJob *>(data);
  pdf_dev_reset_global_state();
  pdf_obj_reset_global_state();
  pdf_doc_release_leftovers();
  shut_up(0);
  ovpi_source_date_epoch = 0;
  doc_settings s;
  std::memset(&s, 0, sizeof s);
  s.ver_major = 1;
  s.ver_minor = 5;
  s.media_width = 612;
  s.media_height = 792;
  s.uplain = s.oplain = "";
  s.dvi2pts = 72.0 / 72.27 / 65536.0;
  s.precision = 2;
  unsigned char id[16] = {0};
  pdf_open_document("out.pdf", nullptr, id, id, s);
  pdf_doc_begin_page(1.0, 0.0, 0.0);
  job->draw(job->data);
  pdf_doc_end_page();
  pdf_close_document();
}

// The page's content stream as written (compression is off).
std::string draw_page(void (*draw)(void *), void *data = nullptr) {
  MemoryHooks hooks;
  DeviceJob job{draw, data};
  std::string error;
  EXPECT_TRUE(run_engine(hooks, device_body, &job, &error)) << error;
  auto it = hooks.memory.outputs.find("out.pdf");
  if (it == hooks.memory.outputs.end())
    return {};
  std::string pdf(it->second->begin(), it->second->end());
  auto start = pdf.find("stream\n");
  auto end = pdf.find("endstream", start);
  return start == std::string::npos ? pdf : pdf.substr(start + 7, end - start - 7);
}

} // namespace

TEST(pdfdoc_device, thin_rules_are_stroked_lines_and_others_filled_rectangles) {
  struct Case {
    int32_t w, h; // DVI units
    const char *expected;
  };
  const Case cases[] = {
      // 0.4bp high: a line of that width through the rule's middle.
      {100 * kBp, 26313, " q .4 w 0 .2 m 100 .2 l S Q"},
      // 0.4bp wide: a vertical line.
      {26313, 100 * kBp, " q .4 w .2 0 m .2 100 l S Q"},
      // Thicker than 5bp: a filled rectangle.
      {100 * kBp, 6 * kBp, " q 0 0 100 6 re f Q"},
  };
  for (const auto &k : cases) {
    Case c = k;
    auto content = draw_page(
        [](void *d) {
          auto *r = static_cast<Case *>(d);
          pdf_dev_set_rule(0, 0, r->w, r->h);
        },
        &c);
    EXPECT_NE(content.find(k.expected), std::string::npos) << content;
  }
}

TEST(pdfdoc_device, actual_text_uses_utf16_only_when_it_must) {
  struct Case {
    std::vector<uint16_t> codes;
    std::string expected;
  };
  const Case cases[] = {
      {{'a', '(', 'b', ')', '\\'}, "/Span << /ActualText (a\\(b\\)\\\\) >> BDC EMC"},
      // UTF-16BE: bytes below 32 (the high byte of 'a', 0x14) as octal escapes.
      {{'a', 0x2014}, "/Span << /ActualText (\xFE\xFF\\000a \\024) >> BDC EMC"},
      {{0x85}, "/Span << /ActualText (\xFE\xFF\\000\x85) >> BDC EMC"},
      {{'\n'}, "/Span << /ActualText (\\012) >> BDC EMC"},
  };
  for (const auto &k : cases) {
    Case c = k;
    auto content = draw_page(
        [](void *d) {
          auto *r = static_cast<Case *>(d);
          pdf_dev_begin_actualtext(r->codes.data(), static_cast<int>(r->codes.size()));
          pdf_dev_end_actualtext();
        },
        &c);
    EXPECT_NE(content.find(k.expected), std::string::npos) << content;
  }
}
