// The settings of a letter-size document in DVI units scaled to bp, as TeX
// output has them: where every test, benchmark and fuzz target that opens a
// document of its own starts, before setting what it exercises.
#pragma once

#include "src/document/pdfdoc.h"

namespace vddtest {

inline doc_settings letter_settings(int minor = 5) {
  doc_settings s{};
  s.ver_major = 1;
  s.ver_minor = minor;
  s.media_width = 612;
  s.media_height = 792;
  s.check_gotos = 1;
  s.key_bits = 40;
  s.permission = 0x3c;
  s.uplain = "";
  s.oplain = "";
  s.dvi2pts = 72.0 / 72.27 / 65536.0;
  s.precision = 5;
  return s;
}

} // namespace vddtest
