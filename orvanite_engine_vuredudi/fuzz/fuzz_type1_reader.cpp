// libFuzzer target for the Type 1 (PFB) reader and the Type 1 charstring
// interpreter and converter: loads a font held in memory, builds the Unicode
// CMap of its glyph names that a font mapped as "unicode" gets, then
// measures and converts every glyph it has.
//
// An input whose first byte is even is taken as a whole PFB file. Any other
// input is the plain text of a binary part: it is wrapped in a fixed
// cleartext part and eexec-encrypted, after a "/lenIV -1 def" that leaves
// its charstrings unencrypted, so that the fuzzer reaches Subrs and
// CharStrings without having to find the ciphers first.
//
// A font the reader refuses ends the run through the converter's abort path,
// as in a real conversion. Run with ASAN_OPTIONS=detect_leaks=0.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/fonts/cff.h"
#include "src/fonts/cmap.h"
#include "src/fonts/pdffont.h"
#include "src/fonts/t1_char.h"
#include "src/fonts/t1_load.h"
#include "src/vdd_utils.h"

namespace {

void segment(std::vector<uint8_t> &out, int type, const std::vector<uint8_t> &data) {
  out.push_back(128);
  out.push_back(static_cast<uint8_t>(type));
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; i++)
    out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
}

std::vector<uint8_t> wrap(const uint8_t *data, size_t size) {
  static const char clear[] =
      "%!PS-AdobeFont-1.0: Fuzz 001\n11 dict begin\n/FontType 1 def\n/FontName /Fuzz def\n"
      "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {0 -250 1000 750} readonly def\n"
      "/Encoding StandardEncoding def\ncurrentdict end\ncurrentfile eexec\n";
  std::string plain = "\0\0\0\0/lenIV -1 def ";
  plain.assign("\0\0\0\0/lenIV -1 def ", 18);
  plain.append(reinterpret_cast<const char *>(data), size);
  std::vector<uint8_t> cipher(plain.size());
  unsigned short r = 55665;
  for (size_t i = 0; i < plain.size(); i++) {
    uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ (r >> 8));
    cipher[i] = c;
    r = static_cast<unsigned short>((c + r) * 52845u + 22719u);
  }
  std::vector<uint8_t> out;
  segment(out, 1, std::vector<uint8_t>(clear, clear + sizeof clear - 1));
  segment(out, 2, cipher);
  out.push_back(128);
  out.push_back(3);
  return out;
}

void load_and_convert(void) {
  shut_up(2);
  ov_input_handle h = ovstub_input_open("font.pfb", OV_INPUT_FORMAT_TYPE1, 0);
  if (!h)
    return;
  if (!is_pfb(h)) {
    ovstub_input_close(h);
    return;
  }
  char fontname[128] = "";
  t1_get_fontname(h, fontname);
  cff_font *names = t1_load_font(nullptr, T1_LOAD_NAMES_ONLY, h);
  cff_close(names);
  CMap_cache_init();
  t1_load_UnicodeCMap("font.pfb", nullptr, 0);
  CMap_cache_close();
  static char *enc_vec[256];
  memset(enc_vec, 0, sizeof enc_vec);
  cff_font *cff = t1_load_font(enc_vec, T1_LOAD_FULL, h);
  ovstub_input_close(h);
  for (int code = 0; code < 256; code++) {
    if (enc_vec[code])
      cff_glyph_lookup(cff, enc_vec[code]);
    free(enc_vec[code]);
    enc_vec[code] = nullptr;
  }
  cff_index *cs = cff->charstrings;
  static uint8_t out[65536];
  for (int gid = 0; cs && gid < cs->count; gid++) {
    const uint8_t *p = cs->data + cs->offsets[gid] - 1;
    int len = static_cast<int>(cs->offsets[gid + 1] - cs->offsets[gid]);
    glyph_info gi;
    t1char_get_metrics(p, len, cff->local_subrs[0], &gi);
    t1char_convert_charstring(out, sizeof out, p, len, cff->local_subrs[0], &gi, 0.0, 0.0);
  }
  cff_close(cff);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  test_support::MemoryIo io;
  if (size > 0 && (data[0] & 1) == 0)
    io.files["font.pfb"] = test_support::Contents(data, size);
  else
    io.files["font.pfb"] = wrap(size ? data + 1 : data, size ? size - 1 : 0);
  fuzz::run_converter(io, load_and_convert, CMap_cache_reset_global_state);
  return 0;
}
