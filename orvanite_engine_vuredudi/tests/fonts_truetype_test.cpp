// TrueType fonts as simple fonts: a TeX font mapped to DejaVu Sans, with no
// encoding (glyphs through the font's Mac Roman cmap) or with an encoding
// file (glyphs through their names), becomes a subset "FontFile2" program
// that qpdf accepts and whose text pdftotext reads back.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fonts_harness.hpp"

using namespace fonttest;

namespace {

struct TrueTypeCase {
  const char *name;
  const char *map;      // the map file's line for the TeX font "tstdv"
  const char *text;     // codes of the TeX font
  const char *expected; // what pdftotext reads back, UTF-8
};

class TrueTypeSimpleFont : public ::testing::TestWithParam<TrueTypeCase> {};

TEST_P(TrueTypeSimpleFont, is_embedded_as_subset_with_readable_text) {
  const TrueTypeCase &k = GetParam();
  if (!have_texdata({"DejaVuSans.ttf", "ec-lmr10.tfm", "8r.enc", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  if (!have_tool("qpdf") || !have_tool("pdffonts") || !have_tool("pdftotext"))
    GTEST_SKIP() << "qpdf and poppler-utils are needed";
  auto o = options_with_fonts({});
  std::string map = std::string(k.map) + "\n";
  o.files["pdftex.map"] = Bytes(map.begin(), map.end());
  o.files["DejaVuSans.ttf"] = texdata_file("DejaVuSans.ttf");
  o.files["8r.enc"] = texdata_file("8r.enc");
  // 256 codes, so that the upper half can be shown.
  o.files["tstdv.tfm"] = texdata_file("ec-lmr10.tfm");
  auto c = xdvtest::convert(text_document({{"tstdv", k.text}}), o);
  ASSERT_TRUE(c.ok) << c.error;
  xdvtest::TempDir dir;
  auto check = tool_on("qpdf", c.pdf, dir.path(), "--check");
  EXPECT_EQ(check.status, 0) << check.out;
  auto fonts = tool_on("pdffonts", c.pdf, dir.path());
  EXPECT_TRUE(
      std::regex_search(fonts.out, std::regex("[A-Z]{6}\\+DejaVuSans +TrueType +\\S+ +yes +yes")))
      << fonts.out;
  auto text = tool_on("pdftotext", c.pdf, dir.path(), "-enc UTF-8");
  EXPECT_NE(text.out.find(k.expected), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, TrueTypeSimpleFont,
    ::testing::Values(TrueTypeCase{"mac_roman_cmap", "tstdv DejaVuSans <DejaVuSans.ttf",
                                   "Hello world", "Hello world"},
                      // 8r names code 0xE9 eacute and 0xDF germandbls.
                      TrueTypeCase{"encoding_file", "tstdv DejaVuSans <8r.enc <DejaVuSans.ttf",
                                   "Caf\xe9 Stra\xdf"
                                   "e",
                                   "Caf\xc3\xa9 Stra\xc3\x9f"
                                   "e"}),
    [](const ::testing::TestParamInfo<TrueTypeCase> &info) {
      return std::string(info.param.name);
    });

} // namespace

TEST(fonts_truetype, widths_cover_the_used_codes_only) {
  if (!have_texdata({"DejaVuSans.ttf", "cmr10.tfm"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto o = options_with_fonts({});
  std::string map = "tstdv DejaVuSans <DejaVuSans.ttf\n";
  o.files["pdftex.map"] = Bytes(map.begin(), map.end());
  o.files["DejaVuSans.ttf"] = texdata_file("DejaVuSans.ttf");
  o.files["tstdv.tfm"] = texdata_file("cmr10.tfm");
  o.compress = false;
  auto c = xdvtest::convert(text_document({{"tstdv", "AB"}}), o);
  ASSERT_TRUE(c.ok) << c.error;
  std::string pdf(c.pdf.begin(), c.pdf.end());
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/FirstChar 65\\b")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/LastChar 66\\b")));
  // DejaVu Sans: A is 1401 and B 1405 units of 2048 wide, rounded to whole
  // thousandths of an em.
  EXPECT_TRUE(std::regex_search(pdf, std::regex("\\[ ?684 686 ?\\]")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/FontFile2 \\d+ 0 R")));
}
