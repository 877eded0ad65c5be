// Native fonts of XDV files become Type0 fonts over subset CID fonts with a
// ToUnicode CMap: Latin Modern (CFF outlines) as CIDFontType0C, DejaVu Sans
// (TrueType outlines) as CIDFontType2. Checked with pdffonts, pdftotext and
// qpdf on the converted PDF.
#include <gtest/gtest.h>

#include "fonts_native_harness.hpp"

namespace {

using fonttest::GlyphIds;
using xdvtest::Bytes;
using xdvtest::XdvBuilder;

struct NativeCase {
  const char *file;
  const char *pdffonts_type; // the type column of pdffonts
  const char *ligature;      // glyph name of the fi ligature, or none
};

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
  std::vector<uint16_t> line = ids.of(U"Caf\u00e9 na\u00efve \u00c5ngstr\u00f6m ");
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
  EXPECT_NE(check.text.find("Caf\u00e9 na\u00efve \u00c5ngstr\u00f6m"), std::string::npos)
      << check.text;
  if (c.ligature) {
    EXPECT_NE(check.text.find("final"), std::string::npos) << check.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Fonts, NativeFontEmbedding,
                         ::testing::Values(NativeCase{"lmroman10-regular.otf", "CID Type 0C",
                                                      "f_i"},
                                           NativeCase{"DejaVuSans.ttf", "CID TrueType", "fi"}),
                         [](const ::testing::TestParamInfo<NativeCase> &info) {
                           std::string n = info.param.file;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

} // namespace
