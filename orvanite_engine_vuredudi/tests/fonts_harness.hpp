// Test support for font embedding: real TeX fonts, metrics, map files and
// glyph lists from the TeX support data directory (ORVANITE_TEXDATA), XDV
// pages that show text in them, and the PDF tools that read the result.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvanite/vuredudi.hpp"
#include "pdfdoc_harness.hpp"
#include "xdv_builder.hpp"

namespace fonttest {

using xdvtest::Bytes;

inline std::filesystem::path texdata_dir() {
  const char *dir = std::getenv("ORVANITE_TEXDATA");
  if (dir && *dir)
    return dir;
  const char *home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache/orvanite-texdata/texdata";
}

inline bool read_file(const std::filesystem::path &path, Bytes &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

inline Bytes texdata_file(const std::string &name) {
  Bytes b;
  read_file(texdata_dir() / name, b);
  return b;
}

inline bool have_texdata(const std::vector<std::string> &names) {
  for (const auto &n : names) {
    if (!std::filesystem::exists(texdata_dir() / n))
      return false;
  }
  return true;
}

inline bool have_tool(const char *name) {
  return xdvtest::run_command(std::string("command -v ") + name + " >/dev/null").status == 0;
}

// Conversion inputs: the map file, the glyph lists, and for each TeX font
// its TFM and Type 1 file, under the names the converter asks for.
inline xdvtest::ConvertOptions options_with_fonts(const std::vector<std::string> &fonts) {
  xdvtest::ConvertOptions o;
  for (const char *n : {"pdftex.map", "glyphlist.txt", "texglyphlist.txt", "pdfglyphlist.txt"})
    o.files[n] = texdata_file(n);
  for (const auto &f : fonts) {
    o.files[f + ".tfm"] = texdata_file(f + ".tfm");
    o.files[f + ".pfb"] = texdata_file(f + ".pfb");
  }
  return o;
}

// Converts with the converter's kept font parses on, twice (while they are
// made, then from them), and expects the bytes of a conversion with them
// off. Returns the second conversion.
inline xdvtest::Conversion expect_kept_parses_convert_alike(const Bytes &xdv,
                                                            const xdvtest::ConvertOptions &o) {
  auto fresh = xdvtest::convert(xdv, o);
  EXPECT_TRUE(fresh.ok) << fresh.error;
  zlf_vuredudi_keep_parsed_fonts(1);
  auto first = xdvtest::convert(xdv, o);
  auto again = xdvtest::convert(xdv, o);
  zlf_vuredudi_keep_parsed_fonts(0);
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(first.pdf, fresh.pdf);
  EXPECT_EQ(again.pdf, fresh.pdf);
  return again;
}

// Writes the PDF to a file in dir and runs a tool on it.
inline xdvtest::CommandResult tool_on(const std::string &tool, const Bytes &pdf,
                                      const std::filesystem::path &dir,
                                      const std::string &args = "") {
  auto path = dir / "out.pdf";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
  return xdvtest::run_command(tool + " " + args + " '" + path.string() + "'" +
                              (tool == "pdftotext" ? " -" : ""));
}

// A page that shows each string in one TeX font on its own line; a space
// in a string is a move to the right.
inline Bytes text_document(const std::vector<std::pair<std::string, std::string>> &lines) {
  xdvtest::XdvBuilder b;
  std::vector<std::string> fonts;
  for (const auto &l : lines) {
    if (std::find(fonts.begin(), fonts.end(), l.first) == fonts.end()) {
      fonts.push_back(l.first);
      b.define_tfm_font(static_cast<uint8_t>(fonts.size()), l.first);
    }
  }
  b.bop();
  int32_t y = 0;
  for (const auto &l : lines) {
    uint8_t n =
        static_cast<uint8_t>(std::find(fonts.begin(), fonts.end(), l.first) - fonts.begin() + 1);
    y += 14 * xdvtest::kPt;
    b.push().down(y).fnt(n);
    // TeX fonts have no space character: an interword space is a move.
    for (unsigned char c : l.second) {
      if (c == ' ')
        b.right(10 * xdvtest::kPt / 3);
      else
        b.set_char(c);
    }
    b.pop();
  }
  b.eop();
  return b.finish();
}

} // namespace fonttest
