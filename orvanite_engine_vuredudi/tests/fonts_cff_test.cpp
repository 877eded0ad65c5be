// The CFF layer: DICT decoding and encoding byte for byte, INDEX packing, a
// small hand-built CFF font read back, the refusals of broken font data, and
// the Type 2 charstring copier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdfgfx_harness.hpp"
#if defined(ORVANITE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif
#include "src/fonts/cff.h"
#include "src/fonts/cs_type2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Many of these runs end in a fatal error on purpose: what the aborted frames
// held is unreachable afterwards by the nature of the abort path.
pdfgfx::RunResult run(const std::function<void()> &fn, pdfgfx::TestIo *io = nullptr) {
  // Runs fn inside the harness's engine and returns what happened, with messages on so that the
  // tests can look for warnings. Tests that open no files leave io out and get an empty one. The
  // leak checker is switched off only for the run itself, and the two calls must stay paired.
  pdfgfx::TestIo local;
#if defined(ORVANITE_LSAN)
  __lsan_disable();
#endif
  auto r = pdfgfx::run_engine(io ? *io : local, [&] {
    shut_up(0);
    fn();
  });
#if defined(ORVANITE_LSAN)
  __lsan_enable();
#endif
  return r;
}

// cff_dict_pack returns the number of bytes written, and only those are kept. The dictionary stays
// with the caller, which may change it and pack it again.
Bytes pack(cff_dict *dict) {
  uint8_t buf[256];
  int n = cff_dict_pack(dict, buf, sizeof buf);
  return Bytes(buf, buf + n);
}

// Builds a dictionary with one key and one operand, so the result is the encoded number followed
// by the key's operator byte.
Bytes packed_number(const char *key, double v) {
  cff_dict *d = cff_new_dict();
  cff_dict_add(d, key, 1);
  cff_dict_set(d, key, 0, v);
  Bytes b = pack(d);
  cff_release_dict(d);
  return b;
}

} // namespace

// Single bytes from 0x20 to 0xf6 stand for the byte less 139. The first dictionary is therefore 1,
// 2 and operator 11, StdVW, which takes the 2 from the top and leaves the 1 for the warning. The
// second begins with the two-byte operator 12 15, which must be passed over without an abort, so
// that StdVW still gets its 0.
TEST(fonts_cff_dict, decodes_operands_and_warns_about_leftovers) {
  double stdvw = -1, escaped = -1;
  auto r = run([&] {
    const uint8_t a[] = {0x8c, 0x8d, 0x0b};
    cff_dict *d = cff_dict_unpack(a, a + sizeof a);
    stdvw = cff_dict_get(d, "StdVW", 0);
    cff_release_dict(d);
    const uint8_t b[] = {0x0c, 0x0f, 0x8b, 0x0b};
    d = cff_dict_unpack(b, b + sizeof b);
    escaped = cff_dict_get(d, "StdVW", 0);
    cff_release_dict(d);
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(stdvw, 2.0);
  EXPECT_EQ(escaped, 0.0);
  EXPECT_TRUE(r.warned("CFF: Garbage in CFF DICT data."));
}

// Each 0x8b is an operand of 0. With 64 of them the stack is just full; the 65th must abort with
// error -2.
TEST(fonts_cff_dict, operand_stack_holds_sixty_four_values) {
  auto decode = [](int operands) {
    return run([=] {
      std::vector<uint8_t> d(static_cast<size_t>(operands), 0x8b);
      d.push_back(0x05); /* FontBBox takes them all */
      cff_release_dict(cff_dict_unpack(d.data(), d.data() + d.size()));
    });
  };
  EXPECT_FALSE(decode(64).aborted);
  auto r = decode(65);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.abort_message, "CFF: Parsing CFF DICT failed. (error=-2)");
  // 0x1c opens a three-byte integer, but only one byte follows it. Data that ends too early gives
  // -1, unlike the -2 of a full stack.
  auto truncated = run([] {
    const uint8_t d[] = {0x1c, 0x01};
    cff_release_dict(cff_dict_unpack(d, d + sizeof d));
  });
  EXPECT_EQ(truncated.abort_message, "CFF: Parsing CFF DICT failed. (error=-1)");
}

TEST(fonts_cff_dict, refuses_offsets_that_do_not_fit_32_bits) {
  // 0x1e opens a real number that is written in half-bytes: 7, b for E, 9, and f for the end make
  // 7E9. The last byte of each case is the operator: 0x0f charset, 0x11 CharStrings, 0x12 Private.
  // The limit is 2147483647, so 2147483648 is the smallest value that must fail. The same 7E9
  // passes under a key that holds no offset.
  struct Case {
    const char *name;
    Bytes dict;
    bool refused;
  } cases[] = {
      // 7E9 as a real, then charset / CharStrings / Private (size, offset)
      {"charset", {0x1e, 0x7b, 0x9f, 0x0f}, true},
      {"CharStrings", {0x1e, 0x7b, 0x9f, 0x11}, true},
      {"Private offset", {0x8b, 0x1e, 0x7b, 0x9f, 0x12}, true},
      {"Private size", {0x1e, 0x7b, 0x9f, 0x8b, 0x12}, true},
      // -7E9 and 2147483648 (2.147483648E9)
      {"negative", {0x1e, 0xe7, 0xb9, 0xff, 0x0f}, true},
      {"just past", {0x1e, 0x2a, 0x14, 0x74, 0x83, 0x64, 0x8b, 0x9f, 0x0f}, true},
      // 2147483647 as an integer, and 7E9 where a number may stand
      {"largest integer", {0x1d, 0x7f, 0xff, 0xff, 0xff, 0x0f}, false},
      {"a number", {0x1e, 0x7b, 0x9f, 0x0c, 0x0c}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packed;
    // Accepted dictionaries are also packed again, so a value that gets through the reader must
    // not abort the writer either.
    auto r = run([&] {
      cff_dict *d = cff_dict_unpack(c.dict.data(), c.dict.data() + c.dict.size());
      packed = pack(d);
      cff_release_dict(d);
    });
    EXPECT_EQ(r.aborted, c.refused) << r.abort_message;
    if (c.refused) {
      EXPECT_EQ(r.abort_message, "CFF: Parsing CFF DICT failed. (error=-1)");
    }
  }
}

TEST(fonts_cff_dict, packs_numbers_in_their_shortest_forms) {
  // The cases sit on both sides of each change of form: 107 is the last one-byte value (0xf6 is
  // 246, less 139), 108 to 1131 take two bytes, 1132 to 32767 take 0x1c and two bytes, and 32768
  // needs 0x1d and four. For example 0xfa 0xff is (250 - 247) * 256 + 255 + 108 = 1131. In reals
  // the half-byte a is the decimal point and e the minus sign.
  struct Case {
    double v;
    Bytes bytes;
  } cases[] = {
      {0.5, {0x1e, 0x0a, 0x5f, 0x0b}},
      {-2.25, {0x1e, 0xe2, 0xa2, 0x5f, 0x0b}},
      {2.000004, {0x8d, 0x0b}},
      {107, {0xf6, 0x0b}},
      {108, {0xf7, 0x00, 0x0b}},
      {1131, {0xfa, 0xff, 0x0b}},
      {1132, {0x1c, 0x04, 0x6c, 0x0b}},
      {-107, {0x20, 0x0b}},
      {-1131, {0xfe, 0xff, 0x0b}},
      {32767, {0x1c, 0x7f, 0xff, 0x0b}},
      {32768, {0x1d, 0x00, 0x00, 0x80, 0x00, 0x0b}},
  };
  for (const auto &c : cases) {
    Bytes got;
    auto r = run([&] { got = packed_number("StdVW", c.v); });
    ASSERT_FALSE(r.aborted) << r.abort_message;
    EXPECT_EQ(got, c.bytes) << c.v;
  }
  // 2.000004 above is close enough to 2 to be written as an integer, while 2.00002 must stay a
  // real, which 0x1e shows. The rounding tolerance thus lies between these two distances.
  Bytes real;
  run([&] { real = packed_number("StdVW", 2.00002); });
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(real[0], 0x1e);
}

// A charset offset of 0 would fit into one byte, yet it takes 0x1d and four bytes. The fixed width
// keeps the dictionary's length the same when the offset changes. Private holds size and then
// offset: 12 is 0x0c and 345 is 0x0159. After the removal the dictionary still exists but packs to
// nothing.
TEST(fonts_cff_dict, offsets_use_the_five_byte_form_and_removed_entries_vanish) {
  Bytes charset, priv, removed;
  auto r = run([&] {
    charset = packed_number("charset", 0);
    cff_dict *d = cff_new_dict();
    cff_dict_add(d, "Private", 2);
    cff_dict_set(d, "Private", 0, 12);
    cff_dict_set(d, "Private", 1, 345);
    priv = pack(d);
    cff_dict_remove(d, "Private");
    removed = pack(d);
    cff_release_dict(d);
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(charset, (Bytes{0x1d, 0, 0, 0, 0, 0x0f}));
  EXPECT_EQ(priv, (Bytes{0x1d, 0, 0, 0, 0x0c, 0x1d, 0, 0, 0x01, 0x59, 0x12}));
  EXPECT_TRUE(removed.empty());
}

// Keys are matched with their exact case, so the capital L in the first one makes it unknown.
TEST(fonts_cff_dict, keyed_operations_refuse_unknown_keys_and_new_counts) {
  auto unknown = run([] {
    cff_dict *d = cff_new_dict();
    cff_dict_add(d, "UnderLinePosition", 1);
  });
  EXPECT_EQ(unknown.abort_message, "CFF: Unknown CFF DICT operator.");
  // The key is added again first with no operand and then with one. Two different counts for the
  // same key must abort, even after an earlier removal.
  auto recount = run([] {
    cff_dict *d = cff_new_dict();
    cff_dict_add(d, "CIDCount", 1);
    cff_dict_remove(d, "CIDCount");
    cff_dict_add(d, "CIDCount", 0);
    cff_dict_add(d, "CIDCount", 1);
  });
  EXPECT_EQ(recount.abort_message, "CFF: Inconsistent DICT argument number.");
  // Reading a key that was never added is an abort too, and not a default of 0.
  auto missing = run([] {
    cff_dict *d = cff_new_dict();
    cff_dict_get(d, "StdHW", 0);
  });
  EXPECT_EQ(missing.abort_message, "CFF: DICT entry \"StdHW\" not found.");
}

// INDEX offsets count from 1, so a last offset of 255 means 254 bytes of data and still fits into
// one byte. At 256 the offsets need two bytes each. The expected sizes are three bytes for count
// and offset size, then the two offsets, then the data: 259 and 262.
TEST(fonts_cff_index, offset_size_follows_the_data_length) {
  int size254 = 0, size255 = 0, name127 = 0;
  auto r = run([&] {
    cff_index *idx = cff_new_index(1);
    idx->offsets[1] = 255;
    size254 = cff_index_size(idx);
    EXPECT_EQ(idx->offset_size, 1);
    idx->offsets[1] = 256;
    size255 = cff_index_size(idx);
    EXPECT_EQ(idx->offset_size, 2);
    cff_release_index(idx);
    cff_font font;
    memset(&font, 0, sizeof font);
    // The 127 letters make 3 + 2 + 127 = 132 bytes. This is the longest name accepted; the run
    // below shows that 128 aborts.
    name127 = cff_set_name(&font, std::string(127, 'N').c_str());
    cff_release_index(font.name_index);
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(size254, 3 + 2 + 254);
  EXPECT_EQ(size255, 3 + 4 + 255);
  EXPECT_EQ(name127, 132);
  auto too_long = run([] {
    cff_font font;
    memset(&font, 0, sizeof font);
    cff_set_name(&font, std::string(128, 'N').c_str());
  });
  EXPECT_EQ(too_long.abort_message, "FontName string length too large...");
}

namespace {

// Writes the count in two bytes, the offset size 1, one more offset than there are entries, and
// then the data. The entry "Test" gives 00 01 01 01 05 and its four letters, 9 bytes. An empty
// list is the two count bytes alone. Since the offsets are single bytes, the entries together may
// hold at most 254 bytes.
void put_index(Bytes &out, const std::vector<Bytes> &entries) {
  out.push_back(static_cast<uint8_t>(entries.size() >> 8));
  out.push_back(static_cast<uint8_t>(entries.size()));
  if (entries.empty())
    return;
  out.push_back(1);
  uint32_t off = 1;
  out.push_back(static_cast<uint8_t>(off));
  for (const auto &e : entries) {
    off += static_cast<uint32_t>(e.size());
    out.push_back(static_cast<uint8_t>(off));
  }
  for (const auto &e : entries)
    out.insert(out.end(), e.begin(), e.end());
}

// Always six bytes, whatever the value. small_cff relies on this to know the length of its Top
// DICT before it knows the offsets that go into it.
Bytes offset5(uint32_t v, uint8_t op) {
  return {0x1d,
          static_cast<uint8_t>(v >> 24),
          static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v),
          op};
}

// A name-keyed CFF font with .notdef, "A" and "custom" (a String INDEX
// name); with_charset 0 leaves the charset predefined.
Bytes small_cff(uint8_t major = 1, bool with_charset = true) {
  std::vector<Bytes> strings = {{'c', 'u', 's', 't', 'o', 'm'}};
  // Three charstrings for three glyphs. The charset below lists only the last two, because glyph 0
  // is always .notdef and is left out of a charset.
  std::vector<Bytes> glyphs = {{0x8b, 0x0e}, {0xf7, 0x00, 0x0e}, {0x0e}};
  // Layout: header 4, Name INDEX, Top DICT INDEX, String INDEX, GSubr, charset, CharStrings.
  Bytes name;
  put_index(name, {{'T', 'e', 's', 't'}});
  Bytes str;
  put_index(str, strings);
  Bytes gsubr;
  put_index(gsubr, {});
  Bytes charset = {0, 0, 34, 0x01, 0x87}; /* format 0: SID 34 (A), 391 */
  Bytes cs;
  put_index(cs, glyphs);
  // Each entry is six bytes from offset5, so the Top DICT is 12 bytes long with a charset and 6
  // without one. Its INDEX adds five bytes for the count, the offset size and two offsets.
  size_t top_len = (with_charset ? 6 : 0) + 6;
  size_t top_index_len = 2 + 1 + 2 + top_len;
  // The first byte after the Global Subr INDEX: 4 + 9 + 17 + 11 + 2 = 43. The charset starts there
  // and is 5 bytes long, so CharStrings starts at 48. Without a charset, CharStrings itself starts
  // here, at 37.
  size_t base = 4 + name.size() + top_index_len + str.size() + gsubr.size();
  Bytes top;
  if (with_charset) {
    auto c = offset5(static_cast<uint32_t>(base), 15);
    top.insert(top.end(), c.begin(), c.end());
  }
  auto s = offset5(static_cast<uint32_t>(base + (with_charset ? charset.size() : 0)), 17);
  top.insert(top.end(), s.begin(), s.end());
  // The header holds the major and minor version, its own length of 4 and an offset size. The
  // major version is a parameter so that a test can ask for an unsupported font.
  Bytes out = {major, 0, 4, 1};
  out.reserve(out.size() + name.size()); // without it gcc 12 falsely warns of a copy out of bounds
  out.insert(out.end(), name.begin(), name.end());
  put_index(out, {top});
  out.insert(out.end(), str.begin(), str.end());
  out.insert(out.end(), gsubr.begin(), gsubr.end());
  if (with_charset)
    out.insert(out.end(), charset.begin(), charset.end());
  out.insert(out.end(), cs.begin(), cs.end());
  return out;
}

} // namespace

// The first font must give glyph numbers by name, with 0 for a name it does not have. The second
// font has no charset entry, and its part of the run must end in the abort checked last. The
// results are copied to outer variables as they come, so they survive that abort.
TEST(fonts_cff_font, reads_a_small_font_and_looks_glyphs_up) {
  pdfgfx::TestIo io;
  io.files["f.cff"] = small_cff();
  io.files["predef.cff"] = small_cff(1, false);
  int a = -1, custom = -1, absent = -1, notdef = -1, sid_space = -1, glyphs = 0;
  uint32_t predef_flags = 0;
  std::string name;
  auto r = run(
      [&] {
        ov_input_handle h = ovstub_input_open("f.cff", OV_INPUT_FORMAT_OPENTYPE, 0);
        cff_font *cff = cff_open(h, 0, 0);
        ASSERT_NE(cff, nullptr);
        name = cff->font_name;
        glyphs = cff->glyph_count;
        cff_read_charsets(cff);
        a = cff_glyph_lookup(cff, "A");
        custom = cff_glyph_lookup(cff, "custom");
        absent = cff_glyph_lookup(cff, "B");
        notdef = cff_glyph_lookup(cff, ".notdef");
        // With the last argument 1 a known string is reused: "space" is standard string 1. With 0,
        // as on the next line, each call makes a new entry even for equal text.
        sid_space = cff_add_string(cff, "space", 1);
        EXPECT_NE(cff_add_string(cff, "x1", 0), cff_add_string(cff, "x1", 0));
        cff_close(cff);
        ovstub_input_close(h);
        h = ovstub_input_open("predef.cff", OV_INPUT_FORMAT_OPENTYPE, 0);
        cff = cff_open(h, 0, 0);
        predef_flags = cff->flags;
        cff_read_charsets(cff);
        cff_glyph_lookup(cff, "A");
      },
      &io);
  EXPECT_EQ(name, "Test");
  EXPECT_EQ(glyphs, 3);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(custom, 2);
  EXPECT_EQ(absent, 0);
  EXPECT_EQ(notdef, 0);
  EXPECT_EQ(sid_space, 1);
  EXPECT_EQ(predef_flags, 0x2Au);
  EXPECT_EQ(r.abort_message, "Predefined CFF charsets not supported yet");
}

TEST(fonts_cff_font, refuses_other_versions_and_broken_data_without_crashing) {
  pdfgfx::TestIo io;
  io.files["v2.cff"] = small_cff(2);
  io.files["f.cff"] = small_cff();
  Bytes good = small_cff();
  // 20 bytes cover the header and the Name INDEX, which end at 13, but break off inside the Top
  // DICT INDEX, which runs to byte 30.
  io.files["cut.cff"] = Bytes(good.begin(), good.begin() + 20);
  Bytes bad_offsets = good;
  // The header takes bytes 0 to 3, the count 4 and 5, the offset size 6 and the first offset 7, so
  // byte 8 is the last offset. 0x7f in place of 5 claims 126 bytes of name in a file of 61 bytes.
  bad_offsets[4 + 4] = 0x7f; /* the Name INDEX's last offset points past the file */
  io.files["badoff.cff"] = bad_offsets;
  bool v2_none = false;
  auto r = run(
      [&] {
        ov_input_handle h = ovstub_input_open("v2.cff", OV_INPUT_FORMAT_OPENTYPE, 0);
        v2_none = cff_open(h, 0, 0) == nullptr;
        ovstub_input_close(h);
        h = ovstub_input_open("f.cff", OV_INPUT_FORMAT_OPENTYPE, 0);
        // The file holds one font, number 0, so asking for number 1 must give null and a warning.
        // As with the wrong version, this is no abort, and the caller goes on.
        EXPECT_EQ(cff_open(h, 0, 1), nullptr);
        ovstub_input_close(h);
      },
      &io);
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_TRUE(v2_none);
  EXPECT_TRUE(r.warned("CFF: CFF version 2.0 not supported."));
  EXPECT_TRUE(r.warned("CFF: Invalid CFF fontset index number."));
  // Damaged data, unlike the two refusals above, must end the run in a controlled abort. The
  // message is not compared, only that the abort happened.
  for (const char *file : {"cut.cff", "badoff.cff"}) {
    auto broken = run(
        [&] {
          ov_input_handle h = ovstub_input_open(file, OV_INPUT_FORMAT_OPENTYPE, 0);
          cff_open(h, 0, 0);
        },
        &io);
    EXPECT_TRUE(broken.aborted) << file;
  }
}

namespace {

// After an abort out stays empty and wx stays 0, because both are filled in behind the call that
// aborts.
struct CopyResult {
  Bytes out;
  double wx = 0;
  pdfgfx::RunResult run;
};

// The subroutine index comes as a function and not as a pointer, so that it is built inside the
// engine run. The numbers 500 and 20 are the default width and the nominal width: a glyph without
// a width gets 500, any other its own number plus 20.
CopyResult copy(const Bytes &cs, cff_index *(*make_subrs)() = nullptr) {
  CopyResult c;
  c.run = run([&] {
    uint8_t buf[256];
    glyph_info gi;
    cff_index *subrs = make_subrs ? make_subrs() : nullptr;
    int n = cs_copy_charstring(buf, sizeof buf, cs.data(), (int)cs.size(), nullptr, subrs, &gi, 500,
                               20);
    c.out.assign(buf, buf + n);
    c.wx = gi.wx;
  });
  return c;
}

// Subroutine i pushes the number i (0x8b + i) and returns (11). Each is two bytes long, so the
// offsets after the first are 3, 5, 7 and 9.
cff_index *four_subrs() {
  cff_index *idx = cff_new_index(4);
  idx->data = static_cast<uint8_t *>(malloc(8));
  for (int i = 0; i < 4; i++) {
    idx->data[2 * i] = static_cast<uint8_t>(0x8b + i);
    idx->data[2 * i + 1] = 11;
    idx->offsets[i + 1] = 2 * (i + 1) + 1;
  }
  return idx;
}

} // namespace

// A charstring's width is an extra operand before the first operator that clears the stack.
// rmoveto needs two numbers, so 100 200 carries no width, while in 50 100 0 the 50 is one, and 50
// + 20 gives 70. The width is also kept in the copied bytes.
TEST(fonts_cs_type2, reads_the_width_and_inlines_arithmetic) {
  auto no_width = copy({0xef, 0xf7, 0x5c, 0x15, 0x0e}); /* 100 200 rmoveto */
  ASSERT_FALSE(no_width.run.aborted) << no_width.run.abort_message;
  EXPECT_EQ(no_width.wx, 500);
  auto width = copy({0xbd, 0xef, 0x8b, 0x15, 0x0e}); /* 50 100 0 rmoveto */
  EXPECT_EQ(width.wx, 70);
  EXPECT_EQ(width.out, (Bytes{0xbd, 0xef, 0x8b, 0x15, 0x0e}));
  // The sum is worked out during the copy: 3 and 4 become the single number 7 (0x92). hmoveto
  // needs one operand, the 10, so the 7 is the width and wx is 7 + 20 = 27.
  auto added = copy({0x8e, 0x8f, 0x0c, 0x0a, 0x95, 0x16, 0x0e}); /* 3 4 add 10 hmoveto */
  EXPECT_EQ(added.out, (Bytes{0x92, 0x95, 0x16, 0x0e}));
  EXPECT_EQ(added.wx, 27);
  auto only_endchar = copy({0x0e});
  EXPECT_EQ(only_endchar.wx, 500);
}

TEST(fonts_cs_type2, checks_subroutine_numbers_and_path_order) {
  /* Biased 3 (3 - 107 = -104) is copied inline; biased 5 is out of range. */
  auto inline_subr = copy({0x23, 0x0a, 0x8b, 0x16, 0x0e}, four_subrs);
  ASSERT_FALSE(inline_subr.run.aborted) << inline_subr.run.abort_message;
  // The call and the return are both gone from the copy; only the 3 that the subroutine pushes is
  // left, in front of 0 hmoveto.
  EXPECT_EQ(inline_subr.out, (Bytes{0x8e, 0x8b, 0x16, 0x0e}));
  // 0x25 is 37 - 139 = -102, and adding the bias of 107 for a small index gives 5, beyond the four
  // subroutines there are.
  auto bad = copy({0x25, 0x0a, 0x0e}, four_subrs);
  EXPECT_EQ(bad.run.abort_message, "Type2 Charstring Parser: Invalid Subr index: 5 (max=4)");
  // A line, 0 0 rlineto, before any moveto is out of order. The two operands are still on the
  // stack, as the message shows.
  auto broken = copy({0x8b, 0x8b, 0x05, 0x0e});
  EXPECT_EQ(broken.run.abort_message,
            "Type2 Charstring Parser: Parsing charstring failed: (status=-1, stack=2)");
  EXPECT_TRUE(broken.run.warned("Broken Type 2 charstring."));
  // Operands left over at endchar give a warning and not an abort, and they are dropped from the
  // copy.
  auto leftover = copy({0x8b, 0x8b, 0x0e});
  ASSERT_FALSE(leftover.run.aborted);
  EXPECT_EQ(leftover.out, (Bytes{0x0e}));
  EXPECT_TRUE(leftover.run.warned("Operand stack not empty."));
  // No index was passed at all here, so the call must abort before any number is looked up.
  auto no_subrs = copy({0x8b, 0x0a, 0x0e});
  EXPECT_EQ(no_subrs.run.abort_message,
            "Type2 Charstring Parser: Subroutine called but no subroutine found.");
}
