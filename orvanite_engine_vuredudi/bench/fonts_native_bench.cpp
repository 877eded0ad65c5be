// Pages per second of whole conversions of a 50-page XDV document set in
// Latin Modern OpenType (four faces, 40 lines of glyph runs per page): every
// font is embedded as a subset CIDFontType0C with a ToUnicode CMap. The
// share of the time spent subsetting is read from a profile of this
// benchmark (perf), not measured here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pdfdoc_harness.hpp"
#include "xdv_builder.hpp"

using namespace xdvtest;

namespace {

constexpr int kPages = 50;
const char *const kFonts[] = {"lmroman10-regular.otf", "lmroman10-bold.otf", "lmroman10-italic.otf",
                              "lmsans10-regular.otf"};

Bytes load(const char *name) {
  std::filesystem::path dir;
  if (const char *td = std::getenv("ORVANITE_TEXDATA"))
    dir = td;
  else if (const char *home = std::getenv("HOME"))
    dir = std::filesystem::path(home) / ".cache/orvanite-texdata/texdata";
  std::ifstream in(dir / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Words of glyph ids from the Latin letters' range of the fonts, mostly in
// the regular face with a word in another face now and then.
Bytes document() {
  XdvBuilder b;
  for (int f = 0; f < 4; f++)
    b.define_native_font(static_cast<uint8_t>(f + 1), kFonts[f]);
  for (int p = 0; p < kPages; p++) {
    b.bop();
    if (p == 0)
      b.inline_font_defs();
    for (int line = 0; line < 40; line++) {
      b.push().down(static_cast<int32_t>((line + 1) * 12 * kBpInSp));
      for (int word = 0; word < 10; word++) {
        int face = (word + line + p) % 7 == 0 ? 1 + (word + p) % 3 : 0;
        b.fnt(static_cast<uint8_t>(face + 1));
        std::vector<int32_t> xs;
        std::vector<uint16_t> gids;
        int len = 3 + (word * 5 + line + p) % 6;
        for (int k = 0; k < len; k++) {
          xs.push_back(static_cast<int32_t>(k * 5 * kBpInSp));
          gids.push_back(static_cast<uint16_t>(30 + (word * 7 + k * 13 + line * 3 + p) % 90));
        }
        b.glyphs(static_cast<int32_t>(len * 5 * kBpInSp), xs, gids);
        b.right(static_cast<int32_t>(len * 5 * kBpInSp + 4 * kBpInSp));
      }
      b.pop();
    }
    b.eop();
  }
  return b.finish();
}

void BM_latin_modern_50_pages(benchmark::State &state) {
  ConvertOptions options;
  for (const char *f : kFonts) {
    options.files[f] = load(f);
    if (options.files[f].empty()) {
      state.SkipWithError("Latin Modern OpenType fonts not found");
      return;
    }
  }
  Bytes xdv = document();
  for (auto _ : state) {
    auto c = convert(xdv, options);
    if (!c.ok)
      state.SkipWithError(c.error.c_str());
    benchmark::DoNotOptimize(c.pdf.data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(kPages) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_latin_modern_50_pages)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
