// Pages per second of a whole conversion whose pages carry what hyperref,
// xcolor and graphicx write: a 200-page XDV file in which every page has
// 40 lines of rules, a link around every fourth line (bann/eann), a colour
// push/pop around every other line, an outline entry and a destination,
// and one PNG figure (a distinct 64 x 48 RGBA image per page).
#include <benchmark/benchmark.h>

#include <string>

#include "pdfdoc_harness.hpp"
#include "png_builder.hpp"
#include "xdv_builder.hpp"

using namespace xdvtest;

namespace {

constexpr int kPages = 200;

int32_t bp(double v) { return static_cast<int32_t>(v * kBpInSp); }

Bytes specials_xdv() {
  XdvBuilder b;
  for (int p = 0; p < kPages; p++) {
    b.bop();
    std::string n = std::to_string(p + 1);
    b.special("pdf:out 1 << /Title (Page " + n + ") /Dest [@thispage /Fit] >>");
    b.special("pdf:dest (page." + n + ") [@thispage /XYZ @xpos @ypos null]");
    for (int line = 0; line < 40; line++) {
      b.push().down(bp((line + 1) * 12));
      if (line % 2 == 0)
        b.special(line % 4 == 0 ? "color push rgb 0.8 0.1 0.1" : "color push cmyk 0 0 1 0.2");
      if (line % 4 == 1)
        b.special("pdf:bann << /Type /Annot /Subtype /Link /Border [0 0 0] /A << /S /URI /URI "
                  "(https://example.org/" +
                  n + "/" + std::to_string(line) + ") >> >>");
      for (int word = 0; word < 12; word++) {
        int32_t width = bp(8 + (word * 7 + line * 3 + p) % 25);
        b.set_rule(bp(6), width).right(bp(4));
      }
      if (line % 4 == 1)
        b.special("pdf:eann");
      if (line % 2 == 0)
        b.special("color pop");
      b.pop();
    }
    b.push().down(bp(600)).right(bp(300));
    b.special("pdf:image width 128bp (fig" + n + ".png)");
    b.pop();
    b.eop();
  }
  return b.finish();
}

void BM_specials_200_pages(benchmark::State &state) {
  ConvertOptions options;
  for (int p = 0; p < kPages; p++) {
    spctest::PngSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    for (uint32_t y = 0; y < spec.height; y++) {
      spctest::Bytes row(spec.width * 4);
      for (size_t i = 0; i < row.size(); i++)
        row[i] = (uint8_t)(y * 5 + i * 3 + p);
      spec.rows.push_back(row);
    }
    options.files["fig" + std::to_string(p + 1) + ".png"] = spctest::make_png(spec);
  }
  Bytes xdv = specials_xdv();
  for (auto _ : state) {
    auto c = convert(xdv, options);
    if (!c.ok)
      state.SkipWithError(c.error.c_str());
    benchmark::DoNotOptimize(c.pdf.data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(kPages) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_specials_200_pages)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
