// Native-font documents for the font embedding tests: real OpenType and
// TrueType fonts from the texdata directory (or the system's fonts), glyph
// ids looked up with FreeType, XDV pages of glyph runs, and the PDF checked
// with the poppler tools and qpdf.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdfdoc_harness.hpp"
#include "xdv_builder.hpp"

namespace fonttest {

using xdvtest::Bytes;

// The font file's bytes, or empty when it is nowhere to be found.
inline Bytes load_font(const std::string &name) {
  std::vector<std::filesystem::path> dirs;
  if (const char *td = std::getenv("ORVANITE_TEXDATA"))
    dirs.emplace_back(td);
  if (const char *home = std::getenv("HOME"))
    dirs.emplace_back(std::filesystem::path(home) / ".cache/orvanite-texdata/texdata");
  dirs.emplace_back("/usr/share/fonts/truetype/dejavu");
  for (const auto &d : dirs) {
    std::ifstream in(d / name, std::ios::binary);
    if (in)
      return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return {};
}

// Glyph ids of a font, by character or by glyph name.
class GlyphIds {
public:
  explicit GlyphIds(const Bytes &font) {
    FT_Init_FreeType(&lib_);
    FT_New_Memory_Face(lib_, font.data(), static_cast<FT_Long>(font.size()), 0, &face_);
  }
  ~GlyphIds() {
    if (face_)
      FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  GlyphIds(const GlyphIds &) = delete;
  GlyphIds &operator=(const GlyphIds &) = delete;
  uint16_t of(char32_t c) const { return static_cast<uint16_t>(FT_Get_Char_Index(face_, c)); }
  uint16_t named(const char *name) const {
    return static_cast<uint16_t>(FT_Get_Name_Index(face_, const_cast<char *>(name)));
  }
  int advance(uint16_t gid) const {
    FT_Load_Glyph(face_, gid, FT_LOAD_NO_SCALE);
    return static_cast<int>(face_->glyph->metrics.horiAdvance);
  }
  int units_per_em() const { return face_->units_per_EM; }
  std::vector<uint16_t> of(const std::u32string &text) const {
    std::vector<uint16_t> g;
    for (char32_t c : text)
      g.push_back(of(c));
    return g;
  }

private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// A line of glyphs at 10pt with FreeType's advances.
inline void add_glyph_line(xdvtest::XdvBuilder &x, const GlyphIds &ids,
                           const std::vector<uint16_t> &gids) {
  std::vector<int32_t> xs;
  int32_t pos = 0;
  for (uint16_t g : gids) {
    xs.push_back(pos);
    pos += static_cast<int32_t>(10.0 * xdvtest::kPt * ids.advance(g) / ids.units_per_em());
  }
  x.glyphs(pos, xs, gids);
}

struct PdfCheck {
  std::string fonts; // pdffonts
  std::string text;  // pdftotext
  int qpdf_status = -1;
  std::string qpdf;
};

inline PdfCheck check_pdf(const Bytes &pdf) {
  xdvtest::TempDir dir;
  auto path = dir.write("out.pdf", pdf).string();
  if (const char *keep = std::getenv("FONTTEST_KEEP_PDF"))
    std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
  PdfCheck c;
  c.fonts = xdvtest::run_command("pdffonts '" + path + "'").out;
  c.text = xdvtest::run_command("pdftotext -enc UTF-8 '" + path + "' -").out;
  auto q = xdvtest::run_command("qpdf --check '" + path + "'");
  c.qpdf_status = q.status;
  c.qpdf = q.out;
  return c;
}

} // namespace fonttest
