// Native fonts of XDV files become Type0 fonts over subset CID fonts with a
// ToUnicode CMap: Latin Modern (CFF outlines) as CIDFontType0C, DejaVu Sans
// (TrueType outlines) as CIDFontType2, and FandolSong (CID-keyed CFF outlines
// of the Adobe-GB1 collection, whose CIDs a reader maps only with CMap data of
// its own) as CIDFontType0C too. Checked with pdffonts, pdftotext and qpdf on
// the converted PDF.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fonts_native_harness.hpp"
#include "orvanite/text.hpp"
#include "src/vdd_utils.h"

namespace {

using fonttest::GlyphIds;
using xdvtest::Bytes;
using xdvtest::XdvBuilder;

struct NativeCase {
  const char *file;
  const char *pdffonts_type; // the type column of pdffonts
  const char32_t *text;      // set glyph by glyph from the font's cmap
  const char *ligature;      // glyph name of the fi ligature, or none
};

const char32_t kLatin[] = U"Caf\u00e9 na\u00efve \u00c5ngstr\u00f6m";

std::string utf8(const std::u32string &text) {
  std::string out;
  for (char32_t c : text)
    orvanite::append_utf8(out, c);
  return out;
}

// One page of `file` with one line of these glyphs.
Bytes glyph_line_page(const char *file, const GlyphIds &ids, const std::vector<uint16_t> &gids) {
  XdvBuilder x;
  x.define_native_font(1, file);
  x.bop().inline_font_defs().fnt(1).down(20 * xdvtest::kPt);
  fonttest::add_glyph_line(x, ids, gids);
  x.eop();
  return x.finish();
}

class NativeFontEmbedding : public ::testing::TestWithParam<NativeCase> {};

TEST_P(NativeFontEmbedding, embeds_subset_with_tounicode) {
  const NativeCase &c = GetParam();
  Bytes font = fonttest::load_font(c.file);
  if (font.empty())
    GTEST_SKIP() << c.file << " not found";
  GlyphIds ids(font);
  XdvBuilder x;
  x.define_native_font(1, c.file);
  x.bop().inline_font_defs().fnt(1).down(20 * xdvtest::kPt);
  std::u32string text = c.text;
  std::vector<uint16_t> line = ids.of(text + U" ");
  for (uint16_t g : line)
    ASSERT_NE(g, 0) << c.file << " lacks a character of the text";
  if (c.ligature) {
    uint16_t fi = ids.named(c.ligature);
    ASSERT_NE(fi, 0) << c.ligature;
    line.push_back(fi);
    for (uint16_t g : ids.of(U"nal"))
      line.push_back(g);
  }
  fonttest::add_glyph_line(x, ids, line);
  x.eop();
  xdvtest::ConvertOptions options;
  options.files[c.file] = font;
  auto r = xdvtest::convert(x.finish(), options);
  ASSERT_TRUE(r.ok) << r.error;
  auto check = fonttest::check_pdf(r.pdf);
  EXPECT_EQ(check.qpdf_status, 0) << check.qpdf;
  EXPECT_NE(check.fonts.find(c.pdffonts_type), std::string::npos) << check.fonts;
  // emb, sub and uni all "yes"
  EXPECT_NE(check.fonts.find("Identity-H       yes yes yes"), std::string::npos) << check.fonts;
  EXPECT_NE(check.text.find(utf8(text)), std::string::npos) << check.text;
  if (c.ligature) {
    EXPECT_NE(check.text.find("final"), std::string::npos) << check.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Fonts, NativeFontEmbedding,
                         ::testing::Values(
                             NativeCase{"lmroman10-regular.otf", "CID Type 0C", kLatin, "f_i"},
                             NativeCase{"DejaVuSans.ttf", "CID TrueType", kLatin, "fi"},
                             NativeCase{"FandolSong-Regular.otf", "CID Type 0C",
                                        U"\u4e2d\u6587\u53ef\u4ee5\u641c\u7d22\u3002", nullptr}),
                         [](const ::testing::TestParamInfo<NativeCase> &info) {
                           std::string n = info.param.file;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

// Outline points of each glyph of a TrueType font (0 for a glyph without
// an outline or beyond the font's glyph count).
std::vector<int> outline_points(const std::string &font, const std::vector<uint16_t> &gids) {
  std::vector<int> points;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  FT_Init_FreeType(&lib);
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte *>(font.data()),
                         static_cast<FT_Long>(font.size()), 0, &face) == 0) {
    for (uint16_t g : gids)
      points.push_back(FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE) == 0 ? face->glyph->outline.n_points
                                                                     : 0);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return points;
}

// The TrueType subset of a converted PDF with one embedded font, read back
// with qpdf.
std::string embedded_truetype(const Bytes &pdf) {
  xdvtest::TempDir dir;
  auto in = dir.write("in.pdf", pdf).string();
  auto qdf = (dir / "qdf.pdf").string();
  xdvtest::run_command("qpdf --qdf --object-streams=disable '" + in + "' '" + qdf + "'");
  std::ifstream f(qdf, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto at = text.find("/FontFile2 ");
  if (at == std::string::npos)
    return {};
  std::string object = text.substr(at + 11, text.find(' ', at + 11) - (at + 11));
  auto font = (dir / "font.ttf").string();
  xdvtest::run_command("qpdf --show-object=" + object + " --filtered-stream-data '" + qdf + "' > '" +
                       font + "'");
  std::ifstream ff(font, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(ff)), std::istreambuf_iterator<char>());
}

// A TrueType subset keeps the outline of every glyph a page draws, also
// those that share the byte of the used-glyph map holding the last one
// (the map keeps eight glyph ids a byte, the lowest in the top bit).
TEST(NativeFontEmbedding, a_truetype_subset_keeps_every_drawn_glyph) {
  const char *file = "DejaVuSans.ttf";
  Bytes font = fonttest::load_font(file);
  if (font.empty())
    GTEST_SKIP() << file << " not found";
  GlyphIds ids(font);
  const std::string original(font.begin(), font.end());
  const struct {
    const char *what;
    std::vector<uint16_t> gids;
  } cases[] = {
      {"the last byte's lowest glyph and a higher one", {36, 88, 90}},
      {"every glyph of the last byte", {88, 89, 90, 91, 92, 93, 94, 95}},
      {"the last byte's highest glyph alone", {40, 95}},
      {"one glyph", {90}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> expected = outline_points(original, c.gids);
    for (int n : expected)
      ASSERT_GT(n, 0) << "every glyph of the case has an outline";
    xdvtest::ConvertOptions options;
    options.files[file] = font;
    auto r = xdvtest::convert(glyph_line_page(file, ids, c.gids), options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(outline_points(embedded_truetype(r.pdf), c.gids), expected);
  }
}

// The copies of a resident converter share compressed streams and
// ToUnicode maps: converting while they are kept, and again from them,
// gives the bytes of a conversion without them, and the second time finds
// every one of them.
TEST(NativeFontEmbedding, shared_results_convert_like_fresh_ones) {
  const char *file = "lmroman10-regular.otf";
  Bytes font = fonttest::load_font(file);
  if (font.empty())
    GTEST_SKIP() << file << " not found";
  GlyphIds ids(font);
  Bytes xdv = glyph_line_page(file, ids, ids.of(U"Shared na\u00efve results"));
  xdvtest::ConvertOptions options;
  options.files[file] = font;
  auto fresh = xdvtest::convert(xdv, options);
  ASSERT_TRUE(fresh.ok) << fresh.error;
  ASSERT_EQ(vdd_share_results(1 << 20), 0);
  auto first = xdvtest::convert(xdv, options);
  size_t kept = vdd_shared_results_used();
  auto again = xdvtest::convert(xdv, options);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(vdd_shared_results_used(), kept);
  EXPECT_EQ(first.pdf, fresh.pdf);
  EXPECT_EQ(again.pdf, fresh.pdf);
}

} // namespace
