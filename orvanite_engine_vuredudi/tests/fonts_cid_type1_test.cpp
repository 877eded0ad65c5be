// Type 1 fonts mapped with the encoding "unicode": the TeX font's codes are
// read as Unicode, a CMap built from the glyph names takes them to glyph
// indices, and the font is embedded as a subset CIDFontType0C under a Type0
// font. Real Computer Modern and Latin Modern fonts check the whole road with
// qpdf, pdffonts and pdftotext; a small font built here checks the values
// worked out from its glyphs, and damaged fonts must end in the converter's
// error.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "fonts_harness.hpp"

#if defined(ORVANITE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

using namespace fonttest;

namespace {

// For conversions meant to end in the converter's error: what the aborted
// frames held is unreachable afterwards by the nature of the abort path.
xdvtest::Conversion convert_aborting(const Bytes &xdv, const xdvtest::ConvertOptions &o) {
#if defined(ORVANITE_LSAN)
  __lsan_disable();
#endif
  auto c = xdvtest::convert(xdv, o);
#if defined(ORVANITE_LSAN)
  __lsan_enable();
#endif
  return c;
}

bool has_warning(const xdvtest::Conversion &c, const std::string &text) {
  for (const auto &w : c.warnings) {
    if (w.find(text) != std::string::npos)
      return true;
  }
  return false;
}

xdvtest::ConvertOptions unicode_options(const std::string &map,
                                        const std::vector<std::string> &files) {
  auto o = options_with_fonts({});
  o.files["pdftex.map"] = Bytes(map.begin(), map.end());
  for (const auto &f : files)
    o.files[f] = texdata_file(f);
  return o;
}

struct RealFontCase {
  const char *tfm; // TeX font, with its metrics from the texdata directory
  const char *pfb;
  const char *text;     // codes of the TeX font, which are also Unicode here
  const char *expected; // what pdftotext reads back, UTF-8
  const char *basefont;
};

class Type1AsCidFont : public ::testing::TestWithParam<RealFontCase> {};

TEST_P(Type1AsCidFont, is_embedded_as_subset_cid_type0c_with_readable_text) {
  const RealFontCase &k = GetParam();
  if (!have_texdata({std::string(k.tfm) + ".tfm", std::string(k.pfb) + ".pfb", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  if (!have_tool("qpdf") || !have_tool("pdffonts") || !have_tool("pdftotext"))
    GTEST_SKIP() << "qpdf and poppler-utils are needed";
  // A second TeX font on the same file shares the CID font and its CMap.
  std::string map =
      std::string(k.tfm) + " unicode " + k.pfb + "\n" + "again unicode " + k.pfb + "\n";
  auto o = unicode_options(map, {std::string(k.tfm) + ".tfm", std::string(k.pfb) + ".pfb"});
  o.files["again.tfm"] = o.files[std::string(k.tfm) + ".tfm"];
  auto c = xdvtest::convert(text_document({{k.tfm, k.text}, {"again", "Again"}}), o);
  ASSERT_TRUE(c.ok) << c.error;
  // Names repeated across the glyph lists, or several names of one
  // character, do not each redefine the code.
  EXPECT_FALSE(has_warning(c, "redefine"));
  xdvtest::TempDir dir;
  auto check = tool_on("qpdf", c.pdf, dir.path(), "--check");
  EXPECT_EQ(check.status, 0) << check.out;
  auto fonts = tool_on("pdffonts", c.pdf, dir.path());
  std::regex row(std::string("[A-Z]{6}\\+") + k.basefont +
                 "-Identity-H +CID Type 0C +Identity-H +yes +yes +yes");
  EXPECT_TRUE(std::regex_search(fonts.out, row)) << fonts.out;
  // One CID font for both TeX fonts: the header, the rule and one row.
  EXPECT_EQ(std::count(fonts.out.begin(), fonts.out.end(), '\n'), 3) << fonts.out;
  auto text = tool_on("pdftotext", c.pdf, dir.path(), "-enc UTF-8");
  EXPECT_NE(text.out.find(k.expected), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Again"), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, Type1AsCidFont,
    ::testing::Values(RealFontCase{"cmr10", "cmr10", "Hello world", "Hello world", "CMR10"},
                      // T1-encoded metrics: codes 0xE9 and 0xF6 are e acute and
                      // o dieresis, as in Unicode.
                      RealFontCase{"ec-lmr10", "lmr10", "Caf\xe9 Sch\xf6n",
                                   "Caf\xc3\xa9 Sch\xc3\xb6n", "LMRoman10-Regular"}),
    [](const ::testing::TestParamInfo<RealFontCase> &info) { return std::string(info.param.pfb); });

// A converter forked into many copies keeps the parses of these fonts too:
// converting with them, while they are made and then from them, gives the
// bytes of a conversion without them.
TEST(fonts_cid_type1, kept_parses_convert_like_fresh_ones) {
  if (!have_texdata({"cmr10.tfm", "cmr10.pfb", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto o = unicode_options("cmr10 unicode cmr10\n", {"cmr10.tfm", "cmr10.pfb"});
  auto xdv = text_document({{"cmr10", "Kept parses"}});
  expect_kept_parses_convert_alike(xdv, o);
}

// ---------------------------------------------------------------- small font

// Type 1 charstring numbers and operators.
void cs_num(std::string &cs, int v) {
  if (v >= -107 && v <= 107) {
    cs += static_cast<char>(v + 139);
  } else if (v >= 108 && v <= 1131) {
    cs += static_cast<char>((v - 108) / 256 + 247);
    cs += static_cast<char>((v - 108) % 256);
  } else if (v <= -108 && v >= -1131) {
    cs += static_cast<char>((-v - 108) / 256 + 251);
    cs += static_cast<char>((-v - 108) % 256);
  } else {
    cs += static_cast<char>(255);
    for (int i = 3; i >= 0; i--)
      cs += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  }
}

// A box glyph of the given advance and height; height 0 gives no outline.
std::string box_glyph(int width, int height) {
  std::string cs;
  cs_num(cs, 0);
  cs_num(cs, width);
  cs += '\x0d'; // hsbw
  if (height > 0) {
    cs_num(cs, 50), cs_num(cs, 0), cs += '\x15';          // rmoveto
    cs_num(cs, width - 100), cs_num(cs, 0), cs += '\x05'; // rlineto
    cs_num(cs, 0), cs_num(cs, height), cs += '\x05';
    cs_num(cs, 100 - width), cs_num(cs, 0), cs += '\x05';
    cs += '\x09'; // closepath
  }
  cs += '\x0e'; // endchar
  return cs;
}

// An accented glyph built from A with B on top (StandardEncoding codes).
std::string seac_glyph() {
  std::string cs;
  cs_num(cs, 0), cs_num(cs, 500), cs += '\x0d';
  for (int v : {0, 0, 0, 65, 66})
    cs_num(cs, v);
  cs += "\x0c\x06"; // seac
  return cs;
}

void pfb_segment(Bytes &out, int type, const std::string &data) {
  out.push_back(128);
  out.push_back(static_cast<uint8_t>(type));
  for (int i = 0; i < 4; i++)
    out.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
}

using Glyphs = std::vector<std::pair<std::string, std::string>>;

// "TestSans-Regular" with the given glyphs (name, charstring). Charstrings
// are left unencrypted (lenIV -1).
Bytes type1_font(const Glyphs &glyphs) {
  std::string clear =
      "%!PS-AdobeFont-1.0: TestSans-Regular 001\n"
      "12 dict begin\n/FontType 1 def\n/FontName /TestSans-Regular def\n/PaintType 0 def\n"
      "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/Encoding StandardEncoding def\n"
      "/FontBBox {-50 -200 800 900} readonly def\ncurrentdict end\ncurrentfile eexec\n";
  std::string plain(4, '\0');
  plain += "dup /Private 8 dict dup begin\n/lenIV -1 def\n/StdVW [77] def\n"
           "/CharStrings " +
           std::to_string(glyphs.size()) + " dict dup begin\n";
  for (const auto &g : glyphs)
    plain += "/" + g.first + " " + std::to_string(g.second.size()) + " RD " + g.second + " ND\n";
  plain += "end\nend\nmark currentfile closefile\n";
  std::string cipher(plain.size(), '\0');
  unsigned short r = 55665;
  for (size_t i = 0; i < plain.size(); i++) {
    uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ (r >> 8));
    cipher[i] = static_cast<char>(c);
    r = static_cast<unsigned short>((c + r) * 52845u + 22719u);
  }
  Bytes out;
  pfb_segment(out, 1, clear);
  pfb_segment(out, 2, cipher);
  out.push_back(128);
  out.push_back(3);
  return out;
}

// .notdef, A and B 500 wide, D 600 wide, the accented E, and Pi, the only
// glyph of the capital-height list, 650 high. No space glyph. The
// charstring of A may be replaced.
Bytes small_type1_font(const std::string &a_charstring = box_glyph(500, 700)) {
  return type1_font({{".notdef", box_glyph(500, 0)},
                     {"A", a_charstring},
                     {"B", box_glyph(500, 700)},
                     {"D", box_glyph(600, 700)},
                     {"E", seac_glyph()},
                     {"Pi", box_glyph(700, 650)}});
}

xdvtest::ConvertOptions small_font_options(const std::string &map_line) {
  auto o = unicode_options(map_line + "\n", {});
  o.files["testsans.pfb"] = small_type1_font();
  o.files["tstsans.tfm"] = texdata_file("cmr10.tfm");
  o.compress = false;
  return o;
}

} // namespace

TEST(fonts_cid_type1, descriptor_and_widths_come_from_the_glyphs) {
  if (!have_texdata({"cmr10.tfm", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto c = xdvtest::convert(text_document({{"tstsans", "ABD"}}),
                            small_font_options("tstsans unicode testsans"));
  ASSERT_TRUE(c.ok) << c.error;
  std::string pdf(c.pdf.begin(), c.pdf.end());
  // Pi stands in for the missing H and P; nothing stands in for the
  // ascender and descender glyphs, so the FontBBox gives them.
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/CapHeight 650\\b")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/Ascent 900\\b")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/Descent -200\\b")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/StemV 77\\b")));
  // Symbolic, and no Serif bit for a name with "Sans".
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/Flags 4\\b")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/FontBBox ?\\[ ?-50 -200 800 900 ?\\]"))) << pdf;
  // .notdef, A and B are 500 wide, D (glyph index 3) 600.
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/DW 500\\b")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("\\[ ?3 3 600 ?\\]")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/CIDSet \\d+ 0 R")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/FontFile3 \\d+ 0 R")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/Subtype ?/CIDFontType0C")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/BaseFont ?/[A-Z]{6}\\+TestSans-Regular")));
  EXPECT_TRUE(std::regex_search(
      pdf, std::regex("/Registry ?\\(Adobe\\) ?/Ordering ?\\(Identity\\) ?/Supplement 0")));
  if (have_tool("qpdf") && have_tool("pdftotext")) {
    xdvtest::TempDir dir;
    EXPECT_EQ(tool_on("qpdf", c.pdf, dir.path(), "--check").status, 0);
    EXPECT_NE(tool_on("pdftotext", c.pdf, dir.path()).out.find("ABD"), std::string::npos);
  }
}

TEST(fonts_cid_type1, style_option_is_dropped_with_a_warning) {
  if (!have_texdata({"cmr10.tfm", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto c = xdvtest::convert(text_document({{"tstsans", "AB"}}),
                            small_font_options("tstsans unicode testsans,Bold"));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(has_warning(c, ",Bold, ,Italic, ... not supported for this type of font..."));
  std::string pdf(c.pdf.begin(), c.pdf.end());
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/BaseFont ?/[A-Z]{6}\\+TestSans-Regular\\s*/")));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/FontFile3 \\d+ 0 R")));
}

TEST(fonts_cid_type1, vertical_text_embeds_the_glyphs_it_shows) {
  if (!have_texdata({"cmr10.tfm", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto c = xdvtest::convert(text_document({{"tstsans", "AB"}}),
                            small_font_options("tstsans unicode testsans -w 1"));
  ASSERT_TRUE(c.ok) << c.error;
  std::string pdf(c.pdf.begin(), c.pdf.end());
  EXPECT_TRUE(std::regex_search(pdf, std::regex("/Encoding ?/Identity-V")));
  // The CIDSet holds .notdef, A and B: bits 7, 6 and 5 of its one byte.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/CIDSet (\\d+) 0 R")));
  std::smatch s;
  ASSERT_TRUE(std::regex_search(
      pdf, s, std::regex("\n" + m[1].str() + " 0 obj\\s*<<[^>]*>>\\s*stream\\r?\\n")));
  size_t at = static_cast<size_t>(s.position(0) + s.length(0));
  ASSERT_LT(at, pdf.size());
  EXPECT_EQ(static_cast<unsigned char>(pdf[at]), 0xE0);
}

TEST(fonts_cid_type1, font_without_unicode_glyph_names_gets_no_unicode_cmap) {
  if (!have_texdata({"cmr10.tfm", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto o = small_font_options("tstsans unicode testsans");
  o.files["testsans.pfb"] = type1_font({{".notdef", box_glyph(500, 0)},
                                        {"zzfoo", box_glyph(500, 700)},
                                        {"A.sc", box_glyph(500, 500)}});
  auto c = convert_aborting(text_document({{"tstsans", "A"}}), o);
  // No CMap and no encoding file "unicode": the TeX font has no PDF font.
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(has_warning(c, "Glyph \"zzfoo\" inaccessible (no Unicode mapping)"));
  EXPECT_TRUE(has_warning(c, "Failed to create Unicode charmap for font \"testsans\"."));
  EXPECT_TRUE(has_warning(c, "Could not read encoding file: unicode"));
}

TEST(fonts_cid_type1, accented_seac_glyph_stops_the_conversion) {
  if (!have_texdata({"cmr10.tfm", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  auto c = convert_aborting(text_document({{"tstsans", "AE"}}),
                            small_font_options("tstsans unicode testsans"));
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(has_warning(c, "The \"seac\" command for an accented character found: testsans"));
}

TEST(fonts_cid_type1, damaged_fonts_end_in_the_converters_error) {
  if (!have_texdata({"cmr10.tfm", "cmr10.pfb", "glyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  Bytes real = texdata_file("cmr10.pfb");
  Bytes small = small_type1_font();
  struct Case {
    const char *what;
    Bytes font;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"cut inside the encrypted part", Bytes(real.begin(), real.begin() + real.size() / 2)});
  cases.push_back({"cut inside the cleartext part", Bytes(real.begin(), real.begin() + 200)});
  Bytes count = small;
  // The segment header promises more bytes than the file has.
  size_t second = 6 + (count[2] | count[3] << 8);
  count[second + 4] = 0x7f;
  cases.push_back({"binary segment longer than the file", count});
  Bytes cut_cs = small;
  cut_cs.resize(cut_cs.size() - 60);
  uint32_t len = static_cast<uint32_t>(cut_cs.size() - second - 6);
  for (int i = 0; i < 4; i++)
    cut_cs[second + 2 + i] = static_cast<uint8_t>(len >> (8 * i));
  cases.push_back({"charstrings cut short", cut_cs});
  // A used glyph that calls subroutine 0 of a font without subroutines.
  cases.push_back({"call of a missing subroutine",
                   small_type1_font(std::string("\x8b\x8b\x0d\x8b\x0a\x0e", 6))});
  for (const auto &k : cases) {
    auto o = small_font_options("tstsans unicode testsans");
    o.files["testsans.pfb"] = k.font;
    auto c = convert_aborting(text_document({{"tstsans", "AB"}}), o);
    EXPECT_FALSE(c.ok) << k.what;
    EXPECT_FALSE(c.error.empty()) << k.what;
  }
}
