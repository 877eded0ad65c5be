// Type 1 fonts end to end: Computer Modern text in an XDV file becomes a PDF
// whose fonts are embedded and subset (as CFF programs), whose text reads
// back, and which qpdf accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "fonts_harness.hpp"

using namespace fonttest;

TEST(fonts_type1, computer_modern_text_is_embedded_subset_and_readable) {
  if (!have_texdata({"pdftex.map", "cmr10.pfb", "cmr10.tfm", "cmbx10.pfb", "cmbx10.tfm"}))
    GTEST_SKIP() << "TeX support data is needed";
  if (!have_tool("qpdf") || !have_tool("pdffonts") || !have_tool("pdftotext"))
    GTEST_SKIP() << "qpdf and poppler-utils are needed";
  // Code 12 of cmr10 is the fi ligature.
  auto xdv = text_document({{"cmr10", "Hello world"},
                            {"cmbx10", "Bold \x0c"
                                       "ne"}});
  auto c = xdvtest::convert(xdv, options_with_fonts({"cmr10", "cmbx10"}));
  ASSERT_TRUE(c.ok) << c.error;
  // The start-up map files of Japanese and Chinese fonts are optional: a
  // bundle without them converts without a word.
  for (const auto &w : c.warnings)
    ADD_FAILURE() << w;
  xdvtest::TempDir dir;
  auto check = tool_on("qpdf", c.pdf, dir.path(), "--check");
  EXPECT_EQ(check.status, 0) << check.out;
  auto fonts = tool_on("pdffonts", c.pdf, dir.path());
  EXPECT_TRUE(
      std::regex_search(fonts.out, std::regex("[A-Z]{6}\\+CMR10 +Type 1C +Builtin +yes +yes +yes")))
      << fonts.out;
  EXPECT_TRUE(std::regex_search(fonts.out,
                                std::regex("[A-Z]{6}\\+CMBX10 +Type 1C +Builtin +yes +yes +yes")))
      << fonts.out;
  auto text = tool_on("pdftotext", c.pdf, dir.path());
  if (const char *keep = std::getenv("FONTS_TEST_KEEP_PDF"))
    std::ofstream(keep, std::ios::binary)
        .write(reinterpret_cast<const char *>(c.pdf.data()), (std::streamsize)c.pdf.size());
  EXPECT_NE(text.out.find("Hello world"), std::string::npos) << text.out;
  // The ligature reads back as U+FB01 or as its letters.
  EXPECT_TRUE(text.out.find("Bold \xEF\xAC\x81ne") != std::string::npos ||
              text.out.find("Bold fine") != std::string::npos)
      << text.out;
}

TEST(fonts_type1c, opentype_cff_font_with_an_encoding_file_is_embedded_as_type1c) {
  if (!have_texdata({"lmroman10-regular.otf", "8r.enc", "cmr10.tfm"}))
    GTEST_SKIP() << "TeX support data is needed";
  if (!have_tool("qpdf") || !have_tool("pdffonts") || !have_tool("pdftotext"))
    GTEST_SKIP() << "qpdf and poppler-utils are needed";
  xdvtest::ConvertOptions o = options_with_fonts({});
  std::string map = "tstlm LMRoman10-Regular <8r.enc <lmroman10-regular.otf\n";
  o.files["pdftex.map"] = Bytes(map.begin(), map.end());
  o.files["lmroman10-regular.otf"] = texdata_file("lmroman10-regular.otf");
  o.files["8r.enc"] = texdata_file("8r.enc");
  o.files["tstlm.tfm"] = texdata_file("cmr10.tfm");
  auto c = xdvtest::convert(text_document({{"tstlm", "Hello Type"}}), o);
  ASSERT_TRUE(c.ok) << c.error;
  xdvtest::TempDir dir;
  auto check = tool_on("qpdf", c.pdf, dir.path(), "--check");
  EXPECT_EQ(check.status, 0) << check.out;
  auto fonts = tool_on("pdffonts", c.pdf, dir.path());
  EXPECT_TRUE(std::regex_search(
      fonts.out,
      std::regex("[A-Z]{6}\\+LMRoman10-Regular +Type 1C +(Custom|WinAnsi) +yes +yes +yes")))
      << fonts.out;
  auto text = tool_on("pdftotext", c.pdf, dir.path());
  EXPECT_NE(text.out.find("Hello Type"), std::string::npos) << text.out;
}

TEST(fonts_type1, output_and_subset_tags_are_the_same_in_every_run) {
  if (!have_texdata({"pdftex.map", "cmr10.pfb", "cmr10.tfm"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto xdv = text_document({{"cmr10", "Same bytes"}});
  auto o = options_with_fonts({"cmr10"});
  o.compress = false;
  auto a = xdvtest::convert(xdv, o);
  auto b = xdvtest::convert(xdv, o);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.pdf, b.pdf);
  std::string pdf(a.pdf.begin(), a.pdf.end());
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/BaseFont */[A-Z]{6}\\+CMR10")));
  o.deterministic_tags = true;
  auto d = xdvtest::convert(xdv, o);
  ASSERT_TRUE(d.ok) << d.error;
  std::string dpdf(d.pdf.begin(), d.pdf.end());
  EXPECT_NE(dpdf.find("/000001+CMR10"), std::string::npos);
}

// A converter forked into many copies keeps its Type 1 parses: converting
// with them, first while they are made and then from them, gives the bytes
// of a conversion without them, for a font with its own encoding (cmr10)
// and one re-encoded by the map (ec-lmr10).
TEST(fonts_type1, kept_parses_convert_like_fresh_ones) {
  if (!have_texdata(
          {"pdftex.map", "cmr10.pfb", "cmr10.tfm", "ec-lmr10.tfm", "lmr10.pfb", "lm-ec.enc"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto xdv = text_document({{"cmr10", "Hello world"}, {"ec-lmr10", "Kept \xe9t\xe9 fine"}});
  auto o = options_with_fonts({"cmr10"});
  for (const char *n : {"ec-lmr10.tfm", "lmr10.pfb", "lm-ec.enc"})
    o.files[n] = texdata_file(n);
  auto again = expect_kept_parses_convert_alike(xdv, o);
  if (have_tool("pdffonts")) {
    xdvtest::TempDir dir;
    auto fonts = tool_on("pdffonts", again.pdf, dir.path());
    EXPECT_NE(fonts.out.find("+CMR10"), std::string::npos) << fonts.out;
    EXPECT_NE(fonts.out.find("+LMRoman10-Regular"), std::string::npos) << fonts.out;
  }
}

TEST(fonts_type1, a_missing_glyph_and_a_base_font_are_reported_and_written) {
  if (!have_texdata({"pdftex.map", "cmr10.pfb", "cmr10.tfm", "ptmr8r.tfm", "pzdr.tfm"}))
    GTEST_SKIP() << "TeX support data is needed";
  if (!have_tool("qpdf") || !have_tool("pdffonts"))
    GTEST_SKIP() << "qpdf and poppler-utils are needed";
  // A base font named by the map, as a file or with no file at all, is
  // referred to by name, never embedded. An encoding whose code 65 names a
  // glyph cmr10 does not have.
  auto o = options_with_fonts({"cmr10"});
  std::string enc = "/TestEnc [";
  for (int code = 0; code < 256; code++)
    enc += code == 65 ? " /Missing" : code == 66 ? " /B" : " /.notdef";
  enc += " ] def\n";
  o.files["test.enc"] = Bytes(enc.begin(), enc.end());
  std::string map = "cmr10 CMR10 <test.enc <cmr10.pfb\nbasefont Times-Roman <Times-Roman\n"
                    "nofile ZapfDingbats\n";
  o.files["pdftex.map"] = Bytes(map.begin(), map.end());
  o.files["basefont.tfm"] = texdata_file("ptmr8r.tfm");
  o.files["nofile.tfm"] = texdata_file("pzdr.tfm");
  auto c = xdvtest::convert(
      text_document({{"cmr10", "AB"}, {"basefont", "Times"}, {"nofile", "ab"}}), o);
  ASSERT_TRUE(c.ok) << c.error;
  bool warned = false;
  for (const auto &w : c.warnings)
    warned = warned || w == "Glyph \"Missing\" missing in font \"CMR10\".";
  EXPECT_TRUE(warned);
  xdvtest::TempDir dir;
  auto check = tool_on("qpdf", c.pdf, dir.path(), "--check");
  EXPECT_EQ(check.status, 0) << check.out;
  auto fonts = tool_on("pdffonts", c.pdf, dir.path());
  EXPECT_TRUE(std::regex_search(fonts.out, std::regex("\nTimes-Roman +Type 1 +\\S+ +no +no")))
      << fonts.out;
  EXPECT_TRUE(std::regex_search(fonts.out, std::regex("\nZapfDingbats +Type 1 +\\S+ +no +no")))
      << fonts.out;
}
