// Pages per second of whole conversions: a 200-page XDV file of rules, and a
// 200-page document that includes a page of another PDF file on every page
// (one distinct page of a 200-page input each time).
#include <benchmark/benchmark.h>

#include <cstring>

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

constexpr int kPages = 200;

// Every page: 40 lines of text-like rules (words of varying width).
Bytes rules_xdv() {
  XdvBuilder b;
  for (int p = 0; p < kPages; p++) {
    b.bop();
    for (int line = 0; line < 40; line++) {
      b.push().down(static_cast<int32_t>((line + 1) * 12 * kBpInSp));
      for (int word = 0; word < 12; word++) {
        int32_t width = static_cast<int32_t>((8 + (word * 7 + line * 3 + p) % 25) * kBpInSp);
        b.set_rule(static_cast<int32_t>(6 * kBpInSp), width)
            .right(static_cast<int32_t>(4 * kBpInSp));
      }
      b.pop();
    }
    b.eop();
  }
  return b.finish();
}

void BM_rules_200_pages(benchmark::State &state) {
  Bytes xdv = rules_xdv();
  for (auto _ : state) {
    auto c = convert(xdv);
    if (!c.ok)
      state.SkipWithError(c.error.c_str());
    benchmark::DoNotOptimize(c.pdf.data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(kPages) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_rules_200_pages)->Unit(benchmark::kMillisecond);

doc_settings bench_settings() {
  doc_settings s = vddtest::letter_settings();
  s.enable_objstm = 1;
  s.enable_predictor = 1;
  s.compression_level = 9;
  return s;
}

// The converter's document loop with one included PDF page and a few rules
// per page, called directly as the image special will call the store.
void include_every_page(void *) {
  vdd_messages_new_run();
  pdf_dev_reset_global_state();
  pdf_obj_reset_global_state();
  pdf_doc_release_leftovers();
  shut_up(1);
  ovpi_source_date_epoch = 0;
  unsigned char id[16] = {0};
  pdf_open_document("out.pdf", "bench", id, id, bench_settings());
  pdf_rect box = {0, 0, 612, 792};
  pdf_doc_set_mediabox(0, &box);
  for (int p = 1; p <= kPages; p++) {
    pdf_doc_begin_page(1.0, 72.0, 720.0);
    for (int r = 0; r < 20; r++)
      pdf_dev_set_rule(0, -r * 12 * 65782, 300 * 65782, 6 * 65782);
    load_options o = {p, 0, nullptr};
    int xobj = pdf_ximage_load_image(nullptr, "figure.pdf", o);
    transform_info ti;
    transform_info_clear(&ti);
    pdf_dev_put_image(xobj, &ti, 100.0, -500.0, nullptr);
    pdf_doc_end_page();
  }
  pdf_close_document();
}

void BM_pdf_page_on_every_page_200_pages(benchmark::State &state) {
  std::vector<PdfPageSpec> figure_pages;
  for (int p = 0; p < kPages; p++) {
    std::string content;
    for (int i = 0; i < 30; i++)
      content += "0 0 1 rg " + std::to_string(i * 5) + " " + std::to_string(p % 50) + " 4 4 re f\n";
    figure_pages.push_back({content});
  }
  auto figure = std::make_shared<const Bytes>(make_pdf(figure_pages));
  for (auto _ : state) {
    MemoryHooks hooks;
    hooks.memory.files["figure.pdf"] = figure;
    std::string error;
    if (!run_engine(hooks, include_every_page, nullptr, &error))
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(hooks.memory.outputs.size());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(kPages) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pdf_page_on_every_page_200_pages)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
