// Type 1 fonts below the page level: charstrings converted to Type 2 byte
// for byte, glyph metrics, subroutine limits, and the PFB loader on small
// hand-made fonts, broken ones included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pdfgfx_harness.hpp"
#if defined(ORVANITE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif
#include "src/fonts/cff.h"
#include "src/fonts/t1_char.h"
#include "src/fonts/t1_load.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Many of these runs end in a fatal error on purpose: what the aborted frames
// held is unreachable afterwards by the nature of the abort path.
pdfgfx::RunResult run(const std::function<void()> &fn, pdfgfx::TestIo *io = nullptr) {
  // Stands in when the caller passes no io, for tests that need no input files.
  pdfgfx::TestIo local;
#if defined(ORVANITE_LSAN)
  __lsan_disable();
#endif
  // The engine reports a fatal error through the returned result, so a test can compare the abort
  // message and go on to its next case.
  auto r = pdfgfx::run_engine(io ? *io : local, [&] {
    shut_up(0);
    fn();
  });
#if defined(ORVANITE_LSAN)
  __lsan_enable();
#endif
  return r;
}

// Outcome of one conversion. When the run aborts, out stays empty because it is assigned only
// after the converter has returned, so tests that expect success check the run first.
struct Converted {
  Bytes out;
  glyph_info gi{};
  pdfgfx::RunResult run;
};

// Subroutine k calls k + 1; the last one only returns.
cff_index *chain_subrs(int n) {
  cff_index *idx = cff_new_index(static_cast<card16>(n));
  // Three bytes per subroutine is an upper bound: the last one needs a single byte, so a chain of
  // 10 fills 28 of 30.
  idx->data = static_cast<uint8_t *>(malloc(static_cast<size_t>(3 * n)));
  // Offsets in a CFF index count from 1, hence the - 1 wherever a data address is formed.
  uint32_t off = 1;
  for (int k = 0; k < n; k++) {
    uint8_t *p = idx->data + off - 1;
    if (k + 1 < n) {
      // A single byte 139 + v encodes the integer v for -107 to 107, so this scheme holds for
      // chains of up to 108 subroutines. The bytes 10 and 11 are callsubr and return.
      p[0] = static_cast<uint8_t>(139 + k + 1);
      p[1] = 10;
      p[2] = 11;
      off += 3;
    } else {
      p[0] = 11;
      off += 1;
    }
    // The end of subroutine k is also the start of k + 1, so the index needs one offset more than
    // it has entries.
    idx->offsets[k + 1] = off;
  }
  return idx;
}

Converted convert_cs(const Bytes &cs, double dflt = 0, int subr_chain = 0) {
  Converted c;
  c.run = run([&] {
    uint8_t buf[1024];
    // A chain length of 0 means that the charstring is converted without any subroutines.
    cff_index *subrs = subr_chain ? chain_subrs(subr_chain) : nullptr;
    int n = t1char_convert_charstring(buf, sizeof buf, cs.data(), (int)cs.size(), subrs, &c.gi,
                                      dflt, 0);
    c.out.assign(buf, buf + n);
    cff_release_index(subrs);
  });
  return c;
}

// Counts raw bytes, not parsed operators, so the result equals the number of operators only if no
// operand contains the same byte value.
int count_byte(const Bytes &b, uint8_t v) {
  return static_cast<int>(std::count(b.begin(), b.end(), v));
}

} // namespace

TEST(fonts_t1char, side_bearing_goes_into_the_first_moveto_only) {
  /* hsbw 30 500; rmoveto 10 20; rmoveto 10 20; endchar */
  auto c = convert_cs({0xa9, 0xf8, 0x88, 0x0d, 0x95, 0x9f, 0x15, 0x95, 0x9f, 0x15, 0x0e});
  ASSERT_FALSE(c.run.aborted) << c.run.abort_message;
  // The width 500 comes first because it differs from the default 0. The bearing 30 is added to
  // the first move only, 30 + 10 = 40 (0xb3), and the second stays 10 20.
  EXPECT_EQ(c.out, (Bytes{0xf8, 0x88, 0xb3, 0x9f, 0x15, 0x95, 0x9f, 0x15, 0x0e}));
  /* sbw 30 5 500 0; hmoveto 10; endchar, with 500 as the default width */
  auto s = convert_cs({0xa9, 0x90, 0xf8, 0x88, 0x8b, 0x0c, 0x07, 0x95, 0x16, 0x0e}, 500);
  // The width equals the default and is left out. The vertical bearing 5 turns the horizontal move
  // into a general one: 30 + 10 = 40 and 0 + 5 = 5, followed by rmoveto.
  EXPECT_EQ(s.out, (Bytes{0xb3, 0x90, 0x15, 0x0e}));
}

TEST(fonts_t1char, path_elements_merge_up_to_forty_seven_arguments) {
  Bytes lines = {0x8b, 0x8b, 0x0d, 0x8b, 0x8b, 0x15};
  for (int i = 0; i < 24; i++)
    lines.insert(lines.end(), {0x8c, 0x8c, 0x05});
  lines.push_back(0x0e);
  auto c = convert_cs(lines);
  ASSERT_FALSE(c.run.aborted) << c.run.abort_message;
  // 24 lines carry 48 arguments, one more than may be merged. The first operator takes 23 lines
  // with 46 arguments and the second the remaining line. All operands here are 0 or 1 (0x8b,
  // 0x8c), so byte 0x05 can only be rlineto.
  EXPECT_EQ(count_byte(c.out, 0x05), 2);

  /* two rlineto and an rrcurveto: one rlinecurve */
  Bytes mixed = {0x8b, 0x8b, 0x0d, 0x8b, 0x8b, 0x15, 0x8c, 0x8c, 0x05, 0x8c,
                 0x8c, 0x05, 0x8c, 0x8c, 0x8c, 0x8c, 0x8c, 0x8c, 0x08, 0x0e};
  auto m = convert_cs(mixed);
  EXPECT_EQ(m.out, (Bytes{0x8b, 0x8b, 0x15, 0x8c, 0x8c, 0x8c, 0x8c, 0x8c, 0x8c, 0x8c, 0x8c, 0x8c,
                          0x8c, 0x19, 0x0e}));
}

TEST(fonts_t1char, metrics_give_the_box_and_the_advance) {
  glyph_info gi{};
  auto r = run([&] {
    /* hsbw 0 500; rmoveto 100 0; rlineto 0 700; endchar */
    const uint8_t cs[] = {0x8b, 0xf8, 0x88, 0x0d, 0xef, 0x8b, 0x15, 0x8b, 0xf9, 0x50, 0x05, 0x0e};
    t1char_get_metrics(cs, sizeof cs, nullptr, &gi);
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(gi.wx, 500);
  // The box starts at the point reached by the move, not at the origin, and the vertical line
  // gives it no width, so both x limits are 100.
  EXPECT_EQ(gi.llx, 100);
  EXPECT_EQ(gi.urx, 100);
  EXPECT_EQ(gi.lly, 0);
  EXPECT_EQ(gi.ury, 700);
  EXPECT_EQ(gi.seac, 0);
}

TEST(fonts_t1char, subroutines_nest_ten_deep_and_no_deeper) {
  // The call sits in the charstring itself, so a chain of n subroutines nests exactly n deep.
  Bytes call = {0x8b, 0x8b, 0x0d, 0x8b, 0x0a, 0x0e}; /* hsbw 0 0; 0 callsubr; endchar */
  auto ten = convert_cs(call, 0, 10);
  EXPECT_FALSE(ten.run.aborted) << ten.run.abort_message;
  auto eleven = convert_cs(call, 0, 11);
  EXPECT_EQ(eleven.run.abort_message, "Subroutine nested too deeply.");
  // 0x8f is the number 4, which is out of range for a chain of two subroutines.
  auto bad_subr = convert_cs({0x8b, 0x8b, 0x0d, 0x8f, 0x0a, 0x0e}, 0, 2);
  EXPECT_EQ(bad_subr.run.abort_message, "Invalid Subr#.");
  auto unknown = convert_cs({0x8b, 0x8b, 0x0d, 0x02, 0x0e});
  EXPECT_EQ(unknown.run.abort_message, "Parsing charstring failed: (status=-1, stack=0)");
  EXPECT_TRUE(unknown.run.warned("Unknown charstring operator: 0x02"));
}

TEST(fonts_t1char, seac_keeps_its_components_for_the_endchar) {
  /* hsbw 0 500; seac 0 100 0 97 194; endchar */
  auto c =
      convert_cs({0x8b, 0xf8, 0x88, 0x0d, 0x8b, 0xef, 0x8b, 0xec, 0xf7, 0x56, 0x0c, 0x06, 0x0e});
  ASSERT_FALSE(c.run.aborted) << c.run.abort_message;
  // The codes refer to StandardEncoding, where 97 is a and 194 is acute. The converter records
  // them in the glyph info so that a caller can find both components.
  EXPECT_EQ(c.gi.seac, 1);
  EXPECT_EQ(c.gi.bchar, 97);
  EXPECT_EQ(c.gi.achar, 194);
  EXPECT_TRUE(c.run.warned("Obsolete four arguments"));
  EXPECT_EQ(c.out.back(), 0x0e);
}

namespace {

// Writes a PFB segment: the marker 128, the type (1 for text, 2 for binary) and the data length in
// four bytes, lowest first, so 300 becomes 2c 01 00 00.
void segment(Bytes &out, int type, const std::string &data) {
  out.push_back(128);
  out.push_back(static_cast<uint8_t>(type));
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; i++)
    out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
}

std::string eexec(const std::string &plain) {
  std::string cipher(plain.size(), '\0');
  // Starting key and multipliers are those the Type 1 format defines for eexec. Each key depends
  // on the previous cipher byte, not the plain one, and is cut to 16 bits. The first byte is
  // combined with 55665 >> 8 = 217.
  unsigned short r = 55665;
  for (size_t i = 0; i < plain.size(); i++) {
    uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ (r >> 8));
    cipher[i] = static_cast<char>(c);
    r = static_cast<unsigned short>((c + r) * 52845u + 22719u);
  }
  return cipher;
}

// A Type 1 font whose charstrings are not encrypted (lenIV -1).
Bytes pfb(const std::string &private_part, const std::string &clear_extra = "") {
  // The extra text comes after the regular definitions, so it can redefine one of them, as the
  // FontType case does. The lenIV entry is not added here: each private part has to bring its own.
  std::string clear =
      "%!PS-AdobeFont-1.0: Tiny 001\n11 dict begin\n/FontType 1 def\n/FontName /Tiny-Regular def\n"
      "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {-10 -250 1000 750} readonly def\n"
      "/ItalicAngle 0 def\n/Encoding StandardEncoding def\n" +
      clear_extra + "currentdict end\ncurrentfile eexec\n";
  Bytes out;
  segment(out, 1, clear);
  // An eexec section begins with four lead bytes that are dropped after decryption. The explicit
  // length 4 is needed because a string built from the literal alone would end at the first zero
  // byte.
  segment(out, 2, eexec(std::string("\0\0\0\0", 4) + private_part));
  // The end marker is type 3 and has no length field, so segment() cannot write it.
  out.push_back(128);
  out.push_back(3);
  return out;
}

// The number before RD counts the binary bytes after the single space. A and B are 0 endchar, two
// bytes, while .notdef is a lone endchar placed last on purpose: its length and position show
// whether the loader moved it.
const std::string kGlyphs =
    "/CharStrings 3 dict dup begin\n"
    "/A 2 RD \x8b\x0e ND\n/B 2 RD \x8b\x0e ND\n/.notdef 1 RD \x0e ND\nend\n";

} // namespace

TEST(fonts_t1_load, reads_names_dicts_and_glyph_order) {
  pdfgfx::TestIo io;
  io.files["tiny.pfb"] = pfb("dup /Private 8 dict dup begin /lenIV -1 def\n"
                             "/BlueValues [-20 0 450 470] def /StdVW [88] def\n" +
                             kGlyphs);
  std::string name, enc65;
  std::vector<double> blues;
  int glyphs = 0, notdef_not_first = 0, a = -1, notdef_len = -1;
  bool matrix = true;
  auto r = run(
      [&] {
        ov_input_handle h = ovstub_input_open("tiny.pfb", OV_INPUT_FORMAT_TYPE1, 0);
        // A failed ASSERT leaves only this lambda, so the checks after the run are still
        // evaluated, against the starting values.
        ASSERT_EQ(is_pfb(h), 1);
        char fontname[128] = "";
        t1_get_fontname(h, fontname);
        name = fontname;
        static char *enc[256];
        memset(enc, 0, sizeof enc);
        cff_font *cff = t1_load_font(enc, T1_LOAD_FULL, h);
        // The name is copied because the loader's strings are freed just below. They belong to the
        // caller, unlike the font, which cff_close releases.
        enc65 = enc[65] ? enc[65] : "";
        EXPECT_EQ(enc[31], nullptr);
        for (auto &e : enc)
          free(e);
        for (int i = 0; i < 4; i++)
          blues.push_back(cff_dict_get(cff->private_dicts[0], "BlueValues", i));
        matrix = cff_dict_known(cff->top_dict, "FontMatrix");
        glyphs = cff->glyph_count;
        notdef_not_first = cff->notdef_not_first;
        a = cff_glyph_lookup(cff, "A");
        notdef_len = (int)(cff->charstrings->offsets[1] - cff->charstrings->offsets[0]);
        cff_close(cff);
        ovstub_input_close(h);
      },
      &io);
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(name, "Tiny-Regular");
  EXPECT_EQ(enc65, "A");
  // CFF keeps BlueValues as differences from the previous value: -20, 0 - (-20) = 20, 450 - 0 =
  // 450 and 470 - 450 = 20.
  EXPECT_EQ(blues, (std::vector<double>{-20, 20, 450, 20}));
  // The font's matrix equals the CFF default of 0.001, so no entry is expected for it.
  EXPECT_FALSE(matrix);
  EXPECT_EQ(glyphs, 3);
  EXPECT_EQ(notdef_not_first, 1);
  // With .notdef moved to index 0, A comes next at 1. The one-byte length checked below confirms
  // that entry 0 really is .notdef, as A and B have two bytes.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(notdef_len, 1);
}

TEST(fonts_t1_load, broken_fonts_end_with_the_loader_message) {
  // A null warning means that the case checks only the abort message.
  struct Case {
    const char *what;
    Bytes font;
    const char *message;
    const char *warning;
  };
  Bytes good = pfb("dup /Private 8 dict dup begin /lenIV -1 def\n" + kGlyphs);
  Bytes huge = good;
  // The length occupies bytes 2 to 5, lowest first, so byte 5 is its most significant one.
  huge[5] = 0x7f; /* the cleartext segment claims two gigabytes */
  // The message names the segment being read when loading stopped, so damage in the clear text
  // gives ASCII and damage in the encrypted part BINARY. The count 70000 does not fit the 16-bit
  // count of a CFF index, and cutting 40 bytes removes the end marker and the last 38 bytes of the
  // binary segment.
  std::vector<Case> cases = {
      {"no notdef",
       pfb("/lenIV -1 def\n/CharStrings 3 dict dup begin\n/A 1 RD \x0e ND\n/B 1 RD \x0e ND\n/C 1 "
           "RD \x0e ND\nend\n"),
       "Reading PFB (BINARY part) file failed.", "No .notdef glyph???"},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size()) - 40),
       "Reading PFB (BINARY part) file failed.", nullptr},
      {"huge segment", huge, "Reading PFB (ASCII part) file failed.", nullptr},
      {"subrs count", pfb("/lenIV -1 def /Subrs 70000 array\n"),
       "Reading PFB (BINARY part) file failed.", "Parsing Subrs failed."},
      {"charstring past the end",
       pfb("/lenIV -1 def\n/CharStrings 1 dict dup begin\n/.notdef 900 RD \x0e ND\nend\n"),
       "Reading PFB (BINARY part) file failed.", nullptr},
      {"font type", pfb("", "/FontType 3 def\n"), "Reading PFB (ASCII part) file failed.",
       "FontType 3 not supported."},
      {"not pfb", Bytes{'%', '!', 'P', 'S'}, "Not a pfb file?", nullptr},
  };
  for (const auto &c : cases) {
    pdfgfx::TestIo io;
    io.files["bad.pfb"] = c.font;
    auto r = run(
        [&] {
          ov_input_handle h = ovstub_input_open("bad.pfb", OV_INPUT_FORMAT_TYPE1, 0);
          // The load is expected to abort, so control does not reach cff_close in a passing case.
          cff_close(t1_load_font(nullptr, T1_LOAD_FULL, h));
        },
        &io);
    EXPECT_EQ(r.abort_message, c.message) << c.what;
    if (c.warning) {
      EXPECT_TRUE(r.warned(c.warning)) << c.what;
    }
  }
}
